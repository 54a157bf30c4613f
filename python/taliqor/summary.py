"""Band names and the per-measure summary of a scored recording."""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from . import _headers as H
# Band names; ratio slots as (numerator band, denominator band), in slot order.
from ._constants import BAND_NAMES, RATIO_BANDS
from .session import MEASURES

MEASURE_TITLES = {"ap": "absolute power", "rp": "relative power", "pr": "power ratio",
                  "aa": "amplitude asymmetry", "co": "coherence", "pha": "phase"}
WITHIN = 1.96


def band_label(k: int) -> str:
    lo, hi = H.BAND_EDGES[k]
    return f"{BAND_NAMES[k]} {lo:g}-{hi:g} Hz"


def ratio_label(slot: int) -> str:
    a, b = RATIO_BANDS[slot]
    return f"{BAND_NAMES[a]}/{BAND_NAMES[b]}"


def band_index(name: str) -> int:
    n = name.strip().lower()
    if n in BAND_NAMES:
        return BAND_NAMES.index(n)
    if n.isdigit() and int(n) < H.BANDS:
        return int(n)
    raise ValueError(f"unknown band {name!r}; bands: {', '.join(BAND_NAMES)}")


def within_share(z: np.ndarray) -> float:
    """Share of the finite Z-scores with |Z| <= 1.96 (NaN if there are none)."""
    z = z[np.isfinite(z)]
    return float(np.mean(np.abs(z) <= WITHIN)) if z.size else float("nan")


@dataclass
class Summary:
    rows: list[tuple[str, int, float, float, float, float]]  # measure, values, mean, SD, within, |Z|>3
    no_norms: list[int] = field(default_factory=list)  # per measure: rows without norms, left out
    total_rows: int = 0

    def to_text(self) -> str:
        lines = [f"{'measure':<20} {'values':>10} {'mean Z':>8} {'SD Z':>7} {'|Z|<=1.96':>10} {'|Z|>3':>7}"]
        for k, (m, n, mean, sd, w, big) in enumerate(self.rows):
            if n == 0 and self.no_norms and self.no_norms[k]:
                lines.append(f"{m:<20} {'no norms':>10}")
            else:
                lines.append(f"{m:<20} {n:>10} {mean:>8.2f} {sd:>7.2f} {100 * w:>9.1f}% {100 * big:>6.1f}%")
        if sum(self.no_norms):
            lines.append(f"({sum(self.no_norms)} of {self.total_rows} rows have no norms: left out of every figure, "
                         "marked \"no norms\" where no row is left)")
        return "\n".join(lines)


def summary_table(scores, settle_s: float = 0.0) -> Summary:
    """Per measure, over the finite Z-scores of the rows with norms, frames from settle_s on."""
    first = int(np.ceil(settle_s * scores.rate / scores.every))
    normed = scores.rows_with_norms()
    rows, no_norms = [], []
    for m in MEASURES:
        keep = normed[scores.measure_rows(m)]
        no_norms.append(int((~keep).sum()))
        z = scores.measure(m)[first:][:, keep]
        z = z[np.isfinite(z)].astype(np.float64)
        if z.size:
            rows.append((MEASURE_TITLES[m], int(z.size), float(z.mean()), float(z.std()),
                         float(np.mean(np.abs(z) <= WITHIN)), float(np.mean(np.abs(z) > 3))))
        else:
            rows.append((MEASURE_TITLES[m], 0, *(float("nan"),) * 4))
    return Summary(rows, no_norms, int(normed.size))
