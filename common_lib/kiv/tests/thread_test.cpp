/*
 * Exercises the mutexes, condition variable, semaphore, thread and sleep of kiv::thread against
 * real threads. Timed waits run on a host clock that the test drives: a helper thread enters the
 * wait, the test waits until it sleeps on the clock, then advances to just short of the deadline
 * and finally onto it. Both early and late wake-ups therefore show without waiting in real time.
 * Results come back through atomics or are read after a join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/clock.h"
#include "host/threads.h"
#include "kiv/result.h"
#include "kiv/thread/cond.h"
#include "kiv/thread/mutex.h"
#include "kiv/thread/semaphore.h"
#include "kiv/thread/thread.h"
#include "testing/wait.h"

using namespace kiv::thread;

namespace {

// Time stands still until the test advances it.
struct ManualClock {
  ManualClock() { host::clock::setManual(true); }
  ~ManualClock() { host::clock::setManual(false); }
};

// Sleeps in real time, which the driven clock does not affect. It gives a thread that should stay
// blocked the chance to run on by mistake before the test checks it.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Runs cond.Wait(timeout) on a thread of its own; start() returns once the waiter is
// inside the wait (it released the mutex after announcing itself).
struct Waiter {
  Waiter(Mutex& m, Cond& c, int32_t timeout) : mutex(m), cond(c), timeoutMs(timeout) {}
  void start() {
    worker = std::thread([this] {
      // Stored before entered is set, so the id is valid once start() returns.
      tid = host::threads::currentId();
      mutex.Lock();
      entered = true;
      result = cond.Wait(timeoutMs);
      mutex.Unlock();
      done = true;
    });
    // entered is set with the mutex held, so this loop can see it only after Wait() has released
    // the mutex. A Notify() sent after start() therefore finds the waiter already waiting.
    for (;;) {
      mutex.Lock();
      bool in = entered;
      mutex.Unlock();
      if (in) break;
      std::this_thread::yield();
    }
  }
  void join() { worker.join(); }
  Mutex& mutex;
  Cond& cond;
  int32_t timeoutMs;
  bool entered = false;  // under mutex
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  // Starts at a value no test expects, so a result that was never stored cannot pass for 0
  // (notified) or 1 (timed out).
  std::atomic<int32_t> result{-100};
  std::thread worker;
};

void waitDone(const Waiter& w) {
  while (!w.done) std::this_thread::yield();
}

}  // namespace

TEST(KivMutex, TryLockIsTrueOnlyWhenAnotherOwnerHoldsIt) {
  Mutex m("TestMutex", 0);
  EXPECT_FALSE(m.TryLock());  // taken
  // True means the lock was refused. The attempt needs a second thread, because the question is
  // what another owner sees while this one holds the mutex.
  std::thread([&] { EXPECT_TRUE(m.TryLock()); }).join();
  EXPECT_EQ(m.Unlock(), 0);
  std::thread([&] {
    EXPECT_FALSE(m.TryLock());
    EXPECT_EQ(m.Unlock(), 0);
  }).join();
  EXPECT_EQ(m.Lock(), 0);
  EXPECT_EQ(m.Unlock(), 0);
}

TEST(KivRMutex, OwnerTakesItAgain) {
  RMutex m("TestRMutex", 0);
  EXPECT_EQ(m.Lock(), 0);
  EXPECT_EQ(m.Lock(), 0);
  EXPECT_FALSE(m.TryLock());
  std::thread([&] { EXPECT_TRUE(m.TryLock()); }).join();
  // Two Lock() calls and the successful TryLock() make three levels, so it takes three Unlock()
  // calls before another thread can have the mutex.
  EXPECT_EQ(m.Unlock(), 0);
  EXPECT_EQ(m.Unlock(), 0);
  EXPECT_EQ(m.Unlock(), 0);
  std::thread([&] {
    EXPECT_FALSE(m.TryLock());
    m.Unlock();
  }).join();
}

TEST(KivCond, TimeoutBelowOneWaitsUntilNotified) {
  ManualClock clock;
  for (int32_t timeout : {0, -5}) {
    Mutex m;
    Cond c(&m, "TestCond", nullptr);
    Waiter w(m, c, timeout);
    w.start();
    // Advances a whole hour, so a wait that treated 0 or -5 as a real timeout would have ended by
    // now.
    host::clock::advanceUs(3600'000'000ull);
    // An untimed wait sleeps in the kernel, not on the clock.
    ASSERT_TRUE(oxa::test::threadSleeps(w.tid)) << timeout;
    EXPECT_EQ(host::clock::sleepers(), 0u) << timeout;
    EXPECT_FALSE(w.done) << timeout;
    m.Lock();
    c.Notify();
    m.Unlock();
    w.join();
    EXPECT_EQ(w.result, 0) << timeout;
  }
}

TEST(KivCond, TimedWaitEndsWhenTheDrivenClockReachesTheDeadline) {
  ManualClock clock;
  Mutex m;
  Cond c(&m);
  Waiter w(m, c, 1500);
  w.start();
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  EXPECT_FALSE(w.done);
  // The deadline is 1500 ms, or 1'500'000 us. This step stops 1'000 us short of it, and the second
  // advance lands exactly on it.
  host::clock::advanceUs(1'499'000);
  // Waiting again on the moved clock: it has looked at the time and waits on.
  ASSERT_TRUE(host::clock::waitForSleepers(1)) << "woke before its deadline";
  EXPECT_FALSE(w.done);
  host::clock::advanceUs(1'000);
  w.join();
  EXPECT_EQ(w.result, 1);
}

TEST(KivCond, TimedWaitNotifiedReturnsZero) {
  ManualClock clock;
  Mutex m;
  Cond c(&m);
  Waiter w(m, c, 1500);
  w.start();
  // Uses up 1000 of the 1500 ms, so the notification reaches a wait that is under way but not yet
  // expired.
  host::clock::advanceUs(1'000'000);
  m.Lock();
  c.Notify();
  m.Unlock();
  w.join();
  EXPECT_EQ(w.result, 0);
}

TEST(KivCond, TimedWaitIsMeasuredOnTheRealTimeClock) {
  ManualClock clock;
  Mutex m;
  Cond c(&m);
  Waiter w(m, c, 1500);
  w.start();
  // Setting the real-time clock forward ends the wait although no uptime passed.
  host::clock::setRealtimeUs(host::clock::realtimeUs() + 2'000'000);
  w.join();
  EXPECT_EQ(w.result, 1);
}

TEST(KivCond, NotifyWakesOneAndNotifyAllWakesEvery) {
  ManualClock clock;
  Mutex m;
  Cond c(&m);
  Waiter a(m, c, 0), b(m, c, 0);
  a.start();
  b.start();
  m.Lock();
  c.Notify();
  m.Unlock();
  while (!a.done && !b.done) std::this_thread::yield();
  settle();
  // The loop above ends as soon as one waiter is done; the settling time lets a wrongly woken
  // second one show. The values differ only if one of the two is still waiting, and the next
  // Notify() is for that one.
  EXPECT_NE(a.done.load(), b.done.load());  // exactly one woke
  m.Lock();
  c.Notify();
  m.Unlock();
  a.join();
  b.join();
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(b.result, 0);

  // Mixes two untimed waits with a timed one. The clock is not advanced, so z can end with 0 only
  // through NotifyAll(), not by its timeout.
  Waiter x(m, c, 0), y(m, c, 0), z(m, c, 60'000);
  x.start();
  y.start();
  z.start();
  m.Lock();
  c.NotifyAll();
  m.Unlock();
  x.join();
  y.join();
  z.join();
  EXPECT_EQ(x.result, 0);
  EXPECT_EQ(y.result, 0);
  EXPECT_EQ(z.result, 0);
}

TEST(KivCond, NotificationWithoutWaiterIsNotKept) {
  ManualClock clock;
  Mutex m;
  Cond c(&m);
  c.Notify();
  c.NotifyAll();
  Waiter w(m, c, 100);
  w.start();
  // Short of its deadline the waiter wakes, finds no notification kept for it and waits on.
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  // The timeout of 100 ms is 100'000 us: 99'999 leaves the waiter one microsecond short, and the
  // later advance of 1 completes it.
  host::clock::advanceUs(99'999);
  ASSERT_TRUE(host::clock::waitForSleepers(1)) << "took a notification sent before it waited";
  EXPECT_FALSE(w.done);
  host::clock::advanceUs(1);
  waitDone(w);
  w.join();
  EXPECT_EQ(w.result, 1);
}

TEST(KivSemaphore, AcquireBlocksUntilRelease) {
  Semaphore s("TestSemaphore", 0, 1, nullptr);
  std::atomic<bool> acquired{false};
  std::thread t([&] {
    EXPECT_EQ(s.Acquire(), 0);
    acquired = true;
  });
  settle();
  EXPECT_FALSE(acquired);
  EXPECT_EQ(s.Release(), 0);
  t.join();
  EXPECT_TRUE(acquired);

  // The maximum is a label: the count is not capped.
  Semaphore counted("TestSemaphore", 2, 1);
  // The count starts at 2 and goes to 3 despite a maximum of 1. If it were capped, one of the
  // three Acquire() calls below would block and the test would hang.
  EXPECT_EQ(counted.Release(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(counted.Acquire(), 0);
}

namespace {

// A thread whose body ends when the test decides: it first waits on the gate, if one is given, and
// then, with poll set, spins until it is cancelled. With neither, it returns at once.
class FlagThread : public Thread {
 public:
  FlagThread(bool pollCancel, Semaphore* gate) : Thread(700, 0x4000, "TestThread", nullptr), poll(pollCancel), gate(gate) {}
  std::atomic<int> runs{0};
  std::atomic<bool> sawCancel{false};

 protected:
  void Run() override {
    ++runs;
    if (gate != nullptr) gate->Acquire();
    if (poll) {
      while (!IsCanceled()) std::this_thread::yield();
      sawCancel = true;
    }
  }

 private:
  bool poll;
  Semaphore* gate;
};

}  // namespace

TEST(KivThread, StartsOnceRunsAndJoins) {
  Semaphore gate("TestGate", 0);
  FlagThread t(false, &gate);
  EXPECT_FALSE(t.IsAlive());
  EXPECT_EQ(t.Start(), 0);
  // The closed gate holds the body inside Run(), so the thread cannot finish before this check or
  // the second Start().
  EXPECT_TRUE(t.IsAlive());
  EXPECT_EQ(t.Start(), kiv::result::kThreadAlreadyStarted);
  EXPECT_TRUE(pthread_equal(t.GetID(), t.GetID()));
  // Cancel does not interrupt a body that never polls it.
  t.Cancel();
  EXPECT_TRUE(t.IsCanceled());
  settle();
  EXPECT_TRUE(t.IsAlive());
  gate.Release();
  t.Join();
  EXPECT_FALSE(t.IsAlive());
  EXPECT_EQ(t.runs, 1);
  EXPECT_TRUE(t.IsCanceled());  // never clears
}

TEST(KivThread, BodyThatPollsEndsOnCancel) {
  FlagThread a(true, nullptr), b(true, nullptr);  // same name: independent
  ASSERT_EQ(a.Start(), 0);
  ASSERT_EQ(b.Start(), 0);
  a.Cancel();
  a.Join();
  EXPECT_TRUE(a.sawCancel);
  // b polls its own cancel flag, so cancelling a must leave it running.
  EXPECT_TRUE(b.IsAlive());
  b.Cancel();
  b.Join();
  EXPECT_TRUE(b.sawCancel);
}

TEST(KivThread, ShortBodyLeavesAliveClear) {
  // A body this short may end before Start() returns. If Start() marked the thread alive too late,
  // the mark would outlast Join(); repeating gives that order more chances to occur.
  for (int i = 0; i < 50; ++i) {
    FlagThread t(false, nullptr);
    ASSERT_EQ(t.Start(), 0);
    t.Join();
    EXPECT_FALSE(t.IsAlive());
  }
}

TEST(KivThread, PriorityChangesAndOptions) {
  Thread::Option option;
  EXPECT_EQ(option.reserved[0], 0u);
  EXPECT_EQ(option.reserved[1], 0u);
  EXPECT_EQ(option.reserved[2], 0u);
  Thread::SetDefaultOption(option);
  // The polling body keeps the thread running until Cancel(), so the second ChangePriority() acts
  // on a live thread.
  FlagThread t(true, nullptr);
  EXPECT_NE(t.ChangePriority(0), 0);  // not started
  ASSERT_EQ(t.Start(), 0);
  EXPECT_EQ(t.ChangePriority(0), 0);
  t.Cancel();
  t.Join();
}

TEST(KivSleep, EndsWhenTheDrivenClockPasses) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::atomic<uint64_t> slept{0};
  std::thread t([&] {
    const uint64_t start = host::clock::monotonicUs();
    Sleep(250);
    // The clock moves only when the test advances it, so the difference is exactly 249'999 + 1 =
    // 250'000 us, with no tolerance needed. It is stored before woke is set.
    slept = host::clock::monotonicUs() - start;
    woke = true;
  });
  // The sleeper wakes exactly when the 250 milliseconds from its start have passed.
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  host::clock::advanceUs(249'999);
  ASSERT_TRUE(host::clock::waitForSleepers(1)) << "woke early";
  EXPECT_FALSE(woke);
  host::clock::advanceUs(1);
  t.join();
  EXPECT_EQ(slept, 250'000u);
}
