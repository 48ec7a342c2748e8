// Holds a framework mutex for the lifetime of a scope.
#pragma once

#include "kiv/thread/mutex.h"

namespace tej::Updater {

class ScopedLock {
 public:
  explicit ScopedLock(kiv::thread::Mutex& m) : m_(m) { m_.Lock(); }
  ~ScopedLock() { m_.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  kiv::thread::Mutex& m_;
};

}  // namespace tej::Updater
