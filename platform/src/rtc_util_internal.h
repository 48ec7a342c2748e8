// The clock utility's zone table and daylight-saving rules (not part of the library's
// interface; tests reach them through this header).
#pragma once

#include <cstdint>

#include "platform/rtc.h"

namespace rtcutil {

// A local date-time named by a rule; second and microsecond are 0.
struct DstRule {
  uint16_t year;     // 0: every year
  uint16_t month;    // 1 to 12
  uint16_t day;      // 1 to 31, or 0 to choose the day by week and weekday
  uint16_t hour;
  uint16_t minute;
  uint16_t week;     // 1 to 4: first to fourth such weekday; 0: the last
  uint16_t weekday;  // 0 Sunday to 6 Saturday
};

struct TimeZoneDstInfo {
  int16_t offset;  // minutes east of UTC
  uint16_t dst;    // 1: the zone observes daylight saving
  DstRule start;
  DstRule end;
};

// A period in which daylight saving is suspended although the zone's rules say it is in
// force.
struct DstExclusiveInfo {
  int32_t zone;
  DstRule start;
  DstRule end;
};

inline constexpr int32_t kZoneCount = 120;
inline constexpr int32_t kExclusiveCount = 5;

extern const TimeZoneDstInfo g_timeZoneDstInfo[kZoneCount];
extern const DstExclusiveInfo g_dstExclusiveInfo[kExclusiveCount];

// Adjustments of a period's bounds by one hour.
enum Adjust : int32_t {
  kAdjustNone = 0,
  kAdjustStartLater = 1,
  kAdjustEndEarlier = 2,
  kAdjustEndLater = 3,
  kAdjustStartEarlier = 4,
};

// The local date-time a rule names in the given year.
void getDateTime(int32_t year, const DstRule& rule, TejRtcDateTime* out);
// Whether the local time lies in [start, end) of the period, with the adjustment.
// Returns 0, or -1 when a bound cannot be converted.
int32_t isDuringDate(const TejRtcDateTime& local, const DstRule& start, const DstRule& end, int32_t adjust,
                     bool* during);
// Whether the local time lies in the zone's daylight-saving period and outside its
// exclusive periods.
int32_t isDuringDst(int32_t zone, const TejRtcDateTime& local, int32_t adjust, bool* during);
// Whether the local time lies in an hour that the clocks skip (from the zone's start rule,
// or from the end of one of its exclusive periods).
int32_t isDuringDstNotExistTime(int32_t zone, const TejRtcDateTime& local, bool* skipped);

// One evaluation of the summer-time state against the current local time. state is -1
// (not yet evaluated), 0 or 1. Gives the new state and whether the time-zone record must
// be written. Returns 0, or -1 when the rule evaluation fails.
int32_t evaluate(int32_t zone, bool summerTime, int32_t state, const TejRtcDateTime& local, int32_t* newState,
                 bool* update);
// The UTC tick of a local date-time of the zone and whether it is in daylight saving (a
// time in the skipped hour is taken as standard time). Returns 0 or -1.
int32_t localToUtc(int32_t zone, bool summerTime, const TejRtcDateTime& local, TejRtcTick* utc, bool* inDst);

// The summer-time state (-1 until the first evaluation).
int32_t summerTimeState();
void setSummerTimeState(int32_t state);

}  // namespace rtcutil
