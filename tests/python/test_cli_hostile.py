"""Every command over every recording of the hostile-input table: it either
works, or ends with one line on standard error that names the file, and a
non-zero exit status; never a traceback.

The commands run in this process, with ICTOSCAN_DEBUG set so that the
command's last-resort handler re-raises: an exception nobody anticipated
fails the test instead of being turned into a line. The table itself runs the
native code in child processes (test_hostile.py), so a crash there is caught
there."""

from __future__ import annotations

import csv
from pathlib import Path

import pytest

from ictoscan_tools import cli
from test_hostile import FILE_CASES, LAYOUT_CASES, VALUE_CASES

pytest.importorskip("_ictoscan_engine")

COMMANDS = {
    "scan": lambda rec, out: ["scan", rec, "--out", out],
    "scan --plot --report": lambda rec, out: ["scan", rec, "--out", out, "--plot", "--report"],
    "trace": lambda rec, out: ["trace", rec, "--channel", "0,0", "--plot", "--out", out],
}
CASES = [pytest.param(case.values[0], id=case.id) for case in FILE_CASES + LAYOUT_CASES + VALUE_CASES]


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("build", CASES)
def test_one_line_never_a_traceback(make_recording, tmp_path, capfd, monkeypatch, build, command):
    monkeypatch.setenv("ICTOSCAN_DEBUG", "1")
    recording = build(make_recording, tmp_path)
    out = tmp_path / "out"
    status = cli.main([str(a) for a in COMMANDS[command](recording, out)])
    captured = capfd.readouterr()
    if status == 0:
        assert captured.err == ""
        return
    lines = captured.err.splitlines()
    assert len(lines) == 1, captured.err
    assert lines[0].startswith("ictoscan: error: ")
    assert Path(recording).name in lines[0] or (recording == "" and "no such file" in lines[0]), lines[0]
    assert not (out / "summary.json").exists()


def test_the_table_reaches_the_errors_it_should(make_recording, tmp_path, capfd):
    """A few rows with the line they must give, so that the table above cannot
    pass by every command accepting everything."""
    rows = {case.id: case.values[0] for case in FILE_CASES + LAYOUT_CASES + VALUE_CASES}
    expected = {
        "missing": "missing.h5: no such file",
        "not HDF5": "not-a-recording.h5: not an HDF5 file",
        "no Raw": "not a recording (no /3BData/Raw)",
        "2-D raw": "Unexpected number of dimensions in raw data",
        "sampling rate 0.0": "SamplingRate is 0, not a usable rate",
        "string SamplingRate": "SamplingRate is not a number",
    }
    for case, message in expected.items():
        status = cli.main(["scan", rows[case](make_recording, tmp_path), "--out", str(tmp_path / "out")])
        err = capfd.readouterr().err
        assert status == 1 and message in err, (case, err)


def test_batch_over_the_table_lists_each_bad_recording_in_one_line(make_recording, tmp_path, capfd, monkeypatch):
    pytest.importorskip("dask.distributed")
    monkeypatch.setenv("ICTOSCAN_DEBUG", "1")
    recordings = {str(Path(case.values[0](make_recording, tmp_path))) for case in FILE_CASES + LAYOUT_CASES + VALUE_CASES}
    files = sorted(p for p in recordings if Path(p).is_file())
    out = tmp_path / "batch"
    status = cli.main(["batch", *files, "--out", str(out), "--workers", "1"])
    err = capfd.readouterr().err
    assert "Traceback" not in err
    with open(out / "failures.csv", newline="") as f:
        failures = list(csv.DictReader(f))
    assert status == 1 and err.splitlines()[-1].endswith(f"{len(failures)} of {len(files)} recordings failed; "
                                                           f"see {out / 'failures.csv'}")
    # The recording column names the file; its error says what is wrong, in one line, without repeating the path.
    assert failures and all(len(row["error"].splitlines()) == 1 and row["error"] and row["recording"] not in row["error"]
                            for row in failures)
