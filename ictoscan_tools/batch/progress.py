"""The batch's progress bar: a line per recording above a bar on a terminal."""

from __future__ import annotations

import sys
import time
from typing import Callable, TextIO

from ..progress import BAR_WIDTH, format_duration, format_gigabytes

Echo = Callable[[str], None]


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
        self.say(line)

    def say(self, line: str) -> None:
        """A line above the bar."""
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
