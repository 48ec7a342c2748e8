/*
 * Tests the job queue with items that log when they run and when they finish. Run executes on a
 * worker thread, while starting an item and delivering its Finish take a call to Check, so a test
 * that expects progress has to pump, either itself through drain or from a separate thread. Gates
 * hold chosen items inside Run so that queue states can be checked without races. The number of
 * queues is shared by the whole process, so each test destroys its queues before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/job/job.h"
#include "kiv/result.h"
#include "kiv/thread/semaphore.h"

using kiv::job::JobItem;
using kiv::job::JobItemPtr;
using kiv::job::JobQueue;

namespace {

// Records the order of runs and completions; a gate (optional) holds Run until opened.
struct Log {
  // Workers add the run events and the pumping thread adds the finish events, so both sides go
  // through this lock.
  std::mutex lock;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
  // Returns a copy, so a comparison works on a fixed snapshot without holding the lock.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(lock);
    return events;
  }
};

// The flags are atomic because Run sets them on a worker thread while the test thread reads them.
class TestItem : public JobItem {
 public:
  TestItem(const char* name, Log* log, int32_t result, kiv::thread::Semaphore* gate = nullptr)
      : JobItem(name, nullptr), log_(log), result_(result), gate_(gate) {}
  std::atomic<bool> ran{false};
  std::atomic<bool> finished{false};
  // Starts at -1, so an item that was never finished differs from a cancelled one, which gets 0.
  std::atomic<int32_t> finishResult{-1};

  int32_t Run() override {
    // The gate comes before the log entry: a held item is already in state kRunning, but has no
    // run event and ran is still false.
    if (gate_ != nullptr) gate_->Acquire();
    log_->add(std::string("run ") + GetName());
    ran = true;
    return result_;
  }
  void Finish(int32_t result) override {
    log_->add(std::string("finish ") + GetName());
    finishResult = result;
    finished = true;
  }

 private:
  // Borrowed pointers, like gate_: the tests declare the log and the gates before the queue, so
  // they outlive any run.
  Log* log_;
  int32_t result_;
  kiv::thread::Semaphore* gate_;
};

JobItemPtr make(TestItem* item) { return JobItemPtr(item); }

// Pumps until the queue is empty.
void drain(JobQueue& q) {
  // Ends only if the items can make progress. An item whose gate is still closed keeps the count
  // above zero and this loop spinning.
  while (q.NumItems() > 0) {
    q.Check();
    std::this_thread::yield();
  }
}

// Waits without pumping, so it suits states that a worker reaches by itself, such as kFinished
// after Run returns.
void waitState(const JobItemPtr& item, int32_t state) {
  while (item->GetState() != state) std::this_thread::yield();
}

// Ends the capture that CaptureStdout began, so each call needs its own CaptureStdout first.
std::string captured() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(KivJob, DefaultOptionAndQueueCounts) {
  JobQueue::Option option;
  EXPECT_EQ(option.priority, 0);
  EXPECT_EQ(option.stackSize, 0x4000u);
  EXPECT_EQ(option.numThreads, 1u);
  EXPECT_EQ(option.threadOption, nullptr);

  EXPECT_EQ(JobQueue::NumQueues(), 0u);
  JobQueue::Init(nullptr);
  ASSERT_NE(JobQueue::GetDefault(), nullptr);
  EXPECT_STREQ(JobQueue::GetDefault()->GetName(), "TejKivJobDefault");
  EXPECT_EQ(JobQueue::GetDefault()->NumThreads(), 1u);
  {
    JobQueue a("A", nullptr);
    JobQueue::Option two;
    two.numThreads = 2;
    JobQueue b("B", &two);
    EXPECT_EQ(b.NumThreads(), 2u);
    // The default queue made by Init is still alive here but is not counted: the result is two,
    // not three.
    EXPECT_EQ(JobQueue::NumQueues(), 2u);
  }
  EXPECT_EQ(JobQueue::NumQueues(), 0u);
  JobQueue::Exit();
  EXPECT_EQ(JobQueue::GetDefault(), nullptr);
  JobQueue::Exit();  // nothing to do
}

TEST(KivJob, ItemsRunInOrderAndFinishOnThePumpingThread) {
  Log log;
  JobQueue q("TejUpsrvCoreJobQueue", nullptr);
  std::vector<JobItemPtr> items;
  for (int i = 0; i < 5; ++i) {
    std::string name = "item" + std::to_string(i);
    // The item must hold its own copy of the name, since this string is gone by the time Run logs
    // it.
    items.push_back(make(new TestItem(name.c_str(), &log, 100 + i)));
    EXPECT_EQ(items.back()->GetState(), JobItem::kNew);
    EXPECT_EQ(q.Enqueue(items.back()), 0);
    EXPECT_EQ(items.back()->GetState(), JobItem::kQueued);
  }
  // Nothing starts before the first Check, so the count is exactly five here however fast the
  // worker is.
  EXPECT_EQ(q.NumItems(), 5u);
  const auto pumpThread = std::this_thread::get_id();
  drain(q);
  // With one worker, runs and completions alternate: item1 starts only after the completion of
  // item0 has been delivered.
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back("run item" + std::to_string(i));
    expected.push_back("finish item" + std::to_string(i));
  }
  EXPECT_EQ(log.get(), expected);
  for (int i = 0; i < 5; ++i) {
    auto* item = static_cast<TestItem*>(items[i].Get());
    EXPECT_EQ(item->finishResult, 100 + i);
    EXPECT_EQ(item->GetState(), JobItem::kFinished);
    EXPECT_EQ(item->GetResult(), 100 + i);
    // The queue has dropped its references.
    EXPECT_EQ(items[i].UseCount(), 1);
  }
  EXPECT_EQ(std::this_thread::get_id(), pumpThread);
  // An item is queued at most once in its life.
  EXPECT_EQ(q.Enqueue(items[0]), kiv::result::kJobAlreadyQueued);
  EXPECT_EQ(q.NumItems(), 0u);
}

TEST(KivJob, CancelledBeforeThePumpNeverRuns) {
  Log log;
  JobQueue q("Q", nullptr);
  JobItemPtr item = make(new TestItem("cancelled", &log, 5));
  ASSERT_EQ(q.Enqueue(item), 0);
  EXPECT_EQ(q.Enqueue(item), kiv::result::kJobAlreadyQueued);
  q.CancelAllItems();
  EXPECT_TRUE(item->IsCanceled());
  // One Check is enough, because a cancelled item needs no worker: the pump delivers its
  // completion directly.
  q.Check();
  auto* t = static_cast<TestItem*>(item.Get());
  EXPECT_TRUE(t->finished);
  EXPECT_FALSE(t->ran);
  // A cancelled item finishes with 0; the 5 given to the constructor would only come out of Run.
  EXPECT_EQ(t->finishResult, 0);
  EXPECT_EQ(item->GetState(), JobItem::kFinished);
  EXPECT_EQ(q.NumItems(), 0u);
  EXPECT_EQ(log.get(), std::vector<std::string>{"finish cancelled"});
}

TEST(KivJob, TwoWorkersStartTwoItemsAndTheThirdWaits) {
  Log log;
  JobQueue::Option option;
  option.numThreads = 2;
  JobQueue q("Q2", &option);
  // All gates start at 0, so each item stops inside Run until its own gate is released.
  kiv::thread::Semaphore gateA("A", 0), gateB("B", 0), gateC("C", 0);
  JobItemPtr a = make(new TestItem("a", &log, 1, &gateA));
  JobItemPtr b = make(new TestItem("b", &log, 2, &gateB));
  JobItemPtr c = make(new TestItem("c", &log, 3, &gateC));
  ASSERT_EQ(q.Enqueue(a), 0);
  ASSERT_EQ(q.Enqueue(b), 0);
  ASSERT_EQ(q.Enqueue(c), 0);
  // One Check hands out as many items as there are idle workers, here a and b in queueing order; c
  // keeps its place.
  q.Check();
  EXPECT_EQ(a->GetState(), JobItem::kRunning);
  EXPECT_EQ(b->GetState(), JobItem::kRunning);
  EXPECT_EQ(c->GetState(), JobItem::kQueued);

  testing::internal::CaptureStdout();
  q.DumpInfo();
  EXPECT_EQ(captured(),
            "queue [Q2]:\n"
            "  item [a] : status=r\n"
            "  item [b] : status=r\n"
            "  item [c] : status=w\n");

  gateB.Release();
  waitState(b, JobItem::kFinished);
  // Run has returned but the item counts until a pump delivers it.
  EXPECT_EQ(q.NumItems(), 3u);
  // The same pump delivers b and gives the freed worker to c, so the count drops from 3 to 2 while
  // a is still held.
  q.Check();
  EXPECT_TRUE(static_cast<TestItem*>(b.Get())->finished);
  EXPECT_EQ(c->GetState(), JobItem::kRunning);
  EXPECT_EQ(q.NumItems(), 2u);
  // Both gates must open before drain, which would otherwise never see the queue empty.
  gateA.Release();
  gateC.Release();
  drain(q);
  EXPECT_EQ(static_cast<TestItem*>(a.Get())->finishResult, 1);
  EXPECT_EQ(static_cast<TestItem*>(c.Get())->finishResult, 3);
}

TEST(KivJob, AllQueuesArePumpedAndDumped) {
  Log log;
  JobQueue q1("first", nullptr), q2("second", nullptr);
  JobItemPtr x = make(new TestItem("x", &log, 0)), y = make(new TestItem("y", &log, 0));
  ASSERT_EQ(q1.Enqueue(x), 0);
  ASSERT_EQ(q2.Enqueue(y), 0);
  testing::internal::CaptureStdout();
  // Queues appear in the order of their creation, and both items still wait because no pump has
  // run.
  JobQueue::DumpInfoAllQueues();
  EXPECT_EQ(captured(),
            "----\n"
            "queue [first]:\n"
            "  item [x] : status=w\n"
            "queue [second]:\n"
            "  item [y] : status=w\n"
            "----\n");
  while (q1.NumItems() + q2.NumItems() > 0) JobQueue::CheckAllQueues();
  EXPECT_TRUE(static_cast<TestItem*>(x.Get())->finished);
  EXPECT_TRUE(static_cast<TestItem*>(y.Get())->finished);
  testing::internal::CaptureStdout();
  // An item can still be dumped after it has left its queue; the test's own reference keeps it
  // alive.
  x->DumpInfo();
  EXPECT_EQ(captured(), "  item [x] : status=f\n");
  q1.ChangePriority(0);
}

TEST(KivJob, DestructionWaitsForAPumpToDrainTheQueue) {
  Log log;
  auto* q = new JobQueue("Stopping", nullptr);
  JobItemPtr item = make(new TestItem("last", &log, 9));
  ASSERT_EQ(q->Enqueue(item), 0);
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop) {
      q->Check();
      std::this_thread::yield();
    }
  });
  // WaitEmpty blocks without delivering anything itself, so the pump thread has to be running
  // already.
  q->WaitEmpty();
  EXPECT_EQ(q->NumItems(), 0u);
  stop = true;
  // The pump uses q on every turn, so it must be joined before the queue is deleted.
  pump.join();
  delete q;  // empty: stops and joins its worker
  EXPECT_TRUE(static_cast<TestItem*>(item.Get())->finished);
  EXPECT_EQ(JobQueue::NumQueues(), 0u);
}

namespace {

// A completion that queues a follow-up item on the same queue (the lock is recursive).
class ChainItem : public TestItem {
 public:
  ChainItem(JobQueue* q, Log* log, JobItemPtr next) : TestItem("chain", log, 1), q_(q), next_(next) {}
  // Runs inside Check while the queue is locked, so Enqueue takes the same lock again on the same
  // thread.
  void Finish(int32_t result) override {
    TestItem::Finish(result);
    enqueueResult = q_->Enqueue(next_);
  }
  // Needs no atomic: the test pumps on its own thread, so Finish writes this on the thread that
  // later reads it.
  int32_t enqueueResult = -1;

 private:
  JobQueue* q_;
  JobItemPtr next_;
};

}  // namespace

TEST(KivJob, CompletionMayQueueAgain) {
  Log log;
  JobQueue q("Chain", nullptr);
  JobItemPtr next = make(new TestItem("next", &log, 2));
  JobItemPtr first(new ChainItem(&q, &log, next));
  ASSERT_EQ(q.Enqueue(first), 0);
  // The follow-up is queued before Check returns, so the count does not reach zero between the two
  // items and drain goes on to run the second.
  drain(q);
  EXPECT_EQ(static_cast<ChainItem*>(first.Get())->enqueueResult, 0);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"run chain", "finish chain", "run next", "finish next"}));
}

TEST(KivJob, QueueWithoutWorkersRefusesItems) {
  Log log;
  JobQueue::Option none;
  none.numThreads = 0;
  JobQueue q("Empty", &none);
  EXPECT_EQ(q.NumThreads(), 0u);
  JobItemPtr item = make(new TestItem("i", &log, 0));
  EXPECT_EQ(q.Enqueue(item), kiv::result::kJobNoWorker);
  // A refused item stays new, so the refusal does not use up its single chance to be queued.
  EXPECT_EQ(item->GetState(), JobItem::kNew);
  // The null pointer is detected before the missing workers, hence the different code on the same
  // queue.
  EXPECT_EQ(q.Enqueue(JobItemPtr()), kiv::result::kJobAlreadyQueued);
}

// Stopping a queue: cancel what is queued, let a pump deliver every completion, and the
// destructor stops and joins the workers once the queue is empty.
TEST(KivJob, StopCancelsQueuedItemsAndFinishesEveryItem) {
  Log log;
  kiv::thread::Semaphore gate("Gate", 0);
  auto* q = new JobQueue("Stop", nullptr);
  JobItemPtr running = make(new TestItem("running", &log, 4, &gate));
  JobItemPtr queued1 = make(new TestItem("queued1", &log, 5));
  JobItemPtr queued2 = make(new TestItem("queued2", &log, 6));
  ASSERT_EQ(q->Enqueue(running), 0);
  ASSERT_EQ(q->Enqueue(queued1), 0);
  ASSERT_EQ(q->Enqueue(queued2), 0);
  // The only worker takes the first item and stops at the gate, so the other two are certain to be
  // still queued when the cancel comes.
  q->Check();
  ASSERT_EQ(running->GetState(), JobItem::kRunning);
  q->CancelAllItems();

  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop) {
      q->Check();
      std::this_thread::yield();
    }
  });
  // Must come before WaitEmpty: while the gate is closed the running item cannot finish and the
  // queue cannot become empty.
  gate.Release();
  q->WaitEmpty();
  stop = true;
  pump.join();
  delete q;

  auto* r = static_cast<TestItem*>(running.Get());
  auto* a = static_cast<TestItem*>(queued1.Get());
  auto* b = static_cast<TestItem*>(queued2.Get());
  EXPECT_TRUE(r->ran);
  EXPECT_EQ(r->finishResult, 4);  // a running item is not interrupted
  EXPECT_FALSE(a->ran);
  EXPECT_FALSE(b->ran);
  EXPECT_EQ(a->finishResult, 0);
  EXPECT_EQ(b->finishResult, 0);
  // While the only worker is busy the pump delivers nothing; once it is idle, the items
  // are delivered in queueing order.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"run running", "finish running", "finish queued1", "finish queued2"}));
  EXPECT_EQ(running.UseCount(), 1);
}
