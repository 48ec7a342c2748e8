// The authorization client's operations: sign-in with id and password, SSO renewal,
// authorization codes (plain and redirect), user information and tickets. Each runs
// synchronously over one request object: URL and form built from percent-encoded
// values, one HTTP exchange without redirects or keep-alive, the reply read piecewise.
// No token, password, cookie or code is written to a log line.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <algorithm>

#include "auth_core_internal.h"
#include "http/http.h"
#include "http/http_errors.h"
#include "qz_manager/manager_errors.h"
#include "qzext/http/auth_token.h"
#include "qzext/ids.h"
#include "qzext/json_parse.h"

using namespace TejQzManager::authcore;

namespace {

// A URL or form that outgrows this ends in TEJ_QZ_MGR_ERROR_NO_MEMORY and is never sent cut short.
// The escape buffer has the same size, so a single value must also fit after percent-encoding,
// where one byte can grow to three characters.
constexpr size_t kWorkSize = 2048;  // URL, body and escape buffers; texts up to 2047
constexpr size_t kHostSize = 128;
// The largest piece ticketBody asks for in one read. Its stack buffer has this size, and an abort
// is noticed between two pieces.
constexpr size_t kReadSize = 512;
// A reply is read whole within this time, and a JSON reply is no larger than this after
// decoding: a server that sends more is not answering an authentication request.
constexpr uint64_t kReplyTimeOutUs = 120'000'000;
// The default of Operation::maxReply; the ticket operation replaces it with the caller's capacity.
constexpr uint64_t kMaxJsonReply = 64 * 1024;
// The longest cookie needs 6 + 1024 + 1 characters and a terminator, 1032 bytes, so 68 stay spare.
constexpr size_t kCookieSize = 1100;  // "qzsso=" + a 1024-character token + ";"
// Holds for both authorize parsers, whatever room the caller of the redirect variant offers.
constexpr size_t kLocationMax = 8192;
// Limits two unrelated values: a query value in a Location, where a longer one fails the call, and
// the console token, where a longer one is cut.
constexpr size_t kQueryValueMax = 255;
constexpr size_t kGrantCodeMax = 128;
constexpr const char* kTokenPath = "/2.0/oauth/token";
constexpr const char* kAuthorizePath = "/2.0/oauth/authorize";
constexpr const char* kUserInfoPath = "/kd/api/v1/users/me/info";
constexpr const char* kRcUserInfoPath = "/tolvin/api/v1/users/me/info";
constexpr const char* kTicketPath = "/nav/auth_token";
constexpr const char* kUserInfoService = "userinfo";
// Private HTTPS options of the ticket request: chain, host name, issuer (and the CA
// list's first issuer). The validity dates stay checked.
constexpr uint32_t kTicketHttpsOptions = 0x525;

// ---- Text building ----

bool append(char* buf, size_t size, const char* text, size_t n) {
  // The current text is found by scanning, so the buffer must be zeroed before the first append.
  // With size 2048 and 2040 characters in use, 7 more fit together with the terminator, while 8
  // are refused and leave the buffer unchanged.
  const size_t used = strnlen(buf, size);
  if (used + n + 1 > size) return false;
  std::memcpy(buf + used, text, n);
  buf[used + n] = '\0';
  return true;
}
bool append(char* buf, size_t size, const char* text) { return append(buf, size, text, std::strlen(text)); }

// One field of a query or form. Values that come from a caller set encode; it is false for fixed
// literals that hold no character in need of escaping.
struct Pair {
  const char* name;
  const char* value;  // null: left out
  bool encode;
};

// Appends "name=value" pairs joined by "&" (after sep when the buffer is not empty),
// values percent-encoded through escape.
int32_t appendPairs(char* buf, char* escape, const Pair* pairs, size_t count) {
  // Tracks the pairs written by this call, not what the buffer already holds, so a URL that ends
  // in "?" gets no "&" before its first pair. A null value is skipped before the separator is
  // written and leaves no double "&".
  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    if (pairs[i].value == nullptr) continue;
    const char* v = pairs[i].value;
    if (pairs[i].encode) {
      // One escape buffer serves all the pairs: each encoded value is appended to buf before the
      // next pair overwrites it.
      std::memset(escape, 0, kWorkSize);
      size_t need = 0;
      int32_t ret = tejHttpUriEscape(escape, &need, kWorkSize, v);
      // The needed size tells a value that is too long from one the library rejects for another
      // reason, whose own code is kept.
      if (ret < 0) return need > kWorkSize ? TEJ_QZ_MGR_ERROR_NO_MEMORY : ret;
      v = escape;
    }
    if ((!first && !append(buf, kWorkSize, "&")) || !append(buf, kWorkSize, pairs[i].name) ||
        !append(buf, kWorkSize, "=") || !append(buf, kWorkSize, v))
      return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    first = false;
  }
  return 0;
}

int32_t formatCookie(char* out, size_t size, const TejQzSsoToken* sso) {
  // snprintf returns the length it wanted to write, so n >= size means the text was cut. That is
  // an error here, as a shortened token would be a different token.
  const int n = std::snprintf(out, size, "%s=%s;", "qzsso", sso->token);
  return n < 0 || (size_t)n >= size ? TEJ_QZ_MGR_ERROR_NO_MEMORY : 0;
}

// ---- Server error members ----

void takeDecimal(const char* text, int32_t* out) {
  // The result is -1 unless the whole text is a number: "12" gives 12, while "12x" stops at the
  // "x" with consumed 2 and gives -1.
  int32_t v = -1;
  int consumed = 0;
  if (tejQzStrToInt32(text, &v, 10, &consumed) < 0 || text[consumed] != '\0') v = -1;
  *out = v;
}

void copyText(char* dst, size_t size, const char* text) {
  // The field is zeroed first and at most size - 1 characters are copied, so it ends in a
  // terminator and keeps no older text. size must be at least 1.
  std::memset(dst, 0, size);
  std::memcpy(dst, text, strnlen(text, size - 1));
}

// OAuth error members: "error_code", "error" and "error_description", scalar values at
// depth 1, names compared exactly.
int parsecbAuthError(JsonParseInfo*, int event, unsigned depth, unsigned, const char* name, const JsonValueElm* value,
                     int, void* user) {
  if (event != JSON_EVENT_VALUE || depth != 1 || name == nullptr || value == nullptr) return 0;
  auto* e = static_cast<TejQzAuthCoreServerError*>(user);
  if (std::strcmp(name, "error_code") == 0) {
    // An unreadable number still marks the reply as failed, with -1 as its server code.
    takeDecimal(value->text, &e->serverCode);
    e->hasServerCode = 1;
    e->failed = 1;
  } else if (std::strcmp(name, "error") == 0) {
    // The error text itself is not kept. serverCode stays as it was, which is 0 in a zeroed
    // record, unless an "error_code" member is met as well.
    e->failed = 1;
    e->hasServerCode = 1;
  } else if (std::strcmp(name, "error_description") == 0) {
    // A description does not set failed, so on its own it does not turn a successful reply into an
    // error.
    e->hasServerCode = 1;
    copyText(e->description, sizeof(e->description), value->text);
  }
  return 0;
}

// ---- Reply bodies ----

const JsonDefElm kRoot[] = {{JSON_DEF_KIND_MEMBER, nullptr, 1}, {0, nullptr, 0}};
// These are the names that parsecbAuthenticate and parsecbAuthError compare, so a member handled
// there needs an entry here too. The zero entry closes the list.
const JsonDefElm kTokenMembers[] = {
    {JSON_DEF_KIND_MEMBER, "access_token", 0}, {JSON_DEF_KIND_MEMBER, "token_type", 0},
    {JSON_DEF_KIND_MEMBER, "expires_in", 0},   {JSON_DEF_KIND_MEMBER, "scope", 0},
    {JSON_DEF_KIND_MEMBER, "id_token", 0},     {JSON_DEF_KIND_MEMBER, "qzsso_token", 0},
    {JSON_DEF_KIND_MEMBER, "error_code", 0},   {JSON_DEF_KIND_MEMBER, "error", 0},
    {JSON_DEF_KIND_MEMBER, "error_description", 0}, {0, nullptr, 0}};
const JsonDefElm* const kTokenLevels[] = {kRoot, kTokenMembers};
// The 2 is the number of entries in kTokenLevels, the root and its members, and has to change with
// that array.
const JsonDef kTokenDef = {kTokenLevels, 2};
const JsonDefElm kErrorMembers[] = {{JSON_DEF_KIND_MEMBER, "error_code", 0},
                                    {JSON_DEF_KIND_MEMBER, "error", 0},
                                    {JSON_DEF_KIND_MEMBER, "error_description", 0},
                                    {0, nullptr, 0}};
const JsonDefElm* const kErrorLevels[] = {kRoot, kErrorMembers};
const JsonDef kErrorDef = {kErrorLevels, 2};

// Bits for the members that a successful token reply must carry; tejQzAuthCoreAuthenticateParse
// tests them together after the body was read.
enum : uint32_t { AUTH_TOKEN_TYPE = 1, AUTH_SCOPE = 2, AUTH_SSO = 4 };

int parsecbAuthenticate(JsonParseInfo* info, int event, unsigned depth, unsigned index, const char* name,
                        const JsonValueElm* value, int kind, void* user) {
  // Notes which members came and stores only the SSO token. The access token, its lifetime and the
  // id token are accepted but not kept, and other names go on to parsecbAuthError.
  auto* r = static_cast<TejQzAuthCoreAuthenticateResponse*>(user);
  if (event != JSON_EVENT_VALUE || depth != 1 || name == nullptr || value == nullptr) return 0;
  if (std::strcmp(name, "token_type") == 0) {
    r->members |= AUTH_TOKEN_TYPE;
  } else if (std::strcmp(name, "scope") == 0) {
    r->members |= AUTH_SCOPE;
  } else if (std::strcmp(name, "qzsso_token") == 0) {
    // Writes straight into the caller's record while the body is still being parsed. A later error
    // does not undo that, so only the return value tells whether the token counts.
    const int32_t ret = parseSsoCookieValue(value->text, std::strlen(value->text), r->ssoToken);
    if (ret < 0) return ret;
    r->members |= AUTH_SSO;
  } else if (std::strcmp(name, "access_token") != 0 && std::strcmp(name, "expires_in") != 0 &&
             std::strcmp(name, "id_token") != 0) {
    return parsecbAuthError(info, event, depth, index, name, value, kind, &r->serverError);
  }
  return 0;
}

int32_t nativeError(const TejQzAuthCoreServerError& e) {
  // Needs statusCode filled in beforehand, which the parse functions do before they read the body.
  return tejQzAuthTokenGetNativeError(e.statusCode, e.hasServerCode, e.serverCode);
}

// ---- The exchange ----

struct Header {
  const char* name;
  const char* value;
};

// Everything one operation holds from the moment it took its reference.
struct Operation {
  // There is no destructor: after begin, each path must leave through finish exactly once, also
  // when begin itself failed. Otherwise the reference, buffers and HTTP handles stay taken.
  TejQzAuthCoreRequest* request = nullptr;
  char* url = nullptr;
  char* body = nullptr;
  char* escape = nullptr;
  // Zero means not created; finish deletes only ids above zero, so it can run after a failure at
  // any step.
  int32_t conn = 0;
  int32_t req = 0;
  bool recorded = false;
  int32_t status = 0;
  bool lengthUnknown = true;
  uint64_t contentLength = 0;
  uint64_t maxReply = kMaxJsonReply;  // decoded body bytes taken

  // Frame step 1 and 2: reference, one operation per object, work buffers.
  int32_t begin(TejQzAuthCoreRequest* r, bool withBody) {
    // The reference is taken before the busy test, so a refused call holds one too and finish
    // gives it back.
    request = _tejQzAuthCoreGetRequest(r);
    r->mutex->Lock();
    // Test and set happen under one lock, so of two threads that start on the same object one gets
    // TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT. That loser has no buffers or handles yet, and its finish
    // cannot touch the winner's.
    const bool busy = r->busy != 0;
    r->busy = 1;
    r->mutex->Unlock();
    if (busy) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    TejQzAllocator& a = r->allocator;
    // The buffers come from the request's own allocator and must go back to the same one. Each
    // pointer is stored as soon as it is obtained, so finish also frees a partly built set.
    url = static_cast<char*>(a.malloc(kWorkSize, a.user));
    if (url == nullptr) return TEJ_QZ_MGR_ERROR_NO_BUFFER;
    // append looks for the end of the existing text, so url and body must start zeroed. escape is
    // zeroed by appendPairs before each use.
    std::memset(url, 0, kWorkSize);
    escape = static_cast<char*>(a.malloc(kWorkSize, a.user));
    if (escape == nullptr) return TEJ_QZ_MGR_ERROR_NO_BUFFER;
    // Whether body exists decides later if send adds a Content-Type header and passes form data.
    if (withBody) {
      body = static_cast<char*>(a.malloc(kWorkSize, a.user));
      if (body == nullptr) return TEJ_QZ_MGR_ERROR_NO_BUFFER;
      std::memset(body, 0, kWorkSize);
    }
    return 0;
  }

  int32_t buildUrl(const char* host, const char* path) {
    // Appends to url, so it is meant for the still empty buffer that begin leaves behind.
    if (!append(url, kWorkSize, "https://") || !append(url, kWorkSize, host) || !append(url, kWorkSize, path))
      return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    return 0;
  }

  int32_t send(int method, const Header* headers, size_t headerCount, bool ticket) {
    // Measured here, so the form must be complete before send is called.
    const size_t bodyLength = body != nullptr ? std::strlen(body) : 0;
    int32_t ret = tejHttpCreateConnectionWithURL(request->templateId, url, 0);
    if (ret < 0) return ret;
    // Stored in the member before the next call can fail, so finish finds the connection and
    // deletes it.
    conn = ret;
    ret = tejHttpCreateRequestWithURL(conn, method, url, bodyLength);
    if (ret < 0) return ret;
    req = ret;
    if (ticket && (ret = tejHttpsEnableOptionPrivate(req, kTicketHttpsOptions)) < 0) return ret;
    if ((ret = tejQzAuthTokenDisableSslCertIfNecessary(req)) < 0) return ret;
    if ((ret = tejHttpSetTotalTimeOut(req, kReplyTimeOutUs)) < 0) return ret;
    // Enforced while the body is read: ticketBody sees it as TEJ_HTTP_ERROR_BODY_TOO_LARGE.
    if ((ret = tejHttpSetResponseBodyMaxSize(req, maxReply)) < 0) return ret;
    // Zero in one of these request settings means that nothing was chosen, and the HTTP library's
    // own value stays in force.
    if (request->resolveRetry != 0 && (ret = tejHttpSetResolveRetry(req, request->resolveRetry)) < 0) return ret;
    if (request->resolveTimeout != 0 && (ret = tejHttpSetResolveTimeOut(req, request->resolveTimeout)) < 0)
      return ret;
    if (request->connectTimeout != 0 && (ret = tejHttpSetConnectTimeOut(req, request->connectTimeout)) < 0)
      return ret;
    if (request->sendTimeout != 0 && (ret = tejHttpSetSendTimeOut(req, request->sendTimeout)) < 0) return ret;
    if (request->recvTimeout != 0 && (ret = tejHttpSetRecvTimeOut(req, request->recvTimeout)) < 0) return ret;
    // The ids are recorded first and the abort state is checked afterwards. In the reverse order,
    // an abort arriving between the two steps would find no ids and the exchange would still
    // start.
    if ((ret = _tejQzAuthCoreRequestSetHttpRequestId(request, conn, req)) < 0) return ret;
    recorded = true;
    if ((ret = _tejQzAuthCoreRequestCheckAbortAndCanceled(request)) < 0) return ret;
    // The authorize parsers read the Location and grant code of the 302 themselves, so the library
    // must not follow it.
    if ((ret = tejHttpSetAutoRedirect(req, 0)) < 0) return ret;
    for (size_t i = 0; i < headerCount; ++i) {
      // Lets callers pass optional headers as null, such as the cookie of a password sign-in or an
      // absent console token.
      if (headers[i].name == nullptr || headers[i].value == nullptr) continue;
      if ((ret = tejHttpAddRequestHeader(req, headers[i].name, headers[i].value, TEJ_HTTP_HEADER_OVERWRITE)) < 0)
        return ret;
    }
    if (body != nullptr &&
        (ret = tejHttpAddRequestHeader(req, "Content-Type", "application/x-www-form-urlencoded",
                                       TEJ_HTTP_HEADER_OVERWRITE)) < 0)
      return ret;
    ret = tejHttpSendRequest(req, body, bodyLength);
    // An authentication error still comes with a reply. Going on here lets the parsers read its
    // status and error members and turn them into a specific code.
    if (ret < 0 && ret != TEJ_HTTP_ERROR_AUTH) return ret;
    if ((ret = tejHttpGetStatusCode(req, &status)) < 0) return ret;
    int32_t kind = 0;
    if ((ret = tejHttpGetResponseContentLength(req, &kind, &contentLength)) < 0) return ret;
    // Without a stated length the body is read until a read returns nothing, and a short reply
    // cannot be recognised.
    lengthUnknown = kind != TEJ_HTTP_CONTENTLEN_EXIST;
    return 0;
  }

  Reply reply() const { return Reply{request, req, status, lengthUnknown, contentLength}; }

  // Frame step 5: always release what was taken.
  int32_t finish(int32_t ret) {
    if (request == nullptr) return ret;
    // The request object must stop referring to the HTTP ids before they are deleted in the next
    // two steps.
    if (recorded) _tejQzAuthCoreRequestClearHttpRequestId(request);
    if (req > 0) tejHttpDeleteRequest(req);
    if (conn > 0) tejHttpDeleteConnection(conn);
    // The allocator lives in the request, so the buffers are freed while this operation still
    // holds its reference.
    TejQzAllocator& a = request->allocator;
    // The buffers held credentials in the clear.
    for (char* p : {url, body, escape}) {
      if (p != nullptr) {
        std::memset(p, 0, kWorkSize);
        a.free(p, a.user);
      }
    }
    // Gives an abort or cancel the chance to replace the result. It needs the request and so runs
    // before the reference is dropped; callers must return this value and not their own ret.
    ret = _tejQzAuthCoreRequestReturnAbortOrCancel(ret, request);
    _tejQzAuthCoreDecrementRequestRef(request);
    if (ret < 0) QZ_AUTH_CORE_LOG("operation failed: 0x%08x\n", (unsigned)ret);
    return ret;
  }
};

int32_t authHost(char* host) {
  // Turns a positive result into 0, so callers can chain it with steps that return 0 on success.
  int32_t ret = tejQzAuthTokenGetFqdn(host, kHostSize);
  return ret < 0 ? ret : 0;
}

// The named reply header's value (NUL-terminated copy into out when given, at most max
// characters, else 0x80550005) and its length.
int32_t replyHeader(int32_t req, const char* name, char* out, size_t max, size_t* length) {
  char* all = nullptr;
  size_t allSize = 0;
  int32_t ret = tejHttpGetAllResponseHeaders(req, &all, &allSize);
  if (ret < 0) return ret;
  // The value found is a pointer and a length, not a terminated string, which is why it is copied
  // and closed by hand below.
  const char* value = nullptr;
  size_t n = 0;
  if ((ret = tejHttpParseResponseHeader(all, allSize, name, &value, &n)) < 0) return ret;
  *length = n;
  // The length is stored before this test, so the caller learns the real size even when the value
  // is refused. out needs max + 1 bytes.
  if (n > max) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  if (out != nullptr) {
    std::memcpy(out, value, n);
    out[n] = '\0';
  }
  return 0;
}

// Authenticate and RefreshSsoToken: the token endpoint with a form body.
int32_t runTokenEndpoint(TejQzAuthCoreRequest* request, const Pair* pairs, size_t pairCount, const char* cookie,
                         TejQzSsoToken* ssoOut, TejQzAuthCoreServerError* serverError) {
  Operation op;
  int32_t ret = op.begin(request, true);
  if (ret < 0) return op.finish(ret);
  char host[kHostSize] = {};
  // The host is asked for anew in each operation and the URL is built before anything is sent, so
  // a failure here opens no connection.
  if ((ret = authHost(host)) < 0 || (ret = op.buildUrl(host, kTokenPath)) < 0) return op.finish(ret);
  if ((ret = appendPairs(op.body, op.escape, pairs, pairCount)) < 0) return op.finish(ret);
  const Header headers[] = {{"Cookie", cookie}};
  if ((ret = op.send(TEJ_HTTP_METHOD_POST, headers, 1, false)) < 0) return op.finish(ret);
  TejQzAuthCoreAuthenticateResponse r;
  // Zeroing matters: the members bits and the failed flag are only ever set while parsing, never
  // cleared.
  std::memset(&r, 0, sizeof(r));
  r.ssoToken = ssoOut;
  ret = tejQzAuthCoreAuthenticateParse(op.reply(), &r);
  // Copied whatever the parse returned, so the caller can see the server's code and description on
  // failure. When an earlier step fails, the caller's record is left untouched.
  if (serverError != nullptr) *serverError = r.serverError;
  return op.finish(ret);
}

// The query of a redirect Location: error members and nothing else of interest.
int32_t scanLocationQuery(const char* location, TejQzAuthCoreServerError* e, bool* sawError, bool* sawCode) {
  const char* q = std::strchr(location, '?');
  // A Location without a query holds no error members and counts as clean of errors. Everything
  // from "#" on is ignored.
  if (q == nullptr) return 0;
  const char* end = q + std::strcspn(q, "#");
  for (const char* p = q; p < end;) {
    if (*p == '&' || *p == '?') {
      ++p;
      continue;
    }
    const char* stop = p + std::strcspn(p, "&#");
    if (stop > end) stop = end;
    // Each name includes its "=", so "error=" cannot match "error_code=" or "error_description=".
    // "code=" and "state=" are listed but store nothing.
    static const char* const kNames[] = {"code=", "error=", "error_code=", "error_description=", "state="};
    for (const char* name : kNames) {
      const size_t n = std::strlen(name);
      if ((size_t)(stop - p) < n || std::strncmp(p, name, n) != 0) continue;
      const size_t vlen = (size_t)(stop - p) - n;
      // Checked before the name is looked at, so an overlong "code" or "state" fails the call as
      // well. Values are compared and copied as they stand, without percent-decoding.
      if (vlen > kQueryValueMax) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
      char value[kQueryValueMax + 1];
      std::memcpy(value, p + n, vlen);
      value[vlen] = '\0';
      // Of the listed names only "error=" starts with "e" and has "=" at index 5. For
      // "?error=x&error_code=20" the first pass sets sawError, and the second stores 20 as the
      // server code and sets sawCode.
      if (name[0] == 'e' && name[5] == '=') {
        *sawError = true;
      } else if (std::strcmp(name, "error_code=") == 0) {
        takeDecimal(value, &e->serverCode);
        *sawCode = true;
      } else if (std::strcmp(name, "error_description=") == 0) {
        copyText(e->description, sizeof(e->description), value);
      }
      break;
    }
    // stop is at "&", "#" or the end of the text, so the loop skips the separator next or
    // finishes. An unknown name is passed over in the same way.
    p = stop;
  }
  return 0;
}

// An authorize reply other than a redirect: its body read for the OAuth error members.
int32_t authorizeErrorReply(const Reply& reply, TejQzAuthCoreServerError* e) {
  // The status marks the failure before the body is read, so a reply with no error members still
  // fails.
  if (!isSuccess(reply.statusCode)) e->failed = 1;
  const int32_t ret = readJsonBody(reply, &kErrorDef, parsecbAuthError, e);
  // A body that cannot be read takes precedence over the server's error. With no failure the
  // result is 0, although no redirect came.
  return ret < 0 ? ret : e->failed ? nativeError(*e) : 0;
}

// The ticket reply past its status header: a failure status, or the binary ticket
// appended piece by piece to the caller's buffer, which it must leave room in.
int32_t ticketBody(const Reply& reply, TejQzAuthCoreTicketResponse* r) {
  if (!isSuccess(reply.statusCode)) {
    r->serverError.failed = 1;
    // Leaves through this path before the length is written, so the caller's length keeps its old
    // value.
    return tejQzAuthTokenGetNativeError(reply.statusCode, 0, 0);
  }
  *r->length = 0;
  uint8_t buf[kReadSize];
  uint64_t remaining = reply.contentLength;
  int32_t ret = 0;
  for (;;) {
    if (!reply.lengthUnknown && remaining == 0) break;
    if (_tejQzAuthCoreRequestCheckAbortAndCanceled(reply.request) < 0) return TEJ_QZ_MGR_ERROR_ABORTED;
    // A reply of 1200 bytes is asked for as 512, 512 and 176 when each read is filled; a shorter
    // read only leads to more passes.
    const size_t want = reply.lengthUnknown ? kReadSize : (size_t)std::min<uint64_t>(remaining, kReadSize);
    const int32_t got = tejHttpReadData(reply.httpRequestId, buf, want);
    if (got <= 0) {
      // The size limit in the HTTP layer is the caller's capacity for tickets, so hitting it is
      // reported like a full buffer. A result of 0 is the end of the data.
      ret = got == TEJ_HTTP_ERROR_BODY_TOO_LARGE ? TEJ_QZ_MGR_ERROR_NO_MEMORY : got;
      break;
    }
    // The comparison is >=, so one byte always stays free: a buffer of 1536 bytes takes a ticket
    // of at most 1535. Pieces copied before a failure remain in the buffer.
    if (*r->length + (size_t)got >= r->capacity) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    std::memcpy(r->ticket + *r->length, buf, (size_t)got);
    *r->length += (size_t)got;
    if (!reply.lengthUnknown) remaining -= (uint64_t)got;
  }
  // Catches a connection that ends early: with 1200 bytes announced and 1024 received, 176 remain
  // and the reply is refused although the last read returned 0.
  return ret >= 0 && !reply.lengthUnknown && remaining != 0 ? TEJ_QZ_MGR_ERROR_BAD_REPLY : ret;
}

// The authorize URL: the authorization server's path and the query pairs, each value
// percent-encoded, into the zeroed work buffer url.
int32_t _buildUrlAuthorize(char* url, char* escape, const char* redirectUri, const TejQzClientId* clientId,
                           const char* scope, const char* state) {
  char host[kHostSize] = {};
  int32_t ret = authHost(host);
  if (ret < 0) return ret;
  if (!append(url, kWorkSize, "https://") || !append(url, kWorkSize, host) || !append(url, kWorkSize, kAuthorizePath) ||
      !append(url, kWorkSize, "?"))
    return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  // redirectUri, scope and state may be null and are then left out of the query. "prompt" is fixed
  // to "none", so the request relies on the SSO cookie alone.
  const Pair pairs[] = {{"redirect_uri", redirectUri, true}, {"response_type", "code", false},
                        {"client_id", clientId->id, true},  {"scope", scope, true},
                        {"state", state, true},             {"prompt", "none", false}};
  return appendPairs(url, escape, pairs, 6);
}

// Authorize and AuthorizeRedirect: the request is the same, the reply is read by parse
// (given the operation, which has sent it).
template <typename Parse>
int32_t runAuthorize(TejQzAuthCoreRequest* request, const TejQzSsoToken* sso, const TejQzClientId* clientId,
                     const char* redirectUri, const char* scope, const char* state, const void* consoleToken,
                     size_t consoleTokenLength, Parse parse) {
  Operation op;
  int32_t ret = op.begin(request, false);
  if (ret < 0) return op.finish(ret);
  if ((ret = _buildUrlAuthorize(op.url, op.escape, redirectUri, clientId, scope, state)) < 0) return op.finish(ret);
  // Checked only after begin took the reference, so it has to leave through finish like every
  // later error.
  if (sso == nullptr) return op.finish(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  char cookie[kCookieSize];
  if ((ret = formatCookie(cookie, sizeof(cookie), sso)) < 0) return op.finish(ret);
  // The console token is sent as given (as text of its length).
  char console[kQueryValueMax + 1] = {};
  const bool withConsole = consoleToken != nullptr && consoleTokenLength != 0;
  // At most 255 bytes are copied into the zeroed 256-byte array, so the header value keeps its
  // terminator; anything beyond that is dropped.
  if (withConsole) std::memcpy(console, consoleToken, std::min(consoleTokenLength, kQueryValueMax));
  const Header headers[] = {{"Cookie", cookie}, {"X-QZ-CONSOLE-TOKEN", withConsole ? console : nullptr}};
  ret = op.send(TEJ_HTTP_METHOD_GET, headers, 2, false);
  // Cleared as soon as the request was sent and before the result is tested, so both outcomes pass
  // through it.
  std::memset(cookie, 0, sizeof(cookie));
  if (ret < 0) return op.finish(ret);
  // parse runs before finish because it still reads headers and body through the HTTP request that
  // finish deletes.
  return op.finish(parse(op.reply()));
}

}  // namespace

int32_t tejQzAuthCoreAuthenticateParse(const Reply& reply, TejQzAuthCoreAuthenticateResponse* response) {
  TejQzAuthCoreServerError& e = response->serverError;
  e.statusCode = reply.statusCode;
  // A 302 is not a failure by its status alone, but it must still bring the members tested at the
  // end.
  if (!isSuccess(reply.statusCode) && reply.statusCode != 302) e.failed = 1;
  // The body is read even after a failure status, because the server's error code in it makes the
  // returned error more specific.
  const int32_t ret = readJsonBody(reply, &kTokenDef, parsecbAuthenticate, response);
  if (ret < 0) return ret;
  if (e.failed) return nativeError(e);
  constexpr uint32_t kNeeded = AUTH_TOKEN_TYPE | AUTH_SCOPE | AUTH_SSO;
  // A reply with a good status and no error is still refused when one of the three is absent:
  // token_type and scope alone give 3, not the needed 7.
  return (response->members & kNeeded) == kNeeded ? 0 : TEJ_QZ_MGR_ERROR_BAD_REPLY;
}

int32_t tejQzAuthCoreAuthorizeParse(const Reply& reply, TejQzAuthCoreAuthorizeResponse* response) {
  TejQzAuthCoreServerError& e = response->serverError;
  e.statusCode = reply.statusCode;
  if (reply.statusCode != 302) return authorizeErrorReply(reply, &e);
  size_t n = 0;
  char location[kLocationMax + 1];
  int32_t ret = replyHeader(reply.httpRequestId, "Location", location, kLocationMax, &n);
  // Without a Location the redirect cannot be checked for errors, so the grant code is not looked
  // at.
  if (ret >= 0 && n == 0) ret = TEJ_QZ_MGR_ERROR_NO_MEMORY;
  bool sawError = false, sawCode = false;
  if (ret >= 0) ret = scanLocationQuery(location, &e, &sawError, &sawCode);
  if (ret < 0) return ret;
  if (sawCode || sawError) {
    e.failed = 1;
    e.hasServerCode = 1;
    // Errors in the redirect are judged before the grant code. When only "error=" came, the server
    // code passed on is the 0 of the zeroed record.
    return tejQzAuthTokenGetNativeError(302, 1, e.serverCode);
  }
  char grant[kGrantCodeMax + 1];
  ret = replyHeader(reply.httpRequestId, "X-QZ-GRANT-CODE", grant, kGrantCodeMax, &n);
  if (ret >= 0) {
    // The record is zeroed first, so the copied code is followed by zeros as far as the record has
    // room.
    std::memset(&response->code, 0, sizeof(response->code));
    std::memcpy(response->code.code, grant, n);
  }
  std::memset(grant, 0, sizeof(grant));
  return ret;
}

int32_t tejQzAuthCoreAuthorizeRedirectParse(const Reply& reply, TejQzAuthCoreAuthorizeRedirectResponse* response) {
  TejQzAuthCoreServerError& e = response->serverError;
  e.statusCode = reply.statusCode;
  if (reply.statusCode != 302) return authorizeErrorReply(reply, &e);
  size_t n = 0;
  // Measures only: with a null out nothing is copied, so a Location that does not fit leaves the
  // caller's buffer untouched.
  int32_t ret = replyHeader(reply.httpRequestId, "Location", nullptr, kLocationMax, &n);
  if (ret >= 0 && n == 0) ret = TEJ_QZ_MGR_ERROR_EMPTY_LOCATION;
  // The terminator needs a byte too: a buffer of 100 takes at most 99 characters. The query is not
  // scanned here, so a redirect that reports an error is returned as an ordinary location.
  if (ret >= 0 && n >= response->locationSize) ret = TEJ_QZ_MGR_ERROR_NO_MEMORY;
  if (ret >= 0) ret = replyHeader(reply.httpRequestId, "Location", response->location, response->locationSize - 1, &n);
  return ret;
}

int32_t tejQzAuthCoreTicketParse(const Reply& reply, TejQzAuthCoreTicketResponse* response) {
  TejQzAuthCoreServerError& e = response->serverError;
  e.statusCode = reply.statusCode;
  char status[257];
  size_t n = 0;
  int32_t ret = replyHeader(reply.httpRequestId, "X-QZ-Status", status, 256, &n);
  if (ret == TEJ_QZ_MGR_ERROR_NO_MEMORY) return ticketBody(reply, response);  // longer than 256: on to the body
  if (ret < 0) return ret;
  if (n == 0) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // First token: up to ";", blanks and ":" dropped, at most 30 characters.
  char token[31];
  size_t t = 0, i = 0;
  for (; i < n && status[i] != ';'; ++i) {
    if (status[i] == ' ' || status[i] == ':' || status[i] == '\t') continue;
    if (t == 30) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
    token[t++] = status[i];
  }
  token[t] = '\0';
  // Compares only the first two characters and ignores case; a header that does not start with
  // "NG" leads on to the body.
  if (strncasecmp(token, "NG", 2) != 0) return ticketBody(reply, response);
  int32_t reason = -1;
  // The search starts past the ";" and the character after it. "NG; reason=1f" stops with i = 2,
  // searches from index 4 and finds "reason" there. The length test keeps the start inside the
  // text when no ";" was met.
  const char* p = i + 2 <= n ? std::strstr(status + i + 2, "reason") : nullptr;
  if (p != nullptr) {
    p += 6;
    char value[31];
    size_t v = 0;
    for (; *p != '\0' && *p != ';'; ++p) {
      // Blanks and "=" are dropped wherever they occur, so "= 1f" and "=1f" both give "1f".
      if (*p == ' ' || *p == '=' || *p == '\t') continue;
      if (v == 30) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
      value[v++] = *p;
    }
    value[v] = '\0';
    uint32_t parsed = 0;
    int consumed = 0;
    // The reason is hexadecimal and must be one byte: "1f" gives 31. Empty text, trailing
    // characters or a value above ff leave reason at -1.
    if (v != 0 && tejQzStrToUInt32(value, &parsed, 16, &consumed) >= 0 && value[consumed] == '\0' && parsed <= 0xff)
      reason = (int32_t)parsed;
  }
  // The reason is added to the base code, so each of the 256 reasons has its own error. The
  // separate code keeps a missing reason apart from reason 0.
  return reason >= 0 ? TEJ_QZ_MGR_ERROR_TICKET_REFUSED + reason : TEJ_QZ_MGR_ERROR_TICKET_REFUSED_NO_REASON;
}

extern "C" {

int32_t tejQzAuthCoreAuthenticate(TejQzAuthCoreRequest* request, const TejQzClientId* clientId,
                                  const TejQzClientSecret* clientSecret, const TejQzLoginId* loginId,
                                  const TejQzPassword* password, TejQzSsoToken* ssoToken,
                                  TejQzAuthCoreServerError* serverError) {
  if (request == nullptr || clientId == nullptr || clientSecret == nullptr || loginId == nullptr ||
      password == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The user's name and password travel in the form body, not in the URL, and are escaped since
  // they may hold "&" or "=".
  const Pair pairs[] = {{"username", loginId->data, true},     {"password", password->data, true},
                        {"grant_type", "password", false},      {"client_id", clientId->id, true},
                        {"client_secret", clientSecret->secret, true}, {"scope", "openid", false}};
  return runTokenEndpoint(request, pairs, 6, nullptr, ssoToken, serverError);
}

int32_t tejQzAuthCoreRefreshSsoToken(TejQzAuthCoreRequest* request, TejQzSsoToken* ssoToken,
                                     const TejQzClientId* clientId, const TejQzClientSecret* clientSecret,
                                     TejQzAuthCoreServerError* serverError) {
  if (request == nullptr || ssoToken == nullptr || clientId == nullptr || clientSecret == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // The token is both input and output. The cookie takes its own copy first, because parsing the
  // reply overwrites the caller's record.
  char cookie[kCookieSize];
  if (formatCookie(cookie, sizeof(cookie), ssoToken) < 0) return TEJ_QZ_MGR_ERROR_NO_MEMORY;
  // No user name or password is sent here; the cookie stands in for them.
  const Pair pairs[] = {{"grant_type", "sso_cookie", false},
                        {"client_id", clientId->id, true},
                        {"client_secret", clientSecret->secret, true},
                        {"scope", "openid", false}};
  const int32_t ret = runTokenEndpoint(request, pairs, 4, cookie, ssoToken, serverError);
  std::memset(cookie, 0, sizeof(cookie));
  return ret;
}

int32_t tejQzAuthCoreAuthorize(TejQzAuthCoreRequest* request, const TejQzSsoToken* ssoToken,
                               const TejQzClientId* clientId, const char* redirectUri, const char* scope,
                               const void* consoleToken, size_t consoleTokenLength, TejQzAuthorizationCode* code,
                               TejQzAuthCoreServerError* serverError) {
  if (request == nullptr || clientId == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  // Passes a null state, which is then left out of the URL. The reader captures by reference,
  // which holds because runAuthorize calls it before returning.
  return runAuthorize(request, ssoToken, clientId, redirectUri, scope, nullptr, consoleToken, consoleTokenLength,
                      [&](const Reply& reply) {
                        TejQzAuthCoreAuthorizeResponse r;
                        std::memset(&r, 0, sizeof(r));
                        const int32_t ret = tejQzAuthCoreAuthorizeParse(reply, &r);
                        if (serverError != nullptr) *serverError = r.serverError;
                        // Only a redirect carries a code: a 200 leaves the caller's record.
                        if (ret >= 0 && code != nullptr && r.serverError.statusCode == 302) *code = r.code;
                        std::memset(&r.code, 0, sizeof(r.code));
                        return ret;
                      });
}

int32_t tejQzAuthCoreAuthorizeRedirect(TejQzAuthCoreRequest* request, const TejQzSsoToken* ssoToken,
                                       const TejQzClientId* clientId, const char* redirectUri, const char* scope,
                                       const char* state, const void* consoleToken, size_t consoleTokenLength,
                                       size_t locationSize, char* location, TejQzAuthCoreServerError* serverError) {
  if (request == nullptr || clientId == nullptr || redirectUri == nullptr || locationSize == 0 ||
      location == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return runAuthorize(request, ssoToken, clientId, redirectUri, scope, state, consoleToken, consoleTokenLength,
                      [&](const Reply& reply) {
                        TejQzAuthCoreAuthorizeRedirectResponse r;
                        std::memset(&r, 0, sizeof(r));
                        r.locationSize = locationSize;
                        r.location = location;
                        // The response points at the caller's buffer, so the location is written
                        // there directly and needs no copy afterwards.
                        const int32_t ret = tejQzAuthCoreAuthorizeRedirectParse(reply, &r);
                        if (serverError != nullptr) *serverError = r.serverError;
                        return ret;
                      });
}

int32_t tejQzAuthCoreUserInfo(TejQzAuthCoreRequest* request, const char* accessToken, const TejQzIdToken* idToken,
                              TejQzFixedAccountInfo* fixed, TejQzVariableAccountInfo* variable,
                              TejQzParentalControlInfo* parental, TejQzAuthCoreServerError* serverError) {
  if (request == nullptr || accessToken == nullptr || idToken == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  Operation op;
  int32_t ret = op.begin(request, false);
  if (ret < 0) return op.finish(ret);
  char host[kHostSize] = {};
  char bearer[264] = {};
  char hostHeader[kHostSize] = {};
  // Chooses between two services that take the token differently: one in the query, the other in
  // an Authorization header.
  const bool rc = tejQzAuthTokenIsRcDakUserInfo() > 0;
  Header headers[1] = {{nullptr, nullptr}};
  if (rc) {
    // The token travels in the query here: percent-encoded like every other value.
    if ((ret = tejQzAuthTokenGetRcDakUserInfoFqdn(host, kHostSize)) < 0) return op.finish(ret);
    if ((ret = op.buildUrl(host, kRcUserInfoPath)) < 0 || !append(op.url, kWorkSize, "?"))
      return op.finish(ret < 0 ? ret : TEJ_QZ_MGR_ERROR_NO_MEMORY);
    const Pair pairs[] = {{"accessToken", accessToken, true}};
    if ((ret = appendPairs(op.url, op.escape, pairs, 1)) < 0) return op.finish(ret);
    std::snprintf(hostHeader, sizeof(hostHeader), "%s", host);
    headers[0] = {"Host", hostHeader};
  } else {
    if ((ret = tejQzUtilBuildServerHostName(kUserInfoService, host, kHostSize)) < 0 ||
        (ret = op.buildUrl(host, kUserInfoPath)) < 0)
      return op.finish(ret);
    const int n = std::snprintf(bearer, sizeof(bearer), "Bearer %s", accessToken);
    // "Bearer " takes 7 characters, so a token of 256 just fits with the terminator in 264 bytes;
    // a longer one is refused, not cut.
    if (n < 0 || (size_t)n >= sizeof(bearer)) return op.finish(TEJ_QZ_MGR_ERROR_NO_MEMORY);
    headers[0] = {"Authorization", bearer};
  }
  ret = op.send(TEJ_HTTP_METHOD_GET, headers, 1, false);
  std::memset(bearer, 0, sizeof(bearer));
  if (ret < 0) return op.finish(ret);
  TejQzAuthCoreUserInfoResponse r;
  ret = tejQzAuthCoreUserInfoParse(op.reply(), &r);
  if (serverError != nullptr) *serverError = r.serverError;
  // The three account records are written together and only on success, so a failed call leaves
  // the caller's old ones in place. Each may be null when it is not wanted.
  if (ret >= 0) {
    if (fixed != nullptr) *fixed = r.fixed;
    if (variable != nullptr) *variable = r.variable;
    if (parental != nullptr) *parental = r.parental;
  }
  return op.finish(ret);
}

int32_t tejQzAuthCoreGetTicket(TejQzAuthCoreRequest* request, const char* accessToken, size_t capacity,
                               size_t* ticketLength, uint8_t* ticket, TejQzAuthCoreServerError* serverError) {
  if (request == nullptr || accessToken == nullptr || ticketLength == nullptr || ticket == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  Operation op;
  int32_t ret = op.begin(request, true);
  if (ret < 0) return op.finish(ret);
  char host[kHostSize] = {};
  if ((ret = tejQzAuthTokenGetTicketFqdn(host, kHostSize)) < 0) return op.finish(ret);
  if ((ret = op.buildUrl(host, kTicketPath)) < 0) return op.finish(ret);
  // The token goes into the form body, which is why begin was asked for one.
  const Pair pairs[] = {{"access_token", accessToken, true}};
  if ((ret = appendPairs(op.body, op.escape, pairs, 1)) < 0) return op.finish(ret);
  const Header headers[] = {{"X-QZ-Version", "4.00"}, {"X-Platform-Version", "ZUK 0.91"}};
  op.maxReply = capacity;  // the ticket must fit the caller's buffer
  if ((ret = op.send(TEJ_HTTP_METHOD_POST, headers, 2, true)) < 0) return op.finish(ret);
  TejQzAuthCoreTicketResponse r;
  std::memset(&r, 0, sizeof(r));
  r.capacity = capacity;
  // Length and buffer are the caller's own, filled while the reply is read, so they mean nothing
  // unless the call succeeds.
  r.length = ticketLength;
  r.ticket = ticket;
  ret = tejQzAuthCoreTicketParse(op.reply(), &r);
  if (serverError != nullptr) *serverError = r.serverError;
  return op.finish(ret);
}

int32_t tejQzAuthCoreParseJsonUserInfo(const char* json, size_t maxLength, TejQzFixedAccountInfo* fixed,
                                       TejQzVariableAccountInfo* variable, TejQzParentalControlInfo* parental) {
  return tejQzAuthCoreUtilParseJsonUserInfo(json, maxLength, fixed, variable, parental);
}

int32_t tejQzAuthCoreParseSsoCookie(const char* cookie, size_t maxLength, TejQzSsoToken* out) {
  return tejQzAuthCoreUtilParseSsoCookie(cookie, maxLength, out);
}

}  // extern "C"
