"""Each export form read back with its own library (pynwb and its validator,
mne-bids and the BIDS rules for these files, mne) and compared with the scan
folder's CSV tables, read with the csv module alone."""

from __future__ import annotations

import csv
import json
import warnings
from collections import Counter
from pathlib import Path

import pytest

pynwb = pytest.importorskip("pynwb")
mne = pytest.importorskip("mne")
mne_bids = pytest.importorskip("mne_bids")


def rows_of(path: Path) -> list[dict[str, str]]:
    if not path.is_file():
        return []
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def expected(scan: Path) -> list[tuple[str, tuple[str, ...], float, float]]:
    """(description, electrode names, start, end) of every interval and
    network event, read from the folder's CSV tables with the csv module alone."""
    events = rows_of(scan / "events.csv")
    indices = [int(r[c]) for r in [*events, *rows_of(scan / "electrodes.csv")] for c in ("row", "col")]
    width = max([2, *(len(str(i)) for i in indices)])
    name = lambda r: f"r{int(r['row']):0{width}d}c{int(r['col']):0{width}d}"  # noqa: E731
    found = [(r["kind"], (name(r),), float(r["start_s"]), float(r["end_s"])) for r in events]
    for n in rows_of(scan / "network_events.csv"):
        members = sorted({name(r) for r in events if r.get("network_event") == n["event"]})
        found.append((f"network_{n['class']}", tuple(members), float(n["start_s"]), float(n["end_s"])))
    return sorted(found)


def assert_same(read: list, scan: Path, tolerance: float = 0.0) -> None:
    """Every interval and network event present once, with the same kind, electrodes, start and end."""
    want = expected(scan)
    got = sorted(read)
    assert [(d, names) for d, names, *_ in got] == [(d, names) for d, names, *_ in want]
    assert Counter(d for d, *_ in got) == Counter(d for d, *_ in want)
    for (_, _, start, end), (_, _, want_start, want_end) in zip(got, want):
        assert start == pytest.approx(want_start, abs=tolerance, rel=0)
        assert end == pytest.approx(want_end, abs=tolerance, rel=0)


def read_nwb(path: Path) -> list:
    assert pynwb.validate(path=str(path)) == []
    with pynwb.NWBHDF5IO(str(path), "r") as io:
        nwb = io.read()
        labels = list(nwb.electrodes["label"].data[:]) if nwb.electrodes is not None else []
        table = nwb.intervals["detected_intervals"]
        found = []
        for k in range(len(table)):
            electrode = labels[table["electrode"].data[k]]
            found.append((table["kind"].data[k], (electrode,), table["start_time"].data[k], table["stop_time"].data[k]))
        if "network_events" in nwb.intervals:
            network = nwb.intervals["network_events"]
            for k in range(len(network)):
                members = tuple(labels[i] for i in network["electrodes"][k].index) if len(network["electrodes"][k]) else ()
                found.append((f"network_{network['class'].data[k]}", members,
                              network["start_time"].data[k], network["stop_time"].data[k]))
    return found


def read_bids(directory: Path) -> list:
    check_bids_rules(directory)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "TSV file is empty")  # an empty scan's: a header only
        kwargs = mne_bids.events_file_to_annotation_kwargs(directory / "events.tsv")
    delimiter = json.loads((directory / "events.json").read_text(encoding="utf-8"))["channel"]["Delimiter"]
    return [
        (description, tuple(extra["channel"].split(delimiter)) if extra["channel"] != "n/a" else (), onset, onset + duration)
        for onset, duration, description, extra in zip(kwargs["onset"], kwargs["duration"], kwargs["description"],
                                                        kwargs["extras"] or [{"channel": "n/a"}] * len(kwargs["onset"]))
    ]


def read_mne(path: Path) -> list:
    annotations = mne.read_annotations(path)
    return [(a["description"], tuple(a["ch_names"]), a["onset"], a["onset"] + a["duration"]) for a in annotations]


def tsv(path: Path) -> list[list[str]]:
    text = path.read_text(encoding="utf-8")
    assert text.endswith("\n") and "\r" not in text
    return [line.split("\t") for line in text[:-1].split("\n")]


def check_bids_rules(directory: Path) -> None:
    """The rules for events.tsv, channels.tsv and their sidecars: required
    columns first and in order, every row complete, n/a for a missing value,
    onset and duration numbers in seconds (duration not negative), every other
    column described in the sidecar, each event's channels listed in channels.tsv."""
    events, channels = tsv(directory / "events.tsv"), tsv(directory / "channels.tsv")
    events_json = json.loads((directory / "events.json").read_text(encoding="utf-8"))
    channels_json = json.loads((directory / "channels.json").read_text(encoding="utf-8"))
    assert events[0][:2] == ["onset", "duration"] and channels[0][:3] == ["name", "type", "units"]
    standard_events = {"onset", "duration", "trial_type", "sample", "response_time", "value", "HED", "stim_file", "channel"}
    standard_channels = {"name", "type", "units", "description", "sampling_frequency", "low_cutoff", "high_cutoff", "notch",
                         "reference", "status", "status_description"}
    for table, header_standard, sidecar in ((events, standard_events, events_json), (channels, standard_channels, channels_json)):
        header, *rows = table
        assert len(set(header)) == len(header)
        assert all(len(row) == len(header) for row in rows)
        assert all(value != "" for row in rows for value in row), "empty cells must be n/a"
        assert set(header) - header_standard <= set(sidecar), "every further column is described in the sidecar"
        assert all("Description" in sidecar[c] for c in sidecar)
    assert events_json["onset"]["Units"] == events_json["duration"]["Units"] == "s"
    header, *rows = events
    names = {row[0] for row in channels[1:]}
    delimiter = events_json["channel"]["Delimiter"]
    for row in rows:
        values = dict(zip(header, row))
        float(values["onset"])
        assert float(values["duration"]) >= 0
        assert values["trial_type"] in events_json["trial_type"]["Levels"]
        if values["channel"] != "n/a":
            assert set(values["channel"].split(delimiter)) <= names
    assert [float(row[0]) for row in rows] == sorted(float(row[0]) for row in rows), "rows sorted by onset"


# BIDS and MNE store onset and duration: an end read back is their sum, exact to rounding.
READERS = {"nwb": (read_nwb, 0.0), "bids": (read_bids, 1e-9), "mne": (read_mne, 1e-9)}
