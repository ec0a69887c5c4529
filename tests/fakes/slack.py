#!/usr/bin/env python3
"""A strict stand-in for the Slack Web API method chat.postMessage, for the
notification tests.

Serves, on 127.0.0.1 and a free port (printed on standard output, and written to
--port-file when given):

  POST /api/chat.postMessage   the method itself
  POST /_control/script        {"replies": [REPLY, ...]}  answers for the next posts, in order
  GET  /_control/requests      what was received: [{"body": {...}, "raw": "...", "problems": [...]}]
  POST /_control/reset         forget the received posts and the script

A post must carry "Authorization: Bearer {--token}" and a JSON Content-Type; its
body must be UTF-8 JSON whose keys are exactly channel, text and, optionally,
thread_ts, in that order, all texts. A post that breaks a rule is recorded with
its problems and answered 400 {"ok": false, "error": "invalid_request"}; a wrong
token is answered as Slack does, 401 {"ok": false, "error": "invalid_auth"}.

A REPLY is an object:
  {"json": {...}, "status": 200}   that JSON (status 200 by default)
  {"body": "text", "status": 502}  a body that is not JSON
  {"hang": seconds}                read the post, answer nothing for that long, then close
  {"delay": seconds, ...}          wait before giving one of the answers above
Without a script a post is answered {"ok": true, "ts": "<n>.000100"}, n counting from 1.
"""

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATH = "/api/chat.postMessage"


class State:
    def __init__(self, token):
        self.token = token
        self.lock = threading.Lock()
        self.script = []
        self.requests = []
        self.posted = 0


def check_body(raw):
    """The parsed body and the rules it breaks."""
    problems = []
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return None, ["body is not UTF-8"]
    try:
        body = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    except ValueError as e:
        return None, [f"body is not JSON: {e}"]
    if not isinstance(body, list):
        return None, ["body is not a JSON object"]
    keys = [k for k, _ in body]
    if keys not in (["channel", "text"], ["channel", "text", "thread_ts"]):
        problems.append(f"body keys {keys}")
    for k, v in body:
        if not isinstance(v, str):
            problems.append(f"{k} is not a text")
    return dict(body), problems


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, value):
        self.send_text(status, json.dumps(value), "application/json; charset=utf-8")

    def send_text(self, status, text, content_type):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length)

    def do_GET(self):
        state = self.server.state
        if self.path == "/_control/requests":
            with state.lock:
                self.send_json(200, state.requests)
            return
        self.read_body()
        self.record(None, "", [f"method GET on {self.path}"])
        self.send_json(405, {"ok": False, "error": "method_not_allowed"})

    def record(self, body, raw, problems):
        with self.server.state.lock:
            self.server.state.requests.append({"body": body, "raw": raw, "problems": problems})

    def do_POST(self):
        state = self.server.state
        raw = self.read_body()
        if self.path == "/_control/script":
            with state.lock:
                state.script.extend(json.loads(raw)["replies"])
            self.send_json(200, {})
            return
        if self.path == "/_control/reset":
            with state.lock:
                state.script.clear()
                state.requests.clear()
            self.send_json(200, {})
            return
        problems = []
        if self.path != PATH:
            problems.append(f"path {self.path}")
        content_type = self.headers.get("Content-Type", "")
        if content_type.split(";")[0].strip().lower() != "application/json":
            problems.append(f"content type {content_type!r}")
        body, body_problems = check_body(raw)
        problems += body_problems
        self.record(body, raw.decode("utf-8", "replace"), problems)
        if self.headers.get("Authorization") != f"Bearer {state.token}":
            self.send_json(401, {"ok": False, "error": "invalid_auth"})
            return
        if problems:
            self.send_json(400, {"ok": False, "error": "invalid_request"})
            return
        with state.lock:
            reply = state.script.pop(0) if state.script else None
            state.posted += 1
            n = state.posted
        if reply is None:
            self.send_json(200, {"ok": True, "ts": f"{n}.000100"})
            return
        if "delay" in reply:
            time.sleep(reply["delay"])
        if "hang" in reply:
            time.sleep(reply["hang"])
            self.close_connection = True
            return
        if "json" in reply:
            self.send_json(reply.get("status", 200), reply["json"])
        else:
            self.send_text(reply.get("status", 200), reply.get("body", ""), "text/html")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.token)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print(port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
