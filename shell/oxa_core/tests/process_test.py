#!/usr/bin/env python3
"""The service process run for real: each case makes a fresh host root with oxa-mkroot,
starts oxa_core on it as a child with a sped-up host clock, reads its standard output
line by line and looks at the host layer's device log, device state, boot request log
and the child's own mount table.

    process_test.py OXA_CORE OXA_MKROOT
"""

import os
import re
import sys

from harness import Process, check, run_cases, tests_of

# Virtual seconds per real second: the 31-second idle time and the 60-second report
# pass in a few real seconds.
TIME_SCALE = 10
# Upper bound of every wait for the child (real seconds); only reached when broken.
PATIENCE = 120

ROWS = ["KernelOxaInit", "PowerControl", "TejOxaCoreMain", "RTC", "UserService", "Net", "QorCore", "JSON", "ZOVI",
        "Updater", "AbstractStorage", "OxaCoreMonitor", "DeviceDiscovery", "QzPushReceive"]
TIMING = re.compile(r"^\[TejOxaCore\] (\S+) (\d+) msec$")
CRITICAL = re.compile(r"^\[TejOxaCore\] \*CRITICAL ERROR\* Failed to initialize (\S+) \(0x([0-9a-f]+)\)$")
COMPLETED = "[TejOxaCore] Completed initialization"
# The push dispatcher's answer while the push service is not started.
NO_PUSH_SERVICE = 0x8055a002
SHUTDOWN = "[TejOxaCore] Start shutdown sequence"
# The disk's power-off in the device log: the disk control call's set-power command with 0.
POWER_OFF = re.compile(r"^\d+ 601 \S+ cmd=0 value=0 ret=0$")


def process(env=None, prepare=None):
    """oxa_core on a fresh host root with the sped-up clock (env: further environment)."""
    return Process(env=dict({"OXA_HOST_TIME_SCALE": str(TIME_SCALE)}, **(env or {})), prepare=prepare,
                   patience=PATIENCE)


def namespace_mounts(p):
    """False when the host layer fell back to path redirection (no mount table to read)."""
    return not any("no private mount namespace" in line for line in p.output())


def check_rows(lines, failing=None):
    """The rows start in order, one timing line each; a failing row's critical-error line
    follows its timing line among the shell's own lines. Returns the rows' failure codes.
    A root made by oxa-mkroot holds every registry value a unit holds from the factory, so
    every row starts on it, the network-platform core included (it reaches no server at
    start). Where that core fails (failing names "QorCore"), "ZOVI" fails too, after the
    engine has started: the remote-download receiver finds no push service to register
    with (unless the case expects the engine's own failure)."""
    failing = list(failing or [])
    platform_failed = "QorCore" in failing
    check(platform_failed == ("[TejQorCore] tejQorCoreInit() Failed to init QorCore" in lines),
          "the network-platform core's failure line %s" % ("missing" if platform_failed else "present"))
    receiver_refused = platform_failed and "ZOVI" not in failing
    if receiver_refused:
        failing.append("ZOVI")
        check("[TejOxaCore] tejZoviRegisterPushNotificationCallback: 0x%x" % NO_PUSH_SERVICE in lines,
              "the remote-download receiver's failure line")
    timed = [(i, m.group(1)) for i, m in ((i, TIMING.match(l)) for i, l in enumerate(lines)) if m]
    check([name for _, name in timed] == ROWS, "rows started: %s" % [name for _, name in timed])
    # The storage row tells its manager's initialisation once, just before its timing line.
    storage = [l for l in lines if l.startswith("[TejOxaCore] AbstractStorage ")]
    check(storage == ["[TejOxaCore] AbstractStorage Initialize: 0x0"] + [l for l in storage if TIMING.match(l)]
          and len(storage) == 2, "storage row lines: %s" % storage)
    failures = {}
    for i, line in enumerate(lines):
        m = CRITICAL.match(line)
        if m:
            # Other threads' lines may come between; the entry's own lines may not.
            own = [l for l in lines[:i] if l.startswith("[TejOxaCore] ")]
            check(own and TIMING.match(own[-1]) and TIMING.match(own[-1]).group(1) == m.group(1),
                  "critical-error line not right after its row's timing line: %r" % line)
            failures[m.group(1)] = int(m.group(2), 16)
    check(set(failures) == set(failing), "failing rows: %s" % failures)
    check(not receiver_refused or failures["ZOVI"] == NO_PUSH_SERVICE, "ZOVI failure 0x%x" % failures.get("ZOVI", 0))
    return failures


# The prefixes of the lines the main thread prints from the end of its loop on: the shell,
# the disk's power control and the shutdown call. Other threads (the network controller
# refused in the machine's own namespace, the push receiver) print among them at any
# moment, so the sequence is read through these prefixes, never by adjacency.
MAIN_THREAD = ("[TejOxaCore] ", "[TejPowerControl]", "[oxa shutdown] ")


def main_thread_lines(lines):
    return [l for l in lines if l.startswith(MAIN_THREAD)]


def check_one_boot_request(p):
    requests = p.requests(stamped=True)
    check(len(requests) == 1, "boot requests: %s" % requests)
    check(re.match(r"^\d+ mode=1 cause=0x0 len=0 data=$", requests[0]), "boot request: %r" % requests[0])


def test_start_up_idle_unmount_and_report():
    with process() as p:
        done = p.wait_text(COMPLETED)
        lines = p.output()[:done + 1]
        check_rows(lines)
        check(lines.index("[TejPowerControl] TejOxaCoreMain acquires HDD (refCount 1)") <
              lines.index("[TejPowerControl] TejOxaCoreMain releases HDD (refCount 0)") < done,
              "the start-up's disk reference is not held around the later rows")

        # 31 s of uptime without a reference: both partitions unmounted, the disk off.
        p.wait_until(lambda: any(POWER_OFF.match(c) for c in p.calls()), "the disk's power-off")
        state = p.device_state()
        check(state.get("hdd.power") == 0, "disk power word after the idle time: %s" % state)
        if namespace_mounts(p):
            p.wait_until(lambda: not p.mounted(), "the partitions to be unmounted")
        # No step fails on a fresh root, the network-platform core's included (it reaches
        # no server at start); without the transfer engine's row the update task manager
        # could not start.
        engine = "ZOVI" in ROWS
        failed = [l for l in p.output() if "failed" in l and (engine or l != "[ERROR]TaskManager::Initialize() failed")]
        check(not failed, "a failed step: %s" % p.output())

        # The status report at 60 s of uptime tells no reference is held.
        at, _ = p.wait_line(lambda l: l.startswith("[TejPowerControl] Periodic Status Report: "), "status report")
        p.wait_line(lambda l: l.startswith("[TejPowerControl]  HDD Mounting: "), "the report's disk line")
        # Other threads may print between the report's lines (the host layer refusing the
        # network controller in this namespace): take the report's own lines.
        report = p.output()[at:at + 1] + [l for l in p.output()[at + 1:] if l.startswith("[TejPowerControl]  ")][:2]
        check(report[1:] == ["[TejPowerControl]  USB Charging: off", "[TejPowerControl]  HDD Mounting: off"],
              "report: %s" % report)

        code = p.shutdown()
        check(code == 0, "exit code %s" % code)
        check(SHUTDOWN in p.output(), "no shutdown line")
        check_one_boot_request(p)


def test_shutdown_signal_keeps_the_disk():
    with process() as p:
        p.wait_text(COMPLETED)
        if namespace_mounts(p):
            check(p.mounted() == {"/user", "/oxa_user"}, "mounted after start-up: %s" % p.mounted())
        calls_before = len(p.calls())
        code = p.shutdown()
        check(code == 0, "exit code %s" % code)
        lines = p.output()
        after = main_thread_lines(lines[lines.index(SHUTDOWN) + 1:])
        # Nothing of the disk's release between the shutdown line and the boot request.
        check(after[:1] == ["[oxa shutdown] boot MainSoC. (cause 0x0, data 0x00000000 0 byte)"],
              "after the shutdown line: %s" % lines[lines.index(SHUTDOWN):])
        check(not any(POWER_OFF.match(c) for c in p.calls()), "the disk was powered off: %s" % p.calls())
        check(not any(" 601 " in c for c in p.calls()[calls_before:]), "disk calls after the signal")
        check(p.device_state().get("hdd.power") == 1, "disk power word: %s" % p.device_state())
        check_one_boot_request(p)


def test_signal_during_start_up_ends_the_loop_at_its_first_wait():
    with process() as p:
        # The signal is blocked before the first row starts: send it while the rows run.
        p.wait_line(lambda l: (TIMING.match(l) or CRITICAL.match(l)) is not None, "first row")
        code = p.shutdown()
        check(code == 0, "exit code %s" % code)
        lines = p.output()
        check_rows(lines)
        done = lines.index(COMPLETED)
        after = main_thread_lines(lines[done + 1:])
        check(after[:1] == [SHUTDOWN], "not shut down at the first wait: %s" % lines[done:])
        check(not any(POWER_OFF.match(c) for c in p.calls()), "the disk was powered off")
        check_one_boot_request(p)


def test_failing_row_is_logged_and_the_next_row_starts():
    # The clock utility's thread cannot be created (EAGAIN, 35 in the system's numbering).
    with process(env={"OXA_HOST_FAULTS": "pthread_create:*:1:EAGAIN"}) as p:
        done = p.wait_text(COMPLETED)
        lines = p.output()[:done + 1]
        failures = check_rows(lines, failing=["RTC"])
        check(failures["RTC"] == 0x80020023, "RTC failure 0x%x" % failures["RTC"])
        code = p.shutdown()
        check(code == 0, "exit code %s" % code)
        check_one_boot_request(p)


def test_unreadable_registry_still_runs_every_row():
    def drop_registry(root):
        os.remove(os.path.join(root, "dev/da0x13.crypt/settings/system.oxa"))

    with process(prepare=drop_registry) as p:
        done = p.wait_text(COMPLETED)
        # Without the network environment the network-platform core cannot start.
        check_rows(p.output()[:done + 1], failing=["QorCore"])
        code = p.shutdown()
        check(code == 0, "exit code %s" % code)
        check_one_boot_request(p)


if __name__ == "__main__":
    sys.exit(run_cases(tests_of(globals())))
