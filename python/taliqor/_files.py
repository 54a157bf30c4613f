"""Files and folders written whole or not at all, and inputs refused when they are no files.

Every temporary is created exclusively under a fresh name (tempfile.mkstemp,
tempfile.mkdtemp), so nothing planted at a predictable name beside the output
(a link, a FIFO) is ever opened or written through; the rename then replaces
whatever stood at the final name, a link included, without writing through it.
A normative database folder is replaced whole by the writer taliqor-norms
uses, through the tools library (normdb.write_database).
"""
from __future__ import annotations

import os
import signal
import stat
import tempfile
import threading
from contextlib import contextmanager
from pathlib import Path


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
