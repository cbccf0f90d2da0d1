"""Batches of recordings scanned on Dask's distributed scheduler.

Each recording is scanned by the bounded-memory engine in one Dask task, or,
when the memory limit of a task cannot hold all its channels in one pass over
the file, in one task per group of electrode rows, merged back into
channel-table order. Tasks are pure functions of their inputs (path, rows,
memory, threads) that return plain picklable records; the client alone
writes files, each renamed into place, so a task the scheduler runs again
after losing its worker never leaves half-written outputs.

    >>> from ictoscan_tools import batch
    >>> with batch.connect(workers=2) as client:
    ...     outcome = batch.run_batch(batch.find_recordings([Path("study")]), Path("out"), client)

What the batch writes into its folder: one folder per recording with what
``ictoscan scan`` writes there, recordings.csv, events.csv, failures.csv and
manifest.json, the size and modification time of every recording scanned,
with which a later run skips the recordings that are unchanged and complete.
"""

from __future__ import annotations

import csv
import dataclasses
import io
import json
import logging
import os
import signal
import sys
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, Sequence, TextIO

import h5py

from . import events as ev
from . import outputs, scanning
from .progress import BAR_WIDTH, format_duration, format_gigabytes

RECORDINGS_CSV, EVENTS_CSV, FAILURES_CSV = "recordings.csv", "events.csv", "failures.csv"
MANIFEST = "manifest.json"
INDEX = "report.html"  # the index of the per-recording reports, in their folders
REPORT = "report.html"
PLOT = "scan.png"
TOP_LEVEL_FILES = (RECORDINGS_CSV, EVENTS_CSV, FAILURES_CSV, MANIFEST, INDEX)
DONE, FAILED, SKIPPED = "done", "failed", "skipped"
# Each task scans on one thread: Dask's worker threads are the unit of
# parallelism, so that N single-core workers run N recordings side by side
# instead of N scans fighting over every core.
TASK_THREADS = 1
# A task that raises (a storage hiccup) runs once more; a task whose worker
# dies is run again by the scheduler ("distributed.scheduler.allowed-failures").
TASK_RETRIES = 1
KIND_COLUMNS = ("intervals", "channels", "total_s", "earliest_onset_s")
RECORDING_COLUMNS = (
    "path", "folder", "status", "electrodes", "duration_s", "sampling_rate", "unit", "conversion",
    *(f"{kind}_{column}" for kind in ev.KINDS for column in KIND_COLUMNS),
    "wall_s",
)

Echo = Callable[[str], None]


class BatchError(Exception):
    """The batch cannot run at all (the cluster cannot be reached); one line."""


# --- finding recordings -----------------------------------------------------------


def is_hdf5(path: Path) -> bool:
    """Whether the file carries the HDF5 signature, at its start or after a
    user block; a file that cannot be read is not one."""
    try:
        return h5py.is_hdf5(path)
    except OSError:
        return False


def find_recordings(inputs: Sequence[Path]) -> list[Path]:
    """The recordings to scan, as absolute paths without repeats: the files
    named, whatever they hold (a bad one fails in the batch), and the HDF5
    files found in the named directories and their subdirectories, by
    signature, whatever their extension, in name order."""
    found: dict[Path, None] = {}
    for given in inputs:
        if given.is_dir():
            inside = (Path(folder) / name for folder, _, files in os.walk(given) for name in files)
            found.update(dict.fromkeys(sorted(Path(os.path.abspath(p)) for p in inside if is_hdf5(p))))
        else:
            found[Path(os.path.abspath(given))] = None
    return list(found)


def folder_names(paths: Sequence[Path]) -> dict[Path, str]:
    """An output folder per recording: its file name without extension, with
    as many parent folder names before it ("day1-slice") as set it apart from
    the others in other folders and from the batch's own files; then a
    number ("slice-2") where that is not enough."""
    depth = dict.fromkeys(paths, 1)

    def name(p: Path) -> str:
        parents = p.parent.parts[len(p.parent.parts) - depth[p] + 1 :] if depth[p] > 1 else ()
        return "-".join([*parents, p.stem])

    while True:
        named: dict[str, list[Path]] = {}
        for p in paths:
            named.setdefault(name(p), []).append(p)
        deeper = [p for n, ps in named.items() if n in TOP_LEVEL_FILES or len({q.parent for q in ps}) > 1
                  for p in ps if depth[p] < len(p.parent.parts)]
        if not deeper:
            break
        for p in deeper:
            depth[p] += 1
    chosen: dict[Path, str] = {}
    taken = set(TOP_LEVEL_FILES)
    for p in paths:
        candidate, number = name(p), 1
        while candidate in taken:
            number += 1
            candidate = f"{name(p)}-{number}"
        taken.add(candidate)
        chosen[p] = candidate
    return chosen


# --- the tasks: pure functions of their arguments, returning plain records --------


@dataclass(frozen=True)
class Detection:
    """A channel's intervals per kind, as the engine's result record names them."""

    SzTimes: list[tuple[float, float, float]]
    DischargeTimes: list[tuple[float, float, float]]
    SETimes: list[tuple[float, float, float]]


@dataclass(frozen=True)
class Channel:
    """A picklable copy of one of the engine's channel results."""

    Row: int
    Col: int
    result: Detection


@dataclass(frozen=True)
class Part:
    """What one task found: the channels of an electrode group (all of them
    when rows is None), with their channel-table indices."""

    indices: list[int]
    channels: list[Channel]
    recording: scanning.Recording
    workers: int
    channels_per_pass: int
    passes: int
    memory_limit: int
    wall_s: float


def _plain(channel: Any) -> Channel:
    detection = channel.result
    return Channel(channel.Row, channel.Col, Detection(*(
        [tuple(interval) for interval in getattr(detection, name)] for _, name in ev.KIND_LISTS
    )))


def scan_part(path: str, well: str | None, rows: tuple[int, int] | None, memory: int, threads: int) -> Part:
    """A Dask task: scans the electrodes of the recording (or of its well) in
    rows (all when None) within memory bytes on threads threads (0: every
    hardware thread)."""
    result = scanning.scan(scanning.open_recording(path, well), memory=memory, rows=rows, threads=threads)
    facts = dataclasses.replace(result.recording, native=None)
    return Part(scanning.select_channels(result.recording, rows), [_plain(c) for c in result.channels], facts,
                result.workers, result.channels_per_pass, result.passes, result.memory_limit, result.wall_s)


def electrode_groups(path: Path, memory: int, threads: int, well: str | None = None) -> list[tuple[int, int] | None]:
    """The row ranges to scan as separate tasks: [None] (one task for the
    whole recording) when the engine fits every channel into one pass over
    the file within memory; otherwise consecutive rows, as many as fit one
    pass (a single row that does not fit is one group all the same). Raises
    as the engine does for a recording that cannot be scanned."""
    facts = scanning.open_recording(path, well)
    problem = scanning.rate_problem(facts)
    if problem:
        raise RuntimeError(problem)
    plan = scanning.plan(facts, memory, threads=threads)
    if plan.passes <= 1:
        return [None]
    per_row: dict[int, int] = {}
    for row, _ in facts.positions:
        per_row[row] = per_row.get(row, 0) + 1
    groups: list[list[int]] = []
    held = 0
    for row in sorted(per_row):
        if groups and held + per_row[row] <= plan.channels_per_pass:
            groups[-1].append(row)
            held += per_row[row]
        else:
            groups.append([row])
            held = per_row[row]
    return [(g[0], g[-1]) for g in groups] if len(groups) > 1 else [None]


def merge(parts: Sequence[Part]) -> scanning.ScanResult:
    """The scan of a whole recording from the scans of its electrode groups:
    channels in channel-table order, as one scan gives them; passes and wall
    time are the sums over the tasks."""
    indexed = sorted(((i, c) for p in parts for i, c in zip(p.indices, p.channels)), key=lambda pair: pair[0])
    channels = [c for _, c in indexed]
    return scanning.ScanResult(
        recording=parts[0].recording,
        channels=channels,
        events=ev.events_of(channels),
        workers=max(p.workers for p in parts),
        channels_per_pass=max(p.channels_per_pass for p in parts),
        passes=sum(p.passes for p in parts),
        memory_limit=parts[0].memory_limit,
        wall_s=sum(p.wall_s for p in parts),
    )


# --- resuming ---------------------------------------------------------------------


def fingerprint(path: Path) -> dict | None:
    """Size and modification time: a recording whose fingerprint is unchanged is not scanned again."""
    try:
        stat = path.stat()
    except OSError:
        return None
    return {"size": stat.st_size, "mtime_ns": stat.st_mtime_ns}


def load_manifest(out: Path) -> dict[str, dict]:
    try:
        return json.loads((out / MANIFEST).read_text())
    except (OSError, ValueError):
        return {}


def outputs_complete(folder: Path, plot: bool, report: bool) -> bool:
    wanted = [*outputs.OUTPUT_FILES, *([PLOT] if plot else []), *([REPORT] if report else [])]
    return all((folder / name).is_file() for name in wanted)


# --- the tables -------------------------------------------------------------------


def csv_text(rows: Sequence[Sequence[Any]]) -> str:
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    return text.getvalue()


def _cell(value: Any) -> Any:
    return "" if value is None else value


def recording_row(job: "Job", summary: dict | None) -> list[Any]:
    """A row of recordings.csv; only path, folder and status for a failure."""
    if summary is None:
        return [job.label, job.folder, job.status, *[""] * (len(RECORDING_COLUMNS) - 3)]
    kinds = summary["kinds"]
    return [
        job.label, job.folder, job.status, summary["channels"], summary["duration_s"], summary["sampling_rate"],
        summary["unit"], summary["conversion"],
        *(_cell(kinds[kind][column]) for kind in ev.KINDS for column in KIND_COLUMNS),
        summary["wall_s"],
    ]


# --- progress ---------------------------------------------------------------------


def batch_line(done: int, total: int, read: int, to_read: int, elapsed_s: float) -> str:
    """'[#####.....]   3/8 recordings  0.5/1.2 GB  0:17 left'."""
    filled = BAR_WIDTH * done // max(1, total)
    left = f"  {format_duration(elapsed_s * (to_read - read) / read)} left" if read else ""
    return (f"[{'#' * filled}{'.' * (BAR_WIDTH - filled)}] {done:>3}/{total} recordings  "
            f"{format_gigabytes(read)}/{format_gigabytes(to_read)} GB{left}")


class BatchProgress:
    """The batch's progress bar on a terminal, with a line per recording above it;
    on anything else (a log, a pipe) only the lines."""

    def __init__(self, total: int, to_read: int, echo: Echo, stream: TextIO = sys.stderr):
        self.total, self.to_read, self.echo, self.stream = total, to_read, echo, stream
        self.draw = stream.isatty()
        self.done = self.read = 0
        self.started = time.perf_counter()

    def finished(self, line: str, size: int) -> None:
        self.done += 1
        self.read += size
        self._erase()
        self.echo(line)
        self.redraw()

    def redraw(self) -> None:
        if self.draw:
            self.stream.write("\r" + batch_line(self.done, self.total, self.read, self.to_read, time.perf_counter() - self.started))
            self.stream.flush()

    def close(self) -> None:
        self._erase()

    def _erase(self) -> None:
        if self.draw:
            self.stream.write("\r\033[K")
            self.stream.flush()


# --- the cluster ------------------------------------------------------------------


@contextmanager
def connect(workers: int | None = None, scheduler: str | None = None) -> Iterator[Any]:
    """A dask.distributed Client: of the running cluster whose scheduler is
    at the address, or of a local cluster of worker processes (one per core
    by default) that is closed with it, also on Ctrl-C."""
    from dask.distributed import Client, LocalCluster

    if scheduler:
        try:
            # Waits up to dask's "distributed.comm.timeouts.connect" (30 s unless configured).
            client = Client(scheduler)
        except (OSError, ValueError, TypeError) as error:
            raise BatchError(f"cannot reach the scheduler at {scheduler}: {error}") from None
        with client:
            yield client
        return
    # Ctrl-C at a terminal reaches every process of the group; only the
    # client answers it, by closing the cluster. Workers started while it is
    # ignored here ignore it from birth; those a nanny starts again later
    # ignore it once their preload (dask_setup) has run.
    # A task's failure (a recording refused while it is read) is the batch's
    # one line in failures.csv; the workers' own log of it, with its
    # traceback, would only repeat it.
    with interrupts_ignored():
        cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=logging.CRITICAL, preload=[__name__])
    with cluster, Client(cluster) as client:
        yield client


@contextmanager
def interrupts_ignored() -> Iterator[None]:
    """SIGINT ignored within (only the main thread can change it)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def dask_setup(worker: Any) -> None:
    """The preload of the local cluster's workers: they ignore Ctrl-C."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def dashboard(client: Any) -> str | None:
    """The dashboard's address, when the scheduler serves one."""
    return client.dashboard_link if "dashboard" in client.scheduler_info().get("services", {}) else None


def task_memory(client: Any) -> int:
    """The default memory limit of a task: ``scanning.MEMORY_SHARE`` of the
    smallest worker memory limit per worker thread (threads run tasks side by
    side); of the memory available here when the workers state no limit."""
    workers = client.scheduler_info()["workers"].values()
    shares = [w["memory_limit"] / max(1, w["nthreads"]) for w in workers if w.get("memory_limit")]
    if shares:
        return int(min(shares) * scanning.MEMORY_SHARE)
    threads = sum(w["nthreads"] for w in workers) or 1
    return scanning.default_memory_limit() // threads


# --- the batch --------------------------------------------------------------------


@dataclass
class Job:
    """One recording of the batch and what became of it."""

    path: Path
    folder: str
    stamp: dict | None
    well: str | None = None  # one well of a plate, scanned as a recording of its own
    status: str = ""
    error: str = ""
    expected: int = 0
    parts: list[Part] = field(default_factory=list)
    result: scanning.ScanResult | None = None

    @property
    def size(self) -> int:
        return self.stamp["size"] if self.stamp else 0

    @property
    def label(self) -> str:
        """The recording as the tables name it: its path, and its well on a plate."""
        return f"{self.path} {self.well}" if self.well else str(self.path)


@dataclass(frozen=True)
class BatchOutcome:
    total: int
    done: int
    skipped: int
    failed: int
    wall_s: float


def jobs_of(path: Path, folder: str) -> list[Job]:
    """The recording at path as one job, or, for a plate of several wells,
    one job per well in a folder of its own under the plate's."""
    stamp = fingerprint(path)
    try:
        wells = [r.well for r in scanning.open_recordings(path)] if stamp else []
    except RuntimeError:
        wells = []  # the job fails with the reason when it is planned
    if len(wells) > 1:
        return [Job(path, f"{folder}/{well}", stamp, well) for well in wells]
    return [Job(path, folder, stamp)]


def error_line(path: Path, error: BaseException) -> str:
    """A failure in one line, naming the recording."""
    from dask.distributed import KilledWorker

    if isinstance(error, KilledWorker):
        return f"{path}: the worker scanning it was lost {error.allowed_failures + 1} times (out of memory? give a smaller --memory)"
    if isinstance(error, MemoryError):
        return f"{path}: out of memory; give a smaller --memory"
    text = str(error).splitlines()[0] if str(error) else type(error).__name__
    if not text.startswith(str(path)):
        text = f"{path}: {text}"
    # The engine's ValueError is a limit too small for one channel.
    return f"{text} (give more with --memory)" if isinstance(error, ValueError) else text


def _task_key(job: Job, *identity: Any) -> str:
    """Readable on the dashboard, and the same only for the same scan of the same file."""
    from dask.base import tokenize

    return f"scan-{job.folder.replace('/', '-')}-{tokenize(str(job.path), job.stamp, *identity)}"


def run_batch(
    recordings: Sequence[Path],
    out: Path,
    client: Any,
    *,
    memory: int | None = None,
    force: bool = False,
    plot: bool = False,
    report: bool = False,
    echo: Echo = print,
    stream: TextIO = sys.stderr,
) -> BatchOutcome:
    """Scans the recordings (absolute paths) on the client's cluster and
    writes every output into out; memory: bytes per task (default
    task_memory). Recordings whose outputs are complete and whose size and
    modification time are those of the manifest are skipped unless force."""
    started = time.perf_counter()
    names = folder_names(recordings)
    manifest = load_manifest(out)
    jobs = [job for p in recordings for job in jobs_of(p, names[p])]
    for job in jobs:
        known = manifest.get(job.label)
        if (not force and job.stamp and known == {"folder": job.folder, **job.stamp}
                and outputs_complete(out / job.folder, plot, report)):
            job.status = SKIPPED
    to_scan = [job for job in jobs if job.status != SKIPPED]
    memory = memory or task_memory(client)
    echo(f"{len(jobs)} recordings: {len(jobs) - len(to_scan)} unchanged and skipped, {len(to_scan)} to scan, "
         f"{scanning.format_size(memory)} per task")
    link = dashboard(client)
    if link:
        echo(f"dashboard: {link}")
    bar = BatchProgress(len(to_scan), sum(job.size for job in to_scan), echo, stream)
    try:
        _scan_all(to_scan, out, client, manifest, memory, plot, report, bar)
    finally:
        bar.close()
    _write_tables(out, jobs, report)
    outcome = BatchOutcome(len(jobs), sum(j.status == DONE for j in jobs), sum(j.status == SKIPPED for j in jobs),
                           sum(j.status == FAILED for j in jobs), time.perf_counter() - started)
    echo(f"{outcome.done} done, {outcome.skipped} skipped, {outcome.failed} failed in {outcome.wall_s:.1f} s; "
         f"wrote {out / RECORDINGS_CSV}, {out / EVENTS_CSV} and {out / FAILURES_CSV}")
    return outcome


def _scan_all(jobs: Sequence[Job], out: Path, client: Any, manifest: dict, memory: int, plot: bool, report: bool,
              bar: BatchProgress) -> None:
    from dask.distributed import as_completed

    owner: dict[Any, Job] = {}

    def save_manifest() -> None:
        outputs.write_atomically(out / MANIFEST, json.dumps(manifest, indent=1))

    def fail(job: Job, error: BaseException | str) -> None:
        job.status = FAILED
        job.error = error if isinstance(error, str) else error_line(job.path, error)
        client.cancel([f for f, j in owner.items() if j is job])
        if manifest.pop(job.label, None):
            save_manifest()
        bar.finished(f"failed  {job.error}", job.size)

    pending = as_completed()
    for job in jobs:
        try:
            if job.stamp is None:
                raise RuntimeError(f"{job.path}: no such file")
            groups = electrode_groups(job.path, memory, TASK_THREADS, job.well)
        except (RuntimeError, ValueError, OSError) as error:
            fail(job, error)
            continue
        job.expected = len(groups)
        for rows in groups:
            future = client.submit(scan_part, str(job.path), job.well, rows, memory, TASK_THREADS,
                                   key=_task_key(job, job.well, rows, memory, TASK_THREADS), retries=TASK_RETRIES)
            owner[future] = job
            pending.add(future)
    bar.redraw()
    for future in pending:
        job = owner.pop(future)
        if job.status == FAILED:
            continue
        if future.status == "cancelled":
            fail(job, f"{job.path}: its task was cancelled on the cluster")
            continue
        if future.status != "finished":
            fail(job, future.exception())
            continue
        job.parts.append(future.result())
        if len(job.parts) < job.expected:
            continue
        job.result = merge(job.parts)
        job.parts = []
        # Out of the manifest before the folder changes: a run stopped while
        # writing leaves the recording to be scanned again.
        if manifest.pop(job.label, None):
            save_manifest()
        try:
            _write_recording(out / job.folder, job.result, plot, report, memory)
        except (RuntimeError, ValueError, MemoryError) as error:
            fail(job, f"{error_line(job.path, error)} (reading the traces to plot)")
            continue
        job.status = DONE
        manifest[job.label] = {"folder": job.folder, **job.stamp}
        save_manifest()
        bar.finished(f"done    {job.folder}: {len(job.result.events)} intervals on "
                     f"{len(job.result.channels)} electrodes, scanned in {job.result.wall_s:.1f} s", job.size)


def _write_recording(folder: Path, result: scanning.ScanResult, plot: bool, report: bool, memory: int) -> None:
    """What scan writes, the pictures of an earlier scan removed; the
    pictures' traces are read here, through the recording opened again."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in (PLOT, REPORT):
        (folder / name).unlink(missing_ok=True)
    summary = outputs.write_scan_outputs(folder, result, True)
    if plot or report:
        opened = dataclasses.replace(result, recording=scanning.open_recording(result.recording.path,
                                                                               result.recording.well or None))
        outputs.write_figures(folder, opened, summary, plot=plot, report=report, memory=memory)


def _write_tables(out: Path, jobs: Sequence[Job], report: bool) -> None:
    """recordings.csv, events.csv and failures.csv (and with report, the index report.html)
    of every recording of the batch, in the batch's order, from each folder's
    summary.json and events.csv."""
    recordings, events, failures, index = [RECORDING_COLUMNS], [("recording", *ev.CSV_COLUMNS)], [("recording", "error")], []
    for job in jobs:
        summary = None
        if job.status != FAILED:
            folder = out / job.folder
            summary = json.loads((folder / outputs.OUTPUT_FILES[-1]).read_text())
            events.extend((job.label, *dataclasses.astuple(e)) for e in ev.read_csv(folder / EVENTS_CSV))
        else:
            failures.append((job.label, job.error))
        recordings.append(recording_row(job, summary))
        if report:
            from .report import index_row

            link = f"{job.folder}/{REPORT}" if summary else None
            index.append(index_row(job.label, job.status, summary=summary, report=link, error=job.error or None))
    outputs.write_atomically(out / RECORDINGS_CSV, csv_text(recordings))
    outputs.write_atomically(out / EVENTS_CSV, csv_text(events))
    outputs.write_atomically(out / FAILURES_CSV, csv_text(failures))
    if report:
        from .report import write_batch_index

        write_batch_index(out / INDEX, index)
