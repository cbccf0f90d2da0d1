"""Network events: the per-electrode intervals of one seizure (or one
discharge) of the tissue, grouped across the array, with where it began, how
fast it recruited the array and which way and how fast it travelled.

Definitions (``network_events`` applies them to any event table):

- Classes. Seizure and status-epilepticus intervals form the **ictal**
  class, discharge intervals the **discharge** class; intervals of different
  classes never group.
- Grouping. Two intervals of one class belong to the same network event when
  their time spans overlap (closed intervals: sharing one instant is enough)
  and their electrodes are at most ``link_distance`` electrodes apart
  (Chebyshev distance on the grid), and transitively: the network events are
  the connected components of that relation. Every interval stays as it was
  reported; an interval that overlaps nothing is a network event of one
  electrode.
- Onsets. An electrode's onset in an event is the earliest start of its
  intervals in the event. The event starts at the earliest onset and ends at
  the latest end of its intervals; its onset electrode is the one with the
  earliest onset (ties: lowest row, then lowest column).
- Recruitment: the time from the event's start until 90% of its electrodes
  (rounded up) have their onset.
- Propagation. The onsets t are fitted as a plane ``t = b0 + b1*col +
  b2*row`` by least absolute deviations (iteratively reweighted least
  squares), so a few late or early electrodes do not tilt it. The travel
  speed is ``1 / hypot(b1, b2)`` electrodes per second (times the pitch for
  mm/s) and the direction of travel ``atan2(b2, b1)`` in degrees in [0, 360):
  0 towards higher column numbers, 90 towards higher row numbers.
  ``fit_r2`` is the share of the onset-time variance the plane explains over
  the electrodes it fits (residual within three robust standard deviations,
  1.4826 times the median absolute residual, and never less than
  ``RESIDUAL_FLOOR_S``); the others are outliers the fit ignores.
- When propagation stays empty. Events of fewer than ``MIN_FIT_ELECTRODES``
  electrodes, or spanning fewer than two rows or two columns, or whose
  electrodes lie on one line, have no fit (``fit_r2`` empty too). A fit whose
  fitted onsets are all equal has no defined ``fit_r2``. Speed and direction
  are left empty when ``fit_r2`` is below ``MIN_FIT_R2`` (a focal, radial or
  irregular spread) and when the plane is flat: a simultaneous onset would
  be an infinite speed in no direction.

Grouping sorts the intervals once and looks only at the grid cells within the
link distance, with numpy: 100,000 intervals on 4,096 electrodes take a
fraction of a second (``bench/bench_network.py``). Results do not depend on
the order of the input.
"""

from __future__ import annotations

import csv
import io
import math
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Iterable, Mapping, Sequence

import numpy as np

ICTAL = "ictal"
DISCHARGE = "discharge"
CLASSES = (ICTAL, DISCHARGE)
CLASS_OF_KIND = {"seizure": ICTAL, "status_epilepticus": ICTAL, "discharge": DISCHARGE}

DEFAULT_LINK_DISTANCE = 2
RECRUITED_TENTHS = 9  # recruitment lasts until nine tenths of the electrodes have started
MIN_FIT_ELECTRODES = 10
MIN_FIT_R2 = 0.5
RESIDUAL_FLOOR_S = 1e-3  # onsets this close to the plane always count as fitting it
OUTLIER_MADS = 3.0 * 1.4826  # three robust standard deviations of the residuals
IRLS_ITERATIONS = 200
IRLS_TOLERANCE_S = 1e-12  # the fit stops when no coefficient moves more than this
IRLS_SMALLEST_RESIDUAL_S = 1e-12  # weights are capped at its inverse

CSV_COLUMNS = (
    "event", "class", "start_s", "end_s", "electrodes", "share", "onset_row", "onset_col",
    "recruitment_s", "speed_el_s", "speed_mm_s", "direction_deg", "fit_r2",
)

Position = tuple[int, int]


@dataclass(frozen=True)
class NetworkEvent:
    """One row of network_events.csv (``event_class`` is its ``class``
    column), and the onset of every electrode taking part."""

    event: int  # numbered from 1 in order of start
    event_class: str  # ICTAL or DISCHARGE
    start_s: float
    end_s: float
    electrodes: int
    share: float  # electrodes over the electrodes scanned
    onset_row: int
    onset_col: int
    recruitment_s: float
    speed_el_s: float | None
    speed_mm_s: float | None
    direction_deg: float | None
    fit_r2: float | None
    onsets: Mapping[Position, float] = field(repr=False)  # per electrode, its onset (s)

    @property
    def onset_position(self) -> Position:
        return (self.onset_row, self.onset_col)

    def csv_row(self) -> dict[str, object]:
        """The CSV columns, in order."""
        values = (self.event, self.event_class, self.start_s, self.end_s, self.electrodes, self.share, self.onset_row,
                  self.onset_col, self.recruitment_s, self.speed_el_s, self.speed_mm_s, self.direction_deg, self.fit_r2)
        return dict(zip(CSV_COLUMNS, values))


@dataclass(frozen=True)
class NetworkAnalysis:
    """The network events of an event table and, for each input interval (in
    input order), the number of the event it belongs to."""

    events: tuple[NetworkEvent, ...]
    interval_events: tuple[int, ...]
    link_distance: int
    pitch_um: float | None
    n_electrodes: int  # electrodes scanned

    def csv_text(self) -> str:
        """network_events.csv: a header, then one row per event; empty fields for what is not known."""
        text = io.StringIO()
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(CSV_COLUMNS)
        writer.writerows(["" if v is None else v for v in e.csv_row().values()] for e in self.events)
        return text.getvalue()

    def write_csv(self, path: str | Path) -> None:
        Path(path).write_text(self.csv_text())

    def labelled(self, events: Sequence) -> list:
        """The intervals the analysis was made of (in the same order), each
        carrying the number of its network event as ``network_event``."""
        return [replace(e, network_event=number) for e, number in zip(events, self.interval_events, strict=True)]

    def largest(self, count: int) -> list[NetworkEvent]:
        """The count events with the most electrodes (ties: the earlier), in order of event number."""
        chosen = sorted(self.events, key=lambda e: (-e.electrodes, e.event))[:count]
        return sorted(chosen, key=lambda e: e.event)

    def summary(self) -> dict:
        """For summary.json: the settings, and per class the number of events
        ("events") and the largest one, the row of network_events.csv with
        the most electrodes (ties: the earlier), or None ("largest")."""
        counts, largest = {}, {}
        for name in CLASSES:
            of_class = [e for e in self.events if e.event_class == name]
            biggest = min(of_class, key=lambda e: (-e.electrodes, e.event), default=None)
            counts[name], largest[name] = len(of_class), biggest.csv_row() if biggest else None
        return {"link_distance": self.link_distance, "pitch_um": self.pitch_um, "events": counts, "largest": largest}


def network_events(
    events: Sequence,
    positions: Iterable[Position],
    *,
    link_distance: int = DEFAULT_LINK_DISTANCE,
    pitch_um: float | None = None,
) -> NetworkAnalysis:
    """Groups the intervals of an event table into network events.

    events: rows with ``row``, ``col``, ``kind`` (seizure, discharge or
    status_epilepticus), ``start_s`` and ``end_s``, such as the Events of a
    scan or of ``events.read_csv``; positions: the (row, col) of every
    electrode scanned, for the share; pitch_um: the electrode pitch in
    micrometres, for speeds in mm/s. See the module's documentation for the
    definitions."""
    check_settings(link_distance, pitch_um)
    scanned = {(int(r), int(c)) for r, c in positions}
    table = IntervalTable.of(events)
    if not scanned.issuperset(zip(table.rows.tolist(), table.cols.tolist())):
        outside = next(p for p in zip(table.rows.tolist(), table.cols.tolist()) if p not in scanned)
        raise ValueError(f"an interval on electrode {outside}, which is not among the electrodes scanned")
    labels = np.empty(len(table), dtype=np.int64)
    for index, name in enumerate(CLASSES):
        members = np.flatnonzero(table.classes == index)
        if members.size:
            labels[members] = len(table) * index + group_intervals(
                table.rows[members], table.cols[members], table.starts[members], table.ends[members], int(link_distance)
            )
    found = describe_groups(table, labels, len(scanned), pitch_um)
    return NetworkAnalysis(
        tuple(found.events), tuple(found.interval_events.tolist()), int(link_distance), pitch_um, len(scanned)
    )


def check_settings(link_distance: int, pitch_um: float | None) -> None:
    """ValueError unless the link distance is a whole number of electrodes,
    0 or more, and the pitch None or a positive number of micrometres."""
    if isinstance(link_distance, bool) or not isinstance(link_distance, (int, np.integer)) or link_distance < 0:
        raise ValueError(f"link distance {link_distance!r}: not a whole number of electrodes, 0 or more")
    if pitch_um is not None and not (math.isfinite(pitch_um) and pitch_um > 0):
        raise ValueError(f"electrode pitch {pitch_um!r} um: not a positive number")


def read_csv(
    path: str | Path, events: Sequence, *, link_distance: int, pitch_um: float | None, n_electrodes: int,
) -> NetworkAnalysis:
    """The analysis a scan wrote, read back from its network_events.csv and
    the intervals of its events.csv, each carrying the number of its network
    event (``network_event``), from which the onsets are rebuilt. ValueError
    for a table cut short, or one that does not agree with the intervals."""
    text = Path(path).read_text(encoding="utf-8")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    if not rows or tuple(rows[0][: len(CSV_COLUMNS)]) != CSV_COLUMNS:
        raise ValueError(f"{path}: not a table of network events")
    if not text.endswith("\n") or any(len(row) != len(rows[0]) for row in rows):
        raise ValueError(f"{path}: a row is cut short")
    onsets: list[dict[Position, float]] = [{} for _ in rows[1:]]
    for e in events:
        if e.network_event is None or not 1 <= e.network_event <= len(onsets):
            raise ValueError(f"{path}: an interval on {e.position} belongs to no network event of the table")
        held = onsets[e.network_event - 1]
        held[e.position] = min(e.start_s, held.get(e.position, e.start_s))
    found = []
    for number, (row, held) in enumerate(zip(rows[1:], onsets), start=1):
        cells = dict(zip(CSV_COLUMNS, row))
        event = NetworkEvent(
            int(cells["event"]), cells["class"], float(cells["start_s"]), float(cells["end_s"]), int(cells["electrodes"]),
            float(cells["share"]), int(cells["onset_row"]), int(cells["onset_col"]), float(cells["recruitment_s"]),
            *(float(cells[name]) if cells[name] else None for name in ("speed_el_s", "speed_mm_s", "direction_deg", "fit_r2")),
            onsets=held,
        )
        if event.event != number or event.event_class not in CLASSES or event.electrodes != len(held):
            raise ValueError(f"{path}: network event {number} does not agree with the intervals")
        found.append(event)
    return NetworkAnalysis(tuple(found), tuple(e.network_event for e in events), link_distance, pitch_um, n_electrodes)


@dataclass(frozen=True)
class IntervalTable:
    """The columns of an event table that grouping needs, as arrays."""

    rows: np.ndarray
    cols: np.ndarray
    classes: np.ndarray  # index into CLASSES
    starts: np.ndarray
    ends: np.ndarray

    def __len__(self) -> int:
        return len(self.starts)

    @classmethod
    def of(cls, events: Sequence) -> "IntervalTable":
        class_index = {kind: CLASSES.index(name) for kind, name in CLASS_OF_KIND.items()}
        try:
            classes = np.array([class_index[e.kind] for e in events], dtype=np.int8)
        except KeyError as error:
            raise ValueError(f"interval kind {error.args[0]!r}: not one of {', '.join(CLASS_OF_KIND)}") from None
        table = cls(
            np.array([e.row for e in events], dtype=np.int64),
            np.array([e.col for e in events], dtype=np.int64),
            classes,
            np.array([e.start_s for e in events], dtype=np.float64),
            np.array([e.end_s for e in events], dtype=np.float64),
        )
        bad = ~(np.isfinite(table.starts) & np.isfinite(table.ends) & (table.starts <= table.ends))
        if bad.any():
            k = int(np.flatnonzero(bad)[0])
            raise ValueError(f"interval {k} ({table.starts[k]!r} to {table.ends[k]!r} s): not a finite span from start to end")
        return table


# --- grouping -------------------------------------------------------------------


def group_intervals(rows: np.ndarray, cols: np.ndarray, starts: np.ndarray, ends: np.ndarray, link_distance: int) -> np.ndarray:
    """Connected components of the intervals (one class): a label per
    interval, equal for intervals of one component.

    Sweeping the intervals in order of start, an interval x joins every
    earlier-started interval that is still running at its start in a
    neighbouring cell. It is enough to join, per neighbouring cell, the one
    with the latest end among those started before x: the others still
    running share x's start with it on the same electrode, so they were
    joined to it already. That interval is a prefix maximum within the cell,
    found for all intervals and one cell offset at a time by a binary
    search."""
    n = len(starts)
    if n == 0:
        return np.empty(0, dtype=np.int64)
    sweep = np.argsort(starts, kind="stable")
    rank = np.empty(n, dtype=np.int64)
    rank[sweep] = np.arange(n)
    # Cells of a grid padded by the link distance, so that an offset never wraps into another row.
    width = int(cols.max() - cols.min()) + 1 + 2 * link_distance
    cell = (rows - rows.min() + link_distance) * width + (cols - cols.min() + link_distance)

    by_cell = np.lexsort((rank, cell))  # cells in turn, each in sweep order
    cell_sorted = cell[by_cell]
    sweep_keys = cell_sorted * n + rank[by_cell]
    latest_interval = by_cell[latest_ending_so_far(cell_sorted, ends[by_cell])]
    starts_sorted = starts[by_cell]

    first, second = [], []
    for d_row in range(-link_distance, link_distance + 1):
        for d_col in range(-link_distance, link_distance + 1):
            shift = d_row * width + d_col
            # Per interval (in cell order, so that the keys searched for are
            # sorted too), the last interval of the shifted cell that comes
            # before it in the sweep.
            before = np.searchsorted(sweep_keys, sweep_keys + shift * n) - 1
            valid = before >= 0
            valid[valid] = cell_sorted[before[valid]] == cell_sorted[valid] + shift
            candidate = latest_interval[before[valid]]
            joined = ends[candidate] >= starts_sorted[valid]
            first.append(by_cell[valid][joined])
            second.append(candidate[joined])
    return connected_components(n, np.concatenate(first), np.concatenate(second))


def latest_ending_so_far(groups: np.ndarray, ends: np.ndarray) -> np.ndarray:
    """For each position of a sequence sorted by group, the position of the
    largest end from the start of its group up to it. Ends are replaced by
    their ranks, shifted by the group's number, so that one running maximum
    over the whole sequence never crosses a group's boundary."""
    n = len(ends)
    by_end = np.argsort(ends, kind="stable")
    end_rank = np.empty(n, dtype=np.int64)
    end_rank[by_end] = np.arange(n)
    group_number = np.concatenate([[0], np.cumsum(groups[1:] != groups[:-1])])
    running = np.maximum.accumulate(group_number * n + end_rank)
    return by_end[running - group_number * n]


def connected_components(n: int, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Union-find over the edges (a[k], b[k]), vectorised: every round hooks
    each root to the smallest root it shares an edge with, then flattens the
    trees. The label of a component is its smallest member."""
    parent = np.arange(n, dtype=np.int64)
    while True:
        root_a, root_b = parent[a], parent[b]
        apart = root_a != root_b
        if not apart.any():
            return parent
        a, b, root_a, root_b = a[apart], b[apart], root_a[apart], root_b[apart]
        np.minimum.at(parent, np.maximum(root_a, root_b), np.minimum(root_a, root_b))
        while True:
            grand = parent[parent]
            if np.array_equal(grand, parent):
                break
            parent = grand


# --- describing the events ------------------------------------------------------


@dataclass
class Described:
    events: list[NetworkEvent]
    interval_events: np.ndarray


def describe_groups(table: IntervalTable, labels: np.ndarray, n_scanned: int, pitch_um: float | None) -> Described:
    """The network event of every label, numbered in order of start (ties: ictal first, then the onset electrode)."""
    if len(table) == 0:
        return Described([], np.empty(0, dtype=np.int64))
    # Per (label, electrode) the onset: the first start of each run after sorting.
    order = np.lexsort((table.starts, table.cols, table.rows, labels))
    key_changes = np.flatnonzero(
        np.diff(labels[order]) | np.diff(table.rows[order]) | np.diff(table.cols[order])
    ) + 1
    firsts = order[np.concatenate([[0], key_changes])]
    electrode_label = labels[firsts]
    groups = np.unique(labels)

    drafts = []
    bounds = np.searchsorted(electrode_label, groups, side="left").tolist() + [len(firsts)]
    ends = np.full(len(groups), -np.inf)
    np.maximum.at(ends, np.searchsorted(groups, labels), table.ends)
    for k in range(len(groups)):
        members = firsts[bounds[k] : bounds[k + 1]]
        rows, cols, onsets = table.rows[members], table.cols[members], table.starts[members]
        by_onset = np.lexsort((cols, rows, onsets))
        drafts.append((float(onsets[by_onset[0]]), int(table.classes[members[0]]), int(rows[by_onset[0]]),
                       int(cols[by_onset[0]]), k, rows, cols, onsets, by_onset))

    drafts.sort(key=lambda d: d[:4])
    number_of_group = np.empty(len(groups), dtype=np.int64)
    events = []
    for number, (start, class_index, onset_row, onset_col, k, rows, cols, onsets, by_onset) in enumerate(drafts, start=1):
        number_of_group[k] = number
        recruited = onsets[by_onset[(RECRUITED_TENTHS * len(onsets) + 9) // 10 - 1]]
        fit = propagation(rows, cols, onsets - start)
        events.append(NetworkEvent(
            event=number,
            event_class=CLASSES[class_index],
            start_s=start,
            end_s=float(ends[k]),
            electrodes=len(onsets),
            share=len(onsets) / n_scanned,
            onset_row=onset_row,
            onset_col=onset_col,
            recruitment_s=float(recruited - start),
            speed_el_s=fit.speed_el_s,
            speed_mm_s=None if fit.speed_el_s is None or pitch_um is None else fit.speed_el_s * pitch_um / 1000.0,
            direction_deg=fit.direction_deg,
            fit_r2=fit.r2,
            onsets={(int(r), int(c)): float(t) for r, c, t in zip(rows, cols, onsets)},
        ))
    interval_events = number_of_group[np.searchsorted(groups, labels)]
    return Described(events, interval_events)


# --- the plane fit ----------------------------------------------------------------


@dataclass(frozen=True)
class Propagation:
    r2: float | None = None
    speed_el_s: float | None = None
    direction_deg: float | None = None


def fits_a_plane(rows: np.ndarray, cols: np.ndarray) -> bool:
    """Enough electrodes, spread over at least two rows and two columns and not on one line."""
    rows, cols = np.asarray(rows, dtype=np.int64), np.asarray(cols, dtype=np.int64)
    if len(rows) < MIN_FIT_ELECTRODES or len(np.unique(rows)) < 2 or len(np.unique(cols)) < 2:
        return False
    # n^2 times the determinant of the positions' covariance, in integers: zero when they are collinear
    n = len(rows)
    sxx = n * int(np.dot(cols, cols)) - int(cols.sum()) ** 2
    syy = n * int(np.dot(rows, rows)) - int(rows.sum()) ** 2
    sxy = n * int(np.dot(cols, rows)) - int(cols.sum()) * int(rows.sum())
    return sxx * syy - sxy * sxy != 0


def propagation(rows: np.ndarray, cols: np.ndarray, delays: np.ndarray) -> Propagation:
    """The plane fit of the onset delays over the electrodes (see the module's documentation)."""
    if not fits_a_plane(rows, cols):
        return Propagation()
    design = np.column_stack([np.ones(len(delays)), cols - cols.mean(), rows - rows.mean()])
    coefficients = least_absolute_deviations(design, delays)
    residuals = delays - design @ coefficients
    limit = max(OUTLIER_MADS * float(np.median(np.abs(residuals))), RESIDUAL_FLOOR_S)
    fitting = np.abs(residuals) <= limit
    spread = float(np.sum((delays[fitting] - delays[fitting].mean()) ** 2))
    if spread == 0.0:
        return Propagation()  # equal onsets: no variance to explain
    r2 = 1.0 - float(np.sum(residuals[fitting] ** 2)) / spread
    slope = math.hypot(coefficients[1], coefficients[2])
    if r2 < MIN_FIT_R2 or slope == 0.0:
        return Propagation(r2)
    direction = math.degrees(math.atan2(coefficients[2], coefficients[1])) % 360.0
    return Propagation(r2, 1.0 / slope, 0.0 if direction >= 360.0 else direction)


def least_absolute_deviations(design: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Coefficients minimising the sum of absolute residuals, by iteratively
    reweighted least squares from the least-squares fit: each round weighs
    every point by the inverse of its residual (capped)."""
    coefficients = np.linalg.lstsq(design, y, rcond=None)[0]
    for _ in range(IRLS_ITERATIONS):
        residuals = np.abs(y - design @ coefficients)
        root_weights = 1.0 / np.sqrt(np.maximum(residuals, IRLS_SMALLEST_RESIDUAL_S))
        updated = np.linalg.lstsq(design * root_weights[:, None], y * root_weights, rcond=None)[0]
        converged = np.max(np.abs(updated - coefficients)) <= IRLS_TOLERANCE_S
        coefficients = updated
        if converged:
            break
    return coefficients
