"""Memory stays where it was across many calls of every entry point.

Each case runs one call, on a success path or a failure path (argument
errors, conversion errors, borrow errors, panics), many times over.  The
Python heap is watched through tracemalloc (and sys.getallocatedblocks()
where pymalloc is in use), native memory through the process's resident set.
The resident-set check is skipped in the sanitizer run (VELKOR_SANITIZER=1),
where LeakSanitizer reports native leaks at exit instead.

Row objects come from the module's own slab allocator, which neither
tracemalloc nor sys.getallocatedblocks() sees.  Every instance of a class of
the module holds a reference to its class (a heap type), so the reference
count of each class counts its live instances: a leaked row shows there.
"""

from __future__ import annotations

import gc
import sys
import tracemalloc

import pytest

import velkor
from reliability_helpers import (
    BOUNDS,
    D,
    SANITIZER,
    CallbackError,
    NativePanic,
    delta_class,
    group_reviews,
    make_engine,
    make_record,
    make_review,
    quiet_unraisable,
)

DeltaClass = delta_class()


class RaisingIndex:
    def __index__(self):
        raise CallbackError("index")

    def __float__(self):
        raise CallbackError("float")


class TypeErrorIndex:
    """Conversion TypeError whose argument cannot be rendered (unraisable path)."""

    class _Unprintable:
        def __str__(self):
            raise CallbackError("str")

    def __index__(self):
        raise TypeError(self._Unprintable())

    __float__ = __index__


class UnprintableName(str):
    def __str__(self):
        raise CallbackError("str")

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


class Fixture:
    def __init__(self):
        self.engine = make_engine()
        records, rows = self.engine.process_date(group_reviews(), D)
        self.record = records[0]
        self.row = rows[0]
        self.delta = self.record.deltas[0]
        self.review = make_review()
        self.reviews = group_reviews(first_id=100) + group_reviews(frm=2, members=(1, 3, 4), first_id=200)
        self.table = {i: make_record(i, 10.0 * i) for i in range(1, 6)}
        self.values = [float(i % 7) for i in range(60)]


F = Fixture()


class BorrowingIndex:
    """__index__ that calls back into the engine (borrow error) and then goes on."""

    def __init__(self, raise_it):
        self.raise_it = raise_it

    def __index__(self):
        try:
            F.engine.process_date([], D)
        except RuntimeError:
            if self.raise_it:
                raise
        return 2


class PanickingIndex:
    def __index__(self):
        velkor.get_trend_type_values([], 0)


CASES = {
    # constructors
    "PeerRank ok": lambda: velkor.PeerRank(F.table, **BOUNDS),
    "PeerRank extra keywords": lambda: velkor.PeerRank(F.table, min_skill=1, other=2, **{"\ud800": 3}),
    "PeerRank not a dict": lambda: velkor.PeerRank([(1, F.record)]),
    "PeerRank bound not a float": lambda: velkor.PeerRank(F.table, max_teamwork="x"),
    "PeerRank bound callback error": lambda: velkor.PeerRank(F.table, min_skill=RaisingIndex()),
    "PeerRank surplus positional": lambda: velkor.PeerRank(F.table, 1),
    "PeerRank missing": lambda: velkor.PeerRank(),
    "PeerRank panic: negative key": lambda: velkor.PeerRank({1: F.record, -1: F.record}),
    "PeerRank panic: key callback": lambda: velkor.PeerRank({RaisingIndex(): F.record}),
    "PeerRank panic: value": lambda: velkor.PeerRank({1: F.record, 2: "x"}),
    "Review ok": lambda: velkor.Review(D, D, 0, 1, 2, 3, 1.0, 2.0, 3.0),
    "Review keywords": lambda: velkor.Review(aggregate=3, teamwork=2, skill=1, id=3, to_member_id=2,
                                             from_member_id=1, content_type_id=0, cycle=D, date=D),
    "Review bad date": lambda: velkor.Review(D, 1, 0, 1, 2, 3, 1.0, 2.0, 3.0),
    "Review overflow": lambda: velkor.Review(D, D, 0, 1, 2, 2 ** 32, 1.0, 2.0, 3.0),
    "Review float given str": lambda: velkor.Review(D, D, 0, 1, 2, 3, 1.0, 2.0, "x"),
    "Review unprintable error": lambda: velkor.Review(D, D, 0, 1, TypeErrorIndex(), 3, 1.0, 2.0, 3.0),
    "Review missing": lambda: velkor.Review(D, D),
    "Review multiple values": lambda: velkor.Review(D, D, 0, 1, 2, 3, 1.0, 2.0, 3.0, date=D),
    "Review unexpected keyword": lambda: velkor.Review(D, D, 0, 1, 2, 3, 1.0, 2.0, 3.0, bogus=1),
    "Review unprintable keyword": lambda: velkor.Review(**{UnprintableName("bogus"): 1}),
    "PeerRankScoreData ok": lambda: velkor.PeerRankScoreData(1, D, 1.0, 2.0, 3.0),
    "PeerRankScoreData type error": lambda: velkor.PeerRankScoreData(1.0, D, 1.0, 2.0, 3.0),
    "PeerRankScoreData callback error": lambda: velkor.PeerRankScoreData(1, D, RaisingIndex(), 2.0, 3.0),
    "ExplodedRow no constructor": lambda: velkor.ExplodedRow(1, x=2),
    "PeerRankScoreDeltaData no constructor": lambda: DeltaClass(),
    # PeerRank methods
    "get_prs known": lambda: F.engine.get_prs(1),
    "get_prs new member": lambda: F.engine.get_prs(2 ** 32 - 1),
    "get_prs type error": lambda: F.engine.get_prs(1.0),
    "get_prs overflow": lambda: F.engine.get_prs(-1),
    "get_prs interpreter overflow": lambda: F.engine.get_prs(2 ** 64),
    "get_prs unprintable error": lambda: F.engine.get_prs(TypeErrorIndex()),
    "get_prs surplus": lambda: F.engine.get_prs(1, 2),
    "get_prs unexpected keyword": lambda: F.engine.get_prs(x=1),
    "get_prs borrow error swallowed": lambda: F.engine.get_prs(BorrowingIndex(False)),
    "get_prs borrow error raised": lambda: F.engine.get_prs(BorrowingIndex(True)),
    "get_prs nested panic": lambda: F.engine.get_prs(PanickingIndex()),
    "process_date ok": lambda: F.engine.process_date(F.reviews, D),
    "process_date empty": lambda: F.engine.process_date([], D),
    "process_date keywords": lambda: F.engine.process_date(date=D, reviews_list=F.reviews[:3]),
    "process_date not a list": lambda: F.engine.process_date(tuple(F.reviews), D),
    "process_date not a date": lambda: F.engine.process_date(F.reviews, "2024-05-01"),
    "process_date panic: element": lambda: F.engine.process_date(F.reviews + [None], D),
    "process_date missing": lambda: F.engine.process_date(date=D),
    # module function
    "trend ok": lambda: velkor.get_trend_type_values(F.values, 0.1),
    "trend keywords": lambda: velkor.get_trend_type_values(threshold=1, prs_values=[1, 2, True]),
    "trend not a list": lambda: velkor.get_trend_type_values(tuple(F.values), 0.1),
    "trend threshold str": lambda: velkor.get_trend_type_values(F.values, "x"),
    "trend threshold callback": lambda: velkor.get_trend_type_values(F.values, RaisingIndex()),
    "trend panic: empty": lambda: velkor.get_trend_type_values([], 0.0),
    "trend panic: element": lambda: velkor.get_trend_type_values(F.values + ["x"], 0.0),
    "trend panic: element callback": lambda: velkor.get_trend_type_values([1.0, RaisingIndex()], 0.0),
    "trend surplus": lambda: velkor.get_trend_type_values([1.0], 0.0, 1),
    # records and their properties
    "Review properties": lambda: [getattr(F.review, n) for n in
                                  ("content_type_id", "from_member_id", "to_member_id", "id", "skill",
                                   "teamwork", "aggregate", "date", "cycle")],
    "PeerRankScoreData properties": lambda: (F.record.to_member_id, F.record.skill, F.record.teamwork,
                                             F.record.aggregate, F.record.deltas, F.record.date),
    "PeerRankScoreDeltaData properties": lambda: (F.delta.survey_request_id, F.delta.to_member_id,
                                                  F.delta.teamwork, F.delta.skill, F.delta.aggregate,
                                                  F.delta.date),
    "massage": lambda: F.delta.massage(),
    "massage surplus": lambda: F.delta.massage(1),
    "ExplodedRow to_list": lambda: F.row.to_list(),
    "ExplodedRow properties": lambda: [getattr(F.row, n) for n in dir(velkor.ExplodedRow)
                                       if not n.startswith("_") and n != "to_list"],
    "property on a foreign object": lambda: velkor.Review.skill.__get__(F.record),
    "set property": lambda: setattr(F.record, "skill", 1.0),
}

PANICS = {name for name in CASES if "panic" in name}
CLASSES = (velkor.PeerRank, velkor.PeerRankScoreData, velkor.Review, velkor.ExplodedRow, DeltaClass)


def _live_instances():
    """Instances alive of each class of the module, up to a constant."""
    return [sys.getrefcount(cls) for cls in CLASSES]

LOOPS = 800 if SANITIZER else 2000
RSS_LOOPS = 20000


def _run(call, n):
    for _ in range(n):
        try:
            call()
        except (Exception, NativePanic):
            pass


def _rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


class _Discard:
    """A sys.stderr that keeps nothing, so that buffered output is no noise."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def quiet(capfd, monkeypatch):
    # Tracebacks that the module shows (a resumed nested panic) go to sys.stderr.
    monkeypatch.setattr(sys, "stderr", _Discard())
    with quiet_unraisable(keep=False):
        yield


@pytest.mark.parametrize("name", sorted(CASES))
def test_python_heap_is_stable(name, quiet):
    call = CASES[name]
    loops = LOOPS // 2 if name in PANICS else LOOPS
    _run(call, 50)
    traced, blocks, live = [], [], []
    tracemalloc.start()
    try:
        _run(call, loops)  # caches and freelists that fill up once are full now
        # Three windows: a leak grows the heap in every one of them, while
        # bounded caches and buffers go up and down.
        for _ in range(3):
            gc.collect()
            blocks_before = sys.getallocatedblocks()
            traced_before = tracemalloc.get_traced_memory()[0]
            live_before = _live_instances()
            _run(call, loops)
            gc.collect()
            traced.append(tracemalloc.get_traced_memory()[0] - traced_before)
            blocks.append(sys.getallocatedblocks() - blocks_before)
            live.append(max(after - before for after, before in zip(_live_instances(), live_before)))
    finally:
        tracemalloc.stop()
    # One leaked object per call would be at least 32 bytes times the loop
    # count; the constant covers freelists and caches filled once.
    assert min(traced) < 8192 + 4 * loops, traced
    assert min(blocks) < 64 + loops // 20, blocks
    # Instances of the module's classes (rows included) are not kept.
    assert min(live) <= 0, live


@pytest.mark.skipif(SANITIZER, reason="native leaks are left to LeakSanitizer in the sanitizer run")
@pytest.mark.parametrize("name", sorted(CASES))
def test_resident_memory_is_stable(name, quiet):
    call = CASES[name]
    loops = RSS_LOOPS // 4 if name in PANICS else RSS_LOOPS
    _run(call, loops // 2)  # warm up the allocators' pools and arenas
    gc.collect()
    before = _rss()
    _run(call, loops)
    gc.collect()
    after = _rss()
    # A leak of 32 bytes per call is more than 600 KiB here.
    assert after - before < 384 * 1024, (before, after)


def test_engine_memory_is_released_with_the_engine(quiet):
    # Engines with many members and changes, made and dropped over and over.
    def make_and_drop():
        engine = velkor.PeerRank({i: make_record(i) for i in range(200)}, **BOUNDS)
        reviews = [make_review(1000 + i, i % 50, frm=i // 10, skill=float(i * 7 % 100)) for i in range(200)]
        engine.process_date(reviews, D)
        engine.get_prs(10 ** 6)

    _run(make_and_drop, 30)
    gc.collect()
    before = _rss()
    tracemalloc.start()
    try:
        traced_before = tracemalloc.get_traced_memory()[0]
        _run(make_and_drop, 60 if SANITIZER else 300)
        gc.collect()
        traced_after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert traced_after - traced_before < 64 * 1024
    if not SANITIZER:
        gc.collect()
        assert _rss() - before < 2 * 1024 * 1024
