// The HTTP client library: contexts, templates, connections and requests, the request
// engine, response reading, epoll waiting, header parsers and the URI library.
//
// Every call runs on its caller's thread; the library has no thread of its own. Object
// ids carry their kind in bits 28-31 (1 template, 2 connection, 3 request) and their
// context id (1..128) in bits 16-27.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/http_errors.h"
#include "tls/ssl.h"

// Method ids.
enum TejHttpMethods : int32_t {
  TEJ_HTTP_METHOD_GET = 0,
  TEJ_HTTP_METHOD_POST = 1,
  TEJ_HTTP_METHOD_HEAD = 2,
  TEJ_HTTP_METHOD_OPTIONS = 3,
  TEJ_HTTP_METHOD_PUT = 4,
  TEJ_HTTP_METHOD_DELETE = 5,
  TEJ_HTTP_METHOD_TRACE = 6,
  TEJ_HTTP_METHOD_CONNECT = 7,
  TEJ_HTTP_METHOD_OTHER = 8,
};

inline constexpr int32_t TEJ_HTTP_VERSION_1_0 = 1;
inline constexpr int32_t TEJ_HTTP_VERSION_1_1 = 2;

// Kind of a response content length (tejHttpGetResponseContentLength).
inline constexpr int32_t TEJ_HTTP_CONTENTLEN_EXIST = 0;
inline constexpr int32_t TEJ_HTTP_CONTENTLEN_NOT_FOUND = 1;
inline constexpr int32_t TEJ_HTTP_CONTENTLEN_CHUNKENC = 2;

// URI component record. Text pointers point into the caller's pool after a parse.
struct TejHttpUriElement {
  int32_t opaque;
  const char* scheme;
  const char* username;
  const char* password;
  const char* hostname;
  const char* path;
  const char* query;
  const char* fragment;
  uint16_t port;
};

// Build masks.
inline constexpr uint32_t TEJ_HTTP_URI_BUILD_WITH_SCHEME = 0x01;
inline constexpr uint32_t TEJ_HTTP_URI_BUILD_WITH_HOSTNAME = 0x02;
inline constexpr uint32_t TEJ_HTTP_URI_BUILD_WITH_PORT = 0x04;
inline constexpr uint32_t TEJ_HTTP_URI_BUILD_WITH_PATH = 0x08;
inline constexpr uint32_t TEJ_HTTP_URI_BUILD_WITH_USERNAME = 0x10;
inline constexpr uint32_t TEJ_HTTP_URI_BUILD_WITH_PASSWORD = 0x20;
inline constexpr uint32_t TEJ_HTTP_URI_BUILD_WITH_QUERY = 0x40;
inline constexpr uint32_t TEJ_HTTP_URI_BUILD_WITH_FRAGMENT = 0x80;
inline constexpr uint32_t TEJ_HTTP_URI_BUILD_WITH_ALL = 0xff;

struct TejHttpMemoryPoolStats {
  uint32_t poolSize;          // peak size of the space (the size given at creation)
  uint32_t maxInuseSize;      // peak bytes in use
  uint32_t currentInuseSize;  // bytes in use now
};

// Events of tejHttpWaitRequest.
inline constexpr uint32_t TEJ_HTTP_EV_READ = 0x1;
inline constexpr uint32_t TEJ_HTTP_EV_WRITE = 0x2;
inline constexpr uint32_t TEJ_HTTP_EV_ERROR = 0x8;
inline constexpr uint32_t TEJ_HTTP_EV_FINISHED = 0x10;
inline constexpr uint32_t TEJ_HTTP_EV_RESOLVED = 0x10000;
inline constexpr uint32_t TEJ_HTTP_EV_RESOLVE_ERROR = 0x20000;
// Request status bits of a wait record.
inline constexpr uint32_t TEJ_HTTP_REQ_STATUS_BUSY = 0x1;
inline constexpr uint32_t TEJ_HTTP_REQ_STATUS_RESPONSE = 0x2;
inline constexpr uint32_t TEJ_HTTP_REQ_STATUS_BODY_TO_COME = 0x4;
inline constexpr uint32_t TEJ_HTTP_REQ_STATUS_BODY_DONE = 0x8;
inline constexpr uint32_t TEJ_HTTP_REQ_STATUS_FAILED = 0x80000000u;

struct TejHttpWaitEvent {
  uint32_t events;
  uint32_t reqStatus;
  int32_t id;
  uint32_t userData;
};
static_assert(sizeof(TejHttpWaitEvent) == 16);

struct TejHttpEpoll;
typedef TejHttpEpoll* TejHttpEpollHandle;

// Callbacks (stored and handed back; redirects, cookies and authentication use them).
typedef int32_t (*TejHttpRedirectCallback)(int32_t request, int32_t statusCode, int32_t* method, const char* location,
                                          void* userArg);
typedef int32_t (*TejHttpCookieSendCallback)(int32_t request, const char* url, const char* cookieHeader,
                                            void* userArg);
typedef int32_t (*TejHttpCookieRecvCallback)(int32_t request, const char* url, const char* cookieHeader,
                                            size_t headerLen, void* userArg);

// Authentication: the kind of challenge handed to the credentials callback.
enum TejHttpAuthType : int32_t {
  TEJ_HTTP_AUTH_BASIC = 0,         // Basic, server (401)
  TEJ_HTTP_AUTH_DIGEST = 1,        // Digest, server (401)
  TEJ_HTTP_AUTH_PROXY_BASIC = 2,   // Basic, proxy (407)
  TEJ_HTTP_AUTH_PROXY_DIGEST = 3,  // Digest, proxy (407)
};

// Asked for credentials: fills username and password (256 bytes each, NUL-terminated).
// isNeedEntity is always 0; entityBody and entitySize may name the request body (qop
// auth-int); a non-zero *save asks that the credentials be kept for export. A negative
// result gives no credentials.
typedef int32_t (*TejHttpAuthInfoCallback)(int32_t request, TejHttpAuthType authType, const char* realm,
                                          char* username, char* password, int32_t isNeedEntity,
                                          uint8_t** entityBody, size_t* entitySize, int32_t* save, void* userArg);

// Cookie store figures (tejHttpGetCookieStats).
struct TejHttpCookieStats {
  uint32_t totalSize;      // bytes of the stored cookies
  uint32_t cookieNum;      // stored cookies
  uint32_t maxTotalSize;   // peak of totalSize
  uint32_t maxCookieNum;   // peak of cookieNum
  uint32_t removeCookieNum;  // cookies dropped by the limits
};

// Debug records (tejHttpDbgGetConnectionStat, tejHttpDbgGetRequestStat).
struct TejHttpDbgConnectionStat {
  int32_t isIdleAndAlive;  // 1 when idle and its socket still open at the peer
  int32_t isAborted;
  int32_t sock;            // -1 without a socket
  int32_t resolverId;      // -1 without a resolver
};
struct TejHttpDbgRequestStat {
  int32_t sock;            // socket of the request's current connection
  int32_t connectReqSock;  // pending connect-request socket (-1 none)
  int32_t resolverId;      // resolver of the current connection
};

// Library and contexts.
int32_t tejHttpGlobalInit();
void tejHttpGlobalTerm();
int32_t tejHttpInit(int32_t netPoolId, int32_t sslCtxId, size_t poolSize);
int32_t tejHttpTerm(int32_t ctxId);
int32_t tejHttpGetMemoryPoolStats(int32_t ctxId, TejHttpMemoryPoolStats* stats);

// Templates, connections, requests.
int32_t tejHttpCreateTemplate(int32_t ctxId, const char* userAgent, int32_t httpVersion, int32_t autoProxyConf);
int32_t tejHttpDeleteTemplate(int32_t tmplId);
int32_t tejHttpCreateConnectionWithURL(int32_t tmplId, const char* url, int32_t enableKeepalive);
int32_t tejHttpCreateConnection(int32_t tmplId, const char* host, const char* scheme, uint16_t port,
                                int32_t enableKeepalive);
int32_t tejHttpDeleteConnection(int32_t connId);
int32_t tejHttpCreateRequestWithURL(int32_t connId, int32_t method, const char* url, uint64_t contentLength);
int32_t tejHttpCreateRequestWithURL2(int32_t connId, const char* method, const char* url, uint64_t contentLength);
int32_t tejHttpCreateRequest(int32_t connId, int32_t method, const char* path, uint64_t contentLength);
int32_t tejHttpCreateRequest2(int32_t connId, const char* method, const char* path, uint64_t contentLength);
int32_t tejHttpDeleteRequest(int32_t reqId);

// Transactions.
int32_t tejHttpSendRequest(int32_t reqId, const void* postData, size_t size);
int32_t tejHttpReadData(int32_t reqId, void* data, size_t size);
int32_t tejHttpAbortRequest(int32_t reqId);
int32_t tejHttpAbortRequestForce(int32_t reqId);
int32_t tejHttpGetStatusCode(int32_t reqId, int32_t* statusCode);
int32_t tejHttpGetResponseContentLength(int32_t reqId, int32_t* result, uint64_t* contentLength);
int32_t tejHttpGetAllResponseHeaders(int32_t reqId, char** header, size_t* headerSize);
int32_t tejHttpSetRequestContentLength(int32_t reqId, uint64_t contentLength);
int32_t tejHttpGetLastErrno(int32_t reqId, int32_t* errNum);
int32_t tejHttpWaitRequest(TejHttpEpollHandle eh, TejHttpWaitEvent* list, int32_t number, int32_t timeoutUs);
int32_t tejHttpAbortWaitRequest(TejHttpEpollHandle eh);

// Request headers.
inline constexpr int32_t TEJ_HTTP_HEADER_OVERWRITE = 0;
inline constexpr int32_t TEJ_HTTP_HEADER_ADD = 1;
struct TejHttpHeaderPair {
  const char* name;
  const char* value;
};
int32_t tejHttpAddRequestHeader(int32_t id, const char* name, const char* value, uint32_t mode);
int32_t tejHttpAddRequestHeaderRaw(int32_t id, const char* header, uint32_t mode);
int32_t tejHttpRemoveRequestHeader(int32_t id, const char* name);
int32_t tejHttpRequestGetAllHeaders(int32_t reqId, TejHttpHeaderPair* pairs, int32_t* count, char* buffer,
                                    size_t* size);

// Settings.
int32_t tejHttpSetAutoRedirect(int32_t id, int32_t enable);
int32_t tejHttpGetAutoRedirect(int32_t id, int32_t* enable);
int32_t tejHttpSetRedirectCallback(int32_t id, TejHttpRedirectCallback cbfunc, void* userArg);
int32_t tejHttpSetResolveRetry(int32_t id, int32_t retry);
int32_t tejHttpSetResolveTimeOut(int32_t id, uint32_t usec);
int32_t tejHttpSetConnectTimeOut(int32_t id, uint32_t usec);
int32_t tejHttpSetSendTimeOut(int32_t id, uint32_t usec);
int32_t tejHttpSetRecvTimeOut(int32_t id, uint32_t usec);
// Overall time of a request (template, connection or request id; 0, the default, for
// none): from its first tejHttpSendRequest to the end of its body, redirects and
// authentication rounds included, whatever its resolve, connect, send and receive
// time-outs allow each step. A request past it fails with TEJ_HTTP_ERROR_TIMEOUT.
int32_t tejHttpSetTotalTimeOut(int32_t id, uint64_t usec);
// Most bytes of a response body a caller takes, counted after gzip or deflate decoding
// (template, connection or request id; 0, the default, for no limit). A body that goes
// past it fails the read with TEJ_HTTP_ERROR_BODY_TOO_LARGE; nothing beyond the limit is
// decoded.
int32_t tejHttpSetResponseBodyMaxSize(int32_t id, uint64_t bytes);
// The low-speed floor of a request (template, connection or request id; a time of 0, the
// default, for none), as curl's --speed-limit and --speed-time: a blocking request whose
// receives wait usec in all without bringing bytesPerSecond for every second of it fails
// with TEJ_HTTP_ERROR_TIMEOUT, a trickle cut as a stall is. Only the time its receives
// wait for the peer counts, so a caller that pauses between reads is not taken for a slow
// peer; the count starts again each time the receives have brought that many bytes.
int32_t tejHttpSetLowSpeedLimit(int32_t id, uint32_t bytesPerSecond, uint64_t usec);
int32_t tejHttpSetNonblock(int32_t id, int32_t enable);
int32_t tejHttpGetNonblock(int32_t id, int32_t* enable);
int32_t tejHttpSetEpollId(int32_t id, int32_t epollId, int32_t userData);
int32_t tejHttpGetEpollId(int32_t id, int32_t* epollId, int32_t* userData);
int32_t tejHttpSetCookieEnabled(int32_t id, int32_t enable);
int32_t tejHttpGetCookieEnabled(int32_t id, int32_t* enable);
int32_t tejHttpSetCookieSendCallback(int32_t id, TejHttpCookieSendCallback cbfunc, void* userArg);
int32_t tejHttpSetCookieRecvCallback(int32_t id, TejHttpCookieRecvCallback cbfunc, void* userArg);
int32_t tejHttpsEnableOption(int32_t id, uint32_t options);
int32_t tejHttpsDisableOption(int32_t id, uint32_t options);
int32_t tejHttpsEnableOptionPrivate(int32_t id, uint32_t options);
int32_t tejHttpsDisableOptionPrivate(int32_t id, uint32_t options);
int32_t tejHttpSetIfMode(int32_t id, uint8_t mode);
int32_t tejHttpGetIfMode(int32_t id, uint8_t* mode);
int32_t tejHttpSetIcmOption(int32_t id, int32_t value);
int32_t tejHttpGetIcmOption(int32_t id, int32_t* value);
int32_t tejHttpSetAcceptEncodingGZIPEnabled(int32_t id, int32_t enable);
int32_t tejHttpGetAcceptEncodingGZIPEnabled(int32_t id, int32_t* enable);
int32_t tejHttpSetDefaultAcceptEncodingGZIPEnabled(int32_t enable);
int32_t tejHttpSetProxy(int32_t id, int32_t mode, int32_t version, const char* host, uint16_t port);
int32_t tejHttpSetPriorityOption(int32_t id, int32_t value);
int32_t tejHttpSetPolicyOption(int32_t id, int32_t value);
int32_t tejHttpSetChunkedTransferEnabled(int32_t id, int32_t enable);
int32_t tejHttpSetRecvBlockSize(int32_t id, uint32_t blockSize);
int32_t tejHttpSetResponseHeaderMaxSize(int32_t id, uint32_t headerSize);
int32_t tejHttpSetSocketCreationCallback(int32_t id, void* cbfunc, void* userArg);
int32_t tejHttpSetHttp09Enabled(int32_t id, int32_t enable);
int32_t tejHttpSetEpoll(int32_t id, TejHttpEpollHandle eh, void* userArg);
int32_t tejHttpUnsetEpoll(int32_t id);
int32_t tejHttpGetEpoll(int32_t id, TejHttpEpollHandle* eh, void** userArg);
int32_t tejHttpCreateEpoll(int32_t ctxId, TejHttpEpollHandle* eh);
int32_t tejHttpDestroyEpoll(int32_t ctxId, TejHttpEpollHandle eh);

// Authentication (template, connection or request id) and the context's caches.
int32_t tejHttpSetAuthInfoCallback(int32_t id, TejHttpAuthInfoCallback cbfunc, void* userArg);
int32_t tejHttpSetAuthEnabled(int32_t id, int32_t enable);
int32_t tejHttpGetAuthEnabled(int32_t id, int32_t* enable);
int32_t tejHttpAuthCacheFlush(int32_t ctxId);
int32_t tejHttpAuthCacheSetEntryMax(int32_t ctxId, int32_t entryMax);
int32_t tejHttpAuthCacheGetEntryMax(int32_t ctxId, int32_t* entryMax);
// With a null buffer only *required is written.
int32_t tejHttpAuthCacheExport(int32_t ctxId, void* buffer, size_t size, size_t* required);
int32_t tejHttpAuthCacheImport(int32_t ctxId, const void* buffer, size_t size);
int32_t tejHttpRedirectCacheFlush(int32_t ctxId);

// Cookie store of a context.
// Writes the Cookie value for url into cookie (size bytes); *required gets the size needed.
int32_t tejHttpGetCookie(int32_t ctxId, const char* url, char* cookie, size_t* required, size_t size);
// Stores a Set-Cookie value as if url had sent it (length 0: up to the NUL).
int32_t tejHttpAddCookie(int32_t ctxId, const char* url, const char* cookie, size_t length);
int32_t tejHttpCookieExport(int32_t ctxId, void* buffer, size_t bufferSize, size_t* exportSize);
int32_t tejHttpCookieImport(int32_t ctxId, const void* buffer, size_t bufferSize);
// Each limit setter empties the store first.
int32_t tejHttpSetCookieTotalMaxSize(int32_t ctxId, uint32_t totalMaxSize);
int32_t tejHttpSetCookieMaxSize(int32_t ctxId, uint32_t maxSize);
int32_t tejHttpSetCookieMaxNum(int32_t ctxId, uint32_t maxNum);
int32_t tejHttpSetCookieMaxNumPerDomain(int32_t ctxId, uint32_t maxNumPerDomain);
int32_t tejHttpGetCookieStats(int32_t ctxId, TejHttpCookieStats* stats);
int32_t tejHttpCookieFlush(int32_t ctxId);

// HTTPS. Certificates and the CA list work on the TLS context given to tejHttpInit.
int32_t tejHttpsLoadCert(int32_t ctxId, int32_t caCertNum, TejSslData* const* caList, const TejSslData* cert,
                         const TejSslData* privKey);
int32_t tejHttpsUnloadCert(int32_t ctxId);
int32_t tejHttpsGetCaList(int32_t ctxId, TejSslCaList* caList);
int32_t tejHttpsFreeCaList(int32_t ctxId, TejSslCaList* caList);
// Template or connection id; the callback goes unchanged to every TLS connection made.
int32_t tejHttpsSetSslCallback(int32_t id, TejSslVerifyCallback cbfunc, void* userArg);
// Template, connection or request id (the handshake uses the connection's value).
int32_t tejHttpsSetSslVersion(int32_t id, int32_t version);
// Connection or request id: the TLS error and verification bits of the last handshake
// (0x80435064 after a refused proxy tunnel).
int32_t tejHttpsGetSslError(int32_t id, int32_t* errNum, uint32_t* detail);
int32_t tejHttpSslIsCtxCreated(int32_t id, int32_t* isCreated);

// Debug output (standard output) and figures.
void tejHttpDbgShowStat();
void tejHttpDbgShowMemoryPoolStat();
void tejHttpDbgShowConnectionStat();
void tejHttpDbgShowRequestStat();
int32_t tejHttpDbgGetConnectionStat(int32_t connId, TejHttpDbgConnectionStat* stat);
int32_t tejHttpDbgGetRequestStat(int32_t reqId, TejHttpDbgRequestStat* stat);
void tejHttpDbgEnableProfile(int32_t enable);
int32_t tejHttpDbgSetPrintf(void* printfFunc);

// Public parsers (no context needed).
int32_t tejHttpParseStatusLine(const char* statusLine, size_t lineLen, int32_t* httpMajorVer, int32_t* httpMinorVer,
                               int32_t* responseCode, const char** reasonPhrase, size_t* phraseLen);
int32_t tejHttpParseResponseHeader(const char* header, size_t headerLen, const char* fieldStr, const char** fieldValue,
                                   size_t* valueLen);

// URI library.
int32_t tejHttpUriEscape(char* out, size_t* require, size_t prepare, const char* in);
int32_t tejHttpUriUnescape(char* out, size_t* require, size_t prepare, const char* in);
int32_t tejHttpUriParse(TejHttpUriElement* out, const char* srcUri, void* pool, size_t* require, size_t prepare);
int32_t tejHttpUriBuild(char* out, size_t* require, size_t prepare, const TejHttpUriElement* srcElement,
                        uint32_t option);
int32_t tejHttpUriSweepPath(char* dst, const char* src, size_t srcSize);
int32_t tejHttpUriMerge(char* mergedUrl, const char* url, const char* relative, size_t* require, size_t prepare,
                        uint32_t option);
int32_t tejHttpUriCopy(TejHttpUriElement* dest, const TejHttpUriElement* src, void* pool, size_t poolSize,
                       size_t* require);

// The network-control items the library reads for the system proxy (19 proxy in use,
// 20 proxy server text of 256 bytes, 21 proxy port) and the connection state. Until the
// connection controller provides them, a source can be installed here; without one, no
// proxy is configured.
typedef int32_t (*TejHttpNetCtlInfoSource)(int32_t code, void* out);
void tejHttpSetNetCtlInfoSource(TejHttpNetCtlInfoSource source);
