// Date parsing: the RFC 822/1123, RFC 850 and asctime dates of HTTP and mail headers,
// and RFC 3339 timestamps. Both parsers read from the start of a NUL-terminated text,
// never past its end, and ignore whatever follows the last field they read.
#include <cstring>
#include <string_view>

#include "platform/rtc.h"
#include "rtc_internal.h"

namespace {

const char strDay[] = "SundayMondayTuesdayWednesdayThursdayFridaySaturday";
const uint8_t aucDayLen[7] = {6, 6, 7, 9, 8, 6, 8};
const char strMonth[] = "JanuaryFebruaryMarchAprilMayJuneJulyAugustSeptemberOctoberNovemberDecember";
const uint8_t aucMonthLen[12] = {7, 8, 5, 5, 3, 4, 4, 6, 9, 7, 8, 8};

struct ZoneName {
  const char* name;
  int16_t offsetMinutes;  // east of UTC
};

// Zone abbreviations, searched in this order; the first name the text starts with wins.
const ZoneName tzinfo[] = {
    {"GMT", 0},      {"EST", -300},   {"EDT", -240},   {"CST", -360},    {"CDT", -300},   {"MST", -420},
    {"MDT", -360},   {"PST", -480},   {"PDT", -420},   {"NZDT", 780},    {"NZST", 720},   {"IDLE", 720},
    {"NZT", 720},    {"AESST", 660},  {"ACSST", 630},  {"CADT", 630},    {"SADT", 630},   {"AEST", 600},
    {"EAST", 600},   {"GST", 600},    {"LIGT", 600},   {"ACST", 570},    {"SAST", 570},   {"CAST", 570},
    {"AWSST", 540},  {"JST", 540},    {"KST", 540},    {"WDT", 540},     {"MT", 510},     {"AWST", 480},
    {"CCT", 480},    {"WADT", 480},   {"WST", 480},    {"JT", 450},      {"WAST", 420},   {"IT", 210},
    {"BT", 180},     {"EETDST", 180}, {"EET", 120},    {"CETDST", 120},  {"FWT", 120},    {"IST", 120},
    {"MEST", 120},   {"METDST", 120}, {"SST", 120},    {"BST", 60},      {"CET", 60},     {"DNT", 60},
    {"FST", 60},     {"MET", 60},     {"MEWT", 60},    {"MEZ", 60},      {"NOR", 60},     {"SET", 60},
    {"SWT", 60},     {"WETDST", 60},  {"WET", 0},      {"WAT", -60},     {"NDT", -90},    {"ADT", -180},
    {"NFT", -150},   {"NST", -150},   {"AST", -240},   {"YDT", -480},    {"HDT", -540},   {"YST", -540},
    {"AHST", -600},  {"CAT", -600},   {"NT", -660},    {"IDLW", -720},
};

// Two bytes are equal when they agree with bit 0x20 cleared.
bool memcasecmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if ((static_cast<unsigned char>(a[i]) & ~0x20u) != (static_cast<unsigned char>(b[i]) & ~0x20u)) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A read position in the text; every access is checked against the text's length.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  size_t left() const { return text_.size() - pos_; }
  const char* here() const { return text_.data() + pos_; }
  void skip(size_t n) { pos_ += n; }

  bool accept(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void skipBlanks() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  // Exactly n decimal digits.
  bool digits(size_t n, uint32_t* value) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!isDigit(peek(i))) return false;
      v = v * 10 + static_cast<uint32_t>(peek(i) - '0');
    }
    pos_ += n;
    *value = v;
    return true;
  }
  // One digit, or two when the second character is a digit too.
  bool oneOrTwoDigits(uint32_t* value) {
    if (!isDigit(peek())) return false;
    return digits(isDigit(peek(1)) ? 2 : 1, value);
  }
  // A full name or its first three letters from a table of concatenated names, tried in
  // table order; gives the index of the match.
  bool name(const char* names, const uint8_t* lengths, size_t count, size_t* index) {
    const char* entry = names;
    for (size_t i = 0; i < count; ++i) {
      for (size_t len : {static_cast<size_t>(lengths[i]), size_t{3}}) {
        if (left() >= len && memcasecmp(here(), entry, len)) {
          pos_ += len;
          *index = i;
          return true;
        }
      }
      entry += lengths[i];
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Converts the fields read and moves the result to UTC; a date the calendar cannot hold
// (year 0, month out of range, before the first tick) is refused with badCode.
int32_t finish(TejRtcTick* out, uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
               uint32_t second, uint32_t microsecond, int32_t offsetMinutes, int32_t badCode) {
  TejRtcDateTime dt{static_cast<uint16_t>(year),   static_cast<uint16_t>(month),  static_cast<uint16_t>(day),
                    static_cast<uint16_t>(hour),   static_cast<uint16_t>(minute), static_cast<uint16_t>(second),
                    microsecond};
  TejRtcTick tick;
  if (rtc::dateTimeToTick(dt, &tick) != 0) return badCode;
  const int64_t shift = static_cast<int64_t>(offsetMinutes) * static_cast<int64_t>(rtc::kTicksPerMinute);
  if (shift > 0 && tick < static_cast<uint64_t>(shift)) return badCode;
  *out = tick - static_cast<uint64_t>(shift);
  return 0;
}

// The zone after the blank that follows the time of an RFC 822/1123 or RFC 850 date.
bool readZone(Cursor& c, int32_t* offsetMinutes) {
  const char first = c.peek();
  if (first == '+' || first == '-') {
    c.skip(1);
    uint32_t hhmm;
    if (!c.digits(4, &hhmm)) return false;
    const int32_t minutes = static_cast<int32_t>(hhmm / 100 * 60 + hhmm % 100);
    *offsetMinutes = first == '-' ? -minutes : minutes;
    return true;
  }
  if (first == 'U') {  // UT, UTC
    *offsetMinutes = 0;
    return true;
  }
  for (const ZoneName& z : tzinfo) {
    const size_t len = std::strlen(z.name);
    if (c.left() >= len && memcasecmp(c.here(), z.name, len)) {
      *offsetMinutes = z.offsetMinutes;
      return true;
    }
  }
  // Any other name with an upper-case T as its second letter is a universal time name.
  if (c.peek(1) == 'T') {
    *offsetMinutes = 0;
    return true;
  }
  // Military single letters: A to I and K to M east, N to Y west, Z universal; no J.
  if (isLetter(first) && !isLetter(c.peek(1))) {
    const int letter = first & ~0x20;
    if (letter == 'Z') {
      *offsetMinutes = 0;
    } else if (letter >= 'A' && letter <= 'M' && letter != 'J') {
      *offsetMinutes = (letter - 'A') * 60;
    } else if (letter >= 'N' && letter <= 'Y') {
      *offsetMinutes = -(letter - 'N') * 60;
    } else {
      return false;
    }
    return true;
  }
  return false;
}

int32_t parseRfc3339(TejRtcTick* out, std::string_view text) {
  Cursor c(text);
  uint32_t year, month, day, hour, minute, second;
  if (!c.digits(4, &year)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.accept('-')) return TEJ_RTC_ERROR_INVALID_YEAR;
  if (!c.digits(2, &month)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.accept('-')) return TEJ_RTC_ERROR_INVALID_MONTH;
  if (!c.digits(2, &day)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.accept('T') && !c.accept('t')) return TEJ_RTC_ERROR_INVALID_DAY;
  if (!c.digits(2, &hour)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.accept(':')) return TEJ_RTC_ERROR_INVALID_HOUR;
  if (!c.digits(2, &minute)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.accept(':')) return TEJ_RTC_ERROR_INVALID_MINUTE;
  if (!c.digits(2, &second)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;

  uint32_t microsecond = 0;
  if (c.accept('.')) {
    // The first six digits give the microseconds; further digits are read and dropped.
    uint32_t weight = 100000;
    while (isDigit(c.peek())) {
      microsecond += static_cast<uint32_t>(c.peek() - '0') * weight;
      weight /= 10;
      c.skip(1);
    }
  }

  int32_t offset = 0;
  const char zone = c.peek();
  if (zone == 'Z' || zone == 'z') {
    offset = 0;
  } else if (zone == '+' || zone == '-') {
    c.skip(1);
    uint32_t hh, mm;
    if (!c.digits(2, &hh) || !c.accept(':') || !c.digits(2, &mm)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
    offset = static_cast<int32_t>(hh * 60 + mm);
    if (zone == '-') offset = -offset;
  } else {
    return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  }
  return finish(out, year, month, day, hour, minute, second, microsecond, offset, TEJ_RTC_ERROR_BAD_DATE_TEXT);
}

// Mmm DD hh:mm:ss YYYY, after the day name; always UTC.
int32_t parseAsctime(TejRtcTick* out, Cursor& c, uint32_t month) {
  uint32_t day, hour, minute, second, year;
  if (!c.accept(' ')) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (c.accept(' ')) {
    if (!c.digits(1, &day)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  } else if (!c.oneOrTwoDigits(&day)) {
    return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  }
  if (!c.accept(' ') || !c.oneOrTwoDigits(&hour) || !c.accept(':') || !c.oneOrTwoDigits(&minute) ||
      !c.accept(':') || !c.oneOrTwoDigits(&second) || !c.accept(' ') || !c.digits(4, &year)) {
    return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  }
  return finish(out, year, month, day, hour, minute, second, 0, 0, TEJ_RTC_ERROR_BAD_DATE_TEXT);
}

// DD Mmm YYYY hh:mm[:ss] [zone] or DD-Mmm-YY hh:mm:ss [zone], after the day name.
int32_t parseRfc822(TejRtcTick* out, Cursor& c) {
  uint32_t day, year, hour, minute, second = 0;
  size_t monthIndex;
  if (!c.oneOrTwoDigits(&day)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.accept(' ') && !c.accept('-')) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.name(strMonth, aucMonthLen, 12, &monthIndex)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.accept(' ') && !c.accept('-')) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.digits(4, &year)) {
    if (!c.digits(2, &year)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
    year += year < 50 ? 2000 : 1900;
  }
  if (!c.accept(' ') || !c.oneOrTwoDigits(&hour) || hour > 25) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (!c.accept(':') || !c.oneOrTwoDigits(&minute)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  if (c.accept(':')) {
    if (!c.oneOrTwoDigits(&second)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  } else if (c.peek() != ' ') {
    // Without seconds the minutes must be followed by the blank before the zone.
    return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  }
  int32_t offset = 0;
  if (c.accept(' ') && !readZone(c, &offset)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  return finish(out, year, static_cast<uint32_t>(monthIndex + 1), day, hour, minute, second, 0, offset,
                TEJ_RTC_ERROR_BAD_DATE_TEXT);
}

int32_t parseDateTime(TejRtcTick* tick, const char* text) {
  Cursor c{std::string_view(text)};
  c.skipBlanks();
  uint32_t year;
  Cursor probe = c;
  if (probe.digits(4, &year)) return parseRfc3339(tick, std::string_view(c.here(), c.left()));

  size_t index;
  if (!c.name(strDay, aucDayLen, 7, &index)) return TEJ_RTC_ERROR_BAD_DATE_TEXT;
  c.accept(',');
  c.skipBlanks();
  if (c.name(strMonth, aucMonthLen, 12, &index)) return parseAsctime(tick, c, static_cast<uint32_t>(index + 1));
  return parseRfc822(tick, c);
}

}  // namespace

int32_t tejRtcParseRFC3339(TejRtcTick* tick, const char* text) {
  if (tick == nullptr || text == nullptr) return TEJ_RTC_ERROR_INVALID_ARGUMENT;
  return parseRfc3339(tick, text);
}

int32_t tejRtcParseDateTime(TejRtcTick* tick, const char* text) {
  if (tick == nullptr || text == nullptr) return TEJ_RTC_ERROR_INVALID_ARGUMENT;
  return parseDateTime(tick, text);
}
