// Driving the host's manual clock from a test: a pump thread that moves it forward while
// it lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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

}  // namespace oxa::test
