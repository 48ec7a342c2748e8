// The one seam of the system's file calls: the kernel layer's file wrappers, the
// framework's local files, the registry loader and the stores that must survive a crash
// or a power cut (the transfer engine's parameter and history stores and its file
// utilities) all open, read, write, sync and close through it.
//
// Every call maps its path below the host root, checks host::fault by operation name
// like the kernel layer, and reports a failure as the negative FreeBSD error number.
// Flags and modes are those of <fcntl.h> and <sys/stat.h>.
//
// Mutating calls are counted: an open that creates or may write, write, pwrite, writev,
// pwritev, ftruncate, fsync, fdatasync, syncAll, the close of a writable descriptor,
// unlink, mkdir, rmdir, rename and truncate.
// A test can arm a crash point at the Nth mutating call from now on:
//   kFail       that call fails with EIO and nothing happens (once);
//   kExit       the process ends there (_exit(kCrashExitCode)) before the call runs;
//   kPowerLoss  as kExit, but first every file written since its last fsync or fdatasync
//               is put back to what it held at that sync (or when it was first opened,
//               if it never was): the data a power cut loses. Names (creation, unlink, rename, mkdir)
//               are taken as durable once the call returned.
//   kKill       the process sends itself SIGKILL there before the call runs (a kill from
//               outside landing at a point the test chose, not at a moment of the clock).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace host::dio {

inline constexpr int kCrashExitCode = 86;

enum class CrashMode { kNone, kFail, kExit, kPowerLoss, kKill };

// Arms the crash point: nth = 1 is the next mutating call. kPowerLoss starts tracking
// what each written file held at its last fsync from now on.
void armCrash(uint64_t nth, CrashMode mode);
void disarm();
// Mutating calls counted since the process started (or the last resetCount).
uint64_t mutatingCalls();
void resetCount();
// Tracks unsynced writes without a crash point, so that powerLoss() can be called later
// (a test that simulates the cut itself).
void trackUnsynced(bool on);
// Puts back every file written since its last fsync (the power-loss step of kPowerLoss)
// without ending the process.
void powerLoss();

// Descriptor calls: the result or the negative FreeBSD error number.
int open(const char* systemPath, int flags, int mode);
int64_t read(int fd, void* buffer, size_t size);
int64_t write(int fd, const void* data, size_t size);
int64_t pread(int fd, void* buffer, size_t size, int64_t offset);
int64_t pwrite(int fd, const void* data, size_t size, int64_t offset);
int64_t readv(int fd, const struct iovec* iov, int count);
int64_t writev(int fd, const struct iovec* iov, int count);
int64_t preadv(int fd, const struct iovec* iov, int count, int64_t offset);
int64_t pwritev(int fd, const struct iovec* iov, int count, int64_t offset);
int64_t lseek(int fd, int64_t offset, int whence);
int ftruncate(int fd, int64_t length);
int fsync(int fd);
// Syncs the data and the length of a file but not its times (no journal commit when
// only data changed in place). Faults armed for "fsync" apply to it as well.
int fdatasync(int fd);
// Flushes the file system holding the host root: every file written so far is what a
// power cut gives back from now on. Faults armed for "sync" apply to it.
int syncAll();
int fstat(int fd, struct stat* st);
// Releases the descriptor even when it reports a failure. Faults armed for "close" apply
// to every descriptor; only the close of a writable one is counted.
int close(int fd);

// Path calls: 0 or the negative FreeBSD error number.
int stat(const char* systemPath, struct stat* st);
int unlink(const char* systemPath);
// Removes a file, or an empty directory (as remove(3)).
int remove(const char* systemPath);
int mkdir(const char* systemPath, int mode);
int rmdir(const char* systemPath);
int rename(const char* fromSystemPath, const char* toSystemPath);
int truncate(const char* systemPath, int64_t length);

// Free space of the file system holding a system path: bytes available to ordinary
// users (block size times available blocks of statfs), or the value a test set with
// setFreeSpace for every path. 0 or the negative FreeBSD error number.
int freeSpace(const char* systemPath, uint64_t* bytes);
// A fixed answer for freeSpace (tests); clearFreeSpace returns to statfs.
void setFreeSpace(uint64_t bytes);
void clearFreeSpace();

}  // namespace host::dio
