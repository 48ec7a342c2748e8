#!/usr/bin/env python3
"""A small DNS server for the resolver tests: answers what dnsmasq cannot show.

Usage: dns_fixture.py ADDRESS LOGFILE

Listens on ADDRESS port 53 over UDP and TCP. The first label of the asked name picks the
behaviour; every query is logged as "address transport name type opt" to LOGFILE, which
several fixtures on different addresses may share.

Labels "sfD-ok", "sfD-nx" and "sfD-slow" fail (server failure) on the fixture whose
address ends in the digit D; the others answer, answer that the name does not exist, or
do not answer at all. Labels starting with "ok" are answered everywhere.
"""
import socket
import struct
import sys
import threading

ADDRESS = sys.argv[1]
LOG = sys.argv[2]
log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")


def parse_query(data):
    qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", data[:12])
    pos = 12
    labels = []
    while data[pos] != 0:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    pos += 1
    qtype, qclass = struct.unpack("!HH", data[pos:pos + 4])
    question = data[12:pos + 4]
    has_opt = ar > 0 and len(data) > pos + 4 and data[pos + 4:pos + 7] == b"\x00\x00\x29"
    return qid, ".".join(labels), qtype, question, has_opt


def encode_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def a_record(owner, addr, ttl=60):
    return owner + struct.pack("!HHIH", 1, 1, ttl, 4) + socket.inet_aton(addr)


def cname_record(owner, target, ttl=60):
    data = encode_name(target)
    return owner + struct.pack("!HHIH", 5, 1, ttl, len(data)) + data


def header(qid, rcode=0, tc=False, an=0):
    flags = 0x8180 | rcode | (0x0200 if tc else 0)
    return struct.pack("!HHHHHH", qid, flags, 1, an, 0, 0)


def answer(data, transport):
    qid, name, qtype, question, has_opt = parse_query(data)
    log("%s %s %s %d %d" % (ADDRESS, transport, name, qtype, 1 if has_opt else 0))
    first = name.split(".")[0].lower()
    qname_ptr = b"\xc0\x0c"
    if first.startswith("sf") and "-" in first:
        digit, rest = first[2:].split("-", 1)
        if ADDRESS.endswith("." + digit):
            return [header(qid, rcode=2) + question]
        if rest == "ok":
            return [header(qid, an=1) + question + a_record(qname_ptr, "10.77.0.76")]
        if rest == "slow":
            return []
        return [header(qid, rcode=3) + question]
    if first.startswith("ok"):
        return [header(qid, an=1) + question + a_record(qname_ptr, "10.77.0.76")]
    if first == "resettcp":
        if transport == "udp":
            return [header(qid, tc=True, an=1) + question + a_record(qname_ptr, "10.77.0.78")]
        return "reset"  # the TCP connection is reset without an answer
    if first == "trunc":
        if transport == "udp":
            return [header(qid, tc=True) + question]
        addr = "10.77.0.71" if has_opt else "10.77.0.70"
        return [header(qid, an=1) + question + a_record(qname_ptr, addr)]
    if first == "truncnotcp":
        if transport == "udp":
            return [header(qid, tc=True, an=1) + question + a_record(qname_ptr, "10.77.0.72")]
        return None  # the TCP connection is closed without an answer
    if first == "wrongid":
        return [header((qid + 1) & 0xFFFF, an=1) + question + a_record(qname_ptr, "10.77.0.99"),
                header(qid, an=1) + question + a_record(qname_ptr, "10.77.0.73")]
    if first == "servfail":
        return [header(qid, rcode=2) + question]
    if first == "loop":
        # The answer's owner name is a pointer to itself.
        start = 12 + len(question)
        owner = struct.pack("!H", 0xC000 | start)
        return [header(qid, an=1) + question + a_record(owner, "10.77.0.98")]
    if first == "outside":
        return [header(qid, an=1) + question + a_record(b"\xc3\xff", "10.77.0.98")]
    if first == "big":
        records = b"".join(a_record(qname_ptr, "10.77.1.%d" % (i % 250)) for i in range(80))
        return [header(qid, an=80) + question + records]
    if first == "cname":
        body = (cname_record(qname_ptr, "mid.fixture.test") +
                a_record(encode_name("other.fixture.test"), "10.77.0.97") +
                cname_record(encode_name("mid.fixture.test"), "end.fixture.test") +
                a_record(encode_name("end.fixture.test"), "10.77.0.74"))
        return [header(qid, an=4) + question + body]
    if first == "slow":
        return []
    if first == "localhost" or first == "127":
        return [header(qid, an=1) + question + a_record(qname_ptr, "10.77.0.75")]
    return [header(qid, rcode=3) + question]


def serve_udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ADDRESS, 53))
    while True:
        data, peer = s.recvfrom(4096)
        try:
            replies = answer(data, "udp")
        except Exception:  # a broken query gets no answer
            continue
        for r in replies or []:
            s.sendto(r, peer)


def serve_tcp_client(c):
    try:
        length = struct.unpack("!H", c.recv(2, socket.MSG_WAITALL))[0]
        data = c.recv(length, socket.MSG_WAITALL)
        replies = answer(data, "tcp")
        if replies == "reset":
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        for r in replies or []:
            c.sendall(struct.pack("!H", len(r)) + r)
    except Exception:
        pass
    finally:
        c.close()


def serve_tcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ADDRESS, 53))
    s.listen(8)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve_tcp_client, args=(c,), daemon=True).start()


threading.Thread(target=serve_tcp, daemon=True).start()
serve_udp()
