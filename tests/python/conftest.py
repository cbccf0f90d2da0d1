"""Recording fixtures shared by the Python tests: small HDF5 files written with
h5py into the test's temporary directory."""

from __future__ import annotations

import os

import numpy as np
import pytest

from ictoscan_tools.synthetic import layout


@pytest.fixture
def make_recording(tmp_path):
    """Returns a function that writes a recording and returns its path.

    counts: frames x channels raw int16 counts; positions: one (row, col) per
    channel (default: row 0, columns 0..N-1); further keyword options go to
    ``layout.write_recording`` (calibration, legacy)."""
    made = []

    def make(counts, positions=None, sampling_rate=1000.0, name=None, **options):
        counts = np.asarray(counts, dtype=np.int16)
        if counts.ndim == 1:
            counts = counts[:, None]
        if positions is None:
            positions = [(0, k) for k in range(counts.shape[1])]
        path = tmp_path / (name or f"recording{len(made)}.h5")
        layout.write_recording(path, counts, positions, sampling_rate, **options)
        made.append(path)
        return str(path)

    return make


def converted(counts, calibration=layout.DEFAULT_CALIBRATION):
    """Counts converted with the root calibration and centred, summing in
    sample order as the loader does."""
    c = calibration
    scale = (c["MaxAnalogValue"] - c["MinAnalogValue"]) / (c["MaxDigitalValue"] - c["MinDigitalValue"])
    offset = c["MinAnalogValue"] - scale * c["MinDigitalValue"]
    values = (np.asarray(counts, dtype=np.float64) * scale + offset) / 1000
    if values.size == 0:
        return values
    return values - np.cumsum(values)[-1] / values.size


def seizure_channel(sampling_rate=200.0, minutes=4.0, seed=0):
    """Raw counts of a channel with low noise and one 20 s train of large
    spikes five per second, starting at 170 s: a seizure for the detector."""
    rng = np.random.default_rng(seed)
    n = int(minutes * 60 * sampling_rate)
    counts = np.rint(rng.normal(0.0, 3.0, n))
    start = int(170 * sampling_rate)
    counts[start : start + int(20 * sampling_rate) : int(sampling_rate / 5)] += 400
    return counts.astype(np.int16)


# In CI every test must run: a missing browser, engine module or Dask turns
# whole files into skips, which would pass unnoticed.
SKIPS_FAIL = os.environ.get("CI") == "true"


def _skip_is_failure(report) -> None:
    if SKIPS_FAIL and report.skipped and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        report.longrepr = f"skipped, and in CI (CI=true) every test must run: {report.longrepr}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _skip_is_failure(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _skip_is_failure(outcome.get_result())
