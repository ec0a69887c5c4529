"""Each kind of condition through evaluate_all on a one-asset DuckDB project,
with the real duckdb program and real child processes."""
import json
import os
import subprocess
import sys

import pytest

from manifests import asset, command_sync, conditions, connection, documents


def project(condition_yaml):
    """The asset "t" on a DuckDB connection, with the conditions in `condition_yaml`."""
    return documents(connection("type: duckdb\npath: wh.duckdb\n"), asset("t"), command_sync(),
                     conditions(condition_yaml))


def evaluate(tmp_path, condition_yaml, setup_sql=None, create_database=True):
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(project(condition_yaml))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1")
    # Conditions open the database read-only: it has to exist.
    if create_database:
        subprocess.run(["duckdb", "wh.duckdb", setup_sql or "CHECKPOINT"], cwd=tmp_path, env=env, check=True,
                       timeout=60, capture_output=True)
    code = (
        "import sys, time, _vesk_core as m\n"
        "m.compile_assets('resources', 'target')\n"
        "start = time.monotonic()\n"
        "try:\n"
        "    print('OK ' + m.evaluate_all('target', []))\n"
        "except RuntimeError as e:\n"
        "    print('ERR ' + str(e))\n"
        "print(time.monotonic() - start, file=sys.stderr)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    evaluate.seconds = float(out.stderr.strip().splitlines()[-1])
    line = out.stdout.strip()
    if line.startswith("OK "):
        return json.loads(line[3:])[0]["conditions"][0]["status"]
    return line


CASES = [
    ("sql-true-text", "- {name: c, type: SQL, query: \"SELECT 'TRUE'\"}", None, {"state": "ready"}),
    ("sql-false", "- {name: c, type: SQL, query: SELECT FALSE}", None,
     {"state": "drifted", "reason": "condition returned false"}),
    ("sql-padded-true", "- {name: c, type: SQL, query: \"SELECT ' true'\"}", None,
     'ERR unexpected query result: SQL condition must return a scalar boolean (true/false), got: " true"'),
    ("sql-one", "- {name: c, type: SQL, query: SELECT 1}", None,
     "ERR unexpected query result: SQL condition must return a scalar boolean (true/false), got: 1"),
    ("sql-yes", "- {name: c, type: SQL, query: \"SELECT 'yes'\"}", None,
     'ERR unexpected query result: SQL condition must return a scalar boolean (true/false), got: "yes"'),
    ("sql-null", "- {name: c, type: SQL, query: SELECT NULL}", None,
     "ERR unexpected query result: SQL condition must return a scalar boolean (true/false), got: null"),
    ("sql-two-statements", "- {name: c, type: SQL, query: SELECT 1; SELECT 2}", None,
     "ERR SQL query must be a single SELECT statement (read-only direct access): SELECT 1; SELECT 2"),
    # A value nested within the limit is shown; one nested deeper is refused
    # before it is read (before, 200,000 levels ended the host: SIGSEGV).
    ("sql-json-nested", "- {name: c, type: SQL, query: \"SELECT (repeat('[', 100) || repeat(']', 100))::JSON\"}",
     None, "ERR unexpected query result: SQL condition must return a scalar boolean (true/false), got: "
     + "[" * 100 + "]" * 100),
    ("sql-json-nested-too-deep",
     "- {name: c, type: SQL, query: \"SELECT (repeat('[', 200000) || repeat(']', 200000))::JSON\"}", None,
     "ERR connection error: query failed: failed to parse JSON output: a value nested deeper than 128 levels"),
    ("command-ok", "- {name: c, type: Command, run: [\"true\"]}", None, {"state": "ready"}),
    ("command-exit-3", "- {name: c, type: Command, run: [sh, -c, exit 3]}", None,
     {"state": "drifted", "reason": "'sh' exited with code 3"}),
    ("command-signal", "- {name: c, type: Command, run: [sh, -c, kill -TERM $$]}", None,
     {"state": "drifted", "reason": "'sh' exited with code signal"}),
    ("freshness-fresh", "- {name: c, type: Freshness, maxAge: 1h, interval: 5m, column: ts}",
     "CREATE TABLE t AS SELECT now()::TIMESTAMP - INTERVAL 10 MINUTE AS ts", {"state": "ready"}),
    ("freshness-stale", "- {name: c, type: Freshness, maxAge: 5m, interval: 5m, column: ts}",
     "CREATE TABLE t AS SELECT now()::TIMESTAMP - INTERVAL 10 MINUTE AS ts", "drifted"),
]


@pytest.mark.parametrize("condition, setup_sql, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_condition(tmp_path, condition, setup_sql, expected):
    got = evaluate(tmp_path, condition + "\n", setup_sql)
    if expected == "drifted":
        assert isinstance(got, dict) and got["state"] == "drifted", got
    else:
        assert got == expected


def test_missing_database_fails_and_is_not_created(tmp_path):
    got = evaluate(tmp_path, "- {name: c, type: SQL, query: SELECT TRUE}\n", create_database=False)
    assert got.startswith("ERR connection error: query failed: "), got
    assert "wh.duckdb" in got
    assert not (tmp_path / "wh.duckdb").exists()


def test_missing_program(tmp_path):
    got = evaluate(tmp_path, "- {name: c, type: Command, run: [no-such-program-for-vesk]}\n")
    assert got.startswith("ERR command error: failed to spawn 'no-such-program-for-vesk'"), got


def test_time_out_ends_the_evaluation_not_the_command(tmp_path):
    # The command keeps running after the time-out (it holds the output pipe
    # until it ends); the evaluation itself returns after about 2 s.
    got = evaluate(tmp_path, "- {name: c, type: Command, run: [sleep, '10'], timeout: 2s}\n")
    assert got == "ERR condition 'c' timed out after 2s"
    assert 1.9 < evaluate.seconds < 8
