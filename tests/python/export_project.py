"""A project that exports its log database into a DuckDB file: the state
directory from init_workspace, rows written with Python's sqlite3 (as the
service would leave them), target tables created with the documented DDL,
and module calls run in processes of their own."""
import hashlib
import json
import re
import os
import sqlite3
import subprocess
import sys
import textwrap

from conftest import ROOT

def _readme_ddl():
    """The DuckDB target tables exactly as the README gives them."""
    text = (ROOT / "README.md").read_text()
    m = re.search(r"<!-- duckdb-export-targets -->\n```sql\n(.*?)^```", text, re.S | re.M)
    assert m, "the README gives the DuckDB target tables"
    return m.group(1)


TARGET_DDL = _readme_ddl()

CONNECTION = """\
apiVersion: vesk.dev/v1alpha1
kind: Connection
metadata:
  name: wh
spec:
  type: duckdb
  path: {path}
"""


class Project:
    def __init__(self, root, export=True, interval="30m", resources=None, dataset="logs",
                 backend=""):
        self.root = root
        self.state = root / "state"
        self.tmp = root / "tmp"
        self.warehouse = root / "wh.duckdb"
        self.tmp.mkdir(parents=True, exist_ok=True)
        (root / "resources").mkdir(parents=True, exist_ok=True)
        (root / "resources" / "wh.yaml").write_text(resources or CONNECTION.format(path=self.warehouse))
        text = f"veskDir: {self.state}\n{backend}"
        if export:
            text += f"export:\n  connection: wh\n  dataset: {json.dumps(dataset)}\n  interval: {interval}\n"
        (root / "vesk.yaml").write_text(text)
        self.call("vc.init_workspace('.', %r)" % str(self.state))

    # ---- processes -----------------------------------------------------------------------
    def env(self, **extra):
        env = dict(os.environ, HOME=str(self.root), NO_COLOR="1", TMPDIR=str(self.tmp), VESK_LOG_LEVEL="info")
        env.update(extra)
        return env

    def popen(self, code, cwd=None, **env):
        prog = "import json, _vesk_core as vc\nvc.init_log()\n" + textwrap.dedent(code)
        return subprocess.Popen([sys.executable, "-c", prog], cwd=cwd or self.root, env=self.env(**env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def call(self, code, cwd=None, **env):
        """Runs `code`; returns (stdout, stderr); fails on a non-zero exit."""
        proc = self.popen(code, cwd=cwd, **env)
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, err
        return out, err

    def export(self, select=None, **env):
        """export_logs in a process of its own: (results, stderr)."""
        out, err = self.call(f"print(vc.export_logs({select!r}))", **env)
        return json.loads(out), err

    # ---- the log database ----------------------------------------------------------------
    def db(self):
        con = sqlite3.connect(self.state / "logs.db", timeout=30)
        con.execute("PRAGMA busy_timeout=30000")
        return con

    def add_evaluations(self, n, start=0, con=None):
        own = con is None
        con = con or self.db()
        con.executemany("INSERT INTO evaluate_logs VALUES (?, 'c', 'a', 'SQL', ?, ?, 'Ready', '', ?)",
                        [(f"ev{i}", f"2024-01-05T10:{i % 60:02d}:00+09:00", f"2024-01-05T01:{i % 60:02d}:01.5+00:00",
                          "2024-01-05") for i in range(start, start + n)])
        con.commit()
        if own:
            con.close()

    def rows(self, table):
        con = self.db()
        try:
            return con.execute(f"SELECT * FROM {table} ORDER BY rowid").fetchall()
        finally:
            con.close()

    # ---- the warehouse -------------------------------------------------------------------
    def duckdb(self, sql, binary="duckdb"):
        out = subprocess.run([binary, "-init", "/dev/null", "-json", str(self.warehouse), sql],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        text = out.stdout.strip()
        return json.loads(text) if text else []

    def create_targets(self):
        self.duckdb(TARGET_DDL)

    def count(self, table):
        return self.duckdb(f"SELECT COUNT(*) AS n FROM logs.{table}")[0]["n"]

    def watermark(self, table):
        path = self.state / "watermarks" / f"{table}.json"
        return json.loads(path.read_text())["last_rowid"] if path.exists() else None

    def staging(self, table):
        """The project's staging table: named by its state directory as resolved."""
        return f"_staging_{table}_" + hashlib.sha256(os.path.realpath(self.state).encode()).hexdigest()[:8]

    def jsonl(self, table):
        return self.tmp / "vesk-export" / f"{table}.jsonl"
