// Waiting in tests for what another thread does: a condition it makes true, an event it
// signals, a thread parked in the kernel, and driving the host's manual clock until a
// condition holds. Every wait is bounded by a real-time guard that only keeps a broken
// build from hanging the suite; nothing here measures time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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


// Moves the manual clock on by stepUs at a time, never past the virtual instant limitUs,
// until pred holds; after each step the woken threads get one real slice to run. For a
// waiter that reads the clock and then waits the time remaining, however late it starts.
// False once the guard has passed.
bool driveUntil(const std::function<bool()>& pred, uint64_t stepUs, uint64_t limitUs = UINT64_MAX,
                std::chrono::microseconds slice = std::chrono::microseconds(500),
                std::chrono::milliseconds guard = kGuard);

}  // namespace oxa::test
