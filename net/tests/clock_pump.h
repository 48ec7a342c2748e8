// Driving the host's manual clock from a test: a pump thread that moves it forward while
// it lives, and a real-time guard for waiting on a condition.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "host/clock.h"

namespace oxa::test {

// Drives the manual clock forward (stepUs virtual microseconds per real millisecond).
class ClockPump {
 public:
  explicit ClockPump(uint64_t stepUs = 10'000) : step_(stepUs) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!paused_) host::clock::advanceUs(step_);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;
  void pause(bool p) { paused_ = p; }

 private:
  uint64_t step_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

// Waits (in real time, as a guard against hangs only) until the predicate holds.
inline bool waitFor(const std::function<bool()>& pred, int realSeconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(realSeconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace oxa::test
