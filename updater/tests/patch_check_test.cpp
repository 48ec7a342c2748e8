// The title-patch checker, its check cache and the patch-check threads, against a fake
// version check whose answers, holds and aborts the tests control: what a check reports
// and keeps, how a cancel reaches a running check, the cache's answers by the age of its
// entries on the driven clock, the worker's queue (order, one entry per title, 64 at
// most, cancel, stop with requests pending) and the periodic re-check of entries that
// are about to expire.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "boot_recorder.h"
#include "host/clock.h"
#include "host/path.h"
#include "host/keystore.h"
#include "host/output_capture.h"
#include "host/temp_root.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "json/json.h"
#include "net/net.h"
#include "settings_writer/settings_writer.h"
#include "tls/ssl.h"
#include "updater/check_cache.h"
#include "updater/patch_check_thread.h"
#include "updater/patch_checker.h"
#include "updater/registry_keys.h"
#include "testing/wait.h"
#include "updater/result.h"
#include "updater/task_manager.h"
#include "updater/update_scheduler.h"
#include "updater/upsrv_core.h"
#include "updater/zovi_wrapper.h"
#include "yra/yra_heap.h"
#include "yra/yra_param.h"
#include "zovi/tej_zovi.h"

namespace {

using namespace tej::Updater::Checker;
namespace result = tej::Updater::result;
using Param = TejUpsrvUpdateCheckGameUpdateParam;
using Result = TejUpsrvUpdateCheckGameUpdateResult;

using oxa::test::eventually;

// ---- the fake version check -------------------------------------------------------

struct FakeAnswer {
  int32_t code = 0;
  TejGameUpdateResultInternal result{};
  std::vector<TejGameUpdatePkgInfo> packages;
  bool hold = false;  // the run waits until released or aborted
};

// Lives on the heap behind the handle's opaque context pointer, from init() to term(). Its fields
// are read and written under FakeCheck's mutex, because an abort arrives on another thread than
// the run it ends.
struct FakeContext {
  std::string title;
  bool aborted = false;
  FakeAnswer answer;
};

// One shared instance, because GameUpdateApi is a table of plain function pointers with no
// argument for a user object; the static functions reach their state through get(). One mutex
// guards all of that state, and cv_ is signalled when a run starts, when the tests release held
// runs and when a context is aborted.
class FakeCheck {
 public:
  static FakeCheck& get() {
    static FakeCheck f;
    return f;
  }
  static const GameUpdateApi& api() {
    static const GameUpdateApi a{&init, &run, &pkg, &abort, &term};
    return a;
  }

  // Call it only while no run is in progress: a run that ends afterwards would take running_ below
  // zero. open_ is left alone on purpose of counting, since contexts opened before the reset still
  // have to be closed by term().
  void reset() {
    std::lock_guard<std::mutex> g(m_);
    answers_.clear();
    runs_.clear();
    inits_.clear();
    released_ = false;
    aborts_ = 0;
    running_ = 0;
  }
  void answer(const std::string& title, FakeAnswer a) {
    std::lock_guard<std::mutex> g(m_);
    answers_[title] = std::move(a);
  }
  // The release stays in force until reset(): runs that start later with a held answer find
  // released_ set and pass straight through.
  void release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Until a run for the title is in progress.
  bool waitRunning(size_t runCount) {
    // runCount is the number of runs since the reset, for whatever title. Only a held answer can
    // satisfy the wait: run() raises and lowers running_ under one lock, and gives the lock up in
    // between only while it is holding. So a true result means that a run is now sitting in its
    // hold.
    std::unique_lock<std::mutex> l(m_);
    return eventually(l, cv_, [&] { return runs_.size() >= runCount && running_ > 0; });
  }
  std::vector<std::string> runs() {
    std::lock_guard<std::mutex> g(m_);
    return runs_;
  }
  std::vector<TejGameUpdateInitParamInternal> inits() {
    std::lock_guard<std::mutex> g(m_);
    return inits_;
  }
  int aborts() {
    std::lock_guard<std::mutex> g(m_);
    return aborts_;
  }
  int openContexts() {
    std::lock_guard<std::mutex> g(m_);
    return open_;
  }

 private:
  static FakeContext* ctx(TejGameUpdateHandleInternal* h) { return reinterpret_cast<FakeContext*>(h->context); }

  static int32_t init(const TejGameUpdateInitParamInternal* p, TejGameUpdateHandleInternal* h) {
    FakeCheck& f = get();
    std::lock_guard<std::mutex> g(f.m_);
    auto* c = new FakeContext;
    c->title = p->titleId;
    *h = {};
    // The handle was cleared first, so that its other fields are zero and only the context pointer
    // is set. From here on the context belongs to the handle until term() deletes it.
    h->context = reinterpret_cast<TejGameUpdateContext*>(c);
    f.inits_.push_back(*p);
    ++f.open_;
    return 0;
  }
  static int32_t run(TejGameUpdateHandleInternal* h, TejGameUpdateResultInternal* out) {
    FakeCheck& f = get();
    std::unique_lock<std::mutex> l(f.m_);
    FakeContext* c = ctx(h);
    f.runs_.push_back(c->title);
    // The answer is copied into the context, so pkg() goes on serving the same packages even when
    // a test sets another answer for the title or resets the fake. A title without an answer gets
    // a default one here: code 0, status 0 and no packages.
    c->answer = f.answers_[c->title];
    ++f.running_;
    f.cv_.notify_all();
    // The wait gives up the mutex, which lets abort() and release() in. running_ was raised and
    // signalled before it, so a test blocked in waitRunning() wakes once the run is really held.
    // Testing the flags in the condition also covers an abort or release that came before the
    // wait.
    if (c->answer.hold) f.cv_.wait(l, [&] { return f.released_ || c->aborted; });
    --f.running_;
    // An abort wins over a release and over the prepared answer, also for an answer without hold.
    // The caller's result record stays untouched in that case.
    if (c->aborted) return result::kGameUpdateAborted;
    *out = c->answer.result;
    return c->answer.code;
  }
  static int32_t pkg(TejGameUpdateHandleInternal* h, int32_t index, TejGameUpdatePkgInfo* out) {
    std::lock_guard<std::mutex> g(get().m_);
    FakeContext* c = ctx(h);
    // The sign is tested first, because a negative index turned into size_t would become a huge
    // number. With two packages the indexes 0 and 1 are served and 2 is refused.
    if (index < 0 || size_t(index) >= c->answer.packages.size()) return result::kGameUpdateNoResult;
    TejGameUpdatePkgInfo p = c->answer.packages[size_t(index)];
    // The whole record is assigned below, which would wipe the caller's reserved bytes; taking
    // them over into the copy first keeps them as they were.
    std::memcpy(p.reserved, out->reserved, sizeof p.reserved);  // never written
    *out = p;
    return 0;
  }
  // Only sets the flag and wakes the waiters; the run itself returns on its own thread afterwards.
  // The flag is never taken back, so a run started later on the same context also ends as aborted.
  static int32_t abort(TejGameUpdateHandleInternal* h) {
    FakeCheck& f = get();
    std::lock_guard<std::mutex> g(f.m_);
    ctx(h)->aborted = true;
    ++f.aborts_;
    f.cv_.notify_all();
    return 0;
  }
  static int32_t term(TejGameUpdateHandleInternal* h) {
    FakeCheck& f = get();
    std::lock_guard<std::mutex> g(f.m_);
    // After the delete the handle is cleared as well, so it holds no pointer to the freed context.
    // The count of open contexts falls here, which is how the tests see that a checker has let go
    // of its context.
    delete ctx(h);
    *h = {};
    --f.open_;
    return 0;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, FakeAnswer> answers_;
  std::vector<std::string> runs_;
  std::vector<TejGameUpdateInitParamInternal> inits_;
  bool released_ = false;
  int aborts_ = 0;
  int running_ = 0;
  // Contexts made by init() and not yet ended by term(). It carries over a reset, unlike the other
  // counters.
  int open_ = 0;
};

// ---- events and the task manager --------------------------------------------------

class Events {
 public:
  static Events& get() {
    static Events e;
    return e;
  }
  // Has the plain function type the cache reports to, hence the static function and the single
  // instance. The event is copied, so a test can look at it after the call has returned, and the
  // lock is needed because events arrive from worker threads as well as from the test's own.
  static int32_t sink(const TejUpsrvUpdateCheckCallbackEvent* event) {
    Events& e = get();
    std::lock_guard<std::mutex> g(e.m_);
    e.events_.push_back(*event);
    e.cv_.notify_all();
    return 0;
  }
  void reset() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
  }
  // Counts the events since the last reset and is content with more than n. An event says that a
  // check was reported, not yet that its cache entry is stored or its download handed over, so
  // tests wait for those separately.
  bool waitCount(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    return eventually(l, cv_, [&] { return events_.size() >= n; });
  }
  std::vector<TejUpsrvUpdateCheckCallbackEvent> all() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<TejUpsrvUpdateCheckCallbackEvent> events_;
};

// Reports no current task (id -1) and knows no requester, so nothing appears to be downloading
// already. Each task it is asked to create is recorded, and the ids count from 1: the first
// specification gets 1, the second 2. Tests judge the dispatcher by the recorded specifications.
class FakeTaskManager : public tej::Updater::Update::TaskManagerPort {
 public:
  int32_t Initialize(const char*) override { return 0; }
  int32_t Finalize() override { return 0; }
  int32_t GetCurrentTask(int32_t* id) override {
    *id = -1;
    return 0;
  }
  int32_t GetTaskRequester(int32_t, int32_t*) override { return result::kNoSuchTask; }
  int32_t CreateAndStartTask(int32_t* id, const tej::Updater::Update::DownloadTaskSpec& spec) override {
    std::lock_guard<std::mutex> g(m_);
    tasks.push_back(spec);
    *id = int32_t(tasks.size());
    return 0;
  }
  std::mutex m_;
  std::vector<tej::Updater::Update::DownloadTaskSpec> tasks;
};

// ---- records ----------------------------------------------------------------------

Param param(const char* title, const char* appVersion = "01.00", uint32_t options = 0) {
  // The record starts as zeros and each copy leaves out the last byte of its field, so every text
  // stays terminated even if it had to be cut.
  Param p{};
  // Set to 1 so that the queue tests can see RequestCheck() turn it into 0.
  p.byServiceTrigger = 1;
  std::strncpy(p.titleId, title, sizeof p.titleId - 1);
  std::strncpy(p.appVersion, appVersion, sizeof p.appVersion - 1);
  // For CUSA00001 this gives UP0001-CUSA00001_00-0000000000000000, a content id of 36 characters.
  std::strncpy(p.contentId, (std::string("UP0001-") + title + "_00-0000000000000000").c_str(), sizeof p.contentId - 1);
  p.optionFlags = options;
  return p;
}

TejGameUpdatePkgInfo package(uint64_t size, const char* url, uint8_t digestByte) {
  TejGameUpdatePkgInfo p{};
  p.size = size;
  std::memset(p.digest, digestByte, sizeof p.digest);
  std::strncpy(p.manifestUrl, url, sizeof p.manifestUrl - 1);
  p.type = kTejGameUpdateTypeIncremental;
  return p;
}

// A newer patch 01.03 in two packages (01.02 and 01.03).
FakeAnswer newerPatch() {
  FakeAnswer a;
  a.result.status = kTejGameUpdateStatusAvailable;
  std::strcpy(a.result.latestVersion, "01.03");
  a.result.requiredSystemVersion = 0x01450000;
  std::strcpy(a.result.tagName, "patch-tag");
  std::strcpy(a.result.titleName, "A Title");
  std::strcpy(a.result.changeInfoUrl, "https://info.example/change");
  // Must match the number of records below: the checker reports this count, while pkg() serves the
  // records from the vector.
  a.result.packageCount = 2;
  a.result.flags = kTejGameUpdateFlagMandatory | kTejGameUpdateFlagAbsentOrMandatory;
  // Oldest first, the order in which the package records and the items of the download task are
  // expected. Size, URL and digest byte differ between the two, so a swapped or repeated record
  // shows.
  a.packages = {package(1000, "https://cdn.example/p0102.json", 0x11),
                package(2000, "https://cdn.example/p0103.json", 0x22)};
  return a;
}

// Writes and loads a registry whose title-patch skip switch holds skip; the file lies on
// the partition seen as "/user", or in the root's own "/user" folder when nothing is
// mounted.
void startRegistry(const host::TempRoot& root, int32_t skip, std::vector<oxa::settings::Entry> more = {},
                   bool mounted = true) {
  std::vector<oxa::settings::Entry> entries = std::move(more);
  entries.push_back(oxa::settings::Entry::integer(tej::Updater::kRegKeySkipPatchCheck, skip));
  std::vector<uint8_t> bytes;
  std::string error;
  // The keystore has to hold the same keys that build() uses for the registry file below, and both
  // files must be in place before the module starts. The fatal assertions here leave only this
  // helper, so a test carries on after one of them fails.
  ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys()));
  ASSERT_TRUE(oxa::settings::build(entries, {}, oxa::settings::defaultKeys(), bytes, &error)) << error;
  ASSERT_TRUE(root.writeFile(mounted ? "/dev/da0x13.crypt/settings/system.oxa" : "/user/settings/system.oxa",
                             std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // Calling the helper again in the middle of a test replaces the file and starts the module anew,
  // which is how a test changes a setting that SetUp() has already written.
  ASSERT_EQ(tejRegMgrModuleStart(), 0);
}

// Common ground of the fixtures. The fakes are process-wide instances that outlive a test, so they
// are reset before each one. Derived fixtures call this SetUp() first and this TearDown() last,
// which keeps the registry, the temporary root and the manual clock in place for as long as their
// own services run.
class PatchCheckBase : public ::testing::Test {
 protected:
  explicit PatchCheckBase(bool mounted = true) : root_(mounted), mounted_(mounted) {}
  void SetUp() override {
    FakeCheck::get().reset();
    Events::get().reset();
    // From here time moves only when a test advances it, which makes the ages of cache entries and
    // the wakes of the periodic thread exact.
    host::clock::setManual(true);
    startRegistry(root_, 0, {}, mounted_);
  }
  void TearDown() override {
    // Lets go of a run that is still held, for instance after an assertion ended a test early.
    FakeCheck::get().release();
    host::clock::setManual(false);
  }
  host::TempRoot root_;
  const bool mounted_;
};

// ---- the checker ------------------------------------------------------------------

using PatchCheckerTest = PatchCheckBase;

TEST_F(PatchCheckerTest, CheckReportsTheVersionCheckAnswer) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    int32_t code;
    uint32_t status;
    const char* latest;
    uint32_t packages;
  };
  FakeAnswer needsSystem;
  needsSystem.result.status = kTejGameUpdateStatusNeedSystem;
  needsSystem.result.requiredSystemVersion = 0x02000000;
  FakeAnswer absent;
  absent.result.flags = kTejGameUpdateFlagFileAbsent | kTejGameUpdateFlagAbsentOrMandatory;
  // The record of this answer is a complete patch and run() copies it out even with a failing
  // code. The expected zeros and empty text therefore show that Check() drops what came with a
  // failure.
  FakeAnswer failed = newerPatch();
  failed.code = result::kGameUpdateBadResponse;
  const Case cases[] = {
      {"newer", newerPatch(), 0, 1, "01.03", 2},
      {"needs system", needsSystem, 0, 2, "", 0},
      {"absent", absent, 0, 0, "", 0},
      {"failed", failed, result::kGameUpdateBadResponse, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCheck::get().reset();
    FakeCheck::get().answer("CUSA00001", c.answer);
    {
      PatchChecker checker(FakeCheck::api());
      Param p = param("CUSA00001", "01.01");
      std::strcpy(p.secondText, "CUSA00009");
      p.secondValue = 77;
      Result r{};
      // Junk in each byte beforehand: a zero or an empty text found afterwards was written by
      // Check() and not left over.
      std::memset(&r, 0xee, sizeof r);
      ASSERT_EQ(checker.Check(&p, &r), c.code);
      EXPECT_EQ(r.status, c.status);
      EXPECT_STREQ(r.latestVersion, c.latest);
      EXPECT_EQ(r.packageCount, c.packages);
      EXPECT_EQ(r.resultCode, 0);  // the cache fills it

      // What the version check was asked.
      ASSERT_EQ(FakeCheck::get().inits().size(), 1u);
      const TejGameUpdateInitParamInternal init = FakeCheck::get().inits()[0];
      EXPECT_STREQ(init.titleId, "CUSA00001");
      EXPECT_STREQ(init.appVersion, "01.01");
      EXPECT_STREQ(init.contentId, p.contentId);
      EXPECT_STREQ(init.titleId2, "CUSA00009");
      EXPECT_EQ(init.userData, 77u);
      EXPECT_EQ(init.systemVersion, TEJ_KERNEL_BUILD_SW_VERSION);
      EXPECT_EQ(init.reserved, 0u);
      EXPECT_TRUE(init.allocFunc != nullptr && init.freeFunc != nullptr);

      TejGameUpdateResultInternal internal{};
      // After a failed check the getters answer as if nothing had been checked. The continue also
      // passes over the checks of open contexts further down.
      if (c.code != 0) {
        EXPECT_EQ(checker.GetResult(&internal), result::kNotParsed);
        TejGameUpdatePkgInfo pkg{};
        EXPECT_EQ(checker.GetPackageInfo(0, &pkg), result::kNotParsed);
        continue;
      }
      ASSERT_EQ(checker.GetResult(&internal), 0);
      EXPECT_EQ(internal.flags, c.answer.result.flags);
      if (c.status == 1) {
        EXPECT_STREQ(r.tagName, "patch-tag");
        EXPECT_STREQ(r.titleName, "A Title");
        EXPECT_STREQ(r.changeInfoUrl, "https://info.example/change");
        EXPECT_EQ(r.requiredSystemVersion, 0x01450000u);
        EXPECT_TRUE(tejGameUpdateMandatory(r.flags));
      }
      if (c.status == 2) {
        EXPECT_EQ(r.requiredSystemVersion, 0x02000000u);
      }
      // Tied to the text in the case table: renaming that row would quietly drop this check.
      if (std::string(c.name) == "absent") {
        EXPECT_TRUE(tejGameUpdateFileAbsent(r.flags));
      }

      // Package records, oldest first; the reserved bytes are the caller's.
      for (int32_t i = 0; i < int32_t(c.packages); ++i) {
        TejUpsrvUpdateCheckGameUpdatePackageInfo info{};
        std::memset(info.reserved, 0x5a, sizeof info.reserved);
        ASSERT_EQ(checker.GetPackageInfo(i, &info), 0);
        EXPECT_EQ(info.size, c.answer.packages[size_t(i)].size);
        // The last byte of the 32-byte digest, so a copy that stopped short would be noticed.
        EXPECT_EQ(info.sha256[31], c.answer.packages[size_t(i)].digest[31]);
        EXPECT_STREQ(info.manifestUrl, c.answer.packages[size_t(i)].manifestUrl);
        EXPECT_EQ(info.type, kTejGameUpdateTypeIncremental);
        EXPECT_EQ(info.reserved[11], 0x5a);
      }
      TejUpsrvUpdateCheckGameUpdatePackageInfo info{};
      EXPECT_EQ(checker.GetPackageInfo(-1, &info), result::kInvalidArgument);
      // Valid indexes run from 0 to the package count minus one, so with no packages even 0 is
      // refused. The fake would answer kGameUpdateNoResult, so the code expected here is the
      // checker's own.
      EXPECT_EQ(checker.GetPackageInfo(int32_t(c.packages), &info), result::kInvalidArgument);
      // The cast picks one of the two overloads; a bare nullptr would fit both.
      EXPECT_EQ(checker.GetPackageInfo(0, static_cast<TejUpsrvUpdateCheckGameUpdatePackageInfo*>(nullptr)),
                result::kInvalidArgument);

      PatchTaskFacts facts;
      ASSERT_EQ(checker.GetTaskFacts(&facts), 0);
      EXPECT_EQ(facts.status, c.status);
      EXPECT_EQ(facts.titleId, "CUSA00001");
      EXPECT_EQ(facts.appVersion, "01.01");
      EXPECT_EQ(facts.latestVersion, c.latest);
      std::string icon = "x";
      EXPECT_EQ(checker.GetIconUrl(icon), 0);
      EXPECT_EQ(icon, "");
      // The context stays open for the package records until the checker goes.
      EXPECT_EQ(FakeCheck::get().openContexts(), 1);
    }
    EXPECT_EQ(FakeCheck::get().openContexts(), 0);
  }
}

TEST_F(PatchCheckerTest, GettersBeforeAnyCheckAndBadArguments) {
  PatchChecker checker(FakeCheck::api());
  TejGameUpdateResultInternal internal{};
  TejGameUpdateInitParamInternal init{};
  TejUpsrvUpdateCheckGameUpdatePackageInfo info{};
  std::string icon = "x";
  EXPECT_EQ(checker.GetResult(&internal), result::kNotParsed);
  EXPECT_EQ(checker.GetInitParam(&init), result::kNotParsed);
  EXPECT_EQ(checker.GetPackageInfo(0, &info), result::kNotParsed);
  EXPECT_EQ(checker.GetIconUrl(icon), result::kNotParsed);
  // The text is emptied even though the call failed, so a caller cannot go on with an old URL.
  EXPECT_EQ(icon, "");
  EXPECT_EQ(checker.GetResult(nullptr), result::kInvalidArgument);
  Result r{};
  Param p = param("CUSA00001");
  EXPECT_EQ(checker.Check(nullptr, &r), result::kInvalidArgument);
  EXPECT_EQ(checker.Check(&p, nullptr), result::kInvalidArgument);
  EXPECT_EQ(checker.initContext(nullptr), result::kInvalidArgument);
  EXPECT_EQ(PatchChecker::getIconUrl(nullptr, icon), result::kInvalidArgument);
  // None of the refused calls got as far as opening a context.
  EXPECT_TRUE(FakeCheck::get().inits().empty());
}

TEST_F(PatchCheckerTest, CancelAbortsTheRunningCheckAndEndsTheChecker) {
  FakeAnswer held = newerPatch();
  held.hold = true;
  FakeCheck::get().answer("CUSA00001", held);
  PatchChecker checker(FakeCheck::api());
  Param p = param("CUSA00001");
  Result r{};
  int32_t code = 0;
  std::thread t([&] { code = checker.Check(&p, &r); });
  // Without this wait the cancel could arrive before the check has begun, and the path that aborts
  // a running check would go untested.
  ASSERT_TRUE(FakeCheck::get().waitRunning(1));
  EXPECT_EQ(checker.Cancel(), 0);
  t.join();
  // The fake ends the run with kGameUpdateAborted; the checker passes its own cancel code on
  // instead.
  EXPECT_EQ(code, result::kCancelled);
  EXPECT_EQ(FakeCheck::get().aborts(), 1);
  EXPECT_EQ(checker.Cancel(), result::kNotParsed);  // once only

  // Everything after a cancel says so, and no further check starts.
  TejGameUpdateResultInternal internal{};
  TejUpsrvUpdateCheckGameUpdatePackageInfo info{};
  std::string icon;
  EXPECT_EQ(checker.GetResult(&internal), result::kCancelled);
  EXPECT_EQ(checker.GetPackageInfo(0, &info), result::kCancelled);
  EXPECT_EQ(checker.GetIconUrl(icon), result::kCancelled);
  EXPECT_EQ(checker.Check(&p, &r), result::kCancelled);
  // Still the one context of the first check: the second Check() was refused before it reached the
  // version check.
  EXPECT_EQ(FakeCheck::get().inits().size(), 1u);

  // A cancel that comes after the run still wins over its outcome.
  FakeCheck::get().answer("CUSA00002", newerPatch());
  PatchChecker late(FakeCheck::api());
  Param q = param("CUSA00002");
  ASSERT_EQ(late.Check(&q, &r), 0);
  EXPECT_EQ(late.Cancel(), 0);
  EXPECT_EQ(late.GetResult(&internal), result::kCancelled);
}

// ---- the cache --------------------------------------------------------------------

class PatchCheckCacheTest : public PatchCheckBase {
 protected:
  void SetUp() override {
    PatchCheckBase::SetUp();
    // The dispatcher has to be ready before the cache, which hands positive results to it.
    // Initialising the cache also brings up its worker and its periodic thread.
    ASSERT_EQ(dispatcher_.Initialize(&tasks_), 0);
    ASSERT_EQ(cache_.Initialize(), 0);
  }
  void TearDown() override {
    // Stops the cache's threads before the base fixture takes the clock off manual. The code is
    // not looked at, because some tests have finalised the cache themselves and a second call is
    // refused.
    cache_.Finalize();
    PatchCheckBase::TearDown();
  }
  int32_t check(const Param& p, Result* r) {
    // A new checker for each call, since a cancelled one would refuse further checks. Its context
    // closes when it goes out of scope here.
    PatchChecker checker(FakeCheck::api());
    return cache_.Check(checker, &p, r);
  }

  FakeTaskManager tasks_;
  UpdateTaskDispatcher dispatcher_;
  // Declared last so that it is destroyed first: it holds a pointer to the dispatcher, which in
  // turn was given the task manager.
  PatchCheckCache cache_{&dispatcher_, &Events::sink, FakeCheck::api()};
};

TEST_F(PatchCheckCacheTest, EveryCheckIsReportedAndKeptOnePerTitle) {
  FakeAnswer failed;
  failed.code = result::kGameUpdateBadResponse;
  FakeCheck::get().answer("CUSA00001", newerPatch());
  FakeCheck::get().answer("CUSA00002", failed);
  Result r{};
  EXPECT_EQ(check(param("CUSA00001"), &r), 0);
  EXPECT_EQ(r.resultCode, 0);
  EXPECT_EQ(check(param("CUSA00002"), &r), 0);  // the failure travels in the record
  EXPECT_EQ(r.resultCode, result::kGameUpdateBadResponse);
  EXPECT_EQ(check(param("CUSA00001", "01.02"), &r), 0);

  const auto events = Events::get().all();
  ASSERT_EQ(events.size(), 3u);
  const int32_t codes[] = {0, result::kGameUpdateBadResponse, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].type, TEJ_UPSRV_EVENT_TITLE_CHECK_DONE);
    EXPECT_EQ(events[i].result, codes[i]);
    EXPECT_EQ(events[i].gameUpdateResult.resultCode, codes[i]);
  }
  EXPECT_STREQ(events[2].gameUpdateParam.appVersion, "01.02");
  EXPECT_STREQ(events[0].gameUpdateResult.latestVersion, "01.03");

  // Two titles, the newer check of the first one in front.
  EXPECT_EQ(cache_.GetNumOfCacheEntry(), 2);
  EXPECT_EQ(cache_.GetNumOfRequest(), 0);
  PatchCheckCache::PatchCheckCacheEntry e{};
  ASSERT_EQ(cache_.find("CUSA00002", &e), 0);
  EXPECT_EQ(e.result, result::kGameUpdateBadResponse);
  EXPECT_EQ(cache_.find("CUSA00003", &e), result::kCacheEmpty);

  // A stored failure is answered with 0 and its code in the record.
  Param p = param("CUSA00002");
  EXPECT_EQ(cache_.Get(&p, &r), 0);
  EXPECT_EQ(r.resultCode, result::kGameUpdateBadResponse);

  EXPECT_EQ(cache_.Clear("CUSA00001"), 0);
  // Clearing a title that has no entry is no error.
  EXPECT_EQ(cache_.Clear("CUSA00001"), 0);
  EXPECT_EQ(cache_.GetNumOfCacheEntry(), 1);
  EXPECT_EQ(cache_.ClearAll(), 0);
  EXPECT_EQ(cache_.GetNumOfCacheEntry(), 0);
}

TEST_F(PatchCheckCacheTest, GetJudgesTheInstalledVersionAgainstTheCachedOne) {
  FakeCheck::get().answer("CUSA00001", newerPatch());  // latest 01.03
  Result r{};
  ASSERT_EQ(check(param("CUSA00001"), &r), 0);
  struct Case {
    const char* installed;
    int32_t code;
    uint32_t status;
  };
  // The texts are compared as numbers with their dots dropped, against 103 for the cached 01.03.
  // "01.02" is 102 and below it, "01.10" is 110 and above it. "1.5" is only 15, so the patch
  // counts as newer, and an empty text counts as 0.
  const Case cases[] = {
      {"01.00", 0, 1}, {"01.02", 0, 1}, {"01.03", 0, 0}, {"01.10", 0, 0}, {"1.5", 0, 1}, {"", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    Param p = param("CUSA00001", c.installed);
    std::memset(&r, 0xee, sizeof r);
    ASSERT_EQ(cache_.Get(&p, &r), c.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_STREQ(r.latestVersion, "01.03");
    EXPECT_EQ(r.requiredSystemVersion, 0x01450000u);
    EXPECT_STREQ(r.titleName, "");  // an entry keeps no texts beyond the version
    EXPECT_EQ(r.packageCount, 0u);
  }
  // An installed version text of six characters fills its field without terminator.
  Param longVersion = param("CUSA00001");
  // All six bytes are digits and no terminator is left within the field, which the version
  // conversion refuses.
  std::memcpy(longVersion.appVersion, "010203", 6);
  EXPECT_EQ(cache_.Get(&longVersion, &r), result::kBadParam);
  EXPECT_STREQ(r.latestVersion, "01.03");

  Param none = param("CUSA00099");
  std::memset(&r, 0xee, sizeof r);
  EXPECT_EQ(cache_.Get(&none, &r), result::kCacheEmpty);
  // A miss still clears the record; the junk from above must not reach the caller.
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.resultCode, 0);
  EXPECT_EQ(FakeCheck::get().runs().size(), 1u);  // Get never checks
}

TEST_F(PatchCheckCacheTest, EntriesAgeOnTheClock) {
  // Entries stored directly carry no check parameter, so the periodic thread, woken by
  // the clock jumps, leaves them alone.
  Result stored{};
  stored.status = 1;
  std::strcpy(stored.latestVersion, "01.03");
  Result r{};
  struct Case {
    uint64_t ageSeconds;
    bool valid;
    bool nearlyExpired;
    int32_t get;
  };
  // An entry lives for 86400 s and is nearly expired once less than 300 s are left. At 86100 s
  // exactly 300 s remain, which is not yet nearly expired; at 86101 s it is 299 s. At 86400 s the
  // entry is no longer valid but still counts as nearly expired, so it remains due for a new
  // check.
  const Case cases[] = {
      {0, true, false, 0},
      {86099, true, false, 0},
      {86100, true, false, 0},  // 300 s left
      {86101, true, true, 0},   // 299 s left
      {86399, true, true, 0},
      {86400, false, true, result::kPatchEntryExpired},
      {3 * 86400, false, true, result::kPatchEntryExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ageSeconds);
    // Dates the entry anew, so each row starts at age 0 and the ages of the rows do not add up.
    ASSERT_EQ(cache_.Update("CUSA00001", &stored), 0);
    host::clock::advanceUs(c.ageSeconds * 1000000u);
    PatchCheckCache::PatchCheckCacheEntry e{};
    ASSERT_EQ(cache_.find("CUSA00001", &e), 0);
    EXPECT_EQ(PatchCheckCache::isValidCache(e), c.valid);
    EXPECT_EQ(PatchCheckCache::isNearlyExpired(e), c.nearlyExpired);
    Param p = param("CUSA00001");
    EXPECT_EQ(cache_.IsNearlyExpired(&p), c.nearlyExpired);
    EXPECT_EQ(cache_.Get(&p, &r), c.get);
    // An expired entry's stored status of 1 must not come through with the error.
    EXPECT_EQ(r.status, c.get == 0 ? 1u : 0u);
  }
  // An entry dated after now (the clock was set back) answers nothing.
  ASSERT_EQ(cache_.Update("CUSA00001", &stored), 0);
  host::clock::setRealtimeUs(host::clock::realtimeUs() - 3600ll * 1000000);
  PatchCheckCache::PatchCheckCacheEntry e{};
  ASSERT_EQ(cache_.find("CUSA00001", &e), 0);
  EXPECT_FALSE(PatchCheckCache::isValidCache(e));
  Param p = param("CUSA00001");
  EXPECT_EQ(cache_.Get(&p, &r), result::kPatchEntryExpired);
  Param unknown = param("CUSA00077");
  // A title without an entry counts as nearly expired. A cache that is not initialised answers
  // false instead, as StatesAndArguments shows.
  EXPECT_TRUE(cache_.IsNearlyExpired(&unknown));
}

TEST_F(PatchCheckCacheTest, RegistrySwitchSkipsChecksUnlessTheParameterOverrides) {
  startRegistry(root_, 1);
  FakeCheck::get().answer("CUSA00001", newerPatch());
  Result r{};
  std::memset(&r, 0xee, sizeof r);
  // A skipped check succeeds with a cleared record, runs nothing, reports no event and leaves no
  // entry, so it looks like "nothing newer" to the caller.
  EXPECT_EQ(check(param("CUSA00001"), &r), 0);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.resultCode, 0);
  EXPECT_TRUE(FakeCheck::get().runs().empty());
  EXPECT_TRUE(Events::get().all().empty());
  EXPECT_EQ(cache_.GetNumOfCacheEntry(), 0);

  // Option bit 1 checks all the same; Get obeys the switch the same way.
  EXPECT_EQ(check(param("CUSA00001", "01.00", 1u << 1), &r), 0);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(Events::get().all().size(), 1u);
  Param plain = param("CUSA00001");
  Param forced = param("CUSA00001", "01.00", 1u << 1);
  // The entry with status 1 is there by now, yet without the option bit the switch hides it.
  EXPECT_EQ(cache_.Get(&plain, &r), 0);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(cache_.Get(&forced, &r), 0);
  EXPECT_EQ(r.status, 1u);
}

TEST_F(PatchCheckCacheTest, PositiveResultsWithTheDispatchBitBecomeOnePatchTask) {
  FakeAnswer none;
  FakeCheck::get().answer("CUSA00001", newerPatch());
  FakeCheck::get().answer("CUSA00002", none);
  struct Case {
    const char* title;
    uint32_t options;
    size_t tasks;
  };
  // Each row leaves out one condition until the last one meets both: a newer patch and option bit
  // 2. The number of tasks is the running total, not the count per row.
  const Case cases[] = {
      {"CUSA00001", 0, 0},       // no dispatch bit
      {"CUSA00002", 1u << 2, 0},  // nothing newer
      {"CUSA00001", 1u << 2, 1},
  };
  Result r{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_EQ(check(param(c.title, "01.01", c.options), &r), 0);
    EXPECT_EQ(tasks_.tasks.size(), c.tasks);
  }
  const auto& task = tasks_.tasks.at(0);
  EXPECT_EQ(task.subtype, yra::task_param::kSubGamePatch);
  EXPECT_EQ(task.titleId, "CUSA00001");
  EXPECT_EQ(task.title, "A Title");
  EXPECT_EQ(task.currentPatchVersion, "01.01");
  EXPECT_EQ(task.downloadPatchVersion, "01.03");
  // Both packages travel in one task as its items, in the order of the package records.
  ASSERT_EQ(task.items.size(), 2u);
  EXPECT_EQ(task.items[0].url, "https://cdn.example/p0102.json");
  EXPECT_EQ(task.items[1].size, 2000u);

  // A cancelled check hands nothing over.
  FakeAnswer held = newerPatch();
  held.hold = true;
  FakeCheck::get().answer("CUSA00003", held);
  PatchChecker checker(FakeCheck::api());
  Param p = param("CUSA00003", "01.01", 1u << 2);
  int32_t code = -1;
  std::thread t([&] { code = cache_.Check(checker, &p, &r); });
  // The loop above has made three runs, so the held one is the fourth.
  ASSERT_TRUE(FakeCheck::get().waitRunning(4));
  EXPECT_EQ(checker.Cancel(), 0);
  t.join();
  // The cache's call itself succeeds. The cancel travels in the record, the event and the stored
  // entry, just like a failed version check does.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(r.resultCode, result::kCancelled);
  EXPECT_EQ(Events::get().all().back().result, result::kCancelled);
  PatchCheckCache::PatchCheckCacheEntry e{};
  ASSERT_EQ(cache_.find("CUSA00003", &e), 0);
  EXPECT_EQ(e.result, result::kCancelled);
  EXPECT_EQ(tasks_.tasks.size(), 1u);
}

TEST_F(PatchCheckCacheTest, StatesAndArguments) {
  // Never initialised, so each operation below is refused before it looks at its arguments or at
  // the missing dispatcher. IsNearlyExpired() has no room for an error code and answers false.
  PatchCheckCache idle(nullptr, &Events::sink, FakeCheck::api());
  Param p = param("CUSA00001");
  Result r{};
  PatchChecker checker(FakeCheck::api());
  EXPECT_EQ(idle.Check(checker, &p, &r), result::kNotParsed);
  EXPECT_EQ(idle.Get(&p, &r), result::kNotParsed);
  EXPECT_EQ(idle.Update("CUSA00001", &r), result::kNotParsed);
  EXPECT_EQ(idle.Clear("CUSA00001"), result::kNotParsed);
  EXPECT_EQ(idle.RequestCheck(&p), result::kNotParsed);
  EXPECT_EQ(idle.Finalize(), result::kNotParsed);
  EXPECT_FALSE(idle.IsNearlyExpired(&p));
  EXPECT_EQ(cache_.Initialize(), result::kNotParsed);
  EXPECT_EQ(cache_.Check(checker, nullptr, &r), result::kInvalidArgument);
  EXPECT_EQ(cache_.Check(&checker, &p, nullptr), result::kInvalidArgument);
  EXPECT_EQ(cache_.Get(nullptr, &r), result::kInvalidArgument);
  EXPECT_EQ(cache_.Clear(nullptr), result::kInvalidArgument);
  EXPECT_EQ(cache_.RequestCheck(nullptr), result::kInvalidArgument);
  EXPECT_EQ(cache_.find(nullptr, nullptr), result::kInvalidArgument);
  // A checker the cache did not make is refused.
  class Foreign : public PatchCheckerPort {
    int32_t GetTaskFacts(PatchTaskFacts*) override { return 0; }
    int32_t GetIconUrl(std::string*) override { return 0; }
    int32_t GetPackageInfo(int32_t, TejUpsrvUpdateCheckGameUpdatePackageInfo*) override { return 0; }
    int32_t Cancel() override { return 0; }
  } foreign;
  EXPECT_EQ(cache_.Check(&foreign, &p, &r), result::kInvalidArgument);
  std::unique_ptr<PatchCheckerPort> made = cache_.NewChecker();
  FakeCheck::get().answer("CUSA00001", newerPatch());
  // The same overload accepts a checker that came from NewChecker(), so the refusal above concerns
  // the kind of checker and not the call.
  EXPECT_EQ(cache_.Check(made.get(), &p, &r), 0);
  EXPECT_EQ(r.status, 1u);
}

// Operations of the cache's classes that nothing in the service calls: their fixed answers.
TEST_F(PatchCheckCacheTest, UncalledOperationsGiveTheirFixedAnswers) {
  std::string title = "CUSA09999";
  EXPECT_EQ(PatchCheckCacheUpdateThread::getCurrentTitleId(title), 0);
  EXPECT_EQ(title, "CUSA09999");

  Param out;
  // The fill shows that the call writes the whole record: the comparison below covers each byte of
  // it, not just the fields.
  memset(&out, 0x5a, sizeof out);
  EXPECT_EQ(PatchCheckCacheUpdateThread::getGameUpdateParam("", &out), result::kInvalidArgument);
  EXPECT_EQ(PatchCheckCacheUpdateThread::getGameUpdateParam("CUSA00001", nullptr), result::kInvalidArgument);
  ASSERT_EQ(PatchCheckCacheUpdateThread::getGameUpdateParam("CUSA00001", &out), 0);
  Param expected{};
  expected.byServiceTrigger = 1;  // the title id is not copied
  EXPECT_EQ(memcmp(&out, &expected, sizeof out), 0);

  EXPECT_TRUE(PatchCheckCache::hasSignupUser());

  // The diagnostic dumps write nothing, whatever they are given.
  const Param p = param("CUSA00001");
  Result r{};
  r.status = 1;
  PatchCheckCache::PatchCheckCacheEntry entry{};
  memcpy(entry.titleId, "CUSA00001", 10);
  PatchChecker checker(FakeCheck::api());
  PatchCheckThread worker;
  {
    // Both streams are captured at the descriptor level, so output written past the C++ streams
    // would be seen too.
    host::OutputCapture out(STDOUT_FILENO);
    host::OutputCapture err(STDERR_FILENO);
    checker.print(p);
    checker.print(r);
    cache_.print(entry);
    cache_.print(r);
    worker.print(p);
    worker.DumpQueue();
    EXPECT_EQ(out.contents(), "");
    EXPECT_EQ(err.contents(), "");
  }
}

TEST(PatchCheckCacheVersionText, ConvertAppVersion) {
  struct Case {
    const char* text;
    size_t max;
    int32_t code;
    uint32_t value;
  };
  // The digits are read as one decimal number without the dots: "01.05" gives 105 and "1.2.3"
  // gives 123. The second value is the size of the field, and the text must end within it. "01.05"
  // takes six bytes with its terminator and just fits, while "010203" in six and "12" in two have
  // no room for one.
  const Case cases[] = {
      {"01.05", 6, 0, 105}, {"1.00", 6, 0, 100}, {"1.2.3", 6, 0, 123}, {"", 6, 0, 0},
      {"010203", 6, result::kBadParam, 0}, {"0102030", 6, result::kBadParam, 0}, {"12", 2, result::kBadParam, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t v = 0;
    EXPECT_EQ(PatchCheckCache::convertAppVersion(c.text, c.max, &v), c.code);
    if (c.code == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// ---- the threads ------------------------------------------------------------------

class PatchCheckThreadTest : public PatchCheckCacheTest {};

TEST_F(PatchCheckThreadTest, QueueKeepsOrderOneEntryPerTitleAndAtMost64) {
  PatchCheckThread worker;  // never started: the test takes the requests itself
  ASSERT_EQ(worker.Initialize(&cache_), 0);
  EXPECT_EQ(worker.Initialize(&cache_), result::kNotParsed);

  Param a = param("CUSA00001", "01.00");
  a.cacheMode = 2;  // cache only: still runs as a fresh check
  Param b = param("CUSA00002");
  Param a2 = param("CUSA00001", "01.07");
  // The third request is for a title that is already queued. It is answered with 0 but adds
  // nothing, and its version 01.07 is dropped.
  for (const Param* p : {&a, &b, &a2}) EXPECT_EQ(worker.RequestCheck(p), 0);
  EXPECT_EQ(worker.queued(), 2u);

  Param got{};
  ASSERT_EQ(worker.GetRequest(&got), 0);
  EXPECT_STREQ(got.titleId, "CUSA00001");
  EXPECT_STREQ(got.appVersion, "01.00");  // the queued request kept its contents
  EXPECT_EQ(got.byServiceTrigger, 0);
  // Mode 2 and the service trigger have both been put back to 0 on the way into the queue, so the
  // worker makes a real check and does not just read the cache.
  EXPECT_EQ(got.cacheMode, 0u);
  ASSERT_EQ(worker.GetRequest(&got), 0);
  EXPECT_STREQ(got.titleId, "CUSA00002");
  EXPECT_EQ(worker.queued(), 0u);

  // 64 distinct titles fill the queue; the 65th is refused until one is taken.
  for (int i = 0; i < 64; ++i) {
    // Gives CUSA110000 to CUSA110063, so none of these titles meets another in the one-per-title
    // rule.
    Param p = param(("CUSA1" + std::to_string(10000 + i)).c_str());
    ASSERT_EQ(worker.RequestCheck(&p), 0) << i;
  }
  Param extra = param("CUSA00999");
  Param again = param("CUSA110005");
  EXPECT_EQ(worker.RequestCheck(&extra), result::kPatchQueueFull);
  // The look for a queued title comes before the look for a free place: a duplicate gets 0 even
  // while the queue is full.
  EXPECT_EQ(worker.RequestCheck(&again), 0);  // already queued
  EXPECT_EQ(worker.queued(), 64u);
  ASSERT_EQ(worker.GetRequest(&got), 0);
  EXPECT_STREQ(got.titleId, "CUSA110000");
  EXPECT_EQ(worker.RequestCheck(&extra), 0);
  EXPECT_EQ(worker.queued(), 64u);

  EXPECT_EQ(worker.GetRequest(nullptr), result::kInvalidArgument);
  EXPECT_EQ(worker.Finalize(), 0);
  EXPECT_EQ(worker.queued(), 0u);
  EXPECT_EQ(worker.Finalize(), result::kNotParsed);
}

TEST_F(PatchCheckThreadTest, WorkerRunsQueuedChecksInOrderThroughTheCache) {
  FakeAnswer held = newerPatch();
  held.hold = true;
  FakeCheck::get().answer("CUSA00001", held);
  FakeCheck::get().answer("CUSA00002", newerPatch());

  // The first check holds the worker while A, B and A again are queued.
  FakeAnswer hold3 = newerPatch();
  hold3.hold = true;
  FakeCheck::get().answer("CUSA00003", hold3);
  Param first = param("CUSA00003");
  ASSERT_EQ(cache_.RequestCheck(&first), 0);
  ASSERT_TRUE(FakeCheck::get().waitRunning(1));
  Param a = param("CUSA00001", "01.00", 1u << 2);
  a.cacheMode = 2;
  Param b = param("CUSA00002");
  // The worker is still held on CUSA00003, so both requests for CUSA00001 meet in the queue and
  // the second is dropped. Without the hold the worker might take the first one early, and the
  // second would run as a check of its own.
  for (const Param* p : {&a, &b, &a}) EXPECT_EQ(cache_.RequestCheck(p), 0);
  FakeCheck::get().release();
  ASSERT_TRUE(Events::get().waitCount(3));

  EXPECT_EQ(FakeCheck::get().runs(), (std::vector<std::string>{"CUSA00003", "CUSA00001", "CUSA00002"}));
  const auto events = Events::get().all();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].gameUpdateParam.cacheMode, 0u);
  EXPECT_EQ(events[1].gameUpdateParam.byServiceTrigger, 0);
  // The entry and the hand-over follow the event on the worker.
  EXPECT_TRUE(eventually([&] { return cache_.GetNumOfCacheEntry() == 3; }));
  // Ends the worker before the tasks are counted, since the hand-over to the dispatcher follows
  // the event that the test waited for.
  cache_.Finalize();
  EXPECT_EQ(tasks_.tasks.size(), 1u);  // A asked for a download
  EXPECT_EQ(FakeCheck::get().openContexts(), 0);
}

TEST_F(PatchCheckThreadTest, CancelEndsAnIdleWorkerAndStopDropsPendingRequests) {
  // Idle: cancelled while waiting on an empty queue, it runs nothing.
  {
    PatchCheckThread worker;
    ASSERT_EQ(worker.Initialize(&cache_), 0);
    ASSERT_EQ(worker.Start(), 0);
    worker.Cancel();
    worker.Join();
    // The cancel outlasts the thread: even calls made directly from here are refused, though the
    // worker is not yet finalised.
    EXPECT_TRUE(worker.IsCanceled());
    Param got{};
    EXPECT_EQ(worker.GetRequest(&got), result::kCancelled);
    Result r{};
    EXPECT_EQ(worker.Check(param("CUSA00001"), &r), result::kCancelled);
    worker.Finalize();
  }
  EXPECT_TRUE(FakeCheck::get().runs().empty());

  // Busy: the check in flight is aborted, reported and kept with the cancel code; the
  // requests behind it never run.
  FakeAnswer held = newerPatch();
  held.hold = true;
  FakeCheck::get().answer("CUSA00001", held);
  PatchCheckThread worker;
  ASSERT_EQ(worker.Initialize(&cache_), 0);
  ASSERT_EQ(worker.Start(), 0);
  // These go to the local worker and not to the one inside the cache, which has no requests and
  // stays out of the way.
  for (const char* t : {"CUSA00001", "CUSA00002", "CUSA00003"}) {
    Param p = param(t);
    ASSERT_EQ(worker.RequestCheck(&p), 0);
  }
  ASSERT_TRUE(FakeCheck::get().waitRunning(1));
  worker.Cancel();
  worker.Join();
  EXPECT_EQ(FakeCheck::get().runs(), std::vector<std::string>{"CUSA00001"});
  EXPECT_EQ(FakeCheck::get().aborts(), 1);
  const auto events = Events::get().all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, result::kCancelled);
  PatchCheckCache::PatchCheckCacheEntry e{};
  ASSERT_EQ(cache_.find("CUSA00001", &e), 0);
  EXPECT_EQ(e.result, result::kCancelled);
  EXPECT_EQ(cache_.find("CUSA00002", &e), result::kCacheEmpty);
  // The request in flight had left the queue when it was taken. A cancel leaves the other two
  // where they are, and Finalize() is what drops them.
  EXPECT_EQ(worker.queued(), 2u);
  EXPECT_EQ(worker.Finalize(), 0);
  EXPECT_EQ(worker.queued(), 0u);
}

TEST_F(PatchCheckThreadTest, FinalizeStopsABusyCacheWithRequestsPending) {
  FakeAnswer held = newerPatch();
  held.hold = true;
  FakeCheck::get().answer("CUSA00001", held);
  for (const char* t : {"CUSA00001", "CUSA00002"}) {
    Param p = param(t);
    ASSERT_EQ(cache_.RequestCheck(&p), 0);
  }
  ASSERT_TRUE(FakeCheck::get().waitRunning(1));
  // Called while a check is held and nobody releases it: Finalize() has to abort the running check
  // itself or it would wait for ever.
  EXPECT_EQ(cache_.Finalize(), 0);
  EXPECT_EQ(FakeCheck::get().runs(), std::vector<std::string>{"CUSA00001"});
  ASSERT_EQ(Events::get().all().size(), 1u);
  EXPECT_EQ(Events::get().all()[0].result, result::kCancelled);
  EXPECT_EQ(FakeCheck::get().openContexts(), 0);
  Param p = param("CUSA00003");
  EXPECT_EQ(cache_.RequestCheck(&p), result::kNotParsed);
  ASSERT_EQ(cache_.Initialize(), 0);  // and it starts again
}

TEST_F(PatchCheckThreadTest, KernelThreadNames) {
  char name[32];
  ASSERT_NE(cache_.worker(), nullptr);
  ASSERT_NE(cache_.periodic(), nullptr);
  // The kernel keeps 19 characters of a thread name. "PatchChecker::Thread" has 20 and loses its
  // last letter, while "CacheUpdate::Thread" has exactly 19 and stays whole. The object's own name
  // below is not cut.
  EXPECT_STREQ(tejPthreadGetKernelName(cache_.worker()->thread(), name, sizeof name), "PatchChecker::Threa");
  EXPECT_STREQ(tejPthreadGetKernelName(cache_.periodic()->thread(), name, sizeof name), "CacheUpdate::Thread");
  EXPECT_EQ(cache_.worker()->name(), "PatchChecker::Thread");
}

TEST_F(PatchCheckThreadTest, PeriodicThreadReChecksEntriesAboutToExpire) {
  FakeCheck::get().answer("CUSA00001", newerPatch());
  Result r{};
  ASSERT_EQ(check(param("CUSA00001", "01.00", 1u << 2), &r), 0);
  ASSERT_EQ(tasks_.tasks.size(), 1u);
  PatchCheckCache::PatchCheckCacheEntry before{};
  ASSERT_EQ(cache_.find("CUSA00001", &before), 0);
  PatchCheckCacheUpdateThread* periodic = cache_.periodic();

  // Ten quiet minutes: ten wakes, nothing checked, nothing changed.
  for (uint64_t i = 1; i <= 10; ++i) {
    host::clock::advanceUs(60ull * 1000000);
    // Wait for each wake before moving the clock on; otherwise one wake could cover several
    // minutes and the count would come out short.
    ASSERT_TRUE(eventually([&] { return periodic->wakes() >= i; })) << i;
  }
  EXPECT_EQ(periodic->wakes(), 10u);
  EXPECT_EQ(FakeCheck::get().runs().size(), 1u);
  PatchCheckCache::PatchCheckCacheEntry after{};
  ASSERT_EQ(cache_.find("CUSA00001", &after), 0);
  EXPECT_EQ(after.checkTime, before.checkTime);

  // With 300 s left the entry is still fresh; a minute later it is checked again, once,
  // without a second download.
  host::clock::advanceUs((86100ull - 600) * 1000000);
  // Ten minutes had passed before this jump, so the entry is now 86100 s old with exactly 300 s
  // left. The long jump brings one wake, the eleventh, and not one for each minute skipped.
  ASSERT_TRUE(eventually([&] { return periodic->wakes() >= 11; }));
  EXPECT_EQ(FakeCheck::get().runs().size(), 1u);
  // Age 86160 s with 240 s left, so the twelfth wake checks the title again.
  host::clock::advanceUs(60ull * 1000000);
  ASSERT_TRUE(Events::get().waitCount(2));
  const auto events = Events::get().all();
  // The first check asked for a download through option bit 2. The periodic thread repeats the
  // kept parameter without that bit, or each renewal would start the same download again.
  EXPECT_EQ(events[1].gameUpdateParam.optionFlags & (1u << 2), 0u);
  EXPECT_EQ(tasks_.tasks.size(), 1u);
  // The entry is stored after the event, so the test waits for the newer time before it moves the
  // clock on. Otherwise the next wake might still find the old entry and check once more.
  ASSERT_TRUE(eventually([&] {
    PatchCheckCache::PatchCheckCacheEntry e{};
    return cache_.find("CUSA00001", &e) == 0 && e.checkTime > before.checkTime;
  }));
  host::clock::advanceUs(60ull * 1000000);
  // The thirteenth wake finds an entry one minute old and leaves it alone, so the number of runs
  // stays at two.
  ASSERT_TRUE(eventually([&] { return periodic->wakes() >= 13; }));
  EXPECT_EQ(FakeCheck::get().runs().size(), 2u);

  // A cancel ends the wait at once: the clock stands still while the cache stops.
  EXPECT_EQ(cache_.Finalize(), 0);
}

TEST_F(PatchCheckThreadTest, WaitEndsOnTheDeadlineOrTheCancel) {
  PatchCheckCacheUpdateThread t;
  EXPECT_EQ(t.CheckExpiredCache(), result::kNoProcessor);
  // Initialised but never started as a thread: the test calls CheckExpiredCache() and Wait()
  // itself.
  ASSERT_EQ(t.Initialize(&cache_), 0);
  EXPECT_EQ(t.Initialize(&cache_), result::kNotParsed);
  EXPECT_EQ(t.CheckExpiredCache(), 0);
  int32_t code = -1;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    code = t.Wait(5);
    done = true;
  });
  // The waiter and the cache's periodic thread (due a period after the cache started)
  // wait on the clock: the waiter ends exactly at its deadline, not a microsecond early.
  ASSERT_TRUE(host::clock::waitForSleepers(2));
  // One microsecond short of the five seconds. Two sleepers after this step mean that the waiter
  // went back to sleep, and the cache's own thread, due after a minute, is not disturbed either.
  host::clock::advanceUs(5'000'000 - 1);
  ASSERT_TRUE(host::clock::waitForSleepers(2)) << "woke before its deadline";
  EXPECT_FALSE(done);
  host::clock::advanceUs(1);
  waiter.join();
  EXPECT_EQ(code, 0);
  // The clock stands still, so an hour's wait can end only through the cancel. The cancel may come
  // before the wait begins or during it, and both must give the same code.
  std::thread cancelled([&] { code = t.Wait(3600); });
  t.Cancel();
  cancelled.join();
  EXPECT_EQ(code, result::kCancelled);
  EXPECT_EQ(t.Finalize(), 0);
}

// ---- through the service's interface ----------------------------------------------

void onServiceEvent(const TejUpsrvUpdateCheckCallbackEvent* event, void*) { Events::sink(event); }

// Starts the service core on a task manager with the real cache, which reports through
// the service's callback and runs the fake check, and registers the event callback.
void startService(std::function<std::unique_ptr<tej::Updater::Update::TaskManagerPort>()> makeTaskManager) {
  tej::Updater::UpsrvEnvironment env;
  env.makeTaskManager = std::move(makeTaskManager);
  env.makePatchCheckCache = [](UpdateTaskDispatcher* d) -> std::unique_ptr<PatchCheckCachePort> {
    // The second argument is where the cache reports its events, whatever the function's name
    // suggests: it takes the place that Events::sink has in the fixtures above.
    return std::make_unique<PatchCheckCache>(d, &_tejUpsrvUpdateCheckUnregisterCallbackInt, FakeCheck::api());
  };
  // Must come before the initialisation, which builds the task manager and the cache through these
  // functions.
  tej::Updater::UpsrvCore::SetEnvironment(std::move(env));
  ASSERT_EQ(tejUpsrvInitializeInt(nullptr), 0);
  int32_t id = 0;
  ASSERT_EQ(tejUpsrvUpdateCheckRegisterCallbackInt(&onServiceEvent, nullptr, &id), 0);
}

void stopService() {
  // A held run has to be let go before the service stops. Afterwards the order is that of the
  // start reversed: callback, service, environment.
  FakeCheck::get().release();
  // 1 is the id that the first registration after a start receives; startService() makes that one
  // and does not hand its id on.
  EXPECT_EQ(tejUpsrvUpdateCheckUnregisterCallbackInt(1), 0);
  EXPECT_EQ(tejUpsrvTerminateInt(), 0);
  // Drops the test's factories, which may point into a fixture about to be destroyed.
  tej::Updater::UpsrvCore::SetEnvironment({});
}

class UpsrvTitlePatchTest : public PatchCheckBase {
 protected:
  void SetUp() override {
    PatchCheckBase::SetUp();
    startService([this] {
      auto m = std::make_unique<FakeTaskManager>();
      // The service owns the task manager; this plain pointer is good only until stopService().
      tasks_ = m.get();
      return m;
    });
    ASSERT_EQ(tejUpsrvUpdateCheckCreateHandlerInt(&handle_), 0);
  }
  void TearDown() override {
    // The handle goes before the service that made it.
    EXPECT_EQ(tejUpsrvUpdateCheckDestroyHandlerInt(handle_), 0);
    stopService();
    PatchCheckBase::TearDown();
  }
  int32_t checkGame(Param p, uint32_t mode, Result* r) {
    p.cacheMode = mode;
    return tejUpsrvUpdateCheckDoCheckGameInt(handle_, &p, r);
  }

  FakeTaskManager* tasks_ = nullptr;
  TejUpsrvUpdateCheckHandle handle_ = nullptr;
};

TEST_F(UpsrvTitlePatchTest, CacheModesEventsAndTheDownloadHandOver) {
  FakeCheck::get().answer("CUSA00001", newerPatch());
  Result r{};
  // Mode 0: a fresh check, reported, kept, handed to the dispatcher.
  ASSERT_EQ(checkGame(param("CUSA00001", "01.01", 1u << 2), 0, &r), 0);
  EXPECT_EQ(r.status, 1u);
  ASSERT_EQ(Events::get().all().size(), 1u);
  EXPECT_EQ(Events::get().all()[0].type, TEJ_UPSRV_EVENT_TITLE_CHECK_DONE);
  TejUpsrvUpdateCheckGameUpdatePackageInfo info{};
  ASSERT_EQ(tejUpsrvUpdateCheckGetPackageInfoInt(handle_, 1, &info), 0);
  EXPECT_STREQ(info.manifestUrl, "https://cdn.example/p0103.json");
  ASSERT_NE(tasks_, nullptr);
  EXPECT_EQ(tasks_->tasks.size(), 1u);

  struct Case {
    const char* name;
    const char* installed;
    uint32_t mode;
    int32_t code;
    uint32_t status;
    size_t runs;  // version checks so far
  };
  // The rows build on each other and must keep their order. The first two are answered from the
  // entry of the check above, the third removes it, the fourth finds nothing, the fifth has to
  // check again and so raises the runs to 2. The last is refused without a run.
  const Case cases[] = {
      {"cache only, newer installed", "01.03", 2, 0, 0, 1},
      {"cache first, entry present", "01.01", 1, 0, 1, 1},
      {"clear", "01.01", 3, 0, 0, 1},
      {"cache only, cleared", "01.01", 2, result::kCacheEmpty, 0, 1},
      {"cache first, no entry", "01.01", 1, 0, 1, 2},
      {"bad mode", "01.01", 5, result::kBadParam, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkGame(param("CUSA00001", c.installed), c.mode, &r), c.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(FakeCheck::get().runs().size(), c.runs);
  }
  // One event for the check above and one for the fifth row: answers from the cache are not
  // reported.
  EXPECT_EQ(Events::get().all().size(), 2u);

  // An asynchronous request runs on the worker and reports the same way.
  FakeCheck::get().answer("CUSA00002", newerPatch());
  Param later = param("CUSA00002");
  ASSERT_EQ(tejUpsrvUpdateCheckRequestCheckGameInt(&later), 0);
  ASSERT_TRUE(Events::get().waitCount(3));
  EXPECT_STREQ(Events::get().all()[2].gameUpdateParam.titleId, "CUSA00002");
}

TEST_F(UpsrvTitlePatchTest, CancelThroughTheHandleAbortsTheCheck) {
  FakeAnswer held = newerPatch();
  held.hold = true;
  FakeCheck::get().answer("CUSA00001", held);
  Result r{};
  int32_t code = -1;
  std::thread t([&] { code = checkGame(param("CUSA00001", "01.01", 1u << 2), 0, &r); });
  ASSERT_TRUE(FakeCheck::get().waitRunning(1));
  EXPECT_EQ(tejUpsrvUpdateCheckCancelInt(handle_), 0);
  t.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(r.resultCode, result::kCancelled);
  ASSERT_EQ(Events::get().all().size(), 1u);
  EXPECT_EQ(Events::get().all()[0].result, result::kCancelled);
  EXPECT_EQ(tasks_->tasks.size(), 0u);
  // A cancelled handle stays cancelled and answers with a code of its own, unlike the cancelled
  // check, which returned 0 with the cancel in its record.
  EXPECT_EQ(checkGame(param("CUSA00001"), 0, &r), result::kHandleCancelled);
}

// ---- the daily road in the process ------------------------------------------------

class MallocAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override { return std::malloc(size); }
  void deallocate(void* p, void*) override { std::free(p); }
};

// The database's last-access text of a moment the given number of days ago.
std::string daysAgo(int32_t days) {
  TejRtcTick now = 0;
  EXPECT_EQ(tejRtcGetCurrentTick(&now), 0);
  // Works in place with a negative number of days, on the clock the fixture has set to manual.
  EXPECT_EQ(tejRtcTickAddDays(&now, &now, -days), 0);
  TejRtcDateTime dt{};
  EXPECT_EQ(tejRtcSetTick(&dt, &now), 0);
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.000", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                dt.second);
  return text;
}

// The daily trigger's title-patch checks through the real service core, cache, task
// dispatcher, task manager and transfer engine on a temporary root; only the version
// check's answers and the main processor's boot request are stand-ins.
class TitlePatchRoadTest : public PatchCheckBase {
 protected:
  // Nothing mounted: "/user" is a writable folder of the root, as under the disk hold.
  TitlePatchRoadTest() : PatchCheckBase(false) {}
  void SetUp() override {
    PatchCheckBase::SetUp();
    // A function-local static runs this once for the whole process, however many tests use the
    // fixture.
    static bool net = [] {
      tejNetInit();
      tejSslGlobalInit();
      return true;
    }();
    (void)net;
    // Replaces the registry that the base fixture has just written, now with the automatic
    // download switched on. The last argument must match the unmounted root, or the file would go
    // to a partition path instead.
    startRegistry(root_, 0,
                  {oxa::settings::Entry::integer(tej::Updater::kRegKeyAutoDownload, 1),
                   oxa::settings::Entry::integer(TEJ_KERNEL_REG_KEY_SW_VERSION, 1)},
                  false);
    jsonParam_.allocator = &allocator_;
    jsonParam_.fileBufferSize = 512;
    ASSERT_EQ(json_.initialize(&jsonParam_), 0);
    // One title played two weeks ago, one a year ago.
    ASSERT_TRUE(root_.writeFile("/user/system/updater/oxa/appdb.json",
                                "[{\"TITLE_ID\": \"CUSA00001\", \"CONTENT_ID\": \"UP0001-CUSA00001_00-0000000000000000\", "
                                "\"TITLE\": \"Recent\", \"APP_VER\": \"01.01\", \"LAST_ACCESS_TIME\": \"" +
                                    daysAgo(14) +
                                    "\"},\n{\"TITLE_ID\": \"CUSA00002\", \"CONTENT_ID\": "
                                    "\"UP0001-CUSA00002_00-0000000000000000\", \"TITLE\": \"Old\", \"APP_VER\": \"01.01\", "
                                    "\"LAST_ACCESS_TIME\": \"" +
                                    daysAgo(365) + "\"}]"));
    std::filesystem::create_directories(host::map("/user/zovi/task"));
    std::filesystem::create_directories(host::map("/update"));
    // The heap belongs to the process and is created only by the first test that needs it.
    if (yra::YraHeap::getSize() == 0) {
      ASSERT_GE(yra::YraHeap::init(yra::YraHeap::kDefaultSize, yra::YraHeap::kName), 0);
    }
    ASSERT_GE(yra::YraParamBase::init(), 0);
    tej::Updater::Update::TaskManager::s_workdir = "/update/";
    const TejZoviInitParam engine{0, 0};
    // The working folders, the heap and the transfer engine come before the service, since its
    // task manager is the real one here. TearDown() stops the service before the engine.
    ASSERT_EQ(tejZoviInit(&engine), 0);

    startService([] { return std::make_unique<tej::Updater::Update::TaskManager>(); });
  }
  void TearDown() override {
    stopService();
    tejZoviTerm();
    json_.terminate();
    PatchCheckBase::TearDown();
  }

  MallocAllocator allocator_;
  tej::Json::InitParameter jsonParam_;
  tej::Json::Initializer json_;
  updater_test::BootRecorder boots_;
};

TEST_F(TitlePatchRoadTest, DailyCheckOfRecentTitlesWakesOncePerNewPatch) {
  FakeAnswer absent;
  absent.result.flags = kTejGameUpdateFlagFileAbsent | kTejGameUpdateFlagAbsentOrMandatory;
  struct Case {
    const char* name;
    FakeAnswer answer;
    uint32_t status;
    size_t wakes;  // boot requests so far
  };
  const Case cases[] = {
      {"no version file", absent, 0, 0},
      {"newer patch", newerPatch(), 1, 1},
      {"the same patch again", newerPatch(), 1, 1},
  };
  size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCheck::get().answer("CUSA00001", c.answer);
    // A newer patch waits for the old title as well, so a check of it by mistake would show up as
    // an extra event and run.
    FakeCheck::get().answer("CUSA00002", newerPatch());
    // A new trigger in each round, so the missing wake in the third round does not rest on this
    // object's own fields.
    tej::Updater::Scheduler::UpdateTrigger trigger;
    EXPECT_EQ(trigger.checkGamePatchForRecentlyPlayedGame(tej::Updater::Scheduler::kTriggerDaily), 0);
    // One type-3 event, for the recent title only.
    ASSERT_EQ(Events::get().all().size(), ++events);
    const TejUpsrvUpdateCheckCallbackEvent e = Events::get().all().back();
    EXPECT_EQ(e.type, TEJ_UPSRV_EVENT_TITLE_CHECK_DONE);
    EXPECT_EQ(e.result, 0);
    EXPECT_STREQ(e.gameUpdateParam.titleId, "CUSA00001");
    EXPECT_EQ(e.gameUpdateResult.status, c.status);
    const auto boots = boots_.requests();
    // The total so far: the second round adds one request, and the third finds the same patch
    // again and adds none.
    ASSERT_EQ(boots.size(), c.wakes);
    for (const auto& b : boots) {
      EXPECT_EQ(b.first, 1);
      EXPECT_EQ(b.second, 8);
    }
  }
  EXPECT_EQ(FakeCheck::get().runs(), (std::vector<std::string>{"CUSA00001", "CUSA00001", "CUSA00001"}));
}

}  // namespace
