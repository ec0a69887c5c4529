#!/usr/bin/env python3
"""A strict stand-in for the Google Cloud Storage JSON API, for the client tests.

Serves, on 127.0.0.1 and a free port (printed on standard output, and written to
--port-file when given):

  POST   /upload/storage/v1/b/{bucket}/o?uploadType=media&name=N[&ifGenerationMatch=G]
  GET    /storage/v1/b/{bucket}/o/{object}[?alt=media][&ifGenerationMatch=G]
  DELETE /storage/v1/b/{bucket}/o/{object}[?ifGenerationMatch=G]
  GET    /storage/v1/b/{bucket}/o?prefix=P&delimiter=D[&pageToken=T][&maxResults=M]
  POST   /_control/fault   {"status": 503, "times": 1} or {"drop": 1}; see below

The object is one path segment (a "/" in its name is sent as %2F). Unknown
query parameters, unknown paths and methods are refused with 400 or 404, so a
client that spells a request wrongly fails instead of passing by luck.
Generations come from one counter; every change of the store happens under one
lock, so of two creators exactly one wins. With --bucket B (repeatable) only
those buckets exist: a request naming another is answered 404 notFound "The
specified bucket does not exist." as the service does; without it every
bucket exists. Listings answer at most 2 entries a
page unless maxResults says otherwise. --no-generation-header leaves
x-goog-generation out of media answers. With --token T every request except the
control one must carry "Authorization: Bearer T" (401 otherwise).

Faults are met by the next requests in the order queued, each fault "times"
times (default 1), only by requests of its "method" when one is given, and
only after "skip" such requests have passed:
  {"status": 503, "reason": "backendError"}  answered with that status and reason
  {"status": 302, "location": URL}           a redirect: that status, a Location header, no body
  {"cut": true}                              carried out, then the answer cut off half-way
                                             through its body
  {"drop": N}                                N requests read, then the connection closed unanswered
  {"drop": N, "after": true}                 N requests carried out, then closed unanswered
  {"hold": 2.0}                              no answer for that many seconds, then closed
  {"clear": true}                            every queued fault forgotten
"""

import argparse
import base64
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_PAGE_SIZE = 2


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.objects = {}  # (bucket, name) -> (generation, body)
        self.generation = 1000
        self.faults = []  # dicts as the control request gives them, see the module's text

    def next_generation(self):
        self.generation += 1
        return self.generation


class Refusal(Exception):
    def __init__(self, code, reason, message):
        super().__init__(message)
        self.code = code
        self.reason = reason
        self.message = message


def not_found(what):
    return Refusal(404, "notFound", f"No such object: {what}")


def condition_not_met():
    return Refusal(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.")


def parse_query(query):
    params = {}
    for part in query.split("&") if query else []:
        key, sep, value = part.partition("=")
        if not sep:
            raise Refusal(400, "invalid", f"query parameter without a value: {key}")
        key = urllib.parse.unquote(key, errors="strict")
        if key in params:
            raise Refusal(400, "invalid", f"query parameter given twice: {key}")
        # A "+" is a space in a query, as form decoding has it.
        params[key] = urllib.parse.unquote_plus(value, errors="strict")
    return params


def check_params(params, allowed):
    for key in params:
        if key not in allowed:
            raise Refusal(400, "invalid", f"unknown query parameter: {key}")


def generation_param(params):
    if "ifGenerationMatch" not in params:
        return None
    text = params["ifGenerationMatch"]
    if not text.isdigit():
        raise Refusal(400, "invalid", f"invalid ifGenerationMatch: {text}")
    return int(text)


def metadata(bucket, name, generation, body):
    return {
        "kind": "storage#object",
        "name": name,
        "bucket": bucket,
        "generation": str(generation),
        "metageneration": "1",
        "size": str(len(body)),
        "contentType": "application/octet-stream",
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "gcs-stand-in"
    disable_nagle_algorithm = True
    swallow = False  # set per request: leave the answer unsent
    cut = False  # set per request: send half the answer's body, then close

    def log_message(self, format, *args):  # quiet
        pass

    # ------------------------------------------------------------ plumbing

    def read_body(self):
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        return self.rfile.read(int(length)) if length else b""

    def reply(self, code, body=b"", content_type="application/json", headers=()):
        if self.swallow:
            self.close_connection = True
            return
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.cut:
            self.wfile.write(body[: len(body) // 2])
            self.close_connection = True
        elif self.command != "HEAD":
            self.wfile.write(body)

    def reply_json(self, code, value):
        self.reply(code, json.dumps(value).encode())

    def refuse(self, refusal):
        self.reply_json(refusal.code, {
            "error": {
                "code": refusal.code,
                "message": refusal.message,
                "errors": [{"domain": "global", "reason": refusal.reason, "message": refusal.message}],
            }
        })

    def handle_any(self):
        body = self.read_body()
        raw_path, _, query = self.path.partition("?")
        store = self.server.store
        if raw_path == "/_control/fault" and self.command == "POST":
            self.control(store, json.loads(body or b"{}"))
            return
        fault = self.take_fault(store)
        if fault is not None and "location" in fault:
            self.reply(fault["status"], headers=[("Location", fault["location"])])
            return
        if fault is not None and "status" in fault:
            self.refuse(Refusal(fault["status"], fault.get("reason", "backendError"), "injected failure"))
            return
        self.cut = fault is not None and bool(fault.get("cut"))
        if fault is not None and not fault.get("after") and not self.cut:
            time.sleep(fault.get("hold", 0))
            self.close_connection = True
            return
        self.swallow = fault is not None and not self.cut  # carried out, then left unanswered
        try:
            token = self.server.token
            if token is not None and self.headers.get("Authorization") != f"Bearer {token}":
                raise Refusal(401, "required", "Anonymous caller does not have storage.objects access.")
            self.route(store, raw_path, parse_query(query), body)
        except Refusal as refusal:
            self.refuse(refusal)
        except UnicodeDecodeError:
            self.refuse(Refusal(400, "invalid", "the request is not valid UTF-8 once decoded"))

    def control(self, store, fault):
        if fault.get("clear"):
            with store.lock:
                store.faults.clear()
            self.reply_json(200, {})
            return
        if "drop" in fault:
            fault["times"] = int(fault.pop("drop"))
        fault.setdefault("times", 1)
        fault.setdefault("skip", 0)
        with store.lock:
            store.faults.append(fault)
        self.reply_json(200, {})

    def take_fault(self, store):
        with store.lock:
            for fault in store.faults:
                if fault.get("method", self.command) != self.command:
                    continue
                if fault["skip"] > 0:
                    fault["skip"] -= 1
                    return None
                fault["times"] -= 1
                if fault["times"] <= 0:
                    store.faults.remove(fault)
                return fault
        return None

    # ------------------------------------------------------------ the API

    def check_bucket(self, bucket):
        buckets = self.server.buckets
        if buckets is not None and bucket not in buckets:
            raise Refusal(404, "notFound", "The specified bucket does not exist.")

    def route(self, store, raw_path, params, body):
        parts = raw_path.split("/")
        # ["", "upload", "storage", "v1", "b", bucket, "o"]
        if (len(parts) == 7 and parts[1:5] == ["upload", "storage", "v1", "b"] and parts[6] == "o"
                and self.command == "POST"):
            bucket = urllib.parse.unquote(parts[5], errors="strict")
            self.check_bucket(bucket)
            return self.upload(store, bucket, params, body)
        # ["", "storage", "v1", "b", bucket, "o"(, object)]
        if len(parts) in (6, 7) and parts[1:4] == ["storage", "v1", "b"] and parts[5] == "o":
            bucket = urllib.parse.unquote(parts[4], errors="strict")
            self.check_bucket(bucket)
            if len(parts) == 6:
                if self.command != "GET":
                    raise Refusal(405, "invalid", "method not allowed")
                return self.listing(store, bucket, params)
            if not parts[6]:
                raise Refusal(400, "invalid", "empty object name")
            name = urllib.parse.unquote(parts[6], errors="strict")
            if self.command == "GET":
                return self.get(store, bucket, name, params)
            if self.command == "DELETE":
                return self.delete(store, bucket, name, params)
            raise Refusal(405, "invalid", "method not allowed")
        raise Refusal(404, "notFound", f"no such endpoint: {self.command} {raw_path}")

    def upload(self, store, bucket, params, body):
        check_params(params, {"uploadType", "name", "ifGenerationMatch"})
        if params.get("uploadType") != "media":
            raise Refusal(400, "invalid", "uploadType must be media")
        name = params.get("name")
        if not name:
            raise Refusal(400, "required", "name is required")
        match = generation_param(params)
        with store.lock:
            current = store.objects.get((bucket, name))
            if match is not None:
                if match == 0 and current is not None:
                    raise condition_not_met()
                if match != 0 and (current is None or current[0] != match):
                    raise condition_not_met()
            generation = store.next_generation()
            store.objects[(bucket, name)] = (generation, body)
        self.reply_json(200, metadata(bucket, name, generation, body))

    def get(self, store, bucket, name, params):
        check_params(params, {"alt", "ifGenerationMatch"})
        alt = params.get("alt", "json")
        if alt not in ("json", "media"):
            raise Refusal(400, "invalid", f"invalid alt: {alt}")
        match = generation_param(params)
        with store.lock:
            current = store.objects.get((bucket, name))
        if current is None:
            raise not_found(name)
        generation, body = current
        if match is not None and match != generation:
            raise condition_not_met()
        if alt == "media":
            headers = [] if self.server.hide_generation else [("x-goog-generation", str(generation))]
            self.reply(200, body, "application/octet-stream", headers)
        else:
            self.reply_json(200, metadata(bucket, name, generation, body))

    def delete(self, store, bucket, name, params):
        check_params(params, {"ifGenerationMatch"})
        match = generation_param(params)
        with store.lock:
            current = store.objects.get((bucket, name))
            if current is None:
                raise not_found(name)
            if match is not None and match != current[0]:
                raise condition_not_met()
            del store.objects[(bucket, name)]
        self.reply(204)

    def listing(self, store, bucket, params):
        check_params(params, {"prefix", "delimiter", "pageToken", "maxResults"})
        prefix = params.get("prefix", "")
        delimiter = params.get("delimiter")
        page_size = DEFAULT_PAGE_SIZE
        if "maxResults" in params:
            if not params["maxResults"].isdigit() or int(params["maxResults"]) == 0:
                raise Refusal(400, "invalid", "invalid maxResults")
            page_size = int(params["maxResults"])
        after = None
        if "pageToken" in params:
            try:
                after = base64.urlsafe_b64decode(params["pageToken"].encode()).decode()
            except ValueError:
                raise Refusal(400, "invalid", "invalid pageToken")
        with store.lock:
            snapshot = {n: v for (b, n), v in store.objects.items() if b == bucket and n.startswith(prefix)}
        names = sorted(snapshot)
        entries = []  # (sort key, is_prefix)
        seen_prefixes = set()
        for n in names:
            rest = n[len(prefix):]
            if delimiter and delimiter in rest:
                p = prefix + rest[: rest.index(delimiter) + len(delimiter)]
                if p not in seen_prefixes:
                    seen_prefixes.add(p)
                    entries.append((p, True))
            else:
                entries.append((n, False))
        entries.sort()
        if after is not None:
            entries = [e for e in entries if e[0] > after]
        page, more = entries[:page_size], len(entries) > page_size
        answer = {"kind": "storage#objects"}
        items = [metadata(bucket, n, *snapshot[n]) for n, is_prefix in page if not is_prefix]
        if items:
            answer["items"] = items
        prefixes = [n for n, is_prefix in page if is_prefix]
        if prefixes:
            answer["prefixes"] = prefixes
        if more:
            answer["nextPageToken"] = base64.urlsafe_b64encode(page[-1][0].encode()).decode()
        self.reply_json(200, answer)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token", default=None)
    parser.add_argument("--port-file", default=None)
    parser.add_argument("--bucket", action="append", default=None,
                        help="a bucket that exists (repeatable); without it every bucket exists")
    parser.add_argument("--no-generation-header", action="store_true",
                        help="answer media GETs without x-goog-generation")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.request_queue_size = 128
    server.store = Store()
    server.token = args.token
    server.buckets = set(args.bucket) if args.bucket else None
    server.hide_generation = args.no_generation_header
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(args.port_file + ".tmp", args.port_file)
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
