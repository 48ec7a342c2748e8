#!/usr/bin/python3
"""Companion wakes that get through a forged flood, the service process on a network of
namespaces (as root):

    bench/discovery/flood.py [--build DIR] [--rates 1,5,20] [--phones N] [--gap SECONDS]
                             [--time-scale N] [--cases never,proven,off-subnet]

The host root is made as scripts/run.sh makes it (oxa-mkroot, then platform_peers.py
prepare: registration slot 1 holds the code 12345678), and the console takes its address
from dnsmasq in the LAN's namespace. A flooder there sends wake requests with wrong codes
from forged source addresses (raw IPv4 packets; no host answers for those addresses) at R
datagrams a second of the process's clock: first from every host address of the console's
/24 once, then rotating over all of them, for as long as the case runs. N phones (9 by
default), hosts of the LAN whose addresses are among the forged ones, then send one wake
request each with the right code, GAP seconds apart (20 by default), the first GAP seconds
after the flood's first round; the boot request log counts the wakes. The cases:

  never       phones that never woke the console, at each rate of --rates;
  proven      the phones woke the console once just before the flood, at the highest rate;
  off-subnet  the flood's sources are 600 addresses of 10.79.0.0/16, off the console's
              subnet, rotating; phones that never woke the console; the highest rate.

--time-scale N runs the process's clock N times faster (OXA_HOST_TIME_SCALE) and the flood
and the phones with it, so the same schedule takes 1/N of the time (the kernel's address
resolution keeps its own pace). One line per case: the wakes, the wrong guesses the whole
LAN can have checked in a day (from the gate's constants in wake_gate.h), the real time.

Figures of one run (release build, --time-scale 1, a shared 15-core machine; the service's
processor time during the case in brackets):
  never-proven phones, every LAN address forged: 1/s 9 of 9 (2.1 s in 442 s), 5/s 9 of 9
  (2.1 s in 240 s), 20/s 9 of 9 (3.3 s in 203 s), 25/s 9 of 9, 30/s 5 of 9, 50/s 0 of 9;
  proven phones at 20/s: 9 of 9 (3.0 s in 203 s); new phones under an off-subnet flood at
  20/s: 9 of 9 (1.4 s in 220 s).
The code before the addresses' own allowances, at --time-scale 10: never-proven phones 0 of
9 at 1, 5 and 20/s; proven phones and the off-subnet flood 9 of 9. The service's processor
time at 20/s, --time-scale 10: 4.8 s against 1.7 s before (the neighbour lookups and pings,
at most two lookups and one ping per forged address and minute).
"""
import argparse
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

REPO = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TESTS = os.path.join(REPO, "shell", "oxa_core", "tests")
CLIENT = os.path.join(TESTS, "companion_client.py")
WAKE_GATE = os.path.join(REPO, "shell", "oxa_core", "include", "oxa_core", "wake_gate.h")
PORT = 987
SUBNET = "10.78.0"
OFF_SUBNET = ["10.79.%d.%d" % (1 + i // 250, 1 + i % 250) for i in range(600)]


def wake_payload(code):
    return ("WAKEUP * HTTP/1.1\nclient-type:i\nauth-type:R\nuser-credential:%d\n"
            "device-discovery-protocol-version:00020020\n" % code).encode()


def flooder(console, rate, sources):
    """Runs in the LAN's namespace: forged wake requests to the console at rate a second
    (the process's clock, already scaled by the caller), rotating over the sources; tells
    "round" on standard output once every source has sent one. Runs until killed."""
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    dst = socket.inet_aton(console)
    start = time.monotonic()
    n = 0
    while True:
        src = sources[n % len(sources)]
        payload = wake_payload(1000 + n % 5000)
        udp = struct.pack("!HHHH", 40000, PORT, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(src), dst)
        s.sendto(ip + udp, (console, 0))
        n += 1
        if n == len(sources):
            print("round", flush=True)
        delay = start + n / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def gate_constants():
    """The gate's constants, from its header: {name: number}."""
    values = {}
    with open(WAKE_GATE) as f:
        for m in re.finditer(r"static constexpr \w+ (k\w+) = ([0-9']+);", f.read()):
            values[m.group(1)] = int(m.group(2).replace("'", ""))
    return values


def guess_bound(us):
    """WakeGate::guessBound."""
    k = gate_constants()
    proven = k["kProvenSlots"] * (k["kProvenBurst"] + us // k["kProvenIntervalUs"])
    fresh = k["kSourceSlots"] * (1 + us // k["kGuessMemoryUs"])
    budgets = 2 * k["kGuessBudget"] * (1 + us // k["kGuessWindowUs"])
    neighbours = k["kNeighbourSlots"] * (k["kNeighbourBurst"] + us // k["kNeighbourIntervalUs"])
    off = k["kOffSubnetBurst"] + us // k["kOffSubnetIntervalUs"]
    return proven + fresh + budgets + neighbours + off


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_case(harness, args, kind, rate):
    """One case; the wakes of the phones during the flood, the real time it took and the
    processor time the service used meanwhile."""
    phones = ["%s.%d" % (SUBNET, 20 + i) for i in range(args.phones)]
    scale = args.time_scale
    with harness.Lab() as lab:
        lan, console = lab.ns("l"), lab.ns("c")
        lab.link(console, "eth0", lan, "peer0", SUBNET + ".1/24")
        for phone in phones:
            harness.sh("ip -n %s addr add %s/24 dev peer0" % (lan, phone))
        lab.dnsmasq(lan, "peer0", SUBNET + ".100", SUBNET + ".150", SUBNET + ".1")
        import platform_peers

        def prepare(root):
            platform_peers.prepare(root, harness.TOOLS)

        env = {"OXA_HOST_TIME_SCALE": str(scale)} if scale != 1 else {}
        with harness.Process(env=env, prepare=prepare, root=os.path.join(lab.dir, "root"), netns=console) as p:
            _, line = p.wait_line(lambda l: l.startswith("*** network ready. myaddr: "), "the address")
            address = line.split("myaddr: ")[1].split()[0]
            p.wait_line(lambda l: l.startswith("[TejOxaCore] DeviceDiscovery "), "the DeviceDiscovery row")
            code = str(platform_peers.REGISTRATION_CODE)

            def wake(phone):
                harness.sh("ip netns exec %s python3 %s %s wake i R %s --from %s" % (lan, CLIENT, address, code, phone))

            if kind == "proven":
                for phone in phones:
                    wake(phone)
                harness.wait_until(lambda: len(p.requests()) == len(phones), "the phones' first wakes")
            before = len(p.requests())
            sources = OFF_SUBNET if kind == "off-subnet" else [
                "%s.%d" % (SUBNET, i) for i in range(1, 255) if "%s.%d" % (SUBNET, i) != address]
            flood = subprocess.Popen(["ip", "netns", "exec", lan, sys.executable, os.path.abspath(__file__),
                                      "--flooder", address, str(rate * scale)] + sources,
                                     stdout=subprocess.PIPE, text=True)
            lab.children.append(flood)
            started = time.monotonic()
            cpu = cpu_seconds(p.proc.pid)
            if flood.stdout.readline().strip() != "round":
                raise RuntimeError("the flooder ended")
            lost = []
            for phone in phones:
                time.sleep(args.gap / scale)
                count = len(p.requests())
                wake(phone)
                time.sleep(min(1.0, args.gap / scale / 2))
                if len(p.requests()) == count:
                    why = [l for l in p.output() if l.startswith("[TejDeviceDiscovery] wake request from %s " % phone)]
                    lost.append("%s (%s)" % (phone, why[-1] if why else "no drop line: checked, or not received"))
            wakes = len(p.requests()) - before
            elapsed = time.monotonic() - started
            cpu = cpu_seconds(p.proc.pid) - cpu
            flood.kill()
            flood.wait()
            p.shutdown()
    for line in lost:
        print("  lost: " + line)
    return wakes, elapsed, cpu


def main():
    parser = argparse.ArgumentParser(description="Companion wakes under a forged flood.")
    parser.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    parser.add_argument("--rates", default="1,5,20")
    parser.add_argument("--phones", type=int, default=9)
    parser.add_argument("--gap", type=float, default=20.0)
    parser.add_argument("--time-scale", type=float, default=1.0)
    parser.add_argument("--cases", default="never,proven,off-subnet")
    if len(sys.argv) > 1 and sys.argv[1] == "--flooder":
        flooder(sys.argv[2], float(sys.argv[3]), sys.argv[4:])
        return 0
    args = parser.parse_args()
    # A signal ends the run through the blocks that remove the namespaces and end the peers.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _: sys.exit(128 + n))
    if os.geteuid() != 0:
        print("flood.py: needs root (network namespaces)", file=sys.stderr)
        return 2
    core = os.path.join(args.build, "shell", "oxa_core", "oxa_core")
    mkroot = os.path.join(args.build, "tools", "oxa-mkroot")
    for program in (core, mkroot):
        if not os.access(program, os.X_OK):
            print("flood.py: no %s (build the tree: bash scripts/build.sh %s -DOXA_TESTS=OFF)" % (program, args.build),
                  file=sys.stderr)
            return 2
    # The process tests' harness takes the process and oxa-mkroot from its arguments.
    sys.argv[1:] = [core, mkroot]
    sys.path.insert(0, TESTS)
    import harness

    rates = [float(r) for r in args.rates.split(",")]
    cases = args.cases.split(",")
    day = guess_bound(86_400_000_000)
    print("wrong guesses the whole LAN can have checked in a day: %d" % day)
    for kind in cases:
        for rate in (rates if kind == "never" else [max(rates)]):
            wakes, elapsed, cpu = run_case(harness, args, kind, rate)
            what = {"never": "never-proven phones, every LAN address forged",
                    "proven": "proven phones, every LAN address forged",
                    "off-subnet": "new phones, 600 forged senders off the subnet"}[kind]
            print("%s, %g/s: %d of %d wakes (%.0f s, the service's processor time %.2f s)"
                  % (what, rate, wakes, args.phones, elapsed, cpu), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
