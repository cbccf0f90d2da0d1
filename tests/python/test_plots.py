"""The scan's figures: electrode maps readable from 2x2 to 64x64 electrodes,
traces in physical units, and no crash on a recording without channels or
events."""

from __future__ import annotations

import re

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest

from ictoscan_tools.outputs import plots
from ictoscan_tools.events import Event

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def grid(rows, cols, first=0):
    return [(r, c) for r in range(first, first + rows) for c in range(first, first + cols)]


def drawn_maps(events, positions, duration_s=100.0):
    figure = plt.figure(layout="constrained")
    maps = plots.electrode_maps(events, duration_s)
    plots.draw_maps(figure, maps, positions)
    axes = [ax for ax in figure.axes if ax.get_images()]
    return figure, maps, axes


@pytest.mark.parametrize("rows, cols, first", [(2, 2, 0), (3, 5, 1), (64, 64, 0)])
def test_maps_show_whole_electrodes_row_and_column_labelled(rows, cols, first):
    positions = grid(rows, cols, first)
    corner = positions[-1]
    events = [Event(*corner, "seizure", 10.0, 35.0, 1.0), Event(*corner, "discharge", 50.0, 52.0, 1.0), Event(first, first, "discharge", 5.0, 6.0, 1.0)]
    figure, maps, axes = drawn_maps(events, positions)
    assert [ax.get_title(loc="left") for ax in axes] == [m.title for m in maps]
    for ax in axes:
        assert (ax.get_xlabel(), ax.get_ylabel()) == ("column", "row")
        for ticks, low, high in ((ax.get_xticks(), first, first + cols - 1), (ax.get_yticks(), first, first + rows - 1)):
            inside = [t for t in ticks if low - 0.5 <= t <= high + 0.5]
            assert len(inside) >= min(2, high - low + 1)
            assert all(float(t).is_integer() and low <= t <= high for t in inside), ticks
    # The last electrode sits at its own row and column, with its value.
    seizure_time, onset, discharges, rate = (ax.get_images()[0] for ax in axes)
    r, c = corner[0] - first, corner[1] - first
    assert seizure_time.get_array()[r, c] == pytest.approx(25.0)  # % of 100 s
    assert onset.get_array()[r, c] == 10.0 and onset.get_array()[0, 0] == 5.0
    assert discharges.get_array()[r, c] == 1 and discharges.get_array()[0, 0] == 1
    assert rate.get_array()[r, c] == pytest.approx(1.2) and rate.get_array()[0, 0] == pytest.approx(0.6)  # per minute of 100 s
    plt.close(figure)


def test_colour_bars_carry_units_and_counts_whole_numbers():
    events = [Event(0, 1, "discharge", s, s + 1.0, 1.0) for s in (1.0, 5.0, 9.0)]
    figure, _, axes = drawn_maps(events, grid(2, 2))
    labels = [ax.get_images()[0].colorbar.ax.get_ylabel() for ax in axes]
    assert labels == ["% of the recording (100 s)", "onset time (s)", "discharges (count)", "intervals per minute"]
    counts = axes[2].get_images()[0]
    assert counts.get_clim() == (0.0, 3.0)
    assert all(float(t).is_integer() for t in counts.colorbar.get_ticks())
    plt.close(figure)


def test_a_map_without_any_value_has_no_made_up_colour_bar():
    figure, _, axes = drawn_maps([], grid(3, 3))
    seizure_time, onset, _, _ = (ax.get_images()[0] for ax in axes)
    assert onset.colorbar is None and np.ma.count(onset.get_array()) == 0
    assert seizure_time.get_clim() == (0.0, 1.0)  # all zero: still a range
    plt.close(figure)


def test_traces_are_titled_with_electrode_and_kinds_in_the_unit():
    events = [Event(2, 1, "seizure", 3.0, 6.0, 1.0), Event(2, 1, "seizure", 8.0, 9.0, 1.0), Event(2, 1, "status_epilepticus", 1.0, 9.5, 1.0), Event(0, 0, "discharge", 1.0, 2.0, 1.0)]
    traces = [((2, 1), 100.0, np.zeros(1000)), ((0, 0), 100.0, np.zeros(1000)), ((4, 4), 100.0, np.zeros(1000))]
    figure = plt.figure()
    plots.draw_traces(figure, traces, events, 10.0, unit="µV")
    axes = figure.axes
    assert [ax.get_title(loc="left") for ax in axes] == [
        "electrode (2, 1): 2 seizures, 1 status epilepticus",
        "electrode (0, 0): 1 discharge",
        "electrode (4, 4): no intervals",
    ]
    assert {ax.get_ylabel() for ax in axes} == {"µV"}
    assert axes[-1].get_xlabel() == "time (s)" and axes[-1].get_xlim() == (0.0, 10.0)
    plt.close(figure)


@pytest.mark.parametrize(
    "positions, events, traces",
    [
        ([], [], []),
        (grid(3, 3), [], []),
        ([(0, 0)], [Event(0, 0, "seizure", 1.0, 4.0, 1.0)], [((0, 0), 10.0, np.zeros(0))]),
        (grid(4, 4), [Event(1, 1, "discharge", 1.0, 2.0, float("nan"))], [((1, 1), 10.0, np.ones(100))]),
    ],
    ids=["no channels", "no events", "one electrode, empty trace", "flat trace"],
)
def test_plot_scan_draws_whatever_the_recording_holds(tmp_path, positions, events, traces):
    png = tmp_path / "scan.png"
    plots.plot_scan(png, events, positions, 10.0, traces, "rec.h5", unit="V")
    assert png.read_bytes().startswith(PNG_SIGNATURE)


def test_plot_trace_labels_the_unit_and_takes_an_empty_trace(tmp_path):
    empty = (np.zeros(0), np.zeros(0))
    plots.plot_trace(tmp_path / "empty.png", *empty, empty, empty, "rec.h5 (0,0)", unit="uV")
    assert (tmp_path / "empty.png").read_bytes().startswith(PNG_SIGNATURE)
    # The same figure as SVG with its texts kept as text: the axis says the unit.
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        plots.plot_trace(tmp_path / "empty.svg", *empty, empty, empty, "rec.h5 (0,0)", unit="uV")
    texts = re.findall(r"<text[^>]*>([^<]*)</text>", (tmp_path / "empty.svg").read_text())
    assert {"uV", "time (s)", "rec.h5 (0,0)"} <= set(texts), texts


def test_delay_maps_show_the_largest_events_with_onset_and_direction(tmp_path):
    """Fourteen events, the largest twelve drawn: delays from the event's
    start, the onset electrode starred, an arrow only where there is a direction."""
    from ictoscan_tools import network

    positions = grid(8, 8)
    events = [Event(r, c, "seizure", 100 + c / 2, 150, 0) for r in range(4) for c in range(4)]  # 2 el/s towards higher columns
    events += [Event(7, 2 * k % 8, "discharge", 200 + 30 * k, 201 + 30 * k, 0) for k in range(13)]
    analysis = network.network_events(events, positions)
    drawn = plots.plot_network_events(tmp_path / "network_events.png", analysis, positions, "rec.h5")
    assert (tmp_path / "network_events.png").read_bytes().startswith(PNG_SIGNATURE)
    assert len(drawn) == 12 and drawn[0].electrodes == 16 and [e.event for e in drawn] == sorted(e.event for e in drawn)

    figure = plt.figure(layout="constrained")
    plots.draw_delay_maps(figure, drawn[:1], positions)
    ax = next(ax for ax in figure.axes if ax.get_images())
    image = ax.get_images()[0].get_array()
    assert image[0, 3] == 1.5 and image[3, 0] == 0.0 and np.ma.is_masked(image[5, 5])
    star = ax.lines[0].get_xydata()
    assert star.tolist() == [[0.0, 0.0]]  # (column, row) of the onset electrode
    (arrow,) = [a for a in ax.texts if a.arrow_patch is not None]
    assert arrow.xy[0] > 0.0 and arrow.xy[1] == pytest.approx(0.0, abs=1e-9)  # towards higher columns
    plt.close(figure)
