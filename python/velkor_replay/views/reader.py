"""A store opened for reading: its settings, its organisations, and the names of what is near.

Every view of a store (explanations and the ``show`` views) opens it with
:func:`reading`: read-only (nothing is ever written, no run's lock is taken)
and inside one :meth:`~velkor_replay.store.Backend.reading` snapshot, so a run
that appends meanwhile is neither waited for nor half seen. Unknown
organisations, members and dates are :class:`UsageError` messages that name
what the store holds near the one asked for.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import difflib
import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field

import pyarrow as pa
import pyarrow.compute as pc

from ..errors import StoreError, UsageError
from ..layout import DEFAULT_MAX_COMPARISONS
from ..replay import Settings
from ..runs.settings import StoredSettings, settings_from_rows
from ..runs.versions import check_version
from ..store import Backend, open_store

__all__ = ["StoreReader", "as_date", "member_id", "no_organisation", "reading"]

_SHOWN = 8   # names listed in a message at most


def as_date(value: dt.date | str | None, what: str = "date") -> dt.date | None:
    """``value`` as a date: a ``datetime.date`` or ISO text ``YYYY-MM-DD``."""
    if value is None or (isinstance(value, dt.date) and not isinstance(value, dt.datetime)):
        return value
    if isinstance(value, dt.datetime):
        return value.date()
    try:
        return dt.date.fromisoformat(str(value).strip())
    except ValueError:
        raise UsageError(f"{what} {value!r} is not a date (YYYY-MM-DD)") from None


def member_id(value: object) -> int:
    """``value`` as a member id: a whole number (or its text)."""
    if isinstance(value, bool):
        raise UsageError(f"member {value!r} is not a member id (a whole number)")
    if isinstance(value, int):
        return int(value)
    try:
        return int(str(value).strip())
    except ValueError:
        raise UsageError(f"member {value!r} is not a member id (a whole number)") from None


def next_day(day: dt.date) -> dt.date:
    return day + dt.timedelta(days=1)


def _listed(values: Sequence[str], more: int = 0) -> str:
    text = ", ".join(values)
    return text + (f", ... ({more} more)" if more > 0 else "")


def no_organisation(target: str, given: str, orgs: Sequence[str]) -> UsageError:
    """The refusal of an organisation ``given`` that a store of ``orgs`` does not hold,
    naming those it does (the nearest first)."""
    near = difflib.get_close_matches(given, list(orgs), n=_SHOWN, cutoff=0.5)
    rest = [o for o in orgs if o not in near]
    shown = [repr(o) for o in (near + rest)[:_SHOWN]]
    return UsageError(f"{target}: no organisation {given!r} (it holds "
                      f"{_listed(shown, len(orgs) - len(shown)) or 'none'})")


def nearby_dates(dates: Sequence[dt.date], day: dt.date, n: int = 3) -> str:
    """Up to ``n`` of ``dates`` (ascending) before ``day`` and ``n`` from it on."""
    before = [d for d in dates if d < day][-n:]
    after = [d for d in dates if d >= day][:n]
    parts = []
    if before:
        parts.append("before it " + ", ".join(d.isoformat() for d in before))
    if after:
        parts.append("after it " + ", ".join(d.isoformat() for d in after))
    return "; ".join(parts) or "none"


@dataclass
class StoreReader:
    """A store opened for reading, inside one snapshot."""

    backend: Backend
    settings: Settings
    exploded: bool
    version: int
    #: The settings of the organisations that have a rating scale of their own.
    own: dict[str, Settings] = field(default_factory=dict)

    def settings_of(self, organisation: str) -> Settings:
        """The settings ``organisation`` is replayed with: its own, else the store's."""
        return self.own.get(organisation, self.settings)

    @property
    def target(self) -> str:
        return self.backend.display_target

    # -- organisations --------------------------------------------------------------------
    def organisations(self) -> list[str]:
        """The store's organisations, ascending."""
        orgs = self.backend.read("velkor_dates", columns=["organisation_id"])
        return sorted(pc.unique(orgs.column(0)).to_pylist()) if orgs.num_rows else []

    def has_organisation(self, organisation: str) -> bool:
        """Whether the store processed a date of ``organisation`` (one index step)."""
        last = self.backend.latest("velkor_dates", organisation=organisation,
                                   before=dt.date.max, columns=["date"])
        return bool(last.num_rows > 0)

    def organisation(self, given: str | int | None, member: int | None = None) -> str:
        """The organisation meant: ``given`` (checked), else the only one that has
        ``member``, else the store's only one."""
        if given is not None:
            given = str(given)
            if self.has_organisation(given):
                return given
            raise no_organisation(self.target, given, self.organisations())
        having: list[str] = []
        if member is not None:
            having = self.backend.read("velkor_members", members=[member],
                                       columns=["organisation_id"]).column(0).to_pylist()
            if len(having) == 1:
                return str(having[0])
            if len(having) > 1:
                shown = [repr(o) for o in sorted(having)[:_SHOWN]]
                raise UsageError(f"{self.target}: member {member} is in {len(having)} "
                                 f"organisations ({_listed(shown, len(having) - len(shown))}); "
                                 "say which with --organisation")
        orgs = self.organisations()
        if len(orgs) == 1:
            return orgs[0]
        if not orgs:
            raise UsageError(f"{self.target}: the store holds no organisation yet")
        if member is None:
            raise UsageError(f"{self.target}: holds {len(orgs)} organisations; say which "
                             "with --organisation")
        raise UsageError(f"{self.target}: no member {member} in any of its "
                         f"{len(orgs)} organisations")

    def for_organisations(self, given: str | int | None) -> list[str]:
        """``[given]`` (checked), or every organisation when None."""
        if given is not None:
            return [self.organisation(given)]
        orgs = self.organisations()
        if not orgs:
            raise UsageError(f"{self.target}: the store holds no organisation yet")
        return orgs

    @staticmethod
    def named(organisation: str, word: str = "of") -> str:
        """`` of organisation 'x'`` (``word`` first), or nothing for the one organisation
        of a store built without organisations."""
        return f" {word} organisation {organisation!r}" if organisation else ""

    # -- members and dates ----------------------------------------------------------------
    def member_row(self, organisation: str, member: int) -> pa.Table:
        """The member's row of ``velkor_members``; an unknown member names those near it."""
        row = self.backend.read("velkor_members", organisation=organisation, members=[member])
        if row.num_rows:
            return row
        ids = self.backend.read("velkor_members", organisation=organisation,
                                columns=["to_member_id"]).column(0).to_pylist()
        near = sorted(ids, key=lambda m: (abs(m - member), m))[:_SHOWN]
        listed = ", ".join(str(m) for m in sorted(near)) or "none"
        raise UsageError(f"{self.target}: no member {member}{self.named(organisation, 'in')} "
                         f"(members with the nearest ids: {listed})")

    def dates(self, organisation: str) -> list[dt.date]:
        """The organisation's processed dates, ascending."""
        table = self.backend.read("velkor_dates", organisation=organisation, columns=["date"])
        dates: list[dt.date] = table.column(0).to_pylist()
        return dates

    def member_dates(self, organisation: str, member: int) -> list[dt.date]:
        """The dates of the member's updates, ascending."""
        table = self.backend.read("velkor_scores", organisation=organisation, members=[member],
                                  columns=["date"])
        dates: list[dt.date] = table.column(0).to_pylist()
        return dates


@contextlib.contextmanager
def reading(target: str | os.PathLike[str], *, schema: str | None = None,
            wait: float | None = None) -> Iterator[StoreReader]:
    """The store at ``target`` opened read-only, inside one snapshot.

    A target that holds no store is a :class:`UsageError` naming it; a store
    of a schema version this velkor cannot read a :class:`StoreError` saying
    what to do.
    """
    backend = open_store(target, schema=schema, wait=wait, read_only=True)
    with backend.session(), backend.reading():
        display = backend.display_target
        meta = backend.read("velkor_meta", organisation="")
        info = dict(zip(meta.column("key").to_pylist(), meta.column("value").to_pylist()))
        version = check_version(info, display)   # older ones are read as they are
        try:
            stored = StoredSettings.from_table(backend.read("velkor_settings"), display)
            settings, exploded = settings_from_rows(stored.defaults, DEFAULT_MAX_COMPARISONS,
                                                    target=display)
            own = {org: settings_from_rows(stored.of(org), DEFAULT_MAX_COMPARISONS,
                                      target=display, organisation=org)[0]
                   for org in stored.own}
        except StoreError as exc:
            raise StoreError(f"{display}: {exc}") from None
        yield StoreReader(backend, settings, exploded, version, own)
