"""The recordings a batch scans: the files named and the HDF5 files in the
directories named."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Sequence

import h5py


def is_hdf5(path: Path) -> bool:
    """Whether the file carries the HDF5 signature, at its start or after a
    user block; a file that cannot be read is not one."""
    try:
        return h5py.is_hdf5(path)
    except OSError:
        return False


def find_recordings(inputs: Sequence[Path]) -> list[Path]:
    """The recordings to scan, as absolute paths without repeats: the files
    named, whatever they hold (a bad one fails in the batch), and the HDF5
    files found in the named directories and their subdirectories, by
    signature, whatever their extension, in name order."""
    found: dict[Path, None] = {}
    for given in inputs:
        if given.is_dir():
            inside = (Path(folder) / name for folder, _, files in os.walk(given) for name in files)
            found.update(dict.fromkeys(sorted(Path(os.path.abspath(p)) for p in inside if is_hdf5(p))))
        else:
            found[Path(os.path.abspath(given))] = None
    return list(found)
