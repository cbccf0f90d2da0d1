"""Synthetic multi-electrode-array recordings with planted, known events.

The generator first plans what happens where (the ground truth, kept as plain
records and written as JSON beside the recording), then renders coloured
background noise plus the planted waveforms block by block straight into the
recording file, so that even a 4096-channel recording is never held whole.
The noise is read from one precomputed periodic record (``NoiseBank``) rather
than drawn and filtered per sample, and each block is written on a second
thread while the next is rendered: tens of millions of samples a second.

The planted shapes are chosen so that ictoscan's detector, as it decides,
finds them:

- The detector learns its thresholds from the first quiet two-minute stretch
  starting 15 s into the recording, so every event is planted after
  ``EVENTS_FROM_S``; a spike inside that stretch would inflate the thresholds.
- Every spike of a discharge, seizure or status-epilepticus stretch must
  exceed about six baseline deviations in amplitude and raise the 2 s
  variance far above the baseline's, so those spikes are large and carry a
  slow wave. Isolated spikes are narrow: they cross the amplitude threshold
  but do not raise the 2 s variance, so the detector ignores them.
- Spikes closer than 25 s are chained towards status epilepticus, so outside
  the planted stretch, events on a channel are kept more than 25 s apart.
- A seizure extends over discharges that follow within 10 s, so the time
  after a seizure stays free for longer than that.

Events are planted as network events, spreading over the array as
``network.network_events`` will find them: seizures start on a focus and
spread as a plane wave (a direction and a speed in electrodes per second) or
radially; one of them starts at the same instant on a second, independent
focus, further than the link distance from the first; discharge trains sweep
fast over their zone. The zones (seizure, second focus, status epilepticus)
are kept further apart than the link distance where the grid allows, so
that each planted network event stays a network event of its own.
"""

from __future__ import annotations

import json
import math
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Callable, Iterator

import h5py
import numpy as np
from numpy.lib.stride_tricks import as_strided

from .. import network
from . import layout, wells

# Kinds of planted events; the first three are the detector's interval kinds.
SEIZURE = "seizure"
DISCHARGE = "discharge"
STATUS_EPILEPTICUS = "status_epilepticus"
SPIKE = "spike"
DETECTABLE_KINDS = (SEIZURE, DISCHARGE, STATUS_EPILEPTICUS)

# Channel roles, in the order in which the grid is handed out.
QUIET = "quiet"
ROLES = (SEIZURE, STATUS_EPILEPTICUS, DISCHARGE, SPIKE, QUIET)

EVENTS_FROM_S = 140.0  # after the detector's baseline stretch (15 s + 2 min)
END_MARGIN_S = 30.0  # intervals touching the last sample are never reported
EVENT_SPACING_S = 28.0  # more than the 25 s status-epilepticus link
SEIZURE_GAP_S = 60.0
SEIZURE_SECONDS = (15.0, 60.0)
SE_SECONDS = (315.0, 360.0)  # more than the 5 min an episode needs
SE_SPIKE_INTERVAL_S = (1.5, 5.0)
MAX_SEIZURES = 3
SEIZURE_CROSSING_S = (3.0, 6.0)  # a seizure reaches the farthest electrode of its zone this long after the focus
SWEEP_CROSSING_S = (0.3, 0.6)  # a discharge sweeps over its zone this fast
SECOND_FOCUS_SHARE = 4  # one seizure channel in this many lies on the second focus
APART = network.DEFAULT_LINK_DISTANCE  # zones kept apart by more than this many electrodes (Chebyshev)

# How a planted network event spreads.
PLANE = "plane"
RADIAL = "radial"

NOISE_UV = 15.0  # standard deviation of the background noise
NOISE_COLOUR_MIN_HZ = 4.0
NOISE_WHITE_SHARE = 0.5  # share of the noise power that is white
NOISE_PERIOD_MIN_S = 150.0  # the background noise repeats, but never within the detector's 2-minute baseline window
NOISE_TILE_CHANNELS = 1024  # channels read from the noise record together: few enough streams for the caches
BLOCK_ELEMENTS = 1 << 24  # samples rendered per block, all channels together


CLASSIC = "classic"  # /3BRecInfo and /3BData (``layout``)
WELLS = "wells"  # TOC and Well_<letter><number> groups (``wells``)


@dataclass(frozen=True)
class SynthOptions:
    rows: int = 8
    cols: int = 8
    sampling_rate: float = 2000.0
    minutes: float = 10.0
    seed: int = 0
    calibration: bool = True  # the classic layout's calibration attributes
    chunked: bool = False  # raw dataset in chunks of whole frames, about 1 MiB each
    gzip_level: int | None = None  # gzip-compress the raw dataset (0-9); implies chunked
    layout: str = CLASSIC  # CLASSIC or WELLS
    wells: int = 1  # WELLS: the channels are split into this many wells, in channel-table order
    settings_form: str = "attributes"  # WELLS: where the settings are stored (wells.SETTINGS_FORMS)

    def __post_init__(self) -> None:
        if self.gzip_level is not None and not 0 <= self.gzip_level <= 9:
            raise ValueError(f"gzip level {self.gzip_level}: not between 0 and 9")
        if self.layout not in (CLASSIC, WELLS):
            raise ValueError(f"layout {self.layout!r}: not {CLASSIC!r} or {WELLS!r}")
        if self.layout == WELLS:
            if not 1 <= self.wells <= self.rows * self.cols:
                raise ValueError(f"{self.wells} wells for {self.rows * self.cols} electrodes")
            if self.rows > wells.GRID_SIDE or self.cols > wells.GRID_SIDE:
                raise ValueError(f"the wells layout holds at most {wells.GRID_SIDE}x{wells.GRID_SIDE} electrodes per well")
            if self.settings_form not in wells.SETTINGS_FORMS:
                raise ValueError(f"settings form {self.settings_form!r}: not one of {', '.join(wells.SETTINGS_FORMS)}")

    @property
    def chunk_frames(self) -> int | None:
        """Frames per chunk of the raw dataset, None for contiguous storage."""
        if not (self.chunked or self.gzip_level is not None):
            return None
        return layout.raw_chunk_frames(self.rows * self.cols)


@dataclass
class PlantedEvent:
    kind: str
    start_s: float
    end_s: float


@dataclass
class PlantedChannel:
    row: int
    col: int
    role: str
    noise_uv: float
    events: list[PlantedEvent] = field(default_factory=list)


Position = tuple[int, int]


@dataclass
class PlantedNetworkEvent:
    """One seizure or discharge of the tissue: the per-electrode events it
    planted start at start_s on the focus and spread in pattern at speed_el_s
    (electrodes per second), a plane wave in direction_deg (0 towards higher
    columns, 90 towards higher rows; None for radial spread)."""

    kind: str
    pattern: str  # PLANE or RADIAL
    start_s: float  # the earliest start of its per-electrode events
    end_s: float  # the latest end
    focus: Position
    direction_deg: float | None
    speed_el_s: float
    electrodes: list[Position]

    @classmethod
    def from_json(cls, data: dict) -> "PlantedNetworkEvent":
        return cls(**{**data, "focus": tuple(data["focus"]), "electrodes": [tuple(p) for p in data["electrodes"]]})


@dataclass
class GroundTruth:
    recording: str
    sampling_rate: float
    n_frames: int
    rows: int
    cols: int
    seed: int
    calibration: bool
    channels: list[PlantedChannel]
    network: list[PlantedNetworkEvent] = field(default_factory=list)  # in order of start

    @property
    def duration_s(self) -> float:
        return self.n_frames / self.sampling_rate

    def to_json(self) -> dict:
        return {**asdict(self), "duration_s": self.duration_s}

    @classmethod
    def from_json(cls, data: dict) -> "GroundTruth":
        channels = [
            PlantedChannel(
                row=c["row"], col=c["col"], role=c["role"], noise_uv=c["noise_uv"],
                events=[PlantedEvent(**e) for e in c["events"]],
            )
            for c in data["channels"]
        ]
        fields = {k: data[k] for k in ("recording", "sampling_rate", "n_frames", "rows", "cols", "seed", "calibration")}
        planted = [PlantedNetworkEvent.from_json(n) for n in data.get("network", [])]
        return cls(channels=channels, network=planted, **fields)


def truth_path(recording: str | Path) -> Path:
    """Where the ground truth of a synthetic recording lives: beside it."""
    recording = Path(recording)
    return recording.with_name(recording.stem + ".truth.json")


def load_truth(path: str | Path) -> GroundTruth:
    return GroundTruth.from_json(json.loads(Path(path).read_text()))


@dataclass(frozen=True)
class Stamp:
    """One planted waveform: where it starts (in frames) and its shape."""

    start: int
    spike_uv: float  # negative peak of the sharp component
    spike_ms: float  # width (standard deviation) of the sharp component
    wave_uv: float  # peak of the slow wave that follows (0: none)
    wave_ms: float  # duration of the slow wave


GAUSSIAN_SPAN_SD = 12.0  # beyond, a Gaussian is below 1e-31 of its peak and taken as 0


def spike_sd(stamp: Stamp, fs: float) -> float:
    """Width of the sharp component in seconds: never narrower than a sample."""
    return max(stamp.spike_ms / 1000.0, 1.0 / fs)


def waveform_length(stamp: Stamp, fs: float) -> int:
    """Samples of a stamp's waveform: eight spike widths, then the slow wave."""
    length = 8 * spike_sd(stamp, fs) + (stamp.wave_ms / 1000.0 if stamp.wave_uv else 0.0)
    return max(3, int(math.ceil(length * fs)))


def add_bump(y: np.ndarray, t: np.ndarray, peak: float, centre: float, sd: float) -> None:
    """Adds a Gaussian bump over the sorted times t, only within
    GAUSSIAN_SPAN_SD of its centre: farther out exp would only underflow,
    and underflowing is its slowest path."""
    lo, hi = np.searchsorted(t, [centre - GAUSSIAN_SPAN_SD * sd, centre + GAUSSIAN_SPAN_SD * sd])
    y[lo:hi] += peak * np.exp(-0.5 * ((t[lo:hi] - centre) / sd) ** 2)


def spike_waveform(stamp: Stamp, fs: float) -> np.ndarray:
    """A sharp negative spike with a small positive rebound, optionally
    followed by a slow positive wave: the spike-and-wave of epileptiform
    activity, as the electrode sees it (in microvolts)."""
    sd = spike_sd(stamp, fs)
    t = np.arange(waveform_length(stamp, fs)) / fs
    centre = round(3 * sd * fs) / fs  # on a sample, so that the apex is one sample and not a flat top
    y = np.zeros_like(t)
    add_bump(y, t, -stamp.spike_uv, centre, sd)
    add_bump(y, t, 0.3 * stamp.spike_uv, centre + 2.5 * sd, 1.5 * sd)
    if stamp.wave_uv:
        wave = stamp.wave_ms / 1000.0
        lo, hi = np.searchsorted(t, [5 * sd, 5 * sd + wave])
        y[lo:hi] += stamp.wave_uv * np.sin(np.pi * (t[lo:hi] - 5 * sd) / wave) ** 2
    return y


def stamp_seconds(stamp: Stamp, fs: float) -> float:
    return waveform_length(stamp, fs) / fs


# --- planning -----------------------------------------------------------------


def role_counts(n_channels: int, se_fits: bool) -> dict[str, int]:
    """How many channels play each role: a seizure zone, a status-epilepticus
    patch, discharging and spiking surroundings, and the quiet rest."""
    if n_channels == 1:
        return {SEIZURE: 1, STATUS_EPILEPTICUS: 0, DISCHARGE: 0, SPIKE: 0, QUIET: 0}
    shares = {SEIZURE: 0.25, STATUS_EPILEPTICUS: 0.08 if se_fits else 0.0, DISCHARGE: 0.2, SPIKE: 0.1}
    counts = {role: max(1, round(share * n_channels)) if share else 0 for role, share in shares.items()}
    for role in (SPIKE, DISCHARGE, STATUS_EPILEPTICUS, SEIZURE):  # keep at least one quiet channel
        while sum(counts.values()) >= n_channels and counts[role] > 0:
            counts[role] -= 1
    counts[QUIET] = n_channels - sum(counts.values())
    return counts


@dataclass(frozen=True)
class Zones:
    """Who plays which role, and the electrodes of the two seizure foci."""

    roles: dict[Position, str]
    focus: list[Position]  # the seizure zone
    second: list[Position]  # the independent second focus (may be empty)
    centre: tuple[float, float]  # of the seizure zone, as (row, col)


def near_zones(zones: list[list[Position]], rows: int, cols: int) -> np.ndarray:
    """rows x cols: whether each electrode lies within the link distance of an electrode of the zones."""
    padded = np.zeros((rows + 2 * APART, cols + 2 * APART), dtype=bool)
    for zone in zones:
        for r, c in zone:
            padded[r : r + 2 * APART + 1, c : c + 2 * APART + 1] = True
    return padded[APART : APART + rows, APART : APART + cols]


def assign_roles(rows: int, cols: int, se_fits: bool, rng: np.random.Generator) -> Zones:
    """Hands out roles by distance: the seizure zone around a centre near
    one corner, the status-epilepticus patch at the opposite corner and the
    second focus at a third, both further than the link distance from the
    zones before them where the grid allows (the second focus only then),
    and the discharging, spiking and quiet channels around the seizure zone."""
    grid = [(r, c) for r in range(rows) for c in range(cols)]
    centre = np.array([0.2 * rows - 0.5, 0.2 * cols - 0.5]) + rng.uniform(-0.25, 0.25, 2)
    counts = role_counts(len(grid), se_fits)
    roles: dict[Position, str] = {}

    def take(around, role: str, count: int, apart_from: list[list[Position]] = (), only_apart: bool = False) -> list[Position]:
        near = near_zones(apart_from, rows, cols)
        free = [p for p in grid if p not in roles and not (only_apart and near[p])]
        free.sort(key=lambda p: (bool(near[p]), float(np.hypot(*(np.array(p) - around)))))
        for p in free[:count]:
            roles[p] = role
        return free[:count]

    seconds = counts[SEIZURE] // SECOND_FOCUS_SHARE
    focus = take(centre, SEIZURE, counts[SEIZURE] - seconds)
    patch = take(np.array([rows - 1, cols - 1]), STATUS_EPILEPTICUS, counts[STATUS_EPILEPTICUS], [focus])
    second = take(np.array([0, cols - 1]), SEIZURE, seconds, [focus, patch], only_apart=True)
    focus += take(centre, SEIZURE, seconds - len(second))  # what the grid has no room for apart
    for role in (DISCHARGE, SPIKE, QUIET):
        take(centre, role, counts[role])
    return Zones(roles, sorted(focus), sorted(second), (float(centre[0]), float(centre[1])))


def seizure_onsets(duration_s: float, rng: np.random.Generator) -> list[tuple[float, float]]:
    """(onset, length) of the seizures at the focus, as many as fit (up to three)."""
    seizures: list[tuple[float, float]] = []
    t = EVENTS_FROM_S + rng.uniform(5.0, 20.0)
    while len(seizures) < MAX_SEIZURES:
        length = rng.uniform(*SEIZURE_SECONDS)
        # room for the spread to the farthest electrode and a quiet tail
        if t + length + 10.0 + END_MARGIN_S > duration_s:
            break
        seizures.append((t, length))
        t += length + SEIZURE_GAP_S + rng.uniform(0.0, 40.0)
    return seizures


def seizure_stamps(onset: float, length: float, noise_uv: float, fs: float, rng: np.random.Generator) -> list[Stamp]:
    """Dense spiking that starts fast and large and slows towards the end,
    every interval well under the 2 s that links spikes together."""
    stamps = []
    t = onset
    while t < onset + length:
        progress = (t - onset) / length
        rise = min(1.0, progress / 0.15)
        amplitude = noise_uv * (10.0 + 14.0 * rise * (1.2 - progress)) * rng.uniform(0.85, 1.15)
        stamps.append(Stamp(int(t * fs), amplitude, rng.uniform(3.0, 6.0), 0.35 * amplitude, rng.uniform(60.0, 150.0)))
        t += (0.12 + 0.5 * progress) * rng.uniform(0.8, 1.2)
    return stamps


def discharge_stamps(onset: float, noise_uv: float, fs: float, rng: np.random.Generator) -> list[Stamp]:
    """A short train of three to nine spike-and-wave complexes, shorter than a seizure."""
    stamps = []
    t = onset
    for _ in range(int(rng.integers(3, 10))):
        amplitude = noise_uv * rng.uniform(11.0, 16.0)
        stamps.append(Stamp(int(t * fs), amplitude, rng.uniform(3.0, 6.0), 0.35 * amplitude, rng.uniform(80.0, 160.0)))
        t += rng.uniform(0.25, 0.8)
    return stamps


def se_stamps(onset: float, length: float, noise_uv: float, fs: float, rng: np.random.Generator) -> list[Stamp]:
    """Large spike-and-wave complexes every few seconds, each strong enough to
    stand out in its 2 s window on its own."""
    stamps = []
    t = onset
    while t < onset + length:
        amplitude = noise_uv * rng.uniform(16.0, 22.0)
        stamps.append(Stamp(int(t * fs), amplitude, rng.uniform(4.0, 7.0), 0.5 * amplitude, rng.uniform(200.0, 300.0)))
        t += rng.uniform(*SE_SPIKE_INTERVAL_S)
    return stamps


def isolated_stamp(t: float, noise_uv: float, fs: float, rng: np.random.Generator) -> Stamp:
    """A narrow positive spike (a negative amplitude of the sharp component)."""
    return Stamp(int(t * fs), -noise_uv * rng.uniform(7.0, 9.0), rng.uniform(0.4, 0.6), 0.0, 0.0)


def interictal_times(duration_s: float, stamps: list[Stamp], fs: float, rng: np.random.Generator) -> Iterator[float]:
    """Isolated spikes every 20 to 50 s, none within 3 s of another planted
    waveform (there the 2 s variance is high and they would count)."""
    busy = sorted((s.start / fs - 3.0, s.start / fs + stamp_seconds(s, fs) + 3.0) for s in stamps)
    t = EVENTS_FROM_S + rng.uniform(0.0, 20.0)
    while t < duration_s - END_MARGIN_S:
        if not any(lo <= t <= hi for lo, hi in busy):
            yield t
        t += rng.uniform(20.0, 50.0)


def event_of(kind: str, stamps: list[Stamp], fs: float) -> PlantedEvent:
    last = stamps[-1]
    return PlantedEvent(kind, stamps[0].start / fs, last.start / fs + stamp_seconds(last, fs))


def spaced_onsets(duration_s: float, longest_s: float, rng: np.random.Generator) -> Iterator[float]:
    """Onsets of events of at most longest_s, each more than EVENT_SPACING_S
    after the end of the one before."""
    t = EVENTS_FROM_S + rng.uniform(0.0, EVENT_SPACING_S)
    while t + longest_s + END_MARGIN_S < duration_s:
        yield t
        t += longest_s + EVENT_SPACING_S + rng.uniform(0.0, 30.0)


def first_along(zone: list[Position], direction_deg: float) -> Position:
    """The electrode of the zone that a plane wave travelling in direction_deg reaches first."""
    return min(zone, key=lambda p: (round(projection(p, direction_deg), 9), p))


def projection(p: Position, direction_deg: float) -> float:
    """How far along the direction of travel an electrode lies, in electrodes."""
    angle = math.radians(direction_deg)
    return p[1] * math.cos(angle) + p[0] * math.sin(angle)


@dataclass(frozen=True)
class Spread:
    """How a network event reaches each electrode of its zone from the focus."""

    pattern: str
    focus: Position
    direction_deg: float | None
    speed_el_s: float

    def delay(self, p: Position) -> float:
        if self.pattern == RADIAL:
            return math.hypot(p[0] - self.focus[0], p[1] - self.focus[1]) / self.speed_el_s
        return (projection(p, self.direction_deg) - projection(self.focus, self.direction_deg)) / self.speed_el_s


def plane_wave(zone: list[Position], direction_deg: float, crossing_s: float) -> Spread:
    """A plane wave in direction_deg that crosses the zone in crossing_s."""
    focus = first_along(zone, direction_deg)
    depth = max(projection(p, direction_deg) for p in zone) - projection(focus, direction_deg)
    return Spread(PLANE, focus, direction_deg, depth / crossing_s if depth > 0 else 1.0)


def radial_wave(zone: list[Position], centre: tuple[float, float], crossing_s: float) -> Spread:
    """Spread in circles from the electrode nearest the centre, reaching the farthest one after crossing_s."""
    focus = min(zone, key=lambda p: (math.hypot(p[0] - centre[0], p[1] - centre[1]), p))
    reach = max(math.hypot(p[0] - focus[0], p[1] - focus[1]) for p in zone)
    return Spread(RADIAL, focus, None, reach / crossing_s if reach > 0 else 1.0)


@dataclass(frozen=True)
class Onset:
    """One planted event of a channel, part of network event ``network``."""

    network: int
    kind: str
    start_s: float
    length_s: float = 0.0  # seizures only


def network_plan(
    zones: Zones, seizures: list[tuple[float, float]], duration_s: float, rng: np.random.Generator
) -> tuple[list[tuple[str, Spread, list[Position]]], dict[Position, list[Onset]]]:
    """The network events (kind, spread, electrodes) in order of start and, per
    electrode, its planted onsets. The first seizure starts on both foci at
    once (a plane wave over the seizure zone, radial on the second focus),
    the second spreads radially, the third as a plane wave in another
    direction; every discharge train sweeps over the discharging zone."""
    events: list[tuple[str, Spread, list[Position]]] = []
    onsets: dict[Position, list[Onset]] = {}

    def plant(kind: str, spread: Spread, zone: list[Position], start_s: float, length_s: float = 0.0) -> None:
        for p in zone:
            onsets.setdefault(p, []).append(Onset(len(events), kind, start_s + spread.delay(p), length_s))
        events.append((kind, spread, zone))

    first_direction = rng.uniform(0.0, 360.0)
    for k, (start, length) in enumerate(seizures):
        if not zones.focus:
            break
        crossing = rng.uniform(*SEIZURE_CROSSING_S)
        if k == 1:
            plant(SEIZURE, radial_wave(zones.focus, zones.centre, crossing), zones.focus, start, length)
            continue
        direction = first_direction if k == 0 else (first_direction + rng.uniform(90.0, 270.0)) % 360.0
        plant(SEIZURE, plane_wave(zones.focus, direction, crossing), zones.focus, start, length)
        if k == 0 and zones.second:
            second_centre = tuple(np.mean(zones.second, axis=0))
            plant(SEIZURE, radial_wave(zones.second, second_centre, crossing), zones.second, start, length)
    discharging = sorted(p for p, role in zones.roles.items() if role == DISCHARGE)
    if discharging:
        for start in spaced_onsets(duration_s, 8.0 + SWEEP_CROSSING_S[1], rng):
            spread = plane_wave(discharging, rng.uniform(0.0, 360.0), rng.uniform(*SWEEP_CROSSING_S))
            plant(DISCHARGE, spread, discharging, start)
    return events, onsets


def plan_channel(
    role: str,
    onsets: list[Onset],
    noise_uv: float,
    duration_s: float,
    fs: float,
    rng: np.random.Generator,
) -> tuple[list[PlantedEvent], list[Stamp]]:
    """The channel's events (first those of its onsets, in their order) and its waveforms."""
    events: list[PlantedEvent] = []
    stamps: list[Stamp] = []

    def plant(kind: str, new: list[Stamp]) -> None:
        events.append(event_of(kind, new, fs))
        stamps.extend(new)

    for onset in onsets:
        if onset.kind == SEIZURE:
            plant(SEIZURE, seizure_stamps(onset.start_s, onset.length_s * rng.uniform(0.85, 1.0), noise_uv, fs, rng))
        else:
            plant(DISCHARGE, discharge_stamps(onset.start_s, noise_uv, fs, rng))
    if role == STATUS_EPILEPTICUS:
        length = min(rng.uniform(*SE_SECONDS), duration_s - END_MARGIN_S - EVENTS_FROM_S - 10.0)
        plant(STATUS_EPILEPTICUS, se_stamps(EVENTS_FROM_S + 10.0, length, noise_uv, fs, rng))
    if role != QUIET:
        for t in list(interictal_times(duration_s, stamps, fs, rng)):
            plant(SPIKE, [isolated_stamp(t, noise_uv, fs, rng)])
    return events, stamps


def plan(options: SynthOptions, recording_name: str) -> tuple[GroundTruth, list[ChannelStamps]]:
    """The ground truth and, per channel in channel-table order, the waveforms to render."""
    rng = np.random.default_rng([options.seed, 1])
    fs = options.sampling_rate
    n_frames = int(round(options.minutes * 60.0 * fs))
    duration_s = n_frames / fs
    se_fits = duration_s >= EVENTS_FROM_S + 10.0 + SE_SECONDS[0] + END_MARGIN_S
    zones = assign_roles(options.rows, options.cols, se_fits, rng)
    planned, onsets = network_plan(zones, seizure_onsets(duration_s, rng), duration_s, rng)
    channels, stamps = [], []
    spans: dict[int, list[PlantedEvent]] = {}
    for position, role in sorted(zones.roles.items()):
        noise_uv = NOISE_UV * rng.uniform(0.8, 1.2)
        own = onsets.get(position, [])
        events, channel_stamps = plan_channel(role, own, noise_uv, duration_s, fs, rng)
        for onset, event in zip(own, events):
            spans.setdefault(onset.network, []).append(event)
        channels.append(PlantedChannel(*position, role, noise_uv, events))
        stamps.append(ChannelStamps(channel_stamps, fs))
    network_events = [
        PlantedNetworkEvent(kind, spread.pattern, min(e.start_s for e in spans[k]), max(e.end_s for e in spans[k]),
                            spread.focus, spread.direction_deg, spread.speed_el_s, zone)
        for k, (kind, spread, zone) in enumerate(planned)
    ]
    network_events.sort(key=lambda n: (n.start_s, n.focus))
    truth = GroundTruth(recording_name, fs, n_frames, options.rows, options.cols, options.seed, options.calibration,
                        channels, network_events)
    return truth, stamps


# --- rendering ----------------------------------------------------------------


def colouring_kernel(fs: float) -> np.ndarray:
    """FIR filter that turns white noise of unit variance into noise of unit
    variance whose power falls as 1/f from a few hertz up, over a white floor,
    the spectrum of a quiet extracellular recording."""
    taps = int(2 ** math.ceil(math.log2(max(8.0, fs / NOISE_COLOUR_MIN_HZ))))
    freqs = np.fft.rfftfreq(taps, 1.0 / fs)
    amplitude = 1.0 / np.sqrt(np.maximum(freqs, NOISE_COLOUR_MIN_HZ))
    kernel = np.fft.fftshift(np.fft.irfft(amplitude, taps)) * np.hanning(taps)
    return kernel / np.sqrt(np.sum(kernel**2))


def noise_period(fs: float) -> int:
    return 1 << max(16, math.ceil(math.log2(NOISE_PERIOD_MIN_S * fs)))


def noise_record(fs: float, rng: np.random.Generator) -> np.ndarray:
    """One period of the background noise (unit scale, float32): white noise
    coloured by ``colouring_kernel`` through a circular convolution, so that
    the record repeats without a seam. The period is a power of two of at
    least ``NOISE_PERIOD_MIN_S``, longer than the detector's two-minute
    baseline window, so that no window holds a repeat."""
    period = noise_period(fs)
    white = rng.standard_normal(period)
    coloured = np.fft.irfft(np.fft.rfft(white) * np.fft.rfft(colouring_kernel(fs), period), period)
    return (math.sqrt(NOISE_WHITE_SHARE) * white + math.sqrt(1.0 - NOISE_WHITE_SHARE) * coloured).astype(np.float32)


def tile_spacing(period: int, channels: int) -> int:
    """Offset between neighbouring channels of a tile: as wide as the period
    allows, rounded to an odd multiple of 16 frames (64 bytes) so that the
    channels' reads fall into different cache sets; a power-of-two spacing
    would put them all in the same ones and run several times slower."""
    spacing = period // channels
    return spacing - spacing % 32 - 16 if spacing >= 32 else spacing


class NoiseBank:
    """Seamless coloured noise for every channel, read from one periodic noise
    record: channel k at frame t is ``record[(offsets[k] + t) % period] *
    scales[k]``, its scale carrying a random sign.

    Channels are taken in tiles of ``NOISE_TILE_CHANNELS``, each at its own
    random offset, its channels evenly spaced along the record. So a block of
    one tile is a single strided view of the record, scaled in one pass:
    nothing is drawn or filtered per sample. The record is stored extended by
    more than a period, so that no view has to wrap around."""

    def __init__(self, scales: np.ndarray, fs: float, rng: np.random.Generator, max_frames: int):
        record = noise_record(fs, rng)
        self.period = len(record)
        self.max_frames = max_frames
        self.extended = np.resize(record, 2 * self.period + max_frames)
        self.scales = (np.asarray(scales, dtype=np.float64) * rng.choice([-1.0, 1.0], len(scales))).astype(np.float32)
        self.tiles: list[tuple[int, int, int, int]] = []  # first channel, channels, offset, spacing
        self.offsets = np.empty(len(scales), dtype=np.int64)
        for first in range(0, len(scales), NOISE_TILE_CHANNELS):
            channels = min(NOISE_TILE_CHANNELS, len(scales) - first)
            offset, spacing = int(rng.integers(self.period)), tile_spacing(self.period, channels)
            self.tiles.append((first, channels, offset, spacing))
            self.offsets[first : first + channels] = (offset + spacing * np.arange(channels)) % self.period

    @property
    def record(self) -> np.ndarray:
        return self.extended[: self.period]

    def fill(self, block: np.ndarray, first_frame: int) -> None:
        """Writes the noise of frames first_frame.. into block (frames x channels, float32)."""
        frames = block.shape[0]
        if frames > self.max_frames:
            raise ValueError(f"a block of {frames} frames; the bank was made for at most {self.max_frames}")
        step = self.extended.strides[0]
        for first, channels, offset, spacing in self.tiles:
            start = (offset + first_frame) % self.period
            view = as_strided(self.extended[start:], shape=(frames, channels), strides=(step, spacing * step), writeable=False)
            np.multiply(view, self.scales[first : first + channels], out=block[:, first : first + channels])


class ChannelStamps:
    """The waveforms planted on one channel, found quickly by block."""

    def __init__(self, stamps: list[Stamp], fs: float):
        self.stamps = sorted(stamps, key=lambda s: s.start)
        self.starts = np.array([s.start for s in self.stamps], dtype=np.int64)
        self.longest = max((waveform_length(s, fs) for s in self.stamps), default=0)
        self.fs = fs

    def add_to(self, column: np.ndarray, first_frame: int, uv_per_unit: float = 1.0) -> None:
        """Adds every waveform that overlaps the frames of this block column,
        in the column's unit (uv_per_unit microvolts)."""
        end_frame = first_frame + len(column)
        lo_index = int(np.searchsorted(self.starts, first_frame - self.longest))
        hi_index = int(np.searchsorted(self.starts, end_frame))
        for stamp in self.stamps[lo_index:hi_index]:
            wave = spike_waveform(stamp, self.fs)
            lo = max(stamp.start, first_frame)
            hi = min(stamp.start + len(wave), end_frame)
            if hi > lo:
                column[lo - first_frame : hi - first_frame] += wave[lo - stamp.start : hi - stamp.start] / uv_per_unit


@dataclass(frozen=True)
class CountScale:
    """How microvolts become raw counts: ``clip(rint(uv / uv_per_count +
    zero_count), lowest, highest) + shift``, stored as dtype. The shift is
    added after rounding so that it changes no rounding."""

    uv_per_count: float
    zero_count: float
    lowest: int
    highest: int
    shift: int
    dtype: str


def classic_count_scale(calibration: bool) -> CountScale:
    """The 12-bit converter of the default calibration: code 0 at 0 uV with
    the calibration attributes, code 0 at MinVolt for the legacy variables."""
    cal = layout.DEFAULT_CALIBRATION
    uv_per_count = (cal["MaxAnalogValue"] - cal["MinAnalogValue"]) / (cal["MaxDigitalValue"] - cal["MinDigitalValue"])
    lowest, highest = int(cal["MinDigitalValue"]), int(cal["MaxDigitalValue"]) - 1
    return CountScale(uv_per_count, 0.0, lowest, highest, 0 if calibration else -lowest, "<i2")


def wells_count_scale(converter: dict[str, float], dtype: str) -> CountScale:
    """The converter of the wells layout: count = (uv - MinAnalog) / step + MinDigital."""
    step = wells.microvolts_per_count(converter)
    zero = converter["MinDigitalValue"] - converter["MinAnalogValue"] / step
    return CountScale(step, zero, int(converter["MinDigitalValue"]), int(converter["MaxDigitalValue"]), 0, dtype)


def round_to_counts(block: np.ndarray, scale: CountScale, out: np.ndarray) -> None:
    """Rounds a block already in counts (before zero_count) into out, using
    block as the work space. Clipping to whole counts before rounding gives
    what rounding first would, and lets rint write the integers at once."""
    if scale.zero_count:
        block += scale.zero_count
    np.clip(block, scale.lowest, scale.highest, out=block)
    np.rint(block, out=out, casting="unsafe")
    if scale.shift:
        out += scale.shift


def block_frames(n_channels: int, period: int, multiple: int = 1) -> int:
    """Frames rendered per block: about BLOCK_ELEMENTS samples, at most a
    noise period, a whole number of storage chunks (multiple frames)."""
    frames = min(period, max(1, BLOCK_ELEMENTS // max(1, n_channels)))
    return max(multiple, frames - frames % multiple)


def recording_noise(truth: GroundTruth, scale: CountScale, seed: int, max_frames: int) -> NoiseBank:
    """The background noise of a recording, in counts, for blocks of up to max_frames."""
    noise_counts = np.array([c.noise_uv for c in truth.channels]) / scale.uv_per_count
    return NoiseBank(noise_counts, truth.sampling_rate, np.random.default_rng([seed, 2]), max_frames)


def render_blocks(
    truth: GroundTruth, stamps: list[ChannelStamps], scale: CountScale, seed: int, multiple: int
) -> Iterator[tuple[int, np.ndarray]]:
    """(first frame, frames x channels counts) of the whole recording, block
    by block. Two count buffers take turns, so the caller may still be writing
    the previous block while the next is rendered; a block is valid until the
    next but one is asked for."""
    step = block_frames(len(truth.channels), noise_period(truth.sampling_rate), multiple)
    noise = recording_noise(truth, scale, seed, step)
    block = np.empty((step, len(truth.channels)), dtype=np.float32)
    counts = [np.empty(block.shape, dtype=scale.dtype) for _ in range(2)]
    for index, first in enumerate(range(0, truth.n_frames, step)):
        frames = min(step, truth.n_frames - first)
        noise.fill(block[:frames], first)
        for column, channel_stamps in enumerate(stamps):
            channel_stamps.add_to(block[:frames, column], first, scale.uv_per_count)
        out = counts[index % 2][:frames]
        round_to_counts(block[:frames], scale, out)
        yield first, out


Writer = Callable[[int, np.ndarray], None]  # writes a block of counts from a first frame on


def write_in_background(blocks: Iterator[tuple[int, np.ndarray]], write: Writer) -> None:
    """Writes every block on a second thread while the next is rendered (numpy
    and HDF5 both release the interpreter lock for their long calls); at most
    one write is pending, which is what render_blocks' two buffers allow."""
    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="synth-writer") as writer:
        pending: Future | None = None
        for first, counts in blocks:
            if pending is not None:
                pending.result()
            pending = writer.submit(write, first, counts)
        if pending is not None:
            pending.result()


def synthesise(path: str | Path, options: SynthOptions) -> GroundTruth:
    """Writes the recording and its ground truth (``truth_path``) and returns the truth."""
    path = Path(path)
    truth, stamps = plan(options, path.name)
    create = create_wells if options.layout == WELLS else create_classic
    f, scale, write = create(path, truth, options)
    with f:
        write_in_background(render_blocks(truth, stamps, scale, options.seed, options.chunk_frames or 1), write)
    truth_path(path).write_text(json.dumps(truth.to_json(), indent=1))
    return truth


def create_classic(path: Path, truth: GroundTruth, options: SynthOptions) -> tuple[h5py.File, CountScale, Writer]:
    """The empty recording in the classic layout, its counts and how a block is written."""
    positions = [(c.row, c.col) for c in truth.channels]
    calibration = layout.DEFAULT_CALIBRATION if options.calibration else None
    f = layout.create_recording(
        path, positions, truth.n_frames, truth.sampling_rate,
        calibration=calibration, chunk_frames=options.chunk_frames, gzip_level=options.gzip_level,
    )
    return f, classic_count_scale(options.calibration), lambda first, counts: layout.write_frames(f, first, counts)


def create_wells(path: Path, truth: GroundTruth, options: SynthOptions) -> tuple[h5py.File, CountScale, Writer]:
    """The empty recording in the wells layout, the channels split into
    options.wells wells, its counts and how a block is written."""
    split = well_columns(len(truth.channels), options.wells)
    specs = {
        name: wells.WellSpec([wells.stored_index(truth.channels[k].row, truth.channels[k].col) for k in columns])
        for name, columns in split.items()
    }
    f = wells.create_wells_recording(
        path, specs, truth.n_frames, truth.sampling_rate,
        settings_form=options.settings_form, chunk_frames=options.chunk_frames, gzip_level=options.gzip_level,
    )

    def write(first: int, counts: np.ndarray) -> None:
        for name, columns in split.items():
            wells.write_well_frames(f, name, first, counts[:, columns.start : columns.stop])

    return f, wells_count_scale(wells.DEFAULT_CONVERTER, wells.DEFAULT_DTYPE), write


def well_columns(n_channels: int, n_wells: int) -> dict[str, range]:
    """The channel-table columns of each well: consecutive runs, as even as they divide."""
    bounds = [round(k * n_channels / n_wells) for k in range(n_wells + 1)]
    return {wells.well_name(k): range(bounds[k], bounds[k + 1]) for k in range(n_wells)}
