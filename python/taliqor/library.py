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

VARIANTS = (2, 4, 19)
SONAME = "libtaliqor.so.1"


def _checkout_build() -> Path | None:
    """build/bin/libtaliqor.so when this package is the python/ folder of a checkout."""
    repo = Path(__file__).resolve().parents[2]
    return repo / "build" / "bin" / "libtaliqor.so" if (repo / "include" / "taliqor.h").is_file() else None


def _installed_dir() -> Path | None:
    """The library folder that cmake --install recorded beside this package."""
    try:
        from ._install import LIBRARY_DIR
    except ImportError:
        return None
    return Path(LIBRARY_DIR)


def _system_library() -> Path | None:
    """The path of libtaliqor.so.1 as the system's loader finds it (LD_LIBRARY_PATH, ld.so.cache)."""
    try:
        dll = ctypes.CDLL(SONAME)
    except OSError:
        return None

    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    info = DlInfo()
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    symbol = ctypes.cast(dll.Taliqor_2Ch_Initial, ctypes.c_void_p)
    if not dladdr(symbol, ctypes.byref(info)) or not info.dli_fname:
        return None
    return Path(os.fsdecode(info.dli_fname))


def library_candidates() -> list[tuple[str, Path | None]]:
    """Where the library is looked for, in order: (what, path or None)."""
    env = os.environ.get("TALIQOR_LIBRARY")
    installed = _installed_dir()
    return [("TALIQOR_LIBRARY", Path(env) if env else None),
            ("the installed library", installed / SONAME if installed else None),
            ("the checkout's build", _checkout_build())]


def default_library_path() -> Path:
    """TALIQOR_LIBRARY, else the library cmake --install put beside this package's
    record, else build/bin/libtaliqor.so of the checkout holding this package,
    else libtaliqor.so.1 on the system's library path.

    Raises FileNotFoundError naming every place tried.
    """
    tried = []
    for what, path in library_candidates():
        if path is None:
            continue
        if what == "TALIQOR_LIBRARY" or path.is_file():
            return path
        tried.append(f"{what} {path}")
    found = _system_library()
    if found is not None:
        return found
    tried.append(f"{SONAME} on the system library path")
    raise FileNotFoundError("taliqor library not found; tried " + ", ".join(tried) + " (set TALIQOR_LIBRARY "
                            "to the path of libtaliqor.so, or install the library with cmake --install)")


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
