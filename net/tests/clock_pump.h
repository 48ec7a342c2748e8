// Driving the host's manual clock from a test: a pump thread that moves it forward while
// it lives, at a pace set in real time. It is for the exchanges with real peer processes
// (dnsmasq, the DHCP fixture, the radio's peers) that answer in real time while the
// clients under test retransmit on the manual clock: the real pause between steps is the
// time the peer gets to do its work. A test that only needs a waiter of its own process to
// reach its deadline pauses the pump and moves the clock once the waiter is parked
// (host::clock::waitForSleepers, oxa::test::driveUntil).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "host/clock.h"

namespace oxa::test {

// Drives the manual clock forward (stepUs virtual microseconds per real millisecond).
class ClockPump {
 public:
  explicit ClockPump(uint64_t stepUs = 10'000) : step_(stepUs) {
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!paused_) host::clock::advanceUs(step_);
        }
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
  // Once pause(true) has returned the pump moves the clock no more: a step it was taking
  // is over, so the test knows every move from then on is its own.
  void pause(bool p) {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = p;
  }

 private:
  uint64_t step_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool paused_ = false;  // under mutex_
  std::thread thread_;
};

}  // namespace oxa::test
