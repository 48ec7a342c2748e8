#!/usr/bin/python3
"""Fake update server for the update checker tests (Python standard library only).

Serves the files of a folder on 127.0.0.1 at a free port and prints the port on its
first output line. With a second argument, a folder holding cert.pem (the chain) and
key.pem, it speaks HTTPS. Paths:
  GET  /plain/<file>      the file as is, with Content-Length
  GET  /gzip/<file>       gzip-compressed when the client accepts gzip, written in
                          pieces of odd sizes (1, 7, 13, 251, ... bytes) with flushes
  GET  /status/<code>/..  answers with that status and a short body
  GET  /hold/<file>       headers and half the file, then nothing more until the file
                          <folder>/release exists
  GET  /trickle/<ms>/<file>  headers at once, then the file one byte every <ms> ms
  HEAD /img/<n>           200 with Content-Length n and no body
  HEAD /trickle/<ms>/img/<n>  the same answer, its header one byte every <ms> ms
  HEAD /img-nolen         200 without Content-Length (the connection closes)
Every request is appended to <folder>/requests.log as "METHOD PATH USER-AGENT"; a trickle
that ends (sent whole, or the client went) adds "TRICKLED PATH SENT OF SECONDS" there.
"""
import gzip
import http.server
import os
import ssl
import sys
import time

ROOT = sys.argv[1]
PIECES = [1, 7, 13, 251, 3, 509, 2, 1024]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("User-Agent", "")))

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def trickle(self, data, ms):
        """Sends data one byte at a time, ms milliseconds apart, until the client goes."""
        began = time.monotonic()
        sent = 0
        while sent < len(data):
            try:
                self.wfile.write(data[sent:sent + 1])
                self.wfile.flush()
            except OSError:
                break
            sent += 1
            time.sleep(ms / 1000.0)
        # A client that went shows on the next write at the latest.
        with open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write("TRICKLED %s %d OF %d %.2f\n" % (self.path, sent, len(data), time.monotonic() - began))

    def do_HEAD(self):
        self.record()
        parts = self.path.strip("/").split("/")
        if parts[0] == "trickle" and len(parts) == 4 and parts[2] == "img":
            head = "HTTP/1.1 200 OK\r\nContent-Length: %s\r\n" % parts[3]
            head += "".join("X-Filler-%02d: %s\r\n" % (i, "f" * 40) for i in range(30)) + "\r\n"
            self.trickle(head.encode(), int(parts[1]))
            self.close_connection = True
        elif parts[0] == "img" and len(parts) == 2:
            self.send_response(200)
            self.send_header("Content-Length", parts[1])
            self.end_headers()
        elif parts[0] == "img-nolen":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
        else:
            self.reply(404)

    def do_GET(self):
        self.record()
        parts = self.path.strip("/").split("/")
        if parts[0] == "status" and len(parts) >= 2:
            self.reply(int(parts[1]), b"unavailable\n")
            return
        interval = 0
        if parts[0] == "trickle" and len(parts) == 3 and parts[1].isdigit():
            interval = int(parts[1])
            parts = ["trickle", parts[2]]
        if len(parts) != 2 or parts[0] not in ("plain", "gzip", "hold", "trickle") or "/" in parts[1] or \
                parts[1].startswith("."):
            self.reply(404)
            return
        try:
            with open(os.path.join(ROOT, parts[1]), "rb") as f:
                body = f.read()
        except OSError:
            self.reply(404)
            return
        if parts[0] == "trickle":
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.flush()
            self.trickle(body, interval)
            return
        if parts[0] == "hold":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            release = os.path.join(ROOT, "release")
            while not os.path.exists(release):
                time.sleep(0.01)
            try:
                self.wfile.write(body[len(body) // 2:])
            except OSError:
                pass
            return
        if parts[0] == "plain" or "gzip" not in self.headers.get("Accept-Encoding", ""):
            self.reply(200, body, [("Content-Type", "text/xml")])
            return
        data = gzip.compress(body)
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        pos, i = 0, 0
        while pos < len(data):
            n = PIECES[i % len(PIECES)]
            self.wfile.write(data[pos:pos + n])
            self.wfile.flush()
            pos += n
            i += 1


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that abort (cancel tests) are expected


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 2:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(sys.argv[2], "cert.pem"), os.path.join(sys.argv[2], "key.pem"))
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
