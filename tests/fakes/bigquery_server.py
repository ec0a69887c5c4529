#!/usr/bin/env python3
"""A strict stand-in for the BigQuery REST API (v2), for the connection tests.

Serves, on 127.0.0.1 and a free port (printed on standard output, and written to
--port-file when given):

  POST /bigquery/v2/projects/{p}/queries                        jobs.query
  GET  /bigquery/v2/projects/{p}/queries/{job}?location=L       jobs.getQueryResults
  POST /upload/bigquery/v2/projects/{p}/jobs?uploadType=multipart   load job
  GET  /bigquery/v2/projects/{p}/jobs/{job}?location=L          jobs.get
  POST /token                     an OAuth refresh-token grant (form keys in order)
  POST /_control/config           behaviour of the next requests (see Control)
  POST /_control/seed             {"datasets": [..], "sql": [..]} raw SQLite statements
  GET  /_control/stats            request counts and the last bodies seen
  GET  /_control/table?dataset=D&table=T   the raw lines a load stored in a table
  GET  /_control/rows?dataset=D&table=T    every row of a table, as JSON objects

Every API request must carry "Authorization: Bearer {--token}" (401 otherwise).
A jobs.query body must hold exactly `query` (text), `useLegacySql` (false),
`defaultDataset` ({`projectId`, `datasetId`} texts, in that order), then
optionally `timeoutMs` (a whole number below 2^32), in that order; anything else
is refused with 400. Queries run on SQLite after their GoogleSQL literals and
quoted names are unescaped by GoogleSQL's rules; a dataset is an attached
database, `ds`.INFORMATION_SCHEMA.PARTITIONS its table `__partitions`,
`p`.`ds`.INFORMATION_SCHEMA.TABLES its table `__tables`; the jobs of a region
are the main database's table "jobs:{project}:region-{R}" and their labels
`__labels` (see three_part_path). Cells come
back as BigQuery writes them: every value a string (REAL values in Java's
Double.toString form, so a timestamp 1714555800 is "1.7145558E9"), NULL as null.

A MERGE of the one form the log export sends (MERGE `ds.t` T USING `ds.s` S ON
T.`k` = S.`k` AND ... WHEN NOT MATCHED THEN INSERT ROW) inserts the source rows
whose keys are not in the target, by column name. `events` in the stats lists,
in order, "load RUNNING"/"load DONE" for each load reply and load poll, and
"query: {sql}" for each statement run.

The multipart body of a load is parsed byte for byte against the one layout the
client must send; the file's lines must each be a JSON object; the table is
replaced by them (WRITE_TRUNCATE), its raw lines kept for /_control/table. The
load's configuration carries either `autodetect` true (the columns then those
of the rows) or an explicit `schema` of NULLABLE STRING, INTEGER, TIMESTAMP and
DATE fields, which every row must fit as BigQuery's JSON load requires (no key
outside it, each value of its field's type; a TIMESTAMP is stored as the
instant it names, in seconds since the epoch); the table's columns are then the
schema's, in its order.
"""

import argparse
import datetime
import json
import math
import re
import sqlite3
import sys
import threading
import time
import urllib.parse
from decimal import Decimal
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Control keys (POST /_control/config, merged into the current settings):
#   incomplete_polls: N   the next query answers jobComplete false, then N-1 more polls do
#   load_running_polls: N the next load answers RUNNING, then N-1 more jobs.get do
#   load_error: "msg"     the next load ends with this errorResult
#   dml_errors: [..]      the next statement's reply carries these `errors` messages
#   faults: [{"status": 429, "on": "poll"|"query"|"load"|"any", "retry_after": "1"}]
#                         answered in order, one request each; {"slow": seconds, "on": ...}
#                         answers that request normally after the wait; {"oversize": true, "on": ...}
#                         answers 200 with a JSON body one byte over 10 MiB
#   delay: seconds        every API reply waits this long first
DEFAULTS = {
    "incomplete_polls": 0,
    "load_running_polls": 0,
    "load_error": None,
    "dml_errors": None,
    "faults": [],
    "delay": 0.0,
}


def java_double(x):
    """Java's Double.toString, as BigQuery writes FLOAT64 and TIMESTAMP cells."""
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "Infinity" if x > 0 else "-Infinity"
    if x == 0:
        return "0.0"
    sign = "-" if x < 0 else ""
    x = abs(x)
    digits, exponent = shortest_digits(x)
    if 1e-3 <= x < 1e7:
        text = format(Decimal(repr(x)), "f")
        if "." not in text:
            text += ".0"
        return sign + text
    mantissa = digits[0] + "." + (digits[1:] or "0")
    return f"{sign}{mantissa}E{exponent}"


def shortest_digits(x):
    d = Decimal(repr(x)).normalize()
    sign, digits, exp = d.as_tuple()
    text = "".join(map(str, digits))
    return text, len(text) - 1 + exp


# ------------------------------------------------------------------ GoogleSQL

ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v",
           "\\": "\\", "?": "?", '"': '"', "'": "'", "`": "`"}


class SqlError(Exception):
    pass


def unescape(body):
    """The value of a quoted body by GoogleSQL's escape rules."""
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(body):
            raise SqlError("trailing backslash")
        e = body[i + 1]
        if e in ESCAPES:
            out.append(ESCAPES[e])
            i += 2
        elif e in "xX":
            out.append(chr(int(body[i + 2:i + 4], 16)))
            i += 4
        elif e == "u":
            out.append(chr(int(body[i + 2:i + 6], 16)))
            i += 6
        elif e == "U":
            out.append(chr(int(body[i + 2:i + 10], 16)))
            i += 10
        elif e in "01234567":
            out.append(chr(int(body[i + 1:i + 4], 8)))
            i += 4
        else:
            raise SqlError(f"illegal escape sequence: \\{e}")
    return "".join(out)


def quoted_end(sql, start, close, single_line):
    i = start
    while i < len(sql):
        if sql[i] == "\\":
            i += 2
            continue
        if sql.startswith(close, i):
            return i
        if single_line and sql[i] in "\r\n":
            raise SqlError("unterminated quoted text")
        i += 1
    raise SqlError("unterminated quoted text")


def tokenize(sql):
    """(kind, value) pairs: 'lit' (unescaped text), 'name' (unescaped path), 'sym', 'word'."""
    tokens = []
    i = 0
    while i < len(sql):
        c = sql[i]
        if c.isspace():
            i += 1
        elif sql.startswith("--", i) or c == "#":
            j = sql.find("\n", i)
            i = len(sql) if j < 0 else j
        elif sql.startswith("/*", i):
            j = sql.find("*/", i + 2)
            if j < 0:
                raise SqlError("unterminated comment")
            i = j + 2
        elif c in "'\"":
            triple = sql.startswith(c * 3, i)
            close = c * 3 if triple else c
            j = quoted_end(sql, i + len(close), close, not triple)
            tokens.append(("lit", unescape(sql[i + len(close):j])))
            i = j + len(close)
        elif c == "`":
            j = quoted_end(sql, i + 1, "`", True)
            tokens.append(("name", unescape(sql[i + 1:j])))
            i = j + 1
        elif c.isalnum() or c == "_":
            j = i
            while j < len(sql) and (sql[j].isalnum() or sql[j] in "_"):
                j += 1
            tokens.append(("word", sql[i:j]))
            i = j
        else:
            tokens.append(("sym", c))
            i += 1
    return tokens


def sqlite_name(name):
    return '"' + name.replace('"', '""') + '"'


MERGE_FORM = re.compile(r"MERGE `((?:[^`\\]|\\.)*)` T USING `((?:[^`\\]|\\.)*)` S ON (.*) "
                        r"WHEN NOT MATCHED THEN INSERT ROW", re.S)


def merge_to_sqlite(sql, db):
    """The SQLite text of the export's MERGE, or None for any other statement."""
    m = MERGE_FORM.fullmatch(sql)
    if not m:
        return None
    target, source = (re.sub(r"\\(.)", r"\1", g) for g in m.group(1, 2))
    (tds, tt), (sds, st) = target.rsplit(".", 1), source.rsplit(".", 1)
    keys = re.findall(r"T\.`(\w+)` = S\.`\1`", m.group(3))
    if " AND ".join(f"T.`{k}` = S.`{k}`" for k in keys) != m.group(3):
        raise SqlError(f"bad MERGE condition {m.group(3)}")
    columns = [r[1] for r in db.execute(f"PRAGMA {sqlite_name(tds)}.table_info({sqlite_name(tt)})")]
    if not columns:
        raise SqlError(f"Not found: Table {target}")
    t, s = f"{sqlite_name(tds)}.{sqlite_name(tt)}", f"{sqlite_name(sds)}.{sqlite_name(st)}"
    cond = " AND ".join(f"T.{sqlite_name(k)} IS S.{sqlite_name(k)}" for k in keys)
    return (f"INSERT INTO {t} ({', '.join(sqlite_name(c) for c in columns)}) "
            f"SELECT {', '.join('S.' + sqlite_name(c) for c in columns)} FROM {s} AS S "
            f"WHERE NOT EXISTS (SELECT 1 FROM {t} AS T WHERE {cond})"), True


JOBS_TAIL = [("sym", "."), ("word", "INFORMATION_SCHEMA"), ("sym", "."), ("word", "JOBS_BY_PROJECT"),
             ("sym", ","), ("word", "UNNEST"), ("sym", "("), ("word", "labels"), ("sym", ")"), ("word", "AS"),
             ("word", "l")]
TABLES_TAIL = [("sym", "."), ("word", "INFORMATION_SCHEMA"), ("sym", "."), ("word", "TABLES")]


def three_part_path(tokens, i):
    """Names written as `project`.`dataset`.x, and the SQLite text that stands for them:
    `p`.`d`.`t` is the table t of the dataset d; `p`.`d`.INFORMATION_SCHEMA.TABLES the
    dataset's `__tables` (table_name, table_type); `p`.`region-R`.INFORMATION_SCHEMA.
    JOBS_BY_PROJECT, UNNEST(labels) AS l the table "jobs:p:region-R" (job_id first) joined
    with `__labels` (job_ref, key, value) as l. None for any other shape."""
    if tokens[i + 1:i + 2] != [("sym", ".")] or len(tokens) < i + 3 or tokens[i + 2][0] != "name":
        return None
    project, second = tokens[i][1], tokens[i + 2][1]
    rest = tokens[i + 3:]
    if rest[:len(JOBS_TAIL)] == JOBS_TAIL:
        jobs = sqlite_name(f"jobs:{project}:{second}")
        return f"main.{jobs} AS __j JOIN main.__labels AS l ON l.job_ref = __j.job_id", 3 + len(JOBS_TAIL)
    if rest[:len(TABLES_TAIL)] == TABLES_TAIL:
        return f"{sqlite_name(second)}.__tables", 3 + len(TABLES_TAIL)
    if rest[:1] == [("sym", ".")] and len(rest) > 1 and rest[1][0] == "name":
        return f"{sqlite_name(second)}.{sqlite_name(rest[1][1])}", 5
    return None


def to_sqlite(sql):
    """The SQLite text of a GoogleSQL statement, and whether it changes data."""
    tokens = tokenize(sql)
    if any(t == ("sym", ";") for t in tokens[:-1]):
        raise SqlError("more than one statement")
    out = []
    i = 0
    while i < len(tokens):
        kind, value = tokens[i]
        if kind == "lit":
            out.append("'" + value.replace("'", "''") + "'")
        elif kind == "name":
            parts = value.split(".")
            path = three_part_path(tokens, i)
            if path is not None:
                text, used = path
                out.append(text)
                i += used
                continue
            nxt = tokens[i + 1:i + 5]
            if nxt == [("sym", "."), ("word", "INFORMATION_SCHEMA"), ("sym", "."), ("word", "PARTITIONS")]:
                out.append(f"{sqlite_name(parts[-1])}.__partitions")
                i += 5
                continue
            out.append(".".join(sqlite_name(p) for p in parts[-2:]))
        else:
            out.append(value)
        i += 1
    first = next((v.upper() for k, v in tokens if k == "word"), "")
    return " ".join(out), first in {"INSERT", "UPDATE", "DELETE", "MERGE", "CREATE", "DROP", "TRUNCATE"}


def cell(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return java_double(value)
    if isinstance(value, bytes):
        import base64
        return base64.b64encode(value).decode()
    return str(value)


def field_type(value):
    if isinstance(value, int):
        return "INTEGER"
    if isinstance(value, float):
        return "FLOAT"
    return "STRING"


MAX_REPLY = 10 << 20


def oversized():
    """A well-formed reply one byte over 10 MiB."""
    shell = len(json.dumps({"pad": ""}).encode())
    return {"pad": "x" * (MAX_REPLY + 1 - shell)}


SCHEMA_TYPES = {"STRING", "INTEGER", "TIMESTAMP", "DATE"}


def check_schema(schema):
    """An explicit load schema: [(name, type)], each field {mode, name, type} exactly."""
    if not isinstance(schema, dict) or set(schema) != {"fields"} or not isinstance(schema["fields"], list) or \
            not schema["fields"]:
        raise Refusal(400, f"bad schema {schema}")
    out = []
    for field in schema["fields"]:
        if not isinstance(field, dict) or set(field) != {"mode", "name", "type"} or field["mode"] != "NULLABLE" or \
                field["type"] not in SCHEMA_TYPES or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", field["name"]):
            raise Refusal(400, f"bad schema field {field}")
        out.append((field["name"], field["type"]))
    if len({n for n, _ in out}) != len(out):
        raise Refusal(400, "a schema field named twice")
    return out


def typed_row(schema, row, line):
    """A row checked against the schema as BigQuery's JSON load does: no field outside it,
    each value of its type; a TIMESTAMP kept as the instant it names (seconds since the epoch)."""
    types = dict(schema)
    for key in row:
        if key not in types:
            raise Refusal(400, f"Error while reading data, line {line}: no such field: {key}")
    out = {}
    for name, kind in schema:
        value = row.get(name)
        bad = Refusal(400, f"Error while reading data, line {line}: could not parse {value!r} as {kind} for {name}")
        if value is None:
            out[name] = None
        elif kind == "STRING":
            if not isinstance(value, str):
                raise bad
            out[name] = value
        elif kind == "INTEGER":
            if isinstance(value, bool) or not isinstance(value, int):
                raise bad
            out[name] = value
        elif kind == "DATE":
            if not isinstance(value, str) or not re.fullmatch(r"\d{4}-\d{2}-\d{2}", value):
                raise bad
            out[name] = value
        else:
            try:
                instant = datetime.datetime.fromisoformat(value)
            except (TypeError, ValueError):
                raise bad from None
            if instant.tzinfo is None:
                instant = instant.replace(tzinfo=datetime.timezone.utc)
            out[name] = instant.timestamp()
    return out


# ------------------------------------------------------------------ the server

class Refusal(Exception):
    def __init__(self, code, message, extra_headers=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.extra_headers = extra_headers or {}


class State:
    def __init__(self, token):
        self.token = token
        self.lock = threading.Lock()
        self.db = sqlite3.connect(":memory:", check_same_thread=False)
        self.datasets = set()
        self.settings = dict(DEFAULTS, faults=[])
        self.jobs = {}  # job id -> dict(kind, polls_left, reply)
        self.job_counter = 0
        self.raw_lines = {}  # (dataset, table) -> [line, ...]
        self.stats = {"requests": 0, "queries": 0, "query_polls": 0, "loads": 0, "load_polls": 0,
                      "tokens": 0, "unauthorised": 0, "refused": 0,
                      "last_query_path": None, "last_query_body": None, "last_load": None,
                      "query_texts": [], "events": []}

    def attach(self, dataset):
        if dataset not in self.datasets:
            self.db.execute(f"ATTACH DATABASE ':memory:' AS {sqlite_name(dataset)}")
            self.db.execute(f"CREATE TABLE {sqlite_name(dataset)}.__partitions"
                            "(table_name TEXT, last_modified_time REAL)")
            self.db.execute(f"CREATE TABLE {sqlite_name(dataset)}.__tables(table_name TEXT, table_type TEXT)")
            self.datasets.add(dataset)

    def new_job(self):
        self.job_counter += 1
        return f"job_{self.job_counter}"

    def take_fault(self, on):
        faults = self.settings["faults"]
        if faults and faults[0].get("on", "any") in ("any", on):
            return faults.pop(0)
        return None


def check_query_body(raw):
    try:
        body = json.loads(raw, object_pairs_hook=list)
    except ValueError as e:
        raise Refusal(400, f"body is not JSON: {e}")
    if not isinstance(body, list):
        raise Refusal(400, "body is not an object")
    keys = [k for k, _ in body]
    if keys not in (["query", "useLegacySql", "defaultDataset"],
                    ["query", "useLegacySql", "defaultDataset", "timeoutMs"]):
        raise Refusal(400, f"unexpected keys or order: {keys}")
    values = dict(body)
    if not isinstance(values["query"], str):
        raise Refusal(400, "query is not a string")
    if values["useLegacySql"] is not False:
        raise Refusal(400, "useLegacySql is not false")
    ds = values["defaultDataset"]
    if not isinstance(ds, list) or [k for k, _ in ds] != ["projectId", "datasetId"] or \
            not all(isinstance(v, str) for _, v in ds):
        raise Refusal(400, f"bad defaultDataset: {ds}")
    if "timeoutMs" in values:
        t = values["timeoutMs"]
        if isinstance(t, bool) or not isinstance(t, int) or not 0 <= t < 2 ** 32:
            raise Refusal(400, f"bad timeoutMs: {t}")
    return values["query"], dict(ds), values.get("timeoutMs")


def parse_multipart(content_type, body):
    m = re.fullmatch(r"multipart/related; boundary=(vesk_boundary_[0-9a-f]+)", content_type or "")
    if not m or m.group(1).startswith("vesk_boundary_0"):
        raise Refusal(400, f"bad content type: {content_type}")
    b = m.group(1).encode()
    head = b"--" + b + b"\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
    if not body.startswith(head):
        raise Refusal(400, "bad first part header")
    rest = body[len(head):]
    sep = b"\r\n--" + b + b"\r\nContent-Type: application/octet-stream\r\n\r\n"
    at = rest.find(sep)
    if at < 0 or rest.find(sep, at + 1) >= 0:
        raise Refusal(400, "bad second part header")
    config, data = rest[:at], rest[at + len(sep):]
    tail = b"\r\n--" + b + b"--\r\n"
    if not data.endswith(tail):
        raise Refusal(400, "bad closing delimiter")
    return config, data[:-len(tail)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "bigquery-stand-in"
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # quiet
        pass

    @property
    def state(self):
        return self.server.state

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, code, value, headers=None):
        data = json.dumps(value).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def error(self, code, message, headers=None):
        self.reply(code, {"error": {"code": code, "message": message, "status": "FAILED"}}, headers)

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qs(url.query, keep_blank_values=True, strict_parsing=False)
        body = self.read_body() if method == "POST" else b""
        try:
            if url.path.startswith("/_control/"):
                with self.state.lock:
                    return self.control(method, url.path, params, body)
            if method == "POST" and url.path == "/token":
                return self.token(body)
            self.api(method, url.path, params, body)
        except Refusal as r:
            with self.state.lock:
                self.state.stats["refused"] += 1
                self.state.stats["last_refusal"] = r.message
            self.error(r.code, r.message, r.extra_headers)

    # -------------------------------------------------------- control

    def control(self, method, path, params, body):
        st = self.state
        if path == "/_control/config" and method == "POST":
            for key, value in json.loads(body).items():
                if key not in DEFAULTS:
                    raise Refusal(400, f"unknown setting {key}")
                st.settings[key] = value
            return self.reply(200, st.settings)
        if path == "/_control/seed" and method == "POST":
            spec = json.loads(body)
            for ds in spec.get("datasets", []):
                st.attach(ds)
            for stmt in spec.get("sql", []):
                st.db.execute(stmt)
            st.db.commit()
            return self.reply(200, {})
        if path == "/_control/stats" and method == "GET":
            return self.reply(200, st.stats)
        if path == "/_control/table" and method == "GET":
            key = (params["dataset"][0], params["table"][0])
            return self.reply(200, {"lines": st.raw_lines.get(key)})
        if path == "/_control/rows" and method == "GET":
            cur = st.db.execute(f"SELECT * FROM {sqlite_name(params['dataset'][0])}."
                                f"{sqlite_name(params['table'][0])} ORDER BY rowid")
            names = [d[0] for d in cur.description]
            return self.reply(200, {"rows": [dict(zip(names, row)) for row in cur.fetchall()]})
        raise Refusal(404, "no such control")

    # -------------------------------------------------------- token endpoint

    def token(self, body):
        form = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True, strict_parsing=True)
        keys = [k for k, _ in form]
        if keys != ["client_id", "client_secret", "refresh_token", "grant_type"] or \
                dict(form)["grant_type"] != "refresh_token":
            raise Refusal(400, f"unexpected token form {keys}")
        with self.state.lock:
            self.state.stats["tokens"] += 1
        self.reply(200, {"access_token": self.state.token, "expires_in": 3599, "token_type": "Bearer"})

    # -------------------------------------------------------- the API

    def api(self, method, path, params, body):
        st = self.state
        with st.lock:
            st.stats["requests"] += 1
        if self.headers.get("Authorization") != f"Bearer {st.token}":
            with st.lock:
                st.stats["unauthorised"] += 1
            raise Refusal(401, "Request is missing required authentication credential.")
        m_query = re.fullmatch(r"/bigquery/v2/projects/([^/]+)/queries", path)
        m_qpoll = re.fullmatch(r"/bigquery/v2/projects/([^/]+)/queries/([^/]+)", path)
        m_load = re.fullmatch(r"/upload/bigquery/v2/projects/([^/]+)/jobs", path)
        m_lpoll = re.fullmatch(r"/bigquery/v2/projects/([^/]+)/jobs/([^/]+)", path)
        if method == "POST" and m_query:
            kind = "query"
        elif method == "GET" and m_qpoll:
            kind = "poll"
        elif method == "POST" and m_load:
            kind = "load"
        elif method == "GET" and m_lpoll:
            kind = "poll"
        else:
            raise Refusal(404, f"no such method: {method} {path}")
        with st.lock:
            fault = st.take_fault(kind)
            delay = st.settings["delay"]
        if delay:
            time.sleep(delay)
        if fault and "slow" in fault:
            time.sleep(fault["slow"])
            fault = None
        if fault and fault.get("oversize"):
            return self.reply(200, oversized())
        if fault:
            with st.lock:
                st.stats["query_polls" if m_qpoll else "load_polls" if m_lpoll else
                         "queries" if m_query else "loads"] += 1
            headers = {"Retry-After": fault["retry_after"]} if "retry_after" in fault else {}
            raise Refusal(fault["status"], "fault on demand", headers)
        if m_query:
            return self.query(urllib.parse.unquote(m_query.group(1)), body)
        if m_qpoll:
            return self.poll(m_qpoll, params, "query")
        if m_load:
            if params != {"uploadType": ["multipart"]}:
                raise Refusal(400, f"bad query parameters {params}")
            return self.load(urllib.parse.unquote(m_load.group(1)), body)
        return self.poll(m_lpoll, params, "load")

    def query(self, project, body):
        st = self.state
        if self.headers.get("Content-Type") != "application/json; charset=utf-8":
            raise Refusal(400, f"bad content type {self.headers.get('Content-Type')}")
        sql, dataset, timeout_ms = check_query_body(body.decode())
        with st.lock:
            st.stats["queries"] += 1
            st.stats["last_query_path"] = self.path
            st.stats["last_query_body"] = body.decode()
            st.stats["query_texts"].append(sql)
            reply = self.run_sql(sql, dataset)
            job = st.new_job()
            reply["jobReference"] = {"projectId": project, "jobId": job, "location": "US"}
            if st.settings["incomplete_polls"] > 0:
                st.jobs[job] = {"polls_left": st.settings["incomplete_polls"] - 1, "reply": reply}
                st.settings["incomplete_polls"] = 0
                return self.reply(200, {"kind": "bigquery#queryResponse", "jobReference": reply["jobReference"],
                                        "jobComplete": False})
        self.reply(200, reply)

    def run_sql(self, sql, dataset):
        st = self.state
        try:
            st.stats["events"].append(f"query: {sql}")
            text, changes = merge_to_sqlite(sql, st.db) or to_sqlite(sql)
            cur = st.db.execute(text)
            rows = cur.fetchall()
            names = [d[0] for d in cur.description] if cur.description else []
            st.db.commit()
        except (SqlError, sqlite3.Error) as e:
            raise Refusal(400, f"Syntax error: {e}")
        reply = {"kind": "bigquery#queryResponse", "jobComplete": True}
        if changes:
            reply["numDmlAffectedRows"] = str(max(cur.rowcount, 0))
            if st.settings["dml_errors"]:
                reply["errors"] = [{"reason": "invalidQuery", "message": m} for m in st.settings["dml_errors"]]
                st.settings["dml_errors"] = None
            return reply
        types = [field_type(rows[0][k]) if rows else "STRING" for k in range(len(names))]
        reply["schema"] = {"fields": [{"name": n, "type": t, "mode": "NULLABLE"} for n, t in zip(names, types)]}
        reply["totalRows"] = str(len(rows))
        if rows:
            reply["rows"] = [{"f": [{"v": cell(v)} for v in row]} for row in rows]
        return reply

    def poll(self, match, params, kind):
        st = self.state
        project, job = urllib.parse.unquote(match.group(1)), urllib.parse.unquote(match.group(2))
        if params != {"location": ["US"]}:
            raise Refusal(400, f"bad query parameters {params}")
        with st.lock:
            st.stats["query_polls" if kind == "query" else "load_polls"] += 1
            entry = st.jobs.get(job)
            if entry is None or entry["reply"]["jobReference"]["projectId"] != project:
                raise Refusal(404, f"Not found: Job {project}:{job}")
            if entry["polls_left"] > 0:
                entry["polls_left"] -= 1
                if kind == "query":
                    return self.reply(200, {"jobReference": entry["reply"]["jobReference"], "jobComplete": False})
                st.stats["events"].append("load RUNNING")
                return self.reply(200, dict(entry["reply"], status={"state": "RUNNING"}))
            reply = entry["reply"]
            if kind == "load":
                st.stats["events"].append("load DONE")
        self.reply(200, reply)

    def load(self, project, body):
        st = self.state
        config_bytes, data = parse_multipart(self.headers.get("Content-Type"), body)
        config = json.loads(config_bytes)
        if config_bytes != json.dumps(config, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode():
            raise Refusal(400, "configuration not compact with sorted keys")
        load = config["configuration"]["load"]
        common = {"destinationTable", "sourceFormat", "writeDisposition"}
        if set(config) != {"configuration"} or set(config["configuration"]) != {"load"} or \
                set(load) not in (common | {"autodetect"}, common | {"schema"}) or \
                load.get("autodetect", True) is not True or load["sourceFormat"] != "NEWLINE_DELIMITED_JSON" or \
                load["writeDisposition"] != "WRITE_TRUNCATE":
            raise Refusal(400, f"bad load configuration {config}")
        schema = check_schema(load["schema"]) if "schema" in load else None
        dest = load["destinationTable"]
        text = data.decode("utf-8")
        lines = [line for line in text.split("\n") if line != ""]
        rows = [json.loads(line) for line in lines]
        if not all(isinstance(r, dict) for r in rows):
            raise Refusal(400, "a line is not a JSON object")
        if schema is not None:
            rows = [typed_row(schema, r, n) for n, r in enumerate(rows, 1)]
        with st.lock:
            st.stats["loads"] += 1
            st.stats["last_load"] = {"path": self.path, "project": project, "configuration": config,
                                     "content_type": self.headers.get("Content-Type"), "bytes": len(data)}
            ds, table = dest["datasetId"], dest["tableId"]
            st.attach(ds)
            columns = [name for name, _ in schema] if schema is not None else sorted({k for r in rows for k in r})
            st.db.execute(f"DROP TABLE IF EXISTS {sqlite_name(ds)}.{sqlite_name(table)}")
            if columns:
                st.db.execute(f"CREATE TABLE {sqlite_name(ds)}.{sqlite_name(table)} "
                              f"({', '.join(sqlite_name(c) for c in columns)})")
                for r in rows:
                    st.db.execute(f"INSERT INTO {sqlite_name(ds)}.{sqlite_name(table)} VALUES "
                                  f"({', '.join('?' for _ in columns)})",
                                  [json.dumps(r[c]) if isinstance(r.get(c), (dict, list)) else r.get(c)
                                   for c in columns])
            st.db.commit()
            st.raw_lines[(ds, table)] = lines
            job = st.new_job()
            done = {"state": "DONE"}
            if st.settings["load_error"]:
                done["errorResult"] = {"reason": "invalid", "message": st.settings["load_error"]}
                st.settings["load_error"] = None
            reply = {"kind": "bigquery#job", "jobReference": {"projectId": project, "jobId": job, "location": "US"},
                     "status": done}
            if st.settings["load_running_polls"] > 0:
                st.jobs[job] = {"polls_left": st.settings["load_running_polls"] - 1, "reply": reply}
                st.settings["load_running_polls"] = 0
                st.stats["events"].append("load RUNNING")
                return self.reply(200, dict(reply, status={"state": "RUNNING"}))
            st.stats["events"].append("load DONE")
        self.reply(200, reply)


class Server(ThreadingHTTPServer):
    # Thousands of clients may connect at once (many assets evaluated together):
    # a short listen queue would drop their connections for a second or more.
    request_queue_size = 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token", required=True, help="the one access token accepted")
    parser.add_argument("--port-file")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.token)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
