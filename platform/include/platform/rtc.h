// The clock library: the process's single notion of time.
//
// A tick (TejRtcTick) counts microseconds since 0001-01-01 00:00:00 of the proleptic
// Gregorian calendar. The library converts ticks to and from broken-down date-times and
// the foreign formats the process meets (POSIX seconds, seconds since 2000, DOS date
// words, Win32 file times), does tick arithmetic, writes RFC 2822 and RFC 3339 text and
// parses the date texts of HTTP and mail headers and RFC 3339 timestamps.
//
// Three clocks: the system clock (UTC), local time (UTC plus the time-zone and
// daylight-saving minutes of the kernel's time-zone record, kept up to date by the clock
// utility thread below) and the network clock (the hardware clock plus the network-time
// offset stored in the registry).
//
// Every function returns a signed 32-bit result: 0 on success, a negative result code
// (platform/rtc_errors.h, or a kernel layer code) on failure, unless stated otherwise.
#pragma once

#include <cstdint>

#include "platform/rtc_errors.h"

using TejRtcTick = uint64_t;

struct TejRtcDateTime {
  uint16_t year;         // 1 to 9999
  uint16_t month;        // 1 to 12
  uint16_t day;          // 1 to 31
  uint16_t hour;         // 0 to 23
  uint16_t minute;       // 0 to 59
  uint16_t second;       // 0 to 59
  uint32_t microsecond;  // 0 to 999,999
};
static_assert(sizeof(TejRtcDateTime) == 16);

// Well-known ticks.
inline constexpr TejRtcTick TEJ_RTC_TICK_1601 = 50491123200000000ull;  // 1601-01-01 00:00:00
inline constexpr TejRtcTick TEJ_RTC_TICK_1970 = 62135596800000000ull;  // 1970-01-01 00:00:00
inline constexpr TejRtcTick TEJ_RTC_TICK_2000 = 63082281600000000ull;  // 2000-01-01 00:00:00

// Buffer sizes the text formatters need, terminating zero included.
inline constexpr unsigned TEJ_RTC_RFC2822_TEXT_SIZE = 32;
inline constexpr unsigned TEJ_RTC_RFC3339_TEXT_SIZE = 29;

// Registry keys read by the clock library and the clock utility.
inline constexpr uint32_t TEJ_RTC_REG_NETWORK_TIME_OFFSET = 0xeb46e324;  // binary, 8 bytes
inline constexpr uint32_t TEJ_RTC_REG_TIME_ZONE = 0x226d2dc4;            // integer, 0 to 119
inline constexpr uint32_t TEJ_RTC_REG_SUMMER_TIME = 0x56e7241d;          // integer, 1 enabled

// The network-time offset value that marks the offset as not set.
inline constexpr int64_t TEJ_RTC_NETWORK_OFFSET_INVALID = INT64_MAX;

// ---- Set-up and the kernel's time-zone record ----

int32_t tejRtcInit();
int32_t tejRtcEnd();
// Writes the time-zone record (time-zone minutes east of UTC, daylight-saving minutes in
// force now). The first two words are unused.
int32_t tejRtcSetConf(uint32_t unused0, uint32_t unused1, int32_t timezoneMinutes, int32_t dstMinutes);
int32_t sys_time_get_timezone(int32_t* timezoneMinutes, int32_t* dstMinutes);
int32_t sys_time_set_timezone(int32_t timezoneMinutes, int32_t dstMinutes);

// ---- Current time ----

int32_t tejRtcGetCurrentTick(TejRtcTick* tick);
// Sets the system clock; ticks before 1970 are refused.
int32_t tejRtcSetCurrentTick(const TejRtcTick* tick);
// The current UTC time shifted by offsetMinutes.
int32_t tejRtcGetCurrentClock(TejRtcDateTime* dateTime, int32_t offsetMinutes);
int32_t tejRtcGetCurrentClockLocalTime(TejRtcDateTime* dateTime);
int32_t tejRtcConvertUtcToLocalTime(const TejRtcTick* utc, TejRtcTick* local);
int32_t tejRtcConvertLocalTimeToUtc(const TejRtcTick* local, TejRtcTick* utc);
// The hardware clock plus the registry's network-time offset.
int32_t tejRtcGetCurrentNetworkTick(TejRtcTick* tick);
// The network-time offset in seconds, read from the registry once and then cached.
// Returns 6 (not a result code) when the registry read fails.
int32_t tejRtcGetRegDateNetworkOffset(int64_t* offsetSeconds);
// Ticks per second (1,000,000); not a result code.
uint32_t tejRtcGetTickResolution();

// ---- Calendar helpers ----

// 1 for a leap year, 0 for a common year.
int32_t tejRtcIsLeapYear(int32_t year);
// The number of days of the month.
int32_t tejRtcGetDaysInMonth(int32_t year, int32_t month);
// 0 Sunday to 6 Saturday; the arguments are not checked.
int32_t tejRtcGetDayOfWeek(int32_t year, int32_t month, int32_t day);
// Checks every field of the date-time; the first failing field gives the result.
int32_t tejRtcCheckValid(const TejRtcDateTime* dateTime);

// ---- Conversions (the date-time is always the first argument) ----

int32_t tejRtcSetTick(TejRtcDateTime* dateTime, const TejRtcTick* tick);
// Only the year (1 to 9999) and the month (1 to 12) are checked; a day, hour, minute or
// second beyond its field's range carries into the next field.
int32_t tejRtcGetTick(const TejRtcDateTime* dateTime, TejRtcTick* tick);
int32_t tejRtcSetTime_t(TejRtcDateTime* dateTime, int64_t secondsSince1970);
int32_t tejRtcGetTime_t(const TejRtcDateTime* dateTime, int64_t* secondsSince1970);
int32_t tejRtcSetSystemTime(TejRtcDateTime* dateTime, uint64_t secondsSince2000);
int32_t tejRtcGetSystemTime(const TejRtcDateTime* dateTime, uint64_t* secondsSince2000);
int32_t tejRtcSetDosTime(TejRtcDateTime* dateTime, uint32_t dosTime);
// Returns -1 for a year outside 1980 to 2107, writing 0 for an earlier year and
// 0xff9fbf7d (2107-12-31 23:59:58) for a later one.
int32_t tejRtcGetDosTime(const TejRtcDateTime* dateTime, uint32_t* dosTime);
int32_t tejRtcSetWin32FileTime(TejRtcDateTime* dateTime, uint64_t fileTime);
int32_t tejRtcGetWin32FileTime(const TejRtcDateTime* dateTime, uint64_t* fileTime);

// ---- Tick arithmetic (destination first; destination and source may be the same) ----

int32_t tejRtcTickAddTicks(TejRtcTick* dst, const TejRtcTick* src, int64_t ticks);
int32_t tejRtcTickAddMicroseconds(TejRtcTick* dst, const TejRtcTick* src, int64_t microseconds);
int32_t tejRtcTickAddSeconds(TejRtcTick* dst, const TejRtcTick* src, int64_t seconds);
int32_t tejRtcTickAddMinutes(TejRtcTick* dst, const TejRtcTick* src, int64_t minutes);
int32_t tejRtcTickAddHours(TejRtcTick* dst, const TejRtcTick* src, int32_t hours);
int32_t tejRtcTickAddDays(TejRtcTick* dst, const TejRtcTick* src, int32_t days);
int32_t tejRtcTickAddWeeks(TejRtcTick* dst, const TejRtcTick* src, int32_t weeks);
// A day beyond the new month's length becomes its last day.
int32_t tejRtcTickAddMonths(TejRtcTick* dst, const TejRtcTick* src, int32_t months);
int32_t tejRtcTickAddYears(TejRtcTick* dst, const TejRtcTick* src, int32_t years);
// -1 when the first tick is earlier, 1 when later, 0 when equal
// (TEJ_RTC_ERROR_INVALID_POINTER for a null pointer).
int32_t tejRtcCompareTick(const TejRtcTick* first, const TejRtcTick* second);

// ---- Text ----

// "Sun, 06 Nov 1994 08:49:37 +0000": needs TEJ_RTC_RFC2822_TEXT_SIZE bytes.
int32_t tejRtcFormatRFC2822(char* text, const TejRtcTick* tick, int32_t offsetMinutes);
// "1994-11-06T08:49:37.25Z" or "...+09:00": needs TEJ_RTC_RFC3339_TEXT_SIZE bytes.
int32_t tejRtcFormatRFC3339(char* text, const TejRtcTick* tick, int32_t offsetMinutes);
int32_t tejRtcFormatRFC2822LocalTime(char* text, const TejRtcTick* tick);
int32_t tejRtcFormatRFC3339LocalTime(char* text, const TejRtcTick* tick);

// ---- Date parsing (NUL-terminated text; whatever follows the last field is ignored) ----

// RFC 822/1123 (with two-digit years), RFC 850 and asctime dates; text that starts with
// a four-digit year is read as RFC 3339. Writes the UTC tick.
int32_t tejRtcParseDateTime(TejRtcTick* tick, const char* text);
// YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm). Writes the UTC tick.
int32_t tejRtcParseRFC3339(TejRtcTick* tick, const char* text);

// ---- Clock utility: time zones and daylight saving ----

// Starts the thread "TejRtcUtilThread", which runs tejRtcUtilUpdateConf every 500 ms.
int32_t tejRtcUtilInitialize();
int32_t tejRtcUtilTerminate();
// One evaluation of the registry's time-zone and summer-time settings against the
// current local time; writes the time-zone record when daylight saving begins or ends.
int32_t tejRtcUtilUpdateConf();
// Writes the record with the given zone minutes and no daylight saving, then evaluates.
int32_t tejRtcUtilSetConf(int32_t timezoneMinutes);
// Sets the system clock from a local date-time of the registry's time zone.
int32_t tejRtcUtilSetCurrentClockLocalTime(const TejRtcDateTime* localTime);
// The zone's offset in minutes east of UTC (0 for an index outside the table).
int32_t tejRtcUtilGetTimeZoneOffsetTime(int32_t index);
// 1 when the zone observes daylight saving (0 for an index outside the table).
int32_t tejRtcUtilGetDst(int32_t index);
int32_t rtcUtilGetCountTimeZoneDstInfo();
int32_t rtcUtilGetCountDstExclusiveInfo();
