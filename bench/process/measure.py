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
    result = {"rss": kib("VmRSS"), "hwm": kib("VmHWM"), "threads": int(values["Threads"])}
    rollup = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if rest.strip().endswith("kB"):
                rollup[key] = int(rest.split()[0])
    result["pss"] = rollup["Pss"]
    result["private"] = rollup["Private_Clean"] + rollup["Private_Dirty"]
    result["shared"] = rollup["Shared_Clean"] + rollup["Shared_Dirty"]
    return result


def task_files(pid, name):
    """The fields of /proc/PID/task/TID/NAME of each of the process's threads (threads
    that end meanwhile are left out)."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
                yield f.read().split()
        except OSError:
            continue


def cpu_times(pid):
    """CPU time of the process's threads so far and their time spent waiting for a CPU
    (run queue), in ms, from each thread's schedstat: on a loaded machine the second
    tells how much of the start-up figure is the machine's."""
    run = wait = 0
    for fields in task_files(pid, "schedstat"):
        run += int(fields[0])
        wait += int(fields[1])
    return run / 1e6, wait / 1e6


def thread_stacks(pid):
    """The stack pointers of the process's threads that sleep in a system call (each
    thread's syscall file): the mappings that hold them are the thread stacks."""
    return [int(fields[-2], 16) for fields in task_files(pid, "syscall")
            if len(fields) >= 3 and fields[0] not in ("running", "-1")]


def breakdown(pid):
    """Resident memory by kind of mapping: each file, the heap, thread stacks, the
    per-thread malloc arenas (64 MiB reservations), other anonymous memory. Rows of
    (name, mappings, size KiB, resident KiB, private KiB, proportional KiB)."""
    maps = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                maps.append({"lo": int(m.group(1), 16), "hi": int(m.group(2), 16), "perm": m.group(3),
                             "name": m.group(4), "f": {}})
                continue
            key, _, rest = line.partition(":")
            if rest.strip().endswith("kB"):
                maps[-1]["f"][key] = int(rest.split()[0])
    pointers = thread_stacks(pid)
    # An arena is a read-write start followed by its reserved, inaccessible rest: the two
    # together are 64 MiB, aligned on 64 MiB.
    arena_starts = set()
    for a, b in zip(maps, maps[1:]):
        if (not a["name"] and not b["name"] and a["perm"] == "rw-p" and b["perm"] == "---p"
                and a["hi"] == b["lo"] and b["hi"] - a["lo"] == 64 << 20):
            arena_starts.add(a["lo"])
    rows = {}
    previous = None
    for m in maps:
        name = m["name"]
        if (not name and m["perm"] == "rw-p" and previous is not None and previous["name"].startswith("/")
                and previous["hi"] == m["lo"]):
            name = previous["name"] + " (zeroed data)"
        previous = m
        if not name:
            if m["perm"] == "---p":
                continue
            if any(m["lo"] <= p < m["hi"] for p in pointers):
                name = "[thread stacks]"
            elif m["lo"] in arena_starts:
                name = "[malloc arenas of threads]"
            else:
                name = "[other anonymous]"
        elif name.startswith("/"):
            name = os.path.basename(name)
        row = rows.setdefault(name, [0, 0, 0, 0, 0])
        row[0] += 1
        row[1] += (m["hi"] - m["lo"]) // 1024
        row[2] += m["f"].get("Rss", 0)
        row[3] += m["f"].get("Private_Clean", 0) + m["f"].get("Private_Dirty", 0)
        row[4] += m["f"].get("Pss", 0)
    return sorted(((k,) + tuple(v) for k, v in rows.items() if v[2] > 0), key=lambda r: -r[3])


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
    # A session of its own (no Ctrl-C of ours reaches it), and SIGTERM when this script ends
    # however it ends, on which run.sh stops the process and cleans up.
    runner = subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "bash", "scripts/run.sh", root], cwd=REPO,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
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
        # Read as the line arrives: a little of the work after the line is in the figure.
        result["cpu_ms"], result["runqueue_ms"] = cpu_times(pid)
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
        result["breakdown"] = breakdown(pid)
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
    ap.add_argument("--breakdown", action="store_true",
                    help="print where the resident memory of the last run lies, signed in with push connected")
    args = ap.parse_args()
    runs = []
    for i in range(args.runs):
        r = one_run(args.idle)
        runs.append(r)
        print("run %d: start %.0f ms (from the fork %.0f ms, modules %d ms, CPU %.0f ms, waiting for a CPU %.0f ms), idle RSS %d KiB %d threads, online RSS %d KiB %d threads, "
              "peak %d KiB" % (i + 1, r["start_ms"], r["fork_ms"], r["modules_ms"], r["cpu_ms"], r["runqueue_ms"], r["idle"]["rss"], r["idle"]["threads"],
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
    row("CPU time of all threads until that line", [r["cpu_ms"] for r in runs], "ms")
    row("time its threads waited for a CPU", [r["runqueue_ms"] for r in runs], "ms")
    row("resident memory, idle, every module started", [r["idle"]["rss"] / 1024 for r in runs], "MiB")
    row("resident memory, signed in, push connected", [r["online"]["rss"] / 1024 for r in runs], "MiB")
    row("of which private, signed in", [r["online"]["private"] / 1024 for r in runs], "MiB")
    row("proportional share (PSS), signed in", [r["online"]["pss"] / 1024 for r in runs], "MiB")
    row("shared pages, signed in", [r["online"]["shared"] / 1024 for r in runs], "MiB")
    row("peak resident memory", [r["online"]["hwm"] / 1024 for r in runs], "MiB")
    row("threads, idle", [r["idle"]["threads"] for r in runs], "")
    row("threads, signed in, push connected", [r["online"]["threads"] for r in runs], "")
    if args.breakdown:
        print("\n| mapping | count | size KiB | resident KiB | private KiB | PSS KiB |")
        print("|---|---|---|---|---|---|")
        total = [0, 0, 0, 0, 0]
        for name, *values in runs[-1]["breakdown"]:
            print("| %s | %s |" % (name, " | ".join(str(v) for v in values)))
            total = [t + v for t, v in zip(total, values)]
        print("| total | %s |" % " | ".join(str(v) for v in total))


if __name__ == "__main__":
    main()
