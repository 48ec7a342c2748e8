/*
 * Parses the binary chunk table of a package and answers lookups on it. Load reads the bytes and
 * hands those that arrived to initialize, which checks the header and sections before it fills the
 * chunk, mchunk and scenario lists. Ids are positions in these lists, so entries must keep their
 * table order. Ids stored inside the lists are not cross-checked while parsing; the lookups check
 * them when they follow them. The remaining methods build to-do lists from scenarios and work out
 * byte ranges from mchunks.
 */
#include "yra/yra_trovex_chunk.h"

#include <cstring>

#include <limits>
#include <new>
#include <stdexcept>

#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_reader.h"

namespace yra {

namespace {

namespace tt = trovex_table;

// Assembles the value byte by byte, so neither alignment nor host byte order matters: bytes 34 12
// give 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The bytes are widened before shifting, because a top byte of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Offset from the start of the table, and size, as stored in the header. Both are raw input until
// sectionLoaded has accepted them.
struct SectionPlace {
  uint32_t offset = 0;
  uint32_t size = 0;
};

// The loaded bytes and the section table; every read goes through here and is checked
// against the number of bytes actually loaded.
class TableBytes {
 public:
  // Reads the section entries straight from the header, eight bytes each from 0xC0, so section 2
  // is at 0xD0 and 0xD4. Build it only after the size has been checked against the header size.
  TableBytes(const uint8_t* data, uint64_t size) : data_(data), size_(size) {
    for (uint32_t i = 0; i < tt::kSectionCount; ++i) {
      sections_[i].offset = le32(data + 0xC0 + 8 * i);
      sections_[i].size = le32(data + 0xC4 + 8 * i);
    }
  }
  const SectionPlace& section(uint32_t i) const { return sections_[i]; }
  // True when the section lies inside the loaded bytes.
  bool sectionLoaded(uint32_t i) const {
    // Added in 64 bits: an offset of 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and
    // pass.
    return static_cast<uint64_t>(sections_[i].offset) + sections_[i].size <= size_;
  }
  // The bytes [at, at + length) of a section, or null when they leave the section.
  const uint8_t* in(uint32_t i, uint64_t at, uint64_t length) const {
    // Testing the start first keeps the subtraction from wrapping. In a section of 100 bytes, 4
    // bytes at 96 fit and 5 don't. The section itself must already have passed sectionLoaded,
    // since this looks at its stated size alone.
    if (at > sections_[i].size || length > sections_[i].size - at) return nullptr;
    return data_ + sections_[i].offset + at;
  }

 private:
  const uint8_t* data_;
  uint64_t size_;
  SectionPlace sections_[tt::kSectionCount];
};

// The NUL-terminated text at offset of a section, cut at the section's end; empty when
// the section lies outside the loaded bytes.
yrastring labelAt(const TableBytes& t, uint32_t section, uint32_t offset) {
  if (!t.sectionLoaded(section)) return yrastring();
  // An offset past the section makes this wrap to a huge number, but in() then refuses the offset
  // before looking at the length.
  const uint64_t room = t.section(section).size - static_cast<uint64_t>(offset);
  const uint8_t* at = t.in(section, offset, room);
  if (at == nullptr || room == 0) return yrastring();
  // The search is limited to the section, so a label without a terminator can't run on into other
  // data.
  const void* nul = std::memchr(at, 0, room);
  const uint64_t length = nul == nullptr ? room : static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - at);
  return yrastring(reinterpret_cast<const char*>(at), length);
}

// A run of count uint16 ids at offset of a section.
int32_t readIds(const TableBytes& t, uint32_t section, uint32_t offset, uint32_t count, yravector<uint16_t>& out) {
  // The range is checked before the output is resized, so a count larger than the section fails
  // without an allocation.
  const uint8_t* p = t.in(section, offset, 2ull * count);
  if (p == nullptr) return result::kTrovexInternal;
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = le16(p + 2 * i);
  return 0;
}

// Appends one record per 16-bit id. Offset and length are 48-bit values, split into a low word and
// the low half of the next word; the top four bits beside the offset carry the image number.
int32_t readMchunks(const TableBytes& t, uint32_t section, uint32_t count, yravector<YraTrovexMchunk>& out) {
  const uint8_t* base = t.in(section, 0, static_cast<uint64_t>(count) * tt::kMchunkEntrySize);
  if (base == nullptr) return result::kTrovexInternal;
  out.reserve(out.size() + count);
  for (uint32_t id = 0; id < count; ++id) {
    const uint8_t* e = base + id * tt::kMchunkEntrySize;
    const uint32_t second = le32(e + 4);
    YraTrovexMchunk m;
    m.id = static_cast<uint16_t>(id);
    // The stored number starts at 0 and the kept one at 1. A second word of 0x10000002 after a
    // first word of 0x10 gives image 2 and offset 0x200000010.
    m.image_no = static_cast<uint8_t>((second >> 28) + 1);
    m.offset = le32(e) | static_cast<uint64_t>(second & 0xFFFFu) << 32;
    m.length = le32(e + 8) | static_cast<uint64_t>(le32(e + 12) & 0xFFFFu) << 32;
    out.push_back(m);
  }
  return 0;
}

}  // namespace

int32_t YraTrovexChunkResolver::Load(YraReader& reader, uint64_t offset, uint64_t size) {
  if (size < tt::kHeaderSize) return result::kInvalidArgument;
  // The reader takes a signed offset, so a larger value would turn negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return result::kInvalidArgument;
  // The read buffer holds at most 4 GiB.
  if (size > std::numeric_limits<uint32_t>::max()) return result::kTrovexNoAllocator;
  YraBuffer buffer;
  if (buffer.resize(static_cast<uint32_t>(size)) != 0) return result::kTrovexNoAllocator;
  // A short read is not an error by itself. Sections that did not arrive are found by initialize,
  // and fewer bytes than a header give kTrovexInternal.
  uint64_t count = 0;
  int32_t rc = reader.readOffset(buffer, static_cast<int64_t>(offset), &count);
  if (rc < 0) return rc;
  // Only the bytes that arrived are parsed.
  return initialize(buffer.data(), count < size ? count : size);
}

int32_t YraTrovexChunkResolver::initialize(const YraBuffer& table) { return initialize(table.data(), table.size()); }

// Expects a resolver that has not been filled before, because entries are appended to the lists.
// They fill up as parsing goes on, so after an error the object may hold part of a table and
// should not be queried.
int32_t YraTrovexChunkResolver::initialize(const uint8_t* data, uint64_t size) {
  if (data == nullptr || size < tt::kHeaderSize) return result::kTrovexInternal;
  const uint32_t chunkCount = le16(data + 0x0A);
  const uint32_t mchunkCount = le16(data + 0x0C);
  const uint32_t scenarioCount = le16(data + 0x0E);
  const uint32_t tableSize = le32(data + 0x10);
  if (chunkCount == 0 || chunkCount > tt::kMaxChunks || mchunkCount == 0 || mchunkCount > tt::kMaxMchunks ||
      scenarioCount == 0 || scenarioCount > tt::kMaxScenarios) {
    return result::kTrovexInternal;
  }
  const TableBytes t(data, size);
  for (uint32_t i = 0; i < tt::kSectionCount; ++i) {
    // Compares with the size the table states for itself. Whether the bytes really arrived is
    // checked further down, for the sections that are read.
    if (t.section(i).offset > tableSize) return result::kTrovexInternal;
  }
  // These limits are applied before the lists are allocated, which bounds the memory a table can
  // ask for.
  if (t.section(tt::kChunks).size > tt::kMaxChunkSection || t.section(tt::kMchunks).size > tt::kMaxMchunkSection ||
      t.section(tt::kScenarios).size > tt::kMaxScenarioSection ||
      t.section(tt::kInnerMchunks).size > tt::kMaxMchunkSection ||
      t.section(tt::kChunkLabels).size > tt::kMaxChunkLabelSection) {
    return result::kTrovexInternal;
  }
  // Tested after the counts and sections, so kNotSupported means that the header was plausible but
  // the signature differs.
  if (data[0] != 't' || data[1] != 'r' || data[2] != 'v' || data[3] != 'x') return result::kNotSupported;
  defaultScenarioId_ = le16(data + 0x14);
  flags_ = le16(data + 0x16);
  layerCount_ = 0;
  // Every section that is read must lie inside the loaded bytes.
  for (uint32_t i : {tt::kChunks, tt::kChunkLists, tt::kMchunks, tt::kScenarios, tt::kScenarioLists}) {
    // The label sections are not required: labelAt checks the scenario labels itself and gives
    // empty text when they did not arrive.
    if (!t.sectionLoaded(i)) return result::kTrovexInternal;
  }
  if (IsNested() && !t.sectionLoaded(tt::kInnerMchunks)) return result::kTrovexInternal;
  try {
    const uint8_t* chunkBase = t.in(tt::kChunks, 0, static_cast<uint64_t>(chunkCount) * tt::kChunkEntrySize);
    if (chunkBase == nullptr) return result::kTrovexInternal;
    chunks_.reserve(chunkCount);
    for (uint32_t id = 0; id < chunkCount; ++id) {
      const uint8_t* e = chunkBase + id * tt::kChunkEntrySize;
      YraTrovexChunk c;
      c.id = static_cast<uint16_t>(id);
      // Entries without this bit are unused but still added, as invalid placeholders, so that
      // chunks_[id] stays the chunk with that id.
      if ((e[0] & 0x80u) != 0) {
        const uint32_t listOffset = le32(e + 0x18);
        const uint32_t labelOffset = le32(e + 0x1C);
        // An offset equal to the section size is let through; readIds then accepts it for an empty
        // list only.
        if (listOffset > t.section(tt::kChunkLists).size || labelOffset > t.section(tt::kChunkLabels).size) {
          return result::kTrovexInternal;
        }
        c.valid = true;
        c.layer = e[1] & 0x0Fu;
        c.reqLocus = static_cast<int8_t>(e[2]);
        c.mchunkCount = le16(e + 0x0E);
        c.language = le64(e + 0x10);
        // Keeps the highest layer plus one: chunks in layers 0 and 1 give 2.
        if (c.layer + 1 > layerCount_) layerCount_ = static_cast<uint8_t>(c.layer + 1);
        yravector<uint16_t> ids;
        int32_t rc = readIds(t, tt::kChunkLists, listOffset, c.mchunkCount, ids);
        if (rc != 0) return rc;
        mchunkIds_[c.id].swap(ids);
      }
      chunks_.push_back(c);
    }
    int32_t rc = readMchunks(t, tt::kMchunks, mchunkCount, mchunks_);
    if (rc != 0) return rc;
    if (IsNested()) {
      // The inner list has the same number of entries as the outer one, so one mchunk id indexes
      // both.
      rc = readMchunks(t, tt::kInnerMchunks, mchunkCount, innerMchunks_);
      if (rc != 0) return rc;
    }
    const uint8_t* scenarioBase =
        t.in(tt::kScenarios, 0, static_cast<uint64_t>(scenarioCount) * tt::kScenarioEntrySize);
    if (scenarioBase == nullptr) return result::kTrovexInternal;
    scenarios_.reserve(scenarioCount);
    scenarioLabels_.reserve(scenarioCount);
    for (uint32_t id = 0; id < scenarioCount; ++id) {
      const uint8_t* e = scenarioBase + id * tt::kScenarioEntrySize;
      YraTrovexScenario s;
      s.id = static_cast<uint16_t>(id);
      s.type = e[0];
      s.initialChunkCount = le16(e + 0x14);
      const uint32_t count = le16(e + 0x16);
      // The initial chunks are the first part of the scenario's list, so 3 of 10 is accepted and
      // 11 of 10 is not. An empty list can't meet both conditions and is refused too.
      if (s.initialChunkCount == 0 || s.initialChunkCount > count) return -1;
      const uint32_t listOffset = le32(e + 0x18);
      const uint32_t labelOffset = le32(e + 0x1C);
      if (listOffset > t.section(tt::kScenarioLists).size || labelOffset > t.section(tt::kScenarioLabels).size) {
        return result::kTrovexInternal;
      }
      rc = readIds(t, tt::kScenarioLists, listOffset, count, s.chunkIds);
      if (rc != 0) return rc;
      // One label is added per scenario, an empty one if need be, which keeps both lists in step
      // for findScenarioIdByLabel.
      scenarioLabels_.push_back(labelAt(t, tt::kScenarioLabels, labelOffset));
      scenarios_.push_back(std::move(s));
    }
  } catch (const std::bad_alloc&) {
    return result::kTrovexNoAllocator;
  } catch (const std::length_error&) {
    return result::kTrovexNoAllocator;
  }
  return 0;
}

int32_t YraTrovexChunkResolver::getDefaultScenarioId(uint16_t& id) const {
  // The default id comes from the header unchecked, so its range is tested here, on use.
  if (defaultScenarioId_ >= scenarios_.size()) return result::kTrovexFailed;
  id = defaultScenarioId_;
  return 0;
}

// Several scenarios may share a type; the first in table order is returned.
int32_t YraTrovexChunkResolver::getScenarioIdByType(uint8_t type, uint16_t& id) const {
  for (const YraTrovexScenario& s : scenarios_) {
    if (s.type == type) {
      id = s.id;
      return 0;
    }
  }
  return result::kTrovexFailed;
}

// The caller must keep count within the scenario's list. A bad chunk id stops the loop, and out
// then holds the entries before it. The target of an entry is the locus its chunk asks for.
int32_t YraTrovexChunkResolver::scenarioList(YraTrovexToDoList& out, const YraTrovexScenario& scenario,
                                             uint32_t count) const {
  out.clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t chunkId = scenario.chunkIds[i];
    if (chunkId >= chunks_.size()) return result::kTrovexFailed;
    out.push_back(TejTrovexToDo{chunkId, chunks_[chunkId].reqLocus, 0});
  }
  return 0;
}

int32_t YraTrovexChunkResolver::getScenario(YraTrovexToDoList& out, uint16_t scenarioId) const {
  if (scenarioId >= scenarios_.size()) return result::kTrovexFailed;
  const YraTrovexScenario& s = scenarios_[scenarioId];
  return scenarioList(out, s, static_cast<uint32_t>(s.chunkIds.size()));
}

int32_t YraTrovexChunkResolver::getScenarioForIniChunks(YraTrovexToDoList& out, uint16_t scenarioId) const {
  if (scenarioId >= scenarios_.size()) return result::kTrovexFailed;
  const YraTrovexScenario& s = scenarios_[scenarioId];
  if (s.initialChunkCount > s.chunkIds.size()) return result::kTrovexFailed;
  return scenarioList(out, s, s.initialChunkCount);
}

int32_t YraTrovexChunkResolver::getChunkInfo(uint16_t chunkId, YraTrovexChunk& out) const {
  // Success doesn't mean the chunk is in use: placeholders are returned too, so look at valid.
  if (chunkId >= chunks_.size()) return result::kTrovexFailed;
  out = chunks_[chunkId];
  return 0;
}

int32_t YraTrovexChunkResolver::getMchunkIdList(uint16_t chunkId, yravector<uint16_t>& out) const {
  // The map has entries for used chunks only, so a placeholder's id fails here although
  // getChunkInfo accepts it.
  auto it = mchunkIds_.find(chunkId);
  if (it == mchunkIds_.end()) return result::kTrovexFailed;
  out = it->second;
  return 0;
}

// Serves both the outer and the inner lists, chosen by from. Results are appended to out, and a
// bad mchunk id leaves those already added in place.
int32_t YraTrovexChunkResolver::mchunkList(uint16_t chunkId, const yravector<YraTrovexMchunk>& from,
                                           yravector<YraTrovexMchunk>& out) const {
  auto it = mchunkIds_.find(chunkId);
  if (it == mchunkIds_.end()) return result::kTrovexFailed;
  out.reserve(out.size() + it->second.size());
  for (uint16_t id : it->second) {
    if (id >= from.size()) return result::kTrovexFailed;
    out.push_back(from[id]);
  }
  return 0;
}

int32_t YraTrovexChunkResolver::getMchunkList(uint16_t chunkId, yravector<YraTrovexMchunk>& out) const {
  return mchunkList(chunkId, mchunks_, out);
}

int32_t YraTrovexChunkResolver::getMchunk(uint16_t mchunkId, YraTrovexMchunk& out) const {
  if (mchunkId >= mchunks_.size()) return result::kTrovexFailed;
  out = mchunks_[mchunkId];
  return 0;
}

int32_t YraTrovexChunkResolver::getInnerMchunkList(uint16_t chunkId, yravector<YraTrovexMchunk>& out) const {
  if (!IsNested()) return result::kNotSupported;
  return mchunkList(chunkId, innerMchunks_, out);
}

int32_t YraTrovexChunkResolver::getInnerMchunk(uint16_t mchunkId, YraTrovexMchunk& out) const {
  if (!IsNested()) return result::kNotSupported;
  if (mchunkId >= innerMchunks_.size()) return result::kTrovexFailed;
  out = innerMchunks_[mchunkId];
  return 0;
}

// The size is the furthest end among the image's mchunks: extents 0 to 100 and 100 to 150 give
// 150. An image number that doesn't occur gives 0 with success; numbers start at 1.
int32_t YraTrovexChunkResolver::getInnerPfsImageSize(uint32_t imageNo, uint64_t& size) const {
  if (!IsNested()) return result::kNotSupported;
  size = 0;
  if (innerMchunks_.empty()) return result::kTrovexFailed;
  for (const YraTrovexMchunk& m : innerMchunks_) {
    if (m.image_no == imageNo && m.offset + m.length > size) size = m.offset + m.length;
  }
  return 0;
}

// An extent that ends exactly at packageSize passes. With nothing loaded the answer is true.
bool YraTrovexChunkResolver::validityCheck(uint64_t packageSize) const {
  // Offsets and lengths have 48 significant bits, so their sum cannot wrap.
  for (const YraTrovexMchunk& m : mchunks_) {
    if (m.offset + m.length > packageSize) return false;
  }
  for (const YraTrovexMchunk& m : innerMchunks_) {
    if (m.offset + m.length > packageSize) return false;
  }
  return true;
}

// Gives the span from the lowest start to the highest end, gaps included: extents 100 to 150 and
// 400 to 500 give start 100 and length 400. Parsing accepts layers up to 15, but here 0 and 1 are
// allowed.
int32_t YraTrovexChunkResolver::GetRangeOfLayer(uint8_t layer, uint64_t& start, uint64_t& length) const {
  if (layer > 1) return result::kTrovexInvalidArgument;
  if (chunks_.empty()) return result::kTrovexFailed;
  uint64_t lowest = std::numeric_limits<uint64_t>::max();
  uint64_t highest = 0;
  for (const YraTrovexChunk& c : chunks_) {
    if (!c.valid || c.mchunkCount == 0 || c.layer != layer) continue;
    yravector<YraTrovexMchunk> list;
    // A chunk whose mchunks can't be resolved is left out instead of failing the call.
    if (getMchunkList(c.id, list) != 0 || list.empty()) continue;
    const YraTrovexMchunk* first = &list[0];
    // Start and end are tracked apart, because the mchunk that starts last need not be the one
    // that ends last.
    const YraTrovexMchunk* last = &list[0];
    for (const YraTrovexMchunk& m : list) {
      if (m.offset < first->offset) first = &m;
      if (m.offset + m.length > last->offset + last->length) last = &m;
    }
    if (first->offset < lowest) lowest = first->offset;
    if (last->offset + last->length > highest) highest = last->offset + last->length;
  }
  // If no chunk matched, lowest is still the maximum and highest still 0, so the result is an
  // empty range with success.
  if (lowest <= highest) {
    start = lowest;
    length = highest - lowest;
  } else {
    start = 0;
    length = 0;
  }
  return 0;
}

// Chunk labels are not kept by initialize, so this lookup fails for every label.
int32_t YraTrovexChunkResolver::findChunkIdByLabel(const yrastring&, uint16_t&) const { return result::kTrovexFailed; }

int32_t YraTrovexChunkResolver::findScenarioIdByLabel(const yrastring& label, uint16_t& id) const {
  // Scenarios without a readable label are stored with empty text, and an empty search would match
  // the first of them.
  if (label.empty()) return result::kTrovexFailed;
  for (size_t i = 0; i < scenarioLabels_.size() && i < scenarios_.size(); ++i) {
    if (scenarioLabels_[i] == label) {
      id = scenarios_[i].id;
      return 0;
    }
  }
  return result::kTrovexFailed;
}

}  // namespace yra
