#!/usr/bin/python3
"""Fake OAuth 2.0 authorization server for the token client tests (standard library only).

Serves POST /2.0/oauth/token on HOST:PORT (plain, or TLS with --cert/--key), prints the
port on its first output line, then serves every connection on its own thread until
killed. Each request's raw bytes are written to LOGDIR/last-request before the reply is
sent, and each token grant is logged in LOGDIR/grants.log (log_grant). The grant's "code"
or "refresh_token" value names the reply to send; a refresh token that the server issued
itself is redeemed and rotated (grant_reply).
"""
import argparse
import base64
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

ACCESS = "A" * 8 + "-access-token-0123456789-" + "Z" * 8
REFRESH_NEW = "refresh-rotated-7f3a"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


ID_TOKEN = ".".join([
    b64url(b'{"alg":"RS256","typ":"JWT"}'),
    b64url(json.dumps({"iss": "test", "env_iss_id": 5, "user_id": "42", "exp": 1}).encode()),
    b64url(b"signature"),
])


def token_body(**changes):
    body = {"access_token": ACCESS, "token_type": "bearer", "expires_in": 3600, "scope": "openid",
            "id_token": ID_TOKEN, "refresh_token": REFRESH_NEW}
    for key, value in changes.items():
        if value is None:
            body.pop(key, None)
        else:
            body[key] = value
    return json.dumps(body).encode()


def error_body(**fields):
    return json.dumps(fields).encode()


# name -> (status, extra headers, body, framing): framing "length", "chunked", "cut-json",
# "truncated" (announces more than it sends), "slow" (never sends the body) or "gzip"
# (the body gzipped).
REPLIES = {
    "ok": (200, [], token_body(), "length"),
    "ok-chunked": (200, [], token_body(), "chunked"),
    "no-id": (200, [], token_body(id_token=None, refresh_token=None), "length"),
    "no-type": (200, [], token_body(token_type=None), "length"),
    "no-expiry": (200, [], token_body(expires_in=None), "length"),
    "rotate-late": (200, [], json.dumps({"expires_in": 60, "access_token": ACCESS, "token_type": "bearer",
                                         "refresh_token": REFRESH_NEW}).encode(), "length"),
    "long-token": (200, [], token_body(access_token="x" * 300), "length"),
    "error-code": (400, [], error_body(error_code=4097, error="invalid_grant",
                                       error_description="The code has expired"), "length"),
    "error-only": (400, [], error_body(error="invalid_request"), "length"),
    "error-description": (400, [], error_body(description="plain description"), "length"),
    "error-503": (503, [], error_body(error_code=5), "length"),
    "error-410": (410, [], error_body(error_code=5), "length"),
    "error-big-code": (400, [], error_body(error_code=70000), "length"),
    "error-in-200": (200, [], error_body(error_code=12, error="server_error"), "length"),
    "status-only": (500, [], b"", "length"),
    "unauthorized": (401, [("WWW-Authenticate", 'Basic realm="token"')],
                     error_body(error_code=4100, error="invalid_client"), "length"),
    "redirect": (302, [("Location", "/2.0/oauth/elsewhere")], b"", "length"),
    "cut-json": (200, [], token_body()[:-1], "chunked"),
    "truncated": (200, [], token_body(), "truncated"),
    "slow": (200, [], token_body(), "slow"),
    # 64 MiB of blanks before the reply, gzipped to about 64 KiB.
    "gzip-bomb": (200, [], b" " * (64 << 20) + token_body(), "gzip"),
}


def read_request(conn):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest[:length], rest[:length]


def form(body):
    fields = {}
    for pair in body.decode("latin-1").split("&"):
        key, _, value = pair.partition("=")
        fields[key] = value
    return fields


ISSUED = [0]
ISSUED_LOCK = threading.Lock()


def named_reply(name):
    """The token reply a grant's code or refresh token names. "info-<t>" answers with the
    access token <t> (which names the user-information and ticket replies); "numbered"
    with a new access token on every grant, ACCESS + "+<n>" (n counts them from 1; the
    user-information reply is ACCESS's)."""
    if name == "numbered":
        with ISSUED_LOCK:
            ISSUED[0] += 1
            number = ISSUED[0]
        return (200, [], token_body(access_token="%s+%d" % (ACCESS, number), refresh_token="numbered"), "length")
    if name.startswith("info-"):
        return (200, [], token_body(access_token=name[len("info-"):]), "length")
    if name == "no-refresh":
        return (200, [], token_body(refresh_token=None), "length")
    return REPLIES.get(name, (400, [], error_body(error_code=1, error="unknown"), "length"))


# Refresh tokens this server issued by rotation, each with the reply name it stands for.
ROTATED = {}
ROTATED_LOCK = threading.Lock()


def rotate(name):
    """A refresh token not issued before, which a later refresh grant redeems as name."""
    with ROTATED_LOCK:
        token = "%s-%d" % (REFRESH_NEW, len(ROTATED) + 1)
        ROTATED[token] = name
    return token


# Refresh tokens "slow-first-<any text>" already held once.
HELD_ONCE = set()
HELD_ONCE_LOCK = threading.Lock()


def grant_reply(fields):
    """The reply to a token grant. The grant's code or refresh token names a scripted
    reply, except a refresh token this server issued: REFRESH_NEW (what the scripted
    replies hand out, all of them with the access token ACCESS) is redeemed as "ok", one
    rotated here as the reply it was issued with. Those, and a user's identity
    "info-id.<account id>.<online id>", are answered with a refresh token rotated again,
    so a user keeps its identity through any number of refreshes. A refresh token
    "slow-first-<any text>" is answered "slow" the first time and as REFRESH_NEW after."""
    name = fields.get("code") or fields.get("refresh_token") or ""
    if fields.get("grant_type") == "refresh_token" and name.startswith("slow-first-"):
        with HELD_ONCE_LOCK:
            first = name not in HELD_ONCE
            HELD_ONCE.add(name)
        if first:
            return REPLIES["slow"]
        name = REFRESH_NEW
    if fields.get("grant_type") == "refresh_token":
        with ROTATED_LOCK:
            issued = ROTATED.get(name)
        if issued is None and name == REFRESH_NEW:
            issued = "ok"
        if issued is not None:
            name = issued
        elif not (name.startswith("info-") and user_info(name[len("info-"):])):
            return named_reply(name)
        access = name[len("info-"):] if name.startswith("info-") else ACCESS
        return (200, [], token_body(access_token=access, refresh_token=rotate(name)), "length")
    return named_reply(name)


def log_grant(logdir, fields, answer):
    """Appends one JSON line per token grant to LOGDIR/grants.log: the grant type, the
    code or refresh token it carried, the reply's status and the refresh token it handed
    out (null when none)."""
    status, _, body, framing = answer
    handed = None
    if status == 200 and framing == "length":
        try:
            handed = json.loads(body).get("refresh_token")
        except (ValueError, AttributeError):
            pass
    line = {"grant": fields.get("grant_type"), "token": fields.get("code") or fields.get("refresh_token") or "",
            "status": status, "refresh": handed}
    with GRANTS_LOCK, open(os.path.join(logdir, "grants.log"), "a") as f:
        f.write(json.dumps(line) + "\n")


GRANTS_LOCK = threading.Lock()


def send_reply(conn, status, headers, body, framing):
    lines = ["HTTP/1.1 %d Test" % status, "Content-Type: application/json", "Connection: close"]
    lines += ["%s: %s" % h for h in headers]
    if framing == "chunked" or framing == "cut-json":
        lines.append("Transfer-Encoding: chunked")
        data = b""
        for i in range(0, len(body), 7):
            piece = body[i:i + 7]
            data += b"%x\r\n%s\r\n" % (len(piece), piece)
        data += b"0\r\n\r\n"
    elif framing == "gzip":
        data = gzip.compress(body, mtime=0)
        lines.append("Content-Encoding: gzip")
        lines.append("Content-Length: %d" % len(data))
    elif framing == "truncated":
        lines.append("Content-Length: %d" % (len(body) + 100))
        data = body
    else:
        lines.append("Content-Length: %d" % len(body))
        data = body
    head = ("\r\n".join(lines) + "\r\n\r\n").encode()
    if framing == "slow":
        conn.sendall(head)
        conn.settimeout(30)
        try:
            conn.recv(1)  # until the client gives up
        except OSError:
            pass
        return
    conn.sendall(head + data)


# Transaction replies (GET /t/<name>): status, body, and whether the body is held back.
def platform_error(code, pad=0, code_last=False):
    members = [("message", "m" * pad), ("code", code)] if code_last else [("code", code), ("message", "m" * pad)]
    return json.dumps({"error": dict(members)}).encode()


TRANSACTIONS = {
    "keep": (200, None, False),  # body names the connection
    "json-404": (404, platform_error(2105), False),
    "empty-404": (404, b"", False),
    "no-content": (204, b"", False),
    "error-4000": (400, platform_error(12, 3900), False),
    "error-10000": (400, platform_error(12, 10000), False),
    "error-10000-code-last": (400, platform_error(12, 10000, code_last=True), False),
    "big": (200, bytes(range(256)) * 390 + b"x" * 160, False),  # 100,000 bytes
    "hang": (200, b"0123456789" * 100, True),  # 10 of 1000 bytes, then nothing
    "silent": (None, b"", True),  # no answer at all
    "echo": (200, None, False),  # body is the request's body
}


def header(raw, name):
    for line in raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def transaction(conn, path, number, request_body, raw):
    name = path[len("/t/"):]
    if name == "auth":
        # Basic authentication: a challenge until the request carries credentials, then
        # the credentials as the body.
        given = header(raw, b"authorization")
        if given is None:
            conn.sendall(b'HTTP/1.1 401 Test\r\nWWW-Authenticate: Basic realm="qz"\r\nContent-Length: 0\r\n\r\n')
        else:
            conn.sendall(b"HTTP/1.1 200 Test\r\nContent-Length: %d\r\n\r\n%s" % (len(given), given))
        return True
    status, body, hold = TRANSACTIONS.get(name, (404, b"", False))
    if status is None:
        conn.settimeout(30)
        try:
            conn.recv(1)
        except OSError:
            pass
        return False
    if body is None:
        body = request_body if name == "echo" else b"connection-%d" % number
    head = "HTTP/1.1 %d Test\r\nContent-Length: %d\r\n" % (status, len(body))
    if status == 204:
        head = "HTTP/1.1 204 Test\r\n"
        body = b""
    conn.sendall((head + "\r\n").encode() + (body[:10] if hold else body))
    if hold:
        conn.settimeout(30)
        try:
            conn.recv(1)  # until the client gives up
        except OSError:
            pass
        return False
    return True


# ---- The account manager's exchanges: sign-in grants, authorize, user information and
# tickets. The reply is named by the login id, the SSO cookie's token, or the access token.

SSO = "sso-token-" + "s" * 40


def header_value(raw, name):
    for line in raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower().encode():
            return value.strip().decode("latin-1")
    return None


def cookie_token(raw):
    cookie = header_value(raw, "Cookie") or ""
    if cookie.startswith("qzsso=") and cookie.endswith(";"):
        return cookie[len("qzsso="):-1]
    return ""


def sso_body(**changes):
    body = {"access_token": "ignored", "token_type": "bearer", "expires_in": 3600, "scope": "openid",
            "qzsso_token": "qzsso=%s; Path=/; Secure; HttpOnly" % SSO}
    for key, value in changes.items():
        if value is None:
            body.pop(key, None)
        else:
            body[key] = value
    return json.dumps(body).encode()


SIGNIN_REPLIES = {
    "ok": (200, [], sso_body()),
    "no-sso": (200, [], sso_body(qzsso_token=None)),
    "no-semicolon": (200, [], sso_body(qzsso_token="qzsso=tok-without-end")),
    "no-scope": (200, [], sso_body(scope=None)),
    "long-sso": (200, [], sso_body(qzsso_token="qzsso=%s;" % ("L" * 1024))),
    "error-code": (400, [], error_body(error_code=4101, error="invalid_grant", error_description="bad password")),
    "error-only": (400, [], error_body(error="invalid_grant")),
    "error-503": (503, [], error_body(error_code=7)),
    "error-410": (410, [], error_body(error_code=7)),
}

USER_INFO = {"accountId": "81985529216486895", "onlineId": "info_user", "communityDomain": "ax",
             "region": "GB", "language": "en-GB", "age": 33, "dateOfBirth": "1990-05-17",
             "subaccount": False, "mAccountId": "m-1",
             "parentalControl": {"chatRestriction": "YES", "ugcRestriction": False, "contentRestriction": 1}}


def info(**changes):
    body = dict(USER_INFO)
    for key, value in changes.items():
        if value is None:
            body.pop(key, None)
        else:
            body[key] = value
    return json.dumps(body).encode()


USERINFO_REPLIES = {
    "ok": (200, [], info()),
    "chat-number": (200, [], info(parentalControl={"chatRestriction": 1, "ugcRestriction": 0,
                                                   "contentRestriction": "no"})),
    "no-maccount": (200, [], info(mAccountId=None)),
    "no-age": (200, [], info(age=None)),
    "web-error": (401, [], json.dumps({"error": {"code": 2105, "message": "expired", "messageKey": "k"}}).encode()),
    "top-error": (401, [], error_body(error_code=5, error_description="x")),
    ACCESS: (200, [], info()),
    "gone": (410, [], b"{}"),
    "busy": (503, [], b"{}"),
}


def user_info(token):
    """The user information for an access token "id.<account id, decimal>.<online id>" (a
    refresh token "info-id.<account id>.<online id>" is answered with that access token),
    so every user of a test has an identity of its own; None for any other token."""
    parts = token.split(".")
    if len(parts) != 3 or parts[0] != "id" or not parts[1].isdigit() or not 0 < len(parts[2]) <= 16:
        return None
    return (200, [], info(accountId=parts[1], onlineId=parts[2], mAccountId="m-" + parts[2]))


TICKET = bytes([0x30, 0, 0, 0]) + b"T" * 200

TICKET_REPLIES = {
    "ok": (200, [("X-QZ-Status", "OK")], TICKET),
    ACCESS: (200, [("X-QZ-Status", "OK")], TICKET),
    "ng-reason": (200, [("X-QZ-Status", "NG; reason=1f")], b""),
    "ng": (200, [("X-QZ-Status", "NG")], b""),
    "no-status": (200, [], TICKET),
    "status-500": (500, [("X-QZ-Status", "OK")], b""),
    "fits": (200, [("X-QZ-Status", "OK")], b"F" * 1535),
    "too-big": (200, [("X-QZ-Status", "OK")], b"B" * 1536),
}


# The account manager's system clients and the secrets its tests keep in their key store:
# a grant for one of them with another secret is refused as a wrong client.
SHELL_CLIENT = "00000000-0000-0000-0000-000000000000"
OXA_CLIENT = "1e7c2d90-5f3b-4e8a-b61d-0c9f3e7a5b18"
CLIENT_SECRETS = {SHELL_CLIENT: "shell-secret-0001", OXA_CLIENT: "oxa-dev-secret-02"}


def secret_refused(fields):
    expected = CLIENT_SECRETS.get(urllib.parse.unquote(fields.get("client_id", "")).lower())
    return expected is not None and urllib.parse.unquote(fields.get("client_secret", "")) != expected


def hold(conn, extra=b""):
    """Sends a reply head announcing more than follows, then waits for the client to go."""
    conn.sendall(b"HTTP/1.1 200 Test\r\n" + extra + b"Content-Length: 500\r\n\r\n{")
    conn.settimeout(30)
    try:
        conn.recv(1)
    except OSError:
        pass


def send_simple(conn, status, headers, body):
    lines = ["HTTP/1.1 %d Test" % status, "Connection: close", "Content-Length: %d" % len(body)]
    lines += ["%s: %s" % h for h in headers]
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)


def query(path):
    out = {}
    if "?" in path:
        for pair in path.split("?", 1)[1].split("&"):
            key, _, value = pair.partition("=")
            out[key] = value
    return out


def account_request(conn, raw, path, fields):
    """Serves the account manager's exchanges; False for anything else."""
    missing = (404, [], b"{}")
    if path == "/2.0/oauth/token" and secret_refused(fields):
        send_simple(conn, 401, [], error_body(error_code=4100, error="invalid_client"))
        return True
    if path == "/2.0/oauth/token" and fields.get("grant_type") == "password":
        login = urllib.parse.unquote(fields.get("username", ""))
        if login == "slow":  # the head and part of the body, then nothing until the client goes
            conn.sendall(b"HTTP/1.1 200 Test\r\nContent-Length: 500\r\n\r\n" + sso_body()[:20])
            conn.settimeout(30)
            try:
                conn.recv(1)
            except OSError:
                pass
            return True
        if login == "gzip-bomb":  # 64 MiB of blanks before the reply, gzipped to about 64 KiB
            data = gzip.compress(b" " * (64 << 20) + sso_body(), mtime=0)
            conn.sendall(b"HTTP/1.1 200 Test\r\nConnection: close\r\nContent-Encoding: gzip\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(data) + data)
            return True
        if login.startswith("sso:"):  # signs in with the SSO token that follows
            send_simple(conn, 200, [], sso_body(qzsso_token="qzsso=%s; Path=/" % login[len("sso:"):]))
            return True
        send_simple(conn, *SIGNIN_REPLIES.get(login, missing))
    elif path == "/2.0/oauth/token" and fields.get("grant_type") == "sso_cookie":
        token = cookie_token(raw)
        if token == "slow":
            hold(conn)
            return True
        name = "long-sso" if token == "L" * 1024 else ("ok" if token == SSO else token)
        send_simple(conn, *SIGNIN_REPLIES.get(name, missing))
    elif path.startswith("/2.0/oauth/authorize?"):
        name = cookie_token(raw)
        q = query(path)
        redirect = urllib.parse.unquote(q.get("redirect_uri", "https://app.example/cb"))
        if name == SSO:
            name = "grant-ok"
        if name == "slow":
            hold(conn)
        elif name.startswith("grant-"):
            # "grant-A" grants the code A; "grant-A/B" grants A to the shell client and B
            # to any other client (the code names the token reply).
            parts = name[len("grant-"):].split("/")
            client = urllib.parse.unquote(q.get("client_id", "")).lower()
            code = parts[0] if client == SHELL_CLIENT else parts[-1]
            send_simple(conn, 302, [("Location", redirect + "?state=s"), ("X-QZ-GRANT-CODE", code)], b"")
        elif name == "code":
            send_simple(conn, 302, [("Location", redirect + "?code=abc&state=s"), ("X-QZ-GRANT-CODE", "grant-123")], b"")
        elif name == "error-redirect":
            send_simple(conn, 302, [("Location", redirect + "?error=access_denied&error_code=4102&"
                                     "error_description=denied")], b"")
        elif name.startswith("loc-"):
            length = int(name[4:])
            base = redirect + "?x="
            send_simple(conn, 302, [("Location", base + "y" * (length - len(base)))], b"")
        elif name == "ok-200":
            send_simple(conn, 200, [], b"{}")
        else:
            send_simple(conn, 400, [], error_body(error_code=4103, error="login_required"))
    elif path == "/kd/api/v1/users/me/info" or path.startswith("/tolvin/api/v1/users/me/info?"):
        auth = header_value(raw, "Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else \
            urllib.parse.unquote(query(path).get("accessToken", ""))
        if token == "slow":
            hold(conn)
            return True
        send_simple(conn, *USERINFO_REPLIES.get(token.split("+")[0], None) or user_info(token) or missing)
    elif path == "/nav/auth_token":
        token = urllib.parse.unquote(fields.get("access_token", ""))
        if token == "slow":
            hold(conn, b"X-QZ-Status: OK\r\n")
            return True
        send_simple(conn, *TICKET_REPLIES.get(token, None) or
                    ((200, [("X-QZ-Status", "OK")], TICKET) if user_info(token) else missing))
    else:
        return False
    return True


COUNTER = [0]
COUNTER_LOCK = threading.Lock()


def serve(conn, context, logdir):
    with COUNTER_LOCK:
        COUNTER[0] += 1
        number = COUNTER[0]
    try:
        if context is not None:
            conn = context.wrap_socket(conn, server_side=True)
        while True:
            req = read_request(conn)
            if req is None:
                return
            raw, body = req
            path = raw.split(b" ", 2)[1].decode("latin-1")
            if path.startswith("/t/"):
                if not transaction(conn, path, number, body, raw):
                    return
                continue
            # One temporary name per connection: connections served at once never share it.
            tmp = "%s/last-request.%d.tmp" % (logdir, number)
            with open(tmp, "wb") as f:
                f.write(raw)
            os.replace(tmp, logdir + "/last-request")
            fields = form(body)
            if account_request(conn, raw, path, fields):
                return
            answer = grant_reply(fields)
            log_grant(logdir, fields, answer)
            send_reply(conn, *answer)
            return
    except (OSError, ssl.SSLError, ValueError, IndexError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    sock.listen(16)
    print(sock.getsockname()[1], flush=True)
    # Ends with the test that started it, also when that test dies.
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve, args=(conn, context, args.log), daemon=True).start()


if __name__ == "__main__":
    main()
