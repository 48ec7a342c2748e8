/*
 * Makes a device's contents appear at a mount point, with a bind mount in a private mount
 * namespace or, where that cannot be had, by rewriting paths. The choice is made once, at the
 * latest by the first mount that passes its early checks, and then stays. Both modes share one
 * table of mounts guarded by g_lock, and each change to it rewrites a text file under the current
 * root. g_lock is not recursive, so functions that take it, redirect included, must not be reached
 * while it is held.
 */
#include "host/mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "host/devices.h"
#include "host/fault.h"
#include "host/file_io.h"
#include "host/path.h"
#include "host/threads.h"

namespace host::mounts {
namespace {

struct Entry {
  std::string systemMountPoint;
  std::string device;  // the device's system path
  std::string root;    // the host root at mount time
  bool readOnly;
};

std::mutex g_lock;
Mode g_mode = Mode::kNone;
// Why the namespace could not be entered, kept so that repeated enterNamespace calls return the
// same error; 0 otherwise.
int g_enterError = 0;
// Keyed by the mount point's path on this machine.
std::map<std::string, Entry>* g_table = nullptr;

std::map<std::string, Entry>& table() {
  if (g_table == nullptr) g_table = new std::map<std::string, Entry>();
  return *g_table;
}

// The path on this machine, without mount redirection.
std::string rawPath(std::string_view systemPath) {
  std::string out = host::root();
  out.append(systemPath);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The character after the prefix must end a path component: "/data" covers "/data" and "/data/x"
// but not "/database".
bool isUnder(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Fallback: a mounted partition's contents appear at its mount point by redirection.
bool redirect(std::string_view systemPath, std::string& out) {
  std::lock_guard<std::mutex> g(g_lock);
  const std::string& root = host::root();
  const Entry* best = nullptr;
  for (const auto& [target, e] : table()) {
    if (e.root != root || !isUnder(systemPath, e.systemMountPoint)) continue;
    // The longest mount point wins, so with "/mnt" and "/mnt/usb" both mounted, "/mnt/usb/x"
    // resolves through the second.
    if (best == nullptr || e.systemMountPoint.size() > best->systemMountPoint.size()) best = &e;
  }
  if (best == nullptr) return false;
  out = root + best->device;
  // Appends what follows the mount point: "/mnt/a/b" under "/mnt" becomes the device's path plus
  // "/a/b".
  out.append(systemPath.substr(best->systemMountPoint.size()));
  return true;
}

// Rewrites the mount table file of the current root (the lock is held).
void saveTableLocked() {
  const std::string& root = host::root();
  std::string text;
  for (const auto& [target, e] : table()) {
    if (e.root != root) continue;
    text += e.device + " " + e.systemMountPoint + (e.readOnly ? " ro\n" : " rw\n");
  }
  const std::string path = tablePath();
  makeDirs(path.substr(0, path.rfind('/')));
  const std::string tmp = path + ".new";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that the file is closed even after a short write, and because buffered
  // data may fail only there. The rename then replaces the old table in one step.
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "[host] cannot write %s\n", path.c_str());
  }
}

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

// Returns 0 or an errno value. Only the first call tries; later ones return the stored result.
int enterNamespace() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_mode != Mode::kNone) return g_enterError;
  int err = 0;
  // A new mount namespace is the calling thread's only: threads already running would
  // keep this machine's view and miss every mount. Refuse then.
  if (host::threads::countLive() != 1) {
    err = EINVAL;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    err = errno;
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Without private propagation our mounts could reach this machine's namespace:
    // never mount then.
    err = errno;
  }
  if (err == 0) {
    g_mode = Mode::kNamespace;
    return 0;
  }
  g_enterError = err;
  g_mode = Mode::kRedirect;
  // From here on, paths resolved through the host's resolver are looked up in the mount table. In
  // namespace mode the kernel does this and no resolver is set.
  host::setPathResolver(&redirect);
  std::fprintf(stderr,
               "[host] no private mount namespace (%s; it needs a process with one thread and the right to mount): partitions appear by path redirection; read-only "
               "and busy mounts are not enforced\n",
               std::strerror(err));
  return err;
}

Mode mode() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_mode;
}

bool deviceExists(const char* device) {
  if (device == nullptr || device[0] != '/') return false;
  struct stat st{};
  if (::stat(rawPath(device).c_str(), &st) != 0) return false;
  // For disk paths an existing file is not enough: the disk must also be reported present.
  if (std::strncmp(device, "/dev/da", 7) == 0) return host::devices::diskPresent();
  return true;
}

int mount(const char* fsType, const char* mountPoint, const char* device, int flags) {
  if (fsType == nullptr || mountPoint == nullptr || device == nullptr) return fail(EFAULT);
  if (int err = host::fault::check("mount", flags)) return fail(err);
  // Must run before g_lock is taken below, since both calls lock it. The result can be ignored
  // because a failure leaves redirect mode, in which mounting still works.
  if (mode() == Mode::kNone) enterNamespace();
  if (std::strcmp(fsType, "ufs") != 0) return fail(ENODEV);
  if (mountPoint[0] != '/' || device[0] != '/') return fail(EINVAL);
  if (!deviceExists(device)) return fail(ENOENT);
  // Trailing slashes are dropped, so "/mnt/" and "/mnt" share one table key and the second mount
  // gets EBUSY.
  const std::string target = rawPath(mountPoint);
  const std::string source = rawPath(device);
  const bool readOnly = (flags & kMntRdonly) != 0;

  std::lock_guard<std::mutex> g(g_lock);
  if (table().count(target) != 0) return fail(EBUSY);
  makeDirs(target);
  // In redirect mode the table entry alone makes the mount.
  if (g_mode == Mode::kNamespace) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return -1;
    // The kernel ignores the read-only flag when a bind mount is created, so it takes a second
    // remount call. If that fails, the writable mount is taken down again.
    if (readOnly &&
        ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      int err = errno;
      ::umount2(target.c_str(), MNT_DETACH);
      return fail(err);
    }
  }
  // Stored without trailing slashes because redirect compares against this text and cuts off
  // exactly its length.
  std::string sysPoint(mountPoint);
  while (sysPoint.size() > 1 && sysPoint.back() == '/') sysPoint.pop_back();
  table()[target] = Entry{sysPoint, device, host::root(), readOnly};
  saveTableLocked();
  return 0;
}

int unmount(const char* mountPoint, int flags) {
  if (mountPoint == nullptr) return fail(EFAULT);
  if (int err = host::fault::check("unmount", flags)) return fail(err);
  const std::string target = rawPath(mountPoint);
  std::lock_guard<std::mutex> g(g_lock);
  auto it = table().find(target);
  if (it == table().end()) return fail(EINVAL);
  // Without MNT_DETACH a mount in use fails with EBUSY, and the entry stays in the table because
  // the mount is still there.
  if (g_mode == Mode::kNamespace && ::umount2(target.c_str(), 0) != 0) return -1;
  table().erase(it);
  saveTableLocked();
  return 0;
}

bool isMounted(const char* mountPoint) {
  if (mountPoint == nullptr) return false;
  const std::string target = rawPath(mountPoint);
  std::lock_guard<std::mutex> g(g_lock);
  return table().count(target) != 0;
}

void unmountAll() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_mode == Mode::kNamespace) {
    // Detaching lazily also works for mounts in use: they leave the tree now and end when their
    // last user does. Entries made under other roots are included.
    for (const auto& [target, e] : table()) ::umount2(target.c_str(), MNT_DETACH);
  }
  table().clear();
  saveTableLocked();
}

std::string tablePath() { return host::root() + "/run/devices/mounts"; }

}  // namespace host::mounts
