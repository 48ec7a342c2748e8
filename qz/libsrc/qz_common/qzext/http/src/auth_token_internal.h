// Internals of the token client shared by the request objects, the grant calls, the
// reply reader and its fuzz target.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qzext/http/auth_token.h"
#include "qzext/thread.h"

extern "C" {

struct TejQzAuthTokenRequest {
  int32_t refCount;
  int32_t destroyed;
  int32_t aborted;
  int32_t canceled;
  int32_t busy;
  int32_t httpCtxId;
  int32_t httpTmplId;
  int32_t httpConnId;
  int32_t httpReqId;
  tej::qz::Mutex* mutex;
  TejQzAllocator allocator;
};

// Reply keys seen.
enum : uint32_t {
  TEJ_QZ_AUTH_TOKEN_SEEN_EXPIRES_IN = 1u << 0,
  TEJ_QZ_AUTH_TOKEN_SEEN_TOKEN_TYPE = 1u << 1,
  TEJ_QZ_AUTH_TOKEN_SEEN_ID_TOKEN = 1u << 2,
  TEJ_QZ_AUTH_TOKEN_SEEN_ACCESS_TOKEN = 1u << 3,
  TEJ_QZ_AUTH_TOKEN_SEEN_SCOPE = 1u << 4,
  TEJ_QZ_AUTH_TOKEN_SEEN_REFRESH_TOKEN = 1u << 5,
};

// One grant's reply as it is read. Destinations may be null.
struct TejQzAuthTokenGetTokenResponse {
  uint32_t seen;
  TejQzAuthTokenServerError serverError;
  TejQzAccessToken* accessToken;
  TejQzIdToken* idToken;
  bool* refreshSet;
  TejQzAccessToken* refreshToken;
  // The first failure met while taking a key (a clock failure, a token longer than its
  // record, a number that is none): the rest of the reply is still read so that what
  // the server handed over is kept, and this failure is the grant's result.
  int32_t keyFailure;
  int32_t rootClosed;  // the reply's object was closed
};

// The id token's claims as they are read. The destination may be null.
struct TejQzAuthTokenIdTokenResponse {
  uint32_t seen;       // bit 0: "env_iss_id"
  uint32_t* envIssId;  // the first field of the caller's TejQzIdTokenInfo
};

// Parses the decoded claims of an id token (length bytes of JSON) into response: 0 when
// "env_iss_id" was there, 0x80559b01 when not, or the JSON parser's failure.
int32_t tejQzAuthTokenIdTokenParse(const char* json, int32_t length, TejQzAuthTokenIdTokenResponse* response);

// Reads up to size body bytes: the count, 0 at the end, or a negative code.
typedef int32_t (*TejQzAuthTokenReadFunc)(void* arg, void* buf, size_t size);

// Reads and parses a reply body. request may be null (never aborted).
int32_t tejQzAuthTokenGetTokenParse(TejQzAuthTokenRequest* request, int32_t status, bool lengthUnknown,
                                    uint64_t contentLength, TejQzAuthTokenGetTokenResponse* response,
                                    TejQzAuthTokenReadFunc read, void* readArg);

// Request object internals.
int32_t _tejQzAuthTokenCreateRequest(const TejQzAuthTokenConfig* config, TejQzAuthTokenRequest** out);
// Aborts the object and marks it destroyed; its memory goes with the last reference.
int32_t _tejQzAuthTokenDestroyRequest(TejQzAuthTokenRequest* request);
int32_t _tejQzAuthTokenGetRequest(TejQzAuthTokenRequest* request, TejQzAuthTokenRequest** out);
void _tejQzAuthTokenDecrementRequestRef(TejQzAuthTokenRequest* request);
int32_t _tejQzAuthTokenRequestSetHttpRequestId(TejQzAuthTokenRequest* request, int32_t connId, int32_t reqId);
void _tejQzAuthTokenRequestClearHttpRequestId(TejQzAuthTokenRequest* request);
int32_t _tejQzAuthTokenRequestAbort(TejQzAuthTokenRequest* request);
int32_t _tejQzAuthTokenRequestCancel(TejQzAuthTokenRequest* request);
int32_t _tejQzAuthTokenRequestIsAborted(TejQzAuthTokenRequest* request, int* out);
int32_t _tejQzAuthTokenRequestIsCanceled(TejQzAuthTokenRequest* request, int* out);
int32_t _tejQzAuthTokenRequestCheckAbortAndCanceled(TejQzAuthTokenRequest* request);
int32_t _tejQzAuthTokenRequestReturnAbortOrCancel(int32_t result, TejQzAuthTokenRequest* request);

}  // extern "C"

// Log line prefix of the token client.
#define TEJ_QZ_AUTH_TOKEN_LOG(fmt, ...) printf("[%s\t] %s() " fmt, "QzAuthToken", __func__, ##__VA_ARGS__)
