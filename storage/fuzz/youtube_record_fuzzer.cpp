// Fuzz target: a saved YouTube upload record from any bytes. A record the storage takes
// is written again and read back, which must give the same metadata.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_json.h"
#include "storage/result.h"
#include "storage/youtube.h"

namespace {

using storage_fuzz::startJson;

// A content in memory holding the record's bytes.
class Bytes : public AbstractStorage::Content {
 public:
  Bytes() : Content("memory:/record") {}
  uint64_t GetCapability() const override { return 0; }
  int32_t GetStat(AbstractStorage::Stat*) const override { return AbstractStorage::result::kNotSupported; }
  AbstractStorage::ServiceType GetService() const override { return AbstractStorage::kLocal; }
  int32_t Open(int32_t mode, uint16_t) override {
    // Emptying the data depends on the truncate flag, but every open rewinds the read position, so
    // bytes just written can be read from the start.
    if ((mode & AbstractStorage::kOpenTruncate) != 0) data.clear();
    at = 0;
    return 0;
  }
  int32_t Close() override { return 0; }
  int32_t Read(void* buffer, int32_t size, int32_t* count) override {
    // The position never passes the end, so the subtraction cannot wrap. With 10 bytes held and
    // the position at 8, a read of 4 copies 2, and the next one reports a count of 0 and still
    // returns 0.
    const size_t n = std::min<size_t>(static_cast<size_t>(size), data.size() - at);
    std::memcpy(buffer, data.data() + at, n);
    at += n;
    *count = static_cast<int32_t>(n);
    return 0;
  }
  int32_t Write(const void* bytes, int32_t size, int32_t* count) override {
    // Writes go to the end of the data whatever the read position is, and leave that position
    // alone.
    data.append(static_cast<const char*>(bytes), static_cast<size_t>(size));
    *count = size;
    return 0;
  }
  int32_t SeekByte(int64_t, int32_t, int64_t*) override { return AbstractStorage::result::kNotSupported; }
  int32_t SeekTime(int64_t, int64_t*) override { return AbstractStorage::result::kNotSupported; }
  int32_t Flush() override { return 0; }
  int32_t Remove() override { return AbstractStorage::result::kNotSupported; }

  std::string data;
  size_t at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = startJson();
  // An input of exactly 65536 bytes still runs; a longer one is skipped.
  if (!started || size > 1 << 16) return 0;
  AbstractStorage::StorageManager::GetInstance();
  AbstractStorage::YoutubeStorage storage("youtube:");
  auto source = std::make_shared<Bytes>();
  source->data.assign(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<AbstractStorage::Item> item;
  // Arbitrary bytes are often refused, which is a normal end of the run. Once a record has been
  // taken, a failure to write it or read it back aborts.
  if (storage.Deserialize(source, &item) != 0 || !item) return 0;
  auto* content = static_cast<AbstractStorage::YoutubeContent*>(item.get());
  tejMetadataReaderWriter::Metadata out;
  content->ParseMetadata(nullptr, &out);
  auto saved = std::make_shared<Bytes>();
  if (storage.Serialize(saved, item) != 0) std::abort();
  std::shared_ptr<AbstractStorage::Item> again;
  if (storage.Deserialize(saved, &again) != 0) std::abort();
  auto* second = static_cast<AbstractStorage::YoutubeContent*>(again.get());
  tej::Json::Object first = content->metadata();
  // The written record is expected to lack the token, so it is left out of the count: four fields
  // including access_token must come back as three.
  first.erase(tej::Json::String("access_token"));
  if (second->metadata().size() != first.size()) std::abort();
  return 0;
}
