"""Scan time with and without the interval and electrode measures, side by
side in one process on the same recording (the file stays in the system's
cache after the first run): the demo-sized recording (64 electrodes, 10
minutes, 2 kHz) by default, or any recording given. Runs alternate; the
median of each and their ratio are printed.

    python bench/bench_measures.py [--repeats 5] [--recording REC.h5] [--memory 8G]

A 1,024-electrode recording (e.g. `ictoscan synth big.h5 --grid 32x32 --fs
20000 --minutes 1`) is measured by passing it as --recording.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(1, str(ROOT))

from ictoscan_tools import scanning  # noqa: E402


def timed_scan(recording: scanning.Recording, memory: int, measure: bool) -> tuple[float, float, int]:
    """Wall time, processor time of all the scan's threads, intervals found."""
    started, cpu = time.perf_counter(), time.process_time()
    result = scanning.scan(recording, memory=memory, measure=measure)
    return time.perf_counter() - started, time.process_time() - cpu, len(result.events)


def compare(path: Path, repeats: int, memory: int) -> None:
    recording = scanning.open_recording(path)
    timed_scan(recording, memory, False)  # the file into the cache
    runs: dict[bool, list[tuple[float, float]]] = {False: [], True: []}
    for _ in range(repeats):
        for measure in (False, True):
            wall, cpu, intervals = timed_scan(recording, memory, measure)
            runs[measure].append((wall, cpu))
    samples = recording.frames * len(recording.positions)
    print(f"{path.name}: {len(recording.positions)} electrodes, {recording.frames} frames "
          f"({samples / 1e6:.0f} M samples), {intervals} intervals, median of {repeats}")
    # Processor time is the steadier figure on a machine others use as well.
    medians = {m: [statistics.median(r[i] for r in runs[m]) for i in (0, 1)] for m in runs}
    for label, i in (("wall", 0), ("processor", 1)):
        without, with_measures = medians[False][i], medians[True][i]
        print(f"  {label:>9} time: without measures {without:8.2f} s, with {with_measures:8.2f} s, "
              f"ratio {with_measures / without:.3f}")


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--repeats", type=int, default=5)
    options.add_argument("--recording", type=Path, help="default: a demo-sized recording synthesised for the run")
    options.add_argument("--memory", default="2G")
    args = options.parse_args()
    memory = scanning.parse_size(args.memory)
    if args.recording:
        compare(args.recording, args.repeats, memory)
        return
    # (name, synth options, repeats): the large one is scanned fewer times.
    recordings = (("demo.h5", [], args.repeats),
                  ("array1024.h5", ["--grid", "32x32", "--fs", "20000", "--minutes", "1"], min(args.repeats, 2)))
    for name, synth_options, repeats in recordings:
        with tempfile.TemporaryDirectory() as directory:
            path = Path(directory) / name
            subprocess.run([sys.executable, "-m", "ictoscan_tools", "synth", str(path), "--seed", "7", *synth_options],
                           check=True, cwd=ROOT, stdout=subprocess.DEVNULL)
            compare(path, repeats, max(memory, 4 << 30) if synth_options else memory)


if __name__ == "__main__":
    main()
