// Request table, result objects and result readers of the manager's C layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "fake_update_check.h"

namespace {

// Drives the C layer's request table, the result objects attached to requests, and the operations
// that run on them. This fixture creates the default memory before the core and takes both down in
// reverse order, so a test on it starts with an empty table whose first id is 0x10000001. A
// request is created, gets a result code and object directly or from an operation, is read back
// through a typed reader, and is deleted. A second fixture derived from this one adds the
// operations and resets the fake update check. That fake is shared, process-wide state: its
// answers, its record of questions and its hold on running checks outlive a single test.
class Core : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(0, _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 4 << 20, "TestMgr"));
    ASSERT_EQ(0, tejQzManagerCoreInit());
  }
  // Both calls must return 0, so a test that terminates the core itself has to initialise it again
  // before it ends.
  void TearDown() override {
    EXPECT_EQ(0, tejQzManagerCoreTerm());
    EXPECT_EQ(0, _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT));
  }
};

TEST_F(Core, LifeCycleRefusesTwiceAndBeforeInit) {
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED, tejQzManagerCoreInit());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED, _tejQzManagerInitRequestList());
  int32_t id = tejQzManagerCoreCreateRequest();
  EXPECT_EQ(0x10000001, id);  // the table keeps working after the refused second init
  // Term succeeds although the request made above was never deleted.
  EXPECT_EQ(0, tejQzManagerCoreTerm());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, tejQzManagerCoreTerm());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, tejQzManagerCoreCreateRequest());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, tejQzManagerCoreCreateLoginRequest(1));
  // The id was valid until Term, so this code shows that the initialisation check comes before the
  // id lookup.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, tejQzManagerCoreDeleteRequest(id));
  // TearDown expects a running core to terminate.
  ASSERT_EQ(0, tejQzManagerCoreInit());
}

// A new id is the lowest number not in use, counted from 0x10000001. With ...01 and ...03 live
// after b is deleted, the next request gets ...02, and the one after that ...04.
TEST_F(Core, IdsAreTheLowestGapAndLookupsFailForUnknownIds) {
  int32_t a = tejQzManagerCoreCreateRequest(), b = tejQzManagerCoreCreateRequest(),
          c = tejQzManagerCoreCreateRequest();
  EXPECT_EQ(0x10000001, a);
  EXPECT_EQ(0x10000002, b);
  EXPECT_EQ(0x10000003, c);
  EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(b));
  EXPECT_EQ(0x10000002, tejQzManagerCoreCreateRequest());
  EXPECT_EQ(0x10000004, tejQzManagerCoreCreateRequest());
  // Zero, a well-formed number that was not handed out, and a negative value all fail the same
  // way.
  for (int32_t id : {0, 0x10000009, -5}) {
    // The pointer starts as a non-null dummy, so finding null afterwards proves that the failed
    // lookup wrote it.
    TejQzManagerRequest* r = reinterpret_cast<TejQzManagerRequest*>(1);
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerGetRequest(id, &r)) << id;
    EXPECT_EQ(nullptr, r);
  }
  // From here a is treated like an id that never existed, by the lookup and by a second delete
  // alike.
  EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(a));
  TejQzManagerRequest* r = reinterpret_cast<TejQzManagerRequest*>(1);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerGetRequest(a, &r));
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerGetRequest(a, nullptr));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreDeleteRequest(a));
}

// A lookup takes a reference on the record that the caller must give back. Deleting removes the id
// from the table, but the record and its result stay readable through the pointer until that
// reference is released.
TEST_F(Core, DeletedRecordLivesUntilTheLastReferenceIsReleased) {
  int32_t id = tejQzManagerCoreCreateRequest();
  auto* result = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_CHECK_SYSTEM_UPDATE);
  ASSERT_NE(nullptr, result);
  // A successful attach passes ownership of the result to the request, which is why this test
  // never deletes it.
  ASSERT_EQ(0, _tejQzManagerRequestSetResult(id, 0, result));
  TejQzManagerRequest* held = nullptr;
  ASSERT_EQ(0, _tejQzManagerGetRequest(id, &held));
  EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
  EXPECT_EQ(1, held->deleted);
  EXPECT_EQ(1, held->aborted);  // deletion aborts the request
  EXPECT_EQ(result, held->result);
  EXPECT_EQ(id, tejQzManagerCoreCreateRequest());  // the id is free at once
  _tejQzManagerDecrementRequestRef(held);          // frees record and result (ASan checks)
  // Releasing a null record is allowed and does nothing the caller has to handle.
  _tejQzManagerDecrementRequestRef(nullptr);
}

// Each of these fields can be set once: a second set is refused even when it brings the same
// value. The auth request pointer becomes settable again after its clear call. A result is also
// attached once, and a refused attach leaves the stored code and object as they were.
TEST_F(Core, SetOnceFieldsAndResultAttachment) {
  int32_t id = tejQzManagerCoreCreateRequest();
  int32_t user = tejQzManagerCoreCreateLoginRequest(4);
  // This is a made-up address with no object behind it, so the set and clear calls may store it
  // but must not follow it.
  auto* fake = reinterpret_cast<TejQzAuthCoreRequest*>(0x10);
  EXPECT_EQ(0, _tejQzManagerRequestSetQzAuthCoreReqId(id, fake));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerRequestSetQzAuthCoreReqId(id, fake));
  EXPECT_EQ(0, _tejQzManagerRequestClearQzAuthCoreReqId(id));
  EXPECT_EQ(0, _tejQzManagerRequestSetQzAuthCoreReqId(id, fake));
  // The field is emptied again so that the made-up pointer does not stay in the request when the
  // table is torn down.
  EXPECT_EQ(0, _tejQzManagerRequestClearQzAuthCoreReqId(id));
  EXPECT_EQ(0, _tejQzManagerRequestSetCommunityBasicId(id, 9));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerRequestSetCommunityBasicId(id, 9));
  EXPECT_EQ(0, _tejQzManagerRequestSetLocalUserId(id, 3));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerRequestSetLocalUserId(id, 3));
  // A login request counts as having its user from creation, here 4, so even the first explicit
  // set is refused.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerRequestSetLocalUserId(user, 3));
  int32_t uid = 0;
  EXPECT_EQ(0, _tejQzManagerRequestGetLocalUserId(user, &uid));
  EXPECT_EQ(4, uid);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerRequestGetLocalUserId(user, nullptr));

  auto* first = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_PF_AUTH);
  auto* second = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_PF_AUTH);
  // The code and the object are stored together by one call.
  EXPECT_EQ(0, _tejQzManagerRequestSetResult(id, 7, first));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_RESULT_SET, _tejQzManagerRequestSetResult(id, 8, second));
  delete second;  // stays the caller's
  int32_t code = 0;
  // The code is still 7, not 8: the refused second attach changed neither part.
  EXPECT_EQ(0, tejQzManagerCoreGetResultCode(id, &code));
  EXPECT_EQ(7, code);
  EXPECT_EQ(1, tejQzManagerCoreRequestIsSetResult(id));
  // Clearing the used flag also drops the attached result, as the next line shows by going from 1
  // to 0.
  EXPECT_EQ(0, tejQzManagerCoreRequestClearUsedFlag(id));
  EXPECT_EQ(0, tejQzManagerCoreRequestIsSetResult(id));
  // An unknown id gives 0 and no error, so 0 does not tell a request without a result from a
  // request that does not exist.
  EXPECT_EQ(0, tejQzManagerCoreRequestIsSetResult(0x1000ffff));
}

// Each result class overrides the accessors for the data it holds, and the others do nothing. This
// test needs only the memory for its objects, so it runs without the fixture and creates and
// destroys that memory itself.
TEST(CoreResult, AccessorsCopyOnlyWhatTheClassHolds) {
  ASSERT_EQ(0, _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 1 << 20, "TestMgr"));
  auto* bind = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_BIND);
  // The token is filled with 0x5a so that any write by the getter would show; a bind result has no
  // refresh token and must leave it alone.
  TejQzAccessToken refresh{};
  std::memset(&refresh, 0x5a, sizeof(refresh));
  bind->GetRefreshToken(&refresh);
  EXPECT_EQ(0x5a, reinterpret_cast<uint8_t*>(&refresh)[0]);
  EXPECT_FALSE(bind->IsSetRefreshToken());
  // Setting a flag the class does not hold has no effect, so the query below still says false.
  bind->SetSsoToken();
  EXPECT_FALSE(bind->IsSetSsoToken());
  // A bind result does hold parental control data, so the 7s written through the accessor come
  // back through GetAccountInfo. The two null arguments show that a caller may ask for just one of
  // the three parts.
  std::memset(bind->ParentalControlInfo(), 7, sizeof(TejQzParentalControlInfo));
  TejQzParentalControlInfo parental{};
  bind->GetAccountInfo(nullptr, nullptr, &parental);
  EXPECT_EQ(7, reinterpret_cast<uint8_t*>(&parental)[0]);
  delete bind;

  auto* login = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_LOGIN_REQUEST);
  EXPECT_EQ(TEJ_QZ_MGR_RESULT_LOGIN_REQUEST, login->Type());
  // The flag is separate from the token's storage: the buffer exists from the start, but the token
  // counts as set only after the setter was called.
  EXPECT_FALSE(login->IsSetSsoToken());
  login->SetSsoToken();
  EXPECT_TRUE(login->IsSetSsoToken());
  login->SetRefreshToken(true);
  EXPECT_TRUE(login->IsSetRefreshToken());
  // The casts to void* give the list one element type, without which it could not be deduced from
  // pointers to different structs.
  for (auto* p : {(void*)login->SsoToken(), (void*)login->AccessToken(), (void*)login->IdToken(),
                  (void*)login->FixedAccountInfo(), (void*)login->VariableAccountInfo(),
                  (void*)login->ParentalControlInfo(), (void*)login->AuthCode(), (void*)login->RefreshToken()})
    EXPECT_NE(nullptr, p);
  delete login;

  auto* redirect = static_cast<TejQzManagerCoreResultGetAuthorizationCodeRedirect*>(
      TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE_REDIRECT));
  delete redirect;  // never allocated: deletes cleanly
  redirect = static_cast<TejQzManagerCoreResultGetAuthorizationCodeRedirect*>(
      TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE_REDIRECT));
  // The result owns its URL and gives it back on deletion, so the block must come from the
  // manager's own heap.
  redirect->url = static_cast<char*>(_tejQzManagerDefaultMallocImpl(32));
  delete redirect;  // frees the URL (LeakSanitizer checks)
  // Create returns null for a type number it has no class for, so callers have to check the
  // pointer before using it.
  EXPECT_EQ(nullptr, TejQzManagerCoreResult::Create(13));
  EXPECT_EQ(nullptr, TejQzManagerCoreResult::Create(99));
  // The memory goes last, after the objects allocated in it were deleted.
  EXPECT_EQ(0, _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT));
}

// Readers report two things: their return value says whether the read itself worked, and the code
// they write says how the operation ended. Data is copied out only when the operation succeeded.
TEST_F(Core, ReadersReportFailuresAndCopyNothing) {
  int32_t id = tejQzManagerCoreCreateRequest();
  auto* res = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE);
  std::memset(res->AuthCode(), 'c', sizeof(TejQzAuthorizationCode));
  // 0x82E10191 is above 0x7FFFFFFF, so as int32_t it is negative, which marks the operation as
  // failed.
  ASSERT_EQ(0, _tejQzManagerRequestSetResult(id, (int32_t)0x82E10191, res));
  TejQzAuthorizationCode code{};
  int32_t rc = 0;
  // The read returns 0 although the operation failed; the caller learns of the failure from rc,
  // and the zeroed code buffer stays zero.
  EXPECT_EQ(0, tejQzManagerCoreGetAuthorizationCodeGetResult(id, &rc, &code));
  EXPECT_EQ((int32_t)0x82E10191, rc);
  EXPECT_EQ(0, reinterpret_cast<uint8_t*>(&code)[0]);
  // This changes the code and keeps the attached object, so the same reader now copies the data
  // that it held back before.
  ASSERT_EQ(0, _tejQzManagerRequestSetResultCode(id, 0));
  EXPECT_EQ(0, tejQzManagerCoreGetAuthorizationCodeGetResult(id, &rc, &code));
  EXPECT_EQ('c', reinterpret_cast<uint8_t*>(&code)[0]);
  // A typed reader of another type.
  bool required = true;
  // The object's type has to match the reader; an authorization code result is not readable as an
  // update check.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_UNSUPPORTED, tejQzManagerCoreCheckSystemUpdateGetResult(id, &rc, &required, nullptr));
  TejQzManagerCoreResultType type = 0;
  EXPECT_EQ(0, tejQzManagerCoreRequestGetResultType(id, &type));
  EXPECT_EQ(TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE, type);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreRequestGetResultType(id, nullptr));

  // No result object: each reader's own code.
  int32_t empty = tejQzManagerCoreCreateRequest();
  // The calls run while this array is being built, before the loop compares anything. The refusal
  // differs by reader: bind, update and pfauth give UNSUPPORTED, while checksignin, authcode and
  // apptoken give INVALID_ARGUMENT, so a caller cannot rely on one code for a missing result.
  struct Case {
    const char* name;
    int32_t got;
    int32_t want;
  } cases[] = {
      {"bind", tejQzManagerCoreBindGetResult(empty, &rc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
       TEJ_QZ_MGR_ERROR_UNSUPPORTED},
      {"checksignin",
       tejQzManagerCoreCheckSigninGetResult(empty, &rc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
       TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
      {"authcode", tejQzManagerCoreGetAuthorizationCodeGetResult(empty, &rc, nullptr),
       TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
      {"apptoken", tejQzManagerCoreGetAppAccessTokenGetResult(empty, &rc, nullptr, nullptr),
       TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
      {"update", tejQzManagerCoreCheckSystemUpdateGetResult(empty, &rc, nullptr, nullptr),
       TEJ_QZ_MGR_ERROR_UNSUPPORTED},
      {"pfauth", tejQzManagerCorePfAuthGetResult(empty, &rc), TEJ_QZ_MGR_ERROR_UNSUPPORTED},
      {"unknown id", tejQzManagerCorePfAuthGetResult(0x10000fff, &rc), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.name;
  TejQzManagerServerError err{};
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_UNSUPPORTED, tejQzManagerCoreGetServerError(empty, &err));
}

// The ticket reader reports the needed length on success, on a short buffer and on a size query.
// The ticket is raw bytes of known length, whereas the URL is returned as a terminated string and
// needs one byte more than its text.
TEST_F(Core, TicketAndRedirectReadersCheckTheBufferSize) {
  int32_t id = tejQzManagerCoreCreateRequest();
  auto* res = static_cast<TejQzManagerCoreResultUpdateTicket*>(
      TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_UPDATE_TICKET));
  // The longest possible ticket is used, so a mistake of one byte at the upper limit would show.
  res->ticket.length = TEJ_QZ_MGR_TICKET_MAX;
  std::memset(res->ticket.data, 't', TEJ_QZ_MGR_TICKET_MAX);
  ASSERT_EQ(0, _tejQzManagerRequestSetResult(id, 0, res));
  std::vector<char> buf(TEJ_QZ_MGR_TICKET_MAX);
  uint32_t len = 0;
  int32_t rc = -1;
  // A buffer of exactly the ticket's length is enough, because no terminator is added; the last
  // byte is still a ticket byte.
  EXPECT_EQ(0, tejQzManagerCoreUpdateTicketGetResult(id, &rc, TEJ_QZ_MGR_TICKET_MAX, &len, buf.data()));
  EXPECT_EQ(TEJ_QZ_MGR_TICKET_MAX, len);
  EXPECT_EQ('t', buf.back());
  len = 0;
  // One byte too few is refused, but len is still written, so the caller can allocate that much
  // and call again.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_MEMORY,
            tejQzManagerCoreUpdateTicketGetResult(id, &rc, TEJ_QZ_MGR_TICKET_MAX - 1, &len, buf.data()));
  EXPECT_EQ(TEJ_QZ_MGR_TICKET_MAX, len);
  len = 0;
  // A null buffer with capacity 0 succeeds, unlike the short buffer above.
  EXPECT_EQ(0, tejQzManagerCoreUpdateTicketGetResult(id, &rc, 0, &len, nullptr));  // size only
  EXPECT_EQ(TEJ_QZ_MGR_TICKET_MAX, len);

  int32_t rid = tejQzManagerCoreCreateRequest();
  auto* red = static_cast<TejQzManagerCoreResultGetAuthorizationCodeRedirect*>(
      TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_GET_AUTHORIZATION_CODE_REDIRECT));
  // The text has 16 characters and fills the stored block, so the reader has to bound its scan by
  // urlCapacity instead of looking for a terminator.
  red->urlCapacity = 16;
  red->url = static_cast<char*>(_tejQzManagerDefaultMallocImpl(16));
  std::memcpy(red->url, "https://a.b/c?x=", 16);  // fills the capacity, no terminator
  ASSERT_EQ(0, _tejQzManagerRequestSetResult(rid, 0, red));
  char url[17];
  // 16 bytes would hold the text but not its terminator; 17 hold both.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_MEMORY, tejQzManagerCoreGetAuthorizationCodeRedirectGetResult(rid, &rc, 16, url));
  EXPECT_EQ(0, tejQzManagerCoreGetAuthorizationCodeRedirectGetResult(rid, &rc, 17, url));
  EXPECT_STREQ("https://a.b/c?x=", url);
}

// Abort reaches a running update check, which ends at once with its cancel code; the
// flags tell the operation right after it. Cancel sets both flags.
TEST_F(Core, AbortReachesARunningUpdateCheckAndIsSeenByTheFlags) {
  int32_t id = tejQzManagerCoreCreateRequest();
  const TejUpsrvUpdateCheckFunctions* service = upsrv_check::functions();
  TejUpsrvUpdateCheckHandle checker = nullptr;
  // The test owns this handle. Registering it with the request only lets an abort find it, so the
  // test has to clear and destroy it itself.
  ASSERT_EQ(0, service->createHandler(&checker));
  ASSERT_EQ(0, _tejQzManagerRequestSetUpdateServiceHandler(id, checker));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, _tejQzManagerRequestSetUpdateServiceHandler(id, checker));
  // The hold must be in place before the worker starts, or the check could finish before the abort
  // arrives.
  upsrv_check::holdChecks(true);
  std::atomic<int32_t> got{1};
  std::thread worker([&] {
    TejUpsrvUpdateCheckParam param{TEJ_UPSRV_CHECK_FORCE_LEVEL2, TEJ_UPSRV_CACHE_PREFER, {}, 0};
    TejUpsrvUpdateCheckResult out{};
    got = service->doCheckSystem(checker, &param, &out);
  });
  while (upsrv_check::runningChecks() == 0) std::this_thread::yield();
  // The loop above has seen the check running, so the abort below hits a check in progress and not
  // one yet to start. Until then neither flag is set.
  EXPECT_EQ(0, _tejQzManagerRequestCheckAbortAndCanceled(id));
  EXPECT_EQ(0, tejQzManagerCoreAbortRequest(id));
  worker.join();  // ends while checks are still held: the abort reached it
  // The hold is shared state; left on, it would block checks of later tests.
  upsrv_check::holdChecks(false);
  EXPECT_EQ(TEJ_UPSRV_CHECK_ERROR_HANDLE_CANCELLED, got.load());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, _tejQzManagerRequestCheckAbortAndCanceled(id));
  // A plain success code of 0 is replaced by the abort code once the flag is set, so an operation
  // can pass its outcome through this call as its last step.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, _tejQzManagerRequestReturnAbortOrCancel(0, id));
  // Starting at 1 makes the 0 below a value the call really wrote: an abort alone does not count
  // as a cancel.
  int32_t cancelled = 1;
  EXPECT_EQ(0, _tejQzManagerRequestIsCanceled(id, &cancelled));
  EXPECT_EQ(0, cancelled);
  // The request has to forget the handle before it is destroyed, or a later abort could reach a
  // checker that is gone.
  EXPECT_EQ(0, _tejQzManagerRequestClearUpdateServiceHandler(id));
  EXPECT_EQ(0, service->destroyHandler(checker));

  const int32_t other = tejQzManagerCoreCreateRequest();
  EXPECT_EQ(0, _tejQzManagerRequestCancel(other));
  int32_t aborted = 0;
  EXPECT_EQ(0, _tejQzManagerRequestIsAborted(other, &aborted));
  EXPECT_EQ(0, _tejQzManagerRequestIsCanceled(other, &cancelled));
  EXPECT_EQ(1, aborted);
  EXPECT_EQ(1, cancelled);
  // A cancelled request reports the same code as an aborted one; only the separate flag queries
  // tell them apart.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, _tejQzManagerRequestCheckAbortAndCanceled(other));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreAbortRequest(0));
}

// The check functions the manager runs its checks through: a table with a null function
// is refused and leaves the installed one; without any, an operation's check fails as
// with a service not started yet; a title id reaches the check cut to 12 characters and
// terminated, and the verdict word decides.
TEST_F(Core, UpdateCheckGoesThroughTheInstalledFunctions) {
  // A copy is changed here, so the fake's shared table stays complete.
  TejUpsrvUpdateCheckFunctions partial = *upsrv_check::functions();
  partial.cancel = nullptr;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreSetUpdateCheckService(&partial));
  // The comparison is by address: the manager keeps the pointer it was given, so an installed
  // table has to stay alive while it is in use.
  EXPECT_EQ(upsrv_check::functions(), _tejQzManagerUpdateCheckFunctions());

  upsrv_check::setAnswer(upsrv_check::Answer::Required);
  // Null is accepted and uninstalls the functions, unlike a table with a missing entry.
  ASSERT_EQ(0, tejQzManagerCoreSetUpdateCheckService(nullptr));
  bool required = true;
  TejQzManagerSystemUpdateLevel level = 0;
  // This call and the cancel below run while nothing is installed; their codes are kept and
  // compared after the table is back.
  const int32_t without = tejQzManagerCoreCheckSystemUpdate(tejQzManagerCoreCreateRequest(), 2, nullptr, false,
                                                            &required, &level);
  const int32_t cancelled = _tejQzManagerUpdateCheckCancel(nullptr);
  ASSERT_EQ(0, tejQzManagerCoreSetUpdateCheckService(upsrv_check::functions()));
  EXPECT_EQ(TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED, without);
  EXPECT_EQ(TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED, cancelled);
  // The fake was set to answer Required and the variable started as true, so false shows that the
  // output was reset without asking the fake.
  EXPECT_FALSE(required);
  EXPECT_TRUE(upsrv_check::askedKinds().empty());

  // The second title has 20 letters and arrives as its first 12, A to L. A null title arrives as
  // an empty one.
  struct Case {
    const char* titleId;
    const char* handed;
  } cases[] = {{"CUSA00001", "CUSA00001"}, {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKL"}, {nullptr, ""}};
  for (const Case& c : cases) {
    upsrv_check::setAnswer(upsrv_check::Answer::Required);
    EXPECT_EQ(0, tejQzManagerCoreCheckSystemUpdate(tejQzManagerCoreCreateRequest(), 2, c.titleId, false, &required,
                                                   &level));
    EXPECT_TRUE(required);
    const std::vector<std::vector<char>> titles = upsrv_check::askedTitleIds();
    ASSERT_EQ(1u, titles.size());
    // The whole field is compared, not just the text, so leftover bytes behind the title would
    // fail the test as well.
    std::vector<char> expected(sizeof(TejUpsrvUpdateCheckParam::titleId), '\0');
    std::memcpy(expected.data(), c.handed, std::strlen(c.handed));
    EXPECT_EQ(expected, titles[0]) << c.handed;
  }
  upsrv_check::setAnswer(upsrv_check::Answer::NotRequired);
}

// Six threads make 300 requests each, 1800 in all, and delete them as they go, so ids are reused
// constantly under contention.
TEST_F(Core, ConcurrentCreateLookupAndDelete) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        int32_t id = tejQzManagerCoreCreateRequest();
        if (id <= 0) { ++failures; continue; }
        // The loop counter is written and read back through the id. If two threads were ever given
        // the same id, one could read the other's number.
        if (_tejQzManagerRequestSetResultCode(id, i) != 0) ++failures;
        int32_t code = -1;
        if (tejQzManagerCoreGetResultCode(id, &code) != 0 || code != i) ++failures;
        if (tejQzManagerCoreDeleteRequest(id) != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  // With every request deleted, the lowest id must be free again; a leaked one would push this
  // number up.
  EXPECT_EQ(0x10000001, tejQzManagerCoreCreateRequest());
}

}  // namespace

namespace {

// Adds a known starting point for the update check to the core fixture, for tests that run whole
// operations.
class Operations : public Core {
 protected:
  // The asked kinds count from the test's start: tests of other suites ask checks too.
  void SetUp() override {
    upsrv_check::setAnswer(upsrv_check::Answer::NotRequired);
    Core::SetUp();
  }
  // The answer is reset again here because a test that ends early would otherwise leave its own
  // answer behind.
  void TearDown() override {
    upsrv_check::setAnswer(upsrv_check::Answer::NotRequired);
    Core::TearDown();
  }
};

// A check for level 2 asks kind 2 only. A check for level 3 asks kind 2 first and goes on to kind
// 3 only if kind 2 found nothing. A found update is an error only when the caller asked to fail on
// it, and the found level is 6 in the rows where nothing is found.
TEST_F(Operations, CheckSystemUpdateFollowsItsOutcomeTable) {
  using A = upsrv_check::Answer;
  struct Case {
    const char* name;
    int32_t level;
    bool failIfRequired;
    A kind2, kind3;
    int32_t code;
    bool required;
    int32_t found;
    std::vector<int32_t> asked;
  } cases[] = {
      {"2 found, fail", 2, true, A::Required, A::NotRequired, TEJ_QZ_MGR_ERROR_UPDATE_FOUND, true, 2, {2}},
      {"2 found", 2, false, A::Required, A::NotRequired, 0, true, 2, {2}},
      {"2 none", 2, true, A::NotRequired, A::Required, 0, false, 6, {2}},
      {"3 finds 2, fail", 3, true, A::Required, A::Required, TEJ_QZ_MGR_ERROR_UPDATE_REQUIRED, true, 2, {2}},
      {"3 found, fail", 3, true, A::NotRequired, A::Required, TEJ_QZ_MGR_ERROR_UPDATE_FOUND, true, 3, {2, 3}},
      {"3 found", 3, false, A::NotRequired, A::Required, 0, true, 3, {2, 3}},
      {"3 none", 3, true, A::NotRequired, A::NotRequired, 0, false, 6, {2, 3}},
      {"check fails", 3, false, A::Fail, A::NotRequired, TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED, false, 6, {2}},
      {"level 4", 4, true, A::Required, A::Required, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, false, 6, {}},
  };
  // Take "3 finds 2, fail": level 3 is requested and kind 2 already answers Required, so kind 3 is
  // never asked, the found level is 2 and the code is UPDATE_REQUIRED. The same find in a level 2
  // check gives UPDATE_FOUND.
  for (const Case& c : cases) {
    upsrv_check::setAnswer(A::NotRequired);
    upsrv_check::setAnswerForKind(2, c.kind2);
    upsrv_check::setAnswerForKind(3, c.kind3);
    int32_t id = tejQzManagerCoreCreateRequest();
    // The output starts as the opposite of the expected value, so a call that does not write it
    // fails the test.
    bool required = !c.required;
    TejQzManagerSystemUpdateLevel level = 0;
    EXPECT_EQ(c.code, tejQzManagerCoreCheckSystemUpdate(id, c.level, "CUSA00001", c.failIfRequired, &required,
                                                        &level))
        << c.name;
    EXPECT_EQ(c.required, required) << c.name;
    EXPECT_EQ(c.found, level) << c.name;
    EXPECT_EQ(c.asked, upsrv_check::askedKinds()) << c.name;
    int32_t stored = 1;
    bool readRequired = !c.required;
    TejQzManagerSystemUpdateLevel readLevel = 0;
    int32_t readRet = tejQzManagerCoreCheckSystemUpdateGetResult(id, &stored, &readRequired, &readLevel);
    // The code returned by the operation is also stored in the request, even for the refused level
    // 4.
    EXPECT_EQ(c.code, stored) << c.name;
    // The reader's own return value and its data are checked only for successful operations.
    if (c.code >= 0) {
      EXPECT_EQ(0, readRet) << c.name;
      EXPECT_EQ(c.required, readRequired) << c.name;
      EXPECT_EQ(c.found, readLevel) << c.name;
    }
    EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
  }
}

// An operation marks its request as used, and a used request is refused for any further operation
// until the flag is cleared. This keeps the first result from being overwritten.
TEST_F(Operations, FrameRefusesUsedRequestsUntilClearedAndBeforeInit) {
  int32_t id = tejQzManagerCoreCreateRequest();
  bool a = true, b = true;
  EXPECT_EQ(0, tejQzManagerCoreCheckTitlePatch(id, "x", "y", "z", true, &a, &b));
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_EQ(1, tejQzManagerCoreRequestIsUsed(id));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCorePfAuth(id, 0));
  TejQzManagerCoreResultType type = 0;
  EXPECT_EQ(0, tejQzManagerCoreRequestGetResultType(id, &type));
  EXPECT_EQ(TEJ_QZ_MGR_RESULT_CHECK_TITLE_PATCH, type);  // the first result stays
  // Clearing makes the same id usable again, even for an operation of another type.
  EXPECT_EQ(0, tejQzManagerCoreRequestClearUsedFlag(id));
  EXPECT_EQ(0, tejQzManagerCorePfAuth(id, 0));
  int32_t code = -1;
  EXPECT_EQ(0, tejQzManagerCorePfAuthGetResult(id, &code));
  EXPECT_EQ(0, code);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCorePfAuth(0, 0));

  int32_t qr = tejQzManagerCoreCreateRequest();
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_BAD_REPLY, tejQzManagerCoreValidateQrCodeSession(qr, nullptr, nullptr));
  TejQzSsoToken sso{};
  // The failed operation still left a readable result: the reader returns 0 and passes the failure
  // on through code.
  EXPECT_EQ(0, tejQzManagerCoreValidateQrCodeSessionGetResult(qr, &code, &sso, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, nullptr, nullptr));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_BAD_REPLY, code);

  int32_t title = tejQzManagerCoreCreateRequest();
  EXPECT_EQ(0, tejQzManagerCoreGetTitleToken(title, nullptr, nullptr, 0, nullptr, nullptr));
  TejQzTitleToken token{};
  // The operation returned 0, yet its reader refuses, so a successful call does not by itself mean
  // a token can be read.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreGetTitleTokenGetResult(title, &code, &token));

  EXPECT_EQ(0, tejQzManagerCoreTerm());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, tejQzManagerCorePfAuth(id, 0));
  bool required = true;
  TejQzManagerSystemUpdateLevel level = 0;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, tejQzManagerCoreCheckSystemUpdate(id, 2, nullptr, false, &required,
                                                                                &level));
  // Outputs are reset even when the call is refused before init: false and 6, the same values as
  // when no update is found.
  EXPECT_FALSE(required);
  EXPECT_EQ(6, level);
  ASSERT_EQ(0, tejQzManagerCoreInit());
}

// An abort during the update check ends the check at once: the operation ends with the
// abort code and the level 3 check never runs.
TEST_F(Operations, AbortDuringAnUpdateCheckEndsTheOperation) {
  int32_t id = tejQzManagerCoreCreateRequest();
  upsrv_check::holdChecks(true);
  std::atomic<int32_t> ret{1};
  bool required = true;
  TejQzManagerSystemUpdateLevel level = 0;
  std::thread worker([&] { ret = tejQzManagerCoreCheckSystemUpdate(id, 3, nullptr, true, &required, &level); });
  while (upsrv_check::runningChecks() == 0) std::this_thread::yield();
  // The abort reaches the checker that the operation itself registered with the request; the test
  // holds no handle here.
  EXPECT_EQ(0, tejQzManagerCoreAbortRequest(id));
  worker.join();  // ends while checks are still held
  upsrv_check::holdChecks(false);
  // The caller sees the manager's abort code, not the cancel code with which the check itself
  // ended.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, ret.load());
  EXPECT_EQ((std::vector<int32_t>{2}), upsrv_check::askedKinds());  // the level 3 check never ran
  int32_t code = 0;
  // Only the sign of the stored code is checked, so the test does not fix which failure is
  // recorded.
  tejQzManagerCoreGetResultCode(id, &code);
  EXPECT_LT(code, 0);
}

}  // namespace
