// The runtime: sync objects as locks and events, sleeps, threads, unique names.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "host/clock.h"
#include "libnet.h"
#include "net/net.h"
#include "testing/wait.h"

namespace {

// Exercises the library's sync objects, sleeps, thread start and join, star-filled names, random
// numbers and system time through plain calls. The fixture starts the library before each test
// body, so a failed start ends the test there. Sync objects are checked from both sides: what a
// wait returns, and what it leaves in the object and in the caller's time-out variable. The
// restart test replaces real time with a manual clock that two waiting threads share with the
// test, and puts ordinary time back at its end.
class NetRuntime : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tejNetInit(), 0); }
};

TEST_F(NetRuntime, LockTakesOneAndBlocksUntilSignalled) {
  TejNetSync sync;
  ASSERT_EQ(tejNetSyncCreate(&sync, 1, "TestLock"), 0);
  // The object was created with 1, so this wait returns at once and takes it; with nothing left,
  // the waiter's call below has to block.
  EXPECT_EQ(tejNetSyncWait(&sync, nullptr), 1u);
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    EXPECT_EQ(tejNetSyncWait(&sync, nullptr), 1u);
    passed = true;
  });
  // A waiter that has not reached its wait by then also leaves passed false, so a slow thread
  // start cannot fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(passed.load());
  // The waiter has no time-out, so the signal has to come before the join, or the join would never
  // return.
  EXPECT_EQ(tejNetSyncSignal(&sync, 1), 0);
  waiter.join();
  EXPECT_TRUE(passed.load());
  EXPECT_EQ(tejNetSyncDestroy(&sync), 0);
}

TEST_F(NetRuntime, EventBitsAccumulateAndAreTakenAtOnce) {
  TejNetSync sync;
  ASSERT_EQ(tejNetSyncCreate(&sync, 0, "TestEvent"), 0);
  EXPECT_EQ(tejNetSyncSignal(&sync, 0x1), 0);
  EXPECT_EQ(tejNetSyncSignal(&sync, 0x4), 0);
  // Both signals came before there was a waiter and stay pending as 0x1 and 0x4; one wait returns
  // them together as 0x5 and leaves the value at 0.
  EXPECT_EQ(tejNetSyncWait(&sync, nullptr), 0x5u);
  EXPECT_EQ(sync.value, 0u);
  tejNetSyncDestroy(&sync);
}

TEST_F(NetRuntime, TimedWaitWithoutSignalReturnsZeroAndMarksTimeout) {
  TejNetSync sync;
  ASSERT_EQ(tejNetSyncCreate(&sync, 0, "TestTimeout"), 0);
  int32_t timeout = 100'000;
  EXPECT_EQ(tejNetSyncWait(&sync, &timeout), 0u);
  // Expiry is reported twice: by the result 0 and by -1 written over the caller's time-out. A wait
  // that gets a bit leaves its time-out as it was, as the next test checks for its winner.
  EXPECT_EQ(timeout, -1);
  tejNetSyncDestroy(&sync);
}

// A timed wait woken by a signal whose bits another waiter takes waits its whole time-out
// again from that wake-up; it ends once a whole time-out has passed without a signal.
TEST_F(NetRuntime, AWakeThatLeavesNothingStartsTheTimeOutAgain) {
  // Manual time has to be on before the threads start, so that only the advanceUs calls below move
  // their time-outs.
  host::clock::setManual(true);
  TejNetSync sync;
  ASSERT_EQ(tejNetSyncCreate(&sync, 0, "TestRestart"), 0);
  // Marks a wait that has not returned; the waits here can end only with 1, the bit, or 0, the
  // expiry.
  constexpr uint32_t kWaiting = 0xffffffffu;
  std::atomic<uint32_t> got[2] = {kWaiting, kWaiting};
  int32_t timeouts[2] = {1000, 1000};
  auto wait = [&](int i) { got[i] = tejNetSyncWait(&sync, &timeouts[i]); };
  std::thread first(wait, 0), second(wait, 1);
  // Both time-outs must have begun before the clock moves, otherwise the 600 us would not count
  // against them.
  ASSERT_TRUE(host::clock::waitForSleepers(2));
  host::clock::advanceUs(600);
  ASSERT_TRUE(host::clock::waitForSleepers(2));
  ASSERT_EQ(tejNetSyncSignal(&sync, 1), 0);
  // One of the two takes the bit; the other one is woken for nothing.
  ASSERT_TRUE(oxa::test::eventually([&] { return got[0] == 1u || got[1] == 1u; }));
  const int winner = got[0] == 1u ? 0 : 1;
  const int loser = 1 - winner;
  (winner == 0 ? first : second).join();
  EXPECT_EQ(got[loser].load(), kWaiting);
  // A move of nothing: the other waiter counts again once it waits anew after the wake.
  host::clock::advanceUs(0);
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  // 1100 us after the start: past the first time-out, within the one that began at the wake.
  host::clock::advanceUs(500);
  EXPECT_TRUE(host::clock::waitForSleepers(1, std::chrono::seconds(10))) << "the first time-out ended the wait";
  EXPECT_EQ(got[loser].load(), kWaiting);
  // 600 + 500 + 500 puts the clock at 1600 us, exactly 1000 us after the wake at 600, so the
  // restarted time-out now ends.
  host::clock::advanceUs(500);
  (loser == 0 ? first : second).join();
  EXPECT_EQ(got[loser].load(), 0u);
  EXPECT_EQ(timeouts[loser], -1);
  EXPECT_EQ(timeouts[winner], 1000);
  tejNetSyncDestroy(&sync);
  host::clock::setManual(false);
}

TEST_F(NetRuntime, ModuleSyncObjects) {
  EXPECT_NE(tejNetSyncGet(0), nullptr);
  EXPECT_NE(tejNetSyncGet(1), nullptr);
  EXPECT_NE(tejNetSyncGet(0), tejNetSyncGet(1));
  // The first index past the two objects and a negative one both give null.
  EXPECT_EQ(tejNetSyncGet(2), nullptr);
  EXPECT_EQ(tejNetSyncGet(-1), nullptr);
}

TEST_F(NetRuntime, NegativeSleepIsRefusedWithItsLine) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejNetUsleep(-1), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[LIBNET] usleep -1\n");
  EXPECT_EQ(*tejNetErrnoLoc(), 22);
  EXPECT_EQ(tejNetUsleep(0), 0);
}

std::atomic<int> gRan{0};
void entry(void* arg) { gRan += *static_cast<int*>(arg); }

TEST_F(NetRuntime, ThreadsRunTheirRecordAndJoin) {
  int value = 3;
  for (uint32_t flags : {0u, 1u}) {
    // Reset in each round, so that a count of 3 means the entry ran exactly once for that flags
    // value.
    gRan = 0;
    TejNetThreadParam param{entry, &value, 0, 0, flags};
    TejPthread thread{};
    ASSERT_EQ(tejNetThreadCreate(&thread, &param, "TejNetTestThread"), 0);
    // The join makes the entry's addition visible before gRan is read, and keeps value alive for
    // as long as the thread uses its address.
    EXPECT_EQ(tejNetThreadJoin(thread), 0);
    EXPECT_EQ(gRan.load(), 3);
  }
  EXPECT_EQ(tejNetThreadCreate(nullptr, nullptr, "x"), TEJ_NET_ERROR_INVAL);
}

TEST_F(NetRuntime, UniqueNamesFillStarsWithHexDigits) {
  const struct {
    uint32_t value;
    const char* expect;
  } cases[] = {{0x0, "TejNetEventCallback00000000"},
               {0x1234abcd, "TejNetEventCallback1234ABCD"},
               {0xFFFFFFFF, "TejNetEventCallbackFFFFFFFF"},
               {0x80000001, "TejNetEventCallback80000001"}};
  for (const auto& c : cases) {
    char name[32] = "TejNetEventCallback********";
    // The last argument is the index of the final character, 26 for this 27-character template.
    // Digits go in from there backwards, lowest first: 0x1234abcd puts D at 26 and 1 at 19, in
    // capitals and with leading zeros kept.
    libnet_make_unique_name(c.value, name, static_cast<int>(std::strlen(name)) - 1);
    EXPECT_STREQ(name, c.expect);
  }
  char first[] = "*ab*";
  libnet_make_unique_name(0xA, first, 3);
  EXPECT_STREQ(first, "*abA");  // index 0 is never looked at
}

TEST_F(NetRuntime, RandomNumbersAndSystemTime) {
  uint32_t a = 0;
  uint32_t b = 0;
  EXPECT_EQ(tejNetGetRandom(&a), 0);
  EXPECT_EQ(tejNetGetRandom(&b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(tejNetGetRandom(nullptr), TEJ_NET_ERROR_INVAL);
  uint64_t t = 0;
  tejNetGetSystemTime(&t);
  // The bound is 1.6 billion seconds in microseconds, so a clock that counted seconds or
  // milliseconds since 1970 would fall far below it.
  EXPECT_GT(t, 1'600'000'000ULL * 1'000'000ULL);
  tejNetGetSystemTime(nullptr);
}

}  // namespace
