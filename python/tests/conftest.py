"""Shared fixtures: the library under test, the identity database, recordings."""
import os
import sys
from pathlib import Path

import numpy as np
import pytest

PYTHON_DIR = Path(__file__).resolve().parents[1]
REPO = PYTHON_DIR.parent
sys.path.insert(0, str(PYTHON_DIR))

from taliqor import _headers as H  # noqa: E402
from taliqor.library import default_library_path  # noqa: E402

# The recordings folder, as the CMake cache variable TALIQOR_EEG_DIR defaults to it.
SHARED_EEG = Path(os.environ.get("TALIQOR_EEG_DIR", REPO.parent / "shared" / "data" / "eeg"))


@pytest.fixture(scope="session")
def library_path() -> str:
    path = default_library_path()
    if not path.is_file():
        pytest.fail(f"no library at {path}: build it, or point TALIQOR_LIBRARY at libtaliqor.so")
    return str(path.resolve())


@pytest.fixture(scope="session")
def identity(library_path):
    from taliqor.library import identity_library
    return identity_library(library_path)


@pytest.fixture(scope="session")
def shared_eeg() -> Path:
    if not SHARED_EEG.is_dir():
        pytest.skip(f"real recordings not found at {SHARED_EEG} (../shared beside the repository, "
                    "or set TALIQOR_EEG_DIR)")
    return SHARED_EEG


def sinusoids(rate: int, seconds: float, amplitudes, phases_deg, freq: float = 10.0) -> np.ndarray:
    """(samples, channels) microvolts: one sinusoid per channel."""
    t = np.arange(int(rate * seconds)) / rate
    a = np.asarray(amplitudes, float)[None, :]
    ph = np.deg2rad(np.asarray(phases_deg, float))[None, :]
    return (a * np.sin(2 * np.pi * freq * t[:, None] + ph)).astype(np.float32)


def write_fif(path: Path, eeg_uv: np.ndarray, rate: int, labels=H.POSITION_LABELS) -> str:
    import mne
    info = mne.create_info(list(labels), rate, "eeg")
    mne.io.RawArray(eeg_uv.T.astype(np.float64) * 1e-6, info, verbose="ERROR").save(path, overwrite=True,
                                                                                    verbose="ERROR")
    return str(path)
