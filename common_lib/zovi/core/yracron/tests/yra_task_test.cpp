#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/clock.h"
#include "host/durable_io.h"
#include "host/fault.h"
#include "yra/yra_act.h"
#include "yra/yra_errors.h"
#include "yra/yra_history.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task.h"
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

constexpr int32_t kRebuild = yra::result::code(0x80990082);
constexpr int32_t kDone = yra::result::code(0x80990081);
constexpr int32_t kNoAction = yra::result::code(0x80990050);
constexpr int32_t kWrongState = yra::result::code(0x80990007);
constexpr int32_t kErr = yra::result::code(0x80990123);

struct Event {
  int32_t msg;
  int32_t taskId;
  TejZoviTaskParam word;
  int tag;
};

std::vector<Event>* g_events = nullptr;

int32_t record(TejZoviTaskEventMsg msg, const TejZoviTaskEventParam* p, void* user) {
  g_events->push_back({msg, p->taskId, p->param, static_cast<int>(reinterpret_cast<intptr_t>(user))});
  return 0;
}

class Task : public ::testing::Test {
 protected:
  void SetUp() override {
    zovi_test::installFakeActions();
    host::clock::setScale(10000.0);
    g_events = &events;
  }
  void TearDown() override {
    host::clock::setScale(1.0);
    host::fault::clear();
    g_events = nullptr;
  }
  template <class T>
  T* restored(int id) {
    T* t = new T(id, bc);
    EXPECT_EQ(t->recovery(), 0);
    return t;
  }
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

TEST_F(Task, RestoreBuildsTheWordAndRejectsBadStores) {
  using yra::YraParamTransaction;
  // A patch download, stopped in run state 3 with a negative result, flagged for
  // admission and the package bit, key 114 = 5, hidden.
  registerTask(1, 1, 8, 0, 3);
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
  registerTask(2, 1, 5);
  ASSERT_EQ(YraParamTransaction::set(2, key::kSourceType, 2), 0);
  YraTaskDownload* x = restored<YraTaskDownload>(2);
  EXPECT_EQ(x->getExtParam(), 2u);
  EXPECT_FALSE(x->IsEqualTitleID("ABCD12345"));  // not a package subtype
  YraTask::Release(x);
  registerTask(3, 2, 1);
  ASSERT_EQ(YraParamTransaction::set(3, key::kServiceType, 3), 0);
  YraTaskUpload* u = restored<YraTaskUpload>(3);
  EXPECT_EQ(u->getExtParam(), 3u);
  YraTask::Release(u);

  // A store cut short by a stop of the engine in the middle of a run comes back waiting.
  registerTask(4, 1, 6, 2, 2);
  YraTaskDownload* r = restored<YraTaskDownload>(4);
  EXPECT_EQ(r->getState(), 1u);
  YraTask::Release(r);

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
         char dir[64];
         std::snprintf(dir, sizeof(dir), "/user/zovi/task/%08x", id);
         fs::remove_all(root.local(dir));
         yra::YraParamTransaction t(id);
         t.open();
         t.set(key::kTaskType, 1);
         t.set(key::kState, 1);
         t.set(key::kSubType, 6);
         t.set(key::kResult, 0);
         t.set(key::kHidden, 0);
         t.commit();
       },
       yra::result::kParamKeyAbsent},
      {"8-character title id", [](int id) { YraParamTransaction::set(id, key::kTitleId, yrastring("ABCD1234")); },
       yra::result::kInternal},
      {"bad content id", [](int id) { YraParamTransaction::set(id, key::kContentId, yrastring("short")); },
       yra::result::kInvalidArgument},
  };
  int id = 10;
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    registerTask(id, 1, 6);
    b.damage(id);
    YraTaskDownload t(id, bc);
    const int32_t got = t.recovery();
    EXPECT_EQ(got, b.expected);
    ++id;
  }
  registerTask(20, 1, 5);
  YraParamTransaction::set(20, key::kSourceType, 3);
  YraTaskDownload sys(20, bc);
  EXPECT_EQ(sys.recovery(), yra::result::kInternal);
}

TEST_F(Task, ExecuteLoopOutcomes) {
  struct Case {
    const char* what;
    std::vector<int32_t> results;  // one per attempt
    int retry;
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
    registerTask(id, 1, 6);
    auto attempt = std::make_shared<size_t>(0);
    std::vector<int32_t> results = c.results;
    fakeActions().main = [attempt, results](yra::YraAct&) { return results[(*attempt)++]; };
    fakeActions().retry = c.retry;
    fakeActions().keepRequeue = c.keepRequeue;
    YraTaskDownload* t = restored<YraTaskDownload>(id);
    ASSERT_EQ(t->setState(2), 0);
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
    EXPECT_EQ(yra::YraParamExtraction::get(id, key::kNotificationTick, tick), c.state == 1 ? yra::result::kParamKeyAbsent : 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].msg, kTejZoviTaskEventChanged);
    EXPECT_EQ(tp::state(events[0].word), c.state);
    YraTask::Release(t);
    ++id;
  }

  // A subtype without an action stops the task with 0x80990050.
  registerTask(150, 1, 9);
  YraTaskDownload* none = restored<YraTaskDownload>(150);
  EXPECT_EQ(none->execute(), kNoAction);
  EXPECT_EQ(none->getState(), 0u);
  EXPECT_EQ(none->getResult(), kNoAction);
  YraTask::Release(none);
}

TEST_F(Task, CancelDuringAnAttemptAndBeforeARebuild) {
  registerTask(1, 1, 6);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  int cancelled = 0;
  fakeActions().cancelled = [&](yra::YraAct&) { ++cancelled; };
  // The action fails after the task was cancelled: the cancelled code, stopped, result 0.
  fakeActions().main = [t](yra::YraAct&) {
    EXPECT_EQ(t->Cancel(), 0);
    EXPECT_EQ(t->Cancel(), 0);  // second request: no listener call
    return kErr;
  };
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
  fakeActions().made = 0;
  EXPECT_EQ(t->execute(), kRebuild);
  EXPECT_EQ(fakeActions().made.load(), 1);
  EXPECT_EQ(t->getState(), 0u);

  // Prohibited: refused unless the engine is shutting down.
  t->ClearCancel();
  t->ProhibitCancel();
  EXPECT_EQ(t->Cancel(), kWrongState);
  EXPECT_FALSE(t->isCanceled());
  t->AllowCancel();
  EXPECT_EQ(t->Cancel(), 0);
  YraTask::Release(t);
}

TEST_F(Task, ActionSteps) {
  registerTask(1, 1, 6);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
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
  EXPECT_EQ(t->Cancel(), 0);
  EXPECT_EQ(n, 0);
  YraTask::Release(t);
}

TEST_F(Task, DeliveryQuery) {
  registerTask(0x2a, 1, 6);
  YraTaskDownload* t = restored<YraTaskDownload>(0x2a);
  yra::YraAct* a = yra::makeAct(*t, yra::YraActKind::kDlPkgGame);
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
    std::filesystem::remove_all(root.local("/user/zovi/task/0000002a"));
    registerTask(0x2a, 1, 6);
    if (c.stored != nullptr) {
      ASSERT_EQ(yra::YraParamTransaction::set(0x2a, key::kDeliveryQuery, yrastring(c.stored)), 0);
    }
    yrastring q;
    const int32_t rr = a->getCdnQuery(c.url, q);
    EXPECT_EQ(rr == 0, c.stored != nullptr);
    EXPECT_EQ(std::string(q.c_str()), c.query);
  }
  yra::YraAct::setAddressResolver(nullptr);
  delete a;
  YraTask::Release(t);
}

TEST_F(Task, StateWritesAndEvents) {
  registerTask(1, 1, 5, 1, 3);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  ASSERT_EQ(bc.AddListener(&record, nullptr), 0);
  // setState to the current state: nothing; setState2 always writes and tells.
  EXPECT_EQ(t->setState(1), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(t->setState2(1, 0), 0);
  EXPECT_EQ(events.size(), 1u);

  // A failed write leaves memory and listeners untouched.
  events.clear();
  host::fault::arm("fsync", host::fault::kAnyCmd, 1, EIO, true);
  EXPECT_NE(t->setState(0), 0);
  EXPECT_NE(t->setRunStatus(7, nullptr, false, true), 0);
  EXPECT_NE(t->setState2(0, kErr), 0);
  host::fault::clear();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(t->getState(), 1u);
  EXPECT_EQ(t->getRunStatus(), 3u);
  EXPECT_EQ(t->getResult(), 0);
  EXPECT_EQ(storedInt(1, key::kRunState), 3);

  // Notices: 1 needs run state 3, 0 needs 7; results are those of the called steps.
  EXPECT_EQ(t->notifyEvent(0, 0), kWrongState);
  EXPECT_EQ(t->notifyEvent(1, 0), 0);
  EXPECT_EQ(t->getRunStatus(), 7u);
  unsigned long long tick = 0;
  EXPECT_EQ(yra::YraParamExtraction::get(1, key::kNotificationTick, tick), 0);  // subtype 5 reaching 7
  host::fault::arm("fsync", host::fault::kAnyCmd, 1, EIO, true);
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
  registerTask(2, 1, 6, 3);
  YraTaskDownload s(2, bc);
  EXPECT_EQ(s.Start(), 0);
  EXPECT_EQ(s.getState(), 3u);
  registerTask(3, 1, 6, 0);
  yra::YraParamTransaction::set(3, key::kResult, kErr);
  YraTaskDownload w(3, bc);
  EXPECT_EQ(w.Start(), 0);
  EXPECT_EQ(w.getState(), 1u);
  EXPECT_EQ(w.getResult(), 0);
  EXPECT_EQ(w.Stop(true), 0);
  EXPECT_EQ(w.getState(), 1u);
  EXPECT_EQ(w.Stop(false), 0);
  EXPECT_EQ(w.getState(), 0u);
}

TEST_F(Task, BroadcasterSlotsOrderAndRemovalDuringDispatch) {
  // Registration order is call order; a removed slot is reused by the next one.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(bc.AddListener(&record, reinterpret_cast<void*>(intptr_t{i})), 0);
  EXPECT_EQ(bc.AddListener(&record, reinterpret_cast<void*>(intptr_t{99})), yra::result::kInternal);
  bc.Broadcast(kTejZoviTaskEventInserted, 7, TejZoviTaskParam{0x123});
  ASSERT_EQ(events.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(events[i].tag, i);
  EXPECT_EQ(events[3].taskId, 7);
  EXPECT_EQ(events[3].word, 0x123u);
  EXPECT_EQ(bc.RemoveListener(&record, reinterpret_cast<void*>(intptr_t{3})), 0);
  EXPECT_EQ(bc.RemoveListener(&record, reinterpret_cast<void*>(intptr_t{3})), 0);  // absent: no change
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
  static Ctx* s_ctx = nullptr;
  s_ctx = &ctx;
  auto first = +[](TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*) -> int32_t {
    ++s_ctx->calls[0];
    s_ctx->bc->RemoveListener(+[](TejZoviTaskEventMsg, const TejZoviTaskEventParam*, void*) -> int32_t { return 0; },
                              nullptr);
    return 0;
  };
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
  registerTask(1, 1, 6);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  host::clock::setScale(1.0);
  host::clock::setManual(true);
  TejZoviTaskProgress p{};
  // Restore without item keys: one item of the total's size, number 1.
  EXPECT_EQ(t->getProgress(p), 0);
  EXPECT_EQ(p.itemNumber, 1u);
  EXPECT_EQ(p.itemCount, 1u);
  EXPECT_EQ(p.itemRestSec, -1);
  EXPECT_EQ((p.status >> 5) & 0xf, 6u);

  const uint64_t mib = 1 << 20;
  t->transferStarted({100 * mib, 0, 100 * mib, 0, 0, 1});
  t->transferProgressed({100 * mib, 10 * mib, 100 * mib, 10 * mib, 0, 1});  // too soon
  t->getProgress(p);
  EXPECT_EQ(p.totalTransferred, 0u);
  EXPECT_EQ(p.totalRestSec, -1);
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
  t->transferStarted({0, 0, 0, 0, 0, 1});
  t->getProgress(p);
  EXPECT_EQ(p.totalRestSec, -1);
  host::clock::setManual(false);

  // Stored per-item progress comes back in a restore: item 2 of 3 with the earlier
  // items' sizes known.
  yra::YraParamTransaction tr(1);
  ASSERT_EQ(tr.open(), 0);
  tr.set(key::kPackageCount, 3u);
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
  registerTask(1, 1, 5);
  yra::YraParamTransaction tr(1);
  ASSERT_EQ(tr.open(), 0);
  tr.set(key::kPackageCount, 2u);
  tr.set(key::kTotalSize, 300ull);
  tr.set(key::kQueueAdmission, 1);
  tr.set(key::kSourceType, 1);
  tr.set(key::package(1, key::kPackageSize), 200ull);
  tr.set(key::package(1, key::kPackageVersion), 0x01020304u);
  tr.set(key::package(31, key::kPackageSdkVersion), 9u);
  tr.set(key::kTitleId, yrastring("ABCD12345"));
  tr.set(key::package(1, key::kPackageDestination), yrastring("/update/b"));
  tr.set(key::kContentTitle, yrastring(300, 'x'));
  ASSERT_EQ(tr.commit(), 0);
  YraTaskDownload* t = restored<YraTaskDownload>(1);
  struct Case {
    int id;
    uint32_t index;
    int32_t r;
    long long v;
  };
  const Case cases[] = {
      {3, 0, 0, 2}, {5, 0, 0, 300}, {7, 0, 0, 1}, {9, 0, 0, 1}, {12, 1, 0, 200}, {13, 1, 0, 0x01020304},
      {14, 31, 0, 9}, {6, 0, yra::result::kNotSupported, 0}, {4, 0, yra::result::kInvalidArgument, 0},
      {17, 0, yra::result::kInvalidArgument, 0}, {12, 32, yra::result::kInvalidArgument, 0},
      {3, 1, yra::result::kInvalidArgument, 0}, {16, 0, yra::result::kParamKeyAbsent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    long long v = 0;
    EXPECT_EQ(t->getTaskInfoValueInt(c.id, v, c.index), c.r);
    if (c.r == 0) {
      EXPECT_EQ(v, c.v);
    }
  }
  yrastring s = "keep";
  EXPECT_EQ(t->getTaskInfoValueString(0, s, 0), 0);
  EXPECT_EQ(s, "ABCD12345");
  EXPECT_EQ(t->getTaskInfoValueString(11, s, 1), 0);
  EXPECT_EQ(s, "/update/b");
  EXPECT_EQ(t->getTaskInfoValueString(3, s, 0), yra::result::kInvalidArgument);
  EXPECT_EQ(t->getTaskInfoValueString(16, s, 0), yra::result::kInvalidArgument);
  EXPECT_EQ(t->getTaskInfoValueString(10, s, 32), yra::result::kInvalidArgument);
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
    YraTask* t = c.type == 1 ? static_cast<YraTask*>(restored<YraTaskDownload>(id)) : restored<YraTaskUpload>(id);
    yra::YraAct* a = t->createNewActor();
    EXPECT_EQ(a != nullptr, c.made);
    if (a != nullptr) {
      EXPECT_EQ(s_kind, c.kind);
    }
    delete a;
    YraTask::Release(t);
    ++id;
  }
}

TEST_F(Task, PathAndProgressUpdater) {
  yra::YraTaskPath p;
  ASSERT_EQ(p.initialize(0x1a2b, 25), 0);
  EXPECT_STREQ(p.c_str(), "/user/zovi/task/00001a2b");
  ASSERT_EQ(p.initialize(0x1a2b, 32), 0);
  EXPECT_STREQ(p.join("/f0.pdb"), "/user/zovi/task/00001a2b/f0.pdb");
  EXPECT_STREQ(p.getDir(), "/user/zovi/task/00001a2b");
  ASSERT_EQ(p.format("/%s.%d", "a-rather-long-name", 12), 0);  // grows
  EXPECT_STREQ(p.c_str(), "/user/zovi/task/00001a2b/a-rather-long-name.12");
  EXPECT_FALSE(p.isExist());
  EXPECT_EQ(p.unlink(), 0);
  EXPECT_FALSE(yra::YraTaskPath::isExist(nullptr));

  struct Sink : yra::IYraTaskProgressListener {
    int started = 0, progressed = 0, ended = 0;
    void TransferStarted(const yra::YraTaskProgressEx&) override { ++started; }
    void TransferProgressed(const yra::YraTaskProgressEx&) override { ++progressed; }
    void TransferEnded(const yra::YraTaskProgressEx&) override { ++ended; }
  } sink;
  registerTask(5, 1, 6);
  yra::YraTaskProgressUpdater u(sink, 5);
  const uint64_t mib = 1 << 20;
  u.TransferStarted({100 * mib, 10 * mib, 100 * mib, 10 * mib, 1, 2});
  EXPECT_EQ(u.lastStored(), 10 * mib);
  EXPECT_TRUE(u.IsOverThreshold({0, 0, 0, 42 * mib, 1, 2}));
  EXPECT_FALSE(u.IsOverThreshold({0, 0, 0, 42 * mib - mib / 10, 1, 2}));
  EXPECT_FALSE(u.IsOverThreshold({0, 0, 0, 5 * mib, 1, 2}));
  u.TransferProgressed({100 * mib, 30 * mib, 100 * mib, 30 * mib, 1, 2});  // not stored
  unsigned long long v = 0;
  yra::YraParamExtraction::get(5, key::kTransferred, v);
  EXPECT_EQ(v, 10 * mib);
  u.TransferProgressed({100 * mib, 42 * mib, 100 * mib, 42 * mib, 1, 2});
  yra::YraParamExtraction::get(5, key::kTransferred, v);
  EXPECT_EQ(v, 42 * mib);
  yra::YraParamExtraction::get(5, key::package(1, key::kPackageTransferred), v);
  EXPECT_EQ(v, 42 * mib);
  // A failing store is retried by the next call and still forwarded.
  host::fault::arm("fsync", host::fault::kAnyCmd, 1, EIO, true);
  u.TransferEnded({100 * mib, 100 * mib, 100 * mib, 100 * mib, 1, 2});
  host::fault::clear();
  EXPECT_EQ(u.lastStored(), 42 * mib);
  EXPECT_EQ(sink.started + sink.progressed + sink.ended, 4);
}

// ---- transfer history ----

namespace {

using History = yra::YraHistoryParamBase::History;
using yra::YraHistoryManager;

TejZoviTaskParam taskWord(uint32_t type, uint32_t sub, uint32_t state, uint32_t run, bool negative = false,
                          bool hidden = false) {
  TejZoviTaskParam w = 0;
  w = tp::withField(w, 0, 0xf, type);
  w = tp::withField(w, 4, 0xf, sub);
  w = tp::withField(w, 8, 0x3, state);
  w = tp::withField(w, 14, 0x7, run);
  w = tp::withField(w, 21, 1, hidden ? 1 : 0);
  return tp::withField(w, 26, 1, negative ? 1 : 0);
}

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
  const Case cases[] = {
      {"installed game", kTejZoviTaskEventChanged, taskWord(1, 6, 3, 4), 3, false},
      {"installed add-on", kTejZoviTaskEventChanged, taskWord(1, 7, 3, 4), 3, false},
      {"finished patch", kTejZoviTaskEventChanged, taskWord(1, 8, 3, 4), -1, false},
      {"download error", kTejZoviTaskEventChanged, taskWord(1, 12, 0, 2, true), 4, false},
      {"install error", kTejZoviTaskEventChanged, taskWord(1, 6, 0, 3, true), 5, false},
      {"patch ready", kTejZoviTaskEventChanged, taskWord(1, 8, 0, 3), 7, false},
      {"update ready", kTejZoviTaskEventChanged, taskWord(1, 5, 0, 7), 9, false},
      {"patch install error", kTejZoviTaskEventChanged, taskWord(1, 8, 0, 3, true), 10, false},
      {"update failed", kTejZoviTaskEventChanged, taskWord(1, 5, 0, 7, true), 10, false},
      {"upload error", kTejZoviTaskEventChanged, taskWord(2, 10, 0, 5, true), 14, false},
      {"download added", kTejZoviTaskEventInserted, taskWord(1, 8, 1, 0), 11, true},
      {"media upload added", kTejZoviTaskEventInserted, taskWord(2, 3, 1, 0), 15, true},
      {"save-data upload added", kTejZoviTaskEventInserted, taskWord(2, 10, 1, 0), -1, false},
      {"waiting download changed", kTejZoviTaskEventChanged, taskWord(1, 6, 1, 0), -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t type = 0;
    bool popup = false;
    const int32_t r = YraHistoryManager::GetNotificationEventType(c.msg, {1, c.w}, type, popup);
    EXPECT_EQ(r, c.type < 0 ? -1 : 0);
    if (c.type >= 0) {
      EXPECT_EQ(type, static_cast<uint32_t>(c.type));
      EXPECT_EQ(popup, c.popup);
    }
  }
  fm.value7 = 0;  // an update not flagged for the queue is no ready notice
  uint32_t type = 0;
  bool popup = false;
  EXPECT_EQ(YraHistoryManager::GetNotificationEventType(kTejZoviTaskEventChanged, {1, taskWord(1, 5, 0, 7)}, type, popup), -1);
  YraHistoryManager::setTaskManager(nullptr);
}

TEST_F(Task, HistoryStoresThroughTheManager) {
  FakeManager fm;
  fm.bc = &bc;
  YraHistoryManager::setTaskManager(&fm);
  ASSERT_EQ(YraHistoryManager::init(), 0);
  EXPECT_EQ(YraHistoryManager::init(), yra::result::kAlreadyInitialized);
  YraHistoryManager* m = YraHistoryManager::getInstance();
  ASSERT_NE(m, nullptr);
  const std::string dir = yra::kYraHistoryDownloadDir;
  // First event: directory with parents, d1 = header + one record, selector created.
  bc.Broadcast(kTejZoviTaskEventInserted, 0x21, taskWord(1, 6, 1, 0));
  m->flush();
  std::string d1 = root.read(dir + "/d1.pdb");
  ASSERT_EQ(d1.size(), 8u + 32u);
  EXPECT_EQ(d1.substr(0, 8), std::string("\x54\x46\x47\x42\x01\0\0\0", 8));
  History h;
  std::memcpy(&h, d1.data() + 8, 32);
  EXPECT_EQ(h.taskId, 0x21);
  EXPECT_EQ(h.userId, 0x21 + 1000);
  EXPECT_EQ(h.type, 11u);
  EXPECT_EQ(h.flags, 3u);
  EXPECT_GT(h.time, 0u);
  EXPECT_TRUE(fs::exists(root.local(dir + "/f0.pdb")));
  // Second: d0 with two records, selector removed.
  bc.Broadcast(kTejZoviTaskEventChanged, 0x21, taskWord(1, 6, 3, 4));
  m->flush();
  EXPECT_EQ(root.read(dir + "/d0.pdb").size(), 8u + 64u);
  EXPECT_FALSE(fs::exists(root.local(dir + "/f0.pdb")));
  const std::vector<History> got = readHistory(yra::kYraHistoryDownloadDir);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].type, 3u);
  EXPECT_EQ(got[1].flags, 1u);
  // Ignored: hidden tasks, progressive installs, deletion events, uploads of subtype 10.
  bc.Broadcast(kTejZoviTaskEventInserted, 2, taskWord(1, 6, 1, 0, false, true));
  bc.Broadcast(kTejZoviTaskEventChanged, 3, taskWord(3, 6, 0, 3, true));
  bc.Broadcast(kTejZoviTaskEventDeleted, 4, taskWord(1, 6, 1, 0));
  bc.Broadcast(kTejZoviTaskEventInserted, 5, taskWord(2, 10, 1, 0));
  bc.Broadcast(kTejZoviTaskEventInserted, 6, taskWord(2, 1, 1, 0));
  m->flush();
  EXPECT_EQ(readHistory(yra::kYraHistoryDownloadDir).size(), 2u);
  EXPECT_EQ(readHistory(yra::kYraHistoryUploadDir).size(), 1u);

  // The event queue hands events out oldest first, up to the limit.
  for (int i = 0; i < 3; ++i) m->addHistoryEvent({0, 11, 1, i, 0, 1, 0});
  yra::yralist<yra::YraHistoryEvent> out;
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
  bc.Broadcast(kTejZoviTaskEventInserted, 7, taskWord(1, 6, 1, 0));
  EXPECT_EQ(readHistory(yra::kYraHistoryDownloadDir).size(), 2u);
  YraHistoryManager::setTaskManager(nullptr);
}

TEST_F(Task, HistoryBoundsAndDamagedFiles) {
  yra::YraHistory store(yra::kYraHistoryUploadDir);
  // Batches past the limit keep the newest records only.
  yra::yravector<History> batch;
  for (int i = 0; i < 700; ++i) batch.push_back(History{i, 0, 11, 0, 0, 1, 0});
  ASSERT_EQ(store.add(batch), 0);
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
  const std::string active = std::string(yra::kYraHistoryUploadDir) + (fs::exists(root.local(std::string(yra::kYraHistoryUploadDir) + "/f0.pdb")) ? "/d1.pdb" : "/d0.pdb");
  std::string bytes = root.read(active);
  root.write(active, bytes.substr(0, bytes.size() - 5));
  yra::yravector<History> got;
  EXPECT_EQ(store.get(got), yra::result::kParamShortIo);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(store.add(History{3, 0, 15, 0, 0, 3, 0}), 0);
  std::vector<History> after = readHistory(yra::kYraHistoryUploadDir);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].taskId, 3);
  // Shorter than its header.
  root.write(std::string(yra::kYraHistoryUploadDir) + "/d0.pdb", "abc");
  root.write(std::string(yra::kYraHistoryUploadDir) + "/d1.pdb", "abc");
  got.clear();
  EXPECT_EQ(store.get(got), yra::result::kParamKeyAbsent);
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
  pid_t probe = fork();
  if (probe == 0) {
    host::dio::resetCount();
    script(nullptr);
    _exit(static_cast<int>(host::dio::mutatingCalls()));
  }
  int status = 0;
  waitpid(probe, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const int total = WEXITSTATUS(status);
  ASSERT_GT(total, 8);
  for (auto mode : {host::dio::CrashMode::kExit, host::dio::CrashMode::kPowerLoss}) {
    for (int n = 1; n <= total; ++n) {
      fs::remove_all(root.local("/user/zovi/history"));
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      pid_t pid = fork();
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
      close(fds[1]);
      int done = 0, v = 0;
      while (read(fds[0], &v, sizeof(v)) == sizeof(v)) done = v;
      close(fds[0]);
      waitpid(pid, &status, 0);
      host::dio::disarm();
      const std::vector<History> got = readHistory(yra::kYraHistoryDownloadDir);
      SCOPED_TRACE(std::to_string(n));
      ASSERT_TRUE(got.size() == static_cast<size_t>(done) || got.size() == static_cast<size_t>(done) + 1)
          << got.size() << " records after " << done << " appends";
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].taskId, static_cast<int>(i) + 1);
        EXPECT_EQ(got[i].time, 101u + i);
      }
      // The store takes further records.
      ASSERT_EQ(yra::YraHistory(yra::kYraHistoryDownloadDir).add(History{9, 9, 11, 0, 9, 3, 0}), 0);
    }
  }
}
