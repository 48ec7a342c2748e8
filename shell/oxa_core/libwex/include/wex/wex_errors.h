// Results of the debug monitor library: small negative numbers shared by all of its
// functions, not platform result codes.
#pragma once

#include <cstdint>

inline constexpr int32_t TEJ_WEX_OK = 0;
// No matching command, no free command entry, or a failed step.
inline constexpr int32_t TEJ_WEX_ERROR_NOT_FOUND = -1;
inline constexpr int32_t TEJ_WEX_ERROR_NOT_INITIALIZED = -2;
inline constexpr int32_t TEJ_WEX_ERROR_ALREADY_INITIALIZED = -3;
// A null pointer, a name too long, or a report too large.
inline constexpr int32_t TEJ_WEX_ERROR_INVALID_PARAMETER = -4;
// No formatted line was produced.
inline constexpr int32_t TEJ_WEX_ERROR_NO_LINE = -5;
// The line reader's buffer holds its most already.
inline constexpr int32_t TEJ_WEX_ERROR_BUFFER_FULL = -5;
inline constexpr int32_t TEJ_WEX_ERROR_THREAD_CREATE = -6;
// No free report slot, or no pending report where one was signalled.
inline constexpr int32_t TEJ_WEX_ERROR_NO_SLOT = -8;
// No memory for a copy of the input.
inline constexpr int32_t TEJ_WEX_ERROR_NO_MEMORY = -9;
