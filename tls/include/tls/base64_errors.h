// Result codes of the Base64 codec (facility 0x8083).
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_BASE64_RESULTS(X) \
  /* The output buffer or the input pointer is null. */ \
  X(TEJ_BASE64_ERROR_INVALID_POINTER, 0x80830002, INVALID_POINTER) \
  /* The text holds a character outside the alphabet, or '=' padding where it cannot stand */ \
  /* (in the first two places of a group, or a third-place '=' not followed by another). */ \
  X(TEJ_BASE64_ERROR_INVALID_TEXT, 0x80830003, INVALID_TEXT) \
  /* The input is so long that the count of the output would not fit the result. */ \
  X(TEJ_BASE64_ERROR_TOO_LONG, 0x80830004, TOO_LONG)

TEJ_BASE64_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of a TLS or Base64 code ("NOT_INITIALIZED"), or nullptr when it has none.
const char* tls(int32_t code);
}  // namespace oxa::results
