"""What every process test shares: its failure, the checks, shell commands, oxa_core run on
a host root made by oxa-mkroot (Process), the namespaces and peers of a network world
(Lab), and the case runner (run_cases).

Every process test takes the path of oxa_core and of oxa-mkroot as its first two
arguments; the tools beside oxa-mkroot (oxa-account, oxa-calist, oxa-registry,
oxa-settings, ...) are found in its folder.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import peer_processes
from child_output import ChildOutput

OXA_CORE, OXA_MKROOT = sys.argv[1:3]
TOOLS = os.path.dirname(OXA_MKROOT)
# Upper bound of a wait (real seconds), unless a test gives its own; only reached when
# broken (or on a crowded sanitizer run).
PATIENCE = 240
# The environment variables of the host layer a test sets itself when it wants them.
HOST_VARIABLES = ("OXA_HOST_FAULTS", "OXA_HOST_TIME_SCALE", "OXA_ENGINE_WORKERS")
# The test world's switch that starts the transfer engine's workers, which the system never
# runs: every road that downloads through the process sets it.
ENGINE_WORKERS = {"OXA_ENGINE_WORKERS": "1"}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def sh(command, check_rc=True):
    """Runs a shell command; returns its output (standard error included)."""
    r = subprocess.run(command, shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check_rc and r.returncode != 0:
        raise Failure("%s -> %d: %s" % (command, r.returncode, r.stdout))
    return r.stdout


def wait_until(predicate, what, patience=PATIENCE, running=None):
    """Waits until predicate holds; with running, fails as soon as that process has ended."""
    deadline = time.monotonic() + patience
    while not predicate():
        check(running is None or running.poll() is None, "process ended while waiting for %s" % what)
        check(time.monotonic() < deadline, "gave up waiting for %s" % what)
        time.sleep(0.05)


def sanitizer_reports(lines):
    return [l for l in lines if "Sanitizer" in l or "runtime error:" in l]


class Process:
    """oxa_core on a host root, its standard output (and error) collected line by line.

        with Process(...) as p:
            p.wait_text(...)
            check(p.shutdown() == 0, ...)

    The host root is a fresh one made by oxa-mkroot in a folder of the process's own, or
    root names where it lies (a lab's folder, which the lab removes): there fresh=False
    runs on it as an earlier run left it. prepare is called with the root before the
    process starts; env changes the process's environment (the host layer's own
    variables of HOST_VARIABLES are dropped unless given); netns runs it inside that
    network namespace. However the block ends, the process is killed if it still runs
    and its own folder is removed."""

    def __init__(self, env=None, prepare=None, root=None, fresh=True, netns=None, patience=PATIENCE):
        self.patience = patience
        self.dir = None
        if root is None:
            self.dir = tempfile.mkdtemp(prefix="oxa-shell-test-")
            peer_processes.remove_at_end(self.dir)
            root = os.path.join(self.dir, "root")
        self.root = root
        try:
            if fresh:
                subprocess.run([OXA_MKROOT, root], check=True, stdout=subprocess.DEVNULL)
            if prepare:
                prepare(root)
            child_env = {k: v for k, v in os.environ.items() if k not in HOST_VARIABLES}
            child_env.update(env or {}, OXA_HOST_ROOT=root)
            argv = [OXA_CORE] if netns is None else ["ip", "netns", "exec", netns, OXA_CORE]
            self.proc = peer_processes.start(argv, env=child_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.STDOUT, text=True)
        except BaseException:
            self._remove_dir()
            raise
        self.out = ChildOutput(self.proc, patience, Failure)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        self.close()
        if kind is not None:
            # The process may have gone wrong before the check that failed.
            reports = sanitizer_reports(self.output())
            if reports:
                print("sanitizer reports of the process:\n" + "\n".join(reports))
        return False

    def close(self):
        """Kills the process if it still runs; removes the process's own folder."""
        peer_processes.stop(self.proc)
        self._remove_dir()

    def _remove_dir(self):
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            peer_processes.removed_by_owner(self.dir)

    # Output.

    def output(self):
        return self.out.output()

    def wait_line(self, predicate, what):
        """Waits until a line satisfies predicate; returns its index and the line."""
        i = self.out.wait_line(predicate, what)
        return i, self.output()[i]

    def wait_text(self, text):
        """Waits for the line text; returns its index."""
        return self.wait_line(lambda line: line == text, repr(text))[0]

    def wait_until(self, predicate, what):
        """Waits until predicate holds while the process runs."""
        wait_until(predicate, what, self.patience, running=self.proc)

    def check_sanitizers(self):
        lines = self.output()
        check(not sanitizer_reports(lines), "sanitizer reports:\n" + "\n".join(lines))

    # Ending.

    def shutdown(self):
        """Sends the shutdown signal and returns the exit code; the output holds no
        sanitizer report."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR2)
        try:
            self.proc.wait(self.patience)
        except subprocess.TimeoutExpired:
            peer_processes.stop(self.proc)
            raise Failure("process did not end after SIGUSR2")
        code = peer_processes.ended(self.proc)
        self.out.join()
        self.check_sanitizers()
        return code

    def kill(self):
        """Ends the process at once (SIGKILL), as a power cut would; the output up to then
        holds no sanitizer report."""
        peer_processes.stop(self.proc)
        self.out.join()
        self.check_sanitizers()

    # The host root.

    def host_file(self, relative):
        """A file under the host root; empty when it is not there."""
        try:
            with open(os.path.join(self.root, relative)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def calls(self):
        """The host layer's device log."""
        return self.host_file("run/devices/calls.log").splitlines()

    def requests(self, stamped=False):
        """The boot requests to the main processor, without their time stamps unless stamped."""
        lines = self.host_file("run/mainsoc/requests.log").splitlines()
        return lines if stamped else [l.split(" ", 1)[1] for l in lines]

    def device_state(self):
        """The host layer's device state: {name: value}."""
        state = {}
        for line in self.host_file("run/devices/state").splitlines():
            name, value = line.split()
            state[name] = int(value)
        return state

    def mounted(self):
        """The partitions' mount points mounted in the process's own mount table."""
        points = set()
        with open("/proc/%d/mountinfo" % self.proc.pid) as f:
            for line in f:
                point = line.split()[4]
                for name in ("user", "oxa_user"):
                    if point == os.path.join(self.root, name):
                        points.add("/" + name)
        return points


class Lab:
    """Network namespaces (named after this test run) and the peers started in them, in a
    folder of the lab's own; leaving the block removes all of them."""

    def __init__(self):
        self.tag = "oxn%d" % os.getpid()
        self.names = []
        self.children = []
        self.dir = tempfile.mkdtemp(prefix="oxa-net-test-")
        peer_processes.remove_at_end(self.dir)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        self.close()
        return False

    def ns(self, role):
        name = "%s%s" % (self.tag, role)
        sh("ip netns add %s" % name)
        peer_processes.delete_netns_at_end(name)
        self.names.append(name)
        sh("ip -n %s link set lo up" % name)
        return name

    def link(self, a, a_if, b, b_if, b_addr=None):
        sh("ip -n %s link add %s type veth peer name %s netns %s" % (a, a_if, b_if, b))
        if b_addr:
            sh("ip -n %s addr add %s dev %s" % (b, b_addr, b_if))
        sh("ip -n %s link set %s up" % (b, b_if))

    def spawn(self, ns, argv, **kwargs):
        """Starts a peer (peer_processes.start) in ns; the lab stops it."""
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        p = peer_processes.start(["ip", "netns", "exec", ns] + argv, **kwargs)
        self.children.append(p)
        return p

    def listening(self, ns, port, what, udp=False):
        """Waits until something listens on port in ns."""
        wait_until(lambda: ":%d " % port in sh("ip netns exec %s ss -ln%s" % (ns, "u" if udp else "t")), what)

    def dnsmasq(self, ns, iface, first, last, router, lease="2m"):
        leases = os.path.join(self.dir, "leases-" + iface)
        self.spawn(ns, ["dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                        "--bind-interfaces", "--interface=" + iface, "--except-interface=lo", "--user=root",
                        "--dhcp-range=%s,%s,255.255.255.0,%s" % (first, last, lease), "--dhcp-option=3," + router,
                        "--dhcp-option=6," + router, "--dhcp-leasefile=" + leases, "--pid-file=",
                        "--dhcp-authoritative", "--address=/router.oxa/" + router])
        self.listening(ns, 67, "dnsmasq on " + iface, udp=True)

    def close(self):
        for p in self.children:
            peer_processes.stop(p)
        for name in self.names:
            sh("ip netns pids %s | xargs -r kill -9" % name, check_rc=False)
            peer_processes.netns_deleted_by_owner(name)
            sh("ip netns del %s" % name, check_rc=False)
        shutil.rmtree(self.dir, ignore_errors=True)
        peer_processes.removed_by_owner(self.dir)


def namespaces_available():
    return not os.environ.get("OXA_TEST_NO_NAMESPACES") and os.geteuid() == 0 and subprocess.run(
        "ip netns list", shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def tests_of(scope):
    """The (name, function) of each test_ function of a module's globals, by name."""
    return [(name, fn) for name, fn in sorted(scope.items()) if name.startswith("test_") and callable(fn)]


def run_cases(cases, lab=False, programs=()):
    """Runs each (name, case) of cases whose name holds OXA_CASE (all without it), telling
    PASS or FAIL of each and the count of both; returns the exit status (1 when a case
    failed or none matched). With lab, each case is called with a Lab of its own, and the
    run is skipped (77) without root and ip netns (or with OXA_TEST_NO_NAMESPACES set); it
    is skipped too without any of programs (a path, or a name on PATH)."""
    for program in programs:
        if not (os.access(program, os.X_OK) if os.sep in program else shutil.which(program)):
            print("skipped: no %s" % os.path.basename(program))
            return 77
    if lab and not namespaces_available():
        print("skipped: needs root and ip netns (or OXA_TEST_NO_NAMESPACES is set)")
        return 77
    only = os.environ.get("OXA_CASE")
    passed = failed = 0
    for name, case in cases:
        if only and only not in name:
            continue
        try:
            if lab:
                with Lab() as world:
                    case(world)
            else:
                case()
            passed += 1
            print("PASS %s" % name)
        except Exception:  # report every case, then fail the run
            failed += 1
            print("FAIL %s" % name)
            traceback.print_exc(file=sys.stdout)
        sys.stdout.flush()
    print("%d passed, %d failed" % (passed, failed))
    if passed + failed == 0:
        print("no case matches OXA_CASE=%r" % only)
        return 1
    return 1 if failed else 0
