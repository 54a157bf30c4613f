"""Leave-one-subject-out check of a normative database built by the builder.

For each recording, the norms are rebuilt without it (its exact integer sums
are subtracted from the total, which gives the same database as a build
without it) and the recording is then scored live against them.  The result
is, per measure, the share of finite Z-scores within +-1.96; for norms that
fit unseen healthy subjects it is near 95 %.  Unless keep_artifacts, the
samples the artifact detector flags are left out of the norms (as
build-norms does) and out of the held-out recording's counts (as score's
summary does).
"""
from __future__ import annotations

from pathlib import Path
from typing import Sequence

import numpy as np

from .builder import CHUNK, Partial, Recording, artifact_mask, compute, database, merge, without
from .normdb import age_group_text
from .session import MEASURES, Session
from .summary import MEASURE_TITLES, WITHIN


def _score_counts(rec: Recording, db, settle_s: float, library: str | None, keep_artifacts: bool = False) -> dict:
    import mne

    from .library import library_with_norms
    from .montage import pick
    from .raw import _rate, microvolts

    raw = mne.io.read_raw(rec.path, preload=True, verbose="ERROR")
    rate = _rate(raw)
    idx, positions = pick(raw.ch_names, None)
    eeg = microvolts(raw, idx)
    settle = max(int(round(settle_s * rate)), rate // 2)
    counted = np.ones(len(eeg), bool) if keep_artifacts else ~artifact_mask(eeg, positions, rate, library)
    nch, npairs = len(positions), len(positions) * (len(positions) - 1) // 2
    bounds = np.cumsum([0] + [nch] * 3 + [npairs] * 3)
    within = np.zeros(6, np.int64)
    finite = np.zeros(6, np.int64)
    # Rows the held-out database has no norms for hold 0.0, no Z-score: left out of the counts.
    with Session(positions, rate, rec.age, rec.eyes, library=library_with_norms(db, library),
                 allow_missing_norms=True) as s:
        for start in range(0, len(eeg), CHUNK):
            block = s.push_frames(eeg[start:start + CHUNK], reuse=True)
            first = max(0, settle - start)
            block = block[first:][counted[start + first:start + CHUNK]]
            for m in range(6):
                z = block[:, bounds[m]:bounds[m + 1]][:, s.norms_rows[bounds[m]:bounds[m + 1]]]
                ok = np.isfinite(z)
                finite[m] += ok.sum()
                within[m] += (np.abs(z[ok]) <= WITHIN).sum()
    return {MEASURES[m]: (int(within[m]), int(finite[m])) for m in range(6)}


def _held_out(task, total: Partial, settle_s: float, library: str | None, keep_artifacts: bool = False) -> dict:
    rec, part = task
    rest = without(total, part)
    group = part.recordings[0]["group"]
    key = (group, rec.eyes)
    others = [r["subject"] for r in rest.recordings if r["group"] == group and r["eyes"] == rec.eyes]
    row = {"subject": rec.subject, "age": rec.age, "group": group, "others_in_group": len(others)}
    if key not in rest.pools or (rest.pools[key].n < 2).all():
        row["shares"] = None  # nobody else in the group: the held-out subject has no norms
        return row
    counts = _score_counts(rec, database(rest), settle_s, library, keep_artifacts)
    row["shares"] = {m: (w / n if n else None) for m, (w, n) in counts.items()}
    row["counts"] = counts
    return row


def leave_one_out(recordings: Sequence[Recording], partials: Sequence[Partial], *, library: str | None = None,
                  settle_s: float = 5.0, scheduler: str | None = None,
                  workers: int | None = None, progress=False, keep_artifacts: bool = False) -> dict:
    """The held-out shares of every recording (see the module's text); progress
    as builder.measure_all takes it."""
    import dask.bag as db

    from .library import default_library_path

    lib = str(Path(library or default_library_path()).resolve())
    by_path = {p.recordings[0]["path"]: p for p in partials}
    total = Partial()
    for p in sorted(partials, key=lambda p: p.recordings[0]["path"]):
        total = merge(total, p)
    tasks = [(r, by_path[r.path]) for r in recordings]
    bag = db.from_sequence(tasks, npartitions=len(tasks)).map(_held_out, total=total, settle_s=settle_s,
                                                             library=lib, keep_artifacts=keep_artifacts)
    rows = compute(bag, scheduler, workers, progress=progress, library=lib, verb="held out")
    head = f"{'held out':<12} {'age':>4} {'group':>5} {'others':>6} " + " ".join(f"{m:>7}" for m in MEASURES)
    lines = [head]
    for r in rows:
        if r["shares"] is None:
            cells = (" ".join(f"{'-':>7}" for _ in MEASURES) +
                     f"   (no one else in {age_group_text(r['group'])}: no norms)")
        else:
            cells = " ".join(f"{100 * r['shares'][m]:6.1f}%" for m in MEASURES)
        lines.append(f"{r['subject']:<12} {r['age']:>4g} {r['group']:>5} {r['others_in_group']:>6} {cells}")
    scored = [r for r in rows if r["shares"] is not None]
    if scored:
        pooled = {m: sum(r["counts"][m][0] for r in scored) / sum(r["counts"][m][1] for r in scored)
                  for m in MEASURES}
        lines.append(f"{'all scored':<12} {'':>4} {'':>5} {'':>6} " +
                     " ".join(f"{100 * pooled[m]:6.1f}%" for m in MEASURES))
    else:
        pooled = {}
    legend = ", ".join(f"{m} = {MEASURE_TITLES[m]}" for m in MEASURES)
    lines.append(f"share of live Z-scores within +-{WITHIN} ({legend})")
    return {"rows": rows, "pooled": pooled, "table": "\n".join(lines), "settle_s": settle_s,
            "artifacts_left_out": not keep_artifacts, "total": total}
