#!/usr/bin/env python3
"""The system proxy in the running process: the wired settings turn the HTTP proxy on and
point it at tinyproxy in the router's namespace; the update server listens only on the
router's own loopback, so nothing but the proxy can reach it. The daily check's update
list is fetched through the proxy: the proxy's log shows the request, the server saw it,
and the check finds the newer system software.

    proxy_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT OXA_CALIST

Needs root (network namespaces) and tinyproxy; exits 77 (skipped) without them.
"""

import os
import re
import shutil
import subprocess
import sys

# The namespace world of the network process test (it reads the same arguments).
import network_process_test
from network_process_test import (AUTO_DOWNLOAD, DAILY_CLOCK, LIST_URL, NON_RETAIL_CHECK, REGION, UPDATE_EVENT,
                                  Console, check, fake_update_server, wait_until, wired_lab)

# The wired device's proxy keys: the flag (1 on), the server and its port.
WIRED_PROXY, WIRED_PROXY_SERVER, WIRED_PROXY_PORT = 0x3035266c, 0x34c651e3, 0xd055a2f0
ROUTER = "10.78.0.1"
PROXY_PORT = 3128


def tinyproxy(lab, ns):
    """tinyproxy on the router's console-facing address; returns its log's path."""
    log = os.path.join(lab.dir, "tinyproxy.log")
    conf = os.path.join(lab.dir, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen %s\nAllow 10.78.0.0/24\nLogFile \"%s\"\nLogLevel Info\nMaxClients 8\n"
                "Timeout 60\n" % (PROXY_PORT, ROUTER, log))
    lab.spawn(ns, ["tinyproxy", "-d", "-c", conf])
    wait_until(lambda: ":%d " % PROXY_PORT in network_process_test.sh("ip netns exec %s ss -lnt" % ns),
               "tinyproxy listening")
    return log


def proxied(log, path):
    """The proxy's request lines for path (absolute-form URLs on any host)."""
    if not os.path.exists(log):
        return []
    with open(log, errors="replace") as f:
        return [l for l in f.read().splitlines() if re.search(r"Request \(file descriptor \d+\): GET http://[^/ ]+%s "
                                                             % re.escape(path), l)]


def case_daily_check_through_proxy(lab):
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", ROUTER)
    # The update server on the router's loopback: the console's own 127.0.0.1 has nothing
    # there, so a direct request is refused.
    folder, port = fake_update_server(lab, router)
    log = tinyproxy(lab, router)
    settings = {REGION: ("int", 385), NON_RETAIL_CHECK: ("int", 1),
                LIST_URL: ("str", "http://127.0.0.1:%d/plain/list.xml" % port), AUTO_DOWNLOAD: 0,
                WIRED_PROXY: ("int", 1), WIRED_PROXY_SERVER: ("str", ROUTER), WIRED_PROXY_PORT: ("int", PROXY_PORT)}
    c = Console(lab, console, settings, clock=DAILY_CLOCK)
    try:
        c.address_obtained("10.78.0.1")
        _, checked = c.wait_line(lambda l: l.startswith("[UpdaterCallback] oxa callback Type=2,"), "the list checked")
        m = UPDATE_EVENT.match(checked)
        check(m is not None and m.group(2) == "0" and m.group(3) == "1", "system check event: " + checked)
    finally:
        check(c.shutdown() == 0, "exit code")
    with open(os.path.join(folder, "requests.log")) as f:
        fetched = [l for l in f.read().splitlines() if l.startswith("GET ")]
    check(len(fetched) == 1 and fetched[0].startswith("GET /plain/list.xml Download/1.00"), "list requests: %s" % fetched)
    check(len(proxied(log, "/plain/list.xml")) == 1, "proxy log:\n" + (open(log).read() if os.path.exists(log) else ""))


if __name__ == "__main__":
    if shutil.which("tinyproxy") is None:
        print("skipped: no tinyproxy")
        sys.exit(77)
    sys.exit(network_process_test.main([("daily check through the system proxy", case_daily_check_through_proxy)]))
