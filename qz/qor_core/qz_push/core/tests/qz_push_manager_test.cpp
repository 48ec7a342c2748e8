// The push client on the real account manager: the manager started on a host root with a
// user written by oxa-account, its tokens from the fake authorization server, the push
// control's users and access tokens through the manager's own functions, against the fake
// push server that accepts only the tokens the test names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "console_env.h"
#include "host/clock.h"
#include "peers.h"
#include "platform/user_service.h"
#include "push_server_env.h"
#include "push_test_support.h"
#include "qz_http_env.h"
#include "qz_manager/dak.h"
#include "qz_manager/manager_int.h"
#include "qz_push/core_platform.h"
#include "qz_push/ctl.h"
#include "qz_push/push_resources.h"
#include "qz_test_support.h"

using namespace tej::qz;
using namespace tej::qz::push;

static const bool kPushEnv = pushtest::usePushEnv();

namespace {

constexpr int32_t kUser = 0x10000001;
// The fake authorization server's access tokens: "numbered" grants get this text and
// "+<n>", n counting the grants of the server's run.
const std::string kAccess = "AAAAAAAA-access-token-0123456789-ZZZZZZZZ";
constexpr int64_t kHourUs = 3600LL * 1000 * 1000;

// The number n of a numbered token ("...+n"); 0 for any other text.
int tokenNumber(const std::string& token) {
  const size_t plus = token.rfind('+');
  if (token.compare(0, kAccess.size(), kAccess) != 0 || plus == std::string::npos) return 0;
  return std::atoi(token.c_str() + plus + 1);
}

// The manager's cached access token of the user (empty when it has none that is valid).
std::string cachedToken(const TejQzOnlineId& id) {
  TejQzAccessToken token{};
  TejQzIdToken idToken{};
  if (tejQzManagerDakGetDakTokenNB(&id, &token, &idToken) != 0) return "";
  return token.token;
}

class PushOnManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new qzhttp::PlatformEnv();
    if (!env_->error().empty()) return;
    // The manager's clients and the push base-URL server.
    qzmgr::writeConsoleKeystore({{"qz.host.wbz", std::vector<uint8_t>{'w', 'b', 'z'}}});
    // The push server beside the authorization servers, on an address of its own.
    controlPath_ = new std::string();
    server_ = new oxa::test::Child();
    error_ = pushtest::startPushServerBeside(env_->rootPath(), server_, controlPath_);
    if (!error_.empty()) return;
    if (NetInit() < 0) {
      error_ = "push network contexts not made";
      return;
    }
    net_ = true;
  }
  static void TearDownTestSuite() {
    if (net_) NetTerm();
    net_ = false;
    delete server_;
    delete controlPath_;
    delete env_;
    server_ = nullptr;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_->error().empty()) GTEST_SKIP() << env_->error();
    ASSERT_EQ(error_, "");
    ASSERT_TRUE(env_->setEnvironment("np"));
    ASSERT_TRUE(qzmgr::mountUserPartition(env_->rootPath()));
    mounted_ = true;
    ASSERT_GE(tejUserServiceInitialize(nullptr), 0);
    startRealtime_ = host::clock::realtimeUs();
    tejQzManagerIntInstallPlatformCalls();
  }
  void TearDown() override {
    pushtest::FakeManager::install();
    if (started_) {
      EXPECT_EQ(tejQzManagerDakTerm(), 0);
    }
    tejUserServiceTerminate();
    if (mounted_) tejKernelUmount("/user", 0);
    host::clock::setRealtimeUs(startRealtime_);
  }
  static std::string control(const std::string& command) { return pushtest::pushServerControl(*controlPath_, command); }
  static std::string log() { return control(R"({"cmd":"log"})"); }
  static bool accept(const std::vector<std::string>& tokens) {
    std::string list;
    for (const std::string& t : tokens) list += (list.empty() ? "\"" : ",\"") + t + "\"";
    return control(R"({"cmd":"set","tokens":[)" + list + "]}").find("true") != std::string::npos;
  }
  void startManager() {
    ASSERT_EQ(tejQzManagerDakInit(), 0);
    started_ = true;
    ASSERT_GE(tejQzManagerDakInitSyncUsers(), 0);
  }

  static qzhttp::PlatformEnv* env_;
  static oxa::test::Child* server_;
  static std::string* controlPath_;
  static std::string error_;
  static bool net_;
  bool started_ = false;
  bool mounted_ = false;
  int64_t startRealtime_ = 0;
};

qzhttp::PlatformEnv* PushOnManagerTest::env_ = nullptr;
oxa::test::Child* PushOnManagerTest::server_ = nullptr;
std::string* PushOnManagerTest::controlPath_ = nullptr;
std::string PushOnManagerTest::error_;
bool PushOnManagerTest::net_ = false;

// The process's platform with the network up, on the account manager's own user queries.
class ManagerPlatform : public pushtest::NetworkUp<CorePlatform> {
 public:
  ManagerPlatform() : NetworkUp<CorePlatform>(ManagerUserCalls()) {}
};

}  // namespace

// A user written by the tool signs in through the manager; the control connects with the
// manager's access token and binds the user. The token then expires on the network clock
// while the session runs, and the server accepts only tokens issued after it: when the
// server closes the connection, the client fetches a new token through the manager (which
// refreshes it at the authorization server), reconnects and binds with it.
TEST_F(PushOnManagerTest, ExpiredTokenIsRenewedThroughTheManagerDuringTheSession) {
  const std::string root = env_->rootPath();
  char userArg[16];
  std::snprintf(userArg, sizeof userArg, "0x%08x", static_cast<uint32_t>(kUser));
  ASSERT_NE(qzmgr::runAccountTool("write " + root + " " + userArg + " --account-id 0x0123456789abcdef --online-id info_user" +
                    " --refresh-token numbered --m-account-id m-1")
                .find("exit 0"),
            std::string::npos);
  startManager();
  TejQzOnlineId id{};
  ASSERT_EQ(tejQzManagerDakGetOnlineIdInternal(kUser, &id), 0);
  // The first token, through the manager's blocking call.
  const int32_t requestId = tejQzManagerDakCreateRequest();
  ASSERT_GT(requestId, 0);
  TejQzAccessToken first{};
  TejQzIdToken idToken{};
  ASSERT_EQ(tejQzManagerDakGetDakToken(requestId, &id, &first, &idToken), 0);
  EXPECT_EQ(tejQzManagerDakDeleteRequest(requestId), 0);
  const std::string t1 = first.token;
  const int n1 = tokenNumber(t1);
  ASSERT_GT(n1, 0) << t1;
  ASSERT_TRUE(accept({t1}));

  ManagerPlatform platform;
  ASSERT_EQ(Ctl::InitInstance(&platform), 0);
  pushtest::CtlInstanceGuard destroy;
  Ctl* ctl = Ctl::GetInstance();
  ctl->UpdateUserStatus();
  ASSERT_EQ(ctl->Start(), 0);
  auto bound = [] { return control(R"({"cmd":"bound"})"); };
  // The server records the bind before its answer reaches the client: wait for both.
  ASSERT_TRUE(qztest::eventually([&] {
    return bound().find("\"info_user\"") != std::string::npos && ctl->GetState() == Ctl::STATE_ESTABLISHED;
  })) << bound() << "\n" << log() << "\nstate " << ctl->GetState();
  std::string seen = log();
  EXPECT_NE(seen.find(R"("kind": "open", "auth": "Bearer )" + t1 + "\""), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"(\"accessToken\":\")" + t1 + R"(\")"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(R"("kind": "refused")"), std::string::npos) << seen;

  // An hour on: the manager's token has expired. The server now takes only later tokens.
  host::clock::setRealtimeUs(host::clock::realtimeUs() + kHourUs);
  std::vector<std::string> later;
  for (int n = n1 + 1; n <= n1 + 8; ++n) later.push_back(kAccess + "+" + std::to_string(n));
  ASSERT_TRUE(accept(later));
  ASSERT_TRUE(control(R"({"cmd":"close"})").find("true") != std::string::npos);
  ASSERT_TRUE(qztest::eventually([&] {
    return bound().find("\"info_user\"") != std::string::npos && ctl->GetState() == Ctl::STATE_ESTABLISHED &&
           log().find(R"("kind": "open", "auth": "Bearer )" + kAccess + "+" + std::to_string(n1 + 1)) !=
               std::string::npos;
  })) << bound() << "\n" << log();
  // The renewed token is the manager's current one, and the expired one was never offered
  // to the server again.
  const std::string t2 = cachedToken(id);
  EXPECT_GT(tokenNumber(t2), n1) << t2;
  seen = log();
  EXPECT_NE(seen.find(R"("kind": "open", "auth": "Bearer )" + t2 + "\""), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"(\"accessToken\":\")" + t2 + R"(\")"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(R"("kind": "refused")"), std::string::npos) << seen;
  ctl->Stop();
}
