"""Loading the built library through ctypes, as a host program does.

The library finds its normative database in TQNORM beside its own file.  To
score against a database of our choosing (the identity database of the norm
builder, or a freshly built one), a private copy of the library is placed in
a temporary folder next to that database and loaded from there; the copy has
its own file identity, so the loader keeps its state apart from any other
copy in the same process.
"""
from __future__ import annotations

import atexit
import ctypes
import os
import shutil
import tempfile
import threading
from pathlib import Path

from .normdb import NormDatabase, stamp_dates, write_database

_REPO = Path(__file__).resolve().parents[2]
VARIANTS = (2, 4, 19)


def default_library_path() -> Path:
    """TALIQOR_LIBRARY, else build/bin/libtaliqor.so in the repository."""
    env = os.environ.get("TALIQOR_LIBRARY")
    return Path(env) if env else _REPO / "build" / "bin" / "libtaliqor.so"


class Library:
    """The nine entry points of one loaded copy of the library.

    The library has no locks: one call at a time per loaded copy.
    """

    def __init__(self, path: Path | str):
        self.path = Path(path).resolve()
        if not self.path.is_file():
            raise FileNotFoundError(f"taliqor library not found: {self.path} (set TALIQOR_LIBRARY)")
        self._dll = ctypes.CDLL(str(self.path))
        self.initial, self.compute, self.final = {}, {}, {}
        vp, i32 = ctypes.c_void_p, ctypes.c_int32
        for n in VARIANTS:
            f = getattr(self._dll, f"Taliqor_{n}Ch_Initial")
            f.argtypes = [ctypes.c_int8, i32, vp, i32, ctypes.c_float, ctypes.c_int8, ctypes.c_uint8]
            f.restype = i32
            self.initial[n] = f
            f = getattr(self._dll, f"Taliqor_{n}Ch_ComputeOutput")
            f.argtypes = [i32] + [vp] * 7
            f.restype = i32
            self.compute[n] = f
            f = getattr(self._dll, f"Taliqor_{n}Ch_Final")
            f.argtypes = [i32]
            f.restype = i32
            self.final[n] = f

    def __repr__(self) -> str:
        return f"Library({str(self.path)!r})"


_loaded: dict[Path, Library] = {}
_loaded_lock = threading.Lock()


def load(path: Path | str | None = None) -> Library:
    """The library at path (default: default_library_path()), loaded once per process."""
    p = Path(path or default_library_path()).resolve()
    with _loaded_lock:
        if p not in _loaded:
            _loaded[p] = Library(p)
        return _loaded[p]


def _private_dir() -> Path:
    d = Path(tempfile.mkdtemp(prefix="taliqor-"))
    atexit.register(shutil.rmtree, d, True)
    return d


def library_with_norms(db: NormDatabase | Path | str, source: Path | str | None = None) -> Library:
    """A fresh private copy of the library with db (a NormDatabase or a TQNORM folder) beside it."""
    src = Path(source or default_library_path()).resolve()
    if not src.is_file():
        raise FileNotFoundError(f"taliqor library not found: {src} (set TALIQOR_LIBRARY)")
    d = _private_dir()
    copy = d / src.name
    shutil.copy2(src, copy)
    if isinstance(db, NormDatabase):
        write_database(d / "TQNORM", db)
    else:
        # A checkout does not keep file dates: date the copies as the loader wants.
        shutil.copytree(db, d / "TQNORM")
        stamp_dates(d / "TQNORM")
    return Library(copy)


_identity = threading.local()


def identity_library(source: Path | str | None = None) -> Library:
    """A copy of the library scoring against every mean 0 and SD 1, one per thread.

    Through it a channel Z is log10 of the channel's measure and a pair Z the
    pair's measure, each rounded to float32.
    """
    src = Path(source or default_library_path()).resolve()
    cache = _identity.__dict__.setdefault("libs", {})
    if src not in cache:
        cache[src] = library_with_norms(NormDatabase.filled(0.0, 1.0), src)
    return cache[src]
