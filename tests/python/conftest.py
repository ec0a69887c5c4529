import os
import pathlib
import signal

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def pytest_configure(config):
    # Many tests interrupt the hosts they start with SIGINT. A run started in
    # the background of a shell without job control inherits SIGINT ignored,
    # and every host it starts would too (Python then never raises
    # KeyboardInterrupt, and the tests wait out their time-outs): the run
    # takes SIGINT back, so that its children start with it as usual.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def log_probe():
    """The small C++ program that sets up logging and emits one event per level."""
    path = pathlib.Path(os.environ.get("VESK_LOG_PROBE", ROOT / "build/main/tests/cpp/vesk_log_probe"))
    assert path.is_file(), f"log probe not built at {path}; run scripts/test"
    return path


def _closed_loopback_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(autouse=True)
def _no_real_metadata_server(monkeypatch):
    """Every test sees a Google metadata server on a closed loopback port, so no test
    ever reaches a real one; a test that wants one sets its own."""
    monkeypatch.setenv("GCE_METADATA_HOST", f"127.0.0.1:{_closed_loopback_port()}")


@pytest.fixture(scope="session")
def lock_race_probe():
    """One contender of the sync-lock race (tests/cpp/tools/lock_race_probe.cpp)."""
    path = pathlib.Path(os.environ.get("VESK_LOCK_RACE_PROBE", ROOT / "build/main/tests/cpp/vesk_lock_race_probe"))
    assert path.is_file(), f"lock race probe not built at {path}; run scripts/test"
    return path
