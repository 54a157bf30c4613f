"""The Z-score array (NPY) and its JSON sidecar, in the format the taliqor
command writes (docs/cli.md, "The output array (NPY) and its sidecar"), so
that one reader serves both."""
from __future__ import annotations

import json
import os
from pathlib import Path

import numpy as np

from . import _headers as H
from ._files import write_atomic as _write_atomic
from .session import MEASURES
from .summary import BAND_NAMES, RATIO_BANDS, group_recordings_of, ratio_label

FORMAT = "taliqor z-scores 2"
_TITLES = ("absolute power", "relative power", "power ratio", "amplitude asymmetry", "coherence", "phase")


def sidecar_path(npy: Path | str) -> Path:
    """'x.npy' -> 'x.json'; any other name gets '.json' appended."""
    p = Path(npy)
    return p.with_suffix(".json") if p.suffix == ".npy" else p.with_name(p.name + ".json")


def _norms(scores) -> dict:
    cov = scores.coverage
    rows = scores.rows_with_norms()
    lo, hi = H.AGE_GROUP_BOUNDS[cov.group]
    return {
        "database": str(cov.database),
        "chosen_by": scores.settings.get("norms_chosen_by", "beside the library"),
        "synthetic": bool(cov.synthetic),
        "age_group": {"index": cov.group, "from_age": lo, "below_age": hi},
        "eyes": "open" if cov.eyes else "closed",
        "covers": [{"eyes": "open" if e else "closed", "from_age": a, "below_age": b} for e, a, b in cov.covers],
        "rows_without_norms": [int(r) for r in np.flatnonzero(~rows)],
        "channels_without_norms": [c for c, has in enumerate(cov.channel) if not has],
        "pairs_without_norms": [p for p, (a, c) in enumerate(zip(cov.asymmetry, cov.coherence)) if not (a and c)],
        "note": "rows without norms hold 0.0, which is not a Z-score: leave them out",
        "group_recordings": group_recordings_of(scores).as_json(),
    }


def sidecar(scores, array_name: str, command: str) -> dict:
    """The sidecar of scores saved as array_name."""
    nch, npairs = scores.nch, len(scores.pairs)
    counts = [nch] * 3 + [npairs] * 3
    eyes = "open" if scores.eyes else "closed"
    samples = int(scores.meta.get("samples", len(scores.frames) * scores.every))
    measures, first = [], 0
    for k, name in enumerate(MEASURES):
        m = {"name": name, "measure": _TITLES[k], "rows": [first, first + counts[k]],
             "row_axis": "channels" if k < 3 else "pairs", "column_axis": "ratio_slots" if k == 2 else "bands"}
        if name == "zco":
            m["computed_from_sample"] = scores.rate // 2 - 1
        measures.append(m)
        first += counts[k]
    return {
        "format": FORMAT,
        "array": array_name,
        "dtype": "float32",
        "axes": ["frame", "row", "column"],
        "shape": list(scores.frames.shape),
        "frame_sample": {"first": 0, "step": scores.every,
                         "note": "frame f holds the Z-scores after sample f*step (0-based); time in seconds = "
                                 "sample / sampling_rate"},
        "sampling_rate": scores.rate,
        "samples": samples,
        "recording": Path(scores.source).name,
        "age": scores.age,
        "eyes": eyes,
        "hardware": scores.hardware,
        "coherence_warmup_samples": scores.rate // 2,
        "settings": {"command": command, "age": scores.age, "eyes": eyes, "hardware": scores.hardware,
                     "every": scores.every,
                     "allow_missing_norms": bool(scores.settings.get("allow_missing_norms", False)),
                     "allow_nonfinite": bool(scores.settings.get("allow_nonfinite", False))},
        "norms": _norms(scores),
        "measures": measures,
        "channels": [H.POSITION_LABELS[p] if p >= 0 else "?" for p in scores.positions],
        "recording_labels": list(scores.labels),
        "pairs": [list(p) for p in scores.pairs],
        "bands": [{"name": BAND_NAMES[k], "low_hz": lo, "high_hz": hi} for k, (lo, hi) in enumerate(H.BAND_EDGES)],
        "ratio_slots": [{"name": ratio_label(s), "numerator_band": a, "denominator_band": b}
                        for s, (a, b) in enumerate(RATIO_BANDS)],
    }


def check_targets(out: Path | str, inputs=()) -> None:
    """ValueError when out or its sidecar exists and is not a regular file, or is one of the inputs
    (same file under any name): the checks save makes, for a run to make before it starts."""
    out = Path(out)
    for target in (out, sidecar_path(out)):
        if target.exists() and not target.is_file():
            raise ValueError(f"{target} exists and is not a regular file: name a new file for the output")
        for i in inputs:
            if target.exists() and Path(i).exists() and os.path.samefile(target, i):
                raise ValueError(f"{target} is the input {i}: name another file for the output")


def save(scores, out: Path | str, command: str, inputs=()) -> tuple[Path, Path]:
    """Writes scores.frames to out (.npy) and the sidecar beside it, each through a temporary
    file renamed into place; refuses to replace an input or anything but a regular file."""
    out = Path(out)
    side = sidecar_path(out)
    check_targets(out, inputs)
    text = json.dumps(sidecar(scores, out.name, command), indent=2) + "\n"
    _write_atomic(out, lambda f: np.save(f, scores.frames))
    _write_atomic(side, lambda f: f.write(text.encode()))
    return out, side
