// The split-package manifest parser over arbitrary text, then seeks and reads through the
// accepted pieces over a source that serves every piece in full: every result must be a
// code, never a crash, a hang or a read past what the manifest describes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_json.h"
#include "yra/yra_errors.h"
#include "yra/yra_heap.h"
#include "yra/yra_multipackage_reader.h"

namespace {

// Serves zero bytes for any URL, up to the length the open asked for.
class ZeroSource : public yra::YraReader {
 public:
  int32_t open(const char*) override { return 0; }
  int32_t open(const char*, int64_t) override { return 0; }
  int32_t close() override { return 0; }
  int32_t seek(int64_t, int32_t, int64_t*) override { return yra::result::kNotSupported; }
  int32_t read(void* buffer, uint64_t size, uint64_t* count) override {
    std::memset(buffer, 0, size);
    *count = size;
    return 0;
  }
  int32_t read(yra::YraBuffer&, uint64_t*) override { return yra::result::kNotSupported; }
  int32_t readOffset(void*, uint64_t, int64_t, uint64_t*) override { return yra::result::kNotSupported; }
  int32_t readOffset(yra::YraBuffer&, int64_t, uint64_t*) override { return yra::result::kNotSupported; }
  bool isEof() const override { return false; }
  void abort() override {}
  int32_t getLength(uint64_t&) const override { return yra::result::kNotSupported; }
  int32_t SetFullSpeed() override { return 0; }
  int32_t SetDefaultSpeed() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzjson::start() || size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ZeroSource source;
  yra::YraMultipackageReader reader(source, yra::yrastring("?q=1"));
  if (reader.SetHfsManifest(text.c_str(), "https://cdn.example/m.json") != 0) return 0;
  const auto& pieces = reader.pieces();
  if (pieces.empty() || pieces.size() > yra::YraMultipackageReader::kMaxPieces) std::abort();
  uint64_t end = 0;
  for (const auto& p : pieces) {
    if (p.fileOffset != end) std::abort();
    end += p.fileSize;
  }
  uint64_t length = 0;
  reader.getLength(length);
  if (length != end) std::abort();
  uint8_t buffer[4096];
  const uint64_t points[] = {0, length / 2, length > 0 ? length - 1 : 0, length};
  for (uint64_t at : points) {
    if (at > static_cast<uint64_t>(INT64_MAX)) continue;
    uint64_t count = 0;
    const int32_t rc = reader.readOffset(buffer, sizeof(buffer), static_cast<int64_t>(at), &count);
    if (rc == 0 && (count > sizeof(buffer) || at + count > length)) std::abort();
    if (reader.position() > length) std::abort();
  }
  const uint8_t digest[32] = {};
  reader.VerifyPkgDigest(digest);
  return 0;
}
