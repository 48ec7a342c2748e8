// Condition bound to a kiv::thread::Mutex. Timed waits are measured on the real-time
// clock (the host clock's, so that tests can drive it).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>

#include "kiv/thread/mutex.h"

namespace kiv::thread {

class Cond {
 public:
  // Binds to mutex (never owned). Name and attribute are labels only.
  explicit Cond(Mutex* mutex, const char* name = nullptr, const void* attribute = nullptr);
  ~Cond();
  Cond(const Cond&) = delete;
  Cond& operator=(const Cond&) = delete;

  // The caller holds the bound mutex; it is held again on return. A timeout below 1 waits
  // until notified and returns 0. Otherwise waits until notified (0) or until timeoutMs
  // milliseconds after the call have passed (1).
  int32_t Wait(int32_t timeoutMs);
  // Wakes one waiter / every waiter. A notification without a waiter is not kept.
  void Notify();
  void NotifyAll();

 private:
  Mutex* mutex_;
  pthread_cond_t cond_;
  // Wake-ups handed out by Notify: a waiter returns 0 only after taking one, so that the
  // host clock's wait slices never look like notifications.
  std::mutex state_;
  uint32_t waiters_ = 0;
  uint32_t releases_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace kiv::thread
