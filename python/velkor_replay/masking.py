"""Passwords of connection strings, found and masked wherever text is shown.

A connection string is a URL (``postgresql://user:password@host/db``, any
scheme) or libpq's ``key=value`` form (``host=db password=secret``). Its
password is read with libpq's own parser (``psycopg.conninfo``, imported only
for text that looks like a connection string, and only where psycopg is
installed), so that what is masked is what the server would receive. On top
of that, and alone where psycopg is missing, a conservative rule masks
everything between the first ``:`` after the scheme's ``//`` and the last
``@`` (without psycopg: everything between ``//`` and that ``@``, user
included), and every ``password=`` value: a password that holds ``?``, ``#``,
an unencoded ``@``, ``:`` or ``/``, ``%`` or spaces, which libpq may read
otherwise than its owner meant, is masked whole all the same.

:func:`remember` notes the passwords of a string given to the tool (a target,
an input); :func:`mask` masks every connection string in a text and every
password noted, but never a password's letters inside another word (a
password ``p`` leaves "percent" as it is).
"""

from __future__ import annotations

import re
import threading
import urllib.parse

__all__ = ["MASK", "SECRET_KEYS", "conninfo_problem", "looks_like_conninfo", "mask", "mask_fragments",
           "mask_target", "remember", "remembered", "secrets_of", "without_password"]

MASK = "***"

#: ``scheme://`` at the start of a target.
_URL_START = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")
#: A URL inside a text: a scheme, ``://`` and what follows up to a blank.
_URL_IN_TEXT = re.compile(r"(?<![A-Za-z0-9+.-])[A-Za-z][A-Za-z0-9+.-]*://[^\s<>]*")
#: ``scheme://`` (or ``scheme:/``, ``scheme//``) at the start of a URL.
_SCHEME_SLASHES = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:?/+")
#: A key of a URL's query, as in ``?key=`` or ``&key=`` (percent-encoded or not).
_QUERY_KEY = re.compile(r"[?&]([^?&=]*)=")
#: The parameters of libpq's whose value is a secret: the password, the passphrase of the
#: client's key, the OAuth client's secret and the keys of SCRAM pass-through. Each is
#: masked wherever ``password`` is.
SECRET_KEYS = ("password", "sslpassword", "oauth_client_secret", "scram_client_key",
               "scram_server_key")
_SECRET_KEY = "(?:" + "|".join(SECRET_KEYS) + ")"
#: A ``password = value`` (or another secret) of libpq's key=value form: quoted
#: (backslash escapes) or bare.
_KV_PASSWORD = re.compile(r"(?i)(?<![A-Za-z0-9_])(" + _SECRET_KEY
                          + r"\s*=\s*)('(?:[^'\\]|\\.)*(?:'|$)|[^\s'][^\s]*)")
#: libpq's keywords, which make a ``key=value`` text a connection string.
_KEYWORDS = ("host", "hostaddr", "port", "dbname", "user", "password", "passfile", "service",
             "sslmode", "sslcert", "sslkey", "sslrootcert", "options", "application_name",
             "connect_timeout", "target_session_attrs", "channel_binding", "gssencmode",
             "krbsrvname", "load_balance_hosts", "require_auth", "requiressl", "sslpassword")
#: Every parameter of libpq's (as of PostgreSQL 18): one of them after a ``&`` ends the
#: ``password`` value before it.
_QUERY_KEYWORDS = frozenset(_KEYWORDS) | {
    "client_encoding", "fallback_application_name", "gssdelegation", "gsslib", "keepalives",
    "keepalives_count", "keepalives_idle", "keepalives_interval", "max_protocol_version",
    "min_protocol_version", "oauth_client_id", "oauth_client_secret", "oauth_issuer",
    "oauth_scope", "replication", "requirepeer", "scram_client_key", "scram_server_key",
    "ssl_max_protocol_version", "ssl_min_protocol_version", "sslcertmode", "sslcompression",
    "sslcrl", "sslcrldir", "sslkeylogfile", "sslnegotiation", "sslsni", "tcp_user_timeout"}
_KEY_VALUE = re.compile(r"(?i)(?:^|\s)(?:" + "|".join(_KEYWORDS) + r")\s*=")

_lock = threading.Lock()
_known: set[str] = set()


# --------------------------------------------------------------------------- finding passwords


def looks_like_conninfo(text: str) -> bool:
    """Whether ``text`` is written as a connection string of any kind (URL or key=value)."""
    return bool(_URL_START.match(text)) or bool(_KEY_VALUE.search(text)) \
        or conninfo_problem(text) is not None


def _is_password_key(key: str) -> bool:
    """Whether a URL's query key is libpq's ``password`` (or another of its
    :data:`SECRET_KEYS`) once decoded as libpq decodes it (``%70assword`` is ``password``)."""
    return urllib.parse.unquote(key).strip().lower() in SECRET_KEYS


def _query_password_spans(url: str, start: int) -> list[tuple[int, int]]:
    """The spans of the ``password`` values of a URL's query, each up to the next parameter
    of libpq's (``&sslmode=``) or else the end: a raw ``&`` or ``=`` of the password is
    still the password (libpq would read a piece of it as another parameter and may quote
    it in a message)."""
    spans: list[tuple[int, int]] = []
    for m in _QUERY_KEY.finditer(url, start):
        if not _is_password_key(m.group(1)):
            continue
        end = len(url)
        for n in _QUERY_KEY.finditer(url, m.end()):
            key = urllib.parse.unquote(n.group(1)).strip().lower()
            if n.group(0).startswith("&") and key in _QUERY_KEYWORDS:
                end = n.start()
                break
        spans.append((m.end(), end))
    return spans


def _url_spans(url: str, keep_user: bool) -> list[tuple[int, int]]:
    """The spans of the URL ``url`` that may hold a password, however it is read.

    Every reading's password is inside them: libpq's (the userinfo ends at the first
    ``@`` before a ``/``), Python's (at the last ``@`` of the netloc) and a person's,
    who may type ``@``, ``/``, ``?`` or ``#`` into a password unencoded: everything
    from the first ``:`` after ``//`` to the last ``@`` (but an ``@`` inside a
    ``password`` value of the query, which ends no userinfo), and every ``password``
    value of the query, its key decoded as libpq decodes it.
    """
    m = _SCHEME_SLASHES.match(url)
    start = m.end() if m else 0
    query = _query_password_spans(url, start)
    spans: list[tuple[int, int]] = list(query)
    at = len(url)
    while True:
        at = url.rfind("@", start, at)
        if at < 0 or not any(a <= at < b for a, b in query):
            break
    if at >= 0:
        colon = url.find(":", start, at)
        if keep_user and colon >= 0:
            spans.append((colon + 1, at))
        elif not keep_user and at > start:
            spans.append((start, at))
    return [(a, b) for a, b in spans if b > a]


def _kv_spans(text: str) -> list[tuple[int, int]]:
    return [m.span(2) for m in _KV_PASSWORD.finditer(text) if m.end(2) > m.start(2)]


def _for_libpq(target: str) -> bool:
    """Whether libpq would read ``target``: a PostgreSQL URL or the key=value form."""
    m = _URL_START.match(target)
    if m:
        return m.group(1).lower() in ("postgresql", "postgres")
    return bool(_KEY_VALUE.search(target))


def _libpq_secrets(target: str) -> set[str]:
    """The password, and every other secret of :data:`SECRET_KEYS`, that libpq reads from
    ``target`` (none: psycopg missing, or unreadable)."""
    if not _for_libpq(target):
        return set()
    try:
        from psycopg.conninfo import conninfo_to_dict
    except ImportError:
        return set()
    try:
        params = conninfo_to_dict(target)
    except Exception:  # noqa: BLE001 - a string libpq cannot read has no password for it
        return set()
    return {str(params[key]) for key in SECRET_KEYS if params.get(key)}


def _keep_user(target: str) -> bool:
    """Whether the user of a URL may be shown: always, except in a PostgreSQL URL where
    psycopg (libpq's parser) is missing, whose userinfo is masked whole."""
    m = _URL_START.match(target)
    if m is None or m.group(1).lower() not in ("postgresql", "postgres"):
        return True
    import importlib.util

    try:
        return importlib.util.find_spec("psycopg") is not None
    except (ImportError, ValueError):
        return False


def _spans(target: str) -> list[tuple[int, int]]:
    if _URL_START.match(target) or _SCHEME_SLASHES.match(target):
        return _url_spans(target, keep_user=_keep_user(target))
    spans = _kv_spans(target)
    if not spans and conninfo_problem(target) is not None:
        return _url_spans(target, keep_user=True)
    return spans


def secrets_of(target: str) -> set[str]:
    """Every form in which the password of ``target`` may be shown."""
    found: set[str] = set()
    for a, b in _spans(target):
        raw = target[a:b]
        found.add(raw)
        if raw.startswith("'") and raw.endswith("'") and len(raw) >= 2:
            found.add(re.sub(r"\\(.)", r"\1", raw[1:-1]))
    if looks_like_conninfo(target):
        found |= _libpq_secrets(target)
    for s in list(found):   # as written, decoded, encoded (the other way round too)
        for form in (s, urllib.parse.unquote(s)):
            found.add(form)
            encoded = urllib.parse.quote(form, safe="")
            found.add(encoded)
            found.add(re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), encoded))
    return {s for s in found if s and s != MASK}


def remember(*texts: object) -> None:
    """Note the passwords of every connection string among ``texts`` (others are ignored)."""
    for text in texts:
        if isinstance(text, str) and text and looks_like_conninfo(text):
            secrets = secrets_of(text)
            with _lock:
                _known.update(secrets)


def remembered() -> frozenset[str]:
    """The passwords noted so far."""
    with _lock:
        return frozenset(_known)


# --------------------------------------------------------------------------- masking


def _masked_spans(text: str, spans: list[tuple[int, int]]) -> str:
    out, last = [], 0
    for a, b in sorted(spans):
        if a < last:
            a = last
        if b <= a:
            continue
        out.append(text[last:a])
        out.append(MASK)
        last = b
    out.append(text[last:])
    return "".join(out)


def _is_word(c: str) -> bool:
    return c.isalnum() or c == "_"


def _replace_secret(text: str, secret: str) -> str:
    """``text`` with every occurrence of ``secret`` masked, except inside a longer word."""
    if not secret or secret not in text:
        return text
    out, i = [], 0
    while True:
        j = text.find(secret, i)
        if j < 0:
            out.append(text[i:])
            return "".join(out)
        end = j + len(secret)
        inside = (_is_word(secret[0]) and j > 0 and _is_word(text[j - 1])) or \
                 (_is_word(secret[-1]) and end < len(text) and _is_word(text[end]))
        out.append(text[i:j])
        out.append(secret if inside else MASK)
        i = end


def _mask_known(text: str, secrets: frozenset[str] | set[str], pieces: bool = True) -> str:
    for secret in sorted(secrets, key=len, reverse=True):   # a password never half replaced
        text = _replace_secret(text, secret)
    return _mask_pieces(text, secrets) if pieces else text


#: The shortest piece of a password that is masked on its own; a piece of digits alone
#: (which a number of a message may hold by chance) from :data:`DIGITS_PIECE`.
PIECE = 4
DIGITS_PIECE = 6


def _mask_pieces(text: str, secrets: frozenset[str] | set[str]) -> str:
    """``text`` with every piece of a password (:data:`PIECE` characters or more) masked,
    except inside a longer word: a parser that reads a password otherwise than its owner
    meant quotes a piece of it (``failed to resolve host 'ss-word@db'`` from
    ``hr:p@ss-word@db``)."""
    longer = [s for s in secrets if len(s) > PIECE]
    if not longer or len(text) < PIECE:
        return text
    starts = {s[i:i + PIECE] for s in longer for i in range(len(s) - PIECE + 1)}
    spans: list[tuple[int, int]] = []
    n, i = len(text), 0
    while i <= n - PIECE:
        if text[i:i + PIECE] not in starts or (i > 0 and _is_word(text[i - 1])
                                               and _is_word(text[i])):
            i += 1
            continue
        end = i + PIECE
        while end < n and any(text[i:end + 1] in s for s in longer):
            end += 1
        # A piece glued to the word after it is cut back to where it is not.
        while end - i >= PIECE and end < n and _is_word(text[end - 1]) and _is_word(text[end]):
            end -= 1
        if end - i < PIECE or (end - i < DIGITS_PIECE and text[i:end].isdigit()):
            i += 1
            continue
        spans.append((i, end))
        i = end
    return _masked_spans(text, spans) if spans else text


def _already_masked(piece: str) -> bool:
    """Whether a span found in a text is the mask itself, with the punctuation that ends
    the URL in a sentence (``password=***:``)."""
    return piece.startswith(MASK) and not piece[len(MASK):].strip(":;,.!)]}'\"")


def mask_target(target: str) -> str:
    """``target`` with its password masked, as shown in messages (a path comes back as it is).

    ``postgresql://hr:Qw?erty@db/x`` becomes ``postgresql://hr:***@db/x``;
    ``host=db password='a b'`` becomes ``host=db password=***``.
    """
    if not looks_like_conninfo(target):
        return target
    masked = _masked_spans(target, _spans(target))
    return _mask_known(masked, secrets_of(target))


def without_password(target: str) -> str:
    """``target`` with its password left out altogether (what may be recorded)."""
    if not looks_like_conninfo(target):
        return target
    masked = mask_target(target)
    masked = masked.replace(":" + MASK + "@", "@").replace(MASK + "@", "@")

    def drop(m: re.Match[str]) -> str:
        if not _is_password_key(m.group(2)):
            return m.group(0)
        return m.group(1) if m.group(1) == "?" and m.group(3) else ""

    masked = re.sub(r"([?&])([^?&=]*)=\*\*\*(?=(&)|$)", drop, masked)
    masked = masked.replace("?&", "?")
    masked = re.sub(r"(?i)(?<![A-Za-z0-9_])" + _SECRET_KEY + r"\s*=\s*\*\*\*\s*", "", masked)
    return masked


def mask(text: str, extra: set[str] | frozenset[str] = frozenset(), *,
         pieces: bool = True) -> str:
    """``text`` with the password of every connection string in it masked, and every
    password noted by :func:`remember` (and those of ``extra``) wherever it stands alone,
    and (``pieces``: for messages, where a parser may quote a piece of one) each piece of
    one of :data:`PIECE` characters or more."""
    if not text:
        return text
    text = _mask_known(text, remembered() | set(extra), pieces)

    def in_url(m: re.Match[str]) -> str:
        url = m.group(0)
        return _masked_spans(url, [(a, b) for a, b in _url_spans(url, keep_user=True)
                                   if not _already_masked(url[a:b])])

    text = _URL_IN_TEXT.sub(in_url, text)
    spans = [(a, b) for a, b in _kv_spans(text) if not text.startswith(MASK, a)]
    if spans:
        text = _masked_spans(text, spans)
    return text


def _occurrences(text: str, piece: str) -> list[int]:
    out, i = [], text.find(piece)
    while i >= 0:
        out.append(i)
        i = text.find(piece, i + 1)
    return out


def mask_fragments(message: str, target: str, secrets: set[str] | frozenset[str] = frozenset()
                   ) -> str:
    """``message`` (a parser's complaint about ``target``) with every quoted piece of
    ``target`` that overlaps its password masked: libpq quotes the token it could not
    read (``invalid percent-encoded token: "rd%1@host/db"``), which may be a piece of
    the password only."""
    spans = _spans(target) if looks_like_conninfo(target) else []

    def fix(m: re.Match[str]) -> str:
        piece = m.group(1)
        if not piece:
            return m.group(0)
        if len(piece) < PIECE and piece not in secrets and any(
                not any(a < k + len(piece) and b > k for a, b in spans)
                for k in _occurrences(target, piece)):
            return m.group(0)   # a short word of the URL's own ("=") that also stands outside
        i = target.find(piece)
        while i >= 0:
            j = i + len(piece)
            cut = [(max(a, i) - i, min(b, j) - i) for a, b in spans if a < j and b > i]
            if cut:
                return m.group(0).replace(piece, _masked_spans(piece, cut))
            i = target.find(piece, i + 1)
        if len(piece) >= 3 and any(piece in s for s in secrets):
            return m.group(0).replace(piece, MASK)
        return m.group(0)

    return re.sub(r'"([^"]*)"', fix, message)


# --------------------------------------------------------------------------- refusing


def conninfo_problem(text: str) -> str | None:
    """What makes ``text`` look like a connection string that lacks a known scheme, or None.

    ``postgresql//hr:pw@db`` (no colon), ``postgresql:/hr@db``, ``hr:pw@127.0.0.1``
    (no scheme at all) and libpq's ``host=db password=x`` are such strings; a
    name that starts with ``./`` or ``/`` is always a file.
    """
    if text.startswith(("./", "/", "../")) or _URL_START.match(text):
        return None
    if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*//", text):
        return "its scheme lacks the ':' before '//'"
    m = re.match(r"^(postgresql|postgres|sqlite):(?!//)", text, re.IGNORECASE)
    if m:
        return f"'{m.group(1)}:' is not followed by '//'"
    if re.match(r"^[^\s/:@]+:.*@[A-Za-z0-9.\-\[\]:%]+(?:[/?].*)?$", text, re.DOTALL):
        return "it has a user and password (user:password@host) but no scheme"
    if _KEY_VALUE.search(text):
        return "it is in libpq's key=value form"
    return None
