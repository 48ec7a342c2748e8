// Time values and the RFC 3339 and POSIX conversions.
#include "qzext/time.h"

#include <string.h>

#include "qzext/qz_platform.h"

#define TIME_ASSERT(expr) TEJ_QZ_ASSERT_IN("qzext/time/time", expr)

extern "C" {

int32_t tejQzRtcFormatRFC3339(char* buf, size_t bufLen, const TejRtcTick* tick, int offsetMinutes) {
  if (bufLen < 128) return TEJ_QZ_ARCH_ERROR_BUFFER_SHORT;
  int32_t ret = tejRtcFormatRFC3339(buf, tick, offsetMinutes);
  if (ret < 0) return ret;
  buf[bufLen - 1] = '\0';
  return 0;
}

int32_t tejQzRtcParseRFC3339(TejRtcTick* tick, const char* text) { return tejRtcParseRFC3339(tick, text); }

int32_t tejQzRtcConvertToPosixTime(const TejRtcTick* tick, int64_t* seconds) {
  if (*tick == 0) return TEJ_QZ_ARCH_ERROR_INVALID;
  TejRtcDateTime dt;
  int32_t ret = tejRtcSetTick(&dt, tick);
  if (ret < 0) return ret;
  ret = tejRtcGetTime_t(&dt, seconds);
  return ret < 0 ? ret : 0;
}

}  // extern "C"

namespace tej::qz {

int Time::GetUserClock(Time* out) {
  int ret = tejRtcGetCurrentTick(&out->m_tick);
  if (ret < 0) {
    out->m_tick = 0;
    return ret;
  }
  return 0;
}

int Time::GetNetworkClock(Time* out) {
  int ret = tejRtcGetCurrentNetworkTick(&out->m_tick);
  if (ret < 0) {
    out->m_tick = 0;
    return ret;
  }
  return 0;
}

int Time::ConvertToPosixTime(int64_t* seconds) const {
  int ret = tejQzRtcConvertToPosixTime(&m_tick, seconds);
  return ret < 0 ? ret : 0;
}

void Time::AddMicroSeconds(int64_t n) {
  int ret = tejRtcTickAddMicroseconds(&m_tick, &m_tick, n);
  TIME_ASSERT(ret == 0);
}

void Time::AddSeconds(int64_t n) {
  int ret = tejRtcTickAddSeconds(&m_tick, &m_tick, n);
  TIME_ASSERT(ret == 0);
}

void Time::AddMinutes(int64_t n) {
  int ret = tejRtcTickAddMinutes(&m_tick, &m_tick, n);
  TIME_ASSERT(ret == 0);
}

void Time::AddHours(int64_t n) {
  // The clock library counts hours and days in 32 bits; larger counts go by minutes.
  int ret = n >= INT32_MIN && n <= INT32_MAX ? tejRtcTickAddHours(&m_tick, &m_tick, static_cast<int32_t>(n))
                                             : tejRtcTickAddMinutes(&m_tick, &m_tick, n * 60);
  TIME_ASSERT(ret == 0);
}

void Time::AddDays(int64_t n) {
  int ret = n >= INT32_MIN && n <= INT32_MAX ? tejRtcTickAddDays(&m_tick, &m_tick, static_cast<int32_t>(n))
                                             : tejRtcTickAddMinutes(&m_tick, &m_tick, n * 1440);
  TIME_ASSERT(ret == 0);
}

Time& Time::operator+(const Time& other) { return *this + other.m_tick; }

Time& Time::operator+(const TejRtcTick& other) {
  int ret = tejRtcTickAddTicks(&m_tick, &m_tick, static_cast<int64_t>(other));
  TIME_ASSERT(ret == 0);
  return *this;
}

}  // namespace tej::qz
