#!/usr/bin/env python3
"""An HTTP server that trickles: every GET is answered 200 with a stated length, and the
body then comes one byte every PERIOD real seconds, for as long as the client stays.

    trickle_server.py ADDRESS PORT LENGTH PERIOD LOG

Each request's line and Range header ("-" without one) is appended to LOG as it comes;
each connection is served on a thread of its own until the server is killed.
"""
import socket
import sys
import threading
import time


def serve(conn, length, period, log, lock):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        ranged = "-"
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "range":
                ranged = value.strip()
        with lock:
            with open(log, "a") as f:
                f.write("%s %s\n" % (lines[0], ranged))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n"
                     % length)
        for _ in range(length):
            time.sleep(period)
            conn.sendall(b"\x5a")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    address, port, length, period, log = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(16)
    lock = threading.Lock()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, length, period, log, lock), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
