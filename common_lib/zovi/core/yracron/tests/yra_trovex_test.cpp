/*
 * Tests the parts of a progressive install from the bottom up: the chunk table parser, the bitmap
 * files of installed blocks, the install state, its status document, package headers, the block
 * transfer, the time estimators and the task. Tables and packages are built in memory, damaged
 * where a case needs it, and read back through MemoryReader; bitmap files and documents go below a
 * zovi_test::Root. The transfer tests run against FakeContext, whose call log fixes the order of
 * seek, mark, flush and done. Tests that need time drive a manual host clock, which is
 * process-wide and has to be switched back afterwards.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "pkg_writer.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_reader.h"
#include "host/clock.h"
#include "host/durable_io.h"
#include "host/peers.h"
#include "platform/hash.h"
#include "yra/yra_trovex.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_trovex_chunk.h"
#include "yra/yra_trovex_ut.h"
#include "yra/yra_ut.h"
#include "yra/yra_act.h"
#include "yra/yra_act_trovex.h"
#include "zovi_test_env.h"
#include "testing/wait.h"

using yra::YraTrovexChunkResolver;
namespace pw = pkgwriter;
namespace res = yra::result;

namespace {

// A reader over bytes in memory that answers reads at any offset.
class MemoryReader : public yra::YraAbstractReader {
 public:
  explicit MemoryReader(std::string bytes) : YraAbstractReader(nullptr), bytes_(std::move(bytes)) {}
  int32_t open(const char*) override { return 0; }
  int32_t open(const char*, int64_t) override { return 0; }
  int32_t close() override { return 0; }
  // Plain seeks and sequential reads are refused, so code under test that relied on a file
  // position would fail here at once; the bytes are reached through readOffset.
  int32_t seek(int64_t, int32_t, int64_t*) override { return res::kNotSupported; }
  int32_t read(void*, uint64_t, uint64_t*) override { return res::kNotSupported; }
  int32_t readOffset(void* buffer, uint64_t size, int64_t offset, uint64_t* count) override {
    // The count goes up before the failure test, so a refused read is counted too. With failAfter
    // 1 the first call makes reads 1, which is not above 1, and succeeds; the second makes it 2
    // and gets failWith. With failAfter 0 the very next read fails.
    ++reads;
    if (failWith != 0 && reads > failAfter) return failWith;
    uint64_t n = 0;
    // A read past the end is a success with a count of 0, and one across it delivers what is
    // there: 100 bytes asked for at 950 of 1000 give 50. Callers have to compare the count with
    // what they asked for. A negative offset turns into a huge unsigned value and reads nothing
    // either.
    if (static_cast<uint64_t>(offset) < bytes_.size()) {
      n = std::min<uint64_t>(size, bytes_.size() - static_cast<uint64_t>(offset));
      std::memcpy(buffer, bytes_.data() + offset, n);
    }
    *count = n;
    return 0;
  }
  using YraAbstractReader::read;
  using YraAbstractReader::readOffset;
  bool isEof() const override { return false; }
  int32_t getLength(uint64_t& length) const override {
    length = bytes_.size();
    return 0;
  }
  int32_t SetFullSpeed() override { return 0; }
  int32_t SetDefaultSpeed() override { return 0; }
  int reads = 0;
  int failAfter = 0;  // reads that succeed before failWith is answered
  int32_t failWith = 0;

 private:
  std::string bytes_;
};

// Three chunks (valid layers 1, invalid, 0, 1 over four), four micro chunks, two scenarios.
pw::Table sampleTable() {
  // Row fields, as the queries below read them back: a chunk is valid flag, layer, wanted locus,
  // language bits and micro-chunk indices; a micro chunk is offset, length and image number; a
  // scenario is type, initial chunk count and chunk list. Micro chunk 1 starts before micro chunk
  // 0, and micro chunk 3 lies at 4 GiB, so code that assumes sorted offsets or 32-bit places is
  // caught.
  pw::Table t;
  t.chunks.resize(4);
  t.chunks[0] = {true, 1, 3, 0x1, {0, 1}};
  t.chunks[1] = {false, 0, 0, 0, {}};
  t.chunks[2] = {true, 0, 2, 0x2, {2}};
  t.chunks[3] = {true, 1, 3, 0x3, {3}};
  t.mchunks = {{0x10000, 0x10000, 1}, {0x0, 0x8000, 1}, {0x30000, 0x20000, 1}, {0x1'0000'0000ull, 0x100, 2}};
  t.scenarios = {{7, 2, {2, 0, 3}}, {9, 1, {3}}};
  t.defaultScenario = 1;
  return t;
}

int32_t parse(const std::string& bytes, YraTrovexChunkResolver* out = nullptr) {
  // With no out the table is parsed into a throwaway resolver, for tests that look at the result
  // code alone.
  YraTrovexChunkResolver local;
  YraTrovexChunkResolver& r = out != nullptr ? *out : local;
  return r.initialize(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The section table is a row of 8-byte pairs, the offset in the first four bytes and the size in
// the next four, so the size of section 6 is read at sectionAt(6) + 4.
size_t sectionAt(int pair) { return pw::kSectionTable + 8 * static_cast<size_t>(pair); }
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // memcpy reads from an unaligned place without undefined behaviour and gives the little-endian
  // value on a little-endian host. The caller keeps at + 4 within the string.
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

class ChunkTable : public ::testing::Test {
 protected:
  void SetUp() override { zovi_test::startEngine(); }
};

}  // namespace

TEST_F(ChunkTable, SampleTableAnswersEveryQuery) {
  YraTrovexChunkResolver r;
  ASSERT_EQ(parse(pw::buildTable(sampleTable()), &r), 0);
  EXPECT_FALSE(r.IsNested());
  EXPECT_EQ(r.getChunkCount(), 4u);
  EXPECT_EQ(r.getMchunkCount(), 4u);
  EXPECT_EQ(r.getScenarioCount(), 2u);
  EXPECT_EQ(r.GetLayerCount(), 2);
  uint16_t id = 99;
  EXPECT_EQ(r.getDefaultScenarioId(id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(r.getScenarioIdByType(9, id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(r.getScenarioIdByType(8, id), res::kTrovexFailed);

  yra::YraTrovexToDoList todo;
  // Scenario 0 lists chunks 2, 0 and 3. The to-do entries keep that order and take their locus
  // from the chunk rows, 2 for chunk 2 and 3 for the others. The initial part is the first two
  // entries, by the scenario's count of 2.
  ASSERT_EQ(r.getScenario(todo, 0), 0);
  ASSERT_EQ(todo.size(), 3u);
  EXPECT_EQ(todo[0], (TejTrovexToDo{2, 2, 0}));
  EXPECT_EQ(todo[1], (TejTrovexToDo{0, 3, 0}));
  EXPECT_EQ(todo[2], (TejTrovexToDo{3, 3, 0}));
  ASSERT_EQ(r.getScenarioForIniChunks(todo, 0), 0);
  EXPECT_EQ(todo.size(), 2u);
  EXPECT_EQ(r.getScenario(todo, 2), res::kTrovexFailed);

  yra::YraTrovexChunk c;
  // An invalid chunk is still described, with valid false, but asking for its micro chunks fails,
  // so callers look at the flag first. An id equal to the count, 4 here, is refused.
  ASSERT_EQ(r.getChunkInfo(1, c), 0);
  EXPECT_EQ(c.id, 1);
  EXPECT_FALSE(c.valid);
  EXPECT_EQ(c.language, 0u);
  yra::yravector<uint16_t> ids;
  EXPECT_EQ(r.getMchunkIdList(1, ids), res::kTrovexFailed);
  ASSERT_EQ(r.getMchunkIdList(0, ids), 0);
  EXPECT_EQ(ids, (yra::yravector<uint16_t>{0, 1}));
  ASSERT_EQ(r.getChunkInfo(3, c), 0);
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.layer, 1u);
  EXPECT_EQ(c.language, 3u);
  EXPECT_EQ(c.mchunkCount, 1u);
  EXPECT_EQ(r.getChunkInfo(4, c), res::kTrovexFailed);

  yra::YraTrovexMchunk m;
  ASSERT_EQ(r.getMchunk(3, m), 0);
  EXPECT_EQ(m.offset, 0x1'0000'0000ull);
  EXPECT_EQ(m.image_no, 2);
  EXPECT_EQ(r.getMchunk(4, m), res::kTrovexFailed);
  yra::yravector<yra::YraTrovexMchunk> list;
  ASSERT_EQ(r.getMchunkList(0, list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].offset, 0u);
  // Without inner micro chunks the inner queries answer kNotSupported rather than an empty list,
  // so a caller can tell a flat table from a nested one.
  EXPECT_EQ(r.getInnerMchunkList(0, list), res::kNotSupported);
  EXPECT_EQ(r.getInnerMchunk(0, m), res::kNotSupported);
  uint64_t size = 7;
  EXPECT_EQ(r.getInnerPfsImageSize(1, size), res::kNotSupported);

  // Layer 1: chunks 0 and 3 span 0 .. 0x100000100; layer 0: chunk 2 alone.
  uint64_t start = 1, length = 1;
  // The range runs from the lowest start to the highest end of the layer's micro chunks, not from
  // first to last in list order. Chunk 0 covers 0x10000 to 0x20000 and 0 to 0x8000, chunk 3 ends
  // at 0x100000000 + 0x100, so layer 1 starts at 0 and is 0x100000100 long, holes included.
  ASSERT_EQ(r.GetRangeOfLayer(1, start, length), 0);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(length, 0x1'0000'0100ull);
  ASSERT_EQ(r.GetRangeOfLayer(0, start, length), 0);
  EXPECT_EQ(start, 0x30000u);
  EXPECT_EQ(length, 0x20000u);
  EXPECT_EQ(r.GetRangeOfLayer(2, start, length), res::kTrovexInvalidArgument);

  // The package has to reach the end of the furthest micro chunk, 0x100000000 + 0x100; one byte
  // less fails.
  EXPECT_TRUE(r.validityCheck(0x1'0000'0100ull));
  EXPECT_FALSE(r.validityCheck(0x1'0000'00FFull));
  EXPECT_EQ(r.findChunkIdByLabel("a", id), res::kTrovexFailed);
  EXPECT_EQ(r.findScenarioIdByLabel("a", id), res::kTrovexFailed);
}

// Scenario labels name their scenario: the text at the label offset up to a NUL, or up
// to the end of the label section; scenario texts of the install resolve through them,
// then as numbers. An empty label names nothing.
TEST_F(ChunkTable, ScenarioLabelsResolve) {
  std::string bytes = pw::buildTable(sampleTable());
  const uint32_t labels = le32(bytes, sectionAt(6));
  ASSERT_EQ(le32(bytes, sectionAt(6) + 4), 16u);
  // The length argument is needed because the text holds NULs. "intro" takes bytes 0 to 4, seven
  // NULs follow, and "last" fills bytes 12 to 15, ending with the section and without a NUL of its
  // own.
  bytes.replace(labels, 16, std::string("intro\0\0\0\0\0\0\0last", 16));
  const uint32_t scenarios = le32(bytes, sectionAt(4));
  const uint32_t offsets[] = {0, 12};
  // A scenario row is 32 bytes, with its label offset at 0x1C, counted from the start of the label
  // section.
  for (uint32_t i = 0; i < 2; ++i) std::memcpy(&bytes[scenarios + 32 * i + 0x1C], &offsets[i], 4);
  YraTrovexChunkResolver r;
  ASSERT_EQ(parse(bytes, &r), 0);
  const struct {
    const char* text;
    int32_t found;
    uint16_t id;  // through GetScenarioId
  } cases[] = {
      {"intro", 0, 0}, {"last", 0, 1}, {"las", res::kTrovexFailed, 0}, {"introx", res::kTrovexFailed, 0},
      {"1", res::kTrovexFailed, 1},  {"", res::kTrovexFailed, 1},  // empty: the default scenario
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint16_t id = 99;
    EXPECT_EQ(r.findScenarioIdByLabel(c.text, id), c.found);
    // A failed lookup leaves id alone, hence the 99. GetScenarioId then falls back to reading the
    // text as a number: "1" gives 1, "las" has no digits and gives 0, and the empty text takes the
    // default scenario, 1.
    EXPECT_EQ(id, c.found == 0 ? c.id : 99);
    ASSERT_EQ(yra::YraTrovexUT::GetScenarioId(c.text, r, id), 0);
    EXPECT_EQ(id, c.id);
  }
  // A label section outside the loaded bytes names nothing, and the table still loads.
  std::string cut = pw::buildTable(sampleTable());
  const uint32_t past = static_cast<uint32_t>(cut.size());
  // Both the section's offset and the table size at 0x10 are set to the end of the bytes. The
  // offset then passes its check against the table size, while the 16 label bytes lie outside what
  // was loaded.
  std::memcpy(&cut[sectionAt(6)], &past, 4);
  std::memcpy(&cut[0x10], &past, 4);
  YraTrovexChunkResolver outside;
  ASSERT_EQ(parse(cut, &outside), 0);
  uint16_t id = 99;
  EXPECT_EQ(outside.findScenarioIdByLabel("intro", id), res::kTrovexFailed);
}

TEST_F(ChunkTable, NestedTableAndLayerEdges) {
  pw::Table t = sampleTable();
  for (auto& c : t.chunks) c.layer = 0;
  t.inner = {{0, 0x100, 1}, {0x100, 0x200, 2}, {0x50, 0x10, 1}, {0x400, 0x10, 2}};
  YraTrovexChunkResolver r;
  ASSERT_EQ(parse(pw::buildTable(t), &r), 0);
  EXPECT_TRUE(r.IsNested());
  uint64_t size = 0;
  // The size is the highest end among the inner micro chunks of that image: for image 2, 0x100 +
  // 0x200 = 0x300 and 0x400 + 0x10 = 0x410, so 0x410. An image number that no row uses gives 0
  // with success, not an error.
  ASSERT_EQ(r.getInnerPfsImageSize(2, size), 0);
  EXPECT_EQ(size, 0x410u);
  ASSERT_EQ(r.getInnerPfsImageSize(5, size), 0);
  EXPECT_EQ(size, 0u);
  yra::yravector<yra::YraTrovexMchunk> list;
  ASSERT_EQ(r.getInnerMchunkList(0, list), 0);
  EXPECT_EQ(list[1].length, 0x200u);
  // Every valid chunk is of layer 0: the range of layer 1 is empty.
  uint64_t start = 1, length = 1;
  ASSERT_EQ(r.GetRangeOfLayer(1, start, length), 0);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(length, 0u);
  // An inner micro chunk past the package fails the check too.
  EXPECT_FALSE(r.validityCheck(0x1'0000'0100ull - 1));
  // A resolver that was not initialised has no layers and fails even for layer 0, whereas the
  // loaded table above answered success with an empty range for a layer without chunks.
  YraTrovexChunkResolver empty;
  EXPECT_EQ(empty.GetRangeOfLayer(0, start, length), res::kTrovexFailed);
  EXPECT_EQ(empty.GetLayerCount(), 0);
}

// Each bound of the table, on both sides, and every kind of damage; one case each.
TEST_F(ChunkTable, DamagedTablesAreRefused) {
  const std::string good = pw::buildTable(sampleTable());
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    int32_t expected;
  };
  // Makes a damage function that holds place, value and width by copy, since it runs later in the
  // loop, when these arguments are gone.
  auto put = [](size_t at, uint64_t v, int w) { return [=](std::string& s) { pw::putLe(s, at, v, w); }; };
  // The count limits are 1000 chunks, 8000 micro chunks and 32 scenarios. With rows of 32, 16 and
  // 32 bytes the section limits follow as 32000, 128000 and 1024, and the rows below try one byte
  // more. A bad initial count answers -1 and not kTrovexInternal, so the exact code is part of
  // what is fixed here.
  const std::vector<Case> cases = {
      {"as built", [](std::string&) {}, 0},
      {"chunk count 0", put(0x0A, 0, 2), res::kTrovexInternal},
      {"chunk count 1001", put(0x0A, 1001, 2), res::kTrovexInternal},
      {"micro-chunk count 0", put(0x0C, 0, 2), res::kTrovexInternal},
      {"micro-chunk count 8001", put(0x0C, 8001, 2), res::kTrovexInternal},
      {"scenario count 0", put(0x0E, 0, 2), res::kTrovexInternal},
      {"scenario count 33", put(0x0E, 33, 2), res::kTrovexInternal},
      {"wrong magic", put(0, 0x78767274 + 1, 4), res::kNotSupported},
      {"wrong magic and chunk count 1001",
       [](std::string& s) {
         // The count bound is tested before the magic: with both wrong the answer is
         // kTrovexInternal, where a wrong magic alone gives kNotSupported.
         s[0] = 'x';
         pw::putLe(s, 0x0A, 1001, 2);
       },
       res::kTrovexInternal},
      {"section offset equal to the table size",
       [](std::string& s) { pw::putLe(s, sectionAt(6), le32(s, 0x10), 4), pw::putLe(s, sectionAt(6) + 4, 0, 4); },
       0},
      {"section offset one past the table size",
       [](std::string& s) { pw::putLe(s, sectionAt(6), le32(s, 0x10) + 1, 4); }, res::kTrovexInternal},
      {"chunk section 32001 bytes", put(sectionAt(0) + 4, 32001, 4), res::kTrovexInternal},
      {"micro-chunk section 128001 bytes", put(sectionAt(3) + 4, 128001, 4), res::kTrovexInternal},
      {"scenario section 1025 bytes", put(sectionAt(4) + 4, 1025, 4), res::kTrovexInternal},
      {"inner section 128001 bytes", put(sectionAt(7) + 4, 128001, 4), res::kTrovexInternal},
      {"chunk label section 16001 bytes", put(sectionAt(2) + 4, 16001, 4), res::kTrovexInternal},
      {"scenario initial count 0", [](std::string& s) { pw::putLe(s, le32(s, sectionAt(4)) + 0x14, 0, 2); }, -1},
      {"scenario initial count above its list",
       [](std::string& s) { pw::putLe(s, le32(s, sectionAt(4)) + 0x14, 4, 2); }, -1},
      {"scenario list offset past its section",
       [](std::string& s) { pw::putLe(s, le32(s, sectionAt(4)) + 0x18, le32(s, sectionAt(5) + 4) + 1, 4); },
       res::kTrovexInternal},
      {"scenario label offset past its section",
       [](std::string& s) { pw::putLe(s, le32(s, sectionAt(4)) + 0x1C, le32(s, sectionAt(6) + 4) + 1, 4); },
       res::kTrovexInternal},
      {"chunk list offset beyond section 1",
       [](std::string& s) { pw::putLe(s, le32(s, sectionAt(0)) + 0x18, le32(s, sectionAt(1) + 4) + 1, 4); },
       res::kTrovexInternal},
      {"chunk label offset beyond section 2",
       [](std::string& s) { pw::putLe(s, le32(s, sectionAt(0)) + 0x1C, le32(s, sectionAt(2) + 4) + 1, 4); },
       res::kTrovexInternal},
      // What the checks above let through but the loaded bytes cannot hold.
      {"chunk list runs past its section",
       [](std::string& s) { pw::putLe(s, le32(s, sectionAt(0)) + 0x0E, 200, 2); }, res::kTrovexInternal},
      {"scenario list runs past its section",
       [](std::string& s) { pw::putLe(s, le32(s, sectionAt(4)) + 0x16, 300, 2); }, res::kTrovexInternal},
      {"more chunks than the chunk section holds", put(0x0A, 5, 2), res::kTrovexInternal},
      {"more micro chunks than their section holds", put(0x0C, 5, 2), res::kTrovexInternal},
      {"more scenarios than their section holds", put(0x0E, 3, 2), res::kTrovexInternal},
      {"section past the loaded bytes",
       [](std::string& s) {
         // The table size is raised as well, or the section offset would already fail against it.
         // With both near 4 GiB the offset passes that check, and the refusal has to come from
         // comparing the section with the bytes really loaded.
         pw::putLe(s, 0x10, 0xFFFFFFF0u, 4);
         pw::putLe(s, sectionAt(5), 0xFFFFFF00u, 4);
       },
       res::kTrovexInternal},
      {"nested flag without an inner section", put(0x16, 1, 2), res::kTrovexInternal},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_EQ(parse(bytes), c.expected) << c.name;
  }
}

// A table cut at every section edge (and one byte either side) is refused, never read past.
TEST_F(ChunkTable, TruncationsAtEverySectionEdge) {
  const std::string good = pw::buildTable(sampleTable());
  // The header is 256 bytes long, so 255 cuts it by one byte, 256 leaves the header alone without
  // a section, and 0 is empty input.
  std::vector<size_t> edges = {0, 255, 256};
  for (int i = 0; i < 8; ++i) {
    const size_t at = le32(good, sectionAt(i)), size = le32(good, sectionAt(i) + 4);
    for (size_t e : {at, at + size}) {
      edges.push_back(e - 1);
      edges.push_back(e);
      edges.push_back(e + 1);
    }
  }
  for (size_t n : edges) {
    // An edge at or past the full length cuts nothing off and would parse as the whole table, so
    // it is passed over.
    if (n >= good.size()) continue;
    // An exact-size copy, so the sanitizer sees any read past the cut.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    YraTrovexChunkResolver r;
    const int32_t rc = r.initialize(cut.data(), cut.size());
    // The label sections are never read, so a cut inside the last label section passes.
    const bool onlyLabelsCut = n >= le32(good, sectionAt(6)) && le32(good, sectionAt(7) + 4) == 0;
    // Cuts from the start of section 6 on still run, but their result is not asserted; what counts
    // there is that parsing reads nothing beyond the copy.
    if (!onlyLabelsCut) {
      EXPECT_EQ(rc, res::kTrovexInternal) << "cut at " << n;
    }
  }
}

TEST_F(ChunkTable, LoadReadsThroughTheReader) {
  const std::string table = pw::buildTable(sampleTable());
  const std::string package = std::string(1000, 'p') + table;
  MemoryReader reader(package);
  YraTrovexChunkResolver r;
  // A size below the 256-byte header is refused before the reader is asked, so reads stays 0.
  EXPECT_EQ(r.Load(reader, 1000, 255), res::kInvalidArgument);
  EXPECT_EQ(reader.reads, 0);
  ASSERT_EQ(r.Load(reader, 1000, table.size()), 0);
  EXPECT_EQ(r.getChunkCount(), 4u);
  // A 256-byte read is parsed (here refused by its sections, not by its size).
  YraTrovexChunkResolver small;
  EXPECT_EQ(small.Load(reader, 1000, 256), res::kTrovexInternal);
  // A package that ends early: only the bytes that arrived are parsed.
  MemoryReader shortReader(std::string(1000, 'p') + table.substr(0, table.size() - 40));
  YraTrovexChunkResolver past;
  EXPECT_EQ(past.Load(shortReader, 1000, table.size()), res::kTrovexInternal);
  // failAfter is 0, so setting failWith makes the next read fail. Load has to hand that code back
  // unchanged instead of turning it into a table error.
  reader.failWith = yra::result::code(0x80020005);
  YraTrovexChunkResolver failing;
  EXPECT_EQ(failing.Load(reader, 1000, table.size()), yra::result::code(0x80020005));
}

TEST_F(ChunkTable, LargestTableTheLimitsAllow) {
  // 1000 chunks, 8000 micro chunks, 32 scenarios: every section at its limit or below.
  pw::Table t = pw::evenTable(8000ull * 65536, 1000, 32);
  t.mchunks.clear();
  for (uint32_t i = 0; i < 8000; ++i) t.mchunks.push_back({65536ull * i, 65536, 1});
  for (uint32_t i = 0; i < 1000; ++i) {
    t.chunks[i].mchunks.clear();
    // Chunk i takes the micro chunks i * 8 to i * 8 + 7: chunk 0 has 0 to 7 and chunk 999 has 7992
    // to 7999. So the 8000 micro chunks are used once each, and the indices fit 16 bits.
    for (uint32_t k = 0; k < 8; ++k) t.chunks[i].mchunks.push_back(static_cast<uint16_t>(i * 8 + k));
  }
  t.inner = t.mchunks;
  YraTrovexChunkResolver r;
  ASSERT_EQ(parse(pw::buildTable(t), &r), 0);
  EXPECT_EQ(r.getMchunkCount(), 8000u);
  // The last micro chunk ends at 8000 * 65536 = 524288000, which is the smallest package size that
  // passes.
  EXPECT_TRUE(r.validityCheck(8000ull * 65536));
  EXPECT_FALSE(r.validityCheck(8000ull * 65536 - 1));
}

// ---- chunk bitmap files ----

namespace {

using yra::YraTrovexBitmap;
constexpr uint64_t kBlock = 65536;
const std::string kBitmapDir = "/user/zovi/task/00000001";
const std::string kBitmapPath = kBitmapDir + "/pfs.tbm";

YraTrovexBitmap::CreateParam bitmapParam(uint64_t packageSize) {
  YraTrovexBitmap::CreateParam p;
  // kBitmapPath lives for the whole run, so the pointer stays good after this function returns.
  // The nine bytes of field04 are copied without a terminator; the file test finds them at offset
  // 4.
  p.path = kBitmapPath.c_str();
  std::memcpy(p.field04, "ABCD12345", 9);
  p.blockSize = kBlock;
  p.packageSize = packageSize;
  p.field60[0] = 0x5A;
  return p;
}

std::string sha256(const std::string& bytes) {
  uint8_t d[32];
  tejSha256Digest(bytes.data(), bytes.size(), d);
  return std::string(reinterpret_cast<const char*>(d), 32);
}

class Bitmap : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root.local(kBitmapDir)); }
  zovi_test::Root root;
};

}  // namespace

TEST_F(Bitmap, CreateWritesBothCopies) {
  ASSERT_EQ(YraTrovexBitmap::Create(bitmapParam(1 << 20)), 0);
  const std::string file = root.read(kBitmapPath);
  // 1 MiB is 16 blocks of 64 KiB, so 16 bits or 2 bytes of bitmap: 256 header + 2 bitmap + 32
  // digest = 290. The digest at 258 covers header and bitmap together, so a change to either needs
  // a new one.
  ASSERT_EQ(file.size(), 290u);
  EXPECT_EQ(file.substr(0, 4), "tdbm");
  EXPECT_EQ(file.substr(4, 9), "ABCD12345");
  EXPECT_EQ(static_cast<uint8_t>(file[0x14]), 0x90);
  EXPECT_EQ(static_cast<uint8_t>(file[0x15]), 0x09);
  EXPECT_EQ(le32(file, 0x18), kBlock);
  EXPECT_EQ(le32(file, 0x20), 1u << 20);
  EXPECT_EQ(static_cast<uint8_t>(file[0x60]), 0x5A);
  EXPECT_EQ(le32(file, 0xA0), 1u);
  EXPECT_EQ(le32(file, 0xA8), 0x100u);
  EXPECT_EQ(le32(file, 0xAC), 2u);
  EXPECT_EQ(file.substr(256, 2), std::string(2, '\0'));
  EXPECT_EQ(file.substr(258), sha256(file.substr(0, 258)));
  EXPECT_EQ(root.read(kBitmapPath + ".backup"), file);
}

TEST_F(Bitmap, CreateArguments) {
  struct Case {
    uint32_t blockSize;
    uint64_t packageSize;
    int32_t expected;
  } cases[] = {
      {32768, 1 << 20, res::kInvalidArgument},
      {65536, 200ull << 32, 0},
      {65536, (200ull << 32) + 65536, res::kInvalidArgument},
      {65536, 0, res::kInvalidArgument},
      {65536, 65536 + 1, res::kInvalidArgument},
  };
  for (const Case& c : cases) {
    auto p = bitmapParam(c.packageSize);
    p.blockSize = c.blockSize;
    EXPECT_EQ(YraTrovexBitmap::Create(p), c.expected) << c.blockSize << " " << c.packageSize;
  }
  // The largest package's file: 256 + 1,638,400 + 32 bytes.
  EXPECT_EQ(root.read(kBitmapPath).size(), 1638688u);
}

TEST_F(Bitmap, BitsCommitsAndReopen) {
  ASSERT_EQ(YraTrovexBitmap::Create(bitmapParam(1 << 20)), 0);
  YraTrovexBitmap b;
  EXPECT_EQ(b.commit(), 0);  // nothing open, nothing modified
  ASSERT_EQ(b.open(kBitmapPath.c_str()), 0);
  const std::string before = root.read(kBitmapPath);
  // A commit with nothing changed leaves the file byte for byte as it was.
  EXPECT_EQ(b.commit(), 0);
  EXPECT_EQ(root.read(kBitmapPath), before);
  EXPECT_EQ(b.enableBlock(0, kBlock), 0);
  EXPECT_EQ(b.enableBlock(kBlock * 9, kBlock), 0);
  // A range has to start on a block and lie inside the package: 1000 is off a block, and block 16
  // is one past the last of the 16 blocks.
  EXPECT_EQ(b.enableBlock(1000, kBlock), res::kInvalidArgument);
  EXPECT_EQ(b.enableBlock(kBlock * 16, kBlock), res::kInvalidArgument);
  EXPECT_TRUE(b.IsModified());
  int32_t rc = 1;
  // An empty range counts as enabled, even at block 1, whose bit is clear. The query after it
  // covers blocks 0 and 1, and the one clear bit is enough for kBlockNotSet.
  EXPECT_TRUE(b.IsBlockEnabled(kBlock, 0, &rc));
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(b.IsBlockEnabled(0, kBlock * 2, &rc));
  EXPECT_EQ(rc, res::kBlockNotSet);
  ASSERT_EQ(b.commit(), 0);
  EXPECT_FALSE(b.IsModified());
  const std::string file = root.read(kBitmapPath);
  // Bits run from the top of a byte downwards: block 0 is 0x80 of the first byte, and block 9 is
  // the second bit of the second byte, 0x40. The commit writes a new digest and brings the second
  // copy to the same bytes.
  EXPECT_EQ(static_cast<uint8_t>(file[256]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(file[257]), 0x40);
  EXPECT_EQ(file.substr(258), sha256(file.substr(0, 258)));
  EXPECT_EQ(root.read(kBitmapPath + ".backup"), file);
  uint64_t n = 0;
  ASSERT_EQ(b.GetBits(n), 0);
  EXPECT_EQ(n, 2u);
  uint32_t blockSize = 0;
  ASSERT_EQ(b.GetBlockSize(blockSize), 0);
  EXPECT_EQ(blockSize, kBlock);
  b.close();
  // After close the object is detached: counting answers kNoAction and marking kInternal. A second
  // object then finds block 9 in the file, which shows that the commit and not the open object
  // kept it.
  EXPECT_EQ(b.GetBits(n), res::kNoAction);
  EXPECT_EQ(b.enableBlock(0, kBlock), res::kInternal);
  YraTrovexBitmap again;
  ASSERT_EQ(again.open(kBitmapPath.c_str()), 0);
  EXPECT_TRUE(again.IsBlockEnabled(kBlock * 9, kBlock));
}

// A damaged file is replaced by its second copy, which is written back over it; a file
// whose second copy is damaged too is refused.
TEST_F(Bitmap, DamagedFilesFallBackToTheSecondCopy) {
  ASSERT_EQ(YraTrovexBitmap::Create(bitmapParam(1 << 20)), 0);
  const std::string good = root.read(kBitmapPath);
  // Applies a change and then replaces the last 32 bytes with a fresh digest. Without that the
  // digest test could refuse the file by itself, and the rules on bitmap size, block size and
  // package size would go untested.
  auto resealed = [&](std::function<void(std::string&)> f) {
    std::string s = good;
    f(s);
    s.resize(s.size() - 32);
    return s + sha256(s);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"287 bytes", good.substr(0, 287)},
      {"empty", ""},
      {"one bit flipped", [&] { std::string s = good; s[256] ^= 0x10; return s; }()},
      {"digest flipped", [&] { std::string s = good; s[289] ^= 1; return s; }()},
      {"longer tail", good + "junk"},
      {"bitmap larger than the file", resealed([](std::string& s) { pw::putLe(s, 0x20, 1ull << 30, 8); })},
      {"block size 0", resealed([](std::string& s) { pw::putLe(s, 0x18, 0, 4); })},
      {"package size not a multiple of the block", resealed([](std::string& s) { pw::putLe(s, 0x20, 1000, 8); })},
  };
  for (const Case& c : cases) {
    root.write(kBitmapPath, c.bytes);
    YraTrovexBitmap b;
    // This open succeeds from the second copy and repairs the first, so the main file equals good
    // again. That is why the damaged bytes are written once more before the case with both copies
    // damaged.
    ASSERT_EQ(b.open(kBitmapPath.c_str()), 0) << c.name;
    EXPECT_EQ(root.read(kBitmapPath), good) << c.name;
    const auto state = yra::inspectTrovexBitmapFile(kBitmapPath.c_str());
    EXPECT_EQ(state.mainResult, 0) << c.name;
    // With both copies damaged nothing is attached.
    root.write(kBitmapPath, c.bytes);
    root.write(kBitmapPath + ".backup", c.bytes);
    // b is still attached from the open above, so kNoAction from GetBits shows that a failed open
    // drops the earlier bitmap instead of keeping it.
    EXPECT_EQ(b.open(kBitmapPath.c_str()), res::kBackupUnreadable) << c.name;
    uint64_t bits = 0;
    EXPECT_EQ(b.GetBits(bits), res::kNoAction);
    // Restores the second copy for the next row, which again expects to recover from it.
    root.write(kBitmapPath + ".backup", good);
  }
}

TEST_F(Bitmap, ViewRulesAndMessages) {
  std::vector<uint8_t> a(2), b(2), c(4);
  yra::YraTrovexBitmapBlock va, vb, vc, none;
  EXPECT_EQ(va.Attach(nullptr, kBlock, kBlock), res::kInvalidArgument);
  EXPECT_EQ(va.Attach(a.data(), 0, kBlock), res::kInvalidArgument);
  EXPECT_EQ(va.Attach(a.data(), kBlock, 0), res::kInvalidArgument);
  // The package size has to be a whole number of blocks, and neither size may be 0.
  EXPECT_EQ(va.Attach(a.data(), kBlock, kBlock + 1), res::kInvalidArgument);
  // 16 blocks need 2 bytes, 32 blocks need 4. The views write straight into these vectors, so the
  // vectors have to outlive them, and the test can look at the bytes directly.
  ASSERT_EQ(va.Attach(a.data(), kBlock, 16 * kBlock), 0);
  ASSERT_EQ(vb.Attach(b.data(), kBlock, 16 * kBlock), 0);
  ASSERT_EQ(vc.Attach(c.data(), kBlock, 32 * kBlock), 0);
  uint64_t bytes = 0;
  // Nine blocks need nine bits, rounded up to 2 bytes.
  EXPECT_EQ(yra::YraTrovexBitmapBlock::CalcBitmapSize(9 * kBlock, kBlock, bytes), 0);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(none.SetBits(0, kBlock), res::kInternal);
  EXPECT_EQ(none.CheckBits(0, kBlock), res::kInternal);
  EXPECT_EQ(va.SetBits(0, 3 * kBlock), 0);
  EXPECT_EQ(vb.SetBits(15 * kBlock, kBlock), 0);
  // Blocks 0 to 2 are the three top bits of the first byte, 0xE0; block 15 is the lowest bit of
  // the second byte, 0x01.
  EXPECT_EQ(a[0], 0xE0);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_TRUE(va.IsModified());
  EXPECT_EQ(va.MergeBits(va), 0);
  EXPECT_EQ(va.MergeBits(vc), res::kInvalidArgument);  // this view covers less
  EXPECT_EQ(va.MergeBits(none), res::kInvalidArgument);
  EXPECT_EQ(vc.MergeBits(va), 0);
  EXPECT_EQ(c[0], 0xE0);
  uint64_t n = 0;
  // Counts the blocks set in both views: blocks 0 to 2 and block 15 have none in common, and a
  // view against itself gives its own count, 3.
  EXPECT_EQ(va.GetIntersectedBits(vb, n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(va.GetIntersectedBits(va, n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(va.AreAllBitsOnes());
  EXPECT_EQ(va.SetBits(0, 16 * kBlock), 0);
  EXPECT_TRUE(va.AreAllBitsOnes());
  testing::internal::CaptureStdout();
  // Both calls fail on purpose while stdout is captured. Their messages are part of what is
  // checked, so a changed wording breaks this test.
  EXPECT_EQ(va.GetIntersectedBits(vc, n), res::kInvalidArgument);
  EXPECT_EQ(none.GetBits(n), res::kNoAction);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ZOVI] ERROR [1011]"), std::string::npos) << out;
  EXPECT_NE(out.find("mask.m_package_size != m_package_size\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Buffer must not be null.\n"), std::string::npos) << out;
}

TEST_F(Bitmap, EnablerCommitsEvery32MiB) {
  ASSERT_EQ(YraTrovexBitmap::Create(bitmapParam(64ull << 20)), 0);
  YraTrovexBitmap b;
  ASSERT_EQ(b.open(kBitmapPath.c_str()), 0);
  {
    yra::YraTrovexBitmapEnabler e(b);
    // These 511 blocks stay pending. The next one brings the sum to 512 * 64 KiB = 32 MiB, which
    // reaches the bound and commits, and the block after that starts a new sum that is left to the
    // destructor. Hence the inner scope.
    ASSERT_EQ(e.EnableBlock(0, (32ull << 20) - kBlock), 0);
    EXPECT_TRUE(b.IsModified());
    ASSERT_EQ(e.EnableBlock((32ull << 20) - kBlock, kBlock), 0);
    EXPECT_FALSE(b.IsModified());
    EXPECT_EQ(e.pending(), 0u);
    ASSERT_EQ(e.EnableBlock(32ull << 20, kBlock), 0);
    EXPECT_TRUE(e.IsEnabledBlock(32ull << 20, kBlock));
  }
  // The destructor committed the last block.
  EXPECT_FALSE(b.IsModified());
  // The file holds 511 + 1 + 1 = 513 marks; without the commit at destruction it would hold 512.
  EXPECT_EQ(yra::inspectTrovexBitmapFile(kBitmapPath.c_str()).set, 513u);
}

TEST_F(Bitmap, DiscCopyKind) {
  yra::YraTrovexBdCopyBitmap::CreateParam p;
  const std::string path = kBitmapDir + "/bdcopy.tbm";
  p.path = path.c_str();
  p.blockSize = kBlock;
  p.packageSize = 64 * kBlock;
  // The range starts at block 16. Eight blocks share a byte, so that is byte 2 of the bitmap, and
  // behind the 256-byte header the stored place is 0x100 + 2 = 0x102. The bitmap itself covers the
  // whole package, 64 blocks or 8 bytes, and no digest follows it.
  p.rangeStart = 8 * kBlock * 2;
  p.rangeLength = 16 * kBlock;
  EXPECT_EQ(yra::YraTrovexBdCopyBitmap::Create(p), 0);
  const std::string file = root.read(path);
  ASSERT_EQ(file.size(), 256u + 8);
  EXPECT_EQ(le32(file, 0xB0), 1u);
  EXPECT_EQ(le32(file, 0xB8), 0x102u);
  EXPECT_EQ(le32(file, 0xBC), 16 * kBlock);
  auto bad = p;
  // Block 1 is not the first block of a bitmap byte, so this range could not be stored as a byte
  // offset.
  bad.rangeStart = kBlock;
  EXPECT_EQ(yra::YraTrovexBdCopyBitmap::Create(bad), res::kInvalidArgument);
  bad = p;
  // 64 blocks from block 16 on would run past the end of a package of 64 blocks.
  bad.rangeLength = 64 * kBlock;
  EXPECT_EQ(yra::YraTrovexBdCopyBitmap::Create(bad), res::kInvalidArgument);

  yra::YraTrovexBdCopyBitmap b;
  yra::TejZoviTrovexPfsBitmapInfo info;
  // Filled with 0xEE so that zeros afterwards must have been written by the call, which succeeds
  // even with nothing open.
  std::memset(&info, 0xEE, sizeof(info));
  EXPECT_EQ(b.GetPfsBitmapInfo(info), 0);
  EXPECT_EQ(info.kind, 0u);
  EXPECT_EQ(info.blockSize, 0u);
  EXPECT_EQ(info.path[0], '\0');
  ASSERT_EQ(b.Open(path.c_str()), 0);
  yra::YraTrovexBitmapBlock all;
  std::vector<uint8_t> ones(8, 0xFF);
  ASSERT_EQ(all.Attach(ones.data(), kBlock, 64 * kBlock), 0);
  EXPECT_FALSE(b.AreAllBitsOnes());
  // The merge changes the bitmap in memory; the eight 0xFF bytes are expected in the file after
  // Commit.
  ASSERT_EQ(b.MergeBitmapBlock(all), 0);
  EXPECT_TRUE(b.AreAllBitsOnes());
  ASSERT_EQ(b.Commit(), 0);
  EXPECT_EQ(root.read(path).substr(256), std::string(8, '\xFF'));
  ASSERT_EQ(b.GetPfsBitmapInfo(info), 0);
  EXPECT_EQ(info.kind, 1u);
  EXPECT_EQ(info.rangeOffset, 0x102u);
  EXPECT_EQ(info.blockSize, kBlock);
  EXPECT_EQ(std::string(info.path), path);
  // A file whose bitmap does not fit is refused; so is one shorter than its header.
  root.write(path, file.substr(0, 260));
  EXPECT_EQ(b.Open(path.c_str()), res::kFileTooShort);
  root.write(path, file.substr(0, 255));
  EXPECT_EQ(b.Open(path.c_str()), res::kFileTooShort);
  // A path of 128 characters or more is cut and still terminated.
  const std::string longDir = kBitmapDir + "/" + std::string(130, 'd');
  std::filesystem::create_directories(root.local(longDir));
  // The string built here is gone at the end of the statement, so this works because path keeps a
  // copy of its own. The file is opened by its full name; the cut to 127 characters and a NUL
  // concerns the info record.
  p.path = (longDir + "/bdcopy.tbm").c_str();
  ASSERT_EQ(yra::YraTrovexBdCopyBitmap::Create(p), 0);
  ASSERT_EQ(b.Open(p.path.c_str()), 0);
  ASSERT_EQ(b.GetPfsBitmapInfo(info), 0);
  EXPECT_EQ(std::string(info.path), std::string(p.path.c_str()).substr(0, 127));
}

// ---- crash points of bitmap commits ----

namespace {

// Commits after the create, one block each, so the script has six steps and the file passes
// through versions 0 to 5.
constexpr int kBitmapVersions = 5;
constexpr uint64_t kCrashPackage = 64 * kBlock;

// Version v has the blocks 0 .. v-1 installed; version 0 is the new file.
std::vector<uint64_t> runBitmapScript(std::vector<int32_t>* results) {
  std::vector<uint64_t> points;
  int32_t rc = YraTrovexBitmap::Create(bitmapParam(kCrashPackage));
  if (results != nullptr) results->push_back(rc);
  // Keeps the running count of mutating calls after each step, so that a call number can later be
  // placed in its step. Once a step fails, rc stays set and the remaining ones do nothing, yet
  // their counts are still pushed and the vector keeps its six entries.
  points.push_back(host::dio::mutatingCalls());
  YraTrovexBitmap b;
  rc = b.open(kBitmapPath.c_str());
  for (int v = 1; v <= kBitmapVersions; ++v) {
    if (rc == 0) rc = b.enableBlock(kBlock * static_cast<uint64_t>(v - 1), kBlock);
    if (rc == 0) rc = b.commit();
    if (results != nullptr) results->push_back(rc);
    points.push_back(host::dio::mutatingCalls());
  }
  return points;
}

// The version the reopened bitmap holds, -1 when it opens but is no version, -2 when no
// copy opens.
int observedBitmapVersion() {
  YraTrovexBitmap b;
  // An open may itself restore the first copy from the second, so this reports what a user gets
  // after a restart and not what the raw files hold.
  if (b.open(kBitmapPath.c_str()) != 0) return -2;
  // Counts the blocks set from 0 on without a gap and then compares with the number of set bits;
  // if they are equal, nothing is set behind the first clear block. Blocks 0, 1 and 3 would give v
  // = 2 but n = 3, which is no version.
  int v = 0;
  while (v < 64 && b.IsBlockEnabled(kBlock * static_cast<uint64_t>(v), kBlock)) ++v;
  uint64_t n = 0;
  if (b.GetBits(n) != 0 || n != static_cast<uint64_t>(v) || v > kBitmapVersions) return -1;
  return v;
}

// Counts the calls of one full run in a child, then repeats the run once per call, ending the
// process at that call, and checks what a reopen finds. Each repetition starts from an empty
// folder, so nothing carries over, and the crash happens in a forked child so that the test
// process lives on.
void enumerateBitmapCrashes(const zovi_test::Root& root, host::dio::CrashMode mode, const char* name) {
  const std::vector<uint64_t> points =
      zovi_test::reportFromChild(kBitmapVersions + 1, [] { return runBitmapScript(nullptr); });
  ASSERT_EQ(points.size(), static_cast<size_t>(kBitmapVersions + 1));
  const uint64_t total = points.back();
  ASSERT_GT(total, 30u);
  for (uint64_t n = 1; n <= total; ++n) {
    std::filesystem::remove_all(root.local(kBitmapDir));
    std::filesystem::create_directories(root.local(kBitmapDir));
    const pid_t pid = host::peers::forkCopy();
    if (pid == 0) {
      // The count restarts in the child, so n means the n-th call of this script, whatever the
      // parent has done before.
      host::dio::resetCount();
      host::dio::armCrash(n, mode);
      runBitmapScript(nullptr);
      // Reached when the armed crash did not happen, so that the parent can tell a run to the end
      // from a crash. _exit leaves out the exit handlers and stream flushes the child inherited
      // from the parent.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == host::dio::kCrashExitCode) << name << " call " << n;
    // A step counts as done if its last call came before call n. With counts of 8 and 14, say, n =
    // 8 falls on the last call of the create and gives 0, while n = 9 gives 1.
    int done = 0;  // steps (the create, then each commit) finished before the crash
    while (done < static_cast<int>(points.size()) && points[static_cast<size_t>(done)] < n) ++done;
    const int v = observedBitmapVersion();
    if (done == 0) {
      // Before the create has finished there may be no copy that opens, -2, or the complete empty
      // bitmap, 0. A file that opens with other contents fails.
      EXPECT_TRUE(v == -2 || v == 0) << name << " call " << n << ": " << v;
    } else {
      // The create is step 1, so after done steps version done - 1 is complete and version done is
      // the one being written. A reopen has to show one of the two: an older one would be a lost
      // commit, and -1 a torn file.
      EXPECT_TRUE(v == done - 1 || v == done) << name << " call " << n << ": version " << v << " after " << done
                                              << " steps";
      // The bitmap takes further commits.
      YraTrovexBitmap b;
      ASSERT_EQ(b.open(kBitmapPath.c_str()), 0);
      ASSERT_EQ(b.enableBlock(0, 64 * kBlock), 0);
      ASSERT_EQ(b.commit(), 0);
      EXPECT_EQ(yra::inspectTrovexBitmapFile(kBitmapPath.c_str()).set, 64u);
    }
  }
  std::printf("[crash points] bitmap %s: %llu tried, all checked\n", name, static_cast<unsigned long long>(total));
}

}  // namespace

TEST_F(Bitmap, CrashAtEveryMutatingCall) { enumerateBitmapCrashes(root, host::dio::CrashMode::kExit, "process end"); }

TEST_F(Bitmap, PowerLossAtEveryMutatingCall) {
  enumerateBitmapCrashes(root, host::dio::CrashMode::kPowerLoss, "power loss");
}

// ---- install state ----

namespace {

using yra::YraTrovex;

struct Recorder : yra::IYraTrovexListener {
  void onChunkStatusChanged(const yra::YraTrovexLocusList&) override { ++chunks; }
  void onToDoListChanged() override { ++todos; }
  void onLanguageMaskChanged() override { ++masks; }
  void onInstallSpeedChanged(int speed) override { speeds.push_back(speed); }
  // To-do listeners run after the state's lock is released, on the caller's thread.
  std::atomic<int> chunks{0}, todos{0}, masks{0};
  std::vector<int> speeds;
};

struct FixedEta : yra::IYraTrovexEtaCalculator {
  int32_t GetTransferStatus(const yra::YraTrovexChunkIdList&, uint64_t& done, uint64_t& total) override {
    done = 5;
    total = 9;
    // A positive result is not a failure: the test with this calculator expects the state to
    // answer 0 and still pass the sums on.
    return 1;
  }
  int32_t GetTransferStatusInToDoList(const yra::YraTrovexChunkIdList&, uint64_t&, uint64_t&) override { return 0; }
  int32_t CalculateEta(const yra::YraTrovexChunkIdList&, int64_t& seconds) override {
    seconds = 42;
    return 0;
  }
};

// Six chunks: 0-4 valid with language bit 1 (chunk 4 with bit 2 only), chunk 5 invalid.
class State : public ::testing::Test {
 protected:
  void SetUp() override {
    zovi_test::startEngine();
    yra::yravector<yra::YraTrovexChunk> chunks(6);
    // Gives the three kinds of chunk that the walks treat differently under mask 1: chunks 0 to 3
    // match it, chunk 4 has a language bit outside it, and chunk 5 is invalid.
    for (uint16_t i = 0; i < 6; ++i) {
      chunks[i].id = i;
      chunks[i].valid = i != 5;
      chunks[i].language = i == 4 ? 2 : 1;
    }
    ASSERT_EQ(state.setChunkList(chunks), 0);
    ASSERT_EQ(state.assignChunkStatus(6u), 0);
    // Added last, so that what the set-up itself changes is not in the counters.
    state.addListener(&rec);
  }
  yra::YraTrovexToDoList list(std::initializer_list<std::pair<int, int>> entries) {
    yra::YraTrovexToDoList l;
    // Takes plain ints and narrows them to the field types, which lets a test write loci such as
    // -1 or 4 that the state has to refuse.
    for (auto [id, locus] : entries) l.push_back(TejTrovexToDo{static_cast<uint16_t>(id), static_cast<int8_t>(locus), 0});
    return l;
  }
  YraTrovex state;
  Recorder rec;
};

}  // namespace

TEST_F(State, SpeedAndMask) {
  // A new state already has speed 1, so setting it succeeds without telling the listeners; the
  // change to 2 is the first they hear of.
  EXPECT_EQ(state.setInstallSpeed(1), 0);
  EXPECT_TRUE(rec.speeds.empty());
  EXPECT_EQ(state.setInstallSpeed(3), res::kTrovexInvalidArgument);
  EXPECT_EQ(state.setInstallSpeed(-1), res::kTrovexInvalidArgument);
  EXPECT_EQ(state.setInstallSpeed(2), 0);
  EXPECT_EQ(rec.speeds, std::vector<int>{2});
  int speed = 0;
  EXPECT_EQ(state.getInstallSpeed(speed), 0);
  EXPECT_EQ(speed, 2);
  // A mask needs at least one bit. Setting 1 twice succeeds twice but notifies once.
  EXPECT_EQ(state.setLanguageMask(0), res::kTrovexInvalidArgument);
  EXPECT_EQ(state.setLanguageMask(1), 0);
  EXPECT_EQ(state.setLanguageMask(1), 0);
  EXPECT_EQ(rec.masks, 1);
  EXPECT_EQ(state.getLanguageMask(), 1u);
}

TEST_F(State, ToDoListRules) {
  struct Case {
    const char* name;
    yra::YraTrovexToDoList todo;
    int32_t expected;
  };
  // The list of seven entries for six chunks also names chunk 0 twice, and its code shows that the
  // length is tested before the ids. Locus 0 is a legal entry, while 1 is not.
  const std::vector<Case> cases = {
      {"locus 1", list({{0, 1}}), res::kTrovexLast},
      {"locus 4", list({{0, 4}}), res::kTrovexLast},
      {"locus -1", list({{0, -1}}), res::kTrovexLast},
      {"locus 0", list({{0, 0}}), 0},
      {"chunk twice", list({{0, 3}, {0, 2}}), res::kTrovexBadChunkId},
      {"chunk beyond the list", list({{6, 3}}), res::kTrovexBadChunkId},
      {"longer than the chunk list", list({{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {0, 3}}),
       res::kTrovexListTooLong},
      {"empty", list({}), 0},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(state.setTodoList(c.todo), c.expected) << c.name;
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A list refused for its chunk ids is printed by the subsystem's dump; nothing else is.
    std::string dump;
    if (c.expected == res::kTrovexBadChunkId) {
      dump = "===== YraTrovexToDoList (size=" + std::to_string(c.todo.size()) + ") ====\n";
      for (size_t i = 0; i < c.todo.size(); ++i) {
        dump += " +- todo[" + std::to_string(i) + "] : id=" + std::to_string(c.todo[i].chunkId) +
                ", locus=" + std::to_string(c.todo[i].locus) + "\n";
      }
      dump += "===== YraTrovexToDoList (end) ====\n";
    }
    EXPECT_EQ(printed, dump) << c.name;
  }
  YraTrovex empty;
  // A state without chunks refuses even empty lists, while the state with six chunks accepted an
  // empty to-do list above. Before setChunkList, then, this code does not mean that the caller's
  // list was too long.
  EXPECT_EQ(empty.setTodoList(list({})), res::kTrovexListTooLong);
  yra::YraTrovexLocusList loci;
  EXPECT_EQ(empty.getLocus({}, loci), res::kTrovexListTooLong);
  int64_t seconds = 0;
  EXPECT_EQ(empty.getEta({}, seconds), res::kTrovexListTooLong);
  EXPECT_EQ(state.getLocus({1, 1}, loci), res::kTrovexBadChunkId);
}

TEST_F(State, WalksFollowLociAndLanguage) {
  ASSERT_EQ(state.setLanguageMask(1), 0);
  // Under mask 1 chunk 4 drops out for its language and chunk 5 as invalid. Once chunk 2 stands at
  // locus 2, which is what its entry asks for, getTodoList gives 1 and 3, while GetToDoList still
  // names 2: it leaves out what cannot be installed, not what is finished.
  ASSERT_EQ(state.setTodoList(list({{4, 3}, {5, 3}, {1, 3}, {2, 2}, {3, 3}})), 0);
  EXPECT_EQ(rec.todos, 1);
  ASSERT_EQ(state.setLocusValue(2, 2), 0);
  EXPECT_EQ(rec.chunks, 1);
  EXPECT_EQ(state.setLocusValue(2, 2), 0);
  EXPECT_EQ(rec.chunks, 1);
  EXPECT_EQ(state.setLocusValue(6, 2), res::kTrovexInvalidArgument);
  yra::YraTrovexToDoList out;
  // At most 1000 entries may be asked for. A smaller number cuts the result from the front, as the
  // call with 1 shows.
  EXPECT_EQ(state.getTodoList(out, 1001), res::kTrovexListTooLong);
  ASSERT_EQ(state.getTodoList(out, 1000), 0);
  EXPECT_EQ(out, list({{1, 3}, {3, 3}}));
  out.clear();
  ASSERT_EQ(state.getTodoList(out, 1), 0);
  EXPECT_EQ(out, list({{1, 3}}));
  ASSERT_EQ(state.GetToDoList(out), 0);
  EXPECT_EQ(out, list({{1, 3}, {2, 2}, {3, 3}}));
  TejTrovexToDo next;
  // Peek gives the first entry still to be done without taking it off the list. When chunks 1 and
  // 3 have reached locus 3 further down, it finds nothing and returns false.
  ASSERT_TRUE(state.PeekToDo(next));
  EXPECT_EQ(next, (TejTrovexToDo{1, 3, 0}));
  EXPECT_TRUE(state.isSkipped(TejTrovexToDo{4, 3, 0}));
  EXPECT_TRUE(state.isSkipped(TejTrovexToDo{2, 2, 0}));
  EXPECT_FALSE(state.shouldProcess(TejTrovexToDo{5, 3, 0}));
  yra::YraTrovexLocusList loci;
  ASSERT_EQ(state.getLocus({2, 0}, loci), 0);
  EXPECT_EQ(loci, (yra::YraTrovexLocusList{2, 0}));
  ASSERT_EQ(state.setLocusValue(1, 3), 0);
  ASSERT_EQ(state.setLocusValue(3, 3), 0);
  EXPECT_FALSE(state.PeekToDo(next));
  // An id outside the list gives back an entry with that id and valid false instead of an error.
  EXPECT_EQ(state.getChunkInfo(9).id, 9);
  EXPECT_FALSE(state.getChunkInfo(9).valid);
}

TEST_F(State, PrefetchReordersTheList) {
  ASSERT_EQ(state.setTodoList(list({{3, 3}, {5, 3}})), 0);
  // Chunk 5 moves to the front and takes the new locus 2 in place of 3; chunk 3 keeps its entry
  // behind it. The list set above and this change make the two notifications.
  ASSERT_EQ(state.prefetch({5}, 2), 0);
  EXPECT_EQ(state.getRealToDoList(), list({{5, 2}, {3, 3}}));
  EXPECT_EQ(rec.todos, 2);
  // Chunks already at the locus keep the list as it is and notify nobody.
  ASSERT_EQ(state.setLocusValue(1, 3), 0);
  ASSERT_EQ(state.prefetch({1}, 3), 0);
  EXPECT_EQ(rec.todos, 2);
  EXPECT_EQ(state.prefetch({1}, 1), res::kTrovexLast);
  // Locus 0 is refused here although a to-do list accepts it.
  EXPECT_EQ(state.prefetch({1}, 0), res::kTrovexLast);
  yra::YraTrovexToDoList same = list({{5, 2}, {3, 3}});
  // Swapping in an equal list is no change, so the listeners hear nothing.
  EXPECT_EQ(state.swapToDoList(same), 0);
  EXPECT_EQ(rec.todos, 2);
}

// A to-do listener runs once the state's lock is free: another thread reads the state
// while the listener waits for it (under the lock this would never end).
TEST_F(State, ToDoListenersRunOutsideTheLock) {
  struct CrossReader : yra::IYraTrovexListener {
    YraTrovex* state = nullptr;
    uint32_t seen = 0;
    void onChunkStatusChanged(const yra::YraTrovexLocusList&) override {}
    void onToDoListChanged() override {
      // The read has to come from a second thread: under a recursive lock a read on the calling
      // thread would get through and prove nothing.
      std::thread reader([this] { seen = state->getChunkCount(); });
      reader.join();
    }
    void onLanguageMaskChanged() override {}
    void onInstallSpeedChanged(int) override {}
  } cross;
  cross.state = &state;
  state.addListener(&cross);
  ASSERT_EQ(state.setTodoList(list({{1, 3}})), 0);
  EXPECT_EQ(cross.seen, 6u);
  EXPECT_EQ(rec.todos, 1);
  // cross ends with this test body while the fixture's state lives on, so it is taken off the
  // listener list first.
  state.removeListener(&cross);
}

TEST_F(State, EstimatesAndTransferStatus) {
  int64_t seconds = 0;
  // Without a calculator the time is INT64_MAX with success, which callers have to read as
  // unknown, and the sums are 0. In strict mode the missing calculator becomes an error for the
  // sums.
  ASSERT_EQ(state.getEta({0}, seconds), 0);
  EXPECT_EQ(seconds, INT64_MAX);
  uint64_t done = 1, total = 1;
  ASSERT_EQ(state.GetTransferStatus({0}, done, total), 0);
  EXPECT_EQ(done + total, 0u);
  state.setStrictTransferStatus(true);
  EXPECT_EQ(state.GetTransferStatus({0}, done, total), res::kTrovexNoEstimator);
  FixedEta eta;
  state.setEtaCalculator(&eta);
  ASSERT_EQ(state.getEta({0}, seconds), 0);
  EXPECT_EQ(seconds, 42);
  ASSERT_EQ(state.GetTransferStatus({0}, done, total), 0);
  EXPECT_EQ(total, 9u);
  // eta is a local and is destroyed before the fixture's state, so the pointer is cleared while it
  // is still good.
  state.setEtaCalculator(nullptr);
}

// Callers on other threads change loci and lists while walks run (run under TSan too).
TEST_F(State, ConcurrentWalksAndChanges) {
  ASSERT_EQ(state.setLanguageMask(1), 0);
  // Nothing in the loops is asserted, because the results depend on timing. The test passes if it
  // ends without a hang, a crash or a report from a sanitizer.
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    yra::YraTrovexToDoList out;
    TejTrovexToDo next;
    while (!stop.load()) {
      out.clear();
      state.getTodoList(out, 1000);
      state.PeekToDo(next);
      // Prefetch changes the list from this thread, so both threads write to it and not just one.
      state.prefetch({2}, 2);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Neighbouring ids modulo 5 are two different chunks, so no list is refused for a duplicate: i
    // = 4 gives chunks 4 and 0.
    state.setTodoList(list({{i % 5, 3}, {(i + 1) % 5, 2}}));
    // Maps i % 4 to the loci 0, 0, 2 and 3, so 1 is left out; the chunk id runs over all six
    // chunks, the invalid one included.
    state.setLocusValue(static_cast<uint16_t>(i % 6), static_cast<int8_t>(i % 4 == 1 ? 0 : i % 4));
    state.setInstallSpeed(i % 3);
  }
  stop = true;
  walker.join();
}

// ---- status document ----

namespace {

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    yra::YraXml::init();
    std::filesystem::create_directories(root.local("/user/data/tej_coredumps"));
  }
  zovi_test::Root root;
};

}  // namespace

TEST_F(Status, DocumentOfThreeChunks) {
  yra::YraTrovexStatusXmlDocBuilder b;
  const yra::YraTrovexToDoList todo = {{1, 3, 0}, {2, 3, 0}};
  // Loci are given by chunk id. A chunk named in the to-do list also gets req_locus, the locus
  // wanted, so chunk 0 goes without one, and the scenario element lists the to-do ids in their
  // order.
  ASSERT_EQ(b.build("/user/data/tej_coredumps/s.xml", {3, 0, 2}, todo, 1), 0);
  const std::string xml = root.read("/user/data/tej_coredumps/s.xml");
  EXPECT_NE(xml.find("<vtproject fmt=\"trovex-status\" version=\"1000\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<chunk_status chunk_count=\"3\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<chunks language_mask=\"1\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<chunk id=\"0\" locus=\"3\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<chunk id=\"1\" locus=\"0\" req_locus=\"3\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<chunk id=\"2\" locus=\"2\" req_locus=\"3\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<scenario>1 2</scenario>"), std::string::npos) << xml;
}

TEST_F(Status, EdgeValues) {
  yra::YraTrovexStatusXmlDocBuilder b;
  // The top bit shows that the mask is written unsigned, 2^63 = 9223372036854775808, while the
  // locus is written signed.
  ASSERT_EQ(b.build("/user/data/tej_coredumps/e.xml", {-1}, {}, 1ull << 63), 0);
  const std::string xml = root.read("/user/data/tej_coredumps/e.xml");
  EXPECT_NE(xml.find("locus=\"-1\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("language_mask=\"9223372036854775808\""), std::string::npos) << xml;
  yra::YraTrovexStatusXmlDocBuilder empty;
  ASSERT_EQ(empty.build("/user/data/tej_coredumps/n.xml", {}, {}, 1), 0);
  const std::string none = root.read("/user/data/tej_coredumps/n.xml");
  EXPECT_NE(none.find("chunk_count=\"0\""), std::string::npos) << none;
  // The blank in the search text matters: without it the chunk_status and chunks elements would
  // match as well.
  EXPECT_EQ(none.find("<chunk "), std::string::npos) << none;
  yra::YraTrovexStatusXmlDocBuilder missing;
  EXPECT_LT(missing.build("/user/data/no/such/dir/x.xml", {}, {}, 1), 0);
}

TEST_F(Status, SnapshotPlaces) {
  YraTrovex state;
  EXPECT_EQ(state.snapshot(nullptr), res::kTrovexInvalidArgument);
  EXPECT_EQ(state.snapshot("/user/data/tej_coredumps/snap.xml"), 0);
  EXPECT_FALSE(root.read("/user/data/tej_coredumps/snap.xml").empty());
  EXPECT_EQ(state.snapshot("/mnt/usb/snap.xml"), res::kTaskWrongState);
  // The target folder is made first, so it is the path rule and not a missing folder that stops
  // the write. The path begins with the allowed folder and leaves it through "..", so a test of
  // the prefix alone would let it pass.
  std::filesystem::create_directories(root.local("/user/data/x"));
  EXPECT_EQ(state.snapshot("/user/data/tej_coredumps/../x/snap.xml"), res::kTaskWrongState);
  EXPECT_FALSE(std::filesystem::exists(root.local("/user/data/x/snap.xml")));
  EXPECT_EQ(state.snapshotByFilename("/user/data/tej_coredumps/a"), res::kTaskWrongState);
}

// ---- package information ----

namespace {

using yra::YraPkgInformation;
using yra::YraQzResolver;

pw::Package samplePackage() {
  pw::Package p;
  p.table = pw::buildTable(sampleTable());
  p.imageSize = 4 * kBlock;
  return p;
}

// A patch-information entry with the flags for the digests asked for.
std::string patchInfo(uint8_t flags1E, uint8_t flags1F, uint8_t fill) {
  // Two entries built with the same fill agree in the bytes that the pair check compares, so a
  // test can break the match by flipping one bit of either.
  std::string e(0x180, static_cast<char>(fill));
  e[0] = static_cast<char>(0xD2);
  e[1] = 0x56;
  e[2] = 1;
  e[0x1E] = static_cast<char>(flags1E);
  e[0x1F] = static_cast<char>(flags1F);
  return e;
}

int32_t readInfo(const std::string& bytes, YraPkgInformation& info) {
  MemoryReader reader(bytes);
  return YraQzResolver::GetPkgInfo(reader, info);
}

size_t entryOf(const std::string& pkg, uint32_t id) {
  // Looks at eight 32-byte entries and compares the two low bytes of the big-endian id at the
  // start of each. The result is the entry's place in the package, or 0 if none matches.
  for (size_t e = pw::kEntryTable; e < pw::kEntryTable + 32 * 8; e += 32) {
    if ((static_cast<uint8_t>(pkg[e + 2]) << 8 | static_cast<uint8_t>(pkg[e + 3])) == static_cast<int>(id & 0xFFFF) &&
        id <= 0xFFFF) {
      return e;
    }
  }
  return 0;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override { zovi_test::startEngine(); }
};

}  // namespace

TEST_F(Package, KindsAndTablePlaces) {
  pw::Layout layout;
  const std::string pkg = pw::buildPackage(samplePackage(), &layout);
  YraPkgInformation info;
  ASSERT_EQ(readInfo(pkg, info), 0);
  EXPECT_EQ(std::string(info.contentId.text().c_str()), "AA0000-HOGE90000_00-TROVEXDUMMY00000");
  EXPECT_EQ(info.kind, 1u);
  EXPECT_EQ(info.packageSize, layout.packageSize);
  EXPECT_EQ(info.imageOffset, layout.imageOffset);
  EXPECT_EQ(info.imageSize, 4 * kBlock);
  ASSERT_TRUE(info.trovex.present);
  EXPECT_FALSE(info.secondTrovex.present);
  // The reported place is counted from the start of the package: cutting out those bytes gives
  // back the table as it was built. The digest checked next covers the bytes from the image offset
  // to the end.
  EXPECT_EQ(pkg.substr(info.trovex.offset, info.trovex.size), pw::buildTable(sampleTable()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.packageDigest), 32), pw::sha256(pkg.substr(layout.imageOffset)));
  // The table it names loads through the same reader.
  MemoryReader reader(pkg);
  YraTrovexChunkResolver table;
  EXPECT_EQ(table.Load(reader, info.trovex.offset, info.trovex.size), 0);

  pw::Package k2 = samplePackage();
  k2.kind2 = true;
  YraPkgInformation two;
  ASSERT_EQ(readInfo(pw::buildPackage(k2), two), 0);
  EXPECT_EQ(two.kind, 2u);
  EXPECT_TRUE(two.trovex.present && two.secondTrovex.present);

  pw::Package addon = samplePackage();
  // With this content type the package is of kind 3 and no table is reported, although the writer
  // got the same table bytes as before.
  addon.contentType = 0x1B;
  YraPkgInformation three;
  ASSERT_EQ(readInfo(pw::buildPackage(addon), three), 0);
  EXPECT_EQ(three.kind, 3u);
  EXPECT_FALSE(three.trovex.present);
}

// Each rule of the header and the entry table, one case each.
TEST_F(Package, DamagedHeaders) {
  const std::string good = pw::buildPackage(samplePackage());
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    int32_t expected;
  };
  auto be = [](size_t at, uint64_t v, int w) { return [=](std::string& s) { pw::putBe(s, at, v, w); }; };
  const size_t table = entryOf(good, 0x1001);
  // The checks need the first 8192 bytes: one byte less is too short, while a package cut right
  // there still passes without its image. Offsets and counts that lead outside the bytes read give
  // kPkgTooShort, including sums that wrap around 64 bits.
  const std::vector<Case> cases = {
      {"as built", [](std::string&) {}, 0},
      {"8191 bytes", [](std::string& s) { s.resize(8191); }, res::kPkgTooShort},
      {"8192 bytes", [](std::string& s) { s.resize(8192); }, 0},
      {"no bytes", [](std::string& s) { s.clear(); }, res::kPkgNoData},
      {"wrong magic", [](std::string& s) { s[3] = 'X'; }, res::kPkgBadMagic},
      {"info type 14", be(0x70, 14, 4), res::kNotSupported},
      {"content type 0x1d", be(0x74, 0x1D, 4), res::kNotSupported},
      {"second check value 2", be(0x404, 2, 4), res::kNotSupported},
      {"first check value 0", be(0x400, 0, 4), res::kNoAction},
      {"type 0x1c skips the check values",
       [](std::string& s) {
         // For the sample's own content type a wrong value at 0x404 is refused, as the row with
         // value 2 shows; under type 0x1C even 5 passes.
         pw::putBe(s, 0x74, 0x1C, 4);
         pw::putBe(s, 0x404, 5, 4);
       },
       0},
      {"bad content id", [](std::string& s) { s[0x40 + 7] = '1'; }, res::kBadContentId},
      {"region end past the bytes read", be(0x1C, 0x10000, 4), res::kPkgTooShort},
      {"body offset that wraps the region end", be(0x20, ~0ull, 8), res::kPkgTooShort},
      {"entry count past the bytes read", be(0x10, 0x10000000, 4), res::kPkgTooShort},
      {"entry table past the bytes read", be(0x18, 0xFFF0, 4), res::kPkgTooShort},
      {"no entry 0x1001", be(table, 0x1002, 4), res::kPkgEntryMissing},
      {"encrypted entry", be(table + 8, 0x80000000u, 4), res::kPkgEntryEncrypted},
      {"encrypted entry of key kind 3 without keys",
       [=](std::string& s) {
         // Both fields are needed: the first alone gives kPkgEntryEncrypted, and with key kind 3
         // beside it the missing keys decide the answer.
         pw::putBe(s, table + 8, 0x80000000u, 4);
         pw::putBe(s, table + 12, 0x3000, 4);
       },
       res::kPkgEntryMissing},
      {"digest table past the bytes read", be(pw::kEntryTable + 0x10, 0xFFF0, 4), res::kPkgTooShort},
      {"alignment beyond 2^63", be(table + 12, 60, 4), res::kPkgTooShort},
      {"table place past the package", be(table + 0x14, 0xFFFFFFF0u, 4), res::kPkgTooShort},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    YraPkgInformation info;
    EXPECT_EQ(readInfo(bytes, info), c.expected) << c.name;
  }
  // Without entry 0x1008 a kind-2 package is refused.
  std::string k2 = good;
  pw::putBe(k2, 0x78, 1u << 30, 4);
  YraPkgInformation info;
  EXPECT_EQ(readInfo(k2, info), res::kPkgEntryMissing);
}

TEST_F(Package, PackageSizeRule) {
  struct Case {
    uint32_t type;
    uint64_t given;
    bool useGiven;
  } cases[] = {{0x1A, 12345, true}, {0x1B, 12345, true}, {0x1C, 12345, true}, {0x1C, 0, false}};
  const std::string good = pw::buildPackage(samplePackage());
  for (const Case& c : cases) {
    std::string bytes = good;
    pw::putBe(bytes, 0x74, c.type, 4);
    // A size stored at 0x430 wins when it is not 0, even if it is not the real length, as with
    // 12345. With 0 the size is worked out as body offset plus body size.
    pw::putBe(bytes, 0x430, c.given, 8);
    TejQzDrmContentInfo content;
    ASSERT_EQ(subcontainer::set_content_info(&content, reinterpret_cast<const uint8_t*>(bytes.data()), 0x2000), 0);
    EXPECT_EQ(content.packageSize, c.useGiven ? c.given : content.bodyOffset + content.bodySize) << c.type;
    EXPECT_EQ(content.contentFlags & (1u << 31), 1u << 31);
  }
}

TEST_F(Package, PatchPairCheck) {
  pw::Package app = samplePackage();
  app.patchInfo = patchInfo(0, 0x02, 0xAA);
  pw::Package patch = samplePackage();
  patch.kind2 = true;
  // Both entries share the fill 0xAA, so their compared bytes agree. The patch differs in its
  // first flag byte, 0x04; clearing that byte further down gives kPkgPatchSecond.
  patch.patchInfo = patchInfo(0x04, 0x02, 0xAA);
  const std::string appBytes = pw::buildPackage(app);
  const std::string patchBytes = pw::buildPackage(patch);
  auto check = [](const std::string& a, const std::string& p) {
    MemoryReader ra(a), rp(p);
    YraPkgInformation ia, ip;
    return YraQzResolver::GetPkgInfo(ra, rp, ia, ip);
  };
  EXPECT_EQ(check(appBytes, patchBytes), 0);
  std::string other = patchBytes;
  const size_t entry = entryOf(other, 0x80);
  // Takes the data offset from bytes 0x12 and 0x13 of the entry, the low half of a big-endian
  // word, which is enough as long as the data lies below 64 KiB.
  const size_t data = static_cast<uint8_t>(other[entry + 0x12]) << 8 | static_cast<uint8_t>(other[entry + 0x13]);
  // One flipped bit is enough for a mismatch. The two checks after it put a package in the wrong
  // role; an application that is a patch and a patch that is none have codes of their own, so a
  // caller can name the wrong one.
  other[data + 0x140] ^= 1;
  EXPECT_EQ(check(appBytes, other), res::kPkgPatchMismatch);
  EXPECT_EQ(check(patchBytes, patchBytes), res::kPkgAppIsPatch);
  EXPECT_EQ(check(appBytes, appBytes), res::kPkgPatchNotPatch);
  std::string noSecond = patchBytes;
  noSecond[data + 0x1E] = 0;
  EXPECT_EQ(check(appBytes, noSecond), res::kPkgPatchSecond);
  std::string badMagic = patchBytes;
  badMagic[data] = 0;
  EXPECT_EQ(check(appBytes, badMagic), res::kPkgPatchMagic);
  std::string noPatchEntry = pw::buildPackage(samplePackage());
  EXPECT_EQ(check(noPatchEntry, patchBytes), res::kPkgEntryMissing);
}

namespace {
int32_t fakeStore(int32_t user, const yra::yrastring& id, yra::YraQzEntitlement& out, const yra::YraCancel*) {
  // Knows one user and one id, and leaves out untouched for others.
  if (user != 7 || id != "E1") return yra::result::code(0x80550001);
  out.referencePackageUrl = "http://store/p.json";
  out.name = "Game";
  out.iconUrl = "http://store/i.png";
  return 0;
}
}  // namespace

TEST_F(Package, NewEntitlementMeta) {
  yra::YraNewEntitlementMeta meta;
  meta.name = "before";
  yra::YraQzUtil::setEntitlementSource([](int32_t, const yra::yrastring&, yra::YraQzEntitlement&, const yra::YraCancel*) {
    return yra::result::kNotSupported;
  });
  // A failed lookup has to leave meta as it was, which is why name gets a value beforehand and is
  // looked at after both failures.
  EXPECT_EQ(YraQzResolver::getNewEntitlementMeta(7, "E1", meta), res::kNotSupported);
  EXPECT_EQ(meta.name, "before");
  yra::YraQzUtil::setEntitlementSource(fakeStore);
  EXPECT_EQ(YraQzResolver::getNewEntitlementMeta(8, "E1", meta), yra::result::code(0x80550001));
  EXPECT_EQ(meta.name, "before");
  ASSERT_EQ(YraQzResolver::getNewEntitlementMeta(7, "E1", meta), 0);
  EXPECT_EQ(meta.packageUrl, "http://store/p.json");
  EXPECT_EQ(meta.name, "Game");
  EXPECT_EQ(meta.iconUrl, "http://store/i.png");
  // The source is shared by the process, so it is taken out again and later tests do not reach
  // fakeStore.
  yra::YraQzUtil::setEntitlementSource(nullptr);
}

// ---- chunk transfer and progress ----

namespace {

using yra::YraTrovexMchunk;
using yra::YraTrovexUT;

// A context over a source in memory, a destination in memory and a bitmap of one flag
// per block, recording the calls the transfer makes.
struct FakeContext : yra::IYraTrovexContext, yra::IYraOutputStream {
  // source is copied into the reader, not moved, because its size is read again for the other
  // members. The number of flags is rounded up, so 3 blocks and 100 bytes get 4 flags.
  FakeContext(std::string source, yra::YraTrovexMchunkList list)
      : reader(source), dest(source.size(), '\0'), blocks((source.size() + kBlock - 1) / kBlock),
        mchunks(std::move(list)), size(source.size()) {}
  yra::YraReader& GetReader() override { return reader; }
  // The context is its own output stream, so seeks land in the same log as marks and flushes and
  // their order can be compared.
  yra::IYraOutputStream& GetWriter() override { return *this; }
  int32_t ReflectProgress(YraTrovex&, uint64_t& installed, uint64_t& total) override {
    installed = 0;
    total = size;
    return 0;
  }
  int32_t SetDone(uint16_t id, int8_t locus, const yra::YraTrovexMchunkList&, const yra::YraTrovexMchunkList&) override {
    log.push_back("done " + std::to_string(id) + " " + std::to_string(locus));
    return 0;
  }
  int32_t GetMicroChunkList(uint16_t, yra::YraTrovexMchunkList& out) override {
    out = mchunks;
    return 0;
  }
  int32_t GetInnerMicroChunkList(uint16_t, yra::YraTrovexMchunkList& out) override {
    out.clear();
    return 0;
  }
  int32_t InitializeHash(uint16_t id) override {
    log.push_back("hash " + std::to_string(id));
    return 0;
  }
  int32_t CalculateHash(const void*, uint64_t n) override {
    hashed += n;
    return 0;
  }
  bool IsBlockInstalled(uint64_t offset, uint64_t n) override {
    for (uint64_t b = offset / kBlock; b * kBlock < offset + n; ++b) {
      // A block beyond the flags counts as not installed. EnableBlock throws there instead,
      // through at(), so a mark outside the package cannot pass unseen.
      if (b >= blocks.size() || !blocks[b]) return false;
    }
    return true;
  }
  int32_t EnableBlock(uint64_t offset, uint64_t n) override {
    for (uint64_t b = offset / kBlock; b * kBlock < offset + n; ++b) blocks.at(b) = true;
    log.push_back("mark " + std::to_string(offset / kBlock));
    return 0;
  }
  int32_t Flush() override {
    log.push_back("flush");
    return 0;
  }
  int32_t TrySuspend() override {
    ++pauses;
    // The handler is called for its pause; its result is dropped, and suspendWith decides what the
    // transfer sees.
    if (handler != nullptr) (void)handler->TrySuspend();
    return suspendWith;
  }
  int32_t GetPackageSize(uint64_t& out) override {
    if (!knowsSize) return res::kNotSupported;
    out = size;
    return 0;
  }
  // The writer.
  bool CanSeek() const override { return true; }
  int32_t SeekSet(int64_t offset) override {
    log.push_back("seek " + std::to_string(offset / kBlock));
    at = static_cast<uint64_t>(offset);
    return 0;
  }
  int32_t SeekCur(int64_t) override { return res::kNotSupported; }
  int32_t SeekEnd(int64_t) override { return res::kNotSupported; }
  int32_t Write(const void* data, uint64_t n) override {
    // Refuses the whole write when it would pass the end, so dest keeps its size and at does not
    // move.
    if (at + n > dest.size()) return res::kStreamShortWrite;
    std::memcpy(dest.data() + at, data, n);
    at += n;
    return 0;
  }
  int32_t Sync() override { return 0; }

  MemoryReader reader;
  std::string dest;
  std::vector<bool> blocks;
  yra::YraTrovexMchunkList mchunks;
  uint64_t size;
  uint64_t at = 0;
  uint64_t hashed = 0;
  int32_t suspendWith = 0;
  bool knowsSize = false;
  std::vector<std::string> log;
  yra::YraTrovexInstallSpeedHandler* handler = nullptr;  // asked by every TrySuspend
  std::atomic<int> pauses{0};
};

struct ProgressLog : yra::IYraTaskProgressListener {
  void TransferStarted(const yra::YraTaskProgressEx& p) override { started.push_back(p); }
  void TransferProgressed(const yra::YraTaskProgressEx& p) override { last = p, ++progressed; }
  void TransferEnded(const yra::YraTaskProgressEx& p) override { ended.push_back(p); }
  std::vector<yra::YraTaskProgressEx> started, ended;
  yra::YraTaskProgressEx last;
  int progressed = 0;
};

std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  // 131 * 65536 is a multiple of 256, so without the last term the blocks would be identical and a
  // block written to the wrong place would go unnoticed. i / 65536 shifts block 1 by 1, block 2 by
  // 2 and so on.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 65536) & 0xff);
  return s;
}

struct FlagCancel : yra::YraCancel {
  bool IsCanceled() const override { return on; }
  bool on = false;
};

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override { zovi_test::startEngine(); }
  int32_t run(FakeContext& c, uint16_t chunk = 5) {
    yra::YraBuffer buffer;
    // The entry names chunk 5 with locus 3 wanted, hence "done 5 3" in the logs. record belongs to
    // the fixture and keeps its values between calls, so a test with several runs clears it.
    return YraTrovexUT::TransferChunk(TejTrovexToDo{chunk, 3, 0}, cancel, buffer, c, record, progress);
  }
  FlagCancel cancel;
  yra::YraTaskProgressEx record;
  ProgressLog progress;
};

}  // namespace

TEST_F(Transfer, LanguageBits) {
  // Language n is bit 63 - n, counted from the top: language 1 is 2^62 = 0x4000000000000000.
  // Numbers outside 0 to 63 give 0 instead of a shift by an illegal amount.
  const std::pair<int, uint64_t> cases[] = {{0, 0x8000000000000000ull}, {63, 1}, {1, 0x4000000000000000ull},
                                            {64, 0}, {-1, 0}};
  for (auto [language, bit] : cases) {
    EXPECT_EQ(yra::YraUT::getLanguageBit(language), bit) << language;
    EXPECT_EQ(yra::YraTrovexUT::getLanguageBit(language), bit) << language;
  }
  EXPECT_EQ(yra::YraTrovexUT::getSystemLanguageBit(), yra::YraUT::getSystemLanguageBit());
}

TEST_F(Transfer, SecondBlockInstalledIsSkipped) {
  FakeContext c(pattern(4 * kBlock, 1), {{7, 1, 0, 4 * kBlock}});
  c.blocks[1] = true;
  ASSERT_EQ(run(c), 0);
  // The writer seeks where the run of blocks is broken: to 0 at the start and to 2 after the
  // skipped block, but not before block 3, which follows on. The flush comes before done, so the
  // marks are flushed before the chunk is reported as finished.
  const std::vector<std::string> want = {"hash 7", "seek 0", "mark 0", "seek 2", "mark 2", "mark 3", "flush", "done 5 3"};
  EXPECT_EQ(c.log, want);
  // Three of the four blocks count as transferred. The installed one is not in the sums, and one
  // progress record is sent per block copied.
  EXPECT_EQ(record.itemTransferred, 3 * kBlock);
  EXPECT_EQ(record.totalTransferred, 3 * kBlock);
  EXPECT_EQ(progress.progressed, 3);
  EXPECT_EQ(c.hashed, kBlock);  // only the block read on sequentially
  std::string src = pattern(4 * kBlock, 1);
  EXPECT_EQ(c.dest.substr(0, kBlock), src.substr(0, kBlock));
  EXPECT_EQ(c.dest.substr(2 * kBlock), src.substr(2 * kBlock));
  EXPECT_EQ(c.dest.substr(kBlock, kBlock), std::string(kBlock, '\0'));
}

TEST_F(Transfer, InstalledChunkCompletesWithoutReading) {
  FakeContext c(pattern(2 * kBlock, 2), {{1, 1, 0, kBlock}, {2, 1, kBlock, kBlock}});
  c.blocks.assign(2, true);
  ASSERT_EQ(run(c), 0);
  // No hash, seek or mark shows up for micro chunks whose blocks are all set, yet flush and done
  // still run, so a chunk that was complete beforehand is reported too.
  EXPECT_EQ(c.reader.reads, 0);
  EXPECT_EQ(c.log, (std::vector<std::string>{"flush", "done 5 3"}));
}

// Each row: the micro chunk, whether the context knows the package size, the source's
// bytes (shorter than the package to make a short read), the result and the reads made.
TEST_F(Transfer, RangeAndReadChecks) {
  struct Case {
    const char* name;
    YraTrovexMchunk m;
    bool knowsSize;
    size_t sourceCut;
    int32_t result;
  };
  // The package is three blocks and 100 bytes, 196708 in all. A micro chunk may end off a block
  // just at that point, and just when the context can tell the package size: kBlock + 100 from
  // block 2 on passes in one row and is refused in another.
  const uint64_t pkg = 3 * kBlock + 100;
  const Case cases[] = {
      {"offset off a block", {1, 1, kBlock + 4, kBlock}, true, 0, res::kNoAction},
      {"length off a block", {1, 1, kBlock, 100000}, false, 0, res::kNoAction},
      {"short end not at the package end", {1, 1, 0, kBlock + 100}, true, 0, res::kNoAction},
      {"short end, size unknown", {1, 1, 2 * kBlock, kBlock + 100}, false, 0, res::kNoAction},
      {"short final block of the package", {1, 1, 2 * kBlock, kBlock + 100}, true, 0, 0},
      {"source one byte short", {1, 1, 0, kBlock}, false, 3 * kBlock + 100 - 1, 0},
      {"block short by one", {1, 1, 2 * kBlock, kBlock}, false, 3 * kBlock - 1, res::kBlockShortRead},
      {"final block short by one", {1, 1, 2 * kBlock, kBlock + 100}, true, pkg - 1, res::kBlockShortRead},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string src = pattern(pkg, 3);
    // sourceCut is the number of bytes kept, 0 meaning the whole source. The fake takes its sizes
    // from the source it is given, so package size, destination and flags are then set again for
    // the full package.
    FakeContext c(k.sourceCut ? src.substr(0, k.sourceCut) : src, {k.m});
    c.size = pkg;
    c.dest.assign(pkg, '\0');
    c.blocks.assign(4, false);
    c.knowsSize = k.knowsSize;
    EXPECT_EQ(run(c), k.result);
    if (k.result == res::kNoAction) {
      // Ranges are checked before the first read, so a refused micro chunk costs no transfer.
      EXPECT_EQ(c.reader.reads, 0);
    }
    if (k.result == 0) {
      EXPECT_EQ(c.dest.substr(k.m.offset, k.m.length), src.substr(k.m.offset, k.m.length));
      EXPECT_EQ(record.totalTransferred, k.m.length);
    }
    // Cleared for the next row, which compares totalTransferred with its own length.
    record = {};
  }
}

TEST_F(Transfer, SuspensionCancellationAndSourceFailure) {
  {
    FakeContext c(pattern(2 * kBlock, 4), {{1, 1, 0, 2 * kBlock}});
    // TrySuspend answers before the first block, so its code ends the transfer at once and is
    // handed back. The flush still runs but done does not: marks are kept and the chunk stays
    // unfinished. Cancelling below behaves the same way with its own code.
    c.suspendWith = res::kActionRebuild;
    EXPECT_EQ(run(c), res::kActionRebuild);
    EXPECT_EQ(c.log, (std::vector<std::string>{"flush"}));
  }
  {
    FakeContext c(pattern(2 * kBlock, 4), {{1, 1, 0, 2 * kBlock}});
    cancel.on = true;
    EXPECT_EQ(run(c), res::kCanceled);
    EXPECT_EQ(c.log, (std::vector<std::string>{"flush"}));
    cancel.on = false;
  }
  {
    // A failing read keeps the blocks written before it marked and flushes nothing.
    FakeContext c(pattern(2 * kBlock, 4), {{1, 1, 0, kBlock}, {2, 1, kBlock, kBlock}});
    c.reader.failAfter = 1;
    c.reader.failWith = res::code(0x80020005);
    EXPECT_EQ(run(c), res::code(0x80020005));
    EXPECT_TRUE(c.blocks[0]);
    EXPECT_FALSE(c.blocks[1]);
    EXPECT_EQ(std::count(c.log.begin(), c.log.end(), "flush"), 0);
  }
}

TEST_F(Transfer, DoTrovexSetsTheWantedLocus) {
  YraTrovex state;
  yra::yravector<yra::YraTrovexChunk> chunks(2);
  for (uint16_t i = 0; i < 2; ++i) chunks[i].id = i, chunks[i].valid = true, chunks[i].language = 1;
  ASSERT_EQ(state.setChunkList(chunks), 0);
  ASSERT_EQ(state.assignChunkStatus(2u), 0);
  ASSERT_EQ(state.setLanguageMask(1), 0);
  // FakeContext gives the same micro chunk for both entries, so chunk 1 copies the block and chunk
  // 0 finds it installed. The fake's SetDone just logs, so the loci 2 and 3 seen below were put
  // into the state by DoTrovex. One start and one end are sent for the whole list.
  ASSERT_EQ(state.setTodoList({TejTrovexToDo{1, 2, 0}, TejTrovexToDo{0, 3, 0}}), 0);
  FakeContext c(pattern(kBlock, 5), {{1, 1, 0, kBlock}});
  ASSERT_EQ(YraTrovexUT::DoTrovex(state, cancel, c, progress), 0);
  EXPECT_EQ(state.getLocusValue(1), 2);
  EXPECT_EQ(state.getLocusValue(0), 3);
  ASSERT_EQ(progress.started.size(), 1u);
  EXPECT_EQ(progress.started[0].count, 1);
  ASSERT_EQ(progress.ended.size(), 1u);
  EXPECT_EQ(c.dest, pattern(kBlock, 5));
}

TEST_F(Transfer, MergeChunkStatus) {
  using L = yra::YraTrovexLocusList;
  struct Case {
    L app, patch;
    int32_t result;
    L out;
  };
  // The lower locus of each pair wins: 3 and 2 give 2, 0 and 3 give 0, and the patch's extra chunk
  // keeps its own 0. A patch with more chunks than the application is fine, one with fewer is
  // refused, except that an empty patch list leaves the application's loci as they are. An empty
  // application list is refused.
  const Case cases[] = {
      {{3, 0}, {2, 3, 0}, 0, {2, 0, 0}},
      {{3, 3, 3}, {0, 0}, res::kInvalidArgument, {}},
      {{}, {1}, res::kInvalidArgument, {}},
      {{2, 3}, {}, 0, {2, 3}},
  };
  for (const Case& k : cases) {
    L out;
    EXPECT_EQ(YraTrovexUT::MergeChunkStatus(k.app, k.patch, out), k.result);
    if (k.result == 0) {
      EXPECT_EQ(out, k.out);
    }
  }
}

TEST_F(Transfer, ScenarioIds) {
  YraTrovexChunkResolver table;
  ASSERT_EQ(parse(pw::buildTable(sampleTable()), &table), 0);
  uint16_t id = 0;
  // A number is taken as it stands and not checked against the table: 3 comes back though there
  // are two scenarios. The caller finds out when getScenario refuses the id.
  EXPECT_EQ(YraTrovexUT::GetScenarioId("3", table, id), 0);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(YraTrovexUT::GetScenarioId("", table, id), 0);
  EXPECT_EQ(id, 1);

  // Labelled scenarios are found by their label; a text that is no label is a number.
  pw::Table labelled = sampleTable();
  ASSERT_EQ(labelled.scenarios.size(), 2u);
  labelled.scenarioLabels = {"first", "second"};
  YraTrovexChunkResolver withLabels;
  ASSERT_EQ(parse(pw::buildTable(labelled), &withLabels), 0);
  struct Case {
    const char* text;
    uint16_t id;
  };
  const Case cases[] = {{"second", 1}, {"first", 0}, {"0", 0}, {"", 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    id = 99;
    EXPECT_EQ(YraTrovexUT::GetScenarioId(k.text, withLabels, id), 0);
    EXPECT_EQ(id, k.id);
  }
  EXPECT_EQ(withLabels.findScenarioIdByLabel("secon", id), res::kTrovexFailed);
  EXPECT_EQ(withLabels.findScenarioIdByLabel("", id), res::kTrovexFailed);
}

namespace {
class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.local(kBitmapDir));
    ASSERT_EQ(YraTrovexBitmap::Create(bitmapParam(16 * kBlock)), 0);
    ASSERT_EQ(bitmap.open(kBitmapPath.c_str()), 0);
    pw::Table t;
    t.chunks.resize(8);
    for (auto& c : t.chunks) c = {true, 0, 3, 0x1, {}};
    // Micro chunks 0 and 1 share block 1, which is also one of the two blocks marked below, so
    // counting it twice would change both the installed sum and the total.
    t.chunks[1].mchunks = {0, 1};  // blocks 0-1, and 1-2 overlapping
    t.chunks[2].mchunks = {2};     // blocks 4-5
    t.chunks[7].mchunks = {3};     // blocks 8-11
    t.mchunks = {{0, 2 * kBlock, 1}, {kBlock, 2 * kBlock, 1}, {4 * kBlock, 2 * kBlock, 1}, {8 * kBlock, 4 * kBlock, 1}};
    t.scenarios = {{1, 1, {1}}};
    ASSERT_EQ(parse(pw::buildTable(t), &table), 0);
    ASSERT_EQ(bitmap.enableBlock(kBlock, kBlock), 0);
    ASSERT_EQ(bitmap.enableBlock(8 * kBlock, kBlock), 0);
  }
  zovi_test::Root root;
  YraTrovexBitmap bitmap;
  YraTrovexChunkResolver table;
};
}  // namespace

TEST_F(Progress, SumsCountEachBlockOnce) {
  struct Case {
    yra::YraTrovexChunkIdList ids;
    yra::YraTrovexToDoList todo;
    bool restricted;
    uint64_t installed, total;
  };
  // Row 1 names chunk 1 twice, blocks 0 to 2, and gets 1 of 3 blocks. Row 2 adds blocks 4 to 5 and
  // 8 to 11, which makes 2 of 9. With a to-do list a chunk has to be in both lists to count, so
  // row 3 leaves chunk 2 out and gets 1 of 4, and row 4 has nothing in common and gets 0.
  const Case cases[] = {
      {{1, 1}, {}, false, kBlock, 3 * kBlock},
      {{1, 2, 7}, {}, false, 2 * kBlock, 9 * kBlock},
      {{2, 7}, {TejTrovexToDo{7, 3, 0}}, true, kBlock, 4 * kBlock},
      {{2}, {TejTrovexToDo{7, 3, 0}}, true, 0, 0},
  };
  for (const Case& k : cases) {
    uint64_t installed = 99, total = 99;
    const int32_t rc = k.restricted ? YraTrovexUT::ReflectProgress(k.ids, k.todo, table, bitmap, installed, total)
                                    : YraTrovexUT::ReflectProgress(k.ids, table, bitmap, installed, total);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(installed, k.installed);
    EXPECT_EQ(total, k.total);
  }
  yra::YraTrovexLocusList loci;
  EXPECT_EQ(YraTrovexUT::GenerateChunkStatusFromBitmap(bitmap, table, 1, loci), 0);
  ASSERT_EQ(loci.size(), 8u);
  for (int none : {0, 3, 4, 5, 6}) EXPECT_EQ(loci[none], 3) << none;  // no micro chunks: installed
  // Chunk 2 has no block installed and still gets 1, the same as chunks 1 and 7 with one block
  // each, so 1 says that a chunk is incomplete, not that part of it is there.
  for (int partly : {1, 2, 7}) EXPECT_EQ(loci[partly], 1) << partly;
}

// The handler pauses its whole pause on the host clock at every call, and not at all
// without one; a cancel ends a pause at once, and every later one.
TEST_F(Transfer, SpeedHandlerPausesASecondAtEveryCall) {
  host::clock::setManual(true);
  YraTrovex state;
  yra::YraTrovexInstallSpeedHandler unpaced(state);
  const uint64_t t0 = host::clock::monotonicUs();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(unpaced.TrySuspend(), 0);
  EXPECT_EQ(host::clock::monotonicUs(), t0);  // no time passed: nothing waited
  // The default is shared by the process and read when a handler is built, so it is raised for
  // this one object and put back right after.
  yra::YraTrovexInstallSpeedHandler::setDefaultPauseMs(yra::YraTrovexInstallSpeedHandler::kSystemPauseMs);
  yra::YraTrovexInstallSpeedHandler handler(state);
  yra::YraTrovexInstallSpeedHandler::setDefaultPauseMs(0);
  for (int call = 0; call < 3; ++call) {
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      // The third round goes through DoSuspend, which has to wait just as long as TrySuspend.
      EXPECT_EQ(call == 2 ? handler.DoSuspend() : handler.TrySuspend(), 0);
      done = true;
    });
    // The clock may move just when the waiter is known to sleep. Advanced earlier, the time would
    // pass before the pause began, and the thread would wait for a second that does not come.
    ASSERT_TRUE(host::clock::waitForSleepers(1));
    host::clock::advanceUs(999000);
    ASSERT_TRUE(host::clock::waitForSleepers(1));  // still waiting a millisecond short
    EXPECT_FALSE(done.load());
    host::clock::advanceUs(1000);
    waiter.join();
    EXPECT_TRUE(done.load());
  }
  // Three rounds of 999000 + 1000 microseconds.
  EXPECT_EQ(host::clock::monotonicUs(), t0 + 3000000);
  std::thread cancelled([&] { handler.TrySuspend(); });
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  handler.Cancel();
  cancelled.join();
  EXPECT_EQ(handler.TrySuspend(), 0);  // at once: the clock stands still
  EXPECT_EQ(host::clock::monotonicUs(), t0 + 3000000);
  host::clock::setManual(false);
}

// A transfer with a paced handler pauses a second before every micro chunk and before
// every block it walks (an installed one too): over three micro chunks of six blocks, one
// of them installed and one micro chunk wholly installed, eight seconds of the host clock.
TEST_F(Transfer, PacedTransferTakesASecondPerMicroChunkAndBlock) {
  host::clock::setManual(true);
  yra::YraTrovexInstallSpeedHandler::setDefaultPauseMs(yra::YraTrovexInstallSpeedHandler::kSystemPauseMs);
  yra::YraTrovexInstallSpeedHandler handler;
  yra::YraTrovexInstallSpeedHandler::setDefaultPauseMs(0);
  FakeContext c(pattern(6 * kBlock, 3), {{1, 1, 0, 2 * kBlock}, {2, 1, 2 * kBlock, 3 * kBlock}, {3, 1, 5 * kBlock, kBlock}});
  // Block 3 lies in a micro chunk that still has blocks to copy, so it is walked and costs a
  // pause. Block 5 is the whole of the third micro chunk, which is dropped after its own pause,
  // giving 3 + 2 + 3 = 8. Blocks 0, 1, 2 and 4 are copied, hence 4 blocks in the record.
  c.blocks[3] = c.blocks[5] = true;
  c.handler = &handler;
  const int pauses = 3 + 2 + 3;  // micro chunks, then the blocks walked
  const uint64_t t0 = host::clock::monotonicUs();
  std::atomic<bool> done{false};
  int32_t rc = 1;
  std::thread transfer([&] {
    rc = run(c);
    done = true;
  });
  for (int i = 0; i < pauses; ++i) {
    ASSERT_TRUE(host::clock::waitForSleepers(1)) << i;
    // Read while the transfer is known to sleep, so pause i + 1 has begun and the next one has
    // not.
    EXPECT_EQ(c.pauses.load(), i + 1);
    EXPECT_FALSE(done.load());
    host::clock::advanceUs(1000000);
  }
  // rc is a plain int written by the other thread, so it is read after the join.
  transfer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.pauses.load(), pauses);
  EXPECT_EQ(host::clock::monotonicUs() - t0, static_cast<uint64_t>(pauses) * 1000000u);
  EXPECT_EQ(record.totalTransferred, 4 * kBlock);
  EXPECT_EQ(c.log.back(), "done 5 3");
  host::clock::setManual(false);
}

// Handlers start with the pause the process sets at the engine's start, a second; those
// built before keep theirs.
TEST_F(Transfer, SpeedHandlersStartWithTheDefaultPause) {
  YraTrovex state;
  yra::YraTrovexInstallSpeedHandler before(state);
  yra::YraTrovexInstallSpeedHandler::setDefaultPauseMs(yra::YraTrovexInstallSpeedHandler::kSystemPauseMs);
  yra::YraTrovexInstallSpeedHandler after(state);
  yra::YraTrovexInstallSpeedHandler::setDefaultPauseMs(0);
  EXPECT_EQ(yra::YraTrovexInstallSpeedHandler::kSystemPauseMs, 1000u);
  EXPECT_EQ(before.pauseMs(), 0u);
  EXPECT_EQ(after.pauseMs(), 1000u);
  EXPECT_EQ(yra::YraTrovexInstallSpeedHandler().pauseMs(), 0u);
}

// ---- install time estimates ----

namespace {
// An estimator with fixed byte sums, to test the rate and the time rule alone.
struct SumsEta : yra::YraActTrovex::AbstractEtaCalculator {
  using AbstractEtaCalculator::AbstractEtaCalculator;
  int32_t GetTransferStatus(const yra::YraTrovexChunkIdList&, uint64_t&, uint64_t&) override { return 0; }
  int32_t GetTransferStatusInToDoList(const yra::YraTrovexChunkIdList&, uint64_t& installed, uint64_t& total) override {
    if (fail != 0) return fail;
    // The parameter hides the member of the same name, so the member needs this->.
    installed = this->installed;
    total = this->total;
    return 0;
  }
  uint64_t installed = 0, total = 0;
  int32_t fail = 0;
};

yra::YraTaskProgressEx transferred(uint64_t bytes) {
  yra::YraTaskProgressEx p;
  p.totalTransferred = bytes;
  return p;
}

class Estimate : public ::testing::Test {
 protected:
  void SetUp() override {
    zovi_test::startEngine();
    host::clock::setManual(true);
    // The clock starts at second 100, and at() sets absolute seconds, so the time passed in a test
    // is the difference from 100.
    host::clock::setRealtimeUs(100 * 1000000ll);
  }
  void TearDown() override { host::clock::setManual(false); }
  static void at(int64_t second) { host::clock::setRealtimeUs(second * 1000000ll); }
  ProgressLog forward;
};
}  // namespace

TEST_F(Estimate, RateAndTimeRule) {
  SumsEta eta(forward);
  int64_t seconds = 0;
  EXPECT_EQ(eta.CalculateEta({}, seconds), 0);
  // Before there is a rate the call succeeds with INT64_MAX, which stands for unknown.
  EXPECT_EQ(seconds, INT64_MAX);
  eta.TransferStarted(transferred(1000000));
  EXPECT_EQ(forward.started.size(), 1u);  // every record is passed on
  at(100);
  eta.TransferProgressed(transferred(5000000));  // same second: no rate
  EXPECT_EQ(eta.bytesPerSec(), 0u);
  at(104);
  eta.TransferProgressed(transferred(9000000));
  // The rate runs from the first sample, not from the previous one: (9,000,000 - 1,000,000) / (104
  // - 100) = 2,000,000 bytes a second. From the sample of 5,000,000 it would be half of that.
  EXPECT_EQ(eta.bytesPerSec(), 2000000u);
  EXPECT_EQ(forward.progressed, 2);
  at(105);
  eta.TransferProgressed(transferred(500));  // fewer bytes than the first sample: unchanged
  EXPECT_EQ(eta.bytesPerSec(), 2000000u);
  struct Case {
    uint64_t installed, total;
    int64_t seconds;
  };
  // The time is the bytes left divided by the rate, cut to whole seconds, plus one: 1,000,000 left
  // gives 0 + 1, 4,000,000 left gives 2 + 1, and one byte more is still 3. With nothing left, or
  // more installed than the total, it is 0.
  for (Case k : {Case{9000000, 10000000, 1}, Case{9000000, 13000000, 3}, Case{9000000, 13000001, 3},
                 Case{5, 5, 0}, Case{7, 5, 0}}) {
    eta.installed = k.installed;
    eta.total = k.total;
    EXPECT_EQ(eta.CalculateEta({}, seconds), 0);
    EXPECT_EQ(seconds, k.seconds) << k.total;
  }
  eta.fail = res::kTrovexBadChunkId;
  // The error of the sums is passed on, and seconds goes back to INT64_MAX, so the estimate before
  // it cannot be taken for a new one.
  EXPECT_EQ(eta.CalculateEta({}, seconds), res::kTrovexBadChunkId);
  EXPECT_EQ(seconds, INT64_MAX);
  eta.TransferEnded(transferred(9000000));
  EXPECT_EQ(forward.ended.size(), 1u);
}

TEST_F(Progress, EstimatorSumsOverTheBitmap) {
  YraTrovex state;
  yra::yravector<yra::YraTrovexChunk> chunks(table.chunks().begin(), table.chunks().end());
  ASSERT_EQ(state.setChunkList(chunks), 0);
  ASSERT_EQ(state.assignChunkStatus(8u), 0);
  ASSERT_EQ(state.setLanguageMask(1), 0);
  ASSERT_EQ(state.setTodoList({TejTrovexToDo{7, 3, 0}}), 0);
  ProgressLog forward;
  yra::YraActTrovex::Condition condition;
  yra::YraTrovexInstallSpeedHandler handler(state);
  MemoryReader reader("");
  yra::YraOutputStream writer;
  yra::YraActTrovex::ChunkStatus chunkStatus(1, 405);
  yra::YraActTrovex::MicroChunkStatus microChunkStatus(1, 406);
  yra::YraActTrovex::TrovexContext::Parts parts;
  // Parts holds plain pointers. The objects are declared before the context and the estimators, so
  // they are destroyed after them.
  parts.condition = &condition;
  parts.state = &state;
  parts.handler = &handler;
  parts.reader = &reader;
  parts.writer = &writer;
  parts.table = &table;
  parts.bitmap = &bitmap;
  parts.chunkStatus = &chunkStatus;
  parts.microChunkStatus = &microChunkStatus;
  yra::YraActTrovex::TrovexContext context(parts);
  yra::YraActTrovex::EtaCalculator eta(context, forward);
  uint64_t installed = 0, total = 0;
  // Chunks 2 and 7 have 2 + 4 blocks, one of them installed. The to-do list names chunk 7 alone,
  // so the second query drops chunk 2 and gives 1 of 4 blocks.
  EXPECT_EQ(eta.GetTransferStatus({2, 7}, installed, total), 0);
  EXPECT_EQ(installed, kBlock);
  EXPECT_EQ(total, 6 * kBlock);
  EXPECT_EQ(eta.GetTransferStatusInToDoList({2, 7}, installed, total), 0);
  EXPECT_EQ(installed, kBlock);
  EXPECT_EQ(total, 4 * kBlock);
  // The same context is given for both places, so the sums double to 2 of 12 blocks, which shows
  // that the two are added.
  yra::YraActTrovex::EtaWithPatchCalculator both(context, context, forward);
  EXPECT_EQ(both.GetTransferStatus({2, 7}, installed, total), 0);
  EXPECT_EQ(installed, 2 * kBlock);
  EXPECT_EQ(total, 12 * kBlock);
}

// ---- progressive-install task ----

namespace {
struct TaskListener : yra::IYraTaskTrovexListener, yra::IYraGameListener {
  // One letter per suspension event lets a test compare a whole sequence as one string, order
  // included.
  void TaskTrovexSuspended() override { log += "S"; }
  void TaskTrovexResumed() override { log += "R"; }
  void TaskTrovexReset() override { log += "X"; }
  void GameWillStart(const yra::yrastring& t) override { log += "start:" + std::string(t.c_str()) + ";"; }
  void GameStopped(const yra::yrastring& t) override { log += "stop:" + std::string(t.c_str()) + ";"; }
  std::string log;
};

class TrovexTask : public ::testing::Test {
 protected:
  void SetUp() override { zovi_test::startEngine(); }
  yra::YraTaskEventBroadcaster broadcaster;
};
}  // namespace

TEST_F(TrovexTask, ForwardsOnlyWithAnOpenState) {
  yra::YraTaskTrovex task(1, broadcaster);
  EXPECT_EQ(task.getType(), 3u);
  yra::YraTrovexLocusList loci;
  yra::YraTrovexToDoList todo;
  int64_t seconds = 0;
  uint64_t a = 0, b = 0;
  int speed = 0;
  uint32_t taken = 0;
  // A task can exist without a state, so callers of these operations have to expect this code and
  // not just argument errors.
  const int32_t none = res::kTrovexNoEstimator;
  EXPECT_EQ(task.getLocus({0}, loci), none);
  EXPECT_EQ(task.setTodoList({}), none);
  EXPECT_EQ(task.getTodoList(todo, 10), none);
  EXPECT_EQ(task.prefetch({0}, 3), none);
  EXPECT_EQ(task.getEta({0}, seconds), none);
  EXPECT_EQ(task.GetTransferStatus({0}, a, b), none);
  EXPECT_EQ(task.setInstallSpeed(1), none);
  EXPECT_EQ(task.getInstallSpeed(speed), none);
  EXPECT_EQ(task.setLanguageMask(1), none);
  EXPECT_EQ(task.getLanguageMask(a), none);
  EXPECT_EQ(task.snapshot("/tmp"), none);
  EXPECT_EQ(task.snapshotByFilename("/tmp/x"), none);
  EXPECT_EQ(task.RequestNextChunks(1, taken), none);
  EXPECT_EQ(task.requestNextChunk(), none);
  // Without a state the last mask is kept, not accumulated.
  EXPECT_EQ(task.addLanguageMask(0x1), none);
  EXPECT_EQ(task.addLanguageMask(0x4), none);
  EXPECT_EQ(task.getAppendedLanguageMask(), 0x4u);
  YraTrovex state;
  ASSERT_EQ(state.setLanguageMask(0x1), 0);
  task.setTrovex(&state);
  EXPECT_TRUE(task.hasTrovex());
  // With a state the new bit joins the mask it already has: 0x1 | 0x4 = 0x5.
  EXPECT_EQ(task.addLanguageMask(0x4), 0);
  EXPECT_EQ(state.getLanguageMask(), 0x5u);
  EXPECT_EQ(task.setInstallSpeed(2), 0);
  EXPECT_EQ(task.getInstallSpeed(speed), 0);
  EXPECT_EQ(speed, 2);
  // state is declared after task and so destroyed first; the pointer has to be cleared before
  // that.
  task.setTrovex(nullptr);
}

TEST_F(TrovexTask, ListenersGameEventsAndKinds) {
  yra::YraTaskTrovex task(2, broadcaster);
  TaskListener one, two;
  task.Suspend();  // nobody listens
  task.AddTaskTrovexListener(&one);
  // Adding the same listener twice registers it once, so its log gets one S and one R, not two.
  // The Suspend before the first registration leaves no trace in it.
  task.AddTaskTrovexListener(&one);
  task.AddTaskTrovexListener(&two);
  task.Suspend();
  task.Resume();
  // two leaves before the Reset and so misses the X, while one still gets it.
  task.RemoveTaskTrovexListener(&two);
  task.Reset();
  EXPECT_EQ(one.log, "SRX");
  EXPECT_EQ(two.log, "SR");
  EXPECT_FALSE(task.IsEqualTitleID(nullptr));
  // The title id comes from the store on restore; without it, no event reaches anyone.
  task.SetGameListener(&one);
  one.log.clear();
  task.GameWillStart("ABCD12345");
  EXPECT_EQ(one.log, "");
  for (int kind : {0, 5, -1}) {
    // A kind without an actor gives nullptr and not an error code, so callers have to test the
    // pointer.
    task.setTrovexType(kind);
    EXPECT_EQ(task.createNewActor(), nullptr) << kind;
  }
}
