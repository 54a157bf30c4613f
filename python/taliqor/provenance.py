"""How many recordings the norms of one age group and eyes state were built from.

The norm builder writes provenance.json beside the database it builds; its
list "recordings" holds one object per recording pooled, with the whole
numbers "group" (the age group) and "eyes" (0 closed, 1 open).  Norms of a
handful of people say little about a population, so the summary, the
sidecar and the report say this count, and warn below FEW_RECORDINGS.  The
taliqor command reads the file the same way (tools/cli/provenance.cpp) and
words it the same; the table tests/cli/provenance_cases.tsv holds both to it.
"""
from __future__ import annotations

import json
import os
import stat
from dataclasses import dataclass
from pathlib import Path

from ._constants import FEW_RECORDINGS
from ._files import kind_of

#: a builder's provenance.json is a few kilobytes per age group
MAX_PROVENANCE_BYTES = 16 << 20
_FIX = "put back the provenance.json the database was built with, or remove it"
_SHAPE = 'has no list "recordings" of objects with the whole numbers "group" and "eyes"'
_NORMS = "norms of this age group and eyes state"


@dataclass(frozen=True)
class GroupRecordings:
    count: int | None       # None: not known, and why_unknown says why
    why_unknown: str = ""
    fault: bool = False     # provenance.json is there but cannot be used (why_unknown names it and the fix)

    @property
    def few(self) -> bool:
        return self.count is not None and self.count < FEW_RECORDINGS

    def text(self) -> str:
        """One sentence for the summary, the sidecar and the report."""
        if self.count is None:
            return f"How many recordings the {_NORMS} were built from is not known: {self.why_unknown}."
        built = f"{_NORMS} were built from {self.count} recording{'' if self.count == 1 else 's'} (provenance.json)"
        if not self.few:
            return f"The {built}."
        return (f"Warning: the {built}, fewer than {FEW_RECORDINGS}: too few people to tell where this subject's "
                "population lies; read these Z-scores with great care.")

    def as_json(self) -> dict:
        """The sidecar's norms.group_recordings."""
        return {"count": self.count, "few_below": FEW_RECORDINGS, "few": self.few, "fault": self.fault,
                "text": self.text()}


def _faulty(file: Path, problem: str) -> GroupRecordings:
    return GroupRecordings(None, f"{file} {problem}; {_FIX}", True)


def _read_regular(file: Path) -> tuple[bytes | None, str]:
    """The file's bytes, or None and why (as the command's reader words it).

    Opened without blocking (a FIFO's open would wait for a writer) and judged
    by what was opened: only a regular file of at most MAX_PROVENANCE_BYTES is read.
    """
    try:
        fd = os.open(file, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return None, "missing"
    except OSError as e:
        return None, f"is unreadable ({os.strerror(e.errno)})"
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            return None, f"is not a regular file ({kind_of(st.st_mode)})"
        if st.st_size > MAX_PROVENANCE_BYTES:
            return None, f"is larger than {MAX_PROVENANCE_BYTES >> 20} MB"
        with os.fdopen(os.dup(fd), "rb") as f:
            return f.read(MAX_PROVENANCE_BYTES + 1), ""
    except OSError as e:
        return None, f"is unreadable ({os.strerror(e.errno)})"
    finally:
        os.close(fd)


def _whole(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _refuse_constant(name: str):
    raise ValueError(f"{name} is not JSON")


def group_recordings_in(text: bytes | str, file: Path | str, group: int, eyes: int) -> GroupRecordings:
    """The count from the text of a provenance.json (file: its name, for messages)."""
    try:
        j = json.loads(text, parse_constant=_refuse_constant)
    except (ValueError, RecursionError):  # UnicodeDecodeError is a ValueError
        return _faulty(Path(file), "is not valid JSON")
    recs = j.get("recordings") if isinstance(j, dict) else None
    if not isinstance(recs, list):
        return _faulty(Path(file), _SHAPE)
    count = 0
    for r in recs:
        if not (isinstance(r, dict) and _whole(r.get("group")) and _whole(r.get("eyes"))):
            return _faulty(Path(file), _SHAPE)
        count += r["group"] == group and r["eyes"] == eyes
    return GroupRecordings(int(count))


def group_recordings(folder: Path | str, group: int, eyes: int, synthetic: bool = False) -> GroupRecordings:
    """The count for group (0..21) and eyes (0 closed, 1 open) in the database in folder.

    A synthetic database, or a folder without provenance.json, gives an
    unknown count; so does a provenance.json that is no regular file (a FIFO,
    a device), is larger than MAX_PROVENANCE_BYTES or is malformed, which is
    then named with the fix.  Never raises for what the file holds.
    """
    if synthetic:
        return GroupRecordings(None, "the database is synthetic, made from a model rather than from recordings")
    file = Path(folder) / "provenance.json"
    data, problem = _read_regular(file)
    if problem == "missing":
        return GroupRecordings(None, "its folder holds no provenance.json (python3 -m taliqor build-norms writes one "
                                     "beside the database it builds)")
    if data is None:
        return _faulty(file, problem)
    return group_recordings_in(data, file, group, eyes)
