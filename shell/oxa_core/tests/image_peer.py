#!/usr/bin/env python3
"""An image server that answers ranges without naming their version: it serves the files
of a folder over HTTP/1.1 at a rate, answers "Range: bytes=N-" with a 206 of the file as
it is now and never looks at If-Range, and sends an ETag (a digest of the file's bytes)
on its 200 answers only: a server, or a cache in front of one, that breaks the rule that a
206 to If-Range carries the validator of its version.

    image_peer.py ADDRESS PORT FOLDER LOG RATE

RATE is in bytes a second. Each request gives LOG one line "status range bytes-sent" (the
Range header or "-"), as the download tests' nginx writes it. Runs until killed.
"""

import hashlib
import http.server
import os
import re
import sys
import threading
import time

CHUNK = 65536


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        status, asked, sent = 404, self.headers.get("Range", "-"), 0
        try:
            path = os.path.join(self.server.folder, os.path.basename(self.path.split("?", 1)[0]))
            if not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            with open(path, "rb") as f:
                body = f.read()
            m = re.match(r"^bytes=(\d+)-$", asked)
            start = int(m.group(1)) if m else 0
            if 0 < start < len(body):
                status = 206
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
            else:
                status, start = 200, 0
                self.send_response(200)
                self.send_header("ETag", '"%s"' % hashlib.sha256(body).hexdigest()[:16])
            self.send_header("Content-Length", str(len(body) - start))
            self.send_header("Connection", "close")
            self.end_headers()
            began = time.monotonic()
            for at in range(start, len(body), CHUNK):
                piece = body[at:at + CHUNK]
                self.wfile.write(piece)
                sent += len(piece)
                ahead = began + sent / self.server.rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        except OSError:
            pass
        finally:
            with self.lock, open(self.server.log, "a") as f:
                f.write("%d %s %d\n" % (status, asked, sent))


def main():
    address, port, folder, log, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    server.daemon_threads = True
    server.folder, server.log, server.rate = folder, log, rate
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
