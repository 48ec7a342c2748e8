// The HTTP context the client tests start: kept apart from the peers, which the
// benchmarks link without GoogleTest.
#pragma once

#include <cstdint>

namespace oxa::test {

// An HTTP context on pool (no TLS context) with one template, "oxa-test" speaking
// HTTP/1.1, as the client tests start them; a test failure when either cannot be made.
void openContext(int32_t pool, uint32_t heapSize, int32_t* ctx, int32_t* tmpl);
// Ends a context that openContext made; nothing when ctx is 0 or less.
void endContext(int32_t ctx);

}  // namespace oxa::test
