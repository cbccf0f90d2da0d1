"""Files written beside their final name and renamed into place, so that an
interrupted run never leaves one that looks complete."""

from __future__ import annotations

import os
from contextlib import contextmanager
from pathlib import Path
from typing import Iterator

PARTIAL = ".partial-"


def partial_path(path: Path) -> Path:
    """The temporary name a file has while it is written: hidden, and with
    the final name's ending, which some writers (NWB, MNE) check."""
    return path.with_name(PARTIAL + path.name)


@contextmanager
def written_atomically(path: Path) -> Iterator[Path]:
    """Yields the temporary path to write; renames it to path when the block
    ends, and removes it when the block raises."""
    partial = partial_path(path)
    try:
        yield partial
        os.replace(partial, path)
    finally:
        partial.unlink(missing_ok=True)


def write_atomically(path: Path, text: str) -> None:
    """Writes text (UTF-8) under a temporary name and renames it to path."""
    with written_atomically(path) as partial:
        partial.write_text(text, encoding="utf-8")
