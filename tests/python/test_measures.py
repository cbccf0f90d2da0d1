"""Measures of intervals and electrodes against plain numpy on the very
samples the detector saw (bit for bit: numpy's cumsum adds in ascending
order, and the sums are arranged as the engine arranges them), the same at any thread count and number of
passes; the electrode table with quiet, flat and baseline-less electrodes."""

from __future__ import annotations

import dataclasses
import math
import pickle
from types import SimpleNamespace

import numpy as np
import pytest

from ictoscan_tools import electrodes as el
from ictoscan_tools import events as ev
from ictoscan_tools import scanning
from tests.python.conftest import seizure_channel

RATE = 200.0


@pytest.fixture
def recording(make_recording):
    """Two seizure channels, a quiet one and a flat one, 4 minutes at 200 Hz."""
    rng = np.random.default_rng(4)
    n = int(4 * 60 * RATE)
    counts = np.stack([
        seizure_channel(RATE, seed=0),
        np.roll(seizure_channel(RATE, seed=1), int(9 * RATE)),
        np.rint(rng.normal(0.0, 3.0, n)).astype(np.int16),
        np.full(n, 17, dtype=np.int16),
    ], axis=1)
    return make_recording(counts, positions=[(0, 0), (0, 1), (1, 0), (1, 1)], sampling_rate=RATE)


def ordered_sum(values: np.ndarray) -> float:
    return float(np.cumsum(values)[-1]) if values.size else 0.0


def interleaved_sum(values: np.ndarray) -> float:
    """Four partial sums, value k into sum k mod 4, added as (s0 + s1) + (s2 + s3)."""
    s0, s1, s2, s3 = (ordered_sum(values[j::4]) for j in range(4))
    return (s0 + s1) + (s2 + s3)


def deviation(window: np.ndarray) -> float:
    """One pass of deviations from the window's first sample."""
    shifted = window - window[0]
    mean = interleaved_sum(shifted) / window.size
    return math.sqrt(max(0.0, interleaved_sum(shifted * shifted) / window.size - mean * mean))


def test_interval_measures_are_numpys_on_the_converted_samples(recording):
    result = scanning.scan(recording)
    traces = scanning.read_traces(recording, result.recording.positions)
    seizures = [e for e in result.events if e.kind == "seizure"]
    assert len(seizures) >= 2
    for e in result.events:
        x = traces[e.position]
        a, b = round(e.start_s * RATE), round(e.end_s * RATE)
        samples = x[a : b + 1]
        duration = e.end_s - e.start_s
        assert e.peak_abs == np.max(np.abs(samples))
        assert e.line_length == ordered_sum(np.abs(np.diff(samples))) / duration
        assert e.spike_rate_hz == e.spikes / duration
    # Five large spikes a second for 20 s: one spike each, not one per sample.
    assert all(90 <= e.spikes <= 101 for e in seizures), [e.spikes for e in seizures]


def test_noise_level_is_the_deviation_of_a_baseline_window(recording):
    result = scanning.scan(recording)
    traces = scanning.read_traces(recording, result.recording.positions)
    first, step, length = math.ceil(15 * RATE), math.floor(RATE), math.ceil(120 * RATE)
    for electrode in result.electrodes:
        x = traces[electrode.position]
        assert electrode.baseline_found
        windows = [x[s : s + length] for s in range(first, x.size - 1, step)]
        assert electrode.noise_level in {deviation(w) for w in windows}, electrode
    noise = {e.position: e.noise_level for e in result.electrodes}
    assert noise[(1, 1)] == 0.0  # flat
    assert noise[(1, 0)] == pytest.approx(deviation(traces[(1, 0)]), rel=0.05)


def test_a_recording_too_short_for_a_baseline_has_no_noise_level(make_recording):
    path = make_recording(np.arange(10 * int(RATE)) % 7, sampling_rate=RATE)
    [electrode] = scanning.scan(path).electrodes
    assert electrode == scanning.Electrode(0, 0, None, False)


def limit_for_passes(recording: scanning.Recording, passes: int) -> int:
    for limit in range(1 << 16, 1 << 30, 1 << 12):
        try:
            if scanning.plan(recording, limit, threads=2).passes == passes:
                return limit
        except ValueError:
            continue
    raise AssertionError(f"no limit gives {passes} passes")


@pytest.mark.parametrize("threads, passes", [(1, 1), (3, 1), (2, 4)])
def test_measures_and_envelopes_do_not_depend_on_threads_or_passes(recording, threads, passes):
    opened = scanning.open_recording(recording)
    reference = scanning.scan(opened, threads=1, envelope_limit=1)
    result = scanning.scan(opened, memory=limit_for_passes(opened, passes), threads=threads, envelope_limit=1)
    assert result.passes == passes
    assert result.events == reference.events
    assert all(e.peak_abs is not None for e in result.events)
    assert result.electrodes == reference.electrodes
    [(event, envelope)] = result.envelopes.items()
    [(expected_event, expected)] = reference.envelopes.items()
    assert event == expected_event
    assert event.end_s - event.start_s == max(e.end_s - e.start_s for e in result.events)  # the longest is kept
    assert (envelope.first_sample, envelope.last_sample) == (expected.first_sample, expected.last_sample)
    assert np.array_equal(envelope.lows, expected.lows) and np.array_equal(envelope.highs, expected.highs)


def test_an_envelope_shows_the_interval_and_two_seconds_each_side(recording):
    result = scanning.scan(recording)
    x = scanning.read_traces(recording, result.recording.positions)
    assert len(result.envelopes) == len(result.events)  # fewer than the limit: all kept
    for event, envelope in result.envelopes.items():
        first = max(round(event.start_s * RATE) - 2 * int(RATE), 0)
        last = min(round(event.end_s * RATE) + 2 * int(RATE), result.recording.frames - 1)
        assert (envelope.first_sample, envelope.last_sample) == (first, last)
        span = x[event.position][first : last + 1]
        bins = min(span.size, 1000)
        edges = np.arange(bins + 1) * span.size // bins
        assert np.array_equal(envelope.lows, [np.float32(span[f:t].min()) for f, t in zip(edges, edges[1:])])
        assert np.array_equal(envelope.highs, [np.float32(span[f:t].max()) for f, t in zip(edges, edges[1:])])
        assert envelope.bin_starts_s()[0] == envelope.first_s


def test_without_measures_the_intervals_are_the_same(recording):
    measured, plain = scanning.scan(recording), scanning.scan(recording, measure=False)
    assert ev.without_measures(measured.events) == plain.events
    assert plain.envelopes == {} and all(not e.baseline_found for e in plain.electrodes)


def test_the_electrode_table_holds_every_electrode(recording):
    result = scanning.scan(recording)
    rows = el.electrode_rows(result.electrodes, result.events, result.recording.duration_s)
    assert [(r["row"], r["col"]) for r in rows] == result.recording.positions  # quiet and flat too
    by_position = {(r["row"], r["col"]): r for r in rows}
    for position in [(1, 0), (1, 1)]:
        quiet = by_position[position]
        assert [quiet[f"{kind}_count"] for kind in ev.KINDS] == [0, 0, 0]
        assert quiet["first_onset_s"] is None and quiet["ictal_interval_mean_s"] is None
        assert quiet["baseline_found"] == "true"
    busy = by_position[(0, 0)]
    seizures = [e for e in result.events if e.position == (0, 0) and e.kind == "seizure"]
    assert busy["seizure_count"] == len(seizures) and busy["seizure_per_min"] == len(seizures) / 4.0
    assert busy["first_onset_s"] == min(e.start_s for e in result.events if e.position == (0, 0))

    lines = el.csv_text(rows).splitlines()
    assert lines[0] == ",".join(el.COLUMNS) and len(lines) == 5
    flat = lines[1 + result.recording.positions.index((1, 1))].split(",")
    assert flat[:2] == ["1", "1"] and flat[-2:] == ["0.0", "true"]
    assert flat[el.COLUMNS.index("first_onset_s")] == ""


def event(kind: str, start: float, end: float) -> ev.Event:
    return ev.Event(0, 0, kind, start, end, 0.0)


@pytest.mark.parametrize("found, mean, cv", [
    ([event("seizure", 10, 12), event("seizure", 20, 25), event("seizure", 40, 41)], 15.0, (5.0 / 15.0)),
    # seizure and status epilepticus are one class; their starts are sorted
    ([event("status_epilepticus", 40, 45), event("seizure", 10, 12), event("seizure", 20, 25)], 15.0, 5.0 / 15.0),
    ([event("seizure", 10, 12), event("seizure", 20, 25), event("discharge", 40, 41)], None, None),
    ([event("seizure", 10, 12), event("seizure", 12, 14), event("seizure", 14, 15)], 2.0, 0.0),
])
def test_ictal_intervals_between_starts(found, mean, cv):
    [row] = el.electrode_rows([scanning.Electrode(0, 0, 0.5, True)], found, 120.0)
    assert row["ictal_interval_mean_s"] == mean
    assert row["ictal_interval_cv"] == (pytest.approx(cv) if cv is not None else None)


def test_combined_table_and_medians():
    rows = el.electrode_rows([scanning.Electrode(2, 3, None, False)], [], 60.0)
    text = el.combined_csv_text([("a.h5", rows), ("b.h5", rows)])
    assert text.splitlines()[0] == "recording," + ",".join(el.COLUMNS)
    assert text.splitlines()[2].startswith("b.h5,2,3,0,0,0.0,")
    found = [ev.Event(0, 0, "seizure", 0.0, 1.0, 0.0, 2.0, 10.0, 4, 4.0), ev.Event(0, 1, "seizure", 0.0, 1.0, 0.0, 4.0, None, 2, None),
             ev.Event(0, 1, "seizure", 0.0, 1.0, 0.0, 9.0, 30.0, 6, 6.0)]
    medians = el.measure_medians(found)
    assert medians["seizure"] == {"peak_abs": 4.0, "line_length": 20.0, "spikes": 4, "spike_rate_hz": 5.0}
    assert medians["discharge"] == dict.fromkeys(ev.MEASURES)


def test_plain_measures_pickle_and_give_the_same_events_and_electrodes(recording):
    result = scanning.scan(recording)
    plain = [SimpleNamespace(Row=c.Row, Col=c.Col, result=c.result, measures=pickle.loads(pickle.dumps(scanning.plain_measures(c))))
             for c in result.channels]
    assert ev.events_of(plain) == ev.events_of(result.channels) == [dataclasses.replace(e, network_event=None) for e in result.events]
    assert dataclasses.replace(result, channels=plain).electrodes == result.electrodes
