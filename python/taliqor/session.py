"""One live session: a host's view of Initial, ComputeOutput and Final."""
from __future__ import annotations

import ctypes
from typing import NamedTuple, Sequence

import numpy as np

from . import _headers as H
from .library import VARIANTS, Library, load

BANDS = H.BANDS
MEASURES = ("ap", "rp", "pr", "aa", "co", "pha")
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
    ap: np.ndarray
    rp: np.ndarray
    pr: np.ndarray
    aa: np.ndarray
    co: np.ndarray
    pha: np.ndarray


def pairs(nch: int) -> list[tuple[int, int]]:
    """Channel pairs (i, j), i < j, in output row order."""
    return [(i, j) for i in range(nch) for j in range(i + 1, nch)]


def _positions(channels: Sequence[int | str | None]) -> list[int]:
    out = []
    for c in channels:
        if c is None:
            out.append(-1)
        elif isinstance(c, str):
            if c not in H.POSITION_LABELS:
                raise ValueError(f"unknown montage position {c!r}; known: {', '.join(H.POSITION_LABELS)}")
            out.append(H.POSITION_LABELS.index(c))
        else:
            out.append(int(c))
    return out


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
    label such as "Fp1", a position 0..18, or None for a channel without one.
    eyes: 0 closed, 1 open.  Use as a context manager, or call close().
    """

    def __init__(self, channels: Sequence[int | str | None], rate: int, age: float, eyes: int,
                 hardware: int = 0, *, oem: int = 1, library: Library | str | None = None):
        self.positions = _positions(channels)
        self.nch = len(self.positions)
        if self.nch not in VARIANTS:
            raise ValueError(f"{self.nch} channels: the library takes 2, 4 or 19")
        self.npairs = self.nch * (self.nch - 1) // 2
        self.rate = int(rate)
        self.lib = library if isinstance(library, Library) else load(library)
        self._compute = self.lib.compute[self.nch]
        order = (ctypes.c_int8 * self.nch)(*[max(-128, min(127, p)) for p in self.positions])
        rc = self.lib.initial[self.nch](oem, hardware, ctypes.addressof(order), self.rate, age, eyes, 0)
        if rc < H.OK:
            raise TaliqorError(rc, f"Taliqor_{self.nch}Ch_Initial")
        self.handle = rc
        self._one = _Buffers(self.nch, 1)  # push() keeps zco across calls, as a host would
        self._eeg = np.zeros(self.nch, np.float32)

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
        self._call(self._eeg.ctypes.data, self._one.args)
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
        self._one.block[0] = out.block[-1]
        return out.block
