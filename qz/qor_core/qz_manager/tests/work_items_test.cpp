// The work items of the manager's operations: what each carries (texts cut at their
// capacity, optional texts only when given, credentials wiped with the item), the request
// id check of every Run, and the operations that need no exchange, run on a real worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "login_svc_fixture.h"
#include "mgr_env.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/work_items.h"
#include "qz_manager/worker.h"

namespace {

using namespace TejQzManager;

constexpr int32_t kBadArg = TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;

template <typename T, typename... Args>
T* make(Args&&... args) {
  TejQzAllocator* a = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  return new (*a) T(std::forward<Args>(args)...);
}

TejQzClientId clientId(const char* text) {
  TejQzClientId c = {};
  std::memcpy(&c, text, std::min(std::strlen(text), sizeof(c) - 1));
  return c;
}

class WorkItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.error().empty()) << root_.error();
    ASSERT_EQ(0, tejQzManagerCoreInit());
  }
  void TearDown() override { tejQzManagerCoreTerm(); }
  qzmgr::MgrRoot root_;
};

TEST_F(WorkItemsTest, TextsAreCutAtTheirCapacityAndOptionalOnesPassedOnlyWhenGiven) {
  const std::string longText(5000, 'x');
  const TejQzClientId cid = clientId("00000000-0000-0000-0000-000000000000");
  struct Case {
    const char* name;
    const char* given;
    std::function<std::string()> field;
    size_t expectedLength;
  };
  auto* code = make<GetAuthorizationCodeWorkItem>(5, 1, &cid, longText.c_str(), longText.c_str());
  auto* redirect = make<GetAuthorizationCodeRedirectWorkItem>(5, 1, &cid, "https://cb", nullptr, longText.c_str());
  auto* app = make<GetAppAccessTokenWorkItem>(5, longText.c_str(), "scope");
  auto* byClient = make<GetAppAccessTokenByClientIdWorkItem>(5, &cid, nullptr, longText.c_str());
  auto* sysUpdate = make<CheckTitleSystemUpdateWorkItem>(5, "ABCD12345678901234", 1);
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
  TejQzBindingSessionId bind = {{1, 2, 3, 4, 5, 6, 7, 8}};

  struct Case {
    const char* name;
    std::function<QzManagerWorkItemBase*(void*)> build;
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
    alignas(std::max_align_t) static unsigned char storage[8192];
    QzManagerWorkItemBase* item = c.build(storage);
    item->SetSsoToken(&sso);
    item->SetRefreshToken(&token);
    std::vector<std::pair<const void*, size_t>> secrets = c.secrets(item);
    secrets.push_back({&item->ssoToken, sizeof(item->ssoToken)});
    secrets.push_back({&item->refreshToken, sizeof(item->refreshToken)});
    for (const auto& s : secrets) {
      EXPECT_NE(std::vector<unsigned char>(s.second, 0),
                std::vector<unsigned char>(static_cast<const unsigned char*>(s.first),
                                           static_cast<const unsigned char*>(s.first) + s.second));
    }
    item->~QzManagerWorkItemBase();
    for (const auto& s : secrets) {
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
  for (int32_t id : {0, -1}) {
    SCOPED_TRACE(id);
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
      EXPECT_EQ(kBadArg, items[i]->Run()) << i;
      delete items[i];
    }
  }
}

// The operations without an exchange, run as commands on a worker the way a user context
// queues them: each result reaches the callback and the request holds the outcome.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int32_t, int32_t>> results;  // request id, result
};

void onDone(int32_t requestId, int32_t result, void* arg) {
  auto* d = static_cast<Done*>(arg);
  std::lock_guard<std::mutex> l(d->mu);
  d->results.push_back({requestId, result});
  d->cv.notify_all();
}

TEST_F(WorkItemsTest, OperationsWithoutExchangeRunOnAWorkerAndStoreTheirOutcome) {
  QzMgrWorkerThread worker;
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
  std::vector<QzMgrCommand> commands(std::size(cases));
  std::vector<int32_t> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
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
    done.cv.wait(l, [&] { return done.results.size() == std::size(cases); });
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ids[i], done.results[i].first);  // in queue order
    EXPECT_EQ(cases[i].result, done.results[i].second);
  }
  int32_t code = -1;
  EXPECT_EQ(0, tejQzManagerCorePfAuthGetResult(ids[0], &code));
  EXPECT_EQ(0, code);
  bool required = true;
  TejQzManagerSystemUpdateLevel level = 0;
  EXPECT_EQ(0, tejQzManagerCoreCheckSystemUpdateGetResult(ids[2], &code, &required, &level));
  EXPECT_FALSE(required);
  EXPECT_EQ(TEJ_QZ_MGR_UPDATE_LEVEL_NONE, level);
  worker.Term();
  for (int32_t id : ids) tejQzManagerCoreDeleteRequest(id);
}

// ---- items that look at the user's cache first, over the login service ----

using login_svc_test::LoginSvcTest;
using qzmgr::kUser1;
using qzmgr::kUser2;

class CacheFirstItemsTest : public LoginSvcTest {
 protected:
  void SetUp() override {
    LoginSvcTest::SetUp();
    loadDefaultUsers();  // user1 "alice" signed in from stored data (9), user2 without account
    ASSERT_TRUE(qzmgr::setNetworkTick(kNow));
  }
  // Hands a token expiring at the given time to user1's cache, as a refresh would.
  void cacheToken(uint64_t expiration) {
    TejQzAccessToken tok = {};
    std::memcpy(tok.token, "0123456789abcdef0123456789abcdef0123", 36);
    tok.expiration = expiration;
    TejQzIdToken id = {};
    std::strcpy(id.token, "id-token");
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
    tejQzManagerCoreAbortRequest(id);
    return id;
  }
  static int32_t returnCache(int32_t id) {
    int32_t flag = -1;
    EXPECT_EQ(0, _tejQzManagerRequestIsReturnCache(id, &flag));
    return flag;
  }
  static constexpr uint64_t kNow = 63900000000000000ull;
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
    ASSERT_EQ(0, svc_->getUser(kUser1)->Data().DestroyAccessToken());
    svc_->getUser(kUser1)->changeState(UserContext::SIGNED_IN_NOT_VALIDATED_BG, 1);
    svc_->unlockUserMutex();
    if (c.expiresIn != 0) cacheToken(kNow + c.expiresIn);
    const int32_t id = abortedRequest();
    QzManagerWorkItemBase* item = c.build(id);
    const int32_t ret = item->Run();
    delete item;
    if (c.fromCache) {
      EXPECT_EQ(0, ret);
      EXPECT_EQ(1, returnCache(id));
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
  ASSERT_EQ(0, tejQzManagerCoreUpdateAccessTokenResult(id, &code, &tok, &idTok, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr));
  EXPECT_EQ(0, code);
  EXPECT_EQ(0, std::memcmp(tok.token, "0123456789abcdef", 16));
  EXPECT_STREQ("id-token", idTok.token);
  // A second item on the same request cannot store again: it goes on to the network.
  tejQzManagerCoreAbortRequest(id);
  item = make<UpdateAccessTokenWorkItem>(id, kUser1, 0);
  EXPECT_LT(item->Run(), 0);
  delete item;
  tejQzManagerCoreDeleteRequest(id);
}

TEST_F(CacheFirstItemsTest, TitleTokenUsesTheCachedTokenAndSyncNeedsTheService) {
  cacheToken(kNow + 60 * kMinute);
  const TejQzOnlineId alice = login_svc_test::onlineId("alice");
  const TejQzOnlineId nobody = login_svc_test::onlineId("mallory");
  const TejQzTitleId title = {"CUSA00001"};
  const int32_t id = tejQzManagerCoreCreateRequest();
  ASSERT_GT(id, 0);
  struct Case {
    const TejQzOnlineId* user;
    int32_t result;
  } cases[] = {{&alice, 0}, {&nobody, TEJ_QZ_MGR_ERROR_NO_SUCH_USER}};
  for (const Case& c : cases) {
    GetGameTitleTokenWorkItem* item = make<GetGameTitleTokenWorkItem>(id, c.user, &title, 3);
    EXPECT_EQ(c.result, item->Run());
    delete item;
  }
  tejQzManagerCoreDeleteRequest(id);

  // The sync item runs under an internal id and hands over the service's result.
  SyncLocalUserWorkItem* sync = make<SyncLocalUserWorkItem>(QzManagerWorkItemBase::CreateInternalRequestId());
  EXPECT_GE(sync->requestId, QZ_MGR_INTERNAL_REQUEST_ID_BASE);
  EXPECT_EQ(0, sync->Run());
  delete sync;
}

}  // namespace
