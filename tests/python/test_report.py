"""The HTML reports as a reader opens them: loaded from disk in headless
Chromium (one browser for the module, driven by Selenium) with the network
out of reach, and checked for console errors, requests, images, and the
event table's rows, sorting and filters."""

from __future__ import annotations

import json
import os
import shutil

import numpy as np
import pytest

from ictoscan_tools import events as ev
from ictoscan_tools.outputs import report

webdriver = pytest.importorskip("selenium.webdriver", reason="the browser tests need selenium (the test extras)")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
# A path with markup in it: it must show as text.
ODD_RECORDING = "/data/<b>slice & co</b>/rec'1\".h5"
TIME_DIGITS = 3  # the table shows seconds to the millisecond

ROWS_SCRIPT = "return [...document.querySelectorAll('#rows tr')].map(tr => [...tr.cells].map(td => td.textContent));"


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


@pytest.fixture(scope="module")
def scan_report(tmp_path_factory):
    directory = tmp_path_factory.mktemp("report")
    found = hand_made_events()
    ev.write_csv(found, directory / "events.csv")
    positions = [(r, c) for r in range(4) for c in range(4)]
    summary = ev.summarise(found, len(positions), ODD_RECORDING, 600.0)
    summary.update(sampling_rate=2000.0, wall_s=1.5, analysis=True, unit="mV", conversion="calibration attributes", version="0.1.0")
    rng = np.random.default_rng(0)
    traces = [((2, 1), 200.0, rng.normal(0, 0.02, 120_000)), ((0, 3), 200.0, rng.normal(0, 0.02, 120_000))]
    path = directory / "report.html"
    report.write_scan_report(path, summary, found, positions, traces)
    return path, directory / "events.csv"


def table_rows(browser):
    return browser.execute_script(ROWS_SCRIPT)


def as_event(cells):
    row, col, kind, start, end, _, variance = cells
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


def count_line(browser):
    return browser.find_element(By.ID, "count").text


def test_scan_report_opens_offline_clean_with_every_image(browser, scan_report):
    page, _ = scan_report
    errors, requested = open_page(browser, page)
    assert errors == []
    assert all(url == page.resolve().as_uri() or url.startswith("data:") for url in requested), requested
    widths = browser.execute_script("return [...document.images].map(i => i.complete ? i.naturalWidth : 0);")
    assert len(widths) == 2 and all(w > 0 for w in widths)
    html = page.read_text()
    assert "http://" not in html and "https://" not in html


def test_event_table_holds_the_rows_of_events_csv(browser, scan_report):
    page, csv_path = scan_report
    open_page(browser, page)
    expected = ev.read_csv(csv_path)
    shown = [as_event(cells) for cells in table_rows(browser)]
    assert len(shown) == len(expected)
    assert all(same_event(s, e) for s, e in zip(shown, expected))
    assert count_line(browser) == f"{len(expected)} of {len(expected)} intervals"
    assert not browser.find_element(By.ID, "pager").is_displayed()


def test_sorting_by_start_orders_the_rows_both_ways(browser, scan_report):
    page, csv_path = scan_report
    open_page(browser, page)
    expected = sorted(e.start_s for e in ev.read_csv(csv_path))
    start_header = browser.find_element(By.XPATH, "//th/button[starts-with(., 'start')]")
    start_header.click()
    ascending = [as_event(cells)[3] for cells in table_rows(browser)]
    assert ascending == pytest.approx(expected, abs=0.0005 + 1e-9)
    assert ascending == sorted(ascending)
    browser.find_element(By.XPATH, "//th/button[starts-with(., 'start')]").click()
    assert [as_event(cells)[3] for cells in table_rows(browser)] == ascending[::-1]


@pytest.mark.parametrize(
    "kind, electrode",
    [("seizure", ""), ("status_epilepticus", ""), ("", "2,1"), ("", " (2, 1) "), ("discharge", "0,3"), ("", "9,9")],
)
def test_filters_show_only_the_chosen_kind_and_electrode(browser, scan_report, kind, electrode):
    page, csv_path = scan_report
    open_page(browser, page)
    Select(browser.find_element(By.ID, "kind")).select_by_value(kind)
    browser.find_element(By.ID, "electrode").send_keys(electrode)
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
    browser.find_element(By.XPATH, "//th/button[starts-with(., 'start')]").click()
    pages = []
    while True:
        pages.append([as_event(cells) for cells in table_rows(browser)])
        following = browser.find_element(By.ID, "next")
        if not following.is_enabled():
            break
        following.click()
    assert [len(p) for p in pages] == [20, 20, len(expected) - 40]
    assert browser.find_element(By.ID, "page").text == f"rows 41–{len(expected)} of {len(expected)}"
    shown = [row for p in pages for row in p]
    in_order = sorted(expected, key=lambda e: e.start_s)
    assert all(same_event(s, e) for s, e in zip(shown, in_order)) and len(shown) == len(in_order)
    browser.find_element(By.XPATH, "//th/button[starts-with(., 'start')]").click()  # a new order starts at the first page
    assert browser.find_element(By.ID, "page").text == f"rows 1–20 of {len(expected)}"


def test_texts_from_files_stay_text(browser, scan_report):
    page, _ = scan_report
    open_page(browser, page)
    assert browser.execute_script("return document.querySelectorAll('b').length") == 0
    assert ODD_RECORDING in browser.find_element(By.CSS_SELECTOR, ".facts").text
    assert browser.title == "rec'1\".h5: ictoscan report"


def test_report_of_a_recording_without_channels_or_events(browser, tmp_path):
    page = tmp_path / "report.html"
    report.write_scan_report(page, ev.summarise([], 0, "empty.h5", 0.0), [], [], [])
    errors, _ = open_page(browser, page)
    assert errors == []
    assert table_rows(browser) == []
    assert count_line(browser) == "0 of 0 intervals"
    facts = dict(row.split(" ", 1) for row in browser.find_element(By.CSS_SELECTOR, ".facts").text.splitlines() if " " in row)
    assert facts["unit"] == "-" and facts["program"] == "-"
    assert all(browser.execute_script("return [...document.images].map(i => i.naturalWidth)"))


def test_batch_index_links_each_report_and_shows_failures(browser, scan_report, tmp_path):
    page, _ = scan_report
    first = tmp_path / "b rec" / "report.html"
    first.parent.mkdir()
    first.write_bytes(page.read_bytes())
    summary = ev.summarise(hand_made_events(), 16, "b rec.h5", 600.0)
    rows = [
        report.index_row("b rec.h5", "done", summary=summary, report="b rec/report.html"),
        report.index_row("c.h5", "failed", error="c.h5: <script>not a recording</script>"),
        report.index_row("a.h5", "skipped", error="already scanned"),
    ]
    index = tmp_path / "report.html"
    report.write_batch_index(index, rows)
    errors, requested = open_page(browser, index)
    assert errors == [] and requested == [index.resolve().as_uri()]
    cells = table_rows(browser)
    assert [c[0] for c in cells] == ["b rec.h5", "c.h5", "a.h5"]
    assert cells[1][1] == "failed" and cells[1][-1] == "c.h5: <script>not a recording</script>"
    assert cells[0][6:9] == [str(summary["kinds"][k]["intervals"]) for k in ev.KINDS]
    assert count_line(browser) == "3 of 3 recordings"
    browser.find_element(By.XPATH, "//th/button[starts-with(., 'recording')]").click()
    assert [c[0] for c in table_rows(browser)] == ["a.h5", "b rec.h5", "c.h5"]
    browser.find_element(By.LINK_TEXT, "b rec.h5").click()
    assert browser.current_url == first.resolve().as_uri()
    assert browser.execute_script("return document.querySelectorAll('#rows tr').length") == len(hand_made_events())
