// The process entry in-process: the module table, the row runner's timing and failure
// lines, the timed wait for the shutdown signal on the host clock, and a whole entry
// run in a forked child whose shutdown signal arrives during the start-up.
#include "oxa_core/account_online_id.h"
#include "oxa_core/device_discovery.h"
#include "oxa_core/module_glue.h"
#include "oxa_core/oxa_core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/devices.h"
#include "host/keystore.h"
#include "host/output_capture.h"
#include "host/peers.h"
#include "host/temp_root.h"
#include "net/net.h"
#include "net/net_errors.h"
#include "oxa_core/power_control.h"
#include "oxa_core/qor_core.h"
#include "oxa_core/qz_push_rcv.h"
#include "platform/kernel.h"
#include "platform/rtc.h"
#include "platform/user_service.h"
#include "settings_writer/settings_writer.h"
#include "tls/ssl.h"
#include "yra/yra_act.h"
#include "yra/yra_act_dl_basic.h"
#include "yra/yra_act_up_savedata.h"
#include "yra/yra_errors.h"
#include "yra/yra_task_manager.h"
#include "yra/yra_task_queue.h"
#include "yra/yra_trovex_ut.h"
#include "yra/yra_ut.h"
#include "zovi/tej_zovi.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ModuleTableTest, RowsOfTheExistingModulesInStartOrder) {
  size_t rows = 0;
  const TejOxaCoreModule* table = tejOxaCoreGetModuleTable(&rows);
  ASSERT_EQ(rows, 14u);
  const char* names[] = {"KernelOxaInit", "PowerControl",    "TejOxaCoreMain",  "RTC",          "UserService",
                         "Net",           "QorCore",         "JSON",            "ZOVI",         "Updater",
                         "AbstractStorage", "OxaCoreMonitor", "DeviceDiscovery", "QzPushReceive"};
  for (size_t i = 0; i < rows; ++i) {
    EXPECT_STREQ(table[i].name, names[i]);
    EXPECT_NE(table[i].start, nullptr) << names[i];
  }
  EXPECT_EQ(table[0].start, &tejKernelOxaInit);
  EXPECT_EQ(table[0].stop, nullptr);
  EXPECT_EQ(table[1].start, &PowerControl::Init);
  EXPECT_EQ(table[1].stop, &PowerControl::Term);
  EXPECT_EQ(table[2].stop, nullptr);
  EXPECT_EQ(table[3].start, &tejRtcUtilInitialize);
  EXPECT_EQ(table[3].stop, &tejRtcUtilTerminate);
  EXPECT_EQ(table[4].stop, &tejUserServiceTerminate);
  EXPECT_EQ(table[5].start, &netInit);
  EXPECT_EQ(table[5].stop, &netTerm);
  EXPECT_EQ(table[6].start, &tejQorCoreInit);
  EXPECT_EQ(table[6].stop, &tejQorCoreTerm);
  EXPECT_EQ(table[7].start, &jsonInit);
  EXPECT_EQ(table[7].stop, nullptr);
  EXPECT_EQ(table[8].start, &zoviInit);
  EXPECT_EQ(table[8].stop, &zoviTerm);
  EXPECT_EQ(table[9].start, &updaterInit);
  EXPECT_EQ(table[9].stop, &updaterTerm);
  EXPECT_EQ(table[10].start, &abstractStorageInit);
  EXPECT_EQ(table[10].stop, &abstractStorageTerm);
  EXPECT_EQ(table[11].start, &wexInit);
  EXPECT_EQ(table[11].stop, &wexTerm);
  EXPECT_EQ(table[12].start, &tejDeviceDiscoveryInitialize);
  EXPECT_EQ(table[12].stop, &tejDeviceDiscoveryTerminate);
  EXPECT_EQ(table[13].start, &qzPushRcvInit);
  EXPECT_EQ(table[13].stop, &qzPushRcvTerm);
  // Built once: the same table on every call.
  EXPECT_EQ(tejOxaCoreGetModuleTable(nullptr), table);
}

// The "ZOVI" row hands the account manager's online ids to the transfer engine's
// save-data upload: the engine itself does not call up into the account manager.
TEST(ModuleTableTest, ZoviRowInstallsTheAccountOnlineIdSource) {
  host::TempRoot root;
  yra::YraActUpSavedata::setOnlineIdSource(nullptr);
  testing::internal::CaptureStdout();
  (void)zoviInit();  // the push registration fails without the push service: the engine runs on
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(yra::YraActUpSavedata::onlineIdSource(), &accountOnlineId);
  testing::internal::CaptureStdout();
  (void)zoviTerm();
  // The failed registration makes the row's stop end early: the engine is stopped here.
  if (yra::YraTaskManager::is_initialized()) (void)tejZoviTerm();
  testing::internal::GetCapturedStdout();
  // What the row put in place goes again: later tests, and the children they fork, find
  // the engine's hooks as before.
  yra::YraActUpSavedata::setOnlineIdSource(nullptr);
  yra::setActMaker(nullptr);
  yra::util::YraNetCheck::setStateQuery(nullptr);
  yra::YraAct::setAddressResolver(nullptr);
  yra::YraTrovexInstallSpeedHandler::setDefaultPauseMs(0);
  yra::YraTaskPooledExecutor::setDiskHold(nullptr);
  yra::YraTaskManager::setStoredProgressClamp(nullptr);

  // The account manager, not started here, answers with its code; nothing is written.
  yra::yrastring online("keep");
  EXPECT_EQ(accountOnlineId(0x10000001, online), static_cast<int32_t>(0x80550002));
  EXPECT_EQ(online, yra::yrastring("keep"));
}

std::vector<std::string> g_started;

int32_t quickOk() {
  g_started.push_back("quickOk");
  return 0;
}
int32_t slowOk() {
  g_started.push_back("slowOk");
  host::clock::advanceUs(1'234'000);  // 1234 ms on the wall clock
  return 0;
}
int32_t negative() {
  g_started.push_back("negative");
  return static_cast<int32_t>(0x80020005);
}
int32_t positive() {
  g_started.push_back("positive");
  return 7;
}

// The "AbstractStorage" row: one line per call, a second one when the call failed.
TEST(ModuleTableTest, AbstractStorageRowLines) {
  struct Step {
    int32_t (*call)();
    int32_t result;
    const char* output;
  } steps[] = {
      {abstractStorageInit, 0, "[TejOxaCore] AbstractStorage Initialize: 0x0\n"},
      {abstractStorageInit, int32_t(0x809e0003u),
       "[TejOxaCore] AbstractStorage Initialize: 0x809e0003\n[TejOxaCore] AbstractStorage Initialize: 0x809e0003\n"},
      {abstractStorageTerm, 0, "[TejOxaCore] AbstractStorage Terminate: 0x0\n"},
      {abstractStorageTerm, int32_t(0x809e0003u),
       "[TejOxaCore] AbstractStorage Terminate: 0x809e0003\n[TejOxaCore] AbstractStorage Terminate: 0x809e0003\n"},
  };
  for (const Step& step : steps) {
    host::OutputCapture out(STDOUT_FILENO);
    EXPECT_EQ(step.call(), step.result);
    std::fflush(stdout);
    EXPECT_EQ(out.contents(), step.output);
  }
}

TEST(StartModulesTest, EveryRowIsTimedAndAFailureDoesNotStopTheStartUp) {
  host::clock::setManual(true);
  g_started.clear();
  const TejOxaCoreModule rows[] = {
      {"First", quickOk, nullptr},   {"Slow", slowOk, nullptr},      {"Broken", negative, quickOk},
      {"NoStart", nullptr, quickOk}, {"Positive", positive, nullptr}, {"Last", quickOk, nullptr},
  };
  testing::internal::CaptureStdout();
  tejOxaCoreStartModules(rows, sizeof(rows) / sizeof(rows[0]));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[TejOxaCore] First 0 msec\n"
            "[TejOxaCore] Slow 1234 msec\n"
            "[TejOxaCore] Broken 0 msec\n"
            "[TejOxaCore] *CRITICAL ERROR* Failed to initialize Broken (0x80020005)\n"
            "[TejOxaCore] Positive 0 msec\n"
            "[TejOxaCore] *CRITICAL ERROR* Failed to initialize Positive (0x7)\n"
            "[TejOxaCore] Last 0 msec\n");
  // Stop functions are never run.
  EXPECT_EQ(g_started, (std::vector<std::string>{"quickOk", "slowOk", "negative", "positive", "quickOk"}));
  host::clock::setManual(false);
}

// The timed wait runs on the host clock: with the clock driven by hand it ends only when
// the virtual second has passed, and at once for a pending signal.
// The "ZOVI" row puts the engine's hooks in place before the engine starts: the readers'
// network wait asks the connection controller (not started here, so the controller's own
// code comes back instead of the engine's "nothing installed"), and install-speed handlers
// built from then on pause a second before every micro chunk and block. In a forked child, whose engine is
// its own; the partitions stay unmounted so the engine can make its folders.
TEST(ModuleGlueTest, ZoviRowInstallsTheEngineHooks) {
  host::TempRoot root(false);
  const pid_t child = host::peers::forkCopy();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    int failed = 0;
    if (yra::util::YraNetCheck::waitIpObtained(nullptr, 1) != yra::result::kNotInitialized) failed |= 1;
    if (yra::YraTrovexInstallSpeedHandler().pauseMs() != 0) failed |= 2;
    tejNetInit();
    tejSslGlobalInit();
    // Without the push service the remote-download receiver is refused; the engine runs.
    zoviInit();
    if (yra::util::YraNetCheck::waitIpObtained(nullptr, 1) != TEJ_NET_CTL_ERROR_NOT_INITIALIZED) failed |= 4;
    if (yra::YraTrovexInstallSpeedHandler().pauseMs() != 1000) failed |= 8;
    // The transfer actions and what the layers below them ask of them.
    if (!yra::hasActMaker()) failed |= 16;
    if (yra::YraTaskManager::storedProgressClamp() != &yra::YraActDlXub::clampToTemporaryFile) failed |= 32;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

TEST(ShutdownSignalWaitTest, TimesOutOnTheHostClockAndTakesAPendingSignal) {
  host::clock::setManual(true);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);

  std::atomic<bool> done{false};
  std::atomic<int> steps{0};
  std::thread clock([&] {
    while (!done) {
      host::clock::advanceUs(100'000);
      ++steps;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const uint64_t start = host::clock::monotonicUs();
  EXPECT_EQ(tejOxaCoreWaitShutdownSignal(1'000'000), 0);
  EXPECT_GE(host::clock::monotonicUs() - start, 1'000'000u);
  done = true;
  clock.join();

  ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);  // stays pending: the thread blocks it
  const uint64_t before = host::clock::monotonicUs();
  EXPECT_EQ(tejOxaCoreWaitShutdownSignal(1'000'000), 31);
  EXPECT_EQ(host::clock::monotonicUs(), before);  // no virtual time needed
  EXPECT_EQ(tejOxaCoreWaitShutdownSignal(0), 0);  // taken: nothing pending any more

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  host::clock::setManual(false);
}

// A row of the child's table that sends the shutdown signal to the process while the
// start-up still runs.
int32_t signalDuringStartUp() {
  kill(getpid(), SIGUSR2);
  return 0;
}

// In a process of its own: the forked child runs the entry's start-up on the process as it
// is, and rows such as "JSON" start once per process and have no stop.
TEST(EntryTestInOwnProcess, ShutdownSignalDuringStartUpEndsTheLoopAtItsFirstWait) {
  host::TempRoot root;
  const oxa::settings::Keys keys = oxa::settings::defaultKeys();
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(oxa::settings::build(oxa::settings::defaultSettings(), oxa::settings::Options{}, keys, bytes, &error))
      << error;
  ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), keys));
  ASSERT_TRUE(oxa::settings::writeFile(root.path() + "/dev/da0x13.crypt/settings/system.oxa", bytes));
  const std::string outPath = root.path() + "/run/child.out";

  std::fflush(stdout);
  const pid_t child = host::peers::forkCopy();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = open(outPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    // Uptime past the first status report: any disk power control update would print one.
    host::clock::setManual(true);
    host::clock::advanceUs(100'000'000);
    size_t count = 0;
    const TejOxaCoreModule* table = tejOxaCoreGetModuleTable(&count);
    // The rows that join the network, or need the network library that "Net" starts, stay
    // out: this runs in the machine's own namespace.
    std::vector<TejOxaCoreModule> rows;
    for (size_t i = 0; i < count; ++i) {
      if (std::strcmp(table[i].name, "Net") != 0 && std::strcmp(table[i].name, "QorCore") != 0 &&
          std::strcmp(table[i].name, "ZOVI") != 0 && std::strcmp(table[i].name, "OxaCoreMonitor") != 0)
        rows.push_back(table[i]);
    }
    rows.insert(rows.begin() + 3, TejOxaCoreModule{"SendsTheSignal", signalDuringStartUp, nullptr});
    const int rc = tejOxaCoreMain(rows.data(), rows.size());
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> lines;
  {
    std::istringstream in(readFile(outPath));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("[TejOxaCore]", 0) == 0 || line.rfind("[TejPowerControl]", 0) == 0 ||
          line.rfind("[oxa shutdown]", 0) == 0) {
        lines.push_back(line);
      }
    }
  }
  ASSERT_GE(lines.size(), 2u);
  const std::vector<std::string> tail(lines.begin() + 1, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "[TejOxaCore] KernelOxaInit 0 msec",
                      "[TejOxaCore] PowerControl 0 msec",
                      "[TejPowerControl] TejOxaCoreMain acquires HDD (refCount 1)",
                      "[TejOxaCore] TejOxaCoreMain 0 msec",
                      "[TejOxaCore] SendsTheSignal 0 msec",
                      "[TejOxaCore] RTC 0 msec",
                      "[TejOxaCore] UserService 0 msec",
                      "[TejOxaCore] JSON 0 msec",
                      // The update task manager holds the disk while it restores tasks.
                      "[TejPowerControl] Updater acquires HDD (refCount 1)",
                      "[TejPowerControl] Updater releases HDD (refCount 0)",
                      "[TejOxaCore] Updater 0 msec",
                      "[TejOxaCore] AbstractStorage Initialize: 0x0",
                      "[TejOxaCore] AbstractStorage 0 msec",
                      "[TejOxaCore] DeviceDiscovery 0 msec",
                      "[TejOxaCore] QzPushReceive 0 msec",
                      "[TejPowerControl] TejOxaCoreMain releases HDD (refCount 0)",
                      "[TejOxaCore] Completed initialization",
                      "[TejOxaCore] Start shutdown sequence",
                      "[oxa shutdown] boot MainSoC. (cause 0x0, data 0x00000000 0 byte)",
                  }));
  const std::string requests = readFile(host::devices::requestsLogPath());
  EXPECT_EQ(requests.substr(requests.find(' ') + 1), "mode=1 cause=0x0 len=0 data=\n");
}

}  // namespace
