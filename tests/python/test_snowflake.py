"""Evaluation on a Snowflake connection, end to end: evaluate_all on a compiled
project whose connection is declared directly or reached through a dbt profile
in a temporary HOME, against the local stand-in of the SQL API
(tests/fakes/snowflake_server.py), which checks every token with the public key."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import time
import urllib.request

import pytest

pytest.importorskip("jwt")
serialization = pytest.importorskip("cryptography.hazmat.primitives.serialization")
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes"
ACCOUNT, USER, DATABASE, SCHEMA = "xy12345.eu-central-1", "svc", "DB", "PUBLIC"


from manifests import asset, command_sync, conditions, connection, documents  # noqa: E402
from warehouse_fakes import SnowflakeStandIn as StandIn, key_files, snowflake  # noqa: E402,F401  (fixtures)


def project(connection_spec, condition_list):
    """The connection "wh" and the asset "events" on it, with the conditions in `condition_list`."""
    return documents(connection(connection_spec), asset("events"), command_sync(), conditions(condition_list))


CONDITIONS = """\
- {name: rows, type: SQL, query: "SELECT COUNT(*) = 2 FROM events WHERE n > 0"}
- {name: by-column, type: Freshness, maxAge: 1h, interval: 5m, column: ts}
- {name: by-metadata, type: Freshness, maxAge: 1h, interval: 5m}
"""


def direct_connection(key_path):
    return textwrap.dedent(f"""\
        type: snowflake
        account: {ACCOUNT}
        user: {USER}
        database: {DATABASE}
        schema: {SCHEMA}
        warehouse: WH
        privateKeyPath: {key_path}
        timeout: 90.5s
        """)


def dbt_home(tmp_path, key_path):
    home = tmp_path / "home"
    (home / ".dbt").mkdir(parents=True)
    (home / ".dbt" / "profiles.yml").write_text(textwrap.dedent(f"""\
        warehouse:
          target: prod
          outputs:
            prod:
              type: snowflake
              account: {ACCOUNT}
              user: {USER}
              database: {DATABASE}
              schema: {SCHEMA}
              warehouse: WH
              role: ANALYST
              private_key_path: {key_path}
        """))
    return home


def evaluate(tmp_path, stand_in, connection, conditions, home=None, log_level=None):
    (tmp_path / "resources").mkdir(exist_ok=True)
    (tmp_path / "resources" / "all.yaml").write_text(project(connection, conditions))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    env = dict(os.environ, HOME=str(home or tmp_path), NO_COLOR="1", VESK_SNOWFLAKE_API_URL=stand_in.url)
    env.pop("VESK_LOG_LEVEL", None)
    if log_level:
        env["VESK_LOG_LEVEL"] = log_level
    code = ("import _vesk_core as m\n"
            + ("m.init_log()\n" if log_level else "")
            + "m.compile_assets('resources', 'target')\n"
            "try:\n"
            "    print('OK ' + m.evaluate_all('target', []))\n"
            "except RuntimeError as e:\n"
            "    print('ERR ' + str(e))\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    line = out.stdout.strip().splitlines()[-1]
    return line, out.stderr


def statuses(line):
    assert line.startswith("OK "), line
    return {c["conditionName"]: c["status"] for c in json.loads(line[3:])[0]["conditions"]}


def connection_via(via, tmp_path, key_path):
    """The Connection spec and the HOME of a run: declared directly, or a dbt
    profile in a temporary HOME."""
    if via == "direct":
        return direct_connection(key_path), None
    return "type: dbt\nprofile: warehouse\n", dbt_home(tmp_path, key_path)


@pytest.mark.parametrize("via", ["direct", "dbt"])
def test_conditions_on_snowflake(tmp_path, snowflake, key_files, via):
    connection, home = connection_via(via, tmp_path, key_files[0])
    line, _ = evaluate(tmp_path, snowflake, connection, CONDITIONS, home=home)
    got = statuses(line)
    assert got["rows"] == {"state": "ready"}
    assert got["by-column"] == {"state": "ready"}
    # The table was last altered two hours ago.
    assert got["by-metadata"]["state"] == "drifted"
    assert got["by-metadata"]["reason"].endswith("max age is 3600s"), got
    stats = snowflake.stats()
    assert stats["refused"] == []
    assert len(stats["statements"]) == 3
    assert any("INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = 'PUBLIC' AND TABLE_NAME = 'events'" in s
               for s in stats["statements"])
    bodies = [dict(b) for b in stats["bodies"]]
    if via == "direct":
        assert all(b["timeout"] == 90 and "role" not in b for b in bodies), bodies
    else:
        assert all("timeout" not in b and b["role"] == "ANALYST" for b in bodies), bodies


# Snowflake reads `\'` inside a literal as an escaped quote, so the literal
# below ends at the quote after it and a DROP follows; a reader without
# backslash escapes would see one SELECT of two literals.
HIDDEN = r"""- name: hidden
  type: SQL
  query: "SELECT 'x\\''; DROP TABLE events; --'"
"""


@pytest.mark.parametrize("via", ["direct", "dbt"])
def test_a_hidden_second_statement_is_refused_before_sending(tmp_path, snowflake, key_files, via):
    connection, home = connection_via(via, tmp_path, key_files[0])
    line, _ = evaluate(tmp_path, snowflake, connection, HIDDEN, home=home)
    assert line == ("ERR SQL query must be a single SELECT statement (read-only direct access): "
                    r"SELECT 'x\''; DROP TABLE events; --'"), line
    assert snowflake.stats()["posts"] == 0


def test_no_key_or_token_in_trace_logs_errors_or_compiled_files(tmp_path, snowflake, key_files):
    conditions = CONDITIONS + "- {name: broken, type: SQL, query: SELECT x FROM missing_table}\n"
    line, stderr = evaluate(tmp_path, snowflake, direct_connection(key_files[0]), conditions, log_level="trace")
    assert line == "ERR connection error: http error: http status: 422", line
    assert "TRACE submitting statement" in stderr  # the TRACE lines were written
    stats = snowflake.stats()
    secrets = [t for t in stats["tokens"]] + [t.rsplit(".", 1)[1] for t in stats["tokens"]]
    secrets += [l for l in key_files[0].read_text().splitlines() if not l.startswith("-----")]
    assert len(secrets) > 10
    compiled = "".join(p.read_text(errors="replace") for p in (tmp_path / "target").rglob("*") if p.is_file())
    for secret in secrets:
        assert secret not in stderr
        assert secret not in line
        assert secret not in compiled


def test_a_pkcs1_key_is_refused(tmp_path, snowflake, key_files):
    from cryptography.hazmat.primitives.serialization import load_pem_private_key
    key = load_pem_private_key(key_files[0].read_bytes(), None)
    pkcs1 = tmp_path / "rsa_key.pem"
    pkcs1.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                        serialization.NoEncryption()))
    line, _ = evaluate(tmp_path, snowflake, direct_connection(pkcs1), CONDITIONS)
    assert line == "ERR connection error: authentication failed: cannot parse PKCS#8 private key: no start line"
    assert snowflake.stats()["posts"] == 0
