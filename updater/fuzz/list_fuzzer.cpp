// Fuzz target: the update-list reader over random input cut into pieces whose sizes
// come from the input, for a region text chosen by the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "updater/update_list_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tej::Updater::Checker;
  if (size < 2) return 0;
  static const char* const kRegions[] = {"jp", "us", "257", "eu"};
  const std::string region = kRegions[data[0] & 3];
  uint32_t state = data[1] * 2654435761u + 1;
  data += 2;
  size -= 2;

  SystemXub system;
  SystemExXub systemEx;
  RecoveryXub recovery;
  ForceUpdate force;
  UpdateListParser parser;
  if (parser.Initialize(&system, &systemEx, &recovery, &force, region) != 0) return 0;
  size_t pos = 0;
  do {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % 600;
    if (n > size - pos) n = size - pos;
    std::vector<char> piece(data + pos, data + pos + n);  // exact-size copy: overreads show
    pos += n;
    if (parser.Parser(piece.data(), uint32_t(n), pos == size) != 0) break;
  } while (pos < size);
  parser.Finalize();
  // Whatever was stored stays within its bounds.
  for (const BaseXub* x : {static_cast<const BaseXub*>(&system), static_cast<const BaseXub*>(&systemEx),
                           static_cast<const BaseXub*>(&recovery)}) {
    for (const UpdateData& e : x->entries()) {
      std::string url;
      if (e.GetUrl(&url) != 0 || url.size() > kXubTextSize) __builtin_trap();
    }
  }
  return 0;
}
