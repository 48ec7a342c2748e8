// The kernel system-interface layer: each wrapper calls one system operation on the
// mapped path and turns a failure into 0x80020000 plus the FreeBSD error number.
#include "platform/kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "host/clock.h"
#include "host/devices.h"
#include "host/durable_io.h"
#include "host/errno_map.h"
#include "host/fault.h"
#include "host/path.h"
#include "host/system.h"
#include "host/threads.h"
#include "platform/registry.h"

namespace {

// The platform code of the calling thread's last error.
int32_t lastError() { return error2tej(host::lastBsdErrno()); }

// The platform code of an injected fault for the file operation, or 0.
int32_t injected(const char* op) {
  // The check yields a host errno, so it passes through toBsdErrno first. Callers test this before
  // the real call, so an injected fault leaves the file or mapping untouched.
  int err = host::fault::check(op);
  return err == 0 ? 0 : error2tej(host::toBsdErrno(err));
}

// For calls whose non-negative return carries meaning, such as a byte count or a descriptor. It
// must wrap the call directly, because lastError reads the error state the call has just left.
int32_t result(long rc) { return rc < 0 ? lastError() : static_cast<int32_t>(rc); }

// For calls that report only success or failure, so no positive value ever reaches the caller.
int32_t zeroOrError(int rc) { return rc != 0 ? lastError() : 0; }

// The platform code of a host file call's result (a negative FreeBSD error number), or
// the result itself.
int32_t fromHost(int64_t rc) { return rc < 0 ? error2tej(static_cast<int>(-rc)) : static_cast<int32_t>(rc); }

// Returns a temporary string. Callers take c_str() inside the system call's own expression, which
// keeps the buffer alive until that call returns.
std::string mapped(const char* path) { return host::map(path); }

// Uptime, monotonic and real-time clocks of the host, by clock id: 0, 22 (EINVAL) for an
// unknown clock, or 84 (EOVERFLOW) for a time that time_t cannot hold (past 2038 where it
// has 32 bits) rather than a wrapped one.
int readClock(clockid_t clock, struct timespec* ts) {
  int64_t us = 0;
  switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
      us = host::clock::realtimeUs();
      break;
    // These four ids read the same host counter, so CLOCK_BOOTTIME gives no different time from
    // CLOCK_MONOTONIC here.
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
      us = static_cast<int64_t>(host::clock::monotonicUs());
      break;
    default:
      return 22;
  }
  int64_t sec = us / 1000000;
  int64_t rem = us % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which
  // tv_nsec may not hold. For us = -1500000, sec is -1 and rem is -500000; the adjustment gives
  // sec -2 and rem 500000, the same instant.
  if (rem < 0) {
    rem += 1000000;
    --sec;
  }
  // Tested on the 64-bit value before narrowing, and before ts is written, so a failed read leaves
  // the caller's record unchanged.
  if (sec > std::numeric_limits<time_t>::max() || sec < std::numeric_limits<time_t>::min()) return 84;
  ts->tv_sec = static_cast<time_t>(sec);
  ts->tv_nsec = static_cast<long>(rem * 1000);
  return 0;
}

}  // namespace

// Zero stays zero, so callers can pass a step's result straight through. The sum is done unsigned
// because the base lies above INT32_MAX; error 22 gives 0x80020016, which is negative as an
// int32_t.
int32_t error2tej(int errorNumber) {
  if (errorNumber == 0) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(TEJ_KERNEL_ERROR_BASE) + static_cast<uint32_t>(errorNumber));
}

int32_t tejKernelError(int errorNumber) { return error2tej(errorNumber); }

// The host::dio calls return the negative error number themselves, so fromHost decodes the return
// value and errno is not consulted. The path is handed on as given, whereas chmod and utimes call
// mapped() first.
int32_t tejKernelOpen(const char* path, int flags, int mode) { return fromHost(host::dio::open(path, flags, mode)); }

int32_t tejKernelClose(int fd) { return fromHost(host::dio::close(fd)); }

int32_t tejKernelRead(int fd, void* buf, size_t size) { return fromHost(host::dio::read(fd, buf, size)); }

int32_t tejKernelWrite(int fd, const void* buf, size_t size) { return fromHost(host::dio::write(fd, buf, size)); }

int32_t tejKernelReadv(int fd, const struct iovec* iov, int count) { return fromHost(host::dio::readv(fd, iov, count)); }

int32_t tejKernelWritev(int fd, const struct iovec* iov, int count) {
  return fromHost(host::dio::writev(fd, iov, count));
}

int32_t tejKernelPread(int fd, void* buf, size_t size, int64_t offset) {
  return fromHost(host::dio::pread(fd, buf, size, offset));
}

int32_t tejKernelPwrite(int fd, const void* buf, size_t size, int64_t offset) {
  return fromHost(host::dio::pwrite(fd, buf, size, offset));
}

int32_t tejKernelPreadv(int fd, const struct iovec* iov, int count, int64_t offset) {
  return fromHost(host::dio::preadv(fd, iov, count, offset));
}

int32_t tejKernelPwritev(int fd, const struct iovec* iov, int count, int64_t offset) {
  return fromHost(host::dio::pwritev(fd, iov, count, offset));
}

int64_t tejKernelLseek(int fd, int64_t offset, int whence) {
  const int64_t pos = host::dio::lseek(fd, offset, whence);
  // Only a failure goes through the 32-bit fromHost; a position is returned whole, since 3 GiB
  // (3221225472) would turn negative in an int32_t. Widening the error code extends its sign, so
  // callers can still test for a value below zero.
  return pos < 0 ? static_cast<int64_t>(fromHost(pos)) : pos;
}

int32_t tejKernelUnlink(const char* path) { return fromHost(host::dio::unlink(path)); }

int32_t tejKernelRmdir(const char* path) { return fromHost(host::dio::rmdir(path)); }

int32_t tejKernelMkdir(const char* path, uint16_t mode) { return fromHost(host::dio::mkdir(path, mode)); }

int32_t tejKernelChmod(const char* path, uint16_t mode) {
  if (int32_t e = injected("chmod")) return e;
  return zeroOrError(::chmod(mapped(path).c_str(), mode));
}

int32_t tejKernelFchmod(int fd, uint16_t mode) {
  if (int32_t e = injected("fchmod")) return e;
  return zeroOrError(::fchmod(fd, mode));
}

int32_t tejKernelRename(const char* from, const char* to) { return fromHost(host::dio::rename(from, to)); }

// Flushes the file system holding the system's files (the host root's), not every file
// system of this machine. Like sync(2) it reports no failure.
int32_t tejKernelSync() {
  (void)host::dio::syncAll();
  return 0;
}

int32_t tejKernelFsync(int fd) { return fromHost(host::dio::fsync(fd)); }

// Uses result rather than zeroOrError because some commands answer with a value: F_GETFL returns
// flags and F_DUPFD a new descriptor.
int32_t tejKernelFcntl(int fd, int command, int argument) {
  if (int32_t e = injected("fcntl")) return e;
  return result(::fcntl(fd, command, argument));
}

int32_t tejKernelFlock(int fd, int operation) {
  if (int32_t e = injected("flock")) return e;
  return zeroOrError(::flock(fd, operation));
}

// A null times array sets both timestamps to the current time, as in utimes(2).
int32_t tejKernelUtimes(const char* path, const struct timeval times[2]) {
  if (int32_t e = injected("utimes")) return e;
  return zeroOrError(::utimes(mapped(path).c_str(), times));
}

int32_t tejKernelFutimes(int fd, const struct timeval times[2]) {
  if (int32_t e = injected("futimes")) return e;
  return zeroOrError(::futimes(fd, times));
}

int32_t tejKernelStat(const char* path, struct stat* st) { return fromHost(host::dio::stat(path, st)); }

int32_t tejKernelFstat(int fd, struct stat* st) { return fromHost(host::dio::fstat(fd, st)); }

// A positive result is the number of bytes of directory records placed in buf, and 0 means the end
// of the directory.
int32_t tejKernelGetdirentries(int fd, char* buf, size_t size, off_t* base) {
  if (int32_t e = injected("getdirentries")) return e;
  return result(::getdirentries(fd, buf, size, base));
}

int32_t tejKernelGetdents(int fd, char* buf, size_t size) {
  if (int32_t e = injected("getdents")) return e;
  return result(::getdents64(fd, buf, size));
}

int32_t tejKernelTruncate(const char* path, int64_t length) { return fromHost(host::dio::truncate(path, length)); }

int32_t tejKernelFtruncate(int fd, int64_t length) { return fromHost(host::dio::ftruncate(fd, length)); }

// The address travels through the out parameter because the 32-bit return value carries only the
// status. Inside this function the parameter hides the mapped() path helper.
int32_t tejKernelMmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset, void** mapped) {
  if (int32_t e = injected("mmap")) return e;
  void* p = ::mmap(addr, length, prot, flags, fd, static_cast<off_t>(offset));
  // Failure is MAP_FAILED, which is not a null pointer. *mapped is written only after this test,
  // so it keeps its old value on failure.
  if (p == MAP_FAILED) return lastError();
  if (mapped != nullptr) *mapped = p;
  return 0;
}

int32_t tejKernelMunmap(void* addr, size_t length) { return zeroOrError(::munmap(addr, length)); }
int32_t tejKernelMlock(const void* addr, size_t length) { return zeroOrError(::mlock(addr, length)); }
int32_t tejKernelMunlock(const void* addr, size_t length) { return zeroOrError(::munlock(addr, length)); }
int32_t tejKernelMprotect(void* addr, size_t length, int prot) { return zeroOrError(::mprotect(addr, length, prot)); }
int32_t tejKernelMsync(void* addr, size_t length, int flags) { return zeroOrError(::msync(addr, length, flags)); }
int32_t tejKernelMlockall(int flags) { return zeroOrError(::mlockall(flags)); }
int32_t tejKernelMunlockall() { return zeroOrError(::munlockall()); }

unsigned int tejKernelSleep(unsigned int seconds) {
  // Widened before multiplying: 4295 seconds is already 4295000000 microseconds, more than 32 bits
  // hold.
  host::clock::sleepUs(static_cast<uint64_t>(seconds) * 1000000ull);
  return 0;
}

int32_t tejKernelUsleep(uint32_t microseconds) {
  host::clock::sleepUs(microseconds);
  return 0;
}

int32_t tejKernelNanosleep(const struct timespec* request, struct timespec* remainder) {
  if (request == nullptr) return error2tej(14);
  // Must precede the conversion below, where a negative tv_sec cast to unsigned would become an
  // enormous sleep.
  if (request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= 1000000000L) return error2tej(22);
  // Round up so a sleep never ends before the time asked.
  uint64_t us = static_cast<uint64_t>(request->tv_sec) * 1000000ull + (static_cast<uint64_t>(request->tv_nsec) + 999) / 1000;
  // For example, tv_nsec = 1500 gives (1500 + 999) / 1000 = 2 microseconds, and tv_nsec = 1 gives
  // 1.
  host::clock::sleepUs(us);
  if (remainder != nullptr) {
    remainder->tv_sec = 0;
    remainder->tv_nsec = 0;
  }
  return 0;
}

int32_t tejKernelClockGetres(clockid_t clock, struct timespec* res) {
  struct timespec probe{};
  // Only an unknown clock is refused. Error 84 is let through because the resolution is still
  // valid when the current time does not fit time_t. The probe's reading is discarded.
  if (readClock(clock, &probe) == 22) return error2tej(22);
  if (res != nullptr) {
    res->tv_sec = 0;
    res->tv_nsec = 1000;  // the host clocks count microseconds
  }
  return 0;
}

int32_t tejKernelClockGettime(clockid_t clock, struct timespec* ts) {
  if (ts == nullptr) return error2tej(14);
  if (const int err = readClock(clock, ts); err != 0) return error2tej(err);
  return 0;
}

int32_t tejKernelGettimeofday(struct timeval* tv) {
  if (tv == nullptr) return error2tej(14);
  struct timespec ts{};
  if (const int err = readClock(CLOCK_REALTIME, &ts); err != 0) return error2tej(err);
  tv->tv_sec = ts.tv_sec;
  // Exact, since readClock builds tv_nsec as a multiple of 1000.
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

int32_t tejKernelGettimezone(struct timezone* tz) {
  if (tz == nullptr) return 0;  // gettimeofday with neither record
  host::Timezone t = host::timezone();
  tz->tz_minuteswest = t.minutesWest;
  tz->tz_dsttime = t.dstTime;
  return 0;
}

// Either pointer may be null, and that part is then left alone. The microseconds are checked
// before anything is set, so a rejected call changes neither the clock nor the time zone.
int32_t tejKernelSettimeofday(const struct timeval* tv, const struct timezone* tz) {
  if (tv != nullptr) {
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000) return error2tej(22);
    host::clock::setRealtimeUs(static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec);
  }
  if (tz != nullptr) host::setTimezone(host::Timezone{tz->tz_minuteswest, tz->tz_dsttime});
  return 0;
}

int32_t tejKernelReboot(int flags) {
  if (host::devices::reboot(flags, 0) != 0) return lastError();
  return 0;
}

// The caller's buffer must hold the prefix, up to TEJ_KERNEL_IPC_NAME_MAX bytes of name and the
// NUL; no size is passed to check this. A longer name is cut at the limit, and strnlen reads no
// further than that.
int32_t tejKernelGetIpcPath(const char* name, char* out) {
  if (name == nullptr || out == nullptr) return error2tej(22);
  const size_t prefix = std::strlen(TEJ_KERNEL_IPC_PREFIX);
  std::memcpy(out, TEJ_KERNEL_IPC_PREFIX, prefix);
  const size_t n = strnlen(name, TEJ_KERNEL_IPC_NAME_MAX);
  std::memcpy(out + prefix, name, n);
  out[prefix + n] = '\0';
  return 0;
}

int32_t tejKernelSetProcessName(const char* name) {
  if (name == nullptr) return error2tej(14);
  // The error comes back as a host errno in the return value, so it is converted here instead of
  // through lastError.
  int err = host::threads::setProcessName(name);
  return err == 0 ? 0 : error2tej(host::toBsdErrno(err));
}

int32_t tejKernelGetSystemSwVersion(TejKernelVersionRecord* record) {
  if (record == nullptr) return error2tej(22);
  int32_t value = 0;
  // The value read is not used: the read only requires that the registry is loaded and holds this
  // key as an integer. Otherwise the call fails with error 6 and the record is untouched.
  if (tejRegMgrGetInt(TEJ_KERNEL_REG_KEY_SW_VERSION, &value) != 0) return error2tej(6);
  const uint32_t v = TEJ_KERNEL_BUILD_SW_VERSION;
  record->version = v;
  std::memset(record->text, 0, sizeof record->text);
  // Splits the word into 8, 12 and 12 bits, in hexadecimal: 0x12345678 prints as "12.345.678". A
  // top byte below 0x10 is padded with a space, so 0x09000000 prints as " 9.000.000".
  std::snprintf(record->text, sizeof record->text, "%2x.%03x.%03x", (v >> 24) & 0xffu, (v >> 12) & 0xfffu,
                v & 0xfffu);
  return 0;
}

// tejRegMgrModuleStart returns 0 even when the database fails to load, and keeps the failure in
// its own state. Success here therefore does not mean the settings are readable; a failed load
// shows up in later reads, such as the one in tejKernelGetSystemSwVersion. Each call clears the
// tables and loads again, so it must not overlap with registry reads.
int32_t tejKernelOxaInit() { return tejRegMgrModuleStart() == 0 ? 0 : error2tej(5); }
