// Result codes of the SFMT random number generator (facility 0x8049).
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_SFMT_RESULTS(X) \
  /* A required pointer is null. */ \
  X(TEJ_SFMT_ERROR_INVALID_POINTER, 0x80490700, INVALID_POINTER) \
  /* An array fill the generator cannot serve: the count is not a multiple of the block */ \
  /* granularity or below one block, or the state has unused numbers left. */ \
  X(TEJ_SFMT_ERROR_INVALID_ARRAY, 0x80490701, INVALID_ARRAY)

TEJ_SFMT_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of the kernel layer, digest, registry, clock, random generator and user service codes ("EPERM"), or nullptr when it has none.
const char* platform(int32_t code);
}  // namespace oxa::results
