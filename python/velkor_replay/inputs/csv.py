"""CSV input: pyarrow's multi-threaded reader, with true line numbers.

The file is read in ranges of whole records (about 32 MB each), every column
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
import mmap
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

from ..errors import ReplayInputError, UsageError
from . import _schema
from ._schema import Chunk, Origin

__all__ = ["DELIMITERS", "check_delimiter", "check_encoding", "read_table"]

DELIMITERS = (",", ";", "\t")
_SCAN_BLOCK = 1 << 24
_RANGE_BYTES = 1 << 25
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
class _Records:
    offsets: np.ndarray   # int64: byte offset where each record starts (record 0: the header)
    lines: np.ndarray     # int64: the line on which it starts
    blank: np.ndarray     # bool: a line of spaces only (skipped; the reader reports it as a bad row)
    quoted_newlines: bool


def _scan(data: np.ndarray, delimiter: int, find: mmap.mmap | None = None) -> _Records:
    n = len(data)
    if find is None:
        find = data.tobytes()  # type: ignore[assignment]
    offsets: list[np.ndarray] = []
    lines: list[np.ndarray] = []
    blanks: list[np.ndarray] = []
    quoted_newlines = False
    line_base = 0
    parity = 0
    b0 = 0
    while b0 < n:
        b1 = min(n, b0 + _SCAN_BLOCK)
        while True:
            blk = data[b0:b1]
            nl = np.flatnonzero(blk == _NL)
            if b1 == n:
                break
            if nl.size:
                b1 = b0 + int(nl[-1]) + 1
                blk = data[b0:b1]
                break
            b1 = min(n, b1 + _SCAN_BLOCK)
        cr = np.flatnonzero(blk == _CR) if find.find(b"\r", b0, b1) >= 0 else None
        if cr is not None and cr.size:
            after = b0 + cr + 1
            lone = cr[(after >= n) | (data[np.minimum(after, n - 1)] != _NL)]
            ends = np.union1d(nl, lone) if lone.size else nl
        else:
            ends = nl
        size = b1 - b0
        starts = np.concatenate(([0], ends + 1)).astype(np.int64)
        stops = np.concatenate((ends, [size])).astype(np.int64)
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
        qpos = np.flatnonzero(blk == _QUOTE) if find.find(b'"', b0, b1) >= 0 else None
        if qpos is not None and qpos.size:
            q = np.diff(np.searchsorted(qpos, np.append(starts, size)))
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
            if not bytes(blk[starts[i]:stops[i]]).strip(strip):
                blank[k] = True
        offsets.append(b0 + starts[idx])
        lines.append(line_base + 1 + idx.astype(np.int64))
        blanks.append(blank)
        line_base += len(starts)
        b0 = b1
    if not offsets:
        return _Records(np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0, bool), False)
    return _Records(np.concatenate(offsets), np.concatenate(lines), np.concatenate(blanks),
                    quoted_newlines)


def _scan_with_csv_module(path: str, encoding: str, delimiter: str) -> _Records:
    """Record starts as Python's csv module reads them (slow; used when the fast pass disagrees)."""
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
    return _Records(np.zeros(0, np.int64), np.array(lines, np.int64), np.array(blanks, bool), True)


# --------------------------------------------------------------------------- reading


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


def _first_line(data: np.ndarray) -> bytes:
    head = bytes(data[: 1 << 20])
    for line in head.splitlines():
        if line.strip():
            return line
    return b""


def _decode(raw: bytes, encoding: str, display: str, where: _Records | None, base: int,
            data: np.ndarray | None) -> str:
    try:
        return raw.decode(encoding)
    except UnicodeDecodeError as exc:
        line = None
        if where is not None and data is not None and where.offsets.size:
            off = base + exc.start
            k = max(0, int(np.searchsorted(where.offsets, off, side="right")) - 1)
            line = int(where.lines[k]) + int(np.count_nonzero(data[where.offsets[k]:off] == _NL))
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


class _BadRow(Exception):
    pass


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
        size = os.path.getsize(plain)
        if size == 0:
            raise origin.error(1, None, "is empty: no header line")
        mm = pa.memory_map(plain, "r")
        try:
            buf = mm.read_buffer()
            data = np.frombuffer(buf, dtype=np.uint8)
            first = _decode(_first_line(data), enc, display, None, 0, None)
            if delim is None:
                delim = _choose_delimiter(first, wanted, mapping)
            with open(plain, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as find:
                records = _scan(data, ord(delim), find)
            lead = int(np.argmax(~records.blank)) if records.blank.size else 0
            if not records.offsets.size or records.blank[lead]:
                raise origin.error(1, None, "is empty: no header line")
            if lead:  # lines of spaces before the header
                records = _Records(records.offsets[lead:], records.lines[lead:], records.blank[lead:],
                                   records.quoted_newlines)
            header_end = int(records.offsets[1]) if records.offsets.size > 1 else size
            header_line = int(records.lines[0])
            header_text = _decode(bytes(data[records.offsets[0]:header_end]), enc, display, records,
                                  int(records.offsets[0]), data)
            header = [h.strip() for h in _parse_header(header_text, delim)]
            found = _schema.resolve_columns(header, wanted, mapping, origin, line=header_line,
                                            what="the header")
            headers = {name: header[i] for name, i in found.items()}
            chunks = _chunks(data, buf, records, header, found, delim, enc, origin, plain)
            table, has_org = _schema.build_table(chunks, origin, headers, wanted, schema,
                                                 date_format=date_format, organisation=organisation)
        finally:
            del data
            mm.close()
    return table, origin, has_org


def _chunks(data: np.ndarray, buf: pa.Buffer, records: _Records, header: list[str],
            found: Mapping[str, int], delim: str, enc: str, origin: Origin,
            path: str) -> Iterator[Chunk]:
    size = len(data)
    count = len(records.offsets)
    if count <= 1:
        return
    starts = records.offsets
    cuts = np.unique(np.searchsorted(starts, np.arange(int(starts[1]), size, _RANGE_BYTES)))
    bounds = [int(c) for c in cuts if 1 <= c < count] + [count]
    if bounds[0] != 1:
        bounds.insert(0, 1)
    for i, j in zip(bounds, bounds[1:]):
        a = int(starts[i])
        b = int(starts[j]) if j < count else size
        blank = records.blank[i:j]
        table = _read_range(buf, a, b, header, delim, enc, records, data, origin, records.quoted_newlines,
                            first_record=i)
        if table.num_rows != len(blank) - int(blank.sum()):
            yield from _chunks_slow(path, header, found, delim, enc, origin, buf, data)
            return
        lines = records.lines[i:j][~blank]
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


def _chunks_slow(path: str, header: list[str], found: Mapping[str, int], delim: str, enc: str,
                 origin: Origin, buf: pa.Buffer, data: np.ndarray) -> Iterator[Chunk]:
    records = _scan_with_csv_module(path, enc, delim)
    table = _read_range(buf, 0, len(data), header, delim, enc, None, data, origin, True, first_record=0)
    blank = records.blank
    if table.num_rows != len(blank) - int(blank.sum()):
        raise origin.error(None, None, "is not a readable CSV file (its records cannot be told "
                                       "apart reliably; check the quoting)")
    keep = ~blank
    yield _chunk(table.slice(1), found, records.lines[keep][1:])


def _read_range(buf: pa.Buffer, a: int, b: int, header: list[str], delim: str, enc: str,
                records: _Records | None, data: np.ndarray, origin: Origin, quoted_newlines: bool,
                *, first_record: int) -> pa.Table:
    names = [f"c{k}" for k in range(len(header))]
    piece = buf.slice(a, b - a)
    if enc != "utf-8":
        text = _decode(piece.to_pybytes(), enc, origin.source, records, a, data)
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
        return read(True)
    except pa.ArrowInvalid as exc:
        message = str(exc)
    if bad:
        if bad[0][0] is None:        # numbers are known only to the single-threaded reader
            bad.clear()
            with contextlib.suppress(pa.ArrowInvalid):
                read(False)
        number, fields = bad[0]
        line = None
        if number is not None and records is not None:
            line = int(records.lines[first_record + number - 1])
        elif number is not None:
            line = number  # whole-file reading: numbered from the header
        raise origin.error(line, None, f"has {fields} field{'s' if fields != 1 else ''}, "
                                       f"the header has {len(header)}")
    if "UTF8" in message:
        _decode(piece.to_pybytes(), "utf-8", origin.source, records, a, data)
    raise origin.error(None, None, f"is not a readable CSV file ({message})")
