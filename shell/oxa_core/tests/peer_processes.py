"""What a process test starts beside itself (oxa_core, the servers, the clients) and what it
leaves on this machine (temporary folders, network namespaces) ends with it, however it
ends: the end of the block, a failed check, SIGTERM from a time-out, Ctrl-C, SIGKILL. The
same as the C++ tests' host/peers.h, with the same janitor (host/src/peer_janitor.sh).

A peer (start) runs in a process group of its own and gets the death signal when this
program's thread that started it ends (setpriv --pdeathsig). Beside that, the first
registration starts the janitor: a shell in a session of its own whose standard input is a
pipe only this program holds; when the pipe ends, the janitor kills the peers' groups still
registered, the processes left in the registered namespaces, deletes those namespaces and
removes the registered paths.
"""

import os
import signal
import subprocess
import threading

JANITOR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "host",
                                        "src", "peer_janitor.sh"))

_lock = threading.Lock()
_janitor = []  # the pipe to the janitor, once started (empty: not tried; [None]: could not start)
_netns = {}    # registered namespaces: name -> "name inode"


def _tell(line):
    with _lock:
        if not _janitor:
            try:
                # setsid --fork: the janitor is no child of this program (whatever ends the
                # program's tree of processes does not end it) and in a session of its own.
                p = subprocess.Popen(["setsid", "--fork", "/bin/sh", JANITOR], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                pipe = p.stdin
                p.wait()  # setsid itself; the janitor runs on with the pipe
                _janitor.append(pipe)
            except OSError:
                _janitor.append(None)
        pipe = _janitor[0]
        if pipe is None:
            return
        try:
            os.write(pipe.fileno(), (line + "\n").encode())
        except OSError:  # the janitor is gone: what is left stays after a crash
            pass


def start(argv, death_signal="KILL", **kwargs):
    """subprocess.Popen of argv as a peer; stop it with stop()."""
    p = subprocess.Popen(["setpriv", "--pdeathsig", death_signal] + list(argv), process_group=0, **kwargs)
    _tell("+group %d" % p.pid)
    return p


def stop(p, sig=signal.SIGKILL):
    """Ends the peer's process group with sig, waits for the peer, kills what is left of its
    group; the peer's exit code."""
    if p.returncode is None:
        try:
            os.killpg(p.pid, sig)
        except ProcessLookupError:
            pass
    return ended(p)


def ended(p):
    """Waits for a peer that ends by itself (or was signalled), kills what is left of its
    group; its exit code. Until the peer is reaped its pid names no other group."""
    if p.returncode is None:
        os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
    code = p.wait()
    _tell("-group %d" % p.pid)
    return code


def remove_at_end(path):
    """A path removed when this program ends, unless it said it removed it itself."""
    _tell("+path " + path)


def removed_by_owner(path):
    _tell("-path " + path)


def delete_netns_at_end(name):
    """A namespace made with "ip netns add": when this program ends, the processes in it are
    killed and it is deleted, unless it said it deleted it itself."""
    try:
        entry = "%s %d" % (name, os.stat("/run/netns/" + name).st_ino)
    except OSError:
        return
    _netns[name] = entry
    _tell("+netns " + entry)


def netns_deleted_by_owner(name):
    entry = _netns.pop(name, None)
    if entry:
        _tell("-netns " + entry)
