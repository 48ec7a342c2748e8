// The updater event glue: the "Updater" row of the module table. It starts the update
// service, takes its check-event slot, turns every check event into a fixed 128-byte
// record and hands it to the shell's single update listener (the debug monitor's glue,
// which forwards it as monitor report code 6). Events that arrive while no listener is
// registered are held, the 10 most recent of them, and handed over, oldest first, when
// a listener registers.
//
// The listener is called with the glue's lock held, on the update service's threads (or
// on the registering thread for held events): it must not register or unregister from
// inside the call, and two events are never delivered at the same time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxa_core/upsrv_check.h"

// The update event, handed to the listener by value and sent as-is in monitor reports.
struct TejUpdaterOxaCallbackEvent {
  int32_t type;        // 1 next check date-time set, 2 system-software check, 3 title-patch check
  int32_t size;        // always 128
  int32_t errorCode;   // the service's result code of the event (0 for type 1)
  int32_t result;      // type 2: 1 when an update was found; type 3: the check's status; else 0
  char dateTime[32];   // type 1: the next check time, RFC 2822 text in local time
  char titleId[13];    // type 3: the title of the check
  char appVersion[6];  // type 3: the application version of the check
  uint8_t reserved[61];
};
static_assert(sizeof(TejUpdaterOxaCallbackEvent) == 128);
static_assert(offsetof(TejUpdaterOxaCallbackEvent, result) == 12 && offsetof(TejUpdaterOxaCallbackEvent, dateTime) == 16 &&
              offsetof(TejUpdaterOxaCallbackEvent, titleId) == 48 &&
              offsetof(TejUpdaterOxaCallbackEvent, appVersion) == 61 &&
              offsetof(TejUpdaterOxaCallbackEvent, reserved) == 67);

using TejUpdaterOxaCallback = void (*)(TejUpdaterOxaCallbackEvent event, void* argument);

// How many events are held while no listener is registered.
inline constexpr int TEJ_UPDATER_OXA_HELD_EVENTS = 10;

// The row's start: creates the lock "TejUpdaterOxaMutex" (TEJ_UPSRV_ERROR_SLOT_TAKEN
// when it cannot be made), starts the update service (its result is ignored) and
// registers the glue's callback there, returning that registration's result.
int32_t tejUpdaterOxaInit();
// The row's stop: unregisters the glue's callback (result ignored) and destroys the
// lock, returning the result of that. The update service itself is not stopped.
int32_t tejUpdaterOxaTerm();
// Registers the listener and writes id 1, delivering the held events at once:
// 0, TEJ_UPSRV_ERROR_INVALID_ARGUMENT for a null function or out id,
// TEJ_UPSRV_ERROR_SLOT_TAKEN when a listener is registered already,
// TEJ_UPSRV_ERROR_NOT_INITIALIZED after tejUpdaterOxaTerm. Before the first
// tejUpdaterOxaInit the listener registers too (and simply gets no events until then).
int32_t tejUpdaterOxaRegisterCallback(TejUpdaterOxaCallback callback, void* argument, int32_t* id);
// 0, or TEJ_UPSRV_ERROR_INVALID_ARGUMENT when no listener holds that id (0 included);
// TEJ_UPSRV_ERROR_NOT_INITIALIZED before any registration or after tejUpdaterOxaTerm.
int32_t tejUpdaterOxaUnregisterCallback(int32_t id);

namespace tej::Updater::OxaCore {

// Times a piece of work: the label and the start and end times in microseconds, taken
// at construction and destruction. Prints nothing.
class StopWatch {
 public:
  explicit StopWatch(const char* label);
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  const char* label() const { return label_; }
  uint64_t startUs() const { return startUs_; }
  uint64_t endUs() const { return endUs_; }

 private:
  const char* label_;
  uint64_t startUs_;
  uint64_t endUs_ = 0;
};

}  // namespace tej::Updater::OxaCore
