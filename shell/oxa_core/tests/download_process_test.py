#!/usr/bin/env python3
"""A download continues while the main system sleeps: a system-software download that the
main system registered through the engine's JSON command interface (oxa-zovi json on the
host root) is brought back by the process at start and fetched by its own engine from
nginx in the router's namespace. The file lands at its save path byte for byte, the task
ends finished, and the disk stays powered while the engine writes and is switched off
after. Killed half way (SIGKILL) and started again on the same host root, the process
resumes the task where the file ends and the file is whole. These runs set the test world's
switch that starts the engine's workers; without it (as the system runs) the download stays
queued and nothing is fetched.

    download_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT
                             OXA_CALIST OXA_ZOVI

Needs root (network namespaces) and nginx; exits 77 (skipped) without them.
"""

import hashlib
import os
import re
import subprocess
import sys

from harness import ENGINE_WORKERS, check, run_cases, wait_until
# The namespace world of the network process test (it reads the same arguments first).
from network_process_test import Console, wired_lab
from process_test import COMPLETED, POWER_OFF
from zovi_process_test import register_with_tool

OXA_ZOVI = sys.argv[8]
ROUTER = "10.78.0.1"
IMAGE_PORT = 8080
# The update service's save path of the system software image, and the engine's file
# while it transfers from the network.
SAVE_PATH = "update/ZUKUPDATE.XUB"
TEMPORARY = SAVE_PATH + ".net.temp"
# Not a multiple of any block size; nginx sends it at RATE bytes a second, so "half way"
# lasts long enough to be seen.
SIZE = 6 * 1024 * 1024 + 12345
RATE = "1m"
NGINX = "/usr/sbin/nginx"
# The download roads' environment: the idle time of the disk passes in a few real seconds
# once the modules have started, and the engine's workers run (the test world's switch).
CLOCK = dict({"OXA_HOST_TIME_SCALE_AFTER_INIT": "10"}, **ENGINE_WORKERS)
HOLD = re.compile(r"^\[TejPowerControl\] ZOVI (acquires|releases) HDD \(refCount (\d+)\)$")
RESTORED_WAITING = "[ZOVI] task 00000001 restored (type=1,subtype=5,state=1)"


def image_server(lab, ns, address, image, server_conf="", extra=""):
    """nginx on address:IMAGE_PORT in ns serving image at RATE; returns the image's URL and
    the access log's path (status, Range header, bytes sent per request). server_conf goes
    into the image's server block, extra (more server blocks) into the same http block."""
    www = os.path.join(lab.dir, "www")
    os.makedirs(www)
    with open(os.path.join(www, "ZUKUPDATE.XUB"), "wb") as f:
        f.write(image)
    d = lab.dir
    log = os.path.join(d, "access.log")
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write("daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log %s/error.log;\npid %s/nginx.pid;\n"
                "events { worker_connections 64; }\n"
                "http {\n  log_format ranged '$status $http_range $body_bytes_sent';\n  access_log %s ranged;\n"
                "  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n  fastcgi_temp_path %s/fcgi;\n"
                "  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n  default_type application/octet-stream;\n"
                "  server {\n    listen %s:%d;\n    root %s;\n    limit_rate %s;\n%s  }\n%s}\n"
                % (d, d, log, d, d, d, d, d, address, IMAGE_PORT, www, RATE, server_conf, extra))
    lab.spawn(ns, [NGINX, "-p", d, "-c", conf])
    lab.listening(ns, IMAGE_PORT, "nginx listening")
    return "http://%s:%d/ZUKUPDATE.XUB" % (address, IMAGE_PORT), log


def system_update(url):
    """The main system's registration of a system software download of url."""
    return ('40000102 {"data":{"sub_type":5,"source_type":0,"total_size":%d,"title":"System Update","items":'
            '[{"url":"%s","save_path":"/%s","size":%d,"version":1,"sdk_version":2}]}}' % (SIZE, url, SAVE_PATH, SIZE))


def registered(url):
    """The host root's preparation: the download of url registered as the main system does."""
    return lambda root: register_with_tool(OXA_ZOVI, root, system_update(url))


def written(c):
    """Bytes the engine has written to its file: registration makes it at its full size
    without any data (sparse), so the space it takes grows with the transfer; -1 when it
    is gone."""
    path = os.path.join(c.root, TEMPORARY)
    return os.stat(path).st_blocks * 512 if os.path.exists(path) else -1


# The process's line when the test world's switch started the engine's workers.
WORKERS_STARTED = "[TejOxaCore] engine workers started (OXA_ENGINE_WORKERS=1): 0x0"


def power_offs(c):
    return sum(1 for line in c.calls() if POWER_OFF.match(line))


def holds(c):
    """The engine's disk reference lines as (what, count)."""
    return [(m.group(1), int(m.group(2))) for m in map(HOLD.match, c.output()) if m]


def wait_half_way(c):
    """Waits until the engine's file on disk passes half the image, then checks that the
    engine holds the disk and the disk is powered."""
    c.wait_line(lambda l: l == RESTORED_WAITING, "the download restored")
    wait_until(lambda: written(c) >= SIZE // 2, "half the image on disk")
    check(holds(c)[-1:] == [("acquires", 1)], "the engine's disk reference half way: %s" % holds(c))
    check(c.device_state().get("hdd.power") == 1, "disk power half way: %s" % c.device_state())


def wait_finished(c, offs_before):
    """Waits for the engine to let go of the disk after the download, then for the disk's
    power-off; returns the power-offs seen while the engine held it."""
    c.wait_line(lambda l: HOLD.match(l) is not None and l.endswith("releases HDD (refCount 0)"),
                "the engine's disk reference dropped")
    held_offs = power_offs(c) - offs_before
    wait_until(lambda: power_offs(c) > offs_before + held_offs, "the disk's power-off after the download")
    return held_offs


def check_whole(c, image, log):
    """The image at its save path byte for byte, no temporary file, and the task ended as
    the engine stored it: the system software download's action ends its task stopped
    without an error at run state 3 (every item downloaded and given its final name), for
    the main system to install. Returns nginx's request lines."""
    with open(os.path.join(c.root, SAVE_PATH), "rb") as f:
        check(hashlib.sha256(f.read()).hexdigest() == hashlib.sha256(image).hexdigest(), "the saved image differs")
    check(written(c) == -1, "temporary file left")
    out = subprocess.run([OXA_ZOVI, "list", c.root], capture_output=True, text=True, check=True).stdout.splitlines()
    check(len(out) == 1 and out[0].startswith("00000001 type=1 subtype=5 state=0 run=3 progress=%d/%d " % (SIZE, SIZE)),
          "tasks after the run: %s" % out)
    with open(log) as f:
        return f.read().splitlines()


def lab_with_image(lab):
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", ROUTER)
    image = os.urandom(SIZE)
    url, log = image_server(lab, router, ROUTER, image)
    return console, image, url, log


def case_download_while_asleep(lab):
    console, image, url, log = lab_with_image(lab)
    with Console(lab, console, clock=CLOCK, prepare=registered(url)) as c:
        wait_half_way(c)
        check(WORKERS_STARTED in c.output(), "no line of the engine's workers")
        offs = power_offs(c)
        check(wait_finished(c, offs) == 0, "the disk was switched off under the download")
        check(holds(c) == [("acquires", 1), ("releases", 0)], "the engine's disk references: %s" % holds(c))
        check(c.shutdown() == 0, "exit code")
    requests = check_whole(c, image, log)
    check(requests == ["200 - %d" % SIZE], "nginx requests: %s" % requests)


def case_killed_half_way_and_resumed(lab):
    console, image, url, log = lab_with_image(lab)
    with Console(lab, console, clock=CLOCK, prepare=registered(url)) as c:
        wait_half_way(c)
        c.kill()
    kept = written(c)
    check(SIZE // 2 <= kept < SIZE, "the file after the kill: %d bytes" % kept)

    with Console(lab, console, clock=CLOCK, same_root=True) as c:
        # Stored as running when the process died: brought back waiting and run again.
        c.wait_line(lambda l: l == RESTORED_WAITING, "the download restored after the kill")
        offs = power_offs(c)
        check(wait_finished(c, offs) == 0, "the disk was switched off under the download")
        check(c.shutdown() == 0, "exit code")
    requests = check_whole(c, image, log)
    # The second run asks only for the rest of the file, from where the stored progress ends.
    check(len(requests) == 2 and requests[0].startswith("200 - "), "nginx requests: %s" % requests)
    m = re.match(r"^206 bytes=(\d+)- (\d+)$", requests[1])
    check(m is not None and 0 < int(m.group(1)) <= kept and int(m.group(1)) + int(m.group(2)) == SIZE,
          "the resumed request: %s (%d bytes kept)" % (requests[1], kept))


def case_queued_without_the_engine_workers(lab):
    """Without the test world's switch the process runs no engine worker, as the system
    never does: the registered download comes back waiting and stays so, with its state.
    Nothing holds the disk for it, so the disk is switched off once idle (a worker would
    hold it from the moment it took the task); nothing is fetched and nothing written."""
    console, _, url, log = lab_with_image(lab)
    with Console(lab, console, clock={"OXA_HOST_TIME_SCALE_AFTER_INIT": "10"}, prepare=registered(url)) as c:
        c.wait_line(lambda l: l == RESTORED_WAITING, "the download restored")
        c.wait_text(COMPLETED)
        c.wait_until(lambda: power_offs(c) > 0, "the idle disk's power-off")
        check(c.shutdown() == 0, "exit code")
    out = c.output()
    check(WORKERS_STARTED not in out, "the engine's workers started")
    check(holds(c) == [], "the engine's disk references: %s" % holds(c))
    check(not [l for l in out if l.startswith("Task 00000001 :")], "the task ran: %s" % out)
    listed = subprocess.run([OXA_ZOVI, "list", c.root], capture_output=True, text=True, check=True).stdout
    check(listed.startswith("00000001 type=1 subtype=5 state=1 run=0 progress=0/%d " % SIZE),
          "tasks after the run: %s" % listed)
    check(written(c) == 0 and not os.path.exists(os.path.join(c.root, SAVE_PATH)), "a file was written")
    with open(log) as f:
        requests = f.read().splitlines()
    check(requests == [], "nginx requests: %s" % requests)


if __name__ == "__main__":
    sys.exit(run_cases([("download while the main system sleeps", case_download_while_asleep),
                        ("download killed half way and resumed", case_killed_half_way_and_resumed),
                        ("download left queued without the engine's workers", case_queued_without_the_engine_workers)],
                       lab=True, programs=[NGINX]))
