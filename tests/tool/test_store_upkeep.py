"""Keeping a store: removing reviews as if they had never been added, rebuilding a store
from its own reviews with other settings, dry runs, settings of an organisation of its
own, and the versions a store records, on every backend.

Stores are compared table by table, row for row, floats bit for bit, against a
store built without what was removed (or with the other settings). Every table
is compared, ``velkor_meta`` included: a run that writes records the schema
version and the tool's version, which are the same for the store under test
and its reference, so no row legitimately differs.
"""

from __future__ import annotations

import datetime as dt
import os
import pathlib
import shutil
import sqlite3
from typing import Any

import pyarrow as pa
import pytest

from conftest import BOUNDS, ROOT, dump, history, reviews_table

import velkor_replay
from velkor_replay import cli, runs
from velkor_replay.errors import DamagedStoreError, ReplayInputError, StoreError, UsageError
from velkor_replay.runs.versions import tool_version
from velkor_replay.store import SCHEMA_VERSION, TABLES, open_store

SEED = 20240712
DATA = pathlib.Path(__file__).resolve().parent / "data"
# A store as the tool wrote it before organisations could have settings of their own
# (schema version 2), made with the code of that time from
#     rows = history(20250101, organisations=("a", "b"), members=8, dates=12, per_date=8)
# the dates before 2024-02-26 (the first 8), bounds 0 to 100, exploded rows kept, and
# initial scores for members of both organisations (OLD_INITIAL below).
OLD_STORE = DATA / "store_schema_2.sqlite"
OLD_ROWS = dict(seed=20250101, organisations=("a", "b"), members=8, dates=12, per_date=8)
OLD_CUT = dt.date(2024, 2, 26)
OLD_INITIAL = pa.table({
    "organisation_id": ["a"] * 4 + ["b"] * 3,
    "to_member_id": pa.array([0, 1, 2, 3, 0, 4, 5], pa.uint32()),
    "date": pa.array([dt.date(2023, 12, 31)] * 7, pa.date32()),
    "skill": [50.0, 60.0, -0.0, 40.0, 55.0, 45.0, 50.0],
    "teamwork": [50.0] * 7,
    "aggregate": [50.0, 70.0, 30.0, 50.0, 50.0, 52.5, 47.5]})


def build(target: str, rows: list[tuple[Any, ...]], initial: pa.Table | None = None,
          **kw: Any) -> runs.RunReport:
    kw.setdefault("bounds", BOUNDS)
    kw.setdefault("exploded", True)
    return runs.run(target, reviews_table(rows), initial, mode="create", **kw)


def append(target: str, rows: list[tuple[Any, ...]], **kw: Any) -> runs.RunReport:
    return runs.run(target, reviews_table(rows), mode="append", **kw)


def weeks(rows: list[tuple[Any, ...]], *cuts: int) -> list[list[tuple[Any, ...]]]:
    """``rows`` cut at the given date positions (a cut at k starts the part of date k)."""
    days = sorted({r[1] for r in rows})
    edges = [days[0], *(days[k] for k in cuts), dt.date.max]
    return [[r for r in rows if lo <= r[1] < hi] for lo, hi in zip(edges, edges[1:])]


def changed(row: tuple[Any, ...], skill: float) -> tuple[Any, ...]:
    return (*row[:7], skill, *row[8:])


def initial_scores(organisations: tuple[str, ...]) -> pa.Table:
    n = len(organisations)
    return pa.table({
        "organisation_id": [o for o in organisations for _ in range(3)],
        "to_member_id": pa.array([1, 2, 3] * n, pa.uint32()),
        "date": pa.array([dt.date(2023, 12, 31)] * (3 * n), pa.date32()),
        "skill": [50.0, -0.0, 70.0] * n, "teamwork": [50.0, 40.0, 60.0] * n,
        "aggregate": [50.0, 45.0, 65.0] * n})


def same_tables(got: dict[str, list[Any]], want: dict[str, list[Any]]) -> None:
    assert set(got) == set(want)
    for name in want:
        assert got[name] == want[name], name


def is_postgres(target: str) -> bool:
    return target.startswith("postgres")


def is_duckdb(target: str) -> bool:
    return target.endswith(".duckdb")


def _duckdb(target: str) -> Any:
    """A connection of another program to a DuckDB store (of the store's configuration:
    DuckDB shares one database between the connections of a process)."""
    import duckdb
    from velkor_replay.store.duckdb import CONFIG

    return duckdb.connect(target, config=dict(CONFIG))


def untouched(target: str, schema: str | None = None) -> Any:
    """What must not change when nothing is written: an SQLite store's bytes and the files
    beside it; a PostgreSQL database's schemas, tables and every row of the store."""
    if is_postgres(target):
        import psycopg

        with psycopg.connect(target) as con:
            tables = sorted(con.execute(
                "SELECT table_schema, table_name FROM information_schema.tables "
                "WHERE table_schema NOT IN ('pg_catalog', 'information_schema')").fetchall())
            schemas = sorted(r[0] for r in con.execute(
                "SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' "
                "AND nspname <> 'information_schema'"))
        rows = {}
        if tables:
            backend = open_store(target, schema=schema)
            with backend.session():
                present = backend.tables()
                rows = {n: backend.read(n).to_pylist() for n in TABLES if n in present}
        return schemas, tables, repr(rows)
    path = pathlib.Path(target)
    return (path.read_bytes() if path.exists() else None,
            sorted(p.name for p in path.parent.iterdir()) if path.parent.exists() else None)


def meta(target: str) -> dict[str, str]:
    backend = open_store(target)
    with backend.session():
        t = backend.read("velkor_meta", organisation="")
    return dict(zip(t.column("key").to_pylist(), t.column("value").to_pylist()))


def set_meta(target: str, **values: str) -> None:
    """Rewrite rows of velkor_meta behind the tool's back (as another version would)."""
    if is_postgres(target):
        import psycopg

        with psycopg.connect(target, autocommit=True) as con:
            for key, value in values.items():
                con.execute("UPDATE velkor_meta SET value = %s WHERE key = %s", (value, key))
        return
    if is_duckdb(target):
        duck = _duckdb(target)
        for key, value in values.items():
            duck.execute("UPDATE velkor_meta SET value = ? WHERE key = ?", (value, key)).fetchall()
        duck.close()
        return
    con = sqlite3.connect(target)
    with con:
        for key, value in values.items():
            con.execute("UPDATE velkor_meta SET value = ? WHERE key = ?", (value, key))
    con.close()


def edit(target: str, statement: str) -> None:
    """Change a store by hand, behind the tool's back."""
    if is_postgres(target):
        import psycopg

        with psycopg.connect(target, autocommit=True) as con:
            con.execute(statement)
        return
    if is_duckdb(target):
        duck = _duckdb(target)
        duck.execute(statement).fetchall()
        duck.close()
        return
    con = sqlite3.connect(target)
    with con:
        con.execute(statement)
    con.close()


# --------------------------------------------------------------------------- remove


def _bad_week_at_the_end(rows: list[Any]) -> tuple[list[list[Any]], list[Any], dict[str, Any],
                                                   list[list[Any]]]:
    a, bad = weeks(rows, 10)
    return [a, bad], bad, {}, [a]


def _week_in_the_middle(rows: list[Any]) -> Any:
    # The reference is one build of the history without the week.
    a, bad, c = weeks(rows, 6, 8)
    return [a, bad, c], bad, {}, [a + c]


def _late_reviews_after_it(rows: list[Any]) -> Any:
    # A later week brings late reviews of dates before the bad week: they are numbered
    # after the bad week's and keep their place when it goes.
    a, bad, c = weeks(rows, 7, 9)
    late = a[5::11]
    early = [r for r in a if r not in late]
    return [early, bad, late + c], bad, {}, [early, late + c]


def _some_reviews_of_a_date(rows: list[Any]) -> Any:
    a, b = weeks(rows, 9)
    day = b[0][1]
    bad = [r for r in b if r[1] == day][1::2]
    return [a, b], bad, {}, [a, [r for r in b if r not in bad]]


def _by_dates(rows: list[Any]) -> Any:
    a, bad, c = weeks(rows, 6, 8)
    days = sorted({r[1] for r in bad})
    return [a, bad, c], None, {"first": days[0], "last": days[-1]}, [a, c]


def _a_file_up_to_its_last_date(rows: list[Any]) -> Any:
    a, bad, c = weeks(rows, 6, 8)
    return [a, bad, c], bad, {"last": max(r[1] for r in bad)}, [a, c]


def _dates_from(rows: list[Any]) -> Any:
    a, bad = weeks(rows, 11)
    return [a, bad], None, {"first": bad[0][1].isoformat()}, [a]


def _by_ids(rows: list[Any]) -> Any:
    # Ids are an organisation's own: these are taken out of organisation "b" only.
    a, b = weeks(rows, 5)
    bad = [r for r in b if r[0] == "b"][3::4]
    return [a, b], None, {"ids": [r[6] for r in bad], "organisation": "b"}, \
        [a, [r for r in b if r not in bad]]


def _ids_within_dates(rows: list[Any]) -> Any:
    a, b = weeks(rows, 5)
    days = sorted({r[1] for r in b})
    inside = [r for r in b if r[0] == "" and days[2] <= r[1] <= days[4]]
    outside = [r for r in b if r[0] == "" and r[1] > days[4]][:3]
    ids = [r[6] for r in inside[::3] + outside]
    bad = inside[::3]
    # The ids outside the dates count as not found.
    return [a, b], None, {"ids": ids, "organisation": "", "first": days[2], "last": days[4],
                          "missing": len(outside)}, [a, [r for r in b if r not in bad]]


def _a_whole_organisation(rows: list[Any]) -> Any:
    a, b = weeks(rows, 4)
    return [a, b], None, {"organisation": "b", "first": rows[0][1]}, \
        [[r for r in a if r[0] == ""], [r for r in b if r[0] == ""]]


def _a_changed_review_kept(rows: list[Any]) -> Any:
    # A review replaced with --replace-changed keeps its place; removing a week after
    # it leaves it as replaced.
    a, b, bad = weeks(rows, 6, 10)
    fixed = changed(a[20], 33.5)
    return [a, [fixed, *b], bad], bad, {"replace_changed": True}, \
        [[fixed if r is a[20] else r for r in a], b]


REMOVALS = {
    "bad week at the end": _bad_week_at_the_end,
    "week in the middle": _week_in_the_middle,
    "late reviews after it": _late_reviews_after_it,
    "some reviews of a date": _some_reviews_of_a_date,
    "by dates": _by_dates,
    "dates from": _dates_from,
    "a file up to its last date": _a_file_up_to_its_last_date,
    "by ids": _by_ids,
    "ids within dates": _ids_within_dates,
    "a whole organisation": _a_whole_organisation,
    "a changed review kept": _a_changed_review_kept,
}


@pytest.mark.parametrize("case", list(REMOVALS))
def test_removing_equals_never_adding(store_url: str, tmp_path: pathlib.Path, case: str) -> None:
    rows = history(SEED + len(case), organisations=("", "b"))
    parts, bad, selection, kept = REMOVALS[case](rows)
    replace_changed = selection.pop("replace_changed", False)
    missing = selection.pop("missing", 0)
    init = initial_scores(("",))
    build(store_url, parts[0], init)
    for part in parts[1:]:
        append(store_url, part, replace_changed=replace_changed)
    reference = str(tmp_path / "reference.sqlite")
    build(reference, kept[0], init)
    for part in kept[1:]:
        append(reference, part, replace_changed=replace_changed)

    report = runs.remove(store_url, None if bad is None else reviews_table(bad), **selection)
    assert report.changed and report.removed == len(rows) - sum(map(len, kept))
    assert report.missing == missing
    kept_keys = {(r[0], r[1], r[6]) for part in kept for r in part}
    gone = [r for part in parts for r in part if (r[0], r[1], r[6]) not in kept_keys]
    assert report.from_date == min(r[1] for r in gone)
    want = dump(reference)
    same_tables(dump(store_url), want)
    assert want["velkor_scores"] and want["velkor_exploded_rows"]
    # The store goes on as if the reviews had never been there: adding them again gives
    # the store that had them all along.
    if bad is not None and not replace_changed:
        append(store_url, bad)
        append(reference, bad)
        same_tables(dump(store_url), dump(reference))


def test_the_bad_week_undone_gives_the_store_before_it(store_url: str) -> None:
    # The weekly job's undo: build, append a bad week, remove that file: the store is
    # the one before the bad week, every table, bit for bit.
    rows = history(SEED, organisations=("", "b"))
    history_part, bad = weeks(rows, 12)
    build(store_url, history_part, initial_scores(("", "b")))
    before = dump(store_url)
    append(store_url, bad)
    assert dump(store_url) != before
    report = runs.remove(store_url, reviews_table(bad))
    assert report.removed == len(bad) and report.from_date == min(r[1] for r in bad)
    assert report.message().startswith(f"Removed {len(bad)} reviews (the reviews of ")
    same_tables(dump(store_url), before)


@pytest.mark.parametrize(("what", "selection"), [
    ("a file not in the store", lambda rows: {"reviews": reviews_table(
        [(*r[:6], r[6] + 10**6, *r[7:]) for r in rows[:5]])}),
    ("ids not in the store", lambda rows: {"ids": [4_000_000_000], "organisation": ""}),
    ("dates without reviews", lambda rows: {"first": dt.date(2030, 1, 1)}),
    ("dates before the history", lambda rows: {"last": dt.date(2000, 1, 1)}),
    ("an organisation whose reviews are all gone", lambda rows: {"organisation": "gone",
                                                                 "first": dt.date(2000, 1, 1)}),
])
def test_nothing_to_remove_leaves_the_store_as_it_is(store_url: str, what: str,
                                                     selection: Any) -> None:
    rows = history(SEED)
    build(store_url, rows)
    if what == "an organisation whose reviews are all gone":
        # Its own settings stay when its reviews go: the store still holds it.
        append(store_url, [("gone", *r[1:]) for r in rows[:30]], threshold=0.025)
        assert runs.remove(store_url, organisation="gone", first=dt.date(2000, 1, 1)).removed
    set_meta(store_url, velkor_version="0.0.1")   # a run that writes nothing keeps it
    before = untouched(store_url)
    report = runs.remove(store_url, **selection(rows))
    assert not report.changed and report.removed == 0
    assert report.message().startswith("Nothing to remove: ") and "unchanged" in report.message()
    assert untouched(store_url) == before


@pytest.mark.parametrize(("selection", "error", "message"), [
    ({}, UsageError, "say which reviews to remove"),
    ({"first": "2024-03-01", "last": "2024-02-01"}, UsageError, "is after --last"),
    ({"first": "2024-02-30"}, UsageError, "is not a date"),
    ({"ids": [-1], "organisation": "b"}, UsageError, "outside 0 to 4294967295"),
    ({"ids": ["x"], "organisation": "b"}, UsageError, "not a whole number"),
    ({"ids": [1001]}, UsageError, "give --organisation"),
    ({"ids": [1001], "organisation": "org9"}, UsageError,
     r"no organisation 'org9' \(it holds 'a', 'b'\)"),
    ({"first": "2024-01-01", "organisation": "org9"}, UsageError, "no organisation 'org9'"),
    ({"reviews": "changed"}, ReplayInputError, "is stored with other values"),
    ({"reviews": "no organisation column"}, UsageError, "has no organisation_id column"),
    ({"first": "2024-02-01", "edit": "UPDATE velkor_members SET skill = skill + 10 WHERE "
      "organisation_id = 'b'"}, DamagedStoreError, "table velkor_members, organisation 'b'"),
])
def test_a_refused_removal_changes_nothing(store_url: str, selection: dict[str, Any],
                                           error: type, message: str) -> None:
    rows = history(SEED, organisations=("a", "b"))
    build(store_url, rows)
    selection = dict(selection)     # (the table's row serves every backend)
    if selection.get("edit") is not None:
        edit(store_url, selection.pop("edit"))
    before = untouched(store_url)
    if selection.get("reviews") == "changed":
        selection["reviews"] = reviews_table([rows[40], changed(rows[41], 1.25)])
    elif selection.get("reviews") == "no organisation column":
        table = reviews_table([("", *r[1:]) for r in rows[:5]])
        selection["reviews"] = velkor_replay.ReviewTable(table, "week.csv", "line", False)
    with pytest.raises(error, match=message):
        runs.remove(store_url, **selection)
    assert untouched(store_url) == before


def test_removing_from_a_target_without_a_store_is_refused(store_url: str,
                                                           tmp_path: pathlib.Path) -> None:
    target = store_url if is_postgres(store_url) else str(tmp_path / "typo.sqlite")
    before = untouched(target)
    with pytest.raises(UsageError, match="no (velkor )?store|no such file"):
        runs.remove(target, first=dt.date(2024, 1, 1))
    assert untouched(target) == before


def test_remove_command_line(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    rows = history(SEED)
    store = tmp_path / "scores.sqlite"
    a, bad = weeks(rows, 11)
    build(str(store), a)
    before = dump(str(store))
    append(str(store), bad)
    week = tmp_path / "week.csv"
    week.write_text("date,cycle,content_type_id,from_member_id,to_member_id,id,skill,teamwork,"
                    "aggregate\n" + "".join(f"{r[1]},{r[2]},{r[3]},{r[4]},{r[5]},{r[6]},"
                                            f"{r[7]!r},{r[8]!r},{r[9]!r}\n" for r in bad))
    first = bad[0][1].isoformat()
    cases = [
        (["remove", str(store), str(week), "--dry-run"], 0,
         f"Dry run: would remove {len(bad)} reviews (the reviews of {week}) from {store}, "
         f"replaying from {first}; nothing was changed."),
        (["remove", str(store), str(week)], 0,
         f"Removed {len(bad)} reviews (the reviews of {week}) from {store}, replayed from "
         f"{first}."),
        (["remove", str(store), str(week)], 0,
         f"Nothing to remove: {store} holds none of the reviews of {week} ({len(bad)} asked "
         "for); the store is unchanged."),
        (["remove", str(store), "--first", "2024-13-01"], 2,
         "velkor-replay: error: --first '2024-13-01' is not a date (YYYY-MM-DD)"),
        (["remove", str(tmp_path / "typo.sqlite"), "--first", first], 2,
         f"velkor-replay: error: {tmp_path / 'typo.sqlite'}: no such file"),
        (["remove", str(store), "--id", "12,x"], 2, "velkor-replay: error: review id 'x'"),
    ]
    for argv, status, text in cases:
        got = cli.main(argv)
        out, err = capsys.readouterr()
        assert got == status, (argv, err)
        said = out if status == 0 else err
        assert said.splitlines()[-1].startswith(text), (argv, out, err)
        assert (err if status == 0 else out) == ""
    same_tables(dump(str(store)), before)
    assert not (tmp_path / "typo.sqlite").exists()


# --------------------------------------------------------------------------- dry runs


def _dry_cases() -> dict[str, Any]:
    def build_new(target: str, rows: list[Any], tmp: pathlib.Path) -> Any:
        return lambda dry: runs.run(target, reviews_table(rows), mode="create", bounds=BOUNDS,
                                    dry_run=dry)

    def new_schema(target: str, rows: list[Any], tmp: pathlib.Path) -> Any:
        # (--append never makes a store: a first build is a run without it)
        if not is_postgres(target):
            target = str(tmp / "folder" / "new.sqlite")
            os.mkdir(tmp / "folder")
            return lambda dry: runs.run(target, reviews_table(rows), mode="create", dry_run=dry)
        return lambda dry: runs.run(target, reviews_table(rows), mode="create",
                                    schema="fresh", dry_run=dry)

    def with_store(then: Any) -> Any:
        def make(target: str, rows: list[Any], tmp: pathlib.Path) -> Any:
            a, b = weeks(rows, 8)
            build(target, a)
            return then(target, rows, a, b)
        return make

    return {
        "build into a new target": build_new,
        "build into a new folder or schema": new_schema,
        "append a week": with_store(lambda t, rows, a, b: lambda dry: append(
            t, b, dry_run=dry)),
        "append late, repeated and changed reviews": with_store(lambda t, rows, a, b: (
            lambda dry: append(t, [changed(a[3], 7.5), *a[10:30], *b], replace_changed=True,
                               dry_run=dry))),
        "append an organisation of its own scale": with_store(lambda t, rows, a, b: (
            lambda dry: append(t, [("new", *r[1:]) for r in b], bounds={"max_skill": 5.0},
                               dry_run=dry))),
        "append an organisation with initial scores": with_store(lambda t, rows, a, b: (
            lambda dry: runs.run(t, reviews_table([("n", *r[1:]) for r in b]),
                                 initial_scores(("n",)), mode="append", dry_run=dry))),
        "replace": with_store(lambda t, rows, a, b: lambda dry: runs.run(
            t, reviews_table(b), mode="replace", bounds=BOUNDS, dry_run=dry)),
        "replace one organisation": with_store(lambda t, rows, a, b: lambda dry: runs.run(
            t, reviews_table(b), mode="replace", organisation="b", dry_run=dry)),
        "remove a week": with_store(lambda t, rows, a, b: lambda dry: runs.remove(
            t, reviews_table(a[-30:]), dry_run=dry)),
        "remove by dates": with_store(lambda t, rows, a, b: lambda dry: runs.remove(
            t, first=a[50][1], last=a[80][1], dry_run=dry)),
    }


DRY = _dry_cases()


def _counts(report: runs.RunReport) -> dict[str, tuple[Any, ...]]:
    return {org: (o.new, o.skipped, o.replaced, o.removed, o.from_date)
            for org, o in report.organisations.items()}


@pytest.mark.parametrize("case", list(DRY))
def test_a_dry_run_says_what_the_run_does_and_changes_nothing(store_url: str,
                                                              tmp_path: pathlib.Path,
                                                              case: str) -> None:
    rows = history(SEED, organisations=("", "b"))
    run_it = DRY[case](store_url, rows, tmp_path)
    watched = [store_url]
    if not is_postgres(store_url):
        watched.append(str(tmp_path / "folder" / "new.sqlite"))
    before = [untouched(t) for t in watched]
    dry = run_it(True)
    assert dry.dry_run and dry.message().startswith("Dry run: ")
    assert dry.message().endswith("nothing was changed.")
    assert [untouched(t) for t in watched] == before
    real = run_it(False)
    assert not real.dry_run and real.changed
    assert _counts(dry) == _counts(real) and dry.created == real.created
    assert [untouched(t) for t in watched] != before


def test_a_dry_run_on_the_command_line_writes_nothing(tmp_path: pathlib.Path,
                                                      capsys: pytest.CaptureFixture[str]) -> None:
    sample = str(ROOT / "data" / "sample_reviews.csv")
    target = tmp_path / "out" / "new.sqlite"
    plot = tmp_path / "out" / "plot.png"
    (tmp_path / "out").mkdir()
    status = cli.main([sample, "--bounds", "0", "100", "-o", str(target), "--dry-run",
                       "--plot", str(plot)] if importlib_has("matplotlib") else
                      [sample, "--bounds", "0", "100", "-o", str(target), "--dry-run"])
    out, err = capsys.readouterr()
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0].split() == ["organisation", "new", "skipped", "replaced", "removed",
                                "replay", "from"]
    assert lines[1].split() == ["(none)", "3628", "0", "0", "0", "2024-01-02"]
    assert f"Dry run: would build {target}: 3628 new reviews; nothing was changed." in lines
    assert sorted(os.listdir(tmp_path / "out")) == []
    export = tmp_path / "out" / "export.csv"
    assert cli.main([sample, "--bounds", "0", "100", "-o", str(export), "--dry-run"]) == 0
    assert "Dry run: would build" in capsys.readouterr().out
    assert sorted(os.listdir(tmp_path / "out")) == []


def importlib_has(name: str) -> bool:
    import importlib.util
    return importlib.util.find_spec(name) is not None


# --------------------------------------------------------------------------- rebuild


def test_a_rebuild_with_the_same_settings_is_the_same_store(store_url: str,
                                                            tmp_path: pathlib.Path) -> None:
    # Built in parts, with late and changed reviews and an organisation of its own scale:
    # its reviews in the order they were added replay to the same tables.
    rows = history(SEED + 1, organisations=("", "b"))
    a, b, c = weeks(rows, 5, 9)
    build(store_url, a, initial_scores(("", "b")), keep_file_order=True)
    append(store_url, [changed(a[7], 99.0), *b, *a[30:40:3]], replace_changed=True)
    append(store_url, [("own", *r[1:]) for r in rows[::5]], bounds={"max_skill": 10.0},
           threshold=0.125)
    append(store_url, c)
    (tmp_path / "out").mkdir()
    before = untouched(store_url)
    target = str(tmp_path / "out" / "rebuilt.sqlite")
    report = runs.rebuild(store_url, target)
    assert report.created and report.source and report.new == len(dump(store_url)
                                                                   ["velkor_reviews"])
    assert report.message() == (f"Built {target} from the {report.new} reviews of 3 "
                                f"organisations in {report.source}.")
    same_tables(dump(target), dump(store_url))
    assert untouched(store_url) == before


@pytest.mark.parametrize("settings", [
    {"bounds": {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
                for m, v in (("min", -10.0), ("max", 60.0))}},
    {"bounds": {"max_teamwork": 250.0}},
    {"threshold": 0.05},
    {"rank_by": "skill"},
    {"keep_file_order": True},
    {"exploded": False},
    {"threshold": 2.0, "rank_by": "teamwork", "bounds": {"min_skill": -5.0}},
], ids=["bounds", "one bound", "threshold", "rank-by", "file order", "no pairs", "several"])
def test_a_rebuild_with_other_settings_equals_a_build_with_them(
        store_url: str, tmp_path: pathlib.Path, settings: dict[str, Any]) -> None:
    rows = history(SEED + 2, organisations=("", "b"))
    a, b = weeks(rows, 7)
    init = initial_scores(("", "b"))
    build(store_url, a, init)
    append(store_url, b)
    target = str(tmp_path / "rebuilt.sqlite")
    runs.rebuild(store_url, target, **settings)
    reference = str(tmp_path / "reference.sqlite")
    bounds = {**BOUNDS, **settings.get("bounds", {})}
    build(reference, rows, init, **{"exploded": True, **settings, "bounds": bounds})
    same_tables(dump(target), dump(reference))


def test_a_rebuild_into_the_same_backend(store_url: str) -> None:
    rows = history(SEED + 3)
    build(store_url, rows)
    if is_postgres(store_url):
        runs.rebuild(store_url, store_url, schema="rebuilt", threshold=1.5)
        got = open_store(store_url, schema="rebuilt")
        with got.session():
            rows_of = got.read("velkor_settings", organisation="").to_pylist()
        assert {r["key"]: r["value"] for r in rows_of}["threshold"] == "1.5"
    with pytest.raises(UsageError, match="already holds a velkor store; a rebuild makes a new"):
        runs.rebuild(store_url, store_url)


def test_a_rebuild_keeps_an_organisations_own_scale_unless_given(
        store_url: str, tmp_path: pathlib.Path) -> None:
    rows = history(SEED + 4, organisations=("a", "c"))
    a_rows = [r for r in rows if r[0] == "a"]
    c_rows = [r for r in rows if r[0] == "c"]
    build(store_url, a_rows)
    own = {"min_skill": 1.0, "max_skill": 5.0, "max_teamwork": 5.0, "max_aggregate": 5.0}
    append(store_url, c_rows, bounds=own, threshold=0.0005)
    kept = str(tmp_path / "kept.sqlite")
    runs.rebuild(store_url, kept, rank_by="skill")
    reference = str(tmp_path / "reference.sqlite")
    build(reference, a_rows, rank_by="skill")
    append(reference, c_rows, bounds=own, threshold=0.0005)
    same_tables(dump(kept), dump(reference))
    # A bound given holds for every organisation (c's own one of it is left behind); its
    # other bounds and its threshold stay its own.
    given = str(tmp_path / "given.sqlite")
    runs.rebuild(store_url, given, bounds={"max_skill": 20.0})
    reference2 = str(tmp_path / "reference2.sqlite")
    build(reference2, a_rows, bounds={**BOUNDS, "max_skill": 20.0})
    append(reference2, c_rows, bounds={k: v for k, v in own.items() if k != "max_skill"},
           threshold=0.0005)
    same_tables(dump(given), dump(reference2))
    one = str(tmp_path / "one.sqlite")
    runs.rebuild(store_url, one, organisation="c")
    assert {r[0] for r in dump(one)["velkor_reviews"]} == {"c"}
    assert dump(one)["velkor_scores"] == dump(reference, "c")["velkor_scores"]
    # One organisation rebuilt takes no settings of the others: a's alone holds none of c's.
    assert {r[0] for r in dump(one)["velkor_settings"]} <= {"", "c"}
    other = str(tmp_path / "other.sqlite")
    runs.rebuild(store_url, other, organisation="a")
    assert {r[0] for r in dump(other)["velkor_settings"]} == {""}, dump(other)["velkor_settings"]
    assert dump(other)["velkor_scores"] == dump(reference, "a")["velkor_scores"]


@pytest.mark.parametrize(("source", "error", "message"), [
    ("no store", UsageError, "holds no velkor store|is not a store"),
    ("emptied", UsageError, "holds no reviews"),
    ("bad setting", UsageError, "min_skill .* is above max_skill"),
])
def test_a_refused_rebuild_writes_nothing(store_url: str, tmp_path: pathlib.Path, source: str,
                                          error: type, message: str) -> None:
    rows = history(SEED)
    kw: dict[str, Any] = {}
    if source == "emptied":
        build(store_url, rows)
        runs.remove(store_url, first=rows[0][1])
    elif source == "bad setting":
        build(store_url, rows)
        kw = {"bounds": {"min_skill": 500.0}}
    elif not is_postgres(store_url):
        pathlib.Path(store_url).write_bytes(b"")
    before = untouched(store_url)
    target = tmp_path / "new.sqlite"
    with pytest.raises(error, match=message):
        runs.rebuild(store_url, str(target), **kw)
    assert not target.exists() and untouched(store_url) == before


def test_rebuild_command_line(tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    rows = history(SEED)
    store = tmp_path / "scores.sqlite"
    build(str(store), rows)
    new = tmp_path / "new.sqlite"
    argv = ["rebuild", str(store), "-o", str(new), "--bounds", "0", "50", "--threshold", "0.25",
            "--no-exploded"]
    assert cli.main([*argv, "--dry-run"]) == 0
    assert "Dry run: would build" in capsys.readouterr().out and not new.exists()
    assert cli.main(argv) == 0
    assert capsys.readouterr().out == f"Built {new} from the {len(rows)} reviews in {store}.\n"
    reference = str(tmp_path / "reference.sqlite")
    build(reference, rows, bounds={k: min(v, 50.0) for k, v in BOUNDS.items()}, threshold=0.25,
          exploded=False)
    same_tables(dump(str(new)), dump(reference))
    assert cli.main(argv) == 2
    assert "already holds a velkor store" in capsys.readouterr().err


# --------------------------------------------------------------------------- own settings


def test_an_organisation_brings_its_own_rating_scale(store_url: str,
                                                     tmp_path: pathlib.Path) -> None:
    rows = history(SEED + 5, organisations=("a", "b", "c"))
    a_b = [r for r in rows if r[0] != "c"]
    c_rows = [(*r[:7], *(v / 10 for v in r[7:])) for r in rows if r[0] == "c"]
    first, later = weeks(c_rows, 7)
    scale = {"min_skill": 0.0, "max_skill": 10.0, "min_teamwork": 0.0, "max_teamwork": 10.0,
             "min_aggregate": 0.0, "max_aggregate": 10.0}
    build(store_url, a_b)
    before = {org: dump(store_url, org) for org in ("a", "b")}
    report = append(store_url, first, bounds=scale, threshold=0.01)
    c = report.organisations["c"]
    assert c.settings is not None and c.settings.bounds == scale and c.settings.threshold == 0.01
    assert c.own_settings == {"max_skill": "10.0", "max_teamwork": "10.0",
                              "max_aggregate": "10.0", "threshold": "0.01"}
    # Its own rows stay its own: a later week needs no settings, and the store's are as
    # they were for the others.
    report = append(store_url, later)
    assert report.organisations["c"].settings.bounds == scale
    alone = str(tmp_path / "c.sqlite")
    build(alone, c_rows, bounds=scale, threshold=0.01)
    # Its threshold labels trends that the store's would call flat.
    assert any(row[-1] != 0 for row in dump(alone, "c")["velkor_scores"])
    for name, table in dump(alone, "c").items():
        if name not in ("velkor_meta", "velkor_settings"):
            assert dump(store_url, "c")[name] == table, name
    for org in ("a", "b"):
        assert dump(store_url, org) == before[org]
    settings = dump(store_url)["velkor_settings"]
    assert sorted((r[0], r[1]) for r in settings if r[0]) == [
        ("c", "max_aggregate"), ("c", "max_skill"), ("c", "max_teamwork"), ("c", "threshold")]
    assert meta(store_url)["schema_version"] == str(SCHEMA_VERSION)
    # verify recomputes each organisation on its own scale: the store is sound.
    verified = velkor_replay.verify(store_url)
    assert verified.ok, [d.describe() for d in verified][:3]


def _four_point(rows: list[tuple[Any, ...]]) -> list[tuple[Any, ...]]:
    """The ratings put on a scale of 1 to 4 (whole and fractional ratings, both ends; a
    span of 3, so that the order of the operations shows in the last bits)."""
    return [(*r[:7], *(1.0 + abs(v) % 3.0 if k % 3 else float(1 + int(abs(v)) % 4)
                       for v in r[7:])) for k, r in enumerate(rows)]


def test_a_rating_scale_is_rescaled_exactly_and_kept(store_url: str,
                                                     tmp_path: pathlib.Path) -> None:
    rows = history(SEED + 10, organisations=("a", "c"))
    a_rows = [r for r in rows if r[0] == "a"]
    c_rows = _four_point([r for r in rows if r[0] == "c"])
    assert {1.0, 4.0} <= {v for r in c_rows for v in r[7:]}
    first, later = weeks(c_rows, 7)
    build(store_url, a_rows)
    report = append(store_url, first, rating_scale=(1, 4))
    assert report.organisations["c"].own_settings == {"rating_scale": "1.0 4.0"}
    assert not report.warnings()       # rescaled, the ratings are wide enough
    append(store_url, later)           # its scale is kept without being given
    # The store's results are those of the ratings mapped onto 0 to 100 by
    # ((r - 1) * 100) / (4 - 1), bit for bit; its reviews are the ratings as given.
    mapped = [(*r[:7], *(((v - 1.0) * 100.0) / 3.0 for v in r[7:])) for r in c_rows]
    alone = str(tmp_path / "c.sqlite")
    build(alone, mapped)
    got, want = dump(store_url, "c"), dump(alone, "c")
    for name in want:
        if name not in ("velkor_meta", "velkor_settings", "velkor_reviews"):
            assert got[name] == want[name], name
    plain = str(tmp_path / "plain.sqlite")
    build(plain, c_rows)
    assert got["velkor_reviews"] == dump(plain, "c")["velkor_reviews"]
    assert velkor_replay.verify(store_url).ok
    # An update explained again from the store: the pairs of the rescaled ratings.
    day = min(r[1] for r in c_rows)
    member = next(r[2] for r in got["velkor_scores"] if r[1] == day and r[-4] > 0)
    again = velkor_replay.explain(store_url, member, day, organisation="c", recompute=True)
    kept = velkor_replay.explain(alone, member, day, organisation="c")
    assert again.pairs.num_rows and repr(again.pairs.to_pylist()) == repr(
        kept.pairs.to_pylist())
    # A rebuild keeps it.
    kept = str(tmp_path / "kept.sqlite")
    runs.rebuild(store_url, kept)
    same_tables(dump(kept, "c"), dump(store_url, "c"))
    # A rating outside the scale is bad input, naming its place; nothing is written.
    before = untouched(store_url)
    day = max(r[1] for r in c_rows) + dt.timedelta(days=7)
    bad = [("c", day, day, 0, 1, 2, 88_000, 3.0, 4.0, 1.0),
           ("c", day, day, 0, 1, 3, 88_001, 3.0, 4.5, 4.0)]
    with pytest.raises(ReplayInputError,
                       match=r"row 2: column 'teamwork': rating 4\.5 is outside the rating scale "
                             r"of organisation c, 1\.0 to 4\.0"):
        append(store_url, bad)
    assert untouched(store_url) == before


def test_a_store_of_a_narrow_scale_is_rebuilt_with_its_rating_scale(
        tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    rows = _four_point(history(SEED + 11, organisations=("a",)))
    store, new, reference = (str(tmp_path / f"{n}.sqlite") for n in ("s", "new", "ref"))
    build(store, rows)
    assert cli.main(["rebuild", store, "-o", new, "--rating-scale", "1", "4", "-q"]) == 0
    assert capsys.readouterr().err == ""          # rescaled: no pair in the dead zone
    build(reference, rows, rating_scale=(1, 4))
    same_tables(dump(new), dump(reference))
    # The narrow store itself: each of its runs says what its ratings do.
    assert cli.main(["rebuild", store, "-o", str(tmp_path / "again.sqlite"), "-q"]) == 0
    assert capsys.readouterr().err.startswith(
        "velkor-replay: warning: organisation a: the skill, teamwork and aggregate ratings "
        "span 5 or less, the engine's dead zone")


def test_an_organisations_own_scale_explains_its_scores(store_url: str) -> None:
    # The pairs made again for an explanation start from the organisation's own bounds,
    # as its replay did: they are the kept ones, bit for bit.
    build(store_url, history(SEED + 8, organisations=("a",)))
    scale = {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
             for m, v in (("min", 0.0), ("max", 10.0))}
    c_rows = [(*r[:7], *(v / 10 for v in r[7:]))
              for r in history(SEED + 9, organisations=("c",), dates=3, per_date=60)]
    # Members that start apart: their distance is measured in units of the range.
    runs.run(store_url, reviews_table(c_rows), initial_scores(("c",)), mode="append",
             bounds=scale, threshold=0.01)
    first = min(r[1] for r in c_rows)
    updated = sorted({r[2] for r in dump(store_url, "c")["velkor_scores"] if r[1] == first})
    assert updated
    for member in updated:
        kept = velkor_replay.explain(store_url, member, first, organisation="c")
        again = velkor_replay.explain(store_url, member, first, organisation="c", recompute=True)
        assert kept.recomputed == (False,) and again.recomputed == (True,)
        assert kept.pairs.num_rows and repr(kept.pairs.to_pylist()) == repr(
            again.pairs.to_pylist())


@pytest.mark.parametrize(("org", "kw", "message"), [
    ("a", {"bounds": {"max_skill": 5.0}},
     "--max-skill 5.0 differs from the store's 100.0 for organisation a"),
    ("c", {"bounds": {"max_skill": 6.0}},
     "--max-skill 6.0 differs from the store's 5.0 for organisation c"),
    ("c", {"threshold": 0.5}, "--threshold 0.5 differs from the store's 0.025 for organisation c"),
    ("new", {"rank_by": "skill"}, "it is a setting of the whole store"),
    ("new", {"exploded": False}, "it is a setting of the whole store"),
    ("new", {"bounds": {"min_skill": 200.0}}, "min_skill .* is above max_skill"),
    ("a", {"rating_scale": (1, 5)}, "organisation a in .* holds ratings replayed as given, "
                                    "without a rating scale"),
    ("new", {"rating_scale": (5, 1)}, "rating scale 5.0 to 1.0: give two finite numbers"),
    ("new", {"rating_scale": (1, float("inf"))}, "rating scale 1.0 to inf: give two finite"),
])
def test_an_organisations_settings_are_checked(store_url: str, org: str, kw: dict[str, Any],
                                               message: str) -> None:
    rows = history(SEED + 6, organisations=("a", "c"))
    build(store_url, [r for r in rows if r[0] == "a"])
    append(store_url, [r for r in rows if r[0] == "c"][:50], bounds={"max_skill": 5.0},
           threshold=0.025)
    before = untouched(store_url)
    week = [(org, *r[1:]) for r in rows if r[0] == "c"][50:]
    with pytest.raises(UsageError, match=message):
        append(store_url, week, **kw)
    assert untouched(store_url) == before


def _old_store(target: str, tmp_path: pathlib.Path) -> None:
    """The schema-2 store of today's main at ``target``: the file copied, or its rows
    written into a PostgreSQL database or a DuckDB file with the same tables (their
    layout is unchanged since version 2)."""
    if not is_postgres(target) and not is_duckdb(target):
        shutil.copyfile(OLD_STORE, target)
        return
    plain = tmp_path / "old.sqlite"
    shutil.copyfile(OLD_STORE, plain)
    source = open_store(str(plain))
    with source.session():
        tables = {name: source.read(name) for name in TABLES if name in source.tables()}
    other = open_store(target)
    with other.session(), other.transaction():
        other.create_tables()
        for name, table in tables.items():
            other.append(name, table)


@pytest.mark.parametrize("first_write", ["append", "remove"])
def test_a_store_made_before_organisations_had_settings_is_upgraded(
        store_url: str, tmp_path: pathlib.Path, first_write: str) -> None:
    rows = history(**OLD_ROWS)
    old, rest = [r for r in rows if r[1] < OLD_CUT], [r for r in rows if r[1] >= OLD_CUT]
    _old_store(store_url, tmp_path)
    assert meta(store_url)["schema_version"] == "2"
    before = untouched(store_url)
    # Read as it is: dry runs leave it as it was, byte for byte; runs that change
    # nothing leave it at version 2 with its rows as they were (an SQLite store may
    # move to the write-ahead log on the way).
    assert append(store_url, old[:40], dry_run=True).skipped == 40
    assert runs.remove(store_url, first=OLD_CUT - dt.timedelta(days=7), dry_run=True).removed
    assert untouched(store_url) == before
    rows_before = dump(store_url)
    assert not append(store_url, old[:40]).changed
    assert not runs.remove(store_url, first=OLD_CUT).changed
    assert dump(store_url) == rows_before
    assert meta(store_url)["schema_version"] == "2"
    gone: list[Any] = []
    if first_write == "remove":
        # The old store's last week taken out by the first run that writes.
        gone = [r for r in old if r[1] >= OLD_CUT - dt.timedelta(days=7)]
        assert runs.remove(store_url, first=OLD_CUT - dt.timedelta(days=7)).removed == len(gone)
        assert meta(store_url)["schema_version"] == str(SCHEMA_VERSION)
    scale = {"max_skill": 10.0, "max_teamwork": 10.0, "max_aggregate": 10.0}
    c_rows = [("c", *r[1:7], *(v / 10 for v in r[7:])) for r in rows if r[0] == "a"]
    append(store_url, rest)
    append(store_url, c_rows, bounds=scale, threshold=0.01)
    assert meta(store_url) == {"schema_version": str(SCHEMA_VERSION),
                               "velkor_version": tool_version()}
    reference = str(tmp_path / "reference.sqlite")
    build(reference, [r for r in rows if r not in gone], OLD_INITIAL)
    append(reference, c_rows, bounds=scale, threshold=0.01)
    same_tables(dump(store_url), dump(reference))


def test_removing_from_a_store_of_schema_version_1_upgrades_it(tmp_path: pathlib.Path) -> None:
    rows = history(SEED, organisations=("", "b"))
    a, bad = weeks(rows, 10)
    store, reference = str(tmp_path / "old.sqlite"), str(tmp_path / "reference.sqlite")
    build(store, rows)
    con = sqlite3.connect(store)    # what the tool's first schema wrote
    with con:
        con.execute('DROP TABLE "velkor_trend_state"')
        con.execute("UPDATE velkor_meta SET value = '1' WHERE key = 'schema_version'")
    con.close()
    runs.remove(store, reviews_table(bad))
    assert meta(store)["schema_version"] == str(SCHEMA_VERSION)
    build(reference, a)
    got, want = dump(store), dump(reference)
    # The averages of members no run needed are rebuilt when a run needs them.
    carried = got.pop("velkor_trend_state")
    want_state = set(want.pop("velkor_trend_state"))
    assert carried and set(carried) <= want_state
    same_tables(got, want)


# --------------------------------------------------------------------------- versions


@pytest.mark.parametrize("run", ["append", "append nothing new", "dry run", "replace",
                                 "remove", "rebuild"])
def test_a_store_of_a_newer_version_is_refused_naming_both(store_url: str,
                                                          tmp_path: pathlib.Path,
                                                          run: str) -> None:
    rows = history(SEED)
    build(store_url, rows[:100])
    set_meta(store_url, schema_version=str(SCHEMA_VERSION + 1), velkor_version="9.9.0")
    if store_url.endswith(".sqlite"):
        # Left as it is: not even put in the write-ahead log, as a store that is taken is.
        con = sqlite3.connect(store_url)
        assert con.execute("PRAGMA journal_mode = DELETE").fetchone()[0] == "delete"
        con.close()
    before = untouched(store_url)
    calls = {
        "append": lambda: append(store_url, rows[100:]),
        "append nothing new": lambda: append(store_url, rows[:10]),
        "dry run": lambda: append(store_url, rows[100:], dry_run=True),
        "replace": lambda: runs.run(store_url, reviews_table(rows), mode="replace"),
        "remove": lambda: runs.remove(store_url, first=rows[0][1]),
        "rebuild": lambda: runs.rebuild(store_url, str(tmp_path / "new.sqlite")),
    }
    with pytest.raises(StoreError) as info:
        calls[run]()
    text = str(info.value)
    assert f"schema version {SCHEMA_VERSION + 1}" in text and "velkor 9.9.0" in text
    assert f"velkor-replay {tool_version()}" in text and f"versions 1 to {SCHEMA_VERSION}" in text
    assert untouched(store_url) == before and not (tmp_path / "new.sqlite").exists()


@pytest.mark.parametrize(("run", "writes"), [
    (lambda t, rows: append(t, rows[:20]), False),
    (lambda t, rows: runs.remove(t, first=dt.date(2030, 1, 1)), False),
    (lambda t, rows: append(t, rows[20:], dry_run=True), False),
    (lambda t, rows: append(t, rows[20:]), True),
    (lambda t, rows: append(t, [changed(rows[3], 1.5)], replace_changed=True), True),
    (lambda t, rows: runs.remove(t, first=rows[10][1]), True),
    (lambda t, rows: runs.run(t, reviews_table(rows), mode="replace", bounds=BOUNDS), True),
], ids=["nothing new", "nothing to remove", "dry run", "append", "replace changed", "remove",
        "replace"])
def test_every_run_that_writes_records_the_tools_version(store_url: str, run: Any,
                                                         writes: bool) -> None:
    rows = history(SEED)
    build(store_url, rows[: len(rows) // 2])
    set_meta(store_url, velkor_version="0.0.1")
    run(store_url, rows)
    assert meta(store_url) == {"schema_version": str(SCHEMA_VERSION),
                               "velkor_version": tool_version() if writes else "0.0.1"}


@pytest.mark.parametrize("command", [[], ["show"], ["explain"], ["report"], ["remove"],
                                     ["rebuild"], ["verify"]])
def test_every_help_names_the_kinds_of_store(capsys: pytest.CaptureFixture[str],
                                             command: list[str]) -> None:
    if command:
        assert cli.main([*command, "--help"]) == 0
    else:
        with pytest.raises(SystemExit):
            cli.build_parser().parse_args(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    for kind in ("SQLite", "DuckDB", "postgresql://"):
        assert kind in text, (command, kind)


def test_help_names_the_changes_to_a_store(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit):
        cli.build_parser().parse_args(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert "velkor-replay remove STORE [REVIEWS]" in text and "velkor-replay rebuild STORE" in text
    assert "--dry-run" in text and "--version" in text
    for word in ("remove", "rebuild"):
        assert cli.main([word, "--help"]) == 0
        assert f"usage: velkor-replay {word}" in capsys.readouterr().out
        assert cli.main([word]) == 2
        assert f"usage: velkor-replay {word}" in capsys.readouterr().err


def test_version_option(capsys: pytest.CaptureFixture[str]) -> None:
    import velkor

    assert cli.main(["--version"]) == 0
    out, err = capsys.readouterr()
    tool, module = out.splitlines()
    assert tool.startswith(f"velkor-replay {tool_version()} (store schema version "
                           f"{SCHEMA_VERSION}; ")
    assert module == f"velkor {tool_version()} ({velkor.__file__})" and err == ""


def test_one_version_string_everywhere() -> None:
    # The package's metadata, the command's --version (above) and the newest entry of
    # the changelog name one version; a wheel's name is made from the metadata.
    import importlib.metadata
    import re

    from conftest import ROOT

    version = importlib.metadata.version("velkor")
    assert tool_version() == version
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    assert re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1) == version
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    newest = re.search(r"^## \[(\d+\.\d+\.\d+[^\]]*)\]", changelog, re.M)
    assert newest is not None and newest.group(1) == version
