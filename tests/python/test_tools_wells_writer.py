"""The writer of the wells layout: where every object lands, the three
settings forms, the odd files a reader must handle, and synthetic recordings
in this layout carrying the same planted signal as the classic one."""

from __future__ import annotations

import json

import h5py
import numpy as np
import pytest

import recording_files
from ictoscan_tools.synthetic import layout, synth, wells

RATE = 19753.775390625  # rates of real files are not whole numbers


def two_wells(frames: int = 7, dtype=np.uint16) -> dict[str, wells.WellSpec]:
    counts = np.arange(frames * 3, dtype=np.int64).reshape(frames, 3) + 2000
    return {
        "Well_A1": wells.WellSpec([wells.stored_index(5, 63), wells.stored_index(0, 0), 130], counts.astype(dtype)),
        "Well_A2": wells.WellSpec([64], (counts[:, :1] + 7).astype(dtype)),
    }


def test_raw_data_is_frame_major_per_well(tmp_path):
    specs = two_wells()
    wells.write_wells_recording(tmp_path / "w.h5", specs, RATE)
    with h5py.File(tmp_path / "w.h5") as f:
        assert "3BData" not in f and "3BRecInfo" not in f
        np.testing.assert_array_equal(f["TOC"][()], [[0, 7]])
        assert [recording_files.well_position(i) for i in f["Well_A1/StoredChIdxs"][()]] == [(5, 63), (0, 0), (2, 2)]
        for name, spec in specs.items():
            raw = f[f"{name}/Raw"]
            assert raw.dtype == np.uint16 and raw.shape == (spec.counts.size,)
            frames, channels = spec.counts.shape
            for frame, column in [(0, 0), (3, channels - 1), (frames - 1, 0)]:
                assert raw[frame * channels + column] == spec.counts[frame, column]


@pytest.mark.parametrize("as_arrays", [False, True])
def test_settings_as_root_attributes(tmp_path, as_arrays):
    wells.write_wells_recording(tmp_path / "w.h5", two_wells(), RATE, settings_as_arrays=as_arrays)
    with h5py.File(tmp_path / "w.h5") as f:
        stored = {name: np.asarray(f.attrs[name]) for name in ("SamplingRate", *wells.CONVERTER_KEYS)}
    assert {name: value.shape for name, value in stored.items()} == dict.fromkeys(stored, (1,) if as_arrays else ())
    assert {name: value.reshape(-1)[0] for name, value in stored.items()} == {"SamplingRate": RATE, **wells.DEFAULT_CONVERTER}


@pytest.mark.parametrize(
    "form, rate_path, converter_path, keys",
    [
        ("experiment_settings", ["TimeConverter", "FrameRate"], ["ValueConverter"], wells.CONVERTER_KEYS),
        (
            "experiment_info",
            ["SignalConverter", "SampleToTimeConverter", "FrameRateHertz"],
            ["SignalConverter", "DigitalToAnalogConverter"],
            ("MinAnalogValueMicroVolt", "MaxAnalogValueMicroVolt", "MinDigitalValue", "MaxDigitalValue"),
        ),
    ],
)
@pytest.mark.parametrize("fixed_length", [False, True])
def test_settings_as_a_json_string(tmp_path, form, rate_path, converter_path, keys, fixed_length):
    wells.write_wells_recording(tmp_path / "w.h5", two_wells(), RATE, settings_form=form, fixed_length_settings=fixed_length)
    name = "ExperimentSettings" if form == "experiment_settings" else "ExperimentInfo"
    with h5py.File(tmp_path / "w.h5") as f:
        assert not set(f.attrs) and f[name].shape == (1,)
        assert f[name].dtype.kind == ("S" if fixed_length else "O")
        settings = json.loads(f[name][0].decode("utf-8"))
    assert settings["$type"] and all("$type" in settings[k] for k in (rate_path[0], converter_path[0]))

    def at(path):
        node = settings
        for key in path:
            node = node[key]
        return node

    assert at(rate_path) == RATE
    assert [at([*converter_path, key]) for key in keys] == [wells.DEFAULT_CONVERTER[k] for k in wells.CONVERTER_KEYS]


def test_scale_factor_is_written_in_the_experiment_settings_only(tmp_path):
    wells.write_wells_recording(tmp_path / "w.h5", two_wells(), RATE, settings_form="experiment_settings", scale_factor=2.0)
    with h5py.File(tmp_path / "w.h5") as f:
        assert json.loads(f["ExperimentSettings"][0])["ValueConverter"]["ScaleFactor"] == 2.0
    for form in ("attributes", "experiment_info"):
        with pytest.raises(ValueError, match="ScaleFactor"):
            wells.write_wells_recording(tmp_path / "x.h5", two_wells(), RATE, settings_form=form, scale_factor=2.0)


def test_toc_as_given_covers_gaps_and_short_raw_data(tmp_path):
    wells.write_wells_recording(tmp_path / "gap.h5", two_wells(7), RATE, toc=[[0, 3], [5, 9]])
    with h5py.File(tmp_path / "gap.h5") as f:
        np.testing.assert_array_equal(f["TOC"][()], [[0, 3], [5, 9]])
        assert f["Well_A1/Raw"].shape == (21,)  # 7 frames, while the TOC claims up to frame 9
    np.testing.assert_array_equal(wells.contiguous_toc(250, 100), [[0, 100], [100, 200], [200, 250]])


@pytest.mark.parametrize(
    "form, datasets",
    [
        ("raw", {"StoredChIdxs", "Raw"}),
        ("events_sparse", {"StoredChIdxs", "EventsBasedSparseRaw", "EventsBasedSparseRawTOC"}),
        ("wavelet", {"StoredChIdxs", "WaveletBasedEncodedRaw"}),
        ("result", {"StoredChIdxs", "SpikeTimes", "SpikeChIdxs"}),
    ],
)
def test_signal_forms(tmp_path, form, datasets):
    specs = {name: wells.WellSpec(spec.stored_indices) for name, spec in two_wells().items()}
    with wells.create_wells_recording(tmp_path / "w.h5", specs, 7, RATE, signal_form=form) as f:
        assert {name: set(f[name]) for name in specs} == dict.fromkeys(specs, datasets)
        assert "TOC" in f


def test_counts_outside_the_raw_type_are_refused(tmp_path):
    specs = {"Well_A1": wells.WellSpec([0], np.array([[5], [-1]]))}
    with pytest.raises(ValueError, match="do not fit"):
        wells.write_wells_recording(tmp_path / "w.h5", specs, RATE)
    wells.write_wells_recording(tmp_path / "w.h5", specs, RATE, dtype="<i2")
    with h5py.File(tmp_path / "w.h5") as f:
        np.testing.assert_array_equal(f["Well_A1/Raw"][()], [5, -1])


def test_counts_to_microvolts():
    """One count is about 2 uV; the ends of the digital range are the ends of the analog one."""
    assert wells.counts_to_microvolts([0, 4095]).tolist() == [-4125.0, 4125.0]
    assert wells.microvolts_per_count(wells.DEFAULT_CONVERTER) == pytest.approx(2.0147, abs=1e-4)
    converter = {**wells.DEFAULT_CONVERTER, "MinDigitalValue": 100}
    assert wells.counts_to_microvolts([100, 4095], converter).tolist() == [-4125.0, 4125.0]


SMALL = synth.SynthOptions(rows=3, cols=3, sampling_rate=RATE / 40, minutes=3.0, seed=2)


@pytest.mark.parametrize("storage", [{}, {"gzip_level": 1}])
def test_synthetic_wells_recording_carries_the_classic_signal(tmp_path, storage):
    """The same plan and noise in both layouts: each well channel, in
    microvolts, is the classic channel of its stored index within the two
    layouts' rounding (half a count each)."""
    classic = synth.synthesise(tmp_path / "classic.h5", SMALL)
    options = synth.SynthOptions(**{**SMALL.__dict__, "layout": synth.WELLS, "wells": 2, **storage})
    truth = synth.synthesise(tmp_path / "wells.h5", options)
    assert truth == synth.GroundTruth(**{**classic.__dict__, "recording": "wells.h5"})
    with h5py.File(tmp_path / "classic.h5") as f:
        positions = recording_files.positions(f)
        uv = f[layout.RAW][()].reshape(truth.n_frames, -1) * synth.classic_count_scale(True).uv_per_count
    seen = []
    with h5py.File(tmp_path / "wells.h5") as f:
        assert list(f) == ["TOC", "Well_A1", "Well_A2"] and f.attrs["SamplingRate"] == SMALL.sampling_rate
        assert f["TOC"][-1, 1] == truth.n_frames
        for name in ("Well_A1", "Well_A2"):
            indices = f[f"{name}/StoredChIdxs"][()]
            counts = f[f"{name}/Raw"][()].reshape(truth.n_frames, len(indices))
            assert counts.dtype == np.uint16 and f[f"{name}/Raw"].compression == ("gzip" if storage else None)
            for k, index in enumerate(indices):
                column = positions.index(recording_files.well_position(index))
                assert np.max(np.abs(wells.counts_to_microvolts(counts[:, k]) - uv[:, column])) < 2.02
                seen.append(column)
    assert sorted(seen) == list(range(9))
