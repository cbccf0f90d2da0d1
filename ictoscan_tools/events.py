"""The event table of a scan: one row per detected interval, its CSV form
and the per-recording summary."""

from __future__ import annotations

import csv
import io
import math
from collections import Counter
from dataclasses import astuple, dataclass, fields, replace
from pathlib import Path
from typing import Iterable, Sequence

# Interval kinds in the order of the result record's lists, with the list names.
KIND_LISTS = (("seizure", "SzTimes"), ("discharge", "DischargeTimes"), ("status_epilepticus", "SETimes"))
KINDS = tuple(kind for kind, _ in KIND_LISTS)


@dataclass(frozen=True)
class Event:
    """One interval and, where the scan engine measured it, its measures in
    the recording's unit: the largest |sample| (``peak_abs``), the summed
    absolute sample-to-sample change per second (``line_length``), the
    spikes the detector confirmed in it and their rate. None where not
    measured (``processAllChannels`` measures nothing) or not defined (the
    rates of an interval of one sample)."""

    row: int
    col: int
    kind: str
    start_s: float
    end_s: float
    mean_variance: float
    peak_abs: float | None = None
    line_length: float | None = None
    spikes: int | None = None
    spike_rate_hz: float | None = None

    @property
    def position(self) -> tuple[int, int]:
        return (self.row, self.col)


CSV_COLUMNS = tuple(f.name for f in fields(Event))
MEASURES = ("peak_abs", "line_length", "spikes", "spike_rate_hz")


def _defined(value: float) -> float | None:
    return None if math.isnan(value) else value


def events_of(results: Iterable) -> list[Event]:
    """Flattens a scan's or processAllChannels' results: channel order, then
    kind, then start; with the measures of channels that carry them."""
    events = []
    for channel in results:
        detection = channel.result
        measures = getattr(channel, "measures", None)
        for kind, name in KIND_LISTS:
            intervals = getattr(detection, name)
            measured = getattr(measures, name) if measures is not None else []
            if len(measured) != len(intervals):  # a scan without measures
                measured = [None] * len(intervals)
            for (start, end, variance), m in zip(intervals, measured):
                extra = () if m is None else (m.peak_abs, _defined(m.line_length), m.spikes, _defined(m.spike_rate_hz))
                events.append(Event(channel.Row, channel.Col, kind, start, end, variance, *extra))
    return events


def without_measures(events: Iterable[Event]) -> list[Event]:
    """The events as processAllChannels reports them: the measures left out."""
    return [replace(e, **dict.fromkeys(MEASURES)) for e in events]


def csv_text(events: Iterable[Event]) -> str:
    """The event table as CSV: a header row, then one row per interval; a
    measure that is None is an empty cell."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    writer.writerows(astuple(e) for e in events)
    return text.getvalue()


def write_csv(events: Iterable[Event], path: str | Path) -> None:
    Path(path).write_text(csv_text(events))


def _optional(text: str | None, kind: type) -> float | int | None:
    return kind(text) if text else None


def read_csv(path: str | Path) -> list[Event]:
    """The events of an events.csv; measure columns that are empty or absent
    (tables written before they existed) read as None."""
    with open(path, newline="") as f:
        return [
            Event(int(r["row"]), int(r["col"]), r["kind"], float(r["start_s"]), float(r["end_s"]), float(r["mean_variance"]),
                  _optional(r.get("peak_abs"), float), _optional(r.get("line_length"), float),
                  _optional(r.get("spikes"), int), _optional(r.get("spike_rate_hz"), float))
            for r in csv.DictReader(f)
        ]


def summarise(events: Sequence[Event], n_channels: int, recording: str, duration_s: float) -> dict:
    """What summary.json holds: channel counts, intervals per kind, total
    time per kind and the earliest onset of each kind with its electrode."""
    per_kind = {}
    for kind in KINDS:
        of_kind = [e for e in events if e.kind == kind]
        first = min(of_kind, key=lambda e: e.start_s, default=None)
        per_kind[kind] = {
            "intervals": len(of_kind),
            "channels": len({e.position for e in of_kind}),
            "total_s": sum(e.end_s - e.start_s for e in of_kind),
            "earliest_onset_s": first.start_s if first else None,
            "earliest_channel": list(first.position) if first else None,
        }
    return {
        "recording": recording,
        "duration_s": duration_s,
        "channels": n_channels,
        "channels_with_events": len({e.position for e in events}),
        "kinds": per_kind,
    }


def format_summary(summary: dict) -> str:
    """The compact table printed after a scan."""
    lines = [
        f"{summary['recording']}: {summary['channels']} channels, {summary['duration_s']:.1f} s, "
        f"{summary['channels_with_events']} with events",
        *([f"samples in {summary['unit']} ({summary.get('conversion', 'conversion not stated')})"] if "unit" in summary else []),
        f"{'kind':<20}{'intervals':>10}{'channels':>10}{'total s':>10}  earliest onset",
    ]
    for kind, k in summary["kinds"].items():
        onset = "-"
        if k["earliest_onset_s"] is not None:
            row, col = k["earliest_channel"]
            onset = f"{k['earliest_onset_s']:.2f} s at ({row},{col})"
        lines.append(f"{kind:<20}{k['intervals']:>10}{k['channels']:>10}{k['total_s']:>10.1f}  {onset}")
    return "\n".join(lines)


def seizure_fraction(events: Iterable[Event], duration_s: float) -> dict[tuple[int, int], float]:
    """Per electrode, the share of the recording spent in seizure or status epilepticus."""
    time = Counter()
    for e in events:
        if e.kind != "discharge":
            time[e.position] += e.end_s - e.start_s
    return {position: t / duration_s for position, t in time.items()}


def first_onsets(events: Iterable[Event]) -> dict[tuple[int, int], float]:
    """Per electrode, the start of its first interval of any kind."""
    onsets: dict[tuple[int, int], float] = {}
    for e in events:
        onsets[e.position] = min(e.start_s, onsets.get(e.position, e.start_s))
    return onsets
