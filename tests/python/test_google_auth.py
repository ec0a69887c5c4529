"""Google access tokens against the local token endpoint (tests/fakes/google_token_server.py),
which verifies every assertion with the account's public key and checks the form
of both grants: BigQuery's credential sources, the error texts, the Cloud Storage
client's credentials (a key file, the default credentials file, the metadata
server) against the Cloud Storage stand-in, and that no secret leaks."""
import json
import os
import pwd
import pathlib
import subprocess
import sys

import pytest

from google_fakes import (BIGQUERY_SCOPE, FAKES, STORAGE_SCOPE, authorized_user_doc, google_token_server,  # noqa: F401
                          new_rsa_key, start_process)

ROOT = pathlib.Path(__file__).resolve().parents[2]
SA = "loader@vesk-test.iam.gserviceaccount.com"
OTHER_SA = "other@vesk-test.iam.gserviceaccount.com"
SA_TOKEN = "ya29.sa-token-Q7wZ"
OTHER_TOKEN = "ya29.other-token-K2pL"
USER = {"client_id": "client-1.apps.googleusercontent.com", "client_secret": "client-secret-Hq93xV",
        "refresh_token": "1//refresh-token-Zt81", "access_token": "ya29.user-token-Mm42"}
ADC_RELATIVE = ".config/gcloud/application_default_credentials.json"


@pytest.fixture(scope="session")
def probe():
    candidates = [os.environ.get("VESK_GOOGLE_TOKEN_PROBE"), ROOT / "build/main/tests/cpp/vesk_google_token_probe",
                  ROOT / "build/dev/tests/cpp/vesk_google_token_probe"]
    for path in candidates:
        if path and pathlib.Path(path).is_file():
            return pathlib.Path(path)
    pytest.fail("vesk_google_token_probe is not built; run scripts/test")


@pytest.fixture
def env(tmp_path):
    """A clean environment: HOME without credentials, no Google settings but the
    closed metadata port from conftest."""
    home = tmp_path / "home"
    home.mkdir()
    e = dict(os.environ, HOME=str(home))
    for name in ("GOOGLE_APPLICATION_CREDENTIALS", "STORAGE_EMULATOR_HOST"):
        e.pop(name, None)
    return e


def run(probe, args, env, cwd=None):
    done = subprocess.run([str(probe), *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=120)
    assert done.returncode in (0, 1), done.stderr
    return done.stdout.strip(), done.stderr


def write_json(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc))
    return path


# ---------------------------------------------------------------- BigQuery's sources


def test_key_file_gives_a_service_account_token(probe, env, tmp_path, google_token_server):
    server = google_token_server(service_accounts={SA: SA_TOKEN}, scope=BIGQUERY_SCOPE)
    keyfile = server.service_account_file(tmp_path / "sa.json", SA)
    out, _ = run(probe, ["bigquery", "--keyfile", str(keyfile)], env)
    assert out == f"OK {SA_TOKEN}"
    stats = server.stats()
    assert stats["rejections"] == [] and stats["grants"]["jwt_bearer"] == 1


def test_each_call_asks_again(probe, env, tmp_path, google_token_server):
    server = google_token_server(service_accounts={SA: SA_TOKEN}, scope=BIGQUERY_SCOPE)
    keyfile = server.service_account_file(tmp_path / "sa.json", SA)
    for _ in range(2):
        assert run(probe, ["bigquery", "--keyfile", str(keyfile)], env)[0] == f"OK {SA_TOKEN}"
    # The file changes between operations: the next one uses the new content.
    keyfile.write_text(json.dumps({"client_email": SA, "private_key": server.keys[SA]}))
    out, _ = run(probe, ["bigquery", "--keyfile", str(keyfile)], env)
    assert out == "ERR authentication failed: cannot parse keyfile: missing field `token_uri` at line 1 column 1"
    assert server.stats()["grants"]["jwt_bearer"] == 2


def test_identity_beats_the_key_file_and_the_process_variable_is_ignored(probe, env, tmp_path, google_token_server):
    server = google_token_server(service_accounts={SA: SA_TOKEN, OTHER_SA: OTHER_TOKEN}, scope=BIGQUERY_SCOPE)
    keyfile = server.service_account_file(tmp_path / "sa.json", SA)
    other = server.service_account_file(pathlib.Path(env["HOME"]) / "other.json", OTHER_SA)
    env["GOOGLE_APPLICATION_CREDENTIALS"] = str(other)
    # The process variable changes nothing: the key file is used.
    assert run(probe, ["bigquery", "--keyfile", str(keyfile)], env)[0] == f"OK {SA_TOKEN}"
    # The identity's variable wins over the key file; its value expands ${HOME}.
    out, _ = run(probe, ["bigquery", "--keyfile", str(keyfile), "--identity",
                         "GOOGLE_APPLICATION_CREDENTIALS=${HOME}/other.json"], env)
    assert out == f"OK {OTHER_TOKEN}"
    # Without braces the text is a literal path.
    out, _ = run(probe, ["bigquery", "--keyfile", str(keyfile), "--identity",
                         "GOOGLE_APPLICATION_CREDENTIALS=$HOME/other.json"], env)
    assert out.startswith("ERR authentication failed: cannot read ADC file: No such file or directory"), out
    # An identity without the variable, or an empty one, falls through to the key file.
    for extra in (["--identity", "OTHER=x"], ["--empty-identity"]):
        assert run(probe, ["bigquery", "--keyfile", str(keyfile), *extra], env)[0] == f"OK {SA_TOKEN}"
    assert server.stats()["rejections"] == []


def test_default_credentials_file_with_a_refresh_token(probe, env, google_token_server):
    server = google_token_server(users=[USER])
    write_json(pathlib.Path(env["HOME"]) / ADC_RELATIVE,
               authorized_user_doc(USER["client_id"], USER["client_secret"], USER["refresh_token"],
                                   token_uri=server.token_uri))
    out, _ = run(probe, ["bigquery"], env)
    assert out == f"OK {USER['access_token']}"
    stats = server.stats()
    assert stats["rejections"] == [] and stats["grants"]["refresh_token"] == 1


def test_default_credentials_without_a_home_are_looked_for_in_the_accounts_home(probe, env, tmp_path,
                                                                               google_token_server):
    # Without HOME the home directory comes from the password database, as
    # everywhere else: a file below the working directory is not taken.
    server = google_token_server(service_accounts={SA: SA_TOKEN}, scope=BIGQUERY_SCOPE)
    work = tmp_path / "work"
    write_json(work / ADC_RELATIVE, server.service_account_doc(SA))
    home = pathlib.Path(pwd.getpwuid(os.getuid()).pw_dir)
    if (home / ADC_RELATIVE).exists():
        pytest.skip("this account has default credentials of its own")
    del env["HOME"]
    out = run(probe, ["bigquery"], env, cwd=work)[0]
    assert out.startswith("ERR authentication failed: cannot read ADC file"), out
    assert not any(server.stats()["grants"].values())
    # With HOME pointing there, the same file is read.
    env["HOME"] = str(work)
    assert run(probe, ["bigquery"], env, cwd=tmp_path)[0] == f"OK {SA_TOKEN}"


def test_no_default_credentials(probe, env):
    out, _ = run(probe, ["bigquery"], env)
    assert out == ("ERR authentication failed: cannot read ADC file: No such file or directory (os error 2)"), out


# ---------------------------------------------------------------- replies of the endpoint


@pytest.mark.parametrize("grant", ["service_account", "refresh_token"])
@pytest.mark.parametrize("status", [401, 429, 503])
def test_a_failing_status_is_an_http_error_with_the_status(probe, env, tmp_path, google_token_server, grant, status):
    server = google_token_server(service_accounts={SA: SA_TOKEN}, users=[USER], scope=BIGQUERY_SCOPE)
    if grant == "service_account":
        path = server.service_account_file(tmp_path / "creds.json", SA)
    else:
        path = write_json(tmp_path / "creds.json", authorized_user_doc(
            USER["client_id"], USER["client_secret"], USER["refresh_token"], token_uri=server.token_uri))
    server.fail_next(status)
    out, _ = run(probe, ["adc", str(path)], env)
    assert out == f"ERR http error: http status: {status}"
    assert server.stats()["rejections"] == []


@pytest.mark.parametrize("grant", ["service_account", "refresh_token"])
def test_a_reply_without_access_token_is_a_json_error(probe, env, tmp_path, google_token_server, grant):
    server = google_token_server(service_accounts={SA: SA_TOKEN}, users=[USER], scope=BIGQUERY_SCOPE)
    if grant == "service_account":
        path = server.service_account_file(tmp_path / "creds.json", SA)
    else:
        path = write_json(tmp_path / "creds.json", authorized_user_doc(
            USER["client_id"], USER["client_secret"], USER["refresh_token"], token_uri=server.token_uri))
    server.omit_access_token_next()
    out, _ = run(probe, ["adc", str(path)], env)
    assert out.startswith("ERR http error: json: missing field `access_token`"), out


def test_the_assertion_audience_is_the_token_uri_as_given(probe, env, tmp_path, google_token_server):
    # The stand-in checks aud against the URL it was posted to, path and query included.
    server = google_token_server(service_accounts={SA: SA_TOKEN}, scope=BIGQUERY_SCOPE)
    key = tmp_path / "key.pem"
    key.write_text(server.keys[SA])
    uri = server.base_url + "/oauth2/v4/token"
    assert run(probe, ["service-account", SA, str(key), uri], env)[0] == f"OK {SA_TOKEN}"
    # A wrong key: the stand-in refuses the signature (400, an http error).
    other_private, _ = new_rsa_key()
    key.write_text(other_private)
    assert run(probe, ["service-account", SA, str(key), uri], env)[0] == "ERR http error: http status: 400"
    assert server.stats()["rejections"] == ["assertion does not verify: InvalidSignatureError"]


def test_an_unreachable_endpoint_is_an_http_error(probe, env, tmp_path):
    private, _ = new_rsa_key()
    key = tmp_path / "key.pem"
    key.write_text(private)
    closed = env["GCE_METADATA_HOST"]
    out, _ = run(probe, ["service-account", SA, str(key), f"http://{closed}/token"], env)
    assert out.startswith("ERR http error: ") and "status" not in out, out


# ---------------------------------------------------------------- no secret anywhere


def test_no_secret_in_error_texts_or_trace_logs(probe, env, tmp_path, google_token_server):
    server = google_token_server(service_accounts={SA: SA_TOKEN}, users=[USER], scope=BIGQUERY_SCOPE)
    keyfile = server.service_account_file(tmp_path / "sa.json", SA)
    userfile = write_json(tmp_path / "user.json", authorized_user_doc(
        USER["client_id"], USER["client_secret"], USER["refresh_token"], token_uri=server.token_uri))
    key_body = "".join(server.keys[SA].splitlines()[1:-1])
    secrets = [USER["client_secret"], USER["refresh_token"], USER["access_token"], SA_TOKEN]
    secrets += [key_body[i:i + 24] for i in range(0, len(key_body) - 24, 200)]

    outputs = []
    for path in (keyfile, userfile):
        out, err = run(probe, ["adc", str(path)], env)  # success: the token is the result, never logged
        assert out.startswith("OK ya29."), out
        assert "access token" in err, "the trace log shows the request"
        outputs.append(err)
        for fault in ("fail", "omit"):
            server.fail_next(401) if fault == "fail" else server.omit_access_token_next()
            outputs.extend(run(probe, ["adc", str(path)], env))
    # A key that is not a key: the reader's text, not the key.
    broken = server.service_account_doc(SA, private_key="-----BEGIN PRIVATE KEY-----\nnot-a-key-" +
                                        USER["client_secret"] + "\n-----END PRIVATE KEY-----\n")
    out, err = run(probe, ["adc", str(write_json(tmp_path / "broken.json", broken))], env)
    assert out.startswith("ERR authentication failed: invalid private key: "), out
    outputs += [out, err]
    for text in outputs:
        for secret in secrets:
            assert secret not in text


# ---------------------------------------------------------------- Cloud Storage


@pytest.fixture
def gcs(tmp_path):
    """Starts the Cloud Storage stand-in requiring `Bearer {token}` (anonymous when None)."""
    procs = []

    def start(token):
        args = [str(FAKES / "gcs_server.py")] + (["--token", token] if token else [])
        proc, port = start_process(args, tmp_path / f"gcs{len(procs)}.port")
        procs.append(proc)
        return f"127.0.0.1:{port}"

    yield start
    for proc in procs:
        proc.kill()
        proc.wait()


def test_gcs_with_a_service_account_file(probe, env, tmp_path, google_token_server, gcs):
    server = google_token_server(service_accounts={SA: SA_TOKEN}, scope=STORAGE_SCOPE)
    env["STORAGE_EMULATOR_HOST"] = gcs(SA_TOKEN)
    env["GOOGLE_APPLICATION_CREDENTIALS"] = str(server.service_account_file(tmp_path / "sa.json", SA))
    out, err = run(probe, ["gcs", "bkt", "locks/a.lock", "hello"], env)
    assert out == "OK hello", err
    # Two requests, one token: the rest came from the cache.
    assert run(probe, ["gcs-twice", "bkt", "locks/a.lock"], env)[0] == "OK hello"
    stats = server.stats()
    assert stats["rejections"] == [] and stats["grants"]["jwt_bearer"] == 2


def test_gcs_with_default_credentials_of_a_user(probe, env, google_token_server, gcs):
    server = google_token_server(users=[USER])
    env["STORAGE_EMULATOR_HOST"] = gcs(USER["access_token"])
    write_json(pathlib.Path(env["HOME"]) / ADC_RELATIVE,
               authorized_user_doc(USER["client_id"], USER["client_secret"], USER["refresh_token"],
                                   token_uri=server.token_uri))
    out, err = run(probe, ["gcs", "bkt", "o", "v"], env)
    assert out == "OK v", err
    assert server.stats()["grants"]["refresh_token"] == 1


def test_gcs_with_the_metadata_server(probe, env, google_token_server, gcs):
    server = google_token_server(metadata_token="ya29.metadata-token-Wq5")
    env["STORAGE_EMULATOR_HOST"] = gcs("ya29.metadata-token-Wq5")
    env["GCE_METADATA_HOST"] = server.metadata_host
    out, err = run(probe, ["gcs", "bkt", "o", "v"], env)
    assert out == "OK v", err
    stats = server.stats()
    assert stats["rejections"] == [] and stats["grants"]["metadata"] == 1, "the probe's token is kept"


def test_gcs_anonymous_only_under_an_emulator(probe, env, gcs):
    out, _ = run(probe, ["gcs", "bkt", "o", "v"], env)
    assert out.startswith("ERR no Google Cloud Storage credentials found: GOOGLE_APPLICATION_CREDENTIALS is not "
                          "set, there is no file "), out
    assert "the metadata server at " + env["GCE_METADATA_HOST"] + " gave no token" in out
    env["STORAGE_EMULATOR_HOST"] = gcs(None)
    assert run(probe, ["gcs", "bkt", "o", "v"], env)[0] == "OK v"


def test_gcs_credential_failures(probe, env, tmp_path, google_token_server, gcs):
    server = google_token_server(service_accounts={SA: SA_TOKEN}, scope=STORAGE_SCOPE)
    env["STORAGE_EMULATOR_HOST"] = gcs(SA_TOKEN)
    env["GOOGLE_APPLICATION_CREDENTIALS"] = str(tmp_path / "missing.json")
    out, _ = run(probe, ["gcs", "bkt", "o", "v"], env)
    assert out.startswith(f"ERR cannot read Google credentials file {tmp_path / 'missing.json'}: No such file"), out
    env["GOOGLE_APPLICATION_CREDENTIALS"] = str(write_json(tmp_path / "odd.json", {"type": "external_account"}))
    out, _ = run(probe, ["gcs", "bkt", "o", "v"], env)
    assert out.startswith("ERR cannot parse Google credentials file ") and "unknown variant `external_account`" in out
    env["GOOGLE_APPLICATION_CREDENTIALS"] = str(server.service_account_file(tmp_path / "sa.json", SA))
    server.fail_next(401)
    out, err = run(probe, ["gcs", "bkt", "o", "v"], env)
    assert out.startswith("ERR gcs POST /upload/storage/v1/b/bkt/o: cannot get an access token: http status: 401"), out
    key_body = "".join(server.keys[SA].splitlines()[1:-1])
    for text in (out, err):
        assert SA_TOKEN not in text and key_body[:40] not in text and key_body[-40:] not in text


EXECUTE = """
import _vesk_core as m
try:
    print("OK", m.execute_sync_proposal(open("proposal.json").read(), "sync"))
except RuntimeError as e:
    print("ERR", e)
"""


def test_a_sync_locked_in_gcs_with_a_service_account(env, tmp_path, google_token_server, gcs):
    from test_sync_lock import project_text
    server = google_token_server(service_accounts={SA: SA_TOKEN}, scope=STORAGE_SCOPE)
    env["STORAGE_EMULATOR_HOST"] = gcs(SA_TOKEN)
    env["GOOGLE_APPLICATION_CREDENTIALS"] = str(server.service_account_file(tmp_path / "sa.json", SA))
    env["NO_COLOR"] = "1"
    (tmp_path / "resources").mkdir()
    (tmp_path / "resources" / "all.yaml").write_text(project_text(["true"]))
    (tmp_path / "vesk.yaml").write_text("veskDir: state\nbackend:\n  type: gcs\n  bucket: bkt\n  prefix: team/\n")
    code = ("import json, _vesk_core as m\n"
            "m.compile_assets('resources', 'target')\n"
            "open('proposal.json', 'w').write(json.dumps(json.loads(m.propose_sync('target', [], 'sync'))[0]))\n")
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True, timeout=120)
    out = subprocess.run([sys.executable, "-c", EXECUTE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120).stdout.strip()
    assert out.startswith("OK ") and json.loads(out[3:])["success"] is True, out
    stats = server.stats()
    assert stats["rejections"] == [] and stats["grants"]["jwt_bearer"] == 1, "one token for the whole sync"

    server.fail_next(401)
    out = subprocess.run([sys.executable, "-c", EXECUTE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120).stdout.strip()
    assert out.startswith("ERR lock storage error: I/O error: gcs ") and "http status: 401" in out, out
    assert SA_TOKEN not in out


# ---------------------------------------------------------------- the stand-in is strict


def _post_form(url, body):
    import urllib.error
    import urllib.request
    req = urllib.request.Request(url, data=body.encode(), method="POST",
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(req, timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as e:
        return e.code


def _assertion(private_pem, claims, headers=None):
    import jwt
    return jwt.encode(claims, private_pem, algorithm="RS256", headers=headers)


def test_the_stand_in_refuses_what_the_system_must_not_send(google_token_server):
    import time
    import urllib.parse
    server = google_token_server(service_accounts={SA: SA_TOKEN}, users=[USER], scope=BIGQUERY_SCOPE)
    key, uri, now = server.keys[SA], server.token_uri, int(time.time())
    good = {"iss": SA, "scope": BIGQUERY_SCOPE, "aud": uri, "exp": now + 3600, "iat": now}

    def bearer(assertion, first="grant_type"):
        pairs = [("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"), ("assertion", assertion)]
        return urllib.parse.urlencode(pairs if first == "grant_type" else pairs[::-1])

    refresh = [(k, USER[k]) for k in ("client_id", "client_secret", "refresh_token")] + [("grant_type", "refresh_token")]
    cases = [
        (bearer(_assertion(key, good)), 200),
        (bearer(_assertion(key, good), first="assertion"), 400),
        (bearer(_assertion(key, good, headers={"kid": "k1"})), 400),
        (bearer(_assertion(key, dict(good, exp=now + 3599))), 400),
        (bearer(_assertion(key, {k: good[k] for k in ["iat", "exp", "aud", "scope", "iss"]})), 400),
        (bearer(_assertion(key, dict(good, aud=uri + "/"))), 400),
        (bearer(_assertion(key, dict(good, scope="other"))), 400),
        (bearer(_assertion(new_rsa_key()[0], good)), 400),
        (urllib.parse.urlencode(refresh), 200),
        (urllib.parse.urlencode(refresh[1:2] + refresh[0:1] + refresh[2:]), 400),
        (urllib.parse.urlencode(refresh[:1] + [("client_secret", "wrong")] + refresh[2:]), 400),
    ]
    assert [_post_form(uri, body) for body, _ in cases] == [status for _, status in cases]
    assert len(server.stats()["rejections"]) == sum(1 for _, status in cases if status == 400)
