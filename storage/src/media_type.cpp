// The media type table and its two lookup maps.
#include "storage/media_type.h"

#include <map>
#include <mutex>

#include "mrw_log.h"
#include "storage/result.h"

namespace tejMediaType {
namespace {

// Translates between numeric media type ids and their MIME text and extension. kTable is the
// single source: byId and byText each build a map from it on first use, and the public functions
// look up there, log an unknown type and leave out untouched.
struct Row {
  uint32_t id;
  const char* mimeType;
  const char* extension;
};
// A row added here reaches both maps; a repeated id or text would replace the earlier entry in its
// map.
constexpr Row kTable[] = {
    {kImageJpeg, "image/jpeg", "jpeg"},
    {kVideoMp4, "video/mp4", "mp4"},
};

// Filled once each, safely under concurrent first use; read-only afterwards.
std::map<uint32_t, StringDatas>& byId() {
  static std::map<uint32_t, StringDatas> map;
  static std::once_flag filled;
  std::call_once(filled, [] {
    for (const Row& r : kTable) map[r.id] = StringDatas{r.mimeType, r.extension};
  });
  return map;
}

std::map<std::string, uint32_t>& byText() {
  static std::map<std::string, uint32_t> map;
  static std::once_flag filled;
  std::call_once(filled, [] {
    for (const Row& r : kTable) map[r.mimeType] = r.id;
  });
  return map;
}

const StringDatas* find(uint32_t id) {
  const auto& map = byId();
  auto it = map.find(id);
  // The pointer stays valid as long as the static map, which is not changed after it is filled.
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

int32_t getString(uint32_t id, std::string& out) {
  const StringDatas* d = find(id);
  if (d == nullptr) {
    MRW_ERROR("mimeType(0x%08x) is unsupported.\n", id);
    return result::kUnsupported;
  }
  out = d->mimeType;
  return 0;
}

int32_t getExtension(uint32_t id, std::string& out) {
  const StringDatas* d = find(id);
  if (d == nullptr) {
    MRW_ERROR("mimeType(0x%08x) is unsupported.\n", id);
    return result::kUnsupported;
  }
  out = d->extension;
  return 0;
}

int32_t getInt(const std::string& mimeType, uint32_t& out) {
  const auto& map = byText();
  // Exact match: "IMAGE/JPEG" or a text with parameters is unsupported.
  auto it = map.find(mimeType);
  if (it == map.end()) {
    MRW_ERROR("mimeType(%s) is unsupported.\n", mimeType.c_str());
    return result::kUnsupported;
  }
  out = it->second;
  return 0;
}

}  // namespace tejMediaType
