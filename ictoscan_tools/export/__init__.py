"""Results other tools read: a finished scan folder exported to NWB (pynwb),
to BIDS events and channels files, or to MNE-Python annotations.

    >>> from ictoscan_tools.export import export_folder
    >>> export_folder("rec_ictoscan", "nwb")              # rec_ictoscan/scan.nwb
    >>> export_folder("rec_ictoscan", "bids", "bids-out")  # bids-out/events.tsv, ...

Every form names electrodes the same way (``r03c12``: see ``folder``). NWB
and MNE need the optional packages of the ``export`` extra; a missing one
raises ``MissingExtra`` saying how to install it."""

from __future__ import annotations

import importlib
from pathlib import Path
from typing import Sequence

from .folder import ExportError, MissingExtra, ScanFolder, electrode_name, output_dir, read_folder, require

FORMATS = ("nwb", "bids", "mne")
# What each form is written as, in the scan folder or in the directory given.
DEFAULT_NAMES = {"nwb": "scan.nwb", "bids": "bids", "mne": "scan-annot.txt"}
WRITERS = {"nwb": ("nwb", "write_nwb"), "bids": ("bids", "write_bids"), "mne": ("annotations", "write_annotations")}

__all__ = ["FORMATS", "DEFAULT_NAMES", "ExportError", "MissingExtra", "ScanFolder", "electrode_name", "export_folder",
           "export_formats", "parse_formats", "read_folder", "require_libraries", "written"]


def parse_formats(text: str) -> tuple[str, ...]:
    """The forms of a comma list such as ``nwb,bids,mne``, each once, in the order given."""
    names = [name.strip().lower() for name in text.split(",")]
    unknown = [name for name in names if name not in FORMATS]
    if unknown or not text.strip():
        raise ValueError(f"export formats are a comma list of {', '.join(FORMATS)}, not {text!r}")
    return tuple(dict.fromkeys(names))


def writer_module(to: str):
    """The module that writes a form, imported only when asked for."""
    return importlib.import_module(f"{__name__}.{WRITERS[to][0]}")


def writer(to: str):
    """The writing function of a form."""
    return getattr(writer_module(to), WRITERS[to][1])


def require_libraries(formats: Sequence[str]) -> None:
    """Raises MissingExtra when a library the forms need is not installed,
    so that a scan asked to export says so before it starts."""
    for to in formats:
        module = writer_module(to)
        if module.LIBRARY:
            require(module.LIBRARY, module.FORM)


def destination(scan_dir: Path, to: str, out: str | Path | None) -> Path:
    """``out`` as given; a directory that exists takes the form's usual name
    (BIDS files always go into ``out`` itself); none: the scan folder."""
    if out is None:
        return scan_dir / DEFAULT_NAMES[to]
    out = Path(out)
    return out / DEFAULT_NAMES[to] if to != "bids" and out.is_dir() else out


def export_folder(scan_dir: str | Path, to: str, out: str | Path | None = None) -> Path:
    """Writes the scan folder's results in the form ``to`` (``nwb``, ``bids``
    or ``mne``) and returns what was written: the NWB file, the directory of
    the BIDS files, or the annotations file. Raises ``ExportError`` (one line
    naming the file) for a folder that cannot be read or an output that
    cannot be written, ``MissingExtra`` when a library is not installed."""
    if to not in FORMATS:
        raise ValueError(f"unknown export format {to!r}; choose from {', '.join(FORMATS)}")
    scan_dir = Path(scan_dir)
    folder = read_folder(scan_dir)
    return written(folder, to, destination(scan_dir, to, out))


def export_formats(scan_dir: str | Path, formats: Sequence[str], into: str | Path | None = None) -> list[Path]:
    """Each form of ``formats`` under its usual name (DEFAULT_NAMES) in
    ``into`` (default: the scan folder), reading the folder once."""
    scan_dir = Path(scan_dir)
    folder = read_folder(scan_dir)
    directory = scan_dir if into is None else Path(into)
    return [written(folder, to, directory / DEFAULT_NAMES[to]) for to in formats]


def written(folder: ScanFolder, to: str, path: Path) -> Path:
    """Writes the form ``to`` of the folder at path; returns path."""
    output_dir(path if to == "bids" else path.parent)
    try:
        return writer(to)(folder, path)
    except OSError as error:
        raise ExportError(f"cannot write {path}: {error.strerror or error}") from None
