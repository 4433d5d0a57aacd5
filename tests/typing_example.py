"""A small user script of the velkor module, type-checked with mypy --strict by test_stubs.py."""

from __future__ import annotations

import datetime
from typing import TYPE_CHECKING

import velkor

if TYPE_CHECKING:
    from velkor import PeerRankScoreDeltaData


def changes_of(record: velkor.PeerRankScoreData) -> list[tuple[int, float]]:
    deltas: list[PeerRankScoreDeltaData] = record.deltas
    return [(d.survey_request_id, d.skill + d.teamwork + d.aggregate) for d in deltas]


def run() -> tuple[list[int], float]:
    day = datetime.date(2024, 3, 1)
    cycle: datetime.date = datetime.datetime(2024, 1, 1, 9, 30)
    start = velkor.PeerRankScoreData(to_member_id=7, date=day, skill=50.0, teamwork=40, aggregate=45.0)
    engine = velkor.PeerRank({7: start}, min_skill=0.0, max_skill=100.0, max_aggregate=100)
    reviews = [
        velkor.Review(day, cycle, 1, 7, member, 100 + member, 10.0 * member, 50.0, 30.0)
        for member in (2, 3, 4)
    ]
    result: tuple[list[velkor.PeerRankScoreData], list[velkor.ExplodedRow]] = engine.process_date(
        reviews, day
    )
    records, rows = result
    ids: list[int] = [r.to_member_id for r in records]
    assert ids == sorted(set(ids), key=ids.index)
    for row in rows:
        flat: list[int | float | datetime.date] = row.to_list()
        assert len(flat) == 20
        weight: float = row.skill_reviewer_weight * row.skill_spread_weight
        assert weight == weight
        first: int = row.id_1
        assert first in {r.id for r in reviews}, first
    for record in records:
        changes_of(record)
        when: datetime.date = record.date
        assert when == day
    delta = engine.get_prs(employee_id=2).deltas[0]
    delta.massage()
    labels: list[int] = velkor.get_trend_type_values([1.0, 2.0, 3.0, 4.0], threshold=0.05)
    total: float = engine.get_prs(3).skill
    return labels, total


if __name__ == "__main__":
    print(run())
