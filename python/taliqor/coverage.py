"""Which of a session's channels and pairs a normative database has norms for.

The library gives a channel or pair without norms a Z of 0.0, which reads as
"exactly average".  Sessions ask here first and refuse (or, when told to go
on, mark those rows "no norms") instead.  A row has norms when its SD in band
0 is positive: the absolute power file decides a channel's three measures,
the asymmetry file a pair's asymmetry and phase, the coherence file a pair's
coherence.
"""
from __future__ import annotations

import os
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

import numpy as np

from . import _headers as H
from .normdb import age_group, read_database

OLDEST_AGE = 200  # the library's age range ends here
SYNTHETIC_MARKER = "SYNTHETIC.txt"
_ABSOLUTE_POWER, _ASYMMETRY, _COHERENCE = "01", "11", "12"


class MissingNormsError(ValueError):
    """The database lacks norms for some of a session's channels or pairs."""

    def __init__(self, coverage: "Coverage", age: float):
        self.coverage = coverage
        super().__init__(coverage.refusal(age))


def _eyes_text(eyes: int) -> str:
    return "eyes open" if eyes else "eyes closed"


def _pair_row(a: int, b: int) -> int:
    return a * (2 * H.POSITIONS - 1 - a) // 2 + (b - a - 1)


@dataclass
class Coverage:
    database: Path
    group: int
    eyes: int
    positions: list[int]
    channel: list[bool]      # per channel: ap, rp and pr rows have norms
    asymmetry: list[bool]    # per pair: aa and pha rows have norms
    coherence: list[bool]    # per pair: co rows have norms
    covers: list[tuple[int, int, int]] = field(default_factory=list)  # (eyes, from age, below age)
    synthetic: bool = False

    @property
    def pairs(self) -> int:
        return len(self.asymmetry)

    def rows(self) -> np.ndarray:
        """Per frame row (ap rp pr channel rows, then aa co pha pair rows): True when it has norms."""
        return np.array(self.channel * 3 + self.asymmetry + self.coherence + self.asymmetry, bool)

    def complete(self) -> bool:
        return all(self.channel) and all(self.asymmetry) and all(self.coherence)

    def blocking(self) -> bool:
        """Rows without norms among the channels with a site and the pairs between them.

        A channel without a site has no norms by its nature; its rows are
        marked, never a reason to refuse.
        """
        sited = [p >= 0 for p in self.positions]
        pairs = [(i, j) for i in range(len(sited)) for j in range(i + 1, len(sited))]
        return (any(s and not c for s, c in zip(sited, self.channel))
                or any(sited[i] and sited[j] and not (a and c)
                       for (i, j), a, c in zip(pairs, self.asymmetry, self.coherence)))

    def covers_text(self) -> str:
        """'eyes closed: ages 15 to under 30'; 'no age group or eyes state' when empty."""
        if not self.covers:
            return "no age group or eyes state"
        s = ""
        for i, (eyes, lo, hi) in enumerate(self.covers):
            same = i > 0 and self.covers[i - 1][0] == eyes
            s += "" if i == 0 else ", " if same else "; "
            if not same:
                s += _eyes_text(eyes) + ": "
            s += f"ages {lo} to under {hi}"
        return s

    def subject_text(self, age: float) -> str:
        lo, hi = H.AGE_GROUP_BOUNDS[self.group]
        return f"age {age:g} (age group {lo} to under {hi}), {_eyes_text(self.eyes)}"

    def missing_text(self) -> str:
        """'T3, T4 and 12 of 171 pairs' (what lacks norms); empty when complete."""
        parts = []
        nch = len(self.channel)
        if nch and not any(self.channel):
            parts.append("the channel" if nch == 1 else f"all {nch} channels")
        else:
            parts += [H.POSITION_LABELS[p] if p >= 0 else f"channel {c + 1} (no site)"
                      for c, (p, has) in enumerate(zip(self.positions, self.channel)) if not has]
        without = sum(not (a and c) for a, c in zip(self.asymmetry, self.coherence))
        if without:
            parts.append(("the pair" if without == 1 else f"all {without} pairs") if without == self.pairs
                         else f"{without} of {self.pairs} pairs")
        if len(parts) < 2:
            return "".join(parts)
        return ", ".join(parts[:-1]) + " and " + parts[-1]

    def refusal(self, age: float) -> str:
        return (f"no norms for {self.missing_text()} at {self.subject_text(age)} in the normative database "
                f"{self.database}, so their Z-scores would read 0.0 (\"exactly average\"). The database covers "
                f"{self.covers_text()}. Give an age and eyes state it covers, score against another database "
                "(norms=DIR, or --norms DIR), or score anyway with allow_missing_norms=True (--allow-missing-norms); "
                "those rows are then marked \"no norms\"")


_cache: dict[tuple, tuple[dict, dict]] = {}
_cache_lock = threading.Lock()


def _band0_sds(folder: Path) -> tuple[dict, dict]:
    """SD of band 0 per (eyes, code): float32 (groups, rows), read once per folder and file dates."""
    names = [folder / H.file_name(m, e) for e in (0, 1) for m in H.MEASURE_FILES]
    for n in names:
        if not n.is_file():
            raise FileNotFoundError(f"the normative database in {folder} cannot be used: {n.name} is missing; "
                                    f"a database holds twelve files (taliqor-norms check {folder} lists what is wrong)")
    key = (str(folder.resolve()),) + tuple(os.stat(n).st_mtime_ns for n in names)
    with _cache_lock:
        if key not in _cache:
            try:
                db = read_database(folder)
            except ValueError as e:
                raise ValueError(f"the normative database in {folder} cannot be used: {e} (short or damaged); "
                                 f"taliqor-norms check {folder} lists what is wrong") from None
            _cache[key] = tuple({c: db.sd[e][c][:, :, 0].copy() for c in (_ABSOLUTE_POWER, _ASYMMETRY, _COHERENCE)}
                                for e in (0, 1))
        return _cache[key]


def covered_ages(sds) -> list[tuple[int, int, int]]:
    """(eyes, from age, below age) runs of whole years whose age group has norms for any channel."""
    out: list[list[int]] = []
    for eyes in (0, 1):
        has = (sds[eyes][_ABSOLUTE_POWER] > 0).any(axis=1)
        for a in range(OLDEST_AGE):
            if not has[age_group(float(a))]:
                continue
            if out and out[-1][0] == eyes and out[-1][2] == a:
                out[-1][2] = a + 1
            else:
                out.append([eyes, a, a + 1])
    return [tuple(c) for c in out]


def coverage(database: Path | str, age: float, eyes: int, positions: Sequence[int]) -> Coverage:
    """Coverage of a session (age, eyes 0/1, montage positions with -1 for none) in the database folder."""
    folder = Path(database)
    sds = _band0_sds(folder)
    group = age_group(age)
    has = {code: sds[eyes][code][group] > 0 for code in sds[eyes]}
    positions = [int(p) for p in positions]
    channel = [bool(p >= 0 and has[_ABSOLUTE_POWER][p]) for p in positions]
    asym, coh = [], []
    for i, a in enumerate(positions):
        for b in positions[i + 1:]:
            valid = a >= 0 and b >= 0 and a != b
            row = _pair_row(min(a, b), max(a, b)) if valid else 0
            asym.append(bool(valid and has[_ASYMMETRY][row]))
            coh.append(bool(valid and has[_COHERENCE][row]))
    return Coverage(database=folder, group=group, eyes=eyes, positions=positions, channel=channel, asymmetry=asym,
                    coherence=coh, covers=covered_ages(sds), synthetic=(folder / SYNTHETIC_MARKER).exists())
