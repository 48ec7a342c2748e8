"""What the fake social services share: the test's answer mode, the reset between tests and the TLS server loop."""
import http.server
import os
import socketserver
import ssl


def read_mode(root):
    """The answer mode the test wrote to ROOT/mode ("ok" when there is none)."""
    try:
        with open(os.path.join(root, "mode")) as f:
            return f.read().strip() or "ok"
    except OSError:
        return "ok"


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def take_reset(root):
    """True once after FakePeers::reset wrote DIR/reset: each test starts with it, and the
    server then goes back to its first state, as one started for that test. Call it with
    the server's lock held."""
    path = os.path.join(root, "reset")
    if not os.path.exists(path):
        return False
    os.remove(path)
    return True


def serve_tls(args, handler):
    """Serves handler over TLS on args.host:args.port with args.cert/args.key; prints
    "ready" once it listens, for the test that waits on it."""
    server = _Server((args.host, args.port), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()
