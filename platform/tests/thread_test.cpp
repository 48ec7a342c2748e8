/*
 * Checks the tejPthread layer with real threads: creation and naming, mutexes, conditions,
 * read-write locks, barriers, affinity, keys, and the codes returned on failure. Tests of timed
 * waits use a fixture that puts the host clock into manual mode, so a time-out runs out when the
 * test advances virtual time, while sleep_for still spends real time to let another thread get on.
 * Helper threads share locals of the test body by reference, so plain results are read only after
 * the join. Most expected failures are compared with the layer's own converted error constants,
 * not with host errno values.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "host/clock.h"
#include "host/threads.h"
#include "platform/kernel.h"
#include "testing/wait.h"

namespace {

// Drives the manual clock in steps, each once the one waiting thread is parked on it
// again, until done is set; returns the virtual time used (UINT64_MAX if it never is).
uint64_t driveUntil(const std::atomic<bool>& done, uint64_t stepUs) {
  const uint64_t start = host::clock::monotonicUs();
  // The qualified name is needed to reach the shared helper, which takes a predicate, instead of
  // this function of the same name.
  if (!oxa::test::driveUntil([&] { return done.load(); }, stepUs)) return UINT64_MAX;
  return host::clock::monotonicUs() - start;
}

// Manual mode belongs to the host clock and not to a test object, so it outlives the test unless
// it is switched off. TearDown does that, and gtest runs it even after a failed ASSERT; otherwise
// later tests would run on a clock that nobody moves.
class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override { host::clock::setManual(true); }
  void TearDown() override { host::clock::setManual(false); }
};

void* returnArg(void* arg) { return arg; }

// Keeps its thread alive until the flag is set, so a test can examine a thread that is certain not
// to have ended. The flag is borrowed through the argument and must outlive the thread: set it and
// join before it leaves scope.
void* waitForRelease(void* arg) {
  auto* release = static_cast<std::atomic<bool>*>(arg);
  while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return nullptr;
}

// The first name has 31 characters and is cut after 19, in the middle of a word. A shorter name is
// kept whole, and a null name gives an empty one without making creation fail.
TEST(PthreadCreate, NamesTheKernelThreadWithNineteenCharacters) {
  struct Case {
    const char* name;
    std::string kept;
  } cases[] = {
      {"TejNetCtlInet6WithAVeryLongName", "TejNetCtlInet6WithA"},
      {"TejNetDhcp", "TejNetDhcp"},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    std::atomic<bool> release{false};
    TejPthread t{};
    // The thread has to be still running when its name is read, which is why it waits for release
    // instead of returning at once.
    ASSERT_EQ(tejPthreadCreate(&t, nullptr, waitForRelease, &release, c.name), 0);
    char buf[64];
    EXPECT_EQ(std::string(tejPthreadGetKernelName(t, buf, sizeof buf)), c.kept);
    release = true;
    EXPECT_EQ(tejPthreadJoin(t, nullptr), 0);
  }
}

TEST(PthreadCreate, FailedCreationNamesNothing) {
  TejPthreadAttr attr = nullptr;  // a handle that was never initialised
  // The handle starts as the calling thread. If the failed creation stored a new handle, the
  // equality check would show it, and if it still applied the name to the handle it found, the
  // caller's own name would change between before and after.
  TejPthread t = pthread_self();
  char before[32];
  tejPthreadGetKernelName(pthread_self(), before, sizeof before);
  EXPECT_EQ(tejPthreadCreate(&t, &attr, returnArg, nullptr, "Failing"), TEJ_KERNEL_ERROR_EINVAL);
  EXPECT_TRUE(tejPthreadEqual(t, pthread_self()));
  char after[32];
  EXPECT_STREQ(tejPthreadGetKernelName(pthread_self(), after, sizeof after), before);
}

TEST(PthreadCreate, PassesTheArgumentAndResult) {
  int value = 7;
  TejPthreadAttr attr = nullptr;
  ASSERT_EQ(tejPthreadAttrInit(&attr), 0);
  ASSERT_EQ(tejPthreadAttrSetstacksize(&attr, 256 * 1024), 0);
  TejPthread t{};
  ASSERT_EQ(tejPthreadCreate(&t, &attr, returnArg, &value, "TejArg"), 0);
  void* result = nullptr;
  EXPECT_EQ(tejPthreadJoin(t, &result), 0);
  // returnArg gives back what it received, so one pointer comparison covers both the way in and
  // the way out through join.
  EXPECT_EQ(result, &value);
  EXPECT_EQ(tejPthreadAttrDestroy(&attr), 0);
  EXPECT_EQ(attr, nullptr);
}

TEST_F(ManualClock, CondTimedwaitTimesOutOnTheDrivenClock) {
  TejPthreadMutex m = nullptr;
  TejPthreadCond c = nullptr;
  ASSERT_EQ(tejPthreadMutexInit(&m, nullptr, "TestMutex"), 0);
  ASSERT_EQ(tejPthreadCondInit(&c, nullptr, "TestCond"), 0);

  // A zero time-out on a condition nobody signals ends at once.
  ASSERT_EQ(tejPthreadMutexLock(&m), 0);
  EXPECT_EQ(tejPthreadCondTimedwait(&c, &m, 0), TEJ_KERNEL_ERROR_ETIMEDOUT);
  ASSERT_EQ(tejPthreadMutexUnlock(&m), 0);

  // The time-outs lie on both sides of one second and at two and a half seconds, so a split into
  // whole seconds and a remainder is tried with remainder 0, with the largest remainder and with
  // one in between.
  for (uint32_t timeout : {2'500'000u, 999'999u, 1'000'000u}) {
    std::atomic<bool> done{false};
    int32_t rc = 0;
    std::thread waiter([&] {
      // A timed wait may end early (spurious wake-up); the waiter keeps its deadline.
      tejPthreadMutexLock(&m);
      // The deadline is fixed once, before the first wait. After a spurious wake-up only the rest
      // is waited for, so the total does not grow with the number of wake-ups.
      const uint64_t deadline = host::clock::monotonicUs() + timeout;
      do {
        const uint64_t now = host::clock::monotonicUs();
        // The subtraction is unsigned: once now has passed the deadline it would wrap to a huge
        // wait, so 0 is passed instead.
        rc = tejPthreadCondTimedwait(&c, &m, now >= deadline ? 0 : static_cast<uint32_t>(deadline - now));
      } while (rc == 0);
      tejPthreadMutexUnlock(&m);
      done = true;
    });
    // Time moves in steps of 10'000, so the time used is the time-out rounded up to a whole step.
    // For 999'999 the formula below gives 1'009'998 / 10'000 = 100 steps, or 1'000'000; the other
    // two are multiples already and stay as they are.
    const uint64_t used = driveUntil(done, 10'000);
    // rc is a plain integer written by the waiter, so it may be read only after this join.
    waiter.join();
    EXPECT_EQ(rc, TEJ_KERNEL_ERROR_ETIMEDOUT) << timeout;
    // Each step finds the waiter parked: it ends with the first step that reaches its deadline.
    EXPECT_EQ(used, (timeout + 9'999) / 10'000 * 10'000) << timeout;
  }

  // A signal ends the wait with 0 before the time-out. The signaller holds the mutex
  // for many real polling slices first, so the waiter's slice runs out while the
  // signal is sent: the wake-up must still reach the waiter's predicate check.
  std::atomic<bool> waiting{false};
  std::atomic<bool> finished{false};
  bool flag = false;
  // Neither success nor time-out, so the final check for 0 also proves that the waiter really went
  // through a wait.
  int32_t rc = -1;
  std::thread waiter([&] {
    tejPthreadMutexLock(&m);
    // Set with the mutex held. The main thread can then lock the mutex only after the wait has
    // released it, so flag cannot change before the waiter has tested it, and the signal cannot
    // come before there is someone to receive it.
    waiting = true;
    while (!flag && rc != TEJ_KERNEL_ERROR_ETIMEDOUT) rc = tejPthreadCondTimedwait(&c, &m, 60'000'000);
    tejPthreadMutexUnlock(&m);
    finished = true;
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tejPthreadMutexLock(&m);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  flag = true;
  tejPthreadCondSignal(&c);
  tejPthreadMutexUnlock(&m);
  for (int i = 0; i < 10'000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken before the clock is moved, because a waiter freed by the 61 second jump, which exceeds
  // its 60 second time-out, also sets finished. During the polling above virtual time stands
  // still, so only the signal can have ended the wait.
  const bool wokeBySignal = finished.load();
  if (!wokeBySignal) host::clock::advanceUs(61'000'000);  // free a lost waiter
  waiter.join();
  EXPECT_TRUE(wokeBySignal);
  EXPECT_EQ(rc, 0);

  EXPECT_EQ(tejPthreadCondDestroy(&c), 0);
  EXPECT_EQ(tejPthreadMutexDestroy(&m), 0);
}

TEST_F(ManualClock, TimedLocksTimeOutWhileHeld) {
  TejPthreadMutex m = nullptr;
  TejPthreadRwlock rw = nullptr;
  ASSERT_EQ(tejPthreadMutexInit(&m, nullptr, "TestMutex"), 0);
  ASSERT_EQ(tejPthreadRwlockInit(&rw, nullptr, "TestRwlock"), 0);

  // Free: taken at once.
  EXPECT_EQ(tejPthreadMutexTimedlock(&m, 1000), 0);
  EXPECT_TRUE(tejPthreadMutexIsowned(&m));
  // This thread now holds both locks, the second one for reading. That is enough to keep out the
  // writer tried below from another thread.
  EXPECT_EQ(tejPthreadRwlockTimedrdlock(&rw, 1000), 0);

  struct Case {
    const char* what;
    std::function<int32_t()> attempt;
  } cases[] = {
      {"mutex", [&] { return tejPthreadMutexTimedlock(&m, 300'000); }},
      {"write lock", [&] { return tejPthreadRwlockTimedwrlock(&rw, 300'000); }},
  };
  for (const Case& c : cases) {
    std::atomic<long> tid{0};
    int32_t rc = 0;
    uint64_t used = 0;
    std::thread other([&] {
      // Published first, because the main thread uses this id to find out when the attempt has
      // gone to sleep.
      tid = host::threads::currentId();
      // The clock does not move until the main thread has seen this thread asleep, so start and
      // the attempt's own deadline are counted from the same instant. That is why used can be
      // compared with exactly 300'000 and needs no tolerance.
      const uint64_t start = host::clock::monotonicUs();
      rc = c.attempt();
      used = host::clock::monotonicUs() - start;
    });
    // Blocked in the kernel on the held lock, its deadline taken: a move of the clock to
    // the deadline ends the attempt at its next look.
    ASSERT_TRUE(oxa::test::threadSleeps(tid)) << c.what;
    host::clock::advanceUs(300'000);
    other.join();
    EXPECT_EQ(rc, TEJ_KERNEL_ERROR_ETIMEDOUT) << c.what;
    EXPECT_EQ(used, 300'000u) << c.what;
  }
  // Ownership is a matter of the calling thread: the mutex is still locked here, yet another
  // thread is told that it does not own it.
  std::thread other([&] { EXPECT_FALSE(tejPthreadMutexIsowned(&m)); });
  other.join();

  EXPECT_EQ(tejPthreadRwlockUnlock(&rw), 0);
  EXPECT_EQ(tejPthreadMutexUnlock(&m), 0);
  EXPECT_FALSE(tejPthreadMutexIsowned(&m));
  EXPECT_EQ(tejPthreadRwlockDestroy(&rw), 0);
  EXPECT_EQ(tejPthreadMutexDestroy(&m), 0);
}

TEST_F(ManualClock, TimedjoinGivesUpAtTheDeadline) {
  std::atomic<bool> release{false};
  TejPthread t{};
  ASSERT_EQ(tejPthreadCreate(&t, nullptr, waitForRelease, &release, "TejJoin"), 0);
  const int64_t now = host::clock::realtimeUs();
  // The time is absolute. Dropping the fraction of a second puts it at or before now, for example
  // 12'700'000 microseconds become 12 seconds, so the join gives up while the thread is still
  // running.
  struct timespec past{static_cast<time_t>(now / 1000000), 0};
  EXPECT_EQ(tejPthreadTimedjoin(t, nullptr, &past), TEJ_KERNEL_ERROR_ETIMEDOUT);
  release = true;
  // The join that timed out has left the thread joinable, so it can be joined again. With the
  // deadline an hour ahead, this one ends because the released thread returns.
  struct timespec later{static_cast<time_t>(now / 1000000 + 3600), 0};
  EXPECT_EQ(tejPthreadTimedjoin(t, nullptr, &later), 0);
}

TEST(PthreadGetprio, AnyFailureIsNoSuchThread) {
  TejPthread t{};
  ASSERT_EQ(tejPthreadCreate(&t, nullptr, returnArg, nullptr, nullptr), 0);
  ASSERT_EQ(tejPthreadJoin(t, nullptr), 0);
  int prio = 12345;
  EXPECT_EQ(tejPthreadGetprio(t, &prio), TEJ_KERNEL_ERROR_ESRCH);
  // The marker value is unchanged, so a failing query does not write to its output.
  EXPECT_EQ(prio, 12345);
  // A null output is reported with the same code as a thread that has ended, not as an invalid
  // argument.
  EXPECT_EQ(tejPthreadGetprio(pthread_self(), nullptr), TEJ_KERNEL_ERROR_ESRCH);
  EXPECT_EQ(tejPthreadGetprio(pthread_self(), &prio), 0);
}

TEST(PthreadBarrier, ExactlyOneSerialThread) {
  TejPthreadBarrier b = nullptr;
  ASSERT_EQ(tejPthreadBarrierInit(&b, nullptr, 2, "TestBarrier"), 0);
  int32_t other = 1;
  std::thread t([&] { other = tejPthreadBarrierWait(&b); });
  int32_t mine = tejPthreadBarrierWait(&b);
  t.join();
  // Which of the two threads gets the serial value is not fixed, so the test adds the results. The
  // sum together with the check that one of them is 0 means that the other one is the serial
  // constant.
  EXPECT_EQ(mine + other, TEJ_PTHREAD_BARRIER_SERIAL_THREAD);
  EXPECT_TRUE(mine == 0 || other == 0);
  EXPECT_EQ(tejPthreadBarrierDestroy(&b), 0);
}

TEST(PthreadAffinity, CarriesTheLowHalfOnly) {
  uint64_t original = 0;
  ASSERT_EQ(tejPthreadGetaffinity(pthread_self(), &original), 0);
  // The test sets a mask with bits 0 and 1 and expects to read it back unchanged, which the host
  // can grant only if the process may use both CPUs.
  if ((original & 3) != 3) GTEST_SKIP() << "CPUs 0 and 1 are not both available";
  // The mask is changed in a thread of its own, so the thread that runs the remaining tests keeps
  // its affinity.
  std::thread t([] {
    // Bit 32 is the first one above the low half. It is dropped without an error: 0x100000003 is
    // accepted and reads back as 3.
    EXPECT_EQ(tejPthreadSetaffinity(pthread_self(), (uint64_t{1} << 32) | 3), 0);
    uint64_t mask = 0;
    EXPECT_EQ(tejPthreadGetaffinity(pthread_self(), &mask), 0);
    EXPECT_EQ(mask, 3u);
  });
  t.join();
  TejPthreadAttr attr = nullptr;
  ASSERT_EQ(tejPthreadAttrInit(&attr), 0);
  EXPECT_EQ(tejPthreadAttrSetaffinity(&attr, (uint64_t{1} << 32) | 1), 0);
  uint64_t mask = 0;
  EXPECT_EQ(tejPthreadAttrGetaffinity(&attr, &mask), 0);
  EXPECT_EQ(mask, 1u);
  EXPECT_EQ(tejPthreadAttrDestroy(&attr), 0);
}

TEST(PthreadInit, FailingAttributeLeavesTheHandle) {
  TejPthreadMutexattr attr = nullptr;
  ASSERT_EQ(tejPthreadMutexattrInit(&attr), 0);
  // A copy of the handle. Destroying through the copy clears only the copy, so attr holds a stale
  // value and must not be used until it is initialised again below.
  TejPthreadMutexattr destroyed = attr;
  ASSERT_EQ(tejPthreadMutexattrDestroy(&destroyed), 0);  // clears the handle
  // A marker that is only compared and never followed; finding it again shows that the failed init
  // did not touch the caller's handle.
  TejPthreadMutex m = reinterpret_cast<TejPthreadMutex>(0x1234);
  EXPECT_EQ(tejPthreadMutexInit(&m, &destroyed, "Bad"), TEJ_KERNEL_ERROR_EINVAL);
  EXPECT_EQ(m, reinterpret_cast<TejPthreadMutex>(0x1234));

  ASSERT_EQ(tejPthreadMutexattrInit(&attr), 0);
  // A rejected type does not spoil the attribute, which goes on to be set to recursive and used.
  EXPECT_EQ(tejPthreadMutexattrSettype(&attr, 12345), TEJ_KERNEL_ERROR_EINVAL);
  EXPECT_EQ(tejPthreadMutexattrSetkind(&attr, PTHREAD_MUTEX_RECURSIVE), 0);
  EXPECT_EQ(tejPthreadMutexattrGetkind(&attr), PTHREAD_MUTEX_RECURSIVE);
  TejPthreadMutex rm = nullptr;
  ASSERT_EQ(tejPthreadMutexInit(&rm, &attr, "Recursive"), 0);
  EXPECT_EQ(tejPthreadMutexLock(&rm), 0);
  // The second lock by the same thread succeeds only because the mutex is recursive. Each lock
  // needs its own unlock before the mutex may be destroyed.
  EXPECT_EQ(tejPthreadMutexLock(&rm), 0);
  EXPECT_EQ(tejPthreadMutexUnlock(&rm), 0);
  EXPECT_EQ(tejPthreadMutexUnlock(&rm), 0);
  EXPECT_EQ(tejPthreadMutexDestroy(&rm), 0);
  EXPECT_EQ(tejPthreadMutexattrDestroy(&attr), 0);

  // Operations on a handle that was never made.
  TejPthreadMutex none = nullptr;
  EXPECT_EQ(tejPthreadMutexLock(&none), TEJ_KERNEL_ERROR_EINVAL);
  EXPECT_EQ(tejPthreadMutexDestroy(&none), TEJ_KERNEL_ERROR_EINVAL);
}

TEST(PthreadErrors, LibraryErrorsAreConverted) {
  TejPthreadMutexattr attr = nullptr;
  ASSERT_EQ(tejPthreadMutexattrInit(&attr), 0);
  ASSERT_EQ(tejPthreadMutexattrSettype(&attr, PTHREAD_MUTEX_ERRORCHECK), 0);
  TejPthreadMutex m = nullptr;
  ASSERT_EQ(tejPthreadMutexInit(&m, &attr, "Checked"), 0);
#if !defined(OXA_THREAD_SANITIZER)
  // Not the owner: EPERM. Unlocking a mutex one does not hold is the very misuse
  // ThreadSanitizer reports (and fails the run on), so this single call is left out of the
  // ThreadSanitizer build; every other build checks it.
  EXPECT_EQ(tejPthreadMutexUnlock(&m), error2tej(1));
#endif
  EXPECT_EQ(tejPthreadMutexLock(&m), 0);
  // A normal mutex would block here for good, as its owner waits for itself; the error-checking
  // type reports it instead.
  EXPECT_EQ(tejPthreadMutexLock(&m), TEJ_KERNEL_ERROR_EDEADLK);
  std::thread t([&] { EXPECT_EQ(tejPthreadMutexTrylock(&m), TEJ_KERNEL_ERROR_EBUSY); });
  t.join();
  EXPECT_EQ(tejPthreadMutexUnlock(&m), 0);
  EXPECT_EQ(tejPthreadMutexDestroy(&m), 0);
  EXPECT_EQ(tejPthreadMutexattrDestroy(&attr), 0);

  TejPthreadRwlock rw = nullptr;
  ASSERT_EQ(tejPthreadRwlockInit(&rw, nullptr, "Rw"), 0);
  ASSERT_EQ(tejPthreadRwlockWrlock(&rw), 0);
  std::thread r([&] { EXPECT_EQ(tejPthreadRwlockTryrdlock(&rw), TEJ_KERNEL_ERROR_EBUSY); });
  r.join();
  EXPECT_EQ(tejPthreadRwlockUnlock(&rw), 0);
  EXPECT_EQ(tejPthreadRwlockDestroy(&rw), 0);
}

TEST(PthreadExtensions, MissingOnesAreNotSupported) {
  TejPthreadMutex m = nullptr;
  ASSERT_EQ(tejPthreadMutexInit(&m, nullptr, nullptr), 0);
  TejPthreadAttr attr = nullptr;
  ASSERT_EQ(tejPthreadAttrInit(&attr), 0);
  int count = 0;
  // The mutex and the attribute are properly initialised, so the refusals below cannot come from a
  // bad handle. Suspending the calling thread is harmless only as long as the call is refused: a
  // working version would stop the test itself.
  const int32_t results[] = {
      tejPthreadSuspend(pthread_self()),         tejPthreadResume(pthread_self()),
      tejPthreadSingle(),                        tejPthreadMulti(),
      tejPthreadAttrSetcreatesuspend(&attr),     tejPthreadMutexGetspinloops(&m, &count),
      tejPthreadMutexSetspinloops(&m, 1),        tejPthreadMutexGetyieldloops(&m, &count),
      tejPthreadMutexSetyieldloops(&m, 1),
  };
  for (int32_t r : results) EXPECT_EQ(r, TEJ_KERNEL_ERROR_EOPNOTSUPP);
  EXPECT_EQ(tejPthreadSuspendAll(), 45);  // passed through unconverted
  EXPECT_EQ(tejPthreadResumeAll(), 45);
  EXPECT_EQ(tejPthreadAttrDestroy(&attr), 0);
  EXPECT_EQ(tejPthreadMutexDestroy(&m), 0);
}

TEST(PthreadQueries, ReturnValuesNotCodes) {
  // The result is a truth value, not an error code, so equal threads give something other than 0.
  EXPECT_NE(tejPthreadEqual(tejPthreadSelf(), tejPthreadSelf()), 0);
  EXPECT_EQ(tejPthreadMain(), 1);
  const long mainId = tejPthreadGetthreadid();
  std::thread t([mainId] {
    EXPECT_EQ(tejPthreadMain(), 0);
    EXPECT_NE(tejPthreadGetthreadid(), mainId);
  });
  t.join();

  TejPthreadKey key{};
  ASSERT_EQ(tejPthreadKeyCreate(&key, nullptr), 0);
  int v = 1;
  EXPECT_EQ(tejPthreadSetspecific(key, &v), 0);
  EXPECT_EQ(tejPthreadGetspecific(key), &v);
  EXPECT_EQ(tejPthreadKeyDelete(key), 0);

  // Static storage lets the lambdas below reach the counter without a capture. It also survives a
  // repeated run of the test in one process, hence the separate reset to 0.
  static int onceCount;
  onceCount = 0;
  TejPthreadOnce once = TEJ_PTHREAD_ONCE_INIT;
  EXPECT_EQ(tejPthreadOnce(&once, [] { ++onceCount; }), 0);
  // This is a different lambda with the same once object. The object decides whether anything
  // runs, so the second routine is skipped and the count stays at 1.
  EXPECT_EQ(tejPthreadOnce(&once, [] { ++onceCount; }), 0);
  EXPECT_EQ(onceCount, 1);
}

TEST(PthreadAttrGet, ReportsTheRunningThreadsStack) {
  TejPthreadAttr attr = nullptr;
  ASSERT_EQ(tejPthreadAttrInit(&attr), 0);
  ASSERT_EQ(tejPthreadAttrGet(pthread_self(), &attr), 0);
  void* addr = nullptr;
  size_t size = 0;
  EXPECT_EQ(tejPthreadAttrGetstack(&attr, &addr, &size), 0);
  int local = 0;
  // The reported address is the lowest one of the stack and address plus size is one past its end,
  // so a local variable must lie between them, with the end excluded.
  EXPECT_GE(reinterpret_cast<uintptr_t>(&local), reinterpret_cast<uintptr_t>(addr));
  EXPECT_LT(reinterpret_cast<uintptr_t>(&local), reinterpret_cast<uintptr_t>(addr) + size);
  EXPECT_EQ(tejPthreadAttrDestroy(&attr), 0);
}

TEST(PthreadSetName, KeepsNineteenCharacters) {
  tejPthreadSetName(pthread_self(), "TejDeviceDiscoveryServiceThread");
  char buf[32];
  EXPECT_STREQ(tejPthreadGetKernelName(pthread_self(), buf, sizeof buf), "TejDeviceDiscoveryS");
  // Linux keeps at most 15 characters and a NUL for a thread, so the host name is cut earlier than
  // the name above. The 19 characters therefore cannot be read back from the host; the layer has
  // to keep them itself.
  char thread[16];
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  EXPECT_STREQ(thread, "TejDeviceDiscov");
}

}  // namespace
