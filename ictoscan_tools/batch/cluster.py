"""The Dask cluster of a batch: a local one started and stopped with it, or a
running one reached at its scheduler's address; and what the batch watches
of it while it waits (a scheduler that stops answering)."""

from __future__ import annotations

import asyncio
import logging
import os
import signal
import threading
from contextlib import contextmanager
from typing import Any, Iterator

from .. import scanning

# How long the scheduler may take to answer before the batch says it waits,
# and how long it waits in all before it gives the cluster up.
SCHEDULER_ANSWER_S = 30.0
SCHEDULER_PATIENCE_S = 600.0
# How long closing the client may take (a lost scheduler never answers).
CLOSE_S = 5.0
# Python 3.10 has two kinds: Dask's waits raise asyncio's.
TIMEOUTS = (TimeoutError, asyncio.TimeoutError)


class BatchError(Exception):
    """The batch cannot run at all (the cluster cannot be reached); one line."""


class ClusterLost(Exception):
    """The scheduler went away, or stopped answering, while the batch ran."""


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
        with dask_logs_quiet():
            try:
                yield client
            finally:
                close_soon(client)
        return
    # The workers' own logs are off: a task's failure (an unreadable file)
    # is the batch's to report, in its lines and failures.csv.
    # Ctrl-C at a terminal reaches every process of the group; only the
    # client answers it, by closing the cluster. Workers started while it is
    # ignored here ignore it from birth; those a nanny starts again later
    # ignore it once their preload (dask_setup) has run.
    with interrupts_ignored():
        cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=logging.CRITICAL, preload=[__name__])
    with dask_logs_quiet(), cluster, Client(cluster) as client:
        yield client


def close_soon(client: Any) -> None:
    """Closes the client, waiting at most CLOSE_S: one whose scheduler is
    gone would otherwise try to reconnect for the whole connect timeout."""
    try:
        client.close(timeout=CLOSE_S)
    except TIMEOUTS:
        pass


@contextmanager
def dask_logs_quiet() -> Iterator[None]:
    """Dask's own error logs off within (a lost scheduler makes the client
    log tracebacks): the batch says what became of the cluster in its lines."""
    # Dask's configuration gives some of its loggers levels of their own.
    loggers = [logging.getLogger(name) for name in list(logging.root.manager.loggerDict)
               if name == "distributed" or name.startswith("distributed.")]
    previous = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        for logger, level in zip(loggers, previous):
            logger.setLevel(level)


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


def ping_scheduler(client: Any, timeout_s: float) -> None:
    """Returns when the scheduler answers. Raises TimeoutError when it does
    not answer within timeout_s, OSError (or another communication error)
    when it is gone."""
    client.sync(client.scheduler.identity, callback_timeout=timeout_s)
