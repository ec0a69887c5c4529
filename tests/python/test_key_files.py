"""Key and credential files that are no plain small files: a pipe whose writer
holds it open and never writes, a link to /dev/zero, a directory, a sparse
file of 2 GiB. Each consumer (the Snowflake key, BigQuery's key file and
default credentials, dbt's profiles.yml, the dbt Cloud credentials file)
refuses the last three with its own "cannot read" text, and waits for the
pipe only within its call's time-out or until Ctrl-C. A key that a writer
does send through a pipe still works.

Every call runs in a child interpreter with a hard time-out (a hang fails the
test) and a 3 GiB address-space limit (a read without bound fails fast
instead of filling the machine's memory)."""
import json
import os
import resource
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from manifests import asset, command_sync, conditions, connection, documents
from warehouse_fakes import key_files, snowflake  # noqa: F401  (fixtures)

KINDS = ["pipe_silent", "dev_zero", "directory", "sparse"]
TOO_LARGE = "the file is larger than 1 MiB"
REASONS = {"dev_zero": TOO_LARGE, "sparse": TOO_LARGE, "directory": "Is a directory (os error 21)"}
HARD_LIMIT = 40  # seconds any one child may take


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))


@pytest.fixture
def place():
    """place(path, kind): makes `path` a file of that kind; a silent pipe gets a
    real writer (a shell that opens it for writing and then only sleeps),
    killed after the test."""
    writers = []

    def make(path, kind):
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "pipe_silent":
            os.mkfifo(path)
            writers.append(subprocess.Popen(["sh", "-c", 'exec 3>"$0"; exec sleep 120', str(path)]))
        elif kind == "dev_zero":
            path.symlink_to("/dev/zero")
        elif kind == "directory":
            path.mkdir()
        elif kind == "sparse":
            with open(path, "wb") as f:
                f.truncate(2 << 30)
        else:
            raise ValueError(kind)
        return path

    yield make
    for w in writers:
        w.kill()
        w.wait()


def child(cwd, env, code):
    """Runs `code` in a child interpreter; its last line of output."""
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, capture_output=True,
                             text=True, timeout=HARD_LIMIT, preexec_fn=limit_memory)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the call hung past {HARD_LIMIT}s")
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout.strip().splitlines()[-1]


def interrupted(cwd, env, code):
    """Runs `code` in a child interpreter that prints "calling" right before
    its call, sends it SIGINT once it has waited a second inside the call, and
    returns how long it took to end after that and its standard error."""
    proc = subprocess.Popen([sys.executable, "-u", "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit_memory)
    try:
        assert proc.stdout.readline().strip() == "calling"
        time.sleep(1)
        assert proc.poll() is None, "the call ended before Ctrl-C: " + proc.stderr.read()
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            _, err = proc.communicate(timeout=HARD_LIMIT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the call did not end within {HARD_LIMIT}s of Ctrl-C")
        return time.monotonic() - sent, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def base_env(home, **extra):
    env = dict(os.environ, HOME=str(home), NO_COLOR="1", **extra)
    for name in ("GOOGLE_APPLICATION_CREDENTIALS", "VESK_LOG_LEVEL", "BIGQUERY_EMULATOR_HOST"):
        env.pop(name, None)
    env.update(extra)
    return env


# ---- evaluation: the Snowflake key, BigQuery's key file and default credentials ------

# The asset "events" on "wh", with its sync and its one condition: the rest of
# a project after its connection.
ASSET = "---\n" + documents(asset("events"), command_sync(),
                            conditions('- {name: rows, type: SQL, query: "SELECT 1", timeout: 1s}\n'))


SNOWFLAKE = "type: snowflake\naccount: xy12345\nuser: svc\ndatabase: DB\nschema: PUBLIC\nwarehouse: WH\n"
BIGQUERY = "type: bigquery\nproject: acme-data\ndataset: analytics\n"
ADC = ".config/gcloud/application_default_credentials.json"

# consumer: (connection spec for the file at {path}, file relative to the test directory, error prefix)
CONSUMERS = {
    "snowflake_key": (SNOWFLAKE + "privateKeyPath: {path}\n", "key.p8", "cannot read private key file: "),
    "bigquery_keyfile": (BIGQUERY + "method: service-account\nkeyfile: {path}\n", "sa.json", "cannot read keyfile: "),
    "bigquery_default_credentials": (BIGQUERY, "home/" + ADC, "cannot read ADC file: "),
}

EVALUATE = """\
import _vesk_core as m
m.compile_assets('resources', 'target')
print("calling", flush=True)
try:
    print('OK ' + m.evaluate_all('target', []))
except RuntimeError as e:
    print('ERR ' + str(e))
"""


def evaluation_project(tmp_path, consumer, kind, place):
    spec, relative, prefix = CONSUMERS[consumer]
    path = place(tmp_path / relative, kind)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(connection(spec.format(path=path)) + ASSET)
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    (tmp_path / "home").mkdir(exist_ok=True)
    # Nothing listens on port 9: no request is ever answered.
    return base_env(tmp_path / "home", VESK_SNOWFLAKE_API_URL="http://127.0.0.1:9",
                    BIGQUERY_EMULATOR_HOST="127.0.0.1:9"), prefix


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("consumer", sorted(CONSUMERS))
def test_evaluation_refuses_the_file_or_waits_only_within_the_conditions_time_out(tmp_path, place, consumer,
                                                                                 kind):
    env, prefix = evaluation_project(tmp_path, consumer, kind, place)
    started = time.monotonic()
    line = child(tmp_path, env, EVALUATE)
    took = time.monotonic() - started
    if kind == "pipe_silent":
        assert line == "ERR condition 'rows' timed out after 1s", line
        assert took < 20, took
    else:
        assert line.startswith("ERR ") and (prefix + REASONS[kind]) in line, line


@pytest.mark.parametrize("consumer", sorted(CONSUMERS))
def test_ctrl_c_ends_an_evaluation_waiting_for_a_silent_pipe(tmp_path, place, consumer):
    env, _ = evaluation_project(tmp_path, consumer, "pipe_silent", place)
    # A condition time-out longer than the test: only Ctrl-C can end the wait.
    resources = tmp_path / "resources" / "all.yaml"
    resources.write_text(resources.read_text().replace("timeout: 1s", "timeout: 10m"))
    took, err = interrupted(tmp_path, env, EVALUATE)
    assert "KeyboardInterrupt" in err, err[-2000:]
    assert took < 10, took


def test_a_snowflake_key_sent_through_a_pipe_by_its_writer_is_used(tmp_path, snowflake, key_files):
    fifo = tmp_path / "key.pipe"
    os.mkfifo(fifo)
    # The writer comes a little after the reader opened the pipe, and sends the key once.
    writer = subprocess.Popen(["sh", "-c", 'sleep 0.3; cat "$1" > "$0"', str(fifo), str(key_files[0])])
    spec = (SNOWFLAKE.replace("xy12345", "xy12345.eu-central-1") + f"privateKeyPath: {fifo}\n")
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(
        connection(spec) + ASSET.replace('"SELECT 1", timeout: 1s', '"SELECT COUNT(*) = 2 FROM events", timeout: 30s'))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    try:
        line = child(tmp_path, base_env(tmp_path, VESK_SNOWFLAKE_API_URL=snowflake.url), EVALUATE)
    finally:
        writer.kill()
        writer.wait()
    assert line.startswith("OK "), line
    conditions = json.loads(line[3:])[0]["conditions"]
    assert [c["status"] for c in conditions] == [{"state": "ready"}]
    assert snowflake.stats()["refused"] == []


# ---- dbt's profiles.yml: load_dbt_profiles and a connection's profilesDir -------------

LOAD_PROFILES = """\
import _vesk_core as m
print("calling", flush=True)
try:
    print('OK ' + m.load_dbt_profiles())
except RuntimeError as e:
    print('ERR ' + str(e))
"""


@pytest.mark.parametrize("kind", [k for k in KINDS if k != "pipe_silent"])
def test_load_dbt_profiles_refuses_the_file(tmp_path, place, kind):
    place(tmp_path / ".dbt" / "profiles.yml", kind)
    line = child(tmp_path, base_env(tmp_path), LOAD_PROFILES)
    assert line == "ERR failed to read profiles.yml: " + REASONS[kind]


def test_ctrl_c_ends_load_dbt_profiles_waiting_for_a_silent_pipe(tmp_path, place):
    place(tmp_path / ".dbt" / "profiles.yml", "pipe_silent")
    took, err = interrupted(tmp_path, base_env(tmp_path), LOAD_PROFILES)
    assert "KeyboardInterrupt" in err, err[-2000:]
    assert took < 10, took


def dbt_project(tmp_path, kind, place):
    place(tmp_path / "profiles" / "profiles.yml", kind)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(
        connection(f"type: dbt\nprofile: warehouse\nprofilesDir: {tmp_path / 'profiles'}\n") + ASSET)
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    return base_env(tmp_path)


@pytest.mark.parametrize("kind", [k for k in KINDS if k != "pipe_silent"])
def test_a_dbt_connection_refuses_the_profiles_file(tmp_path, place, kind):
    line = child(tmp_path, dbt_project(tmp_path, kind, place), EVALUATE)
    assert line.startswith("ERR ") and "failed to read profiles.yml: " + REASONS[kind] in line, line


def test_ctrl_c_ends_a_dbt_connection_waiting_for_a_silent_profiles_pipe(tmp_path, place):
    took, err = interrupted(tmp_path, dbt_project(tmp_path, "pipe_silent", place), EVALUATE)
    assert "KeyboardInterrupt" in err, err[-2000:]
    assert took < 10, took


# ---- the dbt Cloud credentials file, read by compile_assets ---------------------------

COMPILE = """\
import _vesk_core as m
print("calling", flush=True)
try:
    print('OK ' + m.compile_assets('resources', 'target'))
except RuntimeError as e:
    print('ERR ' + str(e))
"""


def cloud_project(tmp_path, kind, place):
    creds = place(tmp_path / "cloud.yml", kind)
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(
        connection(f"type: dbt\nprofile: p\ndbtCloud: {{credentialsFile: {creds}}}\n") + ASSET)
    (tmp_path / "vesk.yaml").write_text("veskDir: state\n")
    return base_env(tmp_path), creds


@pytest.mark.parametrize("kind", [k for k in KINDS if k != "pipe_silent"])
def test_compilation_refuses_the_dbt_cloud_credentials_file(tmp_path, place, kind):
    env, creds = cloud_project(tmp_path, kind, place)
    line = child(tmp_path, env, COMPILE)
    assert line == f"ERR dbt Cloud API error: failed to read credentials file: {creds}: {REASONS[kind]}", line
    assert not (tmp_path / "target").exists()


def test_ctrl_c_ends_a_compilation_waiting_for_a_silent_dbt_cloud_pipe(tmp_path, place):
    env, _ = cloud_project(tmp_path, "pipe_silent", place)
    took, err = interrupted(tmp_path, env, COMPILE)
    assert "KeyboardInterrupt" in err, err[-2000:]
    assert took < 10, took
