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
// unlink, mkdir, rmdir, rename and truncate, and the submission of an asynchronous write
// or fsync (counted when it is submitted, in the submitting thread).
// A test can arm a crash point at the Nth mutating call from now on:
//   kFail       that call fails with EIO and nothing happens (once);
//   kExit       the process ends there (_exit(kCrashExitCode)) before the call runs;
//   kPowerLoss  as kExit, but first every file written since its last fsync or fdatasync
//               is put back to what it held at that sync (or when it was first opened,
//               if it never was): the data a power cut loses. Names (creation, unlink, rename, mkdir)
//               are taken as durable once the call returned.
//   kKill       the process sends itself SIGKILL there before the call runs (a kill from
//               outside landing at a point the test chose, not at a moment of the clock).
// A completed asynchronous fsync is a sync like fsync.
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

// Asynchronous requests: a read, a write or an fsync of a descriptor that runs on one of
// the host layer's worker threads while the caller goes on. The requests of one
// descriptor run one at a time in the order they were submitted (an fsync covers the
// writes submitted before it); those of different descriptors may run side by side.
//
// Faults are checked by operation name when a request is submitted: "aio_read",
// "aio_write", "aio_fsync". Writes and fsyncs are mutating calls, counted at submission;
// a crash point there fires before the request is queued.
//
// The caller owns the record. It holds one request at a time and must stay in place while
// that request is in progress; its destructor cancels a request still queued and waits
// for one that runs.
class AsyncRequest {
 public:
  AsyncRequest() = default;
  ~AsyncRequest();
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

 private:
  friend struct AsyncQueue;
  enum class Op { kRead, kWrite, kSync };
  enum class Phase { kIdle, kQueued, kRunning, kDone };
  Op op_ = Op::kRead;
  Phase phase_ = Phase::kIdle;
  int fd_ = -1;
  void* buffer_ = nullptr;
  size_t size_ = 0;
  int64_t offset_ = 0;
  int64_t result_ = 0;
};

// What requestState reports while a request is queued or running.
inline constexpr int64_t kInProgress = INT64_MIN;

// What the cancel calls report.
enum CancelResult : int {
  kCanceled = 0,     // every request concerned was still queued and is cancelled
  kNotCanceled = 1,  // at least one was running already; it completes normally
  kAllDone = 2,      // nothing was in progress
};

// Submit a request: 0 once it is queued, or the negative FreeBSD error number (an
// injected fault, a kFail crash point, EBUSY while the record holds a request in
// progress; for an fsync, EBADF for a descriptor that is not open). A read or a write of
// a bad descriptor is queued and completes with the error.
int submitRead(AsyncRequest* request, int fd, void* buffer, size_t size, int64_t offset);
int submitWrite(AsyncRequest* request, int fd, const void* data, size_t size, int64_t offset);
int submitFsync(AsyncRequest* request, int fd);
// kInProgress while the request is queued or running; then its result: the byte count of
// a read or write, 0 for an fsync, or the negative FreeBSD error number (ECANCELED for a
// cancelled request). 0 for a record that never held a request.
int64_t requestState(const AsyncRequest& request);
// Blocks until the request is no longer in progress; its result as requestState gives it.
int64_t waitRequest(AsyncRequest* request);
// Cancels the request if it is still queued: a CancelResult.
int cancelRequest(AsyncRequest* request);
// Cancels every queued request of a descriptor: a CancelResult, or the negative FreeBSD
// error number (EBADF for a descriptor that is not open).
int cancelRequests(int fd);
// Tests: while held, no queued request starts, so that a test can see, count or cancel
// one that has not run yet. Lifting the hold lets them run.
void holdRequests(bool on);
// Tests: lets the workers finish what is queued (unless held) and ends their threads; the
// next submission starts new ones. A test that forks a child which submits requests calls
// it first: the thread sanitizer lets a child start threads only when it was forked from
// a process with a single thread.
void endRequestWorkers();

}  // namespace host::dio
