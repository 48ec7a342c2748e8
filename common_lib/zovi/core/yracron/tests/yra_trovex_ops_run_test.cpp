// The task manager's progressive-install operations against installs the engine runs:
// the stored task is restored by the engine, a worker runs the real progressive-install
// action over a file source, and the source's reads stop at a gate so that the install
// stands still mid-way while the operations read and change it; time is the driven clock
// where estimates depend on it. Also the creation of a progressive-install task from a
// finished game download and the start of a stored task the engine does not hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "trovex_install.h"
#include "yra/yra_errors.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_transfer_actions.h"
#include "yra/yra_trovex_ut.h"
#include "yra/yra_ut.h"
#include "yra/yra_xml.h"
#include "zovi_test_env.h"

namespace res = yra::result;
namespace key = yra::param_key;
namespace tp = yra::task_param;
using trovex_install::faults;
using trovex_install::Install;
using trovex_install::kBlock;
using yra::YraTaskManager;
using yra::YraTaskTrovex;
using yra::YraTrovexLocusList;

namespace {

constexpr int32_t kTask = 0x51;
constexpr const char* kTitle = "ABCD12345";
constexpr const char* kContent = "UP0001-ABCD12345_00-0123456789ABCDEF";
constexpr const char* kLive = "/user/data/tej_coredumps/live.xml";
constexpr const char* kStored = "/user/data/tej_coredumps/stored.xml";
constexpr uint64_t kAll = 18 * kBlock;  // the image in whole blocks, the short last one included

// Engine lists live on the engine heap, which exists once a test has started it.
yra::YraTrovexChunkIdList everyChunk() { return {0, 1, 2, 3, 4, 5}; }

class TrovexOpsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shutdown request lives for the process: after an engine stop in the same run
    // workers end at once.
    if (yra::YraUT::isShutdownRequested()) GTEST_SKIP() << "the engine was stopped earlier in this process";
    ASSERT_TRUE(zovi_test::startJson());
    yra::YraXml::init();
    faults().reset();
    yra::setActMaker(&yra::makeTransferAct);
    ownApps_ = yra::YraAppUT::Initialize() == 0;
    root.write("/user/data/tej_coredumps/.keep", "");
  }
  void TearDown() override {
    faults().release();
    host::clock::setManual(false);
    YraTaskManager::shutdown();
    yra::setActMaker(nullptr);
    yra::YraActTrovex::setSourceReaderMaker(nullptr);
    yra::YraAppUT::RemoveLaunchedApplication(kTitle);
    if (ownApps_) yra::YraAppUT::Terminate();
  }
  static void startEngine() {
    ASSERT_EQ(YraTaskManager::initialize(false), 0);
    ASSERT_EQ(YraTaskManager::startup(), 0);
  }
  // A finished game download of the install's package as the game-package action leaves
  // it: user 7, scenario 1, language mask 5, chunk 0 present.
  static void storeFinishedDownload(int32_t id, const Install& in) {
    zovi_test::registerTask(id, tp::kDownload, tp::kSubGame, yra::task_param::kFinished);
    yra::YraParamTransaction t(id);
    ASSERT_EQ(t.open(), 0);
    t.set(key::kSourceType, tp::kSourceNetwork);
    t.set(key::kUserId, 7);
    t.set(key::kScenarioId, "1");
    t.set(key::kLanguageMask, 5ull);
    t.set(key::kChunkLoci1, YraTrovexLocusList{3, 0, 0, 0, 0, 0});
    t.set(key::kPackageCount, 1u);
    t.set(key::package(0, key::kPackageSource), in.sourceUrl.c_str());
    t.set(key::package(0, key::kPackageDestination), "/user/zovi/download/app.pkg");
    t.set(key::package(0, key::kPackageManifest), in.manifest.c_str());
    ASSERT_EQ(t.commit(), 0);
  }
  static YraTaskTrovex* task(int32_t id) {
    YraTaskTrovex* t = nullptr;
    YraTaskManager* m = YraTaskManager::getInstance();
    return m != nullptr && m->findTrovexTask(id, t) ? t : nullptr;
  }
  // Polls what the engine reports until done says so; the time limit only turns a lost
  // install into a failure instead of a hang (the clock may stand still meanwhile).
  static bool until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  static uint32_t state(int32_t id) {
    TejZoviTaskParam word = 0;
    return YraTaskManager::get_task_param(id, word) == 0 ? yra::task_param::state(word) : 99u;
  }
  // The run is over: the task is stopped and its action gone (the task reports the stop
  // just before it destroys the action, which takes its open state away).
  static bool runOver(int32_t id) {
    return state(id) == yra::task_param::kStopped && YraTaskManager::trovex_close(id) == res::kTrovexNoEstimator;
  }
  uint64_t block(const Install& in, int b) const { return in.layout.imageOffset + static_cast<uint64_t>(b) * kBlock; }
  static std::string folder(int32_t id) { return zovi_test::taskFolder(id); }
  static std::vector<int> chunkIds(const yra::YraTrovexToDoList& todo) {
    std::vector<int> ids;
    for (const TejTrovexToDo& t : todo) ids.push_back(t.chunkId);
    return ids;
  }
  static std::vector<int> storedToDo(int32_t id) {
    yra::YraTrovexToDoList todo;
    EXPECT_EQ(yra::YraParamExtraction::get(id, key::kToDoList, todo), 0);
    return chunkIds(todo);
  }
  static YraTrovexLocusList storedLoci(int32_t id, yra::YraParamKey which) {
    YraTrovexLocusList loci;
    EXPECT_EQ(yra::YraParamExtraction::get(id, which, loci), 0);
    return loci;
  }
  static YraTrovexLocusList loci(int32_t id) {
    YraTrovexLocusList out;
    EXPECT_EQ(YraTaskManager::trovex_get_locus(id, everyChunk(), out), 0);
    return out;
  }
  static std::vector<int> pending(int32_t id) {
    yra::YraTrovexToDoList todo;
    EXPECT_EQ(YraTaskManager::trovex_get_todo_list(id, todo, 100), 0);
    return chunkIds(todo);
  }
  static TejTrovexProgress progress(int32_t id, const yra::YraTrovexChunkIdList& ids) {
    TejTrovexProgress p{};
    EXPECT_EQ(YraTaskManager::trovex_get_progress(id, ids, p), 0);
    return p;
  }
  static int64_t eta(int32_t id, const yra::YraTrovexChunkIdList& ids) {
    int64_t seconds = -1;
    EXPECT_EQ(YraTaskManager::trovex_get_eta(id, ids, seconds), 0);
    return seconds;
  }

  zovi_test::Root root;
  bool ownApps_ = false;
};

}  // namespace

// While a game runs, the install is held mid-way at two points: loci, to-do lists,
// progress, estimates on the driven clock, install speed, language mask, the listing and
// both snapshot documents are read and changed through the operations; the action
// persists every change, follows the new to-do list, and tells its source the speed.
TEST_F(TrovexOpsRun, OperationsSteerAnInstallHeldMidway) {
  Install in(root, kTask);
  // A running game keeps the run alive through changes (without one a change ends it).
  ASSERT_EQ(yra::YraAppUT::AddLaunchedApplication(kTitle), 0);
  host::clock::setManual(true);
  // To-do order 0, 3, 1, 4, 2, 5 with chunk 0 present: held in chunk 1's second block.
  faults().holdAt(block(in, 4));
  startEngine();
  ASSERT_TRUE(faults().waitHeld());

  // Found by title, content id and in the listing; the open state is the action's.
  YraTaskManager& m = *YraTaskManager::getInstance();
  int32_t id = -1;
  ASSERT_EQ(YraTaskManager::trovex_find_task(kTitle, id), 0);
  EXPECT_EQ(id, kTask);
  EXPECT_EQ(m.troVexOpen(id = -1, kContent), 0);
  EXPECT_EQ(id, kTask);
  EXPECT_EQ(YraTaskManager::trovex_close(kTask), 0);
  TejZoviTrovexQueryTaskResult rows[2]{};
  uint32_t count = 0;
  ASSERT_EQ(YraTaskManager::trovex_query_task(2, rows, count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(rows[0].taskId, kTask);
  EXPECT_STREQ(rows[0].titleId, kTitle);

  // Chunk 3 is in; chunk 1 has begun (its first block is written, not yet marked).
  EXPECT_EQ(loci(kTask), (YraTrovexLocusList{3, 0, 0, 3, 0, 0}));
  EXPECT_EQ(storedLoci(kTask, key::kChunkStatus), (YraTrovexLocusList{3, 0, 0, 3, 0, 0}));
  EXPECT_EQ(storedLoci(kTask, key::kChunkLoci1), (YraTrovexLocusList{3, 0, 0, 3, 0, 0}));
  EXPECT_EQ(pending(kTask), (std::vector<int>{1, 4, 2, 5}));
  EXPECT_EQ(storedToDo(kTask), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  TejTrovexProgress p = progress(kTask, everyChunk());
  EXPECT_EQ(p.progressSize, 6 * kBlock);
  EXPECT_EQ(p.totalSize, kAll);
  p = progress(kTask, {1});
  EXPECT_EQ(p.progressSize, 0u);
  EXPECT_EQ(p.totalSize, 3 * kBlock);
  uint64_t bytes = 0;
  ASSERT_EQ(m.troVexGetTransferredSize(kTask, everyChunk(), bytes), 0);
  EXPECT_EQ(bytes, 6 * kBlock);
  ASSERT_EQ(m.troVexGetTotalSize(kTask, everyChunk(), bytes), 0);
  EXPECT_EQ(bytes, kAll);
  // No time has passed on the clock since the transfer began: no rate, no estimate.
  EXPECT_EQ(eta(kTask, {4, 2, 5}), INT64_MAX);

  // Install speed: each change reaches the action's source reader; refused and unchanged
  // values reach nothing.
  int speed = -1;
  ASSERT_EQ(YraTaskManager::trovex_get_install_speed(kTask, speed), 0);
  EXPECT_EQ(speed, 1);
  ASSERT_EQ(YraTaskManager::trovex_set_install_speed(kTask, 2), 0);
  EXPECT_EQ(faults().fullSpeedCalls.load(), 1);
  ASSERT_EQ(YraTaskManager::trovex_get_install_speed(kTask, speed), 0);
  EXPECT_EQ(speed, 2);
  EXPECT_EQ(YraTaskManager::trovex_set_install_speed(kTask, 3), res::kTrovexBadSpeed);
  ASSERT_EQ(YraTaskManager::trovex_set_install_speed(kTask, 1), 0);
  ASSERT_EQ(YraTaskManager::trovex_set_install_speed(kTask, 1), 0);
  EXPECT_EQ(faults().fullSpeedCalls.load(), 1);
  EXPECT_EQ(faults().defaultSpeedCalls.load(), 1);

  // The live document and the one rebuilt from the store agree.
  uint64_t mask = 0;
  ASSERT_EQ(YraTaskManager::trovex_get_language_mask(kTask, mask), 0);
  EXPECT_EQ(mask, ~0ull);
  ASSERT_EQ(YraTaskManager::trovex_snapshot_by_host(kTitle, kLive), 0);
  ASSERT_EQ(YraTaskManager::trovex_snapshot(kTitle, kStored), 0);
  std::string doc = root.read(kLive);
  EXPECT_NE(doc.find("<chunk id=\"3\" locus=\"3\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("<chunk id=\"1\" locus=\"0\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("language_mask=\"18446744073709551615\""), std::string::npos) << doc;
  EXPECT_NE(doc.find(">0 3 1 4 2 5<"), std::string::npos) << doc;
  EXPECT_EQ(root.read(kStored), doc);
  // By task id the state writes no document, and says so.
  EXPECT_EQ(YraTaskManager::trovex_snapshot(kTask, kLive),
            yra::YraTaskErrorCnv::convertZoviErrorToTrovexError(res::kTaskWrongState));

  // Four seconds pass; the install goes on to chunk 4's first block. Since the start it
  // moved six blocks in four seconds: 98304 bytes a second, and chunks 4, 2 and 5 (nine
  // blocks) need six seconds and the one begun.
  host::clock::advanceUs(4000000);
  faults().holdAt(block(in, 12));
  ASSERT_TRUE(faults().waitHeld());
  EXPECT_EQ(loci(kTask), (YraTrovexLocusList{3, 3, 0, 3, 0, 0}));
  EXPECT_EQ(progress(kTask, everyChunk()).progressSize, 9 * kBlock);
  EXPECT_EQ(eta(kTask, {4, 2, 5}), 7);
  EXPECT_EQ(eta(kTask, {0, 1, 3}), 0);

  // The task's progress record by content id follows the action's transfer (sampled by
  // the task's estimators, so it may trail the last block).
  TejZoviTaskProgress record{};
  ASSERT_EQ(m.getTrovexProgress(kContent, record), 0);
  EXPECT_EQ(record.totalLength, kAll);
  EXPECT_GT(record.totalTransferred, 3 * kBlock);
  EXPECT_LE(record.totalTransferred, 9 * kBlock);
  uint32_t taken = 77;
  EXPECT_EQ(YraTaskManager::trovex_request_next_chunk_by_host(kTitle, 2, taken), 0);

  // A new to-do list without chunk 4, then chunk 4 prefetched ahead of it, and a new
  // language mask joined by the system language's bit: each is stored at once, and the
  // action drops the chunk it was in and follows the new list.
  ASSERT_EQ(YraTaskManager::trovex_set_todo_list(kTask, {{5, 3, 0}, {2, 3, 0}}), 0);
  EXPECT_EQ(storedToDo(kTask), (std::vector<int>{5, 2}));
  EXPECT_EQ(pending(kTask), (std::vector<int>{5, 2}));
  ASSERT_EQ(YraTaskManager::trovex_prefetch(kTask, {4, 3}, 3), 0);  // chunk 3 is in already
  EXPECT_EQ(storedToDo(kTask), (std::vector<int>{4, 5, 2}));
  EXPECT_EQ(pending(kTask), (std::vector<int>{4, 5, 2}));
  ASSERT_EQ(YraTaskManager::trovex_set_language_mask(kTask, 3), 0);
  int32_t same = kTask;
  YraTaskManager::engineLock().Lock();
  m.updateTrovexLanguageMask(same);
  YraTaskManager::engineLock().Unlock();
  const uint64_t wideMask = 3 | yra::YraUT::getSystemLanguageBit();
  ASSERT_EQ(YraTaskManager::trovex_get_language_mask(kTask, mask), 0);
  EXPECT_EQ(mask, wideMask);
  unsigned long long storedMask = 0;
  ASSERT_EQ(yra::YraParamExtraction::get(kTask, key::kLanguageMask, storedMask), 0);
  EXPECT_EQ(storedMask, wideMask);
  faults().release();
  ASSERT_TRUE(until([&] { return pending(kTask).empty(); }));
  // Chunk 4 goes on after its first block, which was kept.
  EXPECT_EQ(in.chunkReadOrder(), (std::vector<int>{3, 1, 4, 5, 2}));
  EXPECT_EQ(faults().blocksRead.load(), in.blocks() - 3);
  EXPECT_EQ(loci(kTask), YraTrovexLocusList(6, 3));
  EXPECT_EQ(storedLoci(kTask, key::kChunkStatus), YraTrovexLocusList(6, 3));
  EXPECT_EQ(progress(kTask, everyChunk()).progressSize, kAll);
  EXPECT_EQ(eta(kTask, everyChunk()), 0);
  EXPECT_TRUE(in.identical());
  EXPECT_EQ(state(kTask), yra::task_param::kRunning);  // waiting for the game to stop

  // The game stops: the run ends, the open state goes, the stored state stays.
  host::clock::setManual(false);
  yra::YraAppUT::RemoveLaunchedApplication(kTitle);
  task(kTask)->GameStopped(kTitle);
  ASSERT_TRUE(until([&] { return runOver(kTask); }));
  YraTrovexLocusList none;
  EXPECT_EQ(YraTaskManager::trovex_get_locus(kTask, everyChunk(), none), res::kTrovexNoEstimator);
  ASSERT_EQ(YraTaskManager::trovex_snapshot(kTitle, kStored), 0);
  doc = root.read(kStored);
  EXPECT_NE(doc.find("<chunk id=\"4\" locus=\"3\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("language_mask=\"" + std::to_string(wideMask) + "\""), std::string::npos) << doc;
  EXPECT_NE(doc.find(">4 5 2<"), std::string::npos) << doc;
}

// Suspension by title stops the running action at its next block, keeps what it wrote,
// and resumption goes on from there: no block is read twice and the package ends whole.
TEST_F(TrovexOpsRun, SuspendAndResumeReachTheRunningAction) {
  Install in(root, kTask);
  faults().holdAt(block(in, 4));
  startEngine();
  ASSERT_TRUE(faults().waitHeld());
  YraTaskManager& m = *YraTaskManager::getInstance();
  ASSERT_EQ(m.troVexSuspend(kTitle), 0);
  bool flag = false;
  EXPECT_EQ(m.troVexIsSuspended(kTitle, flag), 0);
  EXPECT_TRUE(flag);
  // Let the held read finish; a read of the next block would be held here.
  faults().holdAt(block(in, 5));
  // The action stops at the next block and keeps the two blocks of chunk 1 it wrote.
  ASSERT_TRUE(until([&] { return in.bitmapSet() == 8; }));
  const uint64_t readWhileSuspended = faults().blocksRead.load();
  EXPECT_EQ(loci(kTask), (YraTrovexLocusList{3, 0, 0, 3, 0, 0}));
  EXPECT_EQ(state(kTask), yra::task_param::kRunning);
  ASSERT_EQ(m.troVexResume(kTitle), 0);
  EXPECT_EQ(m.troVexIsSuspended(kTitle, flag), 0);
  EXPECT_FALSE(flag);
  ASSERT_TRUE(faults().waitHeld());
  // Nothing was read between the suspension and the resumption but the block held then.
  EXPECT_EQ(faults().blocksRead.load(), readWhileSuspended + 1);
  faults().release();
  ASSERT_TRUE(until([&] { return runOver(kTask); }));
  TejZoviTaskParam word = 0;
  ASSERT_EQ(YraTaskManager::get_task_param(kTask, word), 0);
  EXPECT_FALSE(yra::task_param::resultNegative(word));
  EXPECT_TRUE(in.identical());
  EXPECT_EQ(in.bitmapSet(), in.blocks());
  EXPECT_EQ(in.chunkReadOrder(), (std::vector<int>{3, 1, 4, 2, 5}));
  EXPECT_EQ(faults().blocksRead.load(), in.blocks() - 3);  // no block twice
  EXPECT_EQ(storedLoci(kTask, key::kChunkStatus), YraTrovexLocusList(6, 3));
}

// With no game running, a to-do change through the operations ends the run (the
// chunk in flight keeps what it wrote); the stored list is what the next start follows.
TEST_F(TrovexOpsRun, AChangeWithoutAGameEndsTheRunAndTheNextStartFollowsIt) {
  Install in(root, kTask);
  faults().holdAt(block(in, 4));
  startEngine();
  ASSERT_TRUE(faults().waitHeld());
  ASSERT_EQ(YraTaskManager::trovex_set_todo_list(kTask, {{2, 3, 0}}), 0);
  EXPECT_EQ(storedToDo(kTask), (std::vector<int>{2}));
  faults().release();
  ASSERT_TRUE(until([&] { return runOver(kTask); }));
  TejZoviTaskParam word = 0;
  ASSERT_EQ(YraTaskManager::get_task_param(kTask, word), 0);
  EXPECT_FALSE(yra::task_param::resultNegative(word));
  EXPECT_EQ(storedLoci(kTask, key::kChunkStatus), (YraTrovexLocusList{3, 0, 0, 3, 0, 0}));
  EXPECT_EQ(in.bitmapSet(), 8u);  // chunks 0 and 3, and chunk 1's two blocks

  YraTaskManager& m = *YraTaskManager::getInstance();
  YraTaskManager::engineLock().Lock();
  EXPECT_EQ(m.startTrovexTask(kTask, false), 0);
  YraTaskManager::engineLock().Unlock();
  ASSERT_TRUE(until([&] { return runOver(kTask); }));
  EXPECT_EQ(in.chunkReadOrder(), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(storedLoci(kTask, key::kChunkStatus), (YraTrovexLocusList{3, 0, 3, 3, 0, 0}));
  EXPECT_EQ(in.chunksInBitmap(), (std::vector<int>{0, 2, 3}));
}

// A finished game download of a progressive-install game becomes a progressive-install
// task with what the download stored (the package moved to the title's folder); it
// survives a restart of the engine and its action brings the rest of the package in.
TEST_F(TrovexOpsRun, CreatedFromAFinishedDownloadSurvivesARestartAndRuns) {
  constexpr int32_t kDownload = 0x60;
  Install in(root, 0, "", {}, false);
  storeFinishedDownload(kDownload, in);
  ASSERT_EQ(YraTaskManager::initialize(false), 0);
  YraTaskManager& m = *YraTaskManager::getInstance();
  // As the game-package action calls it: from its worker, without the engine lock.
  ASSERT_EQ(m.createTrovexTask(kDownload), 0);
  int32_t id = -1;
  ASSERT_EQ(YraTaskManager::trovex_find_task(kTitle, id), 0);
  EXPECT_NE(id, kDownload);
  ASSERT_NE(task(id), nullptr);
  EXPECT_EQ(task(id)->getTrovexType(), yra::trovex_kind::kDownload);
  {
    yra::YraParamExtraction e(id);
    ASSERT_EQ(e.open(), 0);
    int32_t type = 0, kind = 0, user = 0;
    yra::yrastring content, title, scenario, path, source, manifest;
    unsigned long long mask = 0;
    EXPECT_EQ(e.get(key::kTaskType, type), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(e.get(key::kTrovexKind, kind), 0);
    EXPECT_EQ(kind, yra::trovex_kind::kDownload);
    EXPECT_EQ(e.get(key::kUserId, user), 0);
    EXPECT_EQ(user, 7);
    EXPECT_EQ(e.get(key::kContentId, content), 0);
    EXPECT_EQ(std::string(content.c_str()), kContent);
    EXPECT_EQ(e.get(key::kTitleId, title), 0);
    EXPECT_EQ(std::string(title.c_str()), kTitle);
    EXPECT_EQ(e.get(key::kScenarioId, scenario), 0);
    EXPECT_EQ(std::string(scenario.c_str()), "1");
    EXPECT_EQ(e.get(key::kLanguageMask, mask), 0);
    EXPECT_EQ(mask, 5u);
    EXPECT_EQ(e.get(key::package(0, key::kPackageDestination), path), 0);
    EXPECT_EQ(std::string(path.c_str()), in.packagePath);
    EXPECT_EQ(e.get(key::package(0, key::kPackageSource), source), 0);
    EXPECT_EQ(std::string(source.c_str()), in.sourceUrl);
    EXPECT_EQ(e.get(key::package(0, key::kPackageManifest), manifest), 0);
    EXPECT_EQ(std::string(manifest.c_str()), in.manifest);
  }
  EXPECT_EQ(storedLoci(id, key::kChunkLoci1), (YraTrovexLocusList{3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(storedLoci(id, key::kChunkStatus), (YraTrovexLocusList{3, 0, 0, 0, 0, 0}));
  // A download that is not stored makes none; one whose stored title id the new task
  // cannot take makes none either, and its folder is flagged for deletion.
  EXPECT_LT(m.createTrovexTask(kDownload + 100), 0);
  const int32_t next = m.factory().nextTaskId();
  ASSERT_EQ(yra::YraParamTransaction::set(kDownload, key::kTitleId, "ABCD1234"), 0);
  EXPECT_LT(m.createTrovexTask(kDownload), 0);
  EXPECT_TRUE(!std::filesystem::exists(root.local(folder(next))) ||
              std::filesystem::exists(root.local(folder(next) + "/delete")));
  ASSERT_EQ(yra::YraParamTransaction::set(kDownload, key::kTitleId, kTitle), 0);

  YraTaskManager::shutdown();
  startEngine();
  int32_t again = -1;
  ASSERT_EQ(YraTaskManager::trovex_find_task(kTitle, again), 0);
  EXPECT_EQ(again, id);
  ASSERT_TRUE(until([&] { return runOver(id); }));
  EXPECT_TRUE(in.identical());
  // Scenario 1 of the download: chunks 5, 2, 4, 1, 3 (chunk 0 was there).
  EXPECT_EQ(in.chunkReadOrder(), (std::vector<int>{5, 2, 4, 1, 3}));
  EXPECT_EQ(storedLoci(id, key::kChunkStatus), YraTrovexLocusList(6, 3));
}

// Created from the game-package action's worker while the engine runs and others
// list the progressive-install tasks: the new task is queued and run at once.
TEST_F(TrovexOpsRun, CreatedWhileTheEngineRunsRunsAtOnce) {
  constexpr int32_t kDownload = 0x60;
  Install in(root, 0, "", {}, false);
  storeFinishedDownload(kDownload, in);
  startEngine();
  YraTaskManager& m = *YraTaskManager::getInstance();
  std::atomic<int32_t> created{1};
  std::thread worker([&] { created = m.createTrovexTask(kDownload); });
  TejZoviTrovexQueryTaskResult row{};
  uint32_t count = 0;
  const bool listed = until([&] { return YraTaskManager::trovex_query_task(1, &row, count) == 0 && count == 1; });
  worker.join();
  ASSERT_TRUE(listed);
  EXPECT_EQ(created.load(), 0);
  EXPECT_STREQ(row.titleId, kTitle);
  ASSERT_TRUE(until([&] { return runOver(row.taskId); }));
  EXPECT_TRUE(in.identical());
  EXPECT_EQ(in.chunkReadOrder(), (std::vector<int>{5, 2, 4, 1, 3}));
}

// A stored progressive-install task the engine does not hold is restored, queued,
// given the next priority, barred from cancelling and started, whatever state the store
// left it in: the call returns once it runs, and the real action then completes it.
// Started again after its run ended, it runs again and finds nothing left; the call
// returns although that run is over at once.
TEST_F(TrovexOpsRun, StartRestoresAStoredTaskAndRunsIt) {
  startEngine();
  YraTaskManager& m = *YraTaskManager::getInstance();
  struct Case {
    const char* name;
    uint32_t state;  // key 101 as stored
    int runState;
  };
  const Case cases[] = {
      {"stored waiting", yra::task_param::kWaiting, 0},
      {"stored running: the engine ended during the run", yra::task_param::kRunning, 2},
      {"stored stopped during the run", yra::task_param::kStopped, 2},
  };
  int32_t id = kTask;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults().reset();
    // Stored after the engine started, as the engine of an earlier start left it.
    Install in(root, id);
    zovi_test::registerTask(id, tp::kTrovex, tp::kSubGame, static_cast<int>(c.state), c.runState);
    EXPECT_EQ(task(id), nullptr);
    faults().holdAt(block(in, 4));
    const uint64_t before = m.highestPriority();
    YraTaskManager::engineLock().Lock();
    const int32_t started = m.startTrovexTask(id, true);
    YraTaskManager::engineLock().Unlock();
    ASSERT_EQ(started, 0);
    ASSERT_NE(task(id), nullptr);
    ASSERT_TRUE(faults().waitHeld());
    EXPECT_EQ(state(id), yra::task_param::kRunning);
    EXPECT_EQ(m.highestPriority(), before + 1);
    EXPECT_EQ(task(id)->getPriority(), before + 1);
    unsigned long long priority = 0;
    ASSERT_EQ(yra::YraParamExtraction::get(id, key::kPriority, priority), 0);
    EXPECT_EQ(priority, before + 1);
    EXPECT_FALSE(task(id)->CanCancel());
    faults().release();
    ASSERT_TRUE(until([&] { return runOver(id); }));
    EXPECT_TRUE(in.identical());
    EXPECT_EQ(storedLoci(id, key::kChunkStatus), YraTrovexLocusList(6, 3));

    const uint64_t readBefore = faults().blocksRead.load();
    YraTaskManager::engineLock().Lock();
    EXPECT_EQ(m.startTrovexTask(id, false), 0);
    YraTaskManager::engineLock().Unlock();
    EXPECT_EQ(m.highestPriority(), before + 2);
    ASSERT_TRUE(until([&] { return runOver(id); }));
    EXPECT_EQ(faults().blocksRead.load(), readBefore);
    ++id;
  }
}
