// The update service's system-check interface, the one definition of what crosses it:
// the check kinds, cache modes and option bits, the parameter and verdict records, the
// opaque check handle, and the table of the check functions for a module that cannot
// link the service and is handed them by the process's start (the account manager).
// The functions themselves are declared with the service's flat interface
// (updater/upsrv.h); the handle is defined by the service alone.
#pragma once

#include <cstdint>

#include "updater/upsrv_check_errors.h"

// The kind of a system check: 0..4 ask for a forced-update verdict at that level, 5 asks
// whether a newer system software is offered at all.
enum TejUpsrvUpdateCheckForceLevel : int32_t {
  TEJ_UPSRV_CHECK_FORCE_LEVEL0 = 0,
  TEJ_UPSRV_CHECK_FORCE_LEVEL1 = 1,
  TEJ_UPSRV_CHECK_FORCE_LEVEL2 = 2,
  TEJ_UPSRV_CHECK_FORCE_LEVEL3 = 3,
  TEJ_UPSRV_CHECK_FORCE_LEVEL4 = 4,
  TEJ_UPSRV_CHECK_NEWER_OFFERED = 5,
};

// Cache modes of a system check.
inline constexpr int32_t TEJ_UPSRV_CACHE_FETCH = 0;         // fetch the list afresh
inline constexpr int32_t TEJ_UPSRV_CACHE_PREFER = 1;        // cached list; fetch once when its check fails
inline constexpr int32_t TEJ_UPSRV_CACHE_ONLY = 2;          // cached list only
inline constexpr int32_t TEJ_UPSRV_CACHE_CLEAR = 3;         // clear the cache

// Option bits of a system check.
inline constexpr uint32_t TEJ_UPSRV_OPTION_FORCE_TASK = 1u << 0;    // create the download even when auto-download is off
inline constexpr uint32_t TEJ_UPSRV_OPTION_NON_RETAIL = 1u << 1;    // check on non-retail units; forbids cache modes 1 and 2
inline constexpr uint32_t TEJ_UPSRV_OPTION_DISPATCH = 1u << 2;      // hand a fresh result to the task dispatcher

// Verdict words beyond 0/1/2.
inline constexpr int32_t TEJ_UPSRV_VERDICT_CACHE_CLEARED = -1;
inline constexpr int32_t TEJ_UPSRV_VERDICT_NO_CACHE = -2;

// The parameter of a system check.
struct TejUpsrvUpdateCheckParam {
  int32_t kind;          // TejUpsrvUpdateCheckForceLevel
  int32_t cacheMode;     // TEJ_UPSRV_CACHE_*
  char titleId[16];      // NUL-terminated; consulted by levels 3 and 4
  uint32_t optionFlags;  // TEJ_UPSRV_OPTION_*
};
static_assert(sizeof(TejUpsrvUpdateCheckParam) == 28, "the check parameter's layout");

// The verdict of a system check: kind 5: 1 newer offered, else 0; force levels: 0 not
// required, 1 required, 2 required but the kiosk permission forbids it; -1 the cache was
// cleared; -2 cache mode 2 found no valid list.
struct TejUpsrvUpdateCheckResult {
  int32_t verdict;
};
static_assert(sizeof(TejUpsrvUpdateCheckResult) == 4, "the check result's layout");

// The check handle, opaque to callers.
struct UpsrvUpdateChecker;
using TejUpsrvUpdateCheckHandle = UpsrvUpdateChecker*;

// The system-check functions of the service as one table (the service hands out its own,
// tejUpsrvUpdateCheckFunctionsInt in updater/upsrv.h).
struct TejUpsrvUpdateCheckFunctions {
  int32_t (*createHandler)(TejUpsrvUpdateCheckHandle* out);
  int32_t (*destroyHandler)(TejUpsrvUpdateCheckHandle handle);
  int32_t (*doCheckSystem)(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckParam* param,
                           TejUpsrvUpdateCheckResult* result);
  int32_t (*cancel)(TejUpsrvUpdateCheckHandle handle);
};
