"""The bounded-memory scan against processAllChannels: the same intervals, to
the bit, whatever the memory limit and the raw dataset's storage; the memory
it takes; what it says when the limit is too small; cancellation."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import h5py
import numpy as np
import pytest

from conftest import seizure_channel
from ictoscan_tools import scanning
from ictoscan_tools.synthetic import layout

ictoscan = pytest.importorskip("ictoscan")
engine = pytest.importorskip("_ictoscan_engine")

ROOT = Path(__file__).resolve().parents[2]
UNUSABLE_CALIBRATION = {"MinAnalogValue": -100.0, "MaxAnalogValue": 100.0, "MinDigitalValue": 7.0, "MaxDigitalValue": 7.0}
# Counts of 4 and more convert to infinity, so a channel holding one is not finite once centred.
OVERFLOWING_CALIBRATION = {"MinAnalogValue": -0.5e308, "MaxAnalogValue": 0.5e308, "MinDigitalValue": -1.0, "MaxDigitalValue": 1.0}


def channels_of(fs: float, minutes: float, n: int, seed: int) -> np.ndarray:
    """n channels: pure noise first, a flat channel third, seizure trains at
    shifted times on the others. So every pass of the scans below that is
    read backwards (every second one) holds a train, and a frame it lost would show."""
    trains = [np.roll(seizure_channel(fs, minutes, seed + k), int(k * 7 * fs)) for k in range(n - 2)]
    rng = np.random.default_rng(seed)
    noise = np.rint(rng.normal(0.0, 3.0, trains[0].size)).astype(np.int16)
    flat = np.zeros(trains[0].size, dtype=np.int16)
    return np.stack([noise, trains[0], flat, *trains[1:]], axis=1)


def per_pass_of(passes: str, n: int) -> int:
    return {"one group": n, "two groups": (n + 1) // 2, "two at a time": 2, "one channel at a time": 1}[passes]


CASES = {
    # name: (sampling rate, minutes, channels, write options)
    "fractional-rate-calibrated": (199.7, 4.0, 5, {}),
    "legacy": (200.0, 4.0, 4, {"calibration": None}),
    "unusable-calibration-falls-back": (200.0, 4.0, 4, {"calibration": UNUSABLE_CALIBRATION}),
    "too-short-for-a-baseline": (200.0, 0.2, 3, {}),
}


def smallest_limit_where(works) -> int:
    """The smallest limit for which works(limit) holds (it holds from there on)."""
    lo, hi = 1, 1 << 40
    while lo < hi:
        mid = (lo + hi) // 2
        lo, hi = (mid + 1, hi) if not works(mid) else (lo, mid)
    return lo


def plan_of(recording, limit):
    try:
        return scanning.plan(recording, limit)
    except scanning.MemoryLimitTooSmall:
        return None


def plan_limit(recording, channels_per_pass: int) -> int:
    """The smallest limit whose plan holds channels_per_pass channels a pass
    (below it the engine streams the channels, or no plan fits)."""
    def holds(limit):
        plan = plan_of(recording, limit)
        return plan is not None and not plan.streamed and plan.channels_per_pass >= channels_per_pass
    return smallest_limit_where(holds)


def smallest_limit(recording) -> int:
    """The smallest limit any plan fits."""
    return smallest_limit_where(lambda limit: plan_of(recording, limit) is not None)


def intervals(results):
    return [(r.Row, r.Col, r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes) for r in results]


def rewrite_raw(path: str, **storage) -> None:
    """Stores the raw dataset again, with the same counts, as h5py's storage options say."""
    with h5py.File(path, "r+") as f:
        counts = f[layout.RAW][()]
        del f[layout.RAW]
        f.create_dataset(layout.RAW, data=counts, **storage)


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    directory = tmp_path_factory.mktemp("scan")
    made = {}
    for name, (fs, minutes, n, options) in CASES.items():
        path = directory / f"{name}.h5"
        positions = [(k // 3, k % 3) for k in range(n)]
        layout.write_recording(path, channels_of(fs, minutes, n, seed=len(made)), positions, fs, **options)
        made[name] = str(path)
    nonfinite = directory / "nan-channel.h5"
    counts = channels_of(200.0, 4.0, 3, seed=9)
    counts[:, 0] = np.clip(counts[:, 0], -1, 1)  # stays finite
    counts[100, 2] = 5  # one infinite sample: no sample is finite after centring
    layout.write_recording(nonfinite, counts, [(0, 0), (0, 1), (0, 2)], 200.0, calibration=OVERFLOWING_CALIBRATION)
    made["non-finite-channel"] = str(nonfinite)
    return made


@pytest.fixture(scope="module")
def expected(recordings, tmp_path_factory):
    scratch = tmp_path_factory.mktemp("channels")
    return {name: intervals(ictoscan.processAllChannels(path, True, str(scratch))) for name, path in recordings.items()}


@pytest.mark.parametrize("name", [*CASES, "non-finite-channel"])
@pytest.mark.parametrize("passes", ["one group", "two groups", "one channel at a time", "streamed at the smallest limit"])
def test_intervals_equal_processAllChannels_at_every_limit(recordings, expected, name, passes):
    recording = scanning.open_recording(recordings[name])
    n = len(recording.positions)
    if passes.startswith("streamed"):
        result = scanning.scan(recording, memory=smallest_limit(recording))
        # A channel shorter than a baseline window takes less memory held whole.
        assert (result.streamed and result.passes == 2) or name == "too-short-for-a-baseline"
    else:
        per_pass = per_pass_of(passes, n)
        result = scanning.scan(recording, memory=plan_limit(recording, per_pass))
        assert not result.streamed
        assert result.channels_per_pass == per_pass and result.passes == -(-n // per_pass)
    assert intervals(result.channels) == expected[name]


def test_the_table_holds_what_it_claims(recordings, expected):
    """Events on noisy channels at a fractional rate, the fallback really in
    use, and a channel that really is not finite: otherwise the table proves little."""
    for name in ("fractional-rate-calibrated", "legacy", "unusable-calibration-falls-back"):
        found = expected[name]
        for passes in ("two groups", "two at a time", "one channel at a time"):
            per_pass = per_pass_of(passes, len(found))
            read_backwards = [found[first:first + per_pass] for first in range(per_pass, len(found), 2 * per_pass)]
            assert read_backwards and all(any(sz for _, _, sz, _, _ in group) for group in read_backwards), (name, passes)
    assert scanning.open_recording(recordings["legacy"]).unit == "V"
    fallback = scanning.open_recording(recordings["unusable-calibration-falls-back"])
    assert fallback.unit == "V" and "MaxDigitalValue equals MinDigitalValue" in fallback.notes[0]
    traces = scanning.read_traces(recordings["non-finite-channel"], [(0, 0), (0, 2)])
    assert np.isfinite(traces[(0, 0)]).all() and not np.isfinite(traces[(0, 2)]).any()


@pytest.mark.parametrize(
    "storage",
    [{"chunks": (1000,)}, {"chunks": (4096,), "compression": "gzip", "compression_opts": 4}, {"chunks": (333,), "compression": "gzip", "shuffle": True}],
    ids=["chunked", "gzip", "odd-chunks-shuffled"],
)
def test_chunked_and_compressed_raw_give_the_same_intervals(recordings, expected, tmp_path, storage):
    path = tmp_path / "stored.h5"
    path.write_bytes(Path(recordings["fractional-rate-calibrated"]).read_bytes())
    rewrite_raw(str(path), **storage)
    recording = scanning.open_recording(path)
    for passes in ("one group", "two at a time"):
        result = scanning.scan(recording, memory=plan_limit(recording, per_pass_of(passes, len(recording.positions))))
        assert intervals(result.channels) == expected["fractional-rate-calibrated"]


def test_a_selection_scans_only_its_electrodes(recordings, expected):
    result = scanning.scan(Path(recordings["fractional-rate-calibrated"]), rows=(0, 0), cols=(1, 2))
    assert intervals(result.channels) == [e for e in expected["fractional-rate-calibrated"] if e[0] == 0 and e[1] in (1, 2)]
    assert {(e.row, e.col) for e in result.events} <= {(0, 1), (0, 2)}


def test_a_limit_below_one_channel_names_the_smallest_that_works(recordings):
    recording = scanning.open_recording(recordings["legacy"])
    smallest = smallest_limit(recording)
    with pytest.raises(ValueError, match=r"too small for channels of 48000 samples: at least \d+ MiB is needed"):
        scanning.scan(recording, memory=smallest - 1)
    scanning.scan(recording, memory=smallest)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: d / "missing.h5", "missing.h5: no such file"),
        (lambda d: d, "is a directory, not a recording"),
        (lambda d: (d / "text.h5").write_text("x") and d / "text.h5", "text.h5: not an HDF5 file"),
    ],
)
def test_file_problems_name_the_file(tmp_path, make, message):
    with pytest.raises(RuntimeError, match=message):
        scanning.scan(make(tmp_path))


def test_the_progress_function_sees_the_scan_and_can_stop_it(recordings):
    seen = []
    scanning.scan(recordings["fractional-rate-calibrated"], progress=seen.append)
    last = seen[-1]
    assert last.channels_done == last.channels_total == 5 and last.bytes_read == last.bytes_total > 0

    class Stop(Exception):
        pass

    calls = []

    def stop(progress):
        calls.append(progress)
        raise Stop

    with pytest.raises(Stop):
        scanning.scan(recordings["fractional-rate-calibrated"], progress=stop)
    assert len(calls) == 1


# --- in a child process: memory, Ctrl-C -----------------------------------------

MEMORY_CHILD = textwrap.dedent(
    """
    import json, sys
    from ictoscan_tools import scanning

    def status(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))

    recording = scanning.open_recording(sys.argv[1])
    # The peak is reset first: the child's record of it starts with the
    # parent's pages, which fork lends it before exec.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    result = scanning.scan(recording, memory=int(sys.argv[2]))
    print(json.dumps({"growth": status("VmHWM") - before, "passes": result.passes, "streamed": result.streamed}))
    """
)


@pytest.mark.parametrize("limit, streamed", [(40 << 20, False), (8 << 20, True)], ids=["held", "streamed"])
def test_peak_memory_stays_within_the_limit_and_allowance(tmp_path, limit, streamed):
    """32 channels of 10 minutes at 1 kHz: 192 MB as processAllChannels holds
    them, scanned within 40 MiB in passes of channels held whole, and within
    8 MiB streamed. The growth counts every page the scan touched."""
    path = tmp_path / "long.h5"
    rng = np.random.default_rng(4)
    counts = np.rint(rng.normal(0.0, 5.0, (600_000, 32))).astype(np.int16)
    layout.write_recording(path, counts, [(k // 8, k % 8) for k in range(32)], 1000.0)
    allowance = 64 << 20
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(path), str(limit)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    measured = json.loads(done.stdout)
    assert measured["streamed"] == streamed and measured["passes"] > 1
    assert measured["growth"] <= limit + allowance, measured


@pytest.mark.serial
def test_ctrl_c_stops_a_scan_and_leaves_no_finished_outputs(tmp_path):
    """48 gzip-compressed channels of half an hour streamed at the smallest
    limit: the whole scan takes several seconds, so an interrupt two seconds
    in must cut it short. (The noise repeats every 200 s, far beyond what
    gzip looks back on, so it compresses no better than noise.)"""
    path = tmp_path / "slow.h5"
    rng = np.random.default_rng(5)
    counts = np.tile(np.rint(rng.normal(0.0, 5.0, (200_000, 48))).astype(np.int16), (9, 1))
    layout.write_recording(path, counts, [(k // 8, k % 8) for k in range(48)], 1000.0)
    rewrite_raw(str(path), chunks=(1 << 16,), compression="gzip", compression_opts=1)
    smallest = smallest_limit(scanning.open_recording(path))
    out = tmp_path / "out"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), str(ROOT)]))}
    child = subprocess.Popen(
        [sys.executable, "-m", "ictoscan_tools", "scan", str(path), "--out", str(out), "--memory", str(smallest)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    time.sleep(2.0)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    stdout, stderr = child.communicate(timeout=120)
    stopped_after = time.monotonic() - sent
    assert child.returncode == 130, stdout + stderr
    assert stderr.strip().splitlines()[-1] == "ictoscan: interrupted"
    assert not (out / "summary.json").exists() and not (out / "events.csv").exists()
    assert stopped_after < 5.0, stopped_after  # about a second; generous for a loaded machine
