"""A one-line progress bar for scans, fed by the engine's progress calls."""

from __future__ import annotations

import sys
import time
from typing import Any, TextIO

BAR_WIDTH = 30


def format_duration(seconds: float) -> str:
    minutes, secs = divmod(int(round(seconds)), 60)
    return f"{minutes}:{secs:02d}"


def format_gigabytes(size: int) -> str:
    return f"{size / 1e9:.1f}"


def progress_line(done: int, total: int, elapsed_s: float, read: int = 0, to_read: int = 0) -> str:
    """'[#####.....]  12/64 channels  3.1 ch/s  0:17 left', with the bytes read
    when given, or a reading note before the first channel."""
    volume = f"  {format_gigabytes(read)}/{format_gigabytes(to_read)} GB read" if to_read else ""
    if done == 0:
        return f"[{'.' * BAR_WIDTH}] {done:>3}/{total} channels{volume}  reading {format_duration(elapsed_s)}"
    filled = BAR_WIDTH * done // max(1, total)
    rate = done / max(elapsed_s, 1e-9)
    left = (total - done) / rate
    return f"[{'#' * filled}{'.' * (BAR_WIDTH - filled)}] {done:>3}/{total} channels  {rate:.1f} ch/s{volume}  {format_duration(left)} left"


class ProgressBar:
    """Redraws the line on a terminal at each progress call; prints nothing
    when the stream is not a terminal (a log, a pipe, a batch job)."""

    def __init__(self, stream: TextIO = sys.stderr):
        self.stream = stream
        self.draw = stream.isatty()
        self.started = time.perf_counter()
        self.drawn = False

    def __call__(self, progress: Any) -> None:
        if not self.draw:
            return
        line = progress_line(
            progress.channels_done, progress.channels_total, time.perf_counter() - self.started,
            progress.bytes_read, progress.bytes_total,
        )
        self.stream.write("\r" + line)
        self.stream.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False
