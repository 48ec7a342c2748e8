// Per-user push state: which transaction each pair of statuses calls for, results,
// retry timing and the end of a session.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/keystore.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "platform/registry.h"
#include "../../../../libsrc/qz_common/qzext/tests/qz_test_support.h"
#include "qz_push/context.h"
#include "qz_push/user_context.h"
#include "settings_writer/settings_writer.h"

namespace tej::qz::push {
namespace {

using US = UserContext::UserStatus;

struct FakeSession : ContextSession {
  int Connect(SessionEventHandler*) override { return connectResult; }
  void Stop() override { calls.push_back("stop"); }
  int GetSessionId() override { return 4; }
  uint32_t GetRetryIntervalSec() override { return 25; }
  bool GetBindUserInfo(Connection::BindUserInfo* out) override {
    if (!hasInfo) return false;
    *out = info;
    return true;
  }
  int connectResult = 0;
  bool hasInfo = false;
  Connection::BindUserInfo info{};
  static std::string id_text(const QzOnlineId& who) { return std::string(who.Get().data, strnlen(who.Get().data, 16)); }
  int BindUser(const QzOnlineId& who, bool guest, Request::ResultHandler*, int* id) override {
    calls.push_back(guest ? "bind guest" : "bind");
    bound.push_back(id_text(who));
    return send(id);
  }
  int ChangeUserStatus(const QzOnlineId&, TejQzPushUserStatus status, const Time* loginTime,
                       Request::ResultHandler*, int* id) override {
    calls.push_back(std::string(status == TEJ_QZ_PUSH_USER_STATUS_ACTIVE ? "active" : "sleep") +
                    (loginTime != nullptr ? " login" : ""));
    return send(id);
  }
  int UnbindUser(const QzOnlineId& who, Request::ResultHandler* handler, int* id) override {
    calls.push_back(std::string("unbind") + (handler == nullptr ? " " + std::string(who.Get().data) : ""));
    return send(id);
  }
  int SendPacket(const IntrusivePtr<PushPacket>&, Request::Type type, bool withToken, Request::ResultHandler* handler,
                 TejQzPushQueryResultCallback callback, void*, int* id) override {
    calls.push_back("packet " + std::to_string(type) + (withToken ? " token" : "") + (handler ? " handler" : "") +
                    (callback ? " callback" : ""));
    if (result < 0) return result;
    if (id != nullptr) *id = ++lastId;
    return 0;
  }
  int send(int* id) {
    if (result < 0) return result;
    *id = ++lastId;
    return 0;
  }
  std::vector<std::string> calls;
  std::vector<std::string> bound;
  int result = 0;
  int lastId = 0;
};

// The control's result listener; the results are fed back by hand.
struct NoResults : Request::ResultHandler {
  void onRequestResult(int, Request::Type, int, IntrusivePtr<PushPacket>, TejQzPushQueryResultCallback, void*) override {}
} g_results;

struct Presence : UserContext::PresenceHandler {
  void onPresenceChanged(const QzOnlineId&, TejQzPushUserPresence p) override { changes.push_back(p); }
  std::vector<int> changes;
};

// A host root of this process with the default settings, which set the network clock.
class PushUserContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new host::TempRoot(false);
    std::vector<uint8_t> out;
    std::string error;
    ok_ = oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), {}) &&
          oxa::settings::build(oxa::settings::defaultSettings(), oxa::settings::Options(),
                               oxa::settings::defaultKeys(), out, &error) &&
          oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), out) && tejRegMgrModuleStart() >= 0;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_); }
  static host::TempRoot* root_;
  static bool ok_;
};
host::TempRoot* PushUserContextTest::root_ = nullptr;
bool PushUserContextTest::ok_ = false;

QzOnlineId onlineId(const char* text = "pushuser1") {
  QzOnlineId id;
  id.SetQzOnlineIdStr(text);
  return id;
}

Time now() {
  Time t;
  EXPECT_EQ(Time::GetNetworkClock(&t), 0);
  return t;
}

TEST_F(PushUserContextTest, NextTransactionForEachPairOfStatuses) {
  struct Case {
    int signin;  // the account manager's active sign-in state, 0: none received
    US session;
    const char* call;  // nullptr: no transaction
    bool remove;
    US afterSuccess;
  };
  const Case cases[] = {
      {3, US::STATUS_NONE, "bind", false, US::STATUS_SLEEP},
      {3, US::STATUS_OFFLINE, "bind", false, US::STATUS_SLEEP},
      {3, US::STATUS_SLEEP, "active login", false, US::STATUS_ACTIVE},
      {3, US::STATUS_ACTIVE, nullptr, false, US::STATUS_ACTIVE},
      {4, US::STATUS_NONE, "bind", false, US::STATUS_SLEEP},
      {4, US::STATUS_ACTIVE, "sleep", false, US::STATUS_SLEEP},
      {4, US::STATUS_SLEEP, nullptr, false, US::STATUS_SLEEP},
      {2, US::STATUS_ACTIVE, "unbind", false, US::STATUS_OFFLINE},
      {1, US::STATUS_SLEEP, "unbind", false, US::STATUS_OFFLINE},
      {0, US::STATUS_SLEEP, "unbind", false, US::STATUS_OFFLINE},
      {2, US::STATUS_NONE, nullptr, true, US::STATUS_NONE},
      {0, US::STATUS_OFFLINE, nullptr, true, US::STATUS_OFFLINE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signin << "/" << c.session);
    FakeSession session;
    UserContext ctx(onlineId(), 1, false, nullptr);
    ASSERT_EQ(ctx.UpdateUserStatus(c.signin), 0);
    ctx.SetInitialSessionStatus(c.session);
    bool remove = false;
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
    EXPECT_EQ(remove, c.remove);
    if (c.call == nullptr) {
      EXPECT_TRUE(session.calls.empty());
      EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
      continue;
    }
    ASSERT_EQ(session.calls, std::vector<std::string>{c.call});
    // In flight: nothing more is sent until the result.
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
    EXPECT_EQ(session.calls.size(), 1u);
    EXPECT_EQ(ctx.ProcessRequestResult(ctx.GetRequestId() + 1, 0, 0), 0);  // someone else's
    EXPECT_EQ(ctx.GetRequestId(), session.lastId);
    EXPECT_EQ(ctx.ProcessRequestResult(session.lastId, 0, 0), 0);
    EXPECT_EQ(ctx.GetSessionStatus(), c.afterSuccess);
    EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
  }
}

TEST_F(PushUserContextTest, ActiveUserIsBoundThenChangedAndReportsPresence) {
  FakeSession session;
  Presence presence;
  UserContext ctx(onlineId(), 1, true, &presence);
  ASSERT_EQ(ctx.UpdateUserStatus(3), 0);
  EXPECT_NE(ctx.GetLoginTime().GetTick(), 0u);
  bool remove = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
    if (ctx.GetRequestId() != 0) ctx.ProcessRequestResult(ctx.GetRequestId(), 0, 0);
  }
  EXPECT_EQ(session.calls, (std::vector<std::string>{"bind guest", "active login"}));
  EXPECT_EQ(presence.changes, std::vector<int>{TEJ_QZ_PUSH_USER_PRESENCE_ONLINE});
  // Background, then sign-out: changed to sleep (presence offline), then unbound.
  ASSERT_EQ(ctx.UpdateUserStatus(4), 0);
  EXPECT_EQ(ctx.GetLoginTime().GetTick(), 0u);
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
  ctx.ProcessRequestResult(ctx.GetRequestId(), 0, 0);
  ASSERT_EQ(ctx.UpdateUserStatusSignout(), 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
  ctx.ProcessRequestResult(ctx.GetRequestId(), 0, 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
  EXPECT_TRUE(remove);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"bind guest", "active login", "sleep", "unbind"}));
  EXPECT_EQ(presence.changes,
            (std::vector<int>{TEJ_QZ_PUSH_USER_PRESENCE_ONLINE, TEJ_QZ_PUSH_USER_PRESENCE_OFFLINE}));
}

TEST_F(PushUserContextTest, FailedTransactionWaitsItsRetryDelay) {
  struct Case {
    unsigned interval;
    uint64_t delayUs;
  } const cases[] = {{0, 60000000}, {5, 5000000}, {4294, 4294000000u}, {5000, 4294000000u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    FakeSession session;
    UserContext ctx(onlineId(), 1, false, nullptr);
    ASSERT_EQ(ctx.UpdateUserStatus(4), 0);
    bool remove = false;
    Time start = now();
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, start, &g_results, &remove), 0);
    Time sent = now();
    ASSERT_EQ(ctx.ProcessRequestResult(session.lastId, (int)0x8055a012, c.interval), 0);
    EXPECT_EQ(ctx.GetRetryTime(), c.delayUs);
    EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
    // Until the delay after the failed start has passed, nothing is sent.
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, sent, &g_results, &remove), 0);
    EXPECT_EQ(session.calls.size(), 1u);
    Time due;
    EXPECT_GT(ctx.GetRemainForRetry(sent, &due), 0u);
    EXPECT_EQ(ctx.GetRemainForRetry(sent, nullptr) % 1000000u, 0u);  // whole seconds
    EXPECT_FALSE(ctx.CheckRetry(sent));
    EXPECT_TRUE(ctx.CheckRetry(due));
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, due, &g_results, &remove), 0);
    EXPECT_EQ(session.calls.size(), 2u);
    // A send that fails records nothing.
    ctx.ProcessRequestResult(session.lastId, (int)0x8055a012, c.interval);
    session.result = (int)0x8055a004;
    Time later(due.GetTick() + c.delayUs);
    EXPECT_EQ(ctx.UpdateSessionStatus(&session, later, &g_results, &remove), (int)0x8055a004);
    EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
  }
}

TEST_F(PushUserContextTest, EndOfSessionForgetsTheServerSide) {
  FakeSession session;
  Presence presence;
  UserContext ctx(onlineId(), 1, false, &presence);
  ASSERT_EQ(ctx.UpdateUserStatus(3), 0);
  ctx.SetInitialSessionStatus(US::STATUS_ACTIVE);
  ASSERT_EQ(ctx.UpdateUserStatus(4), 0);
  bool remove = false;
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
  ASSERT_NE(ctx.GetRequestId(), 0);
  ctx.Finalize((int)0x8055a011);
  EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
  EXPECT_EQ(ctx.GetSessionStatus(), US::STATUS_NONE);
  EXPECT_EQ(ctx.GetUserStatus(), US::STATUS_SLEEP);
  EXPECT_EQ(presence.changes,
            (std::vector<int>{TEJ_QZ_PUSH_USER_PRESENCE_ONLINE, TEJ_QZ_PUSH_USER_PRESENCE_OFFLINE}));
  // The result of the dropped transaction changes nothing; the next session binds again.
  ctx.ProcessRequestResult(session.lastId, 0, 0);
  EXPECT_EQ(ctx.GetSessionStatus(), US::STATUS_NONE);
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"sleep", "bind"}));
}


// The account manager's users and a session, for the context's passes.
class ContextEnv : public ContextPlatform {
 public:
  ContextEnv() { EXPECT_EQ(callouts.Init("TejQzPushCallout", 0, 0x4000, 0), 0); }
  ~ContextEnv() override { callouts.Destroy(); }
  TejQzAllocator* GetAllocator() override { return &alloc.record; }
  CalloutContext* GetCalloutContext() override { return &callouts; }
  int CreateSession(ContextSession** out) override {
    *out = &session;
    return 0;
  }
  void DeleteSession(ContextSession*) override {}
  int GetSignedInUsers(ContextUserInfo* out, int max) override {
    int n = 0;
    for (auto& u : users) {
      if (n == max) break;
      out[n++] = u;
    }
    return n;
  }
  int OnlineIdToUserId(const TejQzOnlineId& id, int* userId) override {
    for (auto& [text, uid] : known) {
      if (onlineId(text.c_str()) == id) {
        *userId = uid;
        return 0;
      }
    }
    return (int)0x80559e2a;
  }
  bool IsGuestUser(int) override { return false; }
  void signIn(const char* text, int userId, int state) {
    ContextUserInfo u{};
    u.onlineId = onlineId(text).Get();
    u.userId = userId;
    u.activeSigninState = state;
    users.push_back(u);
    known.emplace_back(text, userId);
  }

  qztest::CountingAllocator alloc;
  CalloutContext callouts;
  FakeSession session;
  std::vector<ContextUserInfo> users;
  std::vector<std::pair<std::string, int>> known;
};

TEST_F(PushUserContextTest, ContextReconcilesTheServersListsWithTheSignedInUsers) {
  qztest::DrivenClock clock;
  ContextEnv env;
  env.signIn("active1", 1, 3);
  env.signIn("back2", 2, 4);
  env.signIn("active3", 3, 3);
  env.known.emplace_back("notsigned4", 4);  // local, not signed in
  env.session.hasInfo = true;
  env.session.info.activeCount = 2;
  env.session.info.active[0] = onlineId("active1").Get();
  env.session.info.active[1] = onlineId("stranger").Get();
  env.session.info.sleepCount = 1;
  env.session.info.sleep[0] = onlineId("notsigned4").Get();
  Presence presence;
  {
    Context ctx(nullptr, &env, &presence, &g_results);
    ASSERT_EQ(ctx.Init(), 0);
    EXPECT_EQ(ctx.GetSessionId(), 0);
    EXPECT_EQ(ctx.GetRetryIntervalSec(), 0u);
    ASSERT_EQ(ctx.ConnectSession(), 0);
    EXPECT_EQ(ctx.GetSessionId(), 4);
    ASSERT_EQ(ctx.UpdateUserContextStatus(), 0);
    ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
    EXPECT_TRUE(ctx.IsSessionEstablished());
    EXPECT_EQ(env.session.calls, (std::vector<std::string>{"unbind stranger", "bind", "bind", "unbind"}));
    EXPECT_EQ(env.session.bound, (std::vector<std::string>{"back2", "active3"}));
    EXPECT_EQ(presence.changes, std::vector<int>{TEJ_QZ_PUSH_USER_PRESENCE_ONLINE});
    // Every transaction succeeds: the active user is changed to active, the stranger's
    // local twin is removed.
    for (int id = 1; id <= 4; ++id) ASSERT_EQ(ctx.ProcessRequestResult(id, 0, 0), 0);
    env.session.calls.clear();
    ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
    EXPECT_EQ(env.session.calls, (std::vector<std::string>{"active login"}));
    int index = 0;
    EXPECT_EQ(ctx.FindUserContext(onlineId("notsigned4"), &index), nullptr);
    EXPECT_EQ(index, -1);
    // After a disconnection every signed-in user is bound again on the next session.
    uint32_t interval = 0;
    ASSERT_EQ(ctx.DisconnectSession(&interval), 0);
    EXPECT_EQ(interval, 25u);
    EXPECT_EQ(ctx.GetSessionId(), 0);
    env.session.hasInfo = false;
    env.session.calls.clear();
    env.session.bound.clear();
    ASSERT_EQ(ctx.ConnectSession(), 0);
    ASSERT_EQ(ctx.UpdateUserContextStatus(), 0);
    ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
    EXPECT_EQ(env.session.bound, (std::vector<std::string>{"active1", "back2", "active3"}));
    ctx.Finalize((int)0x8055a015);
  }
  EXPECT_EQ(env.alloc.live.load(), 0);
}

TEST_F(PushUserContextTest, ContextBindsThirtyTwoUsersAndRefusesAThirtyThird) {
  qztest::DrivenClock clock;
  ContextEnv env;
  for (int i = 0; i < Context::kMaxUsers; ++i) env.signIn(("user" + std::to_string(i)).c_str(), 100 + i, 4);
  Context ctx(nullptr, &env, nullptr, &g_results);
  ASSERT_EQ(ctx.Init(), 0);
  ASSERT_EQ(ctx.ConnectSession(), 0);
  ASSERT_EQ(ctx.UpdateUserContextStatus(), 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
  EXPECT_EQ(env.session.bound.size(), (size_t)Context::kMaxUsers);
  EXPECT_EQ(ctx.AddUserContext(999, onlineId("onetoomany")), TEJ_QZ_PUSH_CONTEXT_ERROR_TABLE_FULL);
  // Signed out all at once: each is unbound, then removed.
  for (int id = 1; id <= Context::kMaxUsers; ++id) ctx.ProcessRequestResult(id, 0, 0);
  env.users.clear();
  env.session.calls.clear();
  ASSERT_EQ(ctx.UpdateUserContextStatus(), 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
  EXPECT_EQ(env.session.calls.size(), (size_t)Context::kMaxUsers);
  for (int id = Context::kMaxUsers + 1; id <= 2 * Context::kMaxUsers; ++id) ctx.ProcessRequestResult(id, 0, 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
  EXPECT_EQ(ctx.AddUserContext(999, onlineId("room")), 0);
}

}  // namespace
}  // namespace tej::qz::push
