"""The quick-start flow of scripts/demo.py, run against the module on the path
in a temporary work directory: the example starts drifted, every drifted asset
is synced upstreams first, and the run ends with every asset ready."""
import importlib.util
import io
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

EXAMPLE = ROOT / "examples" / "quickstart"


def load_demo():
    spec = importlib.util.spec_from_file_location("vesk_demo", ROOT / "scripts" / "demo.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up while the file runs
    spec.loader.exec_module(module)
    return module


def manifest_names(directory):
    """{kind: [names]} of the example's manifests."""
    names = {}
    for path in sorted(directory.glob("*.yaml")):
        for doc in re.split(r"(?m)^---$", path.read_text()):
            kind = re.search(r"(?m)^kind: (\w+)$", doc)
            name = re.search(r"(?m)^metadata:\n(?:  .*\n)*?  name: (\S+)$", doc)
            if kind and name:
                names.setdefault(kind.group(1), []).append(name.group(1))
    return names


def table_rows(text):
    """The rows of an aligned text table, as lists of cells, without the title line."""
    lines = text.splitlines()
    return [line.split() for line in lines[1:] if line.strip()]


def example_snapshot():
    return sorted(str(p.relative_to(EXAMPLE)) for p in EXAMPLE.rglob("*"))


@pytest.fixture
def demo(monkeypatch, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("NO_COLOR", "1")
    return load_demo()


def test_example_names_its_state_directory():
    # The flow hands init_workspace the same state directory that vesk.yaml gives
    # every other call; the two must not drift apart.
    assert re.search(r"(?m)^veskDir: (\S+)$", (EXAMPLE / "vesk.yaml").read_text()).group(1) == load_demo().STATE_DIR


@pytest.mark.parametrize("edges, names, expected", [
    # a chain: upstreams first, whatever order the names come in
    ([("a", "b"), ("b", "c")], ["c", "b", "a"], ["a", "b", "c"]),
    # the middle asset is not synced: c still waits for a
    ([("z", "m"), ("m", "c")], ["c", "z"], ["z", "c"]),
    # a diamond: the two branches by name, the join last
    ([("r", "y"), ("r", "x"), ("x", "j"), ("y", "j")], ["j", "y", "x", "r"], ["r", "x", "y", "j"]),
    # unrelated assets by name
    ([], ["b", "a"], ["a", "b"]),
])
def test_dependency_order(tmp_path, edges, names, expected):
    demo = load_demo()
    graph = tmp_path / "graph.json"
    graph.write_text(json.dumps({"nodes": [], "edges": [{"from": f, "to": t} for f, t in edges]}))
    assert demo.dependency_order(names, demo.upstream_closure(graph)) == expected


def test_flow_converges(demo, tmp_path):
    before = example_snapshot()
    out = io.StringIO()
    cwd = os.getcwd()
    result = demo.run(tmp_path / "work", out=out)
    text = out.getvalue()
    assert result.exit_code == 0, text
    assert os.getcwd() == cwd

    assets = sorted(manifest_names(EXAMPLE / "resources")["Asset"])
    assert len(assets) >= 3

    first = dict(table_rows(result.first_table))
    assert sorted(first) == assets
    assert "false" in first.values()
    assert result.first_table.splitlines()[0].split() == ["ASSET", "READY"]
    final = dict(table_rows(result.final_table))
    assert final == {name: "true" for name in assets}

    # Every drifted asset was synced, each after its upstreams.
    drifted = {a["assetName"] for a in result.first_evaluation if not a["ready"]}
    assert set(result.synced) == drifted and result.failed == []
    order = {name: i for i, name in enumerate(result.synced)}
    graph = json.loads((tmp_path / "work" / "target" / "graph.json").read_text())
    for edge in graph["edges"]:
        if edge["from"] in order and edge["to"] in order:
            assert order[edge["from"]] < order[edge["to"]], edge

    status = table_rows(result.status_table)
    assert result.status_table.splitlines()[0].split() == ["ASSET", "READY", "SUSPENDED"]
    assert sorted(row[0] for row in status) == assets
    assert all(row[1:] == ["true", "null"] for row in status), status

    listed = set(re.findall(r"[\w-]+", result.ls_table))
    for kind, names in manifest_names(EXAMPLE / "resources").items():
        for name in names:
            assert name in listed, (kind, name)
    for title in ["Assets", "Connections", "Conditions", "Syncs"]:
        assert title in result.ls_table.splitlines()

    # What the run printed: the tables, one line per executed sync, the verdict.
    assert result.first_table.rstrip("\n") in text and result.final_table.rstrip("\n") in text
    for name in result.synced:
        assert re.search(rf"(?m)^{name}: synced \(", text)
    assert "all 4 assets ready" in text

    # State stays in the work directory: cache files there, nothing in HOME or the example.
    work = tmp_path / "work"
    assert sorted(p.stem for p in (work / ".vesk" / "cache" / "evaluate").glob("*.json")) == assets
    assert (work / ".vesk" / "logs.db").is_file()
    assert [p.name for p in (work / ".vesk" / "locks").iterdir()] == [".guard"]
    assert not (tmp_path / "home" / ".vesk").exists()
    assert example_snapshot() == before
    # The post step of daily_revenue exported the report the Command condition checks.
    report = (work / "out" / "daily_revenue.csv").read_text().splitlines()
    assert report[0] == "order_date,orders,revenue" and len(report) > 1


def test_failed_sync_skips_downstream_and_fails_the_run(demo, tmp_path, monkeypatch):
    # A broken transformation: orders_clean fails, its downstreams are not run,
    # and the run names what is not ready and exits 1.
    broken = tmp_path / "example"
    shutil.copytree(EXAMPLE, broken)
    (broken / "sql" / "orders_clean.sql").write_text("CREATE OR REPLACE TABLE orders_clean AS SELECT * FROM nowhere;\n")
    monkeypatch.setattr(demo, "EXAMPLE", broken)
    out = io.StringIO()
    result = demo.run(tmp_path / "work", out=out)
    text = out.getvalue()
    assert result.exit_code == 1
    assert result.synced == ["raw_orders"]
    assert sorted(result.failed) == ["customer_totals", "daily_revenue", "orders_clean"]
    assert re.search(r"(?m)^orders_clean: sync failed \(run exit 1\) .*nowhere", text), text
    assert "customer_totals: skipped, upstream orders_clean did not sync" in text
    assert "not ready: customer_totals, daily_revenue, orders_clean" in text
    # No lock is left behind by the failed sync.
    assert [p.name for p in (tmp_path / "work" / ".vesk" / "locks").iterdir()] == [".guard"]


@pytest.mark.parametrize("setup, message", [
    (lambda d: (d.mkdir(), (d / "keep.txt").write_text("mine")), "is not empty"),
    (lambda d: d.write_text("mine"), "is not a directory"),
])
def test_workdir_that_holds_something_is_refused(demo, tmp_path, capsys, setup, message):
    workdir = tmp_path / "work"
    setup(workdir)
    before = sorted(p.name for p in tmp_path.iterdir())
    assert demo.main(["--workdir", str(workdir)]) == 1
    assert message in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    if workdir.is_dir():
        assert [p.name for p in workdir.iterdir()] == ["keep.txt"]
        assert (workdir / "keep.txt").read_text() == "mine"
    else:
        assert workdir.read_text() == "mine"


def test_command_line(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path / "home"), NO_COLOR="1")
    work = tmp_path / "work"
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "demo.py"), "--workdir", str(work)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.rstrip().endswith(f"assets ready; the project is in {work}")
    assert (work / "warehouse.duckdb").is_file()


def test_missing_duckdb_cli_is_reported_before_anything_is_written(demo, tmp_path, monkeypatch, capsys):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    assert demo.main(["--workdir", str(tmp_path / "work")]) == 1
    assert "the duckdb CLI is not on PATH" in capsys.readouterr().err
    assert not (tmp_path / "work").exists()
