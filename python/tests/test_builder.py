"""The norm builder on small synthetic recordings with known statistics.

Each recording carries a 10 Hz tone on all 19 sites; channel c has
amplitude A*g_c and phase 15*c degrees.  After settling, a recording's band-2
log10 power on channel c is the constant log10((A g_c)^2 / 2), so pooling
two subjects of equal length gives a mean halfway between their two values
and an SD (n-1) of half their difference times sqrt(n/(n-1)).
"""
import math
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import sinusoids, write_fif

from taliqor import Session
from taliqor import _headers as H
from taliqor.builder import Recording, database, measure_all, measure_recording, merge, without
from taliqor.normdb import age_group, write_database

RATE, SECONDS, SETTLE = 128, 6, 2.0
GAINS = 1.0 + 0.05 * np.arange(19)
PHASES = 15.0 * np.arange(19)
ALPHA = 2


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    d = tmp_path_factory.mktemp("recs")
    rng = np.random.default_rng(7)
    specs = [("a", 30.0, 0, 20.0), ("b", 31.0, 0, 40.0), ("c", 8.5, 1, 25.0)]
    recs = []
    for name, age, eyes, amp in specs:
        eeg = sinusoids(RATE, SECONDS, amp * GAINS, PHASES) + rng.normal(0, 0.5, (RATE * SECONDS, 19)).astype(
            np.float32)
        recs.append(Recording(write_fif(d / f"{name}_raw.fif", eeg, RATE), age, eyes, name))
    return recs


@pytest.fixture(scope="module")
def partials(recordings, library_path):
    return [measure_recording(r, SETTLE, None, library_path) for r in recordings]


def test_pooled_means_and_sds_match_the_tones(partials):
    total = merge(merge(partials[0], partials[1]), partials[2])
    db = database(total)
    g = age_group(30.0)
    n = RATE * SECONDS - int(SETTLE * RATE)
    assert total.pools[(g, 0)].n.min() == total.pools[(g, 0)].n.max() == 2 * n  # every kept sample, no more
    la, lb = np.log10((20 * GAINS) ** 2 / 2), np.log10((40 * GAINS) ** 2 / 2)
    ap_mean, ap_sd = db.mean[0]["01"][g, :, ALPHA], db.sd[0]["01"][g, :, ALPHA]
    np.testing.assert_allclose(ap_mean, (la + lb) / 2, atol=0.01)
    np.testing.assert_allclose(ap_sd, (lb - la) / 2 * math.sqrt(2 * n / (2 * n - 1)), rtol=0.02)
    pairs = [(i, j) for i in range(19) for j in range(i + 1, 19)]
    asym = np.array([200 * (GAINS[i] ** 2 - GAINS[j] ** 2) / (GAINS[i] ** 2 + GAINS[j] ** 2) for i, j in pairs])
    np.testing.assert_allclose(db.mean[0]["11"][g, :, ALPHA], asym, atol=1.0)
    phase = np.array([abs((PHASES[j] - PHASES[i] + 180) % 360 - 180) for i, j in pairs])
    np.testing.assert_allclose(db.mean[0]["13"][g, :, ALPHA], phase, atol=0.5)
    assert (db.mean[0]["12"][g, :, ALPHA] > 99.5).all()
    # The eyes-open child lands in its own group; everything else has no norms.
    gc = age_group(8.5)
    np.testing.assert_allclose(db.mean[1]["01"][gc, :, ALPHA], np.log10((25 * GAINS) ** 2 / 2), atol=0.01)
    for eyes in (0, 1):
        for code in db.sd[eyes]:
            has = {(gg, e) for gg, e in total.pools}
            for gg in range(H.AGE_GROUPS):
                if (gg, eyes) not in has:
                    assert not db.sd[eyes][code][gg].any() and not db.mean[eyes][code][gg].any()


def test_live_z_of_the_pooled_subjects_is_minus_and_plus_one(partials, recordings, library_path):
    from taliqor.library import library_with_norms
    from taliqor.raw import microvolts
    import mne
    lib = library_with_norms(database(merge(partials[0], partials[1])), library_path)
    n = RATE * SECONDS - int(SETTLE * RATE)
    for rec, sign in ((recordings[0], -1), (recordings[1], 1)):
        raw = mne.io.read_raw(rec.path, preload=True, verbose="ERROR")
        with Session(list(H.POSITION_LABELS), RATE, rec.age, rec.eyes, library=lib) as s:
            z = s.push_block(microvolts(raw, range(19)))
        np.testing.assert_allclose(z.zap[-RATE:, :, ALPHA].mean(0), sign * math.sqrt((2 * n - 1) / (2 * n)),
                                   atol=0.05)


def _files(db, path):
    """The twelve files' bytes (BUILD, which holds each build's own stamp, left out)."""
    write_database(path, db)
    return {p.name: p.read_bytes() for p in sorted(path.iterdir()) if p.name != "BUILD"}


def test_merge_order_does_not_change_a_byte(partials, tmp_path):
    a, b, c = partials
    one = _files(database(merge(merge(a, b), c)), tmp_path / "one")
    two = _files(database(merge(c, merge(b, a))), tmp_path / "two")
    assert one == two
    # Taking a recording out again gives the database built without it.
    three = _files(database(without(merge(merge(a, b), c), b)), tmp_path / "three")
    four = _files(database(merge(a, c)), tmp_path / "four")
    assert three == four and three != one


def test_one_and_three_dask_partitions_give_identical_files(recordings, library_path, tmp_path):
    one = measure_all(recordings, settle_s=SETTLE, library=library_path, partitions=1)
    three = measure_all(recordings, settle_s=SETTLE, library=library_path, partitions=3, workers=2)
    assert _files(database(one), tmp_path / "p1") == _files(database(three), tmp_path / "p3")
    # A distributed scheduler whose worker runs two threads, each on its own library copy.
    from distributed import LocalCluster
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None) as cluster:
        dist = measure_all(recordings, settle_s=SETTLE, library=library_path, partitions=2,
                           scheduler=cluster.scheduler_address)
    assert _files(database(dist), tmp_path / "d") == _files(database(one), tmp_path / "p1")


def test_rejection_and_missing_sites(tmp_path, library_path):
    eeg = sinusoids(RATE, SECONDS, 20 * GAINS, PHASES)
    eeg[4 * RATE, 3] = 500.0  # one spike at 4 s on F3
    keep = [lab for lab in H.POSITION_LABELS if lab != "Cz"]
    path = write_fif(tmp_path / "spike_raw.fif", np.delete(eeg, H.POSITION_LABELS.index("Cz"), axis=1), RATE, keep)
    # The artifact detector's flags kept, so that --reject-uv alone leaves samples out.
    part = measure_recording(Recording(path, 30.0, 0, "s"), SETTLE, 200.0, library_path, keep_artifacts=True)
    info = part.recordings[0]
    assert info["rejected"] == 2 * (RATE // 2) + 1 and info["missing_sites"] == ["Cz"]
    pool = part.pools[(age_group(30.0), 0)]
    cz = H.POSITION_LABELS.index("Cz")
    n = RATE * SECONDS - int(SETTLE * RATE) - info["rejected"]
    assert pool.n[cz].max() == 0 and pool.n[0].min() == n
    assert not database(part).sd[0]["01"][age_group(30.0), cz].any()


def test_block_sums_are_the_exact_integer_sums():
    from fractions import Fraction

    from taliqor.builder import sums_of_block
    rng = np.random.default_rng(3)
    x = (rng.standard_normal((100, 4)) * np.array([1e-6, 0.3, 20.0, 60.0])).astype(np.float32)
    x[5, 0], x[6, 1], x[7, 2], x[8, 3] = np.nan, -np.inf, 300.0, -256.0  # left out
    n, s1, s2 = sums_of_block(x)
    for c in range(4):
        col = [v for v in x[:, c] if np.isfinite(v) and abs(v) < 256]
        assert n[c] == len(col) == 99
        assert s1[c] == sum(round(Fraction(float(v)) * 2 ** 32) for v in col)
        assert s2[c] == sum(round(Fraction(float(v)) ** 2 * 2 ** 32) for v in col)


# build-norms as a user runs it: every bad table, recording or scheduler gives
# one line naming it, no traceback, and nothing written.

def _write_edf(path, eeg_uv, rate, physical=3276.7):
    """A plain EDF of 1 s records, 0.1 uV steps (or the physical range given)."""
    ns, records = eeg_uv.shape[1], len(eeg_uv) // rate
    field = lambda v, w: str(v)[:w].ljust(w).encode()  # noqa: E731
    head = (field(0, 8) + field("X", 80) + field("X", 80) + field("01.01.01", 8) + field("00.00.00", 8)
            + field(256 * (ns + 1), 8) + field("", 44) + field(records, 8) + field(1, 8) + field(ns, 4))
    sig = lambda vals, w: b"".join(field(v, w) for v in vals)  # noqa: E731
    head += (sig(H.POSITION_LABELS[:ns], 16) + sig([""] * ns, 80) + sig(["uV"] * ns, 8)
             + sig([-physical] * ns, 8) + sig([physical] * ns, 8) + sig([-32767] * ns, 8) + sig([32767] * ns, 8)
             + sig([""] * ns, 80) + sig([rate] * ns, 8) + sig([""] * ns, 32))
    digital = np.clip(np.round(eeg_uv * 32767 / physical), -32767, 32767).astype("<i2")
    body = b"".join(digital[r * rate:(r + 1) * rate].T.tobytes() for r in range(records))
    Path(path).write_bytes(head + body)
    return str(path)


def _run_build(tmp_path, table_text, *extra, env=None, timeout=300):
    (tmp_path / "t.csv").write_bytes(table_text.encode() if isinstance(table_text, str) else table_text)
    return subprocess.run([sys.executable, "-m", "taliqor", "build-norms", str(tmp_path / "db"), "--table",
                           str(tmp_path / "t.csv"), "--settle", "1", "--workers", "1", *extra],
                          capture_output=True, text=True, timeout=timeout, env={**os.environ, **(env or {})})


def _good_edf(d, name="good.edf", seconds=4):
    return _write_edf(d / name, sinusoids(RATE, seconds, 20 * GAINS, PHASES), RATE)


BAD_BUILDS = [
    # (name, table text, what to set up in the folder, fragment of the message)
    ("no path column", "file,age,eyes\ngood.edf,30,closed\n", None, "t.csv: no column 'path'"),
    ("no eyes column", "path,age\ngood.edf,30\n", None, "t.csv: no column 'eyes'"),
    ("empty age", "path,age,eyes\ngood.edf,30,closed\ngood.edf,,closed\n", None, "t.csv, row 3: the age is empty"),
    ("NaN age", "path,age,eyes\ngood.edf,nan,closed\n", None, "t.csv, row 2: the age 'nan' is not a number"),
    ("garbage table", b"path,age,eyes\n\xff\xfe\x00,30,closed\n", None, "t.csv: not a UTF-8 CSV table"),
    ("a directory", "path,age,eyes\nsub,30,closed\n", lambda d: (d / "sub").mkdir(), "sub: not a regular file"),
    ("through a file", "path,age,eyes\ngood.edf/x.edf,30,closed\n", None, "good.edf/x.edf: a path through a file"),
    ("missing file", "path,age,eyes\nnone.edf,30,closed\n", None, "none.edf: no such file"),
    ("garbage file", "path,age,eyes\njunk.edf,30,closed\n", lambda d: (d / "junk.edf").write_text("subject,age\n"),
     "junk.edf: not an EDF or BDF file"),
    ("truncated", "path,age,eyes\ncut.edf,30,closed\n",
     lambda d: (d / "cut.edf").write_bytes(Path(_good_edf(d)).read_bytes()[:-RATE * 19 * 2 * 2 - 100]),
     "cut.edf: truncated: holds 1 of the 4 data records"),
    # One recording listed twice would count one subject as two.
    ("listed twice", "path,age,eyes\ngood.edf,30,closed\ngood.edf,30,closed\n", None,
     "t.csv, rows 2 and 3 list the same recording (one file)"),
    ("by another path", "path,age,eyes\ngood.edf,30,closed\nsub/../good.edf,31,closed\n",
     lambda d: (d / "sub").mkdir(), "t.csv, rows 2 and 3 list the same recording (one file)"),
    ("a hard link", "path,age,eyes\nlink.edf,30,closed\nx.edf,30,closed\ngood.edf,30,closed\n",
     lambda d: (os.link(d / "good.edf", d / "link.edf"), _good_edf(d, "x.edf", seconds=5)),
     "t.csv, rows 2 and 4 list the same recording (one file)"),
    ("a copy", "path,age,eyes\ncopy.edf,30,closed\ngood.edf,30,open\n",
     lambda d: shutil.copyfile(d / "good.edf", d / "copy.edf"),
     "t.csv, rows 2 and 3 list the same recording (the same content)"),
    ("absurd range", "path,age,eyes\nhuge.edf,30,closed\n",
     lambda d: _write_edf(d / "huge.edf", sinusoids(RATE, 4, 20 * GAINS, PHASES) * 1e295, RATE, physical=1e300),
     "huge.edf: "),
]


@pytest.mark.parametrize("name,table,setup,fragment", BAD_BUILDS, ids=[b[0] for b in BAD_BUILDS])
def test_build_norms_refuses_with_one_line_naming_the_cause(tmp_path, library_path, name, table, setup, fragment):
    _good_edf(tmp_path)
    if setup:
        setup(tmp_path)
    r = _run_build(tmp_path, table, "--library", library_path)
    lines = [ln for ln in r.stderr.splitlines() if ln.startswith("taliqor: ")]
    assert r.returncode == 1, r.stderr
    assert "Traceback" not in r.stderr and any(fragment in ln for ln in lines), r.stderr
    assert not (tmp_path / "db").exists()


def test_build_norms_reads_a_table_with_a_byte_order_mark(tmp_path, library_path):
    _good_edf(tmp_path)
    r = _run_build(tmp_path, "\ufeffpath,age,eyes\ngood.edf,30,closed\n", "--library", library_path)
    assert r.returncode == 0, r.stderr
    assert "measuring 1 recordings on local worker processes" in r.stderr
    assert len(list((tmp_path / "db").glob("?????C"))) == 12


@pytest.mark.parametrize("workers", [False, True], ids=["unreachable", "no workers"])
def test_build_norms_names_a_scheduler_it_cannot_use(tmp_path, library_path, workers):
    import socket
    import subprocess
    import sys
    with socket.socket() as s:  # a free port on this machine
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"tcp://127.0.0.1:{port}"
    scheduler = None
    if workers:
        scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                      "--port", str(port), "--dashboard-address", ":0"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        _good_edf(tmp_path)
        r = _run_build(tmp_path, "path,age,eyes\ngood.edf,30,closed\n", "--library", library_path, "--scheduler",
                       address, "--scheduler-timeout", "8")
    finally:
        if scheduler:
            scheduler.terminate()
            scheduler.wait(30)
    assert r.returncode == 1 and "Traceback" not in r.stderr, r.stderr
    expected = "has no workers (waited 8 s)" if workers else "cannot reach the Dask scheduler at " + address
    assert expected in r.stderr
    assert not (tmp_path / "db").exists()


def test_build_norms_stopped_by_sigterm_leaves_no_worker_or_file(tmp_path, library_path):
    import os
    import signal
    import subprocess
    import sys
    import time
    for i in range(4):  # four recordings, not four copies of one (which build-norms refuses)
        _write_edf(tmp_path / f"r{i}.edf", sinusoids(RATE, 120, (20 + i) * GAINS, PHASES), RATE)
    (tmp_path / "t.csv").write_text("path,age,eyes\n" + "".join(f"r{i}.edf,30,closed\n" for i in range(4)))
    (tmp_path / "tmp").mkdir()
    p = subprocess.Popen([sys.executable, "-m", "taliqor", "build-norms", str(tmp_path / "db"), "--table",
                          str(tmp_path / "t.csv"), "--workers", "2", "--library", library_path],
                         stderr=subprocess.PIPE, text=True, env={**os.environ, "TMPDIR": str(tmp_path / "tmp")})
    assert "checking" in p.stderr.readline()
    assert "measuring" in p.stderr.readline()
    workers = []
    for _ in range(300):  # the pool's workers, once they have started
        workers = subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True).stdout.split()
        if len(workers) >= 2:
            break
        time.sleep(0.1)
    assert workers
    time.sleep(1)
    p.send_signal(signal.SIGTERM)
    assert p.wait(60) == 1
    assert "interrupted; nothing written" in p.stderr.read()
    def alive(pid):
        try:
            os.kill(int(pid), 0)
            return True
        except ProcessLookupError:
            return False
    for _ in range(50):
        if not any(map(alive, workers)):
            break
        time.sleep(0.1)
    assert not any(map(alive, workers))
    assert list((tmp_path / "tmp").iterdir()) == [] and not (tmp_path / "db").exists()


# Progress as each recording is measured: one line per recording, never a bar
# redrawn with carriage returns, whichever scheduler measures.
@pytest.mark.parametrize("scheduler", ["processes", "threads", "sync", "cluster"])
def test_progress_is_one_line_per_measured_recording(recordings, library_path, tmp_path, scheduler):
    log = tmp_path / "progress.log"
    if scheduler == "cluster":
        from distributed import LocalCluster
        with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None) as cluster:
            measure_all(recordings, settle_s=SETTLE, library=library_path, scheduler=cluster.scheduler_address,
                        progress=log)
    else:
        measure_all(recordings, settle_s=SETTLE, library=library_path, scheduler=scheduler, workers=2, progress=log)
    text = log.read_text()
    assert "\r" not in text
    lines = text.splitlines()
    assert [line.split(" after ")[0] for line in lines] == [f"measured {k} of 3 recordings ({100 * k // 3}%)"
                                                             for k in (1, 2, 3)], text


def test_a_cluster_worker_without_the_package_is_named_at_once(tmp_path, library_path):
    """A worker that cannot import taliqor once left the build at 0 % for ever;
    now build-norms stops with the worker's error and what a worker needs."""
    import socket
    with socket.socket() as s:  # a free port on this machine
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"tcp://127.0.0.1:{port}"
    bare = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}  # the package is not installed system-wide
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port",
                               str(port), "--dashboard-address", ":0"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=bare, cwd="/")]
    procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                                   "--no-dashboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=bare,
                                  cwd="/"))
    try:
        _good_edf(tmp_path)
        started = time.monotonic()
        r = _run_build(tmp_path, "path,age,eyes\ngood.edf,30,closed\n", "--library", library_path, "--scheduler",
                       address, "--scheduler-timeout", "60", timeout=240)
        took = time.monotonic() - started
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait(30)
    assert r.returncode == 1 and "Traceback" not in r.stderr, r.stderr
    assert "the Dask worker at tcp://127.0.0.1:" in r.stderr, r.stderr
    assert "ModuleNotFoundError: No module named 'taliqor'" in r.stderr, r.stderr
    assert "every worker needs the taliqor Python package" in r.stderr, r.stderr
    assert took < 200 and not (tmp_path / "db").exists()



def test_build_norms_stopped_during_the_write_says_the_new_database_is_whole(tmp_path, library_path):
    from taliqor.normdb import NormDatabase, read_build_record
    write_database(tmp_path / "db", NormDatabase.filled(0.5, 1.0))  # an earlier database to replace
    _good_edf(tmp_path)
    log = tmp_path / "progress.log"
    r = _run_build(tmp_path, "path,age,eyes\ngood.edf,30,closed\n", "--library", library_path,
                   "--progress", str(log),
                   env={"TALIQOR_NORMS_TEST_FAULT": "term-after-swap"})  # SIGTERM once the new folder is in place
    assert log.read_text().startswith("measured 1 of 1 recordings (100%) after "), log.read_text()
    assert "measured 1 of 1" not in r.stderr, r.stderr
    assert r.returncode == 1, r.stderr
    assert f"interrupted; the new database is whole in {tmp_path / 'db'}" in r.stderr, r.stderr
    assert "provenance.json" in read_build_record(tmp_path / "db")["files"]
