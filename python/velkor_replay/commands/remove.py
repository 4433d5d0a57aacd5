"""``velkor-replay remove STORE [REVIEWS] [--id N ...] [--first DATE] [--last DATE]``:
reviews taken out of a store and the store replayed from the earliest date they touched,
as if they had never been added (:func:`velkor_replay.api.remove`)."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from ._common import STORES, add_progress, add_reading, add_store, columns_of, parse, run_command

__all__ = ["build_parser", "main"]


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velkor-replay remove",
        description="Remove reviews from a score store and replay it from the earliest date "
                    "they touched, so that it is the store that never had them: the reviews "
                    "of a file (a bad week), of review ids, or of a range of dates; the ones "
                    "given must all hold. Nothing to remove leaves the store as it is "
                    "(exit 0).")
    p.add_argument("store", metavar="STORE",
                   help=f"the store: {STORES}")
    p.add_argument("reviews", nargs="?", metavar="REVIEWS",
                   help="a file of the reviews to remove, as it was added (CSV, SQLite or "
                        "Parquet; '-' for standard input)")
    p.add_argument("--id", dest="ids", action="append", metavar="N",
                   help="remove the reviews of this id (repeatable, or N,M,...)")
    p.add_argument("--first", metavar="DATE", help="remove reviews of this date and later "
                                                   "(YYYY-MM-DD)")
    p.add_argument("--last", metavar="DATE", help="remove reviews of this date and earlier "
                                                  "(YYYY-MM-DD)")
    p.add_argument("--organisation", metavar="ID",
                   help="only this organisation's reviews (needed with --id in a store of "
                        "several organisations)")
    add_store(p, schema_help="PostgreSQL schema of the store's tables")
    add_reading(p)
    add_progress(p)
    return p


def main(argv: Sequence[str]) -> int:
    args = parse(build_parser(), argv)
    if isinstance(args, int):
        return args
    return run_command(lambda: _remove(args))


def _remove(args: argparse.Namespace) -> int:
    from .. import api
    from ..report import Progress

    ids = None
    if args.ids:
        ids = [part for value in args.ids for part in value.split(",") if part.strip()]
    options = {}
    if args.reviews is not None:
        options = dict(fmt=args.input_format, table=args.table, delimiter=args.delimiter,
                       encoding=args.encoding, columns=columns_of(args.column),
                       date_format=args.date_format, allow_duplicates=args.allow_duplicates)
    with Progress(args.progress) as prog:
        if args.reviews is not None:
            prog.phase("reading", detail=args.reviews)
        report = api.remove(args.store, args.reviews, ids=ids, first=args.first,
                            last=args.last, organisation=args.organisation,
                            schema=args.schema, wait=args.wait, progress=prog.replayed,
                            dry_run=args.dry_run, **options)
    for line in report.warnings():
        print(f"velkor-replay: warning: {line}", file=sys.stderr)
    if args.dry_run:
        sys.stdout.write(report.plan_text() + "\n")
    elif not args.quiet:
        sys.stdout.write(report.message() + "\n")
    return 0
