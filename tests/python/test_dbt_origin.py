"""dbt Origins through the module: the project directories listed without dbt,
`run_dbt_debug`, and a real dbt project ("shop", dbt-duckdb on a DuckDB file)
compiled, evaluated and synced, with a second Origin ("mart") reading one of
its models."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from isolated import run

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The interpreter's own directory holds the real `dbt`; build/bin the `duckdb`
# the tests use. No version manager shim sits in between.
PYTHON_BIN = str(pathlib.Path(sys.executable).parent)
DUCKDB_BIN = str(ROOT / "build" / "bin")


def search_path(*first):
    return ":".join([*map(str, first), DUCKDB_BIN, PYTHON_BIN, "/usr/bin", "/bin"])


def run_with(cwd, code, path):
    """`run` with PATH set for the child interpreter (and so for what it starts)."""
    saved = os.environ.get("PATH")
    os.environ["PATH"] = path
    try:
        return run(cwd, code)
    finally:
        os.environ["PATH"] = saved


def doc(kind, name, spec):
    return (f"---\napiVersion: vesk.dev/v1alpha1\nkind: {kind}\nmetadata:\n  name: \"{name}\"\nspec:\n"
            + textwrap.indent(textwrap.dedent(spec).strip("\n"), "  ") + "\n")


# ---- list_dbt_origin_dirs ---------------------------------------------------------

def test_list_dbt_origin_dirs_in_resource_order_without_running_dbt(tmp_path):
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "a.yaml").write_text(
        doc("Origin", "z", "type: DBT\nconnection: c\nprojectDir: ./second/does-not-exist"))
    (tmp_path / "resources" / "0.yaml").write_text(
        doc("Origin", "a", "type: DBT\nconnection: c\nprojectDir: first") + doc("Asset", "x", "autoSync: true"))
    out = run_with(tmp_path, """
        import _vesk_core as m
        print(repr(m.list_dbt_origin_dirs("resources")))
        print(repr(m.list_dbt_origin_dirs(resources_dir="resources")))
    """, search_path("/nonexistent"))
    assert out.splitlines() == ["'first, ./second/does-not-exist'", "'first, ./second/does-not-exist'"]


def test_list_dbt_origin_dirs_without_origins_and_on_errors(tmp_path):
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "a.yaml").write_text(doc("Asset", "x", "autoSync: true"))
    (tmp_path / "bad").mkdir()
    (tmp_path / "bad" / "a.yaml").write_text("kind: [")
    out = run(tmp_path, """
        import _vesk_core as m
        print(repr(m.list_dbt_origin_dirs("resources")))
        try:
            m.list_dbt_origin_dirs("bad")
        except RuntimeError as e:
            print("RuntimeError:", e)
    """)
    lines = out.splitlines()
    assert lines[0] == "''"
    assert lines[1].startswith("RuntimeError: failed to parse YAML: ")


# ---- run_dbt_debug with the stand-in ----------------------------------------------

@pytest.fixture
def fake_dbt(tmp_path):
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    script = (ROOT / "tests" / "fakes" / "dbt").read_text()
    (bin_dir / "dbt").write_text(f"#!{sys.executable}" + script[script.index("\n"):])
    (bin_dir / "dbt").chmod(0o755)
    return bin_dir


def calls(bin_dir):
    return [json.loads(line) for line in (bin_dir / "dbt.calls.jsonl").read_text().splitlines()]


@pytest.mark.parametrize("action, target, expected", [
    ({"stdout": "All checks passed!"}, None, "None"),
    ({"exit": 1, "stdout": "\n  profile 'x' not found \n", "stderr": "noise"}, "dev",
     "RuntimeError: dbt debug failed: profile 'x' not found"),
    ({"exit": 2}, None, "RuntimeError: dbt debug failed: "),
])
def test_run_dbt_debug_with_the_stand_in(tmp_path, fake_dbt, action, target, expected):
    (fake_dbt / "dbt.control.json").write_text(json.dumps({"debug": action}))
    out = run_with(tmp_path, f"""
        import os, _vesk_core as m
        os.environ["VESK_TEST_MARK"] = "inherited"
        try:
            print(m.run_dbt_debug("proj", "prof", {target!r}))
        except RuntimeError as e:
            print("RuntimeError:", e)
    """, search_path(fake_dbt))
    assert out.rstrip("\n") == expected
    [call] = calls(fake_dbt)
    assert call["argv"] == ["debug", "--project-dir", "proj", "--profile", "prof"] + (
        ["--target", target] if target else [])
    assert call["env"]["VESK_TEST_MARK"] == "inherited"  # the whole environment, not filtered
    assert call["cwd"] == str(tmp_path)


@pytest.mark.parametrize("mode", ["missing", "not_executable"])
def test_run_dbt_debug_without_a_runnable_dbt(tmp_path, fake_dbt, mode):
    if mode == "missing":
        (fake_dbt / "dbt").unlink()
    else:
        (fake_dbt / "dbt").chmod(0o644)
    out = run_with(tmp_path, """
        import _vesk_core as m
        try:
            m.run_dbt_debug("proj", "prof", None)
        except RuntimeError as e:
            print("RuntimeError:", e)
    """, ":".join([str(fake_dbt), "/usr/bin", "/bin"]))
    assert out.strip() == "RuntimeError: dbt command not found"


# ---- A real dbt project -----------------------------------------------------------

SHOP_MODELS = {
    "stg_orders.sql": "{{ config(materialized='ephemeral') }}\n"
                      "select id as customer_id, name from {{ source('raw', 'customers') }}\n",
    "orders.sql": "{{ config(materialized='table') }}\n"
                  "select s.customer_id, s.name, c.code from {{ ref('stg_orders') }} s\n"
                  "cross join (select * from {{ ref('countries') }} limit 1) c\n",
    "schema.yml": textwrap.dedent("""\
        version: 2
        sources:
          - name: raw
            schema: raw
            tables:
              - name: customers
                columns:
                  - name: id
                    data_tests: [unique]
        models:
          - name: orders
            columns:
              - name: customer_id
                data_tests: [not_null]
        """),
}

MART_MODELS = {
    "summary.sql": "select count(*) as n from {{ source('shop', 'ORDERS') }}\n",
    "schema.yml": textwrap.dedent("""\
        version: 2
        sources:
          - name: shop
            schema: MAIN
            tables:
              - name: ORDERS
                columns:
                  - name: customer_id
                    data_tests: [not_null]
        """),
}


def dbt_project(directory, name, models, database):
    (directory / "models").mkdir(parents=True)
    (directory / "dbt_project.yml").write_text(
        f"name: {name}\nversion: \"1.0.0\"\nprofile: shop\nflags:\n  send_anonymous_usage_stats: false\n")
    (directory / "profiles.yml").write_text(textwrap.dedent(f"""\
        shop:
          target: dev
          outputs:
            dev:
              type: duckdb
              path: "{database}"
        """))
    for file, text in models.items():
        (directory / "models" / file).write_text(text)


def real_dbt(args, cwd):
    env = {"PATH": search_path(), "HOME": str(cwd)}
    out = subprocess.run([os.path.join(PYTHON_BIN, "dbt"), *args], cwd=cwd, env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.fixture
def shop(tmp_path):
    if shutil.which("dbt", path=PYTHON_BIN) is None:
        pytest.fail("dbt is not installed next to the interpreter; pip install -r requirements-dev.txt")
    database = tmp_path / "wh.duckdb"
    subprocess.run([os.path.join(DUCKDB_BIN, "duckdb"), "-init", "/dev/null", str(database),
                    "CREATE SCHEMA raw; CREATE TABLE raw.customers AS SELECT 1 AS id, 'a' AS name "
                    "UNION ALL SELECT 2, 'b'"], check=True, capture_output=True, timeout=60)
    project = tmp_path / "shop"
    dbt_project(project, "shop", SHOP_MODELS, database)
    (project / "seeds").mkdir()
    (project / "seeds" / "countries.csv").write_text("code,name\nDE,Germany\n")
    # The seed is dbt's to load; vesk ignores seeds.
    real_dbt(["seed", "--project-dir", str(project), "--profiles-dir", str(project)], tmp_path)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "shop.yaml").write_text(
        doc("Connection", "dbtc", f"type: dbt\nprofile: shop\nprofilesDir: \"{project}\"")
        + doc("Origin", "shop", f"type: DBT\nconnection: dbtc\nprojectDir: \"{project}\""))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    return tmp_path


EVALUATE_ONE_BY_ONE = """
    import json, _vesk_core as m
    # One asset at a time: dbt-duckdb holds the database file while it runs.
    for name in ["shop.raw.customers", "shop.stg_orders", "shop.orders"]:
        [result] = json.loads(m.evaluate_all("target", [name]))
        print("=>", name, result["ready"], [c["status"]["state"] for c in result["conditions"]])
"""


def results(out):
    """The lines a test printed itself (dbt's own output may come in between)."""
    return [line[3:] for line in out.splitlines() if line.startswith("=> ")]


def test_a_real_dbt_project_compiles_evaluates_and_syncs(shop):
    path = search_path()
    out = run_with(shop, """
        import _vesk_core as m
        print("=>", m.compile_assets("resources", "target"))
    """, path)
    assert results(out)[0] == '{"edges":2,"nodes":3,"target":"target"}'
    assets = sorted(p.name for p in (shop / "target" / "assets").iterdir())
    assert assets == ["shop.orders.yaml", "shop.raw.customers.yaml", "shop.stg_orders.yaml"]
    graph = json.loads((shop / "target" / "graph.json").read_text())
    assert sorted(n["name"] for n in graph["nodes"]) == ["shop.orders", "shop.raw.customers", "shop.stg_orders"]
    assert sorted((e["from"], e["to"]) for e in graph["edges"]) == [
        ("shop.raw.customers", "shop.stg_orders"), ("shop.stg_orders", "shop.orders")]  # the seed is no upstream
    orders = (shop / "target" / "assets" / "shop.orders.yaml").read_text()
    assert '"dbt-test-not_null_orders_customer_id"' in orders
    assert '"--select"\n            - "orders"' in orders  # the run step names the model

    before = results(run_with(shop, EVALUATE_ONE_BY_ONE, path))
    assert before == ["shop.raw.customers True ['ready']", "shop.stg_orders True []",
                      "shop.orders False ['drifted']"]

    synced = run_with(shop, """
        import json, _vesk_core as m
        # Upstream first; shop.stg_orders has neither tests nor a sync to propose.
        for name in ["shop.raw.customers", "shop.orders"]:
            for proposal in json.loads(m.propose_sync("target", [name], "sync")):
                result = json.loads(m.execute_sync_proposal(json.dumps(proposal), "sync"))
                print("=>", result["assetName"], result["success"], result["stages"][0]["args"][:4])
    """, path)
    synced = results(synced)
    assert synced == ["shop.raw.customers True ['true']",  # the source's do-nothing sync
                      "shop.orders True ['dbt', 'run', '--select', 'orders']"]

    after = results(run_with(shop, EVALUATE_ONE_BY_ONE, path))
    assert after == ["shop.raw.customers True ['ready']", "shop.stg_orders True []",
                     "shop.orders True ['ready']"]


def test_a_second_origin_reads_the_first_ones_model(shop):
    database = shop / "wh.duckdb"
    mart = shop / "mart"
    dbt_project(mart, "mart", MART_MODELS, database)
    (shop / "resources" / "mart.yaml").write_text(
        doc("Origin", "mart", f"type: DBT\nconnection: dbtc\nprojectDir: \"{mart}\""))
    out = run_with(shop, """
        import _vesk_core as m
        print("=>", m.compile_assets("resources", "target"))
    """, search_path())
    assert results(out)[0] == '{"edges":3,"nodes":4,"target":"target"}'
    assets = sorted(p.name for p in (shop / "target" / "assets").iterdir())
    assert assets == ["mart.summary.yaml", "shop.orders.yaml", "shop.raw.customers.yaml", "shop.stg_orders.yaml"]
    summary = (shop / "target" / "assets" / "mart.summary.yaml").read_text()
    assert '"upstreams":\n    - "shop.orders"\n' in summary
    # Both Origins test a source; the one skip Sync serves both.
    customers = (shop / "target" / "assets" / "shop.raw.customers.yaml").read_text()
    assert '"syncRefName": "vesk-skip-sync"' in customers


def test_run_dbt_debug_with_real_dbt(shop):
    project = shop / "shop"
    out = run_with(shop, f"""
        import os, _vesk_core as m
        os.environ["DBT_PROFILES_DIR"] = {str(project)!r}
        print(m.run_dbt_debug({str(project)!r}, "shop", None))
        try:
            m.run_dbt_debug({str(project)!r}, "no_such_profile", "dev")
        except RuntimeError as e:
            print("RuntimeError:", e)
    """, search_path())
    first, rest = out.split("\n", 1)
    assert first == "None"
    assert rest.startswith("RuntimeError: dbt debug failed: ")
    assert "no_such_profile" in rest  # dbt's own standard output


# ---- dbt tests on one DuckDB file ---------------------------------------------------

BUILT_MODELS = {
    "customers.sql": "{{ config(materialized='table') }}\nselect id, name from {{ source('raw', 'customers') }}\n",
    "names.sql": "{{ config(materialized='table') }}\nselect name from {{ ref('customers') }}\n",
    "ids.sql": "{{ config(materialized='table') }}\nselect id from {{ ref('customers') }}\n",
    "counts.sql": "{{ config(materialized='table') }}\nselect count(*) as n from {{ ref('ids') }}\n",
    "schema.yml": textwrap.dedent("""\
        version: 2
        sources:
          - name: raw
            schema: raw
            tables:
              - name: customers
                columns:
                  - name: id
                    data_tests: [unique]
        models:
          - name: customers
            columns:
              - name: id
                data_tests: [not_null]
          - name: names
            columns:
              - name: name
                data_tests: [not_null]
          - name: ids
            columns:
              - name: id
                data_tests: [not_null]
          - name: counts
            columns:
              - name: n
                data_tests: [not_null]
        """),
}


def test_dbt_tests_on_one_duckdb_file_take_turns(tmp_path):
    """Every asset's dbt test opens the one database file read-write: run side
    by side they hit DuckDB's file lock and report drift; one at a time (the
    file's writer gate) every asset of the built project is Ready."""
    if shutil.which("dbt", path=PYTHON_BIN) is None:
        pytest.fail("dbt is not installed next to the interpreter; pip install -r requirements-dev.txt")
    database = tmp_path / "wh.duckdb"
    subprocess.run([os.path.join(DUCKDB_BIN, "duckdb"), "-init", "/dev/null", str(database),
                    "CREATE SCHEMA raw; CREATE TABLE raw.customers AS SELECT i AS id, 'n' || i AS name "
                    "FROM range(50) t(i)"], check=True, capture_output=True, timeout=60)
    project = tmp_path / "built"
    dbt_project(project, "built", BUILT_MODELS, database)
    real_dbt(["build", "--project-dir", str(project), "--profiles-dir", str(project)], tmp_path)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "built.yaml").write_text(
        doc("Connection", "dbtc", f"type: dbt\nprofile: shop\nprofilesDir: \"{project}\"")
        + doc("Origin", "built", f"type: DBT\nconnection: dbtc\nprojectDir: \"{project}\""))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    run_with(tmp_path, "import _vesk_core as m\nm.compile_assets('resources', 'target')", search_path())
    for attempt in range(5):
        out = run_with(tmp_path, """
            import json, _vesk_core as m
            results = json.loads(m.evaluate_all("target", []))
            tested = [r for r in results if r["conditions"]]
            print("=>", len(tested), sorted(r["assetName"] for r in results if not r["ready"]))
        """, search_path())
        assert results(out) == ["5 []"], (attempt, out)
