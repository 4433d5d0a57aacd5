"""CSV input: read once from its start, in ranges, by pyarrow's reader, with true line numbers.

The input is a stream of bytes (a file, a gzip-compressed file decompressed
as it is read, standard input, a pipe): it is read once, in blocks of whole
lines of about 16 MB, and never copied to disk. Each block is scanned for
where its records start, and the blocks are gathered into ranges of whole
records (about 16 MB), each parsed as text columns, checked and converted to
the canonical columns before the next is read, so the text of at most one
range is held at a time.

Line numbers are the file's own (the header is line 1 when nothing precedes
it). pyarrow does not report them, so the scan finds where each record
starts: line ends are ``\\n``, ``\\r\\n`` or a lone ``\\r``; a line end inside a
quoted field (an odd number of quote characters before it in the record)
does not end the record; empty lines are skipped, and so are lines holding
only spaces (and tabs, unless the delimiter is a tab). Each range's row count
is compared with the scan's; if they differ (a quote in the middle of an
unquoted field, which the reader takes literally), the rest of the input is
read with Python's csv module, which reads quotes the same way and counts
the lines itself.

Rows whose cells are all empty (``,,,,,,,,`` at the end of a spreadsheet
export) are skipped like blank lines. A field may hold at most
:data:`FIELD_LIMIT` bytes and a line :data:`LINE_LIMIT` bytes: no value of a
review history comes near, and a file that goes beyond is refused naming the
line (and the column) instead of being read whole into memory.
"""

from __future__ import annotations

import codecs
import contextlib
import csv as pycsv
import io
import queue
import re
import threading
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv

from .._memory import release_freed_memory
from ..errors import ReplayInputError, UsageError
from . import _schema
from ._schema import Chunk, Origin
from ._source import Stream, describe_size

__all__ = ["DELIMITERS", "FIELD_LIMIT", "LINE_LIMIT", "check_delimiter", "check_encoding",
           "read_table"]

DELIMITERS = (",", ";", "\t")
#: The most bytes one field may hold: 128 KiB (what Python's csv module allows
#: by default). Dates, ids and ratings take a few bytes; a note of 128 KiB is
#: some 20,000 words.
FIELD_LIMIT = 1 << 17
#: The most bytes one line may hold before its line end: 64 MiB.
LINE_LIMIT = 1 << 26
#: Bytes read and scanned at a time, and the size from which a range of records is
#: parsed and converted on its own. A range costs some ten times its text while it
#: is converted (the text, its fields as Arrow strings, the converted columns and
#: what the conversions free), so ranges of 4 MiB keep that to some 40 MiB, however
#: large the input, and parse as fast as larger ones.
_SCAN_BLOCK = 1 << 22
_SCAN_SLICE = 1 << 20
_RANGE_BYTES = 1 << 22
_SLOW_BATCH = 1 << 16
_NL, _CR, _QUOTE = 10, 13, 34
_LINE_END = re.compile(rb"\r\n|\n|\r")


def check_delimiter(delimiter: str | None) -> str | None:
    """The delimiter character of ``delimiter``: ``\\t`` as typed in a shell (a
    backslash and a ``t``), ``tab`` and ``TAB`` are a tab."""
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


# --------------------------------------------------------------------------- the scan


@dataclass
class _Block:
    """A block of whole lines and the records that start in it."""

    raw: bytes
    starts: np.ndarray    # int64: the offset in ``raw`` at which each record starts
    lines: np.ndarray     # int64: the line on which each starts
    blank: np.ndarray     # bool: a line of spaces only (the reader reports it as a bad row; skipped)
    quoted: bool          # a line of the block starts inside a quoted field


class _Scanner:
    """Finds the records of consecutive blocks (the state between them: the lines
    before the block and whether it starts inside a quoted field)."""

    def __init__(self, delimiter: int, line_base: int = 0) -> None:
        self.delimiter = delimiter
        self.line_base = line_base
        self.parity = 0

    def scan(self, raw: bytes) -> _Block:
        """The records of ``raw`` (whole lines), scanned a slice of about 1 MiB at a time
        so that the arrays of a slice stay small however short its lines are."""
        if len(raw) <= _SCAN_SLICE:
            return self._scan(raw)
        starts, lines, blank = [], [], []
        quoted = False
        at = 0
        while at < len(raw):
            end = at + _SCAN_SLICE
            cut = raw.rfind(b"\n", at, end)
            if cut < 0:
                cut = raw.rfind(b"\r", at, end)
                if cut >= 0 and raw[cut + 1:cut + 2] == b"\n":
                    cut += 1
            if cut < 0 or end >= len(raw):
                cut = len(raw) - 1
            part = self._scan(raw[at:cut + 1])
            starts.append(part.starts + at)
            lines.append(part.lines)
            blank.append(part.blank)
            quoted |= part.quoted
            at = cut + 1
        return _Block(raw, np.concatenate(starts), np.concatenate(lines), np.concatenate(blank),
                      quoted)

    def _scan(self, raw: bytes) -> _Block:
        size = len(raw)
        if raw[:1] in (b"\n", b"\r"):
            newlines = raw.count(b"\n")
            returns = raw.count(b"\r") if newlines < size else 0
            if newlines + returns == size:   # nothing but line ends: no record starts here
                block = _Block(raw, _NONE, _NONE, _NO_BLANK, bool(self.parity))
                self.line_base += newlines + returns - (raw.count(b"\r\n") if returns else 0)
                return block
        blk = np.frombuffer(raw, dtype=np.uint8)
        nl = np.flatnonzero(blk == _NL)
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
            before = (self.parity + np.cumsum(q) - q) & 1
            self.parity = int((self.parity + q.sum()) & 1)
            inside = before.astype(bool)
        else:
            inside = np.full(len(starts), bool(self.parity))
        idx = np.flatnonzero(~inside & ~empty)
        blank = np.zeros(len(idx), dtype=bool)
        # a line of spaces starts with one (lines of delimiters only are rows of empty cells)
        tab_blank = self.delimiter != 9
        lead = blk[np.minimum(starts[idx], size - 1)]
        maybe = np.flatnonzero((lead == 32) | (lead == 13) | ((lead == 9) & tab_blank))
        if maybe.size > 64:
            space = (blk == 32) | (blk == 13)
            if tab_blank:
                space |= blk == 9
            others = np.concatenate(([0], np.cumsum(~space, dtype=np.int64)))
            rows = idx[maybe]
            blank[maybe] = others[stops[rows]] == others[starts[rows]]
        else:
            strip = b" \t\r" if tab_blank else b" \r"
            for k in maybe:
                i = idx[k]
                if not raw[starts[i]:stops[i]].strip(strip):
                    blank[k] = True
        block = _Block(raw, starts[idx], self.line_base + 1 + idx.astype(np.int64), blank,
                       bool(inside.any()))
        self.line_base += len(starts)
        return block


_NONE = np.zeros(0, dtype=np.int64)
_NO_BLANK = np.zeros(0, dtype=bool)


@dataclass
class _Range:
    """Whole records gathered from consecutive blocks, to be parsed at once."""

    parts: list[bytes | memoryview] = field(default_factory=list)
    lines: list[np.ndarray] = field(default_factory=list)
    blank: list[np.ndarray] = field(default_factory=list)
    size: int = 0
    last_start: int = 0     # where the last record starts, from the range's start
    quoted: bool = False

    def add(self, raw: bytes | memoryview, starts: np.ndarray, lines: np.ndarray,
            blank: np.ndarray, quoted: bool) -> None:
        if starts.size:
            self.last_start = self.size + int(starts[-1])
            self.lines.append(lines)
            self.blank.append(blank)
        self.parts.append(raw)
        self.size += len(raw)
        self.quoted |= quoted

    def piece(self) -> bytes | memoryview:
        """The range's bytes (not copied when they lie in one block)."""
        return self.parts[0] if len(self.parts) == 1 else b"".join(self.parts)

    def records(self) -> tuple[np.ndarray, np.ndarray]:
        return np.concatenate(self.lines), np.concatenate(self.blank)


# --------------------------------------------------------------------------- messages


def _line_at(piece: bytes, offset: int, first_line: int) -> int:
    """The line holding the byte at ``offset`` of ``piece``, whose first byte is on ``first_line``."""
    crlf = piece.count(b"\r\n", 0, offset + 1)
    return first_line + piece.count(b"\n", 0, offset) + piece.count(b"\r", 0, offset) - crlf


def _field_spans(raw: bytes, delimiter: int) -> list[tuple[int, int]]:
    """Where each field of the record at the start of ``raw`` starts and how long it is
    (quote characters toggling a quoted part; the last field runs to the end of ``raw``)."""
    blk = np.frombuffer(raw, dtype=np.uint8)
    inside = (np.cumsum(blk == _QUOTE) & 1).astype(bool)
    cuts = np.flatnonzero((blk == delimiter) & ~inside)
    edges = np.concatenate(([-1], cuts, [len(raw)]))
    return [(int(a) + 1, int(b - a) - 1) for a, b in zip(edges[:-1], edges[1:])]


def _too_large(detail: str) -> str:
    return (f"the field {detail}; a field may hold at most {describe_size(FIELD_LIMIT)} "
            f"({FIELD_LIMIT:,} bytes), more than any value of a review history")


def _header_too_large(k: int, detail: str) -> str:
    return (f"field {k + 1} of the header line {detail}; a column name may hold at most "
            f"{FIELD_LIMIT:,} bytes: this is not a CSV header")


def _endless() -> str:
    return f"runs on for more than {describe_size(LINE_LIMIT)} without a line end"


def _shown(text: str, width: int = 40) -> str:
    return repr(text if len(text) <= width else text[:width] + "...")


# --------------------------------------------------------------------------- the reader


class _ReadAhead:
    """The bytes of a stream, the next block read (and decompressed) in a thread of
    its own while the last one is parsed."""

    def __init__(self, stream: Stream, size: int) -> None:
        self.stream = stream
        self.size = size
        self.done = False
        self.stopped = threading.Event()
        self.pieces: queue.Queue[bytes | BaseException] = queue.Queue(maxsize=1)
        self.thread: threading.Thread | None = None

    def _run(self) -> None:
        try:
            while not self.stopped.is_set():
                data = self.stream.read(self.size)
                self._put(data)
                if len(data) < self.size:
                    return
        except BaseException as exc:  # handed to the reading thread, which raises it
            self._put(exc)

    def _put(self, item: bytes | BaseException) -> None:
        while not self.stopped.is_set():
            with contextlib.suppress(queue.Full):
                self.pieces.put(item, timeout=0.1)
                return

    def piece(self) -> bytes:
        """The next piece of the stream, as it was read (``b""`` at its end)."""
        if self.done:
            return b""
        if self.thread is None:
            self.thread = threading.Thread(target=self._run, name="velkor-read-ahead", daemon=True)
            self.thread.start()
        item = self.pieces.get()
        if isinstance(item, BaseException):
            self.done = True
            raise item
        if len(item) < self.size:
            self.done = True
        return item

    def close(self) -> None:
        """Stop reading ahead. A thread still waiting for a stream's next bytes is left
        to end by itself (the stream's file is closed once that read returns)."""
        self.stopped.set()
        if self.thread is not None:
            with contextlib.suppress(queue.Empty):
                self.pieces.get_nowait()
            with contextlib.suppress(RuntimeError):   # a start that a signal cut short
                self.thread.join(timeout=0.2)


class _Resync(Exception):
    """The scan and the reader disagree on where the records of a range are."""


class _Reader:
    def __init__(self, stream: _ReadAhead, origin: Origin, encoding: str) -> None:
        self.stream = stream
        self.origin = origin
        self.encoding = encoding
        self.carry = b""
        self.eof = False
        self.delimiter = ","
        self.header: list[str] = []
        self.found: Mapping[str, int] = {}
        self.scanner = _Scanner(ord(","))

    # ---- blocks of whole lines

    def _fill(self, buf: bytes, want: int) -> bytes:
        """``buf`` and the stream's next pieces, until it holds ``want`` bytes or the end."""
        while not self.eof and len(buf) < want:
            more = self.stream.piece()
            if not more:
                self.eof = True
            buf = buf + more if buf else more
        return buf

    def next_block(self, line_base: int) -> bytes | None:
        """The next block of whole lines (the last may lack its line end); None at the end.
        ``line_base``: the lines before it, for the message about an endless line."""
        buf, self.carry = self.carry, b""
        want = _SCAN_BLOCK
        while True:
            buf = self._fill(buf, want)
            cut = max(buf.rfind(b"\n"), buf.rfind(b"\r", 0, len(buf) - 1))
            if cut < 0 and len(buf) > LINE_LIMIT:
                raise self._endless_line(buf[:LINE_LIMIT + 1], line_base + 1)
            if self.eof:
                return buf or None
            if cut >= 0:
                self.carry = buf[cut + 1:]
                return buf[:cut + 1]
            want = min(2 * len(buf), LINE_LIMIT + 1)

    def _endless_line(self, prefix: bytes, line: int) -> ReplayInputError:
        spans = _field_spans(prefix, ord(self.delimiter))
        if self.header and len(spans) > len(self.header):
            return self.origin.error(line, None, f"has more than {len(self.header)} fields "
                                                 f"(the header has {len(self.header)})")
        k = next((i for i, (_, n) in enumerate(spans) if n > FIELD_LIMIT), None)
        if k is None:
            return self.origin.error(line, None, f"is longer than {describe_size(LINE_LIMIT)} "
                                                 "without a line end")
        detail = f"is {spans[k][1]:,} bytes long" if k < len(spans) - 1 else _endless()
        if not self.header:
            return self.origin.error(line, None, _header_too_large(k, detail))
        column = self.header[k] if k < len(self.header) else None
        return self.origin.error(line, column, _too_large(detail))

    # ---- the header

    def header_block(self, delimiter: str | None, wanted: Sequence[str],
                     mapping: Mapping[str, str]) -> _Block:
        """Read up to the header line; choose the delimiter, parse the header; the block
        holding it, its records from the header on."""
        probe = _Scanner(ord(","))
        while True:
            base = probe.line_base
            raw = self.next_block(base)
            if raw is None:
                raise self.origin.error(1, None, "is empty: no header line")
            block = probe.scan(raw)
            real = np.flatnonzero(~block.blank)
            if real.size:
                break
        at = int(block.starts[real[0]])
        line = int(block.lines[real[0]])
        end = _LINE_END.search(raw, at)
        text = self._decode(raw[at:end.start() if end else len(raw)], raw, at, line)
        self.delimiter = delimiter or _choose_delimiter(text, wanted, mapping)
        self.header = self._parse_header(text, line, raw[at:])
        self.scanner = _Scanner(ord(self.delimiter), base)
        block = self.scanner.scan(raw)
        keep = block.starts >= at
        return _Block(raw, block.starts[keep], block.lines[keep], block.blank[keep], block.quoted)

    def _parse_header(self, text: str, line: int, raw: bytes) -> list[str]:
        try:
            names = _parse_header(text, self.delimiter)
        except pycsv.Error:
            names = None
        if names is None or any(len(n.encode("utf-8")) > FIELD_LIMIT for n in names):
            head = raw[:len(text.encode(self.encoding, "replace"))]
            spans = _field_spans(head, ord(self.delimiter))
            k = next((i for i, (_, n) in enumerate(spans) if n > FIELD_LIMIT), len(spans) - 1)
            at, length = spans[k]
            shown = _shown(head[at:at + 41].decode(self.encoding, "replace").strip('"'))
            raise self.origin.error(line, None,
                                    _header_too_large(k, f"({shown}) is {length:,} bytes long"))
        return [h.strip() for h in names]

    def _decode(self, raw: bytes, piece: bytes, base: int, first_line: int) -> str:
        """``raw`` (at ``base`` in ``piece``, which starts on ``first_line``) as text."""
        try:
            return raw.decode(self.encoding)
        except UnicodeDecodeError as exc:
            line = _line_at(piece, base + exc.start, first_line)
            name = "UTF-8" if self.encoding == "utf-8" else self.encoding
            raise self.origin.error(
                line, None, f"is not {name} text (byte 0x{raw[exc.start]:02x}: {exc.reason}); "
                "give its encoding with --encoding") from None

    # ---- the records

    def chunks(self, first: _Block) -> Iterator[Chunk]:
        """The rows of the input after the header, a range at a time. Nothing of a range
        is held once its chunk is handed on, but the block that begins the next one."""
        current = _Range()
        current.add(memoryview(first.raw)[first.starts[0]:], first.starts - first.starts[0],
                    first.lines, first.blank, first.quoted)
        del first
        header_row = True
        while True:
            raw = self.next_block(self.scanner.line_base)
            block = self.scanner.scan(raw) if raw is not None else None
            del raw
            if block is not None and not block.starts.size and not block.quoted:
                continue               # empty lines only, outside any quoted field
            if block is not None and (not block.starts.size or current.size < _RANGE_BYTES):
                current.add(block.raw, block.starts, block.lines, block.blank, block.quoted)
                del block
                if current.size - current.last_start > LINE_LIMIT:
                    # One record longer than any line may be: the scan has lost track
                    # of the quotes (or a quoted field never ends).
                    yield from self._slow(current, header_row)
                    return
                continue
            s0 = 0
            if block is not None:
                s0 = int(block.starts[0])
                current.add(memoryview(block.raw)[:s0], _NONE, _NONE, _NO_BLANK, False)
            try:
                chunk = self._parse(current, header_row)
            except _Resync:
                rest = bytes(memoryview(block.raw)[s0:]) if block is not None else b""
                del block
                yield from self._slow(current, header_row, rest)
                return
            header_row = False
            current = _Range()
            if block is None:
                if chunk is not None:
                    yield chunk
                return
            current.add(memoryview(block.raw)[s0:], block.starts - s0, block.lines, block.blank,
                        block.quoted)
            del block
            if chunk is not None:
                yield chunk
            del chunk

    def _parse(self, rng: _Range, header_row: bool) -> Chunk | None:
        lines, blank = rng.records()
        if not header_row and blank.all():
            return None
        table = self._read_range(rng.piece(), lines, rng.quoted)
        lines = lines[~blank]
        if table.num_rows != len(lines):
            raise _Resync
        if header_row:                 # the header's own row
            table, lines = table.slice(1), lines[1:]
        return _chunk(table, self.found, lines, self.header, self.origin)

    def _read_range(self, piece: bytes | memoryview, lines: np.ndarray, quoted: bool) -> pa.Table:
        """A range of whole records as a table of text columns; ``lines`` is the line of
        each record in it, for the message about a row with the wrong number of fields."""
        header, delim = self.header, self.delimiter
        names = [f"c{k}" for k in range(len(header))]
        first_line = int(lines[0])
        if self.encoding != "utf-8":
            text = bytes(piece)
            buffer = pa.py_buffer(self._decode(text, text, 0, first_line).encode("utf-8"))
            del text
        else:
            buffer = pa.py_buffer(piece)
        strip = " \r" if delim == "\t" else " \t\r"
        bad: list[tuple[int | None, int]] = []

        def on_bad_row(row: pacsv.InvalidRow) -> str:
            if not row.text.strip(strip):
                return "skip"
            bad.append((row.number, row.actual_columns))
            return "error"

        def parse(block_size: int) -> pa.Table:
            return pacsv.read_csv(
                pa.BufferReader(buffer),
                read_options=pacsv.ReadOptions(column_names=names, use_threads=False,
                                               block_size=block_size),
                parse_options=pacsv.ParseOptions(delimiter=delim, newlines_in_values=quoted,
                                                 invalid_row_handler=on_bad_row),
                convert_options=pacsv.ConvertOptions(
                    column_types={n: pa.string() for n in names}, strings_can_be_null=False,
                    quoted_strings_can_be_null=False, check_utf8=True))

        try:
            # One thread: a range is converted in Python right after it is parsed, so more
            # reader threads gain little time and leave their allocator arenas behind.
            # Blocks of 1 MiB keep the parser's own buffers small; a record longer than
            # that is read with one block for the whole range.
            try:
                return parse(1 << 20)
            except pa.ArrowInvalid as exc:
                if "straddl" not in str(exc) or bad:
                    raise
            return parse(buffer.size + 1)
        except pa.ArrowInvalid as exc:
            message = str(exc)
        if bad:
            number, fields = bad[0]
            if number is None or number > len(lines):
                raise _Resync
            raise self.origin.error(int(lines[number - 1]), None,
                                    f"has {fields} field{'s' if fields != 1 else ''}, "
                                    f"the header has {len(header)}")
        if "UTF8" in message:
            text = bytes(piece)
            self._decode(text, text, 0, first_line)
        raise _Resync from None

    # ---- the slow way: Python's csv module

    def _raw_lines(self, start: bytes) -> Iterator[bytes]:
        """The lines of ``start`` and of the rest of the input, each with its line end."""
        buf = start + self.carry
        self.carry = b""
        at = 0
        while True:
            m = _LINE_END.search(buf, at)
            if m is not None and (m.end() < len(buf) or self.eof or m.group() != b"\r"):
                yield buf[at:m.end()]
                at = m.end()
                continue
            rest = buf[at:]
            if self.eof:
                if rest:
                    yield rest
                return
            if len(rest) > LINE_LIMIT:
                raise _LongLine(rest)
            buf = self._fill(rest, max(_SCAN_BLOCK, 2 * len(rest)))
            at = 0

    def _slow(self, rng: _Range, header_row: bool, rest: bytes = b"") -> Iterator[Chunk]:
        """The records from the start of ``rng`` to the end of the input (``rest``: what
        follows it of the block read last), as Python's csv module reads them."""
        first_line = int(np.concatenate(rng.lines)[0])
        start = bytes(rng.piece()) + rest
        rng.parts.clear()
        n_fields = len(self.header)
        strip = " \r" if self.delimiter == "\t" else " \t\r"
        text_lines = _TextLines(self, self._raw_lines(start), first_line, header_row)
        reader = pycsv.reader(text_lines, delimiter=self.delimiter)
        names = list(self.found)
        picks = list(self.found.values())
        columns: list[list[str]] = [[] for _ in names]
        lines: list[int] = []
        before = 0
        skip = header_row
        quarter = FIELD_LIMIT // 4
        while True:
            try:
                fields = next(reader)
            except StopIteration:
                break
            except pycsv.Error as exc:
                line = first_line + before
                if "field limit" in str(exc):
                    raise self.origin.error(
                        line, None, _too_large(f"is longer than {FIELD_LIMIT:,} bytes")) from None
                raise self.origin.error(line, None, f"is not a readable CSV file ({exc})") from None
            except _LongLine as exc:
                raise self._endless_line(exc.prefix, first_line + text_lines.count) from None
            line = first_line + before
            before = reader.line_num
            if not fields or (len(fields) == 1 and not fields[0].strip(strip) and n_fields != 1):
                continue
            if skip:
                skip = False
                continue
            if len(fields) != n_fields:
                raise self.origin.error(line, None, f"has {len(fields)} field"
                                                    f"{'s' if len(fields) != 1 else ''}, "
                                                    f"the header has {n_fields}")
            if not any(fields):
                continue
            if max(map(len, fields)) > quarter:
                for k, value in enumerate(fields):
                    size = len(value.encode("utf-8"))
                    if size > FIELD_LIMIT:
                        raise self.origin.error(line, self.header[k],
                                                _too_large(f"is {size:,} bytes long"))
            for column, k in zip(columns, picks):
                column.append(fields[k])
            lines.append(line)
            if len(lines) >= _SLOW_BATCH:
                yield _slow_chunk(names, columns, lines)
                columns = [[] for _ in names]
                lines = []
        if lines:
            yield _slow_chunk(names, columns, lines)


class _LongLine(Exception):
    def __init__(self, prefix: bytes) -> None:
        self.prefix = prefix


class _TextLines:
    """Decoded lines for Python's csv module, counting them (for the line of a bad byte)."""

    def __init__(self, reader: _Reader, raw: Iterator[bytes], first_line: int,
                 at_start: bool) -> None:
        self.reader = reader
        self.raw = raw
        self.first_line = first_line
        self.count = 0
        self.bom = at_start and reader.encoding == "utf-8"

    def __iter__(self) -> _TextLines:
        return self

    def __next__(self) -> str:
        raw = next(self.raw)
        line = self.first_line + self.count
        self.count += 1
        text = self.reader._decode(raw, raw, 0, line)
        if self.bom:
            self.bom = False
            text = text.lstrip("\ufeff")
        return text


def _slow_chunk(names: list[str], columns: list[list[str]], lines: list[int]) -> Chunk:
    return Chunk({name: pa.array(col, pa.string()) for name, col in zip(names, columns)},
                 np.asarray(lines, dtype=np.int64))


def _parse_header(text: str, delimiter: str) -> list[str]:
    return next(pycsv.reader(io.StringIO(text.lstrip("\ufeff")), delimiter=delimiter), [])


def _choose_delimiter(first: str, wanted: Sequence[str], mapping: Mapping[str, str]) -> str:
    """The delimiter under which the header names the most wanted columns (ties: the commonest)."""
    targets = {mapping.get(c, c).strip().casefold() for c in wanted}
    best, best_score = ",", (-1, -1)
    for d in DELIMITERS:
        try:
            names = {h.strip().casefold() for h in _parse_header(first, d)}
        except pycsv.Error:
            names = set()
        score = (len(targets & names), first.count(d))
        if score > best_score:
            best, best_score = d, score
    return best


def _chunk(table: pa.Table, found: Mapping[str, int], lines: np.ndarray, header: list[str],
           origin: Origin) -> Chunk:
    """The wanted columns of a parsed range, without its rows of empty cells; refuses a
    field longer than :data:`FIELD_LIMIT`."""
    empty = None
    for k, col in enumerate(table.columns):
        length = pc.binary_length(col)
        longest = pc.max(length).as_py()
        if longest is not None and longest > FIELD_LIMIT:
            i = int(pc.index(pc.greater(length, FIELD_LIMIT), True).as_py())
            raise origin.error(int(lines[i]), header[k],
                               _too_large(f"is {length[i].as_py():,} bytes long"))
        e = pc.equal(length, 0)
        empty = e if empty is None else pc.and_(empty, e)
    if empty is None:
        return Chunk({}, lines)
    keep = pc.invert(empty)
    if pc.all(keep).as_py():
        values = {name: table.column(k) for name, k in found.items()}
    else:
        values = {name: table.column(k).filter(keep) for name, k in found.items()}
        lines = lines[keep.to_numpy(zero_copy_only=False)]
    return Chunk(values, lines)


def read_table(stream: Stream, display: str, wanted: Sequence[str], schema: pa.Schema, *,
               delimiter: str | None, encoding: str | None, columns: Mapping[str, str] | None,
               date_format: str | None, organisation: object | None,
               max_input_bytes: int | None = None) -> tuple[pa.Table, Origin, bool]:
    """Read, check and convert a CSV input (gzip-compressed or not) from ``stream``; returns
    the canonical table, its origin and whether it had an ``organisation_id`` column.
    ``max_input_bytes`` bounds what a compressed input may decompress to."""
    delim = check_delimiter(delimiter)
    enc = check_encoding(encoding)
    mapping = _schema.check_mapping(columns, wanted)
    origin = Origin(display, "line", "line")
    if stream.is_gzip():
        stream = stream.gunzipped(max_input_bytes)
    ahead = _ReadAhead(stream, _SCAN_BLOCK)
    try:
        reader = _Reader(ahead, origin, enc)
        first = reader.header_block(delim, wanted, mapping)
        header_line = int(first.lines[0])
        found = _schema.resolve_columns(reader.header, wanted, mapping, origin, line=header_line,
                                        what="the header")
        reader.found = found
        headers = {name: reader.header[i] for name, i in found.items()}
        chunks = reader.chunks(first)
        del first
        table, has_org = _schema.build_table(chunks, origin, headers, wanted, schema,
                                             date_format=date_format, organisation=organisation)
    finally:
        ahead.close()
    # Hand back the text of the ranges, so that the replay starts from the
    # size of the table, not of the read's peak.
    release_freed_memory()
    return table, origin, has_org
