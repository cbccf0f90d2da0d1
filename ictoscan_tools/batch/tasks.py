"""The Dask tasks of a batch: pure functions of plain, picklable arguments
that return plain records. A recording that fits one pass over its file
within a task's memory is one task, which scans it and writes its folder
(the exports included); a larger one is a task per group of electrode rows
and one more that merges their channels into channel-table order and writes
the folder. A folder that holds the scan asked for but other exports gets a
task that only exports. Every file is
renamed into place, so a task the scheduler runs again after losing its
worker never leaves half-written outputs."""

from __future__ import annotations

import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Sequence

from .. import events as ev
from .. import job as scan_job
from .. import scanning

# Each task scans on one thread: Dask's worker threads are the unit of
# parallelism, so that N single-core workers run N recordings side by side
# instead of N scans fighting over every core.
TASK_THREADS = 1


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
    measures: scanning.ChannelMeasures


@dataclass(frozen=True)
class Part:
    """What one task found: the channels of an electrode group with their
    channel-table indices, the plan it ran with and when it ran (seconds
    since the epoch, comparable between the machines of a cluster)."""

    indices: list[int]
    channels: list[Channel]
    workers: int
    channels_per_pass: int
    passes: int
    memory_limit: int
    started: float
    finished: float


@dataclass(frozen=True)
class Scanned:
    """What a recording's last task returns: its folder's outputs and the scan's wall time."""

    outputs: scan_job.JobReport
    wall_s: float


def _plain(channel: Any) -> Channel:
    detection = channel.result
    return Channel(channel.Row, channel.Col, Detection(*(
        [tuple(interval) for interval in getattr(detection, name)] for _, name in ev.KIND_LISTS
    )), scanning.plain_measures(channel))


def scan_whole(recording: scanning.Recording, folder: str, options: scan_job.JobOptions) -> Scanned:
    """A task: the scan job of the whole recording into its folder."""
    outputs = scan_job.scan_into(Path(folder), recording, options)
    return Scanned(outputs, outputs.summary["wall_s"])


def export_again(folder: str, options: scan_job.JobOptions) -> Scanned:
    """A task: the exports options ask for, written from the tables of a
    folder that already holds the scan they ask for (job.export_again)."""
    started = time.perf_counter()
    earlier = scan_job.read_outputs(Path(folder))
    if earlier is None or not scan_job.same_scan(earlier, options):
        raise RuntimeError("its folder changed while the batch ran; run the batch again to scan it")
    return Scanned(scan_job.export_again(Path(folder), earlier, options), time.perf_counter() - started)


def scan_part(recording: scanning.Recording, rows: tuple[int, int], memory: int) -> Part:
    """A task: scans the electrodes of the recording in rows."""
    started = time.time()
    result = scanning.scan(recording, memory=memory, rows=rows, threads=TASK_THREADS)
    return Part(scanning.select_channels(recording, rows), [_plain(c) for c in result.channels], result.workers,
                result.channels_per_pass, result.passes, result.memory_limit, started, time.time())


def merge(recording: scanning.Recording, parts: Sequence[Part], options: scan_job.JobOptions) -> scanning.ScanResult:
    """The scan of a whole recording from the scans of its electrode groups:
    channels in channel-table order, as one scan gives them, with the network
    events over all of them; the passes of every task, and the wall time from
    the first task's start to the last's end."""
    indexed = sorted(((i, c) for p in parts for i, c in zip(p.indices, p.channels)), key=lambda pair: pair[0])
    channels = [c for _, c in indexed]
    events, analysis = scanning.events_and_network(channels, options.link_distance, options.pitch_um)
    return scanning.ScanResult(
        recording=recording,
        channels=channels,
        events=events,
        network_events=analysis,
        workers=max(p.workers for p in parts),
        channels_per_pass=max(p.channels_per_pass for p in parts),
        passes=sum(p.passes for p in parts),
        memory_limit=parts[0].memory_limit,
        wall_s=max(p.finished for p in parts) - min(p.started for p in parts),
        tasks=len(parts),
    )


def finish_parts(recording: scanning.Recording, folder: str, options: scan_job.JobOptions, *parts: Part) -> Scanned:
    """A task: the outputs of a recording scanned in electrode groups, from its parts."""
    result = merge(recording, parts, options)
    return Scanned(scan_job.write_outputs(Path(folder), result, options), result.wall_s)


def electrode_groups(recording: scanning.Recording, memory: int) -> list[tuple[int, int] | None]:
    """The row ranges to scan as separate tasks: [None] (one task for the
    whole recording) when the engine fits every channel into one pass over
    the file within memory, or streams them; otherwise consecutive rows, as many as fit one
    pass (a single row that does not fit is one group all the same). Raises
    as the engine does for a recording that cannot be scanned."""
    plan = scanning.plan(recording, memory, threads=TASK_THREADS)
    # A streamed scan reads the file a fixed number of times whatever its
    # size; split, every task would read it that often.
    if plan.passes <= 1 or plan.streamed:
        return [None]
    per_row: dict[int, int] = {}
    for row, _ in recording.positions:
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
