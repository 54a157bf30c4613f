"""The tools library (libtaliqor_tools.so, beside libtaliqor.so): the same
engine with the nine entry points, plus what the taliqor command and this
package share so that each exists once: a normative database read once (from
a folder, or made in memory), what it covers for a session, a session opened
on those same bytes, the database writer, and channel label matching.

A Database is read once; its coverage and every session opened on it come
from the same bytes, whatever happens to the folder afterwards.  No copy of
the library or of the database is made anywhere.
"""
from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path
from typing import Sequence

import numpy as np

from . import _headers as H

TOOLS_NAME = "libtaliqor_tools.so"
FILES = 12
_ERROR = 2048


class DatabaseError(ValueError):
    """A database folder that cannot be used, with the reason and the fix."""


class _Image(ctypes.Structure):
    _fields_ = [("bytes", ctypes.c_void_p * FILES), ("size", ctypes.c_size_t * FILES)]


class Tools:
    """The tools library loaded once per path: its nine entry points as a
    Library's (initial, compute, final) and its own functions."""

    def __init__(self, path: Path | str):
        self.path = Path(path).resolve()
        if not self.path.is_file():
            raise FileNotFoundError(f"the taliqor tools library is not at {self.path}: it is built and installed "
                                    f"beside libtaliqor.so (cmake --build, cmake --install)")
        dll = self._dll = ctypes.CDLL(str(self.path))
        vp, i32, sz, cp = ctypes.c_void_p, ctypes.c_int32, ctypes.c_size_t, ctypes.c_char_p
        self.initial, self.compute, self.final = {}, {}, {}
        for n in (2, 4, 19):
            f = getattr(dll, f"Taliqor_{n}Ch_Initial")
            f.argtypes = [ctypes.c_int8, i32, vp, i32, ctypes.c_float, ctypes.c_int8, ctypes.c_uint8]
            f.restype = i32
            self.initial[n] = f
            f = getattr(dll, f"Taliqor_{n}Ch_ComputeOutput")
            f.argtypes = [i32] + [vp] * 7
            f.restype = i32
            self.compute[n] = f
            f = getattr(dll, f"Taliqor_{n}Ch_Final")
            f.argtypes = [i32]
            f.restype = i32
            self.final[n] = f

        def fn(name, restype, *argtypes):
            f = getattr(dll, "TaliqorTools_" + name)
            f.argtypes, f.restype = list(argtypes), restype
            return f

        self.read = fn("ReadDatabase", vp, cp, i32, cp, sz)
        self.from_values = fn("DatabaseFromValues", vp, ctypes.POINTER(vp), cp, sz)
        self.free = fn("FreeDatabase", None, vp)
        self.file_values = fn("FileValues", sz, i32)
        self.values = fn("DatabaseValues", i32, vp, i32, vp, sz)
        self.folder = fn("DatabaseFolder", sz, vp, cp, sz)
        self.synthetic = fn("DatabaseSynthetic", i32, vp)
        self.write = fn("WriteDatabase", i32, vp, cp, ctypes.POINTER(cp), ctypes.POINTER(ctypes.c_void_p),
                        ctypes.POINTER(sz), i32, ctypes.POINTER(cp), i32, cp, cp, sz)
        self.coverage = fn("Coverage", i32, vp, ctypes.c_float, i32, vp, i32, vp, vp, vp, ctypes.POINTER(i32))
        self.covered_ages = fn("CoveredAges", i32, vp, vp, i32)
        self.coverage_text = fn("CoverageText", sz, vp, ctypes.c_float, i32, vp, i32, i32, cp, sz)
        self.open_session = fn("OpenSession", i32, vp, i32, ctypes.c_int8, i32, vp, i32, ctypes.c_float,
                               ctypes.c_int8)
        self.group_recordings = fn("GroupRecordings", i32, cp, i32, i32, i32, ctypes.POINTER(i32),
                                   ctypes.POINTER(i32), cp, sz)
        self.label_position = fn("LabelPosition", i32, cp)
        self.pick_channels = fn("PickChannels", i32, ctypes.POINTER(cp), i32, ctypes.POINTER(cp), i32, i32, vp, vp,
                                i32, cp, sz)
        self.new_artifacts = fn("NewArtifacts", vp, ctypes.POINTER(cp), i32, i32, ctypes.c_double, cp, sz)
        self.feed_artifacts = fn("FeedArtifacts", i32, vp, vp, ctypes.c_int64, vp)
        self.restart_artifacts = fn("RestartArtifacts", None, vp)
        self.free_artifacts = fn("FreeArtifacts", None, vp)

    def __repr__(self) -> str:
        return f"Tools({str(self.path)!r})"


def text(call, *args) -> str:
    """A string out of a snprintf-style call (the length is returned)."""
    n = call(*args, None, 0)
    buf = ctypes.create_string_buffer(n + 1)
    call(*args, buf, n + 1)
    return buf.value.decode("utf-8", "replace")


_loaded: dict[Path, Tools] = {}
_lock = threading.Lock()


def tools_path(library: Path | str | None = None) -> Path:
    """libtaliqor_tools.so beside the library at library (default: the one this package finds)."""
    from .library import default_library_path
    lib = Path(library) if library is not None else default_library_path()
    return Path(os.path.realpath(lib)).parent / TOOLS_NAME if not lib.is_dir() else lib / TOOLS_NAME


def load_tools(library: Path | str | None = None) -> Tools:
    """The tools library beside the library at library, loaded once per process."""
    p = tools_path(library).resolve()
    with _lock:
        if p not in _loaded:
            _loaded[p] = Tools(p)
        return _loaded[p]


def _file_layout(f: int) -> tuple[H.MeasureFile, int]:
    return H.MEASURE_FILES[f % len(H.MEASURE_FILES)], f // len(H.MEASURE_FILES)


def _band_columns(m: H.MeasureFile) -> list[int]:
    return list(range(H.BANDS)) if m.columns == H.BANDS else [k if k < H.RESERVED_COLUMN else k + 1
                                                               for k in range(H.BANDS)]


class Database:
    """A normative database read once (or made in memory), held by the tools library.

    Database.read(folder) reads the twelve files of folder; Database.read()
    the TQNORM beside the library, with its dates checked as the library
    checks them.  Database.of(norm_database) makes one from values.
    """

    def __init__(self, tools: Tools, handle: int):
        self.tools, self._handle = tools, handle

    @classmethod
    def read(cls, folder: Path | str | None = None, *, check_dates: bool = False,
             tools: Tools | None = None) -> "Database":
        tools = tools or load_tools()
        err = ctypes.create_string_buffer(_ERROR)
        where = os.fsencode(str(folder)) if folder is not None else None
        h = tools.read(where, int(check_dates), err, _ERROR)
        if not h:
            raise DatabaseError(err.value.decode("utf-8", "replace"))
        return cls(tools, h)

    @classmethod
    def of(cls, db, tools: Tools | None = None) -> "Database":
        """From a normdb.NormDatabase (mean and SD per eyes state and measure code)."""
        tools = tools or load_tools()
        arrays = []
        for f in range(FILES):
            m, eyes = _file_layout(f)
            v = np.zeros((H.AGE_GROUPS, 2, m.rows, m.columns), np.float32)
            cols = _band_columns(m)
            v[:, 0][:, :, cols] = db.mean[eyes][m.code]
            v[:, 1][:, :, cols] = db.sd[eyes][m.code]
            arrays.append(np.ascontiguousarray(v.ravel()))
        ptrs = (ctypes.c_void_p * FILES)(*(a.ctypes.data for a in arrays))
        err = ctypes.create_string_buffer(_ERROR)
        h = tools.from_values(ptrs, err, _ERROR)
        if not h:
            raise DatabaseError(err.value.decode("utf-8", "replace"))
        return cls(tools, h)

    @property
    def handle(self) -> int:
        if not self._handle:
            raise ValueError("the database has been closed")
        return self._handle

    @property
    def folder(self) -> Path | None:
        """The folder it was read from; None when made in memory."""
        s = text(self.tools.folder, self.handle)
        return Path(s) if s else None

    @property
    def synthetic(self) -> bool:
        return bool(self.tools.synthetic(self.handle))

    def norm_database(self):
        """The values as a normdb.NormDatabase (library band order, the reserved column dropped)."""
        from .normdb import NormDatabase
        out = NormDatabase()
        for f in range(FILES):
            m, eyes = _file_layout(f)
            if eyes == len(out.mean):
                out.mean.append({})
                out.sd.append({})
            n = self.tools.file_values(f)
            v = np.empty(n, np.float32)
            if not self.tools.values(self.handle, f, v.ctypes.data, n):
                raise DatabaseError(f"cannot read the values of file {f}")
            v = v.reshape(H.AGE_GROUPS, 2, m.rows, m.columns)[..., _band_columns(m)]
            out.mean[eyes][m.code] = np.ascontiguousarray(v[:, 0])
            out.sd[eyes][m.code] = np.ascontiguousarray(v[:, 1])
        return out

    def write(self, folder: Path | str, *, files: dict[str, bytes] | None = None, leave_out: Sequence[str] = (),
              by: str = "") -> str:
        """Writes the database into folder as a whole, with the project's one writer
        (files: more files of the same build; leave_out: entries of the earlier
        folder not carried over).  Returns a note ("" when none: the earlier
        folder could not be removed, and where it is); FolderError when
        nothing was written."""
        from ._files import FolderError
        files = dict(files or {})
        names = (ctypes.c_char_p * max(len(files), 1))(*(n.encode() for n in files))
        blobs = [bytes(b) for b in files.values()]
        contents = (ctypes.c_void_p * max(len(blobs), 1))(*(ctypes.cast(ctypes.c_char_p(b), ctypes.c_void_p)
                                                            for b in blobs))
        sizes = (ctypes.c_size_t * max(len(blobs), 1))(*(len(b) for b in blobs))
        leave = (ctypes.c_char_p * max(len(leave_out), 1))(*(n.encode() for n in leave_out))
        err = ctypes.create_string_buffer(_ERROR)
        rc = self.tools.write(self.handle, os.fsencode(str(folder)), names, contents, sizes, len(files), leave,
                              len(leave_out), by.encode(), err, _ERROR)
        if rc == 0:
            raise FolderError(err.value.decode("utf-8", "replace"))
        return err.value.decode("utf-8", "replace") if rc == 2 else ""

    def close(self) -> None:
        if self._handle:
            self.tools.free(self._handle)
            self._handle = None

    def __enter__(self) -> "Database":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        return f"Database({str(self.folder) if self._handle and self.folder else 'in memory'})"


def label_position(label: str, tools: Tools | None = None) -> int:
    """Montage position 0..18 of a channel label as recordings spell it, or -1."""
    return int((tools or load_tools()).label_position(label.encode("utf-8", "replace")))


def pick_channels(names: Sequence[str], wanted: Sequence[str] | None = None, allow_missing: bool = False,
                  tools: Tools | None = None) -> tuple[list[int | None], list[int]]:
    """Indices into names of the channels to score (None for a site the
    recording lacks, with allow_missing) and their positions, by the
    command's own rules; ValueError with its message otherwise."""
    tools = tools or load_tools()
    enc = [n.encode("utf-8", "replace") for n in names]
    want = [w.encode("utf-8", "replace") for w in (wanted or [])]
    labels = (ctypes.c_char_p * max(len(enc), 1))(*enc)
    wanted_c = (ctypes.c_char_p * max(len(want), 1))(*want)
    signal = (ctypes.c_int32 * H.POSITIONS)()
    position = (ctypes.c_int8 * H.POSITIONS)()
    err = ctypes.create_string_buffer(_ERROR)
    n = tools.pick_channels(labels, len(enc), wanted_c, len(want), int(allow_missing), signal, position,
                            H.POSITIONS, err, _ERROR)
    if n < 0:
        raise ValueError(err.value.decode("utf-8", "replace"))
    return [signal[i] if signal[i] >= 0 else None for i in range(n)], [position[i] for i in range(n)]


# The bits of an artifact flag byte, as the command's detector sets them (docs/artifacts.md).
ARTIFACT_KINDS = ("amplitude", "flat", "step", "muscle", "eye", "hum")


class Artifacts:
    """The command's artifact detector, through the tools library: the same
    rules and thresholds as taliqor score and check (docs/artifacts.md).

    labels: the channels' labels as recordings spell them ("" for a channel
    without signal, never flagged); limit_uv: the amplitude limit as given, or
    None for the detector's default.  feed() takes samples x channels in
    microvolts, in order, and gives one flag byte per sample and channel (bit
    k is ARTIFACT_KINDS[k]).
    """

    def __init__(self, labels: Sequence[str], rate: int, limit_uv: float | None = None,
                 tools: Tools | None = None):
        self._tools = tools or load_tools()
        self.channels = len(labels)
        names = (ctypes.c_char_p * max(1, self.channels))(*[str(x).encode() for x in labels])
        err = ctypes.create_string_buffer(_ERROR)
        handle = self._tools.new_artifacts(names, self.channels, int(rate), float(limit_uv or 0.0), err, _ERROR)
        if not handle:
            raise ValueError(f"artifact detector: {err.value.decode('utf-8', 'replace')}")
        self._handle = handle

    def feed(self, samples: np.ndarray) -> np.ndarray:
        x = np.ascontiguousarray(samples, dtype=np.float32)
        if x.ndim != 2 or x.shape[1] != self.channels:
            raise ValueError(f"artifact detector: samples must be n x {self.channels} channels, not {x.shape}")
        flags = np.empty(x.shape, np.uint8)
        if not self._tools.feed_artifacts(self._handle, x.ctypes.data, x.shape[0], flags.ctypes.data):
            raise ValueError("artifact detector: closed")
        return flags

    def restart(self) -> None:
        self._tools.restart_artifacts(self._handle)

    def close(self) -> None:
        if getattr(self, "_handle", None):
            self._tools.free_artifacts(self._handle)
            self._handle = None

    def __enter__(self) -> "Artifacts":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        self.close()


def artifact_flags(eeg: np.ndarray, labels: Sequence[str], rate: int, limit_uv: float | None = None,
                   library: Path | str | None = None, block: int = 65536) -> np.ndarray:
    """The detector's flags of a whole recording (samples x channels, microvolts)."""
    with Artifacts(labels, rate, limit_uv, load_tools(library)) as d:
        out = np.empty(eeg.shape, np.uint8)
        for start in range(0, len(eeg), block):
            out[start:start + block] = d.feed(eeg[start:start + block])
        return out
