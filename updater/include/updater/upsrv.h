// The flat interface of the update service: the check records that cross it, the event
// handed to the single check-event callback, the opaque check handle and the functions
// other modules call. Every function forwards to the service core (updater/upsrv_core.h).
#pragma once

#include <cstdint>

#include "platform/rtc.h"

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

// Check-event types.
inline constexpr int32_t TEJ_UPSRV_EVENT_NEXT_CHECK_DATETIME = 1;  // next daily check time renewed
inline constexpr int32_t TEJ_UPSRV_EVENT_SYSTEM_CHECK_DONE = 2;    // a system update list was fetched
inline constexpr int32_t TEJ_UPSRV_EVENT_TITLE_CHECK_DONE = 3;     // a title-patch check finished

// The parameter of a system check.
struct TejUpsrvUpdateCheckParam {
  int32_t kind;          // TejUpsrvUpdateCheckForceLevel
  int32_t cacheMode;     // TEJ_UPSRV_CACHE_*
  char titleId[16];      // NUL-terminated; consulted by levels 3 and 4
  uint32_t optionFlags;  // TEJ_UPSRV_OPTION_*
};

// The verdict of a system check: kind 5: 1 newer offered, else 0; force levels: 0 not
// required, 1 required, 2 required but the kiosk permission forbids it; -1 the cache was
// cleared; -2 cache mode 2 found no valid list.
struct TejUpsrvUpdateCheckResult {
  int32_t verdict;
};

// The parameter of a title-patch check.
struct TejUpsrvUpdateCheckGameUpdateParam {
  uint8_t byServiceTrigger;  // 1 for the service's own triggers
  char titleId[13];          // the cache key
  char appVersion[6];
  char contentId[48];
  char secondText[13];
  uint32_t secondValue;
  uint32_t optionFlags;  // bit 0 tasks only with auto-download on; bit 1 ignore the skip switch; bit 2 dispatch
  uint32_t cacheMode;    // 0 fresh, 1 cache then fresh, 2 cache only, 3 clear the title, 4 dump
};

// The result of a title-patch check.
struct TejUpsrvUpdateCheckGameUpdateResult {
  uint32_t status;  // 0 no newer patch, 1 a newer patch, 2 one that needs newer system software
  char latestVersion[6];
  char tagName[17];
  char titleName[128];
  char changeInfoUrl[256];
  uint32_t packageCount;
  uint32_t flags;
  uint32_t requiredSystemVersion;
  int32_t resultCode;
};

// One package of the last title-patch check.
struct TejUpsrvUpdateCheckGameUpdatePackageInfo {
  uint64_t size;
  uint8_t sha256[32];
  char manifestUrl[256];
  uint8_t reserved[12];
  uint32_t type;  // 0 cumulative, 1 incremental
};

// The event handed to the check-event callback, cleared to zeros before it is filled.
struct TejUpsrvUpdateCheckCallbackEvent {
  int32_t type;
  int32_t result;            // type 2: the list fetch's code; type 3: the check's code; type 1: 0
  int32_t updateAvailable;   // type 2: 1 when a newer system software is offered
  TejUpsrvUpdateCheckGameUpdateParam gameUpdateParam;    // type 3
  TejUpsrvUpdateCheckGameUpdateResult gameUpdateResult;  // type 3
  TejRtcTick nextCheckTick;  // type 1: the next daily check, UTC
};

using TejUpsrvUpdateCheckCallback = void (*)(const TejUpsrvUpdateCheckCallbackEvent* event, void* argument);

// The check handle, opaque to callers.
struct UpsrvUpdateChecker;
using TejUpsrvUpdateCheckHandle = UpsrvUpdateChecker*;

// Starts the service (the parameter is not read); 0x80182501 when already started.
int32_t tejUpsrvInitializeInt(void* param);
// Releases the service and everything it owns.
int32_t tejUpsrvTerminateInt();
// Fills the single check-event slot and writes id 1.
int32_t tejUpsrvUpdateCheckRegisterCallbackInt(TejUpsrvUpdateCheckCallback callback, void* argument, int32_t* id);
// Clears the slot when it holds that id.
int32_t tejUpsrvUpdateCheckUnregisterCallbackInt(int32_t id);
// Delivers an event to the registered callback (the name is the interface's own).
int32_t _tejUpsrvUpdateCheckUnregisterCallbackInt(const TejUpsrvUpdateCheckCallbackEvent* event);
int32_t tejUpsrvUpdateCheckCreateHandlerInt(TejUpsrvUpdateCheckHandle* out);
int32_t tejUpsrvUpdateCheckDestroyHandlerInt(TejUpsrvUpdateCheckHandle handle);
int32_t tejUpsrvUpdateCheckDoCheckSystemInt(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckParam* param,
                                            TejUpsrvUpdateCheckResult* result);
int32_t tejUpsrvUpdateCheckDoCheckSystemForSettingsInt(TejUpsrvUpdateCheckHandle handle,
                                                       const TejUpsrvUpdateCheckParam* param,
                                                       TejUpsrvUpdateCheckResult* result);
int32_t tejUpsrvUpdateCheckDoCheckGameInt(TejUpsrvUpdateCheckHandle handle, const TejUpsrvUpdateCheckGameUpdateParam* param,
                                          TejUpsrvUpdateCheckGameUpdateResult* result);
int32_t tejUpsrvUpdateCheckRequestCheckGameInt(const TejUpsrvUpdateCheckGameUpdateParam* param);
int32_t tejUpsrvUpdateCheckGetPackageInfoInt(TejUpsrvUpdateCheckHandle handle, int32_t index,
                                             TejUpsrvUpdateCheckGameUpdatePackageInfo* info);
int32_t tejUpsrvUpdateCheckCancelInt(TejUpsrvUpdateCheckHandle handle);
int32_t tejUpsrvUpdateCheckGetUpdatelistURLInt(char* buffer, uint32_t size);
int32_t tejUpsrvGetNextUpdateDateTimeInt(TejRtcDateTime* out);
int32_t tejUpsrvUpdateAppdbForOxaInt();
