// The flat interface of the update service: the title-patch check records, the event
// handed to the single check-event callback and the functions other modules call (the
// system-check records and the check handle are those of updater/upsrv_check.h). Every
// function forwards to the service core (updater/upsrv_core.h).
#pragma once

#include <cstdint>

#include "platform/rtc.h"
#include "updater/upsrv_check.h"

// Check-event types.
inline constexpr int32_t TEJ_UPSRV_EVENT_NEXT_CHECK_DATETIME = 1;  // next daily check time renewed
inline constexpr int32_t TEJ_UPSRV_EVENT_SYSTEM_CHECK_DONE = 2;    // a system update list was fetched
inline constexpr int32_t TEJ_UPSRV_EVENT_TITLE_CHECK_DONE = 3;     // a title-patch check finished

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
// The four system-check functions above (create, destroy, system check, cancel) as one
// table, which the process's start hands to modules that cannot link the service.
const TejUpsrvUpdateCheckFunctions* tejUpsrvUpdateCheckFunctionsInt();
int32_t tejUpsrvUpdateCheckGetUpdatelistURLInt(char* buffer, uint32_t size);
int32_t tejUpsrvGetNextUpdateDateTimeInt(TejRtcDateTime* out);
int32_t tejUpsrvUpdateAppdbForOxaInt();
