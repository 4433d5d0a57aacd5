"""``velkor-replay explain STORE MEMBER [DATE]``: why a member's scores moved, read
from a store that it never writes.

    velkor-replay explain STORE MEMBER [DATE] [--since DATE] [--organisation ID]
        [--format text|csv|json] [--table changes|pairs|scores|reviews] [--recompute]
        [--names FILE]
"""

from __future__ import annotations

import argparse
from collections.abc import Sequence

from ._common import STORES, add_common, run_view

__all__ = ["main", "parser"]


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velkor-replay explain",
        description="Why a member's scores moved on a date: the scores before and after, "
                    "each change in the order the engine added it (the review, who gave it, "
                    "its ratings, the sum of its increments and the cube root added) and "
                    "every compared pair behind it, with its weights. Read from the store "
                    "(recomputed exactly where it kept no pairs); the store is never written.")
    p.add_argument("store", help=f"the store: {STORES}")
    p.add_argument("member", help="the member (to_member_id)")
    p.add_argument("date", nargs="?", help="the date of the update (default: the member's "
                   "last update)")
    p.add_argument("--since", metavar="DATE", help="every update on DATE or later")
    p.add_argument("--table", choices=("changes", "pairs", "scores", "reviews"),
                   default="changes",
                   help="with --format csv: the table to print (default: changes)")
    p.add_argument("--recompute", action="store_true",
                   help="recompute the pairs even where the store kept them (a check)")
    p.add_argument("--names", metavar="FILE",
                   help="display names beside the member ids: a CSV file of "
                        "to_member_id,name (with organisation_id for several organisations), "
                        "as the report takes it")
    add_common(p)
    return p


def main(argv: Sequence[str]) -> int:
    """Run ``velkor-replay explain ARGV``; the exit status."""
    return run_view(parser(), list(argv), _explain)


def _explain(args: argparse.Namespace) -> str:
    from ..views import explain

    names = None
    if args.names is not None:   # read first: a bad file is refused before the store is
        from ..inputs.names import read_names

        names = read_names(args.names)
    e = explain(args.store, args.member, args.date, organisation=args.organisation,
                since=args.since, schema=args.schema, wait=args.wait,
                recompute=args.recompute)
    named = names.of(e.organisation_id) if names is not None else None
    if args.format == "json":
        return e.to_json(named)
    if args.format == "csv":
        return e.to_csv(args.table, named)
    return e.to_text(named)
