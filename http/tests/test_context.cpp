/*
 * Creates an HTTP context with a template for a test and ends it again.
 */
#include "test_context.h"

#include <gtest/gtest.h>

#include "http/http.h"

namespace oxa::test {

void openContext(int32_t pool, uint32_t heapSize, int32_t* ctx, int32_t* tmpl) {
  *ctx = tejHttpInit(pool, 0, heapSize);
  // On failure this returns to the caller with *tmpl unwritten.
  ASSERT_GT(*ctx, 0);
  *tmpl = tejHttpCreateTemplate(*ctx, "oxa-test", TEJ_HTTP_VERSION_1_1, 0);
  ASSERT_GT(*tmpl, 0);
}

void endContext(int32_t ctx) {
  if (ctx > 0) {
    EXPECT_EQ(tejHttpTerm(ctx), 0);
  }
}

}  // namespace oxa::test
