// A local user's sign-in state machine over real account files, the real data cache and
// the shell callback manager: start-up states, transitions with the events they queue,
// the sign-out policy for failed commands and the state tests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mgr_env.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/user_context.h"

namespace {

using namespace qzmgr;
using TejQzManager::DakCbMgr;
using TejQzManager::UserContext;
using State = UserContext::UserSigninState;

constexpr uint64_t kNow = 63900000000000000ull;
constexpr uint64_t kMinute = 60ull * 1000000;
constexpr int32_t kUnknownUser = 0x100000ee;

std::vector<std::string>* g_events = nullptr;

std::string who(int32_t user) { return user == kUser1 ? "u1" : user == kUser2 ? "u2" : std::to_string(user); }
void onSignin(int32_t user, TejQzSigninState s, void*) { g_events->push_back("S " + who(user) + " " + std::to_string(s)); }
void onActive(int32_t user, TejQzActiveSigninState s, void*) {
  g_events->push_back("A " + who(user) + " " + std::to_string(s));
}
void onUserState(const TejQzOnlineId* id, TejQzActiveSigninState s, void*) {
  g_events->push_back("U " + std::string(id->data, strnlen(id->data, sizeof(id->data))) + " " + std::to_string(s));
}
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
    static char all[] = "all", own[] = "own";
    mgr_->AddSigninStateCallback(-1, onSignin, nullptr);
    mgr_->AddActiveSigninStateCallback(-1, onActive, nullptr);
    mgr_->AddUserStateCallback(nullptr, onUserState, nullptr);
    mgr_->AddBeforeSignoutCallback(-1, onBeforeSignout, all);
    mgr_->AddBeforeSignoutCallback(kUser1, onBeforeSignout, own);
  }
  void TearDown() override {
    DakCbMgr::DeleteInstance();
    g_events = nullptr;
  }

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
    mgr_->NotifyEvents();
    std::vector<std::string> out;
    out.swap(events_);
    return out;
  }

  UserPtr newUser(int32_t id) {
    TejQzAllocator* allocator = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    return UserPtr(new (*allocator) UserContext(id));
  }

  // Stores an access token into the user's cache as a completed refresh would.
  static void storeToken(UserContext& u, uint64_t expiration) {
    TejQzAccessToken t = {};
    std::strcpy(t.token, "at-secret");
    t.expiration = expiration;
    TejQzFixedAccountInfo f = {};
    ASSERT_EQ(u.Data().GetFixedAccountInfo(&f, false), 0);
    TejQzVariableAccountInfo v = {};
    std::strcpy(v.language.code, "en");
    ASSERT_EQ(u.Data().SetAccessToken(&t, nullptr, &f, &v, nullptr), 0);
  }

  // A user of kUser1 brought to the state through the operations that lead there; the
  // events of the way are dropped.
  UserPtr userIn(int32_t state) {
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
        u->checkCache();
        if (state == 4) u->Login();
        break;
      default: ADD_FAILURE() << "no way to state " << state;
    }
    EXPECT_EQ(u->GetState(), state);
    takeEvents();
    return u;
  }

  MgrRoot root_;
  std::vector<uint8_t> key_;
  DakCbMgr* mgr_ = nullptr;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

TEST(UserContextStates, NamesAndPublicStatesOfEveryState) {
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
  for (int32_t type = -1; type <= 26; ++type) {
    const bool forcing = (type >= 1 && type <= 7) || type == 13 || type == 14 || type == 16 || type == 19 || type == 21;
    EXPECT_EQ(UserContext::needsForceSignout(type), forcing ? 1 : 0) << type;
  }
}

// Start-up: only a valid refresh token stored for the current environment signs the user
// in, without any network exchange; a missing or unreadable environment does not.
TEST_F(UserContextTest, StartStateComesFromTheAccountFilesAndTheEnvironment) {
  enum Setup { kValid, kOtherEnv, kNoTokenFile, kEmptyRefresh, kRegistryWithoutEnv, kNoAccount };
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
    ASSERT_TRUE(root_.setEnvironment("np"));
    int32_t user = kUser1;
    switch (c.setup) {
      case kValid: writeFiles(kUser1); break;
      case kOtherEnv: writeFiles(kUser1, "sp-int"); break;
      case kNoTokenFile:
        writeFiles(kUser1);
        root_.removeUserFile(kUser1, "token.dat");
        break;
      case kEmptyRefresh: writeFiles(kUser1, "np", ""); break;
      case kRegistryWithoutEnv:
        writeFiles(kUser1);
        ASSERT_TRUE(root_.setEnvironment("np", true, false));
        break;
      case kNoAccount:
        writeFiles(kUser2);
        user = kUser2;
        break;
    }
    UserPtr u = newUser(user);
    testing::internal::CaptureStdout();
    const int32_t ret = u->Init();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(u->GetState(), c.state);
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    EXPECT_EQ(takeEvents(), c.events);
    TejQzSigninState s = 0;
    TejQzActiveSigninState a = 0;
    ASSERT_EQ(u->GetSigninState(&s), 0);
    ASSERT_EQ(u->GetActiveSigninState(&a), 0);
    EXPECT_EQ(s, UserContext::convQzSigninState(c.state));
    EXPECT_EQ(a, UserContext::convQzActiveSigninState(c.state));
  }
  ASSERT_TRUE(root_.setEnvironment("np"));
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
    UserPtr u = userIn(r.from);
    int32_t ret = 0;
    switch (r.trigger) {
      case kCheckCache: u->checkCache(); break;
      case kClockPastExpiry:
        ASSERT_TRUE(setNetworkTick(kNow + 55 * kMinute));
        u->checkCache();
        break;
      case kSignout: ret = u->Signout(); break;
      case kTemporarySignout: ret = u->TemporarySignout(); break;
      case kTemporarySignout2Signout: ret = u->TemporarySignout2Signout(); break;
      case kLogin: ret = u->Login(); break;
      case kLogout: ret = u->Logout(); break;
      case kRefreshTokenDropped:
        u->Data().DestroyRefreshToken();
        u->checkCache();
        break;
      case kSameState: u->changeState(u->GetState(), 1); break;
      case kToState0: u->changeState(UserContext::NOT_SIGN_UP, 1); break;
      case kTerm: ret = u->Term(); break;
    }
    ASSERT_TRUE(setNetworkTick(kNow));
    EXPECT_EQ(ret, r.result);
    EXPECT_EQ(u->GetState(), r.to);
    EXPECT_EQ(takeEvents(), r.events);
  }
}

TEST_F(UserContextTest, StateLogLines) {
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
    uint32_t result;
    int32_t type;
    int32_t to;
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
    const bool sawBefore = !ev.empty() && ev.front().rfind("B ", 0) == 0;
    EXPECT_EQ(sawBefore, r.beforeSignout);
    if (r.from == 2 || r.to == r.from) {
      // A silent move from 2 to 1 and no move at all raise nothing.
      EXPECT_TRUE(ev.empty());
    }
    if (r.to == 1) {
      EXPECT_EQ(u->Data().GetRefreshToken(nullptr), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
    }
    if (r.to == 2) {
      EXPECT_EQ(u->Data().GetAccessToken(nullptr, nullptr, nullptr, nullptr), 2);
    }
  }
}

TEST_F(UserContextTest, CheckQzStateAndGates) {
  struct Row {
    int32_t state;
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
  ASSERT_EQ(u->Data().GetFixedAccountInfo(&fixed, false), 0);
  TejQzLanguageCode lang = {};
  EXPECT_EQ(u->SigninByData(nullptr, &fixed, &lang), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  TejQzFixedAccountInfo noAccount = fixed;
  noAccount.accountId = 0;
  EXPECT_EQ(u->SigninByData(&sso, &noAccount, &lang), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(u->SigninByData(&sso, &fixed, &lang), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(u->signupAccout(&fixed.accountId, &fixed.qzId, &sso, &fixed, &lang), TEJ_QZ_MGR_ERROR_UNSUPPORTED);
  EXPECT_EQ(u->signupAccout(nullptr, &fixed.qzId, &sso, &fixed, &lang), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(u->GetState(), UserContext::SIGNED_IN_BG);
  EXPECT_TRUE(takeEvents().empty());
}

// The SSO token is never cached from the read-only files: asking for it does not sign out
// a user who holds a refresh token.
TEST_F(UserContextTest, MissingSsoTokenDoesNotSignOutAUserWithARefreshToken) {
  UserPtr u = userIn(6);
  TejQzSsoToken sso;
  int32_t expired = -1;
  EXPECT_EQ(u->getCachedSsoToken(&sso, &expired), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(u->GetState(), UserContext::SIGNED_IN_BG);
  UserPtr out = userIn(1);
  EXPECT_EQ(out->getCachedSsoToken(&sso, &expired), TEJ_QZ_MGR_ERROR_SIGNED_OUT);
  EXPECT_EQ(out->GetState(), UserContext::SIGNED_OUT_INVALID_SSO);
  UserPtr none = userIn(0);
  EXPECT_EQ(none->getCachedSsoToken(&sso, &expired), TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP);
}

TEST_F(UserContextTest, SystemInitTermCodes) {
  EXPECT_EQ(UserContext::SystemTerm(), TEJ_QZ_MGR_ERROR_NOT_INITIALIZED);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(UserContext::SystemInit(), 0);
    EXPECT_EQ(UserContext::SystemInit(), TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED);
    EXPECT_TRUE(UserContext::IsSystemInitialised());
    EXPECT_EQ(UserContext::SystemTerm(), 0);
    EXPECT_FALSE(UserContext::IsSystemInitialised());
  }
}

}  // namespace
