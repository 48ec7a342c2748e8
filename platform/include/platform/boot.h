// Boot and shutdown requests: the single, serialised exit of the process towards the
// main processor (boot it with a wake cause and a payload) and towards this processor's
// own power (power off, reboot). Every sender of the process ends here.
#pragma once

#include <cstdint>

#include "platform/platform_errors.h"

// Request modes (howto).
inline constexpr int32_t TEJ_KERNEL_SHUTDOWN_POWER_OFF = 0;     // power this processor off
inline constexpr int32_t TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC = 1;  // boot the main processor
inline constexpr int32_t TEJ_KERNEL_SHUTDOWN_REBOOT = 2;        // reboot this processor

// Wake causes sent by this process.
inline constexpr int32_t TEJ_KERNEL_WAKE_CAUSE_SHUTDOWN = 0x0;
inline constexpr int32_t TEJ_KERNEL_WAKE_CAUSE_COMPANION = 0x1;
inline constexpr int32_t TEJ_KERNEL_WAKE_CAUSE_COMPANION_OTHER = 0x2;
inline constexpr int32_t TEJ_KERNEL_WAKE_CAUSE_REMOTE_WAKE = 0x4;
inline constexpr int32_t TEJ_KERNEL_WAKE_CAUSE_UPDATE = 0x8;
inline constexpr int32_t TEJ_KERNEL_WAKE_CAUSE_REMOTE_DOWNLOAD = 0x10;

// The request without a payload.
int32_t tejKernelShutdown(int32_t howto, int32_t wakeupCause);
// The request with a payload of length bytes (read only during the call).
int32_t tejKernelShutdownEx(int32_t howto, int32_t wakeupCause, uint16_t length, const void* data);
// The common body: 0, or 0x80020000 plus the error number (0x80020016 for an invalid
// mode). A successful power-off or reboot does not return.
int32_t tejKernelShutdownInternal(int32_t howto, int32_t wakeupCause, uint16_t length, const void* data);
// Creates the request lock; run once through the once-only initialisation.
void tejKernelShutdownInit();
