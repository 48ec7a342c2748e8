// The user context's getters: synchronous answers from the user's cache (tokens, ticket,
// account data), the entries through which a work item hands a fresh token back, and the
// deletion and abort of a request that may still wait in a worker queue. Every call runs
// with the login service's user mutex held.
#include <cstring>

#include "manager_log.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/request.h"
#include "qz_manager/user_context.h"
#include "qz_manager/worker_pool.h"
#include "qzext/http/auth_token.h"
#include "qzext/thread.h"

namespace TejQzManager {

namespace {

constexpr const char* kUserTag = "QzMgrUser";

bool validState(int32_t state) { return state >= 0 && state <= 9; }

// Answer of the token and ticket getters by state: only 3 and 6 hold a valid token.
// Returns 1 when the state may hand out the cached item, else the code to return.
int32_t tokenStateGate(int32_t state) {
  switch (state) {
    case UserContext::NOT_SIGN_UP: return TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
    case UserContext::SIGNED_OUT_INVALID_SSO:
    case UserContext::SIGNED_OUT_VALID_SSO: return TEJ_QZ_MGR_ERROR_SIGNED_OUT;
    case UserContext::SIGNED_IN_ACTIVE:
    case UserContext::SIGNED_IN_BG: return 1;
    default: return validState(state) ? TEJ_QZ_MGR_ERROR_FETCH_AGAIN : TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
}

}  // namespace

// ---------------------------------------------------------------- tokens and ticket

int32_t UserContext::GetAccessTokenNB(TejQzAccessToken* token, TejQzIdToken* idToken) {
  checkCache();
  const int32_t gate = tokenStateGate(signinState);
  if (gate != 1) return gate;
  int32_t expired = 0;
  const int32_t ret = getCachedAccessToken(token, idToken, &expired, nullptr, nullptr);
  if (ret < 0) return ret;
  return expired != 0 ? TEJ_QZ_MGR_ERROR_FETCH_AGAIN : 0;
}

int32_t UserContext::getValidAccessToken(TejQzAccessToken* token, TejQzIdToken* idToken,
                                         TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental) {
  int32_t expired = 0;
  const int32_t ret = getCachedAccessToken(token, idToken, &expired, variable, parental);
  if (ret >= 0 && expired != 0) return TEJ_QZ_MGR_ERROR_FETCH_AGAIN;
  return ret;
}

int32_t UserContext::GetTicketNB(int32_t sizeOnly, size_t bufferSize, size_t* outLength, uint8_t* outBuffer) {
  checkCache();
  const int32_t gate = tokenStateGate(signinState);
  if (gate != 1) return gate;
  // Size only: the length is reported and nothing is copied.
  if (sizeOnly != 0) return getValidTicket(0, outLength, nullptr);
  return getValidTicket(bufferSize, outLength, outBuffer);
}

int32_t UserContext::getValidTicket(size_t bufferSize, size_t* outLength, uint8_t* outBuffer) {
  const int32_t ret = userData.GetTicket(bufferSize, outLength, outBuffer);
  if (ret < 0) {
    setupQzManagerState(ret);
    return ret;
  }
  if (ret == 1 || ret == 2) return TEJ_QZ_MGR_ERROR_FETCH_AGAIN;
  if (ret == 0) return 0;
  QZMGR_LOG(kUserTag, "Invalid return code. ret = 0x%08x\n", static_cast<uint32_t>(ret));
  return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
}

int32_t UserContext::CheckSigninNB() {
  checkCache();
  const int32_t gate = tokenStateGate(signinState);
  if (gate == 1) return 0;
  return gate == TEJ_QZ_MGR_ERROR_FETCH_AGAIN ? TEJ_QZ_MGR_ERROR_NO_VALID_DATA : gate;
}

int32_t UserContext::getValidSsoToken(TejQzSsoToken* out) {
  int32_t expired = 0;
  const int32_t ret = getCachedSsoToken(out, &expired);
  if (ret >= 0 && expired != 0) return TEJ_QZ_MGR_ERROR_FETCH_AGAIN;
  return ret;
}

int32_t UserContext::IsValidRefreshToken() {
  checkCache();
  if (signinState < SIGNED_OUT_VALID_SSO || !validState(signinState)) return 0;
  TejQzAccessToken token;
  const int32_t ret = getCachedRefreshToken(&token);
  _tejQzManagerWipeRecord(token);
  return ret >= 0 ? 1 : 0;
}

int32_t UserContext::getValidRefreshToken(TejQzAccessToken* out) { return getCachedRefreshToken(out); }

int32_t UserContext::StoreLoginRequestInfo(int32_t requestId) {
  checkCache();
  if (!validState(signinState)) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  if (signinState < SIGNED_OUT_VALID_SSO) return 0;
  TejQzSsoToken sso;
  std::memset(&sso, 0, sizeof(sso));
  int32_t expired = 0;
  int32_t ret = getCachedSsoToken(&sso, &expired);
  if (ret >= 0 && expired != 0) ret = TEJ_QZ_MGR_ERROR_FETCH_AGAIN;
  if (ret >= 0) ret = _tejQzManagerRequestSetSsoToken(requestId, &sso);
  _tejQzManagerWipeRecord(sso);
  return ret;
}

// ---------------------------------------------------------------- account data

int32_t UserContext::GetAccountId(int32_t checkState, uint64_t* out) {
  if (checkState != 0) {
    const int32_t gate = checkSignedIn();
    if (gate < 0) return gate;
  }
  return userData.GetAccountId(out);
}

int32_t UserContext::GetFixedAccountInfo(int32_t checkState, TejQzFixedAccountInfo* out) {
  if (checkState != 0) {
    const int32_t gate = checkSignedIn();
    if (gate < 0) return gate;
  }
  return userData.GetFixedAccountInfo(out, false);
}

int32_t UserContext::getFixedAccountInfo(TejQzFixedAccountInfo* out, int32_t quiet) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  const int32_t ret = userData.GetFixedAccountInfo(out, true);
  if (ret < 0 && quiet == 0) setupQzManagerState(ret);
  return ret;
}

int32_t UserContext::GetQzId(TejQzId* out) {
  TejQzFixedAccountInfo fixed;
  const int32_t ret = userData.GetFixedAccountInfo(&fixed, false);
  if (ret >= 0 && out != nullptr) std::memcpy(out, &fixed.qzId, sizeof(*out));
  return ret;
}

int32_t UserContext::getQzId(TejQzId* out, int32_t quiet) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  const int32_t ret = GetQzId(out);
  if (ret < 0 && quiet == 0) setupQzManagerState(ret);
  return ret;
}

int32_t UserContext::GetQzIdNB(TejQzId* out) {
  const int32_t gate = checkSignedIn();
  if (gate < 0) return gate;
  return GetQzIdNBInternal(out);
}

int32_t UserContext::GetQzIdNBInternal(TejQzId* out) { return getQzId(out, 0); }

int32_t UserContext::GetAccountCountry(int32_t checkState, TejQzCountryCode* out) {
  if (checkState != 0) {
    const int32_t gate = checkSignedIn();
    if (gate < 0) return gate;
  }
  TejQzFixedAccountInfo fixed;
  const int32_t ret = userData.GetFixedAccountInfo(&fixed, true);
  if (ret >= 0 && out != nullptr) std::memcpy(out, &fixed.countryCode, sizeof(*out));
  return ret;
}

int32_t UserContext::GetLastAccountLanguage(TejQzLanguageCode* out) {
  return userData.GetLastAccountLanguage(out) != 0 ? TEJ_QZ_MGR_ERROR_NO_VALID_DATA : 0;
}

int32_t UserContext::GetParentalControlInfoNB(int8_t* age, TejQzParentalControlInfo* out) {
  checkCache();
  switch (signinState) {
    case NOT_SIGN_UP: return TEJ_QZ_MGR_ERROR_NOT_SIGNED_UP;
    case SIGNED_OUT_INVALID_SSO:
    case SIGNED_OUT_VALID_SSO: return TEJ_QZ_MGR_ERROR_SIGNED_OUT;
    case SIGNED_IN_NOT_VALIDATED_ACTIVE:
    case SIGNED_IN_NOT_VALIDATED_BG: return TEJ_QZ_MGR_ERROR_NO_VALID_DATA;
    default:
      if (!validState(signinState)) return TEJ_QZ_MGR_ERROR_UNSUPPORTED;
      break;
  }
  TejQzVariableAccountInfo variable;
  TejQzParentalControlInfo parental;
  int32_t expired = 0;
  const int32_t ret = getCachedAccessToken(nullptr, nullptr, &expired, &variable, &parental);
  if (ret < 0 || expired != 0) return TEJ_QZ_MGR_ERROR_NO_VALID_DATA;
  if (age != nullptr) *age = variable.age;
  if (out != nullptr) std::memcpy(out, &parental, sizeof(*out));
  return 0;
}

int32_t UserContext::ClearParentalControlInfo() {
  const int32_t gate = checkSignedIn();
  if (gate < 0) return gate;
  // The parental data ride with the access token: the next token request fetches both.
  userData.DestroyAccessToken();
  userData.DestroyTicket();
  return 0;
}

int32_t UserContext::GetAuthServerErrorFlag(uint32_t* out) {
  return userData.GetAuthServerErrorFlag(out) != 0 ? TEJ_QZ_MGR_ERROR_NO_VALID_DATA : 0;
}

int32_t UserContext::GetQzEnv(TejQzManagerQzEnv* out) { return userData.GetQzEnv(out); }

int32_t UserContext::CheckQzEnv() { return userData.CheckQzEnv(); }

// ---------------------------------------------------------------- token hand-back

int32_t UserContext::RefreshAccessToken(const TejQzAccessToken* token, const TejQzIdToken* idToken,
                                        const TejQzFixedAccountInfo* fixed, const TejQzVariableAccountInfo* variable,
                                        const TejQzParentalControlInfo* parental) {
  const int32_t gate = checkSignedIn();
  if (gate < 0) return gate;
  return refreshAccessToken(token, idToken, fixed, variable, parental);
}

int32_t UserContext::refreshAccessToken(const TejQzAccessToken* token, const TejQzIdToken* idToken,
                                        const TejQzFixedAccountInfo* fixed, const TejQzVariableAccountInfo* variable,
                                        const TejQzParentalControlInfo* parental) {
  if (token == nullptr || idToken == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  int32_t ret = tejQzAuthTokenCheckAccessToken(token->token);
  if (ret < 0) return ret;
  ret = userData.SetAccessToken(token, idToken, fixed, variable, parental);
  if (ret >= 0) moveToTokenValid();
  return ret;
}

int32_t UserContext::refreshTicket(size_t length, const uint8_t* ticket) {
  if (length == 0 || ticket == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return userData.SetTicket(ticket, length);
}

int32_t UserContext::refreshRefreshToken(const TejQzAccessToken* token) {
  if (token == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  const int32_t ret = tejQzAuthTokenCheckAccessToken(token->token);
  if (ret < 0) return ret;
  return userData.SetRefreshToken(token);
}

// ---------------------------------------------------------------- request control

namespace {

// Cancels a queued work item of the request with 0x80559b02 on the user's bound worker,
// then on the system worker; the first success ends the walk. Returns that result, or a
// negative value when neither worker held the item. Cancelling an item aborts its request
// first, so an exchange that already runs ends early.
int32_t cancelQueuedItem(QzMgrWorkerThread* userWorker, int32_t requestId) {
  int32_t ret = TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (userWorker != nullptr) {
    ret = userWorker->Cancel(requestId, TEJ_QZ_MGR_ERROR_ABORTED);
    if (ret >= 0) return ret;
  }
  WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
  QzMgrWorkerThread* systemWorker = pool != nullptr ? pool->Thread(0) : nullptr;
  if (systemWorker != nullptr && systemWorker != userWorker) {
    ret = systemWorker->Cancel(requestId, TEJ_QZ_MGR_ERROR_ABORTED);
  }
  return ret;
}

}  // namespace

// Both run with the login service's user mutex held, which guards the worker binding.
int32_t UserContext::DeleteRequest(int32_t requestId) {
  // A cancelled item still leaves its request in the table: the record is deleted in every
  // case (it lives on until the last holder lets go), so a caller that gives up early
  // leaks nothing.
  cancelQueuedItem(workerThread, requestId);
  return tejQzManagerCoreDeleteRequest(requestId);
}

int32_t UserContext::AbortRequest(int32_t requestId) {
  const int32_t ret = cancelQueuedItem(workerThread, requestId);
  if (ret >= 0) return ret;
  return tejQzManagerCoreAbortRequest(requestId);
}

}  // namespace TejQzManager
