// Imports arbitrary blocks into the authentication cache; a block that imports exports
// again and imports once more into an emptied cache.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http/http.h"

namespace {

int32_t context() {
  static const int32_t ctx = tejHttpInit(0, 0, 4 << 20);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t ctx = context();
  if (ctx <= 0 || size == 0) return 0;
  tejHttpAuthCacheFlush(ctx);
  tejHttpAuthCacheSetEntryMax(ctx, 8);
  if (tejHttpAuthCacheImport(ctx, data, size) == 0) {
    size_t need = 0;
    if (tejHttpAuthCacheExport(ctx, nullptr, 0, &need) != 0) abort();
    std::vector<uint8_t> again(need);
    if (tejHttpAuthCacheExport(ctx, again.data(), again.size(), nullptr) != 0) abort();
    tejHttpAuthCacheFlush(ctx);
    if (tejHttpAuthCacheImport(ctx, again.data(), again.size()) != 0) abort();
  }
  return 0;
}
