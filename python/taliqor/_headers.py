"""Constants the package shares with the library, from the generated _constants.

_constants.py is written from the C and C++ headers by a program the build
compiles against them (cmake/python_constants.cpp), and the test
python.constants fails when the two disagree; nothing is parsed at import.
"""
from __future__ import annotations

from typing import NamedTuple

from ._constants import (ACCEPTED_MONTHS, ACCEPTED_YEAR, AGE_GROUP_BOUNDS, AGE_GROUPS, BAND_EDGES, BANDS,
                         EYES_DIGITS, MEASURE_FILE_TABLE, NAME_SUFFIX, OK, POSITION_LABELS, POSITION_PAIRS,
                         POSITIONS, RESERVED_COLUMN, RESULT_CODES, SWAP_COUNT, SWAP_OFFSET, SWAP_STRIDE)

__all__ = ["ACCEPTED_MONTHS", "ACCEPTED_YEAR", "AGE_GROUP_BOUNDS", "AGE_GROUPS", "BAND_EDGES", "BANDS",
           "EYES_DIGITS", "MEASURE_FILES", "NAME_SUFFIX", "OK", "POSITION_LABELS", "POSITION_PAIRS", "POSITIONS",
           "RESERVED_COLUMN", "RESULT_CODES", "SWAP_COUNT", "SWAP_OFFSET", "SWAP_STRIDE", "MeasureFile",
           "file_name"]


class MeasureFile(NamedTuple):
    code: str
    rows: int
    columns: int


MEASURE_FILES = tuple(MeasureFile(*m) for m in MEASURE_FILE_TABLE)


def file_name(measure: MeasureFile, eyes: int) -> str:
    """The database file of a measure and eyes state (0 closed, 1 open), e.g. '01155C'."""
    return measure.code + EYES_DIGITS[eyes] + NAME_SUFFIX
