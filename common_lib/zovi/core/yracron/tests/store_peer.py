#!/usr/bin/python3
"""Fake store web API over TLS for the engine tests.

Also the user storage server's signed save-data upload.

Usage: store_peer.py CERT KEY LOG [ADDRESS]. Listens on ADDRESS (default 127.0.0.1) and
prints the port. Every request is
appended to LOG as one JSON line (method, target, the headers the client must send, body);
the reply is picked by the request's path (see REPLIES and the entitlement ids below).
"""
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

ENTITLEMENTS = "/commerce/api/v100/users/me/internal_entitlements/"
NOTIFICATIONS = "/commerce/api/v100/users/me/notification/download"
STATUS = NOTIFICATIONS + "/status"
SAVE_DATA = "/ubs/sec/set_save_data_by_signed"

GAME = {
    "entitlement_type": 5,
    "id": "EP0001-GAME",
    "product_id": "EP0001-PROD",
    "entitlement_attributes": [
        None,
        {"platform_id": "vog", "reference_package_url": "https://cdn.example/vog.json", "package_file_size": 1},
        {"platform_id": "zuk", "reference_package_url": "https://cdn.example/p/zuk.json",
         "package_file_size": 5000000000},
        {"platform_id": "zuk", "reference_package_url": "https://cdn.example/later.json", "package_file_size": 2},
    ],
    "game_meta": {"name": "Game & Co", "icon_url": "https://img.example/i.png", "playable_date": "2026-01-02"},
}


def entitlement_reply(eid):
    """(status, body bytes, announced length or None) for an entitlement id."""
    if eid == "game":
        return 200, json.dumps(GAME).encode(), None
    if eid == "nozuk":
        body = dict(GAME)
        body["entitlement_attributes"] = [{"platform_id": "vog", "reference_package_url": "x"}]
        return 200, json.dumps(body).encode(), None
    if eid == "missing-json":
        return 404, b'{"error":{"code":404}}', None
    if eid == "missing-text":
        return 404, b"<html>not found</html>", None
    if eid == "empty":
        return 200, b"", None
    if eid == "cut-value":
        return 200, b'{"id":"EP0001-GAME","product_id":"EP', None
    if eid == "cut-transfer":
        return 200, b'{"id":"EP0001', 100
    if eid == "huge":
        return 200, b'{"id":"' + b"x" * (2 * 1024 * 1024) + b'"}', None
    return 500, b"{}", None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "target": self.path,
            "host": self.headers.get("Host"),
            "authorization": self.headers.get("Authorization"),
            "contentType": self.headers.get("Content-Type"),
            "contentLength": self.headers.get("Content-Length"),
            "infoLength": self.headers.get("Tej-Qz-Info-Length"),
            "signature": self.headers.get("Tej-Qz-Server-Signature"),
            "userAgent": self.headers.get("User-Agent"),
            "body": body.decode("latin-1"),
        }
        with open(sys.argv[3], "a") as log:
            log.write(json.dumps(entry) + "\n")

    def reply(self, status, body, announced=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(announced if announced is not None else len(body)))
        if announced is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if announced is not None:
            self.close_connection = True

    def do_GET(self):
        self.record(b"")
        path, _, query = self.path.partition("?")
        if path.startswith(ENTITLEMENTS):
            if query != "fields=game_meta":
                return self.reply(400, b'{"error":"query"}')
            return self.reply(*entitlement_reply(path[len(ENTITLEMENTS):]))
        if path == NOTIFICATIONS:
            items = [{"entitlementType": i, "entitlementId": "E%d" % i, "trovexScenarioId": "S%d" % i,
                      "createdTime": "2026-01-0%d" % (i + 1)} for i in range(3)]
            return self.reply(200, json.dumps({"start": 4, "totalResults": 9, "notifications": items}).encode())
        return self.reply(404, b"{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(body)
        if self.path == STATUS:
            return self.reply(200, b"")
        if self.path == SAVE_DATA:
            # The signed save-data upload: the XML of the announced length, then CR LF CR LF.
            info = int(self.headers.get("Tej-Qz-Info-Length", "-1"))
            if info < 0 or body[info:info + 4] != b"\r\n\r\n":
                return self.reply(400, b"layout")
            if self.headers.get("Tej-Qz-Server-Signature") == "refuse":
                return self.reply(403, b"signature")
            return self.reply(200, b"")
        return self.reply(404, b"{}")


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    server = HTTPServer((address, 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
