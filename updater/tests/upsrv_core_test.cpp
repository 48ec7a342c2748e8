// The update service through its flat interface: the callback slot and check handles,
// system checks against the fake update server with the events and update tasks they
// give, the day-long check cache on the driven clock, the task dispatcher, title-patch
// checks through a stand-in cache, and list fetches over HTTPS checked against the
// unit's CA list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "certgen.h"
#include "host/clock.h"
#include "host/temp_root.h"
#include "list_builder.h"
#include "platform/kernel.h"
#include "update_env.h"
#include "updater/check_cache.h"
#include "updater/registry_keys.h"
#include "updater/result.h"
#include "updater/upsrv.h"
#include "updater/upsrv_core.h"

namespace {

using namespace tej::Updater;
using Checker::PatchCheckerPort;
using Checker::PatchTaskFacts;
using Checker::UpdateChecker;
using Checker::UpdateTaskDispatcher;
using oxa::settings::Entry;
using Update::DownloadTaskSpec;
using updater_test::buildList;
using updater_test::FakeServer;
using updater_test::ListParams;

// Microseconds in a second. The type is 64-bit because the cache tests multiply it: 86,399 s comes
// to 86,399,000,000 us, well past a 32-bit range.
constexpr int64_t kSecondUs = 1000000;

// The task manager as the service sees it: records every download handed to it.
class FakeTaskManager : public Update::TaskManagerPort {
 public:
  int32_t Initialize(const char*) override {
    ++initialized;
    return 0;
  }
  int32_t Finalize() override {
    ++finalized;
    return 0;
  }
  // Succeeds even with the default id of -1. The claimed-download test uses that value for "no
  // download running", so the service has to judge the id and not just the return code.
  int32_t GetCurrentTask(int32_t* id) override {
    *id = currentId;
    return 0;
  }
  // Only the id that GetCurrentTask reports has a requester. Another id gets kNoSuchTask and
  // leaves the output untouched.
  int32_t GetTaskRequester(int32_t id, int32_t* requester) override {
    if (id != currentId) return result::kNoSuchTask;
    *requester = currentRequester;
    return 0;
  }
  // The spec is copied under the lock before createResult is returned, so a failing result would
  // still leave the task in the list. Ids are the new count, so the first task is 1.
  int32_t CreateAndStartTask(int32_t* id, const DownloadTaskSpec& spec) override {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(spec);
    *id = int32_t(tasks.size());
    return createResult;
  }
  // Returns a copy and leaves the list as it was, so a test that runs several cases has to clear
  // tasks itself between them.
  std::vector<DownloadTaskSpec> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return tasks;
  }

  std::mutex mutex;
  std::vector<DownloadTaskSpec> tasks;
  int32_t currentId = -1;
  int32_t currentRequester = 0;
  int32_t createResult = 0;
  int initialized = 0;
  int finalized = 0;
};

// A scheduler with answers easy to recognise. Hour 5 and kNotSupported differ from what the
// service returns when it has no scheduler, so the interface test can tell that its call got
// through to this object.
class FakeScheduler : public Scheduler::SchedulerPort {
 public:
  int32_t Initialize() override { return 0; }
  int32_t Finalize() override { return 0; }
  int32_t GetNextUpdateCheckDateTime(TejRtcDateTime* out) override {
    out->hour = 5;
    return 0;
  }
  int32_t UpdateAppdbForOxa() override { return result::kNotSupported; }
};

// A finished title-patch check as the dispatcher reads it.
class FakePatchChecker : public PatchCheckerPort {
 public:
  // The facts are copied out even when factsResult is a failure.
  int32_t GetTaskFacts(PatchTaskFacts* out) override {
    *out = facts;
    return factsResult;
  }
  int32_t GetIconUrl(std::string* out) override {
    *out = "http://icons.example/t.png";
    return 0;
  }
  // The size is 1000 plus the index, so records can be told apart. The default failAt of -1
  // matches no real index; failAt 1 lets record 0 through and fails record 1.
  int32_t GetPackageInfo(int32_t index, TejUpsrvUpdateCheckGameUpdatePackageInfo* out) override {
    if (index == failAt) return result::kNotParsed;
    std::memset(out, 0, sizeof *out);
    out->size = 1000 + uint64_t(index);
    // A manifest URL that fills its field without a terminator.
    std::memset(out->manifestUrl, 'x', sizeof out->manifestUrl);
    // 17 is the length of the address without its terminator. Copying one byte more would place a
    // zero after it and cut the URL to 17 characters, and the unterminated case would no longer be
    // tested.
    std::memcpy(out->manifestUrl, "http://m.example/", 17);
    return 0;
  }
  int32_t Cancel() override {
    ++cancels;
    return 0;
  }
  PatchTaskFacts facts;
  int32_t factsResult = 0;
  int32_t failAt = -1;
  int cancels = 0;
};

// The title-patch cache as the core sees it: answers by cache mode.
class FakePatchCache : public Checker::PatchCheckCachePort {
 public:
  int32_t Initialize() override { return 0; }
  int32_t Finalize() override { return 0; }
  // The caller owns the new checker. last is only a borrowed pointer to the newest one, so it has
  // to be read before that owner lets the checker go.
  std::unique_ptr<PatchCheckerPort> NewChecker() override {
    auto c = std::make_unique<FakePatchChecker>();
    last = c.get();
    return c;
  }
  // Sets status to 1, which no other method here does, so a status of 1 in the caller's result
  // shows that a check ran.
  int32_t Check(PatchCheckerPort*, const TejUpsrvUpdateCheckGameUpdateParam*,
                TejUpsrvUpdateCheckGameUpdateResult* result) override {
    calls += "check;";
    result->status = 1;
    return 0;
  }
  // A hit leaves the result alone. The title-patch test relies on this: with a cached entry, the
  // status it sees was set by the service and not by the cache.
  int32_t Get(const TejUpsrvUpdateCheckGameUpdateParam*, TejUpsrvUpdateCheckGameUpdateResult*) override {
    calls += "get;";
    return hasEntry ? 0 : result::kCacheEmpty;
  }
  int32_t Clear(const char* titleId) override {
    calls += std::string("clear ") + titleId + ";";
    return 0;
  }
  void DumpCache() override { calls += "dump;"; }
  int32_t RequestCheck(const TejUpsrvUpdateCheckGameUpdateParam*) override {
    calls += "request;";
    return 0;
  }
  // The trace of calls in order, each closed by a semicolon. Comparing the whole string proves
  // both which calls were made and their order, as in "get;check;" for a miss followed by a check.
  std::string calls;
  bool hasEntry = false;
  FakePatchChecker* last = nullptr;
};

// The callback gets a pointer to the event, so the fields the tests compare are copied out here
// and nothing depends on how long that event lives.
struct Event {
  int32_t type;
  int32_t result;
  int32_t updateAvailable;
};

// Guards g_events, because the cancel test runs a check on a second thread while the main thread
// works with the same service.
std::mutex g_eventsMutex;
std::vector<Event> g_events;

// The argument must point to an int, which counts deliveries. Two different counters let a test
// see which registration was reached.
void onEvent(const TejUpsrvUpdateCheckCallbackEvent* e, void* argument) {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  g_events.push_back({e->type, e->result, e->updateAvailable});
  ++*static_cast<int*>(argument);
}

// Runs each test against a started service with onEvent registered under id 1. SetUp calls start,
// TearDown undoes it, and started_ tells TearDown whether there is anything to undo. A test that
// calls stop may leave the service down, or start it again with other fakes.
class UpsrvCoreTest : public ::testing::Test {
 protected:
  // One server and folder serve the whole suite, so published files and logged requests outlive a
  // test. Tests that count requests clear the log first.
  static void SetUpTestSuite() { site_ = new updater_test::ServedFolder(); }
  static void TearDownTestSuite() { delete site_; }
  void SetUp() override {
    // A failure here skips the test body, but TearDown still runs. started_ is then false and
    // keeps it from closing a service that was never opened.
    ASSERT_GT(site_->port(), 0) << "fake update server did not start";
    start();
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(tejUpsrvUpdateCheckUnregisterCallbackInt(1), 0);
      EXPECT_EQ(tejUpsrvTerminateInt(), 0);
    }
    // Done here and not in the tests that drive the clock, so that a test leaving early through a
    // failed ASSERT cannot hand a stopped clock to the next one.
    host::clock::setManual(false);
  }

  // Starts the service on fakes and registers the event callback.
  void start(bool withScheduler = false) {
    UpsrvEnvironment env;
    // The service takes ownership of the fake, and manager_ only borrows it so that tests can set
    // its answers and read its tasks. The pointer belongs to the current run of the service and is
    // replaced at the next start.
    env.makeTaskManager = [this] {
      auto m = std::make_unique<FakeTaskManager>();
      manager_ = m.get();
      return m;
    };
    env.makePatchCheckCache = [this](UpdateTaskDispatcher*) {
      auto c = std::make_unique<FakePatchCache>();
      patchCache_ = c.get();
      return c;
    };
    // Without this the factory stays unset, which is the state the end of the interface test
    // checks.
    if (withScheduler) env.makeScheduler = [] { return std::make_unique<FakeScheduler>(); };
    // The environment goes in before the initialize call, so the service that call brings up is
    // built from the fakes.
    UpsrvCore::SetEnvironment(std::move(env));
    ASSERT_EQ(tejUpsrvInitializeInt(nullptr), 0);
    int32_t id = 0;
    ASSERT_EQ(tejUpsrvUpdateCheckRegisterCallbackInt(onEvent, &eventCount_, &id), 0);
    ASSERT_EQ(id, 1);
    started_ = true;
    // Drops whatever was recorded up to here, so a test begins with an empty event list.
    // eventCount_ is not reset.
    clearEvents();
  }
  // Clearing started_ keeps TearDown from closing the service a second time, where both calls
  // would answer kNotInitialized and fail the test.
  void stop() {
    EXPECT_EQ(tejUpsrvUpdateCheckUnregisterCallbackInt(1), 0);
    EXPECT_EQ(tejUpsrvTerminateInt(), 0);
    started_ = false;
  }

  // Writes the region, the list address and any extra entries under the test root. Tests call it
  // between checks on a running service, so they rely on these values being read at check time and
  // not only at start.
  void registry(int32_t region, const std::string& url, std::vector<Entry> more = {}) {
    std::string error;
    ASSERT_TRUE(updater_test::writeRegistry(root_, region, url, std::move(more), &error)) << error;
  }
  static std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    return g_events;
  }
  static void clearEvents() {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.clear();
  }

  // One system check on a fresh handle.
  int32_t check(int32_t kind, int32_t mode, uint32_t options, int32_t* verdict) {
    // A new handle for each call means that whatever carries over from one check to the next, such
    // as the cached list, is held by the service and not by the handle.
    TejUpsrvUpdateCheckHandle h = nullptr;
    EXPECT_EQ(tejUpsrvUpdateCheckCreateHandlerInt(&h), 0);
    TejUpsrvUpdateCheckParam p{};
    p.kind = kind;
    p.cacheMode = mode;
    p.optionFlags = options;
    // 77 is no verdict the tests expect, so a check that returns without writing its result shows
    // up as a mismatch.
    TejUpsrvUpdateCheckResult r{77};
    const int32_t rc = tejUpsrvUpdateCheckDoCheckSystemInt(h, &p, &r);
    *verdict = r.verdict;
    EXPECT_EQ(tejUpsrvUpdateCheckDestroyHandlerInt(h), 0);
    return rc;
  }

  host::TempRoot root_;
  FakeTaskManager* manager_ = nullptr;
  FakePatchCache* patchCache_ = nullptr;
  // Passed to the callback as its argument at registration, so it goes up by one for each event
  // that reaches onEvent under that registration.
  int eventCount_ = 0;
  bool started_ = false;
  static updater_test::ServedFolder* site_;
};

updater_test::ServedFolder* UpsrvCoreTest::site_ = nullptr;

TEST_F(UpsrvCoreTest, InterfaceBeforeAndAfterStart) {
  // SetUp has already started the service, so it is taken down first to reach the state before a
  // start.
  stop();
  TejUpsrvUpdateCheckHandle h = nullptr;
  TejUpsrvUpdateCheckParam p{};
  TejUpsrvUpdateCheckResult r{};
  TejUpsrvUpdateCheckGameUpdateParam gp{};
  TejUpsrvUpdateCheckGameUpdateResult gr{};
  TejUpsrvUpdateCheckGameUpdatePackageInfo info{};
  TejUpsrvUpdateCheckCallbackEvent e{};
  TejRtcDateTime when{};
  char buffer[64];
  int32_t id = 0;
  // The initializers run in order, and the terminate call that comes first is refused like the
  // rest. h is still null here, yet the answer is kNotInitialized and not kBadParam, so the
  // started check comes ahead of the parameter checks.
  const int32_t calls[] = {
      tejUpsrvTerminateInt(),
      tejUpsrvUpdateCheckRegisterCallbackInt(onEvent, nullptr, &id),
      tejUpsrvUpdateCheckUnregisterCallbackInt(1),
      _tejUpsrvUpdateCheckUnregisterCallbackInt(&e),
      tejUpsrvUpdateCheckCreateHandlerInt(&h),
      tejUpsrvUpdateCheckDestroyHandlerInt(h),
      tejUpsrvUpdateCheckDoCheckSystemInt(h, &p, &r),
      tejUpsrvUpdateCheckDoCheckSystemForSettingsInt(h, &p, &r),
      tejUpsrvUpdateCheckDoCheckGameInt(h, &gp, &gr),
      tejUpsrvUpdateCheckRequestCheckGameInt(&gp),
      tejUpsrvUpdateCheckGetPackageInfoInt(h, 0, &info),
      tejUpsrvUpdateCheckCancelInt(h),
      tejUpsrvUpdateCheckGetUpdatelistURLInt(buffer, sizeof buffer),
      tejUpsrvGetNextUpdateDateTimeInt(&when),
      tejUpsrvUpdateAppdbForOxaInt(),
  };
  for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i], result::kNotInitialized) << i;
  // A refused registration does not write the id.
  EXPECT_EQ(id, 0);

  start(true);
  EXPECT_EQ(manager_->initialized, 1);
  EXPECT_EQ(tejUpsrvInitializeInt(nullptr), result::kAlreadyInitialized);
  EXPECT_EQ(tejUpsrvGetNextUpdateDateTimeInt(&when), 0);
  EXPECT_EQ(when.hour, 5);
  EXPECT_EQ(tejUpsrvUpdateAppdbForOxaInt(), result::kNotSupported);
  // With an empty address in the registry, the service builds its own from the region; 388 gives
  // the "us" host and folder.
  registry(388, "");
  ASSERT_EQ(tejUpsrvUpdateCheckGetUpdatelistURLInt(buffer, sizeof buffer), 0);
  // The address is cut to fit. These are 63 characters, which with the terminator fill the 64-byte
  // buffer exactly, and the call still reports success.
  EXPECT_STREQ(buffer, "http://zuk-us.update.oxanet.net/update/zuk/list/us/zuk-updateli");
  stop();
  start(false);  // a second life: a new core without a scheduler
  // With no scheduler the two scheduler calls fail with different codes: kSlotTaken for the next
  // check time, kNotInitialized for the appdb update.
  EXPECT_EQ(tejUpsrvGetNextUpdateDateTimeInt(&when), result::kSlotTaken);
  EXPECT_EQ(tejUpsrvUpdateAppdbForOxaInt(), result::kNotInitialized);
}

TEST_F(UpsrvCoreTest, OneCallbackSlot) {
  int other = 0;
  int32_t id = 0;
  EXPECT_EQ(tejUpsrvUpdateCheckRegisterCallbackInt(onEvent, &other, &id), result::kSlotTaken);
  // The slot is still taken here, yet the answer is kBadParam: the arguments are checked before
  // the slot is.
  EXPECT_EQ(tejUpsrvUpdateCheckRegisterCallbackInt(nullptr, &other, &id), result::kBadParam);
  EXPECT_EQ(tejUpsrvUpdateCheckRegisterCallbackInt(onEvent, &other, nullptr), result::kBadParam);
  TejUpsrvUpdateCheckCallbackEvent e{};
  e.type = 1;
  // Despite its name this call removes nothing. It delivers the event to the registered callback,
  // which is why eventCount_ goes to 1 and the slot is still occupied below.
  ASSERT_EQ(_tejUpsrvUpdateCheckUnregisterCallbackInt(&e), 0);
  EXPECT_EQ(eventCount_, 1);  // the first registration kept its argument
  EXPECT_EQ(other, 0);
  EXPECT_EQ(tejUpsrvUpdateCheckUnregisterCallbackInt(0), result::kBadParam);
  EXPECT_EQ(tejUpsrvUpdateCheckUnregisterCallbackInt(2), result::kBadParam);
  ASSERT_EQ(tejUpsrvUpdateCheckUnregisterCallbackInt(1), 0);
  // Id 1 is valid only while a callback is registered, so a second removal is refused like an
  // unknown id.
  EXPECT_EQ(tejUpsrvUpdateCheckUnregisterCallbackInt(1), result::kBadParam);
  ASSERT_EQ(_tejUpsrvUpdateCheckUnregisterCallbackInt(&e), 0);  // reaches nobody
  EXPECT_EQ(eventCount_, 1);
  ASSERT_EQ(tejUpsrvUpdateCheckRegisterCallbackInt(onEvent, &eventCount_, &id), 0);
  // Ids do not count up: the single slot has id 1 each time it is filled.
  EXPECT_EQ(id, 1);
}

// The fetch outcomes through the service: the verdict, the type-2 events and the update
// tasks handed to the task manager. The running system software is 01.500.000.
TEST_F(UpsrvCoreTest, SystemChecksAgainstTheFakeServer) {
  ListParams newer;
  ListParams lenient = newer;  // level 1 met by the running software: the task is not forced
  lenient.level0 = "01.000.000";
  lenient.level1 = "01.100.000";
  ListParams older = newer;
  // Just below the running 01.500.000, so a comparison that is off at the boundary would show up
  // as a wrong verdict.
  older.systemVersion = "01.499.999";
  ListParams big = newer;
  // 2684354560 bytes is 2.5 times 2^30, more than a signed 32-bit integer can hold. The size has
  // to come through the list, the checker and the task item unharmed.
  big.systemImage.size = "2684354560";
  ListParams nonRetail = newer;
  nonRetail.region = "257";
  site_->publish("newer.xml", buildList(newer));
  site_->publish("lenient.xml", buildList(lenient));
  site_->publish("older.xml", buildList(older));
  site_->publish("big.xml", buildList(big));
  site_->publish("nonretail.xml", buildList(nonRetail));
  site_->publish("malformed.xml", "<update_data_list><region id=\"jp\"><system_xub version=\"5.0\">");
  // Lists only "us", while the case that fetches it runs as region 387. The document itself is
  // well formed, so the failure comes from the region match.
  site_->publish("otherregion.xml", "<update_data_list><region id=\"us\"/></update_data_list>");

  constexpr uint32_t kDispatch = TEJ_UPSRV_OPTION_DISPATCH;
  constexpr uint32_t kForceTask = TEJ_UPSRV_OPTION_FORCE_TASK;
  // Positive, while failure codes are expected below zero, so the marker cannot be confused with a
  // real code.
  constexpr int32_t kAny = 1;  // any failure code
  // One row is one check. forced and size are compared only when tasks is 1; rows without a task
  // carry false and 0 as fillers.
  struct Case {
    const char* name;
    int32_t region;
    std::string path;
    int32_t autoDownload;
    uint32_t options;
    int32_t rc;
    int32_t verdict;
    size_t requests;
    int32_t updateAvailable;
    size_t tasks;
    bool forced;
    uint64_t size;
  } cases[] = {
      {"newer, auto-download on", 387, "/plain/newer.xml", 1, kDispatch, 0, 1, 1, 1, 1, true, 12345},
      {"newer, gzip in odd pieces", 387, "/gzip/newer.xml", 1, kDispatch, 0, 1, 1, 1, 1, true, 12345},
      {"newer, not forced", 387, "/gzip/lenient.xml", 1, kDispatch, 0, 1, 1, 1, 1, false, 12345},
      {"newer, auto-download off", 387, "/plain/newer.xml", 0, kDispatch, 0, 1, 1, 1, 0, false, 0},
      {"newer, off but forced by the caller", 387, "/plain/newer.xml", 0, kDispatch | kForceTask, 0, 1, 1, 1, 1,
       true, 12345},
      {"newer, not handed to the dispatcher", 387, "/plain/newer.xml", 1, 0, 0, 1, 1, 1, 0, false, 0},
      {"2.5 GiB image", 387, "/gzip/big.xml", 1, kDispatch, 0, 1, 1, 1, 1, true, 2684354560ull},
      {"not newer", 387, "/plain/older.xml", 1, kDispatch, 0, 0, 1, 0, 0, false, 0},
      {"503", 387, "/status/503/list.xml", 1, kDispatch, result::kServiceUnavailable, 0, 1, 0, 0, false, 0},
      {"malformed XML", 387, "/plain/malformed.xml", 1, kDispatch, kAny, 0, 1, 0, 0, false, 0},
      {"unmatched region", 387, "/gzip/otherregion.xml", 1, kDispatch, result::kNoRegionMatched, 0, 1, 0, 0, false,
       0},
      {"non-retail region, no request", 385, "/plain/nonretail.xml", 1, kDispatch, 0, 0, 0, 0, 0, false, 0},
  };
  // The registry is rewritten, and requests, events and tasks are cleared in each round, so the
  // counts belong to that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry(c.region, site_->url(c.path), {Entry::integer(kRegKeyAutoDownload, c.autoDownload)});
    site_->clearRequests();
    clearEvents();
    manager_->tasks.clear();
    int32_t verdict = 77;
    // The fetch mode matters: the rows share one running service, and a list kept from an earlier
    // row must not answer for this one.
    const int32_t rc = check(TEJ_UPSRV_CHECK_NEWER_OFFERED, TEJ_UPSRV_CACHE_FETCH, c.options, &verdict);
    if (c.rc == kAny) {
      EXPECT_LT(rc, 0);
    } else {
      EXPECT_EQ(rc, c.rc);
    }
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(site_->requests().size(), c.requests);
    std::vector<Event> ev = events();
    // A fatal check, because the next lines read element 0. The same holds for the task count
    // below.
    ASSERT_EQ(ev.size(), 1u);  // exactly one type-2 event, failures included
    EXPECT_EQ(ev[0].type, TEJ_UPSRV_EVENT_SYSTEM_CHECK_DONE);
    EXPECT_EQ(ev[0].result, rc);
    EXPECT_EQ(ev[0].updateAvailable, c.updateAvailable);
    std::vector<DownloadTaskSpec> tasks = manager_->taken();
    ASSERT_EQ(tasks.size(), c.tasks);  // at most one hand-over, so at most one wake
    if (c.tasks == 1) {
      const DownloadTaskSpec& t = tasks[0];
      EXPECT_EQ(t.subtype, yra::task_param::kSubXub);
      // The title is the short form of the same version the item carries as 0x05050000.
      EXPECT_EQ(t.title, "5.05");
      EXPECT_EQ(t.iconUrl, "");
      EXPECT_EQ(t.forced, c.forced);
      ASSERT_EQ(t.items.size(), 1u);
      EXPECT_EQ(t.items[0].url, "http://pkg.example/zuk.xub");
      // Follows from the version: 0x05050000 lies above 0x930000, the last value for which
      // getXubLocalPath gives the other file name.
      EXPECT_EQ(t.items[0].localPath, "/update/ZUKUPDATE.XUB");
      EXPECT_EQ(t.items[0].size, c.size);
      EXPECT_EQ(t.items[0].version, 0x05050000u);
      EXPECT_EQ(t.items[0].value2, 0u);
    }
  }
}

// The type-2 event goes out through the flat interface: a core reached without the
// service started fetches the list but tells nobody.
TEST_F(UpsrvCoreTest, TheFetchEventGoesThroughTheInterface) {
  site_->publish("newer.xml", buildList(ListParams{}));
  registry(387, site_->url("/plain/newer.xml"));
  stop();
  // Reaches the core directly, with the flat interface still stopped.
  UpsrvCore* core = UpsrvCore::GetInstance();
  ASSERT_NE(core, nullptr);
  int32_t id = 0;
  // The callback is registered on the core itself, so the silence checked below is not just an
  // empty slot.
  ASSERT_EQ(UpsrvCore::UpdateCheckRegisterCallback(onEvent, &eventCount_, &id), 0);
  clearEvents();
  site_->clearRequests();
  TejUpsrvUpdateCheckHandle h = nullptr;
  ASSERT_EQ(core->UpdateCheckCreateHandler(&h), 0);
  TejUpsrvUpdateCheckParam p{};
  p.kind = TEJ_UPSRV_CHECK_NEWER_OFFERED;
  p.cacheMode = TEJ_UPSRV_CACHE_FETCH;
  TejUpsrvUpdateCheckResult r{77};
  EXPECT_EQ(core->UpdateCheckDoCheckSystem(h, &p, &r), 0);
  EXPECT_EQ(r.verdict, 1);
  EXPECT_EQ(site_->requests().size(), 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(core->UpdateCheckDestroyHandler(h), 0);
  EXPECT_EQ(UpsrvCore::UpdateCheckUnregisterCallback(id), 0);
  // The core obtained directly is released before start brings the service up again through the
  // interface. start also sets started_, so TearDown closes this run as usual.
  UpsrvCore::ReleaseInstance();
  start();
}

TEST_F(UpsrvCoreTest, ForcedVerdictsAndBadParameters) {
  // The published list offers a newer version. Kind 0 answering 0 therefore shows that the verdict
  // comes from the kind and not from the list.
  site_->publish("newer.xml", buildList(ListParams{}));
  registry(387, site_->url("/plain/newer.xml"));
  struct Case {
    int32_t kind;
    int32_t mode;
    uint32_t options;
    int32_t rc;
    int32_t verdict;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {1, 0, 0, 0, 1},
      {TEJ_UPSRV_CHECK_NEWER_OFFERED, 4, 0, result::kBadParam, 0},
      {TEJ_UPSRV_CHECK_NEWER_OFFERED, -1, 0, result::kBadParam, 0},
      {6, 0, 0, result::kBadParam, 0},
      {TEJ_UPSRV_CHECK_NEWER_OFFERED, 1, TEJ_UPSRV_OPTION_NON_RETAIL, result::kBadParam, 0},
      {TEJ_UPSRV_CHECK_NEWER_OFFERED, 2, TEJ_UPSRV_OPTION_NON_RETAIL, result::kBadParam, 0},
  };
  for (const Case& c : cases) {
    int32_t verdict = 77;
    EXPECT_EQ(check(c.kind, c.mode, c.options, &verdict), c.rc) << c.kind << "/" << c.mode;
    // The refused rows expect 0 although verdict began as 77: the result is reset even when the
    // parameters are rejected.
    EXPECT_EQ(verdict, c.verdict) << c.kind << "/" << c.mode;
  }
  TejUpsrvUpdateCheckHandle h = nullptr;
  TejUpsrvUpdateCheckParam p{};
  TejUpsrvUpdateCheckResult r{};
  EXPECT_EQ(tejUpsrvUpdateCheckCreateHandlerInt(nullptr), result::kBadParam);
  ASSERT_EQ(tejUpsrvUpdateCheckCreateHandlerInt(&h), 0);
  EXPECT_EQ(tejUpsrvUpdateCheckDoCheckSystemInt(nullptr, &p, &r), result::kBadParam);
  EXPECT_EQ(tejUpsrvUpdateCheckDoCheckSystemInt(h, nullptr, &r), result::kBadParam);
  EXPECT_EQ(tejUpsrvUpdateCheckDoCheckSystemForSettingsInt(h, &p, nullptr), result::kBadParam);
  // p was zeroed, and kind 0 would be answered with a fixed verdict, so a real check has to be
  // asked for.
  p.kind = TEJ_UPSRV_CHECK_NEWER_OFFERED;
  // The settings check first reads the software version record, which needs its key.
  r.verdict = 77;
  TejKernelVersionRecord version{};
  // Makes the kernel call first to learn its failure code, since the settings check is expected to
  // pass that same code on unchanged. The ASSERT below makes sure that it does fail here.
  const int32_t noVersion = tejKernelGetSystemSwVersion(&version);
  ASSERT_NE(noVersion, 0);
  EXPECT_EQ(tejUpsrvUpdateCheckDoCheckSystemForSettingsInt(h, &p, &r), noVersion);
  EXPECT_EQ(r.verdict, 0);
  // Adds the version key, and the same handle then succeeds, so an earlier failed check does not
  // spoil a handle.
  registry(387, site_->url("/plain/newer.xml"), {Entry::integer(TEJ_KERNEL_REG_KEY_SW_VERSION, 1)});
  ASSERT_EQ(tejUpsrvUpdateCheckDoCheckSystemForSettingsInt(h, &p, &r), 0);
  EXPECT_EQ(r.verdict, 1);
  // A handle that ran a system check holds no title-patch checker.
  TejUpsrvUpdateCheckGameUpdatePackageInfo info{};
  EXPECT_EQ(tejUpsrvUpdateCheckGetPackageInfoInt(h, 0, &info), result::kBadParam);
  EXPECT_EQ(tejUpsrvUpdateCheckDestroyHandlerInt(nullptr), result::kBadParam);
  EXPECT_EQ(tejUpsrvUpdateCheckDestroyHandlerInt(h), 0);
}

// The cache keeps the fetched list for a day on the driven clock.
TEST_F(UpsrvCoreTest, CacheServesForADay) {
  site_->publish("newer.xml", buildList(ListParams{}));
  registry(387, site_->url("/plain/newer.xml"));
  // From here time moves only through advanceUs, so a slow run cannot push the entry over the
  // one-day edge.
  host::clock::setManual(true);
  int32_t verdict = 0;
  // Nothing cached yet: cache only says so, and clearing an empty cache says so too.
  EXPECT_EQ(check(TEJ_UPSRV_CHECK_NEWER_OFFERED, TEJ_UPSRV_CACHE_ONLY, 0, &verdict), 0);
  // A cache miss is not an error: the return code is 0 and only the verdict says that nothing was
  // cached.
  EXPECT_EQ(verdict, TEJ_UPSRV_VERDICT_NO_CACHE);
  EXPECT_EQ(check(TEJ_UPSRV_CHECK_NEWER_OFFERED, TEJ_UPSRV_CACHE_CLEAR, 0, &verdict), result::kCacheEmpty);
  // The verdict is "cleared" even with nothing to clear. Only the return code, kCacheEmpty here
  // and 0 at the end of the test, tells the two apart.
  EXPECT_EQ(verdict, TEJ_UPSRV_VERDICT_CACHE_CLEARED);
  site_->clearRequests();
  clearEvents();
  ASSERT_EQ(check(TEJ_UPSRV_CHECK_NEWER_OFFERED, TEJ_UPSRV_CACHE_FETCH, 0, &verdict), 0);
  EXPECT_EQ(verdict, 1);
  EXPECT_EQ(site_->requests().size(), 1u);

  // The steps build on each other: clock, cache and counts carry over. The advances 0, 86,399, 0
  // and 1 s add up to 86,400 s at the fourth step, where the entry stops being valid; one second
  // earlier it still answers.
  struct Step {
    const char* name;
    int64_t advanceUs;
    int32_t mode;
    int32_t verdict;
    size_t requests;  // total so far
    size_t events;
  } steps[] = {
      {"at once, cache only", 0, TEJ_UPSRV_CACHE_ONLY, 1, 1, 1},
      {"86,399 s, cache only", 86399 * kSecondUs, TEJ_UPSRV_CACHE_ONLY, 1, 1, 1},
      {"86,399 s, cache preferred", 0, TEJ_UPSRV_CACHE_PREFER, 1, 1, 1},
      {"86,400 s, cache only", kSecondUs, TEJ_UPSRV_CACHE_ONLY, TEJ_UPSRV_VERDICT_NO_CACHE, 1, 1},
      {"86,400 s, cache preferred fetches", 0, TEJ_UPSRV_CACHE_PREFER, 1, 2, 2},
      {"refilled, cache only", 0, TEJ_UPSRV_CACHE_ONLY, 1, 2, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    host::clock::advanceUs(uint64_t(s.advanceUs));
    verdict = 77;
    EXPECT_EQ(check(TEJ_UPSRV_CHECK_NEWER_OFFERED, s.mode, 0, &verdict), 0);
    EXPECT_EQ(verdict, s.verdict);
    EXPECT_EQ(site_->requests().size(), s.requests);
    // Answers from the cache send no event. The count rises only at the step that fetches,
    // together with the request count.
    EXPECT_EQ(events().size(), s.events);
  }
  // A cached list whose verdict cannot be read is fetched once more, with its one event:
  // without a region code neither the cached verdict nor the new fetch can be had.
  registry(-1, site_->url("/plain/newer.xml"));
  clearEvents();
  EXPECT_LT(check(TEJ_UPSRV_CHECK_NEWER_OFFERED, TEJ_UPSRV_CACHE_PREFER, 0, &verdict), 0);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_LT(events()[0].result, 0);
  EXPECT_EQ(site_->requests().size(), 2u);  // nothing fetched: the address needs the region
  // The clock has not moved since the refill, and the clear below returns 0, so the failed attempt
  // above left the cached list in place.
  registry(387, site_->url("/plain/newer.xml"));
  // Clearing a valid cache empties it.
  EXPECT_EQ(check(TEJ_UPSRV_CHECK_NEWER_OFFERED, TEJ_UPSRV_CACHE_CLEAR, 0, &verdict), 0);
  EXPECT_EQ(verdict, TEJ_UPSRV_VERDICT_CACHE_CLEARED);
  EXPECT_EQ(check(TEJ_UPSRV_CHECK_NEWER_OFFERED, TEJ_UPSRV_CACHE_ONLY, 0, &verdict), 0);
  EXPECT_EQ(verdict, TEJ_UPSRV_VERDICT_NO_CACHE);
}

// Tests the cache class by itself, without handles or cache modes, so its own result codes are
// visible.
TEST_F(UpsrvCoreTest, CacheAgesAndClears) {
  site_->publish("newer.xml", buildList(ListParams{}));
  registry(387, site_->url("/plain/newer.xml"));
  host::clock::setManual(true);
  UpdateChecker fetched;
  // A real fetch from the fake server, since the cache needs a parsed checker to hold.
  ASSERT_EQ(fetched.ParseUpdateList(false, nullptr), 0);
  Checker::Cache cache;
  UpdateChecker out;
  EXPECT_EQ(cache.IsValid(), result::kCacheEmpty);
  EXPECT_EQ(cache.GetUpdateChecker(&out), result::kCacheEmpty);
  cache.Update(fetched);
  host::clock::advanceUs(uint64_t(86399 * kSecondUs));
  ASSERT_EQ(cache.GetUpdateChecker(&out), 0);
  EXPECT_TRUE(out.parsed());
  // Brings the age to exactly 86,400 s, which already counts as expired.
  host::clock::advanceUs(uint64_t(kSecondUs));
  // A separate, empty checker: had the expired entry been copied out in spite of the error code,
  // parsed() would be true.
  UpdateChecker untouched;
  EXPECT_EQ(cache.GetUpdateChecker(&untouched), result::kCacheExpired);
  EXPECT_FALSE(untouched.parsed());
  // An expired entry is never cleared and never served.
  EXPECT_EQ(cache.Clear(), result::kCacheExpired);
  EXPECT_EQ(cache.IsValid(), result::kCacheExpired);
  // A clock set back before the store counts as expired too.
  cache.Update(fetched);
  // A new store over the expired entry makes the cache valid again, so expiry does not block a
  // refill.
  EXPECT_EQ(cache.IsValid(), 0);
  // Puts the clock 10 s before the store, an age of -10 s. An age worked out in unsigned numbers,
  // or tested only against the upper limit, would go wrong here.
  host::clock::setRealtimeUs(host::clock::realtimeUs() - 10 * kSecondUs);
  EXPECT_EQ(cache.IsValid(), result::kCacheExpired);
  // Back at the moment of the store the same entry can be cleared with 0, so being rejected as
  // expired had not removed it.
  host::clock::setRealtimeUs(host::clock::realtimeUs() + 10 * kSecondUs);
  EXPECT_EQ(cache.Clear(), 0);
  EXPECT_EQ(cache.IsValid(), result::kCacheEmpty);
}

// A download the main system claimed for its own update answers "offered" without a fetch.
TEST_F(UpsrvCoreTest, ClaimedDownloadAnswersWithoutFetching) {
  // The list offers only 01.000.000, older than the running software, so a fetch gives verdict 0.
  // A verdict of 1 can come only from the claimed download.
  site_->publish("older.xml", buildList([] {
            ListParams p;
            p.systemVersion = "01.000.000";
            return p;
          }()));
  registry(387, site_->url("/plain/older.xml"));
  // Requesters 3 and 4 count as the main system and end the check with no request. Requester 1
  // does not, and with a current id of -1 the requester has no effect, so both of those rows
  // fetch.
  struct Case {
    int32_t currentId;
    int32_t requester;
    int32_t verdict;
    size_t requests;
  } cases[] = {{7, 3, 1, 0}, {7, 4, 1, 0}, {7, 1, 0, 1}, {-1, 3, 0, 1}};
  for (const Case& c : cases) {
    manager_->currentId = c.currentId;
    manager_->currentRequester = c.requester;
    site_->clearRequests();
    int32_t verdict = 77;
    EXPECT_EQ(check(TEJ_UPSRV_CHECK_NEWER_OFFERED, TEJ_UPSRV_CACHE_FETCH, 0, &verdict), 0);
    EXPECT_EQ(verdict, c.verdict) << c.requester;
    EXPECT_EQ(site_->requests().size(), c.requests) << c.requester;
  }
}

TEST_F(UpsrvCoreTest, CancelledHandles) {
  ListParams params;
  site_->publish("held.xml", buildList(params) + std::string(4096, ' '));
  // The release file must be absent while the fetch runs, and another run may have left one in the
  // shared folder. It is published again only after the checking thread has ended.
  std::remove((site_->dir() + "/release").c_str());
  registry(387, site_->url("/hold/held.xml"));
  // An idle handle: the cancel marks it and every later check fails.
  TejUpsrvUpdateCheckHandle idle = nullptr;
  ASSERT_EQ(tejUpsrvUpdateCheckCreateHandlerInt(&idle), 0);
  EXPECT_EQ(tejUpsrvUpdateCheckCancelInt(idle), 0);
  // Cancelling twice is allowed; the second call also answers 0.
  EXPECT_EQ(tejUpsrvUpdateCheckCancelInt(idle), 0);
  TejUpsrvUpdateCheckParam p{};
  p.kind = TEJ_UPSRV_CHECK_NEWER_OFFERED;
  TejUpsrvUpdateCheckResult r{};
  EXPECT_EQ(tejUpsrvUpdateCheckDoCheckSystemInt(idle, &p, &r), result::kHandleCancelled);
  TejUpsrvUpdateCheckGameUpdateParam gp{};
  TejUpsrvUpdateCheckGameUpdateResult gr{};
  // The mark belongs to the handle and not to one kind of check, so a title-patch check is refused
  // as well.
  EXPECT_EQ(tejUpsrvUpdateCheckDoCheckGameInt(idle, &gp, &gr), result::kHandleCancelled);
  EXPECT_EQ(tejUpsrvUpdateCheckDestroyHandlerInt(idle), 0);

  // A handle whose check is fetching: the cancel ends the fetch with the checker's code.
  site_->clearRequests();
  clearEvents();
  TejUpsrvUpdateCheckHandle h = nullptr;
  ASSERT_EQ(tejUpsrvUpdateCheckCreateHandlerInt(&h), 0);
  // Starts at 1, which is neither success nor a failure code, so a value the thread never wrote
  // would be noticed.
  std::atomic<int32_t> rc{1};
  // The thread uses h, p and rc by reference, so it must be joined before they go out of scope. Up
  // to the join only EXPECT may be used: a failed ASSERT would return with the thread still
  // joinable, and its destructor would end the whole program.
  std::thread t([&] {
    TejUpsrvUpdateCheckResult result{};
    rc = tejUpsrvUpdateCheckDoCheckSystemInt(h, &p, &result);
  });
  // Once the request is in, the checker is fetching and the cancel reaches it.
  while (site_->requests().size() == 0) std::this_thread::yield();
  EXPECT_EQ(tejUpsrvUpdateCheckCancelInt(h), 0);
  t.join();
  site_->publish("release", "");
  // kCancelled comes from the interrupted fetch; a handle cancelled while idle answers
  // kHandleCancelled instead. A cancelled fetch still sends its one event, carrying the same code.
  EXPECT_EQ(rc.load(), result::kCancelled);
  std::vector<Event> ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].result, result::kCancelled);
  EXPECT_EQ(tejUpsrvUpdateCheckDestroyHandlerInt(h), 0);
}

TEST_F(UpsrvCoreTest, TitlePatchChecksByCacheMode) {
  // One row for each cache mode, with mode 1 run both as a hit and as a miss. calls is the exact
  // trace expected from the fake cache.
  struct Case {
    uint32_t mode;
    bool hasEntry;
    int32_t rc;
    const char* calls;
  } cases[] = {
      {0, false, 0, "check;"},
      {1, true, 0, "get;"},
      {1, false, 0, "get;check;"},
      {2, false, result::kCacheEmpty, "get;"},
      {3, false, 0, "clear CUSA00001_00;"},
      {4, false, 0, "dump;"},
      {5, false, result::kBadParam, ""},
  };
  for (const Case& c : cases) {
    TejUpsrvUpdateCheckHandle h = nullptr;
    ASSERT_EQ(tejUpsrvUpdateCheckCreateHandlerInt(&h), 0);
    TejUpsrvUpdateCheckGameUpdateParam p{};
    std::memcpy(p.titleId, "CUSA00001_00", 12);
    p.cacheMode = c.mode;
    TejUpsrvUpdateCheckGameUpdateResult r;
    // Filled with a nonzero pattern, so the expected status of 0 in rows without a check proves
    // that the service clears the result, even for the rejected mode 5.
    std::memset(&r, 0x5a, sizeof r);
    patchCache_->calls.clear();
    patchCache_->hasEntry = c.hasEntry;
    EXPECT_EQ(tejUpsrvUpdateCheckDoCheckGameInt(h, &p, &r), c.rc) << c.mode;
    EXPECT_EQ(patchCache_->calls, c.calls) << c.mode;
    EXPECT_EQ(r.status, std::string(c.calls).find("check") != std::string::npos ? 1u : 0u) << c.mode;
    TejUpsrvUpdateCheckGameUpdatePackageInfo info{};
    const bool ranCheck = std::string(c.calls).find("check") != std::string::npos;
    // Package records are available only after a check has run on this handle. A cache hit returns
    // 0 as well, but leaves no checker to ask.
    EXPECT_EQ(tejUpsrvUpdateCheckGetPackageInfoInt(h, 0, &info), ranCheck ? 0 : result::kBadParam) << c.mode;
    if (ranCheck) {
      EXPECT_EQ(info.size, 1000u);
      EXPECT_EQ(tejUpsrvUpdateCheckCancelInt(h), 0);
      // Has to come before the handle is destroyed, because last points to a checker the test does
      // not own.
      EXPECT_EQ(patchCache_->last->cancels, 1);
    }
    EXPECT_EQ(tejUpsrvUpdateCheckDestroyHandlerInt(h), 0);
  }
  TejUpsrvUpdateCheckGameUpdateParam p{};
  EXPECT_EQ(tejUpsrvUpdateCheckRequestCheckGameInt(nullptr), result::kBadParam);
  patchCache_->calls.clear();
  EXPECT_EQ(tejUpsrvUpdateCheckRequestCheckGameInt(&p), 0);
  EXPECT_EQ(patchCache_->calls, "request;");
}

TEST_F(UpsrvCoreTest, DispatcherSystemAndPatchTasks) {
  site_->publish("newer.xml", buildList(ListParams{}));
  registry(387, site_->url("/plain/newer.xml"), {Entry::integer(kRegKeyAutoDownload, 0)});
  // A manager and dispatcher of the test's own, apart from the ones inside the running service, so
  // tasks land here and not in manager_.
  FakeTaskManager manager;
  UpdateTaskDispatcher dispatcher;
  UpdateChecker unparsed;
  EXPECT_EQ(dispatcher.PushTask(&unparsed, nullptr), result::kNotInitialized);
  EXPECT_EQ(dispatcher.Initialize(nullptr), result::kBadParam);
  ASSERT_EQ(dispatcher.Initialize(&manager), 0);
  EXPECT_EQ(dispatcher.Initialize(&manager), result::kDispatcherInitialized);
  // The cast picks the overload: PushTask takes either kind of checker, and a bare nullptr would
  // be ambiguous.
  EXPECT_EQ(dispatcher.PushTask(static_cast<UpdateChecker*>(nullptr), nullptr), result::kInvalidArgument);
  TejUpsrvUpdateCheckParam forced{};
  forced.optionFlags = TEJ_UPSRV_OPTION_FORCE_TASK;
  EXPECT_EQ(dispatcher.PushTask(&unparsed, &forced), result::kNotParsed);

  // The file name changes right after 0x930000: that value and those below it give TAVELUPDATE,
  // while 0x930001 already gives ZUKUPDATE.
  struct PathCase {
    uint32_t version;
    const char* path;
  } paths[] = {{0x930001, "/update/ZUKUPDATE.XUB"}, {0x930000, "/update/TAVELUPDATE.XUB"},
               {0x05050000, "/update/ZUKUPDATE.XUB"}, {0, "/update/TAVELUPDATE.XUB"}};
  for (const PathCase& c : paths) {
    std::string out;
    UpdateTaskDispatcher::getXubLocalPath(c.version, &out);
    EXPECT_EQ(out, c.path) << std::hex << c.version;
  }

  // Title patches: the auto-download key is off, so only parameters without bit 0 get tasks.
  struct PatchCase {
    const char* name;
    uint32_t status;
    uint32_t packages;
    uint32_t options;
    int32_t failAt;
    int32_t rc;
    std::vector<int32_t> subtypes;
  } cases[] = {
      {"no newer patch", 0, 2, 0, -1, 0, {}},
      {"newer patch, two packages", 1, 2, 0, -1, 0, {8}},
      {"newer patch, no packages", 1, 0, 0, -1, 0, {}},
      {"newer patch, auto-download off", 1, 2, TEJ_UPSRV_OPTION_FORCE_TASK, -1, 0, {}},
      {"needs newer system software", 2, 1, 0, -1, 0, {5, 8}},
      {"needs newer system, no packages", 2, 0, 0, -1, 0, {5}},
      {"package record fails", 1, 3, 0, 1, result::kNotParsed, {}},
      {"unknown status", 3, 1, 0, -1, result::kPackageWithoutImage, {}},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    manager.tasks.clear();
    FakePatchChecker checker;
    checker.facts.status = c.status;
    checker.facts.packageCount = c.packages;
    checker.facts.titleName = "A Game";
    checker.facts.titleId = "CUSA00001_00";
    checker.facts.contentId = "EP0001-CUSA00001_00-GAME";
    checker.facts.appVersion = "01.00";
    checker.facts.latestVersion = "01.02";
    checker.facts.systemVersion = 0x01500000;
    checker.failAt = c.failAt;
    TejUpsrvUpdateCheckGameUpdateParam p{};
    p.optionFlags = c.options;
    EXPECT_EQ(dispatcher.PushTask(&checker, &p), c.rc);
    std::vector<DownloadTaskSpec> tasks = manager.taken();
    ASSERT_EQ(tasks.size(), c.subtypes.size());
    for (size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i].subtype, c.subtypes[i]);
    // Rows that give no task, or only the system one, have no patch details to check. The patch
    // task is the last one when both are present, hence back().
    if (!tasks.empty() && tasks.back().subtype == yra::task_param::kSubGamePatch) {
      const DownloadTaskSpec& t = tasks.back();
      EXPECT_EQ(t.title, "A Game");
      EXPECT_EQ(t.titleId, "CUSA00001_00");
      EXPECT_EQ(t.contentId, "EP0001-CUSA00001_00-GAME");
      EXPECT_EQ(t.iconUrl, "http://icons.example/t.png");
      EXPECT_EQ(t.currentPatchVersion, "01.00");
      EXPECT_EQ(t.downloadPatchVersion, "01.02");
      ASSERT_EQ(t.items.size(), c.packages);
      EXPECT_EQ(t.items[0].size, 1000u);
      // The fake fills the URL field without a terminator, so the length must come from the field
      // size. Reading up to a zero byte would run on into whatever follows the field.
      EXPECT_EQ(t.items[0].url.size(), 256u);  // bounded by its field
      EXPECT_EQ(t.items[0].localPath, "");
      // A patch item carries the system version from the facts, not the patch's own version, which
      // travels in downloadPatchVersion.
      EXPECT_EQ(t.items[0].version, 0x01500000u);
    }
  }
  EXPECT_EQ(dispatcher.PushTask(static_cast<PatchCheckerPort*>(nullptr), nullptr), result::kInvalidArgument);
}

// An https list address is fetched with the server checked against the unit's CA list.
TEST_F(UpsrvCoreTest, HttpsListVerifiedAgainstTheCaList) {
  std::string error;
  ASSERT_TRUE(oxa::certgen::writeCaList(root_.path(), &error)) << error;
  const std::string certs = root_.path() + "/run/certs";
  // Issued from the CA list written just above, for the host name the list address uses.
  ASSERT_TRUE(oxa::certgen::issueLeaf(root_.path(), 0, "updates.test", certs + "/trusted", &error)) << error;
  {
    oxa::certgen::CertSpec spec;
    // Name and dates are made to fit: the same host, valid from a day ago until a day from now.
    // The refusal can then only come from the issuer, which the CA list does not contain.
    spec.commonName = "updates.test";
    spec.dnsNames = {"updates.test"};
    spec.notBefore = oxa::certgen::now() - 86400;
    spec.notAfter = oxa::certgen::now() + 86400;
    EVP_PKEY* key = oxa::certgen::newKey(2048);
    X509* cert = oxa::certgen::makeCert(spec, key, nullptr, nullptr);
    ASSERT_TRUE(oxa::certgen::makeDirs(certs + "/untrusted"));
    ASSERT_TRUE(oxa::certgen::writeFile(certs + "/untrusted/cert.pem", oxa::certgen::certPem(cert)));
    // The key is written with mode 0600, readable by its owner alone.
    ASSERT_TRUE(oxa::certgen::writeFile(certs + "/untrusted/key.pem", oxa::certgen::keyPem(key), 0600));
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Points the name at the local machine inside the test root, so the address can use the host
  // name that stands in the certificates.
  ASSERT_TRUE(root_.writeFile("/etc/hosts", "127.0.0.1 updates.test\n"));
  site_->publish("newer.xml", buildList(ListParams{}));
  // Both servers offer the same folder and so the same list; only their certificates differ.
  FakeServer trusted(site_->dir(), certs + "/trusted");
  FakeServer untrusted(site_->dir(), certs + "/untrusted");
  ASSERT_GT(trusted.port(), 0);
  ASSERT_GT(untrusted.port(), 0);
  struct Case {
    const char* name;
    int port;
    bool ok;
  } cases[] = {{"trusted chain", trusted.port(), true}, {"untrusted server", untrusted.port(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry(387, "https://updates.test:" + std::to_string(c.port) + "/gzip/newer.xml",
             {Entry::integer(kRegKeyAutoDownload, 1)});
    clearEvents();
    // Clears the task from the trusted round, which would otherwise be counted against the
    // untrusted one.
    manager_->tasks.clear();
    int32_t verdict = 77;
    const int32_t rc = check(TEJ_UPSRV_CHECK_NEWER_OFFERED, TEJ_UPSRV_CACHE_FETCH, TEJ_UPSRV_OPTION_DISPATCH, &verdict);
    if (c.ok) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(verdict, 1);
      EXPECT_EQ(manager_->taken().size(), 1u);
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(verdict, 0);
      EXPECT_TRUE(manager_->taken().empty());
    }
    // A refused server still gives exactly one event, with the same failure code the caller gets.
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].result, rc);
  }
}

}  // namespace
