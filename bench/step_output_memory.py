#!/usr/bin/env python3
"""Peak memory of a sync whose step prints N bytes, one-shot and under serve.

    PYTHONPATH=build/dev python3 bench/step_output_memory.py               # 100 and 400 MB
    PYTHONPATH=build/dev python3 bench/step_output_memory.py --sizes 50    # MB, comma-separated

Every measurement is a fresh host (a Python process) in a fresh project
directory. The step is `sh -c "head -c N /dev/zero | tr '\\0' x"`: N bytes of
plain text on standard output.

  one-shot  `execute_sync_proposal` of the asset, whose result carries the
            output (as JSON, then as a Python str that the host keeps). The
            host reads its own VmHWM (peak RSS) from /proc/self/status just
            before the call and just after it; the figure is the difference.
  serve     `serve` with the asset Ready until a file appears; once serve has
            settled, its VmHWM is read from outside, the file is made, and
            after "sync completed" and the re-evaluation VmHWM is read again
            once it has not moved for 2 s; the figure is the difference.
            Then SIGINT.

Each row gives the peak growth in MB and as a multiple of N.
"""
import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from serve_projects import asset, check, conditions, sync, write  # noqa: E402
from serve_runner import ServeProcess  # noqa: E402

MB = 1_000_000


def step_script(size):
    return f"head -c {size} /dev/zero | tr '\\0' x; touch synced"


def vm_hwm(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


ONE_SHOT = """
import json, sys, _vesk_core as m
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
proposal = open("proposal.json").read()
before = hwm()
result = m.execute_sync_proposal(proposal, "sync")
after = hwm()
ok = json.loads(result)["success"] if len(result) < 10_000 else '"success":true' in result[-200:]
print(json.dumps({"before": before, "after": after, "length": len(result), "ok": ok}))
"""


def one_shot(size):
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        write(work, [conditions("checks", check("c", "test -f synced")), sync("s", step_script(size)),
                     asset("big", "checks", "s")])
        env = dict(os.environ, HOME=str(work), NO_COLOR="1")
        prepare = ("import json, _vesk_core as m\n"
                   "m.compile_assets('resources', 'target')\n"
                   "open('proposal.json', 'w').write(json.dumps(json.loads(m.propose_sync('target', [], 'sync'))[0]))\n")
        subprocess.run([sys.executable, "-c", prepare], cwd=work, env=env, check=True, timeout=300)
        out = subprocess.run([sys.executable, "-c", ONE_SHOT], cwd=work, env=env, check=True, timeout=600,
                             capture_output=True, text=True)
        figures = json.loads(out.stdout.strip().splitlines()[-1])
        assert figures["ok"] and figures["length"] > size, figures
        return figures["after"] - figures["before"]


def under_serve(size):
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        write(work, [conditions("checks", check("c", "test ! -f go || test -f synced", interval="1s")),
                     sync("s", step_script(size)), asset("big", "checks", "s")])
        with ServeProcess(work) as proc:
            proc.wait_started(timeout=120)
            proc.wait_for("evaluated", asset="big", ready="true", timeout=60)
            time.sleep(1)
            before = vm_hwm(proc.pid)
            (work / "go").touch()
            proc.wait_for("sync completed", timeout=600)
            proc.wait_for("evaluated", asset="big", ready="true", count=2, timeout=120)
            # The sync's log (rows and stage files) is written meanwhile:
            # wait until the peak has not moved for 2 s.
            after = vm_hwm(proc.pid)
            settled = time.monotonic()
            while time.monotonic() - settled < 2:
                time.sleep(0.2)
                now = vm_hwm(proc.pid)
                if now != after:
                    after, settled = now, time.monotonic()
            proc.send(signal.SIGINT)
            proc.wait_stdout(120)
            proc.release()
            proc.wait_exit(120)
        return after - before


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="100,400", help="step output sizes in MB")
    parser.add_argument("--only", choices=["one-shot", "serve"])
    args = parser.parse_args()
    print(f"{'mode':<9} {'N (MB)':>7} {'peak growth (MB)':>17} {'x N':>6}")
    for mb in (int(s) for s in args.sizes.split(",")):
        size = mb * MB
        for mode, measure in (("one-shot", one_shot), ("serve", under_serve)):
            if args.only and args.only != mode:
                continue
            grown = measure(size)
            print(f"{mode:<9} {mb:>7} {grown / MB:>17.0f} {grown / size:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
