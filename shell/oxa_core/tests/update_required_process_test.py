#!/usr/bin/env python3
"""A required system update stops the token refresh: the service process on its namespace
network with the fake authorization and push servers beside the router and the fake
update server on the console's loopback, on a unit whose update checks are on and whose
list URL points at that server. When the push client connects for the signed-in user,
the account manager asks the update service (level 2, the cached list or one fetch)
before its refresh-token grant:

  - the list's forced-update requirement lies above the running system software: the
    refresh is refused with 0x8055000d, the user is signed out, and the authorization
    server sees no request at all;
  - it lies below: the refresh goes through and the user is bound on the push session.

    update_required_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT
                                    OXA_CALIST

Needs root (network namespaces); exits 77 (skipped) without it.
"""

import os
import sys

import platform_peers
from harness import TOOLS, check, run_cases, sh, wait_until
# The namespace world of the network process test (it reads the same arguments).
from network_process_test import (LIST_URL, NON_RETAIL_CHECK, REGION, Console, fake_update_server, list_requests,
                                  wired_lab)

# The running system software is 01.500.000. A non-retail unit (region code 385) matches
# the list's region "257"; the manager's check asks for level 2, which the system
# element's level1_system_version decides.
UPDATE_LIST = """<?xml version="1.0" encoding="UTF-8"?>
<update_data_list>
  <region id="257">
    <force_update>
      <system level0_system_version="01.000.000" level1_system_version="%s"/>
    </force_update>
    <system_xub version="09.000.000" label="9.00">
      <update_data update_type="full"><image size="123456">http://127.0.0.1:%d/plain/ZUKUPDATE.XUB</image></update_data>
    </system_xub>
  </region>
</update_data_list>
"""
REFUSED = "QzPush Disconnected. (code=8055000d)"
SIGNED_OUT = "[QzMgrUser\tT]SIGNED_OUT user 0x%08x(%s)" % (platform_peers.USER_ID, platform_peers.ONLINE_ID)
LIST_FETCHED = "[UpdaterCallback] oxa callback Type=2, size=128, error_code=0, result=1,"


def update_world(lab, level1):
    """The world with the list requiring level1; returns the console, the update server's
    folder and the auth server's request folder."""
    router, console = wired_lab(lab)
    sh("ip -n %s addr add %s/24 dev peer0" % (router, platform_peers.PUSH_ADDRESS))
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", "10.78.0.1")
    folder, port = fake_update_server(lab, console)
    with open(os.path.join(folder, "list.xml"), "w") as f:
        f.write(UPDATE_LIST % (level1, port))

    def prepare(root):
        platform_peers.prepare(root, TOOLS, registry={
            REGION: "int 385", NON_RETAIL_CHECK: "int 1",
            LIST_URL: "str:513 http://127.0.0.1:%d/plain/list.xml" % port})
        lab.children.extend(platform_peers.start(root, router))

    c = Console(lab, console, prepare=prepare)
    return c, folder, os.path.join(c.root, "run/auth-server")


def case_update_required(lab):
    c, folder, auth_log = update_world(lab, "09.000.000")
    with c:
        i, _ = c.wait_line(lambda l: l == REFUSED, "the refresh refused with 0x8055000d")
        lines = c.output()
        fetched = [j for j, l in enumerate(lines) if l.startswith(LIST_FETCHED)]
        check(fetched and fetched[0] < i, "the list fetched before the refusal:\n" + "\n".join(lines))
        check(SIGNED_OUT in lines[:i], "the user signed out:\n" + "\n".join(lines))
        # No request of any kind reached the authorization server.
        check(os.listdir(auth_log) == [], "authorization server requests: %s" % os.listdir(auth_log))
        check(platform_peers.ONLINE_ID not in platform_peers.bound(c.root), "the user bound")
        code = c.shutdown()
    check(code == 0, "exit code %s" % code)
    requests = list_requests(folder)
    check(requests and all(r.startswith("GET /plain/list.xml Download/1.00") for r in requests),
          "list requests: %s" % requests)


def case_update_not_required(lab):
    c, folder, auth_log = update_world(lab, "01.100.000")
    with c:
        wait_until(lambda: platform_peers.ONLINE_ID in platform_peers.bound(c.root), "the user bound")
        lines = c.output()
        check(any(l.startswith(LIST_FETCHED) for l in lines), "the list fetched:\n" + "\n".join(lines))
        check(not any("8055000d" in l for l in lines), "refused:\n" + "\n".join(lines))
        check(os.path.exists(os.path.join(auth_log, "last-request")), "no authorization server request")
        code = c.shutdown()
    check(code == 0, "exit code %s" % code)
    check(list_requests(folder), "no list request")


CASES = [
    ("update required above the running version", case_update_required),
    ("update required below the running version", case_update_not_required),
]

if __name__ == "__main__":
    sys.exit(run_cases(CASES, lab=True))
