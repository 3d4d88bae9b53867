#!/usr/bin/python3
"""A scripted MySQL-protocol endpoint for the direct-connection tests.

Modes:
  require-tls  in front of a real server: a client that logs in without TLS
               gets error 2455; a client that asks for TLS is passed through.
  hide-tls     in front of a real server: the greeting no longer offers TLS.
  cleartext    a fake server that asks every client to switch to an
               authentication method that sends the password in clear
               (--plugin mysql_clear_password or dialog) and records what
               comes back.

Usage: sqlproxy.py --mode M --port-file F [--backend-port P] [--record R] [--plugin NAME]
The port it listens on (127.0.0.1) is written to the port file once it
accepts connections. Stops on SIGTERM.
"""

import argparse
import os
import signal
import socket
import struct
import sys
import threading

CLIENT_SSL = 0x800
ER_SECURE_TRANSPORT_REQUIRED = 2455


def read_packet(sock):
    header = recv_exact(sock, 4)
    if header is None:
        return None, None
    length = header[0] | header[1] << 8 | header[2] << 16
    payload = recv_exact(sock, length)
    if payload is None:
        return None, None
    return header[3], payload


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def packet(seq, payload):
    return struct.pack("<I", len(payload))[:3] + bytes([seq & 0xFF]) + payload


def error_packet(seq, number, message):
    return packet(seq, b"\xff" + struct.pack("<H", number) + b"#HY000" + message.encode())


def greeting_caps_offset(payload):
    # protocol version, NUL-terminated server version, connection id,
    # 8 bytes of scramble, a filler byte, then the lower capability flags.
    end = payload.index(b"\x00", 1)
    return end + 1 + 4 + 8 + 1


def relay(a, b):
    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    t = threading.Thread(target=pump, args=(b, a), daemon=True)
    t.start()
    pump(a, b)
    t.join()


def serve_proxy(client, args):
    backend = socket.create_connection(("127.0.0.1", args.backend_port))
    try:
        seq, greeting = read_packet(backend)
        if greeting is None:
            return
        if args.mode == "hide-tls":
            off = greeting_caps_offset(greeting)
            caps = struct.unpack_from("<H", greeting, off)[0] & ~CLIENT_SSL
            greeting = greeting[:off] + struct.pack("<H", caps) + greeting[off + 2:]
            client.sendall(packet(seq, greeting))
            relay(client, backend)
            return
        client.sendall(packet(seq, greeting))
        seq, response = read_packet(client)
        if response is None:
            return
        caps = struct.unpack_from("<I", response, 0)[0]
        if caps & CLIENT_SSL and len(response) == 32:
            backend.sendall(packet(seq, response))
            relay(client, backend)
            return
        client.sendall(error_packet(seq + 1, ER_SECURE_TRANSPORT_REQUIRED,
                                    "Connections using insecure transport are prohibited"))
    finally:
        backend.close()


def serve_cleartext(client, args):
    scramble = b"abcdefghij0123456789"
    caps = 0x0001 | 0x0004 | 0x0200 | 0x8000 | 0x80000  # long password, long flag, 4.1, secure conn, plugin auth
    greeting = (b"\x0a" + b"5.5.5-10.11.0-scripted\x00" + struct.pack("<I", 7) + scramble[:8] + b"\x00" +
                struct.pack("<H", caps & 0xFFFF) + b"\x21" + struct.pack("<H", 2) +
                struct.pack("<H", caps >> 16) + bytes([21]) + b"\x00" * 10 + scramble[8:] + b"\x00" +
                b"mysql_native_password\x00")
    client.sendall(packet(0, greeting))
    seq, _ = read_packet(client)
    if seq is None:
        return
    if args.plugin == "dialog":
        switch = b"\xfe" + b"dialog\x00" + b"\x05"  # the last question, a password one, with no text
    else:
        switch = b"\xfe" + b"mysql_clear_password\x00" + scramble + b"\x00"
    client.sendall(packet(seq + 1, switch))
    seq, answer = read_packet(client)
    with open(args.record, "ab") as f:
        f.write(b"answer:" + (answer if answer is not None else b"<none>") + b"\n")
    if seq is not None:
        client.sendall(error_packet(seq + 1, 1045, "Access denied"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True, choices=["require-tls", "hide-tls", "cleartext"])
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--backend-port", type=int, default=0)
    parser.add_argument("--record", default=os.devnull)
    parser.add_argument("--plugin", default="mysql_clear_password", choices=["mysql_clear_password", "dialog"])
    args = parser.parse_args()

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(tmp, args.port_file)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    handler = serve_cleartext if args.mode == "cleartext" else serve_proxy

    def handle(client):
        try:
            handler(client, args)
        except Exception as e:  # a broken client must not stop the proxy
            print("connection failed: %r" % e, file=sys.stderr, flush=True)
        finally:
            client.close()

    while True:
        client, _ = listener.accept()
        threading.Thread(target=handle, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
