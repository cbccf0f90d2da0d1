"""Scans of recordings of any size, for scripts and notebooks.

``processAllChannels`` holds the whole recording in memory (about 10 bytes a
sample: the 2-byte raw read plus every converted 8-byte sample) and returns
every sample. The scan here holds only what a memory limit allows: it reads
the raw counts of as many channels as fit, a block of frames at a time,
converts and analyses them on every hardware thread, and goes over the file
again for the next group. Its intervals are identical, to the bit, to those
of ``processAllChannels``.

    >>> from ictoscan_tools import scanning
    >>> result = scanning.scan("recording.h5", memory="4G", rows=(0, 31))
    >>> result.events[:3]          # the rows of events.csv
    >>> result.network_events.events[:3]   # the rows of network_events.csv
    >>> result.recording.unit      # the unit of the samples the detector saw

A progress function, if given, is called about ten times a second with the
engine's progress (``channels_done``, ``channels_total``, ``bytes_read``,
``bytes_total``, ``pass_``, ``passes``); an exception it raises stops the scan
within about a second, and so does Ctrl-C.

Two failures are exception types of their own, so that no caller has to read
a message: ``UnreadableRecording`` (a RuntimeError, message "<path>: <what is
wrong>", the file in ``path``) and ``MemoryLimitTooSmall`` (a ValueError, the
smallest workable limit in bytes in ``smallest_limit``).
"""

from __future__ import annotations

import math
import os
import re
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Sequence

import numpy as np

from . import events as ev
from . import network

# The default memory limit: this share of the memory available when the scan starts.
MEMORY_SHARE = 0.5
FALLBACK_MEMORY = 2 << 30
_SIZE = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([kmgt]?)i?b?\s*$", re.IGNORECASE)
_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}

Progress = Callable[[Any], None]


def _engine():
    try:
        import _ictoscan_engine
    except ImportError as error:  # pragma: no cover - only when the build is missing
        raise ImportError(f"the scan engine is not built ({error}); build and install the project first") from None
    return _ictoscan_engine


def __getattr__(name: str):
    # The exception types live in the engine, which is loaded on first use.
    if name in ("UnreadableRecording", "MemoryLimitTooSmall"):
        return getattr(_engine(), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _unreadable(path: str | os.PathLike[str], problem: str) -> Exception:
    """UnreadableRecording "<path>: <problem>", raised here as the engine raises it."""
    error = _engine().UnreadableRecording(f"{os.fspath(path)}: {problem}")
    error.path = os.fspath(path)
    return error


def parse_size(text: str) -> int:
    """Bytes of a size such as ``512M``, ``8G``, ``1.5GiB`` or ``1000000`` (powers of 1024)."""
    match = _SIZE.match(str(text))
    if not match:
        raise ValueError(f"not a size: {text!r} (use a number with K, M, G or T, e.g. 512M or 8G)")
    number, unit = match.groups()
    size = int(float(number) * _UNITS[unit.lower()])
    if size <= 0:
        raise ValueError(f"a memory size must be positive, not {text!r}")
    return size


def format_size(size: int) -> str:
    for unit, factor in (("G", 1 << 30), ("M", 1 << 20), ("K", 1 << 10)):
        if size >= factor:
            return f"{size / factor:.1f}{unit}".replace(".0" + unit, unit)
    return f"{size}B"


def available_memory() -> int | None:
    """Memory the system can give without swapping, where it says so."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


def default_memory_limit() -> int:
    """``MEMORY_SHARE`` of the available memory (2G where it cannot be told)."""
    available = available_memory()
    return int(available * MEMORY_SHARE) if available else FALLBACK_MEMORY


def _memory_limit(memory: int | str | None) -> int:
    """The limit in bytes from a number, a size such as "8G", or None for
    ``default_memory_limit()``."""
    if memory is None:
        return default_memory_limit()
    return parse_size(memory) if isinstance(memory, str) else int(memory)


@dataclass(frozen=True)
class Recording:
    """The facts of one recording (or one well of a plate): plain values that
    travel to other processes; the file is opened anew wherever it is read."""

    path: Path
    positions: list[tuple[int, int]]
    sampling_rate: float
    frames: int
    unit: str
    calibration: str
    notes: list[str]
    well: str = ""
    grid_columns: int = 64

    @property
    def duration_s(self) -> float:
        return self.frames / self.sampling_rate if self.sampling_rate > 0 else 0.0

    @property
    def name(self) -> str:
        return f"{self.path.name} {self.well}".strip()


def _recording(native, grid_columns: int) -> Recording:
    return Recording(
        path=Path(native.path),
        positions=list(zip(native.rows, native.cols)),
        sampling_rate=native.sampling_rate,
        frames=native.frames,
        unit=native.unit,
        calibration=native.calibration,
        notes=list(native.notes),
        well=native.well,
        grid_columns=grid_columns,
    )


def _described(path: str | os.PathLike[str], grid_columns: int) -> list[Any]:
    return _engine().describe_all(os.fspath(path), grid_columns)


def _native(recording: Recording) -> Any:
    """The engine's description of the recording, read from its file now."""
    for native in _described(recording.path, recording.grid_columns):
        if native.well == recording.well:
            return native
    raise _unreadable(recording.path, f"no longer holds the well {recording.well}")


def open_recordings(path: str | os.PathLike[str], grid_columns: int = 64) -> list[Recording]:
    """Every recording in the file: the one recording of the older layout, or
    one per well of the newer (in natural order: Well_A2 before Well_A10),
    whose electrode positions assume ``grid_columns`` electrodes a row.
    Raises UnreadableRecording (a RuntimeError) "<path>: <what is wrong>"."""
    return [_recording(native, grid_columns) for native in _described(path, grid_columns)]


def open_recording(path: str | os.PathLike[str], well: str | None = None, grid_columns: int = 64) -> Recording:
    """The recording at path, or its well ``well``; a file of several wells
    needs one named. Raises UnreadableRecording "<path>: <what is wrong>"."""
    recordings = open_recordings(path, grid_columns)
    wells = [r.well for r in recordings]
    if well is not None:
        if well not in wells:
            listed = ", ".join(w for w in wells if w) or "no wells"
            raise _unreadable(path, f"no well {well} (it holds {listed})")
        return recordings[wells.index(well)]
    if len(recordings) != 1:
        raise _unreadable(path, f"holds {len(recordings)} wells ({', '.join(wells)}); name one")
    return recordings[0]


def rate_problem(recording: Recording) -> str | None:
    """Why the recording's rate or length leaves nothing to report, if it
    does: a rate that gives no times, or channels the detector cannot analyse
    (a rate outside its working range, more samples than it can index).
    processAllChannels accepts such a recording (and finds nothing); the tools
    refuse it with this line."""
    rate = recording.sampling_rate
    if not (math.isfinite(rate) and rate > 0):
        return f"{recording.path}: SamplingRate is {rate:g}, not a usable rate"
    problem = _engine().detection_problem(_native(recording))
    return None if problem is None else f"{recording.path}: {problem}"


@dataclass(frozen=True)
class Plan:
    """How a scan fits its memory limit."""

    workers: int
    channels_per_pass: int
    passes: int
    bytes: int
    streamed: bool = False  # every channel at once, block by block: passes counts the whole reads


def plan(recording: Recording, memory: int, channels: Sequence[int] | None = None, threads: int = 0) -> Plan:
    """The plan of scanning ``channels`` (all when None) within ``memory``
    bytes; MemoryLimitTooSmall when none fits."""
    native = _engine().plan(_native(recording), None if channels is None else list(channels), memory, threads)
    return Plan(native.workers, native.channels_per_pass, native.passes, native.bytes, native.streamed)


# Intervals of a whole scan whose envelopes are kept (the longest first).
ENVELOPE_LIMIT = 5000


@dataclass(frozen=True)
class Electrode:
    """One scanned electrode as the detector saw it: the population standard
    deviation of its baseline window in the recording's unit (None without a
    baseline: a recording too short for one, or not analysed)."""

    row: int
    col: int
    noise_level: float | None
    baseline_found: bool

    @property
    def position(self) -> tuple[int, int]:
        return (self.row, self.col)


@dataclass(frozen=True, eq=False)
class Envelope:
    """The trace around one interval, from 2 s before its start to 2 s after
    its end (within the recording), as the lowest and highest sample of each
    of at most 1,000 consecutive bins (float32, in the recording's unit).
    Bin j holds samples ``first_sample + j * L // m`` up to the next bin's
    first, with L samples in all and m bins."""

    first_sample: int
    last_sample: int
    sampling_rate: float
    lows: np.ndarray
    highs: np.ndarray

    @property
    def first_s(self) -> float:
        return self.first_sample / self.sampling_rate

    @property
    def last_s(self) -> float:
        return self.last_sample / self.sampling_rate

    def bin_starts_s(self) -> np.ndarray:
        """The time of each bin's first sample, in seconds."""
        length, bins = self.last_sample - self.first_sample + 1, len(self.lows)
        return (self.first_sample + np.arange(bins, dtype=np.int64) * length // bins) / self.sampling_rate


@dataclass
class ScanResult:
    """One scan: the recording's facts, one result per scanned channel (with
    ``Row``, ``Col`` and ``result.SzTimes``, ``DischargeTimes``, ``SETimes``, as
    ``processAllChannels`` gives them, without the samples, and the engine's
    ``measures`` and kept ``envelopes``), the event table (each interval with
    its measures and the number of its network event), the network events,
    and how the scan fitted the memory limit (``tasks``: the scans of electrode
    groups it was merged from, each within the limit; ``passes`` over all)."""

    recording: Recording
    channels: list[Any]
    events: list[ev.Event]
    network_events: network.NetworkAnalysis
    workers: int
    channels_per_pass: int
    passes: int
    memory_limit: int
    wall_s: float
    tasks: int = 1
    streamed: bool = False

    @property
    def electrodes(self) -> list[Electrode]:
        """Every scanned electrode, quiet ones included, in channel order."""
        return [_electrode(c) for c in self.channels]

    @property
    def envelopes(self) -> dict[ev.Event, Envelope]:
        """The envelopes the scan kept, by event of ``events``: those of at
        most ``envelope_limit`` intervals of the whole scan (the longest first,
        then the largest ``peak_abs``). An event missing here has none."""
        kept: dict[ev.Event, Envelope] = {}
        rate = self.recording.sampling_rate
        first = 0  # the channel's first interval in events, which lists channel by channel, kind by kind
        for channel in self.channels:
            counts = [len(getattr(channel.result, name)) for _, name in ev.KIND_LISTS]
            for e in getattr(channel, "envelopes", []):
                at = first + sum(counts[: e.kind]) + e.interval
                kept[self.events[at]] = Envelope(e.first_sample, e.last_sample, rate, e.lows, e.highs)
            first += sum(counts)
        return kept


@dataclass(frozen=True)
class IntervalMeasures:
    peak_abs: float
    line_length: float
    spikes: int
    spike_rate_hz: float


@dataclass(frozen=True)
class ChannelMeasures:
    """A scanned channel's measures as plain values, for results that travel
    between processes (the engine's records do not pickle)."""

    SzTimes: list[IntervalMeasures]
    DischargeTimes: list[IntervalMeasures]
    SETimes: list[IntervalMeasures]
    baseline_found: bool
    noise_level: float


def plain_measures(channel: Any) -> ChannelMeasures:
    """The engine's measures of one scanned channel as plain values."""
    m = channel.measures
    lists = ([IntervalMeasures(i.peak_abs, i.line_length, i.spikes, i.spike_rate_hz) for i in getattr(m, name)]
             for _, name in ev.KIND_LISTS)
    return ChannelMeasures(*lists, m.baseline_found, m.noise_level)


def _electrode(channel: Any) -> Electrode:
    measures = getattr(channel, "measures", None)
    if measures is None or not measures.baseline_found:
        return Electrode(channel.Row, channel.Col, None, False)
    return Electrode(channel.Row, channel.Col, measures.noise_level, True)


def _within(value: int, bounds: tuple[int, int] | None) -> bool:
    return bounds is None or bounds[0] <= value <= bounds[1]


def select_channels(recording: Recording, rows: tuple[int, int] | None = None, cols: tuple[int, int] | None = None) -> list[int]:
    """Channel-table indices of the electrodes whose row and column lie in the
    given inclusive ranges (all of them when a range is None)."""
    return [k for k, (r, c) in enumerate(recording.positions) if _within(r, rows) and _within(c, cols)]


def events_and_network(
    channels: Sequence[Any], link_distance: int = network.DEFAULT_LINK_DISTANCE, pitch_um: float | None = None,
) -> tuple[list[ev.Event], network.NetworkAnalysis]:
    """The event table of the scanned channels, each interval with the number
    of its network event, and the network events over those electrodes."""
    events = ev.events_of(channels)
    analysis = network.network_events(events, [(c.Row, c.Col) for c in channels], link_distance=link_distance,
                                      pitch_um=pitch_um)
    return analysis.labelled(events), analysis


def scan(
    recording: str | os.PathLike[str] | Recording,
    *,
    memory: int | str | None = None,
    rows: tuple[int, int] | None = None,
    cols: tuple[int, int] | None = None,
    progress: Progress | None = None,
    analyse: bool = True,
    threads: int = 0,
    link_distance: int = network.DEFAULT_LINK_DISTANCE,
    pitch_um: float | None = None,
    measure: bool = True,
    envelope_limit: int = ENVELOPE_LIMIT,
) -> ScanResult:
    """Scans the recording (a path, ``pathlib.Path`` or an opened Recording)
    within ``memory`` bytes (a number or a size such as "8G"; default
    ``default_memory_limit()``), optionally only the electrodes in ``rows`` and
    ``cols`` (inclusive ranges), and groups the intervals into network events
    (``network.network_events`` with ``link_distance`` and ``pitch_um``, the
    electrode pitch in micrometres). With ``measure`` (the default) every
    interval and electrode is measured on the trace while it is in memory, and
    the envelopes of at most ``envelope_limit`` intervals are kept. Raises
    UnreadableRecording (a RuntimeError) naming the file for a bad recording,
    MemoryLimitTooSmall (a ValueError) when the limit cannot hold even one
    channel, ValueError for a link distance or pitch that is not one, before
    reading anything."""
    network.check_settings(link_distance, pitch_um)
    if not isinstance(recording, Recording):
        recording = open_recording(recording)
    limit = _memory_limit(memory)
    native = _native(recording)
    problem = _engine().detection_problem(native) if analyse else None
    if problem is not None:
        # Before the plan: such channels would also ask for more memory than any limit has.
        raise _unreadable(recording.path, problem)
    channels = select_channels(recording, rows, cols)
    started = time.perf_counter()
    fitted = _engine().plan(native, channels, limit, threads)
    found = _engine().scan(native, channels, fitted, progress, analyse, measure, envelope_limit)
    wall_s = time.perf_counter() - started
    events, analysis = events_and_network(found, link_distance, pitch_um)
    return ScanResult(recording, found, events, analysis, fitted.workers, fitted.channels_per_pass, fitted.passes,
                      limit, wall_s, streamed=fitted.streamed)


def read_traces(
    recording: str | os.PathLike[str] | Recording,
    positions: Sequence[tuple[int, int]],
    *,
    memory: int | str | None = None,
    progress: Progress | None = None,
) -> dict[tuple[int, int], np.ndarray]:
    """The converted, centred samples of the electrodes at ``positions``, in
    the recording's unit: the very samples the detector analyses. As many are
    read per pass over the file as fit the memory limit (10 bytes a sample)."""
    if not isinstance(recording, Recording):
        recording = open_recording(recording)
    index = {p: k for k, p in reversed(list(enumerate(recording.positions)))}
    missing = [p for p in positions if p not in index]
    if missing:
        raise KeyError(f"{recording.path}: no electrode at row {missing[0][0]}, column {missing[0][1]}")
    limit = _memory_limit(memory)
    per_trace = 10 * max(1, recording.frames)
    if per_trace > limit:
        error = _engine().MemoryLimitTooSmall(f"a memory limit of {format_size(limit)} cannot hold one trace of "
                                              f"{recording.frames} samples ({format_size(per_trace)} needed)")
        error.smallest_limit = per_trace
        raise error
    per_pass = max(1, limit // per_trace)
    wanted = list(dict.fromkeys(positions))
    traces: dict[tuple[int, int], np.ndarray] = {}
    native = _native(recording) if wanted else None
    for first in range(0, len(wanted), per_pass):
        group = wanted[first : first + per_pass]
        arrays = _engine().read_traces(native, [index[p] for p in group], progress)
        traces.update(zip(group, arrays))
    return traces
