"""The include layering check (scripts/check_layers.py) on the real tree and on small planted ones."""

import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"

# Four layers: 2 and 3 are siblings (one rank). `top/record` is a record that sits in
# top/ but belongs to layer 1; `low/deep/` sits in low/ but belongs to layer 3, listed after
# low/ (the longest entry wins, not the first); `mid_util*` is a second unit of layer 2.
TABLE = """
[[layer]]
name = "base"
rank = 0
entries = ["base/"]

[[layer]]
name = "1"
rank = 1
entries = ["low/", "top/record"]

[[layer]]
name = "2"
rank = 2
entries = ["mid/", "mid_util*"]

[[layer]]
name = "3"
rank = 2
entries = ["side/", "low/deep/"]

[[layer]]
name = "4"
rank = 4
entries = ["top/"]
"""


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True)


def plant(tmp_path, files, table=TABLE):
    src = tmp_path / "src"
    for name, text in files.items():
        path = src / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    src.mkdir(exist_ok=True)
    table_file = tmp_path / "layers.toml"
    table_file.write_text(table)
    return run("--src", str(src), "--table", str(table_file))


def test_real_tree_has_no_violation():
    r = run()
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"layers: \d+ files, \d+ includes, no violation\n", r.stdout), r.stdout
    assert r.stderr == ""


def test_the_real_table_classifies_records_before_their_folders():
    """The table the real check reads: records belong to the earlier layer, folders to theirs."""
    sys.path.insert(0, str(SCRIPT.parent))
    try:
        import check_layers
    finally:
        sys.path.pop(0)
    entries = check_layers.load_table(SCRIPT.parent / "layers.toml")
    cases = {
        "support/fs.hpp": "support",
        "runtime/kind/connection.hpp": "1",
        "runtime/kind/connection/duckdb.cpp": "3",
        "runtime/kind/origin.hpp": "1",
        "runtime/kind/origin/dbt/manifest.cpp": "4",
        "runtime/evaluate/result.cpp": "1",
        "runtime/evaluate/evaluate.cpp": "5",
        "runtime/sync/result.hpp": "1",
        "runtime/log/subscriber.cpp": "1",
        "runtime/log/store.hpp": "2",
        "runtime/serve/suspended.hpp": "2",
        "runtime/serve/controller.cpp": "7",
        "runtime/duration_codec.hpp": "1",
        "runtime/select_compiled.cpp": "4",
        "runtime/ids.hpp": "5",
        "runtime/export/export.cpp": "6",
        "interface/module.cpp": "interface",
    }
    assert {path: check_layers.classify(entries, path).layer for path in cases} == cases
    assert check_layers.classify(entries, "runtime/unknown.hpp") is None


CLEAN = {
    "base/util.hpp": "#pragma once\n",
    "low/a.hpp": '#pragma once\n#include "base/util.hpp"\n#include <vector>\n',
    "low/a_codec.hpp": '#include "low/a.hpp"\n',
    "top/record.hpp": '#include "low/a.hpp"\n',
    "mid/m.hpp": '#include "top/record.hpp"\n',  # a layer-1 record, though it sits in top/
    "mid_util.hpp": '#include "mid/m.hpp"\n',
    "side/s.cpp": '#include "low/a.hpp"\n',
    "low/deep/d.hpp": '#include "side/s.cpp"\n',
    "top/t.cpp": '#include "t.hpp"\n#include "mid_util.hpp"\n#include "side/s.cpp"\n',  # t.hpp: beside t.cpp
    "top/t.hpp": '// #include "top/never.hpp" is no include\n/* #include "nowhere.hpp" */\n',
}


def test_a_clean_tree_passes_with_one_line(tmp_path):
    r = plant(tmp_path, CLEAN)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "layers: 10 files, 10 includes, no violation\n"


VIOLATIONS = [
    pytest.param(
        {"low/a.hpp": '#pragma once\n\n#include "top/t.hpp"\n', "top/t.hpp": ""},
        ['low/a.hpp:3: #include "top/t.hpp": layer 1 (low/) must not include layer 4 (top/), a later layer'],
        id="later-layer"),
    pytest.param(
        {"top/record.hpp": '#include "top/t.hpp"\n', "top/t.hpp": ""},
        ['top/record.hpp:1: #include "top/t.hpp": layer 1 (top/record) must not include layer 4 (top/), '
         "a later layer"],
        id="record-in-a-later-folder"),
    pytest.param(
        {"top/record.cpp": '#include "top/record.hpp"\n#include "top/recorder.hpp"\n',
         "top/record.hpp": "", "top/recorder.hpp": ""},
        ['top/record.cpp:2: #include "top/recorder.hpp": layer 1 (top/record) must not include layer 4 (top/), '
         "a later layer"],
        id="a-stem-is-no-prefix"),
    pytest.param(
        {"low/a.hpp": '#include "low/deep/d.hpp"\n', "low/deep/d.hpp": ""},
        ['low/a.hpp:1: #include "low/deep/d.hpp": layer 1 (low/) must not include layer 3 (low/deep/), '
         "a later layer"],
        id="a-later-folder-inside-an-earlier-one"),
    pytest.param(
        {"low/a.hpp": '#include "mid/../top/t.hpp"\n', "top/t.hpp": ""},
        ['low/a.hpp:1: #include "mid/../top/t.hpp": layer 1 (low/) must not include layer 4 (top/), '
         "a later layer"],
        id="dotted-path"),
    pytest.param(
        {"mid/m.cpp": '#include "low/a.hpp"\n#include "side/s.hpp"\n', "side/s.hpp": "", "low/a.hpp": ""},
        ['mid/m.cpp:2: #include "side/s.hpp": layer 2 (mid/) must not include layer 3 (side/), a sibling layer'],
        id="sibling-layer"),
    pytest.param(
        {"mid/m.hpp": '#include "mid_util.hpp"\n', "mid/m.cpp": '#include "mid_util.hpp"\n',
         "mid_util.hpp": '\n#include "mid/m.hpp"\n', "mid_util_more.cpp": '#include "mid/m.hpp"\n'},
        ["layer 2 (mid/) and layer 2 (mid_util*) include each other:\n"
         '  mid/m.cpp:1: #include "mid_util.hpp"\n'
         '  mid_util.hpp:2: #include "mid/m.hpp"'],
        id="mutual-units-reported-once"),
    pytest.param(
        {"low/a.hpp": '#include "top/t.hpp"\n', "top/t.hpp": '#include "low/a.hpp"\n'},
        ['low/a.hpp:1: #include "top/t.hpp": layer 1 (low/) must not include layer 4 (top/), a later layer',
         "layer 1 (low/) and layer 4 (top/) include each other:\n"
         '  low/a.hpp:1: #include "top/t.hpp"\n'
         '  top/t.hpp:1: #include "low/a.hpp"'],
        id="mutual-across-layers"),
    pytest.param(
        {"low/a.hpp": "", "stray/x.hpp": '#include "low/a.hpp"\n'},
        ["stray/x.hpp: belongs to no entry of the layer table"],
        id="file-in-no-entry"),
    pytest.param(
        {"low/a.hpp": '#include "gen/version.hpp"\n'},
        ['low/a.hpp:1: #include "gen/version.hpp": gen/version.hpp belongs to no entry of the layer table'],
        id="include-in-no-entry"),
]


@pytest.mark.parametrize("files, messages", VIOLATIONS)
def test_a_violation_fails_naming_file_line_and_layers(tmp_path, files, messages):
    r = plant(tmp_path, files)
    assert r.returncode == 1
    assert r.stdout == ""
    *reported, last = r.stderr.rstrip("\n").split("\n")
    assert "\n".join(reported) == "\n".join(messages)
    assert last == f"layers: {len(messages)} violation(s) in {len(files)} files below {tmp_path / 'src'}"


@pytest.mark.parametrize("table, message", [
    pytest.param(TABLE + '\n[[layer]]\nname = "5"\nrank = 5\nentries = ["low/"]\n',
                 "entry 'low/' of layer 5 repeats 'low/'", id="entry-twice"),
    pytest.param('[[layer]]\nname = "1"\nrank = 1\nentries = ["a/*/b"]\n',
                 "layer 1: invalid entry 'a/*/b'", id="star-inside"),
    pytest.param('[[layer]]\nname = "1"\nentries = ["a/"]\n', "layer 1 has no whole-number rank", id="no-rank"),
    pytest.param("layer = 3\n", "no [[layer]] tables", id="no-layers"),
])
def test_an_unusable_table_is_refused(tmp_path, table, message):
    r = plant(tmp_path, {"low/a.hpp": ""}, table)
    assert r.returncode == 2
    assert r.stderr == f"layers: {tmp_path / 'layers.toml'}: {message}\n"
