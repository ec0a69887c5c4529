#!/usr/bin/env python3
"""Prints the path of the DuckDB program that the PyPI package duckdb-cli ships.

The package installs `duckdb` on PATH as a Python console script that starts
the real program with subprocess.call: every run then pays for a Python start
(and, under pyenv, for its shim as well) before DuckDB itself starts. vesk runs
`duckdb` once per SQL condition and per statement, so scripts/bootstrap links
the program itself into build/bin, which scripts/test and scripts/demo put
first on PATH.

The program is found from the installed package's own records (its RECORD
file, through importlib.metadata), else beside the package's __init__.py; a
candidate counts only when it is an executable file that is not a script.
Exits 1 with a message on standard error when there is none.

    python3 scripts/locate_duckdb.py [--distribution NAME] [--package NAME]
"""
from __future__ import annotations

import argparse
import importlib.metadata
import importlib.util
import os
import pathlib
import sys

DISTRIBUTION = "duckdb-cli"
PACKAGE = "duckdb_cli"
PROGRAM = "duckdb"


def program_kind(path: os.PathLike | str) -> str:
    """"ELF executable", "script" (starts with #!) or "other", from the first bytes."""
    try:
        with open(path, "rb") as file:
            head = file.read(4)
    except OSError:
        return "other"
    if head == b"\x7fELF":
        return "ELF executable"
    if head.startswith(b"#!"):
        return "script"
    return "other"


def is_program(path: pathlib.Path) -> bool:
    return path.is_file() and os.access(path, os.X_OK) and program_kind(path) != "script"


def from_records(distribution: str, package: str) -> list[pathlib.Path]:
    """The files named like the program inside the package directory, as the
    distribution's installed file list records them."""
    try:
        dist = importlib.metadata.distribution(distribution)
    except importlib.metadata.PackageNotFoundError:
        return []
    found = []
    for entry in dist.files or ():
        # The package's own file, not the console script of the same name in bin/.
        if entry.name == PROGRAM and len(entry.parts) >= 2 and entry.parts[-2] == package:
            found.append(pathlib.Path(dist.locate_file(entry)).resolve())
    return found


def from_package_dir(package: str) -> list[pathlib.Path]:
    """The program beside the package's __init__.py."""
    try:
        spec = importlib.util.find_spec(package)
    except (ImportError, ValueError):
        return []
    if spec is None or not spec.submodule_search_locations:
        return []
    return [pathlib.Path(location).resolve() / PROGRAM for location in spec.submodule_search_locations]


def locate(distribution: str = DISTRIBUTION, package: str = PACKAGE) -> pathlib.Path | None:
    for candidate in [*from_records(distribution, package), *from_package_dir(package)]:
        if is_program(candidate):
            return candidate
    return None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--distribution", default=DISTRIBUTION, help="the installed distribution (default %(default)s)")
    parser.add_argument("--package", default=PACKAGE, help="its import package (default %(default)s)")
    args = parser.parse_args(argv)
    path = locate(args.distribution, args.package)
    if path is None:
        print(f"locate_duckdb: no {PROGRAM} program found in the installed {args.distribution} "
              f"(package {args.package})", file=sys.stderr)
        return 1
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
