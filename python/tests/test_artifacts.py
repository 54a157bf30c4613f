"""The command's artifact detector through the tools library (ctypes), and
build-norms leaving flagged stretches out.

The recordings are made here: 19 channels of noise and a 10 Hz rhythm, with
one artifact put in at a known place; the detector must flag that kind at
that channel there, nothing of that kind elsewhere, and away from it flag
what it flags on the clean signal.
"""
import numpy as np
import pytest
from conftest import write_fif

from taliqor import _headers as H
from taliqor.builder import Recording, describe, measure_recording
from taliqor.tools import ARTIFACT_KINDS, Artifacts, artifact_flags

RATE, SECONDS = 256, 20
BIT = {k: 1 << i for i, k in enumerate(ARTIFACT_KINDS)}
LABELS = list(H.POSITION_LABELS)


def background(seed=3):
    """Two rhythms (10 and 6 Hz, a phase per channel) and a little noise: clean to the detector."""
    rng = np.random.default_rng(seed)
    t = np.arange(RATE * SECONDS)[:, None] / RATE
    c = np.arange(19)[None, :]
    eeg = (rng.normal(0, 1.5, (len(t), 19)) + 15 * np.sin(2 * np.pi * 10 * t + c) +
           8 * np.sin(2 * np.pi * 6 * t + 2 * c))
    return eeg.astype(np.float32)


def flat(eeg, site, start_s, seconds):
    c = LABELS.index(site)
    eeg[int(start_s * RATE):int((start_s + seconds) * RATE), c] = 3.0
    return eeg


def step(eeg, site, at_s, uv, tau_s):
    c = LABELS.index(site)
    n = len(eeg) - int(at_s * RATE)
    eeg[int(at_s * RATE):, c] += (uv * np.exp(-np.arange(n) / (tau_s * RATE))).astype(np.float32)
    return eeg


def excursion(eeg, site, at_s, uv, seconds):
    c = LABELS.index(site)
    eeg[int(at_s * RATE):int((at_s + seconds) * RATE), c] += uv
    return eeg


# (what, how the signal is spoilt, limit_uv, kind, site, first and last second it must be flagged within)
CASES = [
    ("flat O1 for 4 s", lambda e: flat(e, "O1", 8, 4), None, "flat", "O1", (9.2, 11.8)),
    ("step of 150 uV at Cz", lambda e: step(e, "Cz", 10, 150, 0.5), None, "step", "Cz", (10.0, 10.1)),
    ("100 uV for 1 s at P3, limit 60", lambda e: excursion(e, "P3", 10, 100, 1), 60.0, "amplitude", "P3",
     (10.1, 10.9)),
]


@pytest.mark.parametrize("what,spoil,limit,kind,site,during", CASES, ids=[c[0] for c in CASES])
def test_the_kind_put_in_is_flagged_there_and_only_there(library_path, what, spoil, limit, kind, site, during):
    clean = artifact_flags(background(), LABELS, RATE, limit, library=library_path)
    flags = artifact_flags(spoil(background()), LABELS, RATE, limit, library=library_path)
    c = LABELS.index(site)
    lo, hi = int(during[0] * RATE), int(during[1] * RATE)
    has = (flags & BIT[kind]) != 0
    assert has[lo:hi, c].all(), f"{what}: {kind} not flagged at {site} throughout {during} s"
    others = np.delete(has, c, axis=1)
    assert not others.any(), f"{what}: {kind} flagged at other channels"
    # Away from the artifact (2 s either side) the flags are those of the clean signal.
    far = np.ones(len(flags), bool)
    far[int((during[0] - 2) * RATE):int((during[1] + 2) * RATE)] = False
    far[:2 * RATE] = False  # the baselines settle
    assert (flags[far] == clean[far]).all()


def test_a_channel_without_signal_is_never_flagged_and_limits_are_as_given(library_path):
    eeg = excursion(background(), "P3", 10, 100, 1)
    eeg[:, LABELS.index("Cz")] = 0.0  # a site the recording lacks: fed 0 uV
    labels = [lab if lab != "Cz" else "" for lab in LABELS]
    default = artifact_flags(eeg, labels, RATE, None, library=library_path)
    low = artifact_flags(eeg, labels, RATE, 60.0, library=library_path)
    assert not default[:, LABELS.index("Cz")].any() and not low[:, LABELS.index("Cz")].any()
    p3 = LABELS.index("P3")
    assert not (default[:, p3] & BIT["amplitude"]).any()  # 100 uV is within the default 150
    assert (low[:, p3] & BIT["amplitude"]).sum() >= RATE * 0.9


def test_block_by_block_gives_the_flags_of_one_block(library_path):
    eeg = step(flat(background(), "T3", 5, 3), "Fz", 12, 120, 0.4)
    whole = artifact_flags(eeg, LABELS, RATE, library=library_path)
    with Artifacts(LABELS, RATE) as d:
        parts = np.concatenate([d.feed(eeg[i:i + 7]) for i in range(0, len(eeg), 7)])
    assert whole.any() and (parts == whole).all()


@pytest.mark.parametrize("labels,rate,limit,fragment", [
    ([], RATE, None, "1 to 64 channels"),
    (LABELS, 50, None, "rate"),
    (LABELS, RATE, -5.0, "amplitude limit"),
], ids=["no channels", "rate too low", "negative limit"])
def test_a_detector_that_cannot_be_made_says_why(labels, rate, limit, fragment):
    with pytest.raises(ValueError, match=fragment):
        Artifacts(labels, rate, limit)


def test_build_norms_leaves_flagged_stretches_out_unless_asked(tmp_path, library_path):
    eeg = flat(background(), "O2", 8, 4)
    rec = Recording(write_fif(tmp_path / "flat_raw.fif", eeg, RATE), 30.0, 0, "s1")
    out = measure_recording(rec, 2.0, None, library_path)
    kept = measure_recording(rec, 2.0, None, library_path, keep_artifacts=True)
    a, b = out.recordings[0], kept.recordings[0]
    # The flat stretch is flagged from one second into it to a margin after it.
    assert 3 * RATE <= a["artifact_samples"] <= 4 * RATE
    assert a["artifact_samples"] == b["artifact_samples"]
    assert a["pooled"] == b["pooled"] - a["artifact_samples"]
    assert b["pooled"] == RATE * SECONDS - a["settle"]
    assert a["artifacts_left_out"] and not b["artifacts_left_out"]
    info = describe(out)["artifacts"]
    assert info["left_out"] and info["samples"] == a["artifact_samples"]
    assert info["seconds_by_subject"] == {"s1": round(a["artifact_samples"] / RATE, 3)}
    assert not describe(kept)["artifacts"]["left_out"]


def test_scores_carry_the_flags_of_each_frames_sample(tmp_path, library_path):
    from taliqor.raw import score_raw
    import mne
    eeg = flat(background(), "O1", 8, 4)
    raw = mne.io.read_raw(write_fif(tmp_path / "flat_raw.fif", eeg, RATE), preload=True, verbose="ERROR")
    sc = score_raw(raw, 30.0, "closed", every=16, library=library_path, allow_missing_norms=True)
    assert sc.artifacts.shape == (len(sc.frames), 19) and sc.artifacts.dtype == np.uint8
    # As the detector flags the samples read back from the file, one frame in 16.
    again = artifact_flags(raw.get_data(units="uV").T.astype(np.float32), raw.ch_names, RATE, library=library_path)
    assert (sc.artifacts == again[::16]).all()
    o1 = (sc.artifacts[:, LABELS.index("O1")] & BIT["flat"]) != 0
    t = sc.times
    assert o1[(t >= 9.2) & (t < 11.8)].all() and not o1[t < 8].any()
    assert (sc.flagged() == sc.artifacts.any(axis=1)).all() and sc.flagged().sum() == o1.sum()
