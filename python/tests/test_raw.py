"""score_raw on real recordings and the channel-name mapping."""
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from conftest import sinusoids

from taliqor import _headers as H
from taliqor.library import Library
from taliqor.montage import pick, position
from taliqor.normdb import NormDatabase, write_database

RECORDING = "eegmmidb/S001R02_first60s_reconstructed.edf"


@pytest.mark.parametrize("label, site", [
    ("EEG Fp1", "Fp1"), ("Fp1.", "Fp1"), ("T7..", "T3"), ("EEG T8-REF", "T4"), ("p7", "T5"), ("P8-LE", "T6"),
    ("EEG O2-A1", "O2"), ("FZ", "Fz"), ("Fcz.", None), ("EEG A2-A1", None), ("ECG ECG", None),
])
def test_channel_names_map_to_sites(label, site):
    assert position(label) == (H.POSITION_LABELS.index(site) if site else -1)


def test_pick_errors():
    names = ["EEG O1", "EEG O2", "EEG Cz", "O1."]
    with pytest.raises(ValueError, match="lacks"):
        pick(["EEG O1", "EEG O2"])
    with pytest.raises(ValueError, match="both name O1"):
        pick(names, ["O1", "O2"])
    with pytest.raises(ValueError, match="no channel for Pz"):
        pick(names, ["Cz", "Pz"])
    assert pick(names, ["Cz", "O2"]) == ([2, 1], [9, 18])


@pytest.fixture
def cli_beside_identity(tmp_path, library_path):
    """The taliqor command and a copy of the library with the identity database beside both."""
    cli = Path(os.environ.get("TALIQOR_CLI", Path(library_path).parent / "taliqor"))
    if not cli.is_file():
        pytest.skip(f"the taliqor command was not found at {cli} (set TALIQOR_CLI)")
    shutil.copy2(cli, tmp_path / "taliqor")
    real = Path(library_path).resolve()
    for name in ("libtaliqor.so", "libtaliqor.so.1"):
        shutil.copy2(real, tmp_path / name)
    shutil.copy2(real.parent / "libtaliqor_tools.so", tmp_path)  # what the command and Python score through
    write_database(tmp_path / "TQNORM", NormDatabase.filled(0.0, 1.0))
    return tmp_path


def test_score_raw_equals_the_command(shared_eeg, cli_beside_identity):
    import mne
    from taliqor.raw import score_raw
    d = cli_beside_identity
    rec = shared_eeg / RECORDING
    subprocess.run([str(d / "taliqor"), "score", str(rec), "--age", "30", "--eyes", "closed", "--every", "16",
                    "--out", str(d / "z.npy")], check=True, capture_output=True)
    theirs = np.load(d / "z.npy")
    raw = mne.io.read_raw_edf(rec, preload=True, verbose="ERROR")
    ours = score_raw(raw, 30, 0, every=16, library=Library(d / "libtaliqor.so.1"))
    assert ours.frames.shape == theirs.shape == (600, 3 * 19 + 3 * 171, 10)
    both_nan = np.isnan(ours.frames) & np.isnan(theirs)
    # Coherence waits for half a second (80 samples at 160 Hz): frames of samples 0, 16 .. 64.
    assert both_nan.sum() == 5 * 171 * 10 and np.isnan(ours.frames).sum() == both_nan.sum()
    np.testing.assert_array_equal(np.where(both_nan, 0, ours.frames), np.where(both_nan, 0, theirs))


def test_every_keeps_the_frames_of_every_nth_sample(identity):
    import mne
    from taliqor.raw import score_raw
    eeg = sinusoids(128, 3, [10, 20, 30, 40], [0, 30, 60, 90])
    raw = mne.io.RawArray(eeg.T.astype(np.float64) * 1e-6, mne.create_info(["O1", "O2", "P3", "P4"], 128, "eeg"),
                          verbose="ERROR")
    names = ["O1", "O2", "P3", "P4"]
    full = score_raw(raw, 30, 0, channels=names, every=1, library=identity)
    some = score_raw(raw, 30, 0, channels=names, every=7, library=identity)
    assert len(some.frames) == len(range(0, len(eeg), 7))
    np.testing.assert_array_equal(some.frames, full.frames[::7])
    # Unless told, about 10 frames a second, as the taliqor command keeps them: every 12th sample at 128/s.
    default = score_raw(raw, 30, 0, channels=names, library=identity)
    assert default.every == 12 and default.settings["every"] == 12
    np.testing.assert_array_equal(default.frames, full.frames[::12])
    for bad in (0, -1, 2.5, True):
        with pytest.raises(ValueError, match="give a whole number of at least 1"):
            score_raw(raw, 30, 0, channels=names, every=bad, library=identity)
    assert some.labels == ["O1", "O2", "P3", "P4"] and some.positions == [17, 18, 13, 15]
    np.testing.assert_allclose(full.measure("zap")[-1, :, 2], np.log10(np.array([10, 20, 30, 40.]) ** 2 / 2),
                               atol=0.01)


def test_rate_outside_the_library_range_is_refused(identity):
    import mne
    from taliqor.raw import score_raw
    raw = mne.io.RawArray(np.zeros((2, 300)), mne.create_info(["O1", "O2"], 99.5, "eeg"), verbose="ERROR")
    with pytest.raises(ValueError, match="resample"):
        score_raw(raw, 30, 0, library=identity)
