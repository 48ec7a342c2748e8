#!/usr/bin/env python3
"""A download's store as a crash or a damaged disk leaves it, brought back by the process
at start. The system-software download of download_process_test.py is registered through
oxa-zovi json, and its task folder is then set by hand (oxa-taskstore) to what the engine
finds after the crash:

- killed between the last progress store and the rename: the temporary file complete,
  the stored progress equal to the size, run state 2, not renamed. The process renames the
  file without asking nginx for anything; the image is at its save path byte for byte and
  the task ends as the action ends it, stopped without an error at run state 3.
- a store holding a run state (or a state) that its field cannot hold: the process leaves
  the task out with a line that names its folder and why; it never runs, no file takes the
  save path, and oxa-zovi list shows no task.

    download_store_process_test.py OXA_CORE OXA_MKROOT OXA_REGISTRY OXA_SETTINGS PPPOE_CONCENTRATOR OXA_WEXREPORT
                                   OXA_CALIST OXA_ZOVI OXA_TASKSTORE

Needs root (network namespaces) and nginx; exits 77 (skipped) without them.
"""

import os
import re
import subprocess
import sys

from harness import check, run_cases
from process_test import COMPLETED
from network_process_test import Console
from download_process_test import (CLOCK, NGINX, OXA_ZOVI, RESTORED_WAITING, SAVE_PATH, SIZE, TEMPORARY, check_whole,
                                   lab_with_image, registered)
from zovi_process_test import TASK_ROOT

OXA_TASKSTORE = sys.argv[9]
TASK = "00000001"
# The engine's line when a run of the task ends.
ENDED = re.compile(r"^Task %s : \d+\(\d+ msec\) \[type=1,subtype=5\] : ended " % TASK)


def task_folder(root):
    return os.path.join(root, TASK_ROOT, TASK)


def store(root, lines):
    """Writes the keys of lines ("<key> <type> <value>") into the task's store in one
    transaction, over what it holds."""
    subprocess.run([OXA_TASKSTORE, "write", task_folder(root)], input="\n".join(lines) + "\n", text=True, check=True,
                   stdout=subprocess.DEVNULL)


def dump(root):
    return subprocess.run([OXA_TASKSTORE, "dump", task_folder(root)], capture_output=True, text=True,
                          check=True).stdout


def listed(root):
    return subprocess.run([OXA_ZOVI, "list", root], capture_output=True, text=True, check=True).stdout.splitlines()


def run_to_its_end(lab, console, prepare, env=CLOCK):
    """Runs the process on a fresh host root made ready by prepare until the task's run
    ended; returns the process and the run's end line."""
    with Console(lab, console, clock=env, prepare=prepare) as c:
        c.wait_line(lambda l: l == RESTORED_WAITING, "the download restored")
        _, end = c.wait_line(lambda l: ENDED.match(l) is not None, "the end of the task's run")
        check(c.shutdown() == 0, "exit code")
    return c, end


def case_killed_before_the_rename(lab):
    console, image, url, log = lab_with_image(lab)

    def killed_before_the_rename(root):
        registered(url)(root)
        with open(os.path.join(root, TEMPORARY), "r+b") as f:
            f.write(image)
        # Key 5003: the item's progress, 122: the task's; run state 2 and state 2 as the
        # run that was killed stored them.
        store(root, ["5003 uint64 %d" % SIZE, "122 uint64 %d" % SIZE, "109 int 2", "101 int 2"])

    c, end = run_to_its_end(lab, console, killed_before_the_rename)
    check(end.endswith(" : ended (state=0,runstate=3,error=0x0)"), "the run: %s" % end)
    requests = check_whole(c, image, log)
    check(requests == [], "nginx requests: %s" % requests)


def case_damaged_store(lab):
    console, image, url, log = lab_with_image(lab)
    rows = [
        (["109 int -5", "101 int 2"], "run state out of range (subtype=5,state=2,run=-5)"),
        (["109 int 2", "101 int 77"], "state out of range (subtype=5,state=77,run=2)"),
    ]
    for n, (keys, why) in enumerate(rows):
        before = {}

        def damaged(root):
            registered(url)(root)
            store(root, keys)
            before["store"] = dump(root)

        refused = "[ZOVI] task folder %s not restored: %s" % (TASK, why)
        with Console(lab, console, clock=CLOCK, prepare=damaged, same_root=n > 0) as c:
            # The engine restores its tasks in its row of the start.
            c.wait_text(COMPLETED)
            check(c.shutdown() == 0, "exit code")
        out = c.output()
        check([l for l in out if l.startswith("[ZOVI] task ")] == [refused], "restore lines: %s" % out)
        check(not [l for l in out if l.startswith("Task %s :" % TASK)], "the task ran: %s" % out)
        check(not os.path.exists(os.path.join(c.root, SAVE_PATH)), "a file at the save path")
        check(os.path.getsize(os.path.join(c.root, TEMPORARY)) == SIZE, "the temporary file changed")
        check(dump(c.root) == before["store"], "the store changed:\n%s" % dump(c.root))
        check(listed(c.root) == [], "tasks listed: %s" % listed(c.root))
        os.remove(os.path.join(c.root, TEMPORARY))
        subprocess.run(["rm", "-r", task_folder(c.root)], check=True)
    with open(log) as f:
        requests = f.read().splitlines()
    check(requests == [], "nginx requests: %s" % requests)


if __name__ == "__main__":
    sys.exit(run_cases([("download killed between its last progress store and the rename",
                         case_killed_before_the_rename),
                        ("download with a damaged store", case_damaged_store)],
                       lab=True, programs=[NGINX]))
