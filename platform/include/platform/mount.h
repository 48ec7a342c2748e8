// Mount and power-mode control: mounting the disk's partitions (with an optional wait
// for the device node) and the power modes of the internal disk and the USB port,
// driven through the processor's own system calls 600 (USB control), 601 (disk
// control) and 602 (power information). Results follow the kernel layer's convention.
#pragma once

#include <cstdint>

#include "platform/platform_errors.h"

// FreeBSD mount flag: mount read-only.
#ifndef MNT_RDONLY
#define MNT_RDONLY 0x00000001
#endif

// Power selectors.
inline constexpr int32_t TEJ_KERNEL_POWER_SEL_HDD = 0;  // the internal disk
inline constexpr int32_t TEJ_KERNEL_POWER_SEL_USB = 1;  // the USB port's power and charging
// Power modes. The USB port knows only off and on.
inline constexpr int32_t TEJ_KERNEL_POWER_MODE_OFF = 0;
inline constexpr int32_t TEJ_KERNEL_POWER_MODE_ON = 1;
inline constexpr int32_t TEJ_KERNEL_POWER_MODE_SUSPEND = 2;

// The disk's partitions and their mount points.
inline constexpr const char* TEJ_KERNEL_MNT_PART_USER = "/dev/da0x13.crypt";
inline constexpr const char* TEJ_KERNEL_MNT_PART_OXA_USER = "/dev/da0x14.crypt";

// Filled by tejKernelGetPowerInfo as the system reports it.
struct TejKernelPowerInfoRecord {
  uint32_t word;
  uint8_t bytes[5];
};
static_assert(sizeof(TejKernelPowerInfoRecord) == 12);

// Mounts device on mountPoint. With a non-null, non-zero wait the device node is
// awaited up to that many milliseconds (checked every 100 ms); TEJ_KERNEL_ERROR_ETIMEDOUT
// when it does not show up. A null string gives TEJ_KERNEL_ERROR_EINVAL.
int32_t tejKernelMount(const char* fsType, const char* mountPoint, const char* device, int flags,
                       const uint32_t* waitMs);
int32_t tejKernelUmount(const char* path, int flags);

// Changes the power mode of the selected device by the transition tables.
int32_t tejKernelSetPowerMode(int32_t selector, int32_t mode);
// Reads the power mode of the selected device.
int32_t tejKernelGetPowerMode(int32_t selector, int32_t* mode);
// Reads the system's power information.
int32_t tejKernelGetPowerInfo(TejKernelPowerInfoRecord* record);
