"""An S3 peer for the object-store client tests: moto's S3 served one request
at a time on 127.0.0.1.

moto checks conditional writes (If-None-Match, If-Match) and then writes in two
steps; served by one thread, those steps can never interleave with another
request's, so create-only puts stay atomic between concurrent clients.

    python3 moto_serial.py [--port-file FILE]

Prints the port it listens on (and writes it to FILE when given), then serves
until killed.
"""

import argparse
import os
import sys
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

from moto.server import create_backend_app


class QuietHandler(WSGIRequestHandler):
    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def get_environ(self):
        # moto percent-decodes the key once more after the server has decoded
        # the path, so "a%2520b" would become "a b" where S3 keeps "a%20b". It
        # gets the path as sent, and decodes it once, as S3 does.
        environ = super().get_environ()
        environ["PATH_INFO"] = self.path.split("?", 1)[0]
        return environ


def write_port(port_file, port):
    # Written whole under another name, then renamed: a reader never sees half of it.
    partial = port_file + ".partial"
    with open(partial, "w", encoding="ascii") as out:
        out.write(f"{port}\n")
    os.replace(partial, port_file)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file")
    args = parser.parse_args()

    app = create_backend_app("s3")
    server = make_server("127.0.0.1", 0, app, server_class=WSGIServer, handler_class=QuietHandler)
    port = server.server_address[1]
    print(port, flush=True)
    if args.port_file:
        write_port(args.port_file, port)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
