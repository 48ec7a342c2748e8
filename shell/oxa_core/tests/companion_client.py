#!/usr/bin/env python3
"""A companion application's side of device discovery, for the tests and the run world.

  companion_client.py HOST search [--from ADDR] [--text]
      sends a search request and prints the answer as "PORT HEX" (the answer's source
      port and its bytes in hex), or "none" when no answer comes within five seconds
      (exit status 1); with --text, "answer from ADDR:PORT" and the answer's text. HOST
      may be a broadcast address (10.78.0.255) to find the console on the link;
  companion_client.py HOST wake CLIENT_TYPE AUTH_TYPE CREDENTIAL [--from ADDR]
      sends one wake request ("vr R 12345678", "i C m-wake_user"; '' leaves a
      header out) and prints "wake request sent": a wake request gets no answer, the
      console's boot request line shows what became of it;
  companion_client.py HOST raw HEX [--from ADDR] [--wait]
      sends the given bytes, waiting for an answer when asked.
"""
import socket
import sys

PORT = 987
VERSION_LINE = "device-discovery-protocol-version:00020020\n"


def wake_request(client_type, auth_type, credential):
    text = "WAKEUP * HTTP/1.1\n"
    for name, value in (("client-type", client_type), ("auth-type", auth_type), ("user-credential", credential)):
        if value not in ("", "''"):
            text += "%s:%s\n" % (name, value)
    return (text + VERSION_LINE).encode()


def usage(out, status):
    out.write(__doc__.split("\n\n", 1)[1])
    return status


def main(argv):
    args = list(argv[1:])
    if any(a in ("-h", "--help") for a in args):
        return usage(sys.stdout, 0)
    options = {}
    for flag, takes in (("--from", True), ("--wait", False), ("--text", False)):
        if flag in args:
            at = args.index(flag)
            options[flag] = args[at + 1] if takes and at + 1 < len(args) else True
            del args[at:at + (2 if takes else 1)]
    if len(args) < 2 or args[1] not in ("search", "wake", "raw") or any(a.startswith("--") for a in args):
        return usage(sys.stderr, 2)
    host, kind = args[0], args[1]
    wait = bool(options.get("--wait"))
    if kind == "search" and len(args) == 2:
        payload, wait = ("SRCH * HTTP/1.1\n" + VERSION_LINE).encode(), True
    elif kind == "wake" and len(args) == 5:
        payload = wake_request(*args[2:5])
    elif kind == "raw" and len(args) == 3:
        payload = bytes.fromhex(args[2])
    else:
        return usage(sys.stderr, 2)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if "--from" in options:
        s.bind((options["--from"], 0))
    s.settimeout(5.0)
    s.sendto(payload, (host, PORT))
    status = 0
    if wait:
        try:
            data, peer = s.recvfrom(8192)
            if options.get("--text"):
                print("answer from %s:%d" % peer)
                sys.stdout.write(data.decode(errors="replace"))
            else:
                print("%d %s" % (peer[1], data.hex()))
        except socket.timeout:
            print("none")
            status = 1
    elif kind == "wake":
        print("wake request sent")
    s.close()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
