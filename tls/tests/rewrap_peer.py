#!/usr/bin/env python3
"""A TLS server on loopback for one TCP connection that carries TLS sessions one after
the other. Each session asks for a client certificate (the client may send none), tells
the client in one line which certificate it showed ("client certificate: <common name>"
or "client certificate: none"), ends with close_notify both ways and leaves the TCP
connection to the next session. The first line on standard output is the port."""

import argparse
import socket
import ssl
import sys


def common_name(cert):
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return "none"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server key (PEM)")
    parser.add_argument("--ca", required=True, help="issuers of client certificates (PEM)")
    parser.add_argument("--sessions", type=int, default=2, help="TLS sessions on the connection")
    parser.add_argument("--tls", choices=("1.2", "1.3"), default="1.3", help="the one protocol version")
    args = parser.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    version = ssl.TLSVersion.TLSv1_3 if args.tls == "1.3" else ssl.TLSVersion.TLSv1_2
    ctx.minimum_version = version
    ctx.maximum_version = version
    ctx.load_cert_chain(args.cert, args.key)
    ctx.load_verify_locations(args.ca)
    ctx.verify_mode = ssl.CERT_OPTIONAL

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    raw, _ = listener.accept()
    listener.close()
    for _ in range(args.sessions):
        tls = ctx.wrap_socket(raw, server_side=True)
        tls.sendall(("client certificate: %s\n" % common_name(tls.getpeercert())).encode())
        raw = tls.unwrap()  # our close_notify, then the client's
    raw.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
