// Fuzz target: the title-update version-file reader on random input. The first byte picks
// the piece size; the document is read whole and in pieces, and both must give the same
// result code, result record and package list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "game_update_reader.h"
#include "updater/game_update.h"

namespace {

std::string readAll(const char* data, size_t size, size_t piece) {
  TejGameUpdateInitParamInternal p{};
  p.allocFunc = std::malloc;
  p.freeFunc = std::free;
  std::memcpy(p.titleId, "ABCD12345_00", 12);
  std::memcpy(p.appVersion, "01.01", 5);
  std::strcpy(p.contentId, "UP0001-ABCD12345_00-0000000000000001");
  p.systemVersion = 0x05000000;
  TejGameUpdateHandleInternal h{};
  if (GameUpdateReaderOpen(&p, 5, &h) != 0) __builtin_trap();
  int32_t r = 0;
  for (size_t at = 0; at < size && r == 0; at += piece) {
    r = GameUpdateReaderFeed(&h, data + at, size - at < piece ? size - at : piece);
  }
  TejGameUpdateResultInternal out{};
  if (r == 0) r = GameUpdateReaderFinish(&h, &out);
  // Appended field by field: g++ 12 warns (wrongly) about a literal prepended to a string.
  std::string s = std::to_string(r);
  for (const std::string& field :
       {std::to_string(out.status), std::string(out.latestVersion, strnlen(out.latestVersion, sizeof out.latestVersion)),
        std::to_string(out.requiredSystemVersion), std::string(out.tagName, strnlen(out.tagName, sizeof out.tagName)),
        std::string(out.titleName, strnlen(out.titleName, sizeof out.titleName)),
        std::string(out.changeInfoUrl, strnlen(out.changeInfoUrl, sizeof out.changeInfoUrl)),
        std::to_string(out.packageCount), std::to_string(out.flags)}) {
    s += '|';
    s += field;
  }
  if (r == 0) {
    for (int32_t i = 0;; ++i) {
      TejGameUpdatePkgInfo info{};
      if (tejGameUpdateGetPkgInfoInternal(&h, i, &info) != 0) break;
      if (out.status == kTejGameUpdateStatusAvailable && uint32_t(i) >= out.packageCount) __builtin_trap();
      s += '|';
      s += std::to_string(info.size);
      s += '/';
      s += std::to_string(info.type);
      s += '/';
      s.append(info.manifestUrl, strnlen(info.manifestUrl, sizeof info.manifestUrl));
      s += '/';
      s.append(reinterpret_cast<const char*>(info.digest), sizeof info.digest);
    }
  }
  if (tejGameUpdateTermInternal(&h) != 0 || h.context != nullptr) __builtin_trap();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  const char* doc = reinterpret_cast<const char*>(data + 1);
  if (readAll(doc, size - 1, size) != readAll(doc, size - 1, piece)) __builtin_trap();
  return 0;
}
