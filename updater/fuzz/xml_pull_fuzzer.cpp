// Fuzz target: the incremental XML reader on random input, whole and cut into pieces whose
// sizes come from the input; both must give the same events. The character conversions
// run on the same bytes, and escaping then unescaping must give the text back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "updater/xml_pull.h"
#include "../tests/xml_pull_shape.h"

namespace {

using xml_pull_shape::kDefinition;

int32_t record(TejQzXmlParseContext*, int32_t event, uint32_t level, uint32_t index, const char* t1,
               const char* t2, void* user) {
  auto* out = static_cast<std::string*>(user);
  out->append(std::to_string(event)).push_back(static_cast<char>('0' + level));
  out->append(std::to_string(index)).push_back(':');
  if (t1 != nullptr) {
    if (std::strlen(t1) > 255) __builtin_trap();
    out->append(t1);
  }
  out->push_back('=');
  if (t2 != nullptr) {
    if (std::strlen(t2) > 255) __builtin_trap();
    out->append(t2);
  }
  out->push_back('\n');
  // Stop once in a while on a value that depends on the input, to reach the stop path.
  return out->size() > 4000 ? -1 : 0;
}

std::string parse(const uint8_t* data, size_t size, uint8_t pieceSeed, int32_t* rc) {
  std::string events;
  TejQzXmlParseContext ctx;
  tejQzXmlParseInit(&ctx, &kDefinition, record, &events);
  size_t pos = 0;
  uint32_t seed = pieceSeed;
  *rc = 0;
  while (pos < size) {
    size_t n = size - pos;
    if (pieceSeed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (seed >> 16) % 9);
    }
    int32_t r = tejQzXmlParse(&ctx, reinterpret_cast<const char*>(data + pos), static_cast<int64_t>(n));
    if (r != 0) {
      *rc = r;
      break;
    }
    pos += n;
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t seed = data[0] == 0 ? 1 : data[0];
  int32_t wholeRc = 0, piecesRc = 0;
  std::string whole = parse(data + 1, size - 1, 0, &wholeRc);
  std::string pieces = parse(data + 1, size - 1, seed, &piecesRc);
  if (whole != pieces || wholeRc != piecesRc) __builtin_trap();

  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t len = size - 1;
  if (len == 0) return 0;
  size_t n = 0, used = 0;
  char one[8];
  tejQzUtilXmlGetOneChar(one, sizeof one, text, len, &n, &used);
  size_t escLen = 0;
  if (tejQzUtilXmlEscape(nullptr, 0, text, len, &escLen) == 0) {
    std::vector<char> esc(escLen);
    if (tejQzUtilXmlEscape(esc.data(), esc.size(), text, len, nullptr) != 0) __builtin_trap();
    std::vector<char> back(len + 1);
    size_t backLen = 0;
    if (tejQzUtilXmlUnescape(back.data(), back.size(), esc.data(), escLen - 1, &backLen) != 0) __builtin_trap();
    if (backLen != len + 1 || std::memcmp(back.data(), text, len) != 0) __builtin_trap();
  }
  std::vector<char> un(len + 1);
  if (tejQzUtilXmlUnescape(un.data(), un.size(), text, len, &n) != 0) __builtin_trap();
  return 0;
}
