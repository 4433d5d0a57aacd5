"""The PostgreSQL store: exact values, a server lost mid-run, passwords, schemas, locking.

The store's exactness rules run on both backends through the store tests;
these are what only a database server has.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import signal
import struct
import threading
import traceback
import urllib.parse
from pathlib import Path

import psycopg
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

from pg_server import ServerUnavailable, create_database, in_ci, throwaway_server
from velkor_replay import cli
from velkor_replay.errors import StoreError, UsageError
from velkor_replay.store import TABLES, open_store
from velkor_replay.store._base import BOUND_NAMES
from velkor_replay import runs as _sync
from velkor_replay.store import postgres as pgmod

SAMPLE = Path(__file__).resolve().parents[2] / "data" / "sample_reviews.csv"
_REVIEW_TYPES = {"date": pa.date32(), "cycle": pa.date32(), "content_type_id": pa.uint32(),
                 "from_member_id": pa.uint32(), "to_member_id": pa.uint32(), "id": pa.uint32(),
                 "skill": pa.float64(), "teamwork": pa.float64(), "aggregate": pa.float64()}


# --------------------------------------------------------------------------- helpers

@pytest.fixture(scope="module")
def history() -> pa.Table:
    """The bundled sample as a checked review table (one organisation)."""
    raw = pacsv.read_csv(SAMPLE)
    n = raw.num_rows
    return pa.table({"organisation_id": pa.array([""] * n),
                     **{c: raw[c].cast(t) for c, t in _REVIEW_TYPES.items()},
                     "line": pa.array(range(2, n + 2), pa.int64())})


def _parts(history: pa.Table) -> tuple[pa.Table, pa.Table]:
    """Two consecutive parts, split at a date boundary (the weekly case)."""
    dates = history["date"].to_pylist()
    cut = dates.index(sorted(set(dates))[80])
    return history.slice(0, cut), history.slice(cut)


def _bits(table: pa.Table) -> list[tuple]:
    """The rows of ``table`` with every double as its 8 bytes (-0.0 is not 0.0)."""
    cols = []
    for col in table.columns:
        values = col.to_pylist()
        if pa.types.is_floating(col.type):
            values = [None if v is None else struct.pack(">d", v) for v in values]
        cols.append(values)
    return list(zip(*cols))


def _snapshot(url: str, schema: str | None = None) -> dict[str, list[tuple]]:
    """Every table of the store in ``url``, bit for bit."""
    backend = open_store(url, schema=schema)
    with backend.session(), backend.transaction():
        present = backend.tables()
        return {name: _bits(backend.read(name)) for name in TABLES if name in present}


def _one_line(message: str, url: str) -> None:
    password = urllib.parse.unquote(urllib.parse.urlsplit(url).password or "")
    assert "\n" not in message
    assert not password or password not in message
    assert message.startswith(pgmod.mask_password(url))


# --------------------------------------------------------------------------- values

_FLOATS = [-0.0, 0.0, 5e-324, -5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308,
           1.7976931348623157e308, -1.7976931348623157e308, 0.1, 1 / 3, -2.5e-310, 1e-320]
_IDS = [0, 1, 2**31 - 1, 2**31, 2**32 - 1]
_DATES = [dt.date(1, 1, 1), dt.date(1969, 12, 31), dt.date(1970, 1, 1), dt.date(1999, 12, 31),
          dt.date(2000, 1, 1), dt.date(2024, 2, 29), dt.date(9999, 12, 31)]
_ORGS = ["", "acme", "Ørsted \"quoted\" 'x'", "42"]


def _score_rows(nulls: bool) -> pa.Table:
    rows = []
    for i, (org, day) in enumerate((o, d) for o in _ORGS for d in _DATES):
        for j, member in enumerate(_IDS):
            k = i * len(_IDS) + j
            rows.append({
                "organisation_id": org, "date": day, "to_member_id": member,
                **{c: _FLOATS[(k + n) % len(_FLOATS)] for n, c in enumerate(
                    ("skill", "teamwork", "aggregate", "skill_change", "teamwork_change",
                     "aggregate_change"))},
                "changes": k, "skill_trend": -1, "teamwork_trend": 0, "aggregate_trend": 1})
    if nulls:
        rows[3]["skill_trend"] = None
    return pa.Table.from_pylist(rows, schema=pgmod.arrow_schema("velkor_scores"))


@pytest.mark.parametrize("path", ["columnwise", "row by row"])
def test_round_trip_bit_for_bit(pg_url, tmp_path, monkeypatch, path):
    # Both COPY paths (built a column at a time; psycopg's rows, taken when a
    # column holds a NULL) keep every double's bits, the extreme ids and dates;
    # the filters read the same rows as from SQLite.
    data = _score_rows(nulls=path == "row by row")
    meta = pa.table({"organisation_id": ["", "x"], "key": ["k'1", "k\\2"],
                     "value": ["tab\there", "line\nbreak \u00e9"]})
    filters = [{}, {"organisation": _ORGS[2]}, {"from_date": dt.date(2000, 1, 1)},
               {"before": dt.date(2000, 1, 1), "members": [0, 2**32 - 1]},
               {"organisation": "", "from_date": dt.date(1970, 1, 1), "columns": ["skill", "date"]}]
    columnwise = []
    build = pgmod._binary_copy_data
    monkeypatch.setattr(pgmod, "_binary_copy_data",
                        lambda *a: columnwise.append(build(*a) is not None) or build(*a))
    results = []
    for target in (pg_url, str(tmp_path / "same.sqlite")):
        backend = open_store(target)
        with backend.session():
            with backend.transaction():
                backend.create_tables()
                backend.append("velkor_scores", data)
                backend.append("velkor_meta", meta)
            with backend.transaction():
                got = backend.read("velkor_scores")
                assert got.schema == data.schema
                assert sorted(_bits(got)) == sorted(_bits(data))
                assert sorted(_bits(backend.read("velkor_meta"))) == sorted(_bits(meta))
                results.append([_bits(backend.read("velkor_scores", **f)) for f in filters]
                               + [backend.max("velkor_scores", "date", organisation="acme"),
                                  backend.delete("velkor_scores", organisation="42",
                                                 from_date=dt.date(2000, 1, 1))])
    assert results[0] == results[1]
    # The scores went the intended way; the two text columns of velkor_meta row by row.
    assert columnwise == [path == "columnwise", False]


def test_reads_through_adbc_equal_those_through_psycopg_in_one_snapshot(pg_url):
    # The commands read through ADBC into Arrow, in the reading's snapshot: the same
    # tables bit for bit (NaN, signed zeros, subnormals, ids up to 2**32 - 1, a NULL) as
    # psycopg's binary rows; a row committed meanwhile is seen by neither read.
    from velkor_replay.store import arrow_reads

    data = _score_rows(nulls=True)
    nan = data.slice(0, 1).to_pylist()[0]
    nan.update(organisation_id="nan", skill=float("nan"), aggregate=float("-nan"))
    data = pa.concat_tables([data, pa.Table.from_pylist([nan], schema=data.schema)])
    backend = open_store(pg_url, schema="arrow_reads")
    with backend.session(), backend.transaction():
        backend.create_tables()
        backend.append("velkor_meta", pa.table({"organisation_id": [""], "key": ["k"],
                                                "value": ["v"]}))
        backend.append("velkor_scores", data)

    def reads(arrow: bool) -> list[object]:
        with arrow_reads() if arrow else contextlib.nullcontext():
            reader = open_store(pg_url, schema="arrow_reads", read_only=True)
            with reader.session(), reader.reading():
                # (the snapshot taken by a first read through psycopg, then a commit)
                assert reader.max("velkor_scores", "date") == dt.date(9999, 12, 31)
                late = ", ".join(["'late'", *data.schema.names[1:]])
                with psycopg.connect(pg_url, autocommit=True) as other:
                    other.execute(f"INSERT INTO arrow_reads.velkor_scores SELECT {late} FROM "
                                  "arrow_reads.velkor_scores WHERE organisation_id = 'acme'")
                got = [reader.read("velkor_scores")]
                assert (reader._arrow is not None) is arrow
                with psycopg.connect(pg_url, autocommit=True) as other:
                    other.execute("DELETE FROM arrow_reads.velkor_scores WHERE "
                                  "organisation_id = 'nan'")
                got += [reader.read("velkor_scores"),
                       reader.read("velkor_scores", organisation="acme",
                                   before=dt.date(2000, 1, 1), members=[0, 2**32 - 1]),
                       reader.latest("velkor_scores", organisation="acme",
                                     before=dt.date(9999, 12, 31), members=_IDS,
                                     columns=["to_member_id", "date", "skill"])]
            with psycopg.connect(pg_url, autocommit=True) as other:
                other.execute("DELETE FROM arrow_reads.velkor_scores WHERE organisation_id = "
                              "'late'")
            backend = open_store(pg_url, schema="arrow_reads")
            with backend.session(), backend.transaction():
                backend.append("velkor_scores", data.slice(data.num_rows - 1))
        assert got[0].schema == data.schema and _bits(got[1]) == _bits(got[0])
        return [_bits(t) for t in got]

    through_adbc = reads(arrow=True)
    assert through_adbc == reads(arrow=False)
    assert sorted(through_adbc[0]) == sorted(_bits(data))
    assert struct.pack(">d", float("nan")) in {v for row in through_adbc[0] for v in row}


# --------------------------------------------------------------------------- keys, the writer

def _review_rows(seqs: list[int]) -> pa.Table:
    n = len(seqs)
    return pa.table({
        "organisation_id": [""] * n, "seq": seqs,
        "date": [dt.date(2024, 1, 1) + dt.timedelta(days=s % 30) for s in seqs],
        "cycle": [dt.date(2024, 1, 1)] * n, "content_type_id": [1] * n,
        "from_member_id": [s % 7 for s in seqs], "to_member_id": [s % 11 for s in seqs],
        "id": seqs, "skill": [_FLOATS[s % len(_FLOATS)] for s in seqs],
        "teamwork": [-0.0] * n, "aggregate": [5e-324] * n})


def _indexes(backend) -> set[str]:
    """The indexes of the store's tables as the run itself sees them."""
    return {r[0] for r in backend.conn.execute(
        "SELECT indexname FROM pg_indexes WHERE schemaname = %s", (backend.schema,))}


@pytest.mark.parametrize("duplicate", [False, True], ids=["rows", "a duplicate key"])
@pytest.mark.parametrize("keys", ["at the end", "once the run moved on", "before a read"])
def test_keys_of_a_new_store_made_after_its_rows(pg_url, keys, duplicate):
    # The keys of a new table are made once rows are in: rows written before
    # and after that moment are all kept bit for bit, and a duplicate key fails
    # the run, whenever it shows, leaving the database as it was.
    first = _review_rows(list(range(1, 101)))
    later = _review_rows([100 if duplicate else 101, *range(102, 151)])
    backend = open_store(pg_url)
    with backend.session():
        with contextlib.ExitStack() as stack:
            if duplicate:
                stack.enter_context(pytest.raises(StoreError, match="cannot write the store"))
            with backend.transaction():
                backend.create_tables()
                backend.append("velkor_reviews", first)
                if keys == "once the run moved on":
                    for day in range(pgmod._SETTLED):
                        backend.append("velkor_dates", pa.table({
                            "organisation_id": [""], "date": [dt.date(2024, 2, 1 + day)],
                            **{b: [0.0] for b in BOUND_NAMES},
                            "reviews": [1], "rows": [0]}))
                elif keys == "before a read":
                    assert backend.max("velkor_reviews", "seq") == 100
                if not duplicate:
                    made = "velkor_reviews_pkey" in _indexes(backend)
                    assert made == (keys != "at the end")
                backend.append("velkor_reviews", later)
        if duplicate:
            assert backend.tables() == set()
            return
        with backend.transaction():
            got = backend.read("velkor_reviews")
            assert _bits(got) == _bits(pa.concat_tables([first, later]).cast(got.schema))
            assert {"velkor_reviews_pkey", "velkor_reviews_i1"} <= _indexes(backend)


@pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")
@pytest.mark.usefixtures("default_sigint")
@pytest.mark.parametrize("ctrl_c", ["once", "twice"])
def test_interrupted_while_rows_are_being_sent(pg_url, monkeypatch, ctrl_c):
    # Ctrl-C while the writer is still sending rows: the run stops once the
    # write in hand is over (the writes after it are dropped), nothing of it
    # is kept and the connection serves the next run. A second Ctrl-C stops
    # the wait for the write: the connection is then given up, uncommitted.
    sending, go_on = threading.Event(), threading.Event()
    build = pgmod._binary_copy_data

    def slow(data, kinds):
        blocks = build(data, kinds)
        if blocks is None or data.num_rows < 100:
            return blocks

        def held():
            sending.set()
            go_on.wait(30)
            yield from blocks
        return held()

    monkeypatch.setattr(pgmod, "_binary_copy_data", slow)
    backend = open_store(pg_url)
    with backend.session():
        with pytest.raises(KeyboardInterrupt), backend.transaction():
            backend.create_tables()
            backend.append("velkor_reviews", _review_rows(list(range(1, 201))))
            backend.append("velkor_reviews", _review_rows(list(range(201, 401))))
            assert sending.wait(30)
            if ctrl_c == "once":
                threading.Timer(0.2, go_on.set).start()
            else:
                main = threading.main_thread().ident
                threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT)).start()
            raise KeyboardInterrupt
        writers = [t for t in threading.enumerate() if t.name == "velkor-replay COPY"]
        assert len(writers) == (ctrl_c == "twice")      # not waited for a second time
        go_on.set()
        for thread in writers:
            thread.join(30)
        if ctrl_c == "twice":
            with pytest.raises(StoreError, match="not open"):
                backend.tables()
            backend = open_store(pg_url)
        assert backend.tables() == set()
        with backend.transaction():
            backend.create_tables()
            backend.append("velkor_reviews", _review_rows([1]))
        with backend.transaction():
            assert backend.read("velkor_reviews").num_rows == 1


# --------------------------------------------------------------------------- server lost

def _stop_when_writing_scores(monkeypatch, kill) -> dict:
    """Make the run's first write of score rows call ``kill(backend)`` first."""
    seen: dict = {"killed": False}
    original = pgmod.PostgresBackend.append

    def append(self, table, data):
        if table == "velkor_scores" and not seen["killed"]:
            seen["killed"] = True
            kill(self)
        return original(self, table, data)

    monkeypatch.setattr(pgmod.PostgresBackend, "append", append)
    return seen


@pytest.mark.parametrize("how", ["connection terminated", "server stopped"])
def test_server_lost_mid_run(pg_server, monkeypatch, history, how, tmp_path, capsys):
    # The server goes away in the middle of an append: one line naming the
    # target and the cause, StoreError (exit 1), and after a restart the
    # store is exactly as before the run.
    first, second = _parts(history)
    with contextlib.ExitStack() as stack:
        if how == "server stopped":
            try:
                server = stack.enter_context(throwaway_server())
            except ServerUnavailable as exc:
                if in_ci():
                    raise
                pytest.skip(f"cannot start a server of this test's own: {exc}")
            url = create_database(server.url())

            def kill(backend):
                server.stop("fast")
        else:
            url = pg_server.new_database()

            def kill(backend):
                pid = backend.conn.info.backend_pid
                with psycopg.connect(url, autocommit=True) as other:
                    other.execute("SELECT pg_terminate_backend(%s)", (pid,))

        _sync.run(url, first)
        before = _snapshot(url)
        seen = _stop_when_writing_scores(monkeypatch, kill)
        more = tmp_path / "more.csv"
        pacsv.write_csv(second.drop_columns(["organisation_id", "line"]), more)
        status = cli.main([str(more), "--append", "-q", "--no-progress", "-o", url])
        assert seen["killed"]
        assert status == 1
        err = capsys.readouterr().err
        assert err.startswith("velkor-replay: error: ") and err.count("\n") == 1
        message = err[len("velkor-replay: error: "):].rstrip("\n")
        _one_line(message, url)
        assert "connection" in message.lower()
        monkeypatch.undo()
        if how == "server stopped":
            server.start()
        assert _snapshot(url) == before
        # And the same append goes through once the server is back.
        _sync.run(url, second, mode="append")
        assert _snapshot(url) != before


def test_refused_connection_is_one_line(pg_server):
    port = urllib.parse.urlsplit(pg_server.url).port
    # A port with nothing listening on it: the server's own port plus one is
    # as good a guess as any, checked free below.
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        free = s.getsockname()[1]
    url = f"postgresql://velkor:s3cr%40t-pw@127.0.0.1:{free}/nowhere"
    assert free != port
    with pytest.raises(StoreError) as caught:
        open_store(url)
    _one_line(str(caught.value), url)
    assert "cannot connect" in str(caught.value)


# --------------------------------------------------------------------------- passwords

def _password_url(pg_server, url: str) -> str:
    password = urllib.parse.urlsplit(url).password
    if not password:
        if in_ci():
            pytest.fail("the test server has no password")
        pytest.skip("the server given has no password in its URL")
    return url


@pytest.mark.parametrize("given", ["in the URL", "as a query parameter", "PGPASSWORD", "pgpass"])
def test_password_is_never_shown_or_stored(pg_server, pg_url, history, given, monkeypatch,
                                           tmp_path):
    url = _password_url(pg_server, pg_url)
    parts = urllib.parse.urlsplit(url)
    password = urllib.parse.unquote(parts.password)
    bare = parts._replace(netloc=f"{parts.username}@{parts.hostname}:{parts.port}")
    if given == "as a query parameter":
        target = urllib.parse.urlunsplit(bare._replace(
            query="password=" + urllib.parse.quote(password, safe="")))
    elif given == "PGPASSWORD":
        target = urllib.parse.urlunsplit(bare)
        monkeypatch.setenv("PGPASSWORD", password)
    elif given == "pgpass":
        target = urllib.parse.urlunsplit(bare)
        pgpass = tmp_path / "pgpass"
        pgpass.write_text(f"{parts.hostname}:{parts.port}:*:{parts.username}:{password}\n")
        pgpass.chmod(0o600)
        monkeypatch.setenv("PGPASSFILE", str(pgpass))
        monkeypatch.delenv("PGPASSWORD", raising=False)
    else:
        target = url

    report = _sync.run(target, history)
    assert password not in report.target and password not in repr(report)
    for rows in _snapshot(target).values():
        assert not any(password in str(v) for row in rows for v in row)

    # A wrong password, a failure of the server mid-run and a lock not granted
    # name the target masked, and neither the message nor the traceback holds
    # the password.
    wrong = target.replace(urllib.parse.quote(password, safe=""), "not-" + password[::-1])
    if given in ("PGPASSWORD", "pgpass"):
        monkeypatch.setenv("PGPASSWORD", "not-" + password[::-1])
        monkeypatch.delenv("PGPASSFILE", raising=False)
        wrong = target
    failures = []
    with pytest.raises(StoreError) as caught:
        open_store(wrong)
    failures.append(caught)
    if given in ("PGPASSWORD", "pgpass"):
        monkeypatch.undo()
        monkeypatch.setenv("PGPASSWORD", password)
    with _held_lock(url, None), pytest.raises(StoreError) as caught:
        _sync.run(target, history, mode="append", wait=0)
    failures.append(caught)
    for caught in failures:
        text = "".join(traceback.format_exception(caught.value))
        assert password not in text and urllib.parse.quote(password, safe="") not in text
        assert "\n" not in str(caught.value)
        assert str(caught.value).startswith(pgmod.mask_password(target))


# --------------------------------------------------------------------------- schemas

def test_schema_keeps_to_itself(pg_url, history):
    # --schema: the tables go in that schema (created, name quoted as given);
    # a table of the same name elsewhere and other tables of the schema are
    # never touched, --replace included; schemas hold stores of their own.
    first, second = _parts(history)
    with psycopg.connect(pg_url, autocommit=True) as conn:
        conn.execute('CREATE SCHEMA "Team A"')
        conn.execute('CREATE TABLE "Team A".employees (id int PRIMARY KEY, name text)')
        conn.execute("INSERT INTO \"Team A\".employees VALUES (1, 'Ada'), (2, 'Grace')")
        conn.execute("CREATE TABLE public.velkor_scores (note text)")
        conn.execute("INSERT INTO public.velkor_scores VALUES ('not the tool''s')")
    foreign = ["SELECT * FROM \"Team A\".employees ORDER BY id",
               "SELECT * FROM public.velkor_scores"]

    def outside():
        with psycopg.connect(pg_url) as conn:
            return ([conn.execute(q).fetchall() for q in foreign],
                    sorted(r[0] for r in conn.execute(
                        "SELECT table_schema || '.' || table_name FROM information_schema.tables"
                        " WHERE table_schema NOT IN ('pg_catalog', 'information_schema')"
                        " AND table_schema NOT IN ('Team A', 'team a')")))

    seen = outside()
    _sync.run(pg_url, first, schema="Team A")
    _sync.run(pg_url, history, schema="team a")          # another schema, another store
    _sync.run(pg_url, second, schema="Team A", mode="append")
    _sync.run(pg_url, history, schema="Team A", mode="replace")
    assert outside()[0] == seen[0]
    assert outside()[1] == seen[1]
    with psycopg.connect(pg_url) as conn:
        names = {r[0] for r in conn.execute(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = 'Team A'")}
    assert names == set(TABLES) | {"employees"}
    assert _snapshot(pg_url, "Team A") == _snapshot(pg_url, "team a")
    # public holds a table named like the tool's but no store: refused, untouched.
    with pytest.raises(UsageError):
        _sync.run(pg_url, history)
    assert outside()[0] == seen[0]


@pytest.mark.parametrize("name", ["", "pg_mine", "x" * 64])
def test_unusable_schema_name(pg_url, name):
    with pytest.raises(UsageError):
        open_store(pg_url, schema=name)


# --------------------------------------------------------------------------- locking

@contextlib.contextmanager
def _held_lock(url: str, schema: str | None):
    """Another session holding the run lock of the store in ``schema``."""
    with psycopg.connect(url) as conn:
        if schema is None:
            schema = conn.execute("SELECT current_schema()").fetchone()[0]
        conn.execute("SELECT pg_advisory_xact_lock(%s)", (pgmod.lock_key(schema),))
        yield conn
        conn.rollback()


def _held_at_members(entered, release):
    """An ``on_open`` hook that holds a run inside its transaction: its first write of
    ``velkor_members`` sets ``entered`` and waits for ``release``."""
    def holding(backend):
        original = backend.append

        def append(table, data):
            if table == "velkor_members" and not entered.is_set():
                entered.set()
                release.wait(60)
            return original(table, data)

        backend.append = append
    return holding


def test_concurrent_runs_wait_for_each_other(pg_url, history):
    # A run holds the store; a second one with a short --wait gives up with a
    # clear message and changes nothing; one with a long --wait goes on after
    # the first commits, on top of its result. A store in another schema is
    # not held up.
    first, second = _parts(history)
    entered, release = threading.Event(), threading.Event()
    errors: list[BaseException] = []

    holding = _held_at_members(entered, release)

    def run_first():
        try:
            _sync.run(pg_url, first, on_open=holding)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    def run_second():
        try:
            _sync.run(pg_url, second, mode="append", wait=60)
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    one = threading.Thread(target=run_first)
    one.start()
    try:
        assert entered.wait(60)
        for wait in (0, 0.3):
            with pytest.raises(StoreError, match="in use by another run") as caught:
                _sync.run(pg_url, second, mode="append", wait=wait)
            _one_line(str(caught.value), pg_url)
        _sync.run(pg_url, history, schema="elsewhere", wait=0)
        two = threading.Thread(target=run_second)
        two.start()
        with psycopg.connect(pg_url, autocommit=True) as conn:
            for _ in range(600):
                if conn.execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                                "AND NOT granted").fetchone()[0]:
                    break
                threading.Event().wait(0.05)
            else:
                pytest.fail("the second run never waited for the lock")
    finally:
        release.set()
        one.join(60)
    two.join(120)
    assert not errors
    assert _snapshot(pg_url) == _snapshot(pg_url, "elsewhere")


@pytest.mark.parametrize("command", [["show", "{url}", "ranking", "--format", "csv"],
                                     ["explain", "{url}", "{member}", "--format", "csv"],
                                     ["verify", "{url}"]], ids=lambda c: c[0])
def test_a_reader_waiting_for_a_replace_sees_the_new_store(pg_url, history, capsys, command):
    # The reader's snapshot is taken once the run that drops and makes the tables again
    # has committed: the new store, whole, never its tables empty ("schema version None").
    first, _ = _parts(history)
    _sync.run(pg_url, first)
    entered, release = threading.Event(), threading.Event()

    holding = _held_at_members(entered, release)

    replacing = threading.Thread(target=_sync.run, args=(pg_url, history),
                                 kwargs={"mode": "replace", "on_open": holding})
    replacing.start()
    try:
        assert entered.wait(60)
        member = str(history.column("to_member_id")[0].as_py())
        argv = [a.format(url=pg_url, member=member) for a in command]
        threading.Timer(0.5, release.set).start()
        status = cli.main([*argv, "--wait", "30"])
        out, err = capsys.readouterr()
    finally:
        release.set()
        replacing.join(60)
    assert (status, err) == (0, ""), err
    capsys.readouterr()
    assert cli.main(argv) == 0     # what the new store gives once nothing holds it
    assert out == capsys.readouterr().out


def test_verify_names_the_session_that_holds_a_table(pg_url, history, capsys):
    # Not the store damaged, nor a line per table of "current transaction is aborted":
    # one line naming the lock, its table and the session that holds it.
    _sync.run(pg_url, history)
    with psycopg.connect(pg_url, application_name="nightly-etl") as locker:
        locker.execute("LOCK TABLE velkor_scores IN ACCESS EXCLUSIVE MODE")
        pid = locker.info.backend_pid
        status = cli.main(["verify", pg_url, "--wait", "0.3"])
        locker.rollback()
    out, err = capsys.readouterr()
    assert (status, out) == (1, ""), out
    assert err.count("\n") == 1 and "damaged" not in err, err
    assert (f"another session holds a lock on the store: AccessExclusiveLock on velkor_scores by "
            f"pid {pid} (application_name 'nightly-etl', state 'idle in transaction') (waited "
            f"0.3 s; see --wait)") in err, err
    assert cli.main(["verify", pg_url]) == 0


def test_a_reader_holding_up_a_replace_is_named(pg_url, history, capsys, tmp_path):
    # Readers never hold up an append; --replace drops tables, which waits for a
    # reader's open transaction: after --wait the message says so (not "another run").
    first, second = _parts(history)
    _sync.run(pg_url, first)
    with psycopg.connect(pg_url) as reader:
        reader.execute("SELECT count(*) FROM velkor_scores").fetchone()   # a transaction open
        _sync.run(pg_url, second, mode="append", wait=0.5)
        with pytest.raises(StoreError) as caught:
            _sync.run(pg_url, history, mode="replace", wait=0.5)
        reader.rollback()
    message = str(caught.value)
    _one_line(message, pg_url)
    assert "another session holds a lock on a table of the store (waited 0.5 s" in message
    assert "in use by another run" not in message


@pytest.mark.parametrize("url", [
    "postgresql://hr:se%zzcret@127.0.0.1:5432/db",             # libpq echoes the bad token
    "postgresql://hr@127.0.0.1:5432/db?password=se%zzcret",
    "postgres://hr:secret@127.0.0.1:not-a-port/db",
])
def test_bad_url_hides_the_password(url):
    with pytest.raises((UsageError, StoreError)) as caught:
        open_store(url)
    message = str(caught.value)
    assert "secret" not in message and "se%zz" not in message and "\n" not in message
    assert "hr:***@" in message or "password=***" in message
