"""A normative database is replaced as a whole or not at all, as taliqor-norms replaces it.

- A writer killed or stopped at any step leaves one whole database in the
  folder (the earlier or the new), never six files of one and six of another;
  the steps are reached through the writer's test hook
  (TALIQOR_NORMS_TEST_FAULT), a SIGTERM also at varied moments.
- Every file written together is listed in the folder's BUILD record with its
  SHA-256, as taliqor-norms writes it, so taliqor-norms check accepts what
  Python writes and names a folder mixing two of its builds.
- What else the folder holds stays with it.
- An age group is worded the same everywhere: the ages that choose it.
"""
import hashlib
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import PYTHON_DIR

from taliqor import _headers as H
from taliqor.builder import Partial, Pool, interrupted_text, write_norms
from taliqor.normdb import (NormDatabase, age_group, age_group_text, ages_text, read_build_record, read_database,
                            write_database)

EARLIER, NEW = 1.0, 2.0  # the SD of every row of the earlier and of the new database


def _sd(folder: Path) -> float:
    """The one SD every row of a database written by _write holds."""
    db = read_database(folder)
    values = {float(v) for e in (0, 1) for code in db.sd[e] for v in np.unique(db.sd[e][code])}
    assert len(values) == 1, f"{folder} mixes two databases: SDs {sorted(values)}"
    return values.pop()


def _build_holds(folder: Path) -> bool:
    """Every file BUILD lists is there with the SHA-256 it lists, the twelve among them."""
    record = read_build_record(folder)
    names = [H.file_name(m, e) for e in (0, 1) for m in H.MEASURE_FILES]
    return (record is not None and set(names) <= set(record["files"])
            and all(hashlib.sha256((folder / n).read_bytes()).hexdigest() == d for n, d in record["files"].items()))


def _hidden(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


WRITER = """
import signal, sys
from taliqor.normdb import NormDatabase, write_database
class Stopped(BaseException):
    pass
def stop(signum, frame):
    raise Stopped()
signal.signal(signal.SIGTERM, stop)  # as build-norms does: a SIGTERM unwinds
db = NormDatabase.filled(0.5, float(sys.argv[2]))
print("ready", flush=True)
try:
    write_database(sys.argv[1], db)
except Stopped as e:
    print("stopped", getattr(e, "database_written", None), flush=True)
    sys.exit(3)
print("done", flush=True)
"""


def _writer(folder: Path, sd: float, faults: str = "") -> subprocess.Popen:
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR), "TALIQOR_NORMS_TEST_FAULT": faults}
    return subprocess.Popen([sys.executable, "-c", WRITER, str(folder), str(sd)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


@pytest.fixture
def earlier(tmp_path) -> Path:
    folder = tmp_path / "db"
    write_database(folder, NormDatabase.filled(0.5, EARLIER))
    (folder / "notes.txt").write_text("kept beside the database\n")
    return folder


# (faults, what the folder holds afterwards, what the writer says)
STEPS = {
    "killed before the swap": ("kill-before-swap", "earlier", None),
    "killed after the swap": ("kill-after-swap", "new", None),
    "without an exchange": ("no-exchange", "new", "done"),
    "without an exchange, killed set aside": ("no-exchange,kill-set-aside", "absent", None),
    "SIGTERM before the swap": ("term-before-swap", "new", "stopped"),
    "SIGTERM after the swap": ("term-after-swap", "new", "stopped"),
}


@pytest.mark.parametrize("faults, after, says", STEPS.values(), ids=STEPS.keys())
def test_a_writer_stopped_at_any_step_leaves_one_whole_database(earlier, faults, after, says):
    p = _writer(earlier, NEW, faults)
    out, err = p.communicate(timeout=120)
    if says:
        assert says in out, out + err
    if says == "stopped":  # the SIGTERM waited for the swap; the exception says the new database is in place
        assert f"stopped {earlier}" in out
    if after == "absent":
        # Only without an atomic exchange: for a moment the folder is absent, the earlier one whole beside it.
        assert not os.path.lexists(earlier)
        aside = [n for n in _hidden(earlier.parent) if n.startswith(".db.old-")]
        assert len(aside) == 1 and _sd(earlier.parent / aside[0]) == EARLIER
        return
    assert _sd(earlier) == (NEW if after == "new" else EARLIER)
    assert _build_holds(earlier)
    assert (earlier / "notes.txt").read_text() == "kept beside the database\n"
    if "kill-" not in faults:
        assert _hidden(earlier.parent) == [] and _hidden(earlier) == []


def test_sigterm_at_any_moment_leaves_the_earlier_or_the_new_database_whole(earlier):
    # Each run is stopped a different time after it is ready to write; whatever each moment hits, the outcome holds.
    previous = EARLIER
    for i in range(10):
        sd = NEW + i
        p = _writer(earlier, sd)
        assert p.stdout.readline().strip() == "ready"
        time.sleep(0.006 * i)  # a write takes some tens of milliseconds
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=120)
        now = _sd(earlier)
        if f"stopped {earlier}" in out or "done" in out:
            assert now == sd, out + err  # written whole, the SIGTERM handled once the folder was replaced
        else:
            # Stopped before anything was written, or (a signal that lands in
            # the last step of the call, as it returns) after the new database
            # was written whole: never anything between.
            assert "stopped None" in out and now in (previous, sd), out + err
        assert _build_holds(earlier)
        assert _hidden(earlier.parent) == [] and _hidden(earlier) == []
        previous = now


def test_what_else_the_folder_holds_stays_with_it(earlier, tmp_path):
    (earlier / "sub").mkdir()
    (earlier / "sub" / "y").write_text("y\n")
    (earlier / "zero").symlink_to("/dev/zero")
    os.mkfifo(earlier / "fifo")
    (earlier / "SYNTHETIC.txt").write_text("an earlier marker\n")
    (tmp_path / "cur").symlink_to("db")
    links = os.stat(earlier / "notes.txt").st_nlink
    write_database(tmp_path / "cur", NormDatabase.filled(0.5, NEW), leave_out=("SYNTHETIC.txt",))
    # The link is kept, the folder it names replaced.
    assert (tmp_path / "cur").is_symlink() and os.readlink(tmp_path / "cur") == "db"
    assert _sd(earlier) == NEW and _build_holds(earlier)
    assert (earlier / "notes.txt").read_text() == "kept beside the database\n"
    assert os.stat(earlier / "notes.txt").st_nlink == links  # the same file, not a copy
    assert (earlier / "sub" / "y").read_text() == "y\n"
    assert os.readlink(earlier / "zero") == "/dev/zero"
    assert Path(earlier / "fifo").is_fifo()
    assert not (earlier / "SYNTHETIC.txt").exists()
    assert _hidden(tmp_path) == []


REFUSED = {
    # (what stands in the way, a fragment of the refusal)
    "a folder at a file's name": (lambda d: ((d / "03155C").unlink(), (d / "03155C").mkdir()),
                                  "03155C is not a regular file: remove it or choose another directory"),
    "a socket among the entries": (lambda d: __import__("socket").socket(__import__("socket").AF_UNIX).bind(
        str(d / "sock")), "sock is a socket: a database folder is replaced whole"),
}


@pytest.mark.parametrize("spoil, fragment", REFUSED.values(), ids=REFUSED.keys())
def test_a_folder_that_cannot_be_replaced_whole_is_left_as_it_was(earlier, spoil, fragment):
    spoil(earlier)
    before = sorted(p.name for p in earlier.iterdir())
    with pytest.raises(OSError, match=fragment):
        write_database(earlier, NormDatabase.filled(0.5, NEW))
    assert sorted(p.name for p in earlier.iterdir()) == before and _hidden(earlier.parent) == []


def _norms_tool(library_path: str) -> Path:
    tool = Path(library_path).parent / "taliqor-norms"
    if not tool.is_file():
        pytest.skip(f"taliqor-norms not built beside {library_path}")
    return tool


def test_taliqor_norms_check_reads_the_build_python_writes(tmp_path, library_path):
    tool = _norms_tool(library_path)
    one, two = tmp_path / "one", tmp_path / "two"
    write_database(one, NormDatabase.filled(0.5, EARLIER), by="a test")
    write_database(two, NormDatabase.filled(0.5, NEW))
    r = subprocess.run([tool, "check", one], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and ", written by a test\n" in r.stdout, r.stdout
    # Six files of one build beside six of another: a mixed database.
    for e, m in ((1, m) for m in H.MEASURE_FILES):
        name = H.file_name(m, e)
        (one / name).write_bytes((two / name).read_bytes())
        os.utime(one / name, (os.stat(two / name).st_mtime,) * 2)
    r = subprocess.run([tool, "check", one], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and "a mixed database: 6 of the 12 files are not those of build " in r.stdout, r.stdout


def _one_group_total() -> Partial:
    pool = Pool()
    pool.n[:] = 4
    pool.s1[:] = 0
    pool.s2[:] = 4 << 32  # values +-1: mean 0, SD above 0
    return Partial({(age_group(18.0), 0): pool}, [{"path": "s.edf", "subject": "S", "group": age_group(18.0),
                                                    "eyes": 0}])


def test_build_norms_writes_its_provenance_with_the_database(tmp_path, library_path):
    folder, info = write_norms(tmp_path / "db", _one_group_total(), {"settle_s": 5.0})
    assert _build_holds(folder) and "provenance.json" in read_build_record(folder)["files"]
    assert list(info["groups"]) == ["age group 16 (ages 17 to under 20), eyes closed"]
    assert info["groups"]["age group 16 (ages 17 to under 20), eyes closed"]["ages"] == [17, 20]
    tool = _norms_tool(library_path)
    r = subprocess.run([tool, "check", folder], capture_output=True, text=True, timeout=60)
    assert "age group 16 (ages 17 to under 20), eyes closed: 19 channels, 171 pairs, 1 recordings" in r.stdout, \
        r.stdout


def test_what_an_interrupted_build_left_is_said_truthfully():
    written = KeyboardInterrupt()
    written.database_written = Path("out")
    assert interrupted_text(written) == "interrupted; the new database is whole in out"
    assert interrupted_text(KeyboardInterrupt()) == "interrupted; nothing written"


# The ages that choose each group, worked out by hand from the overlapping
# ranges of the format's table: the last group whose range holds the age wins,
# and 200 is the oldest age the library takes.
AGE_GROUPS = {0: "ages 0 to under 1", 1: "ages 1 to under 2", 13: "ages 13 to under 14", 14: "ages 14 to under 15",
              15: "ages 15 to under 17", 16: "ages 17 to under 20", 17: "ages 20 to under 25",
              18: "ages 25 to under 30", 19: "ages 30 to under 35", 20: "ages 35 to under 45", 21: "ages 45 to 200"}


@pytest.mark.parametrize("group, ages", AGE_GROUPS.items())
def test_an_age_group_is_worded_with_the_ages_that_choose_it(group, ages):
    assert age_group_text(group) == f"age group {group} ({ages})"


def test_a_span_to_the_oldest_age_reads_to_200():
    assert ages_text(15, 30) == "ages 15 to under 30" and ages_text(0, 200) == "ages 0 to 200"
