"""The wells recording layout, and a writer of it for tests and synthetic recordings.

A wells recording is an HDF5 file without ``/3BRecInfo`` or ``/3BData``. It has:

- a root dataset ``TOC``: an N x 2 integer table, row i the frames
  ``[first, end)`` of chunk i; the recording's frames are the last row's end;
- one group per well, ``Well_<letter><number>`` (``Well_A1``, ``Well_A2``, ...),
  holding ``StoredChIdxs`` (integers: column k of the raw data belongs to the
  electrode of stored index ``StoredChIdxs[k]``, at row ``index // 64`` and
  column ``index % 64``) and ``Raw``: 1-D, frame-major, sample (frame f,
  column k) at ``Raw[f * channels + k]``, unsigned 16-bit (12-bit counts
  centred on 2048) or signed 16-bit;
- the settings in one of three places (``SETTINGS_FORMS``):
  ``attributes``: root attributes ``SamplingRate``, ``MinAnalogValue``,
  ``MaxAnalogValue``, ``MinDigitalValue``, ``MaxDigitalValue`` (scalars or
  one-element arrays); ``experiment_settings``: a root dataset
  ``ExperimentSettings``, one UTF-8 JSON string with ``TimeConverter.FrameRate``
  and ``ValueConverter.{MinAnalogValue, MaxAnalogValue, MinDigitalValue,
  MaxDigitalValue, ScaleFactor}``; ``experiment_info``: a root dataset
  ``ExperimentInfo``, the same kind of string with
  ``SignalConverter.SampleToTimeConverter.FrameRateHertz`` and
  ``SignalConverter.DigitalToAnalogConverter.{MinDigitalValue,
  MaxDigitalValue, MinAnalogValueMicroVolt, MaxAnalogValueMicroVolt}``. The
  JSON objects carry ``$id`` and ``$type`` keys beside the values.

Counts become microvolts as ``(count - MinDigital) * step + MinAnalog`` with
``step = (MaxAnalog - MinAnalog) / (MaxDigital - MinDigital)``.

Besides the plain raw form, the writer makes the files a reader must
recognise and turn down (``SIGNAL_FORMS``): an event-based sparse form
(``EventsBasedSparseRaw`` and ``EventsBasedSparseRawTOC``), a wavelet form
(``WaveletBasedEncodedRaw``) and a result file (spike datasets
``SpikeTimes`` and ``SpikeChIdxs``), none with ``Raw``; their contents are
placeholders. An explicit ``toc`` writes a TOC with a gap, or one that claims
more frames than ``Raw`` holds.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping, Sequence

import h5py
import numpy as np

from . import layout

GRID_SIDE = 64  # electrodes per row of the stored-index grid
SETTINGS_FORMS = ("attributes", "experiment_settings", "experiment_info")
SIGNAL_FORMS = ("raw", "events_sparse", "wavelet", "result")
CONVERTER_KEYS = ("MinAnalogValue", "MaxAnalogValue", "MinDigitalValue", "MaxDigitalValue")

# A 12-bit converter spanning +-4125 uV: one count is about 2 uV, 0 uV near count 2048.
DEFAULT_CONVERTER: Mapping[str, float] = {
    "MinAnalogValue": -4125.0,
    "MaxAnalogValue": 4125.0,
    "MinDigitalValue": 0,
    "MaxDigitalValue": 4095,
}
DEFAULT_DTYPE = "<u2"
TOC_FRAMES = 100_000  # frames per TOC chunk by default
WELL_LETTERS = "ABCDEFGH"
WELLS_PER_LETTER = 12


@dataclass(frozen=True)
class WellSpec:
    """One well: the stored index of each raw-data column and, optionally,
    its raw counts (frames x channels) to write when the file is created."""

    stored_indices: Sequence[int]
    counts: np.ndarray | None = None


def well_name(k: int) -> str:
    """The k-th well's group name: Well_A1 .. Well_A12, Well_B1, .., Well_H12."""
    if not 0 <= k < len(WELL_LETTERS) * WELLS_PER_LETTER:
        raise ValueError(f"well {k}: a recording has at most {len(WELL_LETTERS) * WELLS_PER_LETTER} wells")
    return f"Well_{WELL_LETTERS[k // WELLS_PER_LETTER]}{k % WELLS_PER_LETTER + 1}"


def stored_index(row: int, col: int) -> int:
    if not (0 <= row < GRID_SIDE and 0 <= col < GRID_SIDE):
        raise ValueError(f"electrode ({row}, {col}) is outside the {GRID_SIDE}x{GRID_SIDE} grid")
    return row * GRID_SIDE + col


def microvolts_per_count(converter: Mapping[str, float]) -> float:
    return (converter["MaxAnalogValue"] - converter["MinAnalogValue"]) / (
        converter["MaxDigitalValue"] - converter["MinDigitalValue"]
    )


def counts_to_microvolts(counts: np.ndarray, converter: Mapping[str, float] = DEFAULT_CONVERTER) -> np.ndarray:
    """(count - MinDigital) * step + MinAnalog, in float64."""
    step = microvolts_per_count(converter)
    return (np.asarray(counts, dtype=np.float64) - converter["MinDigitalValue"]) * step + converter["MinAnalogValue"]


def contiguous_toc(n_frames: int, chunk_frames: int = TOC_FRAMES) -> np.ndarray:
    """TOC rows [first, end) of consecutive chunks of chunk_frames covering n_frames."""
    firsts = np.arange(0, n_frames, chunk_frames, dtype=np.int64)
    return np.stack([firsts, np.minimum(firsts + chunk_frames, n_frames)], axis=1).reshape(-1, 2)


def settings_json(form: str, sampling_rate: float, converter: Mapping[str, float], scale_factor: float) -> dict:
    """The JSON object of the experiment_settings or experiment_info form."""
    if form == "experiment_settings":
        return {
            "$id": "1",
            "$type": "ExperimentSettings, Acquisition",
            "TimeConverter": {"$id": "2", "$type": "FrameTimeConverter, Acquisition", "FrameRate": sampling_rate},
            "ValueConverter": {
                "$id": "3",
                "$type": "LinearValueConverter, Acquisition",
                **{key: converter[key] for key in CONVERTER_KEYS},
                "ScaleFactor": scale_factor,
            },
        }
    return {
        "$id": "1",
        "$type": "ExperimentInfo, Acquisition",
        "SignalConverter": {
            "$id": "2",
            "$type": "SignalConverter, Acquisition",
            "SampleToTimeConverter": {"$id": "3", "$type": "SampleToTimeConverter, Acquisition", "FrameRateHertz": sampling_rate},
            "DigitalToAnalogConverter": {
                "$id": "4",
                "$type": "DigitalToAnalogConverter, Acquisition",
                "MinDigitalValue": converter["MinDigitalValue"],
                "MaxDigitalValue": converter["MaxDigitalValue"],
                "MinAnalogValueMicroVolt": converter["MinAnalogValue"],
                "MaxAnalogValueMicroVolt": converter["MaxAnalogValue"],
            },
        },
    }


def write_settings(
    f: h5py.File,
    form: str,
    sampling_rate: float,
    converter: Mapping[str, float],
    scale_factor: float,
    as_arrays: bool,
    fixed_length: bool,
) -> None:
    if form != "experiment_settings" and scale_factor != 1.0:
        raise ValueError("only the experiment_settings form carries a ScaleFactor")
    if form == "attributes":
        for name, value in {"SamplingRate": sampling_rate, **{key: converter[key] for key in CONVERTER_KEYS}}.items():
            f.attrs[name] = np.array([value]) if as_arrays else value
        return
    text = json.dumps(settings_json(form, sampling_rate, converter, scale_factor)).encode("utf-8")
    dtype = h5py.string_dtype("utf-8", len(text) if fixed_length else None)
    name = "ExperimentSettings" if form == "experiment_settings" else "ExperimentInfo"
    f.create_dataset(name, data=np.array([text], dtype=dtype))


def write_signal_placeholders(group: h5py.Group, form: str, n_chunks: int, n_channels: int) -> None:
    """The datasets of a well stored in a form other than plain raw data:
    the names a reader recognises, with placeholder contents."""
    if form == "events_sparse":
        group.create_dataset("EventsBasedSparseRaw", data=np.zeros(16 * max(1, n_channels), dtype=np.uint8))
        group.create_dataset("EventsBasedSparseRawTOC", data=np.arange(n_chunks, dtype=np.int64) * 16)
    elif form == "wavelet":
        group.create_dataset("WaveletBasedEncodedRaw", data=np.zeros(16 * max(1, n_channels), dtype=np.int16))
    elif form == "result":
        group.create_dataset("SpikeTimes", data=np.array([100, 2500, 7100], dtype=np.int64))
        group.create_dataset("SpikeChIdxs", data=np.zeros(3, dtype=np.int32))


def create_wells_recording(
    path: str | Path,
    wells: Mapping[str, WellSpec],
    n_frames: int,
    sampling_rate: float,
    *,
    settings_form: str = "attributes",
    converter: Mapping[str, float] = DEFAULT_CONVERTER,
    scale_factor: float = 1.0,
    settings_as_arrays: bool = False,
    fixed_length_settings: bool = False,
    dtype: str = DEFAULT_DTYPE,
    toc: np.ndarray | None = None,
    toc_frames: int = TOC_FRAMES,
    signal_form: str = "raw",
    chunk_frames: int | None = None,
    gzip_level: int | None = None,
) -> h5py.File:
    """Creates a wells recording and returns the open file, so that the caller
    can fill the raw samples in blocks (``write_well_frames``) or change any
    object before closing.

    wells: group name (``well_name``) -> WellSpec; its counts, when given, are
    written at once. n_frames: frames in each well's ``Raw``. settings_form:
    one of SETTINGS_FORMS; settings_as_arrays stores the attributes as
    one-element arrays, fixed_length_settings the JSON as a fixed-length
    string; scale_factor is the ValueConverter's (experiment_settings only).
    dtype: of ``Raw`` (unsigned or signed 16-bit). toc: the TOC table as given
    (default: contiguous chunks of toc_frames covering n_frames).
    signal_form: one of SIGNAL_FORMS. chunk_frames, gzip_level: storage of
    ``Raw`` (``layout.raw_storage``)."""
    if settings_form not in SETTINGS_FORMS:
        raise ValueError(f"settings form {settings_form!r}: not one of {', '.join(SETTINGS_FORMS)}")
    if signal_form not in SIGNAL_FORMS:
        raise ValueError(f"signal form {signal_form!r}: not one of {', '.join(SIGNAL_FORMS)}")
    toc = contiguous_toc(n_frames, toc_frames) if toc is None else np.asarray(toc, dtype=np.int64).reshape(-1, 2)
    f = h5py.File(path, "w")
    try:
        f.create_dataset("TOC", data=toc)
        write_settings(f, settings_form, sampling_rate, converter, scale_factor, settings_as_arrays, fixed_length_settings)
        for name, spec in wells.items():
            group = f.create_group(name)
            n_channels = len(spec.stored_indices)
            group.create_dataset("StoredChIdxs", data=np.asarray(spec.stored_indices, dtype=np.int32).reshape(-1))
            if signal_form != "raw":
                write_signal_placeholders(group, signal_form, len(toc), n_channels)
                continue
            n_elements = n_frames * n_channels
            storage = layout.raw_storage(n_elements, n_channels, chunk_frames, gzip_level)
            group.create_dataset("Raw", shape=(n_elements,), dtype=dtype, **storage)
            if spec.counts is not None:
                write_well_frames(f, name, 0, spec.counts)
    except BaseException:
        f.close()
        raise
    return f


def write_well_frames(f: h5py.File, well: str, first_frame: int, counts: np.ndarray) -> None:
    """Writes a block of a well's frames (frames x channels counts) starting at first_frame."""
    raw = f[f"{well}/Raw"]
    counts = np.asarray(counts)
    if counts.size and not np.can_cast(counts.dtype, raw.dtype):
        limits = np.iinfo(raw.dtype)
        if counts.min() < limits.min or counts.max() > limits.max:
            raise ValueError(f"{well}: counts from {counts.min()} to {counts.max()} do not fit {raw.dtype}")
    layout.write_frame_block(raw, len(f[f"{well}/StoredChIdxs"]), first_frame, counts)


def write_wells_recording(path: str | Path, wells: Mapping[str, WellSpec], sampling_rate: float, **options) -> None:
    """Writes a whole wells recording from the counts of every WellSpec (all
    with the same number of frames); options go to ``create_wells_recording``."""
    frames = {np.asarray(spec.counts).shape[0] for spec in wells.values()}
    if len(frames) != 1:
        raise ValueError(f"the wells hold different numbers of frames: {sorted(frames)}")
    with create_wells_recording(path, wells, frames.pop(), sampling_rate, **options):
        pass
