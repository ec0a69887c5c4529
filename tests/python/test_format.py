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


# Texts as the tables print them: C0 (tab and line feed too), DEL and C1 as
# \xNN with lowercase digits, U+2028 and U+2029 as \u2028 and \u2029, and every
# other character as it is, a backslash included.
CONTROL_TEXTS = [
    pytest.param("\x1b[31mred\x1b[0m", r"\x1b[31mred\x1b[0m", id="esc-sequence"),
    pytest.param("bell\x07", r"bell\x07", id="bel"),
    pytest.param("del\x7f", r"del\x7f", id="del"),
    pytest.param("csi\u009b2J", r"csi\x9b2J", id="c1-csi"),
    pytest.param("\u0080nel\u0085\u009f", r"\x80nel\x85\x9f", id="c1-bounds"),
    pytest.param("line\u2028sep", r"line\u2028sep", id="line-separator"),
    pytest.param("para\u2029sep", r"para\u2029sep", id="paragraph-separator"),
    pytest.param("a\tb", r"a\x09b", id="tab"),
    pytest.param("a\nb\r", r"a\x0ab\x0d", id="newline"),
    pytest.param("nul\x00\x1f", r"nul\x00\x1f", id="nul-and-unit-separator"),
    pytest.param("back\\slash \\x1b", "back\\slash \\x1b", id="backslash"),
    pytest.param("café 日本", "café 日本", id="non-ascii"),
    # Characters whose UTF-8 holds the bytes 0x80..0x9F, or starts as U+2028 does.
    pytest.param("\u0100\u2026\u2027\u202a\u00a0", "\u0100\u2026\u2027\u202a\u00a0", id="near-misses"),
]


def pad(text, width):
    """A cell as the tables pad it: to `width` characters, widths counting UTF-8 bytes."""
    return text + " " * (width - len(text))


def width(*texts):
    return max(len(text.encode()) for text in texts)


def evaluate_table(raw, shown):
    value = [{"assetName": raw, "ready": True}, {"assetName": "a", "ready": False}]
    w = width("ASSET", shown)
    return vc.format_evaluate_text, value, f"{pad('ASSET', w)}  READY\n{pad(shown, w)}  true \n{pad('a', w)}  false\n"


def status_table(raw, shown):
    value = [{"asset": raw, "evaluation": {"ready": False}, "suspended": {"reason": raw}},
             {"asset": "b", "evaluation": None, "suspended": None}]
    w, s = width("ASSET", shown), width("SUSPENDED", "reason=" + shown)
    return vc.format_status_text, value, (
        f"{pad('ASSET', w)}  READY  {pad('SUSPENDED', s)}\n"
        f"{pad(shown, w)}  false  {pad('reason=' + shown, s)}\n"
        f"{pad('b', w)}  null   {pad('null', s)}\n")


def ls_table(raw, shown):
    value = {"assets": [{"name": raw, "labels": {raw: raw}, "upstreams": [raw, "u"], "autoSync": True},
                        {"name": "b", "autoSync": False}],
             "syncs": [{"name": raw}]}
    label, upstreams = f"{shown}={shown}", f"{shown}, u"
    n, l, u = width("NAME", shown), width("LABELS", label), width("UPSTREAMS", upstreams)
    return vc.format_ls_text, value, (
        "Assets\n"
        f"{pad('NAME', n)}  {pad('LABELS', l)}  {pad('UPSTREAMS', u)}  AUTO SYNC\n"
        f"{pad(shown, n)}  {pad(label, l)}  {pad(upstreams, u)}  true     \n"
        f"{pad('b', n)}  {pad('null', l)}  {pad('null', u)}  false    \n"
        "\n"
        "Syncs\n"
        f"{pad('NAME', n)}\n"
        f"{pad(shown, n)}\n")


def inspect_text(raw, shown):
    value = [inspection(raw, raw, [{"type": raw, "name": "n", "before": raw, "after": {"state": raw, "reason": raw}}],
                        [{"job_id": raw, "statement_type": raw, "details": {}}])]
    after = f"{shown} ({shown})"
    t, b, a = width("Type", shown) + 2, width("Before", shown) + 2, width("After", after) + 2
    return vc.format_inspect_text, value, (
        f"=== {shown}  execution_id: {shown} ===\n"
        "\n"
        f"  {pad('Type', t)}Name  {pad('Before', b)}{pad('After', a)}\n"
        f"  {pad(shown, t)}n     {pad(shown, b)}{pad(after, a)}\n"
        "\n"
        "Sync executed\n"
        f"  {shown}  {shown}\n"
        "\n")


def printable(text):
    """Whether nothing in `text` but its line ends can move the cursor or talk to the terminal."""
    return not any(c != "\n" and (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c in "\u2028\u2029") for c in text)


@pytest.mark.parametrize("table", [evaluate_table, status_table, ls_table, inspect_text],
                         ids=["evaluate", "status", "ls", "inspect"])
@pytest.mark.parametrize("raw, shown", CONTROL_TEXTS)
def test_control_characters_are_escaped_and_columns_measured_as_printed(table, raw, shown):
    fn, value, expected = table(raw, shown)
    text = fn(json.dumps(value, ensure_ascii=False))
    assert text == expected
    assert printable(text)


def test_a_column_whose_widest_cell_holds_an_escape_lines_up():
    value = [{"assetName": "\x1b[31mred\x1b[0m", "ready": True}, {"assetName": "tab\there", "ready": False},
             {"assetName": "日本", "ready": True}]
    assert vc.format_evaluate_text(json.dumps(value)) == dots(
        "ASSET···············READY\n"
        r"\x1b[31mred\x1b[0m··true·" "\n"
        r"tab\x09here·········false" "\n"
        "日本··················true·\n")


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
