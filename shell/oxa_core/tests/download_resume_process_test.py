#!/usr/bin/env python3
"""A download resumed after a crash keeps every byte it was given, and only those: the
system software download that the main system registered (oxa-zovi json on the host root)
is fetched by the process from nginx in the router's namespace, killed half way (SIGKILL)
and started again on the same host root, while the server side changes under it:

- the file behind the same URL is replaced by a new version between the kill and the
  resume: the resume asks for the rest only of the version it has (If-Range), gets the new
  version whole and starts again from 0;
- the origin answers 302, or 301, sending the engine to a second host (another address of
  the router) that delivers the file: the resume's range reaches the delivery host;
- the server answers every ranged request with the whole file (no range support): the
  resume starts again from 0.

Each case ends with the file at its save path byte for byte equal to what the server
serves last and the task at its end as `oxa-zovi list` shows it.

    download_resume_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT
                                    OXA_CALIST OXA_ZOVI

Needs root (network namespaces) and nginx; exits 77 (skipped) without them.
"""

import os
import re
import sys

from harness import check, run_cases, sh
# The namespace world of the network process test (it reads the same arguments first), and
# the download road's image server, registration and checks.
from network_process_test import Console, wired_lab
from download_process_test import (CLOCK, IMAGE_PORT, NGINX, RESTORED_WAITING, ROUTER, SIZE, check_whole,
                                   image_server, power_offs, registered, wait_finished, wait_half_way, written)

# The delivery host the origin redirects to: a second address of the router.
DELIVERY = "10.78.0.2"
IMAGE = "/ZUKUPDATE.XUB"
STARTED_AGAIN = re.compile(r"^\[ZOVI\] ERROR \[1204\]\[3\]item 0: the source is another version than the (\d+) "
                           r"bytes kept; started again from 0$")


def lab_with(lab, server_conf="", redirect=None):
    """The wired world with the image served by nginx; with redirect (301 or 302), the
    image lies on the delivery host and the registered URL is the origin's, which answers
    with that status to the same path there. Returns the console's namespace, the image,
    the registered URL, the access log and the image's file."""
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", ROUTER)
    image = os.urandom(SIZE)
    if redirect is None:
        url, log = image_server(lab, router, ROUTER, image, server_conf=server_conf)
    else:
        sh("ip -n %s addr add %s/24 dev peer0" % (router, DELIVERY))
        origin = ("  server {\n    listen %s:%d;\n    location / { return %d http://%s:%d$request_uri; }\n  }\n"
                  % (ROUTER, IMAGE_PORT, redirect, DELIVERY, IMAGE_PORT))
        _, log = image_server(lab, router, DELIVERY, image, server_conf=server_conf, extra=origin)
        url = "http://%s:%d%s" % (ROUTER, IMAGE_PORT, IMAGE)
    return console, image, url, log, os.path.join(lab.dir, "www", IMAGE[1:])


def cut_half_way(lab, console, url):
    """Runs the process on a fresh host root with the download registered until half the
    image is on disk, then kills it; returns the bytes the engine had written."""
    with Console(lab, console, clock=CLOCK, prepare=registered(url)) as c:
        wait_half_way(c)
        c.kill()
    kept = written(c)
    check(SIZE // 2 <= kept < SIZE, "the file after the kill: %d bytes" % kept)
    return kept


def resume(lab, console):
    """Runs the process again on the same host root until the engine let go of the disk;
    returns its output."""
    with Console(lab, console, clock=CLOCK, same_root=True) as c:
        c.wait_line(lambda l: l == RESTORED_WAITING, "the download restored after the kill")
        check(wait_finished(c, power_offs(c)) == 0, "the disk was switched off under the download")
        check(c.shutdown() == 0, "exit code")
    return c


def started_again(c):
    """The kept counts of the engine's lines saying the item started again from 0."""
    return [int(m.group(1)) for m in map(STARTED_AGAIN.match, c.output()) if m]


def ranged(line):
    """(status, first byte asked, bytes sent) of an access-log line."""
    status, rng, sent = line.split(" ")
    m = re.match(r"^bytes=(\d+)-$", rng)
    return int(status), int(m.group(1)) if m else None, int(sent)


def resumed_whole(lab, console, image, log, kept):
    """Resumes after the cut and checks that the resume's ranged request was answered with
    the whole image and the engine started the file again from 0: the image at its save
    path, the task at its end."""
    c = resume(lab, console)
    requests = check_whole(c, image, log)
    check(len(requests) == 2 and requests[0].startswith("200 - "), "nginx requests: %s" % requests)
    status, first, sent = ranged(requests[1])
    check(status == 200 and 0 < first <= kept and sent == SIZE, "the resumed request: %s" % requests[1])
    check(started_again(c) == [first], "the engine's lines: %s" % started_again(c))


def case_file_changed_behind_the_same_url(lab):
    console, _, url, log, served = lab_with(lab)
    kept = cut_half_way(lab, console, url)
    # A new version behind the same URL: other bytes, a later modification time.
    new = os.urandom(SIZE)
    before = os.stat(served).st_mtime
    with open(served + ".new", "wb") as f:
        f.write(new)
    os.utime(served + ".new", (before + 60, before + 60))
    os.replace(served + ".new", served)
    # The resume asked for the rest of the old version and got the new one whole.
    resumed_whole(lab, console, new, log, kept)


def redirected(lab, status):
    console, image, url, log, _ = lab_with(lab, redirect=status)
    kept = cut_half_way(lab, console, url)
    c = resume(lab, console)
    requests = check_whole(c, image, log)
    # Origin, delivery (cut); then the resume's range at the origin and at the delivery
    # host.
    lines = [ranged(l) for l in requests]
    check(len(lines) == 4 and lines[0][:2] == (status, None) and lines[1][:2] == (200, None),
          "nginx requests: %s" % requests)
    check(lines[2][0] == status and lines[3][:2] == (206, lines[2][1]) and 0 < lines[3][1] <= kept
          and lines[3][1] + lines[3][2] == SIZE, "the resumed requests: %s" % requests[2:])
    check(started_again(c) == [], "the engine's lines: %s" % started_again(c))


def case_302_to_a_delivery_host(lab):
    redirected(lab, 302)


def case_301_to_a_delivery_host(lab):
    redirected(lab, 301)


def case_server_without_ranges(lab):
    console, image, url, log, _ = lab_with(lab, server_conf="    max_ranges 0;\n")
    resumed_whole(lab, console, image, log, cut_half_way(lab, console, url))


if __name__ == "__main__":
    sys.exit(run_cases([("file changed behind the same URL between the cut and the resume",
                         case_file_changed_behind_the_same_url),
                        ("302 from the origin to a delivery host, cut and resumed", case_302_to_a_delivery_host),
                        ("301 from the origin to a delivery host, cut and resumed", case_301_to_a_delivery_host),
                        ("server without range support, cut and resumed", case_server_without_ranges)],
                       lab=True, programs=[NGINX]))
