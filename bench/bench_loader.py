"""Times loadRecording against the I/O floor: an h5py read of the same raw
dataset into numpy, in the same run.

Writes a 64-channel, 10-minute, 2 kHz recording into a temporary directory,
then alternates an h5py read of /3BData/Raw with a run of the
load_recording_timer executable (which times loadRecording inside the
process) and prints both medians and their ratio. A third figure is the
memory floor: a fresh process zero-filling as many doubles as the loader
returns, on one thread.
The loader produces four times the bytes the h5py read does (8-byte samples
from 2-byte counts), and first touching fresh memory is what bounds it.

The timer executable is taken from the first argument, else from
$LOAD_RECORDING_TIMER, else from build/bench/bench/load_recording_timer.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import h5py
import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))
from ictoscan_tools.layout import RAW, create_recording, write_frames  # noqa: E402

CHANNELS = 64
SAMPLING_RATE = 2000.0
SECONDS = 600
REPEATS = 7
FRAMES_PER_BLOCK = 100_000


def timer_path() -> Path:
    if len(sys.argv) > 1:
        return Path(sys.argv[1])
    default = REPO / "build" / "bench" / "bench" / "load_recording_timer"
    return Path(os.environ.get("LOAD_RECORDING_TIMER", default))


def write_bench_recording(path: Path) -> None:
    frames = int(SECONDS * SAMPLING_RATE)
    positions = [(1 + k // 8, 1 + k % 8) for k in range(CHANNELS)]
    rng = np.random.default_rng(7)
    with create_recording(path, positions, frames, SAMPLING_RATE) as f:
        for first in range(0, frames, FRAMES_PER_BLOCK):
            count = min(FRAMES_PER_BLOCK, frames - first)
            write_frames(f, first, rng.integers(-2048, 2048, size=(count, CHANNELS), dtype=np.int16))


def h5py_read_seconds(path: Path) -> float:
    start = time.perf_counter()
    with h5py.File(path, "r") as f:
        counts = f[RAW][()]
    elapsed = time.perf_counter() - start
    assert counts.size == CHANNELS * SECONDS * SAMPLING_RATE
    return elapsed


def loader_seconds(timer: Path, path: Path) -> float:
    out = subprocess.run([str(timer), str(path)], check=True, capture_output=True, text=True).stdout
    fields = out.strip().splitlines()[-1].split()
    assert fields[0] == "load_seconds" and int(fields[3]) == CHANNELS, out
    return float(fields[1])


def first_touch_seconds(timer: Path) -> float:
    """A fresh process zero-filling as many doubles as the loader returns, on one thread."""
    args = [str(timer), "--first-touch", str(CHANNELS), str(int(SECONDS * SAMPLING_RATE))]
    fields = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
    assert fields[0] == "touch_seconds", fields
    return float(fields[1])


def main() -> int:
    timer = timer_path()
    if not timer.is_file():
        print(f"load_recording_timer not found at {timer}; build the bench tree first", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bench_recording.h5"
        write_bench_recording(path)
        h5py_read_seconds(path)  # warms the page cache for both readers
        h5py_times, loader_times, floor_times = [], [], []
        for _ in range(REPEATS):
            h5py_times.append(h5py_read_seconds(path))
            loader_times.append(loader_seconds(timer, path))
            floor_times.append(first_touch_seconds(timer))
    h5py_median = statistics.median(h5py_times)
    loader_median = statistics.median(loader_times)
    print(f"recording: {CHANNELS} channels x {SECONDS} s at {SAMPLING_RATE:g} Hz, median of {REPEATS}")
    print(f"h5py read of {RAW}: {h5py_median * 1000:8.1f} ms")
    print(f"loadRecording:          {loader_median * 1000:8.1f} ms")
    floor_median = statistics.median(floor_times)
    print(f"loader / h5py read:     {loader_median / h5py_median:8.2f}x")
    print(f"memory floor (fresh {CHANNELS * SECONDS * SAMPLING_RATE * 8 / 2**20:.0f} MiB"
          f" of doubles, one thread): {floor_median * 1000:.1f} ms = {floor_median / h5py_median:.2f}x the h5py read")
    return 0


if __name__ == "__main__":
    sys.exit(main())
