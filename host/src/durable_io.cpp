/*
 * Carries out file operations on the host and returns either the result or a negative FreeBSD
 * error number, with hooks to make a chosen call fail, end the process or lose unsynced data.
 * Calls that change something pass through mutating(), which checks faults, counts the call and
 * fires the crash point; calls that only look are not counted. For a simulated power cut, open()
 * records what a file held, writes mark it dirty, a successful sync refreshes the record, and
 * powerLossLocked() writes the record back. One State behind one non-recursive mutex holds all
 * this, so the lock is released before calling a helper that takes it.
 */
#include "host/durable_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host/errno_map.h"
#include "host/fault.h"
#include "host/path.h"
#include "durable_internal.h"

namespace host::dio {
namespace {

// What one tracked file held at its last fsync, and whether it changed since.
struct Durable {
  std::string path;  // mapped path, follows renames
  std::string content;
  bool dirty = false;
};

using Inode = std::pair<dev_t, ino_t>;

// Guarded as a whole by lock. files is keyed by inode and outlives the descriptors, so a file
// closed without a sync can still be put back; writable is keyed by descriptor and leads from
// there to the entry in files.
struct State {
  std::mutex lock;
  uint64_t calls = 0;
  uint64_t crashAt = 0;  // absolute call number of the crash point, 0 = none
  CrashMode mode = CrashMode::kNone;
  bool tracking = false;
  std::map<Inode, Durable> files;
  std::map<int, Inode> writable;  // descriptors opened for writing
  // Kept apart from freeBytes so that 0 bytes can be a fixed answer too.
  bool fixedFree = false;
  uint64_t freeBytes = 0;
};

State& state() {
  static State* s = [] {
    // Allocated and not deleted, so a thread still running while the process exits does not meet a
    // destroyed mutex.
    State* created = new State();
    // The asynchronous requests' workers take this lock in the background: a fork while
    // one holds it would leave the child's copy locked for good.
    ::pthread_atfork([] { state().lock.lock(); }, [] { state().lock.unlock(); }, [] { state().lock.unlock(); });
    return created;
  }();
  return *s;
}

// Takes a positive Linux number: EAGAIN (11) comes back as -35.
int fail(int linuxErrno) { return -host::toBsdErrno(linuxErrno); }
using detail::lastFailure;

// Uses the host calls directly, so it neither counts as an operation nor takes the state lock, and
// may run while that lock is held. A file that cannot be opened gives the same empty string as an
// empty file.
std::string slurp(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Rewrites the file in place, which keeps its inode and so its key in files. Without O_CREAT, a
// name that has gone is not made again.
void restore(const Durable& d) {
  int fd = ::open(d.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  size_t done = 0;
  while (done < d.content.size()) {
    ssize_t n = ::write(fd, d.content.data() + done, d.content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

// The caller holds s.lock. A file synced with "AB" and then extended to "ABCD" without a sync goes
// back to "AB"; files with no change since their sync are left alone.
void powerLossLocked(State& s) {
  for (auto& [inode, d] : s.files) {
    if (!d.dirty) continue;
    struct stat st;
    // Only the file that still carries this name is put back.
    if (::stat(d.path.c_str(), &st) == 0 && st.st_dev == inode.first && st.st_ino == inode.second) restore(d);
    d.dirty = false;
  }
}

}  // namespace

// Has to run before any other call that may change errno.
int detail::lastFailure() { return fail(errno); }

// The fault check comes first, so a call failed by an injected fault does not advance the count or
// use up the crash point.
int detail::mutating(const char* op) {
  if (int err = host::fault::check(op)) return fail(err);
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.calls;
  if (s.crashAt == 0 || s.calls != s.crashAt) return 0;
  const CrashMode mode = s.mode;
  // Disarmed before acting, so kFail hits one call and the calls after it go through.
  s.crashAt = 0;
  s.mode = CrashMode::kNone;
  switch (mode) {
    case CrashMode::kFail:
      return fail(EIO);
    case CrashMode::kPowerLoss:
      // The lock stays held until the process ends, so other threads stop at their next counted
      // call instead of changing files after the restore.
      powerLossLocked(s);
      ::_exit(kCrashExitCode);
    case CrashMode::kExit:
      ::_exit(kCrashExitCode);
    case CrashMode::kKill:
      ::kill(::getpid(), SIGKILL);
      // Keeps this thread from returning to its caller, and so from doing the operation, before
      // the signal takes effect.
      for (;;) ::pause();
    case CrashMode::kNone:
      break;
  }
  return 0;
}

namespace {

using detail::mutating;

// Device and inode number together, since inode numbers repeat across file systems.
bool inodeOf(int fd, Inode* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *out = {st.st_dev, st.st_ino};
  return true;
}

// Starts tracking a descriptor opened for writing; content is what the file held before
// this open changed it (empty for a file the open created or truncated).
void track(int fd, const std::string& path, std::string&& before) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  Inode inode{};
  inodeOf(fd, &inode);
  // Recorded even when tracking is off, because close() uses this map to decide whether it is a
  // counted call.
  s.writable[fd] = inode;
  if (!s.tracking) return;
  // An entry already there under the same path is kept: its content dates from the last sync,
  // while before may include writes that were not synced. A new entry starts dirty, so a file
  // created and not synced goes back to empty.
  auto it = s.files.find(inode);
  if (it == s.files.end()) {
    s.files.emplace(inode, Durable{path, std::move(before), true});
  } else if (it->second.path != path) {
    // The number of a removed file came back for another one.
    it->second = Durable{path, std::move(before), true};
  }
}

}  // namespace

// A descriptor that is not in writable, or whose file is not tracked, is passed over without an
// error.
void detail::markDirty(int fd) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto w = s.writable.find(fd);
  if (w == s.writable.end()) return;
  auto it = s.files.find(w->second);
  if (it != s.files.end()) it->second.dirty = true;
}

namespace {

using detail::markDirty;

bool isWritable(int fd) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.writable.count(fd) != 0;
}

}  // namespace

// nth counts from now: with 10 calls made, nth 3 sets the crash point at call 13, and nth 0 sets
// none. For kPowerLoss tracking starts here, so a file opened for writing earlier has no record
// until it is opened again.
void armCrash(uint64_t nth, CrashMode mode) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.crashAt = nth == 0 ? 0 : s.calls + nth;
  s.mode = mode;
  if (mode == CrashMode::kPowerLoss) s.tracking = true;
}

void disarm() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.crashAt = 0;
  s.mode = CrashMode::kNone;
}

uint64_t mutatingCalls() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.calls;
}

void resetCount() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.calls = 0;
  // The crash point is an absolute call number and means nothing once the count restarts.
  s.crashAt = 0;
}

void trackUnsynced(bool on) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.tracking = on;
  if (!on) {
    s.files.clear();
    s.writable.clear();
  }
}

void powerLoss() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  powerLossLocked(s);
}

// flags go to the host's open unchanged apart from O_CLOEXEC, so they must already be the host's
// values. O_CREAT or O_TRUNC makes the open a counted one even without write access.
int open(const char* systemPath, int flags, int mode) {
  const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  if (writes) {
    if (int e = mutating("open")) return e;
  } else if (int err = host::fault::check("open")) {
    return fail(err);
  }
  const std::string path = host::map(systemPath);
  bool tracking;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Copied out so that the lock is free while the file is read, and for track(), which takes it
    // again.
    tracking = s.tracking;
  }
  std::string before;
  // With O_TRUNC the old content is not read, and the record starts empty.
  if (writes && tracking && (flags & O_TRUNC) == 0) before = slurp(path);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return lastFailure();
  if (writes) track(fd, path, std::move(before));
  return fd;
}

namespace {

using detail::retrying;

// A call that only reads: checked against the faults armed for op, not counted.
template <typename Call>
int64_t reading(const char* op, Call call) {
  // Checked once per operation, not again for each retry after a signal. An injected failure means
  // the host call is not made at all.
  if (int err = host::fault::check(op)) return fail(err);
  return retrying(call);
}

// A call that changes the file behind fd: counted, and the file is no longer what it held
// at its last sync.
template <typename Call>
int64_t writing(const char* op, int fd, Call call) {
  // One operation is one count, however many times a signal makes it start over.
  if (int e = mutating(op)) return e;
  // Marked before the write, so a power loss on another thread during the write already finds the
  // file dirty. If the write then fails, restoring puts back the recorded content all the same.
  markDirty(fd);
  return retrying(call);
}

}  // namespace

int64_t read(int fd, void* buffer, size_t size) {
  return reading("read", [&] { return ::read(fd, buffer, size); });
}

int64_t write(int fd, const void* data, size_t size) {
  return writing("write", fd, [&] { return ::write(fd, data, size); });
}

int64_t pread(int fd, void* buffer, size_t size, int64_t offset) {
  return reading("pread", [&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
}

int64_t pwrite(int fd, const void* data, size_t size, int64_t offset) {
  return writing("pwrite", fd, [&] { return ::pwrite(fd, data, size, static_cast<off_t>(offset)); });
}

int64_t readv(int fd, const struct iovec* iov, int count) {
  return reading("readv", [&] { return ::readv(fd, iov, count); });
}

int64_t writev(int fd, const struct iovec* iov, int count) {
  return writing("writev", fd, [&] { return ::writev(fd, iov, count); });
}

int64_t preadv(int fd, const struct iovec* iov, int count, int64_t offset) {
  return reading("preadv", [&] { return ::preadv(fd, iov, count, static_cast<off_t>(offset)); });
}

int64_t pwritev(int fd, const struct iovec* iov, int count, int64_t offset) {
  return writing("pwritev", fd, [&] { return ::pwritev(fd, iov, count, static_cast<off_t>(offset)); });
}

// Moves only the descriptor's position, so it is open to faults but not counted.
int64_t lseek(int fd, int64_t offset, int whence) {
  if (int err = host::fault::check("lseek")) return fail(err);
  off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence);
  return pos < 0 ? lastFailure() : static_cast<int64_t>(pos);
}

int ftruncate(int fd, int64_t length) {
  if (int e = mutating("ftruncate")) return e;
  markDirty(fd);
  return ::ftruncate(fd, static_cast<off_t>(length)) != 0 ? lastFailure() : 0;
}

namespace {

// What the file holds now is what a power cut gives back.
void settle(Durable& d) {
  d.content = slurp(d.path);
  d.dirty = false;
}

}  // namespace

int detail::syncNow(int fd, int (*sync)(int)) {
  // A failed sync leaves the record and the dirty mark as they were, so a power cut still gives
  // back the older content.
  if (sync(fd) != 0) return lastFailure();
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto w = s.writable.find(fd);
  if (w != s.writable.end()) {
    auto it = s.files.find(w->second);
    if (it != s.files.end()) settle(it->second);
  }
  return 0;
}

namespace {

// Both syncs make what the file holds now the content a power cut gives back; faults
// armed for "fsync" hit both.
int syncWith(int fd, int (*sync)(int)) {
  if (int e = mutating("fsync")) return e;
  return detail::syncNow(fd, sync);
}

}  // namespace

int fsync(int fd) { return syncWith(fd, ::fsync); }

int fdatasync(int fd) { return syncWith(fd, ::fdatasync); }

int syncAll() {
  if (int e = mutating("sync")) return e;
  // syncfs needs some descriptor on the file system to flush; the root folder serves as one.
  const int fd = ::open(host::root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastFailure();
  // The result is worked out before close, which could overwrite errno.
  const int rc = ::syncfs(fd) != 0 ? lastFailure() : 0;
  ::close(fd);
  if (rc != 0) return rc;
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (auto& [inode, d] : s.files) settle(d);
  return 0;
}

int fstat(int fd, struct stat* st) {
  if (int err = host::fault::check("fstat")) return fail(err);
  return ::fstat(fd, st) != 0 ? lastFailure() : 0;
}

// Counted for a descriptor opened for writing, only checked for faults otherwise. An injected
// failure is reported in place of the host's result, but the descriptor is closed either way.
int close(int fd) {
  int injectedFailure = 0;
  if (isWritable(fd)) {
    injectedFailure = mutating("close");
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Forgotten before the host closes it: once closed, the number can be given to an open on
    // another thread, whose new entry would then be the one erased.
    s.writable.erase(fd);
  } else if (int err = host::fault::check("close")) {
    injectedFailure = fail(err);
  }
  // The descriptor is released even when close reports a failure.
  const int rc = ::close(fd) != 0 ? lastFailure() : 0;
  return injectedFailure != 0 ? injectedFailure : rc;
}

int stat(const char* systemPath, struct stat* st) {
  if (int err = host::fault::check("stat")) return fail(err);
  return ::stat(host::map(systemPath).c_str(), st) != 0 ? lastFailure() : 0;
}

int unlink(const char* systemPath) {
  if (int e = mutating("unlink")) return e;
  const std::string path = host::map(systemPath);
  if (::unlink(path.c_str()) != 0) return lastFailure();
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Drops the record so that a removed file is not put back. A descriptor still open on it then
  // finds no entry in markDirty().
  std::erase_if(s.files, [&path](const auto& entry) { return entry.second.path == path; });
  return 0;
}

// On Linux, unlink of a folder fails with EISDIR, and only then is rmdir tried. Removing a folder
// therefore counts as two mutating calls, and a crash point can fall on either.
int remove(const char* systemPath) {
  const int rc = unlink(systemPath);
  if (rc != fail(EISDIR)) return rc;
  return rmdir(systemPath);
}

int mkdir(const char* systemPath, int mode) {
  if (int e = mutating("mkdir")) return e;
  return ::mkdir(host::map(systemPath).c_str(), static_cast<mode_t>(mode)) != 0 ? lastFailure() : 0;
}

int rmdir(const char* systemPath) {
  if (int e = mutating("rmdir")) return e;
  return ::rmdir(host::map(systemPath).c_str()) != 0 ? lastFailure() : 0;
}

int rename(const char* fromSystemPath, const char* toSystemPath) {
  if (int e = mutating("rename")) return e;
  const std::string from = host::map(fromSystemPath);
  const std::string to = host::map(toSystemPath);
  if (::rename(from.c_str(), to.c_str()) != 0) return lastFailure();
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // A replaced file's record may still carry the target name, but its inode differs, so
  // powerLossLocked() restores only the file that was moved there.
  for (auto& [inode, d] : s.files) {
    if (d.path == from) d.path = to;
  }
  return 0;
}

int truncate(const char* systemPath, int64_t length) {
  if (int e = mutating("truncate")) return e;
  return ::truncate(host::map(systemPath).c_str(), static_cast<off_t>(length)) != 0 ? lastFailure() : 0;
}

int freeSpace(const char* systemPath, uint64_t* bytes) {
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // A fixed value answers before the fault check, so faults armed for "statfs" have no effect
    // while it is set.
    if (s.fixedFree) {
      *bytes = s.freeBytes;
      return 0;
    }
  }
  if (int err = host::fault::check("statfs")) return fail(err);
  struct statfs fs;
  // Counts the blocks open to unprivileged users: 1000 blocks of 4096 bytes give 4096000. The
  // product is taken in 64 bits.
  if (::statfs(host::map(systemPath).c_str(), &fs) != 0) return lastFailure();
  *bytes = static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.f_bavail);
  return 0;
}

void setFreeSpace(uint64_t bytes) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.fixedFree = true;
  s.freeBytes = bytes;
}

void clearFreeSpace() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.fixedFree = false;
}

}  // namespace host::dio
