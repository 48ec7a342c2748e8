// The work items of the manager's operations: what each carries (texts cut at their
// capacity, optional texts only when given, credentials wiped with the item), the request
// id check of every Run, and the operations that need no exchange, run on a real worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/token_steps.h"
#include "host/keystore.h"
#include "host/path.h"
#include "host/system.h"
#include "login_svc_fixture.h"
#include "qz_http_env.h"
#include "mgr_env.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/work_items.h"
#include "qz_manager/worker.h"

namespace {

using namespace TejQzManager;

constexpr int32_t kBadArg = TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;

// Builds a work item on the manager's default heap through the operator new that takes an
// allocator. That memory must exist before the first call, so a fixture brings it up in SetUp. The
// tests below free these items with a plain delete.
template <typename T, typename... Args>
T* make(Args&&... args) {
  TejQzAllocator* a = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  return new (*a) T(std::forward<Args>(args)...);
}

// Copies at most sizeof - 1 bytes into a zeroed struct, so a zero byte always ends the id. A
// longer text is cut without an error.
TejQzClientId clientId(const char* text) {
  TejQzClientId c = {};
  std::memcpy(&c, text, std::min(std::strlen(text), sizeof(c) - 1));
  return c;
}

// Brings the manager core up inside a root of its own for each test. root_ is a member, so it is
// built before SetUp and destroyed after TearDown, and the core's whole life falls within it.
// gtest calls TearDown even when an assertion in SetUp has failed.
class WorkItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.error().empty()) << root_.error();
    ASSERT_EQ(0, tejQzManagerCoreInit());
  }
  void TearDown() override { tejQzManagerCoreTerm(); }
  qzmgr::MgrRoot root_;
};

TEST(WorkItemBase, CurrentThreadIdIsTheCallersOwn) {
  // Each thread gets its own id: the one its creator knows it by.
  TejQzThread ids[2]{};
  std::thread threads[2];
  // The index is captured by value because the loop changes it while the threads start. Each
  // thread writes its own slot of ids, so no lock is needed, and the slots are read only after the
  // joins.
  for (int i = 0; i < 2; ++i) threads[i] = std::thread([&ids, i] { ids[i] = QzManagerWorkItemBase::getCurrentThreadId(); });
  // The handles have to be taken before the joins: a joined std::thread no longer stands for a
  // thread, and its native handle is then of no use.
  const TejQzThread expected[2] = {threads[0].native_handle(), threads[1].native_handle()};
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ids[0], expected[0]);
  EXPECT_EQ(ids[1], expected[1]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(QzManagerWorkItemBase::getCurrentThreadId(), tejPthreadSelf());
}

// Each item gets one text that is too long, short or null, and the length that arrives shows how
// the constructor treated it. The expected lengths do not count the ending zero: 5000 characters
// come out as 2048, 1024 or 48 depending on the field.
TEST_F(WorkItemsTest, TextsAreCutAtTheirCapacityAndOptionalOnesPassedOnlyWhenGiven) {
  const std::string longText(5000, 'x');
  const TejQzClientId cid = clientId("00000000-0000-0000-0000-000000000000");
  struct Case {
    const char* name;
    const char* given;
    // Reads the field as a C string when the case is checked. The length therefore also shows that
    // a cut text is still ended by a zero within its field, since a missing one would make the
    // string run on into what follows.
    std::function<std::string()> field;
    size_t expectedLength;
  };
  auto* code = make<GetAuthorizationCodeWorkItem>(5, 1, &cid, longText.c_str(), longText.c_str());
  auto* redirect = make<GetAuthorizationCodeRedirectWorkItem>(5, 1, &cid, "https://cb", nullptr, longText.c_str());
  auto* app = make<GetAppAccessTokenWorkItem>(5, longText.c_str(), "scope");
  auto* byClient = make<GetAppAccessTokenByClientIdWorkItem>(5, &cid, nullptr, longText.c_str());
  // The title id has 18 characters and the field keeps 13, so "ABCD12345678901234" becomes
  // "ABCD123456789", as checked below.
  auto* sysUpdate = make<CheckTitleSystemUpdateWorkItem>(5, "ABCD12345678901234", 1);
  // The last text has 9 characters, one more than the 8 that are kept, which tests the cut right
  // at its edge.
  auto* patch = make<CheckTitlePatchWorkItem>(5, "T", longText.c_str(), "123456789", 0);
  Case cases[] = {
      {"code first", "long", [&] { return std::string(code->firstText); }, 2048},
      {"code second", "long", [&] { return std::string(code->secondText); }, 1024},
      {"redirect first", "short", [&] { return std::string(redirect->firstText); }, 10},
      {"redirect second", "null", [&] { return std::string(redirect->secondText); }, 0},
      {"redirect third", "long", [&] { return std::string(redirect->thirdText); }, 1024},
      {"app first", "long", [&] { return std::string(app->firstText); }, 2048},
      {"app second", "short", [&] { return std::string(app->secondText); }, 5},
      {"by client first", "null", [&] { return std::string(byClient->firstText); }, 0},
      {"by client second", "long", [&] { return std::string(byClient->secondText); }, 1024},
      {"system update title", "18 chars", [&] { return std::string(sysUpdate->titleIdText); }, 13},
      {"patch title", "short", [&] { return std::string(patch->titleIdText); }, 1},
      {"patch second", "long", [&] { return std::string(patch->secondText); }, 48},
      {"patch third", "9 chars", [&] { return std::string(patch->thirdText); }, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expectedLength, c.field().size()) << c.name << " (" << c.given << ")";
  EXPECT_EQ(1u, code->secondTextSet);
  // The flag tells an absent text from an empty one: the null second text leaves both an empty
  // string and a flag of 0, while the third text, which was given, sets its flag to 1.
  EXPECT_EQ(0u, redirect->secondTextSet);
  EXPECT_EQ(1u, redirect->thirdTextSet);
  EXPECT_STREQ("ABCD123456789", sysUpdate->titleIdText);
  EXPECT_EQ(1, sysUpdate->checkFlag);
  EXPECT_EQ(0, std::memcmp(&cid, &code->clientId, sizeof(cid)));
  // Every item starts without tokens and with the item name of the manager.
  for (QzManagerWorkItemBase* item : std::initializer_list<QzManagerWorkItemBase*>{code, redirect, app, byClient,
                                                                                   sysUpdate, patch}) {
    EXPECT_FALSE(item->IsSetSsoToken());
    EXPECT_FALSE(item->IsSetRefreshToken());
    EXPECT_EQ(5, item->requestId);
    delete item;
  }
}

// Items that carry a credential wipe it when they are destroyed, before the heap block is
// reused: the sign-in id, the password, the QR-code session and the access token.
TEST_F(WorkItemsTest, CredentialsAreWipedWithTheItem) {
  TejQzLoginId login = {};
  std::strcpy(login.data, "alice@example.com");
  TejQzPassword password = {};
  std::strcpy(password.data, "hunter2-password");
  TejQzQrCodeSession session = {};
  std::strcpy(session.data, "qr-session-secret");
  TejQzAccessToken token = {};
  std::strcpy(token.token, "access-token-secret");
  TejQzSsoToken sso = {};
  std::strcpy(sso.token, "sso-secret");
  // The binding session id is needed to build the item but is not among the ranges checked for
  // wiping; for the bind item those are the sign-in id and the password.
  TejQzBindingSessionId bind = {{1, 2, 3, 4, 5, 6, 7, 8}};

  struct Case {
    const char* name;
    // Builds the item at a given address instead of on the manager's heap. The leading :: selects
    // the global placement new, whatever operator new the item classes declare themselves.
    std::function<QzManagerWorkItemBase*(void*)> build;
    // Returns address and size of each secret field. The addresses are collected while the item
    // lives and used again after its destructor has run, so they must point into the storage and
    // not at copies.
    std::function<std::vector<std::pair<const void*, size_t>>(QzManagerWorkItemBase*)> secrets;
  } cases[] = {
      {"validate credential",
       [&](void* at) { return ::new (at) ValidateCredentialWorkItem(3, 1, &login, &password); },
       [](QzManagerWorkItemBase* i) {
         auto* v = static_cast<ValidateCredentialWorkItem*>(i);
         return std::vector<std::pair<const void*, size_t>>{{&v->loginId, sizeof(v->loginId)},
                                                            {&v->password, sizeof(v->password)}};
       }},
      {"bind", [&](void* at) { return ::new (at) BindWorkItem(3, &bind, &login, &password); },
       [](QzManagerWorkItemBase* i) {
         auto* v = static_cast<BindWorkItem*>(i);
         return std::vector<std::pair<const void*, size_t>>{{&v->loginId, sizeof(v->loginId)},
                                                            {&v->password, sizeof(v->password)}};
       }},
      {"qr session", [&](void* at) { return ::new (at) ValidateQrCodeSessionWorkItem(3, 1, &session); },
       [](QzManagerWorkItemBase* i) {
         auto* v = static_cast<ValidateQrCodeSessionWorkItem*>(i);
         return std::vector<std::pair<const void*, size_t>>{{&v->qrCodeSession, sizeof(v->qrCodeSession)}};
       }},
      {"ticket", [&](void* at) { return ::new (at) GetTicketWorkItem(3, 1, &token); },
       [](QzManagerWorkItemBase* i) {
         auto* v = static_cast<GetTicketWorkItem*>(i);
         return std::vector<std::pair<const void*, size_t>>{{&v->accessToken, sizeof(v->accessToken)}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Memory that outlives the item, so its bytes can still be looked at after destruction, which
    // would not be allowed on a freed heap block. It must be at least as large as the largest item
    // built here. The cases share it, so one item has to be destroyed before the next is built.
    alignas(std::max_align_t) static unsigned char storage[8192];
    QzManagerWorkItemBase* item = c.build(storage);
    // The two tokens live in the base class, so they are added to every case. This shows that the
    // base part of an item is wiped as well as the fields of the derived class.
    item->SetSsoToken(&sso);
    item->SetRefreshToken(&token);
    std::vector<std::pair<const void*, size_t>> secrets = c.secrets(item);
    secrets.push_back({&item->ssoToken, sizeof(item->ssoToken)});
    secrets.push_back({&item->refreshToken, sizeof(item->refreshToken)});
    // First makes sure that no field is all zero. Without this check a constructor that never
    // stored the secret would pass the wipe check below.
    for (const auto& s : secrets) {
      EXPECT_NE(std::vector<unsigned char>(s.second, 0),
                std::vector<unsigned char>(static_cast<const unsigned char*>(s.first),
                                           static_cast<const unsigned char*>(s.first) + s.second));
    }
    // Runs the destructor alone, without giving memory back. The call goes through the base
    // pointer, so it has to be virtual to reach the derived class's fields.
    item->~QzManagerWorkItemBase();
    for (const auto& s : secrets) {
      // Compares the whole field, not just the text up to its first zero, so bytes left behind the
      // end of a short secret would show up too.
      EXPECT_EQ(std::vector<unsigned char>(s.second, 0),
                std::vector<unsigned char>(static_cast<const unsigned char*>(s.first),
                                           static_cast<const unsigned char*>(s.first) + s.second));
    }
  }
}

// Every Run but the sync item refuses a request id below 1 before doing anything.
TEST_F(WorkItemsTest, EveryRunRefusesARequestIdBelowOne) {
  const TejQzClientId cid = clientId("c");
  const TejQzOnlineId oid = {};
  const TejQzTitleId tid = {};
  // Zero is the nearest refused value and -1 stands for the negative ones; valid ids start at 1.
  for (int32_t id : {0, -1}) {
    SCOPED_TRACE(id);
    // Several items are built with null pointers, so their constructors have to accept null. Run
    // is called straight from the test thread, with no worker or queue involved. The first two
    // entries differ only in the last argument, so both forms of the token update are covered.
    std::vector<QzManagerWorkItemBase*> items = {
        make<UpdateAccessTokenWorkItem>(id, 1, 0),
        make<UpdateAccessTokenWorkItem>(id, 1, 1),
        make<GetTicketWorkItem>(id, 1, nullptr),
        make<GetAccessTokenAndTicketWorkItem>(id, 1),
        make<ValidateCredentialWorkItem>(id, 1, nullptr, nullptr),
        make<ValidateQrCodeSessionWorkItem>(id, 1, nullptr),
        make<CheckSigninWorkItem>(id, 1),
        make<GetAuthorizationCodeWorkItem>(id, -1, &cid, "u", nullptr),
        make<GetAuthorizationCodeRedirectWorkItem>(id, 1, &cid, "u", nullptr, nullptr),
        make<GetAppAccessTokenWorkItem>(id, "u", "s"),
        make<GetAppAccessTokenByClientIdWorkItem>(id, &cid, "u", "s"),
        make<GetGameTitleTokenWorkItem>(id, &oid, &tid, 0),
        make<CheckTitleSystemUpdateWorkItem>(id, "t", 0),
        make<CheckTitlePatchWorkItem>(id, "t", "a", "b", 0),
        make<BindWorkItem>(id, nullptr, nullptr, nullptr),
        make<PfAuthWorkItem>(id, 0),
    };
    for (size_t i = 0; i < items.size(); ++i) {
      // The list position is the only name an item has in a failure message: 0 and 1 are the two
      // token updates, 2 is the ticket item, and so on down the list.
      EXPECT_EQ(kBadArg, items[i]->Run()) << i;
      delete items[i];
    }
  }
}

// The operations without an exchange, run as commands on a worker the way a user context
// queues them: each result reaches the callback and the request holds the outcome.
struct Done {
  // Guards results, which the worker thread appends to while the test thread waits for it to fill.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int32_t, int32_t>> results;  // request id, result
};

// Runs on the worker thread. Notifying while the lock is held means the waiting test cannot get
// past its wait, and so cannot destroy Done, while notify_all is still using it.
void onDone(int32_t requestId, int32_t result, void* arg) {
  auto* d = static_cast<Done*>(arg);
  std::lock_guard<std::mutex> l(d->mu);
  d->results.push_back({requestId, result});
  d->cv.notify_all();
}

TEST_F(WorkItemsTest, OperationsWithoutExchangeRunOnAWorkerAndStoreTheirOutcome) {
  QzMgrWorkerThread worker;
  // The last four numbers are ids of network contexts that a system thread borrows and does not
  // own. The operations queued here make no exchange, so the ids need not name real contexts.
  ASSERT_EQ(0, worker.InitSystemThread("TejQzMgrWorkerThreadQueue0", 0, 0x8000, 1, 2, 3, 4));
  Done done;
  struct Case {
    const char* name;
    std::function<QzManagerWorkItemBase*(int32_t)> build;
    int32_t result;
  } cases[] = {
      {"pf auth", [](int32_t id) { return make<PfAuthWorkItem>(id, 7); }, 0},
      {"title patch", [](int32_t id) { return make<CheckTitlePatchWorkItem>(id, "CUSA00001", "x", "y", 1); }, 0},
      {"system update", [](int32_t id) { return make<CheckTitleSystemUpdateWorkItem>(id, "CUSA00001_00", 1); }, 0},
      {"qr session",
       [](int32_t id) { return make<ValidateQrCodeSessionWorkItem>(id, 1, nullptr); },
       TEJ_QZ_MGR_ERROR_BAD_REPLY},
  };
  // Sized once and never grown, because the worker is handed pointers to the elements and a
  // reallocation would leave them dangling. The elements have to stay in place until the worker
  // has been terminated.
  std::vector<QzMgrCommand> commands(std::size(cases));
  std::vector<int32_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Real requests are needed here, unlike the bare ids of the tests above: the operations store
    // their outcome in the request, and it is read back after the callbacks.
    const int32_t id = tejQzManagerCoreCreateRequest();
    ASSERT_GT(id, 0);
    ids.push_back(id);
    QzManagerWorkItemBase* item = cases[i].build(id);
    item->callback = onDone;
    item->callbackArg = &done;
    commands[i].SetWorkItem(-1, item);
    ASSERT_EQ(0, worker.Enqueue(&commands[i])) << cases[i].name;
  }
  {
    std::unique_lock<std::mutex> l(done.mu);
    // The predicate is tested under the lock before sleeping, so callbacks that arrived earlier
    // are not missed, and wake-ups after the first results just lead to another wait.
    done.cv.wait(l, [&] { return done.results.size() == std::size(cases); });
  }
  // Every expected callback has come by now and nothing more will be appended, so results can be
  // read without the lock.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ids[i], done.results[i].first);  // in queue order
    EXPECT_EQ(cases[i].result, done.results[i].second);
  }
  // Starts at -1 so that the zero expected below must have been written by the call.
  int32_t code = -1;
  EXPECT_EQ(0, tejQzManagerCorePfAuthGetResult(ids[0], &code));
  EXPECT_EQ(0, code);
  // Starts as true, the opposite of the expected answer, so an untouched output would fail. The
  // index 2 used for the request is the place of the system update in the table, so reordering the
  // cases means changing it.
  bool required = true;
  TejQzManagerSystemUpdateLevel level = 0;
  EXPECT_EQ(0, tejQzManagerCoreCheckSystemUpdateGetResult(ids[2], &code, &required, &level));
  EXPECT_FALSE(required);
  EXPECT_EQ(TEJ_QZ_MGR_UPDATE_LEVEL_NONE, level);
  // The worker ends before the requests are deleted and before the commands it was given go out of
  // scope.
  worker.Term();
  for (int32_t id : ids) tejQzManagerCoreDeleteRequest(id);
}

// ---- items that look at the user's cache first, over the login service ----

using login_svc_test::LoginSvcTest;
using qzmgr::kUser1;
using qzmgr::kUser2;

// Lets items choose between the user's cache and the network without a server. cacheToken fills
// user1's cache, and abortedRequest makes the network path fail at once, so the sign of Run's
// result shows which path was taken.
class CacheFirstItemsTest : public LoginSvcTest {
 protected:
  void SetUp() override {
    LoginSvcTest::SetUp();
    loadDefaultUsers();  // user1 "alice" signed in from stored data (9), user2 without account
    // The token lifetimes in the cases are counted from this tick, so whether a token counts as
    // near its expiry does not depend on the machine's clock.
    ASSERT_TRUE(qzmgr::setNetworkTick(kNow));
  }
  // Hands a token expiring at the given time to user1's cache, as a refresh would.
  void cacheToken(uint64_t expiration) {
    TejQzAccessToken tok = {};
    std::memcpy(tok.token, "0123456789abcdef0123456789abcdef0123", 36);
    tok.expiration = expiration;
    TejQzIdToken id = {};
    std::strcpy(id.token, "id-token");
    // The user mutex is held from the lookup to the last use of the user pointer, so that the
    // context cannot change in between. The account information is read from the user and handed
    // back together with the token.
    svc_->lockUserMutex();
    UserContext* user = svc_->getUser(kUser1);
    ASSERT_NE(nullptr, user);
    TejQzFixedAccountInfo f = {};
    ASSERT_EQ(0, user->Data().GetFixedAccountInfo(&f, false));
    TejQzVariableAccountInfo v = {};
    ASSERT_EQ(0, user->refreshAccessToken(&tok, &id, &f, &v, nullptr));
    svc_->unlockUserMutex();
  }
  // A request already aborted: an item that goes to the network ends at the operation's
  // abort check with a failure and never reaches a server.
  int32_t abortedRequest() {
    const int32_t id = tejQzManagerCoreCreateRequest();
    EXPECT_GT(id, 0);
    EXPECT_EQ(0, _tejQzManagerRequestSetLocalUserId(id, kUser1));
    // Aborting does not delete the request: its flags can still be read after the item has run,
    // and the caller has to delete it.
    tejQzManagerCoreAbortRequest(id);
    return id;
  }
  static int32_t returnCache(int32_t id) {
    // Starts at -1, so a flag that was never filled in matches neither 0 nor 1.
    int32_t flag = -1;
    EXPECT_EQ(0, _tejQzManagerRequestIsReturnCache(id, &flag));
    return flag;
  }
  static constexpr uint64_t kNow = 63900000000000000ull;
  // Ticks count microseconds, so five minutes are 300,000,000 ticks.
  static constexpr uint64_t kMinute = 60ull * 1000000;
};

// Answered from the cache (no network operation runs) only when the item may use the cache
// and a valid token is cached; forced updates and expired tokens always go to the network.
TEST_F(CacheFirstItemsTest, TokenUpdateAndSigninCheckAnswerFromTheCacheOnlyWithAValidToken) {
  struct Case {
    const char* name;
    uint64_t expiresIn;  // 0: no token cached
    std::function<QzManagerWorkItemBase*(int32_t)> build;
    bool fromCache;
  } cases[] = {
      {"update, valid token", 60 * kMinute, [](int32_t id) { return make<UpdateAccessTokenWorkItem>(id, kUser1, 0); },
       true},
      {"update forced", 60 * kMinute, [](int32_t id) { return make<UpdateAccessTokenWorkItem>(id, kUser1, 1); },
       false},
      {"update, token expiring", 5 * kMinute,
       [](int32_t id) { return make<UpdateAccessTokenWorkItem>(id, kUser1, 0); }, false},
      {"update, no token", 0, [](int32_t id) { return make<UpdateAccessTokenWorkItem>(id, kUser1, 0); }, false},
      {"check sign-in, valid token", 60 * kMinute, [](int32_t id) { return make<CheckSigninWorkItem>(id, kUser1); },
       true},
      {"check sign-in, no token", 0, [](int32_t id) { return make<CheckSigninWorkItem>(id, kUser1); }, false},
      {"update, user without account", 60 * kMinute,
       [](int32_t id) { return make<UpdateAccessTokenWorkItem>(id, kUser2, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the start-up state: signed in from stored data, no access token.
    svc_->lockUserMutex();
    // Drops the token left by the previous case. Otherwise the cases without a token would be
    // answered from the cache after all.
    ASSERT_EQ(0, svc_->getUser(kUser1)->Data().DestroyAccessToken());
    svc_->getUser(kUser1)->changeState(UserContext::SIGNED_IN_NOT_VALIDATED_BG, 1);
    svc_->unlockUserMutex();
    // With 60 minutes left the token counts as valid. With 5 it lies inside the ten-minute margin
    // before expiry and is treated like a missing one. The token always goes to user1, so the case
    // that asks for user2 finds nothing to use.
    if (c.expiresIn != 0) cacheToken(kNow + c.expiresIn);
    // The abort is harmless to an answer from the cache, which needs no operation, and fatal to
    // the network path. One kind of request therefore serves both outcomes.
    const int32_t id = abortedRequest();
    QzManagerWorkItemBase* item = c.build(id);
    const int32_t ret = item->Run();
    delete item;
    if (c.fromCache) {
      EXPECT_EQ(0, ret);
      EXPECT_EQ(1, returnCache(id));
      // Zero means that no network operation was ever started on the request, which confirms that
      // the result came from the cache alone.
      EXPECT_EQ(0, tejQzManagerCoreRequestIsUsed(id));
    } else {
      EXPECT_LT(ret, 0);
      EXPECT_EQ(0, returnCache(id));
    }
    tejQzManagerCoreDeleteRequest(id);
  }
}

// The token update answered from the cache stores a token-update result holding the cached
// token, which the caller then reads like a fetched one.
TEST_F(CacheFirstItemsTest, CachedAnswerIsStoredAsATokenUpdateResult) {
  cacheToken(kNow + 60 * kMinute);
  const int32_t id = tejQzManagerCoreCreateRequest();
  ASSERT_GT(id, 0);
  UpdateAccessTokenWorkItem* item = make<UpdateAccessTokenWorkItem>(id, kUser1, 0);
  ASSERT_EQ(0, item->Run());
  delete item;
  TejQzManagerCoreResultType type = 0;
  ASSERT_EQ(0, tejQzManagerCoreRequestGetResultType(id, &type));
  EXPECT_EQ(TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN, type);
  int32_t code = -1;
  TejQzAccessToken tok = {};
  TejQzIdToken idTok = {};
  // The outputs this test has no use for are passed as null, which the call accepts.
  ASSERT_EQ(0, tejQzManagerCoreUpdateAccessTokenResult(id, &code, &tok, &idTok, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr));
  EXPECT_EQ(0, code);
  EXPECT_EQ(0, std::memcmp(tok.token, "0123456789abcdef", 16));
  EXPECT_STREQ("id-token", idTok.token);
  // A second item on the same request cannot store again: it goes on to the network.
  tejQzManagerCoreAbortRequest(id);
  item = make<UpdateAccessTokenWorkItem>(id, kUser1, 0);
  // The request was aborted just above, so the network path ends with an error at the abort check
  // and no server is needed.
  EXPECT_LT(item->Run(), 0);
  delete item;
  tejQzManagerCoreDeleteRequest(id);
}

TEST_F(CacheFirstItemsTest, TitleTokenUsesTheCachedTokenAndSyncNeedsTheService) {
  cacheToken(kNow + 60 * kMinute);
  const TejQzOnlineId alice = login_svc_test::onlineId("alice");
  const TejQzOnlineId nobody = login_svc_test::onlineId("mallory");
  const TejQzTitleId title = {"CUSA00001", {}};
  const int32_t id = tejQzManagerCoreCreateRequest();
  ASSERT_GT(id, 0);
  struct Case {
    const TejQzOnlineId* user;
    int32_t result;
  } cases[] = {{&alice, 0}, {&nobody, TEJ_QZ_MGR_ERROR_NO_SUCH_USER}};
  // Both items run under the same request and with the same cached token, so only the online id
  // differs. It is looked up among the local users: "alice" is found, while "mallory" belongs to
  // none and gives the error.
  for (const Case& c : cases) {
    GetGameTitleTokenWorkItem* item = make<GetGameTitleTokenWorkItem>(id, c.user, &title, 3);
    EXPECT_EQ(c.result, item->Run());
    delete item;
  }
  tejQzManagerCoreDeleteRequest(id);

  // The sync item runs under an internal id and hands over the service's result.
  SyncLocalUserWorkItem* sync = make<SyncLocalUserWorkItem>(QzManagerWorkItemBase::CreateInternalRequestId());
  // The id comes from a process-wide counter and not from a created request, so there is nothing
  // to delete afterwards.
  EXPECT_GE(sync->requestId, QZ_MGR_INTERNAL_REQUEST_ID_BASE);
  EXPECT_EQ(0, sync->Run());
  delete sync;
}

// ---- many callers, one refresh: over the fake authorization server ----

// Holds a worker thread busy until opened, so that every command queued behind it waits.
struct HoldGate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It goes from false to true once and stays there, so an item that starts after
  // the opening passes straight through.
  bool open = false;
};
// HoldItem has no argument to carry its gate and takes it from here, so this is set before the
// first hold is queued.
HoldGate* g_hold = nullptr;

// Occupies the worker that runs it until the gate opens, and commands queued behind it on that
// thread stay pending. Finish does nothing because no caller waits for a hold.
class HoldItem : public QzManagerWorkItemBase {
 public:
  int Run() override {
    std::unique_lock<std::mutex> l(g_hold->mu);
    g_hold->cv.wait(l, [] { return g_hold->open; });
    return 0;
  }
  void Finish(int) override {}
};

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Starts at 1, which is neither success nor a negative error code, so a result that was never
  // delivered can be told apart.
  int32_t result = 1;
};

// Runs when a caller's request completes. The result and done are set under one lock, so a caller
// that sees done also sees its result.
void onWaiterDone(int32_t, int32_t result, void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  std::lock_guard<std::mutex> l(w->mu);
  w->done = true;
  w->result = result;
  w->cv.notify_all();
}

// Runs the real service and its worker pool against a fake authorization server. The platform
// environment is made once for the suite, while settings, manager memory, core and service are set
// up anew for each test. A test stores a user whose token is about to expire, then lets many
// threads ask for a token at once.
class ConcurrentRefreshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new qzhttp::PlatformEnv();
    // The users' partition holds the account files: mount it as at boot.
    if (env_->error().empty()) host::startUp();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_->error().empty()) GTEST_SKIP() << env_->error();
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    // The host entries for auth, ticket and user info all hold the same name, so one fake host
    // answers for the three of them.
    const std::vector<host::keystore::Entry> extra = {
        {TEJ_QZ_KEY_PLATFORM_DOMAIN, bytes("platform.test")},
        {"qz.host.auth", bytes("auth")},
        {"qz.host.ticket", bytes("auth")},
        {"qz.host.userinfo", bytes("auth")},
        {TEJ_QZ_MGR_KEY_DAK_CLIENT_ID, bytes("00000000-0000-0000-0000-000000000000")},
        {TEJ_QZ_MGR_KEY_OXA_CLIENT_ID, bytes("1e7c2d90-5f3b-4e8a-b61d-0c9f3e7a5b18")},
        {TEJ_QZ_MGR_KEY_DAK_CLIENT_SECRET, bytes("shell-secret-0001")},
        {TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_DEVELOPMENT, bytes("oxa-dev-secret-02")},
        {TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_PRODUCTION, bytes("oxa-prod-secret-03")},
        {oxa::account::kKeyName, oxa::account::defaultKey()}};
    // The order matters from here on. The keystore and registry are written before the services
    // start, the manager's memory exists before the core that allocates from it, and the network
    // pool is created before the service that is given its id.
    ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), extra));
    ASSERT_TRUE(writeRegistry("np"));
    ASSERT_GE(tejUserServiceInitialize(nullptr), 0);
    ASSERT_EQ(0, _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 4 << 20, "TestMgr"));
    ASSERT_EQ(0, tejQzManagerCoreInit());
    ASSERT_EQ(0, DakCbMgr::GetInstance()->Init());
    netPool_ = tejNetPoolCreate("QzMgrRefreshTest", 0x4000, 0);
    ASSERT_GE(netPool_, 0);
    svc_ = LoginSvc::GetInstance();
    ASSERT_NE(nullptr, svc_);
    ASSERT_EQ(0, svc_->Init(netPool_, 0, 0, 0));
  }
  void TearDown() override {
    // Still null when SetUp stopped early, since gtest calls TearDown after a skipped or failed
    // SetUp too.
    if (svc_ != nullptr) {
      EXPECT_EQ(0, svc_->Term());
    }
    // The service, the worker pool and the callback manager are process-wide singletons. Deleting
    // them gives the next test fresh ones.
    LoginSvc::DeleteInstance();
    WorkerThreadPool::DeleteInstance();
    if (DakCbMgr::GetInstance() != nullptr) DakCbMgr::GetInstance()->Term();
    DakCbMgr::DeleteInstance();
    // Without a working environment SetUp was skipped before it started the core, the pool, the
    // memory or the user service, so there is nothing further to undo.
    if (env_ == nullptr || !env_->error().empty()) return;
    tejQzManagerCoreTerm();
    // The pool and the manager's memory go only after the service and the core that use them have
    // ended.
    if (netPool_ >= 0) tejNetPoolDestroy(netPool_);
    _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    tejUserServiceTerminate();
  }
  // The registry naming the environment, written into the mounted users' partition folder.
  static bool writeRegistry(const std::string& env) {
    auto entries = oxa::settings::defaultSettings();
    // Takes the default environment entry out before adding the wanted one, so that the registry
    // holds exactly one entry under this key.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const oxa::settings::Entry& e) { return e.key == TEJ_QZ_REG_ENV; }),
                  entries.end());
    entries.push_back(oxa::settings::Entry::string(TEJ_QZ_REG_ENV, env, 17));
    std::vector<uint8_t> out;
    std::string error;
    if (!oxa::settings::build(entries, oxa::settings::Options{}, oxa::settings::defaultKeys(), out, &error)) {
      return false;
    }
    const std::string dir = env_->rootPath() + "/dev/da0x13.crypt/settings";
    std::filesystem::create_directories(dir);
    if (!oxa::settings::writeFile(dir + "/system.oxa", out)) return false;
    if (tejRegMgrModuleStart() < 0) return false;
    // Drops a remembered environment, so that the next query reads the registry just written.
    tejQzUtilResetEnvCache();
    return true;
  }
  // User 1 ("alice") with a stored refresh token that names the fake server's reply, signed
  // in from it, holding an access token that expires within the ten-minute margin.
  void loadUserWithExpiringToken(const char* refreshReply) {
    char cmd[1024];
    std::snprintf(cmd, sizeof(cmd),
                  "%s/tools/oxa-account write %s 0x%08x --account-id %llu --online-id alice --refresh-token %s"
                  " --env np > /dev/null",
                  OXA_BINARY_DIR, env_->rootPath().c_str(), static_cast<unsigned>(kUser1),
                  static_cast<unsigned long long>(qzmgr::kUser1AccountId), refreshReply);
    // The tool writes the account file into the environment's root, and InitLocalUsers reads it
    // from there, so this has to succeed first. Its refresh token is no real token but the name of
    // the reply wanted from the fake server, such as "ok" or "error-code".
    ASSERT_EQ(0, std::system(cmd)) << cmd;
    ASSERT_EQ(0, svc_->InitLocalUsers());
    TejRtcTick now = 0;
    ASSERT_GE(tejRtcGetCurrentNetworkTick(&now), 0);
    TejQzAccessToken tok = {};
    std::memcpy(tok.token, "0123456789abcdef0123456789abcdef0123", 36);
    // Five minutes are 300,000,000 ticks, half of the ten-minute margin, so the token is present
    // but must be refreshed. It is counted from the current network time because this fixture sets
    // no fixed tick.
    tok.expiration = now + 5ull * 60 * 1000000;
    TejQzIdToken id = {};
    svc_->lockUserMutex();
    UserContext* user = svc_->getUser(kUser1);
    ASSERT_NE(nullptr, user);
    TejQzFixedAccountInfo f = {};
    ASSERT_EQ(0, user->Data().GetFixedAccountInfo(&f, false));
    TejQzVariableAccountInfo v = {};
    ASSERT_EQ(0, user->Data().SetAccessToken(&tok, &id, &f, &v, nullptr));
    user->changeState(UserContext::SIGNED_IN_BG, 1);
    svc_->unlockUserMutex();
  }
  // What one caller saw. The vector zeroes these fields when it is made, so after a failed begin
  // the others stay zero or empty and mean nothing; beginResult has to be looked at first.
  struct Outcome {
    int32_t beginResult, callbackResult, endResult, result;
    std::string token;
    bool used, fromCache;
  };
  // Every user worker is held while all callers queue their requests; then they run.
  std::vector<Outcome> askFromManyThreads(int callers) {
    HoldGate gate;
    g_hold = &gate;
    WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
    std::vector<QzMgrCommand> holds(pool->ThreadCount());
    // Starts at 1 because only the user workers are held; thread 0 is left alone.
    for (int32_t i = 1; i < pool->ThreadCount(); ++i) {
      holds[i].SetWorkItem(-1, make<HoldItem>());
      // SetWorkItem has already run, so the id is set on both the item and the command to keep
      // them equal. The ids differ from thread to thread, 0x6f000001 for the first, and lie below
      // the range of internal ids.
      holds[i].workItem->requestId = 0x6f000000 + i;
      holds[i].requestId = 0x6f000000 + i;
      EXPECT_EQ(0, pool->Thread(i)->Enqueue(&holds[i]));
    }
    const TejQzOnlineId alice = login_svc_test::onlineId("alice");
    std::vector<Outcome> out(callers);
    std::vector<int32_t> ids(callers);
    std::vector<Waiter> waiters(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      // Each thread writes only the slots of its own index in vectors that are already full size,
      // so the callers share no element and need no lock.
      threads.emplace_back([&, i] {
        ids[i] = LoginSvc::CreateRequest();
        out[i].beginResult = svc_->BeginGetDakToken(ids[i], &alice, onWaiterDone, &waiters[i]);
      });
    }
    // The joins come before the gate opens, so every caller has made its request while the token
    // was still the old one. If the gate opened sooner, a late caller could find the refreshed
    // token at once and nothing would have been tested.
    for (auto& t : threads) t.join();
    {
      std::lock_guard<std::mutex> l(gate.mu);
      gate.open = true;
      gate.cv.notify_all();
    }
    for (int i = 0; i < callers; ++i) {
      Outcome& o = out[i];
      // Such a caller has no queued request whose callback could be waited for.
      if (o.beginResult < 0) continue;
      std::unique_lock<std::mutex> l(waiters[i].mu);
      waiters[i].cv.wait(l, [&] { return waiters[i].done; });
      o.callbackResult = waiters[i].result;
      l.unlock();
      TejQzAccessToken tok = {};
      TejQzIdToken idTok = {};
      o.result = 1;
      o.endResult = svc_->EndGetDakToken(ids[i], &o.result, &tok, &idTok);
      o.token = tok.token;
      // These flags show how the request was answered: used counts it as a network operation, the
      // other as an answer from the cache. They must be read before the request is deleted.
      o.used = tejQzManagerCoreRequestIsUsed(ids[i]) > 0;
      int32_t flag = 0;
      _tejQzManagerRequestIsReturnCache(ids[i], &flag);
      o.fromCache = flag != 0;
      LoginSvc::DeleteRequest(ids[i]);
    }
    g_hold = nullptr;
    return out;
  }

  static qzhttp::PlatformEnv* env_;
  LoginSvc* svc_ = nullptr;
  int32_t netPool_ = -1;
};
qzhttp::PlatformEnv* ConcurrentRefreshTest::env_ = nullptr;

// An access token near expiry asked for by many threads at once is refreshed once: the
// first queued refresh goes to the server, every later one finds the fresh token in the
// cache when it runs, and every caller gets the fresh token.
TEST_F(ConcurrentRefreshTest, ManyCallersOneRefreshAndEveryCallerGetsTheToken) {
  loadUserWithExpiringToken("ok");
  const std::vector<Outcome> out = askFromManyThreads(8);
  int network = 0, cached = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, out[i].beginResult);
    EXPECT_EQ(0, out[i].callbackResult);
    EXPECT_GE(out[i].endResult, 0);
    EXPECT_EQ(0, out[i].result);
    // This is the fake server's token. The one stored beforehand starts with "0123", so a caller
    // given the old token would fail here.
    EXPECT_EQ("AAAAAAAA-access-token-0123456789-ZZZZZZZZ", out[i].token);
    network += out[i].used ? 1 : 0;
    cached += out[i].fromCache ? 1 : 0;
  }
  // One network refresh and seven cached answers account for the eight callers, so none of them
  // went to the server a second time.
  EXPECT_EQ(1, network);
  EXPECT_EQ(7, cached);
  TejQzSigninState state = 0;
  EXPECT_EQ(0, svc_->GetSigninState(kUser1, &state));
  EXPECT_EQ(TEJ_QZ_SIGNIN_STATE_SIGNED_IN, state);
}

// A refresh that the server refuses gives every waiting caller the server's code.
TEST_F(ConcurrentRefreshTest, FailingRefreshGivesEveryCallerTheCode) {
  loadUserWithExpiringToken("error-code");
  const std::vector<Outcome> out = askFromManyThreads(6);
  // The expected code is computed with the token library's own conversion, so the test follows
  // that mapping instead of repeating its result as a number.
  const int32_t refused = tejQzAuthTokenGetNativeError(400, 1, 4097);
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, out[i].beginResult);
    EXPECT_EQ(refused, out[i].callbackResult);
    EXPECT_EQ(refused, out[i].result);
    // The old token was still stored when the refresh failed, but it must not be handed out in
    // place of the error.
    EXPECT_EQ("", out[i].token);
  }
}

}  // namespace
