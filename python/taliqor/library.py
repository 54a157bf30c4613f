"""Finding and loading the built library through ctypes.

The library finds its normative database in TQNORM beside its own file.
Sessions of this package are opened through the tools library beside it (see
tools.py) on a database read once: the TQNORM beside the library, a folder of
one's own, or one made in memory (the identity database of the norm builder,
or a freshly built one).  Nothing is copied.
"""
from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path

from .normdb import NormDatabase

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


class NormsLibrary:
    """The tools library beside a library, with the database its sessions score against.

    What Session(library=...) takes to score against a database other than
    the TQNORM beside the library; sessions open on the database's own bytes.
    """

    def __init__(self, database, tools):
        self.database, self.tools = database, tools
        self.path = tools.path
        # The tools library's nine entry points, as a Library's.
        self.initial, self.compute, self.final = tools.initial, tools.compute, tools.final

    def __repr__(self) -> str:
        return f"NormsLibrary({self.database!r}, {self.tools!r})"


def _source_path(source: Path | str | Library | None) -> Path:
    if isinstance(source, Library):
        return source.path
    if isinstance(source, NormsLibrary):
        return source.tools.path
    return Path(source or default_library_path())


def library_with_norms(db: NormDatabase | Path | str | None, source: Path | str | Library | None = None,
                       *, check_dates: bool = False) -> NormsLibrary:
    """The tools library beside source (default: the library this package finds) with db:
    a NormDatabase, a database folder read now (check_dates: refuse files the
    library would refuse by date), or None for the TQNORM beside the library
    (dates checked as the library checks them)."""
    from .tools import Database, load_tools
    tools = load_tools(_source_path(source))
    if isinstance(db, NormDatabase):
        database = Database.of(db, tools)
    else:
        database = Database.read(db, check_dates=check_dates, tools=tools)
    return NormsLibrary(database, tools)


_identity: dict[Path, NormsLibrary] = {}
_identity_lock = threading.Lock()


def identity_library(source: Path | str | None = None) -> NormsLibrary:
    """The library scoring against every mean 0 and SD 1.

    Through it a channel Z is log10 of the channel's measure and a pair Z the
    pair's measure, each rounded to float32.
    """
    src = _source_path(source).resolve()
    with _identity_lock:
        if src not in _identity:
            _identity[src] = library_with_norms(NormDatabase.filled(0.0, 1.0), src)
        return _identity[src]
