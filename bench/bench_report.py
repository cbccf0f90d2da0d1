"""The scan report at scale: a synthetic scan of 4,096 electrodes (64x64) with
20,000 intervals, 300 network events (15,000 of the intervals belong to one)
and the envelopes of 5,000 intervals (1,000 min/max pairs each) is written
as report.html, then opened from disk in headless Chromium. Prints the time
to write the page, its size, the first paint and first contentful paint
(the paint timing of the performance API, median of a few loads), the end
of loading, and the time a first click on an interval takes (it parses the
envelopes) and a following one.

With --screenshots DIR it also saves the trace viewer and a network event's
delay map as a browser shows them (README's pictures come from here).

Run from the repository root with the package on PYTHONPATH; needs
selenium, chromium and chromedriver (the browser tests' needs).
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(1, str(ROOT))

from ictoscan_tools import events as ev  # noqa: E402
from ictoscan_tools.outputs import report  # noqa: E402

SIDE = 64
INTERVALS = 20_000
NETWORK_EVENTS = 300
IN_NETWORK_EVENTS = 15_000
ENVELOPES = 5_000
PAIRS = 1_000
DURATION_S = 3_600.0
SAMPLING_RATE = 1_000.0
LOADS = 5


def network_events(rng: np.random.Generator) -> list[dict]:
    """Events of 10 to 400 electrodes (15,000 in all), each a wave from its
    onset electrode across a disc of the array at 20-200 electrodes/s."""
    sizes = np.maximum(10, rng.lognormal(3.5, 0.9, NETWORK_EVENTS))
    sizes = np.minimum(400, np.round(sizes * IN_NETWORK_EVENTS / sizes.sum())).astype(int)
    starts = np.sort(rng.uniform(10.0, DURATION_S - 120.0, NETWORK_EVENTS))
    rows, cols = np.divmod(np.arange(SIDE * SIDE), SIDE)
    found = []
    for number, (size, start) in enumerate(zip(sizes, starts), start=1):
        onset = rng.integers(SIDE * SIDE)
        distance = np.hypot(rows - rows[onset], cols - cols[onset])
        joined = np.argsort(distance, kind="stable")[:size]
        direction = rng.uniform(0.0, 360.0)
        speed = rng.uniform(20.0, 200.0)
        along = ((cols[joined] - cols[onset]) * np.cos(np.radians(direction)) + (rows[joined] - rows[onset]) * np.sin(np.radians(direction)))
        delays = np.maximum(0.0, (distance[joined] + 0.5 * along) / speed + rng.normal(0.0, 0.004, size))
        delays[0] = 0.0
        ictal = size > 60
        found.append({
            "event": number, "class": "ictal" if ictal else "discharge", "start_s": float(start),
            "end_s": float(start + (rng.uniform(20.0, 90.0) if ictal else rng.uniform(1.0, 4.0))),
            "electrodes": int(size), "share": size / SIDE**2, "onset_row": int(rows[onset]), "onset_col": int(cols[onset]),
            "recruitment_s": float(delays.max()), "speed_el_s": speed, "speed_mm_s": speed * 0.06,
            "direction_deg": float(direction), "fit_r2": float(rng.uniform(0.3, 0.99)),
            "onsets": [[int(rows[k]), int(cols[k]), float(start + d)] for k, d in zip(joined, delays)],
        })
    return found


def intervals(rng: np.random.Generator, network: list[dict]) -> list[ev.Event]:
    found = []
    for event in network:
        kind = "seizure" if event["class"] == "ictal" else "discharge"
        for r, c, onset in event["onsets"]:
            found.append(measured(rng, r, c, kind, onset, event["end_s"] + rng.uniform(-0.5, 0.5), event["event"]))
    while len(found) < INTERVALS:
        kind = ev.KINDS[rng.choice(3, p=[0.2, 0.75, 0.05])]
        start = rng.uniform(0.0, DURATION_S - 400.0)
        length = {"seizure": rng.uniform(10.0, 60.0), "discharge": rng.uniform(0.5, 5.0), "status_epilepticus": rng.uniform(60.0, 300.0)}[kind]
        found.append(measured(rng, int(rng.integers(SIDE)), int(rng.integers(SIDE)), kind, start, start + length, None))
    return found


def measured(rng, row, col, kind, start, end, number) -> ev.Event:
    spikes = int(rng.integers(1, 400))
    return ev.Event(row, col, kind, float(start), float(end), float(rng.uniform(1e-4, 1e-2)),
                         peak_abs=float(rng.uniform(0.1, 2.0)), line_length=float(rng.uniform(1.0, 50.0)),
                         spikes=spikes, spike_rate_hz=spikes / (end - start), network_event=number)


def envelope(rng: np.random.Generator, event: ev.Event) -> dict:
    """From 2 s before the interval to 2 s after: noise, then rhythmic
    discharges that grow and slow down, then noise."""
    t0 = event.start_s - 2.0
    dt = (event.end_s - event.start_s + 4.0) / PAIRS
    t = t0 + dt * np.arange(PAIRS)
    inside = (t >= event.start_s) & (t < event.end_s)
    phase = np.clip((t - event.start_s) / (event.end_s - event.start_s), 0.0, 1.0)
    rhythm = np.abs(np.sin(2 * np.pi * t * (6.0 - 4.0 * phase))) ** 6
    size = 0.03 * rng.uniform(0.6, 1.0, PAIRS) + inside * (0.15 + 0.5 * phase) * rhythm * rng.uniform(0.5, 1.0, PAIRS)
    drift = 0.01 * np.sin(2 * np.pi * t / 7.0)
    return {"t0": t0, "dt": dt, "min": drift - size * rng.uniform(0.5, 1.0, PAIRS), "max": drift + size}


def write(directory: Path) -> tuple[Path, float, list[dict], list[ev.Event], list[int]]:
    rng = np.random.default_rng(24)
    network = network_events(rng)
    found = intervals(rng, network)
    kept = rng.choice(len(found), ENVELOPES, replace=False)
    envelopes = {int(i): envelope(rng, found[i]) for i in kept}
    # The network events' onset electrodes keep theirs, as a scan would keep them first.
    for event in network:
        onset = next(i for i, e in enumerate(found) if e.network_event == event["event"] and (e.row, e.col) == (event["onset_row"], event["onset_col"]))
        envelopes.setdefault(onset, envelope(rng, found[onset]))
    positions = [(r, c) for r in range(SIDE) for c in range(SIDE)]
    summary = ev.summarise(found, len(positions), "/data/synthetic-4096.h5", DURATION_S)
    summary.update(sampling_rate=SAMPLING_RATE, unit="mV", conversion="calibration attributes", analysis=True, wall_s=95.0, version="bench", network={"link_distance": 2, "pitch_um": 60.0})
    busiest = [((r, 10 + r), SAMPLING_RATE, rng.normal(0.0, 0.03, int(DURATION_S * SAMPLING_RATE))) for r in range(4)]
    path = directory / "report.html"
    started = time.perf_counter()
    report.write_scan_report(path, summary, found, positions, busiest, network=network, envelopes=envelopes)
    return path, time.perf_counter() - started, network, found, sorted(envelopes)


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=http://127.0.0.1:9"):
        options.add_argument(flag)
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver"), env=environment), options=options)
    driver.set_window_size(1280, 900)
    return driver


PAINTS = """const paints = Object.fromEntries(performance.getEntriesByType('paint').map(p => [p.name, p.startTime]));
const navigation = performance.getEntriesByType('navigation')[0];
return [paints['first-paint'], paints['first-contentful-paint'], navigation.domContentLoadedEventEnd, navigation.loadEventEnd];"""
CLICK = """const t = performance.now();
document.querySelector('#intervals-rows tr[data-i="' + arguments[0] + '"]').click();
return performance.now() - t;"""


def measure(driver, path: Path, kept: list[int]) -> None:
    loads = []
    for _ in range(LOADS):
        driver.get("about:blank")
        driver.get(path.resolve().as_uri())
        loads.append(driver.execute_script(PAINTS))
    first_paint, contentful, ready, loaded = (statistics.median(column) for column in zip(*loads))
    print(f"first paint            {first_paint / 1000:6.2f} s   (median of {LOADS} loads)")
    print(f"first contentful paint {contentful / 1000:6.2f} s")
    print(f"DOM content loaded     {ready / 1000:6.2f} s")
    print(f"load event end         {loaded / 1000:6.2f} s")
    print(f"first interval click   {driver.execute_script(CLICK, kept[0]) / 1000:6.2f} s   (parses the envelopes)")
    print(f"next interval click    {driver.execute_script(CLICK, kept[1]) / 1000:6.2f} s")


def screenshots(driver, path: Path, folder: Path, network: list[dict], found: list[ev.Event]) -> None:
    """The viewer on a seizure of a network event's onset electrode, and the
    delay map of the largest ictal event, each scrolled to the top of the window."""
    folder.mkdir(parents=True, exist_ok=True)
    driver.set_window_size(1280, 860)
    driver.get(path.resolve().as_uri())
    largest = max(range(len(network)), key=lambda k: network[k]["electrodes"])
    event = network[largest]
    driver.execute_script("document.querySelector('#network-rows tr[data-i=\"' + arguments[0] + '\"]').click();", largest)
    driver.execute_script("window.scrollTo(0, document.getElementById('event').getBoundingClientRect().top + window.scrollY - 50);")
    driver.save_screenshot(str(folder / "report-delay-map.png"))
    onset = next(i for i, e in enumerate(found) if e.network_event == event["event"] and (e.row, e.col) == (event["onset_row"], event["onset_col"]))
    driver.execute_script("const e = document.getElementById('intervals-electrode'); e.value = arguments[0]; e.dispatchEvent(new Event('input'));",
                          f"{event['onset_row']},{event['onset_col']}")
    driver.execute_script("document.querySelector('#intervals-rows tr[data-i=\"' + arguments[0] + '\"]').click();", onset)
    driver.execute_script("window.scrollTo(0, document.getElementById('viewer-title').getBoundingClientRect().top + window.scrollY - 60);")
    driver.save_screenshot(str(folder / "report-viewer.png"))
    print(f"screenshots in {folder}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--screenshots", type=Path, help="save the viewer and a delay map as PNG files in this folder")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path, wall_s, network, found, kept = write(Path(folder))
        size = path.stat().st_size
        print(f"{SIDE * SIDE} electrodes, {len(found)} intervals, {len(network)} network events, "
              f"{len(kept)} envelopes of {PAIRS} pairs")
        print(f"written in             {wall_s:6.2f} s")
        print(f"page size              {size / 1e6:6.2f} MB")
        driver = browser()
        try:
            measure(driver, path, kept)
            if args.screenshots:
                screenshots(driver, path, args.screenshots, network, found)
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
