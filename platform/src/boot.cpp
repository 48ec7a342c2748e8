// Boot and shutdown requests, serialised by one process-wide lock so that the lines of
// one request never mix with another's.
#include "platform/boot.h"

#include <cstdio>

#include "host/devices.h"
#include "host/errno_map.h"
#include "platform/kernel.h"
#include "platform/thread.h"

namespace {

// Carries out reboot, main SoC boot and power-off requests through the host device layer and turns
// the outcome into a kernel-style result. Both public entry points forward to one internal
// function, the short form passing no data. That function creates the lock on first use, holds it
// while it prints and acts, and reports failures before unlocking.
TejPthreadOnce g_once = TEJ_PTHREAD_ONCE_INIT;
TejPthreadMutex g_lock = nullptr;

constexpr int kFlagsReboot = 0;
constexpr int kFlagsPowerOff = 0x4008;  // halt and power off

}  // namespace

void tejKernelShutdownInit() {
  if (tejPthreadMutexInit(&g_lock, nullptr, nullptr) != 0) {
    std::printf("[oxa shutdown] cannot create the request lock\n");
  }
}

int32_t tejKernelShutdownInternal(int32_t howto, int32_t wakeupCause, uint16_t length, const void* data) {
  tejPthreadOnce(&g_once, tejKernelShutdownInit);
  // g_lock stays null if its creation failed; the request then goes ahead without the lock, and
  // locked keeps the unlock below from running.
  const bool locked = g_lock != nullptr && tejPthreadMutexLock(&g_lock) == 0;
  int err = 0;
  switch (howto) {
    case TEJ_KERNEL_SHUTDOWN_REBOOT:
      std::printf("[oxa shutdown] reboot OXA.\n");
      // Flushed before the call, because buffered text would be lost if the reboot takes effect
      // and never returns.
      std::fflush(stdout);
      if (host::devices::reboot(kFlagsReboot, wakeupCause) != 0) err = host::lastBsdErrno();
      break;
    case TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC:
      std::printf("[oxa shutdown] boot MainSoC. (cause 0x%x, data 0x%08x %d byte)\n", static_cast<unsigned>(wakeupCause),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(length));
      if (host::devices::bootMainSoc(wakeupCause, length, data) != 0) err = host::lastBsdErrno();
      break;
    case TEJ_KERNEL_SHUTDOWN_POWER_OFF:
      std::printf("[oxa shutdown] power-off OXA.\n");
      std::fflush(stdout);
      if (host::devices::reboot(kFlagsPowerOff, wakeupCause) != 0) err = host::lastBsdErrno();
      break;
    default:
      // 22 is EINVAL: an unknown howto reaches no device call but is still logged below.
      err = 22;
      break;
  }
  int32_t ret = error2tej(err);
  if (err != 0) {
    std::printf("[oxa shutdown] Error (howto=%d, wakeup_cause=0x%x, ret=0x%x)\n", howto,
                static_cast<unsigned>(wakeupCause), static_cast<unsigned>(ret));
  }
  std::fflush(stdout);
  if (locked) tejPthreadMutexUnlock(&g_lock);
  return ret;
}

int32_t tejKernelShutdown(int32_t howto, int32_t wakeupCause) {
  return tejKernelShutdownInternal(howto, wakeupCause, 0, nullptr);
}

int32_t tejKernelShutdownEx(int32_t howto, int32_t wakeupCause, uint16_t length, const void* data) {
  return tejKernelShutdownInternal(howto, wakeupCause, length, data);
}
