#!/usr/bin/env python3
"""A trickling server does not hold the disk: the system software download that the main
system registered (oxa-zovi json on the host root) comes from a server in the router's
namespace that states the image's length and then sends one byte a second of the
process's clock. No read waits long enough for the 30 s receive time-out; the engine's
low-speed floor (1 KiB a second over two minutes) cuts each attempt as a stall is cut, and
the download's retry rules follow: three attempts, then the task stops with the
library's time-out and the engine lets go of the disk, which is then switched off.

    download_trickle_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR
                                     OXA_WEXREPORT OXA_CALIST OXA_ZOVI

Needs root (network namespaces); exits 77 (skipped) without it.
"""

import os
import re
import subprocess
import sys

from harness import ENGINE_WORKERS, check, run_cases
# The namespace world of the network process test (it reads the same arguments first), and
# the download road's registration and disk checks.
from network_process_test import Console, wired_lab
from download_process_test import (IMAGE_PORT, OXA_ZOVI, RESTORED_WAITING, ROUTER, SIZE, holds, power_offs,
                                   registered)

TRICKLE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trickle_server.py")
# Ten seconds of the process's clock a real second from the start on; the server sends a
# byte every tenth of a real second: a byte a second for the process, whose receive
# time-out (30 s, three real seconds) never runs out.
SCALE = 10
PERIOD = 0.1
ENV = dict({"OXA_HOST_TIME_SCALE": str(SCALE)}, **ENGINE_WORKERS)
TIMEOUT = "0x80431068"  # the HTTP library's time-out
ENDED = re.compile(r"^Task 00000001 : \d+\(\d+ msec\) \[type=1,subtype=5\] : ended \((.*)\)$")
FLOOR = re.compile(r"^\[LibHttp\] request 0x[0-9a-f]{8} below 1024 bytes/s: (\d+) bytes in (\d+) us of waiting$")


def case_trickling_server(lab):
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", ROUTER)
    log = os.path.join(lab.dir, "requests.log")
    lab.spawn(router, [sys.executable, TRICKLE_SERVER, ROUTER, str(IMAGE_PORT), str(SIZE), str(PERIOD), log])
    lab.listening(router, IMAGE_PORT, "the trickling server")
    url = "http://%s:%d/ZUKUPDATE.XUB" % (ROUTER, IMAGE_PORT)
    with Console(lab, console, clock=ENV, prepare=registered(url)) as c:
        c.wait_line(lambda l: l == RESTORED_WAITING, "the download restored")
        _, end = c.wait_line(lambda l: ENDED.match(l) is not None, "the end of the task's run")
        check(ENDED.match(end).group(1) == "state=0,runstate=2,error=%s" % TIMEOUT, "the run: %s" % end)
        c.wait_line(lambda l: l.endswith("ZOVI releases HDD (refCount 0)"), "the engine's disk reference dropped")
        offs = power_offs(c)
        c.wait_until(lambda: power_offs(c) > offs, "the disk's power-off after the download")
        check(c.shutdown() == 0, "exit code")
    out = c.output()
    # Each attempt was cut by the floor, after two minutes of the process's clock that
    # brought far less than 120 KiB, and none by the receive time-out.
    cuts = [m for m in map(FLOOR.match, out) if m]
    for m in cuts:
        print("cut after %d bytes in %.1f s of waiting" % (int(m.group(1)), int(m.group(2)) / 1e6))
    check(len(cuts) == 3 and all(int(m.group(1)) < 120 * 1024 and int(m.group(2)) >= 120000000 for m in cuts),
          "the floor's cuts: %s" % [m.group(0) for m in cuts])
    tries = [l for l in out if l.startswith("Task 00000001 : ") and " : try again (error=%s," % TIMEOUT in l]
    check(len(tries) == 2, "retries: %s" % tries)
    # One run held the disk, from its first attempt to the stop.
    check(holds(c) == [("acquires", 1), ("releases", 0)], "the engine's disk references: %s" % holds(c))
    with open(log) as f:
        requests = f.read().splitlines()
    check(requests == ["GET /ZUKUPDATE.XUB HTTP/1.1 -"] * 3, "requests: %s" % requests)
    listed = subprocess.run([OXA_ZOVI, "list", c.root], capture_output=True, text=True, check=True).stdout
    check(re.match(r"^00000001 type=1 subtype=5 state=0 run=2 progress=\d+/%d error=%s " % (SIZE, TIMEOUT), listed),
          "tasks after the run: %s" % listed)


if __name__ == "__main__":
    sys.exit(run_cases([("download from a trickling server", case_trickling_server)], lab=True))
