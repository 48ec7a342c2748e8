#!/usr/bin/env python3
"""The service process as a program on this machine: its command line, the time variables
and host roots it refuses, SIGTERM, SIGINT and SIGHUP as the shutdown signal, the host
root's lock between the process and the tools that start a component on a root or write
its files, and those tools on a root made by oxa-mkroot (the partitions mounted where the
process mounts them); and a process test killed while it runs the process and a lab
leaves none of them behind.

    host_process_test.py OXA_CORE OXA_MKROOT
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import peer_processes
from harness import (OXA_CORE, OXA_MKROOT, TOOLS, Failure, Lab, Process, check, namespaces_available, run_cases,
                     tests_of, wait_until)

PATIENCE = 120
TIME_SCALE = 10
COMPLETED = "[TejOxaCore] Completed initialization"
SHUTDOWN = "[TejOxaCore] Start shutdown sequence"
OXA_ZOVI = os.path.join(TOOLS, "oxa-zovi")
OXA_NETCTL = os.path.join(TOOLS, "oxa-netctl")
OXA_ACCOUNT = os.path.join(TOOLS, "oxa-account")
OXA_SETTINGS = os.path.join(TOOLS, "oxa-settings")
OXA_CALIST = os.path.join(TOOLS, "oxa-calist")
# The host layer's own variables, as the harness drops them.
HOST_VARIABLES = ("OXA_HOST_FAULTS", "OXA_HOST_TIME_SCALE", "OXA_HOST_ROOT", "OXA_ENGINE_WORKERS")


def environment(**changes):
    env = {k: v for k, v in os.environ.items() if k not in HOST_VARIABLES}
    env.update(changes)
    return env


def run(argv, env=None, stdin=subprocess.DEVNULL):
    """Runs a program to its end: (exit status, standard output, standard error)."""
    r = subprocess.run(argv, env=env if env is not None else environment(), stdin=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=PATIENCE)
    return r.returncode, r.stdout, r.stderr


def process(env=None, **kwargs):
    return Process(env=dict({"OXA_HOST_TIME_SCALE": str(TIME_SCALE)}, **(env or {})), patience=PATIENCE, **kwargs)


class Folder:
    """A scratch folder, removed however the block ends."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="oxa-host-test-")
        peer_processes.remove_at_end(self.path)
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        peer_processes.removed_by_owner(self.path)
        return False


def check_refused(root, what):
    """oxa_core on root ends with status 2 and one line naming what is missing and
    oxa-mkroot, before any module starts (no line of the service, nothing made)."""
    before = sorted(os.listdir(root)) if os.path.isdir(root) else None
    code, out, err = run([OXA_CORE], env=environment(OXA_HOST_ROOT=root))
    check(code == 2, "exit status %d on %s" % (code, root))
    check(out == "", "standard output on a refused root: %r" % out)
    lines = err.splitlines()
    check(len(lines) == 1 and what in lines[0] and "oxa-mkroot " + root in lines[0],
          "refusal lines %r (want one naming %r and oxa-mkroot)" % (lines, what))
    after = sorted(os.listdir(root)) if os.path.isdir(root) else None
    check(before == after, "the refused root changed: %s -> %s" % (before, after))


def test_missing_and_incomplete_roots_are_refused():
    with Folder() as d:
        check_refused(os.path.join(d, "no-such-root"), "no folder there")
        os.mkdir(os.path.join(d, "empty"))
        check_refused(os.path.join(d, "empty"), "no settings partition dev/da0x13.crypt")
        for name, lacks in (("dev/da0x13.crypt", "no settings partition dev/da0x13.crypt"),
                            ("dev/da0x14.crypt", "no partition dev/da0x14.crypt"),
                            ("run/keystore", "no key store run/keystore")):
            root = os.path.join(d, name.replace("/", "-"))
            subprocess.run([OXA_MKROOT, root], check=True, stdout=subprocess.DEVNULL)
            path = os.path.join(root, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
            check_refused(root, lacks)


USAGE = "usage: oxa_core [--help | --version]\n"


def test_help_and_arguments():
    for option in ("--help", "-h"):
        code, out, err = run([OXA_CORE, option])
        check(code == 0, "%s exit status %d" % (option, code))
        check(out.startswith(USAGE) and err == "", "%s output %r %r" % (option, out, err))
        for variable in ("OXA_HOST_ROOT", "OXA_HOST_TIME_SCALE", "OXA_HOST_REALTIME_START",
                         "OXA_HOST_TIME_SCALE_AFTER_INIT", "OXA_ENGINE_WORKERS"):
            check(variable in out, "%s does not name %s" % (option, variable))
        check("Test-world settings" in out.split("OXA_ENGINE_WORKERS")[0], "the engine's switch is no test-world setting")
    code, out, err = run([OXA_CORE, "--version"])
    check(code == 0 and out == "oxa_core 1.500.000\n" and err == "", "--version: %d %r %r" % (code, out, err))
    with Folder() as d:
        # Anything else is refused before the host root is looked at or a module starts.
        for argv in (["-x"], ["--help", "extra"], ["--version", "extra"], ["start"]):
            code, out, err = run([OXA_CORE] + argv, env=environment(OXA_HOST_ROOT=d))
            check(code == 2, "%s: exit status %d" % (argv, code))
            check(out == "" and err.startswith(USAGE) and
                  err.endswith("oxa_core: unexpected argument %s\n" % argv[0]), "%s: output %r %r" % (argv, out, err))
            check(os.listdir(d) == [], "%s: files made in the root: %s" % (argv, os.listdir(d)))


def test_bad_time_variables_are_refused():
    """A time variable that is no number of its kind ends the start with one line naming
    it and status 2, before the root is locked or a module starts."""
    with Folder() as d:
        root = os.path.join(d, "root")
        subprocess.run([OXA_MKROOT, root], check=True, stdout=subprocess.DEVNULL)
        lock = os.path.join(root, "run/oxa.lock")
        before = open(lock).read() if os.path.exists(lock) else None
        for variable, value in (("OXA_HOST_TIME_SCALE", "abc"), ("OXA_HOST_TIME_SCALE", "-5"),
                                ("OXA_HOST_TIME_SCALE", "0"), ("OXA_HOST_TIME_SCALE", "5x"),
                                ("OXA_HOST_TIME_SCALE", "inf"), ("OXA_HOST_TIME_SCALE", ""),
                                ("OXA_HOST_TIME_SCALE_AFTER_INIT", "fast"),
                                ("OXA_HOST_REALTIME_START", "-1"), ("OXA_HOST_REALTIME_START", "1e9")):
            code, out, err = run([OXA_CORE], env=environment(OXA_HOST_ROOT=root, **{variable: value}))
            check(code == 2, "%s=%r: exit status %d" % (variable, value, code))
            check(out == "" and len(err.splitlines()) == 1 and err.startswith("oxa_core: %s=%s: " % (variable, value)),
                  "%s=%r: output %r %r" % (variable, value, out, err))
        now = open(lock).read() if os.path.exists(lock) else None
        check(now == before, "a refused start took the root's lock: %r -> %r" % (before, now))
        # Good values start.
        with process(root=root, fresh=False, env={"OXA_HOST_TIME_SCALE": "2.5", "OXA_HOST_REALTIME_START": "0"}) as p:
            p.wait_text(COMPLETED)
            check(p.shutdown() == 0, "exit status with good time variables")


def check_stopped_by(sig):
    with process() as p:
        p.wait_text(COMPLETED)
        p.proc.send_signal(sig)
        code = p.proc.wait(PATIENCE)
        p.out.join()
        p.check_sanitizers()
        check(code == 0, "exit status %s after %s" % (code, sig.name))
        lines = p.output()
        check(lines.count(SHUTDOWN) == 1, "shutdown sequence after %s: %s" % (sig.name, lines[-10:]))
        requests = p.requests(stamped=True)
        check(len(requests) == 1 and re.match(r"^\d+ mode=1 cause=0x0 len=0 data=$", requests[0]),
              "boot requests after %s: %s" % (sig.name, requests))


def test_sigterm_runs_the_shutdown_sequence():
    check_stopped_by(signal.SIGTERM)


def test_sigint_runs_the_shutdown_sequence():
    check_stopped_by(signal.SIGINT)


def test_sighup_runs_the_shutdown_sequence():
    """A terminal that closes ends the process as a shutdown does, not at once."""
    check_stopped_by(signal.SIGHUP)


def signal_mask(pid, field):
    """A signal set of /proc/<pid>/status (SigIgn, SigBlk) as a set of signal numbers."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                bits = int(line.split()[1], 16)
                return {n for n in range(1, 65) if bits & (1 << (n - 1))}
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def test_sighup_left_ignored_by_nohup_stays_ignored():
    """A process started under nohup (SIGHUP ignored) outlives its terminal: the hang-up
    is not taken as the shutdown signal, SIGTERM still is."""
    def ignore_hangups():
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    with Folder() as d:
        root = os.path.join(d, "root")
        subprocess.run([OXA_MKROOT, root], check=True, stdout=subprocess.DEVNULL)
        proc = peer_processes.start([OXA_CORE], env=environment(OXA_HOST_ROOT=root, OXA_HOST_TIME_SCALE=str(TIME_SCALE)),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, preexec_fn=ignore_hangups)
        with proc:
            try:
                lines = []
                for line in proc.stdout:
                    lines.append(line.rstrip("\n"))
                    if lines[-1] == COMPLETED:
                        break
                check(COMPLETED in lines, "no start: %s" % lines[-5:])
                # Under a user-mode emulator (the cross-built tree under qemu) the kernel's
                # masks are the emulator's, which takes every signal itself: only the run on
                # this machine's own processor can read the process's.
                if "qemu" not in os.path.basename(os.readlink("/proc/%d/exe" % proc.pid)):
                    check(signal.SIGHUP in signal_mask(proc.pid, "SigIgn"), "SIGHUP no longer ignored")
                    check(signal.SIGTERM not in signal_mask(proc.pid, "SigIgn"), "SIGTERM ignored")
                proc.send_signal(signal.SIGTERM)
                rest = proc.stdout.read().splitlines()
                check(proc.wait(PATIENCE) == 0 and SHUTDOWN in rest, "SIGTERM under nohup: %s" % rest[-5:])
            finally:
                peer_processes.stop(proc)


def test_tools_refuse_the_root_of_a_running_process():
    with process() as p:
        p.wait_text(COMPLETED)
        state = p.host_file("run/devices/state")
        held = "is in use by oxa_core (pid %d)" % p.proc.pid
        for argv, env in (([OXA_ZOVI, "list", p.root], None), ([OXA_ZOVI, "json", p.root], None),
                          ([OXA_ACCOUNT, "token", p.root, "0x10000001"], None),
                          ([OXA_NETCTL, "--once", "--timeout", "1"], environment(OXA_HOST_ROOT=p.root))):
            code, out, err = run(argv, env=env)
            name = os.path.basename(argv[0])
            check(code == 1, "%s on a running process's root: exit status %d" % (name, code))
            check(err.splitlines() == ["%s: host root %s %s" % (name, p.root, held)],
                  "%s: refusal %r %r" % (name, out, err))
        check(p.host_file("run/devices/state") == state, "a refused tool changed the device state")
        check(p.shutdown() == 0, "exit status after the refused tools")


def root_files(root):
    """Every file below root but the lock and the device log (which the running process
    writes): {path: content}."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.relpath(path, root) in ("run/oxa.lock",) or "/run/devices/" in path:
                continue
            with open(path, "rb") as f:
                files[path] = f.read()
    return files


def test_writers_refuse_the_root_of_a_running_process():
    """The tools that write a root's files take its lock as well: on a running process's
    root each is refused with the holder named and status 1, and writes nothing; once the
    process has ended (its pid still in run/oxa.lock) each writes again."""
    with Folder() as d:
        table = os.path.join(d, "table")
        with open(table, "w") as f:
            f.write("0x51e6241d str OTHER-NAME\n")
        with process() as p:
            p.wait_text(COMPLETED)
            db = os.path.join(p.root, "dev/da0x13.crypt/settings/system.oxa")
            keystore = os.path.join(p.root, "run/keystore")
            writers = (
                [OXA_SETTINGS, "write", "--keystore", keystore, table, db],
                [OXA_SETTINGS, "write", "defaults", os.path.join(p.root, "dev/da0x13.crypt/settings/other.oxa")],
                [OXA_ACCOUNT, "write", p.root, "0x10000001", "--account-id", "5", "--online-id", "someone"],
                [OXA_CALIST, p.root],
                # Last: the key store they write has no account-file key until oxa-mkroot's.
                [OXA_SETTINGS, "keystore", keystore],
                [OXA_MKROOT, p.root],
            )
            before = root_files(p.root)
            held = "is in use by oxa_core (pid %d)" % p.proc.pid
            for argv in writers:
                code, out, err = run(argv)
                name = os.path.basename(argv[0])
                what = " ".join([name] + argv[1:2])
                check(code == 1, "%s on a running process's root: exit status %d" % (what, code))
                check(out == "" and err.splitlines() == ["%s: host root %s %s" % (name, p.root, held)],
                      "%s: refusal %r %r" % (what, out, err))
                after = root_files(p.root)
                check(after == before, "%s changed %s" % (what, sorted(set(after.items()) ^ set(before.items()))[:3]))
            check(p.shutdown() == 0, "exit status after the refused writers")
            check(p.host_file("run/oxa.lock") == "%d\n" % p.proc.pid, "the lock file keeps the last holder's pid")
            for argv in writers:
                code, out, err = run(argv)
                check(code == 0, "%s once the process ended: %d %s" % (" ".join(argv[:2]), code, err[-500:]))


def test_process_refuses_a_root_a_tool_holds():
    with Folder() as d:
        root = os.path.join(d, "root")
        subprocess.run([OXA_MKROOT, root], check=True, stdout=subprocess.DEVNULL)
        # oxa-zovi json holds the root while it waits for its commands.
        tool = peer_processes.start([OXA_ZOVI, "json", root], env=environment(), stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            lock = os.path.join(root, "run/oxa.lock")
            wait_until(lambda: os.path.exists(lock) and open(lock).read() == "%d\n" % tool.pid,
                       "oxa-zovi to take the root", PATIENCE, running=tool)
            # The engine answers only once started: the tool holds the root by then.
            tool.stdin.write("40000112 {\"data\":{}}\n")
            tool.stdin.flush()
            check(tool.stdout.readline().startswith("0x00000000 "), "oxa-zovi json answers")
            code, out, err = run([OXA_CORE], env=environment(OXA_HOST_ROOT=root))
            check(code == 2, "oxa_core on a root a tool holds: exit status %d" % code)
            check(out == "" and err == "oxa_core: host root %s is in use by oxa-zovi (pid %d)\n" % (root, tool.pid),
                  "refusal %r %r" % (out, err))
        finally:
            tool.stdin.close()
            try:
                tool.wait(PATIENCE)
            finally:
                peer_processes.stop(tool)
        check(tool.returncode == 0, "oxa-zovi json exit status %d" % tool.returncode)
        # Once the tool is done the root is free again.
        with process(root=root, fresh=False) as p:
            p.wait_text(COMPLETED)
            check(p.shutdown() == 0, "exit status on the freed root")


def test_tools_see_the_partitions_of_an_oxa_mkroot_root():
    """Each tool that starts a component reads the root's registry and stores from the
    partitions mounted on "/user" and "/oxa_user", as the process does."""
    with Folder() as d:
        root = os.path.join(d, "root")
        subprocess.run([OXA_MKROOT, root], check=True, stdout=subprocess.DEVNULL)
        code, out, err = run([OXA_ZOVI, "list", root])
        check(code == 0 and out == "", "oxa-zovi list on a fresh root: %d %r %s" % (code, out, err[-2000:]))
        outputs = {"oxa-zovi": err}
        if namespaces_available():
            # The tools that reach the network run in a namespace of their own.
            with Lab() as lab:
                ns = lab.ns("t")
                router = lab.ns("r")
                # The wired DHCP network the root's registry selects.
                lab.link(ns, "eth0", router, "peer0", "10.79.0.1/24")
                lab.dnsmasq(router, "peer0", "10.79.0.100", "10.79.0.150", "10.79.0.1")
                code, out, err = run(["ip", "netns", "exec", ns, OXA_NETCTL, "--timeout", str(PATIENCE)],
                                     env=environment(OXA_HOST_ROOT=root))
                lines = out.splitlines()
                check(code == 0 and "state: ipobtained (3)" in lines and "device: wired (eth0)" in lines and
                      "ip-config: dhcp" in lines and "dhcp-hostname: OXA-CONSOLE" in lines,
                      "oxa-netctl does not connect with the root's registry: %s %s" % (out, err[-2000:]))
                outputs["oxa-netctl"] = out + err
                code, out, err = run(["ip", "netns", "exec", ns, OXA_ACCOUNT, "token", root, "0x10000001"])
                # mkroot writes no account files: the manager starts and finds no such user.
                check(code == 1 and out.splitlines()[-1] == "token: 0x80550007 (NO_SUCH_USER)",
                      "oxa-account token on a fresh root: %d %r %s" % (code, out, err[-2000:]))
                outputs["oxa-account"] = out + err
        else:
            print("oxa-netctl and oxa-account token skipped: needs root and ip netns")
        for name, text in outputs.items():
            bad = [l for l in text.splitlines() if "open error" in l or "CRITICAL" in l]
            check(not bad, "%s: %s" % (name, bad))
        check(os.listdir(os.path.join(root, "user")) == [], "files under the mount point /user")


# A killed process test leaves nothing: the holder is this file run again with
# HOLDER_REPORT set; it runs the process on a fresh root and, with namespaces, a lab with a
# peer and a program gone to the background in a namespace, reports them and waits to be
# killed.
HOLDER_REPORT = "OXA_PROCESS_TEST_HOLDER_REPORT"


def hold(report):
    lines = []
    p = process()
    p.wait_text(COMPLETED)
    lines += ["pid %d" % p.proc.pid, "path %s" % p.dir]
    if namespaces_available():
        lab = Lab()
        ns = lab.ns("h")
        peer = lab.spawn(ns, ["sleep", "1000"])
        daemon = os.path.join(lab.dir, "daemon.pid")
        # In a session of its own: only the namespace holds it.
        subprocess.run(["ip", "netns", "exec", ns, "setsid", "sh", "-c",
                        "sleep 1000 >/dev/null 2>&1 & echo $! > " + daemon], check=True)
        with open(daemon) as f:
            lines += ["pid %d" % peer.pid, "pid %s" % f.read().strip(), "path %s" % lab.dir, "netns %s" % ns]
    with open(report, "w") as f:
        f.write("\n".join(lines + ["ready"]) + "\n")
    signal.pause()


def ended(pid):
    """Gone, or a zombie nobody reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def left_of(report):
    left = []
    for line in report:
        kind, what = line.split(" ", 1)
        if (kind == "pid" and not ended(int(what))) or (kind == "path" and os.path.exists(what)) or (
                kind == "netns" and os.path.exists("/run/netns/" + what)):
            left.append(line)
    return left


def test_a_killed_test_leaves_nothing_behind():
    for sig in (signal.SIGKILL, signal.SIGTERM):
        with Folder() as folder:
            report = os.path.join(folder, "report")
            holder = peer_processes.start([sys.executable, os.path.abspath(__file__), OXA_CORE, OXA_MKROOT],
                                          env=environment(**{HOLDER_REPORT: report}), stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL)
            try:
                wait_until(lambda: os.path.exists(report) and open(report).read().endswith("ready\n"),
                           "the holder's report", PATIENCE, running=holder)
                held = open(report).read().splitlines()[:-1]
            finally:
                holder.send_signal(sig)  # the holder alone: its peers are in groups of their own
                peer_processes.ended(holder)
            try:
                wait_until(lambda: not left_of(held), "nothing left after " + sig.name, PATIENCE)
            except Failure:
                raise Failure("left after %s: %s" % (sig.name, left_of(held)))


if __name__ == "__main__":
    if os.environ.get(HOLDER_REPORT):
        hold(os.environ[HOLDER_REPORT])
    sys.exit(run_cases(tests_of(globals())))
