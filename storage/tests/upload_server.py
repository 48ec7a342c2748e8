#!/usr/bin/python3
"""Fake resumable upload server for the YouTube storage tests (Python standard library only).

Serves HTTPS on HOST:443 with --cert/--key and prints "ready" on its first output line.
Every request must carry "Authorization: Bearer TOKEN" (401 otherwise).

  POST /upload/youtube/v3/videos?uploadType=resumable&part=snippet
      Content-Type application/json, X-Upload-Content-Length, X-Upload-Content-Type and a
      JSON snippet {"snippet": {"title", "description", "tags": [..], "categoryId"}}; the
      reply is 200 with the Location of a new upload on this host.
  PUT <location> with "Content-Range: bytes */L"
      a probe: 308 with "Range: bytes=0-N" (N the last byte held; no Range when nothing
      arrived), or 200 with the video when the upload is complete.
  PUT <location>  the media, from byte 0 or, with "Content-Range: bytes A-B/L", from the
      byte the server holds next (400 otherwise, and when the Content-Type differs from
      the one the upload was started with); 200 {"id": ...} once all L bytes arrived.

DIR/mode (optional, one word): ok; noloc (200 without Location); 201 (the upload URL
request answered 201); dropmid (the first media PUT of an upload is cut after half of
its bytes: the server keeps them and closes the connection); probe200 (probes answered
200); longerror and huge (the upload URL request answered 500 with a 40,000-byte error
document, or 200 with a 3 MiB one). Every request is logged to DIR/requests.log as one JSON object per line.
"""
import argparse
import hashlib
import http.server
import json
import os
import sys
import threading
import urllib.parse

from fake_service import read_mode, serve_tls, take_reset

HOST = "www.googleapis.com"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--token", required=True)
    args = ap.parse_args()
    root = args.dir
    lock = threading.Lock()
    uploads = {}
    counter = [0]

    def mode():
        return read_mode(root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_one_request(self):
            # Each test starts with a DIR/reset file (FakePeers::reset): the uploads and
            # their ids start again, as in a server started for that test.
            with lock:
                if take_reset(root):
                    uploads.clear()
                    counter[:] = [0]
            super().handle_one_request()

        def record(self, **entry):
            entry["method"] = self.command
            entry["host"] = self.headers.get("Host", "")
            with lock, open(os.path.join(root, "requests.log"), "a") as f:
                f.write(json.dumps(entry) + "\n")

        def reply(self, status, obj=None, extra=()):
            body = json.dumps(obj).encode() if obj is not None else b""
            self.send_response(status)
            for k, v in extra:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def authorized(self):
            return self.headers.get("Authorization") == "Bearer " + args.token

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            m = mode()
            try:
                snippet = json.loads(body)["snippet"]
            except Exception:  # noqa: BLE001 - any unparsable document is refused
                snippet = None
            ok = self.authorized() and self.path == "/upload/youtube/v3/videos?uploadType=resumable&part=snippet" \
                and self.headers.get("Content-Type") == "application/json" and snippet is not None
            self.record(kind="location", ok=ok, snippet=snippet, length=self.headers.get("X-Upload-Content-Length"),
                        ctype=self.headers.get("X-Upload-Content-Type"))
            if not ok:
                return self.reply(401 if not self.authorized() else 400, {"error": "bad request"})
            with lock:
                counter[0] += 1
                uid = str(counter[0])
                uploads[uid] = {"length": int(self.headers["X-Upload-Content-Length"]), "data": bytearray(),
                                "ctype": self.headers["X-Upload-Content-Type"], "puts": 0}
            location = "https://%s/upload/youtube/v3/videos?uploadType=resumable&upload_id=%s" % (HOST, uid)
            if m == "noloc":
                return self.reply(200, {})
            if m == "longerror":
                return self.reply(500, {"error": "e" * 40000})
            if m == "huge":
                return self.reply(200, {"pad": "h" * (3 << 20)}, [("Location", location)])
            return self.reply(201 if m == "201" else 200, {}, [("Location", location)])

        def do_PUT(self):
            query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
            up = uploads.get(query.get("upload_id", ""))
            length = int(self.headers.get("Content-Length", "0"))
            crange = self.headers.get("Content-Range", "")
            if not self.authorized() or up is None:
                self.rfile.read(length)
                self.record(kind="put", ok=False)
                return self.reply(401 if up is not None else 404, {"error": "refused"})
            m = mode()
            if crange.startswith("bytes */"):
                held = len(up["data"])
                self.record(kind="probe", held=held, crange=crange)
                if m == "probe200" or held == up["length"]:
                    return self.reply(200, {"id": "done"})
                return self.reply(308, None, [("Range", "bytes=0-%d" % (held - 1))] if held else [])
            start = 0
            if crange:
                first, _, rest = crange[len("bytes "):].partition("-")
                start = int(first)
            ok = start == len(up["data"]) and self.headers.get("Content-Type") == up["ctype"] and \
                start + length == up["length"]
            with lock:
                up["puts"] += 1
                first_put = up["puts"] == 1
            if not ok:
                self.rfile.read(length)
                self.record(kind="media", ok=False, start=start, crange=crange, ctype=self.headers.get("Content-Type"))
                return self.reply(400, {"error": "bad range"})
            if m == "dropmid" and first_put:
                half = length // 2
                up["data"] += self.rfile.read(half)
                self.record(kind="media", ok=True, dropped=True, held=len(up["data"]))
                self.close_connection = True
                self.connection.shutdown(2)
                return
            up["data"] += self.rfile.read(length)
            self.record(kind="media", ok=True, start=start, crange=crange, held=len(up["data"]),
                        sha256=hashlib.sha256(bytes(up["data"])).hexdigest())
            if len(up["data"]) != up["length"]:
                return self.reply(400, {"error": "short"})
            return self.reply(200, {"id": "vid" + query["upload_id"], "snippet": {}})

    serve_tls(args, Handler)


if __name__ == "__main__":
    sys.exit(main() or 0)
