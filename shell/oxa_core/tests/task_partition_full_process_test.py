#!/usr/bin/env python3
"""A user partition with no free inode: the system software download that the main system
registered (oxa-zovi json) can store nothing, not even the end of its run. The process
does not spin on it: each run (three attempts, the download's retry rules) ends with one
line saying that its end cannot be stored, the task waits and is tried again after
0.1 s, then twice as long each time, each run under one disk reference, so that in the
first 30 s of the process's clock it runs at most 9 times; the error it keeps (-1, the
refused creation of a store copy) is written over its stored result, and oxa-zovi list shows it once the process has ended.

The partition (the host root's dev/da0x13.crypt, mounted on "/user") is a tmpfs the test
makes in a mount namespace of its own, holding what oxa-mkroot and the registration wrote
and not one free inode; the namespace ends with the test.

    task_partition_full_process_test.py OXA_CORE OXA_MKROOT OXA_TASKSTORE OXA_ZOVI

Needs root (a mount namespace); exits 77 (skipped) without it.
"""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile

import peer_processes

from harness import ENGINE_WORKERS, Process, check, run_cases
# The engine's process test (it reads the same arguments) and its registration.
from zovi_process_test import OXA_ZOVI, register_with_tool

PARTITION = "dev/da0x13.crypt"
# The refused creation of a store copy: the framework's -1.
REFUSED = "0xffffffff"
SYSTEM_UPDATE = ('40000102 {"data":{"sub_type":5,"source_type":0,"total_size":1000,"title":"System Update","items":'
                 '[{"url":"http://127.0.0.1:9/ZUKUPDATE.XUB","save_path":"/update/ZUKUPDATE.XUB","size":1000,'
                 '"version":1,"sdk_version":2}]}}')
STARTED = re.compile(r"^Task 00000001 : \d+ \[type=1,subtype=5\] : started ")
HOLD = "[TejPowerControl] ZOVI acquires HDD "
UNSTORED = ("Task 00000001 : the end of the run cannot be stored (error=%s): it waits, with the error %s in its store"
            % (REFUSED, REFUSED))
# The ninth hold-back: 0.1 s doubled eight times. The runs before it end by 25.5 s of the
# process's clock, the next one comes 25.6 s later.
NINTH = "Task 00000001 : next attempt in 25600 msec"


def own_mount_namespace():
    """Moves this process (still single-threaded) into a mount namespace of its own whose
    mounts reach no other namespace; False when it cannot."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        return False
    return subprocess.run(["mount", "--make-rprivate", "/"]).returncode == 0


def fill_up(root):
    """The partition's files on a tmpfs mounted over its folder, with as many inodes as they
    use: no new file can be made there."""
    folder = os.path.join(root, PARTITION)
    saved = tempfile.mkdtemp(prefix="oxa-partition-")
    peer_processes.remove_at_end(saved)
    try:
        subprocess.run(["cp", "-a", folder + "/.", saved], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,nr_inodes=4096,mode=0755", "tmpfs", folder], check=True)
        try:
            subprocess.run(["cp", "-a", saved + "/.", folder], check=True)
            st = os.statvfs(folder)
            subprocess.run(["mount", "-o", "remount,nr_inodes=%d" % (st.f_files - st.f_ffree), folder], check=True)
            check(os.statvfs(folder).f_ffree == 0, "inodes left on the partition")
        except BaseException:
            unmount(root)
            raise
    finally:
        shutil.rmtree(saved, ignore_errors=True)
        peer_processes.removed_by_owner(saved)


def unmount(root):
    subprocess.run(["umount", os.path.join(root, PARTITION)], stderr=subprocess.DEVNULL)


def case_no_free_inode():
    def prepare(root):
        register_with_tool(OXA_ZOVI, root, SYSTEM_UPDATE)
        fill_up(root)

    with Process(env=dict({"OXA_HOST_TIME_SCALE": "10"}, **ENGINE_WORKERS), prepare=prepare) as p:
        # The tmpfs goes before the process's folder does.
        try:
            i = p.wait_text(NINTH)
            lines = p.output()[:i + 1]
            runs = sum(1 for l in lines if l.startswith(HOLD))
            attempts = sum(1 for l in lines if STARTED.match(l))
            print("before the ninth hold-back: %d runs under as many disk references, %d attempts" % (runs, attempts))
            check(runs == 9 and attempts == 27, "runs %d, attempts %d" % (runs, attempts))
            check(lines.count(UNSTORED) == 1, "the unstored end said %d times" % lines.count(UNSTORED))
            check(not [l for l in lines if l.startswith("Task 00000001 :") and "ended" in l and
                       not l.endswith("ended (state=1,runstate=0,error=%s)" % REFUSED)], "a run ended otherwise")
            check(p.shutdown() == 0, "exit code")
            listed = subprocess.run([OXA_ZOVI, "list", p.root], capture_output=True, text=True, check=True).stdout
            check(listed.startswith("00000001 type=1 subtype=5 state=1 run=0 progress=0/1000 error=%s " % REFUSED),
                  "tasks after the run: %s" % listed)
        finally:
            if p.proc.poll() is None:
                p.proc.kill()
                p.proc.wait()
            unmount(p.root)


if __name__ == "__main__":
    if not own_mount_namespace():
        print("skipped: needs root and a mount namespace of its own")
        sys.exit(77)
    sys.exit(run_cases([("download on a user partition with no free inode", case_no_free_inode)]))
