"""The audit views (raters, reciprocity, coverage, components) against an independent
computation on the store's own tables (pandas and plain loops), on every backend, with a
history built to hold each pattern: a lenient rater, a straight-liner, a reciprocal pair,
pairs exactly at the engine's dead zone and two components of the comparison graph."""

from __future__ import annotations

import collections
import datetime as dt
import functools
import itertools
import json
import math
import operator
import pathlib
import random
import struct
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from conftest import BOUNDS, history, reviews_table

import velkor
import velkor_replay
from velkor_replay import cli
from velkor_replay.store import open_store
from velkor_replay.views.percentiles import percentile_ranks

DIMS = ("skill", "teamwork", "aggregate")
LENIENT, FLAT, PAIR = 1, 2, (3, 4)
MAIN = tuple(range(1, 13))          # the members of the main component
APART = (20, 21, 22)                # a second component: reviewed only among themselves
ALONE = 23                          # reviewed once a date: in no pair
INITIAL_ONLY = 30                   # an initial score and nothing else
START = dt.date(2024, 1, 1)


def audit_rows() -> list[tuple[Any, ...]]:
    """Organisation "acme" holding every pattern, and a random organisation "bolt"."""
    rng = random.Random(31)
    base = {m: 30.0 + 3.0 * m for m in (*MAIN, *APART, ALONE)}
    rows: list[tuple[Any, ...]] = []
    rid = 5000

    def add(day: dt.date, cycle: dt.date, ct: int, frm: int, to: int,
            vals: tuple[float, float, float]) -> None:
        nonlocal rid
        rid += 1
        rows.append(("acme", day, cycle, ct, frm, to, rid, *vals))

    for week in range(6):
        day = START + dt.timedelta(days=7 * week)
        cycle = dt.date(2024, 1, 1) if week < 3 else dt.date(2024, 4, 1)
        for frm in MAIN:
            targets = rng.sample([m for m in MAIN if m != frm and m not in PAIR
                                   and {frm, m} != {LENIENT, FLAT}], 4)
            if frm in PAIR:
                targets.append(PAIR[1] if frm == PAIR[0] else PAIR[0])
            for to in targets:
                if frm == FLAT:
                    vals = (70.0, 70.0, 70.0)
                elif frm in PAIR and to in PAIR:
                    vals = (95.0, 96.0, 97.0)
                else:
                    lift = 20.0 if frm == LENIENT else 0.0
                    vals = tuple(round(base[to] + lift + rng.uniform(-9, 9), 1)
                                 for _ in DIMS)
                add(day, cycle, 1 + week % 2, frm, to, vals)
            if frm in PAIR:       # the others rate the pair as they rate anyone
                other = rng.choice([m for m in MAIN if m not in (*PAIR, FLAT, LENIENT)])
                for to in PAIR:
                    add(day, cycle, 3, other, to,
                        tuple(round(base[to] + rng.uniform(-5, 5), 1) for _ in DIMS))
        # the second component, and a member reviewed alone in its run
        add(day, cycle, 1, APART[0], APART[1], (40.0, 41.0, 42.0))
        add(day, cycle, 1, APART[0], APART[2], (60.0, 62.0, 64.0))
        add(day, cycle, 1, APART[1], APART[0], (55.0, 50.0, 45.0))
        add(day, cycle, 1, APART[1], APART[2], (45.0, 40.0, 35.0))
        add(day, cycle, 2, APART[0], 5, (50.0, 50.0, 50.0))   # a run of one: no link
        add(day, cycle, 9, 7, ALONE, (50.0, 50.0, 50.0))      # its own run of one
    # pairs exactly at the dead zone, and both zeros
    day = START + dt.timedelta(days=7 * 6)
    for to, vals in ((6, (50.0, -0.0, 10.0)), (8, (55.0, 0.0, 10.0)),
                     (9, (60.000001, 5.0, 15.000001))):
        add(day, dt.date(2024, 4, 1), 4, 5, to, vals)
    # one long run (compared by a search in its sorted ratings)
    day = START + dt.timedelta(days=7 * 7)
    steps = (0.0, -0.0, 5.0, 10.0, 50.0, 55.0, 60.000001, 52.5, 47.5, 100.0)
    for k in range(40):
        add(day, dt.date(2024, 4, 1), 5, 6, MAIN[k % len(MAIN)],
            (steps[k % 10], steps[(3 * k) % 10], steps[(7 * k + 1) % 10]))
    bolt = history(3131, organisations=("bolt",), members=8, dates=5, per_date=12,
                   first_id=90000)
    return rows + bolt


def initial_table() -> pa.Table:
    rows = [("acme", m, 40.0 + m) for m in (*MAIN[::2], INITIAL_ONLY)] + \
        [("bolt", m, 50.0) for m in range(0, 8, 3)]
    return pa.table({
        "organisation_id": pa.array([r[0] for r in rows], pa.string()),
        "to_member_id": pa.array([r[1] for r in rows], pa.uint32()),
        "date": pa.array([dt.date(2023, 12, 31)] * len(rows), pa.date32()),
        **{d: pa.array([r[2] for r in rows], pa.float64()) for d in DIMS}})


class Store:
    def __init__(self, target: str, schema: str | None) -> None:
        self.target, self.schema = target, schema
        rows = audit_rows()
        velkor_replay.build(reviews_table(rows), target, initial_table(), bounds=BOUNDS,
                            schema=schema)
        # the engine's own pairs, for the checks: a replay in memory that keeps them
        self.replay = velkor_replay.replay(reviews_table(rows), initial_table(), bounds=BOUNDS,
                                           keep_exploded=True)
        backend = open_store(target, schema=schema, read_only=True)
        with backend.session(), backend.reading():
            self.tables = {name: backend.read(name).to_pandas() for name in (
                "velkor_reviews", "velkor_changes", "velkor_members", "velkor_dates",
                "velkor_initial_scores")}
        self.pairs = self.replay.exploded.to_pandas()

    def view(self, fn: Any, **kw: Any) -> pa.Table:
        return fn(self.target, schema=self.schema, **kw)

    def org(self, name: str, org: str) -> pd.DataFrame:
        t = self.tables[name]
        return t[t.organisation_id == org]


@pytest.fixture(scope="module", params=["sqlite", "duckdb", "postgres"])
def store(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Store:
    """The audit history in a store of each backend, built once for the module."""
    if request.param == "postgres":
        url = request.getfixturevalue("pg_server").new_database()
        return Store(url, "audit")
    folder = tmp_path_factory.mktemp("audit")
    return Store(str(folder / f"store.{request.param}"), None)


# --------------------------------------------------------------------------- helpers


def same(x: Any) -> Any:
    """A value compared bit for bit (every NaN alike)."""
    if isinstance(x, (float, np.floating)):
        x = float(x)
        return "nan" if math.isnan(x) else struct.pack("<d", x)
    if isinstance(x, (np.integer,)):
        return int(x)
    return x


def total(values: list[float]) -> float:
    """The values added one after the other, in their order (as the views add them)."""
    return functools.reduce(operator.add, values, 0.0)


def mean(values: list[float]) -> float:
    return total(values) / len(values) if values else math.nan


#: The figures taken from sums per member and cycle (the others' means): equal to the
#: sums here to within their rounding.
APPROX = ("_leniency", "_others_to_1", "_others_to_2", "_above_1", "_above_2")


def close(key: str, got: Any, want: Any) -> bool:
    if key.endswith(APPROX) and isinstance(want, float) and not math.isnan(want):
        return bool(got == pytest.approx(want, rel=1e-12, abs=1e-9))
    return bool(same(got) == same(want))


def day_of(x: Any) -> dt.date:
    return x if isinstance(x, dt.date) and not isinstance(x, dt.datetime) else pd.Timestamp(x).date()


def reviews_of(store: Store, org: str) -> list[dict[str, Any]]:
    """The organisation's stored reviews as plain rows, in the order the replay passed
    them: by date, cycle, content type and reviewer, then in stored order."""
    frame = store.org("velkor_reviews", org).sort_values(
        ["date", "cycle", "content_type_id", "from_member_id", "seq"], kind="stable")
    out = frame.to_dict("records")
    for r in out:
        r["date"], r["cycle"] = day_of(r["date"]), day_of(r["cycle"])
    return out


# --------------------------------------------------------------------------- raters


def ref_raters(store: Store, org: str, first: dt.date | None, last: dt.date | None
               ) -> dict[int, dict[str, Any]]:
    every = reviews_of(store, org)
    span = [r for r in every if (first is None or r["date"] >= first)
            and (last is None or r["date"] <= last)]
    changes = store.org("velkor_changes", org).sort_values(
        ["date", "to_member_id", "position"]).copy()
    changes["date"] = changes["date"].map(day_of)
    changes["at"] = range(len(changes))
    given = pd.DataFrame(span).drop_duplicates(["date", "id", "to_member_id"])
    joined = changes.merge(given[["date", "id", "to_member_id", "from_member_id"]],
                           left_on=["date", "survey_request_id", "to_member_id"],
                           right_on=["date", "id", "to_member_id"], how="inner")
    span_changes = changes[[(first is None or d >= first) and (last is None or d <= last)
                            for d in changes["date"]]]
    dates = store.org("velkor_dates", org).sort_values("date")
    bounds = dates.iloc[-1][[f"{e}_{d}" for d in DIMS for e in ("min", "max")]].to_dict()
    members = store.org("velkor_members", org).set_index("to_member_id")
    initial = store.org("velkor_initial_scores", org).set_index("to_member_id")
    out: dict[int, dict[str, Any]] = {}
    for frm in sorted({r["from_member_id"] for r in span}):
        mine = [r for r in span if r["from_member_id"] == frm]
        runs = collections.defaultdict(list)
        for r in mine:
            runs[(r["date"], r["cycle"], r["content_type_id"])].append(r)
        multi = [run for run in runs.values() if len(run) > 1]
        row: dict[str, Any] = {
            "from_member_id": frm, "first_date": min(r["date"] for r in mine),
            "last_date": max(r["date"] for r in mine), "reviews": len(mine),
            "members": len({r["to_member_id"] for r in mine}), "runs": len(multi),
            "pairs": sum(len(run) * (len(run) - 1) // 2 for run in multi)}
        weights = engine_weights(frm, members, initial, bounds)
        for d in DIMS:
            others = [r for r in every if r["from_member_id"] != frm]
            shared = {(r["to_member_id"], r["cycle"]) for r in mine} & \
                {(r["to_member_id"], r["cycle"]) for r in others}
            own = [r[d] for r in mine if (r["to_member_id"], r["cycle"]) in shared]
            theirs = [r[d] for r in others if (r["to_member_id"], r["cycle"]) in shared]
            row[f"{d}_leniency"] = mean(own) - mean(theirs)
            row[f"{d}_leniency_reviews"] = len(own)
            row[f"{d}_leniency_others"] = len(theirs)
            xs = [r[d] for r in mine]
            m = mean(xs)
            row[f"{d}_spread"] = math.sqrt(mean([(x - m) ** 2 for x in xs]))
            flat = sum(1 for run in multi if all(r[d] == run[0][d] for r in run))
            row[f"{d}_flat_share"] = flat / len(multi) if multi else math.nan
            dead = sum(1 for run in multi for a, b in itertools.combinations(run, 2)
                       if abs(a[d] - b[d]) <= 5.0)
            row[f"{d}_dead_share"] = dead / row["pairs"] if row["pairs"] else math.nan
            row[f"{d}_weight"] = weights[d]
            influence = total(joined[joined.from_member_id == frm]
                              .sort_values("at")[d].abs().tolist())
            row[f"{d}_influence"] = influence
            row[f"{d}_influence_share"] = influence / total(span_changes[d].abs().tolist())
        out[frm] = row
    return out


def engine_weights(member: int, members: pd.DataFrame, initial: pd.DataFrame,
                   bounds: dict[str, float]) -> dict[str, float]:
    """The member's reviewer weight as the engine gives it on a next date: two reviews by
    the member through ``process_date``, the weights read off the row."""
    day = dt.date(2030, 1, 1)
    start: dict[int, velkor.PeerRankScoreData] = {}
    for table in (members, initial):
        if member in table.index:
            s = table.loc[member]
            start[member] = velkor.PeerRankScoreData(member, day, float(s["skill"]),
                                                     float(s["teamwork"]),
                                                     float(s["aggregate"]))
            break
    engine = velkor.PeerRank(start, **{k: float(v) for k, v in bounds.items()})
    _, rows = engine.process_date([velkor.Review(day, day, 1, member, 900001, 1, 10.0, 10.0, 10.0),
                                   velkor.Review(day, day, 1, member, 900002, 2, 90.0, 90.0, 90.0)],
                                  day)
    return {d: getattr(rows[0], f"{d}_reviewer_weight") for d in DIMS}


@pytest.fixture(params=["tables", "sorts"])
def paths(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """The views tell ids and pairs apart in tables of their range, or (for wide ranges)
    by sorting them: both ways give the same figures."""
    if request.param == "sorts":
        monkeypatch.setattr(velkor_replay.views.audit, "_TABLE", 0)
    return str(request.param)


@pytest.mark.parametrize("span", [(None, None), (START + dt.timedelta(days=14),
                                                 START + dt.timedelta(days=35))])
def test_raters_against_the_stored_reviews_and_changes(store: Store, span: tuple[Any, Any],
                                                       paths: str) -> None:
    table = store.view(velkor_replay.raters, start=span[0], end=span[1])
    assert table.schema.equals(velkor_replay.views.audit.RATER_SCHEMA)
    rows = table.to_pylist()
    assert [r["organisation_id"] for r in rows] == sorted(r["organisation_id"] for r in rows)
    for org in ("acme", "bolt"):
        ref = ref_raters(store, org, *span)
        mine = [r for r in rows if r["organisation_id"] == org]
        assert [r["from_member_id"] for r in mine] == sorted(ref)
        for r in mine:
            want = ref[r["from_member_id"]]
            for key, value in want.items():
                assert close(key, r[key], value), (org, r["from_member_id"], key, r[key], value)


def test_raters_find_each_pattern(store: Store) -> None:
    rows = {r["from_member_id"]: r for r in
            store.view(velkor_replay.raters, organisation="acme").to_pylist()}
    others = [r["aggregate_leniency"] for m, r in rows.items() if m in MAIN and m != LENIENT
              and m not in PAIR and m != FLAT]
    assert rows[LENIENT]["aggregate_leniency"] > 15 > max(others)
    assert rows[FLAT]["aggregate_flat_share"] == 1.0 and rows[FLAT]["aggregate_dead_share"] == 1.0
    assert rows[FLAT]["aggregate_spread"] == 0.0
    assert all(r["aggregate_flat_share"] == 0.0 for m, r in rows.items() if m == LENIENT)
    # the engine's own pairs: those of no weight are those of a gap of 5.0 or less
    pairs = store.pairs[store.pairs.organisation_id == "acme"]
    for frm, r in rows.items():
        theirs = pairs[pairs.from_member_id == frm]
        assert r["pairs"] == len(theirs)
        for d in DIMS:
            dead = int((theirs[f"{d}_spread_weight"] == 0.0).sum())
            assert same(r[f"{d}_dead_share"]) == same(dead / len(theirs) if len(theirs)
                                                      else math.nan), (frm, d)
    # and the shares of influence add up to the whole
    assert math.fsum(r["aggregate_influence_share"] for r in rows.values()) == \
        pytest.approx(1.0, abs=1e-12)


# --------------------------------------------------------------------------- reciprocity


def ref_reciprocity(store: Store, org: str, first: dt.date | None, last: dt.date | None,
                    by: str, threshold: float) -> list[dict[str, Any]]:
    every = reviews_of(store, org)
    span = [r for r in every if (first is None or r["date"] >= first)
            and (last is None or r["date"] <= last)
            and r["from_member_id"] != r["to_member_id"]]
    edges = {(r["from_member_id"], r["to_member_id"]) for r in span}
    out = []
    for a, b in sorted(e for e in edges if e[0] < e[1] and (e[1], e[0]) in edges):
        row: dict[str, Any] = {"member_1": a, "member_2": b}
        for frm, to, tag, side in ((a, b, "1_to_2", "2"), (b, a, "2_to_1", "1")):
            gave = [r for r in span if r["from_member_id"] == frm and r["to_member_id"] == to]
            cycles = {r["cycle"] for r in gave}
            others = [r for r in every if r["to_member_id"] == to and r["cycle"] in cycles
                      and r["from_member_id"] not in (a, b)]
            row[f"reviews_{tag}"] = len(gave)
            row[f"others_to_{side}"] = len(others)
            for d in DIMS:
                row[f"{d}_{tag}"] = mean([r[d] for r in gave])
                row[f"{d}_others_to_{side}"] = mean([r[d] for r in others])
                row[f"{d}_above_{side}"] = row[f"{d}_{tag}"] - row[f"{d}_others_to_{side}"]
        row["flagged"] = bool(row[f"{by}_above_1"] >= threshold
                              and row[f"{by}_above_2"] >= threshold)
        out.append(row)
    key = lambda r: (not r["flagged"],   # noqa: E731
                     -min(r[f"{by}_above_1"], r[f"{by}_above_2"]), r["member_1"], r["member_2"])
    return sorted(out, key=key)


@pytest.mark.parametrize(("by", "threshold", "span"), [
    ("aggregate", 10.0, (None, None)),
    ("skill", 25.0, (None, None)),
    ("teamwork", 0.0, (START + dt.timedelta(days=7), START + dt.timedelta(days=21))),
])
def test_reciprocity_against_the_stored_reviews(store: Store, by: str, threshold: float,
                                                span: tuple[Any, Any], paths: str) -> None:
    table = store.view(velkor_replay.reciprocity, by=by, threshold=threshold,
                       start=span[0], end=span[1])
    rows = table.to_pylist()
    for org in ("acme", "bolt"):
        ref = ref_reciprocity(store, org, *span, by, threshold)
        mine = [r for r in rows if r["organisation_id"] == org]
        assert [(r["member_1"], r["member_2"]) for r in mine] == \
            [(r["member_1"], r["member_2"]) for r in ref]
        for r, want in zip(mine, ref):
            for key, value in want.items():
                assert close(key, r[key], value), (org, r["member_1"], r["member_2"], key)
    acme = [r for r in rows if r["organisation_id"] == "acme"]
    if threshold == 10.0:     # the pair that rates itself up is the one flagged
        assert [(r["member_1"], r["member_2"]) for r in acme if r["flagged"]] == [PAIR]


# --------------------------------------------------------------------------- coverage


def ref_coverage(store: Store, org: str) -> tuple[dict[int, dict[str, Any]], list[tuple]]:
    reviews = reviews_of(store, org)
    pairs = store.pairs[store.pairs.organisation_id == org]
    members = store.org("velkor_members", org)
    ids = sorted(set(members.to_member_id.tolist()) | {r["to_member_id"] for r in reviews})
    links: dict[int, set[int]] = {m: set() for m in ids}
    comparisons = collections.Counter()
    for a, b in zip(pairs.to_member_id_1.tolist(), pairs.to_member_id_2.tolist()):
        links[a].add(b)
        links[b].add(a)
        comparisons[a] += 1
        comparisons[b] += 1
    seen: dict[int, int] = {}
    groups = []
    for m in ids:               # breadth first from each member not yet met
        if m in seen:
            continue
        group, todo = [], [m]
        seen[m] = -1
        while todo:
            x = todo.pop()
            group.append(x)
            for y in links[x]:
                if y not in seen:
                    seen[y] = -1
                    todo.append(y)
        groups.append(sorted(group))
    groups.sort(key=lambda g: (-len(g), g[0]))
    number = {m: k for k, g in enumerate(groups, start=1) for m in g}
    scores = members.set_index("to_member_id")
    out = {}
    for m in ids:
        row: dict[str, Any] = {
            "component": number[m], "component_members": len(groups[number[m] - 1]),
            "reviews": sum(r["to_member_id"] == m for r in reviews),
            "reviewers": len({r["from_member_id"] for r in reviews if r["to_member_id"] == m}),
            "comparisons": comparisons[m]}
        for d in DIMS:
            if m not in scores.index:       # reviewed, never compared: no score
                row[d] = row[f"{d}_percentile"] = None
                continue
            mine = scores.loc[m, d]
            every = scores[d].tolist()
            below = sum(v < mine for v in every)
            upto = sum(v <= mine for v in every)
            row[d] = mine
            n = len(every)
            row[f"{d}_percentile"] = (100.0 if n == 1 else
                                      100.0 * (below + 0.5 * (upto - below - 1)) / (n - 1))
        out[m] = row
    parts = [(number[g[0]], len(g), g[0], sum(out[m]["reviews"] for m in g),
              sum(comparisons[m] for m in g) // 2) for g in groups]
    return out, parts


def test_coverage_and_components_against_the_engines_pairs(store: Store, paths: str) -> None:
    table = store.view(velkor_replay.coverage)
    parts = store.view(velkor_replay.components).to_pylist()
    rows = table.to_pylist()
    for org in ("acme", "bolt"):
        ref, ref_parts = ref_coverage(store, org)
        mine = [r for r in rows if r["organisation_id"] == org]
        assert [r["to_member_id"] for r in mine] == sorted(ref)
        for r in mine:
            for key, value in ref[r["to_member_id"]].items():
                assert same(r[key]) == same(value), (org, r["to_member_id"], key)
        assert [(p["component"], p["members"], p["lowest_member"], p["reviews"],
                 p["comparisons"]) for p in parts if p["organisation_id"] == org] == ref_parts
    acme = {r["to_member_id"]: r for r in rows if r["organisation_id"] == "acme"}
    assert {acme[m]["component"] for m in MAIN} == {1}
    assert len({acme[m]["component"] for m in APART}) == 1 and acme[APART[0]]["component"] > 1
    assert acme[ALONE]["component_members"] == 1 and acme[ALONE]["comparisons"] == 0
    assert acme[ALONE]["reviews"] == 6 and acme[ALONE]["aggregate"] is None
    assert acme[INITIAL_ONLY]["reviews"] == 0 and acme[INITIAL_ONLY]["component_members"] == 1


def test_the_views_never_need_the_pairs_kept(store: Store) -> None:
    """The store was built without its pairs: nothing of them is read."""
    backend = open_store(store.target, schema=store.schema, read_only=True)
    with backend.session():
        assert backend.read("velkor_exploded_rows").num_rows == 0


@pytest.mark.parametrize("short", [0, 3, 32, 10_000])   # every run long ... every run short
def test_dead_pairs_are_the_engines_against_every_pair(monkeypatch: pytest.MonkeyPatch,
                                                       short: int) -> None:
    from velkor_replay.views import audit

    monkeypatch.setattr(audit, "_SHORT_RUN", short)
    rng = random.Random(short)
    values = [0.0, -0.0, 5.0, 4.999999, 5.000001, 10.0, float("nan"), float("inf"),
              -float("inf"), 1e300, -1e300, 2.5, 7.5]
    sizes = [1, 2, 3, 5, 8, 40, 2, 1, 13]
    run = np.repeat(np.arange(len(sizes)), sizes)
    ratings = np.array([rng.choice(values) for _ in range(run.size)])
    size = np.repeat(np.array(sizes), sizes)
    got = audit._dead_pairs(run, size, ratings)
    want = [sum(1 for j in range(i + 1, run.size) if run[j] == run[i]
                and abs(float(ratings[i]) - float(ratings[j])) <= 5.0) for i in range(run.size)]
    # the counts per review may differ in which of the two reviews counts a pair; per run
    # they are the engine's
    assert np.bincount(run, weights=got).tolist() == np.bincount(run, weights=want).tolist()


# --------------------------------------------------------------------------- percentiles


@pytest.mark.parametrize(("scores", "ranks"), [
    ([1.0, 2.0, 3.0, 4.0], [0.0, 100 / 3, 200 / 3, 100.0]),
    ([5.0, 5.0, 5.0], [50.0, 50.0, 50.0]),                    # all tied
    ([1.0, 2.0, 2.0, 3.0], [0.0, 50.0, 50.0, 100.0]),          # a tie in the middle
    ([-0.0, 0.0, 1.0], [25.0, 25.0, 100.0]),                  # the zeros tie
    ([float("nan"), 1.0, 2.0], [float("nan"), 0.0, 100.0]),    # NaN counts for no one
    ([float("nan")], [float("nan")]),
    ([7.0], [100.0]),                                          # a member alone
    ([], []),
])
def test_percentile_ranks(scores: list[float], ranks: list[float]) -> None:
    assert [same(x) for x in percentile_ranks(scores).tolist()] == [same(x) for x in ranks]


# --------------------------------------------------------------------------- command line


def run(argv: list[str], capsys: pytest.CaptureFixture[str]) -> tuple[int, str, str]:
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture(scope="module")
def sqlite_store(tmp_path_factory: pytest.TempPathFactory) -> Store:
    return Store(str(tmp_path_factory.mktemp("audit-cli") / "store.sqlite"), None)


@pytest.mark.parametrize("view", ["raters", "reciprocity", "coverage", "components"])
def test_command_line_formats_are_the_apis_tables(sqlite_store: Store, view: str,
                                                   capsys: pytest.CaptureFixture[str]) -> None:
    fn = getattr(velkor_replay, view)
    table = sqlite_store.view(fn, organisation="acme")
    status, out, err = run(["show", sqlite_store.target, view, "--organisation", "acme",
                            "--format", "json"], capsys)
    assert status == 0, err
    rows = json.loads(out)
    def shown(v: Any) -> Any:   # as JSON holds it: a NaN (nothing to compare) is null
        if isinstance(v, float):
            return None if math.isnan(v) else same(v)
        return v.isoformat() if isinstance(v, dt.date) else v

    assert [tuple(same(v) for v in r.values()) for r in rows] == \
        [tuple(shown(v) for v in r.values()) for r in table.to_pylist()]
    status, out, err = run(["show", sqlite_store.target, view, "--organisation", "acme",
                            "--format", "csv"], capsys)
    assert status == 0 and out.splitlines()[0].replace('"', "").split(",") == table.column_names
    assert len(out.splitlines()) == table.num_rows + 1
    status, out, err = run(["show", sqlite_store.target, view], capsys)
    assert status == 0, err
    assert "of organisation 'acme'" in out and "of organisation 'bolt'" in out


def test_command_line_text_names_the_patterns(sqlite_store: Store, tmp_path: pathlib.Path,
                                              capsys: pytest.CaptureFixture[str]) -> None:
    names = tmp_path / "names.csv"
    names.write_text("organisation_id,to_member_id,name\n"
                     + "".join(f"acme,{m},Person {m}\n" for m in (*MAIN, *APART, ALONE)),
                     encoding="utf-8")
    status, out, err = run(["show", sqlite_store.target, "--organisation", "acme",
                            "reciprocity", "--names", str(names)], capsys)
    assert status == 0, err
    flagged = [line for line in out.splitlines() if " yes " in line]
    assert len(flagged) == 1 and "3 (Person 3)" in flagged[0] and "4 (Person 4)" in flagged[0]
    status, out, err = run(["show", sqlite_store.target, "components", "--organisation",
                            "acme"], capsys)
    assert status == 0 and "not comparable" in out and "4 components" in out
    status, out, err = run(["show", sqlite_store.target, "raters", "--organisation", "acme",
                            "--names", str(names), "--format", "csv"], capsys)
    header = out.splitlines()[0].replace('"', "").split(",")
    assert header[:3] == ["organisation_id", "from_member_id", "from_member_name"]
    assert f'{LENIENT},"Person {LENIENT}"' in out
    status, out, err = run(["show", sqlite_store.target, "raters", "--threshold", "3"], capsys)
    assert status == 2 and "--threshold" in err
    status, out, err = run(["show", sqlite_store.target, "raters", "--from", "2024-03-01",
                            "--to", "2024-02-01"], capsys)
    assert status == 2 and "comes before" in err


def test_names_for_the_other_views_and_explain(sqlite_store: Store, tmp_path: pathlib.Path,
                                               capsys: pytest.CaptureFixture[str]) -> None:
    names = tmp_path / "names.csv"
    names.write_text("to_member_id,name\n5,Eve\n7,Walt\n", encoding="utf-8")
    status, out, err = run(["show", sqlite_store.target, "ranking", "--all",
                            "--organisation", "acme", "--names", str(names)], capsys)
    assert status == 0, err
    assert any(line.split()[1:3] == ["5", "Eve"] for line in out.splitlines())
    status, out, err = run(["show", sqlite_store.target, "ranking", "--names", str(names)],
                           capsys)
    assert status == 2 and "organisation_id" in err    # two organisations, no column for it
    status, out, err = run(["explain", sqlite_store.target, "5", "--organisation", "acme",
                            "--names", str(names), "--format", "json"], capsys)
    assert status == 0, err
    doc = json.loads(out)
    assert doc["name"] == "Eve"
    status, out, err = run(["explain", sqlite_store.target, "5", "--organisation", "acme",
                            "--names", str(names)], capsys)
    assert status == 0 and out.startswith("Member 5 (Eve) of organisation 'acme'")


@pytest.mark.parametrize(("threshold", "flagged"), [(10.0, True), (15.0, False)])
def test_a_rating_scale_of_its_own(tmp_path: pathlib.Path, threshold: float,
                                   flagged: bool) -> None:
    """Ratings of 1 to 5: the pairs without weight are those the engine gives none on the
    scale mapped onto 0 to 100, and the threshold is scaled to 1 to 5 (10 is 0.4)."""
    day, cycle = dt.date(2024, 3, 1), dt.date(2024, 1, 1)
    given = [(1, 2, 5.0), (1, 3, 4.5), (1, 5, 4.3), (2, 1, 5.0), (2, 4, 4.5), (2, 5, 3.0),
             (3, 1, 4.5), (3, 2, 4.5), (3, 5, 1.2), (4, 1, 4.5), (4, 2, 4.5), (4, 5, 1.0)]
    rows = [("hr", day, cycle, 1, f, t, 100 + k, r, r, r) for k, (f, t, r) in enumerate(given)]
    kept, plain = str(tmp_path / "kept.sqlite"), str(tmp_path / "plain.sqlite")
    for target, exploded in ((kept, True), (plain, False)):
        velkor_replay.build(reviews_table(rows), target, bounds=BOUNDS, rating_scale=(1, 5),
                            exploded=exploded)
    pairs = open_store(kept).read("velkor_exploded_rows").to_pandas()
    for r in velkor_replay.raters(plain).to_pylist():
        theirs = pairs[pairs.from_member_id == r["from_member_id"]]
        dead = int((theirs["skill_spread_weight"] == 0.0).sum())
        assert same(r["skill_dead_share"]) == same(dead / len(theirs)), r["from_member_id"]
    # 1 and 2 gave each other 5.0 where the others gave them 4.5: 0.5 above
    table = velkor_replay.reciprocity(plain, threshold=threshold)
    assert [(r["member_1"], r["member_2"]) for r in table.to_pylist() if r["flagged"]] == \
        ([(1, 2)] if flagged else [])
