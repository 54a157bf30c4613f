"""The report and the command line on small synthetic recordings."""
import json
import subprocess
import sys

import numpy as np
import pytest
from conftest import PYTHON_DIR, sinusoids, write_fif

from taliqor import _headers as H

RATE = 128


@pytest.mark.parametrize("labels", [list(H.POSITION_LABELS), ["Fp1", "Fp2", "O1", "O2"]])
def test_report_draws_png_and_pdf(tmp_path, identity, labels):
    import mne
    from taliqor.raw import score_raw
    from taliqor.report import report
    eeg = sinusoids(RATE, 8, 10 + np.arange(len(labels)), 10 * np.arange(len(labels)))
    raw = mne.io.RawArray(eeg.T.astype(np.float64) * 1e-6, mne.create_info(labels, RATE, "eeg"), verbose="ERROR")
    sc = score_raw(raw, 30, 0, channels=None if len(labels) == 19 else labels, every=4, library=identity)
    out = report(sc, tmp_path / "r.png", pdf=True, trace_channels=["O1", "O2"], settle_s=2)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "r.pdf").read_bytes()[:5] == b"%PDF-"
    with pytest.raises(ValueError, match="not among the scored channels"):
        report(sc, tmp_path / "x.png", trace_channels=["Cz"] if len(labels) == 4 else ["X9"])


def _colour_limits(fig) -> set:
    """The (low, high) of every colour-mapped image of the report: head maps, grids and matrices."""
    return {im.get_clim() for sub in fig.subfigs for ax in sub.axes for im in ax.images}


@pytest.mark.parametrize("labels", [list(H.POSITION_LABELS), ["Fp1", "Fp2", "O1", "O2"]])
def test_colours_keep_one_stated_scale_whatever_the_data(identity, labels):
    # Two recordings far apart (30 times the amplitude): their colours must mean the same Z, the live page's +-3.
    import matplotlib.pyplot as plt
    import mne
    from taliqor.raw import score_raw
    from taliqor.report import figure
    n = len(labels)
    shown = []
    for gain in (1, 30):
        eeg = gain * sinusoids(RATE, 6, 10 + np.arange(n), 10 * np.arange(n))
        raw = mne.io.RawArray(eeg.T.astype(np.float64) * 1e-6, mne.create_info(labels, RATE, "eeg"), verbose="ERROR")
        sc = score_raw(raw, 30, 0, channels=None if n == 19 else labels, library=identity)
        for limit, want in ((None, (-3.0, 3.0)), (4.4, (-4.4, 4.4))):
            fig = figure(sc, trace_channels=["O1"], settle_s=2, colour_limit=limit)
            try:
                assert _colour_limits(fig) == {want}
                bars = [ax.get_ylabel() for ax in fig.axes if "scale fixed" in ax.get_ylabel()]
                assert bars and all(f"\u00b1{want[1]:g}" in b for b in bars), bars
                if n == 19:  # the head maps name their sites
                    maps = fig.subfigs[0].axes[:2 * H.BANDS]
                    assert all({t.get_text() for t in ax.texts} >= set(H.POSITION_LABELS) for ax in maps)
            finally:
                plt.close(fig)
        shown.append(float(sc.measure("zap")[-1].mean()))
    assert shown[1] > shown[0] + 2.9  # the data differ (log10 of 900 times the power), the scale does not
    with pytest.raises(ValueError, match="colour_limit"):
        figure(sc, colour_limit=0)


def test_build_norms_command(tmp_path, library_path):
    eeg = sinusoids(RATE, 4, 20 + np.arange(19), np.zeros(19))
    write_fif(tmp_path / "one_raw.fif", eeg, RATE)
    (tmp_path / "table.csv").write_text("file,years\none,41\n")
    out = tmp_path / "db"
    run = subprocess.run([sys.executable, "-m", "taliqor", "build-norms", str(out), "--table",
                          str(tmp_path / "table.csv"), "--path-template", "{file}_raw.fif", "--age-column", "years",
                          "--eyes", "open", "--settle", "1", "--library", library_path, "--workers", "1"],
                         cwd=PYTHON_DIR, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    prov = json.loads((out / "provenance.json").read_text())
    assert list(prov["groups"]) == ["age group 20 (ages 35 to under 45), eyes open"]
    assert [(r["group"], r["eyes"]) for r in prov["recordings"]] == [(20, 1)]  # what the count of recordings reads
    assert prov["recordings"][0]["pooled"] == 3 * RATE
    assert len([p for p in out.iterdir() if p.name.endswith("55C")]) == 12
