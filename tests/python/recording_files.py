"""Readers of what the writers of synthetic recordings wrote, in both
layouts: only the tests read files this way (the package reads recordings
through the engine)."""

from __future__ import annotations

import h5py
import numpy as np

from ictoscan_tools.synthetic import layout, wells


def sampling_rate(f: h5py.File) -> float:
    return float(np.asarray(f[f"{layout.VARS}/SamplingRate"]).reshape(-1)[0])


def positions(f: h5py.File) -> list[tuple[int, int]]:
    """(row, col) of each channel of the channel table, in its order."""
    table = f[layout.CHANNEL_TABLE][()]
    return [(int(r), int(c)) for r, c in zip(table["Row"], table["Col"])]


def well_position(index: int) -> tuple[int, int]:
    """(row, col) of a stored channel index of the wells layout."""
    return divmod(int(index), wells.GRID_SIDE)
