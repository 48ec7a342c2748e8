// Files and directories of the framework go through the host layer's file calls, so the
// fault and crash-point harness sees them; this turns those calls' results into the
// framework's form.
#pragma once

#include <cerrno>
#include <cstdint>

#include "host/errno_map.h"

namespace kiv {

// The result of a host file call (a count or 0, or a negative FreeBSD error number) as
// the framework reports it: the value itself, or -1 with errno set to the error.
inline int64_t hostResult(int64_t rc) {
  if (rc >= 0) return rc;
  errno = host::fromBsdErrno(static_cast<int>(-rc));
  return -1;
}

}  // namespace kiv
