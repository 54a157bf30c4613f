"""The package installed with pip into a virtual environment, used from a folder
with no checkout in sight."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from conftest import PYTHON_DIR, REPO, sinusoids, write_fif


def _run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    for module in ("venv", "pip"):
        if _run([sys.executable, "-m", module, "--help"]).returncode != 0:
            pytest.skip(f"python3 -m {module} is not available (scripts/deps.sh installs python3-{module})")
    root = tmp_path_factory.mktemp("install")
    # A copy of the package folder, so that the build leaves nothing in the checkout.
    shutil.copytree(PYTHON_DIR / "taliqor", root / "src" / "taliqor", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(PYTHON_DIR / "pyproject.toml", root / "src")
    made = _run([sys.executable, "-m", "venv", "--system-site-packages", str(root / "venv")])
    assert made.returncode == 0, made.stderr
    python = root / "venv" / "bin" / "python"
    pip = _run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", str(root / "src")])
    assert pip.returncode == 0, pip.stdout + pip.stderr
    (root / "work").mkdir()
    return python, root / "work"


def _env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TALIQOR_LIBRARY")}
    return env | extra


def test_installed_package_finds_the_library_or_says_what_it_tried(venv, library_path):
    python, work = venv
    where = _run([str(python), "-c", "import taliqor; print(taliqor.__file__)"], cwd=work, env=_env())
    assert where.returncode == 0 and str(REPO) not in where.stdout and "venv" in where.stdout
    found = _run([str(python), "-c", "import taliqor; print(taliqor.default_library_path())"], cwd=work,
                 env=_env(TALIQOR_LIBRARY=library_path))
    assert found.stdout.strip() == library_path
    # The system's loader path (LD_LIBRARY_PATH here) once TALIQOR_LIBRARY is unset.
    by_loader = _run([str(python), "-c", "import taliqor; print(taliqor.default_library_path())"], cwd=work,
                     env=_env(LD_LIBRARY_PATH=os.path.dirname(library_path)))
    assert os.path.realpath(by_loader.stdout.strip()) == os.path.realpath(library_path), by_loader.stderr
    missing = _run([str(python), "-m", "taliqor", "score", str(REPO / "data" / "S001R02.edf"), "--age", "20",
                    "--eyes", "closed"], cwd=work, env=_env(LD_LIBRARY_PATH=str(work)))
    assert missing.returncode != 0 and "tried libtaliqor.so.1 on the system library path" in missing.stderr
    assert "TALIQOR_LIBRARY" in missing.stderr


def test_installed_commands_run_from_any_folder(venv, library_path):
    python, work = venv
    env = _env(TALIQOR_LIBRARY=library_path)
    assert "build-norms" in _run([str(python), "-m", "taliqor", "--help"], cwd=work, env=env).stdout
    rec = str(REPO / "data" / "S001R02.edf")
    common = ["--age", "20", "--eyes", "closed", "--channels", "O1,O2"]
    score = _run([str(python), "-m", "taliqor", "score", rec, *common, "--every", "32", "--out", "s.npy"],
                 cwd=work, env=env)
    assert score.returncode == 0, score.stderr
    assert np.load(work / "s.npy").shape == (300, 9, 10)
    report = _run([str(python), "-m", "taliqor", "report", rec, *common, "--trace-channels", "O1", "--out", "r.png"],
                  cwd=work, env=env)
    assert report.returncode == 0, report.stderr
    assert (work / "r.png").read_bytes()[:4] == b"\x89PNG"
    write_fif(work / "one_raw.fif", sinusoids(128, 4, 20 + np.arange(19), np.zeros(19)), 128)
    (work / "table.csv").write_text("file,age\none,41\n")
    norms = _run([str(python), "-m", "taliqor", "build-norms", "db", "--table", "table.csv", "--path-template",
                  "{file}_raw.fif", "--eyes", "open", "--settle", "1", "--workers", "1"], cwd=work, env=env)
    assert norms.returncode == 0, norms.stderr
    assert len(list((work / "db").glob("*55C"))) == 12
