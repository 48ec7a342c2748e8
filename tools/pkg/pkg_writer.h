// Writers of the package formats the engine reads: chunk definition tables ("trvx") and
// synthetic packages (header, entry table, digests, table, image). Shared by oxa-pkg,
// the engine's tests and its fuzz seeds; header-only so each links nothing extra.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hash.h"

namespace pkgwriter {

inline void putLe(std::string& s, size_t at, uint64_t v, int width) {
  if (s.size() < at + static_cast<size_t>(width)) s.resize(at + static_cast<size_t>(width), '\0');
  for (int i = 0; i < width; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}
inline void putBe(std::string& s, size_t at, uint64_t v, int width) {
  if (s.size() < at + static_cast<size_t>(width)) s.resize(at + static_cast<size_t>(width), '\0');
  for (int i = 0; i < width; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (width - 1 - i)));
}

struct Chunk {
  bool valid = true;
  uint8_t layer = 0;
  int8_t reqLocus = 3;
  uint64_t language = 1;
  std::vector<uint16_t> mchunks;
};
struct Mchunk {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t imageNo = 1;
};
struct Scenario {
  uint8_t type = 0;
  uint16_t initial = 1;
  std::vector<uint16_t> chunkIds;
};
struct Table {
  std::vector<Chunk> chunks;
  std::vector<Mchunk> mchunks;
  std::vector<Scenario> scenarios;
  std::vector<Mchunk> inner;  // a nested table when not empty
  uint16_t defaultScenario = 0;
  uint16_t chunkLabelBytes = 16;
  uint16_t scenarioLabelBytes = 16;
  // Labels of the first scenarios, by scenario id (NUL-terminated in the label section;
  // an empty or missing one is the empty label).
  std::vector<std::string> scenarioLabels;
};

// Section (offset, size) pairs start here in the header.
inline constexpr size_t kSectionTable = 0xC0;

inline void putMchunk(std::string& s, size_t at, const Mchunk& m) {
  putLe(s, at, m.offset & 0xFFFFFFFFu, 4);
  putLe(s, at + 4, (m.offset >> 32 & 0xFFFFu) | static_cast<uint64_t>((m.imageNo - 1) & 0xF) << 28, 4);
  putLe(s, at + 8, m.length & 0xFFFFFFFFu, 4);
  putLe(s, at + 12, m.length >> 32 & 0xFFFFu, 4);
}

// The table bytes: header, then the eight sections one after the other in pair order.
inline std::string buildTable(const Table& t) {
  std::string s(256, '\0');
  s.replace(0, 4, "trvx");
  putLe(s, 0x0A, t.chunks.size(), 2);
  putLe(s, 0x0C, t.mchunks.size(), 2);
  putLe(s, 0x0E, t.scenarios.size(), 2);
  putLe(s, 0x14, t.defaultScenario, 2);
  putLe(s, 0x16, t.inner.empty() ? 0 : 1, 2);
  std::string sec[8];
  for (const Chunk& c : t.chunks) {
    std::string e(32, '\0');
    if (c.valid) {
      e[0] = static_cast<char>(0x80);
      e[1] = static_cast<char>(c.layer & 0xF);
      e[2] = static_cast<char>(c.reqLocus);
      putLe(e, 0x0E, c.mchunks.size(), 2);
      putLe(e, 0x10, c.language, 8);
      putLe(e, 0x18, sec[1].size(), 4);
      for (uint16_t id : c.mchunks) putLe(sec[1], sec[1].size(), id, 2);
    }
    sec[0] += e;
  }
  sec[2].assign(t.chunkLabelBytes, '\0');
  for (const Mchunk& m : t.mchunks) putMchunk(sec[3], sec[3].size(), m);
  sec[6].assign(1, '\0');  // offset 0: the empty label of the scenarios without one
  for (size_t k = 0; k < t.scenarios.size(); ++k) {
    const Scenario& sc = t.scenarios[k];
    std::string e(32, '\0');
    e[0] = static_cast<char>(sc.type);
    putLe(e, 0x14, sc.initial, 2);
    putLe(e, 0x16, sc.chunkIds.size(), 2);
    putLe(e, 0x18, sec[5].size(), 4);
    for (uint16_t id : sc.chunkIds) putLe(sec[5], sec[5].size(), id, 2);
    if (k < t.scenarioLabels.size() && !t.scenarioLabels[k].empty()) {
      putLe(e, 0x1C, sec[6].size(), 4);
      sec[6] += t.scenarioLabels[k];
      sec[6] += '\0';
    }
    sec[4] += e;
  }
  if (sec[6].size() < t.scenarioLabelBytes) sec[6].resize(t.scenarioLabelBytes, '\0');
  for (const Mchunk& m : t.inner) putMchunk(sec[7], sec[7].size(), m);
  for (int i = 0; i < 8; ++i) {
    putLe(s, kSectionTable + 8 * static_cast<size_t>(i), s.size(), 4);
    putLe(s, kSectionTable + 8 * static_cast<size_t>(i) + 4, sec[i].size(), 4);
    s += sec[i];
  }
  putLe(s, 0x10, s.size(), 4);
  return s;
}

// A table dividing an image of imageSize bytes into n chunks of one micro chunk each
// (the last takes the rest), with scenarios that each list every chunk, scenario k
// starting at chunk k.
inline Table evenTable(uint64_t imageSize, uint32_t n, uint32_t scenarios) {
  Table t;
  const uint64_t step = imageSize / n;
  for (uint32_t i = 0; i < n; ++i) {
    Chunk c;
    c.mchunks.push_back(static_cast<uint16_t>(i));
    t.chunks.push_back(c);
    Mchunk m;
    m.offset = step * i;
    m.length = i + 1 == n ? imageSize - m.offset : step;
    t.mchunks.push_back(m);
  }
  for (uint32_t k = 0; k < scenarios; ++k) {
    Scenario sc;
    sc.type = static_cast<uint8_t>(k);
    sc.initial = 1;
    for (uint32_t i = 0; i < n; ++i) sc.chunkIds.push_back(static_cast<uint16_t>((i + k) % n));
    t.scenarios.push_back(sc);
  }
  return t;
}

// ---- synthetic packages ----

struct Package {
  std::string contentId = "AA0000-HOGE90000_00-TROVEXDUMMY00000";
  uint32_t contentType = 0x1A;
  bool kind2 = false;  // content flags bit 30: the table also as entry 0x1008
  uint64_t imageSize = 1 << 20;
  std::string table;      // the chunk definition table (entry 0x1001)
  std::string patchInfo;  // entry 0x80 when not empty
};

// Where the parts of a package lie.
struct Layout {
  uint64_t imageOffset = 0;
  uint64_t packageSize = 0;
  uint32_t entries = 0;
};

inline constexpr size_t kEntryTable = 0x1000;
inline constexpr size_t kDigestTable = 0x1400;
inline constexpr size_t kTableData = 0x2000;
inline constexpr uint64_t kImageAlign = 0x10000;

inline std::string sha256(const std::string& bytes) {
  uint8_t d[32];
  tejSha256Digest(bytes.data(), bytes.size(), d);
  return std::string(reinterpret_cast<const char*>(d), 32);
}

// The image byte at a position: deterministic, and different for every 64 KiB block.
inline uint8_t imageByte(uint64_t at) {
  const uint64_t x = (at >> 16) * 0x9E3779B97F4A7C15ull ^ (at & 0xFFFF) * 0xBF58476D1CE4E5B9ull;
  return static_cast<uint8_t>(x >> 56);
}

inline void fillImage(uint64_t at, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = imageByte(at + i);
}

// Everything before the image: header, entry table, digests, chunk table, patch
// information. The package digest (0xFE0) is left zero for the caller to set.
inline std::string buildHead(const Package& p, Layout& layout) {
  struct Entry {
    uint32_t id;
    std::string data;
  };
  std::vector<Entry> entries = {{0x0001, ""}, {0x1001, p.table}};
  if (p.kind2) entries.push_back({0x1008, p.table});
  if (!p.patchInfo.empty()) entries.push_back({0x80, p.patchInfo});
  std::string s(kTableData, '\0');
  std::vector<uint64_t> offsets(entries.size());
  for (size_t i = 1; i < entries.size(); ++i) {
    offsets[i] = s.size();
    s += entries[i].data;
    s.resize((s.size() + 15) / 16 * 16, '\0');
  }
  std::string digests;
  for (size_t i = 1; i < entries.size(); ++i) digests += sha256(entries[i].data);
  entries[0].data = sha256(digests) + digests;  // the first entry's own digest first
  offsets[0] = kDigestTable;
  s.replace(kDigestTable, entries[0].data.size(), entries[0].data);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t e = kEntryTable + 32 * i;
    putBe(s, e, entries[i].id, 4);
    putBe(s, e + 0x0C, 0, 4);
    putBe(s, e + 0x10, offsets[i], 4);
    putBe(s, e + 0x14, entries[i].data.size(), 4);
  }
  layout.entries = static_cast<uint32_t>(entries.size());
  layout.imageOffset = (s.size() + kImageAlign - 1) / kImageAlign * kImageAlign;
  layout.packageSize = layout.imageOffset + p.imageSize;
  s.resize(layout.imageOffset, '\0');
  s[0] = 0x7F;
  s.replace(1, 3, "CNT");
  s[4] = static_cast<char>(0x80);
  putBe(s, 0x10, entries.size(), 4);
  putBe(s, 0x18, kEntryTable, 4);
  putBe(s, 0x1C, 0, 4);
  putBe(s, 0x20, kEntryTable, 8);
  putBe(s, 0x28, layout.packageSize - kEntryTable, 8);
  std::string id = p.contentId.substr(0, 48);
  s.replace(0x40, id.size(), id);
  putBe(s, 0x70, 15, 4);
  putBe(s, 0x74, p.contentType, 4);
  putBe(s, 0x78, p.kind2 ? 1u << 30 : 0, 4);
  putBe(s, 0x400, 1, 4);
  putBe(s, 0x404, 1, 4);
  putBe(s, 0x410, layout.imageOffset, 8);
  putBe(s, 0x418, p.imageSize, 8);
  putBe(s, 0x420, layout.imageOffset, 8);
  putBe(s, 0x428, p.imageSize, 8);
  putBe(s, 0x430, layout.packageSize, 8);
  return s;
}

// A whole package in memory (tests): head, image, package digest over the image.
inline std::string buildPackage(const Package& p, Layout* layoutOut = nullptr) {
  Layout layout;
  std::string s = buildHead(p, layout);
  const size_t head = s.size();
  s.resize(head + p.imageSize);
  fillImage(0, reinterpret_cast<uint8_t*>(&s[head]), p.imageSize);
  s.replace(0xFE0, 32, sha256(s.substr(head)));
  if (layoutOut != nullptr) *layoutOut = layout;
  return s;
}

inline bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The same package written to a file a megabyte at a time (oxa-pkg, benchmarks): false
// when the file cannot be created or written.
inline bool writePackageFile(const char* path, const Package& p, Layout* layoutOut = nullptr) {
  Layout layout;
  const std::string head = buildHead(p, layout);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, head.data(), head.size());
  TejSha256Context sha;
  tejSha256BlockInit(&sha);
  std::vector<uint8_t> block(1 << 20);
  for (uint64_t at = 0; ok && at < p.imageSize; at += block.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), p.imageSize - at));
    fillImage(at, block.data(), n);
    tejSha256BlockUpdate(&sha, block.data(), n);
    ok = writeAll(fd, block.data(), n);
  }
  uint8_t digest[32];
  tejSha256BlockResult(&sha, digest);
  ok = ok && ::pwrite(fd, digest, sizeof digest, 0xFE0) == static_cast<ssize_t>(sizeof digest);
  ok = ::close(fd) == 0 && ok;
  if (ok && layoutOut != nullptr) *layoutOut = layout;
  return ok;
}

}  // namespace pkgwriter
