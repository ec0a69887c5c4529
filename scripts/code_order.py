#!/usr/bin/env python3
"""Writes src/interface/code_order.txt: the module's functions that `serve` runs,
in the order it first runs them.

The module is linked with that list as lld's symbol ordering file, so the code a
long-lived serve runs lies together at the start of the module's text: serve then
maps about 1 MB of code instead of parts of nearly every page of the 4 MB text.
A function missing from the list (new, renamed) only lands after the listed ones;
run this again when serve's code has changed much.

How: the module is built with -fsanitize-coverage=func,trace-pc-guard in
build/code-order, scripts/first_calls.c (preloaded) records each function the
first time it runs, and serve runs on
  - 1,000 assets in one tree, due every 10 ms (the controller's busy path),
  - 1,000 independent assets, due every 10 s (start-up and the idle path),
  - the quick-start example on DuckDB (SQL conditions, syncs on drift),
each until SIGINT. The function names come from the symbol table of that build.

Usage: scripts/code_order.py [--seconds S]   (run from anywhere; needs the
packages of scripts/bootstrap and the duckdb program on PATH)
"""
import argparse
import bisect
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "code-order"
OUT = ROOT / "src" / "interface" / "code_order.txt"
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))
import demo  # noqa: E402
import serve_bench  # noqa: E402

HEADER = """\
# The module's functions in the order serve first runs them: lld's symbol
# ordering file for _vesk_core (see CMakeLists.txt). Written by
# scripts/code_order.py; do not edit by hand.
"""


def run(cmd: list[str], **kw) -> None:
    subprocess.run(cmd, check=True, **kw)


def build() -> tuple[pathlib.Path, pathlib.Path]:
    """The instrumented module and the preloaded recorder."""
    run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG", "-DVESK_TESTS=OFF", "-DVESK_MODULE=ON",
         "-DCMAKE_CXX_FLAGS=-fsanitize-coverage=func,trace-pc-guard"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", str(BUILD), "--target", "_vesk_core", "-j", str(os.cpu_count() or 2)])
    recorder = BUILD / "libfirst_calls.so"
    run(["clang-19", "-O2", "-shared", "-fPIC", "-o", str(recorder), str(ROOT / "scripts" / "first_calls.c")])
    module = next(BUILD.glob("_vesk_core*.so"))
    return module, recorder


def serve(project: pathlib.Path, recorder: pathlib.Path, calls: pathlib.Path, seconds: float) -> list[pathlib.Path]:
    """Runs serve in `project` until SIGINT; the files of first calls it wrote."""
    env = {"PATH": os.environ["PATH"], "HOME": str(project), "NO_COLOR": "1", "LANG": "C.UTF-8",
           "VESK_LOG_LEVEL": "warn", "LD_PRELOAD": str(recorder), "FIRST_CALLS_OUT": str(calls)}
    child = subprocess.Popen([sys.executable, "-c", serve_bench.VESK_CHILD, str(BUILD)], cwd=project, env=env,
                             stdout=subprocess.DEVNULL)
    time.sleep(seconds)
    child.send_signal(signal.SIGINT)
    if child.wait(timeout=60) != 0:
        raise SystemExit(f"serve in {project} exited with {child.returncode}")
    written = sorted(calls.parent.glob(calls.name + ".*"))
    if not written:
        raise SystemExit(f"serve in {project} recorded no calls")
    return written


def function_names(module: pathlib.Path):
    """offset -> the name of the function of the module that holds it, or None."""
    listing = subprocess.run(["nm", "-S", "--defined-only", str(module)], check=True,
                             capture_output=True, text=True).stdout
    table = sorted((int(f[0], 16), int(f[1], 16), f[3]) for f in (line.split() for line in listing.splitlines())
                   if len(f) == 4 and f[2] in "tTwW")
    starts = [start for start, _, _ in table]

    def name_at(offset: int) -> str | None:
        i = bisect.bisect_right(starts, offset) - 1
        if i >= 0 and table[i][0] <= offset < table[i][0] + max(table[i][1], 1):
            return table[i][2]
        return None
    return name_at


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=15, help="how long each serve runs")
    args = parser.parse_args()
    duckdb = shutil.which("duckdb")
    if duckdb is None:
        raise SystemExit("the duckdb program is not on PATH (run scripts/bootstrap; it links it into build/bin)")
    module, recorder = build()
    files = []
    with tempfile.TemporaryDirectory(prefix="vesk-code-order-") as tmp:
        work = pathlib.Path(tmp)
        for name, shape, interval in (("tree", "tree", 0.01), ("independent", "independent", 10.0)):
            project = work / name
            serve_bench.write_vesk_project(project, 1000, shape, interval, None)
            files += serve(project, recorder, work / f"calls-{name}", args.seconds)
        project = demo.prepare_workdir(work / "quickstart")
        with demo.working_directory(project):
            demo.prepare_warehouse(duckdb)
        (project / demo.STATE_DIR).mkdir(exist_ok=True)  # its vesk.yaml's veskDir; the log database needs it
        files += serve(project, recorder, work / "calls-quickstart", args.seconds)
        name_at = function_names(module)
        order, seen = [], set()
        for path in files:
            for line in path.read_text().splitlines():
                offset, obj = line.split(" ", 1)
                if pathlib.Path(obj).name != module.name:
                    continue
                name = name_at(int(offset, 16))
                # Static initialisers run once, at import, from their own section.
                if name is None or name.startswith(("__cxx_global_var_init", "_GLOBAL__sub_I_")):
                    continue
                if name not in seen:
                    seen.add(name)
                    order.append(name)
    if len(order) < 100:
        raise SystemExit(f"only {len(order)} functions recorded; is the build instrumented?")
    OUT.write_text(HEADER + "".join(name + "\n" for name in order))
    print(f"{OUT.relative_to(ROOT)}: {len(order)} functions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
