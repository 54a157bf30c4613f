"""Scoring a recording that MNE can read, as a live host would stream it."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Sequence

import numpy as np

from . import _headers as H
from .library import Library
from .montage import pick
from .session import MEASURES, Output, Session, pairs

CHUNK = 1024  # samples per push_block call: bounds the working memory


@dataclass
class Scores:
    """Z-score frames of one recording: frames[f] is sample f*every.

    frames has the rows ap, rp, pr (nch each), aa, co, pha (npairs each), ten
    columns, float32; coherence rows are NaN before half a second has passed.
    """
    frames: np.ndarray
    labels: list[str]
    positions: list[int]
    rate: int
    every: int
    age: float
    eyes: int
    hardware: int = 0
    source: str = ""
    meta: dict = field(default_factory=dict)

    @property
    def nch(self) -> int:
        return len(self.positions)

    @property
    def pairs(self) -> list[tuple[int, int]]:
        return pairs(self.nch)

    @property
    def times(self) -> np.ndarray:
        """Seconds of each frame from the start of the recording."""
        return np.arange(len(self.frames)) * self.every / self.rate

    def measure(self, name: str) -> np.ndarray:
        """Frames of one measure ('ap' ... 'pha'): (frames, rows, 10)."""
        k = MEASURES.index(name)
        counts = [self.nch] * 3 + [len(self.pairs)] * 3
        start = sum(counts[:k])
        return self.frames[:, start:start + counts[k]]

    def output(self) -> Output:
        return Output(*(self.measure(m) for m in MEASURES))


def _rate(raw) -> int:
    sfreq = float(raw.info["sfreq"])
    if sfreq != int(sfreq) or not 100 <= sfreq <= 2048:
        raise ValueError(f"sampling rate {sfreq} Hz: the library takes whole rates from 100 to 2048 Hz "
                         "(resample first, e.g. raw.resample(256))")
    return int(sfreq)


def microvolts(raw, picks: Sequence[int]) -> np.ndarray:
    """The picked channels as (samples, channels) float32 microvolts."""
    data = raw.get_data(picks=list(picks), units="uV")
    return np.ascontiguousarray(data.T, dtype=np.float32)


def score_raw(raw, age: float, eyes: int, *, hardware: int = 0, channels: Sequence[str] | None = None,
              every: int = 1, library: Library | str | None = None) -> Scores:
    """Scores an MNE Raw: all 19 10-20 sites in position order, or the 2 or 4 named channels.

    Channel names are matched to sites whatever their prefix, reference
    suffix or 10-10 temporal names (T7/T8/P7/P8).  Samples are fed one by one;
    every every-th frame is kept, starting with the first sample.
    """
    if every < 1:
        raise ValueError("every must be at least 1")
    if eyes not in (0, 1):
        raise ValueError("eyes must be 0 (closed) or 1 (open)")
    rate = _rate(raw)
    idx, positions = pick(raw.ch_names, channels)
    eeg = microvolts(raw, idx)
    frames = None
    with Session(positions, rate, age, eyes, hardware, library=library) as s:
        total = len(eeg)
        nframes = (total + every - 1) // every
        for start in range(0, total, CHUNK):
            block = s.push_frames(eeg[start:start + CHUNK], reuse=True)
            if frames is None:
                frames = np.empty((nframes, block.shape[1], H.BANDS), np.float32)
            first = (-start) % every  # first sample in this chunk on the frame grid
            sel = block[first::every]
            f0 = (start + first) // every
            frames[f0:f0 + len(sel)] = sel
    return Scores(frames=frames, labels=[raw.ch_names[i] for i in idx], positions=positions, rate=rate,
                  every=every, age=float(age), eyes=int(eyes), hardware=hardware,
                  source=str(raw.filenames[0]) if getattr(raw, "filenames", None) else "")
