// The host's device model, fault injection, signal numbers and thread names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/devices.h"
#include "host/fault.h"
#include "host/path.h"
#include "host/system.h"
#include "host/temp_root.h"
#include "host/threads.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The lines of the call log, each without its leading time so that they can be compared exactly. A
// line with no blank is kept whole, since npos + 1 is 0.
std::vector<std::string> callLines() {
  std::vector<std::string> out;
  std::istringstream in(readAll(host::devices::callLogPath()));
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));  // without the time
  return out;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty root and a state
// file of its own. Without mounting, the TempRoot still powers the disk.
class DevicesTest : public ::testing::Test {
 protected:
  host::TempRoot root_{/*mount=*/false};
};

TEST_F(DevicesTest, FaultEntriesFailTheNthCall) {
  // An entry reads operation, command, call number, error and optionally "always"; '*' matches any
  // command and the error may be a name or a number. "601:0:3:ENXIO:always" lets calls 1 and 2
  // pass and fails 3 and 4, while without "always" only the one call fails.
  struct Case {
    const char* text;
    std::vector<int> expected;  // errno of calls 1..n of 601 command 0
  } cases[] = {
      {"601:0:2:EIO", {0, EIO, 0, 0}},
      {"601:*:1:5", {EIO, 0, 0}},
      {"601:0:3:ENXIO:always", {0, 0, ENXIO, ENXIO}},
      {"601:1:1:EIO", {0, 0}},  // another command
      {"# comment only\n602:0:1:EIO", {0, 0}},
      {"600:0:1:EIO; 601:0:2:EBUSY", {0, EBUSY, 0}},
  };
  for (const Case& c : cases) {
    host::fault::clear();
    ASSERT_TRUE(host::fault::armFromText(c.text)) << c.text;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(host::fault::check(host::devices::kSysHddCtrl, 0), c.expected[i]) << c.text << " call " << i + 1;
    }
  }
  host::fault::clear();
}

TEST_F(DevicesTest, MalformedFaultEntriesArmNothing) {
  // The last text starts with a valid entry: one bad entry must keep the whole text from arming,
  // or check() would return EIO here.
  const char* bad[] = {"601:0:0:EIO", "601:0:1", "601:x:1:EIO", "601:0:1:ENOSUCH", "601:0:1:EIO:sometimes",
                       ":0:1:EIO", "601:0:1:EIO; bad"};
  for (const char* text : bad) {
    host::fault::clear();
    EXPECT_FALSE(host::fault::armFromText(text)) << text;
    EXPECT_EQ(host::fault::check(host::devices::kSysHddCtrl, 0), 0) << text;
  }
}

TEST_F(DevicesTest, FaultsFromTheEnvironmentAndTheFaultsFile) {
  root_.writeFile("/run/faults", "open:*:2:EACCES\n");
  ::setenv("OXA_HOST_FAULTS", "oxa_rtc_get_time:*:1:EIO", 1);
  // Reads both sources at this moment, so the variable can be removed straight afterwards and its
  // fault still acts.
  host::fault::reload();
  ::unsetenv("OXA_HOST_FAULTS");
  host::devices::RtcTime t{};
  EXPECT_EQ(host::devices::rtcGetTime(&t), -1);
  EXPECT_EQ(errno, EIO);
  // The file's entry names the second call, so the first passes. Only calls that were made to fail
  // count in fired(): the clock read and this second open.
  EXPECT_EQ(host::fault::check("open"), 0);
  EXPECT_EQ(host::fault::check("open"), EACCES);
  EXPECT_EQ(host::fault::fired(), 2u);
  host::fault::clear();
}

TEST_F(DevicesTest, CallsAreCheckedAndLogged) {
  uint32_t word = 99;
  host::devices::UsbCtrlRecord set{host::devices::kPortUsb, 1, nullptr};
  host::devices::UsbCtrlRecord get{host::devices::kPortUsb, 0, &word};
  host::devices::UsbCtrlRecord badPort{2, 0, &word};
  host::devices::UsbCtrlRecord noWord{host::devices::kPortDisk, 0, nullptr};
  const uint32_t on = 1;
  // The calls run while the array is being filled, and a braced list is evaluated in order, so the
  // log lines below follow the rows. The order matters for the second row too: it reads back the
  // value the first one set.
  struct Case {
    int rc;
    int err;
  } cases[] = {
      {host::devices::usbCtrl(0, &set), 0},
      {host::devices::usbCtrl(1, &get), 0},
      {host::devices::usbCtrl(1, &badPort), EINVAL},
      {host::devices::usbCtrl(5, &set), EINVAL},
      {host::devices::usbCtrl(3, &noWord), EFAULT},
      {host::devices::usbCtrl(0, nullptr), EFAULT},
      {host::devices::hddCtrl(0, &on), 0},
      {host::devices::hddCtrl(1, nullptr), 0},
      {host::devices::hddCtrl(0, nullptr), EFAULT},
      {host::devices::hddCtrl(2, &on), EINVAL},
      {host::devices::sysCtrl(1, nullptr), EINVAL},
  };
  int i = 0;
  for (const Case& c : cases) {
    // err only selects between 0 and -1 here; the error numbers themselves are compared through
    // the log lines.
    EXPECT_EQ(c.rc, c.err == 0 ? 0 : -1) << "case " << i;
    ++i;
  }
  // Was 99 before the calls, so the 1 can only come from the successful read; the rejected port 2
  // left it alone.
  EXPECT_EQ(word, 1u);
  const std::vector<std::string> expected = {
      "600 oxa_usb_ctrl cmd=0 port=0 value=1 ret=0",
      "600 oxa_usb_ctrl cmd=1 port=0 value=1 ret=0",
      "600 oxa_usb_ctrl cmd=1 port=2 ret=-1 errno=22",
      "600 oxa_usb_ctrl cmd=5 port=0 ret=-1 errno=22",
      "600 oxa_usb_ctrl cmd=3 port=1 ret=-1 errno=14",
      "600 oxa_usb_ctrl cmd=0 ret=-1 errno=14",
      "601 oxa_hdd_ctrl cmd=0 value=1 ret=0",
      "601 oxa_hdd_ctrl cmd=1 ret=0",
      "601 oxa_hdd_ctrl cmd=0 ret=-1 errno=14",
      "601 oxa_hdd_ctrl cmd=2 ret=-1 errno=22",
      "602 oxa_sys_ctrl cmd=1 ret=-1 errno=22",
  };
  EXPECT_EQ(callLines(), expected);
}

// The call log stays bounded: at the limit it becomes the one old file and a new one
// begins; the next rotation replaces that old file, every line is in one of the two.
TEST_F(DevicesTest, CallLogRotatesAtItsLimitKeepingOneOldFile) {
  uint32_t word = 0;
  host::devices::UsbCtrlRecord get{host::devices::kPortUsb, 0, &word};
  ASSERT_EQ(host::devices::usbCtrl(1, &get), 0);
  const std::string log = host::devices::callLogPath();
  // A real line is measured because its length decides how far the log has to be filled. The later
  // calls are identical, so their lines come out equally long.
  const std::string line = readAll(log);
  ASSERT_GT(line.size(), 0u);
  // Earlier calls' bytes up to one line short of the limit: the next call reaches it.
  const auto fillToOneLineShort = [&] {
    std::ofstream(log, std::ios::binary | std::ios::trunc)
        << std::string(host::devices::kCallLogLimit - line.size() - 1, 'x') << '\n';
  };
  fillToOneLineShort();
  // Confirms the setup: what is in the file plus one more line is exactly the limit, neither below
  // nor above.
  ASSERT_EQ(readAll(log).size() + line.size(), host::devices::kCallLogLimit);
  ASSERT_EQ(host::devices::usbCtrl(1, &get), 0);
  const std::string old = log + ".1";
  EXPECT_EQ(readAll(old).size(), host::devices::kCallLogLimit);
  EXPECT_TRUE(readAll(log).empty()) << "a full log is rotated at once";
  ASSERT_EQ(host::devices::usbCtrl(1, &get), 0);
  // The call after the rotation starts the new log, so it holds that one line and none of the
  // filler.
  EXPECT_EQ(callLines().size(), 1u);
  // The next rotation replaces the old file; every line is in one of the two.
  fillToOneLineShort();
  ASSERT_EQ(host::devices::usbCtrl(1, &get), 0);
  const std::string second = readAll(old);
  EXPECT_EQ(second.size(), host::devices::kCallLogLimit);
  // Its last line is the call's (the time at its head aside).
  EXPECT_EQ(second.substr(second.size() - line.size() + line.find(' ')), line.substr(line.find(' ')));
  std::ifstream leftover(old + ".1");
  EXPECT_FALSE(leftover.good()) << "only one old file is kept";
}

// The state is kept in a file under the root, so a restarted process (here: a switch
// to another root and back) sees it.
TEST_F(DevicesTest, StateSurvivesInItsFile) {
  // A copy: the changes below reach the device model and its file only through setState().
  host::devices::State s = host::devices::state();
  EXPECT_TRUE(host::devices::diskPresent());  // the boot state
  s.usb.status = 1;
  s.usb.power = 1;
  s.hddPower = 0;
  s.disk.status = 0;
  host::devices::setState(s);
  EXPECT_FALSE(host::devices::diskPresent());
  EXPECT_NE(readAll(host::devices::statePath()).find("usb.status 1\n"), std::string::npos);

  const std::string mine = host::root();
  {
    // Becomes the current root in its constructor and has no stored USB state, so the status set
    // above must not show through. Its destructor puts the outer root back.
    host::TempRoot other(/*mount=*/false);
    EXPECT_EQ(host::devices::state().usb.status, 0u);
  }
  host::setRoot(mine);
  EXPECT_EQ(host::devices::state().usb.status, 1u);
  EXPECT_EQ(host::devices::state().hddPower, 0u);
  // Booting again brings the disk back although the stored state had it off.
  host::devices::powerDiskAtBoot();
  EXPECT_TRUE(host::devices::diskPresent());
  EXPECT_EQ(host::devices::state().usb.status, 1u);  // USB keeps its state
}

TEST_F(DevicesTest, HardwareClockFollowsTheHostClock) {
  host::clock::setManual(true);
  // Microseconds: the last six digits, 123456, become 123456000 ns, and the rest is the seconds.
  host::clock::setRealtimeUs(1'700'000'000'123'456);
  host::devices::RtcTime t{};
  ASSERT_EQ(host::devices::rtcGetTime(&t), 0);
  EXPECT_EQ(t.sec, 1'700'000'000);
  EXPECT_EQ(t.nsec, 123'456'000);
  // Bit 0 of the status follows rtcValid, which is cleared further down to see the bit go.
  EXPECT_EQ(t.status & 1, 1);
  host::devices::State s = host::devices::state();
  s.rtcValid = false;
  host::devices::setState(s);
  ASSERT_EQ(host::devices::rtcGetTime(&t), 0);
  EXPECT_EQ(t.status & 1, 0);
  EXPECT_EQ(host::devices::rtcGetTime(nullptr), -1);
  // The clock belongs to the process, not to the root, so later tests would otherwise find it
  // standing still.
  host::clock::setManual(false);
}

TEST_F(DevicesTest, BootRequestLine) {
  host::clock::setManual(true);
  // The log gives milliseconds and cuts the rest off: ...000999999 us becomes 1700000000999, not
  // the next full second.
  host::clock::setRealtimeUs(1'700'000'000'999'999);
  const uint8_t payload[] = {0x00, 0x7f, 0xff};
  EXPECT_EQ(host::devices::bootMainSoc(0x10, 3, payload), 0);
  // A length without data is refused, and the refused request must leave no line: the log below
  // holds only the first one.
  EXPECT_EQ(host::devices::bootMainSoc(0, 2, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(readAll(host::devices::requestsLogPath()), "1700000000999 mode=1 cause=0x10 len=3 data=007fff\n");
  host::clock::setManual(false);
}

TEST(HostSignals, FreeBsdNumbers) {
  EXPECT_EQ(host::kShutdownSignal, SIGUSR2);
  // The numbers differ between the systems: 10 is SIGBUS on FreeBSD but SIGUSR1 on x86 Linux, so
  // passing them through would deliver the wrong signal. Numbers without a counterpart, such as
  // 29, give 0.
  struct Case {
    int bsd;
    int host;
  } cases[] = {{31, SIGUSR2}, {30, SIGUSR1}, {20, SIGCHLD}, {15, SIGTERM}, {10, SIGBUS}, {29, 0}, {32, 0}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(host::toHostSignal(c.bsd), c.host) << c.bsd;
}

TEST(HostThreads, NamesAreKeptInFull) {
  // Runs in a second thread so that isMain() can be seen false there and true outside. The
  // 26-character name is kept to 19 characters by the host and to 15 by the kernel, so the two
  // answers differ.
  std::thread t([] {
    EXPECT_EQ(host::threads::setName(pthread_self(), "TejQzMgrWorkerThreadQueue0"), 0);
    EXPECT_EQ(host::threads::name(pthread_self()), "TejQzMgrWorkerThrea");
    char linuxName[16];
    pthread_getname_np(pthread_self(), linuxName, sizeof linuxName);
    EXPECT_STREQ(linuxName, "TejQzMgrWorkerT");
    EXPECT_FALSE(host::threads::isMain());
  });
  t.join();
  EXPECT_TRUE(host::threads::isMain());
}

}  // namespace
