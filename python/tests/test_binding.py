"""The ctypes binding against the built library: result codes, output layouts, values.

Expected values come from the signal itself: a sinusoid of amplitude A has a
mean square of A^2/2, which is the band power the library reports once its
filters have settled; against the identity database a channel Z is log10 of
that power.  Two channels with amplitudes Ai, Aj have an asymmetry of
200 (Ai^2 - Aj^2) / (Ai^2 + Aj^2), a coherence of 100 and a phase equal to
their phase difference.
"""
import ctypes

import numpy as np
import pytest
from conftest import sinusoids

from taliqor import Session, TaliqorError
from taliqor import _headers as H
from taliqor.normdb import NormDatabase, age_group, read_database, scramble, write_database

RATE = 128
ALPHA = 2  # band 2, 8-12 Hz: holds the 10 Hz test tone


def test_header_codes_are_read_not_retyped():
    # A few entries as the header spells them.
    assert H.RESULT_CODES[-12] == ("TALIQOR_ERR_SAMPLING_RATE", "the sampling rate lies outside 100 to 2048")
    assert H.RESULT_CODES[-3][0] == "TALIQOR_ERR_SLOTS_IN_USE"
    assert len(H.RESULT_CODES) == 13 and H.OK == 1 and H.BANDS == 10


@pytest.mark.parametrize("kwargs, code, words", [
    (dict(oem=0, rate=50), -16, "integrator code"),          # OEM is checked before the rate
    (dict(rate=99), -12, "sampling rate"),
    (dict(rate=2049), -12, "sampling rate"),
    (dict(age=float("nan")), -13, "age"),
    (dict(age=200.5), -13, "age"),
    (dict(eyes=2), -14, "eyes status"),
    (dict(channels=["O1", 19]), -10, "montage position"),
    (dict(hardware=31), -17, "amplifier code"),
    (dict(hardware=5), -17, "correction curve"),               # in range, but no curve: fails after set-up
])
def test_initial_failures_raise_with_header_meaning(identity, kwargs, code, words):
    args = dict(channels=["O1", "O2"], rate=RATE, age=30.0, eyes=0, hardware=0, oem=1) | kwargs
    with pytest.raises(TaliqorError) as e:
        Session(args.pop("channels"), args.pop("rate"), args.pop("age"), args.pop("eyes"), args.pop("hardware"),
                library=identity, **args)
    assert e.value.code == code and words in e.value.meaning and str(code) in str(e.value)
    # A failed Initial leaves no slot taken: two sessions still open.
    with Session(["O1", "O2"], RATE, 30, 0, library=identity), Session(["O1", "O2"], RATE, 30, 0, library=identity):
        pass


def test_slots_variants_and_handles(identity):
    a = Session(["O1", "O2"], RATE, 30, 0, library=identity)
    b = Session(["Fp1", "Fp2", "O1", "O2"], RATE, 30, 0, library=identity)
    assert (a.handle, b.handle) == (1, 2)
    with pytest.raises(TaliqorError) as e:
        Session(["O1", "O2"], RATE, 30, 0, library=identity)
    assert e.value.code == -3 and e.value.name == "TALIQOR_ERR_SLOTS_IN_USE"
    out = (ctypes.c_float * 60)()
    eeg = (ctypes.c_float * 4)()
    # The 2-channel entry on the 4-channel session's handle: -6, nothing written.
    rc = identity.compute[2](b.handle, eeg, out, out, out, out, out, out)
    assert rc == -6 and all(v == 0 for v in out)
    assert identity.compute[2](3, eeg, out, out, out, out, out, out) == -15
    b.close()
    assert identity.final[4](2) == -5  # already closed
    a.close()
    with pytest.raises(ValueError):
        Session(["O1", "O2", "Cz"], RATE, 30, 0, library=identity)  # no 3-channel variant


def _tones(nch):
    amps = 10.0 + 5.0 * np.arange(nch)
    phases = 20.0 * np.arange(nch)
    return amps, phases, sinusoids(RATE, 6, amps, phases)


@pytest.mark.parametrize("channels", [
    ["O1", "O2"],
    ["O2", "O1"],                                   # reversed against the database's pair order
    ["Fp1", "Cz", "O1", "O2"],
    list(H.POSITION_LABELS),
])
def test_layouts_and_values_of_a_tone(identity, channels):
    nch = len(channels)
    amps, phases, eeg = _tones(nch)
    with Session(channels, RATE, 30, 0, library=identity) as s:
        z = s.push_block(eeg)
    npairs = nch * (nch - 1) // 2
    assert z.zap.shape == (len(eeg), nch, 10) and z.zco.shape == (len(eeg), npairs, 10)
    last = slice(-RATE, None)  # the last second, long after the filters settle
    np.testing.assert_allclose(z.zap[last, :, ALPHA].mean(0), np.log10(amps ** 2 / 2), atol=0.01)
    pairs = [(i, j) for i in range(nch) for j in range(i + 1, nch)]
    ai, aj = np.array([amps[i] for i, _ in pairs]), np.array([amps[j] for _, j in pairs])
    np.testing.assert_allclose(z.zaa[last, :, ALPHA].mean(0), 200 * (ai ** 2 - aj ** 2) / (ai ** 2 + aj ** 2),
                               atol=0.5)
    # Phase is the angle between the two, folded into 0..180 degrees.
    want = [abs((phases[j] - phases[i] + 180) % 360 - 180) for i, j in pairs]
    np.testing.assert_allclose(z.zpha[last, :, ALPHA].mean(0), want, atol=0.5)
    assert np.all(z.zco[last, :, ALPHA] > 99.5)
    # The band total is ~ the tone alone, so relative power is ~100 % in band 2.
    np.testing.assert_allclose(z.zrp[last, :, ALPHA].mean(0), 2.0, atol=0.01)


def test_push_and_push_block_agree_and_coherence_waits_half_a_second(identity):
    _, _, eeg = _tones(19)
    eeg = eeg[:RATE]
    with Session(list(H.POSITION_LABELS), RATE, 30, 0, library=identity) as s:
        singles = [s.push(x) for x in eeg]
    with Session(list(H.POSITION_LABELS), RATE, 30, 0, library=identity) as s:
        block = s.push_block(eeg[:50])
        rest = s.push_block(eeg[50:])
    with Session(list(H.POSITION_LABELS), RATE, 30, 0, library=identity) as s:
        # Two blocks through the session's reused buffer and row-pointer table.
        reused = [s.push_frames(eeg[k:k + 64], reuse=True).copy() for k in (0, 64)]
    frames = np.concatenate(reused)
    starts = np.cumsum([0, 19, 19, 19, 171, 171, 171])
    for m in range(6):
        one = np.stack([o[m] for o in singles])
        np.testing.assert_array_equal(one, np.concatenate([block[m], rest[m]]))
        np.testing.assert_array_equal(one, frames[:, starts[m]:starts[m + 1]])
    w = RATE // 2
    co = np.concatenate([block.zco, rest.zco])
    assert np.isnan(co[:w - 1]).all() and np.isfinite(co[w - 1:]).all()


def _marked_database(group, eyes):
    """Means that name their own file, row and band; SD 1.  Other groups and the
    other eyes state carry an offset of 50 so that a wrong block shows."""
    db = NormDatabase.filled(50.0, 1.0)
    for f, m in enumerate(H.MEASURE_FILES):
        rows = np.arange(m.rows)[:, None]
        bands = np.arange(10)[None, :]
        db.mean[eyes][m.code][group] = (0.5 * f + 0.01 * rows + 0.001 * bands).astype(np.float32)
    return db


@pytest.mark.parametrize("age, eyes", [(16.9, 0), (45.0, 1), (150.0, 0), (0.5, 1)])
def test_written_database_is_what_the_library_loads(library_path, identity, age, eyes):
    from taliqor.library import library_with_norms
    group = age_group(age)
    lib = library_with_norms(_marked_database(group, eyes), library_path)
    channels = ["F3", "Fp2", "O2", "O1"]  # F3 > Fp2 and O2 > O1: reversed pairs
    pos = [H.POSITION_LABELS.index(c) for c in channels]
    _, _, eeg = _tones(4)
    with Session(channels, RATE, age, eyes, library=lib) as s:
        z = s.push_block(eeg)
    with Session(channels, RATE, age, eyes, library=identity) as s:
        x = s.push_block(eeg)
    t = -1
    bands = np.arange(10)
    for f, code in enumerate(("zap", "zrp", "zpr")):
        want = 0.5 * f + 0.01 * np.array(pos)[:, None] + 0.001 * bands[None, :]
        np.testing.assert_allclose(getattr(x, code)[t] - getattr(z, code)[t], want, atol=2e-3)
    pair_rows = {(a, b): r for r, (a, b) in enumerate((a, b) for a in range(19) for b in range(a + 1, 19))}
    for f, code in ((3, "zaa"), (4, "zco"), (5, "zpha")):
        for p, (i, j) in enumerate((i, j) for i in range(4) for j in range(i + 1, 4)):
            a, b = sorted((pos[i], pos[j]))
            want = 0.5 * f + 0.01 * pair_rows[(a, b)] + 0.001 * bands
            if code == "zaa" and pos[i] > pos[j]:
                want = -want  # the loader negates asymmetry means of reversed pairs
            np.testing.assert_allclose(getattr(x, code)[t, p] - getattr(z, code)[t, p], want, atol=2e-2)


def test_file_layout(tmp_path):
    db = NormDatabase.filled(1.5, 2.5)
    write_database(tmp_path, db)
    sizes = {p.name: p.stat().st_size for p in tmp_path.iterdir()}
    assert sizes.pop("BUILD") > 0  # the record of the build that wrote them together
    # Sizes, names and date as the format describes them.
    assert sizes == {**{f"{c}{e}55C": 36784 for c in ("01", "02") for e in "12"},
                     **{f"03{e}55C": 33440 for e in "12"},
                     **{f"{c}{e}55C": 331056 for c in ("11", "12", "13") for e in "12"}}
    import time
    stamp = time.gmtime((tmp_path / "01155C").stat().st_mtime)
    assert (stamp.tm_year, stamp.tm_mon) == (2002, 6)
    # The reserved column 8 of an 11-column file holds 0.0; the others the values.
    raw = (tmp_path / "11155C").read_bytes()
    nb = 171 * 11 * 4
    sd_block = np.frombuffer(scramble(raw[nb:2 * nb], restore=True), "<f4").reshape(171, 11)
    assert (sd_block[:, 8] == 0).all() and (np.delete(sd_block, 8, axis=1) == 2.5).all()
    assert scramble(raw[:nb]) != raw[:nb] and scramble(scramble(raw[:nb]), restore=True) == raw[:nb]
    back = read_database(tmp_path)
    assert all((back.sd[e][c] == 2.5).all() and (back.mean[e][c] == 1.5).all() for e in (0, 1) for c in back.sd[e])
