#include "trovex_install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "yra/yra_errors.h"
#include "yra/yra_param.h"
#include "yra/yra_param_keys.h"
#include "yra/yra_reader.h"
#include "yra/yra_task.h"
#include "yra/yra_trovex_bitmap.h"

namespace trovex_install {

namespace key = yra::param_key;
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

bool Faults::waitHeld() {
  std::unique_lock<std::mutex> hold(gateMutex_);
  // The limit only turns a lost install into a failure instead of a hang.
  return gateChanged_.wait_for(hold, std::chrono::minutes(1),
                               [this] { return gateAt_ != ~0ull && heldAt_ == gateAt_; });
}

void Faults::release() { holdAt(~0ull); }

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
    if (at_ % kBlock == 0) {
      ++f.blocksRead;
      if (f.sharedReads != nullptr) ++*f.sharedReads;
      if (at_ == f.failAt) ++f.failBlockReads;
      f.blockOffsets.push_back(at_);
      f.gate(at_);
    }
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
  // The package file: everything before the image and chunk 0; the rest still zero.
  std::string file(source.size(), '\0');
  file.replace(0, layout.imageOffset + 3 * kBlock, source, 0, layout.imageOffset + 3 * kBlock);
  root.write(packagePath, file);
  createBitmap(yra::trovex_ut::wholeBlocks(imageSize));
  yra::YraTrovexBitmap bitmap;
  if (bitmap.open(bitmapPath.c_str()) != 0 || bitmap.enableBlock(0, 3 * kBlock) != 0 || bitmap.commit() != 0) {
    std::abort();
  }
  if (url.empty()) {
    useFileSource();
  } else {
    yra::YraActTrovex::setSourceReaderMaker(nullptr);
  }
  sourceUrl = from;
  manifest = "{\"numberOfSplitFiles\":1,\"pieces\":[{\"url\":\"" + from +
             "\",\"fileOffset\":0,\"fileSize\":" + std::to_string(source.size()) + "}]}";
  if (!storeTask) return;
  zovi_test::registerTask(taskId, 3, 6);
  yra::YraParamTransaction t(taskId);
  if (t.open() != 0) std::abort();
  t.set(key::kLanguageMask, ~0ull);
  t.set(key::kScenarioId, "");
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
  task.setTrovexType(yra::trovex_kind::kDownload);
  yra::YraActTrovex* act = new yra::YraActTrovex(task);
  if (seen) seen(*act);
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

uint64_t Install::bitmapSet() const { return yra::inspectTrovexBitmapFile(bitmapPath.c_str()).set; }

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
    if (bitmap.IsBlockEnabled(3 * kBlock * static_cast<uint64_t>(i), 3 * kBlock)) chunks.push_back(i);
  }
  return chunks;
}

}  // namespace trovex_install
