"""Progress of a processAllChannels call.

The call releases the interpreter lock and leaves one empty file per finished
channel in the directory it is given, so it runs on a worker thread while this
thread counts the files in a private directory and redraws a progress bar.
The library's own progress and error lines are sent to a log file meanwhile,
so that the terminal shows the bar and, at the end, the table.
"""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, TextIO, TypeVar

T = TypeVar("T")
POLL_S = 0.25
BAR_WIDTH = 30


def format_duration(seconds: float) -> str:
    minutes, secs = divmod(int(round(seconds)), 60)
    return f"{minutes}:{secs:02d}"


def progress_line(done: int, total: int, elapsed_s: float) -> str:
    """'[#####.....]  12/64 channels  3.1 ch/s  0:17 left', or a loading note before the first channel."""
    if done == 0:
        return f"[{'.' * BAR_WIDTH}]   0/{total} channels  loading {format_duration(elapsed_s)}"
    filled = BAR_WIDTH * done // max(1, total)
    rate = done / max(elapsed_s, 1e-9)
    left = (total - done) / rate
    return f"[{'#' * filled}{'.' * (BAR_WIDTH - filled)}] {done:>3}/{total} channels  {rate:.1f} ch/s  {format_duration(left)} left"


@contextlib.contextmanager
def native_output_to(log_path: Path) -> Iterator[TextIO]:
    """Sends file descriptors 1 and 2 (where the extension writes) to log_path
    for the duration, and yields a stream on the original standard error."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = {fd: os.dup(fd) for fd in (1, 2)}
    terminal = os.fdopen(os.dup(saved[2]), "w")
    with open(log_path, "w") as log:
        try:
            for fd in saved:
                os.dup2(log.fileno(), fd)
            yield terminal
        finally:
            for fd, copy in saved.items():
                os.dup2(copy, fd)
                os.close(copy)
            terminal.close()


def run_with_progress(call: Callable[[str], T], total: int, log_path: Path) -> tuple[T, float]:
    """Runs call(temp_dir) on a thread, drawing the bar on a terminal, and
    returns its result with the wall time; the call's exception is raised here."""
    outcome: dict[str, object] = {}

    def work(directory: str) -> None:
        try:
            outcome["result"] = call(directory)
        except BaseException as error:  # handed to the calling thread
            outcome["error"] = error

    with tempfile.TemporaryDirectory(prefix="ictoscan-") as directory, native_output_to(log_path) as terminal:
        draw = terminal.isatty()
        started = time.perf_counter()
        worker = threading.Thread(target=work, args=(directory,), daemon=True)
        worker.start()
        while worker.is_alive():
            worker.join(POLL_S)
            if draw:
                done = len(os.listdir(directory))
                terminal.write("\r" + progress_line(done, total, time.perf_counter() - started))
                terminal.flush()
        elapsed = time.perf_counter() - started
        if draw:
            terminal.write("\r" + progress_line(total, total, elapsed) + "\n")
    if "error" in outcome:
        raise outcome["error"]  # type: ignore[misc]
    return outcome["result"], elapsed  # type: ignore[return-value]
