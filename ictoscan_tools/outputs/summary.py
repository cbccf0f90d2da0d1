"""What a scan leaves in its output folder: scan.log, events.csv and
summary.json (and, on request, scan.png and report.html), written the same
way by ``scan``, the demo and the batch. The tables are written beside their
final names and renamed into place, so an interrupted scan never leaves one
that looks complete; summary.json comes last of them and marks the scan as
finished."""

from __future__ import annotations

import json
import os
from importlib import metadata
from pathlib import Path
from typing import Sequence

from .. import events as ev
from .. import scanning

TOP_TRACES = 4
OUTPUT_FILES = ("scan.log", "events.csv", "summary.json")


def program_version() -> str:
    try:
        return metadata.version("ictoscan")
    except metadata.PackageNotFoundError:
        return "unknown"


def busiest(events: Sequence[ev.Event], count: int) -> list[tuple[int, int]]:
    """The busiest electrode of each kind first, then the busiest of the rest,
    by time spent in intervals."""
    busy: dict[tuple[int, int], float] = {}
    for e in events:
        busy[e.position] = busy.get(e.position, 0.0) + e.end_s - e.start_s
    ranked = sorted(busy, key=lambda p: -busy[p])
    leaders = [next(p for p in ranked if any(e.position == p and e.kind == kind for e in events)) for kind in {e.kind for e in events}]
    chosen = sorted(set(leaders), key=ranked.index)
    chosen += [p for p in ranked if p not in chosen]
    return chosen[:count]


def plural(count: int, one: str, many: str) -> str:
    return f"{count} {one if count == 1 else many}"


def write_atomically(path: Path, text: str) -> None:
    """Writes beside the target and renames, so that an interrupted scan never
    leaves a file that looks complete."""
    partial = path.with_name(path.name + ".partial")
    partial.write_text(text, encoding="utf-8")
    os.replace(partial, path)


def summary_of(result: scanning.ScanResult, analysis: bool) -> dict:
    facts = result.recording
    summary = ev.summarise(result.events, len(result.channels), str(facts.path), facts.duration_s)
    if facts.well:
        summary["well"] = facts.well
    summary.update(
        unit=facts.unit,
        conversion=facts.calibration,
        sampling_rate=facts.sampling_rate,
        analysis=analysis,
        wall_s=result.wall_s,
        memory_limit=result.memory_limit,
        passes=result.passes,
        version=program_version(),
    )
    return summary


def log_text(result: scanning.ScanResult) -> str:
    facts = result.recording
    lines = [
        f"recording: {facts.path}",
        f"channels scanned: {len(result.channels)} of {len(facts.positions)}; {facts.frames} frames at {facts.sampling_rate:g} Hz",
        f"samples in {facts.unit}, converted with the {facts.calibration}",
        f"memory limit {scanning.format_size(result.memory_limit)}: {result.workers} workers, "
        f"{result.channels_per_pass} channels per pass, {plural(result.passes, 'pass', 'passes')} over the file",
        *(f"note: {note}" for note in facts.notes),
        f"wall time {result.wall_s:.1f} s",
    ]
    return "\n".join(lines) + "\n"


def write_scan_outputs(out: Path, result: scanning.ScanResult, analysis: bool) -> dict:
    """Writes scan.log, events.csv and summary.json (in that order) and returns the summary."""
    summary = summary_of(result, analysis)
    write_atomically(out / "scan.log", log_text(result))
    write_atomically(out / "events.csv", ev.csv_text(result.events))
    write_atomically(out / "summary.json", json.dumps(summary, indent=1))
    return summary


def write_figures(out: Path, result: scanning.ScanResult, summary: dict, *, plot: bool, report: bool,
                  memory: int | None = None) -> list[Path]:
    """scan.png and/or report.html: the electrode maps and the traces of the
    busiest electrodes, which are read from the recording again (only those
    channels, once for both). Returns what was written."""
    facts = result.recording
    positions = [(r.Row, r.Col) for r in result.channels]
    chosen = busiest(result.events, TOP_TRACES)
    read = scanning.read_traces(facts, chosen, memory=memory) if plot or report else {}
    traces = [(p, facts.sampling_rate, read[p]) for p in chosen]
    written = []
    if plot:
        from .plots import plot_scan

        png = out / "scan.png"
        plot_scan(png, result.events, positions, facts.duration_s, traces, facts.name, unit=facts.unit)
        written.append(png)
    if report:
        from .report import write_scan_report

        page = out / "report.html"
        write_scan_report(page, summary, result.events, positions, traces)
        written.append(page)
    return written
