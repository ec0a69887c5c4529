"""Resource limits end in errors, never in hangs or huge output: a manifest whose
aliases stand for far more than its own text is refused while it is read, and
calls made where the process may not start threads (an address-space limit,
a cgroup's task limit) return or raise within seconds. Every call that could
run away runs in a child process with a time-out and a memory limit."""
import contextlib
import json
import os
import pathlib
import resource
import shutil
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import _vesk_core as m
from isolated import create_database, write_project

HEAD = "apiVersion: vesk.dev/v1alpha1\n"
THREAD_ERROR = "Resource temporarily unavailable (os error 11)"


def run_limited(cwd, code, address_space=None, cgroup=None, timeout=60):
    """Runs `code` in a new interpreter in `cwd`, with its address space
    limited to `address_space` bytes and/or inside the cgroup directory
    `cgroup`; fails the test on a hang or a non-zero exit, returns stdout."""

    def limit():
        if address_space is not None:
            # Thread stacks of a known size, whatever the caller's setting.
            resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if cgroup is not None:
            (cgroup / "cgroup.procs").write_text(str(os.getpid()))

    env = dict(os.environ, HOME=str(cwd), NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, preexec_fn=limit,
                         capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


# ---- alias expansion -----------------------------------------------------------------

def alias_bomb(conditions):
    """A Conditions resource of `conditions` Command conditions whose `run`
    lists are all one anchored list of a thousand aliases of one 1 KiB text:
    about 30 KB of text standing for `conditions` MiB."""
    words = ", ".join(["*q"] * 1000)
    items = "".join(f"  - {{name: c{i}, type: Command, run: *args}}\n" for i in range(conditions))
    return (f"{HEAD}kind: Conditions\nmetadata:\n  name: bomb\n"
            f"shared:\n  q: &q \"{'x' * 1024}\"\n  args: &args [{words}]\nspec:\n{items}")


SUPPORT = (f"{HEAD}kind: Connection\nmetadata: {{name: wh}}\nspec: {{type: duckdb, path: wh.duckdb}}\n---\n"
           f"{HEAD}kind: Sync\nmetadata: {{name: s}}\nspec: {{run: {{type: Command, args: [\"true\"]}}}}\n---\n"
           f"{HEAD}kind: Asset\nmetadata: {{name: a}}\nspec:\n  connection: wh\n"
           "  onDrift:\n    - {conditions: bomb, sync: s}\n")


def test_an_alias_bomb_is_refused_while_it_is_read(tmp_path):
    # Unchecked, these 30 KB compile into a 600 MB file; the child has 2 GiB
    # of address space, so a regression fails here instead of filling the disk.
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "bomb.yaml").write_text(alias_bomb(600))
    (tmp_path / "resources" / "rest.yaml").write_text(SUPPORT)
    started = time.monotonic()
    out = run_limited(tmp_path, """
        import _vesk_core as m
        try:
            print(m.compile_assets("resources", "target"))
        except RuntimeError as e:
            print(e)
    """, address_space=2 << 30)
    assert time.monotonic() - started < 30
    # Aliases may add 4 MiB and 16 times the text's size, a node counting 8
    # bytes besides its text. The shared list adds a thousand texts; each
    # condition's `run` adds the list again; the first one past the limit is
    # refused where it stands (the conditions start on line 9).
    limit = (4 << 20) + 16 * len((tmp_path / "resources" / "bomb.yaml").read_bytes())
    text_alias, list_alias = 8 + 1024, 8 + 1000 * (8 + 1024)
    refused = (limit - 1000 * text_alias) // list_alias
    column = len(f"  - {{name: c{refused}, type: Command, run: ") + 1
    assert out == (f"failed to parse YAML: aliases expand the text past the limit of {limit} bytes "
                   f"at line {9 + refused} column {column}\n")
    assert not (tmp_path / "target").exists()


def test_a_few_bombs_in_one_file_share_one_limit(tmp_path):
    # Each document alone stays within the limit; one file of them does not.
    one = alias_bomb(3)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "one.yaml").write_text(one)
    (tmp_path / "resources" / "rest.yaml").write_text(SUPPORT)
    assert m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target")) == \
        '{"edges":0,"nodes":1,"target":"%s"}' % (tmp_path / "target")
    docs = [one.replace("name: bomb", f"name: bomb{i or ''}") for i in range(8)]
    (tmp_path / "resources" / "one.yaml").write_text("---\n".join(docs))
    # The second document's shared list goes past what the first left over.
    limit = (4 << 20) + 16 * len((tmp_path / "resources" / "one.yaml").read_bytes())
    text_alias, list_alias = 8 + 1024, 8 + 1000 * (8 + 1024)
    refused = (limit - 1000 * text_alias - 3 * list_alias) // text_alias
    with pytest.raises(RuntimeError) as caught:
        m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target2"))
    assert str(caught.value) == (f"failed to parse YAML: aliases expand the text past the limit of {limit} bytes "
                                 f"at line 19 column {len('  args: &args [') + 1 + 4 * refused}")
    assert not (tmp_path / "target2").exists()


# Anchors as manifests use them: one query text, one environment and one
# argument list shared within a document, one `with` map shared by entries.
ANCHORED = f"""\
{HEAD}kind: Connection
metadata: {{name: wh}}
spec: {{type: duckdb, path: wh.duckdb}}
---
{HEAD}kind: Conditions
metadata:
  name: checks
shared:
  query: &query "SELECT count(*) > 0 FROM {{{{ asset.name }}}} WHERE loaded_at > now() - INTERVAL 1 DAY"
  env: &env {{DBT_TARGET: prod, REGION: eu}}
spec:
  - {{name: today, type: SQL, query: *query}}
  - {{name: today_again, type: SQL, query: *query, interval: 5m}}
  - {{name: probe, type: Command, run: &probe ["sh", "-c", "true"], env: *env}}
  - {{name: probe_again, type: Command, run: *probe, env: *env}}
---
{HEAD}kind: Conditions
metadata:
  name: more
spec:
  - {{name: more, type: SQL, query: SELECT TRUE}}
---
{HEAD}kind: Sync
metadata:
  name: build
spec:
  run:
    type: Command
    args: &build ["echo", "{{{{ asset.name }}}}", "{{{{ sync.mode }}}}"]
---
{HEAD}kind: Asset
metadata:
  name: orders
  labels: &labels {{team: sales, tier: gold}}
  annotations: *labels
spec:
  connection: wh
  onDrift:
    - {{conditions: checks, sync: build, with: &with {{mode: full}}}}
    - {{conditions: more, sync: build, with: *with}}
"""


def test_manifests_that_share_values_through_anchors_compile(tmp_path):
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(ANCHORED)
    assert m.compile_assets(str(tmp_path / "resources"), str(tmp_path / "target")) == \
        '{"edges":0,"nodes":1,"target":"%s"}' % (tmp_path / "target")
    text = (tmp_path / "target" / "assets" / "orders.yaml").read_text()
    # Every alias is written out in full.
    assert text.count('"SELECT count(*) > 0 FROM {{ asset.name }} WHERE loaded_at > now() - INTERVAL 1 DAY"') == 2
    assert text.count('"REGION": "eu"') == 2
    assert text.count('- "sh"\n            - "-c"\n            - "true"\n') == 2
    listing = json.loads(m.list_resources(str(tmp_path / "target"), []))
    [orders] = listing["assets"]
    assert orders["labels"] == {"team": "sales", "tier": "gold"}
    assert {c["name"]: c["conditionNames"] for c in listing["conditions"]} == {
        "checks": ["today", "today_again", "probe", "probe_again"], "more": ["more"]}
    # The shared argument list and `with` map, templates expanded, in both entries.
    assert text.count('- "echo"\n            - "orders"\n            - "full"\n') == 2


# ---- threads that cannot be started ------------------------------------------------------

# compile_assets, then evaluate_all on what it wrote, then a call on the
# module's shared runtime; each call's outcome on a line of its own.
CALLS = """
    import _vesk_core as m
    calls = [
        lambda: m.compile_assets("resources", "target"),
        lambda: m.evaluate_all("target", []),
        lambda: m.execute_sync_proposal("{}", "sync"),
    ]
    for call in calls:
        try:
            print("ok", call()[:40])
        except BaseException as e:
            print(type(e).__name__, str(e).replace("\\n", " "))
"""

COMPILED = 'ok {"edges":1,"nodes":2,"target":"target"}'


def outcomes(stdout):
    lines = stdout.splitlines()
    assert len(lines) == 3, stdout
    return lines


def assert_refused_for_want_of_threads(lines):
    # Compilation works on the calling thread alone; a call runtime that
    # cannot start its threads is the call's error; the shared runtime's is
    # an internal fault.
    assert lines[0] == COMPILED
    assert lines[1] == f"RuntimeError {THREAD_ERROR}"
    assert lines[2] == f"InternalFault failed to create the shared async runtime: {THREAD_ERROR}"


def test_no_room_for_threads_is_an_error(tmp_path):
    write_project(tmp_path)
    # Room for the interpreter and the module, not for a runtime's workers:
    # their heaps alone (glibc reserves 64 MiB of address space for each
    # thread's arena, one worker per processor) take more.
    room = 96 << 20
    lines = outcomes(run_limited(tmp_path, CALLS, address_space=room))
    assert_refused_for_want_of_threads(lines)


def test_a_tight_address_space_is_enough_to_compile_and_evaluate(tmp_path):
    # `ulimit -v 3000000`: the blocking pools start their threads as work
    # needs them (each thread takes a stack and, soon, a malloc arena), so
    # compilation and then evaluation in one process fit, and so does a call
    # on the module's shared runtime.
    write_project(tmp_path)
    create_database(tmp_path)
    lines = outcomes(run_limited(tmp_path, CALLS, address_space=3_000_000 * 1024))
    assert lines[0] == COMPILED
    assert lines[1].startswith('ok [{"assetName":"2024"'), lines[1]
    assert lines[2] == "RuntimeError proposal missing _yaml field", lines[2]


def run_exhausted(cwd, code, address_space, timeout):
    """Runs `code` like run_limited; the completed process whatever its exit,
    or None when it had to be killed after `timeout` seconds."""

    def limit():
        resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    env = dict(os.environ, HOME=str(cwd), NO_COLOR="1")
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, preexec_fn=limit,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def trivial_assets(directory, count):
    """`count` independent assets sharing one Command condition and one Sync."""
    docs = [HEAD + "kind: Conditions\nmetadata: {name: ok}\nspec:\n  - {name: ok, type: Command, run: [\"true\"]}\n",
            HEAD + "kind: Sync\nmetadata: {name: noop}\nspec: {run: {type: Command, args: [\"true\"]}}\n"]
    docs += [HEAD + f"kind: Asset\nmetadata: {{name: a{i:05d}}}\nspec:\n  autoSync: false\n"
                    "  onDrift:\n    - {conditions: ok, sync: noop}\n" for i in range(count)]
    write_project(directory, "---\n".join(docs))


# Compilation and then evaluation; each call's outcome on a line of its own.
COMPILE_AND_EVALUATE = """
    import _vesk_core as m
    for call in (lambda: m.compile_assets("resources", "target"), lambda: m.evaluate_all("target", [])):
        try:
            print("ok", call()[:40], flush=True)
        except BaseException as e:
            print(type(e).__name__, str(e).replace("\\n", " "), flush=True)
"""


def test_a_thread_out_of_memory_never_ends_the_process_in_the_loader(tmp_path):
    # Between "no room for a runtime" and "room for everything" lies a band
    # of limits where threads start and then find the heap full. A thread
    # whose first exception (or first touch of the module's thread-local
    # data) needed memory then ended the whole process in glibc's loader:
    # "cannot allocate memory for thread-local data: ABORT", exit 127, with
    # nothing to catch. Where in the band that happens depends on timing, so
    # the band is walked. (What a heap that is full when the async machinery
    # itself allocates leads to is judged in test_out_of_memory.py.)
    trivial_assets(tmp_path, 2000)
    outcomes = {}
    for megabytes in range(1100, 1700, 100):
        out = run_exhausted(tmp_path, COMPILE_AND_EVALUATE, megabytes << 20, timeout=10)
        if out is not None:
            assert "thread-local" not in out.stderr, (megabytes, out.stderr[-400:])
            assert out.returncode != 127, (megabytes, out.stderr[-400:])
            outcomes[megabytes] = out.returncode, out.stdout.splitlines()
        shutil.rmtree(tmp_path / "target", ignore_errors=True)
    # A process that ended on its own ended its calls with a result or an error
    # (an allocation that failed is the RuntimeError "out of memory").
    for megabytes, (code, lines) in outcomes.items():
        if code == 0:
            assert [line.split(" ", 1)[0] in ("ok", "RuntimeError") for line in lines] == [True, True], \
                (megabytes, lines)


def tls_segments(path):
    """(file size, memory size) of each thread-local segment (PT_TLS) of the
    64-bit little-endian ELF file at `path`."""
    data = pathlib.Path(path).read_bytes()
    assert data[:6] == b"\x7fELF\x02\x01", path
    (phoff,) = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    segments = []
    for i in range(phnum):
        at = phoff + i * phentsize
        (kind,) = struct.unpack_from("<I", data, at)
        if kind == 7:
            segments.append(struct.unpack_from("<QQ", data, at + 0x20))
    return segments


def test_the_module_has_no_thread_local_data():
    # The host loads the module at run time, so glibc gives each thread the
    # module's thread-local block when the thread first touches it, from the
    # heap, and ends the process when the heap has no room. Per-thread state
    # lives in POSIX keys (see support/thread_slot.hpp) instead.
    assert tls_segments(m.__file__) == []
    # The reader itself: the C library of this interpreter has such a segment.
    libc = next(line.split()[-1] for line in open("/proc/self/maps") if "/libc.so" in line)
    assert tls_segments(libc) != []


@contextlib.contextmanager
def task_limited_cgroup(max_tasks):
    """A new cgroup allowing `max_tasks` tasks (threads and processes), or a
    skip when none can be made here. Removed afterwards; a process of ours
    still in it (a child left behind) is killed first."""
    candidates = [pathlib.Path("/sys/fs/cgroup/pids"), pathlib.Path("/sys/fs/cgroup")]
    group = None
    for root in candidates:
        if not (root / "cgroup.procs").exists():
            continue
        path = root / f"vesk-test-{os.getpid()}-{max_tasks}"
        try:
            path.mkdir()
        except OSError:
            continue
        if (path / "pids.max").exists():
            group = path
            break
        path.rmdir()
    if group is None:
        pytest.skip("no cgroup with a task limit can be created here")
    try:
        (group / "pids.max").write_text(str(max_tasks))
        yield group
    finally:
        for _ in range(50):
            left = (group / "cgroup.procs").read_text().split()
            for pid in left:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(int(pid), 9)
            try:
                group.rmdir()
                break
            except OSError:
                time.sleep(0.1)


@pytest.mark.parametrize("max_tasks", [1, 3], ids=["no-thread", "some-threads"])
def test_a_task_limit_is_an_error(tmp_path, max_tasks):
    # One task: not a single thread starts. Three: a runtime (one blocking
    # thread and at least two workers) starts some of its threads, then stops
    # and joins them when the next fails.
    write_project(tmp_path)
    with task_limited_cgroup(max_tasks) as group:
        lines = outcomes(run_limited(tmp_path, CALLS, cgroup=group))
    assert_refused_for_want_of_threads(lines)
