"""Figures of a scan and of a single-trace analysis (PNG, no display needed).

The pieces are reusable: ``electrode_maps`` says what each electrode map
shows, ``draw_maps`` and ``draw_traces`` fill a figure (or a part of one)
with them, and ``plot_scan`` puts both on one page."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import matplotlib
import matplotlib.patheffects

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)
import numpy as np  # noqa: E402
from matplotlib.figure import Figure, SubFigure  # noqa: E402
from matplotlib.ticker import MaxNLocator  # noqa: E402

from ..events import KINDS, Event, first_onsets, seizure_fraction  # noqa: E402
from ..network import NetworkAnalysis, NetworkEvent  # noqa: E402

KIND_COLOURS = {"seizure": "tab:red", "discharge": "tab:orange", "status_epilepticus": "tab:purple"}
PLOT_POINTS = 4000  # per trace; min/max pairs keep every spike visible
DEFAULT_UNIT = "mV"  # what the calibration attributes give
NO_VALUE_GREY = "0.88"  # electrodes without a value, and gaps in the grid
# Up to this many electrodes a side, thin lines separate the electrodes.
OUTLINED_SIDE = 16
STYLE = {"font.size": 8, "axes.titlesize": 9, "figure.titlesize": 10, "legend.fontsize": 8}

MAX_DELAY_MAPS = 12  # network events drawn, the largest first
DELAY_MAP_COLUMNS = 4

Position = tuple[int, int]
Trace = tuple[Position, float, np.ndarray]  # position, sampling rate, samples


@dataclass(frozen=True)
class ElectrodeMap:
    """One value per electrode and how to show it. Electrodes missing from
    values take fill; with fill None they stay grey ("none")."""

    title: str
    values: dict[Position, float]
    colour_label: str  # the colour bar's label, unit included
    colour_map: str
    fill: float | None
    counts: bool = False  # whole numbers: integer ticks on the colour bar


def kind_name(kind: str) -> str:
    return kind.replace("_", " ")


def count_of(n: int, kind: str) -> str:
    """"1 seizure", "3 discharges", "2 status epilepticus"."""
    name = kind_name(kind)
    return f"{n} {name}" if n == 1 or kind == "status_epilepticus" else f"{n} {name}s"


def discharge_counts(events: Sequence[Event]) -> dict[Position, int]:
    """Per electrode, its number of discharge intervals."""
    return dict(Counter(e.position for e in events if e.kind == "discharge"))


def seizure_time_map(events: Sequence[Event], duration_s: float) -> ElectrodeMap:
    share = seizure_fraction(events, duration_s) if duration_s > 0 else {}
    return ElectrodeMap(
        "time in seizure or status epilepticus",
        {p: 100.0 * f for p, f in share.items()},
        f"% of the recording ({duration_s:g} s)",
        "magma",
        0.0,
    )


def onset_map(events: Sequence[Event]) -> ElectrodeMap:
    return ElectrodeMap("first onset, any kind (grey: none)", first_onsets(events), "onset time (s)", "viridis_r", None)


def discharge_count_map(events: Sequence[Event]) -> ElectrodeMap:
    return ElectrodeMap("number of discharges", discharge_counts(events), "discharges (count)", "cividis", 0.0, counts=True)


def event_rate_map(events: Sequence[Event], duration_s: float) -> ElectrodeMap:
    minutes = duration_s / 60.0
    counts = Counter(e.position for e in events)
    return ElectrodeMap(
        "event rate, any kind",
        {p: n / minutes for p, n in counts.items()} if minutes > 0 else {},
        "intervals per minute",
        "plasma",
        0.0,
    )


def electrode_maps(events: Sequence[Event], duration_s: float) -> list[ElectrodeMap]:
    """The maps of a scan: time in seizure or status epilepticus, first
    onset, number of discharges, intervals per minute."""
    return [seizure_time_map(events, duration_s), onset_map(events), discharge_count_map(events), event_rate_map(events, duration_s)]


def envelope(t: np.ndarray, x: np.ndarray, points: int = PLOT_POINTS) -> tuple[np.ndarray, np.ndarray]:
    """Min/max decimation: per bucket, its smallest and largest sample."""
    if len(x) == 0:
        return np.asarray(t[:0], dtype=float), np.asarray(x, dtype=float)
    buckets = max(1, min(len(x), points // 2))
    edges = np.linspace(0, len(x), buckets + 1).astype(int)
    lo, hi = np.minimum.reduceat(x, edges[:-1]), np.maximum.reduceat(x, edges[:-1])
    return np.repeat(t[edges[:-1]], 2), np.column_stack([lo, hi]).reshape(-1)


def grid_image(values: dict[Position, float], positions: Sequence[Position]) -> tuple[np.ndarray, list[float]]:
    """The electrode grid as an image (NaN where there is no value or no
    electrode) and its extent, so that electrode (r, c) sits at x=c, y=r."""
    rows = [r for r, _ in positions]
    cols = [c for _, c in positions]
    top, left = min(rows), min(cols)
    image = np.full((max(rows) - top + 1, max(cols) - left + 1), np.nan)
    for r, c in positions:
        image[r - top, c - left] = values.get((r, c), np.nan)
    return image, [left - 0.5, max(cols) + 0.5, max(rows) + 0.5, top - 0.5]


def colour_range(image: np.ndarray, from_zero: bool) -> tuple[float, float]:
    """From zero (or from the smallest value) to the largest value; never an
    empty range, so that a map of equal values still has a colour bar."""
    finite = image[np.isfinite(image)]
    if finite.size == 0:
        return 0.0, 1.0
    low = 0.0 if from_zero else float(finite.min())
    high = float(finite.max())
    return low, high if high > low else low + 1.0


def draw_map(ax, electrode_map: ElectrodeMap, positions: Sequence[Position]) -> None:
    """One electrode map: whole electrodes on both axes, a labelled colour bar."""
    m = electrode_map
    ax.set_title(m.title, loc="left")
    if not positions:
        ax.text(0.5, 0.5, "no electrodes", ha="center", va="center", transform=ax.transAxes)
        ax.set_xticks([])
        ax.set_yticks([])
        return
    shown = {p: m.values.get(p, m.fill) for p in positions} if m.fill is not None else m.values
    image, extent = grid_image(shown, positions)
    cmap = plt.get_cmap(m.colour_map).copy()
    cmap.set_bad(NO_VALUE_GREY)
    # Shares and counts start at zero; onset times start at the earliest.
    vmin, vmax = colour_range(image, from_zero=m.fill is not None)
    im = ax.imshow(image, cmap=cmap, extent=extent, interpolation="nearest", vmin=vmin, vmax=vmax)
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_major_locator(MaxNLocator(nbins=8, integer=True, min_n_ticks=1))
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    if max(image.shape) <= OUTLINED_SIDE:
        ax.set_xticks(np.arange(extent[0], extent[1] + 1), minor=True)
        ax.set_yticks(np.arange(extent[3], extent[2] + 1), minor=True)
        ax.grid(which="minor", color="white", linewidth=0.8)
        ax.tick_params(which="minor", length=0)
    if not np.isfinite(image).any():
        return  # all grey: a colour bar would show a made-up range
    bar = ax.figure.colorbar(im, ax=ax, shrink=0.9)
    bar.set_label(m.colour_label)
    if m.counts:
        bar.locator = MaxNLocator(integer=True)
        bar.update_ticks()


def draw_maps(figure: Figure | SubFigure, maps: Sequence[ElectrodeMap], positions: Sequence[Position]) -> None:
    """The maps side by side."""
    for ax, electrode_map in zip(figure.subplots(1, len(maps), squeeze=False)[0], maps):
        draw_map(ax, electrode_map, positions)


def trace_title(position: Position, events: Sequence[Event]) -> str:
    """The electrode and the kinds found on it, e.g. "electrode (2, 1): 3 seizures, 1 discharge"."""
    row, col = position
    found = Counter(e.kind for e in events)
    kinds = ", ".join(count_of(found[k], k) for k in KINDS if found[k]) or "no intervals"
    return f"electrode ({row}, {col}): {kinds}"


def shade(ax, events: Sequence[Event]) -> None:
    for e in events:
        ax.axvspan(e.start_s, e.end_s, color=KIND_COLOURS[e.kind], alpha=0.3, lw=0)


def draw_traces(
    figure: Figure | SubFigure,
    traces: Sequence[Trace],
    events: Sequence[Event],
    duration_s: float,
    unit: str = DEFAULT_UNIT,
) -> None:
    """The traces one above the other on a shared time axis, each titled
    with its electrode and kinds, its intervals shaded."""
    if not traces:
        ax = figure.subplots()
        ax.text(0.5, 0.5, "no intervals found: no traces to show", ha="center", va="center", transform=ax.transAxes)
        ax.set_axis_off()
        return
    by_position: dict[Position, list[Event]] = {}
    for e in events:
        by_position.setdefault(e.position, []).append(e)
    axes = figure.subplots(len(traces), 1, sharex=True, squeeze=False)[:, 0]
    for ax, (position, fs, x) in zip(axes, traces):
        on_it = by_position.get(tuple(position), [])
        ax.plot(*envelope(np.arange(len(x)) / fs, np.asarray(x)), lw=0.4, color="k")
        shade(ax, on_it)
        ax.set_title(trace_title(tuple(position), on_it), loc="left")
        ax.set_ylabel(unit)
    axes[0].set_xlim(0, duration_s if duration_s > 0 else None)
    axes[-1].set_xlabel("time (s)")
    handles = [plt.Rectangle((0, 0), 1, 1, color=KIND_COLOURS[k], alpha=0.3) for k in KINDS]
    figure.legend(handles, [kind_name(k) for k in KINDS], loc="outside upper right", ncol=len(KINDS), frameon=False)


def plot_scan(
    path: str | Path,
    events: Sequence[Event],
    positions: Sequence[Position],
    duration_s: float,
    traces: Sequence[Trace],
    title: str,
    *,
    unit: str = DEFAULT_UNIT,
) -> None:
    """The electrode maps above the traces of the most active
    channels with their intervals shaded. traces: (position, sampling rate,
    samples in unit)."""
    with plt.rc_context(STYLE):
        fig = plt.figure(figsize=(13, 4.2 + 1.7 * max(1, len(traces))), dpi=80, layout="constrained")
        top, bottom = fig.subfigures(2, 1, height_ratios=[4.0, 1.7 * max(1, len(traces))])
        draw_maps(top, electrode_maps(events, duration_s), positions)
        draw_traces(bottom, traces, events, duration_s, unit)
        fig.suptitle(title)
        fig.savefig(path)
        plt.close(fig)


def plot_trace(
    path: str | Path,
    t: np.ndarray,
    x: np.ndarray,
    peaks: tuple[np.ndarray, np.ndarray],
    slopes: tuple[np.ndarray, np.ndarray],
    title: str,
    *,
    unit: str = DEFAULT_UNIT,
) -> None:
    """One trace (samples in unit) with its peaks and max-slope points."""
    with plt.rc_context(STYLE):
        fig, ax = plt.subplots(figsize=(12, 3.5), dpi=80, layout="constrained")
        ax.plot(*envelope(np.asarray(t), np.asarray(x)), lw=0.4, color="k")
        ax.plot(*peaks, "v", color="tab:red", ms=4, label="peaks")
        ax.plot(*slopes, "o", color="tab:blue", ms=3, mfc="none", label="max slope")
        ax.set_xlabel("time (s)")
        ax.set_ylabel(unit)
        ax.legend(loc="upper right")
        ax.set_title(title)
        fig.savefig(path)
        plt.close(fig)


def delay_map(event: NetworkEvent) -> ElectrodeMap:
    """Per electrode of a network event, its onset after the event's start."""
    speed = "" if event.speed_el_s is None else f", {event.speed_el_s:.3g} el/s at {event.direction_deg:.0f}°"
    return ElectrodeMap(
        f"#{event.event} {event.event_class}, {event.start_s:.1f} s, {event.electrodes} el{speed}",
        {p: t - event.start_s for p, t in event.onsets.items()},
        "delay after the onset (s)",
        "viridis",
        None,
    )


def draw_delay_map(ax, event: NetworkEvent, positions: Sequence[Position]) -> None:
    """The delay map of one event: the onset electrode starred and, when the
    event has a direction, an arrow from it the way the wave travelled."""
    draw_map(ax, delay_map(event), positions)
    if not positions:
        return
    row, col = event.onset_position
    ax.plot(col, row, marker="*", markersize=12, color="white", markeredgecolor="black", linestyle="none")
    if event.direction_deg is not None:
        rows = [r for r, _ in positions]
        cols = [c for _, c in positions]
        length = 0.35 * max(max(rows) - min(rows), max(cols) - min(cols), 1)
        angle = np.radians(event.direction_deg)  # rows grow downwards on the map, as on the array
        ax.annotate("", xy=(col + length * np.cos(angle), row + length * np.sin(angle)), xytext=(col, row),
                    arrowprops={"arrowstyle": "-|>", "color": "white", "lw": 2.2, "mutation_scale": 16,
                                "path_effects": [matplotlib.patheffects.withStroke(linewidth=3.8, foreground="black")]})


def draw_delay_maps(figure: Figure | SubFigure, events: Sequence[NetworkEvent], positions: Sequence[Position]) -> None:
    """The delay maps of the events, DELAY_MAP_COLUMNS to a row."""
    if not events:
        ax = figure.subplots()
        ax.text(0.5, 0.5, "no network events", ha="center", va="center", transform=ax.transAxes)
        ax.set_axis_off()
        return
    columns = min(DELAY_MAP_COLUMNS, len(events))
    axes = figure.subplots(-(-len(events) // columns), columns, squeeze=False).ravel()
    for ax, event in zip(axes, events):
        draw_delay_map(ax, event, positions)
    for ax in axes[len(events):]:
        ax.set_axis_off()


def plot_network_events(
    path: str | Path, analysis: NetworkAnalysis, positions: Sequence[Position], title: str,
    *, max_events: int = MAX_DELAY_MAPS,
) -> list[NetworkEvent]:
    """network_events.png: the delay maps of the largest network events (at
    most max_events, in order of event number). Returns the events drawn."""
    events = analysis.largest(max_events)
    columns = min(DELAY_MAP_COLUMNS, max(1, len(events)))
    rows = max(1, -(-len(events) // columns))
    with plt.rc_context(STYLE):
        fig = plt.figure(figsize=(3.6 * columns + 0.6, 3.2 * rows + 0.7), dpi=80, layout="constrained")
        draw_delay_maps(fig, events, positions)
        pitch = "no electrode pitch given" if analysis.pitch_um is None else f"pitch {analysis.pitch_um:g} µm"
        fig.suptitle(f"{title}: onset delays of the largest network events (star: onset electrode, arrow: "
                     f"direction of travel; link distance {analysis.link_distance}, {pitch})")
        fig.savefig(path)
        plt.close(fig)
    return events
