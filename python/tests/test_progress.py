"""taliqor.progress against the taliqor command's progress, on records its train made.

Three sessions of data/S001R02.edf with different protocols, made by
`taliqor train --session`; the command's table, `python3 -m taliqor
progress`'s and taliqor.progress()'s rows must hold the same values cell by
cell; the command's SVG parses and has a point per session and block; both
refuse the same folders with the same fix.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import PYTHON_DIR, REPO

from taliqor.progress import COLUMNS, ProgressError, progress

RUNS = (("zeta", "2.5", "0.5"), ("alpha", "1.2", "0.75"), ("mid", "1.8", "0.25"))  # in the order they run
TEXT_COLUMNS = {"started", "folder", "subject", "protocol", "block_name", "kind"}
SVG = "{http://www.w3.org/2000/svg}"


def _protocol(threshold: str, share: str) -> str:
    return (f'name = "alpha {threshold}"\n[targets]\nrows = ["zap/*/alpha"]\n[reward]\nrule = "share"\n'
            f"threshold = {threshold}\nshare = {share}\nhold_ms = 200\n"
            '[[block]]\nname = "baseline"\nkind = "baseline"\nseconds = 4\n'
            '[[block]]\nname = "training"\nkind = "training"\nseconds = 6\nrepeat = 2\nrest_seconds = 2\n')


@pytest.fixture(scope="module")
def cli(library_path) -> Path:
    cli = Path(os.environ.get("TALIQOR_CLI", Path(library_path).parent / "taliqor"))
    if not cli.is_file():
        pytest.skip(f"the taliqor command was not found at {cli} (set TALIQOR_CLI)")
    return cli


@pytest.fixture(scope="module")
def records(cli, tmp_path_factory) -> Path:
    top = tmp_path_factory.mktemp("progress")
    for folder, threshold, share in RUNS:
        (top / f"{folder}.toml").write_text(_protocol(threshold, share))
        r = subprocess.run([str(cli), "train", "--protocol", f"{folder}.toml", str(REPO / "data" / "S001R02.edf"),
                            "--age", "18", "--eyes", "closed", "--channels", "Fz,Cz,Pz,O2", "--every", "16",
                            "--subject", "P-7", "--session", folder], cwd=top, capture_output=True, text=True,
                           timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
    return top


def _module(*args, cwd):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"} | {"PYTHONPATH": str(PYTHON_DIR)}
    return subprocess.run([sys.executable, "-m", "taliqor", "progress", *args], cwd=cwd, capture_output=True,
                          text=True, timeout=120, env=env)


def _rows(tsv: str) -> list[dict]:
    lines = [line.split("\t") for line in tsv.splitlines()]
    assert tuple(lines[0]) == COLUMNS
    return [dict(zip(lines[0], line)) for line in lines[1:]]


def _same(a, b) -> bool:
    a, b = str(a), str(b)
    if a == b:
        return True
    x, y = float(a), float(b)
    return x == y or (math.isnan(x) and math.isnan(y))


def test_command_module_and_function_give_the_same_table(cli, records):
    order = ["mid", "zeta", "alpha"]
    command = subprocess.run([str(cli), "progress", *order], cwd=records, capture_output=True, text=True,
                             timeout=120)
    assert command.returncode == 0, command.stderr
    module = _module(*order, "--table", "py.tsv", cwd=records)
    assert module.returncode == 0, module.stderr
    here = os.getcwd()
    os.chdir(records)
    try:
        function = progress(order)
    finally:
        os.chdir(here)

    ours, theirs = _rows(command.stdout), _rows((records / "py.tsv").read_text())
    assert len(ours) == len(theirs) == len(function) == 3 * 4  # baseline, training 1, rest, training 2
    for n, (c, m, f) in enumerate(zip(ours, theirs, function)):
        for col in COLUMNS:
            assert _same(c[col], m[col]), (n, col, c[col], m[col])
            if col in TEXT_COLUMNS:
                assert c[col] == str(f[col]), (n, col, c[col], f[col])
            else:
                assert _same(c[col], f[col]), (n, col, c[col], f[col])
    # The sessions in the order they ran, whatever the order on the line.
    assert [r["folder"] for r in ours[::4]] == [folder for folder, _, _ in RUNS]
    # Each value read back from the record it came from (the command reads the same summaries).
    for row in function:
        block = json.loads((records / row["folder"] / "summary.json").read_text())["blocks"][row["block"] - 1]
        assert row["frames"] == block["frames"]
        assert row["reward_share"] == block["reward_share"]
    assert len({r["session_reward_share"] for r in function}) == 3, "three thresholds, three reward shares"


def test_pictures_have_a_point_per_session_and_block(cli, records):
    r = subprocess.run([str(cli), "progress", "alpha", "mid", "zeta", "--out", "c.svg", "--table", "c.tsv"],
                       cwd=records, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    rows = _rows((records / "c.tsv").read_text())
    svg = ET.parse(records / "c.svg").getroot()
    assert svg.tag == f"{SVG}svg"
    panels = {g.get("class"): g for g in svg.iter(f"{SVG}g")}
    for panel, column in (("panel reward", "reward_share"), ("panel mean-abs-z", "mean_abs_z")):
        points = {(c.get("data-session"), c.get("data-block")): float(c.get("data-value"))
                  for c in panels[panel].iter(f"{SVG}circle")}
        assert points == {(row["session"], row["block"]): float(row[column]) for row in rows}, panel
        sessions = [e for e in panels[panel].iter(f"{SVG}rect") if e.get("class") == "session"]
        assert len(sessions) == len(RUNS)

    # Names that XML must escape, or cannot hold at all, still give a picture that parses.
    _copy(records, "odd", lambda j: (j["blocks"][0].update(name="a\x01b <&> \"c\""),
                                     j.update(started="2031-01-01T00:00:00Z")))
    r = subprocess.run([str(cli), "progress", "alpha", "odd", "--out", "odd.svg"], cwd=records, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    titles = [t.text for t in ET.parse(records / "odd.svg").getroot().iter(f"{SVG}title")]
    assert any('a b <&> "c"' in t for t in titles), titles

    m = _module("alpha", "mid", "zeta", "--out", "py.png", cwd=records)
    assert m.returncode == 0, m.stderr
    import matplotlib.image
    image = matplotlib.image.imread(records / "py.png")
    assert image.shape[:2] == (520, 800)
    assert image.std() > 0, "a blank picture"


def _copy(records: Path, name: str, edit) -> None:
    shutil.copytree(records / "alpha", records / name)
    j = json.loads((records / name / "summary.json").read_text())
    edit(j)
    (records / name / "summary.json").write_text(json.dumps(j))


@pytest.mark.parametrize("what, args, says", [
    ("missing folder", ["alpha", "gone"], "gone is not a folder"),
    ("empty folder", ["empty"], "empty has no summary.json, so it is not a record of taliqor train --session"),
    ("damaged summary", ["cut", "alpha"], "summary.json: not valid JSON: the record is damaged"),
    ("no start time", ["undated"], "summary.json has no start time"),
    ("two people", ["alpha", "other"], 'is a session of "P-7" and other one of "Q-1"'),
    ("the same record twice", ["alpha", "./alpha"], "started at the same moment"),
    ("a table over an input", ["alpha", "--table", "alpha/summary.json"], "is the input"),
])
def test_both_refuse_what_is_not_one_persons_records(cli, records, what, args, says):
    if not (records / "empty").exists():
        (records / "empty").mkdir()
        _copy(records, "cut", lambda j: None)
        text = (records / "cut" / "summary.json").read_text()
        (records / "cut" / "summary.json").write_text(text[:len(text) // 2])
        _copy(records, "undated", lambda j: j.pop("started"))
        _copy(records, "other", lambda j: j.update(subject="Q-1", started="2030-01-01T00:00:00Z"))
    before = (records / "alpha" / "summary.json").read_bytes()
    extra = [] if "--table" in args else ["--table", "out.tsv", "--out", "out.svg"]
    c = subprocess.run([str(cli), "progress", *args, *extra], cwd=records, capture_output=True, text=True,
                       timeout=120)
    m = _module(*args, *extra, cwd=records)
    for name, r in (("command", c), ("module", m)):
        assert r.returncode == 1, (name, r.stdout, r.stderr)
        assert says in r.stderr, (name, r.stderr)
    assert not (records / "out.tsv").exists() and not (records / "out.svg").exists()
    assert (records / "alpha" / "summary.json").read_bytes() == before
    with pytest.raises(ProgressError, match="not a folder"):
        progress([records / "gone"])
