// Internal pieces of the C layer's network operations: the system OAuth clients, the
// server error copies and the inner steps every operation is assembled from. Each step
// registers its sub-request in the request record (so abort reaches it), checks the
// abort and cancel flags right after, and ends with the abort code when the request was
// aborted or cancelled meanwhile.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/auth_core.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qzext/thread.h"

// Key store entries of the two system clients: ids and secrets, text of 1 to 128 bytes.
inline constexpr const char* TEJ_QZ_MGR_KEY_DAK_CLIENT_ID = "qz.client.dak.id";
inline constexpr const char* TEJ_QZ_MGR_KEY_DAK_CLIENT_SECRET = "qz.client.dak.secret";
inline constexpr const char* TEJ_QZ_MGR_KEY_OXA_CLIENT_ID = "qz.client.oxa.id";
inline constexpr const char* TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_PRODUCTION = "qz.client.oxa.secret.production";
inline constexpr const char* TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_DEVELOPMENT = "qz.client.oxa.secret.development";

inline constexpr const char* TEJ_QZ_MGR_SYSTEM_REDIRECT_URI = "tavel://local/dak";
inline constexpr size_t TEJ_QZ_MGR_SCOPE_LIST_SIZE = 1025;
inline constexpr size_t TEJ_QZ_MGR_WORK_BUFFER_SIZE = 6144;

// Fills the shell client (auxiliary false) or the auxiliary client, its secret chosen by
// the environment's group.
int32_t setDakClientIdForSystem(TejQzClientId* clientId, TejQzClientSecret* secret, bool auxiliary);
// The shell client's id from the key store, into a zeroed record.
int32_t getShellClientId(TejQzClientId* clientId);
// The secret of a client id the manager owns: only the shell client is known.
int32_t searchClientSecret(const TejQzClientId* clientId, TejQzClientSecret* secret);

void copyAuthCoreServerError(const TejQzAuthCoreServerError* from, TejQzManagerServerError* to);
void copyAuthTokenServerError(const TejQzAuthTokenServerError* from, TejQzManagerServerError* to);

// Configurations of the sub-requests, from the manager's allocator and the request's
// HTTP ids.
int32_t makeAuthCoreConfig(TejQzManagerRequest* request, TejQzAuthCoreConfig* out);
int32_t makeAuthTokenConfig(TejQzManagerRequest* request, TejQzAuthTokenConfig* out);

int32_t _getAuthorizationCode(TejQzManagerRequest* request, const TejQzAuthCoreConfig* config,
                              const TejQzSsoToken* ssoToken, const TejQzClientId* clientId, const char* redirectUri,
                              const char* scope, TejQzAuthorizationCode* code, TejQzManagerServerError* serverError,
                              void* consoleToken, size_t consoleTokenLength, bool checkUpdate);
int32_t _getToken(TejQzManagerRequest* request, const TejQzAuthTokenConfig* config, const TejQzClientId* clientId,
                  const TejQzClientSecret* secret, const TejQzAuthorizationCode* code, const char* redirectUri,
                  TejQzAccessToken* accessToken, TejQzIdToken* idToken, TejQzManagerServerError* serverError,
                  bool* refreshTokenSet, TejQzAccessToken* refreshToken);
// The refresh grant; a refresh token the server rotates is handed back through the last
// two outputs (optional).
int32_t _getTokenByRefreshToken(TejQzManagerRequest* request, const TejQzAuthTokenConfig* config,
                                const TejQzClientId* clientId, const TejQzClientSecret* secret,
                                const TejQzAccessToken* refreshToken, const char* scope,
                                TejQzAccessToken* accessToken, TejQzIdToken* idToken,
                                TejQzManagerServerError* serverError, bool* rotatedSet, TejQzAccessToken* rotated);
int32_t _getUserInfo(TejQzManagerRequest* request, const TejQzAuthCoreConfig* config,
                     const TejQzAccessToken* accessToken, const TejQzIdToken* idToken, TejQzFixedAccountInfo* fixed,
                     TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental,
                     TejQzManagerServerError* serverError);
int32_t _getTicket(TejQzManagerRequest* request, const TejQzAuthCoreConfig* config,
                   const TejQzAccessToken* accessToken, uint32_t* ticketLength, uint8_t* ticket,
                   TejQzManagerServerError* serverError);
int32_t _getRefreshToken(TejQzManagerRequest* request, const TejQzAuthCoreConfig* coreConfig,
                         const TejQzAuthTokenConfig* tokenConfig, const TejQzSsoToken* ssoToken,
                         TejQzAccessToken* refreshToken, TejQzManagerServerError* serverError, void* consoleToken,
                         size_t consoleTokenLength);

// A sub-request of the request: begin creates it (an authorization-client request also
// gets the request's time-outs), registers it in the record and checks the abort and
// cancel flags; *out is null unless it was registered. end clears the record's field,
// destroys the sub-request and turns ret into the abort code when the request was
// aborted or cancelled.
int32_t beginAuthCoreRequest(TejQzManagerRequest* request, const TejQzAuthCoreConfig* config,
                             TejQzAuthCoreRequest** out);
int32_t endAuthCoreRequest(TejQzManagerRequest* request, TejQzAuthCoreRequest* handle, int32_t ret);
int32_t beginAuthTokenRequest(TejQzManagerRequest* request, const TejQzAuthTokenConfig* config,
                              TejQzAuthTokenRequest** out);
int32_t endAuthTokenRequest(TejQzManagerRequest* request, TejQzAuthTokenRequest* handle, int32_t ret);

// One authorization-client call on its own sub-request; its server error is copied out.
template <typename Call>
int32_t withAuthCoreRequest(TejQzManagerRequest* request, const TejQzAuthCoreConfig* config,
                            TejQzManagerServerError* serverError, Call call) {
  TejQzAuthCoreRequest* handle = nullptr;
  int32_t ret = beginAuthCoreRequest(request, config, &handle);
  if (ret >= 0) {
    TejQzAuthCoreServerError error{};
    ret = call(handle, &error);
    copyAuthCoreServerError(&error, serverError);
  }
  return endAuthCoreRequest(request, handle, ret);
}

// One token-client grant on its own sub-request; its server error is copied out.
template <typename Call>
int32_t withAuthTokenRequest(TejQzManagerRequest* request, const TejQzAuthTokenConfig* config,
                             TejQzManagerServerError* serverError, Call call) {
  TejQzAuthTokenRequest* handle = nullptr;
  int32_t ret = beginAuthTokenRequest(request, config, &handle);
  if (ret >= 0) {
    TejQzAuthTokenServerError error{};
    ret = call(handle, &error);
    copyAuthTokenServerError(&error, serverError);
  }
  return endAuthTokenRequest(request, handle, ret);
}

bool tejQzManagerCoreIsInit();

// The common frame of an operation that attaches its result at the end: refuses a used
// request, marks it used, runs the steps on the still private result, stores the code
// (attaching the result) and hands back the code, turned into the abort code when the
// request was aborted or cancelled meanwhile.
template <typename Steps>
int32_t runOperation(int32_t requestId, bool argsOk, TejQzManagerCoreResultType type, Steps steps) {
  if (!tejQzManagerCoreIsInit()) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  if (requestId == 0 || !argsOk) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  TejQzManagerCoreResult* result = TejQzManagerCoreResult::Create(type);
  if (result == nullptr) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  TejQzManagerRequest* r = nullptr;
  int32_t ret = _tejQzManagerGetRequest(requestId, &r);
  if (ret < 0) {
    delete result;
    return ret;
  }
  r->mutex->Lock();
  bool used = r->used != 0;
  r->used = 1;
  r->mutex->Unlock();
  if (used) {
    delete result;
    _tejQzManagerDecrementRequestRef(r);
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  int32_t code = steps(*r, *result);
  if (code == TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT) {
    // Refused arguments: the code is stored, the result is not kept.
    delete result;
    _tejQzManagerRequestSetResultCode(requestId, code);
  } else if (_tejQzManagerRequestSetResult(requestId, code, result) < 0) {
    delete result;
    _tejQzManagerRequestSetResultCode(requestId, code);
  }
  code = _tejQzManagerRequestReturnAbortOrCancel(code, requestId);
  _tejQzManagerDecrementRequestRef(r);
  return code;
}
