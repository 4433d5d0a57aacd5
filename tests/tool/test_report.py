"""The HTML report of a store, checked as written and as Debian's chromium renders it.

The browser cases open the pages from disk (file://) in headless chromium,
driven by Selenium through Debian's chromedriver (both given by path, so
nothing is downloaded), and read the rendered page: the console, every request
the page made, the ranking table against the store, sorting and filtering,
links, markup from the data, the page without script, a narrow screen and a
screenshot. ``./run test`` installs chromium; in CI these cases never skip.
"""

from __future__ import annotations

import datetime as dt
import hashlib
import html
import html.parser
import io
import json
import math
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import urllib.parse
import urllib.request
from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

from conftest import BOUNDS, history, reviews_table

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "data" / "sample_reviews.csv"
SAMPLE_INITIAL = ROOT / "data" / "sample_initial_scores.csv"
SAMPLE_NAMES = ROOT / "data" / "sample_names.csv"
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")

import velkor_replay  # noqa: E402
from velkor_replay.errors import ReplayInputError, StoreError, UsageError  # noqa: E402

#: Text from the data that tries to be markup: an organisation id, and names that try
#: to run script from an element, from an attribute and by closing one.
EVIL_ORG = "<script>window.__pwned=1</script>"
EVIL_NAMES = ('<img src=x onerror="window.__pwned=2">', 'x" onmouseover="window.__pwned=3',
              "</td></tr></table><script>window.__pwned=4</script>")


def bits(x: float) -> bytes:
    return struct.pack("<d", x)


# --------------------------------------------------------------------------- stores


@pytest.fixture(scope="module")
def sample_store(tmp_path_factory: pytest.TempPathFactory) -> str:
    target = str(tmp_path_factory.mktemp("sample") / "scores.sqlite")
    velkor_replay.build(str(SAMPLE), target, str(SAMPLE_INITIAL), bounds=BOUNDS)
    return target


@pytest.fixture(scope="module")
def sample_report(sample_store: str, tmp_path_factory: pytest.TempPathFactory
                  ) -> pathlib.Path:
    out = tmp_path_factory.mktemp("report") / "report"
    velkor_replay.write_report(sample_store, out, names=SAMPLE_NAMES, explain_last=True)
    return out


def _evil_store(target: str) -> None:
    rows = history(7, organisations=(EVIL_ORG, "acme"), members=8, dates=6, per_date=12)
    velkor_replay.build(reviews_table(rows), target, bounds=BOUNDS)


@pytest.fixture(scope="module", params=["full", "reviewers hidden"])
def evil_report(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory
                ) -> pathlib.Path:
    folder = tmp_path_factory.mktemp("evil")
    target = str(folder / "scores.sqlite")
    _evil_store(target)
    names = {(EVIL_ORG, m): EVIL_NAMES[m % len(EVIL_NAMES)] for m in range(8)}
    names.update({("acme", m): f"Acme {m}" for m in range(8)})
    out = folder / "report"
    velkor_replay.write_report(target, out, names=names,
                               hide_reviewers=request.param != "full")
    return out


def _members(target: str, organisation: str = "") -> list[dict[str, Any]]:
    from velkor_replay.store import open_store

    backend = open_store(target)
    with backend.session():
        rows = backend.read("velkor_members", organisation=organisation).to_pylist()
    return sorted(rows, key=lambda r: r["rank"])


def _percentiles(store: list[dict[str, Any]]) -> dict[str, list[float]]:
    """Each dimension's percentile rank of the members ``store`` lists, in its order."""
    from velkor_replay.views.percentiles import percentile_ranks

    return {d: percentile_ranks([m[d] for m in store]).tolist()
            for d in ("skill", "teamwork", "aggregate")}


def _pct_text(scores: list[float], score: float) -> str:
    """How a page shows the percentile of ``score`` among ``scores``, computed apart from
    the report: the share of the others below it, the others tied counting half (100
    for a member alone), taken exactly as a fraction and rounded down to one decimal."""
    import fractions

    below = sum(1 for x in scores if x < score)
    equal = sum(1 for x in scores if x == score)
    exact = (fractions.Fraction(100) if len(scores) == 1 else
             fractions.Fraction(100 * (2 * below + equal - 1), 2 * (len(scores) - 1)))
    tenths = math.floor(exact * 10)
    return f"{tenths // 10}.{tenths % 10}"


def _names() -> dict[int, str]:
    lines = SAMPLE_NAMES.read_text(encoding="utf-8").splitlines()[1:]
    return {int(m): n for m, n in (line.split(",", 1) for line in lines)}


# --------------------------------------------------------------------------- the browser


def _browser_paths() -> tuple[str | None, str | None]:
    return shutil.which("chromium"), shutil.which("chromedriver")


def _driver(scripts: bool = True) -> Any:
    chromium, chromedriver = _browser_paths()
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        chromium = None
    if not (chromium and chromedriver):
        why = ("the report's browser tests need Debian's chromium and chromium-driver and "
               "Selenium (./run test installs them)")
        if IN_CI:
            pytest.fail(why)
        pytest.skip(why)
    # Selenium is given the browser and its driver: it has nothing to look for or fetch.
    os.environ["SE_OFFLINE"] = "true"
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-extensions", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                "--allow-file-access-from-files", "--window-size=1200,900"):
        options.add_argument(arg)
    if not scripts:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    driver = _driver()
    try:
        yield driver
    finally:
        driver.quit()


def _open(driver: Any, page: pathlib.Path) -> None:
    driver.get_log("browser")
    driver.get_log("performance")
    driver.get(page.resolve().as_uri())


def _requests(driver: Any) -> list[str]:
    """Every URL the page asked for since it was opened (from the DevTools network log)."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def _console_errors(driver: Any) -> list[str]:
    return [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def _ranking(driver: Any) -> list[list[tuple[str, str | None]]]:
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#ranking tbody tr'))"
        ".filter(r => !r.hidden).map(r => Array.from(r.cells)"
        ".map(c => [c.textContent.trim(), c.getAttribute('data-v')]));")


def _header(driver: Any, label: str) -> Any:
    for th in driver.find_elements("css selector", "#ranking thead th"):
        if th.text.strip().rstrip("\u2195\u25B2\u25BC").strip() == label:
            return th
    raise AssertionError(f"no column {label!r}")


# --------------------------------------------------------------------------- in the browser


def test_overview_loads_nothing_and_shows_the_store_ranking(browser: Any, sample_store: str,
                                                             sample_report: pathlib.Path) -> None:
    page = sample_report / "index.html"
    _open(browser, page)
    assert _console_errors(browser) == []
    urls = _requests(browser)
    assert page.resolve().as_uri() in urls          # the listener sees the page itself ...
    assert [u for u in urls if not u.startswith("file://")] == []   # ... and nothing else
    assert browser.execute_script("return document.images.length") == 0
    names = _names()
    rows = _ranking(browser)
    store = _members(sample_store)
    assert len(rows) == len(store) == 60
    pct = _percentiles(store)
    for at, (cells, m) in enumerate(zip(rows, store)):
        rank, member, name, *scored, trend, updates, last = cells
        assert (int(rank[0]), int(member[0]), name[0]) == (m["rank"], m["to_member_id"],
                                                            names[m["to_member_id"]])
        for k, dim in enumerate(("skill", "teamwork", "aggregate")):
            (shown, exact), (pct_shown, pct_exact) = scored[2 * k:2 * k + 2]
            assert exact is not None and bits(float(exact)) == bits(m[dim])
            assert shown == f"{m[dim]:.3f}"
            # Beside it the percentile rank within the organisation, exactly as
            # percentile_ranks gives it, shown rounded down to one decimal.
            assert pct_exact is not None and bits(float(pct_exact)) == bits(pct[dim][at])
            assert pct_shown == _pct_text([x[dim] for x in store], m[dim])
        assert trend[0] == {1: "rising", -1: "falling", 0: "flat"}[m["aggregate_trend"]]
        assert (int(updates[0]), last[0]) == (m["updates"], m["date"].isoformat())


def test_the_overview_leads_with_the_biggest_moves_of_the_last_date_and_why(
        browser: Any, sample_store: str, sample_report: pathlib.Path) -> None:
    """First on the overview: the members whose score moved most on the last date (either
    way, ties by rank), their percentile before and after, and the changes that made each
    move, the largest first with their reviews and reviewers, the others summed."""
    from velkor_replay.store import open_store

    backend = open_store(sample_store)
    with backend.session():
        last = max(backend.read("velkor_dates").column("date").to_pylist())
        moved = [r for r in backend.read("velkor_scores").to_pylist() if r["date"] == last]
        changes = [c for c in backend.read("velkor_changes").to_pylist() if c["date"] == last]
        given = {(r["id"], r["to_member_id"]): r["from_member_id"]
                 for r in backend.read("velkor_reviews").to_pylist() if r["date"] == last}
    store = _members(sample_store)
    rank = {m["to_member_id"]: m["rank"] for m in store}
    now = {m["to_member_id"]: m["aggregate"] for m in store}
    then = {r["to_member_id"]: r["aggregate"] for r in velkor_replay.ranking(
        sample_store, as_of=last - dt.timedelta(days=1)).to_pylist()}
    names = _names()
    want = []
    for r in sorted(moved, key=lambda r: (-abs(r["aggregate_change"]), rank[r["to_member_id"]],
                                          r["to_member_id"]))[:10]:
        m = r["to_member_id"]
        mine = [c for c in changes if c["to_member_id"] == m]
        mine = sorted(mine, key=lambda c: -abs(c["aggregate"]))      # (a stable sort)
        why = ", ".join(f"{c['aggregate']:+.3f} from review {c['survey_request_id']} by member "
                        f"{given[(c['survey_request_id'], m)]}" for c in mine[:3])
        if len(mine) > 3:
            why += f", {math.fsum(c['aggregate'] for c in mine[3:]):+.3f} from {len(mine) - 3} more"
        want.append([str(m), names[m], f"{r['aggregate_change']:+.3f}", f"{r['aggregate']:.3f}",
                     str(rank[m]),
                     _pct_text(list(then.values()), then[m]) if m in then else "new",
                     _pct_text(list(now.values()), now[m]),
                     f"{len(mine)} review{'' if len(mine) == 1 else 's'}: {why}"])
    assert len(want) == 10
    _open(browser, sample_report / "index.html")
    shown = browser.execute_script(
        "return Array.from(document.querySelectorAll('#lead tbody tr')).map(r => "
        "Array.from(r.cells).map(c => c.textContent.replace(/\\s+/g, ' ').trim()));")
    assert shown == want
    assert browser.find_element("id", "lead-title").text == f"Moved most on {last.isoformat()}"
    # It leads: before the ranking.
    assert browser.execute_script(
        "return document.getElementById('lead-title').compareDocumentPosition("
        "document.getElementById('ranking-title')) & Node.DOCUMENT_POSITION_FOLLOWING") != 0
    assert _console_errors(browser) == []


def test_sorting_by_a_column_reorders_the_rows(browser: Any, sample_store: str,
                                               sample_report: pathlib.Path) -> None:
    _open(browser, sample_report / "index.html")
    store = _members(sample_store)
    by_rank = [m["to_member_id"] for m in store]

    def members() -> list[int]:
        return [int(cells[1][0]) for cells in _ranking(browser)]

    assert members() == by_rank
    # The rank (sorted ascending to begin with) turns round at its first click.
    _header(browser, "rank").find_element("css selector", "button").click()
    assert members() == by_rank[::-1]
    # A score column sorts highest first, then lowest first.
    teamwork = _header(browser, "teamwork")
    teamwork.find_element("css selector", "button").click()
    assert teamwork.get_attribute("aria-sort") == "descending"
    assert members() == [m["to_member_id"]
                         for m in sorted(store, key=lambda m: -m["teamwork"])]
    teamwork.find_element("css selector", "button").click()
    assert teamwork.get_attribute("aria-sort") == "ascending"
    assert members() == [m["to_member_id"] for m in sorted(store, key=lambda m: m["teamwork"])]

    _header(browser, "member").find_element("css selector", "button").click()
    assert members() == sorted(by_rank)
    names = _names()
    _header(browser, "name").find_element("css selector", "button").click()
    assert members() == sorted(by_rank, key=lambda m: (names[m].lower(), by_rank.index(m)))
    assert _header(browser, "teamwork").get_attribute("aria-sort") is None
    assert _console_errors(browser) == []


def test_filter_by_id_or_name(browser: Any, sample_report: pathlib.Path) -> None:
    _open(browser, sample_report / "index.html")
    names = _names()
    box = browser.find_element("id", "filter")
    assert box.is_displayed()
    box.send_keys("mira")
    shown = [int(cells[1][0]) for cells in _ranking(browser)]
    assert shown and sorted(shown) == sorted(m for m, n in names.items() if "mira" in n.lower())
    assert browser.find_element("id", "shown").text == f"{len(shown)} of 60 members shown"
    box.clear()
    box.send_keys("120")
    assert [int(c[1][0]) for c in _ranking(browser)] == [120]


def test_every_link_resolves_in_the_browser(browser: Any, sample_report: pathlib.Path) -> None:
    for page in (sample_report / "index.html", sample_report / "m-120.html"):
        _open(browser, page)
        hrefs = browser.execute_script(
            "return Array.from(document.querySelectorAll('a[href]')).map(a => a.href);")
        assert len(hrefs) > 3
        for href in hrefs:
            url = urllib.parse.urlsplit(href)
            assert url.scheme == "file", href
            target = pathlib.Path(urllib.request.url2pathname(url.path))
            assert target.is_file() and target.parent == sample_report.resolve(), href
        assert _console_errors(browser) == []


def test_member_page_shows_the_store_updates(browser: Any, sample_store: str,
                                             sample_report: pathlib.Path) -> None:
    from velkor_replay.store import open_store

    backend = open_store(sample_store)
    with backend.session():
        scores = backend.read("velkor_scores", organisation="", members=[120]).to_pylist()
        changes = backend.read("velkor_changes", organisation="", members=[120]).to_pylist()
    _open(browser, sample_report / "m-120.html")
    assert _console_errors(browser) == []
    assert [u for u in _requests(browser) if not u.startswith("file://")] == []
    rows = browser.execute_script(
        "return Array.from(document.querySelectorAll('table.updates tbody tr'))"
        ".map(r => [r.className, Array.from(r.cells).map(c => c.textContent.trim())]);")
    updates = [cells for kind, cells in rows if kind == "update"]
    assert [u[0] for u in updates] == [s["date"].isoformat() for s in reversed(scores)]
    # The scores after the last update with their percentiles in the organisation.
    store = _members(sample_store)
    at = [m["to_member_id"] for m in store].index(120)
    pct = _percentiles(store)
    summary = browser.execute_script(
        "return Array.from(document.querySelectorAll('main > .scroll:first-of-type tbody tr'))"
        ".map(r => [r.cells[0].textContent, r.cells[1].textContent, r.cells[2].textContent,"
        " r.cells[2].getAttribute('data-v')]);")
    assert [row[:3] for row in summary] == [
        [d, f"{store[at][d]:.3f}", _pct_text([m[d] for m in store], store[at][d])]
        for d in ("skill", "teamwork", "aggregate")]
    assert [bits(float(row[3])) for row in summary] == [bits(pct[d][at]) for d in
                                                        ("skill", "teamwork", "aggregate")]
    top = _pct_text([m["aggregate"] for m in store], store[at]["aggregate"])
    assert f"percentile {top} ·" in browser.find_element(
        "css selector", "p.facts").text
    for cells, s in zip(updates, reversed(scores)):
        # The last twelve cells: per dimension the score, its percentile as the scores
        # stood at the end of the date, its change and the trend.
        standing = velkor_replay.ranking(sample_store, as_of=s["date"]).to_pylist()
        for k, dim in enumerate(("skill", "teamwork", "aggregate")):
            assert cells[-12 + 4 * k:-9 + 4 * k] == [
                f"{s[dim]:.3f}", _pct_text([r[dim] for r in standing], s[dim]),
                f"{s[dim + '_change']:+.3f}"]
    # Every change of the store is on the page, date by date in the engine's order.
    listed = []
    for kind, cells in rows:
        if kind == "update" and cells[1].isdigit():
            listed.append(int(cells[1]))          # an update made by one review
        elif kind != "update":
            listed.append(int(cells[1]))
    by_date: dict[str, list[int]] = {}
    for c in changes:
        by_date.setdefault(c["date"].isoformat(), []).append(c["survey_request_id"])
    assert listed == [r for s in reversed(scores) for r in by_date[s["date"].isoformat()]]
    # The last update explained in full, as velkor-replay explain gives it.
    e = velkor_replay.explain(sample_store, 120)
    heading = browser.find_element("id", "explained-title").text
    assert heading.endswith(e.dates[-1].isoformat())
    shown_pairs = browser.execute_script(
        "return document.querySelectorAll('#explained-title ~ div table tbody th"
        "[scope=rowgroup]').length;")
    per_change = sum(1 for p in e.pairs.to_pylist() for side in (1, 2)
                     if p[f"to_member_id_{side}"] == 120
                     and p[f"id_{side}"] in e.changes.column("survey_request_id").to_pylist())
    assert shown_pairs == per_change


def test_markup_from_the_data_is_shown_as_text_and_runs_nothing(
        browser: Any, evil_report: pathlib.Path) -> None:
    from velkor_replay.views.pages.render import Layout

    layout = Layout([EVIL_ORG, "acme"])
    pages = sorted(p.name for p in evil_report.glob("*.html"))
    # (the overviews lead with the moves of their last date, which name members)
    assert all("lead-title" in (evil_report / layout.overview(o)).read_text(encoding="utf-8")
               for o in (EVIL_ORG, "acme"))
    evil_overview = [layout.overview(EVIL_ORG)]
    assert evil_overview[0] in pages and "index.html" in pages
    assert re.fullmatch(r"o-[A-Za-z0-9_-]+\.html", evil_overview[0])
    member = layout.member(EVIL_ORG, 1)
    assert member in pages
    # (the reviewers' page, with the names of the reviewers, where the report shows them)
    hidden = json.loads((evil_report / "velkor-report.json").read_text())["reviewers_hidden"]
    reviewers = [layout.page(EVIL_ORG, "reviewers")]
    assert (reviewers[0] in pages) is (not hidden)
    reviewers = [r for r in reviewers if r in pages]
    for name in ("index.html", evil_overview[0], member, *reviewers):
        _open(browser, evil_report / name)
        assert browser.execute_script("return typeof window.__pwned") == "undefined", name
        assert browser.execute_script(
            "return document.querySelectorAll('img, [onerror], [onmouseover]').length") == 0
        text = browser.find_element("tag name", "body").text
        assert EVIL_ORG in text, name
        assert browser.title.count(EVIL_ORG) == (0 if name == "index.html" else 1)
        assert _console_errors(browser) == []
        assert [u for u in _requests(browser) if not u.startswith("file://")] == []
    _open(browser, evil_report / evil_overview[0])
    text = browser.find_element("tag name", "body").text
    for evil in EVIL_NAMES:
        assert " ".join(evil.split()) in text
    # The filter still finds a member by the name that tries to break the attribute.
    browser.find_element("id", "filter").send_keys('onmouseover="window')
    assert len(_ranking(browser)) >= 1
    assert browser.execute_script("return typeof window.__pwned") == "undefined"
    for name in reviewers:
        _open(browser, evil_report / name)
        text = browser.find_element("tag name", "body").text
        assert all(" ".join(evil.split()) in text for evil in EVIL_NAMES), name
        browser.find_element("id", "filter").send_keys('onerror="window')
        assert len(_ranking(browser)) >= 1
        assert browser.execute_script("return typeof window.__pwned") == "undefined"


def test_screenshot_is_not_blank(browser: Any, sample_report: pathlib.Path) -> None:
    from PIL import Image

    _open(browser, sample_report / "index.html")
    colours = Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB").getcolors(
        1 << 20)
    assert colours is not None and len(colours) > 20
    chart = browser.find_element("css selector", "#distribution-title ~ svg")
    picture = Image.open(io.BytesIO(chart.screenshot_as_png)).convert("RGB")
    assert picture.width > 300 and len(picture.getcolors(1 << 20) or []) > 2


def test_readable_at_320_pixels(browser: Any, sample_report: pathlib.Path,
                                odd_path_report: tuple[str, pathlib.Path]) -> None:
    # (the store of the last: a long path with no hyphen, in the command a member page shows)
    odd_member = sorted(odd_path_report[1].glob("m-*.html"))[0]
    browser.set_window_size(320, 800)
    try:
        for page in (sample_report / "index.html", sample_report / "m-120.html", odd_member):
            name = page.name
            _open(browser, page)
            inner = browser.execute_script("return window.innerWidth")
            assert inner <= 340
            # The page itself never scrolls sideways: wide tables scroll in their own box.
            assert browser.execute_script(
                "return document.documentElement.scrollWidth") <= inner, name
            size = browser.execute_script(
                "return parseFloat(getComputedStyle(document.querySelector('td')).fontSize)")
            assert size >= 12
    finally:
        browser.set_window_size(1200, 900)


LONG_NAME = "W" * 500                   # no blank to break it at
RLO_NAME = "\u202eAda Lovelace"        # a right-to-left override, never closed


@pytest.fixture(scope="module")
def odd_names_report(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    folder = tmp_path_factory.mktemp("odd")
    target = str(folder / "scores.sqlite")
    velkor_replay.build(reviews_table(history(5, organisations=("acme",), members=6, dates=4,
                                              per_date=12)), target,
                        bounds=BOUNDS)
    ranked = [m["to_member_id"] for m in _members(target, "acme")]
    names = {ranked[0]: LONG_NAME, ranked[1]: RLO_NAME, ranked[2]: "Bea"}
    (folder / "names.csv").write_text("to_member_id,name\n" + "".join(
        f"{m},{n}\n" for m, n in names.items()), encoding="utf-8")
    velkor_replay.write_report(target, folder / "mapping", names=names)
    velkor_replay.write_report(target, folder / "file", names=folder / "names.csv")
    return folder


def test_names_from_a_file_and_a_mapping_give_the_same_report(odd_names_report: pathlib.Path
                                                               ) -> None:
    """Both cut a long name to 200 characters (an ellipsis last) and isolate every name
    from what is around it: in the body in <bdi>, in a title or an attribute between
    U+2068 and U+2069, so that no override in a name reorders the id beside it."""
    from_file, from_mapping = odd_names_report / "file", odd_names_report / "mapping"
    pages = sorted(p.name for p in from_file.glob("*.html"))
    assert pages == sorted(p.name for p in from_mapping.glob("*.html"))
    cut = "W" * 199 + "\u2026"
    isolated = 0
    for name in pages:
        text = (from_file / name).read_text(encoding="utf-8")
        assert text == (from_mapping / name).read_text(encoding="utf-8"), name
        assert LONG_NAME[:201] not in text
        for shown in (cut, RLO_NAME):
            for found in re.finditer(re.escape(shown), text):
                before = text[max(0, found.start() - 20):found.start()]
                after = text[found.end():found.end() + 6]
                assert (before.endswith(">") and re.search(r"<bdi[^>]*>$", before)
                        and after.startswith("</bdi>")) or (
                    before.endswith("\u2068") and after.startswith("\u2069")), (name, before)
                isolated += 1
    assert isolated > 6


def test_odd_names_neither_widen_nor_reorder_a_page(browser: Any,
                                                     odd_names_report: pathlib.Path) -> None:
    folder = odd_names_report / "file"
    members = [p for p in folder.glob("m-*.html")]
    try:
        for width in (1200, 480):
            browser.set_window_size(width, 900)
            for page in [folder / "index.html", *members]:
                _open(browser, page)
                inner = browser.execute_script("return window.innerWidth")
                assert browser.execute_script(
                    "return document.documentElement.scrollWidth") <= inner, (page.name, width)
    finally:
        browser.set_window_size(1200, 900)
    # The member named with an override: its id reads after its name, left to right.
    for page in members:
        _open(browser, page)
        heading = browser.find_element("css selector", "h1").text
        if "Ada" not in heading:
            continue
        order = browser.execute_script("""
            const h = document.querySelector('h1'), name = h.firstElementChild;
            const id = name.nextSibling, range = document.createRange();
            range.setStart(id, 0); range.setEnd(id, id.length);
            return [name.getBoundingClientRect().right, range.getBoundingClientRect().left,
                    id.textContent];""")
        assert order[0] <= order[1] + 0.5 and re.fullmatch(r" \(\d+\)", order[2]), order
        break
    else:
        raise AssertionError("no page of the member named with an override")


def test_without_script_the_ranking_is_a_plain_table(sample_report: pathlib.Path) -> None:
    driver = _driver(scripts=False)
    try:
        _open(driver, sample_report / "index.html")
        assert len(driver.find_elements("css selector", "#ranking tbody tr")) == 60
        assert not driver.find_element("id", "filter-box").is_displayed()
        assert driver.find_elements("css selector", "#ranking thead th button") == []
        first = driver.find_element("css selector", "#ranking tbody tr").text
        assert first.startswith("1 120 ")
    finally:
        driver.quit()


# --------------------------------------------------------------------------- the reviewers

#: A reviewer who rates its members far above the others, a pair of members who rate each
#: other up, and two groups of members that no run ever compares with each other.
LENIENT, PAIR = 101, (11, 12)
SPLIT_NAMES = {101: EVIL_NAMES[0], 102: EVIL_NAMES[2], 11: "Ana <i>Ortiz</i>", 12: "Bo Lund"}


def _split_history() -> list[tuple[Any, ...]]:
    import random

    rng = random.Random(3131)
    groups = [((101, 102, 103, 11, 12), list(range(11, 19))), ((104, 105), list(range(21, 26)))]
    base = {m: float(rng.randrange(20, 60)) for _, ms in groups for m in ms}
    rows: list[tuple[Any, ...]] = []
    rid = 600000
    for k in range(5):
        day = dt.date(2024, 1, 1) + dt.timedelta(days=7 * k)
        for raters, ms in groups:
            for frm in raters:
                others = [m for m in ms if m != frm]
                rated = rng.sample(others, 4)
                if frm in PAIR:
                    partner = PAIR[1 - PAIR.index(frm)]
                    rated = [partner, *(m for m in rated if m != partner)][:4]
                for to in rated:
                    rid += 7
                    up = 20.0 if frm == LENIENT else 40.0 if {frm, to} == set(PAIR) else 0.0
                    vals = [min(100.0, base[to] + up + rng.randrange(-5, 6)) for _ in range(3)]
                    rows.append(("", day, dt.date(2024, 1, 1), 1, frm, to, rid, *vals))
    return rows


@pytest.fixture(scope="module")
def split_store(tmp_path_factory: pytest.TempPathFactory) -> str:
    target = str(tmp_path_factory.mktemp("split") / "scores.sqlite")
    # (one organisation, the store without organisation ids, as the sample)
    velkor_replay.build(reviews_table(_split_history()).drop_columns(["organisation_id"]),
                        target, bounds=BOUNDS)
    return target


@pytest.fixture(scope="module")
def split_reports(split_store: str, tmp_path_factory: pytest.TempPathFactory
                  ) -> dict[str, pathlib.Path]:
    folder = tmp_path_factory.mktemp("split-reports")
    out = {}
    for kind, hide in (("full", False), ("hidden", True)):
        out[kind] = folder / kind
        velkor_replay.write_report(split_store, out[kind], names=SPLIT_NAMES,
                                   hide_reviewers=hide)
    return out


def _cells(driver: Any, table: str) -> list[list[tuple[str, str | None]]]:
    return driver.execute_script(
        f"return Array.from(document.querySelectorAll('#{table} tbody tr'))"
        ".filter(r => !r.hidden).map(r => Array.from(r.cells)"
        ".map(c => [c.textContent.trim(), c.getAttribute('data-v')]));")


def _exact(got: tuple[str, str | None], want: float | None, shown: str) -> None:
    """A figure of the page against the view's: its exact value bit for bit (NaN as
    "nan", shown empty) and as the page rounds it, rounded here apart."""
    text, exact = got
    if want is None or want != want:
        assert (text, exact) == ("", "nan")
    else:
        assert exact is not None and bits(float(exact)) == bits(want), (got, want)
        assert text == shown, (got, want)


@pytest.mark.parametrize("which", ["sample", "split"])
def test_the_reviewers_page_shows_the_audits_of_the_store(
        which: str, browser: Any, request: pytest.FixtureRequest) -> None:
    """Every figure of the raters, the pairs and the components as the audit views give
    them (the sample: one component; the split store: two), in the browser, which
    loads nothing and logs no error."""
    if which == "sample":
        store, folder = request.getfixturevalue("sample_store"), request.getfixturevalue(
            "sample_report")
        names = _names()
    else:
        store, folder = request.getfixturevalue("split_store"), request.getfixturevalue(
            "split_reports")["full"]
        names = SPLIT_NAMES
    from velkor_replay.views.pages.render import Layout

    page = folder / Layout([""]).page("", "reviewers")
    _open(browser, page)
    assert _console_errors(browser) == []
    assert [u for u in _requests(browser) if not u.startswith("file://")] == []
    raters = velkor_replay.raters(store).to_pylist()
    rows = _cells(browser, "ranking")
    assert len(rows) == len(raters) > 3
    for cells, r in zip(rows, raters):
        who, name, reviews, members, runs, *figures, out = cells
        assert (int(who[0]), name[0]) == (r["from_member_id"],
                                          " ".join(names.get(r["from_member_id"], "").split()))
        assert [int(c[0]) for c in (reviews, members, runs)] == [r["reviews"], r["members"],
                                                                 r["runs"]]
        lenient, on, spread, flat, dead, weight, influence, share = figures
        a = "aggregate"
        _exact(lenient, r[f"{a}_leniency"], f"{r[f'{a}_leniency']:+.2f}")
        assert int(on[0]) == r[f"{a}_leniency_reviews"]
        _exact(spread, r[f"{a}_spread"], f"{r[f'{a}_spread']:.2f}")
        for got, key in ((flat, "flat_share"), (dead, "dead_share"),
                         (share, "influence_share")):
            x = r[f"{a}_{key}"]
            _exact(got, x, "" if x is None or x != x else f"{round(x * 100)}%")
        _exact(weight, r[f"{a}_weight"], f"{r[f'{a}_weight']:.3f}")
        _exact(influence, r[f"{a}_influence"], f"{r[f'{a}_influence']:.2f}")
        lean = r[f"{a}_leniency"]
        assert out[0] == ("stands out" if lean == lean and abs(lean) >= 10 else "")
    pairs = velkor_replay.reciprocity(store).to_pylist()
    shown = _cells(browser, "pairs")
    flagged = sum(p["flagged"] for p in pairs)
    assert len(shown) == min(len(pairs), flagged + 50) and flagged >= 1
    for cells, p in zip(shown, pairs):
        one, _, two, _, flag, *figures, n12, n21 = cells
        assert (int(one[0]), int(two[0]), flag[0], int(n12[0]), int(n21[0])) == (
            p["member_1"], p["member_2"], "yes" if p["flagged"] else "no",
            p["reviews_1_to_2"], p["reviews_2_to_1"])
        for got, key in zip(figures, ("1_to_2", "others_to_2", "above_2", "2_to_1",
                                      "others_to_1", "above_1")):
            x = p[f"aggregate_{key}"]
            _exact(got, x, f"{x:+.2f}" if key.startswith("above") else f"{x:.2f}")
    comps = velkor_replay.components(store).to_pylist()
    assert [[int(c[0]) for c in cells] for cells in _cells(browser, "components")] == [
        [c["component"], c["members"], c["lowest_member"], c["reviews"], c["comparisons"]]
        for c in comps]
    assert len(comps) == (1 if which == "sample" else 2)
    chart = browser.find_element("css selector", "#chart-title ~ svg")
    assert chart.get_attribute("aria-label").endswith("leniency against its influence")


def test_the_raters_sort_and_filter_as_the_ranking_does(browser: Any, sample_store: str,
                                                        sample_report: pathlib.Path) -> None:
    from velkor_replay.views.pages.render import Layout

    _open(browser, sample_report / Layout([""]).page("", "reviewers"))
    raters = velkor_replay.raters(sample_store).to_pylist()

    def shown() -> list[int]:
        return [int(cells[0][0]) for cells in _cells(browser, "ranking")]

    assert shown() == [r["from_member_id"] for r in raters]
    head = _header(browser, "leniency")
    head.find_element("css selector", "button").click()
    assert head.get_attribute("aria-sort") == "descending"
    by = sorted(raters, key=lambda r: -r["aggregate_leniency"])
    assert shown() == [r["from_member_id"] for r in by]
    head.find_element("css selector", "button").click()
    assert shown() == [r["from_member_id"] for r in by[::-1]]
    _header(browser, "influence").find_element("css selector", "button").click()
    assert shown() == [r["from_member_id"] for r in
                       sorted(raters, key=lambda r: -r["aggregate_influence"])]
    names = _names()
    box = browser.find_element("id", "filter")
    box.send_keys("mira")
    hits = sorted(r["from_member_id"] for r in raters
                  if "mira" in names.get(r["from_member_id"], "").lower())
    assert hits and sorted(shown()) == hits
    assert browser.find_element("id", "shown").text == f"{len(hits)} of {len(raters)} reviewers shown"
    assert _console_errors(browser) == []


def test_the_overview_warns_of_components_and_of_raters_that_stand_out(
        sample_store: str, sample_report: pathlib.Path, split_store: str,
        split_reports: dict[str, pathlib.Path]) -> None:
    """Two components: the overview says so, also in a report for the members; raters
    who stand out and flagged pairs only where the reviewers are shown."""
    from velkor_replay.views.pages.render import Layout

    def notices(folder: pathlib.Path) -> list[str]:
        text = (folder / "index.html").read_text(encoding="utf-8")
        box = re.search(r'<ul class="notices"[^>]*>(.*?)</ul>', text, re.S)
        return [html.unescape(n) for n in re.findall(r"<li>(.*?)</li>", box.group(1), re.S)] \
            if box else []

    page = Layout([""]).page("", "reviewers")
    full, hidden = notices(split_reports["full"]), notices(split_reports["hidden"])
    split = [n for n in full if "not comparable" in n]
    assert len(split) == 1 and "2 components" in split[0]
    assert [n for n in hidden if "not comparable" in n] == split
    leniency = {r["from_member_id"]: r["aggregate_leniency"]
                for r in velkor_replay.raters(split_store).to_pylist()}
    out = [m for m, x in leniency.items() if abs(x) >= 10]
    assert LENIENT in out and len(out) < len(leniency)
    assert any(n.startswith(f"{len(out)} reviewers rate 10 points or more") for n in full), full
    assert any("pair of members rates each other" in n for n in full), full
    assert len(hidden) == 1 and len(full) == 3
    assert (split_reports["full"] / page).is_file() and not (split_reports["hidden"] / page).exists()
    assert f'href="{page}"' not in (split_reports["hidden"] / "index.html").read_text("utf-8")
    # The sample: one component, so no such warning; its raters 10 points off counted apart.
    sample = notices(sample_report)
    assert not [n for n in sample if "not comparable" in n or "fails" in n], sample
    off = sum(1 for r in velkor_replay.raters(sample_store).to_pylist()
              if abs(r["aggregate_leniency"]) >= 10)
    flagged = sum(velkor_replay.reciprocity(sample_store).column("flagged").to_pylist())
    assert [n.split(" ", 1)[0] for n in sample] == [str(off), str(flagged)], sample
    assert f'href="{page}"' in (sample_report / "index.html").read_text("utf-8")


def test_the_overview_warns_of_a_store_that_fails_the_check_before_a_run(
        split_store: str, tmp_path: pathlib.Path) -> None:
    """A member's row edited by hand: the check a run makes before it adds to the store
    fails, and the overview says so (its detail only where the reviewers are shown)."""
    import sqlite3

    target = str(tmp_path / "edited.sqlite")
    shutil.copy(split_store, target)
    with sqlite3.connect(target) as db:
        db.execute("UPDATE velkor_members SET aggregate = aggregate + 1 WHERE to_member_id = 13")
    for hide in (False, True):
        out = tmp_path / f"report-{hide}"
        velkor_replay.write_report(target, out, hide_reviewers=hide)
        text = html.unescape((out / "index.html").read_text(encoding="utf-8"))
        assert "The store fails the check that a run makes before it adds to it" in text
        assert ("member 13: aggregate" in text) is (not hide)
    out = tmp_path / "sound"
    velkor_replay.write_report(split_store, out)
    assert "fails the check" not in (out / "index.html").read_text(encoding="utf-8")


# --------------------------------------------------------------------------- for the members

#: Reviewers that no one reviews, each id and name unique in the store and unlike anything
#: else a report holds (ten digits; names no other text has, one of them markup, one
#: with characters that HTML and JSON escape).
SECRET_REVIEWERS = {3918273645: "Quennell Vashti", 2837465019: "Ysolde D'Arcy & Prynne",
                    4102938475: "Thaddeus Oyelaran-Bjork", 1928374650: "<b>Marisol Quist</b>"}
SECRET_ORGS = ("acme", "bolt")


def _secret_history() -> list[tuple[Any, ...]]:
    """Two organisations of nine members (ids 11 to 19) reviewed by SECRET_REVIEWERS only:
    every date each reviewer gives two runs (content types) of four to seven reviews,
    review ids of nine digits that nothing else has."""
    import random

    rng = random.Random(918273)
    reviewers = sorted(SECRET_REVIEWERS)
    rows: list[tuple[Any, ...]] = []
    rid = 730000000
    for k in range(6):
        day = dt.date(2024, 1, 1) + dt.timedelta(days=7 * k)
        for org in SECRET_ORGS:
            for frm in reviewers[:3] if org == "acme" else reviewers[1:]:
                for content_type in (1, 2):
                    for to in rng.sample(range(11, 20), rng.randrange(4, 8)):
                        rid += 13
                        rows.append((org, day, dt.date(2024, 1, 1), content_type, frm, to, rid,
                                     *(float(rng.randrange(101)) for _ in range(3))))
    return rows


@pytest.fixture(scope="module")
def secret_store(tmp_path_factory: pytest.TempPathFactory) -> str:
    target = str(tmp_path_factory.mktemp("secret") / "scores.sqlite")
    velkor_replay.build(reviews_table(_secret_history()), target, bounds=BOUNDS)
    return target


def _secret_names() -> dict[tuple[str, int], str]:
    # (a names file names everyone, reviewers too)
    names = {(o, m): f"Member {o.title()} {chr(ord('A') + m - 11)}" for o in SECRET_ORGS
             for m in range(11, 20)}
    names.update({(o, r): n for o in SECRET_ORGS for r, n in SECRET_REVIEWERS.items()})
    return names


def _raters_page(pages: Any, data: Any, reader: Any) -> str:
    """A stand-in for a page about the reviewers: it names every reviewer of the
    organisation and its reviews."""
    from markupsafe import escape

    reviews = reader.backend.read("velkor_reviews", organisation=data.organisation_id)
    ids = sorted(set(reviews.column("from_member_id").to_pylist()))
    return "<!doctype html><title>raters</title><p>" + " ".join(
        f"{r} {escape(SECRET_REVIEWERS[r])}" for r in ids) + "</p>\n"


def _raters_notices(data: Any, reader: Any) -> list[str]:
    return [f"reviewer {min(SECRET_REVIEWERS)} stands out"]


def _dates_page(pages: Any, data: Any, reader: Any) -> str:
    # (a page of the report's own frame: its footer, its policy, crumbs to the overview)
    return pages.org_page(data, "Dates", "base.html")


@pytest.fixture(scope="module")
def secret_reports(secret_store: str, tmp_path_factory: pytest.TempPathFactory
                   ) -> dict[str, pathlib.Path]:
    """The store's report with its reviewers and without, each with a page about the
    reviewers and one about the dates beside the overviews."""
    from velkor_replay.views.pages import writer

    folder = tmp_path_factory.mktemp("secret-reports")
    # (the report's own pages too: the reviewers' page names every reviewer)
    extra = [*writer.ORG_PAGES,
             writer.OrgPage("raters", "Raters", _raters_page, shows_reviewers=True,
                            notices=_raters_notices),
             writer.OrgPage("dates", "Dates", _dates_page, shows_reviewers=False),
             writer.OrgPage("split", "", None, shows_reviewers=False,
                            notices=lambda data, reader: ["the members <b>fall apart</b>"])]
    out = {}
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(writer, "ORG_PAGES", extra)
        for kind, hide in (("full", False), ("hidden", True)):
            out[kind] = folder / kind
            velkor_replay.write_report(secret_store, out[kind], names=_secret_names(),
                                       hide_reviewers=hide)
    return out


def _secrets(target: str) -> dict[str, re.Pattern[bytes]]:
    """What a report for the members must not hold, each as a pattern of bytes (in any
    letter case): every reviewer id and review id of the store as a number of its own,
    and every reviewer's name and each word of it, as text, as HTML escapes it and as
    JSON does."""
    import markupsafe

    from velkor_replay.store import open_store

    backend = open_store(target)
    with backend.session():
        reviews = backend.read("velkor_reviews").to_pylist()
    assert {r["from_member_id"] for r in reviews} == set(SECRET_REVIEWERS)
    out = {}
    for number in {*SECRET_REVIEWERS, *(r["id"] for r in reviews)}:
        out[str(number)] = re.compile(rb"(?<![0-9])" + str(number).encode() + rb"(?![0-9])")
    for name in SECRET_REVIEWERS.values():
        words = [w for w in re.split(r"[^A-Za-z]+", name) if len(w) >= 4 and w != "Prynne"]
        for text in {name, *words, "Prynne"}:
            for form in {text, html.escape(text), html.escape(text, quote=False),
                         str(markupsafe.escape(text)),   # (as the pages' templates escape)
                         json.dumps(text)[1:-1], json.dumps(text, ensure_ascii=False)[1:-1],
                         urllib.parse.quote(text)}:
                out[form] = re.compile(re.escape(form.lower().encode("utf-8")))
    return out


def _leaks(folder: pathlib.Path, secrets: dict[str, re.Pattern[bytes]]) -> list[tuple[str, str]]:
    """(file, secret) for every secret found in the bytes of any file under ``folder``."""
    found = []
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            data = path.read_bytes().lower()
            found.extend((path.name, key) for key, pattern in secrets.items()
                         if pattern.search(data))
    return found


def test_a_report_for_the_members_names_no_reviewer_and_no_review(
        secret_store: str, secret_reports: dict[str, pathlib.Path]) -> None:
    """Every byte of every file of a report written with hide_reviewers is searched for
    every reviewer id, review id and reviewer name (and its words) of the store: none is
    there; the report with reviewers holds them (so the search finds what it looks for).
    The pages about reviewers are left out, with their links and notices; the others
    stay."""
    from velkor_replay.views.pages.render import Layout

    secrets = _secrets(secret_store)
    full, hidden = secret_reports["full"], secret_reports["hidden"]
    assert _leaks(hidden, secrets) == []
    leaked = {key for _, key in _leaks(full, secrets)}
    assert {str(r) for r in SECRET_REVIEWERS} <= leaked
    assert {k for k in secrets if k.isdigit()} <= leaked    # every review id
    assert {"Quennell Vashti", "Ysolde D&#39;Arcy &amp; Prynne"} <= leaked
    layout = Layout(list(SECRET_ORGS))
    for org in SECRET_ORGS:
        raters, dates = layout.page(org, "raters"), layout.page(org, "dates")
        assert (full / raters).is_file() and not (hidden / raters).exists()
        assert (full / dates).is_file() and (hidden / dates).is_file()
        frame = (hidden / dates).read_text(encoding="utf-8")
        assert f'<a href="{layout.overview(org)}">Organisation {org}</a>' in frame
        assert '<span aria-current="page">Dates</span>' in frame
        assert "default-src 'none'" in html.unescape(frame)
        full_text = (full / layout.overview(org)).read_text(encoding="utf-8")
        text = (hidden / layout.overview(org)).read_text(encoding="utf-8")
        assert f'href="{raters}"' in full_text and "stands out" in full_text
        assert raters not in text and "stands out" not in text and f'href="{dates}"' in text
        # (a page that only brings notices: no file, no link, its notice escaped)
        for t in (full_text, text):
            assert "the members &lt;b&gt;fall apart&lt;/b&gt;" in t and "-split.html" not in t
    marker = json.loads((hidden / "velkor-report.json").read_text(encoding="utf-8"))
    assert marker["reviewers_hidden"] is True and sorted(marker["files"]) == sorted(
        p.name for p in hidden.iterdir() if p.name != "velkor-report.json")
    assert json.loads((full / "velkor-report.json").read_text())["reviewers_hidden"] is False
    # The member pages keep every change, each from "a reviewer".
    member = hidden / layout.member("acme", 11)
    assert member.read_text(encoding="utf-8").count("<td class=\"text\">a reviewer</td>") > 6


@pytest.mark.parametrize("backend", ["duckdb", "postgres"])
def test_a_report_for_the_members_is_the_same_from_every_backend(
        backend: str, secret_store: str, secret_reports: dict[str, pathlib.Path],
        tmp_path: pathlib.Path, request: pytest.FixtureRequest) -> None:
    """The same history in a DuckDB or PostgreSQL store gives the same pages for the
    members, byte for byte but for the store's name in the footer: none names a
    reviewer or a review."""
    from velkor_replay.store import open_store

    target = (str(request.getfixturevalue("pg_url")) if backend == "postgres"
              else str(tmp_path / "scores.duckdb"))
    velkor_replay.build(reviews_table(_secret_history()), target, bounds=BOUNDS)
    out = tmp_path / "report"
    velkor_replay.write_report(target, out, names=_secret_names(), hide_reviewers=True)
    assert _leaks(out, _secrets(secret_store)) == []
    theirs = secret_reports["hidden"]
    shown = open_store(target).display_target
    shown_sqlite = open_store(secret_store).display_target
    names = sorted(p.name for p in out.iterdir())
    # (the sqlite report has the pages about the dates too)
    assert set(names) <= {p.name for p in theirs.iterdir()} and len(names) > 19
    for name in names:
        if name == "velkor-report.json":
            continue
        ours = (out / name).read_text(encoding="utf-8").replace(shown, "STORE")
        want = (theirs / name).read_text(encoding="utf-8").replace(shown_sqlite, "STORE")
        # (the sqlite report links its pages beside the overview, and its notice)
        if name.startswith("o-"):
            want = re.sub(r'<ul class="notices".*?</ul>\n|<nav aria-label="More about.*?</nav>\n',
                          "", want, flags=re.S)
        assert ours == want, name


def test_a_member_page_for_the_members_shows_every_change_from_a_reviewer(
        browser: Any, secret_store: str, secret_reports: dict[str, pathlib.Path]) -> None:
    """In the browser: the update rows and change rows as the store holds them, every
    review from "a reviewer"; the overview's moves name their causes the same way, the
    largest three and the others summed; nothing loads, nothing fails."""
    from velkor_replay.store import open_store
    from velkor_replay.views.pages.render import Layout

    layout = Layout(list(SECRET_ORGS))
    backend = open_store(secret_store)
    with backend.session():
        scores = backend.read("velkor_scores", organisation="acme", members=[11]).to_pylist()
        changes = backend.read("velkor_changes", organisation="acme", members=[11]).to_pylist()
    _open(browser, secret_reports["hidden"] / layout.member("acme", 11))
    assert _console_errors(browser) == []
    assert [u for u in _requests(browser) if not u.startswith("file://")] == []
    rows = browser.execute_script(
        "return Array.from(document.querySelectorAll('table.updates tbody tr'))"
        ".map(r => [r.className, Array.from(r.cells).map(c => c.textContent.trim())]);")
    heads = browser.execute_script(
        "return Array.from(document.querySelectorAll('table.updates thead th'))"
        ".map(c => c.textContent.trim());")
    assert heads[:2] == ["date", "reviewer"]
    by_date: dict[str, list[dict[str, Any]]] = {}
    for c in changes:
        by_date.setdefault(c["date"].isoformat(), []).append(c)
    got: list[tuple[str, ...]] = []
    want: list[tuple[str, ...]] = []
    for s in reversed(scores):
        mine = by_date[s["date"].isoformat()]
        want.append((s["date"].isoformat(), "a reviewer" if len(mine) == 1
                     else f"{len(mine)} reviews",
                     *(f"{s[d]:.3f}" for d in ("skill", "teamwork", "aggregate"))))
        if len(mine) > 1:
            want.extend(("", "a reviewer", *(f"{c[d]:+.3f}" for d in
                                             ("skill", "teamwork", "aggregate")))
                        for c in mine)
    for kind, cells in rows:
        if kind == "update":
            got.append((cells[0], cells[1], cells[2], cells[6], cells[10]))
        else:
            got.append((cells[0], cells[1], cells[3], cells[6], cells[9]))
    assert got == want and len(got) > len(scores)

    _open(browser, secret_reports["hidden"] / layout.overview("acme"))
    assert _console_errors(browser) == []
    whys = browser.execute_script(
        "return Array.from(document.querySelectorAll('#lead tbody tr td.why'))"
        ".map(c => c.textContent.replace(/\\s+/g, ' ').trim());")
    assert whys and all(re.fullmatch(
        r"\d+ reviews?: [-+]\d+\.\d{3} from a reviewer(, [-+]\d+\.\d{3} from a reviewer){0,2}"
        r"(, [-+]\d+\.\d{3} from \d+ more)?", w) for w in whys), whys
    assert any(w.endswith("more") for w in whys)
    assert "explain" not in browser.find_element("id", "lead-title").find_element(
        "xpath", "following-sibling::p").text


# --------------------------------------------------------------------------- the folder


class _Links(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []
        self.sources: list[str] = []
        self.ids: set[str] = set()

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        for key, value in attrs:
            if key == "id" and value:
                self.ids.add(value)
            if key == "href" and value is not None:
                self.links.append(value)
            if key in ("src", "srcset", "poster", "data", "action", "formaction"):
                self.sources.append(f"{tag} {key}={value}")


def test_every_page_is_self_contained_and_its_links_resolve(sample_store: str,
                                                            sample_report: pathlib.Path
                                                            ) -> None:
    pages = sorted(sample_report.glob("*.html"))
    assert len(pages) == 62          # the overview, the reviewers' page and 60 members'

    parsed = {}
    for page in pages:
        text = page.read_text(encoding="utf-8")
        links = _Links()
        links.feed(text)
        parsed[page.name] = links
        assert links.sources == [], page.name           # no script, picture or frame from anywhere
        # url() only for the charts' own clip paths (#id), no style sheet or font from anywhere
        assert re.search(r"url\(\s*['\"]?(?!#)", text) is None, page.name
        assert "@import" not in text and "@font-face" not in text
        assert re.search(r"(?i)<(script|link|iframe|img|object|embed)\b[^>]*\b(src|href)=",
                         text) is None
        assert "default-src 'none'" in html.unescape(text)   # and the browser is told so
    for name, links in parsed.items():
        for href in links.links:
            url = urllib.parse.urlsplit(href)
            assert not url.scheme and not url.netloc, (name, href)
            target = url.path or name
            assert target in parsed, (name, href)
            if url.fragment:
                assert url.fragment in parsed[target].ids, (name, href)
    linked = {urllib.parse.urlsplit(h).path for p in parsed.values() for h in p.links}
    assert linked >= set(parsed) - {"index.html"}         # every member page is reached
    marker = json.loads((sample_report / "velkor-report.json").read_text())
    assert sorted(marker["files"]) == sorted(parsed)
    # A member's neighbours in the ranking: the first has only a next, the last only a
    # previous, the second both (the first and the third).
    ranked = [m["to_member_id"] for m in _members(sample_store)]
    for at, want in ((0, (None, 1)), (1, (0, 2)), (len(ranked) - 1, (len(ranked) - 2, None))):
        text = (sample_report / f"m-{ranked[at]}.html").read_text(encoding="utf-8")
        for rel, k in zip(("prev", "next"), want):
            found = re.findall(rf'<a href="([^"]+)" rel="{rel}">', text)
            assert found == ([] if k is None else [f"m-{ranked[k]}.html"]), (at, rel)
    assert sorted(os.listdir(sample_report)) == sorted([*parsed, "velkor-report.json"])


def test_pages_are_the_same_whatever_renders_them(sample_store: str, sample_report: pathlib.Path,
                                                  tmp_path: pathlib.Path) -> None:
    again = tmp_path / "again"
    written = velkor_replay.write_report(sample_store, again, names=SAMPLE_NAMES,
                                         explain_last=True, workers=2)
    assert written.members == 60 and written.files == tuple(sorted(os.listdir(again)))
    for page in sample_report.iterdir():
        assert (again / page.name).read_bytes() == page.read_bytes(), page.name


def test_a_report_is_replaced_whole_and_nothing_else_is(sample_store: str,
                                                        tmp_path: pathlib.Path,
                                                        monkeypatch: pytest.MonkeyPatch) -> None:
    out = tmp_path / "report"
    velkor_replay.write_report(sample_store, out)
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    # A run that fails half way leaves the old report as it was, and no temporary.
    from velkor_replay.views.pages import render

    calls = {"n": 0}
    real = render.Pages.member

    def failing(self: Any, *args: Any, **kw: Any) -> str:
        calls["n"] += 1
        if calls["n"] == 30:
            raise OSError(28, "No space left on device")
        return real(self, *args, **kw)

    monkeypatch.setattr(render.Pages, "member", failing)
    with pytest.raises(OSError):
        velkor_replay.write_report(sample_store, out, names=SAMPLE_NAMES)
    monkeypatch.undo()
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report"]
    # A successful run replaces it.
    velkor_replay.write_report(sample_store, out, names=SAMPLE_NAMES)
    assert "Mira Galloway" in (out / "index.html").read_text(encoding="utf-8")
    # A folder with anything the report did not write is never replaced.
    (out / "notes.txt").write_text("mine")
    with pytest.raises(UsageError, match="notes.txt"):
        velkor_replay.write_report(sample_store, out)
    assert (out / "notes.txt").read_text() == "mine"


@pytest.mark.parametrize("case", ["not a report", "a file", "holds the store", "is the store",
                                  "holds the names", "a planted marker",
                                  "a planted marker with digests", "a page changed since"])
def test_outputs_that_are_not_a_report_are_refused(case: str, sample_store: str,
                                                   tmp_path: pathlib.Path) -> None:
    out = tmp_path / "out"
    target = sample_store
    if case == "not a report":
        out.mkdir()
        (out / "index.html").write_text("<p>my own page</p>")
    elif case == "a file":
        out.write_text("data")
    elif case == "holds the store":
        out.mkdir()
        shutil.copy(sample_store, out / "scores.sqlite")
        target = str(out / "scores.sqlite")
    elif case == "holds the names":
        out.mkdir()
        shutil.copy(SAMPLE_NAMES, out / "names.csv")
    elif case.startswith("a planted marker"):
        # A marker is only a file that anyone may write: what it lists is not the tool's.
        out.mkdir()
        (out / "thesis.docx").write_bytes(b"my thesis")
        (out / "index.html").write_text("<p>my own page</p>")
        marker: dict[str, Any] = {"velkor_report": 1, "files": ["thesis.docx", "index.html"]}
        if case.endswith("digests"):
            marker["sha256"] = {n: hashlib.sha256((out / n).read_bytes()).hexdigest()
                                for n in ("thesis.docx",)}
        (out / "velkor-report.json").write_text(json.dumps(marker))
    elif case == "a page changed since":
        velkor_replay.write_report(sample_store, out)
        with open(out / "m-120.html", "a", encoding="utf-8") as f:
            f.write("<!-- my notes -->\n")
    else:
        out = pathlib.Path(sample_store)
    before = sorted(out.iterdir()) if out.is_dir() else out.read_bytes()
    names = out / "names.csv" if case == "holds the names" else None
    with pytest.raises(UsageError, match="inside the report" if names else None):
        velkor_replay.write_report(target, out, names=names)
    assert (sorted(out.iterdir()) if out.is_dir() else out.read_bytes()) == before


def test_an_empty_folder_becomes_the_report(sample_store: str, tmp_path: pathlib.Path) -> None:
    out = tmp_path / "report"
    out.mkdir()
    written = velkor_replay.write_report(sample_store, out, organisation="")
    assert (out / "index.html").is_file() and written.organisations == ("",)


def test_an_organisation_s_own_threshold_is_the_one_its_pages_show(tmp_path: pathlib.Path
                                                                     ) -> None:
    target = str(tmp_path / "scores.sqlite")
    rows = history(3, organisations=("acme", "fine"), members=6, dates=4, per_date=10)
    velkor_replay.build(reviews_table([r for r in rows if r[0] == "acme"]),
                        target, bounds=BOUNDS)
    velkor_replay.append(reviews_table([r for r in rows if r[0] == "fine"]),
                         target, organisation="fine", threshold=0.05)
    out = tmp_path / "report"
    velkor_replay.write_report(target, out)
    shown: dict[str, set[str]] = {}
    for page in out.glob("*.html"):
        text = page.read_text(encoding="utf-8")
        org = ("index" if page.name == "index.html" else
               "fine" if "-fine-" in page.name or page.name.startswith("fine") else "acme")
        found = re.findall(r"trend threshold ([0-9.]+)\.</footer>", text)
        assert len(found) == 1, page.name
        shown.setdefault(org, set()).add(found[0])
    assert shown == {"index": {"0.5"}, "acme": {"0.5"}, "fine": {"0.05"}}


# --------------------------------------------------------------------------- command line


def _cli(args: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "PYTHONPATH": str(ROOT / "python")}
    return subprocess.run([sys.executable, "-m", "velkor_replay", "report", *args], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=300)


# (without the reviewers, no page about them)
@pytest.mark.parametrize("extra, pages, ending", [
    ([], 62, " MB).\n"), (["--hide-reviewers"], 61, " MB, reviewers hidden).\n")])
def test_command_line_writes_the_report(extra: list[str], pages: int, ending: str,
                                        sample_store: str, tmp_path: pathlib.Path) -> None:
    done = _cli([sample_store, "-o", "rep", "--names", str(SAMPLE_NAMES), "--workers", "1",
                 *extra], tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"Wrote the report rep: {pages} pages, 60 of them members'")
    assert done.stdout.endswith(ending)
    marker = json.loads((tmp_path / "rep" / "velkor-report.json").read_text(encoding="utf-8"))
    assert marker["reviewers_hidden"] is bool(extra)
    assert done.stderr == ""
    assert (tmp_path / "rep" / "m-120.html").is_file()


@pytest.mark.parametrize("names, args, status, message", [
    (None, ["--organisation", "acme"], 2, "no organisation 'acme'"),
    ("to_member_id,nom\n120,Ada\n", [], 2, "names.csv:1: missing column 'name'"),
    ("to_member_id,name\n120,Ada\n120,Bea\n", [], 2,
     "names.csv:3: member 120 is named twice (lines 2 and 3)"),
    ("to_member_id,name\nabc,Ada\n", [], 2, "names.csv:2: column 'to_member_id': 'abc' is not"),
    ("to_member_id,name\n120.5,Ada\n", [], 2, "names.csv:2: column 'to_member_id': '120.5' is "),
    ("to_member_id,name\n4294967296,Ada\n", [], 2, "4294967296 is outside 0 to 4294967295"),
    ("to_member_id,name\n", [], 2, "names.csv: holds no name"),
    (None, ["--workers", "0"], 2, "workers must be a whole number of 1 or more"),
    ("to_member_id,name,Name\n120,Ada,Bea\n", [], 2,
     "names.csv:1: has two columns matching 'name' ('name' and 'Name'); keep one of them"),
    ("organisation_id,to_member_id,name\n ,120,Ada\n", [], 2,
     "names.csv:2: column 'organisation_id': is empty; expected an organisation id"),
    (None, ["--names", "/dev/zero"], 2, "/dev/zero: holds more than 64 MiB, more than any list "
                                        "of names (one line per member); is it the right file?"),
    (None, ["-o", ""], 2, "-o '': give the name of the report's folder"),
    (None, ["-o", "-"], 2, "-o '-': give the name of the report's folder"),
    (None, ["--hide-reviewers", "--explain-last"], 2,
     "--explain-last shows the reviews, reviewers and compared pairs behind an update, which "
     "a report with --hide-reviewers leaves out: give one of the two"),
], ids=["organisation", "column", "twice", "id", "fraction", "range", "empty", "workers",
        "two name columns", "empty organisation", "endless names", "no folder", "stdout",
        "hidden reviewers explained"])
def test_command_line_refusals(names: str | None, args: list[str], status: int, message: str,
                               sample_store: str, tmp_path: pathlib.Path) -> None:
    if names is not None:
        (tmp_path / "names.csv").write_text(names, encoding="utf-8")
        args = [*args, "--names", "names.csv"]
    done = _cli([sample_store, "-o", "rep", *args], tmp_path)
    assert done.returncode == status and message in done.stderr, done.stderr
    assert done.stderr.count("\n") == 1 and done.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["names.csv"] if names is not None else [])


@pytest.mark.parametrize("what", ["missing", "not a store", "names without organisations"])
def test_stores_and_names_that_cannot_be_reported(what: str, tmp_path: pathlib.Path) -> None:
    if what == "missing":
        with pytest.raises(UsageError, match="no such file"):
            velkor_replay.write_report(str(tmp_path / "none.sqlite"), tmp_path / "r")
    elif what == "not a store":
        import sqlite3

        sqlite3.connect(tmp_path / "other.sqlite").execute("CREATE TABLE t (x)")
        with pytest.raises((UsageError, StoreError)):
            velkor_replay.write_report(str(tmp_path / "other.sqlite"), tmp_path / "r")
    else:
        target = str(tmp_path / "evil.sqlite")
        _evil_store(target)
        (tmp_path / "names.csv").write_text("to_member_id,name\n1,Ada\n")
        with pytest.raises(ReplayInputError, match="no organisation_id column"):
            velkor_replay.write_report(target, tmp_path / "r", names=tmp_path / "names.csv")
        (tmp_path / "names.csv").write_text(
            'organisation_id,to_member_id,name\n"<script>window.__pwned=1</script>",1,"Ada, Jr."\n'
            "acme,1,Bea\n")
        velkor_replay.write_report(target, tmp_path / "r", names=tmp_path / "names.csv")
        overviews = sorted(p for p in (tmp_path / "r").glob("o-*.html")
                           if not p.name.endswith("-reviewers.html"))   # (the overviews)
        texts = [p.read_text(encoding="utf-8") for p in overviews]
        assert sum("Ada, Jr. (1)" in t or ">Ada, Jr.<" in t for t in texts) == 1
        assert sum(">Bea<" in t for t in texts) == 1
    assert not (tmp_path / "r").exists() or what == "names without organisations"


def test_a_postgresql_store_gives_the_same_report(pg_url: str, sample_store: str,
                                                  sample_report: pathlib.Path,
                                                  tmp_path: pathlib.Path) -> None:
    velkor_replay.build(str(SAMPLE), pg_url, str(SAMPLE_INITIAL), bounds=BOUNDS)
    out = tmp_path / "pg"
    velkor_replay.write_report(pg_url, out, names=SAMPLE_NAMES, explain_last=True)
    from velkor_replay.store import mask_password

    shown = mask_password(pg_url)
    for page in sample_report.iterdir():
        # (the footer names the store as messages do, with its schema in words)
        ours = (out / page.name).read_text(encoding="utf-8")
        ours = ours.replace(f"{shown} (schema public)", "STORE").replace(shown, "STORE")
        # (the command that explains an update quotes the URL for a shell)
        ours = ours.replace("&#39;STORE&#39;", "STORE")
        theirs = page.read_text(encoding="utf-8").replace(sample_store, "STORE")
        if page.name == "velkor-report.json":   # (digests of pages that name their store)
            ours, theirs = ({k: v for k, v in json.loads(t).items() if k != "sha256"}
                            for t in (ours, theirs))
        assert ours == theirs, page.name
    assert ":***@" in shown or "@" not in pg_url.split("//", 1)[1].split("/", 1)[0]


# The command, its parent stalled once its workers have been handed their pages (the
# workers, started by spawn, render them as they would).
_STALLED_REPORT = """\
import sys, time
sys.path.insert(0, {python!r})
from velkor_replay.views.pages import writer
def overview_for_ever(*args, **kwargs):
    print("rendering", file=sys.stderr, flush=True)
    time.sleep(600)
if __name__ == "__main__":   # not in the workers, which import this file as they start
    writer.Pages.overview = overview_for_ever
    from velkor_replay.__main__ import main
    sys.argv = ["velkor-replay", "report", *sys.argv[1:]]
    sys.exit(main())
"""


def _children(pid: int) -> set[int]:
    found: set[int] = set()
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        found.update(int(p) for p in (task / "children").read_text().split())
    return found


def _alive(pid: int) -> bool:
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the workers' parent death "
                    "signal is Linux's")
def test_workers_end_when_the_report_is_killed(sample_store: str, tmp_path: pathlib.Path) -> None:
    # A SIGKILL of the command: its workers (and with them the resource tracker) end too,
    # and the caller's standard output, which they inherited, reaches its end; standard
    # error holds no "leaked semaphore objects" of the tracker's.
    import signal
    import time

    script = tmp_path / "stalled.py"
    script.write_text(_STALLED_REPORT.format(python=str(ROOT / "python")))
    proc = subprocess.Popen([sys.executable, str(script), sample_store, "-o", "rep",
                             "--workers", "2", "--explain-last"], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert proc.stderr is not None and proc.stderr.readline() == b"rendering\n"
        deadline = time.monotonic() + 60
        while len(_children(proc.pid)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)    # two workers and the resource tracker
        children = _children(proc.pid)
        assert len(children) >= 3, children
        time.sleep(1.0)         # the workers at their pages
    finally:
        proc.kill()
    proc.wait(timeout=30)
    deadline = time.monotonic() + 30
    while any(_alive(c) for c in children) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = [c for c in children if _alive(c)]
    for c in left:
        os.kill(c, signal.SIGKILL)
    assert left == []
    assert proc.stdout is not None and proc.stdout.read() == b""   # its end, not a hang
    # The resource tracker removed the semaphores of the pool without a word of them.
    assert proc.stderr.read() == b""
    assert not (tmp_path / "rep").exists()


# --------------------------------------------------------------------------- odd store paths

#: A store folder whose name holds a blank, a command substitution and quotes, and a long
#: run of characters with no hyphen (nowhere for a line to break but anywhere).
ODD_FOLDER = "my scores $(touch pwned) 'q' \"d\" `touch pwned2` " + "storage" * 12


@pytest.fixture(scope="module")
def odd_path_report(tmp_path_factory: pytest.TempPathFactory) -> tuple[str, pathlib.Path]:
    folder = tmp_path_factory.mktemp("oddpath") / ODD_FOLDER
    folder.mkdir()
    target = str(folder / "scores.sqlite")
    velkor_replay.build(reviews_table(history(3, organisations=("acme",), members=5, dates=3,
                                              per_date=10)), target, bounds=BOUNDS)
    out = folder.parent / "report"
    velkor_replay.write_report(target, out)
    return target, out


def test_the_explain_command_shown_is_one_the_shell_takes_as_it_stands(
        odd_path_report: tuple[str, pathlib.Path]) -> None:
    """Copied into a shell, the command on a member page names the store's path as one word
    and runs nothing the path holds."""
    import shlex

    target, out = odd_path_report
    pages = sorted(out.glob("m-*.html"))
    assert pages
    for page in pages:
        found = re.findall(r"<code>(.*?)</code>", page.read_text(encoding="utf-8"), re.S)
        assert len(found) == 1, page.name
        command = html.unescape(found[0])
        words = shlex.split(command)
        assert words[:3] == ["velkor-replay", "explain", target], command
        assert words[3:] == [page.stem.split("-")[-1], "DATE"], command
        # What a shell makes of it: the same words, and nothing run.
        shown = subprocess.run(["sh", "-c", "printf '%s\\n' " + command], cwd=out.parent,
                               capture_output=True, text=True, check=True).stdout
        assert shown.splitlines() == words
        assert not list(out.parent.rglob("pwned*"))


def test_the_command_in_a_refusal_quotes_the_store(tmp_path: pathlib.Path) -> None:
    """A store that disagrees with its history is refused with the commands that show and
    mend it, the store quoted for the shell."""
    import shlex
    import sqlite3

    folder = tmp_path / ODD_FOLDER
    folder.mkdir()
    target = str(folder / "scores.sqlite")
    rows = history(3, organisations=("acme",), members=5, dates=3, per_date=10)
    velkor_replay.build(reviews_table(rows), target, bounds=BOUNDS)
    with sqlite3.connect(target) as db:
        db.execute("UPDATE velkor_members SET updates = updates + 1")
    later = history(4, organisations=("acme",), members=5, dates=1, per_date=10,
                    first_id=5000, start=dt.date(2024, 3, 1))
    with pytest.raises(UsageError) as refused:
        velkor_replay.append(reviews_table(later), target)
    message = str(refused.value)
    assert f"velkor-replay verify {shlex.quote(target)}'" in message, message
    assert f"velkor-replay rebuild {shlex.quote(target)} -o NEW" in message, message


def test_page_names_are_one_per_organisation_and_safe_as_file_names() -> None:
    """Ids that one plain rule would merge (a blank and a hyphen, letter case on a file
    system that ignores it, dots, a slash, characters that look empty) each get their own
    page, named the same on every run, of plain characters only."""
    from velkor_replay.views.pages.render import Layout

    ids = ["a b", "a-b", "a_b", "A", "a", "..", ".", "/", "../x", "x/..", "", "\u200b",
           "\u00a0", "\u3000", "\u0301", "e\u0301", "\u00e9", "-", "--", "a--b", "CON",
           "x" * 300, "x" * 301, "o-a", "a.html"]
    layout = Layout(ids)
    overviews = [layout.overview(o) for o in ids]
    members = [layout.member(o, 7) for o in ids]
    names = overviews + members + ["index.html"]
    assert len({n.casefold() for n in names}) == len(names)
    for name in names:
        assert re.fullmatch(r"[A-Za-z0-9_-]{1,120}\.html", name), name
    assert Layout(list(reversed(ids))).overview("a b") == layout.overview("a b")
    assert Layout(["a b", "z"]).member("a b", 7) == layout.member("a b", 7)


def test_the_score_as_of_a_date_is_the_ranking_s(sample_store: str) -> None:
    """What the overview's movers start from: each member's score after a date, the same
    bit for bit as ranking(as_of=...) gives, on every processed date and between them."""
    from velkor_replay.views.pages.data import read_organisation
    from velkor_replay.views.reader import reading

    with reading(sample_store) as reader:
        data = read_organisation(reader.backend, "", reader.settings_of(""))
        days = sorted(r["date"] for r in reader.backend.read("velkor_dates").to_pylist())
    by = data.rank_by
    dated = sorted({v[0] for v in data.initial.values() if v[0] is not None})
    for day in [*days, *dated, days[0] + dt.timedelta(days=1),
                days[-1] + dt.timedelta(days=30)]:
        ranked = velkor_replay.ranking(sample_store, as_of=day).to_pylist()
        want = {r["to_member_id"]: bits(r[by]) for r in ranked}
        got = {m: bits(v) for m, v in data.score_as_of(day).items()}
        assert got == want, day


def test_the_percentile_at_each_update_is_that_of_the_ranking_as_of_its_date(
        sample_store: str) -> None:
    """What a member page shows beside each update's scores: the member's percentile rank
    among the organisation's scores as ranking(as_of=...) gives them at the end of that
    date, bit for bit, for every update of every member."""
    from velkor_replay.views.pages.data import read_organisation
    from velkor_replay.views.percentiles import percentile_ranks
    from velkor_replay.views.reader import reading

    with reading(sample_store) as reader:
        data = read_organisation(reader.backend, "", reader.settings_of(""))
    arrays = data.scores.arrays
    epoch = dt.date(1970, 1, 1)
    checked = 0
    for day in np.unique(arrays["date"]).tolist():
        ranked = velkor_replay.ranking(sample_store,
                                       as_of=epoch + dt.timedelta(days=day)).to_pylist()
        ids = [r["to_member_id"] for r in ranked]
        for dim in ("skill", "teamwork", "aggregate"):
            want = dict(zip(ids, percentile_ranks([r[dim] for r in ranked]).tolist()))
            rows = np.flatnonzero(arrays["date"] == day)
            got = arrays[f"{dim}_percentile"][rows].tolist()
            assert [bits(x) for x in got] == [
                bits(want[m]) for m in arrays["to_member_id"][rows].tolist()], (day, dim)
            checked += rows.size
    assert checked == 3 * arrays["date"].size > 6000


class _MovedRows(html.parser.HTMLParser):
    """The member ids of the overview's rising and falling tables, in page order."""

    def __init__(self) -> None:
        super().__init__()
        self.tables: dict[str, list[int]] = {}
        self._caption: str | None = None
        self._in_caption = self._in_body = self._in_link = False
        self._current: str | None = None

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self._in_caption = self._in_caption or tag == "caption"
        if tag == "tbody":
            self._in_body = True
        if tag == "a" and self._in_body and self._current is not None:
            self._in_link = True

    def handle_endtag(self, tag: str) -> None:
        if tag == "caption":
            self._in_caption = False
        if tag == "tbody":
            self._in_body, self._current = False, None
        if tag == "a":
            self._in_link = False

    def handle_data(self, data: str) -> None:
        if self._in_caption and data.strip() in ("Rising", "Falling"):
            self._current = data.strip()
            self.tables[self._current] = []
        elif self._in_link and self._current is not None:
            self.tables[self._current].append(int(data))  # a row's one link: its member


def test_the_overview_lists_the_rising_and_falling_in_the_documented_order(
        sample_store: str, sample_report: pathlib.Path) -> None:
    """The overview's rising (falling) table: velkor_replay.rising's (falling's) members,
    the largest gain (loss) over the last 13 weeks first, the new ones after by rank,
    at most ten."""
    from velkor_replay.views.pages.render import MOVED_SHOWN, MOVED_WINDOW
    from velkor_replay.views.reader import reading

    page = _MovedRows()
    page.feed((sample_report / "index.html").read_text(encoding="utf-8"))
    with reading(sample_store) as reader:
        dim = reader.settings_of("").rank_by
        last = max(r["date"] for r in reader.backend.read("velkor_dates").to_pylist())
    then = {r["to_member_id"]: r for r in
            velkor_replay.ranking(sample_store, as_of=last - MOVED_WINDOW).to_pylist()}
    checked = 0
    for title, view, sign in (("Rising", velkor_replay.rising, 1),
                              ("Falling", velkor_replay.falling, -1)):
        rows = view(sample_store).to_pylist()
        changes = [(r[dim] - then[r["to_member_id"]][dim]
                    if r["to_member_id"] in then else None, r["rank"], r["to_member_id"])
                   for r in rows]
        want = [m for _, _, m in sorted(changes, key=lambda c: (
            c[0] is None, -sign * c[0] if c[0] is not None else 0.0, c[1]))][:MOVED_SHOWN]
        assert page.tables[title] == want, title
        checked += len(want)
    assert checked, "the sample store has members rising or falling"
