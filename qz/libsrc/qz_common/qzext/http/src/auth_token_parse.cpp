// The token reply reader, the id token's claims, the native error mapping and the
// access-token length check.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "auth_token_internal.h"
#include "qzext/ids.h"
#include "qzext/json_parse.h"

namespace {

// Upper limit of one read, and the size of the stack buffer that tejQzAuthTokenGetTokenParse feeds
// to the JSON parser piece by piece.
constexpr size_t kReadSize = 512;
// Longer than any key compared here ("error_description" has 17 characters), so the bounded
// comparison reaches the terminator and matches whole names: "error" does not match "error_code".
constexpr size_t kNameCompare = 32;

const JsonDefElm authTokenRoot[] = {{JSON_DEF_KIND_MEMBER, nullptr, 1}, {0, nullptr, 0}};
// Keys a token or error reply may hold, closed by a zero entry. parsecbAuthToken has a branch for
// each one, so a new key needs a change in both places.
const JsonDefElm authTokenMembers[] = {
    {JSON_DEF_KIND_MEMBER, "access_token", 0},  {JSON_DEF_KIND_MEMBER, "token_type", 0},
    {JSON_DEF_KIND_MEMBER, "refresh_token", 0}, {JSON_DEF_KIND_MEMBER, "expires_in", 0},
    {JSON_DEF_KIND_MEMBER, "scope", 0},         {JSON_DEF_KIND_MEMBER, "id_token", 0},
    {JSON_DEF_KIND_MEMBER, "error_code", 0},    {JSON_DEF_KIND_MEMBER, "error", 0},
    {JSON_DEF_KIND_MEMBER, "error_description", 0}, {JSON_DEF_KIND_MEMBER, "description", 0},
    {0, nullptr, 0}};
const JsonDefElm* const authTokenLevels[] = {authTokenRoot, authTokenMembers};
const JsonDef authTokenJsonDef = {authTokenLevels, 2};

// Claims declared for the id token. Only "env_iss_id" is acted on by parsecbIdToken.
const JsonDefElm idTokenMembers[] = {
    {JSON_DEF_KIND_MEMBER, "auth_time", 0}, {JSON_DEF_KIND_MEMBER, "iat", 0},
    {JSON_DEF_KIND_MEMBER, "exp", 0},       {JSON_DEF_KIND_MEMBER, "iss", 0},
    {JSON_DEF_KIND_MEMBER, "env_iss_id", 0}, {JSON_DEF_KIND_MEMBER, "user_id", 0},
    {JSON_DEF_KIND_MEMBER, "aud", 0},       {JSON_DEF_KIND_MEMBER, "acr", 0},
    {JSON_DEF_KIND_MEMBER, "acct_id", 0},   {JSON_DEF_KIND_MEMBER, "ctry_code", 0},
    {JSON_DEF_KIND_MEMBER, "lang", 0},      {JSON_DEF_KIND_MEMBER, "comm_domain", 0},
    {JSON_DEF_KIND_MEMBER, "online_id", 0}, {JSON_DEF_KIND_MEMBER, "dob", 0},
    {JSON_DEF_KIND_MEMBER, "age", 0},       {0, nullptr, 0}};
// The outer level is the same single-object table the token reply uses; only the member level
// differs.
const JsonDefElm* const idTokenLevels[] = {authTokenRoot, idTokenMembers};
const JsonDef idTokenJsonDef = {idTokenLevels, 2};

// Copies a token text into its record; a text longer than the record is refused
// (a cut token would be sent back to the server as if it were whole).
int32_t copyToken(char* dst, size_t size, const char* text) {
  // A record of size bytes holds size - 1 characters. The check comes before the clearing, so a
  // refused token leaves the old content in place, and the clearing removes the tail of a longer
  // earlier token.
  const size_t n = strlen(text);
  if (n + 1 > size) return TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG;
  memset(dst, 0, size);
  memcpy(dst, text, n);
  return 0;
}

// Later failures do not replace the first one, and success codes are ignored, so callers can pass
// each result straight in.
void keepFailure(TejQzAuthTokenGetTokenResponse* r, int32_t ret) {
  if (ret < 0 && r->keyFailure == 0) r->keyFailure = ret;
}

// Turns the lifetime in seconds into an absolute time on the network clock: "3600" becomes one
// hour from now. The id token and the access token get the same expiry, and both are written only
// after every step has succeeded.
int32_t takeExpiry(TejQzAuthTokenGetTokenResponse* r, const char* text) {
  uint32_t seconds = 0;
  int consumed = 0;
  int32_t ret = tejQzStrToUInt32(text, &seconds, 10, &consumed);
  // The whole text must be a number: "3600x" stops at consumed = 4 with 'x' left over and is
  // refused. The sign is tested separately so that a negative lifetime cannot pass as an unsigned
  // value.
  if (ret < 0 || text[0] == '-' || text[consumed] != '\0') return TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY;
  TejRtcTick now = 0, expiry = 0;
  if ((ret = tejRtcGetCurrentNetworkTick(&now)) < 0) return ret;
  if ((ret = tejRtcTickAddSeconds(&expiry, &now, seconds)) < 0) return ret;
  if (r->idToken != nullptr) r->idToken->expiration = expiry;
  if (r->accessToken != nullptr) r->accessToken->expiration = expiry;
  r->seen |= TEJ_QZ_AUTH_TOKEN_SEEN_EXPIRES_IN;
  return 0;
}

// Called by the JSON parser for each event. It returns 0 even when a key could not be taken,
// because a nonzero return could stop the parse; failures go to keyFailure and are looked at after
// the body has been read.
int parsecbAuthToken(JsonParseInfo*, int event, unsigned depth, unsigned, const char* name, const JsonValueElm* value,
                     int, void* user) {
  auto* r = static_cast<TejQzAuthTokenGetTokenResponse*>(user);
  if (event == JSON_EVENT_END_OBJECT && depth == 0) r->rootClosed = 1;
  // Only values directly inside the outer object count, so a key of the same name in a nested
  // object is ignored.
  if (event != JSON_EVENT_VALUE || depth != 1 || name == nullptr || value == nullptr) return 0;
  const char* text = value->text;
  auto is = [name](const char* key) { return strncmp(name, key, kNameCompare) == 0; };
  if (is("expires_in")) {
    keepFailure(r, takeExpiry(r, text));
  } else if (is("token_type")) {
    r->seen |= TEJ_QZ_AUTH_TOKEN_SEEN_TOKEN_TYPE;
  } else if (is("id_token")) {
    if (r->idToken != nullptr) keepFailure(r, copyToken(r->idToken->token, sizeof r->idToken->token, text));
    r->seen |= TEJ_QZ_AUTH_TOKEN_SEEN_ID_TOKEN;
  } else if (is("access_token")) {
    if (r->accessToken != nullptr) {
      keepFailure(r, copyToken(r->accessToken->token, sizeof r->accessToken->token, text));
    }
    r->seen |= TEJ_QZ_AUTH_TOKEN_SEEN_ACCESS_TOKEN;
  } else if (is("refresh_token")) {
    if (r->refreshToken != nullptr) {
      const int32_t ret = copyToken(r->refreshToken->token, sizeof r->refreshToken->token, text);
      keepFailure(r, ret);
      // refreshSet tells the caller that a usable refresh token was stored, so a refused copy
      // leaves it alone. When there is no record to store into, it only reports that the server
      // sent one.
      if (ret == 0) {
        r->refreshToken->expiration = 0;
        if (r->refreshSet != nullptr) *r->refreshSet = true;
      }
    } else if (r->refreshSet != nullptr) {
      *r->refreshSet = true;
    }
    r->seen |= TEJ_QZ_AUTH_TOKEN_SEEN_REFRESH_TOKEN;
  } else if (is("scope")) {
    r->seen |= TEJ_QZ_AUTH_TOKEN_SEEN_SCOPE;
  } else if (is("error_code")) {
    int32_t code = -1;
    int consumed = 0;
    // Text that is not wholly a number becomes -1, which tejQzAuthTokenUtilGetNativeError treats
    // as no code and answers from the HTTP status instead.
    if (tejQzStrToInt32(text, &code, 10, &consumed) < 0 || text[consumed] != '\0') code = -1;
    r->serverError.errorCode = code;
    r->serverError.hasError = 1;
    r->serverError.hasErrorCode = 1;
  } else if (is("error")) {
    r->serverError.hasError = 1;
    r->serverError.hasErrorCode = 1;
  } else if (is("error_description") || is("description")) {
    // Descriptions are display text of an error reply: kept up to the record's size.
    if (is("error_description")) r->serverError.hasErrorCode = 1;
    // Clearing first and copying at most size - 1 bytes keeps the text terminated. If both
    // description keys come, the later one wins.
    memset(r->serverError.description, 0, sizeof r->serverError.description);
    memcpy(r->serverError.description, text, strnlen(text, sizeof r->serverError.description - 1));
  }
  return 0;
}

int parsecbIdToken(JsonParseInfo*, int event, unsigned depth, unsigned, const char* name, const JsonValueElm* value,
                   int, void* user) {
  if (event != JSON_EVENT_VALUE || depth != 1 || name == nullptr || value == nullptr) return 0;
  auto* r = static_cast<TejQzAuthTokenIdTokenResponse*>(user);
  // This name is matched without regard to case, unlike the reply keys above.
  if (strncasecmp(name, "env_iss_id", kNameCompare) == 0) {
    uint64_t v = 0;
    int consumed = 0;
    // A value that does not convert is stored as 0 but still marks the claim as seen, so the parse
    // succeeds.
    if (tejQzStrToUInt64(value->text, &v, 10, &consumed) < 0) v = 0;
    if (r->envIssId != nullptr) *r->envIssId = static_cast<uint32_t>(v);
    r->seen |= 1;
  }
  return 0;
}

}  // namespace

extern "C" {

// Reads the body in pieces, lets parsecbAuthToken fill the response, then picks one result in a
// fixed order: a short body, the server's error, a key failure, missing keys, a read failure, an
// unclosed object. The caller must set up the response beforehand, since only parts of it are
// written here.
int32_t tejQzAuthTokenGetTokenParse(TejQzAuthTokenRequest* request, int32_t status, bool lengthUnknown,
                                    uint64_t contentLength, TejQzAuthTokenGetTokenResponse* response,
                                    TejQzAuthTokenReadFunc read, void* readArg) {
  response->serverError.httpStatus = status;
  // A status outside 200 to 207 is an error even if the body names none.
  if (status < 200 || status > 207) response->serverError.hasError = 1;
  JsonParseInfo info;
  int32_t ret = tejQzJsonParseInit(&info, &authTokenJsonDef, parsecbAuthToken, response);
  if (ret < 0) return ret;
  // With a known length this counts down: 1200 bytes are read as 512, 512 and 176. With an unknown
  // length it stays at 512 and the loop runs until the read function returns 0 or a failure.
  uint64_t remaining = lengthUnknown ? kReadSize : contentLength;
  int32_t lastRead = 0;
  char buf[kReadSize];
  for (;;) {
    // Checked before every read, so an abort between two pieces ends the grant without waiting for
    // the rest.
    if (_tejQzAuthTokenRequestCheckAbortAndCanceled(request) < 0) return TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED;
    if (!lengthUnknown && remaining == 0) break;
    lastRead = read(readArg, buf, static_cast<size_t>(std::min<uint64_t>(remaining, kReadSize)));
    if (lastRead < 1) break;
    if ((ret = tejQzJsonParse(&info, buf, lastRead)) < 0) return ret;
    if (!lengthUnknown) remaining -= static_cast<uint64_t>(lastRead);
  }
  // A body of known length that ends early is refused before its keys are judged. A read failure
  // midway also ends here, not with its own code.
  if (!lengthUnknown && remaining != 0) return TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY;
  // Must come before the check for required keys: an error reply normally has no tokens and would
  // otherwise be reported as a malformed reply.
  if (response->serverError.hasError != 0) {
    return tejQzAuthTokenUtilGetNativeError(status, response->serverError.hasErrorCode,
                                            response->serverError.errorCode);
  }
  if (response->keyFailure < 0) return response->keyFailure;
  constexpr uint32_t required = TEJ_QZ_AUTH_TOKEN_SEEN_EXPIRES_IN | TEJ_QZ_AUTH_TOKEN_SEEN_TOKEN_TYPE |
                                TEJ_QZ_AUTH_TOKEN_SEEN_ACCESS_TOKEN;
  if ((response->seen & required) != required) return TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY;
  // Matters for bodies of unknown length, where a failed read also ends the loop; with a known
  // length the check on remaining has already caught it.
  if (lastRead < 0) return lastRead;
  // A reply whose object never closed was cut: its keys are kept, the grant fails.
  if (response->rootClosed == 0) return TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY;
  return 0;
}

int32_t tejQzAuthTokenGetNativeError(int32_t status, int32_t errorCodePresent, int32_t errorCode) {
  return tejQzAuthTokenUtilGetNativeError(status, errorCodePresent, errorCode);
}

int32_t tejQzAuthTokenUtilGetNativeError(int32_t status, int32_t errorCodePresent, int32_t errorCode) {
  // The server's own code is preferred, except for 410 and 503, where the status decides. An
  // absent code or -1 also falls through to the status.
  if (status != 410 && status != 503 && errorCodePresent != 0 && errorCode != -1) {
    // The code must fit in the low 16 bits it is merged into. The unsigned cast sends negative
    // codes to the unknown result too: -2 becomes 0xFFFFFFFE.
    if (static_cast<uint32_t>(errorCode) <= 0xFFFFu) {
      return static_cast<int32_t>(static_cast<uint32_t>(TEJ_QZ_TOKEN_RESULT_BASE) | static_cast<uint32_t>(errorCode));
    }
    return TEJ_QZ_SERVER_RESULT_UNKNOWN;
  }
  if (status >= 100 && status <= 599) {
    return static_cast<int32_t>(static_cast<uint32_t>(TEJ_QZ_TOKEN_RESULT_STATUS) | static_cast<uint32_t>(status));
  }
  return TEJ_QZ_SERVER_RESULT_UNKNOWN;
}

// Takes the text between the first and second dots, decodes it and reads the claims; the signature
// segment is not examined. A null info still runs the whole parse and just stores nothing.
int32_t tejQzAuthTokenParseIdToken(const char* idToken, TejQzIdTokenInfo* info) {
  if (idToken == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  constexpr size_t kSegmentSize = 1536;
  constexpr size_t kDecodedSize = 1792;
  char segment[kSegmentSize] = {};
  size_t length = 0;
  int dots = 0;
  // The middle segment is taken whole or refused: a segment that does not fit is never
  // cut at the buffer's end.
  for (size_t i = 0; idToken[i] != '\0'; ++i) {
    const char c = idToken[i];
    // For "a.b.c" the second dot finds length 1 and ends the loop with "b". For "a..." the third
    // dot finds nothing collected and the token is refused.
    if (c == '.') {
      ++dots;
      if (dots > 2 && length == 0) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
      if (dots >= 2 && length != 0) break;
      continue;
    }
    if (dots == 0) continue;
    if (dots >= 2) break;  // two dots then a character: the middle segment was empty
    // One byte is kept free, so at most 1535 characters are accepted.
    if (length + 1 >= kSegmentSize) return TEJ_QZ_ERROR_OUT_OF_MEMORY;
    segment[length++] = c;
  }
  const int32_t size = tejQzBase64UrlGetDecodeSize(segment, length);
  // The cast turns a negative error code into a large number, so this single test refuses both
  // failures and oversized results.
  if (static_cast<uint32_t>(size) > kDecodedSize) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  uint8_t decoded[kDecodedSize] = {};
  const int32_t n = tejQzBase64UrlDecoder(segment, length, decoded, kDecodedSize);
  if (n < 0) return n;
  TejQzAuthTokenIdTokenResponse response{0, info != nullptr ? &info->envIssId : nullptr};
  return tejQzAuthTokenIdTokenParse(reinterpret_cast<const char*>(decoded), n, &response);
}

int32_t tejQzAuthTokenIdTokenParse(const char* json, int32_t length, TejQzAuthTokenIdTokenResponse* response) {
  if (json == nullptr || response == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  JsonParseInfo parse;
  int32_t ret = tejQzJsonParseInit(&parse, &idTokenJsonDef, parsecbIdToken, response);
  if (ret < 0) return ret;
  if ((ret = tejQzJsonParse(&parse, json, length)) < 0) return ret;
  return (response->seen & 1) != 0 ? 0 : TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY;
}

int32_t tejQzAuthTokenCheckAccessToken(const char* token) {
  if (token == nullptr) return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  // Looks at no more than 256 bytes, so 256 means no terminator was found there. That and an empty
  // token fail, 36 passes silently, and any other length is logged but still accepted.
  const size_t len = strnlen(token, 256);
  if (len == 36) return 0;
  printf("[%s\t] %s() ", "QzAuthToken", "tejQzAuthTokenCheckAccessToken");
  if (len == 256) {
    printf("************** Fatal error: Token is broken [bug 39721] **********\n");
    return TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY;
  }
  if (len == 0) {
    printf("************** Fatal error: Token length is 0 [bug 39721] **********\n");
    return TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY;
  }
  printf("************** Warning : Token length is invalid(len=%zd) [bug 39721] **********\n", static_cast<ssize_t>(len));
  return 0;
}

}  // extern "C"
