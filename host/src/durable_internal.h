// What the asynchronous requests share with the synchronous durable calls: the counting
// of mutating calls with their crash point, the unsynced-data tracking, and the sync that
// settles a file.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>

namespace host::dio::detail {

// Counts one mutating call: 0 to go on, or the failure to report (a fault armed for op, or
// a kFail crash point). Ends the process at an armed kExit, kPowerLoss or kKill point.
int mutating(const char* op);
// The file behind fd is no longer what it held at its last sync.
void markDirty(int fd);
// Runs a sync on fd and makes what the file holds now the content a power cut gives
// back: 0 or the negative FreeBSD error number. Not counted (the caller counted it).
int syncNow(int fd, int (*sync)(int));
// The negative FreeBSD error number of errno.
int lastFailure();

// Runs a read or write again when a signal interrupted it: the count or the failure.
template <typename Call>
int64_t retrying(Call call) {
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n < 0 ? lastFailure() : static_cast<int64_t>(n);
}

}  // namespace host::dio::detail
