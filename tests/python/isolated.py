"""A small DuckDB project shared by the end-to-end tests, and a way to run
module calls in a process of their own: calls that read vesk.yaml or HOME
see the test's directory, never the developer's."""
import os
import subprocess
import sys
import textwrap

# Two assets on one DuckDB file: "orders" (drifted until its sync creates the
# table) and "2024" downstream of it, a name that must stay text.
PROJECT = """\
apiVersion: vesk.dev/v1alpha1
kind: Connection
metadata:
  name: wh
spec:
  type: duckdb
  path: wh.duckdb
---
apiVersion: vesk.dev/v1alpha1
kind: Asset
metadata:
  name: orders
  labels: {team: sales, area: emea}
spec:
  connection: wh
  onDrift:
    - conditions: orders-checks
      sync: orders-sync
---
apiVersion: vesk.dev/v1alpha1
kind: Asset
metadata:
  name: "2024"
spec:
  connection: wh
  upstreams: [orders]
  autoSync: false
  onDrift:
    - conditions: always-ready
      sync: orders-sync
---
apiVersion: vesk.dev/v1alpha1
kind: Conditions
metadata:
  name: orders-checks
spec:
  - name: has_table
    type: SQL
    query: "SELECT count(*) > 0 FROM information_schema.tables WHERE table_name = 'orders'"
  - name: exits_zero
    type: Command
    run: ["true"]
---
apiVersion: vesk.dev/v1alpha1
kind: Conditions
metadata:
  name: always-ready
spec:
  - name: "true"
    type: SQL
    query: SELECT TRUE
---
apiVersion: vesk.dev/v1alpha1
kind: Sync
metadata:
  name: orders-sync
spec:
  run:
    type: Command
    args: ["duckdb", "wh.duckdb", "CREATE TABLE IF NOT EXISTS orders AS SELECT 1 AS id"]
"""


def write_project(directory, text=PROJECT):
    """resources/all.yaml holding `text`, and a vesk.yaml keeping state in ./state."""
    (directory / "resources").mkdir()
    (directory / "resources" / "all.yaml").write_text(text)
    (directory / "vesk.yaml").write_text("veskDir: state\n")
    return directory


def create_database(directory, name="wh.duckdb"):
    """An empty DuckDB database file: conditions open the database read-only,
    so it has to exist before the first evaluation."""
    subprocess.run(["duckdb", "-init", "/dev/null", str(directory / name), "CHECKPOINT"], check=True,
                   capture_output=True, timeout=60)


def run(cwd, code, home=None):
    """Runs `code` (dedented) in a new interpreter in `cwd` with HOME at `home`
    (else `cwd`); fails the test on a non-zero exit and returns its stdout."""
    env = dict(os.environ, HOME=str(home or cwd), NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout
