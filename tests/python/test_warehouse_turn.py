"""Warehouse requests that wait for their turn: more BigQuery or Snowflake
assets than the process sends requests at once, against stand-ins that take
a second to answer. The wait for a request's turn is this process's own
queueing: no condition times out for it, serve syncs no healthy asset for
it, a long wait is logged once per asset, and a Ctrl-C ends it (a request
still waiting is never sent afterwards)."""
import json
import signal
import subprocess
import sys
import time

import pytest

from manifests import asset, command_sync, conditions, connection, documents
from serve_runner import LINE, ServeProcess, parse_line
from warehouse_fakes import (BIGQUERY_CONNECTION, SNOWFLAKE_CONNECTION, BigQueryStandIn, adc_file, key_files,
                             program_env, snowflake, timed_evaluate)  # noqa: F401  (the fixtures)

WAITING = "waiting for a warehouse request's turn"
# Each answer takes this long, and each condition may run for twice as long:
# far less than the queue of a few hundred requests takes to go through.
ANSWER_DELAY = 1.0
CONDITION = "- {name: q, type: SQL, query: \"SELECT 'true'\", timeout: 2s, interval: 1s}\n"


@pytest.fixture
def bigquery_slow(tmp_path):
    server = BigQueryStandIn(tmp_path)
    server.control("/_control/config", {"delay": ANSWER_DELAY})
    yield server
    server.stop()


@pytest.fixture
def warehouse(request, tmp_path, key_files, snowflake):  # noqa: F811
    """(connection spec, environment, request counter) of a stand-in answering each statement after ANSWER_DELAY."""
    if request.param == "bigquery":
        server = BigQueryStandIn(tmp_path)
        server.control("/_control/config", {"delay": ANSWER_DELAY})
        (tmp_path / ".config" / "gcloud").mkdir(parents=True, exist_ok=True)
        (tmp_path / ".config" / "gcloud" / "application_default_credentials.json").write_text(adc_file(server))
        env = {"HOME": str(tmp_path), "BIGQUERY_EMULATOR_HOST": server.host}
        yield BIGQUERY_CONNECTION, env, lambda: server.control("/_control/stats")["requests"]
        server.stop()
    else:
        snowflake.post("delay", {"seconds": ANSWER_DELAY})
        env = {"HOME": str(tmp_path), "VESK_SNOWFLAKE_API_URL": snowflake.url}
        yield SNOWFLAKE_CONNECTION.format(key=key_files[0]), env, lambda: snowflake.stats()["posts"]


def write_project(root, spec, count):
    """`count` assets on the connection "wh", each checking CONDITION and syncing on drift."""
    names = [f"a{i:04d}" for i in range(count)]
    (root / "resources").mkdir(exist_ok=True)
    (root / "resources" / "all.yaml").write_text(
        documents(connection(spec), *(asset(n) for n in names), command_sync(), conditions(CONDITION)))
    (root / "vesk.yaml").write_text("veskDir: state\n")
    (root / "state").mkdir(exist_ok=True)
    return names


def warnings_of(stderr):
    events = [parse_line(i, raw, 0) for i, raw in enumerate(stderr.splitlines()) if LINE.match(raw)]
    return [e for e in events if e and e.message == WAITING]


EVALUATE = timed_evaluate(log=True)


@pytest.mark.parametrize("warehouse", ["bigquery", "snowflake"], indirect=True)
def test_evaluate_all_waits_for_its_turn_outside_the_time_out(tmp_path, warehouse):
    spec, env, sent = warehouse
    # Far more than are sent at once: the last wait several seconds for their
    # turn, more than their 2 s time-out.
    names = write_project(tmp_path, spec, 300)
    env = program_env(env)
    out = subprocess.run([sys.executable, "-c", EVALUATE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    elapsed, _, line = out.stdout.strip().partition(" ")
    assert line.startswith("OK "), out.stdout + out.stderr[-2000:]
    results = json.loads(line[3:])
    assert sorted(r["assetName"] for r in results) == names
    assert all(r["conditions"][0]["status"] == {"state": "ready"} for r in results), results
    assert sent() == len(names)
    # The waits past the time-out were told, once per asset.
    warned = [e.fields["asset"] for e in warnings_of(out.stderr)]
    assert warned, out.stderr[-2000:]
    assert len(warned) == len(set(warned)), warned
    assert set(warned) <= set(names)


INTERRUPTED = """\
import time, _vesk_core as m
m.compile_assets('resources', 'target')
print('go', flush=True)
started = time.monotonic()
try:
    m.evaluate_all('target', [])
    out = 'OK'
except KeyboardInterrupt:
    out = 'INTERRUPTED'
except RuntimeError as e:
    out = 'ERR ' + str(e)
print(round(time.monotonic() - started, 3), out, flush=True)
"""


@pytest.mark.parametrize("warehouse", ["bigquery", "snowflake"], indirect=True)
def test_a_ctrl_c_ends_the_waits_and_sends_nothing_more(tmp_path, warehouse):
    spec, env, sent = warehouse
    names = write_project(tmp_path, spec, 600)
    env = program_env(env)
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "go"
        # The call holds the interpreter: the signal comes from here.
        time.sleep(1.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    elapsed, _, line = out.strip().partition(" ")
    assert line == "INTERRUPTED", out + err[-2000:]
    # Interrupted 1.5 s into 600 one-second requests: the call returns at
    # once, not when the line has gone through.
    assert float(elapsed) < 8, elapsed
    # The requests still waiting for their turn were never sent: what the
    # stand-in received stays put and is far from all of them.
    seen = sent()
    time.sleep(3)
    assert sent() == seen
    assert seen < len(names) // 2, seen


def test_serve_syncs_no_healthy_asset_for_the_wait(tmp_path, bigquery_slow):
    server = bigquery_slow
    names = write_project(tmp_path, BIGQUERY_CONNECTION, 300)
    (tmp_path / ".config" / "gcloud").mkdir(parents=True, exist_ok=True)
    (tmp_path / ".config" / "gcloud" / "application_default_credentials.json").write_text(adc_file(server))
    env = {"HOME": str(tmp_path), "BIGQUERY_EMULATOR_HOST": server.host}
    with ServeProcess(tmp_path, env=env) as proc:
        proc.wait_started(timeout=120)
        # Every asset evaluated at least once, the first and the last in line.
        for name in (names[0], names[-1]):
            proc.wait_for("evaluated", asset=name, timeout=120)
        time.sleep(5)
        # The stop ends the waits: serve returns at once, and no request
        # still waiting for its turn is sent afterwards.
        stop_at = time.monotonic()
        assert proc.stop(timeout=120) == 0
        assert time.monotonic() - stop_at < 10, proc.describe()
        sent = server.control("/_control/stats")["requests"]
        time.sleep(2)
        assert server.control("/_control/stats")["requests"] == sent
        failed = proc.find("evaluation failed")
        assert not failed, failed[:5]
        assert not proc.find("starting sync"), proc.find("starting sync")[:5]
        assert {e.fields["ready"] for e in proc.find("evaluated")} == {"true"}
        warned = [e.fields["asset"] for e in proc.find(WAITING)]
        assert warned and len(warned) == len(set(warned)), warned[:20]
