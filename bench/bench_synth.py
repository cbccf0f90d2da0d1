"""Writing speed and memory of the synthetic-recording generator.

Synthesises a 1024-electrode recording at 20 kHz (15 s by default) once per
raw-data storage: contiguous, chunked, gzip level 1, and the wells layout,
each in a fresh child process, and prints the samples written per second
(whole call, planning included), the peak resident memory of the child and
its growth over the call, and each speed as a ratio to the contiguous one.

    python bench/bench_synth.py [--seconds 15] [--full] [--dir DIR]

--full adds the 10-minute recording (12.3 G samples, a 24.6 GB file; minutes
of run time, not for CI). Run from the repository root with the package on
PYTHONPATH or installed.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(1, str(ROOT))

GRID = (32, 32)
FS = 20000.0
STORAGES = {
    "contiguous": {},
    "chunked": {"chunked": True},
    "gzip 1": {"gzip_level": 1},
    "wells (4)": {"layout": "wells", "wells": 4},
}


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child(path: str, seconds: float, storage: dict) -> None:
    """Runs in the child: synthesises and prints its figures as JSON."""
    from ictoscan_tools.synthetic import synth

    options = synth.SynthOptions(rows=GRID[0], cols=GRID[1], sampling_rate=FS, minutes=seconds / 60.0, seed=1, **storage)
    before = resident_bytes()
    started = time.perf_counter()
    truth = synth.synthesise(path, options)
    wall = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    samples = truth.n_frames * len(truth.channels)
    print(json.dumps({"samples": samples, "wall": wall, "peak": peak, "growth": peak - before, "bytes": os.path.getsize(path)}))


def measure(directory: Path, seconds: float, name: str, storage: dict) -> dict:
    path = directory / f"synth-{seconds:g}s.h5"
    code = [sys.executable, __file__, "--child", str(path), str(seconds), json.dumps(storage)]
    out = subprocess.run(code, check=True, capture_output=True, text=True, cwd=ROOT).stdout
    path.unlink()
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], float(sys.argv[3]), json.loads(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--full", action="store_true", help="also the 10-minute recording, contiguous")
    parser.add_argument("--dir", help="where the recordings are written (default: a temporary directory)")
    args = parser.parse_args()
    cases = [(args.seconds, name, storage) for name, storage in STORAGES.items()]
    if args.full:
        cases.append((600.0, "contiguous", {}))
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        print(f"{GRID[0] * GRID[1]} electrodes at {FS:g} Hz")
        print(f"{'length':>8}  {'storage':<11} {'G samples':>9} {'M samples/s':>11} {'ratio':>6} {'wall s':>7} {'peak MiB':>9} {'growth MiB':>10} {'file MiB':>9}")
        reference = None
        for seconds, name, storage in cases:
            r = measure(Path(directory), seconds, name, storage)
            rate = r["samples"] / r["wall"] / 1e6
            reference = reference or rate
            print(
                f"{seconds:>7g}s  {name:<11} {r['samples'] / 1e9:>9.2f} {rate:>11.1f} {rate / reference:>6.2f} {r['wall']:>7.1f} "
                f"{r['peak'] / 2**20:>9.0f} {r['growth'] / 2**20:>10.0f} {r['bytes'] / 2**20:>9.0f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
