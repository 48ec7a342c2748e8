// Progressive installs run end to end: a synthetic package made by the package writer,
// its package file on the disk with only the first chunk present, the chunk bitmap and
// the task's store as the registration leaves them; the progressive-install action
// brings the rest in from a file source (with injected short reads and failures) and the
// package file must end byte-identical to the source.
#include "trovex_install.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "certgen.h"
#include "host/clock.h"
#include "host/peers.h"
#include "engine_net_env.h"
#include "yra/yra_errors.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_ut.h"

namespace res = yra::result;
namespace key = yra::param_key;
using trovex_install::Install;
using trovex_install::kBlock;

namespace {

class TrovexInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zovi_test::startJson());
    trovex_install::faults().reset();
  }
  void TearDown() override { yra::YraActTrovex::setSourceReaderMaker(nullptr); }
  zovi_test::Root root;
};

}  // namespace

// Every way of reading the source that eventually delivers ends with the same file.
TEST_F(TrovexInstall, FromAFileSourceEndsIdenticalToTheSource) {
  struct Case {
    const char* name;
    uint64_t readLimit;  // most bytes one read delivers (0: all asked)
    int failBlock;       // image block whose read fails (-1: none)
    int failTimes;       // how often it fails
    int lines;           // failure lines printed
  };
  const Case cases[] = {
      {"whole reads", 0, -1, 0, 0},
      {"short reads of 1000 bytes", 1000, -1, 0, 0},
      {"reads of 64 KiB less one", kBlock - 1, -1, 0, 0},
      {"block 7 fails once", 0, 7, 1, 1},
      {"final short block fails four times", 0, 16, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install in(root, 0x11);
    trovex_install::faults().reset();
    trovex_install::faults().readLimit = c.readLimit;
    if (c.failBlock >= 0) {
      trovex_install::faults().failAt = in.layout.imageOffset + static_cast<uint64_t>(c.failBlock) * kBlock;
      trovex_install::faults().failTimes = c.failTimes;
    }
    const trovex_install::Outcome out = in.run();
    EXPECT_EQ(out.result, res::kActionEnded);
    EXPECT_EQ(out.failureLines, c.lines);
    EXPECT_TRUE(in.identical());
    EXPECT_EQ(in.bitmapSet(), in.blocks());
    // Only the chunks not in the package at the start were read, in to-do order.
    EXPECT_EQ(in.chunkReadOrder(), (std::vector<int>{3, 1, 4, 2, 5}));
    yra::YraTrovexLocusList loci;
    ASSERT_EQ(yra::YraParamExtraction::get(0x11, key::kChunkStatus, loci), 0);
    EXPECT_EQ(loci, yra::YraTrovexLocusList(6, 3));
  }
}

// Five failed attempts end the run with their own failure; the blocks written before
// the failing one stay installed and the next run fetches only the rest.
TEST_F(TrovexInstall, FiveFailuresEndTheRunWithTheirResult) {
  Install in(root, 0x12);
  trovex_install::faults().failAt = in.layout.imageOffset + 10 * kBlock;  // chunk 3's second block
  trovex_install::faults().failTimes = 5;
  trovex_install::faults().failWith = res::kHttpBadStatus;
  trovex_install::Outcome out = in.run();
  EXPECT_EQ(out.result, res::kHttpBadStatus);
  EXPECT_EQ(out.failureLines, 5);
  EXPECT_EQ(in.bitmapSet(), 4u);  // chunk 0 (3 blocks) and block 9
  const uint64_t readBefore = trovex_install::faults().blocksRead.load();
  out = in.run();
  EXPECT_EQ(out.result, res::kActionEnded);
  EXPECT_TRUE(in.identical());
  EXPECT_EQ(trovex_install::faults().blocksRead - readBefore, in.blocks() - 4);
}

// Stored values the action must refuse rather than follow.
TEST_F(TrovexInstall, RefusedSetUps) {
  {
    // A to-do chunk beyond the stored chunk status: a result code, nothing read.
    Install in(root, 0x13);
    yra::YraParamTransaction::set(0x13, key::kChunkLoci1, yra::YraTrovexLocusList{3, 0});
    const trovex_install::Outcome out = in.run();
    EXPECT_EQ(out.result, res::kInvalidArgument);
    EXPECT_FALSE(out.requeue);
    EXPECT_EQ(trovex_install::faults().blocksRead, 0u);
  }
  {
    // A package file that is gone: the task is deleted and not put back.
    Install in(root, 0x14);
    std::remove(root.local(in.packagePath).c_str());
    const trovex_install::Outcome out = in.run();
    EXPECT_EQ(out.result, res::kNoAction);
    EXPECT_FALSE(out.requeue);
  }
  {
    // A bitmap that covers another size than the package, the image's size among them.
    Install in(root, 0x15);
    for (const uint64_t size : {yra::trovex_ut::wholeBlocks(in.layout.packageSize) + kBlock,
                                yra::trovex_ut::wholeBlocks(in.imageSize)}) {
      SCOPED_TRACE(size);
      in.createBitmap(size);
      const trovex_install::Outcome out = in.run();
      EXPECT_EQ(out.result, res::kInvalidArgument);
      EXPECT_FALSE(out.requeue);
    }
  }
}

// A kind that transfers nothing waits for a change of the flags instead of polling:
// nothing is read and a cancel ends the run.
TEST_F(TrovexInstall, OtherKindWaitsForAChange) {
  Install in(root, 0x16);
  yra::YraParamTransaction::set(0x16, key::kTrovexKind, yra::trovex_kind::kDownloadCopy);
  std::atomic<int32_t> result{1};
  yra::YraActTrovex* act = nullptr;
  std::atomic<bool> made{false};
  std::thread worker([&] {
    result = in.run([&](yra::YraActTrovex& a) {
                 act = &a;
                 made = true;
               }).result;
  });
  while (!made.load()) std::this_thread::yield();
  // As the task manager cancels: through the task, which reaches the action under its
  // listener lock.
  act->task().Cancel();
  worker.join();
  EXPECT_EQ(result.load(), res::kCanceled);
  EXPECT_EQ(trovex_install::faults().blocksRead, 0u);
}

// Kill soak: a child runs the install and is killed at random moments of its work (after
// a random number of block reads, so the kills fall within the install however fast or
// slow the machine); each new child resumes from the bitmap and the stored loci. A kill
// loses at most the blocks of the chunk in flight (marked only once synced), so the blocks
// read beyond those the install needs stay within three per kill; the file ends identical
// to the source.
TEST_F(TrovexInstall, SurvivesKillsAtRandomMoments) {
#if defined(OXA_THREAD_SANITIZER)
  // Dozens of forked children of a thread-sanitized process cost minutes, and the soak
  // looks at crash consistency, not at threads: the other trees run it.
  GTEST_SKIP() << "forks dozens of children";
#endif
  constexpr int kKills = 50;
  constexpr uint64_t kChunkBlocks = 3;
  auto* reads = static_cast<uint64_t*>(
      mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(reads, MAP_FAILED);
  auto runChild = [&](Install& in) {
    const pid_t pid = host::peers::forkCopy();
    if (pid == 0) {
      trovex_install::faults().reset();
      trovex_install::faults().sharedReads = reads;
      in.captureOutput = false;
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
      const trovex_install::Outcome out = in.run();
      _exit(out.result == res::kActionEnded && in.identical() ? 0 : 1);
    }
    return pid;
  };
  std::mt19937_64 random(0x5eed);
  int kills = 0;
  int installs = 0;
  while (kills < kKills) {
    Install in(root, 0x21 + installs);
    ++installs;
    *reads = 0;
    int killsHere = 0;
    for (;;) {
      // The child is killed once it has read a random number of blocks more, from none (a
      // kill at once) to the whole image (a draw beyond what is left lets it finish).
      const uint64_t killAt = __atomic_load_n(reads, __ATOMIC_ACQUIRE) + random() % (in.blocks() + 1);
      const pid_t pid = runChild(in);
      int status = 0;
      pid_t done = 0;
      while ((done = waitpid(pid, &status, WNOHANG)) == 0 && __atomic_load_n(reads, __ATOMIC_ACQUIRE) < killAt) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      if (WIFSIGNALED(status)) {
        ++kills;
        ++killsHere;
        continue;
      }
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "install " << installs;
      break;
    }
    EXPECT_TRUE(in.identical());
    EXPECT_EQ(in.bitmapSet(), in.blocks());
    const uint64_t needed = in.blocks() - kChunkBlocks;  // chunk 0 was there from the start
    EXPECT_GE(*reads, needed);
    EXPECT_LE(*reads, needed + kChunkBlocks * static_cast<uint64_t>(killsHere)) << "install " << installs;
  }
  std::printf("[kill soak] %d kills over %d installs\n", kills, installs);
  munmap(reads, sizeof(uint64_t));
}

// The same install from nginx over HTTPS, verified against the host root's CA list.
TEST_F(TrovexInstall, FromNginxOverHttps) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
  constexpr const char* kName = "trovex-test.local";
  zovi_test::startEngineHttp();
  signal(SIGPIPE, SIG_IGN);
  namespace cg = oxa::certgen;
  std::string error;
  ASSERT_TRUE(cg::writeCaList(root.path(), &error)) << error;
  cg::makeDirs(root.path() + "/etc");
  cg::writeFile(root.path() + "/etc/hosts", std::string("127.0.0.1 ") + kName + "\n");
  ASSERT_TRUE(cg::issueLeaf(root.path(), 0, kName, root.path() + "/site", &error)) << error;
  cg::makeDirs(root.path() + "/www");
  oxa::test::NginxTls nginx({{root.path() + "/site/cert.pem", root.path() + "/site/key.pem"}}, root.path() + "/www");
  ASSERT_TRUE(nginx.ok());
  Install in(root, 0x30, std::string("https://") + kName + ":" + std::to_string(nginx.port(0)) + "/game.pkg");
  const trovex_install::Outcome out = in.run();
  EXPECT_EQ(out.result, res::kActionEnded);
  EXPECT_EQ(out.failureLines, 0);
  EXPECT_TRUE(in.identical());
  EXPECT_EQ(in.bitmapSet(), in.blocks());
}

// Suspended at the start (key 411): nothing is read until the task resumes.
TEST_F(TrovexInstall, SuspendedAtStartWaitsForResume) {
  Install in(root, 0x17);
  yra::YraParamTransaction::set(0x17, key::kSuspended, true);
  std::atomic<yra::YraActTrovex*> act{nullptr};
  std::atomic<int32_t> result{1};
  std::thread worker([&] { result = in.run([&](yra::YraActTrovex& a) { act = &a; }).result; });
  while (act.load() == nullptr || !act.load()->condition().IsSuspended()) std::this_thread::yield();
  EXPECT_EQ(trovex_install::faults().blocksRead, 0u);
  static_cast<yra::YraTaskTrovex&>(act.load()->task()).Resume();
  worker.join();
  EXPECT_EQ(result.load(), res::kActionEnded);
  EXPECT_TRUE(in.identical());
}

// While the game runs, a failing chunk is retried after a brief wait on the driven clock,
// without counting or printing: seven failures do not end the run. Once the game stops
// and nothing is left, the run ends.
TEST_F(TrovexInstall, GameRunningRetriesWithoutCounting) {
  constexpr int kFailures = 7;
  Install in(root, 0x18);
  trovex_install::faults().failAt = in.layout.imageOffset + 10 * kBlock;
  trovex_install::faults().failTimes = kFailures;
  const bool ownApps = yra::YraAppUT::Initialize() == 0;
  ASSERT_EQ(yra::YraAppUT::AddLaunchedApplication("ABCD12345"), 0);
  host::clock::setManual(true);
  std::atomic<yra::YraActTrovex*> act{nullptr};
  std::atomic<bool> done{false};
  trovex_install::Outcome out;
  std::thread worker([&] {
    out = in.run([&](yra::YraActTrovex& a) { act = &a; });
    done = true;
  });
  // The clock moves on until the block has been read once more after its last failure.
  while (trovex_install::faults().failBlockReads.load() <= kFailures && !done.load()) {
    host::clock::advanceUs(100000);
    std::this_thread::yield();
  }
  if (done.load()) {
    worker.join();
    host::clock::setManual(false);
    FAIL() << "the run ended while the game ran: 0x" << std::hex << out.result;
  }
  yra::YraAppUT::RemoveLaunchedApplication("ABCD12345");
  static_cast<yra::YraTaskTrovex&>(act.load()->task()).GameStopped("ABCD12345");
  while (!done.load()) {
    host::clock::advanceUs(100000);
    std::this_thread::yield();
  }
  worker.join();
  host::clock::setManual(false);
  if (ownApps) yra::YraAppUT::Terminate();
  EXPECT_EQ(out.result, res::kActionEnded);
  EXPECT_EQ(out.failureLines, 0);
  EXPECT_TRUE(in.identical());
}

// Which chunks a run brings in, and in which order: the to-do list of the scenario the
// store names (or the chunks a prefetch puts first, then the rest of that list), each
// chunk only when its language bits meet the language mask. The run ends once nothing
// wanted is pending; the chunks the mask leaves out stay unmarked until a wider mask
// brings them in with the next run.
TEST_F(TrovexInstall, ChunksFollowTheToDoListAndTheLanguageMask) {
  constexpr uint64_t kA = 1;
  constexpr uint64_t kB = 2;
  // Chunks 2 and 4 are of language B only, chunk 3 of both, the others of A only.
  const std::vector<uint64_t> languages = {kA, kA, kB, kA | kB, kB, kA};
  struct Case {
    const char* name;
    const char* scenario;                 // key 402
    uint64_t mask;                        // key 403 at the first run
    yra::YraTrovexChunkIdList prefetch;   // asked of the task before the chunks start
    std::vector<int> order;               // chunks read by the first run(s)
    uint64_t widened;                     // key 403 for a second run (0: none)
    std::vector<int> later;               // chunks read by that run
  };
  const Case cases[] = {
      {"scenario 0, every language", "", kA | kB, {}, {3, 1, 4, 2, 5}, 0, {}},
      {"scenario 1 named by number", "1", kA | kB, {}, {5, 2, 4, 1, 3}, 0, {}},
      {"prefetched chunks first, then the scenario", "", kA | kB, {5, 4}, {5, 4, 3, 1, 2}, 0, {}},
      {"mask without B, then widened", "", kA, {}, {3, 1, 5}, kA | kB, {4, 2}},
      {"mask without A, then widened", "1", kB, {}, {2, 4, 3}, kA | kB, {5, 1}},
      {"prefetch of a chunk the mask leaves out", "", kA, {4, 5}, {5, 3, 1}, kA | kB, {4, 2}},
  };
  int taskId = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install in(root, taskId, "", languages);
    trovex_install::faults().reset();
    yra::YraParamTransaction::set(taskId, key::kScenarioId, yra::yrastring(c.scenario));
    yra::YraParamTransaction::set(taskId, key::kLanguageMask, static_cast<unsigned long long>(c.mask));
    trovex_install::Outcome out;
    if (c.prefetch.empty()) {
      out = in.run();
    } else {
      // The run starts suspended while the game runs, and takes the prefetch once its
      // chunk loop has started (the loop clears the modified flag the set-up left): the
      // change restarts the loop, as a game runs, and no chunk was read before it. The
      // run ends once the game stops with nothing left.
      yra::YraParamTransaction::set(taskId, key::kSuspended, true);
      const bool ownApps = yra::YraAppUT::Initialize() == 0;
      ASSERT_EQ(yra::YraAppUT::AddLaunchedApplication("ABCD12345"), 0);
      std::atomic<yra::YraActTrovex*> act{nullptr};
      std::thread worker([&] { out = in.run([&](yra::YraActTrovex& a) { act = &a; }); });
      while (act.load() == nullptr || act.load()->condition().IsModified()) std::this_thread::yield();
      auto& task = static_cast<yra::YraTaskTrovex&>(act.load()->task());
      EXPECT_EQ(task.prefetch(c.prefetch, 3), 0);
      EXPECT_EQ(trovex_install::faults().blocksRead, 0u);
      task.Resume();
      // Every wanted chunk is installed once the state reports no pending entry.
      yra::YraTrovexToDoList pending;
      do {
        pending.clear();
        std::this_thread::yield();
      } while (task.getTodoList(pending, 100) != 0 || !pending.empty());
      yra::YraAppUT::RemoveLaunchedApplication("ABCD12345");
      task.GameStopped("ABCD12345");
      worker.join();
      if (ownApps) yra::YraAppUT::Terminate();
      yra::YraParamTransaction::set(taskId, key::kSuspended, false);
    }
    EXPECT_EQ(out.result, res::kActionEnded);
    EXPECT_EQ(in.chunkReadOrder(), c.order);
    std::vector<int> marked = c.order;
    marked.push_back(0);
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(in.chunksInBitmap(), marked);
    EXPECT_EQ(in.bitmapSet(), 3 * marked.size());
    yra::YraTrovexLocusList loci;
    ASSERT_EQ(yra::YraParamExtraction::get(taskId, key::kChunkStatus, loci), 0);
    for (int i = 0; i < 6; ++i) {
      const bool installed = std::find(marked.begin(), marked.end(), i) != marked.end();
      EXPECT_EQ(loci[static_cast<size_t>(i)], installed ? 3 : 0) << "chunk " << i;
    }
    if (c.widened != 0) {
      trovex_install::faults().reset();
      yra::YraParamTransaction::set(taskId, key::kLanguageMask, static_cast<unsigned long long>(c.widened));
      out = in.run();
      EXPECT_EQ(out.result, res::kActionEnded);
      EXPECT_EQ(in.chunkReadOrder(), c.later);
      EXPECT_EQ(in.bitmapSet(), in.blocks());
      EXPECT_TRUE(in.identical());
    } else {
      EXPECT_TRUE(in.identical());
    }
    ++taskId;
  }
}
