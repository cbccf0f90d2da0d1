"""A scan folder as the BIDS files of a recording's events: ``events.tsv``
with its sidecar ``events.json``, and ``channels.tsv`` with ``channels.json``.
They need no library; place them beside the recording in a BIDS dataset,
renamed with its entities (``sub-01_task-slice_events.tsv``...).

events.tsv: one row per detected interval and per network event, sorted by
onset; ``onset`` and ``duration`` (s; the interval runs from onset to onset +
duration, its last sample included), ``trial_type`` (the kind, or
``network_<class>``), ``channel`` (the electrode, or a network event's
electrodes separated by the ``Delimiter`` the sidecar states), then the
measures of events.csv and network_events.csv; ``n/a`` where a value is
missing. Every column is described in events.json, with its unit.

channels.tsv: ``name`` (the shared electrode name), ``type``, ``units`` (the
samples' unit), ``sampling_frequency`` when known, ``description``, then
``row``, ``column`` and electrodes.csv's further columns, described in
channels.json."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Sequence

from ..outputs.atomic import write_atomically
from .folder import (ELECTRODES_CSV, EVENTS_CSV, NETWORK_EVENTS_CSV, NETWORK_PREFIX, ScanFolder, Value, column_meaning,
                     network_description)

EVENTS_TSV = "events.tsv"
EVENTS_JSON = "events.json"
CHANNELS_TSV = "channels.tsv"
CHANNELS_JSON = "channels.json"
FORM = "BIDS"
LIBRARY = None  # plain text: no library needed
MISSING = "n/a"
CHANNEL_DELIMITER = ","
# BIDS has no type for an extracellular microelectrode of a planar array.
CHANNEL_TYPE = "MISC"

KIND_LEVELS = {
    "seizure": "seizure on one electrode",
    "discharge": "discharge activity on one electrode",
    "status_epilepticus": "status epilepticus on one electrode",
}


def write_bids(folder: ScanFolder, directory: Path) -> Path:
    rows, columns = event_rows(folder)
    write_atomically(directory / EVENTS_TSV, tsv_text(columns, rows))
    write_atomically(directory / EVENTS_JSON, json_text(events_sidecar(folder, rows, columns)))
    channels, channel_columns = channel_rows(folder)
    write_atomically(directory / CHANNELS_TSV, tsv_text(channel_columns, channels))
    write_atomically(directory / CHANNELS_JSON, json_text(channels_sidecar(folder, channel_columns)))
    return directory


def event_rows(folder: ScanFolder) -> tuple[list[dict[str, Value]], list[str]]:
    rows: list[dict[str, Value]] = []
    for i in folder.intervals:
        rows.append({"onset": i.start_s, "duration": i.end_s - i.start_s, "trial_type": i.kind,
                     "channel": folder.name_of(i.position), **i.measures, "network_event": i.network_event})
    for n in folder.network_events:
        rows.append({"onset": n.start_s, "duration": n.end_s - n.start_s, "trial_type": network_description(n.event_class),
                     "channel": CHANNEL_DELIMITER.join(folder.name_of(p) for p in n.members) or None,
                     "network_event": n.event, **n.measures})
    rows.sort(key=lambda r: r["onset"])
    columns = ["onset", "duration", "trial_type", "channel", *folder.measures[EVENTS_CSV]]
    if NETWORK_EVENTS_CSV in folder.tables or any(i.network_event is not None for i in folder.intervals):
        columns.append("network_event")
    columns += [c for c in folder.measures.get(NETWORK_EVENTS_CSV, ()) if c not in columns]
    return rows, columns


def channel_rows(folder: ScanFolder) -> tuple[list[dict[str, Value]], list[str]]:
    rows = [
        {"name": folder.name_of(e.position), "type": CHANNEL_TYPE, "units": folder.unit,
         "sampling_frequency": folder.sampling_rate,
         "description": f"microelectrode at row {e.row}, column {e.col} of the array",
         "row": e.row, "column": e.col, **e.measures}
        for e in folder.electrodes
    ]
    columns = ["name", "type", "units", *(["sampling_frequency"] if folder.sampling_rate else []), "description",
               "row", "column", *folder.measures[ELECTRODES_CSV]]
    return rows, columns


def tsv_cell(value: Value) -> str:
    if value is None:
        return MISSING
    if isinstance(value, float):
        return repr(value)  # the shortest text that reads back as the same float
    # A tab or a line break would end the cell or the row.
    return " ".join(str(value).split()) if isinstance(value, str) else str(value)


def tsv_text(columns: Sequence[str], rows: Sequence[dict[str, Value]]) -> str:
    lines = ["\t".join(columns), *("\t".join(tsv_cell(r.get(c)) for c in columns) for r in rows)]
    return "\n".join(lines) + "\n"


def json_text(sidecar: dict) -> str:
    return json.dumps(sidecar, indent=1, ensure_ascii=False) + "\n"


def described(name: str, folder: ScanFolder, source: str) -> dict:
    description, unit = column_meaning(name, folder.unit, source)
    return {"Description": description, **({"Units": unit} if unit else {})}


def events_sidecar(folder: ScanFolder, rows: Sequence[dict[str, Value]], columns: Sequence[str]) -> dict:
    kinds = sorted({str(r["trial_type"]) for r in rows} | set(KIND_LEVELS))
    levels = {}
    for kind in kinds:
        if kind in KIND_LEVELS:
            levels[kind] = KIND_LEVELS[kind]
        elif kind.startswith(NETWORK_PREFIX):
            levels[kind] = f"{kind[len(NETWORK_PREFIX):]} network event: one interval grouped across its electrodes"
        else:
            levels[kind] = f"{kind} on one electrode, as in {EVENTS_CSV}"
    sidecar = {
        "onset": {"Description": "start of the event, from the recording's first sample", "Units": "s"},
        "duration": {"Description": "length of the event: it runs from onset to onset + duration, its last sample included",
                     "Units": "s"},
        "trial_type": {"LongName": "Event kind", "Description": "what ictoscan detected", "Levels": levels},
        "channel": {"Description": f"the electrode of the event, or the electrodes of a network event, named as in {CHANNELS_TSV}",
                    "Delimiter": CHANNEL_DELIMITER},
    }
    network_columns = set(folder.measures.get(NETWORK_EVENTS_CSV, ()))
    for name in columns[len(sidecar):]:
        source = NETWORK_EVENTS_CSV if name in network_columns and name not in folder.measures[EVENTS_CSV] else EVENTS_CSV
        sidecar[name] = described(name, folder, source)
    if "network_event" in sidecar:
        sidecar["network_event"] = {"Description": "id of the network event: on a network_* row its own, on an "
                                    "interval's row the one the interval belongs to"}
    return sidecar


def channels_sidecar(folder: ScanFolder, columns: Sequence[str]) -> dict:
    sidecar = {"row": {"Description": "electrode row on the array"}, "column": {"Description": "electrode column on the array"}}
    for name in columns[columns.index("column") + 1:]:
        sidecar[name] = described(name, folder, ELECTRODES_CSV)
    return sidecar
