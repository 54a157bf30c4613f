"""Recording channel names mapped to the 19 montage positions of the norms."""
from __future__ import annotations

from typing import Sequence

from . import _headers as H

# The 10-10 system renamed four temporal sites.
_NEW_NAMES = {"t7": "T3", "t8": "T4", "p7": "T5", "p8": "T6"}
# Reference suffixes that say nothing about the site.
_REFERENCES = ("-ref", "-a1", "-a2", "-a1a2", "-le", "-re", "-m1", "-m2", "-avg", "-av", "-ar", "-cav")
_LOWER = {label.lower(): i for i, label in enumerate(H.POSITION_LABELS)}
_TRIM = " \t\r\n\v\f."  # white space and the dots some recorders pad labels with


def bare_label(label: str) -> str:
    """'EEG T7-REF' -> 't7', 'Fp1.' -> 'fp1'."""
    s = label.strip(_TRIM).lower()
    for p in ("eeg ", "eeg-", "eeg_", "eeg:"):
        if s.startswith(p):
            s = s[len(p):]
            break
    s = s.strip(_TRIM)
    for r in _REFERENCES:
        if len(s) > len(r) and s.endswith(r):
            s = s[:-len(r)]
            break
    return s.strip(_TRIM)


def position(label: str) -> int:
    """Montage position 0..18 of a channel name, or -1."""
    bare = bare_label(label)
    if bare in _NEW_NAMES:
        bare = _NEW_NAMES[bare].lower()
    return _LOWER.get(bare, -1)


def pick(names: Sequence[str], wanted: Sequence[str] | None = None,
         allow_missing: bool = False) -> tuple[list[int | None], list[int]]:
    """Indices into names of the channels to score, and their positions.

    wanted None: all 19 sites in position order (missing ones are an error,
    or None entries with allow_missing; a recording naming no site at all
    is an error either way).  Otherwise the wanted sites in order.
    """
    holders: dict[int, list[int]] = {}
    for i, n in enumerate(names):
        p = position(n)
        if p >= 0:
            holders.setdefault(p, []).append(i)
    if wanted is None:
        positions = list(range(H.POSITIONS))
        missing = [H.POSITION_LABELS[p] for p in positions if p not in holders]
        if len(missing) == len(positions):
            raise ValueError(f"no channel of the recording names one of the 19 sites of the 10-20 system "
                             f"(its channels: {', '.join(names)})")
        if missing and not allow_missing:
            raise ValueError(f"the recording lacks {', '.join(missing)} of the 19 sites; "
                             "name 2 or 4 channels to score those alone")
    else:
        positions = []
        for w in wanted:
            p = position(w)
            if p < 0:
                raise ValueError(f"unknown channel {w!r}: not one of the 19 sites of the 10-20 system")
            if p in positions:
                raise ValueError(f"channel {w!r} is named twice")
            if p not in holders:
                raise ValueError(f"the recording has no channel for {w}")
            positions.append(p)
    picks: list[int | None] = []
    for p in positions:
        h = holders.get(p)
        if h and len(h) > 1:
            raise ValueError(f"channels {names[h[0]]!r} and {names[h[1]]!r} both name {H.POSITION_LABELS[p]}")
        picks.append(h[0] if h else None)
    return picks, positions
