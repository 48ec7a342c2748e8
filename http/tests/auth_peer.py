#!/usr/bin/env python3
"""Scripted peer for the authentication, redirect and cookie tests.

Listens on 127.0.0.1 (port 0), prints the port on its first output line and serves each
connection on its own thread until killed. The path picks the behaviour:

  /digest/<kind>/...  Digest challenge and check; kind: auth, authint, both, sess, noqop,
                      stale (a nonce serves one successful request, then it is stale).
                      The user is "alice", the password "wonder land", realm "oxa".
                      A good answer gets 200 with "ok nc=<nc> qop=<qop>"; a nonce count
                      that does not grow, or a client nonce seen before, gets 401.
  /negotiate          401 with only a Negotiate challenge.
  /bearer             401 with only a Bearer challenge.
  /bare401, /bare407  401 or 407 without any challenge.
  /always401          401 with a Basic challenge, whatever the request carries.
  /slow401            Basic (alice, "wonder land"); the 401's body comes a moment after its
                      header, so a non-blocking client has to wait for it.
  /longrealm/...      Basic (alice, "wonder land") with a realm of 300 characters.
  /redir/<code>       <code> with "Location: /final"; /final answers "final <method>".
  /cookies/set        several Set-Cookie fields; any other /cookies... answers the Cookie field.
  /count              the number of 401 answers given so far.
"""
import base64
import hashlib
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_peer import read_request  # noqa: E402

USER = "alice"
PASSWORD = "wonder land"
REALM = "oxa"

lock = threading.Lock()
nonces = {}  # nonce -> {"nc": last nonce count, "used": successful answers}
cnonces = set()
count_401 = [0]


def md5(text):
    return hashlib.md5(text.encode() if isinstance(text, str) else text).hexdigest()


def reply(conn, status, reason, extra=b"", body=b""):
    conn.sendall(b"HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\n\r\n" % (status, reason, extra, len(body)) + body)


def basic_granted(conn, fields):
    """Answers 200 "welcome" to the Basic credentials of alice; otherwise counts the 401
    the caller gives and returns False."""
    good = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    if fields.get("authorization") == good:
        reply(conn, 200, b"OK", b"", b"welcome")
        return True
    with lock:
        count_401[0] += 1
    return False


def digest_params(value):
    params = {}
    for m in re.finditer(r'(\w+)=("([^"]*)"|[^,\s]*)', value):
        params[m.group(1).lower()] = m.group(3) if m.group(3) is not None else m.group(2)
    return params


CHALLENGES = {
    "auth": ('qop="auth"', None),
    "authint": ('qop="auth-int"', None),
    "both": ('qop="auth,auth-int"', None),
    "sess": ('qop="auth", algorithm=MD5-sess', "md5-sess"),
    "noqop": ("", None),
    "stale": ('qop="auth"', None),
}


def challenge(conn, kind, stale=False):
    nonce = os.urandom(12).hex()
    with lock:
        nonces[nonce] = {"nc": 0, "used": 0}
        count_401[0] += 1
    extra, _ = CHALLENGES[kind]
    value = 'Digest realm="%s", nonce="%s", opaque="op-%s"' % (REALM, nonce, kind)
    if extra:
        value += ", " + extra
    if stale:
        value += ", stale=true"
    reply(conn, 401, b"Unauthorized", b"WWW-Authenticate: %s\r\n" % value.encode(), b"denied")


def check_digest(method, path, fields, body, kind):
    """Returns (ok, stale, info)."""
    auth = fields.get("authorization", "")
    if not auth.lower().startswith("digest "):
        return False, False, ""
    p = digest_params(auth[7:])
    if p.get("username") != USER or p.get("realm") != REALM or p.get("uri") != path:
        return False, False, ""
    if p.get("opaque") != "op-" + kind:
        return False, False, ""
    nonce = p.get("nonce", "")
    with lock:
        state = nonces.get(nonce)
    if state is None:
        return False, False, ""
    ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
    if CHALLENGES[kind][1] == "md5-sess":
        ha1 = md5("%s:%s:%s" % (ha1, nonce, p.get("cnonce", "")))
    qop = p.get("qop")
    if qop == "auth-int":
        ha2 = md5("%s:%s:%s" % (method, path, md5(body)))
    else:
        ha2 = md5("%s:%s" % (method, path))
    if qop:
        if kind == "noqop" or (qop == "auth-int" and kind not in ("authint", "both")):
            return False, False, ""
        if qop == "auth" and kind == "authint":
            return False, False, ""
        expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, nonce, p.get("nc", ""), p.get("cnonce", ""), qop, ha2))
    else:
        if kind != "noqop":
            return False, False, ""
        expected = md5("%s:%s:%s" % (ha1, nonce, ha2))
    if p.get("response") != expected:
        return False, False, ""
    with lock:
        if kind == "stale" and state["used"] >= 1:
            return False, True, ""
        if qop:
            nc = int(p.get("nc", "0"), 16)
            if nc <= state["nc"] or p.get("cnonce") in cnonces:
                return False, False, ""
            state["nc"] = nc
            cnonces.add(p.get("cnonce"))
        state["used"] += 1
    return True, False, "ok nc=%s qop=%s" % (p.get("nc", "-"), qop or "-")


def answer(conn, req):
    method, path, fields, body = req
    if path.startswith("/digest/"):
        kind = path.split("/")[2]
        if kind not in CHALLENGES:
            reply(conn, 404, b"Not Found")
            return
        ok, stale, info = check_digest(method, path, fields, body, kind)
        if ok:
            reply(conn, 200, b"OK", b"", info.encode())
        else:
            challenge(conn, kind, stale)
        return
    if path == "/negotiate":
        reply(conn, 401, b"Unauthorized", b"WWW-Authenticate: Negotiate\r\n")
    elif path == "/bearer":
        reply(conn, 401, b"Unauthorized", b'WWW-Authenticate: Bearer realm="oxa"\r\n')
    elif path == "/bare401":
        reply(conn, 401, b"Unauthorized")
    elif path == "/bare407":
        reply(conn, 407, b"Proxy Authentication Required")
    elif path == "/always401":
        with lock:
            count_401[0] += 1
        reply(conn, 401, b"Unauthorized", b'WWW-Authenticate: Basic realm="always"\r\n')
    elif path == "/slow401":
        if basic_granted(conn, fields):
            return
        body = b"x" * 2000
        conn.sendall(b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm="slow"\r\n'
                     b"Content-Length: %d\r\n\r\n" % len(body))
        time.sleep(0.3)
        conn.sendall(body)
    elif path.startswith("/longrealm/"):
        if basic_granted(conn, fields):
            return
        reply(conn, 401, b"Unauthorized", b'WWW-Authenticate: Basic realm="%s"\r\n' % (b"r" * 300))
    elif path.startswith("/redir/"):
        code = int(path.split("/")[2])
        reply(conn, code, b"Moved", b"Location: /final\r\n", b"" if code == 304 else b"moved")
    elif path == "/final":
        reply(conn, 200, b"OK", b"", ("final " + method).encode())
    elif path == "/cookies/set":
        reply(conn, 200, b"OK",
              b"Set-Cookie: plain=1; Path=/\r\n"
              b"Set-Cookie: kept=2; Max-Age=600; Path=/cookies\r\n"
              b"Set-Cookie: refused=3\r\n"
              b"Set-Cookie: foreign=4; Domain=example.com\r\n"
              b"Set-Cookie: safe=5; Secure; Path=/\r\n"
              b"Set-Cookie: \r\n", b"set")
    elif path.startswith("/cookies"):
        reply(conn, 200, b"OK", b"", fields.get("cookie", "<none>").encode())
    elif path == "/count":
        with lock:
            n = count_401[0]
        reply(conn, 200, b"OK", b"", str(n).encode())
    else:
        reply(conn, 404, b"Not Found")


def serve(conn):
    buf = b""
    try:
        while True:
            req, buf = read_request(conn, buf)
            if req is None:
                break
            answer(conn, req)
    except (ConnectionError, ValueError):
        pass
    finally:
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
