"""BigQuery end to end: evaluate_all on compiled projects whose assets live in
BigQuery, served by the local stand-in (tests/fakes/bigquery_server.py), reached
directly and through a dbt profile, with the user's default credentials in a
temporary HOME. Tokens come from the stand-in's
refresh-token grant."""
import json
import os
import subprocess
import sys
import time

import pytest

from manifests import asset, command_sync, conditions, connection, documents
from warehouse_fakes import TOKEN, BigQueryStandIn as StandIn, adc_file, bigquery  # noqa: F401  (the fixture)

NOW = time.time()




def project(wh, condition):
    """The connection `wh` and the asset "events" on it, with the conditions in `condition`."""
    return documents(wh, asset("events"), command_sync(), conditions(condition))


DIRECT = connection("""\
type: bigquery
project: acme-data
dataset: analytics
""")

THROUGH_DBT = connection("""\
type: dbt
profile: warehouse
""")

PROFILES = """\
warehouse:
  target: prod
  outputs:
    prod:
      type: bigquery
      method: oauth-secrets
      project: acme-data
      dataset: analytics
      refresh_token: not-read
      job_execution_timeout_seconds: 300
"""

EVALUATE = (
    "import _vesk_core as m\n"
    "m.init_log()\n"
    "m.compile_assets('resources', 'target')\n"
    "try:\n"
    "    print('OK ' + m.evaluate_all('target', []))\n"
    "except RuntimeError as e:\n"
    "    print('ERR ' + str(e))\n"
)


def evaluate(tmp_path, server, route, condition):
    (tmp_path / "resources").mkdir(exist_ok=True)
    wh = DIRECT if route == "direct" else THROUGH_DBT
    (tmp_path / "resources" / "all.yaml").write_text(project(wh, condition))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    if route == "dbt":
        (tmp_path / ".dbt").mkdir(exist_ok=True)
        (tmp_path / ".dbt" / "profiles.yml").write_text(PROFILES)
    (tmp_path / ".config" / "gcloud").mkdir(parents=True, exist_ok=True)
    (tmp_path / ".config" / "gcloud" / "application_default_credentials.json").write_text(adc_file(server))
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1", BIGQUERY_EMULATOR_HOST=server.host,
               VESK_LOG_LEVEL="trace")
    env.pop("GOOGLE_APPLICATION_CREDENTIALS", None)
    out = subprocess.run([sys.executable, "-c", EVALUATE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert TOKEN not in out.stdout + out.stderr
    assert "csecret" not in out.stdout + out.stderr and "rtoken" not in out.stdout + out.stderr
    evaluate.stderr = out.stderr
    line = out.stdout.strip()
    if line.startswith("OK "):
        return json.loads(line[3:])[0]["conditions"][0]["status"]
    return line


ROUTES = ["direct", "dbt"]
CASES = [
    ("sql-true", "- {name: c, type: SQL, query: \"SELECT CASE WHEN COUNT(*) > 1 THEN 'true' ELSE 'false' END "
                 "FROM analytics.events\"}", {"state": "ready"}),
    ("sql-false", "- {name: c, type: SQL, query: \"SELECT 'false' FROM `analytics.events` LIMIT 1\"}",
     {"state": "drifted", "reason": "condition returned false"}),
    ("freshness-column-fresh", "- {name: c, type: Freshness, maxAge: 1h, interval: 5m, column: ts}",
     {"state": "ready"}),
    ("freshness-column-stale", "- {name: c, type: Freshness, maxAge: 5m, interval: 5m, column: ts}", "drifted"),
    ("freshness-metadata", "- {name: c, type: Freshness, maxAge: 5m, interval: 5m}", {"state": "ready"}),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("condition, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_condition_on_bigquery(tmp_path, bigquery, route, condition, expected):
    before = bigquery.control("/_control/stats")
    got = evaluate(tmp_path, bigquery, route, condition + "\n")
    if expected == "drifted":
        assert isinstance(got, dict) and got["state"] == "drifted", got
    else:
        assert got == expected
    assert "TRACE bigquery request" in evaluate.stderr  # the token was looked for in a full trace
    stats = bigquery.control("/_control/stats")
    assert stats["queries"] - before["queries"] == 1
    assert stats["tokens"] - before["tokens"] == 1  # one token for the one query
    assert stats["unauthorised"] == 0 and stats["refused"] == 0
    body = json.loads(stats["last_query_body"], object_pairs_hook=list)
    # Direct: the default timeout applies; through dbt: the profile's own.
    assert dict(body)["timeoutMs"] == (3_600_000 if route == "direct" else 300_000)
    assert stats["last_query_path"] == "/bigquery/v2/projects/acme-data/queries"


@pytest.mark.parametrize("route", ROUTES)
def test_hidden_second_statement_is_refused_unsent(tmp_path, bigquery, route):
    got = evaluate(tmp_path, bigquery, route,
                   "- {name: c, type: SQL, query: \"SELECT 'true' # comment\\n; DELETE FROM analytics.events\"}\n")
    assert isinstance(got, str) and got.startswith("ERR "), got
    assert "must be a single SELECT statement" in got, got
    stats = bigquery.control("/_control/stats")
    assert not any("DELETE" in q for q in stats["query_texts"]), stats["query_texts"]
    assert bigquery.control("/_control/stats")["queries"] == 0


from google_fakes import BIGQUERY_SCOPE, google_token_server  # noqa: E402,F401  (the fixture)

SA_EMAIL = "vesk-e2e@acme-data.iam.gserviceaccount.com"

DIRECT_SA = connection("""\
type: bigquery
project: acme-data
dataset: analytics
method: service-account
keyfile: {keyfile}
""")

PROFILES_SA = """\
warehouse:
  target: prod
  outputs:
    prod:
      type: bigquery
      method: service-account
      keyfile: {keyfile}
      project: acme-data
      dataset: analytics
"""


def evaluate_with_keyfile(tmp_path, server, route, condition):
    """evaluate_all with a service-account key file whose token endpoint is the Google stand-in."""
    keyfile = tmp_path / "sa.json"
    (tmp_path / "resources").mkdir(exist_ok=True)
    if route == "direct":
        wh = DIRECT_SA.format(keyfile=keyfile)
    else:
        wh = THROUGH_DBT
        (tmp_path / ".dbt").mkdir(exist_ok=True)
        (tmp_path / ".dbt" / "profiles.yml").write_text(PROFILES_SA.format(keyfile=keyfile))
    (tmp_path / "resources" / "all.yaml").write_text(project(wh, condition))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1", BIGQUERY_EMULATOR_HOST=server.host,
               VESK_LOG_LEVEL="trace")
    env.pop("GOOGLE_APPLICATION_CREDENTIALS", None)
    out = subprocess.run([sys.executable, "-c", EVALUATE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    private_key_body = json.loads(keyfile.read_text())["private_key"].splitlines()[1]
    for secret in (TOKEN, private_key_body):
        assert secret not in out.stdout + out.stderr
    line = out.stdout.strip()
    if line.startswith("OK "):
        return json.loads(line[3:])[0]["conditions"][0]["status"]
    return line


@pytest.mark.parametrize("route", ROUTES)
def test_service_account_key_file(tmp_path, bigquery, google_token_server, route):
    tokens = google_token_server(service_accounts={SA_EMAIL: TOKEN}, scope=BIGQUERY_SCOPE)
    tokens.service_account_file(tmp_path / "sa.json", SA_EMAIL)
    got = evaluate_with_keyfile(tmp_path, bigquery, route,
                                "- {name: c, type: Freshness, maxAge: 1h, interval: 5m, column: ts}\n")
    assert got == {"state": "ready"}
    stats = tokens.stats()
    assert stats["grants"]["jwt_bearer"] == 1 and stats["rejections"] == []
    assert bigquery.control("/_control/stats")["unauthorised"] == 0

    # A token endpoint that refuses: the evaluation fails with the status, and BigQuery is not asked.
    tokens.fail_next(401)
    before = bigquery.control("/_control/stats")["requests"]
    got = evaluate_with_keyfile(tmp_path, bigquery, route, "- {name: c, type: SQL, query: \"SELECT 'true'\"}\n")
    assert got.startswith("ERR ") and "http error: http status: 401" in got, got
    assert bigquery.control("/_control/stats")["requests"] == before
