"""No silent zeros: sessions refuse channels and pairs without norms, or mark
them when told to go on; and one reader for the command's and Python's
output files."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import PYTHON_DIR, REPO, sinusoids

from taliqor import Session
from taliqor import _headers as H
from taliqor.coverage import MissingNormsError
from taliqor.normdb import NormDatabase, age_group, position_pairs, write_database

RATE = 128
O1, O2 = H.POSITION_LABELS.index("O1"), H.POSITION_LABELS.index("O2")
O1_O2 = O1 * (2 * H.POSITIONS - 1 - O1) // 2 + (O2 - O1 - 1)


def _partial_database() -> NormDatabase:
    """Norms (mean 0, SD 1) for eyes closed at every age, none for eyes open;
    for ages 45 and over, eyes closed, none for O1 and its pairs."""
    db = NormDatabase.filled(0.0, 1.0)
    for code in db.sd[1]:
        db.sd[1][code][:] = 0
    old = age_group(50)
    db.sd[0]["01"][old, O1] = 0
    with_o1 = [r for r, (a, b) in enumerate(position_pairs()) if O1 in (a, b)]
    db.sd[0]["11"][old, with_o1] = 0  # asymmetry and phase of every pair with O1
    db.sd[0]["12"][old, O1_O2] = 0    # coherence of O1-O2 alone
    return db


@pytest.fixture(scope="module")
def partial(tmp_path_factory, library_path):
    from taliqor.library import library_with_norms
    return library_with_norms(_partial_database(), library_path)


@pytest.mark.parametrize("channels, age, eyes, refused, missing_rows", [
    (["O1", "O2"], 20, 0, None, []),
    (["O1", "O2"], 20, "open", "no norms for all 2 channels and the pair at age 20, age group 17 "
                               "(ages 20 to under 25), eyes open", list(range(9))),
    (["O1", "O2", "Cz", "Pz"], 50, 0, "no norms for O1 and 3 of 6 pairs at age 50, age group 21 (ages 45 to 200), "
                                      "eyes closed", [0, 4, 8, 12, 13, 14, 18, 24, 25, 26]),
    ([None, "O2"], 20, 0, None, [0, 2, 4, 6, 7, 8]),   # a channel without a site is marked, never refused
])
def test_refusal_and_marking_by_table(partial, channels, age, eyes, refused, missing_rows):
    if refused:
        with pytest.raises(MissingNormsError) as e:
            Session(channels, RATE, age, eyes, library=partial)
        text = str(e.value)
        assert refused in text and "covers eyes closed: ages 0 to 200" in text
        assert "allow_missing_norms=True" in text and "norms=DIR" in text
        # The refused session gave its slot back: two more open.
        with Session(["O1", "O2"], RATE, 20, 0, library=partial), Session(["O1", "O2"], RATE, 20, 0, library=partial):
            pass
    eeg = sinusoids(RATE, 2, 10 + 5 * np.arange(len(channels)), 30 * np.arange(len(channels)))
    with Session(channels, RATE, age, eyes, library=partial, allow_missing_norms=bool(refused)) as s:
        frames = s.push_frames(eeg)
        assert list(np.flatnonzero(~s.norms_rows)) == missing_rows
    # Rows marked without norms are exactly the ones the library zeroed.
    settled = frames[-1]
    assert not settled[~s.norms_rows].any() and np.all(settled[s.norms_rows] != 0)


def _scores(library, labels, age, eyes, **kw):
    import mne

    from taliqor.raw import score_raw
    eeg = sinusoids(RATE, 4, 10 + np.arange(len(labels)), 10 * np.arange(len(labels)))
    raw = mne.io.RawArray(eeg.T.astype(np.float64) * 1e-6, mne.create_info(list(labels), RATE, "eeg"),
                          verbose="ERROR")
    return score_raw(raw, age, eyes, channels=None if len(labels) == 19 else labels, every=4, library=library, **kw)


def test_summary_sidecar_and_report_mark_rows_without_norms(tmp_path, partial):
    from taliqor.report import report
    from taliqor.sidecar import save
    from taliqor.summary import summary_table
    labels = ["O1", "O2", "Cz", "Pz"]
    with pytest.raises(MissingNormsError):
        _scores(partial, labels, 50, 0)
    sc = _scores(partial, labels, 50, 0, allow_missing_norms=True)
    s = summary_table(sc)
    assert s.no_norms == [1, 1, 1, 3, 1, 3] and s.rows[0][1] == len(sc.frames) * 3 * 10
    assert "(10 of 30 rows have no norms" in s.to_text()
    # Nothing but "no norms" where no row with norms is left, never "100.0 %" of zeros.
    none = summary_table(_scores(partial, labels, 20, 1, allow_missing_norms=True))
    assert all(n == 0 for _, n, *_ in none.rows)
    assert all(line.endswith("no norms") for line in none.to_text().splitlines()[1:7])
    assert "100.0%" not in none.to_text()
    _, side = save(sc, tmp_path / "z.npy", "test")
    norms = json.loads(side.read_text())["norms"]
    assert norms["rows_without_norms"] == list(np.flatnonzero(~sc.rows_with_norms()))
    assert norms["channels_without_norms"] == [0] and norms["pairs_without_norms"] == [0, 1, 2]
    assert norms["age_group"] == {"index": age_group(50), "from_age": 45, "below_age": 100}
    assert norms["covers"] == [{"eyes": "closed", "from_age": 0, "below_age": 200}]
    for scores in (sc, _scores(partial, list(H.POSITION_LABELS), 20, 1, allow_missing_norms=True)):
        out = report(scores, tmp_path / "r.png", trace_channels=["O1", "O2"], settle_s=1)
        assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.png", "z.json", "z.npy"]  # no temporaries left


def read_zscores(npy):
    """The reader of docs/python.md: the frames of one channel's band from either writer."""
    z = np.load(npy)
    meta = json.load(open(Path(npy).with_suffix(".json")))
    m = {d["name"]: d for d in meta["measures"]}
    zap = z[:, slice(*m["zap"]["rows"]), :]
    keep = np.ones(z.shape[1], bool)
    keep[meta["norms"]["rows_without_norms"]] = False
    return meta, zap[:, meta["channels"].index("O1"), 2], keep


def test_one_reader_for_the_command_and_python(tmp_path, library_path):
    cli = Path(os.environ.get("TALIQOR_CLI", Path(library_path).parent / "taliqor"))
    if not cli.is_file():
        pytest.skip(f"the taliqor command was not found at {cli} (set TALIQOR_CLI)")
    # The command beside a copy of the library and a partial database, Python against the same folder.
    shutil.copy2(cli, tmp_path / "taliqor")
    for name in ("libtaliqor.so", "libtaliqor.so.1"):
        shutil.copy2(Path(library_path).resolve(), tmp_path / name)
    shutil.copy2(Path(library_path).resolve().parent / "libtaliqor_tools.so", tmp_path)  # what both score through
    # Three recordings behind the subject's group, written with the database: both say so, and warn, in the same
    # words.
    provenance = {"recordings": [{"path": f"s{i}.edf", "group": age_group(50), "eyes": 0} for i in range(3)]}
    write_database(tmp_path / "TQNORM", _partial_database(), files={"provenance.json": json.dumps(provenance).encode()})
    rec = REPO / "data" / "S001R02.edf"
    args = [str(rec), "--age", "50", "--eyes", "closed", "--every", "16", "--allow-missing-norms"]
    run = subprocess.run([str(tmp_path / "taliqor"), "score", *args, "--out", str(tmp_path / "c.npy")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    env = dict(os.environ, TALIQOR_LIBRARY=str(tmp_path / "libtaliqor.so"), PYTHONPATH=str(PYTHON_DIR))
    run = subprocess.run([sys.executable, "-m", "taliqor", "score", *args, "--out", str(tmp_path / "p.npy")],
                         capture_output=True, text=True, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    command, c_o1, c_keep = read_zscores(tmp_path / "c.npy")
    python, p_o1, p_keep = read_zscores(tmp_path / "p.npy")

    def keys(d):
        return {k: keys(v) if isinstance(v, dict) else None for k, v in d.items()}
    # The artifact spans are the command's alone: its detector runs beside the library in the command's run loop,
    # and Python's score does not run it yet.  Everything else is read alike.
    assert "artifacts" in command and "artifacts" not in python
    del command["artifacts"]
    assert keys(command) == keys(python)
    assert [d.keys() for d in command["measures"]] == [d.keys() for d in python["measures"]]
    different = {k for k in command if command[k] != python[k]}
    assert different <= {"array", "settings"}, {k: (command[k], python[k]) for k in different}
    assert {k for k in command["settings"] if command["settings"][k] != python["settings"][k]} == {"command"}
    assert command["norms"]["group_recordings"]["count"] == 3 and command["norms"]["group_recordings"]["few"]
    assert list(np.flatnonzero(~c_keep[:3 * 19])) == [O1, 19 + O1, 38 + O1]  # the database lacks O1 at 50
    assert np.all(c_o1 == 0)  # what the library writes there, marked on both sides
    np.testing.assert_array_equal(c_keep, p_keep)
    np.testing.assert_array_equal(np.nan_to_num(c_o1), np.nan_to_num(p_o1))
