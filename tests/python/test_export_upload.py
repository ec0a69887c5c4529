"""The stage output files of new sync_logs rows go to the project's object
store before the rows are exported, and the rows name the objects: against
moto behind the signature-checking proxy, and against the GCS stand-in."""
import json
import os
import urllib.error
import urllib.parse
import urllib.request

import pytest

from export_project import Project
from object_store_peers import REGION, gcs_stand_in, s3_peer

BUCKET = "vesk-logs"


def read_s3(env, key):
    import boto3
    client = boto3.client("s3", endpoint_url=env["AWS_ENDPOINT_URL_S3"], region_name=REGION,
                          aws_access_key_id=env["AWS_ACCESS_KEY_ID"], aws_secret_access_key=env["AWS_SECRET_ACCESS_KEY"])
    try:
        return client.get_object(Bucket=BUCKET, Key=key)["Body"].read()
    except client.exceptions.NoSuchKey:
        return None


def read_gcs(env, key):
    url = (f"{env['STORAGE_EMULATOR_HOST']}/storage/v1/b/{BUCKET}/o/"
           f"{urllib.parse.quote(key, safe='')}?alt=media")
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.read()
    except urllib.error.HTTPError as e:
        if e.code == 404:
            return None
        raise


@pytest.fixture(params=["s3", "gcs"])
def peer(request, tmp_path):
    if request.param == "s3":
        with s3_peer(tmp_path, BUCKET) as env:
            yield "s3", env, read_s3
    else:
        with gcs_stand_in(tmp_path) as url:
            yield "gcs", {"STORAGE_EMULATOR_HOST": url}, read_gcs


def make_project(tmp_path, kind):
    region = f"  region: {REGION}\n" if kind == "s3" else ""
    project = Project(tmp_path / "p", backend=f"backend:\n  type: {kind}\n  bucket: {BUCKET}\n  prefix: pre\n{region}")
    project.create_targets()
    return project


def add_sync_rows(project, rows):
    con = project.db()
    con.executemany("INSERT INTO sync_logs VALUES (?, 'run', 'a', 'sync', '2024-01-05T10:00:00+00:00', "
                    "'2024-01-05T10:00:01+00:00', 0, ?, ?, '2024-01-05')", rows)
    con.commit()
    con.close()


def test_stage_files_are_uploaded_once_and_rows_name_them(tmp_path, peer):
    kind, env, read = peer
    project = make_project(tmp_path, kind)
    files = project.state / "logs" / "a" / "2024" / "01" / "05"
    files.mkdir(parents=True)
    out, err, gone = files / "x_run.stdout", files / "x_run.stderr", files / "deleted.stderr"
    out.write_bytes(b"out \x00 bytes\n")
    err.write_text("err text\n")
    add_sync_rows(project, [("e1", str(out), str(gone)), ("e2", str(out), str(err)), ("e3", None, None)])
    results, log = project.export("sync_logs", **env)
    assert results == [{"table": "sync_logs", "rows_exported": 3}], log
    key = lambda path: "pre/logs/" + str(path).lstrip("/")  # noqa: E731
    assert read(env, key(out)) == b"out \x00 bytes\n"
    assert read(env, key(err)) == b"err text\n"
    assert read(env, key(gone)) is None
    rows = project.duckdb("SELECT execution_id, stdout_path, stderr_path FROM logs.sync_logs ORDER BY execution_id")
    assert rows == [{"execution_id": "e1", "stdout_path": key(out), "stderr_path": str(gone)},
                    {"execution_id": "e2", "stdout_path": key(out), "stderr_path": key(err)},
                    {"execution_id": "e3", "stdout_path": None, "stderr_path": None}]


def test_a_failed_upload_writes_no_file_and_sends_nothing(tmp_path, peer):
    kind, env, read = peer
    project = make_project(tmp_path, kind)
    out = project.state / "logs" / "x_run.stdout"
    out.parent.mkdir(exist_ok=True)
    out.write_text("x")
    add_sync_rows(project, [("e1", str(out), None)])
    con = project.db()
    con.execute("INSERT INTO sync_evaluations VALUES ('e1', 'ev1')")
    con.commit()
    con.close()
    broken = dict(env, AWS_SECRET_ACCESS_KEY="wrong-secret") if kind == "s3" else \
        dict(env, STORAGE_EMULATOR_HOST="http://127.0.0.1:9")
    results, log = project.export(**broken)
    assert results == [{"table": "evaluate_logs", "rows_exported": 0}, {"table": "sync_logs", "rows_exported": -1},
                       {"table": "sync_evaluations", "rows_exported": 1}]
    assert "I/O error: I/O error: upload failed: " in log
    assert "wrong-secret" not in log
    assert not project.jsonl("sync_logs").exists()
    assert project.count("sync_logs") == 0 and project.watermark("sync_logs") is None
    # With the store back: the same row goes, with its object path.
    assert project.export("sync_logs", **env)[0] == [{"table": "sync_logs", "rows_exported": 1}]
    assert project.duckdb("SELECT stdout_path FROM logs.sync_logs") == [{"stdout_path": "pre/logs/" +
                                                                           str(out).lstrip("/")}]


def test_only_regular_files_inside_the_state_directory_are_uploaded(tmp_path, peer):
    kind, env, read = peer
    project = make_project(tmp_path, kind)
    logs = project.state / "logs"
    logs.mkdir(exist_ok=True)
    inside = logs / "in_run.stdout"
    inside.write_text("inside")
    outside = tmp_path / "secret.txt"
    outside.write_text("not for the store")
    leaving = logs / "leaving_run.stdout"
    leaving.symlink_to(outside)
    staying = logs / "staying_run.stderr"
    staying.symlink_to(inside)
    directory = logs / "dir_run.stdout"
    directory.mkdir()
    fifo = logs / "fifo_run.stdout"
    os.mkfifo(fifo)
    dotdot = str(logs / ".." / ".." / ".." / "secret.txt")
    refused = [str(outside), str(leaving), str(directory), str(fifo), dotdot]
    add_sync_rows(project, [("e1", str(inside), str(outside)), ("e2", str(leaving), str(staying)),
                            ("e3", str(directory), str(fifo)), ("e4", dotdot, None)])
    proc = project.popen("print(vc.export_logs('sync_logs'))", **env)
    out, log = proc.communicate(timeout=60)  # a FIFO opened for reading would wait for a writer
    assert proc.returncode == 0, log
    assert json.loads(out) == [{"table": "sync_logs", "rows_exported": 4}], log
    key = lambda path: "pre/logs/" + str(path).lstrip("/")  # noqa: E731
    assert read(env, key(inside)) == b"inside"
    assert read(env, key(staying)) == b"inside"  # a link that stays inside is the file it names
    for path in refused:
        assert read(env, key(path)) is None, path
        warned = [line for line in log.splitlines() if "stage file not uploaded" in line and path in line]
        assert len(warned) == 1 and " WARN " in warned[0], (path, log)
    assert "not for the store" not in log
    rows = project.duckdb("SELECT execution_id, stdout_path, stderr_path FROM logs.sync_logs ORDER BY execution_id")
    assert rows == [{"execution_id": "e1", "stdout_path": key(inside), "stderr_path": str(outside)},
                    {"execution_id": "e2", "stdout_path": str(leaving), "stderr_path": key(staying)},
                    {"execution_id": "e3", "stdout_path": str(directory), "stderr_path": str(fifo)},
                    {"execution_id": "e4", "stdout_path": dotdot, "stderr_path": None}]
    # The directory fails nothing: the next run has nothing left to send.
    assert project.export("sync_logs", **env)[0] == [{"table": "sync_logs", "rows_exported": 0}]


def test_an_object_store_that_cannot_be_built_holds_back_only_sync_logs(tmp_path):
    with s3_peer(tmp_path, BUCKET) as env:
        project = make_project(tmp_path, "s3")
        out = project.state / "logs" / "x_run.stdout"
        out.parent.mkdir(exist_ok=True)
        out.write_text("stage output")
        add_sync_rows(project, [("e1", str(out), None)])
        project.add_evaluations(2)
        con = project.db()
        con.execute("INSERT INTO sync_evaluations VALUES ('e1', 'ev1')")
        con.commit()
        con.close()
        no_keys = dict(env, AWS_ACCESS_KEY_ID="", AWS_SECRET_ACCESS_KEY="")
        results, log = project.export(**no_keys)
        assert results == [{"table": "evaluate_logs", "rows_exported": 2}, {"table": "sync_logs", "rows_exported": -1},
                           {"table": "sync_evaluations", "rows_exported": 1}], log
        warned = [line for line in log.splitlines() if "failed to export" in line]
        assert len(warned) == 1 and " WARN " in warned[0] and "sync_logs" in warned[0], log
        assert "no AWS credentials found" in warned[0]
        assert project.watermark("sync_logs") is None and project.count("sync_logs") == 0
        # try_export builds the store through the same function as export_logs and serve's final export.
        project.call("vc.try_export()", **no_keys)
        assert project.watermark("sync_logs") is None
        # With credentials: the row goes with its object path, its file uploaded.
        assert project.export("sync_logs", **env)[0] == [{"table": "sync_logs", "rows_exported": 1}]
        assert read_s3(env, "pre/logs/" + str(out).lstrip("/")) == b"stage output"
        assert project.duckdb("SELECT stdout_path FROM logs.sync_logs") == [
            {"stdout_path": "pre/logs/" + str(out).lstrip("/")}]


def test_a_local_back_end_exports_sync_logs_with_local_paths(tmp_path):
    project = Project(tmp_path / "p")
    project.create_targets()
    add_sync_rows(project, [("e1", "/nowhere/x_run.stdout", None)])
    assert project.export("sync_logs")[0] == [{"table": "sync_logs", "rows_exported": 1}]
    assert project.duckdb("SELECT stdout_path FROM logs.sync_logs") == [{"stdout_path": "/nowhere/x_run.stdout"}]
