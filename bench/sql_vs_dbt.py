#!/usr/bin/env python3
"""SQL conditions side by side: vesk's evaluate_all, `dbt test` and bare `duckdb`.

    python3 bench/sql_vs_dbt.py [--assets 200] [--rows 1000] [--reps 3]
                                [--workdir DIR] [--module DIR[=LABEL] ...]

Run from anywhere, with the module built (build/rel by default) and
`scripts/bootstrap` run once, so that build/bin/duckdb is the DuckDB program
itself; the script puts build/bin first on PATH for everything it starts.

One run:
  1. makes, or reuses, a venv in build/bench-venv with dbt-core 1.11, dbt-duckdb
     and the `duckdb` Python package pinned to the version of the `duckdb`
     program (`duckdb --version`), so that dbt and the program open one file;
  2. creates one DuckDB file (WORKDIR/bench.duckdb) with N tables t_0 ... t_N-1
     of ROWS rows each, with the `duckdb` program;
  3. writes a vesk project (WORKDIR/vesk): one duckdb Connection on that file,
     N Assets, each with its own Conditions holding one SQL condition
     (`SELECT count(*) = 0 FROM t_i WHERE id IS NULL`: a not-null check that
     passes), and one Sync; compiles it with `compile_assets` (timed);
  4. writes a dbt project (WORKDIR/dbt, profiles.yml in WORKDIR, found through
     DBT_PROFILES_DIR, threads 64 = vesk's bound on assets evaluated at once)
     with the same N checks as singular data tests (tests/t_i_not_null.sql:
     `SELECT * FROM t_i WHERE id IS NULL`, the failing rows); `dbt parse` runs
     once first (timed: the counterpart of compile_assets), so every timed
     `dbt test` reuses the parsed project as it would day to day;
  5. times, REPS times and interleaved so that both see the same load:
       - `dbt test` end to end (a subprocess, wall clock), and `dbt test
         --select t_0_not_null` (one test: dbt's fixed cost of a run);
       - `_vesk_core.evaluate_all(target, [])` end to end in a fresh Python
         process per module given (start-up and import included);
       - the bare program, `duckdb -readonly FILE SQL` for each of the N
         conditions from a pool of 64 threads (64 processes at once);
       - the bare program read-write, one process at a time (how vesk runs
         conditions when it serialises the processes on one file);
     and checks that every run ran the N checks and they all passed (dbt's
     run_results.json and summary line; vesk's N results, all ready).
Prints the medians, the ratios vesk/dbt, the time per asset and the load
average before and after.

--module DIR[=LABEL] may be given several times to compare builds of the
module (e.g. --module build/rel=core --module build/rel-ro=readonly).
The work directory (default build/bench-sql-vs-dbt) is rewritten on each run
except the venv, which is reused when it already holds the pinned versions.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
VENV = REPO / "build" / "bench-venv"
PARALLELISM = 64  # vesk evaluates at most 64 assets at once; dbt threads and the bare pool match it
DBT_SPEC = "dbt-core==1.11.*"
TIMEOUT = 1800


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def loadavg() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def run(cmd, **kw) -> subprocess.CompletedProcess:
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", TIMEOUT)
    proc = subprocess.run(cmd, **kw)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(map(str, cmd))}\n{proc.stdout}\n{proc.stderr}")
    return proc


def timed(cmd, **kw) -> tuple[float, subprocess.CompletedProcess]:
    start = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT, **kw)
    return time.perf_counter() - start, proc


# --- the duckdb program ---------------------------------------------------

def duckdb_program() -> tuple[str, str]:
    """Puts build/bin first on PATH; returns the program's path and version."""
    bin_dir = REPO / "build" / "bin"
    if (bin_dir / "duckdb").exists():
        os.environ["PATH"] = f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"
    program = shutil.which("duckdb")
    if program is None:
        sys.exit("no duckdb on PATH: run scripts/bootstrap first")
    with open(program, "rb") as f:
        if f.read(4) != b"\x7fELF":
            log(f"warning: {program} is a script, not the DuckDB program: every run pays a Python start")
    out = run([program, "--version"]).stdout.strip()
    m = re.match(r"v?(\d+\.\d+\.\d+)", out)
    if not m:
        sys.exit(f"cannot read the version of {program}: {out!r}")
    return program, m.group(1)


# --- the dbt venv ---------------------------------------------------------

def venv_versions() -> dict[str, str]:
    py = VENV / "bin" / "python"
    if not py.exists():
        return {}
    code = ("import importlib.metadata as m, json\n"
            "out = {}\n"
            "for name in ('dbt-core', 'dbt-duckdb', 'duckdb'):\n"
            "    try: out[name] = m.version(name)\n"
            "    except m.PackageNotFoundError: pass\n"
            "print(json.dumps(out))")
    proc = subprocess.run([str(py), "-c", code], capture_output=True, text=True)
    return json.loads(proc.stdout) if proc.returncode == 0 else {}


def ensure_venv(duckdb_version: str) -> dict[str, str]:
    have = venv_versions()
    ok = (have.get("dbt-core", "").startswith("1.11.") and "dbt-duckdb" in have
          and have.get("duckdb") == duckdb_version)
    if ok:
        log(f"venv {VENV} reused: {have}")
        return have
    if not (VENV / "bin" / "python").exists():
        log(f"making venv {VENV}")
        run([sys.executable, "-m", "venv", str(VENV)])
    log(f"installing {DBT_SPEC}, dbt-duckdb, duckdb=={duckdb_version} into the venv")
    run([str(VENV / "bin" / "python"), "-m", "pip", "install", "-q", "--disable-pip-version-check",
         DBT_SPEC, "dbt-duckdb", f"duckdb=={duckdb_version}"])
    have = venv_versions()
    if have.get("duckdb") != duckdb_version or not have.get("dbt-core", "").startswith("1.11."):
        sys.exit(f"the venv does not hold the pinned versions: {have}")
    log(f"venv ready: {have}")
    return have


# --- the warehouse and the two projects -----------------------------------

def table(i: int) -> str:
    return f"t_{i}"


def check_sql(i: int) -> str:
    """The vesk condition: true when the check passes."""
    return f"SELECT count(*) = 0 FROM {table(i)} WHERE id IS NULL"


def failing_rows_sql(i: int) -> str:
    """The dbt singular test: the rows that fail the same check."""
    return f"SELECT * FROM {table(i)} WHERE id IS NULL"


def make_database(db: Path, n: int, rows: int) -> float:
    for suffix in ("", ".wal"):
        Path(f"{db}{suffix}").unlink(missing_ok=True)
    sql = db.with_suffix(".sql")
    with open(sql, "w") as f:
        for i in range(n):
            f.write(f"CREATE TABLE {table(i)} AS SELECT range AS id, range * {i + 1} AS amount, "
                    f"'row ' || range AS label FROM range({rows});\n")
    start = time.perf_counter()
    run(["duckdb", "-bail", str(db), "-f", str(sql)])
    return time.perf_counter() - start


def write_vesk_project(proj: Path, db: Path, n: int) -> None:
    res = proj / "resources"
    res.mkdir(parents=True)
    (proj / "vesk.yaml").write_text("veskDir: .vesk\ndefaultTimeout: 10m\n")

    def doc(kind: str, name: str, spec: str) -> str:
        return (f"apiVersion: vesk.dev/v1alpha1\nkind: {kind}\nmetadata:\n  name: {name}\n"
                f"spec:\n{textwrap.indent(spec, '  ')}")

    (res / "connection.yaml").write_text(doc("Connection", "bench", f"type: duckdb\npath: {json.dumps(str(db))}\n"))
    (res / "sync.yaml").write_text(doc("Sync", "rebuild", textwrap.dedent(f"""\
        run:
          type: Command
          args:
            - duckdb
            - -bail
            - {json.dumps(str(db))}
            - "CREATE OR REPLACE TABLE {{{{ asset.name }}}} AS SELECT range AS id FROM range(1000)"
        """)))
    assets, conditions = [], []
    for i in range(n):
        assets.append(doc("Asset", table(i), textwrap.dedent(f"""\
            connection: bench
            onDrift:
              - conditions: {table(i)}-checks
                sync: rebuild
            """)))
        conditions.append(doc("Conditions", f"{table(i)}-checks", textwrap.dedent(f"""\
            - name: id_not_null
              type: SQL
              query: {json.dumps(check_sql(i))}
            """)))
    (res / "assets.yaml").write_text("---\n".join(assets))
    (res / "conditions.yaml").write_text("---\n".join(conditions))


def write_dbt_project(work: Path, proj: Path, db: Path, n: int) -> None:
    (proj / "tests").mkdir(parents=True)
    (work / "profiles.yml").write_text(textwrap.dedent(f"""\
        bench:
          target: dev
          outputs:
            dev:
              type: duckdb
              path: {json.dumps(str(db))}
              threads: {PARALLELISM}
        """))
    (proj / "dbt_project.yml").write_text(textwrap.dedent("""\
        name: bench
        version: "1.0.0"
        config-version: 2
        profile: bench
        test-paths: ["tests"]
        """))
    for i in range(n):
        (proj / "tests" / f"{table(i)}_not_null.sql").write_text(failing_rows_sql(i) + "\n")


# --- the runs --------------------------------------------------------------

def dbt_env(work: Path) -> dict[str, str]:
    env = dict(os.environ)
    env.update(DBT_PROFILES_DIR=str(work), DBT_SEND_ANONYMOUS_USAGE_STATS="false",
               DBT_VERSION_CHECK="false", DO_NOT_TRACK="1")
    return env


def dbt_parse(work: Path, proj: Path) -> float:
    elapsed, proc = timed([str(VENV / "bin" / "dbt"), "parse"], cwd=proj, env=dbt_env(work))
    if proc.returncode != 0:
        sys.exit(f"dbt parse failed:\n{proc.stdout}\n{proc.stderr}")
    return elapsed


def dbt_test(work: Path, proj: Path, n: int, select: str | None = None) -> tuple[float, str]:
    results = proj / "target" / "run_results.json"
    results.unlink(missing_ok=True)
    cmd = [str(VENV / "bin" / "dbt"), "test"] + (["--select", select] if select else [])
    elapsed, proc = timed(cmd, cwd=proj, env=dbt_env(work))
    if proc.returncode != 0:
        sys.exit(f"dbt test failed ({proc.returncode}):\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    rows = json.loads(results.read_text())["results"]
    passed = sum(1 for r in rows if r["status"] == "pass")
    if len(rows) != n or passed != n:
        sys.exit(f"dbt ran {len(rows)} tests, {passed} passed; expected {n}")
    summary = re.search(r"Done\. (PASS=\d+.*TOTAL=\d+)", proc.stdout)
    if not summary or f"PASS={n} " not in summary.group(1) + " ":
        sys.exit(f"unexpected dbt summary: {summary.group(1) if summary else proc.stdout[-2000:]}")
    return elapsed, summary.group(1)


VESK_CHILD = """
import json, sys
import _vesk_core
out = _vesk_core.evaluate_all("target", [])
sys.stdout.write(out)
"""

VESK_IMPORT_ONLY = "import _vesk_core"


def vesk_env(module_dir: Path) -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = f"{module_dir}{os.pathsep}{env['PYTHONPATH']}" if env.get("PYTHONPATH") else str(module_dir)
    return env


def vesk_compile(module_dir: Path, proj: Path) -> float:
    code = ("import time, _vesk_core\n"
            "t = time.perf_counter()\n"
            "r = _vesk_core.compile_assets('resources', 'target')\n"
            "print(time.perf_counter() - t)\n"
            "print(r)\n"
            "_vesk_core.init_workspace('.', '.vesk')\n")
    proc = run([sys.executable, "-c", code], cwd=proj, env=vesk_env(module_dir))
    lines = proc.stdout.splitlines()
    return float(lines[0])


def vesk_evaluate(module_dir: Path, proj: Path, n: int) -> float:
    elapsed, proc = timed([sys.executable, "-c", VESK_CHILD], cwd=proj, env=vesk_env(module_dir))
    if proc.returncode != 0:
        sys.exit(f"evaluate_all failed ({proc.returncode}):\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}")
    results = json.loads(proc.stdout)
    ready = sum(1 for r in results if r["ready"] and len(r["conditions"]) == 1)
    if len(results) != n or ready != n:
        sys.exit(f"evaluate_all returned {len(results)} results, {ready} ready with one condition; expected {n}")
    return elapsed


def python_import(module_dir: Path, proj: Path) -> float:
    elapsed, proc = timed([sys.executable, "-c", VESK_IMPORT_ONLY], cwd=proj, env=vesk_env(module_dir))
    if proc.returncode != 0:
        sys.exit(f"import failed: {proc.stderr}")
    return elapsed


def bare_one(db: Path, i: int, readonly: bool) -> None:
    cmd = ["duckdb"] + (["-readonly"] if readonly else []) + [str(db), "-json", check_sql(i)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {proc.returncode}: {proc.stderr}")
    rows = json.loads(proc.stdout)
    if list(rows[0].values()) != [True]:
        raise RuntimeError(f"{check_sql(i)} returned {rows}")


def bare_parallel(db: Path, n: int) -> float:
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(PARALLELISM) as pool:
        for f in [pool.submit(bare_one, db, i, True) for i in range(n)]:
            f.result()
    return time.perf_counter() - start


def bare_serial(db: Path, n: int) -> float:
    start = time.perf_counter()
    for i in range(n):
        bare_one(db, i, False)
    return time.perf_counter() - start


# --- main -----------------------------------------------------------------

def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--assets", type=int, default=200)
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--workdir", type=Path, default=REPO / "build" / "bench-sql-vs-dbt")
    ap.add_argument("--module", action="append", default=[],
                    help="a directory holding _vesk_core*.so, optionally =LABEL (default build/rel)")
    args = ap.parse_args()
    n = args.assets

    modules: list[tuple[str, Path]] = []
    for spec in args.module or [str(REPO / "build" / "rel")]:
        path, _, label = spec.partition("=")
        mdir = Path(path).resolve()
        if not list(mdir.glob("_vesk_core*.so")):
            sys.exit(f"no _vesk_core*.so in {mdir}: build the module first")
        modules.append((label or mdir.name, mdir))

    program, version = duckdb_program()
    log(f"duckdb program: {program} (v{version}); load {loadavg()}")
    versions = ensure_venv(version)

    work = args.workdir.resolve()
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    db = work / "bench.duckdb"
    t_db = make_database(db, n, args.rows)
    log(f"{db}: {n} tables of {args.rows} rows in {t_db:.2f}s")

    vproj, dproj = work / "vesk", work / "dbt"
    write_vesk_project(vproj, db, n)
    write_dbt_project(work, dproj, db, n)
    compile_times = {label: vesk_compile(mdir, vproj) for label, mdir in modules}
    t_parse = dbt_parse(work, dproj)
    log(f"compile_assets {', '.join(f'{k} {v:.3f}s' for k, v in compile_times.items())}; dbt parse {t_parse:.2f}s")

    load_before = loadavg()
    times: dict[str, list[float]] = {"dbt test": [], "dbt test, 1 selected": [], "bare duckdb -readonly x64": [], "bare duckdb serial": []}
    for label, _ in modules:
        times[f"vesk {label}"] = []
        times[f"python + import ({label})"] = []
    summary = ""
    for rep in range(args.reps):
        for label, mdir in modules:
            times[f"python + import ({label})"].append(python_import(mdir, vproj))
            t = vesk_evaluate(mdir, vproj, n)
            times[f"vesk {label}"].append(t)
            log(f"rep {rep + 1}: vesk {label} evaluate_all {t:.2f}s")
        t, summary = dbt_test(work, dproj, n)
        times["dbt test"].append(t)
        log(f"rep {rep + 1}: dbt test {t:.2f}s ({summary})")
        t, _ = dbt_test(work, dproj, 1, select=f"{table(0)}_not_null")
        times["dbt test, 1 selected"].append(t)
        log(f"rep {rep + 1}: dbt test --select {table(0)}_not_null {t:.2f}s")
        t = bare_parallel(db, n)
        times["bare duckdb -readonly x64"].append(t)
        t2 = bare_serial(db, n)
        times["bare duckdb serial"].append(t2)
        log(f"rep {rep + 1}: bare duckdb -readonly x{PARALLELISM} {t:.2f}s, serial read-write {t2:.2f}s")
    load_after = loadavg()

    med = {k: statistics.median(v) for k, v in times.items()}
    print()
    print(f"{n} assets / tests, {args.rows} rows each, one DuckDB file; DuckDB v{version}; "
          f"dbt-core {versions.get('dbt-core')}, dbt-duckdb {versions.get('dbt-duckdb')}; "
          f"parallelism {PARALLELISM}; {args.reps} reps, medians; {os.cpu_count()} CPUs")
    print(f"load average (1/5/15 min): before {load_before}, after {load_after}")
    print()
    rows = [("run", "median s", "per asset ms", "all runs s", "vs dbt", "vs bare -ro x64")]
    order = ["dbt test", "dbt test, 1 selected"] + [f"vesk {label}" for label, _ in modules] + \
            ["bare duckdb -readonly x64", "bare duckdb serial"] + [f"python + import ({label})" for label, _ in modules]
    for key in order:
        m = med[key]
        rows.append((key, f"{m:.2f}", f"{1000 * m / n:.1f}", " ".join(f"{x:.2f}" for x in times[key]),
                     f"{m / med['dbt test']:.2f}", f"{m / med['bare duckdb -readonly x64']:.2f}"))
    widths = [max(len(r[c]) for r in rows) for c in range(len(rows[0]))]
    for r in rows:
        print("  ".join(cell.ljust(w) if c == 0 else cell.rjust(w) for c, (cell, w) in enumerate(zip(r, widths))))
    print()
    print(f"one-off: database {t_db:.2f}s; dbt parse {t_parse:.2f}s; "
          + ", ".join(f"compile_assets ({k}) {v:.3f}s" for k, v in compile_times.items()))
    print(f"dbt summary: {summary}; vesk: {n} results, all ready")
    print("per asset ms = median / N (also for the fixed-cost rows); python + import: a fresh interpreter "
          "importing the module, the start-up part of each vesk run")


if __name__ == "__main__":
    main()
