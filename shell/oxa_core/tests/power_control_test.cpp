// Disk power control in-process on a temporary host root with the host clock driven by
// hand: reference counting, mounting on the first reference, the idle unmount, the
// status report, the USB charging setting and the standby accelerated test.
#include "oxa_core/power_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/devices.h"
#include "host/fault.h"
#include "host/mounts.h"
#include "host/system.h"
#include "host/temp_root.h"
#include "platform/kernel.h"
#include "platform/mount.h"
#include "platform/registry.h"
#include "platform/rtc.h"
#include "settings_fixture.h"
#include "settings_writer/settings_writer.h"
#include "testing/wait.h"

namespace {

using oxa::settings::Entry;

// A file that does not exist gives an empty list, because the first getline fails at once. Callers
// rely on this after clearLogs(), which deletes the logs, so "no lines" and "no log yet" count the
// same.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The boot requests logged since the last clearLogs(), as "cause=0x.. len=.. data=..".
std::vector<std::string> bootRequests() {
  std::vector<std::string> out;
  for (const std::string& line : readLines(host::devices::requestsLogPath())) {
    // The needle is 8 characters long, so at + 8 leaves the text from "cause=" on. A line without
    // it is kept whole, so an unexpected kind of request makes the comparison fail and is not
    // lost.
    const size_t at = line.find(" mode=1 ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 8));
  }
  return out;
}

// How many disk power-offs and power-ons the device log holds.
int diskPowerCalls(int value) {
  // The needle includes "ret=0", so a power call that failed, for example through an armed fault,
  // is not counted.
  const std::string needle = " 601 oxa_hdd_ctrl cmd=0 value=" + std::to_string(value) + " ret=0";
  int n = 0;
  for (const std::string& line : readLines(host::devices::callLogPath())) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// Output without the registry's own lines (a missing key is logged by the registry).
std::string withoutRegistryLines(const std::string& out) {
  std::string kept;
  for (size_t at = 0; at < out.size();) {
    size_t next = out.find('\n', at);
    // Here next becomes the start of the following line, or the end of the text when the last line
    // has no newline, so the loop moves forward on each pass. Lines are dropped by their first
    // three characters, "**(".
    next = next == std::string::npos ? out.size() : next + 1;
    if (out.compare(at, 3, "**(") != 0) kept.append(out, at, next - at);
    at = next;
  }
  return kept;
}

// The results of remove are ignored on purpose of use: a log that was never written is already as
// empty as a deleted one.
void clearLogs() {
  std::remove(host::devices::callLogPath().c_str());
  std::remove(host::devices::requestsLogPath().c_str());
}

// Whole seconds only, the fraction is dropped. It is the unit the fixture writes into
// gLastActivity, gLastReport and gLastTestLine.
int64_t uptime() {
  struct timespec ts{};
  EXPECT_EQ(tejKernelClockGettime(TEJ_KERNEL_CLOCK_UPTIME, &ts), 0);
  return ts.tv_sec;
}

int32_t diskMode() {
  int32_t mode = -1;
  EXPECT_EQ(tejKernelGetPowerMode(TEJ_KERNEL_POWER_SEL_HDD, &mode), 0);
  return mode;
}

bool bothMounted() { return host::mounts::isMounted("/user") && host::mounts::isMounted("/oxa_user"); }
// Not the opposite of bothMounted(): with just one of the two partitions mounted both functions
// return false, so tests of a half-done sequence check each path on its own.
bool noneMounted() { return !host::mounts::isMounted("/user") && !host::mounts::isMounted("/oxa_user"); }

// The disk as this processor finds it after a previous idle time: off and unmounted.
void diskOff() {
  host::mounts::unmountAll();
  // The state is read, changed and written back so that the other devices, such as the USB port,
  // keep theirs. No power call is made through the device layer here, so the tests' counts of
  // power-ons start from zero.
  host::devices::State s = host::devices::state();
  s.hddPower = 0;
  s.disk = {};
  host::devices::setState(s);
}

// Powered, but nothing mounted.
void diskOnUnmounted() {
  host::mounts::unmountAll();
  host::devices::powerDiskAtBoot();
}

// PowerControl keeps its state in static members that outlive a test, so each test gets it reset
// by hand together with a fresh host root.
class PowerControlTest : public ::testing::Test {
 protected:
  // The order matters. The clock is stopped first so that the times taken below do not drift. The
  // settings are loaded before Init() because Init() applies the USB charging setting from the
  // registry. The logs are cleared last, so the tests see only the device calls and boot requests
  // they cause themselves.
  void SetUp() override {
    host::clock::setManual(true);
    loadSettings({});
    // The state as before the process entry; the idle, report and test times start now.
    std::memset(PowerControl::gModuleTable, 0, sizeof(PowerControl::gModuleTable));
    PowerControl::gIsUSBCharging = false;
    PowerControl::gIsShutdownOnGoing = false;
    PowerControl::gLastActivity = PowerControl::gLastReport = PowerControl::gLastTestLine = uptime();
    testing::internal::CaptureStdout();
    EXPECT_EQ(PowerControl::Init(), 0);
    testing::internal::GetCapturedStdout();
    clearLogs();
  }
  void TearDown() override {
    // An armed fault that no call used up would otherwise strike in a later test.
    host::fault::clear();
    host::clock::setManual(false);
  }

  // The default settings with some keys replaced and others removed, loaded into the
  // registry (read through the mounted "/user").
  void loadSettings(const std::vector<Entry>& replaced, const std::vector<uint32_t>& removed = {}) {
    oxa::test::writeSettings(root_.path(), oxa::settings::defaultSettings(), replaced, removed);
    // A fatal gtest failure in a helper leaves only that helper, so it has to be checked here
    // before going on with settings that may not have been written.
    if (::testing::Test::HasFatalFailure()) return;
    // Tests call this again in mid-run, and then existing mounts are left as they are; the host
    // start-up runs only when "/user" is not mounted.
    const bool wasMounted = host::mounts::isMounted("/user");
    if (!wasMounted) host::startUp();
    ASSERT_EQ(tejRegMgrModuleStart(), 0);
    int32_t version = 0;
    // The value is not used. A successful read shows that the registry came up and can serve a
    // key.
    ASSERT_EQ(tejRegMgrGetInt(TEJ_KERNEL_REG_KEY_SW_VERSION, &version), 0);
  }

  // Runs one periodic update with the clock moved on by the given seconds first.
  std::string updateAfter(uint64_t seconds) {
    // The clock moves before the update, so updateAfter(31) shows the update 31 more seconds of
    // uptime, and updateAfter(0) runs another update within the same second. Registry lines are
    // filtered out because settings missing on purpose would otherwise show up in the compared
    // output.
    host::clock::advanceUs(seconds * 1000000u);
    testing::internal::CaptureStdout();
    PowerControl::Update();
    return withoutRegistryLines(testing::internal::GetCapturedStdout());
  }

  host::TempRoot root_;
};

// The steps are one running script, not separate cases: each result depends on the rows above it.
// "QzManager" goes 1, 2, 1 and finally 0, while "Updater" goes 1, 0, is refused at 0, and returns
// to 1. Refused calls give -1 and print nothing.
TEST_F(PowerControlTest, ReferencesAreCountedPerName) {
  struct Step {
    bool acquire;
    const char* name;
    int32_t result;
    const char* line;
  } steps[] = {
      {true, "QzManager", 1, "[TejPowerControl] QzManager acquires HDD (refCount 1)\n"},
      {true, "QzManager", 2, "[TejPowerControl] QzManager acquires HDD (refCount 2)\n"},
      {true, "Updater", 1, "[TejPowerControl] Updater acquires HDD (refCount 1)\n"},
      {false, "QzManager", 1, "[TejPowerControl] QzManager releases HDD (refCount 1)\n"},
      {false, "Updater", 0, "[TejPowerControl] Updater releases HDD (refCount 0)\n"},
      {false, "Updater", -1, ""},    // already at 0
      {false, "NeverSeen", -1, ""},  // holds no slot
      {false, "", -1, ""},
      {false, nullptr, -1, ""},
      {true, "", -1, ""},
      {true, nullptr, -1, ""},
      {true, "Updater", 1, "[TejPowerControl] Updater acquires HDD (refCount 1)\n"},  // its slot stayed
      {false, "QzManager", 0, "[TejPowerControl] QzManager releases HDD (refCount 0)\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << (s.acquire ? "acquire " : "release ") << (s.name ? s.name : "(null)"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(s.acquire ? PowerControl::AcquireHDD(s.name) : PowerControl::ReleaseHDD(s.name), s.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), s.line);
  }
  EXPECT_STREQ(PowerControl::gModuleTable[0].name, "QzManager");
  EXPECT_STREQ(PowerControl::gModuleTable[1].name, "Updater");
  EXPECT_EQ(PowerControl::gModuleTable[1].refCount, 1);
  // The third slot is still free, so neither the refused names nor the release of an unknown one
  // took a slot.
  EXPECT_EQ(PowerControl::gModuleTable[2].name[0], '\0');
}

// Names are cut to 31 characters before they are stored and compared. 31 times "m" plus "A" and
// the same stem plus "B-and-more" therefore count in one slot, up to 2, and releasing the bare
// stem takes it to 1. The match is on the whole cut name, not a prefix, so 30 times "m" gets its
// own slot.
TEST_F(PowerControlTest, NamesThatDifferFromThe32ndCharacterShareASlot) {
  const std::string stem(31, 'm');
  testing::internal::CaptureStdout();
  EXPECT_EQ(PowerControl::AcquireHDD((stem + "A").c_str()), 1);
  EXPECT_EQ(PowerControl::AcquireHDD((stem + "B-and-more").c_str()), 2);
  EXPECT_EQ(PowerControl::AcquireHDD(stem.substr(0, 30).c_str()), 1);  // one character shorter: its own
  EXPECT_EQ(PowerControl::ReleaseHDD(stem.c_str()), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(PowerControl::gModuleTable[0].name), stem);
  EXPECT_EQ(PowerControl::gModuleTable[0].refCount, 1);
}

TEST_F(PowerControlTest, SixtyFourNamesFillTheTable) {
  testing::internal::CaptureStdout();
  for (int i = 0; i < PowerControl::kModuleSlots; ++i) {
    EXPECT_EQ(PowerControl::AcquireHDD(("Module" + std::to_string(i)).c_str()), 1) << i;
  }
  EXPECT_EQ(PowerControl::AcquireHDD("OneTooMany"), -1);
  EXPECT_EQ(PowerControl::ReleaseHDD("OneTooMany"), -1);
  // A full table refuses only new names; a module that already has a slot goes on counting. This
  // second reference is why "Module63" is left at 1 in the loop below, when the others reach 0.
  EXPECT_EQ(PowerControl::AcquireHDD("Module63"), 2);
  for (int i = 0; i < PowerControl::kModuleSlots; ++i) {
    EXPECT_EQ(PowerControl::ReleaseHDD(("Module" + std::to_string(i)).c_str()), i == 63 ? 1 : 0) << i;
  }
  // A slot stays with its module at count 0: the table stays full.
  EXPECT_EQ(PowerControl::AcquireHDD("OneTooMany"), -1);
  testing::internal::GetCapturedStdout();
}

TEST_F(PowerControlTest, FirstReferencePowersAndMountsLaterOnesOnlyCount) {
  // Needed for the mount to happen at all: AcquireHDD goes by the disk's power state and leaves a
  // powered disk alone.
  diskOff();
  EXPECT_TRUE(noneMounted());
  testing::internal::CaptureStdout();
  EXPECT_EQ(PowerControl::AcquireHDD("Updater"), 1);
  EXPECT_EQ(diskMode(), TEJ_KERNEL_POWER_MODE_ON);
  EXPECT_TRUE(bothMounted());
  // Both partitions writable: the transfer engine keeps its tasks on "/user".
  for (const char* probe : {"/user/probe", "/oxa_user/probe"}) {
    const int32_t fd = tejKernelOpen(probe, O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0) << probe;
    EXPECT_EQ(tejKernelClose(fd), 0) << probe;
  }
  // The log length is taken after the first reference, so the equality below covers device calls
  // of every kind, not just power-ons.
  const size_t calls = readLines(host::devices::callLogPath()).size();
  EXPECT_EQ(PowerControl::AcquireHDD("Updater"), 2);
  EXPECT_EQ(PowerControl::AcquireHDD("QzManager"), 1);
  EXPECT_EQ(readLines(host::devices::callLogPath()).size(), calls);  // no device call at all
  EXPECT_EQ(diskPowerCalls(1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("failed"), std::string::npos);
}

// AcquireHDD decides by the disk's power and does not look at the mounts. With the power on and
// nothing mounted it still returns 1 but mounts nothing, so code that powers the disk must mount
// the partitions as well.
TEST_F(PowerControlTest, APoweredDiskIsTakenToBeMounted) {
  diskOnUnmounted();
  testing::internal::CaptureStdout();
  EXPECT_EQ(PowerControl::AcquireHDD("Updater"), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(noneMounted());
  EXPECT_EQ(diskPowerCalls(1), 0);
}

TEST_F(PowerControlTest, FailingMountStepsAreLoggedAndTheSequenceGoesOn) {
  diskOff();
  // The fault hits one mount only, so the failing one shows the order: "/user" is mounted before
  // "/oxa_user". The logged code is 0x80020000 plus the errno, here EIO, which is 5.
  host::fault::arm("mount", host::fault::kAnyCmd, 1, EIO);  // "/user" fails, "/oxa_user" mounts
  testing::internal::CaptureStdout();
  EXPECT_EQ(PowerControl::AcquireHDD("Updater"), 1);  // the count, never the mount's result
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TejPowerControl] Updater acquires HDD (refCount 1)\n"
            "[TejPowerControl] tejKernelMount(\"ufs\", \"/user\", TEJ_KERNEL_MNT_PART_USER, MNT_RDONLY, NULL) "
            "failed. ret = 0x80020005\n");
  EXPECT_FALSE(host::mounts::isMounted("/user"));
  EXPECT_TRUE(host::mounts::isMounted("/oxa_user"));
}

TEST_F(PowerControlTest, AMissingDeviceNodeFailsItsMountAfterTheDeviceWait) {
  diskOff();
  // The disk's power-on fails: no device node shows up and each mount gives up after
  // its wait (the clock moved on here each time the mount waits for its device).
  host::fault::arm(host::devices::kSysHddCtrl, 0, 1, EIO);
  testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  int32_t refs = 0;
  // AcquireHDD blocks while it waits for the device nodes, and the clock stands still unless
  // someone moves it. So it runs in a thread of its own while this one drives the clock. The plain
  // int refs may be read only after the join.
  std::thread acquirer([&] {
    refs = PowerControl::AcquireHDD("Updater");
    done = true;
  });
  EXPECT_TRUE(oxa::test::driveUntil([&] { return done.load(); }, 100'000));
  acquirer.join();
  EXPECT_EQ(refs, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // The three messages show that a failed power-on does not end the sequence: both mounts are
  // still tried, and each gives up with its own code, 0x8002003c, not the power-on's 0x80020005.
  EXPECT_NE(out.find("[TejPowerControl] tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_HDD, TEJ_KERNEL_POWER_MODE_ON) "
                     "failed. ret = 0x80020005\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"/user\", TEJ_KERNEL_MNT_PART_USER, MNT_RDONLY, NULL) failed. ret = 0x8002003c\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"/oxa_user\", TEJ_KERNEL_MNT_PART_OXA_USER, 0, NULL) failed. ret = 0x8002003c\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(noneMounted());
}

// The idle time runs from the last update that saw a reference. That is the one at second 5, so
// the update at second 35 finds 30 seconds and does nothing, and the one at second 36 finds 31 and
// switches the disk off.
TEST_F(PowerControlTest, IdleDiskIsSwitchedOffAfter31SecondsOfUptime) {
  testing::internal::CaptureStdout();
  PowerControl::AcquireHDD("Updater");
  testing::internal::GetCapturedStdout();
  updateAfter(5);  // sees the reference: the idle time starts here
  testing::internal::CaptureStdout();
  PowerControl::ReleaseHDD("Updater");  // a release never unmounts
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bothMounted());
  updateAfter(30);
  EXPECT_TRUE(bothMounted());
  EXPECT_EQ(diskPowerCalls(0), 0);
  EXPECT_EQ(updateAfter(1), "");
  EXPECT_TRUE(noneMounted());
  EXPECT_EQ(diskMode(), TEJ_KERNEL_POWER_MODE_OFF);
  EXPECT_EQ(diskPowerCalls(0), 1);
  updateAfter(1);  // the disk reports off: nothing more
  EXPECT_EQ(diskPowerCalls(0), 1);

  // The next reference mounts again.
  testing::internal::CaptureStdout();
  EXPECT_EQ(PowerControl::AcquireHDD("QzManager"), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bothMounted());
  EXPECT_EQ(diskMode(), TEJ_KERNEL_POWER_MODE_ON);
}

TEST_F(PowerControlTest, FailingUnmountStepsAreLoggedAndTheDiskStillGoesOff) {
  if (host::mounts::mode() != host::mounts::Mode::kNamespace) GTEST_SKIP() << "busy mounts need a private mount namespace";
  // The open file keeps "/oxa_user" busy, so its unmount fails with 0x80020010, that is errno 16,
  // EBUSY. It must stay open until the update has run. No reference is ever taken here, so the 31
  // idle seconds count from SetUp().
  const int32_t fd = tejKernelOpen("/oxa_user/busy", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(updateAfter(31),
            "[TejPowerControl] tejKernelUmount(\"/oxa_user\", 0) failed. ret = 0x80020010\n");
  EXPECT_FALSE(host::mounts::isMounted("/user"));
  EXPECT_EQ(diskMode(), TEJ_KERNEL_POWER_MODE_OFF);
  EXPECT_EQ(tejKernelClose(fd), 0);
}

// No reference is held and the idle limit is long past, so only the shutdown under way keeps the
// disk on. UnmountHddIfPossible() still returns 0.
TEST_F(PowerControlTest, NothingIsUnmountedOnceShutdownIsUnderWay) {
  EXPECT_EQ(PowerControl::PrepareShutdown(), 0);
  updateAfter(31);
  updateAfter(100);
  EXPECT_EQ(PowerControl::UnmountHddIfPossible(), 0);
  EXPECT_TRUE(bothMounted());
  EXPECT_EQ(diskPowerCalls(0), 0);
}

TEST_F(PowerControlTest, UnmountIfPossibleActsAtOnceOnlyWithoutReferences) {
  testing::internal::CaptureStdout();
  PowerControl::AcquireHDD("Updater");
  // The result is 0 both when a reference holds the disk and when it is unmounted, so a caller
  // cannot tell the two apart from it. The clock never moves in this test: no idle time is needed.
  EXPECT_EQ(PowerControl::UnmountHddIfPossible(), 0);
  EXPECT_TRUE(bothMounted());
  PowerControl::ReleaseHDD("Updater");
  EXPECT_EQ(PowerControl::UnmountHddIfPossible(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(noneMounted());
  EXPECT_EQ(diskPowerCalls(0), 1);
}

// Eight threads share four names, so two threads count in each slot. The check right after
// AcquireHDD catches two races: an update that found no reference but unmounts after one was
// taken, and a reference that is only counted and returns while another thread is still mounting.
TEST_F(PowerControlTest, ReferencesFromManyThreadsKeepTheDiskMountedWhileHeld) {
  diskOff();
  const char* names[] = {"QzManager", "Updater", "Zovi", "Monitor"};
  std::atomic<bool> stop{false};
  std::atomic<int> unmountedWhileHeld{0};
  std::atomic<int> badCounts{0};
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const char* name = names[t % 4];
      for (int i = 0; i < 150; ++i) {
        if (PowerControl::AcquireHDD(name) < 1) ++badCounts;
        if (!bothMounted()) ++unmountedWhileHeld;
        if (PowerControl::ReleaseHDD(name) < 0) ++badCounts;
      }
    });
  }
  // Meanwhile the main loop's updates see long idle times and switch the disk off
  // whenever no reference is held.
  std::thread updates([&] {
    while (!stop) {
      // 40 seconds is beyond the 31 second limit, so an update may switch the disk off unless a
      // reference has restarted the idle time.
      host::clock::advanceUs(40'000'000);
      PowerControl::Update();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // The workers are joined before the updates are told to stop, so the disk is at risk of being
  // switched off during all of their rounds.
  for (std::thread& t : threads) t.join();
  stop = true;
  updates.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(badCounts, 0);
  EXPECT_EQ(unmountedWhileHeld, 0);
  for (const PowerControl::ModuleSlot& slot : PowerControl::gModuleTable) EXPECT_EQ(slot.refCount, 0) << slot.name;
  EXPECT_EQ(PowerControl::ReleaseHDD("Updater"), -1);
}

TEST_F(PowerControlTest, StatusReportEverySixtySecondsNamesTheFirstHolder) {
  int32_t zone = -1;  // a zone nine hours east of UTC
  // The setting holds an index into the time-zone table, not an offset, so the index is looked up:
  // the first zone whose offset is 540 minutes, which is 9 hours.
  for (int32_t i = 0; i < rtcUtilGetCountTimeZoneDstInfo() && zone < 0; ++i) {
    if (tejRtcUtilGetTimeZoneOffsetTime(i) == 540) zone = i;
  }
  ASSERT_GE(zone, 0);
  loadSettings({Entry::integer(PowerControl::kRegTimeZone, zone), Entry::integer(PowerControl::kRegUsbCharging, 1)});
  testing::internal::CaptureStdout();
  PowerControl::Init();
  PowerControl::AcquireHDD("QzManager");
  PowerControl::AcquireHDD("Updater");
  PowerControl::AcquireHDD("Updater");
  // This leaves "QzManager" in the first slot with count 0, so the report has to pass over it and
  // name "Updater", which holds 2.
  PowerControl::ReleaseHDD("QzManager");
  testing::internal::GetCapturedStdout();
  host::clock::setRealtimeUs(1700000000ll * 1000000);  // Tue, 14 Nov 2023 22:13:20 UTC

  // The 60 second interval runs on uptime and the printed date on the real-time clock. Setting the
  // date back after 59 seconds therefore does not delay the report: one second later it is due and
  // shows 22:13:21 UTC, which is 07:13:21 the next day at +0900.
  EXPECT_EQ(updateAfter(59), "");
  host::clock::setRealtimeUs(1700000000ll * 1000000);
  EXPECT_EQ(updateAfter(1),
            "[TejPowerControl] Periodic Status Report: Wed, 15 Nov 2023 07:13:21 +0900\n"
            "[TejPowerControl]  USB Charging: on\n"
            "[TejPowerControl]  HDD Mounting: on\n"
            "[TejPowerControl]   module: Updater, refCount: 2\n");
  EXPECT_EQ(updateAfter(59), "");

  testing::internal::CaptureStdout();
  PowerControl::ReleaseHDD("Updater");
  PowerControl::ReleaseHDD("Updater");
  testing::internal::GetCapturedStdout();
  // Without a time-zone setting the report uses zone 0.
  loadSettings({Entry::integer(PowerControl::kRegUsbCharging, 1)}, {PowerControl::kRegTimeZone});
  // The real-time clock was last set to 1700000000 and has since moved by 1, 59 and 1 seconds,
  // which gives the 61. Ticks are microseconds.
  const TejRtcTick tick = TEJ_RTC_TICK_1970 + (1700000000ull + 61) * 1000000u;
  char text[TEJ_RTC_RFC2822_TEXT_SIZE];
  ASSERT_EQ(tejRtcFormatRFC2822(text, &tick, tejRtcUtilGetTimeZoneOffsetTime(0)), 0);
  // "HDD Mounting" follows the references and not the mounts. Only one idle second has passed
  // since the last update that saw a reference, too little for a switch-off, yet the line says
  // off.
  EXPECT_EQ(updateAfter(1), std::string("[TejPowerControl] Periodic Status Report: ") + text +
                                "\n"
                                "[TejPowerControl]  USB Charging: on\n"
                                "[TejPowerControl]  HDD Mounting: off\n");
}

TEST_F(PowerControlTest, UsbChargingSettingIsAppliedAtInit) {
  struct Case {
    bool present;
    int32_t value;
    int failSetPower;  // error injected into the USB port's set-power command, or 0
    uint32_t usbPower;
    bool charging;
    const char* out;
  } cases[] = {
      {true, 1, 0, 1, true, ""},
      {true, 7, 0, 1, true, ""},
      {true, 0, 0, 0, false, ""},
      {true, 1, EIO, 0, false,
       "[pwrmgr] Error oxa_usb_set_power. (errno=0x5)\n"
       "[TejPowerControl] tejKernelSetPowerMode(TEJ_KERNEL_POWER_SEL_USB, TEJ_KERNEL_POWER_MODE_ON failed. "
       "ret = 0x80020005\n"},
      {false, 0, 0, 1, false, ""},  // no setting: the port is left as it is (on here)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "value " << c.value << " present " << c.present);
    if (c.present) {
      loadSettings({Entry::integer(PowerControl::kRegUsbCharging, c.value)});
    } else {
      loadSettings({}, {PowerControl::kRegUsbCharging});
    }
    // With a setting present the port starts off, so power 1 afterwards can only come from Init().
    // Without one it starts on, to show that Init() does not touch it; gIsUSBCharging then stays
    // false although the port has power.
    host::devices::State s = host::devices::state();
    s.usb.status = c.present ? 0 : 1;
    s.usb.power = c.present ? 0 : 1;
    host::devices::setState(s);
    PowerControl::gIsUSBCharging = false;
    // Armed only after the settings are loaded, so that the failure meets the call made by Init().
    // Init() still returns 0, and gIsUSBCharging stays false because the port was not switched on.
    if (c.failSetPower != 0) host::fault::arm(host::devices::kSysUsbCtrl, 4, 1, c.failSetPower);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PowerControl::Init(), 0);
    EXPECT_EQ(withoutRegistryLines(testing::internal::GetCapturedStdout()), c.out);
    host::fault::clear();
    EXPECT_EQ(host::devices::state().usb.power, c.usbPower);
    EXPECT_EQ(PowerControl::gIsUSBCharging, c.charging);
  }
}

TEST_F(PowerControlTest, StandbyAcceleratedTestPatterns) {
  struct Case {
    int32_t pattern;
    const char* cause;  // the boot request made on every update after the deadline, or null
    bool lines;
  } cases[] = {
      {4, "cause=0x0 len=0 data=", true}, {2, "cause=0x10 len=0 data=", true},
      {3, "cause=0x10 len=0 data=", true}, {1, nullptr, true},
      {5, nullptr, true},                  {0, nullptr, false},
      {-1, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pattern " << c.pattern);
    // The setting is an absolute uptime in seconds, not a delay, so each case adds its 3 seconds
    // to the current uptime.
    const int64_t start = uptime();
    // The test acts 3 seconds from now.
    loadSettings({Entry::integer(PowerControl::kRegTestPattern, c.pattern),
                  Entry::integer(PowerControl::kRegTestSeconds, static_cast<int32_t>(start + 3))});
    // Restarting the report time keeps the 60 second status report out of the compared output.
    PowerControl::gLastTestLine = PowerControl::gLastReport = start;
    clearLogs();
    std::string out;
    for (int i = 0; i < 6; ++i) out += updateAfter(1);
    out += updateAfter(0);  // a second update within the same second prints nothing more
    std::string expected;
    if (c.lines) {
      // The updates run at start + 1 to start + 6 against a deadline of start + 3: 2, 1 and 0
      // seconds are left, and after that the value stays at 0 and does not go negative.
      for (int left : {2, 1, 0, 0, 0, 0}) {
        expected += "[StandbyAcceleratedTest] State transition in " + std::to_string(left) + " seconds (Pattern#" +
                    std::to_string(c.pattern) + ")\n";
      }
    }
    if (c.cause != nullptr) {
      // Boot requests at start + 4, + 5 and + 6 (later than the test's seconds), and
      // again on the second update within + 6.
      std::string line;
      std::string filtered;
      for (size_t at = 0, next; at < out.size(); at = next + 1) {
        next = out.find('\n', at);
        line = out.substr(at, next - at);
        // The line that each boot request prints is taken out here, because the requests
        // themselves are checked through the device log. This leaves the countdown lines for the
        // comparison.
        if (line.rfind("[oxa shutdown] boot MainSoC.", 0) != 0) filtered += line + "\n";
      }
      out = filtered;
      EXPECT_EQ(bootRequests(), std::vector<std::string>(4, c.cause));
    } else {
      // Patterns 1 and 5 count down but request no boot, while 0 and -1 leave the test off
      // altogether.
      EXPECT_TRUE(bootRequests().empty());
    }
    EXPECT_EQ(out, expected);
  }
}

TEST_F(PowerControlTest, AcceleratedTestSecondsDefaultTo90) {
  for (bool negative : {true, false}) {
    SCOPED_TRACE(negative ? "negative seconds" : "no seconds setting");
    if (negative) {
      loadSettings({Entry::integer(PowerControl::kRegTestPattern, 1), Entry::integer(PowerControl::kRegTestSeconds, -5)});
    } else {
      loadSettings({Entry::integer(PowerControl::kRegTestPattern, 1)}, {PowerControl::kRegTestSeconds});
    }
    const std::string out = updateAfter(1);
    // The clock stands still after the update, so uptime() gives the second the update saw. The
    // starting uptime is not fixed, hence the same clamp as in the countdown: an uptime of 40
    // expects 50 seconds, one of 200 expects 0.
    const int64_t left = 90 - uptime();
    EXPECT_EQ(out, "[StandbyAcceleratedTest] State transition in " + std::to_string(left > 0 ? left : 0) +
                       " seconds (Pattern#1)\n");
  }
}

}  // namespace
