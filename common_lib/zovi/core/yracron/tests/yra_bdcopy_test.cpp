// Disc copies end to end on the driven host clock: the package on the disc made by
// oxa-pkg, the host-side copier filling the install's package file and the disc-copy
// bitmap step by step, and the disc-copy action merging what arrives into the chunk
// bitmap and marking chunks installed; and the emulated install.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "host/clock.h"
#include "host/fault.h"
#include "trovex_install.h"
#include "yra/yra_errors.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_transfer_actions.h"

namespace res = yra::result;
namespace key = yra::param_key;
namespace tp = yra::task_param;
using trovex_install::DiscCopier;
using trovex_install::DiscCopy;
using trovex_install::DiscRun;
using trovex_install::driveUntil;

namespace {

const std::string kSync = "Task 00000031 : BD Copy Sync";
const std::string kSyncOk = "Task 00000031 : BD Copy Sync OK";
constexpr int kTask = 0x31;

class BdCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zovi_test::startJson());
    host::clock::setManual(true);
  }
  void TearDown() override {
    host::fault::clear();
    host::clock::setManual(false);
  }
  zovi_test::Root root;
};

yra::YraTrovexLocusList all(uint32_t n, int8_t locus) { return yra::YraTrovexLocusList(n, locus); }

// Restores the task from its store (the store is released before the test writes to it).
int32_t restore(yra::YraTaskTrovex& task, int id) {
  yra::YraParamExtraction e(id);
  const int32_t rc = e.open();
  return rc != 0 ? rc : task.Restore(e);
}

}  // namespace

// No game runs: the copy arrives byte for byte, every chunk becomes installed, the chunk
// bitmap is committed once with the OK line and the run ends without an error.
TEST_F(BdCopy, CopyOnTheDrivenClockEndsInstalled) {
  DiscCopy d(root, kTask);
  DiscCopier c(root, d.discPath, d.installPath, d.copyBitmapPath);
  DiscRun run(kTask);
  ASSERT_EQ(run.restored, 0);
  c.start();
  // The copier and the watching action wait on the clock until the copy is done; then
  // the action alone, until it has seen the whole copy.
  ASSERT_TRUE(driveUntil([&] { return c.done(); }, 2));
  ASSERT_TRUE(driveUntil([&] { return run.ended(); }, 1));
  run.join();
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.failure(), 0);
  EXPECT_EQ(run.result, res::kActionEnded);
  EXPECT_TRUE(d.identical());
  EXPECT_EQ(d.bitmapSet(), d.blocks());
  EXPECT_EQ(d.storedLoci(key::kChunkStatus), all(d.chunks, 3));
  EXPECT_EQ(d.storedLoci(key::kChunkLoci1), all(d.chunks, 3));
  for (unsigned i = 0; i < d.chunks; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "chunk[%4u] is ready.", i);
    EXPECT_EQ(trovex_install::countLines(run.printed, line), 1) << line;
  }
  EXPECT_EQ(trovex_install::countLines(run.printed, kSyncOk), 1);
}

// The copier stops half way and the run is cancelled: what arrived is committed; a
// second run after the copier goes on from where it stopped ends with the whole package.
TEST_F(BdCopy, StopAndResume) {
  DiscCopy d(root, kTask);
  DiscCopier c(root, d.discPath, d.installPath, d.copyBitmapPath);
  {
    DiscRun run(kTask);
    ASSERT_EQ(run.restored, 0);
    c.start();
    ASSERT_TRUE(driveUntil([&] { return c.copiedBlocks() >= d.blocks() / 2; }, 2));
    c.stop();
    // Chunk 0 lies in the first half: the action, the one waiter left, finds it ready.
    ASSERT_TRUE(driveUntil(
        [&] {
          const yra::YraTrovexLocusList loci = d.storedLoci(key::kChunkStatus);
          return !loci.empty() && loci[0] == 3;
        },
        1));
    EXPECT_FALSE(run.ended());
    run.act->cancel();
    ASSERT_TRUE(driveUntil([&] { return run.ended(); }, 1));
    run.join();
    EXPECT_EQ(run.result, res::kCanceled);
    EXPECT_EQ(trovex_install::countLines(run.printed, kSyncOk), 1);
    EXPECT_GE(d.bitmapSet(), d.blocks() / 2);
    EXPECT_LT(d.bitmapSet(), d.blocks());
    EXPECT_FALSE(d.identical());
  }
  DiscRun again(kTask);
  c.start();
  ASSERT_TRUE(driveUntil([&] { return c.done(); }, 2));
  ASSERT_TRUE(driveUntil([&] { return again.ended(); }, 1));
  again.join();
  EXPECT_EQ(again.result, res::kActionEnded);
  EXPECT_TRUE(d.identical());
  EXPECT_EQ(d.bitmapSet(), d.blocks());
  EXPECT_EQ(d.storedLoci(key::kChunkStatus), all(d.chunks, 3));
  // Chunk 0 was ready in the first run and is not announced again.
  EXPECT_EQ(trovex_install::countLines(again.printed, "chunk[   0] is ready."), 0);
}

// A flush of the package file that fails ends the run with that failure (not as a
// finished copy), without the OK line and with the chunk bitmap left uncommitted; the
// next run commits it.
TEST_F(BdCopy, SyncFailureIsReported) {
  DiscCopy d(root, kTask);
  DiscCopier c(root, d.discPath, d.installPath, d.copyBitmapPath);
  // The package's first block (header only, in no chunk) comes last: once every chunk is
  // installed and stored, the only flush left is the one of the sync.
  c.headerLast = true;
  {
    DiscRun run(kTask);
    c.start();
    ASSERT_TRUE(driveUntil([&] { return c.copiedBlocks() + 1 == d.blocks(); }, 2));
    c.stop();
    ASSERT_TRUE(driveUntil([&] { return d.storedLoci(key::kChunkStatus) == all(d.chunks, 3); }, 1));
    host::fault::arm("fsync", host::fault::kAnyCmd, 1, EIO);
    c.start();
    ASSERT_TRUE(driveUntil([&] { return c.done(); }, 2));
    ASSERT_TRUE(driveUntil([&] { return run.ended(); }, 1));
    run.join();
    host::fault::clear();
    EXPECT_LT(run.result, 0);
    EXPECT_NE(run.result, res::kActionEnded);
    EXPECT_FALSE(run.requeue);
    EXPECT_EQ(trovex_install::countLines(run.printed, kSync), 1);
    EXPECT_EQ(trovex_install::countLines(run.printed, kSyncOk), 0);
    EXPECT_NE(run.printed.find("BD Copy Sync failed 0x"), std::string::npos);
    EXPECT_EQ(d.bitmapSet(), 0u);
  }
  DiscRun again(kTask);
  ASSERT_TRUE(driveUntil([&] { return again.ended(); }, 1));
  again.join();
  EXPECT_EQ(again.result, res::kActionEnded);
  EXPECT_EQ(trovex_install::countLines(again.printed, kSyncOk), 1);
  EXPECT_EQ(d.bitmapSet(), d.blocks());
}

// While the game runs the action stays, whatever happens to the copy; it ends once the
// game stops, with the result of its last pass. With nothing left to watch it waits for
// the game without polling: one sync, however long the game runs.
TEST_F(BdCopy, GameKeepsTheActionUntilItStops) {
  struct Case {
    const char* name;
    bool completeCopy;
    bool eject;
    bool cancel;
    int32_t result;
  };
  const Case cases[] = {
      {"copy complete", true, false, false, res::kActionEnded},
      {"disc ejected", false, true, false, res::kActionEnded},
      {"cancelled with the copy incomplete", false, false, true, res::kCanceled},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    zovi_test::Root caseRoot;
    DiscCopy d(caseRoot, kTask);
    DiscCopier c(caseRoot, d.discPath, d.installPath, d.copyBitmapPath);
    DiscRun run(kTask, true);
    ASSERT_EQ(run.restored, 0);
    c.start();
    if (k.completeCopy) {
      ASSERT_TRUE(driveUntil([&] { return c.done(); }, 2));
      ASSERT_TRUE(driveUntil([&] { return d.storedLoci(key::kChunkStatus) == all(d.chunks, 3); }, 1));
    } else {
      ASSERT_TRUE(driveUntil([&] { return c.copiedBlocks() >= 2; }, 2));
      c.stop();
      if (k.eject) run.task.GameDiscEjected(run.task.getTitleId());
      if (k.cancel) run.act->cancel();
    }
    // A long game: the run stays, waiting for the game in bounded steps, and syncs only
    // once.
    int steps = 0;
    driveUntil([&] { return ++steps > 40; }, 1, 500000);
    EXPECT_FALSE(run.ended());
    // An insert after the eject does not restart the watching.
    run.task.GameDiscInserted(run.task.getTitleId());
    run.task.GameStopped(run.task.getTitleId());
    ASSERT_TRUE(driveUntil([&] { return run.ended(); }, 1));
    run.join();
    EXPECT_EQ(run.result, k.result);
    EXPECT_EQ(trovex_install::countLines(run.printed, kSync), 1);
    c.stop();
  }
}

// What the run starts from: the stored loci, else the disc-copy chunk status; the stored
// language mask, else all bits.
TEST_F(BdCopy, StartingState) {
  struct Case {
    const char* name;
    bool loci;                     // key 404 stored (all 0)
    yra::YraTrovexLocusList disc;  // key 405
    bool mask;                     // key 403 stored (as 5)
    int32_t pre;
    int8_t locus0;
    uint64_t expectedMask;
  };
  const Case cases[] = {
      {"loci from the disc-copy chunk status", false, {3, 2, 2, 2}, false, 0, 3, ~0ull},
      {"stored loci and mask", true, {3, 2, 2, 2}, true, 0, 0, 5},
      {"neither loci nor disc-copy status", false, {}, false, res::kInvalidArgument, 0, 0},
  };
  int id = 0x40;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DiscCopy d(root, ++id);
    yra::YraParamTransaction t(id);
    ASSERT_EQ(t.open(), 0);
    t.set(key::kChunkLoci1, k.disc);
    if (k.loci) t.set(key::kChunkStatus, yra::YraTrovexLocusList{0, 0, 0, 0});
    if (k.mask) t.set(key::kLanguageMask, 5ull);
    ASSERT_EQ(t.commit(), 0);
    yra::YraTaskEventBroadcaster broadcaster;
    yra::YraTaskTrovex task(id, broadcaster);
    ASSERT_EQ(restore(task, id), 0);
    yra::YraActTrovexBdCopy act(task);
    EXPECT_EQ(act.preProcess(), k.pre);
    if (k.pre == 0) {
      EXPECT_TRUE(task.hasTrovex());
      EXPECT_EQ(act.state().getLocusValue(0), k.locus0);
      EXPECT_EQ(act.state().getLanguageMask(), k.expectedMask);
    }
    act.postProcess();
    EXPECT_FALSE(task.hasTrovex());
  }
}

// The estimate runs at the fixed rate over the chunk bitmap of the whole package.
TEST_F(BdCopy, EstimateAtTheFixedRate) {
  DiscCopy d(root, kTask, 4, 8 * trovex_install::kBlock);
  yra::YraTaskEventBroadcaster broadcaster;
  yra::YraTaskTrovex task(kTask, broadcaster);
  ASSERT_EQ(restore(task, kTask), 0);
  yra::YraActTrovexBdCopy act(task);
  ASSERT_EQ(act.preProcess(), 0);
  yra::YraTrovexBitmap bitmap;
  ASSERT_EQ(bitmap.open(d.chunkBitmapPath.c_str()), 0);
  yra::YraTrovexChunkResolver table;
  {
    yra::YraFileReader reader(nullptr);
    yra::YraPkgInformation info;
    ASSERT_EQ(reader.open(d.discPath.c_str(), 0), 0);
    ASSERT_EQ(yra::YraQzResolver::GetPkgInfo(reader, info), 0);
    ASSERT_EQ(table.Load(reader, info.trovex.offset, info.trovex.size), 0);
    // Chunk 0 (two blocks) is in the bitmap where the image lies in the package.
    ASSERT_EQ(bitmap.enableBlock(info.imageOffset, 2 * trovex_install::kBlock), 0);
    yra::YraActTrovexBdCopy::EtaCalculator eta(act.state(), table, bitmap, info.imageOffset);
    uint64_t installed = 0, total = 0;
    ASSERT_EQ(eta.GetTransferStatus({0, 1}, installed, total), 0);
    EXPECT_EQ(installed, 2 * trovex_install::kBlock);
    EXPECT_EQ(total, 4 * trovex_install::kBlock);
    int64_t seconds = -1;
    ASSERT_EQ(eta.CalculateEta({0}, seconds), 0);
    EXPECT_EQ(seconds, 0);
    ASSERT_EQ(eta.CalculateEta({0, 1}, seconds), 0);
    EXPECT_EQ(seconds, static_cast<int64_t>(2 * trovex_install::kBlock / 19692330 + 1));
    ASSERT_EQ(act.state().getEta({0, 1}, seconds), 0);
    EXPECT_EQ(seconds, 1);
  }
  act.postProcess();
}

// The emulated install: refused without a state; with one it applies the stored mask and
// runs until cancelled, ending at once on the cancel.
TEST_F(BdCopy, EmulatedInstall) {
  zovi_test::registerTask(0x32, tp::kTrovex, tp::kSubGame);
  yra::YraParamTransaction::set(0x32, key::kTrovexKind, yra::trovex_kind::kEmulated);
  yra::YraTaskEventBroadcaster broadcaster;
  yra::YraTaskTrovex task(0x32, broadcaster);
  ASSERT_EQ(restore(task, 0x32), 0);
  {
    std::unique_ptr<yra::YraAct> act(yra::makeTransferAct(task, yra::YraActKind::kTrovexEmu));
    ASSERT_NE(dynamic_cast<yra::YraActTrovexEmu*>(act.get()), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(act->execute(), res::kInternal);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[ZOVI] ERROR [1006][34]"), std::string::npos);
  }
  yra::YraTrovex state;
  ASSERT_EQ(state.setChunkList(yra::yravector<yra::YraTrovexChunk>(2)), 0);
  task.setTrovex(&state);
  {
    // Key 403 absent: the store's error.
    yra::YraActTrovexEmu act(task);
    EXPECT_LT(act.execute(), 0);
  }
  yra::YraParamTransaction::set(0x32, key::kLanguageMask, 5ull);
  {
    yra::YraActTrovexEmu act(task);
    std::atomic<int32_t> result{1};
    std::thread worker([&] { result = act.execute(); });
    // The emulated install waits on the clock between its looks.
    ASSERT_TRUE(driveUntil([&] { return state.getLanguageMask() == 5; }, 1));
    int steps = 0;
    driveUntil([&] { return ++steps > 5; }, 1, 1000000);
    EXPECT_EQ(result.load(), 1);
    act.cancel();
    worker.join();
    EXPECT_EQ(result.load(), res::kCanceled);
  }
  task.setTrovex(nullptr);
  // A disc-copy task gets the disc-copy action.
  std::unique_ptr<yra::YraAct> act(yra::makeTransferAct(task, yra::YraActKind::kTrovexBdCopy));
  EXPECT_NE(dynamic_cast<yra::YraActTrovexBdCopy*>(act.get()), nullptr);
}
