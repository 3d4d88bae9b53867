#!/usr/bin/env python3
"""A Kubernetes API server double for the tests of collect-kube.

It serves, over HTTPS with the test CA's certificate, what the Kubernetes
client of plenk-report asks for: discovery documents, lists per namespace
and cluster-wide with label selectors, events, pod logs with limitBytes, a
pod read, and pods/exec over WebSocket (v5.channel.k8s.io and
v4.channel.k8s.io), which runs the command as a real process of this
machine with a private working and temporary directory per pod.

A scenario is a JSON file:
  {"token": "...",                      bearer token that logs in
   "forbiddenNamespaces": ["secret"],   lists there answer 403
   "failingGroups": ["metrics.k8s.io"], discovery of these answers 503
   "objects": [ {...}, ... ],           any kind of the table below
   "logs": {"ns/pod": "text"},
   "endlessLogs": ["ns/pod"],           these logs ignore limitBytes and go
                                        on (at most 256 MiB) until the client
                                        leaves; a line {"sent": N} follows
   "drippingNamespaces": ["slow"],      lists there send a blank a second
                                        for 60 s before the list
   "silentNamespaces": ["mute"],        lists there send nothing for 60 s
   "deepNamespaces": {"deep": 100000},  pods lists there hold a pod whose
                                        annotation nests arrays this deep
   "hugeNamespaces": {"big": 300},      pods lists there hold this many MiB
                                        (items of 1 MiB), sent chunked
   "hostileExec": [{"match": "ping",    an exec whose command line holds
                    "mode": "..."}]}    the text (and whose program is
                                        "argv0", when given) misbehaves,
                                        by its mode:
       hugeFrame      a frame that claims 2^62 bytes, then data
       fragments      non-final fragments that never end
       endlessOutput  well-formed output frames that never end
       endlessHeader  an upgrade answer whose header never ends
       statusNoClose  output and the status, then the stream stays open
       drip           a line of output every `every` seconds
       noRead         the upgrade, then neither reads nor writes
       file           the bytes of the file `path` as the output, then
                      the status and the end (a pod's file of choice)
     Each sends at most 256 MiB (or "limit" bytes) and holds at most
     60 s, then the line
     {"sent": N, "mode": M} follows.
A client certificate signed by the test CA logs in as well.

Every request is appended as one JSON line to the --requests file (its method,
its target as sent, and the path and query read from it).
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# kind -> (group, version, plural, namespaced)
KINDS = {
    "Pod": ("", "v1", "pods", True),
    "Service": ("", "v1", "services", True),
    "PersistentVolumeClaim": ("", "v1", "persistentvolumeclaims", True),
    "PersistentVolume": ("", "v1", "persistentvolumes", False),
    "Event": ("", "v1", "events", True),
    "Namespace": ("", "v1", "namespaces", False),
    "StatefulSet": ("apps", "v1", "statefulsets", True),
    "Deployment": ("apps", "v1", "deployments", True),
    "ReplicaSet": ("apps", "v1", "replicasets", True),
    "CronJob": ("batch", "v1beta1", "cronjobs", True),
    "DravikCluster": ("dravik.example.com", "v1", "dravikclusters", True),
    "JorvinCluster": ("jorvin.example.com", "v1", "jorvinclusters", True),
    "JorvinSite": ("jorvin.example.com", "v1", "jorvinsites", True),
    "JorvinDatabase": ("jorvin.example.com", "v1", "jorvindatabases", True),
    "JorvinDatabaseReplica": ("jorvin.example.com", "v1", "jorvindatabasereplicas", True),
    "JorvinAPITokenGroup": ("jorvin.example.com", "v1", "jorvinapitokengroups", True),
    "PodMetrics": ("metrics.k8s.io", "v1beta1", "pods", True),
}
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def status(code, reason, message):
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
            "message": message, "reason": reason, "code": code}


def frame(opcode, payload, fin=True):
    """A server frame (unmasked) of `opcode` around `payload`."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def unmask(data, mask):
    """A client frame's payload with its 4-byte mask undone (one integer XOR,
    not a loop per byte: uploads of many megabytes pass through here)."""
    n = len(data)
    if n == 0 or mask == b"\0\0\0\0":
        return data
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")


class Double:
    def __init__(self, scenario, root, requests_path):
        self.s = scenario
        self.root = root
        self.requests_path = requests_path
        self.lock = threading.Lock()
        self.objects = scenario.get("objects", [])

    def record(self, entry):
        with self.lock:
            with open(self.requests_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def groups(self):
        out = {}
        for kind, (g, v, plural, ns) in KINDS.items():
            if g:
                out.setdefault(g, v)
        return out

    def resource_list(self, group, version):
        res = []
        for kind, (g, v, plural, ns) in KINDS.items():
            if g == group and v == version:
                res.append({"name": plural, "singularName": "", "namespaced": ns, "kind": kind,
                            "verbs": ["get", "list"]})
                if kind == "Pod" and not g:
                    res.append({"name": "pods/log", "namespaced": True, "kind": "Pod", "verbs": ["get"]})
                    res.append({"name": "pods/exec", "namespaced": True, "kind": "PodExecOptions",
                                "verbs": ["create", "get"]})
        gv = f"{group}/{version}" if group else version
        return {"kind": "APIResourceList", "groupVersion": gv, "resources": res}

    def matches(self, obj, selector):
        if not selector:
            return True
        labels = obj.get("metadata", {}).get("labels", {}) or {}
        for term in selector.split(","):
            key, _, value = term.partition("=")
            if labels.get(key) != value:
                return False
        return True

    def find_pod(self, ns, name):
        for o in self.objects:
            m = o.get("metadata", {})
            if o.get("kind") == "Pod" and m.get("namespace") == ns and m.get("name") == name:
                return o
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kube-api-double"

    def setup(self):
        super().setup()
        # As a real API server does: an answer's last segment never waits for
        # the client's delayed acknowledgement of its headers (Nagle).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    @property
    def d(self):
        return self.server.double

    def reply(self, code, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (json.dumps(body) if not isinstance(body, str) else body).encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorised(self):
        token = self.d.s.get("token")
        auth = self.headers.get("Authorization", "")
        if token and auth == "Bearer " + token:
            return True
        try:
            cert = self.connection.getpeercert()
        except Exception:
            cert = None
        return bool(cert)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        # As the API server does, each segment is taken decoded: "a%2Fb" is
        # the name "a/b".
        parts = [urllib.parse.unquote(p) for p in url.path.split("/") if p]
        self.d.record({"method": self.command, "target": self.path, "path": url.path, "query": query,
                       "upgrade": self.headers.get("Upgrade", ""),
                       "protocols": self.headers.get("Sec-WebSocket-Protocol", "")})
        if not self.authorised():
            return self.reply(401, status(401, "Unauthorized", "Unauthorized"))
        if parts == ["api"]:
            return self.reply(200, {"kind": "APIVersions", "versions": ["v1"]})
        if parts == ["api", "v1"]:
            return self.reply(200, self.d.resource_list("", "v1"))
        if parts == ["apis"]:
            groups = [{"name": g, "versions": [{"groupVersion": f"{g}/{v}", "version": v}],
                       "preferredVersion": {"groupVersion": f"{g}/{v}", "version": v}}
                      for g, v in self.d.groups().items()]
            return self.reply(200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": groups})
        if len(parts) == 3 and parts[0] == "apis":
            if parts[1] in self.d.s.get("failingGroups", []):
                return self.reply(503, "service unavailable\n", "text/plain")
            return self.reply(200, self.d.resource_list(parts[1], parts[2]))
        # /api/v1/... or /apis/g/v/...
        if parts[:2] == ["api", "v1"]:
            group, version, rest = "", "v1", parts[2:]
        elif parts[:1] == ["apis"] and len(parts) >= 3:
            group, version, rest = parts[1], parts[2], parts[3:]
        else:
            return self.reply(404, status(404, "NotFound", "the server could not find the requested resource"))
        ns = None
        if len(rest) >= 2 and rest[0] == "namespaces":
            ns, rest = rest[1], rest[2:]
        if not rest:
            return self.reply(404, status(404, "NotFound", "not found"))
        plural = rest[0]
        kind = next((k for k, (g, v, p, n) in KINDS.items() if g == group and v == version and p == plural), None)
        if kind is None:
            return self.reply(404, status(404, "NotFound", "the server could not find the requested resource"))
        if ns in self.d.s.get("forbiddenNamespaces", []):
            return self.reply(403, status(403, "Forbidden",
                                          f'{plural} is forbidden: User "tester" cannot list resource "{plural}" '
                                          f'in API group "{group}" in the namespace "{ns}"'))
        if len(rest) == 1 and ns in self.d.s.get("drippingNamespaces", []) + self.d.s.get("silentNamespaces", []):
            return self.drip({"kind": kind + "List", "apiVersion": "v1", "metadata": {}, "items": []},
                             ns in self.d.s.get("silentNamespaces", []))
        deep = self.d.s.get("deepNamespaces", {}).get(ns)
        if len(rest) == 1 and kind == "Pod" and deep:
            return self.reply(200, ('{"kind":"PodList","apiVersion":"v1","metadata":{},"items":[{"kind":"Pod",'
                                    '"metadata":{"name":"deep-0","namespace":"%s","annotations":{"a":%s1%s}}}]}'
                                    % (ns, "[" * deep, "]" * deep)))
        huge = self.d.s.get("hugeNamespaces", {}).get(ns)
        if len(rest) == 1 and kind == "Pod" and huge:
            return self.huge_list(ns, huge)
        if len(rest) == 1:
            selector = query.get("labelSelector", [""])[0]
            gv = f"{group}/{version}" if group else version
            items = [dict({"apiVersion": gv, "kind": kind}, **o) for o in self.d.objects if o.get("kind") == kind
                     and (ns is None or o.get("metadata", {}).get("namespace") == ns)
                     and self.d.matches(o, selector)]
            return self.reply(200, {"kind": kind + "List", "apiVersion": f"{group}/{version}" if group else version,
                                    "metadata": {"resourceVersion": "1"}, "items": items})
        name = rest[1]
        if kind != "Pod":
            return self.reply(404, status(404, "NotFound", "not found"))
        pod = self.d.find_pod(ns, name)
        if pod is None:
            return self.reply(404, status(404, "NotFound", f'pods "{name}" not found'))
        if len(rest) == 2:
            return self.reply(200, dict({"apiVersion": "v1"}, **pod))
        sub = rest[2]
        containers = [c.get("name") for c in pod.get("spec", {}).get("containers", [])]
        if sub == "log":
            container = query.get("container", [""])[0]
            if not container and len(containers) > 1:
                return self.reply(400, status(400, "BadRequest",
                                              f"a container name must be specified for pod {name}, choose one of: "
                                              f"[{' '.join(containers)}]"))
            if f"{ns}/{name}" in self.d.s.get("endlessLogs", []):
                return self.endless()
            text = self.d.s.get("logs", {}).get(f"{ns}/{name}", "").encode()
            limit = query.get("limitBytes", [""])[0]
            if limit:
                text = text[:int(limit)]
            return self.reply(200, text, "text/plain")
        if sub == "exec":
            return self.exec(pod, ns, name, query)
        return self.reply(404, status(404, "NotFound", "not found"))

    def do_POST(self):
        self.do_GET()

    # -- peers that misbehave -----------------------------------------------
    def endless(self):
        """A log that ignores limitBytes: 64 KiB chunks until the client
        leaves, then the count of bytes sent."""
        chunk = b"x" * 65535 + b"\n"
        self.chunked("text/plain", (chunk for _ in range(4096)))

    def huge_list(self, ns, mib):
        """A pods list of `mib` items of 1 MiB each, chunked, until the
        client leaves; then the count of bytes sent."""
        filler = "x" * (1 << 20)

        def parts():
            for i in range(mib + 1):
                if i == 0:
                    part = '{"kind":"PodList","apiVersion":"v1","metadata":{},"items":['
                elif i < mib:
                    part = '%s{"kind":"Pod","metadata":{"name":"big-%d","namespace":"%s"},"x":"%s"}' % (
                        "," if i > 1 else "", i, ns, filler)
                else:
                    part = "]}"
                yield part.encode()

        self.chunked("application/json", parts())

    def chunked(self, content_type, parts):
        """Sends each of `parts` as a chunk until the client leaves, then
        records the count of bytes sent."""
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        sent = 0
        try:
            for data in parts:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                sent += len(data)
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True
        self.d.record({"sent": sent})

    def drip(self, body, silent):
        """A list that comes a blank a second (or nothing) for 60 s."""
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str((0 if silent else 60) + len(data)))
        self.end_headers()
        try:
            for _ in range(60):
                self.wfile.write(b"" if silent else b" ")
                self.wfile.flush()
                time.sleep(1)
            self.wfile.write(data)
        except OSError:
            pass
        self.close_connection = True

    # -- exec over WebSocket ------------------------------------------------
    def exec(self, pod, ns, name, query):
        if self.headers.get("Upgrade", "").lower() != "websocket":
            return self.reply(400, status(400, "BadRequest", "Upgrade request required"))
        offered = [p.strip() for p in self.headers.get("Sec-WebSocket-Protocol", "").split(",")]
        chosen = next((p for p in ("v5.channel.k8s.io", "v4.channel.k8s.io") if p in offered), None)
        if chosen is None:
            return self.reply(400, status(400, "BadRequest", "no supported channel protocol"))
        argv = query.get("command", [])
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        hostile = next((h for h in self.d.s.get("hostileExec", []) if h["match"] in " ".join(argv)
                        and h.get("argv0", argv[0]) == argv[0]), None)
        if hostile:
            return self.hostile_exec(hostile, accept, chosen)
        self.accept_websocket(accept, chosen)
        self.close_connection = True
        segment = urllib.parse.quote(name, safe="")
        home = os.path.join(self.d.root, ns, segment if segment not in (".", "..") else "%2E" * len(segment))
        tmp = os.path.join(home, "tmp")
        os.makedirs(tmp, exist_ok=True)
        env = dict(os.environ, TMPDIR=tmp, HOME=home)
        write_lock = threading.Lock()

        def send(opcode, payload):
            data = frame(opcode, payload)
            with write_lock:
                self.wfile.write(data)
                self.wfile.flush()

        def status_frame(st):
            send(2, bytes([3]) + json.dumps(st).encode())

        want_stdin = query.get("stdin", [""])[0] == "true"
        try:
            proc = subprocess.Popen(argv, cwd=home, env=env,
                                    stdin=subprocess.PIPE if want_stdin else subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as e:
            status_frame(status(500, "InternalError", f"command terminated: {e}"))
            send(8, b"")
            return

        def pump(stream, channel):
            while True:
                data = stream.read1(65536)
                if not data:
                    return
                try:
                    send(2, bytes([channel]) + data)
                except OSError:
                    # The client has gone (a reader that stopped early): as
                    # on a real node, the command's further output fails.
                    stream.close()
                    return

        outs = [threading.Thread(target=pump, args=(proc.stdout, 1)),
                threading.Thread(target=pump, args=(proc.stderr, 2))]
        for t in outs:
            t.start()

        def reader():
            try:
                while True:
                    head = self.rfile.read(2)
                    if len(head) < 2:
                        break
                    opcode = head[0] & 0x0F
                    n = head[1] & 0x7F
                    if n == 126:
                        n = struct.unpack(">H", self.rfile.read(2))[0]
                    elif n == 127:
                        n = struct.unpack(">Q", self.rfile.read(8))[0]
                    mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
                    data = unmask(self.rfile.read(n), mask)
                    if opcode == 8:
                        break
                    if opcode != 2 or not data:
                        continue
                    if data[0] == 0 and proc.stdin:
                        try:
                            proc.stdin.write(bytes(data[1:]))
                            proc.stdin.flush()
                        except (BrokenPipeError, ValueError):
                            pass
                    elif data[0] == 255 and chosen.startswith("v5") and len(data) > 1 and data[1] == 0:
                        if proc.stdin:
                            try:
                                proc.stdin.close()
                            except BrokenPipeError:
                                pass
            except (OSError, ValueError):
                pass

        threading.Thread(target=reader, daemon=True).start()
        code = proc.wait()
        for t in outs:
            t.join()
        if code == 0:
            status_frame({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Success"})
        else:
            st = status(500, "NonZeroExitCode", f"command terminated with non-zero exit code: exit status {code}")
            st["details"] = {"causes": [{"reason": "ExitCode", "message": str(code)}]}
            status_frame(st)
        try:
            send(8, struct.pack(">H", 1000))
            # As the API server does, the connection ends with the close
            # frame: the client may read the last output, the status, the
            # close frame and the end of the connection all at once.
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


    def accept_websocket(self, accept, chosen):
        """The 101 that turns the request into a WebSocket of the chosen
        subprotocol."""
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.send_header("Sec-WebSocket-Protocol", chosen)
        self.end_headers()
        self.wfile.flush()

    def hostile_exec(self, h, accept, chosen):
        mode = h["mode"]
        self.close_connection = True
        sent = 0
        limit, until = h.get("limit", 256 << 20), time.monotonic() + 60
        block = b"x" * (1 << 20)
        try:
            if mode == "endlessHeader":
                self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nX-Long: ")
                while sent < limit and time.monotonic() < until:
                    self.wfile.write(block)
                    sent += len(block)
                return
            self.accept_websocket(accept, chosen)
            success = frame(2, b"\x03" + json.dumps({"kind": "Status", "status": "Success"}).encode())
            if mode == "hugeFrame":
                self.wfile.write(b"\x82\x7f" + struct.pack(">Q", 1 << 62) + b"\x01")
            elif mode == "fragments":
                self.wfile.write(frame(2, b"\x01", fin=False))
            elif mode == "statusNoClose":
                self.wfile.write(frame(2, b"\x01ping\n") + success)
                self.wfile.flush()
            if mode == "file":
                with open(h["path"], "rb") as f:
                    while True:
                        data = f.read(65536)
                        if not data:
                            break
                        self.wfile.write(frame(2, b"\x01" + data))
                        sent += len(data)
                self.wfile.write(success + frame(8, struct.pack(">H", 1000)))
                self.wfile.flush()
                return
            if mode in ("hugeFrame", "fragments", "endlessOutput"):
                piece = {"hugeFrame": block, "fragments": frame(0, block, fin=False),
                         "endlessOutput": frame(2, b"\x01" + b"x" * 65535)}[mode]
                while sent < limit and time.monotonic() < until:
                    self.wfile.write(piece)
                    sent += len(piece)
            elif mode == "drip":
                while time.monotonic() < until:
                    self.wfile.write(frame(2, b"\x01tick\n"))
                    self.wfile.flush()
                    sent += 7
                    time.sleep(h.get("every", 2))
            else:
                # statusNoClose, noRead: the connection stays open and silent.
                while time.monotonic() < until:
                    time.sleep(0.2)
        except OSError:
            pass
        finally:
            self.d.record({"sent": sent, "mode": mode})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--client-ca", required=True)
    p.add_argument("--scenario", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--requests", required=True)
    p.add_argument("--port-file", required=True)
    a = p.parse_args()
    with open(a.scenario) as f:
        scenario = json.load(f)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    ctx.load_verify_locations(a.client_ca)
    ctx.verify_mode = ssl.CERT_OPTIONAL
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.double = Double(scenario, a.root, a.requests)
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(a.port_file + ".tmp", a.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
