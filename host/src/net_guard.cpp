#include "host/net_guard.h"

#include <sys/stat.h>

#include <cstdio>

namespace host::net {

bool inInitialNamespace() {
  struct stat self {};
  struct stat init {};
  if (::stat("/proc/thread-self/ns/net", &self) != 0) return true;
  if (::stat("/proc/1/ns/net", &init) != 0) return true;
  return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}

int configurationAllowed(const char* what) {
  if (!inInitialNamespace()) return 0;
  std::fprintf(stderr, "[host] refused in the initial network namespace: %s\n", what ? what : "configuration");
  return -1;
}

}  // namespace host::net
