// Disk power control: the console's hard disk stays powered and its two partitions
// ("/user" and "/oxa_user", both read-write: the transfer engine writes its tasks and
// downloads under "/user" while the main system sleeps) stay mounted only while some
// module holds a disk reference. References are counted per module name; the first reference of all
// mounts, and once no module has held one for 31 seconds of uptime the periodic update
// (run about once a second by the main loop) unmounts both partitions and powers the
// disk off.
//
// The same class applies the USB charging setting at start, prints a status report
// every 60 seconds and runs the standby accelerated test, a registry-driven test mode
// that boots the main processor a given number of seconds after this processor started.
//
// A module brackets each use of "/user" or "/oxa_user" with AcquireHDD and ReleaseHDD
// under its own fixed name; the partitions are usable when AcquireHDD returns.
//
// Every line goes to standard output. All members are static; the public operations
// take gMutex, the internal ones run while it is held.
#pragma once

#include <cstdint>

namespace kiv::thread {
class Mutex;
}

class PowerControl {
 public:
  // One module's disk references. A slot is in use when its name is not empty; once
  // taken it stays with its module for the life of the process, also at count 0.
  struct ModuleSlot {
    char name[32];  // NUL-terminated, at most 31 characters kept
    int32_t refCount;
  };
  static constexpr int kModuleSlots = 64;
  // Characters of a module name that are compared and kept.
  static constexpr int kNameChars = 31;

  // Seconds of uptime without any reference after which the disk is switched off.
  static constexpr int64_t kIdleSeconds = 31;
  // Seconds of uptime between two status reports.
  static constexpr int64_t kReportSeconds = 60;
  // Default uptime of the standby accelerated test.
  static constexpr int32_t kTestDefaultSeconds = 90;

  // Registry keys (32-bit integers).
  static constexpr uint32_t kRegUsbCharging = 0xc6ffa0f0;   // non-zero: USB charging on
  static constexpr uint32_t kRegTimeZone = 0x226d2dc4;      // the report's local time
  static constexpr uint32_t kRegTestPattern = 0x5c5d256d;   // standby accelerated test
  static constexpr uint32_t kRegTestSeconds = 0x65676e2f;   // uptime at which it acts

  // Creates the lock and applies the USB charging setting; always 0.
  static int32_t Init();
  // Does nothing; 0.
  static int32_t Term();

  // Takes one reference: the module's new count, or -1 for a null or empty name or a
  // full table. The first reference of all powers the disk and mounts both partitions
  // (a failure there shows only in the lines printed).
  static int32_t AcquireHDD(const char* moduleName);
  // Drops one reference: the module's new count, or -1 for a null or empty name, a name
  // without a slot or a count already at 0. A release never unmounts.
  static int32_t ReleaseHDD(const char* moduleName);
  // The periodic update (main thread, about once a second).
  static void Update();
  // Forbids unmounting from now on; 0.
  static int32_t PrepareShutdown();
  // Unmounts at once when no reference is held: the unmount's result, or 0 when
  // references are held.
  static int32_t UnmountHddIfPossible();

  // State. Cleared before the process entry runs.
  static kiv::thread::Mutex* gMutex;  // "TejPowerControl", made by Init
  static ModuleSlot gModuleTable[kModuleSlots];
  static bool gIsUSBCharging;
  static bool gIsShutdownOnGoing;
  static int64_t gLastActivity;       // uptime seconds of the last update that saw a reference
  static int64_t gLastReport;         // uptime seconds of the last status report
  static int64_t gLastTestLine;       // uptime seconds of the last accelerated-test line

 private:
  static int32_t get_sum_of_ref_count();
  static int32_t mount_hdd();
  static int32_t unmount_hdd();
  static void ReportStatus();
  static void uptest_accelerated_test(int64_t now);
  static ModuleSlot* findSlot(const char* moduleName);
};
