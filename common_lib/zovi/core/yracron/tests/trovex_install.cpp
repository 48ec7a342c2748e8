/*
 * Builds the fixtures for progressive-install tests and runs the actions over them. Install writes
 * a package, a partly filled copy, its bitmap and the task's store; run() then restores the task
 * and executes YraActTrovex, whose source reads pass through the process-wide Faults when the file
 * source is in use. DiscCopy and DiscRun do the same for YraActTrovexBdCopy, which runs on its own
 * thread while DiscCopier fills the package file on another. The copier passes its progress on
 * through that file and the disc-copy bitmap.
 */
#include "trovex_install.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "host/clock.h"
#include "testing/wait.h"
#include "yra/yra_pkg_info.h"

#include "yra/yra_errors.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_reader.h"
#include "yra/yra_task.h"
#include "yra/yra_trovex_bitmap.h"

namespace trovex_install {

namespace key = yra::param_key;
namespace tp = yra::task_param;
namespace pw = pkgwriter;

Faults& faults() {
  static Faults f;
  return f;
}

void Faults::reset() {
  readLimit = 0;
  failAt = ~0ull;
  failTimes = 0;
  failWith = yra::result::kReadEnd;
  blocksRead = 0;
  failBlockReads = 0;
  blockOffsets.clear();
  sharedReads = nullptr;
  fullSpeedCalls = 0;
  defaultSpeedCalls = 0;
  release();
}

void Faults::holdAt(uint64_t offset) {
  std::lock_guard<std::mutex> hold(gateMutex_);
  gateAt_ = offset;
  gateChanged_.notify_all();
}

// Both offsets must agree, so a reader still leaving an earlier gate does not count, and a
// released gate (~0) never counts as held.
bool Faults::waitHeld() {
  std::unique_lock<std::mutex> hold(gateMutex_);
  // The limit only turns a lost install into a failure instead of a hang.
  return gateChanged_.wait_for(hold, std::chrono::minutes(1),
                               [this] { return gateAt_ != ~0ull && heldAt_ == gateAt_; });
}

void Faults::release() { holdAt(~0ull); }

// The reader announces itself in heldAt_ before it sleeps, which is what waitHeld() looks for. The
// wait gives up the mutex, so holdAt() can move the gate meanwhile.
void Faults::gate(uint64_t offset) {
  std::unique_lock<std::mutex> hold(gateMutex_);
  if (offset != gateAt_) return;
  heldAt_ = offset;
  gateChanged_.notify_all();
  gateChanged_.wait(hold, [&] { return gateAt_ != offset; });
  heldAt_ = ~0ull;
}

namespace {

// A file reader whose sequential reads go through the faults.
class FaultReader : public yra::YraFileReader {
 public:
  using YraFileReader::YraFileReader;
  int32_t open(const char* path) override {
    at_ = 0;
    return YraFileReader::open(path);
  }
  int32_t open(const char* path, int64_t offset) override {
    at_ = static_cast<uint64_t>(offset);
    return YraFileReader::open(path, offset);
  }
  int32_t read(void* buffer, uint64_t size, uint64_t* count) override {
    Faults& f = faults();
    // Only a read that begins on a block boundary counts. With readLimit at 1000, the reads at
    // 1000 and 2000 go uncounted, while a failed read at a boundary counts again when it is
    // repeated, because at_ has not moved.
    if (at_ % kBlock == 0) {
      ++f.blocksRead;
      if (f.sharedReads != nullptr) ++*f.sharedReads;
      if (at_ == f.failAt) ++f.failBlockReads;
      f.blockOffsets.push_back(at_);
      f.gate(at_);
    }
    // The test uses the size asked for, before readLimit shortens it: a read of 131072 bytes at 0
    // fails for a failAt of 65536. The early return leaves at_ and *count alone, so a repeat on
    // this reader covers the same bytes.
    if (f.failTimes > 0 && f.failAt >= at_ && f.failAt < at_ + size) {
      --f.failTimes;
      return f.failWith;
    }
    if (f.readLimit != 0 && size > f.readLimit) size = f.readLimit;
    uint64_t n = 0;
    const int32_t rc = YraFileReader::read(buffer, size, &n);
    if (rc >= 0) at_ += n;
    if (count != nullptr) *count = n;
    return rc;
  }
  using YraFileReader::read;
  int32_t SetFullSpeed() override {
    ++faults().fullSpeedCalls;
    return YraFileReader::SetFullSpeed();
  }
  int32_t SetDefaultSpeed() override {
    ++faults().defaultSpeedCalls;
    return YraFileReader::SetDefaultSpeed();
  }

 private:
  uint64_t at_ = 0;
};

yra::YraReader* makeFaultReader(const yra::YraCancel* cancel) { return new FaultReader(cancel); }

// Chunk i holds image blocks 3i to 3i+2; the last chunk ends with the short block.
// Scenario 0 asks for the chunks in the order 0, 3, 1, 4, 2, 5, scenario 1 in the
// order 5, 2, 4, 1, 3, 0.
pw::Table table(uint64_t imageSize, const std::vector<uint64_t>& languages) {
  pw::Table t;
  for (uint16_t i = 0; i < 6; ++i) {
    pw::Chunk c;
    if (i < languages.size()) c.language = languages[i];
    c.mchunks.push_back(i);
    t.chunks.push_back(c);
    pw::Mchunk m;
    m.offset = 3 * kBlock * i;
    // The last length is what remains of the image: with 17 * 65536 + 1000 bytes, chunk 5 starts
    // at 983040 and is 132072 bytes long, two blocks and 1000 bytes.
    m.length = i == 5 ? imageSize - m.offset : 3 * kBlock;
    t.mchunks.push_back(m);
  }
  pw::Scenario s;
  s.chunkIds = {0, 3, 1, 4, 2, 5};
  t.scenarios.push_back(s);
  s.chunkIds = {5, 2, 4, 1, 3, 0};
  t.scenarios.push_back(s);
  return t;
}

}  // namespace

void useFileSource() { yra::YraActTrovex::setSourceReaderMaker(&makeFaultReader); }

Install::Install(const zovi_test::Root& r, int id, const std::string& url, const std::vector<uint64_t>& languages,
                 bool storeTask)
    : root(r), taskId(id) {
  const std::string from = url.empty() ? sourcePath : url;
  pw::Package p;
  p.imageSize = imageSize;
  p.table = pw::buildTable(table(imageSize, languages));
  source = pw::buildPackage(p, &layout);
  root.write(sourcePath, source);
  // The package file: everything before the image and chunk 0; the rest still zero. Its
  // chunk bitmap covers the whole package and marks those blocks, as a package download
  // that handed over after chunk 0 leaves it.
  std::string file(source.size(), '\0');
  file.replace(0, layout.imageOffset + 3 * kBlock, source, 0, layout.imageOffset + 3 * kBlock);
  root.write(packagePath, file);
  createBitmap(yra::trovex_ut::wholeBlocks(layout.packageSize));
  yra::YraTrovexBitmap bitmap;
  if (bitmap.open(bitmapPath.c_str()) != 0 || bitmap.enableBlock(0, layout.imageOffset + 3 * kBlock) != 0 ||
      bitmap.commit() != 0) {
    std::abort();
  }
  if (url.empty()) {
    useFileSource();
  } else {
    // The maker is set on the class, not on this install, so a file source chosen by an earlier
    // test has to be cleared for a URL.
    yra::YraActTrovex::setSourceReaderMaker(nullptr);
  }
  sourceUrl = from;
  manifest = "{\"numberOfSplitFiles\":1,\"pieces\":[{\"url\":\"" + from +
             "\",\"fileOffset\":0,\"fileSize\":" + std::to_string(source.size()) + "}]}";
  if (!storeTask) return;
  zovi_test::registerTask(taskId, tp::kTrovex, tp::kSubGame);
  yra::YraParamTransaction t(taskId);
  if (t.open() != 0) std::abort();
  t.set(key::kLanguageMask, ~0ull);
  t.set(key::kScenarioId, "");
  // Entry 0 differs from the rest because chunk 0 is the one chunk already in the package file;
  // both lists have to agree with the bitmap made above.
  t.set(key::kChunkLoci1, yra::YraTrovexLocusList{3, 0, 0, 0, 0, 0});
  t.set(key::kChunkStatus, yra::YraTrovexLocusList{3, 0, 0, 0, 0, 0});
  t.set(key::kPackageCount, 1u);
  t.set(key::package(0, key::kPackageSource), from.c_str());
  t.set(key::package(0, key::kPackageDestination), packagePath.c_str());
  t.set(key::package(0, key::kPackageManifest), manifest.c_str());
  if (t.commit() != 0) std::abort();
}

void Install::createBitmap(uint64_t packageSize) const {
  yra::YraTrovexBitmap::CreateParam p;
  p.path = bitmapPath.c_str();
  p.blockSize = kBlock;
  p.packageSize = packageSize;
  if (yra::YraTrovexBitmap::Create(p) != 0) std::abort();
}

// Restores a fresh task from the store, runs one action on the calling thread and counts the
// failure lines it prints. When the restore fails, no action is made and requeue keeps its default
// of true.
Outcome Install::run(const std::function<void(yra::YraActTrovex&)>& seen) {
  yra::YraTaskEventBroadcaster broadcaster;
  yra::YraTaskTrovex task(taskId, broadcaster);
  Outcome out;
  {
    yra::YraParamExtraction e(taskId);
    out.result = e.open();
    if (out.result == 0) out.result = task.Restore(e);
    if (out.result != 0) return out;
  }
  // The store written by the constructor carries no kind, so it is set here after the restore.
  task.setTrovexType(yra::trovex_kind::kDownload);
  yra::YraActTrovex* act = new yra::YraActTrovex(task);
  if (seen) seen(*act);
  // Google Test allows one stdout capture at a time, so a caller that captures output itself has
  // to turn captureOutput off.
  if (captureOutput) testing::internal::CaptureStdout();
  out.result = act->execute();
  const std::string printed = captureOutput ? testing::internal::GetCapturedStdout() : std::string();
  out.requeue = act->requeue();
  delete act;
  for (size_t at = printed.find("failed 0x"); at != std::string::npos; at = printed.find("failed 0x", at + 1)) {
    ++out.failureLines;
  }
  return out;
}

bool Install::identical() const { return root.read(packagePath) == source; }

uint64_t Install::bitmapSet() const {
  yra::YraTrovexBitmap bitmap;
  uint64_t set = 0;
  if (bitmap.open(bitmapPath.c_str()) != 0) return 0;
  // Bitmap offsets count from the start of the package, so the image offset is added.
  for (uint64_t b = 0; b < blocks(); ++b) set += bitmap.IsBlockEnabled(layout.imageOffset + b * kBlock, kBlock) ? 1 : 0;
  return set;
}

// Folds the recorded offsets into chunk numbers: reads of image blocks 9, 10, 11 and 3 give 3, 1.
// Only neighbouring repeats are dropped, so a chunk returned to later is listed again. The offsets
// come from the fault readers, so a URL source adds none.
std::vector<int> Install::chunkReadOrder() const {
  std::vector<int> order;
  for (uint64_t at : faults().blockOffsets) {
    if (at < layout.imageOffset) continue;
    const int chunk = static_cast<int>((at - layout.imageOffset) / kBlock / 3);
    if (order.empty() || order.back() != chunk) order.push_back(chunk);
  }
  return order;
}

std::vector<int> Install::chunksInBitmap() const {
  yra::YraTrovexBitmap bitmap;
  std::vector<int> chunks;
  if (bitmap.open(bitmapPath.c_str()) != 0) return chunks;
  for (int i = 0; i < 6; ++i) {
    // The bitmap covers whole blocks, the last chunk's short block included.
    if (bitmap.IsBlockEnabled(layout.imageOffset + 3 * kBlock * static_cast<uint64_t>(i), 3 * kBlock)) {
      chunks.push_back(i);
    }
  }
  return chunks;
}

// ---- disc copies ----

DiscCopier::DiscCopier(const zovi_test::Root& root, std::string disc, std::string install, std::string bitmap,
                       uint64_t blocksPerStep, uint64_t stepUs)
    : root_(root),
      disc_(std::move(disc)),
      install_(std::move(install)),
      bitmap_(std::move(bitmap)),
      blocksPerStep_(blocksPerStep),
      stepUs_(stepUs) {
  packageSize_ = std::filesystem::file_size(root_.local(disc_));
}

DiscCopier::~DiscCopier() { stop(); }

// The old thread is joined first, since assigning to a std::thread that is still joinable ends the
// program. stopping_ is cleared only after that, so the old run cannot miss its stop.
void DiscCopier::start() {
  stop();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

// The flag is set under the mutex so that the copier cannot test it and then sleep past the
// notification. The lock is dropped before the join, because run() needs the mutex to see the
// flag. A step already under way finishes first.
void DiscCopier::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DiscCopier::run() {
  const int discFd = ::open(root_.local(disc_).c_str(), O_RDONLY | O_CLOEXEC);
  const int installFd = ::open(root_.local(install_).c_str(), O_WRONLY | O_CLOEXEC);
  if (discFd < 0 || installFd < 0) {
    failure_ = -1;
  } else {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t deadline = host::clock::monotonicUs() + stepUs_;
        while (!stopping_ && host::clock::waitUntil(wake_, lock, deadline)) {
        }
        if (stopping_) break;
      }
      if (!step(discFd, installFd)) break;
    }
  }
  if (discFd >= 0) ::close(discFd);
  if (installFd >= 0) ::close(installFd);
}

// Finds the first unmarked block in copy order, copies one run of blocks and marks it. The place
// to go on from is read from the bitmap file at each step, which is how a restarted copier
// resumes.
bool DiscCopier::step(int discFd, int installFd) {
  yra::YraTrovexBdCopyBitmap bitmap;
  int32_t rc = bitmap.Open(bitmap_.c_str());
  if (rc != 0) {
    failure_ = rc;
    return false;
  }
  const uint64_t blocks = packageSize_ / kBlock;
  auto marked = [&](uint64_t b) { return bitmap.IsBlockEnabled(b * kBlock, kBlock); };
  uint64_t set = 0;
  for (uint64_t b = 0; b < blocks; ++b) set += marked(b) ? 1 : 0;
  uint64_t i = 0;
  while (i < blocks && marked(headerLast ? (i + 1) % blocks : i)) ++i;
  // With headerLast the walk is shifted by one: four blocks go 1, 2, 3, 0. A run ends at a marked
  // block, at blocksPerStep_ or at the package's end, so it never wraps and block 0 then gets a
  // step of its own. When every block is marked, count stays 0 and the copy is done.
  const uint64_t first = headerLast ? (i + 1) % blocks : i;
  uint64_t count = 0;
  while (i < blocks && count < blocksPerStep_ && first + count < blocks && !marked(first + count)) ++count;
  std::string bytes(count * kBlock, '\0');
  const off_t at = static_cast<off_t>(first * kBlock);
  if (count != 0) {
    if (::pread(discFd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()) ||
        ::pwrite(installFd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(installFd) != 0) {
      failure_ = -1;
      return false;
    }
    // Marked only once the blocks are on storage.
    std::vector<uint8_t> bits((blocks + 7) / 8);
    yra::YraTrovexBitmapBlock view;
    if (view.Attach(bits.data(), kBlock, packageSize_) != 0 || view.SetBits(first * kBlock, count * kBlock) != 0 ||
        bitmap.MergeBitmapBlock(view) != 0 || (rc = bitmap.Commit()) != 0) {
      // rc is still 0 from Open unless Commit failed, so the other failures report -1.
      failure_ = rc != 0 ? rc : -1;
      return false;
    }
  }
  copied_ = set + count;
  if (set + count < blocks) return true;
  done_ = true;
  return false;
}

DiscCopy::DiscCopy(const zovi_test::Root& r, int id, uint32_t n, uint64_t imageSize) : root(r), taskId(id), chunks(n) {
  std::filesystem::create_directories(std::filesystem::path(root.local(discPath)).parent_path());
  int status = -1;
  zovi_test::runCommand(std::string(OXA_PKG_TOOL) + " make " + root.local(discPath) +
                            " --content-id UP0001-ABCD12345_00-0123456789ABCDEF --size " + std::to_string(imageSize) +
                            " --chunks " + std::to_string(n),
                        status);
  if (status != 0) std::abort();
  packageSize = std::filesystem::file_size(root.local(discPath));
  yra::YraFileReader reader(nullptr);
  yra::YraPkgInformation info;
  yra::YraTrovexChunkResolver table;
  if (reader.open(discPath.c_str(), 0) != 0 || yra::YraQzResolver::GetPkgInfo(reader, info) != 0 ||
      table.Load(reader, info.trovex.offset, info.trovex.size) != 0) {
    std::abort();
  }
  // The install's package file has the package's size before anything is copied.
  root.write(installPath, std::string(packageSize, '\0'));
  std::filesystem::create_directories(std::filesystem::path(root.local(copyBitmapPath)).parent_path());
  yra::YraTrovexBitmap::CreateParam p;
  p.path = chunkBitmapPath.c_str();
  p.blockSize = kBlock;
  p.packageSize = packageSize;
  if (yra::YraTrovexBitmap::Create(p) != 0) std::abort();
  yra::YraTrovexBdCopyBitmap::CreateParam c;
  c.path = copyBitmapPath.c_str();
  c.blockSize = kBlock;
  c.packageSize = packageSize;
  c.rangeStart = 0;
  c.rangeLength = packageSize;
  if (yra::YraTrovexBdCopyBitmap::Create(c) != 0) std::abort();
  // The default scenario's chunk order becomes the task's to-do list, and every chunk starts at
  // kLocusLow because nothing has been copied yet.
  yra::YraTrovexToDoList todo;
  uint16_t scenario = 0;
  if (table.getDefaultScenarioId(scenario) != 0 || table.getScenario(todo, scenario) != 0) std::abort();
  zovi_test::registerTask(taskId, tp::kTrovex, tp::kSubGame);
  yra::YraParamTransaction t(taskId);
  if (t.open() != 0) std::abort();
  t.set(key::kTrovexKind, yra::trovex_kind::kBdCopy);
  t.set(key::kToDoList, todo);
  t.set(key::kChunkLoci1, yra::YraTrovexLocusList(n, yra::trovex::kLocusLow));
  t.set(key::package(0, key::kPackageSource), discPath.c_str());
  t.set(key::package(0, key::kPackageDestination), installPath.c_str());
  t.set(key::package(0, key::kPackageBitmapPath), copyBitmapPath.c_str());
  if (t.commit() != 0) std::abort();
}

uint64_t DiscCopy::bitmapSet() const { return yra::inspectTrovexBitmapFile(chunkBitmapPath.c_str()).set; }

yra::YraTrovexLocusList DiscCopy::storedLoci(yra::YraParamKey k) const {
  yra::YraTrovexLocusList loci;
  (void)yra::YraParamExtraction::get(taskId, k, loci);
  return loci;
}

// A failed restore leaves act null, starts no thread and marks the run as ended, so a test has to
// look at restored before it uses act.
DiscRun::DiscRun(int taskId, bool gameRunning) : task(taskId, broadcaster) {
  {
    yra::YraParamExtraction e(taskId);
    restored = e.open();
    if (restored == 0) restored = task.Restore(e);
  }
  if (restored != 0) {
    ended_ = true;
    return;
  }
  act = new yra::YraActTrovexBdCopy(task);
  if (gameRunning) task.GameWillStart(task.getTitleId());
  testing::internal::CaptureStdout();
  thread_ = std::thread([this] {
    result = act->execute();
    requeue = act->requeue();
    // Set last, so once ended() is true the test can read result and requeue.
    ended_ = true;
  });
}

// The output capture opened in the constructor ends here, so another capture can only begin after
// this. joined_ keeps a second call from asking for it again, and a failed restore has no thread
// and no capture to collect.
void DiscRun::join() {
  if (joined_) return;
  joined_ = true;
  if (thread_.joinable()) {
    thread_.join();
    printed = testing::internal::GetCapturedStdout();
  }
}

DiscRun::~DiscRun() {
  if (act != nullptr && !ended_) act->cancel();
  // A run that waits for its game to stop is let go.
  if (act != nullptr) task.GameStopped(task.getTitleId());
  // The thread uses act until execute() and requeue() have returned, so the join must come before
  // the delete.
  join();
  delete act;
}

bool driveUntil(const std::function<bool()>& done, size_t waiters, uint64_t stepUs) {
  return oxa::test::driveUntil(done, stepUs, waiters);
}

// Whole lines are compared, so "a" is not found in "ab". For "a\nb\na" the line starts are 0, 2
// and 4 and the count of "a" is 2; the last line counts without a new line.
int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, end - at, line) == 0) ++n;
    at = end + 1;
  }
  return n;
}

}  // namespace trovex_install
