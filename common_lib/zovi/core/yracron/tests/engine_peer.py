#!/usr/bin/env python3
"""Scripted HTTP peer of the engine tests: answers a server should not, and echoes.

Listens on 127.0.0.1 (port 0), prints the port on its first output line and serves each
connection on its own thread until killed. The path picks the answer:
  /whole/N     200 with the N-byte pattern body, whatever Range was asked
  /wrong/N     206 whose Content-Range starts at 0, whatever Range was asked
  /ranged/N    a correct 206 for "bytes=a-", else 200 (the N-byte pattern)
  /tagged/N/T  as /ranged/N with the field ETag: T (If-Range is not looked at)
  /noleng/N    200 with the N-byte pattern and no length: the body ends at the close
  /stall       200 announcing 1,000,000 bytes, sends 1,000 and then nothing
  /echo        200 with the request body; X-Got-Type holds the request's Content-Type
  /hdr?...     200 "ok" with each query item name=value (percent-decoded) as a header
  /auth        401 asking for Basic credentials; with an Authorization field, 200 with it
"""
import socket
import sys
import threading
import time
import urllib.parse


def pattern(n):
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(n))


def read_request(conn):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    length = int(fields.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return method, target, fields, rest[:length]


def send(conn, status, headers, body, length=True):
    out = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        out += "%s: %s\r\n" % (name, value)
    if length:
        out += "Content-Length: %d\r\n" % len(body)
    out += "Connection: close\r\n\r\n"
    conn.sendall(out.encode("latin-1") + body)


def serve(conn):
    try:
        req = read_request(conn)
        if req is None:
            return
        method, target, fields, body = req
        url = urllib.parse.urlsplit(target)
        parts = url.path.strip("/").split("/")
        kind = parts[0]
        size = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        data = pattern(size)
        rng = fields.get("range", "")
        start = int(rng[6:-1]) if rng.startswith("bytes=") and rng.endswith("-") else None
        if kind == "whole":
            send(conn, "200 OK", [], data)
        elif kind == "wrong":
            send(conn, "206 Partial Content", [("Content-Range", "bytes 0-%d/%d" % (size - 1, size))], data)
        elif kind in ("ranged", "tagged"):
            tag = [("ETag", urllib.parse.unquote(parts[2]))] if kind == "tagged" and len(parts) > 2 else []
            if start is None:
                send(conn, "200 OK", tag, data)
            elif start >= size:
                send(conn, "416 Range Not Satisfiable", [("Content-Range", "bytes */%d" % size)], b"")
            else:
                send(conn, "206 Partial Content",
                     tag + [("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))], data[start:])
        elif kind == "noleng":
            send(conn, "200 OK", [], data, length=False)
        elif kind == "stall":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + pattern(1000))
            time.sleep(30)
        elif kind == "echo":
            send(conn, "200 OK", [("X-Got-Type", fields.get("content-type", ""))], body)
        elif kind == "auth":
            if "authorization" in fields:
                send(conn, "200 OK", [], fields["authorization"].encode("latin-1"))
            else:
                send(conn, "401 Unauthorized", [("WWW-Authenticate", 'Basic realm="engine"')], b"")
        elif kind == "hdr":
            items = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
            send(conn, "200 OK", items, b"ok")
        else:
            send(conn, "404 Not Found", [], b"")
    except OSError:
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
