"""Grouping per-electrode intervals into network events: the time for
100,000 intervals on 4,096 electrodes (64x64), as waves sweep patches of the
array and isolated intervals fall anywhere.

    PYTHONPATH=build/dev/python:. python bench/bench_network.py
"""

from __future__ import annotations

import time

import numpy as np

from ictoscan_tools import network
from ictoscan_tools.events import Event

SIDE = 64
INTERVALS = 100_000
WAVES = 300
REPEATS = 3


def synthetic_events(rng: np.random.Generator) -> list[Event]:
    """Waves over discs of the array (seizures and discharges) plus isolated intervals, INTERVALS in all."""
    events: list[Event] = []
    grid = np.array([(r, c) for r in range(SIDE) for c in range(SIDE)])
    duration = 3600.0
    while len(events) < INTERVALS * 0.8:
        centre = rng.uniform(0, SIDE, 2)
        radius = rng.uniform(2, 20)
        start = rng.uniform(0, duration)
        kind = ["seizure", "discharge", "status_epilepticus"][rng.integers(3)]
        length = {"seizure": 30.0, "discharge": 3.0, "status_epilepticus": 400.0}[kind]
        speed = rng.uniform(0.5, 20)
        inside = grid[np.hypot(*(grid - centre).T) <= radius]
        for r, c in inside:
            onset = start + float(np.hypot(r - centre[0], c - centre[1])) / speed
            events.append(Event(int(r), int(c), kind, onset, onset + length * rng.uniform(0.8, 1.0), 0.0))
    while len(events) < INTERVALS:
        r, c = rng.integers(SIDE, size=2)
        start = rng.uniform(0, duration)
        events.append(Event(int(r), int(c), "discharge", start, start + rng.uniform(0.5, 8), 0.0))
    return events[:INTERVALS]


def main() -> None:
    events = synthetic_events(np.random.default_rng(1))
    positions = [(r, c) for r in range(SIDE) for c in range(SIDE)]
    table = network.IntervalTable.of(events)
    grouping, whole = [], []
    for _ in range(REPEATS):
        started = time.perf_counter()
        for index in range(len(network.CLASSES)):
            members = np.flatnonzero(table.classes == index)
            network.group_intervals(table.rows[members], table.cols[members], table.starts[members], table.ends[members],
                                    network.DEFAULT_LINK_DISTANCE)
        grouping.append(time.perf_counter() - started)
        started = time.perf_counter()
        analysis = network.network_events(events, positions)
        whole.append(time.perf_counter() - started)
    fitted = sum(e.fit_r2 is not None for e in analysis.events)
    print(f"{len(events):,} intervals on {len(positions):,} electrodes -> {len(analysis.events):,} network events "
          f"({fitted} with a plane fit)")
    print(f"grouping:                 {min(grouping) * 1000:7.1f} ms (best of {REPEATS})")
    print(f"network_events, complete: {min(whole) * 1000:7.1f} ms (best of {REPEATS}; reading the rows, grouping, "
          "onsets, recruitment, plane fits)")


if __name__ == "__main__":
    main()
