#!/usr/bin/env python3
"""Generate the bundled sample review history.

The sample is a year of peer reviews in Kestrel Lane Robotics, a fictional
organisation of 60 members. Every member has a hidden ability that drifts over
the year (some improve, some decline, most stay level); reviewers rate the
colleagues they worked with on a 0-100 scale in three dimensions, with a
personal leniency and some noise.

The generator is seeded, so running it again writes the same bytes:

    python scripts/generate_sample.py            # writes into data/
    python scripts/generate_sample.py --out DIR  # writes into DIR

It writes ``sample_reviews.csv`` (the review history, one review a line, the
reviews of one date shuffled so that a reviewer's reviews are not next to each
other in the file) and ``sample_initial_scores.csv`` (everyone's score at the
start of the year).
"""

from __future__ import annotations

import argparse
import csv
import datetime as dt
import pathlib
import random

SEED = 20240101
MEMBERS = list(range(101, 161))
CONTENT_TYPES = (1, 2, 3)  # 1: code review, 2: design document, 3: incident follow-up
YEAR = 2024
FIRST_REVIEW_ID = 500_001
REVIEW_COLUMNS = (
    "date", "cycle", "content_type_id", "from_member_id", "to_member_id",
    "id", "skill", "teamwork", "aggregate",
)
SCORE_COLUMNS = ("to_member_id", "date", "skill", "teamwork", "aggregate")


def clamp(value: float) -> float:
    return min(100.0, max(0.0, value))


def quarter_start(day: dt.date) -> dt.date:
    return dt.date(day.year, 3 * ((day.month - 1) // 3) + 1, 1)


def generate(rng: random.Random) -> tuple[list[list[str]], list[list[str]]]:
    base = {m: rng.gauss(55.0, 10.0) for m in MEMBERS}
    drift = {m: 0.0 for m in MEMBERS}
    for m in rng.sample(MEMBERS, 10):
        drift[m] = rng.uniform(12.0, 25.0)  # improving over the year
    for m in rng.sample([m for m in MEMBERS if drift[m] == 0.0], 8):
        drift[m] = -rng.uniform(12.0, 25.0)  # declining over the year
    teamwork_offset = {m: rng.gauss(0.0, 6.0) for m in MEMBERS}
    leniency = {m: rng.gauss(0.0, 5.0) for m in MEMBERS}

    start = dt.date(YEAR, 1, 1)
    end = dt.date(YEAR, 12, 31)
    year_days = (end - start).days
    # Review sessions on Tuesdays and Thursdays.
    days = [
        start + dt.timedelta(days=k)
        for k in range(year_days + 1)
        if (start + dt.timedelta(days=k)).weekday() in (1, 3)
    ]

    reviews: list[list[str]] = []
    review_id = FIRST_REVIEW_ID
    for day in days:
        t = (day - start).days / year_days
        ability = {m: base[m] + drift[m] * t for m in MEMBERS}
        cycle = quarter_start(day)
        todays: list[list[str]] = []
        for reviewer in rng.sample(MEMBERS, rng.randint(5, 10)):
            for content_type in rng.sample(CONTENT_TYPES, rng.choice((1, 1, 2))):
                others = [m for m in MEMBERS if m != reviewer]
                for reviewed in rng.sample(others, rng.randint(2, 5)):
                    a = ability[reviewed] + leniency[reviewer]
                    skill = clamp(a + rng.gauss(0.0, 8.0))
                    teamwork = clamp(a + teamwork_offset[reviewed] + rng.gauss(0.0, 8.0))
                    aggregate = clamp((skill + teamwork) / 2.0 + rng.gauss(0.0, 3.0))
                    todays.append([
                        day.isoformat(), cycle.isoformat(), str(content_type),
                        str(reviewer), str(reviewed), str(review_id),
                        f"{skill:.1f}", f"{teamwork:.1f}", f"{aggregate:.1f}",
                    ])
                    review_id += 1
        rng.shuffle(todays)
        reviews.extend(todays)

    initial_date = (start - dt.timedelta(days=1)).isoformat()
    initial: list[list[str]] = []
    for m in MEMBERS:
        skill = clamp(base[m] + rng.gauss(0.0, 4.0))
        teamwork = clamp(base[m] + teamwork_offset[m] + rng.gauss(0.0, 4.0))
        aggregate = clamp((skill + teamwork) / 2.0)
        initial.append([str(m), initial_date, f"{skill:.1f}", f"{teamwork:.1f}", f"{aggregate:.1f}"])
    return reviews, initial


def write_csv(path: pathlib.Path, header: tuple[str, ...], rows: list[list[str]]) -> None:
    with path.open("w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default_out = pathlib.Path(__file__).resolve().parent.parent / "data"
    parser.add_argument("--out", type=pathlib.Path, default=default_out,
                        help="directory to write into (default: the repository's data/)")
    parser.add_argument("--seed", type=int, default=SEED, help=f"random seed (default: {SEED})")
    args = parser.parse_args(argv)
    reviews, initial = generate(random.Random(args.seed))
    args.out.mkdir(parents=True, exist_ok=True)
    write_csv(args.out / "sample_reviews.csv", REVIEW_COLUMNS, reviews)
    write_csv(args.out / "sample_initial_scores.csv", SCORE_COLUMNS, initial)
    print(f"wrote {len(reviews)} reviews and {len(initial)} initial scores into {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
