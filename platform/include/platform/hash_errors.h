// Result codes of the message digests and their HMACs (facility 0x8048).
#pragma once

#include <cstdint>

#include "host/result_names.h"

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_HASH_RESULTS(X) \
  /* MD5: a required pointer is null. */ \
  X(TEJ_HASH_ERROR_MD5_INVALID_POINTER, 0x80480100, MD5_INVALID_POINTER) \
  /* MD5: the context is corrupt (its buffered count is above 63). */ \
  X(TEJ_HASH_ERROR_MD5_CORRUPT_CONTEXT, 0x80480101, MD5_CORRUPT_CONTEXT) \
  /* SHA-1: a required pointer is null. */ \
  X(TEJ_HASH_ERROR_SHA1_INVALID_POINTER, 0x80480300, SHA1_INVALID_POINTER) \
  /* SHA-1: the context is corrupt. */ \
  X(TEJ_HASH_ERROR_SHA1_CORRUPT_CONTEXT, 0x80480301, SHA1_CORRUPT_CONTEXT) \
  /* SHA-256: a required pointer is null. */ \
  X(TEJ_HASH_ERROR_SHA256_INVALID_POINTER, 0x80480500, SHA256_INVALID_POINTER) \
  /* SHA-256: the context is corrupt. */ \
  X(TEJ_HASH_ERROR_SHA256_CORRUPT_CONTEXT, 0x80480501, SHA256_CORRUPT_CONTEXT) \
  /* HMAC: a required pointer is null. */ \
  X(TEJ_HASH_ERROR_HMAC_INVALID_POINTER, 0x80481000, HMAC_INVALID_POINTER)

TEJ_HASH_RESULTS(OXA_RESULT_CONSTANT)

namespace oxa::results {
// The printed name of the kernel layer, digest, registry, clock, random generator and user service codes ("EPERM"), or nullptr when it has none.
const char* platform(int32_t code);
}  // namespace oxa::results
