// Package information: what the engine reads from the first 64 KiB of a game package
// (magic 7F 43 4E 54, big-endian header and entry table): the content information, the
// entries, the patch digests and where the chunk definition table lies. Every field and
// every entry is checked against the bytes actually read before it is used.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"
#include "yra/yra_qz.h"
#include "yra/yra_task_value.h"

struct TejQzDrmContentInfo {
  uint8_t contentId[48];
  uint32_t infoType;
  uint32_t contentType;
  uint32_t contentFlags;
  uint32_t entryCount;
  uint32_t firstCheckValue;
  uint32_t secondCheckValue;
  uint32_t value7C;
  uint32_t headerRegionEnd;
  uint64_t packageSize;
  uint32_t value438;
  uint32_t value43C;
  uint64_t innerOffset;
  uint64_t innerSize;
  uint64_t bodyOffset;
  uint64_t bodySize;
  uint64_t imageOffset;
  uint64_t imageSize;
  uint64_t value408;
  uint32_t marker;
  uint32_t optionBits;
  uint32_t patchFlags;
  uint8_t reserved[28];
  uint8_t digestA[32];
  uint8_t digestB[32];
  uint8_t digestC[32];
  uint8_t patchDigests[3][32];
  uint8_t packageDigest[32];
};
static_assert(sizeof(TejQzDrmContentInfo) == 416);

struct TejQzDrmEntryInfo {
  int32_t index;
  uint32_t id;
  uint64_t flags;
  uint64_t offset;
  uint64_t size;
  uint64_t paddedSize;
  uint8_t reserved1[24];
  uint8_t digest[32];
  uint8_t reserved2[32];
};
static_assert(sizeof(TejQzDrmEntryInfo) == 128);

namespace subcontainer {
int32_t set_content_info(TejQzDrmContentInfo* info, const uint8_t* data, uint32_t size);
int32_t get_entry_info(TejQzDrmEntryInfo* info, int index, const uint8_t* data, uint32_t size);
}  // namespace subcontainer

int32_t tejQzDrmContentGetPatchInfo(TejQzDrmContentInfo* info, const uint8_t* data, uint32_t size);

namespace yra {

class YraReader;
class YraCancel;

namespace pkg {
inline constexpr uint32_t kHeaderReadSize = 65536;
inline constexpr uint32_t kMinHeader = 0x1000;
inline constexpr uint32_t kMinRead = 0x2000;
inline constexpr uint32_t kEntrySize = 32;
inline constexpr uint32_t kDigestSize = 32;
inline constexpr uint32_t kEntryChunkTable = 0x1001;
inline constexpr uint32_t kEntryChunkTableKind2 = 0x1008;
inline constexpr uint32_t kEntryPatchInfo = 0x80;
inline constexpr uint32_t kEntryKeys = 0x10;
inline constexpr uint32_t kContentTypeApp = 0x1A;
inline constexpr uint32_t kContentTypeAddon = 0x1B;
inline constexpr uint32_t kContentTypeOther = 0x1C;
}  // namespace pkg

struct YraPkgTrovexInformation {
  bool present = false;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The kind of a package, from its content type.
namespace pkg_kind {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kGame = 1;
inline constexpr uint32_t kPatch = 2;  // an application package flagged as a patch
inline constexpr uint32_t kAddon = 3;
inline constexpr uint32_t kOther = 4;  // taken as an add-on
}  // namespace pkg_kind

struct YraPkgInformation {
  YraTaskContentId contentId;
  uint32_t kind = pkg_kind::kNone;
  uint64_t packageSize = 0;
  uint64_t value7C = 0;
  uint32_t firstCheckValue = 0;
  uint32_t secondCheckValue = 0;
  uint64_t innerOffset = 0;
  uint64_t innerSize = 0;
  uint64_t imageOffset = 0;
  uint64_t imageSize = 0;
  YraPkgTrovexInformation trovex;
  YraPkgTrovexInformation secondTrovex;
  uint8_t packageDigest[32] = {};
};

struct YraNewEntitlementMeta {
  yrastring packageUrl;
  yrastring name;
  yrastring iconUrl;
};

int32_t parsePkgInfo(const uint8_t* data, uint64_t size, const TejQzDrmContentInfo& content, YraPkgInformation& out);

class YraQzResolver {
 public:
  static uint32_t getPkgHeaderSize() { return pkg::kHeaderReadSize; }
  static int32_t GetPkgInfo(YraReader& reader, YraPkgInformation& out);
  static int32_t GetPkgInfo(YraReader& appReader, YraReader& patchReader, YraPkgInformation& app,
                            YraPkgInformation& patch);
  static int32_t getPkgInfo(const uint8_t* data, uint64_t size, YraPkgInformation& out);
  static int32_t getNewEntitlementMeta(int userId, const char* entitlementId, YraNewEntitlementMeta& out);
};

}  // namespace yra
