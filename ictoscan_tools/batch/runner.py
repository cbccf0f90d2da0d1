"""A batch run: which recordings to scan, their tasks on the cluster, and what
the client makes of the results (lines, the manifest, the batch's tables).

    >>> from ictoscan_tools import batch
    >>> with batch.connect(workers=2) as client:
    ...     outcome = batch.run_batch(batch.find_recordings([Path("study")]), Path("out"), client)

A rerun over the same folder:
- skips a recording whose file is unchanged (size and modification time)
  and whose folder holds complete, readable outputs of the kinds this run
  asks for, and only those, with network events grouped with the same link
  distance and pitch (so adding or dropping --plot or --report, or changing
  --link-distance or --pitch-um, scans it again); --force scans everything
  again;
- does not scan again a recording whose folder differs only in the exports
  (--export): it writes the exports the folder lacks from its tables, in a
  task of its own, removes those no longer asked for and rewrites its
  summary.json (listed as done);
- keeps each recording's folder name, once given, in the manifest;
- writes the batch tables over every recording the folder holds: those of
  this run, and those of earlier runs not named this time (as "skipped",
  from their folders), so a run over a subset never hides earlier results;
- writes the index report.html only with --report, and removes an earlier one otherwise.
"""

from __future__ import annotations

import queue
import sys
import time
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Callable, Sequence, TextIO

from .. import job as scan_job
from .. import network, scanning
from ..outputs.summary import plural
from . import tasks
from .cluster import (SCHEDULER_ANSWER_S, SCHEDULER_PATIENCE_S, TIMEOUTS, ClusterLost, dashboard, ping_scheduler,
                      task_memory)
from .manifest import MANIFEST, Manifest, fingerprint
from .naming import folder_names
from .progress import BatchProgress, Echo
from .tables import DONE, FAILED, SKIPPED, Row, write_tables

# A task that raises (a storage hiccup) runs once more; a task whose worker
# dies is run again by the scheduler ("distributed.scheduler.allowed-failures").
TASK_RETRIES = 1
# How often the client looks at the cluster while no task ends.
WATCH_S = 5.0


@dataclass
class Item:
    """One recording of the batch (a well of a plate is one) and what became of it."""

    path: Path
    folder: str
    stamp: dict | None
    recording: scanning.Recording | None = None
    unreadable: str = ""  # why the file could not be described
    status: str = ""
    error: str = ""
    outputs: scan_job.JobReport | None = None
    export_only: bool = False  # its folder holds the scan asked for, but other exports

    @property
    def size(self) -> int:
        return self.stamp["size"] if self.stamp else 0

    @property
    def well(self) -> str:
        return self.recording.well if self.recording else ""

    @property
    def label(self) -> str:
        """The recording as the tables name it: its path, and its well on a plate."""
        return f"{self.path} {self.well}" if self.well else str(self.path)

    def row(self) -> Row:
        return Row(self.label, self.folder, self.status, self.outputs, self.error)


@dataclass(frozen=True)
class BatchOutcome:
    total: int
    done: int
    skipped: int
    failed: int
    wall_s: float
    lost: int = 0  # recordings left unscanned because the cluster was lost


def items_of(path: Path, folder: str) -> list[Item]:
    """The recording at path as one item, or, for a plate of several wells,
    one per well in a folder of its own under the plate's."""
    stamp = fingerprint(path)
    if stamp is None:
        return [Item(path, folder, stamp, unreadable="no such file")]
    try:
        found = scanning.open_recordings(path)
    except scanning.UnreadableRecording as error:
        return [Item(path, folder, stamp, unreadable=reason(path, error))]
    if len(found) > 1:
        return [Item(path, f"{folder}/{r.well}", stamp, r) for r in found]
    return [Item(path, folder, stamp, found[0])]


def reason(path: Path, error: BaseException | str) -> str:
    """What went wrong, in one line, without the path that the tables and lines name beside it."""
    from dask.distributed import KilledWorker

    if isinstance(error, KilledWorker):
        return f"the worker scanning it was lost {error.allowed_failures + 1} times (out of memory? give a smaller --memory)"
    if isinstance(error, MemoryError):
        return "out of memory; give a smaller --memory"
    text = str(error).splitlines()[0] if str(error) else type(error).__name__
    text = text.removeprefix(f"{path}: ")
    return f"{text} (give more with --memory)" if isinstance(error, scanning.MemoryLimitTooSmall) else text


def _task_key(item: Item, *identity: Any) -> str:
    """Readable on the dashboard, and the same only for the same scan of the same file."""
    from dask.base import tokenize

    return f"scan-{item.folder.replace('/', '-')}-{tokenize(str(item.path), item.stamp, *identity)}"


def run_batch(
    recordings: Sequence[Path],
    out: Path,
    client: Any,
    *,
    memory: int | None = None,
    force: bool = False,
    plot: bool = False,
    report: bool = False,
    link_distance: int = network.DEFAULT_LINK_DISTANCE,
    pitch_um: float | None = None,
    export: Sequence[str] = (),
    echo: Echo = print,
    stream: TextIO = sys.stderr,
) -> BatchOutcome:
    """Scans the recordings (absolute paths) on the client's cluster into out
    (see the module's description of a rerun); memory: bytes per task
    (default task_memory); link_distance and pitch_um: the network events'
    (see scanning.scan); export: the forms other tools read, written into
    each recording's folder (see job.JobOptions). Raises ClusterLost, after
    writing the tables of what finished, when the scheduler goes away or
    stops answering."""
    network.check_settings(link_distance, pitch_um)
    started = time.perf_counter()
    out.mkdir(parents=True, exist_ok=True)
    manifest = Manifest(out)
    names = folder_names(recordings, manifest.folders())
    items = [item for p in recordings for item in items_of(p, names[p])]
    options = scan_job.JobOptions(plot=plot, report=report, threads=tasks.TASK_THREADS, link_distance=link_distance,
                                  pitch_um=pitch_um, export=tuple(export))
    for item in items:
        if not force and manifest.unchanged(item.label, item.stamp):
            earlier = scan_job.read_outputs(out / item.folder)
            if earlier is not None and scan_job.same_scan(earlier, options):
                if scan_job.matches(earlier, options):
                    item.status, item.outputs = SKIPPED, earlier
                else:
                    item.export_only = True
    to_scan = [item for item in items if item.status != SKIPPED]
    to_export = sum(item.export_only for item in to_scan)
    memory = memory or task_memory(client)
    options = replace(options, memory=memory)
    echo(f"{plural(len(items), 'recording', 'recordings')}: {len(items) - len(to_scan)} unchanged and skipped, "
         f"{len(to_scan) - to_export} to scan, {to_export} to export again, {scanning.format_size(memory)} per task")
    link = dashboard(client)
    if link:
        echo(f"dashboard: {link}")
    bar = BatchProgress(len(to_scan), sum(item.size for item in to_scan if not item.export_only), echo, stream)
    lost = None
    try:
        _scan_all(to_scan, out, client, manifest, options, bar)
    except ClusterLost as error:
        lost = error
    finally:
        bar.close()
    rows = [item.row() for item in items if item.status] + _earlier_rows(out, manifest, items)
    written = write_tables(out, rows, report)
    outcome = BatchOutcome(len(items), sum(i.status == DONE for i in items), sum(i.status == SKIPPED for i in items),
                           sum(i.status == FAILED for i in items), time.perf_counter() - started,
                           sum(not i.status for i in items))
    files = [*(str(p) for p in written), str(out / MANIFEST)]
    echo(f"{outcome.done} done, {outcome.skipped} skipped, {outcome.failed} failed in {outcome.wall_s:.1f} s; "
         f"wrote {', '.join(files[:-1])} and {files[-1]}")
    if lost is not None:
        raise ClusterLost(f"{lost}; {plural(outcome.lost, 'recording was', 'recordings were')} not scanned "
                          f"(a rerun scans them)")
    return outcome


def _earlier_rows(out: Path, manifest: Manifest, items: Sequence[Item]) -> list[Row]:
    """The recordings of earlier runs that this run does not name, from their
    folders; one whose folder is no longer complete is forgotten."""
    named = {item.label for item in items}
    rows = []
    for label, entry in list(manifest.entries.items()):
        if label in named or "size" not in entry:
            continue
        earlier = scan_job.read_outputs(out / entry["folder"])
        if earlier is None:
            manifest.forget(label)
            continue
        rows.append(Row(label, entry["folder"], SKIPPED, earlier))
    return rows


def _scan_all(items: Sequence[Item], out: Path, client: Any, manifest: Manifest, options: scan_job.JobOptions,
              bar: BatchProgress) -> None:
    owner: dict[Any, Item] = {}

    def fail(item: Item, error: BaseException | str) -> None:
        item.status = FAILED
        item.error = error if isinstance(error, str) else reason(item.path, error)
        scan_job.clear(out / item.folder)
        manifest.named(item.label, item.path, item.folder)
        bar.finished(f"failed  {item.label}: {item.error}", item.size)

    for item in items:
        if item.recording is None:
            fail(item, item.unreadable)
            continue
        problem = scanning.rate_problem(item.recording)
        try:
            if problem:
                raise scanning.UnreadableRecording(problem)
            groups = [] if item.export_only else tasks.electrode_groups(item.recording, options.memory)
        except (scanning.UnreadableRecording, scanning.MemoryLimitTooSmall) as error:
            fail(item, error)
            continue
        # Out of the manifest before the folder changes: a run stopped while
        # the tasks write leaves the recording to be scanned again.
        manifest.named(item.label, item.path, item.folder)
        folder = str(out / item.folder)
        if item.export_only:
            last = client.submit(tasks.export_again, folder, options, key=_task_key(item, "export", options),
                                 retries=TASK_RETRIES)
        elif groups == [None]:
            last = client.submit(tasks.scan_whole, item.recording, folder, options,
                                 key=_task_key(item, options), retries=TASK_RETRIES)
        else:
            parts = [client.submit(tasks.scan_part, item.recording, rows, options.memory,
                                   key=_task_key(item, rows, options.memory), retries=TASK_RETRIES) for rows in groups]
            last = client.submit(tasks.finish_parts, item.recording, folder, options, *parts,
                                 key=_task_key(item, "merged", options), retries=TASK_RETRIES)
        owner[last] = item
    bar.redraw()
    for future, item in _as_they_end(client, owner, bar):
        if future.status == "cancelled":
            fail(item, "its task was cancelled on the cluster")
            continue
        if future.status != "finished":
            fail(item, _fetched(client, bar, future.exception))
            continue
        scanned: tasks.Scanned = _fetched(client, bar, future.result)
        item.status, item.outputs = DONE, scanned.outputs
        manifest.scanned(item.label, item.path, item.folder, item.stamp)
        how = "exported again (not scanned)" if item.export_only else "scanned"
        bar.finished(f"done    {item.folder}: {len(scanned.outputs.events)} intervals on "
                     f"{plural(scanned.outputs.summary['channels'], 'electrode', 'electrodes')}, "
                     f"{how} in {scanned.wall_s:.1f} s", 0 if item.export_only else item.size)


def _as_they_end(client: Any, owner: dict[Any, Item], bar: BatchProgress):
    """Each future with its item as it ends, while the cluster is watched:
    a line for each worker lost (its tasks run again on the others), a line
    while the scheduler does not answer, ClusterLost when it is gone or has
    not answered for SCHEDULER_PATIENCE_S."""
    from dask.distributed import wait
    from distributed.client import FuturesCancelledError

    remaining = set(owner)
    folders = {future.key: item.folder for future, item in owner.items()}
    lost = _lost_workers(client)
    _check_scheduler(client, bar)
    while remaining:
        try:
            done, remaining = wait(remaining, timeout=WATCH_S, return_when="FIRST_COMPLETED")
        except TIMEOUTS:
            done = set()
        except FuturesCancelledError:  # the client cancels every future when it loses the scheduler
            done = {future for future in remaining if future.status == "cancelled"}
            remaining -= done
        _say_lost(lost, folders, bar)
        if not done or any(f.status == "cancelled" for f in done):
            # Nothing ended, or futures were cancelled: the scheduler may be in trouble.
            _check_scheduler(client, bar)
        for future in done:
            yield future, owner[future]
    _say_lost(lost, folders, bar)


def _fetched(client: Any, bar: BatchProgress, fetch: Callable[[float], Any]) -> Any:
    """What fetch(timeout) gets of the cluster (a task's result or error:
    the scheduler says where it is), waiting visibly while the scheduler
    does not answer; ClusterLost when it is gone or has not answered for
    SCHEDULER_PATIENCE_S."""
    while True:
        try:
            return fetch(SCHEDULER_ANSWER_S)
        except TIMEOUTS:
            _check_scheduler(client, bar)


def _lost_workers(client: Any) -> queue.SimpleQueue:
    """The scheduler's reports of workers that went away unexpectedly, as
    they come (the client's event thread fills the queue)."""
    reports: queue.SimpleQueue = queue.SimpleQueue()

    def note(event: tuple[float, Any]) -> None:
        message = event[1]
        if isinstance(message, dict) and message.get("action") == "remove-worker" and not message.get("expected"):
            reports.put(message)

    client.subscribe_topic("all", note)
    return reports


def _say_lost(reports: queue.SimpleQueue, folders: dict[Any, str], bar: BatchProgress) -> None:
    """A line per worker lost, naming the recordings whose tasks it was running."""
    while not reports.empty():
        message = reports.get()
        running = sorted({folders[key] for key in message.get("processing-tasks", ()) if key in folders})
        what = f" while scanning {', '.join(running)}" if running else ""
        bar.say(f"worker {message.get('worker', '?')} lost{what}; its tasks run again on the others")


def _check_scheduler(client: Any, bar: BatchProgress) -> None:
    """Returns once the scheduler answers; waits visibly while it does not."""
    waited = 0.0
    while True:
        if client.status != "running":
            # The connection dropped: the client has cancelled every future, whether or not it reconnects.
            raise ClusterLost("the cluster was lost (its scheduler is gone)")
        try:
            ping_scheduler(client, SCHEDULER_ANSWER_S)
            return
        except TIMEOUTS:
            if client.status in ("closed", "closing"):
                raise ClusterLost("the cluster was lost (its scheduler is gone)") from None
            waited += SCHEDULER_ANSWER_S
            if waited >= SCHEDULER_PATIENCE_S:
                raise ClusterLost(f"the cluster was lost (its scheduler has not answered for {waited:.0f} s)") from None
            bar.say(f"the scheduler has not answered for {waited:.0f} s; waiting (Ctrl-C stops the batch)")
        except OSError:  # the communication layer's errors, closed connections included
            raise ClusterLost("the cluster was lost (its scheduler is gone)") from None
