/*
 * Checks the calls that switch disk and USB power and those that mount and unmount two partitions,
 * using a host layer whose devices, clock and faults the tests control. A power test sets a device
 * state, clears the call log, makes the call, then compares its result, printed text, logged
 * device calls and the mode read back. The mount tests put files into device folders under a
 * temporary root and look for them at the mount point. The device wait tests run the mount on a
 * second thread while the test thread advances a clock driven by hand.
 */
#include "platform/mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/devices.h"
#include "host/fault.h"
#include "host/mounts.h"
#include "host/path.h"
#include "host/system.h"
#include "host/temp_root.h"
#include "platform/kernel.h"
#include "testing/wait.h"

namespace {

using host::devices::State;

// The device calls logged since the last clearCalls(), compactly: "usb <cmd> <port>
// [<value>]", "hdd <cmd> [<value>]", with " !<errno>" for a failed call.
std::vector<std::string> calls() {
  std::ifstream in(host::devices::callLogPath());
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ms, number, name, field;
    fields >> ms >> number >> name;
    // The number picks the device; the name is read just to step over it. A line with number 600
    // and the fields cmd=0 port=1 value=1 becomes "usb 0 1 1". With an unknown number the prefix
    // stays empty, and the test fails instead of losing the call silently.
    std::string t = number == "600" ? "usb" : number == "601" ? "hdd" : number == "602" ? "sys" : "";
    if (t.empty() || ms.empty()) {
      ADD_FAILURE() << "unexpected call line: " << line;
      continue;
    }
    std::string failure;
    while (fields >> field) {
      const size_t eq = field.find('=');
      const std::string key = field.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
      if (key == "cmd" || key == "port" || key == "value") t += " " + value;
      if (key == "errno") failure = " !" + value;
    }
    out.push_back(t + failure);
  }
  return out;
}

// The result of the removal is ignored because the log may not exist; calls() then reads nothing
// and returns an empty list.
void clearCalls() { std::remove(host::devices::callLogPath().c_str()); }

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// Changes just the disk's three values and takes the rest from the current host state. The tables
// use (0, 0, 0) for off, (1, 1, 0) for on and (1, 1, 1) for suspended, which read back as modes 0,
// 1 and 2.
State diskState(uint32_t power, uint32_t status, uint32_t mode) {
  State s = host::devices::state();
  s.hddPower = power;
  s.disk.status = status;
  s.disk.mode = mode;
  return s;
}

State usbState(uint32_t status, uint32_t power) {
  State s = host::devices::state();
  s.usb.status = status;
  s.usb.power = power;
  return s;
}

class PowerTest : public ::testing::Test {
 protected:
  host::TempRoot root_{/*mount=*/false};
};

TEST_F(PowerTest, TransitionTables) {
  const State hddOff = diskState(0, 0, 0);
  const State hddOn = diskState(1, 1, 0);
  const State hddSus = diskState(1, 1, 1);
  const State usbOff = usbState(0, 0);
  const State usbOn = usbState(1, 1);
  const std::string refusedHdd = "[pwrmgr] Error can not transition hdd power mode.\n";
  const std::string refusedUsb = "[pwrmgr] Error can not transition usb power mode.\n";
  // On usb, command 1 reads the status and 3 the mode; 0 sets the status, 2 the mode and 4 the
  // power. On hdd, 0 sets the power and 1 is the smart request. The disk uses port 1, USB port 0.
  // So "usb 1 1 0, usb 3 1 0, hdd 0 1, usb 0 1 1" finds the disk off, powers it and then sets its
  // status. Switching off runs the other way, with the power last.
  struct Case {
    int32_t sel;
    int32_t requested;
    State initial;
    int32_t result;
    std::string calls;  // the query first, then the transition's calls
    std::string out;
    int32_t finalMode;
  } cases[] = {
      {TEJ_KERNEL_POWER_SEL_HDD, 0, hddOff, 0, "usb 1 1 0, usb 3 1 0", "", 0},
      {TEJ_KERNEL_POWER_SEL_HDD, 0, hddOn, 0, "usb 1 1 1, usb 3 1 0, hdd 1, usb 0 1 0, hdd 0 0", "", 0},
      {TEJ_KERNEL_POWER_SEL_HDD, 0, hddSus, TEJ_KERNEL_ERROR_EFAULT, "usb 1 1 1, usb 3 1 1", refusedHdd, 2},
      {TEJ_KERNEL_POWER_SEL_HDD, 1, hddOff, 0, "usb 1 1 0, usb 3 1 0, hdd 0 1, usb 0 1 1", "", 1},
      {TEJ_KERNEL_POWER_SEL_HDD, 1, hddOn, 0, "usb 1 1 1, usb 3 1 0", "", 1},
      {TEJ_KERNEL_POWER_SEL_HDD, 1, hddSus, 0, "usb 1 1 1, usb 3 1 1, usb 2 1 0", "", 1},
      {TEJ_KERNEL_POWER_SEL_HDD, 2, hddOff, TEJ_KERNEL_ERROR_EFAULT, "usb 1 1 0, usb 3 1 0", refusedHdd, 0},
      {TEJ_KERNEL_POWER_SEL_HDD, 2, hddOn, 0, "usb 1 1 1, usb 3 1 0, usb 2 1 1", "", 2},
      {TEJ_KERNEL_POWER_SEL_HDD, 2, hddSus, 0, "usb 1 1 1, usb 3 1 1", "", 2},
      {TEJ_KERNEL_POWER_SEL_USB, 0, usbOff, 0, "usb 1 0 0, usb 4 0 0", "", 0},
      {TEJ_KERNEL_POWER_SEL_USB, 0, usbOn, 0, "usb 1 0 1, usb 0 0 0, usb 4 0 0", "", 0},
      {TEJ_KERNEL_POWER_SEL_USB, 1, usbOff, 0, "usb 1 0 0, usb 4 0 1, usb 0 0 1", "", 1},
      {TEJ_KERNEL_POWER_SEL_USB, 1, usbOn, 0, "usb 1 0 1, usb 4 0 1", "", 1},
      {TEJ_KERNEL_POWER_SEL_USB, 2, usbOff, TEJ_KERNEL_ERROR_EFAULT, "usb 1 0 0", refusedUsb, 0},
      {TEJ_KERNEL_POWER_SEL_USB, 2, usbOn, TEJ_KERNEL_ERROR_EFAULT, "usb 1 0 1", refusedUsb, 1},
  };
  // Refused moves end after the query: the disk between off and suspended, in both directions, and
  // USB to mode 2. A disk already in the requested mode ends there too, while USB has its power
  // set again.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sel " << c.sel << " requested " << c.requested << " calls " << c.calls);
    host::devices::setState(c.initial);
    clearCalls();
    testing::internal::CaptureStdout();
    EXPECT_EQ(tejKernelSetPowerMode(c.sel, c.requested), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(joined(calls()), c.calls);
    // The log was compared first, as reading the mode back may add calls of its own. No row
    // expects -1, so a call that returns 0 without storing a mode is caught.
    int32_t mode = -1;
    EXPECT_EQ(tejKernelGetPowerMode(c.sel, &mode), 0);
    EXPECT_EQ(mode, c.finalMode);
  }
}

TEST_F(PowerTest, ParameterErrorsMakeNoCall) {
  clearCalls();
  int32_t mode = 0;
  // The calls are stored as functions and run in the loop, where the output of each can be
  // captured on its own. A null pointer gives EFAULT, a selector or mode out of range EINVAL; 3
  // and -1 lie just outside the modes 0 to 2.
  struct Case {
    std::function<int32_t()> call;
    int32_t result;
    std::string out;
  } cases[] = {
      {[] { return tejKernelSetPowerMode(2, 1); }, TEJ_KERNEL_ERROR_EINVAL, "[pwrmgr] Invalid parameter. (sel=2)\n"},
      {[&] { return tejKernelGetPowerMode(2, &mode); }, TEJ_KERNEL_ERROR_EINVAL,
       "[pwrmgr] Invalid parameter. (sel=2)\n"},
      {[] { return tejKernelGetPowerMode(0, nullptr); }, TEJ_KERNEL_ERROR_EFAULT,
       "[pwrmgr] Invalid parameter. (pwrmode=null)\n"},
      {[] { return tejKernelSetPowerMode(0, 3); }, TEJ_KERNEL_ERROR_EINVAL, "[pwrmgr] Invalid parameter. (pwrmode=3)\n"},
      {[] { return tejKernelSetPowerMode(1, -1); }, TEJ_KERNEL_ERROR_EINVAL,
       "[pwrmgr] Invalid parameter. (pwrmode=-1)\n"},
      {[] { return tejKernelGetPowerInfo(nullptr); }, TEJ_KERNEL_ERROR_EFAULT,
       "[pwrmgr] Invalid parameter. (info=null)\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  }
  // The log was cleared once before the whole table, so a device call from any row would show
  // here.
  EXPECT_TRUE(calls().empty()) << joined(calls());
}

// A transition stops at its first failing call; the steps done stay done.
TEST_F(PowerTest, FailingCallsStopTheTransition) {
  // syscall and cmd name the device call made to fail. In the first row the status call fails
  // after the smart request, so the power call never follows and the disk stays in mode 1. In the
  // row that turns USB on, the power is already set when the status call fails, yet the mode still
  // reads 0: it follows the status, not the power.
  struct Case {
    int32_t sel;
    int32_t requested;
    State initial;
    int syscall;
    int cmd;
    std::string calls;
    std::string out;
    int32_t finalMode;
  } cases[] = {
      {TEJ_KERNEL_POWER_SEL_HDD, 0, diskState(1, 1, 0), 600, 0, "usb 1 1 1, usb 3 1 0, hdd 1, usb 0 1 !5",
       "[pwrmgr] Error oxa_usb_set_status. (errno=0x5)\n", 1},
      {TEJ_KERNEL_POWER_SEL_HDD, 0, diskState(1, 1, 0), 601, 1, "usb 1 1 1, usb 3 1 0, hdd 1 !5",
       "[pwrmgr] Error oxa_hdd_req_smart. (errno=0x5)\n", 1},
      {TEJ_KERNEL_POWER_SEL_HDD, 1, diskState(0, 0, 0), 601, 0, "usb 1 1 0, usb 3 1 0, hdd 0 !5",
       "[pwrmgr] Error oxa_hdd_set_power. (errno=0x5)\n", 0},
      {TEJ_KERNEL_POWER_SEL_HDD, 2, diskState(1, 1, 0), 600, 2, "usb 1 1 1, usb 3 1 0, usb 2 1 !5",
       "[pwrmgr] Error oxa_usb_set_mode. (errno=0x5)\n", 1},
      {TEJ_KERNEL_POWER_SEL_USB, 1, usbState(0, 0), 600, 0, "usb 1 0 0, usb 4 0 1, usb 0 0 !5",
       "[pwrmgr] Error oxa_usb_set_status. (errno=0x5)\n", 0},
      {TEJ_KERNEL_POWER_SEL_USB, 0, usbState(0, 1), 600, 4, "usb 1 0 0, usb 4 0 !5",
       "[pwrmgr] Error oxa_usb_set_power. (errno=0x5)\n", 0},
      {TEJ_KERNEL_POWER_SEL_HDD, 1, diskState(1, 1, 0), 600, 1, "usb 1 1 !5",
       "[pwrmgr] Error oxa_usb_get_status. (ret=0xffffffff, errno=0x5)\n", 1},
      {TEJ_KERNEL_POWER_SEL_HDD, 1, diskState(1, 1, 0), 600, 3, "usb 1 1 1, usb 3 1 !5",
       "[pwrmgr] Error oxa_usb_get_mode. (ret=0xffffffff, errno=0x5)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    host::devices::setState(c.initial);
    clearCalls();
    host::fault::arm(c.syscall, c.cmd, 1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tejKernelSetPowerMode(c.sel, c.requested), TEJ_KERNEL_ERROR_EIO);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(joined(calls()), c.calls);
    // Has to come before the mode is read back, or a fault still armed on a query command could
    // hit that read.
    host::fault::clear();
    int32_t mode = -1;
    EXPECT_EQ(tejKernelGetPowerMode(c.sel, &mode), 0);
    EXPECT_EQ(mode, c.finalMode);
  }
}

TEST_F(PowerTest, PowerInfo) {
  State s = host::devices::state();
  s.powerInfo = host::devices::PowerInfo{0x12345678, {1, 2, 3, 4, 5}};
  host::devices::setState(s);
  TejKernelPowerInfoRecord rec{};
  EXPECT_EQ(tejKernelGetPowerInfo(&rec), 0);
  EXPECT_EQ(rec.word, 0x12345678u);
  EXPECT_EQ(rec.bytes[0], 1);
  EXPECT_EQ(rec.bytes[4], 5);
  host::fault::arm(host::devices::kSysSysCtrl, 0, 1, ENXIO);
  testing::internal::CaptureStdout();
  EXPECT_EQ(tejKernelGetPowerInfo(&rec), TEJ_KERNEL_ERROR_ENXIO);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[pwrmgr] Error oxa_sys_get_power_info. (errno=0x6)\n");
}

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeFile("/dev/da0x13.crypt/settings/system.oxa", "registry");
    root_.writeFile("/dev/da0x14.crypt/zovi/task", "tasks");
  }
  bool enforced() const { return host::mounts::mode() == host::mounts::Mode::kNamespace; }
  host::TempRoot root_{/*mount=*/false};
};

TEST_F(MountTest, MountAndUnmountShowAndHideThePartition) {
  EXPECT_EQ(root_.readFile("/user/settings/system.oxa"), "");
  ASSERT_EQ(tejKernelMount("ufs", "/user", TEJ_KERNEL_MNT_PART_USER, MNT_RDONLY, nullptr), 0);
  ASSERT_EQ(tejKernelMount("ufs", "/oxa_user", TEJ_KERNEL_MNT_PART_OXA_USER, 0, nullptr), 0);
  // Plain libc calls on mapped paths see the contents.
  EXPECT_EQ(root_.readFile("/user/settings/system.oxa"), "registry");
  EXPECT_EQ(root_.readFile("/oxa_user/zovi/task"), "tasks");
  // Outside checks see the mounts in the table file.
  std::ifstream table(host::mounts::tablePath());
  std::stringstream text;
  text << table.rdbuf();
  // The whole text is compared, so the line order counts: /oxa_user stands first although /user
  // was mounted first. MNT_RDONLY shows as ro, flags 0 as rw.
  EXPECT_EQ(text.str(), "/dev/da0x14.crypt /oxa_user rw\n/dev/da0x13.crypt /user ro\n");
  EXPECT_EQ(tejKernelUmount("/user", 0), 0);
  EXPECT_EQ(tejKernelUmount("/oxa_user", 0), 0);
  std::ifstream empty(host::mounts::tablePath());
  // peek() gives end of file for an empty table and also for one that cannot be opened, so either
  // passes.
  EXPECT_EQ(empty.peek(), std::ifstream::traits_type::eof());
  EXPECT_EQ(root_.readFile("/user/settings/system.oxa"), "");
  EXPECT_EQ(root_.readFile("/oxa_user/zovi/task"), "");
}

TEST_F(MountTest, RefusedMountsAndUnmounts) {
  ASSERT_EQ(tejKernelMount("ufs", "/oxa_user", TEJ_KERNEL_MNT_PART_OXA_USER, 0, nullptr), 0);
  // A null wait pointer and a wait of 0 give the same result, ENOENT at once. A missing device
  // ends in ETIMEDOUT when there is a real wait, as the device wait tests show.
  const uint32_t noWait = 0;
  // The calls run while the table is built, from top to bottom, and the loop just compares. The
  // last row depends on that order: /user is free there because the mounts on it above were
  // refused.
  struct Case {
    const char* what;
    int32_t got;
    int32_t want;
  } cases[] = {
      {"mount point in use", tejKernelMount("ufs", "/oxa_user", TEJ_KERNEL_MNT_PART_USER, 0, nullptr),
       TEJ_KERNEL_ERROR_EBUSY},
      {"unknown file system", tejKernelMount("msdosfs", "/user", TEJ_KERNEL_MNT_PART_USER, 0, nullptr),
       TEJ_KERNEL_ERROR_ENODEV},
      {"missing device, no wait", tejKernelMount("ufs", "/user", "/dev/da0x15.crypt", 0, nullptr),
       TEJ_KERNEL_ERROR_ENOENT},
      {"missing device, wait 0", tejKernelMount("ufs", "/user", "/dev/da0x15.crypt", 0, &noWait),
       TEJ_KERNEL_ERROR_ENOENT},
      {"nothing mounted", tejKernelUmount("/user", 0), TEJ_KERNEL_ERROR_EINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  testing::internal::CaptureStdout();
  EXPECT_EQ(tejKernelMount(nullptr, "/user", TEJ_KERNEL_MNT_PART_USER, 0, nullptr), TEJ_KERNEL_ERROR_EINVAL);
  EXPECT_EQ(tejKernelMount("ufs", nullptr, TEJ_KERNEL_MNT_PART_USER, 0, nullptr), TEJ_KERNEL_ERROR_EINVAL);
  EXPECT_EQ(tejKernelMount("ufs", "/user", nullptr, 0, nullptr), TEJ_KERNEL_ERROR_EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[mount] Invalid parameter. (null pointer)\n"
                                                         "[mount] Invalid parameter. (null pointer)\n"
                                                         "[mount] Invalid parameter. (null pointer)\n");
  EXPECT_EQ(tejKernelUmount("/oxa_user", 0), 0);
}

TEST_F(MountTest, UserIsReadOnly) {
  if (!enforced()) GTEST_SKIP() << "no private mount namespace";
  ASSERT_EQ(tejKernelMount("ufs", "/user", TEJ_KERNEL_MNT_PART_USER, MNT_RDONLY, nullptr), 0);
  ASSERT_EQ(tejKernelMount("ufs", "/oxa_user", TEJ_KERNEL_MNT_PART_OXA_USER, 0, nullptr), 0);
  // fopen reports through errno while the tejKernel calls return their error, so errno is reset to
  // keep an older EROFS from passing. fopen also needs the mapped path; the tejKernel calls take
  // the platform path.
  errno = 0;
  EXPECT_EQ(std::fopen(host::map("/user/new").c_str(), "w"), nullptr);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(tejKernelOpen("/user/settings/system.oxa", O_WRONLY, 0), TEJ_KERNEL_ERROR_EROFS);
  EXPECT_EQ(tejKernelMkdir("/user/dir", 0755), TEJ_KERNEL_ERROR_EROFS);
  int fd = tejKernelOpen("/oxa_user/new", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tejKernelWrite(fd, "x", 1), 1);
  EXPECT_EQ(tejKernelClose(fd), 0);
  EXPECT_EQ(tejKernelUmount("/user", 0), 0);
  EXPECT_EQ(tejKernelUmount("/oxa_user", 0), 0);
  // What was written to the partition stays in its folder.
  std::ifstream in(root_.path() + "/dev/da0x14.crypt/new");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "x");
}

TEST_F(MountTest, UnmountWithAnOpenFileIsBusy) {
  if (!enforced()) GTEST_SKIP() << "no private mount namespace";
  ASSERT_EQ(tejKernelMount("ufs", "/oxa_user", TEJ_KERNEL_MNT_PART_OXA_USER, 0, nullptr), 0);
  int fd = tejKernelOpen("/oxa_user/zovi/task", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // The open descriptor keeps the mount busy. The refused unmount must leave the file readable,
  // and after the close the same unmount succeeds.
  EXPECT_EQ(tejKernelUmount("/oxa_user", 0), TEJ_KERNEL_ERROR_EBUSY);
  EXPECT_EQ(root_.readFile("/oxa_user/zovi/task"), "tasks");
  EXPECT_EQ(tejKernelClose(fd), 0);
  EXPECT_EQ(tejKernelUmount("/oxa_user", 0), 0);
}

TEST_F(MountTest, StartUpPowersTheDiskAndMountsBoth) {
  host::devices::setState(diskState(0, 0, 0));
  EXPECT_EQ(host::startUp(), 0);
  int32_t mode = -1;
  EXPECT_EQ(tejKernelGetPowerMode(TEJ_KERNEL_POWER_SEL_HDD, &mode), 0);
  EXPECT_EQ(mode, TEJ_KERNEL_POWER_MODE_ON);
  EXPECT_TRUE(host::mounts::isMounted("/user"));
  EXPECT_TRUE(host::mounts::isMounted("/oxa_user"));
  EXPECT_EQ(root_.readFile("/user/settings/system.oxa"), "registry");
  EXPECT_EQ(host::startUp(), 0);  // a second call keeps what is mounted
}

// The device wait runs on the host clock: tests drive it by hand.
class DeviceWaitTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    host::clock::setManual(true);
  }
  // Goes back to the real clock, as a later test in this process could otherwise wait on time that
  // nobody advances.
  void TearDown() override { host::clock::setManual(false); }

  // Runs the mount on a thread while driving the clock in 10 ms steps; calls atUs once
  // the virtual time used passes it. Returns the mount's result and the time used.
  std::pair<int32_t, uint64_t> mountDriven(const char* device, uint32_t waitMs, uint64_t atUs,
                                           const std::function<void()>& at) {
    // done is atomic because both threads use it while the mount runs. rc can be a plain variable:
    // the thread writes it, and it is read here after the join.
    std::atomic<bool> done{false};
    int32_t rc = 0;
    std::thread t([&] {
      rc = tejKernelMount("ufs", "/oxa_user", device, 0, &waitMs);
      done = true;
    });
    const uint64_t start = host::clock::monotonicUs();
    bool fired = false;
    // 10 ms at a time, each once the mount waits on the clock for its device.
    EXPECT_TRUE(oxa::test::driveUntil([&] {
      // With atUs 500'000 and 10 ms steps, the function runs on the check that first sees 500,000
      // us used, after 50 steps; fired keeps later checks from running it again. An atUs of 0 is
      // reached on the first check, where the function may be empty.
      if (!fired && host::clock::monotonicUs() - start >= atUs) {
        fired = true;
        if (at) at();
      }
      return done.load();
    }, 10'000));
    // Joined even if driveUntil gave up, since destroying a joinable std::thread ends the program
    // and this one holds references to locals.
    t.join();
    return {rc, host::clock::monotonicUs() - start};
  }
};

TEST_F(DeviceWaitTest, TimesOutAfterTheGivenMilliseconds) {
  for (uint32_t waitMs : {1000u, 250u}) {
    auto [rc, used] = mountDriven("/dev/da0x15.crypt", waitMs, 0, nullptr);
    EXPECT_EQ(rc, TEJ_KERNEL_ERROR_ETIMEDOUT) << waitMs;
    // Waits of 1000 and 250 ms must use at least 1,000,000 and 250,000 us. The upper end is left
    // open because time moves in whole 10 ms steps.
    EXPECT_GE(used, uint64_t{waitMs} * 1000) << waitMs;
  }
  EXPECT_FALSE(host::mounts::isMounted("/oxa_user"));
}

TEST_F(DeviceWaitTest, DeviceThatAppearsDuringTheWaitIsMounted) {
  host::devices::setState(diskState(0, 0, 0));  // the disk is off: no device node
  EXPECT_FALSE(host::mounts::deviceExists(TEJ_KERNEL_MNT_PART_OXA_USER));
  // The disk comes on at 0.5 s of a 30 s limit. At least 500,000 us used means the mount did not
  // return before the device existed, and a result of 0 means the limit did not end it.
  auto [rc, used] = mountDriven(TEJ_KERNEL_MNT_PART_OXA_USER, 30000, 500'000,
                                [] { host::devices::setState(diskState(1, 1, 0)); });
  EXPECT_EQ(rc, 0);
  EXPECT_GE(used, 500'000u);
  EXPECT_EQ(root_.readFile("/oxa_user/zovi/task"), "tasks");
  EXPECT_EQ(tejKernelUmount("/oxa_user", 0), 0);
}

}  // namespace
