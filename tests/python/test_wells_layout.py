"""The wells layout through the private engine module: one description per
well, samples bit for bit against the conversion formula, scans that do not
depend on the memory limit and find planted activity, and one-line refusals
of what the scan cannot read."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import h5py
import numpy as np
import pytest

import recording_files
from ictoscan_tools.synthetic import synth, wells

_engine = pytest.importorskip("_ictoscan_engine")

FRACTIONAL_RATE = 19753.775390625
# A step that is no power of two and a digital minimum other than 0, so that
# the order of the operations shows in the converted bits.
CONVERTER = {"MinAnalogValue": -4124.9, "MaxAnalogValue": 4125.3, "MinDigitalValue": 3, "MaxDigitalValue": 4093}
SIGNED_CONVERTER = {**CONVERTER, "MinDigitalValue": -2048, "MaxDigitalValue": 2047}
FRAMES = 400


def reference_trace(counts: np.ndarray, converter: dict) -> np.ndarray:
    """(count - MinDigital) * step + MinAnalog in float64, centred on the mean
    of a left-to-right sum from 0.0."""
    step = (converter["MaxAnalogValue"] - converter["MinAnalogValue"]) / (
        converter["MaxDigitalValue"] - converter["MinDigitalValue"]
    )
    values = (counts.astype(np.float64) - converter["MinDigitalValue"]) * step + converter["MinAnalogValue"]
    mean = np.add.accumulate(values)[-1] / values.size
    return values - mean


def noisy_counts(channels: int, centre: int, seed: int, dtype: str) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return (centre + rng.normal(0, 40, (FRAMES, channels))).round().astype(dtype)


@dataclass
class Readable:
    name: str
    plate: dict[str, wells.WellSpec]  # well name -> its channels and counts
    options: dict = field(default_factory=dict)
    converter: dict = field(default_factory=lambda: CONVERTER)
    calibration: str = "converter settings (root attributes)"
    raw_counts: dict[str, int] = field(default_factory=dict)  # well -> counts kept, to shorten Raw
    note: str = ""


def one_well(dtype: str = "<u2", centre: int = 2048) -> dict[str, wells.WellSpec]:
    return {"Well_A1": wells.WellSpec([0, 65, 4095, 130], noisy_counts(4, centre, 1, dtype))}


READABLE = [
    Readable("attributes", one_well()),
    Readable("attributes as one-element arrays", one_well(), {"settings_as_arrays": True}),
    Readable("experiment settings", one_well(), {"settings_form": "experiment_settings"},
             calibration="converter settings (ExperimentSettings)"),
    Readable("experiment settings, fixed-length", one_well(),
             {"settings_form": "experiment_settings", "fixed_length_settings": True},
             calibration="converter settings (ExperimentSettings)"),
    Readable("experiment info", one_well(), {"settings_form": "experiment_info"},
             calibration="converter settings (ExperimentInfo)"),
    Readable("signed counts", one_well("<i2", 0), {"dtype": "<i2"}, converter=SIGNED_CONVERTER),
    Readable("two wells, their own channels", {
        "Well_A10": wells.WellSpec([7, 8], noisy_counts(2, 2000, 2, "<u2")),
        "Well_A2": wells.WellSpec([64, 4000, 1], noisy_counts(3, 2100, 3, "<u2")),
    }),
    Readable("short raw", one_well(), raw_counts={"Well_A1": 350 * 4 + 3},
             note="Well_A1/Raw holds 1403 counts where 4 channels x 400 frames = 1600 were expected; "
                  "350 whole frames analysed"),
]


def write(path: Path, case: Readable) -> None:
    with wells.create_wells_recording(path, case.plate, FRAMES, FRACTIONAL_RATE, converter=case.converter,
                                      toc_frames=150, **case.options) as f:
        for name, kept in case.raw_counts.items():
            counts = f[f"{name}/Raw"][:kept]
            del f[f"{name}/Raw"]
            f[name].create_dataset("Raw", data=counts)


@pytest.mark.parametrize("case", READABLE, ids=[c.name for c in READABLE])
def test_every_well_reads_the_formulas_samples(tmp_path: Path, case: Readable) -> None:
    path = tmp_path / "wells.h5"
    write(path, case)

    recordings = _engine.describe_all(str(path))

    assert [r.well for r in recordings] == sorted(case.plate, key=lambda name: int(name[6:]))
    for recording in recordings:
        spec = case.plate[recording.well]
        positions = [recording_files.well_position(index) for index in spec.stored_indices]
        assert (recording.rows, recording.cols) == ([r for r, _ in positions], [c for _, c in positions])
        assert recording.sampling_rate == FRACTIONAL_RATE
        assert recording.unit == "µV"
        assert recording.calibration == case.calibration
        assert recording.notes == ([case.note] if case.note and recording.well in case.raw_counts else [])
        kept = case.raw_counts.get(recording.well, spec.counts.size)
        frames = min(FRAMES, kept // len(spec.stored_indices))
        assert recording.frames == frames
        traces = _engine.read_traces(recording, list(range(len(spec.stored_indices))))
        for k, trace in enumerate(traces):
            expected = reference_trace(spec.counts[:frames, k], case.converter)
            assert trace.tobytes() == expected.tobytes(), f"{recording.well} column {k}"


def test_a_wrong_order_of_operations_would_be_seen() -> None:
    """The cases above can tell the formula from the same line with its
    offset folded in: on their counts the two differ."""
    counts = one_well()["Well_A1"].counts[:, 0].astype(np.float64)
    c = CONVERTER
    step = (c["MaxAnalogValue"] - c["MinAnalogValue"]) / (c["MaxDigitalValue"] - c["MinDigitalValue"])
    folded = counts * step + (c["MinAnalogValue"] - c["MinDigitalValue"] * step)
    assert not np.array_equal(folded, (counts - c["MinDigitalValue"]) * step + c["MinAnalogValue"])


def test_the_grid_width_places_the_stored_indices(tmp_path: Path) -> None:
    path = tmp_path / "wells.h5"
    wells.write_wells_recording(path, {"Well_B2": wells.WellSpec([5, 40, 77], noisy_counts(3, 2048, 4, "<u2"))},
                                FRACTIONAL_RATE)
    (recording,) = _engine.describe_all(str(path), grid_columns=32)
    assert (recording.rows, recording.cols) == ([0, 1, 2], [5, 8, 13])
    with pytest.raises(ValueError, match="at least 1 column"):
        _engine.describe_all(str(path), grid_columns=0)


def test_older_layout_files_are_one_recording_without_a_well(make_recording) -> None:
    path = make_recording(np.zeros((50, 2)))
    (recording,) = _engine.describe_all(path)
    assert recording.well == ""
    assert recording.rows == _engine.describe(path).rows


# ---- Scans


@pytest.fixture(scope="module")
def planted(tmp_path_factory) -> tuple[Path, synth.GroundTruth]:
    path = tmp_path_factory.mktemp("planted") / "plate.h5"
    options = synth.SynthOptions(rows=2, cols=3, sampling_rate=1000.5, minutes=5.0, seed=3,
                                 layout=synth.WELLS, wells=2)
    return path, synth.synthesise(path, options)


def intervals(found) -> list:
    return [(c.Row, c.Col, c.result.SzTimes, c.result.DischargeTimes, c.result.SETimes) for c in found]


def test_a_scan_is_the_same_at_any_memory_limit_and_finds_planted_activity(planted) -> None:
    path, truth = planted
    found_kinds: dict[tuple[int, int], set[str]] = {}
    for recording in _engine.describe_all(str(path)):
        smallest = next(limit for limit in range(1 << 20, 1 << 30, 1 << 18) if _plan_fits(recording, limit))
        tight = _engine.plan(recording, None, smallest)
        assert tight.passes > 1
        roomy = _engine.scan(recording, None, _engine.plan(recording, None, 1 << 30))
        assert intervals(_engine.scan(recording, None, tight)) == intervals(roomy)
        for c in roomy:
            kinds = {kind for kind, times in (("seizure", c.result.SzTimes), ("discharge", c.result.DischargeTimes),
                                              ("status_epilepticus", c.result.SETimes)) if times}
            found_kinds[(c.Row, c.Col)] = kinds
    planted_kinds = {(c.row, c.col): {e.kind for e in c.events} & set(synth.DETECTABLE_KINDS) for c in truth.channels}
    assert found_kinds == planted_kinds
    assert any(planted_kinds.values())


def _plan_fits(recording, limit: int) -> bool:
    try:
        _engine.plan(recording, None, limit)
    except Exception:
        return False
    return True


# ---- Refusals


@dataclass
class Refused:
    name: str
    message: str
    options: dict = field(default_factory=dict)
    edit: Callable[[h5py.File], None] = lambda f: None


def _add_event_ranges(f: h5py.File) -> None:
    settings = json.loads(f["ExperimentSettings"][0])
    settings["DataSettings"] = {"$id": "9", "EventsBasedRawRanges": [[0, 100]]}
    del f["ExperimentSettings"]
    f.create_dataset("ExperimentSettings", data=np.array([json.dumps(settings).encode()], dtype=h5py.string_dtype()))


SPARSE = "event-based sparse storage keeps only stretches around events, and the detector needs the continuous signal"
REFUSED = [
    Refused("gap in the TOC",
            "TOC chunk 1 starts at frame 160 where the previous one ends (150): the chunks are not contiguous",
            {"toc": np.array([[0, 150], [160, 400]])}),
    Refused("scale factor 2",
            "ExperimentSettings: ValueConverter.ScaleFactor is 2.0; only 1 is supported, since readers of this "
            "layout disagree on what another value means",
            {"settings_form": "experiment_settings", "scale_factor": 2.0}),
    Refused("event-based sparse wells", f"Well_A1: {SPARSE} (Well_A1/EventsBasedSparseRaw)",
            {"signal_form": "events_sparse"}),
    Refused("event-based ranges in the settings",
            f"{SPARSE} (ExperimentSettings lists DataSettings.EventsBasedRawRanges)",
            {"settings_form": "experiment_settings"}, _add_event_ranges),
    Refused("wavelet-encoded wells",
            "Well_A1: wavelet-encoded storage (WaveletBasedEncodedRaw) is lossy and its encoding is not documented "
            "well enough to decode",
            {"signal_form": "wavelet"}),
    Refused("result file", "Well_A1 holds no raw samples (no Well_A1/Raw; a file of analysis results?)",
            {"signal_form": "result"}),
    Refused("32-bit counts",
            "Well_A1/Raw holds 32-bit unsigned integers; only counts of at most 16 bits are read (a 16-bit read "
            "would clamp larger values silently)",
            {"dtype": "<u4"}),
]


@pytest.mark.parametrize("case", REFUSED, ids=[c.name for c in REFUSED])
def test_what_cannot_be_scanned_is_refused_in_one_line(tmp_path: Path, case: Refused) -> None:
    path = tmp_path / "wells.h5"
    with wells.create_wells_recording(path, one_well(), FRAMES, FRACTIONAL_RATE, toc_frames=150, **case.options) as f:
        case.edit(f)

    with pytest.raises(RuntimeError) as refused:
        _engine.describe_all(str(path))

    assert str(refused.value) == f"{path}: {case.message}"
