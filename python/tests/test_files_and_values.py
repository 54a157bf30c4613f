"""What the package writes cannot be redirected, what it reads cannot hang it,
and what it hands the library fits the library's C types.

- Links planted at the names the writers use point at a victim file, which
  keeps its bytes and its date.
- A recording that is a FIFO, a directory or a device is refused by the
  command before it is opened, as the taliqor command refuses it.
- Numbers that would wrap or be cut in ctypes (a hardware code of 2^32 + 10
  becomes curve 10) are refused before the call.
"""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import sinusoids, write_fif

from taliqor import Session
from taliqor import _headers as H
from taliqor.normdb import NormDatabase, read_database, write_database

RATE = 128
VICTIM_TEXT = b"not a database file\n"
VICTIM_TIME = 1614859200  # 4 March 2021


def _victim(path: Path) -> Path:
    path.write_bytes(VICTIM_TEXT)
    os.utime(path, (VICTIM_TIME, VICTIM_TIME))
    return path


def _assert_spared(victim: Path) -> None:
    assert victim.read_bytes() == VICTIM_TEXT
    assert victim.stat().st_mtime == VICTIM_TIME


def _database_files(folder: Path) -> list[Path]:
    return [folder / H.file_name(m, e) for e in (0, 1) for m in H.MEASURE_FILES]


@pytest.mark.parametrize("planted", [".01155C.tmp", ".13255C.tmp"])
def test_write_database_never_writes_through_a_planted_link(tmp_path, planted):
    db = tmp_path / "db"
    db.mkdir()
    victim = _victim(tmp_path / "victim")
    (db / planted).symlink_to(victim)
    write_database(db, NormDatabase.filled(0.5, 2.0))
    _assert_spared(victim)
    for f in _database_files(db):
        assert f.is_file() and not f.is_symlink(), f
    assert read_database(db).sd[1]["13"][3, 5, 7] == np.float32(2.0)


def _run(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "taliqor", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture(scope="module")
def identity_norms(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("identity") / "TQNORM"
    write_database(folder, NormDatabase.filled(0.0, 1.0))
    return folder


@pytest.fixture(scope="module")
def recording(tmp_path_factory) -> Path:
    eeg = sinusoids(RATE, 2, 10 + np.arange(19), 10 * np.arange(19))
    return Path(write_fif(tmp_path_factory.mktemp("rec") / "r_raw.fif", eeg, RATE))


@pytest.mark.parametrize("planted", [".01155C.tmp", "provenance.json"])
def test_build_norms_never_writes_through_a_planted_link(tmp_path, library_path, recording, planted):
    db = tmp_path / "db"
    db.mkdir()
    victim = _victim(tmp_path / "victim")
    (db / planted).symlink_to(victim)
    (tmp_path / "t.csv").write_text(f"path,age,eyes\n{recording},30,closed\n")
    r = _run("build-norms", db, "--table", tmp_path / "t.csv", "--settle", "1", "--workers", "1", "--library",
             library_path, timeout=300)
    assert r.returncode == 0, r.stderr
    _assert_spared(victim)
    for f in _database_files(db) + [db / "provenance.json"]:
        assert f.is_file() and not f.is_symlink(), f


# Each made in the test's folder; the command must refuse it by kind without opening it, exit status 1.
NOT_FILES = [
    ("FIFO", lambda p: os.mkfifo(p), "a FIFO"),
    ("directory", lambda p: p.mkdir(), "a directory"),
    ("link to /dev/zero", lambda p: p.symlink_to("/dev/zero"), "a device"),
]


@pytest.mark.parametrize("command", ["score", "report"])
@pytest.mark.parametrize("name, make, kind", NOT_FILES, ids=[n[0] for n in NOT_FILES])
def test_a_recording_that_is_no_file_is_refused_before_it_is_opened(tmp_path, library_path, identity_norms, command,
                                                                    name, make, kind):
    rec = tmp_path / "rec.edf"
    make(rec)
    r = _run(command, rec, "--age", "30", "--eyes", "closed", "--library", library_path, "--norms", identity_norms,
             "--out", tmp_path / ("z.npy" if command == "score" else "r.png"), timeout=60)
    assert r.returncode == 1, r.stderr  # a value refused, as by the taliqor command
    assert f"taliqor: {rec} is not a regular file ({kind}): save the recording to a file first" in r.stderr, r.stderr
    assert "Traceback" not in r.stderr and "Writing" not in r.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rec.edf"]


# (what is given to Session, a fragment of the refusal); every value would
# otherwise wrap or be cut on its way through ctypes into the library.
OUT_OF_TYPE = {
    "hardware 2^32+10": ({"hardware": 4294967306}, "hardware 4294967306 lies outside"),
    "numpy hardware 2^32+10": ({"hardware": np.int64(2 ** 32 + 10)}, "hardware 4294967306 lies outside"),
    "hardware -2^31-1": ({"hardware": -2 ** 31 - 1}, "hardware -2147483649 lies outside"),
    "hardware 10.5": ({"hardware": 10.5}, "hardware 10.5 is not a whole number"),
    "rate 2^32+128": ({"rate": 2 ** 32 + RATE}, "rate 4294967424 lies outside"),
    "rate 128.5": ({"rate": RATE + 0.5}, "rate 128.5 is not a whole number"),
    "eyes 257": ({"eyes": 257}, "eyes 257 lies outside"),
    "oem 257": ({"oem": 257}, "oem 257 lies outside"),
    "age 1e39": ({"age": 1e39}, "age 1e+39 lies outside"),
    "position 300": ({"channels": ["O1", 300]}, "channel position 300 lies outside"),
}


@pytest.mark.parametrize("given, fragment", OUT_OF_TYPE.values(), ids=OUT_OF_TYPE.keys())
def test_values_outside_their_c_types_are_refused_before_the_call(identity, given, fragment):
    args = {"channels": ["O1", "O2"], "rate": RATE, "age": 20.0, "eyes": 0, **given}
    with pytest.raises(ValueError, match=fragment.replace("+", r"\+")):
        Session(args.pop("channels"), args.pop("rate"), args.pop("age"), args.pop("eyes"), library=identity, **args)


@pytest.mark.parametrize("code", ["4294967306", "1000001", "-1000001"])
def test_the_command_refuses_a_hardware_code_the_taliqor_command_refuses(tmp_path, library_path, identity_norms,
                                                                        recording, code):
    out = tmp_path / "z.npy"
    r = _run("score", recording, "--age", "30", "--eyes", "closed", "--hardware", code, "--library", library_path,
             "--norms", identity_norms, "--out", out, timeout=60)
    assert r.returncode == 2 and "--hardware code out of range" in r.stderr, r.stderr
    assert not out.exists() and not out.with_suffix(".json").exists()
