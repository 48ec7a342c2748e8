#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/errno_map.h"
#include "host/hex.h"
#include "host/path.h"
#include "host/threads.h"
#include "testing/wait.h"

TEST(HostPath, MapsAbsolutePathsBelowTheRoot) {
  host::setRoot("/tmp/oxa-test-root/");
  EXPECT_EQ(host::map("/user/settings/system.oxa"), "/tmp/oxa-test-root/user/settings/system.oxa");
  EXPECT_EQ(host::map("relative/file"), "relative/file");
  EXPECT_EQ(host::map(static_cast<const char*>(nullptr)), "");
}

TEST(HostPath, DotsNeverClimbAboveTheRoot) {
  host::setRoot("/tmp/oxa-test-root");
  struct Case {
    const char* system;
    const char* mapped;
  } cases[] = {
      {"/../../etc/passwd", "/tmp/oxa-test-root/etc/passwd"},
      {"/user/zovi/../../..", "/tmp/oxa-test-root/"},
      {"/user/zovi/../../../etc/shadow", "/tmp/oxa-test-root/etc/shadow"},
      {"/..", "/tmp/oxa-test-root/"},
      {"/", "/tmp/oxa-test-root/"},
      {"/user/./zovi//task/", "/tmp/oxa-test-root/user/zovi/task/"},
      {"/user/zovi/task/..", "/tmp/oxa-test-root/user/zovi/"},
      {"/user/zovi/a/../b", "/tmp/oxa-test-root/user/zovi/b"},
      {"/user/..hidden/x", "/tmp/oxa-test-root/user/..hidden/x"},
      {"//user///settings", "/tmp/oxa-test-root/user/settings"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::map(c.system), c.mapped) << c.system;
  EXPECT_EQ(host::map("../relative"), "../relative");  // relative paths are not mapped
}

TEST(HostPath, NormaliserRefusesEscapesAndNul) {
  struct Case {
    const char* in;
    const char* folder;  // null: normalizePath alone
    bool folderItself;
    const char* out;     // null: refused
  } cases[] = {
      {"/a//b/./c", nullptr, false, "/a/b/c"},
      {"a/../b/", nullptr, false, "/b/"},
      {"/a/b/..", nullptr, false, "/a/"},
      {"/..", nullptr, false, nullptr},
      {"/a/../../b", nullptr, false, nullptr},
      {"", nullptr, false, "/"},
      {"/user/..hidden", nullptr, false, "/user/..hidden"},
      {"/user/av_contents/photo/a.jpg", "/user/av_contents/", false, "/user/av_contents/photo/a.jpg"},
      {"/user/av_contents//photo/./a.jpg", "/user/av_contents", false, "/user/av_contents/photo/a.jpg"},
      {"/user/av_contents/../home/a.jpg", "/user/av_contents/", false, nullptr},
      {"/user/av_contents/../av_contents/a.jpg", "/user/av_contents/", false, "/user/av_contents/a.jpg"},
      {"/user/av_contents/../../../etc/passwd", "/user/av_contents/", false, nullptr},
      {"/user/av_contents_x/a.jpg", "/user/av_contents/", false, nullptr},
      {"/user/av_contents/", "/user/av_contents/", false, nullptr},
      {"/user/av_contents/.", "/user/av_contents/", false, nullptr},
      {"user/av_contents/a.jpg", "/user/av_contents/", false, nullptr},
      {"/user", "/user", true, "/user"},
      {"/user/", "/user", true, "/user/"},
      {"/hostfs/../user/x", "/user", true, "/user/x"},
      {"/usr", "/user", true, nullptr},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    const bool ok = c.folder == nullptr ? host::normalizePath(c.in, out)
                                        : host::normalizeBelow(c.in, c.folder, out, c.folderItself);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    EXPECT_EQ(out, c.out == nullptr ? "" : c.out) << c.in;
  }
  // A NUL byte anywhere is refused, not cut off.
  const std::string nul("/user/av_contents/a.jpg\0/../../../etc/passwd", 44);
  std::string out;
  EXPECT_FALSE(host::normalizePath(nul, out));
  EXPECT_FALSE(host::normalizeBelow(nul, "/user/av_contents", out));
}

TEST(HostErrno, TranslatesToFreeBsdNumbers) {
  struct Case {
    int linuxNo;
    int bsdNo;
  } cases[] = {{0, 0},   {EPERM, 1}, {EDEADLK, 11},         {EINVAL, 22},     {EAGAIN, 35},    {EINPROGRESS, 36},
               {ETIMEDOUT, 60}, {ECONNREFUSED, 61}, {ENOTEMPTY, 66}, {ENOSYS, 78}, {EHOSTUNREACH, 65}};
  for (const Case& c : cases) {
    EXPECT_EQ(host::toBsdErrno(c.linuxNo), c.bsdNo) << c.linuxNo;
    EXPECT_EQ(host::fromBsdErrno(c.bsdNo), c.linuxNo) << c.bsdNo;
  }
}

// Every byte value, as a signed char, an unsigned byte and an int: the 22 digits give
// their value, the neighbours of each range and every byte above 0x7f give -1.
TEST(HostHex, DigitValuesAndEveryOtherByte) {
  const std::string digits = "0123456789abcdefABCDEF";
  for (int b = -128; b < 256; ++b) {
    const auto pos = b >= 0 && b < 128 ? digits.find(static_cast<char>(b)) : std::string::npos;
    const int want = pos == std::string::npos ? -1 : pos < 16 ? static_cast<int>(pos) : static_cast<int>(pos) - 6;
    EXPECT_EQ(host::hexDigit(b), want) << b;
    if (b < 128) {
      EXPECT_EQ(host::hexDigit(static_cast<char>(b)), want) << b;
    }
    if (b >= 0) {
      EXPECT_EQ(host::hexDigit(static_cast<uint8_t>(b)), want) << b;
    }
  }
  static_assert(host::hexDigit('f') == 15 && host::hexDigit('G') == -1);
}

namespace {

std::string linkTarget(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Whether this program runs under a user-mode emulator (qemu-user, as the cross-built tree
// does): the emulator answers for the program's own /proc/self/exe with the program, while
// the kernel's entry of a thread names the emulator.
bool underUserModeEmulator() {
  return linkTarget("/proc/self/exe") !=
         linkTarget("/proc/self/task/" + std::to_string(host::threads::currentId()) + "/exe");
}

}  // namespace

// A thread is counted by its name's start while it runs, and no more the moment its join
// returns, though the kernel may list it a little longer. Many rounds: the window after a
// join is short. A user-mode emulator wakes the joiner itself, before the kernel's task of
// the thread begins to exit (which the kernel does before it wakes a joiner): there, a
// joined thread leaves the list a moment after the join, and the test says so.
TEST(HostThreads, CountsLiveThreadsByNameAndNoneOnceJoined) {
  const bool emulated = underUserModeEmulator();
  if (emulated) {
    std::cout << "[   NOTE   ] under a user-mode emulator: each joined thread is awaited until the kernel lists it no more\n";
  }
  // Under an emulator, the moment the kernel's task of a joined thread has begun to exit.
  auto joined = [emulated](const std::atomic<long>& tid) {
    return !emulated || oxa::test::eventually([&] { return host::threads::taskState(tid.load()) == '?'; });
  };
  // A runtime may start a helper thread of its own at the first thread creation
  // (ThreadSanitizer does): one thread made and joined first keeps it out of the count.
  std::atomic<long> firstTid{0};
  std::thread([&] { firstTid = host::threads::currentId(); }).join();
  ASSERT_TRUE(joined(firstTid));
  const int all = host::threads::countLive();
  EXPECT_GE(all, 1);
  for (int round = 0; round < 3000; ++round) {
    std::mutex m;
    std::condition_variable cv;
    bool named = false, release = false;
    std::atomic<long> tid{0};
    std::thread t([&] {
      tid = host::threads::currentId();
      ASSERT_EQ(host::threads::setName(pthread_self(), "HostCountProbe"), 0);
      std::unique_lock<std::mutex> lock(m);
      named = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return named; });
    }
    EXPECT_EQ(host::threads::countLive("HostCountProbe"), 1);
    EXPECT_EQ(host::threads::countLive("HostCount"), 1);
    EXPECT_EQ(host::threads::countLive("HostCountProbeX"), 0);
    EXPECT_EQ(host::threads::countLive(), all + 1);
    {
      std::lock_guard<std::mutex> lock(m);
      release = true;
    }
    cv.notify_all();
    t.join();
    ASSERT_TRUE(joined(tid)) << "round " << round;
    ASSERT_EQ(host::threads::countLive("HostCountProbe"), 0) << "round " << round;
    ASSERT_EQ(host::threads::countLive(), all) << "round " << round;
  }
}

TEST(HostClock, ManualTimeEndsSleepsAndWaits) {
  host::clock::setManual(true);
  const uint64_t start = host::clock::monotonicUs();
  std::atomic<bool> woke{false};
  std::thread sleeper([&woke] {
    host::clock::sleepUs(31'000'000);
    woke = true;
  });
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  EXPECT_EQ(host::clock::monotonicUs(), start);
  host::clock::advanceUs(31'000'000);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(host::clock::monotonicUs(), start + 31'000'000);

  pthread_cond_t cond;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  host::clock::condInit(&cond);
  pthread_mutex_lock(&mutex);
  const uint64_t deadline = host::clock::monotonicUs() + 1000;
  std::thread advancer([] {
    ASSERT_TRUE(host::clock::waitForSleepers(1));
    host::clock::advanceUs(2000);
  });
  int rc = 0;
  while (rc == 0) rc = host::clock::condWaitUntil(&cond, &mutex, deadline);
  pthread_mutex_unlock(&mutex);
  advancer.join();
  EXPECT_EQ(rc, ETIMEDOUT);
  pthread_cond_destroy(&cond);

  const int64_t wall = host::clock::realtimeUs();
  host::clock::setRealtimeUs(wall + 3600'000'000LL);
  EXPECT_EQ(host::clock::realtimeUs(), wall + 3600'000'000LL);
  host::clock::setManual(false);
}

// One waiter of each kind of timed wait (sleepUs, condWaitUntil, waitUntil), each for
// waitUs from its start; ended counts those that returned at their deadline.
struct ThreeWaiters {
  explicit ThreeWaiters(uint64_t waitUs) {
    host::clock::condInit(&cond);
    threads.emplace_back([this, waitUs] {
      host::clock::sleepUs(waitUs);
      ++ended;
    });
    threads.emplace_back([this, waitUs] {
      pthread_mutex_lock(&mutex);
      const uint64_t deadline = host::clock::monotonicUs() + waitUs;
      while (host::clock::condWaitUntil(&cond, &mutex, deadline) == 0) {
      }
      pthread_mutex_unlock(&mutex);
      ++ended;
    });
    threads.emplace_back([this, waitUs] {
      std::unique_lock<std::mutex> lock(m);
      const uint64_t deadline = host::clock::monotonicUs() + waitUs;
      while (host::clock::waitUntil(cv, lock, deadline)) {
      }
      ++ended;
    });
  }
  ~ThreeWaiters() {
    join();
    pthread_cond_destroy(&cond);
  }
  void join() {
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  std::atomic<int> ended{0};
  pthread_cond_t cond;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread> threads;
};

// Every kind of timed wait counts as a sleeper while it waits, and only then: a test can
// wait for its waiters to take their deadlines and move the clock by exactly their time.
TEST(HostClock, CountsTheWaitersParkedOnTheVirtualClock) {
  host::clock::setManual(true);
  ASSERT_EQ(host::clock::sleepers(), 0u);
  const uint64_t start = host::clock::monotonicUs();
  constexpr uint64_t kWaitUs = 5'000'000;
  ThreeWaiters w(kWaitUs);
  ASSERT_TRUE(host::clock::waitForSleepers(3));
  // One microsecond short of their deadlines: all three still wait.
  host::clock::advanceUs(kWaitUs - 1);
  ASSERT_TRUE(host::clock::waitForSleepers(3));
  EXPECT_EQ(w.ended, 0);
  host::clock::advanceUs(1);
  w.join();
  EXPECT_EQ(w.ended, 3);
  EXPECT_EQ(host::clock::monotonicUs(), start + kWaitUs);
  EXPECT_EQ(host::clock::sleepers(), 0u);
  host::clock::setManual(false);
}

// At the ordinary pace a wait takes its whole duration in one real slice, so an idle
// thread wakes only when its wait ends; at another pace the clock is looked at again
// every 50 ms, and in manual mode every millisecond.
TEST(HostClock, RealSlicesFollowThePace) {
  struct Case {
    double scale;
    bool manual;
    uint64_t virtualUs;
    uint64_t realUs;
  };
  const Case cases[] = {
      {1.0, false, 10'000'000, 10'000'000}, {1.0, false, 7200'000'000ull, 3600'000'000ull},
      {1.0, false, UINT64_MAX, 3600'000'000ull}, {2.0, false, 60'000, 30'000},
      {2.0, false, 10'000'000, 50'000}, {1.0, true, 10'000'000, 1'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.virtualUs);
    host::clock::setScale(c.scale);
    host::clock::setManual(c.manual);
    EXPECT_EQ(host::clock::realSliceUs(c.virtualUs), c.realUs);
  }
  host::clock::setManual(false);
  host::clock::setScale(1.0);
}

// A wait that took its whole duration at the ordinary pace sees the clock switched to
// manual time and moved: each kind of wait ends with the move, not an hour later.
TEST(HostClock, AChangeOfPaceWakesWaitsTakenAtTheOrdinaryPace) {
  constexpr uint64_t kWaitUs = 3600'000'000ull;
  ThreeWaiters w(kWaitUs);
  ASSERT_TRUE(host::clock::waitForSleepers(3));
  host::clock::setManual(true);
  // Each waiter looks at the clock again under the new pace before it counts again.
  ASSERT_TRUE(host::clock::waitForSleepers(3));
  host::clock::advanceUs(kWaitUs);
  w.join();
  EXPECT_EQ(w.ended, 3);
  host::clock::setManual(false);
}

TEST(HostClock, WaitingForSleepersGivesUpAfterItsGuard) {
  EXPECT_TRUE(host::clock::waitForSleepers(0, std::chrono::milliseconds(1)));
  EXPECT_FALSE(host::clock::waitForSleepers(1, std::chrono::milliseconds(20)));
}

TEST(HostClock, ScaleAfterInitComesFromTheEnvironment) {
  struct Case {
    const char* text;  // nullptr: unset
    double expected;
  };
  const Case cases[] = {{nullptr, 1.0}, {"5", 5.0}, {"0.5", 0.5}, {"0", 1.0}, {"-3", 1.0}, {"5x", 1.0}, {"", 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
    host::clock::setScale(1.0);
    if (c.text == nullptr) {
      unsetenv("OXA_HOST_TIME_SCALE_AFTER_INIT");
    } else {
      setenv("OXA_HOST_TIME_SCALE_AFTER_INIT", c.text, 1);
    }
    host::clock::applyScaleAfterInit();
    EXPECT_EQ(host::clock::scale(), c.expected);
  }
  unsetenv("OXA_HOST_TIME_SCALE_AFTER_INIT");
  host::clock::setScale(1.0);
}
