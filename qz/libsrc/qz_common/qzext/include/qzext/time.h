// The library's time value (one clock tick of microseconds since 0001-01-01) and the
// RFC 3339 and POSIX conversions around the clock library.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>

#include "platform/rtc.h"
#include "qzext/qz_errors.h"

extern "C" {
// bufLen must be at least 128.
int32_t tejQzRtcFormatRFC3339(char* buf, size_t bufLen, const TejRtcTick* tick, int offsetMinutes);
int32_t tejQzRtcParseRFC3339(TejRtcTick* tick, const char* text);
int32_t tejQzRtcConvertToPosixTime(const TejRtcTick* tick, int64_t* seconds);
}

namespace tej::qz {

class Time {
 public:
  Time() = default;
  explicit Time(TejRtcTick tick) : m_tick(tick) {}
  static int GetUserClock(Time* out);
  static int GetNetworkClock(Time* out);
  int ConvertToPosixTime(int64_t* seconds) const;
  void AddMicroSeconds(int64_t n);
  void AddSeconds(int64_t n);
  void AddMinutes(int64_t n);
  void AddHours(int64_t n);
  void AddDays(int64_t n);
  Time& operator+(const Time& other);
  Time& operator+(const TejRtcTick& other);
  TejRtcTick GetTick() const { return m_tick; }

  friend bool operator==(const Time& a, const Time& b) { return a.m_tick == b.m_tick; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.m_tick <=> b.m_tick; }
  friend bool operator==(const Time& a, const TejRtcTick& b) { return a.m_tick == b; }
  friend auto operator<=>(const Time& a, const TejRtcTick& b) { return a.m_tick <=> b; }

 private:
  TejRtcTick m_tick = 0;
};

}  // namespace tej::qz
