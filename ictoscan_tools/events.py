"""The event table of a scan: one row per detected interval, its CSV form
and the per-recording summary."""

from __future__ import annotations

import csv
import io
import math
from collections import Counter
from dataclasses import astuple, dataclass, fields, replace
from pathlib import Path
from typing import Iterable, Mapping, Sequence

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
    network_event: int | None = None  # the number of its network event (network.py); None where not grouped

    @property
    def position(self) -> tuple[int, int]:
        return (self.row, self.col)


CSV_COLUMNS = tuple(f.name for f in fields(Event))
# Every version wrote these first; later versions added columns after them,
# so any version's header holds these and then some of the rest, in order.
FIRST_COLUMNS = CSV_COLUMNS[:6]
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
    writer.writerows(["" if v is None else v for v in astuple(e)] for e in events)
    return text.getvalue()


def write_csv(events: Iterable[Event], path: str | Path) -> None:
    Path(path).write_text(csv_text(events))


def readable_header(header: Sequence[str]) -> bool:
    """Whether header is that of an event table of this version or an older one."""
    return tuple(header[: len(FIRST_COLUMNS)]) == FIRST_COLUMNS and list(header) == [c for c in CSV_COLUMNS if c in header]


def _optional(text: str | None, kind: type) -> float | int | None:
    return kind(text) if text else None


def event_of_row(row: Mapping[str, str]) -> Event:
    """An interval from a row of events.csv as a mapping of column to text;
    a column an older version did not write (or left empty) is None."""
    return Event(int(row["row"]), int(row["col"]), row["kind"], float(row["start_s"]), float(row["end_s"]),
                 float(row["mean_variance"]), _optional(row.get("peak_abs"), float),
                 _optional(row.get("line_length"), float), _optional(row.get("spikes"), int),
                 _optional(row.get("spike_rate_hz"), float), _optional(row.get("network_event"), int))


def read_csv(path: str | Path) -> list[Event]:
    """The intervals of events.csv, as this version or an older one wrote it."""
    with open(path, newline="") as f:
        return [event_of_row(r) for r in csv.DictReader(f)]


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
    if "medians" in summary:
        lines += median_lines(summary["medians"], summary.get("unit") or "unit")
    if "network" in summary:
        lines += network_lines(summary["network"])
    return "\n".join(lines)


def median_lines(medians: dict, unit: str) -> list[str]:
    """The medians of the interval measures per kind, as summary.json holds them."""
    def cell(value, fmt):
        return "-" if value is None else format(value, fmt)

    lines = [f"{'medians':<20}{'peak |x| (' + unit + ')':>16}{'line length (' + unit + '/s)':>24}{'spikes':>8}{'spikes/s':>10}"]
    for kind, m in medians.items():
        lines.append(f"{kind:<20}{cell(m['peak_abs'], '.4g'):>16}{cell(m['line_length'], '.4g'):>24}"
                     f"{cell(m['spikes'], 'g'):>8}{cell(m['spike_rate_hz'], '.3g'):>10}")
    return lines


def network_lines(network: dict) -> list[str]:
    """The network events of summary.json: how many of each class, and the largest of each."""
    pitch = "no electrode pitch" if network["pitch_um"] is None else f"pitch {network['pitch_um']:g} µm"
    counts = ", ".join(f"{n} {name}" for name, n in network["events"].items())
    lines = [f"network events (link distance {network['link_distance']}, {pitch}): {counts}"]
    for name, e in network["largest"].items():
        if e is None:
            continue
        travel = "" if e["speed_el_s"] is None else f", {e['speed_el_s']:.3g} el/s towards {e['direction_deg']:.0f}°"
        if e["speed_mm_s"] is not None:
            travel += f" ({e['speed_mm_s']:.3g} mm/s)"
        lines.append(f"  largest {name}: #{e['event']} at {e['start_s']:.2f} s, {e['electrodes']} electrodes "
                     f"from ({e['onset_row']},{e['onset_col']}){travel}")
    return lines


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
