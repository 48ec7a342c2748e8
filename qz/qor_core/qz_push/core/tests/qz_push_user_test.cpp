// Per-user push state: which transaction each pair of statuses calls for, results,
// retry timing and the end of a session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/keystore.h"
#include "host/path.h"
#include "host/temp_root.h"
#include "platform/registry.h"
#include "qz_test_support.h"
#include "qz_push/context.h"
#include "qz_push/user_context.h"
#include "netns.h"
#include "net/net.h"
#include "net/netctl.h"
#include "push_test_support.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_push/core_platform.h"
#include "qz_push/ctl.h"
#include "settings_writer/settings_writer.h"

// Tests the push code in growing layers: a lone UserContext, the Context that keeps a table of
// them, the UserRequest registry, and finally the Ctl with its own thread. A recorded session
// stands in for the server connection: it writes down each transaction as a short text and hands
// out request ids 1, 2, 3 and so on. Results do not come back by themselves, so a test feeds them
// in by id, and nearly all expectations rest on knowing which id belongs to which transaction. The
// usual order is to report the sign-in states, run a status pass, return the result and run the
// next pass. The last two tests swap the fake platform for CorePlatform, with the account
// manager's callback manager and the connection controller behind it.
static const bool kPushEnv = pushtest::usePushEnv();

namespace tej::qz::push {
namespace {

using US = UserContext::UserStatus;

// Called by the context under its mutex; the record is also read by the test's thread.
struct FakeSession : ContextSession {
  // Drops the event handler, so no session event ever arises here; a test that needs one calls the
  // control's onSessionEvent itself.
  int Connect(SessionEventHandler*) override { return connectResult; }
  void Stop() override { calls.push_back("stop"); }
  // The same id must be given to onSessionEvent when the control test reports the session as
  // established.
  int GetSessionId() override { return 4; }
  // Differs from the 0 that a context without a session reports, so the value returned by
  // DisconnectSession can be told to come from the session.
  uint32_t GetRetryIntervalSec() override { return 25; }
  // With hasInfo left false the session offers no server-side user lists, and the signed-in users
  // are then bound from scratch.
  bool GetBindUserInfo(Connection::BindUserInfo* out) override {
    if (!hasInfo) return false;
    *out = info;
    return true;
  }
  int connectResult = 0;
  bool hasInfo = false;
  Connection::BindUserInfo info{};
  // The length is capped at 16 because an id that fills its data field has no terminator within
  // it.
  static std::string id_text(const QzOnlineId& who) { return std::string(who.Get().data, strnlen(who.Get().data, 16)); }
  // Notes the user in a separate list, so a test can compare the sequence of calls and the order
  // of the users independently. The call is recorded before the result is looked at, so a send
  // that fails still appears.
  int BindUser(const QzOnlineId& who, bool guest, Request::ResultHandler*, int* id) override {
    record(guest ? "bind guest" : "bind");
    bound.push_back(id_text(who));
    return send(id);
  }
  // The text gains " login" when a login time is passed, which is how the tests see that going
  // active carries one and going to sleep does not. Any status other than ACTIVE is written as
  // "sleep".
  int ChangeUserStatus(const QzOnlineId&, TejQzPushUserStatus status, const Time* loginTime,
                       Request::ResultHandler*, int* id) override {
    record(std::string(status == TEJ_QZ_PUSH_USER_STATUS_ACTIVE ? "active" : "sleep") +
           (loginTime != nullptr ? " login" : ""));
    return send(id);
  }
  // The user's id is added to the text when there is no result handler. That is the case for a
  // user on the server's list whom this machine does not know: "unbind stranger" against a plain
  // "unbind".
  int UnbindUser(const QzOnlineId& who, Request::ResultHandler* handler, int* id) override {
    record(std::string("unbind") + (handler == nullptr ? " " + std::string(who.Get().data) : ""));
    return send(id);
  }
  // Spells out which optional arguments arrived, for example "packet 2 handler callback id" for
  // type 2 without a token. Unlike send(), it accepts a null id and then uses up no number, so
  // packets sent without an id leave the numbering of the status transactions alone.
  int SendPacket(const IntrusivePtr<PushPacket>&, Request::Type type, bool withToken, Request::ResultHandler* handler,
                 TejQzPushQueryResultCallback callback, void*, int* id) override {
    record("packet " + std::to_string(type) + (withToken ? " token" : "") + (handler ? " handler" : "") +
           (callback ? " callback" : "") + (id ? " id" : ""));
    if (result < 0) return result;
    if (id != nullptr) *id = ++lastId;
    return 0;
  }
  void record(const std::string& call) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(call);
  }
  // Swaps the list out under the lock, so the next check starts from an empty record.
  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> c;
    c.swap(calls);
    return c;
  }
  std::mutex mu;
  // Counts up before storing, so the first id is 1 and 0, the invalid request id, is not given
  // out. A failing send leaves both the counter and the caller's id untouched.
  int send(int* id) {
    if (result < 0) return result;
    *id = ++lastId;
    return 0;
  }
  std::vector<std::string> calls;
  std::vector<std::string> bound;
  int result = 0;
  // Atomic because the control test polls it from its own thread while the control's thread is
  // sending.
  std::atomic<int> lastId{0};
};

// The control's result listener; the results are fed back by hand.
struct NoResults : Request::ResultHandler {
  void onRequestResult(int, Request::Type, int, IntrusivePtr<PushPacket>, TejQzPushQueryResultCallback, void*) override {}
} g_results;

struct Presence : UserContext::PresenceHandler {
  // Collects without a lock, which suits the tests that drive a context from their own thread; the
  // control test has its own callback with a mutex.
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
    // The chain stops at the first step that fails and leaves ok_ false. The registry module is
    // started last because the settings file must already be at its mapped path by then.
    ok_ = oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), {}) &&
          oxa::settings::build(oxa::settings::defaultSettings(), oxa::settings::Options(),
                               oxa::settings::defaultKeys(), out, &error) &&
          oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), out) && tejRegMgrModuleStart() >= 0;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // Fails each test of the suite up front when the shared root could not be prepared, since the
  // suite set-up itself only stores the outcome.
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

// Uses EXPECT because a fatal ASSERT returns without a value and so cannot stand in a function
// that returns one.
Time now() {
  Time t;
  EXPECT_EQ(Time::GetNetworkClock(&t), 0);
  return t;
}

// A broken invariant of a user request ends the process through the common library's
// assertion line (printed on standard output, sent to the death test's stderr here).
TEST(PushUserContextDeathTest, PresenceRequestWithoutARequestEndsThroughTheCommonAssertion) {
  // Flushing before the redirection keeps text already buffered for standard output out of the
  // stream that the death test matches. The pattern is searched for within the output, so it may
  // stop after the first part of the asserted condition.
  EXPECT_DEATH(
      {
        std::fflush(stdout);
        dup2(2, 1);
        UserContext ctx(onlineId(), 1, false, nullptr);
        bool started = false;
        ctx.StartPresenceOnlineRequest(IntrusivePtr<UserRequest>(), &started);
      },
      "Assertion in StartPresenceOnlineRequest\\(user_context\\.cpp:[0-9]+\\): ASSERT\\(req && ");
}

TEST_F(PushUserContextTest, NextTransactionForEachPairOfStatuses) {
  struct Case {
    int signin;  // the account manager's active sign-in state, 0: none received
    US session;
    const char* call;  // nullptr: no transaction
    // True where the context has nothing left to do: the user is not signed in here and the
    // session status is NONE or OFFLINE, so its owner may drop it.
    bool remove;
    // Compared only for rows that send something; the loop moves on before this check when call is
    // null.
    US afterSuccess;
  };
  // Sign-in state 3 asks for ACTIVE, 4 for SLEEP, and 0, 1 and 2 count as signed out. One pass
  // moves one step: from NONE with state 3 it binds, which leads to SLEEP, and the row {3, SLEEP}
  // then shows the change to ACTIVE as a transaction of its own.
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
  // A new session and context for each row make the request ids start again at 1 and keep one
  // row's transaction from blocking the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signin << "/" << c.session);
    FakeSession session;
    UserContext ctx(onlineId(), 1, false, nullptr);
    ASSERT_EQ(ctx.UpdateUserStatus(c.signin), 0);
    // Plants the server-side status directly, so a row can start from ACTIVE without first running
    // a bind and a change.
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
    // The result under a foreign id was accepted without an error but ignored: the transaction is
    // still in flight and waits for its own id.
    EXPECT_EQ(ctx.GetRequestId(), session.lastId.load());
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
  // State 3 stamps the login time that the later "active login" call carries; state 4 further down
  // resets it to tick 0, which means unset.
  EXPECT_NE(ctx.GetLoginTime().GetTick(), 0u);
  bool remove = false;
  // The first pass binds, the second changes to active, and the third finds both sides equal and
  // sends nothing. The request id is then 0, so no result is fed in that round.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
    if (ctx.GetRequestId() != 0) ctx.ProcessRequestResult(ctx.GetRequestId(), 0, 0);
  }
  EXPECT_EQ(session.calls, (std::vector<std::string>{"bind guest", "active login"}));
  // One entry although two transactions succeeded: the bind leaves the user asleep, and only
  // reaching ACTIVE counts as online.
  EXPECT_EQ(presence.changes, std::vector<int>{TEJ_QZ_PUSH_USER_PRESENCE_ONLINE});
  // Background, then sign-out: changed to sleep (presence offline), then unbound.
  ASSERT_EQ(ctx.UpdateUserStatus(4), 0);
  EXPECT_EQ(ctx.GetLoginTime().GetTick(), 0u);
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
  ctx.ProcessRequestResult(ctx.GetRequestId(), 0, 0);
  // The session status is SLEEP by now, so the sign-out calls for an unbind. Its success gives
  // OFFLINE, and the pass after that has nothing to send and asks for removal instead.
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
    // The server's interval is in seconds and the delay in microseconds. Zero falls back to 60 s,
    // and 5 gives 5000000. The largest interval used is 4294 s, since 4294000000 still fits in 32
    // bits while 4295000000 does not, so 5000 is cut down to 4294.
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
    // Taken after the pass, so it is at or after the start of the transaction but far short of the
    // smallest delay, 5 s.
    Time sent = now();
    // The result is an error, so the transaction ends but its start time stays and the given
    // interval sets the wait.
    ASSERT_EQ(ctx.ProcessRequestResult(session.lastId, (int)0x8055a012, c.interval), 0);
    EXPECT_EQ(ctx.GetRetryTime(), c.delayUs);
    EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
    // Until the delay after the failed start has passed, nothing is sent.
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, sent, &g_results, &remove), 0);
    EXPECT_EQ(session.calls.size(), 1u);
    Time due;
    // Besides returning the time left, this fills in the moment at which the retry becomes due.
    // The out parameter may be null, as the next line shows.
    EXPECT_GT(ctx.GetRemainForRetry(sent, &due), 0u);
    EXPECT_EQ(ctx.GetRemainForRetry(sent, nullptr) % 1000000u, 0u);  // whole seconds
    EXPECT_FALSE(ctx.CheckRetry(sent));
    EXPECT_TRUE(ctx.CheckRetry(due));
    // The time is an argument of the pass, so the test jumps ahead to the due time instead of
    // sleeping through the delay.
    ASSERT_EQ(ctx.UpdateSessionStatus(&session, due, &g_results, &remove), 0);
    EXPECT_EQ(session.calls.size(), 2u);
    // A send that fails records nothing.
    ctx.ProcessRequestResult(session.lastId, (int)0x8055a012, c.interval);
    session.result = (int)0x8055a004;
    // The second transaction started at due, so its delay ends at due plus the same amount. Both
    // are microsecond ticks, which is why they can simply be added.
    Time later(due.GetTick() + c.delayUs);
    // With the wait over, the pass reaches the session again and hands its send error to the
    // caller. No request id is stored, so the context does not wait for a result that cannot come.
    EXPECT_EQ(ctx.UpdateSessionStatus(&session, later, &g_results, &remove), (int)0x8055a004);
    EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
  }
}

// The transaction-end operations: a finished or aborted transaction leaves nothing to wait
// for; one that ended in an error keeps its time, so its retry delay still runs.
TEST_F(PushUserContextTest, TransactionEndsClearTheRequest) {
  FakeSession session;
  UserContext ctx(onlineId(), 1, false, nullptr);
  ASSERT_EQ(ctx.UpdateUserStatus(4), 0);
  bool remove = false;
  const Time sent = now();
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, sent, &g_results, &remove), 0);
  ASSERT_NE(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
  // Ends the transaction as a failure without naming a new interval, so the existing retry delay
  // applies from the start of the failed transaction.
  ctx.RequestErrorFinished((int)0x8055a012);
  EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
  EXPECT_FALSE(ctx.CheckRetry(sent)) << "the retry delay counts from the failed transaction";
  // Called with no transaction in flight, it still clears the kept time, and that alone lifts the
  // retry delay.
  ctx.RequestAborted();
  EXPECT_TRUE(ctx.CheckRetry(sent));
  // Uses the same time as the first pass. It sends again only because the abort removed the wait,
  // which the second recorded call proves.
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, sent, &g_results, &remove), 0);
  EXPECT_EQ(session.calls.size(), 2u);
  ctx.RequestFinished();
  EXPECT_EQ(ctx.GetRequestId(), UserContext::INVALID_REQUEST_ID);
  EXPECT_TRUE(ctx.CheckRetry(sent));
}

TEST_F(PushUserContextTest, EndOfSessionForgetsTheServerSide) {
  FakeSession session;
  Presence presence;
  UserContext ctx(onlineId(), 1, false, &presence);
  ASSERT_EQ(ctx.UpdateUserStatus(3), 0);
  // Setting the initial status to ACTIVE already reports the user as online; this is the first of
  // the two presence changes checked below.
  ctx.SetInitialSessionStatus(US::STATUS_ACTIVE);
  ASSERT_EQ(ctx.UpdateUserStatus(4), 0);
  bool remove = false;
  ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
  ASSERT_NE(ctx.GetRequestId(), 0);
  // Ends the session while the change to sleep is still in flight. The server-side status falls
  // back to NONE and the user is reported offline, while the user status stays SLEEP because it
  // comes from the account manager and not from the session.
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
  // EXPECT is used because a constructor cannot contain a fatal assertion.
  ContextEnv() { EXPECT_EQ(callouts.Init("TejQzPushCallout", 0, 0x4000, 0), 0); }
  ~ContextEnv() override { callouts.Destroy(); }
  TejQzAllocator* GetAllocator() override { return &alloc.record; }
  CalloutContext* GetCalloutContext() override { return &callouts; }
  // Hands out the same member object for each connection, so the record runs on across a
  // reconnection. This is also why DeleteSession has nothing to free.
  int CreateSession(ContextSession** out) override {
    *out = &session;
    return 0;
  }
  void DeleteSession(ContextSession*) override {}
  // Copies at most max entries and returns how many were written, leaving the rest of the caller's
  // array alone.
  int GetSignedInUsers(ContextUserInfo* out, int max) override {
    int n = 0;
    for (auto& u : users) {
      if (n == max) break;
      out[n++] = u;
    }
    return n;
  }
  // Searches the known users rather than the signed-in ones, so an id can belong to a local user
  // who is signed out. An id found nowhere gives an error, which marks it as a stranger to this
  // machine.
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
  // Enters the user in both lists. Clearing users later signs everybody out but keeps their ids
  // resolvable.
  void signIn(const char* text, int userId, int state) {
    ContextUserInfo u{};
    u.onlineId = onlineId(text).Get();
    u.userId = userId;
    u.activeSigninState = state;
    users.push_back(u);
    known.emplace_back(text, userId);
  }

  // Counts live allocations; tests compare the count with 0 once the objects that drew on it are
  // gone.
  qztest::CountingAllocator alloc;
  CalloutContext callouts;
  FakeSession session;
  std::vector<ContextUserInfo> users;
  std::vector<std::pair<std::string, int>> known;
};

// The context's and the user context's invariants are the callers' to keep; broken, they
// end the process through the common library's assertion line: a second session while
// one is held, a status pass without a session, the initial statuses applied twice, a
// transaction started while one is in flight or with request id 0.
TEST(PushContextDeathTest, BrokenInvariantsEndThroughTheCommonAssertion) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table capture nothing and build their own
    // environment. That way the callout context is created in the dying child and not in the
    // parent.
    void (*call)();
    // A regular expression for the assertion line, with the line number left open so that edits to
    // the asserting file do not break the test.
    const char* line;
  };
  const Case cases[] = {
      {"second session",
       [] {
         ContextEnv env;
         Context ctx(nullptr, &env, nullptr, &g_results);
         ctx.Init();
         ctx.ConnectSession();
         ctx.ConnectSession();
       },
       "Assertion in ConnectSession\\(context\\.cpp:[0-9]+\\): ASSERT\\(!m_session\\)"},
      {"pass without session",
       [] {
         ContextEnv env;
         Context ctx(nullptr, &env, nullptr, &g_results);
         ctx.Init();
         ctx.UpdateSessionStatus();
       },
       "Assertion in UpdateSessionStatus\\(context\\.cpp:[0-9]+\\): ASSERT\\(m_session\\)"},
      {"initial statuses twice",
       [] {
         ContextEnv env;
         Context ctx(nullptr, &env, nullptr, &g_results);
         ctx.Init();
         ctx.ConnectSession();
         ctx.SetInitialSessionStatus();
         ctx.SetInitialSessionStatus();
       },
       "Assertion in SetInitialSessionStatus\\(context\\.cpp:[0-9]+\\): ASSERT\\(!m_sessionEstablished\\)"},
      {"second transaction",
       [] {
         UserContext ctx(onlineId(), 1, false, nullptr);
         // The first start with id 5 is legal and leaves a transaction in flight; the second one
         // with id 6 breaks the rule.
         ctx.RequestStart(5, US::STATUS_SLEEP);
         ctx.RequestStart(6, US::STATUS_ACTIVE);
       },
       "Assertion in RequestStart\\(user_context\\.cpp:[0-9]+\\): ASSERT\\(m_reqId == INVALID_REQUEST_ID\\)"},
      {"request id 0",
       [] {
         UserContext ctx(onlineId(), 1, false, nullptr);
         ctx.RequestStart(UserContext::INVALID_REQUEST_ID, US::STATUS_SLEEP);
       },
       "Assertion in RequestStart\\(user_context\\.cpp:[0-9]+\\): ASSERT\\(requestId != INVALID_REQUEST_ID\\)"},
  };
  // The context's timers start a thread in the dying child: it runs in a process of its
  // own (a forked copy of this threaded one may not start threads under the sanitizer).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          std::fflush(stdout);
          dup2(2, 1);
          c.call();
        },
        c.line);
  }
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(PushUserContextTest, ContextReconcilesTheServersListsWithTheSignedInUsers) {
  qztest::DrivenClock clock;
  ContextEnv env;
  env.signIn("active1", 1, 3);
  env.signIn("back2", 2, 4);
  env.signIn("active3", 3, 3);
  env.known.emplace_back("notsigned4", 4);  // local, not signed in
  env.session.hasInfo = true;
  // The server believes that active1 and stranger are active and notsigned4 is asleep. This covers
  // the three ways the lists can disagree with the machine: a match, an id unknown here, and a
  // local user who is not signed in.
  env.session.info.activeCount = 2;
  env.session.info.active[0] = onlineId("active1").Get();
  env.session.info.active[1] = onlineId("stranger").Get();
  env.session.info.sleepCount = 1;
  env.session.info.sleep[0] = onlineId("notsigned4").Get();
  Presence presence;
  {
    // The context lives in an inner scope so that it is destroyed before the allocation count is
    // checked at the end.
    Context ctx(nullptr, &env, &presence, &g_results);
    ASSERT_EQ(ctx.Init(), 0);
    // Without a session, both the id and the retry interval read as 0.
    EXPECT_EQ(ctx.GetSessionId(), 0);
    EXPECT_EQ(ctx.GetRetryIntervalSec(), 0u);
    ASSERT_EQ(ctx.ConnectSession(), 0);
    EXPECT_EQ(ctx.GetSessionId(), 4);
    // Brings the table of users in line with the account manager first; the session pass then
    // compares each entry with what the server holds.
    ASSERT_EQ(ctx.UpdateUserContextStatus(), 0);
    ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
    EXPECT_TRUE(ctx.IsSessionEstablished());
    // The stranger is unbound first and without a handler. back2 and active3 are missing on the
    // server and get bound, notsigned4 is unbound, and active1 needs nothing because both sides
    // agree. The requests therefore have the ids 1 to 4 in this order.
    EXPECT_EQ(env.session.calls, (std::vector<std::string>{"unbind stranger", "bind", "bind", "unbind"}));
    EXPECT_EQ(env.session.bound, (std::vector<std::string>{"back2", "active3"}));
    // Comes from active1, whose status was taken over from the server's list as ACTIVE; no
    // transaction was needed for it.
    EXPECT_EQ(presence.changes, std::vector<int>{TEJ_QZ_PUSH_USER_PRESENCE_ONLINE});
    // Every transaction succeeds: the active user is changed to active, the stranger's
    // local twin is removed.
    for (int id = 1; id <= 4; ++id) ASSERT_EQ(ctx.ProcessRequestResult(id, 0, 0), 0);
    env.session.calls.clear();
    ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
    // active3 was bound, which left it asleep, and now takes its second step. back2 wants to be
    // asleep and is finished.
    EXPECT_EQ(env.session.calls, (std::vector<std::string>{"active login"}));
    int index = 0;
    EXPECT_EQ(ctx.FindUserContext(onlineId("notsigned4"), &index), nullptr);
    // A failed search sets the index to -1, overwriting the 0 it held before.
    EXPECT_EQ(index, -1);
    // After a disconnection every signed-in user is bound again on the next session.
    uint32_t interval = 0;
    // Passes out the interval of the session being closed, here the 25 s of the fake one, before
    // that session is given up.
    ASSERT_EQ(ctx.DisconnectSession(&interval), 0);
    EXPECT_EQ(interval, 25u);
    EXPECT_EQ(ctx.GetSessionId(), 0);
    // The next session brings no lists, so even active1, active until now, has to be bound again.
    // notsigned4 is absent because its entry was removed after the unbind.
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
  // State 4 keeps this to one transaction per user: bound means asleep, which is already the
  // wanted status.
  for (int i = 0; i < Context::kMaxUsers; ++i) env.signIn(("user" + std::to_string(i)).c_str(), 100 + i, 4);
  Context ctx(nullptr, &env, nullptr, &g_results);
  ASSERT_EQ(ctx.Init(), 0);
  ASSERT_EQ(ctx.ConnectSession(), 0);
  ASSERT_EQ(ctx.UpdateUserContextStatus(), 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
  EXPECT_EQ(env.session.bound.size(), (size_t)Context::kMaxUsers);
  // The table is full with 32 entries, so the call is refused with an error and the existing users
  // are kept.
  EXPECT_EQ(ctx.AddUserContext(999, onlineId("onetoomany")), TEJ_QZ_PUSH_CONTEXT_ERROR_TABLE_FULL);
  // Signed out all at once: each is unbound, then removed.
  for (int id = 1; id <= Context::kMaxUsers; ++id) ctx.ProcessRequestResult(id, 0, 0);
  // Now the account manager lists nobody, so the next update marks all 32 entries as signed out.
  env.users.clear();
  env.session.calls.clear();
  ASSERT_EQ(ctx.UpdateUserContextStatus(), 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
  EXPECT_EQ(env.session.calls.size(), (size_t)Context::kMaxUsers);
  // The binds used the ids 1 to 32, so the unbinds have 33 to 64.
  for (int id = Context::kMaxUsers + 1; id <= 2 * Context::kMaxUsers; ++id) ctx.ProcessRequestResult(id, 0, 0);
  // This pass sends nothing; it finds the users OFFLINE and removes their entries, which makes
  // room for the one added next.
  ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
  EXPECT_EQ(ctx.AddUserContext(999, onlineId("room")), 0);
}

// Completions of presence-online requests: "<online id> <result>" in callback order.
struct Completions {
  // Static so that it can be passed as a plain callback; the collecting object travels through
  // arg. The lock is needed because the control test reads the list while another thread delivers
  // into it.
  static void callback(const TejQzOnlineId* who, int32_t, int32_t result, void* arg) {
    char buf[64];
    // The result is written as eight hex digits, so a success for bob reads "bob 00000000".
    // completion() below must keep the same format, as the tests compare the two texts.
    std::snprintf(buf, sizeof buf, "%s %08x", who->data, static_cast<unsigned>(result));
    auto* self = static_cast<Completions*>(arg);
    std::lock_guard<std::mutex> l(self->mu);
    self->seen.emplace_back(buf);
  }
  // Empties the list as it reads it, so a later count starts again from 0.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> c;
    c.swap(seen);
    return c;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return seen.size();
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

std::string completion(const char* who, int result) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %08x", who, static_cast<unsigned>(result));
  return buf;
}

// A registry on its own recursive mutex, as the control holds it.
struct RequestRegistry {
  RequestRegistry() { EXPECT_EQ(mutex.Init("TejQzPushCtl", 1), 0); }
  ~RequestRegistry() { mutex.Destroy(); }
  // Creates the request from the counting allocator and registers it. The registry then holds a
  // reference of its own, so the caller may drop the returned one at once.
  IntrusivePtr<UserRequest> open(const char* who) {
    IntrusivePtr<UserRequest> r(new (alloc.record) UserRequest(&mutex, UserRequest::TYPE_SET_PRESENCE_ONLINE,
                                                              onlineId(who), Completions::callback, &done));
    EXPECT_EQ(list.Register(r), 0);
    return r;
  }
  qztest::CountingAllocator alloc;
  Mutex mutex;
  // Declared after the mutex and the allocator because it takes the addresses of both when it is
  // constructed.
  UserRequestList list{&mutex, &alloc.record};
  Completions done;
};

TEST_F(PushUserContextTest, PresenceRequestOutcomes) {
  // What happens to the request after it was started. NOTHING is for rows in which it finishes
  // during the start call itself.
  enum Action { NOTHING, BIND_AND_ACTIVATE, TO_BACKGROUND, SIGN_OUT, BIND_FAILS, BIND_TIMES_OUT, SESSION_ENDS, ABORT };
  struct Case {
    const char* name;
    int signin;
    US session;
    Action action;
    // True if the request is left running and waits for a later event; false if the start call
    // already finished it, with either an error or a success.
    bool started;
    // The result the client's callback must see. An ordinary error code of the bind is passed
    // through unchanged, while a timeout of the transaction is turned into the timeout code of
    // user requests.
    int expect;
  } const cases[] = {
      {"user in the background", 4, US::STATUS_NONE, NOTHING, false, TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE},
      {"user signed out", 2, US::STATUS_NONE, NOTHING, false, TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE},
      {"already online", 3, US::STATUS_ACTIVE, NOTHING, false, 0},
      {"bound then changed to active", 3, US::STATUS_NONE, BIND_AND_ACTIVATE, true, 0},
      {"sleeping, changed to active", 3, US::STATUS_SLEEP, BIND_AND_ACTIVATE, true, 0},
      {"user goes to the background", 3, US::STATUS_NONE, TO_BACKGROUND, true, TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE},
      {"user signs out", 3, US::STATUS_SLEEP, SIGN_OUT, true, TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE},
      {"bind fails", 3, US::STATUS_NONE, BIND_FAILS, true, (int)0x82000105},
      {"bind times out", 3, US::STATUS_NONE, BIND_TIMES_OUT, true, TEJ_QZ_PUSH_USER_REQUEST_TIMEOUT},
      {"session ends", 3, US::STATUS_NONE, SESSION_ENDS, true, TEJ_QZ_PUSH_CONTEXT_ERROR_DISCONNECTED},
      {"aborted", 3, US::STATUS_NONE, ABORT, true, TEJ_QZ_PUSH_CTL_ERROR_ABORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRegistry reg;
    {
      // Session, context and request live in an inner scope, so the allocation count afterwards
      // shows that nobody keeps a reference.
      FakeSession session;
      UserContext ctx(onlineId("alice"), 1, false, nullptr);
      ASSERT_EQ(ctx.UpdateUserStatus(c.signin), 0);
      ctx.SetInitialSessionStatus(c.session);
      IntrusivePtr<UserRequest> req = reg.open("alice");
      bool started = false;
      // Returns 0 even for a user who is not active. That outcome is stored in the request and
      // reaches the client through the callback.
      ASSERT_EQ(ctx.StartPresenceOnlineRequest(req, &started), 0);
      EXPECT_EQ(started, c.started);
      EXPECT_EQ(ctx.HasRunningRequests(), c.started);
      EXPECT_EQ(req->GetState(), c.started ? UserRequest::STATE_RUNNING : UserRequest::STATE_FINISHED);
      bool remove = false;
      // One full transaction: a pass that sends it and the result for its id. A fatal assertion in
      // here leaves only the lambda and not the whole test.
      auto step = [&](int result) {
        ASSERT_EQ(ctx.UpdateSessionStatus(&session, now(), &g_results, &remove), 0);
        ASSERT_NE(ctx.GetRequestId(), 0);
        ctx.ProcessRequestResult(ctx.GetRequestId(), result, 0);
      };
      switch (c.action) {
        case NOTHING: break;
        case BIND_AND_ACTIVATE:
          // From NONE it takes two steps, and the bind must not complete the request because the
          // user is still asleep. From SLEEP the single change to active is enough.
          if (c.session != US::STATUS_SLEEP) {
            step(0);
            EXPECT_EQ(req->GetState(), UserRequest::STATE_RUNNING);  // bound: still sleeping
          }
          step(0);
          break;
        // No transaction is involved: the change of the user status itself ends the open request,
        // since the user can no longer come online.
        case TO_BACKGROUND: ASSERT_EQ(ctx.UpdateUserStatus(4), 0); break;
        case SIGN_OUT: ASSERT_EQ(ctx.UpdateUserStatusSignout(), 0); break;
        case BIND_FAILS: step((int)0x82000105); break;
        case BIND_TIMES_OUT: step(TEJ_QZ_PUSH_ERROR_TIMEOUT); break;
        case SESSION_ENDS: ctx.Finalize(TEJ_QZ_PUSH_CONTEXT_ERROR_DISCONNECTED); break;
        // Aborts the request directly, not through the context, yet the context no longer counts
        // it as running.
        case ABORT: req->Abort(); break;
      }
      EXPECT_FALSE(ctx.HasRunningRequests());
      // A later completion keeps the first result.
      req->SetResult(0x7);
      req->Abort();
      EXPECT_EQ(reg.done.count(), 0u);  // delivered only by the registry
      reg.list.ProcessFinishedRequest();
      EXPECT_EQ(reg.done.take(), std::vector<std::string>{completion("alice", c.expect)});
      EXPECT_EQ(reg.list.RegisteredCount(), 0);
      // Delivery takes the request out of the registry and resets its state, although the test
      // still holds a reference.
      EXPECT_EQ(req->GetState(), UserRequest::STATE_IDLE);
    }
    EXPECT_EQ(reg.alloc.live.load(), 0);
  }
}

TEST_F(PushUserContextTest, OpenRequestsCompleteInStartOrderAndTheRegistryOutlivesClients) {
  RequestRegistry reg;
  UserContext ctx(onlineId("bob"), 2, false, nullptr);
  ASSERT_EQ(ctx.UpdateUserStatus(3), 0);
  ctx.SetInitialSessionStatus(US::STATUS_SLEEP);
  IntrusivePtr<UserRequest> first = reg.open("bob");
  IntrusivePtr<UserRequest> second = reg.open("bob");
  IntrusivePtr<UserRequest> idle = reg.open("nobody");
  EXPECT_NE(first->GetRequestId(), second->GetRequestId());
  EXPECT_NE(first->GetRequestId(), 0);
  // Lookup by id returns the very same object; 0 is no valid id and finds nothing.
  EXPECT_EQ(reg.list.Find(second->GetRequestId()), second);
  EXPECT_FALSE(reg.list.Find(0));
  bool started = false;
  ASSERT_EQ(ctx.StartPresenceOnlineRequest(first, &started), 0);
  ASSERT_EQ(ctx.StartPresenceOnlineRequest(second, &started), 0);
  // An aborted request that the control's thread reaches later is not started again.
  idle->Abort();
  // Start leaves a finished request alone, so the abort result survives even though bob's context
  // could take it on.
  idle->Start(&ctx);
  EXPECT_EQ(idle->GetState(), UserRequest::STATE_FINISHED);
  // Setting the status to ACTIVE finishes both of bob's open requests at once, with success.
  ctx.SetSessionStatus(US::STATUS_ACTIVE);
  // The clients drop their references: the registry keeps the requests alive.
  first = nullptr;
  second = nullptr;
  idle = nullptr;
  reg.list.ProcessFinishedRequest();
  // The callbacks follow the order in which the requests finished, not the order of registration:
  // nobody was registered third but was aborted before bob came online.
  EXPECT_EQ(reg.done.take(), (std::vector<std::string>{completion("nobody", TEJ_QZ_PUSH_CTL_ERROR_ABORTED),
                                                       completion("bob", 0), completion("bob", 0)}));
  // A client that unregisters its request first (its post failed) gets no callback.
  IntrusivePtr<UserRequest> lost = reg.open("carol");
  reg.list.SetFinishedAll(TEJ_QZ_PUSH_CTL_ERROR_STOPPING);
  // The request has already been finished by SetFinishedAll, but its callback has not run yet.
  // Removing it now succeeds once and suppresses the callback; a second attempt reports false.
  EXPECT_TRUE(reg.list.Unregister(lost));
  EXPECT_FALSE(reg.list.Unregister(lost));
  reg.list.ProcessFinishedRequest();
  EXPECT_EQ(reg.done.count(), 0u);
  lost = nullptr;
  EXPECT_EQ(reg.alloc.live.load(), 0);
}

TEST_F(PushUserContextTest, ContextSendsPacketsOfUsersOnTheServer) {
  qztest::DrivenClock clock;
  ContextEnv env;
  env.signIn("alice", 1, 3);
  env.signIn("bob", 2, 4);
  Context ctx(nullptr, &env, nullptr, &g_results);
  ASSERT_EQ(ctx.Init(), 0);
  // Builds a packet as JSON text and parses it. A null name leaves out the online id and a
  // negative type leaves out the packet type, which gives the rows for missing members.
  auto packet = [](const char* who, int type) {
    std::string text = std::string(R"({"method":2001,"tranId":"zuk-1")") +
                       (who ? std::string(R"(,"onlineId":")") + who + "\"" : "") +
                       (type >= 0 ? R"(,"packetType":)" + std::to_string(type) : "") + "}";
    return pushtest::parsed(text);
  };
  int id = 0;
  // No session, then a session not yet established.
  EXPECT_EQ(ctx.SendPacket(packet("alice", 1), Request::TYPE_REQUEST_TRANSACTION, &g_results, false, nullptr, nullptr, &id),
            TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ESTABLISHED);
  ASSERT_EQ(ctx.ConnectSession(), 0);
  EXPECT_EQ(ctx.SendPacket(packet("alice", 1), Request::TYPE_REQUEST_TRANSACTION, &g_results, false, nullptr, nullptr, &id),
            TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ESTABLISHED);
  ASSERT_EQ(ctx.UpdateUserContextStatus(), 0);
  ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
  // alice: bound, then active; bob: bound, sleeping.
  ctx.ProcessRequestResult(1, 0, 0);
  ctx.ProcessRequestResult(2, 0, 0);
  // alice was bound with id 1 and bob with id 2. This pass gives alice her change to active with
  // id 3, while bob is already where he should be.
  ASSERT_EQ(ctx.UpdateSessionStatus(), 0);
  ctx.ProcessRequestResult(3, 0, 0);
  // Discards the calls of the set-up, so the table below sees nothing but its own packets.
  env.session.takeCalls();
  // Does nothing when called; it is there so that a non-null callback can be seen in the recorded
  // text.
  TejQzPushQueryResultCallback cb = [](int32_t, const TejQzPushAddress*, const TejQzPushAddress*,
                                        const TejQzPushAddressQzId*, const TejQzCommunicationId*, TejQzPushQueryType,
                                        int32_t, TejQzPushErrorSource, int32_t, const TejQzPushDataType*, const char*,
                                        uint32_t, void*) {};
  struct Case {
    const char* name;
    const char* who;
    // The value written into the packet itself, separate from the request type in the next field.
    // Type 1 is accepted from a sleeping user, while type 2 is refused unless the user is active.
    int packetType;
    Request::Type type;
    int expect;
    // Null means that the packet must be refused before it reaches the session.
    const char* call;
  } const cases[] = {
      {"transaction carries the token", "alice", 1, Request::TYPE_REQUEST_TRANSACTION, 0, "packet 0 token handler"},
      {"query request", "alice", 2, Request::TYPE_QUERY_REQUEST, 0, "packet 2 handler callback id"},
      {"no response", "bob", 1, Request::TYPE_REQUEST_NO_RESPONSE, 0, "packet 1"},
      {"query response", "bob", 1, Request::TYPE_QUERY_RESPONSE, 0, "packet 3"},
      {"type 2 of a sleeping user", "bob", 2, Request::TYPE_REQUEST_TRANSACTION, TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE, nullptr},
      {"unknown user", "carol", 1, Request::TYPE_REQUEST_TRANSACTION, TEJ_QZ_PUSH_CONTEXT_ERROR_NO_USER, nullptr},
      {"no online id", nullptr, 1, Request::TYPE_REQUEST_TRANSACTION, TEJ_QZ_PUSH_ERROR_NO_MEMBER, nullptr},
      {"no packet type", "alice", -1, Request::TYPE_REQUEST_TRANSACTION, TEJ_QZ_PUSH_ERROR_NO_MEMBER, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Token flag, handler, callback and id pointer are the same for all rows, so the differences
    // in the recorded text show what the context passes on for each request type. A transaction
    // gets token and handler, a query gets handler, callback and id, and the other two get none of
    // them.
    EXPECT_EQ(ctx.SendPacket(packet(c.who, c.packetType), c.type, &g_results, true, cb, nullptr, &id), c.expect);
    auto calls = env.session.takeCalls();
    if (c.call == nullptr) {
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
  }
  // A presence request for a user the context does not know completes at once.
  RequestRegistry reg;
  bool started = false;
  // The only reference here is the temporary one, so the registry is what keeps the request alive
  // until its callback.
  ASSERT_EQ(ctx.StartPresenceOnlineRequest(reg.open("carol"), &started), 0);
  EXPECT_FALSE(started);
  ASSERT_EQ(ctx.StartPresenceOnlineRequest(reg.open("alice"), &started), 0);
  EXPECT_FALSE(started);
  reg.list.ProcessFinishedRequest();
  EXPECT_EQ(reg.done.take(), (std::vector<std::string>{completion("carol", TEJ_QZ_PUSH_CONTEXT_ERROR_NO_USER),
                                                       completion("alice", 0)}));
  int index = -1;
  ASSERT_NE(ctx.FindUserContext(onlineId("bob"), &index), nullptr);
  ctx.RemoveUserContext(index);
  EXPECT_EQ(ctx.FindUserContext(onlineId("bob"), nullptr), nullptr);
  // The valid positions run from 0 to kMaxUsers - 1. The values just outside either end, including
  // the -1 of a failed search, are ignored.
  ctx.RemoveUserContext(-1);
  ctx.RemoveUserContext(Context::kMaxUsers);
  ctx.Finalize(TEJ_QZ_PUSH_CTL_ERROR_STOPPING);
}

// The control over a real push context and a recorded session.
class ControlEnv : public pushtest::NetworkUp<CtlPlatform> {
 public:
  // Borrows the environment, which must outlive the control; it also lends its allocator and
  // callout context, so one count covers both layers.
  explicit ControlEnv(ContextEnv* env) : m_env(env) {}
  TejQzAllocator* GetAllocator() override { return m_env->GetAllocator(); }
  CalloutContext* GetCalloutContext() override { return m_env->GetCalloutContext(); }
  int GetSignedInUserNum() override { return 1; }
  int CreateContext(Ctl* ctl, CtlContext** out) override { return Context::Create(ctl, m_env, out); }

 private:
  ContextEnv* m_env;
};

// Client threads send packets and open presence requests while the control's thread runs
// the passes that complete them: the two paths take the control's and the context's
// locks in opposite orders unless the client's send stays off the control's mutex.
TEST_F(PushUserContextTest, ControlCompletesPresenceRequestsWhileClientsSend) {
  qztest::DrivenClock clock;
  ContextEnv env;
  env.signIn("alice", 1, 3);
  ControlEnv platform(&env);
  ASSERT_EQ(Ctl::InitInstance(&platform), 0);
  Ctl* ctl = Ctl::GetInstance();
  std::vector<std::string> presence;
  std::mutex presenceMu;
  // The callback gets a single pointer, so the list and its mutex are bundled, and both must stay
  // alive until the control is destroyed.
  std::pair<std::vector<std::string>*, std::mutex*> presenceArg(&presence, &presenceMu);
  int cbId = 0;
  ASSERT_EQ(ctl->RegisterPresenceChangedCallback(
                [](const TejQzOnlineId* who, TejQzPushUserPresence p, void* arg) {
                  auto* v = static_cast<std::pair<std::vector<std::string>*, std::mutex*>*>(arg);
                  std::lock_guard<std::mutex> l(*v->second);
                  v->first->push_back(std::string(who->data) + (p == TEJ_QZ_PUSH_USER_PRESENCE_ONLINE ? " on" : " off"));
                },
                &presenceArg, &cbId),
            0);
  Completions done;
  ctl->UpdateUserStatus();
  ASSERT_EQ(ctl->Start(), 0);
  // State changes happen on the control's thread, so the test polls for them instead of reading
  // them once.
  ASSERT_TRUE(qztest::eventually([&] { return ctl->GetState() == Ctl::STATE_CONNECTING; }));
  auto packet = [](int type) {
    return pushtest::parsed(R"({"method":2001,"tranId":"zuk-1","onlineId":"alice","packetType":)" +
                            std::to_string(type) + "}");
  };
  EXPECT_EQ(ctl->SendPacket(packet(1), Request::TYPE_REQUEST_TRANSACTION, false),
            TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ESTABLISHED);
  // The 4 is the id the fake session reports. Being established is what lets the passes send, and
  // the bind of alice follows as request 1.
  ctl->onSessionEvent(4, SessionEvents::EVENT_ESTABLISHED);
  ASSERT_TRUE(qztest::eventually([&] { return env.session.lastId.load() == 1; }));  // alice's bind

  int aliceReq = 0, strangerReq = 0;
  // The bind is still waiting for its result, so alice's request stays open, while the one for the
  // stranger completes at once because the context has no such user.
  ASSERT_EQ(ctl->SetPresenceOnline(onlineId("alice"), Completions::callback, &done, &aliceReq), 0);
  ASSERT_EQ(ctl->SetPresenceOnline(onlineId("stranger"), Completions::callback, &done, &strangerReq), 0);
  ASSERT_TRUE(qztest::eventually([&] { return done.count() == 1; }));
  EXPECT_EQ(done.take(), std::vector<std::string>{completion("stranger", TEJ_QZ_PUSH_CONTEXT_ERROR_NO_USER)});

  // A client sends while the results arrive: bound, then changed to active.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, refused{0};
  std::thread client([&] {
    while (!stop) {
      // Packet type 2 needs an active user, so the same call is refused at first and accepted
      // after the change. These packets ask for no id, so the flood does not disturb the request
      // numbers used below.
      int ret = ctl->SendPacket(packet(2), Request::TYPE_REQUEST_NO_RESPONSE, false);
      if (ret == 0) {
        ++sent;
      } else {
        EXPECT_EQ(ret, TEJ_QZ_PUSH_CONTEXT_ERROR_NOT_ACTIVE);
        ++refused;
      }
      std::this_thread::yield();
    }
  });
  // Waits for a refusal before the bind result is delivered; otherwise alice could be active
  // before the client's first send and the refused path would go untested.
  ASSERT_TRUE(qztest::eventually([&] { return refused.load() > 0; }));
  ctl->onRequestResult(1, Request::TYPE_REQUEST_TRANSACTION, 0, IntrusivePtr<PushPacket>(), nullptr, nullptr);
  ASSERT_TRUE(qztest::eventually([&] { return env.session.lastId.load() >= 2; }));  // change to active
  // The id of the change to active, needed to feed its result. It stays put because no other
  // transaction is open.
  int activate = env.session.lastId.load();
  // The bind has succeeded, but alice is only asleep on the server, so her request must still be
  // open.
  EXPECT_EQ(done.count(), 0u);
  ctl->onRequestResult(activate, Request::TYPE_REQUEST_TRANSACTION, 0, IntrusivePtr<PushPacket>(), nullptr, nullptr);
  ASSERT_TRUE(qztest::eventually([&] { return done.count() == 1; }));
  EXPECT_EQ(done.take(), std::vector<std::string>{completion("alice", 0)});
  ASSERT_TRUE(qztest::eventually([&] { return sent.load() > 0; }));
  stop = true;
  // The client uses the control, so it has to be joined before the control is stopped and
  // destroyed.
  client.join();
  {
    std::lock_guard<std::mutex> l(presenceMu);
    EXPECT_EQ(presence, std::vector<std::string>{"alice on"});
  }
  // Online already: completes at once. The stop reports the user offline.
  ASSERT_EQ(ctl->SetPresenceOnline(onlineId("alice"), Completions::callback, &done, &aliceReq), 0);
  ASSERT_TRUE(qztest::eventually([&] { return done.count() == 1; }));
  EXPECT_EQ(done.take(), std::vector<std::string>{completion("alice", 0)});
  ctl->Stop();
  Ctl::DestroyInstance();
  {
    std::lock_guard<std::mutex> l(presenceMu);
    EXPECT_EQ(presence, (std::vector<std::string>{"alice on", "alice off"}));
  }
  // Checked after DestroyInstance, which gives up the context and with it the user contexts and
  // requests.
  EXPECT_EQ(env.alloc.live.load(), 0);
}

// The account manager's user queries as the process would answer them.
struct FakeManagerUsers {
  // The filter check makes sure that the platform asks for the signed-in users and not for all of
  // them.
  static int32_t getUserNum(int32_t filter, int32_t* count) {
    EXPECT_EQ(filter, CorePlatform::kSignedInFilter);
    *count = signedIn.load();
    return 0;
  }
  // Makes up the users member0, member1 and so on with the user ids 10, 11 and so on, all in state
  // 3. The first of them matches the user id that userEvent() reports.
  static int32_t getUserList(int32_t filter, TejQzManagerUserInfo* list, int32_t max, int32_t* count) {
    EXPECT_EQ(filter, CorePlatform::kSignedInFilter);
    EXPECT_EQ(max, Context::kMaxUsers);
    *count = 0;
    for (int i = 0; i < signedIn.load() && i < max; ++i) {
      list[i] = TejQzManagerUserInfo{};
      list[i].qzId.onlineId = onlineId(("member" + std::to_string(i)).c_str()).Get();
      list[i].userId = 10 + i;
      list[i].activeSigninState = 3;
      ++*count;
    }
    return 0;
  }
  // Fails for any id, so no local user can be found by online id through this platform.
  static int32_t onlineId2UserId(const TejQzOnlineId*, int32_t*) { return (int32_t)0x80550007; }
  // Static because the platform takes plain function pointers, and atomic because the control's
  // thread may ask while a test runs.
  static std::atomic<int> signedIn;
};
std::atomic<int> FakeManagerUsers::signedIn{0};

// Sessions handed out by the process's platform: recorded ones.
struct RecordedSessions {
  // Allocates a new session for each connection, which destroy() has to free, unlike ContextEnv
  // with its single member object.
  static int create(ContextPlatform*, ContextSession** out) {
    ++created;
    *out = new FakeSession;
    return 0;
  }
  static void destroy(ContextSession* s) {
    ++destroyed;
    delete s;
  }
  static std::atomic<int> created, destroyed;
};
std::atomic<int> RecordedSessions::created{0};
std::atomic<int> RecordedSessions::destroyed{0};

// The control on the process's platform: the real callback manager of the account
// manager and the real connection controller (idle, in a namespace of its own).
class PushCorePlatformTest : public PushUserContextTest {
 protected:
  void SetUp() override {
    PushUserContextTest::SetUp();
    ns_ = std::make_unique<oxa::test::NetNs>("pushcore");
    // The skip leaves this function before callbacks_ is set, and TearDown reads that null pointer
    // as a sign that there is nothing to undo.
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_EQ(tejNetInit(), 0);
    ASSERT_EQ(tejNetCtlInitDak(0x8000, 20, 0x8000, 20, nullptr), 0);
    // The manager's memory is created before its callback manager and destroyed after it.
    ASSERT_EQ(_tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 1 << 20, "TestPushMgr"), 0);
    callbacks_ = TejQzManager::DakCbMgr::GetInstance();
    ASSERT_NE(callbacks_, nullptr);
    ASSERT_EQ(callbacks_->Init(), 0);
  }
  void TearDown() override {
    if (callbacks_ != nullptr) {
      TejQzManager::DakCbMgr::DeleteInstance();
      EXPECT_EQ(_tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT), 0);
    }
    // The connection controller is ended while its namespace still exists; only then is the
    // namespace released.
    if (ns_ && ns_->ok()) tejNetCtlTermDak();
    ns_.reset();
  }
  // A user-state event delivered as the manager delivers it, on the calling thread.
  void userEvent(const char* who, int32_t state) {
    TejQzManager::DakCbMgr::DakEventInfo e{};
    e.type = TejQzManager::DakCbMgr::kUserState;
    e.userId = 10;
    e.onlineId = onlineId(who).Get();
    e.activeSigninState = state;
    int32_t overflow = 0;
    // Enqueueing only stores the event; NotifyEvents then runs the registered callbacks before it
    // returns.
    ASSERT_EQ(callbacks_->EnqueueEvent(e, overflow), 0);
    ASSERT_EQ(callbacks_->NotifyEvents(), 0);
  }

  std::unique_ptr<oxa::test::NetNs> ns_;
  TejQzManager::DakCbMgr* callbacks_ = nullptr;
};

TEST_F(PushCorePlatformTest, UserEventsOfTheManagerDriveTheControl) {
  // Real registrations with faked answers: the user queries and the creation of sessions are
  // replaced, while the callbacks go to the actual managers.
  CorePlatform core({FakeManagerUsers::getUserNum, FakeManagerUsers::getUserList, FakeManagerUsers::onlineId2UserId},
                    {RecordedSessions::create, RecordedSessions::destroy});
  FakeManagerUsers::signedIn = 1;
  ASSERT_EQ(Ctl::InitInstance(&core), 0);
  Ctl* ctl = Ctl::GetInstance();
  // Both callbacks are taken: the next registrations get the second slots.
  int32_t netId = -1;
  auto noNet = [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {};
  // Registering a probe shows which slot is free. Ids of the network callbacks count from 0, so
  // getting 1 means that the control holds 0.
  ASSERT_EQ(tejNetCtlRegisterCallbackDak(noNet, 0, &netId), 0);
  EXPECT_EQ(netId, 1);
  EXPECT_EQ(tejNetCtlUnregisterCallbackDak(netId), 0);
  auto noUser = [](const TejQzOnlineId*, TejQzActiveSigninState, void*) {};
  int32_t handle = callbacks_->AddUserStateCallback(nullptr, noUser, nullptr);
  // Handles of the user-state callbacks count from 1, so 2 means that the control holds handle 1.
  EXPECT_EQ(handle, 2);
  EXPECT_EQ(callbacks_->RemoveUserStateCallback(handle), 0);

  // A sign-in reported before the start is the first work of the thread. The idle
  // controller has no address: the attempt waits for the network.
  userEvent("member0", 3);
  ASSERT_EQ(ctl->Start(), 0);
  // With no interval from a server the wait is the default of 60 s, the same as for interval 0 in
  // the retry table.
  ASSERT_TRUE(qztest::eventually([&] { return ctl->GetLastRetryDelayUs() == 60000000u; }));
  EXPECT_EQ(ctl->GetState(), Ctl::STATE_RUNNING);
  // The attempt stopped at the missing network, before a session was even created.
  EXPECT_EQ(RecordedSessions::created.load(), 0);
  // A presence request for a user of the manager: the context knows no user yet.
  Completions done;
  int id = 0;
  ASSERT_EQ(ctl->SetPresenceOnline(onlineId("member0"), Completions::callback, &done, &id), 0);
  ASSERT_TRUE(qztest::eventually([&] { return done.count() == 1; }));
  EXPECT_EQ(done.take(), std::vector<std::string>{completion("member0", TEJ_QZ_PUSH_CONTEXT_ERROR_NO_USER)});
  // Now the user context exists (the request brought the users up to date): a second
  // request finds it active and, with no network, fails with that reason.
  ASSERT_EQ(ctl->SetPresenceOnline(onlineId("member0"), Completions::callback, &done, &id), 0);
  ASSERT_TRUE(qztest::eventually([&] { return done.count() == 1; }));
  EXPECT_EQ(done.take(), std::vector<std::string>{completion("member0", TEJ_QZ_PUSH_CTL_REASON_NO_NETWORK)});
  // After the failed attempt the control goes back to waiting in RUNNING and keeps the reason as
  // its last error.
  ASSERT_TRUE(qztest::eventually([&] { return ctl->GetState() == Ctl::STATE_RUNNING; }));
  EXPECT_EQ(ctl->GetLastError(), TEJ_QZ_PUSH_CTL_REASON_NO_NETWORK);
  ctl->Stop();
  Ctl::DestroyInstance();
  // Both registrations are gone again.
  ASSERT_EQ(tejNetCtlRegisterCallbackDak(noNet, 0, &netId), 0);
  // The probe now gets slot 0, so the control's own registration was removed along with the
  // instance.
  EXPECT_EQ(netId, 0);
  EXPECT_EQ(tejNetCtlUnregisterCallbackDak(netId), 0);
  EXPECT_EQ(callbacks_->RemoveUserStateCallback(1), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
}

TEST_F(PushCorePlatformTest, RefusedRegistrationsUndoTheInit) {
  CorePlatform core({FakeManagerUsers::getUserNum, FakeManagerUsers::getUserList, FakeManagerUsers::onlineId2UserId},
                    {RecordedSessions::create, RecordedSessions::destroy});
  // The account manager's callbacks not initialised: the network callback is taken back.
  ASSERT_EQ(callbacks_->Term(), 0);
  // The network callback is registered first, so a refusal by the account manager has to take it
  // back. The probe below gets id 0, which proves that it did.
  EXPECT_EQ(Ctl::InitInstance(&core), TEJ_QZ_MGR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(Ctl::GetInstance(), nullptr);
  int32_t netId = -1;
  auto noNet = [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {};
  ASSERT_EQ(tejNetCtlRegisterCallbackDak(noNet, 0, &netId), 0);
  EXPECT_EQ(netId, 0);
  EXPECT_EQ(tejNetCtlUnregisterCallbackDak(netId), 0);
  // Restored so that in the next part the connection controller is the only thing that is down.
  ASSERT_EQ(callbacks_->Init(), 0);
  // The connection controller not running: refused before anything is registered.
  ASSERT_EQ(tejNetCtlTermDak(), 0);
  EXPECT_EQ(Ctl::InitInstance(&core), TEJ_NET_CTL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(Ctl::GetInstance(), nullptr);
  EXPECT_EQ(callbacks_->RemoveUserStateCallback(1), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  // Started again so that TearDown finds a running controller to end.
  ASSERT_EQ(tejNetCtlInitDak(0x8000, 20, 0x8000, 20, nullptr), 0);
}

}  // namespace
}  // namespace tej::qz::push
