// Server discovery (service base URL, server address) and the push websocket.
#include "qz_push/connection.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "http/http.h"
#include "http/http_errors.h"
#include "qz_push/access_token.h"
#include "qz_push/push_resources.h"
#include "qzext/websocket.h"

#define CONNECTION_ASSERT(expr) TEJ_QZ_ASSERT_IN("connection.cpp", expr)

namespace tej::qz::push {
namespace {

TejQzAllocator* heap() { return tejQzPushMemoryGetAllocator(); }

constexpr unsigned kUrlSize = 128;

// Fetches the user's token and builds "Bearer <token>" into buf.
int authorization(Handle* handle, const QzOnlineId& onlineId, char (&buf)[QzAccessToken::kAuthorizationSize]) {
  // The token object wipes itself in its destructor on every return below, so on success buf is
  // what still holds the secret. The caller has to wipe buf once the header has been handed on.
  QzAccessToken token;
  int ret = QzAccessToken::GetToken(handle, onlineId.Get(), &token);
  if (ret < 0) return ret;
  return token.CreateAuthorizationHeader(buf, sizeof buf);
}

const JsonDefElm kAddrLevel0[] = {{JSON_DEF_KIND_MEMBER, nullptr, 1}, {JSON_DEF_KIND_END, nullptr, 0}};
const JsonDefElm kAddrLevel1[] = {
    {JSON_DEF_KIND_MEMBER, "fqdn", 0}, {JSON_DEF_KIND_MEMBER, "error", 1}, {JSON_DEF_KIND_END, nullptr, 0}};
const JsonDefElm kAddrLevel2[] = {{JSON_DEF_KIND_MEMBER, "code", 0},
                                  {JSON_DEF_KIND_MEMBER, "message", 0},
                                  {JSON_DEF_KIND_MEMBER, "retryInterval", 0},
                                  {JSON_DEF_KIND_END, nullptr, 0}};
// The order of the tables and of their entries matters: the parser's onObjectValue tests bare
// numbers, the depth being the position in this array and the index the position in that level's
// table. "retryInterval" is therefore depth 2, index 2; inserting an entry before it means
// changing that test too.
const JsonDefElm* const kAddrLevels[] = {kAddrLevel0, kAddrLevel1, kAddrLevel2};
const JsonDef kAddrDef = {kAddrLevels, 3};

const JsonDefElm kUrlLevel1[] = {{JSON_DEF_KIND_MEMBER, "url", 0}, {JSON_DEF_KIND_END, nullptr, 0}};
// The unnamed root level is shared with the address definition, so "url" arrives at depth 1, index
// 0.
const JsonDefElm* const kUrlLevels[] = {kAddrLevel0, kUrlLevel1};
const JsonDef kUrlDef = {kUrlLevels, 2};

// Replaces an owned push-heap text by a copy of text (null: frees it); 0x8055a004 when
// no copy can be made, the old text then stays.
int replaceText(char** slot, const char* text) {
  // The copy is made before the old text is freed, so a failed allocation loses nothing and text
  // may even point into the old string. With a null text there is nothing to allocate, so clearing
  // a slot cannot fail, and the Clear methods can ignore the result.
  char* copy = nullptr;
  if (text != nullptr && (copy = _tejQzPushStrdupImpl(text)) == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  _tejQzPushFreeImpl(*slot);
  *slot = copy;
  return 0;
}

// True for the platform domain itself or a name below it, ignoring case. An unavailable or empty
// domain matches no host, so the checks built on this then refuse everything.
bool hostInDomain(const char* host) {
  char domain[256] = {};
  if (host == nullptr || tejQzUtilGetPlatformDomain(domain, sizeof domain) < 0 || domain[0] == '\0') return false;
  size_t h = strlen(host), d = strlen(domain);
  if (h == d) return strcasecmp(host, domain) == 0;
  // The dot test keeps out names that merely end in the same letters. With the domain "ab.cd" (d =
  // 5), "x.ab.cd" (h = 7) has its dot at index 1 and passes, while "xab.cd" (h = 6) has 'x' at
  // index 0 and is refused.
  return h > d && host[h - d - 1] == '.' && strcasecmp(host + h - d, domain) == 0;
}

}  // namespace

// Connect calls this before it fetches the access token, so a host that is refused never causes a
// token to be fetched or sent.
int CheckTrustedHost(const char* host) {
  if (hostInDomain(host)) return 0;
  printf("QzPush refused server host outside the platform domain\n");
  return TEJ_QZ_PUSH_ERROR_UNTRUSTED_URL;
}

int CheckTrustedUrl(const char* url) {
  HttpUri uri(tejQzPushMemoryGetAllocatorEx());
  int ret = url == nullptr ? TEJ_QZ_PUSH_ERROR_UNTRUSTED_URL : HttpUri::Parse(&uri, url);
  // The order of the tests matters: a failed parse ends the expression before the members of uri
  // are read, and the scheme is checked for null before strcasecmp. Each of these failures gives
  // the same error code.
  if (ret < 0 || uri.m_scheme == nullptr || strcasecmp(uri.m_scheme, "https") != 0 || !hostInDomain(uri.m_hostname)) {
    printf("QzPush refused base URL: not https inside the platform domain\n");
    return TEJ_QZ_PUSH_ERROR_UNTRUSTED_URL;
  }
  return 0;
}

// --- cancel scope ---

void QzWebSocketCancelableScope::CancelImpl(int) { tejQzWebSocketAbort(m_connection); }

// --- service base URL ---

ServiceBaseUrl::~ServiceBaseUrl() { Clear(); }

int ServiceBaseUrl::SetServiceBaseUrlStr(const char* text) { return replaceText(&m_url, text); }
void ServiceBaseUrl::Clear() { replaceText(&m_url, nullptr); }

// Runs the request and the parsing of its answer in one call. On failure out keeps the URL it had,
// because the text is replaced only after a complete parse.
int ServiceBaseUrl::GetServiceBaseUrl(Handle* handle, const char* serviceName, const QzOnlineId& onlineId,
                                      ServiceBaseUrl* out) {
  GetServiceBaseUrlTrans trans(*GetQzHttpClient(), onlineId);
  int ret = trans.SendRequest(handle, serviceName);
  if (ret < 0) return ret;
  return trans.GetResult(handle, out);
}

int GetServiceBaseUrlTrans::SendRequest(Handle* handle, const char* serviceName) {
  char* url = static_cast<char*>(_tejQzPushMallocImpl(kUrlSize));
  if (url == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  char host[kUrlSize] = {};
  int ret = tejQzUtilBuildServerHostName("wbz", host, sizeof host);
  // A longer URL is cut at 127 characters (and then fails at the server).
  if (ret >= 0 && snprintf(url, kUrlSize, "https://%s/wbz/v1/apps/%s/baseUrls/%s", host, "me", serviceName) < 0) {
    ret = TEJ_QZ_PUSH_ERROR_UNKNOWN;
  }
  // Each step runs only if the one before succeeded, and no step returns early, so every path
  // reaches the release of url below. The access token header has to be set between Init and the
  // sending.
  if (ret >= 0) ret = Init(client().GetTemplate(), TEJ_HTTP_METHOD_GET, url, 0);
  if (ret >= 0) ret = SetRequestAccessToken(handle);
  if (ret >= 0) ret = HttpTrans::SendRequest(handle, nullptr, 0);
  _tejQzPushFreeImpl(url);
  return ret < 0 ? ret : 0;
}

int GetServiceBaseUrlTrans::GetResult(Handle* handle, ServiceBaseUrl* out) {
  // The result code is checked before the body is parsed, so an answer reported as an error never
  // reaches the parser.
  int ret = GetResultCode(handle);
  if (ret < 0) return ret;
  Parser* parser = new (*heap()) Parser();
  if (parser == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  // The parser is passed as its own handler: Parse feeds the body through it and the values come
  // back to its onObjectValue.
  ret = parser->Init(&kUrlDef, parser);
  if (ret >= 0) ret = parser->Parse(handle, this);
  if (ret >= 0) {
    const ServiceBaseUrl* url = parser->GetServiceBaseUrl();
    // A body that parses but has no "url" ends as TEJ_QZ_PUSH_ERROR_NO_URL. The text is copied
    // into out because the parser owns its ServiceBaseUrl and deletes it in its destructor.
    ret = url == nullptr ? TEJ_QZ_PUSH_ERROR_NO_URL : out->SetServiceBaseUrlStr(url->GetStr());
  }
  delete parser;
  return ret;
}

GetServiceBaseUrlTrans::Parser::Parser() : JsonParser(heap()) {}

GetServiceBaseUrlTrans::Parser::~Parser() { delete m_serviceBaseUrl; }

int GetServiceBaseUrlTrans::Parser::onObjectValue(unsigned depth, unsigned index, const char*,
                                                  JsonParser::ValueType type, const char* value) {
  if (depth != 1 || index != 0) return 0;
  if (value == nullptr) return TEJ_QZ_PUSH_ERROR_UNKNOWN;
  if (type != JsonParser::VALUE_STRING) return TEJ_QZ_PUSH_ERROR_BAD_VALUE;
  ServiceBaseUrl* url = new (*heap()) ServiceBaseUrl();
  if (url == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  // The new object is filled before the previous one is deleted, so m_serviceBaseUrl points at
  // either nothing or a complete URL, even when the copy fails.
  const int ret = url->SetServiceBaseUrlStr(value);
  if (ret < 0) {
    delete url;
    return ret;
  }
  delete m_serviceBaseUrl;  // the last "url" wins
  m_serviceBaseUrl = url;
  return 0;
}

// --- server address ---

ServerAddr::~ServerAddr() { Clear(); }

int ServerAddr::SetHostName(const char* text) { return replaceText(&m_host, text); }
void ServerAddr::Clear() { replaceText(&m_host, nullptr); }

// Takes ownership of text without copying it. It must be a push-heap string, since it is later
// released with the push heap's free, and the caller must not free it.
void ServerAddr::TakeHostName(char* text) {
  _tejQzPushFreeImpl(m_host);
  m_host = text;
}

// retryInterval is written only once the request has been sent and the response step runs. If
// SendRequest fails it is left as it was, so the caller needs a value of its own in place.
int ServerAddr::GetServerAddr(Handle* handle, const char* baseUrl, const QzOnlineId& onlineId, ServerAddr* out,
                              uint32_t* retryInterval) {
  GetServerAddrTrans trans;
  int ret = trans.SendRequest(handle, onlineId, baseUrl);
  if (ret < 0) return ret;
  return trans.RecvResponse(handle, out, retryInterval);
}

GetServerAddrTrans::GetServerAddrTrans() : m_trans(tejQzPushMemoryGetAllocatorEx()) {}

GetServerAddrTrans::~GetServerAddrTrans() {
  delete m_parser;
  _tejQzPushFreeImpl(m_readBuf);
}

int GetServerAddrTrans::SendRequest(Handle* handle, const QzOnlineId& onlineId, const char* baseUrl) {
  // The version is kept in a member because the conversion of error codes depends on it when the
  // response arrives. A version with no path here fails before any token is fetched or any
  // connection made.
  GetProtocolConfigGetServerAddr(&m_version, nullptr);
  const char* path = m_version == kVersion10   ? "/qz/serveraddr"
                     : m_version == kVersion11 ? "/qz/serveraddr?version=1.1"
                                               : nullptr;
  if (path == nullptr) return TEJ_QZ_PUSH_ERROR_UNKNOWN;
  // This must stay ahead of SetAccessTokenHeader, so that the user's token is not attached to a
  // request for a refused URL.
  int ret = CheckTrustedUrl(baseUrl);
  if (ret < 0) return ret;
  unsigned size = 0;
  // The first call has no buffer and serves only to learn the size, so it is judged by size and
  // not by its result. The second call, with a buffer of that size, builds the URL.
  ret = HttpUri::Concat(baseUrl, path, nullptr, 0, &size);
  if (size == 0) return ret < 0 ? ret : TEJ_QZ_PUSH_ERROR_UNKNOWN;
  char* url = static_cast<char*>(_tejQzPushMallocImpl(size));
  if (url == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  ret = HttpUri::Concat(baseUrl, path, url, size, &size);
  if (ret >= 0) ret = m_template.Init(GetHttpCtxId(), nullptr, TEJ_HTTP_VERSION_1_1, false);
  if (ret >= 0) ret = m_trans.Init(m_template, TEJ_HTTP_METHOD_GET, url, 0);
  if (ret >= 0) ret = SetAccessTokenHeader(handle, onlineId);
  if (ret >= 0) ret = m_trans.SendRequest(handle, nullptr, 0);
  _tejQzPushFreeImpl(url);
  return ret < 0 ? ret : 0;
}

int GetServerAddrTrans::SetAccessTokenHeader(Handle* handle, const QzOnlineId& onlineId) {
  char auth[QzAccessToken::kAuthorizationSize];
  int ret = authorization(handle, onlineId, auth);
  if (ret >= 0) ret = m_trans.SetRequestHeader("Authorization", auth);
  // The header text is wiped whether or not the request accepted it.
  explicit_bzero(auth, sizeof auth);
  return ret < 0 ? ret : 0;
}

int GetServerAddrTrans::RecvResponse(Handle* handle, ServerAddr* out, uint32_t* retryInterval) {
  // The buffer is allocated on first use and kept until the destructor, whereas the parser is made
  // anew for each response.
  if (m_readBuf == nullptr) m_readBuf = static_cast<char*>(_tejQzPushMallocImpl(kReadBufferSize));
  int status = 0;
  int ret = m_readBuf == nullptr ? TEJ_QZ_PUSH_ERROR_NO_MEMORY : m_trans.GetResponseStatusCode(handle, &status);
  if (ret >= 0) {
    CONNECTION_ASSERT(m_parser == nullptr);
    m_parser = new (*heap()) Parser();
    ret = m_parser == nullptr ? TEJ_QZ_PUSH_ERROR_NO_MEMORY : m_parser->Init();
  }
  // The body is parsed whatever the HTTP status, since an error answer carries its code and retry
  // interval there. It is fed to the parser in pieces as it arrives; a read of 0 bytes marks its
  // end.
  while (ret >= 0) {
    unsigned got = 0;
    ret = m_trans.RecvResponse(handle, m_readBuf, kReadBufferSize, &got);
    if (ret < 0 || got == 0) break;
    ret = m_parser->Parse(m_readBuf, got);
  }
  if (ret >= 0) {
    // The status is judged only after the whole body has been parsed. A 200 without "fqdn" counts
    // as a bad value, and on any other status a host name in the body is ignored.
    if (status != 200) {
      ret = ConvertJsonErrorCode(m_parser->GetErrorCode(), status);
    } else if (char* host = m_parser->TakeHostName(); host == nullptr) {
      ret = TEJ_QZ_PUSH_ERROR_BAD_VALUE;
    } else {
      out->TakeHostName(host);
    }
  }
  *retryInterval = m_parser != nullptr ? m_parser->GetRetryInterval() : kDefaultRetrySeconds;
  // The parser can go only now that its retry interval has been read. Setting the member to null
  // lets the next call pass the assert above and keeps the destructor from deleting it again.
  delete m_parser;
  m_parser = nullptr;
  return ret < 0 ? ret : 0;
}

// Version 1.0 has a single error for all failures. Otherwise -1 falls back to the HTTP status, so
// 503 gives TEJ_QZ_SERVER_RESULT_STATUS | 0x1F7, and a code from 0 to 0xBFFFFF is merged into
// TEJ_QZ_SERVER_RESULT_BASE. Anything else becomes the unknown result.
int GetServerAddrTrans::ConvertJsonErrorCode(int code, int status) const {
  if (m_version == kVersion10) return TEJ_QZ_PUSH_ERROR_OLD_PROTOCOL;
  if (code == -1) {
    return status >= 100 && status <= 599 ? (TEJ_QZ_SERVER_RESULT_STATUS | status) : TEJ_QZ_SERVER_RESULT_UNKNOWN;
  }
  if (code >= 0 && code < 0xC00000) return TEJ_QZ_SERVER_RESULT_BASE | code;
  return TEJ_QZ_SERVER_RESULT_UNKNOWN;
}

GetServerAddrTrans::Parser::Parser() : m_parser(heap()) {}

GetServerAddrTrans::Parser::~Parser() { _tejQzPushFreeImpl(m_hostName); }

int GetServerAddrTrans::Parser::Init() { return m_parser.Init(&kAddrDef, this); }

char* GetServerAddrTrans::Parser::TakeHostName() {
  char* host = m_hostName;
  // Clearing the member passes ownership to the caller; otherwise the destructor would free the
  // string that ServerAddr now holds.
  m_hostName = nullptr;
  return host;
}

// "fqdn" (depth 1, index 0); "error"."code" and "error"."retryInterval" (depth 2, indexes 0
// and 2); "error"."message" is not kept.
int GetServerAddrTrans::Parser::onObjectValue(unsigned depth, unsigned index, const char*,
                                              JsonParser::ValueType type, const char* value) {
  if (depth == 1 && index == 0) {
    if (type != JsonParser::VALUE_STRING || value == nullptr) return TEJ_QZ_PUSH_ERROR_BAD_VALUE;
    return replaceText(&m_hostName, value);  // the last "fqdn" wins
  }
  if (depth != 2) return 0;
  if (index == 0) {
    // A null or non-numeric "code" fails the parse, unlike "retryInterval" below, where an
    // unusable value is ignored and the earlier interval stays.
    if (value == nullptr) return TEJ_QZ_ARCH_ERROR_NOT_NUMBER;
    int32_t code = 0;
    const int ret = tejQzStrToInt32(value, &code, 10, nullptr);
    if (ret < 0) return ret;
    m_errorCode = code;
  } else if (index == 2 && value != nullptr) {
    uint32_t seconds = 0;
    if (tejQzStrToUInt32(value, &seconds, 10, nullptr) == 0) m_retryInterval = seconds;
  }
  return 0;
}

// --- connection ---

Connection::~Connection() { closeAll(); }

// Can be called repeatedly and on a half-made connection, because each member is reset once
// released. Both the destructor and a failed Connect rely on it.
void Connection::closeAll() {
  _tejQzPushFreeImpl(m_recvBuf);
  m_recvBuf = nullptr;
  m_recvBufSize = 0;
  if (m_ws != nullptr) {
    tejQzWebSocketCloseConnection(m_ws);
    m_ws = nullptr;
  }
}

// Splits a comma-separated list into zero-padded ids and returns how many were stored. Empty names
// and names longer than the id's data are skipped, not cut, and names beyond count are passed
// over. With count 2, "aa, bb,,cc" stores "aa" and "bb" and returns 2.
int ParseUserList(const char* value, uint32_t length, TejQzOnlineId* ids, int count) {
  memset(ids, 0, sizeof(TejQzOnlineId) * static_cast<size_t>(count));
  int stored = 0;
  uint32_t i = 0;
  while (i < length) {
    while (i < length && value[i] == ' ') ++i;
    uint32_t start = i;
    while (i < length && value[i] != ',') ++i;
    uint32_t len = i - start;
    if (len > 0 && len <= sizeof ids[0].data && stored < count) {
      memcpy(ids[stored].data, value + start, len);
      ++stored;
    }
    if (i < length) ++i;  // the comma
  }
  return stored;
}

int Connection::Connect(Handle* handle, const QzOnlineId& onlineId, const char* hostName, BindUserInfo* info) {
  // A connected object must be disconnected first, as opening would overwrite the only handle to
  // the old socket.
  CONNECTION_ASSERT(m_ws == 0);
  Version version;
  GetProtocolConfigPushConnection(&version, nullptr);
  int ret = CheckTrustedHost(hostName);
  if (ret < 0) return ret;
  char auth[QzAccessToken::kAuthorizationSize];
  ret = authorization(handle, onlineId, auth);
  if (ret < 0) return ret;

  TejQzAllocator* a = heap();
  TejQzWebSocketOpenParam param{};
  param.malloc = a->malloc;
  param.realloc = a->realloc;
  param.free = a->free;
  param.user = a->user;
  param.resolverMemoryId = GetNetMemId();
  param.tlsContextId = GetSslCtxId();
  param.scheme = TEJ_QZ_WEBSOCKET_SCHEME_WSS;
  param.host = hostName;
  param.port = 443;
  param.path = "/qz/pushNotification";
  param.tlsVerify = 1;
  param.recvBufferSize = kRecvBufferSize;
  param.subprotocol = "qz-pushpacket";
  param.origin = nullptr;
  param.pingInterval = static_cast<int32_t>(kPingIntervalUsec);
  ret = tejQzWebSocketOpenConnection(&param, &m_ws);
  if (ret < 0) {
    // The handle is reset because nothing was opened; the destructor would otherwise try to close
    // whatever the failed call left there.
    m_ws = nullptr;
    explicit_bzero(auth, sizeof auth);
    return ret;
  }
  // Request headers have to be added between opening and tejQzWebSocketConnect, which performs the
  // handshake that carries them. The local copy of the token is wiped straight afterwards, as no
  // later step needs it.
  ret = AddHttpRequestHeader("Authorization", auth);
  explicit_bzero(auth, sizeof auth);
  if (ret >= 0) {
    ret = tejQzWebSocketSetTimeout(m_ws, 0, 0, static_cast<uint32_t>(TEJ_QZ_WEBSOCKET_HANDSHAKE_TIMEOUT_DEFAULT),
                                   kSendTimeoutUsec);
  }
  if (ret >= 0) ret = AddHttpRequestHeader("X-QZ-PROTOCOL-VERSION", version.m_text);
  if (ret >= 0) ret = AddHttpRequestHeader("X-QZ-RECONNECTION", "true");
  if (ret >= 0) {
    // The blocking call sits between Begin and End so that CancelImpl can abort the socket while
    // it waits. If Begin fails the call is not made; End receives the call's result and gives the
    // one to go on with.
    QzWebSocketCancelableScope scope(m_ws);
    ret = scope.Begin(handle, "???", 0, "???");
    if (ret >= 0) ret = scope.End(tejQzWebSocketConnect(m_ws), "???", 0, "???");
  }
  if (ret >= 0) {
    // These are headers of the server's handshake answer, so they can be read only after the
    // connect. A missing one gives a count of 0 and does not fail the connection.
    GetUserInfoHeader("X-QZ-ACTIVE", info->active, kMaxUsers, &info->activeCount);
    GetUserInfoHeader("X-QZ-SLEEP", info->sleep, kMaxUsers, &info->sleepCount);
    m_recvBuf = static_cast<char*>(_tejQzPushMallocImpl(kRecvBufferSize));
    if (m_recvBuf == nullptr) ret = TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  }
  if (ret < 0) {
    // Any failure after the opening closes the socket and leaves m_ws null, so Connect can be
    // called again.
    closeAll();
    return ret;
  }
  m_recvBufSize = kRecvBufferSize;
  return 0;
}

int Connection::SendPacket(Handle* handle, const IntrusivePtr<PushPacket>& packet) {
  if (m_ws == nullptr) return TEJ_QZ_WS_ERROR_STATE;
  unsigned size = PushPacket::BuildBufSize(packet.Get());
  char* buf = static_cast<char*>(_tejQzPushMallocImpl(size));
  if (buf == nullptr) return TEJ_QZ_PUSH_ERROR_NO_MEMORY;
  unsigned length = 0;
  int ret = PushPacket::Build(packet.Get(), buf, size, &length);
  if (ret >= 0) {
    CONNECTION_ASSERT(length >= 1);
    QzWebSocketCancelableScope scope(m_ws);
    ret = scope.Begin(handle, "???", 0, "???");
    // The last byte that Build counted is not sent: a length of 41 sends 40 bytes. The assert
    // above guards the subtraction, since 0 - 1 would wrap to a huge unsigned length.
    if (ret >= 0) ret = scope.End(tejQzWebSocketSendTextMessage(m_ws, buf, length - 1), "???", 0, "???");
  }
  // The text may carry the user's access token.
  explicit_bzero(buf, size);
  _tejQzPushFreeImpl(buf);
  return ret < 0 ? ret : 0;
}

// Waits until a message parses as a packet. Empty or malformed messages are skipped and the wait
// goes on, while a receive error or another message type ends the call. out is written only on
// success.
int Connection::ReceivePacket(Handle* handle, IntrusivePtr<PushPacket>* out) {
  if (m_ws == nullptr || m_recvBuf == nullptr) return TEJ_QZ_WS_ERROR_STATE;
  for (;;) {
    TejQzWebSocketMessageType type = 0;
    uint32_t length = 0;
    int ret;
    {
      // The scope is made anew for each message and ends before the message is parsed, so it
      // covers just the blocking receive.
      QzWebSocketCancelableScope scope(m_ws);
      ret = scope.Begin(handle, "???", 0, "???");
      if (ret >= 0) {
        ret = tejQzWebSocketRecvMessage(m_ws, m_recvBufSize - 1, reinterpret_cast<uint8_t*>(m_recvBuf), &type,
                                        &length);
        ret = scope.End(ret, "???", 0, "???");
      }
    }
    if (ret < 0) return ret;
    if (type != TEJ_QZ_WEBSOCKET_MESSAGE_TEXT && type != TEJ_QZ_WEBSOCKET_MESSAGE_BINARY) {
      return TEJ_QZ_PUSH_ERROR_MESSAGE_TYPE;
    }
    // One byte of the buffer is reserved for the terminator: with a size of 1024, at most 1023
    // bytes are kept and the zero goes to index 1023 at the latest.
    if (length >= m_recvBufSize) length = m_recvBufSize - 1;
    m_recvBuf[length] = '\0';
    if (length == 0) continue;
    IntrusivePtr<PushPacket> packet;
    if (PushPacket::Create(&packet) < 0) continue;
    if (PushPacket::Parse(packet.Get(), m_recvBuf, length) < 0) continue;
    *out = std::move(packet);
    return 0;
  }
}

// Leaves m_ws set, so the handle still has to be closed by Disconnect or the destructor.
int Connection::Shutdown(Handle* handle) {
  if (m_ws == nullptr) return TEJ_QZ_WS_ERROR_STATE;
  QzWebSocketCancelableScope scope(m_ws);
  int ret = scope.Begin(handle, "???", 0, "???");
  if (ret >= 0) ret = scope.End(tejQzWebSocketShutdown(m_ws), "???", 0, "???");
  return ret < 0 ? ret : 0;
}

int Connection::Disconnect() {
  if (m_ws == nullptr) return 0;
  int ret = tejQzWebSocketCloseConnection(m_ws);
  // When closing fails the handle is kept, so a later Disconnect or the destructor tries again.
  if (ret < 0) return ret;
  m_ws = nullptr;
  return 0;
}

int Connection::GetHttpResponseHeader(const char* name, bool* found, const char** value, uint32_t* length) {
  *found = false;
  if (m_ws == nullptr) return TEJ_QZ_WS_ERROR_STATE;
  int ret = tejQzWebSocketGetHttpResponseHeader(m_ws, name, value, length);
  // An absent header is a normal outcome: the result is 0 and found stays false. Callers must test
  // found before they use value and length.
  if (ret == TEJ_HTTP_ERROR_PARSE_ABSENT) return 0;
  if (ret < 0) return ret;
  *found = true;
  return 0;
}

int Connection::GetRetryIntervalHeader(int* out) {
  bool found = false;
  const char* value = nullptr;
  uint32_t length = 0;
  int ret = GetHttpResponseHeader("X-QZ-RETRY-INTERVAL", &found, &value, &length);
  if (ret < 0) return ret;
  *out = static_cast<int>(GetServerAddrTrans::kDefaultRetrySeconds);
  // The default already stored stands for a header that is absent, empty, too long or not a
  // number. The limit of 15 leaves at least one zero in text, which the conversion needs because
  // the header value is handled by length.
  if (!found || value == nullptr || length == 0 || length > 15) return 0;
  char text[16] = {};
  memcpy(text, value, length);
  int32_t v = 0;
  if (tejQzStrToInt32(text, &v, 10, nullptr) == 0) *out = v;
  return 0;
}

int Connection::GetUserInfoHeader(const char* name, TejQzOnlineId* ids, int count, int* found) {
  memset(ids, 0, sizeof(TejQzOnlineId) * static_cast<size_t>(count));
  *found = 0;
  bool present = false;
  const char* value = nullptr;
  uint32_t length = 0;
  if (GetHttpResponseHeader(name, &present, &value, &length) < 0 || !present || value == nullptr) return 0;
  *found = ParseUserList(value, length, ids, count);
  return 0;
}

int Connection::AddHttpRequestHeader(const char* name, const char* value) {
  if (m_ws == nullptr) return TEJ_QZ_WS_ERROR_STATE;
  return tejQzWebSocketAddHttpRequestHeader(m_ws, name, static_cast<uint32_t>(strlen(name)), value,
                                            static_cast<uint32_t>(strlen(value)));
}

}  // namespace tej::qz::push
