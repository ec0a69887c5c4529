"""A SigV4-checking proxy in front of an S3 peer (moto_serial.py).

For every request it signs the request again with botocore's S3SigV4Auth, over
the request exactly as it arrived: the method, the path as sent, the query, the
headers that the Authorization header lists and the body's SHA-256. A request
whose signature, credential scope or payload hash differs is answered 403
SignatureDoesNotMatch; any other is forwarded to the peer and its reply relayed.

Faults on demand, for the failure tests: "POST /_control/fault" with a JSON
body queues one fault, which the next matching requests (by "method", when
given, after "skip" of them have passed) meet "times" times (default 1):
  {"status": 503, "code": "SlowDown"}   answered with that status and S3 code
  {"status": 307, "location": URL}      a redirect: that status with a Location header
                                        (and the S3 code when "code" is given)
  {"cut": true}                         forwarded to the peer, then its answer cut off
                                        half-way through the body (HEAD: no body to cut)
  {"hold": 2.0}                         no answer for that many seconds, then the connection closed
  {"drop": "before"}                    the connection closed without an answer, nothing forwarded
  {"drop": "after"}                     forwarded to the peer, then closed without an answer
"POST /_control/clear" forgets every queued fault.

    python3 s3_sigv4_proxy.py --upstream PORT --access-key-id ID --secret KEY
                              [--region us-east-1] [--port-file FILE]
"""

import argparse
import hashlib
import hmac
import http.client
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTHORIZATION = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=(?P<key>[^/]+)/(?P<scope>[^,]+), ?"
    r"SignedHeaders=(?P<signed>[^,]+), ?Signature=(?P<signature>[0-9a-f]{64})$"
)
UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"
FAULTS = []  # queued faults, see the module's text
FAULTS_LOCK = threading.Lock()


def write_port(port_file, port):
    partial = port_file + ".partial"
    with open(partial, "w", encoding="ascii") as out:
        out.write(f"{port}\n")
    os.replace(partial, port_file)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # A reply's head and body go out in two writes; with Nagle's algorithm the
    # body would wait for the client's delayed acknowledgement (40 ms a request).
    disable_nagle_algorithm = True
    settings = None  # set by main

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def denial(self, why):
        body = (
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            f"<Error><Code>SignatureDoesNotMatch</Code><Message>{why}</Message></Error>"
        ).encode()
        self.send_response(403)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def verify(self, body):
        """None when the request is signed right, else why not."""
        s = self.settings
        match = AUTHORIZATION.match(self.headers.get("Authorization", ""))
        if not match:
            return "no SigV4 Authorization header"
        if match["key"] != s.access_key_id:
            return "unknown access key"
        amz_date = self.headers.get("x-amz-date", "")
        if match["scope"] != f"{amz_date[:8]}/{s.region}/s3/aws4_request":
            return "wrong credential scope"
        payload_hash = self.headers.get("x-amz-content-sha256", "")
        if payload_hash != UNSIGNED_PAYLOAD and payload_hash != hashlib.sha256(body).hexdigest():
            return "the payload hash differs from the body"
        signed = match["signed"].split(";")
        if "host" not in signed or "x-amz-date" not in signed or "x-amz-content-sha256" not in signed:
            return "a required header is not signed"
        headers = {}
        for name in signed:
            values = self.headers.get_all(name)
            if values is None:
                return f"the signed header {name} was not sent"
            headers[name] = ",".join(values)
        request = AWSRequest(method=self.command, url=f"http://{headers['host']}{self.path}", headers=headers, data=body)
        request.context["timestamp"] = amz_date
        auth = S3SigV4Auth(Credentials(s.access_key_id, s.secret), "s3", s.region)
        canonical_request = auth.canonical_request(request)
        expected = auth.signature(auth.string_to_sign(request, canonical_request), request)
        if not hmac.compare_digest(expected, match["signature"]):
            return "the signature differs"
        return None

    def reply_bytes(self, status, body, content_type="application/xml", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def control(self, body):
        with FAULTS_LOCK:
            if self.path == "/_control/clear":
                FAULTS.clear()
            else:
                fault = json.loads(body)
                fault.setdefault("times", 1)
                fault.setdefault("skip", 0)
                FAULTS.append(fault)
        self.reply_bytes(200, b"{}", "application/json")

    def take_fault(self):
        with FAULTS_LOCK:
            for fault in FAULTS:
                if fault.get("method", self.command) != self.command:
                    continue
                if fault["skip"] > 0:
                    fault["skip"] -= 1
                    return None
                fault["times"] -= 1
                if fault["times"] <= 0:
                    FAULTS.remove(fault)
                return fault
        return None

    def relay(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/_control/") and self.command == "POST":
            self.control(body)
            return
        why = self.verify(body)
        if why is not None:
            self.denial(why)
            return
        fault = self.take_fault()
        if fault is not None and "status" in fault:
            headers = [("Location", fault["location"])] if "location" in fault else []
            code = fault.get("code", None if headers else "InternalError")
            body = f"<Error><Code>{code}</Code><Message>injected</Message></Error>".encode() if code else b""
            self.reply_bytes(fault["status"], body, headers=headers)
            return
        if fault is not None and fault.get("cut"):
            self.forward(body, answer=True, cut=True)
            self.close_connection = True
            return
        if fault is not None and ("hold" in fault or fault.get("drop") == "before"):
            time.sleep(fault.get("hold", 0))
            self.close_connection = True
            return
        if fault is not None:  # dropped after the peer has acted
            self.forward(body)
            self.close_connection = True
            return
        self.forward(body, answer=True)

    def forward(self, body, answer=False, cut=False):
        upstream = http.client.HTTPConnection("127.0.0.1", self.settings.upstream, timeout=30)
        try:
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "content-length")}
            upstream.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for name, value in headers.items():
                upstream.putheader(name, value)
            if body or self.command in ("PUT", "POST"):
                upstream.putheader("Content-Length", str(len(body)))
            upstream.endheaders(body if body else None)
            reply = upstream.getresponse()
            reply_body = reply.read()
            if not answer:
                return
            self.send_response(reply.status)
            for name, value in reply.getheaders():
                if name.lower() not in ("connection", "transfer-encoding", "content-length", "server", "date"):
                    self.send_header(name, value)
            if self.command == "HEAD":
                self.send_header("Content-Length", reply.getheader("Content-Length", "0"))
            else:
                self.send_header("Content-Length", str(len(reply_body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(reply_body[: len(reply_body) // 2] if cut else reply_body)
        finally:
            upstream.close()

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = relay


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--access-key-id", required=True)
    parser.add_argument("--secret", required=True)
    parser.add_argument("--region", default="us-east-1")
    parser.add_argument("--port-file")
    Handler.settings = parser.parse_args()

    # A thread per connection: clients keep their connections open between
    # requests. The peer behind serves one request at a time all the same.
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    print(port, flush=True)
    if Handler.settings.port_file:
        write_port(Handler.settings.port_file, port)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
