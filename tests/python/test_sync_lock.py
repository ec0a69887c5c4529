"""Two processes executing the same proposal: the asset's lock lets exactly one
run; a step time-out leaves neither a lock nor a process behind."""
import json
import os
import subprocess
import sys

from manifests import asset, conditions, document, documents


def project_text(step_args, timeout=None):
    timeout_line = f"  timeout: {timeout}\n" if timeout else ""
    return documents(
        asset("orders", connection=None, sync="slow-sync"),
        conditions('- name: never\n  type: Command\n  run: ["false"]\n'),
        document("Sync", "slow-sync", f"run:\n  type: Command\n  args: {json.dumps(step_args)}\n{timeout_line}"))


EXECUTE = """
import sys, _vesk_core as m
try:
    print("OK", m.execute_sync_proposal(open("proposal.json").read(), "sync"))
except RuntimeError as e:
    print("ERR", e)
"""


def setup(tmp_path, text):
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(text)
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1")
    code = (
        "import json, _vesk_core as m\n"
        "m.compile_assets('resources', 'target')\n"
        "open('proposal.json', 'w').write(json.dumps(json.loads(m.propose_sync('target', [], 'sync'))[0]))\n"
    )
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True, timeout=120)
    return env


def test_two_processes_one_lock(tmp_path):
    env = setup(tmp_path, project_text(["sleep", "2"]))
    procs = [subprocess.Popen([sys.executable, "-c", EXECUTE], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outs = [p.communicate(timeout=120)[0].strip() for p in procs]
    ok = [o for o in outs if o.startswith("OK ")]
    failed = [o for o in outs if o.startswith("ERR ")]
    assert len(ok) == 1 and len(failed) == 1, outs
    assert failed[0] == "ERR failed to acquire sync lock for asset 'orders'"
    assert json.loads(ok[0][3:])["success"] is True
    assert [p.name for p in (tmp_path / "state" / "locks").iterdir()] == [".guard"]


def test_step_time_out_leaves_no_lock_and_no_process(tmp_path):
    marker = "31.4159"  # a sleep length no other process uses
    env = setup(tmp_path, project_text(["sh", "-c", f"sleep {marker} & sleep {marker}"], timeout="1s"))
    out = subprocess.run([sys.executable, "-c", EXECUTE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120).stdout.strip()
    assert out == "ERR sync step 'run' timed out after 1s"
    assert [p.name for p in (tmp_path / "state" / "locks").iterdir()] == [".guard"]
    left = subprocess.run(["pgrep", "-f", f"sleep {marker}"], capture_output=True, text=True).stdout
    assert left == "", f"processes left behind: {left}"
