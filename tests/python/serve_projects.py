"""Small projects for the serve tests, written into a test's directory: Command
conditions and Command sync steps run through `sh -c` in the project
directory (the host's current directory), so a test steers an asset's state
with plain files and sees what its steps did through the files they leave."""
import json
import sqlite3
import subprocess
import time

from export_project import TARGET_DDL

API = "apiVersion: vesk.dev/v1alpha1\n"

# The log tables' own assets that compilation adds when export is configured:
# left out of serve's selection, since they run the host's command-line program.
EXPORT_ASSETS = ["vesk-export-evaluate_logs", "vesk-export-sync_logs", "vesk-export-sync_evaluations"]


def check(name, script, interval="1s", timeout=None):
    """One Command condition running `sh -c script`."""
    c = {"name": name, "type": "Command", "run": ["sh", "-c", script]}
    if interval:
        c["interval"] = interval
    if timeout:
        c["timeout"] = timeout
    return c


def conditions(name, *checks):
    return API + f"kind: Conditions\nmetadata:\n  name: {name}\nspec: {json.dumps(list(checks))}\n"


def sync(name, script, timeout=None):
    """A Sync whose run step is `sh -c script`."""
    step = {"type": "Command", "args": ["sh", "-c", script]}
    if timeout:
        step["timeout"] = timeout
    return API + f"kind: Sync\nmetadata:\n  name: {name}\nspec: {json.dumps({'run': step})}\n"


def asset(name, conditions_name, sync_name, upstreams=(), connection=None, auto_sync=True):
    spec = {"onDrift": [{"conditions": conditions_name, "sync": sync_name}], "autoSync": auto_sync}
    if upstreams:
        spec["upstreams"] = list(upstreams)
    if connection:
        spec["connection"] = connection
    return API + f"kind: Asset\nmetadata:\n  name: {json.dumps(name)}\nspec: {json.dumps(spec)}\n"


def command_asset(name, script, sync_script, interval="1s", timeout=None, upstreams=(), auto_sync=True,
                  sync_timeout=None, connection=None):
    """An asset with one Command condition and its own Sync."""
    return [conditions(f"{name}-checks", check("c", script, interval, timeout)),
            sync(f"{name}-sync", sync_script, sync_timeout),
            asset(name, f"{name}-checks", f"{name}-sync", upstreams, connection=connection, auto_sync=auto_sync)]


def sql_check(name, query, interval="1s", cache_ttl=None):
    """One SQL condition on the asset's connection."""
    c = {"name": name, "type": "SQL", "interval": interval, "query": query}
    if cache_ttl:
        c["evaluateCacheTtl"] = cache_ttl
    return c


def duckdb_connection(name, path):
    return API + f"kind: Connection\nmetadata:\n  name: {name}\nspec:\n  type: duckdb\n  path: {path}\n"


BASE_CONFIG = {"veskDir": "state", "lockTtlSeconds": 30, "lockRetryIntervalSeconds": 1, "lockRetryMaxAttempts": 3}


def write(directory, documents, export=False, **config):
    """resources/all.yaml with `documents` (texts or lists of texts), a
    vesk.yaml from BASE_CONFIG updated with `config`, and the state directory. With `export` the log
    tables are exported into export.duckdb, whose target tables are made."""
    docs = []
    for d in documents:
        docs.extend(d if isinstance(d, list) else [d])
    settings = dict(BASE_CONFIG, **config)
    if export:
        docs.append(duckdb_connection("logs-wh", "export.duckdb"))
        settings["export"] = {"connection": "logs-wh", "dataset": "logs", "interval": "30m"}
        duckdb(directory / "export.duckdb", TARGET_DDL)
    (directory / "resources").mkdir(exist_ok=True)
    # The state directory is there, as init_workspace leaves it: the log database is created in it, not it.
    (directory / settings["veskDir"]).mkdir(parents=True, exist_ok=True)
    (directory / "resources" / "all.yaml").write_text("---\n".join(docs))
    (directory / "vesk.yaml").write_text(json.dumps(settings, indent=2, ensure_ascii=False) + "\n")
    return directory


def duckdb(path, sql, read=False, wait_unlocked=False):
    """Runs `sql` on the DuckDB file with the CLI; rows as dicts when `read`.
    With `wait_unlocked`, a file another process holds (a service's
    evaluation or step) is tried again until it is free, for up to 20 s."""
    args = ["duckdb", "-init", "/dev/null"] + (["-json"] if read else []) + [str(path), sql]
    deadline = time.monotonic() + 20
    while True:
        out = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if out.returncode == 0 or not wait_unlocked or "lock" not in out.stderr.lower() \
                or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert out.returncode == 0, out.stderr
    text = out.stdout.strip()
    return json.loads(text) if read and text else []


def count_rows(path, table):
    return duckdb(path, f"SELECT count(*) AS n FROM {table}", read=True, wait_unlocked=True)[0]["n"]


# `sh db.sh FILE SQL [-readonly]`: one run of the duckdb program from a step or
# a Command condition, started again while another process holds the file
# (serve's evaluations, another step, the test's own writes), so the programs
# take turns instead of failing; the rows as headerless CSV on standard output.
DB_SCRIPT = """\
i=0
while :; do
  if out=$(duckdb -init /dev/null -csv -noheader $3 "$1" "$2" 2>&1); then printf '%s\\n' "$out"; exit 0; fi
  case "$out" in *ock*) ;; *) printf '%s\\n' "$out" >&2; exit 1 ;; esac
  i=$((i + 1))
  if [ "$i" -ge 400 ]; then printf '%s\\n' "$out" >&2; exit 1; fi
  sleep 0.05
done
"""


def db_script(directory):
    (directory / "db.sh").write_text(DB_SCRIPT)


def held_lock(directory, name):
    """The lock of asset `name` held by another host, as its lock file."""
    locks = directory / "state" / "locks"
    locks.mkdir(parents=True, exist_ok=True)
    held = locks / f"{name}.lock"
    held.write_text(json.dumps({"execution_id": "another-host", "acquired_at_epoch_secs": int(time.time()),
                                "ttl_secs": 3600}))
    return held


def log_rows(directory, sql, *params):
    con = sqlite3.connect(directory / "state" / "logs.db", timeout=30)
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()
