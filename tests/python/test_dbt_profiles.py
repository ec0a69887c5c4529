"""load_dbt_profiles against profiles.yml files in a temporary HOME, each call
in its own process so HOME is the child's own."""
import json
import os
import subprocess
import sys

import pytest


def load(home, profiles_text=None):
    if profiles_text is not None:
        (home / ".dbt").mkdir(exist_ok=True)
        (home / ".dbt" / "profiles.yml").write_text(profiles_text)
    code = (
        "import _vesk_core as m\n"
        "try:\n"
        "    print('OK ' + m.load_dbt_profiles())\n"
        "except RuntimeError as e:\n"
        "    print('ERR ' + str(e))\n"
    )
    env = dict(os.environ, HOME=str(home))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.rstrip("\n")


PROFILES = """\
config:
  send_anonymous_usage_stats: false
zeta:
  target: prod
  outputs:
    prod: {type: duckdb, path: z.duckdb}
    dev: {type: duckdb, path: d.duckdb}
alpha:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: a.duckdb
"""


def test_profiles_sorted_compact_and_config_is_not_a_profile(tmp_path):
    line = load(tmp_path, PROFILES)
    assert line.startswith("OK ")
    text = line[3:]
    assert " " not in text and "\n" not in text  # compact
    data = json.loads(text)
    assert data == {
        "profiles": [
            {"name": "alpha", "defaultTarget": "dev", "targets": ["dev"]},
            {"name": "zeta", "defaultTarget": "prod", "targets": ["dev", "prod"]},
        ]
    }


def test_missing_file(tmp_path):
    assert load(tmp_path) == f"ERR profiles.yml not found at {tmp_path}/.dbt/profiles.yml"


def test_unparsable_file(tmp_path):
    line = load(tmp_path, "alpha: [unclosed\n")
    assert line.startswith("ERR failed to parse profiles.yml: "), line


def test_unreadable_file_is_a_read_error(tmp_path):
    (tmp_path / ".dbt" / "profiles.yml").mkdir(parents=True)
    line = load(tmp_path)
    assert line.startswith("ERR failed to read profiles.yml: "), line


def test_no_arguments_accepted():
    import _vesk_core as m

    with pytest.raises(TypeError):
        m.load_dbt_profiles("x")
