#!/usr/bin/python3
"""Scores the eegmat resting recordings against the database beside the built
library and prints, per measure, the mean Z and the share of |Z| > 2: the
figures of docs/norms.md.

    /usr/bin/python3 tools/norms/score_eegmat.py build/bin [DATA_DIR]

Needs the built `taliqor` command and python3-numpy.  DATA_DIR defaults to
../shared/data/eeg/eegmat from the repository root.
"""
import csv
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

MEASURES = [("absolute power", 0, 19), ("relative power", 19, 38), ("ratios", 38, 57),
            ("asymmetry", 57, 228), ("coherence", 228, 399), ("phase", 399, 570)]
EVERY = 50          # samples between stored frames
TUNING = range(6)   # subjects 00-05 helped choose the model's constants


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bindir = pathlib.Path(sys.argv[1]).resolve()
    repo = pathlib.Path(__file__).resolve().parents[2]
    data = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else repo.parent / "shared/data/eeg/eegmat"
    if not (data / "subject-info.csv").exists():
        print(f"no eegmat recordings in {data}; skipped")
        return
    ages = {row["Subject"]: row["Age"] for row in csv.DictReader(open(data / "subject-info.csv"))}
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        for edf in sorted(data.glob("Subject*_1.edf")):
            subject = edf.name.split("_")[0]
            out = pathlib.Path(tmp) / f"{subject}.npy"
            subprocess.run([str(bindir / "taliqor"), "score", str(edf), "--age", ages[subject], "--eyes", "closed",
                            "--every", str(EVERY), "--out", str(out)], check=True, stdout=subprocess.DEVNULL)
            # Frames after the first half second, once coherence is scored.
            z = np.load(out, mmap_mode="r")[6:]
            results[int(subject[7:])] = {name: (float(np.mean(z[:, a:b])), float(np.mean(np.abs(z[:, a:b]) > 2)))
                                         for name, a, b in MEASURES}
            print(f"scored {edf.name}", file=sys.stderr)
    tuning = [s for s in results if s in TUNING]
    held = [s for s in results if s not in TUNING]

    def pooled(subjects, name):
        if not subjects:
            return "-"
        return (f"{np.mean([results[s][name][0] for s in subjects]):+.2f}, "
                f"{100 * np.mean([results[s][name][1] for s in subjects]):.1f} %")

    print("| measure | subjects 00-05: mean Z, share of |Z| > 2 | other subjects | range of the subjects' mean Z |")
    print("|---|---|---|---|")
    for name, _, _ in MEASURES:
        means = [results[s][name][0] for s in results]
        print(f"| {name} | {pooled(tuning, name)} | {pooled(held, name)} | {min(means):+.2f} to {max(means):+.2f} |")


if __name__ == "__main__":
    main()
