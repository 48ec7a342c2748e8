// Parser fuzz target. Every input is parsed from memory and through a byte-at-a-time
// provider; both must give the same result and the same value. A parsed value is written,
// read back and written again, and must give the same text. A third parse runs over a
// small heap and must end in success or out-of-memory with the target cleared, without
// leaking.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json/json.h"

namespace {

class FuzzAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override {
    if (limit != 0 && used + size > limit) return nullptr;
    auto* p = static_cast<uint64_t*>(std::malloc(size + 16));
    if (p == nullptr) return nullptr;
    p[0] = size;
    used += size;
    ++live;
    return p + 2;
  }
  void deallocate(void* ptr, void*) override {
    if (ptr == nullptr) return;
    auto* p = static_cast<uint64_t*>(ptr) - 2;
    used -= p[0];
    --live;
    std::free(p);
  }
  uint64_t limit = 0;
  uint64_t used = 0;
  uint64_t live = 0;
};

struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
};

int provide(int& ch, void* user) {
  auto* c = static_cast<Cursor*>(user);
  if (c->p < c->end) ch = *c->p++;
  return 0;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "parse fuzzer: %s\n", what);
    std::abort();
  }
}

FuzzAllocator g_alloc;

void setUp() {
  static tej::Json::Initializer init;
  static bool done = false;
  if (done) return;
  tej::Json::InitParameter param;
  param.allocator = &g_alloc;
  param.fileBufferSize = 512;
  check(init.initialize(&param) == 0, "initialize");
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tej::Json;
  setUp();
  if (size > 1u << 20) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  uint64_t liveBefore = g_alloc.live;
  {
    Value fromMemory;
    int r1 = Parser::parse(fromMemory, text, static_cast<uint32_t>(size));
    Value fromStream;
    Cursor cursor{data, data + size};
    int r2 = Parser::parse(fromStream, &provide, &cursor);
    check(r1 == r2, "memory and stream results differ");
    check(r1 == 0 || r1 == kErrorSyntax, "unexpected result");
    String a;
    String b;
    fromMemory.serialize(a);
    fromStream.serialize(b);
    check(a == b, "memory and stream values differ");
    if (r1 == 0) {
      Value again;
      check(Parser::parse(again, a.data(), static_cast<uint32_t>(a.size())) == 0, "written text does not parse");
      String c;
      again.serialize(c);
      check(a == c, "written text does not read back the same");
    }
  }
  {
    g_alloc.limit = g_alloc.used + 2048 + (size & 0x3FFF);
    Value small;
    int r = Parser::parse(small, text, static_cast<uint32_t>(size));
    g_alloc.limit = 0;
    check(r == 0 || r == kErrorSyntax || r == kErrorNoMemory, "unexpected result on a small heap");
    if (r == kErrorNoMemory) check(small.getType() == kValueTypeNull, "target not cleared");
  }
  check(g_alloc.live == liveBefore, "allocations leaked");
  return 0;
}
