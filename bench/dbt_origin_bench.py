#!/usr/bin/env python3
"""dbt Origins: vesk's compilation of a 1,000-model dbt project against dbt's own commands.

    python3 bench/dbt_origin_bench.py [--models 1000] [--reps 5] [--workdir DIR]
                                      [--module DIR] [--manifest-mb 150] [--bench-bin DIR]

Run with the module built (build/dev by default), `dbt` (dbt-core 1.11 and
dbt-duckdb) installed beside the interpreter, and build/bin/duckdb in place
(scripts/bootstrap). Partial parsing is off everywhere (`flags: {partial_parse:
false}` in dbt_project.yml), so every dbt run parses the whole project.

One run:
  1. writes a dbt-duckdb project of N models (WORKDIR/shop): model_0 reads a
     tested source, model_i reads model_{i//2} (a binary tree, so depth
     log2 N), every tenth model has a not_null test; one DuckDB file; a vesk
     resources directory with one dbt Connection and one Origin on it;
  2. times, REPS times each, interleaved, and reports the medians of:
       - `dbt parse`, `dbt ls`, `dbt compile` (subprocesses, wall clock);
       - `compile_assets` (which runs `dbt compile` itself) in one Python
         process that imported the module once;
       - `compile_assets` with the stand-in tests/fakes/dbt on PATH, copying
         the manifest that `dbt compile` wrote: vesk's own work (starting one
         small process, reading `target/manifest.json`, converting,
         resolving and writing the compiled output);
  3. pads that manifest with dbt's unread keys (raw_code, columns, macros) to
     about --manifest-mb megabytes and runs build/bench/dbt_manifest_bench on
     it in a process of its own: time to read it and the peak RSS.
Targets: own work <= 0.1 x `dbt parse`; compile_assets <= 1.1 x `dbt compile`;
peak RSS below twice the manifest's size. Prints one JSON object.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
PYTHON_BIN = pathlib.Path(sys.executable).parent


def write_project(work: pathlib.Path, models: int) -> None:
    shop = work / "shop"
    if shop.exists():
        shutil.rmtree(shop)
    (shop / "models").mkdir(parents=True)
    database = work / "wh.duckdb"
    if database.exists():
        database.unlink()
    subprocess.run([str(ROOT / "build/bin/duckdb"), "-init", "/dev/null", str(database),
                    "CREATE SCHEMA raw; CREATE TABLE raw.customers AS SELECT range AS id FROM range(10)"],
                   check=True, capture_output=True)
    (shop / "dbt_project.yml").write_text(textwrap.dedent("""\
        name: shop
        version: "1.0.0"
        profile: shop
        flags:
          send_anonymous_usage_stats: false
          partial_parse: false
        """))
    (shop / "profiles.yml").write_text(
        f"shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: \"{database}\"\n")
    schema = ["version: 2", "sources:", "  - name: raw", "    schema: raw", "    tables:",
              "      - name: customers", "        columns:", "          - name: id",
              "            data_tests: [not_null]", "models:"]
    for i in range(models):
        upstream = "{{ source('raw', 'customers') }}" if i == 0 else f"{{{{ ref('model_{i // 2}') }}}}"
        (shop / "models" / f"model_{i}.sql").write_text(f"select id from {upstream}\n")
        if i % 10 == 0:
            schema += [f"  - name: model_{i}", "    columns:", "      - name: id",
                       "        data_tests: [not_null]"]
    (shop / "models" / "schema.yml").write_text("\n".join(schema) + "\n")
    resources = work / "resources"
    if resources.exists():
        shutil.rmtree(resources)
    resources.mkdir()
    (resources / "shop.yaml").write_text(textwrap.dedent(f"""\
        apiVersion: vesk.dev/v1alpha1
        kind: Connection
        metadata: {{name: dbtc}}
        spec: {{type: dbt, profile: shop, profilesDir: "{shop}"}}
        ---
        apiVersion: vesk.dev/v1alpha1
        kind: Origin
        metadata: {{name: shop}}
        spec: {{type: DBT, connection: dbtc, projectDir: "{shop}"}}
        """))


def env_with(path_first: list[pathlib.Path], work: pathlib.Path, module: pathlib.Path) -> dict:
    path = ":".join(map(str, [*path_first, ROOT / "build/bin", PYTHON_BIN, "/usr/bin", "/bin"]))
    return {"PATH": path, "HOME": str(work), "PYTHONPATH": str(module), "NO_COLOR": "1"}


def time_dbt(command: str, work: pathlib.Path, env: dict) -> float:
    shop = work / "shop"
    start = time.perf_counter()
    out = subprocess.run([str(PYTHON_BIN / "dbt"), command, "--project-dir", str(shop), "--profiles-dir",
                          str(shop), "--profile", "shop"], cwd=work, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if out.returncode != 0:
        raise SystemExit(f"dbt {command} failed:\n{out.stdout}\n{out.stderr}")
    return elapsed


COMPILE_TIMER = """
import json, sys, time, _vesk_core as m
times = []
for _ in range(int(sys.argv[1])):
    start = time.perf_counter()
    summary = json.loads(m.compile_assets("resources", "target"))
    times.append(time.perf_counter() - start)
print(json.dumps({"times": times, "summary": summary}))
"""


def time_compile_assets(work: pathlib.Path, env: dict, reps: int) -> tuple[list[float], dict]:
    out = subprocess.run([sys.executable, "-c", COMPILE_TIMER, str(reps)], cwd=work, env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"compile_assets failed:\n{out.stderr}")
    data = json.loads(out.stdout.strip().splitlines()[-1])
    return data["times"], data["summary"]


def fake_dbt_dir(work: pathlib.Path, manifest: pathlib.Path) -> pathlib.Path:
    fake = work / "fakebin"
    if fake.exists():
        shutil.rmtree(fake)
    fake.mkdir()
    script = (ROOT / "tests/fakes/dbt").read_text()
    (fake / "dbt").write_text(f"#!{sys.executable}" + script[script.index("\n"):])
    (fake / "dbt").chmod(0o755)
    (fake / "dbt.control.json").write_text(json.dumps({"compile": {"manifest_file": str(manifest)}}))
    return fake


def pad_manifest(source: pathlib.Path, target: pathlib.Path, megabytes: int) -> None:
    """dbt's manifest with copies of its nodes (new ids and names, unread keys
    made large) until the file is about `megabytes` big."""
    manifest = json.loads(source.read_text())
    nodes = list(manifest["nodes"].values())
    size = len(source.read_bytes())
    copy = 0
    filler = "select id from upstream -- " + "x" * 2000
    while size < megabytes * 1_000_000:
        copy += 1
        for node in nodes:
            clone = dict(node)
            clone["unique_id"] = f"{node['unique_id']}_c{copy}"
            clone["name"] = f"{node['name']}_c{copy}"
            clone["alias"] = clone["name"]
            clone["raw_code"] = filler
            clone["compiled_code"] = filler
            clone["columns"] = {f"col_{k}": {"name": f"col_{k}", "description": "d" * 100, "meta": {}, "tags": []}
                                for k in range(10)}
            manifest["nodes"][clone["unique_id"]] = clone
            size += len(json.dumps(clone, indent=2)) + 8
    target.write_text(json.dumps(manifest, indent=2))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--models", type=int, default=1000)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--workdir", default=str(ROOT / "build/bench-dbt-origin"))
    parser.add_argument("--module", default=str(ROOT / "build/dev"))
    parser.add_argument("--manifest-mb", type=int, default=150)
    parser.add_argument("--bench-bin", default=str(ROOT / "build/dev/bench"))
    args = parser.parse_args()
    work = pathlib.Path(args.workdir).resolve()
    work.mkdir(parents=True, exist_ok=True)
    module = pathlib.Path(args.module).resolve()
    write_project(work, args.models)
    env = env_with([], work, module)

    times: dict[str, list[float]] = {k: [] for k in ["dbt parse", "dbt ls", "dbt compile", "compile_assets",
                                                     "compile_assets (stand-in dbt)"]}
    summary = None
    fake_summary = None
    for _ in range(args.reps):
        for command in ["parse", "ls", "compile"]:
            times[f"dbt {command}"].append(time_dbt(command, work, env))
        real, summary = time_compile_assets(work, env, 1)
        times["compile_assets"] += real
        saved = work / "manifest.json"
        shutil.copyfile(work / "shop/target/manifest.json", saved)
        fake = fake_dbt_dir(work, saved)
        own, fake_summary = time_compile_assets(work, env_with([fake], work, module), 1)
        times["compile_assets (stand-in dbt)"] += own

    medians = {k: statistics.median(v) for k, v in times.items()}
    manifest_bytes = (work / "manifest.json").stat().st_size
    result = {
        "models": args.models,
        "reps": args.reps,
        "manifest_bytes": manifest_bytes,
        "summary": summary,
        "summary_stand_in": fake_summary,
        "median_seconds": {k: round(v, 4) for k, v in medians.items()},
        "own_work_over_dbt_parse": round(medians["compile_assets (stand-in dbt)"] / medians["dbt parse"], 4),
        "compile_assets_over_dbt_compile": round(medians["compile_assets"] / medians["dbt compile"], 4),
    }

    big = work / "big_manifest.json"
    pad_manifest(work / "manifest.json", big, args.manifest_mb)
    program = pathlib.Path(args.bench_bin) / "dbt_manifest_bench"
    if program.exists():
        out = subprocess.run([str(program), str(big), "1"], capture_output=True, text=True, check=True)
        result["large_manifest"] = json.loads(out.stdout)
    else:
        result["large_manifest"] = f"{program} not built (cmake -DVESK_BENCH=ON)"
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
