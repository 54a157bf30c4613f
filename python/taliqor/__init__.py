"""taliqor: live EEG Z-scores through the library's C entry points.

    from taliqor import Session
    with Session(["O1", "O2"], rate=256, age=20, eyes="closed") as s:
        z = s.push([12.5, -3.0])          # six arrays of Z-scores

The library is found through TALIQOR_LIBRARY (path to libtaliqor.so), else
the folder cmake --install recorded, else build/bin of the checkout holding
this package, else libtaliqor.so.1 on the system's library path.
"""
from ._headers import BANDS, POSITION_LABELS, RESULT_CODES
from .coverage import Coverage, MissingNormsError
from .library import Library, default_library_path, identity_library, library_with_norms, load
from .session import MEASURES, NonFiniteSampleError, Output, Session, TaliqorError, eyes_state, pairs

__all__ = ["BANDS", "POSITION_LABELS", "RESULT_CODES", "Coverage", "MissingNormsError", "Library",
           "default_library_path", "identity_library", "library_with_norms", "load", "MEASURES",
           "NonFiniteSampleError", "Output", "Session", "TaliqorError", "eyes_state", "pairs", "score_raw", "Scores"]


def __getattr__(name):
    # MNE is only needed for recordings; importing it lazily keeps the binding light.
    if name in ("score_raw", "Scores"):
        from . import raw
        return getattr(raw, name)
    raise AttributeError(name)
