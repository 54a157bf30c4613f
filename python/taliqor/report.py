"""One picture per recording: head maps, Z time courses, coherence matrices and a summary.

Every colour scale runs from -colour_limit (blue, below the norm) to
+colour_limit (red, above), by default COLOUR_LIMIT_Z (3, the live view's
scale) whatever the data, so that one colour means one Z in every picture and
two recordings can be compared by colour; values beyond are drawn in the end
colours.
"""
from __future__ import annotations

import math
import textwrap
from pathlib import Path
from typing import Sequence

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import _headers as H  # noqa: E402
from ._constants import COLOUR_LIMIT_Z, FAR_FROM_NORM_Z  # noqa: E402
from .sidecar import _write_atomic  # noqa: E402
from .summary import (BAND_NAMES, WITHIN, WITHIN_LABEL, band_index, band_label, group_recordings_of,  # noqa: E402
                      summary_table)

CMAP = "RdBu_r"
NO_NORMS_GREY = "0.85"
DEFAULT_BANDS = ("delta", "theta", "alpha", "beta")
DEFAULT_TRACE_CHANNELS = ("Fz", "Cz", "Pz", "O1")


def _finite_mean(z: np.ndarray, axis=0) -> np.ndarray:
    z = np.where(np.isfinite(z), z, np.nan).astype(np.float64)
    with np.errstate(invalid="ignore"), __import__("warnings").catch_warnings():
        __import__("warnings").simplefilter("ignore", RuntimeWarning)
        return np.nanmean(z, axis=axis)


def _colour_bar(fig, mappable, axes, limit: float, **kw) -> None:
    """The colour bar of a scale fixed at +-limit; arrows mark that values beyond are clipped."""
    cb = fig.colorbar(mappable, ax=axes, extend="both", **kw)
    cb.set_label(f"mean Z (normative SDs), scale fixed at \u00b1{limit:g}", fontsize=12)


def _cmap():
    cmap = plt.get_cmap(CMAP).copy()
    cmap.set_bad(NO_NORMS_GREY)  # rows without norms
    return cmap


def _normed(scores, measure: str, first: int) -> np.ndarray:
    """Frames of a measure from first on, NaN in the rows without norms (which hold 0.0, no Z-score)."""
    z = scores.measure(measure)[first:].astype(np.float32, copy=True)
    z[:, ~scores.rows_with_norms()[scores.measure_rows(measure)]] = np.nan
    return z


def _mapped_channels(scores) -> list[int]:
    """Channels with a site and norms: the ones a head map can show."""
    keep = scores.rows_with_norms()[scores.measure_rows("zap")]
    return [c for c, p in enumerate(scores.positions) if p >= 0 and keep[c]]


def _head_maps(fig, scores, first: int, v: float) -> None:
    import mne
    shown = _mapped_channels(scores)
    names = [H.POSITION_LABELS[scores.positions[c]] for c in shown]
    info = mne.create_info(names, scores.rate, "eeg")
    info.set_montage("standard_1020")
    means = {m: _finite_mean(_normed(scores, m, first))[shown] for m in ("zap", "zrp")}  # (shown, 10)
    axes = fig.subplots(2, H.BANDS)
    for r, (m, title) in enumerate((("zap", "absolute power"), ("zrp", "relative power"))):
        for k in range(H.BANDS):
            ax = axes[r, k]
            # Each site named beside its dot, so that a map can be read without a montage chart.
            im, _ = mne.viz.plot_topomap(means[m][:, k], info, axes=ax, show=False, vlim=(-v, v), cmap=CMAP,
                                         contours=0, sensors=True, names=names)
            for t in ax.texts:
                t.set_fontsize(8)
            ax.set_title(band_label(k).replace(" ", "\n", 1), fontsize=11)
        axes[r, 0].text(-0.35, 0.5, title, transform=axes[r, 0].transAxes, rotation=90, va="center",
                        ha="center", fontsize=13, fontweight="bold")
    _colour_bar(fig, im, axes, v, shrink=0.8, pad=0.01)
    absent = [H.POSITION_LABELS[p] if p >= 0 else f"channel {c + 1}" for c, p in enumerate(scores.positions)
              if c not in shown]
    if absent:
        fig.text(0.5, 0.005, f"not on the maps (no norms): {', '.join(absent)}", ha="center", fontsize=12)


def _channel_table(fig, scores, first: int, v: float) -> None:
    # Too few channels for a head map: the same means as a channel x band grid.
    means = {m: _finite_mean(_normed(scores, m, first)) for m in ("zap", "zrp")}
    axes = fig.subplots(1, 2)
    names = [H.POSITION_LABELS[p] if p >= 0 else "-" for p in scores.positions]
    for ax, (m, title) in zip(axes, (("zap", "absolute power"), ("zrp", "relative power"))):
        im = ax.imshow(means[m], cmap=_cmap(), vmin=-v, vmax=v, aspect="auto")
        ax.set_yticks(range(len(names)), names)
        ax.set_xticks(range(H.BANDS), [BAND_NAMES[k] for k in range(H.BANDS)], rotation=45, ha="right")
        ax.set_title(f"{title}: mean Z (grey: no norms)")
    _colour_bar(fig, im, axes, v, shrink=0.8)


def _traces(fig, scores, bands: Sequence[int], channels: Sequence[int], first: int) -> None:
    ap = _normed(scores, "zap", 0)
    t = scores.times
    grid = fig.add_gridspec(2, len(bands), height_ratios=[1, 0.08])
    axes = [fig.add_subplot(grid[0, k]) for k in range(len(bands))]
    for ax in axes[1:]:
        ax.sharey(axes[0])
    # Axis range from the bulk of the values, so that a few spikes do not flatten the rest.
    sel = np.abs(ap[first:][:, channels][:, :, bands])
    sel = sel[np.isfinite(sel)]
    v = max(3.0, math.ceil(float(np.percentile(sel, 99.5)) if sel.size else 3.0))
    smooth = max(1, int(round(scores.rate / scores.every)))  # one second
    kernel = np.ones(smooth) / smooth
    for ax, k in zip(axes, bands):
        ax.axhspan(-WITHIN, WITHIN, color="0.9", zorder=0, label=f"{WITHIN_LABEL}: within the norm")
        ax.axhline(0, color="0.5", lw=0.8)
        for n, c in enumerate(channels):
            z = ap[:, c, k].astype(np.float64)
            colour = f"C{n}"
            ax.plot(t, z, lw=0.4, alpha=0.35, color=colour)
            ok = np.isfinite(z)
            count = np.convolve(ok.astype(float), kernel, "same")
            mean = np.convolve(np.where(ok, z, 0), kernel, "same") / np.maximum(count, 1e-9)
            mean[count == 0] = np.nan  # no value to average (a row without norms): no line
            name = H.POSITION_LABELS[scores.positions[c]]
            ax.plot(t, mean, lw=1.6, color=colour, label=f"{name} (1 s mean)" if ok.any() else f"{name}: no norms")
        if first:
            ax.axvspan(0, t[min(first, len(t) - 1)], color="0.6", alpha=0.4, label="settling (not in means)")
        ax.set_ylim(-v, v)
        if len(t) > 1 and not np.isfinite(ap[:, channels, k]).any():
            ax.set_xlim(t[0], t[-1])  # no line to scale the time axis by
        ax.set_title(f"absolute power Z, {band_label(k)}", fontsize=12)
        ax.set_xlabel("time (s)")
        ax.grid(alpha=0.3)
    axes[0].set_ylabel("Z (normative SDs)")
    legend = fig.add_subplot(grid[1, :])
    legend.axis("off")
    handles, names = axes[0].get_legend_handles_labels()
    legend.legend(handles, names, loc="center", ncol=len(names), fontsize=11, frameon=False)


def _coherence(fig, scores, bands: Sequence[int], first: int, v: float) -> None:
    n = scores.nch
    means = _finite_mean(_normed(scores, "zco", first))  # (npairs, 10)
    mats = np.full((len(bands), n, n), np.nan)
    for p, (i, j) in enumerate(scores.pairs):
        mats[:, i, j] = mats[:, j, i] = means[p, list(bands)]
    axes = np.atleast_1d(fig.subplots(1, len(bands)))
    names = [H.POSITION_LABELS[p] if p >= 0 else "-" for p in scores.positions]
    for ax, k, mat in zip(axes, bands, mats):
        im = ax.imshow(mat, cmap=_cmap(), vmin=-v, vmax=v)
        ax.set_xticks(range(n), names, rotation=90, fontsize=8)
        ax.set_yticks(range(n), names, fontsize=8)
        ax.set_title(f"coherence Z, {band_label(k)}", fontsize=12)
    _colour_bar(fig, im, axes, v, shrink=0.9, pad=0.01)


def _summary(fig, scores, settle_s: float) -> None:
    s = summary_table(scores, settle_s)
    ax = fig.subplots()
    ax.axis("off")
    cells = [[m, f"{n:,}", f"{mean:+.2f}", f"{sd:.2f}", f"{100 * w:.1f} %", f"{100 * big:.1f} %"]
             if n or not s.no_norms[k] else [m, "no norms", "-", "-", "-", "-"]
             for k, (m, n, mean, sd, w, big) in enumerate(s.rows)]
    tab = ax.table(cellText=cells, colLabels=["measure", "Z values", "mean Z", "SD of Z", f"|Z| ≤ {WITHIN:g}",
                                              f"|Z| > {FAR_FROM_NORM_Z:g}"], loc="center", cellLoc="center")
    tab.auto_set_font_size(False)
    tab.set_fontsize(12)
    tab.scale(1, 1.8)
    title = f"summary over all channels, pairs and bands, from {settle_s:g} s on"
    if sum(s.no_norms):
        title = (f"summary over the channels, pairs and bands with norms, from {settle_s:g} s on "
                 f"({sum(s.no_norms)} of {s.total_rows} rows have no norms and are left out)")
    ax.set_title(title, fontsize=13)
    for k, missing in enumerate(s.no_norms):
        if missing and not s.rows[k][1]:
            for col in range(len(cells[k])):
                tab[k + 1, col].set_facecolor(NO_NORMS_GREY)


def figure(scores, *, bands: Sequence[str] | None = None, trace_channels: Sequence[str] | None = None,
           settle_s: float = 5.0, colour_limit: float | None = None):
    """The report of one scored recording as a matplotlib figure (close it with plt.close)."""
    v = COLOUR_LIMIT_Z if colour_limit is None else float(colour_limit)
    if not (v > 0 and math.isfinite(v)):
        raise ValueError(f"colour_limit {colour_limit!r}: give a positive number of Z (default {COLOUR_LIMIT_Z:g})")
    band_ids = [band_index(b) for b in (bands or DEFAULT_BANDS)]
    labels = [H.POSITION_LABELS[p] if p >= 0 else None for p in scores.positions]
    wanted = trace_channels or [c for c in DEFAULT_TRACE_CHANNELS if c in labels] or labels[:4]
    chans = []
    for c in wanted:
        match = [i for i, lab in enumerate(labels) if lab and lab.lower() == c.strip().lower()]
        if not match:
            raise ValueError(f"channel {c!r} is not among the scored channels {labels}")
        chans.append(match[0])
    first = int(math.ceil(settle_s * scores.rate / scores.every))

    fig = plt.figure(figsize=(24, 27), layout="constrained")
    eyes = "eyes closed" if scores.eyes == 0 else "eyes open"
    dur = len(scores.frames) * scores.every / scores.rate
    title = (f"{Path(scores.source).name or 'recording'}: Z-scores against the norms for age {scores.age:g}, "
             f"{eyes}, amplifier code {scores.hardware} ({dur:.0f} s at {scores.rate} Hz)")
    missing = int((~scores.rows_with_norms()).sum())
    if missing:
        title += (f"\n{missing} of {scores.frames.shape[1]} rows have no norms in the database for this age and eyes "
                  "state: grey, \"no norms\", left out of every mean and share")
    group = group_recordings_of(scores)
    if group is not None:
        title += "\n" + textwrap.fill(group.text(), 150)
    fig.suptitle(title, fontsize=18)
    maps, traces, coh, summ = fig.subfigures(4, 1, height_ratios=[1.15, 0.8, 1.0, 0.55])
    maps.suptitle(f"mean Z per band (blue: below the norm, red: above; colours fixed at \u00b1{v:g} Z)", fontsize=14)
    # A head map needs a few channels with sites and norms to interpolate between.
    draw = _head_maps if scores.nch == 19 and len(_mapped_channels(scores)) >= 4 else _channel_table
    draw(maps, scores, first, v)
    _traces(traces, scores, band_ids, chans, first)
    _coherence(coh, scores, band_ids, first, v)
    _summary(summ, scores, settle_s)
    return fig


def report(scores, out: Path | str, *, bands: Sequence[str] | None = None,
           trace_channels: Sequence[str] | None = None, pdf: bool = False, settle_s: float = 5.0,
           colour_limit: float | None = None) -> Path:
    """Draws the report of one scored recording into out (PNG), and a PDF beside it if asked.

    colour_limit: Z at the ends of every colour scale (default COLOUR_LIMIT_Z, 3, as the live view).
    """
    out = Path(out)
    fig = figure(scores, bands=bands, trace_channels=trace_channels, settle_s=settle_s, colour_limit=colour_limit)
    try:
        _save_atomic(fig, out, "png", dpi=80)
        if pdf:
            _save_atomic(fig, out.with_suffix(".pdf"), "pdf")
    finally:
        plt.close(fig)
    return out


def _save_atomic(fig, path: Path, fmt: str, **kwargs) -> None:
    """The figure written under a temporary name beside path, then renamed into place."""
    _write_atomic(path, lambda f: fig.savefig(f, format=fmt, **kwargs))
