"""Inspection records end to end: the sync workflow run by the sync probe
(tests/cpp/tools/sync_probe.cpp) with a state directory writes them, against the
BigQuery stand-in (tests/fakes/bigquery_server.py) or a DuckDB file on the real
CLI; list_inspections reads them back and back-fills their jobs from the
stand-in's INFORMATION_SCHEMA.JOBS_BY_PROJECT. Every call runs in a process of
its own with HOME and the current directory in the test's directory."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from warehouse_fakes import TOKEN, BigQueryStandIn as StandIn, adc_file
from isolated import create_database, write_project

ROOT = pathlib.Path(__file__).resolve().parents[2]

TYPE_SQL = ("SELECT table_type FROM `acme-data`.`analytics`.INFORMATION_SCHEMA.TABLES "
            "WHERE table_name = 'orders' LIMIT 1")
COUNT_SQL = "SELECT COUNT(*) FROM `acme-data`.`analytics`.`orders`"


def jobs_sql(region, execution_id):
    return ("SELECT job_id, statement_type FROM `acme-data`.`region-" + region + "`.INFORMATION_SCHEMA."
            "JOBS_BY_PROJECT, UNNEST(labels) AS l WHERE l.key = 'vesk_execution_id' AND l.value = '"
            + execution_id + "'")


@pytest.fixture(scope="session")
def sync_probe():
    candidates = [os.environ.get("VESK_SYNC_PROBE"), ROOT / "build/main/tests/cpp/vesk_sync_probe",
                  ROOT / "build/dev/tests/cpp/vesk_sync_probe"]
    for path in candidates:
        if path and pathlib.Path(path).is_file():
            return pathlib.Path(path)
    pytest.fail("sync probe not built; run scripts/test")


# A step that adds `n` rows to analytics.orders and records one BigQuery job
# labelled with the sync's execution id, as a real sync's command would.
GROW = """\
import json, os, sys, urllib.request
host, region, n = sys.argv[1], sys.argv[2], int(os.environ["ROWS"])
ex = os.environ["VESK_EXECUTION_ID"]
sql = ["INSERT INTO analytics.orders VALUES (%d)" % i for i in range(n)]
sql += ["INSERT INTO \\"jobs:acme-data:region-%s\\" VALUES ('job-%s', 'INSERT', 123)" % (region, ex),
        "INSERT INTO __labels VALUES ('job-%s', 'vesk_execution_id', '%s')" % (ex, ex)]
request = urllib.request.Request("http://%s/_control/seed" % host, data=json.dumps({"sql": sql}).encode())
urllib.request.urlopen(request, timeout=10).read()
stats = json.loads(urllib.request.urlopen("http://%s/_control/stats" % host, timeout=10).read())
with open("queries_seen_by_step", "w") as f:
    f.write(str(stats["queries"]))
"""

PROJECT = """\
apiVersion: vesk.dev/v1alpha1
kind: Connection
metadata:
  name: wh
spec:
  type: bigquery
  project: acme-data
  dataset: analytics
{location}---
apiVersion: vesk.dev/v1alpha1
kind: Asset
metadata:
  name: orders
spec:
  connection: wh
  onDrift:
    - conditions: checks
      sync: grow
---
apiVersion: vesk.dev/v1alpha1
kind: Conditions
metadata:
  name: checks
spec:
  - name: ok
    type: Command
    run: ["true"]
---
apiVersion: vesk.dev/v1alpha1
kind: Sync
metadata:
  name: grow
spec:
  run:
    type: Command
    args: ["{python}", "{grow}", "{host}", "{region}"]
    env:
      ROWS: "${{ROWS}}"
"""


class Project:
    """A compiled BigQuery project in `root`, its stand-in, and the calls on it."""

    def __init__(self, root, server, location=None):
        self.root, self.server = root, server
        self.region = location or "us"
        self.log_level = "warn"
        (root / "grow.py").write_text(GROW)
        (root / "resources").mkdir()
        (root / "resources" / "all.yaml").write_text(PROJECT.format(
            location=f"  location: {location}\n" if location else "", python=sys.executable,
            grow=root / "grow.py", host=server.host, region=self.region))
        (root / "vesk.yaml").write_text("veskDir: state\n")
        (root / ".config" / "gcloud").mkdir(parents=True)
        (root / ".config" / "gcloud" / "application_default_credentials.json").write_text(adc_file(server))
        self.python("import _vesk_core as m\nm.compile_assets('resources', 'target')")

    def env(self, **extra):
        env = dict(os.environ, HOME=str(self.root), NO_COLOR="1", BIGQUERY_EMULATOR_HOST=self.server.host,
                   VESK_LOG_LEVEL=self.log_level, **extra)
        env.pop("GOOGLE_APPLICATION_CREDENTIALS", None)
        return env

    def python(self, code, cwd=None):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd or self.root, env=self.env(),
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        for secret in (TOKEN, "csecret", "rtoken"):
            assert secret not in out.stdout + out.stderr
        return out

    def list(self, *args, cwd=None, **kwargs):
        """list_inspections(*args, **kwargs) in a process of its own: (value or "ERR text", stderr)."""
        out = self.python(f"""
            import json, _vesk_core as m
            m.init_log()
            args, kwargs = json.loads({json.dumps(json.dumps([args, kwargs]))})
            try:
                print("OK " + m.list_inspections(*args, **kwargs))
            except Exception as e:
                print("ERR " + type(e).__name__ + ": " + str(e))
        """, cwd=cwd)
        line = out.stdout.strip()
        return (json.loads(line[3:]) if line.startswith("OK ") else line), out.stderr

    def stats(self):
        return self.server.control("/_control/stats")


def run_probe(probe, project, vesk_dir="state", rows=1):
    args = [str(probe), "target/assets/orders.yaml"] + (["--vesk-dir", vesk_dir] if vesk_dir else [])
    out = subprocess.run(args, cwd=project.root, env=project.env(ROWS=str(rows)), capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    line = out.stdout.strip()
    assert line.startswith("OK "), line + out.stderr
    assert TOKEN not in out.stdout + out.stderr
    result = json.loads(line[3:])
    assert result["success"] is True, result
    return result["executionId"], out.stderr


def records_in(project, vesk_dir="state"):
    directory = project.root / vesk_dir / "inspections" / "orders"
    return sorted(p.name for p in directory.iterdir()) if directory.exists() else []


def read_record(project, name):
    return json.loads((project.root / "state" / "inspections" / "orders" / name).read_text())


SEED = ["CREATE TABLE analytics.orders(id INTEGER)", "INSERT INTO analytics.orders VALUES (1), (2)",
        'CREATE TABLE "jobs:acme-data:region-us"(job_id TEXT, statement_type TEXT, total_bytes_processed INTEGER)',
        'CREATE TABLE "jobs:acme-data:region-EU"(job_id TEXT, statement_type TEXT, total_bytes_processed INTEGER)',
        "CREATE TABLE __labels(job_ref TEXT, key TEXT, value TEXT)"]


@pytest.fixture
def server(tmp_path):
    stand_in = StandIn(tmp_path)
    stand_in.control("/_control/seed", {"datasets": ["analytics"], "sql": SEED})
    yield stand_in
    stand_in.stop()


def seed_type(server, table_type):
    value = "NULL" if table_type is None else "'" + table_type + "'"
    server.control("/_control/seed", {"sql": [f"INSERT INTO analytics.__tables VALUES ('orders', {value})"]})


@pytest.fixture
def project(tmp_path, server):
    (tmp_path / "p").mkdir()
    return Project(tmp_path / "p", server)


# ------------------------------------------------------------------ the workflow

@pytest.mark.parametrize("table_type, label", [("BASE TABLE", "table row count"), ("CLONE", "CLONE row count"),
                                               ("VIEW", "view row count")])
def test_a_sync_records_its_row_counts(sync_probe, project, server, table_type, label):
    seed_type(server, table_type)
    ex, stderr = run_probe(sync_probe, project, rows=1)
    # Type and count before, the type for the label, (the steps,) then type and count after.
    assert project.stats()["query_texts"] == [TYPE_SQL, COUNT_SQL, TYPE_SQL, TYPE_SQL, COUNT_SQL]
    assert (project.root / "queries_seen_by_step").read_text() == "3"
    assert "WARN" not in stderr, stderr
    [name] = records_in(project)
    assert name.endswith(f"_changed.{ex}.json")
    record = read_record(project, name)
    assert list(record) == ["schema_version", "execution_id", "asset_name", "finished_at", "comparisons", "jobs"]
    assert record["schema_version"] == 2 and record["execution_id"] == ex and record["asset_name"] == "orders"
    assert record["comparisons"] == [{"type": label, "name": "orders", "before": 2, "after": 3}]
    assert record["jobs"] == []


@pytest.mark.parametrize("case", ["label lookup fails", "count after fails", "missing table", "null type"])
def test_what_a_failed_probe_leaves(sync_probe, project, server, case):
    normal = {"slow": 0, "on": "query"}
    fail = {"status": 400, "on": "query"}
    if case == "label lookup fails":
        seed_type(server, "BASE TABLE")
        server.control("/_control/config", {"faults": [normal, normal, fail]})
    elif case == "count after fails":
        seed_type(server, "BASE TABLE")
        server.control("/_control/config", {"faults": [normal, normal, normal, normal, fail]})
    elif case == "null type":
        seed_type(server, None)
    ex, stderr = run_probe(sync_probe, project, rows=1)
    [name] = records_in(project)
    record = read_record(project, name)
    stats = project.stats()
    texts = stats["query_texts"]  # the text of a faulted query is not recorded; it is counted
    if case == "label lookup fails":
        assert texts == [TYPE_SQL, COUNT_SQL, TYPE_SQL, COUNT_SQL] and stats["queries"] == 5
        assert record["comparisons"] == [{"type": "row count", "name": "orders", "before": 2, "after": 3}]
        assert "WARN" not in stderr, stderr
        return
    assert record["comparisons"] == [] and name.endswith(f"_nochange.{ex}.json")
    if case == "count after fails":
        assert texts == [TYPE_SQL, COUNT_SQL, TYPE_SQL, TYPE_SQL] and stats["queries"] == 5
        assert stderr.count("inspection: failed to fetch row count") == 1, stderr
    elif case == "missing table":
        assert texts == [TYPE_SQL, TYPE_SQL]
        assert stderr.count("inspection: failed to fetch row count") == 2, stderr
        assert "connection error: query failed: query returned no rows" in stderr
    else:  # a null type sends no COUNT(*) and is no failure
        assert texts == [TYPE_SQL, TYPE_SQL]
        assert "WARN" not in stderr, stderr


def test_without_a_state_directory_counts_are_taken_and_nothing_is_written(sync_probe, project, server):
    seed_type(server, "BASE TABLE")
    run_probe(sync_probe, project, vesk_dir=None)
    assert project.stats()["query_texts"] == [TYPE_SQL, COUNT_SQL, TYPE_SQL, TYPE_SQL, COUNT_SQL]
    assert not (project.root / "state" / "inspections").exists()


def test_execute_sync_proposal_writes_no_record(project, server):
    seed_type(server, "BASE TABLE")
    out = project.python("""
        import json, os, _vesk_core as m
        os.environ["ROWS"] = "1"
        [proposal] = json.loads(m.propose_sync("target", ["orders"], "sync"))
        print(m.execute_sync_proposal(json.dumps(proposal), "sync"))
    """)
    assert json.loads(out.stdout)["success"] is True
    assert project.stats()["query_texts"] == [TYPE_SQL, COUNT_SQL, TYPE_SQL, TYPE_SQL, COUNT_SQL]
    assert (project.root / "state").exists()  # the lock lived there
    assert not (project.root / "state" / "inspections").exists()


def test_a_duckdb_asset_gets_a_record_without_comparisons(sync_probe, tmp_path):
    root = write_project(tmp_path)
    create_database(root)
    env = dict(os.environ, HOME=str(root), NO_COLOR="1")
    subprocess.run([sys.executable, "-c", "import _vesk_core as m; m.compile_assets('resources', 'target')"],
                   cwd=root, env=env, check=True, capture_output=True, timeout=120)
    out = subprocess.run([str(sync_probe), "target/assets/orders.yaml", "--vesk-dir", "state"], cwd=root, env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.stdout.startswith("OK "), out.stdout + out.stderr
    ex = json.loads(out.stdout[3:])["executionId"]
    [name] = [p.name for p in (root / "state" / "inspections" / "orders").iterdir()]
    assert name.endswith(f"_nochange.{ex}.json")
    text = (root / "state" / "inspections" / "orders" / name).read_text()
    assert '"comparisons": []' in text and text.endswith("}")


# ------------------------------------------------------------------ list_inspections

@pytest.fixture
def synced(sync_probe, project, server):
    """Three syncs: 2 -> 3 rows (changed), 3 -> 3 (nochange), 3 -> 5 (changed); their ids oldest first."""
    seed_type(server, "BASE TABLE")
    ids = [run_probe(sync_probe, project, rows=n)[0] for n in (1, 0, 2)]
    assert len(records_in(project)) == 3
    return ids


def ids_of(records):
    return [r["execution_id"] for r in records]


def test_list_newest_first_within_limit(project, synced):
    first, second, third = synced
    listed, _ = project.list("orders", 2, vesk_dir="state")
    assert ids_of(listed) == [third, second]
    assert [r["comparisons"][0]["after"] for r in listed] == [5, 3]
    listed, _ = project.list("orders", changed_only=True, vesk_dir="state")
    assert ids_of(listed) == [third, first]
    assert project.list("orders", 0, vesk_dir="state")[0] == []
    assert project.list("orders", 5, vesk_dir="nowhere")[0] == []


@pytest.mark.parametrize("how", ["relative vesk_dir, vesk.yaml unread", "veskDir of vesk.yaml"])
def test_the_state_directory(project, synced, how):
    if how.startswith("relative"):
        (project.root / "vesk.yaml").write_text("veskDir: [not, a, path\n")  # would not even parse
        listed, _ = project.list("orders", vesk_dir="state")
    else:
        listed, _ = project.list("orders")
    assert ids_of(listed) == synced[::-1]


@pytest.mark.parametrize("location", [None, "EU"])
def test_backfill_saves_the_labelled_jobs(tmp_path, sync_probe, server, location):
    (tmp_path / "p").mkdir()
    project = Project(tmp_path / "p", server, location)
    seed_type(server, "BASE TABLE")
    ids = [run_probe(sync_probe, project, rows=n)[0] for n in (1, 2)]
    before = project.stats()
    listed, stderr = project.list("orders", 5, target_dir="target", vesk_dir="state")
    assert "WARN" not in stderr, stderr
    region = location or "us"
    assert project.stats()["query_texts"][len(before["query_texts"]):] == [jobs_sql(region, ids[1]),
                                                                          jobs_sql(region, ids[0])]
    for record, ex in zip(listed, ids[::-1]):
        assert record["execution_id"] == ex
        assert record["jobs"] == [{"job_id": f"job-{ex}", "statement_type": "INSERT", "details": {}}]
    # Saved: the files hold the jobs now, and a second listing asks nothing, not even a token.
    assert [read_record(project, n)["jobs"][0]["job_id"] for n in records_in(project)] == [f"job-{ids[0]}",
                                                                                           f"job-{ids[1]}"]
    after = project.stats()
    again, _ = project.list("orders", 5, target_dir="target", vesk_dir="state")
    assert again == listed
    final = project.stats()
    assert (final["requests"], final["tokens"]) == (after["requests"], after["tokens"])


def test_backfill_with_an_empty_target_dir_reads_the_current_directory(project, synced):
    listed, _ = project.list("orders", 1, target_dir="", vesk_dir=str(project.root / "state"),
                             cwd=project.root / "target")
    assert listed[0]["jobs"][0]["job_id"] == f"job-{synced[2]}"
    # Not found from another directory: silently no back-fill.
    requests = project.stats()["requests"]
    listed, stderr = project.list("orders", 2, target_dir="", vesk_dir="state")
    assert listed[1]["jobs"] == [] and "WARN" not in stderr
    assert project.stats()["requests"] == requests


@pytest.mark.parametrize("how", ["read-only asset directory", "undeletable older file"])
def test_a_backfill_that_cannot_save_still_returns_the_jobs(project, synced, how):
    asset_dir = project.root / "state" / "inspections" / "orders"
    if how == "read-only asset directory":
        if os.geteuid() == 0:
            pytest.skip("root writes into read-only directories")
        asset_dir.chmod(0o555)
    else:
        # A directory named like an older record of the newest execution, sorted
        # before every record so the listing (limit 3) never reads it.
        (asset_dir / f"00000101T000000.000Z_nochange.{synced[2]}.json" / "x").mkdir(parents=True)
    # Only the back-fill's own target may warn.
    project.log_level = "error,vesk_core::interface::inspect=warn"
    try:
        listed, stderr = project.list("orders", 3, target_dir="target", vesk_dir="state")
    finally:
        asset_dir.chmod(0o755)
    assert listed[0]["jobs"] == [{"job_id": f"job-{synced[2]}", "statement_type": "INSERT", "details": {}}]
    assert stderr.count("WARN backfill: failed to write inspection error=I/O error: ") == 1, stderr


def test_format_inspect_text_of_a_listing(project, synced):
    ex = synced[2]
    out = project.python(f"""
        import _vesk_core as m
        print(m.format_inspect_text(m.list_inspections("orders", 1, target_dir="target", vesk_dir="state")), end="")
    """)
    assert out.stdout == (f"=== orders  execution_id: {ex} ===\n"
                          "\n"
                          "  Type             Name    Before  After  \n"
                          "  table row count  orders  3       5      \n"
                          "\n"
                          "Sync executed\n"
                          f"  job-{ex}  INSERT\n"
                          "\n")


@pytest.mark.parametrize("args, kwargs, error", [
    (["orders", -1], {"target_dir": "target", "vesk_dir": "state"}, "ERR OverflowError"),
    (["a/b"], {"target_dir": "target", "vesk_dir": "state"}, "ERR RuntimeError: invalid asset name for path: a/b"),
    (["a..b"], {"vesk_dir": "state"}, "ERR RuntimeError: invalid asset name for path: a..b"),
])
def test_refusals_come_before_any_work(project, synced, args, kwargs, error):
    before = project.stats()["requests"]
    got, _ = project.list(*args, **kwargs)
    assert isinstance(got, str) and got.startswith(error), got
    assert project.stats()["requests"] == before
    assert all(not read_record(project, n)["jobs"] for n in records_in(project))


def test_a_corrupt_record_fails_only_a_listing_that_reaches_it(project, synced):
    asset_dir = project.root / "state" / "inspections" / "orders"
    (asset_dir / "00000101T000000.000Z_changed.old.json").write_text("{")
    assert ids_of(project.list("orders", 3, vesk_dir="state")[0]) == synced[::-1]
    got, _ = project.list("orders", 4, vesk_dir="state")
    assert got.startswith("ERR RuntimeError: JSON serialization error: "), got
    (asset_dir / "99990101T000000.000Z_nochange.new.json").write_text("[]")
    got, _ = project.list("orders", 1, vesk_dir="state")
    assert got.startswith("ERR RuntimeError: JSON serialization error: "), got
    assert ids_of(project.list("orders", 1, changed_only=True, vesk_dir="state")[0]) == [synced[2]]
