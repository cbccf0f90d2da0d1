"""The scan of one recording into its folder: the one job behind ``ictoscan
scan``, the demo and each recording of a batch.

The job scans, then writes each of its outputs (``OUTPUTS``) under a
temporary name and renames it into place. A folder always holds exactly one
run's outputs: the outputs of an earlier run that this one does not write are
removed before summary.json, written last, marks the run as complete (and
lists what it wrote); a run that fails leaves no outputs at all.

Another output is one more ``Output`` in ``OUTPUTS``: its file name, whether
the options ask for it, and the function that writes it.

The exports other tools read (``JobOptions.export``: NWB, BIDS, MNE) are
outputs too, written by the same code as ``ictoscan export`` from the
folder's tables once these are in place (so they come after every table in
``OUTPUTS``); the BIDS export is a directory, renamed into place whole.
"""

from __future__ import annotations

import csv
import io
import json
from dataclasses import dataclass, field, replace
from functools import cached_property
from pathlib import Path
from typing import Callable, Sequence

from . import electrodes as el
from . import events as ev
from . import export, network, scanning
from .outputs.atomic import partial_path, remove, written_atomically
from .outputs.summary import log_text, summary_of

SUMMARY = "summary.json"
EVENTS = "events.csv"
NETWORK_EVENTS = "network_events.csv"
ELECTRODES = "electrodes.csv"
LOG = "scan.log"
PLOT = "scan.png"
NETWORK_PLOT = "network_events.png"
REPORT = "report.html"
TOP_TRACES = 4


@dataclass(frozen=True)
class JobOptions:
    """What a scan job does besides scanning every selected electrode."""

    analysis: bool = True
    plot: bool = False
    report: bool = False
    memory: int | None = None
    rows: tuple[int, int] | None = None
    cols: tuple[int, int] | None = None
    threads: int = 0
    link_distance: int = network.DEFAULT_LINK_DISTANCE  # of the network events, in electrodes
    pitch_um: float | None = None  # the electrode pitch, for speeds in mm/s
    export: tuple[str, ...] = ()  # the forms other tools read (export.FORMATS), from the finished tables


@dataclass(frozen=True)
class JobReport:
    """What a job left in its folder: plain values, which travel between
    processes. ``network`` is None for a folder of a version that did not
    group network events."""

    folder: Path
    summary: dict
    events: list[ev.Event]
    files: list[str] = field(default_factory=list)
    network: network.NetworkAnalysis | None = None
    electrodes: list[dict] | None = None  # the rows of electrodes.csv; None for a version that wrote none


class JobFolder:
    """A scan's folder and what its outputs are drawn from: the scan (None
    when only exports are written again), its summary, and the tables as the
    exports read them; the busiest traces are read from the recording once,
    for the plot and the report together."""

    def __init__(self, folder: Path, summary: dict, result: scanning.ScanResult | None, options: JobOptions):
        self.folder, self.summary, self.result, self.options = folder, summary, result, options

    @cached_property
    def tables(self) -> export.ScanFolder:
        """The folder's finished tables, read as ``ictoscan export`` reads them,
        with the summary that is still to be written."""
        return export.read_folder(self.folder, self.summary)

    @cached_property
    def traces(self) -> list[tuple[tuple[int, int], float, object]]:
        facts = self.result.recording
        chosen = busiest(self.result.events, TOP_TRACES)
        read = scanning.read_traces(facts, chosen, memory=self.options.memory)
        return [(p, facts.sampling_rate, read[p]) for p in chosen]

    @property
    def positions(self) -> list[tuple[int, int]]:
        return [(c.Row, c.Col) for c in self.result.channels]

    @cached_property
    def electrode_rows(self) -> list[dict]:
        return el.electrode_rows(self.result.electrodes, self.result.events, self.result.recording.duration_s)

    def envelopes(self) -> dict[int, dict]:
        """The envelopes the scan kept, by the index of their interval in the event table, as the report takes them."""
        index = {e: i for i, e in enumerate(self.result.events)}
        return {index[e]: {"t0": envelope.first_s,
                           "dt": (envelope.last_sample - envelope.first_sample + 1) / len(envelope.lows) / envelope.sampling_rate,
                           "min": envelope.lows, "max": envelope.highs}
                for e, envelope in self.result.envelopes.items()}


@dataclass(frozen=True)
class Output:
    """One file of a scan's folder."""

    name: str
    wanted: Callable[[JobOptions], bool]
    write: Callable[[Path, JobFolder], None]  # writes the file at the (temporary) path given


def _write_log(path: Path, job: JobFolder) -> None:
    path.write_text(log_text(job.result), encoding="utf-8")


def _write_events(path: Path, job: JobFolder) -> None:
    path.write_text(ev.csv_text(job.result.events), encoding="utf-8")


def _write_network_events(path: Path, job: JobFolder) -> None:
    path.write_text(job.result.network_events.csv_text(), encoding="utf-8")


def _write_electrodes(path: Path, job: JobFolder) -> None:
    path.write_text(el.csv_text(job.electrode_rows), encoding="utf-8")


def _write_plot(path: Path, job: JobFolder) -> None:
    from .outputs.plots import plot_scan

    facts = job.result.recording
    with open(path, "wb") as png:
        plot_scan(png, job.result.events, job.positions, facts.duration_s, job.traces, facts.name, unit=facts.unit)


def _write_network_plot(path: Path, job: JobFolder) -> None:
    from .outputs.plots import plot_network_events

    with open(path, "wb") as png:
        plot_network_events(png, job.result.network_events, job.positions, job.result.recording.name)


def _write_report(path: Path, job: JobFolder) -> None:
    from .outputs.report import write_scan_report

    found = [{**e.csv_row(), "onsets": [[r, c, t] for (r, c), t in e.onsets.items()]}
             for e in job.result.network_events.events]
    write_scan_report(path, job.summary, job.result.events, job.positions, job.traces, network=found,
                      envelopes=job.envelopes())


def _write_summary(path: Path, job: JobFolder) -> None:
    path.write_text(json.dumps(job.summary, indent=1), encoding="utf-8")


def _always(options: JobOptions) -> bool:
    return True


def _export_output(to: str) -> Output:
    def write(path: Path, job: JobFolder) -> None:
        export.written(job.tables, to, path)

    return Output(export.DEFAULT_NAMES[to], lambda options: to in options.export, write)


EXPORTS = tuple(_export_output(to) for to in export.FORMATS)
EXPORT_NAMES = tuple(o.name for o in EXPORTS)


# In writing order; summary.json last, as the mark of a complete run.
OUTPUTS = (
    Output(LOG, _always, _write_log),
    Output(EVENTS, _always, _write_events),
    Output(NETWORK_EVENTS, _always, _write_network_events),
    Output(ELECTRODES, _always, _write_electrodes),
    Output(PLOT, lambda o: o.plot, _write_plot),
    Output(NETWORK_PLOT, lambda o: o.plot, _write_network_plot),
    Output(REPORT, lambda o: o.report, _write_report),
    *EXPORTS,  # read the tables above: after every table
    Output(SUMMARY, _always, _write_summary),
)
OUTPUT_NAMES = tuple(o.name for o in OUTPUTS)


def wanted_outputs(options: JobOptions) -> list[str]:
    return [o.name for o in OUTPUTS if o.wanted(options)]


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


def clear(folder: Path, keep: Sequence[str] = ()) -> None:
    """Removes every output a run may have left in folder (summary.json
    first, so the folder stops looking complete), and their temporary files,
    except the names in keep."""
    for name in sorted(OUTPUT_NAMES, key=lambda n: n != SUMMARY):
        if name not in keep:
            remove(folder / name)
        remove(partial_path(folder / name))


def _write(job: JobFolder, names: Sequence[str]) -> None:
    """Writes the outputs names, in OUTPUTS order, each under a temporary
    name renamed into place, after removing every output but those the
    summary lists (summary.json itself first). On failure the folder holds
    no outputs."""
    clear(job.folder, keep=[name for name in job.summary["outputs"] if name != SUMMARY])
    try:
        for output in OUTPUTS:
            if output.name in names:
                with written_atomically(job.folder / output.name) as partial:
                    output.write(partial, job)
    except BaseException:
        clear(job.folder)
        raise


def write_outputs(folder: Path, result: scanning.ScanResult, options: JobOptions) -> JobReport:
    """Writes the scan's outputs into folder, each under a temporary name
    renamed into place, and removes those of an earlier run that this one
    does not write. On failure the folder holds no outputs."""
    folder.mkdir(parents=True, exist_ok=True)
    files = wanted_outputs(options)
    job = JobFolder(folder, summary_of(result, options.analysis, files), result, options)
    _write(job, files)
    return JobReport(folder, job.summary, result.events, files, result.network_events, job.electrode_rows)


def export_again(folder: Path, earlier: JobReport, options: JobOptions) -> JobReport:
    """Brings the folder of a complete earlier run that is the scan options
    ask for (same_scan) to the exports they ask for, without scanning again:
    writes the exports it lacks from its tables, removes those no longer
    asked for, and writes summary.json anew, last, listing the folder's
    outputs. On failure the folder holds no outputs."""
    files = wanted_outputs(options)
    job = JobFolder(folder, {**earlier.summary, "outputs": files}, None, options)
    _write(job, [name for name in files if name not in earlier.files or name == SUMMARY])
    return replace(earlier, summary=job.summary, files=files)


def scan_into(folder: Path, recording: scanning.Recording, options: JobOptions,
              progress: scanning.Progress | None = None) -> JobReport:
    """Scans the recording and writes its outputs into folder (see
    write_outputs). Raises as scanning.scan does, after removing the outputs
    of an earlier run, so that the folder never shows a result this run did
    not reach."""
    try:
        result = scanning.scan(recording, memory=options.memory, rows=options.rows, cols=options.cols,
                               progress=progress, analyse=options.analysis, threads=options.threads,
                               link_distance=options.link_distance, pitch_um=options.pitch_um)
    except BaseException:
        clear(folder)
        raise
    return write_outputs(folder, result, options)


def _events_of_csv(path: Path) -> list[ev.Event]:
    """The rows of events.csv (of this version or an older one); ValueError
    for a row that is cut short or does not parse."""
    text = path.read_text(encoding="utf-8")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    if not rows or not ev.readable_header(rows[0]):
        raise ValueError(f"{path}: not an event table")
    if not text.endswith("\n"):  # every row ends its line: a last row without an end was cut
        raise ValueError(f"{path}: its last row is cut short")
    events = []
    for row in rows[1:]:
        if len(row) != len(rows[0]) or row[2] not in ev.KINDS:
            raise ValueError(f"{path}: a row is cut short")
        events.append(ev.event_of_row(dict(zip(rows[0], row))))
    return events


def _network_of(folder: Path, summary: dict, files: list, events: list[ev.Event]) -> network.NetworkAnalysis | None:
    """The network events an earlier run wrote, None when its version wrote
    none; ValueError when they do not agree with its summary and intervals."""
    if NETWORK_EVENTS not in files:
        return None
    settings = summary["network"]
    analysis = network.read_csv(folder / NETWORK_EVENTS, events, link_distance=settings["link_distance"],
                                pitch_um=settings["pitch_um"], n_electrodes=summary["channels"])
    if len(analysis.events) != sum(settings["events"].values()):
        raise ValueError(f"{folder / NETWORK_EVENTS}: holds other network events than {SUMMARY} counts")
    return analysis


def _electrodes_of(folder: Path, summary: dict, files: list) -> list[dict] | None:
    """The electrode table an earlier run wrote, None when its version wrote
    none; ValueError when it is cut short (a row per electrode scanned)."""
    if ELECTRODES not in files:
        return None
    rows = el.read_csv(folder / ELECTRODES)
    if len(rows) != summary["channels"] or any(None in row.values() or None in row for row in rows):
        raise ValueError(f"{folder / ELECTRODES}: holds other electrodes than {SUMMARY} counts")
    return rows


def read_outputs(folder: Path) -> JobReport | None:
    """The outputs a complete earlier run left in folder, or None when any is
    missing or unreadable (an empty or damaged summary.json, an events.csv
    or network_events.csv cut short: they must hold every interval and
    network event the summary counts)."""
    try:
        summary = json.loads((folder / SUMMARY).read_text(encoding="utf-8"))
        files = summary["outputs"]
        events = _events_of_csv(folder / EVENTS)
        counted = sum(kind["intervals"] for kind in summary["kinds"].values())
        if not isinstance(files, list) or counted != len(events):
            return None
        grouped = _network_of(folder, summary, files, events)
        electrode_rows = _electrodes_of(folder, summary, files)
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return None
    if not all(_complete(folder / name) for name in files):
        return None
    return JobReport(folder, summary, events, files, grouped, electrode_rows)


def _complete(path: Path) -> bool:
    """A file with content, or a directory of such files (the BIDS export)."""
    if path.is_dir():
        inside = list(path.iterdir())
        return bool(inside) and all(_complete(p) for p in inside)
    return path.is_file() and path.stat().st_size > 0


def same_scan(report: JobReport, options: JobOptions) -> bool:
    """Whether an earlier run's outputs are those of the scan a run with
    options would make: the same files but for the exports, and network
    events grouped with the same settings."""
    settings = report.summary.get("network") or {}
    scanned = [name for name in wanted_outputs(options) if name not in EXPORT_NAMES]
    return ([name for name in report.files if name not in EXPORT_NAMES] == scanned
            and (settings.get("link_distance"), settings.get("pitch_um")) == (options.link_distance, options.pitch_um))


def matches(report: JobReport, options: JobOptions) -> bool:
    """Whether an earlier run's outputs are what a run with options would
    write: the same scan (same_scan) and the same exports."""
    return same_scan(report, options) and report.files == wanted_outputs(options)
