"""The bounded-memory scan against processAllChannels with analysis, side by
side on one demo-sized recording (64 electrodes, 10 minutes, 2 kHz): wall
time, the ratio, the plan (channels held whole, or streamed block by block),
the whole reads of the file and all it read, and each run's peak resident
growth against the limit.

Every run happens in a child process of its own, so that each peak belongs to
one call alone; the runs alternate and the median of each is printed.

    python bench/bench_engine.py [--repeats 3] [--limits 512M,128M]

Larger recordings (1,024 electrodes at 20 kHz and more) are measured by
bench/large_scan.py, which needs tens of GB of disk and is not part
of `make bench`.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(1, str(ROOT))

from ictoscan_tools import scanning  # noqa: E402

CHILD = textwrap.dedent(
    """
    import json, sys, time

    def bytes_read():
        with open("/proc/self/io") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

    kind, path, limit, scratch = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    import ictoscan
    from ictoscan_tools import scanning
    recording = scanning.open_recording(path)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts here, not with the parent's pages
    before = status("VmRSS")
    read = bytes_read()
    started = time.perf_counter()
    if kind == "engine":
        result = scanning.scan(recording, memory=limit)
        intervals, passes, plan = len(result.events), result.passes, "streamed" if result.streamed else "held"
    else:
        found = ictoscan.processAllChannels(path, True, scratch)
        intervals, passes, plan = sum(len(c.result.SzTimes) + len(c.result.DischargeTimes) + len(c.result.SETimes) for c in found), 1, "-"
    wall = time.perf_counter() - started
    print(json.dumps({"wall_s": wall, "growth": status("VmHWM") - before, "intervals": intervals, "passes": passes,
                      "plan": plan, "read": bytes_read() - read}))
    """
)


def run(kind: str, path: Path, limit: int, scratch: Path) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, kind, str(path), str(limit), str(scratch)],
                          capture_output=True, text=True, cwd=ROOT)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--repeats", type=int, default=3)
    options.add_argument("--limits", default="1G,128M,16M",
                         help="engine memory limits, comma-separated (16M streams the channels)")
    args = options.parse_args()
    limits = [scanning.parse_size(text) for text in args.limits.split(",")]
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "demo.h5"
        code = ("import sys; from ictoscan_tools.synthetic.synth import SynthOptions, synthesise; "
                "synthesise(sys.argv[1], SynthOptions(seed=7))")
        subprocess.run([sys.executable, "-c", code, str(path)], check=True, cwd=ROOT)
        scratch = Path(directory) / "channels"
        scratch.mkdir()
        samples = 64 * 1_200_000
        runs: dict[str, list[dict]] = {}
        for _ in range(args.repeats):
            runs.setdefault("processAllChannels", []).append(run("memory", path, 0, scratch))
            for limit in limits:
                runs.setdefault(f"engine {scanning.format_size(limit)}", []).append(run("engine", path, limit, scratch))
    reference = statistics.median(r["wall_s"] for r in runs["processAllChannels"])
    print(f"64 electrodes x 10 min at 2 kHz ({samples / 1e6:.1f} M samples), median of {args.repeats} runs each, alternating")
    print(f"{'run':<22}{'wall s':>8}{'ratio':>8}{'M samples/s':>13}{'plan':>10}{'passes':>8}{'read':>10}"
          f"{'peak growth':>13}{'limit':>8}{'intervals':>10}")
    for name, measured in runs.items():
        wall = statistics.median(r["wall_s"] for r in measured)
        growth = max(r["growth"] for r in measured)
        limit = name.split()[-1] if name.startswith("engine") else "-"
        first = measured[0]
        print(f"{name:<22}{wall:>8.2f}{wall / reference:>7.2f}x{samples / wall / 1e6:>13.1f}{first['plan']:>10}"
              f"{first['passes']:>8}{first['read'] / 2**20:>6.0f} MiB{growth / 2**20:>10.0f} MiB{limit:>8}"
              f"{first['intervals']:>10}")


if __name__ == "__main__":
    main()
