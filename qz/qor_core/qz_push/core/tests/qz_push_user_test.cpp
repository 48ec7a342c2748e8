// Per-user push state: which transaction each pair of statuses calls for, results,
// retry timing and the end of a session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/keystore.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "platform/registry.h"
#include "qz_push/user_context.h"
#include "settings_writer/settings_writer.h"

namespace tej::qz::push {
namespace {

using US = UserContext::UserStatus;

struct FakeSession : UserSession {
  int BindUser(const QzOnlineId&, bool guest, Request::ResultHandler*, int* id) override {
    calls.push_back(guest ? "bind guest" : "bind");
    return send(id);
  }
  int ChangeUserStatus(const QzOnlineId&, TejQzPushUserStatus status, const Time* loginTime,
                       Request::ResultHandler*, int* id) override {
    calls.push_back(std::string(status == TEJ_QZ_PUSH_USER_STATUS_ACTIVE ? "active" : "sleep") +
                    (loginTime != nullptr ? " login" : ""));
    return send(id);
  }
  int UnbindUser(const QzOnlineId&, Request::ResultHandler*, int* id) override {
    calls.push_back("unbind");
    return send(id);
  }
  int send(int* id) {
    if (result < 0) return result;
    *id = ++lastId;
    return 0;
  }
  std::vector<std::string> calls;
  int result = 0;
  int lastId = 0;
};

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

QzOnlineId onlineId() {
  QzOnlineId id;
  id.SetQzOnlineIdStr("pushuser1");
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
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), nullptr, &remove), 0);
    EXPECT_EQ(remove, c.remove);
    if (c.call == nullptr) {
      EXPECT_TRUE(session.calls.empty());
      EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
      continue;
    }
    ASSERT_EQ(session.calls, std::vector<std::string>{c.call});
    // In flight: nothing more is sent until the result.
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), nullptr, &remove), 0);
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
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), nullptr, &remove), 0);
    if (ctx.GetRequestId() != 0) ctx.ProcessRequestResult(ctx.GetRequestId(), 0, 0);
  }
  EXPECT_EQ(session.calls, (std::vector<std::string>{"bind guest", "active login"}));
  EXPECT_EQ(presence.changes, std::vector<int>{TEJ_QZ_PUSH_USER_PRESENCE_ONLINE});
  // Background, then sign-out: changed to sleep (presence offline), then unbound.
  ASSERT_EQ(ctx.UpdateUserStatus(4), 0);
  EXPECT_EQ(ctx.GetLoginTime().GetTick(), 0u);
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), nullptr, &remove), 0);
  ctx.ProcessRequestResult(ctx.GetRequestId(), 0, 0);
  ASSERT_EQ(ctx.UpdateUserStatusSignout(), 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), nullptr, &remove), 0);
  ctx.ProcessRequestResult(ctx.GetRequestId(), 0, 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), nullptr, &remove), 0);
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
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, start, nullptr, &remove), 0);
    Time sent = now();
    ASSERT_EQ(ctx.ProcessRequestResult(session.lastId, (int)0x8055a012, c.interval), 0);
    EXPECT_EQ(ctx.GetRetryTime(), c.delayUs);
    EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
    // Until the delay after the failed start has passed, nothing is sent.
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, sent, nullptr, &remove), 0);
    EXPECT_EQ(session.calls.size(), 1u);
    Time due;
    EXPECT_GT(ctx.GetRemainForRetry(sent, &due), 0u);
    EXPECT_EQ(ctx.GetRemainForRetry(sent, nullptr) % 1000000u, 0u);  // whole seconds
    EXPECT_FALSE(ctx.CheckRetry(sent));
    EXPECT_TRUE(ctx.CheckRetry(due));
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, due, nullptr, &remove), 0);
    EXPECT_EQ(session.calls.size(), 2u);
    // A send that fails records nothing.
    ctx.ProcessRequestResult(session.lastId, (int)0x8055a012, c.interval);
    session.result = (int)0x8055a004;
    Time later(due.GetTick() + c.delayUs);
    EXPECT_EQ(ctx.UpdateSessionStatus(&session, later, nullptr, &remove), (int)0x8055a004);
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
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), nullptr, &remove), 0);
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
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), nullptr, &remove), 0);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"sleep", "bind"}));
}

}  // namespace
}  // namespace tej::qz::push
