// The authorization client: a flat client for the network platform's authorization,
// user-information and ticket servers. One request object carries exactly one operation;
// any thread may abort it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qz_manager/records.h"
#include "qzext/qz_platform.h"

extern "C" {

struct TejQzAuthCoreConfig {
  TejQzAllocator allocator;  // malloc and free required
  // Opaque to the client: changing it has no effect on how an operation runs.
  uint32_t value;            // copied into the request, not used by the client
  int32_t templateId;        // HTTP template every connection is created on
};

struct TejQzAuthCoreRequest;  // opaque

// Filled from every reply that was read.
struct TejQzAuthCoreServerError {
  int32_t failed;
  int32_t statusCode;
  int32_t hasServerCode;
  int32_t serverCode;
  char messageKey[65];
  char description[257];
  // The four integers take 16 bytes and the texts 65 + 257, which makes 338; these two bytes bring
  // the size to 340, a multiple of four, so the compiler adds no hidden tail padding.
  uint8_t padding[2];
};
// Stops the build if a field change alters the record's size.
static_assert(sizeof(TejQzAuthCoreServerError) == 340);

// The new request is delivered through out, leaving the return value free for a status code.
int32_t tejQzAuthCoreCreateRequest(const TejQzAuthCoreConfig* config, TejQzAuthCoreRequest** out);
int32_t tejQzAuthCoreDestroyRequest(TejQzAuthCoreRequest* request);
int32_t tejQzAuthCoreAbortRequest(TejQzAuthCoreRequest* request);
// The parameters stand in the same order as in the manager's own timeout functions, so values can
// be passed along unchanged. The four timeouts share one type, so a swapped pair still compiles.
int32_t tejQzAuthCoreSetTimeout(TejQzAuthCoreRequest* request, int32_t resolveRetry, uint32_t resolveTimeout,
                                uint32_t connectTimeout, uint32_t sendTimeout, uint32_t recvTimeout);

// Internal request operations (reference counting, abort and cancel flags, HTTP ids).
TejQzAuthCoreRequest* _tejQzAuthCoreGetRequest(TejQzAuthCoreRequest* request);
// Counterpart of _tejQzAuthCoreGetRequest: a reference taken there is given back here.
int32_t _tejQzAuthCoreDecrementRequestRef(TejQzAuthCoreRequest* request);
int32_t _tejQzAuthCoreRequestAbort(TejQzAuthCoreRequest* request);
int32_t _tejQzAuthCoreRequestCancel(TejQzAuthCoreRequest* request);
// The flag arrives through out, apart from the return value, so test *out and not the result of
// the call. The cancel query below works the same way.
int32_t _tejQzAuthCoreRequestIsAborted(TejQzAuthCoreRequest* request, int32_t* out);
int32_t _tejQzAuthCoreRequestIsCanceled(TejQzAuthCoreRequest* request, int32_t* out);
// Both ids have the same type, connection first and request second. The clearing call takes no id,
// so it applies to the pair as a whole.
int32_t _tejQzAuthCoreRequestSetHttpRequestId(TejQzAuthCoreRequest* request, int32_t connId, int32_t reqId);
int32_t _tejQzAuthCoreRequestClearHttpRequestId(TejQzAuthCoreRequest* request);
int32_t _tejQzAuthCoreRequestCheckAbortAndCanceled(TejQzAuthCoreRequest* request);
// Here the operation's result comes first and the request second, unlike the other request
// functions.
int32_t _tejQzAuthCoreRequestReturnAbortOrCancel(int32_t result, TejQzAuthCoreRequest* request);

// Network operations.
int32_t tejQzAuthCoreAuthenticate(TejQzAuthCoreRequest* request, const TejQzClientId* clientId,
                                  const TejQzClientSecret* clientSecret, const TejQzLoginId* loginId,
                                  const TejQzPassword* password, TejQzSsoToken* ssoToken,
                                  TejQzAuthCoreServerError* serverError);
// ssoToken is not const, unlike in the calls that merely use a token: the caller's record is open
// to being rewritten, so keep a copy if the old token is still needed.
int32_t tejQzAuthCoreRefreshSsoToken(TejQzAuthCoreRequest* request, TejQzSsoToken* ssoToken,
                                     const TejQzClientId* clientId, const TejQzClientSecret* clientSecret,
                                     TejQzAuthCoreServerError* serverError);
// The console token has an explicit length and may therefore hold arbitrary bytes, while
// redirectUri and scope come without one and must be terminated strings.
int32_t tejQzAuthCoreAuthorize(TejQzAuthCoreRequest* request, const TejQzSsoToken* ssoToken,
                               const TejQzClientId* clientId, const char* redirectUri, const char* scope,
                               const void* consoleToken, size_t consoleTokenLength, TejQzAuthorizationCode* code,
                               TejQzAuthCoreServerError* serverError);
// Note that the buffer's size stands before the buffer, and that two size_t values follow each
// other: the console token's length and then locationSize.
int32_t tejQzAuthCoreAuthorizeRedirect(TejQzAuthCoreRequest* request, const TejQzSsoToken* ssoToken,
                                       const TejQzClientId* clientId, const char* redirectUri, const char* scope,
                                       const char* state, const void* consoleToken, size_t consoleTokenLength,
                                       size_t locationSize, char* location, TejQzAuthCoreServerError* serverError);
int32_t tejQzAuthCoreUserInfo(TejQzAuthCoreRequest* request, const char* accessToken, const TejQzIdToken* idToken,
                              TejQzFixedAccountInfo* fixed, TejQzVariableAccountInfo* variable,
                              TejQzParentalControlInfo* parental, TejQzAuthCoreServerError* serverError);
// capacity is the room in ticket and ticketLength receives the size used. A ticket is binary data,
// so its end cannot be found by looking for a zero byte.
int32_t tejQzAuthCoreGetTicket(TejQzAuthCoreRequest* request, const char* accessToken, size_t capacity,
                               size_t* ticketLength, uint8_t* ticket, TejQzAuthCoreServerError* serverError);

// Parsers of text the login service already holds.
int32_t tejQzAuthCoreParseJsonUserInfo(const char* json, size_t maxLength, TejQzFixedAccountInfo* fixed,
                                       TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental);
// Like the JSON parser above it takes no request, so abort and timeouts do not apply.
int32_t tejQzAuthCoreParseSsoCookie(const char* cookie, size_t maxLength, TejQzSsoToken* out);

}  // extern "C"
