// Start and stop of the network-platform core, step by step with a bit per undoable step.
#include "oxa_core/qor_core.h"

#include <cstdio>

#include "http/http.h"
#include "oxa_core/power_control.h"
#include "qz_manager/dak.h"
#include "qz_manager/upsrv_check.h"
#include "qz_push/push_core.h"
#include "qz_push/push_service.h"
#include "qzext/qz_platform.h"
#include "tls/ssl.h"
#include "updater/upsrv.h"

namespace {

// The account manager's and the push client's contexts need the TLS and HTTP libraries'
// global state; both calls do nothing once it exists.
int32_t archInit() {
  int32_t ret = tejSslGlobalInit();
  if (ret < 0) return ret;
  ret = tejHttpGlobalInit();
  if (ret < 0) return ret;
  return tejQzArchInit();
}

// The account manager holds the disk through the process's power control while it loads
// the local users and reads their account files, and runs its system update checks
// through the update service's check functions. This row starts before the "Updater"
// row: until the service is up its functions answer 0x80182502, and a sign-in or token
// refresh asked for meanwhile fails with that code before any token request (the same
// as when the service failed to start).
int32_t managerInit() {
  tejQzManagerDakSetDiskHold({PowerControl::AcquireHDD, PowerControl::ReleaseHDD});
  const int32_t ret = tejQzManagerCoreSetUpdateCheckService(tejUpsrvUpdateCheckFunctionsInt());
  if (ret < 0) return ret;
  return tejQzManagerDakInit();
}

const TejQorCoreSteps kRealSteps = {archInit,
                                    tejQzArchTerm,
                                    managerInit,
                                    tejQzManagerDakTerm,
                                    tejQzPushCoreInit,
                                    tejQzPushCoreTerm,
                                    tejQzPushServiceInit,
                                    tejQzPushServiceTerm,
                                    tejQzManagerDakInitSyncUsers,
                                    tejQzPushCoreStart,
                                    tejQzPushCoreStop};
const TejQorCoreSteps* g_steps = &kRealSteps;
uint32_t s_init = 0;

void logLine(const char* function, const char* message, int32_t ret) {
  std::printf("[TejQorCore] %s() ", function);
  std::printf(message, static_cast<unsigned>(ret));
  std::fflush(stdout);
}

void _tejQorCoreTerm() {
  struct Undo {
    uint32_t bit;
    int32_t (*call)();
    const char* failure;
  };
  const Undo undo[] = {
      {TEJ_QOR_CORE_PUSH_STARTED, g_steps->pushCoreStop, "tejQzPushCoreStop() failed. ret = 0x%08x \n"},
      {TEJ_QOR_CORE_PUSH_SERVICE, g_steps->pushServiceTerm, "tejQzPushServiceTerm() failed. ret = 0x%08x \n"},
      {TEJ_QOR_CORE_PUSH_CORE, g_steps->pushCoreTerm, "tejQzPushCoreTerm() failed. ret = 0x%08x \n"},
      {TEJ_QOR_CORE_MANAGER, g_steps->managerTerm, "tejQzManagerDakTerm() failed. ret = 0x%08x \n"},
  };
  for (const Undo& u : undo) {
    if ((s_init & u.bit) == 0) continue;
    int32_t ret = u.call();
    if (ret < 0) {
      logLine("_tejQorCoreTerm", u.failure, ret);
    } else {
      s_init &= ~u.bit;
    }
  }
  if ((s_init & TEJ_QOR_CORE_ARCH) != 0) {
    g_steps->archTerm();
    s_init &= ~TEJ_QOR_CORE_ARCH;
  }
  s_init = 0;
}

}  // namespace

int32_t tejQorCoreInit() {
  struct Step {
    int32_t (*call)();
    uint32_t bit;
    const char* success;
    const char* failure;
  };
  const Step steps[] = {
      {g_steps->archInit, TEJ_QOR_CORE_ARCH, "tejQzArchInit() finished\n", "tejQzArchInit() failed. ret = 0x%08x \n"},
      {g_steps->managerInit, TEJ_QOR_CORE_MANAGER, "tejQzManagerDakInit() finished\n",
       "tejQzManagerDakInit() failed. ret = 0x%08x \n"},
      {g_steps->pushCoreInit, TEJ_QOR_CORE_PUSH_CORE, "tejQzPushCoreInit() finished\n",
       "tejQzPushCoreInit() failed. ret = 0x%08x \n"},
      {g_steps->pushServiceInit, TEJ_QOR_CORE_PUSH_SERVICE, "tejQzPushServiceInit() finished\n",
       "tejQzPushServiceInit() failed. ret = 0x%08x \n"},
      {g_steps->syncUsers, 0, "tejQzManagerDakInitSyncUsers() finished\n",
       "tejQzManagerDakInitSyncUsers() failed. ret = 0x%08x \n"},
      {g_steps->pushCoreStart, TEJ_QOR_CORE_PUSH_STARTED, "tejQzPushCoreStart() finished\n",
       "tejQzPushCoreStart() failed. ret = 0x%08x \n"},
  };
  for (const Step& step : steps) {
    int32_t ret = step.call();
    if (ret < 0) {
      logLine("_tejQorCoreInit", step.failure, ret);
      logLine("tejQorCoreInit", "Failed to init QorCore\n", 0);
      _tejQorCoreTerm();
      return ret;
    }
    s_init |= step.bit;
    logLine("_tejQorCoreInit", step.success, 0);
  }
  return 0;
}

int32_t tejQorCoreTerm() {
  _tejQorCoreTerm();
  return 0;
}

void tejQorCoreSetSteps(const TejQorCoreSteps* steps) { g_steps = steps != nullptr ? steps : &kRealSteps; }

uint32_t tejQorCoreStartedSteps() { return s_init; }
