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
    >>> result.recording.unit      # the unit of the samples the detector saw

A progress function, if given, is called about ten times a second with the
engine's progress (``channels_done``, ``channels_total``, ``bytes_read``,
``bytes_total``, ``pass_``, ``passes``); an exception it raises stops the scan
within about a second, and so does Ctrl-C.
"""

from __future__ import annotations

import math
import os
import re
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Sequence

import numpy as np

from . import events as ev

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
    """What a scan needs to know of one recording (or one well of a plate)."""

    path: Path
    positions: list[tuple[int, int]]
    sampling_rate: float
    frames: int
    unit: str
    calibration: str
    notes: list[str]
    well: str = ""
    native: Any = field(default=None, repr=False, compare=False)

    @property
    def duration_s(self) -> float:
        return self.frames / self.sampling_rate if self.sampling_rate > 0 else 0.0

    @property
    def name(self) -> str:
        return f"{self.path.name} {self.well}".strip()


def _recording(native) -> Recording:
    positions = list(zip(native.rows, native.cols))
    return Recording(
        path=Path(native.path),
        positions=positions,
        sampling_rate=native.sampling_rate,
        frames=native.frames,
        unit=native.unit,
        calibration=native.calibration,
        notes=list(native.notes),
        well=getattr(native, "well", ""),
        native=native,
    )


def open_recordings(path: str | os.PathLike[str], grid_columns: int = 64) -> list[Recording]:
    """Every recording in the file: the one recording of the older layout, or
    one per well of the newer (in natural order: Well_A2 before Well_A10),
    whose electrode positions assume ``grid_columns`` electrodes a row.
    Raises RuntimeError "<path>: <what is wrong>"."""
    return [_recording(native) for native in _engine().describe_all(os.fspath(path), grid_columns)]


def open_recording(path: str | os.PathLike[str], well: str | None = None, grid_columns: int = 64) -> Recording:
    """The recording at path, or its well ``well``; a file of several wells
    needs one named. Raises RuntimeError "<path>: <what is wrong>"."""
    recordings = open_recordings(path, grid_columns)
    wells = [r.well for r in recordings]
    if well is not None:
        if well not in wells:
            listed = ", ".join(w for w in wells if w) or "no wells"
            raise RuntimeError(f"{os.fspath(path)}: no well {well} (it holds {listed})")
        return recordings[wells.index(well)]
    if len(recordings) != 1:
        raise RuntimeError(f"{os.fspath(path)}: holds {len(recordings)} wells ({', '.join(wells)}); name one")
    return recordings[0]


def rate_problem(recording: Recording) -> str | None:
    """Why the recording's rate gives no times to report, if it does not.
    processAllChannels and scan accept such a recording (and find nothing);
    the tools refuse it with this line, since no duration can be stated."""
    rate = recording.sampling_rate
    if math.isfinite(rate) and rate > 0:
        return None
    return f"{recording.path}: SamplingRate is {rate:g}, not a usable rate"


@dataclass(frozen=True)
class Plan:
    """How a scan fits its memory limit."""

    workers: int
    channels_per_pass: int
    passes: int
    bytes: int


def plan(recording: Recording, memory: int, channels: Sequence[int] | None = None, threads: int = 0) -> Plan:
    """The plan of scanning ``channels`` (all when None) within ``memory``
    bytes; ValueError naming the smallest workable limit when none fits."""
    native = _engine().plan(recording.native, None if channels is None else list(channels), memory, threads)
    return Plan(native.workers, native.channels_per_pass, native.passes, native.bytes)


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
    ``measures`` and kept ``envelopes``), the event table with each interval's
    measures, and how the scan fitted the memory limit."""

    recording: Recording
    channels: list[Any]
    events: list[ev.Event]
    workers: int
    channels_per_pass: int
    passes: int
    memory_limit: int
    wall_s: float

    @property
    def electrodes(self) -> list[Electrode]:
        """Every scanned electrode, quiet ones included, in channel order."""
        return [_electrode(c) for c in self.channels]

    @property
    def envelopes(self) -> dict[ev.Event, Envelope]:
        """The envelopes the scan kept, by event: those of at most
        ``envelope_limit`` intervals of the whole scan (the longest first,
        then the largest ``peak_abs``). An event missing here has none."""
        kept: dict[ev.Event, Envelope] = {}
        rate = self.recording.sampling_rate
        for channel in self.channels:
            envelopes = getattr(channel, "envelopes", [])
            if not envelopes:
                continue
            by_kind = {kind: [e for e in ev.events_of([channel]) if e.kind == kind] for kind in ev.KINDS}
            for e in envelopes:
                kept[by_kind[ev.KINDS[e.kind]][e.interval]] = Envelope(e.first_sample, e.last_sample, rate, e.lows, e.highs)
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


def scan(
    recording: str | os.PathLike[str] | Recording,
    *,
    memory: int | str | None = None,
    rows: tuple[int, int] | None = None,
    cols: tuple[int, int] | None = None,
    progress: Progress | None = None,
    analyse: bool = True,
    threads: int = 0,
    measure: bool = True,
    envelope_limit: int = ENVELOPE_LIMIT,
) -> ScanResult:
    """Scans the recording (a path, ``pathlib.Path`` or an opened Recording)
    within ``memory`` bytes (a number or a size such as "8G"; default
    ``default_memory_limit()``), optionally only the electrodes in ``rows`` and
    ``cols`` (inclusive ranges). With ``measure`` (the default) every interval
    and electrode is measured on the trace while it is in memory, and the
    envelopes of at most ``envelope_limit`` intervals are kept. Raises
    RuntimeError naming the file for a bad recording, ValueError when the
    limit cannot hold even one channel."""
    if not isinstance(recording, Recording):
        recording = open_recording(recording)
    limit = _memory_limit(memory)
    channels = select_channels(recording, rows, cols)
    fitted = plan(recording, limit, channels, threads)
    started = time.perf_counter()
    found = _engine().scan(recording.native, channels, limit, progress, threads, analyse, measure, envelope_limit)
    wall_s = time.perf_counter() - started
    return ScanResult(recording, found, ev.events_of(found), fitted.workers, fitted.channels_per_pass, fitted.passes,
                      limit, wall_s)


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
        raise ValueError(f"a memory limit of {format_size(limit)} cannot hold one trace of {recording.frames} samples "
                         f"({format_size(per_trace)} needed)")
    per_pass = max(1, limit // per_trace)
    wanted = list(dict.fromkeys(positions))
    traces: dict[tuple[int, int], np.ndarray] = {}
    for first in range(0, len(wanted), per_pass):
        group = wanted[first : first + per_pass]
        arrays = _engine().read_traces(recording.native, [index[p] for p in group], progress)
        traces.update(zip(group, arrays))
    return traces
