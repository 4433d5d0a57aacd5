"""Output paths made safe, and files replaced all at once.

Every run checks its paths before anything is written (:func:`check_paths`):
no output may be an input or another output once links are resolved (the
same file under two names, through a symlink or a hard link, counts as the
same); an output may not be a directory (except an export folder the tool
wrote itself) or a special file (a FIFO, a device, a socket); a symlink given
as an output is followed, so the file it names is written and the link stays.

Files the tool writes are first written under a temporary name beside their
target and renamed onto it when complete (:class:`Pending`,
:func:`atomic_file`): a reader sees the old file or the new one, never a part.
A file that is replaced keeps its mode and, where the process may set it, its
owner. Temporary names look like ``.<name>.velkor-tmp-<pid>-<random>[.ext]``
(the target's suffix is kept so that writers that go by the suffix, such as
matplotlib, still see it); a run that fails removes its own, and a temporary
left by a run that was killed (SIGKILL, power loss) is removed by the next run
that writes beside it, once no process of that pid is alive
(:func:`clean_leftovers`).
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import re
import secrets
import shutil
import stat
import sys
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from .errors import StoreError, UsageError
from .signals import on_cleanup

__all__ = [
    "Pending",
    "atomic_file",
    "check_paths",
    "clean_leftovers",
    "digest",
    "exchange",
    "is_temp_name",
    "not_shown_ours",
    "pid_alive",
    "remove_live_temps",
    "temp_path",
]

#: Roles of outputs whose path names a folder (an export, a report) rather than a file.
FOLDER_ROLES = frozenset({"export", "report"})
#: Roles of outputs written in place (a database), never replaced by a rename.
IN_PLACE_ROLES = frozenset({"store"})

#: A temporary name of the tool (an SQLite file's journal and log files beside it too).
_TEMP = re.compile(
    r"^\.(?P<name>.+)\.velkor-(?P<kind>tmp|old)-(?P<pid>[0-9]+)-(?P<rand>[0-9a-f]{8})"
    r"(?P<ext>\.[^./]*)?(?:-journal|-wal|-shm)?$")


# --------------------------------------------------------------------------- temp names


def temp_path(target: str, kind: str = "tmp") -> str:
    """A new temporary name beside ``target`` (``kind`` "tmp" for what is being
    written, "old" for a replaced export on its way out)."""
    directory, name = os.path.split(target)
    ext = os.path.splitext(name)[1]
    if not re.fullmatch(r"\.[^./]*", ext or "-"):
        ext = ""
    return os.path.join(directory,
                        f".{name}.velkor-{kind}-{os.getpid()}-{secrets.token_hex(4)}{ext}")


def is_temp_name(name: str) -> bool:
    """Whether ``name`` (a file name, no folder) is one of the tool's temporary names."""
    return _TEMP.match(name) is not None


def shown_path(path: str) -> str:
    """``path`` as a user knows it: a temporary name in it becomes the name of its
    target (``out/.x.csv.velkor-tmp-1-ab12cd34.csv/scores.csv`` is ``out/x.csv/scores.csv``)."""
    parts = []
    for part in path.split(os.sep):
        m = _TEMP.match(part)
        parts.append(m.group("name") if m else part)
    return os.sep.join(parts)


def pid_alive(pid: int) -> bool:
    """Whether a process of ``pid`` may be alive (this one, or any that a signal could reach)."""
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # alive, someone else's
        return True
    except OSError:
        return True
    return True


def _remove(path: str) -> None:
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass


def clean_leftovers(target: str | os.PathLike[str]) -> list[str]:
    """Remove the temporaries that dead runs left beside ``target``; returns what was removed.

    Every temporary name of the tool in ``target``'s folder whose pid is no
    longer alive goes. One exception: when ``target`` itself is missing and a
    dead run left a replaced export of that name on its way out (``velkor-old``),
    that export is put back, since it is the last complete one.
    """
    target = os.fspath(target)
    directory, base = os.path.split(os.path.abspath(target))
    try:
        names = os.listdir(directory)
    except OSError:
        return []
    removed = []
    restore = None
    for name in sorted(names):
        m = _TEMP.match(name)
        if m is None or pid_alive(int(m.group("pid"))):
            continue
        path = os.path.join(directory, name)
        if (m.group("kind") == "old" and m.group("name") == base and restore is None
                and not os.path.lexists(os.path.join(directory, base))):
            restore = path
            continue
        _remove(path)
        removed.append(path)
    if restore is not None:
        os.rename(restore, os.path.join(directory, base))
    return removed


# Temporaries this process has made and not yet renamed or removed: what a
# signal handler's way out removes (remove_live_temps).
_LIVE: set[str] = set()
_LIVE_LOCK = threading.Lock()


def _track(path: str) -> None:
    with _LIVE_LOCK:
        _LIVE.add(path)


def _untrack(path: str) -> None:
    with _LIVE_LOCK:
        _LIVE.discard(path)


def remove_live_temps() -> None:
    """Remove every temporary this process made and has not renamed yet."""
    with _LIVE_LOCK:
        paths = sorted(_LIVE)
        _LIVE.clear()
    for path in paths:
        with contextlib.suppress(OSError):
            _remove(path)


on_cleanup(remove_live_temps)


# --------------------------------------------------------------------------- the tool's own files


def digest(path: str) -> str:
    """The SHA-256 of the file at ``path`` (hex), as a marker records it."""
    import hashlib

    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def not_shown_ours(folder: str, marker: str, digests: object,
                   own_name: Callable[[str], bool]) -> tuple[str, str] | None:
    """The first entry of ``folder`` (besides its ``marker``) that the tool cannot show it
    wrote, as a message names it, with why; None when each is the tool's own.

    A marker is only a file that anyone may write, so what it lists proves nothing: an
    entry is the tool's own only when its name is of the tool's own pattern
    (``own_name``), it is a regular file, and its content still has the SHA-256 that
    the marker records for it (``digests``: name -> hex). Anything else is someone
    else's, which no run removes.
    """
    table = digests if isinstance(digests, dict) else {}
    for entry in sorted(os.listdir(folder)):
        if entry == marker:
            continue
        path = os.path.join(folder, entry)
        mode = os.lstat(path).st_mode
        if stat.S_ISDIR(mode):
            return f"a folder {entry!r}", "which velkor-replay did not write"
        if not own_name(entry) or entry not in table:
            return repr(entry), "which velkor-replay did not write"
        if not stat.S_ISREG(mode):
            return repr(entry), "which is not a file velkor-replay wrote"
        try:
            same = digest(path) == table[entry]
        except OSError:
            same = False
        if not same:
            return repr(entry), "which has changed since velkor-replay wrote it"
    return None


# --------------------------------------------------------------------------- checking paths


@dataclass(frozen=True)
class _Path:
    role: str
    given: str
    real: str
    st: os.stat_result | None


def _file_path(value: Any, resolve: Callable[[str], str | None] | None) -> str | None:
    """The file named by an input or an output, or None (stdin, a frame, a database URL).

    A URL (``scheme://...``) names the file that ``resolve`` gives for it, or
    none without ``resolve``."""
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, str) or value in ("", "-"):
        return None
    if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", value):
        return resolve(value) if resolve is not None else None
    return value


def _labelled(items: Iterable[Any], default: str) -> list[tuple[str, Any]]:
    out = []
    for item in items:
        if isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], str):
            out.append((item[0], item[1]))
        else:
            out.append((default, item))
    return out


def _stat(path: str) -> os.stat_result | None:
    try:
        return os.stat(path)
    except FileNotFoundError:
        return None
    except NotADirectoryError:
        return None


def _kind(st: os.stat_result) -> str:
    mode = st.st_mode
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO (named pipe)"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "a special file"


def _same(a: _Path, b: _Path) -> bool:
    if a.st is not None and b.st is not None:
        return (a.st.st_dev, a.st.st_ino) == (b.st.st_dev, b.st.st_ino)
    return a.real == b.real


def _inside(inner: _Path, folder: _Path) -> bool:
    return inner.real.startswith(folder.real.rstrip(os.sep) + os.sep)


def _an(role: str) -> str:
    return ("an " if role[:1] in "aeiou" else "a ") + role


def _describe(p: _Path) -> str:
    return f"{p.role} {p.given}"


def check_paths(inputs: Sequence[Any], outputs: Sequence[tuple[str, Any]], *,
                resolve: Callable[[str], str | None] | None = None,
                check_folder: Callable[[str, str], None] | None = None) -> dict[str, str]:
    """Refuse a run whose paths would destroy an input or an output; returns where to write.

    ``inputs``: the files read (a path, or ``(label, path)`` for messages,
    e.g. ``("initial scores", "init.csv")``); anything that is not a path
    (``"-"``, a DataFrame, a list of reviews, a PostgreSQL URL) is skipped.
    ``outputs``: ``(role, path)`` pairs; the role names the output in
    messages and says how it is written: ``"store"`` is a database written in
    place (a regular file, or absent), ``"export"`` a folder that the tool
    replaces as a whole (absent, or an export folder the tool wrote, see
    :mod:`velkor_replay.exports`), any other role (``"plot"`` ...) a file
    replaced by a rename. A URL is the file that ``resolve(url)`` names (the
    store's ``sqlite:///path``, say); other URLs, and every URL without
    ``resolve``, are skipped. An existing folder given as a folder output is
    handed to ``check_folder(real_path, given_path)``, which raises when it is
    not a folder the run may replace (an export the tool wrote).

    Raises :class:`UsageError` (exit status 2), naming both paths, when an
    output is an input or another output after resolving symlinks (or is the
    same file through a hard link), when an input or an output lies inside an
    export folder of the run, when an output is a folder (a trailing ``/``, or
    an existing directory) or a special file, or when its parent is not a
    folder. Returns ``{role: path}``, each output's path with symlinks
    resolved: the file to open or rename onto, so that a symlink given as the
    output stays a symlink and the file it names is written.
    """
    ins = []
    for label, value in _labelled(inputs, "input"):
        path = _file_path(value, resolve)
        if path is None:
            continue
        real = os.path.realpath(path)
        ins.append(_Path(label, path, real, _stat(real)))
    outs: list[_Path] = []
    result: dict[str, str] = {}
    for role, value in outputs:
        path = _file_path(value, resolve)
        if path is None:
            continue
        folder = role in FOLDER_ROLES
        if not folder and (path.endswith(os.sep) or path.endswith("/")
                           or os.path.basename(path) in (".", "..")):
            raise UsageError(f"{role} {path} names a folder; give a file name")
        real = os.path.realpath(path)
        st = _stat(real)
        outs.append(_Path(role, path, real, st))
        result[role] = real

    for i, o in enumerate(outs):
        for p in ins:
            if _same(o, p):
                raise UsageError(f"the {_describe(o)} is the {_describe(p)}: "
                                 f"writing it would destroy the input; write elsewhere")
            if o.role in FOLDER_ROLES and _inside(p, o):
                raise UsageError(f"the {_describe(p)} is inside the {_describe(o)}, "
                                 f"which is replaced as a whole; move it or write elsewhere")
        for q in outs[:i]:
            if _same(o, q):
                raise UsageError(f"the {_describe(o)} is the {_describe(q)}: "
                                 f"give them different names")
            for inner, outer in ((o, q), (q, o)):
                if outer.role in FOLDER_ROLES and _inside(inner, outer):
                    raise UsageError(f"the {_describe(inner)} is inside the "
                                     f"{_describe(outer)}, which is replaced as a whole; "
                                     f"write it elsewhere")
    for o in outs:
        st, role, path = o.st, o.role, o.given
        folder = role in FOLDER_ROLES
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                if not folder:
                    raise UsageError(f"{role} {path} is a folder; give a file name")
            elif not stat.S_ISREG(st.st_mode):
                raise UsageError(f"{role} {path} is {_kind(st)}, not a regular file; "
                                 f"refusing to write to it")
            elif folder:
                raise UsageError(f"{role} {path} is a file; {_an(role)} is written as a "
                                 f"folder of that name: remove the file or give another name")
        pst = _nearest_existing(os.path.dirname(o.real))
        if pst is not None and not stat.S_ISDIR(pst[1].st_mode):
            raise UsageError(f"cannot write {role} {path}: {pst[0]} is not a folder")
        if folder and st is not None and check_folder is not None:
            check_folder(o.real, path)
    return result


def _nearest_existing(path: str) -> tuple[str, os.stat_result] | None:
    """The nearest existing path at or above ``path`` and its stat."""
    while True:
        try:
            return path, os.stat(path)
        except FileNotFoundError:
            up = os.path.dirname(path)
            if up == path:
                return None
            path = up
        except NotADirectoryError:
            up = os.path.dirname(path)
            if up == path:
                return None
            path = up


# --------------------------------------------------------------------------- writing


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _fsync_dir(directory: str) -> None:
    try:
        fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def fsync_path(path: str) -> None:
    """Flush a written file (or folder) to disk."""
    if os.path.isdir(path):
        _fsync_dir(path)
        return
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def keep_mode_and_owner(old: os.stat_result | None, new: str, *, folder: bool = False) -> None:
    """Give ``new`` the mode and owner of the file it replaces (``old``), or the
    mode a new file gets under the umask when there is none."""
    if old is None:
        os.chmod(new, (0o777 if folder else 0o666) & ~_umask())
        return
    if (old.st_uid, old.st_gid) != (os.stat(new).st_uid, os.stat(new).st_gid):
        try:
            os.chown(new, old.st_uid, old.st_gid)
        except PermissionError:
            # Only root may give a file away; the replacement is then the
            # running user's, as with any program that rewrites a file.
            with contextlib.suppress(PermissionError):
                os.chown(new, -1, old.st_gid)
    os.chmod(new, stat.S_IMODE(old.st_mode))  # after chown, which clears set-id bits


_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2
_renameat2: Any = None


def _load_renameat2() -> Any:
    global _renameat2
    if _renameat2 is None:
        fn: Any = False
        if sys.platform.startswith("linux"):
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                fn = libc.renameat2
                fn.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                               ctypes.c_uint]
                fn.restype = ctypes.c_int
            except (OSError, AttributeError):
                fn = False
        _renameat2 = fn
    return _renameat2


def exchange(a: str, b: str) -> bool:
    """Swap the paths ``a`` and ``b`` in one step (Linux ``renameat2(RENAME_EXCHANGE)``).

    Returns False when the system or the file system cannot (the caller then
    falls back to two renames); raises ``OSError`` on any other failure.
    """
    fn = _load_renameat2()
    if not fn:
        return False
    if fn(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False
    raise OSError(err, os.strerror(err), a, None, b)


def _move_over(tmp: str, target: str, *, folder: bool) -> None:
    """Put ``tmp`` in the place of ``target`` in one step; the old ``target``
    (a folder) is removed afterwards."""
    if not folder:
        os.replace(tmp, target)
        return
    if not os.path.lexists(target):
        os.rename(tmp, target)
        return
    if exchange(tmp, target):
        _remove(tmp)  # now the old export
        return
    # Two renames. Killed between them, the old export waits under its
    # "velkor-old" name and the next run puts it back (clean_leftovers).
    old = temp_path(target, "old")
    _track(old)
    os.rename(target, old)
    try:
        os.rename(tmp, target)
    except BaseException:
        os.rename(old, target)
        _untrack(old)
        raise
    _remove(old)
    _untrack(old)


class _Entry:
    __slots__ = ("target", "tmp", "folder", "old", "check")

    def __init__(self, target: str, tmp: str, folder: bool, old: os.stat_result | None,
                 check: Any) -> None:
        self.target, self.tmp, self.folder, self.old, self.check = target, tmp, folder, old, check


class Pending:
    """Files and folders written under temporary names and put in place together.

    :meth:`file` and :meth:`folder` give a temporary path beside a target;
    :meth:`commit` flushes each to disk, gives it the mode and owner of what
    it replaces and renames it onto its target (a folder is swapped in with
    one rename); :meth:`discard` removes them. As a context manager: commit on
    success, discard on any exception (Ctrl-C and SIGTERM included).
    Targets should be the resolved paths that :func:`check_paths` returns.
    Leftovers of dead runs beside each target are removed first.
    """

    def __init__(self) -> None:
        self._entries: list[_Entry] = []
        self._made_dirs: list[str] = []

    def __enter__(self) -> Pending:
        return self

    def __exit__(self, kind: Any, exc: Any, tb: Any) -> None:
        if kind is None:
            self.commit()
        else:
            self.discard()

    def _prepare(self, target: str) -> str:
        target = os.path.abspath(os.fspath(target))
        directory = os.path.dirname(target)
        missing = []
        d = directory
        while not os.path.isdir(d):
            missing.append(d)
            d = os.path.dirname(d)
        os.makedirs(directory, exist_ok=True)
        self._made_dirs.extend(reversed(missing))
        clean_leftovers(target)
        return target

    def file(self, target: str | os.PathLike[str]) -> str:
        """A temporary file path for ``target`` (the file is created empty)."""
        target = self._prepare(os.fspath(target))
        tmp = temp_path(target)
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.close(fd)
        _track(tmp)
        self._entries.append(_Entry(target, tmp, False, None, None))
        return tmp

    def folder(self, target: str | os.PathLike[str], check: Any = None) -> str:
        """A new empty temporary folder for ``target``; ``check(target)``, if
        given, is called again just before the swap (to refuse a folder that
        is no longer the tool's)."""
        target = self._prepare(os.fspath(target))
        tmp = temp_path(target)
        os.mkdir(tmp, 0o700)
        _track(tmp)
        self._entries.append(_Entry(target, tmp, True, None, check))
        return tmp

    def commit(self) -> None:
        """Put every temporary in place; on a failure the rest are discarded."""
        try:
            for e in self._entries:
                if e.folder:
                    for name in os.listdir(e.tmp):
                        fsync_path(os.path.join(e.tmp, name))
                fsync_path(e.tmp)
            # Once the first rename is near, a signal no longer stops the run, so
            # that the outputs are never left half in place.
            from .signals import hold
            hold()
            for e in self._entries:
                if e.check is not None:
                    e.check(e.target)
                try:
                    old = os.stat(e.target)
                except FileNotFoundError:
                    old = None
                if old is not None and not e.folder and not stat.S_ISREG(old.st_mode):
                    raise StoreError(f"cannot write {e.target}: it is now {_kind(old)}, "
                                     f"not a regular file; refusing to replace it")
                keep_mode_and_owner(old, e.tmp, folder=e.folder)
                _move_over(e.tmp, e.target, folder=e.folder)
                _untrack(e.tmp)
                _fsync_dir(os.path.dirname(e.target))
                e.tmp = ""
        except BaseException:
            self.discard()
            raise
        self._entries.clear()
        self._made_dirs.clear()

    def discard(self) -> None:
        """Remove every temporary not yet in place (and the folders made for them)."""
        for e in self._entries:
            if e.tmp:
                with contextlib.suppress(OSError):
                    _remove(e.tmp)
                _untrack(e.tmp)
        self._entries.clear()
        for d in reversed(self._made_dirs):
            with contextlib.suppress(OSError):
                os.rmdir(d)  # only if still empty
        self._made_dirs.clear()


@contextlib.contextmanager
def atomic_file(target: str | os.PathLike[str]) -> Iterator[str]:
    """Write one file all at once: yields a temporary path beside ``target``
    (same suffix) to write to; on success it is flushed and renamed onto
    ``target`` keeping the mode and owner of the file it replaces, on any
    exception it is removed."""
    with Pending() as pending:
        yield pending.file(target)
