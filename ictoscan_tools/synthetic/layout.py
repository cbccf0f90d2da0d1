"""The recording file layout that ictoscan reads, and a writer for it.

A recording is an HDF5 file with the recording variables under
``/3BRecInfo/3BRecVars``, the channel table (compound of ``Row`` and ``Col``)
at ``/3BRecInfo/3BMeaStreams/Raw/Chs``, the raw converter counts frame-major
at ``/3BData/Raw`` (element ``f * N + k`` is frame ``f`` of channel ``k``) and
four optional calibration attributes on the root group.
"""

from __future__ import annotations

from pathlib import Path
from typing import Iterable, Mapping

import h5py
import numpy as np

VARS = "/3BRecInfo/3BRecVars"
CHANNEL_TABLE = "/3BRecInfo/3BMeaStreams/Raw/Chs"
RAW = "/3BData/Raw"
CALIBRATION_ATTRS = ("MinAnalogValue", "MaxAnalogValue", "MinDigitalValue", "MaxDigitalValue")

# 12-bit converter spanning +-4125 uV around code 2048: one count is about 2 uV.
DEFAULT_CALIBRATION = {
    "MinAnalogValue": -4125.0,
    "MaxAnalogValue": 4125.0,
    "MinDigitalValue": -2048.0,
    "MaxDigitalValue": 2048.0,
}
# The same converter described by the legacy recording variables.
DEFAULT_LEGACY = {"SignalInversion": 1.0, "MaxVolt": 4125.0, "MinVolt": -4125.0, "BitDepth": 12}

CHANNEL_DTYPE = np.dtype([("Row", "<i2"), ("Col", "<i2")])
CHUNK_BYTES = 1 << 20  # target size of a raw-data chunk


def raw_chunk_frames(n_channels: int, itemsize: int = 2) -> int:
    """Whole frames per chunk of a chunked raw dataset, about CHUNK_BYTES."""
    return max(1, CHUNK_BYTES // (itemsize * max(1, n_channels)))


def raw_storage(n_elements: int, frame_elements: int, chunk_frames: int | None, gzip_level: int | None) -> dict:
    """h5py dataset options of a 1-D frame-major raw dataset: contiguous, or in
    chunks of chunk_frames whole frames (default ``raw_chunk_frames`` when only
    gzip_level is given), gzip-compressed at gzip_level when it is given."""
    # HDF5 cannot chunk an empty fixed-size dataset: that one stays contiguous
    if (chunk_frames is None and gzip_level is None) or n_elements == 0:
        return {}
    if chunk_frames is None:
        chunk_frames = raw_chunk_frames(frame_elements)
    storage: dict = {"chunks": (min(n_elements, chunk_frames * frame_elements),)}  # never beyond the dataset
    if gzip_level is not None:
        storage.update(compression="gzip", compression_opts=gzip_level)
    return storage


def create_recording(
    path: str | Path,
    positions: Iterable[tuple[int, int]],
    n_frames: int,
    sampling_rate: float,
    *,
    calibration: Mapping[str, float] | None = DEFAULT_CALIBRATION,
    legacy: Mapping[str, float] = DEFAULT_LEGACY,
    chunk_frames: int | None = None,
    gzip_level: int | None = None,
) -> h5py.File:
    """Creates a recording with an empty raw dataset of n_frames x channels
    int16 counts and returns the open file, so that the caller can fill the raw
    samples in blocks (``write_frames``) or change any object before closing.
    The raw dataset is contiguous unless chunk_frames or gzip_level is given
    (see ``raw_storage``)."""
    positions = list(positions)
    f = h5py.File(path, "w")
    variables = {"NRecFrames": np.int64(n_frames), "SamplingRate": float(sampling_rate), **legacy}
    for name, value in variables.items():
        f.create_dataset(f"{VARS}/{name}", data=np.array([value]))
    f.create_dataset(CHANNEL_TABLE, data=np.array(positions, dtype=CHANNEL_DTYPE))
    n_elements = n_frames * len(positions)
    f.create_dataset(RAW, shape=(n_elements,), dtype="<i2", **raw_storage(n_elements, len(positions), chunk_frames, gzip_level))
    for name, value in (calibration or {}).items():
        f.attrs[name] = value
    return f


def write_frames(f: h5py.File, first_frame: int, counts: np.ndarray) -> None:
    """Writes a block of frames (frames x channels int16 counts) starting at first_frame."""
    write_frame_block(f[RAW], f[CHANNEL_TABLE].shape[0], first_frame, counts)


def write_frame_block(raw: h5py.Dataset, n_channels: int, first_frame: int, counts: np.ndarray) -> None:
    """Writes frames x channels counts into a 1-D frame-major raw dataset, in its dtype."""
    block = np.ascontiguousarray(counts, dtype=raw.dtype).reshape(-1)
    raw[first_frame * n_channels : first_frame * n_channels + block.size] = block


def write_recording(
    path: str | Path,
    counts: np.ndarray,
    positions: Iterable[tuple[int, int]],
    sampling_rate: float,
    **options,
) -> None:
    """Writes a whole recording from a frames x channels array of raw counts."""
    counts = np.asarray(counts)
    with create_recording(path, positions, counts.shape[0], sampling_rate, **options) as f:
        if counts.size:
            write_frames(f, 0, counts)
