/*
 * Decodes the big-endian header and entry table at the start of a package and turns them into the
 * package's kind, sizes and chunk table places. The fixed header is decoded first, then single
 * entries are looked up by id, and for patches the digests that link them to an app are collected.
 * The resolver reads the first bytes through a reader and runs these steps for one package, or for
 * an app and patch that must belong together. The small helpers at the bottom of this chain do not
 * check lengths, so the size checks have to run before them.
 */
#include "yra/yra_pkg_info.h"

#include <cstring>

#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_reader.h"

namespace {

namespace pkg = yra::pkg;
namespace res = yra::result;

constexpr uint8_t kMagic[4] = {0x7F, 0x43, 0x4E, 0x54};
constexpr uint32_t kInfoType = 15;

// Each byte is widened before the shift, so that a first byte of 0x80 or more does not shift into
// the sign bit of an int. The bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}
uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

bool hasMagic(const uint8_t* data) { return std::memcmp(data, kMagic, sizeof kMagic) == 0; }

// The u32 at 0x1C plus the body offset must not pass the bytes read (no wrap).
bool regionInside(const uint8_t* data, uint64_t size) {
  // With 0x10000 bytes read and a body at 0x2000, 0xE000 bytes remain, so a value of 0xF000 at
  // 0x1C is refused. Testing the body first keeps the subtraction from wrapping.
  const uint64_t body = be64(data + 0x20);
  return body <= size && be32(data + 0x1C) <= size - body;
}

// The entry table (count x 32 bytes at the u32 at 0x18) lies inside the bytes read.
bool entryTableInside(const uint8_t* data, uint64_t size) {
  const uint64_t at = be32(data + 0x18);
  // The count is held in 64 bits so that the multiplication below cannot overflow, even for the
  // largest 32-bit count.
  const uint64_t count = be32(data + 0x10);
  return at <= size && count * pkg::kEntrySize <= size - at;
}

// Does no checking of its own; entryTableInside must have passed and the index must be below the
// count. With a table at 0x2A80, index 3 lies at 0x2A80 + 0x60 = 0x2AE0.
const uint8_t* entryAt(const uint8_t* data, uint32_t index) { return data + be32(data + 0x18) + index * pkg::kEntrySize; }

// The index of the first entry of an id, or -1; the table must be inside the bytes.
int findEntry(const uint8_t* data, uint32_t id) {
  const uint32_t count = be32(data + 0x10);
  for (uint32_t i = 0; i < count; ++i) {
    if (be32(entryAt(data, i)) == id) return static_cast<int>(i);
  }
  return -1;
}

// Checks shared by the entry and patch readers: enough bytes, the region and the table.
int32_t checkBody(const uint8_t* data, uint64_t size) {
  // The length is tested first because the later tests read fixed header offsets. A region or
  // table that runs past the bytes also reports kPkgTooShort, not only a short read.
  if (size < pkg::kMinRead) return res::kPkgTooShort;
  if (!hasMagic(data)) return res::kPkgBadMagic;
  if (!regionInside(data, size) || !entryTableInside(data, size)) return res::kPkgTooShort;
  return 0;
}

// Reads an entry whose data names a place in the package; that place must lie inside it.
int32_t tablePlace(const uint8_t* data, uint64_t size, uint32_t id, uint64_t packageSize,
                   yra::YraPkgTrovexInformation& out) {
  const int index = findEntry(data, id);
  if (index < 0) return res::kPkgEntryMissing;
  TejQzDrmEntryInfo entry;
  // An entry marked as encrypted returns an error here too, so out is filled only for a plain
  // entry.
  int32_t rc = subcontainer::get_entry_info(&entry, index, data, static_cast<uint32_t>(size));
  if (rc != 0) return rc;
  // The limit is the package size and not the bytes read, because only the place is recorded and
  // the table itself may lie far behind the header. Subtracting the offset avoids a sum that could
  // wrap.
  if (entry.offset > packageSize || entry.size > packageSize - entry.offset) return res::kPkgTooShort;
  out.present = true;
  out.offset = entry.offset;
  out.size = entry.size;
  return 0;
}

}  // namespace

namespace subcontainer {

// Does not look at the magic; callers do that. kMinHeader has to cover the furthest field read
// here, the 32 bytes at 0xFE0, so it may not drop below 0x1000.
int32_t set_content_info(TejQzDrmContentInfo* info, const uint8_t* data, uint32_t size) {
  if (info == nullptr || data == nullptr) return res::kPkgNoData;
  if (size < pkg::kMinHeader) return res::kPkgTooShort;
  std::memset(info, 0, sizeof *info);
  std::memcpy(info->contentId, data + 0x40, sizeof info->contentId);
  info->infoType = be32(data + 0x70);
  info->contentType = be32(data + 0x74);
  const uint32_t flags = be32(data + 0x78);
  // The top bit of byte 4 decides which of two bits is added: bit 31 when it is set, bit 27 when
  // it is clear. The local flags keep the raw header value for the tests further down.
  info->contentFlags = flags | ((data[0x04] & 0x80) != 0 ? 1u << 31 : 1u << 27);
  info->entryCount = be32(data + 0x10);
  info->firstCheckValue = be32(data + 0x400);
  info->secondCheckValue = be32(data + 0x404);
  info->value7C = be32(data + 0x7C);
  info->headerRegionEnd = be32(data + 0x1C) + static_cast<uint32_t>(be64(data + 0x20));
  info->value438 = be32(data + 0x438);
  info->value43C = be32(data + 0x43C);
  info->innerOffset = be64(data + 0x420);
  info->innerSize = be64(data + 0x428);
  info->bodyOffset = be64(data + 0x20);
  info->bodySize = be64(data + 0x28);
  info->imageOffset = be64(data + 0x410);
  info->imageSize = be64(data + 0x418);
  info->value408 = be64(data + 0x408);
  const bool marker = (data[0x04] & 1) != 0;
  info->marker = marker ? 1 : 0;
  // Bit 16 comes from header flag 26 and bit 0 from the marker, so both together give 0x10001.
  info->optionBits = ((flags & (1u << 26)) != 0 ? 0x10000u : 0u) + (marker ? 1u : 0u);
  std::memcpy(info->digestA, data + 0x160, 32);
  std::memcpy(info->digestB, data + 0x440, 32);
  std::memcpy(info->digestC, data + 0x460, 32);
  std::memcpy(info->packageDigest, data + 0xFE0, 32);
  const uint64_t given = be64(data + 0x430);
  // Apps and add-ons, and packages with flag 25, take the size given in the header even when it is
  // zero. The other kind takes it only when it is not zero. What remains uses the end of the body:
  // offset 0x2000 and size 0xE000 give 0x10000.
  const bool useGiven = (flags & (1u << 25)) != 0 || info->contentType == pkg::kContentTypeApp ||
                        info->contentType == pkg::kContentTypeAddon ||
                        (info->contentType == pkg::kContentTypeOther && given != 0);
  info->packageSize = useGiven ? given : info->bodyOffset + info->bodySize;
  return 0;
}

// The result is cleared before the length checks, so a refused entry leaves zeros behind. An
// encrypted entry is the exception: its fields are all filled in before the error is returned.
int32_t get_entry_info(TejQzDrmEntryInfo* info, int index, const uint8_t* data, uint32_t size) {
  if (info == nullptr || data == nullptr) return res::kPkgNoData;
  std::memset(info, 0, sizeof *info);
  if (size < pkg::kMinRead || !regionInside(data, size)) return res::kPkgTooShort;
  const uint32_t count = be32(data + 0x10);
  if (index < 0 || static_cast<uint32_t>(index) >= count) return res::kPkgEntryIndex;
  if (!entryTableInside(data, size)) return res::kPkgTooShort;
  // The first entry's data holds one digest per entry.
  const uint64_t digests = be32(entryAt(data, 0) + 0x10);
  // An accepted index means at least one entry exists, so reading entry 0 is valid. For index 2
  // the end is the base plus three digests, and the copy below starts one digest before that end.
  const uint64_t digestEnd = digests + pkg::kDigestSize * (static_cast<uint64_t>(index) + 1);
  if (digestEnd > size) return res::kPkgTooShort;
  const uint8_t* e = entryAt(data, static_cast<uint32_t>(index));
  const uint32_t flags1 = be32(e + 0x08);
  const uint32_t flags2 = be32(e + 0x0C);
  // The low six bits plus 4 give a shift from 4 to 67. Values from 64 up must be refused, as
  // shifting a 64-bit number that far is undefined. Low bits of 8 give a shift of 12, an alignment
  // of 4096.
  const uint32_t shift = (flags2 & 0x3Fu) + 4;
  // An alignment beyond 2^63 bytes describes no file.
  if (shift >= 64) return res::kPkgTooShort;
  info->index = index;
  info->id = be32(e);
  info->flags = static_cast<uint64_t>(flags1) << 32 | flags2;
  info->offset = be32(e + 0x10);
  info->size = be32(e + 0x14);
  const uint64_t align = 1ull << shift;
  // Rounds up to the alignment, which is a power of two: 5000 bytes at 4096 become 8192, and 8192
  // stays as it is.
  info->paddedSize = (info->size + align - 1) & ~(align - 1);
  std::memcpy(info->digest, data + digestEnd - pkg::kDigestSize, pkg::kDigestSize);
  // The top bit of the first flags word marks an encrypted entry. If bits 12 to 15 of the second
  // word hold 3, the key entry must exist as well, and its absence is reported in place of the
  // encryption.
  if ((flags1 & (1u << 31)) != 0) {
    if ((flags2 >> 12 & 0xF) == 3 && findEntry(data, pkg::kEntryKeys) < 0) return res::kPkgEntryMissing;
    return res::kPkgEntryEncrypted;
  }
  return 0;
}

}  // namespace subcontainer

int32_t tejQzDrmContentGetPatchInfo(TejQzDrmContentInfo* info, const uint8_t* data, uint32_t size) {
  if (info == nullptr || data == nullptr) return res::kPkgNoData;
  int32_t rc = checkBody(data, size);
  if (rc != 0) return rc;
  rc = subcontainer::set_content_info(info, data, size);
  if (rc != 0) return rc;
  const int index = findEntry(data, pkg::kEntryPatchInfo);
  if (index < 0) return res::kPkgEntryMissing;
  TejQzDrmEntryInfo entry;
  rc = subcontainer::get_entry_info(&entry, index, data, size);
  if (rc != 0) return rc;
  // Unlike a chunk table, this entry's data is read right here, so it must lie inside the bytes
  // read and not merely inside the package.
  if (entry.offset + entry.size > size) return res::kPkgTooShort;
  const uint8_t* p = data + entry.offset;
  // Every byte read below must lie inside the bytes read.
  auto inside = [&](uint64_t end) { return entry.offset + end <= size; };
  if (!inside(0x40)) return res::kPkgTooShort;
  if (p[0] != 0xD2 || p[1] != 0x56) return res::kPkgPatchMagic;
  if (p[2] < 1) return res::kPkgPatchVersion;
  if ((p[0x1F] & 0x02) == 0) return res::kPkgPatchFirst;
  // One bit is kept per digest copied: the value is 1 after the first, 3 after the second and 7
  // after the third. Content flag 30 asks for the second, and flag 28 for the third only when flag
  // 30 is set too.
  info->patchFlags |= 1;
  std::memcpy(info->patchDigests[0], p + 0x20, 32);
  if ((info->contentFlags & (1u << 30)) != 0) {
    if ((p[0x1E] & 0x04) == 0) return res::kPkgPatchSecond;
    if (!inside(0x160)) return res::kPkgTooShort;
    info->patchFlags |= 3;
    std::memcpy(info->patchDigests[1], p + 0x140, 32);
    if ((info->contentFlags & (1u << 28)) != 0) {
      if ((p[0x1E] & 0x08) == 0) return res::kPkgPatchThird;
      if (!inside(0x180)) return res::kPkgTooShort;
      info->patchFlags |= 7;
      std::memcpy(info->patchDigests[2], p + 0x160, 32);
    }
  }
  return 0;
}

namespace yra {

// The content must have been decoded from the same data. Fields are written as the steps succeed,
// so after an error out may be partly filled.
int32_t parsePkgInfo(const uint8_t* data, uint64_t size, const TejQzDrmContentInfo& content, YraPkgInformation& out) {
  if (data == nullptr) return result::kPkgNoData;
  if (content.infoType != kInfoType) return result::kNotSupported;
  if (content.contentType != pkg::kContentTypeOther) {
    if (content.secondCheckValue > 1) return result::kNotSupported;
    // Together with the test above, only the pair 1 and 1 gets through: the second value is at
    // most 1, and the first must lie between 1 and the second.
    if (content.firstCheckValue == 0 || content.firstCheckValue > content.secondCheckValue) return result::kNoAction;
  }
  int32_t rc = out.contentId.Assign(content.contentId);
  if (rc != 0) return rc;
  out.packageSize = content.packageSize;
  out.value7C = content.value7C;
  out.firstCheckValue = content.firstCheckValue;
  out.secondCheckValue = content.secondCheckValue;
  out.innerOffset = content.innerOffset;
  out.innerSize = content.innerSize;
  out.imageOffset = content.imageOffset;
  out.imageSize = content.imageSize;
  std::memcpy(out.packageDigest, content.packageDigest, sizeof out.packageDigest);
  switch (content.contentType) {
    case pkg::kContentTypeOther: out.kind = pkg_kind::kOther; break;
    case pkg::kContentTypeAddon: out.kind = pkg_kind::kAddon; break;
    case pkg::kContentTypeApp:
      // Games and patches share one content type; flag 30 tells them apart.
      out.kind = (content.contentFlags & (1u << 30)) != 0 ? pkg_kind::kPatch : pkg_kind::kGame;
      break;
    default: out.kind = pkg_kind::kNone; return result::kNotSupported;
  }
  // Decoding the header proved nothing about the entry table, so it is checked before any lookup.
  // Add-ons and the other kind must pass this as well, though they need no entry.
  rc = checkBody(data, size);
  if (rc != 0) return rc;
  if (out.kind == pkg_kind::kAddon || out.kind == pkg_kind::kOther) return 0;
  if (out.kind == pkg_kind::kGame) return tablePlace(data, size, pkg::kEntryChunkTable, out.packageSize, out.trovex);
  // A patch must have both tables: the second kind goes to trovex, and the table that a game keeps
  // there goes to secondTrovex.
  rc = tablePlace(data, size, pkg::kEntryChunkTableKind2, out.packageSize, out.trovex);
  if (rc != 0) return rc;
  return tablePlace(data, size, pkg::kEntryChunkTable, out.packageSize, out.secondTrovex);
}

namespace {

// Reads the first 64 KiB of a package; count gets the bytes that arrived.
int32_t readHeader(YraReader& reader, YraBuffer& buffer, uint64_t& count) {
  int32_t rc = buffer.resize(pkg::kHeaderReadSize);
  if (rc != 0) return rc;
  count = 0;
  rc = reader.readOffset(buffer, 0, &count);
  if (rc < 0) return rc;
  // The count is capped at the buffer's size because the parser takes it as the limit of its
  // reads. A shorter read is no error here; the parser judges whether it is enough.
  if (count > buffer.size()) count = buffer.size();
  return 0;
}

}  // namespace

int32_t YraQzResolver::getPkgInfo(const uint8_t* data, uint64_t size, YraPkgInformation& out) {
  if (data == nullptr || size == 0) return result::kPkgNoData;
  if (size < pkg::kMinRead) return result::kPkgTooShort;
  if (!hasMagic(data)) return result::kPkgBadMagic;
  TejQzDrmContentInfo content;
  int32_t rc = subcontainer::set_content_info(&content, data, static_cast<uint32_t>(size));
  if (rc != 0) return rc;
  return parsePkgInfo(data, size, content, out);
}

int32_t YraQzResolver::GetPkgInfo(YraReader& reader, YraPkgInformation& out) {
  YraBuffer buffer;
  uint64_t count = 0;
  int32_t rc = readHeader(reader, buffer, count);
  if (rc != 0) return rc;
  rc = getPkgInfo(buffer.data(), count, out);
  return rc < 0 ? rc : 0;
}

int32_t YraQzResolver::GetPkgInfo(YraReader& appReader, YraReader& patchReader, YraPkgInformation& app,
                                  YraPkgInformation& patch) {
  YraBuffer appBytes, patchBytes;
  uint64_t appCount = 0, patchCount = 0;
  int32_t rc = readHeader(appReader, appBytes, appCount);
  if (rc == 0) rc = readHeader(patchReader, patchBytes, patchCount);
  if (rc != 0) return rc;
  TejQzDrmContentInfo appInfo, patchInfo;
  rc = tejQzDrmContentGetPatchInfo(&appInfo, appBytes.data(), static_cast<uint32_t>(appCount));
  if (rc != 0) return rc;
  rc = tejQzDrmContentGetPatchInfo(&patchInfo, patchBytes.data(), static_cast<uint32_t>(patchCount));
  if (rc != 0) return rc;
  // The pair must be an app without flag 30 and a patch with flag 30 but without flag 28.
  if ((appInfo.contentFlags & (1u << 30)) != 0) return result::kPkgAppIsPatch;
  if ((patchInfo.contentFlags & (1u << 30)) == 0) return result::kPkgPatchNotPatch;
  if ((patchInfo.contentFlags & (1u << 28)) != 0) return result::kPkgPatchFlags;
  if ((appInfo.patchFlags & 1) == 0) return result::kPkgPatchFirst;
  if ((patchInfo.patchFlags & 2) == 0) return result::kPkgPatchSecond;
  // The patch's second digest has to equal the app's first one, which ties the patch to this very
  // app.
  if (std::memcmp(appInfo.patchDigests[0], patchInfo.patchDigests[1], 32) != 0) return result::kPkgPatchMismatch;
  // The app's result is written before the patch is parsed, so it may already be filled when the
  // patch fails.
  rc = parsePkgInfo(appBytes.data(), appCount, appInfo, app);
  if (rc != 0) return rc;
  rc = parsePkgInfo(patchBytes.data(), patchCount, patchInfo, patch);
  return rc < 0 ? rc : 0;
}

int32_t YraQzResolver::getNewEntitlementMeta(int userId, const char* entitlementId, YraNewEntitlementMeta& out) {
  YraQzEntitlement entitlement;
  int32_t rc = YraQzUtil::getEntitlement(userId, yrastring(entitlementId), entitlement, nullptr);
  // A negative code leaves out untouched; positive codes count as success.
  if (rc < 0) return rc;
  out.packageUrl = entitlement.referencePackageUrl;
  out.name = entitlement.name;
  out.iconUrl = entitlement.iconUrl;
  return 0;
}

}  // namespace yra
