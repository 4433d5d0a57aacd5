"""Parallel runs on a real Dask cluster.

Two clusters per module: a ``LocalCluster`` of two worker processes (what
``--workers 2`` starts), and a scheduler and two workers started as separate
processes with the ``dask scheduler`` and ``dask worker`` commands on
127.0.0.1, stopped at the end (also when a test fails). Every comparison is bit
for bit: float columns are compared as their 64-bit patterns.
"""

from __future__ import annotations

import contextlib
import importlib
import json
import os
import pickle
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

distributed = pytest.importorskip("distributed")

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import generate_sample  # noqa: E402
from conftest import dump  # noqa: E402

from velkor_replay import inputs  # noqa: E402
from velkor_replay.errors import ReplayInputError, StoreError, UsageError  # noqa: E402

parallel = importlib.import_module("velkor_replay.parallel")
replay = importlib.import_module("velkor_replay.replay")
_sync = importlib.import_module("velkor_replay.runs")
store_run = importlib.import_module("velkor_replay.runs.store_run")
partitioned = importlib.import_module("velkor_replay.inputs.partitioned")

DASK = Path(sys.executable).with_name("dask")
ORGANISATIONS = 24
# The workers import the working copy of the package, as the tests do.
WORKER_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(
    [str(ROOT / "python"), *filter(None, [os.environ.get("PYTHONPATH")])])}


# --------------------------------------------------------------------------- data


@dataclass
class History:
    csv: Path
    reviews: inputs.ReviewTable
    largest: list[str]      # organisations, most reviews first

    @property
    def table(self) -> pa.Table:
        return self.reviews.table


def _history(folder: Path, **options: object) -> History:
    generate_sample.write(folder, weekly=True, **options)  # type: ignore[arg-type]
    path = folder / generate_sample.REVIEWS_FILE
    reviews = inputs.read_reviews(path)
    table = reviews.table
    counts = pc.value_counts(table.column("organisation_id")).to_pylist()
    largest = [c["values"] for c in sorted(counts, key=lambda c: (-c["counts"], c["values"]))]
    return History(path, reviews, largest)


@pytest.fixture(scope="module")
def history(tmp_path_factory: pytest.TempPathFactory) -> History:
    """A few dozen organisations of different sizes (6 to 24 members), a year of weekly dates."""
    return _history(tmp_path_factory.mktemp("history"), organisations=ORGANISATIONS,
                    members=12, uneven=True, seed=4242)


@pytest.fixture(scope="module")
def bad_history(tmp_path_factory: pytest.TempPathFactory) -> History:
    """Organisation 1 has a reviewer with 80 reviews on the middle date (3,160 pairs)."""
    return _history(tmp_path_factory.mktemp("bad"), organisations=8, members=12, uneven=True,
                    seed=77, big_reviewer=80)


#: The date of the big reviewer's reviews in ``bad_history``.
BIG_DAY = generate_sample.review_days(1, True)[len(generate_sample.review_days(1, True)) // 2]


SETTINGS = replay.Settings(bounds={"min_skill": 0.0, "max_skill": 100.0,
                                   "min_teamwork": 0.0, "max_teamwork": 100.0})


def _tasks(table: pa.Table, settings: replay.Settings = SETTINGS) -> list[replay.Task]:
    tasks = []
    for org in sorted(set(table.column("organisation_id").to_pylist())):
        rows = table.filter(pc.equal(table.column("organisation_id"), org))
        tasks.append(replay.Task(rows, replay.OrgState.start(org, settings), settings,
                                 exploded=True, source="history.csv"))
    assert len(tasks) > 1
    return tasks


# --------------------------------------------------------------------------- bits


def _bits(table: pa.Table | None) -> object:
    """A table as comparable values: floats as their bit patterns, NaN and -0.0 included."""
    if table is None:
        return None
    out = [table.schema]
    for name in table.column_names:
        col = table.column(name).combine_chunks()
        if pa.types.is_floating(col.type):
            out.append((name, np.asarray(col.to_numpy(zero_copy_only=False),
                                         dtype=np.float64).view(np.int64).tolist()))
        else:
            out.append((name, col.to_pylist()))
    return out


def _output_bits(output: replay.OrgOutput) -> dict[str, object]:
    return {name: _bits(getattr(output, name))
            for name in ("scores", "changes", "dates", "exploded", "members")}


def _store_bits(path: Path) -> dict[str, list[tuple[object, ...]]]:
    """Every table of an SQLite file, rows in primary-key order, floats by bit pattern."""
    con = sqlite3.connect(path)
    try:
        names = [r[0] for r in con.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        tables = {}
        for name in names:
            rows = con.execute(f'SELECT * FROM "{name}"').fetchall()
            tables[name] = sorted(
                tuple(v.hex() if isinstance(v, float) else v for v in row) for row in rows)
        return tables
    finally:
        con.close()


@pytest.fixture(scope="module")
def expected(history: History) -> dict[str, dict[str, object]]:
    """The sequential outputs, in this process."""
    return {t.organisation_id: _output_bits(replay.run_task(t)) for t in _tasks(history.table)}


# --------------------------------------------------------------------------- clusters


@pytest.fixture(scope="module")
def local_executor() -> Iterator[parallel.DaskExecutor]:
    """What ``--workers 2`` starts: a LocalCluster of two worker processes."""
    executor = parallel.make_executor(workers=2)
    try:
        yield executor
    finally:
        executor.close()


@dataclass
class ExternalCluster:
    address: str
    client: distributed.Client
    folder: Path

    def worker_pids(self) -> dict[str, int]:
        self.client.wait_for_workers(2, timeout=60)
        return self.client.run(os.getpid)  # type: ignore[no-any-return]


def _stop(proc: subprocess.Popen[bytes]) -> None:
    """Stop a process and its children (each runs in a session of its own)."""
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=20)
    else:  # the process is gone; its children may not be
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory: pytest.TempPathFactory) -> Iterator[ExternalCluster]:
    """A scheduler and two workers started with the ``dask`` command, on 127.0.0.1."""
    folder = tmp_path_factory.mktemp("dask")
    scheduler_file = folder / "scheduler.json"
    procs: list[subprocess.Popen[bytes]] = []
    client = None

    def start(name: str, *args: str) -> None:
        log = (folder / f"{name}.log").open("wb")
        procs.append(subprocess.Popen([str(DASK), *args], cwd=folder, env=WORKER_ENV,
                                      stdout=log, stderr=subprocess.STDOUT,
                                      start_new_session=True))
        log.close()

    def logs() -> str:
        return "\n".join(f"--- {p.name}\n{p.read_text()[-3000:]}" for p in folder.glob("*.log"))

    try:
        # Port 0: the scheduler takes a free port and writes its address to the file.
        start("scheduler", "scheduler", "--host", "127.0.0.1", "--port", "0",
              "--no-dashboard", "--scheduler-file", str(scheduler_file))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists():
            assert procs[0].poll() is None, f"the scheduler ended:\n{logs()}"
            assert time.monotonic() < deadline, f"the scheduler did not start:\n{logs()}"
            time.sleep(0.1)
        time.sleep(0.2)  # the file is written in one go, but give it a moment
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        for i in range(2):
            start(f"worker{i}", "worker", address, "--host", "127.0.0.1", "--nthreads", "1",
                  "--nworkers", "1", "--no-dashboard", "--name", f"worker{i}",
                  "--local-directory", str(folder / f"worker{i}"))
        client = distributed.Client(address, timeout=30, set_as_default=False)
        try:
            client.wait_for_workers(2, timeout=60)
        except Exception:
            pytest.fail(f"the workers did not start:\n{logs()}")
        yield ExternalCluster(address, client, folder)
    finally:
        if client is not None:
            client.close()
        for proc in reversed(procs):
            _stop(proc)


@pytest.fixture(params=["workers", "scheduler", "client"])
def executor(request: pytest.FixtureRequest) -> Iterator[parallel.DaskExecutor]:
    """Each way of asking for a cluster: ``--workers``, ``--scheduler``, a given Client."""
    if request.param == "workers":
        yield request.getfixturevalue("local_executor")
        return
    ext: ExternalCluster = request.getfixturevalue("cluster")
    ext.client.wait_for_workers(2, timeout=60)
    if request.param == "scheduler":
        made = parallel.make_executor(scheduler=ext.address)
    else:
        made = parallel.make_executor(client=ext.client)
    try:
        yield made
    finally:
        made.close()
    assert ext.client.status == "running"  # a given client is the caller's to close


# --------------------------------------------------------------------------- the executor


def test_parallel_equals_sequential(executor: parallel.DaskExecutor, history: History,
                                    expected: dict[str, dict[str, object]]) -> None:
    calls: list[tuple[int, int, str]] = []
    executor.progress = lambda done, total, org: calls.append((done, total, org))
    try:
        outputs = list(executor.run(_tasks(history.table)))
    finally:
        executor.progress = None
    got = {o.organisation_id: _output_bits(o) for o in outputs}
    assert sorted(got) == sorted(expected)
    for org in expected:
        assert got[org] == expected[org], f"organisation {org} differs from the sequential run"
    # Once when submitted, then one step per organisation, as they finished.
    assert [c[0] for c in calls] == list(range(ORGANISATIONS + 1))
    assert {c[1] for c in calls} == {ORGANISATIONS}
    assert [c[2] for c in calls] == ["", *(o.organisation_id for o in outputs)]
    # The largest organisations are started first: with two workers the first
    # to finish is one of the two largest.
    assert outputs[0].organisation_id in history.largest[:2]


def test_threads_equal_sequential_and_name_a_failing_organisation(
        history: History, bad_history: History, expected: dict[str, dict[str, object]]) -> None:
    # The organisations on threads of this process: the same outputs, and bad data
    # fails naming its organisation, with the tasks not yet started cancelled.
    with parallel.make_thread_executor(3) as executor:
        calls: list[tuple[int, int, str]] = []
        outputs = list(executor.run(_tasks(history.table),
                                    lambda done, total, org: calls.append((done, total, org))))
        got = {o.organisation_id: _output_bits(o) for o in outputs}
        assert got == expected
        assert [c[0] for c in calls] == list(range(ORGANISATIONS + 1))
        with pytest.raises(ReplayInputError) as info:
            list(executor.run(_tasks(bad_history.table, replay.Settings(max_comparisons=1000))))
        assert "organisation '1'" in str(info.value) and "over the limit of 1,000" in str(info.value)
    with pytest.raises(UsageError, match="--threads must be 1 or more"):
        parallel.make_thread_executor(0)


def _wait_until(check: object, what: str, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not check():  # type: ignore[operator]
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def _scheduler_tasks(client: distributed.Client) -> int:
    def count(dask_scheduler: object) -> int:
        return sum(1 for k in dask_scheduler.tasks  # type: ignore[attr-defined]
                   if str(k).startswith("velkor-replay-"))
    return client.run_on_scheduler(count)  # type: ignore[no-any-return]


def _scheduler_transitions(client: distributed.Client, finish: str) -> int:
    def count(dask_scheduler: object) -> int:
        return sum(1 for entry in dask_scheduler.transition_log  # type: ignore[attr-defined]
                   if str(entry[0]).startswith("velkor-replay-") and entry[2] == finish)
    return client.run_on_scheduler(count)  # type: ignore[no-any-return]


def test_bad_data_fails_naming_the_organisation(executor: parallel.DaskExecutor,
                                                bad_history: History) -> None:
    # The reviewer's date of organisation 1 exceeds the limit; the worker's
    # replay refuses it before its first date.
    settings = replay.Settings(max_comparisons=1000)
    erred = _scheduler_transitions(executor.client, "erred")
    with pytest.raises(ReplayInputError) as info:
        list(executor.run(_tasks(bad_history.table, settings)))
    message = str(info.value)
    assert "organisation '1'" in message and "over the limit of 1,000" in message
    assert info.value.path == "history.csv"
    # Bad data fails the same way every time: reported at once, never retried
    # (a task that Dask saw fail would have been run again, up to its retries).
    assert _scheduler_transitions(executor.client, "erred") == erred
    # Nothing of the run is left on the cluster.
    _wait_until(lambda: _scheduler_tasks(executor.client) == 0, "the tasks to be cancelled")


# --------------------------------------------------------------------------- runs into a store


def _run_store(target: Path, reviews: object, **options: object) -> object:
    return _sync.run(target, reviews, bounds=SETTINGS.bounds, exploded=True,
                     **options)  # type: ignore[arg-type]


def _before(table: pa.Table, day: object) -> pa.Table:
    return table.filter(pc.less(table.column("date"), pa.scalar(day, pa.date32())))


@pytest.fixture(scope="module")
def sequential_store(history: History, tmp_path_factory: pytest.TempPathFactory
                     ) -> dict[str, list[tuple[object, ...]]]:
    """The store of one sequential, in-process run of the whole history."""
    path = tmp_path_factory.mktemp("sequential") / "scores.sqlite"
    _run_store(path, history.reviews)
    return _store_bits(path)


def test_append_on_workers_equals_the_sequential_store(
        local_executor: parallel.DaskExecutor, history: History, tmp_path: Path,
        sequential_store: dict[str, object]) -> None:
    # The first half in this process, then all of it on the workers (the first
    # half is recognised and skipped): the states before the new dates travel
    # from the store to the workers. A build on workers: the command line test.
    target = tmp_path / "scores.sqlite"
    _run_store(target, _before(history.table, BIG_DAY))
    _run_store(target, history.reviews, mode="append", executor=local_executor)
    assert _store_bits(target) == sequential_store


def test_own_settings_and_rebuilds_on_workers_equal_the_sequential_ones(
        local_executor: parallel.DaskExecutor, history: History, tmp_path: Path) -> None:
    # An organisation of a rating scale of its own is replayed on the workers with its
    # own settings; a rebuild on the workers gives the store it was rebuilt from.
    first = _before(history.table, BIG_DAY)
    org = history.largest[0]
    own = history.table.filter(pc.equal(history.table.column("organisation_id"), org))
    own = own.set_column(0, "organisation_id", pa.array(["own"] * own.num_rows))
    for name in ("skill", "teamwork", "aggregate"):
        own = own.set_column(own.column_names.index(name), name,
                             pc.divide(own.column(name), 10.0))
    scale = {f"{m}_{d}": v for d in ("skill", "teamwork", "aggregate")
             for m, v in (("min", 0.0), ("max", 10.0))}
    stores = {}
    for where in ("here", "workers"):
        target = tmp_path / f"{where}.sqlite"
        executor = local_executor if where == "workers" else None
        _run_store(target, first)
        _sync.run(target, pa.concat_tables([history.table, own.cast(history.table.schema)]),
                  mode="append", bounds=scale, organisation="own", threshold=0.01,
                  executor=executor)
        _sync.run(target, history.reviews, mode="append", executor=executor)
        stores[where] = _store_bits(target)
    assert stores["workers"] == stores["here"]
    assert any(row[0] == "own" for row in stores["here"]["velkor_settings"])
    rebuilt = tmp_path / "rebuilt.sqlite"
    _sync.rebuild(tmp_path / "here.sqlite", rebuilt, executor=local_executor)
    assert _store_bits(rebuilt) == stores["here"]


def test_store_unchanged_when_an_organisation_fails_on_a_worker(
        local_executor: parallel.DaskExecutor, bad_history: History, tmp_path: Path,
        monkeypatch: pytest.MonkeyPatch) -> None:
    target = tmp_path / "scores.sqlite"
    _run_store(target, _before(bad_history.table, BIG_DAY))
    before = _store_bits(target)
    # Data that gets past the client's checks: the comparisons are left to the
    # workers' own replay, which refuses organisation 1's big date, after the
    # larger organisations' results have come back.
    monkeypatch.setattr(store_run, "check_comparisons", lambda *args, **kwargs: None)
    with pytest.raises(ReplayInputError, match=r"organisation '1', date .* over the limit"):
        _run_store(target, bad_history.reviews, mode="append", max_comparisons=1000,
                   executor=local_executor)
    assert _store_bits(target) == before


def test_client_failing_after_submitting_cancels_the_tasks(
        local_executor: parallel.DaskExecutor, history: History, tmp_path: Path,
        monkeypatch: pytest.MonkeyPatch) -> None:
    # Each organisation's task goes out as soon as it is planned: a refusal while
    # planning a later one (here the third) stops those already sent, and the
    # store is as it was.
    target = tmp_path / "scores.sqlite"
    _run_store(target, _before(history.table, BIG_DAY))
    before = _store_bits(target)
    checked: list[str] = []

    def check(*args: object, organisation_id: str, **kwargs: object) -> None:
        checked.append(organisation_id)
        if len(checked) == 3:
            raise ReplayInputError("history.csv", f"organisation {organisation_id!r}: refused")

    monkeypatch.setattr(store_run, "check_comparisons", check)
    with pytest.raises(ReplayInputError, match="refused"):
        _run_store(target, history.reviews, mode="append", executor=local_executor)
    # Planned largest input first.
    assert checked == history.largest[:3]
    assert _store_bits(target) == before
    _wait_until(lambda: _scheduler_tasks(local_executor.client) == 0,
                "the tasks to be cancelled")


def _running(pid: int) -> bool:
    """Whether the process is alive: it exists and is not a zombie."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def test_worker_killed_mid_run_leaves_the_same_store(cluster: ExternalCluster,
                                                    history: History, tmp_path: Path,
                                                    sequential_store: dict[str, object]) -> None:
    before = cluster.worker_pids()
    killed: list[int] = []
    stop = threading.Event()

    def kill_a_busy_worker() -> None:
        # As soon as a worker holds one of the run's tasks, SIGKILL it (the
        # nanny of `dask worker` starts a new one; Dask runs its tasks again).
        while not stop.is_set():
            busy = [w for w, keys in cluster.client.processing().items()
                    if any(str(k).startswith("velkor-replay-") for k in keys)]
            if busy:
                os.kill(before[busy[0]], signal.SIGKILL)
                killed.append(before[busy[0]])
                return
            time.sleep(0.005)

    target = tmp_path / "scores.sqlite"
    executor = parallel.make_executor(scheduler=cluster.address)
    killer = threading.Thread(target=kill_a_busy_worker)
    killer.start()
    try:
        _run_store(target, history.reviews, executor=executor)
    finally:
        stop.set()
        killer.join()
        executor.close()
    assert killed, "no worker was seen running a task"
    # Dead: gone, or a zombie that its nanny has not reaped yet (on a loaded machine
    # that can take a moment).
    deadline = time.monotonic() + 30
    while _running(killed[0]) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not _running(killed[0])
    assert _store_bits(target) == sequential_store
    assert killed[0] not in cluster.worker_pids().values()  # the nanny replaced it


# --------------------------------------------------------------------------- partitioned Parquet


def test_partitioned_parquet_is_read_by_the_workers(local_executor: parallel.DaskExecutor,
                                                    history: History, tmp_path: Path) -> None:
    import pyarrow.parquet as pq

    folder = tmp_path / "reviews"
    source = history.table.drop_columns(["line"])
    pq.write_to_dataset(source, folder, partition_cols=["organisation_id"])
    got = partitioned.read_partitioned(folder, local_executor)
    assert (got.source, got.unit, got.has_organisation) == (str(folder), "row", True)
    # Organisations in the order of their folders' names, each in file order.
    order = pc.sort_indices(source, sort_keys=[("organisation_id", "ascending")])
    assert _bits(got.table.drop_columns(["line"])) == _bits(source.take(order))
    assert got.table.column("line").to_pylist() == list(range(1, source.num_rows + 1))
    # Read here, without a cluster: the same table.
    here = partitioned.read_partitioned(folder)
    assert (here.source, here.unit, here.has_organisation) == (str(folder), "row", True)
    assert _bits(here.table) == _bits(got.table)
    # One organisation only.
    one = partitioned.read_partitioned(folder, local_executor, organisation="7")
    assert set(one.table.column("organisation_id").to_pylist()) == {"7"}
    assert one.table.num_rows == pc.sum(pc.equal(source.column("organisation_id"), "7")).as_py()


@pytest.mark.parametrize("fault, message", [
    # Rows of a folder are counted over its files in name order: the copy is the last row.
    ("duplicate", r"organisation_id=3: row {n_plus_1}: review \d+ of \S+ of organisation '3' is "
                  r"given twice \(also at row 6\)"),
    ("other organisation", r"extra\.parquet: holds organisation_id '4' in the folder of "
                           r"organisation '3'"),
    ("damaged", r"extra\.parquet: is not a readable Parquet file"),
    ("uint64 id", r"extra\.parquet: row 1: column 'id': 18446744073709551615 is outside 0 to 4294967295$"),
    ("bad value after the first batch",
     r"extra\.parquet: row 131075: column 'skill': nan \(float\) is not a finite number$"),
    ("empty organisation", r"organisation_id=: names no organisation \(its id is empty\); every "
                           r"review needs an organisation id$"),
])
def test_partitioned_parquet_refusals(fault: str, message: str,
                                      local_executor: parallel.DaskExecutor,
                                      history: History, tmp_path: Path) -> None:
    import pyarrow.parquet as pq

    folder = tmp_path / "reviews"
    source = history.table.drop_columns(["line"])
    pq.write_to_dataset(source, folder, partition_cols=["organisation_id"])
    extra = folder / "organisation_id=3" / "extra.parquet"
    mine = source.filter(pc.equal(source.column("organisation_id"), "3"))
    rows = mine.slice(5, 1)
    if fault == "duplicate":   # a review of organisation 3 again, in another file of its folder
        pq.write_table(rows.drop_columns(["organisation_id"]), folder / "organisation_id=3" / "zz.parquet")
    elif fault == "other organisation":
        pq.write_table(rows.set_column(0, "organisation_id", pa.array(["4"])), extra)
    elif fault == "uint64 id":
        rows = rows.drop_columns(["organisation_id"])
        pq.write_table(rows.set_column(rows.schema.get_field_index("id"), "id",
                                       pa.array([2**64 - 1], pa.uint64())), extra)
    elif fault == "bad value after the first batch":   # read in batches of 131,072 rows
        many = pa.concat_tables([mine.drop_columns(["organisation_id"])] * (131_075 // mine.num_rows + 1))
        skill = many.column("skill").to_numpy().copy()
        skill[131_074] = np.nan
        pq.write_table(many.set_column(many.schema.get_field_index("skill"), "skill", pa.array(skill)),
                       extra)
    elif fault == "empty organisation":
        (folder / "organisation_id=").mkdir()
        pq.write_table(rows.drop_columns(["organisation_id"]), folder / "organisation_id=" / "x.parquet")
    else:
        extra.write_bytes(b"PAR1 this is not Parquet")
    with pytest.raises(ReplayInputError, match=message.replace("{n_plus_1}", str(mine.num_rows + 1))):
        partitioned.read_partitioned(folder, local_executor)


# --------------------------------------------------------------------------- the command line


def _cli(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "velkor_replay", *args], cwd=ROOT,
                          env={**WORKER_ENV, **(env or {})}, capture_output=True, text=True,
                          timeout=240)


def test_command_line_workers(history: History, tmp_path: Path,
                              sequential_store: dict[str, object]) -> None:
    target = tmp_path / "scores.sqlite"
    done = _cli(str(history.csv), "-o", str(target), "--bounds", "0", "100",
                "--min-aggregate", "0", "--max-aggregate", "0", "--exploded",
                "--workers", "2", "-q")
    assert done.returncode == 0, done.stderr
    assert _store_bits(target) == sequential_store


@pytest.mark.parametrize("backend", ["sqlite", "duckdb"])
def test_command_line_threads(backend: str, history: History, tmp_path: Path,
                              sequential_store: dict[str, object]) -> None:
    target = tmp_path / f"scores.{backend}"
    done = _cli(str(history.csv), "-o", str(target), "--bounds", "0", "100",
                "--min-aggregate", "0", "--max-aggregate", "0", "--exploded",
                "--threads", "3", "-q")
    assert done.returncode == 0, done.stderr
    if backend == "sqlite":
        assert _store_bits(target) == sequential_store
    else:
        here = tmp_path / "here.duckdb"
        _run_store(here, history.reviews)
        assert dump(str(target)) == dump(str(here))
    refused = _cli(str(history.csv), "-o", str(tmp_path / "x.sqlite"), "--threads", "2",
                   "--workers", "2", "-q")
    assert refused.returncode == 2 and "give --threads or --workers/--scheduler" in refused.stderr


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_an_export_from_workers_is_the_export_made_here(fmt: str, history: History,
                                                        tmp_path: Path) -> None:
    # The organisations in the order of their ids, whatever order the workers end in.
    files = {}
    for where, cluster in (("here", []), ("workers", ["--workers", "2"])):
        target = tmp_path / f"{where}.{fmt}"
        done = _cli(str(history.csv), "-o", str(target), "--bounds", "0", "100", "--exploded",
                    "-q", *cluster)
        assert done.returncode == 0, done.stderr
        files[where] = {p.name: p.read_bytes() for p in sorted(target.iterdir())}
    assert len(files["here"]) == 6 and files["workers"] == files["here"]


# --------------------------------------------------------------------------- standard error

_LAUNCH = textwrap.dedent("""
    import logging, os, signal, sys
    sys.path.insert(0, {python!r})

    def log_as_dask_does_while_it_recovers():
        # What Dask logs on the client's side when it gathers keys again after a
        # worker was lost, and when a connection closes under a heartbeat.
        from distributed.comm.core import CommClosedError
        logging.getLogger("distributed.scheduler").error("Couldn't gather keys: {{'x': 'memory'}}")
        logging.getLogger("distributed.client").warning("Couldn't gather 1 keys, rescheduling")
        try:
            raise CommClosedError("in <TCP (closed) ConnectionPool.heartbeat_worker>")
        except CommClosedError:
            logging.getLogger("distributed.core").exception("Failed to communicate")
            logging.getLogger("tornado.application").exception("Exception in callback")

    if __name__ == "__main__":
        case = {case!r}
        from multiprocessing import resource_tracker
        register = resource_tracker.register

        def noting_register(name, rtype):   # the named semaphores the run makes
            if rtype == "semaphore":
                with open("semaphores", "a") as f:
                    f.write(name + "\\n")
            return register(name, rtype)
        resource_tracker.register = noting_register
        if case == "SIGTERM at the cluster's start-up":
            from distributed.nanny import Nanny
            start = Nanny.start_unsafe

            async def start_unsafe(self):
                if not getattr(Nanny, "signalled", False):
                    Nanny.signalled = True
                    os.kill(os.getpid(), signal.SIGTERM)
                return await start(self)
            Nanny.start_unsafe = start_unsafe
        elif case == "a worker killed while the cluster starts":
            from distributed.nanny import Nanny
            start = Nanny.start_unsafe

            async def start_unsafe(self):
                if not getattr(Nanny, "failed", False):   # the first start only
                    Nanny.failed = True
                    raise RuntimeError("Nanny failed to start.")
                return await start(self)
            Nanny.start_unsafe = start_unsafe
        elif case == "Dask logging while it recovers":
            from velkor_replay import parallel
            run = parallel.DaskExecutor.run

            def logging_run(self, *args, **kwargs):
                log_as_dask_does_while_it_recovers()
                return run(self, *args, **kwargs)
            parallel.DaskExecutor.run = logging_run
        from velkor_replay import cli
        sys.exit(cli.main())
""")

_INTERRUPTED = ("velkor-replay: error: interrupted by {}; the store and the outputs are as "
                "they were before the run")


def _worker_processes(pid: int) -> list[int]:
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid and b"multiprocessing.spawn" in cmdline:
            found.append(int(entry))
    return found


#: (case, what happens once the workers replay, exit status, the last line of standard
#:  error); every other line is a progress line of the tool's own.
STDERR_CASES = [
    ("a run that succeeds", None, 0, None),
    pytest.param("Dask logging while it recovers", None, 0, None, marks=pytest.mark.long),
    ("a worker killed while it replays", "kill a worker", 0, None),
    ("the client killed while the workers replay", "kill the client", -signal.SIGKILL, None),
    ("a worker killed while the cluster starts", None, 0, None),
    ("SIGTERM at the cluster's start-up", None, 143, _INTERRUPTED.format("SIGTERM")),
    ("Ctrl-C at the terminal while the workers replay", "Ctrl-C to the job", 130,
     _INTERRUPTED.format("Ctrl-C (SIGINT)")),
]


@pytest.mark.usefixtures("default_sigint")
@pytest.mark.parametrize(("case", "then", "status", "last"), STDERR_CASES,
                         ids=[getattr(c, "values", c)[0] for c in STDERR_CASES])
def test_standard_error_holds_the_tool_s_lines_only(case: str, then: str | None, status: int,
                                                    last: str | None, history: History,
                                                    tmp_path: Path,
                                                    sequential_store: dict[str, object]) -> None:
    script = tmp_path / "launch.py"
    script.write_text(_LAUNCH.format(python=str(ROOT / "python"), case=case))
    target = tmp_path / "scores.sqlite"
    proc = subprocess.Popen(
        [sys.executable, str(script), str(history.csv), "-o", str(target), "--bounds", "0",
         "100", "--min-aggregate", "0", "--max-aggregate", "0", "--exploded", "--workers", "2",
         "-q", "--progress"], cwd=tmp_path, env=WORKER_ENV, start_new_session=True,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    assert proc.stderr is not None
    lines = []
    try:
        for line in proc.stderr:
            lines.append(line)
            if then is not None and "organisations on Dask workers ..." in line:
                if then == "kill a worker":
                    workers = _worker_processes(proc.pid)
                    assert workers, "no worker process found"
                    os.kill(workers[0], signal.SIGKILL)
                elif then == "kill the client":
                    # Its workers end, and the resource tracker removes the semaphores
                    # it left, without a word of "leaked semaphore objects": standard
                    # error ends once they have all ended.
                    os.kill(proc.pid, signal.SIGKILL)
                else:   # as a terminal sends it: to every process of the job
                    # which the workers never receive: Ctrl-C is the client's to handle.
                    for pid in _worker_processes(proc.pid):
                        status_lines = Path(f"/proc/{pid}/status").read_text().splitlines()
                        blocked = next(int(line.split()[1], 16) for line in status_lines
                                       if line.startswith("SigBlk:"))
                        assert blocked & (1 << (signal.SIGINT - 1)), f"worker {pid}"
                    os.killpg(proc.pid, signal.SIGINT)
                then = None
        proc.wait(timeout=240)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    err = "".join(lines)
    assert proc.returncode == status, err
    body = lines[:-1] if last is not None else lines
    assert all(line.startswith("velkor-replay: ") for line in body), err
    if last is not None:
        assert lines[-1] == last + "\n", err
        assert not target.exists()
    elif status < 0:
        assert not target.exists()
        made = (tmp_path / "semaphores").read_text().split()
        assert made and not [n for n in made if Path("/dev/shm/sem." + n.lstrip("/")).exists()]
    else:
        assert _store_bits(target) == sequential_store


# The command line's matrix: the in-process case of each in the long tier.
@pytest.mark.parametrize("where", ["workers", pytest.param("here", marks=pytest.mark.long)])
def test_command_line_partitioned_folder(where: str, history: History, tmp_path: Path,
                                         sequential_store: dict[str, object]) -> None:
    # Read by the workers with --workers, by this process without; the same store
    # as the sequential run of the CSV file either way.
    import pyarrow.parquet as pq

    folder = tmp_path / "reviews"
    pq.write_to_dataset(history.table.drop_columns(["line"]), folder,
                        partition_cols=["organisation_id"])
    target = tmp_path / "scores.sqlite"
    cluster = ["--workers", "2"] if where == "workers" else []
    done = _cli(str(folder), "-o", str(target), "--bounds", "0", "100",
                "--min-aggregate", "0", "--max-aggregate", "0", "--exploded", "--progress",
                *cluster)
    assert done.returncode == 0, done.stderr
    assert _store_bits(target) == sequential_store
    lines = [line.rsplit(" [", 1)[0] for line in done.stderr.splitlines()]
    if where == "workers":   # progress over the organisations, as a phase of the run
        assert f"velkor-replay: replaying {ORGANISATIONS} organisations on Dask workers ..." \
            in lines
        assert any(line.startswith(f"velkor-replay: replaying: {ORGANISATIONS}/"
                                   f"{ORGANISATIONS} organisations done") for line in lines)
    else:
        assert not any("Dask" in line for line in lines)
        refused = _cli(str(folder), "-o", str(tmp_path / "other.sqlite"), "--bounds", "0",
                       "100", "--input-format", "csv")
        assert refused.returncode == 2
        assert refused.stderr.splitlines() == [
            f"velkor-replay: error: {folder}: a folder partitioned by organisation is read "
            "as Parquet, not as csv"]


@pytest.mark.parametrize("where", ["workers", pytest.param("here", marks=pytest.mark.long)])
def test_command_line_refuses_a_bad_partition_in_one_line(where: str, history: History,
                                                          tmp_path: Path) -> None:
    import pyarrow.parquet as pq

    folder = tmp_path / "reviews"
    pq.write_to_dataset(history.table.drop_columns(["line"]), folder,
                        partition_cols=["organisation_id"])
    rows = history.table.filter(pc.equal(history.table.column("organisation_id"), "5")).slice(0, 2)
    rows = rows.drop_columns(["line", "organisation_id"])
    rows = rows.set_column(rows.schema.get_field_index("id"), "id", pa.array([1, 2**64 - 1], pa.uint64()))
    bad = folder / "organisation_id=5" / "late.parquet"
    pq.write_table(rows, bad)
    target = tmp_path / "scores.sqlite"
    cluster = ["--workers", "2"] if where == "workers" else []
    done = _cli(str(folder), "-o", str(target), "--bounds", "0", "100", *cluster)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        f"velkor-replay: error: {bad}: row 2: column 'id': 18446744073709551615 is outside 0 to "
        "4294967295"], done.stderr
    assert not target.exists()


def test_api_reads_a_partitioned_folder_on_the_client_s_workers(
        local_executor: parallel.DaskExecutor, history: History, tmp_path: Path,
        sequential_store: dict[str, object], monkeypatch: pytest.MonkeyPatch) -> None:
    import pyarrow.parquet as pq

    import velkor_replay

    folder = tmp_path / "reviews"
    pq.write_to_dataset(history.table.drop_columns(["line"]), folder,
                        partition_cols=["organisation_id"])
    read_on: list[object] = []
    real = partitioned.read_partitioned

    def spy(path: object, executor: object = None, **options: object) -> object:
        read_on.append(executor)
        return real(path, executor, **options)  # type: ignore[arg-type]

    monkeypatch.setattr(partitioned, "read_partitioned", spy)
    target = tmp_path / "scores.sqlite"
    velkor_replay.build(folder, target, client=local_executor.client,
                        bounds=SETTINGS.bounds, exploded=True)
    assert _store_bits(target) == sequential_store
    assert len(read_on) == 1 and isinstance(read_on[0], parallel.DaskExecutor)


def test_command_line_scheduler_pointing_at_nothing(history: History, tmp_path: Path) -> None:
    address = f"tcp://127.0.0.1:{_free_port()}"
    target = tmp_path / "scores.sqlite"
    # Dask's own connect timeout setting applies; the run ends within it.
    done = _cli(str(history.csv), "-o", str(target), "--bounds", "0", "100",
                "--scheduler", address, env={"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "3s"})
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"velkor-replay: error: cannot connect to the Dask scheduler at {address}: no answer "
        "within 3 s (is the scheduler running there, and reachable from here?)"]
    assert not target.exists()


# --------------------------------------------------------------------------- errors and settings


def test_error_of_a_worker_keeps_its_kind_and_details() -> None:
    exc = ReplayInputError("history.csv", "bad value", line=17, column="skill")
    back = parallel._unpack_error(pickle.loads(pickle.dumps(parallel._pack_error(exc))))
    assert type(back) is ReplayInputError
    assert str(back) == str(exc) == "history.csv:17: column 'skill': bad value"
    assert (back.path, back.reason, back.line, back.column) == ("history.csv", "bad value",
                                                                17, "skill")
    named = parallel._name_organisation(back, "acme")
    assert type(named) is ReplayInputError and named.line == 17
    assert str(named) == "organisation 'acme': history.csv:17: column 'skill': bad value"


@pytest.mark.parametrize("kwargs, message", [
    ({}, "not neither"),
    ({"workers": 2, "scheduler": "tcp://127.0.0.1:1"}, "not both"),
    ({"workers": 0}, "--workers must be 1 or more"),
    ({"workers": True}, "--workers must be 1 or more"),
    ({"workers": 2, "retries": -1}, "retries must be 0 or more"),
    ({"scheduler": " "}, "--scheduler needs an address"),
    ({"scheduler": "foo://127.0.0.1:1"}, "not a Dask scheduler address"),
    ({"client": "tcp://127.0.0.1:1"}, "expected a dask.distributed.Client"),
])
def test_usage_errors(kwargs: dict[str, object], message: str) -> None:
    with pytest.raises(UsageError, match=message):
        parallel.make_executor(**kwargs)  # type: ignore[arg-type]


def _free_port() -> int:
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def test_scheduler_pointing_at_nothing() -> None:
    address = f"tcp://127.0.0.1:{_free_port()}"
    with pytest.raises(StoreError) as info:
        parallel.make_executor(scheduler=address, connect_timeout=2)
    assert str(info.value) == (
        f"cannot connect to the Dask scheduler at {address}: no answer within 2 s "
        "(is the scheduler running there, and reachable from here?)")


@pytest.mark.parametrize("enabled, tty, expected", [
    (None, False, ""),
    (False, True, ""),
    (True, False, "velkor-replay: replayed 1 of 3 organisations (last: a); 0.0 s\n"
                  "velkor-replay: replayed 3 of 3 organisations (last: c); 0.0 s\n"),
    (None, True, "\rorganisations [##########....................] 1/3    0.0 s"
                 "\rorganisations [####################..........] 2/3    0.0 s"
                 "\rorganisations [##############################] 3/3    0.0 s\n"),
])
def test_progress_over_organisations(enabled: bool | None, tty: bool, expected: str) -> None:
    import io

    class Stream(io.StringIO):
        def isatty(self) -> bool:
            return tty

    out = Stream()
    progress = parallel.organisation_progress(enabled, stream=out, every=3600)
    for done, org in enumerate("abc", start=1):
        if progress is not None:
            progress(done, 3, org)
    assert out.getvalue() == expected


def test_progress_as_a_phase_of_the_run() -> None:
    import io

    from velkor_replay.report import Progress

    out = io.StringIO()
    with Progress(True, stream=out, interval=3600) as prog:
        step = parallel.organisation_progress(prog)
        assert step is not None
        for done, org in enumerate(["", "a", "b"]):
            step(done, 2, org)
    lines = [line.rsplit(" [", 1)[0] for line in out.getvalue().splitlines()]
    assert lines == ["velkor-replay: replaying 2 organisations on Dask workers ...",
                     "velkor-replay: replaying: 1/2 organisations done (last: a)",
                     "velkor-replay: replaying: 2/2 organisations done (last: b)",
                     "velkor-replay: replaying 2 organisations on Dask workers: done"]
    assert parallel.organisation_progress(Progress(False)) is None


def test_dask_is_imported_only_for_a_cluster() -> None:
    code = ("import sys, velkor_replay, velkor_replay.parallel, velkor_replay.cli; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))")
    done = subprocess.run([sys.executable, "-c", code], env=WORKER_ENV, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


# --------------------------------------------------------------------------- PostgreSQL: workers write


postgres = importlib.import_module("velkor_replay.store.postgres")


def _pg_bits(url: str, schema: str) -> dict[str, list[tuple[object, ...]]]:
    """Every table of the store in ``schema``, rows in key order, floats by bit pattern."""
    from velkor_replay.store import TABLES, open_store

    backend = open_store(url, schema=schema, read_only=True)
    out: dict[str, list[tuple[object, ...]]] = {}
    with backend.session(), backend.reading():
        for name in sorted(TABLES):
            table = backend.read(name)
            out[name] = [tuple(v.hex() if isinstance(v, float) else v for v in row)
                         for row in zip(*(c.to_pylist() for c in table.columns))]
    return out


def _stage_tables(url: str) -> list[tuple[str, str]]:
    import psycopg

    with psycopg.connect(url) as con:
        return [tuple(r) for r in con.execute(
            "SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n "
            "ON n.oid = c.relnamespace WHERE c.relname LIKE 'velkor\\_stage\\_%' "
            "ORDER BY 1, 2").fetchall()]


@pytest.fixture
def moved(monkeypatch: pytest.MonkeyPatch) -> dict[str, list[str]]:
    """The store tables the client appended rows to, and those it moved in from staging."""
    seen: dict[str, list[str]] = {"appended": [], "staged": []}
    append, append_staged = postgres.PostgresBackend.append, postgres.PostgresBackend.append_staged

    def appending(self: object, table: str, data: object) -> None:
        seen["appended"].append(table)
        append(self, table, data)  # type: ignore[arg-type]

    def staging(self: object, table: str, staged: str, rows: int) -> None:
        seen["staged"].append(table)
        append_staged(self, table, staged, rows)  # type: ignore[arg-type]

    monkeypatch.setattr(postgres.PostgresBackend, "append", appending)
    monkeypatch.setattr(postgres.PostgresBackend, "append_staged", staging)
    return seen


@pytest.mark.parametrize("where", ["workers", "scheduler"])
def test_workers_write_their_rows_into_postgres_bit_for_bit(
        where: str, history: History, pg_url: str, moved: dict[str, list[str]],
        request: pytest.FixtureRequest) -> None:
    # The store in-process (in a schema of its own), and the same build and
    # append on workers that write their organisations' rows themselves: the
    # same rows, bit for bit, and no staging table left behind.
    first = _before(history.table, BIG_DAY)
    _run_store(pg_url, first, schema="here")  # type: ignore[arg-type]
    _run_store(pg_url, history.reviews, mode="append", schema="here")  # type: ignore[arg-type]
    if where == "workers":
        executor = request.getfixturevalue("local_executor")
    else:
        executor = parallel.make_executor(scheduler=request.getfixturevalue("cluster").address)
    moved["appended"].clear()
    try:
        _run_store(pg_url, first, executor=executor)  # type: ignore[arg-type]
        _run_store(pg_url, history.reviews, mode="append", executor=executor)  # type: ignore[arg-type]
    finally:
        if where != "workers":
            executor.close()
    assert _pg_bits(pg_url, "public") == _pg_bits(pg_url, "here")
    # The scores, changes, dates and exploded rows came from the workers' staging
    # tables, never through the client.
    assert set(moved["staged"]) == set(store_run.OUTPUT_TABLES)
    assert not set(moved["appended"]) & set(store_run.OUTPUT_TABLES)
    assert _stage_tables(pg_url) == []


@pytest.mark.parametrize("off_by", [1, -1])
def test_a_staging_table_of_other_rows_than_written_is_refused(
        local_executor: parallel.DaskExecutor, history: History, pg_url: str,
        monkeypatch: pytest.MonkeyPatch, off_by: int) -> None:
    # A worker's staging table that holds more or fewer rows than the worker says it
    # wrote: the run is refused and the store is as it was.
    first = _before(history.table, BIG_DAY)
    _run_store(pg_url, first, schema="count")  # type: ignore[arg-type]
    before = _pg_bits(pg_url, "count")
    append_staged = postgres.PostgresBackend.append_staged

    def miscounted(self: object, table: str, staged: str, rows: int) -> None:
        append_staged(self, table, staged, rows + off_by)  # type: ignore[arg-type]

    monkeypatch.setattr(postgres.PostgresBackend, "append_staged", miscounted)
    with pytest.raises(StoreError, match=r"a worker's staging table of velkor_\w+ holds \d+ "
                       r"rows, not the \d+ it wrote"):
        _run_store(pg_url, history.reviews, mode="append", schema="count",  # type: ignore[arg-type]
                   executor=local_executor)
    assert _pg_bits(pg_url, "count") == before


def _schemas(url: str) -> list[str]:
    import psycopg

    with psycopg.connect(url) as con:
        return [r[0] for r in con.execute(
            "SELECT nspname FROM pg_namespace WHERE nspname LIKE 'new%' ORDER BY 1").fetchall()]


@pytest.mark.parametrize("outcome", ["built", "failed"])
def test_a_first_build_into_a_new_schema_stages_the_workers_rows(
        outcome: str, local_executor: parallel.DaskExecutor, history: History,
        bad_history: History, pg_url: str, monkeypatch: pytest.MonkeyPatch,
        moved: dict[str, list[str]]) -> None:
    # The schema is made in a first short transaction of the run, so that the workers
    # stage their rows there as into any other store: the store is the in-process one,
    # bit for bit. A run that fails (organisation 1 on its worker, after larger ones'
    # rows were staged) leaves no schema, table or staging table; the next build into
    # that schema is not held up by the failed one's lock.
    schema = f"new_{outcome}"
    if outcome == "built":
        _run_store(pg_url, history.reviews, schema="here")  # type: ignore[arg-type]
        moved["appended"].clear()
        _run_store(pg_url, history.reviews, schema=schema, executor=local_executor)  # type: ignore[arg-type]
        assert set(moved["staged"]) == set(store_run.OUTPUT_TABLES)
        assert not set(moved["appended"]) & set(store_run.OUTPUT_TABLES)
        assert _pg_bits(pg_url, schema) == _pg_bits(pg_url, "here")
        assert _schemas(pg_url) == [schema]
    else:
        monkeypatch.setattr(store_run, "check_comparisons", lambda *args, **kwargs: None)
        with pytest.raises(ReplayInputError, match=r"organisation '1', date .* over the limit"):
            _run_store(pg_url, bad_history.reviews, schema=schema, max_comparisons=1000,  # type: ignore[arg-type]
                       executor=local_executor)
        assert moved["staged"], "no organisation's rows were staged before the failure"
        assert _schemas(pg_url) == []
        assert _stage_tables(pg_url) == []
    # Nothing of the run holds the store: another run takes it at once.
    _run_store(pg_url, history.reviews, mode="replace", schema=schema, wait=0)  # type: ignore[arg-type]


def test_a_failed_parallel_run_leaves_postgres_as_it_was(
        local_executor: parallel.DaskExecutor, bad_history: History, pg_url: str,
        monkeypatch: pytest.MonkeyPatch, moved: dict[str, list[str]]) -> None:
    # Organisation 1 fails on its worker after larger organisations' rows were
    # staged (and moved in): the run rolls back and drops every staging table.
    _run_store(pg_url, _before(bad_history.table, BIG_DAY))  # type: ignore[arg-type]
    before = _pg_bits(pg_url, "public")
    monkeypatch.setattr(store_run, "check_comparisons", lambda *args, **kwargs: None)
    with pytest.raises(ReplayInputError, match=r"organisation '1', date .* over the limit"):
        _run_store(pg_url, bad_history.reviews, mode="append", max_comparisons=1000,  # type: ignore[arg-type]
                   executor=local_executor)
    assert moved["staged"], "no organisation's rows were staged before the failure"
    assert _pg_bits(pg_url, "public") == before
    assert _stage_tables(pg_url) == []


@pytest.mark.parametrize("wait", [None, 0])
def test_staging_tables_left_by_a_killed_run_are_removed(
        local_executor: parallel.DaskExecutor, history: History, pg_url: str,
        wait: float | None) -> None:
    # What a killed client's workers committed is dropped by the next run of the
    # store, in its transaction; a table of someone else's that only looks
    # alike, and another schema's, are left alone. With --wait 0 as with a wait.
    import psycopg

    _run_store(pg_url, history.reviews)  # type: ignore[arg-type]
    before = _pg_bits(pg_url, "public")
    with psycopg.connect(pg_url, autocommit=True) as con:
        con.execute("CREATE SCHEMA other")
        for name in ("public.velkor_stage_0123456789ab_3_scores",
                     "public.velkor_stage_0123456789ab_3_dates",
                     "public.velkor_stage_notes", "other.velkor_stage_0123456789ab_1_scores"):
            con.execute(f"CREATE TABLE {name} (x int)")
        con.execute("CREATE TABLE public.velkor_stage_fedcba987654_2_scores (x int)")
    # One still held by a worker of the dead run (here: an open transaction) is
    # not waited for: it goes with a later run.
    with psycopg.connect(pg_url) as holder:
        holder.execute("LOCK TABLE public.velkor_stage_fedcba987654_2_scores IN ACCESS SHARE MODE")
        failed: list[BaseException] = []

        def run() -> None:
            try:
                _run_store(pg_url, history.reviews, mode="append", wait=wait,  # type: ignore[arg-type]
                           executor=local_executor)
            except BaseException as exc:  # noqa: BLE001 (shown below)
                failed.append(exc)

        runner = threading.Thread(target=run)
        runner.start()
        runner.join(60)
        waited = runner.is_alive()
        if waited:
            holder.rollback()    # let it go on, then say it waited
            runner.join()
        assert not waited, "the run waited for a leftover staging table another session holds"
        assert failed == []
        assert _stage_tables(pg_url) == [("other", "velkor_stage_0123456789ab_1_scores"),
                                         ("public", "velkor_stage_fedcba987654_2_scores"),
                                         ("public", "velkor_stage_notes")]
    _run_store(pg_url, history.reviews, mode="append")  # type: ignore[arg-type]
    assert _stage_tables(pg_url) == [("other", "velkor_stage_0123456789ab_1_scores"),
                                     ("public", "velkor_stage_notes")]
    assert _pg_bits(pg_url, "public") == before


def _stager(url: str, **changes: object) -> object:
    import datetime as dt

    values: dict[str, object] = dict(target=url, schema="public", token="0123456789ab",
                                     pid=0, started=dt.datetime.now(dt.timezone.utc))
    values.update(changes)
    return postgres.Stager(**values)  # type: ignore[arg-type]


def test_a_worker_stages_only_for_a_run_still_going(pg_url: str, history: History) -> None:
    # A retried task replaces its own staging rows; a worker whose run has ended
    # (here: a run that never was) commits nothing; one that cannot reach the
    # server hands its rows back; the password never shows.
    import psycopg

    from velkor_replay.store._base import conform

    scores = conform("velkor_scores", replay.run_task(_tasks(history.table)[0]).scores, "x")
    with psycopg.connect(pg_url, autocommit=True) as con:
        con.execute("BEGIN")
        pid, started = con.execute("SELECT pg_backend_pid(), now()").fetchone()  # type: ignore[misc]
        stager = _stager(pg_url, pid=pid, started=started)
        one = stager.stage(7, [("velkor_scores", scores.slice(0, 5))])  # type: ignore[attr-defined]
        again = stager.stage(7, [("velkor_scores", scores)])  # type: ignore[attr-defined]
        assert one == {"velkor_scores": ("velkor_stage_0123456789ab_7_scores", 5)}
        assert again == {"velkor_scores": ("velkor_stage_0123456789ab_7_scores", scores.num_rows)}
        with psycopg.connect(pg_url) as other:
            n = other.execute("SELECT count(*) FROM velkor_stage_0123456789ab_7_scores").fetchone()
        assert n == (scores.num_rows,)
        con.execute("ROLLBACK")
        with pytest.raises(StoreError, match="the run ended") as failed:
            _stager(pg_url, pid=pid, started=started, token="fedcba987654").stage(  # type: ignore[attr-defined]
                1, [("velkor_scores", scores)])
    assert "velkor_stage_fedcba987654_1_scores" not in str(_stage_tables(pg_url))
    password = psycopg.conninfo.conninfo_to_dict(pg_url).get("password")
    assert password and password not in str(failed.value)
    unreachable = _stager(f"postgresql://u:{password}@127.0.0.1:{_free_port()}/x")
    assert unreachable.stage(1, [("velkor_scores", scores)]) is None  # type: ignore[attr-defined]
    assert password not in repr(unreachable) and "***" in repr(unreachable)


def test_a_worker_paused_mid_copy_while_its_run_fails_leaves_no_staging_table(
        pg_url: str, history: History, monkeypatch: pytest.MonkeyPatch) -> None:
    # The run fails (its transaction ends) while a worker is still copying its rows: the
    # run's clean-up cannot drop what the worker has not committed, so the worker, once
    # it goes on, commits nothing and says why.
    import psycopg

    from velkor_replay.store._base import conform

    scores = conform("velkor_scores", replay.run_task(_tasks(history.table)[0]).scores, "x")
    copying, release = threading.Event(), threading.Event()
    copy = postgres._copy

    def paused(*args: object, **kwargs: object) -> object:
        done = copy(*args, **kwargs)  # type: ignore[arg-type]
        copying.set()
        assert release.wait(60)
        return done

    monkeypatch.setattr(postgres, "_copy", paused)
    outcome: list[object] = []
    with psycopg.connect(pg_url, autocommit=True) as run:
        run.execute("BEGIN")
        pid, started = run.execute("SELECT pg_backend_pid(), now()").fetchone()  # type: ignore[misc]
        stager = _stager(pg_url, pid=pid, started=started)

        def work() -> None:
            try:
                outcome.append(stager.stage(3, [("velkor_scores", scores)]))  # type: ignore[attr-defined]
            except StoreError as exc:
                outcome.append(exc)

        worker = threading.Thread(target=work)
        worker.start()
        try:
            assert copying.wait(60)
            run.execute("ROLLBACK")              # the run fails
        finally:
            release.set()
            worker.join(60)
    assert not worker.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], StoreError), outcome
    assert "the run ended" in str(outcome[0])
    assert _stage_tables(pg_url) == []
