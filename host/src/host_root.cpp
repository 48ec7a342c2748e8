/*
 * Checks that a folder is a complete host root, locks it for one process, and sets it up for
 * command-line tools. openForTool() goes the full way: refusal() checks the folders and takes the
 * lock, then the root is set and the partitions are started. viewForTool() only redirects paths
 * and takes no lock. The lock belongs to the process and is kept in g_fd and g_held, which change
 * together under g_lock.
 */
#include "host/host_root.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

#include "host/clock.h"
#include "host/file_io.h"
#include "host/path.h"
#include "host/system.h"

namespace host::hostroot {
namespace {

std::mutex g_lock;
int g_fd = -1;           // the open lock file while this process holds a lock
// Set only while g_fd is not negative.
std::string* g_held;     // the host root it holds

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty when the process has already gone.
std::string programOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// realpath fails for a path that does not exist; the path is then only made absolute, with its
// links and dots left in.
std::string absolute(const char* dir) {
  char real[PATH_MAX];
  if (::realpath(dir, real) != nullptr) return real;
  if (dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return dir;
  return std::string(cwd) + "/" + dir;
}

// A partition's path at or below its mount point, as this machine's path in its device
// folder.
bool viewed(std::string_view systemPath, std::string& out) {
  for (const host::Partition& p : host::kPartitions) {
    const std::string_view point = p.mountPoint;
    if (systemPath.substr(0, point.size()) != point) continue;
    // The match must end at a path boundary, so a mount point /a does not take /ab.
    if (systemPath.size() > point.size() && systemPath[point.size()] != '/') continue;
    out = host::root() + p.device;
    out.append(systemPath.substr(point.size()));
    return true;
  }
  return false;
}

std::string lacking(const char* program, const std::string& dir, const std::string& lacks) {
  return std::string(program) + ": host root " + dir + ": " + lacks + "; make one with: oxa-mkroot " + dir;
}

// Why program cannot take the lock of dir: its holder, or the error of taking it.
std::string holderLine(const char* program, const std::string& dir, int err, pid_t holder, const std::string& name) {
  if (err == EWOULDBLOCK) {
    std::string who = name.empty() ? std::string("another process") : name;
    if (holder > 0) who += " (pid " + std::to_string(holder) + ")";
    return std::string(program) + ": host root " + dir + " is in use by " + who;
  }
  return std::string(program) + ": host root " + dir + ": cannot lock run/oxa.lock: " + std::strerror(err);
}

}  // namespace

std::string missing(const std::string& dir, bool keyStore) {
  if (!isDir(dir)) return "no folder there";
  // The first partition holds the settings.
  for (const host::Partition& p : host::kPartitions) {
    if (!isDir(dir + p.device)) {
      // The device is joined to dir without a separator, so it starts with a slash, which is
      // skipped for the message.
      return std::string(&p == host::kPartitions ? "no settings partition " : "no partition ") + (p.device + 1);
    }
  }
  if (keyStore && !isFile(dir + "/run/keystore")) return "no key store run/keystore";
  return {};
}

int lock(const std::string& dir, pid_t* holder, std::string* holderName) {
  std::lock_guard<std::mutex> g(g_lock);
  // Returns before opening the file again: closing any descriptor of it would release this
  // process's record lock. The comparison is by text, so pass the same absolute form each time;
  // another root gives EBUSY.
  if (g_fd >= 0) return *g_held == dir ? 0 : EBUSY;
  host::makeDirs(dir + "/run");
  const std::string path = dir + "/run/oxa.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // A record lock: the kernel tells who holds it, and releases it when that process ends.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  // Start and length stay 0, which covers the whole file.
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    // A lock held elsewhere may be reported as either error; both become the one value
    // holderLine() tests for.
    const int err = errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
    struct flock who {};
    who.l_type = F_WRLCK;
    who.l_whence = SEEK_SET;
    // The holder may have ended since the failed attempt; the pid and name then stay unset and the
    // message says "another process".
    if (err == EWOULDBLOCK && ::fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK) {
      if (holder != nullptr) *holder = who.l_pid;
      if (holderName != nullptr) *holderName = programOf(who.l_pid);
    }
    ::close(fd);
    return err;
  }
  // The holder's pid in the file too, for a person looking at the root.
  const std::string text = std::to_string(::getpid()) + "\n";
  // Emptied first, since "77" written over "12345" would leave old digits behind. A failure is
  // only reported, because the lock itself already holds.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
    std::fprintf(stderr, "[host] cannot write %s (errno %d)\n", path.c_str(), errno);
  }
  g_fd = fd;
  g_held = new std::string(dir);
  return 0;
}

std::string refusal(const char* program, const std::string& dir, bool keyStore) {
  // Checked before locking, because lock() creates the run folder. An empty result means that the
  // lock is now held.
  const std::string lacks = missing(dir, keyStore);
  if (!lacks.empty()) return lacking(program, dir, lacks);
  pid_t holder = 0;
  std::string name;
  const int err = lock(dir, &holder, &name);
  return err == 0 ? std::string() : holderLine(program, dir, err, holder, name);
}

// Starts at the parent folder: for /r/a/b it tries /r/a, then /r, and gives an empty string
// without trying / itself.
std::string rootAbove(const std::string& file) {
  std::string dir = absolute(file.c_str());
  for (;;) {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    dir.resize(slash);
    if (isFile(dir + "/run/keystore")) return dir;
  }
}

bool lockForWriting(const char* tool, const std::string& dir) {
  const std::string root = absolute(dir.c_str());
  // Without a run folder there is nothing to lock, and lock() would create one.
  if (!isDir(root + "/run")) return true;
  pid_t holder = 0;
  std::string name;
  const int err = lock(root, &holder, &name);
  if (err == 0) return true;
  std::fprintf(stderr, "%s\n", holderLine(tool, root, err, holder, name).c_str());
  return false;
}

bool viewForTool(const char* tool, const char* dir) {
  const std::string root = absolute(dir);
  const std::string lacks = missing(root, false);
  if (!lacks.empty()) {
    std::fprintf(stderr, "%s\n", lacking(tool, root, lacks).c_str());
    return false;
  }
  host::setRoot(root);
  // Sends system paths straight to the device folders, so nothing has to be mounted.
  host::setPathResolver(&viewed);
  return true;
}

bool openForTool(const char* tool, const char* dir, bool keyStore) {
  if (const std::string bad = host::clock::environmentProblem(); !bad.empty()) {
    std::fprintf(stderr, "%s: %s\n", tool, bad.c_str());
    return false;
  }
  const std::string root = absolute(dir);
  // On success the lock is held from here on, before anything under the root is mounted.
  const std::string why = refusal(tool, root, keyStore);
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
  host::setRoot(root);
  // Before any thread starts: the mounts live in this process's own namespace.
  host::init();
  const int err = host::startUp();
  if (err != 0) {
    std::fprintf(stderr, "%s: the partitions of %s cannot be mounted: %s\n", tool, root.c_str(), std::strerror(err));
    return false;
  }
  return true;
}

}  // namespace host::hostroot
