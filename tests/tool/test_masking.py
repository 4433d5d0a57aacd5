"""Passwords of connection strings never shown: read as libpq reads them, masked in every
message, progress line and traceback whatever they hold, never inside other words; and a
connection string without a known scheme refused rather than made a file of."""

from __future__ import annotations

import html
import pathlib
import secrets
import socket
import sys
import traceback
import urllib.parse

import pytest

from conftest import ROOT

from velkor_replay import cli
from velkor_replay.masking import (SECRET_KEYS, conninfo_problem, mask, mask_target, remember,
                                   without_password)

SAMPLE = ROOT / "data" / "sample_reviews.csv"

# (case, password, how the URL writes it: "raw" where libpq reads it as it is)
HOSTILE = [
    ("question mark", "Qw?erty12", "raw"),
    ("hash", "p#ss#wd", "raw"),
    ("quotes", "it's\"q", "raw"),
    ("at colon slash percent", "p@ss:w/rd%1", "encoded"),
    ("spaces", "a b  c", "encoded"),
    ("percent sign", "100%", "encoded"),
    ("encoded-looking", "s3cr%40t", "encoded"),
    ("one letter", "p", "raw"),
    ("every delimiter", 'a@b:c/d?e#f&g=h%i"j k-Secret9', "encoded"),
    ("at, then hyphen", "p@ss-Secret1", "encoded"),
]
IDS = [c[0] for c in HOSTILE]


@pytest.fixture(autouse=True)
def _passwords_noted_here_stay_here(monkeypatch: pytest.MonkeyPatch) -> None:
    # The passwords a process has been given are noted for good; each test here
    # starts without any, and leaves none to the tests after it.
    from velkor_replay import masking

    monkeypatch.setattr(masking, "_known", set())


def _written(password: str, how: str) -> str:
    return password if how == "raw" else urllib.parse.quote(password, safe="")


def _forms(password: str) -> set[str]:
    """The password as it may leak: as it is, percent-encoded, and its longer pieces."""
    forms = {password, urllib.parse.quote(password, safe="")}
    if len(password) > 4:
        forms |= {part for part in password.replace(" ", "@").replace(":", "@").split("@")
                  if len(part) > 3}
    return forms


def _assert_hidden(password: str, *texts: str) -> None:
    for text in texts:
        # No piece of six characters, of the password as it is or as it is encoded.
        for written in (password, urllib.parse.quote(password, safe="")):
            for i in range(len(written) - 5):
                assert written[i:i + 6] not in text, (written[i:i + 6], text)
        for form in _forms(password):
            if len(form) == 1:   # a one-letter password: never standing alone
                words = text.replace(":", " ").replace("@", " ").replace("/", " ").split()
                assert form not in words, text
            else:
                assert form not in text, (form, text)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _run(argv: list[str], capsys: pytest.CaptureFixture[str]) -> tuple[int, str, str]:
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


# --------------------------------------------------------------------------- the parser's view


@pytest.mark.parametrize(("password", "how"), [c[1:] for c in HOSTILE], ids=IDS)
def test_every_form_of_a_connection_string_is_masked(password: str, how: str) -> None:
    url = f"postgresql://hr:{_written(password, how)}@db.example.com:5432/analytics"
    assert mask_target(url) == "postgresql://hr:***@db.example.com:5432/analytics"
    query = f"postgresql://hr@db/x?sslmode=require&password={urllib.parse.quote(password)}"
    assert mask_target(query) == "postgresql://hr@db/x?sslmode=require&password=***"
    # A key written as libpq decodes it: a password all the same, left out where recorded.
    key = f"postgresql://hr@db/x?%70assword={urllib.parse.quote(password)}&sslmode=require"
    assert mask_target(key) == "postgresql://hr@db/x?%70assword=***&sslmode=require"
    assert without_password(key) == "postgresql://hr@db/x?sslmode=require"
    # Typed raw into the query, up to the next parameter of libpq's ("#" starts no fragment).
    assert mask_target(f"postgresql://hr@db/x?password={password}&sslmode=require") == \
        "postgresql://hr@db/x?password=***&sslmode=require"
    quoted = password.replace("\\", "\\\\").replace("'", "\\'")
    kv = f"host=db user=hr password='{quoted}' dbname=x"
    assert mask_target(kv) == "host=db user=hr password=*** dbname=x"
    # The other secrets libpq takes (the client key's passphrase, ...) are passwords too.
    for key in SECRET_KEYS:
        for written in (key, "%" + format(ord(key[0]), "x") + key[1:]):
            other = f"postgresql://hr@db/x?{written}={urllib.parse.quote(password)}&sslmode=require"
            assert mask_target(other) == f"postgresql://hr@db/x?{written}=***&sslmode=require"
            assert without_password(other) == "postgresql://hr@db/x?sslmode=require"
            raw_other = f"postgresql://hr@db/x?{written}={password}&sslmode=require"
            assert mask_target(raw_other) == f"postgresql://hr@db/x?{written}=***&sslmode=require"
        kv_other = f"host=db user=hr {key}='{quoted}' dbname=x"
        assert mask_target(kv_other) == f"host=db user=hr {key}=*** dbname=x"
        assert without_password(kv_other) == "host=db user=hr dbname=x"
    # Unencoded, as people type them: masked whole all the same.
    raw = f"postgresql://hr:{password}@db/x"
    assert mask_target(raw) == "postgresql://hr:***@db/x"
    _assert_hidden(password, mask_target(raw))
    if " " not in password:   # found in any text, given or not
        _assert_hidden(password, mask(f"error: {raw}: refused"))
    remember(raw)             # given to the tool: masked wherever it stands
    _assert_hidden(password, mask(f"error: '{raw}': refused; {password}; {password}-x; "
                                  f"({urllib.parse.quote(password, safe='')})"))


def test_masking_never_reaches_inside_other_words() -> None:
    remember("postgresql://hr:p@db/x", "postgresql://hr:cent@db/x")
    text = "p: invalid percent-encoded token in postgresql://hr:p@db/x (p, cent, percent)"
    assert mask(text) == ("***: invalid percent-encoded token in postgresql://hr:***@db/x "
                          "(***, ***, percent)")
    assert mask("no connection strings, 100% plain text: a=b") == \
        "no connection strings, 100% plain text: a=b"
    # A piece of a password (which a parser may quote) is masked, but not inside a word,
    # nor the few digits of one that a number holds by chance, nor in results.
    remember("postgresql://hr:pw-601f0358a18b19401de6@db/x")
    assert mask("failed to resolve host '0358a18b19@db'") == "failed to resolve host '***@db'"
    assert mask("skill 44.9401, 1940 reviews, x601f0358a18by") == \
        "skill 44.9401, 1940 reviews, x601f0358a18by"
    assert mask("host '0358a18b19@db'", pieces=False) == "host '0358a18b19@db'"


def test_without_psycopg_the_whole_userinfo_is_masked(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "psycopg", None)
    monkeypatch.setitem(sys.modules, "psycopg.conninfo", None)
    assert mask_target("postgresql://hr:p@ss:w/rd@db/x") == "postgresql://***@db/x"
    assert mask_target("postgresql://hr@db/x?password=a%20b") == "postgresql://***@db/x?password=***"
    assert mask_target("host=db password='a b' user=x") == "host=db password=*** user=x"


# --------------------------------------------------------------------------- the command line


@pytest.mark.parametrize("shape", ["userinfo", "query, the key encoded",
                                   "query, an sslpassword too"])
@pytest.mark.parametrize(("password", "how"), [c[1:] for c in HOSTILE], ids=IDS)
def test_hostile_passwords_on_a_real_server(pg_server, pg_url: str, password: str, how: str,
                                            shape: str, tmp_path: pathlib.Path,
                                            capsys: pytest.CaptureFixture[str]) -> None:
    # A role with the password: the build, an append and a run with a wrong password
    # show it nowhere, and the other words of every line are as they were; a report of
    # the store holds it in no page.
    import psycopg

    import velkor_replay

    role = "hr_" + secrets.token_hex(4)
    db = urllib.parse.urlsplit(pg_url).path.lstrip("/")
    with psycopg.connect(pg_url, autocommit=True) as conn:
        conn.execute(psycopg.sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(
            psycopg.sql.Identifier(role), psycopg.sql.Literal(password)))
        conn.execute(psycopg.sql.SQL("ALTER DATABASE {} OWNER TO {}").format(
            psycopg.sql.Identifier(db), psycopg.sql.Identifier(role)))
        conn.execute(psycopg.sql.SQL("ALTER SCHEMA public OWNER TO {}").format(
            psycopg.sql.Identifier(role)))
    port = urllib.parse.urlsplit(pg_url).port

    # (without SSL, libpq reads the key's passphrase and has no use for it)
    passphrase = "K3y-" + password[::-1]

    def url_of(pw: str) -> str:
        if shape == "userinfo":
            return f"postgresql://{role}:{_written(pw, how)}@127.0.0.1:{port}/{db}"
        if shape == "query, an sslpassword too":
            return (f"postgresql://{role}@127.0.0.1:{port}/{db}?sslmode=disable&sslpassword="
                    f"{urllib.parse.quote(passphrase)}&password={urllib.parse.quote(pw)}")
        return f"postgresql://{role}@127.0.0.1:{port}/{db}?%70assword={urllib.parse.quote(pw)}"

    url = url_of(password)
    store = {"userinfo": f"postgresql://{role}:***@127.0.0.1:{port}/{db}",
             "query, an sslpassword too": f"postgresql://{role}@127.0.0.1:{port}/{db}"
                                          "?sslmode=disable&sslpassword=***&password=***",
             }.get(shape, f"postgresql://{role}@127.0.0.1:{port}/{db}?%70assword=***")
    shown = f"{store} (schema public)"
    status, out, err = _run([str(SAMPLE), "--bounds", "0", "100", "--progress", "-o", url],
                            capsys)
    assert status == 0, err
    assert out.splitlines()[-1] == f"Built {shown}: 3628 new reviews."
    assert f"velkor-replay: writing {shown} ..." in err
    _assert_hidden(password, out, err)
    _assert_hidden(passphrase, out, err)
    status, out, err = _run([str(SAMPLE), "--append", "-o", url], capsys)
    assert status == 0 and out == f"Nothing new: all 3628 reviews are already in {shown}; " \
                                  "the store is unchanged.\n", err
    status, out, err = _run(["show", url, "ranking", "--format", "csv"], capsys)
    assert status == 0, err
    _assert_hidden(password, out, err)
    if shape != "userinfo":
        velkor_replay.write_report(url, tmp_path / "report", workers=1)
        pages = [p.read_text(encoding="utf-8") for p in (tmp_path / "report").iterdir()]
        assert any(html.escape(store) in page for page in pages)
        # (the pages' own text, their styles say "100%")
        for secret in (password, passphrase):
            _assert_hidden(secret, *(line for page in pages for line in page.splitlines()
                                     if "postgresql" in line))
    status, out, err = _run([str(SAMPLE), "--append", "-o", url_of(password + "x")], capsys)
    assert status == 1 and out == "" and err.count("\n") == 1, err
    assert err.startswith(f"velkor-replay: error: {store}: cannot connect to the database: ")
    assert "password authentication failed" in err
    _assert_hidden(password, err)
    _assert_hidden(password + "x", err)


# (case, URL with PW for the password as typed and PORT for a port nobody listens on,
#  how messages name it; where it is given)
SHAPES = [
    ("userinfo", "postgresql://hr:PW@127.0.0.1:PORT/db", "postgresql://hr:***@127.0.0.1:",
     ("output", "input", "initial scores")),
    ("query", "postgresql://hr@127.0.0.1:PORT/db?password=PW", "/db?password=***", ("output",)),
    ("query, the key encoded", "postgresql://hr@127.0.0.1:PORT/db?sslmode=disable&%70assword=PW",
     "?sslmode=disable&%70assword=***", ("output",)),
    ("host that cannot be found", "postgresql://hr:PW@no-such-host.invalid/db",
     "postgresql://hr:***@no-such-host.invalid/db", ("output",)),
    ("sslpassword", "postgresql://hr@127.0.0.1:PORT/db?sslpassword=PW&sslmode=prefer",
     "/db?sslpassword=***&sslmode=prefer", ("output",)),
    ("sslpassword, the key encoded", "postgresql://hr@127.0.0.1:PORT/db?ssl%70assword=PW",
     "/db?ssl%70assword=***", ("output",)),
    ("oauth_client_secret", "postgresql://hr@127.0.0.1:PORT/db?oauth_client_secret=PW",
     "/db?oauth_client_secret=***", ("output",)),
]
UNUSABLE = [(shape, url, shown, where, password)
            for shape, url, shown, wheres in SHAPES for where in wheres
            for _, password, _ in HOSTILE]
UNUSABLE_IDS = [f"{shape}-{where}-{case}" for shape, _, _, wheres in SHAPES for where in wheres
                for case, _, _ in HOSTILE]


@pytest.mark.parametrize(("shape", "url", "shown", "where", "password"), UNUSABLE,
                         ids=UNUSABLE_IDS)
def test_hostile_passwords_in_urls_that_cannot_be_used(
        tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch,
        capsys: pytest.CaptureFixture[str], shape: str, url: str, shown: str, where: str,
        password: str) -> None:
    # Unencoded (libpq reads some of them otherwise, or not at all, and may quote a piece
    # of one as a host, a port or a token) and with nothing listening: one line, exit 1
    # or 2, no piece of the password, no file made of the URL.
    monkeypatch.chdir(tmp_path)
    url = url.replace("PW", password).replace("PORT", str(_free_port()))
    argv = {"output": [str(SAMPLE), "--wait", "0", "-o", url],
            "input": [url, "-o", "s.sqlite"],
            "initial scores": [str(SAMPLE), "--initial-scores", url, "-o", "s.sqlite"]}[where]
    status, out, err = _run(["--bounds", "0", "100", *argv], capsys)
    assert status == (2 if where != "output" else status) and status in (1, 2), err
    assert out == "" and err.count("\n") == 1 and err.startswith("velkor-replay: error: ")
    assert shown in err, err
    _assert_hidden(password, err)
    if where == "output" and shape == "userinfo" and password in ("p@ss:w/rd%1", "100%"):
        # libpq's own words about the URL stay whole, the piece of the password it quotes not
        assert ": not a usable PostgreSQL URL: invalid percent-encoded token: \"***" in err, err
    assert list(tmp_path.iterdir()) == []


MALFORMED = [
    # (case, target with PW for the password, words of the message)
    ("scheme without colon", "postgresql//hr:PW@127.0.0.1/db", "lacks the ':' before '//'"),
    ("single slash", "postgresql:/hr:PW@127.0.0.1/db", "is not followed by '//'"),
    ("no scheme", "hr:PW@127.0.0.1", "but no scheme"),
    ("no scheme with port and db", "hr:PW@127.0.0.1:5432/db", "but no scheme"),
    ("key=value", "host=127.0.0.1 user=hr password=PW", "key=value form"),
    ("key=value quoted", "host=127.0.0.1 password='PW' dbname=x", "key=value form"),
    ("key=value sslpassword", "host=127.0.0.1 sslpassword='PW' dbname=x", "key=value form"),
    ("sqlite with a user", "sqlite://user:PW@host/x.sqlite", "an SQLite URL is sqlite:///"),
    ("sqlite path like a URL", "sqlite:///hr:PW@127.0.0.1", "but no scheme"),
]


@pytest.mark.parametrize(("password", "how"), [c[1:] for c in HOSTILE if c[2] == "raw"
                                               or " " not in c[1]],
                         ids=[c[0] for c in HOSTILE if c[2] == "raw" or " " not in c[1]])
@pytest.mark.parametrize(("target", "words"), [c[1:] for c in MALFORMED],
                         ids=[c[0] for c in MALFORMED])
def test_a_connection_string_without_a_known_scheme_is_refused(
        tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch,
        capsys: pytest.CaptureFixture[str], target: str, words: str, password: str,
        how: str) -> None:
    monkeypatch.chdir(tmp_path)
    if "'" in target:
        password = password.replace("\\", "\\\\").replace("'", "\\'")
    given = target.replace("PW", password)
    for argv in ([str(SAMPLE), "-o", given], [str(SAMPLE), "--append", "-o", given],
                 [given, "-o", "s.sqlite"]):
        status, out, err = _run(argv, capsys)
        assert status == 2 and out == "" and err.count("\n") == 1, err
        assert words in err or "looks like a database connection string" in err, err
        _assert_hidden(password, err)
        assert list(tmp_path.iterdir()) == []
    # Written as a path, such a name is a file like any other.
    assert conninfo_problem("./" + given) is None


def test_an_unexpected_failure_shows_no_password_in_its_traceback(
        monkeypatch: pytest.MonkeyPatch, tmp_path: pathlib.Path) -> None:
    url = "postgresql://hr:Qw?erty12@127.0.0.1/db"

    def broken(args: object) -> int:
        try:
            raise OSError(13, f"refused by {url}", url)
        except OSError as exc:
            raise RuntimeError(f"could not go on with {url}") from exc

    monkeypatch.setattr(cli, "_main", broken)
    with pytest.raises(RuntimeError) as caught:
        cli.main([str(SAMPLE), "-o", url])
    text = "".join(traceback.format_exception(caught.value))
    assert "Qw?erty12" not in text and "postgresql://hr:***@127.0.0.1/db" in text
    assert "refused by" in text and "could not go on with" in text


def test_whatever_the_command_prints_is_masked(monkeypatch: pytest.MonkeyPatch,
                                               capsys: pytest.CaptureFixture[str]) -> None:
    # The last safety net: a line that names the target as given, on either stream.
    url = "postgresql://hr:p@ss w#rd@127.0.0.1/db"

    def chatty(args: object) -> int:
        print(f"made {url} in percent", flush=True)
        print(f"velkor-replay: note: {args.output!r} (p@ss w#rd)", file=sys.stderr)  # type: ignore[attr-defined]
        return 0

    monkeypatch.setattr(cli, "_main", chatty)
    status, out, err = _run([str(SAMPLE), "-o", url], capsys)
    assert status == 0
    assert out == "made postgresql://hr:***@127.0.0.1/db in percent\n"
    assert err == "velkor-replay: note: 'postgresql://hr:***@127.0.0.1/db' (***)\n"


def test_a_message_is_masked_before_its_blanks_are_squeezed_or_it_is_cut(
        capsys: pytest.CaptureFixture[str]) -> None:
    from velkor_replay.store.postgres import PostgresBackend

    password = "a b  c"
    backend = PostgresBackend()
    backend._secrets = {password}
    backend._target = f"postgresql://hr:{urllib.parse.quote(password)}@db/x"
    for text in (f"server said: password\n  {password}  was refused", "x" * 285 + f" {password} z"):
        cause = backend._cause(Exception(text))
        assert "\n" not in cause and "a b" not in cause and "***" in cause, cause
    remember(backend._target)
    assert cli._fail(f"refused: {password}\n(again {password})", 1) == 1
    assert capsys.readouterr().err == "velkor-replay: error: refused: *** (again ***)\n"
