#!/usr/bin/env python3
"""The companion's discovery and wake in the run world: a host root made as scripts/run.sh
makes it (oxa-mkroot, then platform_peers.py prepare), the service process in the console's
namespace with its address from dnsmasq in the router's namespace, whose end of the link
has the hardware address run.sh gives it, and the fake platform servers beside it. From
the router's namespace, companion_client.py finds the console with a search to the
subnet's broadcast address and wakes it with the registration code and with the user's
secondary account id, as the README shows; each wake is one boot request with its cause
and the user's id.

    discovery_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT

Needs root (network namespaces); exits 77 (skipped) without it.
"""

import os
import re
import sys

import platform_peers
from harness import TOOLS, check, run_cases, sh, wait_until
# The namespace world of the network process test (it reads the same arguments).
from network_process_test import OXA_REGISTRY, Console, wired_lab

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "companion_client.py")
RUN_SH = os.path.join(HERE, "..", "..", "..", "scripts", "run.sh")
SIGNED_IN = "[QzMgrUser\tT]SIGNED_IN user 0x%08x(%s)" % (platform_peers.USER_ID, platform_peers.ONLINE_ID)


def client(router, *args):
    """companion_client.py in the router's namespace, as the README runs it; its output."""
    return sh("ip netns exec %s python3 %s %s" % (router, CLIENT, " ".join(args)))


def wake_line(cause):
    """The boot request of a companion wake of the run world's user."""
    return "mode=1 cause=0x%x len=4 data=%s" % (cause, platform_peers.USER_ID.to_bytes(4, "little").hex())


def case_discovery_and_wake(lab):
    router, console = wired_lab(lab)
    # As scripts/run.sh sets it up: the router's end of the link is the registered device.
    check(("link set peer0 address " + platform_peers.ROUTER_MAC) in open(RUN_SH).read(),
          "scripts/run.sh gives peer0 another address than %s" % platform_peers.ROUTER_MAC)
    sh("ip -n %s link set peer0 down && ip -n %s link set peer0 address %s && ip -n %s link set peer0 up"
       % (router, router, platform_peers.ROUTER_MAC, router))
    sh("ip -n %s addr add %s/24 dev peer0" % (router, platform_peers.PUSH_ADDRESS))
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", "10.78.0.1")

    def prepare(root):
        platform_peers.prepare(root, TOOLS)
        lab.children.extend(platform_peers.start(root, router))

    with Console(lab, console, prepare=prepare) as c:
        # The registry dump names the registration slot's keys.
        dump = sh("OXA_HOST_ROOT=%s %s dump %s/dev/da0x13.crypt/settings/system.oxa 2>/dev/null"
                  % (c.root, OXA_REGISTRY, c.root)).splitlines()
        for name, line in (("code", "0x666d2fc4 int %d" % platform_peers.REGISTRATION_CODE),
                           ("user", "0x3ca0f1a5 int %d" % platform_peers.USER_ID),
                           ("device", "0x43ec2fc4 bin " + platform_peers.ROUTER_MAC.replace(":", ""))):
            check(line in dump and dump[dump.index(line) - 1].startswith("# discovery.slot1.%s: " % name),
                  "no %s line named discovery.slot1.%s in the dump" % (line, name))
        address = c.address_obtained("10.78.0.1")
        c.wait_line(lambda l: l.startswith("[TejOxaCore] DeviceDiscovery "), "the DeviceDiscovery row")
        c.wait_text(SIGNED_IN)

        # The search to the broadcast address: the answer from the console's address.
        mac = sh("ip -n %s link show eth0" % console).split("link/ether ")[1].split()[0]
        answer = client(router, "10.78.0.255", "search", "--text").splitlines()
        check(re.match(r"^answer from %s:\d+$" % re.escape(address), answer[0]), "answer: %s" % answer)
        check(answer[1:] == ["HTTP/1.1 620 Server Standby", "host-id:" + mac.replace(":", "").upper(),
                             "host-type:ZUK", "host-name:OXA-CONSOLE", "host-request-port:997",
                             "device-discovery-protocol-version:00020020"], "answer: %s" % answer)

        # The registration code from the router's first address: cause 1 for client type vr.
        code = str(platform_peers.REGISTRATION_CODE)
        check(client(router, address, "wake", "vr", "R", code).strip() == "wake request sent", "not sent")
        wait_until(lambda: c.requests(), "the boot request of the code")
        check(c.requests() == [wake_line(1)], "boot requests: %s" % c.requests())
        c.wait_line(lambda l: l.startswith("[oxa shutdown] boot MainSoC. (cause 0x1, data 0x"), "the cause line")

        # The secondary account id from the router's second address, the same device:
        # cause 2 for client type i.
        client(router, address, "wake", "i", "C", platform_peers.M_ACCOUNT_ID, "--from", platform_peers.PUSH_ADDRESS)
        wait_until(lambda: len(c.requests()) == 2, "the boot request of the account id")
        check(c.requests() == [wake_line(1), wake_line(2)], "boot requests: %s" % c.requests())
        code = c.shutdown()
    check(code == 0, "exit code %s" % code)
    check(c.requests()[2:] == ["mode=1 cause=0x0 len=0 data="], "boot requests: %s" % c.requests())


if __name__ == "__main__":
    sys.exit(run_cases([("discovery and wake", case_discovery_and_wake)], lab=True))
