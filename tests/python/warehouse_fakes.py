"""The BigQuery and Snowflake stand-ins (tests/fakes/) as pytest fixtures, shared
by the warehouse tests: each started on a free loopback port by the test that
uses it."""
import json
import os
import pathlib
import subprocess
import sys
import time
import urllib.request

import pytest

serialization = pytest.importorskip("cryptography.hazmat.primitives.serialization")
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes"
TOKEN = "ya29.e2e-TOKEN-7d41c0ffee"
NOW = time.time()
ACCOUNT, USER, DATABASE, SCHEMA = "xy12345.eu-central-1", "svc", "DB", "PUBLIC"


class BigQueryStandIn:
    def __init__(self, tmp_path):
        port_file = tmp_path / "bigquery.port"
        self.proc = subprocess.Popen([sys.executable, str(FAKES / "bigquery_server.py"), "--token", TOKEN,
                                      "--port-file", str(port_file)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 30
        while not (port_file.exists() and port_file.read_text().strip()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError(f"the stand-in did not start: {self.proc.stderr.read()}")
            time.sleep(0.05)
        self.host = f"127.0.0.1:{port_file.read_text().strip()}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(f"http://{self.host}{path}", data=data), timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def adc_file(server):
    """The user's default credentials, sending their refresh-token grant to the stand-in."""
    return json.dumps({"type": "authorized_user", "client_id": "cid", "client_secret": "csecret",
                       "refresh_token": "rtoken", "token_uri": f"http://{server.host}/token"})


@pytest.fixture
def bigquery(tmp_path):
    server = BigQueryStandIn(tmp_path)
    server.control("/_control/seed", {
        "datasets": ["analytics"],
        "sql": ["CREATE TABLE analytics.events(ts REAL, kind TEXT)",
                f"INSERT INTO analytics.events VALUES ({NOW - 600}, 'a'), ({NOW - 7200}, 'b')",
                f"INSERT INTO analytics.__partitions VALUES ('events', {NOW - 60})"]})
    yield server
    server.stop()



@pytest.fixture(scope="module")
def key_files(tmp_path_factory):
    """An RSA key pair: the private half as unencrypted PKCS#8 PEM, the public as SPKI PEM."""
    d = tmp_path_factory.mktemp("keys")
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    (d / "rsa_key.p8").write_bytes(private)
    (d / "rsa_key.pub").write_bytes(public)
    return d / "rsa_key.p8", d / "rsa_key.pub"


class SnowflakeStandIn:
    def __init__(self, url):
        self.url = url

    def post(self, what, body):
        req = urllib.request.Request(f"{self.url}/_control/{what}", data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def stats(self):
        with urllib.request.urlopen(f"{self.url}/_control/stats", timeout=30) as r:
            return json.loads(r.read())


@pytest.fixture
def snowflake(tmp_path, key_files):
    """The stand-in on a free loopback port, with a table `events` and its
    INFORMATION_SCHEMA entry."""
    port_file = tmp_path / "snowflake.port"
    proc = subprocess.Popen([sys.executable, str(FAKES / "snowflake_server.py"), "--port-file", str(port_file),
                             "--public-key", str(key_files[1]), "--account", ACCOUNT, "--user", USER,
                             "--database", DATABASE, "--schema", SCHEMA],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not (port_file.exists() and port_file.read_text().strip()):
        if proc.poll() is not None:
            raise RuntimeError(proc.stderr.read())
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("the Snowflake stand-in did not start")
        time.sleep(0.05)
    stand_in = SnowflakeStandIn(f"http://127.0.0.1:{port_file.read_text().strip()}")
    now = time.time()
    fresh = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(now - 600))
    stale = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(now - 7200))
    stand_in.post("exec", {"sql": f"CREATE TABLE events (ts TEXT, n INTEGER);"
                                  f"INSERT INTO events VALUES ('{fresh}', 1), ('{stale}', 2);"
                                  f"INSERT INTO __tables VALUES ('{SCHEMA}', 'events', '{stale}');"})
    yield stand_in
    proc.kill()
    proc.wait()


# A BigQuery connection whose identity names a key file (`keyfile` to fill
# in), as the export tests use it, and the columns of the evaluation log.
# The Connection specs of the stand-ins (Snowflake's with its key file's path).
BIGQUERY_CONNECTION = """\
type: bigquery
project: acme-data
dataset: analytics
"""

SNOWFLAKE_CONNECTION = """\
type: snowflake
account: xy12345.eu-central-1
user: svc
database: DB
schema: PUBLIC
warehouse: WH
privateKeyPath: {key}
"""

BIGQUERY_EXPORT_RESOURCES = """\
apiVersion: vesk.dev/v1alpha1
kind: Connection
metadata:
  name: wh
spec:
  type: bigquery
  project: acme-data
  dataset: analytics
  identity: exporter
---
apiVersion: vesk.dev/v1alpha1
kind: Identity
metadata:
  name: exporter
spec:
  type: env
  env:
    GOOGLE_APPLICATION_CREDENTIALS: {keyfile}
"""
EVALUATE_COLUMNS = ("evaluation_id", "condition_name", "asset_name", "condition_type", "started_at", "finished_at",
                    "result", "detail", "date")


def timed_evaluate(log=False):
    """A program that compiles `resources` and evaluates every asset, then
    prints the seconds the evaluation took and "OK <results>" or "ERR
    <error>"; with `log`, its log lines go to standard error."""
    lines = ["import time, _vesk_core as m"] + (["m.init_log()"] if log else []) + [
        "m.compile_assets('resources', 'target')",
        "started = time.monotonic()",
        "try:",
        "    out = 'OK ' + m.evaluate_all('target', [])",
        "except RuntimeError as e:",
        "    out = 'ERR ' + str(e)",
        "print(round(time.monotonic() - started, 3), out, flush=True)",
    ]
    return "\n".join(lines) + "\n"


def program_env(extra):
    """The environment of a program that reaches the stand-ins: this one's,
    with `extra`, plain log lines and no Google credentials file of the host."""
    env = dict(os.environ, NO_COLOR="1", **extra)
    env.pop("GOOGLE_APPLICATION_CREDENTIALS", None)
    return env
