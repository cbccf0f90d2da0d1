"""Files (and directories of files) written beside their final name and
renamed into place, so that an interrupted run never leaves one that looks
complete."""

from __future__ import annotations

import os
import shutil
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

PARTIAL = ".partial-"


def partial_path(path: Path) -> Path:
    """The temporary name a file has while it is written: hidden, and with
    the final name's ending, which some writers (NWB, MNE) check."""
    return path.with_name(PARTIAL + path.name)


def remove(path: Path) -> None:
    """Removes a file, or a directory with everything in it; nothing when absent."""
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink(missing_ok=True)


@contextmanager
def written_atomically(path: Path) -> Iterator[Path]:
    """Yields the temporary path to write (a file, or a directory the block
    creates); renames it to path when the block ends, and removes it when
    the block raises."""
    partial = partial_path(path)
    try:
        yield partial
        if partial.is_dir():
            # A directory replaces only an empty one: the earlier one goes first.
            remove(path)
        os.replace(partial, path)
    finally:
        remove(partial)


def write_atomically(path: Path, text: str) -> None:
    """Writes text (UTF-8) under a temporary name and renames it to path."""
    with written_atomically(path) as partial:
        partial.write_text(text, encoding="utf-8")
