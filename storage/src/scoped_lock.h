// Holds a framework lock for one scope.
#pragma once

template <typename M>
class ScopedLock {
 public:
  explicit ScopedLock(M& m) : m_(m) { m_.Lock(); }
  ~ScopedLock() { m_.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  M& m_;
};
