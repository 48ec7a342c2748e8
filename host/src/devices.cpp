/*
 * Answers device control calls from a small in-memory state that is mirrored in a text file under
 * the host root. The control calls ask the fault table first, then check their arguments, act on
 * the state under one lock and append a line to a call log; changes are saved before the call
 * returns. Requests that boot, reboot or signal go to a second log, one line each, and a
 * successful reboot or init signal then ends the process with an exit status that tells which it
 * was. Times in both logs come from the host clock, so they follow its scale and manual mode.
 */
#include "host/devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "host/clock.h"
#include "host/errno_map.h"
#include "host/fault.h"
#include "host/file_io.h"
#include "host/path.h"

namespace host::devices {
namespace {

// Guards g_loadedRoot and g_state, and also the append and rename of the call log. It is not
// recursive, so code that holds it must use stateLocked() and never the public state() or
// diskPresent().
std::mutex g_lock;
// Null until the first load, so that nothing loaded yet differs from any root's name.
std::string* g_loadedRoot = nullptr;  // the root whose state file g_state reflects
State g_state;

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}


// Appends one line with a single write, so lines of concurrent writers (threads or
// processes) never interleave. Returns the file's size after the write (0 when unknown).
size_t appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A failed open is taken as a missing directory: the directories are made and the open is tried
  // once more, so the usual append costs a single open.
  if (fd < 0) {
    makeDirs(dirOf(path));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0) {
    std::fprintf(stderr, "[host] cannot append to %s (errno %d)\n", path.c_str(), errno);
    return 0;
  }
  std::string text = line + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "[host] short write to %s\n", path.c_str());
  }
  struct stat st {};
  const size_t size = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  ::close(fd);
  return size;
}

// Taken from the virtual clock, not the machine's, so log times agree with what rtcGetTime()
// reports.
int64_t realMs() { return host::clock::realtimeUs() / 1000; }

// Reads pairs of name and value separated by white space. Names that are absent keep the value *st
// came with, and a repeated name takes its last value. One unknown name or bad number rejects the
// whole text and leaves *st untouched, because the work is done on a copy.
bool parseState(const std::string& text, State* st) {
  std::istringstream in(text);
  std::string name;
  std::string value;
  State s = *st;
  while (in >> name >> value) {
    char* end = nullptr;
    // Base 0 lets a hand-written file use decimal, 0x hexadecimal or a leading 0 for octal: 16,
    // 0x10 and 020 are the same value.
    unsigned long v = std::strtoul(value.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') return false;
    uint32_t w = static_cast<uint32_t>(v);
    if (name == "usb.status") s.usb.status = w;
    else if (name == "usb.mode") s.usb.mode = w;
    else if (name == "usb.power") s.usb.power = w;
    else if (name == "disk.status") s.disk.status = w;
    else if (name == "disk.mode") s.disk.mode = w;
    else if (name == "disk.power") s.disk.power = w;
    else if (name == "hdd.power") s.hddPower = w;
    else if (name == "powerinfo.word") s.powerInfo.word = w;
    else if (name.rfind("powerinfo.byte", 0) == 0 && name.size() == 15 && name[14] >= '0' && name[14] <= '4')
      s.powerInfo.bytes[name[14] - '0'] = static_cast<uint8_t>(w);
    else if (name == "rtc.valid") s.rtcValid = w != 0;
    else return false;
  }
  *st = s;
  return true;
}

// The names here must match those parseState() accepts: a name written but not known there would
// make the whole saved file malformed at the next load.
std::string formatState(const State& s) {
  std::ostringstream out;
  out << "usb.status " << s.usb.status << "\nusb.mode " << s.usb.mode << "\nusb.power " << s.usb.power
      << "\ndisk.status " << s.disk.status << "\ndisk.mode " << s.disk.mode << "\ndisk.power " << s.disk.power
      << "\nhdd.power " << s.hddPower << "\npowerinfo.word " << s.powerInfo.word << "\n";
  // Without the cast a uint8_t would be printed as a character, not a number, and could not be
  // read back.
  for (int i = 0; i < 5; ++i) out << "powerinfo.byte" << i << " " << unsigned(s.powerInfo.bytes[i]) << "\n";
  out << "rtc.valid " << (s.rtcValid ? 1 : 0) << "\n";
  return out.str();
}

// This state satisfies diskPresent(): power is 1 and the disk status is 1. Fields not set here
// keep the defaults of State.
State bootState() {
  State s;
  s.hddPower = 1;
  s.disk.status = 1;
  s.disk.mode = 0;
  return s;
}

// Makes g_state reflect the current root's state file (the lock is held).
State& stateLocked() {
  // The file is read once for each change of root, so an edit made by another process afterwards
  // is not noticed and is overwritten by the next save. The root is recorded before the read,
  // which means a missing or malformed file is not tried again either.
  const std::string& root = host::root();
  if (g_loadedRoot == nullptr || *g_loadedRoot != root) {
    if (g_loadedRoot == nullptr) g_loadedRoot = new std::string();
    *g_loadedRoot = root;
    g_state = bootState();
    std::ifstream in(root + "/run/devices/state");
    if (in) {
      std::stringstream buf;
      buf << in.rdbuf();
      // Parsing starts from the boot state, so a file that names only some fields leaves the
      // others at their boot values.
      State loaded = bootState();
      if (parseState(buf.str(), &loaded)) {
        g_state = loaded;
      } else {
        std::fprintf(stderr, "[host] malformed device state file; using the boot state\n");
      }
    }
  }
  return g_state;
}

// Writes the state file: a new file renamed over the old one.
void saveLocked() {
  // Call stateLocked() first: what is written is g_state, which otherwise may still belong to an
  // earlier root. The rename means a reader sees the old file or the new one, never a half-written
  // one. On failure the old file stays while g_state keeps the change, and the caller is not told.
  std::string path = host::root() + "/run/devices/state";
  std::string tmp = path + ".new";
  makeDirs(dirOf(path));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "[host] cannot write %s (errno %d)\n", tmp.c_str(), errno);
    return;
  }
  std::string text = formatState(g_state);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "[host] cannot replace %s\n", path.c_str());
  }
}

// The caller holds g_lock, which keeps another thread from appending between the size check and
// the rename. With the clock at 5 s, a good clock read gives "5000 0 oxa_rtc_get_time cmd=0
// value=5 status=1 ret=0". A failure is logged with the BSD number of err, while the caller gets
// the Linux one in errno.
void logCall(int number, const char* name, int cmd, const std::string& args, int ret, int err) {
  char head[96];
  std::snprintf(head, sizeof head, "%" PRId64 " %d %s cmd=%d", realMs(), number, name, cmd);
  std::string line = head;
  if (!args.empty()) line += " " + args;
  line += ret == 0 ? " ret=0" : " ret=-1 errno=" + std::to_string(host::toBsdErrno(err));
  const std::string path = callLogPath();
  // The log is kept bounded: once it reaches the limit it becomes the one old file
  // (calls.log.1, replacing the one before) and a new one starts.
  if (appendLine(path, line) >= kCallLogLimit && ::rename(path.c_str(), (path + ".1").c_str()) != 0) {
    std::fprintf(stderr, "[host] cannot rotate %s (errno %d)\n", path.c_str(), errno);
  }
}

// Callers use this as their last step, since the file calls made while logging may overwrite
// errno.
int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

// Commands 0, 2 and 4 store the record's value as the port's status, mode and power; 1 and 3 read
// status and mode back through record->word. Storing a disk status other than 1 makes
// diskPresent() false. An injected fault leaves the state alone but is still logged.
int usbCtrl(int cmd, UsbCtrlRecord* record) {
  std::lock_guard<std::mutex> g(g_lock);
  State& s = stateLocked();
  std::string args;
  if (record != nullptr) args = "port=" + std::to_string(record->port);
  int err = host::fault::check(kSysUsbCtrl, cmd);
  if (err == 0) {
    // The null test must come first, as the port test reads the record.
    if (record == nullptr || record->port > kPortDisk || cmd < 0 || cmd > 4) {
      err = record == nullptr ? EFAULT : EINVAL;
    } else {
      PortState& port = record->port == kPortUsb ? s.usb : s.disk;
      switch (cmd) {
        case 0:
          port.status = record->value;
          args += " value=" + std::to_string(record->value);
          break;
        case 2:
          port.mode = record->value;
          args += " value=" + std::to_string(record->value);
          break;
        case 4:
          port.power = record->value;
          args += " value=" + std::to_string(record->value);
          break;
        case 1:
        case 3:
          if (record->word == nullptr) {
            err = EFAULT;
            break;
          }
          *record->word = cmd == 1 ? port.status : port.mode;
          args += " value=" + std::to_string(*record->word);
          break;
      }
      // Reads change nothing, so only the storing commands rewrite the file.
      if (err == 0 && (cmd == 0 || cmd == 2 || cmd == 4)) saveLocked();
    }
  }
  logCall(kSysUsbCtrl, "oxa_usb_ctrl", cmd, args, err == 0 ? 0 : -1, err);
  return err == 0 ? 0 : fail(err);
}

int hddCtrl(int cmd, const uint32_t* power) {
  std::lock_guard<std::mutex> g(g_lock);
  State& s = stateLocked();
  std::string args;
  int err = host::fault::check(kSysHddCtrl, cmd);
  if (err == 0) {
    if (cmd == 0) {
      if (power == nullptr) {
        err = EFAULT;
      } else {
        args = "value=" + std::to_string(*power);
        s.hddPower = *power;
        // Turning the power back on does not undo this: after 0 and then 1, hddPower is 1 but the
        // disk status is still 0, so diskPresent() stays false until something sets the status to
        // 1 again.
        if (*power == 0) {
          // A disk without power is neither attached nor suspended.
          s.disk.status = 0;
          s.disk.mode = 0;
        }
        saveLocked();
      }
    } else if (cmd == 1) {
      if (s.hddPower != 1) err = ENXIO;  // no SMART data from a disk without power
    } else {
      err = EINVAL;
    }
  }
  logCall(kSysHddCtrl, "oxa_hdd_ctrl", cmd, args, err == 0 ? 0 : -1, err);
  return err == 0 ? 0 : fail(err);
}

int sysCtrl(int cmd, PowerInfo* info) {
  std::lock_guard<std::mutex> g(g_lock);
  State& s = stateLocked();
  int err = host::fault::check(kSysSysCtrl, cmd);
  if (err == 0) {
    if (cmd != 0) {
      err = EINVAL;
    } else if (info == nullptr) {
      err = EFAULT;
    } else {
      *info = s.powerInfo;
    }
  }
  logCall(kSysSysCtrl, "oxa_sys_ctrl", cmd, "", err == 0 ? 0 : -1, err);
  return err == 0 ? 0 : fail(err);
}

int bootMainSoc(int32_t cause, uint16_t length, const void* data) {
  int err = host::fault::check(kSysBootMainSoc, 0);
  // Null data is accepted when length is 0, as the loop below then reads nothing.
  if (err == 0 && length > 0 && data == nullptr) err = EFAULT;
  char head[128];
  std::snprintf(head, sizeof head, "cause=0x%x len=%u", static_cast<unsigned>(cause), unsigned(length));
  {
    // The lock covers the call log only; the request line below relies on its single appending
    // write.
    std::lock_guard<std::mutex> g(g_lock);
    logCall(kSysBootMainSoc, "oxa_boot_mainsoc", 0, head, err == 0 ? 0 : -1, err);
  }
  // A failed call shows up in the call log but leaves no request behind.
  if (err != 0) return fail(err);
  std::string line;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%" PRId64 " mode=1 cause=0x%x len=%u data=", realMs(), static_cast<unsigned>(cause),
                unsigned(length));
  line = buf;
  static const char kHex[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (uint16_t i = 0; i < length; ++i) {
    // The high half goes first, so the bytes 0x0a 0xff become "0aff".
    line += kHex[p[i] >> 4];
    line += kHex[p[i] & 0xf];
  }
  appendLine(requestsLogPath(), line);
  return 0;
}

int rtcGetTime(RtcTime* out) {
  std::lock_guard<std::mutex> g(g_lock);
  int err = host::fault::check("oxa_rtc_get_time", 0);
  if (err == 0 && out == nullptr) err = EFAULT;
  std::string args;
  if (err == 0) {
    const int64_t us = host::clock::realtimeUs();
    int64_t sec = us / 1000000;
    int64_t rem = us % 1000000;
    // Division truncates toward zero, so a time before 1970 needs a borrow to keep nsec from being
    // negative: -1 us gives sec 0 and rem -1, which become sec -1 and nsec 999999000.
    if (rem < 0) {
      rem += 1000000;
      --sec;
    }
    out->sec = sec;
    out->nsec = static_cast<int32_t>(rem * 1000);
    out->status = stateLocked().rtcValid ? 1 : 0;
    args = "value=" + std::to_string(out->sec) + " status=" + std::to_string(out->status);
  }
  logCall(0, "oxa_rtc_get_time", 0, args, err == 0 ? 0 : -1, err);
  return err == 0 ? 0 : fail(err);
}

// Returns only when a fault is injected; otherwise the process ends here. Halt or power-off in
// flags is recorded as mode 0, anything else as mode 2.
int reboot(int flags, int32_t cause) {
  int err = host::fault::check("reboot", flags);
  if (err != 0) return fail(err);
  bool powerOff = (flags & (kRebootHalt | kRebootPowerOff)) != 0;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%" PRId64 " mode=%d cause=0x%x len=0 data=", realMs(), powerOff ? 0 : 2,
                static_cast<unsigned>(cause));
  appendLine(requestsLogPath(), buf);
  // _exit() does not flush stdio buffers, so output still waiting in them would be lost without
  // these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(powerOff ? kExitPowerOff : kExitReboot);
}

int signalInit(int signal) {
  int err = host::fault::check("kill", signal);
  // The accepted signal number is recorded in the cause field in hexadecimal, so 15 appears as
  // cause=0xf.
  if (err == 0 && (signal < 1 || signal > 31)) err = EINVAL;
  if (err != 0) return fail(err);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%" PRId64 " mode=3 cause=0x%x len=0 data=", realMs(), static_cast<unsigned>(signal));
  appendLine(requestsLogPath(), buf);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(kExitInitSignal);
}

bool diskPresent() {
  std::lock_guard<std::mutex> g(g_lock);
  State& s = stateLocked();
  return s.hddPower == 1 && s.disk.status == 1;
}

State state() {
  std::lock_guard<std::mutex> g(g_lock);
  return stateLocked();
}

void setState(const State& st) {
  std::lock_guard<std::mutex> g(g_lock);
  // Going through stateLocked() marks the current root as loaded, so a later call does not read
  // the file again over st.
  stateLocked() = st;
  saveLocked();
}

// Restores the disk fields of bootState() over whatever an earlier run saved, such as a power-off,
// and keeps the USB, power information and clock fields.
void powerDiskAtBoot() {
  std::lock_guard<std::mutex> g(g_lock);
  State& s = stateLocked();
  s.hddPower = 1;
  s.disk.status = 1;
  s.disk.mode = 0;
  saveLocked();
}


// The paths are built anew on each call, so they follow a change of the root.
std::string callLogPath() { return host::root() + "/run/devices/calls.log"; }
std::string requestsLogPath() { return host::root() + "/run/mainsoc/requests.log"; }
std::string statePath() { return host::root() + "/run/devices/state"; }

}  // namespace host::devices
