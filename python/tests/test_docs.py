"""The examples of docs/python.md run as written, from the top of a checkout.

Every ```python block runs, in order, as one script (a reader pastes them one
after another); a line `print(...)  # TEXT` must print exactly TEXT.  Every
`python3 -m taliqor` line of a plain ``` block runs as a command and must
exit 0.
"""
import os
import re
import subprocess
import sys

from conftest import PYTHON_DIR, REPO

DOC = REPO / "docs" / "python.md"
SHOWN = re.compile(r"^(\s*)print\((.*)\)\s+#\s*(.+)$")
CHECK = '''
_wrong = []
def _shown(*values, expected):
    text = " ".join(str(v) for v in values)
    print(text)
    if text != expected:
        _wrong.append(f"printed {text!r}, the docs show {expected!r}")
'''


def _blocks():
    """(language, lines) of every fenced block."""
    blocks, lang, lines = [], None, []
    for line in DOC.read_text().splitlines():
        if line.startswith("```"):
            if lang is None:
                lang, lines = line[3:].strip(), []
            else:
                blocks.append((lang, lines))
                lang = None
        elif lang is not None:
            lines.append(line)
    return blocks


def _top(tmp_path):
    """A folder that looks like the top of a checkout: data/ and python/ of this one."""
    (tmp_path / "data").symlink_to(REPO / "data")
    (tmp_path / "python").symlink_to(PYTHON_DIR)
    return tmp_path


def _env(library_path):
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"} | {"TALIQOR_LIBRARY": library_path}


def test_python_examples_run_and_print_what_the_docs_show(tmp_path, library_path):
    script = [CHECK]
    for lang, lines in _blocks():
        if lang != "python":
            continue
        for line in lines:
            m = SHOWN.match(line)
            script.append(f"{m[1]}_shown({m[2]}, expected={m[3].strip()!r})" if m else line)
    script.append("assert not _wrong, '\\n'.join(_wrong)")
    assert len(script) > 20, "docs/python.md lost its examples"
    top = _top(tmp_path)
    r = subprocess.run([sys.executable, "-c", "\n".join(script)], cwd=top, capture_output=True, text=True,
                       timeout=600, env=_env(library_path) | {"PYTHONPATH": str(PYTHON_DIR)})
    assert r.returncode == 0, r.stdout + r.stderr
    for made in ("s001.npy", "s001.json", "s001.png"):
        assert (top / made).is_file(), made


def test_command_examples_run(tmp_path, library_path):
    commands = [line for lang, lines in _blocks() if lang == "" for line in lines if "python3 -m taliqor" in line]
    assert len(commands) >= 2
    top = _top(tmp_path)
    for c in commands:
        r = subprocess.run(["/bin/sh", "-c", c.replace("python3", sys.executable, 1)], cwd=top, capture_output=True,
                           text=True, timeout=600, env=_env(library_path))
        assert r.returncode == 0, f"{c}\n{r.stdout}{r.stderr}"
