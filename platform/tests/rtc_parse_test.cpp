// Date parsing: RFC 822/1123, RFC 850, asctime and RFC 3339 texts, good and malformed.
#include <gtest/gtest.h>

#include "platform/rtc.h"

namespace {

TejRtcTick tickOf(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  TejRtcDateTime dt{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                    static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s),
                    static_cast<uint32_t>(us)};
  TejRtcTick tick = 0;
  EXPECT_EQ(tejRtcGetTick(&dt, &tick), 0);
  return tick;
}

constexpr TejRtcTick kUnwritten = 0x5a5a5a5a;

struct Case {
  const char* text;
  int32_t rc;
  TejRtcTick want;  // when rc is 0
};

// A refused text is told by the result alone: the parsers print nothing.
void run(const Case* cases, size_t count, int32_t (*parse)(TejRtcTick*, const char*)) {
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    TejRtcTick tick = kUnwritten;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(&tick, c.text), c.rc) << '"' << c.text << '"';
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << '"' << c.text << '"';
    EXPECT_EQ(tick, c.rc == 0 ? c.want : kUnwritten) << '"' << c.text << '"';
  }
}

TEST(RtcParse, HeaderDateForms) {
  const TejRtcTick t = tickOf(1994, 11, 6, 8, 49, 37);
  const Case cases[] = {
      // The three header forms.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0, t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0, t},
      {"Sun Nov  6 08:49:37 1994", 0, t},
      {"Sun Nov 6 08:49:37 1994", 0, t},
      {"Sun Nov 16 08:49:37 1994", 0, tickOf(1994, 11, 16, 8, 49, 37)},
      {" \t Sun, 06 Nov 1994 08:49:37 GMT", 0, t},
      {"Sun,06 Nov 1994 08:49:37 GMT", 0, t},
      {"Sun 06 Nov 1994 08:49:37 GMT", 0, t},
      {"Sun, 6 November 1994 8:49:37 GMT", 0, t},
      {"SUNDAY, 06 NOV 1994 08:49:37 gmt", 0, t},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 0, t},  // the day name is not compared with the date
      {"Sun, 06 Nov 1994 08:49:37 GMT; trailing text", 0, t},
      {"Sun, 06 Nov 1994 08:49:37", 0, t},  // no zone: UTC
      {"Sun, 06 Nov 1994 08:49 GMT", 0, tickOf(1994, 11, 6, 8, 49)},
      {"Sun, 06 Nov 1994 08:49 +0100", 0, tickOf(1994, 11, 6, 7, 49)},
      // Two-digit years.
      {"Thu, 01 Jan 49 00:00:00 GMT", 0, tickOf(2049, 1, 1)},
      {"Sun, 01 Jan 50 00:00:00 GMT", 0, tickOf(1950, 1, 1)},
      {"Sat, 01-Jan-00 00:00:00 GMT", 0, tickOf(2000, 1, 1)},
      // Hours up to 25 carry into the next day.
      {"Sun, 06 Nov 1994 25:49:37 GMT", 0, tickOf(1994, 11, 7, 1, 49, 37)},
      {"Sun, 06 Nov 1994 26:49:37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      // RFC 3339 text, after blanks.
      {"  \t1994-11-06T08:49:37.5+01:00", 0, tickOf(1994, 11, 6, 7, 49, 37, 500000)},
      {"1994-11-06 08:49:37Z", TEJ_RTC_ERROR_INVALID_DAY, 0},
      // Malformed texts.
      {"", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"   ", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"06 Nov 1994 08:49:37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08:49:37 ", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08:49", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nox 1994 08:49:37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06/Nov/1994 08:49:37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 994 08:49:37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 0000 08:49:37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08.49.37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08:x9:37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08:49:37 +053", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08:49:37 +05x0", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08:49:37 -", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08:49:37 J", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08:49:37 Qx", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 06 Nov 1994 08:49:37 123", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun Nov  x 08:49:37 1994", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun Nov  16 08:49:37 1994", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun Nov 6 08:49:37 94", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun Nov 6 08:49 1994", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun Nov 6 08:49:37", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Su, 06 Nov 1994 08:49:37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"Sun, 01 Jan 0001 00:00:00 +0001", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},  // before the first tick
  };
  run(cases, std::size(cases), tejRtcParseDateTime);
}

TEST(RtcParse, ZonesOfHeaderDates) {
  struct Zone {
    const char* zone;
    int32_t minutes;  // east of UTC
  } zones[] = {
      {"GMT", 0},       {"UT", 0},        {"UTC", 0},      {"+0530", 330},  {"-0800", -480},  {"+0000", 0},
      {"EST", -300},    {"ESTX", -300},   {"edt", -240},   {"EETDST", 180}, {"EET", 120},     {"CETDST", 120},
      {"CET", 60},      {"NZDT", 780},    {"IDLW", -720},  {"NST", -150},   {"JST", 540},     {"MEZ", 60},
      {"IT", 210},      {"MT", 510},      {"NT", -660},    {"ZT", 0},       {"XTZ", 0},       {"A", 0},
      {"I", 480},       {"K", 600},       {"m", 720},      {"N", 0},        {"q", -180},      {"Y", -660},
      {"Z", 0},         {"z", 0},
  };
  const TejRtcTick noon = tickOf(1994, 11, 6, 12);
  for (const Zone& z : zones) {
    const std::string text = std::string("Sun, 06 Nov 1994 12:00:00 ") + z.zone;
    TejRtcTick tick = kUnwritten;
    ASSERT_EQ(tejRtcParseDateTime(&tick, text.c_str()), 0) << text;
    EXPECT_EQ(static_cast<int64_t>(noon - tick), static_cast<int64_t>(z.minutes) * 60000000) << text;
  }
}

TEST(RtcParse, Rfc3339) {
  const Case cases[] = {
      {"1994-11-06T08:49:37Z", 0, tickOf(1994, 11, 6, 8, 49, 37)},
      {"1994-11-06t08:49:37z", 0, tickOf(1994, 11, 6, 8, 49, 37)},
      {"1994-11-06T08:49:37.5+01:00", 0, tickOf(1994, 11, 6, 7, 49, 37, 500000)},
      {"1994-11-06T08:49:37.25-05:30", 0, tickOf(1994, 11, 6, 14, 19, 37, 250000)},
      {"1994-11-06T08:49:37.000001Z", 0, tickOf(1994, 11, 6, 8, 49, 37, 1)},
      {"1994-11-06T08:49:37.1234567Z", 0, tickOf(1994, 11, 6, 8, 49, 37, 123456)},
      {"1994-11-06T08:49:37.123456789012345678901234567890Z", 0, tickOf(1994, 11, 6, 8, 49, 37, 123456)},
      {"1994-11-06T08:49:37.Z", 0, tickOf(1994, 11, 6, 8, 49, 37)},
      {"1994-11-06T08:49:37Z and more", 0, tickOf(1994, 11, 6, 8, 49, 37)},
      {"9999-12-31T23:59:59.999999Z", 0, tickOf(9999, 12, 31, 23, 59, 59, 999999)},
      {"2001-02-30T00:00:00Z", 0, tickOf(2001, 3, 2)},  // fields are not range-checked
      // Separators.
      {"1994/11-06T08:49:37Z", TEJ_RTC_ERROR_INVALID_YEAR, 0},
      {"1994-11/06T08:49:37Z", TEJ_RTC_ERROR_INVALID_MONTH, 0},
      {"1994-11-06 08:49:37Z", TEJ_RTC_ERROR_INVALID_DAY, 0},
      {"1994-11-06T08-49:37Z", TEJ_RTC_ERROR_INVALID_HOUR, 0},
      {"1994-11-06T08:49-37Z", TEJ_RTC_ERROR_INVALID_MINUTE, 0},
      // Fields that are not digits, bad zones, dates the calendar cannot hold.
      {" 1994-11-06T08:49:37Z", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994", TEJ_RTC_ERROR_INVALID_YEAR, 0},
      {"1994-1x-06T08:49:37Z", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994-11-0", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994-11-06T08:49:3", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994-11-06T08:49:37", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994-11-06T08:49:37.25", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994-11-06T08:49:37+01", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994-11-06T08:49:37+0100", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994-11-06T08:49:37 GMT", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"0000-01-01T00:00:00Z", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994-00-06T08:49:37Z", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"1994-13-06T08:49:37Z", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
      {"0001-01-01T00:00:00+00:01", TEJ_RTC_ERROR_BAD_DATE_TEXT, 0},
  };
  run(cases, std::size(cases), tejRtcParseRFC3339);
}

TEST(RtcParse, NullArguments) {
  TejRtcTick tick = kUnwritten;
  EXPECT_EQ(tejRtcParseDateTime(nullptr, "Sun, 06 Nov 1994 08:49:37 GMT"), TEJ_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejRtcParseDateTime(&tick, nullptr), TEJ_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejRtcParseRFC3339(nullptr, "1994-11-06T08:49:37Z"), TEJ_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejRtcParseRFC3339(&tick, nullptr), TEJ_RTC_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tick, kUnwritten);
}

TEST(RtcParse, FormattedTextReadsBack) {
  // Every tick written as text reads back to the same second (RFC 2822) or hundredth
  // (RFC 3339), whatever the offset.
  const TejRtcTick ticks[] = {tickOf(1, 1, 2, 12), tickOf(1970, 1, 1), tickOf(2024, 2, 29, 23, 59, 59, 990000),
                              tickOf(9999, 12, 31, 10)};
  const int32_t offsets[] = {0, 60, -330, 780, -720};
  for (TejRtcTick t : ticks) {
    for (int32_t off : offsets) {
      char text[40];
      TejRtcTick back = 0;
      ASSERT_EQ(tejRtcFormatRFC2822(text, &t, off), 0);
      ASSERT_EQ(tejRtcParseDateTime(&back, text), 0) << text;
      EXPECT_EQ(back, t - t % 1000000) << text;
      ASSERT_EQ(tejRtcFormatRFC3339(text, &t, off), 0);
      ASSERT_EQ(tejRtcParseRFC3339(&back, text), 0) << text;
      EXPECT_EQ(back, t - t % 10000) << text;
    }
  }
}

}  // namespace
