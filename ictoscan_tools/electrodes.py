"""The electrode table of a scan (electrodes.csv): one row per scanned
electrode, quiet ones included, so that a map can be drawn from it alone;
and the medians of the interval measures for summary.json."""

from __future__ import annotations

import csv
import io
import statistics
from pathlib import Path
from typing import Iterable, Sequence

from . import events as ev
from .scanning import Electrode

# Classes of kinds whose inter-event intervals are summarised.
CLASSES = (("ictal", ("seizure", "status_epilepticus")), ("discharge", ("discharge",)))
# Fewer events than this leave an electrode's inter-event statistics empty.
MIN_EVENTS_FOR_INTERVALS = 3

COLUMNS = (
    "row",
    "col",
    *(f"{kind}_{what}" for kind in ev.KINDS for what in ("count", "total_s", "per_min")),
    *(f"{name}_interval_{what}" for name, _ in CLASSES for what in ("mean_s", "cv")),
    "first_onset_s",
    "noise_level",
    "baseline_found",
)


def interval_statistics(starts: Sequence[float]) -> tuple[float | None, float | None]:
    """Mean (s) and coefficient of variation (population standard deviation
    over the mean) of the intervals between successive starts; (None, None)
    with fewer than MIN_EVENTS_FOR_INTERVALS starts."""
    if len(starts) < MIN_EVENTS_FOR_INTERVALS:
        return None, None
    ordered = sorted(starts)
    gaps = [b - a for a, b in zip(ordered, ordered[1:])]
    mean = statistics.fmean(gaps)
    return mean, (statistics.pstdev(gaps) / mean if mean > 0 else None)


def electrode_rows(electrodes: Sequence[Electrode], events: Iterable[ev.Event], duration_s: float) -> list[dict]:
    """One row per electrode, in the electrodes' order, keyed by COLUMNS:
    per kind the intervals, their total time (s) and their number per minute
    of recording; per class the mean and CV of the intervals between
    successive starts; the first onset of any kind (s); the noise level (the
    standard deviation of the detector's baseline window, in the recording's
    unit) and whether a baseline was found."""
    by_position: dict[tuple[int, int], list[ev.Event]] = {}
    for e in events:
        by_position.setdefault(e.position, []).append(e)
    minutes = duration_s / 60.0
    rows = []
    for electrode in electrodes:
        found = by_position.get(electrode.position, [])
        row: dict = {"row": electrode.row, "col": electrode.col}
        for kind in ev.KINDS:
            of_kind = [e for e in found if e.kind == kind]
            row[f"{kind}_count"] = len(of_kind)
            row[f"{kind}_total_s"] = sum(e.end_s - e.start_s for e in of_kind)
            row[f"{kind}_per_min"] = len(of_kind) / minutes if minutes > 0 else None
        for name, kinds in CLASSES:
            mean, cv = interval_statistics([e.start_s for e in found if e.kind in kinds])
            row[f"{name}_interval_mean_s"] = mean
            row[f"{name}_interval_cv"] = cv
        row["first_onset_s"] = min((e.start_s for e in found), default=None)
        row["noise_level"] = electrode.noise_level
        row["baseline_found"] = "true" if electrode.baseline_found else "false"
        rows.append(row)
    return rows


def _write(rows: Iterable[dict], columns: Sequence[str]) -> str:
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=columns, lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)  # None is written as an empty cell
    return text.getvalue()


def csv_text(rows: Iterable[dict]) -> str:
    """electrodes.csv: a header of COLUMNS, then one row per electrode."""
    return _write(rows, COLUMNS)


def write_csv(rows: Iterable[dict], path: str | Path) -> None:
    Path(path).write_text(csv_text(rows))


def read_csv(path: str | Path) -> list[dict[str, str]]:
    """The rows of an electrodes.csv, as text."""
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def combined_csv_text(tables: Iterable[tuple[str, Iterable[dict]]]) -> str:
    """The electrode tables of several recordings, (recording, rows) each,
    as one CSV with a ``recording`` column first."""
    return _write(({"recording": name, **row} for name, rows in tables for row in rows), ("recording", *COLUMNS))


def measure_medians(events: Sequence[ev.Event]) -> dict[str, dict[str, float | None]]:
    """Per kind, the median of each interval measure over the intervals that
    have it (None when none has): what summary.json reports."""
    medians = {}
    for kind in ev.KINDS:
        of_kind = [e for e in events if e.kind == kind]
        medians[kind] = {}
        for measure in ev.MEASURES:
            values = [getattr(e, measure) for e in of_kind if getattr(e, measure) is not None]
            medians[kind][measure] = statistics.median(values) if values else None
    return medians
