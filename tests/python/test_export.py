"""The log export end to end on the real duckdb program: export_logs,
export_dry_run and try_export against a DuckDB file, with bad input, a second
writer, concurrent exports and a failing MERGE."""
import datetime
import json
import os
import stat
import subprocess
import sys
import time

import pytest

from export_project import CONNECTION, Project

EMPTY = [{"table": "evaluate_logs", "rows_exported": 0}, {"table": "sync_logs", "rows_exported": 0},
         {"table": "sync_evaluations", "rows_exported": 0}]


@pytest.fixture
def project(tmp_path):
    p = Project(tmp_path)
    p.create_targets()
    return p


def instant(text):
    return datetime.datetime.fromisoformat(text).timestamp()


def fill(project):
    """A few rows of each table, with offsets, NULLs and quotes."""
    project.add_evaluations(5)
    con = project.db()
    # Stage times as the service writes them: UTC, with and without a fraction.
    con.execute("INSERT INTO sync_logs VALUES ('x1', 'run', 'a', 'sync', '2024-01-05T10:00:00+00:00', "
                "'2024-01-05T10:00:03.25+00:00', 0, '/s/x1_run.stdout', NULL, '2024-01-05')")
    con.execute("INSERT INTO sync_logs VALUES ('x1', 'lock_retry_1', 'a', 'waiting', '2024-01-05T08:00:00+00:00', "
                "'2024-01-05T08:00:00+00:00', NULL, NULL, NULL, '2024-01-05')")
    con.execute("INSERT INTO sync_evaluations VALUES ('x1', 'it''s \"quoted\"')")
    con.commit()
    con.close()


@pytest.mark.parametrize("tz", ["UTC", "Asia/Tokyo"])
def test_targets_hold_exactly_the_rows(project, tz):
    fill(project)
    results, _ = project.export(TZ=tz)
    assert results == [{"table": "evaluate_logs", "rows_exported": 5}, {"table": "sync_logs", "rows_exported": 2},
                       {"table": "sync_evaluations", "rows_exported": 1}]
    got = project.duckdb("SELECT evaluation_id, condition_name, asset_name, condition_type, "
                         "epoch(started_at) AS s, epoch(finished_at) AS f, result, detail, CAST(date AS VARCHAR) AS d "
                         "FROM logs.evaluate_logs ORDER BY evaluation_id")
    want = project.rows("evaluate_logs")
    assert [(r["evaluation_id"], r["condition_name"], r["asset_name"], r["condition_type"], r["s"], r["f"], r["result"],
             r["detail"], r["d"]) for r in got] == \
        [(w[0], w[1], w[2], w[3], instant(w[4]), instant(w[5]), w[6], w[7], w[8]) for w in want]
    got = project.duckdb("SELECT execution_id, stage, epoch(started_at) AS s, epoch(finished_at) AS f, exit_code, "
                         "stdout_path, stderr_path FROM logs.sync_logs ORDER BY s DESC")
    assert [(r["execution_id"], r["stage"], r["s"], r["f"], r["exit_code"], r["stdout_path"], r["stderr_path"])
            for r in got] == \
        [(w[0], w[1], instant(w[4]), instant(w[5]), w[6], w[7], w[8]) for w in project.rows("sync_logs")]
    assert project.duckdb("SELECT * FROM logs.sync_evaluations") == [{"execution_id": "x1",
                                                                       "evaluation_id": "it's \"quoted\""}]
    assert [project.watermark(t) for t in ("evaluate_logs", "sync_logs", "sync_evaluations")] == [5, 2, 1]
    assert not project.jsonl("evaluate_logs").exists()
    assert stat.S_IMODE(os.stat(project.tmp / "vesk-export").st_mode) == 0o700

    # Again: nothing new, nothing changes.
    assert project.export(TZ=tz)[0] == EMPTY
    assert [project.count(t) for t in ("evaluate_logs", "sync_logs", "sync_evaluations")] == [5, 2, 1]


# Texts that a guessing reader would re-type: each fills its columns in every
# row, so nothing in the batch argues against the guess.
AWKWARD_TEXTS = [
    "2024-01-01T00:00:00+05:00",
    "2024-01-05",
    "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
    "007",
    "1.50",
    "1e3",
    '{"b": [1, 2], "a": null}',
    "[1,2]",
    "true",
    "null",
    "",
    "tab\tand\nnew line, \u00e9 \U0001F600",
]


@pytest.mark.parametrize("text", AWKWARD_TEXTS)
def test_texts_round_trip_byte_for_byte(project, text):
    con = project.db()
    con.executemany("INSERT INTO evaluate_logs VALUES (?, ?, ?, ?, '2024-01-05T10:00:00+09:00', "
                    "'2024-01-05T01:00:01.5+00:00', ?, ?, '2024-01-05')",
                    [(f"{text}#{i}", text, text, text, text, text) for i in range(3)])
    con.execute("INSERT INTO sync_logs VALUES (?, ?, ?, ?, '2024-01-05T10:00:00+02:00', '2024-01-05T08:00:01+00:00', "
                "7, ?, ?, '2024-01-05')", (text, text, text, text, text, text))
    con.execute("INSERT INTO sync_evaluations VALUES (?, ?)", (text, text))
    con.commit()
    con.close()
    results, err = project.export(TZ="Asia/Tokyo")
    assert [r["rows_exported"] for r in results] == [3, 1, 1], err
    got = project.duckdb("SELECT evaluation_id, condition_name, asset_name, condition_type, result, detail, "
                         "epoch(started_at) AS s, epoch(finished_at) AS f, CAST(date AS VARCHAR) AS d, "
                         "typeof(detail) AS t FROM logs.evaluate_logs ORDER BY evaluation_id")
    assert [(r["evaluation_id"], r["condition_name"], r["asset_name"], r["condition_type"], r["result"], r["detail"])
            for r in got] == [(f"{text}#{i}", text, text, text, text, text) for i in range(3)]
    assert {(r["s"], r["f"], r["d"], r["t"]) for r in got} == {
        (instant("2024-01-05T10:00:00+09:00"), instant("2024-01-05T01:00:01.5+00:00"), "2024-01-05", "VARCHAR")}
    assert project.duckdb("SELECT execution_id, stage, asset_name, sync_type, stdout_path, stderr_path, exit_code, "
                          "epoch(started_at) AS s FROM logs.sync_logs") == [
        {"execution_id": text, "stage": text, "asset_name": text, "sync_type": text, "stdout_path": text,
         "stderr_path": text, "exit_code": 7, "s": instant("2024-01-05T10:00:00+02:00")}]
    assert project.duckdb("SELECT * FROM logs.sync_evaluations") == [{"execution_id": text, "evaluation_id": text}]
    staged = project.duckdb(f"DESCRIBE logs.{project.staging('sync_logs')}")
    assert [(c["column_name"], c["column_type"]) for c in staged] == [
        ("execution_id", "VARCHAR"), ("stage", "VARCHAR"), ("asset_name", "VARCHAR"), ("sync_type", "VARCHAR"),
        ("started_at", "TIMESTAMP"), ("finished_at", "TIMESTAMP"), ("exit_code", "BIGINT"),
        ("stdout_path", "VARCHAR"), ("stderr_path", "VARCHAR"), ("date", "DATE")]


def test_rows_written_during_a_large_export_go_exactly_once(project):
    con = project.db()
    for start in range(0, 200_000, 50_000):
        project.add_evaluations(50_000, start=start, con=con)
    con.close()
    writer = subprocess.Popen([sys.executable, "-c", f"""
import sqlite3, sys, time
con = sqlite3.connect({str(project.state / 'logs.db')!r}, timeout=30)
i = 1_000_000
while True:
    con.execute("INSERT INTO evaluate_logs VALUES (?, 'c', 'a', 'SQL', '2024-01-05T10:00:00+00:00', "
                "'2024-01-05T10:00:01+00:00', 'Ready', '', '2024-01-05')", (f"w{{i}}",))
    con.commit()
    i += 1
    print(i, flush=True)
    time.sleep(0.002)
"""], stdout=subprocess.PIPE, text=True)
    try:
        first, _ = project.export("evaluate_logs")
    finally:
        writer.kill()
        writer.wait()
    second, _ = project.export("evaluate_logs")
    total = len(project.rows("evaluate_logs"))
    assert total > 200_000, "the writer inserted nothing during the export"
    assert first[0]["rows_exported"] >= 200_000
    assert first[0]["rows_exported"] + second[0]["rows_exported"] == total
    counts = project.duckdb("SELECT COUNT(*) AS n, COUNT(DISTINCT evaluation_id) AS d FROM logs.evaluate_logs")[0]
    assert counts == {"n": total, "d": total}


def test_a_corrupt_watermark_fails_its_table_until_removed(project):
    fill(project)
    marks = project.state / "watermarks"
    marks.mkdir()
    (marks / "evaluate_logs.json").write_text('{"last_rowid":')
    results, err = project.export()
    assert results[0] == {"table": "evaluate_logs", "rows_exported": -1}
    assert results[1:] == [{"table": "sync_logs", "rows_exported": 2}, {"table": "sync_evaluations", "rows_exported": 1}]
    warn = [line for line in err.splitlines() if "failed to export" in line]
    assert len(warn) == 1 and " WARN " in warn[0] and "JSON error" in warn[0] and "evaluate_logs" in warn[0], err
    assert (marks / "evaluate_logs.json").read_text() == '{"last_rowid":'
    (marks / "evaluate_logs.json").unlink()
    assert project.export()[0] == [{"table": "evaluate_logs", "rows_exported": 5}] + EMPTY[1:]
    assert project.count("evaluate_logs") == 5


def test_a_missing_target_keeps_watermark_and_file_until_created(tmp_path):
    project = Project(tmp_path)
    project.duckdb("CREATE SCHEMA logs")
    fill(project)
    results, err = project.export("sync_evaluations")
    assert results == [{"table": "sync_evaluations", "rows_exported": -1}]
    assert "failed to export" in err
    assert project.watermark("sync_evaluations") is None
    assert project.jsonl("sync_evaluations").read_text().count("\n") == 1
    project.duckdb("DROP SCHEMA logs CASCADE")
    assert project.export("sync_evaluations")[0][0]["rows_exported"] == -1
    project.create_targets()
    assert project.export("sync_evaluations")[0] == [{"table": "sync_evaluations", "rows_exported": 1}]
    assert project.count("sync_evaluations") == 1
    assert not project.jsonl("sync_evaluations").exists()


def shim(directory, body):
    """A `duckdb` on PATH before the real one."""
    directory.mkdir(exist_ok=True)
    real = subprocess.run(["sh", "-c", "command -v duckdb"], capture_output=True, text=True).stdout.strip()
    path = directory / "duckdb"
    path.write_text(f"#!/bin/sh\nREAL={real}\n{body}\nexec \"$REAL\" \"$@\"\n")
    path.chmod(0o755)
    return f"{directory}:{os.environ['PATH']}"


def test_a_failing_merge_leaves_the_batch_in_staging(project):
    fill(project)
    path = shim(project.root / "shim", 'case "$*" in *MERGE*) echo "merge refused" >&2; exit 1;; esac')
    results, err = project.export("evaluate_logs", PATH=path)
    assert results == [{"table": "evaluate_logs", "rows_exported": -1}]
    assert "merge refused" in err
    staging = project.staging("evaluate_logs")
    assert project.duckdb(f"SELECT COUNT(*) AS n FROM logs.{staging}")[0]["n"] == 5
    assert project.count("evaluate_logs") == 0
    assert project.watermark("evaluate_logs") is None
    assert project.export("evaluate_logs")[0] == [{"table": "evaluate_logs", "rows_exported": 5}]
    assert project.export("evaluate_logs")[0] == [{"table": "evaluate_logs", "rows_exported": 0}]
    assert project.count("evaluate_logs") == 5


def test_two_concurrent_exports_send_each_table_once(project):
    project.add_evaluations(20)
    # Every MERGE takes a while, so the second export starts during the first.
    path = shim(project.root / "shim", 'case "$*" in *MERGE*) sleep 3;; esac')
    first = project.popen("print(vc.export_logs('evaluate_logs'))", PATH=path)
    deadline = time.monotonic() + 60
    while not (project.tmp / "vesk-export" / "evaluate_logs.jsonl").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    second = project.popen("print(vc.export_logs('evaluate_logs'))", PATH=path)
    out1, err1 = first.communicate(timeout=120)
    out2, err2 = second.communicate(timeout=120)
    assert first.returncode == 0 and second.returncode == 0, err1 + err2
    assert json.loads(out1) == [{"table": "evaluate_logs", "rows_exported": 20}]
    assert json.loads(out2) == [{"table": "evaluate_logs", "rows_exported": -1}]
    assert "export of table 'evaluate_logs' is already running" in err2
    assert project.count("evaluate_logs") == 20
    assert project.watermark("evaluate_logs") == 20


# Loads and MERGEs each wait 3 s first, as a slow warehouse's do, so that runs
# started a second apart overlap.
SLOW = 'case "$*" in *read_json*|*MERGE*) sleep 3;; esac'


def wait_for(path, proc):
    deadline = time.monotonic() + 60
    while not path.exists():
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.05)


def finish(proc):
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    return json.loads(out), err


def settle(project):
    """Exports until nothing is left; the rows each run reported."""
    reported = []
    for _ in range(5):
        results, _ = project.export("evaluate_logs")
        if results[0]["rows_exported"] == 0:
            return reported
        reported.append(results[0]["rows_exported"])
    raise AssertionError(f"the export did not settle: {reported}")


def test_runs_of_one_state_directory_never_overlap_whatever_their_tmpdir(project):
    project.add_evaluations(100)
    path = shim(project.root / "shim", SLOW)
    other_tmp = project.root / "tmp2"
    other_tmp.mkdir()
    first = project.popen("print(vc.export_logs('evaluate_logs'))", PATH=path)
    wait_for(project.jsonl("evaluate_logs"), first)
    project.add_evaluations(50, start=100)
    second = project.popen("print(vc.export_logs('evaluate_logs'))", PATH=path, TMPDIR=str(other_tmp))
    (one, _), (two, err2) = finish(first), finish(second)
    assert two == [{"table": "evaluate_logs", "rows_exported": -1}]
    assert "export of table 'evaluate_logs' is already running" in err2
    reported = [r[0]["rows_exported"] for r in (one, two) if r[0]["rows_exported"] >= 0] + settle(project)
    counts = project.duckdb("SELECT COUNT(*) AS n, COUNT(DISTINCT evaluation_id) AS d FROM logs.evaluate_logs")[0]
    assert counts == {"n": 150, "d": 150}
    assert sum(reported) == 150, reported
    assert project.watermark("evaluate_logs") == 150


def test_two_projects_exporting_into_one_dataset_keep_their_own_staging(tmp_path):
    a = Project(tmp_path / "a")
    a.create_targets()
    b = Project(tmp_path / "b", resources=CONNECTION.format(path=a.warehouse))
    a.add_evaluations(100)
    b.add_evaluations(100, start=1000)
    path = shim(tmp_path / "shim", SLOW)
    first = a.popen("print(vc.export_logs('evaluate_logs'))", PATH=path)
    wait_for(a.jsonl("evaluate_logs"), first)
    time.sleep(1)
    second = b.popen("print(vc.export_logs('evaluate_logs'))", PATH=path)
    reported = []
    for proc in (first, second):
        results, err = finish(proc)
        if results[0]["rows_exported"] >= 0:
            reported.append(results[0]["rows_exported"])
    reported += settle(a) + settle(b)
    got = a.duckdb("SELECT evaluation_id FROM logs.evaluate_logs ORDER BY evaluation_id")
    assert sorted(r["evaluation_id"] for r in got) == sorted([f"ev{i}" for i in range(100)] +
                                                             [f"ev{i}" for i in range(1000, 1100)])
    assert sum(reported) == 200, reported
    assert a.staging("evaluate_logs") != b.staging("evaluate_logs")
    tables = {r["table_name"] for r in a.duckdb("SELECT table_name FROM duckdb_tables() WHERE schema_name = 'logs'")}
    assert tables == {"evaluate_logs", "sync_logs", "sync_evaluations", a.staging("evaluate_logs"),
                      b.staging("evaluate_logs")}


def test_a_planted_link_is_not_followed(project):
    fill(project)
    victim = project.root / "victim"
    victim.write_text("precious")
    (project.tmp / "vesk-export").mkdir(mode=0o700)
    (project.tmp / "vesk-export" / "evaluate_logs.jsonl").symlink_to(victim)
    results, _ = project.export()
    assert results[0] == {"table": "evaluate_logs", "rows_exported": -1}
    assert results[1]["rows_exported"] == 2
    assert victim.read_text() == "precious"


# ---- the entries -------------------------------------------------------------------------

def test_dry_run_counts_without_an_export_section(tmp_path):
    project = Project(tmp_path, export=False)
    fill(project)
    out, _ = project.call("print(vc.export_dry_run())")
    assert json.loads(out) == [{"table": "evaluate_logs", "count": 5},
                               {"table": "sync_logs", "count": 2, "file_count": 1},
                               {"table": "sync_evaluations", "count": 1}]
    out, _ = project.call("print(vc.export_dry_run('sync_logs'))")
    assert json.loads(out) == [{"table": "sync_logs", "count": 2, "file_count": 1}]
    out, _ = project.call("""
        try:
            vc.export_dry_run('nope')
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip() == "unknown table: nope"


@pytest.mark.parametrize("export, select, message", [
    (False, None, "I/O error: export not configured in vesk.yaml"),
    (False, "nope", "I/O error: export not configured in vesk.yaml"),
    (True, "nope", "unknown table: nope"),
    (True, None, "log error: "),
])
def test_export_logs_errors_in_order(tmp_path, export, select, message):
    project = Project(tmp_path, export=export)
    # A state directory that cannot hold a log database: opening it fails.
    (tmp_path / "vesk.yaml").write_text((tmp_path / "vesk.yaml").read_text().replace(
        f"veskDir: {project.state}", f"veskDir: {tmp_path / 'missing'}"))
    out, _ = project.call(f"""
        try:
            vc.export_logs({select!r})
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip().startswith(message), out


def test_export_logs_with_an_unknown_connection(tmp_path):
    project = Project(tmp_path)
    (tmp_path / "vesk.yaml").write_text((tmp_path / "vesk.yaml").read_text().replace("connection: wh",
                                                                                    "connection: other"))
    out, _ = project.call("""
        try:
            vc.export_logs()
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip().startswith("I/O error: ") and "other" in out


def test_try_export_reads_another_project_and_never_raises(tmp_path):
    project = Project(tmp_path / "p", interval="1h")
    project.create_targets()
    fill(project)
    caller = tmp_path / "caller"
    caller.mkdir()
    (caller / "res").symlink_to(project.root / "resources")
    marker = project.state / "watermarks" / "_last_export_time"
    out, err = project.call(f"print(vc.try_export('res', {str(project.root)!r}))", cwd=caller)
    assert out.strip() == "None"
    assert project.count("evaluate_logs") == 5
    assert "export complete" in err
    first = marker.read_text()
    assert float(first) == pytest.approx(time.time(), abs=60) and "e" not in first
    # Within the interval: nothing happens.
    project.add_evaluations(1, start=100)
    project.call(f"vc.try_export('res', {str(project.root)!r})", cwd=caller)
    assert project.count("evaluate_logs") == 5 and marker.read_text() == first
    # A marker that never expires counts as none.
    marker.write_text("inf")
    project.call(f"vc.try_export('res', {str(project.root)!r})", cwd=caller)
    assert project.count("evaluate_logs") == 6 and marker.read_text() != "inf"


def test_try_export_warns_and_keeps_the_marker_on_a_bad_connection(tmp_path):
    project = Project(tmp_path)
    out, err = project.call("print(vc.try_export('no-such-resources'))")
    assert out.strip() == "None"
    assert "export: failed to resolve connection" in err and " WARN " in err
    assert not (project.state / "watermarks" / "_last_export_time").exists()
    (tmp_path / "vesk.yaml").write_text("export: [not, a, section]\n")
    out, err = project.call("print(vc.try_export())")
    assert out.strip() == "None" and err == ""


def test_try_export_writes_the_marker_even_when_every_table_fails(tmp_path):
    project = Project(tmp_path)
    fill(project)  # rows in all three tables, and no target tables
    out, err = project.call("print(vc.try_export())")
    assert out.strip() == "None"
    assert err.count("failed to export") == 3 and "export complete" not in err
    assert (project.state / "watermarks" / "_last_export_time").exists()
    assert all(project.watermark(t) is None for t in ("evaluate_logs", "sync_logs", "sync_evaluations"))


# ---- the generated export check ----------------------------------------------------------

@pytest.mark.parametrize("program, state", [
    (None, "drifted"),                                                       # no vesk on PATH
    ("exit 3", "drifted"),                                                   # fails, prints nothing
    ("echo '[{\"table\":\"evaluate_logs\",\"count\":0}]'; exit 1", "drifted"),  # prints, then fails
    ("echo '[{\"table\":\"evaluate_logs\",\"count\":2}]'", "drifted"),       # rows left
    ("echo '[{\"table\":\"evaluate_logs\",\"count\":0}]'", "ready"),         # nothing left
])
def test_the_generated_export_check_is_ready_only_when_the_dry_run_says_so(tmp_path, program, state):
    project = Project(tmp_path)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("sh", "jq"):
        (bin_dir / tool).symlink_to(subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True,
                                                   text=True, check=True).stdout.strip())
    if program is not None:
        (bin_dir / "vesk").write_text(f"#!/bin/sh\n{program}\n")
        (bin_dir / "vesk").chmod(0o755)
    out, err = project.call("""
        vc.compile_assets('resources', 'target', '.')
        print(vc.evaluate_all('target', ['vesk-export-evaluate_logs']))
    """, PATH=str(bin_dir))
    [result] = json.loads(out.strip().splitlines()[-1])
    assert result["assetName"] == "vesk-export-evaluate_logs", result
    assert result["conditions"][0]["status"]["state"] == state, (result, err)


# ---- serve's final export ----------------------------------------------------------------

def test_serves_final_export_takes_the_state_directory_lock(tmp_path):
    import fcntl

    from serve_projects import EXPORT_ASSETS, write
    from serve_runner import ServeProcess

    write(tmp_path, [], export=True)
    held = open(tmp_path / "state" / "export-sync_logs.lock", "w")
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with ServeProcess(tmp_path, excludes=EXPORT_ASSETS) as proc:
            proc.wait_started()
            assert proc.stop() == 0
    finally:
        held.close()
    rows = {e.fields["table"]: e.fields["rows"] for e in proc.find("export complete")}
    assert rows == {"evaluate_logs": "0", "sync_logs": "-1", "sync_evaluations": "0"}, proc.describe()
    [warned] = proc.find("failed to export", table="sync_logs")
    assert warned.level == "WARN" and "export of table 'sync_logs' is already running" in warned.fields["e"]
