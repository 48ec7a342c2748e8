// The daily timer on the driven clock: the window for a given local time, the worker's
// pick, wait and check (a clock set forward, a daylight-saving night), the periodic mode
// of a registry interval other than a day, the scheduler's life cycle, and the network
// watcher's requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/keystore.h"
#include "host/output_capture.h"
#include "host/temp_root.h"
#include "platform/registry.h"
#include "platform/rtc.h"
#include "settings_writer/settings_writer.h"
#include "updater/result.h"
#include "testing/wait.h"
#include "updater/update_scheduler.h"

namespace {

using namespace tej::Updater::Scheduler;
namespace result = tej::Updater::result;

constexpr TejRtcTick kSecond = 1000000;
constexpr TejRtcTick kMinute = 60 * kSecond;
constexpr TejRtcTick kHour = 60 * kMinute;
constexpr TejRtcTick kDay = 24 * kHour;

TejRtcTick tickOf(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s = 0, uint32_t us = 0) {
  TejRtcDateTime dt{y, mo, d, h, mi, s, us};
  TejRtcTick t = 0;
  EXPECT_EQ(tejRtcGetTick(&dt, &t), 0);
  return t;
}

TejRtcDateTime dateOf(TejRtcTick tick) {
  TejRtcDateTime dt{};
  EXPECT_EQ(tejRtcSetTick(&dt, &tick), 0);
  return dt;
}

// Disk holds taken by the checks: each check takes one around its work (g_acquired
// counts those); the application database takes its own inside it.
std::atomic<int> g_acquired{0};
std::atomic<int> g_held{0};
int32_t countAcquire(const char* name) {
  EXPECT_STREQ(name, "Updater");
  const int held = ++g_held;
  if (held == 1) ++g_acquired;
  return held;
}
int32_t countRelease(const char*) { return --g_held; }
constexpr DiskHold kCountingHold{countAcquire, countRelease};

using oxa::test::eventually;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::clock::setManual(true);
    g_acquired = 0;
    g_held = 0;
    loadRegistry(interval());
  }
  // The registry's check interval for the fixture (0: the daily window).
  virtual int32_t interval() const { return 0; }
  void loadRegistry(int32_t seconds) {
    std::vector<oxa::settings::Entry> entries = {oxa::settings::Entry::integer(kRegKeyCheckInterval, seconds)};
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys()));
    ASSERT_TRUE(oxa::settings::build(entries, {}, oxa::settings::defaultKeys(), bytes, &error)) << error;
    ASSERT_TRUE(root_.writeFile("/dev/da0x13.crypt/settings/system.oxa",
                                std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    ASSERT_EQ(tejRegMgrModuleStart(), 0);
  }
  void TearDown() override {
    sys_time_set_timezone(0, 0);
    host::clock::setManual(false);
  }

  // Sets the clocks so that the local time (zone + daylight-saving minutes) is local.
  static void setLocalNow(TejRtcTick local, int32_t zoneMinutes, int32_t dstMinutes = 0) {
    ASSERT_EQ(sys_time_set_timezone(zoneMinutes, dstMinutes), 0);
    const TejRtcTick utc = local - static_cast<TejRtcTick>(zoneMinutes + dstMinutes) * kMinute;
    host::clock::setRealtimeUs(static_cast<int64_t>(utc - TEJ_RTC_TICK_1970));
  }
  static TejRtcTick localNow() {
    TejRtcTick utc = 0, local = 0;
    EXPECT_EQ(tejRtcGetCurrentTick(&utc), 0);
    EXPECT_EQ(tejRtcConvertUtcToLocalTime(&utc, &local), 0);
    return local;
  }
  // Passes driven time in steps until the condition holds or limit has passed; before
  // each step the worker has acted on the time already passed and waits again.
  static bool advanceUntil(const std::function<bool()>& condition, TejRtcTick limit, TejRtcTick step = 10 * kSecond) {
    return oxa::test::driveUntil(condition, step, 1, host::clock::monotonicUs() + limit + step);
  }
  // The worker waits on the driven clock, having seen every move of it so far.
  static bool workerWaits() { return host::clock::waitForSleepers(1); }
  static TejRtcTick nextPick(UpdateTimer& timer) {
    TejRtcTick next = 0;
    EXPECT_TRUE(eventually([&] { return timer.GetNextUpdateCheckDateTime(&next) == 0 && next != 0; }));
    return next;
  }

  host::TempRoot root_;
};

TEST_F(SchedulerTest, WindowForTheLocalTime) {
  const TejRtcTick today4 = tickOf(2026, 3, 10, 4, 0);
  const TejRtcTick today6 = tickOf(2026, 3, 10, 6, 0);
  struct Case {
    const char* name;
    TejRtcTick now;
    TejRtcTick lastCheck;
    TejRtcTick start;
    TejRtcTick end;
  } cases[] = {
      {"03:10: today's window", tickOf(2026, 3, 10, 3, 10), 0, today4, today6},
      {"04:30, last check yesterday: the rest of today's", tickOf(2026, 3, 10, 4, 30),
       tickOf(2026, 3, 9, 4, 50), tickOf(2026, 3, 10, 4, 30), today6},
      {"04:30, checked today at 04:12: tomorrow's", tickOf(2026, 3, 10, 4, 30), tickOf(2026, 3, 10, 4, 12),
       today4 + kDay, today6 + kDay},
      {"04:30, check at exactly 04:00 counts as today's", tickOf(2026, 3, 10, 4, 30), today4, today4 + kDay,
       today6 + kDay},
      {"05:59:59.999999, never checked: the last instant", tickOf(2026, 3, 10, 5, 59, 59, 999999), 0,
       tickOf(2026, 3, 10, 5, 59, 59, 999999), today6},
      {"exactly 06:00: tomorrow's", today6, 0, today4 + kDay, today6 + kDay},
      {"23:59 on New Year's Eve: the next year's first window", tickOf(2026, 12, 31, 23, 59), 0,
       tickOf(2027, 1, 1, 4, 0), tickOf(2027, 1, 1, 6, 0)},
      {"00:00 on a leap day", tickOf(2028, 2, 29, 0, 0), 0, tickOf(2028, 2, 29, 4, 0), tickOf(2028, 2, 29, 6, 0)},
  };
  UpdateTimer timer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timer.setLastCheckTick(c.lastCheck);
    const TejRtcDateTime now = dateOf(c.now);
    TejRtcDateTime start{}, end{};
    ASSERT_EQ(timer.getDateTimeRange(&now, &start, &end), 0);
    TejRtcTick s = 0, e = 0;
    ASSERT_EQ(tejRtcGetTick(&start, &s), 0);
    ASSERT_EQ(tejRtcGetTick(&end, &e), 0);
    EXPECT_EQ(s, c.start);
    EXPECT_EQ(e, c.end);
    // Every draw lies in the window.
    for (int i = 0; i < 50; ++i) {
      TejRtcTick pick = 0;
      ASSERT_EQ(timer.getRandomDateTime(&start, &end, &pick), 0);
      EXPECT_GE(pick, s);
      EXPECT_LE(pick, e);
    }
  }
  TejRtcDateTime dt{};
  EXPECT_EQ(timer.getDateTimeRange(nullptr, &dt, &dt), result::kBadParam);
  EXPECT_EQ(UpdateTimer::delayDateTime(nullptr), result::kBadParam);
}

TEST_F(SchedulerTest, NotInitialisedTimerAndScheduler) {
  UpdateTimer timer;
  TejRtcTick tick = 0;
  TejRtcDateTime dt{};
  EXPECT_EQ(timer.GetNextUpdateCheckDateTime(&tick), result::kNotInitialized);
  EXPECT_EQ(timer.GetNextUpdateCheckDateTime(&dt), result::kNotInitialized);
  EXPECT_EQ(timer.RenewNextUpdateCheckDateTime(nullptr), result::kNotInitialized);
  EXPECT_EQ(timer.Finalize(), result::kNotInitialized);
  EXPECT_EQ(timer.Check(), result::kNotInitialized);
  EXPECT_EQ(timer.lastCheckTick(), 0u);

  UpdateScheduler scheduler;
  EXPECT_EQ(scheduler.GetNextUpdateCheckDateTime(&dt), result::kNotInitialized);
  EXPECT_EQ(scheduler.UpdateAppdbForOxa(), result::kNotInitialized);
  EXPECT_EQ(scheduler.Finalize(), result::kNotInitialized);
}

// The worker at 03:10 local picks a moment in today's window, checks once after the
// local clock passed it, then picks in tomorrow's window.
TEST_F(SchedulerTest, DailyCheckOnceInTheWindow) {
  setLocalNow(tickOf(2026, 3, 10, 3, 10), 60);
  UpdateTimer timer(kCountingHold);
  ASSERT_EQ(timer.Initialize(), 0);
  EXPECT_EQ(timer.interval(), kDailyInterval);
  EXPECT_EQ(timer.Initialize(), result::kAlreadyInitialized);
  const TejRtcTick first = nextPick(timer);
  EXPECT_GE(first, tickOf(2026, 3, 10, 4, 0));
  EXPECT_LE(first, tickOf(2026, 3, 10, 6, 0));
  TejRtcDateTime shown{};
  ASSERT_EQ(timer.GetNextUpdateCheckDateTime(&shown), 0);
  EXPECT_EQ(shown.hour == 4 || shown.hour == 5 || (shown.hour == 6 && shown.minute == 0), true);

  // Nothing before the moment.
  const TejRtcTick beforeMoment = first - tickOf(2026, 3, 10, 3, 10) - kMinute;
  ASSERT_TRUE(workerWaits());
  host::clock::advanceUs(beforeMoment);
  ASSERT_TRUE(workerWaits());
  EXPECT_EQ(g_acquired.load(), 0);

  ASSERT_TRUE(advanceUntil([&] { return g_acquired.load() == 1 && g_held.load() == 0; }, 3 * kMinute));
  EXPECT_GT(timer.lastCheckTick(), first);
  EXPECT_LE(timer.lastCheckTick(), first + 2 * kMinute);
  TejRtcTick second = 0;
  ASSERT_TRUE(eventually([&] { return timer.GetNextUpdateCheckDateTime(&second) == 0 && second != first; }));
  EXPECT_GE(second, tickOf(2026, 3, 11, 4, 0));
  EXPECT_LE(second, tickOf(2026, 3, 11, 6, 0));
  // The rest of the day passes without a second check.
  ASSERT_TRUE(workerWaits());
  host::clock::advanceUs(2 * kHour);
  ASSERT_TRUE(workerWaits());
  EXPECT_EQ(g_acquired.load(), 1);
  EXPECT_EQ(timer.Finalize(), 0);
  EXPECT_EQ(timer.Finalize(), result::kNotInitialized);
}

// A start inside the window with no check today picks in the rest of the window; a clock
// set forward past the moment starts the check within a minute.
TEST_F(SchedulerTest, StartInsideTheWindowAndClockSetForward) {
  setLocalNow(tickOf(2026, 7, 1, 5, 59, 30), -300);
  UpdateTimer timer(kCountingHold);
  ASSERT_EQ(timer.Initialize(), 0);
  const TejRtcTick first = nextPick(timer);
  EXPECT_GE(first, tickOf(2026, 7, 1, 5, 59, 30));
  EXPECT_LE(first, tickOf(2026, 7, 1, 6, 0));
  // Set the clock an hour forward. The worker's wait ends on the real-time clock, so it
  // notices; a set that falls between its clock read and the start of its wait moves that
  // wait's end as well, and it notices at its next clock poll: driven time passes in steps
  // until then.
  host::clock::setRealtimeUs(host::clock::realtimeUs() + static_cast<int64_t>(kHour));
  ASSERT_TRUE(advanceUntil([&] { return g_acquired.load() == 1 && g_held.load() == 0; }, 2 * kMinute));
  EXPECT_EQ(timer.Finalize(), 0);
}

// On the night daylight saving starts (02:00 becomes 03:00) the moment is kept in local
// time: the check starts when the local clock passes it, an hour of UTC earlier than
// picked.
TEST_F(SchedulerTest, DaylightSavingNight) {
  setLocalNow(tickOf(2026, 3, 29, 1, 30), 60, 0);
  UpdateTimer timer(kCountingHold);
  ASSERT_EQ(timer.Initialize(), 0);
  const TejRtcTick moment = nextPick(timer);
  ASSERT_GE(moment, tickOf(2026, 3, 29, 4, 0));
  ASSERT_LE(moment, tickOf(2026, 3, 29, 6, 0));
  // 02:00 local: daylight saving begins, the local clock jumps to 03:00.
  host::clock::advanceUs(30 * kMinute);
  ASSERT_EQ(sys_time_set_timezone(60, 60), 0);
  EXPECT_EQ(localNow(), tickOf(2026, 3, 29, 3, 0));
  host::clock::advanceUs(moment - localNow() - kMinute);
  ASSERT_TRUE(advanceUntil([&] { return g_acquired.load() == 1 && g_held.load() == 0; }, 4 * kMinute, 20 * kSecond));
  EXPECT_GT(timer.lastCheckTick(), moment);
  EXPECT_LE(timer.lastCheckTick(), moment + 2 * kMinute);
  EXPECT_EQ(timer.Finalize(), 0);
}

// A failed pick (tomorrow's window lies beyond the calendar) starts no check: the worker
// logs it and picks again after a pause.
TEST_F(SchedulerTest, FailedPickRetriesAfterAPause) {
  if (sizeof(time_t) < 8) GTEST_SKIP() << "the clock cannot reach the year 9999 where time_t has 32 bits";
  setLocalNow(tickOf(9999, 12, 31, 8, 0), 300);
  auto out = std::make_unique<host::OutputCapture>(STDOUT_FILENO);
  UpdateTimer timer(kCountingHold);
  ASSERT_EQ(timer.Initialize(), 0);
  EXPECT_TRUE(out->waitForText("[ERROR] Tej::Update::AutoUpdater: picking the next check time failed"));
  const std::string log = out->contents();
  out.reset();
  EXPECT_EQ(log.find("failed", log.find("failed") + 1), std::string::npos) << "one line per pause: " << log;
  TejRtcTick next = 1;
  EXPECT_EQ(timer.GetNextUpdateCheckDateTime(&next), 0);
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(g_acquired.load(), 0);
  // The zone changes: now 03:00 local; after the pause the pick lands in today's window.
  ASSERT_EQ(sys_time_set_timezone(0, 0), 0);
  host::clock::advanceUs(kPickRetrySeconds * kSecond + kSecond);
  next = nextPick(timer);
  EXPECT_GE(next, tickOf(9999, 12, 31, 4, 0));
  EXPECT_LE(next, tickOf(9999, 12, 31, 6, 0));
  EXPECT_EQ(g_acquired.load(), 0);
  EXPECT_EQ(timer.Finalize(), 0);
}

class PeriodicTest : public SchedulerTest {
 protected:
  int32_t interval() const override { return 600; }
};

// An interval other than a day: a check every interval, no window and no pick.
TEST_F(PeriodicTest, ChecksEveryInterval) {
  setLocalNow(tickOf(2026, 3, 10, 12, 0), 0);
  UpdateTimer timer(kCountingHold);
  ASSERT_EQ(timer.Initialize(), 0);
  EXPECT_EQ(timer.interval(), 600);
  for (int n = 1; n <= 3; ++n) {
    // The worker has entered its wait (its interval counts from there) before time passes.
    ASSERT_TRUE(workerWaits());
    host::clock::advanceUs(599 * kSecond);
    ASSERT_TRUE(workerWaits());
    EXPECT_EQ(g_acquired.load(), n - 1);
    ASSERT_TRUE(advanceUntil([&] { return g_acquired.load() == n; }, 2 * kSecond, kSecond));
  }
  TejRtcTick next = 1;
  EXPECT_EQ(timer.GetNextUpdateCheckDateTime(&next), 0);
  EXPECT_EQ(next, 0u);
  TejRtcDateTime dt{};
  EXPECT_EQ(timer.GetNextUpdateCheckDateTime(&dt), 0);
  EXPECT_EQ(dt.year, 1);
  EXPECT_EQ(timer.Finalize(), 0);
}

TEST_F(SchedulerTest, SchedulerStartsBothParts) {
  setLocalNow(tickOf(2026, 3, 10, 3, 10), 0);
  UpdateScheduler scheduler;
  ASSERT_EQ(scheduler.Initialize(), 0);
  EXPECT_EQ(scheduler.Initialize(), result::kAlreadyInitialized);
  ASSERT_NE(scheduler.timer(), nullptr);
  ASSERT_NE(scheduler.netTrigger(), nullptr);
  EXPECT_TRUE(scheduler.timer()->initialized());
  EXPECT_TRUE(scheduler.netTrigger()->initialized());
  EXPECT_EQ(scheduler.UpdateAppdbForOxa(), result::kNotSupported);
  TejRtcDateTime dt{};
  ASSERT_TRUE(eventually([&] { return scheduler.GetNextUpdateCheckDateTime(&dt) == 0 && dt.year == 2026; }));
  EXPECT_EQ(dt.day, 10);
  EXPECT_EQ(dt.hour == 4 || dt.hour == 5 || dt.hour == 6, true);
  EXPECT_EQ(scheduler.Finalize(), 0);
  EXPECT_EQ(scheduler.timer(), nullptr);
  EXPECT_EQ(scheduler.Finalize(), result::kNotInitialized);
}

// The watcher: the first request checks system and titles whatever its type; requests
// during a check add no check; the network-up callback asks only for state 3.
TEST_F(SchedulerTest, NetWatcherRequests) {
  UpdateNetTrigger trigger(kCountingHold);
  ASSERT_EQ(trigger.Initialize(), 0);
  EXPECT_EQ(trigger.Initialize(), result::kAlreadyInitialized);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(trigger.watcher().checksRun(), 0);  // nothing registers the callback: no check by itself

  for (int32_t state : {0, 1, 2, 4}) UpdateNetTrigger::netctlCallback(2, state, 0, 0, nullptr, trigger.callbackArgument());
  UpdateNetTrigger::netctlCallback(2, 3, 0, 0, nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(trigger.watcher().checksRun(), 0);

  UpdateNetTrigger::netctlCallback(2, 3, 0, 0, nullptr, trigger.callbackArgument());
  ASSERT_TRUE(eventually([&] { return trigger.watcher().checksRun() == 1 && g_held.load() == 0; }));
  EXPECT_EQ(trigger.RequestCheck(kTriggerNetwork), 0);
  ASSERT_TRUE(eventually([&] { return trigger.watcher().checksRun() == 2 && g_held.load() == 0; }));
  EXPECT_EQ(g_acquired.load(), 2);
  EXPECT_EQ(trigger.Finalize(), 0);
  // A stopped trigger refuses every later check.
  EXPECT_TRUE(trigger.cancelled());
  EXPECT_EQ(trigger.checkSystemSoftwareUpdate(kTriggerNetwork), result::kCheckStopped);
  EXPECT_EQ(trigger.checkGamePatchForRecentlyPlayedGame(kTriggerDaily), result::kCheckStopped);
  EXPECT_EQ(trigger.checkGamePatch(kTriggerDaily, "ABCD00001"), result::kCheckStopped);
  EXPECT_EQ(trigger.Finalize(), result::kNotInitialized);
}

}  // namespace
