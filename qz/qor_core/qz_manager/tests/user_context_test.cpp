// A local user's sign-in state machine over real account files, the real data cache and
// the shell callback manager: start-up states, transitions with the events they queue,
// the sign-out policy for failed commands and the state tests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/http.h"
#include "mgr_env.h"
#include "net/net.h"
#include "qz_manager/core.h"
#include "qz_manager/core_result.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/request.h"
#include "qz_manager/worker_pool.h"
#include "qzext/qz_errors.h"
#include "ticket_writer.h"
#include "tls/ssl.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/user_context.h"

namespace {

using namespace qzmgr;
using TejQzManager::DakCbMgr;
using TejQzManager::QzManagerWorkItemBase;
using TejQzManager::QzMgrCommand;
using TejQzManager::UserContext;
using State = UserContext::UserSigninState;

// Ticks are microseconds, as kMinute shows with 60 * 1000000. The fixture sets the network clock
// to kNow, and the token lifetimes below are counted from it.
constexpr uint64_t kNow = 63900000000000000ull;
constexpr uint64_t kMinute = 60ull * 1000000;
constexpr int32_t kUnknownUser = 0x100000ee;

// The callbacks are plain functions, so they reach the running test's event list through this
// pointer. It has to be set whenever an event can be delivered.
std::vector<std::string>* g_events = nullptr;

std::string who(int32_t user) { return user == kUser1 ? "u1" : user == kUser2 ? "u2" : std::to_string(user); }
// Each callback records one line of text: a letter for the kind of event, the user, then the
// value. "S u1 2" is a sign-in state event of kUser1 with value 2.
void onSignin(int32_t user, TejQzSigninState s, void*) { g_events->push_back("S " + who(user) + " " + std::to_string(s)); }
void onActive(int32_t user, TejQzActiveSigninState s, void*) {
  g_events->push_back("A " + who(user) + " " + std::to_string(s));
}
void onUserState(const TejQzOnlineId* id, TejQzActiveSigninState s, void*) {
  // strnlen stops at the size of the field, so an online id that fills data without a terminating
  // zero is still read within bounds.
  g_events->push_back("U " + std::string(id->data, strnlen(id->data, sizeof(id->data))) + " " + std::to_string(s));
}
// The argument is the label given at registration and tells the two registrations apart. On a
// sign-out from state 6 the callback registered for -1 gets no token and records "B u1 none all",
// while the one registered for kUser1 records "B u1 at-secret own".
void onBeforeSignout(int32_t user, TejQzManagerBeforeSignoutArg* info, void* arg) {
  const std::string token = info->accessToken == nullptr ? "none" : std::string(info->accessToken->token);
  g_events->push_back("B " + who(user) + " " + token + " " + static_cast<const char*>(arg));
}

struct Deleter {
  void operator()(UserContext* u) const { delete u; }
};
using UserPtr = std::unique_ptr<UserContext, Deleter>;

class UserContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.error(), "");
    ASSERT_TRUE(setNetworkTick(kNow));
    key_ = oxa::account::defaultKey();
    mgr_ = DakCbMgr::GetInstance();
    ASSERT_NE(mgr_, nullptr);
    ASSERT_EQ(mgr_->Init(), 0);
    g_events = &events_;
    // The arrays are static because the manager hands these pointers back to the callbacks after
    // SetUp has returned.
    static char all[] = "all", own[] = "own";
    mgr_->AddSigninStateCallback(-1, onSignin, nullptr);
    mgr_->AddActiveSigninStateCallback(-1, onActive, nullptr);
    mgr_->AddUserStateCallback(nullptr, onUserState, nullptr);
    mgr_->AddBeforeSignoutCallback(-1, onBeforeSignout, all);
    mgr_->AddBeforeSignoutCallback(kUser1, onBeforeSignout, own);
  }
  void TearDown() override {
    // The manager goes first and the pointer is cleared after it, because the registered callbacks
    // write through g_events.
    DakCbMgr::DeleteInstance();
    g_events = nullptr;
  }

  // The environment and the refresh token are what the start-up cases vary. The account id written
  // to account.dat is that of kUser1 even when the files are for another user.
  void writeFiles(int32_t user, const std::string& env = "np", const std::string& refresh = "rt-0001") {
    oxa::account::TokenFields t;
    t.env = env;
    t.refreshToken = refresh;
    ASSERT_TRUE(root_.writeUserFile(user, "token.dat", oxa::account::buildTokenDat(t, key_)));
    oxa::account::AccountFields a;
    a.accountId = kUser1AccountId;
    a.onlineId = "alice_online";
    a.country = "gb";
    a.language = "en-GB";
    ASSERT_TRUE(root_.writeUserFile(user, "account.dat", oxa::account::buildAccountDat(a, key_)));
  }

  // Delivers the queued events and returns them.
  std::vector<std::string> takeEvents() {
    // NotifyEvents runs the callbacks, which append to events_. The swap then empties the list, so
    // each call returns just what was raised since the call before.
    mgr_->NotifyEvents();
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

  UserPtr newUser(int32_t id) {
    TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    // The context is created with the allocator form of new, in the manager's memory, and UserPtr
    // releases it with delete.
    return UserPtr(new (*allocator) UserContext(id));
  }

  // Stores an access token into the user's cache as a completed refresh would.
  static void storeToken(UserContext& u, uint64_t expiration) {
    TejQzAccessToken t = {};
    std::strcpy(t.token, "at-secret");
    t.expiration = expiration;
    TejQzFixedAccountInfo f = {};
    // The account data is read from the user's cache and passed back unchanged, so the stored
    // token belongs to the account the user already has.
    ASSERT_EQ(u.Data().GetFixedAccountInfo(&f, false), 0);
    TejQzVariableAccountInfo v = {};
    std::strcpy(v.language.code, "en");
    ASSERT_EQ(u.Data().SetAccessToken(&t, nullptr, &f, &v, nullptr), 0);
  }

  // A user of kUser1 brought to the state through the operations that lead there; the
  // events of the way are dropped.
  UserPtr userIn(int32_t state) {
    // State 0 needs a user without an account, which is kUser2. The other states start from the
    // files of kUser1 and therefore pass through state 9 first.
    if (state == 0) {
      UserPtr u = newUser(kUser2);
      EXPECT_EQ(u->Init(), 0);
      takeEvents();
      return u;
    }
    writeFiles(kUser1);
    UserPtr u = newUser(kUser1);
    EXPECT_EQ(u->Init(), 0);
    EXPECT_EQ(u->GetState(), UserContext::SIGNED_IN_NOT_VALIDATED_BG);
    switch (state) {
      case 9: break;
      case 8: u->Login(); break;
      case 6:
      case 3:
      case 2:
      case 1:
        // A token with sixty minutes left counts as fresh. State 6 is set directly, and 3, 2 and 1
        // are each one operation further: Login, TemporarySignout and Signout.
        storeToken(*u, kNow + 60 * kMinute);
        u->changeState(UserContext::SIGNED_IN_BG, 1);
        if (state == 3) u->Login();
        if (state == 2) u->TemporarySignout();
        if (state == 1) u->Signout();
        break;
      case 7:
      case 4:
        storeToken(*u, kNow + 5 * kMinute);  // within the ten-minute margin: expired
        u->changeState(UserContext::SIGNED_IN_BG, 1);
        // checkCache finds the token expired and moves the user from 6 to 7. For state 4, Login
        // then moves it on from 7.
        u->checkCache();
        if (state == 4) u->Login();
        break;
      default: ADD_FAILURE() << "no way to state " << state;
    }
    // EXPECT is used because ASSERT returns without a value, which a function returning a pointer
    // cannot do. After a failure here the calling row goes on from the wrong start state.
    EXPECT_EQ(u->GetState(), state);
    takeEvents();
    return u;
  }

  MgrRoot root_;
  std::vector<uint8_t> key_;
  // Borrowed pointer to the singleton, which DeleteInstance frees in TearDown.
  DakCbMgr* mgr_ = nullptr;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

TEST(UserContextStates, NamesAndPublicStatesOfEveryState) {
  // The public columns are coarser than the state. States 1 and 2 read the same in each of them,
  // so a move between the two raises no state event. States 3 and 6 differ in the active column
  // alone, 3 against 4, so a move between them raises A and U events but no S event.
  struct Row {
    int32_t state;
    const char* name;
    TejQzSigninState signin;
    TejQzActiveSigninState active;
    int32_t two;
  } rows[] = {
      {0, "NOT_SIGN_UP", 1, 1, 1},
      {1, "SIGNED_OUT_INVALID_SSO", 2, 2, 1},
      {2, "SIGNED_OUT_VALID_SSO", 2, 2, 1},
      {3, "SIGNED_IN_ACTIVE", 3, 3, 2},
      {4, "SIGNED_IN_REFRESHING_TOKEN", 3, 3, 2},
      {5, "SIGNED_IN_NETWORK_DISCONNECTED", 3, 3, 2},
      {6, "SIGNED_IN_BG", 3, 4, 2},
      {7, "SIGNED_IN_WAITING", 3, 4, 2},
      {8, "SIGNED_IN_NOT_VALIDATED_ACTIVE", 3, 3, 2},
      {9, "SIGNED_IN_NOT_VALIDATED_BG", 3, 4, 2},
      {10, "UNKNOWN_STATE", 0, 0, 0},
      {-1, "UNKNOWN_STATE", 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    EXPECT_STREQ(UserContext::getStateString(r.state), r.name);
    EXPECT_EQ(UserContext::convQzSigninState(r.state), r.signin);
    EXPECT_EQ(UserContext::convQzActiveSigninState(r.state), r.active);
    EXPECT_EQ(UserContext::convQzState(r.state), r.two);
  }
  // The range runs past both ends of the forcing types. The failure policy tests below rest on the
  // same split: types 2 and 13 may sign a user out, types 8, 9 and 15 may not.
  for (int32_t type = -1; type <= 26; ++type) {
    const bool forcing = (type >= 1 && type <= 7) || type == 13 || type == 14 || type == 16 || type == 19 || type == 21;
    EXPECT_EQ(UserContext::needsForceSignout(type), forcing ? 1 : 0) << type;
  }
}

// Start-up: only a valid refresh token stored for the current environment signs the user
// in, without any network exchange; a missing or unreadable environment does not.
TEST_F(UserContextTest, StartStateComesFromTheAccountFilesAndTheEnvironment) {
  enum Setup { kValid, kOtherEnv, kNoTokenFile, kEmptyRefresh, kRegistryWithoutEnv, kNoAccount };
  // The log text is searched for inside the captured output, so some rows give the complete line
  // and others a part of it.
  struct Case {
    const char* name;
    Setup setup;
    int32_t state;
    Events events;
    const char* log;
  } cases[] = {
      {"valid", kValid, 9, {"S u1 3", "A u1 4", "U alice_online 4"}, "[QzMgrUser\tT]SIGNED_IN user 0x10000001(alice_online)\n"},
      {"other env", kOtherEnv, 1, {"S u1 2", "A u1 2", "U alice_online 2"},
       "[QzMgrUser\tT]SIGNED_OUT user 0x10000001(alice_online)\n"},
      {"no token file", kNoTokenFile, 1, {"S u1 2", "A u1 2", "U alice_online 2"}, "SIGNED_OUT user 0x10000001"},
      {"empty refresh token", kEmptyRefresh, 1, {"S u1 2", "A u1 2", "U alice_online 2"}, "SIGNED_OUT"},
      {"registry without env", kRegistryWithoutEnv, 1, {"S u1 2", "A u1 2", "U alice_online 2"}, "SIGNED_OUT"},
      {"no account id", kNoAccount, 0, {}, "[QzMgrUser\tT]NOT_SIGNED_UP user 0x10000002\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from np again, because the case without a stored environment leaves the
    // registry changed for the one after it.
    ASSERT_TRUE(root_.setEnvironment("np"));
    int32_t user = kUser1;
    switch (c.setup) {
      case kValid: writeFiles(kUser1); break;
      // The token file is written for sp-int while the registry says np. The mismatch is enough to
      // start the user in state 1, although the refresh token itself is present.
      case kOtherEnv: writeFiles(kUser1, "sp-int"); break;
      case kNoTokenFile:
        writeFiles(kUser1);
        // account.dat stays in place, so the user still has an account and starts in state 1, not
        // 0, and the event can still name the online id.
        root_.removeUserFile(kUser1, "token.dat");
        break;
      case kEmptyRefresh: writeFiles(kUser1, "np", ""); break;
      case kRegistryWithoutEnv:
        writeFiles(kUser1);
        ASSERT_TRUE(root_.setEnvironment("np", true, false));
        break;
      case kNoAccount:
        // The files are complete and account.dat carries an account id, yet state 0 is expected
        // with no events. The file alone does not make kUser2 a signed-up user.
        writeFiles(kUser2);
        user = kUser2;
        break;
    }
    UserPtr u = newUser(user);
    // Init prints the log line itself, so the capture encloses just that call. The events stay
    // queued until takeEvents delivers them.
    testing::internal::CaptureStdout();
    const int32_t ret = u->Init();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(u->GetState(), c.state);
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    EXPECT_EQ(takeEvents(), c.events);
    TejQzSigninState s = 0;
    TejQzActiveSigninState a = 0;
    // Both getters succeed in signed-out and not-signed-up states as well; the state is in the
    // output value, and the return code tells only whether the call worked.
    ASSERT_EQ(u->GetSigninState(&s), 0);
    ASSERT_EQ(u->GetActiveSigninState(&a), 0);
    EXPECT_EQ(s, UserContext::convQzSigninState(c.state));
    EXPECT_EQ(a, UserContext::convQzActiveSigninState(c.state));
  }
  ASSERT_TRUE(root_.setEnvironment("np"));
  // The user id -1 is refused by Init, and Term still returns 0 afterwards, so a context whose
  // start failed can be ended in the ordinary way.
  UserPtr unusable = newUser(-1);
  EXPECT_EQ(unusable->Init(), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(unusable->Term(), 0);
  UserPtr unknown = newUser(kUnknownUser);
  EXPECT_EQ(unknown->Init(), TEJ_QZ_MGR_ERROR_NO_SUCH_USER);
  EXPECT_EQ(unknown->commandMutex, nullptr);  // a failed start leaves no mutex
  EXPECT_TRUE(takeEvents().empty());
  TejQzSigninState s = 0;
  EXPECT_EQ(unusable->GetSigninState(nullptr), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  (void)s;
}

// The transition table: (state, trigger) -> (state, result, queued events).
TEST_F(UserContextTest, TransitionTable) {
  enum Trigger {
    kCheckCache, kClockPastExpiry, kSignout, kTemporarySignout, kTemporarySignout2Signout, kLogin, kLogout,
    kRefreshTokenDropped, kSameState, kToState0, kTerm,
  };
  // The events are compared in order, with the B lines in front of the S, A and U lines. An empty
  // list is a real expectation: moves within one public state, such as 6 to 7 or 2 to 1, raise no
  // state event.
  struct Row {
    int32_t from;
    Trigger trigger;
    int32_t to;
    int32_t result;
    Events events;
  } rows[] = {
      {9, kCheckCache, 9, 0, {}},
      {6, kCheckCache, 6, 0, {}},
      {6, kClockPastExpiry, 7, 0, {}},  // same family: nothing raised
      {3, kClockPastExpiry, 4, 0, {}},
      {9, kClockPastExpiry, 9, 0, {}},  // no access token cached yet
      {6, kSignout, 1, 0, {"B u1 none all", "B u1 at-secret own", "S u1 2", "A u1 2", "U alice_online 2"}},
      {9, kSignout, 1, 0, {"B u1 none all", "B u1 none own", "S u1 2", "A u1 2", "U alice_online 2"}},
      {2, kSignout, 1, 0, {"B u1 none all", "B u1 none own"}},
      {1, kSignout, 1, 0, {}},
      {0, kSignout, 0, 0, {}},
      {6, kTemporarySignout, 2, 0, {"B u1 none all", "B u1 at-secret own", "S u1 2", "A u1 2", "U alice_online 2"}},
      {2, kTemporarySignout, 2, 0, {}},
      {1, kTemporarySignout, 1, 0, {}},
      {2, kTemporarySignout2Signout, 1, 0, {}},  // silent: both states read signed out
      {1, kTemporarySignout2Signout, 1, 0, {}},
      {6, kTemporarySignout2Signout, 6, TEJ_QZ_MGR_ERROR_UNSUPPORTED, {}},
      {6, kLogin, 3, 0, {"A u1 3", "U alice_online 3"}},
      {7, kLogin, 4, 0, {"A u1 3", "U alice_online 3"}},
      {9, kLogin, 8, 0, {"A u1 3", "U alice_online 3"}},
      {3, kLogin, 3, 0, {}},
      {3, kLogout, 6, 0, {"A u1 4", "U alice_online 4"}},
      {4, kLogout, 7, 0, {"A u1 4", "U alice_online 4"}},  // 4 -> 6, then the expired token -> 7
      {8, kLogout, 9, 0, {"A u1 4", "U alice_online 4"}},
      {6, kLogout, 6, 0, {}},
      {6, kRefreshTokenDropped, 1, 0, {"S u1 2", "A u1 2", "U alice_online 2"}},
      {2, kRefreshTokenDropped, 1, 0, {}},
      {9, kSameState, 9, 0, {}},
      {9, kToState0, 0, 0, {"S u1 1", "A u1 1"}},  // no user-state event for state 0
      {6, kTerm, 1, 0, {"B u1 none all", "B u1 at-secret own", "S u1 2", "A u1 2", "U alice_online 2"}},
      {1, kTerm, 1, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.from << " trigger " << r.trigger);
    // Each row builds its own context, so no state or cached token is carried over. The callback
    // manager is shared by the rows, which is why the events have to be drained each time.
    UserPtr u = userIn(r.from);
    int32_t ret = 0;
    switch (r.trigger) {
      case kCheckCache: u->checkCache(); break;
      case kClockPastExpiry:
        // In states 6 and 3 the token runs out at kNow + 60 minutes. With the clock 55 minutes on,
        // 5 minutes remain, less than the ten-minute margin, so checkCache treats it as expired.
        ASSERT_TRUE(setNetworkTick(kNow + 55 * kMinute));
        u->checkCache();
        break;
      case kSignout: ret = u->Signout(); break;
      case kTemporarySignout: ret = u->TemporarySignout(); break;
      case kTemporarySignout2Signout: ret = u->TemporarySignout2Signout(); break;
      case kLogin: ret = u->Login(); break;
      case kLogout: ret = u->Logout(); break;
      case kRefreshTokenDropped:
        // Dropping the token changes the cache, and the state follows when checkCache looks at it.
        // Unlike Signout, this path runs no before-signout callbacks, so the rows list no B
        // events.
        u->Data().DestroyRefreshToken();
        u->checkCache();
        break;
      // Setting the state the user is already in must not queue any event.
      case kSameState: u->changeState(u->GetState(), 1); break;
      case kToState0: u->changeState(UserContext::NOT_SIGN_UP, 1); break;
      // Ending a signed-in user is a full sign-out with the same events as Signout. A user already
      // in state 1 ends silently.
      case kTerm: ret = u->Term(); break;
    }
    // userIn dates its tokens from kNow, so the clock has to go back before the next row.
    // Otherwise its sixty-minute token would already look expired.
    ASSERT_TRUE(setNetworkTick(kNow));
    EXPECT_EQ(ret, r.result);
    EXPECT_EQ(u->GetState(), r.to);
    EXPECT_EQ(takeEvents(), r.events);
  }
}

TEST_F(UserContextTest, StateLogLines) {
  // A line is printed when the move crosses between signed in and signed out: 6 to 2 and 1 to 6
  // print one, 6 to 3 does not. A move to state 0 prints (NULL) in place of the online id.
  struct Row {
    int32_t from;
    State to;
    const char* log;
  } rows[] = {
      {9, UserContext::NOT_SIGN_UP, "[QzMgrUser\tT]SIGNED_OUT user 0x10000001(NULL)\n"},
      {6, UserContext::SIGNED_OUT_VALID_SSO, "[QzMgrUser\tT]SIGNED_OUT user 0x10000001(alice_online)\n"},
      {1, UserContext::SIGNED_IN_BG, "[QzMgrUser\tT]SIGNED_IN user 0x10000001(alice_online)\n"},
      {6, UserContext::SIGNED_IN_ACTIVE, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.from);
    UserPtr u = userIn(r.from);
    // The capture starts after userIn, because the operations that lead to the start state print
    // lines of their own.
    testing::internal::CaptureStdout();
    u->changeState(r.to, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.log);
    takeEvents();
  }
}

// A failed command: (state, result, command type) -> state. Results are server answers
// and core codes; only the types that may sign out do so.
TEST_F(UserContextTest, FailedCommandSignOutPolicy) {
  struct Row {
    int32_t from;
    // Unsigned because the codes have the top bit set; they are cast for the call. The server
    // answers carry the HTTP status in their low bits: 0x82e101f7 ends in 0x1f7, which is 503, and
    // 0x82e1019a in 0x19a, which is 410.
    uint32_t result;
    int32_t type;
    int32_t to;
    // Tells whether the before-signout callbacks ran. A failed command that takes a user from 2 to
    // 1 does not run them, although an explicit Signout from state 2 does, as the transition table
    // shows.
    bool beforeSignout;
  } rows[] = {
      {6, 0x82e00013u, 2, 2, true},   // other authorization error: temporary
      {6, 0x82e00012u, 1, 2, true},
      {6, 0x82e101f7u, 2, 6, false},  // server answered 503: nothing
      {6, 0x82e1019au, 2, 1, true},   // 410: full
      {6, 0x82e00014u, 2, 1, true},
      {6, 0x80550430u, 8, 6, false},  // type 8 never signs out
      {6, 0x80550430u, 2, 1, true},
      {6, 0x80550427u, 13, 1, true},
      {6, 0x8055000du, 1, 2, true},   // update required
      {6, 0x80550402u, 3, 6, false},
      {6, 0x80550400u, 3, 1, true},   // ticket refusal
      {6, 0x8055044fu, 3, 2, true},
      {6, 0x80559b0eu, 2, 6, false},
      {6, 0x80559b02u, 1, 6, false},  // cancelled: nobody signed out
      {6, 0x82000005u, 3, 2, true},   // another platform server's error
      {6, 0x82c00000u, 3, 6, false},
      {6, 0x82e00014u, 9, 6, false},  // type 9 may not sign out
      {6, 0x82e00014u, 15, 6, false},
      {9, 0x80550400u, 7, 1, true},   // not yet validated counts as signed in
      {7, 0x8055044fu, 1, 2, true},
      {2, 0x82e00014u, 2, 1, false},  // already temporarily out: silently full
      {2, 0x82e00013u, 2, 2, false},
      {1, 0x82e00014u, 2, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.from << " 0x" << std::hex << r.result << " type " << std::dec << r.type);
    UserPtr u = userIn(r.from);
    u->applyFailurePolicy(static_cast<int32_t>(r.result), r.type);
    EXPECT_EQ(u->GetState(), r.to);
    const Events ev = takeEvents();
    // rfind with position 0 is a test for the beginning of the text. Looking at the front event is
    // enough, since the B events come ahead of the state events.
    const bool sawBefore = !ev.empty() && ev.front().rfind("B ", 0) == 0;
    EXPECT_EQ(sawBefore, r.beforeSignout);
    if (r.from == 2 || r.to == r.from) {
      // A silent move from 2 to 1 and no move at all raise nothing.
      EXPECT_TRUE(ev.empty());
    }
    if (r.to == 1) {
      // Whenever a row ends in state 1, the refresh token has to be gone as well, not just the
      // state changed.
      EXPECT_EQ(u->Data().GetRefreshToken(nullptr), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
    }
    if (r.to == 2) {
      // In state 2 the access token lookup has to answer 2, even though checkHasCredential still
      // passes for a user in this state.
      EXPECT_EQ(u->Data().GetAccessToken(nullptr, nullptr, nullptr, nullptr), 2);
    }
  }
}

TEST_F(UserContextTest, CheckQzStateAndGates) {
  struct Row {
    int32_t state;
    // A bit mask: 7 combines the three bits that the other rows try one at a time, and 0 asks for
    // nothing and passes even in state 0. The bits fail differently. In state 1, bit 1 gives
    // 0x8055000c and bit 2 gives the signed-out error; in state 0, bits 1 and 2 give the
    // not-signed-up error and bit 4 gives 0x8055000c.
    uint32_t flags;
    int32_t result;
  } rows[] = {
      {6, 0, 0},
      {6, 1, (int32_t)0x8055000c},
      {6, 2, (int32_t)0x8055000c},
      {6, 4, (int32_t)0x8055000c},
      {9, 1, (int32_t)0x8055000c},
      {3, 7, 0},
      {8, 2, 0},
      {4, 1, 0},
      {1, 2, TEJ_QZ_MGR_ERROR_SIGNED_OUT},
      {2, 2, TEJ_QZ_MGR_ERROR_SIGNED_OUT},
      {1, 1, (int32_t)0x8055000c},
      {0, 1, TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP},
      {0, 2, TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP},
      {0, 4, (int32_t)0x8055000c},
      {0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.state << " flags " << r.flags);
    UserPtr u = userIn(r.state);
    EXPECT_EQ(u->CheckQzState(r.flags), r.result);
  }
  // State 2 separates the first two checks: the user is signed out but still has a credential.
  // State 1 separates the last two: no credential is left, but the user is still signed up.
  struct Gate {
    int32_t state;
    int32_t signedIn, credential, signedUp;
  } gates[] = {
      {0, TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP, TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP, TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP},
      {1, TEJ_QZ_MGR_ERROR_SIGNED_OUT, TEJ_QZ_MGR_ERROR_SIGNED_OUT, 0},
      {2, TEJ_QZ_MGR_ERROR_SIGNED_OUT, 0, 0},
      {6, 0, 0, 0},
      {9, 0, 0, 0},
  };
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.state);
    UserPtr u = userIn(g.state);
    EXPECT_EQ(u->checkSignedIn(), g.signedIn);
    EXPECT_EQ(u->checkHasCredential(), g.credential);
    EXPECT_EQ(u->checkSignedUp(), g.signedUp);
  }
}

// Sign-in by data and binding need SSO and id stores the read-only account files do not
// offer: they fail and leave the user as it was.
TEST_F(UserContextTest, SigninByDataAndBindingFailWithReadOnlyAccountFiles) {
  UserPtr u = userIn(6);
  TejQzSsoToken sso = {};
  std::strcpy(sso.token, "sso-cookie");
  TejQzFixedAccountInfo fixed = {};
  // The account data is the user's own, so the refusals further down cannot come from a foreign
  // account.
  ASSERT_EQ(u->Data().GetFixedAccountInfo(&fixed, false), 0);
  TejQzLanguageCode lang = {};
  EXPECT_EQ(u->SigninByData(nullptr, &fixed, &lang), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  // The copy differs in one field, so the argument error can be put down to the account id of 0.
  TejQzFixedAccountInfo noAccount = fixed;
  noAccount.accountId = 0;
  EXPECT_EQ(u->SigninByData(&sso, &noAccount, &lang), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  // With complete arguments the error changes from invalid argument to unsupported, which shows
  // that the call got past its argument checks.
  EXPECT_EQ(u->SigninByData(&sso, &fixed, &lang), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(u->signupAccout(&fixed.accountId, &fixed.qzId, &sso, &fixed, &lang), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(u->signupAccout(nullptr, &fixed.qzId, &sso, &fixed, &lang), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  // After the failed calls the user is still in state 6 and nothing is queued, so no part of a
  // sign-in was carried out.
  EXPECT_EQ(u->GetState(), UserContext::SIGNED_IN_BG);
  EXPECT_TRUE(takeEvents().empty());
}

// The SSO token is never cached from the read-only files: asking for it does not sign out
// a user who holds a refresh token.
TEST_F(UserContextTest, MissingSsoTokenDoesNotSignOutAUserWithARefreshToken) {
  UserPtr u = userIn(6);
  TejQzSsoToken sso;
  // The start value of -1 makes the later 0 visible as something the call wrote, even though the
  // call returns an error.
  int32_t expired = -1;
  EXPECT_EQ(u->getCachedSsoToken(&sso, &expired), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
  EXPECT_EQ(expired, 0);
  // The signed-out error here speaks of the missing token, not of the user. A caller must not take
  // it as the user's state, which is still 6.
  EXPECT_EQ(u->GetState(), UserContext::SIGNED_IN_BG);
  UserPtr out = userIn(1);
  EXPECT_EQ(out->getCachedSsoToken(&sso, &expired), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
  EXPECT_EQ(out->GetState(), UserContext::SIGNED_OUT_INVALID_SSO);
  UserPtr none = userIn(0);
  EXPECT_EQ(none->getCachedSsoToken(&sso, &expired), TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP);
}

TEST_F(UserContextTest, SystemInitTermCodes) {
  EXPECT_EQ(UserContext::SystemTerm(), TEJ_QZ_MGR_ERROR_NOT_INITIALIZED);
  // The second round shows that SystemInit works again after SystemTerm. Within a round the
  // repeated SystemInit is refused and leaves the first one in force.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(UserContext::SystemInit(), 0);
    EXPECT_EQ(UserContext::SystemInit(), TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED);
    EXPECT_TRUE(UserContext::IsSystemInitialised());
    EXPECT_EQ(UserContext::SystemTerm(), 0);
    EXPECT_FALSE(UserContext::IsSystemInitialised());
  }
}


// ---------------------------------------------------------------- commands

constexpr const char* kToken36 = "0123456789abcdef0123456789abcdef0123";  // a well-formed token

class UserCommandTest : public UserContextTest {
 protected:
  void SetUp() override {
    UserContextTest::SetUp();
    // The core starts after the callback manager and the clock are set up, and TearDown ends the
    // two in reverse order. The request functions used below need it running.
    ASSERT_EQ(tejQzManagerCoreInit(), 0);
  }
  void TearDown() override {
    tejQzManagerCoreTerm();
    UserContextTest::TearDown();
  }

  // A command of the request linked into the user's list as addCommand leaves it.
  static QzMgrCommand* linkedCommand(UserContext& u, int32_t requestId) {
    TejQzAllocator* a = _tejQzManagerGetQzMemAllocator(0);
    auto* c = new (*a) QzMgrCommand();
    c->requestId = requestId;
    // The head is a node inside the user and the first real command hangs behind it, so an empty
    // list needs no special case. No worker is bound and no item queued here, which lets a test
    // call CommandDone directly.
    QzMgrCommand* tail = &u.commandListHead;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = c;
    c->prev = tail;
    return c;
  }
};

// What the server answered, as the request holds it when the worker has run the item.
struct Answer {
  // The kind selects which result object is created. With kNone there is no object, and just the
  // result codes reach the completion.
  enum Kind { kNone, kTokens, kTicketOnly, kTokensAndTicket, kCredential, kAuthCode } kind;
  int32_t code;            // the operation's result code
  // For kAuthCode this text is copied in as the authorization code instead.
  const char* token;       // access token text
  uint64_t accountId;      // account of the answer
  const char* refresh;     // refresh token handed back, or null
  size_t ticketLength;     // ticket bytes (0: empty)
  bool fromCache;          // the item answered from the cache at run time
};

// The completion of each command type, by worker result and server answer:
// (state, type, worker result, answer) -> (final result, state, what the cache holds).
TEST_F(UserCommandTest, CompletionTablePerCommandAndServerAnswer) {
  const uint64_t acct = kUser1AccountId;
  TicketWriter w{3, 0};
  TicketParams tp;
  // This undoes the tick conversion, so that the ticket expires two hours after kNow:
  // (63900000000000000 + 7200000000 - 62135596800000000) / 1000 gives 1764410400000 milliseconds.
  tp.expireMs = (kNow + 120 * kMinute - 62135596800000000ull) / 1000;
  const Bytes ticket = w.ticket(w.atom(0x3000, ticketBody(w, tp)));
  struct Row {
    const char* name;
    int32_t from;
    UserContext::CommandType type;
    // A failure can arrive in two ways: as the worker's result, or as the code stored in the
    // request while the worker returns 0. The rows cover both, and either can sign the user out.
    int32_t worker;
    Answer answer;
    int32_t result;
    // A stored fresh token moves states 9 and 7 to 6 but state 4 to 3, so a user who was logged in
    // stays active through the refresh.
    int32_t to;
    bool tokenCached;     // the answer's access token is now in the cache
    bool ticketCached;
  } rows[] = {
      {"refresh validates a stored sign-in", 9, UserContext::kGetAccessToken, 0,
       {Answer::kTokens, 0, kToken36, acct, nullptr, 0, false}, 0, 6, true, false},
      {"forced refresh of an expired token", 7, UserContext::kUpdateAccessToken, 0,
       {Answer::kTokens, 0, kToken36, acct, "rt-0002", 0, false}, 0, 6, true, false},
      {"logged-in user moves to active", 4, UserContext::kGetVariableAccountInfo, 0,
       {Answer::kTokens, 0, kToken36, acct, nullptr, 0, false}, 0, 3, true, false},
      {"answered from the cache at run time", 7, UserContext::kGetAccessToken, 0,
       {Answer::kTokens, 0, kToken36, acct, nullptr, 0, true}, 0, 7, false, false},
      {"token of another account", 7, UserContext::kGetParentalControlInfo, 0,
       {Answer::kTokens, 0, kToken36, acct + 1, nullptr, 0, false}, (int32_t)0x80559b05, 7, false, false},
      {"empty token from the server", 7, UserContext::kUpdateAccessToken, 0,
       {Answer::kTokens, 0, "", acct, nullptr, 0, false}, TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, 7, false, false},
      {"authorization error: temporary sign-out", 6, UserContext::kUpdateAccessToken, (int32_t)0x82e00013,
       {Answer::kNone, 0, nullptr, 0, nullptr, 0, false}, (int32_t)0x82e00013, 2, false, false},
      {"refused refresh token: full sign-out", 7, UserContext::kGetAccessToken, 0,
       {Answer::kNone, (int32_t)0x82e00014, nullptr, 0, nullptr, 0, false}, (int32_t)0x82e00014, 1, false, false},
      {"server gone (410): full sign-out", 9, UserContext::kUpdateAccessTokenInternal, (int32_t)0x82e1019a,
       {Answer::kNone, 0, nullptr, 0, nullptr, 0, false}, (int32_t)0x82e1019a, 1, false, false},
      {"server busy (503): nothing", 6, UserContext::kUpdateAccessToken, (int32_t)0x82e101f7,
       {Answer::kNone, 0, nullptr, 0, nullptr, 0, false}, (int32_t)0x82e101f7, 6, false, false},
      {"cancelled: nothing", 6, UserContext::kGetAccessToken, (int32_t)0x80559b02,
       {Answer::kNone, 0, nullptr, 0, nullptr, 0, false}, (int32_t)0x80559b02, 6, false, false},
      {"sign-in check validates", 9, UserContext::kCheckSignin, 0,
       {Answer::kTokens, 0, kToken36, acct, nullptr, 0, false}, 0, 6, true, false},
      {"sign-in check refused", 9, UserContext::kCheckSignin, 0,
       {Answer::kNone, (int32_t)0x82e00014, nullptr, 0, nullptr, 0, false}, (int32_t)0x82e00014, 1, false, false},
      {"ticket only", 6, UserContext::kGetTicket, 0,
       {Answer::kTicketOnly, 0, nullptr, acct, nullptr, ticket.size(), false}, 0, 6, false, true},
      {"ticket with a fresh token", 7, UserContext::kGetTicket, 0,
       {Answer::kTokensAndTicket, 0, kToken36, acct, nullptr, ticket.size(), false}, 0, 6, true, true},
      {"ticket with a fresh token and a rotated refresh token", 7, UserContext::kGetTicket, 0,
       {Answer::kTokensAndTicket, 0, kToken36, acct, "rt-0003", ticket.size(), false}, 0, 6, true, true},
      {"empty ticket", 6, UserContext::kGetTicket, 0,
       {Answer::kTicketOnly, 0, nullptr, acct, nullptr, 0, false}, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, 6, false, false},
      {"ticket step finds a token result", 6, UserContext::kGetTicket, 0,
       {Answer::kTokens, 0, kToken36, acct, nullptr, 0, false}, TEJ_QZ_MGR_ERROR_UNSUPPORTED, 6, false, false},
      {"ticket server refusal", 6, UserContext::kGetTicket, (int32_t)0x80550400,
       {Answer::kNone, 0, nullptr, 0, nullptr, 0, false}, (int32_t)0x80550400, 1, false, false},
      {"credential validation: no SSO store", 1, UserContext::kValidateCredential, 0,
       {Answer::kCredential, 0, kToken36, acct, nullptr, 0, false}, TEJ_QZ_MGR_ERROR_UNSUPPORTED, 1, false, false},
      {"credential refused", 1, UserContext::kValidateCredential, 0,
       {Answer::kNone, (int32_t)0x82e00014, nullptr, 0, nullptr, 0, false}, (int32_t)0x80559b0b, 1, false, false},
      {"authorization code", 6, UserContext::kGetAuthorizationCode, 0,
       {Answer::kAuthCode, 0, "code-1", 0, nullptr, 0, false}, 0, 6, false, false},
      {"empty authorization code", 6, UserContext::kGetAuthorizationCode, 0,
       {Answer::kAuthCode, 0, "", 0, nullptr, 0, false}, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, 6, false, false},
      {"authorization code, server error, type never signs out", 6, UserContext::kGetAuthorizationCode, 0,
       {Answer::kNone, (int32_t)0x82e00014, nullptr, 0, nullptr, 0, false}, (int32_t)0x82e00014, 6, false, false},
      {"errors only: positive becomes 0", 6, UserContext::kGetGameTitleToken, 5,
       {Answer::kNone, 0, nullptr, 0, nullptr, 0, false}, 0, 6, false, false},
      {"errors only, type 15 never signs out", 6, UserContext::kGetGameTitleToken, (int32_t)0x82e00013,
       {Answer::kNone, 0, nullptr, 0, nullptr, 0, false}, (int32_t)0x82e00013, 6, false, false},
      {"errors only, type 16 may sign out", 6, UserContext::kCheckTitleSystemUpdate, (int32_t)0x82e00013,
       {Answer::kNone, 0, nullptr, 0, nullptr, 0, false}, (int32_t)0x82e00013, 2, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UserPtr u = userIn(r.from);
    const int32_t requestId = tejQzManagerCoreCreateRequest();
    ASSERT_GT(requestId, 0);
    const Answer& a = r.answer;
    TejQzManagerCoreResult* res = nullptr;
    switch (a.kind) {
      case Answer::kNone: break;
      case Answer::kTokens:
        // The sign-in check has a result type of its own. One kGetTicket row also comes through
        // here and is given a plain token result on purpose, which its completion has to refuse as
        // unsupported.
        res = TejQzManagerCoreResult::Create(r.type == UserContext::kCheckSignin ? TEJ_QZ_MGR_RESULT_CHECK_SIGNIN
                                                                                 : TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN);
        break;
      case Answer::kTicketOnly: res = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_UPDATE_TICKET); break;
      case Answer::kTokensAndTicket:
        res = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN_AND_TICKET);
        break;
      case Answer::kCredential: res = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_VALIDATE_CREDENTIAL); break;
      case Answer::kAuthCode: res = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE); break;
    }
    if (res != nullptr) {
      // The parts are tested for null because a result type may lack them. That way the same lines
      // can fill each kind of object.
      if (res->AccessToken() != nullptr && a.token != nullptr) {
        std::strcpy(res->AccessToken()->token, a.token);
        res->AccessToken()->expiration = kNow + 60 * kMinute;
      }
      if (res->FixedAccountInfo() != nullptr) {
        // The data starts as a copy of the user's own account and then just the id is replaced. In
        // the row with acct + 1 the refusal 0x80559b05 therefore comes from the id alone.
        u->Data().GetFixedAccountInfo(res->FixedAccountInfo(), false);
        res->FixedAccountInfo()->accountId = a.accountId;
      }
      if (res->SsoToken() != nullptr) std::strcpy(res->SsoToken()->token, "sso");
      if (a.refresh != nullptr) {
        std::strcpy(res->RefreshToken()->token, a.refresh);
        // This mark goes with the token text. Rows without a refresh string leave it unset and
        // keep the refresh token from the account files.
        res->SetRefreshToken(true);
      }
      if (res->AuthCode() != nullptr) std::strcpy(reinterpret_cast<char*>(res->AuthCode()), a.token);
      TejQzManagerTicketBuffer* tb = nullptr;
      if (a.kind == Answer::kTicketOnly) tb = &static_cast<TejQzManagerCoreResultUpdateTicket*>(res)->ticket;
      if (a.kind == Answer::kTokensAndTicket)
        tb = &static_cast<TejQzManagerCoreResultUpdateAccessTokenAndTicket*>(res)->ticket;
      if (tb != nullptr) {
        // In the row with the empty ticket the length is 0 and nothing is copied, so the
        // completion gets a result of the right type whose ticket has no bytes.
        tb->length = static_cast<uint32_t>(a.ticketLength);
        std::memcpy(tb->data, ticket.data(), a.ticketLength);
      }
      ASSERT_EQ(_tejQzManagerRequestSetResult(requestId, a.code, res), 0);
    } else if (a.code != 0) {
      // The worker may have returned 0 here, so the code stored in the request is what makes the
      // completion fail.
      ASSERT_EQ(_tejQzManagerRequestSetResultCode(requestId, a.code), 0);
    }
    if (a.fromCache) {
      // With this mark the completion succeeds but stores nothing: the row stays in state 7 and
      // its token is not cached, because an answer taken from the cache does not count as a
      // refresh.
      ASSERT_EQ(_tejQzManagerRequestSetReturnCache(requestId, 1), 0);
    }

    QzMgrCommand* c = linkedCommand(*u, requestId);
    // The final result can differ from what the worker or the server gave. A worker result of 5
    // becomes 0 for an errors-only command, and 0x82e00014 becomes 0x80559b0b when a credential is
    // validated.
    EXPECT_EQ(u->CommandDone(r.type, r.worker, c), r.result);
    EXPECT_FALSE(u->HasCommands());  // the completion removed the command
    EXPECT_EQ(u->GetState(), r.to);
    TejQzAccessToken cached = {};
    u->Data().GetAccessToken(&cached, nullptr, nullptr, nullptr);
    // A user coming from state 6 already has "at-secret" cached, so finding some token would prove
    // nothing; the text has to be that of the answer. The struct is zeroed first, so a failed
    // lookup compares as an empty string.
    EXPECT_EQ(r.tokenCached, a.token != nullptr && a.token[0] != '\0' && std::strcmp(cached.token, a.token) == 0);
    EXPECT_EQ(r.ticketCached, u->Data().GetTicket(0, nullptr, nullptr) == 0);
    if (a.refresh != nullptr && r.result == 0) {
      TejQzAccessToken refresh = {};
      // The token rt-0001 from the files must have been replaced by the one in the answer.
      ASSERT_EQ(u->Data().GetRefreshToken(&refresh), 0);
      EXPECT_STREQ(refresh.token, a.refresh);
    }
    if (r.type == UserContext::kUpdateAccessTokenInternal) {
      // For this type the completion deletes the request itself, so a second deletion is an
      // argument error. With the other types the request is left for the caller to delete.
      EXPECT_EQ(tejQzManagerCoreDeleteRequest(requestId), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);  // already deleted
    } else {
      tejQzManagerCoreDeleteRequest(requestId);
    }
    takeEvents();
  }
}

// Answers from the cache run the callback before the operation returns and queue nothing.
TEST_F(UserCommandTest, CacheAnswersCompleteAtOnce) {
  struct Call {
    int32_t requestId = 0;
    // Starting at 1 makes a 0 prove that the callback wrote it.
    int32_t result = 1;
    int calls = 0;
  };
  // The lambda captures nothing, so it converts to a plain function pointer, and the record to
  // fill travels in the argument.
  auto cb = [](int32_t requestId, int32_t result, void* arg) {
    auto* c = static_cast<Call*>(arg);
    c->requestId = requestId;
    c->result = result;
    ++c->calls;
  };
  UserPtr u = userIn(6);
  const int32_t req = tejQzManagerCoreCreateRequest();
  Call call;
  ASSERT_EQ(u->BeginGetAccessToken(req, cb, &call), 0);
  // The user in state 6 holds a token with sixty minutes left, so no work item is needed: the
  // callback has already run when the call returns, and the command list stays empty.
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.result, 0);
  EXPECT_FALSE(u->HasCommands());
  int32_t code = -1;
  TejQzAccessToken token = {};
  // The callback receives just the request id and a result code. The token itself is fetched from
  // the request.
  ASSERT_EQ(tejQzManagerCoreUpdateAccessTokenResult(req, &code, &token, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr),
            0);
  EXPECT_STREQ(token.token, "at-secret");
  // A request that already holds a result keeps it; the callback gets 0.
  Call again;
  ASSERT_EQ(u->BeginGetVariableAccountInfo(req, cb, &again), 0);
  EXPECT_EQ(again.calls, 1);
  EXPECT_EQ(again.result, 0);

  const int32_t check = tejQzManagerCoreCreateRequest();
  Call signin;
  ASSERT_EQ(u->BeginCheckSignin(check, cb, &signin), 0);
  EXPECT_EQ(signin.calls, 1);
  EXPECT_EQ(signin.result, 0);

  struct Gate {
    int32_t state;
    int32_t checkSignin;
    int32_t getToken;
  } gates[] = {
      {0, TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP, TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP},
      {1, TEJ_QZ_MGR_ERROR_SIGNED_OUT, TEJ_QZ_MGR_ERROR_SIGNED_OUT},
      {2, TEJ_QZ_MGR_ERROR_SIGNED_OUT, TEJ_QZ_MGR_ERROR_SIGNED_OUT},
  };
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.state);
    UserPtr v = userIn(g.state);
    Call none;
    if (g.state != 2) {
      EXPECT_EQ(v->BeginCheckSignin(check, cb, &none), g.checkSignin);
    }
    // A refusal is reported by the return value alone and the callback does not run, so a caller
    // that gets an error here must not wait for one.
    EXPECT_EQ(v->BeginGetAccessToken(req, cb, &none), g.getToken);
    EXPECT_EQ(v->BeginGetTicket(req, 1536, cb, &none), g.getToken);
    EXPECT_EQ(none.calls, 0);
    EXPECT_FALSE(v->HasCommands());
  }
  // The console moved to another network environment: the stored account may not sign in.
  ASSERT_TRUE(root_.setEnvironment("sp-int"));
  Call refused;
  TejQzLoginId login = {};
  TejQzPassword password = {};
  // The context u was started under np and is still signed in. The refusal follows from the
  // environment found at the time of the call, not from the user's state.
  EXPECT_EQ(u->BeginValidateCredential(req, &login, &password, cb, &refused), TEJ_QZ_MGR_ERROR_ENV_DIFFERS);
  EXPECT_EQ(u->BeginRevalidatePassword(req, &login, &password, cb, &refused), TEJ_QZ_MGR_ERROR_ENV_DIFFERS);
  EXPECT_EQ(refused.calls, 0);
  EXPECT_FALSE(u->HasCommands());
  ASSERT_TRUE(root_.setEnvironment("np"));
  // Neither SystemInit nor the login service was started in this test, so these two static calls
  // answer that they are not initialized.
  EXPECT_EQ(UserContext::BeginPfAuth(req, 0, cb, &call), TEJ_QZ_MGR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(UserContext::SyncLocalUser(), TEJ_QZ_MGR_ERROR_NOT_INITIALIZED);
  tejQzManagerCoreDeleteRequest(req);
  tejQzManagerCoreDeleteRequest(check);
}


// A work item that waits for the test to open its gate and, when it finishes, hands its
// completion record to the test instead of the login service; the test then completes the
// command the way the login service does.
struct Journal {
  std::mutex mu;
  // Used in both directions: the test signals that the gate is open, and the worker signals that
  // an item has finished. The mutex guards both fields below.
  std::condition_variable cv;
  // Once the gate is open it stays open for the journal's lifetime, so items that start later pass
  // straight through.
  bool open = false;
  std::vector<std::pair<void*, int>> finished;  // (completion record, result) in order
};
Journal* g_journal = nullptr;

class GatedItem : public QzManagerWorkItemBase {
 public:
  GatedItem(int32_t request, int result, bool viaLoginService = false)
      : result_(result), viaLoginService_(viaLoginService) {
    requestId = request;
  }
  int Run() override {
    std::unique_lock<std::mutex> l(g_journal->mu);
    // The wait gives up the mutex while it blocks, so the test can open the gate. The predicate
    // lets an item through at once if the gate was opened before the worker got here.
    g_journal->cv.wait(l, [] { return g_journal->open; });
    return result_;
  }
  void Finish(int result) override {
    // Through the login service the record is consumed; the journal keeps only the result.
    void* record = viaLoginService_ ? nullptr : callbackArg;
    // The notification comes before the journal is locked, so whatever completion it sets off does
    // not run with this mutex held.
    if (viaLoginService_) NotifyCallback(result);
    std::lock_guard<std::mutex> l(g_journal->mu);
    g_journal->finished.emplace_back(record, result);
    g_journal->cv.notify_all();
  }

 private:
  int result_;
  bool viaLoginService_;
};

TEST_F(UserCommandTest, CommandsOfOneUserShareOneWorkerUntilTheLastIsRemoved) {
  Journal journal;
  g_journal = &journal;
  TejQzManager::WorkerThreadPool* pool = TejQzManager::WorkerThreadPool::GetInstance();
  // A single worker thread makes the order certain: the two commands run one after the other, and
  // the journal lists them as they were queued.
  ASSERT_EQ(pool->InitObjectPool(1, 0, 0, 0, 0), 0);
  TejQzAllocator* a = _tejQzManagerGetQzMemAllocator(0);
  UserPtr u = userIn(6);
  int calls = 0;
  auto cb = [](int32_t, int32_t, void* arg) { ++*static_cast<int*>(arg); };

  const int32_t r1 = tejQzManagerCoreCreateRequest();
  const int32_t r2 = tejQzManagerCoreCreateRequest();
  for (int32_t r : {r1, r2}) {
    auto* c = new (*a) QzMgrCommand();
    // The first item reports 1 and the second an error. The completion of this command type turns
    // the 1 into 0 and passes the error on, which gives the two values in want.
    c->SetWorkItem(r, new (*a) GatedItem(r, r == r1 ? 1 : (int)0x82e00013));
    c->SetCallback(cb, &calls);
    ASSERT_GE(u->addCommand(c, UserContext::kGetGameTitleToken), 0);
    int32_t owner = -1;
    ASSERT_EQ(_tejQzManagerRequestGetLocalUserId(r, &owner), 0);
    EXPECT_EQ(owner, kUser1);  // the request now belongs to the user
  }
  EXPECT_EQ(u->BoundWorker(), pool->Thread(0));
  // The count is 1 although two commands are queued: the user holds the worker once, however many
  // commands are in its list.
  EXPECT_EQ(pool->Thread(0)->useCount, 1);

  // A request of another user is not queued and its callback never runs.
  const int32_t r3 = tejQzManagerCoreCreateRequest();
  // Setting the owner beforehand makes addCommand meet a request that already belongs to someone
  // else.
  ASSERT_EQ(_tejQzManagerRequestSetLocalUserId(r3, kUser2), 0);
  auto* foreign = new (*a) QzMgrCommand();
  auto* foreignItem = new (*a) GatedItem(r3, 0);
  foreign->SetWorkItem(r3, foreignItem);
  foreign->SetCallback(cb, &calls);
  EXPECT_EQ(u->addCommand(foreign, UserContext::kGetGameTitleToken), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  // The item was not queued, so the worker will not run it and the test deletes it by hand.
  delete foreignItem;

  {
    std::unique_lock<std::mutex> l(journal.mu);
    journal.open = true;
    journal.cv.notify_all();
    // Opening the gate and waiting share one lock. The wait releases it, which lets the worker
    // pass the gate and record its items; leaving with two entries means both commands have run.
    journal.cv.wait(l, [&] { return journal.finished.size() == 2; });
  }
  // Completed in queue order; the worker stays bound until the list is empty.
  const std::vector<int32_t> want = {0, (int32_t)0x82e00013};
  for (size_t i = 0; i < 2; ++i) {
    // The record made when the command was added names the user, the type and the command. The
    // item got it as its callback argument, and since the login service is left out here, the test
    // uses it and then frees it with the manager's own function.
    auto* record = static_cast<UserContext::CommandRecord*>(journal.finished[i].first);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->userId, kUser1);
    EXPECT_EQ(record->command->requestId, i == 0 ? r1 : r2);
    EXPECT_EQ(u->CommandDone(record->type, journal.finished[i].second, record->command), want[i]);
    _tejQzManagerDefaultFreeImpl(record);
    // After the first completion the second command is still listed and keeps the worker bound.
    // After the second the list is empty and the worker is let go, which brings its use count to
    // 0.
    EXPECT_EQ(u->HasCommands(), i == 0);
    EXPECT_EQ(u->BoundWorker() != nullptr, i == 0);
  }
  EXPECT_EQ(pool->Thread(0)->useCount, 0);
  // CommandDone returns the final value but does not run the caller's callback. That happens when
  // the completion goes through the login service, as in the next test.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(u->GetState(), UserContext::SIGNED_IN_BG);  // type 15 never signs out
  auto* stray = new (*a) QzMgrCommand();
  EXPECT_EQ(u->removeCommand(stray), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);  // not in the list: left alone
  // removeCommand refused the command and did not free it, so it still belongs to the test.
  delete stray;

  // The pool ends before the requests are deleted and the journal pointer is cleared, because its
  // worker thread uses both.
  pool->TermObjectPool();
  TejQzManager::WorkerThreadPool::DeleteInstance();
  for (int32_t r : {r1, r2, r3}) tejQzManagerCoreDeleteRequest(r);
  g_journal = nullptr;
}


// A finished command reaches its user through the login service: the completion runs under
// the user lock, its events are delivered after it, then the caller's callback runs.
TEST_F(UserCommandTest, FinishedCommandCompletesThroughTheLoginService) {
  Journal journal;
  g_journal = &journal;
  ASSERT_GE(tejNetInit(), 0);
  // A static local is initialised once per process, so the global library set-up is not repeated
  // when the test runs again in the same process.
  static const bool libsUp = tejSslGlobalInit() >= 0 && tejHttpGlobalInit() >= 0;
  ASSERT_TRUE(libsUp);
  const int32_t netPool = tejNetPoolCreate("QzMgrUserCtxTest", 0x4000, 0);
  ASSERT_GE(netPool, 0);
  // The files have to exist before InitLocalUsers reads them, so that kUser1 starts signed in. The
  // events of that start are dropped below to leave just those of the commands.
  writeFiles(kUser1);
  TejQzManager::LoginSvc* svc = TejQzManager::LoginSvc::GetInstance();
  ASSERT_EQ(svc->Init(netPool, 0, 0, 0), 0);
  ASSERT_EQ(svc->InitLocalUsers(), 0);
  takeEvents();

  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int32_t, int32_t>> calls;  // (request id, value)
    std::vector<std::string> eventsSeen;             // events delivered before the callback
  } done;
  // The callback lambda captures nothing and could not name the local record, but it can use a
  // static pointer to it.
  static Done* s_done = nullptr;
  s_done = &done;
  auto cb = [](int32_t requestId, int32_t value, void*) {
    std::lock_guard<std::mutex> l(s_done->mu);
    // The copy is made inside the callback, so it holds exactly the events delivered before it.
    // Each step overwrites it, and the check at the end sees that of the last step.
    s_done->eventsSeen = *g_events;
    s_done->calls.emplace_back(requestId, value);
    s_done->cv.notify_all();
  };
  // The worker result 7 becomes 0 and leaves the user signed in. The second type may sign a user
  // out, so its authorization error changes the public state from 3 to 2.
  struct Step {
    UserContext::CommandType type;
    int result;
    int32_t value;
    int32_t signin;  // public sign-in state afterwards
  } steps[] = {
      {UserContext::kGetGameTitleToken, 7, 0, 3},
      {UserContext::kCheckTitleSystemUpdate, (int)0x82e00013, (int32_t)0x82e00013, 2},
  };
  TejQzAllocator* a = _tejQzManagerGetQzMemAllocator(0);
  // No item has been queued yet, so the gate can be opened without the lock, and the items below
  // run without waiting.
  journal.open = true;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.type);
    const int32_t req = tejQzManagerCoreCreateRequest();
    svc->lockUserMutex();
    // The user pointer is fetched and used under the user lock, because the completion on the
    // worker thread changes the same command list.
    UserContext* u = svc->getUser(kUser1);
    ASSERT_NE(u, nullptr);
    auto* c = new (*a) QzMgrCommand();
    c->SetWorkItem(req, new (*a) GatedItem(req, st.result, true));
    c->SetCallback(cb, nullptr);
    const int32_t queued = u->addCommand(c, st.type);
    // The lock must be released before the wait below. The completion needs it too, so waiting
    // with it held would block both threads.
    svc->unlockUserMutex();
    ASSERT_GE(queued, 0);
    {
      std::unique_lock<std::mutex> l(done.mu);
      done.cv.wait(l, [&] { return !done.calls.empty(); });
      EXPECT_EQ(done.calls.front(), std::make_pair(req, st.value));
      done.calls.clear();
    }
    TejQzSigninState state = 0;
    // The callback comes last, so once it has been seen the new state, the empty list and the
    // released worker can be checked without further waiting.
    ASSERT_EQ(svc->GetSigninState(kUser1, &state), 0);
    EXPECT_EQ(state, st.signin);
    svc->lockUserMutex();
    EXPECT_FALSE(svc->getUser(kUser1)->HasCommands());
    EXPECT_EQ(svc->getUser(kUser1)->BoundWorker(), nullptr);
    svc->unlockUserMutex();
    tejQzManagerCoreDeleteRequest(req);
  }
  // The temporary sign-out's events were delivered before the callback ran.
  const Events want = {"B u1 none all", "B u1 none own", "S u1 2", "A u1 2", "U alice_online 2"};
  // The user was still in state 9 with no access token cached, so even the callback registered for
  // kUser1 is given none.
  EXPECT_EQ(done.eventsSeen, want);

  // The service stops before the worker pool goes, and the network pool it was started with goes
  // after both. The pointers used by the items and the callback are cleared at the very end, when
  // no worker is left to read them.
  EXPECT_EQ(svc->Term(), 0);
  TejQzManager::LoginSvc::DeleteInstance();
  TejQzManager::WorkerThreadPool::DeleteInstance();
  tejNetPoolDestroy(netPool);
  g_journal = nullptr;
  s_done = nullptr;
}

}  // namespace
