"""dbt Cloud through the module: job ids attached at compilation, the fetch's
failures, and the running-jobs check of execute_sync_proposal, against the
TLS stand-in of tests/fakes/dbt_cloud.py on 127.0.0.1:443.

Module calls run in child processes: an entry holds the interpreter lock for
its whole call, so the stand-in (a thread of this process) could not answer a
call made here."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))
import dbt_cloud  # noqa: E402

HEAD = "apiVersion: vesk.dev/v1alpha1\n"


@pytest.fixture(scope="module")
def stand_in():
    # A failed bind (port 443 taken, or not root) raises here: the tests fail, never skip.
    server = dbt_cloud.DbtCloudStandIn()
    yield server
    server.stop()
    assert server.violations == []


@pytest.fixture
def cloud(stand_in):
    """The stand-in with fresh records; every request of the test must have been well formed."""
    stand_in.clear()
    yield stand_in
    assert stand_in.violations == []


def doc(kind, name, spec):
    return f"---\n{HEAD}kind: {kind}\nmetadata:\n  name: \"{name}\"\nspec:\n{textwrap.indent(spec, '  ')}\n"


def dbt_connection(name, credentials=None):
    cloud_part = f"dbtCloud: {{credentialsFile: {credentials}}}\n" if credentials else ""
    return doc("Connection", name, f"type: dbt\nprofile: p\n{cloud_part}")


def asset(name, connection=None, model=None):
    spec = "onDrift:\n  - {conditions: drifted, sync: mark}\n"
    if connection:
        spec += f"connection: {connection}\n"
    if model:
        spec += f"modelName: {model}\n"
    return doc("Asset", name, spec)


def project(directory, *documents):
    """resources/all.yaml with the documents plus a drifted condition and a
    Sync whose step writes the file `ran`; vesk.yaml keeps state in ./state."""
    resources = directory / "resources"
    resources.mkdir(exist_ok=True)
    common = (doc("Conditions", "drifted", '- {name: never, type: Command, run: ["false"]}')
              + doc("Sync", "mark", f'run: {{type: Command, args: ["touch", "{directory / "ran"}"]}}'))
    (resources / "all.yaml").write_text("".join(documents) + common)
    (directory / "vesk.yaml").write_text("veskDir: state\n")
    return directory


def write_credentials(path, account):
    path.write_text(dbt_cloud.credentials(account))
    return path


def child(cwd, stand_in, code):
    """Runs `code` in a new interpreter in `cwd` (HOME there too, every log
    event shown) trusting the stand-in's CA; returns (stdout, stderr)."""
    env = dict(os.environ, HOME=str(cwd), NO_COLOR="1", VESK_LOG_LEVEL="trace", SSL_CERT_FILE=str(stand_in.ca_file))
    program = "import json, sys, _vesk_core as m\nm.init_log()\n" + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", program], cwd=cwd, env=env, capture_output=True, text=True,
                         timeout=180)
    assert out.returncode == 0, out.stderr
    # Whatever happened, the token shows nowhere.
    assert dbt_cloud.TOKEN not in out.stdout
    assert dbt_cloud.TOKEN not in out.stderr
    return out.stdout, out.stderr


COMPILE = """
try:
    print("OK", m.compile_assets("resources", "target"))
except RuntimeError as e:
    print("ERR", json.dumps(str(e)))
"""


def compile_project(directory, stand_in):
    stdout, stderr = child(directory, stand_in, COMPILE)
    verdict, _, rest = stdout.strip().partition(" ")
    return verdict, (json.loads(rest) if verdict == "ERR" else rest), stderr


def compiled(directory, name):
    return yaml.safe_load((directory / "target" / "assets" / f"{name}.yaml").read_text())


def job_ids(directory, name):
    return compiled(directory, name)["spec"].get("dbtCloudJobIds")


def snapshot(directory):
    return {str(p.relative_to(directory)): p.read_bytes() for p in sorted(directory.rglob("*")) if p.is_file()}


IDLE = dbt_cloud.ACCOUNT_IDS["idle"]
RUNNING = dbt_cloud.ACCOUNT_IDS["running"]

# ---- compilation -------------------------------------------------------------------


def test_job_ids_ascending_only_on_dbt_assets_with_credentials(tmp_path, cloud):
    creds = write_credentials(tmp_path / "creds.yml", "idle")
    project(tmp_path,
            dbt_connection("cloudy", creds), dbt_connection("plain"),
            doc("Connection", "wh", "type: duckdb\npath: wh.duckdb"),
            asset("orders", "cloudy"), asset("customers", "cloudy"), asset("nightly", "cloudy"),
            asset("plain_orders", "plain", model="orders"), asset("duck_orders", "wh", model="orders"),
            asset("loose_orders", model="orders"))
    verdict, _, _ = compile_project(tmp_path, cloud)
    assert verdict == "OK"
    assert job_ids(tmp_path, "orders") == [7, 30]
    assert "- 7\n    - 30\n" in (tmp_path / "target/assets/orders.yaml").read_text()
    assert job_ids(tmp_path, "customers") == [12]  # only the token right after --select counts
    for name in ["nightly", "plain_orders", "duck_orders", "loose_orders"]:
        assert "dbtCloudJobIds" not in compiled(tmp_path, name)["spec"], name
    assert cloud.requests(IDLE) == [("jobs", "")]


def test_only_the_first_credentials_file_is_asked(tmp_path, cloud):
    first = write_credentials(tmp_path / "first.yml", "idle")
    second = write_credentials(tmp_path / "second.yml", "second account")
    project(tmp_path, dbt_connection("one", first), dbt_connection("two", second),
            asset("a_orders", "one", model="orders"), asset("b_orders", "two", model="orders"))
    verdict, _, _ = compile_project(tmp_path, cloud)
    assert verdict == "OK"
    assert cloud.requests(IDLE) == [("jobs", "")]
    assert cloud.requests(dbt_cloud.ACCOUNT_IDS["second account"]) == []
    # The first file's map is applied to every dbt asset, also those of the second connection.
    assert job_ids(tmp_path, "a_orders") == [7, 30]
    assert job_ids(tmp_path, "b_orders") == [7, 30]


FETCH_FAILURES = [
    ("server error", "dbt Cloud API error: API request failed: http status: 500"),
    ("unauthorized", "dbt Cloud API error: API request failed: http status: 401"),
    ("html", "dbt Cloud API error: unexpected API response: error decoding response body: "),
    ("too large", "dbt Cloud API error: unexpected API response: response body exceeds 10485760 bytes"),
    ("duplicate key", "dbt Cloud API error: unexpected API response: error decoding response body: "
                      "duplicate field `id` at line 1 column 21"),
    ("no data", "dbt Cloud API error: unexpected API response: error decoding response body: missing field `data`"),
]


@pytest.mark.parametrize("account, expected", FETCH_FAILURES, ids=[f[0] for f in FETCH_FAILURES])
def test_a_failed_fetch_leaves_the_target_unchanged(tmp_path, cloud, account, expected):
    creds = write_credentials(tmp_path / "creds.yml", "idle")
    project(tmp_path, dbt_connection("cloudy", creds), asset("orders", "cloudy"))
    assert compile_project(tmp_path, cloud)[0] == "OK"
    before = snapshot(tmp_path / "target")
    write_credentials(creds, account)
    # A change that would show in the output, had anything been written.
    (tmp_path / "resources" / "more.yaml").write_text(asset("customers", "cloudy"))
    verdict, error, _ = compile_project(tmp_path, cloud)
    assert verdict == "ERR"
    if expected.endswith(": ") or account == "no data":
        assert error.startswith(expected), error
    else:
        assert error == expected
    assert snapshot(tmp_path / "target") == before
    assert cloud.requests(dbt_cloud.ACCOUNT_IDS[account]) == [("jobs", "")]


def test_a_credentials_file_that_is_not_utf8_fails_its_read(tmp_path, cloud):
    creds = tmp_path / "creds.yml"
    creds.write_bytes(dbt_cloud.credentials("idle").encode() + b"# caf\xe9\n")
    project(tmp_path, dbt_connection("cloudy", creds), asset("orders", "cloudy"))
    verdict, error, _ = compile_project(tmp_path, cloud)
    assert verdict == "ERR"
    assert error == f"dbt Cloud API error: failed to read credentials file: {creds}: stream did not contain valid UTF-8"
    assert cloud.records == {}


def test_a_longer_list_than_one_page_warns(tmp_path, cloud):
    creds = write_credentials(tmp_path / "creds.yml", "paged")
    project(tmp_path, dbt_connection("cloudy", creds), asset("orders", "cloudy"))
    verdict, _, stderr = compile_project(tmp_path, cloud)
    assert verdict == "OK"
    warnings = [line for line in stderr.splitlines() if "dbt Cloud returned" in line]
    assert len(warnings) == 1, stderr
    assert " WARN " in warnings[0] and "dbt Cloud returned 4 of 10 items; the rest are not read" in warnings[0]
    assert job_ids(tmp_path, "orders") == [7, 30]


# ---- the sync's check ----------------------------------------------------------------

EXECUTE = """
proposal = json.loads(open("proposal.json").read())
try:
    print("OK", m.execute_sync_proposal(json.dumps(proposal), "sync", force={force}))
except RuntimeError as e:
    print("ERR", json.dumps(str(e)))
"""


def proposed(tmp_path, cloud, rewrite=None):
    """Compiles against the idle account and writes the proposal for `orders`;
    `rewrite` may change the compiled asset's text inside the proposal."""
    creds = write_credentials(tmp_path / "creds.yml", "idle")
    project(tmp_path, dbt_connection("cloudy", creds), asset("orders", "cloudy"))
    assert compile_project(tmp_path, cloud)[0] == "OK"
    stdout, _ = child(tmp_path, cloud, """
        [proposal] = json.loads(m.propose_sync("target", ["orders"], "sync"))
        print(json.dumps(proposal))
    """)
    proposal = json.loads(stdout)
    if rewrite:
        proposal["_yaml"] = rewrite(proposal["_yaml"])
    (tmp_path / "proposal.json").write_text(json.dumps(proposal))
    cloud.clear()
    return creds


def execute(tmp_path, cloud, force=False):
    stdout, _ = child(tmp_path, cloud, EXECUTE.format(force=force))
    verdict, _, rest = stdout.strip().partition(" ")
    return verdict, (json.loads(rest) if verdict == "ERR" else rest)


def test_a_running_job_of_the_asset_refuses_the_sync(tmp_path, cloud):
    creds = proposed(tmp_path, cloud)
    write_credentials(creds, "running")
    verdict, error = execute(tmp_path, cloud)
    assert verdict == "ERR"
    assert error == ("dbt Cloud error: dbt Cloud has running jobs that include asset 'orders':\n"
                     "  job-30 (Running)\n  job-7 (Queued)\nUse --force to override.")
    assert not (tmp_path / "ran").exists()
    assert cloud.requests(RUNNING) == [("runs", "status=3")]


@pytest.mark.parametrize("account", ["idle", "other jobs running", "run without job"])
def test_no_running_job_of_the_asset_lets_the_sync_run(tmp_path, cloud, account):
    creds = proposed(tmp_path, cloud)
    write_credentials(creds, account)
    verdict, result = execute(tmp_path, cloud)
    assert verdict == "OK", result
    assert json.loads(result)["success"] is True
    assert (tmp_path / "ran").exists()
    assert cloud.requests(dbt_cloud.ACCOUNT_IDS[account]) == [("runs", "status=3")]


def test_a_failed_check_refuses_the_sync(tmp_path, cloud):
    creds = proposed(tmp_path, cloud)
    write_credentials(creds, "server error")
    verdict, error = execute(tmp_path, cloud)
    assert verdict == "ERR"
    assert error == "dbt Cloud error: API request failed: http status: 500"
    assert not (tmp_path / "ran").exists()


def test_force_runs_without_a_request(tmp_path, cloud):
    creds = proposed(tmp_path, cloud)
    write_credentials(creds, "running")
    verdict, result = execute(tmp_path, cloud, force=True)
    assert verdict == "OK", result
    assert (tmp_path / "ran").exists()
    assert cloud.records == {}


def test_an_empty_job_set_runs_without_a_request(tmp_path, cloud):
    def empty_set(text):
        start = text.index('"dbtCloudJobIds":')
        end = text.index('"modelName"', start)
        return text[:start] + '"dbtCloudJobIds": []\n  ' + text[end:]

    creds = proposed(tmp_path, cloud, rewrite=empty_set)
    write_credentials(creds, "running")
    verdict, result = execute(tmp_path, cloud)
    assert verdict == "OK", result
    assert (tmp_path / "ran").exists()
    assert cloud.records == {}
