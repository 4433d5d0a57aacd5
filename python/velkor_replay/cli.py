"""``velkor-replay``: replay a review history into a score store, or add to one.

Exit status: 0 on success (also when the input brings nothing new), 1 when the
store or an output cannot be read or written, 2 on bad input, a bad command
line or a refused run, 130 on Ctrl-C, 143 on SIGTERM. Every error is one line
on standard error.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import time
from collections.abc import Iterator, Sequence
from typing import Any

from .errors import ReplayInputError, StoreError, UsageError
from .replay import BOUND_NAMES, DEFAULT_MAX_COMPARISONS, DEFAULT_THRESHOLD, DIMENSIONS

__all__ = ["build_parser", "main"]

_EXPORT_SUFFIXES = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet"}


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velkor-replay",
        description="Replay a review history date by date through the Peer Rank engine into "
                    "a score store (SQLite or PostgreSQL), or add new reviews to one, label "
                    "every member's trend and summarise who is on top, at the bottom, rising "
                    "and falling.",
    )
    p.add_argument("reviews", help="review history: a CSV file ('-' for standard input), an "
                   "SQLite database (see --table) or a Parquet file")
    p.add_argument("--input-format", choices=("csv", "sqlite", "parquet"),
                   help="format of the review history (default: from the file name or content)")
    p.add_argument("--table", default="reviews",
                   help="table of the SQLite database that holds the reviews (default: reviews)")
    p.add_argument("--initial-scores", metavar="FILE",
                   help="initial scores: to_member_id, date, skill, teamwork, aggregate "
                        "(and organisation_id with several organisations)")
    i = p.add_argument_group("reading the input")
    i.add_argument("--delimiter", help="CSV field separator (default: from the header line)")
    i.add_argument("--encoding", help="CSV text encoding (default: UTF-8)")
    i.add_argument("--column", action="append", default=[], metavar="NAME=HEADER",
                   help="read column NAME from the header HEADER (repeatable)")
    i.add_argument("--date-format", metavar="FORMAT",
                   help="strptime format of the dates (default: ISO YYYY-MM-DD)")
    i.add_argument("--allow-duplicates", action="store_true",
                   help="accept the same review (organisation, date, id) more than once")
    i.add_argument("--organisation", metavar="ID",
                   help="only this organisation's reviews; only its part of the store is touched")
    g = p.add_argument_group("engine bounds (0.0 when not given; on --append: the stored ones)")
    g.add_argument("--bounds", nargs=2, type=float, metavar=("MIN", "MAX"),
                   help="set the minimum and maximum of all three dimensions at once; "
                        "the options below override it per bound")
    for name in BOUND_NAMES:
        g.add_argument("--" + name.replace("_", "-"), dest=name, type=float, metavar="X")
    p.add_argument("--keep-file-order", action="store_const", const=True, default=None,
                   help="pass each date's reviews in file order instead of ordering them by "
                        "(cycle, content_type_id, from_member_id)")
    p.add_argument("--threshold", type=float, default=None,
                   help=f"dead band of the trend labels (default: {DEFAULT_THRESHOLD})")
    p.add_argument("--rank-by", choices=DIMENSIONS, default=None,
                   help="score dimension that ranks members and labels trends in the summary "
                        "(default: aggregate)")
    p.add_argument("--max-comparisons", type=int, default=DEFAULT_MAX_COMPARISONS, metavar="N",
                   help="refuse a date with more compared pairs than this "
                        f"(default: {DEFAULT_MAX_COMPARISONS:,})")
    s = p.add_argument_group("the store")
    s.add_argument("-o", "--output", default="velkor_scores.sqlite", metavar="TARGET",
                   help="the store: a file, sqlite:///path or postgresql://user@host/db; a "
                        "name ending in .csv or .parquet is an export instead "
                        "(default: velkor_scores.sqlite)")
    s.add_argument("--output-format", choices=("sqlite", "csv", "parquet"),
                   help="output format (default: from the output's suffix)")
    mode = s.add_mutually_exclusive_group()
    mode.add_argument("--append", action="store_true",
                      help="add the reviews to the store (created when absent)")
    mode.add_argument("--replace", action="store_true",
                      help="build the store afresh (only the tool's own tables are replaced)")
    s.add_argument("--replace-changed", action="store_true",
                   help="with --append: a review stored with other values is replaced in its "
                        "place (instead of an error)")
    s.add_argument("--schema", help="PostgreSQL schema of the store's tables")
    s.add_argument("--wait", type=float, default=None, metavar="SECONDS",
                   help="wait at most this long for another run on the same store (default: 5)")
    s.add_argument("--exploded", action="store_const", const=True, default=None,
                   help="also write the exploded rows (one per compared pair of reviews)")
    par = p.add_argument_group("parallel runs (needs dask.distributed)")
    par.add_argument("--workers", type=int, metavar="N",
                     help="replay the organisations in N local worker processes")
    par.add_argument("--scheduler", metavar="ADDRESS",
                     help="replay the organisations on an existing Dask cluster "
                          "(tcp://host:8786, tls://...)")
    p.add_argument("--top", type=int, default=5, metavar="N",
                   help="members listed at the top and the bottom of the summary (default: 5)")
    p.add_argument("--plot", metavar="FILE.png",
                   help="draw the score trajectories of the top members (needs matplotlib)")
    p.add_argument("--plot-top", type=int, default=8, metavar="N",
                   help="members drawn by --plot (default: 8)")
    bar = p.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_const", const=True,
                     help="always show progress (plain lines when standard error is not a "
                          "terminal)")
    bar.add_argument("--no-progress", dest="progress", action="store_const", const=False,
                     help="never show progress (default: only on a terminal)")
    p.add_argument("-q", "--quiet", action="store_true", help="print no summary")
    return p


# --------------------------------------------------------------------------- helpers


def _bounds(args: argparse.Namespace) -> dict[str, float]:
    bounds: dict[str, float] = {}
    if args.bounds is not None:
        lo, hi = args.bounds
        for dim in DIMENSIONS:
            bounds[f"min_{dim}"], bounds[f"max_{dim}"] = lo, hi
    for name in BOUND_NAMES:
        value = getattr(args, name)
        if value is not None:
            bounds[name] = value
    return bounds


def _columns(specs: Sequence[str]) -> dict[str, str] | None:
    if not specs:
        return None
    out: dict[str, str] = {}
    for spec in specs:
        name, sep, header = spec.partition("=")
        if not sep or not name.strip() or not header:
            raise UsageError(f"--column {spec!r}: expected NAME=HEADER")
        out[name.strip()] = header
    return out


def _fail(message: str, status: int) -> int:
    text = " ".join(str(message).split()) or "failed"
    print(f"velkor-replay: error: {text}", file=sys.stderr)
    return status


class _Terminated(BaseException):
    """SIGTERM, raised in the main thread like KeyboardInterrupt."""


@contextlib.contextmanager
def _interruptible() -> Iterator[None]:
    try:
        from .signals import interruptible
    except ImportError:
        interruptible = None
    if interruptible is not None:
        with interruptible():
            yield
        return

    def on_term(signum: int, frame: Any) -> None:
        raise _Terminated()

    try:
        old = signal.signal(signal.SIGTERM, on_term)
    except ValueError:  # not the main thread
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, old)


def _status_of_interrupt(exc: BaseException) -> int | None:
    if isinstance(exc, _Terminated):
        return 143
    status = getattr(exc, "exit_status", None) or getattr(exc, "status", None)
    if isinstance(status, int) and status in (130, 143):
        return status
    if isinstance(exc, KeyboardInterrupt):
        return 130
    return None


def _plain_progress(enabled: bool | None) -> Any:
    """One stderr line every few seconds (date reached, rows written, elapsed)."""
    try:
        from .report import progress as report_progress
    except ImportError:
        report_progress = None
    if report_progress is not None:
        with contextlib.suppress(TypeError):
            return report_progress(force=enabled)
    if not enabled:
        return None
    start = time.monotonic()
    state = {"last": 0.0, "rows": 0, "dates": 0}

    def tick(day: Any, reviews: int, rows: int) -> None:
        state["rows"] += rows
        state["dates"] += 1
        now = time.monotonic()
        if now - state["last"] >= 2.0:
            state["last"] = now
            print(f"velkor-replay: replayed {state['dates']} dates, up to {day}; "
                  f"{state['rows']} rows written; {now - start:.1f} s", file=sys.stderr)
    return tick


def _check_paths(args: argparse.Namespace, outputs: list[str]) -> None:
    """Outputs distinct from the inputs and from each other after resolving links."""
    inputs = [x for x in (args.reviews, args.initial_scores) if x and x != "-"]
    try:
        from . import files
    except ImportError:
        files = None  # type: ignore[assignment]
    check = getattr(files, "check_paths", None) if files is not None else None
    if check is not None:
        check(inputs=inputs, outputs=outputs)
        return
    seen: dict[str, str] = {}
    for name in inputs:
        seen.setdefault(os.path.realpath(name), f"the input {name}")
    for name in outputs:
        real = os.path.realpath(name)
        if real in seen:
            raise UsageError(f"{name}: is also {seen[real]}; refusing to write over it")
        if os.path.isdir(real):
            raise UsageError(f"{name}: is a directory")
        seen[real] = f"the output {name}"


def _read(args: argparse.Namespace) -> tuple[Any, Any]:
    columns = _columns(args.column)
    try:
        from . import inputs as inputs_pkg
        read_reviews = inputs_pkg.read_reviews
        read_scores = inputs_pkg.read_initial_scores
    except (ImportError, AttributeError):
        read_reviews, read_scores = _standin_read_reviews, _standin_read_scores
    reviews = read_reviews(args.reviews, fmt=args.input_format, table=args.table,
                           delimiter=args.delimiter, encoding=args.encoding, columns=columns,
                           date_format=args.date_format, allow_duplicates=args.allow_duplicates,
                           organisation=args.organisation)
    initial = None
    if args.initial_scores:
        initial = read_scores(args.initial_scores, delimiter=args.delimiter,
                              encoding=args.encoding, date_format=args.date_format,
                              organisation=args.organisation)
    return reviews, initial


class _StandinTable:
    # The reading modules are not all there yet: the old reader, as a canonical table.
    def __init__(self, table: Any, source: str, unit: str = "line") -> None:
        self.table = table
        self.source = source
        self.unit = unit
        self.has_organisation = False

    def where(self, i: int) -> str:
        return f"{self.source}:{self.table.column('line')[i].as_py()}"


def _standin_read_reviews(source: str, *, fmt: str | None = None, table: str = "reviews",
                          **_: Any) -> _StandinTable:
    import pyarrow as pa

    from ._inputs import read_reviews

    rows = read_reviews(source, fmt=fmt, table=table)
    cols = list(zip(*rows)) if rows else [()] * 9
    types = [pa.date32(), pa.date32()] + [pa.uint32()] * 4 + [pa.float64()] * 3
    names = ["date", "cycle", "content_type_id", "from_member_id", "to_member_id", "id",
             "skill", "teamwork", "aggregate"]
    arrays = [pa.array([""] * len(rows), pa.string())]
    arrays += [pa.array(c, t) for c, t in zip(cols, types)]
    arrays.append(pa.array(range(2, len(rows) + 2), pa.int64()))
    return _StandinTable(pa.Table.from_arrays(arrays, names=["organisation_id", *names, "line"]),
                         source)


def _standin_read_scores(source: str, **_: Any) -> _StandinTable:
    import pyarrow as pa

    from ._inputs import read_initial_scores

    rows = read_initial_scores(source)
    cols = list(zip(*rows)) if rows else [()] * 5
    types = [pa.uint32(), pa.date32(), pa.float64(), pa.float64(), pa.float64()]
    arrays = [pa.array([""] * len(rows), pa.string())]
    arrays += [pa.array(c, t) for c, t in zip(cols, types)]
    return _StandinTable(pa.Table.from_arrays(
        arrays, names=["organisation_id", "to_member_id", "date", "skill", "teamwork",
                       "aggregate"]), source)


# --------------------------------------------------------------------------- main


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # argparse reports usage errors with status 2
        return exc.code if isinstance(exc.code, int) else 2
    try:
        with _interruptible():
            return _main(args)
    except (ReplayInputError, UsageError) as exc:
        return _fail(str(exc), 2)
    except StoreError as exc:
        return _fail(str(exc), 1)
    except BaseException as exc:
        status = _status_of_interrupt(exc)
        if status is None:
            raise
        what = "stopped by SIGTERM" if status == 143 else "interrupted"
        return _fail(f"{what}; the store is as it was before the run", status)


def _main(args: argparse.Namespace) -> int:
    from .store import is_database_url, sqlite_path, url_scheme

    if args.top < 0 or args.plot_top < 1:
        raise UsageError("--top must be 0 or more and --plot-top 1 or more")
    if args.workers is not None and args.scheduler is not None:
        raise UsageError("give --workers or --scheduler, not both")
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be 1 or more")
    target = args.output
    scheme = url_scheme(target)
    fmt = args.output_format
    if fmt is None:
        fmt = "sqlite" if scheme else _EXPORT_SUFFIXES.get(
            os.path.splitext(target)[1].lower(), "sqlite")
    if scheme and fmt != "sqlite":
        raise UsageError(f"--output-format {fmt} needs a file, not a database URL")
    if fmt != "sqlite" and (args.append or args.replace_changed):
        raise UsageError("--append is for a database store; CSV and Parquet outputs are "
                         "exports of a whole replay")
    if args.schema is not None and not is_database_url(target):
        raise UsageError("--schema is for a PostgreSQL store")
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("--plot needs matplotlib: pip install 'velkor[plot]'") from None
    store_file = sqlite_path(target) if fmt == "sqlite" else None  # raises on bad schemes
    if fmt == "sqlite" and store_file is None and not is_database_url(target):
        from .store import open_store
        open_store(target)  # the unknown scheme's UsageError
    outputs = [store_file] if store_file else []
    if fmt != "sqlite":
        outputs += list(_export_paths(target, fmt, bool(args.exploded)).values())
    if args.plot:
        outputs.append(args.plot)
    _check_paths(args, outputs)

    reviews, initial = _read(args)

    bounds = _bounds(args)
    mode = "append" if (args.append or args.replace_changed) else (
        "replace" if args.replace else "create")
    if not bounds and mode != "append":
        print("velkor-replay: warning: no bounds given, so all six are 0.0: every reviewer "
              "weighs the same and no comparison is expected or surprising; give the scale of "
              "the ratings with --bounds MIN MAX", file=sys.stderr)

    executor = None
    if args.workers is not None or args.scheduler is not None:
        from .parallel import make_executor
        executor = make_executor(workers=args.workers, scheduler=args.scheduler)
    progress = _plain_progress(args.progress if args.progress is not None
                               else sys.stderr.isatty())
    from .store import _sync

    settings = dict(bounds=bounds or None, threshold=args.threshold,
                    keep_file_order=args.keep_file_order, rank_by=args.rank_by,
                    max_comparisons=args.max_comparisons, exploded=args.exploded)
    try:
        if fmt == "sqlite":
            report = _sync.run(target, reviews, initial, mode=mode,
                               replace_changed=args.replace_changed,
                               organisation=args.organisation, schema=args.schema,
                               wait=args.wait, executor=executor, progress=progress, **settings)
            written = [report.target]
        else:
            report, written = _export(target, fmt, reviews, initial, args, executor, progress,
                                      settings)
    finally:
        if executor is not None:
            with contextlib.suppress(Exception):
                executor.close()
    if args.plot:
        _plot(report, store_file or target, args, written)
        written.append(args.plot)
    if not args.quiet:
        sys.stdout.write(_summary(report, args.top))
        sys.stdout.write("\n" + report.message() + "\n")
        if fmt != "sqlite":
            sys.stdout.write("Wrote " + ", ".join(written) + "\n")
    return 0


# --------------------------------------------------------------------------- summary, plot, exports


def _summary(report: Any, top: int) -> str:
    try:
        from .report import store_summary_text
    except ImportError:
        store_summary_text = None
    if store_summary_text is not None:
        return str(store_summary_text(report, top=top))
    lines: list[str] = []
    rank_by = report.settings.rank_by
    for org, o in sorted(report.organisations.items()):
        members = o.members
        if members is None:
            continue
        rows = members.sort_by([("rank", "ascending")]).to_pylist()
        title = f"Organisation {org}: " if org else ""
        n_updates = o.summary.score_rows if o.summary is not None else 0
        lines.append(f"{title}{len(rows)} members; this run: {o.new} new reviews, "
                     f"{n_updates} score updates. Ranking by {rank_by}.")
        for label, part in (("Top", rows[:top]), ("Bottom", rows[::-1][:top])):
            if not part or not top:
                continue
            lines.append(f"{label} {len(part)} members:")
            lines.append(f"  {'rank':>4}  {'member':>10}  {rank_by:>10}")
            for r in part:
                lines.append(f"  {r['rank']:>4}  {r['to_member_id']:>10}  {r[rank_by]:>10.3f}")
        trend = f"{rank_by}_trend"
        rising = [r["to_member_id"] for r in rows if r[trend] == 1]
        falling = [r["to_member_id"] for r in rows[::-1] if r[trend] == -1]
        lines.append(f"Rising ({len(rising)}): " + ", ".join(map(str, rising[:10]))
                     + (f", ... ({len(rising) - 10} more)" if len(rising) > 10 else ""))
        lines.append(f"Falling ({len(falling)}): " + ", ".join(map(str, falling[:10]))
                     + (f", ... ({len(falling) - 10} more)" if len(falling) > 10 else ""))
    return "\n".join(lines) + ("\n" if lines else "")


def _plot(report: Any, store: str, args: argparse.Namespace, written: list[str]) -> None:
    """Draw the top members' trajectories from the store (written atomically)."""
    import tempfile

    from .store import open_store

    orgs = [o for o in report.organisations.values() if o.members is not None]
    if not orgs:
        return
    org = sorted(orgs, key=lambda o: o.organisation_id)[0]
    members = org.members.sort_by([("rank", "ascending")]).slice(0, args.plot_top)
    ids = members.column("to_member_id").to_pylist()
    rank_by = report.settings.rank_by
    backend = open_store(store, schema=args.schema, wait=args.wait)
    with backend.session():
        scores = backend.read("velkor_scores", organisation=org.organisation_id, members=ids,
                              columns=["to_member_id", "date", rank_by])
        initial = backend.read("velkor_initial_scores", organisation=org.organisation_id,
                               members=ids, columns=["to_member_id", "date", rank_by])
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    fig = Figure(figsize=(10, 6))
    ax = fig.add_subplot()
    for m in ids:
        pts = [(d, v) for mm, d, v in zip(*(initial.column(c).to_pylist()
                                             for c in ("to_member_id", "date", rank_by)))
               if mm == m]
        pts += [(d, v) for mm, d, v in zip(*(scores.column(c).to_pylist()
                                              for c in ("to_member_id", "date", rank_by)))
                if mm == m]
        if pts:
            ax.plot([p[0] for p in pts], [p[1] for p in pts], label=str(m))
    ax.set_ylabel(rank_by)
    ax.legend(fontsize="small")
    target = args.plot
    directory = os.path.dirname(os.path.abspath(target))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(target)}.",
                               suffix=".tmp")
    os.close(fd)
    try:
        fig.savefig(tmp, format="png")
        with contextlib.suppress(OSError):
            mode = os.stat(target).st_mode & 0o7777 if os.path.exists(target) else None
            os.chmod(tmp, mode if mode is not None else 0o644)
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def _export_paths(target: str, fmt: str, exploded: bool) -> dict[str, str]:
    try:
        from .exports import output_paths
        return dict(output_paths(target, fmt, exploded))
    except ImportError:
        pass
    from pathlib import Path

    p = Path(target)
    suffix = p.suffix or (".csv" if fmt == "csv" else ".parquet")
    paths = {"scores": target}
    for name in ["changes", "members"] + (["exploded"] if exploded else []):
        paths[name] = str(p.with_name(f"{p.stem}.{name}{suffix}"))
    return paths


def _export(target: str, fmt: str, reviews: Any, initial: Any, args: argparse.Namespace,
            executor: Any, progress: Any, settings: dict[str, Any]) -> tuple[Any, list[str]]:
    """A whole replay into a private store, then exported as CSV or Parquet files."""
    import tempfile

    from .store import _sync, open_store

    with tempfile.TemporaryDirectory(prefix="velkor-replay-") as tmp:
        db = os.path.join(tmp, "replay.sqlite")
        report = _sync.run(db, reviews, initial, mode="create", organisation=args.organisation,
                           executor=executor, progress=progress, **settings)
        backend = open_store(db)
        with backend.session():
            tables = {"scores": backend.read("velkor_scores"),
                      "changes": backend.read("velkor_changes"),
                      "members": backend.read("velkor_members")}
            if report.exploded:
                tables["exploded"] = backend.read("velkor_exploded_rows")
        if not getattr(reviews, "has_organisation", False):
            tables = {k: t.drop_columns(["organisation_id"]) for k, t in tables.items()}
        paths = _export_paths(target, fmt, report.exploded)
        try:
            from .exports import write_tables
        except ImportError:
            write_tables = _write_tables_fallback
        write_tables(tables, paths, fmt)
    report.target = target
    return report, list(paths.values())


def _write_tables_fallback(tables: dict[str, Any], paths: dict[str, str], fmt: str) -> None:
    import tempfile

    import pyarrow.csv as pacsv
    import pyarrow.parquet as pq

    pending: list[tuple[str, str]] = []
    try:
        for name, table in tables.items():
            target = paths[name]
            directory = os.path.dirname(os.path.abspath(target))
            fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(target)}.",
                                       suffix=".tmp")
            os.close(fd)
            pending.append((tmp, target))
            if fmt == "csv":
                pacsv.write_csv(table, tmp)
            else:
                pq.write_table(table, tmp)
        for tmp, target in pending:
            os.replace(tmp, target)
    except OSError as exc:
        raise StoreError(f"cannot write the output: {exc}") from None
    finally:
        for tmp, _ in pending:
            with contextlib.suppress(OSError):
                os.unlink(tmp)


if __name__ == "__main__":
    sys.exit(main())
