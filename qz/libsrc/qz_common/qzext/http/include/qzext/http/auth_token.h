// The OAuth 2.0 token client: authorisation-code and refresh-token grants against the
// platform's authorisation server ("/2.0/oauth/token", one form-encoded POST each), the
// reply read piecewise into the caller's fixed-size records; request objects that
// another thread can abort while a grant blocks; the platform's server host names; id
// token claims; Base64 wrappers; the access-token length check; native error mapping.
//
// No token, code, client secret or password is ever written to a log line.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/rtc.h"
#include "qzext/qz_platform.h"

extern "C" {

// The 64-bit members of these records sit at 8-byte boundaries, as on the console,
// whatever the ABI (32-bit x86 would place them at 4).
struct TejQzAccessToken {
  char token[256];  // at most 255 characters, terminated
  alignas(8) TejRtcTick expiration;
};
struct TejQzIdToken {
  char token[1537];  // at most 1536 characters, terminated
  alignas(8) TejRtcTick expiration;
};
struct TejQzClientId {
  char id[129];  // at most 128 characters, terminated
  char padding[7];
};
struct TejQzClientSecret {
  char secret[129];  // at most 128 characters, terminated
};
struct TejQzAuthorizationCode {
  char code[129];  // at most 128 characters, terminated
  char padding[7];
};
struct TejQzIdTokenInfo {
  uint32_t envIssId;
};
static_assert(sizeof(TejQzClientId) == 136 && sizeof(TejQzClientSecret) == 129 && sizeof(TejQzAuthorizationCode) == 136);
static_assert(sizeof(TejQzAccessToken) == 264 && offsetof(TejQzAccessToken, expiration) == 256);
static_assert(sizeof(TejQzIdToken) == 1552 && offsetof(TejQzIdToken, expiration) == 1544);

struct TejQzAuthTokenConfig {
  TejQzAllocator allocator;  // malloc and free must be set
  int32_t httpCtxId;         // kept, not used
  int32_t httpTmplId;        // template every token connection is created on
};

// The error part of a reply, copied out to the caller after a sent request.
struct TejQzAuthTokenServerError {
  int32_t hasError;         // status outside 200-207, or "error_code"/"error" present
  int32_t httpStatus;
  int32_t hasErrorCode;     // "error_code", "error" or "error_description" present
  int32_t errorCode;        // from "error_code"
  char errorText[65];       // left empty
  char description[257];    // "error_description" or "description", at most 256 characters
};

struct TejQzAuthTokenRequest;

int32_t tejQzAuthTokenCreateRequest(const TejQzAuthTokenConfig* config, TejQzAuthTokenRequest** out);
int32_t tejQzAuthTokenDestroyRequest(TejQzAuthTokenRequest* request);
// Safe from any thread while a grant blocks.
int32_t tejQzAuthTokenAbortRequest(TejQzAuthTokenRequest* request);

// Authorisation-code grant. A refresh token in the reply sets *refreshSet and fills
// refresh; every output may be null.
int32_t tejQzAuthTokenGetAuthToken(TejQzAuthTokenRequest* request, const TejQzClientId* clientId,
                                   const TejQzClientSecret* clientSecret, const TejQzAuthorizationCode* code,
                                   const char* redirectUri, TejQzAccessToken* accessToken, TejQzIdToken* idToken,
                                   bool* refreshSet, TejQzAccessToken* refreshToken,
                                   TejQzAuthTokenServerError* serverError);
// Refresh-token grant. A rotated refresh token in the reply sets *refreshSet and fills
// refresh, also when the grant fails after it arrived.
int32_t tejQzAuthTokenGetAuthTokenByRefreshToken(TejQzAuthTokenRequest* request, const TejQzClientId* clientId,
                                                 const TejQzClientSecret* clientSecret,
                                                 const TejQzAccessToken* refreshToken, const char* scope,
                                                 TejQzAccessToken* accessToken, TejQzIdToken* idToken,
                                                 TejQzAuthTokenServerError* serverError, bool* refreshSet,
                                                 TejQzAccessToken* refresh);

// Server host names ("<prefix>.<env>.<domain>", prefix and domain from the key store:
// "qz.host.auth" and "qz.host.ticket", and "qz.platform_domain"). The first two return
// the name's length.
int32_t tejQzAuthTokenGetFqdn(char* buf, size_t size);
int32_t tejQzAuthTokenGetTicketFqdn(char* buf, size_t size);
int32_t tejQzAuthTokenGetRcDakUserInfoFqdn(char* buf, size_t size);
int32_t tejQzAuthTokenIsRcDakUserInfo();
int32_t tejQzAuthTokenUtilIsRcDakUserInfo();

// Certificate checks stay on in every environment: reads the environment and returns
// its result, never clears an HTTPS option.
int32_t tejQzAuthTokenDisableSslCertIfNecessary(int32_t httpId);
int32_t tejQzAuthTokenUtilDisableSslCertIfNecessary(int32_t httpId);

int32_t tejQzAuthTokenGetNativeError(int32_t status, int32_t errorCodePresent, int32_t errorCode);
int32_t tejQzAuthTokenUtilGetNativeError(int32_t status, int32_t errorCodePresent, int32_t errorCode);

int32_t tejQzAuthTokenParseIdToken(const char* idToken, TejQzIdTokenInfo* info);
int32_t tejQzAuthTokenCheckAccessToken(const char* token);

size_t tejQzAuthTokenBase64EncodedSize(size_t n);
size_t tejQzAuthTokenBase64Encode(const uint8_t* in, size_t n, char* out, size_t outSize);
size_t tejQzAuthTokenBase64UrlEncode(const uint8_t* in, size_t n, char* out, size_t outSize);
int32_t tejQzAuthTokenBase64UrlDecodedSize(const char* in, size_t n);
int32_t tejQzAuthTokenBase64UrlDecode(const char* in, size_t n, uint8_t* out, size_t outSize, size_t* outLen);

}  // extern "C"
