#!/usr/bin/env python3
"""The transfer engine in the running service process: the "ZOVI" row starts it on the
host root and it brings back the task folders that an earlier run left under
"/user/zovi/task" (written here with oxa-taskstore), following the restore rules.

    zovi_process_test.py OXA_CORE OXA_MKROOT OXA_TASKSTORE OXA_ZOVI
"""

import os
import re
import subprocess
import sys

from harness import check, run_cases, tests_of
from process_test import COMPLETED, TIMING, check_one_boot_request, check_rows, process

OXA_TASKSTORE = sys.argv[3]
OXA_ZOVI = sys.argv[4]

# The engine's task folders on the user partition, which is mounted on "/user".
TASK_ROOT = "dev/da0x13.crypt/zovi/task"
RESTORED = re.compile(r"^\[ZOVI\] task ([0-9a-f]{8}) restored \(type=(\d+),subtype=(\d+),state=(\d+)\)$")

# A game-package download as the engine stores it, without its state.
DOWNLOAD = [
    "100 int 1",
    "102 int 0",
    "107 int 6",
    "104 int 0",
    "108 uint64 7",
    "109 int 0",
    "120 int 0",
    "116 string UP0001-ABCD12345_00-0123456789ABCDEF",
    "124 string ABCD12345",
]


def write_task(root, name, lines):
    folder = os.path.join(root, TASK_ROOT, name)
    subprocess.run([OXA_TASKSTORE, "write", folder], input="\n".join(lines) + "\n", text=True, check=True,
                   stdout=subprocess.DEVNULL)
    return folder


def dump(folder):
    return subprocess.run([OXA_TASKSTORE, "dump", folder], capture_output=True, text=True, check=True).stdout


def restored(lines):
    """{task folder name: (type, subtype, state)} of the restore lines."""
    found = {}
    for line in lines:
        m = RESTORED.match(line)
        if m:
            check(m.group(1) not in found, "task %s restored twice" % m.group(1))
            found[m.group(1)] = tuple(int(g) for g in m.groups()[1:])
    return found


def test_task_folders_left_by_an_earlier_run_are_restored():
    # Tasks whose stores the start leaves as they are: no engine worker runs in the
    # process, so the waiting task stays as it is, and so do those the restore leaves out
    # and the finished one. (The task stored as running is restored waiting, which its
    # store then says.)
    untouched = {}

    def prepare(root):
        untouched["0000000a"] = write_task(root, "0000000a", DOWNLOAD + ["101 int 1"])
        write_task(root, "0000000b", DOWNLOAD + ["101 int 2"])
        untouched["0000000c"] = write_task(root, "0000000c", DOWNLOAD + ["101 int 1"])
        open(os.path.join(root, TASK_ROOT, "0000000c", "delete"), "w").close()
        untouched["0000000d"] = write_task(root, "0000000d", DOWNLOAD + ["101 int 1", "130 int 1"])
        untouched["0000000e"] = write_task(root, "0000000e", DOWNLOAD + ["101 int 1", "128 bool 1"])
        untouched["0000000f"] = write_task(root, "0000000f", ["100 int 9", "101 int 1"])
        untouched["not-a-task"] = write_task(root, "not-a-task", DOWNLOAD + ["101 int 1"])
        untouched["00000010"] = write_task(root, "00000010", ["100 int 2", "107 int 0", "102 int 0", "104 int 0",
                                                              "108 uint64 3", "109 int 0", "120 int 0", "101 int 3"])
        for name, folder in untouched.items():
            untouched[name] = (folder, dump(folder))

    with process(prepare=prepare) as p:
        done = p.wait_text(COMPLETED)
        lines = p.output()[:done + 1]
        check_rows(lines)
        zovi_row = next(i for i, l in enumerate(lines) if TIMING.match(l) and TIMING.match(l).group(1) == "ZOVI")
        found = restored(lines[:zovi_row])
        check(restored(lines) == found, "restore lines after the row: %s" % lines)

        # Waiting and finished tasks come back as they are, a task stored as running
        # comes back waiting; the delete-flagged, the auto-deleted, the ignored, the
        # unknown type and a name that is no task id not.
        expected = {"0000000a": (1, 6, 1), "0000000b": (1, 6, 1), "00000010": (2, 0, 3)}
        check(found == expected, "restored %s, expected %s" % (found, expected))
        # An ignored task reaches the factory, which refuses it by name; an unknown type
        # is refused by the restore rules.
        check("[ZOVI] ERROR [1017][55]e" in lines, "no refusal of the ignored task: %s" % lines)
        check("[ZOVI] ERROR [1005][134]INTERNAL 64" in lines, "no refusal of the unknown type: %s" % lines)

        code = p.shutdown()
        check(code == 0, "exit code %s" % code)
        check_one_boot_request(p)

        # Read once the process has ended: the start left them as they were.
        for name, (folder, before) in sorted(untouched.items()):
            check(os.path.isdir(folder), "task folder %s removed" % name)
            check(dump(folder) == before, "store of %s changed:\n%s" % (name, dump(folder)))


# A system update download as the main system registers it through the JSON command
# interface before it sleeps.
SYSTEM_UPDATE = ('40000102 {"data":{"sub_type":5,"source_type":0,"total_size":100,"title":"Update","items":'
                 '[{"url":"http://127.0.0.1:9/a.pup","save_path":"/update/a.pup","size":100,"version":1,'
                 '"sdk_version":2}]}}')


def register_with_tool(tool, root, command):
    """Registers task 1 on a host root through oxa-zovi json (tool) as the main system
    does, with a save folder "/update"; checks it lies on the user partition."""
    os.makedirs(os.path.join(root, "update"), exist_ok=True)
    out = subprocess.run([tool, "json", root], input=command + "\n", capture_output=True, text=True,
                         check=True).stdout
    check(out.startswith("0x00000000 ") and '"task_id":1' in out, "registration: %s" % out)
    check(os.path.isdir(os.path.join(root, TASK_ROOT, "00000001")), "task not on the user partition")
    check(not os.listdir(os.path.join(root, "user")), "files under the mount point")


def test_download_registered_by_the_tool_is_restored():
    """oxa-zovi json registers on the partition the process mounts on "/user": the
    process brings the task back at start."""
    with process(prepare=lambda root: register_with_tool(OXA_ZOVI, root, SYSTEM_UPDATE)) as p:
        done = p.wait_text(COMPLETED)
        lines = p.output()[:done + 1]
        check(restored(lines) == {"00000001": (1, 5, 1)}, "restored: %s" % restored(lines))
        code = p.shutdown()
        check(code == 0, "exit code %s" % code)


def test_missing_engine_folders():
    def drop_engine_folders(root):
        for name in ("task", "trash"):
            os.rmdir(os.path.join(root, "dev/da0x13.crypt/zovi", name))

    with process(prepare=drop_engine_folders) as p:
        done = p.wait_text(COMPLETED)
        lines = p.output()[:done + 1]
        # The engine makes its folders again on the user partition.
        check_rows(lines)
        check(os.path.isdir(os.path.join(p.root, "dev/da0x13.crypt/zovi/task")), "task folder not made")
        check(restored(lines) == {}, "tasks restored from nothing")
        code = p.shutdown()
        check(code == 0, "exit code %s" % code)
        check_one_boot_request(p)


if __name__ == "__main__":
    sys.exit(run_cases(tests_of(globals())))
