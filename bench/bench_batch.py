"""ictoscan batch against scanning one after another: eight demo-sized
recordings (8x8 electrodes, 10 minutes at 2 kHz, as `ictoscan synth` makes
them by default) on a local cluster of two worker processes, against the same
eight scanned in this process one after another (each scan on every hardware
thread, the engine's default), both writing the same outputs. Also the batch
with each task on every hardware thread instead of one, and the cluster's
start-up time, which the batch ratio leaves out.

Run from the repository root with the modules installed (make bench) or on
PYTHONPATH. The recordings are synthesised in child processes.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(1, str(ROOT))

from ictoscan_tools import batch, scanning  # noqa: E402
from ictoscan_tools import job  # noqa: E402

RECORDINGS = 8
WORKERS = 2


def synthesise(folder: Path) -> list[Path]:
    paths = [folder / f"rec{k}.h5" for k in range(RECORDINGS)]
    code = "import sys; from ictoscan_tools.synthetic.synth import SynthOptions, synthesise; synthesise(sys.argv[1], SynthOptions(seed=int(sys.argv[2])))"
    for seed, path in enumerate(paths):
        subprocess.run([sys.executable, "-c", code, str(path), str(seed)], check=True, cwd=ROOT)
    return paths


def one_after_another(paths: list[Path], out: Path) -> float:
    started = time.perf_counter()
    for path in paths:
        folder = out / path.stem
        folder.mkdir(parents=True)
        job.scan_into(folder, scanning.open_recording(path), job.JobOptions())
    return time.perf_counter() - started


def batch_run(paths: list[Path], out: Path, client, task_threads: int) -> float:
    batch.tasks.TASK_THREADS = task_threads
    started = time.perf_counter()
    outcome = batch.run_batch(paths, out, client, echo=lambda line: None)
    assert outcome.done == len(paths), outcome
    return time.perf_counter() - started


def main() -> None:
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        paths = synthesise(folder)
        size = sum(p.stat().st_size for p in paths)
        print(f"{RECORDINGS} recordings of 64 channels, 10 min at 2 kHz ({size / 1e9:.2f} GB); {os.cpu_count()} hardware threads")
        serial = one_after_another(paths, folder / "serial")
        print(f"one after another in one process (every thread per scan): {serial:6.1f} s")
        started = time.perf_counter()
        with batch.connect(workers=WORKERS) as client:
            start_up = time.perf_counter() - started
            print(f"local cluster of {WORKERS} worker processes started in {start_up:.1f} s")
            for threads, label in ((1, "one thread per task"), (0, "every thread per task")):
                wall = batch_run(paths, folder / f"batch{threads}", client, threads)
                print(f"batch on {WORKERS} workers, {label:<22}: {wall:6.1f} s  ({wall / serial:.2f}x one after another; "
                      f"{(wall + start_up) / serial:.2f}x with the start-up)")
        for path in paths:
            expected = (folder / "serial" / path.stem / "events.csv").read_bytes()
            for threads in (1, 0):
                assert (folder / f"batch{threads}" / path.stem / "events.csv").read_bytes() == expected, path


if __name__ == "__main__":
    main()
