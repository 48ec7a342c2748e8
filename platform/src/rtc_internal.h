// Helpers shared by the clock library's sources (not part of its interface).
#pragma once

#include <cstdint>

#include "platform/rtc.h"

namespace rtc {

inline constexpr uint64_t kTicksPerSecond = 1000000ull;
inline constexpr uint64_t kTicksPerMinute = 60ull * kTicksPerSecond;
inline constexpr uint64_t kTicksPerHour = 60ull * kTicksPerMinute;
inline constexpr uint64_t kTicksPerDay = 24ull * kTicksPerHour;

// Converts a tick to a date-time. Ticks whose year does not fit the record's 16-bit year
// (beyond year 65535) are refused with false and nothing written.
bool tickToDateTime(TejRtcTick tick, TejRtcDateTime* out);

// Converts a date-time to a tick: the year must lie in 1 to 9999 and the month in 1 to
// 12; the other fields carry over. A result before tick 0 is refused. Returns 0 or
// TEJ_RTC_ERROR_INVALID_VALUE.
int32_t dateTimeToTick(const TejRtcDateTime& dateTime, TejRtcTick* out);

// Days of the month for a valid year and month.
int32_t daysInMonth(uint32_t year, uint32_t month);

// Forgets the cached network-time offset, so the next use reads the registry again
// (tests that load several registries in one process).
void resetNetworkOffsetCache();

}  // namespace rtc
