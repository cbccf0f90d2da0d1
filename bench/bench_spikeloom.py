"""Times Spikeloom.analyze_signal against scipy.signal.find_peaks doing the
comparable work on the same window, in the same run.

The window is 1,000,000 samples of noise with sparse spikes of both
polarities. analyze_signal runs with the default parameters and
snr_threshold 0, so the power-ratio gate passes; the scipy side computes the
window's mean and standard deviation and calls find_peaks with
height=mean+k*sd and distance=d on x and on -x. The two are interleaved,
REPEATS times each, and both medians and their ratio are printed. A second
line times analyze_signal with a positive snr_threshold, which adds the
selection of the window's middle element that the gate then needs.

spikeloom is imported as installed (the project's .venv) or from PYTHONPATH
(for example build/<tree>/python).
"""

from __future__ import annotations

import statistics
import sys
import time

import numpy as np
from scipy.signal import find_peaks

try:
    from spikeloom import Spikeloom
except ImportError:
    sys.exit("spikeloom is not importable: install the project or put build/<tree>/python on PYTHONPATH")

SAMPLES = 1_000_000
SPIKES = 2_000
REPEATS = 21


def noisy_trace() -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(11)
    x = rng.standard_normal(SAMPLES)
    where = rng.choice(np.arange(10, SAMPLES - 10), size=SPIKES, replace=False)
    x[where] += rng.choice([-12.0, 12.0], size=SPIKES)
    times = np.arange(SAMPLES) / 100.0
    return times, x


def scipy_pair(x: np.ndarray, k: float, d: int):
    mean = x.mean()
    sd = x.std()
    maxima, _ = find_peaks(x, height=mean + k * sd, distance=d)
    minima, _ = find_peaks(-x, height=-(mean - k * sd), distance=d)
    return maxima, minima


def seconds(call) -> float:
    begin = time.perf_counter()
    call()
    return time.perf_counter() - begin


def main() -> None:
    times, x = noisy_trace()
    analyser = Spikeloom(times)
    analyser.snr_threshold = 0.0
    gated = Spikeloom(times)
    gated.snr_threshold = 1e-9
    start, end = times[0], times[-1] + 1.0

    def analyse() -> None:
        analyser.analyze_signal(x, start, end)

    def analyse_gated() -> None:
        gated.analyze_signal(x, start, end)

    def scipy() -> None:
        scipy_pair(x, analyser.n_std_dev, analyser.distance)

    peaks = analyser.analyze_signal(x, start, end)[0]
    maxima, minima = scipy_pair(x, analyser.n_std_dev, analyser.distance)
    analyse(), analyse_gated(), scipy()  # warm caches and allocators
    spent: dict[str, list[float]] = {"analyze_signal": [], "analyze_signal, gate on": [], "find_peaks pair": []}
    for _ in range(REPEATS):
        spent["analyze_signal"].append(seconds(analyse))
        spent["analyze_signal, gate on"].append(seconds(analyse_gated))
        spent["find_peaks pair"].append(seconds(scipy))

    medians = {name: statistics.median(values) * 1e3 for name, values in spent.items()}
    print(f"window of {SAMPLES} samples, {REPEATS} interleaved repeats; "
          f"{len(peaks)} peaks (find_peaks: {len(maxima) + len(minima)})")
    for name, median in medians.items():
        print(f"  {name:<24} median {median:8.3f} ms")
    reference = medians["find_peaks pair"]
    print(f"  ratio analyze_signal / find_peaks pair:          {medians['analyze_signal'] / reference:.3f}")
    print(f"  ratio analyze_signal, gate on / find_peaks pair: {medians['analyze_signal, gate on'] / reference:.3f}")


if __name__ == "__main__":
    main()
