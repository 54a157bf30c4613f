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
import hashlib
import json
import math
import multiprocessing
import os
import stat
import string
import sys
import threading
import time
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import Callable, Sequence, TextIO

import numpy as np

from . import _headers as H
from .normdb import NormDatabase, age_group, age_group_text, ages_of_group, write_database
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
    row: int = 0  # line of the table that lists it (0: not from a table)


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


_scratch = threading.local()


def _buffers(shape: tuple) -> tuple[np.ndarray, ...]:
    """Work arrays for one run of rows, kept per thread.

    Fresh arrays this size would each be a new mapping of zeroed pages under a
    small malloc trim threshold (as Dask's nanny sets for its workers), which
    made the pooling several times slower there than in a plain process.
    """
    kept = _scratch.__dict__.setdefault("buffers", {})
    if shape not in kept:
        kept[shape] = (np.empty(shape, np.float64), np.empty(shape, np.float64), np.empty(shape, bool))
    return kept[shape]


def sums_of_block(x: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Count, sum and sum of squares over axis 0 of float32 values: int64, sums in units of 2^-32.

    Non-finite values and values of LIMIT or more in size are left out.
    """
    n = np.zeros(x.shape[1:], np.int64)
    s1 = np.zeros(x.shape[1:], np.int64)
    s2 = np.zeros(x.shape[1:], np.int64)
    xd_all, sq_all, ok_all = _buffers((_ROWS_EXACT,) + x.shape[1:])
    # Short runs of rows: each value and square is a whole number of grid
    # steps below 2^48, so their float64 sum is exact; the runs' sums are then
    # added as integers.
    for r in range(0, len(x), _ROWS_EXACT):
        m = min(_ROWS_EXACT, len(x) - r)
        xd, sq, ok = xd_all[:m], sq_all[:m], ok_all[:m]
        np.copyto(xd, x[r:r + m])
        np.abs(xd, out=sq)
        np.less(sq, LIMIT, out=ok)  # false for NaN and infinities too
        n += ok.sum(axis=0)
        if not ok.all():
            np.logical_not(ok, out=ok)
            np.copyto(xd, 0.0, where=ok)
        np.multiply(xd, xd, out=sq)
        xd *= _SCALE
        np.rint(xd, out=xd)
        sq *= _SCALE
        np.rint(sq, out=sq)
        s1 += xd.sum(axis=0).astype(np.int64)
        s2 += sq.sum(axis=0).astype(np.int64)
    return n, s1, s2


class BuildError(Exception):
    """A table, recording or scheduler the builder refuses; the message names it."""


def _edf_problem(path: Path) -> str | None:
    """What is wrong with an EDF or BDF file's size against its own header, if anything."""
    with path.open("rb") as f:
        head = f.read(256)
        try:
            header_bytes, records, ns = int(head[184:192]), int(head[236:244]), int(head[252:256])
        except ValueError:
            return "not an EDF or BDF file: its header cannot be read"
        if ns <= 0 or header_bytes != 256 * (ns + 1):
            return "not an EDF or BDF file: its header cannot be read"
        f.seek(256 + 216 * ns)
        try:
            per_record = sum(int(f.read(8)) for _ in range(ns))
        except ValueError:
            return "not an EDF or BDF file: its header cannot be read"
    if records < 0:
        return None
    width = 3 if head[:1] == b"\xff" else 2
    size = path.stat().st_size
    whole = (size - header_bytes) // (per_record * width) if per_record > 0 else 0
    if whole < records:
        return f"truncated: holds {max(whole, 0)} of the {records} data records its header announces"
    return None


def check_recording(rec: Recording) -> str | None:
    """Why a listed recording cannot be measured (one line naming it), or None."""
    import mne

    p = Path(rec.path)
    try:
        st = p.stat()
    except FileNotFoundError:
        return f"{rec.path}: no such file"
    except NotADirectoryError:
        return f"{rec.path}: a path through a file, not a recording"
    except OSError as e:
        return f"{rec.path}: {e.strerror}"
    if not stat.S_ISREG(st.st_mode):
        return f"{rec.path}: not a regular file" + (" (a directory)" if stat.S_ISDIR(st.st_mode) else "")
    if p.suffix.lower() in (".edf", ".bdf"):
        why = _edf_problem(p)
        if why:
            return f"{rec.path}: {why}"
    try:
        mne.io.read_raw(rec.path, preload=False, verbose="ERROR")
    except Exception as e:  # noqa: BLE001 - any reader failure is this recording's
        first = (str(e).strip().splitlines() or [type(e).__name__])[0]
        return f"{rec.path}: cannot be read as a recording ({first})"
    return None


def _digest(path: str) -> bytes:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.digest()


def duplicate_rows(recordings: Sequence[Recording], table: Path | str) -> list[str]:
    """One line per row that lists a recording an earlier row lists already.

    The same recording is one file (same device and inode: the same path,
    another path to it, a link or a hard link) or a file of the same bytes (a
    copy).  Only files of equal size are read, to compare their SHA-256.
    A recording that cannot be found is left to check_recording.
    """
    def line(first: Recording, again: Recording, why: str) -> tuple[int, str]:
        return again.row, (f"{table}, rows {first.row} and {again.row} list the same recording ({why}): "
                           f"{first.path} and {again.path}; keep one of the two rows")

    found = []
    by_file: dict[tuple[int, int], Recording] = {}
    by_size: dict[int, list[Recording]] = {}
    for rec in sorted(recordings, key=lambda r: r.row):
        try:
            st = os.stat(rec.path)
        except OSError:
            continue  # check_recording names a file that is not there
        first = by_file.setdefault((st.st_dev, st.st_ino), rec)
        if first is not rec:
            found.append(line(first, rec, "one file"))
        else:
            by_size.setdefault(st.st_size, []).append(rec)
    for same_size in by_size.values():
        by_digest: dict[bytes, Recording] = {}
        for rec in same_size if len(same_size) > 1 else ():
            first = by_digest.setdefault(_digest(rec.path), rec)
            if first is not rec:
                found.append(line(first, rec, "the same content"))
    return [text for _, text in sorted(found)]


def measure_recording(rec: Recording, settle_s: float = DEFAULT_SETTLE_S, reject_uv: float | None = None,
                      library: str | None = None, keep_artifacts: bool = False) -> Partial:
    """Scores one recording against the identity database and pools its samples.

    BuildError naming the recording when it gives nothing to pool, or when
    more than half of its values are not finite or out of range (a recording
    whose physical range or units are wrong).  Samples the command's artifact
    detector flags on any channel are left out unless keep_artifacts.
    """
    try:
        part = _measure(rec, settle_s, reject_uv, library, keep_artifacts)
    except BuildError:
        raise
    except Exception as e:  # noqa: BLE001 - named here, reported as one line by the caller
        first = (str(e).strip().splitlines() or [type(e).__name__])[0]
        raise BuildError(f"{rec.path}: {first}") from None
    info = part.recordings[0]
    values = info["pooled"] * info["rows"] * H.BANDS
    if values == 0:
        raise BuildError(f"{rec.path}: nothing to pool: {info['samples']} samples, of which the first "
                         f"{info['settle']} settle the filters, {info['rejected']} were rejected and "
                         f"{info['artifact_samples']} flagged as artifacts (--keep-artifacts keeps them)")
    if 2 * info["left_out_values"] > values:
        raise BuildError(f"{rec.path}: {info['left_out_values']} of {values} values are not finite or out of "
                         "range: check the recording's physical range and units")
    return part


def artifact_mask(eeg: np.ndarray, positions: Sequence[int], rate: int, library: str | None) -> np.ndarray:
    """True for samples the command's detector flags on any channel (eeg:
    samples x 19 montage positions; positions -1 where the recording lacks
    the site, never flagged)."""
    from .tools import artifact_flags
    labels = [H.POSITION_LABELS[p] if p >= 0 else "" for p in positions]
    return artifact_flags(eeg, labels, rate, library=library).any(axis=1)


def _measure(rec: Recording, settle_s: float, reject_uv: float | None, library: str | None,
             keep_artifacts: bool = False) -> Partial:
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
    flagged = artifact_mask(eeg, order, rate, library)
    artifact_samples = int((keep & flagged).sum())  # beyond settling and --reject-uv
    if not keep_artifacts:
        keep &= ~flagged

    pool = Pool()
    n = np.zeros((ROWS, H.BANDS), np.int64)
    with Session(order, rate, rec.age, rec.eyes, library=identity_library(library)) as s:
        for start in range(0, len(eeg), CHUNK):
            frames = s.push_frames(eeg[start:start + CHUNK], reuse=True)
            k = keep[start:start + CHUNK]
            if not k.any():
                continue
            block = frames if k.all() else frames[k]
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
            "rate": rate, "samples": int(len(eeg)), "settle": settle,
            "rejected": int((~keep[settle:]).sum()) - (0 if keep_artifacts else artifact_samples),
            "artifact_samples": artifact_samples, "artifacts_left_out": not keep_artifacts,
            "pooled": used, "rows": int(rows.sum()), "left_out_values": nonfinite,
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


SCHEDULER_TIMEOUT_S = 30.0

WORKER_NEEDS = ("every worker needs the taliqor Python package and its dependencies (numpy, mne) importable "
                "(pip install it there, or start dask-worker with PYTHONPATH naming a checkout's python folder), "
                "the library at {library}, and the recordings at the paths the table gives")


def _client(scheduler: str, timeout: float):
    """A client of the scheduler with at least one worker, or BuildError saying which is missing."""
    from distributed import Client
    try:
        client = Client(scheduler, timeout=timeout)
    except (OSError, TimeoutError) as e:
        raise BuildError(f"cannot reach the Dask scheduler at {scheduler} within {timeout:g} s ({e})") from None
    try:
        client.wait_for_workers(1, timeout=timeout)
    except TimeoutError:
        client.close()
        raise BuildError(f"the Dask scheduler at {scheduler} has no workers (waited {timeout:g} s): "
                         f"start one with 'dask-worker {scheduler}'") from None
    return client


def _worker_check(library: str):
    """What each worker runs before any recording: it imports this package and
    MNE and loads the library.  Defined inside this function, so that Dask
    sends it by value: it runs (and says why) on a worker that lacks the package,
    where a task of this module could not even be unpacked."""
    def check():
        try:
            import mne  # noqa: F401 - reads the recordings

            from taliqor.library import Library
            Library(library)
        except BaseException as e:  # noqa: BLE001 - reported with the worker's address
            return f"{type(e).__name__}: {e}"
        return None
    return check


def _check_workers(client, library: str | None, checked: set) -> None:
    """Runs _worker_check on every worker not yet checked; BuildError naming the
    first worker that fails, its error and what a worker needs."""
    workers = sorted(set(client.scheduler_info()["workers"]) - checked)
    if not workers or library is None:
        return
    try:
        answers = client.run(_worker_check(library), workers=workers, on_error="return")
    except Exception as e:  # noqa: BLE001 - a worker that cannot even answer
        answers = {workers[0]: f"{type(e).__name__}: {e}"}
    for address in workers:
        why = answers.get(address)
        if why is not None:
            raise BuildError(f"the Dask worker at {address} cannot measure recordings ({why}): "
                             + WORKER_NEEDS.format(library=library))
    checked.update(workers)


class Progress:
    """One line per finished part of the work ("measured 3 of 12 recordings (25%) after 41 s"), never a bar.

    sink: True for standard error, a path (appended to, one line per update,
    written as it happens) or an open text stream; False or None for nothing.
    """

    def __init__(self, sink, total: int, noun: str = "recordings", verb: str = "measured"):
        self.total, self.done, self.noun, self.verb = total, 0, noun, verb
        self.start = time.monotonic()
        self._own = isinstance(sink, (str, os.PathLike))
        self.out: TextIO | None = (sys.stderr if sink is True else open(sink, "a", encoding="utf-8")
                                   if self._own else sink or None)

    def add(self, count: int) -> None:
        self.done += count
        if self.out is None:
            return
        share = 100 * self.done // max(self.total, 1)
        self.out.write(f"{self.verb} {self.done} of {self.total} {self.noun} ({share}%) after "
                       f"{time.monotonic() - self.start:.0f} s\n")
        self.out.flush()

    def close(self) -> None:
        if self._own and self.out is not None:
            self.out.close()


def _partitions(items: Sequence, partitions: int | None) -> tuple[int, list[int]]:
    """Items per partition for Dask (default one each) and each partition's size."""
    size = max(1, math.ceil(len(items) / (partitions or max(1, len(items)))))
    return size, [len(items[i:i + size]) for i in range(0, len(items), size)]


def measure_all(recordings: Sequence[Recording], *, settle_s: float = DEFAULT_SETTLE_S,
                reject_uv: float | None = None, keep_artifacts: bool = False, library: str | None = None,
                partitions: int | None = None,
                scheduler: str | None = None, workers: int | None = None, merged: bool = True,
                timeout: float = SCHEDULER_TIMEOUT_S, progress=False):
    """Maps measure_recording over the recordings with Dask.

    merged: the partials folded into one Partial (the reduction runs on the
    workers); otherwise the list of per-recording partials.
    scheduler: None for a local process pool, "sync" or "threads" for the
    local single-machine schedulers, else a distributed scheduler address.
    progress: where a line goes as each recording (partition) is measured
    (see Progress).
    """
    import dask.bag as db

    from .library import default_library_path

    lib = str(Path(library or default_library_path()).resolve())
    recs = list(recordings)
    size, sizes = _partitions(recs, partitions)
    parts = db.from_sequence(recs, partition_size=size).map(measure_recording, settle_s=settle_s,
                                                           reject_uv=reject_uv, library=lib,
                                                           keep_artifacts=keep_artifacts)
    then = (lambda bag: bag.fold(merge, merge, initial=Partial())) if merged else None
    return compute(parts, scheduler, workers, timeout=timeout, progress=progress, sizes=sizes, then=then,
                   library=lib)


def _worker_start() -> None:
    import signal
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent stops the pool


def compute(parts, scheduler: str | None = None, workers: int | None = None, *,
            timeout: float = SCHEDULER_TIMEOUT_S, progress=False, sizes: Sequence[int] | None = None,
            then: Callable | None = None, library: str | None = None, noun: str = "recordings",
            verb: str = "measured"):
    """Computes a Dask bag, then then(bag) when given, locally ("sync", "threads",
    default "processes") or on a cluster.

    A line goes to progress (see Progress) as each partition of parts ends,
    sizes[i] being the items of partition i (default one each).  On a cluster,
    every worker is first checked (_worker_check: the package, MNE and the
    library at library), and so is every worker that joins later; the first
    failure, or the first partition that fails, ends the computation at once
    with its error.

    The local process pool is this function's own: however the computation
    ends (an error, Ctrl-C, or SIGTERM turned into SystemExit), its workers are
    stopped before it returns, so none is left running.
    """
    import dask
    sizes = list(sizes) if sizes is not None else [1] * parts.npartitions
    shown = Progress(progress, sum(sizes), noun, verb)
    try:
        if scheduler not in (None, "sync", "threads", "processes"):
            return _compute_on_cluster(parts, scheduler, timeout, shown, sizes, then, library)
        from contextlib import ExitStack
        with ExitStack() as stack:
            kwargs = {"scheduler": scheduler or "processes"}
            if kwargs["scheduler"] == "processes":
                from concurrent.futures import ProcessPoolExecutor
                pool = ProcessPoolExecutor(workers or os.cpu_count() or 1,
                                           mp_context=multiprocessing.get_context("spawn"), initializer=_worker_start)
                stack.callback(_stop_pool, pool)
                kwargs["pool"] = pool
            elif workers and kwargs["scheduler"] != "sync":
                kwargs["num_workers"] = workers
            # Unfused, so that the task of each partition is seen ending.
            stack.enter_context(dask.config.set(**kwargs, **{"optimization.fuse.active": False}))
            stack.enter_context(_partitions_done(parts.name, sizes, shown))
            work = then(parts) if then else parts
            return work.compute(optimize_graph=False)
    finally:
        shown.close()


def _compute_on_cluster(parts, scheduler: str, timeout: float, shown: Progress, sizes, then, library):
    from distributed import as_completed, futures_of
    client = _client(scheduler, timeout)
    try:
        checked: set = set()
        _check_workers(client, library, checked)
        persisted = client.persist(parts)
        finished = as_completed(futures_of(persisted))
        looked = time.monotonic()
        while not finished.is_empty():
            for future in finished.next_batch(block=False) if finished.has_ready() else ():
                if future.status == "error":
                    future.result()  # raises the partition's error (a BuildError naming the recording)
                shown.add(sizes[future.key[1]])
            if time.monotonic() - looked > 5:  # workers that joined meanwhile
                _check_workers(client, library, checked)
                looked = time.monotonic()
            time.sleep(0.1)
        work = then(persisted) if then else persisted
        return client.compute(work).result()
    finally:
        client.close()


def _partitions_done(name: str, sizes: Sequence[int], shown: Progress):
    """A callback of the local schedulers: counts the tasks of one bag's partitions as they end."""
    from dask.callbacks import Callback

    def posttask(key, result, dsk, state, worker_id):
        if isinstance(key, tuple) and key[0] == name:
            shown.add(sizes[key[1]])
    return Callback(posttask=posttask)


def _stop_pool(pool) -> None:
    for child in multiprocessing.active_children():
        child.terminate()
    for child in multiprocessing.active_children():
        child.join(5)
    pool.shutdown(wait=False, cancel_futures=True)


def read_table(table: Path | str, path_template: str = "{path}", age_column: str = "age",
               eyes: int | None = None, eyes_column: str = "eyes", subject_column: str | None = None
               ) -> list[Recording]:
    """Recordings listed in a CSV file; relative paths are taken from the table's folder.

    path_template is formatted with the row's columns, e.g. "{Subject}_1.edf".
    eyes overrides eyes_column for every row (0 closed, 1 open).
    BuildError naming the table (and the row) for a missing column, an empty
    or unusable age or eyes state.
    """
    table = Path(table)
    out = []
    try:
        with table.open(newline="", encoding="utf-8-sig") as f:  # a spreadsheet's BOM is no part of the header
            reader = csv.DictReader(f)
            columns = [c.strip() for c in reader.fieldnames or []]
            reader.fieldnames = columns
            needed = [name for _, name, _, _ in string.Formatter().parse(path_template) if name]
            needed += [age_column] + ([eyes_column] if eyes is None else [])
            needed += [subject_column] if subject_column else []
            for name in needed:
                if name not in columns:
                    raise BuildError(f"{table}: no column {name!r} (its columns: {', '.join(columns) or 'none'})")
            for line, row in enumerate(reader, start=2):
                where = f"{table}, row {line}"
                if None in row or any(row[c] is None for c in needed):
                    raise BuildError(f"{where}: {len(row) - (None in row)} fields where the header has {len(columns)}")
                text = row[age_column].strip()
                if not text:
                    raise BuildError(f"{where}: the age is empty")
                try:
                    age = float(text)
                except ValueError:
                    raise BuildError(f"{where}: the age {text!r} is not a number of years") from None
                if not math.isfinite(age) or age < 0:
                    raise BuildError(f"{where}: the age {text!r} is not a number of years")
                try:
                    e = eyes if eyes is not None else _eyes_value(row[eyes_column])
                except ValueError as err:
                    raise BuildError(f"{where}: {err}") from None
                p = Path(path_template.format(**row))
                subject = row.get(subject_column, "") if subject_column else p.stem
                out.append(Recording(str(p if p.is_absolute() else table.parent / p), age, e, subject, line))
    except UnicodeDecodeError as err:
        raise BuildError(f"{table}: not a UTF-8 CSV table ({err.reason} at byte {err.start})") from None
    except IsADirectoryError:
        raise BuildError(f"{table}: a directory, not a CSV table") from None
    return sorted(out, key=lambda r: r.path)


def _eyes_value(text: str) -> int:
    t = text.strip().lower()
    if t in ("0", "closed", "ec"):
        return 0
    if t in ("1", "open", "eo"):
        return 1
    raise ValueError(f"eyes state {text!r}: expected closed/open or 0/1")


def describe(total: Partial) -> dict:
    """What went into a database, for its provenance record.

    Each group is named as every tool names it ("age group 16 (ages 17 to under
    20), eyes closed"), its "recordings" listed first, then its number, eyes
    state and the ages that choose it ([from, below) in years).
    """
    groups = {}
    for (g, e), pool in sorted(total.pools.items()):
        subj = [r["subject"] or Path(r["path"]).name for r in total.recordings if r["group"] == g and r["eyes"] == e]
        groups[f"{age_group_text(g)}, eyes {'closed' if e == 0 else 'open'}"] = {
            "recordings": sorted(subj), "values_per_cell_max": int(pool.n.max()), "group": g, "eyes": e,
            "ages": list(ages_of_group(g))}
    recs = sorted(total.recordings, key=lambda r: r["path"])
    measured = [r for r in recs if "artifact_samples" in r]  # as measure_recording describes a recording
    flagged = sum(r["artifact_samples"] for r in measured)
    seconds = sum(r["artifact_samples"] / r["rate"] for r in measured)
    considered = sum((r["samples"] - r["settle"]) / r["rate"] for r in measured)
    left_out = any(r["artifacts_left_out"] for r in measured)
    by_subject: dict = {}
    for r in measured:
        name = r["subject"] or Path(r["path"]).name
        by_subject[name] = round(by_subject.get(name, 0.0) + r["artifact_samples"] / r["rate"], 3)
    artifacts = {"left_out": left_out, "samples": flagged, "seconds": round(seconds, 3),
                 "seconds_by_subject": by_subject,
                 "share": round(seconds / considered, 6) if considered > 0 else 0.0,
                 "note": ("samples the command's artifact detector flagged on any channel (docs/artifacts.md), "
                          "after settling and --reject-uv; " +
                          ("left out of the norms" if left_out else "kept in the norms (--keep-artifacts)") +
                          "; per recording: artifact_samples")}
    return {"grid_bits": GRID_BITS, "groups": groups, "artifacts": artifacts,
            "recordings": [{k: (Path(v).name if k == "path" else v) for k, v in r.items()} for r in recs]}


def write_norms(out: Path | str, total: Partial, settings: dict) -> tuple[Path, dict]:
    """Writes the database built from total and its provenance.json (describe(total)
    and settings) into the folder out as one build: the folder is replaced as a
    whole (normdb.write_database), provenance.json listed in its BUILD record
    with the twelve files, so that it can never describe another database.

    BuildError naming the folder and the fix when it cannot be replaced.  An
    interrupt waits until the folder is replaced; one that arrives during the
    write is raised afterwards with the attribute database_written (see
    interrupted_text).
    """
    info = describe(total)
    info.update(settings)
    text = json.dumps(info, indent=2) + "\n"
    try:
        folder = write_database(out, database(total), files={"provenance.json": text.encode()},
                                by="python3 -m taliqor build-norms")
    except (OSError, ValueError) as e:
        raise BuildError(str(e)) from None
    return folder, info


def interrupted_text(stop: BaseException) -> str:
    """What an interrupted build-norms left: the new database whole, or nothing."""
    written = getattr(stop, "database_written", None)
    return f"interrupted; the new database is whole in {written}" if written else "interrupted; nothing written"

