"""A warehouse that stops answering (tests/fakes/silent_peer.py): a condition's
time-out ends the evaluation at its deadline, in evaluate_all as in serve,
whether the silence comes at the token request, at the query itself or at the
polls of a query still running. The request left without a reply is not
waited for: the call returns at the deadline, not when the request gives up
(a minute later)."""
import json
import subprocess
import sys
import time
import urllib.request

import pytest

from manifests import asset, command_sync, conditions, connection, documents
from serve_runner import ServeProcess
from warehouse_fakes import (BIGQUERY_CONNECTION, FAKES, SNOWFLAKE_CONNECTION, key_files,  # noqa: F401  (the fixture)
                             program_env, timed_evaluate)

TIMEOUT_ERROR = "condition 'q' timed out after 2s"
# Well past the 2 s time-out, well before the minute a held request takes to give up.
PROMPT = 10


def project_text(connection_spec, names):
    """The connection "wh" and on it an asset of each name, none syncing on its
    own, all checking one SQL condition with a 2 s time-out."""
    return documents(connection(connection_spec), *(asset(n, fields="autoSync: false\n") for n in names),
                     command_sync(),
                     conditions("- {name: q, type: SQL, query: \"SELECT 'true'\", timeout: 2s, interval: 1s}\n"))


# (warehouse, what the peer answers, the request it holds)
CASES = [
    ("bigquery", "silent", "POST /token"),
    ("bigquery", "token", "POST /bigquery/v2/projects/acme-data/queries"),
    ("bigquery", "running", "GET /bigquery/v2/projects/acme-data/queries/job-held"),
    ("snowflake", "silent", "POST /api/v2/statements"),
    ("snowflake", "running", "GET /api/v2/statements/01b2c3d4-0000-0000-0000-000000000001"),
]
IDS = [f"{w}-{a}" for w, a, _ in CASES]


class SilentPeer:
    def __init__(self, tmp_path, answers):
        port_file = tmp_path / "silent.port"
        self.proc = subprocess.Popen([sys.executable, str(FAKES / "silent_peer.py"), "--port-file", str(port_file),
                                      "--answers", answers], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        deadline = time.monotonic() + 30
        while not port_file.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError(f"the silent peer did not start: {self.proc.stderr.read()}")
            time.sleep(0.05)
        self.host = f"127.0.0.1:{port_file.read_text().strip()}"

    def stats(self):
        with urllib.request.urlopen(f"http://{self.host}/_control/stats", timeout=10) as reply:
            return json.loads(reply.read())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def project(tmp_path, key_files):  # noqa: F811
    """project(warehouse, answers, assets=1): the project on a peer answering so much, and the environment to run it in."""
    peers = []

    def make(warehouse, answers, assets=1):
        peer = SilentPeer(tmp_path, answers)
        peers.append(peer)
        connection = BIGQUERY_CONNECTION if warehouse == "bigquery" else SNOWFLAKE_CONNECTION.format(key=key_files[0])
        (tmp_path / "resources").mkdir(exist_ok=True)
        # "events", then "events-1", ...: each its own controller on the one connection.
        names = ["events"] + [f"events-{i}" for i in range(1, assets)]
        (tmp_path / "resources" / "all.yaml").write_text(project_text(connection, names))
        (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
        (tmp_path / "state").mkdir(exist_ok=True)
        gcloud = tmp_path / ".config" / "gcloud"
        gcloud.mkdir(parents=True, exist_ok=True)
        (gcloud / "application_default_credentials.json").write_text(json.dumps({
            "type": "authorized_user", "client_id": "cid", "client_secret": "csecret", "refresh_token": "rtoken",
            "token_uri": f"http://{peer.host}/token"}))
        env = {"HOME": str(tmp_path), "BIGQUERY_EMULATOR_HOST": peer.host,
               "VESK_SNOWFLAKE_API_URL": f"http://{peer.host}"}
        return peer, env

    yield make
    for peer in peers:
        peer.stop()


EVALUATE = timed_evaluate()


@pytest.mark.parametrize("warehouse, answers, held", CASES, ids=IDS)
def test_evaluate_all_ends_at_the_condition_deadline(tmp_path, project, warehouse, answers, held):
    peer, env = project(warehouse, answers)
    env = program_env(env)
    started = time.monotonic()
    # The hard limit turns a hang into a failure.
    out = subprocess.run([sys.executable, "-c", EVALUATE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    whole = time.monotonic() - started
    assert out.returncode == 0, out.stderr
    elapsed, _, line = out.stdout.strip().partition(" ")
    assert line == "ERR " + TIMEOUT_ERROR, out.stdout + out.stderr
    assert 2 <= float(elapsed) < PROMPT, f"evaluate_all returned after {elapsed}s"
    # Nor does the host wait for the held request as it exits.
    assert whole < PROMPT + 10, f"the host ended after {whole:.1f}s"
    # The time-out came while the peer held this request.
    assert held in peer.stats()["paths"], peer.stats()


@pytest.mark.parametrize("warehouse, answers, held", CASES, ids=IDS)
def test_serve_ends_each_evaluation_at_the_condition_deadline(tmp_path, project, warehouse, answers, held):
    peer, env = project(warehouse, answers)
    with ServeProcess(tmp_path, env=env) as proc:
        started = proc.wait_started()
        first = proc.wait_for("evaluation failed", asset="events", timeout=PROMPT)
        assert first.fields["error"] == TIMEOUT_ERROR, proc.describe()
        assert first.at - started.at < PROMPT
        # Every round ends at its deadline: the third failure two rounds (1 s + 2 s each) after the first.
        third = proc.wait_for("evaluation failed", asset="events", count=3, timeout=3 * PROMPT)
        assert third.at - first.at < 2 * PROMPT, proc.describe()
        assert all(e.fields["error"] == TIMEOUT_ERROR for e in proc.find("evaluation failed")), proc.describe()
        assert held in peer.stats()["paths"], peer.stats()
        stop_at = time.monotonic()
        assert proc.stop(timeout=60) == 0
        # Stopping does not wait for the held requests either.
        assert time.monotonic() - stop_at < PROMPT, proc.describe()


# Requests given up at their deadline do not pile up on the blocking pool:
# with more assets than the pool has threads, a silent warehouse still sees
# every asset's evaluation fail at its deadline, round after round, and serve
# stops at once.
@pytest.mark.parametrize("warehouse", ["bigquery", "snowflake"])
def test_serve_keeps_pace_with_many_assets_on_a_silent_warehouse(tmp_path, project, warehouse):
    assets = 80
    peer, env = project(warehouse, "silent", assets=assets)
    with ServeProcess(tmp_path, env=env) as proc:
        started = proc.wait_started(timeout=60)
        # A round takes about 1 s + 2 s: three rounds of every asset well within 3 * PROMPT.
        for name in ("events", f"events-{assets - 1}"):
            proc.wait_for("evaluation failed", asset=name, count=3, timeout=3 * PROMPT)
        failed = proc.find("evaluation failed")
        assert {e.fields["asset"] for e in failed} == {"events"} | {f"events-{i}" for i in range(1, assets)}
        assert all(e.fields["error"] == TIMEOUT_ERROR for e in failed), proc.describe()
        assert all(e.at - started.at < 3 * PROMPT for e in failed[:3 * assets]), proc.describe()
        stop_at = time.monotonic()
        assert proc.stop(timeout=120) == 0
        assert time.monotonic() - stop_at < PROMPT, proc.describe()
