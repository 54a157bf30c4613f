"""Band names and the per-measure summary of a scored recording."""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from . import _headers as H
# Band names; ratio slots as (numerator band, denominator band), in slot order;
# how a Z-score is read, as the taliqor command reads it.
from ._constants import BAND_NAMES, FAR_FROM_NORM_Z, MEASURE_NAMES, RATIO_BANDS, WITHIN_NORM_Z

MEASURE_TITLES = dict(zip(MEASURE_NAMES, ("absolute power", "relative power", "power ratio", "amplitude asymmetry",
                                          "coherence", "phase")))
WITHIN = WITHIN_NORM_Z
WITHIN_LABEL = f"|Z| <= {WITHIN_NORM_Z:g}"
FAR_LABEL = f"|Z| > {FAR_FROM_NORM_Z:g}"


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
    """Share of the Z-scores within the norm, |Z| <= WITHIN_NORM_Z, as the command counts it:
    NaN (an undefined measure) is left out, an infinite Z lies outside.  NaN if none is left."""
    # In float64, as the command compares: a float32 array against 1.96 would be compared in float32, where
    # the float32 nearest 1.96 (1.96000004) counts as within.
    z = np.asarray(z, np.float64)
    z = z[~np.isnan(z)]
    return float(np.mean(np.abs(z) <= WITHIN_NORM_Z)) if z.size else float("nan")


@dataclass
class Summary:
    rows: list[tuple[str, int, float, float, float, float]]  # measure, values, mean, SD, within, far
    no_norms: list[int] = field(default_factory=list)  # per measure: rows without norms, left out
    total_rows: int = 0
    #: how many recordings the norms of the subject's age group were built from, and the sentence saying it
    group_recordings: object = None

    def to_text(self) -> str:
        lines = [f"{'measure':<20} {'values':>10} {'mean Z':>8} {'SD Z':>7} {WITHIN_LABEL:>11} {FAR_LABEL:>7}"]
        for k, (m, n, mean, sd, w, big) in enumerate(self.rows):
            if n == 0 and self.no_norms and self.no_norms[k]:
                lines.append(f"{m:<20} {'no norms':>10}")
            else:
                lines.append(f"{m:<20} {n:>10} {mean:>8.2f} {sd:>7.2f} {100 * w:>10.1f}% {100 * big:>6.1f}%")
        if sum(self.no_norms):
            lines.append(f"({sum(self.no_norms)} of {self.total_rows} rows have no norms: left out of every figure, "
                         "marked \"no norms\" where no row is left)")
        if self.group_recordings is not None:
            lines.append(self.group_recordings.text())
        return "\n".join(lines)


def group_recordings_of(scores):
    """What provenance.json says of the norms scores were scored against (None when not checked)."""
    from .provenance import group_recordings
    cov = scores.coverage
    if cov is None:
        return None
    return group_recordings(cov.database, cov.group, cov.eyes, bool(cov.synthetic))


def summary_table(scores, settle_s: float = 0.0) -> Summary:
    """Per measure, over the Z-scores of the rows with norms, frames from settle_s on: the number of
    Z-scores that are not NaN, mean and SD of the finite ones, the share within the norm (|Z| <= 1.96,
    an infinite Z outside) and the share far from it (|Z| > 3)."""
    first = int(np.ceil(settle_s * scores.rate / scores.every))
    normed = scores.rows_with_norms()
    rows, no_norms = [], []
    for m in MEASURE_NAMES:
        keep = normed[scores.measure_rows(m)]
        no_norms.append(int((~keep).sum()))
        z = scores.measure(m)[first:][:, keep]
        z = z[~np.isnan(z)].astype(np.float64)
        finite = z[np.isfinite(z)]
        if z.size:
            rows.append((MEASURE_TITLES[m], int(z.size), float(finite.mean()) if finite.size else float("nan"),
                         float(finite.std()) if finite.size else float("nan"), within_share(z),
                         float(np.mean(np.abs(z) > FAR_FROM_NORM_Z))))
        else:
            rows.append((MEASURE_TITLES[m], 0, *(float("nan"),) * 4))
    return Summary(rows, no_norms, int(normed.size), group_recordings_of(scores))
