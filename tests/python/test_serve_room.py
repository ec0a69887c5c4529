"""The room for children in serve, with a low open-file soft limit (64:
descriptors for 28 of children, 9 steps at once) or the usual one (1,024):
work that runs long, commands left running at their time-out and other
assets' steps never make a healthy asset time out, never hold a sync or the
stop, and never take the descriptors that locks, readiness and the log
database need."""
import os
import signal
import time

from serve_projects import asset, command_asset, conditions, duckdb_connection, sql_check, sync, write
from serve_runner import ServeProcess

def nofile(soft):
    return ("import resource; "
            f"resource.setrlimit(resource.RLIMIT_NOFILE, ({soft}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))")


LIMIT = nofile(64)


def test_long_syncs_of_drifted_assets_do_not_time_out_healthy_ones(tmp_path):
    # 40 drifted assets whose syncs sleep 4 s: each step holds three
    # descriptors, 120 in all, where a limit of 64 leaves children 28. They
    # wait their turn, and the healthy assets' 0.3 s checks, due every second
    # with a 2 s time-out, are never reported timed out, nor synced.
    drifted = [command_asset(f"d{i:02d}", "test -e never", "sleep 4", interval="1h") for i in range(40)]
    healthy = [command_asset(f"h{i}", "sleep 0.3", "touch synced_h%d" % i, interval="1s", timeout="2s")
               for i in range(4)]
    write(tmp_path, drifted + healthy)
    with ServeProcess(tmp_path, prelude=LIMIT) as proc:
        proc.wait_started()
        proc.wait_for("sync completed", asset="d00", timeout=30)
        for i in range(4):
            proc.wait_for("evaluated", asset=f"h{i}", ready="true", count=3, timeout=30)
        failed = [e for e in proc.find("evaluation failed") if e.fields.get("asset", "").startswith("h")]
        assert failed == [], proc.describe()
        assert proc.stop(signal.SIGINT) == 0
    assert not list(tmp_path.glob("synced_h*"))
    assert proc.find("sync failed") == [], proc.describe()
    assert "Too many open files" not in proc.log(), proc.describe()


def test_commands_left_running_at_their_time_out_hold_no_sync_nor_the_stop(tmp_path):
    # 12 assets whose checks run on for a minute past their 1 s time-out;
    # a drifted asset's sync still runs, and one Ctrl-C ends serve.
    hung = [command_asset(f"hung{i:02d}", "sleep 60", "true", interval="1s", timeout="1s") for i in range(12)]
    write(tmp_path, hung + [command_asset("fix", "test -e fixed", "touch fixed", interval="1s", timeout="5s")])
    with ServeProcess(tmp_path, prelude=LIMIT) as proc:
        proc.wait_started()
        proc.wait_for("evaluation failed", asset="hung00", timeout=30)
        time.sleep(1.5)  # the next round of hung checks leaves more running
        proc.wait_for("sync completed", asset="fix", timeout=15)
        proc.wait_for("evaluated", asset="fix", ready="true", timeout=15)
        started = time.monotonic()
        assert proc.stop(signal.SIGINT, timeout=20) == 0
        assert time.monotonic() - started < 10


def test_duckdb_assets_past_the_descriptors_wait_and_stop_cleanly(tmp_path):
    # 500 assets, each on a DuckDB file of its own, whose queries take 3 s:
    # each running program holds three descriptors, and under the usual limit
    # of 1,024 the table filled; evaluations failed (each asking for a sync of
    # a healthy asset), and locks and readiness could not be written. They
    # wait their turn instead.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "duckdb").write_text("#!/bin/sh\nsleep 3\necho '[{\"v\": true}]'\n")
    (bin_dir / "duckdb").chmod(0o755)
    names = [f"a{i}" for i in range(500)]
    docs = []
    for name in names:
        docs += [duckdb_connection(f"{name}-wh", f"{name}.duckdb"),
                 conditions(f"{name}-checks", sql_check("q", "SELECT TRUE AS v", interval="1s")),
                 sync(f"{name}-sync", f"touch synced_{name}"),
                 asset(name, f"{name}-checks", f"{name}-sync", connection=f"{name}-wh")]
    write(tmp_path, docs)
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    with ServeProcess(tmp_path, env=env, prelude=nofile(1024)) as proc:
        proc.wait_started()
        for name in names:
            proc.wait_for_any(["evaluated", "evaluation failed"], asset=name, timeout=60)
        assert proc.stop(signal.SIGINT) == 0
    assert "Too many open files" not in proc.log(), proc.describe()
    assert proc.find("evaluation failed") == [], proc.describe()
    assert not list(tmp_path.glob("synced_*"))
    saved = {p.stem for p in (tmp_path / "state" / "readiness").glob("*.json")}
    assert saved >= set(names), sorted(set(names) - saved)[:10]
