"""HTML reports: one page per scanned recording and an index of a batch.

Each page is a single self-contained file: images are inline PNG data URIs,
styles and script are inline, and a Content-Security-Policy forbids every
request, so the page opens from disk without a network and can be sent as
it is. Tables travel as inline JSON and are drawn, sorted and filtered by a
small inline script, which keeps pages with thousands of rows fast."""

from __future__ import annotations

import base64
import html
import io
import json
import math
from pathlib import Path
from typing import Any, Sequence
from urllib.parse import quote

from matplotlib.colors import to_hex

from . import plots
from .atomic import write_atomically
from ..events import KINDS, Event

MISSING = "-"
MAPS_FIGURE_INCHES = (13.0, 4.0)
TRACE_INCHES = 1.9  # height of one trace
IMAGE_DPI = 100
# Rows of a table drawn at once: a browser lays out a few hundred rows in an
# instant but takes seconds for thousands, so longer tables come in pages.
PAGE_ROWS = 500
# Batch statuses, in the order the index counts them.
STATUSES = ("done", "failed", "skipped")


def write_scan_report(
    path: str | Path,
    summary: dict,
    events: Sequence[Event],
    positions: Sequence[tuple[int, int]],
    traces: Sequence[plots.Trace],
) -> None:
    """Writes the report of one scan.

    summary: what the scan writes to summary.json (events.summarise's keys,
    and optionally "sampling_rate", "wall_s", "analysis", "unit",
    "conversion", "version"; a missing one shows as "-"). traces: the
    busiest electrodes as (position, sampling rate, samples in the unit)."""
    unit = summary.get("unit")
    duration_s = float(summary.get("duration_s") or 0.0)
    recording = str(summary.get("recording", MISSING))
    table = _table(
        [
            ("row", "number"),
            ("column", "number"),
            ("kind", "kind"),
            ("start (s)", "time"),
            ("end (s)", "time"),
            ("duration (s)", "time"),
            (f"mean variance ({unit}²)" if unit else "mean variance", "real"),
        ],
        [[e.row, e.col, e.kind, e.start_s, e.end_s, e.end_s - e.start_s, _finite(e.mean_variance)] for e in events],
        noun="intervals",
        filters=True,
    )
    body = f"""
<header>
<h1>{_text(Path(recording).name)}</h1>
<p class="sub">ictoscan scan report</p>
</header>
<section><h2>Recording</h2>{_facts(summary)}</section>
<section><h2>What was found</h2>{_kinds_table(summary)}</section>
<section><h2>Electrode maps</h2>
{_maps_image(events, positions, duration_s)}
<p class="note">Grey: no value (no interval there, or no electrode at that place in the grid).</p>
</section>
<section><h2>Busiest electrodes</h2>
{_traces_image(traces, events, duration_s, unit or "amplitude")}
<p class="note">Samples in {_text(unit or "the recording's unit")}; intervals shaded by kind.</p>
</section>
<section><h2>Intervals</h2>
{_table_section(_EVENT_FILTERS)}
</section>"""
    _write_page(path, f"{Path(recording).name}: ictoscan report", body, table)


def index_row(
    recording: str,
    status: str,
    *,
    summary: dict | None = None,
    report: str | None = None,
    error: str | None = None,
) -> dict:
    """A row of write_batch_index from what a scan wrote (its summary.json
    as a dict), or from a failure's error line."""
    summary = summary or {}
    kinds = summary.get("kinds")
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
        ("seizure", "discharge", "status_epilepticus").
    A missing key counts as None and shows as "-"."""
    table = _table(
        [
            ("recording", "link"),
            ("status", "status"),
            ("electrodes", "number"),
            ("duration (s)", "real1"),
            ("rate (Hz)", "number"),
            ("unit", "text"),
            *((f"{plots.kind_name(k)} intervals", "number") for k in KINDS),
            ("error", "text"),
        ],
        [_index_cells(row) for row in rows],
        noun="recordings",
        filters=False,
    )
    tally = ", ".join(f"{sum(r.get('status') == s for r in rows)} {s}" for s in STATUSES)
    body = f"""
<header><h1>ictoscan batch</h1><p class="sub">{len(rows)} recordings: {tally}</p></header>
<section>
{_table_section("")}
</section>"""
    _write_page(path, "ictoscan batch", body, table)


# --- pieces of a page ------------------------------------------------------------


def _text(value: Any) -> str:
    return html.escape(str(value))


def _number(value: Any, fmt: str, suffix: str = "") -> str:
    return MISSING if value is None else f"{format(value, fmt)}{suffix}"


def _finite(value: float) -> float | None:
    """JSON has no NaN or infinity: such a value shows as missing."""
    return value if math.isfinite(value) else None


def _facts(summary: dict) -> str:
    analysis = summary.get("analysis")
    electrodes = summary.get("channels")
    with_events = summary.get("channels_with_events")
    rows = [
        ("path", _text(summary.get("recording", MISSING))),
        ("electrodes", MISSING if electrodes is None else f"{electrodes} ({_number(with_events, 'd')} with intervals)"),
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
    '<label>kind <select id="kind"><option value="">all</option>'
    + "".join(f'<option value="{k}">{plots.kind_name(k)}</option>' for k in KINDS)
    + '</select></label><label>electrode <input id="electrode" placeholder="row,col" size="9" autocomplete="off"></label>'
)


def _table(columns: Sequence[tuple[str, str]], rows: list[list], *, noun: str, filters: bool) -> dict:
    """The table a page's script draws: columns as (label, type) pairs, and
    rows of cells in that order, counted as ``noun``."""
    return {
        "columns": [{"label": label, "type": kind} for label, kind in columns],
        "rows": rows,
        "noun": noun,
        "filters": filters,
        "page": PAGE_ROWS,
    }


def _table_section(filters: str) -> str:
    """The table's place, its filters, its row count and its pager."""
    return f"""<div class="controls">{filters}<span id="count" class="count" aria-live="polite"></span></div>
<div class="scroll" id="scroll"><table id="table" class="data"></table></div>
<div class="controls" id="pager" hidden><button type="button" id="previous">\u25C0 previous</button><span id="page"></span><button type="button" id="next">next \u25B6</button></div>"""


def _png(figure, alt: str) -> str:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=IMAGE_DPI)
    plots.plt.close(figure)
    data = base64.b64encode(buffer.getvalue()).decode("ascii")
    return f'<img src="data:image/png;base64,{data}" alt="{_text(alt)}">'


def _maps_image(events: Sequence[Event], positions: Sequence[tuple[int, int]], duration_s: float) -> str:
    with plots.plt.rc_context(plots.STYLE):
        figure = plots.plt.figure(figsize=MAPS_FIGURE_INCHES, layout="constrained")
        maps = plots.electrode_maps(events, duration_s)
        plots.draw_maps(figure, maps, positions)
        return _png(figure, "electrode maps: " + "; ".join(m.title for m in maps))


def _traces_image(traces: Sequence[plots.Trace], events: Sequence[Event], duration_s: float, unit: str) -> str:
    with plots.plt.rc_context(plots.STYLE):
        figure = plots.plt.figure(figsize=(MAPS_FIGURE_INCHES[0], 0.6 + TRACE_INCHES * max(1, len(traces))), layout="constrained")
        plots.draw_traces(figure, traces, events, duration_s, unit)
        electrodes = ", ".join(f"({r}, {c})" for (r, c), _, _ in traces) or "none"
        return _png(figure, f"traces of the busiest electrodes: {electrodes}")


def _index_cells(row: dict) -> list:
    intervals = row.get("intervals") or {}
    report = row.get("report")
    return [
        # The link is a relative path: quoted, it cannot turn into another scheme.
        [str(row.get("recording", "")), quote(str(report)) if report else None],
        row.get("status"),
        row.get("electrodes"),
        None if row.get("duration_s") is None else _finite(row["duration_s"]),
        None if row.get("sampling_rate") is None else _finite(row["sampling_rate"]),
        row.get("unit"),
        *(intervals.get(k) for k in KINDS),
        row.get("error"),
    ]


def _script_json(value: Any) -> str:
    """JSON that cannot end its script element: "<" only appears escaped."""
    return json.dumps(value, separators=(",", ":"), allow_nan=False).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _write_page(path: str | Path, title: str, body: str, table: dict) -> None:
    kind_styles = "".join(f".{k}{{background:{to_hex(plots.KIND_COLOURS[k])}}}" for k in KINDS)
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
<script type="application/json" id="table-data">{_script_json(table)}</script>
<script>{_SCRIPT}</script>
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
img{max-width:100%;height:auto;display:block}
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
.scroll{max-height:75vh;overflow:auto;border:1px solid #ddd;width:fit-content;max-width:100%}
.data thead th{position:sticky;top:0;background:#f6f6f6;padding:0}
.data th button{font:inherit;font-weight:600;border:0;background:none;padding:5px 10px;cursor:pointer;width:100%;text-align:inherit}
.data th.n,.kinds th{text-align:right}
.kinds th:first-child{text-align:left}
.data tbody tr:nth-child(even){background:#fafafa}
.failed{color:#b00020;font-weight:600}
.skipped{color:#777}
"""

# Draws the table of #table-data into #table: columns of a few types, sorting
# by a click on a column's header (again: the other way), and for the event
# table the kind and electrode filters. A page of rows is drawn as one HTML
# string, every text escaped.
_SCRIPT = r"""
"use strict";
(function () {
  const spec = JSON.parse(document.getElementById("table-data").textContent);
  const table = document.getElementById("table");
  const count = document.getElementById("count");
  const scroll = document.getElementById("scroll");
  const pager = document.getElementById("pager");
  const pageLabel = document.getElementById("page");
  const previous = document.getElementById("previous");
  const next = document.getElementById("next");
  const kindFilter = document.getElementById("kind");
  const electrodeFilter = document.getElementById("electrode");
  const MISSING = "-";
  const escapes = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"};
  const esc = (s) => String(s).replace(/[&<>"']/g, (c) => escapes[c]);
  const numeric = (v) => (v === null ? MISSING : null);
  const cell = {
    number: (v) => ['<td class="n">', numeric(v) || String(v)],
    time: (v) => ['<td class="n">', numeric(v) || v.toFixed(3)],
    real1: (v) => ['<td class="n">', numeric(v) || v.toFixed(1)],
    real: (v) => ['<td class="n">', numeric(v) || v.toExponential(3)],
    text: (v) => ["<td>", v === null ? MISSING : esc(v)],
    kind: (v) => ["<td>", '<span class="chip ' + esc(v) + '"></span>' + esc(v.replace(/_/g, " "))],
    status: (v) => ['<td class="' + esc(v) + '">', esc(v)],
    link: (v) => ["<td>", v[1] === null ? esc(v[0]) : '<a href="' + esc(v[1]) + '">' + esc(v[0]) + "</a>"],
  };
  const NUMBERS = new Set(["number", "time", "real1", "real"]);
  const sortKey = (v) => (Array.isArray(v) ? v[0] : v);
  const order = spec.rows.map((row, i) => i);
  let sorted = {column: -1, descending: false};
  let page = 0;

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

  function draw() {
    const keep = wanted();
    const matching = order.filter((i) => keep(spec.rows[i]));
    const pages = Math.max(1, Math.ceil(matching.length / spec.page));
    page = Math.min(page, pages - 1);
    const first = page * spec.page;
    const shown = matching.slice(first, first + spec.page);
    const parts = [];
    for (const i of shown) {
      const r = spec.rows[i];
      parts.push("<tr>");
      spec.columns.forEach((c, j) => {
        const [open, content] = cell[c.type](r[j]);
        parts.push(open, content, "</td>");
      });
      parts.push("</tr>");
    }
    table.innerHTML = header() + '<tbody id="rows">' + parts.join("") + "</tbody>";
    count.textContent = matching.length + " of " + spec.rows.length + " " + spec.noun;
    pager.hidden = pages === 1;
    pageLabel.textContent = "rows " + (first + 1) + "\u2013" + (first + shown.length) + " of " + matching.length;
    previous.disabled = page === 0;
    next.disabled = page === pages - 1;
  }

  function redraw() {
    page = 0;
    draw();
  }

  function turn(by) {
    page += by;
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

  table.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-column]");
    if (button) sortBy(Number(button.dataset.column));
  });
  previous.addEventListener("click", () => turn(-1));
  next.addEventListener("click", () => turn(1));
  if (spec.filters) {
    kindFilter.addEventListener("change", redraw);
    electrodeFilter.addEventListener("input", redraw);
  }
  draw();
})();
"""
