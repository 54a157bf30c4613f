"""How many recordings built the norms of the subject's group: read from the
database folder's provenance.json by the table the command's reader runs too
(tests/cli/provenance_cases.tsv), and said by the summary, the sidecar and the
report."""
import json
import os
import shutil

import numpy as np
import pytest
from conftest import REPO, sinusoids

from taliqor.provenance import group_recordings

CASES = [line.rstrip("\n").split("\t") for line in (REPO / "tests" / "cli" / "provenance_cases.tsv").open()
         if line.strip() and not line.startswith("#")]


def _folder(holds: str, content: str, d):
    """A database folder holding what a case says (the twelve files are not needed to read the count)."""
    d.mkdir()
    f = d / "provenance.json"
    if holds == "eegmat":
        shutil.copy2(REPO / "norms" / "eegmat" / "provenance.json", f)
    if holds in ("file", "synthetic"):
        f.write_bytes(content.encode())
    if holds == "synthetic":
        (d / "SYNTHETIC.txt").write_text("synthetic\n")
    if holds == "fifo":
        os.mkfifo(f)
    if holds == "directory":
        f.mkdir()
    if holds == "devzero":
        f.symlink_to("/dev/zero")
    if holds == "huge":
        with f.open("wb") as out:
            out.truncate(17 << 20)  # sparse: nothing written
    return d


@pytest.mark.parametrize("name, holds, group, eyes, count, fragment, content", CASES, ids=[c[0] for c in CASES])
def test_group_recordings_by_the_shared_table(tmp_path, name, holds, group, eyes, count, fragment, content):
    d = _folder(holds, content, tmp_path / "db")
    g = group_recordings(d, int(group), int(eyes), synthetic=holds == "synthetic")
    assert g.count == (None if count.startswith("-") else int(count))
    assert g.fault == (count == "-!")
    assert g.few == (not count.startswith("-") and int(count) < 10)
    assert fragment.replace("DIR", str(d)) in g.text()
    assert g.as_json() == {"count": g.count, "few_below": 10, "few": g.few, "fault": g.fault, "text": g.text()}


def test_the_table_holds_every_kind_of_folder():
    assert len(CASES) >= 15 and all(len(c) == 7 for c in CASES)
    assert {c[1] for c in CASES} == {"eegmat", "file", "none", "synthetic", "fifo", "directory", "devzero", "huge"}


@pytest.mark.parametrize("recordings, few, said", [
    (1, True, "Warning: the norms of this age group and eyes state were built from 1 recording (provenance.json), "
              "fewer than 10"),
    (12, False, "The norms of this age group and eyes state were built from 12 recordings (provenance.json)."),
    (None, False, "is not known: its folder holds no provenance.json"),
])
def test_summary_sidecar_and_report_say_how_many_recordings(tmp_path, library_path, recordings, few, said):
    import mne

    from taliqor.normdb import NormDatabase, age_group, write_database
    from taliqor.raw import score_raw
    from taliqor.report import figure
    from taliqor.sidecar import save
    from taliqor.summary import summary_table
    db = tmp_path / "db"
    files = {}
    if recordings is not None:
        recs = [{"path": f"s{i}.edf", "group": age_group(30), "eyes": 0} for i in range(recordings)]
        recs.append({"path": "other.edf", "group": age_group(30), "eyes": 1})  # another eyes state: not counted
        files["provenance.json"] = json.dumps({"groups": {}, "recordings": recs}).encode()
    write_database(db, NormDatabase.filled(0.0, 1.0), files=files)  # provenance.json of the database's build
    labels = ["O1", "O2"]
    raw = mne.io.RawArray(sinusoids(128, 2, [10, 20], [0, 30]).T.astype(np.float64) * 1e-6,
                          mne.create_info(labels, 128, "eeg"), verbose="ERROR")
    sc = score_raw(raw, 30, "closed", channels=labels, norms=db, library=library_path)
    assert said in summary_table(sc).to_text().splitlines()[-1]
    _, side = save(sc, tmp_path / "z.npy", "test")
    g = json.loads(side.read_text())["norms"]["group_recordings"]
    assert g["count"] == recordings and g["few"] == few and said in g["text"]
    fig = figure(sc, trace_channels=["O1"], settle_s=0.5)
    try:
        assert said in fig._suptitle.get_text()
    finally:
        import matplotlib.pyplot as plt
        plt.close(fig)
