"""processAllChannels end to end and the ictoscan record classes."""

from __future__ import annotations

import os
import threading
import time

import numpy as np
import pytest

import ictoscan
from conftest import converted, seizure_channel


def run(path, out_dir, do_analysis=True):
    return ictoscan.processAllChannels(str(path), do_analysis, str(out_dir))


@pytest.fixture
def seizure_results(make_recording, tmp_path):
    """A recording whose two channels carry the same seizure, analysed once."""
    counts = np.stack([seizure_channel(), seizure_channel()], axis=1)
    path = make_recording(counts, positions=[(3, 4), (5, 6)], sampling_rate=200.0)
    return run(path, tmp_path)


# --- results -----------------------------------------------------------------

def test_one_result_per_channel_in_table_order(make_recording, tmp_path):
    rng = np.random.default_rng(1)
    counts = rng.integers(-2000, 2000, size=(50, 5), dtype=np.int16)
    positions = [(7, 1), (0, 0), (-1, 3), (12, 5), (2, 2)]
    results = run(make_recording(counts, positions), tmp_path)
    assert [(r.Row, r.Col) for r in results] == positions
    for k, r in enumerate(results):
        assert r.signal == converted(counts[:, k]).tolist()


@pytest.mark.parametrize("do_analysis", [True, False])
def test_analysis_flag(make_recording, tmp_path, do_analysis):
    counts = np.stack([seizure_channel(), seizure_channel()], axis=1)
    results = run(make_recording(counts, sampling_rate=200.0), tmp_path, do_analysis)
    assert len(results) == 2
    for r in results:
        assert len(r.signal) == counts.shape[0]
        kinds = (r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes)
        assert any(kinds) == do_analysis


def test_seizure_found_and_same_on_every_worker(seizure_results, make_recording, tmp_path):
    first, second = seizure_results
    assert first.result.SzTimes, "the planted seizure is found"
    for start, end, variance in first.result.SzTimes:
        assert 165 <= start <= end <= 200 and variance > 0
    single = run(make_recording(seizure_channel(), sampling_rate=200.0, name="single.h5"), tmp_path)
    for r in (second, single[0]):
        assert (r.result.SzTimes, r.result.DischargeTimes, r.result.SETimes) == (
            first.result.SzTimes, first.result.DischargeTimes, first.result.SETimes)


@pytest.mark.parametrize("channels", [0, 1, 3, 2 * (os.cpu_count() or 1) + 1])
def test_channel_counts_around_the_thread_count(make_recording, tmp_path, channels):
    counts = np.zeros((20, channels), dtype=np.int16)
    out = tmp_path / "out"
    out.mkdir()
    results = run(make_recording(counts), out)
    assert [r.Col for r in results] == list(range(channels))
    assert sorted(os.listdir(out)) == sorted(f"channel_0_{k}.txt" for k in range(channels))


# --- arguments and record classes --------------------------------------------

def test_arguments_by_keyword(make_recording, tmp_path):
    """(Arguments refused: the hostile suite's table.)"""
    path = make_recording(np.zeros((10, 1)))
    assert len(ictoscan.processAllChannels(path, temp_data_path=str(tmp_path))) == 1
    assert len(ictoscan.processAllChannels(filename=path, do_analysis=False, temp_data_path=str(tmp_path))) == 1
    assert "Process all channels in the given file" in ictoscan.processAllChannels.__doc__


@pytest.mark.parametrize("cls", ["DetectionResult", "ChannelDetectionResult"])
def test_records_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        getattr(ictoscan, cls)()


def test_list_properties_are_copies(seizure_results):
    record = seizure_results[0]
    stored = record.result.SzTimes
    record.result.SzTimes.append([0.0, 1.0, 2.0])
    assert record.result.SzTimes == stored
    record.result.SzTimes = [[1, 2, 3]]
    assert record.result.SzTimes == [[1.0, 2.0, 3.0]]
    assert isinstance(record.result.SzTimes[0][0], float)
    signal = record.signal
    signal[0] = 99.0
    assert record.signal[0] != 99.0
    record.signal = [1, 2]
    assert record.signal == [1.0, 2.0]
    with pytest.raises(TypeError):
        record.result.DischargeTimes = "not intervals"


def test_result_refers_into_its_record(seizure_results):
    record = seizure_results[0]
    result = record.result
    result.SETimes = [[5.0, 6.0, 7.0]]
    assert record.result.SETimes == [[5.0, 6.0, 7.0]]
    del record, seizure_results[:]
    assert result.SETimes == [[5.0, 6.0, 7.0]], "the record is kept alive by its result"


def test_result_assignment_copies(seizure_results):
    first, second = seizure_results
    second.result = first.result
    first.result.SzTimes = []
    assert second.result.SzTimes


@pytest.mark.parametrize("value, stored", [(-1, -1), (2**31 - 1, 2**31 - 1), (2**31, None), (-(2**31) - 1, None), (1.0, None)])
def test_row_and_col_are_32_bit(seizure_results, value, stored):
    record = seizure_results[0]
    for name in ("Row", "Col"):
        before = getattr(record, name)
        if stored is None:
            with pytest.raises(TypeError):
                setattr(record, name, value)
            assert getattr(record, name) == before
        else:
            setattr(record, name, value)
            assert getattr(record, name) == stored


# --- per-channel files ---------------------------------------------------------

def test_channel_files(make_recording, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "channel_-1_3.txt").write_text("old content")
    run(make_recording(np.zeros((10, 2)), positions=[(-1, 3), (12, 5)]), out)
    assert sorted(os.listdir(out)) == ["channel_-1_3.txt", "channel_12_5.txt"]
    assert (out / "channel_-1_3.txt").stat().st_size == 0, "an existing file is truncated"


# Directories missing, unwritable or oddly named: the hostile suite's table.


# --- path expansion -----------------------------------------------------------

@pytest.mark.parametrize("variable", ["USERPROFILE", "HOME", None])
def test_tilde_expansion(make_recording, tmp_path, monkeypatch, variable):
    home = tmp_path / "home"
    home.mkdir()
    make_recording(np.zeros((10, 1)), name="home/rec.h5")
    monkeypatch.delenv("USERPROFILE", raising=False)
    monkeypatch.delenv("HOME", raising=False)
    if variable:
        monkeypatch.setenv(variable, str(home))
    else:
        monkeypatch.chdir(home)
    assert len(ictoscan.processAllChannels("~/rec.h5", True, str(tmp_path))) == 1


def test_userprofile_wins_over_home(make_recording, tmp_path, monkeypatch):
    (tmp_path / "profile").mkdir()
    make_recording(np.zeros((10, 1)), name="profile/rec.h5")
    monkeypatch.setenv("USERPROFILE", str(tmp_path / "profile"))
    monkeypatch.setenv("HOME", str(tmp_path / "elsewhere"))
    assert len(ictoscan.processAllChannels("~/rec.h5", True, str(tmp_path))) == 1


# --- failures -----------------------------------------------------------------

def test_missing_file(tmp_path, capfd):
    with pytest.raises(RuntimeError, match="^Error reading HDF5 file$"):
        run(tmp_path / "missing.h5", tmp_path)
    err = capfd.readouterr().err
    assert err.startswith("H5 Exception: ")
    assert err.endswith("Error in processAllChannels: Error reading HDF5 file\n")
    assert err.count("H5 Exception: ") == 1


# --- concurrency --------------------------------------------------------------

@pytest.mark.serial
def test_interpreter_lock_released_during_the_call(make_recording, tmp_path):
    """Another Python thread keeps running while calls are inside the module:
    with the lock held it could not take a single step in there."""
    rng = np.random.default_rng(2)
    counts = rng.integers(-30, 30, size=(100_000, 40), dtype=np.int16)
    path = make_recording(counts, sampling_rate=1000.0)
    ticks, calls, stop = [], [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        while sum(end - begin for begin, end in calls) < 0.5:
            begin = time.monotonic()
            run(path, tmp_path)
            calls.append((begin, time.monotonic()))
    finally:
        stop.set()
        thread.join()
    margin = 0.005
    inside = [t for t in ticks if any(begin + margin < t < end - margin for begin, end in calls)]
    assert len(inside) >= 20
