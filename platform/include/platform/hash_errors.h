// Result codes of the message digests and their HMACs (facility 0x8048).
#pragma once

#include <cstdint>

// MD5: a required pointer is null.
inline constexpr int32_t TEJ_HASH_ERROR_MD5_INVALID_POINTER = static_cast<int32_t>(0x80480100u);
// MD5: the context is corrupt (its buffered count is above 63).
inline constexpr int32_t TEJ_HASH_ERROR_MD5_CORRUPT_CONTEXT = static_cast<int32_t>(0x80480101u);
// SHA-1: a required pointer is null.
inline constexpr int32_t TEJ_HASH_ERROR_SHA1_INVALID_POINTER = static_cast<int32_t>(0x80480300u);
// SHA-1: the context is corrupt.
inline constexpr int32_t TEJ_HASH_ERROR_SHA1_CORRUPT_CONTEXT = static_cast<int32_t>(0x80480301u);
// SHA-256: a required pointer is null.
inline constexpr int32_t TEJ_HASH_ERROR_SHA256_INVALID_POINTER = static_cast<int32_t>(0x80480500u);
// SHA-256: the context is corrupt.
inline constexpr int32_t TEJ_HASH_ERROR_SHA256_CORRUPT_CONTEXT = static_cast<int32_t>(0x80480501u);
// HMAC: a required pointer is null.
inline constexpr int32_t TEJ_HASH_ERROR_HMAC_INVALID_POINTER = static_cast<int32_t>(0x80481000u);
