"""The event table of a scan: one row per detected interval, its CSV form
and the per-recording summary."""

from __future__ import annotations

import csv
import io
from collections import Counter
from dataclasses import astuple, dataclass, fields
from pathlib import Path
from typing import Iterable, Sequence

# Interval kinds in the order of the result record's lists, with the list names.
KIND_LISTS = (("seizure", "SzTimes"), ("discharge", "DischargeTimes"), ("status_epilepticus", "SETimes"))
KINDS = tuple(kind for kind, _ in KIND_LISTS)


@dataclass(frozen=True)
class Event:
    row: int
    col: int
    kind: str
    start_s: float
    end_s: float
    mean_variance: float

    @property
    def position(self) -> tuple[int, int]:
        return (self.row, self.col)


CSV_COLUMNS = tuple(f.name for f in fields(Event))


def events_of(results: Iterable) -> list[Event]:
    """Flattens processAllChannels' results: channel order, then kind, then start."""
    events = []
    for channel in results:
        detection = channel.result
        for kind, name in KIND_LISTS:
            for start, end, variance in getattr(detection, name):
                events.append(Event(channel.Row, channel.Col, kind, start, end, variance))
    return events


def csv_text(events: Iterable[Event]) -> str:
    """The event table as CSV: a header row, then one row per interval."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    writer.writerows(astuple(e) for e in events)
    return text.getvalue()


def write_csv(events: Iterable[Event], path: str | Path) -> None:
    Path(path).write_text(csv_text(events))


def read_csv(path: str | Path) -> list[Event]:
    with open(path, newline="") as f:
        return [
            Event(int(r["row"]), int(r["col"]), r["kind"], float(r["start_s"]), float(r["end_s"]), float(r["mean_variance"]))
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
