"""One read of a database: what a session covers and what it scores against
come from the same bytes, with no copy of the library or of the database, in
the command and in Python alike."""
import os
import subprocess
import threading
from pathlib import Path

import numpy as np
import pytest
from conftest import REPO, sinusoids

from taliqor import Session
from taliqor.coverage import MissingNormsError
from taliqor.library import library_with_norms
from taliqor.normdb import NormDatabase, write_database

RATE = 128
ALPHA = 2


@pytest.fixture
def two_databases(tmp_path):
    """full: mean 0, SD 1 everywhere; empty: no norms anywhere."""
    write_database(tmp_path / "full", NormDatabase.filled(0.0, 1.0))
    write_database(tmp_path / "empty", NormDatabase.filled(0.0, 0.0))
    return tmp_path / "full", tmp_path / "empty"


def _alpha(session) -> np.ndarray:
    z = session.push_block(sinusoids(RATE, 2, [20, 10], [0, 30]))
    return z.zap[-RATE:, :, ALPHA]


def _switch(link: Path, target: Path) -> None:
    new = link.with_name(link.name + ".new")
    new.unlink(missing_ok=True)
    new.symlink_to(target)
    os.replace(new, link)


def test_a_session_scores_against_the_bytes_its_coverage_was_read_from(two_databases, library_path):
    full, empty = two_databases
    bound = library_with_norms(full, library_path)
    # The folder now holds a database without norms; the bytes read are what count.
    write_database(full, NormDatabase.filled(0.0, 0.0))
    with Session(["O1", "O2"], RATE, 30, 0, library=bound) as s:
        assert all(s.norms_rows)
        np.testing.assert_allclose(_alpha(s).mean(0), np.log10(np.array([20.0, 10.0]) ** 2 / 2), atol=0.01)
    # A new read sees the new database, though every file kept its stamped date.
    with pytest.raises(MissingNormsError):
        Session(["O1", "O2"], RATE, 30, 0, library=library_path, norms=full)
    with Session(["O1", "O2"], RATE, 30, 0, library=library_path, norms=full, allow_missing_norms=True) as s:
        assert not any(s.norms_rows) and not _alpha(s).any()


def test_sessions_copy_nothing_and_read_only_the_database_files(tmp_path, library_path, monkeypatch):
    import tempfile
    folder = tmp_path / "db"
    write_database(folder, NormDatabase.filled(0.0, 1.0))
    (folder / "notes.txt").symlink_to("/dev/zero")  # never read: not one of the twelve files
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    for _ in range(50):
        with Session(["O1", "O2"], RATE, 30, 0, library=library_path, norms=folder) as s:
            assert all(s.norms_rows)
    assert list(scratch.iterdir()) == []
    # One tools library mapped, whatever the number of databases used.
    maps = Path("/proc/self/maps").read_text()
    loaded = {line.split()[-1] for line in maps.splitlines() if "libtaliqor" in line}
    assert len([p for p in loaded if "libtaliqor_tools" in p]) == 1, loaded


def test_the_command_never_scores_zeros_against_a_database_switched_under_it(two_databases, library_path):
    cli = Path(os.environ.get("TALIQOR_CLI", Path(library_path).parent / "taliqor"))
    if not cli.is_file():
        pytest.skip(f"the taliqor command was not found at {cli} (set TALIQOR_CLI)")
    full, empty = two_databases
    cur = full.parent / "cur"
    _switch(cur, full)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            for target in (empty, full):
                _switch(cur, target)

    flipper = threading.Thread(target=flip)
    flipper.start()
    outcomes = []
    try:
        for run in range(30):
            out = full.parent / f"z{run}.npy"
            r = subprocess.run([str(cli), "score", str(REPO / "data" / "S001R02.edf"), "--channels", "O1,O2",
                                "--age", "30", "--eyes", "closed", "--norms", str(cur), "--every", "80",
                                "--out", str(out)], capture_output=True, text=True, timeout=120)
            if r.returncode == 0:
                z = np.load(out)
                # Scored: against norms, never the "no norms" 0.0 of every row.
                assert np.count_nonzero(z[-10:, :2, :]) == 10 * 2 * 10, r.stderr
                outcomes.append("scored")
            else:
                assert r.returncode == 1 and "no norms for all 2 channels and the pair" in r.stderr, r.stderr
                outcomes.append("refused")
    finally:
        stop.set()
        flipper.join()
    assert len(outcomes) == 30
