// Fuzz target of the JSON event parser: the input after its first two bytes is parsed
// whole and again in pieces whose sizes come from those two bytes; both runs must give
// the same events and result. The document parser and builder run on it as well.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "json_any_name_def.h"
#include "qzext/json_parser.h"

namespace {

int record(JsonParseInfo*, int event, unsigned depth, unsigned index, const char* name, const JsonValueElm* value,
           int arrayIndex, void* user) {
  auto* out = static_cast<std::string*>(user);
  *out += std::to_string(event) + ' ' + std::to_string(depth) + ' ' + std::to_string(index) + ' ' +
          std::to_string(arrayIndex);
  if (name != nullptr) *out += name;
  if (value != nullptr) *out += std::to_string(value->type) + value->text;
  *out += '\n';
  return 0;
}

void* fuzzMalloc(size_t n, void*) { return malloc(n); }
void* fuzzRealloc(void* p, size_t n, void*) { return realloc(p, n); }
void fuzzFree(void* p, void*) { free(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = data[0] | data[1] << 8;
  const char* text = reinterpret_cast<const char*>(data + 2);
  int length = static_cast<int>(size - 2);

  std::string whole, pieces;
  JsonParseInfo a, b;
  tejQzJsonParse2Init(&a, qztest::anyNameDef(), record, &whole);
  int ra = tejQzJsonParse2(&a, text, length);
  tejQzJsonParse2Init(&b, qztest::anyNameDef(), record, &pieces);
  int rb = 0;
  for (int off = 0; off < length && rb == 0;) {
    seed = seed * 1103515245u + 12345u;
    int n = 1 + static_cast<int>((seed >> 16) % 17);
    if (n > length - off) n = length - off;
    rb = tejQzJsonParse2(&b, text + off, n);
    off += n;
  }
  if (ra != rb || (ra == 0 && whole != pieces)) abort();

  TejQzAllocator alloc{fuzzMalloc, fuzzRealloc, fuzzFree, nullptr};
  tej::qz::JsonDocParser doc(&alloc, qztest::anyNameDef());
  if (doc.Parse(text, static_cast<unsigned>(length)) == 0) {
    tej::qz::JsonValue* root = nullptr;
    if (doc.GetResult(&root) == 0) {
      tej::qz::JsonDocBuilder builder(root);
      unsigned need = builder.BuildBufSize();
      std::string out(need, '\0');
      if (builder.Build(out.data(), need, nullptr) != 0) abort();
      delete root;
    }
  }
  return 0;
}
