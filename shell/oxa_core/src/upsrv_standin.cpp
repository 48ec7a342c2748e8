// The update service's entry points that the updater event glue calls, until the update
// service joins the process: it starts, holds the glue's callback slot and never reports
// a check event.
#include "oxa_core/upsrv_check.h"

namespace {

bool g_started = false;
int32_t g_slotId = 0;

}  // namespace

int32_t tejUpsrvInitializeInt(void* /*param*/) {
  if (g_started) return TEJ_UPSRV_ERROR_ALREADY_INITIALIZED;
  g_started = true;
  return 0;
}

int32_t tejUpsrvUpdateCheckRegisterCallbackInt(TejUpsrvUpdateCheckCallback callback, void* /*argument*/, int32_t* id) {
  if (callback == nullptr || id == nullptr) return TEJ_UPSRV_ERROR_INVALID_PARAM;
  if (!g_started) return TEJ_UPSRV_ERROR_NOT_INITIALIZED;
  if (g_slotId != 0) return TEJ_UPSRV_ERROR_SLOT_TAKEN;
  g_slotId = 1;
  *id = 1;
  return 0;
}

int32_t tejUpsrvUpdateCheckUnregisterCallbackInt(int32_t id) {
  if (!g_started) return TEJ_UPSRV_ERROR_NOT_INITIALIZED;
  if (id == 0 || id != g_slotId) return TEJ_UPSRV_ERROR_INVALID_PARAM;
  g_slotId = 0;
  return 0;
}
