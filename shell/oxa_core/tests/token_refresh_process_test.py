#!/usr/bin/env python3
"""The run world's user stays signed in through its token refreshes: the service process
on a host root prepared as scripts/run.sh prepares one (oxa-mkroot, then
platform_peers.py prepare), on a wired namespace network with a 12-hour DHCP lease and
the fake authorization and push servers beside the router, with its clock sped up once
it has started. The access tokens the authorization server hands out live an hour.

  - The user is validated with its stored refresh token and bound on the push session.
  - Once the first access token has expired, the push server is restarted: the push
    client connects again, the manager refreshes the token with the refresh token the
    server rotated, and the user is bound again.
  - Once that token has expired too, the push server closes the connection: the second
    rotated refresh token is redeemed in the same way.
  - A remote-wake notification then boots the main processor exactly once (cause 4).

Simulated time is read from the power control's periodic status report (one a simulated
minute), and every wait is for a line, a file or a state.

    token_refresh_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT
                                  OXA_CALIST

Needs root (network namespaces); exits 77 (skipped) without it.
"""

import datetime
import json
import os
import sys

import peer_processes
import platform_peers
from harness import TOOLS, check, run_cases, sh, wait_until
# The namespace world of the network process test (it reads the same arguments).
from network_process_test import Console, wired_lab

SCALE = 60  # simulated seconds a real second, once the process has started
TOKEN_LIFETIME = 3600  # the fake authorization server's "expires_in"
# Past the expiry on top of the lifetime: the report's minute and the manager's margin.
PAST_EXPIRY = 300
REPORT = "[TejPowerControl] Periodic Status Report: "
SIGNED_OUT = "[QzMgrUser\tT]SIGNED_OUT user 0x%08x(%s)" % (platform_peers.USER_ID, platform_peers.ONLINE_ID)
WAKE = "mode=1 cause=0x4 len=4 data=01000010"


def report_time(line):
    """The simulated time of a periodic status report line, or None."""
    if not line.startswith(REPORT):
        return None
    return datetime.datetime.strptime(line[len(REPORT):], "%a, %d %b %Y %H:%M:%S %z")


def simulated_now(c):
    """The time of the latest status report (waits for the first one)."""
    c.wait_line(lambda l: report_time(l) is not None, "a status report")
    return [t for t in map(report_time, c.output()) if t is not None][-1]


def wait_simulated(c, when, what):
    """Waits for a status report at or after when."""
    c.wait_line(lambda l: report_time(l) is not None and report_time(l) >= when, what)


def grants(root):
    path = os.path.join(root, "run/auth-server/grants.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(l) for l in f.read().splitlines()]


def bound(c):
    return platform_peers.ONLINE_ID in platform_peers.bound(c.root)


def case_two_token_lifetimes(lab):
    router, console = wired_lab(lab)
    sh("ip -n %s addr add %s/24 dev peer0" % (router, platform_peers.PUSH_ADDRESS))
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", "10.78.0.1", lease="12h")
    servers = {}

    def prepare(root):
        platform_peers.prepare(root, TOOLS)
        servers["auth"], servers["push"] = platform_peers.start(root, router)
        lab.children.extend([servers["auth"], servers["push"]])

    with Console(lab, console, prepare=prepare, clock={"OXA_HOST_TIME_SCALE_AFTER_INIT": str(SCALE)}) as c:
        c.address_obtained("10.78.0.1")
        c.wait_until(lambda: bound(c), "the user bound")
        started = simulated_now(c)
        first = grants(c.root)
        check([g["status"] for g in first] == [200] and first[0]["grant"] == "refresh_token" and
              first[0]["token"].startswith("info-id."), "the first grant: %s" % first)

        def refreshed(count, what):
            """Waits until the user is bound again after count refresh grants, each one
            redeeming the refresh token the one before handed out."""
            c.wait_until(lambda: len(grants(c.root)) >= count and bound(c), what)
            given = grants(c.root)
            check(len(given) == count and all(g["status"] == 200 and g["refresh"] for g in given),
                  "grants: %s" % given)
            check(all(given[i]["token"] == given[i - 1]["refresh"] for i in range(1, count)),
                  "each refresh redeems the token handed out before: %s" % given)
            check(len({g["refresh"] for g in given}) == count, "rotated tokens repeat: %s" % given)
            return simulated_now(c)

        # The first access token expires; the restarted push server makes the client ask
        # for a new one.
        wait_simulated(c, started + datetime.timedelta(seconds=TOKEN_LIFETIME + PAST_EXPIRY),
                       "the first token's expiry")
        seen = len(c.output())
        peer_processes.stop(servers["push"])
        c.wait_until(lambda: any(l.startswith("QzPush Disconnected.") for l in c.output()[seen:]),
                     "the push session lost")
        servers["push"] = platform_peers.start_server(c.root, router, "push")
        lab.children.append(servers["push"])
        second = refreshed(2, "the user bound on the restarted push server")

        # The second one expires; the push server closes the connection.
        wait_simulated(c, second + datetime.timedelta(seconds=TOKEN_LIFETIME + PAST_EXPIRY),
                       "the second token's expiry")
        check(platform_peers.control(c.root, {"cmd": "close"}).get("ok"), "the push server closed its connections")
        end = refreshed(3, "the user bound again")
        check(SIGNED_OUT not in c.output(), "the user signed out:\n" + "\n".join(c.output()))

        check(platform_peers.notify(c.root).get("ok"), "notification sent")
        c.wait_until(lambda: c.requests(), "the boot request")
        check(c.requests() == [WAKE], "boot requests: %s" % c.requests())
        print("simulated time covered: %s (from %s to %s)" % (end - started, started, end))
        code = c.shutdown()
    check(code == 0, "exit code %s" % code)
    check(c.requests() == [WAKE, "mode=1 cause=0x0 len=0 data="], "boot requests: %s" % c.requests())


CASES = [
    ("two token lifetimes with a push server restart", case_two_token_lifetimes),
]

if __name__ == "__main__":
    sys.exit(run_cases(CASES, lab=True))
