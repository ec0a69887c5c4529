import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def log_probe():
    """The small C++ program that sets up logging and emits one event per level."""
    path = pathlib.Path(os.environ.get("VESK_LOG_PROBE", ROOT / "build/main/tests/cpp/vesk_log_probe"))
    assert path.is_file(), f"log probe not built at {path}; run scripts/test"
    return path
