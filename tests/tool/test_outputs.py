"""Every output of velkor_replay against an independent replay (tests/tool/oracle.py).

One small seeded history of three organisations goes through the command
line into an SQLite store, a CSV export and a Parquet export, and through the
Python API; every column of every table (scores with changes and trends per
dimension, changes with their positions, members, dates with the bounds
after each date) must equal the oracle's bit for bit, and so must the order
of the summary's lists (top, bottom, rising, falling).

The history is made to show the faults that matter: its file lists the dates
out of order and each date's reviews unsorted, so the order of processing
counts; reviewers of one date review the same members under different
content types, so the order of the sort key counts; it holds self-reviews,
the largest valid id (4294967295) as a member id and a review id, members
with initial scores and without, and members tied on their final score.

Mutation testing, by hand (slow, not part of the suite): mutmut (PyPI) in a
scratch copy of the checkout whose python/velkor_replay is moved to
src/velkor_replay (mutmut maps module names from the file path), with

    [tool.mutmut]
    source_paths = ["src/velkor_replay"]
    only_mutate = ["src/velkor_replay/replay/*.py", "src/velkor_replay/views/*.py", "src/velkor_replay/report.py"]
    also_copy = ["reference", "data", "docs", "scripts", "python/velkor-stubs"]
    pytest_add_cli_args_test_selection = ["tests/tool/test_outputs.py", "tests/tool/test_replay_core.py",
                                          "tests/tool/test_cli.py"]
    pytest_add_cli_args = ["-p", "no:cacheprovider", "-x", "-q", "-k",
                           "not module_command_line and not progress_lines and not sample_generator"]

added to its pyproject.toml, then `mutmut run` and `mutmut results`.  The
tests left out start the tool in a new interpreter from python/, which the
moved copy no longer has.  Survivors in replay.trend._power and
_Denominators.upto are not reached in mutmut's forked workers (their results
are cached by the module before the fork); planted by hand in a fresh
process, they fail these tests.
"""

from __future__ import annotations

import csv
import datetime as dt
import math
import pathlib
import random
import re
import sqlite3
import struct
from typing import Any

import pyarrow.parquet as pq
import pytest

import oracle

SEED = 20240614
U32_MAX = 4294967295
ORGS = ("north", "south", "7")  # and "solo", an organisation of one member (ORACLE.organisations)
THRESHOLD = 0.2
BOUNDS = {"min_skill": 0.0, "max_skill": 100.0, "min_teamwork": 0.0, "max_teamwork": 100.0,
          "min_aggregate": 0.0, "max_aggregate": 100.0}
SETTINGS = {"bounds": BOUNDS, "threshold": THRESHOLD, "keep_file_order": False, "rank_by": "aggregate"}
REVIEW_COLUMNS = ("organisation_id", "date", "cycle", "content_type_id", "from_member_id", "to_member_id",
                  "id", "skill", "teamwork", "aggregate")
SCORE_COLUMNS = ("organisation_id", "to_member_id", "date", "skill", "teamwork", "aggregate")
TOP = 3
KEYS = {
    "scores": ("organisation_id", "date", "to_member_id"),
    "changes": ("organisation_id", "date", "to_member_id", "position"),
    "members": ("organisation_id", "to_member_id"),
    "dates": ("organisation_id", "date"),
    "exploded": ("organisation_id", "date", "row"),
}
# the names of the tables in the store, the exports and the API result
STORE_TABLE = {"exploded": "exploded_rows"}


def make_history(seed: int):
    """(reviews in file order, initial scores) of the three organisations."""
    rng = random.Random(seed)
    reviews: list[dict[str, Any]] = []
    initial: list[dict[str, Any]] = []
    next_id = 1
    for o, org in enumerate(ORGS):
        members = [0, 3, 5, 8, 11, 13] + ([U32_MAX] if o == 0 else [20 + o])
        start = dt.date(2024, 1, 1)
        for m in members:
            if rng.random() < 0.6:
                initial.append({"organisation_id": org, "to_member_id": m, "date": start,
                                "skill": round(rng.uniform(20, 80), 2), "teamwork": round(rng.uniform(20, 80), 2),
                                "aggregate": round(rng.uniform(20, 80), 2)})
        # two members that nobody reviews, tied on every score: the lower id ranks first
        for m in (40 + o, 30 + o):
            initial.append({"organisation_id": org, "to_member_id": m, "date": start,
                            "skill": 61.5, "teamwork": 38.25, "aggregate": 50.5})
        cycles = [dt.date(2024, 1, 1), dt.date(2024, 7, 1)]
        for k in range(12):
            day = start + dt.timedelta(days=7 * k + o)
            reviewers = rng.sample(members, 3)
            for r, reviewer in enumerate(reviewers):
                # the lower reviewer id gets the higher content type now and then, so
                # (cycle, content_type_id, from_member_id) and (cycle, from_member_id,
                # content_type_id) order the groups differently
                content = 1 + (r + k) % 2
                cycle = cycles[(k + r) % 2] if k % 3 else cycles[0]
                targets = rng.sample(members, rng.randint(2, 4))
                if rng.random() < 0.3 and reviewer not in targets:
                    targets.append(reviewer)  # a self-review
                for m in targets:
                    review_id = U32_MAX if (o == 0 and k == 5 and r == 0 and m == targets[0]) else next_id
                    next_id += 1
                    reviews.append({"organisation_id": org, "date": day, "cycle": cycle, "content_type_id": content,
                                    "from_member_id": reviewer, "to_member_id": m, "id": review_id,
                                    "skill": round(rng.uniform(0, 100), 1),
                                    "teamwork": round(rng.uniform(0, 100), 1),
                                    "aggregate": rng.choice([50.0, round(rng.uniform(0, 100), 1)])})
    # an organisation of one member: reviewer 1 rates member 5 twice a date
    for k, (a, b) in enumerate([(90.0, 10.0), (30.0, 70.0)]):
        day = dt.date(2024, 2, 1) + dt.timedelta(days=k)
        for rating in (a, b):
            reviews.append({"organisation_id": "solo", "date": day, "cycle": day, "content_type_id": 1,
                            "from_member_id": 1, "to_member_id": 5, "id": next_id, "skill": rating,
                            "teamwork": 100.0 - rating, "aggregate": rating})
            next_id += 1
    rng.shuffle(reviews)  # dates out of order, each date's reviews unsorted
    return reviews, initial


REVIEWS, INITIAL = make_history(SEED)
ORACLE = oracle.replay(REVIEWS, INITIAL, SETTINGS)


def _write_csv(path: pathlib.Path, columns, rows) -> None:
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(columns)
        for row in rows:
            w.writerow([repr(row[c]) if isinstance(row[c], float) else row[c] for c in columns])


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("outputs")
    _write_csv(folder / "history.csv", REVIEW_COLUMNS, REVIEWS)
    _write_csv(folder / "initial.csv", SCORE_COLUMNS, INITIAL)
    return folder


def _cli(folder: pathlib.Path, *extra: str) -> str:
    import contextlib
    import io

    from velkor_replay.cli import main

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = main([str(folder / "history.csv"), "--initial-scores", str(folder / "initial.csv"),
                   "--bounds", "0", "100", "--threshold", repr(THRESHOLD), "--top", str(TOP),
                   "--no-progress", *extra])
    assert rc == 0, out.getvalue()
    return out.getvalue()


@pytest.fixture(scope="module")
def store(inputs):
    target = inputs / "store.sqlite"
    summary = _cli(inputs, "-o", str(target), "--exploded")
    return target, summary


# --------------------------------------------------------------- comparison


def _canon(value: Any) -> Any:
    if isinstance(value, bool):
        return ("int", int(value))
    if isinstance(value, float):
        return ("nan",) if math.isnan(value) else ("float", struct.pack("<d", value))
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, dt.date):
        return ("date", value.isoformat())
    return ("text", value)


def _index(rows, table: str):
    keys = KEYS[table]
    return {tuple(_canon(r[k]) for k in keys): {c: _canon(v) for c, v in r.items()} for r in rows}


def assert_table_matches(got_rows: list[dict[str, Any]], table: str, where: str) -> None:
    want_rows = ORACLE.table(table)
    want, got = _index(want_rows, table), _index(got_rows, table)
    assert len(got) == len(got_rows), f"{where}: {table} has rows with the same key"
    missing, extra = sorted(set(want) - set(got)), sorted(set(got) - set(want))
    assert not missing and not extra, \
        f"{where}: {table}: rows missing {missing[:3]} / unexpected {extra[:3]} (seed {SEED})"
    columns = list(want_rows[0])
    for key in want:
        assert set(got[key]) == set(columns), f"{where}: {table} columns {sorted(got[key])} != {sorted(columns)}"
        bad = [c for c in columns if got[key][c] != want[key][c]]
        assert not bad, (f"{where}: {table} row {key}: columns {bad} differ: "
                         f"{[(got[key][c], want[key][c]) for c in bad]} (seed {SEED})")


def _from_text(column: str, value: Any, kind: str) -> Any:
    if value is None:
        return None
    if kind == "date" and isinstance(value, str):
        return dt.date.fromisoformat(value)
    if kind == "int" and not isinstance(value, int):
        return int(value)
    if kind == "float" and not isinstance(value, float):
        return float(value)
    return value


def _kinds(table: str) -> dict[str, str]:
    kinds = {}
    for c, v in ORACLE.table(table)[0].items():
        kinds[c] = ("date" if isinstance(v, dt.date) else "float" if isinstance(v, float)
                    else "int" if isinstance(v, int) else "text")
    return kinds


def _typed(rows: list[dict[str, Any]], table: str) -> list[dict[str, Any]]:
    kinds = _kinds(table)
    return [{c: _from_text(c, v, kinds.get(c, "text")) for c, v in r.items()} for r in rows]


def sqlite_rows(path: pathlib.Path, table: str) -> list[dict[str, Any]]:
    with sqlite3.connect(path) as con:
        con.row_factory = sqlite3.Row
        rows = [dict(r) for r in con.execute(f"SELECT * FROM velkor_{STORE_TABLE.get(table, table)}")]
    return _typed(rows, table)


def csv_rows(path: pathlib.Path) -> list[dict[str, Any]]:
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


# ------------------------------------------------------------------- checks


def test_the_history_shows_the_faults_it_is_meant_to_catch():
    # Without these properties a swapped column or a wrong order could go unseen.
    scores, members = ORACLE.table("scores"), ORACLE.table("members")
    assert {r["date"] for r in REVIEWS} and [r["date"] for r in REVIEWS] != sorted(r["date"] for r in REVIEWS)
    assert any(r["skill_trend"] != r["teamwork_trend"] for r in scores), SEED
    assert any(r["skill"] != r["teamwork"] for r in members), SEED
    assert any(r["skill_trend"] != r["teamwork_trend"] for r in members), SEED
    for label in (1, -1):
        assert any(r["aggregate_trend"] == label for r in members), (label, SEED)
    assert any(r["to_member_id"] == U32_MAX for r in members) and any(r["id"] == U32_MAX for r in REVIEWS)
    assert any(r["from_member_id"] == r["to_member_id"] for r in REVIEWS)
    assert any(r["changes"] > 1 for r in scores), SEED
    for org in ORGS:
        o = ORACLE.organisations[org]
        ranked = o.ranked()
        assert ranked.index(30 + ORGS.index(org)) + 1 == ranked.index(40 + ORGS.index(org)), org  # the tie
        assert o.top(TOP) != o.bottom(TOP)[::-1] or len(ranked) <= TOP
        assert len(o.rising()) >= 1 or len(o.falling()) >= 1


def test_orders_of_processing_change_the_results():
    # Dates in file order, a different sort key, or file order within a date
    # each give other outputs, so comparing with the oracle tells them apart.
    def file_order_dates(settings):
        order = []
        for r in REVIEWS:
            if (r["organisation_id"], r["date"]) not in order:
                order.append((r["organisation_id"], r["date"]))
        rank = {k: i for i, k in enumerate(order)}
        # re-date each review by the position of its date in the file
        base = dt.date(2030, 1, 1)
        moved = [dict(r, date=base + dt.timedelta(days=rank[(r["organisation_id"], r["date"])])) for r in REVIEWS]
        return oracle.replay(moved, [dict(s, date=dt.date(2029, 1, 1)) for s in INITIAL], settings)

    def fingerprint(o):
        return [[_canon(r[c]) for c in ("skill", "teamwork", "aggregate")] for r in o.table("members")]

    base = fingerprint(ORACLE)
    assert fingerprint(file_order_dates(SETTINGS)) != base
    assert fingerprint(oracle.replay(REVIEWS, INITIAL, dict(SETTINGS, keep_file_order=True))) != base
    other_key = [dict(r) for r in REVIEWS]
    original = oracle._sort_key
    try:
        oracle._sort_key = lambda r: (r["cycle"], r["from_member_id"], r["content_type_id"])
        swapped = oracle.replay(other_key, INITIAL, SETTINGS)
    finally:
        oracle._sort_key = original
    assert [(_canon(c["survey_request_id"])) for c in swapped.table("changes")] != \
        [(_canon(c["survey_request_id"])) for c in ORACLE.table("changes")]


@pytest.mark.parametrize("table", sorted(KEYS))
def test_store_tables_match_the_oracle(store, table):
    path, _ = store
    assert_table_matches(sqlite_rows(path, table), table, "store")


def test_store_keeps_the_reviews_and_initial_scores_as_given(store):
    path, _ = store
    with sqlite3.connect(path) as con:
        con.row_factory = sqlite3.Row
        reviews = [dict(r) for r in con.execute("SELECT * FROM velkor_reviews ORDER BY organisation_id, seq")]
        initial = [dict(r) for r in con.execute("SELECT * FROM velkor_initial_scores")]
    for org in ORGS:
        got = [tuple(r[c] for c in REVIEW_COLUMNS) for r in reviews if r["organisation_id"] == org]
        want = [tuple(r[c].isoformat() if isinstance(r[c], dt.date) else r[c] for c in REVIEW_COLUMNS)
                for r in REVIEWS if r["organisation_id"] == org]
        assert got == want, org  # in file order
    assert sorted(tuple(r[c] for c in SCORE_COLUMNS) for r in initial) == \
        sorted(tuple(s[c].isoformat() if isinstance(s[c], dt.date) else s[c] for c in SCORE_COLUMNS)
               for s in INITIAL)


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_exports_match_the_oracle(inputs, fmt):
    target = inputs / f"export.{fmt}"
    _cli(inputs, "-o", str(target), "--exploded")
    for table in sorted(KEYS):
        path = target / f"{table}.{fmt}"
        rows = csv_rows(path) if fmt == "csv" else pq.read_table(path).to_pylist()
        assert_table_matches(_typed(rows, table), table, f"{fmt} export")


@pytest.mark.parametrize("failing", ["a row group in the middle", "the last row group"])
def test_a_parquet_row_group_that_cannot_be_written_fails_the_export(
        inputs, tmp_path, monkeypatch, capsys, failing):
    # Row groups are written on a thread of the writer's own: a write that fails there
    # (a full disk) fails the command with its one line, and no export is left, whether
    # the next write finds it (the exploded rows' second group) or the end of the file
    # does (the members' one group, written as the export is closed).
    import errno

    import velkor_replay.exports as exports
    from velkor_replay import cli

    monkeypatch.setattr(exports, "ROW_GROUP_ROWS", 40)
    groups: dict[str, int] = {}
    plain = pq.ParquetWriter.write_table

    def write_table(self, table, *args, **kwargs):
        name = ("exploded" if "to_member_id_1" in table.column_names else
                "members" if "rank" in table.column_names else "other")
        groups[name] = groups.get(name, 0) + 1
        if (failing == "a row group in the middle" and name == "exploded"
                and groups[name] == 2) or (failing == "the last row group" and name == "members"):
            raise OSError(errno.ENOSPC, "No space left on device")
        return plain(self, table, *args, **kwargs)

    monkeypatch.setattr(pq.ParquetWriter, "write_table", write_table)
    target = tmp_path / "export.parquet"
    status = cli.main([str(inputs / "history.csv"), "--bounds", "0", "100", "-q",
                       "--exploded", "--no-progress", "-o", str(target)])
    err = capsys.readouterr().err
    assert status == 1 and err.count("\n") == 1 and "No space left on device" in err, err
    assert not target.exists() and list(tmp_path.iterdir()) == []
    assert groups.get("exploded", 0) >= 2


def _summary_sections(text: str) -> dict[str, Any]:
    """The member ids of the summary's tables and lists, read by their layout."""
    sections: dict[str, Any] = {}
    current = None
    for line in text.splitlines():
        head = re.match(r"^(Top|Bottom) \d+ members?:", line.strip())
        if head:
            current = head.group(1).lower()
            sections[current] = []
            continue
        listed = re.match(r"^(Rising|Falling) \((\d+)\):\s*(.*)$", line.strip())
        if listed:
            shown = re.sub(r",?\s*\.\.\.\s*\(\d+ more\)\s*$", "", listed.group(3))
            ids = [int(x) for x in shown.split(",") if x.strip()]
            sections[listed.group(1).lower()] = (int(listed.group(2)), ids)
            current = None
            continue
        if current is None:
            continue
        cells = line.split()
        if cells and cells[0] == "rank":
            continue
        if len(cells) >= 2 and cells[0].isdigit() and cells[1].isdigit():
            sections[current].append((int(cells[0]), int(cells[1])))
        else:
            current = None
    return sections


@pytest.mark.parametrize("org", ORGS)
def test_summary_lists_members_in_the_documented_order(inputs, org):
    # one organisation's summary: its top and bottom tables and its lists
    text = _cli(inputs, "-o", str(inputs / f"summary-{org}.sqlite"), "--organisation", org)
    o = ORACLE.organisations[org]
    sections = _summary_sections(text)
    ranked = o.ranked()
    assert sections["top"] == [(i + 1, m) for i, m in enumerate(o.top(TOP))], text
    assert sections["bottom"] == [(len(ranked) - i, m) for i, m in enumerate(o.bottom(TOP))], text
    for name, want in (("rising", o.rising()), ("falling", o.falling())):
        count, shown = sections[name]
        assert count == len(want) and shown and shown == want[:len(shown)], (name, text)


TREND_WORDS = {1: "rising", -1: "falling", 0: "flat"}


def _headline(orgs) -> list[str]:
    reviews = [r for r in REVIEWS if r["organisation_id"] in orgs]
    os_ = [ORACLE.organisations[o] for o in orgs]
    days = [d["date"] for o in os_ for d in o.dates]
    # each date counted once, however many organisations it holds
    lines = [f"Replayed {len(reviews)} reviews on {len(set(days))} dates ({min(days)} to {max(days)})"
             + (f" in {len(orgs)} organisations" if len(orgs) > 1 else "")
             + f": {sum(len(o.scores) for o in os_)} score updates of {sum(len(o.members) for o in os_)} members."]
    selfs = sum(r["from_member_id"] == r["to_member_id"] for r in reviews)
    if selfs:
        lines.append(f"{selfs} self-review{'' if selfs == 1 else 's'} (a member reviewing themselves) "
                     f"{'is' if selfs == 1 else 'are'} part of the replay.")
    lines.append(f"Ranking by aggregate; trend threshold {THRESHOLD!r}.")
    return lines


@pytest.mark.parametrize("org", ORGS)
def test_summary_rows_show_the_members_scores_and_trend(inputs, org):
    text = _cli(inputs, "-o", str(inputs / f"rows-{org}.sqlite"), "--organisation", org)
    assert text.splitlines()[:3] == _headline([org]), text
    o = ORACLE.organisations[org]
    by_id = {m["to_member_id"]: m for m in o.members}
    for title in ("Top", "Bottom"):
        block = text.split(f"{title} {TOP} members:\n")[1].splitlines()
        assert block[0].split() == ["rank", "member", "aggregate", "skill", "teamwork", "trend"]
        for line in block[1:TOP + 1]:
            rank, member, *values, trend = line.split()
            m = by_id[int(member)]
            assert int(rank) == m["rank"]
            assert values == [f"{m[d]:.3f}" for d in ("aggregate", "skill", "teamwork")], line
            assert trend == TREND_WORDS[m["aggregate_trend"]], line


def test_summary_headline_of_several_organisations(store):
    _, text = store
    assert text.splitlines()[:3] == _headline(sorted(ORACLE.organisations)), text


def test_summary_of_several_organisations_names_each_top_member(store):
    _, text = store
    rows = {}
    for line in text.splitlines():
        cells = line.split()
        if len(cells) == 5 and cells[0] in ORACLE.organisations and cells[1].isdigit():
            rows[cells[0]] = (int(cells[1]), int(cells[2]), int(cells[3]), cells[4])
    assert sorted(rows) == sorted(ORACLE.organisations), text
    for org, (reviews, members, top, score) in rows.items():
        o = ORACLE.organisations[org]
        assert reviews == sum(r["organisation_id"] == org for r in REVIEWS)
        assert members == len(o.ranked())
        assert top == o.top(1)[0]
        assert score == f"{o.members[0]['aggregate']:.3f}"


def _organisation_part(text: str, org: str) -> str:
    """The part of a summary of several organisations about ``org``."""
    part = text.split(f"\nOrganisation {org}: ", 1)[1]
    return part.split("\nOrganisation ", 1)[0]


@pytest.mark.parametrize("top", [TOP, 1])
@pytest.mark.parametrize("org", ORGS)
def test_summary_of_several_organisations_lists_each_ones_members(inputs, store, org, top):
    # Each organisation's top and bottom members and who rises and falls, as the
    # summary of that organisation alone shows them; --top N for each.
    text = store[1] if top == TOP else _cli(inputs, "-o", str(inputs / f"top{top}-{org}.sqlite"),
                                            "--top", str(top))
    o = ORACLE.organisations[org]
    part = _organisation_part(text, org)
    days = [d["date"] for d in o.dates]
    assert part.splitlines()[0] == (
        f"{sum(r['organisation_id'] == org for r in REVIEWS)} reviews on {len(days)} dates "
        f"({min(days)} to {max(days)}), {len(o.ranked())} members."), part
    sections = _summary_sections(part)
    ranked = o.ranked()
    assert sections["top"] == [(i + 1, m) for i, m in enumerate(o.top(top))], part
    assert sections["bottom"] == [(len(ranked) - i, m) for i, m in enumerate(o.bottom(top))], part
    for name, want in (("rising", o.rising()), ("falling", o.falling())):
        count, shown = sections[name]
        assert count == len(want) and shown == want[:len(shown)], (name, part)
        assert len(shown) == min(len(want), 2 * top)


@pytest.fixture(scope="module")
def api_result(inputs):
    import velkor_replay

    return velkor_replay.replay(str(inputs / "history.csv"), str(inputs / "initial.csv"),
                                bounds=BOUNDS, threshold=THRESHOLD, keep_exploded=True)


@pytest.mark.parametrize("table", sorted(KEYS))
def test_api_tables_match_the_oracle(api_result, table):
    assert_table_matches(getattr(api_result, table).to_pylist(), table, "replay()")


@pytest.mark.parametrize("org", ORGS)
def test_api_rankings_and_lists(api_result, org):
    o = ORACLE.organisations[org]
    ids = lambda members: [m.to_member_id for m in members]  # noqa: E731
    assert ids(api_result.ranked(organisation=org)) == o.ranked()
    n = len(o.ranked())
    for k in (1, 2, TOP, n):
        assert ids(api_result.top(k, organisation=org)) == o.top(k)
        assert ids(api_result.bottom(k, organisation=org)) == o.bottom(k)
    assert ids(api_result.rising(organisation=org)) == o.rising()
    assert ids(api_result.falling(organisation=org)) == o.falling()


def _review_columns():
    return {c: [r[c] for r in REVIEWS] for c in REVIEW_COLUMNS}


def _as_sqlite(folder: pathlib.Path) -> str:
    path = folder / "history.db"
    path.unlink(missing_ok=True)
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE reviews (organisation_id TEXT, date TEXT, cycle TEXT, content_type_id INTEGER, "
                    "from_member_id INTEGER, to_member_id INTEGER, id INTEGER, skill REAL, teamwork REAL, "
                    "aggregate REAL)")
        con.executemany("INSERT INTO reviews VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        [tuple(r[c].isoformat() if isinstance(r[c], dt.date) else r[c] for c in REVIEW_COLUMNS)
                         for r in REVIEWS])
    return str(path)


def _as_parquet(folder: pathlib.Path) -> str:
    import pyarrow as pa

    path = folder / "history.parquet"
    cols = _review_columns()
    table = pa.table({c: pa.array(v, pa.int64()) if c.endswith("_id") or c == "id" else v
                      for c, v in cols.items() if c != "organisation_id"} | {"organisation_id": cols["organisation_id"]})
    pq.write_table(table, path)
    return str(path)


def _as_frame(folder: pathlib.Path):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(_review_columns())


def _as_object_frame(folder: pathlib.Path):
    # ids as Python ints in object columns: read value by value
    frame = _as_frame(folder)
    for c in ("content_type_id", "from_member_id", "to_member_id", "id"):
        frame[c] = frame[c].astype(object)
    return frame


def _as_mixed_sqlite(folder: pathlib.Path) -> str:
    # columns without a declared type, the largest ids stored as text among
    # integers: the reader takes such a column value by value
    path = folder / "mixed.db"
    path.unlink(missing_ok=True)
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE reviews (%s)" % ", ".join(REVIEW_COLUMNS))
        con.executemany("INSERT INTO reviews VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        [tuple(r[c].isoformat() if isinstance(r[c], dt.date)
                               else str(r[c]) if r[c] == U32_MAX else r[c] for c in REVIEW_COLUMNS)
                         for r in REVIEWS])
    return str(path)


def _as_unsigned_table(folder: pathlib.Path):
    import pyarrow as pa

    cols = _review_columns()
    return pa.table({c: pa.array(v, pa.uint64()) if c.endswith("_id") and c != "organisation_id" or c == "id"
                     else pa.array(v) for c, v in cols.items()})


def _as_float_frame(folder: pathlib.Path):
    # ids as floats, as pandas holds an integer column that had a gap
    frame = _as_frame(folder)
    for c in ("content_type_id", "from_member_id", "to_member_id", "id"):
        frame[c] = frame[c].astype("float64")
    return frame


@pytest.mark.parametrize("form", [_as_sqlite, _as_mixed_sqlite, _as_parquet, _as_unsigned_table, _as_frame,
                                  _as_object_frame, _as_float_frame],
                         ids=["sqlite", "mixed-sqlite", "parquet", "unsigned-table", "frame", "object-frame",
                              "float-frame"])
def test_every_input_form_gives_the_oracle_outputs(inputs, form):
    # Each reader checks ids its own way; the largest valid id must pass them all.
    import velkor_replay

    result = velkor_replay.replay(form(inputs), str(inputs / "initial.csv"), bounds=BOUNDS, threshold=THRESHOLD)
    for table in ("members", "scores"):
        assert_table_matches(getattr(result, table).to_pylist(), table, form.__name__)


# ------------------------------------------------------------ progress of a run


class _Terminal:
    """A text stream that says it is a terminal."""

    def __init__(self):
        import io

        self.buffer = io.StringIO()

    def write(self, text):
        return self.buffer.write(text)

    def flush(self):
        pass

    def isatty(self):
        return True

    def getvalue(self):
        return self.buffer.getvalue()


@pytest.mark.parametrize(("mode", "terminal", "shows"), [
    (None, False, "nothing"),
    (False, True, "nothing"),
    (True, False, "lines"),
    (None, True, "bar"),
    (True, True, "bar"),
])
def test_progress_reports_every_date_as_a_bar_lines_or_nothing(inputs, mode, terminal, shows):
    import io

    import velkor_replay
    from velkor_replay.report import Progress

    if shows == "bar":
        pytest.importorskip("rich")
    stream = _Terminal() if terminal else io.StringIO()
    progress = Progress(mode, stream=stream)
    assert (progress.bar is not None) == (shows == "bar")
    dates = ORACLE.table("dates")
    written = len(ORACLE.table("scores")) + len(ORACLE.table("changes"))  # rows of a date's results
    progress.phase("replaying", total=len(dates))
    velkor_replay.replay(str(inputs / "history.csv"), str(inputs / "initial.csv"), bounds=BOUNDS,
                         threshold=THRESHOLD, progress=progress.replayed)
    if shows != "nothing":
        assert (progress.done, progress.rows) == (len(dates), written)
    progress.close()
    text = stream.getvalue()
    if shows == "nothing":
        assert text == ""
    elif shows == "lines":
        # the date reached is the last date of the organisation replayed last
        ends = {max(d["date"] for d in o.dates).isoformat() for o in ORACLE.organisations.values()}
        first, last = text.splitlines()[0], text.splitlines()[-1]
        assert first.startswith(f"velkor-replay: replaying ({len(dates)} dates) ..."), text
        # each date once, however many organisations it holds; the last one reached
        days = {d["date"] for d in dates}
        m = re.match(rf"velkor-replay: replayed {len(days)} dates up to (\S+), {written:,} rows "
                     r"written \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}, \d+\.\d s\]$", last)
        assert m and m.group(1) == max(ends), text
    else:
        assert "Replaying" in text and "\x1b[" in text and "━" in text, text
        assert "velkor-replay:" not in text  # no plain log lines beside the bar


# ------------------------------------------------------- bounds one by one

# Each single bound option on top of --bounds 0 100, with a value that the
# replay's scores cross (so the bound moves) or that changes the weights.
SINGLE_BOUNDS = [("min_skill", 35.0), ("max_skill", 60.0), ("min_teamwork", 45.0), ("max_teamwork", 70.0),
                 ("min_aggregate", 40.0), ("max_aggregate", 55.0)]


@pytest.mark.parametrize(("name", "value"), SINGLE_BOUNDS)
def test_each_bound_option_reaches_the_engine(inputs, name, value):
    bounds = dict(BOUNDS, **{name: value})
    want = oracle.replay(REVIEWS, INITIAL, dict(SETTINGS, bounds=bounds))
    assert [d[name] for d in want.table("dates")] != [d[name] for d in ORACLE.table("dates")]
    target = inputs / f"bound-{name}.sqlite"
    _cli(inputs, "-o", str(target), "--" + name.replace("_", "-"), repr(value))
    for table in ("dates", "members"):
        got = _index(sqlite_rows(target, table), table)
        assert got == _index(want.table(table), table), (name, table)
    with sqlite3.connect(target) as con:
        stored = dict(con.execute("SELECT key, value FROM velkor_settings"))
    assert {k: float(stored[k]) for k in bounds} == bounds


# ------------------------------------------------------------ other settings

SETTING_VARIANTS = [
    (["--rank-by", "teamwork"], {"rank_by": "teamwork"}),
    (["--rank-by", "skill"], {"rank_by": "skill"}),
    (["--keep-file-order"], {"keep_file_order": True}),
    (["--keep-file-order", "--exploded"], {"keep_file_order": True}),
    (["--threshold", "0"], {"threshold": 0.0}),
]


@pytest.mark.parametrize(("args", "changed"), SETTING_VARIANTS, ids=lambda v: "-".join(map(str, v))
                         if isinstance(v, list) else None)
def test_settings_change_the_outputs_as_the_oracle_does(inputs, args, changed):
    import velkor_replay

    settings = dict(SETTINGS, **changed)
    want = oracle.replay(REVIEWS, INITIAL, settings)
    # the setting makes a difference that the comparison can see
    assert any(_index(want.table(t), t) != _index(ORACLE.table(t), t) for t in ("scores", "members")), args
    target = inputs / ("settings-" + "-".join(a.strip("-") for a in args) + ".sqlite")
    _cli(inputs, "-o", str(target), *args)
    for table in ("scores", "changes", "members", "dates"):
        got = _index(sqlite_rows(target, table), table)
        assert got == _index(want.table(table), table), (args, table)
    # A weekly job leaves the settings out: the store's own are used (a flag not
    # given is no setting, never "off").
    with sqlite3.connect(target) as con:
        stored = dict(con.execute("SELECT key, value FROM velkor_settings"))
    again = args if "--threshold" in args else []   # _cli gives a threshold of its own
    assert "Nothing new" in _cli(inputs, "-o", str(target), "--append", *again)
    with sqlite3.connect(target) as con:
        assert dict(con.execute("SELECT key, value FROM velkor_settings")) == stored
    result = velkor_replay.replay(str(inputs / "history.csv"), str(inputs / "initial.csv"), bounds=BOUNDS,
                                  threshold=settings["threshold"], rank_by=settings["rank_by"],
                                  keep_file_order=settings["keep_file_order"])
    for org in ORGS:
        o = want.organisations[org]
        assert [m.to_member_id for m in result.ranked(organisation=org)] == o.ranked()
        assert [m.to_member_id for m in result.rising(organisation=org)] == o.rising()
        assert [m.to_member_id for m in result.falling(organisation=org)] == o.falling()
        assert [m.to_member_id for m in result.bottom(TOP, organisation=org)] == o.bottom(TOP)


# ------------------------------------------------------- the Python API's views


@pytest.mark.parametrize("org", ORGS)
def test_api_history_and_member_views(api_result, org):
    o = ORACLE.organisations[org]
    changes = {}
    for c in o.changes:
        changes.setdefault((c["date"], c["to_member_id"]), []).append(c)
    starts = {s["to_member_id"]: s for s in INITIAL if s["organisation_id"] == org}
    for m in o.members:
        member = m["to_member_id"]
        want = [r for r in o.scores if r["to_member_id"] == member]
        got = api_result.history(member, organisation=org)
        assert [u.date for u in got] == [r["date"] for r in want], (org, member)
        for u, r in zip(got, want):
            fields = ("skill", "teamwork", "aggregate", "skill_change", "teamwork_change", "aggregate_change",
                      "skill_trend", "teamwork_trend", "aggregate_trend")
            assert [_canon(getattr(u, f)) for f in fields] == [_canon(r[f]) for f in fields], (org, member, u.date)
            assert u.to_member_id == member
            assert [(c.survey_request_id, _canon(c.skill), _canon(c.teamwork), _canon(c.aggregate))
                    for c in u.changes] == \
                [(c["survey_request_id"], _canon(c["skill"]), _canon(c["teamwork"]), _canon(c["aggregate"]))
                 for c in changes[(r["date"], member)]]
        s = starts.get(member)
        want_start = None if s is None else (s["date"], s["skill"], s["teamwork"], s["aggregate"])
        got_start = api_result.initial_score(member, organisation=org)
        assert (None if got_start is None else tuple(map(_canon, got_start))) == \
            (None if want_start is None else tuple(map(_canon, want_start))), (org, member)
        summary = api_result.member(member, organisation=org)
        assert (summary.rank, summary.updates, summary.initial, summary.date) == \
            (m["rank"], m["updates"], bool(m["initial"]), m["date"])
        assert [_canon(getattr(summary, d)) for d in ("skill", "teamwork", "aggregate")] == \
            [_canon(m[d]) for d in ("skill", "teamwork", "aggregate")]
        assert [summary.trend(d) for d in ("skill", "teamwork", "aggregate")] == \
            [m[d + "_trend"] for d in ("skill", "teamwork", "aggregate")]
    assert api_result.history(999999, organisation=org) == []


@pytest.mark.parametrize("org", ORGS)
def test_api_replay_of_one_organisation(inputs, org):
    import velkor_replay

    result = velkor_replay.replay(str(inputs / "history.csv"), str(inputs / "initial.csv"), bounds=BOUNDS,
                                  threshold=THRESHOLD, organisation=org)
    assert set(result.members.column("organisation_id").to_pylist()) == {org}
    for table in ("scores", "changes", "members", "dates"):
        got = _index(getattr(result, table).to_pylist(), table)
        assert got == _index(getattr(ORACLE.organisations[org], table), table), (org, table)


def test_api_read_options_reach_the_reader(tmp_path):
    # The same history as a Latin-1 file with ';' between fields, other headers
    # and day/month/year dates, read through the options of replay().
    import velkor_replay

    headers = {c: c.upper() + "_É" for c in REVIEW_COLUMNS}

    def write(name, columns, rows):
        # the initial scores are read with the same delimiter, encoding and
        # date format, under their own column names
        lines = [";".join(headers[c] if name.startswith("history") else c for c in columns)]
        for r in rows:
            lines.append(";".join(r[c].strftime("%d/%m/%Y") if isinstance(r[c], dt.date) else
                                  repr(r[c]) if isinstance(r[c], float) else str(r[c]) for c in columns))
        (tmp_path / name).write_bytes(("\n".join(lines) + "\n").encode("latin-1"))
        return str(tmp_path / name)

    result = velkor_replay.replay(write("history.txt", REVIEW_COLUMNS, REVIEWS),
                                  write("initial.txt", SCORE_COLUMNS, INITIAL), bounds=BOUNDS, threshold=THRESHOLD,
                                  fmt="csv", delimiter=";", encoding="latin-1", columns=headers,
                                  date_format="%d/%m/%Y")
    for table in ("members", "scores"):
        assert_table_matches(getattr(result, table).to_pylist(), table, "read options")
