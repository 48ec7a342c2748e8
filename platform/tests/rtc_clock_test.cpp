// The clock library's clocks and the clock utility on the host layer: the driven host
// clock, the kernel's time-zone record, the hardware clock with its validity flag, the
// registry settings (written with the settings writer) and the utility thread.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/devices.h"
#include "host/fault.h"
#include "platform/kernel.h"
#include "platform/platform_errors.h"
#include "platform/rtc.h"
#include "registry_fixture.h"
#include "rtc_internal.h"
#include "rtc_util_internal.h"
#include "testing/wait.h"

namespace {

using oxa::settings::Entry;

constexpr TejRtcTick kSecond = 1000000ull;
constexpr TejRtcTick kMinute = 60 * kSecond;

TejRtcTick tickOf(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TejRtcDateTime dt{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                    static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), 0};
  TejRtcTick t = 0;
  EXPECT_EQ(tejRtcGetTick(&dt, &t), 0);
  return t;
}

std::string rfc3339(TejRtcTick tick) {
  char buf[TEJ_RTC_RFC3339_TEXT_SIZE];
  return tejRtcFormatRFC3339(buf, &tick, 0) == 0 ? buf : "?";
}

std::string localNow() {
  TejRtcDateTime dt{};
  if (tejRtcGetCurrentClockLocalTime(&dt) != 0) return "?";
  TejRtcTick t = 0;
  tejRtcGetTick(&dt, &t);
  return rfc3339(t);
}

// Sets the driven host clock's real time to a tick.
void setNow(TejRtcTick tick) { host::clock::setRealtimeUs(static_cast<int64_t>(tick - TEJ_RTC_TICK_1970)); }

struct Record {
  int32_t zone = 0;
  int32_t dst = 0;
  bool operator==(const Record&) const = default;
};

Record record() {
  Record r;
  EXPECT_EQ(sys_time_get_timezone(&r.zone, &r.dst), 0);
  return r;
}

std::vector<uint8_t> bytesOf(int64_t v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

class RtcClock : public ::testing::Test {
 protected:
  void SetUp() override {
    host::clock::setManual(true);
    host::fault::clear();
    rtc::resetNetworkOffsetCache();
    rtcutil::setSummerTimeState(-1);
    ASSERT_EQ(tejRtcSetConf(0, 0, 0, 0), 0);
  }
  void TearDown() override {
    tejRtcUtilTerminate();
    host::fault::clear();
    host::clock::setManual(false);
  }
  // The registry with a time zone and the summer-time switch (plus any other entries).
  void settings(int32_t zone, int32_t summer, std::vector<Entry> more = {}) {
    more.push_back(Entry::integer(TEJ_RTC_REG_TIME_ZONE, zone));
    more.push_back(Entry::integer(TEJ_RTC_REG_SUMMER_TIME, summer));
    root_.load(more);
  }

  regtest::RegistryRoot root_;
};

TEST_F(RtcClock, SystemClockIsTheHostClock) {
  setNow(tickOf(2016, 3, 27, 0, 59, 59) + 250000);
  TejRtcTick now = 0;
  ASSERT_EQ(tejRtcGetCurrentTick(&now), 0);
  EXPECT_EQ(now, tickOf(2016, 3, 27, 0, 59, 59) + 250000);
  host::clock::advanceUs(1500000);
  ASSERT_EQ(tejRtcGetCurrentTick(&now), 0);
  EXPECT_EQ(rfc3339(now), "2016-03-27T01:00:00.75Z");

  const TejRtcTick set = tickOf(2024, 2, 29, 12, 0, 1) + 5;
  ASSERT_EQ(tejRtcSetCurrentTick(&set), 0);
  EXPECT_EQ(host::clock::realtimeUs(), static_cast<int64_t>(set - TEJ_RTC_TICK_1970));
  TejRtcDateTime dt{};
  ASSERT_EQ(tejRtcGetCurrentClock(&dt, -90), 0);
  EXPECT_EQ(dt.hour, 10);
  EXPECT_EQ(dt.minute, 30);
  EXPECT_EQ(dt.second, 1);

  const TejRtcTick before1970 = TEJ_RTC_TICK_1970 - 1;
  EXPECT_EQ(tejRtcSetCurrentTick(&before1970), TEJ_RTC_ERROR_INVALID_VALUE);
  EXPECT_EQ(host::clock::realtimeUs(), static_cast<int64_t>(set - TEJ_RTC_TICK_1970));
  EXPECT_EQ(tejRtcSetCurrentTick(nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcGetCurrentTick(nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcGetCurrentClock(nullptr, 0), TEJ_RTC_ERROR_INVALID_POINTER);
}

// Past 2038: where time_t has 64 bits the clock goes on; where it has 32 bits, reads give
// the kernel's overflow error and sets are refused, never a wrapped date.
TEST_F(RtcClock, TimesPast2038FollowTheWidthOfTimeT) {
  const bool wide = sizeof(time_t) >= 8;
  const TejRtcTick before = tickOf(2030, 1, 1);
  ASSERT_EQ(tejRtcSetCurrentTick(&before), 0);
  const TejRtcTick later = tickOf(2040, 6, 1, 12);
  EXPECT_EQ(tejRtcSetCurrentTick(&later), wide ? 0 : TEJ_RTC_ERROR_INVALID_VALUE);
  EXPECT_EQ(host::clock::realtimeUs(), static_cast<int64_t>((wide ? later : before) - TEJ_RTC_TICK_1970));

  setNow(later);
  TejRtcTick now = 0;
  struct timespec ts{};
  if (wide) {
    ASSERT_EQ(tejRtcGetCurrentTick(&now), 0);
    EXPECT_EQ(now, later);
    ASSERT_EQ(tejKernelClockGettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>((later - TEJ_RTC_TICK_1970) / 1000000));
  } else {
    const int32_t overflow = static_cast<int32_t>(static_cast<uint32_t>(TEJ_KERNEL_ERROR_BASE) + 84);
    EXPECT_EQ(tejRtcGetCurrentTick(&now), overflow);
    EXPECT_EQ(tejKernelClockGettime(CLOCK_REALTIME, &ts), overflow);
    struct timeval tv{};
    EXPECT_EQ(tejKernelGettimeofday(&tv), overflow);
  }
}

TEST_F(RtcClock, LocalTimeFollowsTheRecord) {
  setNow(tickOf(2016, 7, 1, 12));
  ASSERT_EQ(tejRtcSetConf(7, 8, 60, 60), 0);
  EXPECT_EQ(record(), (Record{60, 60}));
  EXPECT_EQ(localNow(), "2016-07-01T14:00:00.00Z");

  const TejRtcTick utc = tickOf(2016, 7, 1, 12);
  TejRtcTick local = 0, back = 0;
  ASSERT_EQ(tejRtcConvertUtcToLocalTime(&utc, &local), 0);
  EXPECT_EQ(local, utc + 120 * kMinute);
  ASSERT_EQ(tejRtcConvertLocalTimeToUtc(&local, &back), 0);
  EXPECT_EQ(back, utc);

  char text[40];
  ASSERT_EQ(tejRtcFormatRFC2822LocalTime(text, &utc), 0);
  EXPECT_STREQ(text, "Fri, 01 Jul 2016 14:00:00 +0200");
  ASSERT_EQ(sys_time_set_timezone(-330, 0), 0);
  ASSERT_EQ(tejRtcFormatRFC3339LocalTime(text, &utc), 0);
  EXPECT_STREQ(text, "2016-07-01T06:30:00.00-05:30");

  EXPECT_EQ(tejRtcConvertUtcToLocalTime(nullptr, &local), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcConvertLocalTimeToUtc(&local, nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcFormatRFC2822LocalTime(nullptr, &utc), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcFormatRFC3339LocalTime(text, nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcGetCurrentClockLocalTime(nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
  int32_t z = 0;
  EXPECT_EQ(sys_time_get_timezone(&z, nullptr), TEJ_RTC_ERROR_INVALID_POINTER);
  EXPECT_EQ(tejRtcInit(), 0);
  EXPECT_EQ(tejRtcEnd(), 0);
}

TEST_F(RtcClock, NetworkClockAddsTheRegistryOffset) {
  setNow(tickOf(2016, 7, 1, 12) + 123456);
  TejRtcTick tick = 77;
  int64_t offset = -1;

  // No offset in the registry: a failure, and nothing cached.
  settings(38, 1);
  EXPECT_EQ(tejRtcGetRegDateNetworkOffset(&offset), 6);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(tejRtcGetCurrentNetworkTick(&tick), static_cast<int32_t>(0x80020006));
  EXPECT_EQ(tick, 77u);

  // The next use reads the registry again; the first value read is kept.
  settings(38, 1, {Entry::binary(TEJ_RTC_REG_NETWORK_TIME_OFFSET, bytesOf(-3600))});
  ASSERT_EQ(tejRtcGetCurrentNetworkTick(&tick), 0);
  EXPECT_EQ(tick, tickOf(2016, 7, 1, 11) + 123456);
  settings(38, 1, {Entry::binary(TEJ_RTC_REG_NETWORK_TIME_OFFSET, bytesOf(60))});
  ASSERT_EQ(tejRtcGetRegDateNetworkOffset(&offset), 0);
  EXPECT_EQ(offset, -3600);

  EXPECT_EQ(tejRtcGetCurrentNetworkTick(nullptr), static_cast<int32_t>(0x80020016));
}

TEST_F(RtcClock, NetworkClockRefusesBadOffsetsAndHardwareTimes) {
  setNow(tickOf(2016, 7, 1, 12));
  struct Case {
    int64_t offset;
    int32_t rc;
  } cases[] = {
      {TEJ_RTC_NETWORK_OFFSET_INVALID, static_cast<int32_t>(0x80020005)},
      {INT64_MAX - 1, static_cast<int32_t>(0x80020005)},  // beyond the calendar
      {INT64_MIN, static_cast<int32_t>(0x80020005)},
      {0, 0},
  };
  for (const Case& c : cases) {
    rtc::resetNetworkOffsetCache();
    settings(38, 1, {Entry::binary(TEJ_RTC_REG_NETWORK_TIME_OFFSET, bytesOf(c.offset))});
    TejRtcTick tick = 77;
    EXPECT_EQ(tejRtcGetCurrentNetworkTick(&tick), c.rc) << c.offset;
    EXPECT_EQ(tick, c.rc == 0 ? tickOf(2016, 7, 1, 12) : 77u) << c.offset;
  }

  // The hardware clock call failing, and a clock that does not hold a valid time.
  TejRtcTick tick = 77;
  host::fault::arm("oxa_rtc_get_time", host::fault::kAnyCmd, 1, EAGAIN);
  EXPECT_EQ(tejRtcGetCurrentNetworkTick(&tick), static_cast<int32_t>(0x80020023));
  host::devices::State s = host::devices::state();
  s.rtcValid = false;
  host::devices::setState(s);
  EXPECT_EQ(tejRtcGetCurrentNetworkTick(&tick), static_cast<int32_t>(0x80020005));
  EXPECT_EQ(tick, 77u);
  s.rtcValid = true;
  host::devices::setState(s);
  EXPECT_EQ(tejRtcGetCurrentNetworkTick(&tick), 0);
}

TEST_F(RtcClock, UpdateConfSwitchesAtTheTransitions) {
  settings(38, 1);
  // 01:59:59 standard time on the last Sunday of March.
  setNow(tickOf(2016, 3, 27, 0, 59, 59));
  ASSERT_EQ(tejRtcUtilUpdateConf(), 0);  // first evaluation: the record holds UTC until now
  EXPECT_EQ(record(), (Record{60, 0}));
  ASSERT_EQ(tejRtcUtilUpdateConf(), 0);
  EXPECT_EQ(record(), (Record{60, 0}));
  EXPECT_EQ(localNow(), "2016-03-27T01:59:59.00Z");
  host::clock::advanceUs(kSecond);  // 02:00:00 standard time
  ASSERT_EQ(tejRtcUtilUpdateConf(), 0);
  EXPECT_EQ(record(), (Record{60, 60}));
  EXPECT_EQ(localNow(), "2016-03-27T03:00:00.00Z");

  // Last Sunday of October: back at 03:00:00 summer time.
  setNow(tickOf(2016, 10, 30, 0, 59, 59));
  ASSERT_EQ(tejRtcUtilUpdateConf(), 0);
  EXPECT_EQ(record(), (Record{60, 60}));
  EXPECT_EQ(localNow(), "2016-10-30T02:59:59.00Z");
  host::clock::advanceUs(kSecond);
  ASSERT_EQ(tejRtcUtilUpdateConf(), 0);
  EXPECT_EQ(record(), (Record{60, 0}));
  EXPECT_EQ(localNow(), "2016-10-30T02:00:00.00Z");
}

TEST_F(RtcClock, UpdateConfWithoutSummerTimeWritesOnce) {
  settings(38, 0);
  setNow(tickOf(2016, 7, 1, 12));
  ASSERT_EQ(tejRtcUtilUpdateConf(), 0);
  EXPECT_EQ(record(), (Record{60, 0}));
  ASSERT_EQ(sys_time_set_timezone(5, 5), 0);  // later evaluations write nothing
  ASSERT_EQ(tejRtcUtilUpdateConf(), 0);
  EXPECT_EQ(record(), (Record{5, 5}));
}

TEST_F(RtcClock, UpdateConfFailuresChangeNothing) {
  setNow(tickOf(2016, 7, 1, 12));
  ASSERT_EQ(sys_time_set_timezone(5, 5), 0);
  root_.load({});  // no settings
  EXPECT_EQ(tejRtcUtilUpdateConf(), static_cast<int32_t>(0x800d0105));
  settings(120, 1);  // a zone the table does not hold
  EXPECT_EQ(tejRtcUtilUpdateConf(), -1);
  settings(-1, 1);
  EXPECT_EQ(tejRtcUtilUpdateConf(), -1);
  EXPECT_EQ(record(), (Record{5, 5}));
  EXPECT_EQ(rtcutil::summerTimeState(), -1);
}

TEST_F(RtcClock, SetConfThenEvaluates) {
  settings(38, 1);
  setNow(tickOf(2016, 1, 15, 12));
  EXPECT_EQ(tejRtcUtilSetConf(120), 0);
  EXPECT_EQ(record(), (Record{120, 0}));  // winter: the evaluation keeps standard time
  setNow(tickOf(2016, 7, 1, 12));
  EXPECT_EQ(tejRtcUtilSetConf(120), 0);
  EXPECT_EQ(record(), (Record{60, 60}));  // summer: the evaluation writes the zone's record
  EXPECT_EQ(rtcutil::summerTimeState(), 1);
}

TEST_F(RtcClock, SetClockFromLocalTime) {
  settings(38, 1);
  setNow(tickOf(2010, 1, 1));
  struct Case {
    TejRtcDateTime local;
    TejRtcTick utc;
    Record record;
    const char* localAfter;
  } cases[] = {
      // In the skipped hour: taken as standard time; local time then reads 03:30.
      {{2016, 3, 27, 2, 30, 0, 0}, tickOf(2016, 3, 27, 1, 30), {60, 60}, "2016-03-27T03:30:00.00Z"},
      {{2016, 7, 1, 12, 0, 0, 0}, tickOf(2016, 7, 1, 10), {60, 60}, "2016-07-01T12:00:00.00Z"},
      {{2016, 12, 1, 12, 0, 0, 0}, tickOf(2016, 12, 1, 11), {60, 0}, "2016-12-01T12:00:00.00Z"},
      // The repeated hour in October is taken as summer time.
      {{2016, 10, 30, 2, 30, 0, 0}, tickOf(2016, 10, 30, 0, 30), {60, 60}, "2016-10-30T02:30:00.00Z"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(tejRtcUtilSetCurrentClockLocalTime(&c.local), 0);
    TejRtcTick now = 0;
    ASSERT_EQ(tejRtcGetCurrentTick(&now), 0);
    EXPECT_EQ(rfc3339(now), rfc3339(c.utc));
    EXPECT_EQ(record(), c.record);
    EXPECT_EQ(localNow(), c.localAfter);
  }

  // Refused: a null time, a time the system clock cannot take, a zone outside the table.
  const Record kept = record();
  const int64_t clock = host::clock::realtimeUs();
  const TejRtcDateTime early{1969, 12, 31, 12, 0, 0, 0};
  const TejRtcDateTime badMonth{2016, 13, 1, 0, 0, 0, 0};
  EXPECT_EQ(tejRtcUtilSetCurrentClockLocalTime(nullptr), -1);
  EXPECT_EQ(tejRtcUtilSetCurrentClockLocalTime(&early), -1);
  EXPECT_EQ(tejRtcUtilSetCurrentClockLocalTime(&badMonth), -1);
  settings(120, 1);
  const TejRtcDateTime fine{2016, 7, 1, 12, 0, 0, 0};
  EXPECT_EQ(tejRtcUtilSetCurrentClockLocalTime(&fine), -1);
  root_.load({});
  EXPECT_EQ(tejRtcUtilSetCurrentClockLocalTime(&fine), static_cast<int32_t>(0x800d0105));
  EXPECT_EQ(record(), kept);
  EXPECT_EQ(host::clock::realtimeUs(), clock);
}

TEST_F(RtcClock, UtilityThreadFollowsTheDrivenClock) {
  settings(38, 1);
  setNow(tickOf(2016, 3, 27, 0, 59, 58));
  ASSERT_EQ(tejRtcUtilInitialize(), 0);
  EXPECT_EQ(tejRtcUtilInitialize(), 0);  // already running

  // Moves the driven clock on by 500 ms steps, no further than limit, until the record
  // reads want; before each step the utility thread has acted on the time passed and waits
  // on the clock again.
  auto waitFor = [](Record want, TejRtcTick limit) {
    TejRtcTick now = 0;
    tejRtcGetCurrentTick(&now);
    const uint64_t limitUs = host::clock::monotonicUs() + (limit > now ? limit - now : 0);
    return oxa::test::driveUntil([&] { return record() == want; }, 500000, 1, limitUs);
  };
  ASSERT_TRUE(waitFor(Record{60, 0}, tickOf(2016, 3, 27, 0, 59, 59)));
  EXPECT_EQ(record(), (Record{60, 0}));
  ASSERT_TRUE(waitFor(Record{60, 60}, tickOf(2016, 3, 27, 1, 0, 1)));
  TejRtcTick now = 0;
  ASSERT_EQ(tejRtcGetCurrentTick(&now), 0);
  EXPECT_GE(now, tickOf(2016, 3, 27, 1));  // never before the change

  EXPECT_EQ(tejRtcUtilTerminate(), 0);
  EXPECT_EQ(tejRtcUtilTerminate(), 0);
}

}  // namespace
