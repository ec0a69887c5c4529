"""Tight memory is an error, never an abort or a hang. An allocation that fails
in a call's machinery ends a one-shot call with RuntimeError "out of memory";
in serve it fails that one evaluation, logged at ERROR, asks for no sync, and
serve goes on and still ends at Ctrl-C.

Each host runs in a process of its own and limits its own address space just
above what it holds once its threads have run (each has its heap by then), so
that what fails is the call's own work: a stand-in for the DuckDB program
whose output (60 MB) cannot be taken in under the limit."""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import time

from serve_runner import ServeProcess

HEAD = "apiVersion: vesk.dev/v1alpha1\n"
OUTPUT_BYTES = 60_000_000
SLACK = 64 << 20  # above the address space held at the limit's setting: less than one output needs

# Prints one row whose value is OUTPUT_BYTES long while the file `big` exists
# in the working directory, a true value otherwise; whatever it is asked.
FAKE_DUCKDB = f"""#!/bin/sh
if [ -e big ]; then
  printf '[{{"v":"'; head -c {OUTPUT_BYTES} /dev/zero | tr '\\0' x; printf '"}}]\\n'
else
  printf '[{{"v":true}}]\\n'
fi
"""

# Run in the host: the address space limited to what it holds now and SLACK.
TIGHTEN = """
import re, resource
held = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (held + {slack}, held + {slack}))
""".format(slack=SLACK)


def tighten(pid):
    """The same for the running process `pid` (a serve host, which holds the
    interpreter lock throughout: no thread of its own could do it)."""
    with open(f"/proc/{pid}/status") as f:
        held = int(re.search(r"VmSize:\s+(\d+)", f.read()).group(1)) * 1024
    resource.prlimit(pid, resource.RLIMIT_AS, (held + SLACK, held + SLACK))


def project(directory, count):
    """`count` assets each with one SQL condition on the stand-in's file,
    syncing by leaving a mark, and one asset `small` with a Command condition."""
    bin_dir = directory / "bin"
    bin_dir.mkdir()
    (bin_dir / "duckdb").write_text(FAKE_DUCKDB)
    (bin_dir / "duckdb").chmod(0o755)
    (directory / "wh.duckdb").write_bytes(b"")
    docs = [HEAD + "kind: Connection\nmetadata: {name: wh}\nspec: {type: duckdb, path: wh.duckdb}\n",
            HEAD + "kind: Conditions\nmetadata: {name: q}\nspec:\n"
                   "  - {name: q, type: SQL, query: SELECT true AS v, interval: 1s}\n",
            HEAD + "kind: Conditions\nmetadata: {name: ok}\nspec:\n  - {name: ok, type: Command, run: [\"true\"]}\n",
            HEAD + "kind: Sync\nmetadata: {name: mark}\nspec: {run: {type: Command, args: [\"touch\", \"synced\"]}}\n"]
    docs += [HEAD + f"kind: Asset\nmetadata: {{name: a{i:02d}}}\nspec:\n  connection: wh\n"
                    "  onDrift:\n    - {conditions: q, sync: mark}\n" for i in range(count)]
    docs.append(HEAD + "kind: Asset\nmetadata: {name: small}\nspec:\n  autoSync: false\n"
                       "  onDrift:\n    - {conditions: ok, sync: mark}\n")
    (directory / "resources").mkdir()
    (directory / "resources" / "all.yaml").write_text("---\n".join(docs))
    (directory / "vesk.yaml").write_text("veskDir: state\n")
    (directory / "state").mkdir()
    return dict(os.environ, HOME=str(directory), NO_COLOR="1", PATH=f"{bin_dir}:{os.environ['PATH']}")


def test_a_call_that_runs_out_of_memory_raises_out_of_memory(tmp_path):
    # Before: "connection error: query failed: failed to run duckdb CLI:
    # std::bad_alloc" (an evaluation error that serve reads as the asset's),
    # "serialization error: task join error: std::bad_alloc", or no runtime.
    env = project(tmp_path, 20)
    code = textwrap.dedent("""
        import _vesk_core as m
        m.compile_assets("resources", "target")
        m.evaluate_all("target", ["small"])
        open("big", "w").close()
    """) + TIGHTEN + textwrap.dedent("""
        try:
            print("ok", m.evaluate_all("target", [])[:60], flush=True)
        except BaseException as e:
            print(type(e).__name__, str(e)[:200], flush=True)
        print("after", m.evaluate_all("target", ["small"])[:21], flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    # The next call of the same process works.
    assert out.stdout.splitlines() == ["RuntimeError out of memory", 'after [{"assetName":"small"'], out.stderr[-2000:]
    assert not (tmp_path / "synced").exists()


def test_serve_fails_the_evaluations_without_memory_and_goes_on(tmp_path):
    # Before, the evaluations failed with an error of the asset ("failed to
    # run duckdb CLI: std::bad_alloc"), each asking for a sync; or the host
    # aborted, or did not end at Ctrl-C.
    env = project(tmp_path, 20)
    with ServeProcess(tmp_path, env=env) as host:
        host.wait_started()
        # Every asset evaluated once: the threads the run needs have run.
        for i in range(20):
            host.wait_for("evaluated", asset=f"a{i:02d}", ready="true")
        tighten(host.pid)
        (tmp_path / "big").touch()
        first = host.wait_for("evaluation failed", timeout=60, error="out of memory")
        host.wait_for("evaluation failed", timeout=60, after=first.index, count=5, error="out of memory")
        failures = host.find("evaluation failed")
        assert failures and all(e.level == "ERROR" and e.fields["error"] == "out of memory" for e in failures), \
            host.describe()
        # Serve goes on: with memory enough again, every asset is evaluated.
        (tmp_path / "big").unlink()
        last = host.find("evaluation failed")[-1]
        for i in range(20):
            host.wait_for("evaluated", timeout=60, after=last.index, asset=f"a{i:02d}", ready="true")
        stopping = time.monotonic()
        assert host.stop(timeout=30) == 0
        assert time.monotonic() - stopping < 15, host.describe()
    # No sync was asked for.
    assert not host.find("starting sync"), host.describe()
    assert not (tmp_path / "synced").exists()


# ---- any limit -----------------------------------------------------------------------

def trivial_project(directory, count):
    """`count` independent assets sharing one Command condition (`true`,
    every second) and one Sync that leaves a mark."""
    docs = [HEAD + "kind: Conditions\nmetadata: {name: ok}\nspec:\n  - {name: ok, type: Command, run: [\"true\"], interval: 1s}\n",
            HEAD + "kind: Sync\nmetadata: {name: mark}\nspec: {run: {type: Command, args: [\"touch\", \"synced\"]}}\n"]
    docs += [HEAD + f"kind: Asset\nmetadata: {{name: a{i:05d}}}\nspec:\n  onDrift:\n    - {{conditions: ok, sync: mark}}\n"
             for i in range(count)]
    (directory / "resources").mkdir()
    (directory / "resources" / "all.yaml").write_text("---\n".join(docs))
    (directory / "vesk.yaml").write_text("veskDir: state\n")
    (directory / "state").mkdir()


def limited(megabytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return limit


# From too little for any call's threads to enough for everything, on hosts of
# two to eight processors; between, threads start and then find the address
# space full.
LIMITS_MB = range(300, 2101, 150)
NO_THREAD = "Resource temporarily unavailable (os error 11)"
# What a call may end with under a limit: its result, the out-of-memory error,
# threads the system did not give, or the interpreter's own MemoryError.
ALLOWED = re.compile(r"^(ok .*|RuntimeError out of memory|RuntimeError " + re.escape(NO_THREAD) + "|MemoryError.*)$")

COMPILE_AND_EVALUATE = """
import _vesk_core as m
for call in (lambda: m.compile_assets("resources", "target"), lambda: m.evaluate_all("target", [])):
    try:
        print("ok", call()[:40], flush=True)
    except BaseException as e:
        print(type(e).__name__, str(e).replace("\\n", " ")[:200], flush=True)
"""


def test_evaluate_all_under_any_limit_ends_with_a_result_or_an_error(tmp_path):
    # Before (2,000 assets, eight processors): from 1.2 to 1.8 GB "terminate
    # called after throwing an instance of 'std::bad_alloc'" (SIGABRT), calls
    # that never returned, and "serialization error: task join error:
    # std::bad_alloc".
    trivial_project(tmp_path, 2000)
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1")
    seen = {}
    for megabytes in LIMITS_MB:
        try:
            out = subprocess.run([sys.executable, "-c", COMPILE_AND_EVALUATE], cwd=tmp_path, env=env,
                                 preexec_fn=limited(megabytes), capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{megabytes} MB: the calls did not return within 60 s") from None
        lines = out.stdout.splitlines()
        assert out.returncode == 0 and len(lines) == 2, (megabytes, out.returncode, lines, out.stderr[-1500:])
        assert all(ALLOWED.match(line) for line in lines), (megabytes, lines)
        seen[megabytes] = lines[1].split(" ", 1)[0]
        shutil.rmtree(tmp_path / "target", ignore_errors=True)
    assert seen[max(LIMITS_MB)] == "ok", seen


SERVE = """
import _vesk_core as m, sys
m.init_log()
try:
    print("returned", m.serve(resources_dir="resources", target_dir="target", selectors=[], excludes=[],
                              cache_dir=None, project_dir="."), flush=True)
except BaseException as e:
    print(type(e).__name__, str(e).replace("\\n", " ")[:200], flush=True)
"""


def test_serve_under_any_limit_ends_at_ctrl_c(tmp_path):
    # Before (2,000 assets, eight processors): at 600 MB and 1 GB the host
    # aborted; at 1 and 1.2 GB serve had not returned 30 s after SIGINT, its
    # evaluations lost without a word.
    trivial_project(tmp_path, 2000)
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1", VESK_LOG_LEVEL="info")
    ran = {}
    for megabytes in LIMITS_MB[::2]:
        host = subprocess.Popen([sys.executable, "-c", SERVE], cwd=tmp_path, env=env, preexec_fn=limited(megabytes),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            time.sleep(4)
            host.send_signal(signal.SIGINT)
            try:
                out, err = host.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{megabytes} MB: serve did not return within 30 s of SIGINT") from None
        finally:
            host.kill()
            host.wait()
        assert host.returncode == 0, (megabytes, host.returncode, out, err[-1500:])
        line = out.strip().splitlines()[-1] if out.strip() else ""
        started = "started controllers, press Ctrl-C to stop" in err
        # A serve that could not start its runtime says so; one that started
        # returns at the signal, and whatever ran out of memory was no asset's.
        assert line == "returned None" if started else line.startswith(("RuntimeError", "InternalFault")), \
            (megabytes, line, err[-1500:])
        assert not (tmp_path / "synced").exists(), (megabytes, err[-1500:])
        for failure in re.findall(r" ERROR evaluation failed .*", err):
            assert 'error="out of memory"' in failure or "error=out of memory" in failure, (megabytes, failure)
        ran[megabytes] = started
        for name in ("target", "state"):
            shutil.rmtree(tmp_path / name, ignore_errors=True)
        (tmp_path / "state").mkdir()
    assert ran[max(ran)], ran
