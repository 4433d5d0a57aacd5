"""Display names of members: a CSV file of ``to_member_id,name`` (and ``organisation_id``).

A list of names is small (one row per member), so it is read whole with
Python's csv module, which numbers the file's own lines (quoted line breaks
included). The header names the columns, in any order and any case; others
are ignored. The delimiter is told from the header line (comma, semicolon or
tab); the text is UTF-8, a byte-order mark allowed. Ids are whole numbers
(``125.0`` as pandas writes them too), organisations text, names any text
(spaces around them dropped). A member named twice (in one organisation) is
an error naming both lines, and so is a file without any name, two columns
for one (``name`` and ``Name``), or an empty organisation id.
"""

from __future__ import annotations

import csv as pycsv
import io
import itertools
import math
import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, BinaryIO

from ..errors import ReplayInputError
from ._source import describe_size

__all__ = ["MAX_NAMES_BYTES", "Names", "read_names"]

_DELIMITERS = (",", ";", "\t")
_MAX_NAME = 200          # characters of a name shown; longer ones are cut with an ellipsis
_MAX_FIELD = 1 << 16     # a field longer than this is not a name
# The largest names file read: about a million members of everyday names, whose
# names are all held in memory (a few hundred bytes a name there).
MAX_NAMES_BYTES = 64 << 20


@dataclass(frozen=True)
class Names:
    """Names by ``(organisation_id, to_member_id)``; ``has_organisation`` says whether the
    file had an ``organisation_id`` column (without one its names are keyed by ``None``)."""

    source: str
    names: dict[tuple[str | None, int], str]
    has_organisation: bool

    def of(self, organisation: str) -> dict[int, str]:
        """The names of one organisation's members."""
        key: str | None = organisation if self.has_organisation else None
        return {m: n for (o, m), n in self.names.items() if o == key}

    def organisations(self) -> set[str]:
        return {o for o, _ in self.names if o is not None}


def shown_name(raw: str) -> str:
    """A name as a report shows it, from a file or a mapping alike: its runs of blanks made
    one space, and cut to :data:`_MAX_NAME` characters (the last an ellipsis) when longer."""
    name = " ".join(raw.split())
    if len(name) > _MAX_NAME:
        name = name[:_MAX_NAME - 1] + "\u2026"
    return name


def _member(raw: str, source: str, line: int) -> int:
    text = raw.strip()
    try:
        value = int(text)
    except ValueError:
        try:
            number = float(text)
        except ValueError:
            number = math.nan
        if not (math.isfinite(number) and number.is_integer()):
            raise ReplayInputError(source, f"{raw!r} is not a member id (a whole number)",
                                   line=line, column="to_member_id") from None
        value = int(number)
    if not 0 <= value <= 0xFFFFFFFF:
        raise ReplayInputError(source, f"{value} is outside 0 to 4294967295", line=line,
                               column="to_member_id")
    return value


class _Bounded(io.RawIOBase):
    """The bytes of a names file, at most :data:`MAX_NAMES_BYTES` of them: reading
    more is a :class:`ReplayInputError` naming the file and the bound (a device
    such as /dev/zero, or a review history given by mistake, never fills memory)."""

    def __init__(self, raw: BinaryIO, source: str) -> None:
        super().__init__()
        self._raw, self._source, self._given = raw, source, 0

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        data = self._raw.read(min(len(view), MAX_NAMES_BYTES + 1 - self._given))
        self._given += len(data)
        if self._given > MAX_NAMES_BYTES:
            raise ReplayInputError(self._source, f"holds more than "
                                   f"{describe_size(MAX_NAMES_BYTES)}, more than any list of "
                                   "names (one line per member); is it the right file?")
        view[:len(data)] = data
        return len(data)

    def close(self) -> None:
        self._raw.close()
        super().close()


def _rows(path: str) -> Iterator[tuple[int, list[str]]]:
    """The file's records with the line each starts on; blank records skipped."""
    raw = open(path, "rb")  # noqa: SIM115 -- closed by the text file around it
    with io.TextIOWrapper(io.BufferedReader(_Bounded(raw, path)), encoding="utf-8-sig",
                          newline="") as f:
        first = f.readline()
        counts = {d: first.count(d) for d in _DELIMITERS}
        delimiter = max(_DELIMITERS, key=lambda d: counts[d])
        if not counts[delimiter]:
            delimiter = ","
        # The first line is read once (the file may be a pipe, which cannot go back).
        reader = pycsv.reader(itertools.chain([first], f), delimiter=delimiter, strict=True)
        line = 1
        try:
            for record in reader:
                if any(cell.strip() for cell in record):
                    yield line, record
                line = reader.line_num + 1
        except pycsv.Error as exc:
            raise ReplayInputError(path, f"not readable as CSV ({exc})",
                                   line=reader.line_num) from None


def read_names(path: str | os.PathLike[str]) -> Names:
    """The names of ``path``; a fault is a :class:`ReplayInputError` naming the file and line."""
    source = os.fspath(path)
    old_limit = pycsv.field_size_limit(_MAX_FIELD)
    try:
        rows = _rows(source)
        try:
            header_line, header = next(rows)
        except StopIteration:
            raise ReplayInputError(source, "is empty: expected a header line naming "
                                   "to_member_id and name") from None
        wanted: dict[str, int] = {}
        for i, h in enumerate(header):
            folded = h.strip().casefold()
            if folded in ("to_member_id", "name", "organisation_id") and folded in wanted:
                # Two columns for one: never one of them taken silently.
                raise ReplayInputError(source, f"has two columns matching {folded!r} "
                                       f"({header[wanted[folded]].strip()!r} and {h.strip()!r}); "
                                       "keep one of them", line=header_line)
            wanted.setdefault(folded, i)
        missing = [c for c in ("to_member_id", "name") if c not in wanted]
        if missing:
            shown = ", ".join(h.strip() for h in header[:12])
            raise ReplayInputError(source, f"missing column {missing[0]!r} (the header has: "
                                   f"{shown})", line=header_line)
        at_member, at_name = wanted["to_member_id"], wanted["name"]
        at_org = wanted.get("organisation_id")
        names: dict[tuple[str | None, int], str] = {}
        lines: dict[tuple[str | None, int], int] = {}
        for line, record in rows:
            if len(record) <= max(at_member, at_name, at_org or 0):
                raise ReplayInputError(source, f"has {len(record)} fields, the header "
                                       f"{len(header)}", line=line)
            member = _member(record[at_member], source, line)
            org = record[at_org].strip() if at_org is not None else None
            if org == "":   # the rule of every input: an organisation id is never empty
                raise ReplayInputError(source, "is empty; expected an organisation id",
                                       line=line, column="organisation_id")
            name = shown_name(record[at_name])
            entry = (org, member)
            if entry in lines:
                whose = f"member {member}" + (f" of organisation {org!r}" if org else "")
                raise ReplayInputError(source, f"{whose} is named twice (lines {lines[entry]} "
                                       f"and {line})", line=line)
            lines[entry] = line
            names[entry] = name
    except OSError as exc:
        raise ReplayInputError(source, f"cannot be read: {exc.strerror or exc}") from None
    except UnicodeDecodeError as exc:
        raise ReplayInputError(source, f"is not UTF-8 text ({exc.reason})") from None
    finally:
        pycsv.field_size_limit(old_limit)
    if not names:
        raise ReplayInputError(source, "holds no name (only a header line)")
    return Names(source, names, at_org is not None)
