"""Input forms and refusals of the review and initial-score readers.

Every accepted form is made from the bundled sample in ``tmp_path`` and must give
the same canonical table as the clean sample, value for value and bit for bit,
with the true line numbers of the file it was read from. Every refusal is a
``ReplayInputError`` whose message names the file, the line (or row) and the
column.
"""

from __future__ import annotations

import csv
import datetime as dt
import fcntl
import gzip
import io
import os
import pathlib
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from collections.abc import Callable
from typing import Any

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))

from velkor_replay.errors import ReplayInputError, UsageError  # noqa: E402
from velkor_replay.inputs import (  # noqa: E402
    REVIEW_COLUMNS,
    REVIEW_SCHEMA,
    SCORE_SCHEMA,
    detect_format,
    read_history,
    read_initial_scores,
    read_reviews,
)
from velkor_replay.inputs._source import remove_stale_spools  # noqa: E402

SAMPLE = ROOT / "data" / "sample_reviews.csv"
SAMPLE_SCORES = ROOT / "data" / "sample_initial_scores.csv"
HEADER = ",".join(REVIEW_COLUMNS)


def _sample_rows() -> list[list[str]]:
    with open(SAMPLE, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == list(REVIEW_COLUMNS)
    return rows[1:]


ROWS = _sample_rows()


def _expected() -> pa.Table:
    """The sample as the canonical table, parsed here independently of the reader."""
    cols: dict[str, list[Any]] = {"organisation_id": [""] * len(ROWS)}
    for k, name in enumerate(REVIEW_COLUMNS):
        raw = [r[k] for r in ROWS]
        if name in ("date", "cycle"):
            cols[name] = [dt.date.fromisoformat(v) for v in raw]
        elif name in ("skill", "teamwork", "aggregate"):
            cols[name] = [float(v) for v in raw]
        else:
            cols[name] = [int(v) for v in raw]
    cols["line"] = list(range(2, len(ROWS) + 2))
    return pa.Table.from_pydict(cols, schema=REVIEW_SCHEMA)


EXPECTED = _expected()


def _bits(table: pa.Table) -> dict[str, list[Any]]:
    """Columns as Python lists, floats as their 8 bytes (so -0.0 differs from 0.0)."""
    out = {}
    for name in table.column_names:
        values = table.column(name).to_pylist()
        if pa.types.is_floating(table.schema.field(name).type):
            values = [struct.pack("<d", v) for v in values]
        out[name] = values
    return out


def assert_same(got: pa.Table, lines: list[int] | None = None, rows: int | None = None) -> None:
    expected = EXPECTED if rows is None else EXPECTED.slice(0, rows)
    if lines is not None:
        expected = expected.set_column(expected.schema.get_field_index("line"), "line",
                                       pa.array(lines, pa.int64()))
    assert got.schema == REVIEW_SCHEMA
    if got.num_rows != expected.num_rows:
        raise AssertionError(f"{got.num_rows} rows, expected {expected.num_rows}")
    a, b = _bits(got), _bits(expected)
    for name in REVIEW_SCHEMA.names:
        if lines is None and name == "line":
            continue
        first = next((i for i, (x, y) in enumerate(zip(a[name], b[name])) if x != y), None)
        assert first is None, f"column {name} row {first}: {a[name][first]!r} != {b[name][first]!r}"


# --------------------------------------------------------------------------- forms


class Doc:
    """A CSV text built record by record, keeping the line on which each sample row starts."""

    def __init__(self, newline: str = "\n", width: int = 9) -> None:
        self.width = width
        self.parts: list[str] = []
        self.line = 1
        self.lines: list[int] = []
        self.newline = newline

    def add(self, text: str, *, data: bool = False) -> None:
        if data:
            self.lines.append(self.line)
        self.parts.append(text + self.newline)
        self.line += text.count("\n") + 1

    @property
    def text(self) -> str:
        return "".join(self.parts)


def _doc(rows: list[list[str]] | None = None, *, header: list[str] | None = None, delimiter: str = ",",
         noise: Callable[[int, Doc], None] | None = None, newline: str = "\n",
         cell: Callable[[str, str], str] | None = None, extra: Callable[[int], list[str]] | None = None,
         extra_header: list[str] | None = None) -> Doc:
    head = list(header or REVIEW_COLUMNS) + (extra_header or [])
    doc = Doc(newline, len(head))
    doc.add(delimiter.join(head))
    for i, row in enumerate(rows if rows is not None else ROWS):
        if noise is not None:
            noise(i, doc)
        values = [cell(name, v) if cell else v for name, v in zip(REVIEW_COLUMNS, row)]
        values += extra(i) if extra else []
        doc.add(delimiter.join(values), data=True)
    return doc


def _write(path: pathlib.Path, doc: Doc, encoding: str = "utf-8") -> pathlib.Path:
    path.write_bytes(doc.text.encode(encoding))
    return path


def _noise(i: int, doc: Doc) -> None:
    if i % 7 == 0:
        doc.add("")                      # blank line
    if i % 11 == 0:
        doc.add("," * (doc.width - 1))   # a row of empty cells, as spreadsheets export them
    if i % 13 == 0:
        doc.add("   ")                   # a line of spaces


def _dates_with_time(name: str, v: str) -> str:
    return v + " 00:00:00" if name == "date" else v + "T00:00:00" if name == "cycle" else v


def _unpadded(name: str, v: str) -> str:
    if name in ("date", "cycle"):
        y, m, d = v.split("-")
        return f"{y}-{int(m)}-{int(d)}"
    return v


def _day_first(name: str, v: str) -> str:
    if name in ("date", "cycle"):
        y, m, d = v.split("-")
        return f"{d}/{m}/{y}"
    return v


def _float_ids(name: str, v: str) -> str:
    return v + ".0" if name.endswith("id") else v


def _padded(name: str, v: str) -> str:
    return f" {v} " if name != "date" else v


def _quoted_note(i: int) -> list[str]:
    return ['"line one\nline two, with a comma"' if i % 5 == 0 else "plain"]


def _inch_note(i: int) -> list[str]:
    return ['a 5" screen' if i % 9 == 0 else "x"]


def _latin1_note(i: int) -> list[str]:
    return ["Ærøskøbing café"]


def _cp1252_note(i: int) -> list[str]:
    return ["5 € – “quoted”"]


def _long_note(i: int) -> list[str]:
    return ["n" * 131_072 if i % 500 == 0 else "short"]   # the longest field a note may be


def _skill_twice(i: int) -> list[str]:
    return ["not a number"]


# Each form: a builder (tmp path -> source, keyword arguments, expected lines or None).
def _csv(doc: Doc, name: str = "history.csv", file_encoding: str = "utf-8", **kwargs: Any):
    def build(tmp: pathlib.Path):
        return str(_write(tmp / name, doc, file_encoding)), kwargs, doc.lines
    return build


def _gz(tmp: pathlib.Path):
    path = tmp / "history.csv.gz"
    path.write_bytes(gzip.compress(SAMPLE.read_bytes()))
    return str(path), {}, None


def _gz_members(tmp: pathlib.Path):
    """Two gzip members one after the other (``cat a.gz b.gz``), as gzip reads them."""
    data = SAMPLE.read_bytes()
    cut = data.index(b"\n", len(data) // 2) + 1
    path = tmp / "history.csv.gz"
    path.write_bytes(gzip.compress(data[:cut]) + gzip.compress(data[cut:]))
    return str(path), {}, None


def _gz_no_suffix(tmp: pathlib.Path):
    path = tmp / "history.export"
    path.write_bytes(gzip.compress(SAMPLE.read_bytes()))
    return str(path), {}, None


def _bom(tmp: pathlib.Path):
    path = tmp / "history.csv"
    path.write_bytes(b"\xef\xbb\xbf" + SAMPLE.read_bytes())
    return str(path), {}, None


def _shuffled(tmp: pathlib.Path):
    order = [8, 0, 5, 3, 1, 7, 2, 6, 4]
    doc = Doc()
    doc.add(",".join(["comment"] + [REVIEW_COLUMNS[k] for k in order]))
    for row in ROWS:
        doc.add(",".join(["hello"] + [row[k] for k in order]), data=True)
    return str(_write(tmp / "history.csv", doc)), {}, doc.lines


def _sqlite(kind: str):
    def build(tmp: pathlib.Path):
        path = tmp / "history.db"
        con = sqlite3.connect(path)
        con.execute("CREATE TABLE other(x)")
        con.execute("CREATE TABLE raw(date TEXT, cycle TEXT, content_type_id INTEGER, from_member_id INTEGER,"
                    " to_member_id INTEGER, id INTEGER, skill REAL, teamwork REAL, aggregate REAL)")
        con.executemany("INSERT INTO raw VALUES (?,?,?,?,?,?,?,?,?)",
                        [(r[0], r[1], *map(int, r[2:6]), *map(float, r[6:])) for r in ROWS])
        if kind == "view":
            con.execute("CREATE VIEW reviews AS SELECT * FROM raw ORDER BY rowid")
        else:
            con.execute("ALTER TABLE raw RENAME TO reviews")
        con.commit()
        con.close()
        return str(path), {}, None
    return build


def _sqlite_text(tmp: pathlib.Path):
    """Every value stored as text, as a CSV import into SQLite leaves them."""
    path = tmp / "weird ?name#1%.sqlite"
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE history(Date, Cycle, Content_Type_Id, From_Member_Id, To_Member_Id, Id,"
                " Skill, Teamwork, Aggregate)")
    con.executemany("INSERT INTO history VALUES (?,?,?,?,?,?,?,?,?)", ROWS)
    con.commit()
    con.close()
    return str(path), {"table": "history"}, None


def _parquet(dates: str):
    def build(tmp: pathlib.Path):
        t = EXPECTED.drop(["organisation_id", "line"])
        if dates == "text":
            t = t.set_column(0, "date", pa.array([r[0] for r in ROWS]))
        else:
            t = t.set_column(2, "content_type_id", t.column(2).cast(pa.int64()))
        path = tmp / "history.parquet"
        pq.write_table(t, path, row_group_size=1000)
        return str(path), {}, None
    return build


def _stdin(data: Callable[[pathlib.Path], bytes], **kwargs: Any):
    def build(tmp: pathlib.Path):
        return "-", {"_stdin": data(tmp), **kwargs}, None
    return build


def _parquet_bytes(tmp: pathlib.Path) -> bytes:
    path, _, _ = _parquet("date32")(tmp)
    return pathlib.Path(path).read_bytes()


def _sqlite_bytes(tmp: pathlib.Path) -> bytes:
    path, _, _ = _sqlite("table")(tmp)
    return pathlib.Path(path).read_bytes()


def _frame(kind: str):
    def build(tmp: pathlib.Path):
        if kind == "arrow":
            return EXPECTED.drop(["organisation_id", "line"]), {}, None
        if kind == "records":
            import velkor
            recs = [velkor.Review(*(r[k] for k in REVIEW_COLUMNS)) for r in EXPECTED.to_pylist()]
            return recs, {}, None
        import pandas as pd
        df = pd.read_csv(SAMPLE)
        if kind == "pandas-dates":
            df["date"] = pd.to_datetime(df["date"])
            df["id"] = df["id"].astype("float64")
        return df, {}, None
    return build


FORMS: dict[str, Callable[[pathlib.Path], tuple[Any, dict[str, Any], list[int] | None]]] = {
    "clean": lambda tmp: (str(SAMPLE), {}, None),
    "semicolon detected": _csv(_doc(delimiter=";")),
    "tab detected": _csv(_doc(delimiter="\t"), name="history.tsv"),
    "tab given as typed in a shell": _csv(_doc(delimiter="\t"), name="history.tsv", delimiter="\\t"),
    "semicolon given": _csv(_doc(delimiter=";"), delimiter=";"),
    "latin-1": _csv(_doc(extra=_latin1_note, extra_header=["note"]), file_encoding="latin-1",
                    encoding="latin-1"),
    "windows-1252": _csv(_doc(extra=_cp1252_note, extra_header=["note"], delimiter=";"),
                         file_encoding="cp1252", encoding="windows-1252"),
    "gzip": _gz,
    "gzip of exactly --max-input-bytes": lambda tmp: (
        _gz(tmp)[0], {"max_input_bytes": len(SAMPLE.read_bytes())}, None),
    "stdin gzip of exactly --max-input-bytes": _stdin(
        lambda tmp: gzip.compress(SAMPLE.read_bytes()), max_input_bytes=len(SAMPLE.read_bytes())),
    "gzip without suffix": _gz_no_suffix,
    "gzip of two members": _gz_members,
    "byte-order mark": _bom,
    "CRLF": _csv(_doc(newline="\r\n")),
    "CR line ends": _csv(_doc(newline="\r")),
    "headers in capitals": _csv(_doc(header=[c.upper() for c in REVIEW_COLUMNS])),
    "headers mapped": _csv(_doc(header=["Day", "Cycle", "type", "from", "to", "review",
                                        "Skill", "teamwork", "agg"]),
                           columns={"date": "Day", "content_type_id": "type", "from_member_id": "from",
                                    "to_member_id": "to", "id": "review", "aggregate": "agg"}),
    "columns shuffled, extra column": _shuffled,
    "midnight times": _csv(_doc(cell=_dates_with_time)),
    "unpadded dates": _csv(_doc(cell=_unpadded)),
    "date format": _csv(_doc(cell=_day_first), date_format="%d/%m/%Y"),
    "ids as floats": _csv(_doc(cell=_float_ids)),
    "padded cells": _csv(_doc(cell=_padded)),
    "blank and empty rows": _csv(_doc(noise=_noise)),
    "quoted newlines": _csv(_doc(extra=_quoted_note, extra_header=["note"], noise=_noise)),
    "quote inside a field": _csv(_doc(extra=_inch_note, extra_header=["note"], noise=_noise)),
    "notes of 128 KiB": _csv(_doc(extra=_long_note, extra_header=["note"])),
    "one of two skill columns named": _csv(_doc(extra=_skill_twice, extra_header=["SKILL"]),
                                           columns={"skill": "skill"}),
    "sqlite table": _sqlite("table"),
    "sqlite view": _sqlite("view"),
    "sqlite text values, odd path": _sqlite_text,
    "parquet": _parquet("date32"),
    "parquet text dates": _parquet("text"),
    "stdin csv": _stdin(lambda tmp: SAMPLE.read_bytes()),
    "stdin semicolon gzip": _stdin(lambda tmp: gzip.compress(_doc(delimiter=";").text.encode())),
    "stdin parquet": _stdin(_parquet_bytes),
    "stdin sqlite": _stdin(_sqlite_bytes),
    "pandas": _frame("pandas"),
    "pandas datetimes, float ids": _frame("pandas-dates"),
    "arrow table": _frame("arrow"),
    "velkor.Review records": _frame("records"),
}


@pytest.mark.parametrize("form", FORMS)
def test_each_input_form_gives_the_sample(form: str, tmp_path: pathlib.Path,
                                          monkeypatch: pytest.MonkeyPatch) -> None:
    source, kwargs, lines = FORMS[form](tmp_path)
    stdin = kwargs.pop("_stdin", None)
    if stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
    got = read_reviews(source, **kwargs)
    assert_same(got.table, lines)
    assert not got.has_organisation
    if lines is None and isinstance(source, str) and source.endswith((".csv", ".gz", ".tsv")):
        assert got.table.column("line").to_pylist() == list(range(2, len(ROWS) + 2))


def test_clean_sample_lines_and_places() -> None:
    got = read_reviews(SAMPLE)
    assert_same(got.table, list(range(2, len(ROWS) + 2)))
    assert (got.source, got.unit, got.where(0), got.where(len(ROWS) - 1)) == \
        (str(SAMPLE), "line", f"{SAMPLE}:2", f"{SAMPLE}:{len(ROWS) + 1}")


def test_sqlite_places_name_the_table(tmp_path: pathlib.Path) -> None:
    source, _, _ = _sqlite("table")(tmp_path)
    got = read_reviews(source)
    assert got.unit == "row" and got.where(4) == f"{source}: table 'reviews', row 5"
    assert got.table.column("line").to_pylist() == list(range(1, len(ROWS) + 1))


EXTREME = {"date": dt.date(2024, 1, 2), "cycle": dt.date(2024, 1, 1), "content_type_id": 0,
           "from_member_id": 4294967295, "to_member_id": 7, "id": 4294967295,
           "skill": -0.0, "teamwork": 1e-300, "aggregate": -1.7976931348623157e308}
EXTREME_CSV = ["2024-01-02", "2024-01-01", "0", "4294967295", "+7", "4294967295.0", "-0.0", "1e-300",
               "-1.7976931348623157e308"]


def _extreme_source(kind: str, tmp: pathlib.Path, over: dict[str, Any]) -> Any:
    row = {**EXTREME, **over}
    if kind == "csv":
        cells = [str(over[c]) if c in over else v for c, v in zip(REVIEW_COLUMNS, EXTREME_CSV)]
        return _csv(_doc([cells]))(tmp)[0]
    if kind.startswith("sqlite"):
        path = tmp / f"x{len(list(tmp.iterdir()))}.db"
        con = sqlite3.connect(path)
        con.execute(f"CREATE TABLE reviews({','.join(REVIEW_COLUMNS)})")
        if kind == "sqlite mixed":  # text values above, numbers below: checked value by value
            con.execute("INSERT INTO reviews VALUES (?,?,?,?,?,?,?,?,?)", ROWS[0])
        con.execute("INSERT INTO reviews VALUES (?,?,?,?,?,?,?,?,?)",
                    [row[c].isoformat() if c in ("date", "cycle") else row[c] for c in REVIEW_COLUMNS])
        con.commit()
        con.close()
        return str(path)
    if kind in ("int64", "float64"):
        types = {c: pa.int64() if kind == "int64" else pa.float64() for c in REVIEW_COLUMNS if c.endswith("id")}
        return pa.table({c: pa.array([v], types.get(c)) for c, v in row.items()})
    import velkor
    return [velkor.Review(*(row[c] for c in REVIEW_COLUMNS))]


@pytest.mark.parametrize("kind", ["csv", "sqlite", "sqlite mixed", "int64", "float64", "records"])
def test_extreme_values_kept_exactly_and_bounds_refused(kind: str, tmp_path: pathlib.Path) -> None:
    got = read_reviews(_extreme_source(kind, tmp_path, {})).table.to_pylist()[-1]
    assert [got[c] for c in REVIEW_COLUMNS[:6]] == [EXTREME[c] for c in REVIEW_COLUMNS[:6]]
    assert [struct.pack("<d", got[c]) for c in ("skill", "teamwork", "aggregate")] == \
        [struct.pack("<d", EXTREME[c]) for c in ("skill", "teamwork", "aggregate")]
    if kind == "records":
        return  # velkor.Review itself holds ids in 0..4294967295
    for column, value in (("id", 4294967296), ("from_member_id", -1)):
        with pytest.raises(ReplayInputError, match=f"column '{column}': {value} is outside 0 to 4294967295"):
            read_reviews(_extreme_source(kind, tmp_path, {column: value}))


@pytest.mark.parametrize("form", ["quoted newlines", "CRLF", "CR line ends", "quote inside a field",
                                  "blank and empty rows", "gzip of two members", "windows-1252",
                                  "stdin semicolon gzip"])
def test_large_file_is_read_in_ranges_with_true_lines(form: str, tmp_path: pathlib.Path,
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    import velkor_replay.inputs.csv as csv_input
    monkeypatch.setattr(csv_input, "_RANGE_BYTES", 4096)
    monkeypatch.setattr(csv_input, "_SCAN_BLOCK", 1000)
    monkeypatch.setattr(csv_input, "_SCAN_SLICE", 300)
    source, kwargs, lines = FORMS[form](tmp_path)
    stdin = kwargs.pop("_stdin", None)
    if stdin is not None:
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(stdin)))
    got = read_reviews(source, **kwargs).table
    assert_same(got, lines)
    if lines is None and source != "-":
        assert got.column("line").to_pylist() == list(range(2, len(ROWS) + 2))


# --------------------------------------------------------------------------- organisations


def test_organisation_column_integer_or_text(tmp_path: pathlib.Path) -> None:
    def org(i: int) -> list[str]:
        return ["7" if i % 2 else "acme"]
    rows = ROWS[:40] + ROWS[:40]               # the same reviews in two organisations
    doc = _doc(rows, extra=lambda i: ["7" if i < 40 else "acme"], extra_header=["Organisation_ID"])
    path = _write(tmp_path / "orgs.csv", doc)
    got = read_reviews(path)
    assert got.has_organisation
    assert got.table.column("organisation_id").to_pylist() == ["7"] * 40 + ["acme"] * 40
    only = read_reviews(path, organisation=7)
    assert only.table.column("organisation_id").to_pylist() == ["7"] * 40
    assert_same(only.table.set_column(0, REVIEW_SCHEMA.field(0), pa.array([""] * 40)), doc.lines[:40], rows=40)
    ints = EXPECTED.slice(0, 3).drop(["organisation_id", "line"]).append_column(
        "organisation_id", pa.array([3, 3, 12], pa.int64()))
    assert read_reviews(ints).table.column("organisation_id").to_pylist() == ["3", "3", "12"]


def _with_organisation(form: str, tmp: pathlib.Path, value: str) -> Any:
    """Three sample rows of organisation ``value`` in the form ``form``."""
    t = EXPECTED.slice(0, 3).drop(["organisation_id", "line"])
    if form == "partitioned folder":
        folder = tmp / "reviews" / f"organisation_id={urllib.parse.quote(value, safe='')}"
        folder.mkdir(parents=True)
        pq.write_table(t, folder / "part-0.parquet")
        return str(tmp / "reviews")
    t = t.append_column("organisation_id", pa.array([value] * 3))
    if form == "csv":
        doc = _doc(ROWS[:3], extra=lambda i: [value], extra_header=["organisation_id"])
        return str(_write(tmp / "history.csv", doc))
    if form == "parquet":
        pq.write_table(t, tmp / "history.parquet")
        return str(tmp / "history.parquet")
    if form == "sqlite":
        con = sqlite3.connect(tmp / "history.db")
        con.execute(f"CREATE TABLE reviews({','.join(REVIEW_COLUMNS)}, organisation_id)")
        con.executemany("INSERT INTO reviews VALUES (?,?,?,?,?,?,?,?,?,?)",
                        [(*r, value) for r in ROWS[:3]])
        con.commit()
        con.close()
        return str(tmp / "history.db")
    if form == "pandas":
        return t.to_pandas()
    return t


ORGANISATION_FORMS = ["csv", "parquet", "sqlite", "arrow table", "pandas", "partitioned folder"]


@pytest.mark.parametrize("value, expected", [
    ("acme", "acme"), (" acme  ", "acme"), ("7", "7"), ("Team A", "Team A"),
    ("", None), ("   ", None),
])
@pytest.mark.parametrize("form", ORGANISATION_FORMS)
def test_organisation_ids_follow_one_rule_in_every_format(form: str, value: str, expected: str | None,
                                                          tmp_path: pathlib.Path) -> None:
    """Trimmed, an empty one refused: in a column of any format and in a folder's name alike."""
    source = _with_organisation(form, tmp_path, value)
    if expected is None:
        with pytest.raises(ReplayInputError) as info:
            read_history(source)
        message = str(info.value)
        where = ": names no organisation (its id is empty)" if form == "partitioned folder" \
            else "column 'organisation_id': is empty; expected an organisation id"
        assert where in message and message.startswith(source if isinstance(source, str) else
                                                       {"pandas": "DataFrame", "arrow table": "Table"}[form])
        return
    got = read_history(source)
    assert got.has_organisation and got.table.column("organisation_id").to_pylist() == [expected] * 3
    chosen = read_history(source, organisation=f" {expected} ")   # the selection follows the same rule
    assert chosen.table.num_rows == 3


def test_partition_folders_of_one_organisation_twice_are_refused(tmp_path: pathlib.Path) -> None:
    t = EXPECTED.slice(0, 3).drop(["organisation_id", "line"])
    for name in ("organisation_id=acme", "organisation_id=%20acme"):
        (tmp_path / name).mkdir()
        pq.write_table(t, tmp_path / name / "part-0.parquet")
    with pytest.raises(ReplayInputError) as info:
        read_history(tmp_path)
    assert str(info.value) == (f"{tmp_path}/organisation_id=acme: is organisation 'acme' again "
                               f"(also {tmp_path}/organisation_id=%20acme); merge the two folders")


# --------------------------------------------------------------------------- refusals


def _bad_csv(cells: dict[str, str], *, at: int = 2) -> Callable[[pathlib.Path], str]:
    """The first three sample rows with ``cells`` changed in row ``at`` (0-based, line at + 2)."""
    def build(tmp: pathlib.Path) -> str:
        rows = [list(r) for r in ROWS[:3]]
        for name, v in cells.items():
            rows[at][REVIEW_COLUMNS.index(name)] = v
        return str(_write(tmp / "history.csv", _doc(rows)))
    return build


def _text(text: str, name: str = "history.csv", encoding: str = "utf-8"):
    def build(tmp: pathlib.Path) -> str:
        path = tmp / name
        path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
        return str(path)
    return build


def _bytes(data: bytes, name: str = "history.csv"):
    def build(tmp: pathlib.Path) -> str:
        path = tmp / name
        path.write_bytes(data)
        return str(path)
    return build


R1 = ",".join(ROWS[0])
R2 = ",".join(ROWS[1])

REFUSALS: list[tuple[str, Callable[[pathlib.Path], Any], dict[str, Any], str]] = [
    ("rating text", _bad_csv({"skill": "abc"}), {}, "history.csv:4: column 'skill': 'abc' is not a number"),
    ("rating nan", _bad_csv({"teamwork": "nan"}), {}, "history.csv:4: column 'teamwork': 'nan' is not a finite number"),
    ("rating inf", _bad_csv({"aggregate": "-inf"}), {}, "history.csv:4: column 'aggregate': '-inf' is not a finite number"),
    ("rating empty", _bad_csv({"skill": ""}, at=0), {}, "history.csv:2: column 'skill': is empty; expected a number"),
    ("decimal comma", _bad_csv({"skill": "52,2"}), {"delimiter": ";"}, None),
    ("calendar", _bad_csv({"date": "2024-02-30"}), {}, "history.csv:4: column 'date': '2024-02-30' is not a valid calendar date"),
    ("time of day", _bad_csv({"date": "2024-01-02 10:30:00"}), {},
     "history.csv:4: column 'date': '2024-01-02 10:30:00' has a time of day; expected a date (a time must be midnight)"),
    ("day first", _bad_csv({"cycle": "02/01/2024"}), {},
     "history.csv:4: column 'cycle': '02/01/2024' is not a date (expected YYYY-MM-DD, or give the form with --date-format)"),
    ("date format", _bad_csv({"date": "2024-01-02"}), {"date_format": "%d/%m/%Y"},
     "history.csv:2: column 'date': '2024-01-02' does not match the date format '%d/%m/%Y'"),
    ("id too large", _bad_csv({"to_member_id": "4294967296"}, at=0), {},
     "history.csv:2: column 'to_member_id': 4294967296 is outside 0 to 4294967295"),
    ("id float too large", _bad_csv({"id": "4294967296.0"}), {}, "history.csv:4: column 'id': 4294967296 is outside 0 to 4294967295"),
    ("id negative", _bad_csv({"from_member_id": "-1"}), {}, "history.csv:4: column 'from_member_id': -1 is outside 0 to 4294967295"),
    ("id fraction", _bad_csv({"id": "125.5"}), {}, "history.csv:4: column 'id': '125.5' is not an integer"),
    ("id exponent", _bad_csv({"id": "1e3"}), {}, "history.csv:4: column 'id': '1e3' is not an integer"),
    ("id empty", _bad_csv({"content_type_id": " "}), {}, "history.csv:4: column 'content_type_id': is empty; expected an integer id"),
    ("after blank lines", _text(f"{HEADER}\n\n{R1}\n,,,,,,,,\n\n{R2[:-14]}x,31.4,36.0\n"), {},
     "history.csv:6: column 'skill': 'x' is not a number"),
    ("after a quoted newline", _text(f"{HEADER},note\n{R1},\"a\nb\"\n{R2},c\n{R2[:-4]}zz,d\n"), {},
     "history.csv:5: column 'aggregate': 'zz' is not a number"),
    ("mapped header named", _bad_csv({"skill": "abc"}), {"columns": {"skill": "skill"}},
     "history.csv:4: column 'skill': 'abc' is not a number"),
    ("fields", _text(f"{HEADER}\n{R1}\n\n{R1[:-5]}\n"), {}, "history.csv:4: has 8 fields, the header has 9"),
    ("missing column", _text(HEADER.replace(",teamwork", "") + "\n"), {},
     "history.csv:1: missing column 'teamwork' (the header has: date, cycle, content_type_id, "
     "from_member_id, to_member_id, id, skill, aggregate)"),
    ("mapped column missing", _text(HEADER + "\n" + R1 + "\n"), {"columns": {"skill": "Skill rating"}},
     "history.csv:1: missing column 'Skill rating' (for 'skill') (the header has: " + HEADER.replace(",", ", ") + ")"),
    ("two matching headers", _text(HEADER.replace("date", "Date") + ",DATE\n" + R1 + ",x\n"), {},
     "history.csv:1: has two columns matching 'date' ('Date' and 'DATE'); name the one to use with --column"),
    ("duplicate review", _text(f"{HEADER}\n{R1}\n{R2}\n\n{R1.replace('52.2', '50')}\n"), {},
     "history.csv:5: review 500011 of 2024-01-02 is given twice (also at line 2); "
     "pass --allow-duplicates (allow_duplicates=True) to keep both"),
    ("header only", _text(HEADER + "\n\n,,,,,,,,\n"), {}, "history.csv: has no reviews"),
    ("empty file", _text(""), {}, "history.csv:1: is empty: no header line"),
    ("blank file", _text("\n\n  \n"), {}, "history.csv:1: is empty: no header line"),
    ("not UTF-8", _bytes(f"{HEADER},note\n{R1},ok\n{R2},caf".encode() + b"\xe9\n"), {},
     "history.csv:3: is not UTF-8 text (byte 0xe9: invalid continuation byte); give its encoding with --encoding"),
    ("not Windows-1252", _bytes(f"{HEADER},note\n{R1},ok\n\n{R2},".encode() + b"\x81\n"), {"encoding": "cp1252"},
     "history.csv:4: is not cp1252 text (byte 0x81: character maps to <undefined>); give its encoding with --encoding"),
    ("bad gzip", _bytes(gzip.compress(SAMPLE.read_bytes())[:300], "history.csv.gz"), {}, None),
    ("organisation not found", _text(f"{HEADER},organisation_id\n{R1},7\n"), {"organisation": "8"},
     "history.csv: has no reviews of organisation '8'"),
    ("organisation empty", _text(f"{HEADER},organisation_id\n{R1},7\n{R2},\n"), {},
     "history.csv:3: column 'organisation_id': is empty; expected an organisation id"),
    ("not a database", _bytes(b"this is not sqlite" * 100, "history.db"), {},
     "history.db: is not a readable SQLite database (file is not a database)"),
    ("no such table", lambda tmp: _sqlite("table")(tmp)[0], {"table": "nope"}, "history.db: has no table 'nope'"),
    ("table name", lambda tmp: _sqlite("table")(tmp)[0], {"table": "x; DROP TABLE y"},
     "history.db: table name 'x; DROP TABLE y' is not a plain identifier "
     "(letters, digits and underscores, not starting with a digit)"),
    ("sqlite value", lambda tmp: _sqlite_with(tmp, "UPDATE reviews SET skill = 'high' WHERE rowid = 42"), {},
     "history.db: table 'reviews', row 42: column 'skill': 'high' is not a number"),
    ("sqlite blob", lambda tmp: _sqlite_with(tmp, "UPDATE reviews SET id = x'00' WHERE rowid = 3"), {},
     "history.db: table 'reviews', row 3: column 'id': b'\\x00' (bytes) is not an integer"),
    ("sqlite null", lambda tmp: _sqlite_with(tmp, "UPDATE reviews SET date = NULL WHERE rowid = 7"), {},
     "history.db: table 'reviews', row 7: column 'date': is empty; expected a date YYYY-MM-DD"),
    ("sqlite float id", lambda tmp: _sqlite_with(tmp, "UPDATE reviews SET id = 2.5 WHERE rowid = 9"), {},
     "history.db: table 'reviews', row 9: column 'id': 2.5 (float) is not an integer"),
    ("damaged sqlite", lambda tmp: _damaged_sqlite(tmp), {}, None),
    ("damaged parquet", lambda tmp: _damaged_parquet(tmp), {}, None),
    ("not parquet", _bytes(b"PAR1 not really", "history.parquet"), {}, None),
    ("parquet fraction", lambda tmp: _parquet_with(tmp, "id", pa.array([1.0, 2.5, 3.0])), {},
     "history.parquet: row 2: column 'id': 2.5 (float) is not an integer"),
    ("parquet time", lambda tmp: _parquet_with(
        tmp, "date", pa.array([dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 2, 9)], pa.timestamp("us"))), {},
     "history.parquet: row 2: column 'date': '2024-01-02 09:00:00' (datetime) has a time of day; "
     "expected a date (a time must be midnight)"),
    ("frame nan", lambda tmp: _frame_with("skill", [1.0, float("nan")]), {},
     "DataFrame: row 2: column 'skill': is empty; expected a number"),
    ("frame mixed", lambda tmp: _frame_with("to_member_id", [5, "seven"]), {},
     "DataFrame: row 2: column 'to_member_id': 'seven' is not an integer"),
    ("arrow inf", lambda tmp: EXPECTED.slice(0, 2).drop(["line", "organisation_id"]).set_column(
        6, "skill", pa.array([1.0, float("inf")])), {}, "Table: row 2: column 'skill': inf (float) is not a finite number"),
    ("records", lambda tmp: [1, 2], {}, "reviews: row 1: int is not a record (it has no attribute 'date')"),
    # Two columns for one: refused in every format, never one of them taken (SQLite
    # itself renames the second of two such columns of a view).
    ("two identical headers", _text(f"{HEADER},skill\n{R1},9\n"), {},
     "history.csv:1: has two columns named 'skill' (columns 7 and 10); rename all but one"),
    ("skill and SKILL", _text(f"{HEADER},SKILL\n{R1},9\n"), {},
     "history.csv:1: has two columns matching 'skill' ('skill' and 'SKILL'); "
     "name the one to use with --column"),
    ("identical headers, one named", _text(f"{HEADER},skill\n{R1},9\n"), {"columns": {"skill": "skill"}},
     "history.csv:1: has two columns named 'skill' (columns 7 and 10); rename all but one"),
    ("identical parquet columns", lambda tmp: _parquet_twice(tmp), {},
     "history.parquet: has two columns named 'skill' (columns 7 and 10); rename all but one"),
    ("arrow identical columns", lambda tmp: EXPECTED.slice(0, 2).drop(["line", "organisation_id"]).append_column(
        "skill", pa.array([1.0, 2.0])), {}, "Table: has two columns named 'skill' (columns 7 and 10); rename all but one"),
    ("pandas skill and Skill", lambda tmp: _frame_with("Skill", [1.0, 2.0]), {},
     "DataFrame: has two columns matching 'skill' ('skill' and 'Skill'); name the one to use with --column"),
    # Values beyond what the columns' types hold, in the widest types of Parquet.
    ("parquet uint64 id", lambda tmp: _parquet_with(tmp, "id", pa.array([1, 2**64 - 1], pa.uint64())), {},
     "history.parquet: row 2: column 'id': 18446744073709551615 is outside 0 to 4294967295"),
    ("parquet int64 id", lambda tmp: _parquet_with(tmp, "to_member_id", pa.array([1, -2**63], pa.int64())), {},
     "history.parquet: row 2: column 'to_member_id': -9223372036854775808 is outside 0 to 4294967295"),
    ("parquet uint64 rating", lambda tmp: _parquet_with(tmp, "skill", pa.array([1, 2**64 - 1], pa.uint64())), {},
     "history.parquet: row 2: column 'skill': 18446744073709551615 is too large to be a rating"),
    ("parquet int64 rating", lambda tmp: _parquet_with(tmp, "teamwork", pa.array([1, -2**63], pa.int64())), {},
     "history.parquet: row 2: column 'teamwork': -9223372036854775808 is too large to be a rating"),
    ("parquet date after 9999", lambda tmp: _parquet_with(tmp, "date", _days([19724, 3_000_000])), {},
     "history.parquet: row 2: column 'date': '10183-09-21' is after 9999-12-31; "
     "dates run from 0001-01-01 to 9999-12-31"),
    ("parquet date before year 1", lambda tmp: _parquet_with(tmp, "cycle", _days([19724, -800_000])), {},
     "history.parquet: row 2: column 'cycle': '-0221-09-04' is before 0001-01-01; "
     "dates run from 0001-01-01 to 9999-12-31"),
    ("parquet timestamp after 9999", lambda tmp: _parquet_with(
        tmp, "date", pa.array([0, 86_400 * 3_000_000], pa.timestamp("s"))), {},
     "history.parquet: row 2: column 'date': '10183-09-21' is after 9999-12-31; "
     "dates run from 0001-01-01 to 9999-12-31"),
    # Rows counted on across the readers' batches (131,072 rows of Parquet, 65,536 of SQLite).
    ("parquet row after the first batch", lambda tmp: _parquet_rows(tmp, 131_075), {},
     "history.parquet: row 131075: column 'skill': nan (float) is not a finite number"),
    ("sqlite row after the first batch", lambda tmp: _sqlite_rows(tmp, 65_540), {},
     "history.db: table 'reviews', row 65540: column 'skill': 'high' is not a number"),
    # Fields and names beyond what a review history holds.
    ("header name over 128 KiB", _text(f"{HEADER},{'n' * 131_073}\n{R1},x\n"), {},
     "history.csv:1: field 10 of the header line ('nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn...') "
     "is 131,073 bytes long; a column name may hold at most 131,072 bytes: this is not a CSV header"),
    ("field over 128 KiB", _text(f"{HEADER},note\n{R1},ok\n{R2},{'n' * 200_000}\n"), {},
     "history.csv:3: column 'note': the field is 200,000 bytes long; a field may hold at most "
     "128 KiB (131,072 bytes), more than any value of a review history"),
    ("field of 50 MB", _bytes(f"{HEADER},note\n{R1},ok\n\n{R2},".encode() + b"x" * 50_000_000 + b"\n"), {},
     "history.csv:4: column 'note': the field is 50,000,000 bytes long; a field may hold at most "
     "128 KiB (131,072 bytes), more than any value of a review history"),
    ("quote in a field, then a bad value", _text(f'{HEADER},note\n{R1},a 5" screen\n{R2},x\n\n{R2[:-4]}zz,d\n'),
     {}, "history.csv:5: column 'aggregate': 'zz' is not a number"),
    ("quote in a field, then a bad byte", _bytes(f'{HEADER},note\n{R1},a 5" screen\n\n{R2},caf'.encode() + b"\xe9\n"),
     {}, "history.csv:4: is not UTF-8 text (byte 0xe9: invalid continuation byte); give its encoding with --encoding"),
    # Decompression and streams are bounded.
    ("gzip beyond the limit", _bytes(gzip.compress(f"{HEADER}{R1}\n".encode() + b"\n" * (2 << 20)), "history.csv.gz"),
     {"max_input_bytes": "1M"},
     "history.csv.gz: decompresses to more than 1 MiB, more than any review history; if it really is one, "
     "raise the limit with --max-input-bytes (max_input_bytes=)"),
    ("sqlite journal of a killed writer", lambda tmp: _hot_journal(tmp), {},
     "history.db: has an unfinished change left by a program that stopped while writing to it "
     "(history.db-journal); it is read here without writing, so that change cannot be rolled back. "
     "Open the database once with the program that writes it, or with sqlite3 history.db "
     "'PRAGMA quick_check', which rolls the change back, and run again (do not delete "
     "history.db-journal: the database would be left half changed)"),
]


def _sqlite_with(tmp: pathlib.Path, sql: str) -> str:
    path, _, _ = _sqlite("table")(tmp)
    con = sqlite3.connect(path)
    con.execute(sql)
    con.commit()
    con.close()
    return path


def _sqlite_rows(tmp: pathlib.Path, bad_row: int) -> str:
    """The sample's rows again and again past ``bad_row``, whose skill is text."""
    path = tmp / "history.db"
    con = sqlite3.connect(path)
    con.execute(f"CREATE TABLE reviews({','.join(REVIEW_COLUMNS)})")
    times = bad_row // len(ROWS) + 1
    con.executemany("INSERT INTO reviews VALUES (?,?,?,?,?,?,?,?,?)", ROWS * times)
    con.execute("UPDATE reviews SET skill = 'high' WHERE rowid = ?", (bad_row,))
    con.commit()
    con.close()
    return str(path)


def _parquet_rows(tmp: pathlib.Path, bad_row: int) -> str:
    """The sample's rows again and again past ``bad_row``, whose skill is NaN."""
    import numpy as np
    t = EXPECTED.drop(["organisation_id", "line"])
    t = pa.concat_tables([t] * (bad_row // t.num_rows + 1))
    skill = t.column("skill").to_numpy().copy()
    skill[bad_row - 1] = np.nan
    t = t.set_column(t.schema.get_field_index("skill"), "skill", pa.array(skill))
    path = tmp / "history.parquet"
    pq.write_table(t, path)
    return str(path)


def _parquet_twice(tmp: pathlib.Path) -> str:
    t = EXPECTED.slice(0, 2).drop(["organisation_id", "line"])
    t = t.append_column("skill", pa.array([1.0, 2.0]))
    path = tmp / "history.parquet"
    pq.write_table(t, path)
    return str(path)


def _days(days: list[int]) -> pa.Array:
    return pa.array(days, pa.int32()).cast(pa.date32())


_KILLED_WRITER = """
import os, sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("PRAGMA cache_size = 1")
con.execute("BEGIN IMMEDIATE")
con.execute("UPDATE reviews SET skill = skill + 1")
con.execute("INSERT INTO reviews SELECT * FROM reviews")
os.kill(os.getpid(), 9)
"""


def _hot_journal(tmp: pathlib.Path) -> str:
    """An SQLite database whose writer was killed in the middle of a change: its journal
    ("hot") still holds what rolls the change back."""
    path, _, _ = _sqlite("table")(tmp)
    subprocess.run([sys.executable, "-c", _KILLED_WRITER, path], check=False)
    assert os.path.getsize(path + "-journal") > 0
    return path


def _damaged_sqlite(tmp: pathlib.Path) -> str:
    path, _, _ = _sqlite("table")(tmp)
    data = bytearray(pathlib.Path(path).read_bytes())
    page = int.from_bytes(data[16:18], "big")
    for p in range(2, len(data) // page):       # every page after the schema page
        data[p * page: p * page + 12] = b"\xff" * 12
    pathlib.Path(path).write_bytes(bytes(data))
    return path


def _damaged_parquet(tmp: pathlib.Path) -> str:
    path, _, _ = _parquet("date32")(tmp)
    data = bytearray(pathlib.Path(path).read_bytes())
    data[len(data) // 3: len(data) // 3 + 2000] = b"\x00" * 2000
    pathlib.Path(path).write_bytes(bytes(data))
    return path


def _parquet_with(tmp: pathlib.Path, name: str, values: pa.Array) -> str:
    t = EXPECTED.slice(0, len(values)).drop(["organisation_id", "line"])
    t = t.set_column(t.schema.get_field_index(name), name, values)
    path = tmp / "history.parquet"
    pq.write_table(t, path)
    return str(path)


def _frame_with(name: str, values: list[Any]) -> Any:
    import pandas as pd
    df = pd.read_csv(SAMPLE, nrows=len(values))
    df[name] = pd.Series(values, dtype=object if any(isinstance(v, str) for v in values) else None)
    return df


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_name_file_line_and_column(case: tuple[Any, ...], tmp_path: pathlib.Path) -> None:
    name, build, kwargs, message = case
    source = build(tmp_path)
    with pytest.raises(ReplayInputError) as info:
        read_reviews(source, **kwargs)
    text = str(info.value).replace(str(tmp_path) + "/", "")
    if message is not None:
        assert text == message
    else:  # the cause comes from a library; the message still names the file
        expected_start = {
            "decimal comma": "history.csv:2: column 'skill': '52,2' is not a number",
            "bad gzip": "history.csv.gz: is not a readable gzip file (",
            "damaged sqlite": "history.db: is not a readable SQLite database (",
            "damaged parquet": "history.parquet: is not a readable Parquet file (",
            "not parquet": "history.parquet: is not a readable Parquet file (",
        }[name]
        if name == "decimal comma":
            source = _write(tmp_path / "history.csv", _doc(ROWS[:3], delimiter=";",
                                                           cell=lambda n, v: v.replace(".", ",") if n == "skill" else v))
            with pytest.raises(ReplayInputError) as info:
                read_reviews(source, **kwargs)
            text = str(info.value).replace(str(tmp_path) + "/", "")
        assert text.startswith(expected_start), text
        if name == "damaged sqlite":
            assert "malformed" in text or "not a database" in text


def test_allow_duplicates_keeps_both(tmp_path: pathlib.Path) -> None:
    path = _write(tmp_path / "twice.csv", _doc(ROWS + ROWS))
    with pytest.raises(ReplayInputError, match=r"twice.csv:3630: review 500011 of 2024-01-02 is given twice \(also at line 2\)"):
        read_reviews(path)
    got = read_reviews(path, allow_duplicates=True).table
    assert got.num_rows == 2 * len(ROWS)
    assert_same(got.slice(len(ROWS)), list(range(len(ROWS) + 2, 2 * len(ROWS) + 2)))


@pytest.mark.parametrize("kwargs, message", [
    ({"delimiter": ";;"}, "--delimiter ';;': the delimiter must be one ASCII character"),
    ({"encoding": "no-such-codec"}, "--encoding 'no-such-codec': unknown encoding"),
    ({"encoding": "utf-16"}, "--encoding 'utf-16': only encodings that write ASCII as ASCII"),
    ({"columns": {"rating": "x"}}, "--column rating=x: unknown column 'rating'"),
    ({"fmt": "xlsx"}, "unknown input format 'xlsx'"),
])
def test_usage_errors(kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(UsageError) as info:
        read_reviews(SAMPLE, **kwargs)
    assert str(info.value).startswith(message)


# --------------------------------------------------------------------------- initial scores


def test_initial_scores_csv_and_sqlite_agree(tmp_path: pathlib.Path) -> None:
    with open(SAMPLE_SCORES, newline="") as f:
        rows = list(csv.DictReader(f))
    expected = [("", int(r["to_member_id"]), dt.date.fromisoformat(r["date"]), float(r["skill"]),
                 float(r["teamwork"]), float(r["aggregate"])) for r in rows]
    got = read_initial_scores(SAMPLE_SCORES)
    assert got.table.schema == SCORE_SCHEMA
    names = ["organisation_id", "to_member_id", "date", "skill", "teamwork", "aggregate"]
    assert [tuple(r[n] for n in names) for r in got.table.to_pylist()] == expected
    assert got.table.column("line").to_pylist() == list(range(2, len(rows) + 2))
    db = tmp_path / "history.db"
    con = sqlite3.connect(db)
    con.execute("CREATE TABLE initial_scores(to_member_id, date, skill, teamwork, aggregate)")
    con.executemany("INSERT INTO initial_scores VALUES (?,?,?,?,?)",
                    [(e[1], e[2].isoformat(), *e[3:]) for e in expected])
    con.commit()
    con.close()
    assert _bits(read_initial_scores(db).table.drop(["line"])) == _bits(got.table.drop(["line"]))


@pytest.mark.parametrize("text, message", [
    ("to_member_id,date,skill,teamwork,aggregate\n5,2024-01-01,1,2,3\n6,2024-01-01,1,2,3\n5,2024-01-01,1,2,3\n",
     "init.csv:4: column 'to_member_id': member 5 has a second initial score (the first is at line 2)"),
    ("organisation_id,to_member_id,date,skill,teamwork,aggregate\na,5,2024-01-01,1,2,3\nb,5,2024-01-01,1,2,3\n"
     "b,5,2024-01-01,1,2,3\n",
     "init.csv:4: column 'to_member_id': member 5 of organisation 'b' has a second initial score "
     "(the first is at line 3)"),
    ("to_member_id,date,skill,teamwork,aggregate\n", "init.csv: has no initial scores"),
    ("to_member_id,date,skill,teamwork,aggregate\n5,2024-01-01,1,x,3\n", "init.csv:2: column 'teamwork': 'x' is not a number"),
])
def test_initial_score_refusals(text: str, message: str, tmp_path: pathlib.Path) -> None:
    (tmp_path / "init.csv").write_text(text)
    with pytest.raises(ReplayInputError) as info:
        read_initial_scores(tmp_path / "init.csv")
    assert str(info.value).replace(str(tmp_path) + "/", "") == message


def test_initial_scores_from_records() -> None:
    import velkor
    scores = [velkor.PeerRankScoreData(3, dt.date(2024, 1, 1), 1.5, -0.0, 2.0)]
    got = read_initial_scores(scores).table.to_pylist()[0]
    assert (got["to_member_id"], got["date"], struct.pack("<d", got["teamwork"])) == \
        (3, dt.date(2024, 1, 1), struct.pack("<d", -0.0))


# --------------------------------------------------------------------------- streams


def _bad_parquet_bytes(tmp: pathlib.Path) -> bytes:
    return pathlib.Path(_parquet_with(tmp, "skill", pa.array([1.0, float("inf")]))).read_bytes()


STREAMS: dict[str, tuple[Callable[[pathlib.Path], bytes], str | None]] = {
    # content: (its bytes, the refusal or None)
    "csv": (lambda tmp: SAMPLE.read_bytes(), None),
    "gzip csv": (lambda tmp: gzip.compress(SAMPLE.read_bytes()), None),
    "parquet": (_parquet_bytes, None),
    "sqlite": (_sqlite_bytes, None),
    "gzip csv, bad value": (lambda tmp: gzip.compress(f"{HEADER}\n{R1}\n{R2[:-4]}zz\n".encode()),
                            ":3: column 'aggregate': 'zz' is not a number"),
    "parquet, bad value": (_bad_parquet_bytes, ": row 2: column 'skill': inf (float) is not a finite number"),
    "empty": (lambda tmp: b"", ":1: is empty: no header line"),
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("kind", ["named FIFO", "pipe (/dev/fd/N, as <(...) gives)", "standard input"])
@pytest.mark.parametrize("content", STREAMS)
def test_streams_are_read_once_as_they_come(kind: str, content: str, tmp_path: pathlib.Path,
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    """A FIFO, a pipe or standard input is opened once and read from its start; a CSV
    stream (plain or gzip) is never copied to disk, a database or a Parquet file is copied
    into a temporary file that is gone afterwards, whether the read succeeds or not."""
    data, refusal = STREAMS[content]
    payload = data(tmp_path)
    spooled = content.startswith(("parquet", "sqlite"))
    spools = tmp_path / "tmp"
    if spooled:
        spools.mkdir()
    # A CSV stream needs no temporary folder at all.
    monkeypatch.setattr(tempfile, "tempdir", str(spools))
    pipe: tuple[int, int] | None = None
    if kind == "named FIFO":
        source = str(tmp_path / "reviews")
        os.mkfifo(source)
    elif kind.startswith("pipe"):
        pipe = os.pipe()
        source = f"/dev/fd/{pipe[0]}"
    else:
        pipe = os.pipe()
        source = "-"
        monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.FileIO(pipe[0], closefd=False)))

    def write() -> None:   # in pieces, as a slow writer would
        fd = os.open(source, os.O_WRONLY) if pipe is None else pipe[1]
        try:
            for at in range(0, len(payload), 4096):
                os.write(fd, payload[at:at + 4096])
        finally:
            os.close(fd)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    try:
        if refusal is None:
            got = read_reviews(source)
            assert_same(got.table)
        else:
            with pytest.raises(ReplayInputError) as info:
                read_reviews(source)
            shown = "<stdin>" if source == "-" else source
            assert str(info.value) == shown + refusal
    finally:
        writer.join(timeout=10)
        if pipe is not None:
            os.close(pipe[0])
    assert not writer.is_alive()
    if spooled:
        assert list(spools.iterdir()) == []


def test_the_last_date_is_read(tmp_path: pathlib.Path) -> None:
    last = (dt.date(9999, 12, 31) - dt.date(1970, 1, 1)).days
    for source in (_parquet_with(tmp_path, "date", _days([19724, last])),
                   _parquet_with(tmp_path, "date", pa.array([0, last * 86_400], pa.timestamp("s")))):
        got = read_reviews(source).table
        assert got.column("date").to_pylist()[-1] == dt.date(9999, 12, 31), source


def test_a_stream_is_bounded_like_a_decompression(tmp_path: pathlib.Path,
                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    endless = f"{HEADER}\n{R1}\n".encode() + b"\n" * (3 << 20)
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(endless)))
    with pytest.raises(ReplayInputError) as info:
        read_reviews("-", max_input_bytes=2 << 20)
    assert str(info.value) == ("<stdin>: holds more than 2 MiB, more than any review history; if it "
                               "really is one, raise the limit with --max-input-bytes (max_input_bytes=)")
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(endless)))
    assert read_reviews("-", max_input_bytes="4M").table.num_rows == 1
    # A file on disk is as large as it is: no limit.
    (tmp_path / "big.csv").write_bytes(endless)
    assert read_reviews(tmp_path / "big.csv", max_input_bytes=1 << 20).table.num_rows == 1


def _dead_pid() -> int:
    done = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    return int(done.stdout)


@pytest.mark.parametrize("name, owner, removed", [
    ("velkor-spool-{dead}-0123abcd", "gone", True),
    ("velkor-spool-{dead}-0123abcd", "gone, its lock still held", False),   # its run lives elsewhere
    ("velkor-spool-{live}-0123abcd", "alive", False),
    ("velkor-spool-{dead}-0123abcd.csv", "gone", False),                    # not a name of the tool's
    ("notes-{dead}", "gone", False),
])
def test_spools_of_runs_that_are_gone_are_removed(name: str, owner: str, removed: bool,
                                                  tmp_path: pathlib.Path) -> None:
    path = tmp_path / name.format(dead=_dead_pid(), live=os.getpid())
    path.write_bytes(b"PAR1 a copied stream")
    with open(path, "rb") as held:
        if "lock" in owner:
            fcntl.flock(held, fcntl.LOCK_EX)
        got = remove_stale_spools(str(tmp_path))
    assert got == ([str(path)] if removed else [])
    assert path.exists() is not removed


@pytest.mark.parametrize("text, message", [
    (f"{HEADER},note\n{R1},ok\n{R2},{'n' * 65}\n",
     "history.csv:3: column 'note': the field is 65 bytes long; a field may hold at most 64 bytes "
     "(64 bytes), more than any value of a review history"),
    (f"{HEADER},note\n{R1},ok\n{R2},{'n' * 5000}\n",
     "history.csv:3: column 'note': the field runs on for more than 4 KiB without a line end; a field "
     "may hold at most 64 bytes (64 bytes), more than any value of a review history"),
    (f"{HEADER},note\n{R1},ok\n{R2[:20]}{',' * 5000}\n", "history.csv:3: has more than 10 fields (the header has 10)"),
    (f"{HEADER},{'n' * 5000}\n{R1},ok\n",
     "history.csv:1: field 10 of the header line runs on for more than 4 KiB without a line end; a column "
     "name may hold at most 64 bytes: this is not a CSV header"),
    # A quote opened and never closed: the scan cannot tell the records apart, the csv module can.
    (f'{HEADER},note\n{R1},ok\n\n{R2},"open' + "\nand on" * 1000 + "\n",
     "history.csv:4: column 'note': the field is 7,005 bytes long; a field may hold at most 64 bytes "
     "(64 bytes), more than any value of a review history"),
    (f'{HEADER},note\n{R1},a 5" screen\n{R2},{"é" * 40}\n',
     "history.csv:3: column 'note': the field is 80 bytes long; a field may hold at most 64 bytes "
     "(64 bytes), more than any value of a review history"),
])
def test_fields_and_lines_beyond_the_limits(text: str, message: str, tmp_path: pathlib.Path,
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    """Refused naming the line (and the column), after reading no more than the limit."""
    import velkor_replay.inputs.csv as csv_input
    monkeypatch.setattr(csv_input, "FIELD_LIMIT", 64)
    monkeypatch.setattr(csv_input, "LINE_LIMIT", 4096)
    monkeypatch.setattr(csv_input, "_SCAN_BLOCK", 1000)
    monkeypatch.setattr(csv_input, "_RANGE_BYTES", 1000)
    (tmp_path / "history.csv").write_text(text)
    with pytest.raises(ReplayInputError) as info:
        read_reviews(tmp_path / "history.csv")
    assert str(info.value).replace(str(tmp_path) + "/", "") == message


# --------------------------------------------------------------------------- detection, imports


@pytest.mark.parametrize("name, head, fmt", [
    ("a.csv", b"", "csv"), ("a.csv.gz", b"", "csv"), ("a.tsv", b"", "csv"), ("a.db", b"", "sqlite"),
    ("a.parquet", b"", "parquet"), ("export", b"SQLite format 3\x00", "sqlite"), ("export", b"PAR1", "parquet"),
    ("export", b"date,cycle", "csv"),
])
def test_detect_format(name: str, head: bytes, fmt: str, tmp_path: pathlib.Path) -> None:
    (tmp_path / name).write_bytes(head)
    assert detect_format(tmp_path / name) == fmt


def test_plain_read_works_without_pandas() -> None:
    """Only a DataFrame needs pandas: with pandas not importable, files and Arrow tables still read."""
    code = ("import sys\n"
            "class NoPandas:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name.split('.')[0] == 'pandas':\n"
            "            raise ModuleNotFoundError(name)\n"
            "sys.meta_path.insert(0, NoPandas())\n"
            "import velkor_replay.inputs as i\n"
            "t = i.read_reviews(sys.argv[1])\n"
            "i.read_reviews(t.table.drop(['line', 'organisation_id']))\n"
            "i.read_initial_scores(sys.argv[2])\n")
    subprocess.run([sys.executable, "-c", code, str(SAMPLE), str(SAMPLE_SCORES)], check=True,
                   env={"PYTHONPATH": str(ROOT / "python")})
