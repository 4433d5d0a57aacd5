"""Any sequence of runs leaves the store that one build of the reviews it holds makes.

Hypothesis draws small histories (a few organisations of a few members, initial
scores for some members only, an organisation with a rating scale of its own,
reviews kept in file order or not, the same review twice, exploded rows kept or
not) and puts each through a sequence of runs: weekly appends, late reviews,
corrected reviews sent again (with ``replace_changed``, and without it: refused),
removals by file, by ids and by dates, rebuilds, and dry runs of each. After
every step the store is compared, every table row for row and floats bit for
bit, with a fresh build of the reviews the store should then hold (kept here in
the order they were added, as the store numbers them), with the same initial
scores and settings. A failure shrinks to a short history and a short sequence.

The default run draws a few examples per backend (SQLite, DuckDB, PostgreSQL,
and SQLite with two local Dask workers); ``VELKOR_STATEFUL_EXAMPLES=N`` draws N
per backend (a quarter of them with workers).
"""

from __future__ import annotations

import datetime as dt
import itertools
import os
import pathlib
import shutil
import struct
import tempfile
from collections.abc import Callable, Iterator
from typing import Any

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, note, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    initialize,
    invariant,
    precondition,
    rule,
    run_state_machine_as_test,
)

from conftest import BOUNDS, dump, reviews_table

import velkor_replay
from velkor_replay import runs
from velkor_replay.errors import ReplayInputError

_GIVEN = int(os.environ.get("VELKOR_STATEFUL_EXAMPLES", "0") or 0)
#: Examples per backend in the default run (the workers' runs cost more).
EXAMPLES = {"sqlite": 25, "duckdb": 8, "postgres": 12, "workers": 6}
STEPS = 8

FIRST_DAY = dt.date(2024, 1, 1)
INITIAL_DAY = dt.date(2023, 12, 31)
CYCLES = (dt.date(2023, 12, 1), dt.date(2024, 1, 1))
#: An organisation with a scale of its own: ratings 0 to 10, a finer threshold.
OWN_SCALE = {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
             for m, v in (("min", 0.0), ("max", 10.0))}
OWN_THRESHOLD = 0.01
OWN_ORG = "own"
MEMBERS = 5

Review = tuple[Any, ...]   # (organisation_id, date, cycle, content_type_id, from, to, id, s, t, a)

_REVIEW_TYPES = (pa.string(), pa.date32(), pa.date32(), pa.uint32(), pa.uint32(), pa.uint32(),
                 pa.uint32(), pa.float64(), pa.float64(), pa.float64())
_REVIEW_NAMES = ("organisation_id", "date", "cycle", "content_type_id", "from_member_id",
                 "to_member_id", "id", "skill", "teamwork", "aggregate")


def _unnamed(table: pa.Table) -> pa.Table:
    """A table of the one organisation without a name has no organisation column."""
    if set(table.column("organisation_id").to_pylist()) == {""}:
        return table.drop_columns(["organisation_id"])
    return table


def table_of(rows: list[Review]) -> pa.Table:
    """The reviews as a user's table (no line numbers)."""
    cols = list(zip(*rows)) if rows else [()] * len(_REVIEW_NAMES)
    return _unnamed(pa.Table.from_arrays([pa.array(c, t) for c, t in zip(cols, _REVIEW_TYPES)],
                                         names=list(_REVIEW_NAMES)))


def initial_table(rows: list[tuple[str, int, float, float, float]],
                  canonical: bool = False) -> pa.Table:
    table = pa.table({
        "organisation_id": [r[0] for r in rows],
        "to_member_id": pa.array([r[1] for r in rows], pa.uint32()),
        "date": pa.array([INITIAL_DAY] * len(rows), pa.date32()),
        "skill": [r[2] for r in rows], "teamwork": [r[3] for r in rows],
        "aggregate": [r[4] for r in rows]})
    return table if canonical else _unnamed(table)


def _bits(x: Any) -> Any:
    return struct.pack("<d", x) if isinstance(x, float) else x


def _values(review: Review) -> tuple[Any, ...]:
    """What a review holds besides its key (organisation, date, id), floats as bits."""
    return tuple(_bits(v) for v in (*review[2:6], *review[7:]))


def _key(review: Review) -> tuple[Any, ...]:
    return (review[0], review[1], review[6])


def _shown(r: Review) -> str:
    return (f"{r[0] or '-'} {r[1]} cycle {r[2]} type {r[3]}: {r[4]} -> {r[5]} id {r[6]} "
            f"{r[7]!r} {r[8]!r} {r[9]!r}")


def matched(stored: list[Review], given: list[Review]) -> list[int | None]:
    """Per given review, the place in ``stored`` of its twin: the n-th review of a key in
    ``given`` is the n-th stored one of that key (None: it has none)."""
    places: dict[tuple[Any, ...], list[int]] = {}
    for i, r in enumerate(stored):
        places.setdefault(_key(r), []).append(i)
    seen: dict[tuple[Any, ...], int] = {}
    out: list[int | None] = []
    for r in given:
        n = seen.get(_key(r), 0)
        seen[_key(r)] = n + 1
        hits = places.get(_key(r), [])
        out.append(hits[n] if n < len(hits) else None)
    return out


RATING = st.one_of(st.sampled_from([0.0, -0.0, 50.0, 100.0]),
                   st.integers(0, 100).map(float))


class StoreSequences(RuleBasedStateMachine):
    """One store put through a sequence of runs, against the store its reviews make."""

    #: Set per backend by :func:`machine_for`: where a new store named ``name`` goes (its
    #: target and schema), and what runs the replays (None: this process).
    place: Callable[[pathlib.Path, str], tuple[str, str | None]]
    executor: Any = None
    work: pathlib.Path

    def new_target(self) -> tuple[str, str | None]:
        return self.place(self.work, f"s{next(self.stores)}")

    def __init__(self) -> None:
        super().__init__()
        self.reviews: list[Review] = []        # the stored ones, in the order added
        self.initial: list[tuple[str, int, float, float, float]] = []
        self.organisations: list[str] = []
        self.own: dict[str, dict[str, str]] = {}
        self.next_id = itertools.count(1)
        self.last_day = FIRST_DAY
        self.checked: Any = None               # the reviews last compared
        self.target, self.schema = "", None
        self.stores = itertools.count()
        self.quiet = False

    # ------------------------------------------------------------------ drawing

    def scale(self, org: str) -> float:
        return 0.1 if org in self.own else 1.0

    def draw_day(self, data: st.DataObject, org: str, days: list[dt.date],
                 count: int) -> list[Review]:
        """``count`` runs of reviews of ``org`` on ``days`` (a reviewer's reviews of one cycle
        and content type, compared pairwise); now and then a review repeats the key of
        another (the same review twice, with its own values)."""
        rows: list[Review] = []
        scale = self.scale(org)
        for _ in range(count):
            day = data.draw(st.sampled_from(days))
            frm = data.draw(st.integers(1, MEMBERS))
            cycle, ct = data.draw(st.sampled_from(CYCLES)), data.draw(st.integers(0, 1))
            # The quiet member is reviewed on the first date only, and goes on reviewing.
            last = MEMBERS - 1 if self.quiet and day > FIRST_DAY else MEMBERS
            for _ in range(data.draw(st.integers(1, 3))):
                rid = next(self.next_id)
                twins = [r for r in rows if r[1] == day]
                if twins and data.draw(st.integers(0, 7)) == 0:
                    rid = data.draw(st.sampled_from(twins))[6]
                rows.append((org, day, cycle, ct, frm, data.draw(st.integers(1, last)), rid,
                             *(data.draw(RATING) * scale for _ in range(3))))
        return rows

    def stored_days(self) -> list[dt.date]:
        return sorted({r[1] for r in self.reviews})

    # ------------------------------------------------------------------ runs

    def options(self) -> dict[str, Any]:
        return {"schema": self.schema}

    def run_options(self) -> dict[str, Any]:
        return {**self.options(), "executor": self.executor}

    def dumped(self) -> dict[str, list[Any]]:
        return dump(self.target, schema=self.schema)

    def dry(self, data: st.DataObject, call: Callable[..., Any], refused: bool = False) -> bool:
        """Maybe ``call`` as a dry run (it must change nothing, and refuse what the run
        refuses); whether it was one."""
        if not data.draw(st.integers(0, 4)) == 0:
            return False
        note("  (as a dry run)")
        before = self.dumped()
        if refused:
            with pytest.raises(ReplayInputError, match="differs from the one already stored"):
                call(dry_run=True)
        else:
            call(dry_run=True)
        assert self.dumped() == before
        return True

    def append(self, data: st.DataObject, rows: list[Review], *, replace_changed: bool = False,
               **kw: Any) -> None:
        def call(**more: Any) -> Any:
            return velkor_replay.append(table_of(rows), self.target, replace_changed=replace_changed,
                                        allow_duplicates=True, **self.run_options(), **kw, **more)
        note(f"append{' --replace-changed' if replace_changed else ''} {kw or ''}:"
             + "".join(f"\n  {_shown(r)}" for r in rows))
        places = matched(self.reviews, rows)
        refused = not replace_changed and any(
            p is not None and _values(self.reviews[p]) != _values(r) for r, p in zip(rows, places))
        if self.dry(data, call, refused):
            return
        if refused:
            before = self.dumped()
            with pytest.raises(ReplayInputError, match="differs from the one already stored"):
                call()
            assert self.dumped() == before
            return
        call()
        for r, p in zip(rows, places):
            if p is None:
                self.reviews.append(r)
            else:
                self.reviews[p] = r

    def remove(self, data: st.DataObject, gone: set[int], **kw: Any) -> None:
        """Remove (``kw`` as :func:`velkor_replay.remove` takes them) the stored reviews at the
        places ``gone``, unless that leaves an organisation without reviews."""
        left = {self.reviews[i][0] for i in range(len(self.reviews)) if i not in gone}
        if left != set(self.organisations):
            return

        note(f"remove {', '.join(f'{k}={v}' for k, v in kw.items() if k != 'reviews')}"
             + "".join(f"\n  {_shown(self.reviews[i])}" for i in sorted(gone)))

        def call(**more: Any) -> Any:
            return velkor_replay.remove(self.target, allow_duplicates=True, **self.options(),
                                        **kw, **more)
        if self.dry(data, call):
            return
        report = call()
        assert report.removed == len(gone)
        self.reviews = [r for i, r in enumerate(self.reviews) if i not in gone]

    # ------------------------------------------------------------------ the steps

    @initialize(data=st.data())
    def build(self, data: st.DataObject) -> None:
        self.organisations = data.draw(st.sampled_from([[""], ["a"], ["a", "b"], ["a", "b", "c"]]))
        self.keep_file_order = data.draw(st.booleans())
        self.exploded = data.draw(st.booleans())
        # A member with an initial score, updated on the first date, who from then on
        # only reviews (its weight as a reviewer is its last score).
        self.quiet = data.draw(st.booleans())
        for org in self.organisations:
            for m in range(1, MEMBERS + 1):
                if (self.quiet and m == MEMBERS) or data.draw(st.booleans()):
                    self.initial.append((org, m, *(data.draw(RATING) for _ in range(3))))
        days = [FIRST_DAY + dt.timedelta(days=7 * k) for k in range(data.draw(st.integers(1, 4)))]
        rows: list[Review] = []
        for org in self.organisations:
            if self.quiet:
                frm, other = data.draw(st.integers(1, MEMBERS)), data.draw(st.integers(1, MEMBERS))
                rows += [(org, FIRST_DAY, CYCLES[0], 0, frm, to, next(self.next_id),
                          *(data.draw(RATING) for _ in range(3))) for to in (MEMBERS, other)]
            rows += self.draw_day(data, org, days, data.draw(st.integers(1, 4)))
        self.last_day = days[-1]
        self.target, self.schema = self.new_target()
        note(f"build (keep_file_order={self.keep_file_order}, exploded={self.exploded}), "
             f"initial scores {self.initial}:" + "".join(f"\n  {_shown(r)}" for r in rows))
        velkor_replay.build(table_of(rows), self.target,
                            initial_table(self.initial) if self.initial else None,
                            bounds=BOUNDS, keep_file_order=self.keep_file_order,
                            exploded=self.exploded, allow_duplicates=True, **self.run_options())
        self.reviews = list(rows)

    @rule(data=st.data())
    def weekly(self, data: st.DataObject) -> None:
        """The next week's export: reviews of dates after the last stored one."""
        days = [self.last_day + dt.timedelta(days=k) for k in (1, 3, 7)][
            :data.draw(st.integers(1, 3))]
        rows: list[Review] = []
        for org in self.organisations:
            rows += self.draw_day(data, org, days, data.draw(st.integers(0, 3)))
        if not rows:
            return
        self.append(data, rows)
        self.last_day = max(self.last_day, *days)

    @rule(data=st.data())
    def late(self, data: st.DataObject) -> None:
        """Reviews of stored dates (and of a day between them) that came late."""
        days = self.stored_days()
        days = sorted({*days, *(d + dt.timedelta(days=1) for d in days[:-1])})
        org = data.draw(st.sampled_from(self.organisations))
        self.append(data, self.draw_day(data, org, days, data.draw(st.integers(1, 2))))

    @rule(data=st.data())
    def corrected(self, data: st.DataObject) -> None:
        """Stored reviews sent again, some with other ratings or reviewer (new ones beside
        them); without ``replace_changed`` the run is refused."""
        picked = sorted(data.draw(st.sets(st.integers(0, len(self.reviews) - 1), min_size=1,
                                          max_size=3)))
        # The n-th review of a key matches the n-th stored one: the ones before it go too.
        keys = {_key(self.reviews[i]) for i in picked}
        rows = []
        for i, r in enumerate(self.reviews):
            if _key(r) not in keys:
                continue
            if i in picked:
                k = data.draw(st.integers(0, 3))
                if k < 3:
                    r = (*r[:7 + k], data.draw(RATING) * self.scale(r[0]), *r[8 + k:])
                else:
                    r = (*r[:4], data.draw(st.integers(1, MEMBERS)), *r[5:])
            rows.append(r)
        if data.draw(st.booleans()):
            rows += self.draw_day(data, rows[0][0], [rows[0][1]], 1)
        self.append(data, rows, replace_changed=data.draw(st.integers(0, 3)) > 0)

    @rule(data=st.data())
    def remove_file(self, data: st.DataObject) -> None:
        """Remove the reviews of a file (the first ones of a key that the file holds)."""
        picked = data.draw(st.sets(st.integers(0, len(self.reviews) - 1), min_size=1,
                                   max_size=4))
        keys = {_key(self.reviews[i]) for i in picked}
        gone = {i for i, r in enumerate(self.reviews) if _key(r) in keys}
        rows = [self.reviews[i] for i in sorted(gone)]
        self.remove(data, gone, reviews=table_of(rows))

    @rule(data=st.data())
    def remove_ids(self, data: st.DataObject) -> None:
        org = data.draw(st.sampled_from(self.organisations))
        ids = sorted({r[6] for r in self.reviews if r[0] == org})
        wanted = data.draw(st.sets(st.sampled_from(ids), min_size=1, max_size=3))
        gone = {i for i, r in enumerate(self.reviews) if r[0] == org and r[6] in wanted}
        self.remove(data, gone, ids=sorted(wanted), organisation=org)

    @rule(data=st.data())
    def remove_dates(self, data: st.DataObject) -> None:
        days = self.stored_days()
        first = data.draw(st.sampled_from(days))
        last = data.draw(st.sampled_from([d for d in days if d >= first]))
        org = data.draw(st.sampled_from([None, *self.organisations]))
        gone = {i for i, r in enumerate(self.reviews)
                if first <= r[1] <= last and org in (None, r[0])}
        self.remove(data, gone, first=first, last=last,
                    **({"organisation": org} if org is not None else {}))

    @precondition(lambda self: OWN_ORG not in self.organisations and "" not in self.organisations)
    @rule(data=st.data())
    def organisation_of_its_own(self, data: st.DataObject) -> None:
        """A new organisation with its own rating scale and threshold (and initial scores)."""
        self.own[OWN_ORG] = {**{k: repr(v) for k, v in OWN_SCALE.items() if k.startswith("max")},
                             "threshold": repr(OWN_THRESHOLD)}
        days = self.stored_days()
        rows = self.draw_day(data, OWN_ORG, days, data.draw(st.integers(1, 3)))
        initial = [(OWN_ORG, m, *(data.draw(RATING) / 10 for _ in range(3)))
                   for m in sorted(data.draw(st.sets(st.integers(1, MEMBERS), max_size=2)))]

        note(f"append a new organisation of its own scale, initial scores {initial}:"
             + "".join(f"\n  {_shown(r)}" for r in rows))

        def call(**more: Any) -> Any:
            return velkor_replay.append(table_of(rows), self.target,
                                        initial_table(initial) if initial else None,
                                        bounds=OWN_SCALE, threshold=OWN_THRESHOLD,
                                        allow_duplicates=True, **self.run_options(), **more)
        if self.dry(data, call):
            del self.own[OWN_ORG]
            return
        call()
        self.organisations.append(OWN_ORG)
        self.initial += initial
        self.reviews += rows

    @rule(data=st.data())
    def rebuild(self, data: st.DataObject) -> None:
        """The store rebuilt from its own reviews; the sequence goes on with the new one."""
        target, schema = self.new_target()

        def call(**more: Any) -> Any:
            return velkor_replay.rebuild(self.target, target, source_schema=self.schema,
                                         schema=schema, executor=self.executor, **more)
        note("rebuild")
        if data.draw(st.integers(0, 4)) == 0:
            note("  (as a dry run)")
            call(dry_run=True)
            return
        call()
        self.target, self.schema = target, schema

    # ------------------------------------------------------------------ the promise

    @invariant()
    def is_one_build_of_its_reviews(self) -> None:
        if not self.target:
            return
        # (as bits: a rating corrected from 0.0 to -0.0 is a change)
        state = (tuple((*_key(r), _values(r)) for r in self.reviews), len(self.initial),
                 tuple(self.own))
        if self.checked is None or self.checked[0] != state:
            reference = self.work / f"reference-{next(self.stores)}.sqlite"
            runs.run(str(reference), reviews_table(self.reviews),
                     initial_table(self.initial, canonical=True) if self.initial else None,
                     mode="create",
                     bounds=BOUNDS, keep_file_order=self.keep_file_order,
                     exploded=self.exploded, own_settings=self.own)
            self.checked = (state, dump(str(reference)))
            reference.unlink()
        want = self.checked[1]
        got = self.dumped()
        assert set(got) == set(want)
        for name in want:
            assert got[name] == want[name], name


def machine_for(work: pathlib.Path, place: Callable[[pathlib.Path, str], tuple[str, str | None]],
                executor: Any = None) -> type[StoreSequences]:
    """The machine on one backend (see :class:`StoreSequences`), each example in a folder
    of its own under ``work``."""
    examples = itertools.count()

    class Machine(StoreSequences):
        def __init__(self) -> None:
            super().__init__()
            self.work = work / f"e{next(examples)}"
            self.work.mkdir()

        def teardown(self) -> None:
            shutil.rmtree(self.work, ignore_errors=True)

    Machine.place = staticmethod(place)  # type: ignore[assignment]
    Machine.executor = executor
    return Machine


def _settings(kind: str) -> settings:
    n = max(1, _GIVEN // 4) if _GIVEN and kind == "workers" else (_GIVEN or EXAMPLES[kind])
    return settings(max_examples=n, stateful_step_count=STEPS, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck), print_blob=True)


@pytest.fixture
def work() -> Iterator[pathlib.Path]:
    folder = pathlib.Path(tempfile.mkdtemp(prefix="velkor-sequences-"))
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("kind", ["sqlite", "duckdb", "postgres"])
def test_any_sequence_of_runs_is_one_build(kind: str, work: pathlib.Path,
                                           request: pytest.FixtureRequest) -> None:
    if kind == "postgres":
        url = str(request.getfixturevalue("pg_url"))

        def place(folder: pathlib.Path, name: str) -> tuple[str, str | None]:
            return url, f"{folder.name}_{name}"
    else:
        suffix = ".sqlite" if kind == "sqlite" else ".duckdb"

        def place(folder: pathlib.Path, name: str) -> tuple[str, str | None]:
            return str(folder / (name + suffix)), None
    run_state_machine_as_test(machine_for(work, place), settings=_settings(kind))


def test_any_sequence_of_runs_on_workers_is_one_build(work: pathlib.Path) -> None:
    pytest.importorskip("distributed")
    from velkor_replay import parallel

    executor = parallel.make_executor(workers=2)
    try:
        run_state_machine_as_test(
            machine_for(work, lambda folder, name: (str(folder / (name + ".sqlite")), None),
                        executor),
            settings=_settings("workers"))
    finally:
        executor.close()
