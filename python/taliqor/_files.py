"""Files and folders written whole or not at all, and inputs refused when they are no files.

Every temporary is created exclusively under a fresh name (tempfile.mkstemp,
tempfile.mkdtemp), so nothing planted at a predictable name beside the output
(a link, a FIFO) is ever opened or written through; the rename then replaces
whatever stood at the final name, a link included, without writing through it.
A folder (a normative database) is replaced by writing a new one beside it and
exchanging the two in one step, as taliqor-norms does (tools/norms/database.h).
"""
from __future__ import annotations

import ctypes
import errno
import os
import shutil
import signal
import stat
import sys
import tempfile
import threading
from contextlib import contextmanager
from pathlib import Path
from typing import Callable


def _readable_mode(fd: int) -> None:
    """The permissions an ordinary new file gets (mkstemp gives 0600)."""
    mask = os.umask(0)
    os.umask(mask)
    if hasattr(os, "fchmod"):
        os.fchmod(fd, 0o666 & ~mask)


def write_temporary(folder: Path, prefix: str, write, *, mtime: int | None = None) -> Path:
    """A new file in folder (prefix + random letters) holding what write(f) wrote.

    mtime dates it through its open file, never through a name.  A failure
    removes it again.
    """
    fd, temp = tempfile.mkstemp(prefix=prefix, dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            _readable_mode(f.fileno())
            if mtime is not None:
                os.utime(f.fileno() if os.utime in os.supports_fd else temp, (mtime, mtime))
    except BaseException:
        os.remove(temp)
        raise
    return Path(temp)


def write_atomic(path: Path | str, write, *, mtime: int | None = None) -> None:
    """Calls write(f) on a new temporary beside path, then renames it to path.

    A failure removes the temporary and leaves path as it was.
    """
    path = Path(path)
    temp = write_temporary(path.parent, "." + path.name[:200] + ".partial-", write, mtime=mtime)
    try:
        os.replace(temp, path)
    except BaseException:
        os.remove(temp)
        raise


def kind_of(mode: int) -> str:
    """What a file that is not a regular one is, as the taliqor command says it."""
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a plain file"


def require_recording_file(path: Path | str) -> None:
    """ValueError unless path (links followed) is a regular file.

    A FIFO would block the reader, a device such as /dev/zero never end, and
    the readers open a recording more than once: only a regular file allows that.
    """
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: no such file") from None
    if not stat.S_ISREG(st.st_mode):
        raise ValueError(f"{path} is not a regular file ({kind_of(st.st_mode)}): save the recording to a file first")


class FolderError(OSError):
    """A folder that cannot be replaced; the message names it and the fix."""


# A test hook, read as taliqor-norms reads it: steps of the folder swap at
# which the writing process kills itself ("kill-before-swap", "kill-after-swap",
# "kill-set-aside") or sends itself SIGTERM ("term-..."), and "no-exchange" for
# the path of systems without an atomic exchange.
_FAULTS = "TALIQOR_NORMS_TEST_FAULT"


def _fault_at(step: str) -> None:
    faults = os.environ.get(_FAULTS, "")
    if f"kill-{step}" in faults:
        os.kill(os.getpid(), signal.SIGKILL)
    if f"term-{step}" in faults:
        os.kill(os.getpid(), signal.SIGTERM)


_HELD = tuple(getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, n))


@contextmanager
def signals_deferred():
    """Ctrl-C, SIGTERM and SIGHUP wait until the block has ended, then act as they would have.

    Only the main thread can change signal handlers; elsewhere the block runs
    as it is.  A handler that raises (KeyboardInterrupt, a program's own stop)
    raises at the end of the block; the default action (SIGTERM's end of the
    process) takes place there.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []
    saved = {}
    try:
        for sig in _HELD:
            handler = signal.getsignal(sig)
            if handler in (signal.SIG_IGN, None):  # ignored, or set outside Python
                continue
            saved[sig] = handler
            signal.signal(sig, lambda signum, frame: caught.append(signum))
        yield
    finally:
        for sig, handler in saved.items():
            signal.signal(sig, handler)
        if caught:
            handler = saved[caught[0]]
            if handler == signal.SIG_DFL:
                signal.raise_signal(caught[0])
            else:
                handler(caught[0], None)


def _exchange(a: Path, b: Path) -> bool:
    """Swaps two folders in one step (Linux renameat2): True when done, False
    where the system or filesystem has no such exchange."""
    if not sys.platform.startswith("linux") or "no-exchange" in os.environ.get(_FAULTS, ""):
        return False
    renameat2 = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)
    if renameat2 is None:
        return False
    at_fdcwd, rename_exchange = -100, 2
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False
    raise FolderError(err, f"cannot replace {b}: {os.strerror(err)}")


def _carry(src: Path, dst: Path, shown: Path) -> None:
    """An entry of the earlier folder into the new one, never following a link:
    a file as a hard link (the same file; a copy where links fail), a link as a
    link, a folder entry by entry, a FIFO as a new FIFO."""
    st = os.lstat(src)
    if stat.S_ISLNK(st.st_mode):
        os.symlink(os.readlink(src), dst)
    elif stat.S_ISREG(st.st_mode):
        try:
            os.link(src, dst, follow_symlinks=False)
        except OSError:
            shutil.copy2(src, dst, follow_symlinks=False)
    elif stat.S_ISDIR(st.st_mode):
        os.mkdir(dst, stat.S_IMODE(st.st_mode))
        for entry in os.scandir(src):
            _carry(Path(entry.path), dst / entry.name, shown / entry.name)
    elif stat.S_ISFIFO(st.st_mode):
        os.mkfifo(dst, stat.S_IMODE(st.st_mode))
    else:
        raise FolderError(errno.EINVAL, f"{shown} is {kind_of(st.st_mode)}: a database folder is replaced whole, its "
                                        f"other entries carried into the new one, and this one cannot be; move it "
                                        f"out of the folder first")


def replace_folder(folder: Path | str, fill: Callable[[Path], None], replaced: Callable[[str], bool],
                   own: tuple[str, ...] = ()) -> Path:
    """Replaces folder as a whole, or not at all.

    fill(new) writes the new content into a fresh folder created beside folder,
    readable by its owner only until complete; every entry of the earlier
    folder for which replaced(name) is false is carried over (see _carry);
    then the two folders are exchanged in one step, so that folder holds the
    earlier content or the new, whole, at every instant.  Where the system has
    no atomic exchange, the earlier folder steps aside and the new one moves
    in: for that moment folder is absent, never mixed.  A folder that is a
    link is followed: the folder it names is replaced, the link kept.  What
    stands at a name in own must be a regular file (or nothing).

    Signals wait until it is done (signals_deferred).  An exception raised
    after the exchange (a deferred Ctrl-C or SIGTERM) carries the attribute
    database_written, the folder now holding the new content.
    """
    shown = Path(folder)
    if os.path.lexists(shown):
        if not os.path.exists(shown):
            raise FolderError(errno.ENOENT, f"{shown} is a link to nothing: point it at a folder, or name another")
        target = Path(os.path.realpath(shown))
        if not target.is_dir():
            raise FolderError(errno.ENOTDIR, f"{shown} is not a folder: name a folder for the database")
        for name in own:
            st = os.lstat(target / name) if os.path.lexists(target / name) else None
            if st is not None and not stat.S_ISREG(st.st_mode):
                raise FolderError(errno.EEXIST, f"{shown / name} is not a regular file: remove it or choose "
                                                "another folder")
        existed = True
    else:
        target = Path(os.path.abspath(shown))
        target.parent.mkdir(parents=True, exist_ok=True)
        existed = False
    swapped = False
    try:
        with signals_deferred():
            swapped = _replace(target, shown, fill, replaced, existed)
    except BaseException as e:
        if swapped:
            e.database_written = shown
        raise
    return shown


def _replace(target: Path, shown: Path, fill, replaced, existed: bool) -> bool:
    try:
        fresh = Path(tempfile.mkdtemp(prefix=f".{target.name[:200]}.new-", dir=target.parent))
    except OSError as e:
        raise FolderError(e.errno, f"cannot create a folder in {target.parent}: {e.strerror} (a database is "
                                   "replaced whole through a new folder beside it: make the folder writable, or "
                                   "write the database elsewhere)") from None
    try:
        fill(fresh)
        if existed:
            for entry in os.scandir(target):
                if not replaced(entry.name):
                    _carry(Path(entry.path), fresh / entry.name, shown / entry.name)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(fresh, stat.S_IMODE(os.stat(target).st_mode) if existed else 0o777 & ~mask)
    except BaseException:
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    _fault_at("before-swap")
    if not existed:
        try:
            os.rename(fresh, target)
        except OSError as e:
            shutil.rmtree(fresh, ignore_errors=True)
            raise FolderError(e.errno, f"cannot replace {shown}: {e.strerror}") from None
        return True
    try:
        exchanged = _exchange(fresh, target)
    except BaseException:
        shutil.rmtree(fresh, ignore_errors=True)
        raise
    if exchanged:
        earlier = fresh  # the earlier content now lies under the new folder's name
        _fault_at("after-swap")
    else:
        # No atomic exchange here: the earlier folder steps aside, then the new one moves in.
        earlier = Path(tempfile.mkdtemp(prefix=f".{target.name[:200]}.old-", dir=target.parent))
        try:
            os.rename(target, earlier)  # onto the empty folder just made for it
        except OSError as e:
            shutil.rmtree(fresh, ignore_errors=True)
            os.rmdir(earlier)
            raise FolderError(e.errno, f"cannot replace {shown}: {e.strerror}") from None
        _fault_at("set-aside")
        try:
            os.rename(fresh, target)
        except OSError as e:
            try:
                os.rename(earlier, target)
                where = ""
            except OSError:
                where = f"; the earlier database is in {earlier}: rename it back to {shown}"
            shutil.rmtree(fresh, ignore_errors=True)
            raise FolderError(e.errno, f"cannot replace {shown}: {e.strerror}{where}") from None
    # Entries added to the earlier folder while the new one was being written.
    for entry in os.scandir(earlier):
        if not replaced(entry.name) and not os.path.lexists(target / entry.name):
            try:
                os.rename(entry.path, target / entry.name)
            except OSError:
                pass
    shutil.rmtree(earlier, ignore_errors=True)
    return True
