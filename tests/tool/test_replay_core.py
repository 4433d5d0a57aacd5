"""The replay core: every output against the plain-Python reference model, resuming from
written outputs, the bounds the tool tracks, the member index, ranking, the comparison limit."""

from __future__ import annotations

import datetime as dt
import importlib
import math
import pathlib
import struct
import subprocess
import sys
from array import array
from typing import Any

import pyarrow as pa
import pytest

import velkor
from conftest import BOUNDS, ROOT, history, reviews_table
from velkor_replay.errors import ReplayInputError, UsageError

core = importlib.import_module("velkor_replay.replay")  # the package exports a function `replay`
api = importlib.import_module("velkor_replay.api")
sys.path.insert(0, str(ROOT))
from reference import RefPeerRank, RefReview, RefScore, trend_type_values  # noqa: E402

DIMS = ("skill", "teamwork", "aggregate")


def bits(x: float) -> bytes:
    return struct.pack("<d", x)


def same(a: Any, b: Any) -> bool:
    """Equal, floats bit for bit (-0.0 is not 0.0)."""
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, float) and isinstance(b, float) and bits(a) == bits(b)
    return bool(a == b)


def assert_rows(actual: list[dict[str, Any]], expected: list[dict[str, Any]], what: str) -> None:
    assert len(actual) == len(expected), f"{what}: {len(actual)} rows, expected {len(expected)}"
    for k, (a, e) in enumerate(zip(actual, expected)):
        for name, value in e.items():
            assert same(a[name], value), f"{what} row {k} {name}: {a[name]!r} != {value!r}"


def initial_table(scores: dict[int, tuple[float, float, float]]) -> pa.Table:
    day = dt.date(2023, 12, 31)
    return pa.table({"to_member_id": pa.array(list(scores), pa.uint32()),
                     "date": pa.array([day] * len(scores), pa.date32()),
                     **{d: pa.array([v[k] for v in scores.values()], pa.float64())
                        for k, d in enumerate(DIMS)}})


def run(table: pa.Table, settings: core.Settings, initial: pa.Table | None = None,
        exploded: bool = True) -> tuple[core.OrgSummary, dict[str, pa.Table | None]]:
    sink = core.CollectingSink()
    state = core.OrgState.start("", settings, initial)
    summary = core.replay_organisation(table, state, settings, sink, exploded=exploded)
    return summary, sink.tables()


def model(rows: list[tuple[Any, ...]], settings: core.Settings,
          initial: dict[int, tuple[float, float, float]]) -> dict[str, list[dict[str, Any]]]:
    """Every output table as the reference model computes it, replay loop written plainly."""
    day0 = dt.date(2023, 12, 31)
    engine = RefPeerRank({m: RefScore(m, day0, *v) for m, v in initial.items()}, **settings.bounds)
    series = {m: [list(v[k:k + 1]) for k in range(3)] for m, v in initial.items()}
    current = {m: v for m, v in initial.items()}
    by_date: dict[dt.date, list[RefReview]] = {}
    for r in rows:
        by_date.setdefault(r[1], []).append(RefReview(*r[1:10]))
    out: dict[str, list[dict[str, Any]]] = {"scores": [], "changes": [], "exploded": [],
                                            "dates": []}
    for day in sorted(by_date):
        todays = by_date[day]
        if not settings.keep_file_order:
            todays = sorted(todays, key=lambda r: (r.cycle, r.content_type_id, r.from_member_id))
        new, ref_rows = engine.process_date(todays, day)
        for rec in new:
            m = rec.to_member_id
            before = current.get(m, (0.0, 0.0, 0.0))
            after = (rec.skill, rec.teamwork, rec.aggregate)
            current[m] = after
            s = series.setdefault(m, [[], [], []])
            row: dict[str, Any] = {"date": day, "to_member_id": m, "changes": len(rec.deltas)}
            for k, d in enumerate(DIMS):
                s[k].append(after[k])
                row[d] = after[k]
                row[f"{d}_change"] = after[k] - before[k]
                row[f"{d}_trend"] = trend_type_values(s[k], settings.threshold)[-1]
            out["scores"].append(row)
            for pos, c in enumerate(rec.deltas):
                out["changes"].append({"date": day, "to_member_id": m, "position": pos,
                                       "survey_request_id": c.survey_request_id,
                                       "skill": c.skill, "teamwork": c.teamwork,
                                       "aggregate": c.aggregate})
        names = [f.name for f in core.EXPLODED_SCHEMA][2:]
        for k, r in enumerate(ref_rows):
            out["exploded"].append({"row": k, **dict(zip(names, r.to_list()))})
        out["dates"].append({"date": day, **engine.bounds.as_dict(), "reviews": len(todays),
                             "rows": len(ref_rows)})
    return out


@pytest.mark.parametrize("seed, keep_file_order, with_initial", [
    (11, False, True), (12, True, True), (13, False, False), (14, True, False),
])
def test_outputs_equal_the_reference_model(seed: int, keep_file_order: bool,
                                           with_initial: bool) -> None:
    print(f"seed {seed}")
    rows = history(seed)
    initial = ({m: (40.0 + m, 50.0 - m, -0.0) for m in range(1, 9)} if with_initial else {})
    settings = core.Settings(bounds=dict(BOUNDS), keep_file_order=keep_file_order,
                             threshold=0.05)
    summary, tables = run(reviews_table(rows), settings,
                          initial_table(initial) if initial else None)
    expected = model(rows, settings, initial)
    for name in ("scores", "changes", "exploded", "dates"):
        table = tables[name]
        assert table is not None
        assert table.schema.names[0] == "organisation_id"
        assert_rows(table.to_pylist(), expected[name], name)
    assert summary.reviews == len(rows)
    assert summary.self_reviews == sum(r[4] == r[5] for r in rows)
    assert summary.score_rows == len(expected["scores"])
    # The members table: final scores and labels over each full series (module's function).
    members = summary.members.to_pylist()
    last = {r["to_member_id"]: r for r in expected["scores"]}
    for m in members:
        e = last.get(m["to_member_id"])
        if e is None:
            assert m["updates"] == 0 and m["initial"] == 1
            continue
        for d in DIMS:
            assert same(m[d], e[d]) and m[f"{d}_trend"] == e[f"{d}_trend"]


@pytest.mark.parametrize("split", [1, 5, 13])
def test_resuming_from_written_outputs_equals_one_replay(split: int) -> None:
    rows = history(21, dates=16)
    initial = {m: (30.0 + m, 60.0, 45.0) for m in range(1, 6)}
    settings = core.Settings(bounds=dict(BOUNDS), threshold=0.01)  # labels of every kind
    whole_summary, whole = run(reviews_table(rows), settings, initial_table(initial))
    days = sorted({r[1] for r in rows})
    cut = days[split]
    before = [r for r in rows if r[1] < cut]
    after = [r for r in rows if r[1] >= cut]
    _, first = run(reviews_table(before), settings, initial_table(initial))
    assert first["dates"] is not None and first["scores"] is not None
    last_bounds = first["dates"].slice(first["dates"].num_rows - 1).to_pylist()[0]
    state = core.OrgState.from_outputs("", settings, last_bounds, initial_table(initial),
                                       first["scores"])
    sink = core.CollectingSink()
    summary = core.replay_organisation(reviews_table(after), state, settings, sink,
                                       exploded=True)
    rest = sink.tables()
    for name in ("scores", "changes", "exploded", "dates"):
        joined = pa.concat_tables([first[name], rest[name]])  # type: ignore[list-item]
        assert_rows(joined.to_pylist(), whole[name].to_pylist(), name)  # type: ignore[union-attr]
    assert_rows(summary.members.to_pylist(), whole_summary.members.to_pylist(), "members")
    assert summary.state.bounds == whole_summary.state.bounds


def sequential_widen(bounds: dict[str, float], scores: list[tuple[float, float, float]]
                     ) -> dict[str, float]:
    b = dict(bounds)
    for rec in scores:
        for k, d in enumerate(DIMS):
            if rec[k] < b[f"min_{d}"]:
                b[f"min_{d}"] = rec[k]
            if rec[k] > b[f"max_{d}"]:
                b[f"max_{d}"] = rec[k]
    return b


NAN = float("nan")


@pytest.mark.parametrize("start, scores", [
    ((0.0, 0.0), [(1.0, -1.0, 0.5), (3.0, -2.0, 0.25)]),
    ((1.0, 2.0), [(-0.0, 0.0, 5.0), (0.0, -0.0, 5.0)]),   # the first of two zeros wins
    ((1.0, 2.0), [(0.0, -0.0, 1.5), (-0.0, 0.0, 1.5)]),
    ((-0.0, 0.0), [(0.0, -0.0, -0.0)]),                   # equal to the bound: unchanged
    ((0.0, -0.0), [(-0.0, 0.0, -0.0), (0.0, -0.0, 0.0)]),  # the other zero: unchanged
    ((0.0, 1.0), [(NAN, NAN, NAN), (-3.0, NAN, 4.0)]),    # NaN changes nothing
    ((5.0, 6.0), []),
])
def test_widen_bounds_follows_the_engine_record_by_record(
        start: tuple[float, float], scores: list[tuple[float, float, float]]) -> None:
    bounds = {f"{m}_{d}": v for d in DIMS for m, v in zip(("min", "max"), start)}
    got = core.widen_bounds(bounds, [s[0] for s in scores], [s[1] for s in scores],
                            [s[2] for s in scores])
    want = sequential_widen(bounds, scores)
    assert all(same(got[n], want[n]) for n in core.BOUND_NAMES), (got, want)


def test_tracked_bounds_are_the_engine_bounds() -> None:
    # A fresh engine built from the tracked bounds gives the same next date as the engine.
    rows = history(31, dates=6)
    settings = core.Settings(bounds={"max_skill": 10.0})
    _, tables = run(reviews_table(rows), settings)
    assert tables["dates"] is not None
    ref = RefPeerRank({}, **settings.bounds)
    by_date: dict[dt.date, list[RefReview]] = {}
    for r in rows:
        by_date.setdefault(r[1], []).append(RefReview(*r[1:10]))
    for day, tracked in zip(sorted(by_date), tables["dates"].to_pylist()):
        ref.process_date(sorted(by_date[day], key=lambda r: (r.cycle, r.content_type_id,
                                                            r.from_member_id)), day)
        assert all(same(tracked[n], getattr(ref.bounds, n)) for n in core.BOUND_NAMES)


def test_trend_labels_of_each_dimension_match_the_module() -> None:
    rows = history(41, dates=30, members=6)
    settings = core.Settings(bounds=dict(BOUNDS), threshold=0.05)
    _, tables = run(reviews_table(rows), settings, initial_table({1: (50.0, 20.0, 80.0)}))
    assert tables["scores"] is not None
    series: dict[int, list[list[float]]] = {1: [[50.0], [20.0], [80.0]]}
    labels_seen = set()
    for r in tables["scores"].to_pylist():
        s = series.setdefault(r["to_member_id"], [[], [], []])
        for k, d in enumerate(DIMS):
            s[k].append(r[d])
            expected = velkor.get_trend_type_values(s[k], 0.05)[-1]
            assert r[f"{d}_trend"] == expected, (r, d)
            labels_seen.add(expected)
    assert labels_seen == {-1, 0, 1}


def test_history_index_and_ranking() -> None:
    rows = history(51, organisations=("a", "b"))
    result = api.replay(reviews_table(rows), bounds=dict(BOUNDS), rank_by="skill")
    assert result.organisations == ["a", "b"]
    scores = result.scores.to_pylist()
    changes = result.changes.to_pylist()
    offsets = [0]
    for r in scores:
        offsets.append(offsets[-1] + r["changes"])
    for org in ("a", "b"):
        for m in {r["to_member_id"] for r in scores if r["organisation_id"] == org}:
            want = [(k, r) for k, r in enumerate(scores)
                    if r["organisation_id"] == org and r["to_member_id"] == m]
            got = result.history(m, org)
            assert [u.date for u in got] == [r["date"] for _, r in want]
            for u, (k, r) in zip(got, want):
                # every field of the update and of each of its changes, floats bit for bit
                for name, value in r.items():
                    if name != "changes":
                        assert same(getattr(u, name), value), (name, u, r)
                assert len(u.changes) == r["changes"]
                for c, row in zip(u.changes, changes[offsets[k]:offsets[k + 1]]):
                    for name in ("survey_request_id", "skill", "teamwork", "aggregate"):
                        assert same(getattr(c, name), row[name]), (name, c, row)
        ranked = result.ranked(org)
        keys = [(-m.skill, m.to_member_id) for m in ranked]
        assert keys == sorted(keys) and [m.rank for m in ranked] == list(range(1, len(ranked) + 1))
        assert result.bottom(3, org) == ranked[::-1][:3]
        assert result.falling(org) == [m for m in ranked[::-1] if m.skill_trend == -1]
    assert result.history(999_999, "a") == []
    with pytest.raises(ValueError, match="2 organisations"):
        result.top(3)


def test_ties_rank_the_lower_id_first() -> None:
    state = core.OrgState("x", dict.fromkeys(core.BOUND_NAMES, 0.0))
    day = dt.date(2024, 1, 1)
    for m, agg in [(7, 5.0), (3, 5.0), (9, 6.0), (1, -0.0), (2, 0.0)]:
        state.records[m] = (day, 0.0, 0.0, agg)
        state.series[m] = (array("d", [0.0]), array("d", [0.0]), array("d", [agg]))
    table = core.members_table(state, core.Settings())
    order = sorted(table.to_pylist(), key=lambda r: r["rank"])
    assert [r["to_member_id"] for r in order] == [9, 3, 7, 1, 2]


@pytest.mark.parametrize("limit, refused", [(1_000_000, False), (4_949, True)])
def test_a_date_over_the_comparison_limit_is_refused(limit: int, refused: bool) -> None:
    day, cycle = dt.date(2024, 3, 5), dt.date(2024, 1, 1)
    rows = [("", day, cycle, 1, 77, 100 + k, k, 50.0, 50.0, 50.0) for k in range(100)]
    rows += [("", day, cycle, 1, 5, 3, 500, 10.0, 10.0, 10.0),
             ("", day, cycle, 1, 5, 4, 501, 90.0, 90.0, 90.0)]   # 1 more comparison
    settings = core.Settings(max_comparisons=limit)
    if not refused:
        summary, _ = run(reviews_table(rows), settings)
        assert summary.dates == 1
        return
    with pytest.raises(ReplayInputError) as err:
        run(reviews_table(rows), settings)
    message = str(err.value)
    for part in ("2024-03-05", "4,951 comparisons", "reviewer 77: 4,950", "4,949",
                 "--max-comparisons"):
        assert part in message, message
    assert err.value.exit_status == 2


@pytest.mark.parametrize("kwargs, message", [
    ({"bounds": {"min_skill": NAN}}, "NaN"),
    ({"bounds": {"min_skill": 100.0, "max_skill": 0.0}}, "above max_skill"),
    ({"bounds": {"min_skil": 1.0}}, "unknown bound"),
    ({"threshold": NAN}, "threshold"),
    ({"threshold": -0.5}, "threshold"),
    ({"rank_by": "speed"}, "rank_by"),
    ({"max_comparisons": 0}, "max_comparisons"),
])
def test_settings_refused(kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(UsageError, match=message):
        core.Settings(**kwargs)


def test_run_task_output_feeds_another_sink_identically() -> None:
    rows = history(61)
    settings = core.Settings(bounds=dict(BOUNDS))
    task = core.Task(reviews_table(rows), core.OrgState.start("", settings), settings,
                     exploded=True)
    import pickle

    output = pickle.loads(pickle.dumps(core.run_task(pickle.loads(pickle.dumps(task)))))
    again = core.CollectingSink()
    output.feed(again)
    _, direct = run(reviews_table(rows), settings)
    for name, table in again.tables().items():
        assert table is not None and direct[name] is not None
        assert table.equals(direct[name]), name  # type: ignore[arg-type]
    assert math.isfinite(output.summary.state.bounds["max_skill"])


def test_generator_defaults_reproduce_the_bundled_sample(tmp_path: pathlib.Path) -> None:
    subprocess.run([sys.executable, str(ROOT / "scripts" / "generate_sample.py"),
                    "--out", str(tmp_path)], check=True, capture_output=True)
    for name in ("sample_reviews.csv", "sample_initial_scores.csv", "sample_names.csv"):
        assert (tmp_path / name).read_bytes() == (ROOT / "data" / name).read_bytes(), name


def test_a_sink_makes_room_before_each_large_date(monkeypatch: pytest.MonkeyPatch) -> None:
    # A sink that writes beside the replay is asked to finish its writes before a
    # date of very many pairs (here any date of 60 or more), and only then.
    loop = importlib.import_module("velkor_replay.replay.loop")
    monkeypatch.setattr(loop, "_LARGE_DATE", 60)

    class RoomySink(core.CollectingSink):
        def __init__(self) -> None:
            super().__init__()
            self.rooms: list[int] = []
            self.pairs: list[int] = []

        def make_room(self) -> None:
            self.rooms.append(len(self.pairs))

        def date(self, *args: Any, **kw: Any) -> None:
            self.pairs.append(kw["rows"])
            super().date(*args, **kw)

    table = reviews_table(history(11, dates=8, per_date=40, members=3))
    settings = core.Settings(bounds=BOUNDS)
    sink = RoomySink()
    core.replay_organisation(table, core.OrgState.start("", settings), settings, sink)
    large = [k for k, n in enumerate(sink.pairs) if n >= 60]
    assert 0 < len(large) < len(sink.pairs) and sink.rooms == large
    plain = core.CollectingSink()
    core.replay_organisation(table, core.OrgState.start("", settings), settings, plain)
    assert sink.tables()["scores"].equals(plain.tables()["scores"])
