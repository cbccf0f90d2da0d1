"""ictoscan batch on a local cluster of two worker processes, started once
for the module: its tables against what ``ictoscan scan`` writes, a broken
file, resuming, a recording split into electrode groups, and a worker killed
while it scans."""

from __future__ import annotations

import csv
import io
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

from ictoscan_tools import batch, cli, electrodes, scanning
from ictoscan_tools.batch import runner
from ictoscan_tools.batch.progress import BatchProgress
from ictoscan_tools.synthetic import synth
from ictoscan_tools import events as ev

from conftest import seizure_channel

pytest.importorskip("_ictoscan_engine")
pytest.importorskip("dask.distributed")
# Its cluster's workers take both cores, and one test kills a worker mid-scan.
pytestmark = pytest.mark.serial

ROOT = Path(__file__).resolve().parents[2]
SMALL = dict(rows=3, cols=3, sampling_rate=250.0, minutes=4.0)
# Scans of about a second each, so that a worker can be killed in the middle of one.
SLOW = dict(rows=8, cols=8, sampling_rate=1000.0, minutes=4.0)


def environment(**extra: str) -> dict:
    """This process's environment, with the package importable in children."""
    env = {**os.environ, **extra}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), str(ROOT)]))
    return env


def run_cli(*args: object, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "ictoscan_tools", *map(str, args)], capture_output=True, text=True,
                          env=environment(**(env or {})))


def read_rows(path: Path) -> list[dict]:
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def statuses(out: Path) -> dict[str, str]:
    return {row["path"]: row["status"] for row in read_rows(out / batch.RECORDINGS_CSV)}


def truncated_copy(source: Path, path: Path) -> Path:
    """An HDF5 file (it starts with the signature) cut short: unreadable."""
    path.write_bytes(source.read_bytes()[:300_000])
    return path


@pytest.fixture(scope="module")
def study(tmp_path_factory) -> Path:
    """Three recordings (two of them named alike, one without .h5), a broken
    HDF5 file and a text file that is not a recording."""
    root = tmp_path_factory.mktemp("study")
    for seed, name in enumerate(("day1/slice.h5", "day2/slice.h5", "other.dat"), start=3):
        (root / name).parent.mkdir(exist_ok=True)
        synth.synthesise(root / name, synth.SynthOptions(**SMALL, seed=seed))
    truncated_copy(root / "other.dat", root / "broken.h5")
    (root / "notes.txt").write_text("not a recording\n")
    return root


GOOD = ("day1/slice.h5", "day2/slice.h5", "other.dat")


@pytest.fixture(scope="module")
def scanned(study, tmp_path_factory) -> dict[str, Path]:
    """What `ictoscan scan` writes for each good recording."""
    out = tmp_path_factory.mktemp("scans")
    folders = {}
    for k, name in enumerate(GOOD):
        folders[name] = out / str(k)
        assert cli.main(["scan", str(study / name), "--out", str(folders[name])]) == 0
    return folders


@pytest.fixture(scope="module")
def client():
    with batch.connect(workers=2) as client:
        yield client


def assert_same_scan(folder: Path, reference: Path) -> None:
    """The folder holds what scan wrote, bit for bit, but for how the scan
    ran (its time and memory limit)."""
    for table in ("events.csv", "network_events.csv", "electrodes.csv"):
        assert (folder / table).read_bytes() == (reference / table).read_bytes()
    how = ("wall_s", "memory_limit", "passes")
    mine, theirs = (json.loads((f / "summary.json").read_text()) for f in (folder, reference))
    assert {k: v for k, v in mine.items() if k not in how} == {k: v for k, v in theirs.items() if k not in how}


def test_batch_writes_what_scan_writes_and_lists_the_broken_file(study, scanned, tmp_path):
    out = tmp_path / "out"
    done = run_cli("batch", study, "--out", out, "--workers", "2")
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == f"ictoscan: error: 1 of 4 recordings failed; see {out / 'failures.csv'}"

    rows = {Path(r["path"]).relative_to(study).as_posix(): r for r in read_rows(out / "recordings.csv")}
    assert set(rows) == {*GOOD, "broken.h5"}
    assert {name: r["folder"] for name, r in rows.items()} == {
        "day1/slice.h5": "day1-slice", "day2/slice.h5": "day2-slice", "other.dat": "other", "broken.h5": "broken"}
    expected_events, expected_network, expected_electrodes = [], [], []
    for name in sorted(GOOD, key=lambda n: str(study / n)):
        reference = scanned[name]
        assert_same_scan(out / rows[name]["folder"], reference)
        summary = json.loads((reference / "summary.json").read_text())
        row = rows[name]
        assert row["status"] == "done"
        assert (row["electrodes"], row["duration_s"], row["sampling_rate"], row["unit"], row["conversion"]) == tuple(
            str(summary[k]) for k in ("channels", "duration_s", "sampling_rate", "unit", "conversion"))
        for kind, facts in summary["kinds"].items():
            for column in batch.KIND_COLUMNS:
                assert row[f"{kind}_{column}"] == ("" if facts[column] is None else str(facts[column]))
        lines = (reference / "events.csv").read_text().splitlines()[1:]
        expected_events += [f"{study / name},{line}" for line in lines]
        expected_network += [f"{study / name},{line}" for line in (reference / "network_events.csv").read_text().splitlines()[1:]]
        expected_electrodes += [f"{study / name},{line}" for line in (reference / "electrodes.csv").read_text().splitlines()[1:]]
    assert (out / "events.csv").read_text().splitlines() == [
        "recording," + ",".join(ev.CSV_COLUMNS), *expected_events]
    assert expected_network and (out / "network_events.csv").read_text().splitlines() == [
        "recording,event,class,start_s,end_s,electrodes,share,onset_row,onset_col,recruitment_s,speed_el_s,speed_mm_s,"
        "direction_deg,fit_r2", *expected_network]
    assert expected_electrodes and (out / batch.ELECTRODES_CSV).read_text().splitlines() == [
        "recording," + ",".join(electrodes.COLUMNS), *expected_electrodes]
    assert rows["broken.h5"]["status"] == "failed"
    failures = read_rows(out / "failures.csv")
    assert [f["recording"] for f in failures] == [str(study / "broken.h5")]
    # The path is in the recording column; the error says what is wrong, in one line.
    assert failures[0]["error"] and str(study) not in failures[0]["error"] and "\n" not in failures[0]["error"]


def test_resume_skips_what_is_complete_and_rescans_what_changed(study, client, tmp_path):
    out = tmp_path / "out"
    recordings = batch.find_recordings([study])
    quiet = dict(client=client, echo=lambda line: None)
    batch.run_batch(recordings, out, **quiet)
    first = (out / "events.csv").read_bytes()
    good = {str(study / name) for name in GOOD}

    batch.run_batch(recordings, out, **quiet)
    assert statuses(out) == {**dict.fromkeys(good, "skipped"), str(study / "broken.h5"): "failed"}
    assert (out / "events.csv").read_bytes() == first

    touched = study / "day2" / "slice.h5"
    stat = touched.stat()
    try:
        os.utime(touched, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))
        batch.run_batch(recordings, out, **quiet)
    finally:
        os.utime(touched, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert {p: s for p, s in statuses(out).items() if p in good} == {
        **dict.fromkeys(good, "skipped"), str(touched): "done"}
    assert (out / "events.csv").read_bytes() == first

    outcome = batch.run_batch(recordings, out, force=True, **quiet)
    assert (outcome.done, outcome.skipped, outcome.failed) == (3, 0, 1)

    # Outputs damaged from outside, or deleted: those recordings are scanned again.
    folders = {Path(r["path"]): out / r["folder"] for r in read_rows(out / batch.RECORDINGS_CSV)}
    day1, day2, other = (study / name for name in GOOD)
    (folders[day1] / "summary.json").write_text("")
    events = folders[day2] / "events.csv"
    events.write_bytes(events.read_bytes()[:-5])
    (folders[other] / "scan.log").unlink()
    batch.run_batch(recordings, out, **quiet)
    assert {p: s for p, s in statuses(out).items() if p in good} == dict.fromkeys(good, "done")
    assert (out / "events.csv").read_bytes() == first

    # A file of the same modification time but another size has changed.
    stat = other.stat()
    try:
        with open(other, "ab") as f:
            f.write(b"\0" * 512)
        os.utime(other, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        batch.run_batch(recordings, out, **quiet)
        assert statuses(out)[str(other)] == "done"
    finally:
        os.truncate(other, stat.st_size)
        os.utime(other, ns=(stat.st_atime_ns, stat.st_mtime_ns))

    # Other outputs asked for: every recording is scanned again, and the
    # index goes with the reports.
    batch.run_batch(recordings, out, report=True, **quiet)
    assert {p: s for p, s in statuses(out).items() if p in good} == dict.fromkeys(good, "done")
    assert (out / "report.html").is_file()
    batch.run_batch(recordings, out, plot=True, **quiet)
    assert {p: s for p, s in statuses(out).items() if p in good} == dict.fromkeys(good, "done")
    assert not (out / "report.html").exists()
    assert all(not (folder / "report.html").exists() and (folder / "scan.png").is_file() for folder in folders.values()
               if folder.name != "broken")

    # Network events grouped otherwise: scanned again; a network_events.csv cut short too.
    batch.run_batch(recordings, out, plot=True, link_distance=1, **quiet)
    assert {p: s for p, s in statuses(out).items() if p in good} == dict.fromkeys(good, "done")
    assert json.loads((folders[day1] / "summary.json").read_text())["network"]["link_distance"] == 1
    table = folders[day2] / "network_events.csv"
    table.write_bytes(table.read_bytes()[:-3])
    batch.run_batch(recordings, out, plot=True, link_distance=1, **quiet)
    assert {p: s for p, s in statuses(out).items() if p in good} == {
        **dict.fromkeys(good, "skipped"), str(day2): "done"}


def test_exports_are_written_per_recording_and_a_rerun_only_exports_again(study, client, tmp_path):
    """--export mne writes each recording's annotations; a rerun
    asking for other exports writes and removes exports without scanning again."""
    from export_readers import assert_same, read_mne

    out = tmp_path / "out"
    recordings = [study / name for name in GOOD]
    lines: list[str] = []
    batch.run_batch(recordings, out, client=client, export=("mne",), echo=lines.append)
    folders = {r["path"]: out / r["folder"] for r in read_rows(out / batch.RECORDINGS_CSV)}
    assert len(folders) == len(GOOD)
    for folder in folders.values():
        assert_same(read_mne(folder / "scan-annot.txt"), folder, 1e-9)
    scan_logs = {name: (folder / "scan.log").stat().st_mtime_ns for name, folder in folders.items()}

    for export, left in ((("bids", "mne"), ["bids", "scan-annot.txt"]), ((), [])):
        lines.clear()
        outcome = batch.run_batch(recordings, out, client=client, export=export, echo=lines.append)
        assert (outcome.done, outcome.skipped) == (len(GOOD), 0)
        assert sum("exported again (not scanned)" in line for line in lines) == len(GOOD)
        for name, folder in folders.items():
            assert (folder / "scan.log").stat().st_mtime_ns == scan_logs[name]
            assert sorted(p.name for p in folder.iterdir() if p.name in ("scan.nwb", "bids", "scan-annot.txt")) == left
            outputs = json.loads((folder / "summary.json").read_text())["outputs"]
            assert outputs == ["scan.log", "events.csv", "network_events.csv", "electrodes.csv", *left, "summary.json"]
    assert batch.run_batch(recordings, out, client=client, echo=lambda line: None).skipped == len(GOOD)


def as_older_version(folder: Path) -> None:
    """Turns a scan's folder into what a version before network events wrote."""
    rows = list(csv.reader((folder / "events.csv").read_text().splitlines()))
    (folder / "events.csv").write_text("".join(",".join(row[:6]) + "\n" for row in rows))
    (folder / "network_events.csv").unlink()
    summary = json.loads((folder / "summary.json").read_text())
    del summary["network"]
    summary["outputs"].remove("network_events.csv")
    (folder / "summary.json").write_text(json.dumps(summary))


def test_folders_of_an_older_version_stay_listed_and_are_scanned_again(study, client, tmp_path):
    out = tmp_path / "out"
    quiet = dict(client=client, echo=lambda line: None)
    day1, day2 = study / GOOD[0], study / GOOD[1]
    batch.run_batch([day1, day2], out, **quiet)
    folder = out / batch.folder_names([day1, day2])[day1]
    as_older_version(folder)
    batch.run_batch([day2], out, **quiet)  # day1 not named: listed from its folder
    assert statuses(out) == {str(day1): "skipped", str(day2): "skipped"}
    rows = read_rows(out / "events.csv")
    assert {r["network_event"] for r in rows if r["recording"] == str(day1)} == {""}  # its intervals, ungrouped
    assert {r["recording"] for r in read_rows(out / "network_events.csv")} == {str(day2)}
    batch.run_batch([day1, day2], out, **quiet)  # named: its folder lacks network events, so it is scanned again
    assert statuses(out) == {str(day1): "done", str(day2): "skipped"}
    assert {r["recording"] for r in read_rows(out / "network_events.csv")} == {str(day1), str(day2)}


def test_an_interrupted_batch_finishes_the_rest_only(study, scanned, client, tmp_path):
    out = tmp_path / "out"
    recordings = [study / name for name in GOOD]

    def interrupt_after_the_first(line: str) -> None:
        if line.startswith("done"):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        batch.run_batch(recordings, out, client=client, echo=interrupt_after_the_first)
    # Every recording has its folder in the manifest; only the one finished has its fingerprint.
    manifest = json.loads((out / batch.MANIFEST).read_text())
    assert len(manifest) == 3
    first = [label for label, entry in manifest.items() if "size" in entry]
    assert len(first) == 1

    batch.run_batch(recordings, out, client=client, echo=lambda line: None)
    assert statuses(out) == {str(p): "skipped" if str(p) in first else "done" for p in recordings}
    for name in GOOD:
        assert_same_scan(out / batch.folder_names(recordings)[study / name], scanned[name])


def smallest_memory_for(recording: scanning.Recording, channels_per_pass: int) -> int:
    """The least memory (in steps of 64 KiB) whose plan holds that many channels a pass."""
    memory = 1 << 20
    while True:
        try:
            if scanning.plan(recording, memory, threads=batch.TASK_THREADS).channels_per_pass >= channels_per_pass:
                return memory
        except ValueError:
            pass
        memory += 1 << 16


def test_a_recording_split_into_electrode_groups_merges_in_channel_table_order(make_recording, client, tmp_path):
    """Twelve electrodes in four rows, the channel table shuffled, each with a
    seizure: the merged events are the single scan's, which are not in row order."""
    positions = [(r, c) for r in range(4) for c in range(3)]
    positions = [positions[k] for k in np.random.default_rng(1).permutation(len(positions))]
    counts = np.stack([seizure_channel(seed=k) for k in range(len(positions))], axis=1)
    path = Path(make_recording(counts, positions, sampling_rate=200.0, name="shuffled.h5"))
    memory = smallest_memory_for(scanning.open_recording(path), channels_per_pass=6)
    assert batch.electrode_groups(scanning.open_recording(path), memory) == [(0, 1), (2, 3)]

    single = tmp_path / "single"
    assert cli.main(["scan", str(path), "--out", str(single)]) == 0
    found = ev.read_csv(single / "events.csv")
    assert len({e.position for e in found}) == 12
    assert [e.row for e in found] != sorted(e.row for e in found)

    out = tmp_path / "out"
    batch.run_batch([path], out, client=client, memory=memory, echo=lambda line: None)
    assert (out / "shuffled" / "events.csv").read_bytes() == (single / "events.csv").read_bytes()
    # grouped over every electrode, not per group: the seizures of all rows are one network event
    assert (out / "shuffled" / "network_events.csv").read_bytes() == (single / "network_events.csv").read_bytes()
    assert {e.network_event for e in found} == {1}
    assert "2 passes over the file" in (out / "shuffled" / "scan.log").read_text()


@pytest.fixture(scope="module")
def slow_study(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("slow")
    for seed in range(4):
        synth.synthesise(root / f"r{seed}.h5", synth.SynthOptions(**SLOW, seed=seed))
    return root


def kill_a_busy_worker(client, killed: list[tuple[str, int]], timeout_s: float = 120.0) -> None:
    """Kills (SIGKILL) the process of the first worker seen running a scan."""
    pids = client.run(os.getpid)
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        busy = [w for w, keys in client.processing().items() if any(str(k).startswith("scan-") for k in keys)]
        if busy:
            time.sleep(0.2)
            os.kill(pids[busy[0]], signal.SIGKILL)
            killed.append((busy[0], pids[busy[0]]))
            return
        time.sleep(0.01)


def test_a_worker_killed_while_scanning_changes_nothing(slow_study, client, tmp_path):
    recordings = batch.find_recordings([slow_study])
    reference = tmp_path / "reference"
    for path in recordings:
        assert cli.main(["scan", str(path), "--out", str(reference / path.stem)]) == 0

    killed: list[tuple[str, int]] = []
    lines: list[str] = []
    killer = threading.Thread(target=kill_a_busy_worker, args=(client, killed))
    killer.start()
    try:
        outcome = batch.run_batch(recordings, tmp_path / "out", client=client, echo=lines.append)
    finally:
        killer.join()
    assert len(killed) == 1
    assert (outcome.done, outcome.failed) == (4, 0)
    for path in recordings:
        assert_same_scan(tmp_path / "out" / path.stem, reference / path.stem)
    # The batch says so, naming what the worker was scanning; its task ran again.
    address, pid = killed[0]
    said = [line for line in lines if line.startswith(f"worker {address} lost while scanning r")]
    assert len(said) == 1 and said[0].endswith("; its tasks run again on the others"), lines
    assert sum(line.startswith("done") for line in lines) == 4
    client.wait_for_workers(2, timeout=60)
    assert pid not in client.run(os.getpid).values()


@pytest.fixture
def own_cluster(tmp_path):
    """A scheduler and a worker of one thread, each a process of its own
    (so that a test can kill or stop the scheduler); yields the scheduler's
    address and process."""
    started: list[subprocess.Popen] = []
    scheduler_file = tmp_path / "scheduler.json"

    def start(module: str, *args: str) -> subprocess.Popen:
        started.append(subprocess.Popen([sys.executable, "-m", f"distributed.cli.{module}", *args,
                                         "--scheduler-file", str(scheduler_file)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=environment()))
        return started[-1]

    try:
        scheduler = start("dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard")
        deadline = time.monotonic() + 60
        while not scheduler_file.is_file() or not scheduler_file.read_text().strip():
            assert time.monotonic() < deadline and scheduler.poll() is None, "the scheduler did not start"
            time.sleep(0.1)
        address = json.loads(scheduler_file.read_text())["address"]
        start("dask_worker", "--nthreads", "1", "--no-nanny", "--no-dashboard", "--death-timeout", "60")
        yield address, scheduler
    finally:
        for process in reversed(started):
            process.send_signal(signal.SIGCONT)
            process.kill()
            process.wait(timeout=60)


def test_a_lost_cluster_leaves_the_rest_unscanned_and_says_so(slow_study, own_cluster, tmp_path):
    """The scheduler killed once a recording is done: the batch says the
    cluster was lost, lists no recording as failed for it, and a rerun
    scans what is left."""
    address, scheduler = own_cluster
    out = tmp_path / "out"
    child = subprocess.Popen([sys.executable, "-m", "ictoscan_tools", "batch", str(slow_study), "--out", str(out),
                              "--scheduler", address], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=environment(PYTHONUNBUFFERED="1"))
    try:
        lines = []
        for line in child.stdout:
            lines.append(line)
            if line.startswith("done"):
                scheduler.kill()
                break
        stdout, stderr = child.communicate(timeout=180)
    finally:
        child.kill()
    lines += stdout.splitlines(keepends=True)
    done = sum(line.startswith("done") for line in lines)
    assert child.returncode == 1, stderr
    assert stderr.splitlines() == [
        f"ictoscan: error: the cluster was lost (its scheduler is gone); {4 - done} recording"
        f"{'s were' if 4 - done > 1 else ' was'} not scanned (a rerun scans them)"], stderr
    assert list(statuses(out).values()) == ["done"] * done
    assert not (out / batch.FAILURES_CSV).exists() or read_rows(out / batch.FAILURES_CSV) == []

    with batch.connect(workers=1) as client:
        outcome = batch.run_batch(batch.find_recordings([slow_study]), out, client, echo=lambda line: None)
    assert (outcome.done, outcome.skipped, outcome.failed) == (4 - done, done, 0)


def test_a_frozen_scheduler_is_waited_for_visibly_then_given_up(slow_study, own_cluster, tmp_path, monkeypatch):
    """The scheduler stopped (SIGSTOP) once a recording is done: a line
    while the batch waits, then the cluster is given up, in bounded time."""
    address, scheduler = own_cluster
    monkeypatch.setattr(runner, "WATCH_S", 0.5)
    monkeypatch.setattr(runner, "SCHEDULER_ANSWER_S", 1.0)
    monkeypatch.setattr(runner, "SCHEDULER_PATIENCE_S", 3.0)
    lines: list[str] = []

    def stop_after_the_first(line: str) -> None:
        lines.append(line)
        if line.startswith("done") and sum(seen.startswith("done") for seen in lines) == 1:
            scheduler.send_signal(signal.SIGSTOP)

    started = time.monotonic()
    with batch.connect(scheduler=address) as client:
        with pytest.raises(batch.ClusterLost) as lost:
            batch.run_batch(batch.find_recordings([slow_study]), tmp_path / "out", client, echo=stop_after_the_first)
        scheduler.kill()  # so that closing the client does not wait for it
    assert time.monotonic() - started < 120
    waits = [line for line in lines if line.startswith("the scheduler has not answered for")]
    assert waits[:2] == ["the scheduler has not answered for 1 s; waiting (Ctrl-C stops the batch)",
                         "the scheduler has not answered for 2 s; waiting (Ctrl-C stops the batch)"], lines
    assert str(lost.value).startswith("the cluster was lost (its scheduler has not answered for 3 s); ")
    assert all(status == "done" for status in statuses(tmp_path / "out").values())


def test_a_result_held_back_by_a_frozen_scheduler_is_waited_for_visibly_then_given_up(monkeypatch):
    """A task ended, but the scheduler that says where its result is stopped
    answering: the batch waits visibly, in bounded steps, then gives the cluster up."""
    monkeypatch.setattr(runner, "SCHEDULER_ANSWER_S", 1.0)
    monkeypatch.setattr(runner, "SCHEDULER_PATIENCE_S", 3.0)

    def unanswered(client, timeout_s):
        raise TimeoutError

    def held_back(timeout_s):
        assert timeout_s is not None, "a fetch without a timeout would wait for ever"
        raise TimeoutError

    monkeypatch.setattr(runner, "ping_scheduler", unanswered)
    lines: list[str] = []
    bar = BatchProgress(1, 0, lines.append, io.StringIO())
    with pytest.raises(batch.ClusterLost, match=r"^the cluster was lost \(its scheduler has not answered for 3 s\)$"):
        runner._fetched(SimpleNamespace(status="running"), bar, held_back)
    assert lines == [f"the scheduler has not answered for {s} s; waiting (Ctrl-C stops the batch)" for s in (1, 2)]


def test_files_are_recognised_by_signature_whatever_their_name(study, tmp_path):
    import h5py

    with h5py.File(tmp_path / "with_user_block.bin", "w", userblock_size=512) as f:
        f["x"] = np.zeros(3)
    (tmp_path / "short").write_bytes(b"\x89HD")
    assert batch.is_hdf5(tmp_path / "with_user_block.bin")
    assert not batch.is_hdf5(tmp_path / "short")
    assert batch.find_recordings([study]) == sorted(study / n for n in (*GOOD, "broken.h5"))
    named = study / "notes.txt"
    assert batch.find_recordings([named, study / "other.dat", named]) == [named, study / "other.dat"]


@pytest.mark.parametrize(
    "paths, names",
    [
        (["/a/x.h5", "/a/y.h5"], ["x", "y"]),
        (["/d1/s/x.h5", "/d2/s/x.h5"], ["d1-s-x", "d2-s-x"]),
        (["/d1/x.h5", "/d2/x.h5", "/d2/y.h5"], ["d1-x", "d2-x", "y"]),
        (["/a/x.h5", "/a/x.dat"], ["x", "x-2"]),
        (["/a/events.csv.h5"], ["a-events.csv"]),
    ],
)
def test_folder_names_are_unique_and_readable(paths, names):
    paths = [Path(p) for p in paths]
    assert list(batch.folder_names(paths).values()) == names


@pytest.mark.parametrize(
    "address, message",
    [
        ("nonsense", "cannot reach the scheduler at nonsense: "),
        ("tcp://127.0.0.1:1", "cannot reach the scheduler at tcp://127.0.0.1:1: "),
    ],
)
def test_an_unreachable_scheduler_is_one_line(study, tmp_path, address, message):
    done = run_cli("batch", study, "--out", tmp_path, "--scheduler", address,
                   env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "1s"})
    assert done.returncode == 1
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("ictoscan: error: " + message), done.stderr


def test_a_plate_is_scanned_well_by_well(client, tmp_path):
    plate = tmp_path / "plate.h5"
    synth.synthesise(plate, synth.SynthOptions(**SMALL, seed=5, layout=synth.WELLS, wells=2))
    out = tmp_path / "out"
    outcome = batch.run_batch([plate], out, client, report=True, echo=lambda line: None)
    assert (outcome.done, outcome.failed) == (2, 0)
    index = (out / "report.html").read_text()
    assert all(f'"plate/{well}/report.html"' in index for well in ("Well_A1", "Well_A2"))
    assert (out / "plate" / "Well_A2" / "report.html").is_file()
    rows = read_rows(out / batch.RECORDINGS_CSV)
    assert [(r["path"], r["folder"]) for r in rows] == [
        (f"{plate} Well_A1", "plate/Well_A1"), (f"{plate} Well_A2", "plate/Well_A2")]
    expected = {well.well: scanning.scan(well).events for well in scanning.open_recordings(plate)}
    assert any(expected.values())  # activity was found, so equal lists are not both empty
    for well, events in expected.items():
        assert ev.read_csv(out / "plate" / well / "events.csv") == events
        assert (out / "plate" / well / "network_events.csv").is_file()
    assert {r["recording"] for r in read_rows(out / batch.NETWORK_EVENTS_CSV)} <= {r["path"] for r in rows}
    resumed = batch.run_batch([plate], out, client, report=True, echo=lambda line: None)
    assert resumed.skipped == 2
