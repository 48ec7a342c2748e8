// Result codes of the Base64 codec (facility 0x8083).
#pragma once

#include <cstdint>

// The output buffer or the input pointer is null.
inline constexpr int32_t TEJ_BASE64_ERROR_INVALID_POINTER = static_cast<int32_t>(0x80830002u);
// The text holds a character outside the alphabet, or '=' padding where it cannot stand
// (in the first two places of a group, or a third-place '=' not followed by another).
inline constexpr int32_t TEJ_BASE64_ERROR_INVALID_TEXT = static_cast<int32_t>(0x80830003u);
// The input is so long that the count of the output would not fit the result.
inline constexpr int32_t TEJ_BASE64_ERROR_TOO_LONG = static_cast<int32_t>(0x80830004u);
