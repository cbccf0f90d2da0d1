"""The HTML reports as a reader opens them: loaded from disk in headless
Chromium (one browser for the module, driven by Selenium) with the network
out of reach, and checked for console errors, requests, images, the tables'
rows, sorting and filters, and the pixels of the maps and traces drawn in
the page."""

from __future__ import annotations

import json
import os
import re
import shutil
from dataclasses import astuple, replace

import numpy as np
import pytest

from ictoscan_tools import events as ev
from ictoscan_tools.outputs import report

webdriver = pytest.importorskip("selenium.webdriver", reason="the browser tests need selenium (the test extras)")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
# A path with markup in it: it must show as text.
ODD_RECORDING = "/data/<b>slice & co</b></script>/rec'1\".h5"
TIME_DIGITS = 3  # the table shows seconds to the millisecond

ROWS_SCRIPT = "return [...document.querySelectorAll('#' + arguments[0] + '-rows tr')].map(tr => [...tr.cells].map(td => td.textContent));"
# The colour of a canvas's pixel at CSS pixel (x, y), and how many of its pixels are dark.
PIXEL_SCRIPT = """const [canvas, x, y] = arguments, ratio = window.devicePixelRatio || 1;
return [...canvas.getContext('2d').getImageData(Math.floor(x * ratio), Math.floor(y * ratio), 1, 1).data].slice(0, 3);"""
COUNT_SCRIPT = """const canvas = arguments[0], data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
let found = 0;
for (let i = 0; i < data.length; i += 4) if (%s) found++;
return found;"""
DARK_SCRIPT = COUNT_SCRIPT % "data[i] + data[i + 1] + data[i + 2] < 200"
PAINTED_SCRIPT = COUNT_SCRIPT % "!(data[i] === data[i + 1] && data[i + 1] === data[i + 2] && (data[i] === 255 || data[i] === 224))"  # neither white nor grey
WHITE = [255, 255, 255]
GREY = [224, 224, 224]  # no value
VIRIDIS_ENDS = ([68, 1, 84], [253, 231, 37])


@pytest.fixture(scope="module")
def browser():
    if not (CHROMIUM and CHROMEDRIVER):
        pytest.skip("needs Debian's chromium and chromium-driver (tools/ensure-system-deps installs them)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in (
        "--headless=new",
        "--no-sandbox",  # tests run as root in CI
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        # Nothing may leave the machine: every host is unknown and the proxy closed.
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--proxy-server=http://127.0.0.1:9",
    ):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # The sanitizer run preloads its runtime into the interpreter; the browser
    # is not built for it and must not inherit it.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=environment), options=options)
    driver.set_window_size(1280, 900)
    yield driver
    driver.quit()


def open_page(browser, path):
    """Opens a page and returns what it logged as errors and the URLs it
    asked for (every request the page made, whatever became of it)."""
    browser.get_log("browser")  # reading a log empties it: start clean
    browser.get_log("performance")
    browser.get(path.resolve().as_uri())
    errors = [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    messages = (json.loads(entry["message"])["message"] for entry in browser.get_log("performance"))
    requested = [m["params"]["request"]["url"] for m in messages if m["method"] == "Network.requestWillBeSent"]
    return errors, requested


def hand_made_events(seed=3):
    """A few dozen intervals of every kind on a 4x4 grid, times on a 2 kHz
    sample grid (ties in the last shown digit included)."""
    rng = np.random.default_rng(seed)
    found = []
    for k in range(45):
        kind = ev.KINDS[k % 3]
        start = int(rng.integers(280_000, 1_000_000)) / 2000.0
        found.append(ev.Event(int(rng.integers(4)), int(rng.integers(4)), kind, start, start + int(rng.integers(100, 60_000)) / 2000.0, float(rng.uniform(1e-4, 1e-2))))
    found.append(ev.Event(2, 1, "seizure", 150.0625, 171.1875, 0.0031))
    return found


# Two network events on the 4x4 grid: (row, col, delay ms) per electrode.
ICTAL = [(1, 1, 0.0), (1, 2, 5.0), (2, 1, 12.5), (2, 2, 20.0), (3, 3, 40.0), (0, 0, 55.0)]
DISCHARGE = [(0, 0, 0.0), (0, 1, 10.0), (0, 2, 20.0), (0, 3, 30.0)]
NETWORK_STARTS = {1: 400.0, 2: 500.0}
NOT_KEPT = (3, 50)  # intervals whose envelopes were not kept: 3 is on no busiest trace, 50 the ictal one at (3, 3)
CUT_FROM_TRACE = 45  # the interval at (2, 1) from 150.0625 s: not kept, cut from the busiest trace


def network_events():
    rows = []
    for number, (klass, onsets, direction) in enumerate([("ictal", ICTAL, None), ("discharge", DISCHARGE, 0.0)], start=1):
        start = NETWORK_STARTS[number]
        rows.append({
            "event": number, "class": klass, "start_s": start, "end_s": start + 20.0, "electrodes": len(onsets),
            "share": len(onsets) / 16, "onset_row": onsets[0][0], "onset_col": onsets[0][1], "recruitment_s": onsets[-1][2] / 1000,
            "speed_el_s": 70.0, "speed_mm_s": float("nan"), "direction_deg": direction, "fit_r2": None,
            "onsets": [[r, c, start + d / 1000] for r, c, d in onsets],
        })
    return rows


def envelope_of(event, seed):
    """A min/max envelope from 2 s before the interval to 2 s after, larger inside it."""
    pairs = 900
    t0, dt = event.start_s - 2.0, (event.end_s - event.start_s + 4.0) / pairs
    t = t0 + dt * np.arange(pairs)
    size = np.where((t >= event.start_s) & (t < event.end_s), 0.4, 0.05) * np.random.default_rng(seed).uniform(0.5, 1.0, pairs)
    return {"t0": t0, "dt": dt, "min": list(-size), "max": list(size)}


def measured_events():
    """hand_made_events with measures, then the intervals of the network events."""
    found = [replace(e, peak_abs=0.25 + k / 100, line_length=3.5, spikes=k, spike_rate_hz=k / 7) for k, e in enumerate(hand_made_events())]
    for number, net in enumerate(network_events(), start=1):
        kind = "seizure" if net["class"] == "ictal" else "discharge"
        found += [ev.Event(r, c, kind, onset, onset + 15.0, 0.002, network_event=number) for r, c, onset in net["onsets"]]
    return found


@pytest.fixture(scope="module")
def scan_report(tmp_path_factory):
    directory = tmp_path_factory.mktemp("report")
    found = measured_events()
    ev.write_csv([ev.Event(*astuple(e)[:6]) for e in found], directory / "events.csv")
    positions = [(r, c) for r in range(4) for c in range(4)]
    summary = ev.summarise(found, len(positions), ODD_RECORDING, 600.0)
    summary.update(sampling_rate=2000.0, wall_s=1.5, analysis=True, unit="mV", conversion="calibration attributes", version="0.1.0", network={"link_distance": 2, "pitch_um": 60.0})
    rng = np.random.default_rng(0)
    traces = [((2, 1), 200.0, rng.normal(0, 0.02, 120_000)), ((0, 3), 200.0, rng.normal(0, 0.02, 120_000))]
    envelopes = {i: None if i in NOT_KEPT else envelope_of(e, i) for i, e in enumerate(found) if i != CUT_FROM_TRACE}
    path = directory / "report.html"
    report.write_scan_report(path, summary, found, positions, traces, network=network_events(), envelopes=envelopes)
    return path, directory / "events.csv"


def table_rows(browser, table="intervals"):
    return browser.execute_script(ROWS_SCRIPT, table)


def as_event(cells):
    row, col, kind, start, end, _, variance = cells[:7]
    return int(row), int(col), kind.strip(), float(start), float(end), float(variance)


def same_event(shown, event):
    row, col, kind, start, end, variance = shown
    tolerance = 0.5 * 10**-TIME_DIGITS + 1e-9
    return (
        (row, col) == event.position
        and kind == event.kind.replace("_", " ")
        and abs(start - event.start_s) <= tolerance
        and abs(end - event.end_s) <= tolerance
        and variance == pytest.approx(event.mean_variance, rel=1e-3)
    )


def count_line(browser, table="intervals"):
    return browser.find_element(By.ID, f"{table}-count").text


def sort_button(browser, label, table="intervals"):
    return browser.find_element(By.XPATH, f"//table[@id='{table}-table']//th/button[starts-with(., '{label}')]")


def pixel(browser, canvas, x, y):
    return browser.execute_script(PIXEL_SCRIPT, canvas, x, y)


def dataset(canvas, *names):
    return [float(canvas.get_attribute(f"data-{name}")) for name in names]


def click_row(browser, table, i):
    """Clicks the row of the i-th item of a table's data (turning to its page first is the caller's job)."""
    browser.find_element(By.CSS_SELECTOR, f'#{table}-rows tr[data-i="{i}"]').click()


def severe(browser):
    return [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]


def test_scan_report_opens_offline_clean_with_every_image_and_map(browser, scan_report):
    page, _ = scan_report
    errors, requested = open_page(browser, page)
    assert errors == []
    # The log holds the page's own load, so an empty log cannot pass for a clean one.
    assert page.resolve().as_uri() in requested
    assert all(url == page.resolve().as_uri() or url.startswith("data:") for url in requested), requested
    widths = browser.execute_script("return [...document.images].map(i => i.complete ? i.naturalWidth : 0);")
    assert len(widths) == 1 and all(w > 0 for w in widths)
    maps = browser.find_elements(By.CSS_SELECTOR, "#maps canvas")
    assert len(maps) == 4 and all(browser.execute_script(PAINTED_SCRIPT, m) > 16 * 30 * 30 for m in maps)
    html = page.read_text()
    assert "http://" not in html and "https://" not in html


def test_hovering_an_electrode_shows_its_row_column_and_values(browser, scan_report):
    page, csv_path = scan_report
    open_page(browser, page)
    canvas = browser.find_elements(By.CSS_SELECTOR, "#maps canvas")[3]
    left, top, size = dataset(canvas, "left", "top", "cell")
    row, col = 2, 1
    box = browser.execute_script("arguments[0].scrollIntoView({block: 'center'}); return arguments[0].getBoundingClientRect().toJSON();", canvas)
    pointer = ActionBuilder(browser)
    pointer.pointer_action.move_to_location(round(box["left"] + left + (col + 0.5) * size), round(box["top"] + top + (row + 0.5) * size))
    pointer.perform()
    tip = browser.find_element(By.ID, "tip")
    on_it = [e for e in ev.read_csv(csv_path) if e.position == (row, col)]
    assert tip.is_displayed()
    lines = tip.text.splitlines()
    assert lines[0] == "electrode (2, 1)"
    assert f"intervals per minute: {len(on_it) / 10:.2f}" in lines
    assert f"onset time (s): {min(e.start_s for e in on_it):.2f}" in lines


def test_interval_table_holds_the_rows_of_events_csv_and_the_measures(browser, scan_report):
    page, csv_path = scan_report
    open_page(browser, page)
    expected = ev.read_csv(csv_path)
    cells = table_rows(browser)
    shown = [as_event(c) for c in cells]
    assert len(shown) == len(expected)
    assert all(same_event(s, e) for s, e in zip(shown, expected))
    headers = browser.execute_script("return [...document.querySelectorAll('#intervals-table th')].map(th => th.textContent)")
    assert headers[7:] == ["peak |amplitude| (mV)", "line length (mV/s)", "spikes", "spike rate (Hz)", "network event"]
    measured = measured_events()
    assert cells[1][7:] == ["0.2600", "3.500", "1", "0.14", "-"]
    assert cells[-1][7:] == ["-", "-", "-", "-", "2"] and measured[-1].network_event == 2
    assert count_line(browser) == f"{len(expected)} of {len(expected)} intervals"
    assert not browser.find_element(By.ID, "intervals-pager").is_displayed()


def test_sorting_by_start_orders_the_rows_both_ways(browser, scan_report):
    page, csv_path = scan_report
    open_page(browser, page)
    expected = sorted(e.start_s for e in ev.read_csv(csv_path))
    start_header = sort_button(browser, "start")
    start_header.click()
    ascending = [as_event(cells)[3] for cells in table_rows(browser)]
    assert ascending == pytest.approx(expected, abs=0.0005 + 1e-9)
    assert ascending == sorted(ascending)
    sort_button(browser, "start").click()
    assert [as_event(cells)[3] for cells in table_rows(browser)] == ascending[::-1]


@pytest.mark.parametrize(
    "kind, electrode",
    [("seizure", ""), ("status_epilepticus", ""), ("", "2,1"), ("", " (2, 1) "), ("discharge", "0,3"), ("", "9,9")],
)
def test_filters_show_only_the_chosen_kind_and_electrode(browser, scan_report, kind, electrode):
    page, csv_path = scan_report
    open_page(browser, page)
    Select(browser.find_element(By.ID, "intervals-kind")).select_by_value(kind)
    browser.find_element(By.ID, "intervals-electrode").send_keys(electrode)
    wanted = [e for e in ev.read_csv(csv_path) if (not kind or e.kind == kind) and (not electrode.strip() or e.position == tuple(map(int, electrode.strip(" ()").split(","))))]
    shown = [as_event(cells) for cells in table_rows(browser)]
    assert len(shown) == len(wanted) and all(same_event(s, e) for s, e in zip(shown, wanted))
    assert count_line(browser) == f"{len(wanted)} of {len(ev.read_csv(csv_path))} intervals"


def test_a_long_table_comes_in_pages_that_hold_every_row_once(browser, scan_report, tmp_path, monkeypatch):
    _, csv_path = scan_report
    expected = ev.read_csv(csv_path)
    monkeypatch.setattr(report, "PAGE_ROWS", 20)
    page = tmp_path / "report.html"
    report.write_scan_report(page, ev.summarise(expected, 16, "rec.h5", 600.0), expected, [(0, 0)], [])
    open_page(browser, page)
    sort_button(browser, "start").click()
    pages = []
    while True:
        pages.append([as_event(cells) for cells in table_rows(browser)])
        following = browser.find_element(By.ID, "intervals-next")
        if not following.is_enabled():
            break
        following.click()
    assert [len(p) for p in pages] == [20, 20, len(expected) - 40]
    assert browser.find_element(By.ID, "intervals-page").text == f"rows 41–{len(expected)} of {len(expected)}"
    shown = [row for p in pages for row in p]
    in_order = sorted(expected, key=lambda e: e.start_s)
    assert all(same_event(s, e) for s, e in zip(shown, in_order)) and len(shown) == len(in_order)
    sort_button(browser, "start").click()  # a new order starts at the first page
    assert browser.find_element(By.ID, "intervals-page").text == f"rows 1–20 of {len(expected)}"


def shaded_span(browser, canvas, start_s, end_s, x0, x1):
    """Checks against the time axis from x0 to x1 that the plot is shaded
    just inside start_s and end_s and white just outside, along a line near
    the top of the plot (above the trace)."""
    left, right, top = dataset(canvas, "plot-left", "plot-right", "plot-top")
    at = lambda t: left + (t - x0) / (x1 - x0) * (right - left)  # noqa: E731
    y = top + 3
    inside = [pixel(browser, canvas, at(start_s) + 3, y), pixel(browser, canvas, at(end_s) - 3, y)]
    outside = [pixel(browser, canvas, at(start_s) - 3, y), pixel(browser, canvas, at(end_s) + 3, y)]
    return inside, outside


@pytest.mark.parametrize("interval", [0, 12, CUT_FROM_TRACE])
def test_clicking_an_interval_draws_its_envelope_with_the_interval_shaded(browser, scan_report, interval):
    page, _ = scan_report
    open_page(browser, page)
    event = measured_events()[interval]
    click_row(browser, "intervals", interval)
    canvas = browser.find_element(By.ID, "viewer")
    assert canvas.is_displayed() and browser.execute_script(DARK_SCRIPT, canvas) > 2000
    if interval == CUT_FROM_TRACE:  # cut from the busiest trace at 200 Hz
        x0, x1 = event.start_s - 2.0, event.end_s + 2.0
        assert dataset(canvas, "x0", "x1") == pytest.approx([x0, x1], abs=1 / 200)
    else:
        kept = envelope_of(event, interval)
        x0, x1 = kept["t0"], kept["t0"] + kept["dt"] * len(kept["min"])
    inside, outside = shaded_span(browser, canvas, event.start_s, event.end_s, x0, x1)
    assert all(p != WHITE and p[0] > p[2] for p in inside), inside  # a red or orange tint
    assert outside == [WHITE, WHITE]
    title = re.fullmatch(r"electrode \((\d+), (\d+)\): ([a-z ]+) from ([\d.]+) s to ([\d.]+) s", browser.find_element(By.ID, "viewer-title").text)
    assert same_event((int(title[1]), int(title[2]), title[3], float(title[4]), float(title[5]), event.mean_variance), event)
    assert canvas.get_attribute("aria-label") == f"min/max envelope of electrode ({event.row}, {event.col})"
    assert severe(browser) == []


def test_an_interval_whose_envelope_was_not_kept_says_so(browser, scan_report):
    page, _ = scan_report
    open_page(browser, page)
    click_row(browser, "intervals", 12)
    click_row(browser, "intervals", NOT_KEPT[0])
    assert not browser.find_element(By.ID, "viewer").is_displayed()
    assert browser.find_element(By.ID, "viewer-note").text == "The envelope of this interval was not kept: there is no trace to show."


def selected(browser, table="intervals"):
    return browser.execute_script(f"return [...document.querySelectorAll('#{table}-rows tr.selected')].map(tr => Number(tr.dataset.i))")


def test_keys_move_the_selection_through_the_rows_as_shown(browser, scan_report):
    page, _ = scan_report
    found = measured_events()
    open_page(browser, page)
    sort_button(browser, "start").click()
    by_start = sorted(range(len(found)), key=lambda i: (found[i].start_s, i))
    body = browser.find_element(By.TAG_NAME, "body")
    body.send_keys("j")  # nothing selected: the first row
    assert selected(browser) == [by_start[0]]
    click_row(browser, "intervals", by_start[5])
    for keys, at in [("jj", 7), ("k", 6), ("\ue015", 7), ("\ue013\ue013\ue013", 4)]:  # arrow down, arrow up
        body.send_keys(keys)
        assert selected(browser) == [by_start[at]]
        assert browser.find_element(By.ID, "viewer").get_attribute("data-interval") == str(by_start[at])
    body.send_keys("kkkkk")  # stops at the first row
    assert selected(browser) == [by_start[0]]
    assert severe(browser) == []


def test_keys_turn_the_page_of_a_long_table(browser, monkeypatch, tmp_path):
    monkeypatch.setattr(report, "PAGE_ROWS", 20)
    found = measured_events()
    page = tmp_path / "report.html"
    report.write_scan_report(page, ev.summarise(found, 16, "rec.h5", 600.0), found, [(0, 0)], [])
    open_page(browser, page)
    click_row(browser, "intervals", 19)
    browser.find_element(By.TAG_NAME, "body").send_keys("j")
    assert selected(browser) == [20]
    assert browser.find_element(By.ID, "intervals-page").text == f"rows 21–40 of {len(found)}"
    browser.find_element(By.TAG_NAME, "body").send_keys("k")
    assert selected(browser) == [19]


def grid_colours(browser, canvas):
    """The colour at the centre of every electrode of the 4x4 grid."""
    left, top, size = dataset(canvas, "left", "top", "cell")
    return {(r, c): pixel(browser, canvas, left + (c + 0.5) * size, top + (r + 0.5) * size) for r in range(4) for c in range(4)}


@pytest.mark.parametrize("number, onsets", [(1, ICTAL), (2, DISCHARGE)])
def test_a_network_events_delay_map_has_a_cell_per_electrode_and_the_onset_marked(browser, scan_report, number, onsets):
    page, _ = scan_report
    open_page(browser, page)
    click_row(browser, "network", number - 1)
    canvas = browser.find_element(By.ID, "delay-map")
    colours = grid_colours(browser, canvas)
    onset = onsets[0][:2]
    joined = {(r, c) for r, c, _ in onsets}
    assert colours[onset] == WHITE
    assert all(colours[p] == GREY for p in colours if p not in joined)
    coloured = {p for p, colour in colours.items() if colour not in (GREY, WHITE)}
    if number == 1:  # no arrow: every cell shows its colour
        assert coloured == joined - {onset}
        assert colours[(0, 0)] == VIRIDIS_ENDS[1]  # the latest
    else:
        assert coloured <= joined - {onset}
    assert canvas.get_attribute("data-cells") == str(len(onsets))
    assert canvas.get_attribute("data-onset") == f"{onset[0]},{onset[1]}"
    assert severe(browser) == []


def test_a_network_event_shows_the_traces_of_its_onset_and_later_electrodes(browser, scan_report):
    page, _ = scan_report
    open_page(browser, page)
    click_row(browser, "network", 0)
    traces = browser.find_element(By.ID, "event-traces")
    assert browser.execute_script(DARK_SCRIPT, traces) > 2000
    # (3, 3) has no envelope: the other five, the onset electrode first, in the order they joined.
    assert traces.get_attribute("aria-label") == "; ".join(f"({r}, {c}) onset +{d:.1f} ms" for r, c, d in ICTAL if (r, c) != (3, 3))
    assert browser.find_element(By.ID, "event-title").text == "event 1 (ictal): 6 electrodes from 400.000 s"
    cells = table_rows(browser, "network")
    assert cells[1][:5] == ["2", "discharge", "500.000", "520.000", "4"] and cells[1][10:] == ["-", "0", "-"]


def test_the_network_event_arrow_points_the_way_of_travel(browser, scan_report):
    page, _ = scan_report
    open_page(browser, page)
    click_row(browser, "network", 1)  # 0 deg: towards higher columns, along row 0
    canvas = browser.find_element(By.ID, "delay-map")
    left, top, size = dataset(canvas, "left", "top", "cell")
    middle_x, y = left + 2.0 * size, top + 0.5 * size
    along = [pixel(browser, canvas, middle_x + dx * size, y) for dx in (-0.5, 0.0, 0.5)]
    across = [pixel(browser, canvas, middle_x, y + dy * size) for dy in (1.0, 1.5)]
    assert all(p == [0, 0, 0] for p in along), along
    assert all(p == GREY for p in across), across


def test_texts_from_files_stay_text(browser, scan_report):
    page, _ = scan_report
    open_page(browser, page)
    assert browser.execute_script("return document.querySelectorAll('b').length") == 0
    assert ODD_RECORDING in browser.find_element(By.CSS_SELECTOR, ".facts").text
    assert browser.title == "rec'1\".h5: ictoscan report"
    assert len(table_rows(browser)) == len(measured_events())


@pytest.mark.parametrize("network, note", [([], None), (None, "Network events were not sought in this scan.")])
def test_report_of_a_recording_without_channels_or_events(browser, tmp_path, network, note):
    page = tmp_path / "report.html"
    report.write_scan_report(page, ev.summarise([], 0, "empty.h5", 0.0), [], [], [], network=network, envelopes={})
    errors, _ = open_page(browser, page)
    assert errors == []
    assert table_rows(browser) == []
    assert count_line(browser) == "0 of 0 intervals"
    facts = dict(row.split(" ", 1) for row in browser.find_element(By.CSS_SELECTOR, ".facts").text.splitlines() if " " in row)
    assert facts["unit"] == "-" and facts["program"] == "-"
    assert all(browser.execute_script("return [...document.images].map(i => i.naturalWidth)"))
    assert browser.find_element(By.ID, "viewer-note").text == "No intervals found."
    browser.find_element(By.TAG_NAME, "body").send_keys("jk")
    if network is None:
        assert note in browser.find_element(By.XPATH, "//section[h2='Network events']").text
    else:
        assert count_line(browser, "network") == "0 of 0 network events"
        assert not browser.find_element(By.ID, "event").is_displayed()
    assert severe(browser) == []


def test_batch_index_links_each_report_and_shows_failures_and_network_events(browser, scan_report, tmp_path):
    page, _ = scan_report
    first = tmp_path / "b rec" / "report.html"
    first.parent.mkdir()
    first.write_bytes(page.read_bytes())
    summary = ev.summarise(hand_made_events(), 16, "b rec.h5", 600.0)
    summary["network"] = {"events": {"ictal": 3, "discharge": 11}}
    rows = [
        report.index_row("b rec.h5", "done", summary=summary, report="b rec/report.html"),
        report.index_row("c.h5", "failed", error="c.h5: <script>not a recording</script x>"),
        report.index_row("a.h5", "skipped", error="already scanned"),
        report.index_row("d</script><b>.h5", "done", summary=ev.summarise([], 4, "d.h5", 60.0)),
    ]
    index = tmp_path / "report.html"
    report.write_batch_index(index, rows)
    errors, requested = open_page(browser, index)
    assert errors == [] and requested == [index.resolve().as_uri()]
    cells = table_rows(browser, "recordings")
    assert [c[0] for c in cells] == ["b rec.h5", "c.h5", "a.h5", "d</script><b>.h5"]
    assert cells[1][1] == "failed" and cells[1][-1] == "c.h5: <script>not a recording</script x>"
    assert cells[0][6:9] == [str(summary["kinds"][k]["intervals"]) for k in ev.KINDS]
    assert cells[0][9:11] == ["3", "11"] and cells[3][9:11] == ["-", "-"]
    assert count_line(browser, "recordings") == "4 of 4 recordings"
    sort_button(browser, "recording", "recordings").click()
    assert [c[0] for c in table_rows(browser, "recordings")] == ["a.h5", "b rec.h5", "c.h5", "d</script><b>.h5"]
    browser.find_element(By.LINK_TEXT, "b rec.h5").click()
    assert browser.current_url == first.resolve().as_uri()
    assert browser.execute_script("return document.querySelectorAll('#intervals-rows tr').length") == len(measured_events())
