"""The synthetic recording: file layout, block-independent rendering, ground
truth and the planting rules that keep planted events detectable."""

from __future__ import annotations

import json

import h5py
import numpy as np
import pytest

from ictoscan_tools import layout, synth

SMALL = synth.SynthOptions(rows=3, cols=3, sampling_rate=250.0, minutes=9.0, seed=5)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    path = tmp_path_factory.mktemp("synth") / "small.h5"
    return path, synth.synthesise(path, SMALL)


def test_layout_matches_the_ground_truth(small):
    path, truth = small
    with layout.open_recording(path) as f:
        assert layout.positions(f) == [(c.row, c.col) for c in truth.channels]
        assert layout.sampling_rate(f) == SMALL.sampling_rate
        assert int(f[f"{layout.VARS}/NRecFrames"][0]) == truth.n_frames == 9 * 60 * 250
        assert f[layout.RAW].shape == (truth.n_frames * 9,)
        assert f[layout.RAW].dtype == np.int16
        assert {name: f.attrs[name] for name in layout.CALIBRATION_ATTRS} == layout.DEFAULT_CALIBRATION


def test_ground_truth_file_round_trips(small):
    path, truth = small
    stored = json.loads(synth.truth_path(path).read_text())
    assert stored["duration_s"] == pytest.approx(540.0)
    assert synth.load_truth(synth.truth_path(path)) == truth


def test_rendering_does_not_depend_on_the_block_size(small, tmp_path, monkeypatch):
    """The noise colouring and the waveforms are carried across block edges."""
    path, _ = small
    monkeypatch.setattr(synth, "BLOCK_ELEMENTS", 9 * 1000 + 7)
    synth.synthesise(tmp_path / "blocks.h5", SMALL)
    with h5py.File(path) as whole, h5py.File(tmp_path / "blocks.h5") as blocks:
        np.testing.assert_array_equal(whole[layout.RAW][()], blocks[layout.RAW][()])


def test_without_calibration_counts_start_at_the_bottom_of_the_range(small, tmp_path):
    path, _ = small
    legacy = tmp_path / "legacy.h5"
    synth.synthesise(legacy, synth.SynthOptions(**{**SMALL.__dict__, "calibration": False}))
    with h5py.File(path) as calibrated, h5py.File(legacy) as f:
        assert not set(layout.CALIBRATION_ATTRS) & set(f.attrs)
        np.testing.assert_array_equal(f[layout.RAW][:100000], calibrated[layout.RAW][:100000] + 2048)


@pytest.mark.parametrize(
    "channels, se_fits, expected",
    [
        (1, True, {"seizure": 1, "status_epilepticus": 0, "discharge": 0, "spike": 0, "quiet": 0}),
        (2, True, {"seizure": 1, "status_epilepticus": 0, "discharge": 0, "spike": 0, "quiet": 1}),
        (4, True, {"seizure": 1, "status_epilepticus": 1, "discharge": 1, "spike": 0, "quiet": 1}),
        (4, False, {"seizure": 1, "status_epilepticus": 0, "discharge": 1, "spike": 1, "quiet": 1}),
        (64, True, {"seizure": 10, "status_epilepticus": 5, "discharge": 13, "spike": 6, "quiet": 30}),
    ],
)
def test_role_counts(channels, se_fits, expected):
    assert synth.role_counts(channels, se_fits) == expected


@pytest.mark.parametrize("seed", range(4))
def test_planting_rules(seed):
    """What keeps the default recording detectable: events only after the
    baseline stretch and before the end margin, seizures and trains of the
    right lengths, events far enough apart that only the planted stretch can
    chain into status epilepticus, and nothing on quiet channels."""
    truth, _ = synth.plan(synth.SynthOptions(seed=seed), "r.h5")
    for channel in truth.channels:
        events = channel.events
        if channel.role == synth.QUIET:
            assert events == []
            continue
        assert all(synth.EVENTS_FROM_S <= e.start_s and e.end_s < truth.duration_s - 25.0 for e in events)
        lengths = [e.end_s - e.start_s for e in events if e.kind == channel.role]
        assert lengths, channel
        if channel.role == synth.SEIZURE:
            assert all(12.0 <= n <= 61.0 for n in lengths)
        if channel.role == synth.DISCHARGE:
            assert all(0.4 <= n < 9.0 for n in lengths)
        if channel.role == synth.STATUS_EPILEPTICUS:
            assert lengths[0] > 305.0
        detectable = sorted((e.start_s, e.end_s) for e in events if e.kind in synth.DETECTABLE_KINDS)
        gaps = [b[0] - a[1] for a, b in zip(detectable, detectable[1:])]
        assert all(g > 25.0 for g in gaps)
