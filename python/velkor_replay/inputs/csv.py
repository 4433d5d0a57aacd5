"""CSV input: pyarrow's multi-threaded reader, with true line numbers.

The file is read in ranges of whole records (about 16 MB each), every column
as text; each range is checked and converted to the canonical columns before
the next is read, so the text of at most one range is held at a time.

Line numbers are the file's own (the header is line 1 when nothing precedes
it). pyarrow does not report them, so a first pass over the bytes finds where
each record starts: line ends are ``\\n``, ``\\r\\n`` or a lone ``\\r``; a line
end inside a quoted field (an odd number of quote characters before it in the
record) does not end the record; empty lines are skipped, and so are lines
holding only spaces (and tabs, unless the delimiter is a tab). Each range's
row count is compared with that pass; if they differ (a quote in the middle
of an unquoted field, which the reader takes literally), the records are
counted again with Python's csv module, which reads quotes the same way.

Rows whose cells are all empty (``,,,,,,,,`` at the end of a spreadsheet
export) are skipped like blank lines. Gzip-compressed files (``.csv.gz``, or
any file starting with the gzip magic bytes) are decompressed into a
temporary file first.
"""

from __future__ import annotations

import codecs
import contextlib
import csv as pycsv
import gzip
import io
import os
import shutil
import tempfile
import zlib
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv

from .._memory import release_freed_memory
from ..errors import ReplayInputError, UsageError
from . import _schema
from ._schema import Chunk, Origin

__all__ = ["DELIMITERS", "check_delimiter", "check_encoding", "read_table"]

DELIMITERS = (",", ";", "\t")
_SCAN_BLOCK = 1 << 24
_RANGE_BYTES = 1 << 24
_GZIP_MAGIC = b"\x1f\x8b"
_NL, _CR, _QUOTE = 10, 13, 34


def check_delimiter(delimiter: str | None) -> str | None:
    if delimiter is None:
        return None
    if delimiter in ("\\t", "tab", "TAB"):
        return "\t"
    if len(delimiter) != 1 or delimiter in "\r\n\"" or not delimiter.isascii():
        raise UsageError(f"--delimiter {delimiter!r}: the delimiter must be one ASCII character "
                         "(not a quote or a line end), for example ',', ';' or '\\t'")
    return delimiter


def check_encoding(encoding: str | None) -> str:
    """The codec name of ``encoding`` (default UTF-8); refuses encodings the reader cannot scan."""
    if encoding is None:
        return "utf-8"
    try:
        name = codecs.lookup(encoding).name
    except LookupError:
        raise UsageError(f"--encoding {encoding!r}: unknown encoding") from None
    probe = "\r\n\",;\t azAZ09-.:+"
    try:
        ok = probe.encode(name) == probe.encode("ascii")
    except (UnicodeError, LookupError):
        ok = False
    if not ok:
        raise UsageError(f"--encoding {encoding!r}: only encodings that write ASCII as ASCII "
                         "(UTF-8, Latin-1, Windows-1252, ...) can be read")
    return "utf-8" if name == "utf-8-sig" else name


# --------------------------------------------------------------------------- the first pass


@dataclass
class _Block:
    """The records that start in one block of the file."""

    start: int            # byte offset of the first of them
    lines: np.ndarray     # int64: the line on which each starts
    blank: np.ndarray     # bool: a line of spaces only (the reader reports it as a bad row; skipped)


@dataclass
class _Records:
    blocks: list[_Block]
    quoted_newlines: bool

    def header_line(self) -> int | None:
        for block in self.blocks:
            k = np.flatnonzero(~block.blank)
            if k.size:
                return int(block.lines[k[0]])
        return None


class _File:
    """Positional reads of a file, so that only the block at hand is in memory."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.size = os.fstat(fd).st_size

    def read(self, offset: int, count: int) -> bytes:
        parts = []
        while count > 0:
            part = os.pread(self.fd, count, offset)
            if not part:
                break
            parts.append(part)
            offset += len(part)
            count -= len(part)
        return b"".join(parts)

    def line_of(self, offset: int) -> int:
        """The line holding the byte at ``offset``."""
        count, at = 0, 0
        while at < offset:
            part = self.read(at, min(_SCAN_BLOCK, offset - at))
            if not part:
                break
            count += part.count(b"\n")
            at += len(part)
        return count + 1


def _scan(file: _File, delimiter: int) -> _Records:
    n = file.size
    blocks: list[_Block] = []
    quoted_newlines = False
    line_base = 0
    parity = 0
    b0 = 0
    want = _SCAN_BLOCK
    while b0 < n:
        raw = file.read(b0, want)
        blk = np.frombuffer(raw, dtype=np.uint8)
        nl = np.flatnonzero(blk == _NL)
        if b0 + len(raw) < n:
            if not nl.size:          # one line longer than the block: read more at once
                want *= 2
                continue
            size = int(nl[-1]) + 1   # the block ends after its last line end
            blk = blk[:size]
            raw = raw[:size]
        else:
            size = len(raw)
        want = _SCAN_BLOCK
        b1 = b0 + size
        if raw.find(b"\r") >= 0:
            cr = np.flatnonzero(blk == _CR)
            lone = cr[(cr + 1 >= size) | (blk[np.minimum(cr + 1, size - 1)] != _NL)]
            ends = np.union1d(nl, lone) if lone.size else nl
        else:
            ends = nl
        del nl
        starts = np.concatenate(([0], ends + 1)).astype(np.int64)
        stops = np.concatenate((ends, [size])).astype(np.int64)
        del ends
        if starts[-1] >= size:          # nothing after the last line end
            starts, stops = starts[:-1], stops[:-1]
        if not starts.size:
            b0 = b1
            continue
        length = stops - starts
        crlf = np.zeros(len(starts), dtype=bool)
        has = length > 0
        crlf[has] = blk[stops[has] - 1] == _CR
        empty = (length - crlf) == 0
        del length, crlf, has
        if raw.find(b'"') >= 0:
            qpos = np.flatnonzero(blk == _QUOTE)
            q = np.diff(np.searchsorted(qpos, np.append(starts, size)))
            del qpos
            before = (parity + np.cumsum(q) - q) & 1
            parity = int((parity + q.sum()) & 1)
            inside = before.astype(bool)
        else:
            inside = np.full(len(starts), bool(parity))
        quoted_newlines |= bool(inside.any())
        idx = np.flatnonzero(~inside & ~empty)
        blank = np.zeros(len(idx), dtype=bool)
        # a line of spaces starts with one (lines of delimiters only are rows of empty cells)
        strip = b" \r" if delimiter == 9 else b" \t\r"
        lead = blk[np.minimum(starts[idx], size - 1)]
        maybe = (lead == 32) | (lead == 13) | ((lead == 9) & (delimiter != 9))
        for k in np.flatnonzero(maybe):
            i = idx[k]
            if not raw[starts[i]:stops[i]].strip(strip):
                blank[k] = True
        if idx.size:
            blocks.append(_Block(b0 + int(starts[idx[0]]), line_base + 1 + idx.astype(np.int64), blank))
        line_base += len(starts)
        b0 = b1
        del raw, blk, starts, stops, idx
    return _Records(blocks, quoted_newlines)


def _scan_with_csv_module(path: str, encoding: str, delimiter: str) -> _Records:
    """Records as Python's csv module reads them (slow; used when the fast pass disagrees)."""
    lines: list[int] = []
    blanks: list[bool] = []
    with open(path, encoding="utf-8-sig" if encoding == "utf-8" else encoding, newline="") as f:
        reader = pycsv.reader(f, delimiter=delimiter)
        before = 0
        for fields in reader:
            if fields:
                lines.append(before + 1)
                blanks.append(len(fields) == 1 and not fields[0].strip())
            before = reader.line_num
    return _Records([_Block(0, np.array(lines, np.int64), np.array(blanks, bool))], True)


@contextlib.contextmanager
def _plain_file(path: str, display: str) -> Iterator[str]:
    """``path`` itself, or a temporary file holding its decompressed bytes when it is gzip."""
    try:
        with open(path, "rb") as f:
            magic = f.read(2)
    except OSError as exc:
        raise ReplayInputError(display, f"cannot be opened: {exc.strerror or exc}") from None
    if magic != _GZIP_MAGIC:
        yield path
        return
    fd, tmp = tempfile.mkstemp(prefix="velkor-input-", suffix=".csv")
    try:
        with os.fdopen(fd, "wb") as out, gzip.open(path, "rb") as src:
            shutil.copyfileobj(src, out, 1 << 20)
        yield tmp
    except (OSError, EOFError, zlib.error) as exc:
        raise ReplayInputError(display, f"is not a readable gzip file ({exc})") from None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(tmp)


def _first_line(file: _File) -> bytes:
    head = file.read(0, 1 << 20)
    for line in head.splitlines():
        if line.strip():
            return line
    return b""


def _decode(raw: bytes, encoding: str, display: str, base: int, file: _File | None) -> str:
    try:
        return raw.decode(encoding)
    except UnicodeDecodeError as exc:
        line = file.line_of(base + exc.start) if file is not None else None
        name = "UTF-8" if encoding == "utf-8" else encoding
        raise ReplayInputError(display, f"is not {name} text (byte 0x{raw[exc.start]:02x}: {exc.reason}); "
                                        "give its encoding with --encoding", line=line) from None


def _parse_header(text: str, delimiter: str) -> list[str]:
    return next(pycsv.reader(io.StringIO(text.lstrip("\ufeff")), delimiter=delimiter), [])


def _choose_delimiter(first: str, wanted: Sequence[str], mapping: Mapping[str, str]) -> str:
    """The delimiter under which the header names the most wanted columns (ties: the commonest)."""
    targets = {mapping.get(c, c).strip().casefold() for c in wanted}
    best, best_score = ",", (-1, -1)
    for d in DELIMITERS:
        names = {h.strip().casefold() for h in _parse_header(first, d)}
        score = (len(targets & names), first.count(d))
        if score > best_score:
            best, best_score = d, score
    return best


def read_table(path: str, display: str, wanted: Sequence[str], schema: pa.Schema, *,
               delimiter: str | None, encoding: str | None, columns: Mapping[str, str] | None,
               date_format: str | None, organisation: object | None) -> tuple[pa.Table, Origin, bool]:
    """Read, check and convert a CSV file; returns the canonical table, its origin and
    whether it had an ``organisation_id`` column."""
    delim = check_delimiter(delimiter)
    enc = check_encoding(encoding)
    mapping = _schema.check_mapping(columns, wanted)
    origin = Origin(display, "line", "line")
    with _plain_file(path, display) as plain:
        fd = os.open(plain, os.O_RDONLY)
        try:
            file = _File(fd)
            if file.size == 0:
                raise origin.error(1, None, "is empty: no header line")
            first = _decode(_first_line(file), enc, display, 0, file)
            if delim is None:
                delim = _choose_delimiter(first, wanted, mapping)
            records = _scan(file, ord(delim))
            header_line = records.header_line()
            if header_line is None:
                raise origin.error(1, None, "is empty: no header line")
            header = [h.strip() for h in _parse_header(first, delim)]
            found = _schema.resolve_columns(header, wanted, mapping, origin, line=header_line,
                                            what="the header")
            headers = {name: header[i] for name, i in found.items()}
            chunks = _chunks(file, records, header, found, delim, enc, origin, plain)
            table, has_org = _schema.build_table(chunks, origin, headers, wanted, schema,
                                                 date_format=date_format, organisation=organisation)
        finally:
            os.close(fd)
    # Hand back the text of the ranges, so that the replay starts from the
    # size of the table, not of the read's peak.
    release_freed_memory()
    return table, origin, has_org


def _ranges(records: _Records, size: int) -> Iterator[tuple[int, int, np.ndarray, np.ndarray]]:
    """Runs of whole blocks of about ``_RANGE_BYTES``: (start, end, lines, blank) of each."""
    blocks = records.blocks
    i = 0
    while i < len(blocks):
        j = i + 1
        while j < len(blocks) and blocks[j].start - blocks[i].start < _RANGE_BYTES:
            j += 1
        end = blocks[j].start if j < len(blocks) else size
        group = blocks[i:j]
        lines = group[0].lines if len(group) == 1 else np.concatenate([b.lines for b in group])
        blank = group[0].blank if len(group) == 1 else np.concatenate([b.blank for b in group])
        yield blocks[i].start, end, lines, blank
        i = j


def _chunks(file: _File, records: _Records, header: list[str], found: Mapping[str, int], delim: str,
            enc: str, origin: Origin, path: str, *, slow: bool = False) -> Iterator[Chunk]:
    first = True
    for a, b, lines, blank in _ranges(records, file.size):
        table = _read_range(file, a, b, header, delim, enc, lines, origin, records.quoted_newlines)
        lines = lines[~blank]
        if table.num_rows != len(lines):
            if slow:
                raise origin.error(None, None, "is not a readable CSV file (its records cannot be told "
                                               "apart reliably; check the quoting)")
            yield from _chunks(file, _scan_with_csv_module(path, enc, delim), header, found, delim, enc,
                               origin, path, slow=True)
            return
        if first:                      # the header's own row
            table, lines, first = table.slice(1), lines[1:], False
        yield _chunk(table, found, lines)


def _chunk(table: pa.Table, found: Mapping[str, int], lines: np.ndarray) -> Chunk:
    empty = None
    for col in table.columns:
        e = pc.equal(pc.binary_length(col), 0)
        empty = e if empty is None else pc.and_(empty, e)
    keep = pc.invert(empty)
    if pc.all(keep).as_py():
        values = {name: table.column(k) for name, k in found.items()}
    else:
        values = {name: table.column(k).filter(keep) for name, k in found.items()}
        lines = lines[keep.to_numpy(zero_copy_only=False)]
    return Chunk(values, lines)


def _read_range(file: _File, a: int, b: int, header: list[str], delim: str, enc: str,
                lines: np.ndarray, origin: Origin, quoted_newlines: bool) -> pa.Table:
    """Bytes ``a`` to ``b`` (whole records) as a table of text columns; ``lines`` is the line of
    each record in it, for the message about a row with the wrong number of fields."""
    names = [f"c{k}" for k in range(len(header))]
    piece = pa.py_buffer(file.read(a, b - a))
    if enc != "utf-8":
        text = _decode(piece.to_pybytes(), enc, origin.source, a, file)
        piece = pa.py_buffer(text.encode("utf-8"))
        del text
    strip = " \r" if delim == "\t" else " \t\r"
    bad: list[tuple[int | None, int]] = []

    def on_bad_row(row: pacsv.InvalidRow) -> str:
        if not row.text.strip(strip):
            return "skip"
        bad.append((row.number, row.actual_columns))
        return "error"

    def read(threads: bool) -> pa.Table:
        return pacsv.read_csv(
            pa.BufferReader(piece),
            read_options=pacsv.ReadOptions(column_names=names, use_threads=threads),
            parse_options=pacsv.ParseOptions(delimiter=delim, newlines_in_values=quoted_newlines,
                                             invalid_row_handler=on_bad_row),
            convert_options=pacsv.ConvertOptions(
                column_types={n: pa.string() for n in names}, strings_can_be_null=False,
                quoted_strings_can_be_null=False, check_utf8=True))

    try:
        # One thread: a range is converted in Python right after it is parsed, so more
        # reader threads gain little time and leave their allocator arenas behind.
        return read(False)
    except pa.ArrowInvalid as exc:
        message = str(exc)
    if bad:
        if bad[0][0] is None:        # numbers are known only to the single-threaded reader
            bad.clear()
            with contextlib.suppress(pa.ArrowInvalid):
                read(False)
        number, fields = bad[0]
        line = None
        if number is not None:
            line = int(lines[number - 1])
        raise origin.error(line, None, f"has {fields} field{'s' if fields != 1 else ''}, "
                                       f"the header has {len(header)}")
    if "UTF8" in message:
        _decode(piece.to_pybytes(), "utf-8", origin.source, a, file)
    raise origin.error(None, None, f"is not a readable CSV file ({message})")
