"""One vocabulary for the taliqor command and this package: the measures'
names, what "within the norm" means, the exit status of a refusal (before
any "Writing"), and the frames kept by default."""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import PYTHON_DIR, REPO, sinusoids

from taliqor import _constants as C
from taliqor import MEASURES, Output

RECORDING = REPO / "data" / "S001R02.edf"  # 60 s at 160 Hz, all 19 sites
EEGMAT = REPO / "norms" / "eegmat"         # eyes closed, ages 15 to under 35
RATE = 128


@pytest.fixture(scope="module")
def cli(library_path) -> Path:
    cli = Path(os.environ.get("TALIQOR_CLI", Path(library_path).parent / "taliqor"))
    if not cli.is_file():
        pytest.skip(f"the taliqor command was not found at {cli} (set TALIQOR_CLI)")
    return cli


def _python(args, cwd, library_path):
    env = dict(os.environ, TALIQOR_LIBRARY=library_path, PYTHONPATH=str(PYTHON_DIR))
    return subprocess.run([sys.executable, "-m", "taliqor", *map(str, args)], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)


def _command(cli, args, cwd):
    return subprocess.run([str(cli), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=300)


def test_measures_have_the_commands_names_everywhere(tmp_path, identity):
    import mne

    from taliqor.raw import score_raw
    from taliqor.sidecar import save
    from taliqor.summary import MEASURE_TITLES
    assert MEASURES == C.MEASURE_NAMES == ("zap", "zrp", "zpr", "zaa", "zco", "zpha")
    assert Output._fields == MEASURES and tuple(MEASURE_TITLES) == MEASURES
    labels = ["O1", "O2", "P3", "P4"]
    raw = mne.io.RawArray(sinusoids(RATE, 2, [10, 20, 30, 40], [0, 30, 60, 90]).T.astype(np.float64) * 1e-6,
                          mne.create_info(labels, RATE, "eeg"), verbose="ERROR")
    sc = score_raw(raw, 30, 0, channels=labels, library=identity)
    shapes = [sc.measure(m).shape[1] for m in MEASURES]
    assert shapes == [4, 4, 4, 6, 6, 6] and sum(shapes) == sc.frames.shape[1]
    for wrong in ("ap", "co", "ZAP", ""):
        with pytest.raises(ValueError, match=f"unknown measure '{wrong}': the measures are "
                                             "zap, zrp, zpr, zaa, zco, zpha"):
            sc.measure(wrong)
    _, side = save(sc, tmp_path / "z.npy", "test")
    assert [m["name"] for m in json.loads(side.read_text())["measures"]] == list(MEASURES)


# (Z-scores, the share within the norm): the table of the command's test ZReading.WithinTheNormByTable.
JUST_IN = float(np.nextafter(np.float32(1.96), np.float32(0)))
WITHIN_CASES = [
    ([0.0, JUST_IN], 1.0),
    ([1.96, -1.96], 0.0),      # as float32: 1.96000003815, outside
    ([-JUST_IN, 2.0], 0.5),
    ([np.inf, -np.inf], 0.0),  # an infinite Z lies outside
    ([np.nan, 0.5], 1.0),      # NaN is left out
    ([np.nan, np.nan], np.nan),
]


@pytest.mark.parametrize("z, share", WITHIN_CASES)
def test_within_the_norm_is_counted_as_the_command_counts(z, share):
    from taliqor.summary import within_share
    got = within_share(np.array(z, np.float32))
    assert (np.isnan(got) and np.isnan(share)) or got == share


def test_the_commands_summary_and_python_read_within_the_same_way(tmp_path, cli):
    # Against real norms the Z-scores straddle every bound; the command prints per band the share within.
    r = _command(cli, ["score", RECORDING, "--age", "20", "--eyes", "closed", "--norms", EEGMAT, "--every", "1",
                       "--channels", "F3,F4,P3,P4", "--out", "z.npy"], tmp_path)
    assert r.returncode == 0, r.stderr
    from taliqor.summary import within_share
    z = np.load(tmp_path / "z.npy")
    meta = json.loads((tmp_path / "z.json").read_text())
    rows = {m["name"]: slice(*m["rows"]) for m in meta["measures"]}
    assert meta["norms"]["rows_without_norms"] == []
    # The summary leaves out the frames flagged as artifacts: every sample's frame is written (--every 1), so the
    # sidecar's spans name them.
    clean = np.ones(z.shape[0], bool)
    for span in meta["artifacts"]["spans"]:
        clean[span["first_sample"]:span["last_sample"] + 1] = False
    z = z[clean]
    lines = r.stdout.splitlines()
    head = lines.index("Mean Z and share within the norm (|Z| <= 1.96), per band:")
    moved = 0
    for k, band in enumerate(("delta 1-4", "theta 4-8", "alpha 8-12", "beta 12-25")):
        cells = next(line for line in lines[head:] if line.startswith(band))[len(band):].split()
        for n, m in enumerate(("zap", "zrp", "zaa", "zco", "zpha")):
            shown = float(cells[2 * n + 1].rstrip("%"))
            cell = z[:, rows[m], k]
            assert abs(shown - 100 * within_share(cell)) <= 0.051, (band, m, shown)
            cell = cell[~np.isnan(cell)]
            moved += abs(shown - 100 * np.mean(np.abs(cell) <= 2)) > 0.1  # what a bound of 2 would show
    assert moved >= 5  # the figures tell the bound of 1.96 from others


# (what follows `score`, the exit status, a fragment both programs say, or None where their words differ);
# REC, EEGMAT and OUTDIR stand for paths.
EXIT_CASES = {
    "scored": (["REC", "--age", "20", "--eyes", "closed", "--channels", "O1,O2", "--norms", "EEGMAT", "--every",
                "160"], 0, None),
    "no norms at that age": (["REC", "--age", "45", "--eyes", "closed", "--norms", "EEGMAT"], 1,
                             "no norms for all 19 channels and all 171 pairs at age 45"),
    "no norms with eyes open": (["REC", "--age", "20", "--eyes", "open", "--norms", "EEGMAT"], 1, "no norms for"),
    "an age the library refuses": (["REC", "--age", "250", "--eyes", "closed", "--norms", "EEGMAT"], 1,
                                   "the age lies outside 0 to 200"),
    "an amplifier without a curve": (["REC", "--age", "20", "--eyes", "closed", "--hardware", "13", "--norms",
                                      "EEGMAT"], 1, "the amplifier code lies outside 0 to 30"),
    "--every 0": (["REC", "--age", "20", "--eyes", "closed", "--every", "0", "--norms", "EEGMAT"], 1,
                  "--every must be a whole number of at least 1"),
    "a site no recording channel names": (["REC", "--age", "20", "--eyes", "closed", "--channels", "O1,X9",
                                           "--norms", "EEGMAT"], 1, None),
    "no such recording": (["absent.edf", "--age", "20", "--eyes", "closed", "--norms", "EEGMAT"], 1, "absent.edf"),
    "the output is a folder": (["REC", "--age", "20", "--eyes", "closed", "--norms", "EEGMAT", "--out", "OUTDIR"], 1,
                               "exists and is"),
    "--every ten": (["REC", "--age", "20", "--eyes", "closed", "--every", "ten"], 2, "--every must be a whole number"),
    "--age 0x11": (["REC", "--age", "0x11", "--eyes", "closed"], 2, "--age must be a number of years"),
    "--eyes sideways": (["REC", "--age", "20", "--eyes", "sideways"], 2, None),
    "--hardware beyond the command's": (["REC", "--age", "20", "--eyes", "closed", "--hardware", "1000001"], 2,
                                        "--hardware code out of range"),
    "--out that is no .npy": (["REC", "--age", "20", "--eyes", "closed", "--out", "z.txt"], 2,
                              "--out must name a .npy file"),
    "an unknown option": (["REC", "--age", "20", "--eyes", "closed", "--frobnicate"], 2, None),
}


@pytest.mark.parametrize("args, status, said", EXIT_CASES.values(), ids=EXIT_CASES.keys())
def test_python_and_the_command_exit_alike_and_refuse_before_writing(tmp_path, cli, library_path, args, status,
                                                                     said):
    for name, run in (("command", lambda a, d: _command(cli, ["score", *a], d)),
                      ("python", lambda a, d: _python(["score", *a], d, library_path))):
        work = tmp_path / name
        (work / "out.npy").mkdir(parents=True)
        given = [{"REC": str(RECORDING), "EEGMAT": str(EEGMAT), "OUTDIR": "out.npy"}.get(a, a) for a in args]
        r = run(given, work)
        assert r.returncode == status, f"{name}: {r.stdout}{r.stderr}"
        if said:
            assert said in (r.stderr if status else r.stdout + r.stderr), f"{name}: {r.stderr}"
        if status:
            assert "Writing" not in r.stdout and "Traceback" not in r.stderr, f"{name}: {r.stdout}{r.stderr}"
            assert sorted(p.name for p in work.iterdir()) == ["out.npy"], name  # nothing written


def test_score_raw_keeps_the_frames_the_command_keeps_by_default(tmp_path, cli):
    import mne

    from taliqor.raw import score_raw
    r = _command(cli, ["score", RECORDING, "--age", "20", "--eyes", "closed", "--channels", "O1,O2", "--norms",
                       EEGMAT, "--out", "z.npy"], tmp_path)
    assert r.returncode == 0, r.stderr
    theirs = np.load(tmp_path / "z.npy")
    step = json.loads((tmp_path / "z.json").read_text())["frame_sample"]["step"]
    raw = mne.io.read_raw_edf(RECORDING, preload=True, verbose="ERROR")
    ours = score_raw(raw, 20, "closed", channels=["O1", "O2"], norms=EEGMAT)
    assert ours.every == step == 16 and ours.frames.shape == theirs.shape == (600, 9, 10)
    both_nan = np.isnan(ours.frames) & np.isnan(theirs)
    assert np.isnan(ours.frames).sum() == both_nan.sum() == np.isnan(theirs).sum()
    np.testing.assert_array_equal(np.where(both_nan, 0, ours.frames), np.where(both_nan, 0, theirs))
