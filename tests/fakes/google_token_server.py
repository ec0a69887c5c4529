#!/usr/bin/env python3
"""A strict local stand-in for Google's OAuth 2.0 token endpoint and for the
token path of the compute metadata server.

Serves, on 127.0.0.1 and a free port (printed on standard output, and written to
--port-file when given):

  POST {any path}   the token endpoint. Its token URI is "http://127.0.0.1:{port}{path}".
      JWT bearer grant: the form is exactly grant_type, assertion (in this order),
      grant_type "urn:ietf:params:oauth:grant-type:jwt-bearer". The assertion's
      header is exactly {"alg":"RS256","typ":"JWT"} (no key id); its claims are
      exactly iss, scope, aud, exp, iat in this order; exp - iat == 3600; aud is
      this endpoint's token URI; the signature verifies (PyJWT) with the public
      key of the service account named by iss; the scope is the expected one.
      Refresh-token grant: the form is exactly client_id, client_secret,
      refresh_token, grant_type (in this order), grant_type "refresh_token",
      and the three values those of a configured user.
      Either way the content type is application/x-www-form-urlencoded.
      A request that breaks a rule gets 400 {"error":"invalid_grant",...} and is
      recorded under "rejections".
  GET /computeMetadata/v1/instance/service-accounts/default/token
      the metadata server's token, only with "Metadata-Flavor: Google".
  POST /_control/fault   {"status": 401|429|..., "times": n} answers the next n
      token requests with that status; {"no_access_token": n} answers them 200
      with a JSON object lacking access_token.
  GET /_control/stats    {"requests": n, "grants": {"jwt_bearer": n, "refresh_token": n,
      "metadata": n}, "rejections": [texts]}.

Every good answer is {"access_token": ..., "expires_in": ..., "token_type": "Bearer"}.

The configuration (--config, a JSON file):
  {"scope": "https://...",                       # the expected scope (any when absent)
   "expires_in": 3599,
   "service_accounts": {"sa@x.iam.gserviceaccount.com": {"public_key": PEM, "access_token": "..."}},
   "users": [{"client_id": ..., "client_secret": ..., "refresh_token": ..., "access_token": ...}],
   "metadata_token": "..."}
"""
import argparse
import base64
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt

JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
METADATA_PATH = "/computeMetadata/v1/instance/service-accounts/default/token"
CLAIM_ORDER = ["iss", "scope", "aud", "exp", "iat"]


class Rejected(Exception):
    pass


def b64url_json_pairs(segment):
    padded = segment + "=" * (-len(segment) % 4)
    return json.loads(base64.urlsafe_b64decode(padded), object_pairs_hook=lambda pairs: pairs)


def form_pairs(body, content_type):
    if content_type != "application/x-www-form-urlencoded":
        raise Rejected(f"content type {content_type!r}")
    try:
        return urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True, strict_parsing=True)
    except (UnicodeDecodeError, ValueError) as e:
        raise Rejected(f"unreadable form: {e}")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def token_reply(self, token):
        state = self.server
        with state.lock:
            if state.fault_times > 0:
                state.fault_times -= 1
                status = state.fault_status
            else:
                status = 200
            if state.missing_times > 0:
                state.missing_times -= 1
                missing = True
            else:
                missing = False
        if status != 200:
            return self.reply(status, {"error": "fault", "error_description": f"injected {status}"})
        if missing:
            return self.reply(200, {"token_type": "Bearer", "expires_in": state.config.get("expires_in", 3599)})
        self.reply(200, {"access_token": token, "expires_in": state.config.get("expires_in", 3599),
                         "token_type": "Bearer"})

    def reject(self, reason):
        with self.server.lock:
            self.server.rejections.append(reason)
        self.reply(400, {"error": "invalid_grant", "error_description": reason})

    def count(self, grant):
        with self.server.lock:
            self.server.requests += 1
            if grant:
                self.server.grants[grant] += 1

    def do_GET(self):
        if self.path == "/_control/stats":
            with self.server.lock:
                doc = {"requests": self.server.requests, "grants": dict(self.server.grants),
                       "rejections": list(self.server.rejections)}
            return self.reply(200, doc)
        if self.path == METADATA_PATH:
            self.count("metadata")
            if self.headers.get("Metadata-Flavor") != "Google":
                return self.reject("metadata request without Metadata-Flavor: Google")
            token = self.server.config.get("metadata_token")
            if token is None:
                return self.reply(404, {"error": "no metadata token configured"})
            return self.token_reply(token)
        self.count(None)
        self.reply(404, {"error": "not found"})

    def do_POST(self):
        body = self.body()
        if self.path == "/_control/fault":
            doc = json.loads(body)
            with self.server.lock:
                if "status" in doc:
                    self.server.fault_status = int(doc["status"])
                    self.server.fault_times = int(doc.get("times", 1))
                if "no_access_token" in doc:
                    self.server.missing_times = int(doc["no_access_token"])
            return self.reply(200, {})
        try:
            pairs = form_pairs(body, self.headers.get("Content-Type"))
            names = [name for name, _ in pairs]
            if names and names[0] == "grant_type":
                self.count("jwt_bearer")
                token = self.jwt_bearer(pairs)
            else:
                self.count("refresh_token")
                token = self.refresh(pairs)
        except Rejected as e:
            return self.reject(str(e))
        self.token_reply(token)

    def jwt_bearer(self, pairs):
        if [name for name, _ in pairs] != ["grant_type", "assertion"]:
            raise Rejected(f"jwt bearer form fields {[n for n, _ in pairs]}")
        if pairs[0][1] != JWT_BEARER:
            raise Rejected(f"grant_type {pairs[0][1]!r}")
        assertion = pairs[1][1]
        parts = assertion.split(".")
        if len(parts) != 3:
            raise Rejected("the assertion is not a compact JWT")
        try:
            header = b64url_json_pairs(parts[0])
            claims = b64url_json_pairs(parts[1])
        except ValueError as e:
            raise Rejected(f"unreadable assertion: {e}")
        if header != [("alg", "RS256"), ("typ", "JWT")]:
            raise Rejected(f"assertion header {header}")
        if [k for k, _ in claims] != CLAIM_ORDER:
            raise Rejected(f"claims {[k for k, _ in claims]}")
        claims = dict(claims)
        token_uri = f"http://127.0.0.1:{self.server.server_address[1]}{self.path}"
        if claims["aud"] != token_uri:
            raise Rejected(f"aud {claims['aud']!r} is not {token_uri!r}")
        for key in ("exp", "iat"):
            if not isinstance(claims[key], int) or isinstance(claims[key], bool) or claims[key] < 0:
                raise Rejected(f"{key} is not an unsigned whole number")
        if claims["exp"] - claims["iat"] != 3600:
            raise Rejected(f"exp - iat = {claims['exp'] - claims['iat']}")
        expected_scope = self.server.config.get("scope")
        if expected_scope is not None and claims["scope"] != expected_scope:
            raise Rejected(f"scope {claims['scope']!r}")
        account = self.server.config.get("service_accounts", {}).get(claims["iss"])
        if account is None:
            raise Rejected(f"unknown service account {claims['iss']!r}")
        try:
            jwt.decode(assertion, account["public_key"], algorithms=["RS256"], audience=token_uri,
                       options={"require": CLAIM_ORDER}, leeway=5)
        except jwt.PyJWTError as e:
            raise Rejected(f"assertion does not verify: {type(e).__name__}")
        return account["access_token"]

    def refresh(self, pairs):
        names = [name for name, _ in pairs]
        if names != ["client_id", "client_secret", "refresh_token", "grant_type"]:
            raise Rejected(f"refresh form fields {names}")
        values = dict(pairs)
        if values["grant_type"] != "refresh_token":
            raise Rejected(f"grant_type {values['grant_type']!r}")
        for user in self.server.config.get("users", []):
            if all(user[k] == values[k] for k in ("client_id", "client_secret", "refresh_token")):
                return user["access_token"]
        raise Rejected("unknown client or refresh token")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--port-file", default=None)
    args = parser.parse_args()
    with open(args.config) as f:
        config = json.load(f)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.config = config
    server.lock = threading.Lock()
    server.requests = 0
    server.grants = {"jwt_bearer": 0, "refresh_token": 0, "metadata": 0}
    server.rejections = []
    server.fault_status, server.fault_times, server.missing_times = 200, 0, 0
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(args.port_file + ".tmp", args.port_file)
    print(port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
