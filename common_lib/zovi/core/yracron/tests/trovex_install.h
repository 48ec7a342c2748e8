// A progressive install set up as a registration leaves it, for the install tests: a
// synthetic package (six chunks of three blocks, the last ending with a short block;
// scenario 0 walks them 0, 3, 1, 4, 2, 5 and scenario 1 walks them 5, 2, 4, 1, 3, 0),
// the source file, the package file with only chunk 0 present, its chunk bitmap and the
// task's store; and a file source whose reads can be cut short or made to fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg_writer.h"
#include "yra/yra_act_trovex.h"
#include "yra/yra_act_trovex_bdcopy.h"
#include "yra/yra_param.h"
#include "zovi_test_env.h"

namespace trovex_install {

inline constexpr uint64_t kBlock = 65536;

// What the source readers the action makes do (one set for the whole process). The
// counters are read by tests while an action runs on another thread.
struct Faults {
  uint64_t readLimit = 0;   // most bytes one read delivers (0: what is asked)
  uint64_t failAt = ~0ull;  // a read of the block starting at this package offset fails
  std::atomic<int> failTimes{0};  // that many times
  int32_t failWith = yra::result::kReadEnd;
  std::atomic<uint64_t> blocksRead{0};  // reads that started a block
  std::atomic<int> failBlockReads{0};   // reads that started the block at failAt
  std::vector<uint64_t> blockOffsets;   // their package offsets, in order
  uint64_t* sharedReads = nullptr;      // also counted here when set (shared with children)
  std::atomic<int> fullSpeedCalls{0};     // SetFullSpeed asked of a source reader
  std::atomic<int> defaultSpeedCalls{0};  // SetDefaultSpeed asked of a source reader
  // Clears everything; a reader held at the gate is let go.
  void reset();

  // The gate: a read that starts the block at the held package offset waits there until
  // the gate is released (or held elsewhere), so a test sees the install stand still
  // mid-way and steers it meanwhile.
  void holdAt(uint64_t offset);
  // Waits until a reader stands at the gate where it is held now; false when none came
  // within a minute.
  bool waitHeld();
  void release();
  // Called by the readers at the start of every block.
  void gate(uint64_t offset);

 private:
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  uint64_t gateAt_ = ~0ull;
  uint64_t heldAt_ = ~0ull;  // where a reader stands held
};
Faults& faults();
// Installs the file source maker of the tests (reads go through Faults).
void useFileSource();

struct Outcome {
  int32_t result = 0;
  bool requeue = true;
  int failureLines = 0;
};

class Install {
 public:
  // Writes everything for task taskId under root. The source is the file sourcePath
  // read through the fault readers, or, with a URL, that URL read by the engine's HTTP
  // reader. languages, when given, holds the language bits of each chunk (else 1).
  // Without storeTask only the files are written: the task is left to the caller.
  Install(const zovi_test::Root& root, int taskId, const std::string& url = "",
          const std::vector<uint64_t>& languages = {}, bool storeTask = true);
  // Runs one action over the task (restored from its store) to its end; seen, when
  // given, gets the action before it runs.
  Outcome run(const std::function<void(yra::YraActTrovex&)>& seen = nullptr);
  void createBitmap(uint64_t packageSize) const;
  bool identical() const;
  // Blocks of the image marked in the chunk bitmap (which covers the whole package).
  uint64_t bitmapSet() const;
  uint64_t blocks() const { return (imageSize + kBlock - 1) / kBlock; }
  // Chunks in the order their first block was read.
  std::vector<int> chunkReadOrder() const;
  // Chunks whose blocks are all marked in the bitmap, in chunk order.
  std::vector<int> chunksInBitmap() const;

  const zovi_test::Root& root;
  int taskId;
  bool captureOutput = true;  // count the failure lines (else the lines go to stdout)
  uint64_t imageSize = 17 * kBlock + 1000;
  pkgwriter::Layout layout;
  std::string source;  // the package bytes
  std::string sourcePath = "/www/game.pkg";
  std::string packagePath = "/user/app/ABCD12345/app.pkg";
  std::string bitmapPath = "/user/app/ABCD12345/app.tbm";
  std::string sourceUrl;  // what the task's store names as the source
  std::string manifest;   // the split-package manifest of the source
};

// ---- disc copies ----

// The disc copier, host side: copies the package on the disc into the install's package
// file, a few 64 KiB blocks at each step of the host clock, and marks in the disc-copy
// bitmap every block it has written and synced. Started again after a stop, it goes on
// from the first block the bitmap does not mark.
class DiscCopier {
 public:
  DiscCopier(const zovi_test::Root& root, std::string disc, std::string install, std::string bitmap,
             uint64_t blocksPerStep = 2, uint64_t stepUs = 250000);
  ~DiscCopier();
  DiscCopier(const DiscCopier&) = delete;
  DiscCopier& operator=(const DiscCopier&) = delete;
  void start();
  void stop();
  uint64_t copiedBlocks() const { return copied_; }
  bool done() const { return done_; }
  int32_t failure() const { return failure_; }
  // The package's first block is copied last (set before start).
  bool headerLast = false;

 private:
  void run();
  // One step: false when the copy is complete or failed.
  bool step(int discFd, int installFd);

  const zovi_test::Root& root_;
  std::string disc_, install_, bitmap_;
  uint64_t blocksPerStep_, stepUs_;
  uint64_t packageSize_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<uint64_t> copied_{0};
  std::atomic<bool> done_{false};
  std::atomic<int32_t> failure_{0};
};

// A disc copy as the registration leaves it: the package on the disc (made by oxa-pkg
// make with evenly sized chunks), the install's package file of the package's size still
// zero, its chunk bitmap, the disc-copy bitmap and the task's store (kind 1).
struct DiscCopy {
  DiscCopy(const zovi_test::Root& root, int taskId, uint32_t chunks = 4, uint64_t imageSize = 8 * kBlock);
  bool identical() const { return root.read(installPath) == root.read(discPath); }
  // Blocks of the image marked in the chunk bitmap (which covers the whole package).
  uint64_t bitmapSet() const;
  uint64_t blocks() const { return packageSize / kBlock; }
  yra::YraTrovexLocusList storedLoci(yra::YraParamKey key) const;

  const zovi_test::Root& root;
  int taskId;
  uint32_t chunks;
  uint64_t packageSize = 0;
  std::string title = "ABCD12345";
  std::string discPath = "/mnt/disc/app/ABCD12345/app.pkg";
  std::string installPath = "/user/app/ABCD12345/app.pkg";
  std::string chunkBitmapPath = "/user/app/ABCD12345/app.tbm";
  std::string copyBitmapPath = "/system_data/trovex/ABCD12345/bdcopy.tbm";
};

// One run of the disc-copy action over the task restored from its store, on a thread of
// its own; the test drives the host clock (manual mode) and sends game events.
class DiscRun {
 public:
  // gameRunning: the game starts before the run does.
  explicit DiscRun(int taskId, bool gameRunning = false);
  ~DiscRun();
  DiscRun(const DiscRun&) = delete;
  DiscRun& operator=(const DiscRun&) = delete;
  bool ended() const { return ended_; }
  // Joins the run; its printed lines are then in printed.
  void join();

  yra::YraTaskEventBroadcaster broadcaster;
  yra::YraTaskTrovex task;
  yra::YraActTrovexBdCopy* act = nullptr;
  int32_t restored = 0;
  int32_t result = 0;
  bool requeue = true;
  std::string printed;

 private:
  std::thread thread_;
  std::atomic<bool> ended_{false};
  bool joined_ = false;
};

// Moves the manual host clock on in steps until done() holds (true, false once the guard
// has passed), each step once the given number of threads wait on the clock having seen
// the last: the disc copier while it runs, and the action while it watches the copy (or
// waits in bounded steps for the game to stop).
bool driveUntil(const std::function<bool()>& done, size_t waiters, uint64_t stepUs = 100000);
// Lines of the text equal to line (without its new line).
int countLines(const std::string& text, const std::string& line);

}  // namespace trovex_install
