// The manager's request record, the request table's lookups, and the operations other
// parts use on a request by id while it runs: sign-in payloads, in-flight handles,
// abort and cancel.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/auth_core.h"
#include "qz_manager/records.h"

namespace tej::qz {
class Mutex;
}
// Forward declarations are enough because the record below holds only pointers to these types;
// code that follows the pointers has to include their definitions.
struct UpsrvUpdateChecker;
class TejQzManagerCoreResult;
struct TejQzAuthTokenRequest;

extern "C" {

// Result type word of the sign-in request's result object.
inline constexpr int32_t TEJ_QZ_MANAGER_RESULT_TYPE_LOGIN_REQUEST = 17;

// One record serves a request from creation to deletion. The counter and the deleted mark are
// separate, so a request can be marked deleted while a running operation still holds it. Other
// parts name a request by id and go through the functions below, not through a stored pointer.
struct TejQzManagerRequest {
  int32_t refCount;
  int32_t deleted;
  // Abort and cancel are kept apart because callers can query them separately.
  int32_t aborted;
  int32_t cancelled;
  int32_t used;
  int32_t localUserId;  // -1 when none
  int32_t requestId;
  int32_t loginRequest;
  int32_t returnCache;
  void* session;
  int32_t httpCtxId;
  int32_t httpTemplateId;
  int32_t resolveRetry;
  uint32_t resolveTimeout;
  uint32_t connectTimeout;
  uint32_t sendTimeout;
  uint32_t recvTimeout;
  int32_t communityBasicId;
  // From here to httpRequestId the record keeps the handles of work in flight, which lets an abort
  // from another thread reach the operation that is blocking.
  TejQzAuthCoreRequest* authCoreRequest;
  TejQzAuthTokenRequest* tokenRequest;
  UpsrvUpdateChecker* updateChecker;
  int32_t httpConnectionId;
  int32_t httpRequestId;
  tej::qz::Mutex* mutex;
  int32_t resultCode;
  TejQzManagerCoreResult* result;
  TejQzManagerRequest* next;
  TejQzManagerRequest* prev;
};

// The request table (owned by the core layer).
int32_t _tejQzManagerGetRequest(int32_t requestId, TejQzManagerRequest** out);
// Gives back a reference taken on the record; the pointer must not be used afterwards.
void _tejQzManagerDecrementRequestRef(TejQzManagerRequest* request);

// Payloads of sign-in requests and in-flight handles.
int32_t _tejQzManagerRequestSetUpdateServiceHandler(int32_t requestId, UpsrvUpdateChecker* handler);
// Has to run before the update checker is destroyed, otherwise a later abort would reach a dead
// handle.
int32_t _tejQzManagerRequestClearUpdateServiceHandler(int32_t requestId);
int32_t _tejQzManagerRequestSetHttpRequestId(int32_t requestId, int32_t connId, int32_t reqId);
// Pairs with the setter above once the HTTP request has ended.
int32_t _tejQzManagerRequestClearHttpRequestId(int32_t requestId);
int32_t _tejQzManagerRequestIsLoginRequest(int32_t requestId);
int32_t _tejQzManagerRequestSetSsoToken(int32_t requestId, const TejQzSsoToken* token);
int32_t _tejQzManagerRequestGetSsoToken(int32_t requestId, TejQzSsoToken* out);
int32_t _tejQzManagerRequestSetAccountInfo(int32_t requestId, const TejQzFixedAccountInfo* fixed,
                                           const TejQzVariableAccountInfo* variable,
                                           const TejQzParentalControlInfo* parental);
int32_t _tejQzManagerRequestGetAccountInfo(int32_t requestId, TejQzFixedAccountInfo* fixed,
                                           TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental);
int32_t _tejQzManagerRequestSetAccessToken(int32_t requestId, const TejQzAccessToken* token,
                                           const TejQzIdToken* idToken);
int32_t _tejQzManagerRequestGetAccessToken(int32_t requestId, TejQzAccessToken* token, TejQzIdToken* idToken);
int32_t _tejQzManagerRequestSetAuthCode(int32_t requestId, const TejQzAuthorizationCode* code);
int32_t _tejQzManagerRequestGetAuthCode(int32_t requestId, TejQzAuthorizationCode* out);
int32_t _tejQzManagerRequestSetEmail(int32_t requestId, const TejQzLoginId* email);
int32_t _tejQzManagerRequestGetEmail(int32_t requestId, TejQzLoginId* out);
int32_t _tejQzManagerRequestGetAccountId(int32_t requestId, uint64_t* out);

// Abort and cancel.
int32_t _tejQzManagerRequestAbort(int32_t requestId);
int32_t _tejQzManagerRequestCancel(int32_t requestId);
// The flag arrives through out and the return value is the status, so check the status before
// reading the flag.
int32_t _tejQzManagerRequestIsAborted(int32_t requestId, int32_t* out);
int32_t _tejQzManagerRequestIsCanceled(int32_t requestId, int32_t* out);
int32_t _tejQzManagerRequestCheckAbortAndCanceled(int32_t requestId);
// Takes the result first and the id second, unlike its neighbours; both are int32_t, so swapped
// arguments still compile.
int32_t _tejQzManagerRequestReturnAbortOrCancel(int32_t result, int32_t requestId);

}  // extern "C"
