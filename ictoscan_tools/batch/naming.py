"""The output folder of each recording of a batch: readable, unique, and
stable once given (the manifest keeps the names of earlier runs)."""

from __future__ import annotations

from pathlib import Path
from typing import Collection, Mapping, Sequence

from .manifest import MANIFEST
from .tables import TABLES

# The batch's own files, beside the recordings' folders.
BATCH_FILES = (*TABLES, MANIFEST)


def folder_names(paths: Sequence[Path], known: Mapping[Path, str] | None = None,
                 reserved: Collection[str] = BATCH_FILES) -> dict[Path, str]:
    """An output folder per recording. A recording in ``known`` keeps the
    folder an earlier run gave it; any other gets its file name without
    extension, with as many parent folder names before it ("day1-slice") as
    set it apart from the others in other folders, then a number ("slice-2")
    where that is not enough, never a name in ``reserved`` (the batch's own
    files) or a folder already given."""
    known = {p: known[p] for p in paths if p in (known or {})}
    fresh = [p for p in paths if p not in known]
    depth = dict.fromkeys(fresh, 1)

    def name(p: Path) -> str:
        parents = p.parent.parts[len(p.parent.parts) - depth[p] + 1 :] if depth[p] > 1 else ()
        return "-".join([*parents, p.stem])

    while True:
        named: dict[str, list[Path]] = {}
        for p in fresh:
            named.setdefault(name(p), []).append(p)
        deeper = [p for n, ps in named.items() if n in reserved or len({q.parent for q in ps}) > 1
                  for p in ps if depth[p] < len(p.parent.parts)]
        if not deeper:
            break
        for p in deeper:
            depth[p] += 1
    taken = {*reserved, *known.values()}
    chosen: dict[Path, str] = {}
    for p in paths:
        if p in known:
            chosen[p] = known[p]
            continue
        candidate, number = name(p), 1
        while candidate in taken:
            number += 1
            candidate = f"{name(p)}-{number}"
        taken.add(candidate)
        chosen[p] = candidate
    return chosen
