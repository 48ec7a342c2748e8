// Result codes of the SFMT random number generator (facility 0x8049).
#pragma once

#include <cstdint>

// A required pointer is null.
inline constexpr int32_t TEJ_SFMT_ERROR_INVALID_POINTER = static_cast<int32_t>(0x80490700u);
// An array fill the generator cannot serve: the count is not a multiple of the block
// granularity or below one block, or the state has unused numbers left.
inline constexpr int32_t TEJ_SFMT_ERROR_INVALID_ARRAY = static_cast<int32_t>(0x80490701u);
