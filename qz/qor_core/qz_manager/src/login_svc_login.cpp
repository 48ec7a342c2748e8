// The login service's login flow: login requests that validate credentials, check the
// sign-in, fetch a web access token or an authorisation code for a local user or, with user
// id -1, as bind operations on the system command list; sign-in from a cookie and a
// user-information document; and the binding of a finished login to a local user.
#include <cstring>

#include "core/token_steps.h"
#include "qz_manager/auth_core.h"
#include "qz_manager/core.h"
#include "qz_manager/core_result.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "qz_manager/request.h"
#include "qz_manager/user_context.h"

namespace TejQzManager {

namespace {

constexpr const char* kRedirectUri = "tavel://local/dak";
constexpr size_t kScopeSize = 1025;
constexpr size_t kLoginTextMax = 2048;

// The login request's user id (-1 when not bound); 0x80550003 for any other request.
int32_t loginRequestUser(int32_t requestId, int32_t* userId) {
  if (!_tejQzManagerRequestIsLoginRequest(requestId)) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  *userId = -1;
  return _tejQzManagerRequestGetLocalUserId(requestId, userId);
}

// An End… of the login flow: the request's result code, then (when the operation did not
// fail) the output read. Events only when the operation and the read succeeded.
template <typename Read>
int32_t endLogin(int32_t requestId, int32_t* result, Read read) {
  int32_t ret = _tejQzManagerRequestGetResultCode(requestId, result);
  if (ret < 0) {
    *result = ret;
    return ret;
  }
  if (*result < 0) return ret;
  ret = read();
  if (ret < 0) {
    *result = ret;
    return ret;
  }
  LoginSvc::notifyEvents();
  return ret;
}

// An SSO token on the stack, wiped when it goes out of scope (it is a secret).
struct WipedSsoToken {
  TejQzSsoToken token{};
  ~WipedSsoToken() { _tejQzManagerWipeRecord(token); }
};

// The call on the request's user: the bind form for user id -1, else the user's context
// under the user lock. Events are delivered in either case, also without a context.
template <typename Unbound, typename Bound>
int32_t routeLogin(LoginSvc* svc, int32_t userId, Unbound unbound, Bound bound) {
  int32_t ret;
  if (userId == -1) {
    ret = unbound();
  } else {
    svc->lockUserMutex();
    UserContext* context = svc->getUser(userId);
    ret = context != nullptr ? bound(context) : TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
    svc->unlockUserMutex();
  }
  LoginSvc::notifyEvents();
  return ret;
}

}  // namespace

int32_t LoginSvc::CreateLoginRequest(int32_t userId) {
  const int32_t requestId = tejQzManagerCoreCreateLoginRequest(userId);
  if (requestId < 1) return requestId;
  TejQzManagerCoreResult* result = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_LOGIN_REQUEST);
  if (result == nullptr) {
    tejQzManagerCoreDeleteRequest(requestId);
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  }
  if (_tejQzManagerRequestSetResult(requestId, 0, result) < 0) {
    // Not attached: the request does not own it.
    delete result;
  }
  if (userId == -1) return requestId;
  lockUserMutex();
  UserContext* context = getUser(userId);
  const int32_t ret = context != nullptr ? context->StoreLoginRequestInfo(requestId) : TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
  unlockUserMutex();
  if (ret < 0) {
    tejQzManagerCoreDeleteRequest(requestId);
    return ret;
  }
  return requestId;
}

int32_t LoginSvc::BeginLoginValidateCredential(int32_t requestId, const TejQzLoginId* loginId,
                                               const TejQzPassword* password, Callback cb, void* arg) {
  int32_t userId = -1;
  const int32_t ret = loginRequestUser(requestId, &userId);
  if (ret < 0) return ret;
  _tejQzManagerRequestSetEmail(requestId, loginId);
  return routeLogin(
      this, userId, [&] { return UserContext::BeginBind(requestId, nullptr, loginId, password, cb, arg); },
      [&](UserContext* c) { return c->BeginValidateCredential(requestId, loginId, password, cb, arg); });
}

int32_t LoginSvc::BeginLoginCheckSignin(int32_t requestId, Callback cb, void* arg) {
  int32_t userId = -1;
  const int32_t ret = loginRequestUser(requestId, &userId);
  if (ret < 0) return ret;
  return routeLogin(
      this, userId, [] { return TEJ_QZ_MGR_ERROR_NO_SUCH_USER; },
      [&](UserContext* c) { return c->BeginCheckSignin(requestId, cb, arg); });
}

int32_t LoginSvc::BeginLoginGetWebAccessToken(int32_t requestId, Callback cb, void* arg) {
  int32_t userId = -1;
  int32_t ret = loginRequestUser(requestId, &userId);
  if (ret < 0) return ret;
  // The shell client as the key store names it: the one id whose secret the token step
  // finds.
  TejQzClientId clientId;
  ret = getShellClientId(&clientId);
  if (ret < 0) return ret;
  char scope[kScopeSize] = {};
  ret = tejQzManagerUtilGetDakScopeList(scope, sizeof scope);
  if (ret < 0) return ret;
  return routeLogin(
      this, userId,
      [&] {
        return UserContext::BeginLoginBindGetWebAccessTokenByClientId(requestId, &clientId, kRedirectUri, scope, cb,
                                                                      arg);
      },
      [&](UserContext* c) {
        return c->BeginLoginGetWebAccessTokenByClientId(requestId, &clientId, kRedirectUri, scope, cb, arg);
      });
}

int32_t LoginSvc::BeginLoginGetAuthorizationCode(int32_t requestId, const TejQzClientId* clientId,
                                                 const char* redirectUri, const char* scope, Callback cb,
                                                 void* arg) {
  int32_t userId = -1;
  const int32_t ret = loginRequestUser(requestId, &userId);
  if (ret < 0) return ret;
  return routeLogin(
      this, userId,
      [&] { return UserContext::BeginLoginBindGetAuthorizationCode(requestId, clientId, redirectUri, scope, cb, arg); },
      [&](UserContext* c) {
        return c->BeginGetAuthorizationCode(requestId, clientId, redirectUri, scope, scope != nullptr ? 1 : 0, 0, cb,
                                            arg);
      });
}

int32_t LoginSvc::EndLoginValidateCredential(int32_t requestId, int32_t* result) {
  return endLogin(requestId, result, [] { return 0; });
}

int32_t LoginSvc::EndLoginCheckSignin(int32_t requestId, int32_t* result) {
  return endLogin(requestId, result, [] { return 0; });
}

int32_t LoginSvc::EndLoginGetWebAccessToken(int32_t requestId, int32_t* result, TejQzAccessToken* token) {
  return endLogin(requestId, result, [&] { return _tejQzManagerRequestGetAccessToken(requestId, token, nullptr); });
}

int32_t LoginSvc::EndLoginGetAuthorizationCode(int32_t requestId, int32_t* result, TejQzAuthorizationCode* code) {
  return endLogin(requestId, result, [&] { return _tejQzManagerRequestGetAuthCode(requestId, code); });
}

int32_t LoginSvc::LoginGetEmail(int32_t requestId, TejQzLoginId* loginId) {
  if (loginId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return _tejQzManagerRequestGetEmail(requestId, loginId);
}

int32_t LoginSvc::LoginGetAccountInfo(int32_t requestId, uint64_t* accountId, TejQzOnlineId* onlineId) {
  TejQzFixedAccountInfo fixed;
  std::memset(&fixed, 0, sizeof fixed);
  const int32_t ret = _tejQzManagerRequestGetAccountInfo(requestId, &fixed, nullptr, nullptr);
  if (ret >= 0) {
    if (accountId != nullptr) *accountId = fixed.accountId;
    if (onlineId != nullptr) *onlineId = fixed.qzId.onlineId;
  }
  return ret;
}

int32_t LoginSvc::LoginAddJsonInfo(int32_t requestId, const char* ssoCookie, const char* userInfoJson) {
  if (ssoCookie == nullptr || userInfoJson == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  WipedSsoToken wiped;
  TejQzSsoToken& sso = wiped.token;
  const bool haveCookie = ssoCookie[0] != '\0';
  int32_t ret;
  if (haveCookie && (ret = tejQzAuthCoreParseSsoCookie(ssoCookie, kLoginTextMax, &sso)) < 0) return ret;
  TejQzFixedAccountInfo fixed;
  TejQzVariableAccountInfo variable;
  TejQzParentalControlInfo parental;
  std::memset(&fixed, 0, sizeof fixed);
  std::memset(&variable, 0, sizeof variable);
  std::memset(&parental, 0, sizeof parental);
  ret = tejQzAuthCoreParseJsonUserInfo(userInfoJson, kLoginTextMax, &fixed, &variable, &parental);
  if (ret < 0) return ret;
  int32_t userId = -1;
  ret = loginRequestUser(requestId, &userId);
  if (ret < 0) return ret;
  if (haveCookie && (ret = _tejQzManagerRequestSetSsoToken(requestId, &sso)) < 0) return ret;
  ret = _tejQzManagerRequestSetAccountInfo(requestId, &fixed, &variable, &parental);
  if (ret < 0) return ret;
  if (userId == -1) {
    notifyEvents();
    return ret;
  }
  lockUserMutex();
  UserContext* context = getUser(userId);
  if (context == nullptr) {
    ret = TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
  } else {
    if (!haveCookie && (ret = _tejQzManagerRequestGetSsoToken(requestId, &sso)) < 0) {
      unlockUserMutex();
      return ret;
    }
    ret = context->SigninByData(&sso, &fixed, &variable.language);
  }
  unlockUserMutex();
  notifyEvents();
  return ret;
}

int32_t LoginSvc::LoginBind(int32_t requestId, int32_t userId) {
  lockUserMutex();
  int32_t ret = 0;
  if (getUser(userId) == nullptr) ret = addUserWithoutLock(userId);
  if (ret < 0) {
    unlockUserMutex();
    notifyEvents();
    return ret;
  }
  UserContext* context = getUser(userId);
  ret = context != nullptr ? context->BindCompleted(requestId) : TEJ_QZ_MGR_ERROR_NO_SUCH_USER;
  unlockUserMutex();
  if (ret >= 0 || context == nullptr) notifyEvents();
  return ret;
}

}  // namespace TejQzManager
