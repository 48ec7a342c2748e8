// The login service's request functions and the End… half of its asynchronous operations:
// each End… collects the operation's result code and outputs from the request.
#include <cstring>

#include "login_svc_calls.h"
#include "qz_manager/core.h"
#include "qz_manager/core_result.h"
#include "qz_manager/login_svc.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/user_context.h"

namespace TejQzManager {

using login_svc::CallUser;
using login_svc::Events;

// ---- request functions ----

int32_t LoginSvc::CreateRequest() { return tejQzManagerCoreCreateRequest(); }

namespace {

// Deletes or aborts a request. A request of a local user with a context goes to that context
// (which cancels the request's queued command on the user's or the system worker thread,
// else acts on the request itself); the context is used only while the user lock is held,
// so a synchronisation that removes the user cannot delete it under the call. Every other
// request goes straight to the C layer.
template <typename ContextCall, typename CoreCall>
int32_t EndRequest(int32_t requestId, ContextCall contextCall, CoreCall coreCall) {
  int32_t userId = -1;
  const int32_t ret = _tejQzManagerRequestGetLocalUserId(requestId, &userId);
  LoginSvc* svc = LoginSvc::ExistingInstance();
  if (ret >= 0 && userId != -1 && svc != nullptr && svc->IsInit()) {
    svc->lockUserMutex();
    UserContext* context = svc->getUser(userId);
    const int32_t done = context != nullptr ? contextCall(context) : 0;
    svc->unlockUserMutex();
    // A context that failed to delete or abort reports it; success is the lookup's 0.
    if (context != nullptr) return done < 0 ? done : ret;
  }
  return coreCall(requestId);
}

}  // namespace

int32_t LoginSvc::DeleteRequest(int32_t requestId) {
  return EndRequest(
      requestId, [requestId](UserContext* c) { return c->DeleteRequest(requestId); }, tejQzManagerCoreDeleteRequest);
}

int32_t LoginSvc::AbortRequest(int32_t requestId) {
  return EndRequest(
      requestId, [requestId](UserContext* c) { return c->AbortRequest(requestId); }, tejQzManagerCoreAbortRequest);
}

// ---- End operations ----

namespace {

// The common tail of an End…: a failed collecting call is reported through both the return
// value and *result, without events; otherwise events follow the operation's rule.
int32_t Collected(int32_t ret, int32_t* result, bool onlyWhenResultOk) {
  if (ret < 0) {
    if (result != nullptr) *result = ret;
    return ret;
  }
  if (!onlyWhenResultOk || (result != nullptr && *result >= 0)) LoginSvc::notifyEvents();
  return ret;
}

}  // namespace

int32_t LoginSvc::EndGetDakToken(int32_t requestId, int32_t* result, TejQzAccessToken* token, TejQzIdToken* idToken) {
  return Collected(tejQzManagerCoreUpdateAccessTokenResult(requestId, result, token, idToken, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr),
                   result, true);
}

int32_t LoginSvc::EndUpdateDakToken(int32_t requestId, int32_t* result, TejQzAccessToken* token,
                                    TejQzIdToken* idToken) {
  return EndGetDakToken(requestId, result, token, idToken);
}

int32_t LoginSvc::EndGetTicket(int32_t requestId, int32_t sizeOnly, uint32_t bufSize, int32_t* result, char* ticket,
                               uint32_t* size) {
  TejQzManagerCoreResultType type = 0;
  int32_t ret = tejQzManagerCoreRequestGetResultType(requestId, &type);
  const uint32_t capacity = sizeOnly != 0 ? 0 : bufSize;
  char* buffer = sizeOnly != 0 ? nullptr : ticket;
  if (ret < 0) {
    if (result != nullptr) *result = ret;
  } else if (type == TEJ_QZ_MGR_RESULT_UPDATE_ACCESS_TOKEN_AND_TICKET) {
    ret = tejQzManagerCoreUpdateAccessTokenAndTicketGetResult(requestId, result, nullptr, nullptr, nullptr, nullptr,
                                                              nullptr, capacity, size, buffer);
  } else if (type == TEJ_QZ_MGR_RESULT_UPDATE_TICKET) {
    ret = tejQzManagerCoreUpdateTicketGetResult(requestId, result, capacity, size, buffer);
  } else if (result != nullptr) {
    *result = TEJ_QZ_MGR_ERROR_UNSUPPORTED;
  }
  if (ret < 0 && result != nullptr) *result = ret;
  notifyEvents();
  return 0;
}

int32_t LoginSvc::EndValidateQrCodeSession(int32_t requestId, int32_t* result) {
  return Collected(_tejQzManagerRequestGetResultCode(requestId, result), result, false);
}

int32_t LoginSvc::EndRevalidatePassword(int32_t requestId, int32_t* result) {
  return EndValidateQrCodeSession(requestId, result);
}

int32_t LoginSvc::EndGetAuthorizationCode(int32_t requestId, int32_t* result, TejQzAuthorizationCode* code) {
  TejQzAuthorizationCode scratch{};
  const int32_t ret = tejQzManagerCoreGetAuthorizationCodeGetResult(requestId, result, &scratch);
  if (ret >= 0 && code != nullptr && result != nullptr && *result >= 0) *code = scratch;
  std::memset(&scratch, 0, sizeof(scratch));
  return Collected(ret, result, false);
}

int32_t LoginSvc::EndGetAuthorizationCodeRedirect(int32_t requestId, int32_t* result, uint32_t bufSize, char* buf) {
  return Collected(tejQzManagerCoreGetAuthorizationCodeRedirectGetResult(requestId, result, bufSize, buf), result,
                   false);
}

int32_t LoginSvc::EndGetWebAppToken(int32_t requestId, int32_t* result, TejQzAccessToken* token,
                                    TejQzIdToken* idToken) {
  return Collected(tejQzManagerCoreGetAppAccessTokenGetResult(requestId, result, token, idToken), result, true);
}

int32_t LoginSvc::EndPfAuth(int32_t requestId, int32_t* result) {
  return Collected(tejQzManagerCorePfAuthGetResult(requestId, result), result, true);
}

int32_t LoginSvc::EndGetVariableAccountInfo(int32_t requestId, int32_t* result, TejQzVariableAccountInfo* info) {
  TejQzFixedAccountInfo fixed{};
  TejQzParentalControlInfo parental{};
  return Collected(tejQzManagerCoreUpdateAccessTokenResult(requestId, result, nullptr, nullptr, &fixed, info,
                                                           &parental, nullptr, nullptr),
                   result, true);
}

int32_t LoginSvc::EndGetParentalControlInfo(int32_t requestId, int32_t* result, int8_t* age,
                                            TejQzParentalControlInfo* info) {
  TejQzFixedAccountInfo fixed{};
  TejQzVariableAccountInfo variable{};
  TejQzParentalControlInfo parental{};
  const int32_t ret = tejQzManagerCoreUpdateAccessTokenResult(requestId, result, nullptr, nullptr, &fixed, &variable,
                                                              &parental, nullptr, nullptr);
  if (ret >= 0 && result != nullptr && *result >= 0) {
    if (age != nullptr) *age = variable.age;
    if (info != nullptr) *info = parental;
  }
  return Collected(ret, result, true);
}

int32_t LoginSvc::EndGetGameTitleToken(int32_t requestId, int32_t* result, TejQzTitleToken* token) {
  return Collected(tejQzManagerCoreGetTitleTokenGetResult(requestId, result, token), result, true);
}

int32_t LoginSvc::EndCheckTitleSystemUpdate(int32_t requestId, int32_t* result, bool* required,
                                            TejQzManagerSystemUpdateLevel* level) {
  return Collected(tejQzManagerCoreCheckSystemUpdateGetResult(requestId, result, required, level), result, true);
}

int32_t LoginSvc::EndCheckTitlePatch(int32_t requestId, int32_t* result, bool* flag1, bool* flag2) {
  return Collected(tejQzManagerCoreCheckTitlePatchGetResult(requestId, result, flag1, flag2), result, true);
}

}  // namespace TejQzManager
