"""processAllChannels on a 64-channel, 10-minute, 2 kHz synthetic recording
with events: wall time, CPU time over wall time while the channels are being
analysed, end-to-end samples per second, and the growth of resident memory
over the call against 2 bytes per raw sample plus 8 bytes per sample.

Run from the repository root with the modules installed (make bench) or on
PYTHONPATH. The recording is synthesised in a child process, so that this
process's peak resident memory reflects the call alone.
"""

from __future__ import annotations

import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(1, str(ROOT))

import ictoscan  # noqa: E402

GRID = "8x8"
MINUTES = 10
FS = 2000.0
POLL_S = 0.01


def synthesise(path: Path) -> None:
    code = (
        "import sys; from ictoscan_tools.synthetic.synth import SynthOptions, synthesise; "
        f"synthesise(sys.argv[1], SynthOptions(rows=8, cols=8, sampling_rate={FS}, minutes={MINUTES}, seed=7))"
    )
    subprocess.run([sys.executable, "-c", code, str(path)], check=True, cwd=ROOT)


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cpu_seconds() -> float:
    t = os.times()
    return t.user + t.system


class PhaseMonitor:
    """Samples wall time, process CPU time and the number of per-channel files
    while the call runs; the files mark when channels finish."""

    def __init__(self, directory: Path):
        self.directory = directory
        self.samples: list[tuple[float, float, int]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self) -> None:
        while not self._stop.is_set():
            self.samples.append((time.perf_counter(), cpu_seconds(), len(os.listdir(self.directory))))
            time.sleep(POLL_S)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def detection_span(self, total_files: int) -> tuple[float, float]:
        """Wall and CPU seconds from the first finished channel to the last."""
        first = next(s for s in self.samples if s[2] > 0)
        last = next((s for s in self.samples if s[2] >= total_files), self.samples[-1])
        return last[0] - first[0], last[1] - first[1]


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        recording = tmp / "bench.h5"
        synthesise(recording)
        out = tmp / "channels"
        out.mkdir()

        rss_before = resident_bytes()
        wall0, cpu0 = time.perf_counter(), cpu_seconds()
        with PhaseMonitor(out) as monitor:
            results = ictoscan.processAllChannels(str(recording), True, str(out))
        wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
        peak_growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - rss_before

        channels = len(results)
        samples = channels * len(results[0].signal)
        span_wall, span_cpu = monitor.detection_span(channels)
        budget = samples * (2 + 8)
        events = sum(len(r.result.SzTimes) + len(r.result.DischargeTimes) + len(r.result.SETimes) for r in results)

        print(f"recording: {channels} channels x {samples // channels} samples ({MINUTES} min at {FS:g} Hz), "
              f"{events} intervals found, {os.cpu_count()} hardware threads")
        print(f"wall time:                      {wall:8.3f} s   (CPU {cpu:.3f} s)")
        print(f"end-to-end samples per second:  {samples / wall / 1e6:8.1f} M")
        print(f"CPU / wall while analysing:     {span_cpu / span_wall:8.2f}    (target >= 1.8 on 2 cores; "
              f"span {span_wall:.3f} s from first to last finished channel)")
        print(f"peak resident growth:           {peak_growth / 2**20:8.1f} MiB")
        print(f"2 B/raw sample + 8 B/sample:    {budget / 2**20:8.1f} MiB")
        print(f"ratio:                          {peak_growth / budget:8.3f}    (target <= 1.15)")


if __name__ == "__main__":
    main()
