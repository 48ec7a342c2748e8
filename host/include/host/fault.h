// Fault injection, in the style of SQLite's test harness: a test arms a fault that
// makes the Nth call of one operation fail with a chosen error number, once or from
// then on. The host layer checks its own calls (the processor's system calls by number,
// mounts, reboot, the hardware clock) and the kernel layer checks every file operation
// by name ("open", "read", "write", "pread", "pwrite", "fsync", "rename", "unlink",
// "mkdir", "rmdir", "stat", "ftruncate", ...), so error paths are tested by enumerating
// the points instead of hoping.
//
// Black-box runs arm faults from outside: the environment variable OXA_HOST_FAULTS and
// the file <host root>/run/faults (read at the first check) hold entries separated by
// ';' or new lines, each "op:cmd:nth:errno" or "op:cmd:nth:errno:always":
//   op     an operation name or a system call number ("601")
//   cmd    a command number of that call, or '*' for any
//   nth    1 fails the next matching call, 2 the one after, ...
//   errno  a number or a name (EIO, ENOSPC, EBUSY, EROFS, ENOENT, EACCES, EPERM, EINVAL,
//          ETIMEDOUT, ENXIO, EFAULT, EAGAIN, EINTR, ENOMEM, ENODEV, ENOTDIR, EEXIST)
// Lines starting with '#' are ignored. Error numbers here are this machine's (Linux);
// the kernel layer reports them in the system's numbering like any other failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host::fault {

inline constexpr int kAnyCmd = -1;

// Arms a fault: the nth matching call from now on (1 = the next) fails with err; with
// always set, every matching call after it fails as well.
void arm(std::string_view op, int cmd, uint64_t nth, int err, bool always = false);
void arm(int syscallNumber, int cmd, uint64_t nth, int err, bool always = false);
// Disarms every fault (also those read from the environment and the faults file) and
// resets the counters.
void clear();
// Disarms every fault and arms those of OXA_HOST_FAULTS and the faults file again (the
// file of the current host root).
void reload();
// Parses entries in the OXA_HOST_FAULTS form and arms them; false (nothing armed) when
// an entry is malformed.
bool armFromText(std::string_view text);

// Called before an operation: counts the call and returns the error number to fail
// with, or 0 to go on.
int check(std::string_view op, int cmd = kAnyCmd);
int check(int syscallNumber, int cmd);

// How many injected failures have fired since the last clear().
uint64_t fired();

}  // namespace host::fault
