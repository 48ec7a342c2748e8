// What the two push receivers that wake the main processor share: the calls they make
// of the push dispatcher and the account manager (replaceable, so that tests can give
// their own), and the check every notification passes before it may wake: the addressed
// user must be a local user, the notification's to.accountId must be that user's
// account id, the user must be signed in, and the wake must fit the rate bound.
#pragma once

#include <cstdint>

#include "qz_manager/manager_int.h"
#include "qz_push/push_service.h"

struct TejPushWakePlatform {
  int32_t (*registerCallback)(const char* dataType, uint32_t mode, TejQzPushNotificationCallback callback,
                              void* arg, int* outId);
  int32_t (*unregisterCallback)(int id);
  int32_t (*onlineId2UserId)(const TejQzOnlineId* onlineId, int32_t* userId);
  int32_t (*getAccountId)(const TejQzOnlineId* onlineId, uint64_t* accountId);
  int32_t (*getSigninState)(int32_t userId, TejQzSigninState* state);
};

// The calls in use: the push dispatcher's and the account manager's own functions unless
// a test set others.
const TejPushWakePlatform& tejPushWakePlatform();
// Replaces them (null: the real functions again). Only while no receiver is running.
void tejPushWakeSetPlatform(const TejPushWakePlatform* platform);

// The rate bound: per local user at most one wake every 10 seconds, and at most 6 wakes
// of all users within any 60 seconds (uptime clock). A refused wake is not counted.
inline constexpr uint64_t TEJ_PUSH_WAKE_USER_INTERVAL_US = 10'000'000;
inline constexpr int TEJ_PUSH_WAKE_GLOBAL_MAX = 6;
inline constexpr uint64_t TEJ_PUSH_WAKE_GLOBAL_WINDOW_US = 60'000'000;

// Checks a notification mapped to userId: its to.accountId against the user's account
// id, the user's sign-in state, then the rate bound (counting the wake when it passes).
// Null when the wake may go on, else why it is refused (a short text for the log line).
const char* tejPushWakeCheck(const TejQzPushAddress* to, int32_t userId);
// A notification's data type as the log lines show it: at most its 64 characters, every
// byte outside printable ASCII as '?' (the text comes from the network).
struct TejPushWakeLogText {
  char text[65];
};
TejPushWakeLogText tejPushWakeLogText(const TejQzPushDataType* dataType);
// Forgets every counted wake (tests).
void tejPushWakeResetRateBound();
