"""Scoring a recording that MNE can read, as a live host would stream it."""
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

import numpy as np

from . import _headers as H
from .library import Library
from .montage import pick
from .session import MEASURES, Output, Session, eyes_state, pairs

CHUNK = 1024  # samples per push_block call: bounds the working memory


@dataclass
class Scores:
    """Z-score frames of one recording: frames[f] is sample f*every.

    frames has the rows zap, zrp, zpr (nch each), zaa, zco, zpha (npairs each),
    ten columns, float32; zco rows are NaN before half a second has passed.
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
    #: per frame row: True when the database has norms for it (False rows hold 0.0, no Z-score)
    norms_rows: np.ndarray | None = None
    #: what the database covers and which rows lack norms (a Coverage), None when not checked
    coverage: object = None
    settings: dict = field(default_factory=dict)
    #: per frame and channel, the artifact detector's flags at the frame's sample (uint8, a bit per kind of
    #: taliqor.tools.ARTIFACT_KINDS; docs/artifacts.md), None when not computed
    artifacts: np.ndarray | None = None

    def flagged(self) -> np.ndarray:
        """Per frame: True when any channel holds an artifact flag (all False when not computed)."""
        if self.artifacts is None:
            return np.zeros(len(self.frames), bool)
        return self.artifacts.any(axis=1)

    def rows_with_norms(self) -> np.ndarray:
        return self.norms_rows if self.norms_rows is not None else np.ones(self.frames.shape[1], bool)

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
        """Frames of one measure ('zap' ... 'zpha'): (frames, rows, 10)."""
        return self.frames[:, self.measure_rows(name)]

    def measure_rows(self, name: str) -> slice:
        """Rows of one measure ('zap' ... 'zpha') in the frames."""
        k = measure_index(name)
        counts = [self.nch] * 3 + [len(self.pairs)] * 3
        start = sum(counts[:k])
        return slice(start, start + counts[k])

    def output(self) -> Output:
        return Output(*(self.measure(m) for m in MEASURES))


def measure_index(name: str) -> int:
    """Position of a measure among MEASURES; ValueError naming the valid names otherwise."""
    if name not in MEASURES:
        raise ValueError(f"unknown measure {name!r}: the measures are {', '.join(MEASURES)}")
    return MEASURES.index(name)


def default_every(rate: int) -> int:
    """Frames kept by default: every rate/10-th sample's, about 10 a second, as the taliqor command keeps them."""
    return rate // 10 if rate >= 20 else 1


def _rate(raw) -> int:
    sfreq = float(raw.info["sfreq"])
    if sfreq != int(sfreq) or not 100 <= sfreq <= 2048:
        raise ValueError(f"sampling rate {sfreq} Hz: the library takes whole rates from 100 to 2048 Hz "
                         "(resample first, e.g. raw.resample(256))")
    return int(sfreq)


def microvolts(raw, picks: Sequence[int | None]) -> np.ndarray:
    """The picked channels as (samples, channels) float32 microvolts; None picks give zeros."""
    present = [i for i in picks if i is not None]
    data = raw.get_data(picks=present, units="uV") if present else np.zeros((0, raw.n_times))
    out = np.zeros((raw.n_times, len(picks)), np.float32)
    cols = [k for k, i in enumerate(picks) if i is not None]
    out[:, cols] = data.T
    return out


def score_raw(raw, age: float, eyes: int | str, *, hardware: int = 0, channels: Sequence[str] | None = None,
              every: int | None = None, library: Library | str | None = None, norms: Path | str | None = None,
              allow_missing_norms: bool = False, allow_nonfinite: bool = False, on_open=None) -> Scores:
    """Scores an MNE Raw: all 19 10-20 sites in position order, or the 2 or 4 named channels.

    Channel names are matched to sites whatever their case, prefix, reference
    suffix or 10-10 temporal names (T7/T8/P7/P8).  A site the recording lacks
    is scored as a channel without a site (position -1, zeros), whose rows
    are marked as having no norms.  Samples are fed one by one; every every-th
    frame is kept, starting with the first sample: by default every
    rate/10-th (about 10 frames a second, as the taliqor command keeps them),
    every=1 keeps every sample's frame (22.8 kB each for 19 channels).  norms,
    allow_missing_norms and allow_nonfinite are as for Session.  on_open, when
    given, is called with the open session before the first sample is fed:
    once the library has taken the inputs and the norms have been checked.
    """
    eyes = eyes_state(eyes)
    rate = _rate(raw)
    if every is None:
        every = default_every(rate)
    if isinstance(every, bool) or not isinstance(every, (int, np.integer)) or every < 1:
        raise ValueError(f"every {every!r}: give a whole number of at least 1 (1 keeps every sample's frame)")
    every = int(every)
    idx, positions = pick(raw.ch_names, channels, allow_missing=True)
    positions = [p if i is not None else -1 for i, p in zip(idx, positions)]
    eeg = microvolts(raw, idx)
    frames = None
    with Session(positions, rate, age, eyes, hardware, library=library, norms=norms,
                 allow_missing_norms=allow_missing_norms, allow_nonfinite=allow_nonfinite) as s:
        s.labels = [raw.ch_names[i] if i is not None else None for i in idx]
        if on_open is not None:
            on_open(s, every)
        total = len(eeg)
        nframes = (total + every - 1) // every
        frames = np.empty((nframes, s.npairs * 3 + s.nch * 3, H.BANDS), np.float32)
        for start in range(0, total, CHUNK):
            block = s.push_frames(eeg[start:start + CHUNK], reuse=True)
            first = (-start) % every  # first sample in this chunk on the frame grid
            sel = block[first::every]
            f0 = (start + first) // every
            frames[f0:f0 + len(sel)] = sel
        cov, rows = s.coverage, s.norms_rows
    from .library import _source_path
    from .tools import artifact_flags
    lib = None if library is None else _source_path(library)  # the tools library beside it
    flags = artifact_flags(eeg, [raw.ch_names[i] if i is not None else "" for i in idx], rate, library=lib)[::every]
    return Scores(frames=frames, labels=[raw.ch_names[i] if i is not None else "" for i in idx],
                  positions=positions, rate=rate, every=every, age=float(age), eyes=eyes, hardware=hardware,
                  source=str(raw.filenames[0]) if getattr(raw, "filenames", None) else "", norms_rows=rows,
                  coverage=cov, meta={"samples": len(eeg)}, artifacts=flags,
                  settings={"every": every, "allow_missing_norms": allow_missing_norms,
                            "allow_nonfinite": allow_nonfinite,
                            "norms_chosen_by": "beside the library" if norms is None else "--norms"})
