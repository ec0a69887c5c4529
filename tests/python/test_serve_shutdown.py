"""serve's last waits, end to end: the final export and the notifications
still queued never hold the host. A silent Slack is waited for a bounded time;
a signal after the controllers stopped ends the final export (its children
killed, its transfers aborted, its watermarks left where they were) and the
wait for notifications at once. A signal at any step of the start or the stop
is taken."""
import json
import os
import shutil
import signal
import sqlite3
import stat
import time
import urllib.parse
import urllib.request

import pytest

from google_fakes import BIGQUERY_SCOPE, google_token_server  # noqa: F401  (the fixture)
from object_store_peers import FAKES, start, stop
from serve_projects import (EXPORT_ASSETS, asset, command_asset, conditions, duckdb, held_lock, log_rows, sync,
                            write)
from serve_runner import ServeProcess, children_of, in_project, processes_running
from warehouse_fakes import TOKEN as BQ_TOKEN
from warehouse_fakes import BIGQUERY_EXPORT_RESOURCES, EVALUATE_COLUMNS, BigQueryStandIn

RECEIVED = "received Ctrl-C, shutting down..."
INTERRUPTED = "shutdown interrupted"
TOKEN = "xoxb-shutdown-test-token"


def tree(directory):
    """Every file under `directory` with its content."""
    if not directory.exists():
        return {}
    return {str(p.relative_to(directory)): p.read_bytes() for p in sorted(directory.rglob("*")) if p.is_file()}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent's wait is missing.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# ---- a slow warehouse during the final export -------------------------------------------------

SLOW_DUCKDB = """#!{python}
# The real duckdb, except that the load of a staging table first sleeps: a
# warehouse that holds the final export. One process throughout (exec).
import os, sys, time
if any("_staging_" in a for a in sys.argv[1:]):
    with open({marker!r}, "w") as f:
        f.write(str(os.getpid()))
    time.sleep(60)
os.execv({real!r}, [{real!r}] + sys.argv[1:])
"""


def slow_warehouse(directory):
    """A directory whose `duckdb` sleeps on a staging load; the marker names its pid."""
    real = shutil.which("duckdb")
    assert real, "the duckdb program is on PATH"
    bin_dir = directory / "slowbin"
    bin_dir.mkdir()
    wrapper = bin_dir / "duckdb"
    marker = directory / "slow-load.pid"
    wrapper.write_text(SLOW_DUCKDB.format(python=shutil.which("python3"), marker=str(marker), real=real))
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR)
    return bin_dir, marker


@pytest.mark.parametrize("second", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_a_slow_final_export_ends_it(tmp_path, second):
    write(tmp_path, [command_asset("a", "true", "true")], export=True)
    bin_dir, marker = slow_warehouse(tmp_path)
    env = {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"}
    watermarks = tmp_path / "state" / "watermarks"
    with ServeProcess(tmp_path, excludes=EXPORT_ASSETS, env=env) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="a", ready="true")
        before = tree(watermarks)
        proc.send(signal.SIGINT)
        proc.wait_for("running final export...")
        proc.wait_file(marker)
        while not marker.read_text():
            time.sleep(0.01)
        slow_pid = int(marker.read_text())
        assert alive(slow_pid)
        time.sleep(0.2)
        sent = time.monotonic()
        proc.send(second)
        if second == signal.SIGINT:
            line, returned = proc.wait_stdout(10)
            assert line == "returned None"
            # The host lives on: nothing of the export is left under it, and
            # its lock is free for the next export, which sends the rows again.
            assert [c for c in children_of(proc.pid) if "slowbin" in c[2] or "duckdb" in c[2]] == []
            assert tree(watermarks) == before
            later_export_resends(tmp_path)
            proc.release()
            assert proc.wait_exit(30) == 0
        else:
            # SIGTERM is handed on to the host once serve returned, as after any stop.
            assert proc.wait_exit(10) == -signal.SIGTERM
            returned = time.monotonic()
    assert returned - sent < 2.0, proc.describe()
    assert not alive(slow_pid), "the export's child is killed"
    warned = proc.find(INTERRUPTED)
    assert len(warned) == 1 and warned[0].level == "WARN"
    assert warned[0].index > proc.find("running final export...")[0].index
    assert not proc.find("export complete")
    if second == signal.SIGTERM:
        # Nothing was exported, so no watermark moved: a later export sends the rows again.
        assert tree(watermarks) == before
        later_export_resends(tmp_path)


def test_a_blocking_call_stuck_in_the_final_export_does_not_hold_the_return(tmp_path):
    # The watermark is a FIFO nobody writes to: reading it blocks for good, as
    # a hung network file system would. The call cannot be aborted; serve's
    # return does not wait for it.
    write(tmp_path, [command_asset("a", "true", "true")], export=True)
    watermarks = tmp_path / "state" / "watermarks"
    watermarks.mkdir(parents=True)
    fifo = watermarks / "evaluate_logs.json"
    os.mkfifo(fifo)
    with ServeProcess(tmp_path, excludes=EXPORT_ASSETS) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="a", ready="true")
        proc.send(signal.SIGINT)
        proc.wait_for("running final export...")
        time.sleep(0.5)
        assert not proc.stdout_lines
        sent = time.monotonic()
        proc.send(signal.SIGINT)
        line, returned = proc.wait_stdout(10)
        assert line == "returned None"
        assert returned - sent < 2.0, proc.describe()
        # The stuck call ends once the FIFO has a writer; the host is unharmed.
        with open(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK), "w") as f:
            f.write('{"last_rowid": 0}')
        time.sleep(0.3)
        proc.release()
        assert proc.wait_exit(30) == 0, proc.describe()
    assert len(proc.find(INTERRUPTED)) == 1


def later_export_resends(directory):
    out = json.loads(in_project(directory, "print(m.export_logs('evaluate_logs'))"))
    assert out[0]["table"] == "evaluate_logs" and out[0]["rows_exported"] > 0, out
    rows = duckdb(directory / "export.duckdb", "SELECT count(*) AS n FROM logs.evaluate_logs WHERE asset_name = 'a'",
                  read=True)
    assert rows[0]["n"] > 0


def test_every_later_signal_counts(tmp_path):
    # The second signal gives up on a long drain; the third still ends the final export.
    write(tmp_path, [command_asset("g", "test -f g.done", "touch g.started; exec sleep 6.375")], export=True)
    bin_dir, marker = slow_warehouse(tmp_path)
    env = {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}"}
    with ServeProcess(tmp_path, excludes=EXPORT_ASSETS, env=env) as proc:
        proc.wait_started()
        proc.wait_file(tmp_path / "g.started")
        proc.send(signal.SIGINT)
        proc.wait_for("waiting for in-flight sync tasks to finish")
        proc.send(signal.SIGINT)
        proc.wait_for("running final export...", timeout=5)
        proc.wait_file(marker)
        while not marker.read_text():
            time.sleep(0.01)
        slow_pid = int(marker.read_text())
        time.sleep(0.2)
        sent = time.monotonic()
        proc.send(signal.SIGINT)
        line, returned = proc.wait_stdout(10)
        assert line == "returned None"
        proc.release()
        assert proc.wait_exit(30) == 0
    assert returned - sent < 2.0, proc.describe()
    assert not alive(slow_pid)
    assert processes_running("sleep 6.375") == []
    assert len(proc.find(INTERRUPTED)) == 1
    assert not (tmp_path / "g.done").exists()




def test_a_signal_during_a_slow_bigquery_load_ends_the_final_export(tmp_path, google_token_server):  # noqa: F811
    email = "vesk-export@acme-data.iam.gserviceaccount.com"
    tokens = google_token_server(service_accounts={email: BQ_TOKEN}, scope=BIGQUERY_SCOPE)
    keyfile = tokens.service_account_file(tmp_path / "sa.json", email)
    server = BigQueryStandIn(tmp_path)
    try:
        server.control("/_control/seed", {"datasets": ["logs", "analytics"], "sql": [
            f'CREATE TABLE "logs".evaluate_logs({", ".join(EVALUATE_COLUMNS)})']})
        write(tmp_path, [command_asset("a", "true", "true"), BIGQUERY_EXPORT_RESOURCES.format(keyfile=keyfile)])
        config = json.loads((tmp_path / "vesk.yaml").read_text())
        config["export"] = {"connection": "wh", "dataset": "logs", "interval": "30m"}
        (tmp_path / "vesk.yaml").write_text(json.dumps(config))
        # The load is answered only after 30 s.
        server.control("/_control/config", {"faults": [{"slow": 30, "on": "load"}]})
        watermarks = tmp_path / "state" / "watermarks"
        with ServeProcess(tmp_path, excludes=EXPORT_ASSETS, env={"BIGQUERY_EMULATOR_HOST": server.host}) as proc:
            proc.wait_started()
            proc.wait_for("evaluated", asset="a", ready="true")
            before = tree(watermarks)
            proc.send(signal.SIGINT)
            proc.wait_for("running final export...")
            time.sleep(1.5)  # the token is fetched, the load is sent and held
            assert not proc.stdout_lines, proc.describe()
            sent = time.monotonic()
            proc.send(signal.SIGINT)
            line, returned = proc.wait_stdout(10)
            assert line == "returned None"
            proc.release()
            assert proc.wait_exit(30) == 0, proc.describe()
        assert returned - sent < 2.0, proc.describe()
        assert len(proc.find(INTERRUPTED)) == 1
        assert not proc.find("export complete")
        # No MERGE ran and no watermark moved.
        assert server.control("/_control/stats")["queries"] == 0
        query = urllib.parse.urlencode({"dataset": "logs", "table": "evaluate_logs"})
        assert server.control(f"/_control/rows?{query}")["rows"] == []
        assert tree(watermarks) == before
    finally:
        server.stop()


def in_project(directory, code):
    import subprocess
    import sys
    env = dict(os.environ, HOME=str(directory), NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", "import json, _vesk_core as m\n" + code], cwd=directory, env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


# ---- a silent Slack ------------------------------------------------------------------------------


def failing_assets(count):
    """`count` assets whose evaluation fails once a second (never synced)."""
    docs = [conditions("e-checks", {"name": "probe", "type": "Command", "run": ["/nonexistent/vesk-probe"],
                                    "interval": "1s"}),
            sync("e-sync", "true")]
    docs += [asset(f"e{i}", "e-checks", "e-sync", auto_sync=False) for i in range(count)]
    return docs


def silent_slack(directory):
    slack, port = start([str(FAKES / "slack.py"), "--token", TOKEN], directory / "slack.port")
    base = f"http://127.0.0.1:{port}"
    script = json.dumps({"replies": [{"hang": 120}] * 500}).encode()
    urllib.request.urlopen(urllib.request.Request(base + "/_control/script", data=script, method="POST"),
                           timeout=10).read()
    return slack, {"SLACK_BOT_TOKEN": TOKEN, "VESK_SLACK_API_URL": base}


def test_a_silent_slack_holds_shutdown_ten_seconds_at_most(tmp_path):
    # 15 assets failing once a second for 10 s: far more notifications than may wait.
    write(tmp_path, failing_assets(15), notify={"slack": {"channel": "#data-ops"}})
    slack, env = silent_slack(tmp_path)
    try:
        with ServeProcess(tmp_path, env=env) as proc:
            proc.wait_started()
            proc.wait_for("evaluation failed", asset="e0")
            time.sleep(10)
            sent = time.monotonic()
            proc.send(signal.SIGINT)
            line, returned = proc.wait_stdout(30)
            assert line == "returned None"
            proc.release()
            assert proc.wait_exit(30) == 0
    finally:
        stop(slack)
    took = returned - sent
    assert 9.0 < took < 15.0, proc.describe()
    not_sent = proc.find("notifications not sent")
    assert len(not_sent) == 1 and not_sent[0].level == "WARN" and int(not_sent[0].fields["count"]) > 0
    assert not_sent[0].index > proc.find(RECEIVED)[0].index
    # The queue stayed bounded: drops were reported, not one line each.
    dropped = proc.find("notifications dropped")
    assert dropped and all(e.level == "WARN" for e in dropped)
    before_stop = [e for e in dropped if e.index < proc.find(RECEIVED)[0].index]
    assert len(before_stop) == 1, dropped
    assert sum(int(e.fields["count"]) for e in dropped) > 0
    assert not proc.find(INTERRUPTED)


def test_a_signal_ends_the_wait_for_a_silent_slack(tmp_path):
    write(tmp_path, failing_assets(3), notify={"slack": {"channel": "#data-ops"}})
    slack, env = silent_slack(tmp_path)
    try:
        with ServeProcess(tmp_path, env=env) as proc:
            proc.wait_started()
            proc.wait_for("evaluation failed", asset="e0", count=2)
            proc.send(signal.SIGINT)
            proc.wait_for(RECEIVED)
            time.sleep(1.5)  # the controllers have stopped; serve waits for Slack
            assert not proc.stdout_lines
            sent = time.monotonic()
            proc.send(signal.SIGINT)
            line, returned = proc.wait_stdout(10)
            assert line == "returned None"
            time.sleep(0.5)
            proc.release()
            assert proc.wait_exit(30) == 0, proc.describe()
    finally:
        stop(slack)
    assert returned - sent < 2.0, proc.describe()
    assert len(proc.find(INTERRUPTED)) == 1
    not_sent = proc.find("notifications not sent")
    assert len(not_sent) == 1 and int(not_sent[0].fields["count"]) > 0


# ---- a signal at every step of the start and the stop ---------------------------------------------


class HeldLogDatabase:
    """The log database locked by another connection for as long as the test
    likes: the start, opening it between compiling and starting the
    controllers, waits for the lock (as every write waits, up to 5 s) until
    the test lets it go (see `let_go`)."""

    def __init__(self, directory):
        state = directory / "state"
        db = state / "logs.db"
        if not db.exists():
            in_project(directory, "m.init_workspace('.', 'state')")
        self.conn = sqlite3.connect(db, isolation_level=None)
        # Exclusive locking: not even a reader gets in while the lock is held.
        self.conn.execute("PRAGMA locking_mode=EXCLUSIVE")
        self.conn.execute("BEGIN EXCLUSIVE")
        self.conn.execute("CREATE TABLE IF NOT EXISTS held (x)")

    def let_go(self):
        if self.conn is not None:
            self.conn.execute("COMMIT")
            self.conn.close()
            self.conn = None


def taken(pid, timeout=10):
    """Waits until the process has taken the signals sent to it (none is
    pending), then a moment longer for serve's listener to have handled them."""
    deadline = time.monotonic() + timeout
    while True:
        with open(f"/proc/{pid}/status") as f:
            pending = [line.split()[1] for line in f if line.startswith(("ShdPnd:", "SigPnd:"))]
        if all(int(p, 16) == 0 for p in pending):
            break
        assert time.monotonic() < deadline, f"signals still pending: {pending}"
        time.sleep(0.01)
    time.sleep(0.3)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("step", ["compiled", "started", "drain"])
def test_a_signal_at_every_step_stops_serve(tmp_path, step, sig):
    # a is evaluated at once; for the drain, g's sync runs for a minute unless given up.
    documents = [command_asset("a", "true", "true")]
    if step == "drain":
        documents.append(command_asset("g", "test -f g.done", "touch g.started; exec sleep 61.5"))
    write(tmp_path, documents)
    held = HeldLogDatabase(tmp_path)
    with ServeProcess(tmp_path) as proc:
        if step == "compiled":
            # Between the end of compilation and the start of the controllers.
            proc.wait_for("compiled")
            proc.send(sig)
            taken(proc.pid)
            assert not proc.find(RECEIVED)
            sent = time.monotonic()
            held.let_go()
        else:
            held.let_go()
            proc.wait_started()
            if step == "drain":
                proc.wait_for("evaluated", asset="a", ready="true")
                proc.wait_file(tmp_path / "g.started")
                proc.send(signal.SIGINT)
                proc.wait_for("waiting for in-flight sync tasks to finish")
            sent = time.monotonic()
            proc.send(sig)
        if sig == signal.SIGINT:
            line, ended = proc.wait_stdout(10)
            assert line == "returned None", proc.describe()
            proc.release()
            assert proc.wait_exit(30) == 0, proc.describe()
        else:
            # SIGTERM is handed on to the host once serve returned.
            assert proc.wait_exit(10) == -signal.SIGTERM, proc.describe()
            ended = time.monotonic()
    assert ended - sent < 5.0, proc.describe()
    assert len(proc.find(RECEIVED)) == 1, proc.describe()
    assert proc.find("failed to persist readiness") == [], proc.describe()
    assert processes_running("sleep 61.5") == []
    if step == "drain":
        # What was evaluated before the stop is saved.
        assert (tmp_path / "state" / "readiness" / "a.json").read_text().strip() == "true"


# ---- a stop never waits for a sync that has not begun ----------------------------------------------

NOT_STARTED = "sync not started: shutting down"


def test_a_stop_ends_a_sync_waiting_for_another_hosts_lock(tmp_path):
    # Another host holds l's lock, tried every 20 s. A Ctrl-C while the sync
    # sleeps between its attempts ends it at once: it runs nothing, and
    # writes and sends nothing more.
    write(tmp_path, [command_asset("a", "true", "true"), command_asset("l", "test -f l.done", "touch l.ran l.done")],
          lockRetryIntervalSeconds=20, lockRetryMaxAttempts=3)
    held = held_lock(tmp_path, "l")
    before = held.read_text()
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="a", ready="true")
        proc.wait_for("lock held, waiting", asset="l", attempt="1")
        time.sleep(0.5)
        sent = time.monotonic()
        proc.send(signal.SIGINT)
        line, returned = proc.wait_stdout(90)
        assert line == "returned None", proc.describe()
        proc.release()
        assert proc.wait_exit(30) == 0, proc.describe()
    assert returned - sent < 5.0, proc.describe()
    assert not (tmp_path / "l.ran").exists()
    ended = proc.find(NOT_STARTED, asset="l")
    assert len(ended) == 1 and ended[0].level == "INFO", proc.describe()
    assert ended[0].index > proc.find(RECEIVED)[0].index
    for message in ("skipping sync, lock unavailable", "sync failed during shutdown", "sync completed"):
        assert not proc.find(message, asset="l"), proc.describe()
    # The row of the attempt before the stop, nothing after it.
    assert log_rows(tmp_path, "SELECT stage, sync_type FROM sync_logs WHERE asset_name = 'l'") == \
        [("lock_retry_1", "waiting")]
    assert held.read_text() == before
    readiness = tmp_path / "state" / "readiness"
    assert (readiness / "a.json").read_text().strip() == "true"
    assert (readiness / "l.json").read_text().strip() == "false"


# ---- a hang-up ------------------------------------------------------------------------------------

OWN_HUP = "own SIGHUP handler"
HUP_HOSTS = {
    "default": "import signal\nsignal.signal(signal.SIGHUP, signal.SIG_DFL)\n",
    "own handler": "import signal\nsignal.signal(signal.SIGHUP, lambda *_: print(%r, flush=True))\n" % OWN_HUP,
}


def wait_lines(proc, count, timeout=30):
    deadline = time.monotonic() + timeout
    while len(proc.stdout_lines) < count:
        assert time.monotonic() < deadline, proc.describe()
        time.sleep(0.02)


@pytest.mark.parametrize("host", list(HUP_HOSTS))
def test_a_hang_up_stops_serve_as_sigterm_does(tmp_path, host):
    # The terminal closes while a step runs: serve stops as it does on
    # SIGTERM (the step drained, its lock released, readiness saved, the
    # logs exported), then the host's own handling of the hang-up acts, as
    # it would have.
    write(tmp_path, [command_asset("a", "true", "true"),
                     command_asset("s", "test -f s.done", "touch s.began; sleep 1.5; touch s.done")], export=True)
    with ServeProcess(tmp_path, excludes=EXPORT_ASSETS, prelude=HUP_HOSTS[host]) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="a", ready="true")
        proc.wait_file(tmp_path / "s.began")
        proc.send(signal.SIGHUP)
        if host == "default":
            assert proc.wait_exit(30) == -signal.SIGHUP, proc.describe()
            assert proc.stdout_lines == []
        else:
            wait_lines(proc, 2)
            assert proc.stdout_lines == [OWN_HUP, "returned None"]
            # The host's handler is back for good: the next hang-up reaches it too.
            proc.send(signal.SIGHUP)
            wait_lines(proc, 3)
            assert proc.stdout_lines[2] == OWN_HUP
            proc.release()
            assert proc.wait_exit(30) == 0, proc.describe()
    assert len(proc.find(RECEIVED)) == 1, proc.describe()
    assert (tmp_path / "s.done").exists()
    assert not (tmp_path / "state" / "locks" / "s.lock").exists()
    assert (tmp_path / "state" / "readiness" / "a.json").read_text().strip() == "true"
    assert not proc.find("failed to persist readiness")
    exported = {e.fields["table"]: int(e.fields["rows"]) for e in proc.find("export complete")}
    assert exported.keys() == {"evaluate_logs", "sync_logs", "sync_evaluations"} and exported["sync_logs"] >= 1, \
        proc.describe()


def test_a_host_that_ignores_hang_ups_keeps_serving_through_one(tmp_path):
    # Started under nohup: a hang-up is nothing to the host, nor to serve,
    # and it is still ignored once serve returned.
    write(tmp_path, [command_asset("a", "true", "true")])
    prelude = "import signal\nsignal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
    with ServeProcess(tmp_path, prelude=prelude) as proc:
        proc.wait_started()
        first = proc.wait_for("evaluated", asset="a", ready="true")
        proc.send(signal.SIGHUP)
        proc.wait_for("evaluated", asset="a", ready="true", after=first.index, count=2)
        assert not proc.find(RECEIVED)
        proc.send(signal.SIGINT)
        line, _ = proc.wait_stdout(30)
        assert line == "returned None"
        proc.send(signal.SIGHUP)
        time.sleep(0.3)
        proc.release()
        assert proc.wait_exit(30) == 0, proc.describe()
    assert proc.stdout_lines == ["returned None"]
