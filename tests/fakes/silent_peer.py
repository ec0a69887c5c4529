#!/usr/bin/env python3
"""A warehouse peer that stops answering: it accepts every connection, reads
the request, and then holds it without a reply for as long as it runs.

Serves on 127.0.0.1 and a free port (written to --port-file). What it does
answer, by --answers:

  silent    nothing at all.
  token     an OAuth token grant (POST /token) with a token; everything else is held.
  running   the token grant, and a submitted query as still running: BigQuery's
            jobs.query (POST .../queries) with `jobComplete` false and a job
            reference, Snowflake's POST /api/v2/statements with 202 and a
            statement handle. The polls that follow are held.

GET /_control/stats answers {"held": N, "answered": M, "paths": [...]}: the
requests held and answered so far, and the paths of all of them in order.
"""

import argparse
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STOP = threading.Event()
LOCK = threading.Lock()
STATS = {"held": 0, "answered": 0, "paths": []}


def answer_for(mode, method, path):
    """(status, body) for a request this mode answers, else None."""
    if mode in ("token", "running") and method == "POST" and path == "/token":
        return 200, {"access_token": "silent-peer-token", "expires_in": 3600, "token_type": "Bearer"}
    if mode == "running" and method == "POST" and path.startswith("/bigquery/v2/projects/") \
            and path.endswith("/queries"):
        project = path.split("/")[4]
        return 200, {"kind": "bigquery#queryResponse", "jobComplete": False,
                     "jobReference": {"projectId": project, "jobId": "job-held", "location": "EU"}}
    if mode == "running" and method == "POST" and path == "/api/v2/statements":
        return 202, {"code": "333334", "message": "Asynchronous execution in progress.",
                     "statementHandle": "01b2c3d4-0000-0000-0000-000000000001",
                     "statementStatusUrl": "/api/v2/statements/01b2c3d4-0000-0000-0000-000000000001"}
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    mode = "silent"

    def log_message(self, *args):
        pass

    def handle_any(self):
        path = self.path.split("?", 1)[0]
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if self.command == "GET" and path == "/_control/stats":
            with LOCK:
                return self.reply(200, dict(STATS))
        answer = answer_for(self.mode, self.command, path)
        with LOCK:
            STATS["paths"].append(f"{self.command} {path}")
            STATS["answered" if answer else "held"] += 1
        if answer:
            return self.reply(*answer)
        STOP.wait()
        self.close_connection = True

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--answers", choices=["silent", "token", "running"], default="silent")
    args = parser.parse_args()
    Handler.mode = args.answers
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
    try:
        server.serve_forever()
    finally:
        STOP.set()


if __name__ == "__main__":
    main()
