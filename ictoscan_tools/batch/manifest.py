"""manifest.json: for each recording a batch scanned, its folder and the size
and modification time of its file. A later run skips a recording whose
fingerprint is unchanged and whose folder holds complete outputs, and gives
every recording it knows the folder it had."""

from __future__ import annotations

import json
from pathlib import Path

from ..outputs.atomic import write_atomically

MANIFEST = "manifest.json"


def fingerprint(path: Path) -> dict | None:
    """Size and modification time: a recording whose fingerprint is unchanged is not scanned again."""
    try:
        stat = path.stat()
    except OSError:
        return None
    return {"size": stat.st_size, "mtime_ns": stat.st_mtime_ns}


class Manifest:
    """The manifest of a batch folder, keyed by the recording's label (its
    path, and its well on a plate); each entry holds "path", "folder" and,
    once the recording is scanned, "size" and "mtime_ns"."""

    def __init__(self, out: Path):
        self.path = out / MANIFEST
        try:
            entries = json.loads(self.path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            entries = {}
        # An unreadable manifest is an empty one: every recording is scanned again.
        self.entries: dict[str, dict] = {
            label: entry for label, entry in (entries.items() if isinstance(entries, dict) else ())
            if isinstance(entry, dict) and isinstance(entry.get("folder"), str) and isinstance(entry.get("path"), str)
        }

    def folders(self) -> dict[Path, str]:
        """The folder of each recording file known (a plate's, not its wells')."""
        return {Path(e["path"]): e["folder"].split("/")[0] for e in self.entries.values()}

    def unchanged(self, label: str, stamp: dict | None) -> bool:
        entry = self.entries.get(label)
        return stamp is not None and entry is not None and all(entry.get(k) == v for k, v in stamp.items())

    def named(self, label: str, path: Path, folder: str) -> None:
        """The recording has its folder, and is not (or no longer) scanned."""
        self.entries[label] = {"path": str(path), "folder": folder}
        self.save()

    def scanned(self, label: str, path: Path, folder: str, stamp: dict) -> None:
        self.entries[label] = {"path": str(path), "folder": folder, **stamp}
        self.save()

    def forget(self, label: str) -> None:
        if self.entries.pop(label, None) is not None:
            self.save()

    def save(self) -> None:
        write_atomically(self.path, json.dumps(self.entries, indent=1))
