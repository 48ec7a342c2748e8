// The clock library's calendar: ticks, date-times, foreign time formats, tick arithmetic
// and RFC 2822 / RFC 3339 text. Nothing here reads a clock.
#include <cstring>

#include "platform/rtc.h"
#include "rtc_internal.h"

namespace {

// Month lengths of a common year followed by those of a leap year.
const uint8_t g_iMonthTbl[24] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
                                 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Three letters per name with no separators, so put3 finds a name at 3 × index. Sunday comes first
// to match the 0 that tejRtcGetDayOfWeek returns for it.
const char szDayOfWeek[] = "SunMonTueWedThuFriSat";
const char szMonth[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

// 400 × 365 days plus 97 leap days. The century below has 24 leap days, as its closing year is
// normally a common one; the four-year group has one.
constexpr uint64_t kDaysPer400Years = 146097;
constexpr uint64_t kDaysPer100Years = 36524;
constexpr uint64_t kDaysPer4Years = 1461;

// The tick of 2100-01-01 00:00:00.999999, where the seconds-since-2000 form ends.
constexpr TejRtcTick kTick2100End = TEJ_RTC_TICK_2000 + 3155760000ull * rtc::kTicksPerSecond + 999999ull;
constexpr uint64_t kSystemTimeMax = 3155759999ull;  // 2099-12-31 23:59:59
constexpr uint32_t kDosTimeMax = 0xff9fbf7du;       // 2107-12-31 23:59:58

// The largest offset the texts can show: 99 hours 59 minutes.
constexpr int32_t kMaxTextOffsetMinutes = 99 * 60 + 59;

bool isLeap(uint64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 0001-01-01 to 1 January of the year, counting the leap days of the completed years.
// Year 1 gives 0 and year 5 gives 4 × 365 + 1 = 1461. Year 0 would wrap the subtraction, so
// callers must exclude it first.
uint64_t daysBeforeYear(uint64_t year) {
  const uint64_t y = year - 1;
  return 365 * y + y / 4 - y / 100 + y / 400;
}

const uint8_t* monthTable(uint64_t year) { return isLeap(year) ? g_iMonthTbl + 12 : g_iMonthTbl; }

// Adds count × factor to the source in wrapping unsigned arithmetic.
int32_t addScaled(TejRtcTick* dst, const TejRtcTick* src, int64_t count, uint64_t factor) {
  // A negative count becomes its two's complement, so the wrapping product and sum subtract as
  // intended. The result is not checked against the calendar: going below tick 0 gives a huge
  // tick, which tickToDateTime later refuses if its year exceeds 65535.
  if (dst == nullptr || src == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  *dst = *src + static_cast<uint64_t>(count) * factor;
  return 0;
}

// Moves the source by whole months, keeping the time of day; a day beyond the new month's
// length becomes its last day. A result outside years 1 to 9999 is refused.
int32_t addMonths(TejRtcTick* dst, const TejRtcTick* src, int64_t months) {
  if (dst == nullptr || src == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  TejRtcDateTime dt;
  if (!rtc::tickToDateTime(*src, &dt)) return TEJ_RTC_ERROR_INVALID_VALUE;
  // Counts months from year 0 with January as 0, so division and remainder give the new year and
  // month. 2024-01-31 plus one month: 1 + 1 + 24288 - 1 = 24289, which is year 2024, remainder 1,
  // hence February.
  const int64_t n = months + dt.month + 12 * static_cast<int64_t>(dt.year) - 1;
  // Twelve is January of year 1. Refusing smaller values here also keeps negative numbers out of
  // the division and the narrowing casts below.
  if (n < 12 || n / 12 > 9999) return TEJ_RTC_ERROR_INVALID_VALUE;
  dt.year = static_cast<uint16_t>(n / 12);
  dt.month = static_cast<uint16_t>(n % 12 + 1);
  const int32_t last = rtc::daysInMonth(dt.year, dt.month);
  // 31 January 2024 plus one month becomes 29 February. The original day is lost, so moving back
  // one month gives 29 January.
  if (dt.day > last) dt.day = static_cast<uint16_t>(last);
  TejRtcTick tick;
  const int32_t rc = rtc::dateTimeToTick(dt, &tick);
  // The destination is written after the last step that can fail, so an error leaves it as it was,
  // and it may be the same object as the source.
  if (rc != 0) return rc;
  *dst = tick;
  return 0;
}

// Writes exactly two digits, with leading zero and no terminator, and returns the position after
// them so that calls can be chained. Higher digits are dropped.
char* put2(char* p, uint32_t value) {
  value %= 100;
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

char* put4(char* p, uint32_t value) {
  value %= 10000;
  p = put2(p, value / 100);
  return put2(p, value % 100);
}

// The index is zero-based and unchecked: 4 in the month table copies from offset 12, "May".
char* put3(char* p, const char* table, uint32_t index) {
  std::memcpy(p, table + 3 * index, 3);
  return p + 3;
}

// Shifts the tick by the offset and converts it to a checked date-time (the common first
// steps of both formatters).
int32_t shiftedDateTime(const TejRtcTick* tick, int32_t offsetMinutes, TejRtcDateTime* dt) {
  // This bound comes before any arithmetic on the offset. Both formatters also rely on it when
  // they negate a negative offset, since the smallest int32_t could not be negated.
  if (offsetMinutes > kMaxTextOffsetMinutes || offsetMinutes < -kMaxTextOffsetMinutes) {
    return TEJ_RTC_ERROR_INVALID_VALUE;
  }
  // A negative offset larger than the tick wraps to a value near 2^64, whose year is far beyond
  // 65535, so the conversion below refuses it.
  const TejRtcTick shifted = *tick + static_cast<uint64_t>(static_cast<int64_t>(offsetMinutes)) * rtc::kTicksPerMinute;
  if (!rtc::tickToDateTime(shifted, dt)) return TEJ_RTC_ERROR_INVALID_YEAR;
  // The conversion accepts years up to 65535; this check narrows them to 9999, the most that put4
  // can show without losing digits.
  return tejRtcCheckValid(dt);
}

}  // namespace

namespace rtc {

int32_t daysInMonth(uint32_t year, uint32_t month) { return monthTable(year)[month - 1]; }

// Splits the tick into whole days and time of day, then peels 400-year, 100-year and 4-year blocks
// off the days before stepping through single years and months. Day counts stay zero-based until
// the record is filled.
bool tickToDateTime(TejRtcTick tick, TejRtcDateTime* out) {
  uint64_t days = tick / kTicksPerDay;
  uint64_t rest = tick % kTicksPerDay;

  uint64_t year = 1 + 400 * (days / kDaysPer400Years);
  days %= kDaysPer400Years;
  // The fourth century of a 400-year cycle is one day longer: its last day (the only
  // remainder that holds four whole centuries) is day 365 of the cycle's last year.
  uint64_t centuries = days / kDaysPer100Years;
  // Day 146096 of a cycle gives 146096 / 36524 = 4. Held at 3, it leaves 36524 days, and the steps
  // below reach day 365 of year 400, 31 December.
  if (centuries == 4) centuries = 3;
  year += 100 * centuries;
  days -= centuries * kDaysPer100Years;
  year += 4 * (days / kDaysPer4Years);
  days %= kDaysPer4Years;
  // At most three years are subtracted, because each four-year group starts just after a multiple
  // of 4 and so has its possible leap year last.
  for (;;) {
    const uint64_t length = isLeap(year) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  // Tested before the first write to the record, so a refused tick leaves it untouched.
  if (year > UINT16_MAX) return false;

  const uint8_t* months = monthTable(year);
  uint32_t month = 0;
  // The remaining days are fewer than the year's length, so the loop stops within the twelve
  // entries. Day 59 of a leap year: 59 - 31 = 28, less than 29, which is 29 February.
  while (days >= months[month]) {
    days -= months[month];
    ++month;
  }

  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint16_t>(month + 1);
  out->day = static_cast<uint16_t>(days + 1);
  out->hour = static_cast<uint16_t>(rest / kTicksPerHour);
  rest %= kTicksPerHour;
  out->minute = static_cast<uint16_t>(rest / kTicksPerMinute);
  rest %= kTicksPerMinute;
  out->second = static_cast<uint16_t>(rest / kTicksPerSecond);
  out->microsecond = static_cast<uint32_t>(rest % kTicksPerSecond);
  return true;
}

// Adds up days, hours, minutes and seconds without range checks on those fields, so excess carries
// over: 30 February 2023 gives the tick of 2 March. Callers that want such dates refused must use
// tejRtcCheckValid first.
int32_t dateTimeToTick(const TejRtcDateTime& dt, TejRtcTick* out) {
  if (dt.year == 0 || dt.year > 9999) return TEJ_RTC_ERROR_INVALID_VALUE;
  // The month indexes the month table; one outside 1 to 12 has no meaning here.
  if (dt.month == 0 || dt.month > 12) return TEJ_RTC_ERROR_INVALID_VALUE;
  const uint8_t* months = monthTable(dt.year);
  int64_t days = static_cast<int64_t>(daysBeforeYear(dt.year));
  for (uint32_t m = 0; m + 1 < dt.month; ++m) days += months[m];
  days += dt.day;
  // The day field starts at 1, so one day's 24 hours come off. Signed arithmetic lets a result
  // before the first tick show up as negative instead of wrapping.
  const int64_t hours = days * 24 - 24 + dt.hour;
  const int64_t seconds = (hours * 60 + dt.minute) * 60 + dt.second;
  const int64_t tick = seconds * 1000000 + static_cast<int64_t>(dt.microsecond);
  // Day 0 of January of year 1 lies before the calendar's first tick.
  if (tick < 0) return TEJ_RTC_ERROR_INVALID_VALUE;
  *out = static_cast<TejRtcTick>(tick);
  return 0;
}

}  // namespace rtc

// Nothing in this source keeps state between calls, so its functions need no initialisation.
int32_t tejRtcInit() { return 0; }
int32_t tejRtcEnd() { return 0; }

// One tick is one microsecond, the same scale as rtc::kTicksPerSecond.
uint32_t tejRtcGetTickResolution() { return 1000000u; }

int32_t tejRtcIsLeapYear(int32_t year) {
  if (year < 1) return TEJ_RTC_ERROR_INVALID_ARGUMENT;
  return isLeap(static_cast<uint64_t>(year)) ? 1 : 0;
}

// The month must be checked here because rtc::daysInMonth indexes its table without a test. Years
// above 9999 are accepted, unlike in the date-time checks.
int32_t tejRtcGetDaysInMonth(int32_t year, int32_t month) {
  if (year < 1 || month < 1 || month > 12) return TEJ_RTC_ERROR_INVALID_ARGUMENT;
  return rtc::daysInMonth(static_cast<uint32_t>(year), static_cast<uint32_t>(month));
}

// Returns 0 for Sunday to 6 for Saturday and does not validate the date. Starting the year in
// March puts the leap day at its end, so the month term needs no leap-year case.
int32_t tejRtcGetDayOfWeek(int32_t year, int32_t month, int32_t day) {
  // January and February count as months 13 and 14 of the previous year.
  int64_t y = year;
  int64_t m = month;
  if (m < 3) {
    m += 12;
    y -= 1;
  }
  // For 2000-01-01, y is 1999 and m is 13: 1999 + 1 + 499 - 19 + 4 + 35 = 2519, remainder 6, a
  // Saturday.
  const int64_t v = (y + day + y / 4 - y / 100 + y / 400 + (13 * m + 8) / 5) % 7;
  // The remainder of a negative sum is negative in C++; adding 7 brings it back into 0 to 6.
  return static_cast<int32_t>(v < 0 ? v + 7 : v);
}

// Reports the first bad field, from year down to microsecond. Year and month must be tested before
// the day, whose limit is looked up with both.
int32_t tejRtcCheckValid(const TejRtcDateTime* dt) {
  if (dt == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  if (dt->year == 0 || dt->year > 9999) return TEJ_RTC_ERROR_INVALID_YEAR;
  if (dt->month == 0 || dt->month > 12) return TEJ_RTC_ERROR_INVALID_MONTH;
  if (dt->day == 0 || dt->day > rtc::daysInMonth(dt->year, dt->month)) return TEJ_RTC_ERROR_INVALID_DAY;
  if (dt->hour > 23) return TEJ_RTC_ERROR_INVALID_HOUR;
  if (dt->minute > 59) return TEJ_RTC_ERROR_INVALID_MINUTE;
  if (dt->second > 59) return TEJ_RTC_ERROR_INVALID_SECOND;
  if (dt->microsecond >= 1000000) return TEJ_RTC_ERROR_INVALID_MICROSECOND;
  return 0;
}

// Years from 10000 to 65535 are accepted here, though tejRtcGetTick refuses to convert such a
// record back.
int32_t tejRtcSetTick(TejRtcDateTime* dateTime, const TejRtcTick* tick) {
  if (dateTime == nullptr || tick == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  if (!rtc::tickToDateTime(*tick, dateTime)) return TEJ_RTC_ERROR_INVALID_VALUE;
  return 0;
}

int32_t tejRtcGetTick(const TejRtcDateTime* dateTime, TejRtcTick* tick) {
  if (dateTime == nullptr || tick == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  return rtc::dateTimeToTick(*dateTime, tick);
}

int32_t tejRtcSetTime_t(TejRtcDateTime* dateTime, int64_t secondsSince1970) {
  if (dateTime == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  // Negative seconds wrap and so subtract from the 1970 tick: -1 gives 1969-12-31 23:59:59.
  const TejRtcTick tick = static_cast<uint64_t>(secondsSince1970) * rtc::kTicksPerSecond + TEJ_RTC_TICK_1970;
  return tejRtcSetTick(dateTime, &tick);
}

int32_t tejRtcGetTime_t(const TejRtcDateTime* dateTime, int64_t* secondsSince1970) {
  if (dateTime == nullptr || secondsSince1970 == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  TejRtcTick tick;
  const int32_t rc = rtc::dateTimeToTick(*dateTime, &tick);
  if (rc != 0) return rc;
  // An earlier date stores 0 as well as returning the error, whereas a failed conversion above
  // leaves the output untouched.
  if (tick < TEJ_RTC_TICK_1970) {
    *secondsSince1970 = 0;
    return TEJ_RTC_ERROR_INVALID_VALUE;
  }
  *secondsSince1970 = static_cast<int64_t>((tick - TEJ_RTC_TICK_1970) / rtc::kTicksPerSecond);
  return 0;
}

int32_t tejRtcSetSystemTime(TejRtcDateTime* dateTime, uint64_t secondsSince2000) {
  if (dateTime == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  const TejRtcTick tick = secondsSince2000 * rtc::kTicksPerSecond + TEJ_RTC_TICK_2000;
  return tejRtcSetTick(dateTime, &tick);
}

int32_t tejRtcGetSystemTime(const TejRtcDateTime* dateTime, uint64_t* secondsSince2000) {
  if (dateTime == nullptr || secondsSince2000 == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  TejRtcTick tick;
  const int32_t rc = rtc::dateTimeToTick(*dateTime, &tick);
  if (rc != 0) return rc;
  // Dates outside the range store the nearest limit along with the error code.
  if (tick < TEJ_RTC_TICK_2000) {
    *secondsSince2000 = 0;
    return TEJ_RTC_ERROR_INVALID_VALUE;
  }
  if (tick >= kTick2100End) {
    *secondsSince2000 = kSystemTimeMax;
    return TEJ_RTC_ERROR_INVALID_VALUE;
  }
  *secondsSince2000 = (tick - TEJ_RTC_TICK_2000) / rtc::kTicksPerSecond;
  return 0;
}

// Unpacks, from the low bits up, 5 bits of two-second units, 6 of minutes, 5 of hours, 5 of days,
// 4 of months and 7 of years since 1980. 0x58210000 gives 2024-01-01 00:00:00. Fields are not
// validated, so a month or day of 0 passes through.
int32_t tejRtcSetDosTime(TejRtcDateTime* dateTime, uint32_t dosTime) {
  if (dateTime == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  dateTime->second = static_cast<uint16_t>((dosTime & 0x1f) * 2);
  dateTime->minute = static_cast<uint16_t>((dosTime >> 5) & 0x3f);
  dateTime->hour = static_cast<uint16_t>((dosTime >> 11) & 0x1f);
  dateTime->day = static_cast<uint16_t>((dosTime >> 16) & 0x1f);
  dateTime->month = static_cast<uint16_t>((dosTime >> 21) & 0x0f);
  dateTime->year = static_cast<uint16_t>((dosTime >> 25) + 1980);
  dateTime->microsecond = 0;
  return 0;
}

// Only the year is checked. The other fields are shifted in unmasked and must be in range: a month
// of 16 would run into the year bits. Seconds are halved, so 59 is stored as 29 and reads back as
// 58; microseconds are dropped.
int32_t tejRtcGetDosTime(const TejRtcDateTime* dateTime, uint32_t* dosTime) {
  if (dateTime == nullptr || dosTime == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  if (dateTime->year < 1980) {
    *dosTime = 0;
    return -1;
  }
  if (dateTime->year > 2107) {
    *dosTime = kDosTimeMax;
    return -1;
  }
  *dosTime = (static_cast<uint32_t>(dateTime->year) - 1980) << 25 | static_cast<uint32_t>(dateTime->month) << 21 |
             static_cast<uint32_t>(dateTime->day) << 16 | static_cast<uint32_t>(dateTime->hour) << 11 |
             static_cast<uint32_t>(dateTime->minute) << 5 | static_cast<uint32_t>(dateTime->second) / 2;
  return 0;
}

int32_t tejRtcSetWin32FileTime(TejRtcDateTime* dateTime, uint64_t fileTime) {
  if (dateTime == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  // File times count 100-nanosecond units from 1601, ten to a tick; the last decimal digit is
  // discarded.
  const TejRtcTick tick = fileTime / 10 + TEJ_RTC_TICK_1601;
  return tejRtcSetTick(dateTime, &tick);
}

int32_t tejRtcGetWin32FileTime(const TejRtcDateTime* dateTime, uint64_t* fileTime) {
  if (dateTime == nullptr || fileTime == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  TejRtcTick tick;
  const int32_t rc = rtc::dateTimeToTick(*dateTime, &tick);
  if (rc != 0) return rc;
  if (tick < TEJ_RTC_TICK_1601) {
    *fileTime = 0;
    return TEJ_RTC_ERROR_INVALID_VALUE;
  }
  *fileTime = (tick - TEJ_RTC_TICK_1601) * 10;
  return 0;
}

int32_t tejRtcTickAddTicks(TejRtcTick* dst, const TejRtcTick* src, int64_t ticks) {
  return addScaled(dst, src, ticks, 1);
}
int32_t tejRtcTickAddMicroseconds(TejRtcTick* dst, const TejRtcTick* src, int64_t microseconds) {
  return addScaled(dst, src, microseconds, 1);
}
int32_t tejRtcTickAddSeconds(TejRtcTick* dst, const TejRtcTick* src, int64_t seconds) {
  return addScaled(dst, src, seconds, rtc::kTicksPerSecond);
}
int32_t tejRtcTickAddMinutes(TejRtcTick* dst, const TejRtcTick* src, int64_t minutes) {
  return addScaled(dst, src, minutes, rtc::kTicksPerMinute);
}
int32_t tejRtcTickAddHours(TejRtcTick* dst, const TejRtcTick* src, int32_t hours) {
  return addScaled(dst, src, hours, rtc::kTicksPerHour);
}
int32_t tejRtcTickAddDays(TejRtcTick* dst, const TejRtcTick* src, int32_t days) {
  return addScaled(dst, src, days, rtc::kTicksPerDay);
}
int32_t tejRtcTickAddWeeks(TejRtcTick* dst, const TejRtcTick* src, int32_t weeks) {
  return addScaled(dst, src, weeks, 7 * rtc::kTicksPerDay);
}
// Months and years vary in length, so these two go through the calendar and can fail on range,
// unlike the fixed-length additions above.
int32_t tejRtcTickAddMonths(TejRtcTick* dst, const TejRtcTick* src, int32_t months) {
  return addMonths(dst, src, months);
}
int32_t tejRtcTickAddYears(TejRtcTick* dst, const TejRtcTick* src, int32_t years) {
  // Widened before multiplying so that a large year count cannot overflow. 29 February plus one
  // year becomes 28 February.
  return addMonths(dst, src, 12 * static_cast<int64_t>(years));
}

int32_t tejRtcCompareTick(const TejRtcTick* first, const TejRtcTick* second) {
  if (first == nullptr || second == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  if (*first < *second) return -1;
  return *first > *second ? 1 : 0;
}

// Writes 31 characters and a terminator, so the buffer needs 32 bytes. The clock fields show the
// time already shifted by the offset. Nothing is written on error.
int32_t tejRtcFormatRFC2822(char* text, const TejRtcTick* tick, int32_t offsetMinutes) {
  if (text == nullptr || tick == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  TejRtcDateTime dt;
  const int32_t rc = shiftedDateTime(tick, offsetMinutes, &dt);
  if (rc != 0) return rc;
  const uint32_t absOffset = static_cast<uint32_t>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
  char* p = text;
  p = put3(p, szDayOfWeek, static_cast<uint32_t>(tejRtcGetDayOfWeek(dt.year, dt.month, dt.day)));
  *p++ = ',';
  *p++ = ' ';
  p = put2(p, dt.day);
  *p++ = ' ';
  p = put3(p, szMonth, dt.month - 1u);
  *p++ = ' ';
  p = put4(p, dt.year);
  *p++ = ' ';
  p = put2(p, dt.hour);
  *p++ = ':';
  p = put2(p, dt.minute);
  *p++ = ':';
  p = put2(p, dt.second);
  *p++ = ' ';
  *p++ = offsetMinutes < 0 ? '-' : '+';
  // An offset of -330 minutes prints as -0530: the sign is already out, then 330 / 60 = 5 and 330
  // % 60 = 30.
  p = put2(p, absOffset / 60);
  p = put2(p, absOffset % 60);
  *p = '\0';
  return 0;
}

// Needs 24 bytes with a zero offset and 29 otherwise, terminator included. As in the other
// formatter, the text is untouched on error.
int32_t tejRtcFormatRFC3339(char* text, const TejRtcTick* tick, int32_t offsetMinutes) {
  if (text == nullptr || tick == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  TejRtcDateTime dt;
  const int32_t rc = shiftedDateTime(tick, offsetMinutes, &dt);
  if (rc != 0) return rc;
  char* p = text;
  p = put4(p, dt.year);
  *p++ = '-';
  p = put2(p, dt.month);
  *p++ = '-';
  p = put2(p, dt.day);
  *p++ = 'T';
  p = put2(p, dt.hour);
  *p++ = ':';
  p = put2(p, dt.minute);
  *p++ = ':';
  p = put2(p, dt.second);
  *p++ = '.';
  // Two decimals, cut rather than rounded: 999999 microseconds gives 99, so the seconds never need
  // a carry.
  p = put2(p, dt.microsecond / 10000);
  if (offsetMinutes == 0) {
    *p++ = 'Z';
  } else {
    const uint32_t absOffset = static_cast<uint32_t>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
    *p++ = offsetMinutes < 0 ? '-' : '+';
    p = put2(p, absOffset / 60);
    *p++ = ':';
    p = put2(p, absOffset % 60);
  }
  *p = '\0';
  return 0;
}
