"""compile_assets on small fixture projects: the summary, the compiled files as
the later calls read them back, graph.json, the export resources, and the
errors (nothing written when compilation fails)."""
import json
import os
import re

import pytest

import _vesk_core as m
from isolated import create_database, run

HEAD = "apiVersion: vesk.dev/v1alpha1\n"

# Texts a careless YAML writer turns into something else: booleans, numbers,
# null, an empty text, a mapping, a template that must stay literal, and text
# outside ASCII.
AWKWARD = ["true", "2024", "007", "", "null", "a: b", "{{ asset.name }}", "Zürich – 東京", "- x", "#c"]

AWKWARD_PROJECT = HEAD + f"""\
kind: Connection
metadata:
  name: wh
spec:
  type: duckdb
  path: wh.duckdb
---
{HEAD}kind: Asset
metadata:
  name: "2024"
  labels: {json.dumps({f"k{i}": text for i, text in enumerate(AWKWARD)}, ensure_ascii=False)}
spec:
  connection: wh
  onDrift:
    - conditions: checks
      sync: echo
      with: {json.dumps({f"w{i}": text for i, text in enumerate(AWKWARD)}, ensure_ascii=False)}
---
{HEAD}kind: Asset
metadata:
  name: "007"
spec:
  upstreams: ["2024"]
  onDrift:
    - conditions: checks
      sync: echo
      with: {{w0: plain}}
---
{HEAD}kind: Conditions
metadata:
  name: checks
spec:
  - name: "null"
    type: SQL
    query: |
      SELECT
        -- a: b
        length('{{{{ asset.name }}}}') = 16
        AND 'Zürich' <> ''
  - name: "a: b"
    type: Command
    env:
      V: "{{{{ asset.name }}}}"
    run: ["sh", "-c", "test \\"$V\\" = \\"$1\\" && test \\"$2\\" = \\"$3\\"", "sh", "{{{{ sync.w6 }}}}", "{{{{ asset.name }}}}", "{{{{ sync.w1 }}}}"]
---
{HEAD}kind: Sync
metadata:
  name: echo
spec:
  run:
    type: Command
    args: ["echo", "{{{{ asset.name }}}}/{{{{ asset.modelName }}}}", "{{{{asset.name}}}}", "{{{{ sync.missing }}}}",
           {", ".join(f'"{{{{ sync.w{i} }}}}"' for i in range(len(AWKWARD)))}]
"""


def write(root, text, name="all.yaml"):
    (root / "resources").mkdir(exist_ok=True)
    (root / "resources" / name).write_text(text)


def snapshot(directory):
    """Every file below `directory` with its bytes."""
    return {p.relative_to(directory): p.read_bytes() for p in sorted(directory.rglob("*")) if p.is_file()}


def compile_error(root, project_dir=None):
    with pytest.raises(RuntimeError) as caught:
        m.compile_assets(str(root / "resources"), str(root / "target"), project_dir)
    return str(caught.value)


def asset(name, entries="", extra=""):
    return f"{HEAD}kind: Asset\nmetadata:\n  name: {name}\nspec:\n{extra}  onDrift:\n{entries}"


def entry(conditions, sync, position=None):
    line = f"    - conditions: {conditions}\n      sync: {sync}\n"
    return line + (f"      mergePosition: {position}\n" if position else "")


def named(kind, name):
    """A Conditions resource (one SQL condition, named like the resource) or a Sync."""
    body = {"Conditions": f"  - name: {name}\n    type: SQL\n    query: SELECT TRUE\n",
            "Sync": "  run:\n    type: Command\n    args: [\"true\"]\n"}[kind]
    return f"{HEAD}kind: {kind}\nmetadata:\n  name: {name}\nspec:\n{body}"


def docs(*parts):
    return "---\n".join(parts)


# ---- the summary and the compiled files -------------------------------------------


def test_awkward_texts_survive_compilation(tmp_path):
    write(tmp_path, AWKWARD_PROJECT)
    create_database(tmp_path)
    out = run(tmp_path, """
        import json, _vesk_core as m
        print(m.compile_assets("resources", "./target/"))
        print(m.list_resources("target", []))
        print(m.propose_sync("target", ["2024"], "sync"))
        print(m.evaluate_all("target", ["2024"]))
    """).splitlines()
    # Compact, keys sorted, the target as given.
    assert out[0] == '{"edges":1,"nodes":2,"target":"./target/"}'
    listing = json.loads(out[1])
    assert listing["assets"][1] == {
        "name": "2024", "labels": {f"k{i}": text for i, text in enumerate(AWKWARD)}, "autoSync": True,
        "onDrift": [{"conditions": "checks", "sync": "echo"}]}
    assert listing["assets"][0]["upstreams"] == ["2024"]
    assert listing["conditions"] == [{"name": "checks", "conditionNames": ["null", "a: b"]}]
    # The run step as read back from the compiled file: templates expanded with
    # exact spacing only; `with` values inserted literally, never re-expanded.
    [proposal] = json.loads(out[2])
    assert proposal["stages"] == [{"args": ["echo", "2024/2024", "{{asset.name}}", "{{ sync.missing }}", *AWKWARD],
                                   "stage": "run"}]
    # The SQL query (multi-line, a template inside, non-ASCII) reached DuckDB
    # unchanged, and the condition's env was not expanded while its run was.
    [evaluation] = json.loads(out[3])
    assert evaluation["ready"] is True, evaluation


def test_compiled_file_layout(tmp_path):
    write(tmp_path, AWKWARD_PROJECT)
    m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target"))
    assert sorted(p.name for p in (tmp_path / "target").iterdir()) == ["assets", "graph.json"]
    assert sorted(p.name for p in (tmp_path / "target" / "assets").iterdir()) == ["007.yaml", "2024.yaml"]
    text = (tmp_path / "target" / "assets" / "007.yaml").read_text()
    # Top-level keys and spec keys in their order; no connection, no labels.
    assert re.findall(r'^"?(\w+)"?:', text, re.M) == ["apiVersion", "kind", "metadata", "spec"]
    assert re.findall(r'^  "?(\w+)"?:', text, re.M) == ["name", "upstreams", "onDrift", "autoSync", "modelName"]
    try:
        import yaml
    except ImportError:
        return
    doc = yaml.safe_load((tmp_path / "target" / "assets" / "2024.yaml").read_text())
    assert doc["metadata"]["labels"] == {f"k{i}": text for i, text in enumerate(AWKWARD)}
    assert doc["connection"] == {"type": "duckdb", "name": "wh", "path": "wh.duckdb"}
    sql = doc["spec"]["onDrift"][0]["conditions"][0]
    assert sql["query"] == "SELECT\n  -- a: b\n  length('{{ asset.name }}') = 16\n  AND 'Zürich' <> ''\n"
    assert list(sql) == ["type", "name", "query", "interval", "evaluateCacheTtl"]


def test_graph_json_bytes(tmp_path):
    write(tmp_path, docs(
        asset("b", extra="  upstreams: [c, a, c]\n", entries="    []\n"),
        f"{HEAD}kind: Asset\nmetadata:\n  name: a\n  labels: {{z: '1', team: x}}\nspec: {{}}\n",
        asset("c", entries="    []\n")))
    assert m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target")) == \
        '{"edges":3,"nodes":3,"target":"%s"}' % (tmp_path / "target")
    assert (tmp_path / "target" / "graph.json").read_text() == """\
{
  "nodes": [
    {
      "name": "a",
      "kind": "Asset",
      "labels": {
        "team": "x",
        "z": "1"
      }
    },
    {
      "name": "b",
      "kind": "Asset"
    },
    {
      "name": "c",
      "kind": "Asset"
    }
  ],
  "edges": [
    {
      "from": "a",
      "to": "b"
    },
    {
      "from": "c",
      "to": "b"
    },
    {
      "from": "c",
      "to": "b"
    }
  ]
}"""


def test_no_assets_gives_an_empty_graph(tmp_path):
    write(tmp_path, HEAD + "kind: Connection\nmetadata:\n  name: wh\nspec:\n  type: duckdb\n  path: x.duckdb\n")
    target = tmp_path / "target"
    assert m.compile_assets(str(tmp_path / "resources"), str(target)) == \
        json.dumps({"edges": 0, "nodes": 0, "target": str(target)}, separators=(",", ":"))
    assert (target / "graph.json").read_text() == '{\n  "nodes": [],\n  "edges": []\n}'
    assert list((target / "assets").iterdir()) == []


# ---- the export resources ---------------------------------------------------------

EXPORT_CONFIG = "export:\n  connection: wh\n  dataset: logs\n  interval: 90m\n"
USER = docs(named("Conditions", "c"), named("Sync", "s"), asset("a", entry("c", "s")))


def test_without_project_dir_no_configuration_is_read(tmp_path):
    write(tmp_path, USER)
    (tmp_path / "vesk.yaml").write_text(EXPORT_CONFIG)
    out = run(tmp_path, """
        import _vesk_core as m
        print(m.compile_assets("resources", "target"))
        print(m.compile_assets("resources", "target2", None))
        print(m.compile_assets("resources", "target3", "."))
    """).splitlines()
    assert out == ['{"edges":0,"nodes":1,"target":"target"}', '{"edges":0,"nodes":1,"target":"target2"}',
                   '{"edges":0,"nodes":4,"target":"target3"}']
    assert sorted(os.listdir(tmp_path / "target3" / "assets")) == [
        "a.yaml", "vesk-export-evaluate_logs.yaml", "vesk-export-sync_evaluations.yaml", "vesk-export-sync_logs.yaml"]
    text = (tmp_path / "target3" / "assets" / "vesk-export-sync_logs.yaml").read_text()
    # 90 minutes, written anew by the duration formatter.
    assert re.findall(r'^ +"?interval"?: "?([^"]*)"?$', text, re.M) == ["1h 30m"]
    proposal = json.loads(run(tmp_path, """
        import _vesk_core as m
        print(m.propose_sync("target3", ["vesk-export-sync_logs"], "sync"))
    """))[0]
    assert proposal["stages"] == [{"args": ["vesk", "export", "--select", "sync_logs"], "stage": "run"}]


@pytest.mark.parametrize("user_document, outcome", [
    (named("Sync", "vesk-export"), "duplicate resource: Sync 'vesk-export' defined more than once"),
    (named("Conditions", "vesk-export-drift"), "duplicate resource: Conditions 'vesk-export-drift' defined more than once"),
    # A user Asset of a generated name is merged: its own entry comes first.
    (asset("vesk-export-sync_logs", entry("c", "s")), [
        {"conditions": "c", "sync": "s"}, {"conditions": "vesk-export-drift", "sync": "vesk-export"}]),
])
def test_user_resources_named_like_the_export_resources(tmp_path, user_document, outcome):
    write(tmp_path, docs(USER, user_document))
    (tmp_path / "vesk.yaml").write_text(EXPORT_CONFIG)
    if isinstance(outcome, str):
        assert compile_error(tmp_path, str(tmp_path)) == outcome
        assert not (tmp_path / "target").exists()
        return
    m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target"), str(tmp_path))
    listing = json.loads(m.list_resources(str(tmp_path / "target"), ["asset"]))
    merged = [a for a in listing["assets"] if a["name"] == "vesk-export-sync_logs"]
    assert merged[0]["onDrift"] == outcome


# ---- errors -----------------------------------------------------------------------


@pytest.mark.parametrize("text, message", [
    (docs(named("Conditions", "c"), named("Sync", "s"),
          asset("x", entry("nope-1", "s")), asset("y", "    []\n", extra="  upstreams: [nope-2]\n"),
          asset("z", entry("c", "nope-3"))),
     "unresolved reference: Conditions 'nope-1' not found\n"
     "unresolved reference: Asset 'nope-2' not found\n"
     "unresolved reference: Sync 'nope-3' not found"),
    (docs(named("Sync", "s"), named("Sync", "s"), asset("x", entry("missing", "s"))),
     "duplicate resource: Sync 's' defined more than once"),
    (docs(named("Conditions", "c"), named("Sync", "s"),
          asset("x", entry("c", "s")), asset("x", entry("c", "s")), asset("x", entry("c", "s"))),
     "duplicate resource: Asset 'x' defined more than once"),
    (docs(named("Conditions", "c"), named("Sync", "s"),
          asset("a", entry("c", "s"), extra="  upstreams: [b]\n"), asset("b", entry("c", "s"), extra="  upstreams: [a]\n")),
     "dependency cycle detected involving 'a'\ndependency cycle detected involving 'b'"),
    (HEAD + "kind: Asset\nmetadata:\n  name: a/b\nspec: {}\n",
     "invalid spec for kind Asset: metadata.name must not contain path separators, '..', or SQL metacharacters ('`)"),
    # Names the manifest rules let through but no file of the asset can take.
    (docs(named("Conditions", "c"), named("Sync", "s"), asset("'.'", entry("c", "s"))),
     "invalid spec for kind Asset: metadata.name must not be '.': it names the compiled asset file and its cache files"),
    (docs(named("Conditions", "c"), named("Sync", "s"), asset("n" * 251, entry("c", "s"))),
     f"invalid spec for kind Asset: metadata.name must not be longer than 250 bytes: '{'n' * 251}' (251 bytes) "
     "names the compiled asset file and its cache files"),
])
def test_failures_write_nothing(tmp_path, text, message):
    write(tmp_path, text)
    assert compile_error(tmp_path) == message
    assert not (tmp_path / "target").exists()


def test_a_failure_leaves_an_earlier_output_as_it_was(tmp_path):
    write(tmp_path, USER)
    m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target"))
    before = snapshot(tmp_path / "target")
    write(tmp_path, asset("b", entry("c", "s"), extra="  upstreams: [a, gone]\n"), name="more.yaml")
    assert compile_error(tmp_path) == "unresolved reference: Asset 'gone' not found"
    assert snapshot(tmp_path / "target") == before


def test_merged_asset_entries_in_merge_order(tmp_path):
    write(tmp_path, docs(
        named("Conditions", "A"), named("Conditions", "B"), named("Conditions", "C"), named("Sync", "s"),
        asset("x", entry("A", "s", "beforeOrigin") + entry("C", "s", "afterOrigin")),
        asset("x", entry("B", "s", "afterOrigin"), extra="  connection: nowhere\n")))
    # The second definition's connection is dropped with the rest of it.
    m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target"))
    listing = json.loads(m.list_resources(str(tmp_path / "target"), []))
    assert listing["assets"][0]["onDrift"] == [{"conditions": c, "sync": "s"} for c in "ABC"]
    assert listing["connections"] == []
    assert listing["conditions"] == [{"name": c, "conditionNames": [c]} for c in "ABC"]


def test_duplicate_condition_names_across_entries(tmp_path):
    # Each Conditions resource is valid alone; B's only condition is named A too.
    b_holding_a = named("Conditions", "B").replace("  - name: B\n", "  - name: A\n")
    write(tmp_path, docs(named("Conditions", "A"), b_holding_a, named("Sync", "s"),
                         asset("x", entry("A", "s") + entry("B", "s"))))
    assert compile_error(tmp_path) == "invalid spec for kind Asset: on_drift contains duplicate condition name 'A'"
    assert not (tmp_path / "target").exists()


# ---- texts a plain YAML scalar cannot hold ---------------------------------------------

# Unicode's noncharacters (U+FDD0, U+FDD1, U+10FFFF), a C1 control (NEL), a byte order
# mark and a line separator, each written in the manifest as a YAML escape. Names,
# labels, the SQL, a command's arguments and env values must reach the warehouse, the
# child process, the results and the cache exactly as written.
ODD_PROJECT = HEAD + r"""kind: Connection
metadata:
  name: wh
spec:
  type: duckdb
  path: wh.duckdb
---
""" + HEAD + r"""kind: Asset
metadata:
  name: "b\uFDD0"
  labels: {k: "x\uFDD1\x85\uFEFF\u2028\U0010FFFF"}
spec:
  connection: wh
  onDrift:
    - conditions: checks
      sync: s
---
""" + HEAD + r"""kind: Conditions
metadata:
  name: checks
spec:
  - name: "c\uFDD0"
    type: SQL
    query: "SELECT '\uFDD0' = chr(64976)"
  - name: "c\uFDD1"
    type: Command
    env: {V: "v\uFDD1\U0010FFFF"}
    run: [PYTHON, "-c", "import os, sys; sys.exit(sys.argv[1:] != ['a\\ufdd0\\x85\\u2029'] or os.environ['V'] != 'v\\ufdd1\\U0010ffff')", "a\uFDD0\x85\u2029"]
---
""" + HEAD + """kind: Sync
metadata:
  name: s
spec:
  run:
    type: Command
    args: ["true"]
"""


def test_noncharacters_and_controls_survive_compilation(tmp_path):
    import sys
    write(tmp_path, ODD_PROJECT.replace("PYTHON", json.dumps(sys.executable)))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    create_database(tmp_path)
    out = run(tmp_path, """
        import _vesk_core as m
        m.compile_assets("resources", "target")
        print(m.evaluate_all("target", []))
        print(m.asset_status("target", []))
        print(m.list_resources("target", []))
    """).split("\n")  # not splitlines: NEL and U+2028 stay inside their lines
    name = "b\ufdd0"
    compiled = (tmp_path / "target" / "assets" / f"{name}.yaml").read_text(encoding="utf-8")
    assert "\ufffd" not in compiled
    [evaluation] = json.loads(out[0])
    assert evaluation["assetName"] == name
    # Both conditions hold only when DuckDB got the query and the child its
    # arguments and env unchanged; the two names stay two names.
    assert [(c["conditionName"], c["status"]) for c in evaluation["conditions"]] == [
        ("c\ufdd0", {"state": "ready"}), ("c\ufdd1", {"state": "ready"})]
    assert evaluation["ready"] is True
    # The evaluation is cached under the asset's own name, where the status finds it.
    assert json.loads(out[1]) == {"assets": [{"asset": name, "evaluation": evaluation}]}
    listing = json.loads(out[2])
    assert listing["assets"][0]["name"] == name
    assert listing["assets"][0]["labels"] == {"k": "x\ufdd1\x85\ufeff\u2028\U0010ffff"}
    assert listing["conditions"] == [{"name": "checks", "conditionNames": ["c\ufdd0", "c\ufdd1"]}]
