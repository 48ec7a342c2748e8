// The push client's entry points and the push service in the order of the
// network-platform core's start-up, on the real account manager, the real connection
// controller (a static address on the test's own namespace) and the fake push server: a
// user written by oxa-account is bound, and notifications that the server pushes reach
// the receivers registered by data type, on the push session's thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "console_env.h"
#include "host/clock.h"
#include "host/keystore.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "host/threads.h"
#include "net/dns.h"
#include "net/net_errors.h"
#include "net/netctl.h"
#include "peers.h"
#include "platform/registry.h"
#include "platform/registry_errors.h"
#include "platform/user_service.h"
#include "push_server_env.h"
#include "push_test_support.h"
#include "qz_http_env.h"
#include "qz_manager/dak.h"
#include "qz_manager/manager_errors.h"
#include "qz_push/ctl.h"
#include "qz_push/push_core.h"
#include "qz_push/push_service.h"
#include "qzext/ids.h"
#include "settings_writer/settings_writer.h"
#include "qz_test_support.h"

namespace {

constexpr int32_t kUser = 0x10000001;
const char* const kWake = "qz:service:wakeup:vorrenta";
const char* const kDownload = "qz:service:remoteDownload:";

// What the receivers saw, written on the push session's thread.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> calls;  // "<receiver> <data type> to=<online id> from=<online id|null> data=<text|null>"
  std::vector<std::string> threads;

  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

struct Receiver {
  const char* name;
  Seen* seen;
};

void receive(const TejQzPushAddress* to, const TejQzPushAddress* from, const TejQzPushDataType* dataType,
             const char* data, uint32_t dataLen, void* arg) {
  auto* r = static_cast<Receiver*>(arg);
  char thread[32] = {};
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  std::string line = std::string(r->name) + " " + dataType->text +
                     " to=" + std::string(to->onlineId.data, strnlen(to->onlineId.data, 16)) + " from=" +
                     (from ? std::string(from->onlineId.data, strnlen(from->onlineId.data, 16)) : "null") +
                     " data=" + (data ? std::string(data, dataLen) : "null");
  std::lock_guard<std::mutex> lock(r->seen->mutex);
  r->seen->calls.push_back(line);
  r->seen->threads.push_back(thread);
}

template <size_t N>
void put(char (&field)[N], const std::string& value) {
  std::snprintf(field, N, "%s", value.c_str());
}

class PushEntryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new qzhttp::PlatformEnv();
    if (!env_->error().empty()) return;
    qzmgr::writeConsoleKeystore({{"qz.host.wbz", std::vector<uint8_t>{'w', 'b', 'z'}}});
    controlPath_ = new std::string();
    server_ = new oxa::test::Child();
    error_ = pushtest::startPushServerBeside(env_->rootPath(), server_, controlPath_);
    if (!error_.empty()) return;
    // The registry is loaded once, before the connection controller's threads read it.
    if (!env_->setEnvironment("np")) {
      error_ = "registry not written";
      return;
    }
    // The connection controller with a static address on the namespace's eth0: the push
    // control sees the network up through it.
    if (tejNetCtlInitDak(0x8000, 20, 0x8000, 20, nullptr) < 0) {
      error_ = "connection controller not started";
      return;
    }
    netctl_ = true;
    TejNetCtlSettings s{};
    s.device = TEJ_NET_CTL_DEVICE_WIRED;
    s.ipConfig = TEJ_NET_CTL_IP_STATIC;
    put(s.dhcpHostName, "oxa-console");
    put(s.ipAddress, "10.77.0.9");
    put(s.netmask, "255.255.255.0");
    char address[TEJ_NET_CTL_INFO_TEXT_SIZE] = {};
    if (tejNetCtlConnectConfDak(&s) < 0 ||
        !qztest::eventually([&] { return tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_IP_ADDRESS, address) == 0; })) {
      error_ = "no static address";
    }
  }
  static void TearDownTestSuite() {
    if (netctl_) tejNetCtlTermDak();
    netctl_ = false;
    const TejNetDnsServers none{};
    tejNetSetDnsInfoToKernel(&none, 0);
    delete server_;
    delete controlPath_;
    delete env_;
    server_ = nullptr;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_->error().empty()) GTEST_SKIP() << env_->error();
    ASSERT_EQ(error_, "");
    ASSERT_TRUE(qzmgr::mountUserPartition(env_->rootPath()));
    mounted_ = true;
    ASSERT_GE(tejUserServiceInitialize(nullptr), 0);
  }
  void TearDown() override {
    // Whatever a failed test left running goes down in the shutdown order.
    tejQzPushCoreStop();
    tejQzPushServiceTerm();
    tejQzPushCoreTerm();
    if (started_) {
      EXPECT_EQ(tejQzManagerDakTerm(), 0);
    }
    tejUserServiceTerminate();
    if (mounted_) tejKernelUmount("/user", 0);
  }
  static std::string control(const std::string& command) { return pushtest::pushServerControl(*controlPath_, command); }
  static bool ok(const std::string& command) { return control(command).find("true") != std::string::npos; }

  static qzhttp::PlatformEnv* env_;
  static oxa::test::Child* server_;
  static std::string* controlPath_;
  static std::string error_;
  static bool netctl_;
  bool started_ = false;
  bool mounted_ = false;
};

qzhttp::PlatformEnv* PushEntryTest::env_ = nullptr;
oxa::test::Child* PushEntryTest::server_ = nullptr;
std::string* PushEntryTest::controlPath_ = nullptr;
std::string PushEntryTest::error_;
bool PushEntryTest::netctl_ = false;

// Writes and loads the registry of the current host root with the default settings, the
// network environment entry replaced by env (none when env has no key); false on failure.
bool loadRegistryWithEnv(const oxa::settings::Entry& env) {
  auto entries = oxa::settings::defaultSettings();
  std::erase_if(entries, [](const oxa::settings::Entry& e) { return e.key == TEJ_QZ_REG_ENV; });
  if (env.key != 0) entries.push_back(env);
  std::vector<uint8_t> out;
  std::string error;
  if (!oxa::settings::build(entries, oxa::settings::Options{}, oxa::settings::defaultKeys(), out, &error) ||
      !oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), out) || tejRegMgrModuleStart() < 0)
    return false;
  tejQzUtilResetEnvCache();
  return true;
}

}  // namespace

// The network environment cannot be read: the push client's initialisation returns the
// registry's error, after the environment's log line, and leaves nothing initialised.
// In a process of its own: the network library must not be started yet, and once started
// it stays started.
TEST(PushCoreInitInOwnProcess, EnvironmentReadFailureLeavesNothing) {
  host::TempRoot root(false);
  ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), {}));
  struct Case {
    const char* name;
    oxa::settings::Entry env;
    int32_t result;
  } cases[] = {
      {"missing", oxa::settings::Entry{}, TEJ_REGMGR_ERROR_NO_KEY},
      {"a number", oxa::settings::Entry::integer(TEJ_QZ_REG_ENV, 1), TEJ_REGMGR_ERROR_TYPE},
      {"too long", oxa::settings::Entry::string(TEJ_QZ_REG_ENV, "np", 40), TEJ_REGMGR_ERROR_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(loadRegistryWithEnv(c.env));
    testing::internal::CaptureStdout();
    const int32_t ret = tejQzPushCoreInit();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, c.result);
    char line[80];
    std::snprintf(line, sizeof line, "[qzregistry]:tejRegMgrGetStr(QZ_env) failed. ret = 0x%x\n",
                  static_cast<unsigned>(c.result));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(tejQzPushCoreTerm(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(tejQzPushCoreStart(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(tejQzPushServiceInit(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(host::threads::countLive("TejQzPushCallout"), 0);
  }
  // Once the environment reads, the initialisation goes past it (to the network
  // contexts, whose library is not started here) and undoes its steps again.
  ASSERT_TRUE(loadRegistryWithEnv(oxa::settings::Entry::string(TEJ_QZ_REG_ENV, "np", 17)));
  EXPECT_EQ(tejQzPushCoreInit(), TEJ_NET_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushCoreTerm(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(host::threads::countLive("TejQzPushCallout"), 0);
  tejQzUtilResetEnvCache();
}

TEST_F(PushEntryTest, RefusalsOutOfOrderAndAFailedInitLeavesNothing) {
  // Nothing initialised yet.
  EXPECT_EQ(tejQzPushCoreTerm(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushCoreStart(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushCoreStop(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushServiceInit(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  int id = -7;
  EXPECT_EQ(tejQzPushDakRegisterNotificationPacketCallback(kWake, TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT, receive, nullptr,
                                                           &id),
            TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(id, -7);
  // The account manager is not up: its user-state registration is refused, and every
  // step before it is undone (the timer thread is gone again).
  EXPECT_EQ(tejQzPushCoreInit(), TEJ_QZ_MGR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushCoreTerm(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushCoreStart(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(host::threads::countLive("TejQzPushCallout"), 0);
  // With the manager up the same call succeeds; a second one changes nothing.
  ASSERT_EQ(tejQzManagerDakInit(), 0);
  started_ = true;
  ASSERT_EQ(tejQzPushCoreInit(), 0);
  EXPECT_EQ(tejQzPushCoreInit(), TEJ_QZ_PUSH_ERROR_ALREADY_INITIALIZED);
  // Threads name themselves once they run.
  EXPECT_TRUE(qztest::eventually([] { return host::threads::countLive("TejQzPushCallout") == 1; }));
  // A control that never started stops at once; then it starts, once.
  EXPECT_EQ(tejQzPushCoreStop(), 0);
  ASSERT_EQ(tejQzPushCoreStart(), 0);
  EXPECT_EQ(tejQzPushCoreStart(), TEJ_QZ_PUSH_ERROR_STARTED);
  EXPECT_TRUE(qztest::eventually([] { return host::threads::countLive("TejQzPushCtl") == 1; }));
  // Term of a control still running stops it first.
  EXPECT_EQ(tejQzPushCoreTerm(), 0);
  EXPECT_EQ(host::threads::countLive("TejQzPushCtl"), 0);
  EXPECT_EQ(host::threads::countLive("TejQzPushCallout"), 0);
  EXPECT_EQ(tejQzPushCoreTerm(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  // And the whole client comes up again.
  ASSERT_EQ(tejQzPushCoreInit(), 0);
  EXPECT_EQ(tejQzPushCoreTerm(), 0);
}

TEST_F(PushEntryTest, NotificationsFromTheServerReachTheRegisteredReceivers) {
  const std::string root = env_->rootPath();
  char userArg[16];
  std::snprintf(userArg, sizeof userArg, "0x%08x", static_cast<uint32_t>(kUser));
  ASSERT_NE(qzmgr::runAccountTool("write " + root + " " + userArg +
                                  " --account-id 0x0123456789abcdef --online-id info_user --refresh-token numbered" +
                                  " --m-account-id m-1")
                .find("exit 0"),
            std::string::npos);
  ASSERT_TRUE(ok(R"({"cmd":"set","tokens":null})"));

  // The network-platform core's start-up order.
  ASSERT_EQ(tejQzManagerDakInit(), 0);
  started_ = true;
  ASSERT_EQ(tejQzPushCoreInit(), 0);
  ASSERT_EQ(tejQzPushServiceInit(), 0);
  EXPECT_EQ(tejQzPushServiceInit(), TEJ_QZ_PUSH_ERROR_ALREADY_INITIALIZED);
  Seen seen;
  Receiver wake{"wake", &seen}, download{"download", &seen}, all{"all", &seen};
  int wakeId = 0, downloadId = 0, allId = 0;
  ASSERT_EQ(tejQzPushDakRegisterNotificationPacketCallback(kWake, TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT, receive, &wake,
                                                           &wakeId),
            0);
  ASSERT_EQ(tejQzPushDakRegisterNotificationPacketCallback(kDownload, TEJ_QZ_PUSH_DATA_TYPE_MATCH_PREFIX, receive,
                                                           &download, &downloadId),
            0);
  ASSERT_EQ(tejQzPushDakRegisterNotificationPacketCallback("", TEJ_QZ_PUSH_DATA_TYPE_MATCH_PREFIX, receive, &all,
                                                           &allId),
            0);
  ASSERT_GE(tejQzManagerDakInitSyncUsers(), 0);
  ASSERT_EQ(tejQzPushCoreStart(), 0);
  EXPECT_EQ(tejQzPushCoreStart(), TEJ_QZ_PUSH_ERROR_STARTED);
  // The session thread may deliver while the control runs: the service stays.
  EXPECT_EQ(tejQzPushServiceTerm(), TEJ_QZ_PUSH_ERROR_STARTED);

  auto bound = [] { return control(R"({"cmd":"bound"})"); };
  ASSERT_TRUE(qztest::eventually([&] { return bound().find("\"info_user\"") != std::string::npos; }))
      << bound() << "\n"
      << control(R"({"cmd":"log"})");

  // The push service's own type is consumed by the session; a packet for an
  // application's communication id is dropped; the others reach whoever matches them.
  ASSERT_TRUE(ok(R"({"cmd":"notify","onlineId":"info_user","dataType":"qz:service:pushnotification:other"})"));
  ASSERT_TRUE(ok(R"({"cmd":"notify","onlineId":"info_user","dataType":"qz:service:wakeup:vorrenta","data":{"n":1}})"));
  ASSERT_TRUE(ok(R"({"cmd":"send","text":"{\"version\":\"1.1\",\"method\":3001,\"onlineId\":\"info_user\",)"
                 R"(\"dataType\":\"qz:service:wakeup:vorrenta\",\"to\":{\"accountId\":2,\"onlineId\":\"info_user\",)"
                 R"(\"platform\":\"ZUK\",\"qzComId\":\"ABCD12345_00\"}}"})"));
  ASSERT_TRUE(ok(R"({"cmd":"notify","onlineId":"info_user","dataType":"qz:service:remoteDownload:add","data":{}})"));
  ASSERT_TRUE(ok(R"({"cmd":"notify","onlineId":"info_user","dataType":"qz:service:wakeup:vorrentaX"})"));
  ASSERT_TRUE(qztest::eventually([&] {
    const auto calls = seen.get();
    return !calls.empty() && calls.back().rfind("all qz:service:wakeup:vorrentaX", 0) == 0;
  })) << ::testing::PrintToString(seen.get());
  EXPECT_EQ(seen.get(), (std::vector<std::string>{
                            "wake qz:service:wakeup:vorrenta to=info_user from=server data={\"n\":1}",
                            "all qz:service:wakeup:vorrenta to=info_user from=server data={\"n\":1}",
                            "download qz:service:remoteDownload:add to=info_user from=server data={}",
                            "all qz:service:remoteDownload:add to=info_user from=server data={}",
                            "all qz:service:wakeup:vorrentaX to=info_user from=server data={}",
                        }));
  for (const std::string& t : seen.threads) EXPECT_EQ(t.rfind("TejQzPushSess", 0), 0u) << t;

  // An unregistered receiver gets nothing more.
  ASSERT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(wakeId), 0);
  ASSERT_TRUE(ok(R"({"cmd":"notify","onlineId":"info_user","dataType":"qz:service:wakeup:vorrenta"})"));
  ASSERT_TRUE(qztest::eventually([&] { return seen.get().size() == 6; })) << ::testing::PrintToString(seen.get());
  EXPECT_EQ(seen.get().back(), "all qz:service:wakeup:vorrenta to=info_user from=server data={}");

  // Shutdown order.
  EXPECT_EQ(tejQzPushCoreStop(), 0);
  EXPECT_EQ(host::threads::countLive("TejQzPushCtl"), 0);
  EXPECT_EQ(host::threads::countLive("TejQzPushSession"), 0);
  EXPECT_EQ(tejQzPushCoreStop(), 0);
  EXPECT_EQ(tejQzPushServiceTerm(), 0);
  EXPECT_EQ(tejQzPushDakRegisterNotificationPacketCallback(kWake, TEJ_QZ_PUSH_DATA_TYPE_MATCH_EXACT, receive, &wake,
                                                           &wakeId),
            TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushDakUnregisterNotificationPacketCallback(allId), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushServiceTerm(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejQzPushCoreTerm(), 0);
  EXPECT_EQ(tejQzPushCoreTerm(), TEJ_QZ_PUSH_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(host::threads::countLive("TejQzPushCallout"), 0);
}
