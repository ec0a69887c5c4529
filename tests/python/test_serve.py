"""serve end to end: each service in a Python process of its own (its own
session), driven by signals and by files its Command conditions look at; what
it did is read from its log lines, the state directory, the log database and
the warehouse files. Intervals are 1 s, so each case takes a few seconds."""
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import textwrap
import time
import urllib.request

import pytest

from object_store_peers import FAKES, REGION, s3_peer, start, stop
from serve_projects import (EXPORT_ASSETS, asset, check, command_asset, conditions, duckdb, duckdb_connection,
                            held_lock, log_rows, sync, write)
from serve_runner import ServeProcess, children_of, in_project, processes_running

RECEIVED = "received Ctrl-C, shutting down..."
DRAINING = "waiting for in-flight sync tasks to finish"
OVERRUN = "controller did not shut down within timeout, aborting"


def serve(directory, **kwargs):
    return ServeProcess(directory, **kwargs)


def files(directory):
    return sorted(p.name for p in directory.iterdir()) if directory.exists() else []


def index_of(proc, message, **fields):
    found = proc.find(message, **fields)
    assert found, f"no {message!r} {fields}:\n{proc.describe()}"
    return found[0].index


# ---- a quiet service ----------------------------------------------------------------------


def test_idle_service_starts_evaluates_and_stops(tmp_path):
    write(tmp_path, [command_asset("a", "true", "true"), command_asset("b", "true", "true"),
                     command_asset("c", "true", "true", upstreams=["a"])])
    with serve(tmp_path, excludes=["c"]) as proc:
        started = proc.wait_started()
        # c is not run: a's group has one asset of its own, b has its own.
        assert started.fields["controllers"] == "2"
        proc.wait_for("evaluated", asset="a", ready="true")
        proc.wait_for("evaluated", asset="b", ready="true")
        assert proc.stop(signal.SIGINT) == 0
    order = [index_of(proc, m) for m in ("compiling resources...", "compiled", "started controllers, press Ctrl-C to stop",
                                         RECEIVED)]
    assert order == sorted(order)
    compiled = proc.find("compiled")[0]
    assert (compiled.fields["nodes"], compiled.fields["edges"]) == ("3", "1")
    stopping = proc.find("shutting down controller")
    assert len(stopping) == 2 and all(e.index > order[-1] for e in stopping)
    assert not proc.find("evaluated", asset="c")
    for absent in (DRAINING, "starting sync", "running final export...", OVERRUN):
        assert not proc.find(absent), proc.describe()
    assert not [e for e in proc.events if e.level in ("WARN", "ERROR")], proc.describe()
    # Readiness of the assets this serve ran, none for c.
    readiness = tmp_path / "state" / "readiness"
    assert files(readiness) == ["a.json", "b.json"]
    assert {p.name: p.read_text() for p in readiness.iterdir()} == {"a.json": "true", "b.json": "true"}

    # The next run starts from it.
    with serve(tmp_path, excludes=["c"]) as again:
        started = again.wait_started()
        # Read once for both controllers, before they start: its Ready entries.
        restored = again.find("restored readiness from previous run")
        assert [e.fields["count"] for e in restored] == ["2"]
        assert restored[0].index < started.index
        assert again.stop() == 0

    # A serve writes back only its own entries: b's, changed meanwhile by
    # another service, is not overwritten with the copy read at start.
    with serve(tmp_path, excludes=["b", "c"]) as third:
        third.wait_started()
        third.wait_for("evaluated", asset="a", ready="true")
        (readiness / "b.json").write_text("false")
        assert third.stop() == 0
    assert {p.name: p.read_text() for p in readiness.iterdir()} == {"a.json": "true", "b.json": "false"}


def test_readiness_behind_a_link_with_a_pipe_among_its_entries(tmp_path):
    # The readiness directory lives on another disk (a link to an empty
    # directory of mode 0750) and holds a pipe where an entry should be: the
    # start does not wait on the pipe, the stop writes every entry through
    # the link, and the directory keeps its inode and mode.
    write(tmp_path, [command_asset("a", "true", "true"), command_asset("p", "true", "true")])
    elsewhere = tmp_path / "disk2" / "readiness"
    elsewhere.mkdir(parents=True)
    elsewhere.chmod(0o750)
    before = elsewhere.stat()
    (tmp_path / "state" / "readiness").symlink_to(elsewhere)
    os.mkfifo(elsewhere / "p.json")
    with serve(tmp_path) as proc:
        proc.wait_started(timeout=20)
        proc.wait_for("evaluated", asset="a", ready="true")
        proc.wait_for("evaluated", asset="p", ready="true")
        assert proc.stop(timeout=20) == 0
    assert not proc.find("failed to persist readiness"), proc.describe()
    assert (tmp_path / "state" / "readiness").is_symlink()
    after = elsewhere.stat()
    assert (after.st_ino, after.st_mode & 0o7777) == (before.st_ino, 0o750)
    assert {p.name: p.read_text() for p in elsewhere.iterdir()} == {"a.json": "true", "p.json": "true"}


SKIPPING_ENTRY = "skipping readiness entry"


def entry_path(directory, event):
    """The path a WARN names, from the project directory (where serve ran)."""
    return pathlib.Path(os.path.join(directory, event.fields["path"]))


def make_stray(path, kind):
    if kind == "directory":
        (path / "inside.json").mkdir(parents=True)
    else:
        os.mknod(path, 0o644 | stat.S_IFSOCK)


@pytest.mark.parametrize("kind", ["directory", "socket"])
def test_a_stray_readiness_entry_costs_no_saved_entry(tmp_path, kind):
    # up -> down, both Ready as the last run saved them, beside a stray entry
    # zz.json (no asset's). The start skips it with one WARN naming it and
    # restores the rest: up's first evaluation finds it Ready as it was, so
    # down is not synced again as on a first start.
    write(tmp_path, [command_asset("up", "true", "echo up >> syncs.log"),
                     command_asset("down", "true", "echo down >> syncs.log", upstreams=["up"])])
    readiness = tmp_path / "state" / "readiness"
    readiness.mkdir()
    for name in ("up", "down"):
        (readiness / f"{name}.json").write_text("true")
    make_stray(readiness / "zz.json", kind)
    with serve(tmp_path) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="up", ready="true", count=2)
        proc.wait_for("evaluated", asset="down", ready="true", count=2)
        assert proc.stop() == 0
    assert not proc.find("failed to restore readiness, starting fresh"), proc.describe()
    assert [e.fields["count"] for e in proc.find("restored readiness from previous run")] == ["2"]
    skipped = proc.find(SKIPPING_ENTRY)
    assert [(e.level, entry_path(tmp_path, e)) for e in skipped] == [("WARN", readiness / "zz.json")], proc.describe()
    assert skipped[0].fields["error"], proc.describe()
    assert not proc.find("starting sync"), proc.describe()
    assert not (tmp_path / "syncs.log").exists()
    # The stray entry is left as it was.
    if kind == "directory":
        assert [p.name for p in (readiness / "zz.json").iterdir()] == ["inside.json"]
    else:
        assert stat.S_ISSOCK((readiness / "zz.json").lstat().st_mode)


def test_a_directory_at_an_assets_readiness_entry_costs_that_entry_alone(tmp_path):
    # b's entry is a directory: the stop writes a's and c's (before and after
    # it), leaves the directory as it was with nothing written into it, and
    # warns once about it, naming it.
    write(tmp_path, [command_asset(name, "true", "true") for name in "abc"])
    readiness = tmp_path / "state" / "readiness"
    (readiness / "b.json" / "inside").mkdir(parents=True)
    for name in "ac":
        (readiness / f"{name}.json").write_text("false")
    with serve(tmp_path) as proc:
        proc.wait_started()
        for name in "abc":
            proc.wait_for("evaluated", asset=name, ready="true")
        started_stop = len(proc.events)
        assert proc.stop() == 0
    assert not proc.find("failed to persist readiness"), proc.describe()
    at_stop = [e for e in proc.find(SKIPPING_ENTRY) if e.index >= started_stop]
    assert [(e.level, entry_path(tmp_path, e)) for e in at_stop] == [("WARN", readiness / "b.json")], proc.describe()
    assert {p.name: p.read_text() for p in readiness.iterdir() if p.is_file()} == {"a.json": "true", "c.json": "true"}
    assert [p.name for p in (readiness / "b.json").iterdir()] == ["inside"]
    assert not any((readiness / "b.json" / "inside").iterdir())


# ---- cache files named after assets -------------------------------------------------------

CONDITION_CACHE_FAILED = "failed to write condition cache"


def serve_until_evaluated(directory, names, times=2):
    """One serve of `names` until each was evaluated `times` times (Ready),
    then stopped; returns the process."""
    with serve(directory) as proc:
        proc.wait_started()
        for name in names:
            proc.wait_for("evaluated", asset=name, ready="true", count=times)
        assert proc.stop() == 0, proc.describe()
    return proc


@pytest.mark.parametrize("first", ["evaluate_all", "serve"])
def test_an_asset_named_like_a_staging_file_and_its_namesake_both_cache(tmp_path, first):
    """".a.json.stage" is a valid asset name, and serve keeps that asset's
    condition results in a directory of that name beside a's cache entry."""
    names = ["a", ".a.json.stage"]
    write(tmp_path, [command_asset(name, "true", "true") for name in names])
    evaluate = """
        for _ in range(2):
            print(json.dumps([r["ready"] for r in json.loads(m.evaluate_all("target", []))]))
    """
    steps = ["evaluate_all", "serve", "evaluate_all"] if first == "evaluate_all" else ["serve", "evaluate_all", "serve"]
    if first == "evaluate_all":
        in_project(tmp_path, 'm.compile_assets("resources", "target")')
    for step in steps:
        if step == "serve":
            proc = serve_until_evaluated(tmp_path, names)
            assert not [e for e in proc.events if e.level in ("WARN", "ERROR")], proc.describe()
        else:
            assert in_project(tmp_path, evaluate).splitlines() == ["[true, true]"] * 2
    cache = tmp_path / "state" / "cache" / "evaluate"
    for name in names:
        assert json.loads((cache / f"{name}.json").read_text())["assetName"] == name
        assert json.loads((cache / name / "c.json").read_text())["result"]["conditionName"] == "c"


def test_an_asset_and_one_named_after_its_cache_file_under_serve(tmp_path):
    """The evaluation cache file of "events" is the path of the condition-cache
    directory of "events.json": serve keeps no condition results for the
    latter (one warning naming both), removes such a directory left from
    before, and "events" stays Ready, never synced."""
    write(tmp_path, [command_asset("events", "true", "touch events-synced"),
                     command_asset("events.json", "true", "true")])
    cache = tmp_path / "state" / "cache" / "evaluate"
    (cache / "events.json").mkdir(parents=True)
    (cache / "events.json" / "c.json").write_text("{}")
    for run in range(2):
        proc = serve_until_evaluated(tmp_path, ["events", "events.json"], times=3)
        warned = proc.find("condition results not cached: the asset's directory would be another asset's cache file")
        assert [(e.level, e.fields.get("asset"), e.fields.get("other")) for e in warned] == [
            ("WARN", "events.json", "events")], proc.describe()
        assert not [e for e in proc.events if e.level in ("WARN", "ERROR") and e not in warned], proc.describe()
        assert {e.fields["ready"] for e in proc.find("evaluated", asset="events")} == {"true"}
        assert not proc.find("starting sync"), proc.describe()
        assert cache.joinpath("events.json").is_file()
        assert json.loads(cache.joinpath("events.json").read_text())["assetName"] == "events"
        assert json.loads(cache.joinpath("events", "c.json").read_text())["result"]["conditionName"] == "c"
    assert not (tmp_path / "events-synced").exists()
    assert (tmp_path / "state" / "readiness" / "events.json").read_text() == "true"


def test_conditions_named_beyond_what_a_file_name_holds_are_cached_and_reused(tmp_path):
    """Condition names of 300 bytes (two alike but for their last byte) and
    one holding a "/": each is cached and reused within its time to live, so
    in three evaluations each ran once, and nothing is warned."""
    names = ["c" * 299 + "1", "c" * 299 + "2", "rows/v2"]
    checks = []
    for i, name in enumerate(names):
        checks.append(dict(check(name, f"echo ran >> runs-{i}"), evaluateCacheTtl="1h"))
    write(tmp_path, [conditions("a-checks", *checks), sync("a-sync", "touch synced"), asset("a", "a-checks", "a-sync")])
    proc = serve_until_evaluated(tmp_path, ["a"], times=3)
    assert not [e for e in proc.events if e.level in ("WARN", "ERROR")], proc.describe()
    assert [(tmp_path / f"runs-{i}").read_text() for i in range(len(names))] == ["ran\n"] * len(names)
    entries = tmp_path / "state" / "cache" / "evaluate" / "a"
    cached = [json.loads(p.read_text())["result"]["conditionName"] for p in entries.glob("*.json")]
    assert sorted(cached) == sorted(names)
    assert not (tmp_path / "synced").exists()


EVALUATION_CACHE_FAILED = "failed to write evaluation cache"


def test_a_cache_that_cannot_be_written_syncs_and_suspends_no_healthy_asset(tmp_path):
    """Serve's evaluation cache sits below a regular file (root cannot write
    there either), and so does its condition cache once `state/cache` is a
    regular file too. Each Ready evaluation stands: it is logged, nothing is
    synced or suspended, and each cache warns once per asset with the path it
    could not write. The condition cache is still written while it can be;
    `evaluate_all` still fails on the cache it cannot write."""
    names = ["a", "b", "c"]
    write(tmp_path, [command_asset(name, "true", f"touch synced-{name}") for name in names])
    (tmp_path / "blocker").write_text("a file, where the cache directory should be")
    conditions_dir = tmp_path / "state" / "cache" / "evaluate"

    def warned(proc, message):
        found = proc.find(message)
        assert all(e.level == "WARN" and e.fields["error"].startswith("I/O error: ") for e in found), proc.describe()
        return sorted((e.fields["asset"], (tmp_path / e.fields["path"]).resolve()) for e in found)

    def healthy(proc, expected):
        assert not [e for e in proc.events if e.level in ("WARN", "ERROR") and e.message not in expected], \
            proc.describe()
        for absent in ("starting sync", "evaluation failed", "asset suspended"):
            assert not proc.find(absent), proc.describe()
        assert not list(tmp_path.glob("synced-*"))
        for name in names:
            assert {e.fields["ready"] for e in proc.find("evaluated", asset=name)} == {"true"}

    # Only the evaluation cache is out of reach.
    with serve(tmp_path, cache_dir="blocker/evaluations") as proc:
        proc.wait_started()
        for name in names:
            proc.wait_for("evaluated", asset=name, ready="true", count=4)
        assert proc.stop() == 0
    healthy(proc, [EVALUATION_CACHE_FAILED])
    assert warned(proc, EVALUATION_CACHE_FAILED) == [
        (name, (tmp_path / "blocker" / "evaluations" / f"{name}.json").resolve()) for name in names]
    for name in names:
        entry = json.loads((conditions_dir / name / "c.json").read_text())
        assert entry["result"]["conditionName"] == "c"
    rows = log_rows(tmp_path, "SELECT asset_name, count(*), min(result), max(result) FROM evaluate_logs "
                              "GROUP BY asset_name ORDER BY asset_name")
    assert [(name, n >= 4, low, high) for name, n, low, high in rows] == [
        (name, True, "Ready", "Ready") for name in names]

    # Both caches are: `state/cache` is a regular file.
    shutil.rmtree(tmp_path / "state" / "cache")
    (tmp_path / "state" / "cache").write_text("a file, where the cache directory should be")
    with serve(tmp_path) as proc:
        proc.wait_started()
        for name in names:
            proc.wait_for("evaluated", asset=name, ready="true", count=4)
        assert proc.stop() == 0
    healthy(proc, [EVALUATION_CACHE_FAILED, CONDITION_CACHE_FAILED])
    assert warned(proc, EVALUATION_CACHE_FAILED) == [(name, (conditions_dir / f"{name}.json").resolve()) for name in names]
    assert warned(proc, CONDITION_CACHE_FAILED) == [(name, (conditions_dir / name).resolve()) for name in names]

    # The one-shot evaluation still fails on it.
    out = in_project(tmp_path, """
        try:
            m.evaluate_all("target", [], cache_dir="blocker/evaluations")
        except RuntimeError as e:
            print(e)
    """)
    assert out.startswith("cache error: I/O error: "), out


HAS_TABLE_CHECKS = """\
apiVersion: vesk.dev/v1alpha1
kind: Conditions
metadata:
  name: orders-checks
spec:
  - name: has_table
    type: SQL
    interval: 1s
    query: "SELECT count(*) > 0 FROM information_schema.tables WHERE table_name = 'orders'"
"""


def test_a_drifted_asset_is_synced_and_both_log_tables_get_rows(tmp_path):
    write(tmp_path, [
        duckdb_connection("wh", "wh.duckdb"),
        HAS_TABLE_CHECKS,
        sync("orders-sync", "duckdb -init /dev/null wh.duckdb 'CREATE TABLE IF NOT EXISTS orders AS SELECT 1 AS id'"),
        asset("orders", "orders-checks", "orders-sync", connection="wh"),
    ])
    duckdb(tmp_path / "wh.duckdb", "CREATE TABLE orders AS SELECT 1 AS id")
    with serve(tmp_path) as proc:
        proc.wait_started()
        first = proc.wait_for("evaluated", asset="orders", ready="true")
        assert not proc.find("starting sync")
        drop_table(tmp_path / "wh.duckdb", "orders")
        drifted = proc.wait_for("evaluated", after=first.index, asset="orders", ready="false")
        started = proc.wait_for("starting sync", after=drifted.index, asset="orders")
        done = proc.wait_for("sync completed", after=started.index, asset="orders", success="true")
        proc.wait_for("evaluated", after=done.index, asset="orders", ready="true")
        assert proc.stop() == 0
    assert duckdb(tmp_path / "wh.duckdb", "SELECT count(*) AS n FROM orders", read=True) == [{"n": 1}]
    results = log_rows(tmp_path, "SELECT result FROM evaluate_logs WHERE asset_name = 'orders' "
                                 "AND condition_name = 'has_table' ORDER BY started_at")
    assert ("Drifted",) in results and results[0] == ("Ready",) and results[-1] == ("Ready",)
    stages = log_rows(tmp_path, "SELECT stage, sync_type, exit_code FROM sync_logs WHERE asset_name = 'orders'")
    assert stages == [("run", "sync", 0)]


def drop_table(path, table):
    """Drops the table, retrying while an evaluation holds the file."""
    deadline = time.monotonic() + 20
    while True:
        out = subprocess.run(["duckdb", "-init", "/dev/null", str(path), f"DROP TABLE {table}"], capture_output=True,
                             text=True, timeout=60)
        if out.returncode == 0:
            return
        assert "lock" in out.stderr.lower() and time.monotonic() < deadline, out.stderr
        time.sleep(0.05)


# ---- halt and resume while serve runs -------------------------------------------------------


class Control:
    """A second process in the project directory, module imported, that runs
    the code it is sent at once: a halt lands within milliseconds of the log
    line it answers."""

    def __init__(self, directory):
        code = textwrap.dedent("""
            import json, sys, _vesk_core as m
            for line in sys.stdin:
                scope = {"m": m, "json": json}
                exec(json.loads(line), scope)
                print(json.dumps(scope.get("out")), flush=True)
        """)
        self.proc = subprocess.Popen([sys.executable, "-c", code], cwd=directory, text=True, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=dict(os.environ, HOME=str(directory), NO_COLOR="1"))

    def run(self, code):
        self.proc.stdin.write(json.dumps(textwrap.dedent(code)) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "control process ended"
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def test_halt_stops_a_drifted_assets_sync_resume_lets_it_sync(tmp_path):
    write(tmp_path, [command_asset("h", "test -f h.ok", "touch h.ok"), command_asset("r", "true", "true")])
    (tmp_path / "h.ok").write_text("")
    ctl = Control(tmp_path)
    try:
        with serve(tmp_path) as proc:
            proc.wait_started()
            proc.wait_for("evaluated", asset="r", ready="true")
            proc.wait_for("evaluated", asset="h", ready="true")
            ready = proc.wait_for("evaluated", after=len(proc.events) - 1, asset="h", ready="true")
            # Right after an evaluation of h, a second before the next: halt, then drift.
            halted = ctl.run("""
                import os
                out = json.loads(m.serve_halt("target"))
                os.remove("h.ok")
            """)
            assert halted == ["h", "r"]
            mark = len(proc.events) - 1
            # h is drifted evaluation after evaluation, and its sync never starts.
            proc.wait_for("evaluated", after=mark, count=2, asset="h", ready="false")
            assert not proc.find("starting sync", asset="h"), proc.describe()
            assert not proc.find("asset is Ready, auto-unsuspending", asset="h")
            assert (tmp_path / "state/suspended/h.json").exists()
            # r was Ready when halted: its next evaluation releases it.
            proc.wait_for("asset is Ready, auto-unsuspending", after=ready.index, asset="r")
            assert files(tmp_path / "state/suspended") == ["h.json"]
            assert ctl.run("out = json.loads(m.serve_resume([]))") == ["h"]
            assert ctl.run('out = json.loads(m.serve_resume(["h"]))') == ["h"]
            mark = len(proc.events) - 1
            started = proc.wait_for("starting sync", after=mark, asset="h")
            done = proc.wait_for("sync completed", after=started.index, asset="h", success="true")
            proc.wait_for("evaluated", after=done.index, asset="h", ready="true")
            assert proc.stop() == 0
    finally:
        ctl.close()
    assert (tmp_path / "h.ok").exists()
    assert files(tmp_path / "state/suspended") == []
    assert json.loads(in_project(tmp_path, "print(m.serve_resume([]))")) == []


# ---- shutdown while a step runs ----------------------------------------------------------------

STEP_3S = "touch step.started; sleep 3; touch s.done; echo done > step.marker"


def slow_step_project(directory, **config):
    return write(directory, [command_asset("s", "test -f s.done", STEP_3S)], export=True, **config)


@pytest.mark.parametrize("how, sig", [
    ("kill", signal.SIGINT),
    ("kill", signal.SIGTERM),
    # Ctrl-C in a terminal: the whole foreground group gets the signal. The
    # step runs in a group of its own, so it still completes.
    ("killpg", signal.SIGINT),
    ("killpg", signal.SIGTERM),
], ids=["SIGINT", "SIGTERM", "killpg-SIGINT", "killpg-SIGTERM"])
def test_shutdown_drains_a_running_step(tmp_path, how, sig):
    slow_step_project(tmp_path)
    with serve(tmp_path, excludes=EXPORT_ASSETS) as proc:
        proc.wait_started()
        proc.wait_file(tmp_path / "step.started")
        assert not (tmp_path / "step.marker").exists()
        (proc.send if how == "kill" else proc.send_group)(sig)
        proc.wait_for(RECEIVED)
        assert proc.wait_for(DRAINING).fields["count"] == "1"
        if sig == signal.SIGINT:
            line, _ = proc.wait_stdout(30)
            assert line == "returned None"
            # Python's own Ctrl-C handling is back once serve returned.
            proc.send(signal.SIGINT)
            assert proc.wait_exit(30) == 0
            assert proc.stdout_lines == ["returned None", "KeyboardInterrupt"]
        else:
            # The host ends as SIGTERM would have ended it, after the drain and the export.
            assert proc.wait_exit(30) == -signal.SIGTERM
            assert proc.stdout_lines == []
    assert (tmp_path / "step.marker").read_text() == "done\n"
    assert "s.lock" not in files(tmp_path / "state/locks")
    # The drained sync left its row, and the final export, run after the drain, carried it.
    rows = log_rows(tmp_path, "SELECT execution_id, stage, exit_code FROM sync_logs WHERE asset_name = 's'")
    assert [(stage, code) for _, stage, code in rows] == [("run", 0)]
    drained = proc.find(DRAINING)[0].index
    export = index_of(proc, "running final export...")
    assert export > drained
    tables = {e.fields["table"]: e.fields["rows"] for e in proc.find("export complete")}
    assert set(tables) == {"evaluate_logs", "sync_logs", "sync_evaluations"}
    assert int(tables["sync_logs"]) >= 1
    exported = duckdb(tmp_path / "export.duckdb", "SELECT execution_id FROM logs.sync_logs WHERE asset_name = 's'",
                      read=True)
    assert [r["execution_id"] for r in exported] == [rows[0][0]]


# The one helper a host keeps for its life: a shell that ends the process
# groups of sync steps should the host die.
def stray_children(pid):
    return [c for c in children_of(pid) if not c[2].startswith("/bin/sh -c trap '' INT TERM HUP QUIT PIPE")]


def test_sigterm_reaches_the_hosts_own_handler_after_serve(tmp_path):
    write(tmp_path, [command_asset("a", "true", "true")])
    prelude = ("import signal\n"
               "signal.signal(signal.SIGTERM, lambda *_: print('own SIGTERM handler', flush=True))\n")
    with serve(tmp_path, prelude=prelude) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="a", ready="true")
        proc.send(signal.SIGTERM)
        proc.wait_for(RECEIVED)
        proc.wait_stdout(30)
        deadline = time.monotonic() + 10
        while len(proc.stdout_lines) < 2:
            assert time.monotonic() < deadline, proc.describe()
            time.sleep(0.02)
        proc.release()
        assert proc.wait_exit(30) == 0
    # Serve handled it like Ctrl-C, then handed it on once it was done.
    assert proc.stdout_lines == ["own SIGTERM handler", "returned None"]
    assert index_of(proc, "shutting down controller") > index_of(proc, RECEIVED)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_dbt_compile_stops_serve_and_dbt(tmp_path, sig):
    """dbt hangs in compilation: the signal kills it and stops serve as a
    signal after the start would, with nothing started and nothing exported."""
    from test_host_faults import kill_marked, never_ending_dbt, processes_with
    marker = {signal.SIGINT: "41.6188", signal.SIGTERM: "41.6189"}[sig]
    env = never_ending_dbt(tmp_path, marker)
    write(tmp_path, [], export=True)
    prelude = ("import signal\n"
               "signal.signal(signal.SIGTERM, lambda *_: print('own SIGTERM handler', flush=True))\n")
    try:
        with serve(tmp_path, env={"PATH": env["PATH"]}, prelude=prelude) as proc:
            proc.wait_for("compiling resources...")
            deadline = time.monotonic() + 30
            while not processes_with(f"sleep {marker}"):
                assert time.monotonic() < deadline, proc.describe()
                time.sleep(0.02)
            sent = time.monotonic()
            proc.send(sig)
            line, at = proc.wait_stdout(10)
            assert at - sent < 2, proc.describe()
            if sig == signal.SIGTERM:
                deadline = time.monotonic() + 10
                while len(proc.stdout_lines) < 2:
                    assert time.monotonic() < deadline, proc.describe()
                    time.sleep(0.02)
                assert proc.stdout_lines == ["own SIGTERM handler", "returned None"], proc.describe()
            else:
                assert line == "returned None", proc.describe()
            proc.release()
            assert proc.wait_exit(30) == 0
        assert proc.find(RECEIVED), proc.describe()
        for message in ("compiled", "started controllers, press Ctrl-C to stop", "running final export..."):
            assert not proc.find(message), proc.describe()
        assert not processes_with(f"sleep {marker}"), "dbt's child lives on"
        assert not processes_with(str(tmp_path / "fakebin" / "dbt")), "dbt lives on"
    finally:
        kill_marked(f"sleep {marker}")


def test_a_step_that_leaves_a_child_running_is_done_at_its_exit(tmp_path):
    """The step starts a background sleep that holds its output and exits: the
    sync completes at once, under its 5 s time-out, with the step's output,
    and a SIGTERM afterwards does not wait for the sleep."""
    from test_host_faults import kill_marked, processes_with
    marker = "20.6192"
    write(tmp_path, [conditions("a-checks", check("c", "test -f synced")),
                     sync("a-sync", f"sleep {marker} & echo started; touch synced", timeout="5s"),
                     asset("a", "a-checks", "a-sync")])
    try:
        with serve(tmp_path) as proc:
            proc.wait_started()
            started = proc.wait_for("starting sync", asset="a")
            done = proc.wait_for("sync completed", asset="a")
            assert done.fields["success"] == "true", proc.describe()
            assert done.at - started.at < 2, proc.describe()
            assert processes_with(f"sleep {marker}"), "what the step left running was killed"
            proc.wait_for("evaluated", asset="a", ready="true")
            sent = time.monotonic()
            proc.send(signal.SIGINT)
            proc.wait_stdout(30)
            assert time.monotonic() - sent < 5, proc.describe()
            proc.release()
            proc.wait_exit(30)
        [(path,)] = log_rows(tmp_path, "SELECT stdout_path FROM sync_logs WHERE asset_name = 'a'")
        stage_file = pathlib.Path(path) if os.path.isabs(path) else tmp_path / path
        if not stage_file.exists():
            stage_file = tmp_path / "state" / path
        assert stage_file.read_text() == "started\n", path
    finally:
        kill_marked(f"sleep {marker}")


def test_an_evaluation_running_at_ctrl_c_is_dropped_and_its_child_reaped(tmp_path):
    write(tmp_path, [command_asset("e", "touch eval.started; exec sleep 30.25", "true", timeout="60s")])
    with serve(tmp_path) as proc:
        proc.wait_started()
        proc.wait_file(tmp_path / "eval.started")
        deadline = time.monotonic() + 10
        while not processes_running("sleep 30.25"):
            assert time.monotonic() < deadline, "the condition's sleep did not start"
            time.sleep(0.02)
        sent = time.monotonic()
        proc.send(signal.SIGINT)
        line, returned = proc.wait_stdout(30)
        assert line == "returned None"
        assert returned - sent < 2.0, proc.describe()
        # The host is still running (waiting on its input): none of its children is left, zombie or alive.
        assert stray_children(proc.pid) == []
        assert processes_running("sleep 30.25") == []
        proc.release()
        assert proc.wait_exit(30) == 0
    assert not proc.find(DRAINING)
    assert not proc.find("evaluated", asset="e")


# ---- grace period --------------------------------------------------------------------------------


def wait_running(proc, directory, names, sleep_args):
    for name in names:
        proc.wait_file(directory / f"{name}.started")
    deadline = time.monotonic() + 10
    while not all(processes_running(f"sleep {a}") for a in sleep_args):
        assert time.monotonic() < deadline, "the steps did not start"
        time.sleep(0.02)


def test_grace_period_overrun_aborts_the_sync_and_exports_after(tmp_path):
    write(tmp_path, [command_asset("g", "test -f g.done", "touch g.started; exec sleep 5.125")], export=True,
          terminationGracePeriodSeconds=1)
    with serve(tmp_path, excludes=EXPORT_ASSETS) as proc:
        proc.wait_started()
        wait_running(proc, tmp_path, ["g"], ["5.125"])
        sent = time.monotonic()
        proc.send(signal.SIGINT)
        line, returned = proc.wait_stdout(30)
        assert line == "returned None"
        assert stray_children(proc.pid) == []
        proc.release()
        assert proc.wait_exit(30) == 0
    # Not waited for: the step (5 s) was ended with its controller.
    assert returned - sent < 4.0, proc.describe()
    assert processes_running("sleep 5.125") == []
    assert not (tmp_path / "g.done").exists()
    overrun = proc.wait_for(OVERRUN, timeout=0)
    assert overrun.level == "WARN" and overrun.fields["timeout"] == "1s"
    failed = proc.find("sync failed during shutdown", asset="g")
    assert len(failed) == 1 and failed[0].level == "ERROR"
    assert "g.lock" not in files(tmp_path / "state/locks")
    assert index_of(proc, "running final export...") > overrun.index
    assert len(proc.find("export complete")) == 3
    assert (tmp_path / "state/readiness/g.json").read_text() == "false"


def test_two_stuck_controllers_each_get_the_grace_period(tmp_path):
    write(tmp_path, [command_asset("x", "test -f x.done", "touch x.started; exec sleep 10.25"),
                     command_asset("y", "test -f y.done", "touch y.started; exec sleep 10.5")],
          export=True, terminationGracePeriodSeconds=2)
    with serve(tmp_path, excludes=EXPORT_ASSETS) as proc:
        assert proc.wait_started().fields["controllers"] == "2"
        wait_running(proc, tmp_path, ["x", "y"], ["10.25", "10.5"])
        sent = time.monotonic()
        proc.send(signal.SIGINT)
        line, returned = proc.wait_stdout(30)
        assert line == "returned None"
        proc.release()
        assert proc.wait_exit(30) == 0
    # The periods add up over the controllers: about 2 s + 2 s.
    assert 3.5 <= returned - sent < 8.0, proc.describe()
    overruns = proc.find(OVERRUN)
    assert [(e.level, e.fields["timeout"]) for e in overruns] == [("WARN", "2s")] * 2
    assert index_of(proc, "running final export...") > overruns[1].index
    assert processes_running("sleep 10.25") == [] and processes_running("sleep 10.5") == []
    assert files(tmp_path / "state/locks") in ([], [".guard"])


def test_a_second_ctrl_c_gives_up_on_the_drain(tmp_path):
    # No grace period: only the second signal ends a long drain.
    write(tmp_path, [command_asset("g", "test -f g.done", "touch g.started; exec sleep 6.125")], export=True)
    with serve(tmp_path, excludes=EXPORT_ASSETS) as proc:
        proc.wait_started()
        wait_running(proc, tmp_path, ["g"], ["6.125"])
        proc.send(signal.SIGINT)
        draining = proc.wait_for(DRAINING)
        time.sleep(0.3)
        assert proc.proc.poll() is None and not proc.stdout_lines
        sent = time.monotonic()
        proc.send(signal.SIGINT)
        line, returned = proc.wait_stdout(30)
        assert line == "returned None"
        assert stray_children(proc.pid) == []
        proc.release()
        assert proc.wait_exit(30) == 0
    assert returned - sent < 3.0, proc.describe()
    assert processes_running("sleep 6.125") == []
    failed = proc.find("sync failed during shutdown", asset="g")
    assert len(failed) == 1 and failed[0].level == "ERROR" and failed[0].index > draining.index
    assert "g.lock" not in files(tmp_path / "state/locks")
    assert index_of(proc, "running final export...") > failed[0].index
    assert not (tmp_path / "g.done").exists()


# ---- a crash mid-sync ----------------------------------------------------------------------------

CRASH_STEP = "if [ -f quick ]; then touch k.done; else echo $$ > step.pid; exec sleep 30.75; fi"


def age_lock(path, secs):
    """Moves a lock's taking back by `secs`, as if that much time had passed."""
    info = json.loads(path.read_text())
    info["acquired_at_epoch_secs"] -= secs
    tmp = path.with_suffix(".aged")
    tmp.write_text(json.dumps(info))
    os.replace(tmp, path)


def test_kill_9_mid_sync_then_restart_waits_out_the_lock(tmp_path):
    write(tmp_path, [conditions("k-checks", check("c", "test -f k.done")), sync("k-sync", CRASH_STEP, timeout="40s"),
                     asset("k", "k-checks", "k-sync"), command_asset("r", "true", "true")],
          lockTtlSeconds=3, lockRetryIntervalSeconds=1, lockRetryMaxAttempts=30)
    with serve(tmp_path) as first:
        first.wait_started()
        first.wait_file(tmp_path / "step.pid")
        # Killed at once, so the lock is still fresh when the next serve tries it.
        committed = set(log_rows(tmp_path, "SELECT evaluation_id, condition_name FROM evaluate_logs"))
        assert committed
        first.send_group(signal.SIGKILL)
        assert first.wait_exit(30) == -signal.SIGKILL
    # The step runs in a group of its own; it does not outlive its host.
    step = int((tmp_path / "step.pid").read_text())
    deadline = time.monotonic() + 10
    while processes_running("sleep 30.75"):
        if time.monotonic() > deadline:
            os.kill(step, signal.SIGKILL)
            raise AssertionError("the step outlived its killed host")
        time.sleep(0.05)
    assert "k.lock" in files(tmp_path / "state/locks")
    # The lock outlives lockTtlSeconds: it lives as long as the step may run,
    # plus a minute, so nobody takes it while a live host still syncs.
    lock = tmp_path / "state/locks/k.lock"
    assert json.loads(lock.read_text())["ttl_secs"] == 40 + 60
    (tmp_path / "quick").write_text("")
    with serve(tmp_path) as second:
        second.wait_started()
        waiting = second.wait_for("lock held, waiting", asset="k")
        assert waiting.fields["attempt"] == "1"
        # Still held well past lockTtlSeconds (3 s) ...
        second.wait_for("lock held, waiting", asset="k", attempt="5", timeout=30)
        assert not second.find("sync completed", asset="k")
        # ... until its own time to live has passed.
        age_lock(lock, 100)
        done = second.wait_for("sync completed", after=waiting.index, asset="k", success="true", timeout=30)
        second.wait_for("evaluated", after=done.index, asset="k", ready="true")
        assert second.stop() == 0
    con = sqlite3.connect(tmp_path / "state" / "logs.db")
    try:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        now = set(con.execute("SELECT evaluation_id, condition_name FROM evaluate_logs").fetchall())
        stages = con.execute("SELECT stage, sync_type, exit_code FROM sync_logs WHERE asset_name = 'k' "
                             "ORDER BY started_at").fetchall()
    finally:
        con.close()
    assert committed <= now
    assert ("lock_retry_1", "waiting", None) in stages and stages[-1] == ("run", "sync", 0)
    # Every state file is whole: readiness flags, locks and cached evaluations.
    state = tmp_path / "state"
    assert {p.name: p.read_text() for p in (state / "readiness").iterdir()} == {"k.json": "true", "r.json": "true"}
    assert files(state / "locks") in ([], [".guard"])
    for path in (state / "cache").rglob("*.json"):
        json.loads(path.read_text())


# ---- start-up --------------------------------------------------------------------------------------

TWO_GROUPS = [command_asset("a", "true", "true"), command_asset("b", "true", "true")]


@pytest.mark.parametrize("case, config, expected, compiled", [
    ("invalid-yaml", None, "RuntimeError: parse error: failed to load config: ", False),
    ("max-controllers", {"maxControllers": 1},
     "RuntimeError: parse error: dependency graph has 2 connected components, but maxControllers is set to 1. "
     "Reduce the number of independent asset groups or increase maxControllers in vesk.yaml.", True),
    ("backend-type-in-capitals", {"backend": {"type": "S3"}}, "RuntimeError: parse error: unknown backend type: S3", True),
])
def test_start_up_failures(tmp_path, case, config, expected, compiled):
    write(tmp_path, TWO_GROUPS, **(config or {}))
    if config is None:
        (tmp_path / "vesk.yaml").write_text("veskDir: [state\n")
    with serve(tmp_path) as proc:
        line, _ = proc.wait_stdout(60)
        assert proc.wait_exit(30) == 2
    if case == "max-controllers":
        assert line == expected
    else:
        assert line.startswith(expected), line
    assert (tmp_path / "target" / "graph.json").exists() is compiled
    assert not proc.find("started controllers, press Ctrl-C to stop")
    assert not (tmp_path / "state" / "readiness").exists()


def test_an_empty_selection_waits_for_ctrl_c_and_still_exports(tmp_path):
    write(tmp_path, [], export=True)
    with serve(tmp_path, excludes=EXPORT_ASSETS) as proc:
        assert proc.wait_started().fields["controllers"] == "0"
        time.sleep(1)
        assert proc.proc.poll() is None
        assert proc.stop() == 0
    assert not proc.find("shutting down controller")
    assert index_of(proc, "running final export...") > index_of(proc, RECEIVED)
    assert sorted(e.fields["table"] for e in proc.find("export complete")) == \
        ["evaluate_logs", "sync_evaluations", "sync_logs"]


def test_an_export_connection_that_does_not_resolve_is_a_warning(tmp_path):
    write(tmp_path, [command_asset("a", "true", "true")], export=True)
    config = json.loads((tmp_path / "vesk.yaml").read_text())
    config["export"]["connection"] = "nowhere"
    (tmp_path / "vesk.yaml").write_text(json.dumps(config))
    with serve(tmp_path, excludes=EXPORT_ASSETS) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="a")
        assert proc.stop() == 0
    warned = proc.find("export connection resolution failed")
    assert len(warned) == 1 and warned[0].level == "WARN" and "nowhere" in warned[0].raw
    assert not proc.find("export complete")


# ---- the open-file limit ---------------------------------------------------------------------------


def test_many_assets_due_at_once_stay_within_the_open_file_limit(tmp_path):
    """600 independent assets whose commands are due together, under an
    open-file limit of 256: every evaluation runs and is ready (none fails
    with "Too many open files"), and every readiness is written at the stop."""
    n = 600
    names = [f"a{i:03d}" for i in range(n)]
    write(tmp_path, [conditions("checks", check("c", "true", interval="1h")), sync("fix", "true")] +
          [asset(name, "checks", "fix", auto_sync=False) for name in names])
    limit = "import resource; resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))"
    with serve(tmp_path, prelude=limit) as proc:
        proc.wait_started(timeout=120)
        deadline = time.monotonic() + 120
        while len(proc.find("evaluated")) + len(proc.find("evaluation failed")) < n and time.monotonic() < deadline:
            time.sleep(0.2)
        assert proc.find("evaluation failed") == [], proc.describe()
        assert len(proc.find("evaluated", ready="true")) == n, proc.describe()
        assert proc.stop(signal.SIGINT) == 0
    assert proc.find("failed to persist readiness") == [], proc.describe()
    readiness = tmp_path / "state" / "readiness"
    assert sorted(p.name for p in readiness.iterdir()) == sorted(f"{name}.json" for name in names)


# ---- threads ---------------------------------------------------------------------------------------


def test_threads_stay_within_their_bound_while_500_assets_evaluate(tmp_path):
    """500 independent assets due every second, evaluated round after round:
    the process never holds more than two threads per core it may run on plus
    eight (one io thread per core; the blocking pool starts threads beyond
    its eager ones only while queued work waits), counted as it runs."""
    n = 500
    names = [f"a{i:03d}" for i in range(n)]
    write(tmp_path, [conditions("checks", check("c", "true", interval="1s")), sync("fix", "true")] +
          [asset(name, "checks", "fix", auto_sync=False) for name in names])
    with serve(tmp_path) as proc:
        cores = len(os.sched_getaffinity(proc.pid))
        most, samples = 0, 0
        deadline = time.monotonic() + 120
        # Three rounds of every asset, the thread count read every few milliseconds.
        while len(proc.find("evaluated")) < 3 * n and time.monotonic() < deadline:
            most = max(most, len(os.listdir(f"/proc/{proc.pid}/task")))
            samples += 1
            time.sleep(0.002)
        assert len(proc.find("evaluated", ready="true")) >= 3 * n, proc.describe()
        assert proc.find("evaluation failed") == [], proc.describe()
        assert proc.stop(signal.SIGINT) == 0
    assert samples > 100
    assert 2 <= most <= 2 * cores + 8, f"{most} threads at most on {cores} cores"


# ---- the host's heap -------------------------------------------------------------------------------

# Registered in a host, run as it exits: whether glibc still adapts its heap to
# what the program does. A freed 4 MiB block (a mapping of its own, beyond the
# default threshold of 128 KiB) raises the threshold to its size, and a 1 MiB
# block then comes from the heap; once any setting of the threshold or of the
# trim threshold has been fixed (mallopt), it never adapts again and the
# block is a mapping of its own. The chunk header's IS_MMAPPED bit tells.
HEAP_PROBE = """
import atexit, ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
def probe():
    libc.free(libc.malloc(4 << 20))
    block = libc.malloc(1 << 20)
    mapped = ctypes.c_size_t.from_address(block - 8).value & 2
    libc.free(block)
    print("heap", "fixed" if mapped else "adapts", flush=True)
atexit.register(probe)
"""


@pytest.mark.parametrize("setup, expected", [
    ("", "adapts"),
    ("libc.mallopt(-1, 128 * 1024)  # M_TRIM_THRESHOLD", "fixed"),
])
def test_the_heap_probe_tells_a_fixed_heap(tmp_path, setup, expected):
    out = subprocess.run([sys.executable, "-c", HEAP_PROBE + setup], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == f"heap {expected}"


def test_serve_leaves_the_hosts_heap_settings_as_it_found_them(tmp_path):
    """serve gives memory back by trimming, never by fixing the heap's
    settings, which would stay fixed in the host after it returned."""
    write(tmp_path, [command_asset("a", "true", "true")])
    with serve(tmp_path, prelude=HEAP_PROBE) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="a", ready="true")
        assert proc.stop(signal.SIGINT) == 0
    assert proc.stdout_lines == ["returned None", "heap adapts"], proc.describe()


# ---- an object-store back end ----------------------------------------------------------------------


def test_serve_on_s3_keeps_flags_readiness_and_locks_in_the_bucket(tmp_path):
    import boto3

    bucket = "vesk-serve"
    with s3_peer(tmp_path, bucket) as env:
        write(tmp_path, [
            command_asset("m", "test -f m.done", "touch m.started; sleep 1.5; touch m.done"),
            # Degrades on its sync: one of two conditions Ready before, none after.
            conditions("f-checks", check("one", "test -f f.one"), check("two", "test -f f.two")),
            sync("f-sync", "rm -f f.one"),
            asset("f", "f-checks", "f-sync"),
        ], backend={"type": "s3", "bucket": bucket, "region": REGION, "prefix": "svc/"})
        (tmp_path / "f.one").write_text("")
        client = boto3.client("s3", endpoint_url=env["AWS_ENDPOINT_URL_S3"], region_name=REGION,
                              aws_access_key_id=env["AWS_ACCESS_KEY_ID"],
                              aws_secret_access_key=env["AWS_SECRET_ACCESS_KEY"])

        def keys():
            listed = client.list_objects_v2(Bucket=bucket)
            return {o["Key"] for o in listed.get("Contents", [])}

        def read(key):
            return client.get_object(Bucket=bucket, Key=key)["Body"].read().decode()

        with serve(tmp_path, env=env) as proc:
            proc.wait_started()
            proc.wait_file(tmp_path / "m.started")
            assert "svc/locks/m.lock" in keys()
            # No step time-out: the default time-out (1 h) plus a minute, not lockTtlSeconds.
            assert json.loads(read("svc/locks/m.lock"))["ttl_secs"] == 3600 + 60
            proc.wait_for("sync completed", asset="m", success="true")
            deadline = time.monotonic() + 20
            while "svc/suspended/f.json" not in keys():
                assert time.monotonic() < deadline, proc.describe()
                time.sleep(0.1)
            flag = json.loads(read("svc/suspended/f.json"))
            assert flag["reason"] == "degradation after sync: ready conditions 1 → 0"
            assert "svc/locks/m.lock" not in keys()
            # Halt writes local flags, which this serve does not consult: m still syncs.
            assert json.loads(in_project(tmp_path, 'print(m.serve_halt("target"))')) == ["f", "m"]
            assert files(tmp_path / "state/suspended") == ["f.json", "m.json"]
            mark = len(proc.events) - 1
            (tmp_path / "m.done").unlink()
            proc.wait_for("starting sync", after=mark, asset="m")
            proc.wait_for("sync completed", after=mark, asset="m", success="true")
            # Resume removes the local flag only; f stays suspended in the bucket.
            assert json.loads(in_project(tmp_path, 'print(m.serve_resume(["f"]))')) == ["f"]
            assert "svc/suspended/f.json" in keys()
            assert proc.stop() == 0
        assert not proc.find("starting sync", asset="f", after=proc.find("sync completed", asset="f")[0].index)
        assert read("svc/readiness/m.json") == "true"
        assert read("svc/readiness/f.json") == "false"
        assert not [k for k in keys() if "/locks/" in k]
        # Locally: the log database, the evaluation cache and halt's flags only.
        assert "readiness" not in files(tmp_path / "state") and "locks" not in files(tmp_path / "state")


# ---- Slack -------------------------------------------------------------------------------------------

TOKEN = "xoxb-serve-test-token-never-logged"


def test_a_sync_skipped_for_a_held_lock_is_tried_again(tmp_path):
    # An asset without an interval, drifted, whose lock another host holds
    # for its first two seconds: the skip is no sync of this host. The asset
    # is evaluated again and, still drifted, synced once the retry interval
    # has passed and the lock is free; never suspended for the other host.
    write(tmp_path, [command_asset("l", "test -f l.done", "touch l.done", interval=None)],
          lockRetryIntervalSeconds=1, lockRetryMaxAttempts=1)
    held = held_lock(tmp_path, "l")
    with serve(tmp_path) as proc:
        proc.wait_started()
        skipped = proc.wait_for("skipping sync, lock unavailable", asset="l")
        time.sleep(2)
        held.unlink()
        proc.wait_for("sync completed", after=skipped.index, asset="l", success="true", timeout=20)
        proc.wait_for("evaluated", after=skipped.index, asset="l", ready="true", timeout=20)
        retries = proc.find("skipping sync, lock unavailable", asset="l")
        assert proc.stop() == 0
    assert (tmp_path / "l.done").exists()
    assert not (tmp_path / "state/suspended/l.json").exists()
    # Tried again about once a second while the lock was held, not in a loop.
    assert 1 <= len(retries) <= 6, proc.log()


def test_a_lock_never_tried_skips_once_a_second_without_spinning(tmp_path):
    # lockRetryMaxAttempts 0 never takes the lock: every sync is a skip, tried
    # again each retry interval (at least a second), never in a hot loop.
    write(tmp_path, [command_asset("l", "test -f l.done", "touch l.done", interval=None)],
          lockRetryIntervalSeconds=0, lockRetryMaxAttempts=0)
    with serve(tmp_path) as proc:
        proc.wait_started()
        first = proc.wait_for("skipping sync, lock unavailable", asset="l")
        time.sleep(3)
        skips = proc.find("skipping sync, lock unavailable", after=first.index - 1, asset="l")
        assert proc.stop() == 0
    assert 2 <= len(skips) <= 5, proc.log()
    assert not (tmp_path / "l.done").exists()
    assert not (tmp_path / "state/suspended/l.json").exists()


def test_slack_receives_the_failure_degradation_and_lock_skip_texts(tmp_path):
    now = int(time.time())
    write(tmp_path, [
        # A failed evaluation counts as not Ready: these two are never synced, so they fail once a second.
        command_asset("t", "sleep 3.25", "true", timeout="1s", auto_sync=False),
        conditions("e-checks", {"name": "probe", "type": "Command", "run": ["/nonexistent/vesk-probe"], "interval": "1s"}),
        sync("e-sync", "true"),
        asset("e", "e-checks", "e-sync", auto_sync=False),
        conditions("d-checks", check("one", "test -f d.one"), check("two", "test -f d.two")),
        sync("d-sync", "rm -f d.one"),
        asset("d", "d-checks", "d-sync"),
        command_asset("l", "test -f l.done", "touch l.done"),
    ], notify={"slack": {"channel": "#data-ops"}}, lockRetryMaxAttempts=2)
    (tmp_path / "d.one").write_text("")
    locks = tmp_path / "state" / "locks"
    locks.mkdir(parents=True)
    (locks / "l.lock").write_text(json.dumps({"execution_id": "another-host", "acquired_at_epoch_secs": now,
                                              "ttl_secs": 3600}))
    slack, port = start([str(FAKES / "slack.py"), "--token", TOKEN], tmp_path / "slack.port")
    base = f"http://127.0.0.1:{port}"
    env = {"SLACK_BOT_TOKEN": TOKEN, "VESK_SLACK_API_URL": base}
    try:
        with serve(tmp_path, env=env) as proc:
            proc.wait_started()
            proc.wait_for("evaluation failed", asset="t", count=2, timeout=30)
            proc.wait_for("skipping sync, lock unavailable", asset="l")
            deadline = time.monotonic() + 20
            while True:
                posts = slack_posts(base)
                texts = [p["body"]["text"] for p in posts]
                wanted = {
                    "t": "[vesk] Asset `t` evaluation failed: condition 'c' timed out after 1s",
                    "e": "[vesk] Asset `e` evaluation failed: command error: failed to spawn '/nonexistent/vesk-probe': ",
                    "d": "[vesk] Asset `d` suspended: degradation after sync: ready conditions 1 → 0",
                    "l": "[vesk] Asset `l` sync skipped: lock for ref `l` unavailable after retries",
                }
                if all(any(t.startswith(w) for t in texts) for w in wanted.values()) and \
                        sum(t == wanted["t"] for t in texts) >= 2:
                    break
                assert time.monotonic() < deadline, f"{texts}\n{proc.describe()}"
                time.sleep(0.1)
            assert proc.stop() == 0
        log = proc.log()
    finally:
        stop(slack)
    assert all(p["problems"] == [] for p in posts), posts
    assert all(p["body"]["channel"] == "#data-ops" for p in posts)
    assert TOKEN not in log
    assert not proc.find("notification failed"), log
    # Every message about one asset after the first is a reply in the first one's thread.
    about_t = [p["body"] for p in posts if p["body"]["text"] == wanted["t"]]
    assert "thread_ts" not in about_t[0]
    assert len({b.get("thread_ts") for b in about_t[1:]}) == 1 and about_t[1]["thread_ts"].endswith(".000100")
    # The degradation text is UTF-8 on the wire.
    assert any("1 → 0" in p["raw"] for p in posts)


def test_without_project_dir_serve_reads_the_current_directory_and_sends_nothing(tmp_path):
    write(tmp_path, [conditions("e-checks", {"name": "probe", "type": "Command", "run": ["/nonexistent/vesk-probe"],
                                             "interval": "1s"}),
                     sync("e-sync", "true"), asset("e", "e-checks", "e-sync", auto_sync=False)],
          notify={"slack": {"channel": "#data-ops"}}, veskDir="elsewhere")
    slack, port = start([str(FAKES / "slack.py"), "--token", TOKEN], tmp_path / "slack.port")
    base = f"http://127.0.0.1:{port}"
    try:
        with serve(tmp_path, project_dir=None,
                   env={"SLACK_BOT_TOKEN": TOKEN, "VESK_SLACK_API_URL": base}) as proc:
            proc.wait_started()
            proc.wait_for("evaluation failed", asset="e", count=2)
            time.sleep(0.5)
            assert proc.stop() == 0
        assert slack_posts(base) == []
    finally:
        stop(slack)
    # The state directory is the one the current directory's vesk.yaml names.
    assert (tmp_path / "elsewhere" / "logs.db").exists()


def slack_posts(base):
    import urllib.request
    with urllib.request.urlopen(base + "/_control/requests", timeout=10) as reply:
        return json.loads(reply.read())


def test_a_notification_in_flight_at_ctrl_c_is_no_fault_of_the_host(tmp_path):
    """Slack answers only after serve returned: the late reply must find no
    torn-down runtime (the host lives on after serve, as a program would)."""
    write(tmp_path, [conditions("e-checks", {"name": "probe", "type": "Command", "run": ["/nonexistent/vesk-probe"],
                                             "interval": "1h"}),
                     sync("e-sync", "true"), asset("e", "e-checks", "e-sync", auto_sync=False)],
          notify={"slack": {"channel": "#data-ops"}})
    slack, port = start([str(FAKES / "slack.py"), "--token", TOKEN], tmp_path / "slack.port")
    base = f"http://127.0.0.1:{port}"
    try:
        script = json.dumps({"replies": [{"delay": 2, "json": {"ok": True, "ts": "1.5"}}]}).encode()
        urllib.request.urlopen(urllib.request.Request(base + "/_control/script", data=script, method="POST"),
                               timeout=10).read()
        with serve(tmp_path, env={"SLACK_BOT_TOKEN": TOKEN, "VESK_SLACK_API_URL": base}) as proc:
            proc.wait_started()
            proc.wait_for("evaluation failed", asset="e")
            deadline = time.monotonic() + 10
            while not slack_posts(base):
                assert time.monotonic() < deadline, proc.describe()
                time.sleep(0.02)
            proc.send(signal.SIGINT)
            line, _ = proc.wait_stdout(30)
            assert line == "returned None"
            time.sleep(2.5)  # the reply lands
            proc.release()
            assert proc.wait_exit(30) == 0, proc.describe()
    finally:
        stop(slack)
