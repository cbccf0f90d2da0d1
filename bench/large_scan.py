"""Recordings of the size the scan engine exists for, scanned from a cold
page cache: by default 1,024 electrodes at 20 kHz for 10 minutes (24.6 GB)
at --memory 8G, and 4,096 electrodes at 20 kHz for 5 minutes (49.2 GB) at 8G
and at 2G. Prints, per scan: the plan, the whole reads of the file, what was
read (in all and from the disk), the wall time, the read rate, CPU use, the
peak resident memory and the intervals found; and whether the scans of one
recording found the same intervals, bit for bit.

Each recording is synthesised into --dir, scanned, and deleted (unless
--keep) before the next, so the disk needs room for the largest alone. The
page cache is dropped before each scan where this process may (root on
Linux); the table says when it could not be.

Not part of `make bench` (bench_engine.py is its small version): it needs
about 50 GB of free disk and half an hour.

    python bench/large_scan.py --dir /big/scratch [--only 32x32] [--keep]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# (grid, rate, minutes, memory limits)
RECORDINGS = [
    ("32x32", 20000, 10, ["8G"]),
    ("64x64", 20000, 5, ["8G", "2G"]),
]

CHILD = textwrap.dedent(
    """
    import hashlib, json, resource, sys, time
    from ictoscan_tools import scanning

    def io():
        with open("/proc/self/io") as f:
            return {k: int(v) for k, v in (line.split(": ") for line in f)}

    path, memory = sys.argv[1], sys.argv[2]
    recording = scanning.open_recording(path)
    before, started = io(), time.perf_counter()
    cpu = resource.getrusage(resource.RUSAGE_SELF)
    result = scanning.scan(recording, memory=memory)
    wall = time.perf_counter() - started
    after, used = io(), resource.getrusage(resource.RUSAGE_SELF)
    digest = hashlib.sha256()
    for channel in result.channels:
        for name in ("SzTimes", "DischargeTimes", "SETimes"):
            digest.update(repr(getattr(channel.result, name)).encode())
    print(json.dumps({
        "wall_s": wall,
        "cpu_s": used.ru_utime + used.ru_stime - cpu.ru_utime - cpu.ru_stime,
        "read": after["rchar"] - before["rchar"],
        "from_disk": after["read_bytes"] - before["read_bytes"],
        "peak": used.ru_maxrss * 1024,
        "passes": result.passes,
        "streamed": result.streamed,
        "workers": result.workers,
        "intervals": len(result.events),
        "digest": digest.hexdigest(),
    }))
    """
)


def drop_page_cache() -> bool:
    try:
        subprocess.run(["sync"], check=True)
        Path("/proc/sys/vm/drop_caches").write_text("3\n")
        return True
    except OSError:
        return False


def synthesise(path: Path, grid: str, rate: int, minutes: int) -> None:
    started = time.perf_counter()
    subprocess.run([sys.executable, "-m", "ictoscan_tools", "synth", str(path), "--grid", grid, "--fs", str(rate),
                    "--minutes", str(minutes), "--seed", "3"], cwd=ROOT, check=True, capture_output=True)
    print(f"synthesised {path.name} ({path.stat().st_size / 1e9:.1f} GB) in {time.perf_counter() - started:.0f} s",
          flush=True)


def scan(path: Path, memory: str) -> dict:
    cold = drop_page_cache()
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), memory], cwd=ROOT, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return {**json.loads(done.stdout.strip().splitlines()[-1]), "cold": cold}


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--dir", type=Path, required=True, help="scratch directory with room for the recording")
    options.add_argument("--only", help="just this grid (e.g. 32x32)")
    options.add_argument("--keep", action="store_true", help="keep the recordings for another run")
    args = options.parse_args()
    args.dir.mkdir(parents=True, exist_ok=True)
    rows = []
    for grid, rate, minutes, limits in RECORDINGS:
        if args.only and grid != args.only:
            continue
        path = args.dir / f"large-{grid}-{rate}-{minutes}.h5"
        if not path.exists():
            synthesise(path, grid, rate, minutes)
        size = path.stat().st_size
        scans = [(memory, scan(path, memory)) for memory in limits]
        same = len({s["digest"] for _, s in scans}) == 1
        for memory, s in scans:
            rows.append((f"{grid} x {rate // 1000} kHz x {minutes} min", size, memory, s, same))
            print(f"scanned {path.name} at {memory} in {s['wall_s']:.0f} s", flush=True)
        if not args.keep:
            path.unlink()
    print(f"\n{'recording':<26}{'size':>8}{'memory':>8}{'plan':>10}{'whole reads':>13}{'read':>9}{'from disk':>11}"
          f"{'wall':>8}{'GB/s':>7}{'CPU':>7}{'peak':>10}{'intervals':>11}{'same':>6}")
    for name, size, memory, s, same in rows:
        plan = "streamed" if s["streamed"] else "held"
        print(f"{name:<26}{size / 1e9:>6.1f}GB{memory:>8}{plan:>10}{s['passes']:>13}{s['read'] / 1e9:>7.1f}GB"
              f"{s['from_disk'] / 1e9:>9.1f}GB{s['wall_s']:>7.0f}s{s['read'] / s['wall_s'] / 1e9:>7.2f}"
              f"{100 * s['cpu_s'] / s['wall_s']:>6.0f}%{s['peak'] / 2**30:>7.2f}GiB{s['intervals']:>11}"
              f"{'yes' if same else 'NO':>6}" + ("" if s["cold"] else "  (page cache not dropped)"))


if __name__ == "__main__":
    main()
