"""The batch's own tables: recordings.csv, events.csv, network_events.csv,
electrodes.csv, failures.csv and, with reports, the index report.html."""

from __future__ import annotations

import csv
import dataclasses
import io
from pathlib import Path
from typing import Any, Sequence

from .. import electrodes as el
from .. import events as ev
from .. import job as scan_job
from .. import network
from ..outputs.atomic import write_atomically

RECORDINGS_CSV, EVENTS_CSV, FAILURES_CSV = "recordings.csv", "events.csv", "failures.csv"
NETWORK_EVENTS_CSV, ELECTRODES_CSV = "network_events.csv", "electrodes.csv"
INDEX = "report.html"  # the index of the per-recording reports, in their folders
TABLES = (RECORDINGS_CSV, EVENTS_CSV, NETWORK_EVENTS_CSV, ELECTRODES_CSV, FAILURES_CSV, INDEX)
DONE, FAILED, SKIPPED = "done", "failed", "skipped"
KIND_COLUMNS = ("intervals", "channels", "total_s", "earliest_onset_s")
RECORDING_COLUMNS = (
    "path", "folder", "status", "electrodes", "duration_s", "sampling_rate", "unit", "conversion",
    *(f"{kind}_{column}" for kind in ev.KINDS for column in KIND_COLUMNS),
    "wall_s",
)


@dataclasses.dataclass(frozen=True)
class Row:
    """One recording in the batch's tables: its outputs when it has any, its error when it failed."""

    label: str
    folder: str
    status: str
    outputs: scan_job.JobReport | None = None
    error: str = ""


def csv_text(rows: Sequence[Sequence[Any]]) -> str:
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    return text.getvalue()


def _cell(value: Any) -> Any:
    return "" if value is None else value


def recording_row(row: Row) -> list[Any]:
    """A row of recordings.csv; only path, folder and status for a failure."""
    if row.outputs is None:
        return [row.label, row.folder, row.status, *[""] * (len(RECORDING_COLUMNS) - 3)]
    summary = row.outputs.summary
    kinds = summary["kinds"]
    return [
        row.label, row.folder, row.status, summary["channels"], summary["duration_s"], summary["sampling_rate"],
        summary["unit"], summary["conversion"],
        *(_cell(kinds[kind][column]) for kind in ev.KINDS for column in KIND_COLUMNS),
        summary["wall_s"],
    ]


def write_tables(out: Path, rows: Sequence[Row], report: bool) -> list[Path]:
    """recordings.csv, events.csv, network_events.csv, electrodes.csv and
    failures.csv of the rows, in their order (the network events and
    electrodes of each recording whose version wrote them), and with report the index report.html (without, an
    index of an earlier run is removed: it would link to reports this run
    removed). Returns the files written."""
    recordings = [RECORDING_COLUMNS, *(recording_row(row) for row in rows)]
    events = [("recording", *ev.CSV_COLUMNS)]
    events += [(row.label, *map(_cell, dataclasses.astuple(e))) for row in rows if row.outputs for e in row.outputs.events]
    grouped = [("recording", *network.CSV_COLUMNS)]
    grouped += [(row.label, *map(_cell, e.csv_row().values()))
                for row in rows if row.outputs and row.outputs.network for e in row.outputs.network.events]
    failures = [("recording", "error"), *((row.label, row.error) for row in rows if row.status == FAILED)]
    written = [out / name for name in (RECORDINGS_CSV, EVENTS_CSV, NETWORK_EVENTS_CSV, FAILURES_CSV)]
    for path, table in zip(written, (recordings, events, grouped, failures)):
        write_atomically(path, csv_text(table))
    write_atomically(out / ELECTRODES_CSV, el.combined_csv_text(
        (row.label, row.outputs.electrodes) for row in rows if row.outputs and row.outputs.electrodes is not None))
    written.append(out / ELECTRODES_CSV)
    if not report:
        (out / INDEX).unlink(missing_ok=True)
        return written
    from ..outputs.report import index_row, write_batch_index

    index = []
    for row in rows:
        summary = row.outputs.summary if row.outputs else None
        link = f"{row.folder}/{scan_job.REPORT}" if row.outputs and scan_job.REPORT in row.outputs.files else None
        index.append(index_row(row.label, row.status, summary=summary, report=link, error=row.error or None))
    write_batch_index(out / INDEX, index)
    return [*written, out / INDEX]
