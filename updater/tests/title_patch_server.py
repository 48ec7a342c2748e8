#!/usr/bin/python3
"""Fake title-patch server for the version check tests (Python standard library only).

Serves HTTPS on HOST:443 with --cert/--key and prints "ready" on its first output line.
A version file is asked for at

  GET /plo/<env>/<title id>/<hmac>/<title id>-ver.xml   (or -f-ver.xml)

where <hmac> must be HMAC-SHA256(key, "<env>_<title id>") in lower-case hexadecimal;
a wrong HMAC gets 400 so that a path mistake never looks like an absent file.
The reply comes from DIR/<title id>.xml (the body) and DIR/<title id>.mode (optional,
one word):
  length     (default) 200 with Content-Length
  nolength   200 without Content-Length, the connection closes after the body
  short      200 announcing the full length, half the body, then the connection closes
  hold       200 announcing the full length, half the body, then nothing until DIR/release
  403 404 500 501 503 400 302 401   that status with a short body (401 asks for
             Basic credentials; a request carrying Authorization is logged so)
  big        200 with Content-Length of the body (used for bodies near the size limit)
Every request line is appended to DIR/requests.log as "PATH USER-AGENT".

With --proxy USER:PASSWORD it is instead an HTTPS proxy on HOST:PORT: CONNECT requests
need Basic proxy credentials (407 otherwise) and reach 127.0.0.1 at the asked port
whatever the host name. Each CONNECT is logged to DIR/proxy.log as
"CONNECT TARGET ok|refused".
"""
import argparse
import base64
import select
import socket
import socketserver
import hashlib
import hmac
import http.server
import os
import re
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--hmac-key", help="the path key in hexadecimal")
    ap.add_argument("--proxy", help="USER:PASSWORD: run as a CONNECT proxy")
    args = ap.parse_args()
    if args.proxy:
        return run_proxy(args)
    key = bytes.fromhex(args.hmac_key)
    root = args.dir
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def record(self):
            with lock, open(os.path.join(root, "requests.log"), "a") as f:
                auth = " AUTHORIZATION" if "Authorization" in self.headers else ""
                f.write("%s %s%s\n" % (self.path, self.headers.get("User-Agent", ""), auth))

        def simple(self, status, body=b"no"):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            if status == 302:
                self.send_header("Location", "/elsewhere")
            if status == 401:
                self.send_header("WWW-Authenticate", 'Basic realm="tp"')
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.record()
            m = re.fullmatch(r"/plo/([^/]+)/([^/]+)/([0-9a-f]{64})/([^/]+?)(-f)?-ver\.xml", self.path)
            if not m or m.group(2) != m.group(4):
                return self.simple(400)
            env, title, mac = m.group(1), m.group(2), m.group(3)
            want = hmac.new(key, ("%s_%s" % (env, title)).encode(), hashlib.sha256).hexdigest()
            if not hmac.compare_digest(want, mac):
                return self.simple(400)
            body_path = os.path.join(root, title + ".xml")
            mode_path = os.path.join(root, title + ".mode")
            mode = open(mode_path).read().strip() if os.path.exists(mode_path) else "length"
            body = open(body_path, "rb").read() if os.path.exists(body_path) else b""
            if mode.isdigit():
                return self.simple(int(mode))
            if not os.path.exists(body_path):
                return self.simple(404)
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            if mode == "nolength":
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
                return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if mode in ("short", "hold"):
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                if mode == "hold":
                    with lock, open(os.path.join(root, "holding"), "w") as f:
                        f.write("1")
                    while not os.path.exists(os.path.join(root, "release")):
                        time.sleep(0.02)
                self.close_connection = True
                return
            # Written in pieces so that reads see chunk ends at odd places.
            for i in range(0, len(body), 1500):
                self.wfile.write(body[i:i + 1500])
                self.wfile.flush()

    server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


def run_proxy(args):
    want = "Basic " + base64.b64encode(args.proxy.encode()).decode()
    log = os.path.join(args.dir, "proxy.log")

    class Proxy(socketserver.StreamRequestHandler):
        def handle(self):
            while True:
                line = self.rfile.readline().decode("latin-1").strip()
                if not line:
                    return
                headers = {}
                while True:
                    h = self.rfile.readline().decode("latin-1").strip()
                    if not h:
                        break
                    k, _, v = h.partition(":")
                    headers[k.strip().lower()] = v.strip()
                method, target = (line.split() + ["", ""])[:2]
                ok = method == "CONNECT" and headers.get("proxy-authorization") == want
                with open(log, "a") as f:
                    f.write("%s %s %s\n" % (method, target, "ok" if ok else "refused"))
                if not ok:
                    self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                     b"Proxy-Authenticate: Basic realm=\"tp\"\r\nContent-Length: 0\r\n\r\n")
                    self.wfile.flush()
                    continue
                port = int(target.rpartition(":")[2])
                upstream = socket.create_connection(("127.0.0.1", port))
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.wfile.flush()
                pipe(self.connection, upstream)
                return

    def pipe(a, b):
        socks = [a, b]
        try:
            while True:
                ready, _, _ = select.select(socks, [], [])
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        finally:
            b.close()

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server((args.host, args.port), Proxy)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
