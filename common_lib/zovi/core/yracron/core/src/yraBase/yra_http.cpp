/*
 * Brings up a network pool, a TLS context and an HTTP context, in that order, and runs HTTP
 * requests on them. YraHttp::init comes first, because a client makes its template from the HTTP
 * context; a transaction then makes a connection from the template and a request from the
 * connection. After create, headers and options are set, sendRequest sends, and status, headers
 * and body are read back. Library callbacks find their transaction through the user pointer to
 * give credentials, track redirects and tune the socket. The httpvalue functions only parse text.
 */
#include "yra/yra_http.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "http/http.h"
#include "net/net.h"
#include "tls/ssl.h"
#include "yra/yra_buffer.h"
#include "yra/yra_errors.h"
#include "yra/yra_http_url.h"
#include "yra/yra_ut.h"

namespace yra {
namespace {

// An id of -1 means not held; releaseContexts tests for it, so a half-finished init can be undone.
// A priority or policy of -1 means unset, and clients then skip that option.
struct EngineHttpState {
  int32_t httpContext = -1;
  int32_t netPool = -1;
  int32_t sslContext = -1;
  int32_t priority = -1;
  int32_t policy = -1;
  YraHttpClient* shared = nullptr;
};
EngineHttpState g_http;

// Never destroyed: the engine's workers may still run when the process ends after its
// shutdown request, past the static destructors.
kiv::thread::RMutex& g_transactionLock = *new kiv::thread::RMutex("TejZoviHttpTransaction");

// Times are in microseconds: 4 s for a resolve and 30 s for each of connect, send and receive.
constexpr uint32_t kDefaultResolveTimeOutUs = 4000000;
constexpr int32_t kDefaultResolveRetry = 2;
constexpr uint32_t kDefaultIoTimeOutUs = 30000000;
// Passed to snprintf as the buffer size, so it includes the NUL: at most 254 characters are
// copied.
constexpr size_t kCredentialMax = 255;

void logFailure(int line, const char* call, int32_t rc) {
  char text[256];
  std::snprintf(text, sizeof text, "[FILE:%s,Line:%d] %s error :[%d] [0x%x]\n", __FILE__, line, call, rc,
                static_cast<unsigned>(rc));
  std::printf("%s", text);
}

// Releases the contexts and the pool this layer holds; the last result (0 when no call
// was made).
int32_t releaseContexts() {
  int32_t last = 0;
  // Release runs against the order of init: the HTTP context was made from the TLS context and the
  // pool, so it ends first. An id is reset even when its call fails, so a later call does not try
  // it again.
  if (g_http.httpContext != -1) {
    last = tejHttpTerm(g_http.httpContext);
    if (last < 0) logFailure(__LINE__, "tejHttpTerm()", last);
    g_http.httpContext = -1;
  }
  if (g_http.sslContext != -1) {
    last = tejSslTerm(g_http.sslContext);
    if (last < 0) logFailure(__LINE__, "tejSslTerm()", last);
    g_http.sslContext = -1;
  }
  if (g_http.netPool == -1) return last;
  last = tejNetPoolDestroy(g_http.netPool);
  if (last < 0) logFailure(__LINE__, "tejNetPoolDestroy()", last);
  g_http.netPool = -1;
  return last;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Bounded search of a NUL-terminated needle in (text, length).
const char* find(const char* text, size_t length, const char* needle) {
  const size_t n = std::strlen(needle);
  if (n == 0 || length < n) return nullptr;
  // The bound keeps memcmp inside the text: with length 5 and a needle of 3, i runs from 0 to 2.
  for (size_t i = 0; i + n <= length; ++i) {
    if (std::memcmp(text + i, needle, n) == 0) return text + i;
  }
  return nullptr;
}

// Response header names whose values are never printed.
bool isSecretHeader(const char* line, size_t length) {
  static const char* const kNames[] = {"Set-Cookie", "Authorization", "Proxy-Authorization", "Cookie"};
  for (const char* name : kNames) {
    const size_t n = std::strlen(name);
    // The length test comes first so that line[n] is in range. Requiring the colon right after the
    // name stops "Cookie" from matching a longer name such as "Cookie2", and it assures
    // dumpResponseHeaders of finding a colon.
    if (length > n && line[n] == ':' && strncasecmp(line, name, n) == 0) return true;
  }
  return false;
}

}  // namespace

// ---- engine start-up and shutdown ----

int32_t YraHttp::init(int32_t priority, int32_t policy) {
  // Each id is stored in g_http as soon as it exists, so a later failing step can call
  // releaseContexts to undo the earlier ones. The caller gets the negative code of the step that
  // failed.
  const int32_t pool = tejNetPoolCreate(kPoolName, kPoolSize, 0);
  if (pool < 0) {
    logFailure(__LINE__, "tejNetPoolCreate()", pool);
    return pool;
  }
  g_http.netPool = pool;
  const int32_t ssl = tejSslInit(kSslPoolSize);
  if (ssl < 0) {
    logFailure(__LINE__, "tejSslInit()", ssl);
    releaseContexts();
    return ssl;
  }
  g_http.sslContext = ssl;
  const int32_t http = tejHttpInit(pool, ssl, kHttpPoolSize);
  if (http < 0) {
    logFailure(__LINE__, "tejHttpInit()", http);
    releaseContexts();
    return http;
  }
  g_http.httpContext = http;
  g_http.priority = priority;
  g_http.policy = policy;
  // Runs last because the shared client reads the HTTP context id and the default priority and
  // policy from g_http while it is built.
  YraHttpClient::initialize();
  return 0;
}

int32_t YraHttp::term() {
  // The shared client's template was made from the HTTP context, so it is deleted before that
  // context ends.
  YraHttpClient::finalize();
  return releaseContexts();
}

int32_t YraHttp::getDefaultPriority() { return g_http.priority; }
int32_t YraHttp::getDefaultPolicy() { return g_http.policy; }
int32_t YraHttp::getHttpContextId() { return g_http.httpContext; }
int32_t YraHttp::getSslContextId() { return g_http.sslContext; }
YraHttpClient* YraHttp::getSharedClient() { return g_http.shared; }

int32_t YraHttp::getIpAddress(const char* host, yrastring& out) {
  const int32_t resolver = tejNetResolverCreate(kPoolName, g_http.netPool, 0);
  if (resolver < 0) return resolver;
  TejNetInAddr address{};
  const int32_t rc = tejNetResolverStartNtoa(resolver, host, &address, 0, 0, 0);
  if (rc < 0) {
    // The resolver is destroyed on this path too, but the caller gets the lookup's error, not the
    // result of the destroy.
    tejNetResolverDestroy(resolver);
    return rc;
  }
  // Room for the longest dotted IPv4 text, 15 characters, and its NUL.
  char text[16] = {};
  if (tejNetInetNtop(TEJ_NET_AF_INET, &address, text, sizeof text) != nullptr) out = text;
  return tejNetResolverDestroy(resolver);
}

// ---- clients ----

YraHttpClient::CreateParam::CreateParam(const char* agentText)
    : agent(agentText != nullptr ? agentText : ""),
      priority(YraHttp::getDefaultPriority()),
      policy(YraHttp::getDefaultPolicy()) {}

YraHttpClient::YraHttpClient(const CreateParam& param) : param_(param) {
  templateId_ = tejHttpCreateTemplate(YraHttp::getHttpContextId(), param_.agent.c_str(), TEJ_HTTP_VERSION_1_1, 1);
  // A constructor has no result to return: the negative id stays in templateId_, and create later
  // hands it to the library.
  if (templateId_ < 0) return;
  // A negative value, such as the unset default of -1, leaves the template's own setting alone.
  if (param_.priority >= 0) tejHttpSetPriorityOption(templateId_, param_.priority);
  if (param_.policy >= 0) tejHttpSetPolicyOption(templateId_, param_.policy);
}

YraHttpClient::~YraHttpClient() {
  if (templateId_ > 0) {
    tejHttpDeleteTemplate(templateId_);
    templateId_ = -1;
  }
}

int32_t YraHttpClient::initialize() {
  const CreateParam param("");
  g_http.shared = new YraHttpClient(param);
  return g_http.shared != nullptr ? 0 : result::kNoMemory;
}

int32_t YraHttpClient::finalize() {
  // Deleting null does nothing, so this may run twice or without an initialize.
  delete g_http.shared;
  g_http.shared = nullptr;
  return 0;
}

// ---- progress ----

void YraHttpProgress::setSize(uint32_t size) {
  // Takes an absolute size. A repeated size or one above the total is dropped, so onProgress runs
  // only on a real change.
  if (size > total_ || size == size_) return;
  size_ = size;
  onProgress(size_, total_);
}

void YraHttpProgress::appnedSize(uint32_t size) {
  // The sum is made in 64 bits, because two 32-bit sizes could wrap round and pass the test.
  if (static_cast<uint64_t>(size_) + size <= total_) {
    if (size == 0) return;
    size_ += size;
    onProgress(size_, total_);
    return;
  }
  // An overshoot is cut to the total and reported once: with 90 of 100 done, adding 20 reports 100
  // of 100, and further additions are silent.
  if (size_ == total_) return;
  size_ = total_;
  onProgress(total_, total_);
}

// Reports the current state even if nothing changed, unlike setSize and appnedSize.
void YraHttpProgress::notify() { onProgress(size_, total_); }

// ---- transactions ----

kiv::thread::RMutex& YraHttpTransaction::globalLock() { return g_transactionLock; }

// Priority and policy are copied from the client, so setPriorityAndPolicy changes them for this
// transaction alone.
YraHttpTransaction::YraHttpTransaction(YraHttpClient& client)
    : client_(client), priority_(client.param().priority), policy_(client.param().policy) {}

YraHttpTransaction::~YraHttpTransaction() { destroy(); }

// The table index is returned as the library's method id, so the names must stay in the order of
// the library's constants. The match is case-sensitive; null and unknown names give GET.
int32_t YraHttpTransaction::methodId(const char* method) {
  static const char* const kNames[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE", "CONNECT"};
  if (method == nullptr) return TEJ_HTTP_METHOD_GET;
  for (int32_t i = 0; i < 8; ++i) {
    if (std::strcmp(method, kNames[i]) == 0) return i;
  }
  return TEJ_HTTP_METHOD_GET;
}

int32_t YraHttpTransaction::create(const char* url, const char* method, const YraCancel* cancel) {
  return create(url, method, 0, cancel);
}

int32_t YraHttpTransaction::create(const char* url, const char* method, uint64_t contentLength,
                                   const YraCancel* cancel) {
  // Lets one object serve several requests: the old request, connection and cancel hook go before
  // new ones are stored.
  destroy();
  // Credentials belong to the host of the URL the caller named, and only over TLS.
  credentialHost_.clear();
  credentialSecure_ = false;
  const YraHttpClient::CreateParam& p = client_.param();
  const bool credentials = !p.userName.empty() && !p.password.empty();
  if (credentials && url != nullptr) {
    YraHttpUriElement element;
    // When the URL does not parse, credentialHost_ stays empty and cbAuth refuses to answer.
    if (YraHttpUri::Parse(url, element) == 0) {
      credentialHost_ = element.hostname;
      credentialSecure_ = element.scheme == "https";
    }
  }
  // The current host starts as the named one; cbRedirect moves it, and cbAuth compares the two.
  currentHost_ = credentialHost_;
  currentSecure_ = credentialSecure_;
  const int32_t connection = tejHttpCreateConnectionWithURL(client_.templateId(), url, 1);
  if (connection < 0) return connection;
  // Stored before the request is made, so that destroy still deletes the connection when the
  // request fails.
  connection_ = connection;
  const int32_t request = tejHttpCreateRequestWithURL(connection_, methodId(method), url, contentLength);
  if (request < 0) return request;
  request_ = request;

  // The redirect callback serves only to track the host for cbAuth, so neither is needed without
  // credentials.
  if (credentials) {
    tejHttpSetAuthEnabled(request_, 1);
    tejHttpSetAuthInfoCallback(request_, &cbAuth, this);
    tejHttpSetRedirectCallback(request_, &cbRedirect, this);
  }
  // The library reports the socket through this hook, which is how socket_ gets its value for
  // applySocketOptions.
  tejHttpSetSocketCreationCallback(request_, reinterpret_cast<void*>(&cbSocketCreationCallback), this);

  // The configured retry count counts only together with a configured time-out; without one, both
  // defaults apply.
  if (p.resolveTimeOutUs != 0) {
    tejHttpSetResolveTimeOut(request_, p.resolveTimeOutUs);
    tejHttpSetResolveRetry(request_, static_cast<int32_t>(p.resolveRetry));
  } else {
    tejHttpSetResolveTimeOut(request_, kDefaultResolveTimeOutUs);
    tejHttpSetResolveRetry(request_, kDefaultResolveRetry);
  }
  // Turns whole seconds into microseconds, with 0 meaning the default: 5 gives 5000000. Values up
  // to 4294 s fit the 32-bit result.
  auto micro = [](uint32_t seconds) {
    return seconds == 0 ? kDefaultIoTimeOutUs : static_cast<uint32_t>(seconds * 1000000ull);
  };
  tejHttpSetConnectTimeOut(request_, micro(p.connectTimeOutSec));
  tejHttpSetSendTimeOut(request_, micro(p.sendTimeOutSec));
  tejHttpSetRecvTimeOut(request_, micro(p.recvTimeOutSec));

  if (cancel != nullptr) {
    // Attached once request_ is set, since cbCancel aborts that request. Keeping the token in
    // cancel_ lets destroy detach the hook.
    cancel->AttachCancelCall(&cbCancel, this);
    cancel_ = cancel;
    // A token cancelled before the hook was attached would not interrupt the send.
    if (cancel->IsCanceled()) return result::kCanceled;
  }
  // Kept for getURL and for getFileName, which falls back on it when the response names no file.
  url_ = url;
  return 0;
}

int32_t YraHttpTransaction::destroy() {
  g_transactionLock.Lock();
  if (cancel_ != nullptr) {
    // The hook goes first, so that a later cancel does not call into a transaction whose request
    // is already deleted.
    cancel_->DetachCancelCall(&cbCancel, this);
    cancel_ = nullptr;
  }
  // The request was made on the connection, so it is deleted before it. Resetting the ids to -1
  // makes a second destroy find nothing to delete, which happens when the destructor follows an
  // explicit call.
  if (request_ >= 1) {
    tejHttpDeleteRequest(request_);
    request_ = -1;
  }
  if (connection_ >= 1) {
    tejHttpDeleteConnection(connection_);
    connection_ = -1;
  }
  socket_ = -1;
  url_.clear();
  g_transactionLock.Unlock();
  return 0;
}

int32_t YraHttpTransaction::setRequestHeader(const char* name, const char* value) {
  // Overwrite mode replaces an earlier header of the same name. Results above 0 count as success
  // and become 0.
  const int32_t rc = tejHttpAddRequestHeader(request_, name, value, TEJ_HTTP_HEADER_OVERWRITE);
  return rc < 0 ? rc : 0;
}

int32_t YraHttpTransaction::setRequestContentLength(uint64_t length) {
  const int32_t rc = tejHttpSetRequestContentLength(request_, length);
  return rc < 0 ? rc : 0;
}

// Finds one header in the raw response block. On false, rc holds the library's error. On true,
// value may still be null, so callers test it. The text is not copied here; callers copy what they
// keep.
bool YraHttpTransaction::headerValue(const char* name, const char** value, size_t* length, int32_t* rc) {
  char* header = nullptr;
  size_t size = 0;
  *rc = tejHttpGetAllResponseHeaders(request_, &header, &size);
  if (*rc < 0) return false;
  // The library's size counts the terminating NUL.
  *rc = tejHttpParseResponseHeader(header, size > 0 ? size - 1 : 0, name, value, length);
  if (*rc < 0) return false;
  if (*value == nullptr) *length = 0;
  return true;
}

int32_t YraHttpTransaction::getResponseHeader(const char* name, yrastring& out) {
  const char* value = nullptr;
  size_t length = 0;
  int32_t rc = 0;
  if (!headerValue(name, &value, &length, &rc)) return rc;
  // A null value is turned into empty text, because assign must not be given a null pointer;
  // headerValue has already set length to 0 for it.
  out.assign(value != nullptr ? value : "", length);
  return 0;
}

int32_t YraHttpTransaction::setAutoRedirect(bool enable) { return tejHttpSetAutoRedirect(request_, enable ? 1 : 0); }

int32_t YraHttpTransaction::setLowSpeedLimit(uint32_t bytesPerSecond, uint64_t usec) {
  const int32_t rc = tejHttpSetLowSpeedLimit(request_, bytesPerSecond, usec);
  return rc < 0 ? rc : 0;
}

int32_t YraHttpTransaction::getAutoRedirect(bool& enable) {
  int32_t value = 0;
  const int32_t rc = tejHttpGetAutoRedirect(request_, &value);
  // The flag is written only to turn it on, so the caller starts with false.
  if (rc == 0 && value == 1) enable = true;
  return rc;
}

int32_t YraHttpTransaction::getStatusCode(int32_t& status) { return tejHttpGetStatusCode(request_, &status); }

int32_t YraHttpTransaction::getContentLength(uint64_t& length) {
  int32_t kind = 0;
  uint64_t value = 0;
  const int32_t rc = tejHttpGetResponseContentLength(request_, &kind, &value);
  if (rc != 0) return rc;
  // A response without a known length has its own code, and length is written only on success.
  if (kind != TEJ_HTTP_CONTENTLEN_EXIST) return result::kHttpLengthUnknown;
  length = value;
  return 0;
}

int32_t YraHttpTransaction::getURL(yrastring& out) const {
  out = url_;
  return 0;
}

// A failed lookup, a missing header and a missing key all end in an empty out. Callers test for
// that: getFileName turns to the URL and getRealm returns kHttpValueAbsent.
void YraHttpTransaction::headerParameter(const char* name, const char* key, yrastring& out) {
  out.clear();
  const char* value = nullptr;
  size_t length = 0;
  int32_t rc = 0;
  if (headerValue(name, &value, &length, &rc) && value != nullptr) {
    httpvalue::parameter(value, length, key, out);
    truncator::doit(out);
  }
}

int32_t YraHttpTransaction::getFileName(yrastring& out) {
  headerParameter("Content-Disposition", "filename=", out);
  if (out.empty()) httpvalue::urlFileName(url_.c_str(), out);
  return 0;
}

int32_t YraHttpTransaction::getRealm(yrastring& out) {
  headerParameter("WWW-Authenticate", "realm=", out);
  return out.empty() ? result::kHttpValueAbsent : 0;
}

int32_t YraHttpTransaction::getMimeType(yrastring& out) {
  out.clear();
  const char* value = nullptr;
  size_t length = 0;
  int32_t rc = 0;
  if (!headerValue("Content-Type", &value, &length, &rc)) return rc;
  // Reached with a null value as well, which mediaType answers with false.
  return httpvalue::mediaType(value, length, out) ? 0 : result::kHttpValueAbsent;
}

int32_t YraHttpTransaction::sendRequest(const void* data, uint32_t size) {
  // Server certificates are verified like every other client's: the verification bit of
  // the request stays as the library set it.
  return tejHttpSendRequest(request_, data, size);
}

int32_t YraHttpTransaction::receiveResponse(YraBuffer& buffer, uint32_t* count) {
  return receiveResponse(buffer.begin(), buffer.size(), count);
}

int32_t YraHttpTransaction::receiveResponse(void* data, uint32_t size, uint32_t* count) {
  // The library returns the byte count or a negative error; the count moves to the out parameter
  // so that 0 can mean success. It may be smaller than size.
  const int32_t rc = tejHttpReadData(request_, data, size);
  if (rc < 0) return rc;
  if (count != nullptr) *count = static_cast<uint32_t>(rc);
  return 0;
}

int32_t YraHttpTransaction::applySocketOptions() {
  // Before the library has made a socket this succeeds without doing anything;
  // onSocketCreationCallback applies the stored values later.
  if (socket_ < 0) return 0;
  int32_t rc = tejNetSetsockopt(socket_, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_POLICY, &policy_, sizeof policy_);
  if (rc < 0) return rc;
  rc = tejNetSetsockopt(socket_, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_PRIORITY, &priority_, sizeof priority_);
  return rc < 0 ? rc : 0;
}

// Works before and after the socket exists: the pair is stored, then applied at once if there is a
// socket. If either value is negative, nothing changes and the result is still 0. The lock is
// shared with onSocketCreationCallback, so the pair and socket_ change together.
int32_t YraHttpTransaction::setPriorityAndPolicy(int32_t priority, int32_t policy) {
  g_transactionLock.Lock();
  int32_t rc = 0;
  if (priority >= 0 && policy >= 0) {
    priority_ = priority;
    policy_ = policy;
    rc = applySocketOptions();
  }
  g_transactionLock.Unlock();
  return rc;
}

int32_t YraHttpTransaction::onSocketCreationCallback(int32_t socket) {
  g_transactionLock.Lock();
  socket_ = socket;
  // A failing option is not passed on: the request goes ahead on the socket as it is.
  if (priority_ >= 0 && policy_ >= 0) applySocketOptions();
  g_transactionLock.Unlock();
  return 0;
}

int32_t YraHttpTransaction::dumpRequestHeaders() { return result::kNotSupported; }

void YraHttpTransaction::dumpResponseHeaders() {
  char* header = nullptr;
  size_t size = 0;
  if (tejHttpGetAllResponseHeaders(request_, &header, &size) != 0 || header == nullptr) return;
  const size_t length = size > 0 ? size - 1 : 0;
  // Cookies and credentials are never printed: their lines keep the name only.
  yrastring text;
  size_t at = 0;
  while (at < length) {
    const char* nl = static_cast<const char*>(std::memchr(header + at, '\n', length - at));
    // The line end is kept in the copied piece, and a last line without one runs to the end of the
    // block. For "A: 1", CR, LF, "B: 2", end is first 6 and then 10.
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - header) + 1 : length;
    const char* line = header + at;
    if (isSecretHeader(line, end - at)) {
      // Cannot be null, since isSecretHeader matched a colon right after the name. "Set-Cookie:
      // a=1" is printed as "Set-Cookie: (hidden)".
      const char* colon = static_cast<const char*>(std::memchr(line, ':', end - at));
      text.append(line, static_cast<size_t>(colon - line));
      text.append(": (hidden)\r\n");
    } else {
      text.append(line, end - at);
    }
    at = end;
  }
  std::printf("-------- DumpResponseHeaders(%p) --------\n%s\n-----------------------------------------\n",
              static_cast<void*>(this), text.c_str());
}

// Answers the library's request for credentials; -1 declines. It takes the name and password from
// the client and relies on the host state that create sets and cbRedirect updates.
int32_t YraHttpTransaction::cbAuth(int32_t, TejHttpAuthType authType, const char*, char* userName, char* password,
                                   int32_t, uint8_t**, size_t*, int32_t* save, void* user) {
  auto* self = static_cast<YraHttpTransaction*>(user);
  if (self == nullptr || authType != TEJ_HTTP_AUTH_BASIC || userName == nullptr || password == nullptr) return -1;
  const YraHttpClient::CreateParam& p = self->client_.param();
  if (p.userName.empty() || p.password.empty()) return -1;
  // Basic credentials travel in the clear: only over TLS, and only to the named host.
  if (!self->credentialSecure_ || !self->currentSecure_ || self->credentialHost_.empty() ||
      strcasecmp(self->credentialHost_.c_str(), self->currentHost_.c_str()) != 0) {
    return -1;
  }
  std::snprintf(userName, kCredentialMax, "%s", p.userName.c_str());
  std::snprintf(password, kCredentialMax, "%s", p.password.c_str());
  // Written only when the caller passed a place for it.
  if (save != nullptr) *save = 0;
  return 0;
}

// Returns 0 in every case, so it does not stop a redirect; it only records where the request goes
// next. If a chain comes back to the named host over TLS, cbAuth answers again.
int32_t YraHttpTransaction::cbRedirect(int32_t, int32_t, int32_t*, const char* location, void* user) {
  auto* self = static_cast<YraHttpTransaction*>(user);
  if (self == nullptr || location == nullptr) return 0;
  // A relative location stays on the current host; an absolute or scheme-relative one
  // ("//host/path") names the next.
  YraHttpUriElement element;
  yrastring absolute;
  if (location[0] == '/' && location[1] == '/') {
    // A scheme-relative location takes over the current scheme, because Parse needs a complete
    // URL.
    absolute = self->currentSecure_ ? "https:" : "http:";
    absolute += location;
  } else if (std::strstr(location, "://") != nullptr) {
    absolute = location;
  }
  // Still empty for a relative location, so host and scheme stay as they were.
  if (!absolute.empty()) {
    if (YraHttpUri::Parse(absolute.c_str(), element) == 0) {
      self->currentHost_ = element.hostname;
      self->currentSecure_ = element.scheme == "https";
    } else {
      // An empty current host cannot equal the named host, so cbAuth declines after a location
      // that does not parse.
      self->currentHost_.clear();
    }
  }
  return 0;
}

int32_t YraHttpTransaction::cbSocketCreationCallback(int32_t, int32_t socket, void* user) {
  if (user != nullptr) static_cast<YraHttpTransaction*>(user)->onSocketCreationCallback(socket);
  return 0;
}

void YraHttpTransaction::cbCancel(void* transaction) {
  auto* self = static_cast<YraHttpTransaction*>(transaction);
  // Aborts without deleting: the id stays valid for destroy, which releases it. After destroy it
  // is -1 and there is nothing to abort.
  if (self->request_ != -1) tejHttpAbortRequest(self->request_);
}

// ---- header values ----

void truncator::doit(yrastring& text) {
  // Cutting to the last path part comes first, so that the dots removed next are those of the name
  // itself. "../dir/.name?.txt " becomes ".name?.txt ", then "name?.txt", then "name_.txt". A text
  // of dots alone ends up empty.
  const size_t slash = text.rfind('/');
  if (slash != yrastring::npos) text.erase(0, slash + 1);
  size_t lead = 0;
  while (lead < text.size() && (text[lead] == '.' || isBlank(text[lead]))) ++lead;
  text.erase(0, lead);
  while (!text.empty() && isBlank(text.back())) text.pop_back();
  for (char& c : text) {
    // strchr also matches the list's own terminator, so without the second test a NUL inside the
    // text would be replaced.
    if (std::strchr(":?*><|\\\"", c) != nullptr && c != '\0') c = '_';
  }
}

namespace httpvalue {

// The key includes its equals sign and is matched case-sensitively at its first occurrence. For
// the key "filename=", the value filename="a;b.txt"; x=1 gives a;b.txt, while filename=a.txt; x=1
// gives a.txt.
void parameter(const char* value, size_t length, const char* key, yrastring& out) {
  out.clear();
  if (value == nullptr) return;
  const char* at = find(value, length, key);
  if (at == nullptr) return;
  const char* p = at + std::strlen(key);
  const char* end = value + length;
  if (p < end && *p == '"') {
    ++p;
    const char* close = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    // An opening quote without a closing one counts as no value, and out stays empty.
    if (close == nullptr) return;
    out.assign(p, static_cast<size_t>(close - p));
    return;
  }
  const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
  out.assign(p, static_cast<size_t>((semi != nullptr ? semi : end) - p));
}

bool mediaType(const char* value, size_t length, yrastring& out) {
  out.clear();
  if (value == nullptr) return false;
  size_t n = 0;
  while (n < length && value[n] != ';' && !isBlank(value[n])) ++n;
  // The slash is searched for only in the part before the first blank or semicolon: "text/html;
  // charset=utf-8" gives n = 9 and "text/html". A value that starts with a blank gives n = 0 and
  // fails.
  if (std::memchr(value, '/', n) == nullptr) return false;
  out.assign(value, n);
  return true;
}

void urlFileName(const char* url, yrastring& out) {
  out.clear();
  if (url != nullptr) {
    // Query and fragment are cut off first, so slashes or "://" inside them are not taken for the
    // path: "/a/b.zip?v=2" leaves 8 characters and yields "b.zip".
    const size_t length = std::strcspn(url, "?#");
    size_t pathStart = 0;
    const char* scheme = find(url, length, "://");
    if (scheme != nullptr) {
      const size_t authority = static_cast<size_t>(scheme - url) + 3;
      const char* slash = static_cast<const char*>(std::memchr(url + authority, '/', length - authority));
      // A URL with a host but no path leaves nothing after this point, so the default name is used
      // and not the host.
      pathStart = slash != nullptr ? static_cast<size_t>(slash - url) : length;
    }
    out.assign(url + pathStart, length - pathStart);
    truncator::doit(out);
  }
  if (out.empty()) out = kDefaultFileName;
}

namespace {

// Decimal digits at p (at most 19, so the value fits 63 bits); false without any.
bool number(const char*& p, const char* end, uint64_t& out) {
  // p moves past the digits, so contentRange goes on at the separator behind them.
  const char* start = p;
  out = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (p - start >= 19) return false;
    out = out * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  return p != start;
}

}  // namespace

// Accepts the form "bytes 0-99/200", which gives first 0, last 99 and total 200. Parsing fills a
// local record, so out stays untouched on failure.
bool contentRange(const char* value, size_t length, ContentRange& out) {
  if (value == nullptr) return false;
  const char* p = value;
  const char* end = value + length;
  static const char kUnit[] = "bytes";
  if (length < sizeof kUnit - 1 || std::memcmp(p, kUnit, sizeof kUnit - 1) != 0) return false;
  p += sizeof kUnit - 1;
  // The unit must be followed by a blank, which rejects "bytes=0-99".
  if (p == end || !isBlank(*p)) return false;
  while (p < end && isBlank(*p)) ++p;
  ContentRange r;
  if (!number(p, end, r.first) || p == end || *p != '-') return false;
  ++p;
  if (!number(p, end, r.last) || p == end || *p != '/') return false;
  ++p;
  if (p < end && *p == '*') {
    ++p;
    // A star means the total is unknown, recorded as -1.
    r.total = -1;
  } else {
    uint64_t total = 0;
    if (!number(p, end, total)) return false;
    // Positions count from 0, so last must be below the total: 0-199/200 passes and 0-200/200
    // fails.
    if (total <= r.last) return false;
    r.total = static_cast<int64_t>(total);
  }
  while (p < end && isBlank(*p)) ++p;
  // Text left over after the total makes the whole value invalid, as does a range that runs
  // backwards.
  if (p != end || r.last < r.first) return false;
  out = r;
  return true;
}

}  // namespace httpvalue

}  // namespace yra
