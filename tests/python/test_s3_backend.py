"""A sync whose lock lives in S3: moto served one request at a time, behind a
proxy that checks every request's signature. Two hosts sync one asset at
once; one runs, the other is refused, and no lock object remains."""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

from object_store_peers import start
from test_sync_lock import project_text

boto3 = pytest.importorskip("boto3")
pytest.importorskip("moto")

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes"
KEY, SECRET, REGION, BUCKET = "AKIDTESTVESK", "test-secret-never-shown", "eu-west-1", "vesk-state"


@pytest.fixture
def s3(tmp_path):
    moto, moto_port = start([str(FAKES / "moto_serial.py")], tmp_path / "moto.port")
    proxy, proxy_port = start([str(FAKES / "s3_sigv4_proxy.py"), "--upstream", str(moto_port), "--access-key-id", KEY,
                               "--secret", SECRET, "--region", REGION], tmp_path / "proxy.port")
    endpoint = f"http://127.0.0.1:{proxy_port}"
    client = boto3.client("s3", endpoint_url=endpoint, region_name=REGION, aws_access_key_id=KEY,
                          aws_secret_access_key=SECRET)
    client.create_bucket(Bucket=BUCKET, CreateBucketConfiguration={"LocationConstraint": REGION})
    yield endpoint, client
    for proc in (proxy, moto):
        proc.kill()
        proc.wait()


EXECUTE = """
import _vesk_core as m
try:
    print("OK", m.execute_sync_proposal(open("proposal.json").read(), "sync"))
except RuntimeError as e:
    print("ERR", e)
"""


def test_two_hosts_share_one_lock_in_s3(tmp_path, s3):
    endpoint, client = s3
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(project_text(["sleep", "2"]))
    (tmp_path / "vesk.yaml").write_text(
        f"veskDir: state\nbackend:\n  type: s3\n  bucket: {BUCKET}\n  region: {REGION}\n  prefix: team/\n")
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1", AWS_ACCESS_KEY_ID=KEY, AWS_SECRET_ACCESS_KEY=SECRET,
               AWS_ENDPOINT_URL_S3=endpoint)
    env.pop("AWS_SESSION_TOKEN", None)
    code = ("import json, _vesk_core as m\n"
            "m.compile_assets('resources', 'target')\n"
            "open('proposal.json', 'w').write(json.dumps(json.loads(m.propose_sync('target', [], 'sync'))[0]))\n")
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True, timeout=120)

    hosts = [subprocess.Popen([sys.executable, "-c", EXECUTE], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    seen_lock = False
    while any(h.poll() is None for h in hosts):
        listed = client.list_objects_v2(Bucket=BUCKET, Prefix="team/locks/")
        seen_lock = seen_lock or any(o["Key"] == "team/locks/orders.lock" for o in listed.get("Contents", []))
        time.sleep(0.1)
    outs = sorted(h.communicate()[0].strip() for h in hosts)
    assert outs[0].startswith("ERR failed to acquire sync lock for asset 'orders'"), outs
    assert outs[1].startswith("OK ") and json.loads(outs[1][3:])["success"] is True, outs
    assert seen_lock, "the lock lived in the bucket while the sync ran"
    assert client.list_objects_v2(Bucket=BUCKET, Prefix="team/locks/").get("KeyCount") == 0
    assert not (tmp_path / "state" / "locks").exists(), "nothing is locked on local disk"


def test_a_wrong_secret_is_a_lock_storage_error_without_the_secret(tmp_path, s3):
    endpoint, _ = s3
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(project_text(["true"]))
    (tmp_path / "vesk.yaml").write_text(f"veskDir: state\nbackend:\n  type: s3\n  bucket: {BUCKET}\n  region: {REGION}\n")
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1", AWS_ACCESS_KEY_ID=KEY,
               AWS_SECRET_ACCESS_KEY="not-the-secret", AWS_ENDPOINT_URL_S3=endpoint)
    code = ("import json, _vesk_core as m\n"
            "m.compile_assets('resources', 'target')\n"
            "open('proposal.json', 'w').write(json.dumps(json.loads(m.propose_sync('target', [], 'sync'))[0]))\n")
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True, timeout=120)
    out = subprocess.run([sys.executable, "-c", EXECUTE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120).stdout.strip()
    assert out.startswith("ERR lock storage error: I/O error: s3 GET"), out
    assert "SignatureDoesNotMatch" in out and "not-the-secret" not in out, out
