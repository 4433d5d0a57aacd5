"""Creating and dropping many objects leaves memory and reference counts where they were."""

import gc
import os
import sys

import pytest

import velkor
from surface_helpers import D, Floaty, Index, review, score

MILLION = 1_000_000
PAGE = os.sysconf("SC_PAGE_SIZE")
# Generous bounds: a leak of one small object per iteration over a million
# iterations is tens of megabytes and tens of thousands of blocks at least.
RSS_SLACK = 12 * 1024 * 1024
BLOCK_SLACK = 2_000
# Under AddressSanitizer freed memory is held in quarantine, so resident
# memory says nothing about leaks there (LeakSanitizer checks those).
UNDER_SANITIZER = os.environ.get("VELKOR_SANITIZER") == "1"


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def measure(workload):
    gc.collect()
    return sys.getallocatedblocks(), rss()


def assert_no_growth(workload, count):
    workload(count // 10)  # warm up caches, free lists and arenas
    blocks0, rss0 = measure(workload)
    workload(count)
    blocks1, rss1 = measure(workload)
    assert blocks1 - blocks0 < BLOCK_SLACK, f"{blocks1 - blocks0} Python blocks kept"
    if not UNDER_SANITIZER:
        assert rss1 - rss0 < RSS_SLACK, f"resident memory grew by {(rss1 - rss0) >> 20} MiB"


def many_deltas_record(changes):
    """A record whose deltas hold `changes` change objects: member 2 reviewed
    twice by each of changes/2 reviewers, one pair per reviewer."""
    reviews = []
    for reviewer in range(changes // 2):
        reviews.append(review(2 * reviewer, 2, 80.0, from_member_id=1000 + reviewer))
        reviews.append(review(2 * reviewer + 1, 2, 60.0, from_member_id=1000 + reviewer))
    engine = velkor.PeerRank({})
    records, _ = engine.process_date(reviews, D)
    (rec,) = records
    assert len(rec.deltas) == changes
    return engine, rec


def score_records(n):
    for i in range(n):
        rec = velkor.PeerRankScoreData(i, D, 1.0, 2.0, 3.0)
        rec.skill, rec.date, rec.deltas  # noqa: B018


def reviews(n):
    for i in range(n):
        rev = velkor.Review(D, D, 1, 2, 3, i, 1.0, 2.0, 3.0)
        rev.cycle, rev.id  # noqa: B018


_, DELTAS_RECORD = many_deltas_record(1000)


def change_objects(n):
    for _ in range(n // 1000):
        for change in DELTAS_RECORD.deltas:
            change.massage()
            change.date  # noqa: B018


GROUP = [review(i, 100 + i, float(i * 7 % 50), 1.0, float(i)) for i in range(45)]  # 990 rows


def exploded_rows(n):
    engine = velkor.PeerRank({})
    for _ in range(n // 990):
        records, rows = engine.process_date(GROUP, D)
        rows[0].to_list(), rows[-1].cycle  # noqa: B018


@pytest.mark.parametrize("workload", [score_records, reviews, change_objects, exploded_rows])
def test_a_million_objects_leave_no_trace(workload):
    assert_no_growth(workload, MILLION)


def test_copies_with_deltas_leave_no_trace():
    engine, rec = many_deltas_record(500)

    def copies(n):
        for _ in range(n):
            engine.get_prs(2)

    assert_no_growth(copies, 20_000)

    small_engine, small = many_deltas_record(10)
    table = {k: small for k in range(50)}

    def engines(n):
        for _ in range(n):
            velkor.PeerRank(table, min_skill=1.0).get_prs(3)

    assert_no_growth(engines, 5_000)


def test_failing_calls_leave_no_trace(capfd):
    engine = velkor.PeerRank({})

    def failures(n):
        for _ in range(n):
            for call in (lambda: velkor.Review(D, D),
                         lambda: velkor.Review(D, "x", 1, 2, 3, 4, 1.0, 2.0, 3.0),
                         lambda: velkor.PeerRankScoreData(-1, D, 1.0, 2.0, 3.0),
                         lambda: engine.get_prs(1.0),
                         lambda: engine.get_prs(1, bogus=2),
                         lambda: engine.process_date((), D),
                         lambda: velkor.PeerRank({}, max_skill="x"),
                         lambda: velkor.ExplodedRow()):
                try:
                    call()
                except Exception:
                    pass

    assert_no_growth(failures, 50_000)

    def panics(n):
        for _ in range(n):
            for args in (([], 0), (["x"], 0)):
                try:
                    velkor.get_trend_type_values(*args)
                except BaseException:  # noqa: B036
                    pass
        capfd.readouterr()

    assert_no_growth(panics, 2_000)


class Marker:
    pass


def test_arguments_keep_their_reference_counts(capfd):
    marker = Marker()
    values = [1.0, Floaty(2.0), 3.0]
    rec = score(1, 1.0)
    prs = {1: rec, Index(2): rec}
    group = [review(10, 2, 80.0), review(11, 3, 60.0)]
    bound = 5.0 + 0.5
    engine = velkor.PeerRank({})
    tracked = [marker, Marker, values, values[1], rec, prs, group, group[0], bound, D]
    # Garbage of earlier tests in this process that still refers to the shared date
    # goes first, so that only this test's calls count.
    gc.collect()
    before = [sys.getrefcount(obj) for obj in tracked]
    for _ in range(100):
        velkor.get_trend_type_values(values, bound)
        velkor.PeerRank(prs, max_skill=bound).get_prs(2)
        engine.process_date(group, D)
        for call in (lambda: velkor.Review(D, marker, 1, 2, 3, 4, 1.0, 2.0, 3.0),
                     lambda: velkor.get_trend_type_values(values + [marker], 0),
                     lambda: velkor.PeerRank({1: marker}),
                     lambda: engine.process_date(group + [marker], D),
                     lambda: engine.get_prs(Index(1, lambda: engine.get_prs(marker)))):
            try:
                call()
            except BaseException:  # noqa: B036
                pass
    capfd.readouterr()
    gc.collect()
    assert [sys.getrefcount(obj) for obj in tracked] == before
