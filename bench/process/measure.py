#!/usr/bin/python3
"""Figures of the whole service process in the virtual network of scripts/run.sh.

Runs `scripts/run.sh ROOT` on a fresh host root (as root: it builds network namespaces),
follows the process's output and reads /proc of the oxa_core process it starts:

  - start-up: from the moment the process executes oxa_core to the line
    "[TejOxaCore] Completed initialization" (the network comes up after that line, so its
    wait is not in the figure); also from the fork of `ip netns exec` (which enters the
    namespace first), and the sum of the per-module "<n> msec" lines;
  - resident memory (VmRSS) and threads once the process is idle with every module started,
    and again after the user is signed in and the push connection is established; the peak
    (VmHWM) at the end;

then shuts the process down with its shutdown signal. Repeats the run RUNS times and prints
the median and the range of each figure.

usage: bench/process/measure.py [--runs N] [--idle SECONDS]
"""
import argparse
import os
import queue
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
TICKS = os.sysconf("SC_CLK_TCK")


def boottime():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def proc_start(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[19]) / TICKS  # field 22: start time in clock ticks since boot


def status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            values[key] = rest.strip()
    kib = lambda k: int(values[k].split()[0])
    return {"rss": kib("VmRSS"), "hwm": kib("VmHWM"), "threads": int(values["Threads"])}


def descendants_named(root_pid, name):
    parent = {}
    comm = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        head, tail = text.rsplit(")", 1)
        comm[int(entry)] = head.split("(", 1)[1]
        parent[int(entry)] = int(tail.split()[1])
    found = []
    for pid, c in comm.items():
        if c != name:
            continue
        p = pid
        while p in parent and p > 1:
            p = parent[p]
            if p == root_pid:
                found.append(pid)
                break
    return found


def one_run(idle_seconds):
    root = tempfile.mkdtemp(prefix="oxa-measure-")
    shutil.rmtree(root)  # run.sh makes the host root itself when it does not exist
    lines = queue.Queue()
    runner = subprocess.Popen(["bash", "scripts/run.sh", root], cwd=REPO, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              start_new_session=True)

    def reader():
        for line in runner.stdout:
            lines.put((boottime(), line.rstrip("\n")))
        lines.put((boottime(), None))

    threading.Thread(target=reader, daemon=True).start()
    # The process starts as `ip netns exec`, which enters the namespace and then executes
    # oxa_core: the start is the moment the process takes its own name, seen by polling.
    exec_seen = []

    def watcher():
        while not exec_seen and runner.poll() is None:
            pids = descendants_named(runner.pid, "oxa_core")
            if pids:
                exec_seen.append((boottime(), pids[0]))
                return
            time.sleep(0.0005)

    threading.Thread(target=watcher, daemon=True).start()
    seen = []

    def wait_for(pattern, timeout):
        end = time.monotonic() + timeout
        for at, line in seen:
            if re.search(pattern, line):
                return at
        while time.monotonic() < end:
            try:
                at, line = lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError("run.sh ended before %r:\n%s" % (pattern, "\n".join(l for _, l in seen[-30:])))
            seen.append((at, line))
            if re.search(pattern, line):
                return at
        raise RuntimeError("no %r within %d s:\n%s" % (pattern, timeout, "\n".join(l for _, l in seen[-30:])))

    result = {}
    try:
        completed = wait_for(r"\[TejOxaCore\] Completed initialization", 300)
        if not exec_seen:
            raise RuntimeError("no oxa_core process seen under run.sh")
        started, pid = exec_seen[0]
        result["start_ms"] = (completed - started) * 1000
        result["fork_ms"] = (completed - proc_start(pid)) * 1000
        result["modules_ms"] = sum(int(m.group(1)) for _, l in seen
                                   for m in [re.match(r"\[TejOxaCore\] \S+ (\d+) msec$", l)] if m)
        time.sleep(idle_seconds)
        result["idle"] = status(pid)
        wait_for(r"SIGNED_IN user", 120)
        wait_for(r"QzPush Established\.", 120)
        time.sleep(idle_seconds)
        result["online"] = status(pid)
        os.kill(pid, signal.SIGUSR2)
        wait_for(r"\[TejOxaCore\] Start shutdown sequence", 60)
        runner.wait(timeout=120)
    finally:
        if runner.poll() is None:
            os.killpg(runner.pid, signal.SIGTERM)
            runner.wait(timeout=60)
        shutil.rmtree(root, ignore_errors=True)
    return result


def main():
    if os.geteuid() != 0:
        sys.exit("measure.py: run as root (the virtual network needs network namespaces)")
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle", type=float, default=5.0, help="seconds to let the process settle before a reading")
    args = ap.parse_args()
    runs = []
    for i in range(args.runs):
        r = one_run(args.idle)
        runs.append(r)
        print("run %d: start %.0f ms (from the fork %.0f ms, modules %d ms), idle RSS %d KiB %d threads, online RSS %d KiB %d threads, "
              "peak %d KiB" % (i + 1, r["start_ms"], r["fork_ms"], r["modules_ms"], r["idle"]["rss"], r["idle"]["threads"],
                               r["online"]["rss"], r["online"]["threads"], r["online"]["hwm"]), flush=True)

    def row(name, values, unit):
        print("| %s | %s | %s - %s |" % (name, fmt(statistics.median(values), unit), fmt(min(values), unit),
                                         fmt(max(values), unit)))

    def fmt(v, unit):
        return "%.0f %s" % (v, unit) if unit != "MiB" else "%.2f MiB" % v

    print("\n%d runs, %d cores, load average %s\n" % (len(runs), os.cpu_count(), " ".join(
        "%.2f" % x for x in os.getloadavg())))
    print("| figure | median | range |")
    print("|---|---|---|")
    row("start to \"Completed initialization\"", [r["start_ms"] for r in runs], "ms")
    row("the same from the fork of `ip netns exec`", [r["fork_ms"] for r in runs], "ms")
    row("sum of the module lines", [r["modules_ms"] for r in runs], "ms")
    row("resident memory, idle, every module started", [r["idle"]["rss"] / 1024 for r in runs], "MiB")
    row("resident memory, signed in, push connected", [r["online"]["rss"] / 1024 for r in runs], "MiB")
    row("peak resident memory", [r["online"]["hwm"] / 1024 for r in runs], "MiB")
    row("threads, idle", [r["idle"]["threads"] for r in runs], "")
    row("threads, signed in, push connected", [r["online"]["threads"] for r in runs], "")


if __name__ == "__main__":
    main()
