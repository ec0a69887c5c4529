"""asset_status and list_resources through the module: status of a small
DuckDB project from the state that evaluation, a sync and a suspended flag
leave on disk; the resource listing with its kind filter. Every call that
reads vesk.yaml or HOME runs in its own process with its own HOME and
current directory."""
import json
import sqlite3

import pytest

import _vesk_core as m
from isolated import PROJECT, create_database, run, write_project


def status_or_error(cwd, args=", []", home=None):
    """The JSON of asset_status("target"{args}) in cwd, or "RuntimeError: <text>"."""
    return run(cwd, f"""
        import _vesk_core as m
        try:
            print(m.asset_status("target"{args}))
        except RuntimeError as e:
            print("RuntimeError:", e)
    """, home=home).rstrip("\n")


@pytest.fixture
def project(tmp_path):
    write_project(tmp_path)
    m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target"))
    return tmp_path


# ---- asset_status -------------------------------------------------------------------


def test_status_before_anything_ran_creates_nothing(project):
    assert status_or_error(project) == '{"assets":[{"asset":"2024"},{"asset":"orders"}]}'
    assert not (project / "state").exists()  # no logs.db, not even the state directory


def test_status_from_cache_sync_rows_and_suspended_flag(project):
    create_database(project)
    out = run(project, """
        import json, _vesk_core as m
        print(m.evaluate_all("target", []))
        proposal = json.loads(m.propose_sync("target", ["orders"], "sync"))[0]
        print(m.execute_sync_proposal(json.dumps(proposal), "sync"))
    """).splitlines()
    evaluations = {e["assetName"]: e for e in json.loads(out[0])}
    sync_result = json.loads(out[1])
    state = project / "state"
    # The sync's stages as the log database keeps them (no Python function logs
    # a one-shot sync, so the rows are written here as a logging run would).
    (state / "logs.db").touch()
    assert json.loads(status_or_error(project))["assets"][1] == {
        "asset": "orders", "evaluation": json.loads((state / "cache/evaluate/orders.json").read_text())}
    with sqlite3.connect(state / "logs.db") as db:  # the status call above created the tables
        for stage in sync_result["stages"]:
            db.execute("INSERT INTO sync_logs VALUES (?,?,?,?,?,?,?,?,?,?)",
                       (sync_result["executionId"], stage["stage"], "orders", "sync", stage["startedAt"],
                        stage["finishedAt"], stage["exitCode"], "/logs/out", None, stage["startedAt"][:10]))
    (state / "suspended").mkdir()
    (state / "suspended" / "orders.json").write_text(json.dumps(
        {"asset_name": "orders", "reason": "evaluation regressed", "suspended_at": "2024-01-06T11:00:00+00:00",
         "execution_id": sync_result["executionId"]}, indent=2))

    text = status_or_error(project)
    assert ", " not in text and '": ' not in text  # compact
    never_synced, orders = json.loads(text)["assets"]
    assert list(never_synced) == ["asset", "evaluation"]  # no lastSync while others have one
    assert list(orders) == ["asset", "evaluation", "lastSync", "suspended"]
    # The cached evaluation, keys in its own order (not sorted), equal to what evaluate_all returned.
    assert list(orders["evaluation"]) == ["assetName", "ready", "conditions"]
    assert orders["evaluation"] == evaluations["orders"]
    assert orders["evaluation"]["ready"] is False  # evaluated before the sync created the table
    [row] = orders["lastSync"]
    assert list(row) == ["executionId", "stage", "assetName", "syncType", "startedAt", "finishedAt", "exitCode",
                         "stdoutPath", "stderrPath", "date"]
    assert row["executionId"] == sync_result["executionId"] and row["stage"] == "run"
    assert row["exitCode"] == 0 and row["stderrPath"] is None
    assert list(orders["suspended"]) == ["asset_name", "reason", "suspended_at", "execution_id"]
    assert orders["suspended"]["reason"] == "evaluation regressed"


def test_status_default_state_directory_is_in_home(tmp_path, project):
    home = tmp_path / "home"
    cache = home / ".vesk" / "cache" / "evaluate"
    cache.mkdir(parents=True)
    (cache / "orders.json").write_text('{"assetName":"orders","ready":true,"conditions":[]}')
    (project / "vesk.yaml").unlink()
    out = json.loads(status_or_error(project, home=home))
    assert out["assets"][1] == {"asset": "orders", "evaluation": {"assetName": "orders", "ready": True,
                                                                   "conditions": []}}
    assert sorted(p.name for p in (home / ".vesk").iterdir()) == ["cache"]  # no logs.db created


def test_status_given_paths_replace_the_defaults(project):
    given = project / "elsewhere"
    (given / "flags").mkdir(parents=True)
    (given / "flags" / "2024.json").write_text(
        '{"asset_name":"2024","reason":"r","suspended_at":"2024-01-01T00:00:00+00:00"}')
    out = status_or_error(project, ', ["2024"], suspended_dir="elsewhere/flags", db_path="elsewhere/none.db"')
    assert out == ('{"assets":[{"asset":"2024","suspended":{"asset_name":"2024","reason":"r",'
                   '"suspended_at":"2024-01-01T00:00:00+00:00"}}]}')
    assert not (given / "none.db").exists()


@pytest.mark.parametrize(
    "content, expected",
    [
        ("[]", "struct AssetEvalResult"),
        ('{"assetName":"orders","ready":true,"conditions":[7]}', "struct ConditionResult"),
        ('{"assetName":"orders","ready":true}', "missing field `conditions`"),
        ("not json", "line 1"),
    ],
)
def test_status_corrupt_cache_file_fails_the_call(project, content, expected):
    cache = project / "state" / "cache" / "evaluate"
    cache.mkdir(parents=True)
    (cache / "orders.json").write_text(content)
    out = status_or_error(project)
    assert out.startswith("RuntimeError: failed to serialize/deserialize: "), out
    assert expected in out


@pytest.mark.parametrize(
    "setup, prefix",
    [
        (lambda p: (p / "state").mkdir() or (p / "state" / "logs.db").write_text("x" * 4096), "sqlite error: "),
        (lambda p: (p / "state" / "suspended").mkdir(parents=True)
         or (p / "state" / "suspended" / "orders.json").write_text("{}"), "failed to serialize/deserialize: "),
        (lambda p: (p / "target" / "graph.json").unlink(), "failed to read assets directory: "),
    ],
    ids=["log-database", "suspended-flag", "graph"],
)
def test_status_other_failures(project, setup, prefix):
    setup(project)
    assert status_or_error(project).startswith("RuntimeError: " + prefix)


def test_status_unknown_selector(project):
    out = status_or_error(project, ', ["ghost"]')
    assert out == "RuntimeError: unresolved reference: asset 'asset 'ghost' not found in graph' not found"


def test_status_broken_configuration_fails_first(project):
    (project / "vesk.yaml").write_text("veskDir: [unclosed\n")
    paths = ', cache_dir="c", db_path="d.db", logs_dir="l", suspended_dir="s"'
    out = run(project, f"""
        import _vesk_core as m
        for target in ("target", "no-such-target"):
            try:
                m.asset_status(target, []{paths})
            except RuntimeError as e:
                print(e)
    """).splitlines()
    assert len(out) == 2 and all(line.startswith("yaml parse error: ") for line in out), out


# ---- list_resources -------------------------------------------------------------------


def test_list_resources_lists_every_kind(project):
    out = m.list_resources(str(project / "target"), [])
    assert out == (
        '{"assets":[{"name":"2024","upstreams":["orders"],"autoSync":false,'
        '"onDrift":[{"conditions":"always-ready","sync":"orders-sync"}]},'
        '{"name":"orders","labels":{"area":"emea","team":"sales"},"autoSync":true,'
        '"onDrift":[{"conditions":"orders-checks","sync":"orders-sync"}]}],'
        '"connections":[{"name":"wh"}],'
        '"conditions":[{"name":"always-ready","conditionNames":["true"]},'
        '{"name":"orders-checks","conditionNames":["has_table","exits_zero"]}],'
        '"syncs":[{"name":"orders-sync"}]}'
    )


@pytest.mark.parametrize(
    "kinds, present",
    [
        (["Asset", "SYNC"], {"assets", "syncs"}),
        (["cOnNeCtIoN"], {"connections"}),
        (["conditions", "Conditions"], {"conditions"}),
        ([], {"assets", "connections", "conditions", "syncs"}),
    ],
)
def test_list_resources_kind_filter_is_case_insensitive(project, kinds, present):
    out = json.loads(m.list_resources(str(project / "target"), kinds))
    assert list(out) == ["assets", "connections", "conditions", "syncs"]
    assert {key for key, rows in out.items() if rows} == present


@pytest.mark.parametrize("kinds, quoted", [(["assets"], "assets"), (["Asset", "Kelvin\u212a"], "Kelvin\u212a"),
                                           (["\u0130"], "\u0130")])
def test_list_resources_refuses_an_unknown_kind_before_reading(tmp_path, kinds, quoted):
    with pytest.raises(RuntimeError) as e:
        m.list_resources(str(tmp_path / "does-not-exist"), kinds)
    assert str(e.value) == f"invalid kind filter: '{quoted}'. Valid values: Asset, Connection, Conditions, Sync"


def test_list_resources_takes_a_list_not_a_text(project):
    with pytest.raises(TypeError):
        m.list_resources(str(project / "target"), "asset")


def test_list_resources_needs_the_graph(project):
    (project / "target" / "graph.json").unlink()
    with pytest.raises(RuntimeError, match="^failed to read assets directory: "):
        m.list_resources(str(project / "target"), [])


def test_list_resources_includes_stale_files_and_refuses_broken_ones(project):
    text = PROJECT.replace('name: "2024"', 'name: "2025"')
    (project / "resources" / "all.yaml").write_text(text)
    m.compile_assets(str(project / "resources"), str(project / "target"))
    names = [a["name"] for a in json.loads(m.list_resources(str(project / "target"), ["asset"]))["assets"]]
    assert names == ["2024", "2025", "orders"]  # the stale "2024" stays listed
    (project / "target" / "assets" / "2024.yaml").write_text("apiVersion: x\nmetadata: {name: a}\n")
    with pytest.raises(RuntimeError, match="^failed to parse compiled asset: missing field `spec`"):
        m.list_resources(str(project / "target"), ["sync"])
