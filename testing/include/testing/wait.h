// Waiting in tests for what another thread does: a condition it makes true, an event it
// signals, a thread parked in the kernel, and driving the host's manual clock until a
// condition holds. Every wait is bounded by a real-time guard that only keeps a broken
// build from hanging the suite; nothing here measures time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace oxa::test {

// The one real-time guard of the waits below. A caller that truly needs longer (a whole
// transfer under the sanitizers) passes its own.
inline constexpr std::chrono::milliseconds kGuard = std::chrono::seconds(60);

// Polls pred until it holds; false once the guard has passed. For conditions nothing
// signals: where a condition variable is notified, use the overload below.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds guard = kGuard);

// Waits on cv (lock held) until pred holds; false once the guard has passed.
template <class Pred>
bool eventually(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred,
                std::chrono::milliseconds guard = kGuard) {
  return cv.wait_for(lock, guard, pred);
}

// True once the thread with the given kernel id (0 until it publishes it) sleeps in the
// kernel, as a thread does while it waits on something other than the host clock; false
// once the guard has passed.
bool threadSleeps(const std::atomic<long>& tid, std::chrono::milliseconds guard = kGuard);


// The host clock in manual mode for the life of the object, whatever way the test ends.
struct ManualClock {
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
};

// Moves the manual clock on by stepUs at a time until pred holds. Before each look at
// pred and each step, the given number of waiters are parked on the clock having seen
// every move of it so far (host::clock::waitForSleepers), so each step finds them waiting
// on the time already passed and none is left behind; a waiter that has finished need not
// park again once pred holds. Never moves the clock past the virtual instant limitUs: false
// once the waiters are parked there and pred still does not hold, or once the guard has
// passed.
bool driveUntil(const std::function<bool()>& pred, uint64_t stepUs, size_t waiters = 1,
                uint64_t limitUs = UINT64_MAX, std::chrono::milliseconds guard = kGuard);

}  // namespace oxa::test
