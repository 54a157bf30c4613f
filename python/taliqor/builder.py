"""Building a normative database from recordings of healthy subjects.

The measures come from the library itself: each recording is scored through
the public entry points against the identity database (every mean 0, SD 1),
so a channel Z is log10 of the live measure and a pair Z the live measure.
Norms and live Z-scores therefore share one estimator.

Pooling.  Recordings are grouped by the age-group table and eyes state.  For
every group, output row and band, every sample of every subject after the
settling period goes into a count, a sum and a sum of squares.  Non-finite
values (a zero band power gives log10 = -inf) and values of 256 or more in
size (none arise from real signals) are left out of their cell and counted.

Exactness.  Each value x (float32) is rounded once to the grid 2^-32, and so
is x*x (exact in float64); the sums are integers.  Integer sums do not depend
on the order of addition, so any partitioning of the recordings over Dask
workers, and any order of merging, gives the same database, byte for byte.
The rounding changes a value by at most 2^-33 (1.2e-10), far below the float32
resolution of the stored norms.

Means and SDs (n-1 in the denominator) are formed from the integers with
exact rational arithmetic and rounded once.  A row gets norms only if every
band of it has at least two values; other rows, and every group without
subjects, stay zero, which the library reads as "no norms".
"""
from __future__ import annotations

import csv
import math
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import Sequence

import numpy as np

from . import _headers as H
from .normdb import NormDatabase, age_group
from .session import Session

GRID_BITS = 32
CHUNK = 1024               # samples per block: its int64 sums of squares stay below 2^58
ROWS = 3 * H.POSITIONS + 3 * H.POSITION_PAIRS
DEFAULT_SETTLE_S = 5.0     # the 0.5 Hz high-pass and the band filters settle well within this


@dataclass(frozen=True)
class Recording:
    path: str
    age: float
    eyes: int
    subject: str = ""


@dataclass
class Pool:
    """Count, sum and sum of squares of one (age group, eyes) pool, per row and band.

    s1 and s2 hold Python integers in units of 2^-32.
    """
    n: np.ndarray = field(default_factory=lambda: np.zeros((ROWS, H.BANDS), np.int64))
    s1: np.ndarray = field(default_factory=lambda: np.zeros((ROWS, H.BANDS), object))
    s2: np.ndarray = field(default_factory=lambda: np.zeros((ROWS, H.BANDS), object))

    def __add__(self, other: "Pool") -> "Pool":
        return Pool(self.n + other.n, self.s1 + other.s1, self.s2 + other.s2)

    def __sub__(self, other: "Pool") -> "Pool":
        return Pool(self.n - other.n, self.s1 - other.s1, self.s2 - other.s2)


@dataclass
class Partial:
    """Pools keyed by (age group, eyes), and what went into them."""
    pools: dict = field(default_factory=dict)
    recordings: list = field(default_factory=list)


def merge(a: Partial, b: Partial) -> Partial:
    pools = dict(a.pools)
    for key, pool in b.pools.items():
        pools[key] = pools[key] + pool if key in pools else pool
    return Partial(pools, a.recordings + b.recordings)


def without(total: Partial, part: Partial) -> Partial:
    """total with part's sums taken out again (exact, so leave-one-out needs no rebuild)."""
    pools = dict(total.pools)
    for key, pool in part.pools.items():
        pools[key] = pools[key] - pool
    names = {r["path"] for r in part.recordings}
    return Partial(pools, [r for r in total.recordings if r["path"] not in names])


def valid_rows(positions: Sequence[int]) -> np.ndarray:
    """Rows of a 19-channel frame whose channel or pair has a montage position."""
    have = np.array([p >= 0 for p in positions])
    pair_ok = np.array([have[i] and have[j] for i in range(H.POSITIONS) for j in range(i + 1, H.POSITIONS)])
    return np.concatenate([have, have, have, pair_ok, pair_ok, pair_ok])


def rejection_mask(eeg: np.ndarray, limit_uv: float | None, window: int) -> np.ndarray:
    """True for samples within one window of a sample whose |value| exceeds limit_uv on any channel."""
    bad = np.zeros(len(eeg), bool)
    if limit_uv is None:
        return bad
    over = (np.abs(eeg) > limit_uv).any(axis=1).astype(np.int32)
    if over.any():
        bad = np.convolve(over, np.ones(2 * window + 1, np.int32), mode="same") > 0
    return bad


LIMIT = 256.0   # |value| bound that keeps the integer sums in range; asymmetry, phase,
                # coherence and log10 powers of real signals stay far inside it
_SCALE = 2.0 ** GRID_BITS
_ROWS_EXACT = 32  # 32 values below 2^48 sum exactly in float64 (< 2^53)


def sums_of_block(x: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Count, sum and sum of squares over axis 0 of float32 values: int64, sums in units of 2^-32.

    Non-finite values and values of LIMIT or more in size are left out.
    """
    usable = np.isfinite(x)
    usable &= np.abs(np.where(usable, x, 0)) < LIMIT
    if not usable.all():
        x = np.where(usable, x, 0)
    s1 = np.zeros(x.shape[1:], np.int64)
    s2 = np.zeros(x.shape[1:], np.int64)
    # Short runs of rows: each value and square is a whole number of grid
    # steps below 2^48, so their float64 sum is exact; the runs' sums are then
    # added as integers.
    for r in range(0, len(x), _ROWS_EXACT):
        xd = x[r:r + _ROWS_EXACT].astype(np.float64)
        sq = xd * xd
        xd *= _SCALE
        np.rint(xd, out=xd)
        sq *= _SCALE
        np.rint(sq, out=sq)
        s1 += xd.sum(axis=0).astype(np.int64)
        s2 += sq.sum(axis=0).astype(np.int64)
    return usable.sum(axis=0), s1, s2


def measure_recording(rec: Recording, settle_s: float = DEFAULT_SETTLE_S, reject_uv: float | None = None,
                      library: str | None = None) -> Partial:
    """Scores one recording against the identity database and pools its samples."""
    import mne

    from .library import identity_library
    from .montage import pick
    from .raw import _rate, microvolts

    raw = mne.io.read_raw(rec.path, preload=True, verbose="ERROR")
    rate = _rate(raw)
    idx, positions = pick(raw.ch_names, None, allow_missing=True)
    present = [i for i in idx if i is not None]
    eeg = np.zeros((raw.n_times, H.POSITIONS), np.float32)
    eeg[:, [p for p, i in zip(positions, idx) if i is not None]] = microvolts(raw, present)
    order = [p if i is not None else -1 for p, i in zip(positions, idx)]
    window = rate // 2
    settle = max(int(round(settle_s * rate)), window)  # coherence needs a full window
    keep = ~rejection_mask(eeg, reject_uv, window)
    keep[:settle] = False

    pool = Pool()
    n = np.zeros((ROWS, H.BANDS), np.int64)
    with Session(order, rate, rec.age, rec.eyes, library=identity_library(library)) as s:
        for start in range(0, len(eeg), CHUNK):
            frames = s.push_frames(eeg[start:start + CHUNK], reuse=True)
            k = keep[start:start + CHUNK]
            if not k.any():
                continue
            block = frames[k]
            c, a, b = sums_of_block(block)
            n += c
            pool.s1 += a.astype(object)
            pool.s2 += b.astype(object)
    rows = valid_rows(order)
    n[~rows] = 0
    pool.n = n
    pool.s1[~rows] = 0
    pool.s2[~rows] = 0
    group = age_group(rec.age)
    used = int(keep.sum())
    nonfinite = int(used * rows.sum() * H.BANDS - n.sum())  # non-finite or out of range
    info = {"path": rec.path, "subject": rec.subject, "age": rec.age, "eyes": rec.eyes, "group": group,
            "rate": rate, "samples": int(len(eeg)), "settle": settle, "rejected": int((~keep[settle:]).sum()),
            "pooled": used, "left_out_values": nonfinite,
            "missing_sites": [H.POSITION_LABELS[p] for p, i in zip(positions, idx) if i is None]}
    return Partial({(group, rec.eyes): pool}, [info])


def _row_stats(n: np.ndarray, s1: np.ndarray, s2: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    if (n < 2).any():
        return None
    mean = np.empty(H.BANDS, np.float32)
    sd = np.empty(H.BANDS, np.float32)
    for k in range(H.BANDS):
        nk, a, b = int(n[k]), int(s1[k]), int(s2[k])
        mean[k] = float(Fraction(a, nk << GRID_BITS))
        var = Fraction(nk * b * (1 << GRID_BITS) - a * a, nk * (nk - 1) << (2 * GRID_BITS))
        sd[k] = math.sqrt(max(0.0, float(var)))
    return mean, sd


def database(total: Partial) -> NormDatabase:
    """Means and SDs of every pool, written into the database layout."""
    db = NormDatabase.filled(0.0, 0.0)
    starts = np.cumsum([0] + [m.rows for m in H.MEASURE_FILES])
    for (group, eyes), pool in total.pools.items():
        for f, m in enumerate(H.MEASURE_FILES):
            for r in range(m.rows):
                row = starts[f] + r
                stats = _row_stats(pool.n[row], pool.s1[row], pool.s2[row])
                if stats is not None:
                    db.mean[eyes][m.code][group, r], db.sd[eyes][m.code][group, r] = stats
    return db


def _client(scheduler: str | None):
    if scheduler is None:
        return None
    from distributed import Client
    return Client(scheduler)


def measure_all(recordings: Sequence[Recording], *, settle_s: float = DEFAULT_SETTLE_S,
                reject_uv: float | None = None, library: str | None = None, partitions: int | None = None,
                scheduler: str | None = None, workers: int | None = None, merged: bool = True):
    """Maps measure_recording over the recordings with Dask.

    merged: the partials folded into one Partial (the reduction runs on the
    workers); otherwise the list of per-recording partials.
    scheduler: None for a local process pool, "sync" or "threads" for the
    local single-machine schedulers, else a distributed scheduler address.
    """
    import dask.bag as db

    from .library import default_library_path

    lib = str(Path(library or default_library_path()).resolve())
    bag = db.from_sequence(list(recordings), npartitions=partitions or max(1, len(recordings)))
    parts = bag.map(measure_recording, settle_s=settle_s, reject_uv=reject_uv, library=lib)
    work = parts.fold(merge, merge, initial=Partial()) if merged else parts
    return compute(work, scheduler, workers)


def compute(work, scheduler: str | None = None, workers: int | None = None):
    """Computes a Dask collection locally ("sync", "threads", default "processes") or on a cluster."""
    import dask
    client = None if scheduler in (None, "sync", "threads", "processes") else _client(scheduler)
    try:
        if client is not None:
            return work.compute()
        kwargs = {"scheduler": scheduler or "processes"}
        if workers and kwargs["scheduler"] != "sync":
            kwargs["num_workers"] = workers
        with dask.config.set(**kwargs):
            return work.compute()
    finally:
        if client is not None:
            client.close()


def read_table(table: Path | str, path_template: str = "{path}", age_column: str = "age",
               eyes: int | None = None, eyes_column: str = "eyes", subject_column: str | None = None
               ) -> list[Recording]:
    """Recordings listed in a CSV file; relative paths are taken from the table's folder.

    path_template is formatted with the row's columns, e.g. "{Subject}_1.edf".
    eyes overrides eyes_column for every row (0 closed, 1 open).
    """
    table = Path(table)
    out = []
    with table.open(newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            p = Path(path_template.format(**row))
            e = eyes if eyes is not None else _eyes_value(row[eyes_column])
            subject = row.get(subject_column, "") if subject_column else p.stem
            out.append(Recording(str(p if p.is_absolute() else table.parent / p), float(row[age_column]), e,
                                 subject))
    return sorted(out, key=lambda r: r.path)


def _eyes_value(text: str) -> int:
    t = text.strip().lower()
    if t in ("0", "closed", "ec"):
        return 0
    if t in ("1", "open", "eo"):
        return 1
    raise ValueError(f"eyes state {text!r}: expected closed/open or 0/1")


def describe(total: Partial) -> dict:
    """What went into a database, for its provenance record."""
    groups = {}
    for (g, e), pool in sorted(total.pools.items()):
        lo, hi = H.AGE_GROUP_BOUNDS[g]
        subj = [r["subject"] or Path(r["path"]).name for r in total.recordings if r["group"] == g and r["eyes"] == e]
        groups[f"group {g} [{lo},{hi}) eyes {'closed' if e == 0 else 'open'}"] = {
            "recordings": sorted(subj), "values_per_cell_max": int(pool.n.max())}
    recs = sorted(total.recordings, key=lambda r: r["path"])
    return {"grid_bits": GRID_BITS, "groups": groups,
            "recordings": [{k: (Path(v).name if k == "path" else v) for k, v in r.items()} for r in recs]}
