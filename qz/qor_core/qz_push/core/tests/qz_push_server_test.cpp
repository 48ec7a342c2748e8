// Server discovery and the push websocket against the fake push server (TLS on port 443
// in a network namespace of the test's own, certificate under the host root's CA list).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "push_server_env.h"
#include "push_test_support.h"
#include "qz_push/connection.h"
#include "qz_push/core_platform.h"
#include "qz_push/ctl.h"
#include "../../../../libsrc/qz_common/qzext/tests/qz_test_support.h"
#include "qzext/qz_errors.h"

using namespace tej::qz;
using namespace tej::qz::push;
using pushtest::FakeManager;
using pushtest::onlineId;

static ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new pushtest::PushEnv);

namespace {

class PushServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new pushtest::PushServerEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_->error().empty()) GTEST_SKIP() << env_->error();
    ASSERT_TRUE(env_->restart());
    FakeManager::reset();
    ASSERT_EQ(handle_.Init(), 0);
  }
  void TearDown() override { SetProtocolConfigForTest(SelectProtocolConfig("")); }
  std::string log() const { return env_->control(R"({"cmd":"log"})"); }

  static pushtest::PushServerEnv* env_;
  Handle handle_;
};

pushtest::PushServerEnv* PushServerTest::env_ = nullptr;

const std::string kBaseUrl = std::string("https://") + pushtest::kServerHost;

}  // namespace

TEST_F(PushServerTest, ServiceBaseUrlAnswers) {
  ServiceBaseUrl url;
  ASSERT_EQ(ServiceBaseUrl::GetServiceBaseUrl(&handle_, "pushNotification", onlineId("alice"), &url), 0);
  EXPECT_EQ(std::string(url.GetStr()), kBaseUrl);
  std::string seen = log();
  EXPECT_NE(seen.find(R"("path": "/wbz/v1/apps/me/baseUrls/pushNotification")"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("auth": "Bearer tok-alice-1")"), std::string::npos) << seen;

  struct Case {
    const char* members;
    int result;
  } cases[] = {
      {R"("baseUrlBody":"{\"other\":1}")", TEJ_QZ_PUSH_ERROR_NO_URL},
      {R"("baseUrlBody":"{\"url\":5}")", TEJ_QZ_PUSH_ERROR_BAD_VALUE},
      {R"("baseUrlBody":"{\"url\":null}")", TEJ_QZ_PUSH_ERROR_BAD_VALUE},
      {R"("baseUrlBody":"{\"url\":\"https://a.platform.test\",\"url\":\"https://b.platform.test\"}")", 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(env_->set(c.members));
    ServiceBaseUrl out;
    EXPECT_EQ(ServiceBaseUrl::GetServiceBaseUrl(&handle_, "pushNotification", onlineId("alice"), &out), c.result)
        << c.members;
  }
  ServiceBaseUrl last;
  ASSERT_EQ(ServiceBaseUrl::GetServiceBaseUrl(&handle_, "pushNotification", onlineId("alice"), &last), 0);
  EXPECT_STREQ(last.GetStr(), "https://b.platform.test");  // the last "url" wins

  ASSERT_TRUE(env_->set(R"("baseUrlStatus":503,"baseUrlBody":"")"));
  ServiceBaseUrl failed;
  EXPECT_LT(ServiceBaseUrl::GetServiceBaseUrl(&handle_, "pushNotification", onlineId("alice"), &failed), 0);
  FakeManager::failCode = (int)0x80550006;
  EXPECT_EQ(ServiceBaseUrl::GetServiceBaseUrl(&handle_, "pushNotification", onlineId("alice"), &failed),
            (int)0x80550006);
}

TEST_F(PushServerTest, ServerAddrAnswers) {
  struct Case {
    const char* members;
    int result;
    uint32_t retry;
    const char* host;
  } cases[] = {
      {R"("addrStatus":200)", 0, 0, pushtest::kServerHost},
      {R"("addrStatus":200,"addrBody":"{\"fqdn\":\"a.platform.test\",\"fqdn\":\"b.platform.test\"}")", 0, 0,
       "b.platform.test"},
      {R"("addrStatus":200,"addrBody":"{}")", TEJ_QZ_PUSH_ERROR_BAD_VALUE, 0, nullptr},
      {R"("addrStatus":200,"addrBody":"{\"fqdn\":7}")", TEJ_QZ_PUSH_ERROR_BAD_VALUE, 0, nullptr},
      {R"("addrStatus":503,"addrBody":"{\"error\":{\"code\":1234,\"message\":\"busy\",\"retryInterval\":30}}")",
       (int)(0x82000000 | 1234), 30, nullptr},
      {R"("addrStatus":503,"addrBody":"{\"error\":{\"code\":12582912}}")", (int)0x82FFFFFF, 0, nullptr},
      {R"("addrStatus":503,"addrBody":"{\"error\":{\"code\":\"x\"}}")", TEJ_QZ_ARCH_ERROR_NOT_NUMBER, 0, nullptr},
      {R"("addrStatus":503,"addrBody":"{\"error\":{\"retryInterval\":\"soon\"}}")", (int)(0x82F00000 | 503), 0, nullptr},
      {R"("addrStatus":503,"addrBody":"")", (int)(0x82F00000 | 503), 0, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(env_->set(c.members));
    ServerAddr addr;
    uint32_t retry = 99;
    EXPECT_EQ(ServerAddr::GetServerAddr(&handle_, kBaseUrl.c_str(), onlineId("alice"), &addr, &retry), c.result)
        << c.members;
    EXPECT_EQ(retry, c.retry) << c.members;
    if (c.host != nullptr) {
      ASSERT_NE(addr.GetStr(), nullptr);
      EXPECT_STREQ(addr.GetStr(), c.host);
    }
  }
  std::string seen = log();
  EXPECT_NE(seen.find(R"("path": "/qz/serveraddr?version=1.1")"), std::string::npos) << seen;

  // Under protocol 1.0: the old path, and any failure is one code.
  ProtocolConfig old = *SelectProtocolConfig("");
  old.getServerAddrVersion = kVersion10;
  SetProtocolConfigForTest(&old);
  ServerAddr addr;
  uint32_t retry = 99;
  EXPECT_EQ(ServerAddr::GetServerAddr(&handle_, kBaseUrl.c_str(), onlineId("alice"), &addr, &retry),
            TEJ_QZ_PUSH_ERROR_OLD_PROTOCOL);
  EXPECT_NE(log().find(R"("path": "/qz/serveraddr")"), std::string::npos);
  old.getServerAddrVersion = 0x20000;
  retry = 99;
  EXPECT_EQ(ServerAddr::GetServerAddr(&handle_, kBaseUrl.c_str(), onlineId("alice"), &addr, &retry),
            TEJ_QZ_PUSH_ERROR_UNKNOWN);
  EXPECT_EQ(retry, 99u);  // not sent: the retry interval is left alone
}

TEST_F(PushServerTest, TokenGoesOnlyToHttpsInsideThePlatformDomain) {
  for (const char* url : {"http://wbz.np.platform.test", "https://evil.example", "https://platform.test.evil.example",
                          "https://xplatform.test", "wbz.np.platform.test", ""}) {
    ServerAddr addr;
    uint32_t retry = 99;
    EXPECT_EQ(ServerAddr::GetServerAddr(&handle_, url, onlineId("alice"), &addr, &retry),
              TEJ_QZ_PUSH_ERROR_UNTRUSTED_URL)
        << url;
  }
  Connection conn;
  Connection::BindUserInfo info{};
  EXPECT_EQ(conn.Connect(&handle_, onlineId("alice"), "evil.example", &info), TEJ_QZ_PUSH_ERROR_UNTRUSTED_URL);
  EXPECT_EQ(FakeManager::fetches.load(), 0);  // no token was even fetched
  EXPECT_EQ(log().find("auth"), std::string::npos);
  EXPECT_EQ(CheckTrustedUrl("https://WBZ.np.Platform.test/base"), 0);
  EXPECT_EQ(CheckTrustedHost("platform.test"), 0);
}

TEST_F(PushServerTest, ConnectExchangeNotifyAndServerClose) {
  ASSERT_TRUE(env_->set(R"("active":"alice, bob,abcdefghijklmnopq,carol")"));
  Connection conn;
  Connection::BindUserInfo info{};
  ASSERT_EQ(conn.Connect(&handle_, onlineId("alice"), pushtest::kServerHost, &info), 0);
  EXPECT_TRUE(conn.IsConnected());
  EXPECT_EQ(info.activeCount, 3);
  EXPECT_STREQ(info.active[1].data, "bob");
  EXPECT_STREQ(info.active[2].data, "carol");
  EXPECT_EQ(info.sleepCount, 0);
  int retry = 0;
  EXPECT_EQ(conn.GetRetryIntervalHeader(&retry), 0);
  EXPECT_EQ(retry, 60);  // absent: the default
  std::string seen = log();
  EXPECT_NE(seen.find(R"("auth": "Bearer tok-alice-1", "version": "1.1", "reconnection": "true", "protocol": "qz-pushpacket")"),
            std::string::npos)
      << seen;

  IntrusivePtr<PushPacket> bind;
  ASSERT_EQ(PushPacket::CreateBindUserRequest(&bind, onlineId("alice"), false), 0);
  TranId tran;
  TranId::Assign(&tran);
  ASSERT_EQ(bind->SetTranId(&tran), 0);
  ASSERT_EQ(conn.SendPacket(&handle_, bind), 0);
  IntrusivePtr<PushPacket> in;
  ASSERT_EQ(conn.ReceivePacket(&handle_, &in), 0);
  EXPECT_TRUE(in->IsControlResponse());
  TranId back;
  ASSERT_EQ(in->GetTranId(&back), 0);
  EXPECT_TRUE(back == tran);
  EXPECT_NE(log().find(std::string(R"({\"version\":\"1.1\",\"method\":1001,\"onlineId\":\"alice\",\"guest\":false,\"tranId\":\")") + tran.text),
            std::string::npos);

  // Messages that are no push packet are skipped; the notification that follows is returned.
  ASSERT_NE(env_->control(R"({"cmd":"send","text":"not json"})").find("true"), std::string::npos);
  ASSERT_NE(env_->control(R"({"cmd":"send","text":"[1]"})").find("true"), std::string::npos);
  ASSERT_NE(env_->control(R"({"cmd":"send","text":""})").find("true"), std::string::npos);
  ASSERT_NE(env_->control(R"({"cmd":"notify","onlineId":"alice","data":{"n":1}})").find("true"), std::string::npos);
  ASSERT_EQ(conn.ReceivePacket(&handle_, &in), 0);
  EXPECT_TRUE(in->IsNotificationPacket());
  EXPECT_TRUE(in->IsDataType("qz:service:remoteDownload:new"));
  ASSERT_NE(in->GetBodyData(), nullptr);

  // The server closes: the receive ends with an error, and the connection can be closed.
  ASSERT_NE(env_->control(R"({"cmd":"close"})").find("true"), std::string::npos);
  EXPECT_LT(conn.ReceivePacket(&handle_, &in), 0);
  EXPECT_EQ(conn.Disconnect(), 0);
  EXPECT_FALSE(conn.IsConnected());
}

TEST_F(PushServerTest, RefusedHandshakeAndCancelledReceive) {
  ASSERT_TRUE(env_->set(R"("wsStatus":503,"wsRetry":30)"));
  Connection refused;
  Connection::BindUserInfo info{};
  EXPECT_LT(refused.Connect(&handle_, onlineId("alice"), pushtest::kServerHost, &info), 0);
  EXPECT_FALSE(refused.IsConnected());

  ASSERT_TRUE(env_->set(R"("wsStatus":101,"sleep":"dave")"));
  Connection conn;
  ASSERT_EQ(conn.Connect(&handle_, onlineId("alice"), pushtest::kServerHost, &info), 0);
  EXPECT_EQ(info.sleepCount, 1);
  EXPECT_STREQ(info.sleep[0].data, "dave");
  // A receive blocked on a silent server ends with the cancel code when its handle is cancelled.
  Handle recvHandle;
  ASSERT_EQ(recvHandle.Init(), 0);
  int result = 0;
  std::thread receiver([&] {
    IntrusivePtr<PushPacket> in;
    result = conn.ReceivePacket(&recvHandle, &in);
  });
  recvHandle.Cancel(TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED);
  receiver.join();
  EXPECT_LT(result, 0);
  // A cancel that reached the blocked receive aborted the connection; one that came first
  // only ended the receive. Either way the connection closes cleanly.
  int shutdown = conn.Shutdown(&handle_);
  EXPECT_TRUE(shutdown == 0 || shutdown == TEJ_QZ_WS_ERROR_ABORTED) << std::hex << shutdown;
  EXPECT_EQ(conn.Disconnect(), 0);
}

namespace {

// The process's platform with the network up and the account manager's users given by
// the test; sessions are real.
struct ServerUsers {
  static int32_t getUserNum(int32_t, int32_t* count) {
    std::lock_guard<std::mutex> l(mu);
    *count = static_cast<int32_t>(users.size());
    return 0;
  }
  static int32_t getUserList(int32_t, TejQzManagerUserInfo* list, int32_t max, int32_t* count) {
    std::lock_guard<std::mutex> l(mu);
    *count = 0;
    for (const auto& [name, state] : users) {
      if (*count == max) break;
      TejQzManagerUserInfo& u = list[(*count)++];
      u = TejQzManagerUserInfo{};
      u.onlineId = onlineId(name.c_str()).Get();
      u.userId = 10 + *count;
      u.activeSigninState = state;
    }
    return 0;
  }
  static int32_t onlineId2UserId(const TejQzOnlineId*, int32_t*) { return (int32_t)0x80550007; }
  static void set(std::vector<std::pair<std::string, int>> v) {
    std::lock_guard<std::mutex> l(mu);
    users = std::move(v);
  }
  static std::mutex mu;
  static std::vector<std::pair<std::string, int>> users;
};
std::mutex ServerUsers::mu;
std::vector<std::pair<std::string, int>> ServerUsers::users;

class NetworkUpPlatform : public pushtest::NetworkUp<CorePlatform> {
 public:
  NetworkUpPlatform()
      : NetworkUp<CorePlatform>(
            CoreManagerCalls{ServerUsers::getUserNum, ServerUsers::getUserList, ServerUsers::onlineId2UserId}) {}
};

// What the control passes on to its listeners.
struct Listener : Ctl::EventHandler {
  void onSessionEvent(int, SessionEvents::Event e) override { add("event " + std::to_string(e)); }
  void onReceiveNotificationPacket(int, IntrusivePtr<PushPacket> p) override {
    TejQzPushDataType type{};
    p->GetDataType(&type);
    add(std::string("notification ") + type.text);
  }
  void onReceiveCommunicationPacket(int, IntrusivePtr<PushPacket>) override { add("communication"); }
  void onReceiveQueryRequestPacket(int, IntrusivePtr<PushPacket>) override { add("query"); }
  void onReceiveQueryResponsePacket(int, TejQzPushQueryResultCallback, void*, int, IntrusivePtr<PushPacket>) override {
    add("query response");
  }
  void add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(s);
  }
  bool has(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

struct PresenceResults {
  static void callback(const TejQzOnlineId* who, int32_t, int32_t result, void* arg) {
    auto* self = static_cast<PresenceResults*>(arg);
    std::lock_guard<std::mutex> l(self->mu);
    self->seen.push_back(std::string(who->data) + " " + std::to_string(result));
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return seen.size();
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

}  // namespace

// The whole client above the websocket: the control connects when a user is signed in,
// binds and activates the users, completes a presence request when the server holds the
// user as active, passes a notification on, unbinds a signed-out user and reconnects
// after the server closes the connection.
TEST_F(PushServerTest, ControlKeepsTheServerInStepWithTheUsers) {
  NetworkUpPlatform platform;
  ServerUsers::set({{"alice", 3}, {"bob", 4}});
  ASSERT_EQ(Ctl::InitInstance(&platform), 0);
  Ctl* ctl = Ctl::GetInstance();
  Listener listener;
  // The control goes before its listener, also when an assertion ends the test early.
  struct Destroy {
    ~Destroy() { Ctl::DestroyInstance(); }
  } destroy;
  ASSERT_EQ(ctl->RegisterHandler(&listener), 0);
  ctl->UpdateUserStatus();
  ASSERT_EQ(ctl->Start(), 0);
  auto bound = [&] { return env_->control(R"({"cmd":"bound"})"); };
  auto holds = [&](const std::string& text) { return bound().find(text) != std::string::npos; };
  ASSERT_TRUE(qztest::eventually([&] { return holds(R"("alice": "active")") && holds(R"("bob": "sleep")"); }))
      << bound() << "\n" << log();
  EXPECT_EQ(ctl->GetState(), Ctl::STATE_ESTABLISHED);

  PresenceResults presence;
  int id = 0;
  ASSERT_EQ(ctl->SetPresenceOnline(onlineId("alice"), PresenceResults::callback, &presence, &id), 0);
  ASSERT_EQ(ctl->SetPresenceOnline(onlineId("bob"), PresenceResults::callback, &presence, &id), 0);
  ASSERT_TRUE(qztest::eventually([&] { return presence.count() == 2; }));
  // alice's may still wait for the client to take the server's answer: either order.
  std::vector<std::string> outcomes = presence.seen;
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"alice 0", "bob " + std::to_string(TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE)}));

  std::string sent = env_->control(
      R"({"cmd":"notify","onlineId":"alice","dataType":"qz:service:remoteDownload:new","data":{"x":1}})");
  EXPECT_NE(sent.find("true"), std::string::npos) << sent;
  ASSERT_TRUE(qztest::eventually([&] { return listener.has("notification qz:service:remoteDownload:new"); }));

  // A client's packet of an active user reaches the server; one of a sleeping user's of
  // "packetType" 2 does not leave.
  IntrusivePtr<PushPacket> note = pushtest::parsed(
      R"({"version":"1.1","method":2001,"tranId":"zuk-900","onlineId":"alice","packetType":2,"dataType":"t:x"})");
  ASSERT_EQ(ctl->SendPacket(note, Request::TYPE_REQUEST_NO_RESPONSE, false), 0);
  IntrusivePtr<PushPacket> sleeping = pushtest::parsed(
      R"({"version":"1.1","method":2001,"tranId":"zuk-901","onlineId":"bob","packetType":2,"dataType":"t:y"})");
  EXPECT_EQ(ctl->SendPacket(sleeping, Request::TYPE_REQUEST_NO_RESPONSE, false), TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE);
  ASSERT_TRUE(qztest::eventually([&] { return log().find(R"(\"dataType\":\"t:x\")") != std::string::npos; }))
      << log();
  EXPECT_EQ(log().find("t:y"), std::string::npos);

  // bob signs out: unbound on the same session.
  ServerUsers::set({{"alice", 3}});
  ctl->UpdateUserStatus();
  ASSERT_TRUE(qztest::eventually([&] { return holds(R"("alice": "active")") && !holds("bob"); })) << bound();

  // The server closes: the control reconnects (after 1 s) and binds alice again.
  env_->control(R"({"cmd":"close"})");
  ASSERT_TRUE(qztest::eventually([&] { return listener.has("event 3"); }));
  ASSERT_TRUE(qztest::eventually([&] {
    return holds(R"("alice": "active")") && ctl->GetState() == Ctl::STATE_ESTABLISHED;
  })) << bound();
  ctl->Stop();
}

// Thirty-two users signed in at once: every bind travels through the session's command
// queue in the same pass, and the server ends up holding each of them.
TEST_F(PushServerTest, ControlBindsThirtyTwoUsersAtOnce) {
  NetworkUpPlatform platform;
  std::vector<std::pair<std::string, int>> users;
  for (int i = 0; i < 32; ++i) users.emplace_back("user" + std::to_string(i), i % 2 == 0 ? 3 : 4);
  ServerUsers::set(users);
  ASSERT_EQ(Ctl::InitInstance(&platform), 0);
  struct Destroy {
    ~Destroy() { Ctl::DestroyInstance(); }
  } destroy;
  Ctl* ctl = Ctl::GetInstance();
  ctl->UpdateUserStatus();
  ASSERT_EQ(ctl->Start(), 0);
  auto count = [&](const char* status) {
    std::string b = env_->control(R"({"cmd":"bound"})");
    size_t n = 0;
    for (size_t at = b.find(status); at != std::string::npos; at = b.find(status, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(qztest::eventually([&] { return count(R"(": "active")") == 16 && count(R"(": "sleep")") == 16; }))
      << env_->control(R"({"cmd":"bound"})");
  EXPECT_EQ(ctl->GetState(), Ctl::STATE_ESTABLISHED);
  // All of them sign out: each is unbound.
  ServerUsers::set({});
  ctl->UpdateUserStatus();
  ASSERT_TRUE(qztest::eventually([&] { return env_->control(R"({"cmd":"bound"})") == R"({"bound": {}})"; }))
      << env_->control(R"({"cmd":"bound"})");
  EXPECT_EQ(ctl->GetState(), Ctl::STATE_ESTABLISHED);
  ctl->Stop();
}
