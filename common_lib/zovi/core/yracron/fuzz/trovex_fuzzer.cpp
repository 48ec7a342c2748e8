// Progressive-install inputs over arbitrary bytes: the chunk definition table parser and
// every query on what it accepted, and the chunk bitmap file reader (a file and its
// second copy). Every result must be a code, never a crash, a hang or a read past the
// bytes given.
//
// and the package header reader (content information, entries, patch digests).
//
// Input: byte 0 selects the target (bits 0-1: 0 chunk table, 1 bitmap file, 2 package
// header); the rest is the target's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/path.h"
#include "scratch_folder.h"
#include "yra/yra_heap.h"
#include "yra/yra_pkg_info.h"
#include "yra/yra_trovex_bitmap.h"
#include "yra/yra_trovex_chunk.h"

namespace {

void chunkTable(const uint8_t* data, size_t size) {
  // An exact-size copy, so reads past the length are caught.
  std::vector<uint8_t> bytes(data, data + size);
  yra::YraTrovexChunkResolver r;
  if (r.initialize(bytes.data(), bytes.size()) != 0) return;
  for (uint32_t c = 0; c <= r.getChunkCount(); ++c) {
    yra::YraTrovexChunk chunk;
    r.getChunkInfo(static_cast<uint16_t>(c), chunk);
    yra::yravector<yra::YraTrovexMchunk> list;
    r.getMchunkList(static_cast<uint16_t>(c), list);
    r.getInnerMchunkList(static_cast<uint16_t>(c), list);
  }
  for (uint32_t s = 0; s <= r.getScenarioCount(); ++s) {
    yra::YraTrovexToDoList todo;
    r.getScenario(todo, static_cast<uint16_t>(s));
    r.getScenarioForIniChunks(todo, static_cast<uint16_t>(s));
  }
  uint64_t start = 0, length = 0, image = 0;
  r.GetRangeOfLayer(0, start, length);
  r.GetRangeOfLayer(1, start, length);
  r.getInnerPfsImageSize(1, image);
  r.validityCheck(1ull << 40);
}

void bitmapFile(const uint8_t* data, size_t size) {
  const std::string& dir = fuzzscratch::folder("trovex");
  // The file system path below the host root.
  fuzzscratch::putFile(dir + "/pfs.tbm", data, size);
  fuzzscratch::putFile(dir + "/pfs.tbm.backup", data, size / 2);
  const std::string systemPath = "/pfs.tbm";
  yra::YraTrovexBitmap b;
  if (b.open(systemPath.c_str()) == 0) {
    uint64_t n = 0;
    b.GetBits(n);
    b.enableBlock(0, 65536);
    b.IsBlockEnabled(0, 65536 * 2);
  }
  yra::YraTrovexBdCopyBitmap bd;
  if (bd.Open(systemPath.c_str()) == 0) bd.AreAllBitsOnes();
}

void packageHeader(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  yra::YraPkgInformation info;
  yra::YraQzResolver::getPkgInfo(bytes.data(), bytes.size(), info);
  TejQzDrmContentInfo content;
  tejQzDrmContentGetPatchInfo(&content, bytes.data(), static_cast<uint32_t>(bytes.size()));
  TejQzDrmEntryInfo entry;
  for (int i = 0; i < 4; ++i) subcontainer::get_entry_info(&entry, i, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The scratch root also starts the engine heap.
  static const std::string& dir = fuzzscratch::folder("trovex");
  (void)dir;
  if (size < 1 || size > 70000) return 0;
  switch (data[0] & 3) {
    case 0:
      chunkTable(data + 1, size - 1);
      break;
    case 1:
      bitmapFile(data + 1, size - 1);
      break;
    case 2:
      packageHeader(data + 1, size - 1);
      break;
    default:
      break;
  }
  return 0;
}
