// The chunk definition table of a progressively installable package ("trvx"): chunks,
// micro chunks (byte ranges of the package image) and scenarios (orders in which
// chunks are needed), loaded once from a byte range of the package and then only read.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"
#include "yra/yra_trovex_todo.h"

namespace yra {

class YraBuffer;
class YraReader;

struct YraTrovexChunk {
  uint16_t id = 0;
  uint64_t language = 0;
  uint32_t layer = 0;
  uint32_t mchunkCount = 0;
  int8_t reqLocus = 0;
  bool valid = false;
};

struct YraTrovexMchunk {
  uint16_t id = 0;
  uint8_t image_no = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct YraTrovexScenario {
  uint16_t id = 0;
  uint8_t type = 0;
  yravector<uint16_t> chunkIds;
  uint32_t initialChunkCount = 0;
};

using YraTrovexToDoList = yravector<TejTrovexToDo>;

// Table layout and limits.
namespace trovex_table {
inline constexpr uint32_t kHeaderSize = 256;
inline constexpr uint32_t kMaxChunks = 1000;
inline constexpr uint32_t kMaxMchunks = 8000;
inline constexpr uint32_t kMaxScenarios = 32;
inline constexpr uint32_t kChunkEntrySize = 32;
inline constexpr uint32_t kMchunkEntrySize = 16;
inline constexpr uint32_t kScenarioEntrySize = 32;
inline constexpr uint32_t kMaxChunkSection = 32000;
inline constexpr uint32_t kMaxChunkLabelSection = 16000;
inline constexpr uint32_t kMaxMchunkSection = 128000;
inline constexpr uint32_t kMaxScenarioSection = 1024;
// Section pairs (offset, size) at 0xC0 + 8 x index.
enum Section : uint32_t {
  kChunks = 0,
  kChunkLists,
  kChunkLabels,
  kMchunks,
  kScenarios,
  kScenarioLists,
  kScenarioLabels,
  kInnerMchunks,
  kSectionCount
};
}  // namespace trovex_table

class YraTrovexChunkResolver {
 public:
  YraTrovexChunkResolver() = default;

  // Reads size bytes at offset of the package and parses them.
  int32_t Load(YraReader& reader, uint64_t offset, uint64_t size);
  int32_t initialize(const YraBuffer& table);
  // The same over bytes in memory (the buffer form calls it).
  int32_t initialize(const uint8_t* data, uint64_t size);

  bool IsNested() const { return (flags_ & 1u) != 0; }
  uint8_t GetLayerCount() const { return layerCount_; }
  uint32_t getChunkCount() const { return static_cast<uint32_t>(chunks_.size()); }
  uint32_t getMchunkCount() const { return static_cast<uint32_t>(mchunks_.size()); }
  uint32_t getScenarioCount() const { return static_cast<uint32_t>(scenarios_.size()); }
  int32_t getDefaultScenarioId(uint16_t& id) const;
  int32_t getScenarioIdByType(uint8_t type, uint16_t& id) const;
  int32_t getScenario(YraTrovexToDoList& out, uint16_t scenarioId) const;
  int32_t getScenarioForIniChunks(YraTrovexToDoList& out, uint16_t scenarioId) const;
  int32_t getChunkInfo(uint16_t chunkId, YraTrovexChunk& out) const;
  int32_t getMchunkIdList(uint16_t chunkId, yravector<uint16_t>& out) const;
  int32_t getMchunkList(uint16_t chunkId, yravector<YraTrovexMchunk>& out) const;
  int32_t getMchunk(uint16_t mchunkId, YraTrovexMchunk& out) const;
  int32_t getInnerMchunkList(uint16_t chunkId, yravector<YraTrovexMchunk>& out) const;
  int32_t getInnerMchunk(uint16_t mchunkId, YraTrovexMchunk& out) const;
  int32_t getInnerPfsImageSize(uint32_t imageNo, uint64_t& size) const;
  bool validityCheck(uint64_t packageSize) const;
  int32_t GetRangeOfLayer(uint8_t layer, uint64_t& start, uint64_t& length) const;
  // Chunk labels are not resolved: 0x80B20001.
  int32_t findChunkIdByLabel(const yrastring& label, uint16_t& id) const;
  // The scenario whose label (the text at its label offset, up to a NUL) is the text;
  // 0x80B20001 when none is, and for an empty text.
  int32_t findScenarioIdByLabel(const yrastring& label, uint16_t& id) const;

  // The chunk list, indexed by chunk id; owners seed the install state from it.
  const yravector<YraTrovexChunk>& chunks() const { return chunks_; }

 private:
  int32_t scenarioList(YraTrovexToDoList& out, const YraTrovexScenario& scenario, uint32_t count) const;
  int32_t mchunkList(uint16_t chunkId, const yravector<YraTrovexMchunk>& from,
                     yravector<YraTrovexMchunk>& out) const;

  uint8_t layerCount_ = 0;
  yravector<YraTrovexChunk> chunks_;
  yramap<uint16_t, yravector<uint16_t>> mchunkIds_;
  yravector<YraTrovexMchunk> mchunks_;
  yravector<YraTrovexScenario> scenarios_;
  yravector<yrastring> scenarioLabels_;  // by scenario id; empty when it has none
  uint16_t defaultScenarioId_ = 0;
  uint16_t flags_ = 0;
  yravector<YraTrovexMchunk> innerMchunks_;
};

}  // namespace yra
