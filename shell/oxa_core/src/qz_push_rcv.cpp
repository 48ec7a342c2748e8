// The remote-wake receiver: its dispatcher callback records a wake for a local user and
// signals the receiver's thread, which makes the boot request with wake cause 4.
#include "oxa_core/qz_push_rcv.h"

#include <cstdarg>
#include <cstring>
#include <string_view>

#include "platform/boot.h"
#include "platform/thread.h"

namespace {

constexpr const char* kWakeupDataType = "qz:service:wakeup:vorrenta";
// Separate bits of one event flag, so that the thread can wait for a stop and for a packet in a
// single call.
constexpr uint32_t kFlagStop = 0x1;
constexpr uint32_t kFlagPacket = 0x2;

// The receiver's shared state. The lock guards pendingCause and userId, which the dispatcher's
// callback writes and the receiver's thread reads and clears. The lock and the flag exist from
// before the thread starts until after it is joined.
struct Context {
  void* started;  // null when not started
  TejPthread thread;
  WexCs cs;
  WexEventFlag flag;
  int32_t pendingCause;  // 0 none, TEJ_KERNEL_WAKE_CAUSE_REMOTE_WAKE (or _REMOTE_DOWNLOAD) pending
  int32_t userId;        // -1 none
  int registrationId;
};
Context g_ctx{};

WexDbgPrt g_dbgPrt{};

// Lines name the receiver by the base name of its source.
#define RCV_LOG(...) qzPushRcvDbgPrtPrintf(WEX_DBG_ERROR, "qz_push_rcv", __LINE__, __VA_ARGS__)

// Call under the lock. Both fields must be set: a user id without a cause, as left by a push of
// another type, is not a pending wake.
bool wakePending() { return g_ctx.pendingCause != 0 && g_ctx.userId != -1; }

// Under the receiver's lock: the boot request for the pending wake. A failed request
// clears the pending wake, so that a later notification can wake again.
void bootForPendingWake() {
  if ((g_ctx.pendingCause != TEJ_KERNEL_WAKE_CAUSE_REMOTE_WAKE &&
       g_ctx.pendingCause != TEJ_KERNEL_WAKE_CAUSE_REMOTE_DOWNLOAD) ||
      g_ctx.userId == -1) {
    return;
  }
  const int32_t userId = g_ctx.userId;
  // The request carries the bare user id as its data. On success the wake stays pending, so the
  // callback ignores further pushes instead of asking for another boot.
  int32_t ret = tejKernelShutdownEx(TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC, g_ctx.pendingCause, sizeof(userId), &userId);
  if (ret < 0) {
    RCV_LOG("[TejOxaCore] tejKernelShutdownEx failed (0x%08x)\n", static_cast<unsigned>(ret));
    g_ctx.pendingCause = 0;
    g_ctx.userId = -1;
  }
}

}  // namespace

// ---- The receiver's own building blocks ----

int32_t qzPushRcvCsInit(WexCs* cs) { return wexCsInit(cs); }
int32_t qzPushRcvCsTerm(WexCs* cs) { return wexCsTerm(cs); }
int32_t qzPushRcvCsLock(WexCs* cs) { return wexCsLock(cs); }
int32_t qzPushRcvCsUnlock(WexCs* cs) { return wexCsUnlock(cs); }

int32_t qzPushRcvDbgPrtInit() { return wexDbgPrtOpen(&g_dbgPrt); }
int32_t qzPushRcvDbgPrtTerm() { return wexDbgPrtClose(&g_dbgPrt); }

// The print function behind RCV_LOG. It writes through g_dbgPrt, so qzPushRcvDbgPrtInit has to
// come first.
int32_t qzPushRcvDbgPrtPrintf(int32_t level, const char* source, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = wexDbgPrtVPrint(&g_dbgPrt, level, source, line, format, args);
  va_end(args);
  return result;
}

int32_t qzPushRcvCreateEventFlag(WexEventFlag* flag) { return wexCreateEventFlag(flag); }
int32_t qzPushRcvDeleteEventFlag(WexEventFlag* flag) { return wexDeleteEventFlag(flag); }
int32_t qzPushRcvWaitEventFlag(WexEventFlag* flag, uint32_t* bits) { return wexWaitEventFlag(flag, bits); }
int32_t qzPushRcvSetEventFlag(WexEventFlag* flag, uint32_t bits) { return wexSetEventFlag(flag, bits); }
int32_t qzPushRcvClearEventFlag(WexEventFlag* flag, uint32_t bits) { return wexClearEventFlag(flag, bits); }

// ---- The receiver ----

void _qzPushNotifyPacketCbFunc(const TejQzPushAddress* to, const TejQzPushAddress* /*from*/,
                               const TejQzPushDataType* dataType, const char* /*data*/, uint32_t /*dataLen*/,
                               void* /*arg*/) {
  if (to == nullptr || dataType == nullptr) return;
  // Bounded by the field's size, because the text may fill it without a terminator. The view is
  // compared in full, so a type with extra text after kWakeupDataType doesn't match.
  const std::string_view type(dataType->text, strnlen(dataType->text, sizeof(dataType->text)));
  const TejPushWakeLogText shown = tejPushWakeLogText(dataType);
  qzPushRcvCsLock(&g_ctx.cs);
  // Tested before tejPushWakeCheck, so that repeated pushes during a pending boot don't use up the
  // rate bound.
  if (wakePending()) {
    RCV_LOG("push wake ignored (wake pending): cause=0x%x user=0x%08x dataType=%s",
            TEJ_KERNEL_WAKE_CAUSE_REMOTE_WAKE, static_cast<unsigned>(g_ctx.userId), shown.text);
  } else {
    int32_t userId = -1;
    int32_t ret = tejPushWakePlatform().onlineId2UserId(&to->onlineId, &userId);
    if (ret < 0) {
      RCV_LOG("tejQzManagerDakOnlineId2UserId() failed. ret = 0x%08x\n", static_cast<unsigned>(ret));
    } else if (type != kWakeupDataType) {
      // The cause isn't touched here. While it is 0, the thread wakes up, finds no pending wake in
      // bootForPendingWake and goes back to waiting.
      g_ctx.userId = userId;
      RCV_LOG("_qzPushNotifyPacketCbFunc() unknow dataType=%s\n", shown.text);
      // The signal is sent with the lock held; the thread may wake at once but then waits for the
      // lock before it reads the fields.
      qzPushRcvSetEventFlag(&g_ctx.flag, kFlagPacket);
    } else if (const char* refused = tejPushWakeCheck(to, userId)) {
      RCV_LOG("push wake refused (%s): cause=0x%x user=0x%08x dataType=%s", refused,
              TEJ_KERNEL_WAKE_CAUSE_REMOTE_WAKE, static_cast<unsigned>(userId), shown.text);
    } else {
      RCV_LOG("push wake accepted: cause=0x%x user=0x%08x dataType=%s", TEJ_KERNEL_WAKE_CAUSE_REMOTE_WAKE,
              static_cast<unsigned>(userId), shown.text);
      // Cause and user are set together under the lock and before the signal, so the thread sees a
      // complete wake. The boot request is left to the thread, which keeps the kernel call off the
      // dispatcher.
      g_ctx.userId = userId;
      g_ctx.pendingCause = TEJ_KERNEL_WAKE_CAUSE_REMOTE_WAKE;
      qzPushRcvSetEventFlag(&g_ctx.flag, kFlagPacket);
    }
  }
  qzPushRcvCsUnlock(&g_ctx.cs);
}

// Registers the callback, serves the flag until a stop or a wait error, then unregisters. A failed
// registration doesn't end the thread: it goes on waiting, so qzPushRcvTerm can stop it in the
// usual way.
void* _qzPushRcvThread(void* /*arg*/) {
  int32_t ret = tejPushWakePlatform().registerCallback(kWakeupDataType, TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT,
                                                       _qzPushNotifyPacketCbFunc, nullptr, &g_ctx.registrationId);
  if (ret < 0) {
    RCV_LOG("[TejOxaCore] tejQzPushDakRegisterNotificationPacketCallback() failed (0x%08x)\n",
            static_cast<unsigned>(ret));
  }
  for (;;) {
    uint32_t bits = 0;
    ret = qzPushRcvWaitEventFlag(&g_ctx.flag, &bits);
    if (ret != 0) {
      RCV_LOG("[TejOxaCore] qzPushRcvWaitEventFlag()  failed (0x%08x)\n", static_cast<unsigned>(ret));
      break;
    }
    // Stop is tested first, so when both bits are set the thread ends without a boot request for
    // the packet.
    if ((bits & kFlagStop) != 0) {
      qzPushRcvClearEventFlag(&g_ctx.flag, kFlagStop);
      break;
    }
    if ((bits & kFlagPacket) != 0) {
      // Cleared before the state is read. A push that arrives later sets the bit again and gets
      // its own pass; clearing it afterwards could lose that signal.
      qzPushRcvClearEventFlag(&g_ctx.flag, kFlagPacket);
      qzPushRcvCsLock(&g_ctx.cs);
      bootForPendingWake();
      qzPushRcvCsUnlock(&g_ctx.cs);
    }
  }
  // Returns only once no delivery is running the callback: the dispatcher unregisters
  // under the lock it holds while delivering.
  tejPushWakePlatform().unregisterCallback(g_ctx.registrationId);
  return nullptr;
}

// Builds up in the order debug print, lock, event flag, thread, and a failure undoes the steps
// before it in reverse. The debug print comes first because the failure lines need it.
int32_t qzPushRcvInit() {
  int32_t ret = qzPushRcvDbgPrtInit();
  if (ret != 0) return ret;
  if (g_ctx.started != nullptr) {
    RCV_LOG("[TejOxaCore] qzPushRcvInit() failed (0x%08x)\n", static_cast<unsigned>(ret));
    qzPushRcvDbgPrtTerm();
    return TEJ_WEX_ERROR_ALREADY_INITIALIZED;
  }
  g_ctx = Context{};
  ret = qzPushRcvCsInit(&g_ctx.cs);
  if (ret != 0) {
    RCV_LOG("[TejOxaCore] qzPushRcvCsInit() failed (0x%08x)\n", static_cast<unsigned>(ret));
    qzPushRcvDbgPrtTerm();
    return ret;
  }
  ret = qzPushRcvCreateEventFlag(&g_ctx.flag);
  if (ret != 0) {
    RCV_LOG("[TejOxaCore] qzPushRcvCreateEventFlag() failed (0x%08x)\n", static_cast<unsigned>(ret));
    qzPushRcvCsTerm(&g_ctx.cs);
    qzPushRcvDbgPrtTerm();
    return ret;
  }
  g_ctx.pendingCause = 0;
  // Set explicitly because the reset above left 0, which wakePending would take for a user id.
  g_ctx.userId = -1;
  g_ctx.registrationId = 0;
  // Together with the fields above, set before the thread exists, since the callback can run as
  // soon as the thread has registered it.
  g_ctx.started = &g_ctx;
  ret = tejPthreadCreate(&g_ctx.thread, nullptr, _qzPushRcvThread, nullptr, nullptr);
  if (ret != 0) {
    RCV_LOG("[TejOxaCore] pthread_create() failed (0x%08x)\n", static_cast<unsigned>(ret));
    qzPushRcvDeleteEventFlag(&g_ctx.flag);
    qzPushRcvCsTerm(&g_ctx.cs);
    qzPushRcvDbgPrtTerm();
    g_ctx.started = nullptr;
    return TEJ_WEX_ERROR_THREAD_CREATE;
  }
  return 0;
}

// Blocks until the thread has ended, so it must not be called from the receiver's thread or its
// callback. Returns the result of ending the lock.
int32_t qzPushRcvTerm() {
  if (g_ctx.started == nullptr) {
    // Through the receiver's debug print, which runs only while the receiver does.
    RCV_LOG("[TejOxaCore] QzPushReceive has not been initialized yet\n");
    return TEJ_WEX_ERROR_NOT_INITIALIZED;
  }
  qzPushRcvSetEventFlag(&g_ctx.flag, kFlagStop);
  // The join has to come before the deletions: the thread still uses the flag and the lock, and it
  // unregisters the callback on its way out.
  tejPthreadJoin(g_ctx.thread, nullptr);
  qzPushRcvDeleteEventFlag(&g_ctx.flag);
  int32_t ret = qzPushRcvCsTerm(&g_ctx.cs);
  qzPushRcvDbgPrtTerm();
  // Clears started as well, so qzPushRcvInit can run again.
  g_ctx = Context{};
  return ret;
}
