"""``velkor-replay verify STORE``: recompute a store from its own reviews and compare every row.

Exit status: 0 when the store is sound (every row recomputed the same, bit for
bit, and the database's own checks found nothing), 1 when something differs
or is damaged (or the store cannot be read), 2 for a bad command line or a
target that holds no store. The store is only read.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from ._common import STORES, parse, run_command

__all__ = ["build_parser", "main"]


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velkor-replay verify",
        description="Recompute a score store from its own stored reviews, initial scores and "
                    "settings, and compare every row of its tables with the recomputation, "
                    "floats bit for bit; also run the database's own checks (SQLite's "
                    "quick_check, PostgreSQL's amcheck when installed). Only reads the store. "
                    "Exit status 0: sound; 1: differences or damage found; 2: bad command "
                    "line or no store.")
    p.add_argument("store", help=f"the store: {STORES}")
    p.add_argument("--organisation", metavar="ID",
                   help="compare only this organisation's rows")
    p.add_argument("--schema", help="PostgreSQL schema of the store's tables")
    p.add_argument("--wait", type=float, default=None, metavar="SECONDS",
                   help="wait at most this long for the database (default: 5)")
    p.add_argument("--limit", type=int, default=20, metavar="N",
                   help="differences shown per table and organisation (default: 20; all "
                        "are counted)")
    return p


def main(argv: Sequence[str]) -> int:
    args = parse(build_parser(), argv)
    if isinstance(args, int):
        return args

    def body() -> int:
        from ..errors import UsageError
        from ..store import arrow_reads
        from ..views.verify import verify

        if args.limit < 1:
            raise UsageError("--limit must be 1 or more")
        with arrow_reads():
            result = verify(args.store, organisation=args.organisation, schema=args.schema,
                            wait=args.wait, limit=args.limit)
        out = sys.stdout
        for note in result.notes:
            out.write(f"{result.target}: {note}\n")
        for line in result.damage:
            out.write(f"{result.target}: damaged: {line}\n")
        orgs = len(result.organisations)
        what = (f"{orgs} organisation{'s' if orgs != 1 else ''}, {result.rows:,} rows "
                "recomputed and compared")
        if result.ok:
            out.write(f"{result.target} is sound: {what}, every one the same bit for bit.\n")
            return 0
        rows = sum(result.counts.values())
        tables = len({t for t, _ in result.counts})
        found = []
        if rows:
            found.append(f"{rows:,} row{' differs' if rows == 1 else 's differ'} from the "
                         f"recomputation, in {tables} table{'s' if tables != 1 else ''}")
        if result.damage:
            found.append("the store is damaged")
        out.write(f"{result.target} is not sound: {what}; {' and '.join(found)}.\n")
        shown: dict[tuple[str, str | None], int] = {}
        for difference in result:
            key = (difference.table, difference.organisation_id)
            shown[key] = shown.get(key, 0) + 1
            out.write(f"  {difference.describe()}\n")
        for (table, org), count in sorted(result.counts.items(), key=lambda kv: (kv[0][0], kv[0][1] or "")):
            listed = len({d.key for d in result if (d.table, d.organisation_id) == (table, org)})
            if count > listed:
                out.write(f"  ... and {count - listed:,} more rows of {table}, organisation "
                          f"{org!r}\n")
        return 1

    return run_command(body, unchanged="the store was only read")
