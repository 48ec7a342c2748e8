// The updater event glue. This unit is the only one that calls the update service, so
// the process links it (and needs the service) only once the "Updater" row joins.
#include "oxa_core/updater_oxa.h"

#include <cstring>
#include <ctime>

#include "platform/kernel.h"
#include "platform/rtc.h"
#include "platform/thread.h"

namespace {

struct Listener {
  int32_t id;  // 1 while registered, 0 when free
  TejUpdaterOxaCallback function;
  void* argument;
};

TejPthreadMutex g_lock = nullptr;
// Set by the row's stop: from then on the glue is stopped until the next start.
bool g_stopped = false;
int32_t g_serviceCallbackId = 0;
int32_t g_listenerCount = 0;
Listener g_listener = {0, nullptr, nullptr};

// The held events, oldest first, in a ring of fixed size (nothing to construct or
// destroy, so it is usable before and after the process entry).
TejUpdaterOxaCallbackEvent g_held[TEJ_UPDATER_OXA_HELD_EVENTS];
int g_heldFirst = 0;
int g_heldCount = 0;

void hold(const TejUpdaterOxaCallbackEvent& event) {
  if (g_heldCount == TEJ_UPDATER_OXA_HELD_EVENTS) {
    g_heldFirst = (g_heldFirst + 1) % TEJ_UPDATER_OXA_HELD_EVENTS;  // drop the oldest
    --g_heldCount;
  }
  g_held[(g_heldFirst + g_heldCount) % TEJ_UPDATER_OXA_HELD_EVENTS] = event;
  ++g_heldCount;
}

// Hands every held event to the listener, oldest first, and empties the queue.
void deliverHeld() {
  while (g_heldCount > 0) {
    const TejUpdaterOxaCallbackEvent event = g_held[g_heldFirst];
    g_heldFirst = (g_heldFirst + 1) % TEJ_UPDATER_OXA_HELD_EVENTS;
    --g_heldCount;
    g_listener.function(event, g_listener.argument);
  }
  g_heldFirst = 0;
}

// The glue's callback at the update service.
void _callback(const TejUpsrvUpdateCheckCallbackEvent* event, void* /*argument*/) {
  if (event == nullptr) return;
  TejUpdaterOxaCallbackEvent record;
  std::memset(&record, 0, sizeof(record));
  record.type = event->type;
  record.size = static_cast<int32_t>(sizeof(record));
  record.errorCode = event->result;
  switch (event->type) {
    case TEJ_UPSRV_EVENT_TITLE_CHECK_DONE:
      record.result = static_cast<int32_t>(event->gameUpdateResult.status);
      std::memcpy(record.titleId, event->gameUpdateParam.titleId, sizeof(record.titleId));
      std::memcpy(record.appVersion, event->gameUpdateParam.appVersion, sizeof(record.appVersion));
      break;
    case TEJ_UPSRV_EVENT_SYSTEM_CHECK_DONE:
      record.result = event->updateAvailable;
      break;
    case TEJ_UPSRV_EVENT_NEXT_CHECK_DATETIME: {
      char text[TEJ_RTC_RFC2822_TEXT_SIZE] = {};
      if (tejRtcFormatRFC2822LocalTime(text, &event->nextCheckTick) == 0) {
        std::memcpy(record.dateTime, text, sizeof(record.dateTime));
        record.dateTime[sizeof(record.dateTime) - 1] = '\0';
      }
      break;
    }
    default:
      return;  // not an event of the glue: neither delivered nor held
  }

  if (tejPthreadMutexLock(&g_lock) != 0) return;
  if (g_listenerCount < 1) {
    hold(record);
  } else {
    deliverHeld();
    g_listener.function(record, g_listener.argument);
  }
  tejPthreadMutexUnlock(&g_lock);
}

uint64_t monotonicMicroseconds() {
  struct timespec ts{};
  if (tejKernelClockGettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

int32_t tejUpdaterOxaInit() {
  g_stopped = false;
  if (g_lock == nullptr && tejPthreadMutexInit(&g_lock, nullptr, "TejUpdaterOxaMutex") != 0) {
    return TEJ_UPSRV_ERROR_SLOT_TAKEN;
  }
  tejUpsrvInitializeInt(nullptr);
  return tejUpsrvUpdateCheckRegisterCallbackInt(_callback, nullptr, &g_serviceCallbackId);
}

int32_t tejUpdaterOxaTerm() {
  tej::Updater::OxaCore::StopWatch watch("tejUpdaterOxaTerm");
  tejUpsrvUpdateCheckUnregisterCallbackInt(g_serviceCallbackId);
  g_stopped = true;
  return tejPthreadMutexDestroy(&g_lock);
}

int32_t tejUpdaterOxaRegisterCallback(TejUpdaterOxaCallback callback, void* argument, int32_t* id) {
  // A listener may register before the row has started (the process runs without the
  // "Updater" row until the update service joins it): the lock is made here then. After
  // the row's stop there is none.
  if (g_lock == nullptr &&
      (g_stopped || tejPthreadMutexInit(&g_lock, nullptr, "TejUpdaterOxaMutex") != 0)) {
    return TEJ_UPSRV_ERROR_NOT_INITIALIZED;
  }
  tejPthreadMutexLock(&g_lock);
  int32_t result = 0;
  if (callback == nullptr || id == nullptr) {
    result = TEJ_UPSRV_ERROR_INVALID_ARGUMENT;
  } else if (g_listener.id != 0) {
    result = TEJ_UPSRV_ERROR_SLOT_TAKEN;
  } else {
    g_listener = {1, callback, argument};
    *id = 1;
    ++g_listenerCount;
    deliverHeld();
  }
  tejPthreadMutexUnlock(&g_lock);
  return result;
}

int32_t tejUpdaterOxaUnregisterCallback(int32_t id) {
  if (g_lock == nullptr) return TEJ_UPSRV_ERROR_NOT_INITIALIZED;
  tejPthreadMutexLock(&g_lock);
  int32_t result = 0;
  if (id != 0 && g_listener.id == id) {
    g_listener = {0, nullptr, nullptr};
    --g_listenerCount;
  } else {
    result = TEJ_UPSRV_ERROR_INVALID_ARGUMENT;
  }
  tejPthreadMutexUnlock(&g_lock);
  return result;
}

namespace tej::Updater::OxaCore {

StopWatch::StopWatch(const char* label) : label_(label), startUs_(monotonicMicroseconds()) {}

StopWatch::~StopWatch() { endUs_ = monotonicMicroseconds(); }

}  // namespace tej::Updater::OxaCore
