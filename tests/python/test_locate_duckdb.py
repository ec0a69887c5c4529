"""scripts/locate_duckdb.py: finds the DuckDB program that duckdb-cli ships,
never the console script of the same name that starts it."""
import importlib.util
import os
import subprocess
import sys

import pytest

from conftest import ROOT

SCRIPT = ROOT / "scripts" / "locate_duckdb.py"


def load():
    spec = importlib.util.spec_from_file_location("locate_duckdb", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("head, kind", [
    (b"\x7fELF\x02\x01\x01", "ELF executable"),
    (b"#!/usr/bin/python3\nimport sys\n", "script"),
    (b"#!", "script"),
    (b"\x7fEL", "other"),
    (b"", "other"),
    (b"MZ\x90\x00", "other"),
])
def test_program_kind(tmp_path, head, kind):
    path = tmp_path / "duckdb"
    path.write_bytes(head)
    assert load().program_kind(path) == kind


def test_program_kind_of_a_missing_file(tmp_path):
    assert load().program_kind(tmp_path / "nothing") == "other"


@pytest.mark.parametrize("head, executable, counts", [
    (b"\x7fELF....", True, True),
    (b"#!/bin/sh\nexec duckdb \"$@\"\n", True, False),  # a wrapper, however it is named
    (b"\x7fELF....", False, False),                     # not executable
])
def test_is_program(tmp_path, head, executable, counts):
    path = tmp_path / "duckdb"
    path.write_bytes(head)
    path.chmod(0o755 if executable else 0o644)
    assert load().is_program(path) is counts


def test_finds_the_installed_program_not_the_console_script():
    done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    path = done.stdout.strip()
    assert os.path.isabs(path) and os.access(path, os.X_OK)
    assert load().program_kind(path) == "ELF executable"
    assert os.path.basename(os.path.dirname(path)) == "duckdb_cli"
    version = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=60)
    assert version.returncode == 0 and version.stdout.startswith("v"), version


def test_reports_a_missing_distribution():
    done = subprocess.run([sys.executable, str(SCRIPT), "--distribution", "no-such-dist", "--package", "no_such_pkg"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stdout == ""
    assert "no duckdb program found in the installed no-such-dist" in done.stderr
