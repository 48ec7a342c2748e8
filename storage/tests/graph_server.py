#!/usr/bin/python3
"""Fake Graph server for the Facebook storage tests (Python standard library only).

Serves HTTPS on HOST:443 with --cert/--key for both the Graph API host and the video
upload host (the Host field tells them apart) and prints "ready" on its first output line.
Every request must carry access_token=TOKEN in its query (400 otherwise).

  GET /<object>[/<edge>]        the objects below: "me" (a user), album "100", photo
                                "200"; edges me/albums, me/photos, me/videos/uploaded,
                                100/photos; 100/albums and 100/videos/uploaded get 400;
                                anything else 404.
  POST /<owner>/albums          form body name=...&message=..., Content-type
                                application/x-www-form-urlencoded; the new album (id
                                500, 501, ...) is listed under its owner's albums.
  POST /<edge>                  a multipart upload, checked byte for byte against the
                                client's layout ("multipart/form-data, boundary=AaB03x",
                                Content-Length equal to the body); 400 when it differs.

DIR/mode (optional, one word) sets the upload reply: ok (200 {"id": "9NN"}), 500,
garbage (200 that is not JSON), noid (200 {}), drop (closed before the body is read).
Every request is logged to DIR/requests.log as one JSON object per line.
"""
import argparse
import copy
import hashlib
import http.server
import json
import os
import sys
import threading
import urllib.parse

from fake_service import read_mode, serve_tls, take_reset

API = "graph.facebook.com"
VIDEO = "graph-video.facebook.com"


def preamble(video, description, filename, ctype):
    return (b"--AaB03x\r\n" + b'Content-Disposition: form-data; name="' + (b"description" if video else b"message") +
            b'"\r\n' + b"\r\n" + description + b"\r\n" + b"--AaB03x\r\n" +
            b'Content-Disposition: post-data; name="source"; filename="' + filename + b'"\r\n' +
            b"Content-Type: " + ctype + b"\r\n" + b"Content-Transfer-Encoding: binary\r\n" + b"\r\n")


def parse_upload(body, video):
    """(description, filename, content type, file) for a body laid out as the client does."""
    closing = b"\r\n--AaB03x--"
    if not body.endswith(closing):
        return None
    first = b'--AaB03x\r\nContent-Disposition: form-data; name="' + (b"description" if video else b"message") + \
        b'"\r\n\r\n'
    if not body.startswith(first):
        return None
    end = body.find(b"\r\n--AaB03x\r\n", len(first))
    if end < 0:
        return None
    description = body[len(first):end]
    m = b'filename="'
    at = body.find(m, end)
    stop = body.find(b'"\r\nContent-Type: ', at)
    if at < 0 or stop < 0:
        return None
    filename = body[at + len(m):stop]
    cstop = body.find(b"\r\n", stop + 17)
    ctype = body[stop + 17:cstop]
    head = preamble(video, description, filename, ctype)
    if not body.startswith(head):
        return None
    return description, filename, ctype, body[len(head):len(body) - len(closing)]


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
    albums = {"me": [{"id": "100"}]}
    objects = {
        "me": {"id": "me", "name": "Test User", "gender": "female"},
        "100": {"id": "100", "name": "Trip", "description": "summer", "from": {"id": "1", "name": "Test User"},
                "created_time": "2026-01-01T00:00:00+0000", "updated_time": "2026-01-02T00:00:00+0000",
                "cover_photo": "200", "privacy": "friends", "type": "normal", "can_upload": True},
        "200": {"id": "200", "name": "a photo", "from": {"id": "1", "name": "Test User"},
                "created_time": "2026-01-03T00:00:00+0000", "updated_time": "2026-01-04T00:00:00+0000",
                "source": "https://cdn.example/200.jpg", "picture": "https://cdn.example/200s.jpg",
                "height": 720, "width": 960, "icon": "https://cdn.example/icon.gif",
                "images": [{"height": 720, "width": 960, "source": "https://cdn.example/200-720.jpg"},
                           {"height": 480, "width": 640, "source": "https://cdn.example/200-480.jpg"},
                           {"height": 130, "width": 173, "source": "https://cdn.example/200-130.jpg"}]},
    }
    edges = {"me/photos": [{"id": "200"}], "me/videos/uploaded": [{"id": "300"}], "100/photos": [{"id": "200"}]}
    counter = [0, 900]
    start = copy.deepcopy((albums, objects, edges, counter))

    def mode():
        return read_mode(root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_one_request(self):
            # Each test starts with a DIR/reset file (FakePeers::reset): the albums, objects,
            # edges and ids start again, as in a server started for that test.
            with lock:
                if take_reset(root):
                    for live, first in zip((albums, objects, edges), start):
                        live.clear()
                        live.update(copy.deepcopy(first))
                    counter[:] = start[3]
            super().handle_one_request()

        def record(self, **entry):
            entry["host"] = self.headers.get("Host", "")
            with lock, open(os.path.join(root, "requests.log"), "a") as f:
                f.write(json.dumps(entry) + "\n")

        def reply(self, status, obj=None, raw=None):
            body = raw if raw is not None else json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def target(self):
            u = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qsl(u.query, keep_blank_values=True)
            return u.path.lstrip("/"), q, dict(q)

        def do_GET(self):
            path, _, query = self.target()
            self.record(method="GET", path=path, query=self.path.split("?", 1)[-1])
            if query.get("access_token") != args.token:
                return self.reply(400, {"error": {"type": "OAuthException"}})
            with lock:
                if path.endswith("/albums") and path[:-7] in albums:
                    return self.reply(200, {"data": albums[path[:-7]], "paging": {}})
                if path in edges:
                    return self.reply(200, {"data": edges[path]})
                if path in objects:
                    return self.reply(200, objects[path])
            if path.split("/")[0] in objects:
                return self.reply(400, {"error": {"message": "unknown edge"}})
            return self.reply(404, {"error": {"message": "no such object"}})

        def do_POST(self):
            path, q, query = self.target()
            m = mode()
            length = int(self.headers.get("Content-Length", "-1"))
            if path.endswith("/albums"):
                body = self.rfile.read(length)
                form = dict(urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True))
                ok = self.headers.get("Content-type") == "application/x-www-form-urlencoded" and \
                    query.get("access_token") == args.token and sorted(form) == ["message", "name"]
                self.record(method="POST", path=path, kind="album", ok=ok, form=form, privacy=query.get("privacy"))
                if not ok:
                    return self.reply(400, {"error": {"message": "bad album request"}})
                owner = path[:-7]
                with lock:
                    counter[0] += 1
                    aid = str(499 + counter[0])
                    objects[aid] = {"id": aid, "name": form["name"], "can_upload": True}
                    albums.setdefault(owner, []).append({"id": aid})
                    edges[aid + "/photos"] = []
                return self.reply(200, {"id": aid})
            if m == "drop":
                self.record(method="POST", path=path, kind="upload", verdict="dropped")
                self.close_connection = True
                self.connection.shutdown(2)
                return
            body = self.rfile.read(length)
            host = self.headers.get("Host", "").split(":")[0]
            video = host == VIDEO
            parts = parse_upload(body, video)
            ok = parts is not None and len(body) == length and query.get("access_token") == args.token and \
                self.headers.get("Content-type") == "multipart/form-data, boundary=AaB03x"
            entry = dict(method="POST", path=path, kind="upload", ok=ok, length=length,
                         query=[k for k, _ in q], title=query.get("title"), privacy=query.get("privacy"))
            if parts is not None:
                entry.update(description=parts[0].decode("latin-1"), filename=parts[1].decode("latin-1"),
                             ctype=parts[2].decode("latin-1"), size=len(parts[3]),
                             sha256=hashlib.sha256(parts[3]).hexdigest())
            self.record(**entry)
            if not ok:
                return self.reply(400, {"error": {"message": "bad upload"}})
            if m == "500":
                return self.reply(500, {"error": {"message": "server"}})
            if m == "garbage":
                return self.reply(200, raw=b"<html>")
            if m == "noid":
                return self.reply(200, {})
            with lock:
                counter[1] += 1
                return self.reply(200, {"id": str(counter[1])})

    serve_tls(args, Handler)


if __name__ == "__main__":
    sys.exit(main() or 0)
