// Platform layer, objects, handles and cancel scopes, threads, locks and conditions.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "host/fault.h"
#include "net/net.h"
#include "qz_test_support.h"
#include "qzext/event_queue.h"
#include "qzext/handle.h"
#include "qzext/list.h"
#include "qzext/work_queue.h"

using namespace tej::qz;

namespace {

// ---- Number and hex text ----

struct ToStrCase {
  int kind;  // 0 int32, 1 uint32, 2 int64, 3 uint64
  // Unsigned rows are held here in signed form and cast at the call, so -1 with kind 3 means
  // 18446744073709551615.
  int64_t value;
  uint32_t base;
  uint32_t flags;
  // Counts the terminator: the rows show 123 failing with 3 and fitting with 4.
  size_t bufLen;
  int32_t result;
  // Null leaves the buffer unchecked after a failure; an empty text demands that nothing was
  // written.
  const char* text;
};

// Each row is converted twice, once into the buffer and once with a null buffer and length 0.
// Where the row succeeds, the second call must too and must give the same length.
TEST(PlatformNumbers, FormatTable) {
  const ToStrCase cases[] = {
      {0, INT32_MIN, 10, 0, 32, 0, "-2147483648"},
      {2, -5, 10, 0, 32, 0, "-5"},
      {1, 255, 16, 3, 32, 0, "0XFF"},
      {1, 255, 16, 2, 32, 0, "0xff"},
      {1, 8, 8, 6, 32, 0, "+010"},
      {0, 1, 10, 4, 1, TEJ_QZ_ARCH_ERROR_BUFFER_SHORT, ""},
      {0, 123, 10, 0, 3, TEJ_QZ_ARCH_ERROR_BUFFER_SHORT, nullptr},
      {0, 123, 10, 0, 4, 0, "123"},
      {3, -1, 36, 1, 32, 0, "3W5E11264SGSF"},
      {2, INT64_MIN, 16, 0, 32, 0, "-8000000000000000"},
      {0, 5, 1, 0, 32, TEJ_QZ_ARCH_ERROR_INVALID, nullptr},
      {0, 5, 37, 0, 32, TEJ_QZ_ARCH_ERROR_INVALID, nullptr},
      {1, 0, 10, 4, 32, 0, "0"},
  };
  for (const auto& c : cases) {
    char buf[40];
    // Zeroed so that the row expecting "" can tell an untouched buffer from a partial write.
    memset(buf, 0, sizeof buf);
    int written = -1, measured = -1;
    int32_t r = 0, m = 0;
    switch (c.kind) {
      case 0:
        r = tejQzInt32ToStr(buf, c.bufLen, static_cast<int32_t>(c.value), c.base, c.flags, &written);
        m = tejQzInt32ToStr(nullptr, 0, static_cast<int32_t>(c.value), c.base, c.flags, &measured);
        break;
      case 1:
        r = tejQzUInt32ToStr(buf, c.bufLen, static_cast<uint32_t>(c.value), c.base, c.flags, &written);
        m = tejQzUInt32ToStr(nullptr, 0, static_cast<uint32_t>(c.value), c.base, c.flags, &measured);
        break;
      case 2:
        r = tejQzInt64ToStr(buf, c.bufLen, c.value, c.base, c.flags, &written);
        m = tejQzInt64ToStr(nullptr, 0, c.value, c.base, c.flags, &measured);
        break;
      default:
        r = tejQzUInt64ToStr(buf, c.bufLen, static_cast<uint64_t>(c.value), c.base, c.flags, &written);
        m = tejQzUInt64ToStr(nullptr, 0, static_cast<uint64_t>(c.value), c.base, c.flags, &measured);
    }
    SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
    EXPECT_EQ(r, c.result);
    if (c.result == 0) {
      EXPECT_STREQ(buf, c.text);
      EXPECT_EQ(written, static_cast<int>(strlen(c.text)));
      EXPECT_EQ(m, 0);
      EXPECT_EQ(measured, written);
    } else if (c.text != nullptr) {
      EXPECT_STREQ(buf, c.text);  // nothing written
    }
  }
}

TEST(PlatformNumbers, ParseTable) {
  struct Case {
    int kind;
    const char* text;
    int32_t result;
    // Holds the expected result as 64 bits; signed results are sign-extended into it, so INT32_MIN
    // becomes 0xffffffff80000000.
    uint64_t value;
    // Counts characters from the start of the text, skipped blanks included: " 12a" gives 3.
    int consumed;
  };
  const Case cases[] = {
      {0, " 12a", 0, 12, 3},
      {0, "abc", TEJ_QZ_ARCH_ERROR_NOT_NUMBER, 0, 0},
      {0, "2147483648", TEJ_QZ_ARCH_ERROR_NOT_NUMBER, 0, 0},
      {0, "-2147483648", 0, static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN)), 11},
      {0, "0x1f", 0, 31, 4},
      {1, "4294967295", 0, 0xffffffffu, 10},  // the whole unsigned range converts
      {1, "4294967296", TEJ_QZ_ARCH_ERROR_NOT_NUMBER, 0, 0},
      {1, "-1", 0, 0xffffffffu, 2},
      {2, "9223372036854775807", 0, INT64_MAX, 19},
      {2, "9223372036854775808", TEJ_QZ_ARCH_ERROR_NOT_NUMBER, 0, 0},  // overflow reported
      {2, "-9223372036854775809", TEJ_QZ_ARCH_ERROR_NOT_NUMBER, 0, 0},
      {3, "18446744073709551615", 0, UINT64_MAX, 20},
      // The unsigned 64-bit reader stores what it read also on a range error (the limit);
      // without digits the output stays as it was.
      {3, "184467440737095516150", TEJ_QZ_ARCH_ERROR_NOT_NUMBER, UINT64_MAX, 0},
      {3, "", TEJ_QZ_ARCH_ERROR_NOT_NUMBER, 77, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int consumed = -1;
    uint64_t got = 0;
    int32_t r;
    if (c.kind == 0) {
      // The marker 77 shows whether a failing call wrote to its output.
      int32_t v = 77;
      // Base 0 lets the prefix choose the base, so "0x1f" reads as 31; the other three readers are
      // called with base 10.
      r = tejQzStrToInt32(c.text, &v, 0, &consumed);
      if (r != 0) {
        EXPECT_EQ(v, 77);  // untouched on failure
      }
      got = static_cast<uint64_t>(static_cast<int64_t>(v));
    } else if (c.kind == 1) {
      uint32_t v = 77;
      // A minus sign is accepted and wraps: "-1" gives 0xffffffff.
      r = tejQzStrToUInt32(c.text, &v, 10, &consumed);
      got = v;
    } else if (c.kind == 2) {
      int64_t v = 77;
      r = tejQzStrToInt64(c.text, &v, 10, &consumed);
      got = static_cast<uint64_t>(v);
    } else {
      uint64_t v = 77;
      r = tejQzStrToUInt64(c.text, &v, 10, &consumed);
      got = v;
    }
    EXPECT_EQ(r, c.result);
    if (r == 0 || c.kind == 3) {
      EXPECT_EQ(got, c.value);
    }
    if (r == 0) {
      EXPECT_EQ(consumed, c.consumed);
    }
  }
}

TEST(PlatformNumbers, Hex) {
  uint8_t out[4] = {};
  // Four digits give two bytes; the last argument is the room in out, not the number expected.
  EXPECT_EQ(tejQzStrParseHex("A0ff", out, 4), 0);
  EXPECT_EQ(out[0], 0xa0);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_EQ(tejQzStrnParseHex("abc", 3, out, 4), TEJ_QZ_ARCH_ERROR_INVALID);
  EXPECT_EQ(tejQzStrnParseHex("zz", 2, out, 4), TEJ_QZ_ARCH_ERROR_INVALID);
  // Ten digits would need five bytes and out has four.
  EXPECT_EQ(tejQzStrnParseHex("0011223344", 10, out, 4), TEJ_QZ_ARCH_ERROR_BUFFER_SHORT);
  char text[5];
  const uint8_t bytes[2] = {0xab, 0x01};
  // Two bytes take four digits and a terminator, so 5 is the smallest length that works.
  EXPECT_EQ(tejQzStrBuildHex(text, 4, bytes, 2, 0), TEJ_QZ_ARCH_ERROR_BUFFER_SHORT);
  EXPECT_EQ(tejQzStrBuildHex(text, 5, bytes, 2, 0), 0);
  EXPECT_STREQ(text, "ab01");
  EXPECT_EQ(tejQzStrBuildHex(text, 5, bytes, 2, 1), 0);
  EXPECT_STREQ(text, "AB01");
  EXPECT_EQ(tejQzHexToInt('g'), -1);
  EXPECT_EQ(tejQzIntToHex(11, 1), 'B');
}

// ---- Heaps, start and stop, atomics ----

TEST(PlatformHeap, GlobalHeapFollowsStartCount) {
  ASSERT_EQ(tejQzArchInit(), 0);
  // Starts are counted: the heap survives the first tejQzArchTerm and goes with the second. The
  // final null check holds only if nothing else in the process has a start outstanding.
  ASSERT_EQ(tejQzArchInit(), 0);
  char* s = _tejQzStrdupImpl("hello");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "hello");
  _tejQzFreeImpl(s);
  tejQzArchTerm();
  void* p = _tejQzMallocImpl(64);  // still started
  EXPECT_NE(p, nullptr);
  _tejQzFreeImpl(p);
  tejQzArchTerm();
  EXPECT_EQ(_tejQzMallocImpl(64), nullptr);  // heap destroyed
}

TEST(PlatformHeap, MemoryHeapStatsAndExhaustion) {
  TejQzMemoryHeap mh;
  ASSERT_EQ(tejQzMemoryHeapInit(&mh, 16384, "TestHeap"), 0);
  TejQzAllocator a;
  tejQzMemoryHeapGetAllocator(&mh, &a);
  TejQzHeapStat before;
  ASSERT_EQ(tejQzHeapGetStat(&mh.heap, &before), 0);
  void* p = a.malloc(4000, a.user);
  ASSERT_NE(p, nullptr);
  TejQzHeapStat during;
  ASSERT_EQ(tejQzHeapGetStat(&mh.heap, &during), 0);
  // At least, because the heap may charge more than the 4000 bytes asked for.
  EXPECT_GE(during.inUse, before.inUse + 4000);
  a.free(p, a.user);
  // Freeing null must be accepted and must not disturb the in-use count compared below.
  a.free(nullptr, a.user);
  TejQzHeapStat after;
  ASSERT_EQ(tejQzHeapGetStat(&mh.heap, &after), 0);
  EXPECT_EQ(after.inUse, before.inUse);
  EXPECT_GE(after.peakFootprint, during.inUse);
  EXPECT_EQ(after.zero, 0u);
  // 1 MiB cannot come from a heap of 16384 bytes, so the call has to give null.
  EXPECT_EQ(a.malloc(1 << 20, a.user), nullptr);
  char* s = _tejQzAllocatorStrndupImpl(&a, "abcdef", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  a.free(s, a.user);
  TejQzAllocatorEx ex;
  tejQzMemoryHeapGetAllocatorEx(&mh, 0x1234, &ex);
  EXPECT_EQ(ex.exhaustedCode, 0x1234);
  // The result is the address of the allocator inside ex, not a copy, so it is valid only while ex
  // lives.
  EXPECT_EQ(_tejQzAllocatorExConvertAllocator(&ex), &ex.allocator);
  tejQzMemoryHeapDestroy(&mh);
  EXPECT_EQ(mh.memory.block, nullptr);
  EXPECT_EQ(tejQzMemoryHeapInit(nullptr, 10, "x"), TEJ_QZ_ARCH_ERROR_NULL);
  TejQzHeap h = 0;
  char tiny[8];
  EXPECT_EQ(tejQzHeapInit(&h, tiny, sizeof tiny, "tiny"), TEJ_QZ_ARCH_ERROR_HEAP_CREATE);
  EXPECT_EQ(h, 0u);
}

// The functions give the value from before the operation: 5 goes to 6 and returns 5, 6 goes back
// to 5 and returns 6. The first compare expects 4, finds 5 and writes nothing; the second matches
// and stores 9.
TEST(PlatformAtomics, ReturnReplacedValue) {
  int32_t v = 5;
  EXPECT_EQ(tejQzAtomicInc32(&v), 5);
  EXPECT_EQ(tejQzAtomicDec32(&v), 6);
  EXPECT_EQ(tejQzAtomicCas32(&v, 4, 9), 5);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(tejQzAtomicCas32(&v, 5, 9), 5);
  EXPECT_EQ(v, 9);
}

// ---- Objects ----

struct Counted : RefObject {
  explicit Counted(int* d) : dead(d) {}
  // Raises the test's counter, which shows whether and how often the object was destroyed.
  ~Counted() override { ++*dead; }
  int* dead;
};

TEST(ObjectModel, AllocatesOnRecordAndReleasesThroughIt) {
  qztest::CountingAllocator alloc;
  int dead = 0;
  Counted* c = new (alloc.record) Counted(&dead);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(alloc.live.load(), 1);
  // A new object starts with no references, so the first AddRef gives 1. The Release that reaches
  // 0 destroys it, and c must not be used afterwards.
  EXPECT_EQ(c->AddRef(), 1);
  EXPECT_EQ(c->AddRef(), 2);
  EXPECT_EQ(c->Release(), 1);
  EXPECT_EQ(c->Release(), 0);
  EXPECT_EQ(dead, 1);
  EXPECT_EQ(alloc.live.load(), 0);
  alloc.failAfter = 0;
  // A failed allocation makes new give null without running the constructor, so there is no object
  // to destroy and dead stays at 1.
  EXPECT_EQ(new (alloc.record) Counted(&dead), nullptr);
  EXPECT_EQ(dead, 1);
}

// A value that counts its live copies, as a counted pointer holds its references.
struct Tracked {
  explicit Tracked(int v, int* alive) : value(v), live(alive) { ++*live; }
  Tracked(const Tracked& o) : value(o.value), live(o.live) { ++*live; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --*live; }
  int value;
  int* live;
};

TEST(ObjectModel, ListKeepsInsertionOrderOnTheOwnersAllocator) {
  qztest::CountingAllocator alloc;
  int alive = 0;
  {
    List<Tracked> list(&alloc.record);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    EXPECT_EQ(alloc.live.load(), 0) << "the sentinel comes with the first insertion";
    // The temporary is gone at the end of each statement, so alive counts just the copies the list
    // holds.
    for (int v : {1, 2, 3}) ASSERT_NE(list.push_back(Tracked(v, &alive)), nullptr);
    EXPECT_EQ(alive, 3);
    EXPECT_EQ(list.size(), 3u);
    // Three nodes and the sentinel.
    EXPECT_EQ(alloc.live.load(), 4);
    std::string order;
    for (const Tracked& t : list) order += std::to_string(t.value);
    EXPECT_EQ(order, "123");
    // Erasing gives the next position and releases the element.
    auto it = list.erase(++list.begin());
    // Of 1, 2, 3 the second is erased, so the iterator returned stands on 3.
    EXPECT_EQ(it->value, 3);
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(list.size(), 2u);
    // No memory: no node, nothing copied, the list as it was.
    alloc.failAfter = 0;
    EXPECT_EQ(list.push_back(Tracked(4, &alive)), nullptr);
    EXPECT_EQ(list.create_node(Tracked(5, &alive)), nullptr);
    alloc.failAfter = -1;
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(list.size(), 2u);
    list.clear();
    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(list.empty());
    ASSERT_NE(list.push_back(Tracked(6, &alive)), nullptr);
  }
  EXPECT_EQ(alive, 0) << "the destructor releases what is left";
  EXPECT_EQ(alloc.live.load(), 0);
}

// ---- Threads, mutexes, conditions ----

struct ValueThread : Thread {
  int value = 0;
  std::atomic<int> runs{0};
  int ThreadMain() override {
    ++runs;
    return value;
  }
};

TEST(ThreadClasses, LifecycleAndResult) {
  ValueThread t;
  t.value = 42;
  ASSERT_EQ(t.Init("a-thread-name-that-is-much-longer-than-31", 0, 0, 0), 0);
  // Names are cut to 31 characters, not refused.
  EXPECT_EQ(strlen(t.GetName()), 31u);
  EXPECT_EQ(t.Init("again", 0, 0, 0), TEJ_QZ_LIB_ERROR_ALREADY_INIT);
  EXPECT_EQ(t.GetResult(), TEJ_QZ_LIB_ERROR_UNINITIALIZED);
  ASSERT_EQ(t.Start(), 0);
  // ThreadMain may already have returned, so this relies on IsRunning staying true until the join.
  EXPECT_TRUE(t.IsRunning());
  int result = 0;
  ASSERT_EQ(t.Join(&result), 0);
  EXPECT_EQ(result, 42);
  t.value = 7;
  ASSERT_EQ(t.Start(), 0);  // a joined thread runs again
  ASSERT_EQ(t.Join(nullptr), 0);
  EXPECT_EQ(t.GetResult(), 7);
  EXPECT_EQ(t.runs.load(), 2);
  EXPECT_EQ(t.Destroy(), 0);
  EXPECT_FALSE(t.IsInit());
}

TEST(ThreadClasses, MutexInitFailureReportedAtCreation) {
  Mutex m;
  host::fault::arm("pthread_mutex_init", host::fault::kAnyCmd, 1, ENOMEM);
  int ret = m.Init("Failing", 0);
  // Disarmed before the checks, so the second Init gets a real mutex.
  host::fault::clear();
  EXPECT_LT(ret, 0);
  EXPECT_FALSE(m.IsInit());
  // The failed Init left the object uninitialised, which is why it can be tried again. The 1 makes
  // the mutex recursive; without it the double Lock below would block its own thread.
  ASSERT_EQ(m.Init("Works", 1), 0);
  EXPECT_EQ(m.Init("Twice", 0), TEJ_QZ_LIB_ERROR_ALREADY_INIT);
  m.Lock();
  m.Lock();  // recursive
  m.Unlock();
  m.Unlock();
}

TEST(ThreadClasses, CondTimesOutOnDrivenClockAndWakesOnSignal) {
  qztest::DrivenClock clock;
  Mutex m;
  Cond c;
  ASSERT_EQ(m.Init("CondTest", 0), 0);
  ASSERT_EQ(c.Init("CondTest", &m), 0);
  // 1 marks a waiter that has not finished, which is what the polling below looks for.
  std::atomic<int> result{1};
  std::thread waiter([&] {
    // A wait may end early (spurious wake-up): keep one deadline until it times out.
    m.Lock();
    uint64_t now = 0;
    tejQzGetSystemClockUsec(&now);
    const uint64_t deadline = now + 1000;
    int r = 0;
    while (r == 0) {
      tejQzGetSystemClockUsec(&now);
      // Wait takes 0 as no time-out, so a deadline already passed is given as 1 instead.
      r = c.Wait(now >= deadline ? 1 : static_cast<unsigned>(deadline - now));
    }
    result = r;
    m.Unlock();
  });
  ASSERT_TRUE(qztest::eventually([&] {
    // Each poll advances the clock by 200, so the 1000 of the deadline take at least five polls.
    clock.advance(200);
    return result.load() != 1;
  }));
  waiter.join();
  EXPECT_EQ(result.load(), TEJ_QZ_ARCH_ERROR_TIMEOUT);

  bool flag = false;
  result = 1;
  std::thread untimed([&] {
    m.Lock();
    int r = 0;
    while (!flag && r == 0) r = c.Wait(0);
    result = r;
    m.Unlock();
  });
  clock.advance(10'000'000);  // an untimed wait ignores the clock
  // Taking the lock first means the waiter is either inside Wait or has not tested flag yet, so
  // the signal cannot be lost.
  m.Lock();
  flag = true;
  c.Signal();
  m.Unlock();
  untimed.join();
  EXPECT_EQ(result.load(), 0);
}

// ---- Cancel scopes ----

struct RecordingScope : CancelableScope {
  int calls = 0;
  int lastCode = 0;
  void CancelImpl(int code) override {
    ++calls;
    lastCode = code;
  }
};

struct HandleFixture : ::testing::Test {
  Handle handle;
  void SetUp() override { ASSERT_EQ(handle.Init(), 0); }
  void TearDown() override { handle.Destroy(); }
};

TEST_F(HandleFixture, CancelBeforeBeginIsReturnedByBegin) {
  // With no scope bound the code is just recorded; the later Begin returns it, and the scope is
  // not called.
  handle.Cancel(-5);
  RecordingScope scope;
  EXPECT_EQ(scope.Begin(&handle, "???", 0, "???"), -5);
  EXPECT_EQ(scope.calls, 0);
}

TEST_F(HandleFixture, CancelWhileBoundReachesScopeAndEndReportsIt) {
  RecordingScope scope;
  ASSERT_EQ(scope.Begin(&handle, "???", 0, "???"), 0);
  RecordingScope second;
  EXPECT_EQ(second.Begin(&handle, "???", 0, "???"), TEJ_QZ_LIB_ERROR_SCOPE_BOUND);
  handle.Cancel(-7);
  EXPECT_EQ(scope.calls, 1);
  EXPECT_EQ(scope.lastCode, -7);
  // The step claims success with 0, but the cancel code wins.
  EXPECT_EQ(scope.End(0, "???", 0, "???"), -7);
}

TEST_F(HandleFixture, LockedOrNonCancelableRecordsOnly) {
  {
    RecordingScope scope;
    ASSERT_EQ(scope.Begin(&handle, "???", 0, "???"), 0);
    // While locked, Cancel records the code without calling the scope; CheckCancel and End still
    // report it.
    handle.LockCancel("f", 1, "fn");
    handle.Cancel(-3);
    EXPECT_EQ(scope.calls, 0);
    handle.UnlockCancel("f", 1, "fn");
    EXPECT_EQ(scope.calls, 0);  // not replayed
    EXPECT_EQ(handle.CheckCancel("f", 1, "fn"), -3);
    EXPECT_EQ(scope.End(11, "???", 0, "???"), -3);
  }
  Handle h2;
  ASSERT_EQ(h2.Init(), 0);
  RecordingScope scope;
  ASSERT_EQ(scope.Begin(&h2, "???", 0, "???"), 0);
  EXPECT_TRUE(h2.SetCancelable(false));
  h2.Cancel(-4);
  EXPECT_EQ(scope.calls, 0);
  // In contrast to the locked case, End gives the step's own 12 although Cancel was called with
  // -4.
  EXPECT_EQ(scope.End(12, "???", 0, "???"), 12);
  // A scope bound after the handle became non-cancelable starts cancelable.
  Handle h3;
  ASSERT_EQ(h3.Init(), 0);
  h3.SetCancelable(false);
  RecordingScope late;
  ASSERT_EQ(late.Begin(&h3, "???", 0, "???"), 0);
  h3.Cancel(-9);
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.End(0, "???", 0, "???"), -9);
  h3.Destroy();
  h2.Destroy();
}

// A positive cancel code is recorded and aborts the step bound at that moment, but is no
// failure: Begin binds, End gives the step's own result, and CheckCancel shows the code.
TEST_F(HandleFixture, PositiveCodeIsRecordedButNotReported) {
  handle.Cancel(5);
  EXPECT_EQ(handle.CheckCancel("???", 0, "???"), 5);
  RecordingScope later;
  ASSERT_EQ(later.Begin(&handle, "???", 0, "???"), 0);
  EXPECT_EQ(later.calls, 0);
  EXPECT_EQ(later.End(3, "???", 0, "???"), 3);

  Handle other;
  ASSERT_EQ(other.Init(), 0);
  RecordingScope bound;
  ASSERT_EQ(bound.Begin(&other, "???", 0, "???"), 0);
  other.Cancel(7);
  EXPECT_EQ(bound.calls, 1);
  EXPECT_EQ(bound.lastCode, 7);
  EXPECT_EQ(bound.End(3, "???", 0, "???"), 3);
  // A negative code given afterwards replaces it and is reported.
  RecordingScope next;
  EXPECT_EQ(next.Begin(&other, "???", 0, "???"), 0);  // 7 recorded: binds
  other.Cancel(-7);
  EXPECT_EQ(next.End(3, "???", 0, "???"), -7);
  other.Destroy();
}

TEST(HandleDeath, ZeroCancelCodeAsserts) {
  EXPECT_DEATH(
      {
        Handle h;
        h.Init();
        h.Cancel(0);
      },
      "");  // the assertion line goes to standard output
}

// One blocking step of the table below: set-up, the blocking call, and how its scope
// aborts it.
struct BlockingStep {
  const char* name;
  std::function<void()> setUp;
  // Runs on its own thread; what it returns is passed to the scope's End.
  std::function<int()> block;
  // Called through CancelImpl, possibly more than once, so it must bear being run before the
  // blocking call has started.
  std::function<void(int)> abort;
  std::function<void()> tearDown;
};

struct StepScope : CancelableScope {
  std::function<void(int)> abort;
  void CancelImpl(int code) override { abort(code); }
};

TEST(CancelScopes, BlockingStepsEndWithTheAbortCode) {
  qztest::DrivenClock clock;  // time stands still: only the abort can end the calls
  qztest::CountingAllocator alloc;
  int epoll = -1;
  Mutex m;
  Cond c;
  bool woken = false;
  EventQueue queue(&alloc.record);
  WorkQueue wq;
  std::atomic<bool> release{false};

  // Occupies the queue's worker until release is set, which keeps the Waited item behind it in the
  // queue for Cancel to find.
  struct Blocker : WorkItem {
    std::atomic<bool>* release;
    explicit Blocker(std::atomic<bool>* r) : WorkItem("blocker"), release(r) {}
    int Run() override {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
    void Finish(int) override {}
  };
  // Finish hands the item's result to the waiting thread through out; a result of 0 would leave
  // that thread waiting.
  struct Waited : WorkItem {
    Mutex* m;
    Cond* c;
    int* out;
    Waited(Mutex* mm, Cond* cc, int* o) : WorkItem("waited"), m(mm), c(cc), out(o) {}
    int Run() override { return 1; }
    void Finish(int result) override {
      // The waiter tests the value under the same mutex, so the change and the signal cannot fall
      // between its test and its wait.
      ScopedLock l(*m);
      *out = result;
      c->SignalAll();
    }
  };
  int finished = 0;

  // The steps run in this order and share m and c: the condition wait destroys both in its
  // tear-down, and the work queue step initialises them again.
  std::vector<BlockingStep> steps = {
      {"network wait",
       [&] {
         ASSERT_EQ(tejNetInit(), 0);
         epoll = tejNetEpollCreate("QzCancelTest", 0);
         ASSERT_GT(epoll, 0);
       },
       [&] {
         TejNetEpollEvent ev[1];
         return tejNetEpollWait(epoll, ev, 1, 60'000'000);
       },
       [&](int) { tejNetEpollAbort(epoll, 0); }, [&] { tejNetEpollDestroy(epoll); }},
      {"condition wait",
       [&] {
         ASSERT_EQ(m.Init("QzCancelCond", 0), 0);
         ASSERT_EQ(c.Init("QzCancelCond", &m), 0);
       },
       [&] {
         ScopedLock l(m);
         int r = 0;
         while (!woken && r == 0) r = c.Wait(60'000'000);
         return woken ? -1 : r;
       },
       [&](int) {
         ScopedLock l(m);
         // The flag outlasts the signal: an abort that comes before the wait began makes the loop
         // end at its first test.
         woken = true;
         c.SignalAll();
       },
       [&] {
         c.Destroy();
         m.Destroy();
       }},
      {"event queue wait", [&] { ASSERT_EQ(queue.Init("QzCancelQueue", 8, 4), 0); },
       [&] {
         char msg[8];
         return queue.Dequeue(msg, 8, 60'000'000);
       },
       [&](int) { queue.Abort(3); }, [&] { queue.Destroy(); }},
      {"work queue wait",
       [&] {
         woken = false;
         ASSERT_EQ(m.Init("QzCancelWq", 0), 0);
         ASSERT_EQ(c.Init("QzCancelWq", &m), 0);
         ASSERT_EQ(wq.Init("QzCancelWq", 0, 0, 0), 0);
         ASSERT_EQ(wq.Start(), 0);
         ASSERT_EQ(wq.Enqueue(1, new (alloc.record) Blocker(&release)), 0);
         ASSERT_EQ(wq.Enqueue(2, new (alloc.record) Waited(&m, &c, &finished)), 0);
       },
       [&] {
         ScopedLock l(m);
         int r = 0;
         while (finished == 0 && r == 0) r = c.Wait(60'000'000);
         return finished;
       },
       [&](int code) { wq.Cancel(2, code); },
       [&] {
         // Set first so that the Blocker leaves its loop; the queue goes before c and m, which
         // Waited::Finish uses.
         release = true;
         wq.Destroy();
         c.Destroy();
         m.Destroy();
       }},
  };

  // Negative as a 32-bit int, which End needs to report it; a positive code would leave the step's
  // own result.
  const int kAbort = static_cast<int>(0x80559b02);
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.setUp();
    Handle handle;
    ASSERT_EQ(handle.Init(), 0);
    std::atomic<int> result{1};
    std::thread blocked([&] {
      StepScope scope;
      scope.abort = step.abort;
      int r = scope.Begin(&handle, "???", 0, "???");
      // If the cancel came before Begin, Begin itself returns the code and the step is not
      // entered; End is called only for a scope that was bound.
      if (r == 0) r = scope.End(step.block(), "???", 0, "???");
      result = r;
    });
    uint64_t before = host::clock::monotonicUs();
    // Cancel until the call has returned (a cancel that lands before the wait started is
    // simply repeated).
    EXPECT_TRUE(qztest::eventually([&] {
      handle.Cancel(kAbort);
      return result.load() != 1;
    }));
    blocked.join();
    EXPECT_EQ(result.load(), kAbort);
    // The driven clock did not move, so none of the time-outs can have ended a call.
    EXPECT_EQ(host::clock::monotonicUs(), before);  // ended with no time passing
    handle.Destroy();
    step.tearDown();
  }
  // The work items and the event queue's memory came from this allocator and must be back by now.
  EXPECT_EQ(alloc.live.load(), 0);
}

}  // namespace
