"""What every output table of velkor_replay must hold, computed independently.

The replay is done again here from the same input with nothing but the plain
Python model in reference/ (reference.engine.RefPeerRank and
reference.trend): no code of velkor_replay and not the velkor module.  Values
come out of the same operations in the same order as the tool's, so that the
tests compare them bit for bit.

Input: a list of review dicts (keys organisation_id, date, cycle,
content_type_id, from_member_id, to_member_id, id, skill, teamwork,
aggregate; dates as datetime.date), in file order; a list of initial score
dicts (organisation_id, to_member_id, date, skill, teamwork, aggregate); and
the settings (bounds as a dict of the six names, threshold, keep_file_order,
rank_by).  A review or score without organisation_id belongs to "".

The rules, as the tool documents them:

- every organisation is replayed on its own engine, built from its initial
  scores and the six bounds (0.0 for a bound not given);
- its dates are processed in ascending order; each date's reviews are
  ordered by (cycle, content_type_id, from_member_id) with a stable sort,
  unless keep_file_order, and passed to process_date(reviews, date);
- scores: one row per member in the date's result, with the new scores, the
  change per dimension (new score minus the member's score before the date:
  its initial score, its last update or the engine's default 0.0), the
  number of changes, and per dimension the trend label of the member's
  series up to this point (initial score, if any, then the score after
  every update), i.e. the last label of trend_type_values over that prefix;
- changes: the new record's deltas, position = index in the deltas (from 0);
- dates: the engine's six bounds after the date, the number of reviews
  passed and of rows (pairs) made;
- exploded: every row of the date, `row` = its place among the date's rows
  (from 0), then the twenty fields in the order of to_list();
- members: every member with an initial score or an update: last scores and
  their date, rank (1 = highest final score in rank_by, ties to the lower
  id, NaN last), updates (dates with an update), initial (1/0), and per
  dimension the label of the last point of the full series;
- summary: top(n) = the first n of the ranking, bottom(n) = the last n,
  lowest first; rising = members whose rank_by trend is 1, best first;
  falling = those whose trend is -1, worst first.
"""

from __future__ import annotations

import datetime as dt
import math
from dataclasses import dataclass, field
from typing import Any

from reference.engine import RefPeerRank, RefReview, RefScore
from reference.trend import trend_type_values

DIMENSIONS = ("skill", "teamwork", "aggregate")
ROW_FIELDS = ("content_type_id", "from_member_id", "date", "cycle", "id_1", "id_2", "to_member_id_1",
              "to_member_id_2") + tuple(f"{d}_{w}" for d in ("skill", "teamwork", "aggregate")
                                        for w in ("reviewer_weight", "spread_weight", "expectation_weight",
                                                  "increment"))
BOUND_NAMES = ("min_skill", "max_skill", "min_teamwork", "max_teamwork", "min_aggregate", "max_aggregate")


@dataclass
class OrgOracle:
    organisation_id: str
    scores: list[dict[str, Any]] = field(default_factory=list)
    changes: list[dict[str, Any]] = field(default_factory=list)
    dates: list[dict[str, Any]] = field(default_factory=list)
    exploded: list[dict[str, Any]] = field(default_factory=list)
    members: list[dict[str, Any]] = field(default_factory=list)  # in rank order
    rank_by: str = "aggregate"

    def ranked(self) -> list[int]:
        return [m["to_member_id"] for m in self.members]

    def top(self, n: int) -> list[int]:
        return self.ranked()[:n]

    def bottom(self, n: int) -> list[int]:
        return self.ranked()[::-1][:n]

    def rising(self) -> list[int]:
        return [m["to_member_id"] for m in self.members if m[self.rank_by + "_trend"] == 1]

    def falling(self) -> list[int]:
        return [m["to_member_id"] for m in self.members[::-1] if m[self.rank_by + "_trend"] == -1]


@dataclass
class Oracle:
    organisations: dict[str, OrgOracle]

    def table(self, name: str) -> list[dict[str, Any]]:
        """All organisations' rows of one table (organisations in ascending id)."""
        return [row for org in sorted(self.organisations) for row in getattr(self.organisations[org], name)]


def _sort_key(review: dict[str, Any]) -> tuple[dt.date, int, int]:
    return (review["cycle"], review["content_type_id"], review["from_member_id"])


def _last_label(series: list[float], threshold: float) -> int:
    return trend_type_values(series, threshold)[-1]


def _rank_key(score: float, member: int) -> tuple[bool, float, int]:
    return (math.isnan(score), -score if not math.isnan(score) else 0.0, member)


def replay_org(org: str, reviews: list[dict[str, Any]], initial: list[dict[str, Any]],
               settings: dict[str, Any]) -> OrgOracle:
    bounds = {name: float(settings.get("bounds", {}).get(name, 0.0)) for name in BOUND_NAMES}
    threshold = float(settings.get("threshold", 0.5))
    rank_by = settings.get("rank_by", "aggregate")
    keep_file_order = bool(settings.get("keep_file_order", False))

    start = {}
    for s in initial:  # a member given twice keeps its later row
        start[s["to_member_id"]] = RefScore(s["to_member_id"], s["date"], s["skill"], s["teamwork"], s["aggregate"])
    engine = RefPeerRank(start, **bounds)
    current = {m: (r.date, r.skill, r.teamwork, r.aggregate) for m, r in start.items()}
    series = {m: [[r.skill], [r.teamwork], [r.aggregate]] for m, r in start.items()}
    updates = {m: 0 for m in start}

    out = OrgOracle(org, rank_by=rank_by)
    by_date: dict[dt.date, list[dict[str, Any]]] = {}
    for r in reviews:
        by_date.setdefault(r["date"], []).append(r)
    for day in sorted(by_date):
        todays = by_date[day] if keep_file_order else sorted(by_date[day], key=_sort_key)
        refs = [RefReview(r["date"], r["cycle"], r["content_type_id"], r["from_member_id"], r["to_member_id"],
                          r["id"], r["skill"], r["teamwork"], r["aggregate"]) for r in todays]
        records, rows = engine.process_date(refs, day)
        for rec in records:
            m = rec.to_member_id
            before = current.get(m, (None, 0.0, 0.0, 0.0))
            new = (rec.skill, rec.teamwork, rec.aggregate)
            mseries = series.setdefault(m, [[], [], []])
            for k in range(3):
                mseries[k].append(new[k])
            row = {"organisation_id": org, "date": day, "to_member_id": m,
                   "skill": rec.skill, "teamwork": rec.teamwork, "aggregate": rec.aggregate}
            for k, d in enumerate(DIMENSIONS):
                row[d + "_change"] = new[k] - before[k + 1]
            row["changes"] = len(rec.deltas)
            for k, d in enumerate(DIMENSIONS):
                row[d + "_trend"] = _last_label(mseries[k], threshold)
            out.scores.append(row)
            for position, delta in enumerate(rec.deltas):
                out.changes.append({"organisation_id": org, "date": day, "to_member_id": m, "position": position,
                                    "survey_request_id": delta.survey_request_id, "skill": delta.skill,
                                    "teamwork": delta.teamwork, "aggregate": delta.aggregate})
            current[m] = (day, *new)
            updates[m] = updates.get(m, 0) + 1
        for i, row in enumerate(rows):
            out.exploded.append({"organisation_id": org, "row": i, **dict(zip(ROW_FIELDS, row.to_list()))})
        out.dates.append({"organisation_id": org, "date": day, **engine.bounds.as_dict(),
                          "reviews": len(refs), "rows": len(rows)})

    dim = DIMENSIONS.index(rank_by)
    ranked = sorted(current, key=lambda m: _rank_key(current[m][dim + 1], m))
    for rank, m in enumerate(ranked, start=1):
        date, s, t, a = current[m]
        row = {"organisation_id": org, "to_member_id": m, "rank": rank, "date": date,
               "skill": s, "teamwork": t, "aggregate": a, "updates": updates[m], "initial": int(m in start)}
        for k, d in enumerate(DIMENSIONS):
            row[d + "_trend"] = _last_label(series[m][k], threshold)
        out.members.append(row)
    return out


def replay(reviews: list[dict[str, Any]], initial: list[dict[str, Any]] | None = None,
           settings: dict[str, Any] | None = None) -> Oracle:
    settings = settings or {}
    initial = initial or []
    orgs = sorted({str(r.get("organisation_id", "")) for r in reviews})
    return Oracle({org: replay_org(org,
                                   [r for r in reviews if str(r.get("organisation_id", "")) == org],
                                   [s for s in initial if str(s.get("organisation_id", "")) == org],
                                   settings)
                   for org in orgs})
