// HTTP transactions: a template, one request over one connection (owned or pooled) with
// each blocking step bound to the caller's handle, and the platform client's error mapping.
#include <string.h>

#include "qzext/http/http_connection_pool.h"
#include "qzext/http/http_trans.h"
#include "qzext/manager_calls.h"
#include "qzext/util.h"

namespace tej::qz {

// Runs HTTP requests on top of the platform client. A template id is needed to open a connection,
// a connection to create a request, and a transaction holds one of each until it is destroyed.
// Steps that may block go through one helper that ties them to the caller's handle and reports
// failures to the pool, so a pooled connection that failed is replaced instead of reused. The URI
// type splits and joins addresses, and the account transaction adds a bearer token to the request
// and turns an error reply into a result code.
#define HTTP_TRANS_ASSERT(expr) TEJ_QZ_ASSERT_IN("http_trans.cpp", expr)

// ---- HttpTemplate ----

HttpTemplate::~HttpTemplate() { Destroy(); }

int HttpTemplate::Init(int contextId, const char* userAgent, int version, bool autoProxy) {
  HTTP_TRANS_ASSERT(!IsInit());
  const int ret = tejHttpCreateTemplate(contextId, userAgent, version, autoProxy ? 1 : 0);
  if (ret < 0) return ret;
  m_tmplId = ret;
  return 0;
}

int HttpTemplate::SetAuthInfoCallback(TejHttpAuthInfoCallback callback, void* arg) {
  const int ret = tejHttpSetAuthInfoCallback(m_tmplId, callback, arg);
  return ret < 0 ? ret : 0;
}

// Can be called repeatedly, the destructor included: the id is zeroed after the first delete, and
// 0 stands for no template.
int HttpTemplate::Destroy() {
  if (m_tmplId != 0) {
    tejHttpDeleteTemplate(m_tmplId);
    m_tmplId = 0;
  }
  return 0;
}

// ---- HttpRequestCancelableScope ----

void HttpRequestCancelableScope::CancelImpl(int) { tejHttpAbortRequest(m_reqId); }

// ---- HttpTrans ----

HttpTrans::~HttpTrans() {
  // The request goes before its connection is released, because a pool may lend the connection to
  // another thread as soon as it is back.
  if (m_reqId != 0) tejHttpDeleteRequest(m_reqId);
  releaseConnection();
}

// Leaves m_connId as it was; callers that keep the object alive must zero it, or a second call
// would release the same id again.
void HttpTrans::releaseConnection() {
  if (m_connId == 0) return;
  if (m_pool != nullptr) {
    m_pool->ReleaseConnection(m_connId);
  } else {
    tejHttpDeleteConnection(m_connId);
  }
}

void HttpTrans::Destroy() {
  if (m_reqId != 0) tejHttpDeleteRequest(m_reqId);
  releaseConnection();
  m_pool = nullptr;
  m_connId = 0;
  m_reqId = 0;
}

// Only failures are recorded, so a later successful step does not clear an earlier error and the
// pool still replaces the connection.
void HttpTrans::reportError(int code) {
  if (code < 0 && m_pool != nullptr) m_pool->SetConnectionError(m_connId, code);
}

// Second half of each Init, taking over the result of the connection step so that both kinds of
// failure share one cleanup. If the connection step failed, m_connId is still 0 and
// releaseConnection does nothing; if request creation failed, the connection goes back to its pool
// or is deleted.
int HttpTrans::initRequest(const HttpTemplate&, HttpConnectionPool* pool, int connResult, int method,
                           const char* target, unsigned long long contentLength, bool withUrl) {
  // Set before the failure path, since releaseConnection uses it to choose between returning the
  // connection to the pool and deleting it.
  m_pool = pool;
  int ret = connResult;
  if (ret >= 0) {
    ret = withUrl ? tejHttpCreateRequestWithURL(m_connId, method, target, contentLength)
                  : tejHttpCreateRequest(m_connId, method, target, contentLength);
  }
  if (ret < 0) {
    releaseConnection();
    m_pool = nullptr;
    m_connId = 0;
    return ret;
  }
  m_reqId = ret;
  m_received = 0;
  return 0;
}

// A transaction that already has a request is refused with a code; a missing template or a
// leftover connection is a programming error and asserts.
int HttpTrans::checkFresh(const HttpTemplate& tmpl) const {
  if (m_reqId != 0) return TEJ_QZ_LIB_ERROR_ALREADY_INIT;
  HTTP_TRANS_ASSERT(tmpl.GetId() != 0);
  HTTP_TRANS_ASSERT(m_connId == 0);
  HTTP_TRANS_ASSERT(m_reqId == 0);
  return 0;
}

int HttpTrans::Init(const HttpTemplate& tmpl, HttpConnectionPool* pool, int method, const char* scheme,
                    const char* host, unsigned short port, const char* path, unsigned long long contentLength) {
  int ret = checkFresh(tmpl);
  if (ret < 0) return ret;
  if (pool != nullptr) {
    int connId = 0;
    ret = pool->GetConnection(tmpl, scheme, host, port, &connId);
    // Stored only on success, so that after a failure the id stays 0 and the cleanup in
    // initRequest has nothing to release.
    if (ret >= 0) m_connId = connId;
  } else {
    ret = tejHttpCreateConnection(tmpl.GetId(), host, scheme, port, 1);
    if (ret >= 0) m_connId = ret;
  }
  return initRequest(tmpl, pool, ret, method, path, contentLength, false);
}

int HttpTrans::Init(const HttpTemplate& tmpl, int method, const char* scheme, const char* host, unsigned short port,
                    const char* path, unsigned long long contentLength) {
  return Init(tmpl, nullptr, method, scheme, host, port, path, contentLength);
}

int HttpTrans::Init(const HttpTemplate& tmpl, HttpConnectionPool* pool, int method, const char* url,
                    unsigned long long contentLength) {
  int ret = checkFresh(tmpl);
  if (ret < 0) return ret;
  if (pool != nullptr) {
    int connId = 0;
    ret = pool->GetConnection(tmpl, url, &connId);
    if (ret >= 0) m_connId = connId;
  } else {
    ret = tejHttpCreateConnectionWithURL(tmpl.GetId(), url, 1);
    if (ret >= 0) m_connId = ret;
  }
  return initRequest(tmpl, pool, ret, method, url, contentLength, true);
}

int HttpTrans::Init(const HttpTemplate& tmpl, int method, const char* url, unsigned long long contentLength) {
  return Init(tmpl, nullptr, method, url, contentLength);
}

int HttpTrans::SetRequestHeader(const char* name, const char* value) {
  return tejHttpAddRequestHeader(m_reqId, name, value, TEJ_HTTP_HEADER_OVERWRITE);
}

int HttpTrans::AddRequestHeader(const char* name, const char* value) {
  return tejHttpAddRequestHeader(m_reqId, name, value, TEJ_HTTP_HEADER_ADD);
}

// A zero field leaves that timeout untouched. The calls stop at the first failure, and timeouts
// set before it stay in force.
int HttpTrans::SetTimeout(const TimeoutParam* param) {
  int ret;
  if (param->connectTimeout != 0 && (ret = tejHttpSetConnectTimeOut(m_reqId, param->connectTimeout)) < 0) return ret;
  if (param->sendTimeout != 0 && (ret = tejHttpSetSendTimeOut(m_reqId, param->sendTimeout)) < 0) return ret;
  if (param->recvTimeout != 0 && (ret = tejHttpSetRecvTimeOut(m_reqId, param->recvTimeout)) < 0) return ret;
  return 0;
}

int HttpTrans::SetRequestContentType(const char* type) {
  HTTP_TRANS_ASSERT(IsInit());
  return tejHttpAddRequestHeader(m_reqId, "Content-Type", type, TEJ_HTTP_HEADER_OVERWRITE);
}

int HttpTrans::SetRequestContentLength(unsigned long long length) {
  HTTP_TRANS_ASSERT(IsInit());
  const int ret = tejHttpSetRequestContentLength(m_reqId, length);
  reportError(ret);
  return ret < 0 ? ret : 0;
}

// One blocking HTTP call bound to the handle: cancelling the handle aborts the request
// and turns the step's result into the cancel code.
template <typename Call>
int HttpTrans::cancellable(Handle* handle, Call call) {
  HttpRequestCancelableScope scope(m_reqId);
  const int ret = RunCancelableStep(scope, handle, call);
  // Reports the result after the cancel code has been put in, so a cancelled step with a negative
  // code also marks a pooled connection for replacement.
  reportError(ret);
  return ret;
}

int HttpTrans::SendRequest(Handle* handle, const void* body, unsigned size) {
  HTTP_TRANS_ASSERT(IsInit());
  const int ret = cancellable(handle, [&] { return tejHttpSendRequest(m_reqId, body, size); });
  return ret < 0 ? ret : 0;
}

int HttpTrans::GetResponseStatusCode(Handle* handle, int* status) {
  HTTP_TRANS_ASSERT(IsInit());
  const int ret = cancellable(handle, [&] { return tejHttpGetStatusCode(m_reqId, status); });
  return ret < 0 ? ret : 0;
}

int HttpTrans::GetResponseContentLength(Handle* handle, bool* known, unsigned long long* length) {
  HTTP_TRANS_ASSERT(IsInit());
  // Filled in place of the caller's outputs, which therefore stay unchanged on failure. A reply
  // without a stated length gives known = false and length 0.
  int32_t kind = 0;
  uint64_t len = 0;
  const int ret = cancellable(handle, [&] { return tejHttpGetResponseContentLength(m_reqId, &kind, &len); });
  if (ret < 0) return ret;
  *known = kind == TEJ_HTTP_CONTENTLEN_EXIST;
  *length = *known ? len : 0;
  return 0;
}

// With a buffer, does a single read that may return less than size; success with 0 received means
// the end of the body. A null buffer or a zero size selects the drain loop instead, which reads
// everything left.
int HttpTrans::RecvResponse(Handle* handle, void* buf, unsigned size, unsigned* received) {
  HTTP_TRANS_ASSERT(IsInit());
  if (received != nullptr) *received = 0;
  if (buf != nullptr && size > 0) {
    const int n = cancellable(handle, [&] { return tejHttpReadData(m_reqId, buf, size); });
    if (n < 0) return n;
    if (received != nullptr) *received += static_cast<unsigned>(n);
    m_received += static_cast<unsigned>(n);
    return 0;
  }
  // Drain: read the rest of the body through one scratch buffer and drop it.
  TejQzAllocator& a = m_allocator->allocator;
  void* scratch = a.malloc(kDrainSize, a.user);
  if (scratch == nullptr) {
    // The rest of the body is still unread here, so the error is recorded to keep the pool from
    // lending this connection out again.
    reportError(m_allocator->exhaustedCode);
    return m_allocator->exhaustedCode;
  }
  int ret = 0;
  for (;;) {
    const int n = cancellable(handle, [&] { return tejHttpReadData(m_reqId, scratch, kDrainSize); });
    if (n < 0) {
      ret = n;
      break;
    }
    // A read of 0 bytes is the end of the body.
    if (n == 0) break;
    if (received != nullptr) *received += static_cast<unsigned>(n);
    m_received += static_cast<unsigned>(n);
  }
  a.free(scratch, a.user);
  return ret;
}

int HttpTrans::SkipResponse(Handle* handle) { return RecvResponse(handle, nullptr, 0, nullptr); }

int HttpTrans::Read(Handle* handle, void* buf, unsigned size, unsigned* read) {
  return RecvResponse(handle, buf, size, read);
}

// Each call is a whole SendRequest, so a successful one counts all of size as written; on failure
// written is not touched.
int HttpTrans::Write(Handle* handle, const void* buf, unsigned size, unsigned* written) {
  const int ret = SendRequest(handle, buf, size);
  if (ret < 0) return ret;
  if (written != nullptr) *written = size;
  return 0;
}

// ---- HttpUri ----

HttpUri::~HttpUri() { release(); }

// The component pointers taken by Parse belong to this block, so they must not be used after it is
// freed.
void HttpUri::release() {
  if (m_storage != nullptr) {
    m_allocator->allocator.free(m_storage, m_allocator->allocator.user);
    m_storage = nullptr;
  }
}

// Parses twice: the first pass, without storage, only finds how many bytes the parts need, and the
// second fills a block of that size. The old block is freed first, so text must not point into the
// same uri.
int HttpUri::Parse(HttpUri* uri, const char* text) {
  uri->release();
  TejHttpUriElement e{};
  size_t required = 0;
  int ret = tejHttpUriParse(&e, text, nullptr, &required, 0);
  if (ret < 0) return ret;
  TejQzAllocator& a = uri->m_allocator->allocator;
  uri->m_storage = a.malloc(required, a.user);
  if (uri->m_storage == nullptr) return uri->m_allocator->exhaustedCode;
  if ((ret = tejHttpUriParse(&e, text, uri->m_storage, nullptr, required)) < 0) return ret;
  uri->m_opaque = e.opaque != 0;
  uri->m_scheme = e.scheme;
  uri->m_username = e.username;
  uri->m_password = e.password;
  uri->m_hostname = e.hostname;
  uri->m_path = e.path;
  uri->m_query = e.query;
  uri->m_fragment = e.fragment;
  uri->m_port = e.port;
  return 0;
}

int HttpUri::Build(const HttpUri* uri, char* buf, unsigned size, unsigned* required, unsigned options) {
  TejHttpUriElement e{};
  e.opaque = uri->m_opaque ? 1 : 0;
  e.scheme = uri->m_scheme;
  e.username = uri->m_username;
  e.password = uri->m_password;
  e.hostname = uri->m_hostname;
  e.path = uri->m_path;
  e.query = uri->m_query;
  e.fragment = uri->m_fragment;
  e.port = uri->m_port;
  size_t need = 0;
  const int ret = tejHttpUriBuild(buf, &need, size, &e, options);
  // Written even when the build fails, so a caller whose buffer was too short can learn the size;
  // it is 0 if the library reported none.
  if (required != nullptr) *required = static_cast<unsigned>(need);
  return ret < 0 ? ret : 0;
}

int HttpUri::Concat(const char* base, const char* path, char* dst, unsigned dstSize, unsigned* required) {
  if (base == nullptr || path == nullptr || base[0] == '\0' || path[0] != '/') return TEJ_QZ_LIB_ERROR_INVALID;
  size_t keep = strlen(base);
  while (keep > 0 && base[keep - 1] == '/') {
    // Dropping this slash leaves only the first character (or nothing) of base.
    if (keep - 1 <= 1) return TEJ_QZ_LIB_ERROR_INVALID;
    --keep;
  }
  const size_t pathLen = strlen(path);
  const size_t need = keep + pathLen + 1;
  if (dst != nullptr) {
    if (dstSize < need) return TEJ_QZ_LIB_ERROR_BUFFER_SHORT;
    memcpy(dst, base, keep);
    // The extra byte copies the terminator of path.
    memcpy(dst + keep, path, pathLen + 1);
  }
  if (required != nullptr) *required = static_cast<unsigned>(need);
  return 0;
}

// ---- QzHttpClient ----

int QzHttpClient::Init(int contextId) {
  const int ret = m_template.Init(contextId, nullptr, TEJ_HTTP_VERSION_1_1, false);
  if (ret < 0) {
    m_template.Destroy();
    return ret;
  }
  m_contextId = contextId;
  return 0;
}

int QzHttpClient::Destroy() { return m_template.Destroy(); }

// ---- QzAccessToken ----

QzAccessToken::QzAccessToken() { memset(&m_token, 0, sizeof m_token); }
QzAccessToken::QzAccessToken(const QzAccessToken& other) : Object() { m_token = other.m_token; }
QzAccessToken::QzAccessToken(const TejQzAccessToken& token) { m_token = token; }
QzAccessToken& QzAccessToken::operator=(const QzAccessToken& other) {
  m_token = other.m_token;
  return *this;
}

// Looks at the whole record, so a token with empty text but a set expiration does not count as
// empty.
bool QzAccessToken::IsEmpty() const {
  const auto* p = reinterpret_cast<const uint8_t*>(&m_token);
  for (size_t i = 0; i < sizeof m_token; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// explicit_bzero, unlike a plain memset, is not dropped by the compiler when the token is about to
// go out of scope.
void QzAccessToken::Clear() { explicit_bzero(&m_token, sizeof m_token); }

int QzAccessToken::GetAccessToken(Handle* handle, const QzOnlineId& id, QzAccessToken* out) {
  TejQzManagerIntCalls calls;
  int ret = tejQzGetManagerIntCalls(&calls);
  if (ret < 0) return ret;
  const int32_t requestId = calls.createRequest();
  if (requestId < 0) return requestId;
  {
    // The inner block ends the scope before deleteRequest runs, so a cancel cannot reach a request
    // id that is already deleted.
    QzManagerCancelableScope scope(requestId);
    ret = RunCancelableStep(scope, handle, [&] {
      // The id token that comes with the access token is not wanted here.
      TejQzIdToken idToken{};
      const int32_t r = calls.getDakToken(requestId, &id.Get(), &out->m_token, &idToken);
      explicit_bzero(&idToken, sizeof idToken);
      return r;
    });
  }
  calls.deleteRequest(requestId);
  return ret < 0 ? ret : 0;
}

// ---- QzHttpTrans ----

QzHttpTrans::QzHttpTrans(QzHttpClient& client, const QzOnlineId& id)
    : HttpTrans(client.GetAllocator()), m_client(&client), m_onlineId(id) {}

// Needs 7 bytes for the prefix, the token text and a terminator: a 40-character token takes 48
// bytes. The memset supplies the terminator, and strnlen keeps the scan inside the field even if
// the text fills it completely.
int QzHttpTrans::BuildAuthorizationHeader(const QzAccessToken& token, char* dst, unsigned size) {
  static constexpr char kBearer[] = "Bearer ";
  memset(dst, 0, size);
  const size_t textLen = strnlen(token.Get().token, sizeof token.Get().token);
  if (sizeof kBearer - 1 + textLen + 1 > size) return TEJ_QZ_LIB_ERROR_BUFFER_SHORT;
  memcpy(dst, kBearer, sizeof kBearer - 1);
  memcpy(dst + sizeof kBearer - 1, token.Get().token, textLen);
  return 0;
}

int QzHttpTrans::SetRequestAccessToken(Handle* handle) {
  QzAccessToken token;
  int ret = QzAccessToken::GetAccessToken(handle, m_onlineId, &token);
  if (ret < 0) return ret;
  char value[kAuthorizationSize];
  ret = BuildAuthorizationHeader(token, value, sizeof value);
  if (ret == 0) ret = SetRequestHeader("Authorization", value);
  // Both the header text and the token are wiped from the stack whether or not the header could be
  // set.
  explicit_bzero(value, sizeof value);
  token.Clear();
  return ret < 0 ? ret : 0;
}

// Returns 0 for a 2xx status. Otherwise it reads the error body and returns the code found there,
// so it consumes the response and should come after the status is available and before the body is
// read elsewhere.
int QzHttpTrans::GetResultCode(Handle* handle) {
  int status = 0;
  int ret = GetResponseStatusCode(handle, &status);
  if (ret < 0) return ret;
  if (status >= 200 && status <= 299) return 0;
  TejQzAllocator& a = allocator()->allocator;
  char* body = static_cast<char*>(a.malloc(kErrorBodySize, a.user));
  // Without a buffer the body is not read; the status still tells what failed.
  if (body == nullptr) return allocator()->exhaustedCode;
  // The body is read until it ends or the buffer is full; the rest of a longer one stays
  // unread, and what was held is read for the server's code.
  unsigned held = 0;
  // One byte stays free for the terminator. Several reads may be needed, as each can return less
  // than was asked for.
  while (held < kErrorBodySize - 1) {
    unsigned n = 0;
    if ((ret = RecvResponse(handle, body + held, kErrorBodySize - 1 - held, &n)) < 0) break;
    if (n == 0) break;
    held += n;
  }
  if (ret >= 0) {
    body[held] = '\0';
    ret = tejQzServerErrorJsonGetErrorCode(status, body, held);
    // The status was not 2xx, so a reader result that is not negative must not pass as success and
    // is replaced by an error.
    if (ret >= 0) ret = TEJ_QZ_LIB_ERROR_UNINITIALIZED;
  }
  a.free(body, a.user);
  return ret;
}

}  // namespace tej::qz
