"""What every export reads: a finished scan folder, and the one naming of
electrodes that all the forms share.

A folder holds ``events.csv`` and ``summary.json`` (a scan writes the summary
last, so its presence marks the scan as finished) and, from later versions,
``network_events.csv`` and ``electrodes.csv``. Columns are read by name; a
table or a column a version did not write is simply absent from the record,
so a folder of any version exports what it has.

Electrodes are named ``r<row>c<col>``, both zero-padded to the same width:
the digits of the largest row or column index of the folder's electrodes,
at least two (``r03c12``; ``r0003c0012`` on a 1x4096 grid). The name sorts
like the position and is the same in every form: NWB's electrode ``label``,
the BIDS ``channels.tsv`` ``name`` and ``events.tsv`` ``channel``, and the
MNE annotations' channel names."""

from __future__ import annotations

import csv
import functools
import importlib
import json
import math
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

EVENTS_CSV = "events.csv"
SUMMARY_JSON = "summary.json"
NETWORK_EVENTS_CSV = "network_events.csv"
ELECTRODES_CSV = "electrodes.csv"

Position = tuple[int, int]
Value = float | int | str | None  # None: the cell was empty

MIN_NAME_DIGITS = 2
NETWORK_PREFIX = "network_"

# What the known columns hold, and their units ("{unit}": the samples' unit).
# A column not listed here is carried along under its own name, without a unit.
COLUMNS = {
    "mean_variance": ("mean of the detector's 2 s variance track over the interval", "{unit}^2"),
    "peak_abs": ("largest absolute sample value in the interval", "{unit}"),
    "line_length": ("line length of the trace over the interval (sum of absolute sample-to-sample changes)", "{unit}"),
    "spikes": ("confirmed spikes in the interval", None),
    "spike_rate_hz": ("confirmed spikes per second in the interval", "Hz"),
    "network_event": ("id of the network event (network_events.csv) the interval belongs to", None),
    "electrodes": ("number of electrodes that took part in the network event", None),
    "share": ("share of the scanned electrodes that took part in the network event", None),
    "onset_row": ("row of the electrode where the network event started", None),
    "onset_col": ("column of the electrode where the network event started", None),
    "recruitment_s": ("time from the network event's start until nine tenths of its electrodes had started", "s"),
    "speed_el_s": ("travel speed of the onset across the array, from a plane fit of the onset delays", "electrodes/s"),
    "speed_mm_s": ("travel speed of the onset across the array, from a plane fit of the onset delays", "mm/s"),
    "direction_deg": ("direction of travel of the onset across the array", "deg"),
    "fit_r2": ("coefficient of determination of the plane fit of the onset delays", None),
}


def column_meaning(name: str, unit: str | None, source: str) -> tuple[str, str | None]:
    """(description, unit or None) of a carried column of the table ``source``."""
    description, template = COLUMNS.get(name, (f"{name} as in {source}", None))
    if template is None or ("{unit}" in template and not unit):
        return description, None
    return description, template.format(unit=unit)


EXTRA = "export"  # the optional dependencies of pyproject.toml that the exports need
INSTALL_EXTRA = f"pip install 'ictoscan[{EXTRA}]'"


class ExportError(Exception):
    """A folder that cannot be exported, or an output that cannot be written; one line."""


class MissingExtra(ExportError):
    """A library of the export extra is not installed."""


def require(module: str, form: str):
    """Imports one of the export extra's libraries, or says how to install it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingExtra(f"exporting to {form} needs {module}, which is not installed: {INSTALL_EXTRA}") from None


@dataclass(frozen=True)
class Interval:
    """One row of events.csv. ``measures`` holds every further column in the
    file's order (``mean_variance``, and the per-interval measures of later
    versions); ``network_event`` the id of the network event it belongs to."""

    row: int
    col: int
    kind: str
    start_s: float
    end_s: float
    measures: dict[str, Value] = field(default_factory=dict)
    network_event: int | None = None

    @property
    def position(self) -> Position:
        return (self.row, self.col)


@dataclass(frozen=True)
class NetworkEvent:
    """One row of network_events.csv; ``members`` are the electrodes of its
    intervals (from events.csv), ``measures`` the columns after ``end_s``."""

    event: int
    event_class: str
    start_s: float
    end_s: float
    members: tuple[Position, ...]
    measures: dict[str, Value] = field(default_factory=dict)


@dataclass(frozen=True)
class Electrode:
    row: int
    col: int
    measures: dict[str, Value] = field(default_factory=dict)

    @property
    def position(self) -> Position:
        return (self.row, self.col)


@dataclass(frozen=True)
class ScanFolder:
    path: Path
    summary: dict
    intervals: list[Interval]
    network_events: list[NetworkEvent]
    electrodes: list[Electrode]
    electrodes_listed: bool  # from electrodes.csv: every electrode scanned, not only those with intervals
    tables: tuple[str, ...]  # the table files read, in reading order
    measures: dict[str, tuple[str, ...]]  # per table read, the names of its carried columns, in its order
    summary_written: float  # when summary.json was written, seconds since the epoch

    @property
    def unit(self) -> str | None:
        return self.summary.get("unit")

    @property
    def pitch_um(self) -> float | None:
        """The pitch the scan grouped its network events with (summary.json's ``network``)."""
        network = self.summary.get("network")
        pitch = network.get("pitch_um") if isinstance(network, dict) else None
        return float(pitch) if isinstance(pitch, (int, float)) and pitch > 0 else None

    @property
    def sampling_rate(self) -> float | None:
        rate = self.summary.get("sampling_rate")
        return float(rate) if isinstance(rate, (int, float)) and rate > 0 else None

    @functools.cached_property
    def name_width(self) -> int:
        return name_width(e.position for e in self.electrodes)

    def name_of(self, position: Position) -> str:
        return electrode_name(*position, self.name_width)


def network_description(event_class: str) -> str:
    """What a network event is called where intervals carry their kind."""
    return f"{NETWORK_PREFIX}{event_class}"


def name_width(positions) -> int:
    """Digits of the largest row or column index, at least MIN_NAME_DIGITS."""
    largest = max((max(p) for p in positions), default=0)
    return max(MIN_NAME_DIGITS, len(str(largest)))


def electrode_name(row: int, col: int, width: int = MIN_NAME_DIGITS) -> str:
    return f"r{row:0{width}d}c{col:0{width}d}"


# --- reading ------------------------------------------------------------------


def cell(text: str) -> Value:
    """A CSV cell as the number it holds, the text itself, or None when empty."""
    text = text.strip()
    if not text:
        return None
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def read_table(path: Path, required: Sequence[str]) -> tuple[list[str], list[dict[str, str]]]:
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.DictReader(f)
            columns = list(reader.fieldnames or [])
            rows = list(reader)
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise ExportError(f"{path}: cannot read: {getattr(error, 'strerror', None) or error}") from None
    missing = [c for c in required if c not in columns]
    if missing and (rows or columns):
        raise ExportError(f"{path}: no column {', '.join(missing)}")
    return columns, rows


def number(path: Path, line: int, column: str, text: str | None, kind=float):
    try:
        value = kind(text)
    except (TypeError, ValueError):
        raise ExportError(f"{path}: line {line}: {column} is not a number: {text!r}") from None
    if isinstance(value, float) and not math.isfinite(value):
        raise ExportError(f"{path}: line {line}: {column} is not a finite number: {text!r}")
    return value


def optional_int(path: Path, line: int, column: str, text: str | None) -> int | None:
    return None if text is None or not text.strip() else number(path, line, column, text, int)


def read_intervals(path: Path) -> tuple[list[Interval], tuple[str, ...]]:
    required = ("row", "col", "kind", "start_s", "end_s")
    columns, rows = read_table(path, required)
    measures = tuple(c for c in columns if c not in required and c != "network_event")
    intervals = []
    for line, r in enumerate(rows, start=2):
        intervals.append(Interval(
            number(path, line, "row", r["row"], int), number(path, line, "col", r["col"], int), r["kind"],
            number(path, line, "start_s", r["start_s"]), number(path, line, "end_s", r["end_s"]),
            {c: cell(r[c] or "") for c in measures},
            optional_int(path, line, "network_event", r.get("network_event")),
        ))
    return intervals, measures


def read_network_events(path: Path, intervals: Sequence[Interval]) -> tuple[list[NetworkEvent], tuple[str, ...]]:
    required = ("event", "class", "start_s", "end_s")
    columns, rows = read_table(path, required)
    members: dict[int, set[Position]] = {}
    for i in intervals:
        if i.network_event is not None:
            members.setdefault(i.network_event, set()).add(i.position)
    measures = tuple(c for c in columns if c not in required)
    events = []
    for line, r in enumerate(rows, start=2):
        event = number(path, line, "event", r["event"], int)
        events.append(NetworkEvent(
            event, r["class"], number(path, line, "start_s", r["start_s"]), number(path, line, "end_s", r["end_s"]),
            tuple(sorted(members.get(event, ()))), {c: cell(r[c] or "") for c in measures},
        ))
    return events, measures


def read_electrodes(path: Path) -> tuple[list[Electrode], tuple[str, ...]]:
    columns, rows = read_table(path, ("row", "col"))
    measures = tuple(c for c in columns if c not in ("row", "col"))
    electrodes = [
        Electrode(number(path, line, "row", r["row"], int), number(path, line, "col", r["col"], int),
                  {c: cell(r[c] or "") for c in measures})
        for line, r in enumerate(rows, start=2)
    ]
    return electrodes, measures


def read_summary(path: Path) -> dict:
    try:
        summary = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise ExportError(f"{path}: cannot read: {getattr(error, 'strerror', None) or error}") from None
    if not isinstance(summary, dict):
        raise ExportError(f"{path}: not a scan summary")
    return summary


def read_folder(scan_dir: str | Path, summary: dict | None = None) -> ScanFolder:
    """Reads a finished scan folder: events.csv and summary.json, and
    network_events.csv and electrodes.csv where present. ``summary``: the
    scan's summary while summary.json is still to be written (the scan job
    exports from its tables before it writes the summary, last)."""
    path = Path(scan_dir)
    if not path.is_dir():
        raise ExportError(f"{path}: no such folder" if not path.exists() else f"{path}: not a folder")
    if summary is None:
        summary_path = path / SUMMARY_JSON
        if not summary_path.is_file():
            raise ExportError(f"{path}: not a finished scan folder (no {SUMMARY_JSON})")
        summary = read_summary(summary_path)
        summary_written = summary_path.stat().st_mtime
    else:
        summary_written = time.time()
    if "wells" in summary:
        wells = ", ".join(str(w.get("folder", name)) for name, w in summary["wells"].items())
        raise ExportError(f"{path}: holds the scans of the wells {wells}; export each well's folder")
    events_path = path / EVENTS_CSV
    if not events_path.is_file():
        raise ExportError(f"{path}: not a finished scan folder (no {EVENTS_CSV})")
    intervals, interval_measures = read_intervals(events_path)
    measures = {EVENTS_CSV: interval_measures}
    network: list[NetworkEvent] = []
    if (path / NETWORK_EVENTS_CSV).is_file():
        network, measures[NETWORK_EVENTS_CSV] = read_network_events(path / NETWORK_EVENTS_CSV, intervals)
    electrodes: list[Electrode] = []
    listed = (path / ELECTRODES_CSV).is_file()
    if listed:
        electrodes, measures[ELECTRODES_CSV] = read_electrodes(path / ELECTRODES_CSV)
    known = {e.position for e in electrodes}
    # Every electrode an interval or a network event names has a row, even when
    # electrodes.csv does not list it (or is absent).
    named = [i.position for i in intervals] + [p for n in network for p in n.members]
    electrodes += [Electrode(*p, {name: None for name in measures.get(ELECTRODES_CSV, ())}) for p in sorted(set(named) - known)]
    tables = tuple(measures)
    measures.setdefault(ELECTRODES_CSV, ())
    return ScanFolder(path, summary, intervals, network, electrodes, listed, tables, measures, summary_written)


# --- writing ------------------------------------------------------------------


def output_dir(path: Path) -> Path:
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise ExportError(f"cannot write to {path}: {error.strerror or error}") from None
    return path
