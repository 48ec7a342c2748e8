/*
 * Exercises the life of a transfer task: restoring it from its parameter store, running its
 * attempt loop with scripted actions, cancelling it, telling listeners, recording history and
 * creating new tasks through the factory. A typical test writes a store with registerTask(), loads
 * it with the fixture's restored(), scripts fakeActions(), runs the task and then compares the
 * object in memory with what the store holds. The two fixtures share a test root that stands for
 * the device's folders, one event broadcaster and one event list. Clock settings, armed faults,
 * fake actions and query hooks outlive a single fixture object, so they are set in SetUp or in the
 * test and undone afterwards. Tests that end a process or ask the engine to stop do it in a forked
 * child and judge the store it leaves behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/durable_io.h"
#include "host/fault.h"
#include "host/output_capture.h"
#include "host/peers.h"
#include "yra/yra_act.h"
#include "yra/yra_errors.h"
#include "yra/yra_history.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task.h"
#include "yra/yra_task_factory.h"
#include "yra/yra_trovex_ut.h"
#include "yra/yra_ut.h"
#include "zovi_test_env.h"

using yra::YraTask;
using yra::YraTaskDownload;
using yra::YraTaskUpload;
using yra::yrastring;
namespace key = yra::param_key;
namespace tp = yra::task_param;
namespace fs = std::filesystem;
using zovi_test::fakeActions;
using zovi_test::registerTask;

namespace {

constexpr int32_t kRebuild = yra::result::kActionRebuild;
constexpr int32_t kDone = yra::result::kActionEnded;
constexpr int32_t kNoAction = yra::result::kNoAction;
constexpr int32_t kWrongState = yra::result::kTaskWrongState;
// An ordinary failure code. Unlike kRebuild and kDone it has no special meaning to execute(), so
// an attempt returning it counts as failed. The restore test stores it too and expects the
// negative-result bit in the task word.
constexpr int32_t kErr = yra::result::code(0x80990123);

// One callback as the listener saw it, copied out because the parameter pointer belongs to the
// broadcast. The tag is the registration's user pointer read back as a small number, which tells
// apart several registrations of the same function.
struct Event {
  int32_t msg;
  int32_t taskId;
  TejZoviTaskParam word;
  int tag;
};

// The callback is a plain function and cannot reach the fixture, so SetUp points this at the
// running test's list and TearDown sets it back to null. Calling record() outside a running test
// would write through a null pointer.
std::vector<Event>* g_events = nullptr;

// The user pointer is never dereferenced here; it merely carries an integer, so a registration
// with nullptr gives tag 0. The id and word are copied before the return and no pointer to the
// parameter is kept.
int32_t record(TejZoviTaskEventMsg msg, const TejZoviTaskEventParam* p, void* user) {
  g_events->push_back({msg, p->taskId, p->param, static_cast<int>(reinterpret_cast<intptr_t>(user))});
  return 0;
}

// Base fixture of the tests below. Members are destroyed in reverse order, so the root outlives
// the broadcaster and the event list. A new broadcaster per test also means that a listener left
// registered cannot be called by a later test.
class Task : public ::testing::Test {
 protected:
  void SetUp() override {
    zovi_test::installFakeActions();
    // Speeds up the pauses between attempts, which would otherwise make the retry and rebuild
    // cases slow. Tests that measure time put the scale back to 1.0 first.
    host::clock::setScale(10000.0);
    g_events = &events;
  }
  void TearDown() override {
    host::clock::setScale(1.0);
    // Cleared here as well as in the tests, because a failed ASSERT leaves a test early and an
    // armed fault would then hit the next test's file calls.
    host::fault::clear();
    g_events = nullptr;
  }
  // Builds a task object over an existing store and loads it. The caller owns the result and hands
  // it back through YraTask::Release. A failed load is reported but the object is still returned,
  // so tests of bad stores construct the task themselves and look at the code of recovery().
  template <class T>
  T* restored(int id) {
    T* t = new T(id, bc);
    EXPECT_EQ(t->recovery(), 0);
    return t;
  }
  // Reads the key from the store and not from a task object, so a test can show that memory and
  // disk agree. If the read fails the caller gets -999, a value no test here expects, and the
  // comparison at the call site fails too.
  int32_t storedInt(int id, yra::YraParamKey k) {
    int32_t v = -999;
    EXPECT_EQ(yra::YraParamExtraction::get(id, k, v), 0);
    return v;
  }
  zovi_test::Root root;
  yra::YraTaskEventBroadcaster bc;
  std::vector<Event> events;
};

}  // namespace

// Covers the path from stored keys to the packed task word, for good stores first and then for
// damaged ones. The good cases set keys one by one on top of a registered task, so that each bit
// checked afterwards has a known cause.
TEST_F(Task, RestoreBuildsTheWordAndRejectsBadStores) {
  using yra::YraParamTransaction;
  // A patch download, stopped in run state 3 with a negative result, flagged for
  // admission and the package bit, key 114 = 5, hidden.
  registerTask(1, tp::kDownload, tp::kSubGamePatch, tp::kStopped, tp::kRunInstalling);
  ASSERT_EQ(YraParamTransaction::set(1, key::kResult, kErr), 0);
  ASSERT_EQ(YraParamTransaction::set(1, key::kQueueAdmission, 1), 0);
  ASSERT_EQ(YraParamTransaction::set(1, key::kPackageFlag, 1), 0);
  ASSERT_EQ(YraParamTransaction::set(1, key::kParamBits23, 5), 0);
  ASSERT_EQ(YraParamTransaction::set(1, key::kHidden, 1), 0);
  ASSERT_EQ(YraParamTransaction::set(1, key::kPriority, 42ull), 0);
  ASSERT_EQ(YraParamTransaction::set(1, key::kUserId, 7), 0);
  YraTaskDownload* d = restored<YraTaskDownload>(1);
  const TejZoviTaskParam w = d->getParam();
  EXPECT_EQ(tp::type(w), 1u);
  EXPECT_EQ(tp::subType(w), 8u);
  EXPECT_EQ(tp::state(w), 0u);
  EXPECT_EQ(tp::runState(w), 3u);
  EXPECT_TRUE(tp::admission(w));
  EXPECT_TRUE(tp::hidden(w));
  EXPECT_TRUE(tp::packageFlag(w));
  EXPECT_EQ(tp::bits114(w), 5u);
  EXPECT_TRUE(tp::resultNegative(w));
  // The mask covers bits 10 to 13 (0x3C00) and 17 to 19 (0xE0000), together 0xE3C00. With many
  // fields set at once, a field that is written too wide or at a wrong shift shows up here.
  EXPECT_EQ(w & ((0xfu << 10) | (0x7u << 17)), 0u);  // reserved bits stay clear
  EXPECT_EQ(d->getPriority(), 42u);
  int32_t user = 0;
  d->getUserId(user);
  EXPECT_EQ(user, 7);
  EXPECT_FALSE(d->isVisible());
  EXPECT_TRUE(d->IsEqualTitleID("ABCD12345"));
  EXPECT_FALSE(d->IsEqualTitleID("ABCD123456"));  // longer text with the same start
  EXPECT_FALSE(d->IsEqualTitleID(nullptr));
  YraTask::Release(d);

  // A system update takes its source type into the ext bits; an upload its service.
  registerTask(2, tp::kDownload, tp::kSubXub);
  ASSERT_EQ(YraParamTransaction::set(2, key::kSourceType, tp::kSourceStorage), 0);
  YraTaskDownload* x = restored<YraTaskDownload>(2);
  // The ext bits depend on the kind of task: here they repeat the stored source type, while the
  // upload below takes them from its service type, 3.
  EXPECT_EQ(x->getExtParam(), 2u);
  EXPECT_FALSE(x->IsEqualTitleID("ABCD12345"));  // not a package subtype
  YraTask::Release(x);
  registerTask(3, tp::kUpload, tp::kSubMediaAlbum);
  ASSERT_EQ(YraParamTransaction::set(3, key::kServiceType, 3), 0);
  YraTaskUpload* u = restored<YraTaskUpload>(3);
  EXPECT_EQ(u->getExtParam(), 3u);
  YraTask::Release(u);

  // A store cut short by a stop of the engine in the middle of a run comes back waiting.
  registerTask(4, tp::kDownload, tp::kSubGame, tp::kRunning, tp::kRunDownloading);
  YraTaskDownload* r = restored<YraTaskDownload>(4);
  EXPECT_EQ(r->getState(), 1u);
  YraTask::Release(r);

  // A way to spoil one registered store and the code recovery() must then give. The damage runs
  // after registration, so everything else in the store stays valid and the code can come from the
  // spoiled key alone.
  struct Bad {
    const char* what;
    std::function<void(int)> damage;
    int32_t expected;
  };
  const Bad bad[] = {
      {"type 4", [](int id) { YraParamTransaction::set(id, key::kTaskType, 4); }, yra::result::kInternal},
      {"no key 102",
       [this](int id) {
         // A store holding every other key of the registration.
         fs::remove_all(root.local(zovi_test::taskFolder(id)));
         // To leave one key out, the folder is deleted and the remaining keys are written into a
         // new store in one transaction. Changing values with set() would not do, since the case
         // is about a key that is not there at all.
         yra::YraParamTransaction t(id);
         t.open();
         t.set(key::kTaskType, tp::kDownload);
         t.set(key::kState, tp::kWaiting);
         t.set(key::kSubType, tp::kSubGame);
         t.set(key::kResult, 0);
         t.set(key::kHidden, 0);
         t.commit();
       },
       yra::result::kParamKeyAbsent},
      {"8-character title id", [](int id) { YraParamTransaction::set(id, key::kTitleId, yrastring("ABCD1234")); },
       yra::result::kInternal},
      {"short content id", [](int id) { YraParamTransaction::set(id, key::kContentId, yrastring("short")); },
       yra::result::kInternal},
      {"bad content id",
       [](int id) { YraParamTransaction::set(id, key::kContentId, yrastring("UP0001-abcd12345_00-0123456789ABCDEF")); },
       yra::result::kBadContentId},
  };
  // Ids 10 to 14, one for each row, keep clear of tasks 1 to 4 above and of 20 below, so no row
  // sees a store that another one damaged.
  int id = 10;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    registerTask(id, tp::kDownload, tp::kSubGame);
    b.damage(id);
    // Built directly and not through restored(), which would report the refusal expected here as a
    // test failure.
    YraTaskDownload t(id, bc);
    const int32_t got = t.recovery();
    EXPECT_EQ(got, b.expected);
    ++id;
  }
  registerTask(20, tp::kDownload, tp::kSubXub);
  // The source types used in these tests are 0 for the network, 1 for a disc and 2 for storage. A
  // system update must refuse 3 when it is loaded, although the same number was a valid service
  // type for the upload above.
  YraParamTransaction::set(20, key::kSourceType, 3);
  YraTaskDownload sys(20, bc);
  EXPECT_EQ(sys.recovery(), yra::result::kInternal);
}

// Drives execute() through its possible ends. For each row the state, the result, the return
// value, the number of actions built and the single event must fit together. The stored result and
// the returned one can differ: a re-queued failure returns the error but stores 0, because the
// task is to run again.
TEST_F(Task, ExecuteLoopOutcomes) {
  struct Case {
    const char* what;
    std::vector<int32_t> results;  // one per attempt
    // The number of further attempts after the first. With a budget of 2 and three failures, three
    // actions are built and the task stops; with a failure and then a success, two are built and
    // it finishes. Rebuilds do not use the budget: the last row builds three actions with a budget
    // of 0.
    int retry;
    // When true, a failed attempt ends the loop and puts the task back to waiting, even with
    // budget left: the row with a budget of 2 makes one attempt. When false, the loop retries by
    // itself until the budget is used up.
    bool keepRequeue;
    uint32_t state;
    int32_t result;
    int32_t loop;
    int attempts;
  };
  const Case cases[] = {
      {"success", {0}, 0, true, 3, 0, 0, 1},
      {"positive result", {5}, 0, true, 3, 0, 0, 1},
      {"fail re-queued", {kErr}, 2, true, 1, 0, kErr, 1},
      {"fail, budget 2", {kErr, kErr, kErr}, 2, false, 0, kErr, kErr, 3},
      {"fail then success", {kErr, 0}, 2, false, 3, 0, 0, 2},
      {"fail, budget 0", {kErr}, 0, false, 0, kErr, kErr, 1},
      {"ended by the action", {kDone}, 0, true, 0, 0, kDone, 1},
      {"rebuild then success", {kRebuild, kRebuild, 0}, 0, true, 3, 0, 0, 3},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zovi_test::installFakeActions();
    registerTask(id, tp::kDownload, tp::kSubGame);
    // The counter is shared because the callable is copied when it is stored, and because a new
    // action object is built for each attempt. A counter held by value could start again in a
    // copy. The index is not checked, so a row must list at least as many results as it expects
    // attempts.
    auto attempt = std::make_shared<size_t>(0);
    std::vector<int32_t> results = c.results;
    fakeActions().main = [attempt, results](yra::YraAct&) { return results[(*attempt)++]; };
    fakeActions().retry = c.retry;
    fakeActions().keepRequeue = c.keepRequeue;
    YraTaskDownload* t = restored<YraTaskDownload>(id);
    // Plays the part of the worker, which marks a task running before it executes it. The listener
    // is added after this change, so the one event counted below is the end of the run, and
    // retries and rebuilds in between must send none.
    ASSERT_EQ(t->setState(tp::kRunning), 0);
    events.clear();
    ASSERT_EQ(bc.AddListener(&record, nullptr), 0);
    EXPECT_EQ(t->execute(), c.loop);
    bc.RemoveListener(&record, nullptr);
    EXPECT_EQ(fakeActions().made.load(), c.attempts);
    EXPECT_EQ(t->getState(), c.state);
    EXPECT_EQ(t->getResult(), c.result);
    // The store holds what memory holds.
    EXPECT_EQ(storedInt(id, key::kState), static_cast<int32_t>(c.state));
    EXPECT_EQ(storedInt(id, key::kResult), c.result);
    unsigned long long tick = 0;
    // The tick is written when a run ends for good, stopped or finished. A task that goes back to
    // waiting (state 1) has nothing to notify yet, so the key must be absent there.
    EXPECT_EQ(yra::YraParamExtraction::get(id, key::kNotificationTick, tick), c.state == 1 ? yra::result::kParamKeyAbsent : 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].msg, kTejZoviTaskEventChanged);
    EXPECT_EQ(tp::state(events[0].word), c.state);
    YraTask::Release(t);
    ++id;
  }

  // A subtype without an action stops the task with 0x80990050.
  registerTask(150, tp::kDownload, 9);
  YraTaskDownload* none = restored<YraTaskDownload>(150);
  EXPECT_EQ(none->execute(), kNoAction);
  EXPECT_EQ(none->getState(), 0u);
  EXPECT_EQ(none->getResult(), kNoAction);
  YraTask::Release(none);
}

// The synchronizer: null_sync returns at once whatever the state; a Synchronizer over a
// run's mutex and condition returns once the task is no longer running and the run's end
// has woken the condition, and at once for a task that is not running.
TEST_F(Task, SynchronizerWaitsUnderTheRunsLockWhileTheTaskRuns) {
  // The test takes the side of the run and a thread takes the side of the waiter. They share one
  // mutex and condition, as a worker and a caller that waits for its task would.
  registerTask(1, tp::kDownload, tp::kSubGame);
  YraTaskDownload t(1, bc);
  ASSERT_EQ(t.recovery(), 0);
  ASSERT_EQ(t.setState(tp::kRunning), 0);
  yra::null_sync(t, 1);  // does nothing, whatever the state
  kiv::thread::Mutex mutex;
  kiv::thread::Cond cond(&mutex);
  const yra::Synchronizer synchronizer(mutex, cond);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    synchronizer(t, 0);  // waits until the run's end wakes it
    returned = true;
  });
  // The run's end, under its mutex: the state leaves "running", then every waiter wakes.
  mutex.Lock();
  // Holds however the threads are scheduled. While the mutex is held here and the task is still
  // running, the waiter has either not arrived, is blocked on the mutex, or sleeps in the
  // condition.
  EXPECT_FALSE(returned.load());
  // The state must change before the wake-up and under the same mutex. A waiter that already
  // sleeps is then woken and finds the task not running; one that arrives late gets the mutex
  // after the unlock and sees the new state at once. With the order reversed, or without the lock,
  // a waiter could check the old state, miss the wake-up and sleep on, and join() would hang.
  EXPECT_EQ(t.setState(tp::kWaiting), 0);
  cond.NotifyAll();
  mutex.Unlock();
  waiter.join();
  EXPECT_TRUE(returned.load());
  synchronizer(t, 0);  // not running: returns at once
}

TEST_F(Task, ShutdownDuringARetryPauseRestoresWaiting) {
  // The engine stop arrives while a failed attempt waits for its retry: the loop ends
  // without a state change (state 2 stays in the store) and the next start restores the
  // task as waiting, so it runs again.
  registerTask(1, tp::kDownload, tp::kSubGame);
  // The stop request applies to the whole process, so it is made in a child. The parent's own flag
  // stays clear and it can run the same task afterwards, as the engine does at its next start. The
  // two share nothing but the files under the root.
  pid_t pid = host::peers::forkCopy();
  if (pid == 0) {
    YraTaskDownload t(1, bc);
    // Exit status 2 means the child could not set the task up, 3 means execute() ended differently
    // than expected, and 0 means success. _exit() skips destructors and the test framework's own
    // end-of-process work, which belong to the parent.
    if (t.recovery() != 0 || t.setState(tp::kRunning) != 0) _exit(2);
    fakeActions().retry = 2;
    fakeActions().keepRequeue = false;
    // Two retries remain when this attempt fails, so the stop request is the sole reason for the
    // loop to end after one action. execute() then returns 0 and not the attempt's error, since
    // the task has not failed for good.
    fakeActions().main = [](yra::YraAct&) {
      yra::YraUT::requestShutdown();
      return kErr;
    };
    _exit(t.execute() == 0 && fakeActions().made.load() == 1 ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(storedInt(1, key::kState), tp::kRunning);
  YraTaskDownload t(1, bc);
  ASSERT_EQ(t.Start(), 0);
  EXPECT_EQ(t.getState(), 1u);
  EXPECT_EQ(storedInt(1, key::kState), tp::kWaiting);
  // The child's script did not reach the parent, whose fake actions are still those of SetUp, so
  // this run succeeds and the task finishes.
  EXPECT_EQ(t.execute(), 0);  // runs again and finishes
  EXPECT_EQ(t.getState(), 3u);
}

// Three moments of a cancel on one task object. The request stays set until ClearCancel(), so each
// later part clears it before it starts; otherwise the next run would begin already cancelled.
TEST_F(Task, CancelDuringAnAttemptAndBeforeARebuild) {
  registerTask(1, tp::kDownload, tp::kSubGame);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  int cancelled = 0;
  fakeActions().cancelled = [&](yra::YraAct&) { ++cancelled; };
  // The action fails after the task was cancelled: the cancelled code, stopped, result 0.
  fakeActions().main = [t](yra::YraAct&) {
    // Called from inside the attempt, while the action listens to the task, so the request reaches
    // the action's cancelled hook. The count below shows that the second request does not reach it
    // again.
    EXPECT_EQ(t->Cancel(), 0);
    EXPECT_EQ(t->Cancel(), 0);  // second request: no listener call
    return kErr;
  };
  // The attempt's own error is replaced by the cancelled code. The stored result stays 0 because a
  // user's cancel is not a failure of the task, and the task ends stopped rather than waiting.
  EXPECT_EQ(t->execute(), yra::result::kCanceled);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(t->getState(), 0u);
  EXPECT_EQ(t->getResult(), 0);

  // Cancelled while a rebuild pause runs: the next attempt stops and returns 0x80990082.
  t->ClearCancel();
  fakeActions().main = [t](yra::YraAct& act) {
    t->RemoveListener(act);  // the request arrives after this action is gone
    t->Cancel();
    return kRebuild;
  };
  // Counts from zero again because installFakeActions() is not called a second time. One action
  // after the run shows that the loop looks at the request before it builds the next attempt.
  fakeActions().made = 0;
  EXPECT_EQ(t->execute(), kRebuild);
  EXPECT_EQ(fakeActions().made.load(), 1);
  EXPECT_EQ(t->getState(), 0u);

  // Prohibited: refused unless the engine is shutting down.
  t->ClearCancel();
  t->ProhibitCancel();
  // A refused request must leave no trace: the flag stays clear, and the same call succeeds once
  // cancelling is allowed again.
  EXPECT_EQ(t->Cancel(), kWrongState);
  EXPECT_FALSE(t->isCanceled());
  t->AllowCancel();
  EXPECT_EQ(t->Cancel(), 0);
  YraTask::Release(t);
}

TEST_F(Task, AStopBeforeTheActionListensIsKept) {
  // The worker has taken the task and marked it running; the stop comes before the
  // attempt's action exists (no listener yet). The attempt starts cancelled and the task
  // stops instead of running to its end.
  registerTask(1, tp::kDownload, tp::kSubGame);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  ASSERT_EQ(t->setState(tp::kRunning), 0);
  // No action exists yet, so there is no listener to pass the request to. It has to be kept in the
  // task and handed to the action when that is created.
  ASSERT_EQ(t->Stop(false), 0);
  // The action reports what its token says. If the stop were lost it would return 0 and the task
  // would end finished. With the token set it returns an error, which the loop turns into the
  // cancelled code.
  fakeActions().main = [](yra::YraAct& act) { return act.cancelToken().isCancelled() ? kErr : 0; };
  EXPECT_EQ(t->execute(), yra::result::kCanceled);
  EXPECT_EQ(fakeActions().made.load(), 1);
  EXPECT_EQ(t->getState(), 0u);
  EXPECT_EQ(storedInt(1, key::kState), tp::kStopped);
  YraTask::Release(t);
}

// Runs a single action without the task's loop around it, to pin down its three steps. The main
// step runs if the preparation succeeded, while the closing step runs once in each row, even after
// a failed preparation, so clean-up can rely on it.
TEST_F(Task, ActionSteps) {
  registerTask(1, tp::kDownload, tp::kSubGame);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  // The rows show how the return code is chosen. A failed preparation keeps its own code even
  // after a cancel, a failed main step after a cancel becomes the cancelled code, and a positive
  // main result becomes 0. The action asks to be queued again after a failure of either step and
  // not after a success.
  struct Case {
    const char* what;
    int pre;
    int main;
    bool cancelFirst;
    int32_t expected;
    bool mainRuns;
    bool requeueAfter;
  };
  const Case cases[] = {
      {"pre fails", kErr, 0, false, kErr, false, true},
      {"pre fails after a cancel", kErr, 0, true, kErr, false, true},
      {"main positive", 0, 5, false, 0, true, false},
      {"main fails", 0, kErr, false, kErr, true, true},
      {"main fails after a cancel", 0, kErr, true, yra::result::kCanceled, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zovi_test::installFakeActions();
    bool ran = false;
    fakeActions().pre = c.pre;
    const int mainResult = c.main;
    fakeActions().main = [&ran, mainResult](yra::YraAct&) {
      ran = true;
      return mainResult;
    };
    yra::YraAct* a = yra::makeAct(*t, yra::YraActKind::kDlPkgGame);
    if (c.cancelFirst) a->cancel();
    EXPECT_EQ(a->execute(), c.expected);
    EXPECT_EQ(ran, c.mainRuns);
    EXPECT_EQ(fakeActions().posts.load(), 1);
    EXPECT_EQ(a->requeue(), c.requeueAfter);
    delete a;
  }
  // Two TaskCancelled calls run onCancelled once; two cancel calls twice.
  int n = 0;
  fakeActions().cancelled = [&](yra::YraAct&) { ++n; };
  // The hook's count goes from 0 to 1 for the two TaskCancelled calls, since a repeated notice
  // from the task is dropped, and then to 3, since each direct cancel() runs it again. A hook must
  // therefore bear being run more than once.
  yra::YraAct* a = yra::makeAct(*t, yra::YraActKind::kDlPkgGame);
  a->TaskCancelled(*t);
  a->TaskCancelled(*t);
  EXPECT_EQ(n, 1);
  a->cancel();
  a->cancel();
  EXPECT_EQ(n, 3);
  delete a;
  // A cancel between attempts reaches no action.
  n = 0;
  // The action has been deleted by now, so the task must no longer hold it as a listener. A
  // pointer left behind would be called here after its object is gone.
  EXPECT_EQ(t->Cancel(), 0);
  EXPECT_EQ(n, 0);
  YraTask::Release(t);
}

// The query carries the task id as eight hex digits, then the server's address if it can be
// resolved, then the text stored with the task. An unknown host or a malformed URL drops the
// address part and nothing else.
TEST_F(Task, DeliveryQuery) {
  registerTask(0x2a, tp::kDownload, tp::kSubGame);
  YraTaskDownload* t = restored<YraTaskDownload>(0x2a);
  yra::YraAct* a = yra::makeAct(*t, yra::YraActKind::kDlPkgGame);
  // A process-wide hook takes the place of a real name lookup, which keeps the test off the
  // network. It knows one host and fails for the rest. It is set back to nullptr at the end so
  // that later tests do not inherit it.
  yra::YraAct::setAddressResolver([](const char* host, yrastring& out) {
    if (std::string(host) != "cdn.example") return -1;
    out = "192.0.2.7";
    return 0;
  });
  struct Case {
    const char* url;
    const char* stored;  // key 133, null: absent
    const char* query;
  };
  const Case cases[] = {
      {"http://cdn.example/p.pkg", "a=b", "?downloadId=0000002a&serverIpAddr=192.0.2.7&a=b"},
      {"http://cdn.example/p.pkg", nullptr, "?downloadId=0000002a&serverIpAddr=192.0.2.7"},
      {"http://other.example/p.pkg", "a=b", "?downloadId=0000002a&a=b"},
      {"not a url", "", "?downloadId=0000002a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The folder is removed and written anew so that a query stored by the previous row cannot
    // leak into a row that must have none. The same action object serves all rows, so it has to
    // read the store at each call and may not remember an earlier value.
    std::filesystem::remove_all(root.local("/user/zovi/task/0000002a"));
    registerTask(0x2a, tp::kDownload, tp::kSubGame);
    if (c.stored != nullptr) {
      ASSERT_EQ(yra::YraParamTransaction::set(0x2a, key::kDeliveryQuery, yrastring(c.stored)), 0);
    }
    yrastring q;
    const int32_t rr = a->getCdnQuery(c.url, q);
    // A missing key 133 is reported as an error, yet the query is still built from the other
    // parts. A caller can use the text whatever the return value is.
    EXPECT_EQ(rr == 0, c.stored != nullptr);
    EXPECT_EQ(std::string(q.c_str()), c.query);
  }
  yra::YraAct::setAddressResolver(nullptr);
  delete a;
  YraTask::Release(t);
}

TEST_F(Task, StateWritesAndEvents) {
  // Waiting, with run state 3, is the position from which the notices below can walk a system
  // update to its end.
  registerTask(1, tp::kDownload, tp::kSubXub, tp::kWaiting, tp::kRunInstalling);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  ASSERT_EQ(bc.AddListener(&record, nullptr), 0);
  // setState to the current state: nothing; setState2 always writes and tells.
  EXPECT_EQ(t->setState(tp::kWaiting), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(t->setState2(tp::kWaiting, 0), 0);
  EXPECT_EQ(events.size(), 1u);

  // A failed write leaves memory and listeners untouched.
  events.clear();
  // Each fsync fails from the first call on until clear(), so none of the three writes can get
  // through by a retry. The store must be written before memory changes and before listeners are
  // told; otherwise they would report a state that a restart does not bring back.
  host::fault::arm("fsync", host::fault::kAnyCmd, 1, EIO, true);
  EXPECT_NE(t->setState(tp::kStopped), 0);
  EXPECT_NE(t->setRunStatus(tp::kRunReady, nullptr, false, true), 0);
  EXPECT_NE(t->setState2(tp::kStopped, kErr), 0);
  host::fault::clear();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(t->getState(), 1u);
  EXPECT_EQ(t->getRunStatus(), 3u);
  EXPECT_EQ(t->getResult(), 0);
  EXPECT_EQ(storedInt(1, key::kRunState), tp::kRunInstalling);

  // Notices: 1 needs run state 3, 0 needs 7; results are those of the called steps.
  EXPECT_EQ(t->notifyEvent(0, 0), kWrongState);
  // The notices walk the run state from 3 to 7 and then from 7 to 4, where the task also becomes
  // finished. Notice 0 was refused just before because the run state was still 3, so the order of
  // the two is enforced.
  EXPECT_EQ(t->notifyEvent(1, 0), 0);
  EXPECT_EQ(t->getRunStatus(), 7u);
  unsigned long long tick = 0;
  EXPECT_EQ(yra::YraParamExtraction::get(1, key::kNotificationTick, tick), 0);  // subtype 5 reaching 7
  host::fault::arm("fsync", host::fault::kAnyCmd, 1, EIO, true);
  // The write fails, so the run state stays 7. This is what lets the same notice succeed when it
  // is sent again below.
  EXPECT_NE(t->notifyEvent(0, 0), 0);  // the failure comes back
  host::fault::clear();
  EXPECT_EQ(t->getRunStatus(), 7u);
  EXPECT_EQ(t->notifyEvent(0, 0), 0);
  EXPECT_EQ(t->getRunStatus(), 4u);
  EXPECT_EQ(t->getState(), 3u);
  EXPECT_EQ(t->notifyEvent(5, 0), 0);  // other notices do nothing
  bc.RemoveListener(&record, nullptr);
  YraTask::Release(t);

  // Start: a finished task stays finished; a stopped one is restored to waiting.
  registerTask(2, tp::kDownload, tp::kSubGame, tp::kFinished);
  YraTaskDownload s(2, bc);
  EXPECT_EQ(s.Start(), 0);
  EXPECT_EQ(s.getState(), 3u);
  registerTask(3, tp::kDownload, tp::kSubGame, tp::kStopped);
  yra::YraParamTransaction::set(3, key::kResult, kErr);
  YraTaskDownload w(3, bc);
  EXPECT_EQ(w.Start(), 0);
  EXPECT_EQ(w.getState(), 1u);
  EXPECT_EQ(w.getResult(), 0);
  // With true, a waiting task is left waiting; with false, it becomes stopped. The two calls run
  // on the same task in this order, so the second also shows that the first did not block it.
  EXPECT_EQ(w.Stop(true), 0);
  EXPECT_EQ(w.getState(), 1u);
  EXPECT_EQ(w.Stop(false), 0);
  EXPECT_EQ(w.getState(), 0u);
}

TEST_F(Task, BroadcasterSlotsOrderAndRemovalDuringDispatch) {
  // Registration order is call order; a removed slot is reused by the next one.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(bc.AddListener(&record, reinterpret_cast<void*>(intptr_t{i})), 0);
  // The table has sixteen places, so the seventeenth registration is refused. The function is the
  // same each time and the user value differs, which shows that a listener is identified by both
  // together.
  EXPECT_EQ(bc.AddListener(&record, reinterpret_cast<void*>(intptr_t{99})), yra::result::kInternal);
  bc.Broadcast(kTejZoviTaskEventInserted, 7, TejZoviTaskParam{0x123});
  ASSERT_EQ(events.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(events[i].tag, i);
  EXPECT_EQ(events[3].taskId, 7);
  EXPECT_EQ(events[3].word, 0x123u);
  EXPECT_EQ(bc.RemoveListener(&record, reinterpret_cast<void*>(intptr_t{3})), 0);
  EXPECT_EQ(bc.RemoveListener(&record, reinterpret_cast<void*>(intptr_t{3})), 0);  // absent: no change
  // Removing number 3 left fifteen registrations, so there is room for one more. This call would
  // fail if the removal had not freed the place.
  EXPECT_EQ(bc.AddListener(&record, reinterpret_cast<void*>(intptr_t{3})), 0);
  for (int i = 0; i < 16; ++i) bc.RemoveListener(&record, reinterpret_cast<void*>(intptr_t{i}));
  events.clear();
  bc.Broadcast(kTejZoviTaskEventInserted, 7, TejZoviTaskParam{0});
  EXPECT_TRUE(events.empty());

  // A pair registered twice is called twice; removing it once leaves one call.
  bc.AddListener(&record, nullptr);
  bc.AddListener(&record, nullptr);
  bc.Broadcast(kTejZoviTaskEventChanged, 1, TejZoviTaskParam{0});
  EXPECT_EQ(events.size(), 2u);
  bc.RemoveListener(&record, nullptr);
  events.clear();
  bc.Broadcast(kTejZoviTaskEventChanged, 1, TejZoviTaskParam{0});
  EXPECT_EQ(events.size(), 1u);
  bc.RemoveListener(&record, nullptr);

  // A callback that removes itself and the next one during the broadcast: neither is
  // called again, the third still is, nothing hangs.
  struct Ctx {
    yra::YraTaskEventBroadcaster* bc;
    int calls[3] = {0, 0, 0};
  } ctx{&bc};
  // The callbacks are plain function pointers and cannot capture, so they reach the counters
  // through this static pointer. It is set again at each run because the object it points to lives
  // on this test's stack.
  static Ctx* s_ctx = nullptr;
  s_ctx = &ctx;
  auto first = +[](TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*) -> int32_t {
    ++s_ctx->calls[0];
    s_ctx->bc->RemoveListener(+[](TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*) -> int32_t { return 0; },
                              nullptr);
    return 0;
  };
  // The leading plus turns the lambda into a plain function pointer. The same value can then be
  // given to AddListener and later to RemoveListener, which finds the registration by comparing
  // it.
  auto second = +[](TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*) -> int32_t {
    ++s_ctx->calls[1];
    return 0;
  };
  auto third = +[](TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*) -> int32_t {
    ++s_ctx->calls[2];
    return 0;
  };
  static TejZoviTaskEventCallback s_first = nullptr, s_second = nullptr;
  s_first = first;
  s_second = second;
  // Registered ahead of the others, it takes the second listener out while the broadcast is still
  // on its way there. The broadcaster must therefore look at its list as it goes and not call from
  // a copy made at the start. It must also hold no lock that RemoveListener would wait for. The
  // counts after one broadcast are 1, 0 and 1.
  auto remover = +[](TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*) -> int32_t {
    ++s_ctx->calls[0];
    s_ctx->bc->RemoveListener(s_first, nullptr);
    s_ctx->bc->RemoveListener(s_second, nullptr);
    return 0;
  };
  bc.AddListener(remover, nullptr);
  bc.AddListener(second, nullptr);
  bc.AddListener(third, nullptr);
  bc.Broadcast(kTejZoviTaskEventChanged, 1, TejZoviTaskParam{0});
  EXPECT_EQ(ctx.calls[0], 1);
  EXPECT_EQ(ctx.calls[1], 0);
  EXPECT_EQ(ctx.calls[2], 1);
  bc.RemoveListener(remover, nullptr);
  bc.RemoveListener(third, nullptr);
}

TEST_F(Task, ProgressAndEstimates) {
  registerTask(1, tp::kDownload, tp::kSubGame);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  // Real scale and a clock moved by hand, so that advancing 1000000 microseconds is exactly one
  // second for the rate computed below.
  host::clock::setScale(1.0);
  host::clock::setManual(true);
  TejZoviTaskProgress p{};
  // Restore without item keys: one item of the total's size, number 1.
  EXPECT_EQ(t->getProgress(p), 0);
  EXPECT_EQ(p.itemNumber, 1u);
  EXPECT_EQ(p.itemCount, 1u);
  EXPECT_EQ(p.itemRestSec, -1);
  // The status holds the subtype in bits 5 to 8, and 6 is the game download registered above.
  EXPECT_EQ((p.status >> 5) & 0xf, 6u);

  const uint64_t mib = 1 << 20;
  // The values are two pairs of length and transferred amount, then the item's index counted from
  // 0 and the number of items. Starting a transfer also sets the point in time from which the rate
  // is measured.
  t->transferStarted({100 * mib, 0, 100 * mib, 0, 0, 1});
  t->transferProgressed({100 * mib, 10 * mib, 100 * mib, 10 * mib, 0, 1});  // too soon
  t->getProgress(p);
  EXPECT_EQ(p.totalTransferred, 0u);
  EXPECT_EQ(p.totalRestSec, -1);
  // No time had passed at the earlier report of 10 MiB, so it was ignored: the total still reads 0
  // and the rest is unknown. Now 20 MiB have come in one second, 80 MiB are left, and 80 / 20
  // gives the 4 seconds expected below.
  host::clock::advanceUs(1000000);  // one second: 20 MiB/s
  t->transferProgressed({100 * mib, 20 * mib, 100 * mib, 20 * mib, 0, 1});
  t->getProgress(p);
  EXPECT_EQ(p.totalTransferred, 20 * mib);
  EXPECT_EQ(p.totalRestSec, 4);
  EXPECT_EQ(p.itemRestSec, 4);
  t->transferStarted({5, 5, 5, 5, 0, 1});
  t->getProgress(p);
  EXPECT_EQ(p.totalRestSec, 0);
  EXPECT_TRUE(t->isProgressFinish());
  // With a length of 0 nothing is known about the size, so the rest is -1, unknown. The complete
  // transfer just before, 5 of 5, gives 0 instead.
  t->transferStarted({0, 0, 0, 0, 0, 1});
  t->getProgress(p);
  EXPECT_EQ(p.totalRestSec, -1);
  host::clock::setManual(false);

  // Stored per-item progress comes back in a restore: item 2 of 3 with the earlier
  // items' sizes known.
  yra::YraParamTransaction tr(1);
  ASSERT_EQ(tr.open(), 0);
  tr.set(key::kPackageCount, 3u);
  // The stored index counts from 0 and the reported item number from 1, so 1 comes back as item 2.
  // The length of 20 and the 5 transferred must come from the keys of that item and not from item
  // 0.
  tr.set(key::kPackageIndex, 1);
  tr.set(key::package(0, key::kPackageSize), 10ull);
  tr.set(key::package(1, key::kPackageSize), 20ull);
  tr.set(key::package(1, key::kPackageTransferred), 5ull);
  ASSERT_EQ(tr.commit(), 0);
  ASSERT_EQ(t->recovery(), 0);
  t->getProgress(p);
  EXPECT_EQ(p.itemNumber, 2u);
  EXPECT_EQ(p.itemCount, 3u);
  EXPECT_EQ(p.itemLength, 20u);
  EXPECT_EQ(p.itemTransferred, 5u);
  YraTask::Release(t);
}

TEST_F(Task, InfoValues) {
  registerTask(1, tp::kDownload, tp::kSubXub);
  yra::YraParamTransaction tr(1);
  ASSERT_EQ(tr.open(), 0);
  tr.set(key::kPackageCount, 2u);
  tr.set(key::kTotalSize, 300ull);
  tr.set(key::kQueueAdmission, 1);
  tr.set(key::kSourceType, tp::kSourceDisc);
  tr.set(key::package(1, key::kPackageSize), 200ull);
  tr.set(key::package(1, key::kPackageVersion), 0x01020304u);
  // 31 is the highest item index: the table below reads this value back and expects index 32 to be
  // refused.
  tr.set(key::package(31, key::kPackageSdkVersion), 9u);
  tr.set(key::kTitleId, yrastring("ABCD12345"));
  tr.set(key::package(1, key::kPackageDestination), yrastring("/update/b"));
  // Longer than the title field of the info structure, which holds 255 characters and the closing
  // zero. The store keeps the text at full length, and the cut happens when the structure is
  // filled.
  tr.set(key::kContentTitle, yrastring(300, 'x'));
  ASSERT_EQ(tr.commit(), 0);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  struct Case {
    int id;
    uint32_t index;
    int32_t r;
    long long v;
  };
  namespace ti = yra::task_info;
  // The refusals have distinct reasons: a value that is known but not offered, a text asked for as
  // a number, an unknown id, an item index out of range, an index other than 0 for a value that is
  // not per item, and a key that was never stored.
  const Case cases[] = {
      {ti::kItemCount, 0, 0, 2},
      {ti::kTotalSize, 0, 0, 300},
      {ti::kAdmission, 0, 0, 1},
      {ti::kSourceType, 0, 0, 1},
      {ti::kItemSize, 1, 0, 200},
      {ti::kItemVersion, 1, 0, 0x01020304},
      {ti::kItemSdkVersion, 31, 0, 9},
      {ti::kFreeSpace, 0, yra::result::kNotSupported, 0},
      {ti::kFirstItemSource, 0, yra::result::kInvalidArgument, 0},
      {17, 0, yra::result::kInvalidArgument, 0},
      {ti::kItemSize, 32, yra::result::kInvalidArgument, 0},
      {ti::kItemCount, 1, yra::result::kInvalidArgument, 0},
      {ti::kNotificationTick, 0, yra::result::kParamKeyAbsent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    long long v = 0;
    EXPECT_EQ(t->getTaskInfoValueInt(c.id, v, c.index), c.r);
    // The output is compared on success alone. A refusal makes no promise here about what it
    // holds.
    if (c.r == 0) {
      EXPECT_EQ(v, c.v);
    }
  }
  yrastring s = "keep";
  EXPECT_EQ(t->getTaskInfoValueString(ti::kTitleId, s, 0), 0);
  EXPECT_EQ(s, "ABCD12345");
  EXPECT_EQ(t->getTaskInfoValueString(ti::kItemDestination, s, 1), 0);
  EXPECT_EQ(s, "/update/b");
  // The mirror of the table above: numeric values are refused when asked for as text, so a caller
  // has to know the type of each id.
  EXPECT_EQ(t->getTaskInfoValueString(ti::kItemCount, s, 0), yra::result::kInvalidArgument);
  EXPECT_EQ(t->getTaskInfoValueString(ti::kNotificationTick, s, 0), yra::result::kInvalidArgument);
  EXPECT_EQ(t->getTaskInfoValueString(ti::kItemSource, s, 32), yra::result::kInvalidArgument);
  TejZoviDownloadTaskInfo info;
  ASSERT_EQ(t->getTaskInfo(info), 0);
  EXPECT_EQ(std::string(info.title), std::string(255, 'x'));  // cut, always terminated
  EXPECT_EQ(info.iconPath[0], '\0');
  TejZoviUploadTaskInfo up;
  ASSERT_EQ(t->getTaskUploadInfo(up), 0);
  EXPECT_EQ(up.serviceType, 1);
  YraTask::Release(t);
}

TEST_F(Task, ActionChoiceByKind) {
  // A download's action follows from its subtype alone. An upload needs subtype and service
  // together: subtype 1 has an action with service 3 and none with service 2. Rows without an
  // action expect a null pointer.
  struct Case {
    int type;
    int subType;
    int service;
    bool made;
    yra::YraActKind kind;
  };
  const Case cases[] = {
      {1, 5, 0, true, yra::YraActKind::kDlXub},         {1, 6, 0, true, yra::YraActKind::kDlPkgGame},
      {1, 7, 0, true, yra::YraActKind::kDlPkgGameAc},   {1, 8, 0, true, yra::YraActKind::kDlPkgGamePatch},
      {1, 12, 0, true, yra::YraActKind::kDlPkgAuto},    {1, 9, 0, false, {}},
      {1, 10, 0, false, {}},                            {1, 11, 0, false, {}},
      {2, 10, 2, true, yra::YraActKind::kUpSavedata},   {2, 1, 3, true, yra::YraActKind::kUpStorageTwitter},
      {2, 3, 1, true, yra::YraActKind::kUpStorageFacebook}, {2, 1, 2, false, {}},
  };
  static yra::YraActKind s_kind;
  // Replaces the fake maker with one that notes which kind was asked for and returns an action
  // that does nothing. The kind goes into a static variable because this lambda captures nothing.
  yra::setActMaker([](YraTask& task, yra::YraActKind kind) -> yra::YraAct* {
    s_kind = kind;
    struct A : yra::YraAct {
      using YraAct::YraAct;
      int32_t mainProcess() override { return 0; }
    };
    return new A(task);
  });
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subType);
    registerTask(id, c.type, c.subType);
    if (c.type == 2) yra::YraParamTransaction::set(id, key::kServiceType, c.service);
    // The two branches have different pointer types, so one is cast to the common base. The
    // concrete class matters, because each loads its own keys and chooses its own actions.
    YraTask* t = c.type == 1 ? static_cast<YraTask*>(restored<YraTaskDownload>(id)) : restored<YraTaskUpload>(id);
    yra::YraAct* a = t->createNewActor();
    EXPECT_EQ(a != nullptr, c.made);
    if (a != nullptr) {
      // Looked at when an action was made and not otherwise, because the maker is not called for
      // the other rows and the variable still holds the kind of an earlier one.
      EXPECT_EQ(s_kind, c.kind);
    }
    delete a;
    YraTask::Release(t);
    ++id;
  }
}

TEST_F(Task, PathAndProgressUpdater) {
  yra::YraTaskPath p;
  // The folder path has 24 characters, so a capacity of 25 just holds it with the closing zero.
  // The 32 used next also fits exactly: 24 characters, the 7 of "/f0.pdb" and the zero.
  ASSERT_EQ(p.initialize(0x1a2b, 25), 0);
  EXPECT_STREQ(p.c_str(), "/user/zovi/task/00001a2b");
  ASSERT_EQ(p.initialize(0x1a2b, 32), 0);
  EXPECT_STREQ(p.join("/f0.pdb"), "/user/zovi/task/00001a2b/f0.pdb");
  EXPECT_STREQ(p.getDir(), "/user/zovi/task/00001a2b");
  // This name needs 24 + 22 characters and the zero, 47 bytes, which is more than the capacity of
  // 32. The buffer has to grow without losing the folder part at its start.
  ASSERT_EQ(p.format("/%s.%d", "a-rather-long-name", 12), 0);  // grows
  EXPECT_STREQ(p.c_str(), "/user/zovi/task/00001a2b/a-rather-long-name.12");
  EXPECT_FALSE(p.isExist());
  // Removing something that is not there counts as success, so callers can clean up without
  // checking first.
  EXPECT_EQ(p.unlink(), 0);
  EXPECT_FALSE(yra::YraTaskPath::isExist(nullptr));
  // A path is there whatever it names, and unlink removes it: a folder, a file, a pipe.
  root.write("/user/zovi/task/00001a2b/f0.pdb", "");
  // A pipe is among the entries because testing it by opening it for reading would block until a
  // writer appears. The check for existence has to ask for the entry's status without opening it.
  ASSERT_EQ(mkfifo(root.local("/user/zovi/task/00001a2b/pipe").c_str(), 0600), 0);
  for (const char* name : {"/f0.pdb", "/pipe", ""}) {
    SCOPED_TRACE(name);
    p.join(name);
    EXPECT_TRUE(p.isExist());
    EXPECT_EQ(p.unlink(), 0);
    EXPECT_FALSE(p.isExist());
  }

  struct Sink : yra::IYraTaskProgressListener {
    int started = 0, progressed = 0, ended = 0;
    void TransferStarted(const yra::YraTaskProgressEx&) override { ++started; }
    void TransferProgressed(const yra::YraTaskProgressEx&) override { ++progressed; }
    void TransferEnded(const yra::YraTaskProgressEx&) override { ++ended; }
  } sink;
  registerTask(5, tp::kDownload, tp::kSubGame);
  yra::YraTaskProgressUpdater u(sink, 5);
  const uint64_t mib = 1 << 20;
  u.TransferStarted({100 * mib, 10 * mib, 100 * mib, 10 * mib, 1, 2});
  EXPECT_EQ(u.lastStored(), 10 * mib);
  // Progress is stored in steps of 32 MiB. The last stored value is 10 MiB, so 42 MiB is enough, a
  // tenth of a MiB less is not, and 5 MiB, which lies behind the stored value, is not either.
  EXPECT_TRUE(u.IsOverThreshold({0, 0, 0, 42 * mib, 1, 2}));
  EXPECT_FALSE(u.IsOverThreshold({0, 0, 0, 42 * mib - mib / 10, 1, 2}));
  EXPECT_FALSE(u.IsOverThreshold({0, 0, 0, 5 * mib, 1, 2}));
  u.TransferProgressed({100 * mib, 30 * mib, 100 * mib, 30 * mib, 1, 2});  // not stored
  unsigned long long v = 0;
  yra::YraParamExtraction::get(5, key::kTransferred, v);
  EXPECT_EQ(v, 10 * mib);
  // 42 - 10 reaches the 32 MiB step, so this report is written, whereas the 30 MiB before it was
  // only passed on. It goes to the task's total and to the keys of item 1, the index given in the
  // report.
  u.TransferProgressed({100 * mib, 42 * mib, 100 * mib, 42 * mib, 1, 2});
  yra::YraParamExtraction::get(5, key::kTransferred, v);
  EXPECT_EQ(v, 42 * mib);
  yra::YraParamExtraction::get(5, key::package(1, key::kPackageTransferred), v);
  EXPECT_EQ(v, 42 * mib);
  // A failing store is retried by the next call and still forwarded.
  host::fault::arm("fsync", host::fault::kAnyCmd, 1, EIO, true);
  u.TransferEnded({100 * mib, 100 * mib, 100 * mib, 100 * mib, 1, 2});
  host::fault::clear();
  // The last stored value must not move when the write fails. If it did, the next call would
  // believe 100 MiB were on disk and skip the write.
  EXPECT_EQ(u.lastStored(), 42 * mib);
  // One start, two progress reports and one end. The report that was not stored and the one whose
  // write failed both reached the listener, so storing never holds back forwarding.
  EXPECT_EQ(sink.started + sink.progressed + sink.ended, 4);
}

// ---- transfer history ----

namespace {

using History = yra::YraHistoryParamBase::History;
using yra::YraHistoryManager;

// Puts together the packed word that an event carries, without a task or a store behind it. Each
// withField returns a new word, hence the repeated assignment; the fields not named here stay 0.
TejZoviTaskParam taskWord(uint32_t type, uint32_t sub, uint32_t state, uint32_t run, bool negative = false,
                          bool hidden = false) {
  TejZoviTaskParam w = 0;
  w = tp::withField(w, tp::kTypeField, type);
  w = tp::withField(w, tp::kSubTypeField, sub);
  w = tp::withField(w, tp::kStateField, state);
  w = tp::withField(w, tp::kRunStateField, run);
  w = tp::withField(w, tp::kHiddenField, hidden ? 1 : 0);
  return tp::withField(w, tp::kResultNegativeField, negative ? 1 : 0);
}

// Stands between the history and the fixture's broadcaster, so a test records history just by
// broadcasting an event. The bc pointer must be set before the history registers its listener.
// User ids are the task id plus 1000, which lets a test see that a record's user was asked for
// here.
struct FakeManager : yra::IYraHistoryTaskManager {
  yra::YraTaskEventBroadcaster* bc = nullptr;
  long long value7 = 1;
  int32_t register_listener(TejZoviTaskEventCallback cb, void* user) override { return bc->AddListener(cb, user); }
  int32_t unregister_listener(TejZoviTaskEventCallback cb, void* user) override {
    return bc->RemoveListener(cb, user);
  }
  int32_t getUserId(int32_t taskId, int32_t& userId) override {
    userId = taskId + 1000;
    return 0;
  }
  int32_t getTaskInfoValueInt(int32_t, int32_t id, long long& v, uint32_t) override {
    v = id == 7 ? value7 : 0;
    return 0;
  }
};

// Opens the history afresh from its folder, so it shows what is on disk. The code of get() is
// dropped on purpose of simplicity: a missing store gives an empty list, and tests that care about
// the code call get() themselves.
std::vector<History> readHistory(const char* dir) {
  yra::yravector<History> v;
  yra::YraHistory(dir).get(v);
  return std::vector<History>(v.begin(), v.end());
}

}  // namespace

TEST_F(Task, HistoryNotificationTable) {
  FakeManager fm;
  fm.bc = &bc;
  YraHistoryManager::setTaskManager(&fm);
  struct Case {
    const char* what;
    TejZoviTaskEventMsg msg;
    TejZoviTaskParam w;
    int type;  // -1: none
    bool popup;
  };
  // The kind of notice follows from the event, the type and subtype, the state, the run state and
  // the sign of the result. For example, a patch stopped in the install state gives 7, and the
  // same word with a negative result gives 10. In these rows a popup goes with tasks that were
  // added and never with tasks that changed.
  const Case cases[] = {
      {"installed game", kTejZoviTaskEventChanged, taskWord(tp::kDownload, tp::kSubGame, tp::kFinished, tp::kRunDone),
       3, false},
      {"installed add-on", kTejZoviTaskEventChanged,
       taskWord(tp::kDownload, tp::kSubGameAc, tp::kFinished, tp::kRunDone), 3, false},
      {"finished patch", kTejZoviTaskEventChanged,
       taskWord(tp::kDownload, tp::kSubGamePatch, tp::kFinished, tp::kRunDone), -1, false},
      {"download error", kTejZoviTaskEventChanged,
       taskWord(tp::kDownload, tp::kSubAuto, tp::kStopped, tp::kRunDownloading, true), 4, false},
      {"install error", kTejZoviTaskEventChanged,
       taskWord(tp::kDownload, tp::kSubGame, tp::kStopped, tp::kRunInstalling, true), 5, false},
      {"patch ready", kTejZoviTaskEventChanged,
       taskWord(tp::kDownload, tp::kSubGamePatch, tp::kStopped, tp::kRunInstalling), 7, false},
      {"update ready", kTejZoviTaskEventChanged, taskWord(tp::kDownload, tp::kSubXub, tp::kStopped, tp::kRunReady), 9,
       false},
      {"patch install error", kTejZoviTaskEventChanged,
       taskWord(tp::kDownload, tp::kSubGamePatch, tp::kStopped, tp::kRunInstalling, true), 10, false},
      {"update failed", kTejZoviTaskEventChanged,
       taskWord(tp::kDownload, tp::kSubXub, tp::kStopped, tp::kRunReady, true), 10, false},
      {"upload error", kTejZoviTaskEventChanged,
       taskWord(tp::kUpload, tp::kSubSavedata, tp::kStopped, tp::kRunUploading, true), 14, false},
      {"download added", kTejZoviTaskEventInserted,
       taskWord(tp::kDownload, tp::kSubGamePatch, tp::kWaiting, tp::kRunNone), 11, true},
      {"media upload added", kTejZoviTaskEventInserted,
       taskWord(tp::kUpload, tp::kSubMediaPlain, tp::kWaiting, tp::kRunNone), 15, true},
      {"save-data upload added", kTejZoviTaskEventInserted,
       taskWord(tp::kUpload, tp::kSubSavedata, tp::kWaiting, tp::kRunNone), -1, false},
      {"waiting download changed", kTejZoviTaskEventChanged,
       taskWord(tp::kDownload, tp::kSubGame, tp::kWaiting, tp::kRunNone), -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t type = 0;
    bool popup = false;
    const int32_t r = YraHistoryManager::GetNotificationEventType(c.msg, {1, c.w}, type, popup);
    // Where no notice is due the function returns -1, and neither output is looked at.
    EXPECT_EQ(r, c.type < 0 ? -1 : 0);
    if (c.type >= 0) {
      EXPECT_EQ(type, static_cast<uint32_t>(c.type));
      EXPECT_EQ(popup, c.popup);
    }
  }
  fm.value7 = 0;  // an update not flagged for the queue is no ready notice
  uint32_t type = 0;
  bool popup = false;
  EXPECT_EQ(YraHistoryManager::GetNotificationEventType(
                kTejZoviTaskEventChanged, {1, taskWord(tp::kDownload, tp::kSubXub, tp::kStopped, tp::kRunReady)}, type,
                popup),
            -1);
  // The fake manager lives on this test's stack, so the static pointer to it must be cleared
  // before the test returns.
  YraHistoryManager::setTaskManager(nullptr);
}

TEST_F(Task, HistoryStoresThroughTheManager) {
  FakeManager fm;
  fm.bc = &bc;
  // Has to come before init(), which registers the history's listener through the manager given
  // here. From then on the broadcasts below end up as records.
  YraHistoryManager::setTaskManager(&fm);
  ASSERT_EQ(YraHistoryManager::init(), 0);
  EXPECT_EQ(YraHistoryManager::init(), yra::result::kAlreadyInitialized);
  YraHistoryManager* m = YraHistoryManager::getInstance();
  ASSERT_NE(m, nullptr);
  const std::string dir = yra::kYraHistoryDownloadDir;
  // First event: directory with parents, d1 = header + one record, selector created.
  bc.Broadcast(kTejZoviTaskEventInserted, 0x21, taskWord(tp::kDownload, tp::kSubGame, tp::kWaiting, tp::kRunNone));
  std::string d1 = root.read(dir + "/d1.pdb");
  ASSERT_EQ(d1.size(), 8u + 32u);
  EXPECT_EQ(d1.substr(0, 8), std::string("\x54\x46\x47\x42\x01\0\0\0", 8));
  History h;
  std::memcpy(&h, d1.data() + 8, 32);
  EXPECT_EQ(h.taskId, 0x21);
  EXPECT_EQ(h.userId, 0x21 + 1000);
  EXPECT_EQ(h.type, 11u);
  // The flags are 3 here and 1 for the second record. That matches the notification table: the
  // added download is shown as a popup and the finished game is not.
  EXPECT_EQ(h.flags, 3u);
  EXPECT_GT(h.time, 0u);
  EXPECT_TRUE(fs::exists(root.local(dir + "/f0.pdb")));
  // Second: d0 with two records, selector removed.
  bc.Broadcast(kTejZoviTaskEventChanged, 0x21, taskWord(tp::kDownload, tp::kSubGame, tp::kFinished, tp::kRunDone));
  // The two copies take turns, and the selector file tells which one is in force: present means
  // d1, absent means d0. Each append writes the whole list to the idle copy and then switches, so
  // the old version stays complete until the new one is. Here that is 8 bytes of header and two
  // records of 32.
  EXPECT_EQ(root.read(dir + "/d0.pdb").size(), 8u + 64u);
  EXPECT_FALSE(fs::exists(root.local(dir + "/f0.pdb")));
  const std::vector<History> got = readHistory(yra::kYraHistoryDownloadDir);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, 3u);
  EXPECT_EQ(got[1].flags, 1u);
  // Ignored: hidden tasks, progressive installs, deletion events, uploads of subtype 10.
  bc.Broadcast(kTejZoviTaskEventInserted, 2,
               taskWord(tp::kDownload, tp::kSubGame, tp::kWaiting, tp::kRunNone, false, true));
  bc.Broadcast(kTejZoviTaskEventChanged, 3,
               taskWord(tp::kTrovex, tp::kSubGame, tp::kStopped, tp::kRunInstalling, true));
  bc.Broadcast(kTejZoviTaskEventDeleted, 4, taskWord(tp::kDownload, tp::kSubGame, tp::kWaiting, tp::kRunNone));
  bc.Broadcast(kTejZoviTaskEventInserted, 5, taskWord(tp::kUpload, tp::kSubSavedata, tp::kWaiting, tp::kRunNone));
  bc.Broadcast(kTejZoviTaskEventInserted, 6, taskWord(tp::kUpload, tp::kSubMediaAlbum, tp::kWaiting, tp::kRunNone));
  // None of the events above that concern downloads added a record. Of the two uploads, the
  // save-data one is ignored and the album one leaves the single upload record checked next.
  EXPECT_EQ(readHistory(yra::kYraHistoryDownloadDir).size(), 2u);
  EXPECT_EQ(readHistory(yra::kYraHistoryUploadDir).size(), 1u);

  // The event queue hands events out oldest first, up to the limit.
  for (int i = 0; i < 3; ++i) m->addHistoryEvent({0, 11, 1, i, 0, 1, 0});
  yra::yralist<yra::YraHistoryEvent> out;
  // A limit of 0 returns nothing and also takes nothing out, as the next call still gets all three
  // events. Events that were handed out are gone: the call after that finds the queue empty.
  EXPECT_EQ(YraHistoryManager::get_event(out, 0), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(YraHistoryManager::get_event(out, 5), 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.front().taskId, 0);
  EXPECT_EQ(out.back().taskId, 2);
  out.clear();
  EXPECT_EQ(YraHistoryManager::get_event(out, 5), 0);
  EXPECT_TRUE(out.empty());
  YraHistoryManager::term();
  EXPECT_FALSE(YraHistoryManager::is_initialized());
  EXPECT_EQ(YraHistoryManager::get_event(out, 5), yra::result::kNotInitialized);
  // Unregistered: further events record nothing.
  bc.Broadcast(kTejZoviTaskEventInserted, 7, taskWord(tp::kDownload, tp::kSubGame, tp::kWaiting, tp::kRunNone));
  EXPECT_EQ(readHistory(yra::kYraHistoryDownloadDir).size(), 2u);
  YraHistoryManager::setTaskManager(nullptr);
}

TEST_F(Task, HistoryBoundsAndDamagedFiles) {
  yra::YraHistory store(yra::kYraHistoryUploadDir);
  // Batches past the limit keep the newest records only.
  yra::yravector<History> batch;
  for (int i = 0; i < 700; ++i) batch.push_back(History{i, 0, 11, 0, 0, 1, 0});
  ASSERT_EQ(store.add(batch), 0);
  // The second batch carries ids 700 to 1399, so 1400 records have been offered in all. With a
  // limit of N, those from 1400 - N to 1399 must remain, which the first and last id below
  // confirm.
  for (auto& h : batch) h.taskId += 700;
  ASSERT_EQ(store.add(batch), 0);
  std::vector<History> all = readHistory(yra::kYraHistoryUploadDir);
  ASSERT_EQ(all.size(), yra::YraHistoryParamBase::kMaxRecords);
  EXPECT_EQ(all.front().taskId, 1400 - static_cast<int>(yra::YraHistoryParamBase::kMaxRecords));
  EXPECT_EQ(all.back().taskId, 1399);
  ASSERT_EQ(store.reset(), 0);
  EXPECT_TRUE(readHistory(yra::kYraHistoryUploadDir).empty());

  // A last record cut short: the complete ones come back with 0x80990023, and the next
  // append drops the cut one.
  ASSERT_EQ(store.add(History{1, 0, 15, 0, 0, 3, 0}), 0);
  ASSERT_EQ(store.add(History{2, 0, 15, 0, 0, 3, 0}), 0);
  // Finds the copy in force by the selector, as the store does. Damaging the other copy would
  // prove nothing, because get() does not read it while this one can be opened.
  const std::string active = std::string(yra::kYraHistoryUploadDir) + (fs::exists(root.local(std::string(yra::kYraHistoryUploadDir) + "/f0.pdb")) ? "/d1.pdb" : "/d0.pdb");
  std::string bytes = root.read(active);
  // Two records and the header make 72 bytes. With 5 removed, 67 are left: the header, one whole
  // record up to byte 40, and 27 bytes of the second.
  root.write(active, bytes.substr(0, bytes.size() - 5));
  yra::yravector<History> got;
  // An error and usable data come together here. A caller that throws the list away on any
  // non-zero code would lose the records that are intact.
  EXPECT_EQ(store.get(got), yra::result::kParamShortIo);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(store.add(History{3, 0, 15, 0, 0, 3, 0}), 0);
  std::vector<History> after = readHistory(yra::kYraHistoryUploadDir);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].taskId, 3);
  // Shorter than its header.
  root.write(std::string(yra::kYraHistoryUploadDir) + "/d0.pdb", "abc");
  // Both copies are overwritten so that it does not matter which one is in force.
  root.write(std::string(yra::kYraHistoryUploadDir) + "/d1.pdb", "abc");
  got.clear();
  EXPECT_EQ(store.get(got), yra::result::kParamKeyAbsent);
}

// Where the operating system refuses an open, the folder's creation or the selector's
// removal, the history answers as the framework does: -1, and the version in force stays.
TEST_F(Task, HistoryRefusalsGiveTheFrameworksAnswer) {
  yra::YraHistory store(yra::kYraHistoryDownloadDir);
  yra::yravector<History> got;
  EXPECT_EQ(store.get(got), -1);  // no store yet
  struct Case {
    const char* what;
    // Rows with a stored record start from a version that must survive the failed append; the
    // others start without a folder.
    bool stored;  // one record stored first ("d1.pdb" active, the selector present)
    const char* op;
    // Which call of that kind fails, counted from the moment the fault is armed. For an existing
    // store the first open is the read of the copy in force and the second is the copy about to be
    // written, so a change in the order of opens shifts these numbers.
    uint64_t nth;
    int err;
  };
  const Case cases[] = {
      {"folder creation", false, "mkdir", 4, EACCES},  // after "/user", "/user/zovi", ".../history"
      {"first copy", false, "open", 1, ENOSPC},
      {"active copy read", true, "open", 1, EACCES},
      {"target copy", true, "open", 2, EIO},
      {"selector removal", true, "unlink", 1, EACCES},
  };
  for (const Case& c : cases) {
    fs::remove_all(root.local(yra::kYraHistoryDownloadDir));
    if (c.stored) {
      ASSERT_EQ(store.add(History{1, 0, 11, 0, 0, 3, 0}), 0);
    }
    host::fault::arm(c.op, host::fault::kAnyCmd, c.nth, c.err);
    testing::internal::CaptureStdout();
    const int32_t r = store.add(History{9, 0, 11, 0, 0, 3, 0});
    testing::internal::GetCapturedStdout();
    // Proves that the planned call was reached and refused. Without this check a wrong count could
    // go unnoticed whenever the append failed for some other reason.
    EXPECT_EQ(host::fault::fired(), 1u) << c.what;
    host::fault::clear();
    EXPECT_EQ(r, -1) << c.what;
    if (c.stored) {
      // Still one record: the append that failed has neither added its own nor damaged the earlier
      // one.
      EXPECT_EQ(readHistory(yra::kYraHistoryDownloadDir).size(), 1u) << c.what;
    }
  }
}

// An active copy that cannot be read gives way to the other copy (the version before it)
// with a log line; when neither can be read the append fails and nothing is lost.
TEST_F(Task, UnreadableActiveHistoryCopyFallsBackToTheOther) {
  struct Case {
    const char* name;
    const char* op;
    bool always;  // every later call fails as well: the other copy too
    int32_t result;
    // The copy in force holds records 1 and 2 and the other, one version older, holds 1. Falling
    // back to the older one and appending 3 gives 1 and 3, so record 2 is lost, and the log line
    // tells of it. If neither can be read, nothing is written and 1 and 2 are still there once
    // reading works again.
    std::vector<int> kept;
    const char* line;
  } cases[] = {
      {"open refused", "open", false, 0, {1, 3}, "continuing from the other copy"},
      {"read failing", "read", false, 0, {1, 3}, "continuing from the other copy"},
      {"both copies unreadable", "read", true, 1, {1, 2}, "nothing written"},
  };
  const std::string dir = yra::kYraHistoryUploadDir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    yra::YraHistory store(dir.c_str());
    ASSERT_EQ(store.reset(), 0);
    ASSERT_EQ(store.add(History{1, 0, 15, 0, 0, 3, 0}), 0);
    ASSERT_EQ(store.add(History{2, 0, 15, 0, 0, 3, 0}), 0);
    {
      host::OutputCapture out(STDOUT_FILENO);
      host::fault::arm(c.op, host::fault::kAnyCmd, 1, EIO, c.always);
      const int32_t r = store.add(History{3, 0, 15, 0, 0, 3, 0});
      host::fault::clear();
      // The capture works on the file descriptor, so lines still held in the C library's buffer
      // have to be flushed before the text is read.
      std::fflush(stdout);
      if (c.result == 0) {
        EXPECT_EQ(r, 0);
      } else {
        // The 1 in the table stands for any failure; the exact code is left open, and a negative
        // value is enough.
        EXPECT_LT(r, 0);
      }
      const std::string text = out.contents();
      EXPECT_NE(text.find("[ZOVI] history copy "), std::string::npos) << text;
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
    std::vector<int> ids;
    for (const History& h : readHistory(dir.c_str())) ids.push_back(h.taskId);
    EXPECT_EQ(ids, c.kept);
  }
}

TEST_F(Task, HistorySurvivesACrashAtEveryMutatingCall) {
  // Script: four appends of one record each. A crash at any mutating call leaves the
  // records of the appends that returned, plus possibly the one in flight, all intact.
  auto script = [](int* done) {
    for (int i = 1; i <= 4; ++i) {
      if (yra::YraHistory(yra::kYraHistoryDownloadDir).add(History{i, i, 11, 0, 100u + i, 3, 0}) != 0) return;
      if (done != nullptr) *done = i;
    }
  };
  // A first child runs the script undisturbed and counts its mutating calls, which gives the crash
  // points to try. The count comes back as an exit status, which carries 8 bits, so the script
  // must stay below 256 such calls.
  pid_t probe = host::peers::forkCopy();
  if (probe == 0) {
    host::dio::resetCount();
    script(nullptr);
    _exit(static_cast<int>(host::dio::mutatingCalls()));
  }
  int status = 0;
  waitpid(probe, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const int total = WEXITSTATUS(status);
  // With four appends, a total above 8 means more than two mutating calls each on average. A
  // smaller number would suggest that calls escape the counter and that the loop below tests too
  // little.
  ASSERT_GT(total, 8);
  for (auto mode : {host::dio::CrashMode::kExit, host::dio::CrashMode::kPowerLoss}) {
    for (int n = 1; n <= total; ++n) {
      // Each run starts without any history, as the probe did, so that call number n falls on the
      // same step of the script.
      fs::remove_all(root.local("/user/zovi/history"));
      int fds[2];
      // The child can end at any call and cannot report through its exit status, so it sends its
      // count through a pipe after each append. What was written stays readable after the child is
      // gone.
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = host::peers::forkCopy();
      if (pid == 0) {
        close(fds[0]);
        host::dio::resetCount();
        host::dio::armCrash(static_cast<uint64_t>(n), mode);
        int done = 0;
        // Report each append that returned before the crash point ends the process.
        for (int i = 1; i <= 4; ++i) {
          if (yra::YraHistory(yra::kYraHistoryDownloadDir).add(History{i, i, 11, 0, 100u + i, 3, 0}) != 0) break;
          done = i;
          (void)!write(fds[1], &done, sizeof(done));
        }
        _exit(0);
      }
      // The parent must close its own writing end. Otherwise the read loop below would never see
      // the end of the data and would wait forever.
      close(fds[1]);
      int done = 0, v = 0;
      while (read(fds[0], &v, sizeof(v)) == sizeof(v)) done = v;
      close(fds[0]);
      waitpid(pid, &status, 0);
      host::dio::disarm();
      const std::vector<History> got = readHistory(yra::kYraHistoryDownloadDir);
      SCOPED_TRACE(std::to_string(n));
      // One more record than reported is allowed, because the crash can come after the switch to
      // the new copy and before the append returned. Fewer would mean a loss of something already
      // confirmed.
      ASSERT_TRUE(got.size() == static_cast<size_t>(done) || got.size() == static_cast<size_t>(done) + 1)
          << got.size() << " records after " << done << " appends";
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].taskId, static_cast<int>(i) + 1);
        // The script gives append number i, counted from 1, the time 100 + i, so the record at
        // index 0 carries 101. Checking id and time shows that records are whole and in order, not
        // just present in number.
        EXPECT_EQ(got[i].time, 101u + i);
      }
      // The store takes further records.
      ASSERT_EQ(yra::YraHistory(yra::kYraHistoryDownloadDir).add(History{9, 9, 11, 0, 9, 3, 0}), 0);
    }
  }
}

// ---- task factory ----

namespace {

// The title id is contained in it: the nine characters after "UP0001-" are ABCD12345. The factory
// cuts them out and stores them as key 124, although pkg() does not set a title id.
const char* kContent = "UP0001-ABCD12345_00-0123456789ABCDEF";

std::string dumpTask(int id) {
  std::string out;
  EXPECT_EQ(yra::dumpParamStore(id, zovi_test::taskFolder(id).c_str(), &out), 0);
  return out;
}

// The keys of a dump, in file order.
std::vector<int> dumpKeys(int id) {
  // The first line of a dump names the active copy and is skipped. The others begin with the key
  // number, and stoi stops at the blank after it, so "100 int 1" gives 100.
  std::vector<int> keys;
  std::istringstream in(dumpTask(id));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) keys.push_back(std::stoi(line));
  return keys;
}

// Adds a stopped clock to the base fixture, so that the ticks the factory stores are known in
// advance. The tick is read after the clock has been set; read earlier it would not match the one
// written at registration.
class Factory : public Task {
 protected:
  void SetUp() override {
    Task::SetUp();
    host::clock::setManual(true);
    host::clock::setRealtimeUs(1700000000000000ll);
    TejRtcTick t = 0;
    yra::YraRtc::getCurrentTick(&t);
    tick = t;
  }
  void TearDown() override {
    // The clock and both query hooks are static settings, so they are put back here before the
    // base class finishes its own tear-down.
    host::clock::setManual(false);
    yra::YraTaskFactory::setPackageQuery(nullptr);
    yra::YraAct::setPatchQuery(nullptr);
    Task::TearDown();
  }
  // Deleting a task first leaves a file named "delete" in its folder, and the folder itself goes
  // later. A flagged task is thus still on disk but must not be restored.
  bool flagged(int id) {
    return fs::exists(root.local(zovi_test::taskFolder(id) + "/delete"));
  }
  // A fully filled request with a different value in nearly each field, so that a value stored
  // under the wrong key stands out in the dump. User 7, for example, also turns up as "q=7" in the
  // delivery query.
  yra::YraTaskContextPkg pkg() {
    yra::YraTaskContextPkg c;
    c.contentId.Assign(kContent);
    c.userId = 7;
    c.contentUrl = "http://cdn.example/g.pkg";
    c.title = "Game";
    c.iconPath = "/user/icon.png";
    c.registrationTick = 99;
    c.scenario = 1;
    c.packageFlag = 1;
    c.scenarioId = "scn";
    c.autoDelete = 1;
    return c;
  }
  uint64_t tick = 0;
};

}  // namespace

TEST_F(Factory, RegistrationWritesEveryKeyInOrder) {
  yra::YraTaskFactory f(bc);
  yra::YraTaskFactory::setPackageQuery([](int32_t user, yrastring& q) {
    q = yra::YraUT::formatString("q=%d", user);
    return 0;
  });
  YraTask* t = nullptr;
  ASSERT_EQ(f.CreateNewTaskDownloadPkg(pkg(), t), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->getTaskId(), 1);
  EXPECT_EQ(t->getState(), 1u);
  EXPECT_EQ(t->getRunStatus(), 0u);
  EXPECT_TRUE(fs::is_directory(root.local("/user/zovi/task/00000001")));
  // The language depends on the machine the test runs on, so its value is put into the expected
  // text at run time.
  const std::string lang = std::to_string(yra::YraUT::getSystemLanguageBit());
  const std::string golden = "active d1\n100 int 1\n101 int 1\n102 int 0\n107 int 6\n104 int 0\n108 uint64 0\n"
                             "109 int 0\n114 int 0\n117 int 7\n116 string UP0001-ABCD12345_00-0123456789ABCDEF\n"
                             "124 string ABCD12345\n106 string /user/icon.png\n105 string Game\n112 int 0\n"
                             "402 string scn\n403 uint64 " + lang + "\n500 uint 1\n5000 string http://cdn.example/g.pkg\n"
                             "119 uint64 99\n120 int 0\n127 int 0\n118 uint64 " + std::to_string(tick) +
                             "\n131 int 1\n130 int 1\n133 string q=7\n";
  // Comparing the text as a whole checks keys, types, values and their order in the file. A key
  // that is added, dropped or moved in the factory has to be changed here too.
  EXPECT_EQ(dumpTask(1), golden);
  YraTask::Release(t);

  struct Kind {
    const char* what;
    std::function<int32_t(YraTask*&)> create;
    std::vector<int> keys;
  };
  yra::YraAct::setPatchQuery([](yrastring& q) {
    q = "product=p";
    return 0;
  });
  root.write("/user/savedata/s1/data.bin", "0123456789");
  root.write("/user/savedata/s1/meta.json", "{}");
  // The folder must exist beforehand, because registering a system update creates its download
  // files there at full size.
  fs::create_directories(root.local("/update"));
  const TejZoviUploadItem upItem{"/user/savedata/s1/data.bin", 0};
  const TejZoviDownloadXubItem xubItems[2] = {{"http://u.example/a.pup", "/update/a.pup", 100, 1, 2},
                                               {"http://u.example/b.pup", "/update/b.pup", 200, 3, 4}};
  // The keys of a later item lie 32 higher for each step: the patch's two addresses are 5000 and
  // 5032, and the update's sizes and sources repeat in the same way, 5002 becoming 5034. The
  // add-on asks for no delivery query, so key 133 is missing from its list while the patch has it.
  const Kind kinds[] = {
      {"add-on",
       [&](YraTask*& out) {
         yra::YraTaskContextGameAc c;
         c.contentId.Assign(kContent);
         c.contentUrl = "http://cdn.example/ac.pkg";
         c.noCdnQuery = 1;
         return f.CreateNewTaskDownloadGameAc(c, out);
       },
       {100, 101, 102, 107, 104, 108, 109, 114, 117, 116, 124, 106, 105, 112, 403, 500, 5000, 119, 120, 127, 118, 131}},
      {"patch",
       [&](YraTask*& out) {
         yra::YraTaskContextGamePatch c;
         c.contentId.Assign(kContent);
         c.patchVersion = "01.02";
         c.urls.push_back("http://cdn.example/p0.pkg");
         c.urls.push_back("http://cdn.example/p1.pkg");
         return f.CreateNewTaskDownloadGamePatch(c, out);
       },
       {100, 101, 102,  107,  104, 108, 109, 114, 116, 124, 106, 105,
        112, 403, 5000, 5032, 500, 132, 129, 120, 127, 118, 131, 133}},
      {"system update",
       [&](YraTask*& out) {
         const TejZoviDownloadXubParam p{tp::kSubXub, tp::kSourceNetwork, 300, "/icon",
                                         "Update",    xubItems,           2,   yra::register_option::kAdmission};
         return f.CreateNewTaskDownloadXub(p, out);
       },
       {100, 107,  101,  120,  102,  104,  108,  109,  114,  118,  105,  106,  129,  500, 501,
        112, 5002, 5003, 5000, 5001, 5011, 5012, 5034, 5035, 5032, 5033, 5043, 5044, 123, 122}},
      {"media content",
       [&](YraTask*& out) {
         const TejZoviDownloadMediaContentParam p{"http://m.example/v", "a", "", "c", "x"};
         return f.CreateNewTaskDownloadMediaContent(p, out);
       },
       {100, 107, 101, 120, 102, 104, 108, 109, 114, 118, 500, 501, 5002, 5000, 200, 209}},
      {"disc copy install",
       [&](YraTask*& out) {
         yra::YraTaskContextTrovexBdCopy c;
         c.contentId.Assign(kContent);
         c.packageSize = 5;
         c.discPackagePath = "/mnt/disc/a.pkg";
         c.loci.push_back(1);
         c.todo.push_back({1, 2, 0});
         return f.CreateNewTaskTrovexBdCopy(c, out);
       },
       {100, 107, 101, 120, 102, 104, 108, 109,  118,  400,  116,  124,
        410, 405, 404, 403, 401, 500, 501, 5002, 5000, 5001, 5009, 5010}},
      {"save-data upload",
       [&](YraTask*& out) {
         const TejZoviUploadParam p{
             tp::kSubSavedata, 0, 0, nullptr, "Save", &upItem, 1, 3, "/user/savedata/s1/meta.json", "", 0};
         return f.CreateNewTaskUpload(p, out);
       },
       {130, 100, 107, 101, 120, 102, 104, 108, 109, 118, 105, 300, 500, 115, 5003, 501, 117, 5002, 5000, 123, 302}},
  };
  // The package above took id 1, so the rows get 2 to 7 in order. The save-data checks after the
  // loop name folder 00000007, which is the last row; a row put in before it would shift that
  // number.
  int id = 2;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    YraTask* out = nullptr;
    ASSERT_EQ(k.create(out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getTaskId(), id);
    EXPECT_EQ(dumpKeys(id), k.keys);
    // Every task is stored waiting; a disc copy comes back stopped until a notification.
    const bool discCopy = out->getType() == tp::kTrovex &&
                          static_cast<yra::YraTaskTrovex*>(out)->getTrovexType() == yra::trovex_kind::kBdCopy;
    EXPECT_EQ(out->getState(), discCopy ? 0u : 1u);
    YraTask::Release(out);
    ++id;
  }
  // The system update sized both download files up front.
  uint64_t len = 0;
  EXPECT_EQ(yra::YraFileUT::GetFileLength("/update/b.pup.net.temp", len), 0);
  EXPECT_EQ(len, 200u);
  // Save data is copied into the task folder and stays where it was.
  EXPECT_EQ(root.read("/user/zovi/task/00000007/savdata.dat"), "0123456789");
  EXPECT_TRUE(fs::exists(root.local("/user/savedata/s1/data.bin")));
  EXPECT_TRUE(fs::exists(root.local("/user/savedata/s1/meta.json")));
  EXPECT_EQ(root.read("/user/zovi/task/00000007/upload_param.json"), "{}");
}

TEST_F(Factory, IdsRestoreAndDeleteFlags) {
  yra::YraTaskFactory f(bc);
  registerTask(1, tp::kDownload, tp::kSubGame);
  registerTask(5, tp::kUpload, tp::kSubSavedata);
  registerTask(0x01000009, tp::kDownload, tp::kSubGame);
  YraTask* t = nullptr;
  ASSERT_EQ(f.RestoreTask(5, t, true), 0);
  EXPECT_EQ(f.nextTaskId(), 6);
  YraTask::Release(t);
  // 0x01000009 with its upper 8 bits removed is 9, so the next id is 10. Restoring the lower id 1
  // afterwards must not move the counter back.
  ASSERT_EQ(f.RestoreTask(0x01000009, t, true), 0);  // only the low 24 bits count
  EXPECT_EQ(f.nextTaskId(), 10);
  YraTask::Release(t);
  ASSERT_EQ(f.RestoreTask(1, t, true), 0);
  EXPECT_EQ(f.nextTaskId(), 10);
  YraTask::Release(t);

  // A flagged folder is refused and keeps its id out of use until it is removed.
  EXPECT_EQ(yra::YraTaskFactory::DeleteTaskFolder(5), 0);
  // DeleteTaskFolder has only set the flag; the folder and its store are still there.
  // RemoveDeletedTaskFolders below does the removal and returns how many folders it took away.
  EXPECT_TRUE(flagged(5));
  EXPECT_EQ(f.RestoreTask(5, t, false), yra::result::kInternal);
  EXPECT_EQ(yra::YraTaskFactory::DeleteTaskFolder(0x77), 0);  // no folder: nothing
  EXPECT_FALSE(fs::exists(root.local("/user/zovi/task/00000077")));
  // Makes the search for a free id start from the beginning again. That is why the registrations
  // further down get 2, 3 and 4, and then 5, whose folder has been removed in between.
  f.ReassignTaskID();
  EXPECT_EQ(yra::YraTaskFactory::RemoveDeletedTaskFolders(), 1);
  EXPECT_FALSE(fs::exists(root.local("/user/zovi/task/00000005")));

  // Ignored flag and bad type.
  registerTask(20, tp::kDownload, tp::kSubGame);
  yra::YraParamTransaction::set(20, key::kIgnored, true);
  EXPECT_EQ(f.RestoreTask(20, t, false), yra::result::kInternal);
  registerTask(21, tp::kDownload, tp::kSubGame);
  yra::YraParamTransaction::set(21, key::kTaskType, 4);
  EXPECT_EQ(f.RestoreTask(21, t, false), yra::result::kInternal);
  EXPECT_EQ(f.RestoreTask(22, t, false), -1);  // no store: the refused open of its copy
  // Damaged stores give the store's code, never a task: a file shorter than its header
  // holds no key 100; a chunk whose value runs past the end is a short read.
  root.write("/user/zovi/task/00000017/d0.pdb", std::string("\0\0", 2));
  EXPECT_EQ(f.RestoreTask(0x17, t, false), yra::result::kParamKeyAbsent);
  registerTask(0x18, tp::kDownload, tp::kSubGame);
  {
    const std::string active = fs::exists(root.local("/user/zovi/task/00000018/f0.pdb")) ? "/d1.pdb" : "/d0.pdb";
    std::string bytes = root.read("/user/zovi/task/00000018" + active);
    // Three bytes off the end cut into the value of the last entry, while the header and the
    // entries before it stay readable.
    root.write("/user/zovi/task/00000018" + active, bytes.substr(0, bytes.size() - 3));
  }
  EXPECT_EQ(f.RestoreTask(0x18, t, false), yra::result::kParamShortIo);

  // Ids: 1 is taken, so the next free one after a reset is 2, then 3, ...; 5 is free again.
  yra::YraTaskContextPkg c = pkg();
  ASSERT_EQ(f.CreateNewTaskDownloadPkg(c, t), 0);
  EXPECT_EQ(t->getTaskId(), 2);
  YraTask::Release(t);
  for (int i = 3; i <= 4; ++i) {
    ASSERT_EQ(f.CreateNewTaskDownloadPkg(c, t), 0);
    YraTask::Release(t);
  }
  ASSERT_EQ(f.CreateNewTaskDownloadPkg(c, t), 0);
  EXPECT_EQ(t->getTaskId(), 5);
  YraTask::Release(t);

  // 1024 consecutive folders taken: 0x80990008, and the next attempt starts further on.
  yra::YraTaskFactory g(bc);
  for (int i = 1; i <= 1030; ++i) {
    // An empty folder is enough to keep an id taken; the factory looks for the folder and not for
    // a store in it.
    fs::create_directories(root.local(zovi_test::taskFolder(i)));
  }
  EXPECT_EQ(g.CreateNewTaskDownloadPkg(c, t), yra::result::kInternal);
  // The failed search tried 1 to 1024 and kept its position. The second one passes 1025 to 1030,
  // which are taken as well, and ends at 1031. A long run of used ids can therefore cost a few
  // failed registrations but does not block them for good.
  EXPECT_EQ(g.nextTaskId(), 1025);
  ASSERT_EQ(g.CreateNewTaskDownloadPkg(c, t), 0);
  EXPECT_EQ(t->getTaskId(), 1031);
  YraTask::Release(t);
}

TEST_F(Factory, RegistrationChecks) {
  yra::YraTaskFactory f(bc);
  root.write("/user/av_contents/v/clip.mp4", std::string(40, 'v'));
  root.write("/user/data/tej_coredumps/c1", "core");
  root.write("/user/av_contents/v/meta.json", "{}");
  root.write("/user/data/tej_coredumps/c1.json", "{}");
  root.write("/etc/secret", "s");
  struct Case {
    const char* what;
    std::function<int32_t(YraTask*&)> create;
    // 0 means a task is made, and -1 stands for any negative code, used where the operating
    // system's answer decides.
    int32_t expected;  // failures leave the allocated folder flagged
  };
  const TejZoviDownloadXubItem maxItem{"http://u/a", "/update/a", 2147483648ull, 1, 1};
  const TejZoviDownloadXubItem zero{"http://u/a", "/update/a", 0, 1, 1};
  const TejZoviDownloadXubItem over{"http://u/a", "/update/a", 2147483649ull, 1, 1};
  // Begins below the disc's mount point and still does after "x/.." is resolved, so it is
  // accepted. The check after the loop shows that the resolved path is what gets stored.
  const TejZoviDownloadXubItem disc{"/mnt/disc/x/../a.pup", "/update/d", 10, 1, 1};
  const TejZoviDownloadXubItem badSave{"http://u/a", "/update/../etc/a", 10, 1, 1};
  const TejZoviDownloadXubItem noPresize{"http://u/a", "/update/sub/a", 10, 1, 1};
  const TejZoviDownloadXubItem usb{"/mnt/usb0/UPDATE/./ZUK.XUB", "/update/u", 10, 1, 1};
  const TejZoviDownloadXubItem usbClimbing{"/mnt/usb0/../../etc/a", "/update/v", 10, 1, 1};
  const TejZoviUploadItem media{"/av_contents/v/clip.mp4", 0};
  const TejZoviUploadItem climbing{"/user/savedata/../../etc/secret", 1};
  const TejZoviUploadItem crash{"/user/data/tej_coredumps/c1", 0};
  const TejZoviUploadItem two[2] = {{"/user/av_contents/v/clip.mp4", 1}, {"/user/av_contents/v/clip.mp4", 1}};
  // A plain file in the place of a folder makes the creation of "/update/sub/a" fail, so the
  // registration passes its argument checks and then breaks off at pre-sizing.
  root.write("/update/sub", "a file where a folder should be");
  const Case cases[] = {
      {"update item of 2^31 bytes",
       [&](YraTask*& o) { return f.CreateNewTaskDownloadXub({5, 0, 1, nullptr, "", &maxItem, 1, 0}, o); }, 0},
      {"update item of 0 bytes",
       [&](YraTask*& o) { return f.CreateNewTaskDownloadXub({5, 0, 1, nullptr, "", &zero, 1, 0}, o); },
       yra::result::kInvalidArgument},
      {"update item of 2^31 + 1 bytes",
       [&](YraTask*& o) { return f.CreateNewTaskDownloadXub({5, 0, 1, nullptr, "", &over, 1, 0}, o); },
       yra::result::kInvalidArgument},
      {"disc update item",
       [&](YraTask*& o) { return f.CreateNewTaskDownloadXub({5, 1, 1, nullptr, "", &disc, 1, 0}, o); }, 0},
      {"save path climbing out of /update",
       [&](YraTask*& o) { return f.CreateNewTaskDownloadXub({5, 0, 1, nullptr, "", &badSave, 1, 0}, o); },
       yra::result::kInvalidArgument},
      {"pre-size failure", [&](YraTask*& o) { return f.CreateNewTaskDownloadXub({5, 0, 1, nullptr, "", &noPresize, 1, 0}, o); },
       -1},
      {"media upload below /av_contents",
       [&](YraTask*& o) { return f.CreateNewTaskUpload({1, 1, 0, nullptr, "", &media, 1, 0, "/av_contents/v/meta.json", "video/mp4", 0}, o); },
       0},
      {"save data climbing out of its root",
       [&](YraTask*& o) { return f.CreateNewTaskUpload({10, 0, 0, nullptr, "", &climbing, 1, 0, "/user/av_contents/v/meta.json", "", 0}, o); },
       yra::result::kInvalidArgument},
      {"two items", [&](YraTask*& o) { return f.CreateNewTaskUpload({1, 1, 0, nullptr, "", two, 2, 0, "/user/av_contents/v/meta.json", "", 0}, o); },
       yra::result::kInvalidArgument},
      {"media service 4",
       [&](YraTask*& o) { return f.CreateNewTaskUpload({1, 4, 0, nullptr, "", &media, 1, 0, "/user/av_contents/v/meta.json", "", 0}, o); },
       yra::result::kInvalidArgument},
      {"crash report copied on request",
       [&](YraTask*& o) { return f.CreateNewTaskUpload({11, 0, 0, nullptr, "", &crash, 1, 0, "/user/data/tej_coredumps/c1.json", "", 1 << 5}, o); },
       0},
      {"update item on the first USB storage",
       [&](YraTask*& o) { return f.CreateNewTaskDownloadXub({5, 2, 1, nullptr, "", &usb, 1, 0}, o); }, 0},
      {"USB update item climbing out of its device",
       [&](YraTask*& o) { return f.CreateNewTaskDownloadXub({5, 2, 1, nullptr, "", &usbClimbing, 1, 0}, o); },
       yra::result::kInvalidArgument},
  };
  // Failed rows use up an id as well, so ids follow the row numbers. The checks after the loop
  // rely on this: 4 is the disc update, 7 the media upload, 11 (folder 0000000b) the crash report
  // and 12 the update from USB. New rows belong at the end, or those numbers have to move.
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    YraTask* out = nullptr;
    const int32_t r = c.create(out);
    if (c.expected == -1) {
      EXPECT_LT(r, 0);
    } else {
      EXPECT_EQ(r, c.expected);
    }
    // A refusal after the id was given out must flag the folder for removal, and a success must
    // not. Without the flag, a half-written store would be found at the next start.
    EXPECT_EQ(flagged(id), r != 0);
    if (out != nullptr) YraTask::Release(out);
    ++id;
  }
  EXPECT_TRUE(fs::exists(root.local("/update/a.net.temp")));
  EXPECT_EQ(fs::file_size(root.local("/update/a.net.temp")), 2147483648ull);
  fs::remove(root.local("/update/a.net.temp"));
  EXPECT_TRUE(fs::exists(root.local("/update/d.bd.temp")));
  yrastring stored;
  // Disc sources are stored normalised; the media path as checked, sized under /user.
  EXPECT_EQ(yra::YraParamExtraction::get(4, key::package(0, key::kPackageSource), stored), 0);
  EXPECT_EQ(stored, "/mnt/disc/a.pup");
  EXPECT_EQ(yra::YraParamExtraction::get(7, key::package(0, key::kPackageSource), stored), 0);
  EXPECT_EQ(stored, "/av_contents/v/clip.mp4");
  unsigned long long size = 0;
  EXPECT_EQ(yra::YraParamExtraction::get(7, key::package(0, key::kPackageSize), size), 0);
  EXPECT_EQ(size, 40u);
  EXPECT_TRUE(fs::exists(root.local("/user/data/tej_coredumps/c1")));  // copied, not moved
  EXPECT_EQ(root.read("/user/zovi/task/0000000b/crashreport"), "core");
  EXPECT_EQ(root.read("/etc/secret"), "s");
  EXPECT_EQ(yra::YraParamExtraction::get(12, key::package(0, key::kPackageSource), stored), 0);
  EXPECT_EQ(stored, "/mnt/usb0/UPDATE/ZUK.XUB");

  // A package copy from a disc is refused before any id is taken.
  yra::YraTaskContextPkg c = pkg();
  c.sourceType = tp::kSourceDisc;
  YraTask* out = nullptr;
  // Unlike the refusals in the table above, these two are decided before an id is given out, so
  // the counter must read the same afterwards.
  const int32_t before = f.nextTaskId();
  EXPECT_EQ(f.CreateNewTaskCopyPkg(c, out), yra::result::kNotSupported);
  c.sourceType = tp::kSourceNetwork;
  EXPECT_EQ(f.CreateNewTaskCopyPkg(c, out), yra::result::kInvalidArgument);
  EXPECT_EQ(f.nextTaskId(), before);
  EXPECT_EQ(f.CreateNewTaskTrovex(-1, out), yra::result::kNoSourceTask);
  EXPECT_EQ(f.CreateNewTaskTrovexWithEmufs({}, out), yra::result::kEmuFsNotSupported);

  // A save-data icon that does not exist: the upload goes on with an empty icon key.
  root.write("/user/savedata/s2/d", "d");
  const TejZoviUploadItem save{"/user/savedata/s2/d", 0};
  ASSERT_EQ(f.CreateNewTaskUpload({10, 0, 0, "/user/savedata/s2/none.png", "", &save, 1, 0, "/user/savedata/s2/d", "", 0}, out), 0);
  EXPECT_EQ(out->getTaskInfoValueString(yra::task_info::kTitleId, stored, 0), yra::result::kParamKeyAbsent);
  yrastring icon = "x";
  EXPECT_EQ(yra::YraParamExtraction::get(out->getTaskId(), key::kIconPath, icon), 0);
  EXPECT_EQ(icon, "");
  YraTask::Release(out);
}

TEST_F(Factory, ProgressiveInstallFollowsADownload) {
  yra::YraTaskFactory f(bc);
  YraTask* src = nullptr;
  yra::YraTaskContextPkg c = pkg();
  c.noCdnQuery = 1;
  ASSERT_EQ(f.CreateNewTaskDownloadPkg(c, src), 0);
  yra::YraParamTransaction tr(src->getTaskId());
  ASSERT_EQ(tr.open(), 0);
  // Adds by hand what the download itself would have recorded by the time an install can follow
  // it: where the package lies, its manifest and the chunk list.
  tr.set(key::package(0, key::kPackageDestination), yrastring("/user/zovi/task/00000001/game.pkg"));
  tr.set(key::package(0, key::kPackageManifest), yrastring("m.json"));
  tr.set(key::kChunkLoci1, yrastring("\x01\x02"));
  ASSERT_EQ(tr.commit(), 0);
  YraTask* t = nullptr;
  ASSERT_EQ(f.CreateNewTaskTrovex(src->getTaskId(), t), 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->getType(), 3u);
  int32_t kind = 0;
  EXPECT_EQ(yra::YraParamExtraction::get(t->getTaskId(), key::kTrovexKind, kind), 0);
  EXPECT_EQ(kind, 2);
  yrastring dest;
  EXPECT_EQ(yra::YraParamExtraction::get(t->getTaskId(), key::package(0, key::kPackageDestination), dest), 0);
  // The install keeps the file's name and replaces its folder: the task folder becomes the
  // application folder named after the title id.
  EXPECT_EQ(dest, "/user/app/ABCD12345/game.pkg");
  yrastring loci;
  EXPECT_EQ(yra::YraParamExtraction::get(t->getTaskId(), key::kChunkStatus, loci), 0);
  // The chunk list changes its key on the way: it is stored with the download under one key and
  // arrives in the new task under the status key, with its bytes unchanged.
  EXPECT_EQ(loci, "\x01\x02");
  YraTask::Release(t);
  // From a storage copy: kind 4.
  yra::YraParamTransaction::set(src->getTaskId(), key::kSourceType, tp::kSourceStorage);
  // The same source task serves a second time. Its source type alone has changed, and that turns
  // the kind from 2 to 4.
  ASSERT_EQ(f.CreateNewTaskTrovex(src->getTaskId(), t), 0);
  EXPECT_EQ(yra::YraParamExtraction::get(t->getTaskId(), key::kTrovexKind, kind), 0);
  EXPECT_EQ(kind, 4);
  YraTask::Release(t);
  YraTask::Release(src);
  // Path helpers refuse names that leave their folder.
  yrastring out;
  EXPECT_EQ(yra::YraTaskPathUtil::GetFullPath(1, "../x", out), yra::result::kInvalidArgument);
  EXPECT_EQ(yra::YraTaskPathUtil::GetFullPath(1, "..", out), yra::result::kInvalidArgument);
  EXPECT_EQ(yra::YraTaskPathUtil::GetAppDirectoryName("ABC/../..", out), yra::result::kInvalidArgument);
  EXPECT_EQ(yra::YraTaskPathUtil::ChangeDirectoryName("/a/..", "/user/app/X", out), yra::result::kInvalidArgument);
  yra::YraTaskContentId id;
  // Has the same length as a good content id, so a check of the length would let it pass. The
  // characters have to be checked too, because the title part is used as a folder name.
  EXPECT_EQ(id.Assign("UP0001-AB/..2345_00-0123456789ABCDEF"), yra::result::kBadContentId);
}
