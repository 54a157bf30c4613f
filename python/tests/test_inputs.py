"""Inputs read alike everywhere: the shared table of labels, eyes words and units,
sites missing from a 19-channel recording, and NaN or infinite samples."""
import numpy as np
import pytest
from conftest import REPO, sinusoids

from taliqor import Session
from taliqor import _headers as H
from taliqor.montage import position
from taliqor.session import NonFiniteSampleError, eyes_state

RATE = 128


def _cases(kind):
    out = []
    for line in (REPO / "tests" / "data" / "input_cases.tsv").read_text(encoding="utf-8").splitlines():
        if line.startswith("#") or not line.strip():
            continue
        text, k, expected = line.split("\t")
        if k == kind:
            out.append((text, expected))
    return out


@pytest.mark.parametrize("label, site", _cases("label"))
def test_labels_of_the_shared_table(identity, label, site):
    assert (H.POSITION_LABELS[position(label)] if position(label) >= 0 else "-") == site
    other = "Cz" if site != "Cz" else "Pz"
    if site == "-":
        with pytest.raises(ValueError, match="unknown montage position"):
            Session([label, other], RATE, 20, 0, library=identity)
    else:
        with Session([label, other], RATE, 20, 0, library=identity) as s:
            assert s.positions[0] == H.POSITION_LABELS.index(site)


@pytest.mark.parametrize("word, state", _cases("eyes"))
def test_eyes_words_of_the_shared_table(identity, word, state):
    if state == "-":
        with pytest.raises(ValueError, match="eyes"):
            eyes_state(word)
        with pytest.raises(ValueError, match="eyes"):
            Session(["O1", "O2"], RATE, 20, word, library=identity)
    else:
        assert eyes_state(word) == int(state)
        with Session(["O1", "O2"], RATE, 20, word, library=identity) as s:
            assert s.eyes == int(state)


@pytest.mark.parametrize("unit, factor", _cases("unit"))
def test_units_of_the_shared_table(unit, factor):
    # The package reads no unit itself: it takes each channel in volts from MNE
    # (get_data(units="uV")), which converts the recording's own units.  The
    # command's EDF and LSL readers run these rows (tests/cli/test_norms_inputs.cpp).
    assert factor == "-" or float(factor) > 0
    pytest.skip("the Python package parses no units: it takes volts from MNE")


def _raw(labels, seconds=3):
    import mne
    eeg = sinusoids(RATE, seconds, 10 + np.arange(len(labels)), 10 * np.arange(len(labels)))
    return mne.io.RawArray(eeg.T.astype(np.float64) * 1e-6, mne.create_info(list(labels), RATE, "eeg"),
                           verbose="ERROR"), eeg


def test_recording_labels_of_the_table_pick_the_sites(identity):
    from taliqor.raw import score_raw
    # One spelling from the table per site it names; the rest as the database spells them.
    spelled = {site: label for label, site in _cases("label") if site != "-"}
    labels = [spelled.get(site, site) for site in H.POSITION_LABELS]
    sc = score_raw(_raw(labels)[0], 20, "Closed", every=32, library=identity)
    assert sc.positions == list(range(H.POSITIONS)) and sc.labels == labels


def test_sites_missing_from_a_19_channel_recording_are_scored_without_a_site(identity):
    from taliqor.raw import score_raw
    from taliqor.summary import summary_table
    labels = [lab for lab in H.POSITION_LABELS if lab not in ("Fp1", "T5")] + ["Fpz", "Oz"]
    raw, eeg = _raw(labels)
    sc = score_raw(raw, 20, 0, library=identity)
    fp1, t5 = H.POSITION_LABELS.index("Fp1"), H.POSITION_LABELS.index("T5")
    assert sc.nch == 19 and sc.positions[fp1] == sc.positions[t5] == -1 and sc.labels[fp1] == ""
    # Their rows are zeros marked as without norms; every other site is scored from its own signal.
    ap = sc.measure("zap")
    assert not ap[:, [fp1, t5]].any()
    keep = sc.rows_with_norms()
    ap_rows = keep[sc.measure_rows("zap")]
    assert list(np.flatnonzero(~ap_rows)) == [fp1, t5]
    pair_rows = keep[sc.measure_rows("zaa")]
    assert all(pair_rows[p] == (fp1 not in pq and t5 not in pq) for p, pq in enumerate(sc.pairs))
    o1 = H.POSITION_LABELS.index("O1")
    amp = 10 + labels.index("O1")
    last_second = sc.times > sc.times[-1] - 1
    np.testing.assert_allclose(ap[last_second, o1, 2].mean(), np.log10(amp ** 2 / 2), atol=0.01)
    assert summary_table(sc).no_norms[:3] == [2, 2, 2]
    # A recording naming no site at all is still refused.
    with pytest.raises(ValueError, match="names one of the 19 sites"):
        score_raw(_raw(["X1", "X2"])[0], 20, 0, library=identity)


@pytest.mark.parametrize("value, at, channel", [
    (np.nan, 0, 0),
    (np.inf, 200, 1),       # in the second of two blocks
    (-np.inf, 255, 3),
])
def test_first_nonfinite_sample_stops_with_sample_and_channel(identity, value, at, channel):
    eeg = sinusoids(RATE, 2, [10, 20, 30, 40], [0, 0, 0, 0])
    eeg[at, channel] = value
    eeg[at + 1:, :] = np.nan  # later ones are not the first
    names = ["Fp1", "Fp2", "O1", "O2"]
    with Session(names, RATE, 20, 0, library=identity) as s:
        with pytest.raises(NonFiniteSampleError) as e:
            s.push_frames(eeg[:128])
            s.push_frames(eeg[128:])
        assert f"sample {at} " in str(e.value) and f"channel {channel + 1} ({names[channel]})" in str(e.value)
    with Session(names, RATE, 20, 0, library=identity) as s:
        with pytest.raises(NonFiniteSampleError, match=f"sample {at} "):
            for x in eeg:
                s.push(x)
    with Session(names, RATE, 20, 0, library=identity, allow_nonfinite=True) as s:
        assert s.push_frames(eeg).shape[0] == len(eeg)


def test_score_raw_names_the_recording_channel_of_a_nonfinite_sample(identity):
    from taliqor.raw import score_raw
    raw, _ = _raw(["EEG O1-REF", "EEG O2-REF"])
    raw._data[1, 300] = np.nan
    with pytest.raises(NonFiniteSampleError, match=r"sample 300 \(2.344 s\), channel 2 \(EEG O2-REF\)"):
        score_raw(raw, 20, 0, channels=["O1", "O2"], library=identity)
    sc = score_raw(raw, 20, 0, channels=["O1", "O2"], library=identity, allow_nonfinite=True)
    assert len(sc.frames) == len(range(0, raw.n_times, sc.every))
