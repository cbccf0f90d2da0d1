"""The synthetic recording: file layout, block-independent rendering, ground
truth and the planting rules that keep planted events detectable."""

from __future__ import annotations

import hashlib
import json

import h5py
import numpy as np
import pytest

import recording_files
from ictoscan_tools.synthetic import layout, synth

SMALL = synth.SynthOptions(rows=3, cols=3, sampling_rate=250.0, minutes=9.0, seed=5)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    path = tmp_path_factory.mktemp("synth") / "small.h5"
    return path, synth.synthesise(path, SMALL)


def test_layout_matches_the_ground_truth(small):
    path, truth = small
    with h5py.File(path, "r") as f:
        assert recording_files.positions(f) == [(c.row, c.col) for c in truth.channels]
        assert recording_files.sampling_rate(f) == SMALL.sampling_rate
        assert int(f[f"{layout.VARS}/NRecFrames"][0]) == truth.n_frames == 9 * 60 * 250
        assert f[layout.RAW].shape == (truth.n_frames * 9,)
        assert f[layout.RAW].dtype == np.int16
        assert {name: f.attrs[name] for name in layout.CALIBRATION_ATTRS} == layout.DEFAULT_CALIBRATION


def sha256(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def stamps_text(stamps: list[synth.ChannelStamps]) -> str:
    return repr([[(s.start, s.spike_uv, s.spike_ms, s.wave_uv, s.wave_ms) for s in c.stamps] for c in stamps])


@pytest.mark.parametrize(
    "options, truth_sha, stamps_sha",
    [
        (SMALL, "6f8d305c39018d89891de1e427779a711c46102fb583525ac1464ef8d6806824",
         "ef082b68286b3a902c7cbc167e214b4098ed02a22124fa9e601e332cbe988807"),
        (synth.SynthOptions(), "56e78882899e3e3e2bad869c48563b8412d4a0e97bc428f5d13b8360a76ea875",
         "2e0a202bbfce3a2483498ca2f81c1463f8f639b04027e2fb97abd6552451ce5a"),
    ],
)
def test_the_plan_stays_as_pinned(options, truth_sha, stamps_sha):
    """The ground truth (as its file is written) and the waveforms behind it
    are those of the generator since it plants network events, for the same
    seed and options: faster rendering must not change what is planted."""
    truth, stamps = synth.plan(options, "r.h5")
    assert sha256(json.dumps(truth.to_json(), indent=1)) == truth_sha
    assert sha256(stamps_text(stamps)) == stamps_sha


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


@pytest.mark.parametrize("storage", [{"chunked": True}, {"gzip_level": 4}])
def test_chunked_and_compressed_raw_data_hold_the_same_counts(small, tmp_path, storage):
    path, _ = small
    options = synth.SynthOptions(**{**SMALL.__dict__, **storage})
    synth.synthesise(tmp_path / "stored.h5", options)
    with h5py.File(path) as plain, h5py.File(tmp_path / "stored.h5") as stored:
        raw = stored[layout.RAW]
        assert plain[layout.RAW].chunks is None
        assert raw.chunks == (layout.raw_chunk_frames(9) * 9,)
        assert (raw.compression, raw.compression_opts) == (("gzip", 4) if "gzip_level" in storage else (None, None))
        np.testing.assert_array_equal(raw[()], plain[layout.RAW][()])


def plain_noise(noise: synth.NoiseBank, channel: int, first: int, frames: int) -> np.ndarray:
    """One channel's noise by modular indexing into the record."""
    return noise.record[(noise.offsets[channel] + first + np.arange(frames)) % noise.period] * noise.scales[channel]


def test_noise_blocks_equal_the_record_read_channel_by_channel(monkeypatch):
    """Several tiles, blocks across the end of the period: every sample is the
    record at the channel's own offset, so the noise runs on without a seam."""
    monkeypatch.setattr(synth, "NOISE_TILE_CHANNELS", 4)
    noise = synth.NoiseBank(np.linspace(3.0, 9.0, 10), 250.0, np.random.default_rng(3), 5000)
    assert len(noise.tiles) == 3 and noise.period >= synth.NOISE_PERIOD_MIN_S * 250.0
    assert len(set(noise.offsets)) == 10 and set(np.sign(noise.scales)) == {-1.0, 1.0}
    block = np.empty((5000, 10), dtype=np.float32)
    for first in (0, 4999, noise.period - 1234, 7 * noise.period + 17):
        noise.fill(block, first)
        for channel in range(10):
            np.testing.assert_array_equal(block[:, channel], plain_noise(noise, channel, first, 5000))


def test_counts_are_the_noise_plus_the_planted_waveforms(small):
    """Each channel against a plain reference: its noise read from the record,
    plus every planted waveform of the plan in microvolts, rounded to counts."""
    path, truth = small
    _, stamps = synth.plan(SMALL, path.name)
    scale = synth.classic_count_scale(True)
    noise = synth.recording_noise(truth, scale, SMALL.seed, 1)
    with h5py.File(path) as f:
        counts = f[layout.RAW][()].reshape(truth.n_frames, -1)
    for k, (channel, planted) in enumerate(zip(truth.channels, stamps)):
        waves = np.zeros(truth.n_frames)
        for stamp in planted.stamps:
            wave = synth.spike_waveform(stamp, truth.sampling_rate)[: truth.n_frames - stamp.start]
            waves[stamp.start : stamp.start + len(wave)] += wave
        expected = plain_noise(noise, k, 0, truth.n_frames) + waves / scale.uv_per_count
        assert np.max(np.abs(counts[:, k] - expected)) <= 0.5 + 1e-3, (channel.row, channel.col)
        quiet = waves == 0
        assert np.std(counts[quiet, k]) * scale.uv_per_count == pytest.approx(channel.noise_uv, rel=0.1)
        if channel.role != synth.QUIET:
            assert np.max(np.abs(waves)) / scale.uv_per_count > 5 * np.std(counts[quiet, k])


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
        (64, True, {"seizure": 16, "status_epilepticus": 5, "discharge": 13, "spike": 6, "quiet": 24}),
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


def chebyshev(a, b):
    return max(abs(a[0] - b[0]), abs(a[1] - b[1]))


@pytest.mark.parametrize("seed", range(4))
def test_planted_network_events(seed):
    """The default recording plants every pattern: a plane wave starting at
    the same instant as a second focus further than the link distance away,
    radial spread, a second plane wave, discharge sweeps; each network
    event's electrodes carry its per-electrode events, starting in the order
    of the planted spread, and no zone of the ictal class comes within the
    link distance of another."""
    truth, _ = synth.plan(synth.SynthOptions(seed=seed), "r.h5")
    seizures = [n for n in truth.network if n.kind == synth.SEIZURE]
    assert [n.pattern for n in seizures] in (["plane", "radial", "radial", "plane"], ["radial", "plane", "radial", "plane"])
    first, second = sorted(seizures[:2], key=lambda n: n.pattern != "plane")  # the plane wave, the second focus
    assert first.start_s == second.start_s and len(first.electrodes) >= 10 and len(second.electrodes) >= 4
    patch = [(c.row, c.col) for c in truth.channels if c.role == synth.STATUS_EPILEPTICUS]
    zones = [first.electrodes, second.electrodes, patch]
    assert all(chebyshev(p, q) > 2 for i, a in enumerate(zones) for b in zones[i + 1 :] for p in a for q in b)
    assert seizures[3].direction_deg != pytest.approx(first.direction_deg, abs=60.0)
    sweeps = [n for n in truth.network if n.kind == synth.DISCHARGE]
    assert len(sweeps) >= 5 and all(n.pattern == "plane" and n.speed_el_s > 4.0 for n in sweeps)

    events = {(c.row, c.col): c.events for c in truth.channels}
    for n in truth.network:
        spread = synth.Spread(n.pattern, n.focus, n.direction_deg, n.speed_el_s)
        onsets = {}
        for p in n.electrodes:
            (own,) = [e for e in events[p] if e.kind == n.kind and n.start_s <= e.start_s <= n.end_s]
            onsets[p] = own.start_s
            assert own.end_s <= n.end_s
        assert onsets[n.focus] == n.start_s == min(onsets.values())
        for p in n.electrodes:  # the planted delay, to the sample
            assert onsets[p] - n.start_s == pytest.approx(spread.delay(p), abs=2.0 / truth.sampling_rate)
