"""The room for children through evaluate_all, in a process of its own with a
lowered open-file limit: commands nobody awaits any more hold no start back,
and every selected asset is evaluated at once."""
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


def run_calls(tmp_path, soft_limit, targets):
    """evaluate_all on each target in turn, in one process whose soft
    open-file limit is `soft_limit`: per call its outcome and its seconds."""
    code = textwrap.dedent(f"""\
        import json, resource, sys, time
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
            print(json.dumps([out, time.monotonic() - start]), flush=True)
        """)
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_commands_abandoned_at_their_time_out_hold_no_start_back(tmp_path):
    # With the soft limit at 64 the room holds 8: eight commands left running
    # at their time-out fill it, and the next call's quick command must still
    # run within its own time-out.
    marker = tmp_path / "quick-ran"
    project(tmp_path / "slow", [asset_on_own_database(f"slow{i}", ["sleep", "40"], "1s") for i in range(8)])
    project(tmp_path / "quick", [asset_on_own_database("quick", ["touch", str(marker)], "3s")])
    slow, quick = run_calls(tmp_path, 64, ["slow", "quick"])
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
    (outcome, seconds), = run_calls(tmp_path, soft, ["many"])
    assert outcome.startswith("OK "), outcome
    results = json.loads(outcome[3:])
    assert len(results) == 200
    assert all(r["conditions"][0]["status"] == {"state": "ready"} for r in results)
    if min(soft // 8, 64 * len(os.sched_getaffinity(0))) >= 200:
        assert seconds < 3.0, seconds
