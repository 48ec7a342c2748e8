#!/usr/bin/env python3
"""scripts/run.sh as a user runs it, on the programs of the test tree (OXA_RUN_TREE): its
command line; a Ctrl-C in its terminal (SIGINT to its whole process group) and a hang-up
passed on by the script run the process's shutdown sequence, and the process's whole
output, both streams, is kept in the host root's run/oxa_core.log (the run before in
oxa_core.log.1), the last lines included; the virtual network and every process of the
run are gone afterwards.

    run_script_process_test.py OXA_CORE OXA_MKROOT
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import peer_processes

from harness import OXA_CORE, check, namespaces_available, run_cases, sh, tests_of, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_SH = os.path.join(HERE, "..", "..", "..", "scripts", "run.sh")
TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(OXA_CORE))))
PATIENCE = 240
COMPLETED = "[TejOxaCore] Completed initialization"
SHUTDOWN = "[TejOxaCore] Start shutdown sequence"
BOOTED = "[oxa shutdown] boot MainSoC. (cause 0x0,"
ENV = {k: v for k, v in os.environ.items() if not k.startswith("OXA_HOST_")}


def lines_of(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class Run:
    """run.sh on root in a session of its own (its terminal's process group), its standard
    output and error kept in files beside the root."""

    def __init__(self, root):
        self.root = root
        self.out = root + ".out"
        self.err = root + ".err"
        self.log = os.path.join(root, "run/oxa_core.log")
        with open(self.out, "w") as out, open(self.err, "w") as err:
            # In a process group of its own, as a terminal's job; if this test ends first, the
            # script gets a SIGTERM and cleans up its network as it does for a stop.
            self.proc = peer_processes.start(["bash", RUN_SH, root], death_signal="TERM",
                                             env=dict(ENV, OXA_RUN_TREE=TREE), stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=err)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None:
            for path in (self.out, self.err, self.log):
                print("--- the end of %s:\n%s" % (path, "\n".join(lines_of(path)[-25:])))
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                pass
        peer_processes.stop(self.proc)
        for role in ("console", "router"):
            name = "oxa-%s-%d" % (role, self.proc.pid)
            sh("ip netns del " + name, check_rc=False)
            peer_processes.netns_deleted_by_owner(name)
        return False

    def started(self):
        """Waits for the process's start (its pid line, after which the log is this run's)
        and the address it obtained; returns its pid."""
        said = lambda: [l for l in lines_of(self.out) if l.startswith("oxa_core pid ")]
        wait_until(lambda: said(), "the pid line", PATIENCE, running=self.proc)
        for role in ("console", "router"):  # the script's network, made by now
            peer_processes.delete_netns_at_end("oxa-%s-%d" % (role, self.proc.pid))
        check(len(said()) == 1 and said()[0].endswith("its output is kept in %s" % self.log), "the pid line: %s" % said())
        wait_until(lambda: COMPLETED in lines_of(self.log), "the start in %s" % self.log, PATIENCE, running=self.proc)
        wait_until(lambda: any("eventType=3" in l for l in lines_of(self.log)), "the address",
                   PATIENCE, running=self.proc)
        return int(said()[0].split()[2].rstrip(":"))

    def ended(self):
        """Waits for the script's end; returns its exit status."""
        try:
            return self.proc.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            raise AssertionError("run.sh still runs: %s" % lines_of(self.out)[-5:])

    def check_clean_end(self, core_pid):
        out = lines_of(self.out)
        check(out[-1] == "oxa_core exited with status 0; its output is in %s" % self.log, "the last line: %s" % out[-3:])
        # The terminal's copy and the log both hold the process's last lines.
        for name, lines in (("terminal", out), ("log", lines_of(self.log))):
            check(SHUTDOWN in lines and any(l.startswith(BOOTED) for l in lines[lines.index(SHUTDOWN):]),
                  "%s copy ends %s" % (name, lines[-3:]))
        log = lines_of(self.log)
        # The standard error is in it too: the monitor's report of the address obtained.
        check(any(re.match(r"^\[[-0-9: .]+\] 6,AwAAAA", l) for l in log), "no report line in the log")
        check(log.count(COMPLETED) == 1, "one run in the log")
        requests = lines_of(os.path.join(self.root, "run/mainsoc/requests.log"))
        check(requests and requests[-1].endswith("mode=1 cause=0x0 len=0 data="), "boot requests %s" % requests)
        names = sh("ip netns list")
        check("oxa-router-%d" % self.proc.pid not in names, "the virtual network is left")
        try:
            os.killpg(self.proc.pid, 0)
            raise AssertionError("processes of the run are left: %s" % sh("ps -o pid,ppid,stat,args -g %d" % self.proc.pid, check_rc=False))
        except ProcessLookupError:
            pass
        check(not os.path.exists("/proc/%d" % core_pid), "oxa_core is left")


def test_command_line():
    for argv, status, stream in ((["-h"], 0, "out"), (["--help"], 0, "out"), (["--bogus"], 2, "err"),
                                 (["a", "b"], 2, "err")):
        r = subprocess.run(["bash", RUN_SH] + argv, env=ENV, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=PATIENCE)
        text = r.stdout if stream == "out" else r.stderr
        check(r.returncode == status and text.startswith("usage: scripts/run.sh [HOST_ROOT]"),
              "run.sh %s: %d %r %r" % (" ".join(argv), r.returncode, r.stdout, r.stderr))


def test_ctrl_c_then_a_hang_up_end_the_run_through_the_shutdown():
    folder = tempfile.mkdtemp(prefix="oxa-run-test-")
    peer_processes.remove_at_end(folder)
    try:
        root = os.path.join(folder, "root")
        # A Ctrl-C in the terminal: SIGINT to the script's whole process group.
        with Run(root) as run:
            pid = run.started()
            os.killpg(run.proc.pid, signal.SIGINT)
            check(run.ended() == 0, "exit status after Ctrl-C")
            run.check_clean_end(pid)
        first = lines_of(os.path.join(root, "run/oxa_core.log"))
        # Again on the same root: a hang-up of the script alone reaches the process too.
        with Run(root) as run:
            pid = run.started()
            os.kill(run.proc.pid, signal.SIGHUP)
            check(run.ended() == 0, "exit status after SIGHUP")
            run.check_clean_end(pid)
        check(lines_of(os.path.join(root, "run/oxa_core.log.1")) == first, "the run before is not in oxa_core.log.1")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        peer_processes.removed_by_owner(folder)


if __name__ == "__main__":
    if not namespaces_available():
        print("skipped: needs root and ip netns (or OXA_TEST_NO_NAMESPACES is set)")
        sys.exit(77)
    sys.exit(run_cases(tests_of(globals()), programs=("dnsmasq",)))
