#!/usr/bin/python3
"""A small PPPoE access concentrator for the tests.

Written from RFC 2516 (discovery and session), RFC 1661 (LCP), RFC 1334 (PAP),
RFC 1994 (CHAP), RFC 1332 (IPCP) and RFC 1877 (the DNS server options), on scapy's
PPPoE and PPP layers. It serves one client on one Ethernet interface and can misbehave
on purpose (error tags, refused or unanswered authentication, no DNS, lost echoes).

Signals: SIGUSR1 ends the session with a PADT; SIGUSR2 stops answering echo requests.
Run with /usr/bin/python3 (Debian's scapy).
"""
import argparse
import hashlib
import os
import select
import signal
import socket
import sys
import time

from scapy.layers.inet import ICMP, IP
from scapy.layers.l2 import Ether
from scapy.packet import Raw
from scapy.layers.ppp import PPP, PPPoE, PPPoED, PPPoED_Tags, PPPoETag

ETH_P_ALL = 0x0003
TAG_SERVICE_NAME, TAG_AC_NAME, TAG_HOST_UNIQ, TAG_AC_COOKIE = 0x0101, 0x0102, 0x0103, 0x0104
PADI, PADO, PADR, PADS, PADT = 0x09, 0x07, 0x19, 0x65, 0xa7
LCP, PAP, CHAP, IPCP, IPV4 = 0xc021, 0xc023, 0xc223, 0x8021, 0x0021
CONF_REQ, CONF_ACK, CONF_NAK, CONF_REJ, TERM_REQ, TERM_ACK = 1, 2, 3, 4, 5, 6
ECHO_REQ, ECHO_REP = 9, 10
SESSION_ID = 0x2a01


def ip_bytes(text):
    return socket.inet_aton(text)


def options(data):
    out, pos = [], 0
    while pos + 2 <= len(data):
        kind, length = data[pos], data[pos + 1]
        if length < 2 or pos + length > len(data):
            break
        out.append((kind, data[pos + 2:pos + length]))
        pos += length
    return out


def option(kind, value):
    return bytes([kind, len(value) + 2]) + value


def control(code, ident, data=b""):
    return bytes([code, ident]) + (len(data) + 4).to_bytes(2, "big") + data


class Concentrator:
    def __init__(self, args):
        self.a = args
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((args.iface, 0))
        self.mac = self.sock.getsockname()[4][:6]
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.echo_replies = not args.no_echo_reply
        self.padt_wanted = False
        self.reset()

    def note(self, text):
        if self.log:
            self.log.write("%.3f %s\n" % (time.time(), text))

    def reset(self):
        self.client = None
        self.session = 0
        self.cookie = os.urandom(8)
        self.lcp_ours_acked = self.lcp_theirs_acked = False
        self.lcp_open = False
        self.auth_done = False
        self.ipcp_ours_acked = self.ipcp_theirs_acked = False
        self.our_id = 1
        self.last_request = 0.0
        self.magic = os.urandom(4)
        self.challenge = b""
        self.terminating = False

    # ---- output ---------------------------------------------------------------------

    def send_discovery(self, code, session, tags):
        frame = (Ether(dst=self.client, src=self.mac, type=0x8863) /
                 PPPoED(code=code, sessionid=session) /
                 PPPoED_Tags(tag_list=[PPPoETag(tag_type=t, tag_value=v) for t, v in tags]))
        self.sock.send(bytes(frame))

    def send_ppp(self, proto, payload):
        # The protocol field always in full: scapy's PPP layer would shorten 0x0021 to one
        # byte (protocol field compression), which was never negotiated.
        frame = (Ether(dst=self.client, src=self.mac, type=0x8864) /
                 PPPoE(sessionid=self.session) / Raw(proto.to_bytes(2, "big") + bytes(payload)))
        self.sock.send(bytes(frame))

    def send_lcp_request(self):
        opts = option(1, (1492).to_bytes(2, "big"))
        auth = {"pap": PAP.to_bytes(2, "big"), "chap": CHAP.to_bytes(2, "big") + b"\x05",
                "eap": (0xc227).to_bytes(2, "big")}.get(self.a.auth)
        if auth:
            opts += option(3, auth)
        opts += option(5, self.magic)
        self.our_id = (self.our_id + 1) & 0xff
        self.send_ppp(LCP, control(CONF_REQ, self.our_id, opts))
        self.last_request = time.time()

    def send_ipcp_request(self):
        self.our_id = (self.our_id + 1) & 0xff
        self.send_ppp(IPCP, control(CONF_REQ, self.our_id, option(3, ip_bytes(self.a.local))))
        self.last_request = time.time()

    def terminate(self):
        self.terminating = True
        self.send_ppp(LCP, control(TERM_REQ, 0x77))

    def padt(self):
        if self.session:
            self.note("sending PADT")
            self.send_discovery(PADT, self.session, [])
        self.reset()

    # ---- discovery --------------------------------------------------------------------

    def discovery(self, src, pkt):
        d = pkt[PPPoED]
        tags = [(t.tag_type, bytes(t.tag_value)) for t in pkt[PPPoED_Tags].tag_list] if PPPoED_Tags in pkt else []
        uniq = [v for t, v in tags if t == TAG_HOST_UNIQ]
        back = [(TAG_SERVICE_NAME, b"")] + [(TAG_HOST_UNIQ, u) for u in uniq]
        if d.code == PADI:
            self.client = src
            self.note("PADI")
            self.send_discovery(PADO, 0, [(TAG_AC_NAME, self.a.ac_name.encode())] + back +
                                [(TAG_AC_COOKIE, self.cookie)])
        elif d.code == PADR:
            if (TAG_AC_COOKIE, self.cookie) not in tags:
                self.note("PADR with a foreign cookie")
                return
            self.client = src
            if self.a.no_pads:
                self.note("PADR left unanswered")
                return
            if self.a.pads_error:
                self.note("PADS with error tag %#x" % self.a.pads_error)
                self.send_discovery(PADS, 0, back + [(self.a.pads_error, b"refused by the fixture")])
                return
            self.session = SESSION_ID
            self.note("PADS session %#x" % self.session)
            self.send_discovery(PADS, self.session, back)
            self.send_lcp_request()
        elif d.code == PADT and d.sessionid == self.session:
            self.note("PADT from the client")
            self.reset()

    # ---- session ----------------------------------------------------------------------

    def session_frame(self, src, pkt):
        if src != self.client or pkt[PPPoE].sessionid != self.session or not self.session:
            return
        proto = pkt[PPP].proto
        payload = bytes(pkt[PPP].payload)
        if proto == IPV4:
            self.ip(payload)
            return
        if len(payload) < 4:
            return
        code, ident = payload[0], payload[1]
        body = payload[4:int.from_bytes(payload[2:4], "big")]
        if proto == LCP:
            self.lcp(code, ident, body)
        elif proto == PAP and self.lcp_open:
            self.pap(code, ident, body)
        elif proto == CHAP and self.lcp_open:
            self.chap(code, ident, body)
        elif proto == IPCP and self.auth_done:
            self.ipcp(code, ident, body)

    def lcp(self, code, ident, body):
        if code == CONF_REQ:
            rejected = b"".join(option(k, v) for k, v in options(body) if k not in (1, 5))
            if rejected:
                self.send_ppp(LCP, control(CONF_REJ, ident, rejected))
                return
            self.send_ppp(LCP, control(CONF_ACK, ident, body))
            self.lcp_theirs_acked = True
        elif code == CONF_ACK and ident == self.our_id:
            self.lcp_ours_acked = True
        elif code == CONF_NAK and ident == self.our_id:
            self.note("LCP nak: %s" % body.hex())
            self.send_lcp_request()  # insists on its own authentication protocol
        elif code == CONF_REJ and ident == self.our_id:
            self.note("LCP reject: %s" % body.hex())
            self.terminate()
        elif code == TERM_REQ:
            self.note("terminate request from the client")
            self.send_ppp(LCP, control(TERM_ACK, ident))
            self.lcp_open = self.lcp_ours_acked = self.lcp_theirs_acked = False
        elif code == TERM_ACK and self.terminating:
            self.padt()
        elif code == ECHO_REQ and self.echo_replies:
            self.send_ppp(LCP, control(ECHO_REP, ident, self.magic + body[4:]))
        if not self.lcp_open and self.lcp_ours_acked and self.lcp_theirs_acked and not self.terminating:
            self.lcp_open = True
            self.note("LCP open")
            self.start_auth()

    def start_auth(self):
        if self.a.auth == "none":
            self.auth_ok()
        elif self.a.auth == "chap" and not self.a.silent_auth:
            self.challenge = os.urandom(16)
            self.send_ppp(CHAP, control(1, 0x42, bytes([16]) + self.challenge + self.a.ac_name.encode()))

    def auth_ok(self):
        self.auth_done = True
        self.note("authenticated")
        self.send_ipcp_request()

    def pap(self, code, ident, body):
        if code != 1 or self.a.silent_auth or len(body) < 1:
            return
        user = body[1:1 + body[0]]
        rest = body[1 + body[0]:]
        secret = rest[1:1 + rest[0]] if rest else b""
        if user == self.a.user.encode() and secret == self.a.password.encode():
            self.send_ppp(PAP, control(2, ident, b"\x07welcome"))
            self.auth_ok()
        else:
            self.note("PAP refused for %r" % user)
            self.send_ppp(PAP, control(3, ident, b"\x06denied"))
            self.terminate()

    def chap(self, code, ident, body):
        if code != 2 or len(body) < 1:
            return
        value = body[1:1 + body[0]]
        expected = hashlib.md5(bytes([ident]) + self.a.password.encode() + self.challenge).digest()
        name = body[1 + body[0]:]
        if value == expected and name == self.a.user.encode():
            self.send_ppp(CHAP, control(3, ident, b"ok"))
            self.auth_ok()
        else:
            self.note("CHAP refused for %r" % name)
            self.send_ppp(CHAP, control(4, ident, b"denied"))
            self.terminate()

    def ipcp(self, code, ident, body):
        if code == CONF_REQ:
            want = {3: ip_bytes(self.a.remote)}
            if not self.a.no_dns:
                want[129] = ip_bytes(self.a.dns1)
                want[131] = ip_bytes(self.a.dns2)
            opts = options(body)
            rejected = b"".join(option(k, v) for k, v in opts if k not in want)
            naked = b"".join(option(k, want[k]) for k, v in opts if k in want and v != want[k])
            if rejected:
                self.send_ppp(IPCP, control(CONF_REJ, ident, rejected))
            elif naked:
                self.send_ppp(IPCP, control(CONF_NAK, ident, naked))
            else:
                self.send_ppp(IPCP, control(CONF_ACK, ident, body))
                self.ipcp_theirs_acked = True
        elif code == CONF_ACK and ident == self.our_id:
            self.ipcp_ours_acked = True
        if self.ipcp_ours_acked and self.ipcp_theirs_acked:
            self.note("IPCP open")

    def ip(self, payload):
        pkt = IP(payload)
        if ICMP in pkt and pkt[ICMP].type == 8 and pkt.dst == self.a.local:
            reply = IP(src=pkt.dst, dst=pkt.src, ttl=64) / ICMP(type=0, id=pkt[ICMP].id, seq=pkt[ICMP].seq) / \
                bytes(pkt[ICMP].payload)
            self.send_ppp(IPV4, bytes(reply))

    # ---- loop -------------------------------------------------------------------------

    def run(self):
        with open(self.a.ready, "w") as f:
            f.write("ready\n")
        while True:
            if self.padt_wanted:
                self.padt_wanted = False
                self.padt()
            try:
                readable, _, _ = select.select([self.sock], [], [], 0.2)
            except InterruptedError:
                continue
            now = time.time()
            if self.session and not self.terminating and now - self.last_request > 1.0:
                if not self.lcp_ours_acked:
                    self.send_lcp_request()
                elif self.auth_done and not self.ipcp_ours_acked:
                    self.send_ipcp_request()
            if not readable:
                continue
            raw, addr = self.sock.recvfrom(2048)
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            pkt = Ether(raw)
            src = pkt.src
            if PPPoED in pkt:
                self.discovery(src, pkt)
            elif PPPoE in pkt and PPP in pkt:
                self.session_frame(src, pkt)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--iface", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--log")
    p.add_argument("--ac-name", default="oxa-fixture-ac")
    p.add_argument("--auth", choices=["pap", "chap", "eap", "none"], default="pap")
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="secret")
    p.add_argument("--silent-auth", action="store_true")
    p.add_argument("--pads-error", type=lambda v: int(v, 0), default=0)
    p.add_argument("--no-pads", action="store_true")
    p.add_argument("--no-dns", action="store_true")
    p.add_argument("--no-echo-reply", action="store_true")
    p.add_argument("--local", default="10.64.0.1")
    p.add_argument("--remote", default="10.64.0.2")
    p.add_argument("--dns1", default="10.64.0.53")
    p.add_argument("--dns2", default="10.64.0.54")
    c = Concentrator(p.parse_args())

    def want_padt(*_):
        c.padt_wanted = True

    def stop_echo(*_):
        c.echo_replies = False

    signal.signal(signal.SIGUSR1, want_padt)
    signal.signal(signal.SIGUSR2, stop_echo)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    c.run()


if __name__ == "__main__":
    main()
