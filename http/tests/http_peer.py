#!/usr/bin/env python3
"""Scripted HTTP peer for the client tests: answers what a real server never sends.

Listens on 127.0.0.1 (port 0), prints the port on its first output line, then serves
every connection on its own thread until killed. The request path picks the answer.
"""
import gzip
import socket
import sys
import threading
import time
import zlib

BODY = bytes(range(256)) * 40  # 10240 bytes


def gz(data):
    return gzip.compress(data, mtime=0)


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    body = b""
    if fields.get("transfer-encoding", "").lower() == "chunked":
        while True:
            while b"\r\n" not in buf:
                buf += conn.recv(65536)
            size_line, buf = buf.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            while len(buf) < size + 2:
                buf += conn.recv(65536)
            body += buf[:size]
            buf = buf[size + 2:]
            if size == 0:
                break
    else:
        length = int(fields.get("content-length", "0"))
        while len(buf) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            buf += chunk
        body, buf = buf[:length], buf[length:]
    return (method, path, fields, body), buf


_BOMB = []


def bomb():
    """16 MiB of zeros, gzipped once (about 16 KiB)."""
    if not _BOMB:
        _BOMB.append(gz(bytes(16 << 20)))
    return _BOMB[0]


def chunked(data, size=1000):
    out = b""
    for i in range(0, len(data), size):
        piece = data[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def drip(conn, data):
    """Sends a byte every 20 ms until the client goes away."""
    while True:
        conn.sendall(data)
        time.sleep(0.02)


OK = b"HTTP/1.1 200 OK\r\n"
# Answers that depend on nothing but the path: the bytes, and whether the connection stays.
FIXED = {
    # Framing that could be read two ways.
    "/dup-len": (OK + b"Content-Length: 5\r\nX: y\r\nContent-Length: 6\r\n\r\nhello!", False),
    "/same-len": (OK + b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", True),
    "/status-long": (b"HTTP/1.1 20000000000000000000 OK\r\nContent-Length: 2\r\n\r\nok", False),
    "/status-low": (b"HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\nok", False),
    "/continue-flood": (b"HTTP/1.1 100 Continue\r\n\r\n" * 100000 + OK + b"Content-Length: 2\r\n\r\nok", False),
    # Transfer codings.
    "/te-gzip-chunked": (OK + b"Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n" + chunked(gz(BODY)),
                         True),
    "/te-unknown": (OK + b"Transfer-Encoding: br, chunked\r\n\r\n" + chunked(BODY), False),
    "/te-identity": (OK + b"Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n" + BODY, False),
}


def answer(conn, req, count):
    """Returns False when the connection is to be closed after the answer."""
    method, path, fields, body = req
    ok = b"HTTP/1.1 200 OK\r\n"
    if path.startswith("http://"):  # a request sent to us as a proxy
        tag = ("%s|%s" % (path, fields.get("proxy-connection", ""))).encode()
        conn.sendall(ok + b"Content-Length: %d\r\n\r\n" % len(tag) + tag)
        return True
    if path == "/echo":
        conn.sendall(ok + b"Content-Length: %d\r\nX-Method: %s\r\n\r\n" % (len(body), method.encode()) + body)
        return True
    if path == "/premature":
        conn.sendall(ok + b"Content-Length: 100\r\nConnection: close\r\n\r\n" + BODY[:50])
        return False
    if path == "/truncgzip":
        data = gz(BODY)
        conn.sendall(ok + b"Content-Encoding: gzip\r\nConnection: close\r\n\r\n" + data[: len(data) // 2])
        return False
    if path == "/truncdeflate-len":
        data = zlib.compress(BODY)[:-8]
        conn.sendall(ok + b"Content-Encoding: deflate\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
        return True
    if path == "/deflate":
        data = zlib.compress(BODY)
        conn.sendall(ok + b"Content-Encoding: deflate\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
        return True
    if path == "/chunk-neg":
        conn.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n0\r\n\r\n")
        return False
    if path == "/chunk-plus":
        conn.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n+1a\r\n" + BODY[:26] + b"\r\n0\r\n\r\n")
        return False
    if path == "/chunk-ext":
        conn.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n1a;name=value-that-is-long\r\n" + BODY[:26] +
                     b"\r\n0\r\nTrailer: x\r\n\r\n")
        return True
    if path == "/chunk-11":
        conn.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n0000000001a\r\n" + BODY[:26] + b"\r\n0\r\n\r\n")
        return False
    if path == "/chunk-big":
        conn.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n80000000\r\n" + BODY[:26])
        return False
    if path == "/chunk-nolast":
        conn.sendall(ok + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n")
        return False
    if path == "/badlen":
        conn.sendall(ok + b"Content-Length: 12abc\r\n\r\n" + BODY[:12])
        return False
    if path == "/neglen":
        conn.sendall(ok + b"Content-Length: -5\r\n\r\n")
        return False
    if path == "/hugelen":
        conn.sendall(ok + b"Content-Length: 99999999999999999999999\r\n\r\n")
        return False
    if path == "/http09":
        conn.sendall(b"hello, old world")
        return False
    if path == "/barelf":
        conn.sendall(b"HTTP/1.1 200 OK\nContent-Length: 5\nX-A: b\n\nhello")
        return True
    if path == "/oversize":
        conn.sendall(ok + b"X-Big: " + b"a" * 6000 + b"\r\n\r\n")
        return False
    if path == "/interim":
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n" + ok +
                     b"Content-Length: 2\r\n\r\nok")
        return True
    if path in FIXED:
        reply, keep = FIXED[path]
        conn.sendall(reply)
        return keep
    if path == "/gzbomb":
        data = bomb()
        conn.sendall(ok + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
        return True
    if path == "/gzbomb-chunked":
        conn.sendall(ok + b"Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(bomb(), 4000))
        return True
    if path == "/drip-head":
        conn.sendall(ok + b"X-Slow: ")
        drip(conn, b"a")
        return False
    if path == "/drip-body":
        conn.sendall(ok + b"Content-Length: 1000000\r\n\r\n")
        drip(conn, b"b")
        return False
    if path.startswith("/conn/"):  # a kept-alive answer naming the Connection value given
        value = path[len("/conn/"):].replace("%20", " ").replace("%2C", ",").encode()
        conn.sendall(ok + b"Content-Length: 2\r\nConnection: " + value + b"\r\n\r\nok")
        return True
    if path == "/toclose":
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + BODY)
        return False
    if path == "/dropka":
        if count > 1:  # a kept-alive connection the server drops at the next request
            return False
        conn.sendall(ok + b"Content-Length: 2\r\n\r\nka")
        return True
    if path == "/hang":
        conn.sendall(ok + b"Content-Length: 10\r\n\r\n12345")
        time.sleep(30)
        return False
    if path == "/nocontent":
        conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
        return True
    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
    return True


def serve(conn):
    buf = b""
    count = 0
    try:
        while True:
            req, buf = read_request(conn, buf)
            if req is None:
                break
            count += 1
            if not answer(conn, req, count):
                break
    except OSError:
        pass
    finally:
        conn.close()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
