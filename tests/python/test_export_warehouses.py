"""The log export into BigQuery and Snowflake, against their stand-ins
(tests/fakes/): the load and the MERGE in order, their failures, and the
credentials of the connection's Identity."""
import json
import os
import urllib.parse

import pytest

from export_project import Project
from google_fakes import BIGQUERY_SCOPE, google_token_server  # noqa: F401  (the fixture)
from warehouse_fakes import (ACCOUNT, BIGQUERY_EXPORT_RESOURCES, DATABASE, EVALUATE_COLUMNS, SCHEMA, TOKEN,  # noqa: F401
                             USER, BigQueryStandIn, key_files, snowflake)

SA_EMAIL = "vesk-export@acme-data.iam.gserviceaccount.com"
DATASET = "lo`gs"


def merge_text(project):
    return (f"MERGE `lo\\`gs.evaluate_logs` T USING `lo\\`gs.{project.staging('evaluate_logs')}` S ON "
            "T.`evaluation_id` = S.`evaluation_id` AND T.`condition_name` = S.`condition_name` "
            "WHEN NOT MATCHED THEN INSERT ROW")


@pytest.fixture
def bq(tmp_path, google_token_server):  # noqa: F811
    tokens = google_token_server(service_accounts={SA_EMAIL: TOKEN}, scope=BIGQUERY_SCOPE)
    keyfile = tmp_path / "sa.json"
    tokens.service_account_file(keyfile, SA_EMAIL)
    server = BigQueryStandIn(tmp_path)
    server.control("/_control/seed", {"datasets": [DATASET], "sql": [
        f'CREATE TABLE "{DATASET}".evaluate_logs({", ".join(EVALUATE_COLUMNS)})']})
    project = Project(tmp_path / "p", resources=BIGQUERY_EXPORT_RESOURCES.format(keyfile=keyfile), dataset=DATASET)
    project.add_evaluations(5)
    os.environ.pop("GOOGLE_APPLICATION_CREDENTIALS", None)
    project.server, project.tokens = server, tokens
    yield project
    server.stop()


def bq_export(project):
    return project.export("evaluate_logs", BIGQUERY_EMULATOR_HOST=project.server.host)


def expected_lines(project):
    """The rows as the export writes them: compact JSON, keys sorted."""
    return [json.dumps(dict(zip(EVALUATE_COLUMNS, row)), sort_keys=True, separators=(",", ":"))
            for row in project.rows("evaluate_logs")]


def rows(server, table):
    query = urllib.parse.urlencode({"dataset": DATASET, "table": table})
    return server.control(f"/_control/rows?{query}")["rows"]


def test_bigquery_loads_then_merges_with_the_identity_credentials(bq):
    bq.server.control("/_control/config", {"load_running_polls": 2})
    results, err = bq_export(bq)
    assert results == [{"table": "evaluate_logs", "rows_exported": 5}], err
    stats = bq.server.control("/_control/stats")
    # The multipart body carried exactly the file's lines.
    query = urllib.parse.urlencode({"dataset": DATASET, "table": bq.staging("evaluate_logs")})
    assert bq.server.control(f"/_control/table?{query}")["lines"] == expected_lines(bq)
    assert stats["last_load"]["bytes"] == sum(len(line) + 1 for line in expected_lines(bq))
    assert stats["last_load"]["configuration"]["configuration"]["load"]["destinationTable"]["datasetId"] == DATASET
    # The MERGE, exactly, only after the load job was DONE.
    assert stats["events"] == ["load RUNNING", "load RUNNING", "load DONE", f"query: {merge_text(bq)}"]
    assert [r["evaluation_id"] for r in rows(bq.server, "evaluate_logs")] == [f"ev{i}" for i in range(5)]
    # The token came from the Identity's service-account key.
    assert bq.tokens.stats()["grants"]["jwt_bearer"] >= 1 and bq.tokens.stats()["rejections"] == []
    assert stats["unauthorised"] == 0
    assert TOKEN not in err
    # Nothing new: nothing sent.
    assert bq_export(bq)[0] == [{"table": "evaluate_logs", "rows_exported": 0}]
    assert bq.server.control("/_control/stats")["loads"] == 1


def test_bigquery_failed_load_runs_no_merge(bq):
    bq.server.control("/_control/config", {"load_error": "bad row in line 3"})
    results, err = bq_export(bq)
    assert results == [{"table": "evaluate_logs", "rows_exported": -1}]
    assert "bad row in line 3" in err
    assert not any(e.startswith("query: MERGE") for e in bq.server.control("/_control/stats")["events"])
    assert bq.watermark("evaluate_logs") is None
    assert bq_export(bq)[0] == [{"table": "evaluate_logs", "rows_exported": 5}]


def test_bigquery_failed_merge_sends_the_same_rows_again(bq):
    bq.server.control("/_control/config", {"faults": [{"status": 500, "on": "query"}] * 5})
    results, _ = bq_export(bq)
    assert results == [{"table": "evaluate_logs", "rows_exported": -1}]
    assert bq.watermark("evaluate_logs") is None
    assert rows(bq.server, "evaluate_logs") == []
    bq.server.control("/_control/config", {"faults": []})
    assert bq_export(bq)[0] == [{"table": "evaluate_logs", "rows_exported": 5}]
    query = urllib.parse.urlencode({"dataset": DATASET, "table": bq.staging("evaluate_logs")})
    assert bq.server.control(f"/_control/table?{query}")["lines"] == expected_lines(bq)
    assert len(rows(bq.server, "evaluate_logs")) == 5
    assert bq.watermark("evaluate_logs") == 5


SNOWFLAKE_RESOURCES = """\
apiVersion: vesk.dev/v1alpha1
kind: Connection
metadata:
  name: wh
spec:
  type: snowflake
  account: {account}
  user: {user}
  database: {database}
  schema: {schema}
  warehouse: WH
  privateKeyPath: {key}
"""


def test_snowflake_stages_as_variant_and_its_refused_merge_keeps_the_watermark(tmp_path, snowflake, key_files):
    project = Project(tmp_path / "p", dataset=SCHEMA, resources=SNOWFLAKE_RESOURCES.format(
        account=ACCOUNT, user=USER, database=DATABASE, schema=SCHEMA, key=key_files[0]))
    project.add_evaluations(25_000)
    results, err = project.export("evaluate_logs", VESK_SNOWFLAKE_API_URL=snowflake.url)
    assert results == [{"table": "evaluate_logs", "rows_exported": -1}]
    assert "failed to export" in err
    statements = snowflake.stats()["statements"]
    staging = project.staging("evaluate_logs")
    assert statements[0] == f'CREATE OR REPLACE TABLE "{SCHEMA}"."{staging}" (data VARIANT)'
    inserts = [s for s in statements if s.startswith("INSERT")]
    assert len(inserts) == 3, "the batch goes in chunks of 10,000 rows"
    assert inserts[0].startswith("INSERT OVERWRITE INTO") and inserts[1].startswith("INSERT INTO")
    assert statements[-1].startswith(f"MERGE `PUBLIC.evaluate_logs` T USING `PUBLIC.{staging}` S")
    loaded = snowflake.post("rows", {"schema": SCHEMA, "table": staging})
    assert len(loaded["rows"]) == 25_000
    assert project.watermark("evaluate_logs") is None
    assert project.jsonl("evaluate_logs").exists()


def test_bigquery_without_its_own_timeout_gets_the_default_timeout(tmp_path, google_token_server):  # noqa: F811
    tokens = google_token_server(service_accounts={SA_EMAIL: TOKEN}, scope=BIGQUERY_SCOPE)
    keyfile = tmp_path / "sa.json"
    tokens.service_account_file(keyfile, SA_EMAIL)
    server = BigQueryStandIn(tmp_path)
    server.control("/_control/seed", {"datasets": [DATASET], "sql": [
        f'CREATE TABLE "{DATASET}".evaluate_logs({", ".join(EVALUATE_COLUMNS)})']})
    try:
        project = Project(tmp_path / "p", resources=BIGQUERY_EXPORT_RESOURCES.format(keyfile=keyfile), dataset=DATASET,
                          backend="defaultTimeout: 90s\n")
        project.add_evaluations(1)
        results, err = project.export("evaluate_logs", BIGQUERY_EMULATOR_HOST=server.host)
        assert results == [{"table": "evaluate_logs", "rows_exported": 1}], err
        body = json.loads(server.control("/_control/stats")["last_query_body"])
        assert body["query"] == merge_text(project) and body["timeoutMs"] == 90_000
    finally:
        server.stop()


def test_bigquery_load_declares_the_schema_and_keeps_texts(bq):
    con = bq.db()
    con.execute("INSERT INTO evaluate_logs (evaluation_id, condition_name, asset_name, condition_type, result, "
                "detail, started_at, finished_at, date) VALUES ('A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', "
                "'2024-01-01T00:00:00+05:00', '007', '1e3', '{\"b\": 1}', 'true', '2024-01-05T10:00:00+09:00', "
                "'2024-01-05T01:00:01.5+00:00', '2024-01-05')")
    con.commit()
    con.close()
    results, err = bq_export(bq)
    assert results == [{"table": "evaluate_logs", "rows_exported": 6}], bq.server.control("/_control/stats")
    load = bq.server.control("/_control/stats")["last_load"]["configuration"]["configuration"]["load"]
    assert "autodetect" not in load
    assert load["schema"] == {"fields": [
        {"mode": "NULLABLE", "name": name, "type": kind} for name, kind in [
            ("evaluation_id", "STRING"), ("condition_name", "STRING"), ("asset_name", "STRING"),
            ("condition_type", "STRING"), ("started_at", "TIMESTAMP"), ("finished_at", "TIMESTAMP"),
            ("result", "STRING"), ("detail", "STRING"), ("date", "DATE")]]}
    staged = rows(bq.server, bq.staging("evaluate_logs"))
    awkward = [r for r in staged if r["evaluation_id"] == "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"]
    assert awkward == [{"evaluation_id": "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
                        "condition_name": "2024-01-01T00:00:00+05:00", "asset_name": "007", "condition_type": "1e3",
                        "result": '{"b": 1}', "detail": "true", "started_at": 1704416400.0,
                        "finished_at": 1704416401.5, "date": "2024-01-05"}]
    assert len(rows(bq.server, "evaluate_logs")) == 6
