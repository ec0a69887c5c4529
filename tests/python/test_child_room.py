"""The room for children through evaluate_all, in a process of its own with a
lowered open-file limit: commands nobody awaits any more hold no start back
and no descriptor, children that would take more descriptors than the
process has to spare wait their turn, and every selected asset is evaluated
at once."""
import json
import os
import subprocess
import sys
import textwrap

from manifests import asset, command_sync, conditions, connection, documents


def asset_on_own_database(name, run, timeout):
    # A database of its own: commands of assets on one DuckDB file take turns.
    return "---\n" + documents(
        connection(f"type: duckdb\npath: {name}.duckdb\n", name=f"{name}-wh"),
        asset(name, connection=f"{name}-wh", conditions=f"{name}-checks"),
        conditions(f"- {{name: {name}, type: Command, run: {json.dumps(run)}, timeout: {timeout}}}\n",
                   name=f"{name}-checks"))


def project(root, assets):
    (root / "resources").mkdir(parents=True)
    (root / "resources" / "all.yaml").write_text(command_sync() + "".join(assets))
    (root / "vesk.yaml").write_text("veskDir: state\n")


def run_calls(tmp_path, soft_limit, targets, path_first=None):
    """evaluate_all on each target in turn, in one process whose soft
    open-file limit is `soft_limit` (and whose PATH starts with `path_first`):
    per call its outcome, its seconds and the descriptors open after it."""
    code = textwrap.dedent(f"""\
        import json, os, resource, sys, time
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, ({soft_limit}, hard))
        import _vesk_core as m
        for target in {targets!r}:
            m.compile_assets(target + '/resources', target + '/target')
        for target in {targets!r}:
            start = time.monotonic()
            try:
                out = 'OK ' + m.evaluate_all(target + '/target', [])
            except RuntimeError as e:
                out = 'ERR ' + str(e)
            print(json.dumps([out, time.monotonic() - start, len(os.listdir('/proc/self/fd'))]), flush=True)
        """)
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1")
    if path_first:
        env["PATH"] = f"{path_first}:{env['PATH']}"
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_commands_abandoned_at_their_time_out_hold_no_start_back(tmp_path):
    # With the soft limit at 64 the room holds 8: eight commands left running
    # at their time-out fill it, and the next call's quick command must still
    # run within its own time-out.
    marker = tmp_path / "quick-ran"
    project(tmp_path / "slow", [asset_on_own_database(f"slow{i}", ["sleep", "40"], "1s") for i in range(8)])
    project(tmp_path / "quick", [asset_on_own_database("quick", ["touch", str(marker)], "3s")])
    slow, quick = [call[:2] for call in run_calls(tmp_path, 64, ["slow", "quick"])]
    assert slow[0].startswith("ERR condition 'slow") and slow[0].endswith("' timed out after 1s"), slow
    assert quick[0].startswith("OK "), quick
    assert json.loads(quick[0][3:])[0]["conditions"][0]["status"] == {"state": "ready"}
    assert marker.exists()
    assert quick[1] < 2.5, quick


def test_every_selected_asset_is_evaluated_at_once(tmp_path):
    # 200 one-second checks: with room for 200 starts or more they all run
    # side by side (64 at a time took four rounds).
    project(tmp_path / "many", [asset_on_own_database(f"a{i}", ["sleep", "1"], "30s") for i in range(200)])
    soft = 1 << 12
    (outcome, seconds, _), = run_calls(tmp_path, soft, ["many"])
    assert outcome.startswith("OK "), outcome
    results = json.loads(outcome[3:])
    assert len(results) == 200
    assert all(r["conditions"][0]["status"] == {"state": "ready"} for r in results)
    if min(soft // 8, 64 * len(os.sched_getaffinity(0))) >= 200:
        assert seconds < 3.0, seconds


def command_asset(name, run, timeout):
    """An asset on no connection with one Command condition."""
    return "---\n" + documents(
        asset(name, connection=None, conditions=f"{name}-checks"),
        conditions(f"- {{name: c, type: Command, run: {json.dumps(run)}, timeout: {timeout}}}\n",
                   name=f"{name}-checks"))


def test_commands_abandoned_at_their_time_out_keep_no_descriptor(tmp_path):
    # Under the usual limit of 1,024, 1,300 commands left running at their
    # time-out: each kept its process descriptor, the table filled, and the
    # next call's quick checks could not start at all.
    project(tmp_path / "hung", [command_asset(f"h{i}", ["sleep", "4"], "100ms") for i in range(1300)])
    project(tmp_path / "quick", [command_asset(f"q{i}", ["true"], "10s") for i in range(50)])
    (hung, _, open_after), (quick, seconds, _) = run_calls(tmp_path, 1024, ["hung", "quick"])
    assert hung.startswith("ERR condition 'c' timed out"), hung
    assert open_after < 200, f"{open_after} descriptors open after the call"
    assert quick.startswith("OK "), quick
    assert all(r["conditions"][0]["status"] == {"state": "ready"} for r in json.loads(quick[3:]))
    assert seconds < 10, seconds


# A stand-in for the DuckDB program: every query takes `delay` seconds and
# yields one true row, without using the cores.
SLOW_DUCKDB = """#!/bin/sh
sleep {delay}
echo '[{{"v": true}}]'
"""


def test_duckdb_queries_wait_for_descriptors_instead_of_failing(tmp_path):
    # 500 assets on 10 files (64 readers of one file at once): each running
    # program holds three descriptors here, and under the usual limit of
    # 1,024 the table filled within seconds and the whole call failed with
    # "Too many open files". They wait their turn instead.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "duckdb").write_text(SLOW_DUCKDB.format(delay=3))
    (bin_dir / "duckdb").chmod(0o755)
    docs = [command_sync()] + [connection(f"type: duckdb\npath: f{f}.duckdb\n", name=f"wh{f}") for f in range(10)]
    for i in range(500):
        docs += [asset(f"a{i}", connection=f"wh{i % 10}", conditions=f"c{i}"),
                 conditions("- {name: q, type: SQL, query: SELECT TRUE AS v}\n", name=f"c{i}")]
    (tmp_path / "many" / "resources").mkdir(parents=True)
    (tmp_path / "many" / "resources" / "all.yaml").write_text(documents(*docs))
    (tmp_path / "many" / "vesk.yaml").write_text("veskDir: state\n")
    (outcome, seconds, _), = run_calls(tmp_path, 1024, ["many"], path_first=bin_dir)
    assert outcome.startswith("OK "), f"{outcome} after {seconds:.1f} s"
    results = json.loads(outcome[3:])
    assert len(results) == 500
    assert all(r["conditions"][0]["status"] == {"state": "ready"} for r in results)
