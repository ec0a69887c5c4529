"""The four text-table functions as the host calls them."""

import json

import pytest

import _vesk_core as vc


def dots(shown):
    """Expected text with every space written as a middle dot."""
    return shown.replace("\u00b7", " ")


def inspection(asset, execution, comparisons, jobs):
    return {"schema_version": 2, "execution_id": execution, "asset_name": asset,
            "finished_at": "2025-01-02T03:04:05.678+00:00", "comparisons": comparisons, "jobs": jobs}


GOLDEN = [
    pytest.param(
        vc.format_evaluate_text,
        [{"assetName": "orders", "ready": True, "conditions": []},
         {"assetName": "a", "ready": False, "conditions": []}],
        "ASSET···READY\norders··true·\na·······false\n", id="evaluate"),
    pytest.param(vc.format_evaluate_text, [], "ASSET··READY\n", id="evaluate-empty"),
    pytest.param(
        vc.format_evaluate_text,
        [{"assetName": "a", "conditions": [{"name": "c", "type": "SQL", "query": "select 1"}]}],
        "ASSET··READY\na······null·\n", id="evaluate-dry-run"),
    pytest.param(
        vc.format_evaluate_text,
        [{"assetName": "café", "ready": True}, {"assetName": "日本", "ready": False}],
        "ASSET···READY\ncafé····true·\n日本······false\n", id="evaluate-multi-byte"),
    pytest.param(
        vc.format_status_text, [{"asset": "a", "evaluation": None, "suspended": None}],
        "ASSET··READY··SUSPENDED\na······null···null·····\n", id="status"),
    pytest.param(
        vc.format_status_text, [{"asset": "b", "evaluation": {"ready": True}, "suspended": None}],
        "ASSET··READY··SUSPENDED\nb······true···null·····\n", id="status-nested"),
    pytest.param(
        vc.format_ls_text,
        {"assets": [{"name": "orders", "labels": {"team": "x", "tier": ""}, "upstreams": ["b", "c"],
                     "autoSync": True, "onDrift": []},
                    {"name": "b", "autoSync": False, "onDrift": []}],
         "connections": [],
         "conditions": [{"name": "fresh", "conditionNames": ["age"]}],
         "syncs": [{"name": "rebuild"}]},
        "Assets\n"
        "NAME····LABELS········UPSTREAMS··AUTO·SYNC\n"
        "orders··team=x,·tier··b,·c·······true·····\n"
        "b·······null··········null·······false····\n"
        "\n"
        "Conditions\n"
        "NAME···CONDITIONS\n"
        "fresh··age·······\n"
        "\n"
        "Syncs\n"
        "NAME···\n"
        "rebuild\n", id="ls"),
    pytest.param(vc.format_ls_text, {}, "", id="ls-empty-object"),
    pytest.param(vc.format_ls_text, [{"name": "a"}], "", id="ls-not-an-object"),
    pytest.param(
        vc.format_inspect_text,
        [inspection("orders", "e1",
                    [{"type": "table row count", "name": "orders", "before": 10, "after": 12}],
                    [{"job_id": "j1", "statement_type": "INSERT", "details": {}},
                     {"job_id": "j2", "details": {}}])],
        "===·orders··execution_id:·e1·===\n"
        "\n"
        "··Type·············Name····Before··After··\n"
        "··table·row·count··orders··10······12·····\n"
        "\n"
        "Sync·executed\n"
        "··j1··INSERT\n"
        "··j2··\n"
        "\n", id="inspect"),
    pytest.param(
        vc.format_inspect_text,
        [inspection("日本", "e2",
                    [{"type": "state", "name": "café", "before": None,
                      "after": {"state": "drifted", "reason": "stale"}},
                     {"type": "list", "name": "x", "before": {"state": "ready"}, "after": [1, 2]}], [])],
        "===·日本··execution_id:·e2·===\n"
        "\n"
        "··Type···Name···Before··After············\n"
        "··state··café···-·······drifted·(stale)··\n"
        "··list···x······ready···[1,2]············\n"
        "\n", id="inspect-cells"),
    pytest.param(vc.format_inspect_text, [], "No inspections found.", id="inspect-empty"),
]


@pytest.mark.parametrize("fn, value, shown", GOLDEN)
def test_golden_text(fn, value, shown):
    assert fn(json.dumps(value, ensure_ascii=False)) == dots(shown)


def test_keyword_argument_and_a_long_cell():
    name = "x" * 100_000
    text = vc.format_evaluate_text(json_str=json.dumps([{"assetName": name, "ready": True}]))
    assert text == "ASSET" + " " * (100_000 - 5) + "  READY\n" + name + "  true \n"


def test_a_record_as_an_array_of_values_reads_as_its_map():
    as_map = [inspection("orders", "e1", [{"type": "t", "name": "n", "before": 1, "after": 2}],
                         [{"job_id": "j1", "statement_type": None, "details": {"x": 1}}])]
    as_array = [[2, "e1", "orders", "2025-01-02T03:04:05.678+00:00", [["t", "n", 1, 2]], [["j1", None, {"x": 1}]]]]
    assert vc.format_inspect_text(json.dumps(as_array)) == vc.format_inspect_text(json.dumps(as_map))


ERRORS = [
    pytest.param(vc.format_evaluate_text, "{}", "expected JSON array", id="evaluate-object"),
    pytest.param(vc.format_status_text, "null", "expected JSON array", id="status-null"),
    pytest.param(
        vc.format_evaluate_text, "hello",
        "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
        "last read: 'h'", id="evaluate-not-json"),
    pytest.param(
        vc.format_ls_text, "{",
        "invalid JSON: parse error at line 1, column 2: syntax error while parsing object key - unexpected end "
        "of input; expected string literal", id="ls-not-json"),
    pytest.param(
        vc.format_inspect_text,
        json.dumps([{"schema_version": 2, "execution_id": "e", "asset_name": "a", "finished_at": "t",
                     "comparisons": []}]),
        "missing field `jobs` at line 1 column 2", id="inspect-without-jobs"),
    pytest.param(vc.format_inspect_text, "{}", "invalid type: map, expected a sequence at line 1 column 1",
                 id="inspect-not-an-array"),
    pytest.param(vc.format_inspect_text, '[[2, "e", "a", "t", []]]',
                 "invalid length 5, expected struct SyncInspection with 6 elements at line 1 column 2",
                 id="inspect-record-as-short-array"),
]


@pytest.mark.parametrize("fn, text, message", ERRORS)
def test_errors_raise_runtime_error_with_the_text(fn, text, message):
    with pytest.raises(RuntimeError) as info:
        fn(text)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


FUNCTIONS = [vc.format_evaluate_text, vc.format_status_text, vc.format_ls_text, vc.format_inspect_text]


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("arg", [None, b"[]", 5, ["[]"]], ids=["None", "bytes", "int", "list"])
def test_non_str_argument_is_a_type_error(fn, arg):
    with pytest.raises(TypeError) as info:
        fn(arg)
    assert str(info.value) == f"argument 'json_str': '{type(arg).__name__}' object is not an instance of 'str'"


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_missing_argument_is_a_type_error(fn):
    with pytest.raises(TypeError) as info:
        fn()
    assert str(info.value) == f"{fn.__name__}() missing 1 required positional argument: 'json_str'"
