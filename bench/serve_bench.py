#!/usr/bin/env python3
"""`serve` under load: scheduling latency, idle CPU, memory, fds, children and
shutdown time, against a small asyncio loop that keeps the same schedule.

    python3 bench/serve_bench.py --build build/dev            # the full run (about 70 min)
    python3 bench/serve_bench.py --build build/dev --quick    # N=1,000, two shapes, about 2 min

The build directory holds the module (_vesk_core*.so); configure it with
-DCMAKE_BUILD_TYPE=Release for figures worth quoting. Options: --sizes
1000,5000,10000; --shapes independent,tree,components100; --rounds R (2): the
intervals measured after every asset's first evaluation; --idle-seconds S
(60); --nofile N: the open-file limit of the measured processes (raising
the hard limit needs CAP_SYS_RESOURCE); --only vesk|asyncio; --json FILE
(every raw figure); --keep (the work directories stay, under --workdir);
--runs latency,throughput,idle,syncs,restart (all five).

    python3 bench/serve_bench.py --build build/dev --runs restart --shapes independent --sizes 1000,3000,10000

--workdir on a memory file system (/dev/shm) keeps the disk out of the
figures. Where making a file is slow, it dominates some of them: on ext4
without a journal, each new file's inode is looked for past the inodes freed
in the last half minute (the previous runs' projects, deleted), which made
vesk's 10,000 readiness files at SIGINT cost 0.4 to 2 s, and its compile and
first round several times their usual time.

The projects. N assets named a00000..., each with one Command condition
`true` and autoSync false (so no asset is ever synced, see below), in one of
three shapes:
  independent     no upstreams: N components, so N controllers;
  tree            asset i has the upstream (i-1)//2: one component, depth log2 N;
  components100   100 such trees, asset i in tree i % 100.
Every run is a fresh project directory and a fresh process:
  latency   the interval is N/100 s, so N assets make 100 evaluations/s on
            average. The run lasts until every asset has been evaluated once,
            then R intervals more. Each pair of successive evaluations of one
            asset gives latency = started_at - (previous finished_at + interval),
            read from the evaluation rows of the log database (vesk: logs.db in
            the state directory; asyncio: its own table of the same shape).
            Sampled meanwhile: peak direct children (zombies included), peak
            open fds, peak RSS (VmHWM), threads, CPU time of the process
            (utime+stime) per evaluation, both over the R intervals after the
            first evaluation of every asset.
  throughput  the interval is 0.01 s: every asset is due again as soon as
            it has been evaluated, far more than either process can start.
            Once every asset has been evaluated once: evaluations started per
            second over 10 s, CPU per evaluation and cores busy. In the tree
            shape this is what one controller sustains.
  idle      the interval is 1 h. Once every asset has its first evaluation
            (the start-up burst) and 2 s have passed: CPU over --idle-seconds
            from /proc/<pid>/stat, RSS, fds, threads; RSS per asset is
            (RSS now - RSS right after import) / N, and that growth split
            into anonymous memory (heap, stacks) and file pages (code and
            libraries mapped; /proc's RssAnon and RssFile). Then SIGINT, and the time
            until the process has exited. With two sizes or more, the idle
            RSS each asset adds from one size to the next is shown as well
            (the pages either process maps once after its import, of its code,
            its database library and its threads, cancel out there).
  syncs     the idle project plus 10 assets drift_0..9 whose condition is
            `false` (autoSync on), each with a Sync step that marks its start,
            waits for a gate file, sleeps 2 s and writes the time it ended.
            independent: standalone; tree: below the root; components100:
            below the root of tree k. Once the start-up burst is done and all
            10 steps wait at the gate, the gate opens and SIGINT is sent at
            once: SIGINT-to-exit, and exit minus the end of the last step (the
            shutdown's own cost beyond the work it must drain).
  restart   the idle project run once until every asset without upstreams
            has been evaluated, then stopped with SIGINT, so its readiness is
            saved; then started again on the same project. restart: from
            "compiled" to the later of "started controllers, press Ctrl-C to
            stop" and the last "restored readiness from previous run" (log
            timestamps: compilation and the interpreter's start-up are left
            out), that is until the saved readiness has been read and every
            controller started; also launch to the same moment, and how many
            "restored readiness" lines were logged. vesk only (--runs
            restart; --shapes independent is the case that matters: one
            controller per asset).
compile: serve's own log, "compiling resources..." to "compiled" (log
timestamps), and launch to "started controllers, press Ctrl-C to stop".

The asyncio loop (this file, --asyncio-child) keeps the same rules: assets
without upstreams are evaluated at start, the others first at one interval
after start once their upstreams have been Ready; next due = finished +
interval; every evaluation is `true` through asyncio.create_subprocess_exec
(stdout and stderr read, the pidfd child watcher), one row committed per
evaluation to SQLite in WAL mode with synchronous=NORMAL; at most 1,000
children at once (each holds three fds); on SIGINT evaluations are
cancelled and their children killed, syncs drained, readiness written to a
file.

Markdown tables on standard output, one per size and shape: vesk, asyncio
and vesk/asyncio. Not part of CI.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
STARTED_TEXT = "started controllers, press Ctrl-C to stop"
RESTORED_TEXT = "restored readiness from previous run"
SHAPES = ("independent", "tree", "components100")
DRIFTS = 10
SYNC_SLEEP = 2.0
CHILDREN = 1000  # the asyncio loop's children at once
THROUGHPUT_INTERVAL = 0.01  # the throughput run: due again at once, in effect
THROUGHPUT_WINDOW = 10.0
# Only serve's own start-up and shutdown texts at INFO: one "evaluated" line
# per evaluation would be a cost of its own and fill the pipe.
LOG_LEVEL = "warn,vesk_core::runtime::serve=info,vesk_core::runtime::serve::state=warn"


# --------------------------------------------------------------- the projects


def name_of(i: int) -> str:
    return f"a{i:05d}"


def upstream_of(shape: str, i: int) -> int | None:
    if shape == "independent" or (shape == "tree" and i == 0):
        return None
    if shape == "tree":
        return (i - 1) // 2
    component, j = i % 100, i // 100
    return None if j == 0 else component + 100 * ((j - 1) // 2)


def drift_upstream(shape: str, k: int) -> int | None:
    return {"independent": None, "tree": 0, "components100": k}[shape]


def format_seconds(seconds: float) -> str:
    """A duration text with millisecond precision ("10s", "0.35s")."""
    millis = round(seconds * 1000)
    return f"{millis // 1000}s" if millis % 1000 == 0 else f"{millis / 1000:.3f}s"


def write_vesk_project(root: pathlib.Path, n: int, shape: str, interval: float, marks: pathlib.Path | None):
    """resources/bench.yaml and vesk.yaml; `marks` adds the ten drifting assets."""
    head = "apiVersion: vesk.dev/v1alpha1\n"
    docs = [head + f"kind: Conditions\nmetadata:\n  name: ok\nspec:\n"
                   f"  - {{name: ok, type: Command, run: [\"true\"], interval: {format_seconds(interval)}}}\n",
            head + "kind: Sync\nmetadata:\n  name: noop\nspec:\n  run:\n    type: Command\n    args: [\"true\"]\n"]
    for i in range(n):
        up = upstream_of(shape, i)
        ups = f"  upstreams: [{name_of(up)}]\n" if up is not None else ""
        docs.append(head + f"kind: Asset\nmetadata:\n  name: {name_of(i)}\nspec:\n{ups}  autoSync: false\n"
                           "  onDrift:\n    - {conditions: ok, sync: noop}\n")
    if marks is not None:
        docs.append(head + f"kind: Conditions\nmetadata:\n  name: drifted\nspec:\n"
                           f"  - {{name: drifted, type: Command, run: [\"false\"], interval: {format_seconds(interval)}}}\n")
        for k in range(DRIFTS):
            step = json.dumps(["sh", "-c", drift_step_script(), "sh", str(marks / f"drift_{k}"), str(marks / "gate")])
            docs.append(head + f"kind: Sync\nmetadata:\n  name: slow_{k}\nspec:\n  run:\n    type: Command\n"
                               f"    args: {step}\n")
            up = drift_upstream(shape, k)
            ups = f"  upstreams: [{name_of(up)}]\n" if up is not None else ""
            docs.append(head + f"kind: Asset\nmetadata:\n  name: drift_{k}\nspec:\n{ups}"
                               f"  onDrift:\n    - {{conditions: drifted, sync: slow_{k}}}\n")
    (root / "resources").mkdir(parents=True, exist_ok=True)
    (root / "resources" / "bench.yaml").write_text("---\n".join(docs))
    # The log database is opened in an existing state directory only.
    (root / "state").mkdir()
    (root / "vesk.yaml").write_text(f"veskDir: {json.dumps(str(root / 'state'))}\n")


def drift_step_script() -> str:
    # $1: the marker prefix, $2: the gate. The end time is written last.
    return ('touch "$1.started"; while [ ! -e "$2" ]; do sleep 0.02; done; '
            f'sleep {SYNC_SLEEP}; date +%s.%N > "$1.tmp" && mv "$1.tmp" "$1.done"')


VESK_CHILD = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
import _vesk_core as m
m.init_log()
def rss_kb():
    kb = {}
    for line in open("/proc/self/status"):
        key, _, value = line.partition(":")
        if key in ("VmRSS", "RssAnon", "RssFile"):
            kb[key] = int(value.split()[0])
    return kb
kb = rss_kb()
print(json.dumps({"rss_after_import_kb": kb["VmRSS"], "rss_anon_after_import_kb": kb["RssAnon"],
                  "rss_file_after_import_kb": kb["RssFile"]}), flush=True)
m.serve("resources", "target", [], project_dir=".")
print(json.dumps({"returned_at": time.time()}), flush=True)
"""


# --------------------------------------------------------------- the asyncio loop


def now_rfc3339(ns: int) -> str:
    secs, frac = divmod(ns, 1_000_000_000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(secs)) + f".{frac:09d}+00:00"


async def asyncio_main(cfg: dict) -> None:
    loop = asyncio.get_running_loop()
    watcher = asyncio.PidfdChildWatcher()
    watcher.attach_loop(loop)
    asyncio.set_child_watcher(watcher)
    interval = cfg["interval"]
    db = sqlite3.connect(cfg["db"], isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE TABLE evaluate_logs (evaluation_id INTEGER PRIMARY KEY, asset_name TEXT NOT NULL, "
               "started_at TEXT NOT NULL, finished_at TEXT NOT NULL, result TEXT NOT NULL)")
    assets = [(name_of(i), upstream_of(cfg["shape"], i), ["true"], None) for i in range(cfg["n"])]
    if cfg["marks"]:
        marks = pathlib.Path(cfg["marks"])
        for k in range(DRIFTS):
            up = drift_upstream(cfg["shape"], k)
            step = ["sh", "-c", drift_step_script(), "sh", str(marks / f"drift_{k}"), str(marks / "gate")]
            assets.append((f"drift_{k}", up, ["false"], step))
    ready: dict[str, bool] = {}
    became_ready = {name: asyncio.Event() for name, *_ in assets}
    syncs: set[asyncio.Task] = set()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGINT, stop.set)
    loop.add_signal_handler(signal.SIGTERM, stop.set)

    # Each child holds three descriptors here (two pipes and its pidfd): at
    # most CHILDREN at once keeps 10,000 assets due together within the
    # open-file limit.
    children_at_once = asyncio.Semaphore(CHILDREN)

    async def run(args: list[str]) -> int:
        async with children_at_once:
            proc = await asyncio.create_subprocess_exec(*args, stdout=asyncio.subprocess.PIPE,
                                                        stderr=asyncio.subprocess.PIPE)
            try:
                await proc.communicate()
            except asyncio.CancelledError:
                if proc.returncode is None:
                    proc.kill()
                    await proc.wait()
                raise
            return proc.returncode

    async def evaluate(name: str, args: list[str]) -> tuple[bool, float]:
        started = time.time_ns()
        code = await run(args)
        finished = time.time_ns()
        db.execute("INSERT INTO evaluate_logs (asset_name, started_at, finished_at, result) VALUES (?, ?, ?, ?)",
                   (name, now_rfc3339(started), now_rfc3339(finished), "ready" if code == 0 else "drifted"))
        return code == 0, time.monotonic()

    async def sync(step: list[str]) -> None:
        task = asyncio.ensure_future(run(step))
        syncs.add(task)
        task.add_done_callback(syncs.discard)
        await asyncio.shield(task)

    async def asset(name: str, up: str | None, condition: list[str], step: list[str] | None) -> None:
        if up is not None and not ready.get(up):
            if step is not None:
                # An upstream that becomes Ready asks its downstream assets
                # with automatic syncs for a sync at once.
                await became_ready[up].wait()
                await sync(step)
            else:
                await asyncio.sleep(interval)  # first due one interval after start
                await became_ready[up].wait()
        while True:
            ok, finished = await evaluate(name, condition)
            if ok:
                ready[name] = True
                became_ready[name].set()
            elif step is not None:
                await sync(step)
                continue  # the check after a sync runs at once
            await asyncio.sleep(max(0.0, finished + interval - time.monotonic()))

    tasks = [asyncio.ensure_future(asset(name, name_of(up) if up is not None else None, condition, step))
             for name, up, condition, step in assets]
    print("started", flush=True)
    await stop.wait()
    for task in tasks:
        task.cancel()
    for outcome in await asyncio.gather(*tasks, return_exceptions=True):
        if isinstance(outcome, Exception):
            print(f"asset task failed: {outcome!r}", file=sys.stderr, flush=True)
    if syncs:
        await asyncio.gather(*list(syncs), return_exceptions=True)
    pathlib.Path(cfg["db"]).with_suffix(".readiness.json").write_text(json.dumps(ready))
    db.close()
    print(json.dumps({"returned_at": time.time()}), flush=True)


def asyncio_child(cfg_text: str) -> None:
    cfg = json.loads(cfg_text)

    st = status(os.getpid())
    print(json.dumps({"rss_after_import_kb": st["VmRSS"], "rss_anon_after_import_kb": st["RssAnon"],
                      "rss_file_after_import_kb": st["RssFile"]}), flush=True)
    asyncio.run(asyncio_main(cfg))


# --------------------------------------------------------------- measuring a process


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat", "rb") as f:
        fields = f.read().rsplit(b")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def status(pid: int) -> dict:
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                out[key] = int(value.split()[0])
    return out


def rss_growth_per_asset(at_import: dict, now: dict, n: int) -> dict:
    """RSS grown since the child's import over its N assets (KiB each), and
    that growth split in two: anonymous memory (heap, stacks) and the pages of
    files mapped, mostly code (the module's, its libraries', the interpreter's
    modules'). A part the child did not report at import has no figure."""
    out = {}
    for key, status_key, import_key in (("rss_kb_per_asset", "VmRSS", "rss_after_import_kb"),
                                        ("rss_anon_kb_per_asset", "RssAnon", "rss_anon_after_import_kb"),
                                        ("rss_file_kb_per_asset", "RssFile", "rss_file_after_import_kb")):
        if import_key in at_import and status_key in now:
            out[key] = (now[status_key] - at_import[import_key]) / n
    return out


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def children(pid: int) -> int:
    """Direct children, zombies included (this kernel has no task/*/children)."""
    count = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat", "rb") as f:
                text = f.read()
        except OSError:
            continue
        if int(text.rsplit(b")", 1)[1].split(None, 2)[1]) == pid:
            count += 1
    return count


class Sampler(threading.Thread):
    """Peak children and fds of one process, until stopped."""

    def __init__(self, pid: int):
        super().__init__(daemon=True)
        self.pid, self.peak_children, self.peak_fds, self.peak_threads = pid, 0, 0, 0
        self.halt = threading.Event()

    def run(self):
        tick = 0
        while not self.halt.is_set():
            try:
                self.peak_children = max(self.peak_children, children(self.pid))
                if tick % 5 == 0:
                    self.peak_fds = max(self.peak_fds, open_fds(self.pid))
                    self.peak_threads = max(self.peak_threads, status(self.pid).get("Threads", 0))
            except OSError:
                return
            tick += 1
            self.halt.wait(0.05)

    def stop(self):
        self.halt.set()
        self.join()


LOG_LINE = re.compile(r"^(\S+)\s+(ERROR|WARN|INFO|DEBUG|TRACE)\s+(.*)$")


class Child:
    """One measured process: its output read by threads, its log lines kept."""

    def __init__(self, args: list[str], cwd: pathlib.Path, env: dict):
        self.launched = time.monotonic()
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines: list[tuple[float, str]] = []  # (arrival, line) of stdout and the log
        self.messages: dict[str, int] = {}  # WARN/ERROR message -> count
        self.examples: list[str] = []
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._read, args=(s,), daemon=True)
                        for s in (self.proc.stdout, self.proc.stderr)]
        for reader in self.readers:
            reader.start()

    def _read(self, stream):
        for line in stream:
            line = line.rstrip("\n")
            with self.lock:
                self.lines.append((time.monotonic(), line))
                match = LOG_LINE.match(line)
                if match and match.group(2) in ("WARN", "ERROR"):
                    message = match.group(3).split("  ")[0]
                    message = re.sub(r" \w+=.*$", "", message)
                    self.messages[message] = self.messages.get(message, 0) + 1
                    if len(self.examples) < 5:
                        self.examples.append(line)
                elif not match and line and not line.startswith("{") and line != "started" and len(self.examples) < 5:
                    self.examples.append(line)

    def wait_line(self, predicate, timeout: float) -> tuple[float, str] | None:
        deadline = time.monotonic() + timeout
        seen = 0
        while time.monotonic() < deadline:
            with self.lock:
                for arrival, line in self.lines[seen:]:
                    if predicate(line):
                        return arrival, line
                seen = len(self.lines)
            if self.proc.poll() is not None:
                time.sleep(0.2)  # let the readers finish
                with self.lock:
                    for arrival, line in self.lines[seen:]:
                        if predicate(line):
                            return arrival, line
                return None
            time.sleep(0.02)
        return None

    def json_lines(self) -> dict:
        out = {}
        with self.lock:
            for _, line in self.lines:
                if line.startswith("{"):
                    try:
                        out.update(json.loads(line))
                    except ValueError:
                        pass
        return out

    def log_time(self, message: str) -> float | None:
        """The log timestamp (seconds since the epoch) of the first line with `message`."""
        times = self.log_times(message)
        return times[0] if times else None

    def log_times(self, message: str) -> list[float]:
        """The log timestamps of every line with `message`, with the arrival of each."""
        with self.lock:
            return [parse_rfc3339(match.group(1)) for _, line in self.lines
                    if (match := LOG_LINE.match(line)) and match.group(3).startswith(message)]

    def arrival_of_last(self, message: str) -> float | None:
        with self.lock:
            found = [arrival for arrival, line in self.lines if message in line]
        return found[-1] if found else None

    def interrupt(self, timeout: float) -> float | None:
        """SIGINT, then the seconds until the process has exited (None: killed)."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        elapsed = time.monotonic() - start
        for reader in self.readers:
            reader.join(5)
        return elapsed

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for reader in self.readers:
            reader.join(5)


def parse_rfc3339(text: str) -> float:
    """Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.f](Z|+00:00)", to the nanosecond's float."""
    match = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", text)
    if not match:
        raise ValueError(f"not an RFC 3339 time: {text!r}")
    whole = time.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S")
    secs = float(_timegm(whole))
    if match.group(3) not in ("Z", "+00:00"):
        sign = 1 if match.group(3)[0] == "+" else -1
        hours, minutes = map(int, match.group(3)[1:].split(":"))
        secs -= sign * (hours * 3600 + minutes * 60)
    return secs + (int(match.group(2)) / 10 ** len(match.group(2)) if match.group(2) else 0.0)


def _timegm(t) -> int:
    import calendar
    return calendar.timegm(t)


def evaluations(db: pathlib.Path) -> list[tuple[str, float, float]]:
    """(asset, started, finished) of every evaluation, in start order."""
    if not db.exists():
        return []
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30)
    try:
        rows = con.execute("SELECT asset_name, MIN(started_at), MAX(finished_at) FROM evaluate_logs "
                           "GROUP BY evaluation_id").fetchall()
    except sqlite3.Error:
        return []
    finally:
        con.close()
    out = [(asset, parse_rfc3339(s), parse_rfc3339(f)) for asset, s, f in rows]
    out.sort(key=lambda row: row[1])
    return out


def assets_evaluated(db: pathlib.Path) -> int:
    if not db.exists():
        return 0
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
        try:
            return con.execute("SELECT COUNT(DISTINCT asset_name) FROM evaluate_logs").fetchone()[0]
        finally:
            con.close()
    except sqlite3.Error:
        return 0


def wait_all_evaluated(child: Child, db: pathlib.Path, n: int, timeout: float) -> float | None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if assets_evaluated(db) >= n:
            return time.monotonic()
        if child.proc.poll() is not None:
            return None
        time.sleep(0.25)
    return None


def percentile(sorted_values: list[float], p: float) -> float:
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[k]


# --------------------------------------------------------------- one run


class Bench:
    def __init__(self, args):
        self.args = args
        self.module_dir = pathlib.Path(args.build).resolve()
        self.work = pathlib.Path(args.workdir or tempfile.mkdtemp(prefix="serve_bench_")).resolve()
        self.work.mkdir(parents=True, exist_ok=True)

    def env(self, root: pathlib.Path) -> dict:
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(root), "NO_COLOR": "1",
                "VESK_LOG_LEVEL": LOG_LEVEL, "LANG": "C.UTF-8"}

    def start(self, impl: str, root: pathlib.Path, n: int, shape: str, interval: float,
              marks: pathlib.Path | None) -> tuple[Child, pathlib.Path]:
        """Writes the project and starts its process; returns it and its log database."""
        if impl == "vesk":
            write_vesk_project(root, n, shape, interval, marks)
            child = Child([sys.executable, "-c", VESK_CHILD, str(self.module_dir)], root, self.env(root))
            return child, root / "state" / "logs.db"
        root.mkdir(parents=True, exist_ok=True)
        cfg = {"n": n, "shape": shape, "interval": interval, "db": str(root / "evals.db"),
               "marks": str(marks) if marks else None}
        child = Child([sys.executable, str(pathlib.Path(__file__).resolve()), "--asyncio-child", json.dumps(cfg)],
                      root, self.env(root))
        return child, root / "evals.db"

    def wait_started(self, impl: str, child: Child, n: int) -> float | None:
        text = STARTED_TEXT if impl == "vesk" else "started"
        found = child.wait_line(lambda line: text in line, timeout=120 + n / 20)
        return found[0] if found else None

    def startup_figures(self, impl: str, child: Child, started: float) -> dict:
        out = {"startup_s": started - child.launched}
        if impl == "vesk":
            compiling, compiled = child.log_time("compiling resources..."), child.log_time("compiled")
            if compiling is not None and compiled is not None:
                out["compile_s"] = compiled - compiling
        return out

    def failure(self, child: Child, what: str) -> dict:
        child.kill()
        tail = [line for _, line in child.lines[-8:]]
        return {"error": f"{what}; exit {child.proc.returncode}", "output": tail, "messages": child.messages}

    def run_latency(self, impl: str, n: int, shape: str) -> dict:
        interval = n / 100
        root = self.work / f"{impl}-{n}-{shape}-latency"
        child, db = self.start(impl, root, n, shape, interval, None)
        sampler = Sampler(child.proc.pid)
        sampler.start()
        try:
            started = self.wait_started(impl, child, n)
            if started is None:
                return self.failure(child, "did not start")
            out = self.startup_figures(impl, child, started)
            first_all = wait_all_evaluated(child, db, n, timeout=3 * interval + 120)
            if first_all is None:
                return self.failure(child, "not every asset was evaluated")
            out["first_round_s"] = first_all - child.launched
            # The window opens once every asset was evaluated once: CPU and
            # evaluations are then counted over the same rounds. Opened at the
            # start, it would take in the CPU of first evaluations that began
            # before it opened, without counting them.
            cpu0, wall0, mono0 = cpu_seconds(child.proc.pid), time.time(), time.monotonic()
            end = mono0 + self.args.rounds * interval + min(5.0, interval / 5)
            while time.monotonic() < end and child.proc.poll() is None:
                time.sleep(0.25)
            if child.proc.poll() is not None:
                return self.failure(child, "exited during the run")
            cpu1 = cpu_seconds(child.proc.pid)
            st = status(child.proc.pid)
            window = time.monotonic() - mono0
            sampler.stop()
            out["exit_s"] = child.interrupt(timeout=60 + n / 100)
        finally:
            sampler.stop()
            child.kill()
        rows = evaluations(db)
        last: dict[str, float] = {}
        latencies = []
        for asset, s, f in rows:
            if asset in last:
                latencies.append(s - (last[asset] + interval))
            last[asset] = f
        latencies.sort()
        # CPU and rates over the window measured: the evaluations started in it.
        in_window = [s for _, s, _ in rows if s >= wall0]
        per_second: dict[int, int] = {}
        for s in in_window:
            per_second[int(s)] = per_second.get(int(s), 0) + 1
        out.update({
            "interval_s": interval,
            "evaluations": len(in_window),
            "evaluations_per_s": len(in_window) / window if window else float("nan"),
            "busiest_second": max(per_second.values(), default=0),
            "pairs": len(latencies),
            "latency_p50_ms": percentile(latencies, 50) * 1000,
            "latency_p99_ms": percentile(latencies, 99) * 1000,
            "latency_max_ms": latencies[-1] * 1000 if latencies else float("nan"),
            "cpu_ms_per_evaluation": (cpu1 - cpu0) * 1000 / len(in_window) if in_window else float("nan"),
            "cpu_percent_of_core": (cpu1 - cpu0) / window * 100,
            "peak_children": sampler.peak_children,
            "peak_fds": sampler.peak_fds,
            "peak_threads": sampler.peak_threads,
            "peak_rss_mb": st.get("VmHWM", 0) / 1024,
            "messages": dict(child.messages),
        })
        if child.examples:
            out["examples"] = child.examples
        self.cleanup(root)
        return out

    def run_throughput(self, impl: str, n: int, shape: str) -> dict:
        """Evaluations per second at saturation: every asset due again
        THROUGHPUT_INTERVAL after its last evaluation, far more than the
        process can start, measured over THROUGHPUT_WINDOW seconds once every
        asset has been evaluated once. In the tree shape all of it is one
        controller."""
        root = self.work / f"{impl}-{n}-{shape}-throughput"
        child, db = self.start(impl, root, n, shape, THROUGHPUT_INTERVAL, None)
        sampler = Sampler(child.proc.pid)
        sampler.start()
        try:
            if self.wait_started(impl, child, n) is None:
                return self.failure(child, "did not start")
            if wait_all_evaluated(child, db, n, timeout=120 + n / 20) is None:
                return self.failure(child, "not every asset was evaluated")
            wall0, cpu0 = time.time(), cpu_seconds(child.proc.pid)
            time.sleep(THROUGHPUT_WINDOW)
            wall1, cpu1 = time.time(), cpu_seconds(child.proc.pid)
            if child.proc.poll() is not None:
                return self.failure(child, "exited during the run")
            sampler.stop()
            child.interrupt(timeout=60 + n / 100)
        finally:
            sampler.stop()
            child.kill()
        started = [s for _, s, _ in evaluations(db) if wall0 <= s < wall1]
        out = {
            "throughput_per_s": len(started) / (wall1 - wall0),
            "throughput_cpu_ms_per_evaluation": (cpu1 - cpu0) * 1000 / len(started) if started else float("nan"),
            "throughput_cpu_cores": (cpu1 - cpu0) / (wall1 - wall0),
            "throughput_peak_children": sampler.peak_children,
            "messages": dict(child.messages),
        }
        self.cleanup(root)
        return out

    def run_idle(self, impl: str, n: int, shape: str) -> dict:
        root = self.work / f"{impl}-{n}-{shape}-idle"
        child, db = self.start(impl, root, n, shape, 3600.0, None)
        try:
            started = self.wait_started(impl, child, n)
            if started is None:
                return self.failure(child, "did not start")
            out = self.startup_figures(impl, child, started)
            # The tree's other assets are first due in an hour: only the roots
            # (and nothing below them) are evaluated at start.
            roots = sum(1 for i in range(n) if upstream_of(shape, i) is None)
            if wait_all_evaluated(child, db, roots, timeout=120 + n / 20) is None:
                return self.failure(child, "the start-up evaluations did not finish")
            time.sleep(2.0)
            pid = child.proc.pid
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(self.args.idle_seconds)
            cpu1, t1 = cpu_seconds(pid), time.monotonic()
            st = status(pid)
            out.update(rss_growth_per_asset(child.json_lines(), st, n))
            out.update({
                "idle_cpu_percent": (cpu1 - cpu0) / (t1 - t0) * 100,
                "rss_mb": st["VmRSS"] / 1024,
                "fds": open_fds(pid),
                "threads": st["Threads"],
                "children_idle": children(pid),
            })
            out["exit_idle_s"] = child.interrupt(timeout=60)
            out["messages"] = dict(child.messages)
        finally:
            child.kill()
        self.cleanup(root)
        return out

    def run_syncs(self, impl: str, n: int, shape: str) -> dict:
        root = self.work / f"{impl}-{n}-{shape}-syncs"
        marks = root / "marks"
        marks.mkdir(parents=True)
        child, db = self.start(impl, root, n, shape, 3600.0, marks)
        try:
            started = self.wait_started(impl, child, n)
            if started is None:
                return self.failure(child, "did not start")
            roots = sum(1 for i in range(n) if upstream_of(shape, i) is None)
            if wait_all_evaluated(child, db, roots, timeout=120 + n / 20) is None:
                return self.failure(child, "the start-up evaluations did not finish")
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and child.proc.poll() is None:
                if all((marks / f"drift_{k}.started").exists() for k in range(DRIFTS)):
                    break
                time.sleep(0.05)
            else:
                return self.failure(child, "the ten syncs did not all start")
            in_flight = children(child.proc.pid)
            (marks / "gate").touch()
            sent = time.time()
            exit_s = child.interrupt(timeout=60)
            exited = time.time()
            ends = [float((marks / f"drift_{k}.done").read_text()) for k in range(DRIFTS)
                    if (marks / f"drift_{k}.done").exists()]
            out = {
                "children_at_sigint": in_flight,
                "exit_syncs_s": exit_s,
                "syncs_finished": len(ends),
                "exit_after_last_sync_s": exited - max(ends) if ends else None,
                "sigint_to_last_sync_s": max(ends) - sent if ends else None,
                "messages": dict(child.messages),
            }
        finally:
            child.kill()
        self.cleanup(root)
        return out

    def run_restart(self, impl: str, n: int, shape: str) -> dict:
        if impl != "vesk":
            return {}
        root = self.work / f"{impl}-{n}-{shape}-restart"
        child, db = self.start(impl, root, n, shape, 3600.0, None)
        try:
            if self.wait_started(impl, child, n) is None:
                return self.failure(child, "the first run did not start")
            roots = sum(1 for i in range(n) if upstream_of(shape, i) is None)
            if wait_all_evaluated(child, db, roots, timeout=120 + n / 20) is None:
                return self.failure(child, "the first run's start-up evaluations did not finish")
            if child.interrupt(timeout=120 + n / 50) is None:
                return self.failure(child, "the first run did not exit")
        finally:
            child.kill()
        saved = len(list((root / "state" / "readiness").glob("*.json")))
        controllers = roots if shape != "tree" else 1
        child = Child([sys.executable, "-c", VESK_CHILD, str(self.module_dir)], root, self.env(root))
        try:
            started = self.wait_started(impl, child, n)
            if started is None:
                return self.failure(child, "the restart did not start")
            # Read once by serve, before its start line; or read by each
            # controller once it runs, after it: then wait for all of them.
            if child.wait_line(lambda line: RESTORED_TEXT in line, timeout=60) is None:
                return self.failure(child, "the restart logged no restored readiness")
            time.sleep(2.0)
            if len(child.log_times(RESTORED_TEXT)) > 1:
                deadline = time.monotonic() + 600 + n / 5
                while len(child.log_times(RESTORED_TEXT)) < controllers and time.monotonic() < deadline:
                    if child.proc.poll() is not None:
                        return self.failure(child, "exited during the restart")
                    time.sleep(0.1)
            restored = child.log_times(RESTORED_TEXT)
            compiled, started_at = child.log_time("compiled"), child.log_time(STARTED_TEXT)
            ready_at = max([started_at] + restored)
            last_arrival = max(started, child.arrival_of_last(RESTORED_TEXT) or started)
            out = {
                "restart_saved": saved,
                "restart_s": ready_at - compiled,
                "restart_launch_s": last_arrival - child.launched,
                "restored_lines": len(restored),
            }
            out["exit_restart_s"] = child.interrupt(timeout=120 + n / 50)
            out["messages"] = dict(child.messages)
        finally:
            child.kill()
        self.cleanup(root)
        return out

    def cleanup(self, root: pathlib.Path):
        if not self.args.keep:
            shutil.rmtree(root, ignore_errors=True)


# --------------------------------------------------------------- the report

ROWS = [  # key, label, format
    ("compile_s", "compile (s)", "{:.2f}"),
    ("startup_s", "launch to started (s)", "{:.2f}"),
    ("first_round_s", "launch to every asset evaluated once (s)", "{:.2f}"),
    ("evaluations_per_s", "evaluations/s over the run", "{:.1f}"),
    ("busiest_second", "evaluations started in the busiest second", "{:d}"),
    ("pairs", "latency samples", "{:d}"),
    ("latency_p50_ms", "latency p50 (ms)", "{:.1f}"),
    ("latency_p99_ms", "latency p99 (ms)", "{:.1f}"),
    ("latency_max_ms", "latency max (ms)", "{:.1f}"),
    ("cpu_ms_per_evaluation", "CPU per evaluation, own (ms)", "{:.2f}"),
    ("cpu_percent_of_core", "CPU at 100 evaluations/s (% of a core)", "{:.1f}"),
    ("peak_children", "peak children", "{:d}"),
    ("peak_fds", "peak fds", "{:d}"),
    ("peak_threads", "peak threads", "{:d}"),
    ("peak_rss_mb", "peak RSS (MiB)", "{:.1f}"),
    ("throughput_per_s", "saturated: evaluations/s sustained", "{:.0f}"),
    ("throughput_cpu_ms_per_evaluation", "saturated: CPU per evaluation, own (ms)", "{:.2f}"),
    ("throughput_cpu_cores", "saturated: CPU (cores)", "{:.2f}"),
    ("throughput_peak_children", "saturated: peak children", "{:d}"),
    ("idle_cpu_percent", "idle CPU, 1 h intervals (% of a core)", "{:.3f}"),
    ("rss_mb", "idle RSS (MiB)", "{:.1f}"),
    ("rss_kb_per_asset", "RSS per asset (KiB)", "{:.2f}"),
    ("rss_anon_kb_per_asset", "of which anonymous (KiB)", "{:.2f}"),
    ("rss_file_kb_per_asset", "of which file pages: code, libraries (KiB)", "{:.2f}"),
    ("fds", "idle fds", "{:d}"),
    ("threads", "idle threads", "{:d}"),
    ("exit_idle_s", "SIGINT to exit, idle (s)", "{:.3f}"),
    ("exit_syncs_s", f"SIGINT to exit, 10 syncs of {SYNC_SLEEP:g} s in flight (s)", "{:.3f}"),
    ("exit_after_last_sync_s", "  of which after the last sync ended (s)", "{:.3f}"),
    ("syncs_finished", "  syncs run to their end", "{:d}"),
    ("restart_saved", "restart: readiness entries saved by the first run", "{:d}"),
    ("restart_s", "restart: compiled to readiness read and controllers started (s)", "{:.2f}"),
    ("restart_launch_s", "restart: launch to the same (s)", "{:.2f}"),
    ("restored_lines", '  "restored readiness" lines', "{:d}"),
    ("exit_restart_s", "SIGINT to exit, right after the restart (s)", "{:.3f}"),
]


def cell(value, fmt: str) -> str:
    if value is None:
        return "—"
    if isinstance(value, float) and value != value:
        return "—"
    try:
        return fmt.format(value)
    except (ValueError, TypeError):
        return str(value)


def ratio(a, b) -> str:
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)) or a != a or b != b:
        return "—"
    if b == 0:
        return "—" if a == 0 else "∞"
    return f"{a / b:.2f}"


def report(results: dict) -> str:
    out = []
    for (n, shape), impls in results.items():
        vesk, base = impls.get("vesk", {}), impls.get("asyncio", {})
        out.append(f"\n### N = {n:,}, {shape}\n")
        out.append("| figure | vesk | asyncio | vesk / asyncio |")
        out.append("|---|---:|---:|---:|")
        for key, label, fmt in ROWS:
            a, b = vesk.get(key), base.get(key)
            if a is None and b is None:
                continue
            out.append(f"| {label} | {cell(a, fmt)} | {cell(b, fmt)} | {ratio(a, b)} |")
        for impl, figures in impls.items():
            for error in figures.get("errors", []):
                out.append(f"\n{impl}: {error}")
            if figures.get("messages"):
                out.append(f"\n{impl} warnings and errors: " +
                           ", ".join(f'"{m}" ×{c}' for m, c in sorted(figures["messages"].items())))
    return "\n".join(out)


def derived(results: dict) -> str:
    """What one controller costs, from the independent shape (N controllers)
    against the tree (one), where both were measured at the same size."""
    out = []
    for (n, shape), impls in results.items():
        tree = results.get((n, "tree"), {}).get("vesk", {})
        vesk = impls.get("vesk", {})
        if shape != "independent" or "fds" not in vesk or "fds" not in tree:
            continue
        out.append(f"- N = {n:,}: each controller beyond the first holds "
                   f"{(vesk['fds'] - tree['fds']) / (n - 1):.2f} fds and "
                   f"{(vesk['rss_mb'] - tree['rss_mb']) * 1024 / (n - 1):.0f} KiB of RSS")
    for (n, shape), impls in results.items():
        vesk = impls.get("vesk", {})
        if shape == "tree" and "busiest_second" in vesk:
            out.append(f"- N = {n:,}, all in one controller: at most {vesk['busiest_second']} evaluations started "
                       f"in one second; latency p50 {vesk.get('latency_p50_ms', float('nan')):.0f} ms, "
                       f"p99 {vesk.get('latency_p99_ms', float('nan')):.0f} ms")
        if shape == "tree" and "throughput_per_s" in vesk:
            base = impls.get("asyncio", {})
            out.append(f"- N = {n:,}, one controller saturated: {vesk['throughput_per_s']:.0f} evaluations/s "
                       f"(asyncio loop {base.get('throughput_per_s', float('nan')):.0f})")
    text = "\n### One controller\n\n" + "\n".join(out) if out else ""
    between = rss_between_sizes(results)
    if between:
        text += ("\n\n### RSS per asset between sizes\n\n"
                 "Idle RSS at the larger size minus idle RSS at the smaller, over the assets added: "
                 "what an asset costs, without what either process maps once after its import "
                 "(its code's pages, its database library's, its threads').\n\n"
                 "| shape | sizes | vesk (KiB) | asyncio (KiB) | vesk / asyncio |\n|---|---|---:|---:|---:|\n"
                 + "\n".join(between))
    return text


def rss_between_sizes(results: dict) -> list[str]:
    """Table rows of the idle RSS each asset adds, per shape, from each size
    measured to the next larger one (whatever order they were run in)."""
    rows = []
    shapes = dict.fromkeys(shape for _, shape in results)
    for shape in shapes:
        sizes = sorted(n for n, s in results if s == shape)
        for small, large in zip(sizes, sizes[1:]):
            per = {}
            for impl in ("vesk", "asyncio"):
                a = results[(small, shape)].get(impl, {}).get("rss_mb")
                b = results[(large, shape)].get(impl, {}).get("rss_mb")
                per[impl] = (b - a) * 1024 / (large - small) if a is not None and b is not None else None
            if per["vesk"] is None and per["asyncio"] is None:
                continue
            rows.append(f"| {shape} | {small:,} → {large:,} | {cell(per['vesk'], '{:.2f}')} | "
                        f"{cell(per['asyncio'], '{:.2f}')} | {ratio(per['vesk'], per['asyncio'])} |")
    return rows


def merge(into: dict, part: dict, what: str):
    if "error" in part:
        into.setdefault("errors", []).append(f"{what}: {part['error']} — " + " | ".join(part.get("output", [])))
    messages = part.pop("messages", {}) or {}
    for m, c in messages.items():
        into.setdefault("messages", {})
        into["messages"][m] = into["messages"].get(m, 0) + c
    for key, value in part.items():
        if key not in ("error", "output"):
            into.setdefault(key, value)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", help="the build directory that holds _vesk_core")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--sizes", default="1000,5000,10000")
    parser.add_argument("--shapes", default=",".join(SHAPES))
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--runs", default="latency,throughput,idle,syncs,restart")
    parser.add_argument("--nofile", type=int)
    parser.add_argument("--only", choices=("vesk", "asyncio"))
    parser.add_argument("--workdir")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--asyncio-child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.asyncio_child:
        asyncio_child(args.asyncio_child)
        return
    if not args.build:
        parser.error("--build is required")
    if not list(pathlib.Path(args.build).glob("_vesk_core*.so")):
        parser.error(f"no _vesk_core module in {args.build}")
    if args.quick:
        args.sizes, args.shapes, args.rounds, args.idle_seconds = "1000", "independent,tree", 1, 5.0
    sizes = [int(s) for s in args.sizes.split(",")]
    shapes = args.shapes.split(",")
    runs = args.runs.split(",")
    for shape in shapes:
        if shape not in SHAPES:
            parser.error(f"unknown shape {shape}")
    impls = [args.only] if args.only else ["vesk", "asyncio"]
    if args.nofile:  # the children inherit it
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (args.nofile, max(args.nofile, resource.getrlimit(
                resource.RLIMIT_NOFILE)[1])))
        except (ValueError, OSError) as e:
            parser.error(f"--nofile {args.nofile}: {e} (hard limit {resource.getrlimit(resource.RLIMIT_NOFILE)[1]})")
    bench = Bench(args)
    results: dict = {}
    print(f"# serve_bench: {os.cpu_count()} cores, open-file limit "
          f"{resource.getrlimit(resource.RLIMIT_NOFILE)[0]}, work in {bench.work}", file=sys.stderr)
    try:
        for n in sizes:
            for shape in shapes:
                cell_results = results.setdefault((n, shape), {})
                for run in runs:
                    for impl in impls:
                        t0 = time.monotonic()
                        part = getattr(bench, f"run_{run}")(impl, n, shape)
                        print(f"# {impl} N={n} {shape} {run}: {time.monotonic() - t0:.0f} s "
                              + json.dumps({k: v for k, v in part.items() if k != 'output'}, default=str),
                              file=sys.stderr, flush=True)
                        merge(cell_results.setdefault(impl, {}), part, run)
                        if args.json:  # as it goes, so that a cut run keeps what it measured
                            write_json(args.json, results)
    finally:
        if not args.keep and not args.workdir:
            shutil.rmtree(bench.work, ignore_errors=True)
    print(report(results))
    print(derived(results))
    if args.json:
        write_json(args.json, results)


def write_json(path: str, results: dict):
    pathlib.Path(path).write_text(json.dumps({f"{n} {s}": v for (n, s), v in results.items()}, indent=2, default=str))


if __name__ == "__main__":
    main()
