"""A scan folder as MNE-Python annotations, saved by MNE itself and read
back with ``mne.read_annotations``: one annotation per detected interval
(description: the kind; channel: its electrode) and one per network event
(description: ``network_<class>``; channels: all its electrodes). Onsets are
seconds from the recording's first sample (no ``orig_time``), so the
annotations line up with the recording once it is loaded; a duration runs to
the interval's last sample.

The form follows the name's ending: MNE's text form (``.txt``, the default:
onsets and durations exactly as the scan found them) or FIF (``-annot.fif``:
MNE stores its times as 32-bit floats, exact to about 0.1 ms over an hour).
MNE's CSV form is not offered: it reads back relative to the first onset."""

from __future__ import annotations

from pathlib import Path

from ..outputs.atomic import written_atomically
from .folder import ExportError, ScanFolder, network_description, require

FORM = "MNE annotations"
LIBRARY = "mne"
ENDINGS = (".txt", "-annot.fif", "_annot.fif", "-annot.fif.gz", "_annot.fif.gz")


def write_annotations(folder: ScanFolder, path: Path) -> Path:
    if not path.name.endswith(ENDINGS):
        raise ExportError(f"{path}: MNE annotations are saved under a name ending in {', '.join(ENDINGS)}")
    mne = require(LIBRARY, FORM)
    onsets, durations, descriptions, channels = [], [], [], []
    for i in folder.intervals:
        onsets.append(i.start_s)
        durations.append(i.end_s - i.start_s)
        descriptions.append(i.kind)
        channels.append((folder.name_of(i.position),))
    for n in folder.network_events:
        onsets.append(n.start_s)
        durations.append(n.end_s - n.start_s)
        descriptions.append(network_description(n.event_class))
        channels.append(tuple(folder.name_of(p) for p in n.members))
    annotations = mne.Annotations(onsets, durations, descriptions, orig_time=None, ch_names=channels)
    with written_atomically(path) as partial:
        annotations.save(partial, overwrite=True, verbose="error")
    return path
