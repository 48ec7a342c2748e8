// The login service's user registry, queries, request functions and End… operations over
// real user contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "login_svc_fixture.h"

namespace {

using namespace login_svc_test;

// ---- registry ----

TEST_F(LoginSvcTest, LocalUsersLoadOnceAndSyncNeedsTheFirstLoad) {
  writeAccount(kUser1, kUser1AccountId, "alice", "np");
  // With no first load there is no list to bring up to date, so the call is refused, and no user
  // is known yet.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, svc_->SyncLocalUsers());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, signinState(kUser1));
  EXPECT_EQ(0, svc_->InitLocalUsers());
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_SIGNED_IN, signinState(kUser1));
  // user2 is registered without an account. It still gets a context, which is why the answer is a
  // state and not NO_SUCH_USER.
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_NOT_SIGNED_UP, signinState(kUser2));

  // The refusal is also printed, and the text is compared in full, including the tab after the
  // service name.
  testing::internal::CaptureStdout();
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED, svc_->InitLocalUsers());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "[QzMgrLoginSvc\t] InitLocalUsers() Already initialized local user\n"));
  EXPECT_EQ(0, svc_->SyncLocalUsers());  // nothing changed: the list read's result
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_SIGNED_IN, signinState(kUser1));
}

// A failed read of the registered users loads nobody but does not fail the first load:
// the console comes up without users, and the next synchronisation loads them once the
// user service answers again.
TEST_F(LoginSvcTest, InitLocalUsersSucceedsWithoutTheUserServiceAndTheNextSyncLoads) {
  writeAccount(kUser1, kUser1AccountId, "alice", "np");
  // With the user service down, the read of the registered users fails during the first load.
  tejUserServiceTerminate();
  EXPECT_EQ(0, svc_->InitLocalUsers());
  int32_t count = -1;
  // 0x1f sets all five filter bits, so a count of 0 means that there are no users at all, not that
  // the filter hid them.
  EXPECT_EQ(0, svc_->GetUserNum(0x1f, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, signinState(kUser1));
  // The failed read still counts as the first load. A second InitLocalUsers is refused, and
  // SyncLocalUsers is the way to get the users in.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED, svc_->InitLocalUsers());

  ASSERT_GE(tejUserServiceInitialize(nullptr), 0);
  EXPECT_EQ(0, svc_->SyncLocalUsers());
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_SIGNED_IN, signinState(kUser1));
}

TEST_F(LoginSvcTest, UserCountAndListFollowTheFilterMask) {
  loadDefaultUsers();  // user1 signed in in the background (4), user2 not signed up (1)
  struct Case {
    // Bit 0x2 selects state 4 and bit 0x8 state 1. So 0x3 counts user1 alone, 0xa counts both
    // users, and bits above 0x1f select nobody.
    int32_t filter;
    int32_t count;
  } cases[] = {{0, 0},   {0x1, 0}, {0x2, 1}, {0x3, 1},    {0x4, 0},    {0x8, 1},
               {0xa, 2}, {0x10, 0}, {0x1f, 2}, {0x20, 0}, {0x7fffffe0, 0}};
  for (const Case& c : cases) {
    int32_t count = -1;
    EXPECT_EQ(0, svc_->GetUserNum(c.filter, &count)) << c.filter;
    EXPECT_EQ(c.count, count) << c.filter;
    TejQzManagerUserInfo list[4];
    count = -1;
    // Count and list must agree for each filter, since callers may size the list by the count.
    EXPECT_EQ(0, svc_->GetUserList(c.filter, list, 4, &count)) << c.filter;
    EXPECT_EQ(c.count, count) << c.filter;
  }
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetUserNum(3, nullptr));

  TejQzManagerUserInfo list[4];
  // The fill pattern shows which records the call wrote; a record that still holds 0xee was not
  // touched.
  std::memset(list, 0xee, sizeof(list));
  int32_t count = -1;
  ASSERT_EQ(0, svc_->GetUserList(0x1f, list, 4, &count));
  ASSERT_EQ(2, count);
  EXPECT_EQ(kUser1, list[0].userId);  // order of addition
  EXPECT_EQ(4, list[0].activeSigninState);
  EXPECT_EQ(kUser1AccountId, list[0].accountId);
  EXPECT_STREQ("alice", list[0].qzId.onlineId.data);
  EXPECT_EQ(0, list[0].loggedIn);
  EXPECT_EQ(kUser2, list[1].userId);
  EXPECT_EQ(1, list[1].activeSigninState);
  EXPECT_EQ(0u, list[1].accountId);  // not signed in: id and account zeroed
  // The whole id struct is compared, so leftovers in fields other than the online id would show
  // too.
  const TejQzId zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &list[1].qzId, sizeof(zero)));
  EXPECT_EQ(0xeeeeeeee, static_cast<uint32_t>(list[2].userId));  // untouched past the count

  // The walk stops when max records are written.
  count = -1;
  // The count gives the records written, not the users that match: two match here, but it reports
  // 1.
  ASSERT_EQ(0, svc_->GetUserList(0x1f, list, 1, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(kUser1, list[0].userId);
  // Each row breaks one argument: a null list, a maximum of 0, a null count.
  for (auto [l, m, c] : {std::tuple<TejQzManagerUserInfo*, int32_t, int32_t*>{nullptr, 4, &count},
                         {list, 0, &count}, {list, 4, nullptr}}) {
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetUserList(3, l, m, c));
  }

  // Calls the static filter directly, which reaches states that the loaded users do not have. Bits
  // 1, 2, 4 and 8 stand for states 3, 4, 2 and 1, while 0x10 looks at loggedIn and passes even
  // with state 0. States 0 and 5 match no bit, so 0x1f turns them down when loggedIn is 0.
  struct FilterCase {
    int32_t filter, loggedIn, state, passes;
  } filters[] = {{1, 0, 3, 1}, {1, 0, 4, 0}, {2, 0, 4, 1}, {4, 0, 2, 1}, {8, 0, 1, 1}, {0x10, 1, 0, 1},
                 {0x10, 0, 3, 0}, {0x1f, 0, 5, 0}, {0x1f, 0, 0, 0}, {0x1e, 0, 3, 0}, {0x20, 1, 3, 0}};
  for (const FilterCase& f : filters)
    EXPECT_EQ(f.passes, LoginSvc::filterState(f.filter, f.loggedIn, f.state)) << f.filter << " " << f.state;
}

// GetUserId has one overload per kind of id. The tests set user back to -1 before each call, so
// that a correct answer cannot be left over from the call before.
TEST_F(LoginSvcTest, IdConversionsAndOnlineIdQueries) {
  loadDefaultUsers();
  const TejQzOnlineId alice = onlineId("alice");
  const TejQzOnlineId unknown = onlineId("mallory");
  int32_t user = -1;
  EXPECT_EQ(0, svc_->GetUserId(&alice, &user));
  EXPECT_EQ(kUser1, user);
  TejQzId qzId{};
  // Only the online id is filled in and the rest stays zero, which is enough for this lookup.
  qzId.onlineId = alice;
  user = -1;
  EXPECT_EQ(0, svc_->GetUserId(&qzId, &user));
  EXPECT_EQ(kUser1, user);
  user = -1;
  const uint64_t account = kUser1AccountId;
  EXPECT_EQ(0, svc_->GetUserId(&account, &user));
  EXPECT_EQ(kUser1, user);
  TejQzMAccountId mAccount{};
  // Must match the --m-account-id that loadDefaultUsers passes to the account tool.
  std::strcpy(mAccount.data, "m-alice");
  user = -1;
  EXPECT_EQ(0, svc_->GetUserId(&mAccount, &user));
  EXPECT_EQ(kUser1, user);

  const uint64_t otherAccount = 77;
  TejQzMAccountId otherM{};
  std::strcpy(otherM.data, "m-bob");
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetUserId(&unknown, &user));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetUserId(&otherAccount, &user));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetUserId(&otherM, &user));
  // The cast picks the overload; a bare nullptr would fit several pointer types and not compile.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetUserId(static_cast<const TejQzOnlineId*>(nullptr), &user));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetUserId(static_cast<const TejQzId*>(nullptr), &user));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetUserId(&account, nullptr));

  TejQzManagerUserInfo info;
  // Filled with a pattern so that the fields checked below must have been written by the call.
  std::memset(&info, 0xee, sizeof(info));
  ASSERT_EQ(0, svc_->GetUserInfo(&alice, &info));
  EXPECT_STREQ("alice", info.qzId.onlineId.data);
  EXPECT_EQ(kUser1AccountId, info.accountId);
  EXPECT_EQ(kUser1, info.userId);
  EXPECT_EQ(4, info.activeSigninState);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetUserInfo(&unknown, &info));

  uint64_t accountId = 0;
  EXPECT_EQ(0, svc_->GetAccountId(&alice, true, &accountId));
  EXPECT_EQ(kUser1AccountId, accountId);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetAccountId(&unknown, false, &accountId));
  TejQzActiveSigninState state = 0;
  EXPECT_EQ(0, svc_->GetUserState(&alice, &state));
  EXPECT_EQ(4, state);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetUserState(&alice, nullptr));

  // Starts at 7 to show that the output is set to 0 even when the user is not found.
  uint32_t flag = 7;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetAuthServerErrorFlag(&unknown, &flag));
  EXPECT_EQ(0u, flag);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetAuthServerErrorFlag(&alice, nullptr));

  TejQzManagerQzEnv env{};
  EXPECT_EQ(0, svc_->GetAccountQzEnv(kUser1, &env));
  // The environment that writeAccount stored in the account file.
  EXPECT_STREQ("np", env.name);
  TejQzId id{};
  EXPECT_EQ(0, svc_->GetQzIdNB(kUser1, true, &id));
  EXPECT_STREQ("alice", id.onlineId.data);
  // By user id, the two failures stay apart: user2 has a context but no account, and kNobody has
  // no context.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP, svc_->GetQzIdNB(kUser2, true, &id));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetQzIdNB(kNobody, true, &id));

  // A refresh token is held by user1 only; an unknown user is "no", not an error.
  EXPECT_EQ(1, svc_->IsValidRefreshToken(kUser1));
  EXPECT_EQ(0, svc_->IsValidRefreshToken(kUser2));
  EXPECT_EQ(0, svc_->IsValidRefreshToken(kNobody));

  // A null id is turned down before any lookup, so these calls answer INVALID_ARGUMENT and not
  // NO_SUCH_USER. The typed null also settles which overload is meant.
  for (const TejQzOnlineId* missing : {static_cast<const TejQzOnlineId*>(nullptr)}) {
    TejQzLanguageCode language{};
    int8_t age = 0;
    TejQzParentalControlInfo parental{};
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetLastAccountLanguage(missing, &language));
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetParentalControlInfoNB(missing, &age, &parental));
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->ClearParentalControlInfo(missing));
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->CheckQzState(missing, 1));
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->GetTicketNB(nullptr, 1, 0, nullptr, nullptr));
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->CheckTitlePatch(nullptr));
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->CheckTitleSystemUpdate(nullptr));
  }
}

// Account data stored under another network environment hides the user from every
// online-id call, while calls by user id still find it.
TEST_F(LoginSvcTest, AccountOfAnotherEnvironmentIsInvisibleByOnlineId) {
  // The only difference from the default setup that matters is the environment name, "other"
  // instead of "np".
  writeAccount(kUser1, kUser1AccountId, "alice", "other");
  ASSERT_EQ(0, svc_->InitLocalUsers());
  const TejQzOnlineId alice = onlineId("alice");
  uint64_t accountId = 0;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetAccountId(&alice, false, &accountId));
  int32_t user = -1;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetUserId(&alice, &user));
  // By user id the user exists but counts as signed out, since the stored account is not usable
  // here. NO_SUCH_USER would mean that the context is missing.
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_SIGNED_OUT, signinState(kUser1));
}

TEST_F(LoginSvcTest, SignoutsMoveTheStateAndTemporarySignoutIsReported) {
  loadDefaultUsers();
  int32_t temporary = -1;
  EXPECT_EQ(0, svc_->IsTemporarySignout(kUser1, &temporary));
  EXPECT_EQ(0, temporary);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, svc_->IsTemporarySignout(kUser1, nullptr));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->IsTemporarySignout(kNobody, &temporary));

  // A temporary sign-out changes the visible state and sets the mark, but keeps the refresh token;
  // the next checks cover all three.
  ASSERT_GE(svc_->TemporarySignout(kUser1), 0);
  EXPECT_EQ(0, svc_->IsTemporarySignout(kUser1, &temporary));
  EXPECT_EQ(1, temporary);
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_SIGNED_OUT, signinState(kUser1));
  EXPECT_EQ(1, svc_->IsValidRefreshToken(kUser1));  // the credential stays

  // A full sign-out also works on a user who is already temporarily signed out. The state stays
  // signed out, but the mark is cleared and the refresh token is gone.
  ASSERT_GE(svc_->Signout(kUser1), 0);
  EXPECT_EQ(0, svc_->IsTemporarySignout(kUser1, &temporary));
  EXPECT_EQ(0, temporary);
  EXPECT_EQ(0, svc_->IsValidRefreshToken(kUser1));
  // An unknown user is an error here, while IsValidRefreshToken answers the same user with a plain
  // 0.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->Signout(kNobody));
}

// Users removed from the console lose their context (a signed-in one is announced to the
// before-sign-out listeners); new users get one, appended in order.
TEST_F(LoginSvcTest, SyncFollowsUsersAddedAndRemoved) {
  loadDefaultUsers();
  // Added before the synchronisation, because the removal of user1 is announced while
  // SyncLocalUsers runs.
  ASSERT_GT(DakCbMgr::GetInstance()->AddBeforeSignoutCallback(-1, onBeforeSignout, nullptr), 0);
  writeAccount(kUser3, kUser3AccountId, "carol", "np");
  // Drops user1 and adds user3 in a single step, so one synchronisation has to handle both a
  // removal and an addition.
  registerUsers({{kUser2, 0}, {kUser3, kUser3AccountId}});

  EXPECT_EQ(0, svc_->SyncLocalUsers());
  EXPECT_TRUE(log_.has("signout 10000001 alice"));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, signinState(kUser1));
  const TejQzOnlineId alice = onlineId("alice");
  int32_t user = -1;
  // The lookup by online id must forget the user as well, not just the lookup by user id.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_SUCH_USER, svc_->GetUserId(&alice, &user));
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_SIGNED_IN, signinState(kUser3));

  TejQzManagerUserInfo list[4];
  int32_t count = 0;
  ASSERT_EQ(0, svc_->GetUserList(0x1f, list, 4, &count));
  ASSERT_EQ(2, count);
  // user2 keeps its context and moves up to the first place; user3 comes after it.
  EXPECT_EQ(kUser2, list[0].userId);
  EXPECT_EQ(kUser3, list[1].userId);

  // The user comes back: a fresh context, appended after the others.
  registerUsers({{kUser1, kUser1AccountId}, {kUser2, 0}, {kUser3, kUser3AccountId}});
  EXPECT_EQ(0, svc_->SyncLocalUsers());
  ASSERT_EQ(0, svc_->GetUserList(0x1f, list, 4, &count));
  ASSERT_EQ(3, count);
  // user1 is last in the list although it is first in the registry: the list follows the order of
  // addition, not the home slots.
  EXPECT_EQ(kUser1, list[2].userId);
}

// Events are delivered after the user lock is released: a listener may call the service
// again, also from another thread that needs the lock.
TEST_F(LoginSvcTest, ListenersRunAfterTheUserLockIsReleased) {
  loadDefaultUsers();
  struct Probe {
    LoginSvc* svc;
    // State that the listener reads on the delivering thread.
    int32_t seen = 0;
    // State read by a second thread while the listener is still running.
    int32_t otherThread = 0;
  } probe{svc_, 0, 0};
  auto listener = [](int32_t user, TejQzSigninState, void* arg) {
    auto* p = static_cast<Probe*>(arg);
    TejQzSigninState state = 0;
    // -1 stands for a failed call, so an error cannot pass for a state.
    p->seen = p->svc->GetSigninState(user, &state) == 0 ? state : -1;
    // The call above would also succeed under a lock that its owner may take again. Another thread
    // gets through only if the lock is really free.
    std::thread other([p, user] {
      TejQzSigninState s = 0;
      p->otherThread = p->svc->GetSigninState(user, &s) == 0 ? s : -1;
    });
    // Joined inside the listener, so that the second call has to finish during the delivery. If
    // the user lock were still held, the test would hang here.
    other.join();
  };
  ASSERT_GT(DakCbMgr::GetInstance()->AddSigninStateCallback(kUser1, listener, &probe), 0);
  ASSERT_GE(svc_->Signout(kUser1), 0);
  // Can be read without waiting, because Signout delivers its events before it returns.
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_SIGNED_OUT, probe.seen);
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_SIGNED_OUT, probe.otherThread);
}


// ---- requests ----

TEST_F(LoginSvcTest, DeleteAndAbortGoThroughTheUsersContextOrTheCoreLayer) {
  loadDefaultUsers();
  struct Case {
    const char* name;
    int32_t userId;  // -1: a request without a user
    bool abort;
  } cases[] = {{"no user", -1, false},         {"user without context", kNobody, false},
               {"user with context", kUser1, false}, {"abort, no user", -1, true},
               {"abort, user without context", kNobody, true}, {"abort, user with context", kUser1, true}};
  for (const Case& c : cases) {
    const int32_t id = LoginSvc::CreateRequest();
    ASSERT_GT(id, 0) << c.name;
    if (c.userId != -1) {
      // Ties the request to a user without starting a command, so the cases differ only in whether
      // a context exists for that user.
      ASSERT_EQ(0, _tejQzManagerRequestSetLocalUserId(id, c.userId)) << c.name;
    }
    int32_t user = 0;
    if (c.abort) {
      // An abort marks the request but leaves it in the table. That is why the flag can still be
      // read, and why the request is deleted separately below.
      EXPECT_GE(LoginSvc::AbortRequest(id), 0) << c.name;
      int32_t aborted = 0;
      ASSERT_EQ(0, _tejQzManagerRequestIsAborted(id, &aborted)) << c.name;
      EXPECT_NE(0, aborted) << c.name;
      EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id)) << c.name;
    } else {
      EXPECT_GE(LoginSvc::DeleteRequest(id), 0) << c.name;
      // Reading any property of a deleted request fails, which shows that it has left the table.
      EXPECT_LT(_tejQzManagerRequestGetLocalUserId(id, &user), 0) << c.name << ": request still there";
    }
  }
  // No request has this id, and both calls report that as an error.
  EXPECT_LT(LoginSvc::DeleteRequest(0x1ffffff0), 0);
  EXPECT_LT(LoginSvc::AbortRequest(0x1ffffff0), 0);
}



// Without a running service (the blocking calls outlive it at shutdown) a user's request
// goes to the core layer, and no service object is created on the way.
TEST_F(LoginSvcTest, RequestsWithoutTheServiceGoToTheCoreLayer) {
  // The service is ended before its object is deleted, the same order as in TearDown.
  EXPECT_EQ(0, svc_->Term());
  LoginSvc::DeleteInstance();
  // Keeps TearDown from calling Term() on the deleted object.
  svc_ = nullptr;
  // Nor does a service without its lock load users or answer for them.
  LoginSvc* stopped = LoginSvc::GetInstance();
  // This is a new object on which Init was not called, so it has no lock to protect a user list.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, stopped->InitLocalUsers());
  // This query has no error form: without a running service its answer is "no", as for an unknown
  // user.
  EXPECT_EQ(0, stopped->IsValidRefreshToken(kUser1));
  TejQzSigninState state = 0;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, stopped->GetSigninState(kUser1, &state));
  // The object must go again before the loop, which checks that the request functions do not
  // create one.
  LoginSvc::DeleteInstance();
  for (bool abort : {false, true}) {
    const int32_t id = LoginSvc::CreateRequest();
    ASSERT_GT(id, 0);
    // Names a user on purpose: a request without one would not need the service in any case.
    ASSERT_EQ(0, _tejQzManagerRequestSetLocalUserId(id, kUser1));
    EXPECT_GE(abort ? LoginSvc::AbortRequest(id) : LoginSvc::DeleteRequest(id), 0);
    // ExistingInstance() only looks, whereas GetInstance() would create the object whose absence
    // is checked here.
    EXPECT_EQ(nullptr, LoginSvc::ExistingInstance());
    int32_t user = 0;
    if (abort) {
      int32_t aborted = 0;
      EXPECT_EQ(0, _tejQzManagerRequestIsAborted(id, &aborted));
      EXPECT_NE(0, aborted);
      EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
    } else {
      EXPECT_LT(_tejQzManagerRequestGetLocalUserId(id, &user), 0);
    }
  }
}

// End… on requests carrying each kind of result: outputs, codes and the failure forms.
TEST_F(LoginSvcTest, EndOperationsCollectResultsAndReportFailures) {
  // Builds a request in the state that a finished operation leaves: a result object of the given
  // type, filled by the caller and stored with a code. The End… calls can then be tested without a
  // server or a worker.
  auto attach = [](int32_t code, TejQzManagerCoreResultType type, auto fill) {
    const int32_t id = LoginSvc::CreateRequest();
    TejQzManagerCoreResult* r = TejQzManagerCoreResult::Create(type);
    EXPECT_NE(nullptr, r);
    fill(r);
    // The request holds the result object from here on, so the test deletes the request and not
    // the object.
    EXPECT_EQ(0, _tejQzManagerRequestSetResult(id, code, r));
    return id;
  };

  // Access token with account data.
  const int32_t tokenId = attach(0, TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN, [](TejQzManagerCoreResult* r) {
    std::strcpy(r->AccessToken()->token, "at-1");
    r->VariableAccountInfo()->age = 17;
    r->ParentalControlInfo()->chatRestriction = 1;
  });
  int32_t result = -1;
  TejQzAccessToken token{};
  TejQzIdToken idToken{};
  // End… does not use up the result. The same request answers three different End… calls here,
  // each picking its own part of the account data.
  EXPECT_EQ(0, svc_->EndGetDakToken(tokenId, &result, &token, &idToken));
  EXPECT_EQ(0, result);
  EXPECT_STREQ("at-1", token.token);
  int8_t age = 0;
  TejQzParentalControlInfo parental{};
  EXPECT_EQ(0, svc_->EndGetParentalControlInfo(tokenId, &result, &age, &parental));
  EXPECT_EQ(17, age);
  EXPECT_EQ(1, parental.chatRestriction);
  TejQzVariableAccountInfo variable{};
  EXPECT_EQ(0, svc_->EndGetVariableAccountInfo(tokenId, &result, &variable));
  EXPECT_EQ(17, variable.age);
  TejQzAuthorizationCode code{};
  // Stands in the output buffer so that a failed End… which wrote to it would be noticed.
  std::strcpy(code.code, "keep");

  // A failed operation: *result holds its code, outputs stay untouched, the return is not
  // negative.
  const int32_t failedId = attach(static_cast<int32_t>(0x82e10191), TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE,
                                  [](TejQzManagerCoreResult* r) { std::strcpy(r->AuthCode()->code, "x"); });
  // Set to 0 so that the failure code must be written by the call. As an int32_t that code is
  // negative, since its top bit is set.
  result = 0;
  EXPECT_GE(svc_->EndGetAuthorizationCode(failedId, &result, &code), 0);
  EXPECT_EQ(static_cast<int32_t>(0x82e10191), result);
  EXPECT_STREQ("keep", code.code);
  const int32_t codeId = attach(0, TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE,
                                [](TejQzManagerCoreResult* r) { std::strcpy(r->AuthCode()->code, "granted"); });
  // The same buffer as in the failed case: "keep" is replaced only now, by a request that
  // succeeded.
  EXPECT_EQ(0, svc_->EndGetAuthorizationCode(codeId, &result, &code));
  EXPECT_STREQ("granted", code.code);

  // Tickets: the plain ticket result and the one that also renewed the token.
  for (TejQzManagerCoreResultType type : {TEJ_QZ_MGR_RESULT_UPDATE_TICKET,
                                          TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN_AND_TICKET}) {
    const int32_t ticketId = attach(0, type, [type](TejQzManagerCoreResult* r) {
      // The two result types keep their ticket in different classes, so the cast must follow the
      // type that was given to Create().
      TejQzManagerTicketBuffer& t =
          type == TEJ_QZ_MGR_RESULT_UPDATE_TICKET
              ? static_cast<TejQzManagerCoreResultUpdateTicket*>(r)->ticket
              : static_cast<TejQzManagerCoreResultUpdateAccessTokenAndTicket*>(r)->ticket;
      // The length counts the bytes of the ticket, and no terminator is stored.
      t.length = 5;
      std::memcpy(t.data, "TICKT", 5);
    });
    char buf[16] = {};
    uint32_t size = 0;
    result = -1;
    // Asks for the size first: the call reports 5 and leaves the buffer alone, so a caller can
    // allocate before it fetches the bytes.
    EXPECT_EQ(0, svc_->EndGetTicket(ticketId, 1, 0, &result, buf, &size)) << type;
    EXPECT_EQ(0, result);
    EXPECT_EQ(5u, size);
    EXPECT_EQ('\0', buf[0]) << "size only: no bytes copied";
    EXPECT_EQ(0, svc_->EndGetTicket(ticketId, 0, sizeof(buf), &result, buf, &size));
    EXPECT_EQ(0, result);
    // The string is built from the reported size, because the ticket has no terminator of its own.
    EXPECT_EQ(std::string("TICKT"), std::string(buf, size));
    // Four bytes cannot hold the five of the ticket. The return value is still 0, so a caller has
    // to look at result to notice it.
    EXPECT_EQ(0, svc_->EndGetTicket(ticketId, 0, 4, &result, buf, &size));  // too small: code in *result
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_MEMORY, result);
    EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(ticketId));
  }
  result = 0;
  // This request holds a token result without a ticket, which is reported as unsupported; the null
  // buffer and size pointer do not change that.
  EXPECT_EQ(0, svc_->EndGetTicket(tokenId, 0, 16, &result, nullptr, nullptr));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_UNSUPPORTED, result);

  // Unknown request: every End… gives the code both as return value and in *result.
  const int32_t unknown = 0x1ffffff0;
  bool b1 = false, b2 = false;
  TejQzManagerSystemUpdateLevel level = 0;
  TejQzTitleToken title{};
  char url[8];
  // Wraps the End… calls, whose outputs differ, into one signature so that a single loop can check
  // the shared rule.
  const std::vector<std::pair<const char*, std::function<int32_t(int32_t*)>>> ends = {
      {"GetDakToken", [&](int32_t* r) { return svc_->EndGetDakToken(unknown, r, &token, &idToken); }},
      {"UpdateDakToken", [&](int32_t* r) { return svc_->EndUpdateDakToken(unknown, r, &token, &idToken); }},
      {"ValidateQrCodeSession", [&](int32_t* r) { return svc_->EndValidateQrCodeSession(unknown, r); }},
      {"RevalidatePassword", [&](int32_t* r) { return svc_->EndRevalidatePassword(unknown, r); }},
      {"GetAuthorizationCode", [&](int32_t* r) { return svc_->EndGetAuthorizationCode(unknown, r, &code); }},
      {"Redirect", [&](int32_t* r) { return svc_->EndGetAuthorizationCodeRedirect(unknown, r, sizeof(url), url); }},
      {"GetWebAppToken", [&](int32_t* r) { return svc_->EndGetWebAppToken(unknown, r, &token, &idToken); }},
      {"PfAuth", [&](int32_t* r) { return svc_->EndPfAuth(unknown, r); }},
      {"GetVariableAccountInfo", [&](int32_t* r) { return svc_->EndGetVariableAccountInfo(unknown, r, &variable); }},
      {"GetParentalControlInfo",
       [&](int32_t* r) { return svc_->EndGetParentalControlInfo(unknown, r, &age, &parental); }},
      {"GetGameTitleToken", [&](int32_t* r) { return svc_->EndGetGameTitleToken(unknown, r, &title); }},
      {"CheckTitleSystemUpdate",
       [&](int32_t* r) { return svc_->EndCheckTitleSystemUpdate(unknown, r, &b1, &level); }},
      {"CheckTitlePatch", [&](int32_t* r) { return svc_->EndCheckTitlePatch(unknown, r, &b1, &b2); }},
  };
  for (const auto& [name, end] : ends) {
    // Set back to 0 for each entry, so that a code left by the previous call cannot satisfy the
    // comparison.
    result = 0;
    const int32_t ret = end(&result);
    EXPECT_LT(ret, 0) << name;
    EXPECT_EQ(ret, result) << name;
  }
  result = 0;
  // EndGetTicket is kept out of the table because it breaks the rule: it returns 0 and gives the
  // failure in result alone.
  EXPECT_EQ(0, svc_->EndGetTicket(unknown, 0, 16, &result, url, nullptr));
  EXPECT_LT(result, 0);

  // The ticket requests are already gone, as each round of their loop deleted its own.
  for (int32_t id : {tokenId, failedId, codeId}) EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
}

TEST_F(LoginSvcTest, ParseJsonUserInfoTakesTheAccountIdAndId) {
  TejQzManager::TejQzManagerJsonUserInfo out{};
  // A missing output is turned down as an invalid argument, whatever the text holds.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, LoginSvc::ParseJsonUserInfo("{}", nullptr));
  EXPECT_LT(LoginSvc::ParseJsonUserInfo(nullptr, &out), 0);
  // An account id alone is not enough for a valid reply.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_BAD_REPLY, LoginSvc::ParseJsonUserInfo(R"({"account_id":"42"})", &out));
  // The refused reply did contain an account id, but nothing of it was copied, so out is not left
  // half filled.
  EXPECT_EQ(0u, out.accountId);
  // The account id is a quoted string in the reply, and two adjacent literals form one JSON text.
  const char* good = R"({"account_id":"42","domain":"ax","country_code":"US","online_id":"stored",)"
                     R"("dateOfBirth":"2001/2/3"})";
  ASSERT_EQ(0, LoginSvc::ParseJsonUserInfo(good, &out));
  // The decimal text "42" has been turned into the number 42.
  EXPECT_EQ(42u, out.accountId);
  EXPECT_STREQ("stored", out.qzId.onlineId.data);
}

}  // namespace
