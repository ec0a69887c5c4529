#!/usr/bin/env python3
"""What many long-running children cost evaluate_all: the wall time of one
call over N assets whose checks all run at once for S seconds, under an
open-file soft limit, or the error the call ended with.

    python3 bench/long_children_bench.py [--module DIR]... [--limits 1024,16384]
        [--sizes 1000,2000] [--seconds 3] [--kinds command,duckdb]

--module: a directory holding the module (_vesk_core*.so); "installed" (the
default) is the one Python finds without PYTHONPATH. Give several to compare
builds side by side. Kinds:
  command  each asset has one Command condition `sleep S` (one descriptor of
           the host's while it runs: its process descriptor);
  duckdb   each asset is on a DuckDB file of its own and has one SQL
           condition, answered by a stand-in `duckdb` first on PATH that
           sleeps S seconds without using the cores (three descriptors of the
           host's while it runs: two pipes and its process descriptor).
Each call runs in a fresh process whose soft limit is set before the module
is imported; raising it past the hard limit is refused.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from manifests import asset, command_sync, conditions, connection, documents  # noqa: E402

STAND_IN = "#!/bin/sh\nsleep {seconds}\necho '[{{\"v\": true}}]'\n"

CALL = """\
import json, resource, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
import _vesk_core as m
m.compile_assets({project!r} + '/resources', {project!r} + '/target')
start = time.monotonic()
try:
    out = 'ok, %d assets' % len(json.loads(m.evaluate_all({project!r} + '/target', [])))
except RuntimeError as e:
    out = 'ERROR ' + str(e)
print('%.2f s: %s' % (time.monotonic() - start, out))
"""


def project(directory, kind, size, seconds):
    docs = [command_sync()]
    for i in range(size):
        if kind == "command":
            docs += [asset(f"a{i}", connection=None, conditions=f"c{i}"),
                     conditions(f"- {{name: q, type: Command, run: [sleep, '{seconds}'], timeout: 10m}}\n",
                                name=f"c{i}")]
        else:
            docs += [connection(f"type: duckdb\npath: f{i}.duckdb\n", name=f"wh{i}"),
                     asset(f"a{i}", connection=f"wh{i}", conditions=f"c{i}"),
                     conditions("- {name: q, type: SQL, query: SELECT TRUE AS v, timeout: 10m}\n", name=f"c{i}")]
    (directory / "resources").mkdir(parents=True)
    (directory / "resources" / "all.yaml").write_text(documents(*docs))
    (directory / "vesk.yaml").write_text("veskDir: state\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--module", action="append")
    parser.add_argument("--limits", default="1024,16384")
    parser.add_argument("--sizes", default="1000,2000")
    parser.add_argument("--seconds", default="3")
    parser.add_argument("--kinds", default="command,duckdb")
    args = parser.parse_args()
    modules = args.module or ["installed"]
    with tempfile.TemporaryDirectory(prefix="vesk-long-children-") as work:
        work = pathlib.Path(work)
        (work / "bin").mkdir()
        (work / "bin" / "duckdb").write_text(STAND_IN.format(seconds=args.seconds))
        (work / "bin" / "duckdb").chmod(0o755)
        for kind in args.kinds.split(","):
            for size in map(int, args.sizes.split(",")):
                for limit in map(int, args.limits.split(",")):
                    for module in modules:
                        directory = work / f"{kind}-{size}-{limit}-{len(module)}-{abs(hash(module))}"
                        project(directory, kind, size, args.seconds)
                        env = dict(os.environ, HOME=str(work), NO_COLOR="1")
                        env["PATH"] = f"{work / 'bin'}:{env['PATH']}" if kind == "duckdb" else env["PATH"]
                        env.pop("PYTHONPATH", None)
                        if module != "installed":
                            env["PYTHONPATH"] = str(pathlib.Path(module).resolve())
                        code = textwrap.dedent(CALL.format(limit=limit, project=str(directory)))
                        done = subprocess.run([sys.executable, "-c", code], cwd=directory, env=env,
                                              capture_output=True, text=True)
                        got = done.stdout.strip() or done.stderr.strip().splitlines()[-1]
                        print(f"{kind:8} {size:>6} x sleep {args.seconds} s, limit {limit:>6}, {module}: {got}",
                              flush=True)


if __name__ == "__main__":
    main()
