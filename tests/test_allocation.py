"""Instances made by any allocation path hold a valid, default record."""

import subprocess
import sys
import textwrap

import pytest

# A __new__ replaced on a class can allocate instances through object.__new__,
# without the constructor; the class is changed, so each case runs in a
# fresh interpreter.
CASES = {
    "PeerRank": "e = velkor.PeerRank(); print(e.get_prs(5).to_member_id, e.process_date([], d))",
    "PeerRankScoreData": "r = velkor.PeerRankScoreData(); print(r.to_member_id, r.date, r.skill, r.deltas)",
    "Review": "r = velkor.Review(); print(r.id, r.cycle, r.aggregate)",
    "ExplodedRow": "r = velkor.ExplodedRow(); print(r.to_list())",
}

EXPECTED = {
    "PeerRank": "5 ([], [])",
    "PeerRankScoreData": "0 1970-01-01 0.0 []",
    "Review": "0 1970-01-01 0.0",
    "ExplodedRow": "[0, 0, datetime.date(1970, 1, 1), datetime.date(1970, 1, 1), 0, 0, 0, 0, "
    + ", ".join(["0.0"] * 12) + "]",
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_object_new_on_a_patched_class_gives_a_default_record(name):
    code = textwrap.dedent(f"""
        import datetime, velkor
        d = datetime.date(2024, 1, 1)
        velkor.{name}.__new__ = lambda cls, *args: object.__new__(cls)
        {CASES[name]}
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == EXPECTED[name]


def _date_rows():
    import datetime

    import velkor

    d = datetime.date(2024, 3, 1)
    scores = {m: velkor.PeerRankScoreData(m, d, 10.0 * m, 5.0 * m, 2.0 * m) for m in range(1, 40)}
    engine = velkor.PeerRank(scores, min_skill=0.0, max_skill=400.0, max_teamwork=200.0, max_aggregate=80.0)
    reviews = [velkor.Review(d, d, 1, 99, m, 1000 + m, (m * 37) % 101, (m * 53) % 97, (m * 11) % 89)
               for m in range(1, 40)]
    return engine.process_date(reviews, d)[1]


def test_rows_made_from_the_memory_of_dropped_rows_hold_their_own_values():
    expected = [row.to_list() for row in _date_rows()]
    for _ in range(3):  # the rows of each round are dropped before the next is made
        assert [row.to_list() for row in _date_rows()] == expected
    kept = [_date_rows() for _ in range(3)]  # and while earlier rows are alive
    assert all([row.to_list() for row in rows] == expected for rows in kept)
