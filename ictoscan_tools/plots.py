"""Figures of a scan and of a single-trace analysis (PNG, no display needed)."""

from __future__ import annotations

from pathlib import Path
from typing import Sequence

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)
import numpy as np  # noqa: E402

from .events import Event, first_onsets, seizure_fraction  # noqa: E402

KIND_COLOURS = {"seizure": "tab:red", "discharge": "tab:orange", "status_epilepticus": "tab:purple"}
PLOT_POINTS = 4000  # per trace; min/max pairs keep every spike visible


def envelope(t: np.ndarray, x: np.ndarray, points: int = PLOT_POINTS) -> tuple[np.ndarray, np.ndarray]:
    """Min/max decimation: per bucket, its smallest and largest sample."""
    buckets = max(1, min(len(x), points // 2))
    edges = np.linspace(0, len(x), buckets + 1).astype(int)
    lo, hi = np.minimum.reduceat(x, edges[:-1]), np.maximum.reduceat(x, edges[:-1])
    return np.repeat(t[edges[:-1]], 2), np.column_stack([lo, hi]).reshape(-1)


def grid_image(values: dict[tuple[int, int], float], positions: Sequence[tuple[int, int]]) -> tuple[np.ndarray, list[float]]:
    rows = [r for r, _ in positions]
    cols = [c for _, c in positions]
    image = np.full((max(rows) - min(rows) + 1, max(cols) - min(cols) + 1), np.nan)
    for r, c in positions:
        image[r - min(rows), c - min(cols)] = values.get((r, c), np.nan)
    extent = [min(cols) - 0.5, max(cols) + 0.5, max(rows) + 0.5, min(rows) - 0.5]
    return image, extent


def draw_map(ax, title: str, values: dict, positions, colour_map: str, label: str, fill: float | None) -> None:
    shown = {p: values.get(p, fill) for p in positions} if fill is not None else values
    image, extent = grid_image({p: v for p, v in shown.items() if v is not None}, positions)
    cmap = plt.get_cmap(colour_map).copy()
    cmap.set_bad("0.9")
    im = ax.imshow(image, cmap=cmap, extent=extent, interpolation="nearest")
    ax.set_title(title, fontsize=9)
    ax.set_xlabel("column", fontsize=8)
    ax.set_ylabel("row", fontsize=8)
    ax.tick_params(labelsize=7)
    ax.figure.colorbar(im, ax=ax, shrink=0.8).set_label(label, fontsize=8)


def shade(ax, events: Sequence[Event]) -> None:
    for e in events:
        ax.axvspan(e.start_s, e.end_s, color=KIND_COLOURS[e.kind], alpha=0.3, lw=0)


def plot_scan(
    path: str | Path,
    events: Sequence[Event],
    positions: Sequence[tuple[int, int]],
    duration_s: float,
    traces: Sequence[tuple[tuple[int, int], float, np.ndarray]],
    title: str,
) -> None:
    """Two electrode maps (share of time in seizure or status epilepticus;
    first onset) beside the traces of the most active channels with their
    intervals shaded. traces: (position, sampling rate, samples)."""
    n_traces = max(1, len(traces))
    fig = plt.figure(figsize=(12, max(4.5, 1.4 * n_traces + 1.0)), dpi=80)
    grid = fig.add_gridspec(n_traces, 2, width_ratios=[1, 2.6])
    maps = grid[:, 0].subgridspec(2, 1)
    draw_map(fig.add_subplot(maps[0]), "time in seizure / SE", seizure_fraction(events, duration_s), positions, "magma", "fraction", 0.0)
    draw_map(fig.add_subplot(maps[1]), "first onset", first_onsets(events), positions, "viridis_r", "s", None)
    trace_axes = []
    for i, ((row, col), fs, x) in enumerate(traces):
        ax = fig.add_subplot(grid[i, 1])
        trace_axes.append(ax)
        t, y = envelope(np.arange(len(x)) / fs, np.asarray(x))
        ax.plot(t, y, lw=0.4, color="k")
        shade(ax, [e for e in events if e.position == (row, col)])
        ax.set_xlim(0, duration_s)
        ax.set_ylabel(f"({row},{col})", fontsize=8)
        ax.tick_params(labelsize=7)
        if i < n_traces - 1:
            ax.set_xticklabels([])
    if trace_axes:
        trace_axes[-1].set_xlabel("time (s)", fontsize=8)
        handles = [plt.Rectangle((0, 0), 1, 1, color=c, alpha=0.3) for c in KIND_COLOURS.values()]
        trace_axes[0].legend(handles, list(KIND_COLOURS), fontsize=7, loc="upper left", ncol=3)
    fig.suptitle(title, fontsize=10)
    fig.savefig(path)
    plt.close(fig)


def plot_trace(
    path: str | Path,
    t: np.ndarray,
    x: np.ndarray,
    peaks: tuple[np.ndarray, np.ndarray],
    slopes: tuple[np.ndarray, np.ndarray],
    title: str,
) -> None:
    fig, ax = plt.subplots(figsize=(12, 3.5), dpi=80)
    ax.plot(*envelope(t, x), lw=0.4, color="k")
    ax.plot(*peaks, "v", color="tab:red", ms=4, label="peaks")
    ax.plot(*slopes, "o", color="tab:blue", ms=3, mfc="none", label="max slope")
    ax.set_xlabel("time (s)")
    ax.legend(fontsize=8, loc="upper right")
    ax.set_title(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
