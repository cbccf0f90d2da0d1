"""HTML reports: one page per scanned recording and an index of a batch.

Each page is a single self-contained file: images are inline PNG data URIs,
styles and script are inline, and a Content-Security-Policy forbids every
request, so the page opens from disk without a network and can be sent as
it is. Tables, electrode maps, delay maps and traces travel as inline JSON
and are drawn by a small inline script (tables in pages of rows, maps and
traces on canvases), which keeps pages with thousands of rows and electrodes
small and fast. Every text from a file reaches the page escaped or as a
text node."""

from __future__ import annotations

import base64
import html
import io
import json
import math
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Sequence
from urllib.parse import quote

import numpy as np
from matplotlib.colors import to_hex

from . import plots
from .atomic import write_atomically
from ..events import KINDS, Event

MISSING = "-"
TRACES_INCHES = (13.0, 1.9)  # width, and height of one trace
IMAGE_DPI = 100
# Rows of a table drawn at once: a browser lays out a few hundred rows in an
# instant but takes seconds for thousands, so longer tables come in pages.
PAGE_ROWS = 500
# Batch statuses, in the order the index counts them.
STATUSES = ("done", "failed", "skipped")
NETWORK_CLASSES = ("ictal", "discharge")
# The traces a network event shows: its onset electrode and a few more,
# spread over the order in which the electrodes joined.
EVENT_TRACES = 5
# An envelope cut from a busiest trace: like those the scan keeps, from
# ENVELOPE_MARGIN_S before an interval to as long after, in at most
# ENVELOPE_PAIRS min/max pairs.
ENVELOPE_MARGIN_S = 2.0
ENVELOPE_PAIRS = 1000
# Envelope values travel as one byte each, a level of the envelope's own
# range (finer than the viewer's pixels); the last level marks a gap.
ENVELOPE_LEVELS = 254
ENVELOPE_GAP = 255
COLOUR_STOPS = 64  # per colour map, sampled for the page's canvases
DELAY_COLOURS = "viridis"
DELAY_DIGITS = 2  # delays travel in milliseconds to 10 µs

# Per-interval measures shown as columns when the intervals carry them:
# attribute, label (with "{unit}" for the recording's unit), cell type.
INTERVAL_MEASURES = (
    ("peak_abs", "peak |amplitude| ({unit})", "sig"),
    ("line_length", "line length ({unit}/s)", "sig"),
    ("spikes", "spikes", "number"),
    ("spike_rate_hz", "spike rate (Hz)", ("fixed", 2)),
    ("network_event", "network event", "number"),
)
# The columns of network_events.csv as the network table shows them.
NETWORK_COLUMNS = (
    ("event", "event", "number"),
    ("class", "class", "text"),
    ("start_s", "start (s)", "time"),
    ("end_s", "end (s)", "time"),
    ("electrodes", "electrodes", "number"),
    ("share", "share of electrodes", ("fixed", 3)),
    ("onset_row", "onset row", "number"),
    ("onset_col", "onset column", "number"),
    ("recruitment_s", "recruitment (s)", "time"),
    ("speed_el_s", "speed (electrodes/s)", ("fixed", 1)),
    ("speed_mm_s", "speed (mm/s)", ("fixed", 2)),
    ("direction_deg", "direction (°)", ("fixed", 0)),
    ("fit_r2", "fit R²", ("fixed", 2)),
)

Position = tuple[int, int]
Envelope = Mapping[str, Any]  # {"t0": s, "dt": s, "min": [...], "max": [...]}


def write_scan_report(
    path: str | Path,
    summary: dict,
    events: Sequence[Event],
    positions: Sequence[Position],
    traces: Sequence[plots.Trace],
    *,
    network: Sequence[Mapping[str, Any]] | None = None,
    envelopes: Mapping[int, Envelope | None] | None = None,
) -> None:
    """Writes the report of one scan.

    summary: what the scan writes to summary.json (events.summarise's keys,
      and optionally "sampling_rate", "wall_s", "analysis", "unit",
      "conversion", "version", and "network" with "link_distance" and
      "pitch_um" (NetworkAnalysis.summary); a missing one shows as "-").
    events: the intervals, each with row, col, kind, start_s, end_s and
      mean_variance, and optionally peak_abs (in the unit), line_length (unit
      per second), spikes, spike_rate_hz (None or NaN where not measured) and
      network_event (the id of its network event, or None). A measure gets a
      column when some interval has it.
    positions: the scanned electrodes as (row, col).
    traces: the busiest electrodes as (position, sampling rate, samples in
      the unit); the page shows them, and cuts from them the envelope of an
      interval on one of them that ``envelopes`` lacks.
    network: the network events, or None when they were not sought. Each is
      a dict with the keys of network_events.csv, "event", "class" ("ictal"
      or "discharge"), "start_s", "end_s", "electrodes", "share",
      "onset_row", "onset_col", "recruitment_s", "speed_el_s", "speed_mm_s",
      "direction_deg" (0 = towards higher columns, 90 = towards higher rows),
      "fit_r2" (None where there is no value), and "onsets": [row, col,
      onset_s] per electrode of the event (onset_s in seconds of the
      recording). An electrode's trace in the event is the envelope of its
      interval whose network_event is the event's "event".
    envelopes: the index of an interval in ``events`` -> its envelope
      {"t0": seconds of the first pair, "dt": seconds per pair, "min": [...],
      "max": [...]} in the unit, or None (or missing) where it was not kept."""
    unit = summary.get("unit")
    duration_s = float(summary.get("duration_s") or 0.0)
    recording = str(summary.get("recording", MISSING))
    grid = _grid(positions, events, network or ())
    where = {p: i for i, p in enumerate(grid)}
    kept = _envelopes(events, envelopes or {}, traces)
    data = {
        "tables": {"intervals": _interval_table(events, unit)},
        "grid": [n for p in grid for n in p],
        "maps": _maps(events, grid, duration_s),
        "kinds": {k: to_hex(plots.KIND_COLOURS[k]) for k in KINDS},
        "unit": unit or "",
        "colours": {},
        "envelopeLevels": ENVELOPE_LEVELS,
        "envelopeGap": ENVELOPE_GAP,
    }
    if network is not None:
        data["tables"]["network"] = _network_table(network)
        joined = {(e.network_event, e.position): i for i, e in enumerate(events) if getattr(e, "network_event", None) is not None and str(i) in kept}
        data["network"] = [_delay_map(n, where, _event_traces(n, joined)) for n in network]
        data["delayColours"] = DELAY_COLOURS
    for name in {m["colours"] for m in data["maps"]} | {DELAY_COLOURS}:
        data["colours"][name] = _colour_stops(name)
    body = f"""
<header>
<h1>{_text(Path(recording).name)}</h1>
<p class="sub">ictoscan scan report</p>
</header>
<section><h2>Recording</h2>{_facts(summary)}</section>
<section><h2>What was found</h2>{_kinds_table(summary)}</section>
<section><h2>Electrode maps</h2>
<div class="maps" id="maps"></div>
<p class="note">Rows grow downward, columns to the right. Grey: no value (no interval there, or no electrode at that place in the grid). Point at an electrode for its values.</p>
</section>
{_network_section(network)}
<section><h2>Intervals</h2>
<p class="note">Click a row for its trace; <kbd>j</kbd> or <kbd>↓</kbd> next row, <kbd>k</kbd> or <kbd>↑</kbd> previous row.</p>
<figure class="viewer"><figcaption id="viewer-title"></figcaption><canvas id="viewer" hidden></canvas><p id="viewer-note" class="note"></p></figure>
{_table_section("intervals", _EVENT_FILTERS)}
</section>
<section><h2>Busiest electrodes</h2>
{_traces_image(traces, events, duration_s, unit or "amplitude")}
<p class="note">Samples in {_text(unit or "the recording's unit")}; intervals shaded by kind.</p>
</section>
<div id="tip" class="tip" hidden></div>"""
    _write_page(
        path,
        f"{Path(recording).name}: ictoscan report",
        body,
        {"page-data": data, "envelope-data": kept},
        (_TABLE_SCRIPT, _REPORT_SCRIPT, _START_SCRIPT),
    )


def index_row(
    recording: str,
    status: str,
    *,
    summary: dict | None = None,
    report: str | None = None,
    error: str | None = None,
) -> dict:
    """A row of write_batch_index from what a scan wrote (its summary.json
    as a dict, whose "network" may hold {"events": {"ictal": n,
    "discharge": m}, ...}), or from a failure's error line."""
    summary = summary or {}
    kinds = summary.get("kinds")
    network = (summary.get("network") or {}).get("events")
    return {
        "recording": recording,
        "report": report,
        "status": status,
        "error": error,
        "electrodes": summary.get("channels"),
        "duration_s": summary.get("duration_s"),
        "sampling_rate": summary.get("sampling_rate"),
        "unit": summary.get("unit"),
        "intervals": {k: kinds[k]["intervals"] for k in KINDS if k in kinds} if kinds else None,
        "network_events": {c: network.get(c, 0) for c in NETWORK_CLASSES} if network is not None else None,
    }


def write_batch_index(path: str | Path, rows: Sequence[dict]) -> None:
    """Writes the index of a batch: one row per recording, sortable, each
    linking to its report.

    Each row is a dict (index_row builds one) with the keys:
      "recording": str, the recording's path;
      "report": str or None, the link to its report, relative to the index;
      "status": "done", "failed" or "skipped";
      "error": str or None, the error line of a failure (or why it was skipped);
      "electrodes": int or None;
      "duration_s", "sampling_rate": float or None;
      "unit": str or None, e.g. "mV";
      "intervals": dict or None, the number of intervals per kind
        ("seizure", "discharge", "status_epilepticus");
      "network_events": dict or None, the number of network events per class
        ("ictal", "discharge").
    A missing key counts as None and shows as "-"."""
    table = _table(
        [
            ("recording", "link"),
            ("status", "status"),
            ("electrodes", "number"),
            ("duration (s)", ("fixed", 1)),
            ("rate (Hz)", "number"),
            ("unit", "text"),
            *((f"{plots.kind_name(k)} intervals", "number") for k in KINDS),
            *((f"{c} network events", "number") for c in NETWORK_CLASSES),
            ("error", "text"),
        ],
        [_index_cells(row) for row in rows],
        noun="recordings",
    )
    tally = ", ".join(f"{sum(r.get('status') == s for r in rows)} {s}" for s in STATUSES)
    body = f"""
<header><h1>ictoscan batch</h1><p class="sub">{len(rows)} recordings: {tally}</p></header>
<section>
{_table_section("recordings", "")}
</section>"""
    _write_page(path, "ictoscan batch", body, {"page-data": {"tables": {"recordings": table}}}, (_TABLE_SCRIPT, _START_SCRIPT))


# --- what a page's script draws ----------------------------------------------------


def _value(value: Any) -> Any:
    """A cell as JSON: numbers as they are, NaN and infinity as missing (JSON
    has neither)."""
    if isinstance(value, (float, np.floating)):
        return float(value) if math.isfinite(value) else None
    if isinstance(value, np.integer):
        return int(value)
    return value


def _table(columns: Sequence[tuple[str, Any]], rows: list[list], *, noun: str, filters: bool = False) -> dict:
    """The table a page's script draws: columns as (label, type) pairs (a
    type with a parameter as a pair, ("fixed", digits)), and rows of cells
    in that order, counted as ``noun``."""
    return {
        "columns": [{"label": label, "type": kind} if isinstance(kind, str) else {"label": label, "type": kind[0], "digits": kind[1]} for label, kind in columns],
        "rows": rows,
        "noun": noun,
        "filters": filters,
        "page": PAGE_ROWS,
    }


def _interval_table(events: Sequence[Event], unit: str | None) -> dict:
    """The intervals in their order: row, column, kind, start, end first (the
    viewer reads them there), then duration, mean variance and the measures
    some interval carries."""
    measures = [m for m in INTERVAL_MEASURES if any(getattr(e, m[0], None) is not None for e in events)]
    return _table(
        [
            ("row", "number"),
            ("column", "number"),
            ("kind", "kind"),
            ("start (s)", "time"),
            ("end (s)", "time"),
            ("duration (s)", "time"),
            (f"mean variance ({unit}²)" if unit else "mean variance", "real"),
            *((label.format(unit=unit or "unit"), kind) for _, label, kind in measures),
        ],
        [
            [e.row, e.col, e.kind, e.start_s, e.end_s, e.end_s - e.start_s, _value(e.mean_variance), *(_value(getattr(e, name, None)) for name, _, _ in measures)]
            for e in events
        ],
        noun="intervals",
        filters=True,
    )


def _network_table(network: Sequence[Mapping[str, Any]]) -> dict:
    return _table(
        [(label, kind) for _, label, kind in NETWORK_COLUMNS],
        [[_value(n.get(key)) for key, _, _ in NETWORK_COLUMNS] for n in network],
        noun="network events",
    )


def _grid(positions: Sequence[Position], events: Sequence[Event], network: Sequence[Mapping[str, Any]]) -> list[Position]:
    """The electrodes the maps place: the scanned ones, then any other that
    an interval or a network event names."""
    named = [*map(tuple, positions), *(e.position for e in events), *((int(r), int(c)) for n in network for r, c, _ in n.get("onsets") or ())]
    return list(dict.fromkeys(named))


def _maps(events: Sequence[Event], grid: Sequence[Position], duration_s: float) -> list[dict]:
    """The electrode maps as values along the grid (None: no value)."""
    maps = []
    for m in plots.electrode_maps(events, duration_s):
        values = [m.values.get(p, m.fill) for p in grid]
        maps.append(
            {
                "title": m.title,
                "label": m.colour_label,
                "colours": m.colour_map,
                "values": [None if v is None else round(float(v), 6) for v in values],
                "fromZero": m.fill is not None,
                "digits": 0 if m.counts else 2,
            }
        )
    return maps


def _colour_stops(name: str) -> list[str]:
    colours = plots.plt.get_cmap(name)
    return [to_hex(colours(x)) for x in np.linspace(0.0, 1.0, COLOUR_STOPS)]


def _delay_map(event: Mapping[str, Any], where: Mapping[Position, int], traces: list[int]) -> dict:
    """A network event as its page draws it: [grid index, delay in ms] per
    electrode, the onset electrode, the direction of travel and the
    intervals whose traces it shows."""
    start = float(event["start_s"])
    cells = []
    for r, c, onset in event.get("onsets") or ():
        cells += [where[(int(r), int(c))], round(1000.0 * (float(onset) - start), DELAY_DIGITS)]
    row, col = event.get("onset_row"), event.get("onset_col")
    direction = _value(event.get("direction_deg"))
    return {
        "cells": cells,
        "onset": where.get((int(row), int(col))) if row is not None and col is not None else None,
        "direction": direction,
        "traces": traces,
    }


def _event_traces(event: Mapping[str, Any], kept: Mapping[tuple[Any, Position], int]) -> list[int]:
    """The intervals whose envelopes a network event shows, from those kept
    by (network event, position): its onset electrode's first, then up to
    EVENT_TRACES in all, spread evenly over the order in which the
    electrodes joined."""
    number = event.get("event")
    joined = sorted((float(onset), (int(r), int(c))) for r, c, onset in event.get("onsets") or ())
    onset = (event.get("onset_row"), event.get("onset_col"))
    order = sorted((p for _, p in joined if (number, p) in kept), key=lambda p: p != onset)  # stable: the onset electrode first
    if len(order) > EVENT_TRACES:
        order = [order[round(k * (len(order) - 1) / (EVENT_TRACES - 1))] for k in range(EVENT_TRACES)]
    return [kept[(number, p)] for p in order]


def _envelopes(events: Sequence[Event], envelopes: Mapping[int, Envelope | None], traces: Sequence[plots.Trace]) -> dict[str, dict]:
    """The envelopes the viewer can show, by interval index: those kept by
    the scan, else cut from a busiest trace on the interval's electrode."""
    samples = {tuple(p): (fs, np.asarray(x)) for p, fs, x in traces}
    kept = {}
    for i, e in enumerate(events):
        envelope = envelopes.get(i)
        if envelope is None and e.position in samples:
            envelope = _cut_envelope(*samples[e.position], e.start_s - ENVELOPE_MARGIN_S, e.end_s + ENVELOPE_MARGIN_S)
        if envelope is not None and len(envelope["min"]):
            kept[str(i)] = _packed_envelope(envelope)
    return kept


def _cut_envelope(fs: float, x: np.ndarray, first_s: float, last_s: float) -> Envelope | None:
    first, last = max(0, math.floor(first_s * fs)), min(len(x), math.ceil(last_s * fs))
    if last <= first:
        return None
    t, y = plots.envelope(np.arange(first, last) / fs, x[first:last], points=2 * ENVELOPE_PAIRS)
    pairs = y.reshape(-1, 2)
    return {"t0": float(t[0]), "dt": (last - first) / len(pairs) / fs, "min": pairs[:, 0], "max": pairs[:, 1]}


def _packed_envelope(envelope: Envelope) -> dict:
    """An envelope as the page carries it: t0, dt, its range and one byte
    per value (a level of the range; ENVELOPE_GAP where there is none),
    min and max of each pair side by side, in base64."""
    pairs = np.column_stack([np.asarray(envelope["min"], dtype=float), np.asarray(envelope["max"], dtype=float)])
    finite = np.isfinite(pairs)
    low = float(pairs[finite].min()) if finite.any() else 0.0
    high = float(pairs[finite].max()) if finite.any() else 0.0
    scale = ENVELOPE_LEVELS / (high - low) if high > low else 0.0
    levels = np.full(pairs.shape, ENVELOPE_GAP, dtype=np.uint8)
    levels[finite] = np.rint((pairs[finite] - low) * scale)
    return {
        "t0": float(envelope["t0"]),
        "dt": float(envelope["dt"]),
        "low": low,
        "high": high,
        "levels": base64.b64encode(levels.tobytes()).decode("ascii"),
    }


def _index_cells(row: dict) -> list:
    intervals = row.get("intervals") or {}
    network = row.get("network_events") or {}
    report = row.get("report")
    return [
        # The link is a relative path: quoted, it cannot turn into another scheme.
        [str(row.get("recording", "")), quote(str(report)) if report else None],
        row.get("status"),
        row.get("electrodes"),
        _value(row.get("duration_s")),
        _value(row.get("sampling_rate")),
        row.get("unit"),
        *(intervals.get(k) for k in KINDS),
        *(network.get(c) for c in NETWORK_CLASSES),
        row.get("error"),
    ]


# --- pieces of a page ------------------------------------------------------------


def _text(value: Any) -> str:
    return html.escape(str(value))


def _number(value: Any, fmt: str, suffix: str = "") -> str:
    return MISSING if value is None else f"{format(value, fmt)}{suffix}"


def _facts(summary: dict) -> str:
    analysis = summary.get("analysis")
    network = summary.get("network") or {}
    electrodes = summary.get("channels")
    with_events = summary.get("channels_with_events")
    rows = [
        ("path", _text(summary.get("recording", MISSING))),
        ("electrodes", MISSING if electrodes is None else f"{electrodes} ({_number(with_events, 'd')} with intervals)"),
        ("electrode pitch", _number(network.get("pitch_um"), "g", " µm")),
        ("link distance", _number(network.get("link_distance"), "d", " electrodes")),
        ("duration", _number(summary.get("duration_s"), ".1f", " s")),
        ("sampling rate", _number(summary.get("sampling_rate"), "g", " Hz")),
        ("unit", _text(summary.get("unit", MISSING))),
        ("calibration", _text(summary.get("conversion", MISSING))),
        ("detection", MISSING if analysis is None else ("run" if analysis else "not run (channels only loaded)")),
        ("scan time", _number(summary.get("wall_s"), ".1f", " s")),
        ("program", _text(f"ictoscan {summary['version']}" if summary.get("version") else MISSING)),
    ]
    return '<table class="facts">' + "".join(f"<tr><th>{k}</th><td>{v}</td></tr>" for k, v in rows) + "</table>"


def _kinds_table(summary: dict) -> str:
    head = "<tr><th>kind</th><th>intervals</th><th>electrodes</th><th>total time, all electrodes (s)</th><th>earliest onset (s)</th><th>at electrode</th></tr>"
    rows = []
    for kind in KINDS:
        k = summary.get("kinds", {}).get(kind, {})
        where = k.get("earliest_channel")
        rows.append(
            f'<tr><td><span class="chip {kind}"></span>{plots.kind_name(kind)}</td>'
            f'<td class="n">{_number(k.get("intervals"), "d")}</td><td class="n">{_number(k.get("channels"), "d")}</td>'
            f'<td class="n">{_number(k.get("total_s"), ".1f")}</td><td class="n">{_number(k.get("earliest_onset_s"), ".2f")}</td>'
            f'<td class="n">{MISSING if not where else _text(f"({where[0]}, {where[1]})")}</td></tr>'
        )
    return f'<table class="kinds">{head}{"".join(rows)}</table>'


_EVENT_FILTERS = (
    '<label>kind <select id="intervals-kind"><option value="">all</option>'
    + "".join(f'<option value="{k}">{plots.kind_name(k)}</option>' for k in KINDS)
    + '</select></label><label>electrode <input id="intervals-electrode" placeholder="row,col" size="9" autocomplete="off"></label>'
)


def _network_section(network: Sequence[Mapping[str, Any]] | None) -> str:
    if network is None:
        return '<section><h2>Network events</h2><p class="note">Network events were not sought in this scan.</p></section>'
    return f"""<section><h2>Network events</h2>
<p class="note">Click a row for its delay map and the traces of its onset electrode and of electrodes that joined later; <kbd>j</kbd>/<kbd>k</kbd> move through the rows too. The delay is an electrode's onset after the event's start. The arrow points the way the event travelled: 0° towards higher column numbers (right), 90° towards higher row numbers (down: rows grow downward).</p>
<div class="event" id="event" hidden>
<figure><figcaption id="event-title"></figcaption><canvas id="delay-map"></canvas></figure>
<figure class="grow"><figcaption>traces, aligned in time: each electrode's interval shaded, its onset marked; dashed: the event's start</figcaption><canvas id="event-traces"></canvas><p id="event-note" class="note"></p></figure>
</div>
{_table_section("network", "")}
</section>"""


def _table_section(name: str, filters: str) -> str:
    """A table's place, its filters, its row count and its pager; their ids
    start with the table's name."""
    return f"""<div class="controls">{filters}<span id="{name}-count" class="count" aria-live="polite"></span></div>
<div class="scroll" id="{name}-scroll"><table id="{name}-table" class="data"></table></div>
<div class="controls" id="{name}-pager" hidden><button type="button" id="{name}-previous">\u25C0 previous</button><span id="{name}-page"></span><button type="button" id="{name}-next">next \u25B6</button></div>"""


def _png(figure, alt: str) -> str:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=IMAGE_DPI)
    plots.plt.close(figure)
    data = base64.b64encode(buffer.getvalue()).decode("ascii")
    return f'<img src="data:image/png;base64,{data}" alt="{_text(alt)}">'


def _traces_image(traces: Sequence[plots.Trace], events: Sequence[Event], duration_s: float, unit: str) -> str:
    width, height = TRACES_INCHES
    with plots.plt.rc_context(plots.STYLE):
        figure = plots.plt.figure(figsize=(width, 0.6 + height * max(1, len(traces))), layout="constrained")
        plots.draw_traces(figure, traces, events, duration_s, unit)
        electrodes = ", ".join(f"({r}, {c})" for (r, c), _, _ in traces) or "none"
        return _png(figure, f"traces of the busiest electrodes: {electrodes}")


def _script_json(value: Any) -> str:
    """JSON that cannot end its script element: "<" only appears escaped."""
    return json.dumps(value, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _write_page(path: str | Path, title: str, body: str, data: Mapping[str, Any], scripts: Sequence[str]) -> None:
    """The page: body, then each of ``data`` as a JSON script element of
    that id, then the scripts as one."""
    kind_styles = "".join(f".{k}{{background:{to_hex(plots.KIND_COLOURS[k])}}}" for k in KINDS)
    blocks = "\n".join(f'<script type="application/json" id="{name}">{_script_json(value)}</script>' for name, value in data.items())
    page = f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>{_text(title)}</title>
<style>{_STYLE}{kind_styles}</style>
</head>
<body>
{body}
{blocks}
<script>"use strict";
(function () {{{"".join(scripts)}}})();</script>
</body>
</html>
"""
    # Written beside the target and renamed, as every output is.
    write_atomically(Path(path), page)


_STYLE = """
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;color:#222;max-width:1320px;margin:0 auto;padding:0 16px 40px}
header{border-bottom:1px solid #ddd;margin-bottom:8px}
h1{font-size:22px;margin:18px 0 0;overflow-wrap:anywhere}
h2{font-size:17px;margin:26px 0 8px}
.sub,.note{color:#666;margin:2px 0 10px}
.note{font-size:13px}
kbd{font:12px ui-monospace,monospace;border:1px solid #bbb;border-radius:3px;padding:0 4px;background:#f6f6f6}
img{max-width:100%;height:auto;display:block}
figure{margin:0}
figcaption{font-weight:600;margin:4px 0;overflow-wrap:anywhere}
canvas{display:block}
.maps{display:flex;flex-wrap:wrap;gap:12px 20px}
.maps figcaption{font-weight:normal;color:#444}
.event{display:flex;gap:28px;align-items:flex-start;flex-wrap:wrap;margin-bottom:12px}
.event .grow{flex:1;min-width:420px}
.viewer{margin-bottom:6px}
.tip{position:absolute;z-index:2;background:#fff;border:1px solid #999;border-radius:3px;padding:4px 8px;white-space:pre;font-size:12px;pointer-events:none;box-shadow:0 1px 4px rgba(0,0,0,.2)}
table{border-collapse:collapse}
th,td{padding:3px 10px;text-align:left;vertical-align:top}
.facts th{color:#555;font-weight:normal;padding-left:0}
.facts td{overflow-wrap:anywhere}
.kinds th,.data th{border-bottom:2px solid #bbb;white-space:nowrap}
.kinds td,.data td{border-bottom:1px solid #eee}
td.n,.data td.n{text-align:right;font-variant-numeric:tabular-nums}
.chip{display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:6px;vertical-align:-1px;opacity:.75}
.controls{display:flex;gap:18px;align-items:center;margin:6px 0 8px;flex-wrap:wrap}
.count{color:#555}
[hidden]{display:none!important}
.scroll{max-height:60vh;overflow:auto;border:1px solid #ddd;width:fit-content;max-width:100%}
.data thead th{position:sticky;top:0;background:#f6f6f6;padding:0}
.data th button{font:inherit;font-weight:600;border:0;background:none;padding:5px 10px;cursor:pointer;width:100%;text-align:inherit}
.data th.n,.kinds th{text-align:right}
.kinds th:first-child{text-align:left}
.data tbody tr:nth-child(even){background:#fafafa}
.data td.kind{white-space:nowrap}
.data tbody tr[data-i]{cursor:pointer}
.data tbody tr[data-i]:hover{background:#f0f4ff}
.data tbody tr.selected,.data tbody tr.selected:hover{background:#ffe8a3}
.failed{color:#b00020;font-weight:600}
.skipped{color:#777}
"""

# The tables of #page-data: columns of a few types, sorting by a click on a
# column's header (again: the other way), for the interval table the kind and
# electrode filters, and for a table with a handler in selectHandlers a
# selected row (a click, or j/k and the arrow keys) that the handler shows.
# A page of rows is drawn as one HTML string, every text escaped.
_TABLE_SCRIPT = r"""
const page = JSON.parse(document.getElementById("page-data").textContent);
const MISSING = "-";
const escapes = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"};
const esc = (s) => String(s).replace(/[&<>"']/g, (c) => escapes[c]);
const numeric = (v) => (v === null ? MISSING : null);
const cell = {
  number: (v) => ['<td class="n">', numeric(v) || String(v)],
  time: (v) => ['<td class="n">', numeric(v) || v.toFixed(3)],
  fixed: (v, c) => ['<td class="n">', numeric(v) || v.toFixed(c.digits)],
  sig: (v) => ['<td class="n">', numeric(v) || v.toPrecision(4)],
  real: (v) => ['<td class="n">', numeric(v) || v.toExponential(3)],
  text: (v) => ["<td>", v === null ? MISSING : esc(v)],
  kind: (v) => ['<td class="kind">', '<span class="chip ' + esc(v) + '"></span>' + esc(v.replace(/_/g, " "))],
  status: (v) => ['<td class="' + esc(v) + '">', esc(v)],
  link: (v) => ["<td>", v[1] === null ? esc(v[0]) : '<a href="' + esc(v[1]) + '">' + esc(v[0]) + "</a>"],
};
const NUMBERS = new Set(["number", "time", "fixed", "sig", "real"]);
const sortKey = (v) => (Array.isArray(v) ? v[0] : v);
const selectHandlers = {};
const tables = {};
let activeTable = null;

function makeTable(name, spec) {
  const part = (id) => document.getElementById(name + "-" + id);
  const table = part("table");
  const count = part("count");
  const scroll = part("scroll");
  const pager = part("pager");
  const pageLabel = part("page");
  const previous = part("previous");
  const next = part("next");
  const kindFilter = part("kind");
  const electrodeFilter = part("electrode");
  const onSelect = selectHandlers[name];
  const order = spec.rows.map((row, i) => i);
  let sorted = {column: -1, descending: false};
  let pageNumber = 0;
  let matching = order;
  let selected = -1;

  function header() {
    const cells = spec.columns.map((c, i) => {
      const mark = sorted.column === i ? (sorted.descending ? " \u25BC" : " \u25B2") : "";
      const aria = sorted.column === i ? (sorted.descending ? "descending" : "ascending") : "none";
      const side = NUMBERS.has(c.type) ? ' class="n"' : "";
      return "<th" + side + ' aria-sort="' + aria + '"><button type="button" data-column="' + i + '">' + esc(c.label) + mark + "</button></th>";
    });
    return "<thead><tr>" + cells.join("") + "</tr></thead>";
  }

  function wanted() {
    if (!spec.filters) return () => true;
    const kind = kindFilter.value;
    const match = /^\s*\(?\s*(\d+)\s*[, ]\s*(\d+)\s*\)?\s*$/.exec(electrodeFilter.value);
    const typed = electrodeFilter.value.trim() !== "";
    electrodeFilter.setCustomValidity(typed && !match ? "type row,col" : "");
    const row = match ? Number(match[1]) : null;
    const col = match ? Number(match[2]) : null;
    return (r) => (kind === "" || r[2] === kind) && (!match || (r[0] === row && r[1] === col));
  }

  function rowStart(i) {
    if (!onSelect) return "<tr>";
    return '<tr data-i="' + i + '"' + (i === selected ? ' class="selected" aria-selected="true">' : ">");
  }

  function draw() {
    const keep = wanted();
    matching = order.filter((i) => keep(spec.rows[i]));
    const pages = Math.max(1, Math.ceil(matching.length / spec.page));
    pageNumber = Math.min(pageNumber, pages - 1);
    const first = pageNumber * spec.page;
    const shown = matching.slice(first, first + spec.page);
    const parts = [];
    for (const i of shown) {
      const r = spec.rows[i];
      parts.push(rowStart(i));
      spec.columns.forEach((c, j) => {
        const [open, content] = cell[c.type](r[j], c);
        parts.push(open, content, "</td>");
      });
      parts.push("</tr>");
    }
    table.innerHTML = header() + '<tbody id="' + name + '-rows">' + parts.join("") + "</tbody>";
    count.textContent = matching.length + " of " + spec.rows.length + " " + spec.noun;
    pager.hidden = pages === 1;
    pageLabel.textContent = "rows " + (first + 1) + "\u2013" + (first + shown.length) + " of " + matching.length;
    previous.disabled = pageNumber === 0;
    next.disabled = pageNumber === pages - 1;
  }

  function redraw() {
    pageNumber = 0;
    draw();
  }

  function turn(by) {
    pageNumber += by;
    draw();
    scroll.scrollTop = 0;
  }

  function sortBy(column) {
    sorted = {column: column, descending: sorted.column === column && !sorted.descending};
    const sign = sorted.descending ? -1 : 1;
    order.sort((a, b) => {
      const x = sortKey(spec.rows[a][column]);
      const y = sortKey(spec.rows[b][column]);
      if (x === y) return a - b;
      if (x === null) return 1;  // missing values last, either way
      if (y === null) return -1;
      return (x < y ? -1 : 1) * sign;
    });
    redraw();
  }

  // Scrolls the table's box, not the page, so that what the row shows stays in view.
  function reveal(tr) {
    const top = tr.offsetTop - table.tHead.offsetHeight;
    const bottom = tr.offsetTop + tr.offsetHeight;
    if (top < scroll.scrollTop) scroll.scrollTop = top;
    else if (bottom > scroll.scrollTop + scroll.clientHeight) scroll.scrollTop = bottom - scroll.clientHeight;
  }

  // Shows row i; with keys true, j/k then move through this table.
  function select(i, keys) {
    selected = i;
    if (keys) activeTable = api;
    for (const tr of table.querySelectorAll("tr.selected")) {
      tr.classList.remove("selected");
      tr.removeAttribute("aria-selected");
    }
    const tr = table.querySelector('tr[data-i="' + i + '"]');
    if (tr) {
      tr.classList.add("selected");
      tr.setAttribute("aria-selected", "true");
      reveal(tr);
    }
    onSelect(i);
  }

  // Selects the row `by` rows after the selected one, in the order shown, turning pages.
  function step(by) {
    if (matching.length === 0) return;
    const at = matching.indexOf(selected);
    const to = at < 0 ? (by > 0 ? 0 : matching.length - 1) : Math.min(matching.length - 1, Math.max(0, at + by));
    const onPage = Math.floor(to / spec.page);
    if (onPage !== pageNumber) {
      pageNumber = onPage;
      draw();
    }
    select(matching[to], true);
  }

  table.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-column]");
    if (button) return sortBy(Number(button.dataset.column));
    const tr = event.target.closest("tr[data-i]");
    if (tr && onSelect && !event.target.closest("a")) select(Number(tr.dataset.i), true);
  });
  previous.addEventListener("click", () => turn(-1));
  next.addEventListener("click", () => turn(1));
  if (spec.filters) {
    kindFilter.addEventListener("change", redraw);
    electrodeFilter.addEventListener("input", redraw);
  }
  draw();
  const api = {step: step, select: select, hasSelection: () => selected >= 0};
  return api;
}

document.addEventListener("keydown", (event) => {
  const table = activeTable || (selectHandlers.intervals && tables.intervals);
  if (!table || event.altKey || event.ctrlKey || event.metaKey || event.target.closest("input, select, textarea")) return;
  // The arrow keys scroll the page until a row is selected.
  const by = {j: 1, k: -1}[event.key] || (table.hasSelection() ? {ArrowDown: 1, ArrowUp: -1}[event.key] : undefined);
  if (!by) return;
  event.preventDefault();
  table.step(by);
});
"""

# The scan report's drawings: the electrode maps and the delay maps on the
# electrode grid (rows downward, columns to the right; a tooltip names the
# electrode under the pointer), and the trace viewer, which draws the min/max
# envelopes of #envelope-data (parsed on first use) with the interval shaded.
_REPORT_SCRIPT = r"""
const GREY = "#e0e0e0";
const FONT = "12px system-ui, -apple-system, 'Segoe UI', sans-serif";
const tip = document.getElementById("tip");
const grid = (function () {
  const n = page.grid.length / 2;
  const rows = [], cols = [], index = new Map();
  for (let i = 0; i < n; i++) {
    rows.push(page.grid[2 * i]);
    cols.push(page.grid[2 * i + 1]);
    index.set(rows[i] + "," + cols[i], i);
  }
  const row0 = n ? Math.min(...rows) : 0, col0 = n ? Math.min(...cols) : 0;
  const height = n ? Math.max(...rows) - row0 + 1 : 0, width = n ? Math.max(...cols) - col0 + 1 : 0;
  return {n: n, rows: rows, cols: cols, index: index, row0: row0, col0: col0, height: height, width: width};
})();
const where = (i) => "electrode (" + grid.rows[i] + ", " + grid.cols[i] + ")";

// A canvas of width x height CSS pixels, sharp on any screen, cleared to white.
function prepare(canvas, width, height) {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  canvas.style.width = width + "px";
  canvas.style.height = height + "px";
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, width, height);
  ctx.font = FONT;
  return ctx;
}

// Round values from low to high, about `count` of them, and the digits they need.
function ticks(low, high, count) {
  const raw = (high - low) / Math.max(1, count);
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw * (1 - 1e-9));
  const values = [];
  for (let k = Math.ceil(low / step - 1e-9); k * step <= high + step * 1e-9; k++) values.push(k * step);
  return {values: values, digits: Math.max(0, -Math.floor(Math.log10(step) + 1e-9))};
}

function range(values, fromZero) {
  let low = Infinity, high = -Infinity;
  for (const v of values) {
    if (v === null) continue;
    if (v < low) low = v;
    if (v > high) high = v;
  }
  if (low === Infinity) return null;
  if (fromZero) low = Math.min(0, low);
  return [low, high > low ? high : low + 1];
}

const colourAt = (stops, f) => stops[Math.max(0, Math.min(stops.length - 1, Math.round(f * (stops.length - 1))))];

// Draws values (one per grid electrode, null: none) on the grid, `side`
// pixels at most, with a colour bar; returns where the grid lies.
function drawGrid(canvas, values, stops, fromZero, label, digits, side) {
  const cell = Math.max(2, Math.min(40, Math.floor(side / Math.max(1, grid.width, grid.height))));
  const g = {left: 38, top: 6, cell: cell, width: grid.width * cell, height: grid.height * cell};
  const ctx = prepare(canvas, Math.max(g.left + g.width + 12, 240), g.top + g.height + 80);
  if (!grid.n) {
    ctx.fillStyle = "#666";
    ctx.fillText("no electrodes", g.left, g.top + 16);
    return g;
  }
  const scale = range(values, fromZero);
  const outlined = cell >= 8;  // few electrodes: white lines between them
  ctx.fillStyle = outlined ? "#fff" : GREY;
  ctx.fillRect(g.left, g.top, g.width, g.height);
  const inset = outlined ? 1 : 0;
  if (outlined) {
    ctx.fillStyle = GREY;
    for (let r = 0; r < grid.height; r++) for (let c = 0; c < grid.width; c++) ctx.fillRect(g.left + c * cell, g.top + r * cell, cell - inset, cell - inset);
  }
  for (let i = 0; i < grid.n; i++) {
    const v = values[i];
    ctx.fillStyle = v === null ? GREY : colourAt(stops, (v - scale[0]) / (scale[1] - scale[0]));
    ctx.fillRect(g.left + (grid.cols[i] - grid.col0) * cell, g.top + (grid.rows[i] - grid.row0) * cell, cell - inset, cell - inset);
  }
  ctx.fillStyle = "#444";
  ctx.textAlign = "right";
  ctx.textBaseline = "middle";
  const rowTicks = ticks(grid.row0, grid.row0 + grid.height - 1, 4).values.filter(Number.isInteger);
  for (const r of rowTicks) ctx.fillText(String(r), g.left - 5, g.top + (r - grid.row0 + 0.5) * cell);
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  const colTicks = ticks(grid.col0, grid.col0 + grid.width - 1, 4).values.filter(Number.isInteger);
  for (const c of colTicks) ctx.fillText(String(c), g.left + (c - grid.col0 + 0.5) * cell, g.top + g.height + 3);
  ctx.save();
  ctx.translate(11, g.top + g.height / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.fillText("row", 0, -5);
  ctx.restore();
  ctx.fillText("column", g.left + g.width / 2, g.top + g.height + 17);
  const bar = {left: g.left, top: g.top + g.height + 36, width: Math.max(180, Math.min(g.width, 260))};
  if (scale) {
    for (let x = 0; x < bar.width; x++) {
      ctx.fillStyle = colourAt(stops, x / (bar.width - 1));
      ctx.fillRect(bar.left + x, bar.top, 1, 10);
    }
    ctx.fillStyle = "#444";
    ctx.textAlign = "left";
    ctx.fillText(scale[0].toFixed(digits), bar.left, bar.top + 12);
    ctx.textAlign = "right";
    ctx.fillText(scale[1].toFixed(digits), bar.left + bar.width, bar.top + 12);
    ctx.textAlign = "center";
    ctx.fillText(label, bar.left + bar.width / 2, bar.top + 27);
  } else {
    ctx.fillStyle = "#666";
    ctx.textAlign = "left";
    ctx.fillText(label + ": no values", bar.left, bar.top);
  }
  canvas.grid = g;
  Object.assign(canvas.dataset, {left: g.left, top: g.top, cell: cell, row0: grid.row0, col0: grid.col0});
  canvas.setAttribute("role", "img");
  canvas.setAttribute("aria-label", label + " per electrode");
  return g;
}

function cellCentre(g, i) {
  return [g.left + (grid.cols[i] - grid.col0 + 0.5) * g.cell, g.top + (grid.rows[i] - grid.row0 + 0.5) * g.cell];
}

// The tooltip of a grid canvas: describe(i) says what electrode i holds.
function hover(canvas, describe) {
  canvas.addEventListener("mousemove", (event) => {
    const g = canvas.grid;
    const box = canvas.getBoundingClientRect();
    const col = grid.col0 + Math.floor((event.clientX - box.left - (g ? g.left : 0)) / (g ? g.cell : 1));
    const row = grid.row0 + Math.floor((event.clientY - box.top - (g ? g.top : 0)) / (g ? g.cell : 1));
    const i = g ? grid.index.get(row + "," + col) : undefined;
    if (i === undefined) {
      tip.hidden = true;
      return;
    }
    tip.textContent = describe(i);
    tip.hidden = false;
    tip.style.left = event.pageX + 14 + "px";
    tip.style.top = event.pageY + 14 + "px";
  });
  canvas.addEventListener("mouseleave", () => {
    tip.hidden = true;
  });
}

function drawElectrodeMaps() {
  const holder = document.getElementById("maps");
  const describe = (i) => [where(i), ...page.maps.map((m) => m.label + ": " + (m.values[i] === null ? "none" : m.values[i].toFixed(m.digits)))].join("\n");
  for (const m of page.maps) {
    const figure = document.createElement("figure");
    const caption = document.createElement("figcaption");
    const canvas = document.createElement("canvas");
    caption.textContent = m.title;
    figure.append(caption, canvas);
    holder.append(figure);
    drawGrid(canvas, m.values, page.colours[m.colours], m.fromZero, m.label, m.digits, 236);
    hover(canvas, describe);
  }
}

// --- envelopes and the trace viewer ---

let envelopeData = null;
const decoded = new Map();

// Interval i's envelope as numbers, or null where it was not kept.
function envelopeOf(i) {
  if (envelopeData === null) envelopeData = JSON.parse(document.getElementById("envelope-data").textContent);
  const e = envelopeData[i];
  if (!e) return null;
  if (!decoded.has(i)) {
    const bytes = atob(e.levels);
    const n = bytes.length >> 1;
    const step = (e.high - e.low) / page.envelopeLevels;
    const min = new Float64Array(n), max = new Float64Array(n);
    for (let k = 0; k < n; k++) {
      const a = bytes.charCodeAt(2 * k), b = bytes.charCodeAt(2 * k + 1);
      min[k] = a === page.envelopeGap ? NaN : e.low + a * step;
      max[k] = b === page.envelopeGap ? NaN : e.low + b * step;
    }
    decoded.set(i, {t0: e.t0, dt: e.dt, n: n, min: min, max: max, end: e.t0 + n * e.dt});
  }
  return decoded.get(i);
}

// Lanes of envelopes one above the other on a shared time axis from x0 to
// x1 (seconds): each lane {env, label, span: [start, end], colour, onset}
// has its span shaded and edged and its own amplitude axis; `dashed` marks
// a time across every lane.
function drawTraces(canvas, lanes, x0, x1, laneHeight, dashed) {
  const margin = {left: 78, right: 18, top: 4, bottom: 40};
  const width = Math.max(360, canvas.parentElement.clientWidth);
  const ctx = prepare(canvas, width, margin.top + lanes.length * laneHeight + margin.bottom);
  const plotLeft = margin.left, plotRight = width - margin.right;
  const x = (t) => plotLeft + ((t - x0) / (x1 - x0)) * (plotRight - plotLeft);
  const axisTop = margin.top + 18, axisBottom = margin.top + lanes.length * laneHeight;
  lanes.forEach((lane, n) => {
    const top = margin.top + n * laneHeight + 18, bottom = margin.top + (n + 1) * laneHeight - 4;
    const env = lane.env;
    ctx.fillStyle = "#222";
    ctx.textAlign = "left";
    ctx.textBaseline = "alphabetic";
    ctx.fillText(lane.label, plotLeft, top - 5);
    let low = Infinity, high = -Infinity;
    for (let k = 0; k < env.n; k++) {
      if (env.min[k] < low) low = env.min[k];
      if (env.max[k] > high) high = env.max[k];
    }
    if (!(high > low)) {
      low = (low === Infinity ? 0 : low) - 1;
      high = low + 2;
    }
    const pad = 0.08 * (high - low);
    low -= pad;
    high += pad;
    const y = (v) => bottom - ((v - low) / (high - low)) * (bottom - top);
    ctx.save();
    ctx.beginPath();
    ctx.rect(plotLeft, top, plotRight - plotLeft, bottom - top);
    ctx.clip();
    const a = x(lane.span[0]), b = x(lane.span[1]);
    ctx.globalAlpha = 0.22;
    ctx.fillStyle = lane.colour;
    ctx.fillRect(a, top, b - a, bottom - top);
    ctx.globalAlpha = 1;
    ctx.fillStyle = "#1a1a1a";
    const w = Math.max(1, ((plotRight - plotLeft) * env.dt) / (x1 - x0));
    for (let k = 0; k < env.n; k++) {
      if (!(env.max[k] >= env.min[k])) continue;
      const upper = y(env.max[k]);
      ctx.fillRect(x(env.t0 + k * env.dt), upper, w, Math.max(1, y(env.min[k]) - upper));
    }
    ctx.strokeStyle = lane.colour;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    for (const edge of [a, b]) {
      ctx.moveTo(edge, top);
      ctx.lineTo(edge, bottom);
    }
    ctx.stroke();
    if (lane.onset !== undefined) {
      ctx.strokeStyle = "#000";
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.moveTo(x(lane.onset), top);
      ctx.lineTo(x(lane.onset), bottom);
      ctx.stroke();
    }
    ctx.restore();
    ctx.strokeStyle = "#999";
    ctx.lineWidth = 1;
    ctx.strokeRect(plotLeft + 0.5, top + 0.5, plotRight - plotLeft - 1, bottom - top - 1);
    ctx.fillStyle = "#444";
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    const amplitude = ticks(low, high, laneHeight > 150 ? 5 : 3);
    ctx.beginPath();
    for (const v of amplitude.values) {
      ctx.moveTo(plotLeft - 4, Math.round(y(v)) + 0.5);
      ctx.lineTo(plotLeft, Math.round(y(v)) + 0.5);
      ctx.fillText(v.toFixed(amplitude.digits), plotLeft - 6, y(v));
    }
    ctx.stroke();
    ctx.save();
    ctx.translate(14, (top + bottom) / 2);
    ctx.rotate(-Math.PI / 2);
    ctx.textAlign = "center";
    ctx.fillText(page.unit || "amplitude", 0, 0);
    ctx.restore();
  });
  if (dashed !== undefined) {
    ctx.strokeStyle = "#333";
    ctx.setLineDash([5, 4]);
    ctx.beginPath();
    ctx.moveTo(x(dashed), axisTop);
    ctx.lineTo(x(dashed), axisBottom);
    ctx.stroke();
    ctx.setLineDash([]);
  }
  const time = ticks(x0, x1, Math.max(2, Math.floor((plotRight - plotLeft) / 110)));
  ctx.fillStyle = "#444";
  ctx.strokeStyle = "#999";
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  ctx.beginPath();
  for (const t of time.values) {
    ctx.moveTo(Math.round(x(t)) + 0.5, axisBottom);
    ctx.lineTo(Math.round(x(t)) + 0.5, axisBottom + 4);
    ctx.fillText(t.toFixed(time.digits), x(t), axisBottom + 6);
  }
  ctx.stroke();
  ctx.fillText("time (s)", (plotLeft + plotRight) / 2, axisBottom + 22);
  Object.assign(canvas.dataset, {x0: x0, x1: x1, plotLeft: plotLeft, plotRight: plotRight, plotTop: axisTop, plotBottom: axisBottom - 4});
  canvas.setAttribute("role", "img");
  canvas.setAttribute("aria-label", lanes.map((l) => l.label).join("; "));
}

const kindName = (kind) => kind.replace(/_/g, " ");
const intervalRows = page.tables.intervals.rows;

function showInterval(i) {
  const [row, col, kind, start, end] = intervalRows[i];
  const canvas = document.getElementById("viewer");
  const env = envelopeOf(i);
  document.getElementById("viewer-title").textContent = "electrode (" + row + ", " + col + "): " + kindName(kind) + " from " + start.toFixed(3) + " s to " + end.toFixed(3) + " s";
  document.getElementById("viewer-note").textContent = env ? "" : "The envelope of this interval was not kept: there is no trace to show.";
  canvas.hidden = !env;
  canvas.dataset.interval = i;
  const label = "min/max envelope of electrode (" + row + ", " + col + ")";
  if (env) drawTraces(canvas, [{env: env, label: label, span: [start, end], colour: page.kinds[kind]}], env.t0, env.end, 260);
}

// --- network events ---

let delays = [];

function drawDelayMap(canvas, event) {
  delays = new Array(grid.n).fill(null);
  for (let k = 0; k < event.cells.length; k += 2) delays[event.cells[k]] = event.cells[k + 1];
  const g = drawGrid(canvas, delays, page.colours[page.delayColours], true, "delay (ms)", 1, 340);
  const ctx = canvas.getContext("2d");
  const cells = event.cells.length / 2;
  if (event.direction !== null && cells > 0) {
    // Through the middle of the electrodes that joined, about as long as
    // their extent: 0 deg right, 90 deg down.
    let sx = 0, sy = 0, left = Infinity, right = -Infinity, top = Infinity, bottom = -Infinity;
    for (let k = 0; k < event.cells.length; k += 2) {
      const [cx, cy] = cellCentre(g, event.cells[k]);
      sx += cx;
      sy += cy;
      [left, right, top, bottom] = [Math.min(left, cx), Math.max(right, cx), Math.min(top, cy), Math.max(bottom, cy)];
    }
    const angle = (event.direction * Math.PI) / 180;
    const half = Math.min(Math.max(16, 0.4 * Math.max(right - left, bottom - top)), 0.4 * Math.max(g.width, g.height));
    const dx = Math.cos(angle), dy = Math.sin(angle);
    const [mx, my] = [sx / cells, sy / cells];
    const tail = [mx - dx * half, my - dy * half], head = [mx + dx * half, my + dy * half];
    const wing = Math.max(7, 0.25 * half);
    for (const [colour, thickness] of [["#fff", 6], ["#000", 2.5]]) {
      ctx.strokeStyle = colour;
      ctx.lineWidth = thickness;
      ctx.lineJoin = "round";
      ctx.lineCap = "round";
      ctx.beginPath();
      ctx.moveTo(...tail);
      ctx.lineTo(...head);
      ctx.moveTo(head[0] - wing * Math.cos(angle - 0.5), head[1] - wing * Math.sin(angle - 0.5));
      ctx.lineTo(...head);
      ctx.lineTo(head[0] - wing * Math.cos(angle + 0.5), head[1] - wing * Math.sin(angle + 0.5));
      ctx.stroke();
    }
  }
  if (event.onset !== null) {  // over the arrow
    const [cx, cy] = cellCentre(g, event.onset);
    ctx.strokeStyle = "#000";
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.arc(cx, cy, Math.max(5, 0.45 * g.cell), 0, 2 * Math.PI);
    ctx.stroke();
    ctx.fillStyle = "#fff";
    ctx.beginPath();
    ctx.arc(cx, cy, Math.max(2, 0.2 * g.cell), 0, 2 * Math.PI);
    ctx.fill();
  }
  canvas.dataset.cells = cells;
  canvas.dataset.onset = event.onset === null ? "" : grid.rows[event.onset] + "," + grid.cols[event.onset];
}

function showNetworkEvent(i) {
  const event = page.network[i];
  const [number, kind, start] = page.tables.network.rows[i];
  const cells = event.cells.length / 2;
  document.getElementById("event").hidden = false;
  document.getElementById("event-title").textContent =
    "event " + number + " (" + (kind === null ? MISSING : kind) + "): " + cells + " electrodes from " + start.toFixed(3) + " s" +
    (event.direction === null ? "" : ", travelling at " + event.direction.toFixed(0) + "\u00B0");
  drawDelayMap(document.getElementById("delay-map"), event);
  const lanes = [];
  for (const k of event.traces) {
    const env = envelopeOf(k);
    const r = intervalRows[k];
    lanes.push({env: env, span: [r[3], r[4]], colour: page.kinds[r[2]], onset: r[3],
                label: "(" + r[0] + ", " + r[1] + ") onset +" + (1000 * (r[3] - start)).toFixed(1) + " ms"});
  }
  const canvas = document.getElementById("event-traces");
  canvas.hidden = lanes.length === 0;
  document.getElementById("event-note").textContent = lanes.length ? "" : "No envelope of this event's electrodes was kept: there are no traces to show.";
  if (lanes.length) drawTraces(canvas, lanes, Math.min(...lanes.map((l) => l.env.t0)), Math.max(...lanes.map((l) => l.env.end)), 96, start);
}

selectHandlers.intervals = showInterval;
if (page.network) {
  selectHandlers.network = showNetworkEvent;
  hover(document.getElementById("delay-map"), (i) => where(i) + "\n" + (delays[i] === null ? "not in this event" : "delay " + delays[i].toFixed(2) + " ms"));
}
"""

# Draws every table; on a scan report also the maps, a prompt in the viewer
# and the first network event.
_START_SCRIPT = r"""
for (const name of Object.keys(page.tables)) tables[name] = makeTable(name, page.tables[name]);
if (page.maps) {
  drawElectrodeMaps();
  document.getElementById("viewer-note").textContent = intervalRows.length ? "Click a row of the table below to see its trace." : "No intervals found.";
  if (page.network && page.network.length) tables.network.select(0, false);
}
"""
