// The process's module table: rows are started strictly in this order.
#include <mutex>

#include "oxa_core/device_discovery.h"
#include "oxa_core/module_glue.h"
#include "oxa_core/oxa_core.h"
#include "oxa_core/power_control.h"
#include "oxa_core/qor_core.h"
#include "oxa_core/qz_push_rcv.h"
#include "platform/kernel.h"
#include "platform/rtc.h"
#include "platform/user_service.h"

namespace {

// Holds the disk for the whole start-up, so that every later row finds "/user" and
// "/oxa_user" mounted; the entry releases it after the last row.
int32_t oxaCoreMainStart() {
  PowerControl::AcquireHDD(TEJ_OXA_CORE_MODULE_NAME);
  return 0;
}

int32_t userServiceStart() { return tejUserServiceInitialize(nullptr); }

std::once_flag g_built;
TejOxaCoreModule g_table[14];
size_t g_rows = 0;

void build() {
  const TejOxaCoreModule rows[] = {
      {"KernelOxaInit", tejKernelOxaInit, nullptr},
      {"PowerControl", PowerControl::Init, PowerControl::Term},
      {"TejOxaCoreMain", oxaCoreMainStart, nullptr},
      {"RTC", tejRtcUtilInitialize, tejRtcUtilTerminate},
      {"UserService", userServiceStart, tejUserServiceTerminate},
      {"Net", netInit, netTerm},
      {"QorCore", tejQorCoreInit, tejQorCoreTerm},
      {"JSON", jsonInit, nullptr},
      {"ZOVI", zoviInit, zoviTerm},
      {"Updater", updaterInit, updaterTerm},
      {"AbstractStorage", abstractStorageInit, abstractStorageTerm},
      {"OxaCoreMonitor", wexInit, wexTerm},
      {"DeviceDiscovery", tejDeviceDiscoveryInitialize, tejDeviceDiscoveryTerminate},
      {"QzPushReceive", qzPushRcvInit, qzPushRcvTerm},
  };
  static_assert(sizeof(rows) == sizeof(g_table));
  for (const TejOxaCoreModule& row : rows) g_table[g_rows++] = row;
}

}  // namespace

const TejOxaCoreModule* tejOxaCoreGetModuleTable(size_t* rowCount) {
  std::call_once(g_built, build);
  if (rowCount != nullptr) *rowCount = g_rows;
  return g_table;
}
