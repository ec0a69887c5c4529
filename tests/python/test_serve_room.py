"""The room for children in serve, with a low open-file soft limit (64: room
for 8 starts; 256: room for 32): work that runs long, commands left running
at their time-out and other assets' steps never make a healthy asset time
out, and never hold a sync or the stop."""
import signal
import time

from serve_projects import asset, check, command_asset, conditions, sync, write
from serve_runner import ServeProcess

def nofile(soft):
    return ("import resource; "
            f"resource.setrlimit(resource.RLIMIT_NOFILE, ({soft}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))")


LIMIT = nofile(64)


def test_long_syncs_of_drifted_assets_do_not_time_out_healthy_ones(tmp_path):
    # 40 drifted assets whose syncs sleep 4 s would hold every one of the 32
    # starts; the healthy assets' 0.3 s checks, due every second with a 2 s
    # time-out, are never reported timed out, nor synced. (Each child holds
    # three descriptors: 40 syncs and the checks fit in the limit of 256, as
    # they would not in 64, where the descriptors themselves run out.)
    drifted = [command_asset(f"d{i:02d}", "test -e never", "sleep 4", interval="1h") for i in range(40)]
    healthy = [command_asset(f"h{i}", "sleep 0.3", "touch synced_h%d" % i, interval="1s", timeout="2s")
               for i in range(4)]
    write(tmp_path, drifted + healthy)
    with ServeProcess(tmp_path, prelude=nofile(256)) as proc:
        proc.wait_started()
        proc.wait_for("sync completed", asset="d00", timeout=30)
        for i in range(4):
            proc.wait_for("evaluated", asset=f"h{i}", ready="true", count=3, timeout=30)
        failed = [e for e in proc.find("evaluation failed") if e.fields.get("asset", "").startswith("h")]
        assert failed == [], proc.describe()
        assert proc.stop(signal.SIGINT) == 0
    assert not list(tmp_path.glob("synced_h*"))


def test_commands_left_running_at_their_time_out_hold_no_sync_nor_the_stop(tmp_path):
    # 12 assets whose checks run on for a minute past their 1 s time-out;
    # a drifted asset's sync still runs, and one Ctrl-C ends serve.
    hung = [command_asset(f"hung{i:02d}", "sleep 60", "true", interval="1s", timeout="1s") for i in range(12)]
    write(tmp_path, hung + [command_asset("fix", "test -e fixed", "touch fixed", interval="1s", timeout="5s")])
    with ServeProcess(tmp_path, prelude=LIMIT) as proc:
        proc.wait_started()
        proc.wait_for("evaluation failed", asset="hung00", timeout=30)
        time.sleep(1.5)  # the next round of hung checks leaves more running
        proc.wait_for("sync completed", asset="fix", timeout=15)
        proc.wait_for("evaluated", asset="fix", ready="true", timeout=15)
        started = time.monotonic()
        assert proc.stop(signal.SIGINT, timeout=20) == 0
        assert time.monotonic() - started < 10
