// The payload of sign-in requests, collected in the request's login result object (type
// 17) over the steps of the sign-in flow, and the HTTP request in flight of a request.
#include <cstring>

#include "core/request_access.h"
#include "qz_manager/core_result.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/request.h"

namespace {

// Runs fn on the request's login result; 0x80550003 for id 0, an unknown id, no result
// or a result of another type (nothing changes then).
template <typename Fn>
int32_t withLoginResult(int32_t requestId, Fn fn) {
  // Id 0 is turned away before the lookup, so it can't match a record.
  if (requestId == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) -> int32_t {
    if (r.result == nullptr || r.result->Type() != TEJ_QZ_MANAGER_RESULT_TYPE_LOGIN_REQUEST)
      return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    // The downcast is valid because the type was checked just above. Keep the two together, as the
    // static_cast itself verifies nothing.
    return fn(*static_cast<TejQzManagerCoreResultLoginRequest*>(r.result));
  });
}

// Copies one whole fixed-size object and skips the copy silently if either side is null. That lets
// the getters below take null for outputs a caller doesn't want.
template <typename T>
void copyIf(T* dst, const T* src) {
  if (dst != nullptr && src != nullptr) std::memcpy(dst, src, sizeof(T));
}

}  // namespace

extern "C" {

int32_t _tejQzManagerRequestSetHttpRequestId(int32_t requestId, int32_t connId, int32_t reqId) {
  if (requestId == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) -> int32_t {
    // A request holds one HTTP request at a time, and a non-zero httpRequestId marks the place as
    // taken. A second set fails and leaves both ids as they were until the clear function has run.
    if (r.httpRequestId != 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    r.httpConnectionId = connId;
    r.httpRequestId = reqId;
    return 0;
  });
}

// Resets both ids without looking at them, so clearing a request that has no HTTP request also
// succeeds and can be repeated.
int32_t _tejQzManagerRequestClearHttpRequestId(int32_t requestId) {
  if (requestId == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withRequestRecord(requestId, [&](TejQzManagerRequest& r) -> int32_t {
    r.httpConnectionId = 0;
    r.httpRequestId = 0;
    return 0;
  });
}

// Answers with the flag itself and not an error code. An unknown id gives 0, the same as a request
// that isn't a sign-in.
int32_t _tejQzManagerRequestIsLoginRequest(int32_t requestId) {
  if (requestId == 0) return 0;
  int32_t login = 0;
  // The comma expression stores the flag in login and then returns 0 as the callback's status, so
  // the flag's value can't be mistaken for an error.
  if (withRequestRecord(requestId, [&](TejQzManagerRequest& r) { return login = r.loginRequest, 0; }) < 0) return 0;
  return login;
}

int32_t _tejQzManagerRequestSetSsoToken(int32_t requestId, const TejQzSsoToken* token) {
  if (token == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) {
    copyIf(res.SsoToken(), token);
    // The getter relies on this mark and not on the token's bytes to decide whether a token has
    // been stored.
    res.SetSsoToken();
    return 0;
  });
}

int32_t _tejQzManagerRequestGetSsoToken(int32_t requestId, TejQzSsoToken* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) -> int32_t {
    // A separate code tells a caller that the request is fine but this step of the flow has not
    // delivered a token yet.
    if (!res.IsSetSsoToken()) return TEJ_QZ_MGR_ERROR_NOT_CACHED;
    copyIf<TejQzSsoToken>(out, res.SsoToken());
    return 0;
  });
}

int32_t _tejQzManagerRequestSetAccountInfo(int32_t requestId, const TejQzFixedAccountInfo* fixed,
                                           const TejQzVariableAccountInfo* variable,
                                           const TejQzParentalControlInfo* parental) {
  // All three parts are required, so a call with one missing changes nothing and the stored set is
  // not half replaced.
  if (fixed == nullptr || variable == nullptr || parental == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) {
    copyIf(res.FixedAccountInfo(), fixed);
    copyIf(res.VariableAccountInfo(), variable);
    copyIf(res.ParentalControlInfo(), parental);
    return 0;
  });
}

// Each output may be null and is then skipped. No mark records whether the info was ever set, so a
// return of 0 doesn't prove that the copied data came from the setter.
int32_t _tejQzManagerRequestGetAccountInfo(int32_t requestId, TejQzFixedAccountInfo* fixed,
                                           TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental) {
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) {
    copyIf<TejQzFixedAccountInfo>(fixed, res.FixedAccountInfo());
    copyIf<TejQzVariableAccountInfo>(variable, res.VariableAccountInfo());
    copyIf<TejQzParentalControlInfo>(parental, res.ParentalControlInfo());
    return 0;
  });
}

int32_t _tejQzManagerRequestSetAccessToken(int32_t requestId, const TejQzAccessToken* token,
                                           const TejQzIdToken* idToken) {
  // Both tokens are demanded together, which keeps an access token from being stored next to the
  // id token of an earlier call.
  if (token == nullptr || idToken == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) {
    copyIf(res.AccessToken(), token);
    copyIf(res.IdToken(), idToken);
    return 0;
  });
}

// Either output may be null, so a caller can fetch just one of the two tokens.
int32_t _tejQzManagerRequestGetAccessToken(int32_t requestId, TejQzAccessToken* token, TejQzIdToken* idToken) {
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) {
    copyIf<TejQzAccessToken>(token, res.AccessToken());
    copyIf<TejQzIdToken>(idToken, res.IdToken());
    return 0;
  });
}

int32_t _tejQzManagerRequestSetAuthCode(int32_t requestId, const TejQzAuthorizationCode* code) {
  if (code == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) {
    copyIf(res.AuthCode(), code);
    return 0;
  });
}

// A null out is not rejected here. The call then copies nothing and still returns 0 if the request
// has a login result.
int32_t _tejQzManagerRequestGetAuthCode(int32_t requestId, TejQzAuthorizationCode* out) {
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) {
    copyIf<TejQzAuthorizationCode>(out, res.AuthCode());
    return 0;
  });
}

int32_t _tejQzManagerRequestSetEmail(int32_t requestId, const TejQzLoginId* email) {
  if (email == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) {
    std::memcpy(&res.loginId, email, sizeof(res.loginId));
    // Set along with the copy, because the getter refuses to hand out loginId until this is true.
    res.loginIdSet = true;
    return 0;
  });
}

int32_t _tejQzManagerRequestGetEmail(int32_t requestId, TejQzLoginId* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Cleared before the lookup, so on every failure after this point the caller holds zeros and not
  // stale data.
  std::memset(out, 0, sizeof(*out));
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) -> int32_t {
    // An email that was not set gives INVALID_ARGUMENT, the same code as an unknown request,
    // unlike the SSO token's NOT_CACHED.
    if (!res.loginIdSet) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    std::memcpy(out, &res.loginId, sizeof(*out));
    return 0;
  });
}

// Reads the id out of the stored fixed account info, so it depends on the account info step.
// Without such an object the id is 0 and the call still succeeds, so callers should test the value
// too. If the request is refused, out keeps its old content.
int32_t _tejQzManagerRequestGetAccountId(int32_t requestId, uint64_t* out) {
  if (out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return withLoginResult(requestId, [&](TejQzManagerCoreResultLoginRequest& res) {
    *out = res.FixedAccountInfo() != nullptr ? res.FixedAccountInfo()->accountId : 0;
    return 0;
  });
}

}  // extern "C"
