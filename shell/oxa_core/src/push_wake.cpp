// The check every waking push notification passes (addressed account, sign-in state, rate
// bound) and the remote-download receiver, which boots the main processor on the
// dispatcher's thread with wake cause 16.
#include "oxa_core/push_wake.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "oxa_core/remote_download.h"
#include "platform/boot.h"
#include "platform/kernel.h"

namespace {

const TejPushWakePlatform kRealPlatform = {
    tejQzPushDakRegisterNotificationPacketCallback, tejQzPushDakUnregisterNotificationPacketCallback,
    tejQzManagerDakOnlineId2UserId, tejQzManagerDakGetAccountId, tejQzManagerDakGetSigninState};
// Calls to the push and account services go through this table, so a replacement set by
// tejPushWakeSetPlatform takes effect from the next call.
const TejPushWakePlatform* g_platform = &kRealPlatform;

// Wakes counted by the rate bound: the last wake of each recent user, and the times of the
// last TEJ_PUSH_WAKE_GLOBAL_MAX wakes of all users (a ring, oldest at g_next).
struct UserWake {
  int32_t userId;
  uint64_t atUs;
};
constexpr int kUserSlots = 32;
// Guards the user table and the ring, which the wake checks of both push receivers share.
std::mutex g_rateLock;
UserWake g_users[kUserSlots];
int g_userCount = 0;
uint64_t g_recent[TEJ_PUSH_WAKE_GLOBAL_MAX];
int g_recentCount = 0;
int g_next = 0;

uint64_t uptimeUs() {
  struct timespec ts{};
  if (tejKernelClockGettime(TEJ_KERNEL_CLOCK_UPTIME, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Counts the wake when it fits the bound; else why not.
const char* takeRate(int32_t userId) {
  const uint64_t now = uptimeUs();
  std::lock_guard<std::mutex> guard(g_rateLock);
  UserWake* slot = nullptr;
  for (int i = 0; i < g_userCount; ++i) {
    if (g_users[i].userId == userId) slot = &g_users[i];
  }
  if (slot != nullptr && now - slot->atUs < TEJ_PUSH_WAKE_USER_INTERVAL_US) return "user rate bound";
  // Once the ring is full, g_next points at the oldest counted wake. Were the maximum 3 and the
  // ring filled at 10, 20 and 30, the fourth wake would be measured against 10 and, if accepted,
  // would overwrite it.
  if (g_recentCount == TEJ_PUSH_WAKE_GLOBAL_MAX && now - g_recent[g_next] < TEJ_PUSH_WAKE_GLOBAL_WINDOW_US) {
    return "global rate bound";
  }
  // A first wake of this user, or one whose slot went to another user.
  if (slot == nullptr) {
    if (g_userCount < kUserSlots) {
      slot = &g_users[g_userCount++];
    } else {  // the user whose last wake is oldest gives up its slot
      slot = &g_users[0];
      for (UserWake& u : g_users) {
        if (u.atUs < slot->atUs) slot = &u;
      }
    }
    slot->userId = userId;
  }
  slot->atUs = now;
  g_recent[g_next] = now;
  g_next = (g_next + 1) % TEJ_PUSH_WAKE_GLOBAL_MAX;
  if (g_recentCount < TEJ_PUSH_WAKE_GLOBAL_MAX) ++g_recentCount;
  return nullptr;
}

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// ---- Remote download ----

constexpr const char* kRemoteDownloadPrefix = "qz:service:remoteDownload:";
constexpr const char* kRemoteDownloadNew = "qz:service:remoteDownload:new";
constexpr const char* kRemoteDownloadCancel = "qz:service:remoteDownload:cancel";
constexpr size_t kActionSize = 32;

// The data handed to the kernel with the boot request. The assertion below pins its layout: 4
// bytes of user id and 32 of action text, without padding.
struct RemoteDownloadPayload {
  int32_t userId;
  char action[kActionSize];
};
static_assert(sizeof(RemoteDownloadPayload) == 36);

int g_remoteDownloadId = -1;

// Maps the addressed online id to a local user, picks the action from the data type, and makes the
// boot request if the wake check agrees. The cheaper tests come first, so that a push for an
// unknown user or of another type doesn't use up the rate bound.
void remoteDownloadCallback(const TejQzPushAddress* to, const TejQzPushAddress* /*from*/,
                            const TejQzPushDataType* dataType, const char* /*data*/, uint32_t /*dataLen*/,
                            void* /*arg*/) {
  if (to == nullptr || dataType == nullptr) return;
  int32_t userId = -1;
  int32_t ret = tejPushWakePlatform().onlineId2UserId(&to->onlineId, &userId);
  if (ret < 0) {
    logLine("[TejOxaCore] tejQzManagerDakOnlineId2UserId: 0x%x\n", static_cast<unsigned>(ret));
    return;
  }
  // Zeroed as a whole, so no stale stack bytes reach the kernel.
  RemoteDownloadPayload payload{};
  payload.userId = userId;
  const char* action = nullptr;
  // Compares just the length of the constant, so a type with further text after "new" also counts
  // as "add". The same holds for "cancel".
  if (std::strncmp(dataType->text, kRemoteDownloadNew, std::strlen(kRemoteDownloadNew)) == 0) {
    action = "add";
  } else if (std::strncmp(dataType->text, kRemoteDownloadCancel, std::strlen(kRemoteDownloadCancel)) == 0) {
    action = "cancel";
  } else {
    return;  // another type under the prefix: not a download request
  }
  const TejPushWakeLogText shown = tejPushWakeLogText(dataType);
  if (const char* refused = tejPushWakeCheck(to, userId)) {
    logLine("[TejOxaCore] push wake refused (%s): cause=0x%x user=0x%08x dataType=%s\n", refused,
            TEJ_KERNEL_WAKE_CAUSE_REMOTE_DOWNLOAD, static_cast<unsigned>(userId), shown.text);
    return;
  }
  logLine("[TejOxaCore] push wake accepted: cause=0x%x user=0x%08x dataType=%s\n",
          TEJ_KERNEL_WAKE_CAUSE_REMOTE_DOWNLOAD, static_cast<unsigned>(userId), shown.text);
  std::strncpy(payload.action, action, kActionSize);
  ret = tejKernelShutdownEx(TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC, TEJ_KERNEL_WAKE_CAUSE_REMOTE_DOWNLOAD,
                            sizeof(payload), &payload);
  if (ret < 0) logLine("[TejOxaCore] tejKernelShutdownEx: 0x%x\n", static_cast<unsigned>(ret));
}

}  // namespace

const TejPushWakePlatform& tejPushWakePlatform() { return *g_platform; }

// Null restores the real functions. The pointer is kept and not copied, so the table must outlive
// its use, and the switch isn't synchronized with running callbacks.
void tejPushWakeSetPlatform(const TejPushWakePlatform* platform) {
  g_platform = platform != nullptr ? platform : &kRealPlatform;
}

// Returns null when the wake may go ahead, otherwise the reason for the log. The order matters:
// the rate is taken last, because a null from takeRate has already counted the wake. So call this
// once per wake, and just before acting on it. The address must not be null.
const char* tejPushWakeCheck(const TejQzPushAddress* to, int32_t userId) {
  uint64_t accountId = 0;
  if (tejPushWakePlatform().getAccountId(&to->onlineId, &accountId) < 0 || accountId != to->accountId) {
    return "account id mismatch";
  }
  TejQzSigninState state = 0;
  if (tejPushWakePlatform().getSigninState(userId, &state) < 0 || state != TEJ_QZ_SIGNIN_STATE_SIGNED_IN) {
    return "not signed in";
  }
  return takeRate(userId);
}

// Makes the received text fit for one log line: bytes outside 0x20 to 0x7e become '?', so "a\nb"
// is shown as "a?b". The text needs no terminator, since the length is bounded, and the zeroed
// result keeps its last byte as one.
TejPushWakeLogText tejPushWakeLogText(const TejQzPushDataType* dataType) {
  TejPushWakeLogText out{};
  const size_t length = strnlen(dataType->text, sizeof(out.text) - 1);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(dataType->text[i]);
    out.text[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  return out;
}

// Resetting the counts is enough: user entries past g_userCount aren't searched, and the ring
// isn't read until it is full again.
void tejPushWakeResetRateBound() {
  std::lock_guard<std::mutex> guard(g_rateLock);
  g_userCount = 0;
  g_recentCount = 0;
  g_next = 0;
}

int32_t tejZoviRegisterPushNotificationCallback() {
  int id = -1;
  // The prefix match brings both "new" and "cancel" to one callback, which tells them apart.
  int32_t ret = tejPushWakePlatform().registerCallback(kRemoteDownloadPrefix, TEJ_QZ_PUSH_DATA_TYPE_MATCH_PREFIX,
                                                       remoteDownloadCallback, nullptr, &id);
  if (ret < 0) {
    logLine("[TejOxaCore] tejQzPushDakRegisterNotificationPacketCallback: 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  // Kept for the unregister call. A failed unregister leaves it in place, so the call can be
  // repeated.
  g_remoteDownloadId = id;
  return 0;
}

int32_t tejZoviUnregisterPushNotificationCallback() {
  int32_t ret = tejPushWakePlatform().unregisterCallback(g_remoteDownloadId);
  if (ret < 0) {
    logLine("[TejOxaCore] tejQzPushDakUnregisterNotificationPacketCallback: 0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  g_remoteDownloadId = -1;
  return 0;
}
