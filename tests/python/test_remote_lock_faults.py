"""A one-shot sync whose lock lives in an object store that answers with a
redirect: the lock is not taken, so the step never runs, on S3 (moto behind
the signature-checking proxy) and on the GCS stand-in. A redirect is met at
the store's first look at its bucket and at the lock's creation."""
import json
import os
import subprocess
import sys

import pytest

import object_store_peers as peers
from test_sync_lock import EXECUTE, project_text

BUCKET = "vesk-redirects"


@pytest.fixture(scope="module")
def s3_env(tmp_path_factory):
    pytest.importorskip("boto3")
    pytest.importorskip("moto")
    with peers.s3_peer(tmp_path_factory.mktemp("s3"), BUCKET) as env:
        yield env


@pytest.fixture(scope="module")
def gcs_base(tmp_path_factory):
    with peers.gcs_stand_in(tmp_path_factory.mktemp("gcs"), buckets=[BUCKET]) as base:
        yield base


def project(tmp_path, backend_yaml, env):
    """A compiled project whose one sync touches `ran`, and its proposal."""
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(project_text(["touch", str(tmp_path / "ran")]))
    (tmp_path / "vesk.yaml").write_text(f"veskDir: state\nbackend:\n{backend_yaml}")
    code = ("import json, _vesk_core as m\n"
            "m.compile_assets('resources', 'target')\n"
            "open('proposal.json', 'w').write(json.dumps(json.loads(m.propose_sync('target', [], 'sync'))[0]))\n")
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True, timeout=120)


def execute(tmp_path, env):
    return subprocess.run([sys.executable, "-c", EXECUTE], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120).stdout.strip()


def base_env(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), NO_COLOR="1")
    for name in ("AWS_ENDPOINT_URL", "AWS_PROFILE", "GOOGLE_APPLICATION_CREDENTIALS", "GCE_METADATA_HOST",
                 "STORAGE_EMULATOR_HOST"):
        env.pop(name, None)
    return env


@pytest.mark.parametrize("kind", ["s3", "gcs"])
@pytest.mark.parametrize("status", [None, 301, 302, 307, 308])
@pytest.mark.parametrize("met_by", ["first look", "lock write"])
def test_a_redirect_never_counts_as_a_lock(tmp_path, request, kind, status, met_by):
    if status is None and met_by == "lock write":
        pytest.skip("one run without a fault is enough")
    env = base_env(tmp_path)
    prefix = f"{kind}-{status}-{met_by.replace(' ', '-')}"
    if kind == "s3":
        env.update(request.getfixturevalue("s3_env"))
        base = env["AWS_ENDPOINT_URL_S3"]
        backend = f"  type: s3\n  bucket: {BUCKET}\n  region: {peers.REGION}\n  prefix: {prefix}\n"
        write = "PUT"
    else:
        base = request.getfixturevalue("gcs_base")
        env["STORAGE_EMULATOR_HOST"] = base
        backend = f"  type: gcs\n  bucket: {BUCKET}\n  prefix: {prefix}\n"
        write = "POST"
    project(tmp_path, backend, env)

    if status is not None:
        fault = {"status": status, "location": "http://127.0.0.1:9/elsewhere"}
        if met_by == "lock write":
            fault["method"] = write
        peers.inject_fault(base, fault)
    out = execute(tmp_path, env)

    if status is None:
        assert out.startswith("OK ") and json.loads(out[3:])["success"] is True, out
        assert (tmp_path / "ran").exists()
        return
    assert out.startswith("ERR lock storage error: I/O error: "), out
    assert f"http status {status}" in out, out
    assert not (tmp_path / "ran").exists(), "the step ran without a lock"
    # No lock object was left behind either.
    if kind == "s3":
        import boto3
        client = boto3.client("s3", endpoint_url=base, region_name=peers.REGION,
                              aws_access_key_id=peers.KEY, aws_secret_access_key=peers.SECRET)
        assert client.list_objects_v2(Bucket=BUCKET, Prefix=f"{prefix}/locks/").get("KeyCount") == 0
    else:
        code, listing = peers.request("GET", f"{base}/storage/v1/b/{BUCKET}/o?prefix={prefix}%2Flocks%2F")
        assert code == 200 and "items" not in json.loads(listing), listing
