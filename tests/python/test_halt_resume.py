"""serve_halt and serve_resume through the module: suspended flags written to and
removed from the local suspended directory of the state directory that vesk.yaml
of the current directory names. Every call runs in its own process with the
test's directory as its current directory and HOME."""
import datetime
import json
import re

import pytest

import _vesk_core as m
from isolated import run, write_project
from manifests import asset, command_sync, conditions, connection, documents

THREE_ASSETS = documents(
    connection("type: duckdb\npath: wh.duckdb\n"),
    conditions('- name: c\n  type: Command\n  run: ["true"]\n', name="ok"),
    command_sync(),
    *(asset(name, conditions="ok") for name in ("c", "a", "b")))

OLD_FLAG = {"asset_name": "b", "reason": "3 consecutive sync failures",
            "suspended_at": "2020-01-02T03:04:05Z", "execution_id": "e-1"}


@pytest.fixture
def project(tmp_path):
    write_project(tmp_path, THREE_ASSETS)
    m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target"))
    return tmp_path


def call(cwd, expr):
    """The result of `expr` (a module call) run in cwd, parsed, or "RuntimeError: <text>"."""
    out = run(cwd, f"""
        import _vesk_core as m
        try:
            print({expr})
        except (RuntimeError, TypeError) as e:
            print(type(e).__name__ + ":", e)
    """).rstrip("\n")
    return out if out.startswith(("RuntimeError:", "TypeError:")) else json.loads(out)


def flags(cwd, state="state", skip=()):
    """{file name: parsed content} of the suspended directory, but the files named in `skip`."""
    directory = cwd / state / "suspended"
    if not directory.exists():
        return {}
    return {p.name: json.loads(p.read_text()) for p in sorted(directory.iterdir()) if p.name not in skip}


def suspend(cwd, name, info=None, state="state"):
    directory = cwd / state / "suspended"
    directory.mkdir(parents=True, exist_ok=True)
    (directory / f"{name}.json").write_text(json.dumps(info or dict(OLD_FLAG, asset_name=name), indent=2))


# ---- serve_halt -------------------------------------------------------------------


def test_halt_suspends_the_others_and_keeps_an_existing_flag(project):
    suspend(project, "b", OLD_FLAG)
    old_text = (project / "state/suspended/b.json").read_text()
    assert call(project, 'm.serve_halt("target")') == ["a", "c"]
    written = flags(project)
    assert (project / "state/suspended/b.json").read_text() == old_text
    stamp = written["a.json"]["suspended_at"]
    # RFC 3339 in UTC; Python reads at most microseconds.
    taken = datetime.datetime.fromisoformat(re.sub(r"(\.\d{6})\d+", r"\1", stamp))
    assert taken.utcoffset() == datetime.timedelta(0)
    assert abs(datetime.datetime.now(datetime.timezone.utc) - taken) < datetime.timedelta(minutes=2)
    for name in ("a", "c"):
        assert written[f"{name}.json"] == {"asset_name": name, "reason": "manual halt", "suspended_at": stamp}
    # Pretty-printed, as serve writes its own flags.
    assert (project / "state/suspended/a.json").read_text().startswith('{\n  "asset_name": "a"')
    assert call(project, 'm.serve_halt("target")') == []
    assert flags(project) == written


def test_halt_writes_the_given_reason(project):
    assert call(project, 'm.serve_halt("target", reason="warehouse upgrade → Friday")') == ["a", "b", "c"]
    assert {f["reason"] for f in flags(project).values()} == {"warehouse upgrade → Friday"}


@pytest.mark.parametrize("case, prepare, expected", [
    ("no-graph", lambda p: (p / "target/graph.json").unlink(), "RuntimeError: compile error: "),
    ("no-target", lambda p: None, "RuntimeError: compile error: "),
    # The suspended directory cannot be created: a regular file has its name.
    ("suspended-is-a-file", lambda p: ((p / "state").mkdir(), (p / "state/suspended").write_text("")),
     "RuntimeError: storage error: I/O error: "),
])
def test_halt_failures(project, case, prepare, expected):
    prepare(project)
    target = "missing" if case == "no-target" else "target"
    got = call(project, f'm.serve_halt("{target}")')
    assert isinstance(got, str) and got.startswith(expected), got
    if case != "suspended-is-a-file":
        assert not (project / "state/suspended").exists()  # no flag written


def test_halt_with_an_object_store_back_end_still_writes_local_flags(project):
    # Serve on this back end keeps its flags in the bucket and does not see
    # these files; halt never reaches for the bucket (its endpoint is closed).
    (project / "vesk.yaml").write_text(
        "veskDir: state\nbackend: {type: s3, bucket: flags, region: eu-west-1}\n")
    run(project, """
        import os, _vesk_core as m
        os.environ["AWS_ENDPOINT_URL_S3"] = "http://127.0.0.1:9"
        assert m.serve_halt("target") == '["a","b","c"]'
        assert m.serve_resume(["b"]) == '["b"]'
    """)
    assert sorted(flags(project)) == ["a.json", "c.json"]


# ---- serve_resume -----------------------------------------------------------------


def test_resume_removes_only_existing_flags(project):
    suspend(project, "a")
    suspend(project, "b")
    assert call(project, 'm.serve_resume(["a", "x", "a"])') == ["a"]
    assert sorted(flags(project)) == ["b.json"]


def test_resume_without_names_lists_readable_flags_and_removes_nothing(project):
    suspend(project, "zeta")
    suspend(project, "alpha")
    suspend(project, "Beta")
    directory = project / "state/suspended"
    (directory / "garbage.json").write_text('{"asset_name": "garbage"}')  # not a flag record
    (directory / "notes.txt").write_text(json.dumps(dict(OLD_FLAG, asset_name="notes")))
    (directory / "x.json.bak").write_text(json.dumps(dict(OLD_FLAG, asset_name="bak")))
    # The listed name is the record's, not the file's.
    (directory / "renamed.json").write_text(json.dumps(dict(OLD_FLAG, asset_name="moved")))
    before = sorted(p.name for p in directory.iterdir())
    assert call(project, "m.serve_resume([])") == ["Beta", "alpha", "moved", "zeta"]
    assert sorted(p.name for p in directory.iterdir()) == before


def test_resume_without_names_and_without_directory(project):
    assert call(project, "m.serve_resume([])") == []
    assert not (project / "state").exists()


@pytest.mark.parametrize("names, expected, left", [
    (["a/b"], "RuntimeError: invalid filename: a/b", ["a.json", "b.json"]),
    (["a", "../b"], "RuntimeError: invalid filename: ../b", ["b.json"]),  # a was removed first
    ([".."], "RuntimeError: invalid filename: ..", ["a.json", "b.json"]),
    ([""], "RuntimeError: invalid filename: ", ["a.json", "b.json"]),
    (["back\\\\slash"], "RuntimeError: invalid filename: back\\slash", ["a.json", "b.json"]),
    (["nul\\x00"], "RuntimeError: invalid filename: nul\x00", ["a.json", "b.json"]),
])
def test_resume_refuses_names_that_are_no_file_names(project, names, expected, left):
    suspend(project, "a")
    suspend(project, "b")
    listed = ", ".join(f'"{n}"' for n in names)
    assert call(project, f"m.serve_resume([{listed}])") == expected
    assert sorted(flags(project)) == left


def test_resume_failures_of_the_directory(project):
    suspend(project, "a")
    (project / "state/suspended/dir.json").mkdir()  # an entry with the extension that cannot be read
    got = call(project, "m.serve_resume([])")
    assert got.startswith("RuntimeError: ") and "os error 21" in got, got
    # A flag that cannot be removed: a non-empty directory under the flag's name.
    (project / "state/suspended/dir.json/x").write_text("")
    got = call(project, 'm.serve_resume(["dir"])')
    assert got.startswith("RuntimeError: ") and "os error" in got, got
    assert call(project, 'm.serve_resume(["a"])') == ["a"]


@pytest.mark.parametrize("content", [
    b'{"asset_name": "caf\xe9", "reason": "r", "suspended_at": "2020-01-02T03:04:05Z"}',  # Latin-1
    b"\xff\xfe{\x00",
])
def test_resume_without_names_fails_on_a_flag_file_that_is_no_utf8(project, content):
    suspend(project, "a")
    (project / "state/suspended/bad.json").write_bytes(content)
    assert call(project, "m.serve_resume([])") == "RuntimeError: stream did not contain valid UTF-8"
    assert sorted(flags(project, skip=("bad.json",))) == ["a.json"], "nothing is removed"


def test_resume_refuses_a_single_string(project):
    assert call(project, 'm.serve_resume("a")').startswith("TypeError: ")


def test_halted_flags_are_the_ones_asset_status_shows(project):
    call(project, 'm.serve_halt("target")')
    status = call(project, 'm.asset_status("target", ["a"])')
    assert status["assets"][0]["asset"] == "a"
    assert status["assets"][0]["suspended"]["reason"] == "manual halt"
