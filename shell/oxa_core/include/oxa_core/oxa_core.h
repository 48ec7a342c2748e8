// The process entry of the service process: its fixed table of modules, started in
// order with one timing line each, then the main thread's wait for the shutdown signal,
// which drives disk power control about once a second, and the shutdown that boots the
// main processor with wake cause 0.
//
// The executable's main() makes the host's boot state and calls tejOxaCoreMain with
// the process's own table; tests call it with tables of their own.
#pragma once

#include <cstddef>
#include <cstdint>

// A row's start or stop function: 0 is success, any other value a failure.
using TejOxaCoreModuleFunc = int32_t (*)();

struct TejOxaCoreModule {
  const char* name;           // printed in the log lines
  TejOxaCoreModuleFunc start;
  TejOxaCoreModuleFunc stop;  // the undo of start (null when absent); never called
};

// The process's module table, built once on first use and never changed. Rows join it
// with their modules; today: "KernelOxaInit", "PowerControl", "TejOxaCoreMain", "RTC",
// "UserService", "Net", "QorCore", "JSON", "OxaCoreMonitor", "DeviceDiscovery",
// "QzPushReceive".
const TejOxaCoreModule* tejOxaCoreGetModuleTable(size_t* rowCount);

// Name under which the entry holds the disk during the whole start-up.
inline constexpr const char* TEJ_OXA_CORE_MODULE_NAME = "TejOxaCoreMain";

// The system software version the process reports in its banner and for "--version",
// "1.500.000".
const char* tejOxaCoreVersion();

// The whole life of the process on the given table: banner, blocking of the shutdown
// signal, the rows in order (each timed; a failing row is logged and the next one
// starts anyway), release of the start-up's disk reference, the main loop and the
// shutdown. Returns 0 after the shutdown request.
int tejOxaCoreMain(const TejOxaCoreModule* rows, size_t rowCount);

// The pieces of tejOxaCoreMain.
// Blocks the shutdown signal in the calling thread (and every thread it creates later).
void tejOxaCoreBlockShutdownSignal();
// Starts every row in order with its timing line and, on failure, its critical-error line.
void tejOxaCoreStartModules(const TejOxaCoreModule* rows, size_t rowCount);
// Waits for the shutdown signal, running the disk power control's update after every
// second without it; returns when the signal was taken.
void tejOxaCoreMainLoop();
// Waits up to timeoutUs of the host clock for the (blocked) shutdown signal. Returns the
// system's signal number 31 when it was taken, 0 at the time-out, -1 when the wait
// failed or was interrupted.
int32_t tejOxaCoreWaitShutdownSignal(uint64_t timeoutUs);
// Logs the start of the shutdown, forbids unmounting and boots the main processor with
// wake cause 0 and no payload; returns 0 (a failed boot request is logged where it is made).
int32_t tejOxaCoreShutdown();
