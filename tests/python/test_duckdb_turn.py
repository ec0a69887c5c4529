"""A DuckDB file's turn when a condition's query runs away: the read-only
program ends at the condition's time-out with everything it started, the
other assets of the file are not held up by it, and a wait for the file's
turn longer than the waiter's own time-out is logged."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time

from serve_projects import API, check, conditions, duckdb, duckdb_connection, sync, write
from serve_runner import ServeProcess

# Minutes of work for the program (2e10 products), so a test that waited for
# it to end fails on its own time bounds long before it would.
RUNAWAY = "SELECT sum(a.range * b.range) > 0 AS busy FROM range(100000) a, range(200000) b"
TURN_WARNING = "waiting for a DuckDB file's turn"


def sql(name, query, timeout, interval="1s"):
    return {"name": name, "type": "SQL", "query": query, "timeout": timeout, "interval": interval}


def command(name, run, timeout, interval="1s"):
    return {"name": name, "type": "Command", "run": run, "timeout": timeout, "interval": interval}


def on_file(name, *items, sync_script="true", sync_timeout=None):
    """Asset `name` on the connection "wh" (wh.duckdb), with these conditions and its own Sync."""
    spec = {"connection": "wh", "onDrift": [{"conditions": f"{name}-checks", "sync": f"{name}-sync"}]}
    return [conditions(f"{name}-checks", *items), sync(f"{name}-sync", sync_script, sync_timeout),
            API + f"kind: Asset\nmetadata:\n  name: {name}\nspec: {json.dumps(spec)}\n"]


def project(tmp_path, *assets):
    write(tmp_path, [duckdb_connection("wh", "wh.duckdb"), *assets])
    duckdb(tmp_path / "wh.duckdb", "CHECKPOINT")


def file_key(tmp_path):
    return str((tmp_path / "wh.duckdb").resolve())


def alive_with(text):
    """Pids of live (not zombie) processes whose command line holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if text in cmdline and stat[stat.rindex(")") + 2] != "Z":
            found.append(int(entry))
    return found


def gone(text, within=5.0):
    deadline = time.monotonic() + within
    while alive_with(text):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def evaluate_all(tmp_path, env=None):
    """evaluate_all on the whole project in a process of its own with warnings
    logged: (its outcome, its seconds, its log lines). The process ends with
    the call, so a program left running past it would be killed at its end:
    the test looks at the programs before that."""
    code = textwrap.dedent("""\
        import sys, time, _vesk_core as m
        m.init_log()
        m.compile_assets('resources', 'target')
        start = time.monotonic()
        try:
            out = 'OK ' + m.evaluate_all('target', [])
        except RuntimeError as e:
            out = 'ERR ' + str(e)
        print(time.monotonic() - start, flush=True)
        print(out, flush=True)
        sys.stdin.readline()
        """)
    full_env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1", VESK_LOG_LEVEL="warn", **(env or {}))
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=full_env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seconds = float(proc.stdout.readline() or "nan")
        outcome = proc.stdout.readline().strip()
        # The call has returned; the host still lives.
        evaluate_all.still_running = {marker: alive_with(marker) for marker in evaluate_all.markers}
        proc.stdin.write("\n")
        proc.stdin.flush()
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    return outcome, seconds, err.splitlines()


evaluate_all.markers = []


def test_a_runaway_query_ends_at_its_time_out_and_holds_no_other_asset_of_the_file(tmp_path):
    # The runaway reads the file; the other asset's commands need it alone.
    # The call fails with the query's time-out, about when that time-out
    # says, and the program is gone by then.
    marker = f"runaway-{random.getrandbits(40):x}"
    evaluate_all.markers = [marker]
    project(tmp_path,
            on_file("runaway", sql("q", f"/* {marker} */ {RUNAWAY}", "1s")),
            on_file("other", command("c5", ["true"], "5s"), command("c2", ["sh", "-c", "exit 0"], "2s")))
    outcome, seconds, _ = evaluate_all(tmp_path)
    assert outcome == "ERR condition 'q' timed out after 1s"
    assert seconds < 12, seconds
    assert evaluate_all.still_running[marker] == [], "the program outlived the call"


def test_the_program_ends_with_everything_it_started(tmp_path):
    # A `duckdb` on PATH that starts a helper of its own before it runs the
    # real program: at the time-out both end.
    real = shutil.which("duckdb")
    helper = f"{random.randint(20000, 29999)}.{random.randint(100, 999)}"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "duckdb").write_text(f"#!/bin/sh\nsleep {helper} &\nexec '{real}' \"$@\"\n")
    (bin_dir / "duckdb").chmod(0o755)
    marker = f"runaway-{random.getrandbits(40):x}"
    evaluate_all.markers = [marker, f"sleep {helper}"]
    project(tmp_path, on_file("runaway", sql("q", f"/* {marker} */ {RUNAWAY}", "1s")))
    outcome, seconds, _ = evaluate_all(tmp_path, env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
    assert outcome == "ERR condition 'q' timed out after 1s"
    assert seconds < 12, seconds
    assert evaluate_all.still_running[marker] == [], "the program outlived the call"
    assert evaluate_all.still_running[f"sleep {helper}"] == [], "what the program started outlived the call"


def test_serve_evaluates_the_other_assets_of_the_file_while_a_query_runs_away(tmp_path):
    marker = f"runaway-{random.getrandbits(40):x}"
    project(tmp_path,
            on_file("runaway", sql("q", f"/* {marker} */ {RUNAWAY}", "1s")),
            on_file("other", command("c", ["true"], "2s")))
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        failed = proc.wait_for("evaluation failed", asset="runaway", timeout=30)
        assert failed.fields["error"] == "condition 'q' timed out after 1s"
        # The other asset is evaluated again and again meanwhile, and the
        # runaway's program is gone.
        proc.wait_for("evaluated", asset="other", ready="true", count=3, timeout=20)
        assert gone(marker), proc.describe()
        assert proc.find("evaluation failed", asset="other") == [], proc.describe()
        assert proc.stop(signal.SIGINT) == 0
    assert alive_with(marker) == []


def test_a_wait_for_the_file_longer_than_the_waiters_time_out_is_logged(tmp_path):
    # "holder" holds the file alone for 3 s at a time (a command on the file,
    # with a long time-out of its own). An SQL condition and a command with
    # 1 s time-outs wait for it longer than that, each time: each is warned
    # about, and neither fails, since the wait is not part of its time-out.
    # An SQL condition whose time-out is longer than the waits is not.
    project(tmp_path,
            on_file("holder", command("h", ["sleep", "3"], "60s")),
            on_file("hasty-sql", sql("s", "SELECT TRUE", "1s")),
            on_file("hasty-command", command("c", ["true"], "1s")),
            on_file("patient", sql("p", "SELECT TRUE", "60s")))
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        for name in ("hasty-sql", "hasty-command"):
            warned = proc.wait_for(TURN_WARNING, asset=name, timeout=40)
            assert warned.level == "WARN"
            assert warned.fields == {"asset": name, "path": file_key(tmp_path)}
            proc.wait_for("evaluated", asset=name, ready="true", timeout=20, after=warned.index)
        proc.wait_for("evaluated", asset="patient", ready="true", count=2, timeout=20)
        assert proc.stop(signal.SIGINT) == 0
    assert [e for e in proc.find("evaluation failed")] == [], proc.describe()
    assert proc.find(TURN_WARNING, asset="patient") == [], proc.describe()
    assert proc.find(TURN_WARNING, asset="holder") == [], proc.describe()
