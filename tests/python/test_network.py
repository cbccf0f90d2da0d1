"""Network events: grouping per-electrode intervals across the array, the
onset, recruitment and plane fit of each event, on small hand-made tables
with known answers; and planted waves found end to end."""

from __future__ import annotations

import math

import numpy as np
import pytest

from ictoscan_tools import network
from ictoscan_tools.events import Event

GRID = [(r, c) for r in range(8) for c in range(8)]


def iv(row, col, start, end, kind="seizure"):
    return Event(row, col, kind, float(start), float(end), 0.0)


def groups(analysis):
    """The electrodes of each network event, in event order."""
    return [sorted(e.onsets) for e in analysis.events]


def plane(direction_deg, speed, start=100.0, length=30.0, side=5, corner=(0, 0)):
    """Onsets of a plane wave over a side x side block, travelling at speed
    (electrodes/s) in direction_deg (0: towards higher columns, 90: towards
    higher rows); the earliest electrode starts at start."""
    ux, uy = math.cos(math.radians(direction_deg)), math.sin(math.radians(direction_deg))
    cells = [(corner[0] + r, corner[1] + c) for r in range(side) for c in range(side)]
    delays = {p: (p[1] * ux + p[0] * uy) / speed for p in cells}
    first = min(delays.values())
    return [iv(r, c, start + d - first, start + d - first + length) for (r, c), d in delays.items()]


# --- grouping -------------------------------------------------------------------

GROUPING_CASES = {
    "two overlapping neighbours": ([iv(0, 0, 10, 20), iv(0, 1, 15, 25)], [[(0, 0), (0, 1)]]),
    "touching ends overlap": ([iv(0, 0, 10, 20), iv(1, 1, 20, 30)], [[(0, 0), (1, 1)]]),
    "neighbours apart in time": ([iv(0, 0, 10, 20), iv(0, 1, 20.5, 30)], [[(0, 0)], [(0, 1)]]),
    "a chain": (
        [iv(0, 0, 10, 12), iv(0, 2, 11, 13), iv(0, 4, 12, 14), iv(0, 6, 13, 15)],
        [[(0, 0), (0, 2), (0, 4), (0, 6)]],
    ),
    "a chain through time": (  # the ends never overlap the first, but each link does
        [iv(3, 3, 0, 2), iv(3, 4, 1.5, 4), iv(3, 5, 3.5, 6)],
        [[(3, 3), (3, 4), (3, 5)]],
    ),
    "two foci at the link distance": ([iv(0, 0, 10, 20), iv(2, 2, 10, 20)], [[(0, 0), (2, 2)]]),
    "two foci just beyond it": ([iv(0, 0, 10, 20), iv(0, 3, 10, 20), iv(3, 0, 10, 20)], [[(0, 0)], [(0, 3)], [(3, 0)]]),
    "one electrode, two intervals apart": ([iv(4, 4, 10, 20), iv(4, 4, 40, 50)], [[(4, 4)], [(4, 4)]]),
    "a long interval bridges later ones": (
        [iv(5, 5, 0, 100), iv(5, 7, 10, 11), iv(5, 7, 50, 51), iv(7, 7, 90, 95)],
        [[(5, 5), (5, 7), (7, 7)]],
    ),
}


@pytest.mark.parametrize("intervals, expected", GROUPING_CASES.values(), ids=GROUPING_CASES.keys())
def test_grouping(intervals, expected):
    analysis = network.network_events(intervals, GRID)
    assert groups(analysis) == expected
    # every interval is labelled with the event holding its electrode, whatever the input order
    for interval, number in zip(intervals, analysis.interval_events):
        assert (interval.row, interval.col) in analysis.events[number - 1].onsets
    shuffled = network.network_events(intervals[::-1], GRID)
    assert shuffled.events == analysis.events
    assert shuffled.interval_events == analysis.interval_events[::-1]


@pytest.mark.parametrize("link_distance, expected", [(0, 3), (1, 2), (2, 1)])
def test_the_link_distance_is_chebyshev(link_distance, expected):
    intervals = [iv(0, 0, 10, 20), iv(1, 1, 10, 20), iv(3, 2, 10, 20)]
    assert len(network.network_events(intervals, GRID, link_distance=link_distance).events) == expected


def test_classes_stay_apart():
    """Seizure and status epilepticus are one (ictal) class; discharges another."""
    intervals = [iv(0, 0, 10, 40), iv(0, 1, 12, 400, "status_epilepticus"), iv(0, 2, 11, 15, "discharge"),
                 iv(1, 2, 13, 16, "discharge")]
    analysis = network.network_events(intervals, GRID)
    assert [(e.event_class, sorted(e.onsets)) for e in analysis.events] == [
        ("ictal", [(0, 0), (0, 1)]),
        ("discharge", [(0, 2), (1, 2)]),
    ]
    assert analysis.interval_events == (1, 1, 2, 2)


def test_numbered_in_order_of_start_with_ties_ictal_first():
    intervals = [iv(7, 7, 30, 35), iv(0, 0, 10, 12, "discharge"), iv(0, 7, 10, 20), iv(4, 0, 10, 11)]
    analysis = network.network_events(intervals, GRID)
    assert [(e.event, e.event_class, e.onset_position) for e in analysis.events] == [
        (1, "ictal", (0, 7)), (2, "ictal", (4, 0)), (3, "discharge", (0, 0)), (4, "ictal", (7, 7)),
    ]
    assert analysis.interval_events == (4, 3, 1, 2)


def test_grouping_matches_all_pairs_on_random_tables():
    """The sweep finds the components that comparing every pair finds."""
    rng = np.random.default_rng(3)
    for _ in range(20):
        n = int(rng.integers(1, 120))
        rows, cols = rng.integers(0, 8, n), rng.integers(0, 8, n)
        starts = np.round(rng.uniform(0, 60, n), 1)
        ends = starts + np.round(rng.uniform(0, 6, n), 1)
        link = int(rng.integers(0, 3))
        labels = network.group_intervals(rows, cols, starts, ends, link)
        near = np.maximum(abs(rows[:, None] - rows[None, :]), abs(cols[:, None] - cols[None, :])) <= link
        overlap = (starts[:, None] <= ends[None, :]) & (starts[None, :] <= ends[:, None])
        reach = near & overlap
        for _ in range(n):  # transitive closure by repeated squaring
            reach = reach | ((reach.astype(int) @ reach.astype(int)) > 0)
        assert np.array_equal(reach, labels[:, None] == labels[None, :])


# --- what each event reports ----------------------------------------------------


def test_onset_electrode_ties_take_the_lowest_row_then_column():
    intervals = [iv(2, 5, 10, 20), iv(1, 6, 10, 20), iv(1, 7, 10, 20), iv(2, 4, 11, 20)]
    event = network.network_events(intervals, GRID).events[0]
    assert event.onset_position == (1, 6)
    assert (event.start_s, event.end_s) == (10.0, 20.0)


def test_onset_is_the_earliest_start_of_the_electrode():
    intervals = [iv(0, 0, 10, 30), iv(0, 1, 12, 14), iv(0, 1, 13.5, 40), iv(0, 0, 35, 50)]
    event = network.network_events(intervals, GRID).events[0]
    assert event.onsets == {(0, 0): 10.0, (0, 1): 12.0}
    assert (event.electrodes, event.end_s) == (2, 50.0)


def test_recruitment_and_share():
    """Ten electrodes starting one second apart: 90% have started nine seconds after the first."""
    intervals = [iv(0, k % 8, 100 + k, 200, "seizure") if k < 8 else iv(1, k - 8, 100 + k, 200) for k in range(10)]
    event = network.network_events(intervals, GRID).events[0]
    assert event.recruitment_s == 8.0  # the 9th of 10
    assert event.share == 10 / 64
    single = network.network_events([iv(3, 3, 5, 9)], GRID).events[0]
    assert (single.recruitment_s, single.share, single.fit_r2, single.speed_el_s) == (0.0, 1 / 64, None, None)


# --- the plane fit --------------------------------------------------------------


def angle_between(a, b):
    return abs((a - b + 180.0) % 360.0 - 180.0)


@pytest.mark.parametrize("direction", [0, 30, 90, 135, 180, 200, 270, 315])
@pytest.mark.parametrize("speed", [0.5, 3.0])
def test_a_plane_wave_gives_its_speed_and_direction(direction, speed):
    event = network.network_events(plane(direction, speed), GRID, pitch_um=200.0).events[0]
    assert angle_between(event.direction_deg, direction) < 1e-6
    assert 0.0 <= event.direction_deg < 360.0
    assert event.speed_el_s == pytest.approx(speed, rel=1e-9)
    assert event.speed_mm_s == pytest.approx(speed * 0.2, rel=1e-9)
    assert event.fit_r2 == pytest.approx(1.0)


def test_the_direction_points_where_the_wave_goes():
    """Onsets later towards higher rows: 90 degrees; a transposed formula would say 0."""
    intervals = [iv(r, c, 100 + r, 130) for r in range(4) for c in range(4)]
    event = network.network_events(intervals, GRID).events[0]
    assert angle_between(event.direction_deg, 90.0) < 1e-6 and event.speed_el_s == pytest.approx(1.0)
    assert event.onset_position == (0, 0)


def test_the_robust_fit_ignores_an_outlier_electrode():
    intervals = plane(60, 2.0)
    late = intervals[12]
    intervals[12] = iv(late.row, late.col, late.start_s + 8.0, late.end_s)
    event = network.network_events(intervals, GRID).events[0]
    assert angle_between(event.direction_deg, 60.0) < 1e-6
    assert event.speed_el_s == pytest.approx(2.0, rel=1e-6)
    assert event.fit_r2 == pytest.approx(1.0)


def test_radial_spread_has_no_direction():
    intervals = [iv(r, c, 100 + math.hypot(r - 3, c - 3), 150) for r in range(7) for c in range(7)]
    event = network.network_events(intervals, GRID).events[0]
    assert event.fit_r2 is not None and event.fit_r2 < network.MIN_FIT_R2
    assert (event.speed_el_s, event.direction_deg) == (None, None)
    assert event.onset_position == (3, 3)


@pytest.mark.parametrize(
    "cells, why",
    [
        ([(r, c) for r in range(3) for c in range(3)], "nine electrodes"),
        ([(0, c) for c in range(10)], "one row"),
        ([(k, k) for k in range(10)], "one diagonal line"),
    ],
)
def test_too_few_or_too_flat_events_have_no_fit(cells, why):
    intervals = [iv(r, c, 100 + 0.3 * c + 0.1 * r, 140) for r, c in cells]
    event = network.network_events(intervals, [(r, c) for r in range(10) for c in range(10)]).events[0]
    assert event.electrodes == len(cells)
    assert (event.fit_r2, event.speed_el_s, event.direction_deg) == (None, None, None), why


def test_simultaneous_onset_has_no_speed():
    event = network.network_events([iv(r, c, 100, 120) for r in range(4) for c in range(4)], GRID).events[0]
    assert (event.fit_r2, event.speed_el_s, event.direction_deg) == (None, None, None)


# --- outputs --------------------------------------------------------------------


def test_csv_and_summary():
    intervals = plane(0, 2.0) + [iv(7, 7, 300, 301, "discharge")]
    analysis = network.network_events(intervals, GRID)
    lines = analysis.csv_text().splitlines()
    assert lines[0] == ",".join(network.CSV_COLUMNS)
    assert lines[1].startswith("1,ictal,100.0,132.0,25,0.390625,0,0,2.0,")
    assert lines[2] == "2,discharge,300.0,301.0,1,0.015625,7,7,0.0,,,,"
    summary = analysis.summary()
    assert summary["link_distance"] == 2 and summary["pitch_um"] is None
    assert summary["events"] == {"ictal": 1, "discharge": 1}
    assert summary["largest"]["ictal"]["electrodes"] == 25
    assert summary["largest"]["discharge"]["event"] == 2


@pytest.mark.parametrize(
    "intervals, options, message",
    [
        ([iv(9, 9, 1, 2)], {}, "not among the electrodes scanned"),
        ([iv(0, 0, 2, 1)], {}, "not a finite span"),
        ([iv(0, 0, 1, 2, "spike")], {}, "not one of"),
        ([], {"link_distance": -1}, "link distance"),
        ([], {"pitch_um": 0.0}, "pitch"),
    ],
)
def test_refuses_what_it_cannot_group(intervals, options, message):
    with pytest.raises(ValueError, match=message):
        network.network_events(intervals, GRID, **options)


def test_no_intervals_no_events():
    analysis = network.network_events([], GRID)
    assert analysis.events == () and analysis.interval_events == ()
    assert analysis.csv_text() == ",".join(network.CSV_COLUMNS) + "\n"


# --- scoring planted network events ------------------------------------------------

from ictoscan_tools.synthetic import scoring, synth  # noqa: E402


@pytest.fixture(scope="module")
def planted():
    truth, _ = synth.plan(synth.SynthOptions(seed=7), "r.h5")
    return truth


def detected_as_planted(truth):
    """The intervals a perfect detector would report: every planted event but isolated spikes."""
    return [iv(c.row, c.col, e.start_s, e.end_s, e.kind) for c in truth.channels for e in c.events
            if e.kind in synth.DETECTABLE_KINDS]


def scored(truth, events):
    return scoring.score_network(truth, events, network.network_events(events, [(c.row, c.col) for c in truth.channels]))


def first_plane_seizure(truth):
    return next(n for n in truth.network if n.kind == synth.SEIZURE and n.pattern == synth.PLANE)


def test_what_was_planted_scores_fully(planted):
    scores, passed = scored(planted, detected_as_planted(planted))
    assert passed and len(scores) == len(planted.network)
    assert all(s.event is not None and s.onset_distance == 0.0 for s in scores)
    plane = next(s for s in scores if s.planted is first_plane_seizure(planted))
    assert scoring.angle_between(plane.event.direction_deg, plane.planted.direction_deg) < 1.0
    text = scoring.format_network_scores(scores, 2)
    assert text.splitlines()[-1] == f"network events found as planted: {len(scores)} of {len(scores)}"


def moved(events, electrodes, shift_s):
    return [iv(e.row, e.col, e.start_s + shift_s, e.end_s, e.kind) if (e.row, e.col) in electrodes else e for e in events]


def rotated(truth, events, planted_event, turn_deg):
    """The planted event's onsets as if its wave had travelled turn_deg further round."""
    turned = synth.Spread(synth.PLANE, planted_event.focus, planted_event.direction_deg + turn_deg, planted_event.speed_el_s)
    original = synth.Spread(synth.PLANE, planted_event.focus, planted_event.direction_deg, planted_event.speed_el_s)
    span = (planted_event.start_s, planted_event.end_s)
    out = []
    for e in events:
        if (e.row, e.col) in planted_event.electrodes and e.kind == "seizure" and span[0] <= e.start_s <= span[1]:
            p = (e.row, e.col)
            e = iv(e.row, e.col, e.start_s - original.delay(p) + turned.delay(p) + 10.0, e.end_s + 10.0, e.kind)
        out.append(e)
    return out


def test_each_miss_is_named(planted):
    events = detected_as_planted(planted)
    plane = first_plane_seizure(planted)
    number = planted.network.index(plane) + 1
    second = next(n for n in planted.network if n.start_s == plane.start_s and n is not plane)
    cases = {
        "not found": [e for e in events if not ((e.row, e.col) in plane.electrodes and e.kind == "seizure")],
        "onset": moved(events, [p for p in plane.electrodes if math.dist(p, plane.focus) <= 1.5], 10.0),
        "direction off by 40 degrees": rotated(planted, events, plane, 40.0),
        "merged with planted": events + [iv(r, 4, plane.start_s, plane.start_s + 5) for r in range(2)],
    }
    for miss, changed in cases.items():
        scores, passed = scored(planted, changed)
        assert not passed, miss
        assert any(miss in m for m in scores[number - 1].misses), (miss, scores[number - 1].misses)
    scores, _ = scored(planted, cases["merged with planted"])
    assert scores[planted.network.index(second)].misses[0] == f"merged with planted #{number}"
    assert scores[number - 1].misses[0] == f"merged with planted #{planted.network.index(second) + 1}"


def test_speed_off_by_more_than_a_fifth_is_a_miss(planted):
    plane = first_plane_seizure(planted)
    number = planted.network.index(plane) + 1
    for factor, passes in [(1.15, True), (1.3, False)]:
        events = []
        for e in detected_as_planted(planted):
            if (e.row, e.col) in plane.electrodes and e.kind == "seizure" and plane.start_s <= e.start_s <= plane.end_s:
                delay = e.start_s - plane.start_s
                e = iv(e.row, e.col, plane.start_s + delay / factor, e.end_s, e.kind)
            events.append(e)
        scores, _ = scored(planted, events)
        assert scores[number - 1].passed == passes, scores[number - 1].misses


def test_planted_waves_are_found_end_to_end(tmp_path):
    """synth -> the scan job -> every planted network event found as planted,
    and the folder's tables are network_events over its intervals."""
    pytest.importorskip("ictoscan")
    from dataclasses import replace

    from ictoscan_tools import events, job, scanning

    path = tmp_path / "waves.h5"
    truth = synth.synthesise(path, synth.SynthOptions(sampling_rate=500.0, seed=3))
    recording = scanning.open_recording(path)
    done = job.scan_into(tmp_path / "out", recording, job.JobOptions(pitch_um=42.0))
    scores, passed = scoring.score_network(truth, done.events, done.network)
    assert passed, scoring.format_network_scores(scores, done.network.link_distance)
    assert {s.planted.pattern for s in scores} == {synth.PLANE, synth.RADIAL}
    assert sum(s.planted.kind == synth.SEIZURE for s in scores) == 4

    written = events.read_csv(tmp_path / "out" / "events.csv")
    plain = [replace(e, network_event=None) for e in written]
    regrouped = network.network_events(plain, recording.positions, pitch_um=42.0)
    assert written == regrouped.labelled(plain) == done.events
    assert (tmp_path / "out" / "network_events.csv").read_text() == regrouped.csv_text()
    assert any(e.speed_mm_s == e.speed_el_s * 0.042 for e in regrouped.events if e.speed_el_s)
    assert job.read_outputs(tmp_path / "out").network == done.network == regrouped  # read back whole, onsets too
