import inspect

import pytest

import _vesk_core as vc

NAMES = [
    "set_log_level", "init_log", "load_dbt_profiles", "evaluate_all", "compile_assets",
    "list_dbt_origin_dirs", "propose_sync", "execute_sync_proposal", "asset_status",
    "export_dry_run", "export_logs", "try_export", "init_workspace", "run_dbt_debug",
    "write_init_dbt_files", "serve", "serve_resume", "serve_halt", "list_resources",
    "format_evaluate_text", "format_status_text", "format_ls_text", "format_inspect_text",
    "list_inspections",
]

SIGNATURES = {
    "set_log_level": "(level)",
    "init_log": "()",
    "load_dbt_profiles": "()",
    "evaluate_all": "(target_dir, selectors, excludes=Ellipsis, cache_dir=None, dry_run=False)",
    "compile_assets": "(resources_dir, target_dir, project_dir=None)",
    "list_dbt_origin_dirs": "(resources_dir)",
    "propose_sync": "(target_dir, selectors, sync_type, excludes=Ellipsis, stages=None, cache_dir=None)",
    "execute_sync_proposal": "(proposal_json, sync_type, stages=None, cache_dir=None, force=False)",
    "asset_status": "(target_dir, selectors, excludes=Ellipsis, cache_dir=None, db_path=None, logs_dir=None, suspended_dir=None)",
    "export_dry_run": "(select=None)",
    "export_logs": "(select=None, resources_dir='resources')",
    "try_export": "(resources_dir='resources', project_dir='.')",
    "init_workspace": "(base_dir='.', vesk_dir=None)",
    "run_dbt_debug": "(project_dir, profile, target)",
    "write_init_dbt_files": "(base_dir, entries_json)",
    "serve": "(resources_dir, target_dir, selectors, excludes=Ellipsis, cache_dir=None, project_dir=None)",
    "serve_resume": "(selectors)",
    "serve_halt": "(target_dir, reason=None)",
    "list_resources": "(target_dir, kinds)",
    "format_evaluate_text": "(json_str)",
    "format_status_text": "(json_str)",
    "format_ls_text": "(json_str)",
    "format_inspect_text": "(json_str)",
    "list_inspections": "(asset_name, limit=5, target_dir=None, changed_only=False, vesk_dir=None)",
}


def test_all_lists_the_functions_in_registration_order():
    assert vc.__all__ == NAMES
    public = [n for n in vars(vc) if not n.startswith("_")]
    assert public == NAMES


def test_module_has_no_docstring():
    assert vc.__doc__ is None


@pytest.mark.parametrize("name", NAMES)
def test_text_signature(name):
    fn = getattr(vc, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__self__ is vc
    assert str(inspect.signature(fn)) == SIGNATURES[name]


def test_excludes_default_shows_as_ellipsis():
    assert inspect.signature(vc.evaluate_all).parameters["excludes"].default is Ellipsis


@pytest.mark.parametrize("name", ["init_workspace", "run_dbt_debug", "serve_halt", "serve_resume"])
def test_functions_without_docstring(name):
    assert getattr(vc, name).__doc__ is None


@pytest.mark.parametrize(
    "name, first_line",
    [
        ("set_log_level", "Sets the log level of the log subscriber."),
        ("load_dbt_profiles", "Loads ~/.dbt/profiles.yml and returns profile information as JSON."),
        ("evaluate_all", "Evaluates all compiled assets matching selectors."),
        ("execute_sync_proposal", "Executes sync for a single proposal returned by `propose_sync`."),
        ("list_inspections", "Lists recent inspections for an asset as JSON."),
    ],
)
def test_docstring_text(name, first_line):
    doc = getattr(vc, name).__doc__
    assert doc.splitlines()[0] == first_line


def test_docstring_line_counts():
    assert len(vc.list_inspections.__doc__.splitlines()) == 6
    assert vc.set_log_level.__doc__.splitlines()[1] == (
        "Must be called before any other vesk function for the level to take effect."
    )
    assert vc.propose_sync.__doc__.splitlines() == [
        "Builds sync proposals for all compiled assets matching selectors.",
        "Returns JSON array of proposals. Each proposal contains an opaque `_yaml`",
        "field used by `execute_sync_proposal`.",
    ]


# Argument faults: (call, exception type, exact message or None when the
# interpreter's own conversion error is expected).
TYPE_ERRORS = [
    (lambda: vc.evaluate_all("target", "a"), TypeError,
     "argument 'selectors': a str is not accepted where a list of str is expected"),
    (lambda: vc.evaluate_all("target"), TypeError,
     "evaluate_all() missing 1 required positional argument: 'selectors'"),
    (lambda: vc.propose_sync("t"), TypeError,
     "propose_sync() missing 2 required positional arguments: 'selectors' and 'sync_type'"),
    (lambda: vc.serve(), TypeError,
     "serve() missing 3 required positional arguments: 'resources_dir', 'target_dir', and 'selectors'"),
    (lambda: vc.evaluate_all("target", [], bogus=1), TypeError,
     "evaluate_all() got an unexpected keyword argument 'bogus'"),
    (lambda: vc.evaluate_all("target", [], target_dir="x"), TypeError,
     "evaluate_all() got multiple values for argument 'target_dir'"),
    (lambda: vc.evaluate_all("t", [], [], None, False, 1), TypeError,
     "evaluate_all() takes from 2 to 5 positional arguments but 6 were given"),
    (lambda: vc.set_log_level("a", "b"), TypeError,
     "set_log_level() takes 1 positional argument but 2 were given"),
    (lambda: vc.list_resources("t", [], 1), TypeError,
     "list_resources() takes 2 positional arguments but 3 were given"),
    (lambda: vc.export_dry_run(None, None), TypeError,
     "export_dry_run() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: vc.evaluate_all("t", ["a", 1]), TypeError,
     "argument 'selectors': 'int' object is not an instance of 'str'"),
    (lambda: vc.evaluate_all("t", 5), TypeError,
     "argument 'selectors': 'int' object is not an instance of 'Sequence'"),
    (lambda: vc.evaluate_all(None, []), TypeError,
     "argument 'target_dir': 'NoneType' object is not an instance of 'str'"),
    (lambda: vc.evaluate_all("t", [], dry_run=1), TypeError,
     "argument 'dry_run': 'int' object is not an instance of 'bool'"),
    (lambda: vc.list_inspections("a", changed_only=1), TypeError,
     "argument 'changed_only': 'int' object is not an instance of 'bool'"),
    (lambda: vc.list_inspections("a", "5"), TypeError,
     "argument 'limit': 'str' object is not an instance of 'int'"),
    (lambda: vc.execute_sync_proposal("{}", "sync", stages=3), TypeError,
     "argument 'stages': 'int' object is not an instance of 'str'"),
    (lambda: vc.run_dbt_debug("p", "prof"), TypeError,
     "run_dbt_debug() missing 1 required positional argument: 'target'"),
    (lambda: vc.set_log_level(level=b"info"), TypeError,
     "argument 'level': 'bytes' object is not an instance of 'str'"),
    (lambda: vc.list_inspections("a", -1), OverflowError, None),
    (lambda: vc.list_inspections("a", 2**64), OverflowError, None),
    (lambda: vc.set_log_level("\ud800"), UnicodeEncodeError, None),
    (lambda: vc.init_log(1), TypeError, None),
    (lambda: vc.load_dbt_profiles(1), TypeError, None),
    (lambda: vc.init_log(level="x"), TypeError, None),
]


@pytest.mark.parametrize("call, exc, message", TYPE_ERRORS)
def test_argument_faults(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


# list_inspections takes a bool as its count (True is 1) and its arguments
# positionally; both reach the listing.
@pytest.mark.parametrize("call", [
    lambda d: vc.list_inspections("a", 0, None, True, d),
    lambda d: vc.list_inspections("a", limit=True, vesk_dir=d),
])
def test_list_inspections_arguments_reach_the_body(tmp_path, call):
    assert call(str(tmp_path)) == "[]"


# serve's arguments reach its body: a directory without resources is the
# compiler's error, raised before anything is started.
def test_serve_arguments_reach_the_body(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError) as info:
        vc.serve("resources", "target", [])
    assert type(info.value) is RuntimeError
    assert str(info.value) == (
        "compile error: failed to read assets directory: assets directory not found: resources")


@pytest.mark.parametrize(
    "call",
    [lambda: vc.try_export(), lambda: vc.try_export("resources", "."),
     lambda: vc.try_export(project_dir="/nonexistent")],
)
def test_try_export_returns_none(call):
    assert call() is None


def test_try_export_still_checks_its_arguments():
    with pytest.raises(TypeError):
        vc.try_export(1)


@pytest.mark.parametrize(
    "call",
    [lambda: vc.evaluate_all("no-such-target", ("a",)),
     lambda: vc.evaluate_all(target_dir="no-such-target", selectors=["a"], excludes=["x"], dry_run=True),
     lambda: vc.compile_assets("no-such-resources", "t", project_dir=None)],
)
def test_accepted_arguments_reach_the_body_of_built_functions(call):
    # A tuple is a list of texts; the body runs and fails on the missing directory.
    with pytest.raises(RuntimeError):
        call()
