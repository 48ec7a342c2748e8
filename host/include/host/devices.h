// The device model of the auxiliary processor: its own system calls (600 USB control,
// 601 disk control, 602 power information, 605 boot of the main processor), the
// hardware clock read, and reboot/power-off of this processor. Nothing here reaches
// this machine's devices, clock or power.
//
// State: the status, mode and power words of the USB port (port 0) and of the disk's
// port (port 1), and the disk's power word. It lives in <host root>/run/devices/state
// (text, "name value" a line) so that a restarted process sees it; a missing file
// means the state after the processor's boot (disk powered, USB port off).
// The disk's partitions ("/dev/da...") exist only while the disk is powered and its
// port reports status 1.
//
// Logs under the host root:
//  - run/devices/calls.log: one line per call,
//      "<real ms> <number> <name> cmd=<c> [port=<p>] [value=<v>] ret=<0|-1> [errno=<n>]"
//    (value is the word set, or the word read back; errno in the system's numbering);
//    at kCallLogLimit bytes (the USB port is polled every second) it is renamed to
//    calls.log.1, replacing the one before, and a new one begins;
//  - run/mainsoc/requests.log: one line per boot, power-off or reboot request,
//      "<real ms> mode=<mode> cause=0x<cause hex> len=<length> data=<payload hex>",
//    mode 1 boot, 0 power-off, 2 reboot, 3 a signal to the processor's process 1 (the
//    cause is then the signal's number in the system's numbering).
// Power-off and reboot end the process with kExitPowerOff / kExitReboot, a signal to
// process 1 with kExitInitSignal.
//
// Calls return 0, or -1 with errno set (this machine's numbering), like system calls.
// Each call first consults host::fault with its number and command (the hardware
// clock as "oxa_rtc_get_time", reboot as "reboot").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host::devices {

inline constexpr int kSysUsbCtrl = 600;
inline constexpr int kSysHddCtrl = 601;
inline constexpr int kSysSysCtrl = 602;
inline constexpr int kSysBootMainSoc = 605;

// Exit codes of the process when this processor powers off or reboots.
inline constexpr int kExitPowerOff = 90;
inline constexpr int kExitReboot = 91;
inline constexpr int kExitInitSignal = 92;

// Signal numbers of the system that process 1 acts on.
inline constexpr int kSigUsr1 = 30;

// FreeBSD reboot flags understood by reboot().
inline constexpr int kRebootHalt = 0x8;
inline constexpr int kRebootPowerOff = 0x4000;

// Ports of the USB control call.
inline constexpr uint32_t kPortUsb = 0;
inline constexpr uint32_t kPortDisk = 1;

// Record of the USB control call: commands 0 (set status), 2 (set mode) and 4 (set
// power) take value; commands 1 (get status) and 3 (get mode) write through word.
struct UsbCtrlRecord {
  uint32_t port;
  uint32_t value;
  uint32_t* word;
};

// Buffer of the power information call (command 0).
struct PowerInfo {
  uint32_t word;
  uint8_t bytes[5];
};

// The hardware clock: seconds and nanoseconds since 1970-01-01 UTC; status bit 0 marks
// the time as valid.
struct RtcTime {
  int64_t sec;
  int32_t nsec;
  uint8_t status;
};

struct PortState {
  uint32_t status = 0;
  uint32_t mode = 0;
  uint32_t power = 0;
};

struct State {
  PortState usb;
  PortState disk;
  uint32_t hddPower = 1;
  PowerInfo powerInfo{};
  bool rtcValid = true;
};

// 600: commands 0 to 4 on port 0 or 1.
int usbCtrl(int cmd, UsbCtrlRecord* record);
// 601: command 0 sets the disk power (*power 0 or 1), command 1 requests SMART data
// (power null).
int hddCtrl(int cmd, const uint32_t* power);
// 602: command 0 fills a PowerInfo.
int sysCtrl(int cmd, PowerInfo* info);
// 605: boots the main processor with a wake cause and a payload; logs the request.
int bootMainSoc(int32_t cause, uint16_t length, const void* data);
// The hardware clock, over the host clock's real time.
int rtcGetTime(RtcTime* out);
// Powers this processor off (flags with kRebootHalt or kRebootPowerOff) or reboots it
// (other flags): logs the request with the given cause and ends the process. Returns
// -1 only when a fault is injected.
int reboot(int flags, int32_t cause);

// Sends a signal to the processor's process 1 (its init, which halts or reboots the
// processor): logs the request and ends the process. Never signals this machine's
// process 1. Returns -1 with errno set only when a fault is injected ("kill", the signal
// number) or the signal number is outside 1 to 31 (EINVAL).
int signalInit(int signal);

// True while the disk is powered and attached (its partitions' device nodes exist).
bool diskPresent();

// Test and start-up control. Each change is written to the state file.
State state();
void setState(const State& state);
// The state after the processor's boot: disk powered and attached, not suspended.
void powerDiskAtBoot();

// Size at which the call log becomes calls.log.1 and a new one begins.
inline constexpr size_t kCallLogLimit = 1024 * 1024;

// Paths on this machine of the logs and the state file.
std::string callLogPath();
std::string requestsLogPath();
std::string statePath();

}  // namespace host::devices
