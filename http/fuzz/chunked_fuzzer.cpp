// Feeds arbitrary bytes to the chunked-body decoder, with a varying read size, and
// checks that it never delivers more than asked and stops at its last chunk.
#include <cstdint>
#include <cstdlib>

#include "fuzz_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxa::http;
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 64;
  fuzz::BufferedRequest req(data + 1, size - 1, 0);
  Request* r = req.request();
  r->state = kReqBody;
  r->chunked = 1;
  uint8_t out[64];
  size_t total = 0;
  for (int i = 0; i < 100000; ++i) {
    bool done = false;
    const int32_t n = _tejHttpChunkDecodeRecv(r, out, step, 0, &done, nullptr);
    if (n < 0) break;
    if (static_cast<size_t>(n) > step) abort();
    total += static_cast<size_t>(n);
    if (total > size) abort();
    if (done || n == 0) break;
  }
  return 0;
}
