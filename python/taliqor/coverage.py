"""Which of a session's channels and pairs a normative database has norms for.

The library gives a channel or pair without norms a Z of 0.0, which reads as
"exactly average".  Sessions ask here first and refuse (or, when told to go
on, mark those rows "no norms") instead.  A row has norms when its SD in band
0 is positive: the absolute power file decides a channel's three measures,
the asymmetry file a pair's asymmetry and phase, the coherence file a pair's
coherence.  The answer and its wording come from the tools library, the same
code the taliqor command runs, on the database the session is opened on.
"""
from __future__ import annotations

import ctypes
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence

import numpy as np

from .tools import Database, text


class MissingNormsError(ValueError):
    """The database lacks norms for some of a session's channels or pairs."""

    def __init__(self, coverage: "Coverage", age: float):
        self.coverage = coverage
        super().__init__(coverage.refusal(age))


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
    # In words, by the same code as the command's: what lacks norms, the
    # subject's age group and eyes state, what the whole database covers.
    texts: tuple[str, str, str] = ("", "", "")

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
        return self.texts[2]

    def subject_text(self, age: float | None = None) -> str:
        """'age 30, age group 19 (ages 30 to under 35), eyes closed', for the age the coverage was found for."""
        return self.texts[1]

    def missing_text(self) -> str:
        """'T3, T4 and 12 of 171 pairs' (what lacks norms); empty when complete."""
        return self.texts[0]

    def refusal(self, age: float) -> str:
        return (f"no norms for {self.missing_text()} at {self.subject_text(age)} in the normative database "
                f"{self.database}, so their Z-scores would read 0.0 (\"exactly average\"). The database covers "
                f"{self.covers_text()}. Give an age and eyes state it covers, score against another database "
                "(norms=DIR, or --norms DIR), or score anyway with allow_missing_norms=True (--allow-missing-norms); "
                "those rows are then marked \"no norms\"")


def coverage(database: Database, age: float, eyes: int, positions: Sequence[int]) -> Coverage:
    """Coverage of a session (age, eyes 0/1, montage positions with -1 for none) in a database read once."""
    tools, h = database.tools, database.handle
    positions = [int(p) for p in positions]
    nch = len(positions)
    npairs = nch * (nch - 1) // 2
    order = (ctypes.c_int8 * max(nch, 1))(*positions)
    channel, asym, coh = (np.zeros(max(n, 1), np.uint8) for n in (nch, npairs, npairs))
    group = ctypes.c_int32()
    if not tools.coverage(h, age, eyes, order, nch, channel.ctypes.data, asym.ctypes.data, coh.ctypes.data,
                          ctypes.byref(group)):
        raise ValueError(f"{nch} channels: a session has 1 to 19")
    spans = tools.covered_ages(h, None, 0)
    triples = (ctypes.c_int32 * (3 * max(spans, 1)))()
    tools.covered_ages(h, triples, spans)
    texts = tuple(text(tools.coverage_text, h, age, eyes, order, nch, which) for which in range(3))
    return Coverage(database=database.folder or Path("(in memory)"), group=group.value, eyes=eyes,
                    positions=positions, channel=[bool(c) for c in channel[:nch]],
                    asymmetry=[bool(a) for a in asym[:npairs]], coherence=[bool(c) for c in coh[:npairs]],
                    covers=[tuple(triples[3 * i:3 * i + 3]) for i in range(spans)], synthetic=database.synthetic,
                    texts=texts)
