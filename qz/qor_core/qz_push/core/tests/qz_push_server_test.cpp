// Server discovery and the push websocket against the fake push server (TLS on port 443
// in a network namespace of the test's own, certificate under the host root's CA list).
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/threads.h"
#include "push_server_env.h"
#include "push_test_support.h"
#include "qz_push/connection.h"
#include "qz_push/core_platform.h"
#include "qz_push/ctl.h"
#include "qz_push/session.h"
#include "qz_test_support.h"
#include "qzext/qz_errors.h"

using namespace tej::qz;
using namespace tej::qz::push;
using pushtest::FakeManager;
using pushtest::onlineId;

static const bool kPushEnv = pushtest::usePushEnv();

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

// The look-ups' transactions step by step: the request sent, the answer read, and the
// server-address failure codes from an error code and a status.
TEST_F(PushServerTest, LookUpTransactionsStepByStep) {
  GetServiceBaseUrlTrans base(*GetQzHttpClient(), onlineId("alice"));
  ASSERT_EQ(base.SendRequest(&handle_, "pushNotification"), 0);
  ServiceBaseUrl url;
  ASSERT_EQ(base.GetResult(&handle_, &url), 0);
  EXPECT_EQ(std::string(url.GetStr()), kBaseUrl);

  GetServerAddrTrans trans;
  ASSERT_EQ(trans.SendRequest(&handle_, onlineId("alice"), kBaseUrl.c_str()), 0);
  struct Case {
    int code, status;
    uint32_t result;
  } const cases[] = {{-1, 503, 0x82F001F7}, {-1, 100, 0x82F00064},       {-1, 599, 0x82F00257},
                     {-1, 99, 0x82FFFFFF},  {-1, 600, 0x82FFFFFF},       {0, 503, 0x82000000},
                     {0xBFFFFF, 200, 0x82BFFFFF}, {0xC00000, 503, 0x82FFFFFF}, {-2, 503, 0x82FFFFFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(trans.ConvertJsonErrorCode(c.code, c.status)), c.result)
        << c.code << " " << c.status;
  }
  ServerAddr addr;
  uint32_t retry = 99;
  ASSERT_EQ(trans.RecvResponse(&handle_, &addr, &retry), 0);
  EXPECT_STREQ(addr.GetStr(), pushtest::kServerHost);
  EXPECT_EQ(retry, 0u);
  EXPECT_NE(log().find(R"("auth": "Bearer tok-alice-)"), std::string::npos);

  // Under protocol 1.0 every failure is one code, whatever the body said.
  ProtocolConfig old = *SelectProtocolConfig("");
  old.getServerAddrVersion = kVersion10;
  SetProtocolConfigForTest(&old);
  GetServerAddrTrans oldTrans;
  ASSERT_EQ(oldTrans.SendRequest(&handle_, onlineId("alice"), kBaseUrl.c_str()), 0);
  EXPECT_EQ(oldTrans.ConvertJsonErrorCode(1234, 503), TEJ_QZ_PUSH_ERROR_OLD_PROTOCOL);
  EXPECT_EQ(oldTrans.ConvertJsonErrorCode(-1, 503), TEJ_QZ_PUSH_ERROR_OLD_PROTOCOL);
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

// The server takes only the access tokens it is told to: a look-up or handshake with
// another bearer token is answered 401 with the server's error object, a bind carrying
// another token gets the token return code. The fake manager numbers its tokens
// "tok-alice-<n>", one per fetch.
TEST_F(PushServerTest, ServerRefusesTokensItDoesNotAccept) {
  ASSERT_TRUE(env_->set(R"("tokens":["tok-alice-99"])"));
  ServiceBaseUrl url;
  EXPECT_LT(ServiceBaseUrl::GetServiceBaseUrl(&handle_, "pushNotification", onlineId("alice"), &url), 0);
  ServerAddr addr;
  uint32_t retry = 99;
  EXPECT_EQ(ServerAddr::GetServerAddr(&handle_, kBaseUrl.c_str(), onlineId("alice"), &addr, &retry),
            (int)(0x82000000 | 0x201001));
  EXPECT_EQ(retry, 0u);
  Connection refused;
  Connection::BindUserInfo info{};
  EXPECT_LT(refused.Connect(&handle_, onlineId("alice"), pushtest::kServerHost, &info), 0);
  EXPECT_FALSE(refused.IsConnected());
  EXPECT_EQ(FakeManager::fetches.load(), 3);
  std::string seen = log();
  for (const char* what : {"baseUrl", "serverAddr", "open"}) {
    EXPECT_NE(seen.find(std::string(R"("kind": "refused", "what": ")") + what), std::string::npos) << what << seen;
  }

  // The handshake's token (the 4th) is accepted; binds with the 5th (refused) and the 6th.
  ASSERT_TRUE(env_->set(R"("tokens":["tok-alice-4","tok-alice-6"])"));
  Connection conn;
  ASSERT_EQ(conn.Connect(&handle_, onlineId("alice"), pushtest::kServerHost, &info), 0);
  struct Case {
    const char* token;  // the fake manager's next one
    int returnCode;
  } cases[] = {{"tok-alice-5", 0x201001}, {"tok-alice-6", 0}};
  for (const Case& c : cases) {
    push::QzAccessToken token;
    ASSERT_EQ(push::QzAccessToken::GetToken(&handle_, onlineId("alice").Get(), &token), 0);
    ASSERT_STREQ(token.GetStr(), c.token);
    IntrusivePtr<PushPacket> bind;
    ASSERT_EQ(PushPacket::CreateBindUserRequest(&bind, onlineId("alice"), false), 0);
    TranId tran;
    TranId::Assign(&tran);
    ASSERT_EQ(bind->SetTranId(&tran), 0);
    ASSERT_EQ(bind->SetAuthAccessToken(&token), 0);
    ASSERT_EQ(conn.SendPacket(&handle_, bind), 0);
    IntrusivePtr<PushPacket> in;
    ASSERT_EQ(conn.ReceivePacket(&handle_, &in), 0);
    int rc = -1;
    ASSERT_EQ(in->GetReturnCode(&rc), 0);
    EXPECT_EQ(rc, c.returnCode) << c.token;
  }
  EXPECT_NE(env_->control(R"({"cmd":"bound"})").find(R"("alice": "sleep")"), std::string::npos);
  EXPECT_EQ(conn.Disconnect(), 0);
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

// --- The push session against the fake server ---

namespace {

using namespace std::chrono_literals;

// Waits (real time, generous) for a predicate under a test-owned lock.
constexpr auto kWait = 120s;

// The signed-in users the session connects with; other platform calls are unused.
class FakeUsers : public ContextPlatform {
 public:
  TejQzAllocator* GetAllocator() override { return tejQzPushMemoryGetAllocator(); }
  CalloutContext* GetCalloutContext() override { return push::GetCalloutContext(); }
  int CreateSession(ContextSession** out) override { return Session::Create(this, out); }
  void DeleteSession(ContextSession* session) override { Session::Destroy(session); }
  int GetSignedInUsers(ContextUserInfo* out, int max) override {
    if (failCode != 0) return failCode;
    int n = 0;
    for (const std::string& name : names) {
      if (n == max) break;
      ContextUserInfo info{};
      info.onlineId = onlineId(name.c_str()).Get();
      info.userId = n + 1;
      info.activeSigninState = 3;
      out[n++] = info;
    }
    return n;
  }
  int OnlineIdToUserId(const TejQzOnlineId&, int*) override { return -1; }
  bool IsGuestUser(int) override { return false; }

  std::vector<std::string> names{"alice"};
  int failCode = 0;
};

// Records a session's events and packets; can hold the session thread in a notification.
class Recorder : public SessionEventHandler {
 public:
  void onSessionEvent(int sessionId, SessionEvents::Event event) override {
    std::lock_guard<std::mutex> lock(m_);
    sessionIds.push_back(sessionId);
    events.push_back(event);
    cv_.notify_all();
  }
  void onReceiveNotificationPacket(int, IntrusivePtr<PushPacket> packet) override {
    TejQzPushDataType type{};
    packet->GetDataType(&type);
    std::unique_lock<std::mutex> lock(m_);
    packets.push_back(std::string("N:") + type.text);
    cv_.notify_all();
    if (hold) {
      held = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold; });
      held = false;
    }
  }
  void onReceiveCommunicationPacket(int, IntrusivePtr<PushPacket>) override { add("C"); }
  void onReceiveQueryRequestPacket(int, IntrusivePtr<PushPacket>) override { add("Q"); }

  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_);
    packets.push_back(what);
    cv_.notify_all();
  }
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(m_);
    return oxa::test::eventually(lock, cv_, pred, kWait);
  }
  bool waitEvent(SessionEvents::Event e) {
    return waitFor([&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_);
    hold = false;
    cv_.notify_all();
  }
  std::vector<int> eventsCopy() {
    std::lock_guard<std::mutex> lock(m_);
    return events;
  }
  std::vector<std::string> packetsCopy() {
    std::lock_guard<std::mutex> lock(m_);
    return packets;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> sessionIds;
  std::vector<int> events;
  std::vector<std::string> packets;
  bool hold = false;
  bool held = false;
};

// Collects request results by request id, with the thread that delivered each.
class Results : public Request::ResultHandler {
 public:
  void onRequestResult(int requestId, Request::Type, int result, IntrusivePtr<PushPacket>,
                       TejQzPushQueryResultCallback, void*) override {
    std::lock_guard<std::mutex> lock(m_);
    results[requestId] = result;
    ++calls;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threads.insert(name);
    cv_.notify_all();
  }
  // The result of requestId; fails the test when none came.
  int wait(int requestId) {
    std::unique_lock<std::mutex> lock(m_);
    bool got = oxa::test::eventually(lock, cv_, [&] { return results.count(requestId) != 0; }, kWait);
    EXPECT_TRUE(got) << "no result for request " << requestId;
    return got ? results[requestId] : 0;
  }
  int count() {
    std::lock_guard<std::mutex> lock(m_);
    return calls;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, int> results;
  std::set<std::string> threads;
  int calls = 0;
};

class PushSessionTest : public PushServerTest {
 protected:
  void TearDown() override {
    if (session_ != nullptr) {
      session_->Stop();
      Session::Destroy(session_);
      session_ = nullptr;
    }
    PushServerTest::TearDown();
  }
  // A started session with the recorder as listener; connect asks it to connect.
  Session* startSession(bool connect = true) {
    ContextSession* s = nullptr;
    EXPECT_EQ(Session::Create(&users_, &s), 0);
    session_ = static_cast<Session*>(s);
    EXPECT_EQ(session_->Init(), 0);
    EXPECT_EQ(session_->RegisterHandler(&recorder_), 0);
    EXPECT_EQ(session_->Start(), 0);
    if (connect) {
      EXPECT_EQ(session_->Connect(), 0);
    }
    return session_;
  }
  Session* establish() {
    startSession();
    EXPECT_TRUE(recorder_.waitEvent(SessionEvents::EVENT_ESTABLISHED)) << "events: " << recorder_.eventsCopy().size();
    return session_;
  }
  static IntrusivePtr<PushPacket> communicationPacket(TejQzPushQueryType query) {
    JsonObject body(tejQzPushMemoryGetAllocator());
    EXPECT_EQ(body.SetField("k", "v", nullptr), 0);
    TejQzPushDataType type{};
    strcpy(type.text, "a:b");
    IntrusivePtr<PushPacket> p;
    EXPECT_EQ(PushPacket::CreateCommunicationPacket(&p, onlineId("alice"), 1, &type, false, query,
                                                    TEJ_QZ_PUSH_ERROR_SOURCE_NONE, onlineId("bob"), 3, nullptr, &body),
              0);
    return p;
  }
  bool ok(const std::string& command) const { return env_->control(command).find("true") != std::string::npos; }
  // Waits until the session thread has ended on its own.
  bool waitFinal() {
    return eventually([&] { return Session::IsDisconnectedState(session_->GetState()); });
  }
  // Polls a condition that nothing signals.
  template <typename Pred>
  static bool eventually(Pred pred) {
    return oxa::test::eventually(pred, kWait);
  }
  // Binds alice and holds the session thread in the listener of a notification to her
  // ("a:first") until the recorder is released.
  void holdSessionThread(Session* s) {
    int requestId = 0;
    ASSERT_EQ(s->BindUser(onlineId("alice"), false, &results_, &requestId), 0);
    ASSERT_EQ(results_.wait(requestId), 0);
    recorder_.hold = true;
    ASSERT_TRUE(ok(R"({"cmd":"notify","onlineId":"alice","dataType":"a:first"})"));
    ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.held; }));
  }
  bool logHas(const std::string& text) const {
    return eventually([&] { return log().find(text) != std::string::npos; });
  }

  FakeUsers users_;
  Recorder recorder_;
  Results results_;
  Session* session_ = nullptr;
};

}  // namespace

TEST_F(PushSessionTest, ConnectsWithTheFirstUserAndBindsChangesAndUnbinds) {
  users_.names = {"alice", "bob"};
  ASSERT_TRUE(env_->set(R"("active":"alice,zed","sleep":"sam")"));
  Session* s = establish();
  EXPECT_EQ(s->GetState(), Session::STATE_ESTABLISHED);
  // (Threads the session thread starts without a name of their own carry its name.)
  EXPECT_GE(host::threads::countLive("TejQzPushSession"), 1);
  // The receive thread names itself when it first runs, which a loaded machine may delay
  // past the established event.
  EXPECT_TRUE(eventually([] { return host::threads::countLive("TejQzPushReceive") >= 1; }));
  EXPECT_EQ(recorder_.eventsCopy(), (std::vector<int>{SessionEvents::EVENT_CONNECTING, SessionEvents::EVENT_ESTABLISHED}));
  for (int id : recorder_.sessionIds) EXPECT_EQ(id, s->GetSessionId());
  Connection::BindUserInfo info{};
  ASSERT_TRUE(s->GetBindUserInfo(&info));
  ASSERT_EQ(info.activeCount, 2);
  EXPECT_STREQ(info.active[1].data, "zed");
  ASSERT_EQ(info.sleepCount, 1);
  EXPECT_STREQ(info.sleep[0].data, "sam");
  // The handshake carries the first signed-in user's token.
  EXPECT_NE(log().find(R"("kind": "open", "auth": "Bearer tok-alice-)"), std::string::npos) << log();

  // Each transaction's result as the server's return code makes it.
  ASSERT_TRUE(env_->set(R"("returnCodes":{"1001:carol":2102273,"1002:dave":2102275,"1003:erin":5})"));
  struct Case {
    const char* user;
    int op;  // 0 bind, 1 change status to active, 2 unbind
    int result;
    const char* bound;  // the server's record of the user afterwards
  } cases[] = {
      {"bob", 0, 0, R"("bob": "sleep")"},  // a bound user sleeps until changed
      {"bob", 1, 0, R"("bob": "active")"},
      {"bob", 2, 0, nullptr},
      {"carol", 0, 0, nullptr},                    // "already bound" counts as success
      {"dave", 2, 0, nullptr},                     // "not bound" counts as success
      {"erin", 1, (int)(0x82000000 | 5), nullptr},  // any other code maps to 0x82xxxxxx
  };
  for (const Case& c : cases) {
    int requestId = 0;
    Time login;
    ASSERT_EQ(Time::GetNetworkClock(&login), 0);
    int ret = c.op == 0   ? s->BindUser(onlineId(c.user), false, &results_, &requestId)
              : c.op == 1 ? s->ChangeUserStatus(onlineId(c.user), TEJ_QZ_PUSH_USER_STATUS_ACTIVE, &login, &results_, &requestId)
                          : s->UnbindUser(onlineId(c.user), &results_, &requestId);
    ASSERT_EQ(ret, 0) << c.user << " " << c.op;
    ASSERT_NE(requestId, 0);
    EXPECT_EQ(results_.wait(requestId), c.result) << c.user << " " << c.op;
    std::string bound = env_->control(R"({"cmd":"bound"})");
    if (c.bound != nullptr) {
      EXPECT_NE(bound.find(c.bound), std::string::npos) << bound;
    } else {
      EXPECT_EQ(bound.find(std::string("\"") + c.user + "\""), std::string::npos) << bound;
    }
  }
  // Delivered on the session thread (the system keeps 15 characters of a thread's name).
  EXPECT_EQ(results_.threads, (std::set<std::string>{std::string("TejQzPushSession").substr(0, 15)}));
  EXPECT_EQ(s->RegisteredCount(), 0);
  // Stopped: both threads have ended.
  s->Stop();
  EXPECT_EQ(host::threads::countLive("TejQzPushSession"), 0);
  EXPECT_EQ(host::threads::countLive("TejQzPushReceive"), 0);
}

TEST_F(PushSessionTest, EveryRequestFetchesAFreshTokenAndThirtyTwoBindsFitTheQueue) {
  Session* s = establish();
  const int fetchesAfterConnect = FakeManager::fetches.load();
  std::vector<int> ids;
  for (int n = 0; n < 32; ++n) {
    int requestId = 0;
    ASSERT_EQ(s->BindUser(onlineId(("user" + std::to_string(n)).c_str()), n == 5, &results_, &requestId), 0) << n;
    ids.push_back(requestId);
  }
  for (int id : ids) EXPECT_EQ(results_.wait(id), 0);
  std::string bound = env_->control(R"({"cmd":"bound"})");
  for (int n = 0; n < 32; ++n) EXPECT_NE(bound.find("\"user" + std::to_string(n) + "\""), std::string::npos) << n;
  // A token per bind, taken when the packet leaves: a token that expired in between is
  // replaced by the account manager's current one.
  EXPECT_EQ(FakeManager::fetches.load(), fetchesAfterConnect + 32);
  std::string seen = log();
  EXPECT_NE(seen.find("tok-user31-" + std::to_string(fetchesAfterConnect + 32)), std::string::npos);
  EXPECT_NE(seen.find(R"(\"onlineId\":\"user5\",\"guest\":true)"), std::string::npos);
  // An unbind carries no token.
  int requestId = 0;
  ASSERT_EQ(s->UnbindUser(onlineId("user0"), &results_, &requestId), 0);
  EXPECT_EQ(results_.wait(requestId), 0);
  EXPECT_EQ(FakeManager::fetches.load(), fetchesAfterConnect + 32);
}

TEST_F(PushSessionTest, ReceivedPacketsAreRoutedByKindInArrivalOrder) {
  Session* s = establish();
  int requestId = 0;
  ASSERT_EQ(s->BindUser(onlineId("alice"), false, &results_, &requestId), 0);
  ASSERT_EQ(results_.wait(requestId), 0);
  const char* notify = R"({"cmd":"notify","onlineId":"alice","dataType":"%s"})";
  auto notifyOf = [&](const char* type) {
    char buf[256];
    snprintf(buf, sizeof buf, notify, type);
    return ok(buf);
  };
  ASSERT_TRUE(notifyOf("qz:service:pushnotification:kickout"));
  ASSERT_TRUE(notifyOf("qz:service:pushnotification"));
  ASSERT_TRUE(notifyOf("qz:service:pushnotification:anything"));
  ASSERT_TRUE(notifyOf("qz:service:remoteDownload:new"));
  ASSERT_TRUE(ok(R"({"cmd":"send","text":""})"));
  ASSERT_TRUE(ok(R"({"cmd":"send","text":"not a packet"})"));
  ASSERT_TRUE(ok(R"({"cmd":"send","text":"{\"method\":2001,\"tranId\":\"zuk-900\",\"onlineId\":\"alice\",\"query\":\"get\"}"})"));
  ASSERT_TRUE(ok(R"({"cmd":"send","text":"{\"method\":2001,\"tranId\":\"zuk-901\",\"onlineId\":\"alice\"}"})"));
  // A response that matches no running request (late, or a second copy) is dropped.
  ASSERT_TRUE(ok(R"({"cmd":"send","text":"{\"method\":1001,\"tranId\":\"zuk-902\",\"returnCode\":0}"})"));
  ASSERT_TRUE(ok(R"({"cmd":"send","text":"{\"method\":2001,\"tranId\":\"zuk-903\",\"query\":\"result\"}"})"));
  ASSERT_TRUE(notifyOf("qz:service:last"));
  ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.packets.empty() && recorder_.packets.back() == "N:qz:service:last"; }));
  EXPECT_EQ(recorder_.packetsCopy(),
            (std::vector<std::string>{"N:qz:service:remoteDownload:new", "Q", "C", "N:qz:service:last"}));
  EXPECT_EQ(s->GetState(), Session::STATE_ESTABLISHED);  // a kickout changes nothing
  EXPECT_EQ(results_.count(), 1);

  // A packet without response is taken out once sent; its handler is never called.
  ASSERT_EQ(s->SendPacket(communicationPacket(0), Request::TYPE_REQUEST_NO_RESPONSE, false, &results_, nullptr, nullptr,
                          &requestId),
            0);
  ASSERT_TRUE(logHas(R"(\"method\":2001)"));
  ASSERT_TRUE(eventually([&] { return s->RegisteredCount() == 0; }));
  EXPECT_EQ(results_.count(), 1);
}

TEST_F(PushSessionTest, DiscoveryAndHandshakeFailuresEndTheSession) {
  struct Case {
    const char* members;
    int result;
    uint32_t retry;
  } cases[] = {
      {R"("baseUrlBody":"{\"other\":1}")", TEJ_QZ_PUSH_ERROR_NO_URL, 0},
      {R"("baseUrlBody":"{\"url\":\"http://wbz.np.platform.test\"}")", TEJ_QZ_PUSH_ERROR_UNTRUSTED_URL, 0},
      {R"("addrStatus":503,"addrBody":"{\"error\":{\"code\":1234,\"retryInterval\":30}}")", (int)(0x82000000 | 1234), 30},
      {R"("addrStatus":503,"addrBody":"{\"error\":{\"code\":1,\"retryInterval\":100000}}")", (int)(0x82000000 | 1), 100000},
      {R"("wsStatus":401)", 0, 0},  // refused handshake: the websocket's code
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(env_->restart());
    ASSERT_TRUE(env_->set(c.members)) << c.members;
    recorder_.events.clear();
    startSession();
    ASSERT_TRUE(waitFinal()) << c.members;
    EXPECT_EQ(session_->GetState(), Session::STATE_ERROR) << c.members;
    if (c.result != 0) {
      EXPECT_EQ(session_->GetFinalCode(), c.result) << c.members;
    } else {
      EXPECT_LT(session_->GetFinalCode(), 0) << c.members;
    }
    EXPECT_EQ(session_->GetRetryIntervalSec(), c.retry) << c.members;
    ASSERT_TRUE(recorder_.waitEvent(SessionEvents::EVENT_DISCONNECTED));
    EXPECT_EQ(recorder_.eventsCopy(), (std::vector<int>{SessionEvents::EVENT_CONNECTING, SessionEvents::EVENT_DISCONNECTED}));
    // Every post is refused once the session has ended.
    int requestId = 0;
    EXPECT_EQ(session_->BindUser(onlineId("bob"), false, &results_, &requestId), TEJ_QZ_PUSH_ERROR_IGNORED);
    EXPECT_EQ(requestId, 0);
    EXPECT_EQ(session_->Connect(), TEJ_QZ_PUSH_ERROR_IGNORED);
    EXPECT_EQ(session_->RegisteredCount(), 0);
    session_->Stop();
    Session::Destroy(session_);
    session_ = nullptr;
  }

  // Nobody signed in: no look-up at all.
  users_.names.clear();
  recorder_.events.clear();
  startSession();
  ASSERT_TRUE(waitFinal());
  EXPECT_EQ(session_->GetFinalCode(), TEJ_QZ_PUSH_ERROR_NO_USER);
  ASSERT_TRUE(recorder_.waitEvent(SessionEvents::EVENT_DISCONNECTED));
  EXPECT_EQ(recorder_.eventsCopy(), (std::vector<int>{SessionEvents::EVENT_CONNECTING, SessionEvents::EVENT_DISCONNECTED}));
}

TEST_F(PushSessionTest, PostsOutsideTheirStatesAreRefused) {
  Session* s = startSession(false);
  EXPECT_EQ(s->GetState(), Session::STATE_RUNNING);
  // Not established: the request is taken back and its handler never called.
  int requestId = 0;
  EXPECT_EQ(s->BindUser(onlineId("bob"), false, &results_, &requestId), TEJ_QZ_PUSH_ERROR_IGNORED);
  EXPECT_EQ(requestId, 0);
  IntrusivePtr<PushPacket> query = communicationPacket(TEJ_QZ_PUSH_QUERY_TYPE_GET);
  // A query request has its id written before its send command is refused.
  EXPECT_EQ(s->SendPacket(query, Request::TYPE_QUERY_REQUEST, false, &results_, nullptr, nullptr, &requestId),
            TEJ_QZ_PUSH_ERROR_IGNORED);
  EXPECT_NE(requestId, 0);
  EXPECT_EQ(s->RegisteredCount(), 0);
  // Stopped while it waits for its connect command: no event; the queue's abort code, or
  // the cancel code when the stop came before the thread's first wait.
  s->Stop();
  EXPECT_EQ(s->GetState(), Session::STATE_ERROR);
  const int code = s->GetFinalCode();
  EXPECT_TRUE(code == TEJ_QZ_LIB_ERROR_ABORTED || code == TEJ_QZ_PUSH_ERROR_CANCELED) << std::hex << code;
  EXPECT_TRUE(recorder_.eventsCopy().empty());
  EXPECT_EQ(results_.count(), 0);
  EXPECT_EQ(s->Connect(), TEJ_QZ_PUSH_ERROR_IGNORED);
}

TEST_F(PushSessionTest, StopAbortsALookUpThatIsNeverAnswered) {
  ASSERT_TRUE(env_->set(R"("hangLookups":true)"));
  startSession();
  ASSERT_TRUE(recorder_.waitEvent(SessionEvents::EVENT_CONNECTING));
  // Waits until the server holds the look-up.
  ASSERT_TRUE(logHas(R"("kind": "hang")"));
  session_->Stop();
  EXPECT_EQ(session_->GetState(), Session::STATE_ERROR);
  EXPECT_EQ(session_->GetFinalCode(), TEJ_QZ_PUSH_ERROR_CANCELED);
  EXPECT_EQ(recorder_.eventsCopy(), (std::vector<int>{SessionEvents::EVENT_CONNECTING, SessionEvents::EVENT_DISCONNECTED}));
}

TEST_F(PushSessionTest, ServerCloseFailsTheTransactionsInFlight) {
  Session* s = establish();
  ASSERT_TRUE(env_->set(R"("silent":true)"));
  int first = 0, second = 0;
  ASSERT_EQ(s->BindUser(onlineId("bob"), false, &results_, &first), 0);
  ASSERT_EQ(s->BindUser(onlineId("carol"), false, &results_, &second), 0);
  // Both packets have left before the server goes.
  ASSERT_TRUE(logHas("carol"));
  ASSERT_TRUE(ok(R"({"cmd":"close"})"));
  ASSERT_TRUE(waitFinal());
  const int code = s->GetFinalCode();
  EXPECT_LT(code, 0);
  EXPECT_EQ(s->GetState(), Session::STATE_ERROR);
  EXPECT_EQ(results_.wait(first), code);
  EXPECT_EQ(results_.wait(second), code);
  ASSERT_TRUE(recorder_.waitEvent(SessionEvents::EVENT_DISCONNECTED));
  EXPECT_EQ(s->RegisteredCount(), 0);
  Connection::BindUserInfo info{};
  EXPECT_FALSE(s->GetBindUserInfo(&info));  // went with the connection
}

TEST_F(PushSessionTest, UnansweredTransactionTimesOutAndKeepAlivePingsGoOnTheDrivenClock) {
  Session* s = establish();
  ASSERT_TRUE(env_->set(R"("silent":true)"));
  int requestId = 0;
  const uint64_t boundAt = host::clock::monotonicUs();  // the request's 60 s run from here at the earliest
  ASSERT_EQ(s->BindUser(onlineId("bob"), false, &results_, &requestId), 0);
  ASSERT_TRUE(logHas("bob"));
  {
    qztest::DrivenClock clock;
    // The keep-alive ping is due 30 s after the connection's first wait, well before the
    // request may time out. Two threads wait on the clock: the receiving one, up to the
    // next ping, and the timer thread, up to the request's time-out.
    const auto pinged = [&] { return log().find(R"("kind": "ping")") != std::string::npos; };
    EXPECT_TRUE(oxa::test::driveUntil(pinged, 1000000, 2, boundAt + 59000000));
    EXPECT_EQ(results_.count(), 0);
    EXPECT_TRUE(oxa::test::driveUntil([&] { return results_.count() > 0; }, 1000000, 2));
    EXPECT_EQ(results_.wait(requestId), TEJ_QZ_PUSH_ERROR_TIMEOUT);
  }
  // The answer that comes late finds no running request.
  ASSERT_TRUE(env_->set(R"("silent":false)"));
  int next = 0;
  ASSERT_EQ(s->BindUser(onlineId("carol"), false, &results_, &next), 0);
  EXPECT_EQ(results_.wait(next), 0);
  EXPECT_EQ(results_.count(), 2);
  EXPECT_EQ(s->GetState(), Session::STATE_ESTABLISHED);
}

// A server that stops reading while it floods the connection with pings: the receive
// thread answers them until it has no room to send. Every send has a deadline, so the
// connection fails (with the send time-out, or with the keep-alive's missing pong when
// the clock passed the ping interval first) and the session ends on its own (the control
// then connects again) instead of hanging in the send for ever.
TEST_F(PushSessionTest, AServerThatStopsReadingFailsTheConnectionAtTheSendDeadline) {
  Session* s = establish();
  ASSERT_TRUE(ok(R"({"cmd":"stall"})"));
  // The client has written pongs that the server leaves unread.
  const auto unread = [&] {
    const std::string answer = env_->control(R"({"cmd":"unread"})");
    const size_t at = answer.find("\"unread\": ");
    return at == std::string::npos ? 0L : std::strtol(answer.c_str() + at + 10, nullptr, 10);
  };
  ASSERT_TRUE(eventually([&] { return unread() > 2048; }));
  {
    qztest::DrivenClock clock;
    // The receiving thread waits on the clock until the connection fails: in the send
    // of a pong, or for the next ping.
    EXPECT_TRUE(oxa::test::driveUntil([&] { return Session::IsDisconnectedState(s->GetState()); }, 1000000));
  }
  ASSERT_TRUE(waitFinal());
  const int final = s->GetFinalCode();
  EXPECT_TRUE(final == TEJ_QZ_WS_ERROR_SEND_TIMEOUT || final == TEJ_QZ_WS_ERROR_PONG_TIMEOUT) << std::hex << final;
  ASSERT_TRUE(recorder_.waitEvent(SessionEvents::EVENT_DISCONNECTED));
}

TEST_F(PushSessionTest, StopGivesUpAListenerPostThatWaitsForTheStopper) {
  // A listener that posts, without a time limit, into a full queue that only the thread
  // calling Stop would drain (as the push control does): Stop must not wait forever.
  class Poster : public SessionEventHandler {
   public:
    Poster() : queue(tejQzPushMemoryGetAllocator()) {}
    void onSessionEvent(int, SessionEvents::Event) override {
      entered = true;
      int ret = queue.Enqueue(&payload, sizeof payload, 0, CurrentSessionPostHandle());
      std::lock_guard<std::mutex> lock(m);
      postResults.push_back(ret);
    }
    void onReceiveNotificationPacket(int, IntrusivePtr<PushPacket>) override {}
    void onReceiveCommunicationPacket(int, IntrusivePtr<PushPacket>) override {}
    void onReceiveQueryRequestPacket(int, IntrusivePtr<PushPacket>) override {}
    EventQueue queue;
    std::atomic<bool> entered{false};
    int payload = 7;
    std::mutex m;
    std::vector<int> postResults;
  } poster;
  ASSERT_EQ(poster.queue.Init("TestFullQueue", sizeof(int), 1), 0);
  ASSERT_EQ(poster.queue.Enqueue(&poster.payload, sizeof poster.payload, 0), 0);  // now full

  ContextSession* cs = nullptr;
  ASSERT_EQ(Session::Create(&users_, &cs), 0);
  session_ = static_cast<Session*>(cs);
  ASSERT_EQ(session_->Init(), 0);
  ASSERT_EQ(session_->RegisterHandler(&poster), 0);
  ASSERT_EQ(session_->Start(), 0);
  ASSERT_EQ(session_->Connect(), 0);  // EVENT_CONNECTING blocks in the poster
  ASSERT_TRUE(eventually([&] { return poster.entered.load(); }));
  session_->Stop();
  EXPECT_EQ(session_->GetState(), Session::STATE_ERROR);
  {
    std::lock_guard<std::mutex> lock(poster.m);
    ASSERT_FALSE(poster.postResults.empty());
    for (int r : poster.postResults) EXPECT_EQ(r, TEJ_QZ_PUSH_ERROR_CANCELED);
  }
  int out = 0;
  while (poster.queue.TryDequeue(&out, sizeof out) >= 0) {
  }
  poster.queue.Destroy();
}

TEST_F(PushSessionTest, AFailureJoinsAReceiveThreadBlockedOnTheFullCommandQueue) {
  Session* s = establish();
  ASSERT_NO_FATAL_FAILURE(holdSessionThread(s));
  // While the session thread is held: a bind, then wake-ups up to the queue's 64 commands.
  int failing = 0;
  ASSERT_EQ(s->BindUser(onlineId("bob"), false, &results_, &failing), 0);
  for (unsigned n = 1; n < SessionCmdQueue::kCapacity; ++n) s->Schedule();
  // The session thread takes the bind and waits in its token fetch; two packets come,
  // the first fills the freed slot, the second's post waits for room.
  const int fetches = FakeManager::fetches.load();
  FakeManager::block = true;
  recorder_.release();
  ASSERT_TRUE(eventually([&] { return FakeManager::fetches.load() > fetches; }));
  ASSERT_TRUE(ok(R"({"cmd":"notify","onlineId":"alice","dataType":"a:second"})"));
  ASSERT_TRUE(ok(R"({"cmd":"notify","onlineId":"alice","dataType":"a:third"})"));
  ASSERT_TRUE(eventually([&] { return s->GetQueuedPacketCount() == 2; }));
  // The fetch fails: the failed send ends the session on its own thread, which joins the
  // receive thread before it drains the queue, so the receive thread's post must give up.
  FakeManager::failCode = (int)0x80550006;
  FakeManager::block = false;
  ASSERT_TRUE(waitFinal());
  EXPECT_EQ(s->GetFinalCode(), (int)0x80550006);
  EXPECT_EQ(results_.wait(failing), (int)0x80550006);
  ASSERT_TRUE(recorder_.waitEvent(SessionEvents::EVENT_DISCONNECTED));
  EXPECT_EQ(s->GetQueuedPacketCount(), 0u);
  EXPECT_EQ(recorder_.packetsCopy(), (std::vector<std::string>{"N:a:first"}));
}

// While the session thread is busy, the receive thread queues one packet per free command
// and then waits for room: it stops reading, and every packet of a flood arrives, in order,
// once the session thread goes on.
TEST_F(PushSessionTest, AFloodWaitsForTheBusySessionThreadAndNoPacketIsLost) {
  Session* s = establish();
  ASSERT_NO_FATAL_FAILURE(holdSessionThread(s));
  constexpr int kFlood = 100;
  for (int n = 0; n < kFlood; ++n) {
    ASSERT_TRUE(ok(R"({"cmd":"notify","onlineId":"alice","dataType":"a:flood)" + std::to_string(n) + R"("})"));
  }
  // 64 packets with their commands, and the one whose post waits for room.
  const bool waiting = eventually([&] { return s->GetQueuedPacketCount() == SessionCmdQueue::kCapacity + 1; });
  recorder_.release();
  ASSERT_TRUE(waiting) << s->GetQueuedPacketCount();
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.packets.size() >= 1u + kFlood; }));
  std::vector<std::string> expected{"N:a:first"};
  for (int n = 0; n < kFlood; ++n) expected.push_back("N:a:flood" + std::to_string(n));
  EXPECT_EQ(recorder_.packetsCopy(), expected);
  EXPECT_EQ(s->GetQueuedPacketCount(), 0u);
  EXPECT_EQ(s->GetState(), Session::STATE_ESTABLISHED);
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
      u.qzId.onlineId = onlineId(name.c_str()).Get();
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
  pushtest::CtlInstanceGuard destroy;
  ASSERT_EQ(ctl->RegisterHandler(&listener), 0);
  ctl->UpdateUserStatus();
  ASSERT_EQ(ctl->Start(), 0);
  auto bound = [&] { return env_->control(R"({"cmd":"bound"})"); };
  auto holds = [&](const std::string& text) { return bound().find(text) != std::string::npos; };
  ASSERT_TRUE(qztest::eventually([&] { return holds(R"("alice": "active")") && holds(R"("bob": "sleep")"); }))
      << bound() << "\n" << log();
  // The control binds the users before it marks the session established.
  EXPECT_TRUE(qztest::eventually([&] { return ctl->GetState() == Ctl::STATE_ESTABLISHED; })) << ctl->GetState();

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
  pushtest::CtlInstanceGuard destroy;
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
  // The control binds the users before it marks the session established.
  EXPECT_TRUE(qztest::eventually([&] { return ctl->GetState() == Ctl::STATE_ESTABLISHED; })) << ctl->GetState();
  // All of them sign out: each is unbound.
  ServerUsers::set({});
  ctl->UpdateUserStatus();
  ASSERT_TRUE(qztest::eventually([&] { return env_->control(R"({"cmd":"bound"})") == R"({"bound": {}})"; }))
      << env_->control(R"({"cmd":"bound"})");
  EXPECT_EQ(ctl->GetState(), Ctl::STATE_ESTABLISHED);
  ctl->Stop();
}
