#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/durable_io.h"
#include "host/peers.h"
#include "yra/yra_act.h"
#include "yra/yra_errors.h"
#include "yra/yra_file.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task_factory.h"
#include "yra/yra_task_queue.h"
#include "zovi_test_env.h"

using yra::YraTask;
using yra::YraTaskDownload;
using yra::YraTaskList;
using yra::YraTaskQueue;
using yra::YraTaskTrovex;
using yra::YraTaskUpload;
namespace tp = yra::task_param;
namespace key = yra::param_key;
using zovi_test::fakeActions;
using zovi_test::registerTask;

namespace {

constexpr int32_t kFull = yra::result::kQueueFull;
constexpr int32_t kNotFound = yra::result::kTaskNotFound;

TejZoviTaskParam word(uint32_t type, uint32_t subType, uint32_t state, bool admission = false) {
  TejZoviTaskParam w = 0;
  w = tp::withField(w, tp::kTypeField, type);
  w = tp::withField(w, tp::kSubTypeField, subType);
  w = tp::withField(w, tp::kStateField, state);
  return tp::withField(w, tp::kAdmissionField, admission ? 1 : 0);
}

struct Recorder : yra::IYraTaskQueueListener {
  std::mutex m;
  std::vector<std::string> calls;
  std::vector<int> pushedOut;
  void add(const char* what, const YraTask& t) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(std::string(what) + std::to_string(t.getTaskId()));
  }
  void insertedTask(const YraTask& t) override { add("ins", t); }
  void willDeleteTask(const YraTask& t) override { add("will", t); }
  void deletedTask(const YraTask& t) override { add("del", t); }
  void pushedOutTask(YraTask& t) override {
    std::lock_guard<std::mutex> l(m);
    pushedOut.push_back(t.getTaskId());
  }
};

class Exec : public ::testing::Test {
 protected:
  void SetUp() override {
    zovi_test::installFakeActions();
    host::clock::setScale(10000.0);
  }
  void TearDown() override {
    for (YraTask* t : owned) YraTask::Release(t);
    host::clock::setScale(1.0);
    // A fake main step may hold a test's locals: neither it nor the action maker stays.
    zovi_test::installFakeActions();
    yra::setActMaker(nullptr);
    yra::YraTaskPooledExecutor::setDiskHold(nullptr);
  }
  // A task in memory only (queue rules read its word and priority).
  template <class T = YraTaskDownload>
  T* memTask(int id, uint32_t subType, uint32_t state, uint64_t priority = 0, bool admission = false) {
    T* t = new T(id, bc);
    t->setParam(word(T(0, bc).getType(), subType, state, admission));
    t->setPriority(priority);
    owned.push_back(t);
    return t;
  }
  // A task restored from a registered store (executors run it).
  template <class T = YraTaskDownload>
  T* storedTask(int id, uint32_t subType, uint64_t priority = 0) {
    T* probe = new T(0, bc);
    registerTask(id, static_cast<int>(probe->getType()), static_cast<int>(subType), tp::kWaiting);
    YraTask::Release(probe);
    T* t = new T(id, bc);
    EXPECT_EQ(t->recovery(), 0);
    t->setPriority(priority);
    owned.push_back(t);
    return t;
  }
  void disown(YraTask* t) { std::erase(owned, t); }

  zovi_test::Root root;
  yra::YraTaskEventBroadcaster bc;
  std::vector<YraTask*> owned;
};

// Waits (really) until the condition holds; the test fails by its own time-out otherwise.
template <class F>
void until(F f) {
  while (!f()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST_F(Exec, DownloadQueueAdmissionLimits) {
  struct Case {
    const char* what;
    uint32_t unfinished;
    uint32_t subType;
    bool admission;
    int32_t expected;
  };
  const Case cases[] = {
      {"game package at 60", 60, 6, false, kFull},
      {"game package at 59", 59, 6, false, 0},
      {"system update at 63", 63, 5, false, 0},
      {"system update at 64", 64, 5, false, kFull},
      {"flagged patch at 60", 60, 8, true, 0},
      {"flagged patch at 61", 61, 8, true, kFull},
      {"plain patch at 60", 60, 8, false, kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    yra::YraDownloadTaskQueue q(128, 64);
    // Finished tasks do not count.
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(q.insertTask(*memTask(2000 + i, 6, tp::kFinished)), 0);
    for (uint32_t i = 0; i < c.unfinished; ++i) ASSERT_EQ(q.insertTask(*memTask(1000 + i, 5, tp::kWaiting)), 0);
    const uint32_t seq = q.getSeqnoUpdated();
    EXPECT_EQ(q.insertTask(*memTask(1, c.subType, tp::kWaiting, 0, c.admission)), c.expected);
    EXPECT_EQ(q.getSeqnoUpdated(), seq + (c.expected == 0 ? 1 : 0));
    // Clear the queue before its tasks go.
    YraTaskList out;
    q.deleteAllTask(out);
  }
}

TEST_F(Exec, CapacityPushOutAndActiveLimit) {
  registerTask(5, tp::kUpload, tp::kSubSavedata);  // the task pushed out keeps its auto-delete mark in the store
  YraTaskQueue upload(128, 64);
  Recorder rec;
  upload.addListener(rec);
  // 64 unfinished and 10 finished: every insertion is refused.
  for (int i = 0; i < 64; ++i) upload.insertTask(*memTask<YraTaskUpload>(100 + i, 10, tp::kWaiting));
  for (int i = 0; i < 10; ++i) upload.insertTask(*memTask<YraTaskUpload>(300 + i, 10, tp::kFinished));
  EXPECT_EQ(upload.insertTask(*memTask<YraTaskUpload>(999, 10, tp::kWaiting)), kFull);
  YraTaskList out;
  upload.deleteAllTask(out);

  // At capacity 128 with finished tasks: the finished one with the lowest id leaves,
  // is reported and destroyed; one insertion is seen and seqno grows by one.
  YraTaskQueue q(128, 128);
  q.addListener(rec);
  // A finished task still held by a worker (fetch-locked) is never the one pushed out.
  YraTask* held = memTask<YraTaskUpload>(2, 10, tp::kFinished);
  ++held->fetchLockCount();
  ASSERT_EQ(q.insertTask(*held), 0);
  YraTask* lowest = new YraTaskUpload(5, bc);
  lowest->setParam(word(tp::kUpload, tp::kSubSavedata, tp::kFinished));
  ASSERT_EQ(q.insertTask(*lowest), 0);
  for (int i = 0; i < 126; ++i) q.insertTask(*memTask<YraTaskUpload>(10 + i, 10, i % 2 ? tp::kFinished : tp::kWaiting));
  rec.calls.clear();
  const uint32_t seq = q.getSeqnoUpdated();
  ASSERT_EQ(q.insertTask(*memTask<YraTaskUpload>(500, 10, tp::kWaiting)), 0);
  EXPECT_EQ(q.getSeqnoUpdated(), seq + 1);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], "ins500");
  ASSERT_EQ(rec.pushedOut.size(), 1u);
  EXPECT_EQ(rec.pushedOut[0], 5);  // destroyed by the queue (ASan would see a leak otherwise)
  bool autoDelete = false;
  EXPECT_EQ(yra::YraParamExtraction::get(5, key::kAutoDelete, autoDelete), 0);
  EXPECT_TRUE(autoDelete);
  EXPECT_EQ(q.tasks().size(), 128u);
  q.deleteAllTask(out);
}

TEST_F(Exec, QueueOrderFetchAndDeletion) {
  YraTaskQueue q(128, 64);
  Recorder rec;
  q.addListener(rec);
  YraTask* t7 = memTask(7, 6, tp::kWaiting, 1);
  YraTask* t3 = memTask(3, 6, tp::kWaiting, 1);
  YraTask* t5 = memTask(5, 6, tp::kRunning, 9);
  for (YraTask* t : {t7, t3, t5}) ASSERT_EQ(q.insertTask(*t), 0);
  std::vector<int> ids;
  for (YraTask* t : q.tasks()) ids.push_back(t->getTaskId());
  EXPECT_EQ(ids, (std::vector<int>{3, 5, 7}));
  // The same task again is refused and changes nothing.
  EXPECT_EQ(q.insertTask(*t3), yra::result::kInvalidArgument);
  EXPECT_EQ(q.tasks().size(), 3u);

  YraTask* got = nullptr;
  EXPECT_TRUE(q.fetchTask(got));
  EXPECT_EQ(got, t3);  // equal priority: lower id; the running one never
  t7->setPriority(2);
  EXPECT_TRUE(q.fetchTask(got));
  EXPECT_EQ(got, t7);
  q.fetchLock(*t7);
  EXPECT_TRUE(q.fetchTask(got));
  EXPECT_EQ(got, t3);
  q.fetchUnlock(*t7);
  q.fetchUnlock(*t7);  // stays at 0
  EXPECT_EQ(t7->fetchLockCount().load(), 0);
  t3->setParam(word(tp::kDownload, tp::kSubGame, tp::kFinished));
  t7->setParam(word(tp::kDownload, tp::kSubGame, tp::kStopped));
  EXPECT_FALSE(q.fetchTask(got));
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(q.isExists([](YraTask* t) { return t->getTaskId() == 5; }));

  // Deletions: will-delete calls in queue order, then deleted calls, seqno +1 each.
  rec.calls.clear();
  YraTaskList out;
  out.push_back(t5);
  const uint32_t seq = q.getSeqnoUpdated();
  q.deleteIfTaskExists([](YraTask* t) { return t->getTaskId() != 5; }, out);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"will3", "will7", "del3", "del7"}));
  EXPECT_EQ(q.getSeqnoUpdated(), seq + 2);
  std::vector<int> outIds;
  for (YraTask* t : out) outIds.push_back(t->getTaskId());
  EXPECT_EQ(outIds, (std::vector<int>{5, 3, 7}));
  // Deleting a task that is not queued still reports it.
  rec.calls.clear();
  q.deleteTask(*t3);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"will3", "del3"}));
  EXPECT_EQ(q.getSeqnoUpdated(), seq + 3);
  q.deleteAllTask(out);
}

TEST_F(Exec, DownloadExecutorFetchRuleAndWalks) {
  yra::YraDownloadTaskQueue dq(128, 64);
  YraTaskQueue tq(1000, 1000);
  yra::YraTaskDownloadExecutor ex(dq, tq);
  struct Case {
    uint64_t downloadPriority;  // 0: none waiting
    uint64_t trovexPriority;
    int expected;
  };
  const Case cases[] = {{5, 5, 1}, {5, 6, 2}, {0, 1, 2}, {7, 0, 1}};
  for (const Case& c : cases) {
    YraTaskList out;
    ex.Remove(out);
    if (c.downloadPriority != 0) ex.AddTask(*memTask(1, 6, tp::kWaiting, c.downloadPriority));
    if (c.trovexPriority != 0) ex.AddTask(*memTask<YraTaskTrovex>(2, 6, tp::kWaiting, c.trovexPriority));
    YraTask* got = nullptr;
    ASSERT_TRUE(ex.fetchTask(got));
    EXPECT_EQ(got->getTaskId(), c.expected);
  }
  YraTaskList out;
  ex.Remove(out);

  // Walks and removal: download queue first.
  YraTaskDownload* d = memTask(10, 7, tp::kStopped);
  YraTaskTrovex* p = memTask<YraTaskTrovex>(4, 6, tp::kStopped);
  ex.AddTask(*d);
  ex.AddTask(*p);
  YraTask* found = nullptr;
  EXPECT_TRUE(ex.FindIf(found, [](YraTask*) { return true; }));
  EXPECT_EQ(found, static_cast<YraTask*>(d));
  found = nullptr;
  EXPECT_FALSE(ex.FindIf(found, [](YraTask*) { return false; }));
  EXPECT_EQ(found, nullptr);
  out.clear();
  ex.RemoveIf(out, [](YraTask*) { return true; });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.front(), static_cast<YraTask*>(d));
}

TEST_F(Exec, GameEventsAndPrioritize) {
  yra::YraDownloadTaskQueue dq(128, 64);
  YraTaskQueue tq(1000, 1000);
  yra::YraTaskDownloadExecutor ex(dq, tq);
  struct Trovex : YraTaskTrovex {
    using YraTaskTrovex::YraTaskTrovex;
    std::vector<std::string> heard;
    void GameWillStart(const yra::yrastring& id) override { heard.push_back(std::string("start ") + id.c_str()); }
    void GameStopped(const yra::yrastring& id) override { heard.push_back(std::string("stop ") + id.c_str()); }
  };
  struct Download : YraTaskDownload {
    using YraTaskDownload::YraTaskDownload;
    int heard = 0;
    void GameWillStart(const yra::yrastring&) override { ++heard; }
  };
  Trovex* a = memTask<Trovex>(1, 6, tp::kWaiting);
  Trovex* b = memTask<Trovex>(2, 6, tp::kWaiting);
  Download* dl = memTask<Download>(3, 6, tp::kWaiting);
  ex.AddTask(*a);
  ex.AddTask(*b);
  ex.AddTask(*dl);
  ex.GameWillStart("ABCD12345");
  ex.GameStopped("ABCD12345");
  const std::vector<std::string> want{"start ABCD12345", "stop ABCD12345"};
  EXPECT_EQ(a->heard, want);
  EXPECT_EQ(b->heard, want);
  EXPECT_EQ(dl->heard, 0);

  // Add-on and automatic downloads of the title get the priority; the game does not.
  YraTaskList out;
  ex.Remove(out);
  YraTask* ac = storedTask(20, 7, 1);
  YraTask* au = storedTask(21, 12, 1);
  YraTask* game = storedTask(22, 6, 1);
  for (YraTask* t : {ac, au, game}) ex.AddTask(*static_cast<YraTaskDownload*>(t));
  ex.PrioritizeDownloadGameAc("ABCD12345", 77);
  EXPECT_EQ(ac->getPriority(), 77u);
  EXPECT_EQ(au->getPriority(), 77u);
  EXPECT_EQ(game->getPriority(), 1u);
  ex.Remove(out);
}

TEST_F(Exec, PoolStartupShutdownAndAbort) {
  YraTaskQueue uq(128, 64);
  yra::YraTaskUploadExecutor ex(uq);
  EXPECT_EQ(ex.Startup(), 0);
  // A second start of a running pool changes nothing and says so.
  EXPECT_EQ(ex.Startup(), yra::result::kAlreadyInitialized);
  fakeActions().main = [](yra::YraAct&) { return 0; };
  YraTask* t = storedTask<YraTaskUpload>(1, 10);
  ASSERT_EQ(ex.AddTask(*static_cast<YraTaskUpload*>(t)), 0);
  until([&] { return t->getState() == tp::kFinished; });
  // Shutdown waits for a running task.
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  fakeActions().main = [&](yra::YraAct&) {
    entered = true;
    until([&] { return release.load(); });
    return 0;
  };
  YraTask* slow = storedTask<YraTaskUpload>(2, 10);
  ASSERT_EQ(ex.AddTask(*static_cast<YraTaskUpload*>(slow)), 0);
  until([&] { return entered.load(); });
  EXPECT_EQ(ex.GetActiveTaskCount(), 1u);
  EXPECT_TRUE(ex.IsActive(2));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  ex.Shutdown();
  EXPECT_EQ(slow->getState(), tp::kFinished);
  releaser.join();
  EXPECT_EQ(ex.GetActiveTaskCount(), 0u);
  EXPECT_EQ(ex.Startup(), 0);  // no workers left: starts nothing
  YraTaskList out;
  ex.Remove(out);

  // Abort returns at once; the worker leaves after its task.
  YraTaskQueue q2(128, 64);
  yra::YraTaskUploadExecutor ex2(q2);
  ASSERT_EQ(ex2.Startup(), 0);
  ex2.Abort();
  ex2.Shutdown();
}

TEST_F(Exec, PreemptionMarksAndRestarts) {
  YraTaskQueue uq(128, 64);
  yra::YraTaskUploadExecutor ex(uq);
  // Free worker: nothing is cancelled.
  EXPECT_EQ(ex.StopLowestTask(), 0);
  std::atomic<int> running{0};
  std::atomic<bool> quit{false};
  fakeActions().main = [&](yra::YraAct& act) {
    running = act.task().getTaskId();
    until([&] { return act.cancelToken().isCancelled() || quit.load(); });
    return -1;
  };
  YraTask* first = storedTask<YraTaskUpload>(1, 10, 1);
  ASSERT_EQ(ex.Startup(), 0);
  ex.AddTask(*static_cast<YraTaskUpload*>(first));
  until([&] { return running.load() == 1; });
  YraTask* urgent = storedTask<YraTaskUpload>(2, 10, 5);
  ex.AddTask(*static_cast<YraTaskUpload*>(urgent));
  // A task that forbids cancelling never gives way.
  first->ProhibitCancel();
  EXPECT_EQ(ex.StopLowestTask(), kNotFound);
  EXPECT_EQ(ex.ReserveWorker(), kNotFound);
  EXPECT_EQ(first->getState(), tp::kRunning);
  first->AllowCancel();
  EXPECT_EQ(ex.StopLowestTask(), 0);
  // The urgent one runs next; the first went back to waiting.
  until([&] { return running.load() == 2; });
  EXPECT_EQ(first->getState(), tp::kWaiting);
  EXPECT_EQ(ex.Stop(1), 0);
  EXPECT_EQ(first->getState(), tp::kStopped);
  EXPECT_EQ(ex.Stop(77), kNotFound);
  EXPECT_EQ(ex.StopAll(true), 0);  // cancels what runs
  until([&] { return urgent->getState() != tp::kRunning; });
  // A cancelled task goes back to waiting and may run again: let every run end.
  quit = true;
  ex.Shutdown();
  YraTaskList out;
  ex.Remove(out);
}

TEST_F(Exec, AStopAsTheWorkerTakesTheTaskIsKept) {
  // The stop comes right after the worker has taken the task, before it runs: it must find
  // the task running and cancel it, not mark it stopped for the worker to overwrite.
  YraTaskQueue uq(128, 64);
  yra::YraTaskUploadExecutor ex(uq);
  std::atomic<int32_t> stopResult{-1};
  ex.setTakeHookForTest([&](YraTask& t) {
    if (t.getTaskId() == 1) stopResult = ex.Stop(1);
  });
  std::atomic<bool> ranUncancelled{false};
  fakeActions().main = [&](yra::YraAct& act) {
    if (act.cancelToken().isCancelled()) return -1;
    ranUncancelled = true;
    return 0;
  };
  YraTask* t = storedTask<YraTaskUpload>(1, 10);
  ASSERT_EQ(ex.Startup(), 0);
  ASSERT_EQ(ex.AddTask(*static_cast<YraTaskUpload*>(t)), 0);
  until([&] { return stopResult.load() != -1 && !ex.IsActive(1); });
  ex.Shutdown();
  EXPECT_EQ(stopResult.load(), 0);
  EXPECT_FALSE(ranUncancelled.load());
  EXPECT_EQ(t->getState(), tp::kStopped);
  YraTaskList out;
  ex.Remove(out);
}

using zovi_test::CountingHold;

TEST_F(Exec, AWorkerHoldsTheDiskWhileItRunsATask) {
  CountingHold::install();
  YraTaskQueue uq(128, 64);
  yra::YraTaskUploadExecutor ex(uq);
  std::atomic<int32_t> heldInRun{-1};
  fakeActions().main = [&](yra::YraAct&) {
    heldInRun = CountingHold::held.load();
    return 0;
  };
  ASSERT_EQ(ex.Startup(), 0);
  // An idle worker holds nothing.
  EXPECT_EQ(CountingHold::acquires.load(), 0);
  YraTask* t = storedTask<YraTaskUpload>(1, 10);
  ASSERT_EQ(ex.AddTask(*static_cast<YraTaskUpload*>(t)), 0);
  until([&] { return CountingHold::releases.load() == 1; });
  EXPECT_EQ(heldInRun.load(), 1);
  EXPECT_EQ(t->getState(), tp::kFinished);
  EXPECT_EQ(CountingHold::acquires.load(), 1);
  EXPECT_EQ(CountingHold::held.load(), 0);

  // A refused reference runs the task all the same and is not dropped after it.
  CountingHold::refuseNext = -1;
  YraTask* refused = storedTask<YraTaskUpload>(2, 10);
  ASSERT_EQ(ex.AddTask(*static_cast<YraTaskUpload*>(refused)), 0);
  until([&] { return refused->getState() == tp::kFinished && !ex.IsActive(2); });
  ex.Shutdown();
  EXPECT_EQ(heldInRun.load(), 0);
  EXPECT_EQ(CountingHold::acquires.load(), 2);
  EXPECT_EQ(CountingHold::releases.load(), 1);
  EXPECT_EQ(CountingHold::held.load(), 0);
  EXPECT_FALSE(CountingHold::otherName.load());
  yra::YraTaskPooledExecutor::setDiskHold(nullptr);
  YraTaskList out;
  ex.Remove(out);
}

TEST_F(Exec, ChoiceOfTheTaskThatGivesWay) {
  // Five busy download workers: a progressive install gives way before downloads; among
  // downloads the lowest priority, then the highest id.
  struct Case {
    const char* what;
    std::vector<std::tuple<int, bool, uint64_t>> tasks;  // id, progressive install, priority
    int expected;
  };
  const Case cases[] = {
      {"install first", {{1, false, 1}, {2, false, 2}, {3, false, 3}, {4, false, 4}, {5, true, 9}}, 5},
      {"lowest priority", {{1, false, 3}, {2, false, 1}, {3, false, 4}, {4, false, 5}, {5, false, 6}}, 2},
      {"higher id on a tie", {{1, false, 1}, {2, false, 1}, {3, false, 4}, {4, false, 5}, {5, false, 6}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    yra::YraDownloadTaskQueue dq(128, 64);
    YraTaskQueue tq(1000, 1000);
    yra::YraTaskDownloadExecutor ex(dq, tq);
    std::atomic<int> started{0};
    std::atomic<int> cancelledId{0};
    std::atomic<bool> quit{false};
    fakeActions().main = [&](yra::YraAct& act) {
      ++started;
      until([&] { return act.cancelToken().isCancelled() || quit.load(); });
      if (quit.load()) return 0;
      if (cancelledId.load() == 0) cancelledId = act.task().getTaskId();
      return -1;
    };
    std::vector<YraTask*> ts;
    for (const auto& [id, trovex, prio] : c.tasks) {
      YraTask* t = trovex ? static_cast<YraTask*>(storedTask<YraTaskTrovex>(id, 6, prio))
                          : storedTask<YraTaskDownload>(id, 6, prio);
      ts.push_back(t);
      if (trovex) {
        ex.AddTask(*static_cast<YraTaskTrovex*>(t));
      } else {
        ex.AddTask(*static_cast<YraTaskDownload*>(t));
      }
    }
    ASSERT_EQ(ex.Startup(), 0);
    until([&] { return started.load() == 5; });
    EXPECT_EQ(ex.StopLowestTask(), 0);
    until([&] { return cancelledId.load() != 0; });
    EXPECT_EQ(cancelledId.load(), c.expected);
    quit = true;
    ex.Shutdown();
    YraTaskList out;
    ex.Remove(out);
  }
}

TEST_F(Exec, StressThroughFiveDownloadAndOneUploadWorker) {
  yra::YraDownloadTaskQueue dq(128, 64);
  YraTaskQueue tq(1000, 1000);
  YraTaskQueue uq(128, 64);
  yra::YraTaskDownloadExecutor dex(dq, tq);
  yra::YraTaskUploadExecutor uex(uq);
  yra::YraTaskDispatcher dispatcher(dex, uex);
  std::atomic<int> concurrentUploads{0};
  std::atomic<int> maxUploads{0};
  fakeActions().retry = 1;
  fakeActions().keepRequeue = false;
  fakeActions().main = [&](yra::YraAct& act) {
    const int id = act.task().getTaskId();
    if (act.task().getType() == tp::kUpload) {
      const int now = ++concurrentUploads;
      int prev = maxUploads.load();
      while (now > prev && !maxUploads.compare_exchange_weak(prev, now)) {
      }
      --concurrentUploads;
    }
    yra::YraTaskProgressEx p{10, 10, 10, 10, 0, 1};
    act.transferStarted(p);
    act.transferProgressed(p);
    return id % 7 == 0 ? -5 : 0;  // some fail through their budget
  };
  ASSERT_EQ(dex.Startup(), 0);
  ASSERT_EQ(uex.Startup(), 0);
  std::vector<YraTask*> all;
  for (int id = 1; id <= 90; ++id) {
    YraTask* t = id % 3 == 0   ? static_cast<YraTask*>(storedTask<YraTaskUpload>(id, 10))
                 : id % 3 == 1 ? static_cast<YraTask*>(storedTask<YraTaskDownload>(id, 6))
                               : storedTask<YraTaskTrovex>(id, 6);
    ASSERT_EQ(dispatcher.Invoke(*t), 0);
    all.push_back(t);
  }
  for (YraTask* t : all) {
    until([&] { return t->getState() == tp::kFinished || t->getState() == tp::kStopped; });
    dispatcher.WaitForNotRunning(*t);
  }
  for (YraTask* t : all) {
    const bool fails = t->getTaskId() % 7 == 0;
    EXPECT_EQ(t->getState(), fails ? tp::kStopped : tp::kFinished) << t->getTaskId();
  }
  EXPECT_EQ(maxUploads.load(), 1);
  dex.Shutdown();
  uex.Shutdown();
  YraTaskList out;
  dex.Remove(out);
  uex.Remove(out);
  EXPECT_EQ(out.size(), all.size());
}

// ---- a whole engine killed in the middle of its transfers ----

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kCopySize = 40 * kMiB;

// Copies its package (key 5000) into its destination (key 5001) in 1 MiB steps, from
// the stored progress on, with the progress updater persisting every 32 MiB.
class CopyAct : public yra::YraAct, public yra::IYraTaskProgressListener {
 public:
  explicit CopyAct(YraTask& task) : YraAct(task) {}
  void TransferStarted(const yra::YraTaskProgressEx& p) override { transferStarted(p); }
  void TransferProgressed(const yra::YraTaskProgressEx& p) override { transferProgressed(p); }
  void TransferEnded(const yra::YraTaskProgressEx& p) override { transferEnded(p); }
  int32_t mainProcess() override {
    yra::yrastring source, destination;
    unsigned long long done = 0, size = 0;
    if (getValue(key::package(0, key::kPackageSource), source) != 0) return -1;
    if (getValue(key::package(0, key::kPackageDestination), destination) != 0) return -1;
    if (getValue(key::package(0, key::kPackageSize), size) != 0) return -1;
    getValue(key::package(0, key::kPackageTransferred), done);
    yra::YraFileEx in, out;
    if (in.Open(source.c_str(), O_RDONLY) != 0 || out.Open(destination.c_str(), O_WRONLY | O_CREAT, 0600) != 0) return -1;
    if (in.SeekSet(static_cast<int64_t>(done)) != 0 || out.SeekSet(static_cast<int64_t>(done)) != 0) return -1;
    yra::YraTaskProgressUpdater updater(*this, task().getTaskId());
    updater.TransferStarted({size, done, size, done, 0, 1});
    std::vector<char> buffer(kMiB);
    while (done < size) {
      uint64_t n = 0, w = 0;
      if (in.Read(buffer.data(), kMiB, &n) != 0 || n == 0) return -1;
      if (out.Write(buffer.data(), n, &w) != 0 || w != n) return -1;
      done += n;
      updater.TransferProgressed({size, done, size, done, 0, 1});
    }
    updater.TransferEnded({size, done, size, done, 0, 1});
    return 0;
  }
};

// The engine in a child: restore every task folder, run them all, end when all finished.
[[noreturn]] void runEngine() {
  yra::YraTaskEventBroadcaster bc;
  yra::YraTaskFactory factory(bc);
  yra::YraDownloadTaskQueue dq(128, 64);
  YraTaskQueue tq(1000, 1000), uq(128, 64);
  yra::YraTaskDownloadExecutor dex(dq, tq);
  yra::YraTaskUploadExecutor uex(uq);
  yra::YraTaskDispatcher dispatcher(dex, uex);
  std::vector<YraTask*> tasks;
  for (int id = 1; id <= 3; ++id) {
    YraTask* t = nullptr;
    if (factory.RestoreTask(id, t, true) != 0 || t->Start() != 0 || dispatcher.Invoke(*t) != 0) _exit(2);
    tasks.push_back(t);
  }
  if (dex.Startup() != 0) _exit(3);
  for (YraTask* t : tasks) until([&] { return t->getState() == tp::kFinished || t->getState() == tp::kStopped; });
  dex.Shutdown();
  for (YraTask* t : tasks) {
    if (t->getState() != tp::kFinished) _exit(4);
  }
  _exit(0);
}

}  // namespace

TEST_F(Exec, KilledEngineRestoresAndResumesToTheSameBytes) {
  std::mt19937 rng(1818);
  std::string data(kCopySize, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  root.write("/user/src.bin", data);
  for (int id = 1; id <= 3; ++id) {
    registerTask(id, tp::kDownload, tp::kSubGame);
    yra::YraParamTransaction t(id);
    ASSERT_EQ(t.open(), 0);
    t.set(key::kPackageCount, 1u);
    t.set(key::kPackageIndex, 0);
    t.set(key::package(0, key::kPackageSource), yra::yrastring("/user/src.bin"));
    t.set(key::package(0, key::kPackageDestination), yra::yrastring("/user/dst" + std::to_string(id) + ".bin").c_str());
    t.set(key::package(0, key::kPackageSize), static_cast<unsigned long long>(kCopySize));
    ASSERT_EQ(t.commit(), 0);
  }
  yra::setActMaker([](YraTask& task, yra::YraActKind) -> yra::YraAct* { return new CopyAct(task); });
  // The engine is killed at its Nth file call that changes the disk (the crash point ends
  // it there, whichever worker makes the call), N drawn per round: the points are the
  // test's own, not moments of a clock, so every run kills at the same calls. A fresh run
  // makes more than kMaxPoint such calls (324 here, 40 writes per task alone), so the first
  // round is always cut short; each cut run keeps the progress it stored. The rounds
  // after the first 12 run to the end.
  constexpr uint64_t kMaxPoint = 300;
  std::uniform_int_distribution<uint64_t> point(1, kMaxPoint);
  int kills = 0;
  bool finished = false;
  for (int round = 0; round < 13 && !finished; ++round) {
    const uint64_t nth = round < 12 ? point(rng) : 0;
    pid_t pid = host::peers::forkCopy();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      host::dio::resetCount();
      if (nth != 0) host::dio::armCrash(nth, host::dio::CrashMode::kExit);
      runEngine();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "engine run " << round << " status " << status;
    if (WEXITSTATUS(status) == host::dio::kCrashExitCode) {
      ASSERT_NE(nth, 0u) << "engine run " << round;
      ++kills;
      continue;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << "engine run " << round;
    finished = true;
  }
  ASSERT_TRUE(finished);
  EXPECT_GT(kills, 0);
  for (int id = 1; id <= 3; ++id) {
    EXPECT_TRUE(root.read("/user/dst" + std::to_string(id) + ".bin") == data) << id;
    int32_t state = 0;
    EXPECT_EQ(yra::YraParamExtraction::get(id, key::kState, state), 0);
    EXPECT_EQ(state, 3);
  }
  std::printf("engine killed %d times\n", kills);
}
