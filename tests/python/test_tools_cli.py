"""The ictoscan command run as a user runs it: one subprocess per command on
a small synthetic recording, and the mistakes a user can make."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from ictoscan_tools import events as ev
from ictoscan_tools import cli, electrodes, network, progress, scanning
from ictoscan_tools.outputs.atomic import partial_path
from ictoscan_tools.synthetic import scoring, synth

ictoscan = pytest.importorskip("ictoscan")
spikeloom = pytest.importorskip("spikeloom")

ROOT = Path(__file__).resolve().parents[2]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*args, cwd=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), str(ROOT)]))
    return subprocess.run([sys.executable, "-m", "ictoscan_tools", *map(str, args)], capture_output=True, text=True, env=env, cwd=cwd)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """3x3 electrodes, 9 minutes at 250 Hz: every role, status epilepticus included."""
    path = tmp_path_factory.mktemp("cli") / "small.h5"
    done = run("synth", path, "--grid", "3x3", "--fs", "250", "--minutes", "9", "--seed", "11")
    assert done.returncode == 0, done.stderr
    assert "planted:" in done.stdout
    return path


@pytest.fixture(scope="module")
def scanned(recording):
    out = recording.parent / "scan"
    done = run("scan", recording, "--out", out, "--plot", "--report")
    assert done.returncode == 0, done.stderr
    return out, done


def test_scan_writes_what_processAllChannels_found(recording, scanned, tmp_path):
    out, _ = scanned
    results = ictoscan.processAllChannels(str(recording), True, str(tmp_path))
    found = ev.events_of(results)
    grouped = network.network_events(found, [(c.Row, c.Col) for c in results])
    expected = grouped.labelled(found)
    assert expected and ev.without_measures(ev.read_csv(out / "events.csv")) == expected
    assert (out / "network_events.csv").read_text() == grouped.csv_text()
    summary = json.loads((out / "summary.json").read_text())
    assert summary["channels"] == 9
    assert sum(k["intervals"] for k in summary["kinds"].values()) == len(expected)
    assert summary["network"] == json.loads(json.dumps(grouped.summary()))
    assert summary["network"]["link_distance"] == 2 and summary["network"]["pitch_um"] is None
    assert summary["medians"] == json.loads(json.dumps(electrodes.measure_medians(ev.read_csv(out / "events.csv"))))
    assert summary["medians"]["seizure"]["spikes"] is not None


def test_scan_writes_a_row_per_electrode_quiet_ones_included(recording, scanned):
    out, done = scanned
    rows = electrodes.read_csv(out / "electrodes.csv")
    events = ev.read_csv(out / "events.csv")
    assert [(int(r["row"]), int(r["col"])) for r in rows] == [(c.row, c.col) for c in synth.load_truth(
        synth.truth_path(recording)).channels]
    quiet = [r for r in rows if all(int(r[f"{kind}_count"]) == 0 for kind in ev.KINDS)]
    assert quiet and all(r["first_onset_s"] == "" and float(r["noise_level"]) > 0 for r in quiet)
    for r in rows:
        mine = [e for e in events if e.position == (int(r["row"]), int(r["col"]))]
        assert [int(r[f"{kind}_count"]) for kind in ev.KINDS] == [sum(e.kind == kind for e in mine) for kind in ev.KINDS]
    assert "medians" in done.stdout and "line length (mV/s)" in done.stdout


def test_scan_prints_the_table_and_the_plot_is_a_png(scanned):
    out, done = scanned
    assert "status_epilepticus" in done.stdout and "earliest onset" in done.stdout
    png = (out / "scan.png").read_bytes()
    assert png.startswith(PNG_SIGNATURE) and len(png) > 10000
    assert (out / "network_events.png").read_bytes().startswith(PNG_SIGNATURE)
    assert "network events (link distance 2, no electrode pitch): " in done.stdout
    assert "  largest ictal: #" in done.stdout
    page = (out / "report.html").read_text()
    assert page.startswith("<!DOCTYPE html>") and "small.h5" in page
    data = json.loads(page.split('id="page-data">', 1)[1].split("</script>", 1)[0])
    grouped = (out / "network_events.csv").read_text().splitlines()[1:]
    assert grouped and len(data["network"]) == len(data["tables"]["network"]["rows"]) == len(grouped)
    assert data["tables"]["intervals"]["columns"][-1]["label"] == "network event"
    log = (out / "scan.log").read_text()
    assert "samples in mV, converted with the calibration attributes" in log
    assert "network events: link distance 2 electrodes, no electrode pitch given" in log
    assert "samples in mV" in done.stdout and done.stderr == ""


def test_small_recording_scores_every_planted_event(recording, scanned):
    """Known answer: on this recording the detector finds every planted
    seizure, discharge train and status-epilepticus stretch, reports nothing
    else and nothing on quiet channels."""
    out, _ = scanned
    truth = synth.load_truth(synth.truth_path(recording))
    found = ev.read_csv(out / "events.csv")
    scores = scoring.score(truth, found)
    assert {s.kind: (s.recall, s.precision) for s in scores} == {
        "seizure": (1.0, 1.0), "discharge": (1.0, 1.0), "status_epilepticus": (1.0, 1.0)
    }
    assert all(s.planted for s in scores)
    assert scoring.noisy_quiet_channels(truth, found) == []


def test_scan_without_analysis_reports_no_events(recording, tmp_path):
    done = run("scan", recording, "--out", tmp_path, "--no-analysis")
    assert done.returncode == 0, done.stderr
    assert ev.read_csv(tmp_path / "events.csv") == []
    assert not (tmp_path / "scan.png").exists()


def test_trace_reports_what_spikeloom_finds(recording, tmp_path):
    truth = synth.load_truth(synth.truth_path(recording))
    seizure = next(c for c in truth.channels if c.role == synth.SEIZURE)
    done = run("trace", recording, "--channel", f"{seizure.row},{seizure.col}", "--start", "100", "--end", "400", "--plot", "--out", tmp_path)
    assert done.returncode == 0, done.stderr
    x = scanning.read_traces(recording, [(seizure.row, seizure.col)])[(seizure.row, seizure.col)]
    analyser = spikeloom.Spikeloom(np.arange(len(x)) / 250.0, n_std_dev=5.0, distance=12, sampling_rate=250.0)
    peaks, _, slopes, _ = analyser.analyze_signal(x, 100.0, 400.0)
    assert len(peaks) > 10
    assert f": {len(peaks)} peaks, {len(slopes)} max-slope points" in done.stdout
    assert f"{peaks[0]:>12.4f}" in done.stdout
    assert (tmp_path / f"trace_{seizure.row}_{seizure.col}.png").read_bytes().startswith(PNG_SIGNATURE)


def test_a_plate_is_scanned_well_by_well(tmp_path):
    plate = tmp_path / "plate.h5"
    done = run("synth", plate, "--layout", "wells", "--wells", "2", "--grid", "3x3", "--fs", "250", "--minutes", "5",
               "--settings-form", "experiment_settings")
    assert done.returncode == 0, done.stderr
    out = tmp_path / "plate"
    done = run("scan", plate, "--out", out)
    assert done.returncode == 0, done.stderr
    wells = scanning.open_recordings(plate)
    assert [w.well for w in wells] == ["Well_A1", "Well_A2"]
    summary = json.loads((out / "summary.json").read_text())
    assert list(summary["wells"]) == ["Well_A1", "Well_A2"]
    for well in wells:
        assert ev.read_csv(out / well.well / "events.csv") == scanning.scan(well).events
        well_summary = json.loads((out / well.well / "summary.json").read_text())
        assert well_summary["unit"] == "µV"
        assert summary["wells"][well.well]["network_events"] == well_summary["network"]["events"]
        assert (out / well.well / "network_events.csv").is_file()
    assert any(ev.read_csv(out / w.well / "events.csv") for w in wells)
    done = run("trace", plate, "--channel", "0,0")
    assert done.returncode == 1 and "choose one with --well" in done.stderr
    done = run("trace", plate, "--channel", "0,0", "--well", "Well_A1")
    assert done.returncode == 0 and "value µV" in done.stdout, done.stderr


def test_demo_meets_its_targets(tmp_path):
    done = run("demo", "--dir", tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    comparison = done.stdout.split("planted versus detected")[1].splitlines()
    for kind in ("seizure", "discharge", "status_epilepticus"):
        line = next(l for l in comparison if l.startswith(kind + " "))
        assert line.split()[3] == "100%", line
    assert (tmp_path / "scan.png").read_bytes().startswith(PNG_SIGNATURE)


def not_hdf5(tmp_path):
    path = tmp_path / "notes.h5"
    path.write_text("not a recording\n")
    return path


def hdf5_without_layout(tmp_path):
    import h5py

    path = tmp_path / "other.h5"
    with h5py.File(path, "w") as f:
        f["data"] = np.zeros(3)
    return path


def under_a_file(tmp_path):
    (tmp_path / "plain").write_text("")
    return tmp_path / "plain" / "out"


@pytest.mark.parametrize(
    "make_args, message",
    [
        (lambda rec, tmp: ["scan", tmp / "missing.h5"], "missing.h5: no such file"),
        (lambda rec, tmp: ["trace", tmp / "missing.h5", "--channel", "0,0"], "no such file"),
        (lambda rec, tmp: ["scan", tmp], "is a directory, not a recording"),
        (lambda rec, tmp: ["scan", not_hdf5(tmp)], "not an HDF5 file"),
        (lambda rec, tmp: ["scan", hdf5_without_layout(tmp)], "other.h5: not a recording (no /3BRecInfo or /3BData, nor a root TOC"),
        (lambda rec, tmp: ["trace", rec, "--channel", "1;2"], "--channel must be two integers as A,B, not '1;2'"),
        (lambda rec, tmp: ["trace", rec, "--channel", "9,9"], "has no channel at row 9, column 9"),
        (lambda rec, tmp: ["trace", rec, "--channel", "0,0", "--start", "50", "--end", "20"], "must lie before --end"),
        (lambda rec, tmp: ["scan", rec, "--out", under_a_file(tmp)], "cannot write to"),
        (lambda rec, tmp: ["synth", under_a_file(tmp) / "x.h5"], "cannot write to"),
        (lambda rec, tmp: ["synth", tmp / "x.h5", "--grid", "0x8"], "--grid must hold 1 to 4096 electrodes"),
        (lambda rec, tmp: ["synth", tmp / "x.h5", "--fs", "-5"], "must be positive"),
    ],
)
def test_user_errors_end_with_one_line(recording, tmp_path, make_args, message):
    done = run(*make_args(recording, tmp_path))
    assert done.returncode != 0
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("ictoscan") and message in lines[0]


@pytest.mark.parametrize(
    "done, total, elapsed, expected",
    [
        (0, 64, 3.0, "[..............................]   0/64 channels  reading 0:03"),
        (16, 64, 8.0, "[#######.......................]  16/64 channels  2.0 ch/s  0:24 left"),
        (64, 64, 32.0, "[##############################]  64/64 channels  2.0 ch/s  0:00 left"),
    ],
)
def test_progress_line(done, total, elapsed, expected):
    assert progress.progress_line(done, total, elapsed) == expected


def test_progress_line_with_bytes():
    line = progress.progress_line(16, 64, 8.0, 1_500_000_000, 6_000_000_000)
    assert line == "[#######.......................]  16/64 channels  2.0 ch/s  1.5/6.0 GB read  0:24 left"


def test_a_rerun_leaves_only_its_own_outputs(recording, scanned, tmp_path):
    """A scan without --plot and --report over a folder of one with them:
    no picture or report of the earlier scan stays beside the new tables."""
    out = tmp_path / "out"
    assert run("scan", recording, "--out", out, "--plot", "--report").returncode == 0
    assert (out / "network_events.png").is_file()
    partial_path(out / "events.csv").write_text("left by an interrupted run")
    done = run("scan", recording, "--out", out)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in out.iterdir()) == [
        "electrodes.csv", "events.csv", "network_events.csv", "scan.log", "summary.json"]
    assert json.loads((out / "summary.json").read_text())["outputs"] == [
        "scan.log", "events.csv", "network_events.csv", "electrodes.csv", "summary.json"]


def test_a_failed_scan_leaves_no_outputs_of_an_earlier_one(recording, tmp_path):
    out = tmp_path / "out"
    assert run("scan", recording, "--out", out, "--plot").returncode == 0
    done = run("scan", recording, "--out", out, "--memory", "1K")
    assert done.returncode == 1 and "give more with --memory" in done.stderr
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("text, size", [("512M", 512 << 20), ("8G", 8 << 30), ("1.5GiB", 3 << 29), ("64kb", 1 << 16),
                                        ("1000000", 1_000_000), (" 2 T ", 2 << 40)])
def test_sizes_count_in_powers_of_1024(text, size):
    assert scanning.parse_size(text) == size


@pytest.mark.parametrize("text", ["", "G", "8X", "-1G", "0", "0.0001"])
def test_what_is_not_a_size_is_refused(text):
    with pytest.raises(ValueError):
        scanning.parse_size(text)


@pytest.mark.parametrize("size, text", [(512 << 20, "512M"), (8 << 30, "8G"), (3 << 29, "1.5G"), (1536, "1.5K"),
                                        (1000, "1000B"), ((1 << 30) - 1, "1024M")])
def test_sizes_are_written_in_powers_of_1024(size, text):
    assert scanning.format_size(size) == text


@pytest.mark.parametrize("args", [
    ["scan", "rec.h5", "--memory", "lots"],
    ["synth", "out.h5", "--grid", "8"],
    ["trace", "rec.h5", "--channel", "1"],
    ["frobnicate"],
    ["scan", "rec.h5", "--link-distance", "-1"],
    ["scan", "rec.h5", "--link-distance", "1.5"],
    ["batch", "recs", "--out", "o", "--link-distance", "two"],
    ["scan", "rec.h5", "--pitch-um", "0"],
    ["batch", "recs", "--out", "o", "--pitch-um", "-42"],
    ["demo", "--pitch-um", "nan"],
    ["demo", "--pitch-um", "inf"],
    ["scan", "rec.h5", "--export", "nwb,edf"],
    ["batch", "recs", "--out", "o", "--export", ""],
])
def test_a_malformed_option_exits_with_status_2_and_one_line(args, capsys):
    with pytest.raises(SystemExit) as stopped:
        cli.main(args)
    assert stopped.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("ictoscan") and len(err.splitlines()) == 1, err
    assert len(args) < 2 or args[-2] in err  # the malformed option, by name
