"""Recording channel names mapped to the 19 montage positions of the norms,
by the tools library: the same rules, spellings and messages as the taliqor
command's."""
from __future__ import annotations

from typing import Sequence

from .tools import label_position, pick_channels


def position(label: str) -> int:
    """Montage position 0..18 of a channel name ("EEG T7-REF", "Fp1."), or -1."""
    return label_position(label)


def pick(names: Sequence[str], wanted: Sequence[str] | None = None,
         allow_missing: bool = False) -> tuple[list[int | None], list[int]]:
    """Indices into names of the channels to score, and their positions.

    wanted None: all 19 sites in position order (missing ones are an error,
    or None entries with allow_missing).  Otherwise the wanted sites in
    order.  ValueError naming the problem otherwise.
    """
    return pick_channels(names, wanted, allow_missing)
