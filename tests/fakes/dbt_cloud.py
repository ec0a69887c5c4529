#!/usr/bin/env python3
"""A strict stand-in for the dbt Cloud administrative API (version 2), for the
tests and the pre-flight benchmark.

dbt Cloud's URL is fixed by the credentials' host ("https://{host}/", no port),
so the stand-in listens on 127.0.0.1:443 (binding it needs root) and serves the
host `localhost` over TLS with a certificate of its own test CA, made when it
starts. The code under test trusts that CA through SSL_CERT_FILE (see `ca_file`).

It answers exactly two requests, for any account id:

  GET /api/v2/accounts/{id}/jobs/
  GET /api/v2/accounts/{id}/runs/?status=3

each with exactly "Authorization: Token {TOKEN}" and "Content-Type:
application/json" (besides Host) and no body. Anything else (another
method, path or query, a missing or wrong header, an unknown header, a body) is
a violation: it is kept in `violations` and answered 400, so a test asserting
that list empty at its end catches a client that spells a request wrongly.

The account id picks the answer (ACCOUNTS), so one server serves every test;
each request is recorded under its account id in `records`.
"""

import datetime
import http.server
import ipaddress
import json
import pathlib
import re
import socketserver
import ssl
import sys
import tempfile
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HOST = "localhost"
TOKEN = "dbtc_STANDIN_9f3Kq_secret_TOKEN"
MAX_BODY = 10 * 1024 * 1024

# The jobs every ordinary account has: orders is built by jobs 7 and 30,
# customers by job 12; job 5 selects by tag and builds no named model.
JOBS = [
    {"id": 30, "name": "hourly", "execute_steps": ["dbt run -s orders", "dbt test -s orders"]},
    {"id": 7, "execute_steps": ["dbt build --select +orders+ customers"]},
    {"id": 12, "execute_steps": ["dbt run --select customers"], "state": 1},
    {"id": 5, "execute_steps": ["dbt build --select tag:nightly"]},
]


def page(items, total=None):
    return {"status": {"code": 200}, "data": items,
            "extra": {"pagination": {"count": len(items), "total_count": len(items) if total is None else total}}}


def ok(document):
    return (200, "application/json", json.dumps(document).encode())


RUNNING = [
    {"id": 501, "job_id": 30, "status_humanized": "Running"},
    {"id": 502, "job_id": 99, "status_humanized": "Running"},
    {"id": 503, "job_id": 7, "status_humanized": "Queued"},
]

SILENCE = "silence"

# Account id -> (name, answer to the jobs request, answer to the runs request).
# An answer is (status, content type, body bytes), or SILENCE: never answer.
ACCOUNTS = {
    1001: ("idle", ok(page(JOBS)), ok(page([]))),
    1002: ("running", ok(page(JOBS)), ok(page(RUNNING))),
    1003: ("other jobs running", ok(page(JOBS)), ok(page([{"id": 601, "job_id": 98, "status_humanized": "Running"},
                                                         {"id": 602, "job_id": 99, "status_humanized": "Queued"}]))),
    1004: ("run without job", ok(page(JOBS)), ok(page([{"id": 701, "status_humanized": "Running"}]))),
    1005: ("paged", ok(page(JOBS, total=10)), ok(page([], total=0))),
    1006: ("second account", ok(page([{"id": 99, "execute_steps": ["dbt run -s orders"]}])), ok(page([]))),
    1401: ("unauthorized", (401, "application/json", b'{"status": {"code": 401, "user_message": "Invalid token."}}'),
           (401, "application/json", b'{"status": {"code": 401}}')),
    1500: ("server error", (500, "text/plain", b"internal error"), (500, "text/plain", b"internal error")),
    1200: ("html", (200, "text/html", b"<html><body>Down for maintenance</body></html>"),
           (200, "text/html", b"<html><body>Down for maintenance</body></html>")),
    1011: ("too large", (200, "application/json", b"[" + b" " * (MAX_BODY - 1) + b"]"),
           (200, "application/json", b"[" + b" " * (MAX_BODY - 1) + b"]")),
    1022: ("duplicate key", (200, "application/json", b'{"data": [{"id": 1, "id": 2}]}'),
           (200, "application/json", b'{"data": [], "data": []}')),
    1023: ("no data", ok({"status": {"code": 200}}), ok({"status": {"code": 200}})),
    1099: ("silence", SILENCE, SILENCE),
}

ACCOUNT_IDS = {name: account for account, (name, _, _) in ACCOUNTS.items()}

PATH = re.compile(r"^/api/v2/accounts/(\d+)/(jobs|runs)/$")
ALLOWED_HEADERS = {"host", "authorization", "content-type"}


def make_certificates(directory):
    """A test CA and a certificate for `localhost` (and 127.0.0.1) signed by it;
    returns the paths (ca.pem, server.pem, server.key) in `directory`."""
    directory = pathlib.Path(directory)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vesk test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, HOST)]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(HOST),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = directory / "ca.pem", directory / "server.pem", directory / "server.key"
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return paths


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes: without this the body waits for
    # the client's delayed acknowledgement of the headers (about 40 ms).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _refuse(self, why):
        self.server.stand_in.violation(f"{self.command} {self.path}: {why}")
        body = json.dumps({"status": {"code": 400, "user_message": why}}).encode()
        self.send_response(400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        stand_in = self.server.stand_in
        path, _, query = self.path.partition("?")
        match = PATH.match(path)
        if match is None:
            return self._refuse("unknown path")
        account, what = int(match.group(1)), match.group(2)
        expected_query = "status=3" if what == "runs" else None
        if ("?" in self.path and query != expected_query) or ("?" not in self.path and expected_query is not None):
            return self._refuse(f"query must be {expected_query!r}")
        names = [name.lower() for name in self.headers.keys()]
        problems = []
        if len(names) != len(set(names)):
            problems.append("a header given twice")
        if set(names) - ALLOWED_HEADERS:
            problems.append(f"unexpected headers {sorted(set(names) - ALLOWED_HEADERS)}")
        if self.headers.get("Host") != HOST:
            problems.append(f"host {self.headers.get('Host')!r}")
        if self.headers.get("Authorization") != f"Token {TOKEN}":
            problems.append("wrong or missing Authorization")
        if self.headers.get("Content-Type") != "application/json":
            problems.append("wrong or missing Content-Type")
        if problems:
            return self._refuse("; ".join(problems))
        stand_in.record(account, what, query)
        if account not in ACCOUNTS:
            return self._refuse("unknown account")
        answer = ACCOUNTS[account][1 if what == "jobs" else 2]
        if answer == SILENCE:
            stand_in.stopping.wait()
            self.close_connection = True
            return
        status, content_type, body = answer
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # the client stopped reading (a body past its limit)

    def _wrong_method(self):
        self._refuse("only GET is served")

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _wrong_method


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


class DbtCloudStandIn:
    """The stand-in, serving in a thread of this process until `stop`."""

    def __init__(self, directory=None, port=443):
        self._dir = tempfile.TemporaryDirectory(prefix="dbt-cloud-") if directory is None else None
        directory = pathlib.Path(self._dir.name if directory is None else directory)
        self.ca_file, cert, key = make_certificates(directory)
        self.lock = threading.Lock()
        self.records = {}      # account id -> [(what, query), ...]
        self.violations = []   # texts
        self.stopping = threading.Event()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # Binding fails loudly (never a skip): the caller sees the OSError.
        self._server = _Server(("127.0.0.1", port), _Handler)
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True,
                                                  do_handshake_on_connect=False)
        self._server.stand_in = self
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def violation(self, text):
        with self.lock:
            self.violations.append(text)

    def record(self, account, what, query):
        with self.lock:
            self.records.setdefault(account, []).append((what, query))

    def requests(self, account):
        with self.lock:
            return list(self.records.get(account, []))

    def clear(self):
        with self.lock:
            self.records.clear()

    def stop(self):
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        if self._dir is not None:
            self._dir.cleanup()


def credentials(account, token=TOKEN, host=HOST):
    """A credentials file's text for `account` (an id or a name of ACCOUNTS)."""
    account = ACCOUNT_IDS.get(account, account)
    return f"account-id: {account}\naccount-host: {host}\ntoken-value: {token}\n"


if __name__ == "__main__":
    # Serves until interrupted; prints the CA file to trust.
    stand_in = DbtCloudStandIn(directory=sys.argv[1] if len(sys.argv) > 1 else None)
    print(stand_in.ca_file, flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        stand_in.stop()
