#!/usr/bin/python3
"""Fake status server for the Twitter storage tests.

Serves HTTPS on HOST:PORT with --cert/--key and prints "ready" on its first output line.
Every request's OAuth 1.0a signature is checked with oauthlib (HMAC-SHA1) against the
test credentials; a bad signature, unknown credentials, a nonce seen before or a
timestamp more than ten minutes away get 401. The two update requests are checked byte
for byte:

  POST /1.1/statuses/update.json            form body "status=...", Accept */*,
                                            Content-Type application/x-www-form-urlencoded;
                                            "status" is signed with the protocol parameters.
  POST /1.1/statuses/update_with_media.json the multipart form with the client's boundary,
                                            head, media and closing line exactly as the
                                            client lays them out, Content-Length equal to
                                            their sum; no form field is signed.

The reply comes from DIR/mode (optional, one word): ok (default: 200 with id_str,
created_at and, for a media update, entities.media[0].media_url), 403, 500, garbage
(200 that is not JSON), noid (200 JSON without id_str), drop (the connection is closed
once the request head is read), longerror (500 with a 40,000-byte error document), huge
(200 with a 3 MiB document). Every request is logged to DIR/requests.log as one line:
"PATH VERDICT LENGTH SHA256-OF-MEDIA AUTHORIZATION".

  --verify FILE  checks one signature instead: FILE holds JSON {method, url, auth, body,
                 consumer_secret, token_secret}; prints "ok" or "bad".
"""
import argparse
import hashlib
import http.server
import json
import os
import sys
import threading
import time

from oauthlib.common import Request
from oauthlib.oauth1.rfc5849 import signature, utils

from fake_service import read_mode, serve_tls, take_reset

BOUNDARY = b"ABS_TWITTER_API_MUTIPARTBOUNDARY"


def check_signature(method, url, auth, body, consumer_secret, token_secret):
    """The oauth parameters of the header when its signature is right, else None."""
    try:
        oauth = {k: utils.unescape(v) for k, v in utils.parse_authorization_header(auth)}
        params = signature.collect_parameters(
            uri_query="", body=body, headers={"Authorization": auth}, exclude_oauth_signature=True)
        req = Request(url, method, None, {"Authorization": auth})
        req.params = params
        req.signature = oauth["oauth_signature"]
        ok = signature.verify_hmac_sha1(req, consumer_secret, token_secret)
    except Exception as e:  # noqa: BLE001 - any malformed header is a failed check
        print("verify error: %r" % (e,), file=sys.stderr)
        return None
    return oauth if ok else None


def verify_file(path):
    with open(path) as f:
        c = json.load(f)
    ok = check_signature(c["method"], c["url"], c["auth"], c["body"], c["consumer_secret"], c["token_secret"])
    print("ok" if ok is not None else "bad")
    return 0


def multipart_head(status, filename):
    return (b"--" + BOUNDARY + b"\r\n" + b'Content-Disposition: form-data; name="status"\r\n\r\n' + status +
            b"\r\n--" + BOUNDARY + b"\r\n" + b"Content-Type: application/octet-stream\r\n" +
            b'Content-Disposition: form-data; name="media[]"; filename="' + filename + b'"\r\n\r\n')


def parse_multipart(body):
    """(status, filename, media) when body is laid out exactly as the client does, else None."""
    closing = b"\r\n--" + BOUNDARY + b"--"
    if not body.endswith(closing):
        return None
    first = b"--" + BOUNDARY + b"\r\n" + b'Content-Disposition: form-data; name="status"\r\n\r\n'
    if not body.startswith(first):
        return None
    end = body.find(b"\r\n--" + BOUNDARY + b"\r\n", len(first))
    if end < 0:
        return None
    status = body[len(first):end]
    marker = b'filename="'
    at = body.find(marker, end)
    if at < 0:
        return None
    stop = body.find(b'"\r\n\r\n', at)
    if stop < 0:
        return None
    filename = body[at + len(marker):stop]
    head = multipart_head(status, filename)
    if not body.startswith(head):
        return None
    return status, filename, body[len(head):len(body) - len(closing)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--verify")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--dir")
    ap.add_argument("--consumer-key")
    ap.add_argument("--consumer-secret")
    ap.add_argument("--token")
    ap.add_argument("--token-secret")
    args = ap.parse_args()
    if args.verify:
        return verify_file(args.verify)
    root = args.dir
    lock = threading.Lock()
    nonces = set()
    counter = [1000]

    def mode():
        return read_mode(root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def handle_one_request(self):
            # Each test starts with a DIR/reset file (FakePeers::reset): the nonces seen
            # and the ids start again, as in a server started for that test.
            with lock:
                if take_reset(root):
                    nonces.clear()
                    counter[:] = [1000]
            super().handle_one_request()

        def record(self, verdict, length, media):
            digest = hashlib.sha256(media).hexdigest() if media is not None else "-"
            with lock, open(os.path.join(root, "requests.log"), "a") as f:
                f.write("%s %s %d %s %s\n" % (self.path, verdict, length, digest,
                                              self.headers.get("Authorization", "")))

        def do_POST(self):
            m = mode()
            if m == "drop":
                self.record("dropped", 0, None)
                self.close_connection = True
                self.connection.shutdown(2)
                return
            length = int(self.headers.get("Content-Length", "-1"))
            if length < 0 or self.headers.get("Transfer-Encoding"):
                self.record("nolength", 0, None)
                return self.reply(411, b"{}")
            body = self.rfile.read(length)
            if len(body) != length:
                self.record("short", len(body), None)
                self.close_connection = True
                return
            url = "https://api.twitter.com" + self.path
            auth = self.headers.get("Authorization", "")
            ctype = self.headers.get("Content-Type", "")
            media = None
            status = None
            if self.path == "/1.1/statuses/update.json":
                if ctype != "application/x-www-form-urlencoded" or self.headers.get("Accept") != "*/*" or \
                        not body.startswith(b"status="):
                    self.record("badform", length, None)
                    return self.reply(400, b'{"errors":"form"}')
                signed_body = body.decode("ascii")
                status = body
            elif self.path == "/1.1/statuses/update_with_media.json":
                parts = parse_multipart(body)
                if ctype != "multipart/form-data; boundary=" + BOUNDARY.decode() or parts is None or \
                        "Accept" in self.headers:
                    self.record("badmultipart", length, None)
                    return self.reply(400, b'{"errors":"multipart"}')
                status, _, media = parts
                signed_body = ""
            else:
                self.record("badpath", length, None)
                return self.reply(404, b"{}")
            oauth = check_signature("POST", url, auth, signed_body, args.consumer_secret, args.token_secret)
            verdict = "signed"
            if oauth is None:
                verdict = "badsig"
            elif oauth.get("oauth_consumer_key") != args.consumer_key or oauth.get("oauth_token") != args.token:
                verdict = "badcredentials"
            elif abs(int(oauth.get("oauth_timestamp", "0")) - time.time()) > 600:
                verdict = "stale"
            else:
                with lock:
                    if oauth["oauth_nonce"] in nonces:
                        verdict = "nonce-reused"
                    nonces.add(oauth["oauth_nonce"])
            self.record(verdict, length, media)
            if verdict != "signed":
                return self.reply(401, b'{"errors":"%s"}' % verdict.encode())
            if m in ("403", "500"):
                return self.reply(int(m), b'{"errors":[{"code":187,"message":"refused"}]}')
            if m == "garbage":
                return self.reply(200, b"<html>not json")
            if m == "longerror":
                return self.reply(500, b'{"errors":"' + b"e" * 40000 + b'"}')
            if m == "huge":
                return self.reply(200, b'{"id_str":"1","pad":"' + b"h" * (3 << 20) + b'"}')
            with lock:
                counter[0] += 1
                sid = counter[0]
            reply = {"created_at": "Thu Dec 17 17:00:00 +0000 2026", "text": status.decode("latin-1")}
            if m != "noid":
                reply["id_str"] = str(sid)
            if media is not None:
                reply["entities"] = {"media": [{"media_url": "http://pbs.example/media/%d.jpg" % sid}]}
            return self.reply(200, json.dumps(reply).encode())

    serve_tls(args, Handler)


if __name__ == "__main__":
    sys.exit(main() or 0)
