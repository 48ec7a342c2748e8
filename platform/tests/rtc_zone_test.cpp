// The clock utility's zone table and daylight-saving rules, checked against transitions
// and local times that Python's zoneinfo gives for a few zones and years.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/rtc.h"
#include "rtc_util_internal.h"

namespace {

struct Transition {
  int zone;
  TejRtcTick utc;
  int before;  // UTC offset in minutes before the change
  int after;
};

struct LocalCase {
  int zone;
  int year, month, day, hour, minute;
  TejRtcTick utc;
};

const Transition kTransitions[] = {
#define RTC_ZONE_TRANSITION(zone, utc, before, after) {zone, utc, before, after},
#include "rtc_zone_cases.inc"
#undef RTC_ZONE_TRANSITION
};

const LocalCase kLocals[] = {
#define RTC_ZONE_LOCAL(zone, y, mo, d, h, mi, utc) {zone, y, mo, d, h, mi, utc},
#include "rtc_zone_cases.inc"
#undef RTC_ZONE_LOCAL
};

constexpr TejRtcTick kMinute = 60000000ull;
constexpr TejRtcTick kHour = 60 * kMinute;

TejRtcDateTime dateTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return TejRtcDateTime{static_cast<uint16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                        static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), 0};
}

TejRtcTick tickOf(const TejRtcDateTime& dt) {
  TejRtcTick t = 0;
  EXPECT_EQ(tejRtcGetTick(&dt, &t), 0);
  return t;
}

std::string text(TejRtcTick tick) {
  char buf[TEJ_RTC_RFC3339_TEXT_SIZE];
  return tejRtcFormatRFC3339(buf, &tick, 0) == 0 ? buf : "?";
}

// The clock utility as it runs: a time-zone record, the summer-time state and one
// evaluation at a time against the local time the record gives.
class Utility {
 public:
  explicit Utility(int zone, bool summerTime = true) : zone_(zone), summerTime_(summerTime) {}

  // Evaluates at a UTC tick; returns the record's total offset in minutes afterwards.
  int evaluateAt(TejRtcTick utc) {
    TejRtcDateTime local{};
    const TejRtcTick localTick = utc + static_cast<uint64_t>(static_cast<int64_t>(zoneMinutes_ + dstMinutes_)) * kMinute;
    EXPECT_EQ(tejRtcSetTick(&local, &localTick), 0);
    int32_t next = 0;
    bool update = false;
    EXPECT_EQ(rtcutil::evaluate(zone_, summerTime_, state_, local, &next, &update), 0);
    if (update) {
      state_ = next;
      zoneMinutes_ = tejRtcUtilGetTimeZoneOffsetTime(zone_);
      dstMinutes_ = 60 * next;
      ++writes_;
    }
    return zoneMinutes_ + dstMinutes_;
  }
  int state() const { return state_; }
  int writes() const { return writes_; }

 private:
  int zone_;
  bool summerTime_;
  int32_t state_ = -1;
  int zoneMinutes_ = 0;  // the record as at process start
  int dstMinutes_ = 0;
  int writes_ = 0;
};

TEST(RtcZone, RecordFollowsZoneinfoTransitions) {
  // The transitions of each zone, in order.
  std::map<int, std::vector<Transition>> byZone;
  for (const Transition& t : kTransitions) byZone[t.zone].push_back(t);

  for (const auto& [zone, list] : byZone) {
    // Around every change: the old offset one second before, the new one at the change.
    for (const Transition& t : list) {
      Utility u(zone);
      for (TejRtcTick at = t.utc - 48 * kHour; at < t.utc - 1000000; at += kHour) u.evaluateAt(at);
      EXPECT_EQ(u.evaluateAt(t.utc - 1000000), t.before) << "zone " << zone << " before " << text(t.utc);
      EXPECT_EQ(u.evaluateAt(t.utc), t.after) << "zone " << zone << " at " << text(t.utc);
      EXPECT_EQ(u.evaluateAt(t.utc + 1000000), t.after) << "zone " << zone << " after " << text(t.utc);
    }

    // Hour by hour through each checked year, the offset matches the last change.
    std::map<int, std::vector<Transition>> byYear;
    for (const Transition& t : list) {
      TejRtcDateTime dt{};
      tejRtcSetTick(&dt, &t.utc);
      byYear[dt.year].push_back(t);
    }
    for (const auto& [year, changes] : byYear) {
      Utility u(zone);
      const TejRtcTick start = tickOf(dateTime(year, 1, 1));
      const TejRtcTick end = tickOf(dateTime(year + 1, 1, 1));
      size_t next = 0;
      int expected = changes.front().before;
      int mismatches = 0;
      u.evaluateAt(start - kHour);  // the first evaluation settles the record
      for (TejRtcTick at = start; at < end; at += kHour) {
        while (next < changes.size() && changes[next].utc <= at) expected = changes[next++].after;
        if (u.evaluateAt(at) != expected && ++mismatches <= 3) {
          ADD_FAILURE() << "zone " << zone << " at " << text(at) << " expected offset " << expected;
        }
      }
      EXPECT_EQ(u.writes(), 1 + static_cast<int>(changes.size())) << "zone " << zone << " year " << year;
    }
  }
}

TEST(RtcZone, LocalTimesMatchZoneinfo) {
  for (const LocalCase& c : kLocals) {
    const TejRtcDateTime local = dateTime(c.year, c.month, c.day, c.hour, c.minute);
    TejRtcTick utc = 0;
    bool inDst = false;
    ASSERT_EQ(rtcutil::localToUtc(c.zone, true, local, &utc, &inDst), 0);
    EXPECT_EQ(utc, c.utc) << "zone " << c.zone << " local " << text(tickOf(local));
  }
}

TEST(RtcZone, RulesAndPeriods) {
  struct Case {
    int zone;
    TejRtcDateTime local;
    int32_t adjust;
    bool during;
  } cases[] = {
      // Zone 38 in standard time: the period starts at 02:00 on the last Sunday of March.
      {38, dateTime(2016, 3, 27, 1, 59, 59), rtcutil::kAdjustEndEarlier, false},
      {38, dateTime(2016, 3, 27, 2, 0, 0), rtcutil::kAdjustEndEarlier, true},
      // In summer time it ends at 03:00 summer time on the last Sunday of October.
      {38, dateTime(2016, 10, 30, 2, 59, 59), rtcutil::kAdjustStartLater, true},
      {38, dateTime(2016, 10, 30, 3, 0, 0), rtcutil::kAdjustStartLater, false},
      // ... which is 02:00 standard time.
      {38, dateTime(2016, 10, 30, 1, 59, 59), rtcutil::kAdjustEndEarlier, true},
      {38, dateTime(2016, 10, 30, 2, 0, 0), rtcutil::kAdjustEndEarlier, false},
      // Zone 113: January lies in the period that began in October of the year before.
      {113, dateTime(2016, 1, 15, 12), rtcutil::kAdjustNone, true},
      {113, dateTime(2016, 6, 15, 12), rtcutil::kAdjustNone, false},
      {113, dateTime(2016, 11, 15, 12), rtcutil::kAdjustNone, true},
      // Zone 33: suspended in the exclusive period although its rules say summer time.
      {33, dateTime(2015, 7, 1, 12), rtcutil::kAdjustNone, false},
      {33, dateTime(2015, 6, 1, 12), rtcutil::kAdjustNone, true},
      {33, dateTime(2015, 8, 1, 12), rtcutil::kAdjustNone, true},
      {33, dateTime(2012, 7, 1, 12), rtcutil::kAdjustNone, true},
      {33, dateTime(2015, 6, 18, 2, 59), rtcutil::kAdjustStartLater, true},   // summer clock, before 03:00
      {33, dateTime(2015, 6, 18, 3, 0), rtcutil::kAdjustStartLater, false},   // suspension starts
      {33, dateTime(2015, 7, 16, 1, 59), rtcutil::kAdjustEndEarlier, false},  // standard clock
      {33, dateTime(2015, 7, 16, 2, 0), rtcutil::kAdjustEndEarlier, true},    // summer time resumes
      // Zone 89: fixed days.
      {89, dateTime(2018, 3, 21, 23, 59), rtcutil::kAdjustNone, false},
      {89, dateTime(2018, 3, 22, 0, 0), rtcutil::kAdjustNone, true},
      // Zone 71: the last Friday of March (2016-03-25).
      {71, dateTime(2016, 3, 25, 1, 59), rtcutil::kAdjustNone, false},
      {71, dateTime(2016, 3, 25, 2, 0), rtcutil::kAdjustNone, true},
      // Zone 118 crosses the new year from October to January.
      {118, dateTime(2017, 1, 1, 0), rtcutil::kAdjustNone, true},
      {118, dateTime(2017, 1, 15, 3), rtcutil::kAdjustNone, false},  // third Sunday of January 2017
  };
  for (const Case& c : cases) {
    bool during = !c.during;
    ASSERT_EQ(rtcutil::isDuringDst(c.zone, c.local, c.adjust, &during), 0);
    EXPECT_EQ(during, c.during) << "zone " << c.zone << " " << text(tickOf(c.local)) << " adjust " << c.adjust;
  }
  bool during = false;
  EXPECT_EQ(rtcutil::isDuringDst(120, dateTime(2016, 1, 1), 0, &during), -1);
  EXPECT_EQ(rtcutil::isDuringDst(-1, dateTime(2016, 1, 1), 0, &during), -1);
}

TEST(RtcZone, RuleDays) {
  struct Case {
    rtcutil::DstRule rule;
    int year;
    int month, day;
  } cases[] = {
      {{0, 3, 0, 2, 0, 2, 0}, 2016, 3, 13},    // second Sunday of March
      {{0, 11, 0, 2, 0, 1, 0}, 2016, 11, 6},   // first Sunday of November
      {{0, 3, 0, 2, 0, 0, 0}, 2016, 3, 27},    // last Sunday of March
      {{0, 10, 0, 3, 0, 0, 0}, 2015, 10, 25},  // last Sunday of October
      {{0, 4, 0, 0, 0, 4, 0}, 2017, 4, 23},    // fourth Sunday of April
      {{0, 3, 0, 2, 0, 0, 5}, 2016, 3, 25},    // last Friday of March
      {{0, 5, 0, 0, 0, 0, 0}, 2015, 5, 31},    // last Sunday, the month's last day
      {{0, 2, 0, 0, 0, 1, 1}, 2016, 2, 1},     // first Monday, the month's first day
      {{0, 9, 22, 0, 0, 0, 0}, 2018, 9, 22},   // a fixed day
      {{2014, 6, 28, 3, 0, 0, 0}, 2020, 6, 28},  // a rule of one year keeps its year
  };
  for (const Case& c : cases) {
    TejRtcDateTime dt{};
    rtcutil::getDateTime(c.year, c.rule, &dt);
    EXPECT_EQ(dt.year, c.rule.year != 0 ? c.rule.year : c.year);
    EXPECT_EQ(dt.month, c.month);
    EXPECT_EQ(dt.day, c.day) << c.year << "-" << c.month;
    EXPECT_EQ(dt.hour, c.rule.hour);
    EXPECT_EQ(dt.second, 0);
  }
}

TEST(RtcZone, SkippedHourIsStandardTime) {
  // Zone 38, 02:30 on the last Sunday of March does not exist: taken as standard time
  // (UTC = local - 60 minutes) while the record gets the summer hour, so local time then
  // reads 03:30.
  const TejRtcDateTime local = dateTime(2016, 3, 27, 2, 30);
  bool skipped = false;
  ASSERT_EQ(rtcutil::isDuringDstNotExistTime(38, local, &skipped), 0);
  EXPECT_TRUE(skipped);
  TejRtcTick utc = 0;
  bool inDst = false;
  ASSERT_EQ(rtcutil::localToUtc(38, true, local, &utc, &inDst), 0);
  EXPECT_TRUE(inDst);
  EXPECT_EQ(utc, tickOf(local) - kHour);
  EXPECT_EQ(text(utc + 2 * kHour), "2016-03-27T03:30:00.00Z");

  // The hour after an exclusive period of zone 33 is skipped too.
  ASSERT_EQ(rtcutil::isDuringDstNotExistTime(33, dateTime(2015, 7, 16, 2, 15), &skipped), 0);
  EXPECT_TRUE(skipped);
  ASSERT_EQ(rtcutil::isDuringDstNotExistTime(33, dateTime(2015, 7, 16, 3, 0), &skipped), 0);
  EXPECT_FALSE(skipped);

  // Summer time disabled: the zone offset only.
  ASSERT_EQ(rtcutil::localToUtc(38, false, dateTime(2016, 7, 1, 12), &utc, &inDst), 0);
  EXPECT_FALSE(inDst);
  EXPECT_EQ(utc, tickOf(dateTime(2016, 7, 1, 11)));
  // A local time that would fall before the first tick is refused.
  EXPECT_EQ(rtcutil::localToUtc(119, false, dateTime(1, 1, 1, 5), &utc, &inDst), -1);
  EXPECT_EQ(rtcutil::localToUtc(120, false, dateTime(2016, 7, 1, 12), &utc, &inDst), -1);
}

TEST(RtcZone, WithoutSummerTimeOnlyTheFirstEvaluationWrites) {
  for (int zone : {38, 36, 0}) {
    Utility u(zone, false);
    const TejRtcTick july = tickOf(dateTime(2016, 7, 1));
    EXPECT_EQ(u.evaluateAt(july), tejRtcUtilGetTimeZoneOffsetTime(zone));
    for (int i = 1; i < 48; ++i) u.evaluateAt(july + static_cast<uint64_t>(i) * kHour);
    EXPECT_EQ(u.writes(), 1);
    EXPECT_EQ(u.state(), 0);
  }
  // A summer hour left in force is withdrawn once summer time is off.
  int32_t next = -1;
  bool update = false;
  ASSERT_EQ(rtcutil::evaluate(38, false, 1, dateTime(2016, 7, 1), &next, &update), 0);
  EXPECT_TRUE(update);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(rtcutil::evaluate(120, true, 0, dateTime(2016, 7, 1), &next, &update), -1);
}

TEST(RtcZone, TableLookups) {
  EXPECT_EQ(rtcUtilGetCountTimeZoneDstInfo(), 120);
  EXPECT_EQ(rtcUtilGetCountDstExclusiveInfo(), 5);
  struct Case {
    int index;
    int offset;
    int dst;
  } cases[] = {{0, -660, 0},  {3, -540, 1},  {19, -270, 0}, {28, -180, 1}, {33, 0, 1},  {36, 0, 0},
               {38, 60, 1},   {39, 60, 0},   {50, 60, 0},   {82, 180, 0},  {89, 210, 1}, {100, 345, 0},
               {113, 570, 1}, {117, 720, 0}, {119, 780, 1}, {120, 0, 0},   {-1, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(tejRtcUtilGetTimeZoneOffsetTime(c.index), c.offset) << c.index;
    EXPECT_EQ(tejRtcUtilGetDst(c.index), c.dst) << c.index;
  }
  int withDst = 0;
  for (int i = 0; i < 120; ++i) withDst += tejRtcUtilGetDst(i);
  EXPECT_EQ(withDst, 69);
}

}  // namespace
