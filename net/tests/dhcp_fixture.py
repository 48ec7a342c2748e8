#!/usr/bin/env python3
"""DHCP peers for the DHCP tests: what dnsmasq and the real clients cannot show.

Usage:
  dhcp_fixture.py server IFACE MODE LOGFILE
      A DHCP server on IFACE (own address 10.77.0.1) answering by broadcast. MODE picks
      the behaviour (see MODES); every message is logged to LOGFILE, and so is every ARP
      request ("arp who-has TARGET tell SENDER").
  dhcp_fixture.py clients IFACE COUNT LOGFILE
      Sends DISCOVERs with COUNT different hardware addresses (02:00:00:00:00:NN, asking
      for broadcast replies) and logs "offer NN ADDRESS T1 T2 LEASE" for each OFFER.
  dhcp_fixture.py request IFACE TYPE CHADDR CIADDR REQUESTED SERVERID LOGFILE
      Sends one message of TYPE (0 leaves a field out) asking for broadcast replies and
      logs "answer TYPE ADDRESS" ("answer none" after a second of silence).
  dhcp_fixture.py flood IFACE SECONDS LOGFILE
      Sends DISCOVERs with cycling hardware addresses as fast as the answers come for
      SECONDS, logs "answers N".
  dhcp_fixture.py garp IFACE ADDRESS SECONDS [LOGFILE]
      Sends an ARP reply claiming ADDRESS every 50 ms for SECONDS; logs "claiming ADDRESS"
      once the first is out.
"""
import select
import socket
import struct
import sys
import time

COOKIE = b"\x63\x82\x53\x63"
SERVER = "10.77.0.1"
BCAST = b"\xff" * 6


def log(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def ip2b(a):
    return socket.inet_aton(a)


def parse(data):
    if len(data) < 240 or data[236:240] != COOKIE:
        return None
    m = {"op": data[0], "xid": struct.unpack("!I", data[4:8])[0], "flags": struct.unpack("!H", data[10:12])[0],
         "ciaddr": socket.inet_ntoa(data[12:16]), "yiaddr": socket.inet_ntoa(data[16:20]),
         "chaddr": data[28:34], "opts": {}}
    pos = 240
    while pos < len(data):
        code = data[pos]
        pos += 1
        if code == 0:
            continue
        if code == 255 or pos >= len(data):
            break
        n = data[pos]
        m["opts"][code] = data[pos + 1:pos + 1 + n]
        pos += 1 + n
    return m


def build(op, xid, chaddr, opts, yiaddr="0.0.0.0", ciaddr="0.0.0.0", flags=0, siaddr="0.0.0.0"):
    msg = struct.pack("!BBBBIHH", op, 1, 6, 0, xid, 0, flags) + ip2b(ciaddr) + ip2b(yiaddr) + ip2b(siaddr)
    msg += ip2b("0.0.0.0") + chaddr + b"\x00" * 10 + b"\x00" * 192 + COOKIE
    for code, value in opts:
        msg += bytes([code, len(value)]) + value
    msg += b"\xff"
    return msg.ljust(300, b"\x00")


def u32(v):
    return struct.pack("!I", v)


def csum(data):
    if len(data) % 2:
        data += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def udp_frame(src_mac, src, dst, sport, dport, payload):
    ulen = 8 + len(payload)
    pseudo = ip2b(src) + ip2b(dst) + struct.pack("!BBH", 0, 17, ulen)
    udp = struct.pack("!HHHH", sport, dport, ulen, 0) + payload
    c = csum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", c) + udp[8:]
    iph = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + ulen, 0, 0, 64, 17, 0, ip2b(src), ip2b(dst))
    iph = iph[:10] + struct.pack("!H", csum(iph)) + iph[12:]
    return BCAST + src_mac + b"\x08\x00" + iph + udp


def mac_of(iface):
    with open("/sys/class/net/%s/address" % iface) as f:
        return bytes(int(x, 16) for x in f.read().strip().split(":"))


# ---- Server --------------------------------------------------------------------------

MODES = {
    "plain": "normal answers, lease 3600",
    "badreplies": "before the good OFFER: wrong chaddr, wrong xid, broadcast address, network address, "
                  "router outside, router equal to the address",
    "nak": "NAK to the first selecting REQUEST",
    "noserverid": "first ACK without option 54",
    "lease0": "first ACK with lease 0",
    "infinite": "lease 0xFFFFFFFF",
    "renew": "lease 40, T1 10, T2 30; renewals: ACK, ignore, ignore, ACK, then silence",
    "conflict": "offers .50, after a DECLINE .51",
    "silent": "logs every message, answers none",
    "offeronly": "OFFERs, never answers a REQUEST",
}


def server(iface, mode, logfile):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    s.bind(("0.0.0.0", 67))
    arp = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
    arp.bind((iface, 0))
    state = {"requests": 0, "renewals": 0, "acks": 0, "declined": False}
    log(logfile, "ready")

    def send(m, mtype, yiaddr, lease=3600, serverid=True, router=SERVER, chaddr=None, xid=None, extra=()):
        opts = [(53, bytes([mtype]))]
        if serverid:
            opts.append((54, ip2b(SERVER)))
        if mtype != 6:
            opts += [(51, u32(lease)), (1, ip2b("255.255.255.0")), (3, ip2b(router)), (6, ip2b(SERVER) + ip2b("10.77.0.2"))]
        opts += list(extra)
        reply = build(2, m["xid"] if xid is None else xid, chaddr or m["chaddr"], opts, yiaddr=yiaddr, siaddr=SERVER)
        s.sendto(reply, ("255.255.255.255", 68))

    def lease_of():
        if mode == "infinite":
            return 0xFFFFFFFF, ()
        if mode == "renew":
            return 40, ((58, u32(10)), (59, u32(30)))
        return 3600, ()

    while True:
        ready, _, _ = select.select([s, arp], [], [])
        if arp in ready:
            frame = arp.recv(2048)
            if len(frame) >= 42 and struct.unpack("!H", frame[20:22])[0] == 1:
                target, sender = socket.inet_ntoa(frame[38:42]), socket.inet_ntoa(frame[28:32])
                log(logfile, "arp who-has %s tell %s" % (target, sender))
        if s not in ready:
            continue
        data, _ = s.recvfrom(2048)
        m = parse(data)
        if not m or m["op"] != 1 or 53 not in m["opts"]:
            continue
        t = m["opts"][53][0]
        o50 = socket.inet_ntoa(m["opts"][50]) if 50 in m["opts"] and len(m["opts"][50]) == 4 else "-"
        o12 = m["opts"].get(12, b"")
        o60 = m["opts"].get(60, b"")
        log(logfile, "type=%d xid=%08x ciaddr=%s opt50=%s host=%d:%r vendor=%d:%r" % (
            t, m["xid"], m["ciaddr"], o50, len(o12), o12[:8], len(o60), o60))
        if mode == "silent":
            continue
        offered = "10.77.0.51" if state["declined"] else "10.77.0.50"
        lease, extra = lease_of()
        if t == 1:
            if mode == "badreplies":
                send(m, 2, "10.77.0.66", chaddr=b"\x02\x99\x99\x99\x99\x99")
                send(m, 2, "10.77.0.67", xid=m["xid"] ^ 0x5A5A5A5A)
                send(m, 2, "10.77.0.255")
                send(m, 2, "10.77.0.0")
                send(m, 2, "10.77.0.69", router="10.77.0.69")
                send(m, 2, "10.77.0.68", router="10.99.0.1")
                send(m, 2, "127.0.0.5")
                send(m, 2, "224.0.0.9")
            send(m, 2, offered, lease=lease, extra=extra)
        elif t == 3 and mode == "offeronly":
            continue
        elif t == 3 and m["ciaddr"] == "0.0.0.0":
            state["requests"] += 1
            if mode == "nak" and state["requests"] == 1:
                send(m, 6, "0.0.0.0")
                log(logfile, "sent NAK")
            elif mode == "noserverid" and state["requests"] == 1:
                send(m, 5, o50, serverid=False)
                log(logfile, "sent ACK without server id")
            elif mode == "lease0" and state["requests"] == 1:
                send(m, 5, o50, lease=0)
                log(logfile, "sent ACK with lease 0")
            else:
                send(m, 5, o50, lease=lease, extra=extra)
                log(logfile, "sent ACK %s" % o50)
        elif t == 3:
            state["renewals"] += 1
            n = state["renewals"]
            log(logfile, "renewal %d" % n)
            if mode == "renew" and n in (1, 4):
                send(m, 5, m["ciaddr"], lease=lease, extra=extra)
                log(logfile, "sent renewal ACK %d" % n)
        elif t == 4:
            state["declined"] = True
            log(logfile, "DECLINE %s" % o50)
        elif t == 7:
            log(logfile, "RELEASE %s" % m["ciaddr"])


# ---- Clients -------------------------------------------------------------------------

def raw_socket(iface):
    r = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    r.bind((iface, 0))
    return r


def listen68(iface):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, iface.encode())
    u.bind(("0.0.0.0", 68))
    return u


def send_client(raw, mac, msg):
    raw.send(udp_frame(mac, "0.0.0.0", "255.255.255.255", 68, 67, msg))


def chaddr_of(n):
    return bytes([2, 0, 0, 0, 0, n])


def await_reply(u, xid, timeout):
    end = time.time() + timeout
    while True:
        left = end - time.time()
        if left <= 0:
            return None
        u.settimeout(left)
        try:
            data, _ = u.recvfrom(2048)
        except socket.timeout:
            return None
        m = parse(data)
        if m and m["xid"] == xid:
            return m


def clients(iface, count, logfile):
    raw = raw_socket(iface)
    u = listen68(iface)
    mac = mac_of(iface)
    for n in range(1, count + 1):
        xid = 0x1000 + n
        send_client(raw, mac, build(1, xid, chaddr_of(n), [(53, b"\x01")], flags=0x8000))
        m = await_reply(u, xid, 1.0)
        if m is None:
            log(logfile, "none %d" % n)
            continue
        o = m["opts"]
        get = lambda c: struct.unpack("!I", o[c])[0] if c in o and len(o[c]) == 4 else -1
        log(logfile, "offer %d %s %d %d %d" % (n, m["yiaddr"], get(58), get(59), get(51)))
    log(logfile, "done")


def request(iface, mtype, chaddr, ciaddr, requested, serverid, logfile):
    raw = raw_socket(iface)
    u = listen68(iface)
    mac = mac_of(iface)
    opts = [(53, bytes([int(mtype)]))]
    if requested != "0":
        opts.append((50, ip2b(requested)))
    if serverid != "0":
        opts.append((54, ip2b(serverid)))
    xid = 0x4242
    hw = bytes(int(x, 16) for x in chaddr.split(":"))
    send_client(raw, mac, build(1, xid, hw, opts, ciaddr="0.0.0.0" if ciaddr == "0" else ciaddr, flags=0x8000))
    m = await_reply(u, xid, 1.0)
    log(logfile, "answer none" if m is None else "answer %d %s" % (m["opts"].get(53, b"\x00")[0], m["yiaddr"]))


def flood(iface, seconds, logfile):
    raw = raw_socket(iface)
    u = listen68(iface)
    u.settimeout(0.5)
    mac = mac_of(iface)
    answers = 0
    end = time.time() + seconds
    n = 0
    while time.time() < end:
        n += 1
        xid = 0x10000 + n
        send_client(raw, mac, build(1, xid, chaddr_of(1 + n % 8), [(53, b"\x01")], flags=0x8000))
        if await_reply(u, xid, 0.5) is not None:
            answers += 1
    log(logfile, "answers %d sent %d" % (answers, n))


def garp(iface, address, seconds, logfile=None):
    raw = raw_socket(iface)
    mac = mac_of(iface)
    arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + mac + ip2b(address) + BCAST + ip2b(address)
    end = time.time() + seconds
    first = True
    while time.time() < end:
        raw.send(BCAST + mac + b"\x08\x06" + arp)
        if first and logfile:
            log(logfile, "claiming %s" % address)
        first = False
        time.sleep(0.05)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "server":
        server(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == "clients":
        clients(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif cmd == "request":
        request(*sys.argv[2:9])
    elif cmd == "flood":
        flood(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    elif cmd == "garp":
        garp(sys.argv[2], sys.argv[3], float(sys.argv[4]), *sys.argv[5:6])
