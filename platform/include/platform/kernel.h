// The kernel system-interface layer: one flat function per system operation, so that
// every module sees one error scheme. A negative result is a platform result code
// (0x80020000 plus the system error number in the FreeBSD numbering, see
// platform_errors.h); zero or a positive value is the system's own result.
//
// System paths are the system's own ("/user/...", "/system_tmp/..."); the layer maps
// them to this machine's files. Flags, modes and record layouts are those of the
// headers the caller compiles against (<fcntl.h>, <sys/mman.h>, <sys/stat.h>, ...).
// Sleeps and clocks run on the host clock, so tests can drive them.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform_errors.h"

// Clock ids accepted by tejKernelClockGettime and tejKernelClockGetres, besides the
// host's own CLOCK_REALTIME, CLOCK_MONOTONIC and their coarse and raw variants.
// The uptime clock counts from the processor's start.
inline constexpr clockid_t TEJ_KERNEL_CLOCK_UPTIME = CLOCK_BOOTTIME;

// Version word of this build (bits 31..24, 23..12 and 11..0 are the three fields).
inline constexpr uint32_t TEJ_KERNEL_BUILD_SW_VERSION = 0x01500000u;
// Registry key holding the system software version.
inline constexpr uint32_t TEJ_KERNEL_REG_KEY_SW_VERSION = 0xec5ae324u;

// Prefix of the system's IPC paths and the longest name kept after it.
inline constexpr const char* TEJ_KERNEL_IPC_PREFIX = "/system_tmp/";
inline constexpr size_t TEJ_KERNEL_IPC_NAME_MAX = 31;
// Smallest output buffer of tejKernelGetIpcPath.
inline constexpr size_t TEJ_KERNEL_IPC_PATH_SIZE = 44;

// Filled by tejKernelGetSystemSwVersion. The caller sets size to sizeof the record (36).
struct TejKernelVersionRecord {
  uint32_t size;
  char text[28];     // "%2x.%03x.%03x" of the three fields, NUL-terminated
  uint32_t version;  // the build's version word
};
static_assert(sizeof(TejKernelVersionRecord) == 36);

// 0 for 0, else 0x80020000 + errorNumber (a FreeBSD error number).
int32_t error2tej(int errorNumber);
// The same conversion, for other modules that keep error numbers.
int32_t tejKernelError(int errorNumber);

// Files.
int32_t tejKernelOpen(const char* path, int flags, int mode);
int32_t tejKernelClose(int fd);
int32_t tejKernelRead(int fd, void* buf, size_t size);
int32_t tejKernelWrite(int fd, const void* buf, size_t size);
int32_t tejKernelReadv(int fd, const struct iovec* iov, int count);
int32_t tejKernelWritev(int fd, const struct iovec* iov, int count);
int32_t tejKernelPread(int fd, void* buf, size_t size, int64_t offset);
int32_t tejKernelPwrite(int fd, const void* buf, size_t size, int64_t offset);
int32_t tejKernelPreadv(int fd, const struct iovec* iov, int count, int64_t offset);
int32_t tejKernelPwritev(int fd, const struct iovec* iov, int count, int64_t offset);
int64_t tejKernelLseek(int fd, int64_t offset, int whence);
int32_t tejKernelUnlink(const char* path);
int32_t tejKernelRmdir(const char* path);
int32_t tejKernelMkdir(const char* path, uint16_t mode);
int32_t tejKernelChmod(const char* path, uint16_t mode);
int32_t tejKernelFchmod(int fd, uint16_t mode);
int32_t tejKernelRename(const char* from, const char* to);
int32_t tejKernelSync();
int32_t tejKernelFsync(int fd);
int32_t tejKernelFcntl(int fd, int command, int argument);
int32_t tejKernelFlock(int fd, int operation);
int32_t tejKernelUtimes(const char* path, const struct timeval times[2]);
int32_t tejKernelFutimes(int fd, const struct timeval times[2]);
int32_t tejKernelStat(const char* path, struct stat* st);
int32_t tejKernelFstat(int fd, struct stat* st);
int32_t tejKernelGetdirentries(int fd, char* buf, size_t size, off_t* base);
int32_t tejKernelGetdents(int fd, char* buf, size_t size);
int32_t tejKernelTruncate(const char* path, int64_t length);
int32_t tejKernelFtruncate(int fd, int64_t length);

// Memory.
int32_t tejKernelMmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset, void** mapped);
int32_t tejKernelMunmap(void* addr, size_t length);
int32_t tejKernelMlock(const void* addr, size_t length);
int32_t tejKernelMunlock(const void* addr, size_t length);
int32_t tejKernelMprotect(void* addr, size_t length, int prot);
int32_t tejKernelMsync(void* addr, size_t length, int flags);
int32_t tejKernelMlockall(int flags);
int32_t tejKernelMunlockall();

// Sleeps and clocks.
// Returns the seconds not slept (always 0 here); no error conversion.
unsigned int tejKernelSleep(unsigned int seconds);
int32_t tejKernelUsleep(uint32_t microseconds);
int32_t tejKernelNanosleep(const struct timespec* request, struct timespec* remainder);
int32_t tejKernelClockGetres(clockid_t clock, struct timespec* res);
int32_t tejKernelClockGettime(clockid_t clock, struct timespec* ts);
// A null record gives TEJ_KERNEL_ERROR_EFAULT without a system call.
int32_t tejKernelGettimeofday(struct timeval* tv);
// The kernel's time-zone record (minutes west of UTC and the daylight-saving type).
int32_t tejKernelGettimezone(struct timezone* tz);
// Sets the real-time clock and/or the time-zone record (either may be null). Only the
// system's own clock moves; this machine's clock is never touched.
int32_t tejKernelSettimeofday(const struct timeval* tv, const struct timezone* tz);

// Reboot or power off this processor (FreeBSD reboot flags: 0 reboot, 0x4008 halt and
// power off). Does not return on success.
int32_t tejKernelReboot(int flags);

// Writes "/system_tmp/" and the name (at most 31 characters of it) into out, which
// holds at least TEJ_KERNEL_IPC_PATH_SIZE bytes.
int32_t tejKernelGetIpcPath(const char* name, char* out);
// Names the process (at most 19 characters are kept).
int32_t tejKernelSetProcessName(const char* name);
// Fills the record with the build's version word and its text; fails when the
// registry cannot be read.
int32_t tejKernelGetSystemSwVersion(TejKernelVersionRecord* record);
// Starts the registry (first row of the module table).
int32_t tejKernelOxaInit();
