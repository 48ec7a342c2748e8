// The token grants: one form-encoded POST to "https://<authorisation server>/2.0/oauth/token"
// on the caller's thread, the reply parsed piecewise into the caller's records.
#include <string.h>

#include "auth_token_internal.h"
#include "http/http.h"
#include "qzext/json_parse.h"

namespace {

// Every size here counts the terminating zero, so the URL and the body hold at most 1023
// characters each and one field value at most 511.
constexpr size_t kUrlSize = 1024;
constexpr size_t kBodySize = 1024;
constexpr size_t kEscapeSize = 512;
constexpr size_t kHostSize = 128;
constexpr const char* kTokenPath = "/2.0/oauth/token";
// A token reply is read whole within this time and is no larger than this after
// decoding: a server that sends more is not answering a token grant.
constexpr uint64_t kReplyTimeOutUs = 120'000'000;
constexpr uint64_t kMaxTokenReply = 64 * 1024;

// Appends text to a terminated buffer; false when it does not fit.
bool append(char* buf, size_t size, const char* text) {
  // The buffer must already be terminated, since strlen finds the place to write. With 1020
  // characters in a 1024-byte buffer, 3 more fit (1020 + 3 + 1 = 1024) and 4 do not; on false the
  // buffer is unchanged.
  const size_t used = strlen(buf);
  const size_t n = strlen(text);
  if (used + n + 1 > size) return false;
  memcpy(buf + used, text, n + 1);
  return true;
}

// One form field: "&" (unless first), key, "=", value; escaped values are percent-encoded
// through the escape buffer first.
int32_t appendField(char* body, char* escape, const char* key, const char* value, size_t valueMax, bool encode) {
  // A value is a record's text: at most valueMax characters are taken, never beyond it.
  char text[kEscapeSize];
  // strnlen stops at valueMax, so a record without a terminator is not read past its end. The
  // local copy then supplies the terminator that the escape call and append rely on.
  const size_t n = strnlen(value, valueMax);
  // A caller's string with a maximum of 512 that is longer than 511 characters measures 512 here
  // and is refused rather than cut short.
  if (n >= sizeof text) return TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG;
  memcpy(text, value, n);
  text[n] = '\0';
  const char* out = text;
  if (encode) {
    // One escape buffer serves every field in turn, so the previous field's text is cleared first.
    memset(escape, 0, kEscapeSize);
    const int32_t ret = tejHttpUriEscape(escape, nullptr, kEscapeSize, text);
    if (ret < 0) return ret;
    out = escape;
  }
  // The separator depends on the body being non-empty, not on the field's index, so a left-out
  // first field leaves no leading "&". When a later piece does not fit, the earlier pieces stay in
  // the body, which is then fit only to be discarded.
  if ((body[0] != '\0' && !append(body, kBodySize, "&")) || !append(body, kBodySize, key) ||
      !append(body, kBodySize, "=") || !append(body, kBodySize, out)) {
    return TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG;
  }
  return 0;
}

// For record members max is the size of the array; for plain strings it is kEscapeSize. The grant
// type literals need no encoding because they hold only letters and underscores.
struct Field {
  const char* key;
  const char* value;  // null: the field is left out
  size_t max;
  bool encode;
};

// Expects body to be terminated, empty for a new form, and escapeBlock to have kEscapeSize bytes.
// Stops at the first field that fails.
int32_t buildBody(char* body, void* escapeBlock, const Field* fields, size_t count) {
  char* escape = static_cast<char*>(escapeBlock);
  for (size_t i = 0; i < count; ++i) {
    if (fields[i].value == nullptr) continue;
    const int32_t ret = appendField(body, escape, fields[i].key, fields[i].value, fields[i].max, fields[i].encode);
    if (ret < 0) return ret;
  }
  return 0;
}

// Appends to url, so the caller must pass it zeroed.
int32_t _buildUrlGetToken(char* url) {
  char host[kHostSize] = {};
  const int32_t ret = tejQzAuthTokenGetFqdn(host, kHostSize);
  if (ret < 0) return ret;
  if (!append(url, kUrlSize, "https://") || !append(url, kUrlSize, host) || !append(url, kUrlSize, kTokenPath)) {
    return TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG;
  }
  return 0;
}

// Adapts the HTTP read to the reader callback of the reply parser; arg points to the request id,
// which must stay open until parsing ends.
int32_t readHttp(void* arg, void* buf, size_t size) { return tejHttpReadData(*static_cast<int32_t*>(arg), buf, size); }

// The HTTP part of a grant. The ids it creates are left in conn/req for the caller to
// delete.
int32_t _sendRequest(TejQzAuthTokenRequest* request, const char* url, const char* body, int32_t* conn, int32_t* req,
                     bool* recorded, int32_t* status, bool* lengthUnknown, uint64_t* length) {
  int32_t ret = tejHttpCreateConnectionWithURL(request->httpTmplId, url, 0);
  if (ret < 1) return ret;
  *conn = ret;
  // The length declared here must equal the size passed to the send below; both come from strlen
  // of the same unchanged body.
  ret = tejHttpCreateRequestWithURL(*conn, TEJ_HTTP_METHOD_POST, url, strlen(body));
  if (ret < 1) return ret;
  *req = ret;
  ret = tejQzAuthTokenUtilDisableSslCertIfNecessary(*req);
  if (ret < 0) return ret;
  // Both limits are set before the send, so they already hold when the reply starts to arrive.
  ret = tejHttpSetTotalTimeOut(*req, kReplyTimeOutUs);
  if (ret < 0) return ret;
  ret = tejHttpSetResponseBodyMaxSize(*req, kMaxTokenReply);
  if (ret < 0) return ret;
  // Recording the ids lets an abort from another thread reach this HTTP request. The recorded flag
  // is set only after success, so cleanup clears only what was stored.
  ret = _tejQzAuthTokenRequestSetHttpRequestId(request, *conn, *req);
  if (ret < 0) return ret;
  *recorded = true;
  // An abort that came before the ids were recorded had no HTTP request to act on, so it has to be
  // noticed here, before the send.
  ret = _tejQzAuthTokenRequestCheckAbortAndCanceled(request);
  if (ret < 0) return ret;
  // Without redirects, the form with the client secret is not sent on to a location named by a
  // reply, and a 3xx status reaches the parser as it is.
  ret = tejHttpSetAutoRedirect(*req, 0);
  if (ret < 0) return ret;
  if (body[0] != '\0') {
    ret = tejHttpAddRequestHeader(*req, "Content-Type", "application/x-www-form-urlencoded", TEJ_HTTP_HEADER_OVERWRITE);
    if (ret < 0) return ret;
  }
  ret = tejHttpSendRequest(*req, body, strlen(body));
  // A server that asks for credentials still sends its error reply: read it.
  if (ret < 0 && ret != TEJ_HTTP_ERROR_AUTH) return ret;
  ret = tejHttpGetStatusCode(*req, status);
  if (ret < 0) return ret;
  int32_t kind = 0;
  // The length counts only when kind says that one exists; otherwise the parser is told that it is
  // unknown.
  ret = tejHttpGetResponseContentLength(*req, &kind, length);
  if (ret < 0) return ret;
  *lengthUnknown = kind != TEJ_HTTP_CONTENTLEN_EXIST;
  return 0;
}

// Everything a grant holds from the moment it took its reference.
struct Grant {
  TejQzAuthTokenRequest* request = nullptr;
  char* url = nullptr;
  char* body = nullptr;
  void* escape = nullptr;
  // Zero means not created; finish deletes only positive ids.
  int32_t conn = 0;
  int32_t req = 0;
  bool recorded = false;

  // Every exit of runGrant passes through here once, with whatever has been acquired so far. The
  // recorded ids are cleared before the HTTP objects are deleted, so an abort cannot pick up a
  // deleted id. The reference is dropped last, because the allocator and the abort state are read
  // from the request.
  int32_t finish(int32_t ret) {
    if (recorded) _tejQzAuthTokenRequestClearHttpRequestId(request);
    if (req > 0) tejHttpDeleteRequest(req);
    if (conn > 0) tejHttpDeleteConnection(conn);
    TejQzAllocator& a = request->allocator;
    if (escape != nullptr) a.free(escape, a.user);
    if (body != nullptr) a.free(body, a.user);
    if (url != nullptr) a.free(url, a.user);
    ret = _tejQzAuthTokenRequestReturnAbortOrCancel(ret, request);
    _tejQzAuthTokenDecrementRequestRef(request);
    return ret;
  }
};

// Steps 2 on of both grants: reference, buffers, URL, body, send, parse.
int32_t runGrant(TejQzAuthTokenRequest* request, const Field* fields, size_t fieldCount,
                 TejQzAuthTokenGetTokenResponse* response, TejQzAuthTokenServerError* serverError) {
  Grant g;
  TejQzAuthTokenRequest* held = nullptr;
  _tejQzAuthTokenGetRequest(request, &held);
  g.request = request;
  bool wasBusy;
  {
    // The test and the set happen under one lock, so two threads cannot both find the request
    // idle. The lock ends before any network work, which may block for a long time.
    tej::qz::ScopedLock lock(*request->mutex);
    wasBusy = request->busy != 0;
    request->busy = 1;
  }
  if (wasBusy) return g.finish(TEJ_QZ_ERROR_INVALID_ARGUMENT);

  TejQzAllocator& a = request->allocator;
  g.url = static_cast<char*>(a.malloc(kUrlSize, a.user));
  g.body = static_cast<char*>(a.malloc(kBodySize, a.user));
  if (g.url == nullptr || g.body == nullptr) return g.finish(TEJ_QZ_REQUEST_ERROR_NO_MEMORY);
  // Zeroing makes both buffers empty strings, which append needs.
  memset(g.url, 0, kUrlSize);
  memset(g.body, 0, kBodySize);
  int32_t ret = _buildUrlGetToken(g.url);
  if (ret < 0) return g.finish(ret);
  g.escape = a.malloc(kEscapeSize, a.user);
  if (g.escape == nullptr) return g.finish(TEJ_QZ_REQUEST_ERROR_NO_MEMORY);
  ret = buildBody(g.body, g.escape, fields, fieldCount);
  a.free(g.escape, a.user);
  // Cleared after the early free so that finish does not free the block a second time.
  g.escape = nullptr;
  if (ret < 0) return g.finish(ret);

  int32_t status = 0;
  bool lengthUnknown = true;
  uint64_t length = 0;
  // The ids go straight into g, so finish can delete the connection even when creating the request
  // fails.
  ret = _sendRequest(request, g.url, g.body, &g.conn, &g.req, &g.recorded, &status, &lengthUnknown, &length);
  if (ret < 0) return g.finish(ret);
  ret = tejQzAuthTokenGetTokenParse(request, status, lengthUnknown, length, response, readHttp, &g.req);
  // Copied whether or not parsing succeeded, so the caller can see why the server refused. A
  // failure before this point leaves the caller's record untouched.
  if (serverError != nullptr) *serverError = response->serverError;
  return g.finish(ret);
}

void prepareResponse(TejQzAuthTokenGetTokenResponse* response, TejQzAccessToken* access, TejQzIdToken* id,
                     bool* refreshSet, TejQzAccessToken* refresh) {
  // Starts the server error part empty; the output pointers may be null and are handed on
  // unchecked.
  memset(response, 0, sizeof *response);
  response->accessToken = access;
  response->idToken = id;
  response->refreshSet = refreshSet;
  response->refreshToken = refresh;
}

}  // namespace

extern "C" {

int32_t tejQzAuthTokenGetAuthToken(TejQzAuthTokenRequest* request, const TejQzClientId* clientId,
                                   const TejQzClientSecret* clientSecret, const TejQzAuthorizationCode* code,
                                   const char* redirectUri, TejQzAccessToken* accessToken, TejQzIdToken* idToken,
                                   bool* refreshSet, TejQzAccessToken* refreshToken,
                                   TejQzAuthTokenServerError* serverError) {
  if (request == nullptr || clientId == nullptr || clientSecret == nullptr || code == nullptr) {
    return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  }
  TejQzAuthTokenGetTokenResponse response;
  prepareResponse(&response, accessToken, idToken, refreshSet, refreshToken);
  // With a null redirectUri that field is left out, and the body reads
  // "code=...&grant_type=authorization_code&client_id=...&client_secret=...".
  const Field fields[] = {
      {"code", code->code, sizeof code->code, true},
      {"grant_type", "authorization_code", kEscapeSize, false},
      {"redirect_uri", redirectUri, kEscapeSize, true},
      {"client_id", clientId->id, sizeof clientId->id, true},
      {"client_secret", clientSecret->secret, sizeof clientSecret->secret, true},
  };
  return runGrant(request, fields, sizeof fields / sizeof fields[0], &response, serverError);
}

int32_t tejQzAuthTokenGetAuthTokenByRefreshToken(TejQzAuthTokenRequest* request, const TejQzClientId* clientId,
                                                 const TejQzClientSecret* clientSecret,
                                                 const TejQzAccessToken* refreshToken, const char* scope,
                                                 TejQzAccessToken* accessToken, TejQzIdToken* idToken,
                                                 TejQzAuthTokenServerError* serverError, bool* refreshSet,
                                                 TejQzAccessToken* refresh) {
  if (request == nullptr || clientId == nullptr || clientSecret == nullptr || refreshToken == nullptr) {
    return TEJ_QZ_ERROR_INVALID_ARGUMENT;
  }
  // Cleared before anything is sent, so a grant that fails early does not leave an older id token
  // in the record. An argument error above leaves it as it was.
  if (idToken != nullptr) memset(idToken, 0, sizeof *idToken);
  TejQzAuthTokenGetTokenResponse response;
  prepareResponse(&response, accessToken, idToken, refreshSet, refresh);
  // A null scope is left out, and the body then begins with "grant_type=refresh_token".
  const Field fields[] = {
      {"scope", scope, kEscapeSize, true},
      {"grant_type", "refresh_token", kEscapeSize, false},
      {"refresh_token", refreshToken->token, sizeof refreshToken->token, true},
      {"client_id", clientId->id, sizeof clientId->id, true},
      {"client_secret", clientSecret->secret, sizeof clientSecret->secret, true},
  };
  return runGrant(request, fields, sizeof fields / sizeof fields[0], &response, serverError);
}

}  // extern "C"
