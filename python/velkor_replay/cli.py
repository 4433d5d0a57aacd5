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
import sys
from collections.abc import Sequence
from typing import Any

from .errors import ReplayInputError, StoreError, UsageError
from .layout import BOUND_NAMES, DEFAULT_MAX_COMPARISONS, DEFAULT_THRESHOLD, DIMENSIONS

__all__ = ["build_parser", "main"]

_EXPORT_SUFFIXES = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet"}


def version_text() -> str:
    """What ``--version`` prints: this tool's version and the store schema it writes, and
    the version and the file of the ``velkor`` module it runs."""
    from .runs.versions import SCHEMA_VERSION, module_version, tool_version

    here = os.path.dirname(os.path.abspath(__file__))
    module, where = module_version()
    return (f"velkor-replay {tool_version()} (store schema version {SCHEMA_VERSION}; {here})\n"
            f"velkor {module} ({where or 'built in'})")


class _Version(argparse.Action):
    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        print(version_text())
        parser.exit(0)


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="velkor-replay",
        description="Replay a review history date by date through the Peer Rank engine into "
                    "a score store (SQLite, DuckDB or PostgreSQL), or add new reviews to one, "
                    "label every member's trend and summarise who is on top, at the bottom, rising "
                    "and falling.",
        epilog="Views of a store, which they never write: 'velkor-replay explain STORE "
               "MEMBER [DATE]' (why a member's scores moved) and 'velkor-replay show STORE "
               "ranking|member|rising|falling|movers'; see 'velkor-replay explain --help' and "
               "'velkor-replay show --help'. Changes to a store: 'velkor-replay remove STORE "
               "[REVIEWS] [--id N] [--first DATE] [--last DATE]' (reviews taken out, as if "
               "never added) and 'velkor-replay rebuild STORE -o NEW' (its reviews replayed "
               "with other settings); see their --help. 'velkor-replay verify STORE' "
               "recomputes a store from its own reviews and compares every row.",
    )
    p.add_argument("--version", action=_Version, nargs=0,
                   help="print the versions of velkor-replay and of the velkor module, and exit")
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
                   help="only this organisation's reviews (an input without an organisation_id "
                        "column: its reviews are this organisation's); only its part of the "
                        "store is touched")
    i.add_argument("--max-input-bytes", metavar="N",
                   help="the most a compressed input may decompress to, and a stream (standard "
                        "input, a pipe) may hold: bytes, or with K, M, G or T (default: 16G)")
    g = p.add_argument_group("engine bounds (0.0 when not given; on --append: the stored ones)")
    g.add_argument("--bounds", nargs=2, type=float, metavar=("MIN", "MAX"),
                   help="set the minimum and maximum of all three dimensions at once; "
                        "the options below override it per bound")
    for name in BOUND_NAMES:
        g.add_argument("--" + name.replace("_", "-"), dest=name, type=float, metavar="X")
    p.add_argument("--rating-scale", nargs=2, type=float, metavar=("LOW", "HIGH"),
                   help="the scale the ratings are given on (such as 1 5): mapped linearly "
                        "onto 0 to 100 before the engine, whose dead zone (a gap of 5.0 or "
                        "less counts nothing) would otherwise swallow a narrow scale; kept "
                        "as a setting of the store (or of the organisation new to it); "
                        "bounds default to 0 100 with it")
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
                   help="the store: an SQLite file, sqlite:///path, a DuckDB file "
                        "(.duckdb) or duckdb:///path, or postgresql://user@host/db; a "
                        "name ending in .csv or .parquet is an export instead "
                        "(default: velkor_scores.sqlite)")
    s.add_argument("--output-format", choices=("sqlite", "csv", "parquet"),
                   help="output format (default: from the output's suffix)")
    mode = s.add_mutually_exclusive_group()
    mode.add_argument("--append", action="store_true",
                      help="add the reviews to the store (which must exist: a first build is "
                           "a run without --append)")
    mode.add_argument("--replace", action="store_true",
                      help="build the store afresh from this input (only the tool's own tables "
                           "are replaced); refused when that drops stored reviews the input "
                           "does not bring, unless --yes")
    s.add_argument("--yes", action="store_true",
                   help="with --replace: replace the store even though it drops stored reviews "
                        "that the input does not bring")
    s.add_argument("--replace-changed", action="store_true",
                   help="with --append: a review stored with other values is replaced in its "
                        "place (instead of an error)")
    s.add_argument("--schema", help="PostgreSQL schema of the store's tables")
    s.add_argument("--wait", type=float, default=None, metavar="SECONDS",
                   help="wait at most this long for another run on the same store (default: 5)")
    s.add_argument("--exploded", action="store_const", const=True, default=None,
                   help="also write the exploded rows (one per compared pair of reviews)")
    s.add_argument("--dry-run", action="store_true",
                   help="say what the run would do (new, skipped, replaced and dropped "
                        "reviews per organisation, the date it would replay from) and "
                        "change nothing")
    par = p.add_argument_group("parallel runs (--workers and --scheduler need dask.distributed)")
    par.add_argument("--workers", type=int, metavar="N",
                     help="replay the organisations in N local worker processes")
    par.add_argument("--scheduler", metavar="ADDRESS",
                     help="replay the organisations on an existing Dask cluster "
                          "(tcp://host:8786, tls://...)")
    par.add_argument("--threads", type=int, metavar="N",
                     help="replay the organisations on N threads of this process "
                          "(no Dask needed)")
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
    p.add_argument("-q", "--quiet", action="store_true",
                   help="print no summary (the line saying what the run did is still "
                        "printed)")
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
    from .masking import mask

    text = " ".join(mask(str(message)).split()) or "failed"   # masked before blanks squeeze
    print(f"velkor-replay: error: {text}", file=sys.stderr)
    return status


def _status_of_interrupt(exc: BaseException) -> int | None:
    if isinstance(exc, KeyboardInterrupt):
        from .signals import exit_status
        return exit_status(exc)
    return None


def _check_paths(args: argparse.Namespace, outputs: list[tuple[str, str]]) -> dict[str, str]:
    """Outputs distinct from the inputs and from each other after resolving links."""
    from .runs.paths import check_paths

    inputs = [("review history", args.reviews)]
    if args.initial_scores:
        inputs.append(("initial scores", args.initial_scores))
    return check_paths(inputs, outputs)


def _read(args: argparse.Namespace, executor: Any = None) -> tuple[Any, Any]:
    """The reviews (a folder partitioned by organisation: read by the workers of
    ``executor`` when given, else here) and the initial scores."""
    from .inputs import read_history, read_initial_scores

    columns = _columns(args.column)
    reviews = read_history(args.reviews, executor, fmt=args.input_format, table=args.table,
                           delimiter=args.delimiter, encoding=args.encoding, columns=columns,
                           date_format=args.date_format, allow_duplicates=args.allow_duplicates,
                           organisation=args.organisation, max_input_bytes=args.max_input_bytes)
    initial = None
    if args.initial_scores:
        initial = read_initial_scores(args.initial_scores, delimiter=args.delimiter,
                                      encoding=args.encoding, date_format=args.date_format,
                                      organisation=args.organisation,
                                      max_input_bytes=args.max_input_bytes)
    return reviews, initial


# --------------------------------------------------------------------------- main


class _NoPandas:
    """An import finder that refuses pandas (see :func:`_pyarrow_without_pandas`)."""

    @staticmethod
    def find_spec(name: str, path: object = None, target: object = None) -> None:
        if name == "pandas" or name.startswith("pandas."):
            raise ImportError("pandas is not used by the command line")


def _pyarrow_without_pandas() -> None:
    """Let pyarrow behave as it does where pandas is not installed.

    pyarrow imports pandas, when it is installed, on its first conversion of a
    Python or numpy value (about a second and 50 MB), only to ask whether the
    value is a pandas object. The command line never hands it one, so for this
    process pyarrow is told at once that pandas is absent: its first check runs
    with the import refused. ``Table.to_pandas()`` and the like still import
    pandas when they are called.
    """
    if "pandas" in sys.modules:
        return
    import pyarrow as pa

    finder = _NoPandas()
    sys.meta_path.insert(0, finder)
    try:
        # Two checks, each made once per process: pyarrow's (any value) and that
        # of its type inference (the first Python values whose type it infers).
        pa.array([], pa.int64())
        pa.array([0])
    finally:
        sys.meta_path.remove(finder)


#: The commands that read or change an existing store, each a module of
#: :mod:`velkor_replay.commands` with a ``main(argv) -> int``:
#: ``velkor-replay WORD ...``. A history file of that name is still replayed
#: (``velkor-replay ./WORD`` always is).
SUBCOMMANDS: dict[str, str] = {"explain": "explain", "show": "show", "report": "report",
                               "remove": "remove", "rebuild": "rebuild", "verify": "verify"}


def _subcommand(words: Sequence[str]) -> str | None:
    """The subcommand that ``words`` start with, if any (not a file of that name)."""
    if not words or words[0] not in SUBCOMMANDS or os.path.exists(words[0]):
        return None
    return words[0]


class _Masked:
    """A text stream that masks every password of a connection string written to it
    (see :mod:`velkor_replay.masking`): the last safety net of what the command prints."""

    def __init__(self, stream: Any, pieces: bool = True) -> None:
        self._stream = stream
        self._pieces = pieces

    def write(self, text: str) -> int:
        from .masking import mask

        self._stream.write(mask(text, pieces=self._pieces))
        return len(text)

    def writelines(self, lines: Any) -> None:
        for line in lines:
            self.write(line)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


def _mask_exception(exc: BaseException) -> None:
    """Mask the passwords in ``exc`` and the exceptions chained to it, so that a traceback
    shows none (the messages of re-raised exceptions may name the target)."""
    from .masking import mask

    seen: set[int] = set()
    todo: list[BaseException | None] = [exc]
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        with contextlib.suppress(Exception):
            e.args = tuple(mask(a) if isinstance(a, str) else a for a in e.args)
        if isinstance(e, OSError):
            for name in ("filename", "filename2", "strerror"):
                value = getattr(e, name, None)
                if isinstance(value, str):
                    with contextlib.suppress(Exception):
                        setattr(e, name, mask(value))
        todo += [e.__cause__, e.__context__]


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status.

    Called without ``argv`` (as the ``velkor-replay`` command), it reads
    ``sys.argv`` and keeps pyarrow from importing pandas (see
    :func:`_pyarrow_without_pandas`), and a run that has committed is not
    ended by a signal for the rest of the process (see
    :func:`velkor_replay.signals.interruptible`). Whatever it prints (messages,
    progress, the summary, a traceback) shows no password of a connection string
    given to it or met on the way.
    """
    words = list(sys.argv[1:] if argv is None else argv)
    from .masking import remember

    remember(*words)
    out, err = sys.stdout, sys.stderr
    # (Results go to standard output, where a number may hold a piece of a password by
    # chance; messages, which may quote one, to standard error.)
    sys.stdout, sys.stderr = _Masked(out, pieces=False), _Masked(err)
    try:
        return _main_masked(argv, words)
    except BaseException as exc:
        _mask_exception(exc)
        raise
    finally:
        sys.stdout, sys.stderr = out, err


def _main_masked(argv: Sequence[str] | None, words: list[str]) -> int:
    if argv is None:
        _pyarrow_without_pandas()
    command = _subcommand(words)
    if command is not None:
        import importlib

        module = importlib.import_module(f".commands.{SUBCOMMANDS[command]}", __package__)
        return int(module.main(words[1:]))
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # argparse reports usage errors with status 2
        return exc.code if isinstance(exc.code, int) else 2
    from .signals import interrupt_message, interruptible, late_message, when_late

    def warn_late(signum: int) -> None:
        with contextlib.suppress(Exception):
            print(f"velkor-replay: warning: {late_message(signum)}", file=sys.stderr,
                  flush=True)

    try:
        # As the command (no argv), this run is what the process does: once it has
        # committed, a signal that comes while the process prints, closes and exits
        # is only noted, and said in the warning, as one during the commit is.
        with interruptible(to_exit=argv is None):
            status = _main(args)
        when_late(warn_late)
        return status
    except (ReplayInputError, UsageError) as exc:
        return _fail(str(exc), 2)
    except StoreError as exc:
        return _fail(str(exc), 1)
    except OSError as exc:  # an output file (the plot, an export) could not be written
        return _fail(f"{_failed_output(args, exc)}: cannot write the output: "
                     f"{exc.strerror or exc}; the store and the outputs are as they were "
                     "before the run", 1)
    except BaseException as exc:
        stopped = _status_of_interrupt(exc)
        if stopped is None:
            raise
        return _fail(f"{interrupt_message(exc)}; the store and the outputs are as they were "
                     "before the run", stopped)


def _failed_output(args: argparse.Namespace, exc: OSError) -> str:
    """The output a failed write was for: the file named by the error (a temporary
    name shown as its target's), else the run's file outputs (a full disk names none)."""
    from .files import shown_path

    if exc.filename:
        return shown_path(os.fsdecode(exc.filename))
    fmt = args.output_format or _EXPORT_SUFFIXES.get(os.path.splitext(args.output)[1].lower())
    names = [args.output] if fmt in ("csv", "parquet") else []
    if args.plot:
        names.append(args.plot)
    return " or ".join(names) or args.output


def _main(args: argparse.Namespace) -> int:
    from .store import is_database_url, store_path, url_scheme

    for option, value in (("-o", args.output), ("--plot", args.plot)):
        if value is not None and not str(value).strip():
            raise UsageError(f"{option} needs a path or a URL, not an empty name")
    if args.top < 0 or args.plot_top < 1:
        raise UsageError("--top must be 0 or more and --plot-top 1 or more")
    if args.workers is not None and args.scheduler is not None:
        raise UsageError("give --workers or --scheduler, not both")
    if args.workers is not None and args.workers < 1:
        raise UsageError("--workers must be 1 or more")
    if args.threads is not None and (args.workers is not None or args.scheduler is not None):
        raise UsageError("give --threads or --workers/--scheduler, not both")
    if args.threads is not None and args.threads < 1:
        raise UsageError("--threads must be 1 or more")
    _check_inputs_are_files(args)
    from .inputs import selected_organisation
    from .inputs._source import check_max_input_bytes

    check_max_input_bytes(args.max_input_bytes)
    if args.organisation is not None:
        args.organisation = selected_organisation(args.organisation)
    target = args.output
    scheme = url_scheme(target)
    if scheme is None:
        from .store import check_not_conninfo
        check_not_conninfo(target)
    fmt = args.output_format
    if fmt is None:
        fmt = "sqlite" if scheme else _EXPORT_SUFFIXES.get(
            os.path.splitext(target)[1].lower(), "sqlite")
    if scheme and fmt != "sqlite":
        raise UsageError(f"--output-format {fmt} needs a file, not a database URL")
    if args.yes and not args.replace:
        raise UsageError("--yes is for --replace (it allows dropping stored reviews)")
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
    store_file = store_path(target) if fmt == "sqlite" else None  # raises on bad schemes
    outputs: list[tuple[str, str]] = []
    if store_file:
        outputs.append(("store", store_file))
    elif fmt != "sqlite":
        outputs.append(("export", target))
    if args.plot:
        outputs.append(("plot", args.plot))
    resolved = _check_paths(args, outputs)

    from .report import Progress

    with Progress(args.progress) as prog:
        executor = None
        if args.workers is not None or args.scheduler is not None:
            from .inputs.partitioned import partitions
            if partitions(args.reviews) is not None:
                # A folder partitioned by organisation: the workers read it.
                executor = _make_executor(args, prog)
        try:
            prog.phase("reading", detail=args.reviews)
            reviews, initial = _read(args, executor)
            prog.phase("replaying")
            return _replay(args, target, fmt, reviews, initial, resolved, prog, executor)
        finally:
            if executor is not None:  # closed by _replay when it got that far
                with contextlib.suppress(Exception):
                    executor.close()


def _check_inputs_are_files(args: argparse.Namespace) -> None:
    """Refuse an input written as a connection string (a history is read from a file)."""
    from .masking import conninfo_problem, mask_target
    from .store import url_scheme

    for what, value in (("review history", args.reviews), ("initial scores", args.initial_scores)):
        if not value or value == "-" or os.path.exists(value):
            continue
        problem = "it is a URL" if url_scheme(value) else conninfo_problem(value)
        if problem is not None:
            raise UsageError(f"{mask_target(value)}: the {what} looks like a database connection "
                             f"string ({problem}); it is read from a file (CSV, an SQLite "
                             "database or Parquet) or '-' for standard input")


def _make_executor(args: argparse.Namespace, prog: Any) -> Any:
    """The Dask executor of --workers or --scheduler, its progress over organisations
    shown as a phase of the run's (a cluster that cannot be had is a StoreError: exit 1)."""
    from . import parallel

    # Standard error holds the command's own lines: the run reports every failure
    # of the cluster itself.
    parallel.quiet_dask_logging()
    executor = parallel.make_executor(workers=args.workers, scheduler=args.scheduler)
    executor.progress = parallel.organisation_progress(prog)
    return executor


def _warn_no_bounds() -> None:
    print("velkor-replay: warning: no bounds given, so all six are 0.0: every reviewer "
          "weighs the same and no comparison is expected or surprising; give the scale of "
          "the ratings with --bounds MIN MAX", file=sys.stderr)


def _replay(args: argparse.Namespace, target: str, fmt: str, reviews: Any, initial: Any,
            resolved: dict[str, str], prog: Any, executor: Any = None) -> int:

    bounds = _bounds(args)
    mode = "append" if (args.append or args.replace_changed) else (
        "replace" if args.replace else "create")
    scale = tuple(args.rating_scale) if args.rating_scale is not None else None
    if scale is not None and not bounds and mode != "append":
        # Rescaled ratings lie on 0 to 100, the bounds that suit them.
        bounds = {name: (0.0 if name.startswith("min_") else 100.0) for name in BOUND_NAMES}
    if not bounds and mode != "append":
        _warn_no_bounds()

    if executor is None and not args.dry_run and (args.workers is not None
                                                  or args.scheduler is not None):
        executor = _make_executor(args, prog)
    if executor is None and not args.dry_run and args.threads is not None:
        from . import parallel

        executor = parallel.make_thread_executor(args.threads)
        executor.progress = parallel.organisation_progress(prog)
    progress = prog.replayed
    from . import runs

    settings = dict(bounds=bounds or None, threshold=args.threshold,
                    keep_file_order=args.keep_file_order, rank_by=args.rank_by,
                    max_comparisons=args.max_comparisons, exploded=args.exploded,
                    rating_scale=scale)
    from .files import Pending

    pending = Pending()
    plot_to = pending.file(resolved["plot"]) if args.plot and not args.dry_run else None
    try:
        if fmt == "sqlite":
            def draw(backend: Any, report: Any) -> None:
                prog.phase("writing", detail=backend.display_target)
                if plot_to is not None:
                    _plot_from_store(backend, report, args, plot_to)
            report = runs.run(target, reviews, initial, mode=mode,
                               replace_changed=args.replace_changed,
                               organisation=args.organisation, schema=args.schema,
                               wait=args.wait, executor=executor, progress=progress,
                               before_commit=draw, dry_run=args.dry_run,
                               allow_drop=args.yes, **settings)
        else:
            def draw_export(export: Any, report: Any) -> None:
                prog.phase("writing", detail=args.output)
                if plot_to is not None:
                    _plot_from_export(export, report, args, plot_to)
            report = runs.export(resolved["export"], reviews, initial, fmt=fmt,
                                  organisation=args.organisation, executor=executor,
                                  progress=progress, checked=True, pending=pending,
                                  before_commit=draw_export, dry_run=args.dry_run,
                                  **settings)
        written = [report.target]
        pending.commit()
    except BaseException:
        pending.discard()
        raise
    finally:
        if executor is not None:
            with contextlib.suppress(Exception):
                executor.close()
    if args.plot:
        written.append(args.plot)
    prog.close()
    for line in report.warnings():
        print(f"velkor-replay: warning: {line}", file=sys.stderr)
    if args.dry_run:
        plot = f"\nWould write {args.plot}; nothing was written." if args.plot else ""
        sys.stdout.write(report.plan_text() + plot + "\n")
        return 0
    text = "" if args.quiet else _summary(report, args.top)
    sys.stdout.write(text + ("\n" if text else "") + report.message() + "\n")
    if not args.quiet:
        if fmt != "sqlite":
            sys.stdout.write("Wrote " + ", ".join(written) + "\n")
        elif args.plot:  # the store's line names the store; this one the picture
            sys.stdout.write(f"Wrote {args.plot}\n")
    return 0


# --------------------------------------------------------------------------- summary, plot, exports


def _summary(report: Any, top: int) -> str:
    """The summary of the organisations this run touched (their whole members tables)."""
    from .layout import CHANGE_SCHEMA, DATE_SCHEMA, MEMBER_SCHEMA, SCORE_SCHEMA
    from .views import ReplayResult, summary_text

    orgs = {org: o for org, o in sorted(report.organisations.items())
            if o.summary is not None and o.members is not None}
    if not orgs:
        return ""
    import pyarrow as pa

    members = pa.concat_tables([o.members.select(MEMBER_SCHEMA.names).cast(MEMBER_SCHEMA)
                                for o in orgs.values()])
    # Organisations of a rating scale of their own: their settings, when they are alike.
    own = {repr(o.settings) for o in orgs.values() if o.settings is not None}
    settings = (next(o.settings for o in orgs.values() if o.settings is not None)
                if len(own) == 1 else report.settings)
    result = ReplayResult(scores=SCORE_SCHEMA.empty_table(), changes=CHANGE_SCHEMA.empty_table(),
                          members=members, dates=DATE_SCHEMA.empty_table(), exploded=None,
                          settings=settings,
                          summaries={org: o.summary for org, o in orgs.items()})
    thresholds = {org: o.settings.threshold for org, o in orgs.items() if o.settings is not None}
    return str(summary_text(result, top=top, thresholds=thresholds))


def _plot_from_store(backend: Any, report: Any, args: argparse.Namespace, path: str) -> None:
    # Each organisation of the run, from the store: also when this run brought nothing new.
    rank_by = report.settings.rank_by
    panels = []
    for org in sorted(report.organisations) or [""]:
        members = backend.read("velkor_members", organisation=org,
                               columns=["to_member_id", "rank", f"{rank_by}_trend"])
        members = members.sort_by([("rank", "ascending")]).slice(0, args.plot_top)
        ids = members.column("to_member_id").to_pylist()
        trends = dict(zip(ids, members.column(f"{rank_by}_trend").to_pylist()))
        cols = ["to_member_id", "date", rank_by]
        scores = backend.read("velkor_scores", organisation=org, members=ids, columns=cols)
        initial = backend.read("velkor_initial_scores", organisation=org, members=ids,
                               columns=cols)
        panels.append((org, ids, trends, [initial, scores]))
    _draw(path, panels, rank_by)


def _plot_from_export(export: Any, report: Any, args: argparse.Namespace, path: str) -> None:
    import pyarrow as pa
    import pyarrow.compute as pc

    rank_by = report.settings.rank_by
    orgs = sorted((o for o in report.organisations.values() if o.members is not None),
                  key=lambda o: o.organisation_id)
    if not orgs:
        return
    export.close()
    file = os.path.join(export.tmp, export.files["scores"])
    from .signals import deferred

    with deferred():   # a signal never raises inside an extension's initialisation
        if export.fmt == "csv":
            import pyarrow.csv as pacsv
        else:
            import pyarrow.parquet as pq
    scores = pacsv.read_csv(file) if export.fmt == "csv" else pq.read_table(file)
    panels = []
    for o in orgs:
        members = o.members.sort_by([("rank", "ascending")]).slice(0, args.plot_top)
        ids = members.column("to_member_id").to_pylist()
        trends = dict(zip(ids, members.column(f"{rank_by}_trend").to_pylist()))
        mine = scores
        if "organisation_id" in mine.column_names:
            mine = mine.filter(pc.equal(mine.column("organisation_id").cast(pa.string()),
                                        o.organisation_id))
        mine = mine.filter(pc.is_in(mine.column("to_member_id"),
                                    value_set=pa.array(ids, mine.column("to_member_id").type)))
        panels.append((o.organisation_id, ids, trends,
                       [mine.select(["to_member_id", "date", rank_by])]))
    _draw(path, panels, rank_by)


def _draw(path: str, panels: list[tuple[str, list[int], dict[int, int], list[Any]]],
          rank_by: str) -> None:
    """The trajectories of each organisation's ``ids`` (initial score first), one panel per
    organisation, their trends in the legend, as a PNG at ``path``."""
    import matplotlib

    matplotlib.use("Agg")
    from .layout import TREND_NAMES
    from .report import draw_panels

    drawn = []
    for org, ids, trends, tables in panels:
        points: dict[int, list[Any]] = {m: [] for m in ids}
        for table in tables:
            for m, d, v in zip(*(table.column(c).to_pylist()
                                 for c in ("to_member_id", "date", rank_by))):
                points.setdefault(m, []).append((d, v))
        lines = [(f"{m} ({TREND_NAMES.get(trends.get(m, 0), 'flat')})",
                  [p[0] for p in points[m]], [p[1] for p in points[m]])
                 for m in ids if points.get(m)]
        drawn.append((org, lines))
    draw_panels(path, drawn, rank_by, several=len(drawn) > 1)


if __name__ == "__main__":
    sys.exit(main())
