"""An S3 peer that is always unavailable: every request is answered 503
SlowDown, or, when its path holds "/drop/", the connection is closed without
an answer; either way it is counted. "GET /__count" answers the count so far
and resets it. Every connection is closed after one request, so that no
client resends a request on a fresh connection by itself (libcurl does when
a reused connection closes without an answer): the count is the client's own
attempts.

    python3 s3_unavailable.py [--port-file FILE]
"""

import argparse
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COUNT = 0
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def answer(self):
        global COUNT
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length:
            self.rfile.read(length)
        with LOCK:
            if self.path == "/__count":
                status, body, COUNT = 200, str(COUNT).encode(), 0
            else:
                COUNT += 1
                if "/drop/" in self.path:
                    self.close_connection = True
                    return
                status, body = 503, b"<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"
        self.close_connection = True
        self.send_response(status)
        self.send_header("Connection", "close")
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    print(port, flush=True)
    if args.port_file:
        partial = args.port_file + ".partial"
        with open(partial, "w", encoding="ascii") as out:
            out.write(f"{port}\n")
        os.replace(partial, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
