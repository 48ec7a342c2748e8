// The work items of the manager's network operations: each Run calls one core network
// operation (or one login-service call) under the item's request id.
#include "qz_manager/work_items.h"

#include <cstring>

#include "qz_manager/core.h"
#include "qz_manager/core_result.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/user_context.h"

namespace TejQzManager {

namespace {

// Carries out the manager's network operations, one item per request. Constructors copy the
// caller's records and texts into the item, with a missing record becoming zeros, so Run does not
// depend on the caller's buffers. Run then passes those fields to the core under the request id,
// or first tries to answer from what the login service has cached. The refresh and SSO tokens that
// several Run methods use are not set by the constructors here and must be in place before Run.
// Items built with credentials or an access token wipe their copies on destruction.
template <typename T>
void CopyOrZero(T& dst, const T* src) {
  if (src != nullptr) {
    std::memcpy(&dst, src, sizeof(T));
  } else {
    std::memset(&dst, 0, sizeof(T));
  }
}

// A text with a presence flag is copied only when given; the flag records that.
template <size_t N>
uint32_t CopyOptionalText(char (&field)[N], const char* src) {
  // An empty string counts as given: "" stores an empty text and returns 1, while null stores the
  // same empty text and returns 0. Only the flag tells the two apart later.
  WorkItemCopyText(field, src);
  return src != nullptr ? 1u : 0u;
}

// Valid ids start at 1, so 0 and negative values are refused before any service or core call is
// made.
bool BadRequestId(int32_t requestId) { return requestId < 1; }

}  // namespace

// Zeroes the whole field, then copies at most fieldSize - 1 characters, so the text always ends in
// a zero and no old bytes remain behind it. Longer text is cut without an error: with an 8-byte
// field, "ABCDEFGHIJ" is kept as "ABCDEFG". Because the field is cleared first, src must not point
// into it.
void WorkItemCopyText(char* field, size_t fieldSize, const char* src) {
  if (field == nullptr || fieldSize == 0) return;
  std::memset(field, 0, fieldSize);
  if (src != nullptr) std::memcpy(field, src, strnlen(src, fieldSize - 1));
}

// ---- the login service as the items see it ----

UserContext* QzManagerWorkItemBase::GetUser(int32_t userId) {
  // A null answer means either no login service or no such user. Take the user mutex before the
  // lookup and keep it until the last use of the pointer, as GetGameTitleTokenWorkItem::Run does.
  LoginSvc* svc = LoginSvc::GetInstance();
  return svc != nullptr ? svc->getUser(userId) : nullptr;
}

UserContext* QzManagerWorkItemBase::GetUser(const TejQzOnlineId* onlineId) {
  LoginSvc* svc = LoginSvc::GetInstance();
  return svc != nullptr ? svc->getUser(onlineId) : nullptr;
}

void QzManagerWorkItemBase::LockUserMutex() {
  // Does nothing when there is no login service. GetUser answers null in that case, so code that
  // locks, looks up and tests the pointer needs no separate check.
  if (LoginSvc* svc = LoginSvc::GetInstance()) svc->lockUserMutex();
}

void QzManagerWorkItemBase::UnlockUserMutex() {
  if (LoginSvc* svc = LoginSvc::GetInstance()) svc->unlockUserMutex();
}

TejQzThread QzManagerWorkItemBase::getCurrentThreadId() {
  TejQzThread id{};
  tejQzThreadGetId(&id);  // cannot fail with an output given
  return id;
}

// ---- constructors and destructors ----

GetTicketWorkItem::GetTicketWorkItem(int32_t reqId, int32_t user, const TejQzAccessToken* token)
    : QzManagerWorkItem(reqId), userId(user) {
  CopyOrZero(accessToken, token);
}

// Clears only the item's own copy; the token the caller passed in is left alone.
GetTicketWorkItem::~GetTicketWorkItem() { _tejQzManagerWipeRecord(accessToken); }

ValidateCredentialWorkItem::ValidateCredentialWorkItem(int32_t reqId, int32_t user, const TejQzLoginId* login,
                                                       const TejQzPassword* pass)
    : QzManagerWorkItem(reqId), userId(user) {
  CopyOrZero(loginId, login);
  CopyOrZero(password, pass);
}

ValidateCredentialWorkItem::~ValidateCredentialWorkItem() {
  _tejQzManagerWipeRecord(loginId);
  _tejQzManagerWipeRecord(password);
}

ValidateQrCodeSessionWorkItem::ValidateQrCodeSessionWorkItem(int32_t reqId, int32_t user,
                                                             const TejQzQrCodeSession* session)
    : QzManagerWorkItem(reqId), userId(user) {
  CopyOrZero(qrCodeSession, session);
}

ValidateQrCodeSessionWorkItem::~ValidateQrCodeSessionWorkItem() { _tejQzManagerWipeRecord(qrCodeSession); }

GetAuthorizationCodeWorkItem::GetAuthorizationCodeWorkItem(int32_t reqId, int32_t user, const TejQzClientId* client,
                                                           const char* first, const char* second)
    : QzManagerWorkItem(reqId), userId(user) {
  CopyOrZero(clientId, client);
  WorkItemCopyText(firstText, first);
  // The flag is kept beside the text because Run has to hand the core a null pointer when no text
  // was given, and the zeroed field alone cannot show that.
  secondTextSet = CopyOptionalText(secondText, second);
}

GetAuthorizationCodeRedirectWorkItem::GetAuthorizationCodeRedirectWorkItem(int32_t reqId, int32_t user,
                                                                           const TejQzClientId* client,
                                                                           const char* first, const char* second,
                                                                           const char* third)
    : QzManagerWorkItem(reqId), userId(user) {
  CopyOrZero(clientId, client);
  WorkItemCopyText(firstText, first);
  secondTextSet = CopyOptionalText(secondText, second);
  thirdTextSet = CopyOptionalText(thirdText, third);
}

GetAppAccessTokenWorkItem::GetAppAccessTokenWorkItem(int32_t reqId, const char* first, const char* second)
    : QzManagerWorkItem(reqId) {
  // These texts have no presence flag: a null argument becomes an empty text, and Run passes that
  // empty text to the core, not null.
  WorkItemCopyText(firstText, first);
  WorkItemCopyText(secondText, second);
}

GetAppAccessTokenByClientIdWorkItem::GetAppAccessTokenByClientIdWorkItem(int32_t reqId, const TejQzClientId* client,
                                                                         const char* first, const char* second)
    : QzManagerWorkItem(reqId) {
  CopyOrZero(clientId, client);
  WorkItemCopyText(firstText, first);
  WorkItemCopyText(secondText, second);
}

GetGameTitleTokenWorkItem::GetGameTitleTokenWorkItem(int32_t reqId, const TejQzOnlineId* online,
                                                     const TejQzTitleId* title, int32_t arg)
    : QzManagerWorkItem(reqId), titleTokenArg(arg) {
  CopyOrZero(onlineId, online);
  CopyOrZero(titleId, title);
}

CheckTitleSystemUpdateWorkItem::CheckTitleSystemUpdateWorkItem(int32_t reqId, const char* titleId, uint8_t flag)
    : QzManagerWorkItem(reqId), checkFlag(flag) {
  WorkItemCopyText(titleIdText, titleId);
}

CheckTitlePatchWorkItem::CheckTitlePatchWorkItem(int32_t reqId, const char* titleId, const char* second,
                                                 const char* third, uint8_t flag)
    : QzManagerWorkItem(reqId), checkFlag(flag) {
  WorkItemCopyText(titleIdText, titleId);
  WorkItemCopyText(secondText, second);
  WorkItemCopyText(thirdText, third);
}

BindWorkItem::BindWorkItem(int32_t reqId, const TejQzBindingSessionId* session, const TejQzLoginId* login,
                           const TejQzPassword* pass)
    : QzManagerWorkItem(reqId) {
  CopyOrZero(bindingSessionId, session);
  CopyOrZero(loginId, login);
  CopyOrZero(password, pass);
}

BindWorkItem::~BindWorkItem() {
  _tejQzManagerWipeRecord(loginId);
  _tejQzManagerWipeRecord(password);
}

// ---- Run ----

int UpdateAccessTokenWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Created before the service is looked up, so each way out has to either hand this object to the
  // request or delete it.
  TejQzManagerCoreResult* result = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN);
  if (result == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  LoginSvc* svc = LoginSvc::GetInstance();
  if (svc == nullptr) {
    delete result;
    return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  }
  // Brings the user's sign-in state up to date from the cache; the answer is not used.
  svc->IsValidRefreshToken(userId);
  // A non-zero forceUpdate skips the cache and goes straight to the network call.
  if (forceUpdate == 0) {
    TejQzId id{};
    // The tokens are written directly into the result object, so a hit needs no further copying.
    // If either lookup fails, the object is simply not used.
    if (svc->GetQzIdNB(userId, true, &id) >= 0 &&
        svc->GetDakTokenNB(&id.onlineId, result->AccessToken(), result->IdToken()) >= 0) {
      // Another command refreshed the token meanwhile: answer from the cache.
      _tejQzManagerRequestSetReturnCache(requestId, 1);
      int ret = _tejQzManagerRequestSetResult(requestId, 0, result);
      // On success the result now belongs to the request and must not be touched or deleted here.
      // On failure it is still ours: control falls through to the network call, and the object is
      // wiped and deleted below.
      if (ret >= 0) return ret;
    }
  }
  int ret = tejQzManagerCoreUpdateAccessToken(requestId, &refreshToken);
  // The unused object may hold a copy of an expired cached token.
  _tejQzManagerWipeRecord(*result->AccessToken());
  _tejQzManagerWipeRecord(*result->IdToken());
  delete result;
  return ret;
}

int GetTicketWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return tejQzManagerCoreUpdateTicket(requestId, &accessToken);
}

int GetAccessTokenAndTicketWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return tejQzManagerCoreUpdateAccessTokenAndTicket(requestId, &refreshToken);
}

int ValidateCredentialWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Receives the account id the core call writes. Run hands back only the status, so the value
  // ends with this call.
  uint64_t accountId = 0;
  return tejQzManagerCoreValidateCredential(requestId, &loginId, &password, &accountId);
}

int ValidateQrCodeSessionWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  uint64_t accountId = 0;
  return tejQzManagerCoreValidateQrCodeSession(requestId, &qrCodeSession, &accountId);
}

int CheckSigninWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  LoginSvc* svc = LoginSvc::GetInstance();
  if (svc == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  // Only a positive answer counts as valid; zero and errors both become false. The value matters
  // solely for the network call at the end, where it is passed inverted.
  const bool refreshValid = svc->IsValidRefreshToken(userId) > 0;
  int temporary = 0;
  int ret = svc->IsTemporarySignout(userId, &temporary);
  if (ret < 0) return ret;
  // A temporarily signed-out user is not answered from the cache, even if the cached sign-in would
  // still pass; the request goes to the core.
  if (temporary == 0) {
    TejQzId id{};
    // The order matters: the id is needed for the sign-in check, and the result code is stored
    // only after both succeed with exactly 0. The request is marked as answered from the cache
    // last, once its code is in place. If any of the three fails, the core call below decides.
    if (svc->GetQzIdNB(userId, true, &id) == 0 && svc->CheckSigninNB(&id.onlineId) == 0 &&
        tejQzManagerCoreSetResultCode(requestId, 0) >= 0) {
      _tejQzManagerRequestSetReturnCache(requestId, 1);
      return 0;
    }
  }
  return tejQzManagerCoreCheckSignin(requestId, &ssoToken, !refreshValid);
}

int GetAuthorizationCodeWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzAuthorizationCode code{};
  int ret = tejQzManagerCoreGetAuthorizationCode(requestId, &ssoToken, &clientId, firstText,
                                                 secondTextSet == 1 ? secondText : nullptr, &code);
  // Run returns just the status, so this local copy of the code reaches no caller and is cleared.
  _tejQzManagerWipeRecord(code);
  return ret;
}

int GetAuthorizationCodeRedirectWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The two optional texts are independent: with the second missing and the third given, the core
  // gets null and then the third text.
  return tejQzManagerCoreGetAuthorizationCodeRedirect(requestId, &ssoToken, &clientId, firstText,
                                                      secondTextSet == 1 ? secondText : nullptr,
                                                      thirdTextSet == 1 ? thirdText : nullptr);
}

int GetAppAccessTokenWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return tejQzManagerCoreGetAppAccessToken(requestId, &ssoToken, firstText, secondText);
}

int GetAppAccessTokenByClientIdWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return tejQzManagerCoreGetAppAccessTokenByClientId(requestId, &ssoToken, &clientId, firstText, secondText);
}

int GetGameTitleTokenWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  LoginSvc* svc = LoginSvc::GetInstance();
  if (svc == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  int userId = -1;
  // Resolves the online id before any token is fetched, so an unknown user ends here with nothing
  // to wipe. The user id is needed later to find the cache that takes a fresh token.
  int ret = svc->GetUserId(&onlineId, &userId);
  if (ret < 0) return ret;

  TejQzAccessToken token{};
  TejQzIdToken idToken{};
  // With a cached token the whole block is skipped and the request id is used for one core
  // operation. Otherwise it serves two in turn: the access token update, then the title token.
  if (svc->GetDakTokenNB(&onlineId, &token, &idToken) < 0) {
    ret = tejQzManagerCoreUpdateAccessToken(requestId, &refreshToken);
    int code = 0;
    TejQzFixedAccountInfo fixed{};
    TejQzVariableAccountInfo variable{};
    TejQzParentalControlInfo parental{};
    if (ret >= 0) {
      ret = tejQzManagerCoreUpdateAccessTokenResult(requestId, &code, &token, &idToken, &fixed, &variable,
                                                    &parental, nullptr, nullptr);
    }
    // The call can succeed while the operation it reports on failed. With ret 0 and code -5, ret
    // becomes -5, so the cache is not updated and the item ends below with -5.
    if (ret >= 0 && code < 0) ret = code;
    if (ret >= 0) {
      // Hand the fresh token to the user's cache while the user still exists.
      LockUserMutex();
      UserContext* user = GetUser(userId);
      // The user may have gone while the network call ran. The cache update is then left out, but
      // the fresh token still serves the title token request.
      if (user != nullptr) user->RefreshAccessToken(&token, &idToken, &fixed, &variable, &parental);
      UnlockUserMutex();
      // The update has already used this request id, so its used flag is cleared before the title
      // token call runs under the same id. If clearing fails, that call is not made.
      ret = tejQzManagerCoreRequestClearUsedFlag(requestId);
    }
    // Collects every failure of the block, from the update to the flag, so the tokens are wiped in
    // one place before returning.
    if (ret < 0) {
      _tejQzManagerWipeRecord(token);
      _tejQzManagerWipeRecord(idToken);
      return ret;
    }
  }
  TejQzTitleToken titleToken{};
  // Here token is filled either from the cache or by the update above; both paths meet with a
  // usable value.
  ret = tejQzManagerCoreGetTitleToken(requestId, &onlineId, &titleId, titleTokenArg, &token, &titleToken);
  _tejQzManagerWipeRecord(token);
  _tejQzManagerWipeRecord(idToken);
  _tejQzManagerWipeRecord(titleToken);
  return ret;
}

int CheckTitleSystemUpdateWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  bool required = false;
  TejQzManagerSystemUpdateLevel level = TEJ_QZ_MGR_UPDATE_LEVEL_NONE;
  // checkFlag is stored as a byte, and any non-zero value counts as true. The two outputs are
  // local, and only the status is returned.
  return tejQzManagerCoreCheckSystemUpdate(requestId, 3, titleIdText, checkFlag != 0, &required, &level);
}

int CheckTitlePatchWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  bool out1 = false;
  bool out2 = false;
  return tejQzManagerCoreCheckTitlePatch(requestId, titleIdText, secondText, thirdText, checkFlag != 0, &out1,
                                         &out2);
}

int BindWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  uint64_t accountId = 0;
  // Login id and password go to the core from the item's own fields, which stay filled until the
  // destructor wipes them; the item must outlive this call.
  return tejQzManagerCoreBind(requestId, &bindingSessionId, &loginId, &password, &accountId);
}

int PfAuthWorkItem::Run() {
  if (BadRequestId(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return tejQzManagerCorePfAuth(requestId, pfAuthArg);
}

int SyncLocalUserWorkItem::Run() {
  // The one Run here without a request id check: it makes no core call under an id and just passes
  // on the login service's answer.
  LoginSvc* svc = LoginSvc::GetInstance();
  if (svc == nullptr) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return svc->SyncLocalUsers();
}

}  // namespace TejQzManager
