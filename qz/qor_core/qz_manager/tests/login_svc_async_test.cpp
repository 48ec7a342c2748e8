// The login service's Begin… operations and their event delivery over real user contexts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "login_svc_fixture.h"
#include "fake_update_check.h"

namespace {

using namespace login_svc_test;

// Which calls deliver the queued events: failed argument checks never do; online-id calls
// that find nobody do not, Begin… calls always do.
// The synchronisation job waits for the first load of the local users.
TEST_F(LoginSvcTest, SyncJobNeedsTheFirstLoad) {
  // Before InitLocalUsers the job returns 0 and does no harm to its caller, while a direct
  // SyncLocalUsers() answers NOT_INITIALIZED in the same state.
  EXPECT_EQ(0, svc_->DoSyncLocalUsersJob());
  writeAccount(kUser1, kUser1AccountId, "alice", "np");
  ASSERT_EQ(0, svc_->InitLocalUsers());
  EXPECT_GE(svc_->DoSyncLocalUsersJob(), 0);
}

// Each case queues a marker event, makes one call and then looks for the marker in the log; it can
// be there only if that call delivered the queue.
TEST_F(LoginSvcTest, EventDeliveryRules) {
  loadDefaultUsers();
  // Registered with -1 instead of a user id, so that the listener also receives the marker, whose
  // user is kNobody.
  ASSERT_GT(DakCbMgr::GetInstance()->AddSigninStateCallback(-1, onSignin, nullptr), 0);
  const TejQzOnlineId unknown = onlineId("mallory");
  const TejQzOnlineId alice = onlineId("alice");
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    // Whether the marker must have reached the listener by the time the call returns.
    bool delivers;
  } cases[] = {
      {"GetUserNum without count", [&] { return svc_->GetUserNum(1, nullptr); }, false},
      {"GetAccountId of nobody", [&] { uint64_t a; return svc_->GetAccountId(&unknown, false, &a); }, false},
      {"GetAccountId", [&] { uint64_t a; return svc_->GetAccountId(&alice, false, &a); }, true},
      {"GetSigninState of nobody", [&] { TejQzSigninState s; return svc_->GetSigninState(kNobody, &s); }, true},
      {"Signout of nobody", [&] { return svc_->Signout(kNobody); }, true},
      {"GetQzIdNB of a user not signed up", [&] { TejQzId i; return svc_->GetQzIdNB(kUser2, true, &i); }, false},
      {"IsValidRefreshToken of nobody", [&] { return svc_->IsValidRefreshToken(kNobody); }, false},
      {"BeginGetDakToken of nobody",
       [&] { return svc_->BeginGetDakToken(1, &unknown, onComplete, nullptr); }, true},
      {"BeginUpdateDakToken without id", [&] { return svc_->BeginUpdateDakToken(1, nullptr, onComplete, nullptr); },
       false},
      {"CheckTitlePatch", [&] { TejQzTitleId t{}; return svc_->CheckTitlePatch(&t); }, true},
  };
  for (Case& c : cases) {
    // The log must be cleared before the marker is queued: after a case that delivers nothing, the
    // drain at the end of the loop body logs that case's marker, which would otherwise count for
    // this one.
    log_.clear();
    queueMarker();
    // The return code is ignored on purpose, since several cases fail; only the delivery counts
    // here.
    c.call();
    EXPECT_EQ(c.delivers, delivered()) << c.name;
    LoginSvc::notifyEvents();  // empty the queue for the next case
  }
}
// A Begin… call that fails its argument or user check hands the code back directly. The callback
// is not called and the request gets no result, which is why a single request can serve all the
// cases.
TEST_F(LoginSvcTest, BeginRefusalsQueueNothingAndNeverComplete) {
  loadDefaultUsers();
  const TejQzOnlineId unknown = onlineId("mallory");
  const int32_t id = LoginSvc::CreateRequest();
  ASSERT_GT(id, 0);
  Completion done;
  TejQzId qzId{};
  // With an online id filled in, GetTicket gets past its null check and fails on the user lookup
  // instead.
  qzId.onlineId = unknown;
  TejQzClientId client{};
  TejQzTitleId title{};
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    // The code is not the same for every null id: GetDakToken takes null for a user it cannot
    // find, while UpdateDakToken and GetTicket call it an invalid argument.
    int32_t want;
  } cases[] = {
      {"GetDakToken", [&] { return svc_->BeginGetDakToken(id, &unknown, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"GetDakToken null", [&] { return svc_->BeginGetDakToken(id, nullptr, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"UpdateDakToken null", [&] { return svc_->BeginUpdateDakToken(id, nullptr, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
      {"GetTicket null", [&] { return svc_->BeginGetTicket(id, nullptr, 0, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
      {"GetTicket", [&] { return svc_->BeginGetTicket(id, &qzId, 0, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"ValidateQrCodeSession", [&] { return svc_->BeginValidateQrCodeSession(id, kNobody, nullptr, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"RevalidatePassword",
       [&] { return svc_->BeginRevalidatePassword(id, kNobody, nullptr, nullptr, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"GetAuthorizationCode",
       [&] { return svc_->BeginGetAuthorizationCode(id, &unknown, &client, "u", "s", 0, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"GetAuthorizationCodeRedirect",
       [&] {
         return svc_->BeginGetAuthorizationCodeRedirect(id, &unknown, &client, "u", "s", "x", onComplete, &done);
       },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"GetWebAppToken", [&] { return svc_->BeginGetWebAppToken(id, &unknown, "u", "s", onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"GetVariableAccountInfo", [&] { return svc_->BeginGetVariableAccountInfo(id, &unknown, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"GetParentalControlInfo", [&] { return svc_->BeginGetParentalControlInfo(id, &unknown, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"GetGameTitleToken", [&] { return svc_->BeginGetGameTitleToken(id, &unknown, &title, 1, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"CheckTitleSystemUpdate",
       [&] { return svc_->BeginCheckTitleSystemUpdate(id, &unknown, false, "T", false, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"CheckTitlePatch",
       [&] { return svc_->BeginCheckTitlePatch(id, &unknown, false, "a", "b", "c", false, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NO_SUCH_USER},
      {"QrCodeSession of a user not signed up",
       [&] { return svc_->BeginValidateQrCodeSession(id, kUser2, nullptr, onComplete, &done); },
       TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP},
  };
  for (Case& c : cases) EXPECT_EQ(c.want, c.call()) << c.name;
  // All cases share this Completion, so one check after the loop covers a stray callback from any
  // of them.
  EXPECT_EQ(0, done.calls);
  int32_t result = 0;
  EXPECT_EQ(0, _tejQzManagerRequestGetResultCode(id, &result));  // nothing ran on the request
  EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
}
// A skipped check completes inside Begin…: the callback has run before it returns, and
// End… reads the values the check starts from.
TEST_F(LoginSvcTest, SkippedChecksCompleteAtOnce) {
  // No users are loaded in this test and the user id is null: with both flags true the check is
  // skipped before a user is needed.
  for (bool patch : {false, true}) {
    const int32_t id = LoginSvc::CreateRequest();
    ASSERT_GT(id, 0);
    Completion done;
    const int32_t ret = patch ? svc_->BeginCheckTitlePatch(id, nullptr, true, "a", "b", "c", true, onComplete, &done)
                              : svc_->BeginCheckTitleSystemUpdate(id, nullptr, true, "T", true, onComplete, &done);
    EXPECT_EQ(0, ret);
    EXPECT_EQ(1, done.calls);
    EXPECT_EQ(id, done.requestId);
    EXPECT_EQ(0, done.result);
    // Starts at -1 so that the 0 expected below has to be written by End….
    int32_t result = -1;
    if (patch) {
      bool flag1 = true, flag2 = true;
      EXPECT_EQ(0, svc_->EndCheckTitlePatch(id, &result, &flag1, &flag2));
      EXPECT_FALSE(flag1);
      EXPECT_FALSE(flag2);
    } else {
      // These start at the opposite of what is expected, so that false and 6 must come from End…
      // and not from the initial values.
      bool required = true;
      TejQzManagerSystemUpdateLevel level = 0;
      EXPECT_EQ(0, svc_->EndCheckTitleSystemUpdate(id, &result, &required, &level));
      EXPECT_FALSE(required);
      EXPECT_EQ(6, level);
    }
    EXPECT_EQ(0, result);
    // A request that already carries a result refuses a second one: the callback and the
    // caller get that code and the new object is freed.
    done = Completion();
    const int32_t again = patch ? svc_->BeginCheckTitlePatch(id, nullptr, true, "a", "b", "c", true, onComplete, &done)
                                : svc_->BeginCheckTitleSystemUpdate(id, nullptr, true, "T", true, onComplete, &done);
    EXPECT_LT(again, 0);
    // The Completion was reset, so this one call belongs to the second Begin….
    EXPECT_EQ(1, done.calls);
    EXPECT_EQ(again, done.result);
    EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
  }
  Completion done;
  // No request has this id. Unlike a refused argument or user, a failure to store the result does
  // reach the callback, with the same code that the caller gets.
  const int32_t gone = svc_->BeginCheckTitleSystemUpdate(0x1ffffff0, nullptr, true, "T", true, onComplete, &done);
  EXPECT_LT(gone, 0);
  EXPECT_EQ(gone, done.result);
}
// A completion callback that another thread can wait for.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m, and also the condition that Wait() checks; it counts up so that a test can
  // notice a second completion.
  int calls = 0;
  int32_t result = 1;
  static void Done(int32_t, int32_t result, void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    std::lock_guard<std::mutex> g(w->m);
    ++w->calls;
    w->result = result;
    // Notifying with the lock still held keeps the waiting thread inside Wait() until notify_all
    // has returned. A Waiter lives on that thread's stack and may be gone as soon as Wait()
    // returns.
    w->cv.notify_all();
  }
  int32_t Wait() {
    std::unique_lock<std::mutex> g(m);
    // The predicate covers a completion that came before Wait() was called, whose notification
    // nobody heard, as well as spurious wakeups.
    cv.wait(g, [this] { return calls > 0; });
    return result;
  }
};

// One hour in microseconds, 3,600,000,000. The ull suffix is needed because the product does not
// fit a 32-bit int.
constexpr uint64_t kHour = 3600ull * 1000000;

// A user whose cached access token is valid is answered inside Begin…: the callback has
// run before it returns, and End… hands out the cached token and account data.
TEST_F(LoginSvcTest, CachedAnswersCompleteInsideBegin) {
  loadDefaultUsers();
  TejQzAccessToken token{};
  std::strcpy(token.token, "at-cached");
  // The expiry has to lie ahead of the network tick, in the same unit, for the cached token to
  // count as valid.
  token.expiration = qzmgr::networkTick() + kHour;
  TejQzIdToken idToken{};
  std::strcpy(idToken.token, "id-cached");
  TejQzVariableAccountInfo variable{};
  variable.age = 40;
  TejQzParentalControlInfo parental{0, 1, 0};
  // The context belongs to the service's user list, from which a synchronisation can remove it, so
  // the pointer from getUser() is used only while the user lock is held.
  svc_->lockUserMutex();
  UserContext* user = svc_->getUser(kUser1);
  ASSERT_NE(nullptr, user);
  TejQzFixedAccountInfo fixed{};
  // The fixed account data is read from the context and handed back unchanged, because
  // RefreshAccessToken takes it together with the new tokens and the variable data.
  ASSERT_EQ(0, user->Data().GetFixedAccountInfo(&fixed, false));
  const int32_t stored = user->RefreshAccessToken(&token, &idToken, &fixed, &variable, &parental);
  svc_->unlockUserMutex();
  ASSERT_EQ(0, stored);

  const TejQzOnlineId alice = onlineId("alice");
  // Any request will do: it needs no user set beforehand, as Begin… finds the user by the online
  // id.
  const int32_t tokenId = LoginSvc::CreateRequest();
  Completion done;
  EXPECT_EQ(0, svc_->BeginGetDakToken(tokenId, &alice, onComplete, &done));
  EXPECT_EQ(1, done.calls);
  EXPECT_EQ(0, done.result);
  int32_t result = -1;
  TejQzAccessToken outToken{};
  TejQzIdToken outId{};
  EXPECT_EQ(0, svc_->EndGetDakToken(tokenId, &result, &outToken, &outId));
  EXPECT_EQ(0, result);
  EXPECT_STREQ("at-cached", outToken.token);
  EXPECT_STREQ("id-cached", outId.token);

  // A second request is needed, because the first one now carries a result and would refuse
  // another.
  const int32_t parentalId = LoginSvc::CreateRequest();
  done = Completion();
  EXPECT_EQ(0, svc_->BeginGetParentalControlInfo(parentalId, &alice, onComplete, &done));
  EXPECT_EQ(1, done.calls);
  int8_t age = 0;
  TejQzParentalControlInfo outParental{};
  EXPECT_EQ(0, svc_->EndGetParentalControlInfo(parentalId, &result, &age, &outParental));
  EXPECT_EQ(0, result);
  // The 40 and the chat restriction are the values stored in the context above, so no server was
  // asked for them.
  EXPECT_EQ(40, age);
  EXPECT_EQ(1, outParental.chatRestriction);

  // Cleared so that the token text compared below has to come from GetDakTokenNB, which answers
  // from the cache without a request.
  std::memset(&outToken, 0, sizeof(outToken));
  EXPECT_EQ(0, svc_->GetDakTokenNB(&alice, &outToken, &outId));
  EXPECT_STREQ("at-cached", outToken.token);
  for (int32_t id : {tokenId, parentalId}) EXPECT_GE(LoginSvc::DeleteRequest(id), 0);
}

// Commands of several users, started from several threads, run on the worker threads and
// complete through the service; each End… reads its own request's outcome.
TEST_F(LoginSvcTest, CommandsOfSeveralUsersCompleteFromWorkers) {
  writeAccount(kUser1, kUser1AccountId, "alice", "np");
  writeAccount(kUser3, kUser3AccountId, "carol", "np");
  // kUser3 is not among the default users, so the registry is rewritten first; InitLocalUsers
  // reads the user list once and has to come after it.
  registerUsers({{kUser1, kUser1AccountId}, {kUser2, 0}, {kUser3, kUser3AccountId}});
  ASSERT_EQ(0, svc_->InitLocalUsers());
  upsrv_check::setAnswer(upsrv_check::Answer::NotRequired);
  const TejQzOnlineId users[] = {onlineId("alice"), onlineId("carol")};

  std::vector<std::thread> threads;
  std::mutex failuresLock;
  std::vector<std::string> failures;
  // Threads collect their failures here under a lock, and the main thread reports them after the
  // join.
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(failuresLock);
    failures.push_back(what);
  };
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        // Six consecutive values of t + i meet each pairing of two users and three kinds once.
        // Thread 1 runs from 1 to 6 and gets user/kind 1/1, 0/2, 1/0, 0/1, 1/2 and 0/0.
        // BeginPfAuth takes no online id, so the user does not matter for kind 2.
        const TejQzOnlineId* user = &users[(t + i) % 2];
        const int kind = (t + i) % 3;  // system update, title patch, platform authentication
        const int32_t id = LoginSvc::CreateRequest();
        // A worker writes to this object, so it must outlive the callback; that is why the loop
        // body waits before it leaves this scope.
        Waiter w;
        int32_t ret = kind == 0   ? svc_->BeginCheckTitleSystemUpdate(id, user, false, "TITLE0000000", false,
                                                                      Waiter::Done, &w)
                      : kind == 1 ? svc_->BeginCheckTitlePatch(id, user, false, "TITLE0000000", "1.00", "01.00",
                                                               false, Waiter::Done, &w)
                                  : svc_->BeginPfAuth(id, 1, Waiter::Done, &w);
        // A refused Begin… does not call back, so waiting for it would block for good.
        if (ret != 0) {
          fail("begin " + std::to_string(kind) + " " + std::to_string(ret));
          continue;
        }
        // End… may be called only now, because the worker has to store its outcome on the request
        // first.
        const int32_t completed = w.Wait();
        int32_t result = 1;
        bool b1 = true, b2 = true;
        TejQzManagerSystemUpdateLevel level = 0;
        ret = kind == 0   ? svc_->EndCheckTitleSystemUpdate(id, &result, &b1, &level)
              : kind == 1 ? svc_->EndCheckTitlePatch(id, &result, &b1, &b2)
                          : svc_->EndPfAuth(id, &result);
        // The outcome read from the request must equal the one the callback got. If results were
        // mixed up between requests running side by side, the two would differ.
        if (ret < 0 || result != completed || result < 0 || w.calls != 1)
          fail("end " + std::to_string(kind) + " " + std::to_string(ret) + " " + std::to_string(result) + " " +
               std::to_string(completed));
        if (kind == 0 && b1) fail("update reported required");
        if (LoginSvc::DeleteRequest(id) < 0) fail("delete");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// An abort of a command while it runs, and the delete of a request whose command still
// waits in the user's queue: each completion reports the abort.
TEST_F(LoginSvcTest, AbortAndDeleteReachCommandsInFlight) {
  loadDefaultUsers();
  const TejQzOnlineId alice = onlineId("alice");
  upsrv_check::setAnswer(upsrv_check::Answer::NotRequired);
  // Holding the first check keeps alice's queue blocked, so that the second command is certain to
  // be still waiting when it is deleted.
  upsrv_check::holdChecks(true);
  const int32_t running = LoginSvc::CreateRequest();
  const int32_t queued = LoginSvc::CreateRequest();
  Waiter first, second;
  ASSERT_EQ(0, svc_->BeginCheckTitleSystemUpdate(running, &alice, false, "TITLE0000000", false, Waiter::Done, &first));
  while (upsrv_check::runningChecks() == 0) std::this_thread::yield();
  // Started only after the first check is seen running; otherwise it would not be certain which of
  // the two is in flight and which is queued.
  ASSERT_EQ(0, svc_->BeginCheckTitleSystemUpdate(queued, &alice, false, "TITLE0000000", false, Waiter::Done, &second));

  EXPECT_GE(LoginSvc::DeleteRequest(queued), 0);
  // This arrives while the first check is still held, so a queued command is completed by the
  // delete itself and does not wait for its turn.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, second.Wait());
  // The running check ends early when the abort reaches it, else when it is let go; the
  // operation reports the abort either way.
  EXPECT_GE(LoginSvc::AbortRequest(running), 0);
  upsrv_check::holdChecks(false);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, first.Wait());
  int32_t result = 0;
  bool required = true;
  TejQzManagerSystemUpdateLevel level = 0;
  // An abort leaves the request in place: End… still succeeds and gives the abort code in result,
  // and the request needs its own delete afterwards.
  EXPECT_GE(svc_->EndCheckTitleSystemUpdate(running, &result, &required, &level), 0);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, result);
  EXPECT_GE(LoginSvc::DeleteRequest(running), 0);
  // Counted after the deletes, so that a second completion caused by deleting an already aborted
  // request would show.
  EXPECT_EQ(1, first.calls);
  EXPECT_EQ(1, second.calls);
}

}  // namespace
