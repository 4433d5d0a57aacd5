"""Explanations and the read-only views of a store, on every backend.

The reference is the plain-Python model: ``oracle.replay`` of the same history
gives every date's changes and compared pairs. Each history is stored twice:
built in one run with the compared pairs kept (``exploded``), and built in two
runs (late reviews in the second) without them, so that each explanation is
read once and recomputed once; both must be the reference's rows, bit for bit.
"""

from __future__ import annotations

import contextlib
import csv
import datetime as dt
import hashlib
import io
import json
import math
import os
import pathlib
import random
import re
import secrets
import sqlite3
import struct
from typing import Any

import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

import oracle
from conftest import BOUNDS, history, reviews_table

import velkor_replay
from reference.engine import RefPeerRank, RefRow
from velkor_replay import cli
from velkor_replay.errors import StoreError, UsageError
from velkor_replay.store import SCHEMA_VERSION
from velkor_replay import runs as _sync
from velkor_replay.views.format import table_json

SEED = 20240917
ORGS = ("acme", "bolt", "7")
DIMS = ("skill", "teamwork", "aggregate")
ROW_FIELDS = oracle.ROW_FIELDS
FIRST = dt.date(2024, 1, 1)


def bits(x: Any) -> Any:
    return struct.pack("<d", x) if isinstance(x, float) else x


def exact(rows: list[dict[str, Any]], keys: tuple[str, ...] | None = None) -> list[tuple[Any, ...]]:
    """Rows as tuples (of ``keys``, else every key), floats as their 8 bytes."""
    return [tuple(bits(r[k]) for k in (keys or tuple(r))) for r in rows]


# --------------------------------------------------------------------------- the histories


def initial_rows(seed: int) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    return [{"organisation_id": org, "to_member_id": m, "date": dt.date(2023, 12, 31),
             **{d: rng.choice([50.0, -0.0, rng.uniform(0, 100)]) for d in DIMS}}
            for org in ORGS for m in range(0, 12, 2)]


def initial_table(rows: list[dict[str, Any]]) -> pa.Table:
    return pa.table({
        "organisation_id": pa.array([r["organisation_id"] for r in rows], pa.string()),
        "to_member_id": pa.array([r["to_member_id"] for r in rows], pa.uint32()),
        "date": pa.array([r["date"] for r in rows], pa.date32()),
        **{d: pa.array([r[d] for r in rows], pa.float64()) for d in DIMS}})


def as_dicts(rows: list[tuple[Any, ...]]) -> list[dict[str, Any]]:
    names = ("organisation_id", "date", "cycle", "content_type_id", "from_member_id",
             "to_member_id", "id", *DIMS)
    return [dict(zip(names, r)) for r in rows]


class Stores:
    """One history stored twice (pairs kept / recomputed) and its reference replay."""

    def __init__(self, kept: str, plain: str, schema: dict[str, str | None],
                 rows: list[tuple[Any, ...]], initial: list[dict[str, Any]]) -> None:
        self.kept, self.plain, self.schema = kept, plain, schema
        self.rows = rows
        self.ref = oracle.replay(as_dicts(rows), initial, {"bounds": BOUNDS})

    def org(self, org: str) -> oracle.OrgOracle:
        return self.ref.organisations[org]

    def explain(self, which: str, member: int, date: Any = None, **kw: Any) -> Any:
        target = self.kept if which == "kept" else self.plain
        return velkor_replay.explain(target, member, date, schema=self.schema[which], **kw)

    def view(self, fn: Any, *args: Any, which: str = "plain", **kw: Any) -> pa.Table:
        target = self.kept if which == "kept" else self.plain
        return fn(target, *args, schema=self.schema[which], **kw)


def make_stores(kept: str, plain: str, schema: dict[str, str | None], seed: int = SEED
                ) -> Stores:
    data = history(seed, organisations=ORGS, members=12, dates=12, per_date=16)
    late = set(range(20, len(data) * 2 // 3, 9))
    first = [r for i, r in enumerate(data) if i not in late]
    second = [r for i, r in enumerate(data) if i in late]
    init = initial_rows(seed)
    _sync.run(kept, reviews_table(first + second), initial_table(init), bounds=BOUNDS,
              exploded=True, schema=schema["kept"])
    _sync.run(plain, reviews_table(first), initial_table(init), bounds=BOUNDS,
              schema=schema["plain"])
    _sync.run(plain, reviews_table(second), mode="append", schema=schema["plain"])
    return Stores(kept, plain, schema, first + second, init)


@pytest.fixture(params=["sqlite", "postgres"])
def stores(request: pytest.FixtureRequest, tmp_path: pathlib.Path) -> Stores:
    if request.param == "sqlite":
        return make_stores(str(tmp_path / "kept.sqlite"), str(tmp_path / "plain.sqlite"),
                           {"kept": None, "plain": None})
    url = request.getfixturevalue("pg_url")
    return make_stores(url, url, {"kept": "kept", "plain": "plain"})


@pytest.fixture(scope="module")
def sqlite_stores(tmp_path_factory: pytest.TempPathFactory) -> Stores:
    """SQLite stores shared by the tests that only read them."""
    folder = tmp_path_factory.mktemp("explain")
    return make_stores(str(folder / "kept.sqlite"), str(folder / "plain.sqlite"),
                       {"kept": None, "plain": None})


# --------------------------------------------------------------------------- the reference


def ref_updates(org: oracle.OrgOracle, member: int) -> list[dict[str, Any]]:
    return [s for s in org.scores if s["to_member_id"] == member]


def ref_before(stores: Stores, org: str, member: int, day: dt.date) -> tuple[float, ...]:
    earlier = [s for s in ref_updates(stores.org(org), member) if s["date"] < day]
    if earlier:
        return tuple(earlier[-1][d] for d in DIMS)
    for s in initial_rows(SEED):
        if s["organisation_id"] == org and s["to_member_id"] == member:
            return tuple(s[d] for d in DIMS)
    return (0.0, 0.0, 0.0)


def ref_pairs(org: oracle.OrgOracle, member: int, day: dt.date) -> list[dict[str, Any]]:
    return [r for r in org.exploded if r["date"] == day
            and member in (r["to_member_id_1"], r["to_member_id_2"])]


def sample_members(stores: Stores, org: str, k: int = 4) -> list[int]:
    updated = sorted({s["to_member_id"] for s in stores.org(org).scores})
    return random.Random(f"{SEED}{org}").sample(updated, k)


# --------------------------------------------------------------------------- explanations


def test_every_change_explained_both_ways(stores: Stores) -> None:
    explained = 0
    for org in ORGS:
        ref = stores.org(org)
        for member in sample_members(stores, org):
            kept = stores.explain("kept", member, organisation=org, since=FIRST)
            plain = stores.explain("plain", member, organisation=org, since=FIRST)
            assert kept.recomputed == (False,) * len(kept.dates)
            assert plain.recomputed == (True,) * len(plain.dates)
            # Read and recomputed: the same explanation, bit for bit.
            for name in ("before", "after", "changes", "pairs", "sums", "reviews"):
                assert exact(getattr(kept, name).to_pylist()) == \
                    exact(getattr(plain, name).to_pylist()), (org, member, name)
            updates = ref_updates(ref, member)
            assert list(plain.dates) == [u["date"] for u in updates]
            assert exact(plain.after.to_pylist()) == exact(updates)
            assert exact(plain.changes.to_pylist()) == exact(
                [c for c in ref.changes if c["to_member_id"] == member])
            pairs = [p for u in updates for p in ref_pairs(ref, member, u["date"])]
            assert exact(plain.pairs.to_pylist()) == exact(pairs)
            for b, u in zip(plain.before.to_pylist(), updates):
                assert exact([b], DIMS) == [tuple(map(bits, ref_before(stores, org, member,
                                                                       u["date"])))]
            explained += len(updates)
    assert explained > 30


def test_the_explanation_adds_up(sqlite_stores: Stores) -> None:
    """The reference model's own accumulation of the pairs gives the stored changes, and
    the score before plus the changes, in order, the stored score."""
    e = sqlite_stores.explain("plain", 3, organisation="acme", since=FIRST)
    assert e.dates
    for day, before, after in zip(e.dates, e.before.to_pylist(), e.after.to_pylist()):
        pairs = [p for p in e.pairs.to_pylist() if p["date"] == day]
        rows = [RefRow(*(p[f] for f in ROW_FIELDS)) for p in pairs]
        deltas = [d for d in RefPeerRank.accumulate(rows) if d.to_member_id == 3]
        changes = [c for c in e.changes.to_pylist() if c["date"] == day]
        assert [(d.survey_request_id, *(bits(getattr(d, k)) for k in DIMS)) for d in deltas] == \
            [(c["survey_request_id"], *(bits(c[k]) for k in DIMS)) for c in changes]
        sums = [s for s in e.sums.to_pylist() if s["date"] == day]
        assert [tuple(bits(math.cbrt(s[k])) for k in DIMS) for s in sums] == \
            [tuple(bits(c[k]) for k in DIMS) for c in changes]
        for k in DIMS:
            score = before[k]
            for c in changes:
                score = score + c[k]
            assert bits(score) == bits(after[k])
            assert bits(after[k] - before[k]) == bits(after[f"{k}_change"])


@pytest.mark.parametrize("which", ["kept", "plain"])
def test_one_date_and_the_last_update(sqlite_stores: Stores, which: str) -> None:
    ref = sqlite_stores.org("bolt")
    member = sample_members(sqlite_stores, "bolt", 1)[0]
    updates = ref_updates(ref, member)
    middle = updates[len(updates) // 2]
    one = sqlite_stores.explain(which, member, middle["date"].isoformat(), organisation="bolt")
    assert one.dates == (middle["date"],)
    assert exact(one.pairs.to_pylist()) == exact(ref_pairs(ref, member, middle["date"]))
    last = sqlite_stores.explain(which, member, organisation="bolt")
    assert last.dates == (updates[-1]["date"],)
    since = sqlite_stores.explain(which, member, organisation="bolt", since=middle["date"])
    assert list(since.dates) == [u["date"] for u in updates if u["date"] >= middle["date"]]


def test_kept_rows_checked_by_recomputing(sqlite_stores: Stores) -> None:
    read = sqlite_stores.explain("kept", 5, organisation="7", since=FIRST)
    again = sqlite_stores.explain("kept", 5, organisation="7", since=FIRST, recompute=True)
    assert set(again.recomputed) == {True} and set(read.recomputed) == {False}
    assert exact(read.pairs.to_pylist()) == exact(again.pairs.to_pylist())


def test_keep_file_order_runs_of_one_reviewer_apart(tmp_path: pathlib.Path) -> None:
    """In file order one reviewer's reviews can form two runs of the same key on a date;
    recomputing only the member's runs must not join them."""
    day, cycle = dt.date(2024, 3, 4), dt.date(2024, 3, 1)
    rows = [("", day, cycle, 1, 9, 1, 100, 80.0, 10.0, 50.0),
            ("", day, cycle, 1, 9, 2, 101, 20.0, 90.0, 55.0),
            ("", day, cycle, 1, 8, 3, 102, 60.0, 40.0, 60.0),    # another reviewer between
            ("", day, cycle, 1, 8, 4, 103, 30.0, 70.0, 45.0),
            ("", day, cycle, 1, 9, 1, 104, 95.0, 5.0, 10.0),     # reviewer 9 again
            ("", day, cycle, 1, 9, 5, 105, 15.0, 85.0, 70.0)]
    kept, plain = str(tmp_path / "k.sqlite"), str(tmp_path / "p.sqlite")
    for target, exploded in ((kept, True), (plain, False)):
        _sync.run(target, reviews_table(rows), bounds=BOUNDS, keep_file_order=True,
                  exploded=exploded)
    ref = oracle.replay(as_dicts(rows), [], {"bounds": BOUNDS, "keep_file_order": True})
    e = velkor_replay.explain(plain, 1, day)
    assert e.recomputed == (True,)
    expected = ref_pairs(ref.organisations[""], 1, day)
    assert [p["row"] for p in expected] == [0, 2]
    assert exact(e.pairs.to_pylist()) == exact(expected)
    assert exact(velkor_replay.explain(kept, 1, day).pairs.to_pylist()) == exact(expected)


@pytest.mark.parametrize(("whole", "part"), [(0, 1), (10, 3), (10, 40)])
def test_a_large_run_recomputed_in_parts(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch,
                                         whole: int, part: int) -> None:
    """A run of many pairs is recomputed in parts (the member's reviews, the extremes
    and some of the others): the same pairs, places and sums as the run's own."""
    import importlib

    explaining = importlib.import_module("velkor_replay.views.explain")

    rng = random.Random(SEED)
    day, cycle = dt.date(2024, 4, 1), dt.date(2024, 4, 1)
    rows = [("", dt.date(2024, 3, 25), cycle, 1, 3, m, 10 + m, *(rng.uniform(0, 100)
                                                              for _ in DIMS))
            for m in range(12)]
    for k in range(45):   # reviewer 2's one run: 990 pairs; ties, -0.0 and extremes twice
        rows.append(("", day, cycle, 1, 2, rng.randrange(12), 100 + k,
                     *(rng.choice([-0.0, 0.0, 100.0, 50.0, rng.uniform(0, 100)])
                       for _ in DIMS)))
    rows.append(("", day, cycle, 2, 5, 4, 200, 10.0, 20.0, 30.0))   # another run
    rows.append(("", day, cycle, 2, 5, 7, 201, 90.0, 80.0, 70.0))
    plain = str(tmp_path / "p.sqlite")
    _sync.run(plain, reviews_table(rows), bounds=BOUNDS)
    ref = oracle.replay(as_dicts(rows), [], {"bounds": BOUNDS}).organisations[""]
    monkeypatch.setattr(explaining, "WHOLE_RUN_PAIRS", whole)
    monkeypatch.setattr(explaining, "PART_REVIEWS", part)
    for member in range(12):
        if not any(s["to_member_id"] == member and s["date"] == day for s in ref.scores):
            continue
        e = velkor_replay.explain(plain, member, day)
        assert exact(e.pairs.to_pylist()) == exact(ref_pairs(ref, member, day)), member
        assert exact(e.changes.to_pylist()) == exact(
            [c for c in ref.changes if c["to_member_id"] == member and c["date"] == day])


def test_reads_grow_with_the_date_not_the_history(sqlite_stores: Stores,
                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    """Recomputing one date reads that date's reviews, its member's rows and one row per
    member of the runs involved, never a table's history."""
    from velkor_replay.store.sqlite import SQLiteBackend

    read: list[tuple[str, int]] = []
    for name in ("read", "latest"):
        original = getattr(SQLiteBackend, name)

        def counting(self: Any, table: str, *a: Any, _f: Any = original, **kw: Any) -> pa.Table:
            out = _f(self, table, *a, **kw)
            read.append((table, out.num_rows))
            return out
        monkeypatch.setattr(SQLiteBackend, name, counting)
    ref = sqlite_stores.org("acme")
    member = sample_members(sqlite_stores, "acme", 1)[0]
    day = ref_updates(ref, member)[-1]["date"]
    e = sqlite_stores.explain("plain", member, day, organisation="acme")
    assert e.pairs.num_rows
    todays = [r for r in sqlite_stores.rows if r[0] == "acme" and r[1] == day]
    per_table: dict[str, int] = {}
    for table, n in read:
        per_table[table] = per_table.get(table, 0) + n
    assert per_table.get("velkor_reviews", 0) == len(todays)
    assert per_table.get("velkor_scores", 0) <= 12 + 2       # one per member at most
    assert per_table.get("velkor_dates", 0) <= 3
    assert sum(per_table.values()) < 3 * len(todays) + 40


@pytest.mark.parametrize("edit", [
    # one change off by a little
    "UPDATE velkor_changes SET skill = skill + 1e-9 WHERE organisation_id = 'acme' AND "
    "to_member_id = ? AND date = ? AND position = 0",
    # a score and its change raised alike: the change still leads from the score before,
    # but no longer to the changes' sum
    "UPDATE velkor_scores SET skill = skill + 1, skill_change = skill_change + 1 WHERE "
    "organisation_id = 'acme' AND to_member_id = ? AND date = ?",
])
def test_a_damaged_store_does_not_add_up(tmp_path: pathlib.Path, edit: str) -> None:
    stores = make_stores(str(tmp_path / "k.sqlite"), str(tmp_path / "p.sqlite"),
                         {"kept": None, "plain": None})
    member = sample_members(stores, "acme", 1)[0]
    day = ref_updates(stores.org("acme"), member)[0]["date"].isoformat()
    for target in (stores.kept, stores.plain):
        with sqlite3.connect(target) as con:
            assert con.execute(edit, (member, day)).rowcount == 1
        with pytest.raises(StoreError, match="do not add up") as info:
            velkor_replay.explain(target, member, day, organisation="acme")
        # What disagrees, and the way out; no cause is guessed and nothing is dropped.
        said = str(info.value)
        assert f"member {member}" in said and day in said, said
        assert f"'velkor-replay verify {target}'" in said, said
        assert f"'velkor-replay rebuild {target} -o NEW'" in said, said
        assert "--replace" not in said and "outside" not in said, said


# --------------------------------------------------------------------------- machine formats


def test_json_and_csv_carry_every_bit(sqlite_stores: Stores) -> None:
    e = sqlite_stores.explain("plain", 4, organisation="acme", since=FIRST)
    doc = json.loads(e.to_json())
    pairs = [{**p, "date": d["date"]} for d in doc["dates"] for c in d["changes"]
             for p in c["pairs"]]
    mine = {(p["date"].isoformat(), p["row"]): p for p in e.pairs.to_pylist()}
    weights = tuple(f for f in ROW_FIELDS if f.startswith(DIMS))
    # (a pair of two reviews of the member stands under both changes)
    assert {(p["date"], p["row"]) for p in pairs} == {(p["date"].isoformat(), p["row"])
                                                      for p in e.pairs.to_pylist()}
    for p in pairs:
        assert exact([p], weights) == exact([mine[(p["date"], p["row"])]], weights)
    assert [tuple(bits(c["added"][k]) for k in DIMS) for d in doc["dates"]
            for c in d["changes"]] == [tuple(bits(c[k]) for k in DIMS)
                                       for c in e.changes.to_pylist()]
    schema = velkor_replay.store.arrow_schema("velkor_exploded_rows")
    back = pacsv.read_csv(io.BytesIO(e.to_csv("pairs").encode()),
                          convert_options=pacsv.ConvertOptions(column_types=schema))
    assert exact(back.to_pylist()) == exact(e.pairs.to_pylist())
    # Signed zeros survive both (the histories rate some reviews -0.0).
    zeros = [p for p in e.pairs.to_pylist() for k in p if isinstance(p[k], float)
             and p[k] == 0.0 and math.copysign(1.0, p[k]) < 0]
    assert zeros, "the history should give a pair a -0.0"
    assert "-0.0" in e.to_json()
    ranking = sqlite_stores.view(velkor_replay.ranking)
    back = json.loads(table_json(ranking))
    for row in back:
        row["date"] = dt.date.fromisoformat(row["date"])
    assert exact(back) == exact(ranking.to_pylist())


# (organisation id, as a spreadsheet is to see it in the CSV of a view)
SPREADSHEET_IDS = [
    ('=HYPERLINK("http://x","y")', "'=HYPERLINK(\"http://x\",\"y\")"),
    ("+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"), ("-2+3", "'-2+3"), ("@SUM(A1)", "'@SUM(A1)"),
    ("\tx", "'\tx"), ("\rx", "'\rx"), ("-1", "-1"), ("a,b", "a,b"), ("plain", "plain"),
]


def test_csv_of_a_view_runs_no_formula_in_a_spreadsheet(
        tmp_path: pathlib.Path, capsys: pytest.CaptureFixture[str]) -> None:
    # An id that a spreadsheet would run as a formula is written after a "'" (text, for
    # it); a number is not, and no number is ever quoted. An export keeps it as it is.
    orgs = tuple(org for org, _ in SPREADSHEET_IDS)
    store = str(tmp_path / "s.sqlite")
    reviews = reviews_table(history(SEED, organisations=orgs, members=4, dates=3, per_date=24))
    _sync.run(store, reviews, bounds=BOUNDS)
    capsys.readouterr()
    for org, shown in SPREADSHEET_IDS:
        for view in (["ranking"], ["rising"], ["member", "1"]):
            status, out, err = run(["show", store, *view, f"--organisation={org}",
                                    "--format", "csv"], capsys)
            assert status == 0, err
            rows = list(csv.reader(io.StringIO(out, newline="")))
            assert rows[0][0] == "organisation_id", out
            assert {row[0] for row in rows[1:]} <= {shown}, (view, out)
            assert len(rows) > 1 or view == ["rising"]
            for line in out.splitlines()[1:]:   # text quoted, numbers never
                assert not re.search(r'(^|,)"[-+0-9.e]*"(,|$)', line.split('",', 1)[-1]), line
    from velkor_replay.exports import write_export

    backend = velkor_replay.open_store(store, read_only=True)
    with backend.session():
        write_export(tmp_path / "o.csv", {"members": backend.read("velkor_members")})
    back = pacsv.read_csv(tmp_path / "o.csv" / "members.csv",
                          parse_options=pacsv.ParseOptions(newlines_in_values=True),
                          convert_options=pacsv.ConvertOptions(
                              column_types={"organisation_id": pa.string()},
                              strings_can_be_null=False))
    assert set(back.column("organisation_id").to_pylist()) == set(orgs)


def test_text_is_aligned_and_rounded(sqlite_stores: Stores) -> None:
    e = sqlite_stores.explain("plain", 4, organisation="acme")
    text = e.to_text()
    before = e.before.to_pylist()[0]
    assert f"{before['skill']:.3f}" in text
    assert f"Member 4 of organisation 'acme', in {sqlite_stores.plain}" in text
    header = next(line for line in text.splitlines() if "with review" in line)
    first = text.splitlines()[text.splitlines().index(header) + 1]
    # The numbers of a pair stand under their headers' right ends.
    assert len(first) == len(header)


# --------------------------------------------------------------------------- the show views


@pytest.mark.parametrize(("percentiles", "shown"), [
    # The top three of 300 members: one decimal keeps them apart, and only the top is 100.
    ([100.0, 29800 / 299, 29700 / 299, 50.0], ["100.0", "99.6", "99.3", "50.0"]),
    ([100.0, 98.30508474576271, 96.61016949152543, 0.0], ["100", "98", "96", "0"]),
    ([100.0, 99.99999999, 99.9999999, 57.3], ["100.00", "99.99", "99.99", "57.30"]),
    ([99.5, 99.5, 20.0], ["99", "99", "20"]),      # tied at the top: equal, and not 100
])
def test_text_percentiles_keep_ranks_apart_and_only_the_top_reads_100(
        percentiles: list[float], shown: list[str]) -> None:
    from velkor_replay.views import format as fmt
    from velkor_replay.views.show import RANKING_SCHEMA

    n = len(percentiles)
    rows = [{"organisation_id": "", "rank": k + 1, "to_member_id": k + 1,
             "date": dt.date(2024, 1, 1), "skill": 1.0, "teamwork": 1.0, "aggregate": 1.0,
             "skill_percentile": 0.0, "teamwork_percentile": 0.0,
             "aggregate_percentile": p, "skill_trend": 0, "teamwork_trend": 0,
             "aggregate_trend": 0} for k, p in enumerate(percentiles)]
    text = fmt.ranking_text(pa.Table.from_pylist(rows, RANKING_SCHEMA), "aggregate", "Top")
    lines = text.splitlines()[2:2 + n]
    assert [line.split()[3] for line in lines] == shown, text


def ref_standing(stores: Stores, org: str, day: dt.date | None) -> dict[int, dict[str, Any]]:
    """Every member's scores and labels at the end of ``day`` (None: the last date)."""
    out: dict[int, dict[str, Any]] = {}
    for s in initial_rows(SEED):
        if s["organisation_id"] == org:
            out[s["to_member_id"]] = {**{d: s[d] for d in DIMS}, "date": s["date"],
                                      **{f"{d}_trend": 0 for d in DIMS}}
    for s in stores.org(org).scores:
        if day is None or s["date"] <= day:
            out[s["to_member_id"]] = s
    return out


def ref_percentile(values: dict[int, float], member: int) -> float:
    mine = values[member]
    others = [v for m, v in values.items() if m != member]
    if not others:
        return 100.0
    return 100.0 * (sum(v < mine for v in others) + 0.5 * sum(v == mine for v in others)) \
        / len(others)


def ref_ranking(standing: dict[int, dict[str, Any]], by: str = "aggregate") -> list[int]:
    return sorted(standing, key=lambda m: (-standing[m][by], m))


@pytest.mark.parametrize("as_of", [None, dt.date(2024, 2, 12), dt.date(2023, 12, 31)])
def test_ranking_now_and_as_of(stores: Stores, as_of: dt.date | None) -> None:
    table = stores.view(velkor_replay.ranking, as_of=as_of)
    assert table.column("organisation_id").to_pylist() == sorted(
        table.column("organisation_id").to_pylist())
    for org in ORGS:
        standing = ref_standing(stores, org, as_of)
        rows = [r for r in table.to_pylist() if r["organisation_id"] == org]
        assert [r["to_member_id"] for r in rows] == ref_ranking(standing)
        assert [r["rank"] for r in rows] == list(range(1, len(rows) + 1))
        for r in rows:
            m = r["to_member_id"]
            assert exact([r], DIMS) == exact([standing[m]], DIMS)
            for d in DIMS:
                values = {k: v[d] for k, v in standing.items()}
                assert r[f"{d}_percentile"] == pytest.approx(ref_percentile(values, m))
                assert r[f"{d}_trend"] == standing[m][f"{d}_trend"]
    top = stores.view(velkor_replay.ranking, organisation="bolt", top=3, bottom=2, as_of=as_of)
    order = ref_ranking(ref_standing(stores, "bolt", as_of))
    assert top.column("to_member_id").to_pylist() == order[:3] + order[::-1][:2]
    # Where the highest and the lowest overlap, each member is listed once: the highest,
    # then those left, lowest first.
    n = len(order)
    for k, low in ((n - 1, 2), (2, n), (n, n)) if n > 2 else ():
        both = stores.view(velkor_replay.ranking, organisation="bolt", top=k, bottom=low,
                           as_of=as_of)
        assert both.column("to_member_id").to_pylist() == order[:k] + order[k:][::-1], (k, low)


@pytest.mark.parametrize("by", DIMS)
def test_rising_and_falling_where_both_hold_members(tmp_path: pathlib.Path, by: str) -> None:
    """On a history whose members both rise and fall: the rising best first, the falling
    worst first, each in the order of the ranking by the same dimension."""
    target = str(tmp_path / "t.sqlite")
    velkor_replay.build(reviews_table(history(11, organisations=("acme",), members=12,
                                              dates=8, per_date=16)), target, bounds=BOUNDS,
                        threshold=1e-3)
    ranked = velkor_replay.ranking(target, by=by).to_pylist()
    order = {label: [r["to_member_id"] for r in ranked if r[f"{by}_trend"] == label]
             for label in (1, -1)}
    assert order[1] and order[-1]
    rising = velkor_replay.rising(target, by=by)
    falling = velkor_replay.falling(target, by=by)
    assert rising.column("to_member_id").to_pylist() == order[1]
    assert falling.column("to_member_id").to_pylist() == order[-1][::-1]
    assert velkor_replay.falling(target, by=by, top=1).column("to_member_id").to_pylist() == \
        order[-1][::-1][:1]
    assert exact(rising.to_pylist()) == exact([r for r in ranked if r[f"{by}_trend"] == 1])


def test_rising_falling_and_history(stores: Stores) -> None:
    day = dt.date(2024, 2, 19)
    for fn, label in ((velkor_replay.rising, 1), (velkor_replay.falling, -1)):
        table = stores.view(fn, organisation="acme", as_of=day, by="skill")
        standing = ref_standing(stores, "acme", day)
        order = [m for m in ref_ranking(standing, "skill")
                 if standing[m]["skill_trend"] == label]
        assert table.column("to_member_id").to_pylist() == (order if label > 0 else order[::-1])
    member = sample_members(stores, "7", 1)[0]
    history_table = stores.view(velkor_replay.member_history, member, organisation="7")
    updates = ref_updates(stores.org("7"), member)
    assert exact(history_table.select(list(updates[0])).to_pylist()) == exact(updates)
    for row in history_table.to_pylist():
        standing = ref_standing(stores, "7", row["date"])
        assert row["rank"] == ref_ranking(standing).index(member) + 1
        values = {k: v["teamwork"] for k, v in standing.items()}
        assert row["teamwork_percentile"] == pytest.approx(ref_percentile(values, member))


def test_movers_over_a_span(stores: Stores) -> None:
    first, last = dt.date(2024, 1, 29), dt.date(2024, 3, 4)
    table = stores.view(velkor_replay.movers, first, last, organisation="bolt")
    start = ref_standing(stores, "bolt", first - dt.timedelta(days=1))
    end = ref_standing(stores, "bolt", last)
    both = [m for m in end if m in start]
    change = {m: end[m]["aggregate"] - start[m]["aggregate"] for m in both}
    assert table.column("to_member_id").to_pylist() == sorted(both, key=lambda m: (-change[m], m))
    for r in table.to_pylist():
        m = r["to_member_id"]
        assert bits(r["aggregate_change"]) == bits(change[m])
        assert bits(r["skill_from"]) == bits(start[m]["skill"])
        assert r["rank_to"] == ref_ranking(end).index(m) + 1
    whole = stores.view(velkor_replay.movers, first)
    assert set(whole.column("organisation_id").to_pylist()) == set(ORGS)


# --------------------------------------------------------------------------- errors


def run(argv: list[str], capsys: pytest.CaptureFixture[str]) -> tuple[int, str, str]:
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize(("argv", "status", "says"), [
    (["explain", "{plain}", "999", "--organisation", "acme"], 2,
     r"no member 999 in organisation 'acme' \(members with the nearest ids: .*11"),
    (["explain", "{plain}", "3", "--organisation", "acne"], 2,
     r"no organisation 'acne' \(it holds 'acme', "),
    (["explain", "{plain}", "3"], 2, r"member 3 is in 3 organisations .*--organisation"),
    (["explain", "{plain}", "3", "2024-01-02", "--organisation", "acme"], 2,
     r"was not updated on 2024-01-02 \(no reviews of the organisation were processed on "
     r"that date\); its updates nearest it: before it 2024-01-01; after it 2024-01-29, "),
    (["explain", "{plain}", "3", "2025-05-01", "--organisation", "acme"], 2,
     r"its updates nearest it: before it \d{4}-\d\d-\d\d, "),
    (["explain", "{plain}", "3", "--since", "2030-01-01", "--organisation", "acme"], 2,
     r"no update on 2030-01-01 or later \(its last update: 2024-"),
    (["explain", "{plain}", "3", "2024-13-01", "--organisation", "acme"], 2,
     r"'2024-13-01' is not a date"),
    (["explain", "{plain}", "x3"], 2, r"member 'x3' is not a member id"),
    (["explain", "{plain}", "3", "2024-01-08", "--since", "2024-01-01"], 2,
     r"a date or --since, not both"),
    (["show", "{plain}", "ranking", "--organisation", "nobody"], 2, r"no organisation 'nobody'"),
    (["show", "{plain}", "movers", "--from", "2024-03-01", "--to", "2024-02-01"], 2,
     r"comes before --from"),
    (["show", "{plain}", "member", "77", "--organisation", "bolt"], 2, r"no member 77"),
    (["show", "{plain}", "ranking", "--as-of", "2023-12-30"], 2,    # the initial scores' day
     r"--as-of 2023-12-30 comes before the first date of the history, 2023-12-31: give a "
     r"date from it on"),
    (["show", "{plain}", "falling", "--as-of", "2020-01-01", "--organisation", "acme"], 2,
     r"--as-of 2020-01-01 comes before the first date of the history, 2023-12-31"),
    (["show", "{plain}", "movers", "--from", "2030-01-01"], 2,
     r"--from 2030-01-01 comes after the last date of the history, 2024-\d\d-\d\d: give a "
     r"date up to it"),
    (["explain", "{missing}", "3"], 2, r"missing\.sqlite: no such file"),
    (["explain", "{text}", "3"], 2, r"notes\.txt: is not a store \(not an SQLite database\)"),
    (["show", "{other}", "ranking"], 2, r"other\.sqlite: is not a store: it holds no velkor "
                                        r"tables"),
    (["show", "{folder}", "ranking"], 2, r"is a directory, not a store"),
])
def test_errors_name_what_is_near(sqlite_stores: Stores, tmp_path: pathlib.Path,
                                  capsys: pytest.CaptureFixture[str], argv: list[str],
                                  status: int, says: str) -> None:
    import re

    (tmp_path / "notes.txt").write_text("hello\n")
    sqlite3.connect(tmp_path / "other.sqlite").execute("CREATE TABLE employees (id)").close()
    names = {"plain": sqlite_stores.plain, "missing": str(tmp_path / "missing.sqlite"),
             "text": str(tmp_path / "notes.txt"), "other": str(tmp_path / "other.sqlite"),
             "folder": str(tmp_path)}
    got, out, err = run([a.format(**names) for a in argv], capsys)
    assert (got, out) == (status, "")
    assert err.startswith("velkor-replay: error: ") and err.count("\n") == 1
    assert re.search(says, err), err
    assert not (tmp_path / "missing.sqlite").exists()


def test_not_a_store_on_postgres(pg_url: str, capsys: pytest.CaptureFixture[str]) -> None:
    status, _, err = run(["show", pg_url, "ranking", "--schema", "nowhere"], capsys)
    assert status == 2 and "is not a store: it holds no velkor tables in schema 'nowhere'" in err
    password = pg_url.split("@", 1)[0].rsplit(":", 1)[1]
    assert password not in err


@pytest.mark.parametrize(("version", "works", "says"), [
    ("1", True, ""),
    ("2", True, ""),
    (str(SCHEMA_VERSION + 1), False, rf"newer velkor-replay .*store schema version "
                                     rf"{SCHEMA_VERSION + 1}\).* reads store schema versions "
                                     rf"1 to {SCHEMA_VERSION}: upgrade velkor"),
    ("0", False, r"schema version '0' is not one that velkor-replay writes"),
])
def test_older_and_newer_schemas(tmp_path: pathlib.Path, version: str, works: bool,
                                 says: str) -> None:
    target = str(tmp_path / "s.sqlite")
    rows = history(SEED, members=8, dates=5)
    _sync.run(target, reviews_table(rows), bounds=BOUNDS)
    with sqlite3.connect(target) as con:
        con.execute("UPDATE velkor_meta SET value = ? WHERE key = 'schema_version'", (version,))
        if version == "1":
            con.execute("DROP TABLE velkor_trend_state")
    if works:
        assert velkor_replay.ranking(target).num_rows
        assert velkor_replay.explain(target, 3).dates
    else:
        with pytest.raises(StoreError, match=says):
            velkor_replay.ranking(target)


# --------------------------------------------------------------------------- never writing


def every_view(target: str, schema: str | None, member: int, org: str) -> list[Any]:
    common = {"schema": schema}
    return [
        velkor_replay.explain(target, member, organisation=org, since=FIRST, **common),
        velkor_replay.ranking(target, as_of=dt.date(2024, 2, 1), **common),
        velkor_replay.ranking(target, top=2, bottom=2, **common),
        velkor_replay.member_history(target, member, organisation=org, **common),
        velkor_replay.rising(target, **common), velkor_replay.falling(target, **common),
        velkor_replay.movers(target, dt.date(2024, 2, 1), **common),
    ]


def file_state(path: str) -> tuple[Any, ...]:
    folder = pathlib.Path(path).parent
    st = os.stat(path)
    return (st.st_mtime_ns, st.st_size, hashlib.sha256(pathlib.Path(path).read_bytes()).digest(),
            sorted(p.name for p in folder.iterdir()))


def test_sqlite_views_never_write_and_read_beside_a_run(tmp_path: pathlib.Path,
                                                        capsys: pytest.CaptureFixture[str]
                                                        ) -> None:
    stores = make_stores(str(tmp_path / "k.sqlite"), str(tmp_path / "p.sqlite"),
                         {"kept": None, "plain": None})
    before = file_state(stores.plain)
    alone = every_view(stores.plain, None, 3, "acme")
    for argv in (["explain", stores.plain, "3", "--organisation", "acme", "--format", "json"],
                 ["show", stores.plain, "ranking", "--all"],
                 ["show", stores.plain, "movers", "--from", "2024-02-01", "--format", "csv"]):
        assert run(argv, capsys)[0] == 0
    assert file_state(stores.plain) == before
    # Another run's write transaction is open (its rows not committed): the views
    # read the committed state beside it, without waiting for it.
    writer = sqlite3.connect(stores.plain, isolation_level=None)
    try:
        writer.execute("BEGIN IMMEDIATE")
        writer.execute("UPDATE velkor_members SET aggregate = 1e9")
        writer.execute("DELETE FROM velkor_changes")
        beside = every_view(stores.plain, None, 3, "acme")
    finally:
        writer.execute("ROLLBACK")
        writer.close()
    for a, b in zip(alone, beside):
        tables = ([a.changes, a.pairs, a.after], [b.changes, b.pairs, b.after]) \
            if hasattr(a, "pairs") else ([a], [b])
        assert [exact(t.to_pylist()) for t in tables[0]] == \
            [exact(t.to_pylist()) for t in tables[1]]


def test_postgres_views_need_no_write_and_read_a_snapshot(pg_url: str) -> None:
    import psycopg
    from psycopg import sql

    from velkor_replay.store.postgres import lock_key

    stores = make_stores(pg_url, pg_url, {"kept": "kept", "plain": "plain"})
    alone = every_view(pg_url, "plain", 3, "acme")
    # A role that may only read the store's tables sees every view.
    # (roles belong to the whole server: each run names its own)
    role = f"velkor_reader_{secrets.token_hex(4)}"
    with psycopg.connect(pg_url, autocommit=True) as admin:
        admin.execute(f"CREATE ROLE {role} LOGIN PASSWORD 'reader-secret'")
        admin.execute(f"GRANT USAGE ON SCHEMA plain TO {role}")
        admin.execute(f"GRANT SELECT ON ALL TABLES IN SCHEMA plain TO {role}")
    reader_url = f"postgresql://{role}:reader-secret@" + pg_url.split("@", 1)[1]
    try:
        as_reader = every_view(reader_url, "plain", 3, "acme")
        # A run is under way: it holds the store's lock and has changed rows it has not
        # committed. The views neither wait for it nor see its rows.
        with psycopg.connect(pg_url) as run_conn:
            run_conn.execute("SELECT pg_advisory_xact_lock(%s)", (lock_key("plain"),))
            run_conn.execute(sql.SQL("UPDATE {}.velkor_members SET aggregate = 1e9").format(
                sql.Identifier("plain")))
            run_conn.execute(sql.SQL("DELETE FROM {}.velkor_changes").format(
                sql.Identifier("plain")))
            beside = every_view(reader_url, "plain", 3, "acme")
            run_conn.rollback()
    finally:
        with psycopg.connect(pg_url, autocommit=True) as admin:
            admin.execute(f"REVOKE ALL ON ALL TABLES IN SCHEMA plain FROM {role}")
            admin.execute(f"REVOKE ALL ON SCHEMA plain FROM {role}")
            admin.execute(f"DROP ROLE {role}")
    for views in (as_reader, beside):
        for a, b in zip(alone, views):
            tables = ([a.changes, a.pairs, a.after], [b.changes, b.pairs, b.after]) \
                if hasattr(a, "pairs") else ([a], [b])
            assert [exact(t.to_pylist()) for t in tables[0]] == \
                [exact(t.to_pylist()) for t in tables[1]]


def test_a_read_only_store_refuses_a_run(sqlite_stores: Stores) -> None:
    from velkor_replay.store import open_store

    backend = open_store(sqlite_stores.plain, read_only=True)
    with backend.session():
        with pytest.raises(StoreError, match="opened for reading only"):
            with backend.transaction():
                pass


# --------------------------------------------------------------------------- the command line


def test_commands_print_the_views(sqlite_stores: Stores,
                                  capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = run(["explain", sqlite_stores.kept, "3", "--organisation", "acme"], capsys)
    assert status == 0 and err == ""
    assert "pairs as the store kept them" in out and "Change 1 of" in out
    status, out, _ = run(["explain", sqlite_stores.plain, "3", "--organisation", "acme",
                          "--format", "csv", "--table", "scores"], capsys)
    assert status == 0 and out.startswith('"organisation_id","date","to_member_id",'
                                          '"skill_before"')
    status, out, _ = run(["show", sqlite_stores.plain, "ranking", "--top", "2", "--bottom", "1",
                          "--organisation", "bolt"], capsys)
    lines = out.splitlines()
    assert status == 0 and lines[0] == "Top 2 and bottom 1 by aggregate of organisation 'bolt':"
    assert [line.split()[0] for line in lines[2:6]] == ["1", "2", "...", "12"]
    for view in (["ranking", "--top", str(10**20), "--bottom", str(10**20)],
                 ["ranking", "--bottom", str(10**20)], ["rising", "--top", str(10**20)]):
        status, out, err = run(["show", sqlite_stores.plain, *view, "--organisation", "bolt",
                                "--format", "csv"], capsys)   # more than all: all of them
        whole = run(["show", sqlite_stores.plain, *view[:1], "--organisation", "bolt",
                     "--format", "csv", *(["--all"] if view[0] == "ranking" else [])], capsys)
        assert (status, err) == (0, "") and sorted(out.splitlines()) == sorted(
            whole[1].splitlines()), err
    status, out, _ = run(["show", sqlite_stores.plain, "member", "3", "--organisation", "7",
                          "--format", "json"], capsys)
    assert status == 0 and json.loads(out)[0]["to_member_id"] == 3
    status, out, _ = run(["show", sqlite_stores.plain, "movers", "--from", "2024-02-01",
                          "--top", "2"], capsys)
    assert status == 0 and out.count("Rising most (") == len(ORGS)


@pytest.mark.parametrize(("before", "after"), [
    (["--organisation", "bolt", "--format", "csv"], ["ranking", "--top", "2"]),
    (["--schema=x", "--by", "skill"], ["rising", "--top", "3", "--format", "json"]),
    (["--format", "json"], ["movers", "--from", "2024-02-01", "--top", "2"]),
    (["--organisation", "movers"], ["ranking"]),          # a value named like a view
])
def test_the_views_options_also_before_the_view(sqlite_stores: Stores,
                                                capsys: pytest.CaptureFixture[str],
                                                before: list[str], after: list[str]) -> None:
    given_after = run(["show", sqlite_stores.plain, *after, *before], capsys)
    assert run(["show", sqlite_stores.plain, *before, *after], capsys) == given_after
    assert "invalid choice" not in given_after[2]


@pytest.mark.parametrize("fmt", ["text", "csv", "json"])
def test_movers_top_holds_in_every_format(sqlite_stores: Stores,
                                          capsys: pytest.CaptureFixture[str], fmt: str) -> None:
    """The N biggest rises and the N biggest falls of each organisation, whatever the
    format; without --top, text shows 10 of each and csv and json every member."""
    every = json.loads(run(["show", sqlite_stores.plain, "movers", "--from", "2024-02-01",
                            "--format", "json"], capsys)[1])
    want = []
    for org in sorted({r["organisation_id"] for r in every}):
        mine = [r for r in every if r["organisation_id"] == org]
        up = [r for r in mine if r["aggregate_change"] > 0][:2]
        down = [r for r in mine if r["aggregate_change"] < 0][-2:]
        assert len(mine) > len(up) + len(down) and up and down
        want += [(org, r["to_member_id"]) for r in up + down]
    status, out, err = run(["show", sqlite_stores.plain, "movers", "--from", "2024-02-01",
                            "--top", "2", "--format", fmt], capsys)
    assert status == 0, err
    if fmt == "json":
        assert [(r["organisation_id"], r["to_member_id"]) for r in json.loads(out)] == want
    elif fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(out)))
        assert [(r["organisation_id"], int(r["to_member_id"])) for r in rows] == want
    else:
        shown = [int(line.split()[0]) for line in out.splitlines()
                 if line.startswith("    ") and line.split()[0].isdigit()]
        assert sorted(shown) == sorted(m for _, m in want)


def test_a_history_named_like_a_command_is_replayed(tmp_path: pathlib.Path,
                                                    monkeypatch: pytest.MonkeyPatch,
                                                    capsys: pytest.CaptureFixture[str]) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "show").write_text(
        "date,cycle,content_type_id,from_member_id,to_member_id,id,skill,teamwork,aggregate\n"
        "2024-01-02,2024-01-01,1,7,1,10,80.0,60.0,70.0\n"
        "2024-01-02,2024-01-01,1,7,2,11,60.0,60.0,70.0\n")
    status, out, _ = run(["show", "--bounds", "0", "100", "-o", "s.sqlite", "-q"], capsys)
    assert status == 0 and (tmp_path / "s.sqlite").exists()
    status, out, _ = run(["show", "s.sqlite", "ranking"], capsys)
    assert status == 2  # a history file named show is the history; 'ranking' is no option


def test_help_names_the_views(capsys: pytest.CaptureFixture[str]) -> None:
    with contextlib.suppress(SystemExit):
        cli.main(["--help"])
    assert "velkor-replay explain STORE MEMBER" in " ".join(capsys.readouterr().out.split())
    assert run(["explain", "--help"], capsys)[0] == 0
    assert run(["show", "x", "--help"], capsys)[0] == 0
    status, _, err = run(["show"], capsys)
    assert status == 2 and "usage: velkor-replay show" in err

