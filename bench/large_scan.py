"""A recording of the size the scan engine exists for: by default 1,024
electrodes at 20 kHz for 10 minutes (12.3 G samples, 24.6 GB), scanned with
`ictoscan scan --memory 8G`. Prints the passes over the file, GB/s read,
M samples/s and the peak resident memory of the scan.

Not part of `make bench`: it needs about 25 GB of free disk and some minutes.

    python bench/large_scan.py --dir /big/scratch [--grid 32x32] [--fs 20000] [--minutes 10] [--memory 8G] [--keep]
"""

from __future__ import annotations

import argparse
import json
import resource
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def ictoscan(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "ictoscan_tools", *args], cwd=ROOT, check=True, capture_output=True, text=True)


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--dir", type=Path, required=True, help="scratch directory with room for the recording")
    options.add_argument("--grid", default="32x32")
    options.add_argument("--fs", default="20000")
    options.add_argument("--minutes", default="10")
    options.add_argument("--memory", default="8G")
    options.add_argument("--keep", action="store_true", help="keep the recording for another run")
    args = options.parse_args()
    args.dir.mkdir(parents=True, exist_ok=True)
    recording = args.dir / f"large-{args.grid}-{args.fs}-{args.minutes}.h5"
    if not recording.exists():
        started = time.perf_counter()
        ictoscan("synth", str(recording), "--grid", args.grid, "--fs", args.fs, "--minutes", args.minutes, "--seed", "3")
        synth_s = time.perf_counter() - started
        print(f"synthesised {recording.stat().st_size / 1e9:.1f} GB in {synth_s:.0f} s "
              f"({recording.stat().st_size / 2 / synth_s / 1e6:.0f} M samples/s written)")
    out = args.dir / "scan"
    started = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "ictoscan_tools", "scan", str(recording), "--out", str(out),
                           "--memory", args.memory], cwd=ROOT, capture_output=True, text=True)
    wall = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    # The largest resident size of any finished child: the scan (synth ran in
    # a child too, but holds far less).
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    summary = json.loads((out / "summary.json").read_text())
    raw_bytes = recording.stat().st_size
    samples = raw_bytes / 2
    passes = summary["passes"]
    print(f"{args.grid} electrodes, {args.fs} Hz, {args.minutes} min: {samples / 1e9:.2f} G samples, --memory {args.memory}")
    print(f"wall {wall:.0f} s (scan {summary['wall_s']:.0f} s), {passes} passes over the file, "
          f"{raw_bytes * passes / summary['wall_s'] / 1e9:.2f} GB/s read, {samples / summary['wall_s'] / 1e6:.0f} M samples/s, "
          f"peak resident {peak_kib / 2**20:.2f} GiB, {sum(k['intervals'] for k in summary['kinds'].values())} intervals")
    if not args.keep:
        recording.unlink()
        shutil.rmtree(out)


if __name__ == "__main__":
    main()
