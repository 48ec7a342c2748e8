// The engine lock "TejBgdlRMutexUpdate" as clang's thread-safety analysis sees it, and
// a guard that holds it for a scope. The task manager's workers require it.
#pragma once

#include <cstdint>

#include "kiv/thread/annotations.h"

namespace yra {

// The engine lock "TejBgdlRMutexUpdate" as the thread-safety analysis sees it: one
// capability over a recursive mutex that lives for the whole process (threads may still
// take it while the program exits). The analysis does not follow the recursion: code
// that it knows holds the lock never takes it again in the same function.
class OXA_CAPABILITY("mutex") YraEngineLock {
 public:
  int32_t Lock() OXA_ACQUIRE();
  int32_t Unlock() OXA_RELEASE();
};

// The one engine lock of the process.
extern YraEngineLock g_engineLock;

// Holds the engine lock for a scope, also when an exception passes.
class OXA_SCOPED_CAPABILITY YraEngineLockGuard {
 public:
  explicit YraEngineLockGuard(YraEngineLock& lock) OXA_ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~YraEngineLockGuard() OXA_RELEASE() { lock_.Unlock(); }
  YraEngineLockGuard(const YraEngineLockGuard&) = delete;
  YraEngineLockGuard& operator=(const YraEngineLockGuard&) = delete;

 private:
  YraEngineLock& lock_;
};

}  // namespace yra
