// Result codes of the clock library (facility 0x80b5). Kernel failures pass through in
// the kernel layer's form (0x80020000 plus the error number).
#pragma once

#include <cstdint>

// A required pointer argument is null.
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_POINTER = static_cast<int32_t>(0x80b50002);
// The value lies outside the range of the requested conversion.
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_VALUE = static_cast<int32_t>(0x80b50003);
// A year below 1 or a month outside 1 to 12 given to the calendar helpers; also a null
// argument given to the date parsers.
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_ARGUMENT = static_cast<int32_t>(0x80b50004);
// A date text that cannot be read (or, for RFC 3339 text, a bad zone).
inline constexpr int32_t TEJ_RTC_ERROR_BAD_DATE_TEXT = static_cast<int32_t>(0x80b50007);
// Date-time check failures, one per field (year 0 or above 9999, month 0 or above 12, day
// 0 or beyond the month, hour above 23, minute above 59, second above 59, microsecond of
// 1,000,000 or more). The RFC 3339 parser reports a wrong separator after the year, month,
// day, hour and minute with the codes of those fields.
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_YEAR = static_cast<int32_t>(0x80b50008);
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_MONTH = static_cast<int32_t>(0x80b50009);
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_DAY = static_cast<int32_t>(0x80b5000a);
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_HOUR = static_cast<int32_t>(0x80b5000b);
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_MINUTE = static_cast<int32_t>(0x80b5000c);
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_SECOND = static_cast<int32_t>(0x80b5000d);
inline constexpr int32_t TEJ_RTC_ERROR_INVALID_MICROSECOND = static_cast<int32_t>(0x80b5000e);
