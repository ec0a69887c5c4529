"""What happens to a sync or an evaluation when its host misbehaves: a second
host while a long sync still runs, a host killed outright, a host interrupted
with Ctrl-C. Every host is a Python process of its own."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from manifests import asset, command_sync, conditions, documents
from test_sync_lock import project_text, setup


def processes_with(marker):
    """Pids of live processes whose command line holds `marker` (zombies excluded)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker in cmdline and state != "Z" and "pytest" not in cmdline:
            found.append(int(entry))
    return found


def wait_until(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def lock_names(tmp_path):
    locks = tmp_path / "state" / "locks"
    return sorted(p.name for p in locks.iterdir()) if locks.exists() else []


EXECUTE = """
import sys, _vesk_core as m
print("READY", flush=True)
try:
    print("OK", m.execute_sync_proposal(open("proposal.json").read(), "sync"), flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
except RuntimeError as e:
    print("ERR", e, flush=True)
"""


def start_host(tmp_path, env, code=EXECUTE):
    return subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_a_sync_longer_than_the_lock_ttl_never_runs_twice(tmp_path):
    runs = tmp_path / "runs"
    step = ["sh", "-c", f"echo start >> {runs}; sleep 7; echo end >> {runs}"]
    env = setup(tmp_path, project_text(step))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\nlockTtlSeconds: 2\n")
    first = start_host(tmp_path, env)
    assert wait_until(lambda: runs.exists(), 30)
    time.sleep(4.5)  # well past lockTtlSeconds
    second = start_host(tmp_path, env)
    outs = [p.communicate(timeout=120)[0] for p in (first, second)]
    assert "OK " in outs[0], outs
    assert "ERR failed to acquire sync lock for asset 'orders'" in outs[1], outs
    assert runs.read_text() == "start\nend\n"
    assert lock_names(tmp_path) == [".guard"]


@pytest.mark.parametrize("shape", ["direct", "shell"])
def test_a_killed_host_leaves_no_step_running(tmp_path, shape):
    marker = "30.2718" if shape == "direct" else "30.3141"
    step = ["sleep", marker] if shape == "direct" else ["sh", "-c", f"sleep {marker}; echo done"]
    env = setup(tmp_path, project_text(step))
    host = start_host(tmp_path, env)
    assert wait_until(lambda: processes_with(f"sleep {marker}"), 30), "the step never started"
    host.kill()  # SIGKILL: no handler runs
    host.wait(timeout=30)
    assert wait_until(lambda: not processes_with(f"sleep {marker}"), 5), processes_with(f"sleep {marker}")
    # The dead host's lock stays until it expires; once it is gone a new sync
    # of the asset runs, and nothing of the dead one runs beside it.
    assert "orders.lock" in lock_names(tmp_path)
    (tmp_path / "state" / "locks" / "orders.lock").unlink()
    (tmp_path / "resources" / "all.yaml").write_text(project_text(["true"]))
    code = (
        "import json, _vesk_core as m\n"
        "m.compile_assets('resources', 'target')\n"
        "open('proposal.json', 'w').write(json.dumps(json.loads(m.propose_sync('target', [], 'sync'))[0]))\n"
    )
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True, timeout=120)
    out = subprocess.run([sys.executable, "-c", EXECUTE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120).stdout
    assert "OK " in out and json.loads(out.split("OK ", 1)[1])["success"] is True, out
    assert not processes_with(f"sleep {marker}")
    assert lock_names(tmp_path) == [".guard"] or lock_names(tmp_path) == []


def interrupt_once_running(host, command):
    """Ctrl-C to `host` once `command` runs: the host raises KeyboardInterrupt
    within a second and `command` is gone."""
    assert wait_until(lambda: processes_with(command), 30), f"{command} never started"
    sent = time.monotonic()
    host.send_signal(signal.SIGINT)
    out, err = host.communicate(timeout=30)
    took = time.monotonic() - sent
    assert "INTERRUPTED" in out, (out, err)
    assert took < 1.5, took
    assert wait_until(lambda: not processes_with(command), 2), processes_with(command)


def test_ctrl_c_ends_a_sync_at_once_and_cleans_up(tmp_path):
    marker = "30.1414"
    env = setup(tmp_path, project_text(["sh", "-c", f"sleep {marker}; echo done"]))
    interrupt_once_running(start_host(tmp_path, env), f"sleep {marker}")
    assert lock_names(tmp_path) == [".guard"]


EVALUATE = """
import _vesk_core as m
print("READY", flush=True)
try:
    m.evaluate_all("target", [])
    print("DONE", flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
"""

SLOW_CONDITION = documents(
    asset("orders", connection=None),
    conditions('- name: slow\n  type: Command\n  run: ["sleep", "30.5772"]\n'),
    command_sync())


def test_ctrl_c_ends_an_evaluation_at_once_and_kills_its_commands(tmp_path):
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(SLOW_CONDITION)
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1")
    subprocess.run([sys.executable, "-c", "import _vesk_core as m; m.compile_assets('resources', 'target')"],
                   cwd=tmp_path, env=env, check=True, timeout=120)
    interrupt_once_running(start_host(tmp_path, env, EVALUATE), "sleep 30.5772")
    assert not (tmp_path / "state" / "cache" / "evaluate" / "orders.json").exists()


def test_a_killed_host_leaves_nothing_of_many_conditions_running(tmp_path):
    """64 conditions run at once, each a shell whose sleep stays in its group
    when the shell dies with the host: every group is killed once the host is
    gone, however many were running."""
    marker = "30.7392"
    count = 64
    docs = [SLOW_CONDITION.split("---\n", 1)[1].replace(
        '    run: ["sleep", "30.5772"]\n', f'    run: ["sh", "-c", "sleep {marker} & wait"]\n')]
    docs += [f"apiVersion: vesk.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: a{i}\nspec:\n"
             f"  onDrift:\n    - conditions: checks\n      sync: s\n" for i in range(count)]
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text("---\n".join(docs))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1")
    subprocess.run([sys.executable, "-c", "import _vesk_core as m; m.compile_assets('resources', 'target')"],
                   cwd=tmp_path, env=env, check=True, timeout=120)
    host = start_host(tmp_path, env, EVALUATE)
    try:
        def groups():
            return {group_of(pid) for pid in processes_with(f"sleep {marker}")}

        assert wait_until(lambda: len(groups()) == count, 60), len(groups())
        assert host.pid not in groups()
        host.kill()  # SIGKILL: no handler runs
        host.wait(timeout=30)
        assert wait_until(lambda: not processes_with(f"sleep {marker}"), 5), processes_with(f"sleep {marker}")
    finally:
        host.kill()
        kill_marked(f"sleep {marker}")


def test_two_hosts_evaluate_one_duckdb_file_side_by_side(tmp_path):
    """Conditions open the file read-only, so two processes read it at once."""
    docs = ["apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: wh\nspec:\n  type: duckdb\n"
            "  path: wh.duckdb\n",
            "apiVersion: vesk.dev/v1alpha1\nkind: Conditions\nmetadata:\n  name: has-rows\nspec:\n"
            "  - name: rows\n    type: SQL\n    query: \"SELECT count(*) > 0 FROM t\"\n",
            "apiVersion: vesk.dev/v1alpha1\nkind: Sync\nmetadata:\n  name: s\nspec:\n  run:\n    type: Command\n"
            "    args: [\"true\"]\n"]
    docs += [f"apiVersion: vesk.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: a{i}\nspec:\n  connection: wh\n"
             f"  onDrift:\n    - conditions: has-rows\n      sync: s\n" for i in range(20)]
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text("---\n".join(docs))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    subprocess.run(["duckdb", "-init", "/dev/null", "wh.duckdb", "CREATE TABLE t AS SELECT 1 AS id"], cwd=tmp_path,
                   check=True, timeout=60, capture_output=True)
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1")
    subprocess.run([sys.executable, "-c", "import _vesk_core as m; m.compile_assets('resources', 'target')"],
                   cwd=tmp_path, env=env, check=True, timeout=120)
    code = ("import json, _vesk_core as m\n"
            "r = json.loads(m.evaluate_all('target', []))\n"
            "print(len(r), all(a['ready'] for a in r))\n")
    hosts = [start_host(tmp_path, env, code) for _ in range(2)]
    outs = [h.communicate(timeout=120) for h in hosts]
    assert [o[0].strip() for o in outs] == ["20 True", "20 True"], outs


# --- children that leave something behind, and children that read their input ---

def group_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[2])


def group_members(pgid):
    """Live processes of process group `pgid` (zombies excluded)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def kill_marked(marker):
    for pid in processes_with(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def condition_project(tmp_path, run, timeout=None, env_overrides=None):
    """One asset whose only condition runs `run`, compiled into target/."""
    timeout_line = f"    timeout: {timeout}\n" if timeout else ""
    text = SLOW_CONDITION.replace('    run: ["sleep", "30.5772"]\n', f"    run: {json.dumps(run)}\n{timeout_line}")
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(text)
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1", **(env_overrides or {}))
    subprocess.run([sys.executable, "-c", "import _vesk_core as m; m.compile_assets('resources', 'target')"],
                   cwd=tmp_path, env=env, check=True, timeout=120)
    return env


PROPOSE = """
import _vesk_core as m
print("READY", flush=True)
try:
    m.propose_sync("target", [], "sync")
    print("DONE", flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
"""


@pytest.mark.parametrize("call", ["evaluate_all", "propose_sync"])
def test_ctrl_c_during_a_condition_kills_its_whole_group(tmp_path, call):
    """The condition's shell is killed with what it started: the sleep would
    otherwise hold the host's output pipe open long after the host ended."""
    marker = {"evaluate_all": "30.6181", "propose_sync": "30.6182"}[call]
    env = condition_project(tmp_path, ["sh", "-c", f"sleep {marker}; echo done"])
    host = start_host(tmp_path, env, EVALUATE if call == "evaluate_all" else PROPOSE)
    assert wait_until(lambda: processes_with(f"sleep {marker}"), 30), "the condition never started"
    pgid = group_of(processes_with(f"sleep {marker}")[0])
    assert pgid != os.getpgrp() and pgid != host.pid
    try:
        interrupt_once_running(host, f"sleep {marker}")  # communicate(): the host's pipes closed in time
        assert wait_until(lambda: not group_members(pgid), 2), group_members(pgid)
    finally:
        kill_marked(f"sleep {marker}")


def test_ctrl_c_during_a_step_kills_its_whole_group(tmp_path):
    marker = "30.6183"
    env = setup(tmp_path, project_text(["sh", "-c", f"sleep {marker}; echo done"]))
    host = start_host(tmp_path, env)
    assert wait_until(lambda: processes_with(f"sleep {marker}"), 30), "the step never started"
    pgid = group_of(processes_with(f"sleep {marker}")[0])
    try:
        interrupt_once_running(host, f"sleep {marker}")
        assert wait_until(lambda: not group_members(pgid), 2), group_members(pgid)
    finally:
        kill_marked(f"sleep {marker}")


TIMED_EVALUATE = """
import json, sys, time, _vesk_core as m
start = time.monotonic()
try:
    r = json.loads(m.evaluate_all("target", []))
    result = r[0]["conditions"][0]["status"]
except RuntimeError as e:
    result = str(e)
print("DONE", json.dumps({"seconds": time.monotonic() - start, "result": result}), flush=True)
time.sleep(1)  # the host lives on a moment: what it left running is looked at meanwhile
"""


def run_until_done(tmp_path, env, code, stdin=subprocess.DEVNULL, preexec_fn=None, while_alive=None):
    """Runs a host and reads its output up to its DONE line: what a condition
    left running may hold the host's output open after the host has ended.
    `while_alive` is called once DONE is read, before the host ends."""
    host = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=env, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, preexec_fn=preexec_fn)
    lines = []
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            line = host.stdout.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
            if line.startswith("DONE "):
                if while_alive:
                    while_alive()
                host.wait(timeout=30)
                return lines[:-1], json.loads(line[5:])
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    raise AssertionError(f"the host never finished: {lines}")


def test_a_condition_is_done_when_its_process_exits(tmp_path):
    marker = "20.6184"
    env = condition_project(tmp_path, ["sh", "-c", f"sleep {marker} & echo started"], timeout="10s")
    running = []
    try:
        printed, done = run_until_done(tmp_path, env, TIMED_EVALUATE,
                                       while_alive=lambda: running.extend(processes_with(f"sleep {marker}")))
        assert done["result"] == {"state": "ready"}, done
        assert done["seconds"] < 2, done
        assert "started" in printed, printed
        assert running, "what the condition left running was killed"
    finally:
        kill_marked(f"sleep {marker}")


def test_a_condition_time_out_returns_at_the_deadline_and_leaves_the_command(tmp_path):
    """The grandchild holds the host's output, the shell waits for it: the
    evaluation ends at the time-out, and neither process is signalled."""
    marker = "30.6185"
    env = condition_project(tmp_path, ["sh", "-c", f"sleep {marker} & sleep {marker}; echo after"], timeout="2s")
    running = []
    try:
        _, done = run_until_done(tmp_path, env, TIMED_EVALUATE,
                                 while_alive=lambda: running.extend(processes_with(f"sleep {marker}")))
        assert done["result"] == "condition 'slow' timed out after 2s", done
        assert 1.9 < done["seconds"] < 3, done
        assert len(running) == 3, "the command was stopped at its time-out"  # the shell and both sleeps
    finally:
        kill_marked(f"sleep {marker}")


def controlling_terminal():
    """In the child: a session of its own whose controlling terminal is its
    standard input, as a shell gives a program run in the foreground."""
    import fcntl
    import termios
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


@pytest.mark.parametrize("stdin", ["open-pipe", "terminal"])
def test_a_condition_that_reads_standard_input_does_not_stop(tmp_path, stdin):
    """A pipe nobody writes to would block it for ever; a terminal would stop
    it (a process group of its own reading its terminal gets SIGTTIN)."""
    import pty
    env = condition_project(tmp_path, ["sh", "-c", "cat; echo read-all"], timeout="20s")
    if stdin == "open-pipe":
        reader, writer = os.pipe()
        kwargs = {"stdin": reader}
    else:
        writer, reader = pty.openpty()
        kwargs = {"stdin": reader, "preexec_fn": controlling_terminal}
    try:
        printed, done = run_until_done(tmp_path, env, TIMED_EVALUATE, **kwargs)
    finally:
        os.close(reader)
        os.close(writer)
    assert done["result"] == {"state": "ready"}, done
    assert done["seconds"] < 5, done
    assert "read-all" in printed


STEP_TIMED = """
import json, time, _vesk_core as m
start = time.monotonic()
try:
    r = json.loads(m.execute_sync_proposal(open("proposal.json").read(), "sync"))
    result = {"success": r["success"], "stdout": r["stages"][0]["stdout"]}
except RuntimeError as e:
    result = str(e)
print("DONE", json.dumps({"seconds": time.monotonic() - start, "result": result}), flush=True)
time.sleep(1)
"""


def test_a_step_is_done_when_its_process_exits(tmp_path):
    marker = "20.6186"
    env = setup(tmp_path, project_text(["sh", "-c", f"sleep {marker} & echo started"], timeout="5s"))
    running = []
    try:
        _, done = run_until_done(tmp_path, env, STEP_TIMED,
                                 while_alive=lambda: running.extend(processes_with(f"sleep {marker}")))
        assert done["result"] == {"success": True, "stdout": "started\n"}, done
        assert done["seconds"] < 2, done
        assert running, "what the step left running was killed"
    finally:
        kill_marked(f"sleep {marker}")


# --- a dbt compile that never ends ---

def never_ending_dbt(tmp_path, marker):
    """A `dbt` first on PATH that starts a child and never ends; the project's
    one Origin makes compilation run it."""
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text(f"#!/bin/sh\nsleep {marker}\necho done\n")
    (bin_dir / "dbt").chmod(0o755)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "origin.yaml").write_text(
        "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: shop\nspec:\n  type: DBT\n"
        "  connection: nowhere\n  projectDir: shop\n")
    return dict(os.environ, HOME=str(tmp_path), NO_COLOR="1", PATH=f"{bin_dir}:{os.environ['PATH']}")


COMPILE = """
import _vesk_core as m
print("READY", flush=True)
try:
    m.compile_assets("resources", "target")
    print("DONE", flush=True)
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
"""


def test_ctrl_c_during_dbt_compile_ends_compile_assets_and_kills_dbt(tmp_path):
    marker = "41.6187"
    env = never_ending_dbt(tmp_path, marker)
    host = start_host(tmp_path, env, COMPILE)
    try:
        assert wait_until(lambda: processes_with(f"sleep {marker}"), 30), "dbt never started"
        sent = time.monotonic()
        host.send_signal(signal.SIGINT)
        out, err = host.communicate(timeout=30)
        assert "INTERRUPTED" in out, (out, err)
        assert time.monotonic() - sent < 1, "KeyboardInterrupt came late"
        assert wait_until(lambda: not processes_with(f"sleep {marker}"), 2), "dbt's child lives on"
        assert not processes_with(str(tmp_path / "fakebin" / "dbt")), "dbt lives on"
        assert not (tmp_path / "target").exists()
    finally:
        kill_marked(f"sleep {marker}")


# --- what a command left running ends with its host ---

LEFT_BEHIND = """
import sys, _vesk_core as m
if sys.argv[1] == "condition":
    m.evaluate_all("target", [])
else:
    m.execute_sync_proposal(open("proposal.json").read(), "sync")
print("DONE", flush=True)
sys.stdin.readline()  # lives on until its input ends
"""


def leaving_behind(tmp_path, kind, marker):
    """A project whose Command condition or sync step starts a sleep in the
    background and exits at once."""
    run = ["sh", "-c", f"sleep {marker} & true"]
    return condition_project(tmp_path, run) if kind == "condition" else setup(tmp_path, project_text(run))


@pytest.mark.parametrize("kind", ["condition", "step"])
@pytest.mark.parametrize("end", ["SIGKILL", "exit"])
def test_what_a_command_left_running_ends_with_its_host(tmp_path, kind, end):
    """The command is done and the call returned; what it left in its group
    runs on while the host lives, and ends with the host, however it ends."""
    marker = {("condition", "SIGKILL"): "97.1231", ("condition", "exit"): "97.1232",
              ("step", "SIGKILL"): "97.1233", ("step", "exit"): "97.1234"}[(kind, end)]
    env = leaving_behind(tmp_path, kind, marker)
    host = subprocess.Popen([sys.executable, "-c", LEFT_BEHIND, kind], cwd=tmp_path, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert host.stdout.readline() == "DONE\n"
        assert wait_until(lambda: processes_with(f"sleep {marker}"), 5), "the command left nothing running"
        time.sleep(1.5)  # the host looks at the group meanwhile
        assert processes_with(f"sleep {marker}"), "what the command left running was killed while the host lived"
        if end == "SIGKILL":
            host.kill()  # no handler runs
        else:
            host.stdin.close()  # the host returns from its script and exits
        assert host.wait(timeout=30) == (-signal.SIGKILL if end == "SIGKILL" else 0)
        assert wait_until(lambda: not processes_with(f"sleep {marker}"), 5), \
            f"left running after the host ended: {processes_with(f'sleep {marker}')}"
    finally:
        host.kill()
        kill_marked(f"sleep {marker}")


def test_a_host_run_with_captured_output_returns_when_it_ends(tmp_path):
    """What the condition left running holds the host's output; it ends with
    the host, so a caller reading that output to its end is not held."""
    marker = "25.1235"
    env = leaving_behind(tmp_path, "condition", marker)
    started = time.monotonic()
    try:
        done = subprocess.run([sys.executable, "-c", LEFT_BEHIND, "condition"], cwd=tmp_path, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        took = time.monotonic() - started
    finally:
        kill_marked(f"sleep {marker}")
    assert done.returncode == 0 and done.stdout == "DONE\n", done
    assert took < 10, f"the caller was held {took:.1f} s after the host ended"
