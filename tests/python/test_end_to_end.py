"""compile_assets, evaluate_all, propose_sync and execute_sync_proposal on a
small DuckDB project, each run in its own process with its own HOME and
current directory."""
import json

import pytest

from isolated import create_database, run, write_project


@pytest.fixture
def project(tmp_path):
    return write_project(tmp_path)


def test_compile_evaluate_sync_evaluate(project):
    create_database(project)
    out = run(project, """
        import json, _vesk_core as m
        print(m.compile_assets("resources", "target"))
        print(m.evaluate_all("target", []))
        proposals = json.loads(m.propose_sync("target", ["orders"], "sync"))
        print(m.execute_sync_proposal(json.dumps(proposals[0]), "sync"))
        print(m.evaluate_all("target", [], dry_run=False))
    """).splitlines()
    assert out[0] == '{"edges":1,"nodes":2,"target":"target"}'
    first = json.loads(out[1])
    assert [a["assetName"] for a in first] == ["2024", "orders"]  # sorted by name; "2024" stays text
    assert first[1]["ready"] is False
    assert first[1]["conditions"][0]["status"] == {"reason": "condition returned false", "state": "drifted"}
    assert " " not in out[1].replace("condition returned false", "")  # compact
    result = json.loads(out[2])
    assert list(result) == ["executionId", "assetName", "syncType", "stages", "success"]
    assert result["success"] is True and result["stages"][0]["exitCode"] == 0
    assert all(a["ready"] for a in json.loads(out[3]))
    # The evaluation cache holds the latest result of each asset, pretty, without a final newline.
    cached = (project / "state" / "cache" / "evaluate" / "orders.json").read_text()
    assert cached.startswith('{\n  "assetName": "orders"') and not cached.endswith("\n")
    # The lock was released (the guard file used to judge stale locks stays).
    assert [p.name for p in (project / "state" / "locks").iterdir()] == [".guard"]


def test_dry_run_touches_nothing(project):
    out = run(project, """
        import _vesk_core as m
        m.compile_assets("resources", "target")
        print(m.evaluate_all("target", ["orders"], dry_run=True))
    """)
    data = json.loads(out)
    assert data[0]["assetName"] == "orders"
    assert [c["name"] for c in data[0]["conditions"]] == ["has_table", "exits_zero"]
    assert not (project / "wh.duckdb").exists()
    assert not (project / "state" / "cache").exists()


@pytest.mark.parametrize(
    "code, message",
    [
        ('m.propose_sync("target", [], "full")', "invalid sync_type: full"),
        ('m.execute_sync_proposal("{}", "sync")', "proposal missing _yaml field"),
        ('m.evaluate_all("target", ["nope"])', None),
        ('m.compile_assets("missing", "target")', None),
    ],
)
def test_errors_are_runtime_errors(project, code, message):
    out = run(project, f"""
        import _vesk_core as m
        m.compile_assets("resources", "target")
        try:
            {code}
            print("no error")
        except RuntimeError as e:
            print("RuntimeError:", e)
    """)
    assert out.startswith("RuntimeError: "), out
    if message is not None:
        assert message in out


def test_compile_failure_writes_nothing(project):
    (project / "resources" / "broken.yaml").write_text(
        "apiVersion: vesk.dev/v1alpha1\nkind: Asset\nmetadata:\n  name: x\nspec:\n  upstreams: [ghost]\n"
    )
    out = run(project, """
        import _vesk_core as m
        try:
            m.compile_assets("resources", "target")
        except RuntimeError as e:
            print(e)
    """)
    assert "unresolved reference" in out
    assert not (project / "target").exists()
