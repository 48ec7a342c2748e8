/*
 * Decides whether a network configuration change may proceed, by comparing the calling thread's
 * network namespace with a reference found through /proc. When no reference can be read, the
 * caller counts as being in the initial namespace, so the change is refused.
 */
#include "host/net_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace host::net {
namespace {

bool nsOf(const std::string& path, struct stat* out) { return ::stat(path.c_str(), out) == 0; }

// Inode numbers are unique only within one device, so both must match.
bool same(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

std::string statusField(int pid, const char* field) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  char line[256];
  std::string value;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      value = line + n + 1;
      break;
    }
  }
  std::fclose(f);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(value.begin());
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

}  // namespace

bool inInitialNamespace() {
  struct stat self {};
  // A thread can have its own network namespace, so the process-wide entry could name another one.
  if (!nsOf("/proc/thread-self/ns/net", &self)) return true;
  struct stat ref {};
  // The namespace of process 1, or of the kernel's thread daemon, which always lives in
  // the initial one.
  if (nsOf("/proc/1/ns/net", &ref)) return same(self, ref);
  // Inside a PID namespace, process 2 may be an ordinary process, hence the name check.
  if (statusField(2, "Name") == "kthreadd" && nsOf("/proc/2/ns/net", &ref)) return same(self, ref);
  // Otherwise: the namespace of any ancestor process counts as the machine's.
  bool anyRead = false;
  for (int pid = static_cast<int>(::getppid()); pid > 1;) {
    if (nsOf("/proc/" + std::to_string(pid) + "/ns/net", &ref)) {
      anyRead = true;
      if (same(self, ref)) return true;
    }
    const std::string parent = statusField(pid, "PPid");
    if (parent.empty()) break;
    pid = std::atoi(parent.c_str());
  }
  // False needs at least one readable ancestor, with every one read differing from this thread.
  return !anyRead;
}

int configurationAllowed(const char* what) {
  if (!inInitialNamespace()) return 0;
  std::fprintf(stderr, "[host] refused in the initial network namespace: %s\n", what ? what : "configuration");
  return -1;
}

}  // namespace host::net
