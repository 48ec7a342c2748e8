#!/usr/bin/env python3
"""A download is never reported finished with bytes it did not receive. The system
software download of download_process_test.py (one item of 6,303,801 bytes, registered
through oxa-zovi json) meets what a damaged store, an earlier update or a wrong server
leaves:

- a stored progress beyond the item's size: the task is left out with a line, never run;
- a stored progress near the end over the temporary file that registration sized and
  nothing wrote: the resume starts where the file's data ends (0), and the image comes
  whole;
- the store complete, the temporary file gone and an earlier update's file at the save
  path: that file is not taken, the image is fetched again;
- two or more stored tasks for the save path: one comes back and runs, the others are left
  out with a line each;
- cut half way, then a server whose 206 to the resume names no version while the file
  behind the URL changed: the resume takes the whole new version, never a mix;
- a server whose image has another length than the registered size: every answer is
  refused and nothing takes the save path;
- after every kill the item's stored progress and the task's agree.

    download_integrity_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR
                                       OXA_WEXREPORT OXA_CALIST OXA_ZOVI OXA_TASKSTORE

Needs root (network namespaces) and nginx; exits 77 (skipped) without them.
"""

import os
import re
import shutil
import sys

from harness import check, run_cases
from process_test import COMPLETED
from network_process_test import Console, wired_lab
from download_process_test import (CLOCK, IMAGE_PORT, NGINX, RESTORED_WAITING, ROUTER, SAVE_PATH, SIZE, TEMPORARY,
                                   check_whole, image_server, lab_with_image, power_offs, registered, wait_finished,
                                   wait_half_way, written)
from download_store_process_test import ENDED, TASK, dump, listed, run_to_its_end, store, task_folder
from download_resume_process_test import STARTED_AGAIN, started_again

# The engine's workers run in this test world.
ENV = dict(CLOCK, OXA_ENGINE_WORKERS="1")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "image_peer.py")
FOLDER_LINE = "[ZOVI] task folder "


def stored_keys(root):
    """{key: value} of the task's store (numbers as ints)."""
    keys = {}
    for line in dump(root).splitlines()[1:]:
        k, kind, value = line.split(" ", 2)
        keys[int(k)] = int(value) if kind in ("int", "uint", "int64", "uint64") else value
    return keys


def check_progress_together(root):
    """The item's stored progress (5003) and the task's (122) are one count."""
    keys = stored_keys(root)
    check(keys[5003] == keys[122], "item progress %d, task progress %d" % (keys[5003], keys[122]))
    return keys[5003]


def requests_of(log):
    with open(log) as f:
        return f.read().splitlines()


def run_to_the_end(lab, console, prepare=None, same_root=False):
    """Runs the process until the engine let go of the disk after the task's run."""
    with Console(lab, console, clock=ENV, prepare=prepare, same_root=same_root) as c:
        c.wait_line(lambda l: l == RESTORED_WAITING, "the download restored")
        check(wait_finished(c, power_offs(c)) == 0, "the disk was switched off under the download")
        check(c.shutdown() == 0, "exit code")
    return c


def case_stored_progress_beyond_the_data(lab):
    console, image, url, log = lab_with_image(lab)
    # Past the item's size: never trusted, the task never runs.
    before = {}

    def past_the_size(root):
        registered(url)(root)
        store(root, ["5003 uint64 99999999999", "122 uint64 99999999999", "109 int 2", "101 int 2"])
        before["store"] = dump(root)

    with Console(lab, console, clock=ENV, prepare=past_the_size) as c:
        c.wait_text(COMPLETED)
        check(c.shutdown() == 0, "exit code")
    lines = [l for l in c.output() if l.startswith("[ZOVI] task ")]
    check(lines == [FOLDER_LINE + "%s not restored: item progress out of range (item=0,transferred=99999999999,"
                    "size=%d)" % (TASK, SIZE)], "restore lines: %s" % lines)
    check(not [l for l in c.output() if l.startswith("Task %s :" % TASK)], "the task ran")
    check(not os.path.exists(os.path.join(c.root, SAVE_PATH)), "a file at the save path")
    check(written(c) == 0, "the temporary file holds data")
    check(dump(c.root) == before["store"], "the store changed:\n%s" % dump(c.root))
    check(listed(c.root) == [], "tasks listed: %s" % listed(c.root))
    check(requests_of(log) == [], "nginx requests: %s" % requests_of(log))
    shutil.rmtree(task_folder(c.root))
    os.remove(os.path.join(c.root, TEMPORARY))
    open(log, "w").close()  # nginx appends to the log it keeps open

    # 100 bytes short of the end, over the file registration sized: it holds no data.
    def near_the_end(root):
        registered(url)(root)
        store(root, ["5003 uint64 %d" % (SIZE - 100), "122 uint64 %d" % (SIZE - 100), "109 int 2", "101 int 2"])

    c = run_to_the_end(lab, console, prepare=near_the_end, same_root=True)
    cut = "[ZOVI] task %s: item 0 stored at %d bytes, its file holds 0: resumed from there" % (TASK, SIZE - 100)
    check(cut in c.output(), "no line %r" % cut)
    check(check_whole(c, image, log) == ["200 - %d" % SIZE], "nginx requests: %s" % requests_of(log))


def case_stale_file_at_the_save_path(lab):
    console, image, url, log = lab_with_image(lab)
    stale = os.urandom(SIZE - 9)

    def earlier_update_left(root):
        registered(url)(root)
        os.remove(os.path.join(root, TEMPORARY))
        with open(os.path.join(root, SAVE_PATH), "wb") as f:
            f.write(stale)
        store(root, ["5003 uint64 %d" % SIZE, "122 uint64 %d" % SIZE, "109 int 2", "101 int 2"])

    c, end = run_to_its_end(lab, console, earlier_update_left, env=ENV)
    check(end.endswith(" : ended (state=0,runstate=3,error=0x0)"), "the run: %s" % end)
    line = ("[ZOVI] ERROR [1204][4]item 0: the file at its final name (%d bytes) is not this task's; fetched again"
            % (SIZE - 9))
    check(line in c.output(), "no line %r" % line)
    check(check_whole(c, image, log) == ["200 - %d" % SIZE], "nginx requests: %s" % requests_of(log))


def case_stored_tasks_for_one_save_path(lab):
    console, image, url, log = lab_with_image(lab)
    copies = ["%08x" % n for n in range(2, 22)]

    def copied(root):
        registered(url)(root)
        for name in copies:
            shutil.copytree(task_folder(root), os.path.join(os.path.dirname(task_folder(root)), name))

    c = run_to_the_end(lab, console, prepare=copied)
    refused = [l for l in c.output() if l.startswith(FOLDER_LINE)]
    check(sorted(refused) == [FOLDER_LINE + "%s not restored: an unfinished system update from the network is "
                              "restored already (task %s)" % (name, TASK) for name in copies],
          "restore lines: %s" % refused)
    check(not [l for l in c.output() if re.match(r"^Task (?!%s)[0-9a-f]{8} :" % TASK, l)], "another task ran")
    check(check_whole(c, image, log) == ["200 - %d" % SIZE], "nginx requests: %s" % requests_of(log))


def case_206_without_a_validator(lab):
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", ROUTER)
    www = os.path.join(lab.dir, "www")
    os.makedirs(www)
    served = os.path.join(www, "ZUKUPDATE.XUB")
    with open(served, "wb") as f:
        f.write(os.urandom(SIZE))
    log = os.path.join(lab.dir, "access.log")
    lab.spawn(router, [sys.executable, PEER, ROUTER, str(IMAGE_PORT), www, log, str(1024 * 1024)])
    lab.listening(router, IMAGE_PORT, "the image peer listening")
    url = "http://%s:%d/ZUKUPDATE.XUB" % (ROUTER, IMAGE_PORT)
    with Console(lab, console, clock=ENV, prepare=registered(url)) as c:
        wait_half_way(c)
        c.kill()
    kept = check_progress_together(c.root)
    check(0 < kept < SIZE, "the progress after the kill: %d" % kept)
    # Another version behind the same URL; the peer's 206 answers name none.
    new = os.urandom(SIZE)
    with open(served + ".new", "wb") as f:
        f.write(new)
    os.replace(served + ".new", served)
    c = run_to_the_end(lab, console, same_root=True)
    requests = check_whole(c, new, log)
    check(len(requests) == 3 and requests[0].startswith("200 - ") and requests[2] == "200 - %d" % SIZE,
          "peer requests: %s" % requests)
    m = re.match(r"^206 bytes=(\d+)- \d+$", requests[1])
    check(m is not None and int(m.group(1)) == kept, "the resume: %s (%d kept)" % (requests[1], kept))
    check(started_again(c) == [kept], "the engine's lines: %s" % [l for l in c.output() if STARTED_AGAIN.match(l)])


def case_image_of_another_length(lab):
    router, console = wired_lab(lab)
    lab.dnsmasq(router, "peer0", "10.78.0.100", "10.78.0.150", ROUTER)
    # A longer new version behind the URL of the registered size.
    url, log = image_server(lab, router, ROUTER, os.urandom(SIZE + 4096))
    refusal = "[ZOVI] HTTP 200 for a resource of %d bytes where %d are expected: refused" % (SIZE + 4096, SIZE)
    with Console(lab, console, clock=ENV, prepare=registered(url)) as c:
        c.wait_line(lambda l: l == RESTORED_WAITING, "the download restored")
        _, end = c.wait_line(lambda l: ENDED.match(l) is not None and "state=0," in l, "the end of the task")
        check(end.endswith(" : ended (state=0,runstate=2,error=0x8099002a)"), "the run: %s" % end)
        check(c.shutdown() == 0, "exit code")
    out = c.output()
    # The first attempt and the retry budget's two.
    attempts = out.count(refusal)
    check(attempts == 3 and [l.split(" ")[:2] for l in requests_of(log)] == [["200", "-"]] * 3,
          "refusals %d, nginx requests: %s" % (attempts, requests_of(log)))
    check(not os.path.exists(os.path.join(c.root, SAVE_PATH)), "a file at the save path")
    check(written(c) == 0, "the temporary file holds data")
    check(stored_keys(c.root)[5003] == 0, "progress stored")
    got = listed(c.root)
    check(len(got) == 1 and got[0].startswith("00000001 type=1 subtype=5 state=0 run=2 progress=0/%d " % SIZE),
          "tasks: %s" % got)


if __name__ == "__main__":
    sys.exit(run_cases([("stored progress beyond the item's size or the file's data", case_stored_progress_beyond_the_data),
                        ("an earlier update's file at the save path", case_stale_file_at_the_save_path),
                        ("stored tasks for one save path", case_stored_tasks_for_one_save_path),
                        ("a 206 without a validator after the file changed", case_206_without_a_validator),
                        ("an image of another length than registered", case_image_of_another_length)],
                       lab=True, programs=[NGINX]))
