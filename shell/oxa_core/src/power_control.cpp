/*
 * Counts which modules need the disk and powers and mounts it to match. The first hold mounts it
 * within AcquireHDD, while ReleaseHDD just lowers the count: the unmount follows from Update once
 * the disk has been idle long enough, or from UnmountHddIfPossible at once. The slot table and the
 * disk state are guarded by one mutex, which Init creates, so Init has to run before holds can be
 * taken. Update also prints the status report and drives a registry-controlled standby test.
 */
#include "oxa_core/power_control.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kiv/thread/mutex.h"
#include "platform/boot.h"
#include "platform/kernel.h"
#include "platform/mount.h"
#include "platform/registry.h"
#include "platform/rtc.h"

// Null until Init runs. Term leaves it in place.
kiv::thread::Mutex* PowerControl::gMutex = nullptr;
// An empty name marks a free slot. A slot keeps its name when its count drops to 0, so the same
// module finds it again.
PowerControl::ModuleSlot PowerControl::gModuleTable[PowerControl::kModuleSlots] = {};
bool PowerControl::gIsUSBCharging = false;
// Set by PrepareShutdown. While it is set, unmount_hdd returns without touching the disk.
bool PowerControl::gIsShutdownOnGoing = false;
// The uptime second of the last Update that saw a hold; the idle time is measured from here.
int64_t PowerControl::gLastActivity = 0;
int64_t PowerControl::gLastReport = 0;
int64_t PowerControl::gLastTestLine = 0;

namespace {

// How long a mount waits for each partition's device node.
const uint32_t kDeviceWaitMs = 30000;

void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void printLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// The uptime in whole seconds.
int64_t uptimeSeconds() {
  struct timespec ts{};
  // A failed read counts as second 0. With no holds, Update then sees an idle time of zero or less
  // and doesn't unmount because of it.
  if (tejKernelClockGettime(TEJ_KERNEL_CLOCK_UPTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec);
}

// Holds the power control lock for a scope. Before Init there is no lock: the
// operations then refuse to run instead of touching shared state unguarded.
class Locker {
 public:
  explicit Locker(kiv::thread::Mutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->Lock();
  }
  ~Locker() {
    if (mutex_ != nullptr) mutex_->Unlock();
  }
  // A copy would unlock the same mutex a second time in its destructor.
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;
  bool held() const { return mutex_ != nullptr; }

 private:
  kiv::thread::Mutex* mutex_;
};

}  // namespace

// Returns 0 even when a step fails; power mode errors are just logged. If the charging setting
// can't be read, the USB power mode stays as it is. A repeated call keeps the existing mutex, so
// holders aren't left with a stale one.
int32_t PowerControl::Init() {
  if (gMutex == nullptr) gMutex = new kiv::thread::Mutex("TejPowerControl");

  int32_t charging = 0;
  if (tejRegMgrGetInt(kRegUsbCharging, &charging) != 0) return 0;
  if (charging != 0) {
    const int32_t rc = tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_USB, TEJ_KERNEL_POWER_MODE_ON);
    if (rc == 0) {
      // Set after the kernel accepted the mode, so that the status report doesn't claim charging
      // after a failed call.
      gIsUSBCharging = true;
    } else {
      printLine("[TejPowerControl] tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_USB, TEJ_KERNEL_POWER_MODE_ON failed. "
                "ret = 0x%x\n",
                static_cast<uint32_t>(rc));
    }
  } else {
    const int32_t rc = tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_USB, TEJ_KERNEL_POWER_MODE_OFF);
    if (rc != 0) {
      printLine("[TejPowerControl] tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_USB, TEJ_KERNEL_POWER_MODE_OFF failed. "
                "ret = 0x%x\n",
                static_cast<uint32_t>(rc));
    }
  }
  return 0;
}

int32_t PowerControl::Term() { return 0; }

// Compares at most kNameChars characters, the same length that AcquireHDD stores, so a longer name
// still finds its slot. Two names that agree in that many characters share one count. The caller
// holds the lock and passes a non-null name.
PowerControl::ModuleSlot* PowerControl::findSlot(const char* moduleName) {
  for (ModuleSlot& slot : gModuleTable) {
    if (slot.name[0] != '\0' && std::strncmp(slot.name, moduleName, kNameChars) == 0) return &slot;
  }
  return nullptr;
}

int32_t PowerControl::get_sum_of_ref_count() {
  int32_t sum = 0;
  for (const ModuleSlot& slot : gModuleTable) {
    if (slot.name[0] != '\0') sum += slot.refCount;
  }
  return sum;
}

// Returns the module's own new count, or -1 without a lock, without a name or when a new module
// finds no free slot. Holds nest: two calls by one module need two releases. A mount that this
// call triggers has been attempted by the time it returns, but its outcome goes to the log and not
// into the result.
int32_t PowerControl::AcquireHDD(const char* moduleName) {
  Locker lock(gMutex);
  if (!lock.held() || moduleName == nullptr || moduleName[0] == '\0') return -1;
  ModuleSlot* slot = findSlot(moduleName);
  if (slot == nullptr) {
    for (ModuleSlot& s : gModuleTable) {
      if (s.name[0] == '\0') {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) return -1;
    std::strncpy(slot->name, moduleName, kNameChars);
    // strncpy writes no terminator when the name fills all kNameChars characters.
    slot->name[kNameChars] = '\0';
    slot->refCount = 0;
  }
  slot->refCount += 1;
  printLine("[TejPowerControl] %s acquires HDD (refCount %d)\n", moduleName, slot->refCount);
  // The count was just raised, so a sum of 1 means that there was no hold before. With one module
  // at 1 and another just raised to 1 the sum is 2, and the disk is left alone.
  if (get_sum_of_ref_count() == 1) mount_hdd();
  return slot->refCount;
}

// Leaves the disk mounted, so that a module that takes it again soon doesn't cause a power cycle.
int32_t PowerControl::ReleaseHDD(const char* moduleName) {
  if (moduleName == nullptr || moduleName[0] == '\0') return -1;
  Locker lock(gMutex);
  if (!lock.held()) return -1;
  ModuleSlot* slot = findSlot(moduleName);
  // A count below 0 would cancel another module's hold in the sum and let the disk be unmounted
  // under it.
  if (slot == nullptr || slot->refCount <= 0) return -1;
  slot->refCount -= 1;
  printLine("[TejPowerControl] %s releases HDD (refCount %d)\n", moduleName, slot->refCount);
  return slot->refCount;
}

// Called under the lock. Carries on after a failed step and returns the last error: if "/user"
// fails and "/oxa_user" succeeds, the result is the code from "/user".
int32_t PowerControl::mount_hdd() {
  int32_t result = 0;
  int32_t mode = -1;
  int32_t rc = tejKernelGetPowerMode(TEJ_KERNEL_POWER_SEL_HDD, &mode);
  if (rc != 0) {
    printLine("[TejPowerControl] tejKernelGetPowerMode(TEJ_KERNEL_POWER_SEL_HDD) failed. ret = 0x%x\n",
              static_cast<uint32_t>(rc));
    result = rc;
  } else if (mode == TEJ_KERNEL_POWER_MODE_ON) {
    // A powered disk is taken to be mounted.
    return 0;
  }

  rc = tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_HDD, TEJ_KERNEL_POWER_MODE_ON);
  if (rc != 0) {
    printLine("[TejPowerControl] tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_HDD, TEJ_KERNEL_POWER_MODE_ON) failed. "
              "ret = 0x%x\n",
              static_cast<uint32_t>(rc));
    result = rc;
  }
  // "/user" is mounted writable: the transfer engine keeps its tasks there and runs the
  // downloads while the main system sleeps. The failure line keeps its established text.
  rc = tejKernelMount("ufs", "/user", TEJ_KERNEL_MNT_PART_USER, 0, &kDeviceWaitMs);
  if (rc != 0) {
    printLine("[TejPowerControl] tejKernelMount(\"ufs\", \"/user\", TEJ_KERNEL_MNT_PART_USER, MNT_RDONLY, NULL) "
              "failed. ret = 0x%x\n",
              static_cast<uint32_t>(rc));
    result = rc;
  }
  rc = tejKernelMount("ufs", "/oxa_user", TEJ_KERNEL_MNT_PART_OXA_USER, 0, &kDeviceWaitMs);
  if (rc != 0) {
    printLine("[TejPowerControl] tejKernelMount(\"ufs\", \"/oxa_user\", TEJ_KERNEL_MNT_PART_OXA_USER, 0, NULL) "
              "failed. ret = 0x%x\n",
              static_cast<uint32_t>(rc));
    result = rc;
  }
  return result;
}

// Called under the lock with no holds left. Undoes mount_hdd with the power switched off last,
// since the unmounts still need the disk. Returns the last error, or 0 if there was nothing to do.
int32_t PowerControl::unmount_hdd() {
  if (gIsShutdownOnGoing) return 0;
  int32_t mode = -1;
  // Makes repeated calls cheap: Update comes here on each pass while the disk stays idle. If the
  // mode can't be read, the unmount is attempted.
  if (tejKernelGetPowerMode(TEJ_KERNEL_POWER_SEL_HDD, &mode) == 0 && mode == TEJ_KERNEL_POWER_MODE_OFF) return 0;

  int32_t result = 0;
  int32_t rc = tejKernelUmount("/user", 0);
  if (rc != 0) {
    printLine("[TejPowerControl] tejKernelUmount(\"/user\", 0) failed. ret = 0x%x\n", static_cast<uint32_t>(rc));
    result = rc;
  }
  rc = tejKernelUmount("/oxa_user", 0);
  if (rc != 0) {
    printLine("[TejPowerControl] tejKernelUmount(\"/oxa_user\", 0) failed. ret = 0x%x\n", static_cast<uint32_t>(rc));
    result = rc;
  }
  rc = tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_HDD, TEJ_KERNEL_POWER_MODE_OFF);
  if (rc != 0) {
    printLine("[TejPowerControl] tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_HDD, TEJ_KERNEL_POWER_MODE_OFF) failed. "
              "ret = 0x%x\n",
              static_cast<uint32_t>(rc));
    result = rc;
  }
  return result;
}

// Does nothing before Init. Were kIdleSeconds 300 and the last hold seen at second 1000, the first
// pass at or after second 1300 would unmount.
void PowerControl::Update() {
  Locker lock(gMutex);
  if (!lock.held()) return;
  const int32_t total = get_sum_of_ref_count();
  const int64_t now = uptimeSeconds();
  if (total >= 1) {
    gLastActivity = now;
  } else if (now - gLastActivity >= kIdleSeconds) {
    unmount_hdd();
  }
  if (now - gLastReport >= kReportSeconds) {
    ReportStatus();
    gLastReport = now;
  }
  uptest_accelerated_test(now);
}

// Called under the lock. A clock or format failure leaves the time blank, and the report is still
// printed.
void PowerControl::ReportStatus() {
  int32_t zone = 0;
  if (tejRegMgrGetInt(kRegTimeZone, &zone) != 0) zone = 0;
  TejRtcTick tick = 0;
  char text[TEJ_RTC_RFC2822_TEXT_SIZE] = {};
  if (tejRtcGetCurrentTick(&tick) != 0 ||
      tejRtcFormatRFC2822(text, &tick, tejRtcUtilGetTimeZoneOffsetTime(zone)) != 0) {
    text[0] = '\0';
  }
  const int32_t total = get_sum_of_ref_count();
  printLine("[TejPowerControl] Periodic Status Report: %s\n", text);
  printLine("[TejPowerControl]  USB Charging: %s\n", gIsUSBCharging ? "on" : "off");
  // Tells whether there are holds, not the drive's power mode, so it reads "off" during the idle
  // delay while the disk is still powered.
  printLine("[TejPowerControl]  HDD Mounting: %s\n", total > 0 ? "on" : "off");
  for (const ModuleSlot& slot : gModuleTable) {
    if (slot.name[0] != '\0' && slot.refCount >= 1) {
      printLine("[TejPowerControl]   module: %s, refCount: %d\n", slot.name, slot.refCount);
      break;
    }
  }
}

// Off while the registry pattern is 0 or unreadable. The limit is compared with the uptime, so it
// counts from boot and not from when the pattern was set. Pattern 1 just prints the countdown; 2,
// 3 and 4 also request the shutdown.
void PowerControl::uptest_accelerated_test(int64_t now) {
  int32_t pattern = 0;
  if (tejRegMgrGetInt(kRegTestPattern, &pattern) != 0 || pattern == 0) return;
  int32_t seconds = 0;
  if (tejRegMgrGetInt(kRegTestSeconds, &seconds) != 0 || seconds < 0) seconds = kTestDefaultSeconds;

  // Keeps it to one line per uptime second, however often Update runs. With a limit of 600 at
  // second 595 it prints 5, and past the limit it prints 0.
  if (pattern >= 1 && now > gLastTestLine) {
    const int64_t left = seconds - now;
    printLine("[StandbyAcceleratedTest] State transition in %llu seconds (Pattern#%d)\n",
              static_cast<unsigned long long>(left > 0 ? left : 0), pattern);
    gLastTestLine = now;
  }
  if (now > seconds) {
    if (pattern == 4) {
      tejKernelShutdown(TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC, TEJ_KERNEL_WAKE_CAUSE_SHUTDOWN);
    } else if (pattern == 2 || pattern == 3) {
      tejKernelShutdown(TEJ_KERNEL_SHUTDOWN_BOOT_MAINSOC, TEJ_KERNEL_WAKE_CAUSE_REMOTE_DOWNLOAD);
    }
  }
}

// Waiting for the lock lets an unmount in progress finish first. Before Init there is no lock, and
// the flag is set all the same.
int32_t PowerControl::PrepareShutdown() {
  Locker lock(gMutex);
  gIsShutdownOnGoing = true;
  return 0;
}

// Skips the idle delay. Returns 0 when there are holds or no lock, otherwise the result of
// unmount_hdd.
int32_t PowerControl::UnmountHddIfPossible() {
  Locker lock(gMutex);
  if (!lock.held()) return 0;
  return get_sum_of_ref_count() == 0 ? unmount_hdd() : 0;
}
