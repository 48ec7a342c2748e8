#!/usr/bin/env python3
"""The system proxy in the running process: the wired settings turn the HTTP proxy on and
point it at tinyproxy in the router's namespace; the servers listen only on the router's
own loopback, so nothing but the proxy can reach them. The daily check's update list is
fetched through the proxy: the proxy's log shows the request, the server saw it, and the
check finds the newer system software. The system software download that the main system
registered before it sleeps goes the same way: the engine fetches the image from nginx
through the proxy.

    proxy_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT OXA_CALIST
                          OXA_ZOVI

Needs root (network namespaces), tinyproxy and nginx; exits 77 (skipped) without them.
"""

import os
import re
import sys

from harness import check, run_cases
# The namespace world of the network process test (it reads the same arguments), and the
# download road's image server and checks.
from network_process_test import (AUTO_DOWNLOAD, DAILY_CLOCK, LIST_URL, NON_RETAIL_CHECK, REGION, UPDATE_EVENT,
                                  Console, fake_update_server, list_requests, wired_lab)
from download_process_test import (CLOCK, NGINX, SIZE, check_whole, image_server, power_offs, registered,
                                   wait_finished, wait_half_way)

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
    lab.listening(ns, PROXY_PORT, "tinyproxy listening")
    return log


def proxied(log, path):
    """The proxy's request lines for path (absolute-form URLs on any host)."""
    if not os.path.exists(log):
        return []
    with open(log, errors="replace") as f:
        return [l for l in f.read().splitlines() if re.search(r"Request \(file descriptor \d+\): GET http://[^/ ]+%s "
                                                             % re.escape(path), l)]


def proxy_settings():
    """The wired device's HTTP proxy: tinyproxy on the router."""
    return {WIRED_PROXY: ("int", 1), WIRED_PROXY_SERVER: ("str", ROUTER), WIRED_PROXY_PORT: ("int", PROXY_PORT)}


def case_daily_check_through_proxy(lab):
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", ROUTER)
    # The update server on the router's loopback: the console's own 127.0.0.1 has nothing
    # there, so a direct request is refused.
    folder, port = fake_update_server(lab, router)
    log = tinyproxy(lab, router)
    settings = {REGION: ("int", 385), NON_RETAIL_CHECK: ("int", 1),
                LIST_URL: ("str", "http://127.0.0.1:%d/plain/list.xml" % port), AUTO_DOWNLOAD: 0}
    settings.update(proxy_settings())
    with Console(lab, console, settings, clock=DAILY_CLOCK) as c:
        c.address_obtained("10.78.0.1")
        _, checked = c.wait_line(lambda l: l.startswith("[UpdaterCallback] oxa callback Type=2,"), "the list checked")
        m = UPDATE_EVENT.match(checked)
        check(m is not None and m.group(2) == "0" and m.group(3) == "1", "system check event: " + checked)
        check(c.shutdown() == 0, "exit code")
    fetched = list_requests(folder)
    check(len(fetched) == 1 and fetched[0].startswith("GET /plain/list.xml Download/1.00"), "list requests: %s" % fetched)
    check(len(proxied(log, "/plain/list.xml")) == 1, "proxy log:\n" + (open(log).read() if os.path.exists(log) else ""))


def case_download_through_proxy(lab):
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", ROUTER)
    image = os.urandom(SIZE)
    # The image on the router's loopback: a direct request reaches the console's own.
    url, access = image_server(lab, router, "127.0.0.1", image)
    log = tinyproxy(lab, router)
    with Console(lab, console, proxy_settings(), clock=CLOCK, prepare=registered(url)) as c:
        wait_half_way(c)
        check(wait_finished(c, power_offs(c)) == 0, "the disk was switched off under the download")
        check(c.shutdown() == 0, "exit code")
    requests = check_whole(c, image, access)
    check(requests == ["200 - %d" % SIZE], "nginx requests: %s" % requests)
    check(len(proxied(log, "/ZUKUPDATE.XUB")) == 1, "proxy log:\n" + (open(log).read() if os.path.exists(log) else ""))


if __name__ == "__main__":
    sys.exit(run_cases([("daily check through the system proxy", case_daily_check_through_proxy),
                        ("download through the system proxy", case_download_through_proxy)],
                       lab=True, programs=["tinyproxy", NGINX]))
