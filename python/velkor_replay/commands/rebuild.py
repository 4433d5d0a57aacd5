"""``velkor-replay rebuild STORE -o NEW [settings]``: a new store replayed from the
reviews and initial scores that STORE holds, with other settings, without the original
files; STORE is only read (:func:`velkor_replay.api.rebuild`)."""

from __future__ import annotations

import argparse
import contextlib
import sys
from collections.abc import Sequence
from typing import Any

from ..layout import DIMENSIONS
from ._common import STORES, add_bounds, add_progress, add_store, bounds_of, parse, run_command

__all__ = ["build_parser", "main"]


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velkor-replay rebuild",
        description="Replay the reviews and initial scores that a store holds into a new "
                    "store, with the settings given (the store's for the others): other "
                    "bounds, threshold, ranking, order or compared pairs, without the "
                    "original files. The store it comes from is only read.")
    p.add_argument("source", metavar="STORE", help="the store to rebuild from")
    p.add_argument("-o", "--output", required=True, metavar="NEW",
                   help=f"the new store: {STORES}; it must "
                        "not hold a store")
    p.add_argument("--organisation", metavar="ID", help="only this organisation's part")
    add_bounds(p, "engine bounds (not given: the store's, per organisation); given, they "
                  "hold for every organisation")
    p.add_argument("--threshold", type=float, default=None,
                   help="dead band of the trend labels (default: the store's)")
    p.add_argument("--rank-by", choices=DIMENSIONS, default=None,
                   help="score dimension that ranks members (default: the store's)")
    p.add_argument("--rating-scale", nargs=2, type=float, default=None,
                   metavar=("LOW", "HIGH"),
                   help="the scale the stored ratings are on, mapped onto 0 to 100 before "
                        "the engine, for every organisation (default: the store's, per "
                        "organisation)")
    order = p.add_mutually_exclusive_group()
    order.add_argument("--keep-file-order", dest="keep_file_order", action="store_const",
                       const=True, default=None,
                       help="pass each date's reviews in the order they were added")
    order.add_argument("--no-keep-file-order", dest="keep_file_order", action="store_const",
                       const=False, help="order each date's reviews by (cycle, "
                                         "content_type_id, from_member_id)")
    pairs = p.add_mutually_exclusive_group()
    pairs.add_argument("--exploded", dest="exploded", action="store_const", const=True,
                       default=None, help="also write the exploded rows (compared pairs)")
    pairs.add_argument("--no-exploded", dest="exploded", action="store_const", const=False,
                       help="do not write the exploded rows")
    p.add_argument("--max-comparisons", type=int, default=None, metavar="N",
                   help="refuse a date with more compared pairs than this")
    add_store(p, schema_help="PostgreSQL schema of the new store's tables")
    p.add_argument("--source-schema", metavar="NAME",
                   help="PostgreSQL schema of the tables of the store rebuilt from")
    par = p.add_argument_group("parallel runs (needs dask.distributed)")
    par.add_argument("--workers", type=int, metavar="N",
                     help="replay the organisations in N local worker processes")
    par.add_argument("--scheduler", metavar="ADDRESS",
                     help="replay the organisations on an existing Dask cluster")
    add_progress(p)
    return p


def main(argv: Sequence[str]) -> int:
    args = parse(build_parser(), argv)
    if isinstance(args, int):
        return args
    return run_command(lambda: _rebuild(args))


def _rebuild(args: argparse.Namespace) -> int:
    from .. import api
    from ..errors import UsageError
    from ..report import Progress

    if args.workers is not None and args.scheduler is not None:
        raise UsageError("give --workers or --scheduler, not both")
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be 1 or more")
    executor: Any = None
    with Progress(args.progress) as prog:
        try:
            if not args.dry_run and (args.workers is not None or args.scheduler is not None):
                from .. import parallel

                executor = parallel.make_executor(workers=args.workers,
                                                  scheduler=args.scheduler)
                executor.progress = parallel.organisation_progress(prog)
            prog.phase("replaying", detail=args.source)
            report = api.rebuild(args.source, args.output, organisation=args.organisation,
                                 bounds=bounds_of(args) or None, threshold=args.threshold,
                                 keep_file_order=args.keep_file_order, rank_by=args.rank_by,
                                 exploded=args.exploded, max_comparisons=args.max_comparisons,
                                 source_schema=args.source_schema, schema=args.schema,
                                 wait=args.wait, executor=executor, progress=prog.replayed,
                                 dry_run=args.dry_run,
                                 rating_scale=(tuple(args.rating_scale)
                                               if args.rating_scale is not None else None))
        finally:
            if executor is not None:
                with contextlib.suppress(Exception):
                    executor.close()
    for line in report.warnings():
        print(f"velkor-replay: warning: {line}", file=sys.stderr)
    if args.dry_run:
        sys.stdout.write(report.plan_text() + "\n")
    elif not args.quiet:
        sys.stdout.write(report.message() + "\n")
    return 0
