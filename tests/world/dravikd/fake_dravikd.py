#!/usr/bin/python3
"""A stand-in for the server program and its safe wrapper on one host.

Link it as DIR/dravikd and DIR/dravikd_safe; it acts by the name it runs under.

  dravikd --defaults-file CNF --user UID --help      fails (exit 1) when a value of CNF is
                                                     "invalid-value"; prints nothing else
  dravikd --defaults-file CNF --user UID --version   prints "dravikd Ver V compatible with MySQL
                                                     5.7.32"; writes DATADIR/dravik_id if missing
  dravikd --defaults-file CNF --user UID             serves the MySQL protocol on the .cnf's
                                                     bind_address and port, writes pid_file
  dravikd_safe --defaults-file CNF --user UID --auto-restart MODE
                                                     writes DATADIR/dravikd_safe.pid, runs dravikd,
                                                     restarts it when MODE is Enable, or
                                                     StagedEnable after SIGUSR2; SIGTERM stops both

DATADIR/fake.json (optional) steers a node:
  "version": "8.1.2"        "version_fail": true      "password": "root's password"
  "role": "LEAF"            "exit_at_start": 3        "safe_exit": 3 (the wrapper dies at once)
  "start_delay_ms": 800 (before the pid file)         "stop_delay_ms": 500 (after SIGTERM)
  "variables": {"name": "value" or null}              answers of SELECT @@name over the .cnf's
  "tables": {"AGGREGATORS": [{"HOST": "h", ...}]}     rows of SELECT ... FROM information_schema.T
  "errors": [["regex", 1232, "message"]]              a statement matching the regex fails
  "results": [["regex", {"rows": 3, "value_bytes": 8, "interval_ms": 0, "silent": false}]]
                            a statement matching the regex is answered with `rows` rows (null:
                            without end) of one column "v", each value `value_bytes` of "x", each
                            row `interval_ms` after the one before; "silent": no answer at all
What a node is sent goes to DATADIR/fake_statements.log (one JSON string a line), what the
wrapper does to DATADIR/fake_safe.log.
"""

import configparser
import hashlib
import json
import os
import re
import secrets
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "sqlproxy"))
from sqlproxy import error_packet, packet, read_packet  # noqa: E402

BAD_VALUE = "invalid-value"


def parse_args(argv):
    opts, i = {}, 0
    while i < len(argv):
        a = argv[i]
        if a in ("--help", "--version"):
            opts[a[2:]] = True
        elif a.startswith("--") and "=" in a:
            k, v = a[2:].split("=", 1)
            opts[k] = v
        elif a.startswith("--") and i + 1 < len(argv):
            opts[a[2:]] = argv[i + 1]
            i += 1
        i += 1
    return opts


class Node:
    def __init__(self, cnf_path):
        self.cnf_path = os.path.abspath(cnf_path)
        parser = configparser.ConfigParser(allow_no_value=True, strict=False, interpolation=None)
        with open(self.cnf_path) as f:
            parser.read_string(f.read())
        self.values = {k.replace("-", "_"): (v or "") for k, v in
                       (parser["server"].items() if parser.has_section("server") else [])}
        base = os.path.dirname(self.cnf_path)

        def path(key, default, under):
            return os.path.normpath(os.path.join(under, self.values.get(key) or default))
        self.datadir = path("datadir", "data", base)
        self.tracelogsdir = path("tracelogsdir", "tracelogs", base)
        self.plancachedir = path("plancachedir", "plancache", base)
        self.auditlogsdir = path("auditlogsdir", "auditlogs", base)
        self.pid_file = path("pid_file", "dravikd.pid", self.datadir)
        self.port = int(self.values.get("port") or 3306)
        self.bind = self.values.get("bind_address") or "0.0.0.0"

    @property
    def fake(self):
        """Read afresh each time, so that a test can change a running node's answers."""
        try:
            with open(os.path.join(self.datadir, "fake.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def file(self, name):
        return os.path.join(self.datadir, name)

    def log(self, name, text):
        with open(self.file(name), "a") as f:
            f.write(text + "\n")

    def trace(self, level, text):
        os.makedirs(self.tracelogsdir, exist_ok=True)
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
        with open(os.path.join(self.tracelogsdir, "dravik.log"), "a") as f:
            f.write("%d %s.000 %s: %s\n" % (int(time.time() * 1000) % 100000, stamp, level, text))

    def dravik_id(self):
        try:
            with open(self.file("dravik_id")) as f:
                return f.read().strip()
        except OSError:
            return None


# --- the MySQL protocol ---------------------------------------------------------------------

def lenenc_int(n):
    if n < 251:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + struct.pack("<H", n)
    if n < 1 << 24:
        return b"\xfd" + struct.pack("<I", n)[:3]
    return b"\xfe" + struct.pack("<Q", n)


def lenenc_str(b):
    return lenenc_int(len(b)) + b


def ok_packet(seq):
    return packet(seq, b"\x00\x00\x00\x02\x00\x00\x00")


def eof_packet(seq):
    return packet(seq, b"\xfe\x00\x00\x02\x00")


def result_set(seq, columns, rows):
    out = [packet(seq, lenenc_int(len(columns)))]
    for name in columns:
        seq += 1
        n = name.encode()
        out.append(packet(seq, lenenc_str(b"def") + lenenc_str(b"") + lenenc_str(b"") + lenenc_str(b"") +
                          lenenc_str(n) + lenenc_str(n) + b"\x0c" + struct.pack("<HIBHB", 33, 1024, 0xfd, 0, 0) +
                          b"\x00\x00"))
    seq += 1
    out.append(eof_packet(seq))
    for row in rows:
        seq += 1
        out.append(packet(seq, b"".join(b"\xfb" if v is None else lenenc_str(str(v).encode()) for v in row)))
    seq += 1
    out.append(eof_packet(seq))
    return b"".join(out)


def long_packets(seq, payload):
    """One payload in as many packets as it takes (each at most 2**24 - 1 bytes), and the next
    sequence number."""
    out = []
    while True:
        piece, payload = payload[:0xFFFFFF], payload[0xFFFFFF:]
        out.append(packet(seq, piece))
        seq += 1
        if len(piece) < 0xFFFFFF:
            return b"".join(out), seq


def stream_result(client, seq, spec):
    """Rows as `results` in fake.json asks, sent one by one: a peer that sends without end, drips
    or sends one row larger than a client keeps."""
    if spec.get("silent"):
        while True:
            time.sleep(3600)
    head = [packet(seq, lenenc_int(1))]
    seq += 1
    head.append(packet(seq, lenenc_str(b"def") + lenenc_str(b"") + lenenc_str(b"") + lenenc_str(b"") +
                       lenenc_str(b"v") + lenenc_str(b"v") + b"\x0c" + struct.pack("<HIBHB", 33, 1024, 0xfd, 0, 0) +
                       b"\x00\x00"))
    seq += 1
    head.append(eof_packet(seq))
    seq += 1
    client.sendall(b"".join(head))
    value = lenenc_str(b"x" * spec.get("value_bytes", 8))
    rows, sent = spec.get("rows"), 0
    while rows is None or sent < rows:
        data, seq = long_packets(seq, value)
        client.sendall(data)
        sent += 1
        if spec.get("interval_ms"):
            time.sleep(spec["interval_ms"] / 1000)
    client.sendall(eof_packet(seq))


def native_scramble(password, salt):
    if not password:
        return b""
    h1 = hashlib.sha1(password.encode()).digest()
    h2 = hashlib.sha1(hashlib.sha1(h1).digest())
    h3 = hashlib.sha1(salt + hashlib.sha1(h1).digest()).digest()
    del h2
    return bytes(a ^ b for a, b in zip(h1, h3))


def parse_handshake_response(payload):
    caps = struct.unpack_from("<I", payload, 0)[0]
    pos = 32
    end = payload.index(b"\x00", pos)
    user = payload[pos:end].decode()
    pos = end + 1
    if caps & 0x200000:  # CLIENT_PLUGIN_AUTH_LENENC_CLIENT_DATA
        n = payload[pos]
        pos += 1
        if n == 0xfc:
            n = struct.unpack_from("<H", payload, pos)[0]
            pos += 2
        auth = payload[pos:pos + n]
    elif caps & 0x8000:
        n = payload[pos]
        auth = payload[pos + 1:pos + 1 + n]
    else:
        end = payload.index(b"\x00", pos)
        auth = payload[pos:end]
    return user, auth


class Server:
    def __init__(self, node):
        self.node = node
        self.lock = threading.Lock()

    def answer(self, sql):
        node = self.node
        fake = node.fake
        for pattern, number, message in fake.get("errors", []):
            if re.search(pattern, sql, re.S):
                return ("error", number, message)
        for pattern, spec in fake.get("results", []):
            if re.search(pattern, sql, re.S):
                return ("stream", spec)
        m = re.fullmatch(r"\s*SELECT\s+@@(\w+)\s*", sql, re.I)
        if m:
            name = m.group(1).lower()
            if name == "dravik_id":
                value = node.dravik_id()
            elif name == "dravik_version":
                value = fake.get("version", "8.1.2")
            elif name in fake.get("variables", {}):
                value = fake["variables"][name]
            else:
                value = {"datadir": node.datadir, "tracelogsdir": node.tracelogsdir,
                         "plancachedir": node.plancachedir, "auditlogsdir": node.auditlogsdir,
                         "pid_file": node.pid_file, "port": node.port}.get(name, node.values.get(name))
            return ("rows", ["@@" + m.group(1)], [[value]])
        if re.fullmatch(r"\s*SHOW\s+CLUSTER\s+ROLE\s*", sql, re.I):
            role = fake.get("role")
            if role is None:
                try:
                    with open(node.file("dravik_role")) as f:
                        role = f.read().strip()
                except OSError:
                    role = "UNKNOWN"
            return ("rows", ["Role"], [[role]])
        m = re.fullmatch(r"\s*SELECT\s+(.*?)\s+FROM\s+information_schema\.(\w+)(.*)", sql, re.I | re.S)
        if m:
            columns = [c.strip() for c in m.group(1).split(",")]
            rows = fake.get("tables", {}).get(m.group(2).upper(), [])
            if re.search(r"TYPE\s*=\s*\"LEAF\"\s+AND\s+STATE\s*=\s*\"online\"", m.group(3), re.I):
                rows = [r for r in rows if r.get("TYPE", "LEAF") == "LEAF" and r.get("STATE", "online") == "online"]
            return ("rows", columns, [[r.get(c) for c in columns] for r in rows])
        return ("ok",)

    def serve(self, client):
        salt = secrets.token_bytes(20).replace(b"\x00", b"\x01")
        caps = 0x0001 | 0x0004 | 0x0008 | 0x0200 | 0x8000 | 0x10000 | 0x80000 | 0x200000
        greeting = (b"\x0a" + b"5.7.32-fake-dravikd\x00" + struct.pack("<I", 1) + salt[:8] + b"\x00" +
                    struct.pack("<H", caps & 0xFFFF) + b"\x21" + struct.pack("<H", 2) +
                    struct.pack("<H", caps >> 16) + bytes([21]) + b"\x00" * 10 + salt[8:] + b"\x00" +
                    b"mysql_native_password\x00")
        client.sendall(packet(0, greeting))
        seq, response = read_packet(client)
        if response is None:
            return
        user, auth = parse_handshake_response(response)
        if auth != native_scramble(self.node.fake.get("password", ""), salt):
            client.sendall(error_packet(seq + 1, 1045, "Access denied for user '%s'@'localhost' (using password: %s)"
                                        % (user, "YES" if auth else "NO")))
            return
        client.sendall(ok_packet(seq + 1))
        while True:
            seq, payload = read_packet(client)
            if payload is None or payload[:1] == b"\x01":
                return
            if payload[:1] != b"\x03":
                client.sendall(ok_packet(seq + 1))
                continue
            sql = payload[1:].decode("utf-8", "replace")
            with self.lock:
                self.node.log("fake_statements.log", json.dumps(sql))
            got = self.answer(sql)
            if got[0] == "error":
                client.sendall(error_packet(seq + 1, got[1], got[2]))
            elif got[0] == "stream":
                stream_result(client, seq + 1, got[1])
            elif got[0] == "rows":
                client.sendall(result_set(seq + 1, got[1], got[2]))
            else:
                client.sendall(ok_packet(seq + 1))


def write_pid(path):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(tmp, path)


def run_server(node):
    if "exit_at_start" in node.fake:
        node.trace("ERROR", "cannot start: the test asked for it")
        sys.exit(node.fake["exit_at_start"])

    def stop(*_):
        time.sleep(node.fake.get("stop_delay_ms", 0) / 1000)
        try:
            os.remove(node.pid_file)
        except OSError:
            pass
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    time.sleep(node.fake.get("start_delay_ms", 0) / 1000)
    node.trace("INFO", "Log opened")
    write_pid(node.pid_file)
    listener = socket.socket(socket.AF_INET6 if ":" in node.bind else socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    while True:
        try:
            listener.bind((node.bind, node.port))
            break
        except OSError as e:  # a port held by another process: keep trying, as the server does
            node.trace("ERROR", "cannot bind port %d: %s" % (node.port, e))
            time.sleep(0.2)
    listener.listen(64)
    server = Server(node)

    def handle(client):
        try:
            server.serve(client)
        except Exception as e:  # a broken client must not stop the server
            node.trace("WARN", "connection failed: %r" % e)
        finally:
            client.close()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=handle, args=(client,), daemon=True).start()


def run_safe(node, opts):
    if "safe_exit" in node.fake:
        sys.exit(node.fake["safe_exit"])
    mode = opts.get("auto-restart", "Unspecified").lower()
    state = {"staged": False, "stopping": False, "child": None}
    server = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "dravikd")
    node.log("fake_safe.log", "start auto-restart=%s" % opts.get("auto-restart", ""))

    def usr2(*_):
        state["staged"] = True
        node.log("fake_safe.log", "SIGUSR2")

    def term(*_):
        state["stopping"] = True
        node.log("fake_safe.log", "SIGTERM")
        if state["child"] is not None:
            state["child"].send_signal(signal.SIGTERM)
    signal.signal(signal.SIGUSR2, usr2)
    signal.signal(signal.SIGTERM, term)
    write_pid(node.file("dravikd_safe.pid"))
    code = 0
    while True:
        state["child"] = subprocess.Popen([server, "--defaults-file", node.cnf_path, "--user", opts.get("user", "")])
        code = state["child"].wait()
        restart = mode == "enable" or (mode == "stagedenable" and state["staged"])
        if state["stopping"] or not restart:
            break
        node.log("fake_safe.log", "restart after exit %d" % code)
        time.sleep(0.1)
    try:
        os.remove(node.file("dravikd_safe.pid"))
    except OSError:
        pass
    sys.exit(0 if state["stopping"] else code)


def drop_to(user):
    """Run as the --user given, as the server does when root starts it."""
    if os.getuid() != 0 or not user or not user.isdigit() or int(user) == 0:
        return
    import pwd
    try:
        gid = pwd.getpwuid(int(user)).pw_gid
    except KeyError:
        gid = int(user)
    os.setgroups([])
    os.setgid(gid)
    os.setuid(int(user))


def main():
    opts = parse_args(sys.argv[1:])
    drop_to(opts.get("user"))
    node = Node(opts["defaults-file"])
    if os.path.basename(sys.argv[0]) == "dravikd_safe":
        return run_safe(node, opts)
    if opts.get("help"):
        for key, value in node.values.items():
            if value == BAD_VALUE:
                print("unknown value '%s' for variable '%s'" % (value, key), file=sys.stderr)
                sys.exit(1)
        return
    if opts.get("version"):
        if node.fake.get("version_fail"):
            print("cannot read the version", file=sys.stderr)
            sys.exit(1)
        if node.dravik_id() is None and os.path.isdir(node.datadir):
            with open(node.file("dravik_id"), "w") as f:
                f.write(secrets.token_hex(20).upper() + "\n")
        print("dravikd Ver %s compatible with MySQL 5.7.32" % node.fake.get("version", "8.1.2"))
        return
    run_server(node)


if __name__ == "__main__":
    main()
