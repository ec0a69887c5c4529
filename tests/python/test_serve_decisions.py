"""What serve decides, end to end: whom it syncs and when, against real
`duckdb` files changed from outside while it runs and real `sh` steps; its
sync lock against a one-shot sync and a second service; how it judges the
check after a sync; what it logs when it suspends an asset; and a restart
from saved readiness at a few thousand assets. Intervals are 1 s; each case
waits for log lines, not for fixed times."""
import json
import time

import pytest

from serve_projects import (API, asset, check, command_asset, conditions, count_rows, db_script, duckdb,
                            duckdb_connection, sql_check, sync, write)
from serve_runner import ServeProcess, in_project

FIVE_ROWS = "CREATE OR REPLACE TABLE {table} AS SELECT range AS id FROM range(5)"


def seed_readiness(directory, names):
    """Readiness as a previous run leaves it: every one of `names` Ready."""
    readiness = directory / "state" / "readiness"
    readiness.mkdir(parents=True, exist_ok=True)
    for name in names:
        (readiness / f"{name}.json").write_text("true")


def last_index(proc):
    return len(proc.events) - 1


def lines(path):
    return path.read_text().split() if path.exists() else []


# ---- the sync lock outlives the sync -----------------------------------------------------------

# Each run of the step leaves "<pid> start <time>" and "<pid> end <time>".
STEP_8S = ('echo "$$ start $(date +%s.%N)" >> runs.log; sleep 8; echo "$$ end $(date +%s.%N)" >> runs.log; '
           'touch s.done')

ONE_SHOT = """
    proposal = json.loads(m.propose_sync("target", ["s"], "sync"))[0]
    try:
        print(json.dumps({"result": json.loads(m.execute_sync_proposal(json.dumps(proposal), "sync"))}))
    except RuntimeError as e:
        print(json.dumps({"error": str(e)}))
"""


def runs_of(path):
    """(start, end) of every run of STEP_8S, by process."""
    starts, ends = {}, {}
    for line in path.read_text().splitlines():
        pid, what, at = line.split()
        (starts if what == "start" else ends)[pid] = float(at)
    return [(starts[p], ends.get(p, float("inf"))) for p in starts]


@pytest.mark.parametrize("contender", ["one-shot sync", "second serve"])
def test_serves_lock_outlives_a_step_longer_than_lock_ttl(tmp_path, contender):
    # The lock's configured time to live (2 s) is far shorter than the step (8 s). A
    # second service tries the lock once, well within the step.
    write(tmp_path, [command_asset("s", "test -f s.done", STEP_8S, sync_timeout="20s")], lockTtlSeconds=2,
          lockRetryMaxAttempts=1)
    lock = tmp_path / "state" / "locks" / "s.lock"
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        proc.wait_for("starting sync", asset="s")
        proc.wait_file(tmp_path / "runs.log")
        proc.wait_file(lock)
        held = json.loads(lock.read_text())
        # The configured time to live has run out (whole seconds, strictly past) while the step runs.
        while time.time() < held["acquired_at_epoch_secs"] + 3.2:
            time.sleep(0.05)
        assert not (tmp_path / "s.done").exists()
        if contender == "one-shot sync":
            outcome = json.loads(in_project(tmp_path, ONE_SHOT))
        else:
            with ServeProcess(tmp_path) as second:
                second.wait_started()
                # Its own evaluation finds s drifted: it tries the lock and gives up (or runs the step).
                outcome = second.wait_for_any(["skipping sync, lock unavailable", "sync completed"], asset="s",
                                              timeout=40)
                assert second.stop() == 0
        done = proc.wait_for("sync completed", asset="s", success="true", timeout=40)
        proc.wait_for("evaluated", after=done.index, asset="s", ready="true")
        assert proc.stop() == 0
    runs = sorted(runs_of(tmp_path / "runs.log"))
    overlaps = [(a, b) for a, b in zip(runs, runs[1:]) if b[0] < a[1]]
    assert not overlaps, f"the step ran twice at once: {runs}"
    assert len(runs) == 1, runs
    if contender == "one-shot sync":
        assert outcome == {"error": "failed to acquire sync lock for asset 's'"}
    else:
        assert (outcome.level, outcome.message) == ("WARN", "skipping sync, lock unavailable"), outcome
    # serve's lock lives the step's time-out and a margin, not the 2 s configured.
    assert held["ttl_secs"] == 80
    assert not lock.exists()


# ---- no sync from a drifted upstream ------------------------------------------------------------

def table_asset(name, connection, sync_sql, upstreams=(), auto_sync=True, builds=None):
    """An asset over table t of its own DuckDB file: Ready while t has rows; its
    Sync runs `sync_sql` there (through db.sh), appending the output to `builds`."""
    out = f" >> {builds}" if builds else ""
    return [conditions(f"{name}-checks", sql_check("rows", "SELECT count(*) > 0 FROM t")),
            sync(f"{name}-sync", f'sh db.sh {name}.duckdb "{sync_sql}"{out}'),
            asset(name, f"{name}-checks", f"{name}-sync", upstreams, connection=connection, auto_sync=auto_sync)]


C_FROM_A_AND_B = ("ATTACH 'a.duckdb' AS a (READ_ONLY); ATTACH 'b.duckdb' AS b (READ_ONLY); "
                  "CREATE OR REPLACE TABLE t AS SELECT id FROM a.t JOIN b.t USING (id); SELECT count(*) FROM t")


def test_a_downstream_is_not_synced_while_another_upstream_is_drifted(tmp_path):
    """a, b -> c, b watched only: a re-synced while b is empty must not rebuild
    c from the empty b; c is rebuilt once b has its rows again."""
    docs = []
    for name in "abc":
        docs.append(duckdb_connection(f"w{name}", f"{name}.duckdb"))
        duckdb(tmp_path / f"{name}.duckdb", FIVE_ROWS.format(table="t"))
    docs += [table_asset("a", "wa", FIVE_ROWS.format(table="t")),
             table_asset("b", "wb", FIVE_ROWS.format(table="t"), auto_sync=False),
             table_asset("c", "wc", C_FROM_A_AND_B, upstreams=["a", "b"], builds="c.builds")]
    write(tmp_path, docs)
    db_script(tmp_path)
    seed_readiness(tmp_path, "abc")
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="c", ready="true")
        mark = last_index(proc)
        duckdb(tmp_path / "b.duckdb", "DELETE FROM t", wait_unlocked=True)
        b_drifted = proc.wait_for("evaluated", after=mark, asset="b", ready="false")
        duckdb(tmp_path / "a.duckdb", "DELETE FROM t", wait_unlocked=True)
        started = proc.wait_for("starting sync", after=b_drifted.index, asset="a")
        synced = proc.wait_for("sync completed", after=started.index, asset="a", success="true")
        # A few more evaluations of a, Ready: a sync of c would have been handed out by now.
        proc.wait_for("evaluated", after=synced.index, asset="a", ready="true", count=3)
        assert not proc.find("starting sync", asset="c"), proc.describe()
        assert count_rows(tmp_path / "c.duckdb", "t") == 5
        # b gets its rows back: now c may be rebuilt, from full a and b.
        duckdb(tmp_path / "b.duckdb", FIVE_ROWS.format(table="t"), wait_unlocked=True)
        b_ready = proc.wait_for("evaluated", after=synced.index, asset="b", ready="true")
        c_started = proc.wait_for("starting sync", after=b_ready.index, asset="c")
        proc.wait_for("sync completed", after=c_started.index, asset="c", success="true")
        assert proc.stop() == 0
    builds = lines(tmp_path / "c.builds")
    assert builds and set(builds) == {"5"}, builds
    assert count_rows(tmp_path / "c.duckdb", "t") == 5
    assert count_rows(tmp_path / "a.duckdb", "t") == 5


# up's condition: a Command that reads up's rows, held while the file up.hold
# exists (it leaves up.held when it waits), so the test decides when an
# evaluation of up that is in flight ends.
UP_CHECK = ("while [ -e up.hold ]; do touch up.held; sleep 0.05; done; "
            'n=$(sh db.sh wh.duckdb "SELECT count(*) FROM up" -readonly) && [ "$n" -gt 0 ]')
DOWN_IN_STEP_WITH_UP = "SELECT count(*) > 0 AND count(*) = (SELECT count(*) FROM up) FROM down"
DOWN_FROM_UP = "CREATE OR REPLACE TABLE down AS SELECT * FROM up; SELECT count(*) FROM down"


def test_a_downstream_is_not_synced_while_its_upstream_is_being_evaluated(tmp_path):
    """up -> down. up is emptied while its evaluation is in flight (up still
    counts Ready): down, judged drifted meanwhile, must not be rebuilt from
    the empty up; it is rebuilt once up is synced and Ready again."""
    duckdb(tmp_path / "wh.duckdb", FIVE_ROWS.format(table="up") + "; " + FIVE_ROWS.format(table="down"))
    write(tmp_path, [
        duckdb_connection("wh", "wh.duckdb"),
        command_asset("up", UP_CHECK, f'sh db.sh wh.duckdb "{FIVE_ROWS.format(table="up")}"', timeout="60s"),
        conditions("down-checks", sql_check("in_step", DOWN_IN_STEP_WITH_UP)),
        sync("down-sync", f'sh db.sh wh.duckdb "{DOWN_FROM_UP}" >> down.builds'),
        asset("down", "down-checks", "down-sync", upstreams=["up"], connection="wh"),
        # A clock of its own (another controller): its evaluations mark the seconds.
        command_asset("tick", "true", "true"),
    ])
    db_script(tmp_path)
    seed_readiness(tmp_path, ["up", "down"])
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        proc.wait_for("evaluated", asset="up", ready="true")
        proc.wait_for("evaluated", asset="down", ready="true")
        (tmp_path / "up.hold").touch()
        proc.wait_file(tmp_path / "up.held")
        held = last_index(proc)
        duckdb(tmp_path / "wh.duckdb", "DELETE FROM up", wait_unlocked=True)
        # down sees the empty up while up's evaluation is still in flight; a sync
        # of down would be handed out at once, give it two seconds more.
        drift = proc.wait_for("evaluated", after=held, asset="down", ready="false")
        proc.wait_for("evaluated", after=drift.index, asset="tick", count=2)
        assert not proc.find("evaluated", after=held, asset="up"), "up's evaluation was not held"
        assert not proc.find("starting sync", asset="down"), proc.describe()
        (tmp_path / "up.hold").unlink()
        up_drifted = proc.wait_for("evaluated", after=held, asset="up", ready="false")
        up_synced = proc.wait_for("sync completed", after=up_drifted.index, asset="up", success="true")
        up_ready = proc.wait_for("evaluated", after=up_synced.index, asset="up", ready="true")
        down_started = proc.wait_for("starting sync", after=up_ready.index, asset="down")
        proc.wait_for("sync completed", after=down_started.index, asset="down", success="true")
        assert proc.stop() == 0
    # Every rebuild of down read the full up.
    builds = lines(tmp_path / "down.builds")
    assert builds and set(builds) == {"5"}, builds
    assert count_rows(tmp_path / "wh.duckdb", "down") == 5


# ---- the check after a sync ----------------------------------------------------------------------

ORDERS_CHECKS = API + "kind: Conditions\nmetadata:\n  name: o-checks\nspec: " + json.dumps([
    sql_check("has_table", "SELECT count(*) > 0 FROM information_schema.tables WHERE table_name = 'orders'",
              cache_ttl="1h")]) + "\n"


def test_a_cached_condition_fixed_by_a_sync_is_ready_at_the_next_evaluation(tmp_path):
    """The sync (2.5 s) outlasts the interval, so the timer comes due while it
    runs; the evaluation after it must see what the sync made, not the result
    cached before it."""
    write(tmp_path, [
        duckdb_connection("wh", "o.duckdb"),
        ORDERS_CHECKS,
        sync("o-sync", "sleep 2.5; sh db.sh o.duckdb 'CREATE TABLE IF NOT EXISTS orders AS SELECT 1 AS id'"),
        asset("o", "o-checks", "o-sync", connection="wh"),
    ])
    db_script(tmp_path)
    duckdb(tmp_path / "o.duckdb", "CREATE TABLE other AS SELECT 1 AS id")
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        drifted = proc.wait_for("evaluated", asset="o", ready="false")
        started = proc.wait_for("starting sync", after=drifted.index, asset="o")
        done = proc.wait_for("sync completed", after=started.index, asset="o", success="true")
        after = [proc.wait_for("evaluated", after=done.index, asset="o", count=k).fields["ready"] for k in (1, 2, 3)]
        assert proc.stop() == 0
    assert after == ["true"] * 3, proc.describe()
    assert len(proc.find("starting sync", asset="o")) == 1
    assert not (tmp_path / "state" / "suspended" / "o.json").exists()
    assert count_rows(tmp_path / "o.duckdb", "orders") == 1
    # The cache now holds the Ready result the evaluation after the sync found.
    cached = json.loads((tmp_path / "state" / "cache" / "evaluate" / "o" / "has_table.json").read_text())
    assert cached["result"]["status"]["state"] == "ready", cached


def test_no_evaluation_of_an_asset_runs_while_its_sync_runs(tmp_path):
    """The timer comes due during the sync (2.5 s, interval 1 s): the asset's
    condition does not run until the sync has ended, and the first run after
    it is the check of what the sync did."""
    write(tmp_path, [command_asset(
        "p", 'date +%s.%N >> p.evals; test -f p.done',
        'date +%s.%N > p.sync; sleep 2.5; touch p.done; date +%s.%N >> p.sync')])
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        done = proc.wait_for("sync completed", asset="p", success="true")
        after = proc.wait_for("evaluated", after=done.index, asset="p")
        proc.wait_for("evaluated", after=after.index, asset="p")
        assert proc.stop() == 0
    assert after.fields["ready"] == "true", proc.describe()
    start, end = map(float, lines(tmp_path / "p.sync"))
    during = [t for t in map(float, lines(tmp_path / "p.evals")) if start <= t <= end]
    assert during == [], f"the condition ran {len(during)} times during the sync"
    assert len(proc.find("starting sync", asset="p")) == 1


# ---- suspension --------------------------------------------------------------------------------------

SUSPENDED = "asset suspended"
DEGRADES = [conditions("d-checks", check("one", "test -f d.one"), check("two", "test -f d.two")),
            sync("d-sync", "rm -f d.one"), asset("d", "d-checks", "d-sync")]


@pytest.mark.parametrize("how, docs, reason, timeout", [
    # One of two conditions Ready before the sync, none after.
    ("degradation", DEGRADES, "degradation after sync: ready conditions 1 → 0", 30),
    # Failed syncs back off 30 s, then 60 s: the third fails about 90 s in.
    ("three failures", [command_asset("d", "test -f d.ok", "exit 3")], "3 consecutive sync failures", 150),
], ids=["degradation", "three-failed-syncs"])
def test_a_suspension_is_logged_without_slack(tmp_path, how, docs, reason, timeout):
    write(tmp_path, docs)
    (tmp_path / "d.one").write_text("")
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        warned = proc.wait_for(SUSPENDED, asset="d", timeout=timeout)
        assert proc.stop() == 0
    assert warned.level == "WARN", warned
    assert (warned.fields["asset"], warned.fields["reason"]) == ("d", reason)
    assert len(proc.find(SUSPENDED)) == 1
    flag = json.loads((tmp_path / "state" / "suspended" / "d.json").read_text())
    assert flag["reason"] == reason
    if how == "three failures":
        assert len(proc.find("sync completed", asset="d", success="false")) == 3


def test_the_suspension_warning_is_the_controllers(tmp_path):
    """Its target is the controller's: silencing that target alone silences it."""
    write(tmp_path, DEGRADES)
    (tmp_path / "d.one").write_text("")
    flag = tmp_path / "state" / "suspended" / "d.json"
    with ServeProcess(tmp_path, env={"VESK_LOG_LEVEL": "info,vesk_core::runtime::serve::controller=error"}) as proc:
        proc.wait_started()
        done = proc.wait_for("sync completed", asset="d", success="true")
        proc.wait_for("evaluated", after=done.index, asset="d", ready="false")
        proc.wait_file(flag)
        assert proc.stop() == 0
    assert not [e for e in proc.events if e.level == "WARN"], proc.describe()
    assert json.loads(flag.read_text())["reason"] == "degradation after sync: ready conditions 1 → 0"


def test_an_ineffective_sync_backs_off_but_is_no_failure(tmp_path):
    """A sync that exits 0 without fixing the asset, then two that fail: not
    suspended (that takes three failed syncs). Back-offs of 30 s make this
    case last about a minute."""
    step = "if [ -e i.first ]; then exit 3; fi; touch i.first"
    write(tmp_path, [command_asset("i", "test -f i.ok", step)])
    with ServeProcess(tmp_path) as proc:
        proc.wait_started()
        first = proc.wait_for("sync completed", asset="i", success="true")
        proc.wait_for("evaluated", after=first.index, asset="i", ready="false")
        # Backed off: no sync right after the ineffective one.
        proc.wait_for("evaluated", after=first.index, asset="i", ready="false", count=3)
        assert len(proc.find("starting sync", asset="i")) == 1, proc.describe()
        failed = proc.wait_for("sync completed", after=first.index, asset="i", success="false", count=2, timeout=150)
        proc.wait_for("evaluated", after=failed.index, asset="i", ready="false")
        assert proc.stop() == 0
    assert not (tmp_path / "state" / "suspended" / "i.json").exists(), proc.describe()
    assert not proc.find(SUSPENDED)
    starts = [e.at for e in proc.find("starting sync", asset="i")]
    assert len(starts) == 3
    # Each sync waited out a back-off of about 30 s.
    assert all(b - a > 25 for a, b in zip(starts, starts[1:])), starts


# ---- restart from saved readiness --------------------------------------------------------------------

def independent_assets(n):
    docs = [conditions("ok", check("ok", "true", interval="1h")), sync("noop", "true")]
    docs += [asset(f"a{i:05d}", "ok", "noop", auto_sync=False) for i in range(n)]
    return docs


RESTORED = "restored readiness from previous run"


@pytest.mark.parametrize("saved, evaluated", [("true", True), ("false", False)])
def test_an_upstream_serve_does_not_run_is_as_ready_as_saved(tmp_path, saved, evaluated):
    """up is left out of the selection: its readiness is only what the store
    holds, and down is evaluated only if that says Ready."""
    write(tmp_path, [command_asset("up", "true", "true"), command_asset("down", "true", "true", upstreams=["up"]),
                     command_asset("tick", "true", "true")])
    (tmp_path / "state" / "readiness").mkdir()
    (tmp_path / "state" / "readiness" / "up.json").write_text(saved)
    with ServeProcess(tmp_path, excludes=["up"]) as proc:
        proc.wait_started()
        if evaluated:
            proc.wait_for("evaluated", asset="down", ready="true")
        else:
            proc.wait_for("evaluated", asset="tick", count=3)
        assert proc.stop() == 0
    assert bool(proc.find("evaluated", asset="down")) is evaluated
    assert not proc.find("evaluated", asset="up")
    # What serve does not run, it does not write back.
    assert (tmp_path / "state" / "readiness" / "up.json").read_text() == saved


def restart_seconds(directory, n):
    """Seconds from "compiled" to the moment serve has read the saved readiness
    and started its controllers (log times), and its RESTORED lines."""
    write(directory, independent_assets(n))
    seed_readiness(directory, [f"a{i:05d}" for i in range(n)])
    with ServeProcess(directory) as proc:
        started = proc.wait_started(timeout=300)
        proc.wait_for(RESTORED, timeout=300)
        # Controllers that each read the store log after the start line, one after another.
        time.sleep(2)
        if len(proc.find(RESTORED)) > 1:
            proc.wait_for(RESTORED, count=n, timeout=600)
        assert proc.stop(timeout=300) == 0
    restored = proc.find(RESTORED)
    seconds = max(stamp(e) for e in [started] + restored) - stamp(proc.find("compiled")[0])
    return seconds, restored


def stamp(event):
    from datetime import datetime
    return datetime.fromisoformat(event.raw.split()[0].replace("Z", "+00:00")).timestamp()


def test_a_restart_reads_saved_readiness_once(tmp_path):
    times, restored = {}, {}
    for n in (500, 3000):
        directory = tmp_path / str(n)
        directory.mkdir()
        times[n], restored[n] = restart_seconds(directory, n)
    print(f"restart from saved readiness, compiled to started: {times}")
    for n, found in restored.items():
        assert [(e.level, e.fields) for e in found] == [("INFO", {"count": str(n)})], \
            f"{len(found)} lines at {n} assets"
    # Reading grows with the assets, not with their square.
    assert times[3000] < 20 * max(times[500], 0.1), times
