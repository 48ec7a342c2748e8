/*
 * Polls conditions against a deadline on the steady clock, which runs on even while the host's
 * manual clock stands still. threadSleeps is a condition handed to eventually. driveUntil has its
 * own loop, because the waiters must be parked before each step.
 */
#include "testing/wait.h"

#include <string>
#include <thread>

#include "host/clock.h"
#include "host/threads.h"

namespace oxa::test {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(1);

}  // namespace

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  // A last look counts a condition that came true during the final sleep.
  return pred();
}

bool threadSleeps(const std::atomic<long>& tid, std::chrono::milliseconds guard) {
  return eventually([&] { return tid.load() != 0 && host::threads::taskState(tid.load()) == 'S'; }, guard);
}

ManualClock::ManualClock() { host::clock::setManual(true); }
ManualClock::~ManualClock() { host::clock::setManual(false); }

bool driveUntil(const std::function<bool()>& pred, uint64_t stepUs, size_t waiters, uint64_t limitUs,
                std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    // The waiters park, or pred comes true without them (the last of them has returned).
    while (!host::clock::waitForSleepers(waiters, kPoll)) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    if (pred()) return true;
    const uint64_t now = host::clock::monotonicUs();
    // The first test keeps the subtraction from wrapping. With limitUs 100, stepUs 30 and now 90,
    // only 10 remain, so the clock stays put.
    if (now > limitUs || limitUs - now < stepUs || std::chrono::steady_clock::now() >= end) return false;
    host::clock::advanceUs(stepUs);
  }
}

}  // namespace oxa::test
