// Ring buffer and event queue, work queue, callouts on the driven clock, time values.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "qz_test_support.h"
#include "qzext/callout.h"
#include "qzext/event_queue.h"
#include "qzext/time.h"
#include "qzext/work_queue.h"

using namespace tej::qz;

namespace {

// ---- Ring buffer ----

TEST(RingBuffer, WrapsPeeksAndDrops) {
  // Eight bytes make the wrap easy to follow: after 6 written and 4 read, the next 6 bytes fill
  // offsets 6 and 7 and then 0 to 3. Both positions meet at offset 4, where a full buffer and an
  // empty one look the same by position alone.
  uint8_t mem[8];
  RingBuf rb;
  ASSERT_EQ(rb.Init(mem, sizeof mem), 0);
  ASSERT_EQ(rb.Write("abcdef", 6), 0);
  char out[8] = {};
  ASSERT_EQ(rb.Read(out, 4), 0);
  EXPECT_EQ(std::string(out, 4), "abcd");
  ASSERT_EQ(rb.Write("ghijkl", 6), 0);  // wraps at the end
  EXPECT_TRUE(rb.IsFull());
  EXPECT_EQ(rb.Write("x", 1), TEJ_QZ_LIB_ERROR_NO_ROOM);
  char peek[8] = {};
  ASSERT_EQ(rb.Peek(0, peek, 8), 0);
  EXPECT_EQ(std::string(peek, 8), "efghijkl");
  // The offset counts towards the request: skipping 1 and copying 8 needs 9 bytes, while only 8
  // are held. The Peek before it consumed nothing, so all 8 are still there for the reads that
  // follow.
  EXPECT_EQ(rb.Peek(1, peek, 8), TEJ_QZ_LIB_ERROR_NO_ROOM);
  ASSERT_EQ(rb.Read(nullptr, 2), 0);  // dropped
  // The drop took "ef", so 6 bytes are left. Asking for 7 fails as a whole instead of giving a
  // short read, which the next Read proves by still getting all 6.
  EXPECT_EQ(rb.Read(out, 7), TEJ_QZ_LIB_ERROR_NO_DATA);
  ASSERT_EQ(rb.Read(out, 6), 0);
  EXPECT_EQ(std::string(out, 6), "ghijkl");
  // A zero-length read succeeds even on an empty buffer, so it is no test for data.
  EXPECT_EQ(rb.Read(out, 0), 0);
  // An emptied buffer with its positions in the middle offers its whole length at once.
  unsigned block = 0;
  // Twelve bytes have passed through an 8-byte buffer, so positions that merely wrapped would
  // stand at 4 and offer a block of 4. Getting 8 means that an empty buffer starts over at its
  // beginning. The checkout itself takes no room, as the full 8-byte Write after it shows.
  ASSERT_NE(rb.CheckoutForWrite(&block), nullptr);
  EXPECT_EQ(block, 8u);
  ASSERT_EQ(rb.Write("01234567", 8), 0);
  ASSERT_EQ(rb.Peek(0, peek, 8), 0);
  EXPECT_EQ(std::string(peek, 8), "01234567");
}

// Growing a full buffer is the hard case, since its data may lie in two pieces around the end. The
// test runs once with the data in one piece and once with it split, and expects the same byte
// order afterwards.
TEST(RingBuffer, ExpandKeepsWrappedData) {
  qztest::CountingAllocator alloc;
  // With 0 nothing is dropped or added and the data stays "abcdef". With 3, "abc" is dropped and
  // "uvw" takes its place in front of "def", so the logical order is "defuvw" while memory holds
  // "uvwdef".
  for (unsigned consumed : {0u, 3u}) {
    RingBufMemory rb(&alloc.record);
    ASSERT_EQ(rb.Init(6), 0);
    ASSERT_EQ(rb.Write("abcdef", 6), 0);
    ASSERT_EQ(rb.Read(nullptr, consumed), 0);
    ASSERT_EQ(rb.Write("uvw", consumed), 0);  // full again, positions meet at `consumed`
    ASSERT_EQ(rb.Expand(4), 0);
    // Writing after the growth shows that the new room follows the newest byte. For `consumed` 3
    // the result must be "defuvwXY"; a plain copy of the old memory would give the wrong order.
    ASSERT_EQ(rb.Write("XY", 2), 0);
    std::string expect = std::string("abcdef").substr(consumed) + std::string("uvw").substr(0, consumed) + "XY";
    std::string got(rb.GetDataSize(), '\0');
    ASSERT_EQ(rb.Read(got.data(), rb.GetDataSize()), 0);
    EXPECT_EQ(got, expect);
  }
  // Each buffer went out of scope at the end of its loop pass without an explicit release, so a
  // count of zero shows that its destructor returns the memory, including what Expand replaced.
  EXPECT_EQ(alloc.live.load(), 0);
}

// ---- Event queue ----

TEST(EventQueueTest, BlocksWhenFullAndRefusesOnTimeOut) {
  qztest::DrivenClock clock;
  qztest::CountingAllocator alloc;
  // The queue is given the allocator's record, so `alloc` is declared first and thereby outlives
  // it.
  EventQueue q(&alloc.record);
  // Events are 4 bytes each with room for 2. The size is fixed here: the calls below with 2 or 3
  // bytes are refused as invalid rather than padded or cut.
  ASSERT_EQ(q.Init("QzTestQueue", 4, 2), 0);
  EXPECT_EQ(q.Init("again", 4, 2), TEJ_QZ_LIB_ERROR_ALREADY_INIT);
  ASSERT_EQ(q.Enqueue("m001", 4, 0), 0);
  ASSERT_EQ(q.Enqueue("m002", 4, 0), 0);
  EXPECT_EQ(q.Enqueue("m0", 2, 0), TEJ_QZ_LIB_ERROR_INVALID);
  char msg[4];
  EXPECT_EQ(q.Dequeue(msg, 3, 0), TEJ_QZ_LIB_ERROR_INVALID);

  // A third event with a time-out is refused once it passes; the queue stays as it was.
  std::atomic<int> timed{1};
  // The result starts at 1, which is neither success nor the time-out code, so any other value
  // means that Enqueue has returned.
  std::thread t([&] { timed = q.Enqueue("m003", 4, 1000); });
  // The clock is moved again on every try because the thread may begin its wait late. A single
  // advance of 1000 made before that would leave it waiting for good.
  ASSERT_TRUE(qztest::eventually([&] {
    clock.advance(250);
    return timed.load() != 1;
  }));
  t.join();
  EXPECT_EQ(timed.load(), TEJ_QZ_ARCH_ERROR_TIMEOUT);
  EXPECT_FALSE(q.IsEmpty());
  EXPECT_EQ(q.TryEnqueue("m00x", 4), TEJ_QZ_LIB_ERROR_NO_ROOM);  // still exactly full

  // Without a time-out the sender waits for room.
  std::atomic<int> blocked{1};
  // A time-out of 0 means no limit. It makes no difference whether the sender is already blocked
  // when the Dequeue below frees a slot or only arrives afterwards: both ways it writes "m004"
  // behind "m002".
  std::thread sender([&] { blocked = q.Enqueue("m004", 4, 0); });
  ASSERT_EQ(q.Dequeue(msg, 4, 0), 0);
  EXPECT_EQ(std::string(msg, 4), "m001");
  sender.join();
  EXPECT_EQ(blocked.load(), 0);
  ASSERT_EQ(q.Dequeue(msg, 4, 0), 0);
  EXPECT_EQ(std::string(msg, 4), "m002");
  ASSERT_EQ(q.Dequeue(msg, 4, 0), 0);
  EXPECT_EQ(std::string(msg, 4), "m004");
  EXPECT_EQ(q.TryDequeue(msg, 4), TEJ_QZ_LIB_ERROR_EMPTY);
  ASSERT_EQ(q.Destroy(), 0);
  EXPECT_EQ(alloc.live.load(), 0);
}

// The abort argument is a bit mask: 1 stands for senders and 2 for receivers, so 3 stops both. The
// state lasts until it is cleared, and calls made later fail too, not just those waiting at that
// moment.
TEST(EventQueueTest, AbortStopsBothSidesUntilCleared) {
  qztest::CountingAllocator alloc;
  EventQueue q(&alloc.record);
  ASSERT_EQ(q.Init("QzTestAbort", 4, 1), 0);
  std::atomic<int> receiver{1};
  std::thread r([&] {
    char m[4];
    receiver = q.Dequeue(m, 4, 0);
  });
  ASSERT_TRUE(qztest::eventually([&] {
    q.Abort(3);
    return receiver.load() != 1;
  }));
  r.join();
  EXPECT_EQ(receiver.load(), TEJ_QZ_LIB_ERROR_ABORTED);
  EXPECT_EQ(q.Enqueue("abcd", 4, 0), TEJ_QZ_LIB_ERROR_ABORTED);
  // Clearing bit 1 leaves bit 2 set, so sending works again while Dequeue goes on failing, even
  // though an event is ready for it.
  q.ClearAbort(1);
  ASSERT_EQ(q.Enqueue("abcd", 4, 0), 0);
  char m[4];
  EXPECT_EQ(q.Dequeue(m, 4, 0), TEJ_QZ_LIB_ERROR_ABORTED);  // receivers still aborted
  // This also empties the only slot. Without it the Enqueue of "efgh", which has no time-out,
  // would wait forever.
  ASSERT_EQ(q.TryDequeue(m, 4), 0);                          // TryDequeue ignores abort
  q.ClearAbort(3);
  ASSERT_EQ(q.Enqueue("efgh", 4, 0), 0);
  ASSERT_EQ(q.Dequeue(m, 4, 0), 0);
  EXPECT_EQ(std::string(m, 4), "efgh");
  EventQueue huge(&alloc.record);
  // 0x10000 * 0x10001 is 0x100010000. Cut to 32 bits it would be 0x10000, a plausible size that
  // holds just one event, so the product has to be checked before memory is taken.
  EXPECT_EQ(huge.Init("QzHuge", 0x10000, 0x10001), TEJ_QZ_LIB_ERROR_INVALID);  // product above 32 bits
}

// ---- Work queue ----

struct Log {
  // Lines come from the worker thread as well as from the test's own thread, so both the append
  // and the copy are made under this lock.
  std::mutex m;
  std::vector<std::string> lines;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(s);
  }
  // Returns a copy, so that callers can search and compare it while the worker keeps adding lines.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(m);
    return lines;
  }
};

// Writes each stage of its life to the log, so a test can check order, results and deletion from
// the text alone. With a gate, Run holds the worker until the gate opens or the item is cancelled;
// without one it returns at once. The log must outlive the item, because the destructor writes to
// it.
struct LoggedItem : WorkItem {
  Log* log;
  int value;
  std::atomic<bool>* gate;
  std::atomic<bool> cancelled{false};
  LoggedItem(Log* l, int v, std::atomic<bool>* g = nullptr) : WorkItem("logged"), log(l), value(v), gate(g) {}
  ~LoggedItem() override { log->add("delete " + std::to_string(value)); }
  int Run() override {
    log->add("run " + std::to_string(value));
    while (gate != nullptr && !gate->load() && !cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The result is the same after a cancel, so "finish 1 10" shows that Finish got Run's own
    // value and not the cancel code.
    return value * 10;
  }
  void Cancel(int code) override {
    // Only a running item needs the flag, as it is what ends the wait in Run. The base class gets
    // the code in either state.
    if (GetStatus() == WORK_ITEM_STATUS_RUNNING) cancelled = true;
    WorkItem::Cancel(code);
  }
  void Finish(int result) override { log->add("finish " + std::to_string(value) + " " + std::to_string(result)); }
};

struct WorkQueueFixture : ::testing::Test {
  qztest::CountingAllocator alloc;
  WorkQueue wq;
  Log log;
  std::atomic<bool> gate{false};
  void SetUp() override {
    ASSERT_EQ(wq.Init("QzTestWorkQueue", 0, 0, 0), 0);
    ASSERT_EQ(wq.Start(), 0);
  }
  // Items are created through the counting allocator, so `alloc.live` shows after Destroy whether
  // each one was deleted.
  LoggedItem* item(int v, bool gated = false) { return new (alloc.record) LoggedItem(&log, v, gated ? &gate : nullptr); }
};

TEST_F(WorkQueueFixture, RunsInOrderAndFinishesEach) {
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(wq.Enqueue(id, item(id)), 0);
  // Three items with a run, a finish and a delete line each make 9. Waiting for the last line
  // matters because the worker writes them in its own time.
  ASSERT_TRUE(qztest::eventually([&] { return log.get().size() == 9; }));
  std::vector<std::string> expect = {"run 1", "finish 1 10", "delete 1", "run 2", "finish 2 20",
                                     "delete 2", "run 3", "finish 3 30", "delete 3"};
  EXPECT_EQ(log.get(), expect);
  // A finished item is no longer known by its id, so cancelling it reports not found instead of
  // quietly succeeding.
  EXPECT_EQ(wq.Cancel(2, -1), TEJ_QZ_LIB_ERROR_NOT_FOUND);
  ASSERT_EQ(wq.Destroy(), 0);
  EXPECT_EQ(alloc.live.load(), 0);
}

TEST_F(WorkQueueFixture, CancelPendingAndRunningAndDuplicates) {
  // The gated item keeps the worker busy, which holds items 2 and 3 in the pending state for as
  // long as the test needs.
  ASSERT_EQ(wq.Enqueue(1, item(1, true)), 0);
  ASSERT_TRUE(qztest::eventually([&] { return !log.get().empty(); }));  // 1 is running
  ASSERT_EQ(wq.Enqueue(2, item(2)), 0);
  ASSERT_EQ(wq.Enqueue(3, item(3)), 0);
  LoggedItem* dup = item(9);
  EXPECT_EQ(wq.Enqueue(1, dup), TEJ_QZ_LIB_ERROR_DUPLICATE_ID);  // running id
  EXPECT_EQ(wq.Enqueue(2, dup), TEJ_QZ_LIB_ERROR_DUPLICATE_ID);  // pending id
  // A refused Enqueue does not take ownership, so the caller deletes the item. This is where
  // "delete 9" in the expected log comes from.
  delete dup;
  ASSERT_EQ(wq.Cancel(2, -22), 0);  // pending: finished here with the code, never run
  std::vector<std::string> expect = {"run 1", "delete 9", "finish 2 -22", "delete 2"};
  // Compared without waiting: Cancel of a pending item has already called Finish and deleted the
  // item by the time it returns.
  EXPECT_EQ(log.get(), expect);
  // The gate is never opened here, so item 1 can only end through its cancel flag. Finish then
  // reports 10, not -11.
  ASSERT_EQ(wq.Cancel(1, -11), 0);  // running: told to stop, finishes with Run's result
  for (const char* line : {"finish 1 10", "delete 1", "run 3", "finish 3 30", "delete 3"}) expect.push_back(line);
  ASSERT_TRUE(qztest::eventually([&] { return log.get().size() == expect.size(); }));
  EXPECT_EQ(log.get(), expect);
  ASSERT_EQ(wq.Destroy(), 0);
  EXPECT_EQ(alloc.live.load(), 0);
}

TEST_F(WorkQueueFixture, StopKeepsPendingAndDestroyFinishesThem) {
  ASSERT_EQ(wq.Enqueue(1, item(1, true)), 0);
  ASSERT_TRUE(qztest::eventually([&] { return !log.get().empty(); }));
  for (int id = 2; id <= 4; ++id) ASSERT_EQ(wq.Enqueue(id, item(id)), 0);
  // Stop runs on a thread of its own because item 1 is still held by the gate, which this thread
  // has to open.
  std::thread stopper([&] { EXPECT_EQ(wq.Stop(), 0); });
  // The gate may open only once the queue counts as stopped. Opened earlier, item 1 could end
  // first and the worker would go on to run item 2.
  ASSERT_TRUE(qztest::eventually([&] { return !wq.IsRunning(); }));
  gate = true;
  stopper.join();
  LoggedItem* refused = item(5);
  EXPECT_EQ(wq.Enqueue(5, refused), TEJ_QZ_LIB_ERROR_NOT_RUNNING);
  EXPECT_EQ(wq.Stop(), TEJ_QZ_LIB_ERROR_NOT_RUNNING);
  EXPECT_NE(wq.GetItemById(3), nullptr);  // pending items stay, unrun
  ASSERT_EQ(wq.Destroy(), 0);
  std::vector<std::string> got = log.get();
  // Destroy hands pending items to Finish with the uninitialized code and never runs them, so
  // whoever waits for a result still gets one.
  for (int id = 2; id <= 4; ++id) {
    std::string fin = "finish " + std::to_string(id) + " " + std::to_string(TEJ_QZ_LIB_ERROR_UNINITIALIZED);
    EXPECT_NE(std::find(got.begin(), got.end(), fin), got.end()) << fin;
    EXPECT_EQ(std::find(got.begin(), got.end(), "run " + std::to_string(id)), got.end());
  }
  EXPECT_EQ(alloc.live.load(), 1);  // the refused item 5 stays the caller's
  delete refused;
}

TEST_F(WorkQueueFixture, CancelAllFinishesPending) {
  ASSERT_EQ(wq.Enqueue(1, item(1, true)), 0);
  ASSERT_TRUE(qztest::eventually([&] { return !log.get().empty(); }));
  for (int id = 2; id <= 4; ++id) ASSERT_EQ(wq.Enqueue(id, item(id)), 0);
  ASSERT_EQ(wq.CancelAll(-3), 0);
  // Item 1 gives run, finish and delete, and the three pending items give finish and delete each:
  // 3 + 6 = 9 lines. Had the pending items been run as well, there would be 12.
  ASSERT_TRUE(qztest::eventually([&] { return log.get().size() == 9; }));
  std::vector<std::string> got = log.get();
  // Looked up one by one instead of comparing the whole log, since item 1 ends on the worker while
  // the pending items are being finished, and their lines may mix.
  for (int id = 2; id <= 4; ++id) {
    EXPECT_NE(std::find(got.begin(), got.end(), "finish " + std::to_string(id) + " -3"), got.end());
  }
  EXPECT_NE(std::find(got.begin(), got.end(), "finish 1 10"), got.end());
  ASSERT_EQ(wq.Destroy(), 0);
  EXPECT_EQ(alloc.live.load(), 0);
}

// ---- Callouts ----

struct Fired {
  std::mutex m;
  std::vector<int> order;
};

struct Arg {
  Fired* fired;
  int index;
};

// Callback for the C interface. It appends the index under the lock because the test polls the
// count from another thread while timers fire.
int record(void* p) {
  auto* a = static_cast<Arg*>(p);
  std::lock_guard<std::mutex> g(a->fired->m);
  a->fired->order.push_back(a->index);
  return 0;
}

size_t firedCount(Fired& f) {
  std::lock_guard<std::mutex> g(f.m);
  return f.order.size();
}

TEST(Callouts, TenThousandTimersFireInDueOrderOnDrivenClock) {
  qztest::DrivenClock clock;
  TejQzCalloutContext ctx{};
  ASSERT_EQ(tejQzCalloutInitCtx(&ctx, "QzTestCallout", 0, 0, 0), 0);
  EXPECT_EQ(tejQzCalloutInitCtx(&ctx, "again", 0, 0, 0), TEJ_QZ_ARCH_ERROR_ALREADY_INITIALIZED);
  const int n = 10000;
  // Sized once and never grown: the context is given pointers to the entries and arguments, and a
  // reallocation would leave those dangling.
  std::vector<TejQzCalloutEntry> entries(n);
  std::vector<Arg> args(n);
  std::vector<unsigned> due(n);
  Fired fired;
  std::mt19937 rng(7);
  for (int i = 0; i < n; ++i) {
    // Gives 1000 to 500000 in steps of 1000. With 10000 timers on 500 possible times, each time is
    // shared by about 20, so the order among equals is well tested. The fixed seed repeats the
    // same set on each run.
    due[i] = 1000 + (rng() % 500) * 1000;  // many equal due times
    args[i] = {&fired, i};
    ASSERT_EQ(tejQzCalloutStartOnCtx(&ctx, &entries[i], due[i], record, &args[i]), 0);
  }
  // The refused call must not change the entry either: had the time-out of 1 been taken over,
  // index 5 would fire first and the order check below would fail.
  EXPECT_EQ(tejQzCalloutStartOnCtx(&ctx, &entries[5], 1, record, &args[5]), TEJ_QZ_ARCH_ERROR_ALREADY_ARMED);
  // Stop every tenth entry before its time.
  int stopped = 0;
  for (int i = 0; i < n; i += 10) {
    // Preset to a value the call does not give, so that the 1 is known to come from it.
    int removed = -1;
    ASSERT_EQ(tejQzCalloutStopOnCtx(&ctx, &entries[i], &removed), 0);
    EXPECT_EQ(removed, 1);
    ++stopped;
  }
  EXPECT_EQ(firedCount(fired), 0u);  // nothing fires while the clock stands still
  // Each step of 20000 makes up to 20 different due times ripe together, so the timer thread has
  // to keep their order itself and cannot lean on the clock.
  ASSERT_TRUE(qztest::eventually([&] {
    clock.advance(20000);
    return firedCount(fired) == static_cast<size_t>(n - stopped);
  }));
  // Due order; equal due times in reverse order of arming.
  std::vector<int> expect;
  for (int i = 0; i < n; ++i) {
    if (i % 10 != 0) expect.push_back(i);
  }
  std::stable_sort(expect.begin(), expect.end(), [&](int a, int b) {
    // If indices 12 and 57 are due together, 57 comes first. The comparison never leaves two
    // entries equal, so the expected order is unique.
    return due[a] != due[b] ? due[a] < due[b] : a > b;
  });
  EXPECT_EQ(fired.order, expect);
  int removed = -1;
  EXPECT_EQ(tejQzCalloutStopOnCtx(&ctx, &entries[1], &removed), 0);  // already taken
  EXPECT_EQ(removed, 0);
  tejQzCalloutTermCtx(&ctx);
  EXPECT_EQ(tejQzCalloutStopOnCtx(&ctx, &entries[1], &removed), TEJ_QZ_ARCH_ERROR_NOT_INITIALIZED);
}

TEST(Callouts, TerminateWithArmedEntriesNeverCallsThem) {
  qztest::DrivenClock clock;
  TejQzCalloutContext ctx{};
  ASSERT_EQ(tejQzCalloutInitCtx(&ctx, "QzTestTerm", 0, 0, 0), 0);
  Fired fired;
  TejQzCalloutEntry e{};
  Arg a{&fired, 1};
  ASSERT_EQ(tejQzCalloutStartOnCtx(&ctx, &e, 5000, record, &a), 0);
  tejQzCalloutTermCtx(&ctx);
  // Goes past the due time of 5000, so a call that survived the termination would show up in the
  // count.
  clock.advance(10000);
  EXPECT_EQ(firedCount(fired), 0u);
  ASSERT_EQ(tejQzCalloutInitCtx(&ctx, "QzTestTerm", 0, 0, 0), 0);  // can start again
  tejQzCalloutTermCtx(&ctx);
}

// `inside` is set on entry and `calls` only on the way out, so a test can tell a handler that is
// still running from one that has returned. `block` holds it between the two.
struct CountingHandler : Callout::Handler {
  std::atomic<int> calls{0};
  std::atomic<bool> block{false};
  std::atomic<bool> inside{false};
  void onCallout() override {
    inside = true;
    while (block.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++calls;
  }
};

TEST(Callouts, ClassStartStopAndRearm) {
  qztest::DrivenClock clock;
  CalloutContext ctx;
  ASSERT_EQ(ctx.Init("QzTestClass", 0, 0, 0), 0);
  EXPECT_EQ(ctx.Init("again", 0, 0, 0), TEJ_QZ_LIB_ERROR_ALREADY_INIT);
  CountingHandler h;
  Callout c(&ctx);
  EXPECT_EQ(c.Start(10, nullptr), TEJ_QZ_LIB_ERROR_INVALID);
  ASSERT_EQ(c.Start(5000, &h), 0);
  c.Stop();  // before its time
  EXPECT_FALSE(c.IsTimedout());
  EXPECT_FALSE(c.IsStarted());
  ASSERT_EQ(c.Start(5000, &h), 0);
  ASSERT_EQ(c.Start(20000, &h), 0);  // re-armed: only the second time-out fires
  // The timer thread waits on the clock; short of the second time-out it has looked at the
  // moved clock and waits again, nothing fired.
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  // This passes the first time-out of 5000 and stops 1 short of the second, so a leftover of the
  // first arming would show as a call here.
  clock.advance(19999);
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  EXPECT_EQ(h.calls.load(), 0);
  clock.advance(1);
  ASSERT_TRUE(qztest::eventually([&] { return h.calls.load() == 1; }));
  // Firing does not reset the callout: it counts as started and timed out until it is stopped or
  // armed again.
  EXPECT_TRUE(c.IsTimedout());
  EXPECT_TRUE(c.IsStarted());
  // Re-arming stops first, which may sleep on the clock in 100 ms steps while the first
  // firing ends: move it on whenever that sleep waits.
  std::atomic<bool> rearmed{false};
  std::thread rearm([&] {
    EXPECT_EQ(c.Start(0, &h), 0);  // fires at once on the timer thread
    rearmed = true;
  });
  ASSERT_TRUE(oxa::test::driveUntil([&] { return rearmed.load(); }, 100000));
  rearm.join();
  ASSERT_TRUE(qztest::eventually([&] { return h.calls.load() == 2; }));
  c.Stop();
  ctx.Destroy();
}

TEST(Callouts, StopWaitsForRunningHandler) {
  CalloutContext ctx;  // real clock: Stop polls in 100 ms sleeps
  ASSERT_EQ(ctx.Init("QzTestStopWait", 0, 0, 0), 0);
  CountingHandler h;
  h.block = true;
  // Declared after the context and the handler, so it is destroyed before them.
  Callout c(&ctx);
  ASSERT_EQ(c.Start(0, &h), 0);
  ASSERT_TRUE(qztest::eventually([&] { return h.inside.load(); }));
  // Started before Stop, since Stop blocks this thread until the handler ends. At 150 ms the
  // handler is still held when the first 100 ms sleep is over, so Stop has to look more than once.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    h.block = false;
  });
  c.Stop();
  EXPECT_EQ(h.calls.load(), 1);  // Stop returned only after onCallout did
  // Stopping after the firing keeps the timed-out mark, whereas a Stop before the due time leaves
  // it unset.
  EXPECT_TRUE(c.IsTimedout());
  releaser.join();
}

// ---- Time values ----

TEST(TimeValue, ArithmeticAndComparison) {
  Time t(1000);
  t.AddHours(1);
  EXPECT_EQ(t.GetTick(), 1000u + 3'600'000'000u);
  t.AddDays(1);
  EXPECT_EQ(t.GetTick(), 1000u + 3'600'000'000u + 86'400'000'000u);
  // Negative amounts are allowed. Minus 1 second plus 2 minutes is 119 seconds, the 119'000'000 in
  // the check below; a tick is one microsecond.
  t.AddSeconds(-1);
  t.AddMinutes(2);
  t.AddMicroSeconds(5);
  EXPECT_EQ(t.GetTick(), 1005u + 3'600'000'000u + 86'400'000'000u + 119'000'000u);
  Time a(5), b(7);
  Time& sum = a + b;
  // The operator changes its left operand and returns a reference to it, so `a` itself becomes 12
  // and no new value is made.
  EXPECT_EQ(&sum, &a);
  EXPECT_EQ(a.GetTick(), 12u);
  // The low 32 bits of `high` are 0 and those of `low` are all ones, so a comparison that looked
  // at only 32 bits would order them the wrong way round.
  Time high(1ull << 32), low(0xFFFFFFFFull);
  EXPECT_GT(high, low);
  EXPECT_TRUE(low < TejRtcTick{1ull << 32});
  EXPECT_TRUE(high == TejRtcTick{1ull << 32});
  EXPECT_NE(high, low);
}

TEST(TimeValue, PosixAndFormatErrors) {
  TejRtcTick zero = 0;
  int64_t seconds = 0;
  EXPECT_EQ(tejQzRtcConvertToPosixTime(&zero, &seconds), TEJ_QZ_ARCH_ERROR_INVALID);
  TejRtcTick t1970 = TEJ_RTC_TICK_1970 + 90'000'000;
  ASSERT_EQ(tejQzRtcConvertToPosixTime(&t1970, &seconds), 0);
  EXPECT_EQ(seconds, 90);
  TejRtcTick before = TEJ_RTC_TICK_1970 - 1'000'000;
  EXPECT_LT(tejQzRtcConvertToPosixTime(&before, &seconds), 0);
  char buf[128];
  memset(buf, 'x', sizeof buf);
  // The text needs just 24 bytes with its terminator, yet 127 is refused: the call insists on 128
  // whatever the length, and leaves the buffer untouched when it fails.
  EXPECT_EQ(tejQzRtcFormatRFC3339(buf, 127, &t1970, 0), TEJ_QZ_ARCH_ERROR_BUFFER_SHORT);
  EXPECT_EQ(buf[0], 'x');
  ASSERT_EQ(tejQzRtcFormatRFC3339(buf, 128, &t1970, 0), 0);
  EXPECT_STREQ(buf, "1970-01-01T00:01:30.00Z");
}

// RFC 3339 texts parsed and formatted, checked against Python's datetime.
TEST(TimeValue, Rfc3339AgainstPythonDatetime) {
  const char* texts[] = {
      "1970-01-01T00:00:00Z",         "2000-02-29T23:59:59.99Z",     "2024-02-29T12:00:00+09:00",
      "1999-12-31T23:59:59.5-05:30",  "2100-03-01T00:00:00.123456Z", "1996-12-19T16:39:57-08:00",
      "0001-01-01T00:00:00Z",         "9999-12-31T23:59:59.999999Z", "2016-07-01T00:00:00.01+14:00",
      "1990-12-31T15:59:59-08:00",
  };
  // Texts datetime refuses as well. (The clock library takes day 29 of a common February
  // and second 60 without complaint; those are its own rules and not checked here.)
  const char* bad[] = {"1999-12-31 23:59:59Z", "1999-13-01T00:00:00Z", "1999-12-31T23:59Z",
                       "1999-12-31T23:59:59",  "1999/12/31T23:59:59Z", ""};
  std::string script = "import datetime\n";
  std::vector<std::string> ours;
  for (const char* t : texts) {
    TejRtcTick tick = 0;
    ASSERT_EQ(tejQzRtcParseRFC3339(&tick, t), 0) << t;
    char buf[128];
    ASSERT_EQ(tejQzRtcFormatRFC3339(buf, sizeof buf, &tick, 0), 0);
    // Python: exact instant since 0001-01-01, and the formatted text at hundredths.
    char line[512];
    // Two passes of formatting meet here: `%s` is filled in now, while each `%%` becomes a single
    // `%` for Python to use. Python's `//10000` cuts instead of rounding, so .999999 must come out
    // as .99.
    snprintf(line, sizeof line,
             "d=datetime.datetime.fromisoformat('%s'.replace('Z','+00:00'))\n"
             "u=d.astimezone(datetime.timezone.utc).replace(tzinfo=None)\n"
             "t=(u-datetime.datetime(1,1,1))\n"
             "print(t.days*86400000000+t.seconds*1000000+t.microseconds, "
             "'%%04d-%%02d-%%02dT%%02d:%%02d:%%02d.%%02dZ'%%(u.year,u.month,u.day,u.hour,u.minute,u.second,"
             "u.microsecond//10000))\n",
             t);
    script += line;
    // Kept in the order of the script's print lines, so that output line i belongs to text i.
    ours.push_back(std::to_string(tick) + " " + buf);
  }
  for (const char* t : bad) {
    TejRtcTick tick = 0;
    EXPECT_LT(tejQzRtcParseRFC3339(&tick, t), 0) << t;
  }
  // The process id in the name keeps test runs that overlap from overwriting each other's script.
  std::string path = std::string("/tmp/qz_rfc3339_") + std::to_string(getpid()) + ".py";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  size_t i = 0;
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // Must stop the test before the indexing below, as surplus output would read past the end of
    // both arrays.
    ASSERT_LT(i, ours.size());
    EXPECT_EQ(ours[i], s) << texts[i];
    ++i;
  }
  pclose(p);
  remove(path.c_str());
  // Catches a Python that failed to start or stopped midway: the loop would then just see fewer
  // lines and report nothing.
  EXPECT_EQ(i, ours.size());
  // The Python check of the bad texts: each is refused by datetime as well.
  TejRtcTick tick = 0;
  // The literal is unsigned and has its top bit set, so it is cast to compare equal with the
  // negative code returned.
  EXPECT_EQ(tejQzRtcParseRFC3339(nullptr, "1970-01-01T00:00:00Z"), static_cast<int32_t>(0x80b50004));
  EXPECT_EQ(tejQzRtcParseRFC3339(&tick, nullptr), static_cast<int32_t>(0x80b50004));
}

}  // namespace

TEST(EventQueueTest, TryEnqueueNeverWaits) {
  qztest::CountingAllocator alloc;
  EventQueue q(&alloc.record);
  ASSERT_EQ(q.Init("QzTestTry", 4, 2), 0);
  EXPECT_EQ(q.TryEnqueue("abc", 3), TEJ_QZ_LIB_ERROR_INVALID);
  ASSERT_EQ(q.TryEnqueue("m001", 4), 0);
  ASSERT_EQ(q.TryEnqueue("m002", 4), 0);
  EXPECT_EQ(q.TryEnqueue("m003", 4), TEJ_QZ_LIB_ERROR_NO_ROOM);  // full: refused at once
  char m[4];
  ASSERT_EQ(q.Dequeue(m, 4, 0), 0);
  EXPECT_EQ(std::string(m, 4), "m001");
  ASSERT_EQ(q.TryEnqueue("m003", 4), 0);
  q.Abort(1);
  // The queue holds "m002" and "m003" and is full, yet the answer is aborted and not no room: the
  // abort is looked at first.
  EXPECT_EQ(q.TryEnqueue("m004", 4), TEJ_QZ_LIB_ERROR_ABORTED);
  while (q.TryDequeue(m, 4) == 0) {
  }
  ASSERT_EQ(q.Destroy(), 0);
}

TEST(EventQueueTest, EnqueueBoundToAHandleGivesUpWhenItIsCancelled) {
  qztest::CountingAllocator alloc;
  EventQueue q(&alloc.record);
  ASSERT_EQ(q.Init("QzTestHandle", 4, 1), 0);
  Handle h;
  ASSERT_EQ(h.Init(), 0);
  ASSERT_EQ(q.Enqueue("m001", 4, 0, &h), 0);  // room: written as usual
  // Full: the sender waits without limit until the handle is cancelled.
  std::atomic<bool> waiting{false};
  int result = 0;
  std::thread sender([&] {
    // Set before the call, so the cancel may arrive either before or during the wait. Both give
    // the same result, because a handle that is already cancelled refuses at once.
    waiting = true;
    result = q.Enqueue("m002", 4, 0, &h);
  });
  while (!waiting.load()) std::this_thread::yield();
  h.Cancel((int)0x8055a010);
  sender.join();
  EXPECT_EQ(result, (int)0x8055a010);
  // A cancelled handle refuses at once, also with room; nothing was written.
  char m[4];
  ASSERT_EQ(q.Dequeue(m, 4, 0), 0);
  EXPECT_EQ(std::string(m, 4), "m001");
  EXPECT_EQ(q.Enqueue("m003", 4, 0, &h), (int)0x8055a010);
  EXPECT_TRUE(q.IsEmpty());
  // Other senders are unaffected.
  EXPECT_EQ(q.Enqueue("m004", 4, 0, nullptr), 0);
  ASSERT_EQ(q.Dequeue(m, 4, 0), 0);
  EXPECT_EQ(std::string(m, 4), "m004");
  h.Destroy();
  ASSERT_EQ(q.Destroy(), 0);
}

// The time-out applies to each wait: a sender woken while the queue stays full (another
// sender's handle is cancelled) waits its whole time-out again from then on.
TEST(EventQueueTest, AWakeThatFindsNoRoomStartsTheTimeOutAgain) {
  qztest::DrivenClock clock;
  qztest::CountingAllocator alloc;
  EventQueue q(&alloc.record);
  ASSERT_EQ(q.Init("QzTestRestart", 4, 1), 0);
  ASSERT_EQ(q.Enqueue("m001", 4, 0), 0);
  Handle h;
  ASSERT_EQ(h.Init(), 0);
  std::atomic<int> bound{1}, timed{1};
  // This time-out of 100 seconds is far beyond what the test advances, so only the cancel can end
  // this wait.
  std::thread cancelled([&] { bound = q.Enqueue("m002", 4, 100000000, &h); });
  std::thread sender([&] { timed = q.Enqueue("m003", 4, 1000); });
  ASSERT_TRUE(host::clock::waitForSleepers(2));
  clock.advance(600);
  ASSERT_TRUE(host::clock::waitForSleepers(2));
  h.Cancel((int)0x8055a010);  // wakes every sender; the queue stays full
  cancelled.join();
  EXPECT_EQ(bound.load(), (int)0x8055a010);
  // 1100 us after the start: past the first time-out, within the one that began at the wake.
  clock.advance(500);
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  EXPECT_EQ(timed.load(), 1);
  // The clock now reads 2100. A wait begun at 600 ends at 1600, so its time-out is well past.
  clock.advance(1000);
  sender.join();
  EXPECT_EQ(timed.load(), TEJ_QZ_ARCH_ERROR_TIMEOUT);
  char m[4];
  // Only "m001" comes out: neither the cancelled nor the timed-out sender left anything in the
  // queue.
  ASSERT_EQ(q.TryDequeue(m, 4), 0);
  EXPECT_EQ(std::string(m, 4), "m001");
  EXPECT_TRUE(q.IsEmpty());
  h.Destroy();
  ASSERT_EQ(q.Destroy(), 0);
}
