"""Reading and writing the normative database the library loads from TQNORM.

Twelve headerless files, one per measure code and eyes state.  Each holds the
age groups one after another, a mean block then an SD block per group, each
block rows x columns little-endian float32 in row order, byte-scrambled as a
whole.  The 11-column files carry a reserved column that the library skips;
this writer stores 0.0 there.  All constants come from the format header.
"""
from __future__ import annotations

import os
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from . import _headers as H
from ._files import signals_deferred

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


OLDEST_AGE = 200  # the oldest age the library takes, in years (inclusive)


def ages_text(from_age: int, below_age: int) -> str:
    """'ages 17 to under 20'; a span up to the oldest age the library takes (below 200, where 200 itself
    chooses the group of 199), 'ages 45 to 200'."""
    if below_age >= OLDEST_AGE:
        return f"ages {from_age} to {OLDEST_AGE}"
    return f"ages {from_age} to under {below_age}"


def ages_of_group(group: int) -> tuple[int, int]:
    """The whole years that choose group: (from, below).

    The groups' ranges overlap and the library takes the last group whose range
    holds the age, so group 16, of range 17 to 25, is chosen for ages 17 to
    under 20 only.  The builder pools each recording into the group its age
    chooses, so these are also the ages a built group comes from.
    """
    years = [a for a in range(OLDEST_AGE) if age_group(a) == group]
    return (years[0], years[-1] + 1) if years else (-1, -1)


def age_group_text(group: int) -> str:
    """An age group in words, as every tool words it: 'age group 16 (ages 17 to under 20)'."""
    lo, below = ages_of_group(group)
    return f"age group {group} ({ages_text(lo, below) if lo >= 0 else 'chosen for no age'})"


def covers_text(covers) -> str:
    """(eyes, from age, below age) spans in words: 'eyes closed: ages 15 to under 30; eyes open: ...'."""
    if not covers:
        return "no age group or eyes state"
    s = ""
    for i, (eyes, lo, below) in enumerate(covers):
        same = i > 0 and covers[i - 1][0] == eyes
        s += "" if i == 0 else ", " if same else "; "
        if not same:
            s += ("eyes open" if eyes else "eyes closed") + ": "
        s += ages_text(lo, below)
    return s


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


BUILD_RECORD = "BUILD"
SYNTHETIC_MARKER = "SYNTHETIC.txt"


def database_file_names() -> list[str]:
    """The twelve files, eyes state major."""
    return [H.file_name(m, eyes) for eyes in (0, 1) for m in H.MEASURE_FILES]


def read_build_record(tqnorm: Path | str) -> dict | None:
    """{'stamp', 'by', 'files': {name: SHA-256}} from a folder's BUILD, None when it has none.

    ValueError naming the line when BUILD is not a build record.
    """
    path = Path(tqnorm) / BUILD_RECORD
    if not os.path.lexists(path):
        return None
    record = {"stamp": "", "by": "", "files": {}}
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
        if not line or line.startswith("#"):
            continue
        key, _, value = line.partition(" ")
        if key == "stamp" and value:
            record["stamp"] = value
        elif key == "by":
            record["by"] = value
        elif key == "file" and len(value.rpartition(" ")[2]) == 64 and value.rpartition(" ")[0]:
            name, _, digest = value.rpartition(" ")
            record["files"][name] = digest
        else:
            raise ValueError(f"{path}: line {n} is not a line of a build record")
    if not record["stamp"]:
        raise ValueError(f"{path}: it has no stamp line")
    return record


def write_database(tqnorm: Path | str, db: NormDatabase, *, files: dict[str, bytes] | None = None,
                   leave_out: tuple[str, ...] = (), by: str = "python3 -m taliqor", library=None) -> Path:
    """Replaces the database in the folder tqnorm as a whole, or not at all,
    with the writer taliqor-norms uses (through the tools library).

    The twelve files (dated as the loader wants), files (name: bytes, such as
    a builder's provenance.json) and a BUILD record listing each of them with
    one build stamp are written into a fresh folder beside tqnorm; every other
    entry of the earlier folder (notes, links, folders) is carried over except
    leave_out, and the two folders are exchanged in one step: a reader sees
    the earlier database or the new one, never a mix.  Ctrl-C, SIGTERM and
    SIGHUP wait until the exchange is done; an exception they raise then
    carries the attribute database_written, the folder now holding the new
    database.  Nothing planted in the folder is written through or re-dated.

    FolderError (an OSError) naming the folder and the fix when it cannot be
    replaced; the earlier database is then as it was.
    """
    from .tools import Database, load_tools
    files = dict(files or {})
    for name in files:
        if name in database_file_names() or name == BUILD_RECORD or not name or "/" in name or os.sep in name:
            raise ValueError(f"write_database: {name!r} cannot be written beside the database")
    tools = load_tools(library)
    database = Database.of(db, tools)
    shown = Path(tqnorm)
    written = False
    try:
        # Everything after the exchange happens with the signals still held,
        # so that one arriving then is raised here, where it is marked.
        with signals_deferred():
            try:
                note = database.write(shown, files=files, leave_out=leave_out, by=by)
                written = True
                if note:
                    print(f"taliqor: note: {note}", file=sys.stderr)
            finally:
                database.close()
    except BaseException as e:
        if written:
            e.database_written = shown
        raise
    return shown


def read_database(tqnorm: Path | str, library=None) -> NormDatabase:
    """Reads the twelve files back (the reserved column is dropped), with the
    reader the command uses; tools.DatabaseError (a ValueError) naming the file
    and the fix when the folder does not hold a whole database."""
    from .tools import Database, load_tools
    with Database.read(tqnorm, tools=load_tools(library)) as database:
        return database.norm_database()
