#!/usr/bin/env python3
"""A strict stand-in for Snowflake's SQL REST API (key-pair authentication), for
the connection tests.

Serves, on 127.0.0.1 and a free port (printed on standard output, and written to
--port-file when given):

  POST /api/v2/statements            submit one statement
  GET  /api/v2/statements/{handle}   the state of a statement answered 202
  POST /_control/exec     {"sql": "..."}  raw SQLite for the test's set-up
  POST /_control/fault    {"status": 429, "times": 1, "on": "post"|"poll", "retry_after": 1}
                          ({"oversize": true, "on": ...}: 200 with a JSON body one byte over 10 MiB)
  POST /_control/async    {"polls": 3, "times": 1}   answer 202 + handle; done after
                          that many polls (-1: never)
  POST /_control/delay    {"seconds": 1.5}   every statement's first reply waits this long
  POST /_control/rows     {"schema": "S", "table": "T"}  the loaded rows, parsed
  GET  /_control/stats    what was received: counts, statements, bodies, claims

Every request must carry "Authorization: Bearer {JWT}" and
"X-Snowflake-Authorization-Token-Type: KEYPAIR_JWT" and "Accept:
application/json"; a POST also "Content-Type: application/json". The JWT is
checked with --public-key: RS256, header {"alg","typ"}, claims exactly iss, sub,
iat, exp in that order, iss "{ACCOUNT}.{USER}.SHA256:{fingerprint}" and sub
"{ACCOUNT}.{USER}" for --account/--user as the token writes them (upper case,
"." as "-"), exp = iat + 60, iat within two minutes of now. The body's keys must
be statement, [timeout], database, schema, warehouse, [role] in that order, with
the types Snowflake takes; database must be --database.

Statements run on SQLite after a translation of Snowflake's reading of the text:
'...' literals are un-escaped by Snowflake's rules (backslash escapes and '')
and written again for SQLite, "..." names stay, // and -- comments go, the
schema --schema is SQLite's `main`, "{database}".INFORMATION_SCHEMA.TABLES is the
table __tables (TABLE_SCHEMA, TABLE_NAME, LAST_ALTERED), and TO_CHAR,
CONVERT_TIMEZONE, PARSE_JSON are functions. The load statements
(CREATE OR REPLACE TABLE "s"."t" (data VARIANT), INSERT [OVERWRITE] INTO ...
SELECT PARSE_JSON(column1) FROM VALUES ('...'), ...) are read exactly: each
literal un-escaped, then json.loads, stored as compact JSON text.

Cells are answered as Snowflake answers them: texts ("3", "1.5", "true"), null
for SQL NULL. SQLite has no booleans, so a column whose expression is a
comparison, a logical operator or TRUE/FALSE is taken for BOOLEAN.
"""

import argparse
import base64
import datetime
import hashlib
import json
import re
import sqlite3
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives import serialization

SUCCESS = {"code": "090001", "sqlState": "00000", "message": "Statement executed successfully."}
RUNNING_MESSAGE = ("Asynchronous execution in progress. Use provided query id to perform query monitoring "
                   "and management.")


class SqlError(Exception):
    def __init__(self, message, code="002003", sql_state="42S02"):
        super().__init__(message)
        self.code = code
        self.sql_state = sql_state


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


# ---------------------------------------------------------------- Snowflake text

ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "b": "\b", "f": "\f", "0": "\0", "'": "'", '"': '"', "\\": "\\"}


def unescape_snowflake(body):
    """The value of a '...' literal's body, by Snowflake's rules."""
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\":
            if i + 1 >= len(body):
                raise SqlError("SQL compilation error: unterminated string literal")
            n = body[i + 1]
            if n == "x" and re.fullmatch(r"[0-9a-fA-F]{2}", body[i + 2:i + 4] or ""):
                out.append(chr(int(body[i + 2:i + 4], 16)))
                i += 4
                continue
            if n == "u" and re.fullmatch(r"[0-9a-fA-F]{4}", body[i + 2:i + 6] or ""):
                out.append(chr(int(body[i + 2:i + 6], 16)))
                i += 6
                continue
            if n in "01234567" and re.fullmatch(r"[0-7]{3}", body[i + 1:i + 4] or ""):
                out.append(chr(int(body[i + 1:i + 4], 8)))
                i += 4
                continue
            out.append(ESCAPES.get(n, n))
            i += 2
        elif c == "'":
            # Only '' can stand inside a body.
            out.append("'")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def tokenize(sql):
    """(kind, text, value) tokens; kinds: lit, name, word, sym, space."""
    tokens = []
    i, n = 0, len(sql)
    while i < n:
        c = sql[i]
        if c in " \t\r\n\f\v":
            j = i
            while j < n and sql[j] in " \t\r\n\f\v":
                j += 1
            tokens.append(("space", sql[i:j], None))
            i = j
        elif sql.startswith("--", i) or sql.startswith("//", i):
            j = sql.find("\n", i)
            j = n if j < 0 else j
            tokens.append(("space", " ", None))
            i = j
        elif sql.startswith("/*", i):
            j = sql.find("*/", i + 2)
            if j < 0:
                raise SqlError("SQL compilation error: unterminated comment")
            tokens.append(("space", " ", None))
            i = j + 2
        elif c == "'":
            j = i + 1
            while True:
                if j >= n:
                    raise SqlError("SQL compilation error: unterminated string literal")
                if sql[j] == "\\":
                    j += 2
                elif sql[j] == "'":
                    if j + 1 < n and sql[j + 1] == "'":
                        j += 2
                    else:
                        break
                else:
                    j += 1
            tokens.append(("lit", sql[i:j + 1], unescape_snowflake(sql[i + 1:j])))
            i = j + 1
        elif sql.startswith("$$", i):
            j = sql.find("$$", i + 2)
            if j < 0:
                raise SqlError("SQL compilation error: unterminated string literal")
            tokens.append(("lit", sql[i:j + 2], sql[i + 2:j]))
            i = j + 2
        elif c == '"':
            j = i + 1
            while True:
                if j >= n:
                    raise SqlError("SQL compilation error: unterminated identifier")
                if sql[j] == '"':
                    if j + 1 < n and sql[j + 1] == '"':
                        j += 2
                        continue
                    break
                j += 1
            tokens.append(("name", sql[i:j + 1], sql[i + 1:j].replace('""', '"')))
            i = j + 1
        elif c.isalnum() or c == "_" or ord(c) >= 0x80:
            j = i
            while j < n and (sql[j].isalnum() or sql[j] in "_$" or ord(sql[j]) >= 0x80):
                j += 1
            tokens.append(("word", sql[i:j], sql[i:j].upper()))
            i = j
        else:
            tokens.append(("sym", c, c))
            i += 1
    return tokens


def sqlite_literal(value):
    return "'" + value.replace("'", "''") + "'"


def statements_of(tokens):
    """The token lists between `;` (Snowflake also ends one at `->>`)."""
    out, current = [], []
    for k, tok in enumerate(tokens):
        if tok[0] == "sym" and tok[1] == ";":
            out.append(current)
            current = []
        else:
            current.append(tok)
    out.append(current)
    return [s for s in out if any(t[0] != "space" for t in s)]


def significant(tokens):
    return [t for t in tokens if t[0] != "space"]


# ---------------------------------------------------------------- SQL functions

def parse_time(text):
    if text is None:
        return None
    value = datetime.datetime.fromisoformat(str(text).replace(" ", "T"))
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return value


def convert_timezone(zone, value):
    if value is None:
        return None
    if zone.upper() != "UTC":
        raise ValueError("the stand-in converts to UTC only")
    return parse_time(value).astimezone(datetime.timezone.utc).isoformat()


def to_char(value, fmt):
    if value is None:
        return None
    t = parse_time(value)
    out = []
    i = 0
    while i < len(fmt):
        if fmt[i] == '"':
            j = fmt.index('"', i + 1)
            out.append(fmt[i + 1:j])
            i = j + 1
            continue
        for token, render in (("YYYY", lambda: f"{t.year:04d}"), ("HH24", lambda: f"{t.hour:02d}"),
                              ("FF3", lambda: f"{t.microsecond // 1000:03d}"), ("MM", lambda: f"{t.month:02d}"),
                              ("DD", lambda: f"{t.day:02d}"), ("MI", lambda: f"{t.minute:02d}"),
                              ("SS", lambda: f"{t.second:02d}")):
            if fmt.startswith(token, i):
                out.append(render())
                i += len(token)
                break
        else:
            out.append(fmt[i])
            i += 1
    return "".join(out)


def parse_json(text):
    return json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)


BOOLEAN_NAME = re.compile(r"(<>|!=|<=|>=|=|<|>|\bAND\b|\bOR\b|\bNOT\b|\bIS\b|\bIN\b|\bLIKE\b|\bBETWEEN\b|\bEXISTS\b)")


def is_boolean_column(name):
    stripped = re.sub(r"'(?:[^']|'')*'", "''", name.upper())
    depth, top = 0, []
    for c in stripped:
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif depth == 0:
            top.append(c)
    top = "".join(top).strip()
    return top in ("TRUE", "FALSE") or bool(BOOLEAN_NAME.search(top))


def cell(value, boolean):
    if value is None:
        return None
    if boolean and value in (0, 1):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, bytes):
        return value.hex()
    return str(value)


# ---------------------------------------------------------------- the warehouse

LOAD_CREATE = re.compile(r'^CREATE OR REPLACE TABLE ("(?:[^"]|"")*")\.("(?:[^"]|"")*") \(data VARIANT\)$', re.S)
LOAD_INSERT = re.compile(
    r'^(INSERT OVERWRITE INTO|INSERT INTO) ("(?:[^"]|"")*")\.("(?:[^"]|"")*") '
    r'\(data\) SELECT PARSE_JSON\(column1\) FROM VALUES (.*)$', re.S)


def unquote_name(text):
    return text[1:-1].replace('""', '"')


class Warehouse:
    def __init__(self, database, schema):
        self.database = database
        self.schema = schema
        self.lock = threading.Lock()
        self.db = sqlite3.connect(":memory:", check_same_thread=False, isolation_level=None)
        self.db.create_function("TO_CHAR", 2, to_char)
        self.db.create_function("CONVERT_TIMEZONE", 2, convert_timezone)
        self.db.create_function("PARSE_JSON", 1, parse_json)
        self.db.execute("CREATE TABLE __tables (TABLE_SCHEMA TEXT, TABLE_NAME TEXT, LAST_ALTERED TEXT)")
        self.attached = set()

    def db_name(self, schema):
        if schema == self.schema:
            return "main"
        if schema not in self.attached:
            self.db.execute(f"ATTACH ':memory:' AS {json.dumps(schema)}")
            self.attached.add(schema)
        return '"' + schema.replace('"', '""') + '"'

    def touch(self, schema, table):
        now = datetime.datetime.now(datetime.timezone.utc).isoformat()
        self.db.execute("DELETE FROM __tables WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?", (schema, table))
        self.db.execute("INSERT INTO __tables VALUES (?, ?, ?)", (schema, table, now))

    def run(self, sql):
        """The reply fields of one statement: rowType and data, or an SqlError."""
        with self.lock:
            m = LOAD_CREATE.match(sql)
            if m:
                schema, table = unquote_name(m.group(1)), unquote_name(m.group(2))
                target = f'{self.db_name(schema)}."{table.replace(chr(34), chr(34) * 2)}"'
                self.db.execute(f"DROP TABLE IF EXISTS {target}")
                self.db.execute(f"CREATE TABLE {target} (data TEXT)")
                self.touch(schema, table)
                return [{"name": "status", "type": "text"}], [[f"Table {table} successfully created."]]
            m = LOAD_INSERT.match(sql)
            if m:
                return self.load(m)
            return self.query(sql)

    def load(self, m):
        schema, table = unquote_name(m.group(2)), unquote_name(m.group(3))
        target = f'{self.db_name(schema)}."{table.replace(chr(34), chr(34) * 2)}"'
        tokens = significant(tokenize(m.group(4)))
        rows = []
        k = 0
        while k < len(tokens):
            if (k + 2 >= len(tokens) or tokens[k][1] != "(" or tokens[k + 1][0] != "lit" or tokens[k + 2][1] != ")"):
                raise SqlError("SQL compilation error: syntax error in VALUES")
            try:
                rows.append(parse_json(tokens[k + 1][2]))
            except ValueError as e:
                raise SqlError(f"Error parsing JSON: {e}", code="100069", sql_state="22000")
            k += 3
            if k < len(tokens):
                if tokens[k][1] != ",":
                    raise SqlError("SQL compilation error: syntax error in VALUES")
                k += 1
        if m.group(1) == "INSERT OVERWRITE INTO":
            self.db.execute(f"DELETE FROM {target}")
        self.db.executemany(f"INSERT INTO {target} (data) VALUES (?)", [(r,) for r in rows])
        self.touch(schema, table)
        return [{"name": "number of rows inserted", "type": "fixed"}], [[str(len(rows))]]

    def translate(self, tokens):
        out = []
        sig = [i for i, t in enumerate(tokens) if t[0] != "space"]
        position = {i: p for p, i in enumerate(sig)}
        skip_to = -1
        for i, (kind, text, value) in enumerate(tokens):
            if i <= skip_to:
                continue
            if kind == "space":
                out.append(text)
                continue
            pos = position[i]
            nxt = [tokens[j] for j in sig[pos + 1:pos + 5]]
            if kind in ("name", "word") and len(nxt) >= 4 and nxt[0][1] == "." and nxt[1][2] == "INFORMATION_SCHEMA" \
                    and nxt[2][1] == "." and nxt[3][2] == "TABLES":
                database = value if kind == "name" else text.upper()
                if database != self.database:
                    raise SqlError(f"SQL compilation error: Database '{database}' does not exist or not authorized.")
                out.append("__tables")
                skip_to = sig[pos + 4]
                continue
            if kind in ("name", "word") and nxt and nxt[0][1] == ".":
                schema = value if kind == "name" else text.upper()
                if schema == self.schema:
                    out.append("main")
                    continue
            out.append(sqlite_literal(value) if kind == "lit" else text)
        return "".join(out)

    def query(self, sql):
        parts = statements_of(tokenize(sql))
        if len(parts) != 1:
            raise SqlError(f"Actual statement count {len(parts)} did not match the desired statement count 1.",
                           code="000008", sql_state="0A000")
        text = self.translate(parts[0])
        try:
            cursor = self.db.execute(text)
            fetched = cursor.fetchall()
        except sqlite3.Error as e:
            raise SqlError(f"SQL compilation error: {e}")
        except ValueError as e:
            raise SqlError(f"SQL execution error: {e}", code="100038", sql_state="22018")
        if cursor.description is None:
            return [{"name": "number of rows affected", "type": "fixed"}], [[str(max(cursor.rowcount, 0))]]
        booleans = [is_boolean_column(d[0]) for d in cursor.description]
        row_type = [{"name": d[0], "type": "boolean" if b else "text", "nullable": True}
                    for d, b in zip(cursor.description, booleans)]
        return row_type, [[cell(v, b) for v, b in zip(row, booleans)] for row in fetched]


# ---------------------------------------------------------------- the server

class State:
    def __init__(self, args):
        self.args = args
        self.warehouse = Warehouse(args.database, args.schema)
        with open(args.public_key, "rb") as f:
            pem = f.read()
        self.public_key = serialization.load_pem_public_key(pem)
        der = self.public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        self.fingerprint = base64.b64encode(hashlib.sha256(der).digest()).decode()
        account = args.account.upper().replace(".", "-")
        user = args.user.upper()
        self.iss = f"{account}.{user}.SHA256:{self.fingerprint}"
        self.sub = f"{account}.{user}"
        self.lock = threading.Lock()
        self.faults = []  # {"status", "on", "retry_after"} consumed in order
        self.asyncs = []  # polls for the next statements
        self.running = {}  # handle -> {"polls_left", "reply": (status, body)}
        self.delay = 0.0  # seconds each submission waits before its reply
        self.stats = {"posts": 0, "polls": 0, "statements": [], "bodies": [], "claims": [], "tokens": [],
                      "refused": []}


def response_body(handle, row_type, data):
    body = dict(SUCCESS)
    body.update({
        "resultSetMetaData": {"numRows": len(data), "format": "jsonv2", "rowType": row_type,
                              "partitionInfo": [{"rowCount": len(data)}]},
        "data": data,
        "statementHandle": handle,
        "statementStatusUrl": f"/api/v2/statements/{handle}",
        "createdOn": int(time.time() * 1000),
    })
    return body


def error_body(handle, e):
    return {"code": e.code, "message": str(e), "sqlState": e.sql_state, "statementHandle": handle,
            "statementStatusUrl": f"/api/v2/statements/{handle}"}


def pairs_no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Refusal(400, "390142", "duplicate key in request body")
    return pairs


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "snowflake-stand-in"
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # quiet
        pass

    @property
    def state(self):
        return self.server.state

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def answer(self, status, body, headers=()):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def check_auth(self, post):
        state = self.state
        auth = self.headers.get_all("Authorization") or []
        if len(auth) != 1 or not auth[0].startswith("Bearer "):
            raise Refusal(401, "390101", "Authorization header missing or not a bearer token")
        if self.headers.get("X-Snowflake-Authorization-Token-Type") != "KEYPAIR_JWT":
            raise Refusal(401, "390101", "X-Snowflake-Authorization-Token-Type must be KEYPAIR_JWT")
        if self.headers.get("Accept") != "application/json":
            raise Refusal(400, "390142", "Accept must be application/json")
        if post and self.headers.get("Content-Type") != "application/json":
            raise Refusal(415, "390142", "Content-Type must be application/json")
        token = auth[0][len("Bearer "):]
        try:
            header = jwt.get_unverified_header(token)
            claims = jwt.decode(token, state.public_key, algorithms=["RS256"],
                                options={"require": ["iss", "sub", "iat", "exp"], "verify_iat": False})
        except jwt.PyJWTError as e:
            raise Refusal(401, "390144", f"JWT token is invalid: {e}")
        if header != {"alg": "RS256", "typ": "JWT"}:
            raise Refusal(401, "390144", "JWT header must be exactly alg RS256, typ JWT")
        payload = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="),
                             object_pairs_hook=pairs_no_duplicates)
        if [k for k, _ in payload] != ["iss", "sub", "iat", "exp"]:
            raise Refusal(401, "390144", f"JWT claims must be iss, sub, iat, exp in order: {[k for k, _ in payload]}")
        if claims["iss"] != state.iss or claims["sub"] != state.sub:
            raise Refusal(401, "390144", "JWT iss or sub does not match the user's key")
        if not isinstance(claims["iat"], int) or claims["exp"] != claims["iat"] + 60:
            raise Refusal(401, "390144", "JWT exp must be iat + 60")
        if abs(claims["iat"] - time.time()) > 120:
            raise Refusal(401, "390144", "JWT iat is not now")
        with state.lock:
            state.stats["claims"].append([k for k, _ in payload])
            state.stats["tokens"].append(token)

    def take_fault(self, on):
        with self.state.lock:
            for k, fault in enumerate(self.state.faults):
                if fault.get("on", "post") == on:
                    return self.state.faults.pop(k)
        return None

    def fault_answer(self, fault):
        if fault.get("oversize"):
            shell = len(json.dumps({"code": "090001", "pad": ""}).encode())
            return self.answer(200, {"code": "090001", "pad": "x" * ((10 << 20) + 1 - shell)})
        headers = [("Retry-After", str(fault["retry_after"]))] if "retry_after" in fault else []
        self.answer(fault["status"], {"code": "000000", "message": f"stand-in fault {fault['status']}"}, headers)

    def do_POST(self):
        try:
            if self.path.startswith("/_control/"):
                return self.control_post()
            body = self.read_body()
            if self.path != "/api/v2/statements":
                raise Refusal(404, "390404", f"unknown path {self.path}")
            self.check_auth(post=True)
            with self.state.lock:
                self.state.stats["posts"] += 1
                delay = self.state.delay
            if delay:
                time.sleep(delay)
            fault = self.take_fault("post")
            if fault:
                return self.fault_answer(fault)
            request = self.read_request(body)
            self.submit(request)
        except Refusal as e:
            with self.state.lock:
                self.state.stats["refused"].append(e.message)
            self.answer(e.status, {"code": e.code, "message": e.message})

    def read_request(self, body):
        try:
            pairs = json.loads(body, object_pairs_hook=pairs_no_duplicates)
        except ValueError as e:
            raise Refusal(400, "390142", f"body is not JSON: {e}")
        if not isinstance(pairs, list):
            raise Refusal(400, "390142", "body is not an object")
        keys = [k for k, _ in pairs]
        order = ["statement", "timeout", "database", "schema", "warehouse", "role"]
        expected = [k for k in order if k in keys]
        if keys != expected or not {"statement", "database", "schema", "warehouse"} <= set(keys):
            raise Refusal(400, "390142", f"body keys out of order or missing: {keys}")
        request = dict(pairs)
        for key in ("statement", "database", "schema", "warehouse", "role"):
            if key in request and not isinstance(request[key], str):
                raise Refusal(400, "390142", f"{key} must be a text")
        if "timeout" in request and (type(request["timeout"]) is not int or not 0 <= request["timeout"] < 2**32):
            raise Refusal(400, "390142", "timeout must be a whole number of seconds")
        if request["database"] != self.state.args.database:
            raise Refusal(422, "390189", f"database {request['database']} does not exist")
        if request["schema"] != self.state.args.schema:
            raise Refusal(422, "390189", f"schema {request['schema']} is not the stand-in's")
        with self.state.lock:
            self.state.stats["bodies"].append(pairs)
            self.state.stats["statements"].append(request["statement"])
        return request

    def submit(self, request):
        handle = str(uuid.uuid4())
        try:
            row_type, data = self.state.warehouse.run(request["statement"])
            reply = (200, response_body(handle, row_type, data))
        except SqlError as e:
            reply = (422, error_body(handle, e))
        with self.state.lock:
            polls = self.state.asyncs.pop(0) if self.state.asyncs else None
            if polls is not None:
                self.state.running[handle] = {"polls_left": polls, "reply": reply}
        if polls is None:
            return self.answer(*reply)
        self.answer(202, {"code": "333334", "message": RUNNING_MESSAGE, "statementHandle": handle,
                          "statementStatusUrl": f"/api/v2/statements/{handle}"})

    def do_GET(self):
        try:
            if self.path == "/_control/stats":
                with self.state.lock:
                    return self.answer(200, self.state.stats)
            m = re.fullmatch(r"/api/v2/statements/([0-9a-f-]{36})", self.path)
            if not m:
                raise Refusal(404, "390404", f"unknown path {self.path}")
            self.check_auth(post=False)
            with self.state.lock:
                self.state.stats["polls"] += 1
            fault = self.take_fault("poll")
            if fault:
                return self.fault_answer(fault)
            handle = m.group(1)
            with self.state.lock:
                running = self.state.running.get(handle)
                if running is None:
                    raise Refusal(404, "333333", f"statement {handle} not found")
                if running["polls_left"] < 0 or running["polls_left"] > 1:
                    if running["polls_left"] > 0:
                        running["polls_left"] -= 1
                    done = None
                else:
                    done = running["reply"]
            if done is None:
                return self.answer(202, {"code": "333334", "message": RUNNING_MESSAGE, "statementHandle": handle,
                                         "statementStatusUrl": f"/api/v2/statements/{handle}"})
            self.answer(*done)
        except Refusal as e:
            with self.state.lock:
                self.state.stats["refused"].append(e.message)
            self.answer(e.status, {"code": e.code, "message": e.message})

    def control_post(self):
        body = json.loads(self.read_body() or b"{}")
        state = self.state
        if self.path == "/_control/exec":
            with state.warehouse.lock:
                try:
                    state.warehouse.db.executescript(body["sql"])
                except sqlite3.Error as e:
                    return self.answer(400, {"error": str(e)})
            return self.answer(200, {})
        if self.path == "/_control/rows":
            with state.warehouse.lock:
                target = f'{state.warehouse.db_name(body["schema"])}."{body["table"].replace(chr(34), chr(34) * 2)}"'
                rows = [json.loads(r[0]) for r in state.warehouse.db.execute(f"SELECT data FROM {target} ORDER BY rowid")]
            return self.answer(200, {"rows": rows})
        if self.path == "/_control/fault":
            with state.lock:
                for _ in range(body.get("times", 1)):
                    state.faults.append(body)
            return self.answer(200, {})
        if self.path == "/_control/delay":
            with state.lock:
                state.delay = float(body.get("seconds", 0))
            return self.answer(200, {})
        if self.path == "/_control/async":
            with state.lock:
                state.asyncs.extend([body.get("polls", 1)] * body.get("times", 1))
            return self.answer(200, {})
        self.answer(404, {"error": "unknown control"})


class Server(ThreadingHTTPServer):
    # Thousands of clients may connect at once (many assets evaluated together):
    # a short listen queue would drop their connections for a second or more.
    request_queue_size = 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file")
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--account", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--database", required=True)
    parser.add_argument("--schema", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(args)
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
