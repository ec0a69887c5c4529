"""One `serve` in a Python process of its own, watched from the test.

The host is started in a new session (its own process group, as a service
started from a terminal would be), with info logs on and without colour. Its
standard error is read line by line on a thread, so a test can wait for a log
event while the service runs, send it SIGINT or SIGTERM, and read what it
logged and printed. On its standard output the host prints one line when
`serve` returned ("returned None") or raised ("RuntimeError: <text>"); after a
return it stays alive until told to exit on its standard input, so a test can
look at it (its children, a second Ctrl-C) before it ends.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

HOST = r"""
import json, sys, _vesk_core as vc
vc.init_log()
exec(sys.argv[2])
kwargs = json.loads(sys.argv[1])
try:
    returned = vc.serve(**kwargs)
except RuntimeError as e:
    print("RuntimeError:", e, flush=True)
    sys.exit(2)
try:
    # A Ctrl-C may come as soon as this line is out: it is caught all the same.
    print("returned", repr(returned), flush=True)
    sys.stdin.readline()
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""

LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z) +(ERROR|WARN|INFO|DEBUG|TRACE) (.*)$")
FIELD_START = re.compile(r" (?=[A-Za-z_][A-Za-z0-9_]*=)")

STARTED = "started controllers, press Ctrl-C to stop"


class Event:
    """One log line: level, message and fields (a quoted value unquoted)."""

    def __init__(self, index, raw, at, level, message, fields):
        self.index, self.raw, self.at, self.level, self.message, self.fields = index, raw, at, level, message, fields

    def __repr__(self):
        return f"Event({self.raw!r})"


def parse_line(index, raw, at):
    m = LINE.match(raw)
    if not m:
        return None
    pieces = FIELD_START.split(m.group(3))
    fields = {}
    for piece in pieces[1:]:
        name, _, value = piece.partition("=")
        if len(value) >= 2 and value.startswith('"') and value.endswith('"'):
            value = json.loads(value) if "\\x" not in value else value[1:-1]
        fields[name] = value
    return Event(index, raw, at, m.group(2), pieces[0], fields)


class ServeProcess:
    """Starts `_vesk_core.serve(**kwargs)` in `cwd` at once, after the host ran
    `prelude` (Python code)."""

    def __init__(self, cwd, selectors=(), excludes=(), project_dir=True, cache_dir=None, env=None,
                 resources="resources", target="target", prelude=""):
        kwargs = {"resources_dir": resources, "target_dir": target, "selectors": list(selectors),
                  "excludes": list(excludes), "cache_dir": cache_dir,
                  "project_dir": str(cwd) if project_dir is True else project_dir}
        self.cwd = cwd
        self.env = dict(os.environ, HOME=str(cwd), NO_COLOR="1", VESK_LOG_LEVEL="info")
        self.env.update(env or {})
        self._cond = threading.Condition()
        self.events = []        # parsed log lines, in order
        self.stderr_lines = []  # every line of standard error
        self.stdout_lines = []
        self.stdout_at = []     # monotonic time of each stdout line
        self.returncode = None
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen([sys.executable, "-c", HOST, json.dumps(kwargs), prelude], cwd=cwd, env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.pid = self.proc.pid
        self._readers = [threading.Thread(target=self._read_stderr, daemon=True),
                         threading.Thread(target=self._read_stdout, daemon=True)]
        for t in self._readers:
            t.start()

    # ---- reading ---------------------------------------------------------------------
    def _read_stderr(self):
        for raw in self.proc.stderr:
            raw = raw.rstrip("\n")
            with self._cond:
                self.stderr_lines.append(raw)
                event = parse_line(len(self.events), raw, time.monotonic())
                if event:
                    self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.stdout_lines.append(raw.rstrip("\n"))
                self.stdout_at.append(time.monotonic())
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def log(self):
        with self._cond:
            return "\n".join(self.stderr_lines)

    def find(self, message, after=-1, **fields):
        """The log events with this message (and these field values), after index `after`."""
        with self._cond:
            return [e for e in self.events if e.index > after and e.message == message
                    and all(e.fields.get(k) == str(v) for k, v in fields.items())]

    def wait_for(self, message, timeout=30, after=-1, count=1, **fields):
        """The `count`-th event with this message and fields after index `after`;
        fails the test with the log so far when it does not come in time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = self.find(message, after, **fields)
                if len(found) >= count:
                    return found[count - 1]
                if self.proc.poll() is not None and all(not t.is_alive() for t in self._readers):
                    raise AssertionError(f"host ended ({self.proc.returncode}) before {message!r} {fields}:\n"
                                         f"{self.describe()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {message!r} {fields} within {timeout}s:\n{self.describe()}")
                self._cond.wait(min(left, 0.2))

    def wait_for_any(self, messages, timeout=30, after=-1, **fields):
        """The first event with one of `messages` (and these fields) after index `after`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = sorted((e for m in messages for e in self.find(m, after, **fields)), key=lambda e: e.index)
                if found:
                    return found[0]
                if self.proc.poll() is not None and all(not t.is_alive() for t in self._readers):
                    raise AssertionError(f"host ended ({self.proc.returncode}) before any of {messages}:\n"
                                         f"{self.describe()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"none of {messages} {fields} within {timeout}s:\n{self.describe()}")
                self._cond.wait(min(left, 0.2))

    def wait_stdout(self, timeout=30):
        """The first line the host printed (and when), waiting for it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.stdout_lines:
                if self.proc.poll() is not None and not self._readers[1].is_alive():
                    raise AssertionError(f"host ended ({self.proc.returncode}) printing nothing:\n{self.describe()}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"serve did not return within {timeout}s:\n{self.describe()}")
                self._cond.wait(min(left, 0.2))
            return self.stdout_lines[0], self.stdout_at[0]

    def wait_started(self, timeout=60):
        return self.wait_for(STARTED, timeout=timeout)

    def wait_file(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while not path.exists():
            if time.monotonic() > deadline:
                raise AssertionError(f"{path} did not appear within {timeout}s:\n{self.describe()}")
            if self.proc.poll() is not None:
                raise AssertionError(f"host ended before {path} appeared:\n{self.describe()}")
            time.sleep(0.02)

    def describe(self):
        return f"stdout: {self.stdout_lines}\nstderr:\n" + "\n".join(self.stderr_lines[-200:])

    # ---- signals and the end ---------------------------------------------------------
    def send(self, sig):
        os.kill(self.pid, sig)

    def send_group(self, sig):
        os.killpg(self.pid, sig)

    def release(self):
        """Lets a host whose serve returned exit (it waits on its standard input)."""
        try:
            self.proc.stdin.write("exit\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            pass

    def wait_exit(self, timeout=60):
        try:
            self.returncode = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"host did not end within {timeout}s:\n{self.describe()}\n"
                                 f"{threads_of(self.pid)}") from None
        for t in self._readers:
            t.join(10)
        return self.returncode

    def stop(self, sig=signal.SIGINT, timeout=60):
        """Sends `sig`, waits for serve to return, lets the host exit; returns
        the return code. The serve must return None."""
        self.send(sig)
        line, _ = self.wait_stdout(timeout)
        assert line == "returned None", self.describe()
        self.release()
        return self.wait_exit(timeout)

    def kill(self):
        """Ends the host at once (clean-up of a failed test)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for t in self._readers:
            t.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


def threads_of(pid):
    """What each thread of a process that does not end is doing: its state,
    where it waits, its signal masks, and (with gdb at hand) its stack."""
    lines = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as e:
        return f"threads of {pid}: {e}"
    keys = ("Name", "State", "SigBlk", "SigPnd", "ShdPnd", "SigCgt", "SigIgn")
    for tid in tids:
        fields = {}
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in keys:
                        fields[key] = value.strip()
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                fields["wchan"] = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields["syscall"] = f.read().split(" ")[0].strip()
        except OSError:
            pass
        lines.append(f"thread {tid}: " + " ".join(f"{k}={v}" for k, v in fields.items()))
    if shutil.which("gdb"):
        try:
            out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                                 capture_output=True, text=True, timeout=60).stdout
            lines.append(out)
        except (OSError, subprocess.SubprocessError) as e:
            lines.append(f"gdb: {e}")
    return "\n".join(lines)


def children_of(pid):
    """(pid, state, command line) of every process whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces: the fields follow the last ")".
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) == pid:
            out.append((int(entry), state, cmdline))
    return out


def processes_running(command_line):
    """Pids of live (not zombie) processes whose command line is exactly `command_line`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if cmdline == command_line and stat[stat.rindex(")") + 2] != "Z":
            found.append(int(entry))
    return found


def in_project(directory, code):
    """Runs module calls (`m`) in another process in `directory`; returns what it printed."""
    env = dict(os.environ, HOME=str(directory), NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", "import json, _vesk_core as m\n" + textwrap.dedent(code)],
                         cwd=directory, env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()
