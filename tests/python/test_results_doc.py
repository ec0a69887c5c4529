"""docs/results.md describes the JSON of evaluate_all, propose_sync and
execute_sync_proposal: its field tables, reasons and examples are checked
against what the calls return on a small DuckDB project, so the page cannot
drift from the code that writes them."""
import json
import re
import subprocess

import pytest

from conftest import ROOT
from isolated import run, write_project

DOC = ROOT / "docs" / "results.md"

# Every kind of object and field the page names: a drifted condition of each
# type and a ready one (orders, events), an asset without onDrift entries
# (plain: no stages, no conditions), one whose evaluation fails (broken: no
# evaluation in its proposal), a sync whose steps all succeed and one whose
# step fails.
PROJECT = """\
apiVersion: vesk.dev/v1alpha1
kind: Connection
metadata: {name: wh}
spec: {type: duckdb, path: wh.duckdb}
---
apiVersion: vesk.dev/v1alpha1
kind: Asset
metadata: {name: orders}
spec:
  connection: wh
  onDrift: [{conditions: orders-checks, sync: orders-sync}]
---
apiVersion: vesk.dev/v1alpha1
kind: Asset
metadata: {name: events}
spec:
  connection: wh
  onDrift: [{conditions: fresh, sync: fail-sync}]
---
apiVersion: vesk.dev/v1alpha1
kind: Asset
metadata: {name: plain}
spec: {connection: wh}
---
apiVersion: vesk.dev/v1alpha1
kind: Asset
metadata: {name: broken}
spec:
  connection: wh
  onDrift: [{conditions: missing-table, sync: orders-sync}]
---
apiVersion: vesk.dev/v1alpha1
kind: Conditions
metadata: {name: orders-checks}
spec:
  - {name: has_table, type: SQL, query: "SELECT count(*) > 0 FROM information_schema.tables WHERE table_name = 'orders'"}
  - {name: exits_zero, type: Command, run: ["true"]}
  - {name: flag_file, type: Command, run: ["test", "-e", "flag"], timeout: 30s}
---
apiVersion: vesk.dev/v1alpha1
kind: Conditions
metadata: {name: fresh}
spec:
  - {name: recent, type: Freshness, column: ts, maxAge: 1h, interval: 5m}
---
apiVersion: vesk.dev/v1alpha1
kind: Conditions
metadata: {name: missing-table}
spec:
  - {name: rows, type: SQL, query: SELECT count(*) > 0 FROM nowhere}
---
apiVersion: vesk.dev/v1alpha1
kind: Sync
metadata: {name: orders-sync}
spec:
  pre: {type: Command, args: ["echo", "starting"]}
  run: {type: Command, args: ["duckdb", "wh.duckdb", "CREATE TABLE IF NOT EXISTS orders AS SELECT 1 AS id"]}
  post: {type: Command, args: ["touch", "flag"]}
---
apiVersion: vesk.dev/v1alpha1
kind: Sync
metadata: {name: fail-sync}
spec:
  run: {type: Command, args: ["sh", "-c", "echo 'no source' >&2; exit 3"]}
"""

CALLS = """
    import json, _vesk_core as m
    m.compile_assets("resources", "target")
    out = {}
    out["evaluate_all"] = json.loads(m.evaluate_all("target", [], ["broken"]))
    out["evaluate_all dry_run"] = json.loads(m.evaluate_all("target", [], dry_run=True))
    proposals = json.loads(m.propose_sync("target", [], "sync"))
    out["propose_sync"] = proposals
    by_name = {p["asset"]: p for p in proposals}
    raw = [m.execute_sync_proposal(json.dumps(by_name[name]), "sync") for name in ["orders", "events"]]
    out["execute_sync_proposal"] = [json.loads(text) for text in raw]
    out["raw execute_sync_proposal"] = raw
    try:
        m.execute_sync_proposal(json.dumps(by_name["plain"]), "sync")
    except RuntimeError as e:
        out["no stages"] = str(e)
    print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    directory = write_project(tmp_path_factory.mktemp("results"), PROJECT)
    subprocess.run(["duckdb", "-init", "/dev/null", str(directory / "wh.duckdb"),
                    "CREATE TABLE events AS SELECT TIMESTAMP '2024-01-01 00:00:00' AS ts"],
                   check=True, capture_output=True, timeout=60)
    return json.loads(run(directory, CALLS))


# ---- the page ---------------------------------------------------------------------------

MARKED = re.compile(r"<!-- (?P<marker>[^>]*?) -->\n(?P<body>.*?)(?=\n\n|\Z)", re.S)
EXAMPLE = re.compile(r"<!-- example result: (?P<call>[^>]*?) -->\n```json\n(?P<body>.*?)^```", re.S | re.M)


def table_rows(body):
    rows = [line for line in body.splitlines() if line.startswith("|")]
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in rows[2:]]


def unquote(cell):
    assert cell.startswith("`") and cell.endswith("`"), cell
    return cell[1:-1]


def documented_fields():
    """call -> [(path, present)] in the order of its table."""
    tables = {}
    for m in MARKED.finditer(DOC.read_text()):
        if m.group("marker").startswith("fields: "):
            call = m.group("marker").removeprefix("fields: ")
            tables[call] = [(unquote(row[0]), row[2]) for row in table_rows(m.group("body"))]
    return tables


def documented_reasons():
    """[(condition type, regex of the reason)]"""
    [body] = [m.group("body") for m in MARKED.finditer(DOC.read_text()) if m.group("marker") == "reasons"]
    out = []
    for row in table_rows(body):
        pieces = re.split(r"\{[^}]+\}", unquote(row[1]))
        out.append((unquote(row[0]), re.compile(".+?".join(re.escape(p) for p in pieces) + r"\Z")))
    return out


def documented_examples():
    return [(m.group("call"), json.loads(m.group("body"))) for m in EXAMPLE.finditer(DOC.read_text())]


# ---- paths ------------------------------------------------------------------------------

def paths(value, prefix=""):
    """Every field path of an object: keys joined by ".", a list's objects under "[]"."""
    out = set()
    for key, item in value.items():
        path = prefix + key
        out.add(path)
        if isinstance(item, dict):
            out |= paths(item, path + ".")
        elif isinstance(item, list):
            for element in item:
                if isinstance(element, dict):
                    out |= paths(element, path + "[].")
    return out


def pattern(path):
    """A documented path as a regex; `<key>` stands for any key, and what lies under it."""
    if "<key>" not in path:
        return re.compile(re.escape(path) + r"\Z")
    return re.compile(re.escape(path).replace(re.escape("<key>"), r"[^.\[\]]+") + r"(\..*|\[\]\..*)?\Z")


def objects_at(value, parent):
    """The objects found at `parent` (a path without its last key) in `value`."""
    found = [value]
    for part in parent.split(".") if parent else []:
        key, many = (part[:-2], True) if part.endswith("[]") else (part, False)
        found = [f[key] for f in found if isinstance(f, dict) and key in f]
        if many:
            found = [element for items in found for element in items]
    return found


def parent_of(path):
    return path.rsplit(".", 1)[0] if "." in path else ""


def check_documented(call, instances, every_field_shown):
    fields = documented_fields()[call]
    patterns = [(path, pattern(path)) for path, _ in fields]
    seen = set().union(*(paths(i) for i in instances))
    undocumented = {p for p in seen if not any(rx.match(p) for _, rx in patterns)}
    assert undocumented == set(), f"{call}: written but not documented"
    if every_field_shown:
        unseen = {path for path, rx in patterns if not any(rx.match(p) for p in seen)}
        assert unseen == set(), f"{call}: documented but never written"
    for path, present in fields:
        if "<key>" in path or not (present == "always" or present.startswith("with ")):
            continue
        key = path.rsplit(".", 1)[-1]
        for instance in instances:
            for holder in objects_at(instance, parent_of(path)):
                assert key in holder, f"{call}: {path} is documented as {present!r} but missing in {holder}"


# ---- the checks -------------------------------------------------------------------------

CALL_NAMES = ["evaluate_all", "evaluate_all dry_run", "propose_sync", "execute_sync_proposal"]


@pytest.mark.parametrize("call", CALL_NAMES)
def test_the_documented_fields_are_the_fields_written(results, call):
    instances = results[call] if isinstance(results[call], list) else [results[call]]
    assert instances
    check_documented(call, instances, every_field_shown=True)


def test_every_call_has_a_table_and_an_example():
    assert set(documented_fields()) == set(CALL_NAMES)
    assert sorted({call for call, _ in documented_examples()}) == sorted(CALL_NAMES)


@pytest.mark.parametrize("call, example", documented_examples(), ids=[c for c, _ in documented_examples()])
def test_the_examples_follow_the_tables(call, example):
    check_documented(call, example if isinstance(example, list) else [example], every_field_shown=False)


def sorted_everywhere(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_everywhere(v) for v in value)
    return True


def test_key_order(results):
    assert sorted_everywhere(results["evaluate_all"])
    assert sorted_everywhere(results["evaluate_all dry_run"])
    assert sorted_everywhere(results["propose_sync"])
    # The sync result keeps the table's order, at the top and in each stage.
    order = [path for path, _ in documented_fields()["execute_sync_proposal"]]
    top = [p for p in order if "." not in p]
    stage = [p.removeprefix("stages[].") for p in order if p.startswith("stages[].")]
    for result in results["execute_sync_proposal"]:
        assert list(result) == top
        for s in result["stages"]:
            assert list(s) == stage


def test_the_reasons_are_the_documented_ones(results):
    reasons = documented_reasons()
    conditions = [c for a in results["evaluate_all"] for c in a["conditions"]]
    conditions += [c for p in results["propose_sync"] if "evaluation" in p for c in p["evaluation"]["conditions"]]
    matched = set()
    for c in conditions:
        status = c["status"]
        assert status["state"] in ("ready", "drifted")
        if status["state"] == "ready":
            assert "reason" not in status
            continue
        hits = [i for i, (kind, rx) in enumerate(reasons) if kind == c["conditionType"] and rx.match(status["reason"])]
        assert hits, f"undocumented reason {status['reason']!r} of a {c['conditionType']} condition"
        matched.update(hits)
    assert matched == set(range(len(reasons))), "a documented reason never came"


def test_the_fixture_shows_what_the_page_says(results):
    # What "present" and the texts around the tables promise, seen once.
    proposals = {p["asset"]: p for p in results["propose_sync"]}
    assert "evaluation" not in proposals["broken"]
    assert "stages" not in proposals["plain"] and proposals["plain"]["evaluation"] == {"conditions": [], "ready": True}
    assert [a["assetName"] for a in results["evaluate_all"]] == ["events", "orders", "plain"]
    assert [a["assetName"] for a in results["evaluate_all dry_run"]] == ["broken", "events", "orders", "plain"]
    assert [p["asset"] for p in results["propose_sync"]] == ["broken", "events", "orders", "plain"]
    done, failed = results["execute_sync_proposal"]
    assert done["success"] is True and [s["stage"] for s in done["stages"]] == ["pre", "run", "post"]
    assert failed["success"] is False and [(s["stage"], s["exitCode"]) for s in failed["stages"]] == [("run", 3)]
    assert failed["stages"][0]["stderr"] == "no source\n"
    for result in results["execute_sync_proposal"]:
        for stage in result["stages"]:
            for key in ("startedAt", "finishedAt"):
                assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", stage[key])
    # A proposal without stages cannot be executed.
    assert results["no stages"] == "sync spec not defined for asset 'plain'"
    # Compact: the only blanks are inside texts.
    for text, result in zip(results["raw execute_sync_proposal"], results["execute_sync_proposal"]):
        assert text == json.dumps(result, separators=(",", ":"), ensure_ascii=False)
