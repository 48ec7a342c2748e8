// The mount model. The device nodes "/dev/da0x13.crypt" and "/dev/da0x14.crypt" are
// folders under the host root holding the partitions' contents; mounting one makes its
// contents appear at the mount point ("/user", "/oxa_user"), unmounting makes them
// disappear. Other code keeps using plain libc calls on host::map() paths.
//
// The process enters a private mount namespace of its own (host::init(), while it has
// one thread) and mounts with bind mounts there: a read-only mount gives EROFS on
// writes, unmounting a partition with an open file gives EBUSY. Nothing is ever mounted
// in this machine's own namespace. When the namespace cannot be made (no privilege, or
// threads already running), the model falls back to path redirection through
// host::map(), says so once on standard error, and cannot enforce read-only or busy.
//
// The mount table is also written to <host root>/run/devices/mounts at every change, one
// line "<device> <mount point> ro|rw" per mount, so outside checks of a running process
// see its mounts.
#pragma once

#include <string>

namespace host::mounts {

// FreeBSD mount flag for a read-only mount.
inline constexpr int kMntRdonly = 0x1;

enum class Mode {
  kNone,       // init() not called yet
  kNamespace,  // bind mounts in the process's private mount namespace
  kRedirect,   // fallback: path redirection only
};

// Enters the private mount namespace (done by host::init()). Returns 0, or this
// machine's error number when the namespace cannot be made (the fallback is active).
int enterNamespace();
Mode mode();

// Mounts the device folder on the mount point (system paths). Only "ufs" is known.
// Returns 0, or -1 with errno: ENOENT for a missing device node, EBUSY for a mount
// point in use, ENODEV for another file-system type.
int mount(const char* fsType, const char* mountPoint, const char* device, int flags);
// Unmounts; -1 with EINVAL when nothing is mounted there, EBUSY while a file is open.
int unmount(const char* mountPoint, int flags);
// Whether the device node exists (a stat that succeeds): "/dev/da..." nodes only while
// the disk is present.
bool deviceExists(const char* device);
bool isMounted(const char* mountPoint);
// Unmounts everything this process mounted (tests, before removing a host root).
void unmountAll();
// This machine's path of the mount table file of the current root.
std::string tablePath();

}  // namespace host::mounts
