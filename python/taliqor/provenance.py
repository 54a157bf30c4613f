"""How many recordings the norms of one age group and eyes state were built from.

The norm builder writes provenance.json beside the database it builds; its
list "recordings" holds one object per recording pooled, with the whole
numbers "group" (the age group) and "eyes" (0 closed, 1 open).  Norms of a
handful of people say little about a population, so the summary, the
sidecar and the report say this count, and warn below FEW_RECORDINGS.  The
file is read by the taliqor command's code (tools/cli/provenance.cpp),
through the tools library; the table tests/cli/provenance_cases.tsv holds
both to it.
"""
from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from pathlib import Path

from ._constants import FEW_RECORDINGS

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


def group_recordings(folder: Path | str, group: int, eyes: int, synthetic: bool = False,
                     library=None) -> GroupRecordings:
    """The count for group (0..21) and eyes (0 closed, 1 open) in the database in folder.

    A synthetic database, or a folder without provenance.json, gives an
    unknown count; so does a provenance.json that is no regular file (a FIFO,
    a device), is larger than 16 MB, is malformed or is not of the build of
    the database beside it (its BUILD record), which is then named with the
    fix.  Never raises for what the file holds.  Read by the command's own
    code, through the tools library.
    """
    from .tools import load_tools
    tools = load_tools(library)
    count, fault = ctypes.c_int32(), ctypes.c_int32()
    why = ctypes.create_string_buffer(8192)
    known = tools.group_recordings(os.fsencode(str(folder)), int(group), int(eyes), int(bool(synthetic)),
                                   ctypes.byref(count), ctypes.byref(fault), why, len(why))
    return GroupRecordings(count.value if known else None, "" if known else why.value.decode("utf-8", "replace"),
                           bool(fault.value))
