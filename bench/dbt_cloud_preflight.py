#!/usr/bin/env python3
"""What the dbt Cloud running-jobs check adds to a one-shot sync.

    python3 bench/dbt_cloud_preflight.py [--runs 100] [--module DIR] [--target-ms 50]

Run as root (the stand-in of tests/fakes/dbt_cloud.py listens on
127.0.0.1:443, serving `localhost` over TLS with a test CA made at start, which
the timed process trusts through SSL_CERT_FILE). The module is taken from
--module (default build/dev); build/bin goes first on PATH.

One run:
  1. writes a project: one dbt connection whose credentials name the stand-in's
     idle account (its jobs build `orders`, none is running), one asset
     `orders` (a Command condition that fails, a Sync whose one step is
     `true`); compiles it (the asset gets job ids) and proposes its sync;
  2. in one child process (an entry holds the interpreter lock, so the
     stand-in, a thread here, could not answer a call made from this process),
     runs execute_sync_proposal RUNS times, alternating force=False (the check:
     read the credentials, GET the running runs, none of ours) and force=True
     (no check), timing each call on the wall clock;
  3. checks that every checked call asked the stand-in once and no forced call
     did, and that no request was malformed.
Prints the p50 and p90 of both, the p50 of the paired differences (checked
minus the forced call before it): the check's own latency, to compare with
the target (50 ms by default). The first pair is left out: it pays for the
TLS handshake and the process's first HTTP request.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
import dbt_cloud  # noqa: E402

PROJECT = """\
apiVersion: vesk.dev/v1alpha1
kind: Connection
metadata: {{name: cloudy}}
spec: {{type: dbt, profile: p, dbtCloud: {{credentialsFile: {creds}}}}}
---
apiVersion: vesk.dev/v1alpha1
kind: Asset
metadata: {{name: orders}}
spec:
  connection: cloudy
  onDrift: [{{conditions: drifted, sync: nothing}}]
---
apiVersion: vesk.dev/v1alpha1
kind: Conditions
metadata: {{name: drifted}}
spec: [{{name: never, type: Command, run: ["false"]}}]
---
apiVersion: vesk.dev/v1alpha1
kind: Sync
metadata: {{name: nothing}}
spec: {{run: {{type: Command, args: ["true"]}}}}
"""

TIMED = """
import json, sys, time, _vesk_core as m
m.compile_assets("resources", "target")
[proposal] = json.loads(m.propose_sync("target", ["orders"], "sync"))
text = json.dumps(proposal)
times = {"checked": [], "forced": []}
for i in range(2 * RUNS):
    force = i % 2 == 0
    started = time.perf_counter()
    result = json.loads(m.execute_sync_proposal(text, "sync", force=force))
    times["forced" if force else "checked"].append(time.perf_counter() - started)
    assert result["success"], result
print(json.dumps(times))
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100, help="calls of each kind (alternating)")
    parser.add_argument("--module", default=str(ROOT / "build" / "dev"))
    parser.add_argument("--target-ms", type=float, default=50.0)
    args = parser.parse_args()

    stand_in = dbt_cloud.DbtCloudStandIn()
    try:
        with tempfile.TemporaryDirectory(prefix="vesk-preflight-") as work:
            work = pathlib.Path(work)
            creds = work / "creds.yml"
            creds.write_text(dbt_cloud.credentials("idle"))
            (work / "resources").mkdir()
            (work / "resources" / "all.yaml").write_text(PROJECT.format(creds=creds))
            (work / "vesk.yaml").write_text("veskDir: state\n")
            env = dict(os.environ, HOME=str(work), NO_COLOR="1", SSL_CERT_FILE=str(stand_in.ca_file),
                       PYTHONPATH=args.module, PATH=f"{ROOT / 'build' / 'bin'}:{os.environ.get('PATH', '')}")
            env.pop("VESK_LOG_LEVEL", None)
            out = subprocess.run([sys.executable, "-c", f"RUNS = {args.runs}\n" + textwrap.dedent(TIMED)],
                                 cwd=work, env=env, capture_output=True, text=True, timeout=1800)
            if out.returncode != 0:
                sys.exit(f"timed process failed:\n{out.stderr}")
            times = json.loads(out.stdout)
        idle = dbt_cloud.ACCOUNT_IDS["idle"]
        asked = stand_in.requests(idle)
        assert asked.count(("jobs", "")) == 1, asked
        assert asked.count(("runs", "status=3")) == args.runs, f"{len(asked)} requests for {args.runs} checks"
        assert stand_in.violations == [], stand_in.violations
    finally:
        stand_in.stop()

    checked = [t * 1000 for t in times["checked"][1:]]
    forced = [t * 1000 for t in times["forced"][1:]]
    paired = [c - f for c, f in zip(checked, forced)]
    p50 = statistics.median(paired)
    print(f"execute_sync_proposal, {args.runs} alternating runs each (first pair left out), ms:")
    print(f"  checked (force=False): p50 {statistics.median(checked):7.2f}  p90 {percentile(checked, 90):7.2f}")
    print(f"  forced  (force=True):  p50 {statistics.median(forced):7.2f}  p90 {percentile(forced, 90):7.2f}")
    print(f"  first pair: checked {times['checked'][0] * 1000:.2f}, forced {times['forced'][0] * 1000:.2f}")
    print(f"  pre-flight latency (checked - forced, paired): p50 {p50:.2f}  p90 {percentile(paired, 90):.2f}")
    print(f"  target p50 <= {args.target_ms:.0f} ms: {'met' if p50 <= args.target_ms else 'MISSED'}")


if __name__ == "__main__":
    main()
