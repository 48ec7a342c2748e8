// Imports arbitrary blocks into the authentication cache; a block that imports exports
// again and imports once more into an emptied cache.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_context.h"
#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t ctx = oxa::http::fuzz::sharedContext();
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
