// The user context's getters over a user loaded from real account files: answers by sign-in
// state, expiry on the driven network clock, ticket length queries, the token hand-back and
// request deletion through a worker queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mgr_env.h"
#include "qz_manager/core.h"
#include "qz_manager/dak_cb_mgr.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/user_context.h"
#include "qz_manager/worker.h"
#include "ticket_writer.h"

namespace {

using namespace qzmgr;
using oxa::account::AccountFields;
using oxa::account::TokenFields;
using TejQzManager::DakCbMgr;
using TejQzManager::QzManagerWorkItemBase;
using TejQzManager::QzMgrCommand;
using TejQzManager::QzMgrWorkerThread;
using TejQzManager::UserContext;

constexpr uint64_t kNow = 63900000000000000ull;  // a fixed network time
constexpr uint64_t kMinute = 60ull * 1000000;
constexpr int32_t kA = TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
constexpr int32_t kSO = TEJ_QZ_MGR_ERROR_SIGNED_OUT;
constexpr int32_t kFA = TejQzManager::TEJ_QZ_MGR_ERROR_FETCH_AGAIN;
constexpr int32_t kNV = TejQzManager::TEJ_QZ_MGR_ERROR_NO_VALID_DATA;
constexpr int32_t kBad = TEJ_QZ_MGR_ERROR_UNSUPPORTED;

// A token that passes the access-token check (36 characters).
TejQzAccessToken accessToken(uint64_t expiration) {
  TejQzAccessToken t = {};
  std::memcpy(t.token, "0123456789abcdef0123456789abcdef0123", 36);
  t.expiration = expiration;
  return t;
}

class GettersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.error(), "");
    ASSERT_TRUE(setNetworkTick(kNow));
    ASSERT_EQ(0, DakCbMgr::GetInstance()->Init());
    ASSERT_EQ(0, tejQzManagerCoreInit());
    const auto key = oxa::account::defaultKey();
    TokenFields t;
    t.env = "np";
    t.refreshToken = "rt-0001";
    ASSERT_TRUE(root_.writeUserFile(kUser1, "token.dat", oxa::account::buildTokenDat(t, key)));
    AccountFields a;
    a.accountId = kUser1AccountId;
    a.onlineId = "alice_online";
    a.country = "gb";
    a.language = "en-GB";
    ASSERT_TRUE(root_.writeUserFile(kUser1, "account.dat", oxa::account::buildAccountDat(a, key)));
    TejQzAllocator* alloc = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
    user_ = new (*alloc) UserContext(kUser1);
    ASSERT_EQ(0, user_->Init());
    ASSERT_EQ(UserContext::SIGNED_IN_NOT_VALIDATED_BG, user_->signinState);
  }
  void TearDown() override {
    if (user_ != nullptr) {
      user_->TermInternal();
      delete user_;
    }
    tejQzManagerCoreTerm();
    DakCbMgr::GetInstance()->Term();
    DakCbMgr::DeleteInstance();
  }
  // Caches an access token (with its account data) and a ticket, as a completed refresh would.
  void cacheToken(uint64_t expiration, int8_t age = 17) {
    TejQzAccessToken tok = accessToken(expiration);
    TejQzIdToken id = {};
    std::strcpy(id.token, "id-token");
    TejQzFixedAccountInfo f = {};
    ASSERT_EQ(0, user_->Data().GetFixedAccountInfo(&f, false));
    TejQzVariableAccountInfo v = {};
    std::strcpy(v.language.code, "en");
    v.age = age;
    TejQzParentalControlInfo pc = {1, 0, 1};
    ASSERT_EQ(0, user_->Data().SetAccessToken(&tok, &id, &f, &v, &pc));
  }
  void cacheTicket(size_t size) {
    TicketWriter w{3, 0};
    TicketParams p;
    p.expireMs = (kNow + 60 * kMinute - 62135596800000000ull) / 1000;
    ticket_ = w.ticket(w.atom(0x3000, ticketBody(w, p)));
    while (ticket_.size() < size) ticket_.push_back(0);
    ASSERT_EQ(0, user_->Data().SetTicket(ticket_.data(), ticket_.size()));
  }

  MgrRoot root_;
  UserContext* user_ = nullptr;
  Bytes ticket_;
};

// Every getter that a caller uses to decide on a network request, by sign-in state, with a
// valid token and ticket cached: only the two states with a valid token hand them out.
TEST_F(GettersTest, AnswersByStateWithAValidTokenCached) {
  struct Row {
    int32_t state;
    int32_t accessToken, checkSignin, ticket, parental, qzIdNB, validRefresh;
  } rows[] = {
      {0, kA, kA, kA, kA, kA, 0},     {1, kSO, kSO, kSO, kSO, kSO, 0}, {2, kSO, kSO, kSO, kSO, kSO, 1},
      {3, 0, 0, 0, 0, 0, 1},          {4, kFA, kNV, kFA, 0, 0, 1},     {5, kFA, kNV, kFA, 0, 0, 1},
      {6, 0, 0, 0, 0, 0, 1},          {7, kFA, kNV, kFA, 0, 0, 1},     {8, kFA, kNV, kFA, kNV, 0, 1},
      {9, kFA, kNV, kFA, kNV, 0, 1},  {10, kBad, kBad, kBad, kBad, kBad, 0},
  };
  cacheToken(kNow + 60 * kMinute);
  cacheTicket(0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    user_->signinState = static_cast<UserContext::UserSigninState>(r.state);
    TejQzAccessToken tok = {};
    TejQzIdToken id = {};
    EXPECT_EQ(r.accessToken, user_->GetAccessTokenNB(&tok, &id));
    if (r.accessToken == 0) {
      EXPECT_EQ(0, std::memcmp(tok.token, "0123456789abcdef", 16));
      EXPECT_STREQ("id-token", id.token);
    }
    EXPECT_EQ(r.checkSignin, user_->CheckSigninNB());
    size_t length = 0;
    std::vector<uint8_t> buf(1536);
    EXPECT_EQ(r.ticket, user_->GetTicketNB(0, buf.size(), &length, buf.data()));
    if (r.ticket == 0) {
      ASSERT_EQ(ticket_.size(), length);
      EXPECT_EQ(0, std::memcmp(buf.data(), ticket_.data(), length));
    }
    int8_t age = -1;
    TejQzParentalControlInfo pc = {};
    EXPECT_EQ(r.parental, user_->GetParentalControlInfoNB(&age, &pc));
    if (r.parental == 0) {
      EXPECT_EQ(17, age);
      EXPECT_EQ(1, pc.ugcRestriction);
    }
    TejQzId qzId = {};
    EXPECT_EQ(r.qzIdNB, user_->GetQzIdNB(&qzId));
    if (r.qzIdNB == 0) {
      EXPECT_STREQ("alice_online", qzId.onlineId.data);
    }
    EXPECT_EQ(r.validRefresh, user_->IsValidRefreshToken());
    // None of these reads moves the state while the cache holds everything.
    EXPECT_EQ(r.state, user_->signinState);
  }
}

// The cache check runs first: a token that expires within ten minutes moves a signed-in
// user to the matching expired state before the state answers.
TEST_F(GettersTest, TokenNearExpiryMovesTheStateAndAsksForAFetch) {
  struct Case {
    int32_t from;
    int32_t loggedIn;
    uint64_t expiresIn;
    int32_t result;
    int32_t to;
  } cases[] = {
      {6, 0, 5 * kMinute, kFA, 7}, {3, 1, 5 * kMinute, kFA, 4}, {6, 0, 10 * kMinute, 0, 6},
      {6, 0, 11 * kMinute, 0, 6},  {3, 1, 0, kFA, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from * 1000 + c.expiresIn / kMinute);
    cacheToken(kNow + c.expiresIn);
    user_->signinState = static_cast<UserContext::UserSigninState>(c.from);
    user_->loggedIn = c.loggedIn;
    TejQzAccessToken tok = {};
    EXPECT_EQ(c.result, user_->GetAccessTokenNB(&tok, nullptr));
    EXPECT_EQ(c.to, user_->signinState);
  }
}

TEST_F(GettersTest, TicketLengthQueryCopiesNothingAndSmallBuffersAreRefused) {
  cacheToken(kNow + 60 * kMinute);
  cacheTicket(700);
  user_->signinState = UserContext::SIGNED_IN_BG;
  size_t length = 0;
  EXPECT_EQ(0, user_->GetTicketNB(1, 0, &length, nullptr));
  EXPECT_EQ(700u, length);
  std::vector<uint8_t> small(699, 0xee);
  length = 0;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_MEMORY, user_->GetTicketNB(0, small.size(), &length, small.data()));
  EXPECT_EQ(std::vector<uint8_t>(699, 0xee), small);
  // The size-only flag wins over a buffer that was passed along.
  length = 0;
  EXPECT_EQ(0, user_->GetTicketNB(1, small.size(), &length, small.data()));
  EXPECT_EQ(700u, length);
  EXPECT_EQ(std::vector<uint8_t>(699, 0xee), small);
  // No ticket cached: fetch again.
  ASSERT_EQ(0, user_->Data().DestroyTicket());
  EXPECT_EQ(kFA, user_->GetTicketNB(1, 0, &length, nullptr));
}

TEST_F(GettersTest, ClearParentalControlInfoDropsTokenAndTicketButKeepsTheState) {
  cacheToken(kNow + 60 * kMinute);
  cacheTicket(0);
  user_->signinState = UserContext::SIGNED_IN_BG;
  EXPECT_EQ(0, user_->ClearParentalControlInfo());
  EXPECT_EQ(UserContext::SIGNED_IN_BG, user_->signinState);
  TejQzAccessToken tok = {};
  EXPECT_EQ(kFA, user_->GetAccessTokenNB(&tok, nullptr));
  size_t length = 0;
  EXPECT_EQ(kFA, user_->GetTicketNB(1, 0, &length, nullptr));
  EXPECT_EQ(kNV, user_->GetParentalControlInfoNB(nullptr, nullptr));
  // Signed out: the gate refuses and nothing is touched.
  user_->signinState = UserContext::SIGNED_OUT_INVALID_SSO;
  EXPECT_EQ(kSO, user_->ClearParentalControlInfo());
}

// A work item that fetched a fresh token hands it back: stored, and the user moves to the
// valid-token state; a bad token, a missing record or a signed-out user store nothing.
TEST_F(GettersTest, RefreshAccessTokenStoresAndMovesToTheValidState) {
  TejQzFixedAccountInfo f = {};
  ASSERT_EQ(0, user_->Data().GetFixedAccountInfo(&f, false));
  TejQzVariableAccountInfo v = {};
  v.age = 40;
  TejQzParentalControlInfo pc = {0, 1, 0};
  TejQzIdToken id = {};
  std::strcpy(id.token, "fresh-id");
  TejQzAccessToken good = accessToken(kNow + 60 * kMinute);
  TejQzAccessToken empty = {};

  struct Case {
    int32_t state;
    int32_t loggedIn;
    const TejQzAccessToken* token;
    const TejQzIdToken* idToken;
    int32_t result;
    int32_t to;
  } cases[] = {
      {9, 0, &good, nullptr, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, 9},
      {1, 0, &good, &id, kSO, 1},
      {0, 0, &good, &id, kA, 0},
      {9, 0, &empty, &id, (int32_t)0x80559b01, 9},
      {9, 0, &good, &id, 0, 6},
      {8, 1, &good, &id, 0, 3},
      {7, 0, &good, &id, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state * 10 + c.result);
    ASSERT_EQ(0, user_->Data().DestroyAccessToken());
    user_->signinState = static_cast<UserContext::UserSigninState>(c.state);
    user_->loggedIn = c.loggedIn;
    EXPECT_EQ(c.result, user_->RefreshAccessToken(c.token, c.idToken, &f, &v, &pc));
    EXPECT_EQ(c.to, user_->signinState);
    TejQzAccessToken out = {};
    TejQzIdToken idOut = {};
    const int32_t read = user_->GetAccessTokenNB(&out, &idOut);
    if (c.result == 0) {
      EXPECT_EQ(0, read);
      EXPECT_EQ(0, std::memcmp(out.token, good.token, 36));
      EXPECT_STREQ("fresh-id", idOut.token);
      int8_t age = 0;
      EXPECT_EQ(0, user_->GetParentalControlInfoNB(&age, nullptr));
      EXPECT_EQ(40, age);
    } else {
      EXPECT_NE(0, read);
    }
  }
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, user_->refreshTicket(0, reinterpret_cast<const uint8_t*>("x")));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, user_->refreshTicket(1, nullptr));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, user_->refreshRefreshToken(nullptr));
  EXPECT_EQ((int32_t)0x80559b01, user_->refreshRefreshToken(&empty));
}

TEST_F(GettersTest, AccountGettersAndStoredValues) {
  uint64_t accountId = 0;
  EXPECT_EQ(0, user_->GetAccountId(1, &accountId));
  EXPECT_EQ(kUser1AccountId, accountId);
  TejQzCountryCode country = {};
  EXPECT_EQ(0, user_->GetAccountCountry(1, &country));
  EXPECT_STREQ("gb", country.data);
  TejQzId id = {};
  EXPECT_EQ(0, user_->GetQzId(&id));
  EXPECT_STREQ("alice_online", id.onlineId.data);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, user_->GetQzIdNBInternal(nullptr));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, user_->getFixedAccountInfo(nullptr, 0));
  TejQzLanguageCode lang = {};
  EXPECT_EQ(0, user_->GetLastAccountLanguage(&lang));
  EXPECT_STREQ("en-GB", lang.code);
  TejQzManagerQzEnv env = {};
  EXPECT_EQ(0, user_->GetQzEnv(&env));
  EXPECT_STREQ("np", env.name);
  EXPECT_EQ(0, user_->CheckQzEnv());
  uint32_t flag = 7;
  EXPECT_EQ(kNV, user_->GetAuthServerErrorFlag(&flag));  // never stored
  // With the state check, a signed-out user is refused; without it the data still come.
  user_->signinState = UserContext::SIGNED_OUT_INVALID_SSO;
  EXPECT_EQ(kSO, user_->GetAccountId(1, &accountId));
  EXPECT_EQ(0, user_->GetAccountId(0, &accountId));
  EXPECT_EQ(kSO, user_->GetAccountCountry(1, &country));
  EXPECT_EQ(kSO, user_->GetQzIdNB(&id));

  // A user without an account id: nothing to answer, and the state says not signed up.
  TejQzAllocator* alloc = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  UserContext* none = new (*alloc) UserContext(kUser2);
  ASSERT_EQ(0, none->Init());
  EXPECT_EQ(UserContext::NOT_SIGN_UP, none->signinState);
  EXPECT_EQ(kNV, none->GetLastAccountLanguage(&lang));
  EXPECT_EQ(kA, none->GetQzIdNB(&id));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_ACCOUNT_ID, none->GetQzIdNBInternal(&id));
  EXPECT_EQ(0, none->IsValidRefreshToken());
  EXPECT_EQ(0, none->StoreLoginRequestInfo(1));  // nothing to store
  none->TermInternal();
  delete none;
}

// ---- request deletion and abort through the bound worker ----

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool running = false;
  std::vector<std::string> done;
};
Gate* g_gate = nullptr;

class HeldItem : public QzManagerWorkItemBase {
 public:
  int Run() override {
    std::unique_lock<std::mutex> l(g_gate->mu);
    g_gate->running = true;
    g_gate->cv.notify_all();
    g_gate->cv.wait(l, [] { return g_gate->open; });
    return 0;
  }
  void Finish(int result) override {
    std::lock_guard<std::mutex> l(g_gate->mu);
    g_gate->done.push_back(std::to_string(requestId) + " " + std::to_string(result));
    g_gate->cv.notify_all();
  }
};

TEST_F(GettersTest, DeleteAndAbortCancelAQueuedItemAndLeaveNoRequestBehind) {
  Gate gate;
  g_gate = &gate;
  QzMgrWorkerThread worker;
  ASSERT_EQ(0, worker.InitSystemThread("TejQzMgrWorkerThreadQueue1", 0, 0x8000, 1, 2, 3, 4));
  user_->workerThread = &worker;
  TejQzAllocator* alloc = _tejQzManagerGetQzMemAllocator(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT);
  int32_t ids[4];
  QzMgrCommand cmds[4];
  for (int i = 0; i < 4; ++i) {
    ids[i] = tejQzManagerCoreCreateRequest();
    ASSERT_GT(ids[i], 0);
    auto* item = new (*alloc) HeldItem();
    item->requestId = ids[i];
    cmds[i].SetWorkItem(-1, item);
    ASSERT_EQ(0, worker.Enqueue(&cmds[i]));
  }
  {
    std::unique_lock<std::mutex> l(gate.mu);
    gate.cv.wait(l, [&] { return gate.running; });  // ids[0] runs and is held
  }
  const int32_t cancelled = TEJ_QZ_MGR_ERROR_ABORTED;
  // A queued item: cancelled, and its request is gone from the table as well.
  EXPECT_EQ(0, user_->DeleteRequest(ids[1]));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerRequestSetResultCode(ids[1], 0));
  // Abort of a queued item: cancelled with the request aborted, the record stays.
  EXPECT_EQ(0, user_->AbortRequest(ids[2]));
  int32_t aborted = 0;
  ASSERT_EQ(0, _tejQzManagerRequestIsAborted(ids[2], &aborted));
  EXPECT_NE(0, aborted);
  // No worker bound: straight to the request table.
  user_->workerThread = nullptr;
  EXPECT_EQ(0, user_->DeleteRequest(ids[2]));
  EXPECT_LT(user_->DeleteRequest(0x1ffffff0), 0);
  user_->workerThread = &worker;
  {
    std::lock_guard<std::mutex> l(gate.mu);
    gate.open = true;
    gate.cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> l(gate.mu);
    gate.cv.wait(l, [&] { return gate.done.size() == 4; });
  }
  std::vector<std::string> want = {std::to_string(ids[1]) + " " + std::to_string(cancelled),
                                   std::to_string(ids[2]) + " " + std::to_string(cancelled),
                                   std::to_string(ids[0]) + " 0", std::to_string(ids[3]) + " 0"};
  std::vector<std::string> got = gate.done;
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(want, got);
  // The running item's request is deleted by the table (nothing was queued any more).
  EXPECT_EQ(0, user_->DeleteRequest(ids[0]));
  EXPECT_EQ(0, user_->DeleteRequest(ids[3]));
  worker.Term();
  user_->workerThread = nullptr;
  g_gate = nullptr;
}

}  // namespace
