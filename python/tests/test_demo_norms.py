"""The committed eegmat database: loads in the library from a plain checkout."""
import numpy as np
import pytest
from conftest import REPO

from taliqor import Session
from taliqor import _headers as H
from taliqor.coverage import MissingNormsError
from taliqor.normdb import read_database

NORMS = REPO / "norms" / "eegmat"


def test_groups_with_norms_and_library_load(library_path):
    from taliqor.library import library_with_norms
    db = read_database(NORMS)
    with_norms = {(g, e) for e in (0, 1) for g in range(H.AGE_GROUPS) if db.sd[e]["01"][g, :, 0].all()}
    assert with_norms == {(15, 0), (16, 0), (17, 0), (18, 0)}  # ages 16-26, eyes closed only
    lib = library_with_norms(NORMS, library_path)  # the checkout's file dates are not the accepted ones
    t = np.arange(256) / 128
    eeg = np.stack([20 * np.sin(2 * np.pi * 10 * t + c) for c in range(19)], axis=1)
    with Session(list(H.POSITION_LABELS), 128, 18.0, 0, library=lib) as s:
        closed = s.push_block(eeg)
    with pytest.raises(MissingNormsError, match="covers eyes closed: ages 15 to under 30"):
        Session(list(H.POSITION_LABELS), 128, 18.0, 1, library=lib)
    with Session(list(H.POSITION_LABELS), 128, 18.0, 1, library=lib, allow_missing_norms=True) as s:
        opened = s.push_block(eeg)
        assert not s.norms_rows.any()
    assert np.isfinite(closed.zap[-128:]).all() and np.abs(closed.zap[-1]).max() > 0.1
    assert not opened.zap.any() and not opened.zaa.any()  # no eyes-open norms: zeros
    # A value at the group mean scores 0: check through the file's own mean.
    o1 = H.POSITION_LABELS.index("O1")
    mean, sd = db.mean[0]["01"][16, o1, 2], db.sd[0]["01"][16, o1, 2]
    a = np.sqrt(2 * 10 ** mean)  # tone whose band-2 power is 10**mean
    tone = np.tile((a * np.sin(2 * np.pi * 10 * np.arange(640) / 128))[:, None], (1, 19))
    with Session(list(H.POSITION_LABELS), 128, 18.0, 0, library=lib) as s:
        z = s.push_block(tone)
    assert abs(z.zap[-128:, o1, 2].mean()) < 0.02 / sd
