"""One live session: a host's view of Initial, ComputeOutput and Final."""
from __future__ import annotations

import ctypes
import math
import operator
from pathlib import Path
from typing import NamedTuple, Sequence

import numpy as np

from . import _headers as H
from ._constants import MEASURE_NAMES
from .coverage import Coverage, MissingNormsError, coverage
from .library import VARIANTS, NormsLibrary, library_with_norms
from .montage import position

BANDS = H.BANDS
MEASURES = tuple(MEASURE_NAMES)  # as the command, the sidecar and LSL name them (zap .. zpha)
CHANNEL_MEASURES = MEASURES[:3]
PAIR_MEASURES = MEASURES[3:]


class TaliqorError(RuntimeError):
    """A negative result code of the library, with the header's name and meaning."""

    def __init__(self, code: int, call: str = ""):
        self.code = code
        self.name, self.meaning = H.RESULT_CODES.get(code, ("TALIQOR_UNKNOWN", f"unknown result code {code}"))
        super().__init__(f"{call + ': ' if call else ''}{self.meaning} ({self.name}, {code})")


class Output(NamedTuple):
    """Z-scores of the six measures; channel rows (nch, 10), pair rows (npairs, 10).

    A block adds a leading sample axis.  zco is NaN until half a second of
    samples has been seen.
    """
    zap: np.ndarray
    zrp: np.ndarray
    zpr: np.ndarray
    zaa: np.ndarray
    zco: np.ndarray
    zpha: np.ndarray


def pairs(nch: int) -> list[tuple[int, int]]:
    """Channel pairs (i, j), i < j, in output row order."""
    return [(i, j) for i in range(nch) for j in range(i + 1, nch)]


def _c_int(name: str, value, bits: int) -> int:
    """value as a whole number that fits the library's signed bits-bit argument.

    ctypes would pass a larger one on silently wrapped (a hardware code of
    2^32 + 10 reaches the library as 10) and cut a fraction off; both are
    refused here, naming the value.  The library judges the range it accepts.
    """
    if isinstance(value, (float, np.floating)):
        if not (math.isfinite(value) and value == int(value)):
            raise ValueError(f"{name} {value!r} is not a whole number: the library takes whole numbers here")
        value = int(value)
    try:
        v = operator.index(value)
    except TypeError:
        raise ValueError(f"{name} {value!r} is not a whole number") from None
    lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    if not lo <= v <= hi:
        raise ValueError(f"{name} {v} lies outside {lo} to {hi}, what the library's int{bits}_t argument holds, "
                         "so it would reach the library as another number: give one the library takes "
                         "(include/taliqor.h lists them)")
    return v


def _c_float(name: str, value) -> float:
    """value as the library's float argument; a finite value too large for it is refused."""
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} {value!r} is not a number") from None
    with np.errstate(over="ignore"):
        if math.isfinite(v) and not np.isfinite(np.float32(v)):
            raise ValueError(f"{name} {v:g} lies outside what the library's float argument holds: give one the "
                             "library takes (include/taliqor.h lists them)")
    return v


def _positions(channels: Sequence[int | str | None]) -> list[int]:
    out = []
    for c in channels:
        if c is None:
            out.append(-1)
        elif isinstance(c, str):
            p = position(c)
            if p < 0:
                raise ValueError(f"unknown montage position {c!r}; known: {', '.join(H.POSITION_LABELS)} "
                                 "(any case, T7 T8 P7 P8 for T3 T4 T5 T6, 'EEG Fp1-REF' forms), or None")
            out.append(p)
        else:
            out.append(_c_int("channel position", c, 8))
    return out


EYES_WORDS = {"closed": 0, "open": 1, "0": 0, "1": 1}


def eyes_state(eyes: int | str) -> int:
    """0 (closed) or 1 (open) from 0, 1, or the words closed/open/0/1 in any case."""
    if isinstance(eyes, str):
        word = eyes.strip().lower()
        if word in EYES_WORDS:
            return EYES_WORDS[word]
    elif isinstance(eyes, (int, np.integer)) and eyes in (0, 1):
        return int(eyes)
    raise ValueError(f"eyes {eyes!r}: give 0 or 'closed' (eyes closed), 1 or 'open' (eyes open)")


class NonFiniteSampleError(ValueError):
    """An input value that is NaN or infinite."""


class _Buffers:
    """Output rows for T samples in one float32 block (T, rows, 10), and the
    arguments that make ComputeOutput write sample t's rows in place."""

    def __init__(self, nch: int, samples: int):
        self.nch, self.npairs = nch, nch * (nch - 1) // 2
        counts = [nch] * 3 + [self.npairs] * 3
        self.starts = np.concatenate([[0], np.cumsum(counts)])
        self.block = np.full((samples, int(self.starts[-1]), BANDS), np.nan, np.float32)
        self.stride = self.block.strides[0]
        base = self.block.ctypes.data
        row = self.block.strides[1]
        if nch == 19:
            # Row-pointer arrays: one table of all rows, advanced by one
            # sample's stride per call.
            self.ptrs0 = (base + row * np.arange(self.block.shape[1], dtype=np.uint64)).astype(np.uint64)
            self.ptrs = self.ptrs0.copy()
            pbase = self.ptrs.ctypes.data
            self.args = [pbase + 8 * int(s) for s in self.starts[:-1]]
        else:
            self.ptrs = None
            self.args = [base + row * int(s) for s in self.starts[:-1]]


class Session:
    """A live session on the library: push samples in microvolts, get Z-scores.

    channels: one entry per acquired channel (2, 4 or 19 of them): a montage
    label such as "Fp1" (any case, T7/T8/P7/P8 for T3/T4/T5/T6, "EEG Fp1-REF"
    forms), a position 0..18, or None for a channel without one.
    eyes: 0 or "closed", 1 or "open".  norms: a database folder to score
    against instead of the TQNORM beside the library (read once, when the
    session opens; library_with_norms makes one to share between sessions).

    Before any sample, the session checks which channels and pairs the
    database has norms for at this age and eyes state, and raises
    MissingNormsError when some lack them (their Z-scores would read 0.0);
    allow_missing_norms=True opens it anyway, with norms_rows marking the
    rows that have norms.  A NaN or infinite input value raises
    NonFiniteSampleError naming the sample and channel, unless
    allow_nonfinite=True.  Use as a context manager, or call close().
    """

    def __init__(self, channels: Sequence[int | str | None], rate: int, age: float, eyes: int | str,
                 hardware: int = 0, *, oem: int = 1, library: Library | str | None = None,
                 norms: Path | str | None = None, allow_missing_norms: bool = False,
                 allow_nonfinite: bool = False):
        self.handle = 0
        self.labels = [c if isinstance(c, str) else None for c in channels]
        self.positions = _positions(channels)
        self.nch = len(self.positions)
        if self.nch not in VARIANTS:
            raise ValueError(f"{self.nch} channels: the library takes 2, 4 or 19")
        self.npairs = self.nch * (self.nch - 1) // 2
        # Words are read here; numbers go to the library, which checks their
        # range itself once they are known to reach it unchanged.
        self.eyes = eyes_state(eyes) if isinstance(eyes, str) else _c_int("eyes", eyes, 8)
        self.rate = _c_int("rate", rate, 32)
        self.age = age
        age = _c_float("age", age)
        hardware = _c_int("hardware", hardware, 32)
        oem = _c_int("oem", oem, 8)
        # One read of the database serves the coverage check and the session.
        if isinstance(library, NormsLibrary) and norms is None:
            bound = library
        else:
            # norms None: the TQNORM beside the library, dates checked as the library checks them.
            bound = library_with_norms(norms, library, check_dates=norms is None)
        self.lib = bound.tools
        self.database = bound.database
        self.allow_nonfinite = allow_nonfinite
        self.samples = 0
        self._compute = self.lib.compute[self.nch]
        order = (ctypes.c_int8 * self.nch)(*self.positions)
        rc = self.lib.open_session(self.database.handle, self.nch, oem, hardware, ctypes.addressof(order), self.rate,
                                   age, self.eyes)
        if rc < H.OK:
            raise TaliqorError(rc, f"Taliqor_{self.nch}Ch_Initial")
        self.handle = rc
        # The library has accepted the inputs: now which rows the same database has norms for.
        try:
            self.coverage: Coverage = coverage(self.database, age, self.eyes, self.positions)
            if self.coverage.blocking() and not allow_missing_norms:
                raise MissingNormsError(self.coverage, age)
        except Exception:
            self.close()
            raise
        #: per frame row (ap rp pr, aa co pha): True when the row has norms
        self.norms_rows = self.coverage.rows()
        self._one = _Buffers(self.nch, 1)  # push() keeps zco across calls, as a host would
        self._eeg = np.zeros(self.nch, np.float32)

    def _check_finite(self, eeg: np.ndarray) -> None:
        bad = ~np.isfinite(eeg)
        if self.allow_nonfinite or not bad.any():
            return
        t, c = np.unravel_index(int(np.argmax(bad)), bad.shape)
        name = self.labels[c] or (H.POSITION_LABELS[self.positions[c]] if 0 <= self.positions[c] < H.POSITIONS
                                  else "no site")
        sample = self.samples + int(t)
        raise NonFiniteSampleError(
            f"sample {sample} ({sample / self.rate:.3f} s), channel {c + 1} ({name}) is {eeg[t, c]}: the library "
            "needs finite microvolts; repair or cut the recording there, or pass allow_nonfinite=True to feed it "
            "anyway")

    # -- lifecycle --
    def close(self) -> None:
        if self.handle:
            rc = self.lib.final[self.nch](self.handle)
            self.handle = 0
            if rc != H.OK:
                raise TaliqorError(rc, f"Taliqor_{self.nch}Ch_Final")

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # -- samples --
    def _call(self, eeg_addr: int, args: list[int]) -> None:
        rc = self._compute(self.handle, eeg_addr, *args)
        if rc != H.OK:
            raise TaliqorError(rc, f"Taliqor_{self.nch}Ch_ComputeOutput")

    def push(self, sample) -> Output:
        """One sample (nch values, microvolts); returns copies of the six rows."""
        self._eeg[:] = np.asarray(sample, np.float32).reshape(self.nch)
        self._check_finite(self._eeg[None, :])
        self._call(self._eeg.ctypes.data, self._one.args)
        self.samples += 1
        return Output(*(a[0].copy() for a in self._split(self._one.block)))

    def push_block(self, samples) -> Output:
        """Samples (T, nch) in microvolts, one call per sample; arrays with a leading T axis."""
        return self._split(self.push_frames(samples))

    def _split(self, frames: np.ndarray) -> Output:
        s = self._one.starts
        return Output(*(frames[:, s[k]:s[k + 1]] for k in range(6)))

    def push_frames(self, samples, *, reuse: bool = False) -> np.ndarray:
        """As push_block, but one float32 array (T, rows, 10) with the rows
        ap, rp, pr (nch each), aa, co, pha (npairs each): the frame layout of
        the taliqor command's output.

        reuse=True writes into a block the session keeps for blocks of this
        length: faster for long recordings, but overwritten by the next such call.
        """
        eeg = np.ascontiguousarray(samples, np.float32)
        if eeg.ndim != 2 or eeg.shape[1] != self.nch:
            raise ValueError(f"expected (samples, {self.nch}), got {eeg.shape}")
        self._check_finite(eeg)
        if reuse:
            if getattr(self, "_reuse", None) is None or len(self._reuse.block) != len(eeg):
                self._reuse = _Buffers(self.nch, len(eeg))
            out = self._reuse
            if out.ptrs is not None:
                out.ptrs[:] = out.ptrs0
        else:
            out = _Buffers(self.nch, len(eeg))
        if len(eeg) == 0:
            return out.block
        # The coherence rows start as this session's latest ones, as a host's
        # arrays would hold them.
        co = slice(int(out.starts[4]), int(out.starts[5]))
        out.block[:, co] = self._one.block[0, co]
        compute, handle, ok = self._compute, self.handle, H.OK
        addr, step = eeg.ctypes.data, eeg.strides[0]
        if out.ptrs is None:
            a0, a1, a2, a3, a4, a5 = out.args
            s = out.stride
            for t in range(len(eeg)):
                o = s * t
                rc = compute(handle, addr + step * t, a0 + o, a1 + o, a2 + o, a3 + o, a4 + o, a5 + o)
                if rc != ok:
                    raise TaliqorError(rc, f"Taliqor_{self.nch}Ch_ComputeOutput")
        else:
            a0, a1, a2, a3, a4, a5 = out.args
            ptrs, s = out.ptrs, np.uint64(out.stride)
            for t in range(len(eeg)):
                rc = compute(handle, addr + step * t, a0, a1, a2, a3, a4, a5)
                if rc != ok:
                    raise TaliqorError(rc, f"Taliqor_{self.nch}Ch_ComputeOutput")
                ptrs += s
        self.samples += len(eeg)
        self._one.block[0] = out.block[-1]
        return out.block
