"""Event table, CSV round trip, summary and planted-versus-detected scoring."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

from ictoscan_tools import events as ev
from ictoscan_tools import scanning
from ictoscan_tools.synthetic import layout, scoring, synth


def channel(row, col, sz=(), dis=(), se=()):
    result = SimpleNamespace(SzTimes=[list(i) for i in sz], DischargeTimes=[list(i) for i in dis], SETimes=[list(i) for i in se])
    return SimpleNamespace(Row=row, Col=col, result=result)


RESULTS = [
    channel(0, 0),
    channel(0, 1, sz=[(150.0, 180.0, 2.0)], dis=[(140.0, 143.0, 1.0), (200.0, 202.5, 1.5)]),
    channel(1, 0, se=[(150.0, 470.0, 3.0)]),
]


def test_events_flatten_channel_then_kind_then_start():
    assert [(e.position, e.kind, e.start_s) for e in ev.events_of(RESULTS)] == [
        ((0, 1), "seizure", 150.0),
        ((0, 1), "discharge", 140.0),
        ((0, 1), "discharge", 200.0),
        ((1, 0), "status_epilepticus", 150.0),
    ]


def test_csv_round_trips_exactly(tmp_path):
    found = ev.events_of(RESULTS) + [ev.Event(-1, 7, "discharge", 0.1 + 0.2, 1 / 3, 1e-300, network_event=12),
                                     ev.Event(2, 3, "seizure", 150.0, 150.0, 2.5, 1e-7 / 3, None, 1, None),
                                     ev.Event(2, 3, "seizure", 160.0, 181.5, 2.5, 0.3, 44.0 / 7, 12, 12 / 21.5, 3)]
    ev.write_csv(found, tmp_path / "events.csv")
    lines = (tmp_path / "events.csv").read_text().splitlines()
    assert lines[0] == "row,col,kind,start_s,end_s,mean_variance,peak_abs,line_length,spikes,spike_rate_hz,network_event"
    assert lines[1].endswith(",2.0,,,,,")  # not measured, not grouped: empty cells
    assert lines[-3].endswith(",,,,,12")
    assert lines[-2].endswith(",1,,")  # an interval of one sample has no rates
    assert ev.read_csv(tmp_path / "events.csv") == found


@pytest.mark.parametrize("header, row, event", [
    # Before measures and network events, events.csv ended with mean_variance.
    ("row,col,kind,start_s,end_s,mean_variance", "0,1,seizure,150.0,180.0,2.0", ev.Event(0, 1, "seizure", 150.0, 180.0, 2.0)),
    ("row,col,kind,start_s,end_s,mean_variance,network_event", "0,1,seizure,150.0,180.0,2.0,4",
     ev.Event(0, 1, "seizure", 150.0, 180.0, 2.0, network_event=4)),
    ("row,col,kind,start_s,end_s,mean_variance,peak_abs,line_length,spikes,spike_rate_hz", "0,1,seizure,150.0,180.0,2.0,0.5,3.0,6,0.2",
     ev.Event(0, 1, "seizure", 150.0, 180.0, 2.0, 0.5, 3.0, 6, 0.2)),
])
def test_a_table_of_an_older_version_still_reads(tmp_path, header, row, event):
    path = tmp_path / "events.csv"
    path.write_text(f"{header}\n{row}\n")
    assert ev.readable_header(header.split(","))
    assert ev.read_csv(path) == [event]


def test_headers_of_no_version_are_refused():
    assert not ev.readable_header(["row", "col", "kind", "start_s", "end_s"])
    assert not ev.readable_header([*ev.CSV_COLUMNS[:6], "something_else"])
    assert not ev.readable_header([*ev.CSV_COLUMNS, "network_event"])
    assert not ev.readable_header([*ev.CSV_COLUMNS[:6], "network_event", "peak_abs"])


def test_summary():
    summary = ev.summarise(ev.events_of(RESULTS), 3, "r.h5", 600.0)
    assert summary["channels_with_events"] == 2
    assert summary["kinds"]["discharge"] == {
        "intervals": 2, "channels": 1, "total_s": 5.5, "earliest_onset_s": 140.0, "earliest_channel": [0, 1]
    }
    assert summary["kinds"]["seizure"]["earliest_onset_s"] == 150.0
    table = ev.format_summary(summary)
    assert "140.00 s at (0,1)" in table and "status_epilepticus" in table


def test_electrode_maps():
    found = ev.events_of(RESULTS)
    assert ev.seizure_fraction(found, 600.0) == {(0, 1): pytest.approx(0.05), (1, 0): pytest.approx(320 / 600)}
    assert ev.first_onsets(found) == {(0, 1): 140.0, (1, 0): 150.0}


def truth_of(*channels):
    return synth.GroundTruth("r.h5", 1000.0, 600000, 2, 2, 0, True, list(channels))


def planted(row, col, role, *events):
    return synth.PlantedChannel(row, col, role, 15.0, [synth.PlantedEvent(*e) for e in events])


TRUTH = truth_of(
    planted(0, 0, "seizure", ("seizure", 150.0, 180.0), ("seizure", 300.0, 340.0), ("spike", 599.5, 599.6)),
    planted(0, 1, "discharge", ("discharge", 140.0, 143.0), ("discharge", 200.0, 202.0), ("discharge", 260.0, 262.0)),
    planted(1, 0, "quiet"),
    planted(1, 1, "quiet"),
)


@pytest.mark.parametrize(
    "detected, expected, targets_met",
    [
        # everything found, nothing else
        ([(0, 0, "seizure", 149.0, 181.0), (0, 0, "seizure", 301.0, 339.0), (0, 1, "discharge", 140.5, 142.0),
          (0, 1, "discharge", 199.0, 200.0), (0, 1, "discharge", 262.0, 263.0)],
         {"seizure": (2, 2, 2, 2), "discharge": (3, 3, 3, 3), "status_epilepticus": (0, 0, 0, 0)}, True),
        # one seizure missed; a discharge reported as seizure counts for neither kind
        ([(0, 0, "seizure", 150.0, 180.0), (0, 1, "seizure", 140.0, 143.0), (0, 1, "discharge", 200.0, 202.0),
          (0, 1, "discharge", 260.0, 262.0)],
         {"seizure": (2, 1, 2, 1), "discharge": (3, 2, 2, 2), "status_epilepticus": (0, 0, 0, 0)}, False),
        # the right interval on the wrong electrode is no match; touching intervals are
        ([(0, 1, "seizure", 150.0, 180.0), (0, 0, "seizure", 180.0, 190.0), (0, 0, "seizure", 340.0, 341.0),
          (0, 1, "discharge", 143.0, 144.0), (0, 1, "discharge", 202.0, 203.0), (0, 1, "discharge", 262.0, 262.0),
          (0, 1, "discharge", 500.0, 501.0)],
         {"seizure": (2, 2, 3, 2), "discharge": (3, 3, 4, 3), "status_epilepticus": (0, 0, 0, 0)}, True),
    ],
)
def test_scores(detected, expected, targets_met):
    found = [ev.Event(r, c, k, s, e, 0.0) for r, c, k, s, e in detected]
    scores = scoring.score(TRUTH, found)
    assert {s.kind: (s.planted, s.found, s.detected, s.matched) for s in scores} == expected
    assert scoring.meets_targets(scores, scoring.noisy_quiet_channels(TRUTH, found)) is targets_met


def test_events_on_quiet_channels_fail_the_targets():
    found = [ev.Event(0, 0, "seizure", 150.0, 180.0, 0.0), ev.Event(0, 0, "seizure", 300.0, 340.0, 0.0),
             ev.Event(0, 1, "discharge", 140.0, 143.0, 0.0), ev.Event(0, 1, "discharge", 200.0, 202.0, 0.0),
             ev.Event(0, 1, "discharge", 260.0, 262.0, 0.0), ev.Event(1, 1, "discharge", 10.0, 10.1, 0.0)]
    noisy = scoring.noisy_quiet_channels(TRUTH, found)
    assert noisy == [(1, 1)]
    assert not scoring.meets_targets(scoring.score(TRUTH, found), noisy)
    assert "quiet channels reporting events: 1 of 2" in scoring.format_scores(scoring.score(TRUTH, found), noisy, 2)


def test_ninety_percent_of_discharges_is_enough():
    scores = [scoring.KindScore("seizure", 3, 3, 3, 3), scoring.KindScore("discharge", 10, 9, 9, 9),
              scoring.KindScore("status_epilepticus", 0, 0, 0, 0)]
    assert scoring.meets_targets(scores, [])
    assert not scoring.meets_targets([*scores[:1], scoring.KindScore("discharge", 10, 8, 8, 8)], [])


@pytest.mark.parametrize(
    "calibration",
    [
        layout.DEFAULT_CALIBRATION,
        None,
        {"MinAnalogValue": -100.0, "MaxAnalogValue": 100.0, "MinDigitalValue": 7.0, "MaxDigitalValue": 7.0},
    ],
    ids=["calibrated", "legacy", "unusable-calibration"],
)
def test_traces_read_by_the_engine_match_the_loader(make_recording, tmp_path, calibration):
    """The trace command and the plots read channels through the engine; they
    must see the very samples processAllChannels returns."""
    ictoscan = pytest.importorskip("ictoscan")
    counts = np.random.default_rng(3).integers(-2048, 2048, size=(257, 3), dtype=np.int16)
    path = make_recording(counts, calibration=calibration)
    loaded = ictoscan.processAllChannels(path, False, str(tmp_path))
    positions = [(r.Row, r.Col) for r in loaded]
    traces = scanning.read_traces(path, positions, memory=64 << 20)
    for result in loaded:
        assert traces[(result.Row, result.Col)].tolist() == result.signal
