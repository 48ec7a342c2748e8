#!/usr/bin/env python3
"""The whole service process on the network: each case makes a fresh host root with
oxa-mkroot, builds network namespaces of its own (a router, the console, and where needed
a Wi-Fi station), runs oxa_core inside the console's namespace and watches its output
until the network is up. Everything it creates is removed again, also after a failure.

    network_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT
                            OXA_CALIST

Needs root (network namespaces); exits 77 (skipped) without it.
"""

import base64
import hashlib
import hmac
import os
import re
import struct
import subprocess
import sys

import platform_peers
from harness import TOOLS, Process, check, run_cases, sh, wait_until

# After oxa_core and oxa-mkroot (the harness's).
OXA_REGISTRY, OXA_SETTINGS, CONCENTRATOR, OXA_WEXREPORT, OXA_CALIST = sys.argv[3:8]
REPORT = re.compile(r"^\[[-0-9 :.]+\] 6,(\S+)$")  # monitor report code 5 is printed as 6

# Registry keys the cases change.
DEVICE, IP_CONFIG = 0xb80421ee, 0xb80927ee
WIRED_ADDR, WIRED_MASK, WIRED_ROUTE = 0xd069a0f0, 0x09336e2d, 0xfa47e024
PPPOE_NAME, PPPOE_PASSWORD = 0x30092b6c, 0x34fa5ee3
SSID, SECURITY, WPA_KEY, WIRELESS_IP_CONFIG = 0x34f052e3, 0xd063a3f0, 0xfa4de724, 0xb80340ef
AP_ON = 0x33412cc4
# Update service keys: region code (385: a non-retail unit, list region "257"), checks on
# non-retail units, the update-list URL, automatic download.
REGION, NON_RETAIL_CHECK, LIST_URL, AUTO_DOWNLOAD = 0x2f447ea1, 0xae9da1ee, 0xe1a41c27, 0x226e56e3
UPDATER_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "updater", "tests")
FAKE_UPDATE_SERVER = os.path.join(UPDATER_TESTS, "fake_update_server.py")
TITLE_PATCH_SERVER = os.path.join(UPDATER_TESTS, "title_patch_server.py")
# Title-patch check: the environment the version files are asked under (registry) and the
# platform domain the server's name is built on (key store).
QZ_ENV = 0x3d9d276c


def change_registry(root, settings):
    """Writes the registry of a host root with settings changed: {key: value}, or a
    (kind, value) that adds the key when the default registry lacks it."""
    db = os.path.join(root, "dev/da0x13.crypt/settings/system.oxa")
    env = dict(os.environ, OXA_HOST_ROOT=root)
    table = subprocess.run([OXA_REGISTRY, "dump", db], env=env, check=True, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout.splitlines()
    changed = {"0x%08x" % k: v for k, v in settings.items()}
    out = []
    for line in table:
        key = line.split(" ", 1)[0]
        if key in changed:
            value = changed.pop(key)
            if isinstance(value, tuple):
                value = value[1]
            kind = line.split(" ")[1]
            line = "%s %s %s" % (key, kind, value)
        out.append(line)
    out += ["%s %s %s" % (key, v[0], v[1]) for key, v in list(changed.items()) if isinstance(v, tuple)]
    changed = {k: v for k, v in changed.items() if not isinstance(v, tuple)}
    check(not changed, "keys not in the default registry: %s" % changed)
    path = os.path.join(root, "table")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    subprocess.run([OXA_SETTINGS, "write", "--keystore", os.path.join(root, "run/keystore"), path, db], check=True)


class Console(Process):
    """oxa_core in the console's namespace on the lab's host root."""

    def __init__(self, lab, ns, settings=None, radio=None, clock=None, prepare=None, same_root=False):
        """settings: registry values (change_registry); radio: the simulated radio's
        configuration; clock: extra host-clock settings (OXA_HOST_TIME_SCALE,
        OXA_HOST_REALTIME_START, ...); prepare: called with the host root before the
        process starts; same_root: runs on the lab's host root as an earlier run left it
        instead of a fresh one."""

        def prepare_root(root):
            if prepare:
                prepare(root)
            if settings:
                change_registry(root, settings)
            if radio is not None:
                with open(os.path.join(root, "etc/oxa_radio.conf"), "w") as f:
                    f.write(radio)

        super().__init__(env=clock, prepare=prepare_root, root=os.path.join(lab.dir, "root"), fresh=not same_root,
                         netns=ns)

    def address_obtained(self, address_prefix):
        """The bridge's lines and the report of the obtained address. The "obtaining" event
        comes first, unless the controller got there before the monitor row registered the
        listener (a fast wireless join can). A static address can even be obtained before
        that row (the network-platform core starts in between): then the controller's own
        line is all there is, and no report follows (reported stays False)."""
        ready = "*** network ready. myaddr: "
        self.reported = False
        i, line = self.wait_line(lambda l: l.startswith(ready), "network ready")
        monitor = [j for j, l in enumerate(self.output()) if l.startswith("[TejOxaCore] OxaCoreMonitor ")]
        if not monitor or monitor[0] > i:
            address = line[len(ready):].split(" ", 1)[0]
            check(address.startswith(address_prefix), "address %s, expected %s..." % (address, address_prefix))
            return address
        i3, line = self.wait_line(
            lambda l: l.startswith("[LibnetCallback] oxa callback eventType=3, errorCode=0x0, ipAdderess="),
            "address obtained")
        obtaining = [i for i, l in enumerate(self.output())
                     if l == "[LibnetCallback] oxa callback eventType=2, errorCode=0x0, ipAdderess="]
        check(all(i < i3 for i in obtaining), "event 2 before event 3")
        address = line.rsplit("=", 1)[1]
        check(address.startswith(address_prefix), "address %s, expected %s..." % (address, address_prefix))

        def report(l):
            m = REPORT.match(l)
            if not m:
                return False
            record = base64.b64decode(m.group(1))
            return (len(record) == 24 and struct.unpack("<ii", record[:8]) == (3, 0)
                    and record[8:].rstrip(b"\0").decode() == address)

        self.wait_line(report, "report 5 with the address")
        self.reported = True
        return address


def wired_lab(lab, subnet="10.78.0"):
    router, console = lab.ns("r"), lab.ns("c")
    lab.link(console, "eth0", router, "peer0", subnet + ".1/24")
    return router, console


def station_lease(lab, console):
    """A busybox udhcpc on a station joined to the console's access point."""
    station = lab.ns("s")
    lab.link(console, "wlan1", station, "sta0")
    return station


def udhcpc(station):
    out = sh("ip netns exec %s busybox udhcpc -f -q -n -t 10 -T 1 -i sta0 -s /bin/true 2>&1" % station,
             check_rc=False)
    m = re.search(r"lease of ([0-9.]+) obtained", out)
    return m.group(1) if m else out


def case_wired_dhcp(lab):
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", "10.78.0.1")
    with Console(lab, console) as c:
        address = c.address_obtained("10.78.0.1")
        check(address in sh("ip -n %s -4 addr show dev eth0" % console), "eth0 holds " + address)
        check("default via 10.78.0.1" in sh("ip -n %s route" % console), "default route")
        # The report lines decoded by the tool, when the monitor was up before the address
        # came (on a busy machine the controller can get there first: then nothing reports it).
        if c.reported:
            decoded = decode_reports(c.output())
            check(re.search(r"\] network event=3 \(obtained\) error=0x00000000 address=%s$" % re.escape(address),
                            decoded, re.M), "decoded report:\n" + decoded)
        check(c.shutdown() == 0, "exit code")


def case_wired_static(lab):
    router, console = wired_lab(lab)
    with Console(lab, console, {IP_CONFIG: 1, WIRED_ADDR: "10.78.0.50", WIRED_MASK: "255.255.255.0",
                                WIRED_ROUTE: "10.78.0.1"}) as c:
        check(c.address_obtained("10.78.0.50") == "10.78.0.50", "static address")
        sh("ip netns exec %s ping -c 1 -W 5 10.78.0.50" % router)
        check(c.shutdown() == 0, "exit code")


def case_wired_pppoe(lab):
    router, console = lab.ns("r"), lab.ns("c")
    lab.link(console, "eth0", router, "peer0")
    ready = os.path.join(lab.dir, "ready")
    lab.spawn(router, ["/usr/bin/python3", CONCENTRATOR, "--iface", "peer0", "--ready", ready, "--user", "oxa",
                       "--password", "pppoe-secret", "--local", "10.64.0.1", "--remote", "10.64.0.2"])
    wait_until(lambda: os.path.exists(ready), "the concentrator")
    with Console(lab, console, {IP_CONFIG: 2, PPPOE_NAME: "oxa", PPPOE_PASSWORD: "pppoe-secret"}) as c:
        check(c.address_obtained("10.64.0.2") == "10.64.0.2", "PPPoE address")
        check(c.shutdown() == 0, "exit code")


def case_wireless(lab):
    router, console = lab.ns("r"), lab.ns("c")
    lab.link(console, "wlan0", router, "wpeer0", "10.79.0.1/24")
    sh("ip -n %s link set wpeer0 down" % router)  # the radio brings the far end up on a join
    radio = "ap OXA-HOME 02:00:00:00:aa:01 6 wpa2 -40 wireless-pass %s wpeer0\n" % router
    sh("ip -n %s link set wpeer0 up" % router)
    lab.dnsmasq(router, "wpeer0", "10.79.0.100", "10.79.0.150", "10.79.0.1")
    sh("ip -n %s link set wpeer0 down" % router)
    with Console(lab, console, {DEVICE: 1, SSID: "OXA-HOME", SECURITY: 2, WPA_KEY: "wireless-pass",
                                WIRELESS_IP_CONFIG: 0}, radio=radio) as c:
        c.address_obtained("10.79.0.1")
        check(c.shutdown() == 0, "exit code")


def case_access_point(lab, wired_subnet, expected_ap):
    router, console = wired_lab(lab, wired_subnet)
    lab.dnsmasq(router, "peer0", wired_subnet + ".100", wired_subnet + ".150", wired_subnet + ".1")
    station = station_lease(lab, console)
    with Console(lab, console, {AP_ON: 1}, radio="") as c:
        c.address_obtained(wired_subnet + ".1")
        wait_until(lambda: expected_ap + "/24" in sh("ip -n %s -4 addr show dev wlan1" % console),
                   "access point at " + expected_ap)
        lease = udhcpc(station)
        network = expected_ap.rsplit(".", 1)[0] + "."
        check(lease.startswith(network) and lease != expected_ap, "station lease %s" % lease)
        check(c.shutdown() == 0, "exit code")


UPDATE_LIST = """<?xml version="1.0" encoding="UTF-8"?>
<update_data_list>
  <region id="257">
    <system_xub version="%s" label="2.00">
      <update_data update_type="full"><image size="123456">http://127.0.0.1:%d/plain/ZUKUPDATE.XUB</image></update_data>
    </system_xub>
  </region>
</update_data_list>
"""
# The start, 2026-12-15 05:58:30 UTC (the local time of the default zone), leaves 90 s of the
# daily check's window (04:00 to 06:00). The process's clock runs at the real pace until its
# modules have started (the updater picks its check time then), five times faster after: a
# start slowed by a sanitizer and a busy machine (25 s seen at a load average of 75) stays
# inside the window, and the rest of the window passes in seconds.
DAILY_START = 1797314310
DAILY_CLOCK = {"OXA_HOST_TIME_SCALE_AFTER_INIT": "5", "OXA_HOST_REALTIME_START": str(DAILY_START)}
UPDATE_EVENT = re.compile(r"^\[UpdaterCallback\] oxa callback Type=(\d), size=128, error_code=(\S+), result=(\d+), "
                          r"datetime='([^']*)'")


def fake_update_server(lab, ns, version="02.000.000"):
    """The fake update server on the console's loopback, offering system software version;
    returns its folder and port."""
    folder = os.path.join(lab.dir, "updates")
    os.mkdir(folder)
    p = lab.spawn(ns, ["/usr/bin/python3", FAKE_UPDATE_SERVER, folder], stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline())
    with open(os.path.join(folder, "list.xml"), "w") as f:
        f.write(UPDATE_LIST % (version, port))
    return folder, port


def list_requests(folder):
    """The fake update server's GET request lines."""
    path = os.path.join(folder, "requests.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [l for l in f.read().splitlines() if l.startswith("GET ")]


def decode_reports(lines):
    """The monitor's report lines among the output, decoded by oxa-wexreport."""
    return subprocess.run([OXA_WEXREPORT, "-"], input="\n".join(lines) + "\n", stdout=subprocess.PIPE, text=True,
                          check=True).stdout


def check_download_wake(c, lines, expected):
    """Checks the wakes with cause 8 the process asked for: exactly one when a download was
    expected, none otherwise. Returns the process's output decoded by oxa-wexreport."""
    requests = c.requests()
    wakes = [r for r in requests if r.startswith("mode=1 cause=0x8 ")]
    if expected and not any(l.startswith("[TejOxaCore] ZOVI ") for l in lines):
        # Without the transfer engine's row the update task manager cannot start: nothing
        # to wake for yet.
        check("[ERROR]TaskManager::Initialize() failed" in lines, "task manager without the engine")
        print("note: no \"ZOVI\" row in this build; the wake is not expected")
        check(wakes == [], "wakes: %s" % wakes)
    else:
        check(wakes == (["mode=1 cause=0x8 len=0 data="] if expected else []), "wakes: %s" % requests)
    return decode_reports(lines)


def case_daily_update(lab, auto_download):
    """The process starts at 05:58:30 with the network coming up; the daily check within
    the minute finds a newer system software. With automatic download on, the main
    processor is woken once with cause 8; with it off, never. Bringing the link up asks
    for no check (nothing registers the network trigger's callback)."""
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", "10.78.0.1")
    folder, port = fake_update_server(lab, console)
    settings = {REGION: ("int", 385), NON_RETAIL_CHECK: ("int", 1),
                LIST_URL: ("str", "http://127.0.0.1:%d/plain/list.xml" % port), AUTO_DOWNLOAD: 1 if auto_download else 0}
    with Console(lab, console, settings, clock=DAILY_CLOCK) as c:
        c.address_obtained("10.78.0.1")
        i2, checked = c.wait_line(lambda l: l.startswith("[UpdaterCallback] oxa callback Type=2,"), "the list fetched")
        m = UPDATE_EVENT.match(checked)
        check(m.group(2) == "0" and m.group(3) == "1", "system check event: " + checked)
        # The pick at start lies in the rest of today's window. Its event reaches nobody when
        # the timer picks before the glue has taken the service's callback slot.
        for line in c.output()[:i2]:
            m = UPDATE_EVENT.match(line)
            check(m is None or (m.group(1) == "1" and m.group(4).startswith("Tue, 15 Dec 2026 0") and
                                "05:58:30" <= m.group(4)[17:25] <= "06:00:00"), "first pick: " + line)
        # The check ends with the next pick, in tomorrow's window.
        _, renewed = c.wait_line(lambda l: l.startswith("[UpdaterCallback] oxa callback Type=1,") and
                                 c.output().index(l) > i2, "the next pick")
        check("Wed, 16 Dec 2026 0" in renewed, "next pick: " + renewed)
        # The monitor's output thread prints the event's report after the callback's line.
        c.wait_until(lambda: "] update type=1 size=128 error=0x00000000 result=0 datetime='Wed, 16 Dec 2026 0"
                     in decode_reports(c.output()), "the next pick's report")
        check(c.shutdown() == 0, "exit code")
    fetched = list_requests(folder)
    check(len(fetched) == 1 and fetched[0].startswith("GET /plain/list.xml Download/1.00"),
          "list requests: %s" % fetched)
    lines = c.output()
    decoded = check_download_wake(c, lines, auto_download)
    # The events reached the monitor as report 6.
    check(re.search(r"\] update type=2 size=128 error=0x00000000 result=1 ", decoded), "decoded:\n" + decoded)
    check(re.search(r"\] update type=1 size=128 error=0x00000000 result=0 datetime='Wed, 16 Dec 2026 0", decoded),
          "decoded:\n" + decoded)


# A list server that trickles: the daily check's list comes one byte at a time, so slowly
# that the whole list would take 200 s of the process's time. The process's clock runs 20
# times faster once its modules have started.
TRICKLE_SCALE = 20
TRICKLE_HOST_SECONDS = 200
TRICKLED = re.compile(r"^TRICKLED (\S+) (\d+) OF (\d+) ([0-9.]+)$")


def case_daily_update_trickled(lab):
    """The daily check fetches its list from a server that sends it one byte at a time: the
    check fails as a time-out does two minutes after it began, before the list is through;
    the check's event says so, the disk the check took is released, and the next check is
    picked in tomorrow's window."""
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", "10.78.0.1")
    folder, port = fake_update_server(lab, console)
    size = os.path.getsize(os.path.join(folder, "list.xml"))
    interval_ms = TRICKLE_HOST_SECONDS * 1000 // TRICKLE_SCALE // size + 1
    path = "/trickle/%d/list.xml" % interval_ms
    settings = {REGION: ("int", 385), NON_RETAIL_CHECK: ("int", 1),
                LIST_URL: ("str", "http://127.0.0.1:%d%s" % (port, path)), AUTO_DOWNLOAD: 1}
    clock = dict(DAILY_CLOCK, OXA_HOST_TIME_SCALE_AFTER_INIT=str(TRICKLE_SCALE))
    acquired, released = "[TejPowerControl] Updater acquires HDD (refCount 1)", \
        "[TejPowerControl] Updater releases HDD (refCount 0)"
    with Console(lab, console, settings, clock=clock) as c:
        c.address_obtained("10.78.0.1")
        i2, checked = c.wait_line(lambda l: l.startswith("[UpdaterCallback] oxa callback Type=2,"), "the check's end")
        m = UPDATE_EVENT.match(checked)
        check(m.group(2) == "0x80431068" and m.group(3) == "0", "system check event: " + checked)
        lines = c.output()
        holds = [j for j, l in enumerate(lines) if l == acquired]
        check(holds and holds[-1] < i2, "the check took the disk:\n" + "\n".join(lines))
        c.wait_until(lambda: released in c.output()[i2 + 1:], "the disk released")
        _, renewed = c.wait_line(lambda l: l.startswith("[UpdaterCallback] oxa callback Type=1,") and
                                 c.output().index(l) > i2, "the next pick")
        check("Wed, 16 Dec 2026 0" in renewed, "next pick: " + renewed)
        check(c.shutdown() == 0, "exit code")
    fetched = list_requests(folder)
    check(len(fetched) == 1 and fetched[0].startswith("GET %s Download/1.00" % path), "list requests: %s" % fetched)
    check_download_wake(c, c.output(), False)
    wait_until(lambda: any(TRICKLED.match(l) for l in open(os.path.join(folder, "requests.log"))), "the trickle's end")
    m = [TRICKLED.match(l) for l in open(os.path.join(folder, "requests.log")) if TRICKLED.match(l)][0]
    sent, whole, seconds = int(m.group(2)), int(m.group(3)), float(m.group(4))
    check(sent < whole, "the list went through: %s" % m.group(0))
    print("note: the trickled check failed after about %.0f s of the process's time (%d of %d bytes, %.1f s at %dx)"
          % (seconds * TRICKLE_SCALE, sent, whole, seconds, TRICKLE_SCALE))


def case_push_remote_wake(lab):
    """The fake platform servers beside the router: the user written by oxa-account is
    validated and bound on the push session, and a remote-wake notification to its online
    id boots the main processor once; notifications for another account id, an unknown
    online id or a signed-out user do not."""
    router, console = wired_lab(lab)
    sh("ip -n %s addr add %s/24 dev peer0" % (router, platform_peers.PUSH_ADDRESS))
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", "10.78.0.1")
    # The second home user, signed out: its refresh token is for another environment.
    out_user, out_account, out_online = 0x10000002, 7654321, "gone_user"

    def prepare(root):
        platform_peers.prepare(root, TOOLS, registry={
            platform_peers.USER2_ACCOUNT_KEY: "bin " + struct.pack("<Q", out_account).hex()})
        sh("%s/oxa-account write %s 0x%08x --account-id %d --online-id %s --refresh-token info-id.%d.%s --env sp-int"
           % (TOOLS, root, out_user, out_account, out_online, out_account, out_online))
        lab.children.extend(platform_peers.start(root, router))

    with Console(lab, console, prepare=prepare) as c:
        c.address_obtained("10.78.0.1")
        c.wait_line(lambda l: l == "[TejQorCore] _tejQorCoreInit() tejQzPushCoreStart() finished", "QorCore up")
        wait_until(lambda: platform_peers.ONLINE_ID in platform_peers.bound(c.root), "the user bound")
        refused = [
            ({"to_account_id": platform_peers.ACCOUNT_ID + 1}, "push wake refused (account id mismatch)"),
            ({"to_online_id": "nobody_user"}, "tejQzManagerDakOnlineId2UserId() failed. ret = 0x80550007"),
            # The manager maps only signed-in users' online ids.
            ({"to_online_id": out_online, "to_account_id": out_account},
             "tejQzManagerDakOnlineId2UserId() failed. ret = 0x80550007"),
        ]
        for changes, logged in refused:
            seen = len(c.output())
            check(platform_peers.notify(c.root, **changes).get("ok"), "notification sent")
            wait_until(lambda: any(logged in l for l in c.output()[seen:]), logged)
            check(c.requests() == [], "no boot request for %s: %s" % (changes, c.requests()))
        check(platform_peers.notify(c.root).get("ok"), "notification sent")
        wait_until(lambda: c.requests(), "the boot request")
        expected = "mode=1 cause=0x4 len=4 data=01000010"
        check(c.requests() == [expected], "boot requests: %s" % c.requests())
        # A second wake while the first stands makes no request.
        seen = len(c.output())
        check(platform_peers.notify(c.root).get("ok"), "notification sent")
        wait_until(lambda: any("push wake ignored (wake pending)" in l for l in c.output()[seen:]),
                   "the second wake ignored")
        check(platform_peers.bound(c.root), "push session still up")
        code = c.shutdown()
    check(code == 0, "exit code")
    check(c.requests() == [expected, "mode=1 cause=0x0 len=0 data="], "boot requests: %s" % c.requests())


# The title-patch server's name, its path key (the test key 00 01 .. 1f) and the titles of
# the application database: one played two weeks before the check, one a year before.
PATCH_DOMAIN = "oxa-lab.test"
PATCH_HOST = "tpatch-sp-int." + PATCH_DOMAIN
PATCH_KEY = bytes(range(32))
RECENT, OLD = "CUSA00001", "CUSA00002"
APP_DB = """[{"TITLE_ID": "%s", "CONTENT_ID": "UP0001-%s_00-0000000000000000", "TITLE": "Recent", "APP_VER": "01.01",
  "LAST_ACCESS_TIME": "2026-12-01 10:00:00.000"},
 {"TITLE_ID": "%s", "CONTENT_ID": "UP0001-%s_00-0000000000000000", "TITLE": "Old", "APP_VER": "01.01",
  "LAST_ACCESS_TIME": "2025-12-01 10:00:00.000"}]
""" % (RECENT, RECENT, OLD, OLD)
VERSION_FILE = """<?xml version="1.0" encoding="utf-8"?>
<titlepatch titleid="%s_00">
  <tag name="T1">
    <package version="01.02" size="1000" digest="%s" manifest_url="https://cdn.test/%s-0102.json"
             content_id="UP0001-%s_00-0000000000000000" type="incremental"/>
  </tag>
</titlepatch>
"""


def title_patch_server(lab, ns, newer):
    """The fake title-patch server on the console's loopback (HTTPS on 443, a leaf under the
    host root's first test root, which the console trusts). Both titles have a newer patch,
    or (newer False) neither has a version file (404). Returns the server's folder."""
    folder = os.path.join(lab.dir, "tpatch")
    os.mkdir(folder)

    def prepare(root):
        subprocess.run([OXA_CALIST, "issue", root, "0", PATCH_HOST, os.path.join(lab.dir, "tpatch-cert")], check=True)
        with open(os.path.join(root, "run/keystore"), "a") as f:
            f.write("updater.title_patch.hmac_key = %s\n" % PATCH_KEY.hex())
            f.write("qz.platform_domain = %s\n" % PATCH_DOMAIN.encode().hex())
        with open(os.path.join(root, "etc/hosts"), "a") as f:
            f.write("127.0.0.1 %s\n" % PATCH_HOST)
        # "/user" is the mount of the first crypted partition.
        db = os.path.join(root, "dev/da0x13.crypt/system/updater/oxa/appdb.json")
        os.makedirs(os.path.dirname(db), exist_ok=True)
        with open(db, "w") as f:
            f.write(APP_DB)
        if newer:
            for title in (RECENT, OLD):
                with open(os.path.join(folder, title + ".xml"), "w") as f:
                    f.write(VERSION_FILE % (title, "ab" * 32, title, title))
        cert = os.path.join(lab.dir, "tpatch-cert")
        p = lab.spawn(ns, ["/usr/bin/python3", TITLE_PATCH_SERVER, "--cert", os.path.join(cert, "cert.pem"), "--key",
                           os.path.join(cert, "key.pem"), "--dir", folder, "--hmac-key", PATCH_KEY.hex()],
                      stdout=subprocess.PIPE, text=True)
        check(p.stdout.readline().strip() == "ready", "title-patch server did not start")

    return folder, prepare


def case_title_patch(lab, newer):
    """The daily check before 06:00 finds no newer system software (the list offers an older
    one: on this non-retail unit only a zero version is not offered) and asks the title-patch server about the recently played title only. A newer patch
    gives a type-3 event and exactly one wake with cause 8; no version file (404) gives the
    event and no wake."""
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", "10.78.0.1")
    _, port = fake_update_server(lab, console, version="00.000.000")
    folder, prepare = title_patch_server(lab, console, newer)
    settings = {REGION: ("int", 385), NON_RETAIL_CHECK: ("int", 1),
                LIST_URL: ("str", "http://127.0.0.1:%d/plain/list.xml" % port), AUTO_DOWNLOAD: 1,
                QZ_ENV: ("str", "sp-int")}
    with Console(lab, console, settings, clock=DAILY_CLOCK, prepare=prepare) as c:
        c.address_obtained("10.78.0.1")
        _, checked = c.wait_line(lambda l: l.startswith("[UpdaterCallback] oxa callback Type=2,"), "the list fetched")
        m = UPDATE_EVENT.match(checked)
        check(m is not None and m.group(2) == "0" and m.group(3) == "0", "system check event: " + checked)
        c.wait_line(lambda l: l.startswith("[UpdaterCallback] oxa callback Type=3,"), "the title-patch event")
        c.wait_until(lambda: "] update type=3 " in decode_reports(c.output()), "the title-patch event's report")
        # The check ends with the next pick.
        c.wait_line(lambda l: l.startswith("[UpdaterCallback] oxa callback Type=1,") and "Wed, 16 Dec 2026 0" in l,
                    "the next pick")
        check(c.shutdown() == 0, "exit code")
    lines = c.output()
    log = os.path.join(folder, "requests.log")
    asked = open(log).read().splitlines() if os.path.exists(log) else []
    check(len(asked) == 1 and asked[0].startswith("/plo/sp-int/%s/%s/%s-ver.xml ZUKGameUpdate/" % (
        RECENT, hmac.new(PATCH_KEY, ("sp-int_" + RECENT).encode(), hashlib.sha256).hexdigest(), RECENT)),
        "version-file requests: %s; output:\n%s" % (asked, "\n".join(l for l in lines if "Update" in l or "ERROR" in l)))
    decoded = check_download_wake(c, lines, newer)
    # The events reached the monitor as report 6: one type 3, with status 1 (newer) or 0.
    type3 = [l for l in decoded.splitlines() if "] update type=3 " in l]
    check(len(type3) == 1 and ("error=0x00000000 result=%d datetime='' title_id='%s' app_ver='01.01'" % (
        1 if newer else 0, RECENT)) in type3[0], "decoded:\n" + decoded)


CASES = [
    ("title patch newer on the server", lambda lab: case_title_patch(lab, True)),
    ("title patch without version file", lambda lab: case_title_patch(lab, False)),
    ("daily update check with automatic download", lambda lab: case_daily_update(lab, True)),
    ("daily update check without automatic download", lambda lab: case_daily_update(lab, False)),
    ("daily update check against a list server that trickles", case_daily_update_trickled),
    ("wired DHCP", case_wired_dhcp),
    ("wired static address", case_wired_static),
    ("wired PPPoE", case_wired_pppoe),
    ("wireless through the simulated radio", case_wireless),
    ("access point at 192.168.52.1", lambda lab: case_access_point(lab, "10.78.0", "192.168.52.1")),
    ("access point moved to 192.168.53.1", lambda lab: case_access_point(lab, "192.168.52", "192.168.53.1")),
    ("push remote wake", case_push_remote_wake),
]


if __name__ == "__main__":
    sys.exit(run_cases(CASES, lab=True))
