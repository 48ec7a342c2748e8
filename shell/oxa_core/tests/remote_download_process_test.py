#!/usr/bin/env python3
"""The remote-download road end to end: the service process on its namespace network
with the fake authorization and push servers beside the router; the "ZOVI" row has
started the transfer engine and registered the remote-download receiver, and a push
notification "qz:service:remoteDownload:new" or "...:cancel" to a signed-in local user
boots the main processor with wake cause 16 and the user id and action as payload.

    remote_download_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT

Needs root (network namespaces); exits 77 (skipped) without it.
"""

import struct
import sys
import time

import platform_peers
from harness import PATIENCE, TOOLS, check, run_cases, sh, wait_until
# The namespace world of the network process test (it reads the same arguments).
from network_process_test import Console, wired_lab

NEW = "qz:service:remoteDownload:new"
CANCEL = "qz:service:remoteDownload:cancel"
# A second local user whose refresh token the authorization server refuses: signed out.
OUT_USER, OUT_ACCOUNT, OUT_ONLINE = 0x10000002, 7654321, "gone_user"


def wake_request(user_id, action):
    """The boot request line of a remote-download wake: 36 bytes of payload, the user id
    (little-endian) and the action NUL-padded to 32 bytes."""
    payload = struct.pack("<i32s", user_id, action.encode())
    return "mode=1 cause=0x10 len=36 data=" + payload.hex()


def count(console, texts):
    """Lines holding the text, or any of a tuple of texts."""
    texts = texts if isinstance(texts, tuple) else (texts,)
    return sum(1 for line in console.output() if any(t in line for t in texts))


def notify_and_wait(console, logged, **changes):
    """Sends one notification and waits for the line that tells what became of it."""
    before = count(console, logged)
    check(platform_peers.notify(console.root, **changes).get("ok"), "notification %s not sent" % (changes,))
    try:
        wait_until(lambda: count(console, logged) > before, str(logged))
    except Exception:
        print("\n".join(console.output()[-40:]))
        raise


def case_remote_download(lab):
    router, console = wired_lab(lab)
    sh("ip -n %s addr add %s/24 dev peer0" % (router, platform_peers.PUSH_ADDRESS))
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", "10.78.0.1")

    def prepare(root):
        platform_peers.prepare(root, TOOLS)
        sh("%s/oxa-account write %s 0x%08x --account-id %d --online-id %s --refresh-token refused-token"
           % (TOOLS, root, OUT_USER, OUT_ACCOUNT, OUT_ONLINE))
        lab.children.extend(platform_peers.start(root, router))

    add = wake_request(platform_peers.USER_ID, "add")
    cancel = wake_request(platform_peers.USER_ID, "cancel")
    with Console(lab, console, prepare=prepare) as c:
        c.wait_line(lambda l: l.startswith("[TejOxaCore] ZOVI "), "the ZOVI row")
        check(not any("Failed to initialize ZOVI" in l for l in c.output()), "ZOVI row failed")
        c.address_obtained("10.78.0.1")
        c.wait_line(lambda l: l == "[TejQorCore] _tejQorCoreInit() tejQzPushCoreStart() finished", "QorCore up")
        wait_until(lambda: platform_peers.ONLINE_ID in platform_peers.bound(c.root), "the user bound")

        # Refused before any wake: another account id, an online id no local user holds,
        # a signed-out user; none makes a boot request.
        refused = [
            ({"data_type": NEW, "to_account_id": platform_peers.ACCOUNT_ID + 1}, "push wake refused (account id mismatch)"),
            ({"data_type": CANCEL, "to_account_id": platform_peers.ACCOUNT_ID + 1}, "push wake refused (account id mismatch)"),
            ({"data_type": NEW, "to_online_id": "nobody_user"}, "tejQzManagerDakOnlineId2UserId: 0x80550007"),
            # (whether the account manager still maps a signed-out user's online id or
            # not, the wake is refused)
            ({"data_type": NEW, "to_online_id": OUT_ONLINE, "to_account_id": OUT_ACCOUNT},
             ("push wake refused (not signed in)", "tejQzManagerDakOnlineId2UserId: 0x80550007")),
        ]
        for changes, logged in refused:
            notify_and_wait(c, logged, **changes)
            check(c.requests() == [], "boot request for %s: %s" % (changes, c.requests()))

        # A type under the prefix that is neither new nor cancel reaches the receiver and
        # is ignored without a line; the next notification shows it was handled first.
        check(platform_peers.notify(c.root, data_type="qz:service:remoteDownload:other").get("ok"), "not sent")
        # "new" and anything that starts with it: one request with "add".
        notify_and_wait(c, "push wake accepted: cause=0x10", data_type=NEW + "Title")
        wait_until(lambda: c.requests(), "the boot request")
        check(c.requests() == [add], "boot requests after new: %s" % c.requests())

        # "cancel": the same user waits out the receivers' rate bound (each try the bound
        # refuses is logged and makes no request), then one request with "cancel".
        deadline = time.monotonic() + PATIENCE
        while True:
            accepted = count(c, "push wake accepted: cause=0x10")
            bound = count(c, "push wake refused (user rate bound)")
            check(platform_peers.notify(c.root, data_type=CANCEL).get("ok"), "cancel not sent")
            wait_until(lambda: count(c, "push wake accepted: cause=0x10") > accepted or
                       count(c, "push wake refused (user rate bound)") > bound, "the cancel handled")
            if count(c, "push wake accepted: cause=0x10") > accepted:
                break
            check(c.requests() == [add], "request while bound: %s" % c.requests())
            check(time.monotonic() < deadline, "the rate bound never let the cancel pass")
            time.sleep(1)
        wait_until(lambda: len(c.requests()) == 2, "the second boot request")
        check(c.requests() == [add, cancel], "boot requests after cancel: %s" % c.requests())
        check(platform_peers.bound(c.root), "push session still up")
        code = c.shutdown()
    check(code == 0, "exit code %s" % code)
    check(c.requests() == [add, cancel, "mode=1 cause=0x0 len=0 data="], "boot requests: %s" % c.requests())


if __name__ == "__main__":
    sys.exit(run_cases([("remote download", case_remote_download)], lab=True))
