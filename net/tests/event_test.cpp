// Interface event callbacks inside namespaces of the test's own: link and up/down events
// of a veth pair, interfaces that come later, pending bits, and the per-thread rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/event.h"
#include "net/net.h"
#include "netns.h"
#include "testing/wait.h"

namespace {

// Registers interface callbacks, changes the links of a private namespace with ip commands, and
// checks which event bits arrive. Callbacks run inside tejNetEventCallbackWaitCB, so a test
// creates a callback, changes a link and then waits. The callback record stores what it gets in a
// Seen, and waitFor repeats the wait until the wanted bits are there.
constexpr uint64_t kUp = 0x20000000;
constexpr uint64_t kLinkGained = 0x1;
constexpr uint64_t kLinkLost = 0x2;

struct Seen {
  std::vector<std::pair<int, uint64_t>> events;
  bool keep = false;  // leave the bits pending
  void* lastRecord = nullptr;
};

// The returned bits stay pending and come again at the next wait; returning 0 consumes them.
uint64_t record(int ifNumber, uint64_t events, void* arg, void* waitRecord) {
  auto* seen = static_cast<Seen*>(arg);
  seen->events.emplace_back(ifNumber, events);
  seen->lastRecord = waitRecord;
  return seen->keep ? events : 0;
}

// Waits in the event call until the callbacks saw an event of ifNumber with any of the
// bits; false once the suite's guard has passed.
bool waitFor(Seen& seen, int ifNumber, uint64_t bits) {
  const auto end = std::chrono::steady_clock::now() + oxa::test::kGuard;
  for (;;) {
    // All events since the last clear are searched, so bits that came together or in an earlier
    // wait still count. Tests clear the list before they wait for a new change.
    for (auto& [n, e] : seen.events) {
      if (n == ifNumber && (e & bits)) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    // The wait is bounded so that the guard time is looked at again, and its result is ignored
    // because the recorded events decide.
    tejNetEventCallbackWaitCB(100'000, &seen, 0);
  }
}

class NetEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    ns_ = std::make_unique<oxa::test::NetNs>("evt");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
  }
  // Runs after a skipped SetUp too. A test registers only some of these interfaces, so the results
  // are ignored, and the callbacks go before the namespace does.
  void TearDown() override {
    tejNetEventCallbackDestroy(TEJ_NET_IF_ETH0, 0);
    tejNetEventCallbackDestroy(TEJ_NET_IF_WLAN0, 0);
    tejNetEventCallbackDestroy(-1, 0);
    ns_.reset();
  }
  std::unique_ptr<oxa::test::NetNs> ns_;
};

TEST_F(NetEvents, LinkFollowsThePeer) {
  Seen seen;
  ASSERT_EQ(tejNetEventCallbackCreate(TEJ_NET_IF_ETH0, record, &seen, 0), 0);
  EXPECT_EQ(tejNetEventCallbackWaitCB(0, &seen, 0), TEJ_NET_ERROR_NO_INTERFACE);  // nothing pending
  ASSERT_EQ(ns_->run("ip link set eth0 up"), 0);
  EXPECT_TRUE(waitFor(seen, TEJ_NET_IF_ETH0, kUp));
  EXPECT_TRUE(waitFor(seen, TEJ_NET_IF_ETH0, kLinkGained));
  // The second argument of the wait reaches the callback as its wait record, apart from the
  // argument given at creation.
  EXPECT_EQ(seen.lastRecord, &seen);
  seen.events.clear();
  // With its peer down eth0 loses the carrier, although eth0 itself stays set up.
  ASSERT_EQ(ns_->run("ip link set peer0 down", true), 0);
  EXPECT_TRUE(waitFor(seen, TEJ_NET_IF_ETH0, kLinkLost));
  seen.events.clear();
  ASSERT_EQ(ns_->run("ip link set peer0 up", true), 0);
  EXPECT_TRUE(waitFor(seen, TEJ_NET_IF_ETH0, kLinkGained));
}

TEST_F(NetEvents, KeptBitsAreDeliveredAgain) {
  Seen seen;
  seen.keep = true;
  ASSERT_EQ(tejNetEventCallbackCreate(TEJ_NET_IF_ETH0, record, &seen, 0), 0);
  ASSERT_EQ(ns_->run("ip link set eth0 up"), 0);
  ASSERT_TRUE(waitFor(seen, TEJ_NET_IF_ETH0, kUp));
  seen.events.clear();
  // The test changes nothing after the clear, so kUp can come only from the bits that record
  // handed back.
  EXPECT_GE(tejNetEventCallbackWaitCB(0, &seen, 0), 0);
  ASSERT_FALSE(seen.events.empty());
  EXPECT_TRUE(seen.events[0].second & kUp);
  seen.keep = false;
  EXPECT_GE(tejNetEventCallbackWaitCB(0, &seen, 0), 0);  // consumed now
  seen.events.clear();
  EXPECT_EQ(tejNetEventCallbackWaitCB(0, &seen, 0), TEJ_NET_ERROR_NO_INTERFACE);
  EXPECT_TRUE(seen.events.empty());
}

TEST_F(NetEvents, InterfaceThatComesLater) {
  Seen seen;
  ASSERT_EQ(tejNetEventCallbackCreate(-1, record, &seen, 0), 0);
  ASSERT_EQ(tejNetEventCallbackCreate(TEJ_NET_IF_WLAN0, record, &seen, 0), 0);  // no wlan0 yet
  ASSERT_TRUE(ns_->addLink("wlan0", "wpeer0"));
  EXPECT_TRUE(waitFor(seen, -1, 0x1));  // an interface came; the wait registers wlan0
  ASSERT_EQ(ns_->run("ip link set wlan0 up"), 0);
  EXPECT_TRUE(waitFor(seen, TEJ_NET_IF_WLAN0, kUp));
  // Starts at 1 so that the 0 below must have been written by the call.
  int32_t err = 1;
  EXPECT_EQ(tejNetEventCallbackGetError(TEJ_NET_IF_WLAN0, &err, 0), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(tejNetEventCallbackGetError(TEJ_NET_IF_ETH0, &err, 0), TEJ_NET_ERROR_INVAL);
}

TEST_F(NetEvents, PerThreadRules) {
  Seen seen;
  // A thread without a callback gets NOENT; one that has a callback but no pending bits gets
  // NO_INTERFACE, as at the end of this test.
  EXPECT_EQ(tejNetEventCallbackWaitCB(0, &seen, 0), TEJ_NET_ERROR_NOENT);
  EXPECT_EQ(tejNetEventCallbackCreate(TEJ_NET_IF_ETH0, nullptr, &seen, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetEventCallbackCreate(TEJ_NET_IF_ETH0, record, &seen, 1), TEJ_NET_ERROR_INVAL);
  ASSERT_EQ(tejNetEventCallbackCreate(TEJ_NET_IF_ETH0, record, &seen, 0), 0);
  EXPECT_EQ(tejNetEventCallbackCreate(TEJ_NET_IF_ETH0, record, &seen, 0), TEJ_NET_ERROR_EXIST);
  std::vector<int32_t> results(4, 1);
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  // Each thread starts only after the one before has stored its result, so the order is fixed: the
  // main thread and threads 0 to 2 take four places, and thread 3 is refused.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<size_t>(i)] = tejNetEventCallbackCreate(TEJ_NET_IF_ETH0, record, &seen, 0);
      ++done;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      tejNetEventCallbackDestroy(TEJ_NET_IF_ETH0, 0);
    });
    while (done.load() <= i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Set only after all four attempts; a thread that ended earlier would have destroyed its
  // callback before the last try.
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(results[3], TEJ_NET_ERROR_EXIST);  // a fifth watcher of one interface
  EXPECT_EQ(tejNetEventCallbackDestroy(TEJ_NET_IF_ETH0, 0), 0);
  EXPECT_EQ(tejNetEventCallbackDestroy(TEJ_NET_IF_ETH0, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetEventCallbackDestroy(TEJ_NET_IF_ETH0, 1), TEJ_NET_ERROR_INVAL);
  // After the last destroy a new create starts over.
  ASSERT_EQ(tejNetEventCallbackCreate(TEJ_NET_IF_ETH0, record, &seen, 0), 0);
  EXPECT_EQ(tejNetEventCallbackWaitCB(0, &seen, 0), TEJ_NET_ERROR_NO_INTERFACE);
}

}  // namespace
