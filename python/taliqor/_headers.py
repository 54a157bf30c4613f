"""Constants read from the C and C++ headers at import, so they are never retyped.

The public header gives the result codes and the row width; the database
format header gives the scramble, the age groups, the montage labels and the
measure files.  Both are found relative to the repository, or through
TALIQOR_INCLUDE_DIR / TALIQOR_SOURCE_DIR for a package copied elsewhere.
"""
from __future__ import annotations

import os
import re
from dataclasses import dataclass
from pathlib import Path

_REPO = Path(__file__).resolve().parents[2]


def _find(env: str, default: Path) -> Path:
    path = Path(os.environ[env]) if env in os.environ else default
    if not path.is_file():
        raise ImportError(f"taliqor: cannot read {path} (set {env} to override)")
    return path


PUBLIC_HEADER = _find("TALIQOR_HEADER", _REPO / "include" / "taliqor.h")
FORMAT_HEADER = _find("TALIQOR_NORM_FORMAT_HEADER", _REPO / "src" / "norms" / "normFormat.h")


def _text_without_continuations(path: Path) -> str:
    return path.read_text(encoding="utf-8").replace("\\\n", " ")


# --- public header -----------------------------------------------------------

_pub = _text_without_continuations(PUBLIC_HEADER)
_codes_macro = re.search(r"#define\s+TALIQOR_RESULT_CODES\(X\)(.*?)\n", _pub)
if _codes_macro is None:
    raise ImportError(f"taliqor: no TALIQOR_RESULT_CODES in {PUBLIC_HEADER}")

#: value -> (name, meaning) for every failure code of the entry points
RESULT_CODES: dict[int, tuple[str, str]] = {
    int(value): (name, meaning)
    for name, value, meaning in re.findall(
        r'X\(\s*(\w+)\s*,\s*(-?\d+)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)', _codes_macro.group(1))
}
if not RESULT_CODES:
    raise ImportError("taliqor: TALIQOR_RESULT_CODES lists no codes")

_ok = re.search(r"\bTALIQOR_OK\s*=\s*(\d+)", _pub)
OK = int(_ok.group(1))
BANDS = int(re.search(r"#define\s+TALIQOR_BANDS\s+(\d+)", _pub).group(1))

# --- database format header --------------------------------------------------

_fmt = FORMAT_HEADER.read_text(encoding="utf-8")


def _int_const(name: str) -> int:
    m = re.search(rf"constexpr\s+(?:int32_t|int|long)\s+{name}\s*=\s*(-?\d+)\s*;", _fmt)
    if m is None:
        raise ImportError(f"taliqor: no constant {name} in {FORMAT_HEADER}")
    return int(m.group(1))


def _braced(name: str) -> str:
    m = re.search(rf"{name}\s*\[[^\]]*\]\s*=\s*\{{(.*?)\}};", _fmt, re.S)
    if m is None:
        raise ImportError(f"taliqor: no table {name} in {FORMAT_HEADER}")
    return m.group(1)


SWAP_COUNT = _int_const("kSwapCount")
SWAP_STRIDE = _int_const("kSwapStride")
SWAP_OFFSET = _int_const("kSwapOffset")
ACCEPTED_YEAR = _int_const("kAcceptedYear")
ACCEPTED_MONTHS = tuple(int(v) for v in re.findall(r"-?\d+", _braced("kAcceptedMonths")))
AGE_GROUPS = _int_const("kAgeGroups")
POSITIONS = _int_const("kPositions")
POSITION_PAIRS = _int_const("kPositionPairs")
RESERVED_COLUMN = _int_const("kReservedColumn")

#: montage positions 0..18 in database row order
POSITION_LABELS = tuple(re.findall(r'"([^"]+)"', _braced("kPositionLabels")))

#: [lower, upper) years of each age group
AGE_GROUP_BOUNDS = tuple(
    (int(a), int(b)) for a, b in re.findall(r"\{\s*(\d+)\s*,\s*(\d+)\s*\}", _braced("kAgeGroupBounds")))


@dataclass(frozen=True)
class MeasureFile:
    code: str
    rows: int
    columns: int


def _rows(token: str) -> int:
    return {"kPositions": POSITIONS, "kPositionPairs": POSITION_PAIRS}.get(token) or int(token)


MEASURE_FILES = tuple(
    MeasureFile(code, _rows(rows), int(cols))
    for code, rows, cols in re.findall(r'\{\s*"(\d+)"\s*,\s*(\w+)\s*,\s*(\d+)\s*\}', _braced("kMeasureFileTable")))

if (len(POSITION_LABELS) != POSITIONS or len(AGE_GROUP_BOUNDS) != AGE_GROUPS
        or len(MEASURE_FILES) != _int_const("kMeasureFiles") or len(ACCEPTED_MONTHS) != 2):
    raise ImportError(f"taliqor: {FORMAT_HEADER} did not parse as expected")

# File name: code, eyes digit, then the fixed characters the format header
# writes after it (e.g. "01" + "1" + "55C").
_eyes = re.search(r"eyesStatus\s*==\s*0\s*\?\s*'(\w)'\s*:\s*'(\w)'", _fmt)
_tail = sorted((int(i), ch) for i, ch in re.findall(r"out\[(\d+)\]\s*=\s*'(\w)'", _fmt))
if _eyes is None or not _tail:
    raise ImportError(f"taliqor: no file-name rule in {FORMAT_HEADER}")
EYES_DIGITS = (_eyes.group(1), _eyes.group(2))
NAME_SUFFIX = "".join(ch for _, ch in _tail)


def file_name(measure: MeasureFile, eyes: int) -> str:
    return measure.code + EYES_DIGITS[eyes] + NAME_SUFFIX

# --- band table of the demodulator -------------------------------------------

DEMOD_HEADER = _find("TALIQOR_DEMOD_HEADER", _REPO / "src" / "demod" / "compDemod.h")
_band_rows = re.findall(r"\{\s*([\d.]+)f?\s*,\s*([\d.]+)f?\s*,\s*(\d+)\s*\}",
                        re.search(r"kBandTable\[[^\]]*\]\s*=\s*\{(.*?)\};", DEMOD_HEADER.read_text(), re.S).group(1))
#: (low, high) Hz of bands 0..9: centre -/+ half-width
BAND_EDGES = tuple((float(c) - float(h), float(c) + float(h)) for c, h, _ in _band_rows)
if len(BAND_EDGES) != BANDS:
    raise ImportError(f"taliqor: band table of {DEMOD_HEADER} did not parse")
