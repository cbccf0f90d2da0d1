"""Times processAllChannels without analysis against the I/O floor, an h5py
read of the same raw dataset into numpy, side by side in this one process.

Writes a 64-channel, 10-minute, 2 kHz recording into a temporary directory,
then alternates, REPEATS times: the h5py read of /3BData/Raw,
ictoscan.processAllChannels(path, do_analysis=False), and a fresh float64
fill of as many samples as the call returns (numpy, on one thread: the cost
of writing that much fresh memory, which bounds the call from below, since
it writes four times the bytes the read does). Prints the medians and their
ratios to the read. With the load_recording_timer executable (first
argument, $LOAD_RECORDING_TIMER, or build/bench/bench/load_recording_timer),
it also prints loadRecording alone, timed inside a child process.

Run from the repository root with the modules installed (make bench) or on
PYTHONPATH.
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
sys.path.insert(1, str(REPO))
import ictoscan  # noqa: E402
from ictoscan_tools.synthetic.layout import RAW, create_recording, write_frames  # noqa: E402

CHANNELS = 64
SAMPLING_RATE = 2000.0
SECONDS = 600
SAMPLES = CHANNELS * int(SECONDS * SAMPLING_RATE)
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
    assert counts.size == SAMPLES
    return elapsed


def process_seconds(path: Path, out: Path) -> float:
    start = time.perf_counter()
    channels = ictoscan.processAllChannels(str(path), False, str(out))
    elapsed = time.perf_counter() - start
    assert len(channels) == CHANNELS
    del channels
    return elapsed


def fresh_fill_seconds() -> float:
    start = time.perf_counter()
    samples = np.full(SAMPLES, 1.0)
    elapsed = time.perf_counter() - start
    assert samples.size == SAMPLES
    return elapsed


def loader_seconds(timer: Path, path: Path) -> float:
    out = subprocess.run([str(timer), str(path)], check=True, capture_output=True, text=True).stdout
    fields = out.strip().splitlines()[-1].split()
    assert fields[0] == "load_seconds" and int(fields[3]) == CHANNELS, out
    return float(fields[1])


def main() -> int:
    timer = timer_path()
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "bench_recording.h5"
        out = Path(tmp) / "channels"
        out.mkdir()
        write_bench_recording(path)
        h5py_read_seconds(path)  # warms the page cache for every reader
        times: dict[str, list[float]] = {"read": [], "process": [], "fill": [], "loader": []}
        for _ in range(REPEATS):
            times["read"].append(h5py_read_seconds(path))
            times["process"].append(process_seconds(path, out))
            times["fill"].append(fresh_fill_seconds())
            if timer.is_file():
                times["loader"].append(loader_seconds(timer, path))
    median = {name: statistics.median(values) for name, values in times.items() if values}
    read = median["read"]
    print(f"recording: {CHANNELS} channels x {SECONDS} s at {SAMPLING_RATE:g} Hz, median of {REPEATS}, one process")
    print(f"h5py read of {RAW}:                   {read * 1000:8.1f} ms")
    print(f"processAllChannels, no analysis:          {median['process'] * 1000:8.1f} ms"
          f" = {median['process'] / read:.2f}x the read (target: at most 3x)")
    print(f"fresh float64 fill of {SAMPLES * 8 / 2**20:.0f} MiB (numpy):     {median['fill'] * 1000:8.1f} ms"
          f" = {median['fill'] / read:.2f}x the read")
    if "loader" in median:
        print(f"loadRecording alone (child process):      {median['loader'] * 1000:8.1f} ms"
              f" = {median['loader'] / read:.2f}x the read")
    else:
        print(f"load_recording_timer not found at {timer}: loadRecording alone not timed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
