// After every test of a program the host clock's real time runs again as far from this
// machine's clock as it did when the test began: a test that sets the time would otherwise
// leave every later certificate check, time stamp and schedule of the process at its time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "host/clock.h"

// Named in the link of every test program (oxa_library), so that this file is linked in.
extern "C" void oxaTestClockResetLink() {}

namespace {

int64_t machineRealtimeUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ClockReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { skewUs_ = host::clock::realtimeUs() - machineRealtimeUs(); }
  void OnTestEnd(const ::testing::TestInfo&) override { host::clock::setRealtimeUs(machineRealtimeUs() + skewUs_); }
  int64_t skewUs_ = 0;
};

const bool g_clockReset = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClockReset);
  return true;
}();

}  // namespace
