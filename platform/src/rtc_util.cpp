// The clock utility: keeps the kernel's time-zone record in step with the console's
// time-zone setting and with daylight saving, and sets the system clock from a local
// time. A thread re-evaluates the registry settings every 500 ms; whenever daylight
// saving begins or ends for the selected zone it writes the zone's offset and the
// daylight-saving minutes (60 or 0) into the record, so every local-time function of
// the clock library follows at once.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/clock.h"
#include "platform/registry.h"
#include "platform/rtc.h"
#include "platform/thread.h"
#include "rtc_internal.h"
#include "rtc_util_internal.h"

namespace rtcutil {

// The 120 zones of the console's time-zone setting: offset in minutes east of UTC, the
// daylight-saving flag, and the local start and end of daylight saving (rules as
// {year, month, day, hour, minute, week, weekday}; week 0 is the last such weekday).
// Daylight saving of zones 27 and 28 (-03:00, southern hemisphere) runs from the third
// Sunday of October to the third Sunday of February.
const TimeZoneDstInfo g_timeZoneDstInfo[kZoneCount] = {
    {-660, 0, {}, {}},  // 0
    {-660, 0, {}, {}},  // 1
    {-600, 0, {}, {}},  // 2
    {-540, 1, {0, 3, 0, 2, 0, 2, 0}, {0, 11, 0, 2, 0, 1, 0}},  // 3
    {-480, 1, {0, 3, 0, 2, 0, 2, 0}, {0, 11, 0, 2, 0, 1, 0}},  // 4
    {-480, 1, {0, 3, 0, 2, 0, 2, 0}, {0, 11, 0, 2, 0, 1, 0}},  // 5
    {-420, 1, {0, 3, 0, 2, 0, 2, 0}, {0, 11, 0, 2, 0, 1, 0}},  // 6
    {-420, 0, {}, {}},  // 7
    {-420, 1, {0, 4, 0, 2, 0, 1, 0}, {0, 10, 0, 2, 0, 0, 0}},  // 8
    {-360, 0, {}, {}},  // 9
    {-360, 1, {0, 3, 0, 2, 0, 2, 0}, {0, 11, 0, 2, 0, 1, 0}},  // 10
    {-360, 1, {0, 4, 0, 2, 0, 1, 0}, {0, 10, 0, 2, 0, 0, 0}},  // 11
    {-360, 1, {0, 4, 0, 2, 0, 1, 0}, {0, 10, 0, 2, 0, 0, 0}},  // 12
    {-360, 1, {0, 4, 0, 2, 0, 1, 0}, {0, 10, 0, 2, 0, 0, 0}},  // 13
    {-300, 0, {}, {}},  // 14
    {-300, 1, {0, 3, 0, 2, 0, 2, 0}, {0, 11, 0, 2, 0, 1, 0}},  // 15
    {-300, 0, {}, {}},  // 16
    {-300, 0, {}, {}},  // 17
    {-300, 0, {}, {}},  // 18
    {-270, 0, {}, {}},  // 19
    {-240, 1, {0, 9, 0, 0, 0, 2, 0}, {0, 4, 0, 0, 0, 4, 0}},  // 20
    {-240, 0, {}, {}},  // 21
    {-240, 1, {0, 3, 0, 2, 0, 2, 0}, {0, 11, 0, 2, 0, 1, 0}},  // 22
    {-240, 0, {}, {}},  // 23
    {-240, 0, {}, {}},  // 24
    {-240, 0, {}, {}},  // 25
    {-210, 1, {0, 3, 0, 2, 0, 2, 0}, {0, 11, 0, 2, 0, 1, 0}},  // 26
    {-180, 1, {0, 10, 0, 0, 0, 3, 0}, {0, 2, 0, 0, 0, 3, 0}},  // 27
    {-180, 1, {0, 10, 0, 0, 0, 3, 0}, {0, 2, 0, 0, 0, 3, 0}},  // 28
    {-180, 0, {}, {}},  // 29
    {-120, 1, {0, 4, 0, 2, 0, 1, 0}, {0, 10, 0, 2, 0, 0, 0}},  // 30
    {-120, 0, {}, {}},  // 31
    {-60, 1, {0, 3, 0, 0, 0, 0, 0}, {0, 10, 0, 1, 0, 0, 0}},  // 32
    {0, 1, {0, 4, 0, 2, 0, 0, 0}, {0, 9, 0, 3, 0, 0, 0}},  // 33
    {0, 1, {0, 3, 0, 1, 0, 0, 0}, {0, 10, 0, 2, 0, 0, 0}},  // 34
    {0, 1, {0, 3, 0, 1, 0, 0, 0}, {0, 10, 0, 2, 0, 0, 0}},  // 35
    {0, 0, {}, {}},  // 36
    {0, 1, {0, 3, 0, 1, 0, 0, 0}, {0, 10, 0, 2, 0, 0, 0}},  // 37
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 38
    {60, 0, {}, {}},  // 39
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 40
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 41
    {60, 1, {0, 4, 0, 2, 0, 1, 0}, {0, 9, 0, 2, 0, 1, 0}},  // 42
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 43
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 44
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 45
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 46
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 47
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 48
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 49
    {60, 0, {}, {}},  // 50
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 51
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 52
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 53
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 54
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 55
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 56
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 57
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 58
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 59
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 60
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 61
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 62
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 63
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 64
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 65
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 66
    {60, 1, {0, 3, 0, 2, 0, 0, 0}, {0, 10, 0, 3, 0, 0, 0}},  // 67
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 68
    {120, 1, {0, 3, 0, 0, 0, 0, 0}, {0, 10, 0, 1, 0, 0, 0}},  // 69
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 70
    {120, 1, {0, 3, 0, 2, 0, 0, 5}, {0, 10, 0, 2, 0, 1, 0}},  // 71
    {120, 0, {}, {}},  // 72
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 73
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 74
    {120, 1, {0, 3, 0, 0, 0, 0, 5}, {0, 10, 0, 0, 0, 0, 5}},  // 75
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 76
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 77
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 78
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 79
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 80
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 81
    {180, 0, {}, {}},  // 82
    {120, 0, {}, {}},  // 83
    {120, 1, {0, 3, 0, 3, 0, 0, 0}, {0, 10, 0, 4, 0, 0, 0}},  // 84
    {180, 0, {}, {}},  // 85
    {180, 0, {}, {}},  // 86
    {180, 0, {}, {}},  // 87
    {180, 0, {}, {}},  // 88
    {210, 1, {0, 3, 22, 0, 0, 0, 0}, {0, 9, 22, 0, 0, 0, 0}},  // 89
    {240, 0, {}, {}},  // 90
    {240, 0, {}, {}},  // 91
    {240, 0, {}, {}},  // 92
    {240, 0, {}, {}},  // 93
    {240, 1, {0, 3, 0, 4, 0, 0, 0}, {0, 10, 0, 5, 0, 0, 0}},  // 94
    {240, 0, {}, {}},  // 95
    {270, 0, {}, {}},  // 96
    {300, 0, {}, {}},  // 97
    {300, 0, {}, {}},  // 98
    {330, 0, {}, {}},  // 99
    {345, 0, {}, {}},  // 100
    {360, 0, {}, {}},  // 101
    {360, 0, {}, {}},  // 102
    {360, 0, {}, {}},  // 103
    {420, 0, {}, {}},  // 104
    {480, 0, {}, {}},  // 105
    {480, 0, {}, {}},  // 106
    {480, 0, {}, {}},  // 107
    {480, 0, {}, {}},  // 108
    {480, 0, {}, {}},  // 109
    {480, 0, {}, {}},  // 110
    {540, 0, {}, {}},  // 111
    {540, 0, {}, {}},  // 112
    {570, 1, {0, 10, 0, 2, 0, 1, 0}, {0, 4, 0, 3, 0, 1, 0}},  // 113
    {570, 0, {}, {}},  // 114
    {600, 1, {0, 10, 0, 2, 0, 1, 0}, {0, 4, 0, 3, 0, 1, 0}},  // 115
    {600, 0, {}, {}},  // 116
    {720, 0, {}, {}},  // 117
    {720, 1, {0, 10, 0, 2, 0, 3, 0}, {0, 1, 0, 3, 0, 3, 0}},  // 118
    {780, 1, {0, 9, 0, 3, 0, 0, 0}, {0, 4, 0, 4, 0, 1, 0}},  // 119
};

// Daylight saving suspended in zone 33 during Ramadan.
const DstExclusiveInfo g_dstExclusiveInfo[kExclusiveCount] = {
    {33, {2013, 7, 9, 3, 0, 0, 0}, {2013, 8, 7, 2, 0, 0, 0}},
    {33, {2014, 6, 28, 3, 0, 0, 0}, {2014, 7, 27, 2, 0, 0, 0}},
    {33, {2015, 6, 18, 3, 0, 0, 0}, {2015, 7, 16, 2, 0, 0, 0}},
    {33, {2016, 6, 6, 3, 0, 0, 0}, {2016, 7, 5, 2, 0, 0, 0}},
    {33, {2017, 5, 27, 3, 0, 0, 0}, {2017, 6, 25, 2, 0, 0, 0}},
};

namespace {

// -1 until the first evaluation, then 0 (standard time) or 1 (summer time). Written by
// the utility thread and by the set-up calls on other threads.
std::atomic<int32_t> g_is_summer_time{-1};

// Guards the index into g_timeZoneDstInfo; the rule functions below that take a zone call it
// before they touch the table.
bool validZone(int32_t zone) { return zone >= 0 && zone < kZoneCount; }

// Folds whatever error dateTimeToTick gives into -1, the one failure value that the functions of
// this namespace return.
int32_t tickOf(const TejRtcDateTime& dt, TejRtcTick* tick) { return rtc::dateTimeToTick(dt, tick) == 0 ? 0 : -1; }

}  // namespace

// The state goes together with the daylight-saving minutes of the time-zone record: the code that
// sets it to 0 or 1 also writes 60 times that value into the record. A new caller must change
// both, or the next evaluation starts from a state the local clock does not show.
int32_t summerTimeState() { return g_is_summer_time.load(); }
void setSummerTimeState(int32_t state) { g_is_summer_time.store(state); }

// Resolves a rule in one of three ways: a fixed day, the nth weekday of the month, or the last
// such weekday. The weekday arithmetic needs tejRtcGetDayOfWeek to number the days as DstRule
// does, from 0 for Sunday. No result is checked here; callers learn of an impossible date when
// they convert it to a tick.
void getDateTime(int32_t year, const DstRule& rule, TejRtcDateTime* out) {
  // A rule with its own year ignores the argument, which ties the exclusive periods to a single
  // year while the zone rules recur.
  out->year = static_cast<uint16_t>(rule.year != 0 ? rule.year : year);
  out->month = rule.month;
  // A fixed day takes precedence over week and weekday, as in zone 89, whose period starts on 22
  // March whatever weekday that is.
  if (rule.day != 0) {
    out->day = rule.day;
  } else if (rule.week >= 1 && rule.week <= 4) {
    const int32_t first = tejRtcGetDayOfWeek(out->year, out->month, 1);
    // The modulo gives the days from the 1st to the first wanted weekday; adding 7 keeps it from
    // going negative. Second Sunday of March 2024: the 1st is a Friday (5), so (0 - 5 + 7) % 7 =
    // 2, and 1 + 2 + 7 = 10 March.
    out->day = static_cast<uint16_t>(1 + (rule.weekday - first + 7) % 7 + 7 * (rule.week - 1));
  } else {
    const int32_t last = tejRtcGetDaysInMonth(out->year, out->month);
    const int32_t lastDay = tejRtcGetDayOfWeek(out->year, out->month, last);
    // Steps back from the month's last day to the wanted weekday. Last Sunday of October 2024: the
    // 31st is a Thursday (4), so (4 - 0 + 7) % 7 = 4 and the day is the 27th.
    out->day = static_cast<uint16_t>(last - (lastDay - rule.weekday + 7) % 7);
  }
  out->hour = rule.hour;
  out->minute = rule.minute;
  out->second = 0;
  out->microsecond = 0;
}

// Turns both bounds and the local time into ticks and compares them as plain numbers, all three on
// the local clock with no zone offset applied. *during is written only on success.
int32_t isDuringDate(const TejRtcDateTime& local, const DstRule& start, const DstRule& end, int32_t adjust,
                     bool* during) {
  int32_t startYear = local.year;
  int32_t endYear = local.year;
  if (end.month < start.month) {
    // The period crosses the new year: before the start month it began last year.
    if (local.month < start.month || local.month > 12) {
      // For zone 27 (October to February), January 2024 is tested against October 2023 to February
      // 2024. June 2024 gets the same bounds and falls after the end.
      startYear = local.year - 1;
    } else {
      // From the start month on, the period ends next year: November 2024 is tested against
      // October 2024 to February 2025.
      endYear = local.year + 1;
    }
  }
  TejRtcDateTime s, e;
  getDateTime(startYear, start, &s);
  getDateTime(endYear, end, &e);
  TejRtcTick startTick, endTick, now;
  if (tickOf(s, &startTick) != 0 || tickOf(e, &endTick) != 0 || tickOf(local, &now) != 0) return -1;
  // The hour is moved on the ticks and not on the date fields, so it carries across midnight: zone
  // 20 ends on a Sunday at 00:00, and an hour earlier is Saturday 23:00.
  switch (adjust) {
    case kAdjustStartLater: startTick += rtc::kTicksPerHour; break;
    case kAdjustEndEarlier: endTick -= rtc::kTicksPerHour; break;
    case kAdjustEndLater: endTick += rtc::kTicksPerHour; break;
    case kAdjustStartEarlier: startTick -= rtc::kTicksPerHour; break;
    default: break;
  }
  *during = startTick <= now && now < endTick;
  return 0;
}

// Tests the zone's own period first and then takes out the exclusive ones. The zone should have
// its dst flag set: the others have empty rules with month 0, which name no real date, and so
// evaluate and localToUtc check the flag before they call.
int32_t isDuringDst(int32_t zone, const TejRtcDateTime& local, int32_t adjust, bool* during) {
  if (!validZone(zone)) return -1;
  const TimeZoneDstInfo& z = g_timeZoneDstInfo[zone];
  bool inPeriod = false;
  if (isDuringDate(local, z.start, z.end, adjust, &inPeriod) != 0) return -1;
  if (inPeriod) {
    // An exclusive period works the other way round: clocks go back at its start and forward at
    // its end. While the clock holds the summer hour its end therefore moves later, and in
    // standard time its start moves earlier. In zone 33 on 9 July 2013, the clock goes back from
    // 03:00 to 02:00, and the start moved to 02:00 keeps that repeated hour excluded.
    const int32_t exclusiveAdjust =
        adjust == kAdjustStartLater ? kAdjustEndLater : adjust == kAdjustEndEarlier ? kAdjustStartEarlier : kAdjustNone;
    for (const DstExclusiveInfo& ex : g_dstExclusiveInfo) {
      if (ex.zone != zone) continue;
      bool excluded = false;
      if (isDuringDate(local, ex.start, ex.end, exclusiveAdjust, &excluded) != 0) return -1;
      if (excluded) {
        inPeriod = false;
        break;
      }
    }
  }
  *during = inPeriod;
  return 0;
}

// Clocks go forward at the zone's start rule and at the end of an exclusive period, so those are
// the two places where an hour is missing. If the start is 02:00, then 02:00 up to but not
// including 03:00 counts as skipped.
int32_t isDuringDstNotExistTime(int32_t zone, const TejRtcDateTime& local, bool* skipped) {
  if (!validZone(zone)) return -1;
  TejRtcTick now;
  if (tickOf(local, &now) != 0) return -1;
  // Taking the rule in the local time's own year is enough even for a period that crosses the new
  // year, because only the hour right after the rule's moment matters. An exclusive end keeps its
  // fixed year and so cannot match in other years.
  auto inHourFrom = [&](const DstRule& rule, bool* inside) {
    TejRtcDateTime from;
    getDateTime(local.year, rule, &from);
    TejRtcTick fromTick;
    if (tickOf(from, &fromTick) != 0) return -1;
    *inside = fromTick <= now && now < fromTick + rtc::kTicksPerHour;
    return 0;
  };
  bool inside = false;
  if (inHourFrom(g_timeZoneDstInfo[zone].start, &inside) != 0) return -1;
  for (const DstExclusiveInfo& ex : g_dstExclusiveInfo) {
    if (inside) break;
    if (ex.zone == zone && inHourFrom(ex.end, &inside) != 0) return -1;
  }
  *skipped = inside;
  return 0;
}

// Decides the next state without writing anything; tejRtcUtilUpdateConf applies the result. The
// caller must supply a real local time only if summerTime is on and the zone has its dst flag set,
// as local is not read otherwise.
int32_t evaluate(int32_t zone, bool summerTime, int32_t state, const TejRtcDateTime& local, int32_t* newState,
                 bool* update) {
  if (!validZone(zone)) return -1;
  // The first evaluation counts as a change even when it ends in standard time, so the record
  // receives the zone's offset at least once. After that, -1 is handled as standard time.
  bool changed = state == -1;
  if (state == -1) state = 0;
  int32_t next = state;
  if (summerTime && g_timeZoneDstInfo[zone].dst == 1) {
    // In summer time the local clock already holds the extra hour, so the start moves
    // one hour later; in standard time the end moves one hour earlier.
    bool during = false;
    // The adjustment stops the state from flipping back in the repeated hour. Zone 10 ends at
    // 02:00 on 3 November 2024: at 02:00 summer time the state becomes 0 and the clock shows
    // 01:00. With the end moved to 01:00 that is already outside the period; with the end left at
    // 02:00 the next evaluation would switch summer time on again.
    if (isDuringDst(zone, local, state == 1 ? kAdjustStartLater : kAdjustEndEarlier, &during) != 0) return -1;
    if (state == 0 && during) {
      next = 1;
      changed = true;
    } else if (state == 1 && !during) {
      next = 0;
      changed = true;
    }
  } else if (state == 1) {
    // Summer time switched off (or a zone without it) while the summer hour is in force.
    next = 0;
    changed = true;
  }
  *newState = next;
  *update = changed;
  return 0;
}

// Uses the unadjusted period, so a time in the repeated hour is taken as its first, summer pass:
// in zone 10, 01:30 on 3 November 2024 gives 06:30 UTC.
int32_t localToUtc(int32_t zone, bool summerTime, const TejRtcDateTime& local, TejRtcTick* utc, bool* inDst) {
  if (!validZone(zone)) return -1;
  const TimeZoneDstInfo& z = g_timeZoneDstInfo[zone];
  TejRtcTick tick;
  if (tickOf(local, &tick) != 0) return -1;
  bool during = false;
  bool skipped = false;
  if (summerTime && z.dst == 1) {
    if (isDuringDst(zone, local, kAdjustNone, &during) != 0) return -1;
    if (during && isDuringDstNotExistTime(zone, local, &skipped) != 0) return -1;
  }
  // A time in the skipped hour is taken as standard time.
  const int64_t minutes = z.offset + (during && !skipped ? 60 : 0);
  // For a skipped time inDst stays true although no extra hour is subtracted. In zone 10, 02:30 on
  // 10 March 2024 becomes 08:30 UTC; summer time began there at 08:00 UTC, so the clock then reads
  // 03:30.
  const int64_t shift = minutes * static_cast<int64_t>(rtc::kTicksPerMinute);
  // Only zones east of UTC can take the tick below zero. West of UTC the shift is negative, and
  // the unsigned subtraction that follows wraps round to an addition.
  if (shift > 0 && tick < static_cast<uint64_t>(shift)) return -1;
  *utc = tick - static_cast<uint64_t>(shift);
  *inDst = during;
  return 0;
}

}  // namespace rtcutil

namespace {

// The utility thread. It waits its 500 ms between evaluations on a condition, so that
// tejRtcUtilTerminate can wake it and let it leave its loop instead of unwinding it by
// force in the middle of an evaluation.
std::mutex g_threadLock;  // serialises start and stop
// Guarded by g_threadLock; g_thread holds a joinable handle only while this is true.
bool g_threadRunning = false;
TejPthread g_thread{};
// Created by the first tejRtcUtilInitialize and kept, like g_wake, after the thread has ended, so
// that a restart uses the same pair. A null handle means it has still to be created.
TejPthreadMutex g_waitLock = nullptr;
TejPthreadCond g_wake = nullptr;
bool g_stop = false;  // guarded by g_waitLock

constexpr uint64_t kEvaluationPeriodUs = 500000;

// The last refused index. A bad setting is read again at every evaluation, and this keeps it from
// printing a line twice a second.
std::atomic<int32_t> g_reportedBadZone{-1};

// Reads the zone index and the summer-time switch. A zone outside the table is refused
// (reported once per value).
int32_t readSettings(int32_t* zone, bool* summerTime) {
  // Both values are read into locals, so the caller's variables change only on success. Registry
  // errors are passed on unchanged, and a zone outside the table gives -1.
  int32_t index = 0;
  int32_t summer = 0;
  int32_t rc = tejRegMgrGetInt(TEJ_RTC_REG_TIME_ZONE, &index);
  if (rc != 0) return rc;
  rc = tejRegMgrGetInt(TEJ_RTC_REG_SUMMER_TIME, &summer);
  if (rc != 0) return rc;
  if (index < 0 || index >= rtcutil::kZoneCount) {
    // exchange stores the new index and returns the previous one in a single step, so threads
    // reading the same bad value together print it once. A valid zone in between does not reset
    // the memory.
    if (g_reportedBadZone.exchange(index) != index) {
      std::printf("[RTC] ERR: time zone index %d is outside the zone table (0 to %d)\n", index,
                  rtcutil::kZoneCount - 1);
    }
    return -1;
  }
  *zone = index;
  *summerTime = summer == 1;
  return 0;
}

// g_waitLock is held whenever g_stop is tested but released during the evaluation, so
// tejRtcUtilTerminate can set the flag without waiting for the registry and clock calls. A stop
// request made meanwhile is seen as soon as the lock is taken again.
void* utilThread(void*) {
  tejPthreadMutexLock(&g_waitLock);
  while (!g_stop) {
    tejPthreadMutexUnlock(&g_waitLock);
    tejRtcUtilUpdateConf();
    tejPthreadMutexLock(&g_waitLock);
    // The deadline is taken after the evaluation, so the period is 500 ms plus the time the
    // evaluation took.
    const uint64_t deadline = host::clock::monotonicUs() + kEvaluationPeriodUs;
    // A wait on a condition may end early, so the loop works out the time left and waits again
    // until the deadline passes or g_stop is set. The difference is positive and at most 500000
    // here, which fits the 32-bit argument.
    while (!g_stop) {
      const uint64_t now = host::clock::monotonicUs();
      if (now >= deadline) break;
      tejPthreadCondTimedwait(&g_wake, &g_waitLock, static_cast<uint32_t>(deadline - now));
    }
  }
  tejPthreadMutexUnlock(&g_waitLock);
  return nullptr;
}

}  // namespace

int32_t tejRtcUtilInitialize() {
  std::lock_guard<std::mutex> guard(g_threadLock);
  // Starting twice is harmless: the second call reports success and leaves the running thread
  // alone.
  if (g_threadRunning) return 0;
  int32_t rc = 0;
  // Each handle is created only if it is still null, so a call after a partial failure goes on
  // with what is left.
  if (g_waitLock == nullptr) rc = tejPthreadMutexInit(&g_waitLock, nullptr, "TejRtcUtilMutex");
  if (rc == 0 && g_wake == nullptr) rc = tejPthreadCondInit(&g_wake, nullptr, "TejRtcUtilCond");
  if (rc != 0) return rc;
  // Must come before the thread is created: after an earlier stop the flag is still true, and the
  // new thread would leave its loop at once. No lock is needed, since no utility thread exists at
  // this point.
  g_stop = false;
  rc = tejPthreadCreate(&g_thread, nullptr, utilThread, nullptr, "TejRtcUtilThread");
  if (rc == 0) g_threadRunning = true;
  return rc;
}

int32_t tejRtcUtilTerminate() {
  std::lock_guard<std::mutex> guard(g_threadLock);
  if (!g_threadRunning) return 0;
  // Setting the flag and signalling under g_waitLock means the wake-up cannot fall between the
  // thread's test of g_stop and its wait.
  tejPthreadMutexLock(&g_waitLock);
  g_stop = true;
  tejPthreadCondSignal(&g_wake);
  tejPthreadMutexUnlock(&g_waitLock);
  // g_waitLock has to be free by now, because the thread takes it again before it can leave.
  // g_threadLock stays held, so a simultaneous start waits until the old thread has ended.
  const int32_t rc = tejPthreadJoin(g_thread, nullptr);
  g_threadRunning = false;
  return rc;
}

// One pass of settings, clock and rules, run by the utility thread and also directly by
// tejRtcUtilSetConf. A failure at any step leaves both state and record as they were.
int32_t tejRtcUtilUpdateConf() {
  int32_t zone = 0;
  bool summerTime = false;
  const int32_t rc = readSettings(&zone, &summerTime);
  if (rc != 0) return rc;

  const int32_t state = rtcutil::summerTimeState();
  TejRtcDateTime local{};
  // The local clock is read only under the condition in which evaluate looks at it; otherwise
  // local stays zeroed. The reading already includes the record's present daylight minutes, which
  // is what evaluate's one-hour adjustments rely on.
  if (summerTime && rtcutil::g_timeZoneDstInfo[zone].dst == 1 && tejRtcGetCurrentClockLocalTime(&local) != 0) {
    return -1;
  }
  int32_t next = 0;
  bool update = false;
  if (rtcutil::evaluate(zone, summerTime, state, local, &next, &update) != 0) return -1;
  // Between transitions nothing is written, so an offset stored through tejRtcUtilSetConf stays
  // until the state changes.
  if (update) {
    rtcutil::setSummerTimeState(next);
    tejRtcSetConf(0, 0, rtcutil::g_timeZoneDstInfo[zone].offset, 60 * next);
  }
  return 0;
}

// Writes the given offset with no daylight minutes, sets the state to match, and evaluates at
// once. If summer time is in force, that evaluation moves the state from 0 to 1 and rewrites the
// record with the offset of the zone in the registry, not the argument; otherwise the argument
// stands.
int32_t tejRtcUtilSetConf(int32_t timezoneMinutes) {
  tejRtcSetConf(0, 0, timezoneMinutes, 0);
  rtcutil::setSummerTimeState(0);
  tejRtcUtilUpdateConf();
  return 0;
}

// Converts with the registry's zone and not with the offset now in the record, then brings record
// and state into line with the new time.
int32_t tejRtcUtilSetCurrentClockLocalTime(const TejRtcDateTime* localTime) {
  if (localTime == nullptr) return -1;
  int32_t zone = 0;
  bool summerTime = false;
  const int32_t rc = readSettings(&zone, &summerTime);
  if (rc != 0) return rc;
  TejRtcTick utc = 0;
  bool inDst = false;
  if (rtcutil::localToUtc(zone, summerTime, *localTime, &utc, &inDst) != 0) return -1;
  // The clock is set first so that a refused time leaves the record and state as they
  // were.
  if (tejRtcSetCurrentTick(&utc) != 0) return -1;
  // The state follows from the time just set, so local time is right at once without waiting for
  // the utility thread. In zone 10, a July date stores an offset of -360 and 60 daylight minutes.
  const int32_t state = inDst ? 1 : 0;
  rtcutil::setSummerTimeState(state);
  tejRtcSetConf(0, 0, rtcutil::g_timeZoneDstInfo[zone].offset, 60 * state);
  return 0;
}

// Index 99 gives 330, that is 5 h 30 min east. An index outside the table gives 0, which a caller
// cannot tell from a zone at UTC.
int32_t tejRtcUtilGetTimeZoneOffsetTime(int32_t index) {
  return index >= 0 && index < rtcutil::kZoneCount ? rtcutil::g_timeZoneDstInfo[index].offset : 0;
}

// Gives the zone's fixed flag, not whether summer time is in force now; an index outside the table
// reads as a zone without daylight saving.
int32_t tejRtcUtilGetDst(int32_t index) {
  return index >= 0 && index < rtcutil::kZoneCount ? rtcutil::g_timeZoneDstInfo[index].dst : 0;
}

// Valid indexes for the two getters above run from 0 to this count less one.
int32_t rtcUtilGetCountTimeZoneDstInfo() { return rtcutil::kZoneCount; }
int32_t rtcUtilGetCountDstExclusiveInfo() { return rtcutil::kExclusiveCount; }
