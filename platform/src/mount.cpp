// Mount and power-mode control. The power modes of the disk and of the USB port are two
// small state machines: a change reads the device's current mode and runs the
// transition that the device's table gives for (requested mode, current mode); each
// transition is a fixed sequence of the processor's own system calls.
#include "platform/mount.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "host/devices.h"
#include "host/errno_map.h"
#include "host/mounts.h"
#include "platform/kernel.h"

namespace {

using host::devices::UsbCtrlRecord;

constexpr uint32_t kPortUsb = 0;
constexpr uint32_t kPortHdd = 1;

enum UsbCmd { kUsbSetStatus = 0, kUsbGetStatus = 1, kUsbSetMode = 2, kUsbGetMode = 3, kUsbSetPower = 4 };
enum HddCmd { kHddSetPower = 0, kHddReqSmart = 1 };

constexpr int64_t kDeviceWaitStepUs = 100000;

// The processor's own calls: 0, or -1 with the FreeBSD error number in *err.
int oxa_usb_ctrl(int cmd, uint32_t port, uint32_t value, uint32_t* word, int* err) {
  UsbCtrlRecord rec{port, value, word};
  if (host::devices::usbCtrl(cmd, &rec) == 0) return 0;
  *err = host::lastBsdErrno();
  return -1;
}

int oxa_hdd_ctrl(int cmd, const uint32_t* power, int* err) {
  if (host::devices::hddCtrl(cmd, power) == 0) return 0;
  *err = host::lastBsdErrno();
  return -1;
}

// One step of a transition: prints the failure line and yields the error number.
int usbSet(int cmd, uint32_t port, uint32_t value, const char* what) {
  int err = 0;
  if (oxa_usb_ctrl(cmd, port, value, nullptr, &err) == 0) return 0;
  std::printf("[pwrmgr] Error %s. (errno=0x%x)\n", what, static_cast<unsigned>(err));
  return err;
}

int hddSetPower(uint32_t power) {
  int err = 0;
  if (oxa_hdd_ctrl(kHddSetPower, &power, &err) == 0) return 0;
  std::printf("[pwrmgr] Error oxa_hdd_set_power. (errno=0x%x)\n", static_cast<unsigned>(err));
  return err;
}

int hddReqSmart() {
  int err = 0;
  if (oxa_hdd_ctrl(kHddReqSmart, nullptr, &err) == 0) return 0;
  std::printf("[pwrmgr] Error oxa_hdd_req_smart. (errno=0x%x)\n", static_cast<unsigned>(err));
  return err;
}

// Disk transitions; each returns 0 or the error number of its first failing call.
int tejKernelHddPowerModeTransNop() { return 0; }

int tejKernelHddPowerModeTransRes_Off() {
  if (int err = hddReqSmart()) return err;
  if (int err = usbSet(kUsbSetStatus, kPortHdd, 0, "oxa_usb_set_status")) return err;
  return hddSetPower(0);
}

int tejKernelHddPowerModeTransOff_Res() {
  if (int err = hddSetPower(1)) return err;
  return usbSet(kUsbSetStatus, kPortHdd, 1, "oxa_usb_set_status");
}

int tejKernelHddPowerModeTransSus_Res() { return usbSet(kUsbSetMode, kPortHdd, 0, "oxa_usb_set_mode"); }

int tejKernelHddPowerModeTransRes_Sus() { return usbSet(kUsbSetMode, kPortHdd, 1, "oxa_usb_set_mode"); }

int tejKernelHddPowerModeTransOut() {
  std::printf("[pwrmgr] Error can not transition hdd power mode.\n");
  return 14;
}

// USB transitions.
int tejKernelUsbPowerModeTransOff_Off() { return usbSet(kUsbSetPower, kPortUsb, 0, "oxa_usb_set_power"); }

int tejKernelUsbPowerModeTransOn_Off() {
  if (int err = usbSet(kUsbSetStatus, kPortUsb, 0, "oxa_usb_set_status")) return err;
  return usbSet(kUsbSetPower, kPortUsb, 0, "oxa_usb_set_power");
}

int tejKernelUsbPowerModeTransOff_On() {
  if (int err = usbSet(kUsbSetPower, kPortUsb, 1, "oxa_usb_set_power")) return err;
  return usbSet(kUsbSetStatus, kPortUsb, 1, "oxa_usb_set_status");
}

int tejKernelUsbPowerModeTransOn_On() { return usbSet(kUsbSetPower, kPortUsb, 1, "oxa_usb_set_power"); }

int tejKernelUsbPowerModeTransOut() {
  std::printf("[pwrmgr] Error can not transition usb power mode.\n");
  return 14;
}

using Transition = int (*)();

// Rows: requested mode; columns: current mode (off, on, suspended).
constexpr Transition hdd_power_mode_trans_tbl[3][3] = {
    {tejKernelHddPowerModeTransNop, tejKernelHddPowerModeTransRes_Off, tejKernelHddPowerModeTransOut},
    {tejKernelHddPowerModeTransOff_Res, tejKernelHddPowerModeTransNop, tejKernelHddPowerModeTransSus_Res},
    {tejKernelHddPowerModeTransOut, tejKernelHddPowerModeTransRes_Sus, tejKernelHddPowerModeTransNop},
};

constexpr Transition usb_power_mode_trans_tbl[3][3] = {
    {tejKernelUsbPowerModeTransOff_Off, tejKernelUsbPowerModeTransOn_Off, tejKernelUsbPowerModeTransOut},
    {tejKernelUsbPowerModeTransOff_On, tejKernelUsbPowerModeTransOn_On, tejKernelUsbPowerModeTransOut},
    {tejKernelUsbPowerModeTransOut, tejKernelUsbPowerModeTransOut, tejKernelUsbPowerModeTransOut},
};

// Reads one word of a port; prints the failure line.
int usbGet(int cmd, uint32_t port, uint32_t* word) {
  int err = 0;
  if (oxa_usb_ctrl(cmd, port, 0, word, &err) == 0) return 0;
  std::printf("[pwrmgr] Error %s. (ret=0x%x, errno=0x%x)\n",
              cmd == kUsbGetStatus ? "oxa_usb_get_status" : "oxa_usb_get_mode", static_cast<unsigned>(-1),
              static_cast<unsigned>(err));
  return err;
}

// The mode query without the null check (selector already valid); 0 or the error number.
int queryMode(int32_t selector, int32_t* mode) {
  *mode = TEJ_KERNEL_POWER_MODE_OFF;
  uint32_t status = 0;
  if (selector == TEJ_KERNEL_POWER_SEL_USB) {
    if (int err = usbGet(kUsbGetStatus, kPortUsb, &status)) return err;
    *mode = status == 1 ? TEJ_KERNEL_POWER_MODE_ON : TEJ_KERNEL_POWER_MODE_OFF;
    return 0;
  }
  uint32_t portMode = 0;
  if (int err = usbGet(kUsbGetStatus, kPortHdd, &status)) return err;
  if (int err = usbGet(kUsbGetMode, kPortHdd, &portMode)) return err;
  if (status != 1) {
    *mode = TEJ_KERNEL_POWER_MODE_OFF;
  } else {
    *mode = portMode == 1 ? TEJ_KERNEL_POWER_MODE_SUSPEND : TEJ_KERNEL_POWER_MODE_ON;
  }
  return 0;
}

// Waits for the device node: checks, then sleeps one step while budget remains.
bool tejKerneWaitUntilExistDev(const char* device, int64_t budgetUs, int64_t stepUs) {
  for (;;) {
    if (host::mounts::deviceExists(device)) return true;
    if (budgetUs <= 0) return false;
    tejKernelUsleep(static_cast<uint32_t>(stepUs));
    budgetUs -= stepUs;
  }
}

// The mount option vector: pairs of (name, value) entries, each with its length
// including the NUL.
struct MountOption {
  const void* base;
  size_t length;
};

void tejKerneBuildIovec(std::vector<MountOption>& iov, const char* name, const void* value, long length) {
  iov.push_back(MountOption{name, std::char_traits<char>::length(name) + 1});
  if (length == -1) {
    const char* text = static_cast<const char*>(value);
    length = text == nullptr ? 0 : static_cast<long>(std::char_traits<char>::length(text) + 1);
  }
  iov.push_back(MountOption{value, static_cast<size_t>(length)});
}

const char* optionText(const std::vector<MountOption>& iov, const char* name) {
  for (size_t i = 0; i + 1 < iov.size(); i += 2) {
    if (std::string_view(static_cast<const char*>(iov[i].base)) == name) {
      return static_cast<const char*>(iov[i + 1].base);
    }
  }
  return nullptr;
}

// nmount: the host's mount model takes the type, the mount point and the device.
int tejKernelNmountWrapper(const std::vector<MountOption>& iov, int flags) {
  return host::mounts::mount(optionText(iov, "fstype"), optionText(iov, "fspath"), optionText(iov, "from"), flags);
}

}  // namespace

int32_t tejKernelMount(const char* fsType, const char* mountPoint, const char* device, int flags,
                       const uint32_t* waitMs) {
  if (fsType == nullptr || mountPoint == nullptr || device == nullptr) {
    std::printf("[mount] Invalid parameter. (null pointer)\n");
    return error2tej(22);
  }
  if (waitMs != nullptr && *waitMs != 0) {
    if (!tejKerneWaitUntilExistDev(device, static_cast<int64_t>(*waitMs) * 1000, kDeviceWaitStepUs)) {
      return error2tej(60);
    }
  }
  std::vector<MountOption> iov;
  tejKerneBuildIovec(iov, "fstype", fsType, -1);
  tejKerneBuildIovec(iov, "fspath", mountPoint, -1);
  tejKerneBuildIovec(iov, "from", device, -1);
  if (tejKernelNmountWrapper(iov, flags) != 0) return error2tej(host::lastBsdErrno());
  return 0;
}

int32_t tejKernelUmount(const char* path, int flags) {
  if (path == nullptr) return error2tej(22);
  if (host::mounts::unmount(path, flags) != 0) return error2tej(host::lastBsdErrno());
  return 0;
}

int32_t tejKernelGetPowerMode(int32_t selector, int32_t* mode) {
  if (mode == nullptr) {
    std::printf("[pwrmgr] Invalid parameter. (pwrmode=null)\n");
    return error2tej(14);
  }
  if (selector != TEJ_KERNEL_POWER_SEL_HDD && selector != TEJ_KERNEL_POWER_SEL_USB) {
    std::printf("[pwrmgr] Invalid parameter. (sel=%d)\n", selector);
    return error2tej(22);
  }
  return error2tej(queryMode(selector, mode));
}

int32_t tejKernelSetPowerMode(int32_t selector, int32_t mode) {
  if (selector != TEJ_KERNEL_POWER_SEL_HDD && selector != TEJ_KERNEL_POWER_SEL_USB) {
    std::printf("[pwrmgr] Invalid parameter. (sel=%d)\n", selector);
    return error2tej(22);
  }
  // The tables have rows for modes 0 to 2 only.
  if (mode < TEJ_KERNEL_POWER_MODE_OFF || mode > TEJ_KERNEL_POWER_MODE_SUSPEND) {
    std::printf("[pwrmgr] Invalid parameter. (pwrmode=%d)\n", mode);
    return error2tej(22);
  }
  int32_t current = 0;
  if (int err = queryMode(selector, &current)) return error2tej(err);
  const Transition step = selector == TEJ_KERNEL_POWER_SEL_HDD ? hdd_power_mode_trans_tbl[mode][current]
                                                                : usb_power_mode_trans_tbl[mode][current];
  return error2tej(step());
}

int32_t tejKernelGetPowerInfo(TejKernelPowerInfoRecord* record) {
  if (record == nullptr) {
    std::printf("[pwrmgr] Invalid parameter. (info=null)\n");
    return error2tej(14);
  }
  host::devices::PowerInfo info{};
  if (host::devices::sysCtrl(0, &info) != 0) {
    int err = host::lastBsdErrno();
    std::printf("[pwrmgr] Error oxa_sys_get_power_info. (errno=0x%x)\n", static_cast<unsigned>(err));
    return error2tej(err);
  }
  record->word = info.word;
  for (int i = 0; i < 5; ++i) record->bytes[i] = info.bytes[i];
  return 0;
}
