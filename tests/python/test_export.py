"""ictoscan export: each form written from a scan folder and read back with
its own library (pynwb, mne-bids and the BIDS rules for these files, mne),
from folders written by hand (every table; only those of older versions; an
empty scan) and from a real scan of a small synthetic recording; and the
exports scan --export writes as outputs of the scan job."""

from __future__ import annotations

import csv
import json
import os
import re
import sys
from pathlib import Path

import h5py
import numpy as np
import pytest

from ictoscan_tools import cli
from ictoscan_tools.export import (DEFAULT_NAMES, ExportError, MissingExtra, electrode_name, export_folder,
                                   export_formats, parse_formats, read_folder)
from ictoscan_tools.export.folder import INSTALL_EXTRA, name_width

from export_readers import READERS, assert_same, check_bids_rules, pynwb, read_bids, read_mne, read_nwb, tsv

ROOT = Path(__file__).resolve().parents[2]

INTERVAL_COLUMNS = ["row", "col", "kind", "start_s", "end_s", "mean_variance", "peak_abs", "line_length", "spikes",
                    "spike_rate_hz", "network_event"]
# Electrode (3, 12) makes the names two digits wide: r03c12.
INTERVALS = [
    [3, 12, "seizure", 150.004, 171.5, 0.0051, 0.81, 12.5, 40, 1.86, 1],
    [0, 1, "seizure", 150.5, 170.25, 0.0049, 0.77, 11.0, 38, 1.92, 1],
    [0, 1, "discharge", 201.125, 204.0, 0.0009, 0.4, 2.5, 5, 1.74, ""],
    [2, 2, "status_epilepticus", 150.012, 467.432, 0.0010, 0.6, 90.25, 600, 1.89, ""],
    [0, 2, "discharge", 300.1, 302.3, 0.0008, 0.35, 1.5, 4, 1.82, 2],
    [1, 2, "discharge", 300.3, 302.9, 0.0007, 0.3, 1.25, 4, 1.54, 2],
]
NETWORK_COLUMNS = ["event", "class", "start_s", "end_s", "electrodes", "share", "onset_row", "onset_col",
                   "recruitment_s", "speed_el_s", "speed_mm_s", "direction_deg", "fit_r2"]
NETWORK = [
    [1, "ictal", 150.004, 171.5, 2, 0.2, 3, 12, 0.496, "", "", "", ""],
    [2, "discharge", 300.1, 302.9, 2, 0.2, 0, 2, 0.2, 5.0, 0.5, 90.0, 0.99],
]
ELECTRODE_COLUMNS = ["row", "col", "seizure_intervals", "noise_level", "baseline_found"]
ELECTRODES = [[r, c, 0, 0.01 * (r + c), "True"] for r in range(4) for c in range(13) if (r, c) != (3, 0)] + [[3, 0, 0, "", "False"]]


def write_csv(path: Path, columns, rows) -> None:
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns)
        writer.writerows(rows)


def write_folder(path: Path, *, intervals=INTERVALS, columns=INTERVAL_COLUMNS, network=NETWORK, electrodes=ELECTRODES,
                 pitch_um=None, **summary) -> Path:
    """A scan folder written by hand; network=None or electrodes=None leave that table out."""
    path.mkdir(parents=True)
    write_csv(path / "events.csv", columns, [row[: len(columns)] for row in intervals])
    if network is not None:
        write_csv(path / "network_events.csv", NETWORK_COLUMNS, network)
    if electrodes is not None:
        write_csv(path / "electrodes.csv", ELECTRODE_COLUMNS, electrodes)
    facts = {"recording": str(path.parent / "missing.h5"), "duration_s": 540.0, "channels": len(ELECTRODES),
             "unit": "mV", "conversion": "calibration attributes", "sampling_rate": 250.0, "memory_limit": 1 << 30,
             "passes": 1, "version": "0.1.0", **summary}
    if network is not None:
        facts["network"] = {"link_distance": 2, "pitch_um": pitch_um}
    (path / "summary.json").write_text(json.dumps(facts), encoding="utf-8")
    return path


def old_folder(path: Path) -> Path:
    """A folder of the first version: events.csv with its six columns and summary.json, nothing else."""
    return write_folder(path, columns=INTERVAL_COLUMNS[:6], network=None, electrodes=None)


def empty_folder(path: Path) -> Path:
    return write_folder(path, intervals=[], columns=INTERVAL_COLUMNS[:6], network=None, electrodes=None)


@pytest.fixture(scope="module")
def scanned(tmp_path_factory) -> Path:
    """A real scan folder: 3x3 electrodes, 9 minutes at 250 Hz, every kind of interval."""
    pytest.importorskip("ictoscan")
    where = tmp_path_factory.mktemp("real")
    assert cli.main(["synth", str(where / "small.h5"), "--grid", "3x3", "--fs", "250", "--minutes", "9", "--seed", "11"]) == 0
    assert cli.main(["scan", str(where / "small.h5"), "--out", str(where / "scan")]) == 0
    return where / "scan"


FOLDERS = {
    "every table": write_folder,
    "old tables only": old_folder,
    "empty scan": empty_folder,
}


@pytest.fixture(params=[*FOLDERS, "real scan"])
def folder(request, tmp_path) -> Path:
    if request.param == "real scan":
        return request.getfixturevalue("scanned")
    return FOLDERS[request.param](tmp_path / "scan")


# --- each form, read back with its own library ----------------------------------------


@pytest.mark.parametrize("to", sorted(READERS))
def test_every_interval_and_network_event_reads_back(folder, to, tmp_path):
    reader, tolerance = READERS[to]
    written = export_folder(folder, to, tmp_path / "out" / DEFAULT_NAMES[to])
    assert written == tmp_path / "out" / DEFAULT_NAMES[to]
    assert_same(reader(written), folder, tolerance)
    assert not list(written.parent.glob(".partial-*")) and not list(written.parent.glob("*.partial"))


def test_the_hand_written_folder_has_what_the_round_trip_needs(tmp_path):
    """Guards the fixture: network events over several electrodes, an empty
    network cell, an electrode named with two digits."""
    f = read_folder(write_folder(tmp_path / "scan"))
    assert [n.members for n in f.network_events] == [((0, 1), (3, 12)), ((0, 2), (1, 2))]
    assert f.name_of((3, 12)) == "r03c12" and f.network_events[0].measures["speed_mm_s"] is None
    assert f.tables == ("events.csv", "network_events.csv", "electrodes.csv")


@pytest.mark.parametrize("make", [old_folder, empty_folder])
def test_a_folder_without_the_newer_tables_exports_what_it_has(make, tmp_path):
    scan = make(tmp_path / "scan")
    bids = export_folder(scan, "bids")
    header = tsv(bids / "events.tsv")[0]
    assert header == ["onset", "duration", "trial_type", "channel", "mean_variance"]
    assert tsv(bids / "channels.tsv")[0] == ["name", "type", "units", "sampling_frequency", "description", "row", "column"]
    with pynwb.NWBHDF5IO(str(export_folder(scan, "nwb")), "r") as io:
        nwb = io.read()
        assert "network_events" not in nwb.intervals
        columns = set(nwb.intervals["detected_intervals"].colnames)
        assert {"start_time", "stop_time", "kind", "mean_variance", "network_event"} <= columns
        # An empty scan of an older version knows no electrode: no electrodes table to refer to.
        assert ("electrode" in columns) == (nwb.electrodes is not None) == (make is old_folder)


def test_the_mne_fif_form_holds_the_times_to_its_32_bit_precision(tmp_path):
    scan = write_folder(tmp_path / "scan")
    assert_same(read_mne(export_folder(scan, "mne", tmp_path / "x-annot.fif")), scan, tolerance=1e-4)
    with pytest.raises(ExportError, match="x.csv: MNE annotations are saved under a name ending in .txt"):
        export_folder(scan, "mne", tmp_path / "x.csv")


# --- NWB ---------------------------------------------------------------------------------


def test_nwb_holds_the_electrodes_measures_and_facts(tmp_path):
    scan = write_folder(tmp_path / "scan", pitch_um=100)
    with pynwb.NWBHDF5IO(str(export_folder(scan, "nwb")), "r") as io:
        nwb = io.read()
        electrodes = nwb.electrodes.to_dataframe()
        assert len(electrodes) == len(ELECTRODES)
        corner = electrodes[electrodes["label"] == "r03c12"].iloc[0]
        assert (corner["row"], corner["column"], corner["rel_x"], corner["rel_y"]) == (3, 12, 1200.0, 300.0)
        assert np.isnan(electrodes[electrodes["label"] == "r03c00"].iloc[0]["noise_level"])
        assert set(electrodes["baseline_found"]) == {"True", "False"}
        assert nwb.devices["array"].description.startswith("planar microelectrode array")
        intervals = nwb.intervals["detected_intervals"]
        assert list(intervals["spikes"].data[:]) == [row[8] for row in INTERVALS]
        assert list(intervals["network_event"].data[:]) == [1, 1, -1, -1, 2, 2]
        assert "(mV^2)" in intervals["mean_variance"].description and "(Hz)" in intervals["spike_rate_hz"].description
        network = nwb.intervals["network_events"]
        assert list(network.id[:]) == [1, 2] and list(network["electrode_count"].data[:]) == [2, 2]
        assert np.isnan(network["fit_r2"].data[0]) and network["fit_r2"].data[1] == 0.99
        for fact in ("program: ictoscan 0.1.0", "samples in mV, converted with the calibration attributes",
                     "memory limit: 1G (1073741824 bytes)", "electrode pitch: 100 µm"):
            assert fact in nwb.notes
        assert nwb.source_script == "ictoscan 0.1.0"


def test_nwb_without_a_pitch_has_no_positions(tmp_path):
    with pynwb.NWBHDF5IO(str(export_folder(write_folder(tmp_path / "scan"), "nwb")), "r") as io:
        nwb = io.read()
        assert "rel_x" not in nwb.electrodes.colnames and "electrode pitch: not known" in nwb.notes


def nwb_session(path: Path) -> tuple:
    with pynwb.NWBHDF5IO(str(path), "r") as io:
        nwb = io.read()
        return nwb.session_start_time, nwb.session_description, nwb.identifier


def test_nwb_session_start_is_the_recordings_date_else_its_modification_time_else_the_summarys(tmp_path):
    scan = write_folder(tmp_path / "scan", recording="rec.h5")  # relative, as scan writes it: beside the folder
    start, description, _ = nwb_session(export_folder(scan, "nwb"))
    summary_time = os.stat(scan / "summary.json").st_mtime
    assert abs(start.timestamp() - summary_time) < 1e-3 and "summary was written" in description

    recording = tmp_path / "rec.h5"
    with h5py.File(recording, "w"):
        pass
    os.utime(recording, (1_600_000_000, 1_600_000_000))
    start, description, _ = nwb_session(export_folder(scan, "nwb"))
    assert start.timestamp() == 1_600_000_000 and "modification time of rec.h5" in description

    with h5py.File(recording, "a") as f:
        f.attrs["ExperimentDateTime"] = "2021-03-04T05:06:07+01:00"
    start, description, _ = nwb_session(export_folder(scan, "nwb"))
    assert start.isoformat() == "2021-03-04T05:06:07+01:00" and "date stated in rec.h5" in description


def test_a_date_in_the_settings_json_counts_too(tmp_path):
    scan = write_folder(tmp_path / "scan", recording=str(tmp_path / "rec.h5"))
    with h5py.File(tmp_path / "rec.h5", "w") as f:
        f["ExperimentSettings"] = json.dumps({"RecordingDate": "2020-01-02T03:04:05Z", "Other": 1})
    start, _, _ = nwb_session(export_folder(scan, "nwb"))
    assert start.isoformat() == "2020-01-02T03:04:05+00:00"


def test_nwb_identifier_is_the_same_for_the_same_results_only(tmp_path):
    first = write_folder(tmp_path / "a")
    same = write_folder(tmp_path / "b", wall_s=12.5)  # another run's summary, the same tables
    other = write_folder(tmp_path / "c", intervals=INTERVALS[:-1])
    ids = [nwb_session(export_folder(scan, "nwb"))[2] for scan in (first, first, same, other)]
    assert ids[0] == ids[1] == ids[2] != ids[3]


# --- BIDS ----------------------------------------------------------------------------------


def test_bids_columns_units_and_missing_values(tmp_path):
    bids = export_folder(write_folder(tmp_path / "scan"), "bids")
    header, *rows = tsv(bids / "events.tsv")
    assert header == ["onset", "duration", "trial_type", "channel", "mean_variance", "peak_abs", "line_length", "spikes",
                      "spike_rate_hz", "network_event", "electrodes", "share", "onset_row", "onset_col", "recruitment_s",
                      "speed_el_s", "speed_mm_s", "direction_deg", "fit_r2"]
    by_type = {}
    for row in rows:
        by_type.setdefault(row[2], []).append(dict(zip(header, row)))
    ictal = by_type["network_ictal"][0]
    assert (ictal["channel"], ictal["network_event"], ictal["speed_mm_s"], ictal["mean_variance"]) == ("r00c01,r03c12", "1", "n/a", "n/a")
    assert by_type["discharge"][0]["network_event"] == "n/a"
    sidecar = json.loads((bids / "events.json").read_text(encoding="utf-8"))
    assert (sidecar["mean_variance"]["Units"], sidecar["peak_abs"]["Units"], sidecar["spike_rate_hz"]["Units"],
            sidecar["speed_mm_s"]["Units"]) == ("mV^2", "mV", "Hz", "mm/s")
    assert "Units" not in sidecar["spikes"]
    channels = tsv(bids / "channels.tsv")
    assert channels[0][-3:] == ["seizure_intervals", "noise_level", "baseline_found"]
    assert ["r03c00", "MISC", "mV", "250.0"] == channels[-1][:4] and channels[-1][-2] == "n/a"


@pytest.mark.parametrize("broken, rule", [
    (lambda rows: [rows[0][1::-1] + rows[0][2:], *rows[1:]], "onset"),
    (lambda rows: [rows[0], [*rows[1][:4], "", *rows[1][5:]], *rows[2:]], "n/a"),
    (lambda rows: [[*rows[0], "undescribed"], *([*r, "1"] for r in rows[1:])], "sidecar"),
    (lambda rows: [rows[0], [*rows[1][:3], "r09c09", *rows[1][4:]], *rows[2:]], "channel"),
])
def test_the_bids_check_catches_a_broken_events_file(broken, rule, tmp_path):
    """The check of the BIDS rules above would fail a file that breaks them."""
    bids = export_folder(write_folder(tmp_path / "scan"), "bids")
    rows = broken(tsv(bids / "events.tsv"))
    (bids / "events.tsv").write_text("\n".join("\t".join(r) for r in rows) + "\n", encoding="utf-8")
    with pytest.raises(AssertionError):
        check_bids_rules(bids)


# --- the command and its mistakes ---------------------------------------------------------


def run(capsys, *args) -> tuple[int, str, str]:
    capsys.readouterr()  # what the readers printed before
    try:
        status = cli.main([str(a) for a in args])
    except SystemExit as stop:
        status = stop.code
    out, err = capsys.readouterr()
    return status, out, err


def test_the_command_writes_each_form_into_a_path_with_spaces_and_accents(capsys, tmp_path):
    scan = write_folder(tmp_path / "scans of Émile" / "rec ü")
    status, out, err = run(capsys, "export", scan, "--to", "nwb,bids,mne")
    assert (status, err) == (0, "")
    assert out.splitlines() == [f"wrote {scan / name}" for name in ("scan.nwb", "bids", "scan-annot.txt")]
    assert_same(read_nwb(scan / "scan.nwb"), scan)
    assert_same(read_bids(scan / "bids"), scan, 1e-9)
    assert_same(read_mne(scan / "scan-annot.txt"), scan)
    target = tmp_path / "exportés ö" / "données.nwb"
    assert run(capsys, "export", scan, "--to", "nwb", "--out", target)[:2] == (0, f"wrote {target}\n")
    assert_same(read_nwb(target), scan)


def test_several_forms_go_into_the_directory_out(tmp_path):
    scan = write_folder(tmp_path / "scan")
    written = export_formats(scan, ("mne", "bids"), tmp_path / "into")
    assert written == [tmp_path / "into" / "scan-annot.txt", tmp_path / "into" / "bids"]
    assert (tmp_path / "into" / "bids" / "events.tsv").is_file()


def corrupt_events(scan: Path) -> None:
    with open(scan / "events.csv", "a", encoding="utf-8") as f:
        f.write("0,1,seizure,soon,171.5,0.1\n")


@pytest.mark.parametrize("prepare, args, status, message", [
    (None, ["--to", "nwb"], 1, "{scan}: no such folder"),
    (lambda scan: scan.mkdir(), ["--to", "nwb"], 1, "{scan}: not a finished scan folder (no summary.json)"),
    (lambda scan: (old_folder(scan), (scan / "events.csv").unlink()), ["--to", "bids"], 1,
     "{scan}: not a finished scan folder (no events.csv)"),
    (lambda scan: (old_folder(scan), corrupt_events(scan)), ["--to", "mne"], 1,
     "{scan}/events.csv: line 8: start_s is not a number: 'soon'"),
    (lambda scan: (old_folder(scan), write_csv(scan / "network_events.csv", ["event", "start_s"], [])), ["--to", "nwb"], 1,
     "{scan}/network_events.csv: no column class, end_s"),
    (lambda scan: (scan.mkdir(), (scan / "summary.json").write_text('{"wells": {"Well_A1": {"folder": "Well_A1"}}}')),
     ["--to", "nwb"], 1, "{scan}: holds the scans of the wells Well_A1; export each well's folder"),
    (old_folder, ["--to", "mne", "--out", "{scan}/x.fif"], 1, "{scan}/x.fif: MNE annotations are saved under a name ending in"),
    (old_folder, ["--to", "edf"], 2, "argument --to: export formats are a comma list of nwb, bids, mne, not 'edf'"),
    (old_folder, [], 2, "the following arguments are required: --to"),
])
def test_command_mistakes_end_with_one_line(prepare, args, status, message, capsys, tmp_path):
    scan = tmp_path / "scan ü"
    if prepare:
        prepare(scan)
    got, out, err = run(capsys, "export", scan, *(a.format(scan=scan) for a in args))
    assert (got, out) == (status, "")
    assert len(err.splitlines()) == 1 and err.startswith("ictoscan")
    assert message.format(scan=scan) in err


@pytest.mark.parametrize("to, library", [("nwb", "pynwb"), ("mne", "mne")])
def test_without_the_extra_the_command_says_what_to_install(to, library, monkeypatch, capsys, tmp_path):
    scan = old_folder(tmp_path / "scan")
    monkeypatch.setitem(sys.modules, library, None)  # import fails as if it were not installed
    with pytest.raises(MissingExtra):
        export_folder(scan, to)
    status, out, err = run(capsys, "export", scan, "--to", to)
    assert (status, out) == (1, "")
    assert err == f"ictoscan: error: exporting to {'NWB' if to == 'nwb' else 'MNE annotations'} needs {library}, " \
                  f"which is not installed: {INSTALL_EXTRA}\n"
    assert not (scan / DEFAULT_NAMES[to]).exists()


def test_the_extra_named_in_the_message_is_the_packages_own():
    pyproject = (ROOT / "pyproject.toml").read_text()
    package = re.search(r'^name = "([^"]+)"', pyproject, re.MULTILINE).group(1)
    extra = re.search(r"^(\w+) = \[[^\]]*pynwb[^\]]*mne", pyproject, re.MULTILINE).group(1)
    assert INSTALL_EXTRA == f"pip install '{package}[{extra}]'"


# --- scan --export: the exports as outputs of the scan job ---------------------------------


EXPORTED = tuple(DEFAULT_NAMES.values())


@pytest.fixture(scope="module")
def scanned_with_exports(scanned) -> Path:
    """The recording of ``scanned`` scanned again, with every export and an electrode pitch."""
    out = scanned.parent / "exported"
    assert cli.main(["scan", str(scanned.parent / "small.h5"), "--out", str(out), "--export", "nwb,bids,mne",
                     "--pitch-um", "42"]) == 0
    return out


def listed_exports(scan: Path) -> list[str]:
    """The exports and the summary itself among the outputs summary.json lists."""
    outputs = json.loads((scan / "summary.json").read_text(encoding="utf-8"))["outputs"]
    return [name for name in outputs if name in (*EXPORTED, "summary.json")]


def files_of(directory: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())}


def nwb_content(path: Path) -> dict:
    """Every dataset and attribute of an NWB file but what differs from one
    writing to the next (the file's creation date and the objects' random
    ids); references as the paths they lead to, values as text (NaN included)."""
    found = {}
    with h5py.File(path, "r") as f:
        def plain(value):
            if isinstance(value, h5py.Reference):
                return f[value].name
            if isinstance(value, np.ndarray):
                return [plain(v) for v in value.tolist()] if value.dtype == object else value.tolist()
            return value

        def visit(name: str, item) -> None:
            found.update({(name, key): repr(plain(value)) for key, value in item.attrs.items() if key != "object_id"})
            if isinstance(item, h5py.Dataset) and name != "file_create_date":
                found[name] = repr(plain(item[()]))

        visit("/", f)
        f.visititems(visit)
    return found


def test_scan_exports_what_export_writes_from_the_finished_folder(scanned_with_exports, capsys, tmp_path):
    scan = scanned_with_exports
    assert listed_exports(scan) == [*EXPORTED, "summary.json"]
    for to, (reader, tolerance) in READERS.items():
        assert_same(reader(scan / DEFAULT_NAMES[to]), scan, tolerance)
    assert run(capsys, "export", scan, "--to", "nwb,bids,mne", "--out", tmp_path)[0] == 0
    assert files_of(scan / "bids") == files_of(tmp_path / "bids")
    assert (scan / "scan-annot.txt").read_bytes() == (tmp_path / "scan-annot.txt").read_bytes()
    assert nwb_content(scan / "scan.nwb") == nwb_content(tmp_path / "scan.nwb")
    with pynwb.NWBHDF5IO(str(scan / "scan.nwb"), "r") as io:  # the scan's pitch, from its summary's network
        electrodes = io.read().electrodes.to_dataframe()
        assert list(electrodes["rel_x"]) == [42.0 * c for c in electrodes["column"]]


def test_a_rerun_keeps_only_the_exports_it_asks_for(scanned, capsys, tmp_path):
    recording, out = scanned.parent / "small.h5", tmp_path / "out"
    for export, left in (("nwb,bids,mne", EXPORTED), ("bids", ("bids",)), (None, ())):
        assert run(capsys, "scan", recording, "--out", out, *(["--export", export] if export else []))[0] == 0
        assert sorted(p.name for p in out.iterdir() if p.name in EXPORTED) == sorted(left)
        assert listed_exports(out) == [*left, "summary.json"]
        assert not list(out.glob(".partial-*"))


def test_an_export_stopped_halfway_leaves_no_outputs(scanned, monkeypatch, capsys, tmp_path):
    """Ctrl-C after events.tsv is written, before channels.tsv: neither the
    half-written bids/ nor anything of the earlier, complete run stays."""
    from ictoscan_tools.export import bids

    recording, out = scanned.parent / "small.h5", tmp_path / "out"
    assert run(capsys, "scan", recording, "--out", out, "--export", "bids")[0] == 0

    def interrupted(folder):
        assert (out / ".partial-bids" / "events.tsv").is_file()
        raise KeyboardInterrupt

    monkeypatch.setattr(bids, "channel_rows", interrupted)
    assert run(capsys, "scan", recording, "--out", out, "--export", "bids")[0] == 130
    assert list(out.iterdir()) == []


def test_each_well_of_a_plate_gets_its_exports(capsys, tmp_path):
    pytest.importorskip("ictoscan")
    plate, out = tmp_path / "plate.h5", tmp_path / "out"
    assert run(capsys, "synth", plate, "--grid", "3x3", "--fs", "250", "--minutes", "4", "--layout", "wells",
               "--wells", "2")[0] == 0
    assert run(capsys, "scan", plate, "--out", out, "--export", "mne")[0] == 0
    for well in ("Well_A1", "Well_A2"):
        assert_same(read_mne(out / well / "scan-annot.txt"), out / well, 1e-9)
    assert not (out / "scan-annot.txt").exists()


@pytest.mark.parametrize("command", ["scan", "batch"])
def test_exporting_without_the_extra_fails_before_scanning(command, scanned, monkeypatch, capsys, tmp_path):
    monkeypatch.setitem(sys.modules, "pynwb", None)  # import fails as if it were not installed
    out = tmp_path / "out"
    status, stdout, err = run(capsys, command, scanned.parent / "small.h5", "--out", out, "--export", "bids,nwb")
    assert (status, stdout) == (1, "")
    assert err == f"ictoscan: error: exporting to NWB needs pynwb, which is not installed: {INSTALL_EXTRA}\n"
    assert not out.exists()


# --- the shared parts -----------------------------------------------------------------------


@pytest.mark.parametrize("text, formats", [
    ("nwb", ("nwb",)), ("nwb,bids,mne", ("nwb", "bids", "mne")), (" MNE , nwb,mne", ("mne", "nwb")),
])
def test_parse_formats(text, formats):
    assert parse_formats(text) == formats


@pytest.mark.parametrize("text", ["", "nwb,", "nwb,edf", "csv"])
def test_parse_formats_refuses(text):
    with pytest.raises(ValueError, match="comma list of nwb, bids, mne"):
        parse_formats(text)


@pytest.mark.parametrize("positions, position, name", [
    ([(0, 0), (7, 7)], (3, 5), "r03c05"),
    ([(3, 12)], (3, 12), "r03c12"),
    ([(0, 4095)], (0, 17), "r0000c0017"),
    ([], (1, 2), "r01c02"),
])
def test_electrode_names_are_padded_to_the_grid(positions, position, name):
    assert electrode_name(*position, name_width(positions)) == name
