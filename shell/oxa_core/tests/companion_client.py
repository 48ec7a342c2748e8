#!/usr/bin/env python3
"""A companion application's side of device discovery, for the tests.

  companion_client.py HOST search [--from ADDR]
      sends a search request and prints the answer as "PORT HEX" (the answer's source
      port and its bytes in hex), or "none" when no answer comes within five seconds;
  companion_client.py HOST raw HEX [--from ADDR] [--wait]
      sends the given bytes, waiting for an answer when asked.
"""
import socket
import sys

PORT = 987
VERSION_LINE = "device-discovery-protocol-version:00020020\n"


def main(argv):
    args = list(argv[1:])
    source = None
    if "--from" in args:
        at = args.index("--from")
        source = args[at + 1]
        del args[at:at + 2]
    wait = "--wait" in args
    if wait:
        args.remove("--wait")
    host, kind = args[0], args[1]
    if kind == "search":
        payload, wait = ("SRCH * HTTP/1.1\n" + VERSION_LINE).encode(), True
    else:
        payload = bytes.fromhex(args[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if source:
        s.bind((source, 0))
    s.settimeout(5.0)
    s.sendto(payload, (host, PORT))
    if wait:
        try:
            data, peer = s.recvfrom(8192)
            print("%d %s" % (peer[1], data.hex()))
        except socket.timeout:
            print("none")
    s.close()


if __name__ == "__main__":
    main(sys.argv)
