#include "kiv/thread/cond.h"

#include <cerrno>

#include "host/clock.h"

namespace kiv::thread {

Cond::Cond(Mutex* mutex, const char* /*name*/, const void* /*attribute*/) : mutex_(mutex) {
  host::clock::condInit(&cond_);
}

Cond::~Cond() { pthread_cond_destroy(&cond_); }

int32_t Cond::Wait(int32_t timeoutMs) {
  pthread_mutex_t* m = mutex_->NativeHandle();
  const bool timed = timeoutMs >= 1;
  const int64_t deadline = timed ? host::clock::realtimeUs() + int64_t{timeoutMs} * 1000 : 0;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> g(state_);
    ++waiters_;
    generation = generation_;
  }
  for (;;) {
    int rc;
    if (!timed) {
      rc = pthread_cond_wait(&cond_, m);
    } else {
      // The deadline is on the real-time clock: turn what is left of it into a wait on
      // the monotonic clock and look again after every slice, so that setting the clock
      // moves the end of the wait.
      int64_t left = deadline - host::clock::realtimeUs();
      rc = left <= 0 ? ETIMEDOUT
                     : host::clock::condWaitUntil(&cond_, m, host::clock::monotonicUs() + static_cast<uint64_t>(left));
    }
    std::lock_guard<std::mutex> g(state_);
    if (releases_ > 0 && generation_ != generation) {
      --releases_;
      --waiters_;
      return 0;
    }
    if (timed && host::clock::realtimeUs() >= deadline) {
      --waiters_;
      return 1;
    }
    if (rc != 0 && rc != ETIMEDOUT) {
      // Not a time-out (for instance the mutex is not held): reported as 0.
      --waiters_;
      return 0;
    }
  }
}

void Cond::Notify() {
  {
    std::lock_guard<std::mutex> g(state_);
    if (waiters_ > releases_) {
      ++releases_;
      ++generation_;
    }
  }
  pthread_cond_broadcast(&cond_);
}

void Cond::NotifyAll() {
  {
    std::lock_guard<std::mutex> g(state_);
    if (waiters_ > releases_) {
      releases_ = waiters_;
      ++generation_;
    }
  }
  pthread_cond_broadcast(&cond_);
}

}  // namespace kiv::thread
