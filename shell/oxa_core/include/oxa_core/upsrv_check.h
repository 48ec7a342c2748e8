// What the updater event glue uses of the update service: its start, and its single
// check-event callback slot with the event record it hands to that slot. The update
// service defines these functions; the glue only calls them.
#pragma once

#include <cstdint>

#include "platform/rtc.h"

// Result codes of the update service that the glue meets or gives.
inline constexpr int32_t TEJ_UPSRV_ERROR_ALREADY_INITIALIZED = static_cast<int32_t>(0x80182501);
inline constexpr int32_t TEJ_UPSRV_ERROR_NOT_INITIALIZED = static_cast<int32_t>(0x80182502);
inline constexpr int32_t TEJ_UPSRV_ERROR_CREATE = static_cast<int32_t>(0x80182503);
inline constexpr int32_t TEJ_UPSRV_ERROR_INVALID_ARGUMENT = static_cast<int32_t>(0x80182504);
inline constexpr int32_t TEJ_UPSRV_ERROR_SLOT_TAKEN = static_cast<int32_t>(0x80182509);
inline constexpr int32_t TEJ_UPSRV_ERROR_INVALID_PARAM = static_cast<int32_t>(0x80182602);

// Check-event types.
inline constexpr int32_t TEJ_UPSRV_EVENT_NEXT_CHECK_DATETIME = 1;  // next daily check time renewed
inline constexpr int32_t TEJ_UPSRV_EVENT_SYSTEM_CHECK_DONE = 2;    // system-software check finished
inline constexpr int32_t TEJ_UPSRV_EVENT_TITLE_CHECK_DONE = 3;     // title-patch check finished

// The parameter of a title-patch check.
struct TejUpsrvUpdateCheckGameUpdateParam {
  uint8_t byServiceTrigger;  // 1 for the service's own triggers
  char titleId[13];
  char appVersion[6];
  char contentId[48];
  char secondText[13];
  uint32_t secondValue;
  uint32_t optionFlags;
  uint32_t cacheMode;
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

// The event handed to the check-event callback, cleared to zeros before it is filled.
struct TejUpsrvUpdateCheckCallbackEvent {
  int32_t type;
  int32_t result;            // the service's result code of the event (0 for type 1)
  int32_t updateAvailable;   // type 2: 1 when a newer system software is offered
  TejUpsrvUpdateCheckGameUpdateParam gameUpdateParam;    // type 3
  TejUpsrvUpdateCheckGameUpdateResult gameUpdateResult;  // type 3
  TejRtcTick nextCheckTick;  // type 1: the next daily check, UTC
};

using TejUpsrvUpdateCheckCallback = void (*)(const TejUpsrvUpdateCheckCallbackEvent* event, void* argument);

// Starts the update service; the parameter is not read.
int32_t tejUpsrvInitializeInt(void* param);
// Fills the single check-event slot and writes id 1.
int32_t tejUpsrvUpdateCheckRegisterCallbackInt(TejUpsrvUpdateCheckCallback callback, void* argument, int32_t* id);
// Clears the slot when it holds that id.
int32_t tejUpsrvUpdateCheckUnregisterCallbackInt(int32_t id);
