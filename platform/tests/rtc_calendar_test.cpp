// Ticks, date-times, foreign time formats, tick arithmetic and RFC 2822 / RFC 3339 text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/rtc.h"

namespace {

// Checks the calendar half of the clock library: reference rows prove the basic conversions, and
// hand-picked tables then probe limits, refusals and untouched outputs. The helpers carry the
// data: dateTime builds a record from plain ints, tickOf sends it through tejRtcGetTick, and text
// renders records so they can be compared and printed. Many expected ticks come from tickOf and so
// from the library itself; the reference rows and the literal ticks in WellKnownTicks anchor those
// values independently. The tests share no mutable state, so they can run in any order.
struct CalendarCase {
  // Microseconds since 0001-01-01 00:00:00, which is tick 0.
  TejRtcTick tick;
  int year, month, day, hour, minute, second, microsecond;
  // Counted from Sunday as 0, so Saturday is 6.
  int dayOfWeek;
  // A negative value marks a date before 1970, for which the conversion to time_t is expected to
  // be refused.
  long long posixSeconds;
  // Minutes east of UTC, applied to both texts: -330 is written as -0530.
  int offset;
  const char* rfc2822;
  const char* rfc3339;
};

// Reference rows written by rtc_gen_tables.py from Python's datetime.
const CalendarCase kCalendar[] = {
#include "rtc_calendar_cases.inc"
};

// Takes fields as given, with no range check, so tests can build 30 February or month 13. The
// casts narrow, so a negative argument would wrap to a large field.
TejRtcDateTime dateTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return TejRtcDateTime{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                        static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s),
                        static_cast<uint32_t>(us)};
}

// A refused date is recorded as a non-fatal failure and the initial 0 is still returned if the
// call leaves its output alone. Pass dates in years 1 to 9999 with a month of 1 to 12.
TejRtcTick tickOf(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  TejRtcDateTime dt = dateTime(y, mo, d, h, mi, s, us);
  TejRtcTick tick = 0;
  EXPECT_EQ(tejRtcGetTick(&dt, &tick), 0);
  return tick;
}

std::string text(const TejRtcDateTime& dt) {
  // The widths in the format are minimums, so year 10000 prints five digits. Even out-of-range
  // records fit: six 16-bit fields of up to five digits, ten digits of microseconds and six
  // separators make 46 characters.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                dt.second, dt.microsecond);
  return buf;
}

TEST(RtcCalendar, TicksAndDateTimesMatchPythonDatetime) {
  for (const CalendarCase& c : kCalendar) {
    const TejRtcDateTime want = dateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.microsecond);
    TejRtcTick tick = 0;
    ASSERT_EQ(tejRtcGetTick(&want, &tick), 0) << text(want);
    EXPECT_EQ(tick, c.tick) << text(want);

    TejRtcDateTime got{};
    // Starts from the reference tick, not the one computed above, so an error shared by both
    // directions cannot cancel itself out.
    ASSERT_EQ(tejRtcSetTick(&got, &c.tick), 0) << c.tick;
    EXPECT_EQ(text(got), text(want)) << c.tick;
    EXPECT_EQ(tejRtcCheckValid(&got), 0) << text(want);
    EXPECT_EQ(tejRtcGetDayOfWeek(c.year, c.month, c.day), c.dayOfWeek) << text(want);

    // Starts at -1 so that the 0 expected after a refusal proves the call wrote it.
    int64_t seconds = -1;
    if (c.posixSeconds >= 0) {
      EXPECT_EQ(tejRtcGetTime_t(&want, &seconds), 0);
      EXPECT_EQ(seconds, c.posixSeconds) << text(want);
      TejRtcDateTime back{};
      EXPECT_EQ(tejRtcSetTime_t(&back, c.posixSeconds), 0);
      // A time_t holds whole seconds, so the expected date is rebuilt without the row's
      // microseconds.
      EXPECT_EQ(text(back), text(dateTime(c.year, c.month, c.day, c.hour, c.minute, c.second))) << c.posixSeconds;
    } else {
      EXPECT_EQ(tejRtcGetTime_t(&want, &seconds), TEJ_RTC_ERROR_INVALID_VALUE) << text(want);
      EXPECT_EQ(seconds, 0);
    }
  }
}

TEST(RtcCalendar, TextMatchesPythonDatetime) {
  for (const CalendarCase& c : kCalendar) {
    char rfc2822[TEJ_RTC_RFC2822_TEXT_SIZE];
    char rfc3339[TEJ_RTC_RFC3339_TEXT_SIZE];
    // Fatal on failure, because the uninitialised buffer must not be read as a string unless the
    // call filled it.
    ASSERT_EQ(tejRtcFormatRFC2822(rfc2822, &c.tick, c.offset), 0) << c.rfc2822;
    EXPECT_STREQ(rfc2822, c.rfc2822);
    ASSERT_EQ(tejRtcFormatRFC3339(rfc3339, &c.tick, c.offset), 0) << c.rfc3339;
    EXPECT_STREQ(rfc3339, c.rfc3339);
  }
}

TEST(RtcCalendar, WellKnownTicks) {
  EXPECT_EQ(tickOf(1, 1, 1), 0u);
  // 719162 days lie between year 1 and 1970; times 86400 seconds and 1000000 ticks that gives this
  // value. The next line states the same number in hexadecimal.
  EXPECT_EQ(tickOf(1970, 1, 1), 62135596800000000ull);
  EXPECT_EQ(tickOf(1970, 1, 1), 0xdcbffeff2bc000ull);
  EXPECT_EQ(tickOf(1601, 1, 1), TEJ_RTC_TICK_1601);
  EXPECT_EQ(tickOf(2000, 1, 1), TEJ_RTC_TICK_2000);
  EXPECT_EQ(tejRtcGetTickResolution(), 1000000u);
}

// Day and time fields may run over and are carried: 30 February 2001 is two days past the 28th, so
// 2 March, and day 0 is the last day of the month before. Year and month get no such carry and are
// refused outside 1 to 9999 and 1 to 12.
TEST(RtcCalendar, GetTickCarriesFieldsAndChecksYearAndMonth) {
  struct Case {
    TejRtcDateTime in;
    int32_t rc;
    TejRtcTick want;
  } cases[] = {
      {dateTime(2001, 2, 30), 0, tickOf(2001, 3, 2)},
      {dateTime(2001, 3, 0), 0, tickOf(2001, 2, 28)},
      {dateTime(2004, 3, 0), 0, tickOf(2004, 2, 29)},
      {dateTime(2001, 1, 1, 24), 0, tickOf(2001, 1, 2)},
      {dateTime(2001, 1, 1, 0, 60, 60), 0, tickOf(2001, 1, 1, 1, 1)},
      {dateTime(9999, 12, 31, 23, 59, 59, 999999), 0, 315537897599999999ull},
      {dateTime(0, 1, 1), TEJ_RTC_ERROR_INVALID_VALUE, 0},
      {dateTime(10000, 1, 1), TEJ_RTC_ERROR_INVALID_VALUE, 0},
      {dateTime(2001, 0, 1), TEJ_RTC_ERROR_INVALID_VALUE, 0},
      {dateTime(2001, 13, 1), TEJ_RTC_ERROR_INVALID_VALUE, 0},
      {dateTime(1, 1, 0), TEJ_RTC_ERROR_INVALID_VALUE, 0},  // before the first tick
  };
  for (const Case& c : cases) {
    // The sentinel shows that a refusal leaves the output as it was; want is ignored in those
    // rows.
    TejRtcTick tick = 12345;
    EXPECT_EQ(tejRtcGetTick(&c.in, &tick), c.rc) << text(c.in);
    EXPECT_EQ(tick, c.rc == 0 ? c.want : 12345u) << text(c.in);
  }
  TejRtcTick tick;
  TejRtcDateTime dt = dateTime(2000, 1, 1);
  EXPECT_EQ(tejRtcGetTick(nullptr, &tick), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcGetTick(&dt, nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
}

TEST(RtcCalendar, SetTickRefusesYearsTheRecordCannotHold) {
  TejRtcDateTime dt = dateTime(2000, 1, 1);
  // About 584,500 years of microseconds, far past the 65535 that a 16-bit year can hold.
  const TejRtcTick beyond = 0xffffffffffffffffull;
  EXPECT_EQ(tejRtcSetTick(&dt, &beyond), TEJ_RTC_ERROR_INVALID_VALUE);
  EXPECT_EQ(text(dt), text(dateTime(2000, 1, 1)));
  // Built by adding one day of microseconds, since tejRtcGetTick refuses year 10000 and tickOf
  // could not produce it.
  const TejRtcTick year10000 = tickOf(9999, 12, 31) + 86400000000ull;
  ASSERT_EQ(tejRtcSetTick(&dt, &year10000), 0);
  // Setting from a tick accepts years past 9999 as long as they fit the record, so success here
  // does not imply that tejRtcCheckValid will pass.
  EXPECT_EQ(dt.year, 10000);
  EXPECT_EQ(tejRtcCheckValid(&dt), TEJ_RTC_ERROR_INVALID_YEAR);
  EXPECT_EQ(tejRtcSetTick(nullptr, &year10000), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcSetTick(&dt, nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
}

TEST(RtcCalendar, CalendarHelpers) {
  // Years below 1 give an error code instead of an answer. Century years are leap years when
  // divisible by 400: 1900 gives 0, 2000 gives 1.
  struct Leap {
    int year;
    int32_t want;
  } leaps[] = {{0, TEJ_RTC_ERROR_INVALID_ARGUMENT}, {-4, TEJ_RTC_ERROR_INVALID_ARGUMENT}, {1, 0}, {4, 1},
               {100, 0}, {400, 1}, {1900, 0}, {2000, 1}, {2023, 0}, {2024, 1}};
  for (const Leap& l : leaps) EXPECT_EQ(tejRtcIsLeapYear(l.year), l.want) << l.year;

  struct Days {
    int year, month;
    int32_t want;
  } days[] = {{2023, 2, 28}, {2024, 2, 29}, {1900, 2, 28}, {2000, 2, 29}, {2023, 1, 31}, {2023, 4, 30},
              {2023, 12, 31}, {0, 1, TEJ_RTC_ERROR_INVALID_ARGUMENT}, {2023, 0, TEJ_RTC_ERROR_INVALID_ARGUMENT},
              {2023, 13, TEJ_RTC_ERROR_INVALID_ARGUMENT}};
  for (const Days& d : days) EXPECT_EQ(tejRtcGetDaysInMonth(d.year, d.month), d.want) << d.year << "-" << d.month;

  EXPECT_EQ(tejRtcGetDayOfWeek(2000, 1, 1), 6);
  EXPECT_EQ(tejRtcGetDayOfWeek(1994, 11, 6), 0);
}

// Fields are judged from year down to microsecond and the first bad one decides the code: year 0,
// month 13, day 0 reports the year. Second 60 is refused, so a leap second is not a valid time
// here.
TEST(RtcCalendar, CheckValidReportsTheFirstBadField) {
  struct Case {
    TejRtcDateTime dt;
    int32_t want;
  } cases[] = {
      {dateTime(2024, 2, 29, 23, 59, 59, 999999), 0},
      {dateTime(0, 13, 0), TEJ_RTC_ERROR_INVALID_YEAR},
      {dateTime(10000, 1, 1), TEJ_RTC_ERROR_INVALID_YEAR},
      {dateTime(2023, 0, 1), TEJ_RTC_ERROR_INVALID_MONTH},
      {dateTime(2023, 13, 1), TEJ_RTC_ERROR_INVALID_MONTH},
      {dateTime(2023, 2, 29), TEJ_RTC_ERROR_INVALID_DAY},
      {dateTime(2023, 4, 0), TEJ_RTC_ERROR_INVALID_DAY},
      {dateTime(2023, 4, 30, 24, 60), TEJ_RTC_ERROR_INVALID_HOUR},
      {dateTime(2023, 4, 30, 23, 60, 60), TEJ_RTC_ERROR_INVALID_MINUTE},
      {dateTime(2023, 4, 30, 23, 59, 60), TEJ_RTC_ERROR_INVALID_SECOND},
      {dateTime(2023, 4, 30, 23, 59, 59, 1000000), TEJ_RTC_ERROR_INVALID_MICROSECOND},
  };
  for (const Case& c : cases) EXPECT_EQ(tejRtcCheckValid(&c.dt), c.want) << text(c.dt);
  EXPECT_EQ(tejRtcCheckValid(nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
}

// The range runs from 2000-01-01 to 2100-01-01 00:00:00 inclusive, 36525 days or 3155760000
// seconds. Fractions are dropped from the result but still count against the upper limit, so
// 0.999999 seconds past the last instant is refused.
TEST(RtcCalendar, SecondsSince2000) {
  struct Case {
    TejRtcDateTime dt;
    int32_t rc;
    uint64_t want;
  } cases[] = {
      {dateTime(1999, 12, 31, 23, 59, 59), TEJ_RTC_ERROR_INVALID_VALUE, 0},
      {dateTime(2000, 1, 1), 0, 0},
      {dateTime(2000, 1, 1, 0, 0, 1, 999999), 0, 1},
      {dateTime(2099, 12, 31, 23, 59, 59), 0, 3155759999ull},
      {dateTime(2100, 1, 1), 0, 3155760000ull},
      {dateTime(2100, 1, 1, 0, 0, 0, 999999), TEJ_RTC_ERROR_INVALID_VALUE, 3155759999ull},
      {dateTime(2100, 1, 1, 0, 0, 1), TEJ_RTC_ERROR_INVALID_VALUE, 3155759999ull},
  };
  for (const Case& c : cases) {
    // Unlike tejRtcGetTick, a refusal here still writes: 0 for a date too early, 3155759999 for
    // one too late. The 77 would reveal an output left alone.
    uint64_t seconds = 77;
    EXPECT_EQ(tejRtcGetSystemTime(&c.dt, &seconds), c.rc) << text(c.dt);
    EXPECT_EQ(seconds, c.want) << text(c.dt);
  }
  TejRtcDateTime dt{};
  ASSERT_EQ(tejRtcSetSystemTime(&dt, 3155760000ull), 0);
  EXPECT_EQ(text(dt), text(dateTime(2100, 1, 1)));
  EXPECT_EQ(tejRtcSetSystemTime(nullptr, 0), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcGetSystemTime(&dt, nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
}

// The packed word holds year minus 1980 from bit 25, month from 21, day from 16, hour from 11,
// minute from 5 and half the seconds in the low bits. Second 31 is stored as 15 and reads back as
// 30.
TEST(RtcCalendar, DosTime) {
  struct Case {
    TejRtcDateTime dt;
    // Dates outside 1980 to 2107 give a plain -1, not one of the library's error codes, and the
    // output is set to 0 or to the largest representable time.
    int32_t rc;
    uint32_t want;
  } cases[] = {
      {dateTime(1979, 12, 31), -1, 0},
      {dateTime(1980, 1, 1), 0, 0x00210000u},
      {dateTime(2024, 2, 29, 13, 45, 31), 0, (44u << 25) | (2u << 21) | (29u << 16) | (13u << 11) | (45u << 5) | 15u},
      {dateTime(2107, 12, 31, 23, 59, 58), 0, 0xff9fbf7du},
      {dateTime(2108, 1, 1), -1, 0xff9fbf7du},
  };
  for (const Case& c : cases) {
    uint32_t dos = 77;
    EXPECT_EQ(tejRtcGetDosTime(&c.dt, &dos), c.rc) << text(c.dt);
    EXPECT_EQ(dos, c.want) << text(c.dt);
  }
  TejRtcDateTime dt{};
  ASSERT_EQ(tejRtcSetDosTime(&dt, 0xff9fbf7du), 0);
  EXPECT_EQ(text(dt), text(dateTime(2107, 12, 31, 23, 59, 58)));
  ASSERT_EQ(tejRtcSetDosTime(&dt, (44u << 25) | (2u << 21) | (29u << 16) | (13u << 11) | (45u << 5) | 15u), 0);
  EXPECT_EQ(text(dt), text(dateTime(2024, 2, 29, 13, 45, 30)));
  EXPECT_EQ(tejRtcSetDosTime(nullptr, 0), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcGetDosTime(&dt, nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
}

// File times count 100 ns units from 1601, ten to a tick.
TEST(RtcCalendar, Win32FileTime) {
  TejRtcDateTime dt = dateTime(1601, 1, 1);
  uint64_t ft = 77;
  EXPECT_EQ(tejRtcGetWin32FileTime(&dt, &ft), 0);
  EXPECT_EQ(ft, 0u);
  dt = dateTime(1970, 1, 1);
  EXPECT_EQ(tejRtcGetWin32FileTime(&dt, &ft), 0);
  EXPECT_EQ(ft, 116444736000000000ull);  // the well-known 1970 file time
  dt = dateTime(1600, 12, 31, 23, 59, 59);
  EXPECT_EQ(tejRtcGetWin32FileTime(&dt, &ft), TEJ_RTC_ERROR_INVALID_VALUE);
  // The variable held the 1970 value until now, so 0 shows that the refusal overwrote it.
  EXPECT_EQ(ft, 0u);
  TejRtcDateTime back{};
  ASSERT_EQ(tejRtcSetWin32FileTime(&back, 116444736000000000ull + 15), 0);  // 1.5 us: truncated
  EXPECT_EQ(text(back), text(dateTime(1970, 1, 1, 0, 0, 0, 1)));
  EXPECT_EQ(tejRtcSetWin32FileTime(nullptr, 0), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcGetWin32FileTime(&dt, nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
}

TEST(RtcCalendar, TickArithmetic) {
  // Noon on 28 February of a leap year: 12 hours reach the 29th, and two days reach 1 March
  // instead of the 2nd.
  const TejRtcTick base = tickOf(2004, 2, 28, 12);
  struct Case {
    // One signature for the whole table. The lambdas capture nothing, so they convert to this
    // pointer type, and they narrow the count where the hour, day and week calls take 32 bits.
    int32_t (*add)(TejRtcTick*, const TejRtcTick*, int64_t);
    int64_t count;
    TejRtcTick want;
  } cases[] = {
      {[](TejRtcTick* d, const TejRtcTick* s, int64_t n) { return tejRtcTickAddTicks(d, s, n); }, -1, base - 1},
      {[](TejRtcTick* d, const TejRtcTick* s, int64_t n) { return tejRtcTickAddMicroseconds(d, s, n); }, 5, base + 5},
      {[](TejRtcTick* d, const TejRtcTick* s, int64_t n) { return tejRtcTickAddSeconds(d, s, n); }, -3,
       tickOf(2004, 2, 28, 11, 59, 57)},
      {[](TejRtcTick* d, const TejRtcTick* s, int64_t n) { return tejRtcTickAddMinutes(d, s, n); }, 90,
       tickOf(2004, 2, 28, 13, 30)},
      {[](TejRtcTick* d, const TejRtcTick* s, int64_t n) { return tejRtcTickAddHours(d, s, int32_t(n)); }, 12,
       tickOf(2004, 2, 29)},
      {[](TejRtcTick* d, const TejRtcTick* s, int64_t n) { return tejRtcTickAddDays(d, s, int32_t(n)); }, 2,
       tickOf(2004, 3, 1, 12)},
      {[](TejRtcTick* d, const TejRtcTick* s, int64_t n) { return tejRtcTickAddWeeks(d, s, int32_t(n)); }, -1,
       tickOf(2004, 2, 21, 12)},
  };
  for (const Case& c : cases) {
    TejRtcTick out = 0;
    EXPECT_EQ(c.add(&out, &base, c.count), 0);
    EXPECT_EQ(out, c.want) << c.count;
    TejRtcTick inPlace = base;  // destination and source may be the same tick
    EXPECT_EQ(c.add(&inPlace, &inPlace, c.count), 0);
    EXPECT_EQ(inPlace, c.want);
    EXPECT_EQ(c.add(nullptr, &base, 1), TEJ_RTC_ERROR_INVALID_POINTER);
    EXPECT_EQ(c.add(&out, nullptr, 1), TEJ_RTC_ERROR_INVALID_POINTER);
  }
  // Wrapping unsigned arithmetic.
  const TejRtcTick zero = 0;
  TejRtcTick out = 0;
  // Adding ticks has no range check: going below tick 0 succeeds and wraps to the largest value,
  // whereas adding months or years refuses a result outside the calendar.
  EXPECT_EQ(tejRtcTickAddTicks(&out, &zero, -1), 0);
  EXPECT_EQ(out, 0xffffffffffffffffull);
}

// The time of day is kept and the day is cut to the length of the target month: 31 January 2004
// plus 13 months lands in February 2005 and becomes the 28th.
TEST(RtcCalendar, MonthsAndYearsClampTheDay) {
  struct Case {
    TejRtcTick from;
    int32_t months;  // or years
    bool years;
    TejRtcTick want;
  } cases[] = {
      {tickOf(2004, 1, 31, 7, 8, 9, 10), 1, false, tickOf(2004, 2, 29, 7, 8, 9, 10)},
      {tickOf(2004, 1, 31), 13, false, tickOf(2005, 2, 28)},
      {tickOf(2004, 3, 31), -1, false, tickOf(2004, 2, 29)},
      {tickOf(2004, 3, 15), -15, false, tickOf(2002, 12, 15)},
      {tickOf(2004, 12, 31), 1, false, tickOf(2005, 1, 31)},
      {tickOf(2004, 2, 29), 1, true, tickOf(2005, 2, 28)},
      {tickOf(2004, 2, 29), 4, true, tickOf(2008, 2, 29)},
      {tickOf(2004, 2, 29), -4, true, tickOf(2000, 2, 29)},
  };
  for (const Case& c : cases) {
    TejRtcTick out = 0;
    EXPECT_EQ(c.years ? tejRtcTickAddYears(&out, &c.from, c.months) : tejRtcTickAddMonths(&out, &c.from, c.months), 0);
    EXPECT_EQ(out, c.want) << c.months;
  }
  // Results outside years 1 to 9999 are refused and leave the destination alone.
  const TejRtcTick first = tickOf(1, 1, 15);
  const TejRtcTick last = tickOf(9999, 12, 15);
  TejRtcTick out = 42;
  EXPECT_EQ(tejRtcTickAddMonths(&out, &first, -1), TEJ_RTC_ERROR_INVALID_VALUE);
  EXPECT_EQ(tejRtcTickAddMonths(&out, &last, 1), TEJ_RTC_ERROR_INVALID_VALUE);
  EXPECT_EQ(tejRtcTickAddYears(&out, &last, 1), TEJ_RTC_ERROR_INVALID_VALUE);
  // Extreme counts must be refused too, not overflow into a year that looks valid.
  EXPECT_EQ(tejRtcTickAddYears(&out, &first, INT32_MIN), TEJ_RTC_ERROR_INVALID_VALUE);
  EXPECT_EQ(tejRtcTickAddMonths(&out, &first, INT32_MAX), TEJ_RTC_ERROR_INVALID_VALUE);
  // Still 42 after the five refusals above, so none of them wrote to the destination.
  EXPECT_EQ(out, 42u);
  EXPECT_EQ(tejRtcTickAddMonths(nullptr, &first, 1), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcTickAddYears(&out, nullptr, 1), TEJ_RTC_ERROR_INVALID_POINTER);
}

TEST(RtcCalendar, CompareTick) {
  const TejRtcTick a = 5, b = 6, top = 0xffffffffffffffffull;
  EXPECT_EQ(tejRtcCompareTick(&a, &b), -1);
  EXPECT_EQ(tejRtcCompareTick(&b, &a), 1);
  EXPECT_EQ(tejRtcCompareTick(&a, &a), 0);
  // Compared as signed numbers, the top value would be -1 and sort below 5.
  EXPECT_EQ(tejRtcCompareTick(&top, &a), 1);  // unsigned comparison
  EXPECT_EQ(tejRtcCompareTick(nullptr, &a), TEJ_RTC_ERROR_INVALID_POINTER);
}

TEST(RtcCalendar, TextExamplesAndLimits) {
  // The quarter second appears as .25 in RFC 3339 text and is dropped from RFC 2822 text.
  const TejRtcTick t = tickOf(1994, 11, 6, 8, 49, 37, 250000);
  struct Case {
    // In minutes, limited to 5999 either way, which is 99:59. Adding 5999 moves the time on by
    // four days, 3 hours and 59 minutes, from 6 November 08:49 to 10 November 12:48.
    int32_t offset;
    bool rfc3339;
    int32_t rc;
    const char* want;
  } cases[] = {
      {0, false, 0, "Sun, 06 Nov 1994 08:49:37 +0000"},
      {-330, false, 0, "Sun, 06 Nov 1994 03:19:37 -0530"},
      {0, true, 0, "1994-11-06T08:49:37.25Z"},
      {540, true, 0, "1994-11-06T17:49:37.25+09:00"},
      {-1, true, 0, "1994-11-06T08:48:37.25-00:01"},
      {5999, false, 0, "Thu, 10 Nov 1994 12:48:37 +9959"},
      {-5999, true, 0, "1994-11-02T04:50:37.25-99:59"},
      {6000, false, TEJ_RTC_ERROR_INVALID_VALUE, nullptr},  // the zone would not fit two hour digits
      {-6000, true, TEJ_RTC_ERROR_INVALID_VALUE, nullptr},
  };
  for (const Case& c : cases) {
    char buf[40];
    // Filled with a known byte so that a refused offset can be seen to have written nothing.
    std::memset(buf, 'x', sizeof buf);
    const int32_t rc = c.rfc3339 ? tejRtcFormatRFC3339(buf, &t, c.offset) : tejRtcFormatRFC2822(buf, &t, c.offset);
    EXPECT_EQ(rc, c.rc) << c.offset;
    if (c.want != nullptr) {
      EXPECT_STREQ(buf, c.want);
      // Strictly less, because the size constants must also leave room for the terminating zero.
      EXPECT_LT(std::strlen(buf), c.rfc3339 ? TEJ_RTC_RFC3339_TEXT_SIZE : TEJ_RTC_RFC2822_TEXT_SIZE);
    } else {
      EXPECT_EQ(buf[0], 'x');
    }
  }

  // A tick that, shifted by the offset, leaves years 1 to 9999 writes nothing.
  struct Out {
    // Tick 0 less one minute falls before year 1, and 9999-12-31 23:59 plus one minute reaches
    // year 10000. The largest tick is out of range even with no offset.
    TejRtcTick tick;
    int32_t offset;
  } outside[] = {{tickOf(9999, 12, 31, 23, 59), 1}, {tickOf(9999, 12, 31, 23, 59), 5999}, {0, -1}, {5, -780},
                 {0xffffffffffffffffull, 0}};
  for (const Out& o : outside) {
    char buf[40] = "untouched";
    // The offset itself is acceptable here, so the error names the year, not the invalid value
    // reported for offsets past 5999.
    EXPECT_EQ(tejRtcFormatRFC2822(buf, &o.tick, o.offset), TEJ_RTC_ERROR_INVALID_YEAR) << o.tick;
    EXPECT_EQ(tejRtcFormatRFC3339(buf, &o.tick, o.offset), TEJ_RTC_ERROR_INVALID_YEAR) << o.tick;
    EXPECT_STREQ(buf, "untouched");
  }
  char buf[40];
  EXPECT_EQ(tejRtcFormatRFC2822(nullptr, &t, 0), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcFormatRFC3339(buf, nullptr, 0), TEJ_RTC_ERROR_INVALID_POINTER);
}

}  // namespace
