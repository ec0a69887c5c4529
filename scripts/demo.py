#!/usr/bin/env python3
"""The quick start: runs the example project in examples/quickstart on DuckDB.

A copy of the project goes into a work directory (a fresh temporary directory
unless --workdir names one); everything the run writes stays inside it: the
DuckDB warehouse, the compiled output `target`, and the state directory `.vesk`
(set by the example's vesk.yaml), so nothing touches ~/.vesk or the repository.

The flow:
  0. prepare the warehouse as the nightly loader left it (setup.sql: stale raw
     data, empty downstream tables);
  1. init_workspace;            2. compile_assets;
  3. evaluate_all (drift);      4. propose_sync + execute_sync_proposal for each
                                   drifted asset, upstreams first;
  5. evaluate_all (ready);      6. asset_status and list_resources;
  7. exit 0 only when every asset is ready.

Runs against the installed module `_vesk_core`:  python3 scripts/demo.py [--workdir DIR]
"""
from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from typing import TextIO

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "quickstart"

# Inside the work directory; STATE_DIR is the `veskDir` of the example's vesk.yaml.
STATE_DIR = ".vesk"
RESOURCES = "resources"
TARGET = "target"
WAREHOUSE = "warehouse.duckdb"
SETUP_SQL = "setup.sql"
SYNC_TYPE = "sync"


class DemoError(Exception):
    """A failure that ends the demo with a message instead of a traceback."""


@dataclasses.dataclass
class DemoRun:
    workdir: pathlib.Path
    exit_code: int = 1
    first_evaluation: list = dataclasses.field(default_factory=list)
    final_evaluation: list = dataclasses.field(default_factory=list)
    synced: list = dataclasses.field(default_factory=list)  # asset names whose sync succeeded, in run order
    failed: list = dataclasses.field(default_factory=list)  # asset names whose sync failed or was skipped
    first_table: str = ""
    final_table: str = ""
    status_table: str = ""
    ls_table: str = ""


def prepare_workdir(workdir: str | os.PathLike | None) -> pathlib.Path:
    """Copies the example into the work directory: a new temporary directory
    when none is given, else the given one, which must be missing or empty so
    that nothing of the user's is overwritten."""
    if workdir is None:
        target = pathlib.Path(tempfile.mkdtemp(prefix="vesk-quickstart-"))
    else:
        target = pathlib.Path(workdir).absolute()
        if target.exists() and not target.is_dir():
            raise DemoError(f"work directory {target} exists and is not a directory")
        if target.is_dir() and any(target.iterdir()):
            raise DemoError(f"work directory {target} is not empty; give a new or empty directory")
        if target.is_relative_to(EXAMPLE):
            raise DemoError(f"work directory {target} is inside the example itself")
    shutil.copytree(EXAMPLE, target, dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns(STATE_DIR, TARGET, "out", "*.duckdb", "*.wal"))
    return target


def prepare_warehouse(duckdb: str) -> None:
    """Runs setup.sql with the duckdb CLI in the current (work) directory."""
    done = subprocess.run([duckdb, "-bail", "-f", SETUP_SQL, WAREHOUSE],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise DemoError(f"setting up the warehouse failed (exit {done.returncode}): {done.stderr.strip()}")


def upstream_closure(graph_file: pathlib.Path) -> dict[str, set[str]]:
    """Every asset's upstreams, direct and indirect, from the compiled graph."""
    graph = json.loads(graph_file.read_text())
    direct: dict[str, set[str]] = {}
    for edge in graph.get("edges", []):
        direct.setdefault(edge["to"], set()).add(edge["from"])
    closure: dict[str, set[str]] = {}
    for name in direct:
        seen: set[str] = set()
        todo = list(direct[name])
        while todo:
            up = todo.pop()
            if up not in seen:
                seen.add(up)
                todo.extend(direct.get(up, ()))
        closure[name] = seen
    return closure


def dependency_order(names: list[str], closure: dict[str, set[str]]) -> list[str]:
    """`names` ordered so that every asset comes after its upstreams, also those
    reached through assets that are not in `names`; ties by name."""
    wanted = set(names)
    pending = {name: closure.get(name, set()) & wanted for name in wanted}
    ordered: list[str] = []
    while pending:
        free = sorted(name for name, ups in pending.items() if not ups)
        if not free:  # compilation refuses cycles; never loop forever all the same
            free = sorted(pending)
        for name in free:
            ordered.append(name)
            del pending[name]
        for ups in pending.values():
            ups.difference_update(free)
    return ordered


def describe_sync(result: dict) -> str:
    stages = ", ".join(f"{s['stage']} exit {s['exitCode']}" for s in result.get("stages", []))
    return stages or "no stages"


def first_error_line(result: dict) -> str:
    for stage in result.get("stages", []):
        if stage["exitCode"] != 0:
            text = (stage.get("stderr") or stage.get("stdout") or "").strip()
            return text.splitlines()[0] if text else ""
    return ""


@contextlib.contextmanager
def working_directory(path: pathlib.Path):
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


def run(workdir: str | os.PathLike | None = None, out: TextIO = sys.stdout) -> DemoRun:
    """Runs the whole flow and returns what it saw; prints as it goes."""
    try:
        import _vesk_core as core  # the installed module, or the one on PYTHONPATH
    except ImportError as err:
        raise DemoError(f"{err}: run scripts/demo, which builds and installs it") from err

    def say(text: str = "") -> None:
        print(text, file=out, flush=True)

    def section(title: str) -> None:
        say()
        say(f"== {title}")

    duckdb = shutil.which("duckdb")
    if duckdb is None:
        raise DemoError("the duckdb CLI is not on PATH (pip install duckdb-cli, or run scripts/bootstrap)")

    root = prepare_workdir(workdir)
    outcome = DemoRun(workdir=root)
    say(f"quick-start project copied to {root}")

    with working_directory(root):
        state = pathlib.Path(STATE_DIR)
        cache_dir = str(state / "cache" / "evaluate")

        section("0. warehouse as the nightly loader left it (setup.sql)")
        prepare_warehouse(duckdb)
        say(f"{WAREHOUSE}: raw_orders holds a two-day-old partial load; downstream tables are empty")

        section("1. init_workspace")
        core.init_workspace(".", STATE_DIR)
        say(f"state directory {state.absolute()}")

        section("2. compile_assets")
        summary = json.loads(core.compile_assets(RESOURCES, TARGET, "."))
        say(f"compiled {summary['nodes']} assets with {summary['edges']} dependencies "
            f"from {RESOURCES}/ into {summary['target']}/")

        section("3. evaluate_all")
        first = core.evaluate_all(TARGET, [])
        outcome.first_evaluation = json.loads(first)
        outcome.first_table = core.format_evaluate_text(first)
        say(outcome.first_table.rstrip("\n"))
        for asset in outcome.first_evaluation:
            for cond in asset["conditions"]:
                if cond["status"]["state"] != "ready":
                    say(f"  {asset['assetName']}.{cond['conditionName']}: {cond['status'].get('reason', '')}")

        section("4. propose_sync + execute_sync_proposal (upstreams first)")
        drifted = [a["assetName"] for a in outcome.first_evaluation if not a["ready"]]
        if not drifted:
            say("nothing drifted")
        else:
            proposals = {p["asset"]: p for p in json.loads(core.propose_sync(TARGET, drifted, SYNC_TYPE))}
            upstreams = upstream_closure(pathlib.Path(TARGET) / "graph.json")
            for name in dependency_order(list(proposals), upstreams):
                blocked = sorted(upstreams.get(name, set()) & set(outcome.failed))
                if blocked:
                    outcome.failed.append(name)
                    say(f"{name}: skipped, upstream {', '.join(blocked)} did not sync")
                    continue
                try:
                    result = json.loads(core.execute_sync_proposal(
                        json.dumps(proposals[name]), SYNC_TYPE, cache_dir=cache_dir))
                except RuntimeError as err:
                    outcome.failed.append(name)
                    say(f"{name}: sync failed: {err}")
                    continue
                if result["success"]:
                    outcome.synced.append(name)
                    say(f"{name}: synced ({describe_sync(result)})")
                else:
                    outcome.failed.append(name)
                    say(f"{name}: sync failed ({describe_sync(result)}) {first_error_line(result)}".rstrip())

        section("5. evaluate_all")
        final = core.evaluate_all(TARGET, [])
        outcome.final_evaluation = json.loads(final)
        outcome.final_table = core.format_evaluate_text(final)
        say(outcome.final_table.rstrip("\n"))

        section("6. asset_status + list_resources")
        status = json.loads(core.asset_status(
            TARGET, [], cache_dir=cache_dir, db_path=str(state / "logs.db"),
            logs_dir=str(state / "logs"), suspended_dir=str(state / "suspended")))
        outcome.status_table = core.format_status_text(json.dumps(status["assets"]))
        say(outcome.status_table.rstrip("\n"))
        say()
        outcome.ls_table = core.format_ls_text(core.list_resources(TARGET, []))
        say(outcome.ls_table.rstrip("\n"))

        section("7. result")
        not_ready = [a["assetName"] for a in outcome.final_evaluation if not a["ready"]]
        if not_ready:
            say(f"not ready: {', '.join(not_ready)}")
            outcome.exit_code = 1
        else:
            say(f"all {len(outcome.final_evaluation)} assets ready; the project is in {root}")
            outcome.exit_code = 0
    return outcome


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workdir", help="a new or empty directory for the run (default: a fresh temporary one)")
    args = parser.parse_args(argv)
    try:
        return run(args.workdir).exit_code
    except (DemoError, RuntimeError, OSError, subprocess.SubprocessError) as err:
        # RuntimeError is how the module reports its errors; the rest are the
        # work directory or the duckdb CLI failing.
        print(f"demo: {err}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
