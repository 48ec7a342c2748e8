// Sign-in payloads and in-flight ids of manager requests, by request id.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/request_access.h"
#include "host/fault.h"
#include "qz_manager/core.h"
#include "qz_manager/core_result.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/request.h"

namespace {

// Gives each test two live requests that differ in the type of their result: login_ carries a
// login result, plain_ an access token update. The payload accessors are tested against that
// difference.
class Payload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The heap comes first and goes last: the core is initialised after it and terminated before
    // it is destroyed.
    ASSERT_EQ(0, _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 1 << 20, "TestMgr"));
    ASSERT_EQ(0, tejQzManagerCoreInit());
    login_ = tejQzManagerCoreCreateLoginRequest(1);
    ASSERT_GT(login_, 0);
    ASSERT_EQ(0, _tejQzManagerRequestSetResult(login_, 0, TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_LOGIN_REQUEST)));
    plain_ = tejQzManagerCoreCreateRequest();
    ASSERT_GT(plain_, 0);
    ASSERT_EQ(0, _tejQzManagerRequestSetResult(plain_, 0, TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN)));
  }
  // Both requests are still there when the core is terminated. EXPECT rather than ASSERT lets the
  // heap be destroyed even if that fails; a heap left behind would make the next SetUp fail with
  // "Already created".
  void TearDown() override {
    EXPECT_EQ(0, tejQzManagerCoreTerm());
    EXPECT_EQ(0, _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT));
  }
  int32_t login_ = 0;
  int32_t plain_ = 0;
};

// Sets each item on one login result and reads it back, so a later item must fit beside the
// earlier ones. An SSO token not yet set reads as NOT_CACHED, whereas an email not yet set reads
// as INVALID_ARGUMENT.
TEST_F(Payload, LoginResultCollectsEveryItem) {
  TejQzSsoToken sso = {};
  EXPECT_EQ(_tejQzManagerRequestGetSsoToken(login_, &sso), TEJ_QZ_MGR_ERROR_NOT_CACHED);
  std::strcpy(sso.token, "sso-1");
  ASSERT_EQ(_tejQzManagerRequestSetSsoToken(login_, &sso), 0);
  TejQzSsoToken back = {};
  ASSERT_EQ(_tejQzManagerRequestGetSsoToken(login_, &back), 0);
  EXPECT_STREQ(back.token, "sso-1");

  TejQzFixedAccountInfo f = {};
  f.accountId = 99;
  TejQzVariableAccountInfo v = {};
  v.age = 20;
  TejQzParentalControlInfo p = {1, 1, 0};
  ASSERT_EQ(_tejQzManagerRequestSetAccountInfo(login_, &f, &v, &p), 0);
  uint64_t id = 0;
  // The id was never set by itself: 99 comes out of the fixed account info stored just above.
  ASSERT_EQ(_tejQzManagerRequestGetAccountId(login_, &id), 0);
  EXPECT_EQ(id, 99u);
  TejQzVariableAccountInfo v2 = {};
  // Null outputs are accepted for the parts the caller does not want; the access token getter
  // below takes a null id token in the same way.
  ASSERT_EQ(_tejQzManagerRequestGetAccountInfo(login_, nullptr, &v2, nullptr), 0);
  EXPECT_EQ(v2.age, 20);

  TejQzAccessToken at = {};
  TejQzIdToken it = {};
  std::strcpy(at.token, "at");
  std::strcpy(it.token, "it");
  ASSERT_EQ(_tejQzManagerRequestSetAccessToken(login_, &at, &it), 0);
  TejQzAccessToken at2 = {};
  ASSERT_EQ(_tejQzManagerRequestGetAccessToken(login_, &at2, nullptr), 0);
  EXPECT_STREQ(at2.token, "at");

  TejQzAuthorizationCode code = {};
  std::strcpy(code.code, "code-1");
  ASSERT_EQ(_tejQzManagerRequestSetAuthCode(login_, &code), 0);
  TejQzAuthorizationCode code2 = {};
  ASSERT_EQ(_tejQzManagerRequestGetAuthCode(login_, &code2), 0);
  EXPECT_STREQ(code2.code, "code-1");

  TejQzLoginId mail;
  // The 0x55 fill makes the zero byte checked below proof that the getter wrote to the buffer even
  // though it failed.
  std::memset(&mail, 0x55, sizeof(mail));
  EXPECT_EQ(_tejQzManagerRequestGetEmail(login_, &mail), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mail.data[0], 0);  // cleared before the lookup
  TejQzLoginId in = {};
  std::strcpy(in.data, "a@b.example");
  ASSERT_EQ(_tejQzManagerRequestSetEmail(login_, &in), 0);
  ASSERT_EQ(_tejQzManagerRequestGetEmail(login_, &mail), 0);
  EXPECT_STREQ(mail.data, "a@b.example");
}

TEST_F(Payload, OtherResultsUnknownIdsAndMissingArgumentsAreRefused) {
  TejQzSsoToken sso = {};
  TejQzLoginId mail;
  struct Case {
    const char* what;
    // The calls run in list order while the array is being initialised, so the loop only compares
    // stored results. In the last entry the comma operator fills mail before the getter sees it.
    int32_t result;
  } cases[] = {
      {"other result type", _tejQzManagerRequestSetSsoToken(plain_, &sso)},
      {"id 0", _tejQzManagerRequestSetSsoToken(0, &sso)},
      {"unknown id", _tejQzManagerRequestSetSsoToken(login_ + 100, &sso)},
      {"null token", _tejQzManagerRequestSetSsoToken(login_, nullptr)},
      {"null account id out", _tejQzManagerRequestGetAccountId(login_, nullptr)},
      {"email of unknown id", (std::memset(&mail, 0x55, sizeof(mail)), _tejQzManagerRequestGetEmail(login_ + 100, &mail))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  }
  // The output is cleared for an unknown id too, not just for a login request without an email.
  EXPECT_EQ(mail.data[0], 0);
  // An unknown id answers 0 here, not a negative error, so this call cannot tell it from a request
  // of another type.
  EXPECT_EQ(_tejQzManagerRequestIsLoginRequest(0), 0);
  EXPECT_EQ(_tejQzManagerRequestIsLoginRequest(login_ + 100), 0);
  EXPECT_EQ(_tejQzManagerRequestIsLoginRequest(login_), 1);
  EXPECT_EQ(_tejQzManagerRequestIsLoginRequest(plain_), 0);
}

// The first pair of ids stays until it is cleared: 5 and 6 are refused while 3 and 4 are recorded,
// and the same pair is accepted after the clear.
TEST_F(Payload, HttpRequestIdRecordedOnceUntilCleared) {
  EXPECT_EQ(_tejQzManagerRequestSetHttpRequestId(plain_, 3, 4), 0);
  EXPECT_EQ(_tejQzManagerRequestSetHttpRequestId(plain_, 5, 6), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  TejQzManagerRequest* r = nullptr;
  ASSERT_EQ(_tejQzManagerGetRequest(plain_, &r), 0);
  EXPECT_EQ(r->httpConnectionId, 3);
  EXPECT_EQ(r->httpRequestId, 4);
  // Gives back the reference taken by _tejQzManagerGetRequest; r must not be used after this.
  _tejQzManagerDecrementRequestRef(r);
  EXPECT_EQ(_tejQzManagerRequestClearHttpRequestId(plain_), 0);
  EXPECT_EQ(_tejQzManagerRequestSetHttpRequestId(plain_, 5, 6), 0);
}

// Every request has its own record lock: while one request's lock is held (an abort in
// flight on it, or an accessor), another request's abort and accessors go through. The
// wait below is only reached when they do not.
TEST_F(Payload, EachRequestHasItsOwnRecordLock) {
  TejQzManagerRequest* a = nullptr;
  TejQzManagerRequest* b = nullptr;
  ASSERT_EQ(_tejQzManagerGetRequest(login_, &a), 0);
  ASSERT_EQ(_tejQzManagerGetRequest(plain_, &b), 0);
  // The mutex pointers are compared while both references are held, so neither record can go away
  // in between.
  EXPECT_NE(a->mutex, nullptr);
  EXPECT_NE(a->mutex, b->mutex);
  _tejQzManagerDecrementRequestRef(a);
  _tejQzManagerDecrementRequestRef(b);

  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The callback runs under the lock of login_ and stays inside until released, which keeps that
  // lock held for as long as the test needs it.
  std::thread holder([&] {
    withRequestRecord(login_, [&](TejQzManagerRequest&) {
      held.set_value();
      released.wait();
      return 0;
    });
  });
  // Without this wait the abort could run before the lock is taken, and the test would pass
  // without proving anything.
  held.get_future().wait();
  auto other = std::async(std::launch::async, [&] {
    int32_t aborted = 0;
    int32_t ret = _tejQzManagerRequestAbort(plain_);
    if (ret >= 0) ret = _tejQzManagerRequestIsAborted(plain_, &aborted);
    // Folds both calls into one value: negative for an error, otherwise the aborted flag, so 1
    // means that the abort and the query both worked.
    return ret < 0 ? ret : aborted;
  });
  const bool through = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before the join and before other.get(), whatever the wait returned: with a shared
  // lock the test then fails on through instead of hanging.
  release.set_value();
  holder.join();
  EXPECT_TRUE(through);
  EXPECT_EQ(other.get(), 1);
  // The abort of plain_ must leave no mark on login_.
  EXPECT_EQ(_tejQzManagerRequestCheckAbortAndCanceled(login_), 0);
}

// A record whose lock cannot be made is not created.
TEST_F(Payload, RequestWithoutItsRecordLockIsRefused) {
  host::fault::arm("pthread_mutex_init", host::fault::kAnyCmd, 1, ENOMEM);
  const int32_t ret = tejQzManagerCoreCreateRequest();
  // Disarmed before any check, so the fault cannot reach mutexes made later, such as the one for
  // the next request.
  host::fault::clear();
  EXPECT_EQ(ret, TEJ_QZ_MGR_ERROR_NO_MEMORY);
  // A refused creation must not stop the following one from succeeding.
  const int32_t next = tejQzManagerCoreCreateRequest();
  ASSERT_GT(next, 0);
  EXPECT_EQ(tejQzManagerCoreDeleteRequest(next), 0);
}

}  // namespace
