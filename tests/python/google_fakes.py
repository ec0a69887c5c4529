"""Google credentials for tests: RSA keys, credential files, and the local token
endpoint (tests/fakes/google_token_server.py) started on a free loopback port.

    from google_fakes import google_token_server, new_rsa_key   # the fixture, imported into the test module

    def test_x(google_token_server, tmp_path):
        server = google_token_server(service_accounts={"sa@p.iam.gserviceaccount.com": ("KEY-PUB-PEM", "tok")})
        keyfile = server.service_account_file(tmp_path / "sa.json", "sa@p.iam.gserviceaccount.com")
"""
import json
import pathlib
import urllib.request

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from object_store_peers import start as start_process

FAKES = pathlib.Path(__file__).resolve().parents[1] / "fakes"
BIGQUERY_SCOPE = "https://www.googleapis.com/auth/bigquery"
STORAGE_SCOPE = "https://www.googleapis.com/auth/devstorage.read_write"


def new_rsa_key():
    """(private PEM as PKCS#8 text, public PEM text) of a fresh 2048-bit RSA key."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return private, public


class TokenServer:
    def __init__(self, proc, port, keys):
        self.proc = proc
        self.port = port
        self.keys = keys  # client_email -> private PEM

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def token_uri(self):
        return self.base_url + "/token"

    @property
    def metadata_host(self):
        return f"127.0.0.1:{self.port}"

    def _post(self, path, doc):
        req = urllib.request.Request(self.base_url + path, data=json.dumps(doc).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as reply:
            reply.read()

    def fail_next(self, status, times=1):
        self._post("/_control/fault", {"status": status, "times": times})

    def omit_access_token_next(self, times=1):
        self._post("/_control/fault", {"no_access_token": times})

    def stats(self):
        with urllib.request.urlopen(self.base_url + "/_control/stats", timeout=10) as reply:
            return json.loads(reply.read())

    def service_account_doc(self, email, token_uri=None, **extra):
        doc = {"type": "service_account", "project_id": "p", "private_key_id": "k1", "private_key": self.keys[email],
               "client_email": email, "token_uri": token_uri or self.token_uri}
        doc.update(extra)
        return doc

    def service_account_file(self, path, email, **kwargs):
        path = pathlib.Path(path)
        path.write_text(json.dumps(self.service_account_doc(email, **kwargs)))
        return path


def authorized_user_doc(client_id, client_secret, refresh_token, token_uri=None):
    doc = {"type": "authorized_user", "client_id": client_id, "client_secret": client_secret,
           "refresh_token": refresh_token}
    if token_uri is not None:
        doc["token_uri"] = token_uri
    return doc


@pytest.fixture
def google_token_server(tmp_path):
    """A factory: google_token_server(service_accounts={email: access_token}, users=[{...}],
    metadata_token=None, scope=None, expires_in=3599) starts a token endpoint; each
    service account gets a fresh RSA key (its private PEM in server.keys[email])."""
    started = []

    def start(service_accounts=None, users=None, metadata_token=None, scope=None, expires_in=3599):
        keys, accounts = {}, {}
        for email, token in (service_accounts or {}).items():
            private, public = new_rsa_key()
            keys[email] = private
            accounts[email] = {"public_key": public, "access_token": token}
        config = {"expires_in": expires_in, "service_accounts": accounts, "users": users or []}
        if scope is not None:
            config["scope"] = scope
        if metadata_token is not None:
            config["metadata_token"] = metadata_token
        n = len(started)
        config_path = tmp_path / f"google_token_server_{n}.json"
        config_path.write_text(json.dumps(config))
        proc, port = start_process([str(FAKES / "google_token_server.py"), "--config", str(config_path)],
                                   tmp_path / f"google_token_server_{n}.port")
        server = TokenServer(proc, port, keys)
        started.append(server)
        return server

    yield start
    for server in started:
        server.proc.kill()
        server.proc.wait()
