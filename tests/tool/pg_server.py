"""A throwaway PostgreSQL server for the tests and the benchmarks.

A cluster is made with ``initdb`` in a folder of its own, listens on
127.0.0.1 on a free port (and on a unix socket in that folder) and is removed
when stopped.  Run as root, the cluster belongs to the ``postgres`` user, since
the server refuses to run as root.

From pytest: the session fixture ``pg_server`` gives the server (the one named
by ``VELKOR_TEST_POSTGRES_URL`` when that is set, else a throwaway one), and
``pg_url`` a fresh database on it for each test.  Outside CI a server that
cannot be had skips the tests that need it; in CI (``CI=true``) it fails them.

From the shell (the run script and the benchmarks)::

    python tests/tool/pg_server.py start DIR    # prints the URL
    python tests/tool/pg_server.py stop DIR     # stops it, removes DIR
"""

from __future__ import annotations

import contextlib
import glob
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
from collections.abc import Iterator
from pathlib import Path

URL_VARIABLE = "VELKOR_TEST_POSTGRES_URL"
#: Set to 1 by the test job when the server of URL_VARIABLE is its own throwaway one.
OWNED_VARIABLE = "VELKOR_TEST_POSTGRES_OWNED"
SUPERUSER = "postgres"
_URL_FILE = "url"


class ServerUnavailable(RuntimeError):
    """No PostgreSQL server could be started or reached."""


def in_ci() -> bool:
    return os.environ.get("CI", "").strip().lower() in ("1", "true", "yes")


def find_bindir() -> Path:
    """The folder of the server's programs (initdb, pg_ctl, postgres)."""
    explicit = os.environ.get("VELKOR_PG_BINDIR")
    if explicit:
        return Path(explicit)
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                        key=lambda p: int(Path(p).parent.parent.name)
                        if Path(p).parent.parent.name.isdigit() else 0)
    if candidates:
        return Path(candidates[-1]).parent
    found = shutil.which("initdb")
    if found:
        return Path(found).resolve().parent
    raise ServerUnavailable(
        "no PostgreSQL server programs found (initdb): install Debian's postgresql package "
        f"or set {URL_VARIABLE} to a server of your own")


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A throwaway cluster in ``directory`` (which it owns and removes)."""

    def __init__(self, directory: str | os.PathLike[str]) -> None:
        self.directory = Path(directory).resolve()
        self.data = self.directory / "data"
        self.log = self.directory / "server.log"
        self.port: int | None = None
        self.password: str | None = None
        self._run_as: pwd.struct_passwd | None = None
        if os.geteuid() == 0:
            try:
                self._run_as = pwd.getpwnam("postgres")
            except KeyError as exc:
                raise ServerUnavailable("running as root but there is no 'postgres' user") from exc

    # -- running the server's programs as their user -----------------------
    def _run(self, *args: str, check: bool = True) -> subprocess.CompletedProcess[str]:
        kwargs: dict = {}
        if self._run_as is not None:
            kwargs = {"user": self._run_as.pw_uid, "group": self._run_as.pw_gid, "extra_groups": []}
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        env["LC_ALL"] = "C"
        proc = subprocess.run(args, capture_output=True, text=True, env=env, cwd=self.directory,
                              timeout=120, **kwargs)
        if check and proc.returncode != 0:
            tail = ""
            with contextlib.suppress(OSError):
                tail = self.log.read_text(errors="replace")[-2000:]
            raise ServerUnavailable(
                f"{Path(args[0]).name} failed (status {proc.returncode}): "
                f"{(proc.stderr or proc.stdout).strip()}\n{tail}")
        return proc

    def _chown(self, path: Path) -> None:
        if self._run_as is not None:
            os.chown(path, self._run_as.pw_uid, self._run_as.pw_gid)

    # -- life cycle ---------------------------------------------------------
    def init(self) -> None:
        bindir = find_bindir()
        self.directory.mkdir(parents=True, exist_ok=True)
        os.chmod(self.directory, 0o700)
        self._chown(self.directory)
        self.password = "pw-" + secrets.token_hex(12)
        pwfile = self.directory / "pwfile"
        pwfile.write_text(self.password + "\n")
        self._chown(pwfile)
        # Password authentication over TCP (so that the tests see a real
        # password in the URL), trust on the folder's own socket.
        self._run(str(bindir / "initdb"), "-D", str(self.data), "-U", SUPERUSER,
                  f"--pwfile={pwfile}", "--auth-host=scram-sha-256", "--auth-local=trust",
                  "-E", "UTF8", "--no-locale", "--no-sync")
        pwfile.unlink()
        (self.directory / "bindir").write_text(str(bindir))

    def start(self) -> str:
        """Start the server (a new cluster on first use); return its URL."""
        if not (self.data / "PG_VERSION").exists():
            self.init()
        else:
            self.password = self._read_password()
        bindir = Path((self.directory / "bindir").read_text())
        last_error: Exception | None = None
        for _attempt in range(5):
            port = self.port or _free_port()
            options = (f"-c listen_addresses=127.0.0.1 -c port={port} "
                       f"-c unix_socket_directories='{self.directory}' "
                       "-c fsync=off -c synchronous_commit=off -c full_page_writes=off "
                       "-c max_connections=60 -c shared_buffers=256MB -c wal_level=minimal -c max_wal_senders=0 -c max_wal_size=1GB")
            try:
                self._run(str(bindir / "pg_ctl"), "start", "-w", "-t", "60", "-D", str(self.data),
                          "-l", str(self.log), "-o", options)
            except ServerUnavailable as exc:
                last_error = exc
                self.port = None
                continue
            self.port = port
            url = self.url()
            (self.directory / _URL_FILE).write_text(url + "\n")
            return url
        raise ServerUnavailable(f"the PostgreSQL server did not start: {last_error}")

    def _read_password(self) -> str | None:
        with contextlib.suppress(OSError):
            return urllib.parse.urlsplit((self.directory / _URL_FILE).read_text().strip()).password
        return self.password

    def url(self, dbname: str = "postgres") -> str:
        assert self.port is not None and self.password is not None
        return (f"postgresql://{SUPERUSER}:{urllib.parse.quote(self.password, safe='')}"
                f"@127.0.0.1:{self.port}/{dbname}")

    def stop(self, mode: str = "fast") -> None:
        """Stop the server (mode: smart, fast or immediate); the cluster stays."""
        bindir_file = self.directory / "bindir"
        if not bindir_file.exists() or not (self.data / "postmaster.pid").exists():
            return
        bindir = Path(bindir_file.read_text())
        self._run(str(bindir / "pg_ctl"), "stop", "-w", "-t", "60", "-m", mode,
                  "-D", str(self.data), check=False)

    def destroy(self) -> None:
        """Stop the server and remove its folder."""
        self.stop("immediate")
        shutil.rmtree(self.directory, ignore_errors=True)


@contextlib.contextmanager
def throwaway_server() -> Iterator[Server]:
    """A started throwaway server, stopped and removed on leaving (also on failure)."""
    # As root the folder must be reachable by the postgres user: /tmp, not a
    # TMPDIR under root's home.
    parent = "/tmp" if os.geteuid() == 0 and os.path.isdir("/tmp") else None
    directory = tempfile.mkdtemp(prefix="velkor-pg-", dir=parent)
    server = Server(directory)
    try:
        server.start()
        yield server
    finally:
        server.destroy()


# -- databases -----------------------------------------------------------------
def with_dbname(url: str, dbname: str) -> str:
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + dbname))


def create_database(url: str, prefix: str = "velkor_test") -> str:
    """A new, empty database on the server of ``url``; returns its URL."""
    import psycopg

    name = f"{prefix}_{secrets.token_hex(6)}"
    with psycopg.connect(url, autocommit=True, connect_timeout=10) as conn:
        # A copy of the template's files (PostgreSQL 15 and later) is about twice as
        # quick as the default of writing them through the write-ahead log; the new
        # database is the same either way.
        strategy = " STRATEGY = FILE_COPY" if conn.info.server_version >= 150000 else ""
        conn.execute(f'CREATE DATABASE "{name}"{strategy}')
    return with_dbname(url, name)


def drop_database(url: str, database_url: str) -> None:
    import psycopg

    name = urllib.parse.urlsplit(database_url).path.lstrip("/")
    with psycopg.connect(url, autocommit=True, connect_timeout=10) as conn:
        conn.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                     "WHERE datname = %s AND pid <> pg_backend_pid()", (name,))
        conn.execute(f'DROP DATABASE IF EXISTS "{name}"')


# -- pytest fixtures ------------------------------------------------------------
try:
    import pytest
except ImportError:  # used from the shell without pytest
    pytest = None  # type: ignore[assignment]


class PgServer:
    """What the tests know of the server: its URL, and the cluster when it is our own."""

    def __init__(self, url: str, server: Server | None) -> None:
        self.url = url
        self.server = server        # None for a server given by URL_VARIABLE
        self.databases: list[str] = []

    def new_database(self) -> str:
        database = create_database(self.url)
        self.databases.append(database)
        return database


def unavailable(reason: str) -> None:
    """Skip outside CI, fail in CI: the PostgreSQL tests must run there."""
    if in_ci():
        pytest.fail(f"PostgreSQL server needed in CI: {reason}", pytrace=False)
    pytest.skip(f"no PostgreSQL server: {reason}")


if pytest is not None:
    @pytest.fixture(scope="session")
    def pg_server() -> Iterator[PgServer]:
        """The session's PostgreSQL server (given by URL_VARIABLE or a throwaway one)."""
        given = os.environ.get(URL_VARIABLE)
        if given:
            try:
                import psycopg

                with psycopg.connect(given, connect_timeout=10):
                    pass
            except Exception as exc:  # noqa: BLE001 - any failure means no server
                unavailable(f"{URL_VARIABLE} cannot be reached: {type(exc).__name__}")
            info = PgServer(given, None)
            yield info
            # A server that the test job started for itself is removed whole when
            # the job ends: its databases need no dropping one by one.
            if os.environ.get(OWNED_VARIABLE) == "1":
                return
            for database in info.databases:
                with contextlib.suppress(Exception):
                    drop_database(given, database)
            return
        try:
            import psycopg  # noqa: F401
        except ImportError:
            unavailable("psycopg is not installed (extra velkor[postgres])")
        try:
            context = throwaway_server()
            server = context.__enter__()
        except ServerUnavailable as exc:
            unavailable(str(exc))
        try:
            yield PgServer(server.url(), server)
        finally:
            context.__exit__(None, None, None)

    @pytest.fixture
    def pg_url(pg_server: PgServer) -> str:
        """A fresh, empty database of its own for one test."""
        return pg_server.new_database()


# -- command line -----------------------------------------------------------------
def main(argv: list[str]) -> int:
    if len(argv) != 2 or argv[0] not in ("start", "stop"):
        print("usage: pg_server.py start|stop DIR", file=sys.stderr)
        return 2
    command, directory = argv
    if command == "start":
        server = Server(directory)
        try:
            url = server.start()
        except ServerUnavailable as exc:
            print(f"pg_server: {exc}", file=sys.stderr)
            server.destroy()
            return 1
        print(url)
        return 0
    if Path(directory).exists():
        Server(directory).destroy()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
