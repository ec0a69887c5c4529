"""Logging set-up: each case in its own process, since the first set-up wins
for the life of a process."""
import json
import os
import re
import subprocess
import sys

import pytest

LEVELS = ["error", "warn", "info", "debug", "trace"]
OURS = "vesk_core::runtime::probe"
OTHER = "other_lib::io"
LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (ERROR| WARN| INFO|DEBUG|TRACE) probe (\w+) target=(\S+)")


def run(argv, env_updates, unset=()):
    env = {k: v for k, v in os.environ.items() if k not in ("VESK_LOG_LEVEL", "NO_COLOR")}
    env.update(env_updates)
    for k in unset:
        env.pop(k, None)
    return subprocess.run(argv, env=env, capture_output=True, timeout=60)


def shown(stderr: bytes):
    """(target, level) pairs of the probe's events that got through."""
    out = set()
    for line in stderr.decode().splitlines():
        m = LINE.match(line)
        if m:
            out.add((m.group(4), m.group(3)))
    return out


def expect(ours, other):
    return {(OURS, lvl) for lvl in ours} | {(OTHER, lvl) for lvl in other}


CASES = [
    # (id, probe arguments, environment, expected events)
    ("unset", ["init_log"], {"NO_COLOR": "1"}, expect(LEVELS[:2], LEVELS[:2])),
    ("debug", ["init_log"], {"NO_COLOR": "1", "VESK_LOG_LEVEL": "debug"}, expect(LEVELS[:4], LEVELS[:4])),
    ("ours-debug-rest-warn", ["init_log"], {"NO_COLOR": "1", "VESK_LOG_LEVEL": "vesk_core=debug,warn"},
     expect(LEVELS[:4], LEVELS[:2])),
    ("bad-level-is-warn", ["init_log"], {"NO_COLOR": "1", "VESK_LOG_LEVEL": "vesk_core=loud"},
     expect(LEVELS[:2], LEVELS[:2])),
    ("empty-logs-nothing", ["init_log"], {"NO_COLOR": "1", "VESK_LOG_LEVEL": ""}, set()),
    ("set-empty-is-error", ["set_log_level", ""], {"NO_COLOR": "1"}, expect(LEVELS[:1], LEVELS[:1])),
    ("set-info", ["set_log_level", "info"], {"NO_COLOR": "1"}, expect(LEVELS[:3], LEVELS[:3])),
    ("set-target-only", ["set_log_level", "vesk_core"], {"NO_COLOR": "1"}, expect(LEVELS, [])),
]


@pytest.mark.parametrize("argv, env, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_filter(log_probe, argv, env, expected):
    result = run([str(log_probe), *argv], env)
    assert result.returncode == 0
    assert shown(result.stderr) == expected
    if not expected:
        assert result.stderr == b""


def test_bad_vesk_log_level_is_ignored_silently(log_probe):
    result = run([str(log_probe), "init_log"], {"NO_COLOR": "1", "VESK_LOG_LEVEL": "vesk_core=loud"})
    assert b"ignoring" not in result.stderr


def test_set_log_level_reports_a_malformed_directive(log_probe):
    result = run([str(log_probe), "set_log_level", "bogus=x,info"], {"NO_COLOR": "1"})
    lines = result.stderr.decode().splitlines()
    assert lines[0] == "ignoring `bogus=x`: invalid filter directive"
    assert shown(result.stderr) == expect(LEVELS[:3], LEVELS[:3])


def test_line_layout_without_colour(log_probe):
    result = run([str(log_probe), "set_log_level", "warn"], {"NO_COLOR": "1"})
    warn_lines = [l for l in result.stderr.split(b"\n") if b"probe warn" in l and OURS.encode() in l]
    assert len(warn_lines) == 1
    assert re.fullmatch(
        rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN probe warn target=vesk_core::runtime::probe "
        rb'text="a \\"b\\"\\n"',
        warn_lines[0],
    )
    assert b"\x1b" not in result.stderr


@pytest.mark.parametrize(
    "env, unset, coloured",
    [({"NO_COLOR": "1"}, (), False), ({"NO_COLOR": "yes"}, (), False),
     ({"NO_COLOR": ""}, (), True), ({}, ("NO_COLOR",), True)],
)
def test_no_color(log_probe, env, unset, coloured):
    result = run([str(log_probe), "set_log_level", "warn"], env, unset)
    assert result.returncode == 0
    assert (b"\x1b[" in result.stderr) == coloured
    assert result.stderr.count(b"probe warn") == 2


def python(code, env_updates):
    return run([sys.executable, "-c", code], env_updates)


def test_python_set_log_level_prints_ignoring_line_and_later_calls_change_nothing():
    code = (
        "import _vesk_core as m\n"
        "m.set_log_level('bogus=x,info')\n"
        "m.set_log_level('also=bad')\n"  # guard already done: no second line
        "m.init_log()\n"
        "try:\n"
        "    m.set_log_level(5)\n"
        "except TypeError as e:\n"
        "    print('TypeError', e)\n"
    )
    result = python(code, {"NO_COLOR": "1"})
    assert result.returncode == 0, result.stderr
    assert result.stderr.decode() == "ignoring `bogus=x`: invalid filter directive\n"
    assert result.stdout.decode() == "TypeError argument 'level': 'int' object is not an instance of 'str'\n"


def test_import_runs_nothing():
    # No logging is set up by import: a set-up afterwards still decides.
    result = python("import _vesk_core as m; m.set_log_level('a=b')", {"NO_COLOR": "1"})
    assert result.returncode == 0
    assert result.stderr.decode() == "ignoring `a=b`: invalid filter directive\n"


# An asset named to forge a log line: a line break then a whole fake record, a
# carriage return, and escape sequences (a colour, and one that clears the line).
FORGED = "orders\n2024-05-06T07:08:09.123456Z ERROR lock lost\r\x1b[31mred\x1b[2K"
FORGED_SHOWN = r"orders\n2024-05-06T07:08:09.123456Z ERROR lock lost\r\x1b[31mred\x1b[2K"


def test_a_name_with_a_line_break_stays_on_its_record_line(tmp_path):
    # An asset without onDrift entries: compiling it warns with its name in the
    # message and in the `asset` field.
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(
        "apiVersion: vesk.dev/v1alpha1\nkind: Asset\nmetadata:\n"
        f"  name: {json.dumps(FORGED)}\nspec: {{}}\n")
    code = (
        "import _vesk_core as m\n"
        "m.init_log()\n"
        "print(m.compile_assets('resources', 'target'))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, timeout=120,
                            env={**{k: v for k, v in os.environ.items() if k != "VESK_LOG_LEVEL"}, "NO_COLOR": "1"})
    assert result.returncode == 0, result.stderr
    lines = result.stderr.split(b"\n")
    assert lines[-1] == b""
    records = [line for line in lines[:-1] if re.match(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ", line)]
    # Every line is a record of its own: nothing a name brought starts a line.
    assert records == lines[:-1], result.stderr
    warning = [line for line in records if b" WARN Asset " in line]
    assert len(warning) == 1, result.stderr
    assert warning[0].endswith(
        f" WARN Asset '{FORGED_SHOWN}' has no onDrift entries: it will always be considered Ready "
        f"asset={FORGED_SHOWN}".encode())
    assert b"\r" not in result.stderr and b"\x1b" not in result.stderr
