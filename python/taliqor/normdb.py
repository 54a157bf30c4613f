"""Reading and writing the normative database the library loads from TQNORM.

Twelve headerless files, one per measure code and eyes state.  Each holds the
age groups one after another, a mean block then an SD block per group, each
block rows x columns little-endian float32 in row order, byte-scrambled as a
whole.  The 11-column files carry a reserved column that the library skips;
this writer stores 0.0 there.  All constants come from the format header.
"""
from __future__ import annotations

import calendar
import os
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from . import _headers as H
from ._files import write_temporary

BANDS = H.BANDS
MEASURE_CODES = tuple(m.code for m in H.MEASURE_FILES)


def _swap_sequence(nbytes: int, restore: bool):
    steps = range(H.SWAP_COUNT - 1, -1, -1) if restore else range(H.SWAP_COUNT)
    for n in steps:
        yield (H.SWAP_OFFSET + H.SWAP_STRIDE * n) % nbytes, n % nbytes


def scramble(block: bytes, restore: bool = False) -> bytes:
    """The writer's exchange order, or with restore=True the loader's."""
    b = bytearray(block)
    for x, y in _swap_sequence(len(b), restore):
        b[x], b[y] = b[y], b[x]
    return bytes(b)


def band_columns(measure: H.MeasureFile) -> list[int]:
    """File column of each of the ten library bands (or ratio slots)."""
    if measure.columns == BANDS:
        return list(range(BANDS))
    return [k if k < H.RESERVED_COLUMN else k + 1 for k in range(BANDS)]


def position_pairs() -> list[tuple[int, int]]:
    """The position pairs (a, b), a < b, in file row order."""
    return [(a, b) for a in range(H.POSITIONS) for b in range(a + 1, H.POSITIONS)]


def age_group(age: float) -> int:
    """The last group whose [lower, upper) holds age; the last group otherwise."""
    g = H.AGE_GROUPS - 1
    for i, (lo, hi) in enumerate(H.AGE_GROUP_BOUNDS):
        if lo <= age < hi:
            g = i
    return g


@dataclass
class NormDatabase:
    """mean[eyes][code] and sd[eyes][code]: float32 (groups, rows, 10), library band order.

    A row whose SD in band 0 is 0 means "no norms" to the library.
    """
    mean: list[dict[str, np.ndarray]] = field(default_factory=list)
    sd: list[dict[str, np.ndarray]] = field(default_factory=list)

    @classmethod
    def filled(cls, mean: float, sd: float) -> "NormDatabase":
        db = cls()
        for _ in range(2):
            db.mean.append({m.code: np.full((H.AGE_GROUPS, m.rows, BANDS), mean, np.float32)
                            for m in H.MEASURE_FILES})
            db.sd.append({m.code: np.full((H.AGE_GROUPS, m.rows, BANDS), sd, np.float32)
                          for m in H.MEASURE_FILES})
        return db


def _accepted_mtime() -> int:
    # Midday on the 15th of the first accepted month, UTC.
    return calendar.timegm((H.ACCEPTED_YEAR, H.ACCEPTED_MONTHS[0], 15, 12, 0, 0))


def stamp_dates(tqnorm: Path | str, files=None) -> None:
    """Sets the last-write date of the twelve files in tqnorm (or of files) to one the loader accepts."""
    stamp = _accepted_mtime()
    for path in files or [Path(tqnorm) / H.file_name(m, eyes) for eyes in (0, 1) for m in H.MEASURE_FILES]:
        if path.exists():
            os.utime(path, (stamp, stamp))


def write_database(tqnorm: Path | str, db: NormDatabase) -> Path:
    """Writes the twelve files into the folder tqnorm and dates them as the loader wants.

    All twelve are written under temporary names first and renamed into place
    only when all are complete, so a failure leaves an earlier database whole.
    Each temporary is created exclusively under a fresh name and dated through
    its open file, so a link planted beside the database is never written
    through or re-dated.
    """
    tqnorm = Path(tqnorm)
    tqnorm.mkdir(parents=True, exist_ok=True)
    stamp = _accepted_mtime()
    temps, renamed = [], 0
    try:
        for eyes in (0, 1):
            for m in H.MEASURE_FILES:
                cols = band_columns(m)
                out = bytearray()
                for g in range(H.AGE_GROUPS):
                    for table in (db.mean[eyes][m.code], db.sd[eyes][m.code]):
                        block = np.zeros((m.rows, m.columns), "<f4")
                        block[:, cols] = table[g]
                        out += scramble(block.tobytes())
                name = H.file_name(m, eyes)
                temp = write_temporary(tqnorm, f".{name}.tmp-", lambda f: f.write(out), mtime=stamp)
                temps.append((temp, tqnorm / name))
        for temp, path in temps:
            temp.replace(path)
            renamed += 1
    finally:
        for temp, _ in temps[renamed:]:
            temp.unlink(missing_ok=True)
    return tqnorm


def read_database(tqnorm: Path | str) -> NormDatabase:
    """Reads the twelve files back (the reserved column is dropped)."""
    tqnorm = Path(tqnorm)
    db = NormDatabase()
    for eyes in (0, 1):
        db.mean.append({})
        db.sd.append({})
        for m in H.MEASURE_FILES:
            raw = (tqnorm / H.file_name(m, eyes)).read_bytes()
            nb = m.rows * m.columns * 4
            if len(raw) != 2 * nb * H.AGE_GROUPS:
                raise ValueError(f"{H.file_name(m, eyes)}: {len(raw)} bytes, expected {2 * nb * H.AGE_GROUPS}")
            cols = band_columns(m)
            blocks = [np.frombuffer(scramble(raw[i * nb:(i + 1) * nb], restore=True), "<f4")
                      .reshape(m.rows, m.columns)[:, cols] for i in range(2 * H.AGE_GROUPS)]
            db.mean[eyes][m.code] = np.stack(blocks[0::2]).astype(np.float32)
            db.sd[eyes][m.code] = np.stack(blocks[1::2]).astype(np.float32)
    return db
