// The clock library's clocks: the system clock (UTC), local time through the kernel's
// time-zone record, and the network clock (the hardware clock plus the registry's
// network-time offset).
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "host/devices.h"
#include "host/errno_map.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/rtc.h"
#include "rtc_internal.h"

namespace {

// The network-time offset, read from the registry at its first successful use and then
// kept for the life of the process.
std::atomic<bool> g_networkOffsetCached{false};
std::atomic<int64_t> g_networkOffset{0};

// The largest tick of the calendar (9999-12-31 23:59:59.999999).
constexpr TejRtcTick kLastTick = 315537897599999999ull;

int32_t localShiftMinutes(int32_t* minutes) {
  int32_t zone = 0;
  int32_t dst = 0;
  const int32_t rc = sys_time_get_timezone(&zone, &dst);
  if (rc != 0) return rc;
  *minutes = zone + dst;
  return 0;
}

TejRtcTick shift(TejRtcTick tick, int64_t minutes) {
  return tick + static_cast<uint64_t>(minutes) * rtc::kTicksPerMinute;
}

}  // namespace

void rtc::resetNetworkOffsetCache() {
  g_networkOffsetCached.store(false);
  g_networkOffset.store(0);
}

// The record's two words are the time-zone minutes east of UTC and the daylight-saving
// minutes in force; they travel in the kernel's timezone structure as they are.
int32_t sys_time_get_timezone(int32_t* timezoneMinutes, int32_t* dstMinutes) {
  if (timezoneMinutes == nullptr || dstMinutes == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  struct timezone tz{};
  const int32_t rc = tejKernelGettimezone(&tz);
  if (rc != 0) return rc;
  *timezoneMinutes = tz.tz_minuteswest;
  *dstMinutes = tz.tz_dsttime;
  return 0;
}

int32_t sys_time_set_timezone(int32_t timezoneMinutes, int32_t dstMinutes) {
  struct timezone tz{};
  tz.tz_minuteswest = timezoneMinutes;
  tz.tz_dsttime = dstMinutes;
  return tejKernelSettimeofday(nullptr, &tz);
}

int32_t tejRtcSetConf(uint32_t, uint32_t, int32_t timezoneMinutes, int32_t dstMinutes) {
  return sys_time_set_timezone(timezoneMinutes, dstMinutes);
}

int32_t tejRtcGetCurrentTick(TejRtcTick* tick) {
  if (tick == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  struct timespec ts{};
  const int32_t rc = tejKernelClockGettime(CLOCK_REALTIME, &ts);
  if (rc != 0) return rc;
  *tick = static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec)) * rtc::kTicksPerSecond +
          static_cast<uint64_t>(ts.tv_nsec / 1000) + TEJ_RTC_TICK_1970;
  return 0;
}

int32_t tejRtcSetCurrentTick(const TejRtcTick* tick) {
  if (tick == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  if (*tick < TEJ_RTC_TICK_1970) return TEJ_RTC_ERROR_INVALID_VALUE;
  const uint64_t since1970 = *tick - TEJ_RTC_TICK_1970;
  // A time that time_t cannot hold (past 2038 where it has 32 bits) is refused, not wrapped.
  if (since1970 / rtc::kTicksPerSecond > static_cast<uint64_t>(std::numeric_limits<time_t>::max())) {
    return TEJ_RTC_ERROR_INVALID_VALUE;
  }
  struct timeval tv{};
  tv.tv_sec = static_cast<time_t>(since1970 / rtc::kTicksPerSecond);
  tv.tv_usec = static_cast<suseconds_t>(since1970 % rtc::kTicksPerSecond);
  return tejKernelSettimeofday(&tv, nullptr);
}

int32_t tejRtcGetCurrentClock(TejRtcDateTime* dateTime, int32_t offsetMinutes) {
  if (dateTime == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  TejRtcTick tick = 0;
  const int32_t rc = tejRtcGetCurrentTick(&tick);
  if (rc != 0) return rc;
  if (!rtc::tickToDateTime(shift(tick, offsetMinutes), dateTime)) return TEJ_RTC_ERROR_INVALID_VALUE;
  return 0;
}

int32_t tejRtcGetCurrentClockLocalTime(TejRtcDateTime* dateTime) {
  if (dateTime == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  int32_t minutes = 0;
  const int32_t rc = localShiftMinutes(&minutes);
  if (rc != 0) return rc;
  return tejRtcGetCurrentClock(dateTime, minutes);
}

int32_t tejRtcConvertUtcToLocalTime(const TejRtcTick* utc, TejRtcTick* local) {
  if (utc == nullptr || local == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  int32_t minutes = 0;
  const int32_t rc = localShiftMinutes(&minutes);
  if (rc != 0) return rc;
  *local = shift(*utc, minutes);
  return 0;
}

int32_t tejRtcConvertLocalTimeToUtc(const TejRtcTick* local, TejRtcTick* utc) {
  if (local == nullptr || utc == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  int32_t minutes = 0;
  const int32_t rc = localShiftMinutes(&minutes);
  if (rc != 0) return rc;
  *utc = shift(*local, -static_cast<int64_t>(minutes));
  return 0;
}

int32_t tejRtcFormatRFC2822LocalTime(char* text, const TejRtcTick* tick) {
  if (text == nullptr || tick == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  int32_t minutes = 0;
  const int32_t rc = localShiftMinutes(&minutes);
  if (rc != 0) return rc;
  return tejRtcFormatRFC2822(text, tick, minutes);
}

int32_t tejRtcFormatRFC3339LocalTime(char* text, const TejRtcTick* tick) {
  if (text == nullptr || tick == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  int32_t minutes = 0;
  const int32_t rc = localShiftMinutes(&minutes);
  if (rc != 0) return rc;
  return tejRtcFormatRFC3339(text, tick, minutes);
}

int32_t tejRtcGetRegDateNetworkOffset(int64_t* offsetSeconds) {
  if (offsetSeconds == nullptr) return TEJ_RTC_ERROR_INVALID_POINTER;
  if (!g_networkOffsetCached.load(std::memory_order_acquire)) {
    int64_t value = 0;
    if (tejRegMgrGetBin(TEJ_RTC_REG_NETWORK_TIME_OFFSET, &value, sizeof value) != 0) {
      // Not cached: the next use reads the registry again.
      g_networkOffset.store(0, std::memory_order_relaxed);
      *offsetSeconds = 0;
      return 6;
    }
    g_networkOffset.store(value, std::memory_order_relaxed);
    g_networkOffsetCached.store(true, std::memory_order_release);
  }
  *offsetSeconds = g_networkOffset.load(std::memory_order_relaxed);
  return 0;
}

int32_t tejRtcGetCurrentNetworkTick(TejRtcTick* tick) {
  if (tick == nullptr) return tejKernelError(22);

  host::devices::RtcTime hw{};
  if (host::devices::rtcGetTime(&hw) != 0) {
    const int error = host::lastBsdErrno();
    std::printf("[RTC] ERR: %s oxa_rtc_get_time() Fail :0x%x status=0x%02x\n", __func__,
                static_cast<unsigned>(error), hw.status);
    return tejKernelError(error != 0 ? error : 5);
  }
  if ((hw.status & 1) == 0) {
    // The battery-backed clock does not hold a valid time.
    std::printf("[RTC] ERR: %s oxa_rtc_get_time() Fail :0x%x status=0x%02x\n", __func__, 0u, hw.status);
    return tejKernelError(5);
  }

  int64_t offset = 0;
  const int32_t rc = tejRtcGetRegDateNetworkOffset(&offset);
  if (rc != 0) {
    std::printf("[RTC] ERR: %s tejRtcGetRegDateNetworkOffset() Fail :%d\n", __func__, rc);
    return tejKernelError(6);
  }
  if (offset == TEJ_RTC_NETWORK_OFFSET_INVALID) {
    std::printf("[RTC] ERR: %s registry network time offset is invalid (offset=0x%llx)\n", __func__,
                static_cast<unsigned long long>(offset));
    return tejKernelError(5);
  }

  // The offset comes from the settings file: a value that moves the clock outside the
  // calendar is refused rather than wrapped.
  // Seconds since 1970 of the first and last second of the calendar.
  constexpr int64_t kFirstSecond = -static_cast<int64_t>(TEJ_RTC_TICK_1970 / rtc::kTicksPerSecond);
  constexpr int64_t kLastSecond = static_cast<int64_t>((kLastTick - TEJ_RTC_TICK_1970) / rtc::kTicksPerSecond);
  int64_t seconds = 0;
  if (__builtin_add_overflow(offset, static_cast<int64_t>(hw.sec), &seconds) || seconds < kFirstSecond ||
      seconds > kLastSecond || hw.nsec < 0 || hw.nsec >= 1000000000) {
    std::printf("[RTC] ERR: %s registry network time offset is out of range (offset=0x%llx)\n", __func__,
                static_cast<unsigned long long>(offset));
    return tejKernelError(5);
  }
  const TejRtcTick us = static_cast<uint64_t>(seconds - kFirstSecond) * rtc::kTicksPerSecond +
                        static_cast<uint64_t>(hw.nsec / 1000);
  *tick = static_cast<TejRtcTick>(us);
  return 0;
}
