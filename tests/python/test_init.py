"""Workspace initialisation from Python: init_workspace's layout and its
default state directory, write_init_dbt_files' files, returned JSON and
errors."""
import json
import os
import pathlib
import pwd
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import pytest

import _vesk_core as vc

DEFAULT_CONFIG = b"backend:\n  type: local\n"
MODULE_DIR = str(pathlib.Path(vc.__file__).resolve().parent)


def tables(db):
    with sqlite3.connect(db) as conn:
        return sorted(r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))


def run_module(code, cwd, env, *args):
    """Runs `code` in a fresh interpreter that imports the module under test."""
    env = dict(env, PYTHONPATH=MODULE_DIR)
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60)


INIT_DEFAULT = """
import _vesk_core as m
try:
    m.init_workspace()
    print("OK")
except RuntimeError as e:
    print("ERR", e)
"""

# The same as another user: the interpreter starts as root (its files may be
# private to root), imports what it needs, then gives up root for good.
INIT_DEFAULT_AS = """
import os, sys
import _vesk_core as m
uid = int(sys.argv[1])
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
try:
    m.init_workspace()
    print("OK")
except RuntimeError as e:
    print("ERR", e)
"""


# ---- init_workspace ---------------------------------------------------------------------

def test_init_workspace_creates_the_layout(tmp_path):
    state = tmp_path / "a" / "b" / ".vesk"
    assert vc.init_workspace(str(tmp_path / "proj"), str(state)) is None
    assert (tmp_path / "proj" / "resources").is_dir()
    assert (state / "config.yaml").read_bytes() == DEFAULT_CONFIG
    assert (state / "logs").is_dir()
    assert tables(state / "logs.db") == ["evaluate_logs", "sync_evaluations", "sync_logs"]


def test_init_workspace_twice_changes_nothing(tmp_path):
    state = tmp_path / "state"
    vc.init_workspace(str(tmp_path), str(state))
    (state / "config.yaml").write_text("backend:\n  type: gcs\n")
    (state / "watermarks").mkdir()
    (state / "watermarks" / "sync_logs.json").write_text('{"last_rowid":7}')
    db_before = (state / "logs.db").read_bytes()
    vc.init_workspace(str(tmp_path), str(state))
    assert (state / "config.yaml").read_text() == "backend:\n  type: gcs\n"
    assert (state / "logs.db").read_bytes() == db_before
    assert (state / "watermarks" / "sync_logs.json").read_text() == '{"last_rowid":7}'


def test_new_log_database_clears_json_watermarks_only(tmp_path):
    state = tmp_path / "state"
    marks = state / "watermarks"
    marks.mkdir(parents=True)
    for name in ["evaluate_logs.json", "sync_logs.json", "sync_evaluations.json"]:
        (marks / name).write_text("{}")
    for name in ["_last_export_time", "readme.JSON", "old.json.bak"]:
        (marks / name).write_text("keep")
    vc.init_workspace(str(tmp_path), str(state))
    assert sorted(p.name for p in marks.iterdir()) == ["_last_export_time", "old.json.bak", "readme.JSON"]


OPEN_AT = """
import sys, time
import _vesk_core as m
base, state, at = sys.argv[1], sys.argv[2], float(sys.argv[3])
while time.time() < at:
    pass
try:
    m.init_workspace(base, state)
    print("OK")
except RuntimeError as e:
    print("ERR", e)
"""


def test_workspaces_made_at_once_on_a_new_state_directory_all_succeed(tmp_path):
    # Three processes make the same new log database at the same moment, as
    # two services started together do: none may fail with "database is locked"
    # while another sets the database up.
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    answers = []
    for round_ in range(12):
        base = tmp_path / f"round{round_}"
        base.mkdir()
        at = f"{__import__('time').time() + 0.5:.3f}"
        procs = [subprocess.Popen([sys.executable, "-c", OPEN_AT, str(base), str(base / "state"), at], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(3)]
        for proc in procs:
            out, err = proc.communicate(timeout=60)
            answers.append(out.strip() or err.strip())
    failed = [a for a in answers if a != "OK"]
    assert not failed, f"{len(failed)} of {len(answers)} failed: {sorted(set(failed))}"


def test_init_workspace_failure_is_a_runtime_error(tmp_path):
    (tmp_path / "resources").write_text("a file, not a directory")
    with pytest.raises(RuntimeError, match=r"^I/O error: "):
        vc.init_workspace(str(tmp_path), str(tmp_path / "state"))
    assert not (tmp_path / "state").exists()


@pytest.mark.parametrize("args", [("a\0b", "state"), (".", "st\0ate")])
def test_init_workspace_refuses_nul(tmp_path, monkeypatch, args):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=r"^I/O error: (base|state) directory contains a NUL byte$"):
        vc.init_workspace(*args)
    assert list(tmp_path.iterdir()) == []


def test_default_state_directory_is_in_home(tmp_path):
    home = tmp_path / "home"
    work = tmp_path / "work"
    work.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    env["HOME"] = str(home)
    r = run_module(INIT_DEFAULT, work, env)
    assert r.stdout.strip() == "OK", r.stdout + r.stderr
    assert (home / ".vesk" / "config.yaml").read_bytes() == DEFAULT_CONFIG
    assert (home / ".vesk" / "logs.db").is_file()
    assert (work / "resources").is_dir()
    assert not (work / ".vesk").exists()


@pytest.fixture
def open_dir():
    """A directory that any user can reach and write: the paths below pytest's
    own temporary directory are private to the user running the tests, and
    SQLite opens its file by the absolute path."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="vesk-init-"))
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path)


def unused_uid():
    for uid in range(54321, 54421):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    pytest.skip("no uid without a user database entry found")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as a user without a user database entry")
def test_without_home_or_user_entry_the_state_directory_is_relative(open_dir):
    uid = unused_uid()
    work = open_dir
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    r = run_module(INIT_DEFAULT_AS, work, env, str(uid))
    assert r.stdout.strip() == "OK", r.stdout + r.stderr
    assert (work / ".vesk" / "config.yaml").read_bytes() == DEFAULT_CONFIG
    assert (work / ".vesk" / "logs.db").stat().st_uid == uid
    assert (work / ".vesk" / "logs").is_dir()
    assert (work / "resources").is_dir()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
def test_without_home_the_user_entry_decides(open_dir):
    """HOME unset, a user whose entry names a home directory: the state
    directory goes there, not into the current directory. Only a user whose
    home does not exist (and cannot be created by them) is used, so that the
    call writes nowhere but the temporary directory; the attempt shows in the
    error."""
    candidates = [e for e in pwd.getpwall()
                  if e.pw_uid != 0 and e.pw_dir and not os.path.exists(e.pw_dir)
                  and os.path.isabs(e.pw_dir) and os.path.dirname(e.pw_dir) == "/"]
    if not candidates:
        pytest.skip("no user whose home directory is missing")
    entry = candidates[0]
    work = open_dir
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    r = run_module(INIT_DEFAULT_AS, work, env, str(entry.pw_uid))
    # Creating <home>/.vesk fails for want of permission on "/": the home was tried.
    assert r.stdout.strip() == "ERR I/O error: Permission denied (os error 13)", r.stdout + r.stderr
    assert not os.path.exists(entry.pw_dir)
    assert (work / "resources").is_dir()
    assert not (work / ".vesk").exists()


# ---- write_init_dbt_files -------------------------------------------------------------------

@pytest.fixture
def project(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "resources").mkdir()
    return tmp_path


def dbt_project(path, name_line):
    path = pathlib.Path(path)
    path.mkdir(parents=True, exist_ok=True)
    (path / "dbt_project.yml").write_text(name_line)


def test_writes_both_files_and_returns_their_paths(project):
    dbt_project("shop", "name: jaffle_shop\n")
    dbt_project("mart", "version: 2\n")
    out = vc.write_init_dbt_files(".", json.dumps([
        {"projectDir": "shop", "profile": "p", "target": "dev"},
        {"projectDir": "mart", "profile": "p", "target": None, "ignored": [1]},
    ]))
    assert out == '{"connectionPath":"./resources/connection.yaml","originPath":"./resources/origin.yaml"}'
    assert (project / "resources" / "connection.yaml").read_text() == (
        "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: p-dev\nspec:\n  type: dbt\n"
        "  profile: p\n  target: dev\n"
        "---\n"
        "apiVersion: vesk.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: p\nspec:\n  type: dbt\n"
        "  profile: p\n")
    assert (project / "resources" / "origin.yaml").read_text() == (
        "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: jaffle_shop\nspec:\n  type: DBT\n"
        "  connection: p-dev\n  projectDir: shop\n"
        "---\n"
        "apiVersion: vesk.dev/v1alpha1\nkind: Origin\nmetadata:\n  name: my-dbt-project\nspec:\n  type: DBT\n"
        "  connection: p\n  projectDir: mart\n")


HOSTILE = ["dbt: prod", "123", "true", "null", "", "~", " lead", "trail ", "#x", "- a", "a\nb", "a\tb",
           "yes", "0o17", "say \"hi\" \\", "\u2028", "caf\u00e9"]


@pytest.mark.parametrize("value", HOSTILE)
def test_every_value_reads_back_with_another_yaml_reader(project, value):
    yaml = pytest.importorskip("yaml")
    dbt_project(value or ".", "name: " + json.dumps(value) + "\n")
    vc.write_init_dbt_files(".", json.dumps([{"projectDir": value, "profile": value, "target": value}]))
    [conn] = list(yaml.safe_load_all((project / "resources" / "connection.yaml").read_text()))
    [origin] = list(yaml.safe_load_all((project / "resources" / "origin.yaml").read_text()))
    assert conn == {"apiVersion": "vesk.dev/v1alpha1", "kind": "Connection", "metadata": {"name": f"{value}-{value}"},
                    "spec": {"type": "dbt", "profile": value, "target": value}}
    assert origin == {"apiVersion": "vesk.dev/v1alpha1", "kind": "Origin", "metadata": {"name": value},
                      "spec": {"type": "DBT", "connection": f"{value}-{value}", "projectDir": value}}


def test_compile_reads_the_written_files(project):
    """The files are valid manifests: compilation gets as far as running dbt
    for the Origin, which fails here only because nothing dbt needs exists."""
    dbt_project("dbt: prod", 'name: "123"\n')
    vc.write_init_dbt_files(".", json.dumps([{"projectDir": "dbt: prod", "profile": "true", "target": "null"}]))
    with pytest.raises(RuntimeError) as err:
        vc.compile_assets("resources", "target")
    text = str(err.value)
    for refused in ["failed to parse YAML", "invalid spec", "unsupported apiVersion"]:
        assert refused not in text


def test_existing_origin_file_stops_everything(project):
    (project / "resources" / "origin.yaml").write_text("mine")
    out = vc.write_init_dbt_files(".", '[{"projectDir": "no/such/dir", "profile": "p"}]')
    assert json.loads(out) == {"connectionPath": None, "originPath": None}
    assert (project / "resources" / "origin.yaml").read_text() == "mine"
    assert not (project / "resources" / "connection.yaml").exists()


def test_existing_connection_file_is_kept(project):
    dbt_project("shop", "name: shop\n")
    (project / "resources" / "connection.yaml").write_text("mine")
    out = vc.write_init_dbt_files(".", '[{"projectDir": "shop", "profile": "p"}]')
    assert json.loads(out) == {"connectionPath": None, "originPath": "./resources/origin.yaml"}
    assert (project / "resources" / "connection.yaml").read_text() == "mine"


def test_empty_list_writes_nothing(project):
    assert vc.write_init_dbt_files(".", "[]") == '{"connectionPath":null,"originPath":null}'
    assert list((project / "resources").iterdir()) == []


@pytest.mark.parametrize("entries, message", [
    ('[{"projectDir": "shop", "profile": "p"}, {"projectDir": "gone", "profile": "p"}]',
     "dbt_project.yml not found in gone"),
    ('[{"projectDir": "shop", "profile": "p"}, {"projectDir": "bad", "profile": "p"}]',
     "failed to parse dbt_project.yml: "),
    ('[{"projectDir": "shop", "profile": 7}]', "invalid type: integer `7`, expected a string at line 1 column 36"),
    ('["shop"]', 'invalid type: string "shop", expected struct DbtProjectEntry at line 1 column 2'),
    ('[{"projectDir": "shop"}]', "missing field `profile`"),
    ('not json', ""),
    ('[{"projectDir": "shop", "profile": "p\\u0000"}]', "I/O error: profile contains a NUL byte"),
])
def test_errors_leave_both_files_unwritten(project, entries, message):
    dbt_project("shop", "name: shop\n")
    dbt_project("bad", "name: [\n")
    with pytest.raises(RuntimeError) as err:
        vc.write_init_dbt_files(".", entries)
    assert str(err.value).startswith(message)
    assert list((project / "resources").iterdir()) == []


def test_missing_resources_directory_is_an_io_error(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    dbt_project("shop", "name: shop\n")
    with pytest.raises(RuntimeError, match=r"^I/O error: No such file or directory \(os error 2\)$"):
        vc.write_init_dbt_files(".", '[{"projectDir": "shop", "profile": "p"}]')
    assert not (tmp_path / "resources").exists()


def test_arguments_are_required():
    with pytest.raises(TypeError):
        vc.write_init_dbt_files(".")
    with pytest.raises(TypeError):
        vc.write_init_dbt_files(".", [])
