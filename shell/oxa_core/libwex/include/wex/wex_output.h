// The monitor's output side: reports queued into 16 fixed slots by any thread and
// written by the output thread as "[date time.ms] number,base64" lines on standard error.
#pragma once

#include <cstdint>

inline constexpr int WEX_OUTPUT_SLOTS = 16;
inline constexpr int WEX_OUTPUT_LINE_SIZE = 512;

int32_t wexOutputInit();
int32_t wexOutputTerm();
// 0, -2 not started, -4 null data or a length above 256, -8 all slots taken.
int32_t wexOutputReport(int32_t reportCode, const void* data, uint32_t length);
