#!/usr/bin/python3
"""Websocket peers of the websocket client tests.

  ws_peer.py lib [--tls CERT KEY]           a python-websockets server
  ws_peer.py raw LOG [--tls CERT KEY]       a raw-socket server scripted by request path

Each prints its port on the first line of standard output and serves until stopped.
The raw peer appends one line per client frame it reads to LOG: "<path> <kind> <detail>".
"""
import asyncio
import base64
import hashlib
import socket
import ssl
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def tls_context(args):
    if "--tls" not in args:
        return None
    i = args.index("--tls")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args[i + 1], args[i + 2])
    return ctx


# ---- python-websockets server ------------------------------------------------------------

async def lib_handler(ws, path):
    import websockets
    if path == "/echo":
        async for msg in ws:
            await ws.send(msg)
    elif path == "/push":
        await ws.send("hello from server")
        await ws.send(b"\x00\x01\x02")
        async for msg in ws:
            await ws.send(msg)
    elif path == "/fragments":
        await ws.send(["frag", "ment", "ed"])
        await ws.send([b"\x01" * 100, b"\x02" * 100])
        async for msg in ws:
            await ws.send(msg)
    elif path == "/sizes":
        for n in (0, 125, 126, 65535, 65536, 100000):
            await ws.send(bytes((i * 7) & 0xFF for i in range(n)))
        async for msg in ws:
            await ws.send(msg)
    elif path == "/ping":
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 10)
        await ws.send("pong received")
        async for msg in ws:
            await ws.send(msg)
    elif path.startswith("/close/"):
        await ws.close(int(path.split("/")[2]), "bye")
    elif path == "/headers":
        lines = "".join("%s: %s\n" % (k, v) for k, v in ws.request_headers.raw_items())
        await ws.send(lines)
        async for msg in ws:
            await ws.send(msg)
    elif path == "/subprotocol":
        await ws.send(ws.subprotocol or "none")
        async for msg in ws:
            await ws.send(msg)
    else:
        await ws.close(1008, "unknown path")


def run_lib(args):
    import websockets

    async def main():
        server = await websockets.serve(lib_handler, "127.0.0.1", 0, ssl=tls_context(args), max_size=None,
                                        subprotocols=["push.v1", "other"], ping_interval=None)
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()

    asyncio.run(main())


# ---- raw-socket scripted server ------------------------------------------------------------

def frame(opcode, payload=b"", fin=True, mask=None, length_override=None, rsv=0):
    b0 = (0x80 if fin else 0) | rsv | opcode
    n = len(payload) if length_override is None else length_override
    mbit = 0x80 if mask else 0
    if n <= 125:
        head = struct.pack("!BB", b0, mbit | n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", b0, mbit | 126, n)
    else:
        head = struct.pack("!BBQ", b0, mbit | 127, n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_client_frame(conn):
    b0, b1 = read_exact(conn, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", read_exact(conn, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", read_exact(conn, 8))[0]
    masked = bool(b1 & 0x80)
    key = read_exact(conn, 4) if masked else b"\0\0\0\0"
    payload = bytearray(read_exact(conn, n))
    for i in range(n):
        payload[i] ^= key[i % 4]
    return b0 & 0x0F, bool(b0 & 0x80), masked, bytes(payload)


class Raw:
    def __init__(self, log_path, ctx):
        self.log_path = log_path
        self.ctx = ctx
        self.lock = threading.Lock()

    def log(self, path, text):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write("%s %s\n" % (path, text))

    def handshake(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                raise EOFError
            head += chunk
        lines = head.split(b"\r\n")
        path = lines[0].split(b" ")[1].decode()
        key = b""
        for line in lines[1:]:
            if line.lower().startswith(b"sec-websocket-key:"):
                key = line.split(b":", 1)[1].strip()
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        return path, accept

    def response(self, accept, upgrade=b"websocket", connection=b"Upgrade", status=b"101 Switching Protocols"):
        return (b"HTTP/1.1 " + status + b"\r\nUpgrade: " + upgrade + b"\r\nConnection: " + connection +
                b"\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def echo_frames(self, conn, path):
        """Reads client frames, logs them, echoes data unmasked and answers close."""
        while True:
            op, fin, masked, payload = read_client_frame(conn)
            if not masked:
                self.log(path, "unmasked")
            if op == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 0
                self.log(path, "close %d" % code)
                try:
                    conn.sendall(frame(8, payload[:2]))
                except OSError:
                    pass
                return
            if op == 9:
                # The pong is on its way before the ping shows in the log.
                if path == "/answer-pings":
                    conn.sendall(frame(10, payload))
                self.log(path, "ping %s" % payload.decode(errors="replace"))
                continue
            if op == 10:
                self.log(path, "pong %s" % payload.decode(errors="replace"))
                continue
            self.log(path, "%s %d" % ("text" if op == 1 else "binary" if op == 2 else "op%d" % op, len(payload)))
            conn.sendall(frame(op, payload))

    def serve(self, conn):
        path = "?"
        try:
            if self.ctx:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            path, accept = self.handshake(conn)
            ok = self.response(accept)
            if path == "/silent":
                time.sleep(3600)
            elif path == "/coalesced":
                # The response, two whole messages and the start of a third in one write.
                third = frame(1, b"third message")
                conn.sendall(ok + frame(1, b"first") + frame(2, b"\x00second") + third[:5])
                time.sleep(0.2)
                conn.sendall(third[5:])
            elif path == "/split-header":
                data = ok + frame(2, b"x" * 300)
                conn.sendall(data[:len(ok) + 1])
                for i in range(len(ok) + 1, len(ok) + 4):
                    time.sleep(0.05)
                    conn.sendall(data[i:i + 1])
                time.sleep(0.05)
                conn.sendall(data[len(ok) + 4:])
            elif path == "/ping-head":
                conn.sendall(ok)
                time.sleep(0.1)
                conn.sendall(frame(9, b"p1") + frame(1, b"after ping") + frame(10, b"unasked") + frame(1, b"after pong"))
            elif path == "/short-ctrl":
                conn.sendall(ok)
                ping = frame(9, b"cut ping")
                conn.sendall(ping[:3])
                time.sleep(0.1)
                conn.sendall(ping[3:] + frame(1, b"after cut ping"))
            elif path == "/frag-ping":
                conn.sendall(ok + frame(1, b"one ", fin=False) + frame(9, b"mid") + frame(0, b"two ", fin=False))
                time.sleep(0.1)
                conn.sendall(frame(0, b"three"))
            elif path == "/masked":
                conn.sendall(ok + frame(1, b"masked by server", mask=b"\x11\x22\x33\x44"))
            elif path == "/rsv1":
                conn.sendall(ok + frame(1, b"compressed?", rsv=0x40))
            elif path == "/bad-utf8":
                conn.sendall(ok + frame(1, b"caf\xe9"))
            elif path.startswith("/reserved/"):
                conn.sendall(ok + frame(int(path.split("/")[2]), b"??"))
            elif path == "/big-ctrl":
                conn.sendall(ok + frame(9, b"z" * 126))
            elif path == "/frag-ctrl":
                conn.sendall(ok + frame(9, b"z", fin=False))
            elif path == "/bad-continuation":
                conn.sendall(ok + frame(0, b"orphan"))
            elif path == "/burst":
                # Many messages in one write: over TLS one record carries all of them.
                conn.sendall(ok)
                time.sleep(0.1)
                conn.sendall(b"".join(frame(2, bytes([i]) * 100) for i in range(100)))
            elif path == "/upgrade-list":
                conn.sendall(self.response(accept, b"WebSocket", b"keep-alive, Upgrade") + frame(1, b"listed"))
            elif path == "/lower-upgrade":
                conn.sendall(self.response(accept, b"websocket", b"upgrade") + frame(1, b"lower"))
            elif path == "/bad-accept":
                conn.sendall(self.response(accept.lower()))
            elif path == "/prefix-upgrade":
                conn.sendall(self.response(accept, b"web"))
            elif path == "/status200":
                conn.sendall(self.response(accept, status=b"200 OK"))
            elif path == "/two-900":
                # Two messages in one write: a read holds the end of one and the start of the next.
                conn.sendall(ok + frame(2, b"a" * 900) + frame(2, b"b" * 900) + frame(2, b"c" * 2000))
            elif path == "/ping-flood":
                # Pings whose pongs are never read: the client's answers fill the connection.
                conn.sendall(ok + frame(9, b"f" * 125) * 100000)
                time.sleep(3600)
            elif path == "/no-read":
                conn.sendall(ok)
                time.sleep(3600)
            elif path == "/peer-close":
                conn.sendall(ok + frame(1, b"bye"))
                time.sleep(0.1)
                conn.close()
                return
            else:
                conn.sendall(ok)
            self.echo_frames(conn, path)
        except (EOFError, OSError, ssl.SSLError):
            pass
        finally:
            self.log(path, "end")
            try:
                conn.close()
            except OSError:
                pass

    def run(self):
        lsock = socket.socket()
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(64)
        print(lsock.getsockname()[1], flush=True)
        while True:
            conn, _ = lsock.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1] == "lib":
        run_lib(sys.argv[2:])
    else:
        Raw(sys.argv[2], tls_context(sys.argv[3:])).run()
