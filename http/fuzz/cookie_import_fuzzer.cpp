// Imports arbitrary export blocks into the cookie store. Half of the inputs are sealed
// with their own correct digest first, so the item reader behind the digest check is
// reached too; every record must stay within the block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_context.h"
#include "http/http.h"
#include "platform/hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t ctx = oxa::http::fuzz::sharedContext();
  if (ctx <= 0 || size < 1) return 0;
  std::vector<uint8_t> block(data + 1, data + size);
  if ((data[0] & 1) != 0) {
    // Seal: header with the body length and its digest.
    std::vector<uint8_t> sealed(20 + block.size());
    const uint32_t n = static_cast<uint32_t>(block.size());
    for (int i = 0; i < 4; ++i) sealed[i] = static_cast<uint8_t>(n >> (8 * i));
    tejMd5Digest(block.data(), block.size(), sealed.data() + 4);
    if (!block.empty()) std::memcpy(sealed.data() + 20, block.data(), block.size());
    block.swap(sealed);
  }
  if (block.empty()) return 0;
  tejHttpCookieImport(ctx, block.data(), block.size());
  // Whatever was loaded exports again and imports into the same state.
  size_t need = 0;
  if (tejHttpCookieExport(ctx, nullptr, 0, &need) != 0) abort();
  std::vector<uint8_t> again(need);
  size_t got = 0;
  if (tejHttpCookieExport(ctx, again.data(), again.size(), &got) != 0 || got != need) abort();
  if (tejHttpCookieImport(ctx, again.data(), again.size()) != 0) abort();
  tejHttpCookieFlush(ctx);
  return 0;
}
