"""Hostile recordings through every entry point of the scan engine
(open_recordings, scan, read_traces) and through the commands (scan, trace):
each works, or ends in one line that names the file; never a signal, never a
traceback. The engine runs in a child interpreter, so that a crash fails the
one case instead of the whole run.

A case that gives a refusal text must be refused by the scan, with that text;
the other entry points may work (reading the traces of a recording at a rate
the detector cannot use is fine) or refuse it in one line of their own."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import h5py
import numpy as np
import pytest

from ictoscan_tools import scanning
from ictoscan_tools.synthetic import layout, wells
from test_scanning import MEMORY_CHILD

pytest.importorskip("_ictoscan_engine")

HANG_GUARD_SECONDS = 600
COUNTS = (np.arange(60).reshape(30, 2) % 11 - 5).astype(np.int16)
WELL_COUNTS = (np.arange(600).reshape(300, 2) % 13).astype(np.uint16)


# ---- writers: each returns the path of a recording in tmp

def older(tmp: Path, change: Callable[[h5py.File], None] | None = None, counts=COUNTS, rate=1000.0) -> Path:
    path = tmp / "older.h5"
    layout.write_recording(path, counts, [(0, k) for k in range(counts.shape[1])], rate)
    if change:
        with h5py.File(path, "r+") as f:
            change(f)
    return path


def of_wells(tmp: Path, change: Callable[[h5py.File], None] | None = None, indices=(0, 1), **options) -> Path:
    path = tmp / "wells.h5"
    wells.write_wells_recording(path, {"Well_A1": wells.WellSpec(list(indices), WELL_COUNTS)}, 1000.0, **options)
    if change:
        with h5py.File(path, "r+") as f:
            change(f)
    return path


def replace(name: str, **create) -> Callable[[h5py.File], None]:
    """A change that puts a new dataset at name, in place of what is there."""
    def change(f):
        if name in f:
            del f[name]
        f.create_dataset(name, **create)
    return change


def both(*changes):
    def change(f):
        for c in changes:
            c(f)
    return change


def null_string(name: str):
    """A one-string dataset whose variable-length string was never written."""
    return replace(name, shape=(1,), dtype=h5py.string_dtype())


def truncated(tmp: Path) -> Path:
    whole = older(tmp).read_bytes()
    path = tmp / "truncated.h5"
    path.write_bytes(whole[: len(whole) // 2])
    return path


SETTINGS = {"settings_form": "experiment_settings"}
LONGEST = 2**31 + 1  # one frame beyond the detector's 32-bit sample positions


@dataclass
class Case:
    build: Callable[[Path], Path]
    refusal: str | None = None  # what the scan must say; None: the scan works


CASES = {
    "null ExperimentSettings": Case(lambda t: of_wells(t, null_string("ExperimentSettings"), **SETTINGS),
                                    "no converter settings"),
    "null ExperimentInfo": Case(lambda t: of_wells(t, null_string("ExperimentInfo"),
                                                   settings_form="experiment_info"), "no converter settings"),
    "null ExperimentSettings beside root attributes": Case(lambda t: of_wells(t, null_string("ExperimentSettings"))),
    "channel table of 2^26 entries never written": Case(
        lambda t: older(t, replace(layout.CHANNEL_TABLE, shape=(2**26,), dtype=layout.CHANNEL_DTYPE)),
        "declares 67108864 channels, more than the 60 counts of the raw dataset"),
    "channel table of 20 entries never written": Case(
        lambda t: older(t, replace(layout.CHANNEL_TABLE, shape=(20,), dtype=layout.CHANNEL_DTYPE)),
        "declares 20 entries but stores only 0 bytes"),
    "StoredChIdxs of 2^26 entries never written": Case(
        lambda t: of_wells(t, replace("Well_A1/StoredChIdxs", shape=(2**26,), dtype="<i4")),
        "declares 67108864 channels, more than the 600 counts"),
    "unsigned raw above 32767": Case(
        lambda t: older(t, replace(layout.RAW, data=np.tile(np.array([40000, 7], dtype="<u2"), 30))),
        "holds counts beyond the signed 16-bit range (it stores 16-bit unsigned integers)"),
    "unsigned raw within 32767": Case(
        lambda t: older(t, replace(layout.RAW, data=np.tile(np.array([32767, 7], dtype="<u2"), 30)))),
    "float raw beyond 16 bits": Case(lambda t: older(t, replace(layout.RAW, data=np.tile([1e10, 5.0], 30))),
                                     "holds counts beyond the signed 16-bit range"),
    "channel of 2^31 + 1 frames": Case(
        lambda t: older(t, both(replace(layout.RAW, shape=(LONGEST,), dtype="<i2", chunks=(1 << 20,)),
                                replace(f"{layout.VARS}/NRecFrames", data=np.array([LONGEST]))), counts=COUNTS[:, :1]),
        "channels of 2147483649 frames exceed the 2147483647 samples the detector can index"),
    "sampling rate 0.5 Hz": Case(lambda t: older(t, rate=0.5), "outside the detector's working range"),
    "sampling rate 1e12 Hz": Case(lambda t: older(t, rate=1e12), "outside the detector's working range"),
    "TOC chunk ending before it starts": Case(lambda t: of_wells(t, toc=np.array([[0, 300], [300, 100]])),
                                              "TOC chunk 1 ends at frame 100, before it starts"),
    "negative stored index": Case(lambda t: of_wells(t, indices=(-1, 1)),
                                  "Well_A1: stored channel index -1 is out of range"),
    "empty TOC": Case(lambda t: of_wells(t, replace("TOC", shape=(0, 2), dtype="<i8")), "TOC lists no chunk of frames"),
    "TOC of three columns": Case(lambda t: of_wells(t, replace("TOC", data=np.zeros((2, 3), dtype="<i8"))),
                                 "TOC is not an N x 2 integer table of frame chunks"),
    "TOC of one dimension": Case(lambda t: of_wells(t, replace("TOC", data=np.array([0, 300], dtype="<i8"))),
                                 "TOC is not an N x 2 integer table of frame chunks"),
    "invalid JSON": Case(lambda t: of_wells(t, replace("ExperimentSettings", data=np.array(
        [b'{"TimeConverter": '], dtype=h5py.string_dtype())), **SETTINGS), "ExperimentSettings holds no valid JSON"),
    "several strings": Case(lambda t: of_wells(t, replace("ExperimentSettings", data=np.array(
        [b"{}", b"{}"], dtype=h5py.string_dtype())), **SETTINGS),
        "ExperimentSettings holds 2 strings where one was expected"),
    "TOC frames beyond 64 bits": Case(lambda t: of_wells(t, toc=np.array([[0, 2**62]])),
                                      "the TOC's 4611686018427387904 frames of 2 channels exceed the 64-bit range"),
    "truncated file": Case(truncated, "damaged or truncated HDF5 file"),
}
TABLE = [pytest.param(case, id=name) for name, case in CASES.items()]


# ---- the engine, in a child interpreter

ENGINE_CHILD = textwrap.dedent(
    """
    import json, sys
    from ictoscan_tools import scanning

    def outcome(call):
        try:
            call()
            return {"works": True}
        except (scanning.UnreadableRecording, scanning.MemoryLimitTooSmall) as error:
            return {"type": type(error).__name__, "message": str(error)}

    path = sys.argv[1]
    found = {}
    try:
        recordings = scanning.open_recordings(path)
        found["open_recordings"] = {"works": True}
    except scanning.UnreadableRecording as error:
        found["open_recordings"] = {"type": type(error).__name__, "message": str(error), "path": error.path}
        recordings = []
    for recording in recordings:
        found["scan"] = outcome(lambda: scanning.scan(recording, memory="256M", threads=2))
        found["read_traces"] = outcome(lambda: scanning.read_traces(recording, recording.positions[:1], memory="256M"))
    print(json.dumps(found))
    """
)


def one_line_naming(message: str, path: Path) -> bool:
    return len(message.splitlines()) == 1 and message.startswith(f"{path}: ")


@pytest.mark.parametrize("case", TABLE)
def test_the_engine_works_or_refuses_in_one_line(tmp_path, case):
    path = case.build(tmp_path)
    done = subprocess.run([sys.executable, "-c", ENGINE_CHILD, str(path)], capture_output=True, text=True,
                          timeout=HANG_GUARD_SECONDS)
    assert done.returncode == 0, done.stderr[-4000:]
    found = json.loads(done.stdout)
    for entry, outcome in found.items():
        # A memory limit is the caller's, not the file's: its line names the limit.
        assert (outcome.get("works") or one_line_naming(outcome["message"], path)
                or (outcome["type"] == "MemoryLimitTooSmall" and len(outcome["message"].splitlines()) == 1)), outcome
    if "path" in found["open_recordings"]:
        assert found["open_recordings"]["path"] == str(path)
    refusal = found.get("scan", found["open_recordings"])
    if case.refusal is None:
        assert refusal.get("works"), found
    else:
        assert refusal.get("type") == "UnreadableRecording" and case.refusal in refusal["message"], found


# ---- the commands

COMMANDS = {
    "scan": lambda path, out: ["scan", path, "--out", out, "--memory", "256M"],
    "trace": lambda path, out: ["trace", path, "--channel", "0,1", "--out", out, "--memory", "256M"],
}


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("case", TABLE)
def test_the_commands_work_or_end_in_one_line(tmp_path, case, command):
    path = case.build(tmp_path)
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, "-m", "ictoscan_tools", *map(str, COMMANDS[command](path, out))],
                          capture_output=True, text=True, timeout=HANG_GUARD_SECONDS)
    assert done.returncode in (0, 1), done.stderr[-4000:]
    if command == "scan" and case.refusal is not None:
        assert done.returncode == 1
    if done.returncode == 0:
        return
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"ictoscan: error: {path}: "), done.stderr
    if command == "scan" and case.refusal is not None:
        assert case.refusal in lines[0]


def test_process_all_channels_keeps_its_read_of_unsigned_counts(tmp_path):
    """processAllChannels reads through signed 16 bits as ever (HDF5 clamps
    40000 to 32767); only the engine refuses such counts."""
    import ictoscan

    path = CASES["unsigned raw above 32767"].build(tmp_path)
    channels = ictoscan.processAllChannels(str(path), False, str(tmp_path))
    clamped = older(tmp_path / "..", counts=np.tile(np.array([[32767, 7]], dtype=np.int16), (30, 1)))
    reference = ictoscan.processAllChannels(str(clamped), False, str(tmp_path))
    assert [c.signal for c in channels] == [c.signal for c in reference]


# ---- the exception types

def test_the_exception_types_carry_what_callers_need(tmp_path):
    with pytest.raises(scanning.UnreadableRecording) as refused:
        scanning.open_recording(tmp_path / "missing.h5")
    assert isinstance(refused.value, RuntimeError)
    assert str(refused.value) == f"{tmp_path / 'missing.h5'}: no such file"
    assert refused.value.path == str(tmp_path / "missing.h5")

    recording = scanning.open_recording(older(tmp_path, counts=np.zeros((100_000, 2), dtype=np.int16)))
    with pytest.raises(scanning.MemoryLimitTooSmall) as too_small:
        scanning.scan(recording, memory=1 << 16)
    assert isinstance(too_small.value, ValueError)
    smallest = too_small.value.smallest_limit
    assert isinstance(smallest, int) and smallest > 1 << 16
    scanning.scan(recording, memory=smallest)  # the limit named works
    with pytest.raises(scanning.MemoryLimitTooSmall):
        scanning.scan(recording, memory=smallest - 1)
    with pytest.raises(scanning.MemoryLimitTooSmall) as traces:
        scanning.read_traces(recording, [(0, 0)], memory=1 << 19)
    assert traces.value.smallest_limit == 10 * 100_000


# ---- --grid-cols

def test_grid_cols_sets_the_width_the_stored_indices_run_over(tmp_path):
    path = of_wells(tmp_path, indices=(9, 17))
    assert scanning.open_recording(path, grid_columns=8).positions == [(1, 1), (2, 1)]
    assert scanning.open_recording(path).positions == [(0, 9), (0, 17)]

    def trace(*options):
        return subprocess.run([sys.executable, "-m", "ictoscan_tools", "trace", str(path), "--channel", "2,1",
                               "--out", str(tmp_path / "out"), *options], capture_output=True, text=True)

    assert trace("--grid-cols", "8").returncode == 0
    assert trace().returncode == 1
    assert trace("--grid-cols", "0").returncode == 2


# ---- memory: the raw source's chunk cache and decompression are planned

@pytest.fixture(scope="module")
def one_huge_chunk(tmp_path_factory):
    """64 channels of 600,000 frames stored as one gzip chunk (77 MB decompressed)."""
    path = tmp_path_factory.mktemp("chunk") / "one-chunk.h5"
    counts = np.rint(np.random.default_rng(7).normal(0.0, 5.0, (600_000, 64))).astype(np.int16)
    layout.write_recording(path, counts, [(k // 8, k % 8) for k in range(64)], 1000.0,
                           chunk_frames=600_000, gzip_level=1)
    with h5py.File(path) as f:
        assert f[layout.RAW].chunks == (600_000 * 64,)
    return path


def smallest_limit(path: Path) -> int:
    with pytest.raises(scanning.MemoryLimitTooSmall) as refused:
        scanning.plan(scanning.open_recording(path), 64 << 20)
    return refused.value.smallest_limit


def test_one_huge_compressed_chunk_is_refused_under_a_small_limit(one_huge_chunk):
    """Its cache of two chunks and its decompression alone take more than 64 MiB."""
    assert smallest_limit(one_huge_chunk) > 5 * 600_000 * 64 * 2


def test_one_huge_compressed_chunk_is_scanned_within_the_limit(one_huge_chunk):
    allowance = 64 << 20
    limit = smallest_limit(one_huge_chunk)
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(one_huge_chunk), str(limit)], capture_output=True,
                          text=True, timeout=HANG_GUARD_SECONDS)
    assert done.returncode == 0, done.stderr[-4000:]
    measured = json.loads(done.stdout)
    assert measured["growth"] <= limit + allowance, (measured, limit)
