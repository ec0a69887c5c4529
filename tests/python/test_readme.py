"""The documentation runs: the example project of docs/manifests.md (its files
are the blocks marked `<!-- example: path -->`) compiles, and the README's
sample session (the block marked `<!-- session -->`) brings it from its
drifted start to every asset ready, syncing upstreams first and nothing that is
ready. Also what the README says about the one-shot calls: no log rows, no
stage files, and the three ways a sync execution reports a failure."""
import json
import re
import sqlite3
import subprocess
import time

import pytest

from conftest import ROOT
from isolated import run

README = ROOT / "README.md"
MANIFESTS = ROOT / "docs" / "manifests.md"

# A marker comment, then (after blank lines at most) a fenced block.
MARKED_BLOCK = re.compile(r"<!-- (?P<marker>[^>]*?) -->\n\s*```[^\n]*\n(?P<body>.*?)^```", re.S | re.M)

EXAMPLE_FILES = {
    "vesk.yaml", "data/orders.csv", "setup.sql", "resources/connection.yaml",
    "resources/assets.yaml", "resources/conditions.yaml", "resources/syncs.yaml",
}


def marked_blocks(path):
    """(marker, body) of every marked fenced block of a markdown file, in order."""
    return [(m.group("marker").strip(), m.group("body")) for m in MARKED_BLOCK.finditer(path.read_text())]


def example_files():
    files = {}
    for marker, body in marked_blocks(MANIFESTS):
        if marker.startswith("example:"):
            name = marker.removeprefix("example:").strip()
            assert name not in files, f"{name} is given twice"
            files[name] = body
    return files


def session_code():
    blocks = [body for marker, body in marked_blocks(README) if marker == "session"]
    assert len(blocks) == 1, "the README holds one sample session"
    return blocks[0]


def write_example(directory):
    for name, text in example_files().items():
        (directory / name).parent.mkdir(parents=True, exist_ok=True)
        (directory / name).write_text(text)
    return directory


def duckdb(directory, *args):
    done = subprocess.run(["duckdb", "-bail", *args], cwd=directory, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def project(tmp_path):
    """The example project, its warehouse as setup.sql leaves it; HOME is a
    directory of its own, so nothing reaches the developer's ~/.vesk."""
    (tmp_path / "home").mkdir()
    work = write_example(tmp_path / "shop")
    duckdb(work, "shop.duckdb", "-f", "setup.sql")
    return work


def call(project, code):
    """Runs `code` in the project directory; returns what it printed as JSON."""
    return json.loads(run(project, "import json, _vesk_core as m\n" + code, home=project.parent / "home"))


def statuses(evaluation):
    """{asset: {condition: state}} of evaluate_all's JSON."""
    return {a["assetName"]: {c["conditionName"]: c["status"]["state"] for c in a["conditions"]} for a in evaluation}


def test_the_docs_hold_the_whole_example_and_one_session():
    assert set(example_files()) == EXAMPLE_FILES
    assert "import _vesk_core as vesk" in session_code()


def test_example_compiles_with_templates_expanded(tmp_path):
    work = write_example(tmp_path)
    summary = call(work, "print(m.compile_assets('resources', 'target'))")
    assert summary == {"edges": 2, "nodes": 3, "target": "target"}
    graph = json.loads((work / "target" / "graph.json").read_text())
    assert [(e["from"], e["to"]) for e in graph["edges"]] == [("orders", "customer_totals"), ("orders", "daily_revenue")]
    assert {n["name"]: n.get("labels") for n in graph["nodes"]} == {
        "customer_totals": {"layer": "mart"},
        "daily_revenue": {"layer": "mart", "team": "finance"},
        "orders": {"layer": "raw"},
    }
    # Every template of the Syncs' args and the Command conditions is replaced.
    compiled = {p.stem: p.read_text() for p in (work / "target" / "assets").glob("*.yaml")}
    assert set(compiled) == {"orders", "daily_revenue", "customer_totals"}
    assert all("{{" not in text for text in compiled.values())
    listed = call(work, "print(m.evaluate_all('target', [], dry_run=True))")
    runs = {(a["assetName"], c["name"]): c.get("run") for a in listed for c in a["conditions"]}
    assert runs[("daily_revenue", "exported")] == ["test", "-s", "out/daily_revenue.csv"]
    assert "CREATE OR REPLACE TABLE daily_revenue AS SELECT order_date" in compiled["daily_revenue"]
    assert "COPY daily_revenue TO 'out/daily_revenue.csv' (HEADER)" in compiled["daily_revenue"]
    assert "CREATE OR REPLACE TABLE customer_totals AS SELECT customer, sum(amount)" in compiled["customer_totals"]
    assert "read_csv('data/orders.csv')" in compiled["orders"]


def test_example_starts_as_the_docs_describe(project):
    call(project, "print(m.compile_assets('resources', 'target'))")
    first = statuses(call(project, "print(m.evaluate_all('target', []))"))
    assert first == {
        "orders": {"has_rows": "ready", "loaded_recently": "drifted"},
        "daily_revenue": {"adds_up": "drifted", "exported": "drifted"},
        "customer_totals": {"every_customer": "ready"},
    }


def run_session(project):
    return run(project, session_code(), home=project.parent / "home")


def test_session_syncs_upstreams_first_and_ends_ready(project):
    out = run_session(project)
    synced = re.findall(r"(?m)^(\w+): synced$", out)
    # orders first; customer_totals was ready against the old load and is found
    # drifted once orders is reloaded.
    assert synced[0] == "orders"
    assert sorted(synced) == ["customer_totals", "daily_revenue", "orders"]

    final = call(project, "print(m.evaluate_all('target', []))")
    assert all(asset["ready"] for asset in final), final
    assert (project / "out" / "daily_revenue.csv").stat().st_size > 0
    # The session's own last table and status say the same.
    status = call(project, "print(m.asset_status('target', []))")
    assert {a["asset"]: a["evaluation"]["ready"] for a in status["assets"]} == {
        "orders": True, "daily_revenue": True, "customer_totals": True}


def test_session_run_again_syncs_nothing(project):
    run_session(project)
    loaded_at = duckdb(project, "shop.duckdb", "-csv", "-noheader", "SELECT max(loaded_at) FROM orders")
    exported = (project / "out" / "daily_revenue.csv").stat().st_mtime_ns
    time.sleep(0.05)

    again = run_session(project)
    assert "synced" not in again
    assert duckdb(project, "shop.duckdb", "-csv", "-noheader", "SELECT max(loaded_at) FROM orders") == loaded_at
    assert (project / "out" / "daily_revenue.csv").stat().st_mtime_ns == exported


def test_one_shot_calls_leave_no_log_rows_and_no_stage_files(project):
    run_session(project)
    state = project / ".vesk"
    with sqlite3.connect(state / "logs.db") as db:
        rows = {table: db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
                for table in ("evaluate_logs", "sync_logs", "sync_evaluations")}
    assert rows == {"evaluate_logs": 0, "sync_logs": 0, "sync_evaluations": 0}
    assert list((state / "logs").iterdir()) == []
    assert not list((state / "locks").glob("*.lock"))


# How execute_sync_proposal reports a failure, on the example's `orders`:
# its load-csv Sync replaced by the given run step.
EXECUTE = """
proposal = json.loads(m.propose_sync('target', ['orders'], 'sync'))[0]
try:
    print(json.dumps({'result': json.loads(m.execute_sync_proposal(json.dumps(proposal), 'sync',
                                                                    cache_dir='.vesk/cache/evaluate'))}))
except RuntimeError as e:
    print(json.dumps({'error': str(e)}))
"""


@pytest.mark.parametrize("args, outcome", [
    # a step exits non-zero: a result, not an exception
    (["sh", "-c", "echo half-loaded >&2; exit 4"], {"result": {"exitCode": 4, "stderr": "half-loaded\n"}}),
    # a step that cannot start: an exception
    (["no-such-loader"], {"error": "failed to spawn process: "}),
], ids=["exit-code", "spawn"])
def test_sync_failure_is_a_result_or_an_exception(project, args, outcome):
    syncs = project / "resources" / "syncs.yaml"
    syncs.write_text(re.sub(r"(?s)(name: load-csv\nspec:\n  run:\n    type: Command\n    args:).*?(?=\n---)",
                            lambda m: m.group(1) + " " + json.dumps(args), syncs.read_text(), count=1))
    call(project, "print(m.compile_assets('resources', 'target'))")
    got = call(project, EXECUTE)
    if "error" in outcome:
        assert got["error"].startswith(outcome["error"]), got
        return
    result = got["result"]
    assert result["success"] is False
    assert [s["stage"] for s in result["stages"]] == ["run"]
    assert {k: result["stages"][-1][k] for k in ("exitCode", "stderr")} == outcome["result"]
    # The asset was evaluated again all the same: still drifted, now cached.
    cached = json.loads((project / ".vesk" / "cache" / "evaluate" / "orders.json").read_text())
    assert cached["ready"] is False


def test_a_held_lock_refuses_the_sync_and_runs_nothing(project):
    call(project, "print(m.compile_assets('resources', 'target'))")
    locks = project / ".vesk" / "locks"
    locks.mkdir(parents=True)
    held = {"execution_id": "someone-else", "acquired_at_epoch_secs": int(time.time()), "ttl_secs": 3600}
    (locks / "orders.lock").write_text(json.dumps(held))
    got = call(project, EXECUTE)
    assert got == {"error": "failed to acquire sync lock for asset 'orders'"}
    # Nothing ran: orders still holds the old load of the first day only.
    assert duckdb(project, "shop.duckdb", "-csv", "-noheader", "SELECT count(*) FROM orders") == "2\n"
    assert json.loads((locks / "orders.lock").read_text()) == held


def heading_anchors(path):
    """The anchors GitHub gives the headings of a markdown file: lower case,
    punctuation dropped, blanks as hyphens."""
    text = re.sub(r"(?ms)^```.*?^```", "", path.read_text())
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"(?m)^#+ (.*)$", text)}


@pytest.mark.parametrize("page", [README, MANIFESTS], ids=lambda p: p.name)
def test_links_between_the_pages_lead_somewhere(page):
    anchors = {README.name: heading_anchors(README), "docs/manifests.md": heading_anchors(MANIFESTS),
               MANIFESTS.name: heading_anchors(MANIFESTS)}
    links = re.findall(r"\]\(([^)\s]*)\)", page.read_text())
    checked = 0
    for link in links:
        target, _, anchor = link.partition("#")
        if target.startswith("http"):
            continue
        file = target or page.name
        if target:
            assert (page.parent / target).exists(), link
        if anchor:
            assert anchor in anchors[file], f"{link}: no heading with the anchor {anchor!r}"
            checked += 1
    assert checked > 0
