"""Shared fixtures of the tool's tests."""

from pg_server import pg_server, pg_url  # noqa: F401  - the PostgreSQL server and a fresh database per test
