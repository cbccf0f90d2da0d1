"""A scan folder as an NWB file (pynwb): the electrodes table, the detected
intervals and the network events as two ``TimeIntervals`` tables, and the
scan's facts in the file's descriptive fields. No samples: the file holds
results, and refers to the recording by name.

- ``/general/extracellular_ephys/electrodes``: one row per electrode (every
  electrode scanned when the folder lists them in electrodes.csv, otherwise
  those named by an interval), with ``label`` (the shared name, such as
  ``r03c12``), ``row``, ``column``, ``rel_x``/``rel_y`` in µm (column and
  row times the pitch) when the pitch is known, and electrodes.csv's further
  columns; its device and electrode group describe a planar array generically.
- ``/intervals/detected_intervals``: one row per row of events.csv, in its
  order: ``start_time``, ``stop_time``, ``kind``, ``electrode`` (a reference
  into the electrodes table), ``mean_variance`` and the further measures
  present, and ``network_event`` (-1 for none).
- ``/intervals/network_events`` (when the folder has network_events.csv):
  ``id`` the event's number, ``start_time``, ``stop_time``, ``class``,
  ``electrodes`` (references to all its electrodes), ``electrode_count`` and
  the further columns.

``session_start_time`` is the date the recording file states, else its
modification time, else the time the scan's summary was written; the session
description says which. ``identifier`` is a digest of the recording's name and
the tables' contents, so the same results always get the same one."""

from __future__ import annotations

import datetime as dt
import hashlib
import json
from pathlib import Path
from typing import Sequence

import numpy as np

from .. import scanning
from ..outputs.atomic import written_atomically
from .folder import ELECTRODES_CSV, EVENTS_CSV, NETWORK_EVENTS_CSV, SUMMARY_JSON, ScanFolder, Value, column_meaning, require

FORM = "NWB"
LIBRARY = "pynwb"
INTERVALS_TABLE = "detected_intervals"
NETWORK_TABLE = "network_events"
ARRAY = "array"
NO_NETWORK_EVENT = -1
SETTINGS_DATASETS = ("ExperimentSettings", "ExperimentInfo")


def write_nwb(folder: ScanFolder, path: Path) -> Path:
    pynwb = require(LIBRARY, FORM)
    start, source = session_start(folder)
    nwb = pynwb.NWBFile(
        session_description=f"Epileptiform activity detected in {recording_name(folder)} by ictoscan; "
        f"the session start is {source}.",
        identifier=identifier(folder),
        session_start_time=start,
        notes="\n".join(scan_facts(folder)),
        source_script=f"ictoscan {folder.summary.get('version', 'unknown')}",
        source_script_file_name="ictoscan",
    )
    if folder.electrodes:
        nwb.electrodes = electrodes_table(nwb, folder)
    nwb.add_time_intervals(intervals_table(nwb, folder))
    if NETWORK_EVENTS_CSV in folder.tables:
        nwb.add_time_intervals(network_table(nwb, folder))
    with written_atomically(path) as partial:
        with pynwb.NWBHDF5IO(str(partial), "w") as io:
            io.write(nwb)
    return path


# --- the file's facts -------------------------------------------------------------


def recording_name(folder: ScanFolder) -> str:
    recording = folder.summary.get("recording")
    return Path(recording).name if recording else folder.path.name


def scan_facts(folder: ScanFolder) -> list[str]:
    s = folder.summary
    facts = [f"program: ictoscan {s.get('version', 'unknown')}", f"recording: {s.get('recording', 'not stated')}"]
    if "well" in s:
        facts.append(f"well: {s['well']}")
    if "unit" in s:
        facts.append(f"samples in {s['unit']}, converted with the {s.get('conversion', 'conversion not stated')}")
    if folder.sampling_rate:
        facts.append(f"sampling rate: {folder.sampling_rate:g} Hz")
    if "duration_s" in s:
        facts.append(f"duration: {s['duration_s']:g} s")
    if "channels" in s:
        facts.append(f"electrodes scanned: {s['channels']}")
    if isinstance(s.get("memory_limit"), int):
        facts.append(f"memory limit: {scanning.format_size(s['memory_limit'])} ({s['memory_limit']} bytes), "
                     f"passes over the file: {s.get('passes', 'not stated')}")
    facts.append(f"electrode pitch: {folder.pitch_um:g} µm" if folder.pitch_um else "electrode pitch: not known")
    facts.append(f"read from: {', '.join((*folder.tables, SUMMARY_JSON))}")
    return facts


def identifier(folder: ScanFolder) -> str:
    digest = hashlib.sha256(recording_name(folder).encode())
    for table in folder.tables:
        digest.update(b"\0" + table.encode() + b"\0" + (folder.path / table).read_bytes())
    return digest.hexdigest()


def recording_file(folder: ScanFolder) -> Path | None:
    """The recording, where the path in summary.json still leads to it. A
    relative path was relative to where the scan ran, which is most often the
    scan folder's parent (scan's default output lies there); then the
    current directory, then the scan folder itself."""
    recording = folder.summary.get("recording")
    if not recording:
        return None
    path = Path(recording)
    candidates = [path] if path.is_absolute() else [folder.path.parent / path, path, folder.path / path]
    return next((p for p in candidates if p.is_file()), None)


def session_start(folder: ScanFolder) -> tuple[dt.datetime, str]:
    """The start of the session and where it comes from."""
    recording = recording_file(folder)
    if recording is not None:
        stated = stated_date(recording)
        if stated is not None:
            return stated, f"the date stated in {recording.name}"
        return modified(recording), f"the modification time of {recording.name} (the file states no date)"
    return local_time(folder.summary_written), "the time the scan's summary was written (the recording file was not found)"


def modified(path: Path) -> dt.datetime:
    return local_time(path.stat().st_mtime)


def local_time(timestamp: float) -> dt.datetime:
    return dt.datetime.fromtimestamp(timestamp).astimezone()


def stated_date(recording: Path) -> dt.datetime | None:
    """The first ISO 8601 date in a root attribute whose name mentions a date
    (``ExperimentDateTime``, ``Date``...), or under such a key of the JSON
    settings dataset; None when the file states none or cannot be read."""
    import h5py

    try:
        with h5py.File(recording, "r") as f:
            candidates = [(name, value) for name, value in f.attrs.items()]
            for name in SETTINGS_DATASETS:
                if isinstance(f.get(name), h5py.Dataset):
                    settings = json.loads(as_text(f[name][()]) or "{}")
                    if isinstance(settings, dict):
                        candidates += list(settings.items())
    except (OSError, ValueError, TypeError, KeyError):
        return None
    for name, value in candidates:
        if "date" in name.lower():
            date = iso_date(as_text(value))
            if date is not None:
                return date
    return None


def as_text(value) -> str | None:
    if isinstance(value, np.ndarray) and value.size == 1:
        value = value.reshape(-1)[0]
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value if isinstance(value, str) else None


def iso_date(text: str | None) -> dt.datetime | None:
    """A date in ISO 8601 form, in local time when it names no offset."""
    if not text:
        return None
    try:
        date = dt.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        return None
    return date if date.tzinfo else date.astimezone()


# --- the tables -----------------------------------------------------------------


def column_data(values: Sequence[Value]) -> np.ndarray:
    """One typed array per column: whole numbers as integers when none is
    missing, numbers as floats (NaN where empty), anything else as text."""
    present = [v for v in values if v is not None]
    if present and len(present) == len(values) and all(isinstance(v, int) for v in present):
        return np.array(values, dtype=np.int64)
    if all(isinstance(v, (int, float)) for v in present):
        return np.array([np.nan if v is None else v for v in values], dtype=np.float64)
    return text_data(["" if v is None else str(v) for v in values])


def text_data(values: Sequence[str]) -> np.ndarray:
    return np.array(values, dtype=object) if values else np.array([], dtype=str)


def measure_columns(folder: ScanFolder, table: str, rows: Sequence[dict[str, Value]], rename: dict[str, str] | None = None) -> list:
    """The columns ``table`` carries beyond those every form names, described, with their units."""
    from hdmf.common import VectorData

    columns = []
    for name in folder.measures[table]:
        description, unit = column_meaning(name, folder.unit, table)
        columns.append(VectorData(name=(rename or {}).get(name, name), description=description + (f" ({unit})" if unit else ""),
                                  data=column_data([r.get(name) for r in rows])))
    return columns


def electrodes_table(nwb, folder: ScanFolder):
    from hdmf.common import VectorData
    from pynwb.ecephys import ElectrodesTable

    device = nwb.create_device(name=ARRAY, description="planar microelectrode array, electrodes on a grid of rows and columns")
    group = nwb.create_electrode_group(
        name=ARRAY, device=device, location="unknown",
        description="all electrodes of the array; rel_x and rel_y in µm (column and row times the pitch) when the pitch is known",
    )
    electrodes = folder.electrodes
    n = len(electrodes)
    columns = [
        VectorData(name="location", description="location of the electrode (not known)", data=text_data(["unknown"] * n)),
        VectorData(name="group", description="the electrode group", data=[group] * n),
        VectorData(name="group_name", description="name of the electrode group", data=text_data([ARRAY] * n)),
        VectorData(name="label", description="name of the electrode: r<row>c<column>, zero-padded",
                   data=text_data([folder.name_of(e.position) for e in electrodes])),
        VectorData(name="row", description="electrode row on the array", data=np.array([e.row for e in electrodes], dtype=np.int64)),
        VectorData(name="column", description="electrode column on the array", data=np.array([e.col for e in electrodes], dtype=np.int64)),
    ]
    if folder.pitch_um:
        columns += [
            VectorData(name="rel_x", description="position along the rows, µm (column times the pitch)",
                       data=np.array([e.col * folder.pitch_um for e in electrodes], dtype=np.float64)),
            VectorData(name="rel_y", description="position along the columns, µm (row times the pitch)",
                       data=np.array([e.row * folder.pitch_um for e in electrodes], dtype=np.float64)),
        ]
    columns += measure_columns(folder, ELECTRODES_CSV, [e.measures for e in electrodes])
    return ElectrodesTable(columns=columns)


def time_columns(starts: Sequence[float], stops: Sequence[float]) -> list:
    from hdmf.common import VectorData

    return [
        VectorData(name="start_time", description="start of the interval, s from the recording's first sample",
                   data=np.array(starts, dtype=np.float64)),
        VectorData(name="stop_time", description="end of the interval (its last sample), s from the recording's first sample",
                   data=np.array(stops, dtype=np.float64)),
    ]


def intervals_table(nwb, folder: ScanFolder):
    from hdmf.common import DynamicTableRegion, VectorData
    from pynwb.epoch import TimeIntervals

    intervals = folder.intervals
    row_of = {e.position: k for k, e in enumerate(folder.electrodes)}
    columns = time_columns([i.start_s for i in intervals], [i.end_s for i in intervals])
    columns.append(VectorData(name="kind", description="seizure, discharge or status_epilepticus",
                              data=text_data([i.kind for i in intervals])))
    if nwb.electrodes is not None:
        columns.append(DynamicTableRegion(name="electrode", description="the electrode of the interval", table=nwb.electrodes,
                                          data=np.array([row_of[i.position] for i in intervals], dtype=np.int64)))
    columns += measure_columns(folder, EVENTS_CSV, [i.measures for i in intervals])
    columns.append(VectorData(
        name="network_event", description=f"id of the network event the interval belongs to ({NO_NETWORK_EVENT}: none)",
        data=np.array([NO_NETWORK_EVENT if i.network_event is None else i.network_event for i in intervals], dtype=np.int64),
    ))
    return TimeIntervals(name=INTERVALS_TABLE, description="epileptiform intervals detected on each electrode (events.csv)",
                         columns=columns)


def network_table(nwb, folder: ScanFolder):
    from hdmf.common import DynamicTableRegion, VectorData, VectorIndex
    from pynwb.epoch import TimeIntervals

    events = folder.network_events
    row_of = {e.position: k for k, e in enumerate(folder.electrodes)}
    columns = time_columns([e.start_s for e in events], [e.end_s for e in events])
    columns.append(VectorData(name="class", description="ictal or discharge", data=text_data([e.event_class for e in events])))
    if nwb.electrodes is not None:
        members = DynamicTableRegion(name="electrodes", description="the electrodes that took part", table=nwb.electrodes,
                                     data=np.array([row_of[p] for e in events for p in e.members], dtype=np.int64))
        ends = np.cumsum([len(e.members) for e in events], dtype=np.int64)
        columns += [members, VectorIndex(name="electrodes_index", data=ends, target=members)]
    # The region above lists the electrodes; the count of network_events.csv stays beside it.
    columns += measure_columns(folder, NETWORK_EVENTS_CSV, [e.measures for e in events], rename={"electrodes": "electrode_count"})
    return TimeIntervals(name=NETWORK_TABLE, description="network events: intervals grouped across the array (network_events.csv)",
                         id=np.array([e.event for e in events], dtype=np.int64), columns=columns)
