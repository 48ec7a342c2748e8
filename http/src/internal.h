// Records and internal operations shared by the HTTP library's sources.
#pragma once

#include <pthread.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "http/http.h"
#include "kiv/thread/annotations.h"
#include "net/net.h"

namespace kiv::memory {
class HeapAllocator;
}

namespace oxa::http {

inline constexpr int kMaxContexts = 128;
inline constexpr int kKindTemplate = 0;
inline constexpr int kKindConnection = 1;
inline constexpr int kKindRequest = 2;

// The scheme a connection speaks and whether its settings send through a proxy.
inline constexpr int32_t kSchemeHttp = 0;
inline constexpr int32_t kSchemeHttps = 1;
inline constexpr int32_t kProxyOff = 0;
inline constexpr int32_t kProxyOn = 1;

// What one readiness registration watches: the current connection's socket, its resolver,
// the request's ICM socket, or (with the connection given) a pooled connection's socket.
inline constexpr int kWatchSocket = 0;
inline constexpr int kWatchResolver = 1;
inline constexpr int kWatchIcmSocket = 2;
inline constexpr int kWatchPooledSocket = 3;

// Where the chunked-body decoder stands in the body (kept in the request between calls).
enum class ChunkState : int32_t {
  kLineStart = 0,       // a chunk-size line begins
  kSizeDigits = 1,      // the size's hexadecimal digits
  kSizeRest = 2,        // a blank or an extension: the rest of the size line is skipped
  kSizeLineFeed = 3,    // a carriage return ended the digits; the line feed must follow
  kData = 4,            // chunk data, chunkLeft bytes to go
  kDataLineEnd = 5,     // the line end after chunk data
  kTrailer = 6,         // trailer lines after the last chunk, until the empty one
  kDone = 8,            // the body is complete
  kFailurePending = 9,  // bytes went out before a failure; the next call reports it
};

// Request states.
enum : int32_t {
  kReqCreated = 0,
  kReqPrepare = 2,
  kReqResolve = 3,
  kReqConnect = 4,
  kReqTunnelSend = 5,
  kReqTunnelWait = 6,
  kReqTlsPrepare = 8,
  kReqTls = 9,
  kReqSendHeader = 10,
  kReqTakeBody = 11,
  kReqChunkHeader = 12,
  kReqSendBody = 13,
  kReqChunkCrlfSetup = 14,
  kReqChunkCrlf = 15,
  kReqSent = 16,
  kReqRecvHeader = 17,
  kReqHeaderIn = 18,
  kReqRedirect = 19,
  kReqBody = 20,
  kReqDone = 21,
  kReqFailed = 22,
  kReqFailed2 = 23,
};

// Connection states.
enum : int32_t {
  kConnNone = 0,
  kConnResolving = 1,
  kConnSocket = 2,
  kConnConnecting = 3,
  kConnPending = 4,
  kConnConnected = 5,
  kConnTunnel = 6,
  kConnInUse = 7,
  kConnIdle = 8,
  kConnClosing = 9,
};

struct ObjHeader {
  int32_t id;
  int32_t refs;
  int32_t deleted;
  ObjHeader* next;
  ObjHeader* prev;
};

struct HeaderNode {
  char* name;
  char* value;
  int32_t ctx;
  HeaderNode* next;
};

struct Callback {
  void* fn;
  void* user;
};

// The numbered parameters of templates, connections and requests (_tejHttpSetParam, _tejHttpGetParam):
// what each number sets, and the field of the settings record it lands in.
enum class Param : int32_t {
  kAutoRedirect = 0,            // autoRedirect
  kRedirectCallback = 1,        // redirectCb
  kResolveRetries = 2,          // resolveRetries (the value in the pointer argument)
  kResolveTimeout = 3,          // resolveTimeoutUs (the value in the pointer argument)
  kConnectTimeout = 4,          // connectTimeoutUs (the value in the pointer argument)
  kSendTimeout = 5,             // sendTimeoutUs (the value in the pointer argument)
  kRecvTimeout = 6,             // recvTimeoutUs (the value in the pointer argument)
  kNonBlocking = 7,             // nonBlocking
  kEpollId = 8,                 // epollId
  kEpollHandle = 9,             // epollHandle and epollUser
  kCookies = 10,                // cookies
  kCookieSendCallback = 11,     // cookieSendCb
  kCookieRecvCallback = 12,     // cookieRecvCb
  kHttpsOptions = 13,           // httpsOptions
  kIfMode = 14,                 // ifMode (8 bits)
  kIcmOption = 15,              // the request's icmOption (requests only)
  kAcceptGzip = 16,             // acceptGzip
  kProxyMode = 17,              // proxyMode; clears autoProxy
  kProxyHost = 18,              // proxyHost and proxyPort
  kPriority = 19,               // priority
  kPolicy = 20,                 // policy
  kChunked = 21,                // chunked
  kRecvBlockSize = 22,          // recvBlockSize
  kHeaderMax = 23,              // headerMax
  kSocketCreationCallback = 24, // none: always refused
  kHttp09 = 25,                 // http09
};
inline constexpr int32_t kParamCount = 26;

// Settings record: a template is one; connections and requests embed a copy (creation
// copies the whole record, _tejHttpCopyTmpl). What each field is, its default in a new
// template (setDefaults) and what sets it.
struct Settings {
  ObjHeader h;                // the template's object header (unused in the copies)
  int32_t version;            // HTTP version of the request line: 1 "HTTP/1.0", 2 "HTTP/1.1"; from creation
  int32_t proxyMode;          // 1: send through the proxy (kProxyOn); Param::kProxyMode
  int32_t keepAlive;          // 1: the connection stays open after a transaction; set on connections
  int32_t autoRedirect;       // follow redirects (1); Param::kAutoRedirect
  int32_t cookies;            // send and store cookies (1); Param::kCookies
  int32_t basicAuth;          // answer Basic challenges (1); tejHttpSetAuthEnabled
  int32_t digestAuth;         // answer Digest challenges (1); tejHttpSetAuthEnabled
  int32_t proxyAuth;          // add proxy credentials (1); nothing changes it
  int32_t tcpNoDelay;         // the socket's no-delay value (0); nothing changes it
  int32_t autoProxy;          // 1: the proxy comes from the system settings at every transaction;
                              // from creation, cleared by Param::kProxyMode
  int32_t http09;             // accept a response without a status line (0); Param::kHttp09
  int32_t nonBlocking;        // 1: steps that would block return would-block (0); Param::kNonBlocking
  int32_t resolveRetries;     // resolver retries (5); Param::kResolveRetries
  int32_t resolveTimeoutUs;   // resolver time-out (1 s); Param::kResolveTimeout
  int32_t connectTimeoutUs;   // connect time-out, also the longest wait for a lease (30 s); Param::kConnectTimeout
  int32_t recvTimeoutUs;      // the socket's receive time-out (120 s); Param::kRecvTimeout
  int32_t sendTimeoutUs;      // the socket's send time-out (120 s); Param::kSendTimeout
  int32_t redirectLimit;      // most redirects a request follows (6); nothing changes it
  int32_t authLimit;          // most credential retries of a request (6); nothing changes it
  int32_t headerMax;          // largest response header taken, bytes (5,000); Param::kHeaderMax
  int32_t recvBlockSize;      // a connection's receive buffer and the inflate input block, bytes
                              // (1,500); Param::kRecvBlockSize
  char* proxyHost;            // proxy server name (owned); Param::kProxyHost
  char* user;                 // user name from the URL of the connection or request (owned)
  char* password;             // password from the URL of the connection or request (owned)
  Callback authCb;            // asked for credentials; tejHttpSetAuthInfoCallback
  Callback redirectCb;        // asked before a redirect is followed; Param::kRedirectCallback
  Callback cookieSendCb;      // Param::kCookieSendCallback
  Callback cookieRecvCb;      // Param::kCookieRecvCallback
  void* verifyCb;             // the TLS verify callback (a TejSslVerifyCallback); tejHttpsSetSslCallback
  uint32_t httpsOptions;      // TLS option bits of the connection (TEJ_SSL_OPTIONS_DEFAULT); Param::kHttpsOptions
  void* verifyUser;           // handed to the verify callback; tejHttpsSetSslCallback
  HeaderNode* headers;        // extra header fields sent with every request ("User-Agent"; a
                              // connection puts "Host" first); tejHttpAddRequestHeader and the like
  int32_t epollId;            // an id kept for the caller (-1); Param::kEpollId
  void* epollUser;            // handed back with wait events; Param::kEpollHandle
  TejHttpEpoll* epollHandle;  // the epoll handle the request is registered on; Param::kEpollHandle
  uint16_t proxyPort;         // proxy server port; Param::kProxyHost
  uint8_t ifMode;             // interface mode, kept only; Param::kIfMode
  int32_t acceptGzip;         // send "Accept-Encoding: gzip" (the library's default); Param::kAcceptGzip
  uint32_t tlsVersion;        // TLS version to use (0: the TLS library's); tejHttpsSetSslVersion
  int32_t priority;           // the socket's priority option (-1: left alone); Param::kPriority
  int32_t policy;             // the socket's policy option (-1: left alone); Param::kPolicy
  int32_t chunked;            // 1: request bodies go out chunked (0); Param::kChunked
  uint64_t totalTimeoutUs;    // overall time of a request (0: none); tejHttpSetTotalTimeOut
  uint64_t bodyMax;           // decoded body bytes a caller takes (0: no limit); tejHttpSetResponseBodyMaxSize
  uint32_t lowSpeedBytes;     // the low-speed floor in bytes a second (0: no floor); tejHttpSetLowSpeedLimit
  uint64_t lowSpeedTimeUs;    // the waiting time below the floor that fails a request (0: no floor);
                              // tejHttpSetLowSpeedLimit
};

// Connection lease: a counting semaphore of one with a timed wait on the host clock.
struct Lease {
  pthread_mutex_t m;
  pthread_cond_t c;
  int32_t count;
};

// A request's lock: a recursive pthread mutex (initRecursive) that the analysis knows.
// The analysis does not follow recursion, so nothing takes it again while holding it: a
// function called under it requires it.
struct OXA_CAPABILITY("mutex") RequestLock {
  pthread_mutex_t native;
  void lock() OXA_ACQUIRE() { pthread_mutex_lock(&native); }
  void unlock() OXA_RELEASE() { pthread_mutex_unlock(&native); }
  // Tells the analysis that the caller holds the lock, where it cannot see that: in a
  // callback run under it.
  void assertHeld() const OXA_ASSERT_CAPABILITY(this) {}
};

// Who may touch a Connection or Request field is written beside it:
// - OXA_GUARDED_BY(lock): the request's own recursive `lock` (every public call on a
//   request, the engine and the reader run under it); a function that touches such a
//   field of its request r is declared OXA_REQUIRES(r->lock).
// - "global lock": written (and, from another thread, read) under _tejHttpLock(), because an
//   abort from another thread reads it without the request's lock.
// - "lease": the request that holds the connection's lease (_tejHttpLeaseConnection) owns it; no
//   other thread touches it meanwhile.
// - "fixed": set when the object is created, read-only afterwards.
// The object header's counts change under the context slot's lock.
struct Connection {
  ObjHeader h;
  int32_t state;             // global lock (setConnState / connState)
  int32_t scheme;            // fixed
  int32_t leaseHolder;       // global lock: the id of the request that holds the lease
  int32_t sock;              // lease; set and cleared under the global lock, which an abort reads it under
  int32_t savedSendTimeout;  // lease
  int32_t resolverId;        // lease; set under the global lock, which an abort reads it under
  TejNetSockaddrIn addr;     // lease
  uint32_t status;           // lease
  char* host;                // fixed
  int32_t resolverState;     // global lock
  int32_t reused;            // lease
  Settings s;                // lease (a parameter change leases the connection too)
  uint16_t port;             // fixed
  uint8_t* rbuf;             // lease
  int32_t rsize;             // lease
  int32_t rpos;              // lease
  int32_t rend;              // lease
  int32_t peerClosed;        // lease
  int32_t closeFlag;         // lease
  int32_t detail;            // lease
  Lease* lease;              // fixed
  int32_t aborted;           // global lock
  int32_t tlsId;             // lease: TLS connection over the socket (0 none); set under the global lock, which a wait reads it under
  int32_t tlsError;          // global lock: TLS error of the last handshake
  uint32_t tlsVerifyErr;     // global lock: its verification bits
  Connection* olderRedirect; // a request's redirect connections: the one made before this one
};

struct Request {
  ObjHeader h;
  int32_t state OXA_GUARDED_BY(lock);
  int32_t method OXA_GUARDED_BY(lock);
  int32_t lastError OXA_GUARDED_BY(lock);
  int32_t redirectCount OXA_GUARDED_BY(lock);
  int32_t authRetry OXA_GUARDED_BY(lock);
  // Authentication and redirects: the cache entries held until the next response, the
  // credential buffers the application fills, the redirect target being followed.
  struct AuthEntry* authServer OXA_GUARDED_BY(lock);
  struct AuthEntry* authProxy OXA_GUARDED_BY(lock);
  char authUser[256] OXA_GUARDED_BY(lock);
  char authPass[256] OXA_GUARDED_BY(lock);
  char* authPending OXA_GUARDED_BY(lock);  // the answer waiting for the challenge's body to be skipped
  int32_t authPendingProxy OXA_GUARDED_BY(lock);
  char* redirectTarget OXA_GUARDED_BY(lock);
  uint64_t contentLength OXA_GUARDED_BY(lock);
  int64_t bodySent OXA_GUARDED_BY(lock);
  int64_t bodyReceived OXA_GUARDED_BY(lock);
  uint64_t bodyDelivered OXA_GUARDED_BY(lock);  // decoded body bytes handed to the caller
  uint64_t deadlineUs OXA_GUARDED_BY(lock);     // end of the overall time (0: none), set by the first send
  // The low-speed floor's window: the time the request's receives have waited in it and
  // the bytes they brought.
  uint64_t floorWaitedUs OXA_GUARDED_BY(lock);
  uint64_t floorBytes OXA_GUARDED_BY(lock);
  int32_t abort;                                // global lock: set by an abort from any thread
  Settings s OXA_GUARDED_BY(lock);              // its header list also under the global lock
  Connection* base;                             // fixed
  // Its redirect connections, newest (the current one) first, linked by olderRedirect;
  // changed under the lock and the global lock, read under either.
  Connection* redirects;
  // Response fields.
  uint64_t respLength OXA_GUARDED_BY(lock);
  int32_t respLengthKnown OXA_GUARDED_BY(lock);
  int32_t chunked OXA_GUARDED_BY(lock);
  int32_t connClose OXA_GUARDED_BY(lock);
  int32_t major OXA_GUARDED_BY(lock);
  int32_t minor OXA_GUARDED_BY(lock);
  int32_t status OXA_GUARDED_BY(lock);
  const char* reason OXA_GUARDED_BY(lock);
  size_t reasonLen OXA_GUARDED_BY(lock);
  const char* location OXA_GUARDED_BY(lock);
  size_t locationLen OXA_GUARDED_BY(lock);
  int32_t contentEncoded OXA_GUARDED_BY(lock);
  char* url OXA_GUARDED_BY(lock);
  char* path OXA_GUARDED_BY(lock);
  char* query OXA_GUARDED_BY(lock);
  char* fragment OXA_GUARDED_BY(lock);
  char* reqHeader OXA_GUARDED_BY(lock);
  int32_t reqHeaderSize OXA_GUARDED_BY(lock);  // including the NUL
  uint32_t reqHeaderSent OXA_GUARDED_BY(lock);
  char* respBuf OXA_GUARDED_BY(lock);
  int32_t respBufSize OXA_GUARDED_BY(lock);
  int32_t respHeaderLen OXA_GUARDED_BY(lock);
  int32_t recvState OXA_GUARDED_BY(lock);
  int32_t recvIndex OXA_GUARDED_BY(lock);
  int32_t interimCount OXA_GUARDED_BY(lock);  // interim responses read before the final one
  char* respHeaderCopy OXA_GUARDED_BY(lock);
  // Body part of the current call.
  const uint8_t* part OXA_GUARDED_BY(lock);
  uint32_t partLen OXA_GUARDED_BY(lock);
  uint32_t partSent OXA_GUARDED_BY(lock);
  const uint8_t* callData OXA_GUARDED_BY(lock);
  uint32_t callSize OXA_GUARDED_BY(lock);
  int64_t bodySentBeforeCall OXA_GUARDED_BY(lock);
  // Chunk decoder.
  int32_t chunkState OXA_GUARDED_BY(lock);
  uint32_t chunkLeft OXA_GUARDED_BY(lock);
  char chunkLine[12] OXA_GUARDED_BY(lock);
  int32_t chunkLineLen OXA_GUARDED_BY(lock);
  int32_t chunkError OXA_GUARDED_BY(lock);  // failure kept until the bytes before it are read
  // Line skipper.
  int32_t skipState OXA_GUARDED_BY(lock);
  int32_t skipCount OXA_GUARDED_BY(lock);
  char* methodName OXA_GUARDED_BY(lock);
  char* chunkHeader OXA_GUARDED_BY(lock);
  uint32_t chunkHeaderLen OXA_GUARDED_BY(lock);
  uint32_t chunkHeaderSent OXA_GUARDED_BY(lock);
  int32_t icmSock OXA_GUARDED_BY(lock);
  int32_t icmOption OXA_GUARDED_BY(lock);
  RequestLock lock;  // recursive
  // Decompression.
  uint8_t* zin OXA_GUARDED_BY(lock);
  int32_t zinSize OXA_GUARDED_BY(lock);
  int32_t zClosed OXA_GUARDED_BY(lock);
  int32_t zLast OXA_GUARDED_BY(lock);
  z_stream* zs OXA_GUARDED_BY(lock);
  int32_t zFinished OXA_GUARDED_BY(lock);
  uint64_t zOut OXA_GUARDED_BY(lock);
  int32_t zEof OXA_GUARDED_BY(lock);    // no more compressed input will come
  int32_t zError OXA_GUARDED_BY(lock);  // failure kept until the inflated bytes before it are read
};

struct EpollNode {
  int32_t id;
  void* listener;
  EpollNode* next;
};

}  // namespace oxa::http

struct TejHttpEpoll {
  int32_t ctx;
  int32_t netEpoll;
  oxa::http::EpollNode* ids;
  pthread_mutex_t listLock;
  pthread_mutex_t handleLock;
  int32_t aborted;
};

namespace oxa::http {

// ---- Locks ----
int32_t initRecursive(pthread_mutex_t* m);
int32_t lockErr(int e);
int32_t _tejHttpLock();
void _tejHttpUnlock();
struct GlobalGuard {
  GlobalGuard() { _tejHttpLock(); }
  ~GlobalGuard() { _tejHttpUnlock(); }
};

// ---- Methods and response statuses ----
// Methods whose request carries a body.
inline bool carriesBody(int32_t m) {
  return m == TEJ_HTTP_METHOD_POST || m == TEJ_HTTP_METHOD_PUT || m == TEJ_HTTP_METHOD_DELETE ||
         m == TEJ_HTTP_METHOD_OTHER;
}
// Response statuses the engine acts on.
inline constexpr int32_t kStatusNoContent = 204;
inline constexpr int32_t kStatusNotModified = 304;

// ---- Library state and entry check ----
bool libraryStarted();
int32_t entryCheck();          // started and stack guard
int32_t startedCheck();        // started only
// The library's fixed SDK version; the stack guard applies from 0x01000000 on.
inline constexpr uint32_t kSdkVersion = 0x01000000;
uint32_t _tejHttpGetSdkVersion32();

// ---- Small text and clock functions ----
// 1 when the text is not null and not empty, else 0.
int32_t _tejHttpHasValidLength(const char* text);
// The monotonic clock in microseconds, as 64 bits or as its low 32 bits.
uint64_t _tejHttpGetSystemTimeWide();
uint32_t _tejHttpGetSystemTimeLow();

// ---- Contexts and memory ----
inline int32_t ctxOfId(int32_t id) { return (id >> 16) & 0xfff; }
inline int32_t kindOfId(int32_t id) { return (id >> 28) & 0xf; }
int32_t _tejHttpCtxIdCheck(int32_t ctx);
int32_t ctxLock(int32_t ctx);
int32_t _tejHttpCtxUnlock(int32_t ctx);
void* _tejHttpCtxMalloc(int32_t ctx, size_t size);
void* ctxCalloc(int32_t ctx, size_t size);
void* _tejHttpCtxRealloc(int32_t ctx, void* p, size_t size);
void _tejHttpCtxFree(int32_t ctx, void* p);
char* ctxStrdup(int32_t ctx, const char* s, size_t maxLen);
int32_t _tejHttpCtxGetLibnetMemId(int32_t ctx);
int32_t _tejHttpCtxGetLibsslCtx(int32_t ctx);
int32_t _tejHttpInsertObjectOnCtx(int32_t ctx, ObjHeader* obj, int kind);
int32_t enterCreate(int32_t ctx);
void leaveCreate(int32_t ctx);

// Allocation hooks given by pointer. Without a function: a null pointer, nothing,
// nothing, 0x804311fe.
using TejHttpMallocFunc = void* (*)(size_t size);
using TejHttpReallocFunc = void* (*)(void* p, size_t size);
using TejHttpFreeFunc = void (*)(void* p);
using TejHttpMstatFunc = int32_t (*)(TejHttpMemoryPoolStats* stats);
void* _tejHttpMalloc(TejHttpMallocFunc fn, size_t size);
void* _tejHttpRealloc(TejHttpReallocFunc fn, void* p, size_t size);
void _tejHttpFree(TejHttpFreeFunc fn, void* p);
int32_t _tejHttpMstat(TejHttpMstatFunc fn, TejHttpMemoryPoolStats* stats);
// Resolver memory from the process heap, through the hooks above.
void* resolverAlloc(size_t size);
void resolverFree(void* p);

Settings* _tejHttpGetTemplate(int32_t id);
Connection* _tejHttpGetConn(int32_t id);
Request* _tejHttpGetRequest(int32_t id);
ObjHeader* _tejHttpDelAndGetObjectOnCtx(int32_t id);
void _tejHttpDecrementTemplateRefOnCtx(Settings* t);
void _tejHttpDecrementConnRefOnCtx(Connection* c);
// Frees a connection that was never linked into its context (a redirect connection).
void freePrivateConn(Connection* c);
void _tejHttpDecrementReqRefOnCtx(Request* r);

// Member release (objects.cpp / response.cpp).
void _tejHttpFreeTmplMember(int32_t ctx, Settings* s);
void _tejHttpFreeConnMember(Connection* c);
void freeRequestMembers(Request* r);

// ---- Objects (objects.cpp) ----
int32_t _tejHttpCopyTmpl(int32_t ctx, const Settings* src, Settings* dst);
// Takes the connection's lease for the request (held already: nothing to do) or, without
// one, for a parameter change or a teardown. A blocking wait ends at the time-out
// (0x80431021) or, for a request, at its abort (0x80431080).
int32_t _tejHttpLeaseConnection(Connection* c, Request* r, bool nonBlocking, int32_t timeoutUs);
int32_t _tejHttpReleaseConnection(Connection* c);
// Wakes the requests waiting for the connection's lease, so that an aborted one sees its flag.
void wakeLeaseWaiters(Connection* c);
bool _tejHttpIsConnectionLeased(const Connection* c, const Request* r);
int32_t _tejHttpTryConnect(Request* r) OXA_REQUIRES(r->lock);
inline Connection* _tejHttpGetCurrentConnectionFromRequest(Request* r) { return r->redirects ? r->redirects : r->base; }
int32_t _tejHttpSetParam(int32_t id, Param num, const void* v, size_t len, const void* v2, size_t len2);
int32_t _tejHttpGetParam(int32_t id, Param num, void* out, size_t len, void* out2, size_t len2);
// Runs fn on the settings of the template, connection or request an id names, held as
// for a parameter change.
int32_t withSettings(int32_t id, int32_t (*fn)(Settings*, void*), void* arg);
// Templates, connections and requests of the public entries (after the entry check).
int32_t _tejHttpCreateTemplate(int32_t ctxId, const char* userAgent, int32_t httpVersion, int32_t autoProxyConf);
int32_t _tejHttpDeleteTemplate(int32_t tmplId);
int32_t _tejHttpCreateConnection(int32_t tmplId, const char* host, const char* scheme, uint16_t port,
                                 int32_t keepAlive);
// A connection from a URL with the settings tmpl (of the template or request srcId). With
// privateOut it is handed to the caller alone, without the URL's credentials: it gets no
// id and is not linked into the context (a request's connection to the server a redirect
// leads to, held by one reference).
int32_t _tejHttpCreateConnectionWithURL(const Settings* tmpl, int32_t srcId, const char* url, int32_t keepAlive,
                                        Connection** privateOut);
int32_t _tejHttpDeleteConnection(int32_t connId);
// The connection is connecting, tunnelling or in use (states 3 to 7).
bool _tejHttpIsConnectionActive(const Connection* c);
int32_t _tejHttpCreateRequest(int32_t connId, int32_t method, const char* path, uint64_t contentLength);
int32_t _tejHttpCreateRequestWithURL(int32_t connId, int32_t method, const char* url, uint64_t contentLength);
// Gives the request's priority and policy options to the socket of its current
// connection once it has one (from the connect state on): 0 or the option's failure.
int32_t _tejHttpResetSockPriorityToReq(Request* r) OXA_REQUIRES(r->lock);
// The library-wide parameters: only 16, the default of accepting gzip for new templates,
// as a 32-bit value of length 4; anything else 0x804311fe.
int32_t _tejHttpSetGlobalParam(int32_t num, const void* v, size_t len);
int32_t _tejHttpGetGlobalParam(int32_t num, void* out, size_t len);
// Closes and frees every redirect connection of a request.
void dropRedirectConnections(Request* r);
int32_t _tejGetUrlFromRequest(Request* r) OXA_REQUIRES(r->lock);
int32_t _tejHttpCreateUserAgentStr(char* buf, const char* agent, size_t* size);

// ---- Headers (headers.cpp) ----
int32_t _tejHttpCreateExtraHeaderOnCtx(int32_t ctx, HeaderNode** out, const char* name, const char* value);
int32_t _tejHttpCopyHeaderListOnCtx(int32_t ctx, HeaderNode** out, const HeaderNode* list);
void _tejHttpFreeHeaderListOnCtx(int32_t ctx, HeaderNode* list);
int32_t _tejHttpDeleteHttpHeaderOnCtx(int32_t ctx, HeaderNode** head, const char* name);
void deleteAllHeaders(int32_t ctx, HeaderNode** head, const char* name);
int32_t addHeaderToList(int32_t ctx, HeaderNode** head, const char* name, const char* value, int32_t mode);
int32_t _tejHttpCreateHostHeaderOnCtx(int32_t ctx, char** out, bool https, const char* host, uint16_t port);
int32_t _tejTryBuildHeader(Request* r) OXA_REQUIRES(r->lock);
void _tejHttpFreeReqHeader(Request* r) OXA_REQUIRES(r->lock);
int32_t _tejHttpBuildChunkHeader(Request* r, uint32_t size) OXA_REQUIRES(r->lock);
// Formats the chunk-size line of a chunk of size bytes ("%lx" and CR LF) into buf: the
// line's length, or 0x804311fe when buf is null or too small for the line and its NUL.
int32_t _buildChunkHeader(char* buf, size_t bufSize, uint64_t size);
void _tejHttpFreeChunkHeader(Request* r) OXA_REQUIRES(r->lock);
int32_t _tejHttpRecvResponseHeader(Request* r) OXA_REQUIRES(r->lock);
// Receives and reads response headers on connection c until a final one is in (interim
// ones are skipped): its length, or the failure.
int32_t _tejHttpRecvParseResponseHeader(Request* r, Connection* c) OXA_REQUIRES(r->lock);
// Reads the status line and the Location field of the response header just received
// into the request: 0 or the status line's failure.
int32_t _tejHttpParseResponseHeader(Request* r) OXA_REQUIRES(r->lock);
void _tejHttpReinitHeaderState(Request* r) OXA_REQUIRES(r->lock);
// Finds the object an id names and holds it for a change of its settings: a template
// referenced, a connection referenced and leased, a request referenced and locked.
// 0 with the settings (and the connection or request), or 0x80431100 or the lease's
// failure with nothing held.
int32_t _tejHttpReferenceObjectById(int32_t id, Settings** settings, Connection** conn, Request** req);
int32_t _tejHttpAddExtraHeaderById(int32_t id, const char* name, const char* value, int32_t mode);
int32_t _tejHttpAddExtraHeaderRawById(int32_t id, const char* text, int32_t mode);
int32_t _tejHttpDeleteHttpHeaderById(int32_t id, const char* name);
int32_t _tejHttpGetAllHeaderById(int32_t id, TejHttpHeaderPair* pairs, int32_t* count, char* buffer, size_t* size);
bool _tejHttpHasCRLF(const char* s);
// The value of the first field of the list with that name (any letter case), or null.
const char* _tejHttpSearchExtraHeader(const HeaderNode* list, const char* name);
// Whether the list holds a field of that name (any letter case).
bool hasHeader(const HeaderNode* list, const char* name);
// Strict Content-Length reading: digits only, no overflow.
bool parseContentLength(const char* v, size_t len, uint64_t* out);

// Settings record of the object an id names, with the object found and held: a template
// under the global lock, a connection leased, a request under its lock.
struct Held {
  int kind = -1;
  Settings* tmpl = nullptr;
  Connection* conn = nullptr;
  Request* req = nullptr;
  Settings* settings = nullptr;
};
int32_t holdById(int32_t id, Held* h);
void unhold(Held* h);

// ---- Connection state shared with an aborting thread (always under the global lock) ----
// The request's abort flag (set by an abort from any thread).
bool abortFlagged(const Request* r);
void setConnState(Connection* c, int32_t state);
int32_t connState(Connection* c);

// ---- HTTPS glue (https.cpp) ----
int32_t _tejHttpSslConnectPrepare(Request* r, int32_t sock) OXA_REQUIRES(r->lock);
int32_t _tejHttpSslConnect(Request* r, bool nonBlocking);
int32_t _tejHttpSslProxyConnect(Request* r) OXA_REQUIRES(r->lock);
int32_t _tejHttpSslRecv(Connection* c, void* buf, size_t size);
int32_t _tejHttpSslSend(Connection* c, const void* data, size_t size);
void _tejHttpSslClose(Connection* c);
// The HTTPS entries after the entry check (and, for an HTTP context, its check): the TLS
// context's certificates and CA list, and a template's, connection's or request's verify
// callback, TLS version, TLS error and status word.
int32_t _tejHttpsLoadCert(int32_t ctxId, int32_t caCertNum, TejSslData* const* caList, const TejSslData* cert,
                          const TejSslData* privKey);
int32_t _tejHttpsUnloadCert(int32_t ctxId);
int32_t _tejHttpsGetCaList(int32_t ctxId, TejSslCaList* caList);
int32_t _tejHttpsFreeCaList(int32_t ctxId, TejSslCaList* caList);
int32_t _tejHttpsSetSslCallback(int32_t id, TejSslVerifyCallback cbfunc, void* userArg);
int32_t _tejHttpsSetSslVersion(int32_t id, int32_t version);
int32_t _tejHttpsGetSslError(int32_t id, int32_t* errNum, uint32_t* detail);
int32_t _tejHttpSslIsCtxCreated(int32_t id, int32_t* isCreated);

// ---- Transport (transport.cpp) ----
int32_t _tejHttpCreateSock(Connection* c);
int32_t _tejHttpSetSockopt(int32_t sock, const Settings* s);
int32_t _tejHttpResetSockPriority(int32_t sock, const Settings* s);
bool _tejHttpCheckConnectionAlive(Connection* c);
void _tejHttpAbortConnection(Connection* c);
void _tejHttpCloseConnection(Connection* c);
int32_t _tejHttpSend(Connection* c, const void* data, size_t len, int flags, bool nonBlocking, bool push);
int32_t byteArrayRecv(Request* r, void* dst, size_t count, int flags, bool peek) OXA_REQUIRES(r->lock);
// Takes bytes from the connection's receive buffer, or (peek) gives them back to it.
int32_t _tejHttpByteArrayRecv(Request* r, void* dst, size_t count, int flags) OXA_REQUIRES(r->lock);
int32_t _tejHttpByteArrayPeekRecv(Request* r, void* dst, size_t count, int flags) OXA_REQUIRES(r->lock);
// Peeks at a socket's bytes without waiting (the probe of an idle kept-alive connection).
int32_t _tejHttpRawPeekRecv(int32_t sock, void* buf, size_t len);
int32_t _tejHttpConnectWithTimeoutPrepare(Connection* c, int32_t timeoutUs);
int32_t _tejHttpConnectWithTimeout(Connection* c);
int32_t _tejHttpConnectWithTimeoutFinish(Connection* c);
int32_t _tejHttpTryResolveHostname(Request* r) OXA_REQUIRES(r->lock);
int32_t _tejHttpFinResolveHostname(Request* r) OXA_REQUIRES(r->lock);
int32_t _tejHttpAbortResolveHostname(Request* r);
int32_t _tejHttpAbortDestroyResolver(Connection* c);
int32_t _tejHttpGetProxyInfoFromSystem(Request* r, Settings* cs);
int32_t _tejHttpChunkDecodeRecv(Request* r, void* dst, size_t count, int flags, bool* done, uint32_t* chunkSize)
    OXA_REQUIRES(r->lock);
int32_t _tejHttpSkipLineWithCRLF(Request* r, int flags) OXA_REQUIRES(r->lock);
int32_t _tejHttpEpollBindNet(Request* r, int kind, uint32_t mask) OXA_REQUIRES(r->lock);
int32_t _tejHttpEpollUnbindNet(Request* r, int kind) OXA_REQUIRES(r->lock);
int32_t _tejHttpEpollRebindNet(Request* r, Connection* c, int kind, uint32_t mask) OXA_REQUIRES(r->lock);
int32_t _tejHttpEpollAddId(TejHttpEpoll* eh, int32_t id, void* listener);
int32_t _tejHttpEpollDelId(TejHttpEpoll* eh, int32_t id);
int32_t _tejHttpEpollGetEventListnerById(TejHttpEpoll* eh, int32_t id, void** listener);
int32_t _tejHttpEpollWait(TejHttpEpoll* eh, TejNetEpollEvent* ev, int max, int32_t timeoutUs);
int32_t _tejHttpEpollAbort(TejHttpEpoll* eh);
int32_t _tejHttpCreateEpoll(int32_t ctx, TejHttpEpoll** out);
int32_t _tejHttpDestroyEpoll(int32_t ctx, TejHttpEpoll* eh);
int32_t _tejHttpUnbindAllIdsFromReq(Request* r) OXA_REQUIRES(r->lock);
// The request's second socket slot (-1 when none; nothing in the library fills it).
// Start does nothing and returns 0. Fin closes the socket of a filled slot (unbinding it
// first for a non-blocking request) and empties the slot: 0 or the close's failure.
// Abort aborts the socket of a filled slot for reading and writing (global lock held).
int32_t _tejHttpStartIcmConnectRequest(Request* r);
int32_t _tejHttpFinIcmConnectRequest(Request* r) OXA_REQUIRES(r->lock);
int32_t _tejHttpAbortIcmConnectRequest(Request* r) OXA_REQUIRES(r->lock);

// ---- Debug (debug.cpp) ----
// Prints the connection's socket with its local and remote ports, "sock: invalid"
// without a socket, or the socket-information failure.
void _tejHttpDbgShowConnectionSockInfo(Connection* c);
// The enumeration of live objects the debug entries walk (none is kept: the count is 0).
int32_t _tejHttpGetObjectList(int kind, ObjHeader* const** list);
ObjHeader* _tejHttpGetObject(ObjHeader* const* list, int32_t index);
bool _tejHttpDbgIsValidConnection(const ObjHeader* o);

// ---- Engine (engine.cpp) ----
int32_t _tejHttpSendRequest(int32_t id, const void* data, uint32_t size);
// 0 once the response header is in (state 18 on), 0x80431065 before, and the request's
// error once it failed.
int32_t _tejHttpRequestHasResponseHeader(const Request* r) OXA_REQUIRES(r->lock);
// The request's last error, read under its lock: 0 or 0x80431100.
int32_t _tejHttpGetLastErrnoFromReq(int32_t id, int32_t* errNum);
// The overall time of the request has run out (a log line says so).
bool deadlinePassed(Request* r) OXA_REQUIRES(r->lock);
// Gives the request's deadline to the socket of its connection, so every wait ends by it.
int32_t applyDeadline(Request* r, Connection* c) OXA_REQUIRES(r->lock);
// Counts a receive that waited waitedUs for its bytes against the request's low-speed
// floor: TEJ_HTTP_ERROR_TIMEOUT (a log line says so) once the receives have waited its
// whole time without bringing the floor's bytes for it, else 0. The window starts again
// each time they bring them.
int32_t belowSpeedFloor(Request* r, uint64_t bytes, uint64_t waitedUs) OXA_REQUIRES(r->lock);
// How a transaction ends. With none of the three it ends only once the whole announced
// body has been read.
struct Finish {
  bool close = false;     // the connection is closed: the peer closed it, or what is left on it is unusable
  bool finished = false;  // the caller has all it will read
  bool failed = false;    // the request ends in failure (and its connection is closed)
};
// A failed transaction ends at once, its connection closed.
inline constexpr Finish kFinishFailed{.close = true, .finished = true, .failed = true};
int32_t _tejHttpFinishRequestTransactionEx(Request* r, Finish how) OXA_REQUIRES(r->lock);
// A transaction that ends without failing: closed (close) or finished as far as the caller
// is concerned (finished).
int32_t _tejHttpFinishRequestTransaction(Request* r, bool close, bool finished) OXA_REQUIRES(r->lock);
// What goes with a transaction that starts again from its first state.
struct Resend {
  bool skipBody = false;       // the current response's body is read and dropped first
  bool dropProxyAuth = false;  // the Proxy-Authorization fields go
  bool dropAuth = false;       // the Authorization fields go
};
int32_t _tejHttpPrepareResend(Request* r, Resend what) OXA_REQUIRES(r->lock);
int32_t _tejHttpSkipResponseBody(Request* r) OXA_REQUIRES(r->lock);

// ---- Response (response.cpp) ----
int32_t _tejHttpReadData(int32_t id, void* buf, size_t size);
int32_t _tejHttpAbortRequest(int32_t id, bool force);
int32_t _tejHttpDeleteRequest(int32_t id);
int32_t _tejHttpWaitRequest(TejHttpEpoll* eh, TejHttpWaitEvent* list, int32_t n, int32_t timeoutUs);
// Ends a wait on the handle and every later one (the handle's abort).
int32_t _tejHttpAbortWaitRequest(TejHttpEpoll* eh);
void endInflate(Request* r) OXA_REQUIRES(r->lock);

// ---- URI helpers (uri.cpp) ----
// The default port of a scheme ("https" 443, "http" and "ttp" 80, by their first letters
// in any case), else 0.
void _set_default_port(const char* scheme, uint16_t* port);
int32_t _tejHttpParseScheme(const char* text, int32_t* id);
int32_t _tejHttpSchemeStrtoi(const char* text);
int32_t _tejHttpWhichId(int32_t id);
uint64_t _tejHttpAtoi64(const char* text);
size_t _sweep_path(char* out, const char* in, size_t inLen);

// ---- Per-context stores (cookies.cpp, auth_cache.cpp, redirect.cpp) ----
struct CtxStores {
  void* cookies;
  void* redirects;
  void* auth;
};
// The stores of a context slot (null for an id outside the table).
CtxStores* ctxStores(int32_t ctx);
// The three store records of a context, read or replaced under its lock: 0, or the
// failure of the context check (0x804311fe for a null out pointer).
int32_t _tejHttpCtxGetCookieCommonInfo(int32_t ctx, void** info);
int32_t _tejHttpCtxSetCookieCommonInfo(int32_t ctx, void* info);
int32_t _tejHttpCtxGetRedirectConf(int32_t ctx, void** conf);
int32_t _tejHttpCtxSetRedirectConf(int32_t ctx, void* conf);
int32_t _tejHttpCtxGetAuthConf(int32_t ctx, void** conf);
int32_t _tejHttpCtxSetAuthConf(int32_t ctx, void* conf);

// Where a context keeps one of its stores: the member of its slot, which the request
// roads read without a lock while the context lives, and the store's reader and writer
// under the context lock, which its set-up and end use.
struct StoreSlot {
  void* CtxStores::*member;
  int32_t (*get)(int32_t ctx, void** store);
  int32_t (*set)(int32_t ctx, void* store);
};
inline constexpr StoreSlot kCookieStore{&CtxStores::cookies, _tejHttpCtxGetCookieCommonInfo,
                                        _tejHttpCtxSetCookieCommonInfo};
inline constexpr StoreSlot kRedirectStore{&CtxStores::redirects, _tejHttpCtxGetRedirectConf,
                                          _tejHttpCtxSetRedirectConf};
inline constexpr StoreSlot kAuthStore{&CtxStores::auth, _tejHttpCtxGetAuthConf, _tejHttpCtxSetAuthConf};

// A store record (zeroed, with a recursive "lock" and an "initialised" word) put into
// its place in the context; the caller sets its fields.
template <typename T>
int32_t createStore(int32_t ctx, const StoreSlot& slot, T** out) {
  void* old = nullptr;
  if (int32_t r = slot.get(ctx, &old); r != 0) return r;
  if (old) return TEJ_HTTP_ERROR_ALREADY;
  auto* s = static_cast<T*>(ctxCalloc(ctx, sizeof(T)));
  if (!s) return TEJ_HTTP_ERROR_NO_MEMORY;
  if (int32_t r = initRecursive(&s->lock); r != 0) {
    _tejHttpCtxFree(ctx, s);
    return r;
  }
  if (int32_t r = slot.set(ctx, s); r != 0) {
    pthread_mutex_destroy(&s->lock);
    _tejHttpCtxFree(ctx, s);
    return r;
  }
  *out = s;
  return 0;
}

// The store a context keeps in its place (null without one).
template <typename T>
T* storeIn(int32_t ctx, const StoreSlot& slot) {
  CtxStores* cs = ctxStores(ctx);
  return cs ? static_cast<T*>(cs->*slot.member) : nullptr;
}

// Takes a context's store out of its place for its end: the store, or null without one.
template <typename T>
T* takeStore(int32_t ctx, const StoreSlot& slot) {
  void* s = nullptr;
  if (slot.get(ctx, &s) != 0 || !s) return nullptr;
  slot.set(ctx, nullptr);
  return static_cast<T*>(s);
}

// The store of a context once it is set up: 0x80431001 without an initialised one.
template <typename T>
int32_t initialisedStore(int32_t ctx, const StoreSlot& slot, T** out) {
  T* s = storeIn<T>(ctx, slot);
  if (!s || !s->initialised) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  *out = s;
  return 0;
}

// The store of a context for a public entry, after the entry and id checks.
template <typename T>
int32_t publicStore(int32_t ctx, const StoreSlot& slot, T** out) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (int32_t r = _tejHttpCtxIdCheck(ctx); r != 0) return r;
  return initialisedStore(ctx, slot, out);
}

struct MutexGuard {
  pthread_mutex_t* m;
  explicit MutexGuard(pthread_mutex_t* mutex) : m(mutex) { pthread_mutex_lock(m); }
  ~MutexGuard() { pthread_mutex_unlock(m); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
};

// A URL parsed into a block of the context's memory.
struct ParsedUrl {
  int32_t ctx = 0;
  void* pool = nullptr;
  TejHttpUriElement e{};
  ~ParsedUrl() { _tejHttpCtxFree(ctx, pool); }
  int32_t parse(int32_t c, const char* url) {
    ctx = c;
    if (!url) return TEJ_HTTP_ERROR_INVALID;
    size_t need = 0;
    if (int32_t r = tejHttpUriParse(nullptr, url, nullptr, &need, 0); r != 0) return r;
    pool = _tejHttpCtxMalloc(ctx, need);
    if (!pool) return TEJ_HTTP_ERROR_NO_MEMORY;
    return tejHttpUriParse(&e, url, pool, nullptr, need);
  }
};

int32_t _tejHttpInitCookieOnCtx(int32_t ctx);
int32_t _tejHttpEndCookieOnCtx(int32_t ctx);
// Stores every Set-Cookie field of the response header just read.
int32_t receiveCookies(Request* r, Connection* c) OXA_REQUIRES(r->lock);
// The cookie entries behind the public ones (which check the context first): 0x80431001
// without an initialised store. The limit setters only set; the public ones empty the
// store first.
int32_t _tejHttpAddCookie(int32_t ctx, const char* url, const char* cookie, size_t cookieLength);
int32_t _tejHttpGetCookieWithURL(int32_t ctx, const char* url, char* cookie, size_t prepare, size_t* required);
int32_t _tejHttpCookieExport(int32_t ctx, void* buffer, size_t bufferSize, size_t* exportSize);
int32_t _tejHttpCookieImport(int32_t ctx, const void* buffer, size_t bufferSize);
int32_t _tejHttpCookieFlush(int32_t ctx);
int32_t _tejHttpSetConfCookieTotalMaxSize(int32_t ctx, uint32_t size);
int32_t _tejHttpSetConfCookieMaxSize(int32_t ctx, uint32_t size);
int32_t _tejHttpSetConfCookieMaxNum(int32_t ctx, uint32_t num);
int32_t _tejHttpSetConfCookieMaxNumEveryDomain(int32_t ctx, uint32_t num);
int32_t _tejHttpGetCookieStats(int32_t ctx, TejHttpCookieStats* stats);
// Adds the Cookie field for the request's current target.
int32_t _tejHttpAddCookieHeader(Request* r) OXA_REQUIRES(r->lock);

// ---- Authentication (auth.cpp) and its cache (auth_cache.cpp) ----
enum AuthText : int { kAuthRealm, kAuthQop, kAuthNonce, kAuthOpaque, kAuthAlgorithm, kAuthDomain, kAuthTexts };
// One challenge: type 0 Basic / 1 Digest for a server, 2 Basic / 3 Digest for a proxy.
struct TejHttpAuthElement {
  int32_t type;
  const char* text[kAuthTexts];  // not terminated; null when absent
  size_t len[kAuthTexts];
  int32_t stale;
};
// What a cache search or add is about: the request, its parsed URL, or the proxy.
struct AuthQuery {
  Request* r;
  const TejHttpUriElement* uri;
  const char* proxyHost;
  uint16_t proxyPort;
  char* value;  // the field value a preemptive search builds (context memory)
};
// The texts of one Digest answer: terminated copies of the challenge's texts in one
// block (the qop the one answered, "" without one; null where the challenge had none),
// and the nonce count of the answer.
struct TejHttpDigestElement {
  const char* text[kAuthTexts];
  size_t len[kAuthTexts];
  uint32_t nc;
  char* block;
};
// Reads the challenge of a 401 (WWW-Authenticate) or 407 (Proxy-Authenticate) header:
// 0, 0x80431025 without one, 0x80431069 for another scheme or an empty value.
int32_t _tejHttpParseAuth(TejHttpAuthElement* e, const char* header, size_t len, int32_t status);
// The field values, measured (null out: only *required, the size with its terminating 0)
// or written into out of size bytes: "Basic " and the Base64 of user:password (a short
// size 0x80431022); a Digest answer to the element for the method and digest-uri (a short
// size 0x80431104, 0x8043106b for a method given by name, 0x804311fe for a challenge
// without realm, qop or nonce or texts that cannot be echoed). Null user name or
// password 0x804311fe.
int32_t _tejHttpCreateBasicAuthHeaderOnCtx(int32_t ctx, char* out, size_t* required, size_t size, const char* user,
                                           const char* pass);
int32_t _tejHttpAuthElementToDigestAuthElementOnCtx(int32_t ctx, TejHttpDigestElement* out,
                                                    const TejHttpAuthElement* e, uint32_t nc);
void _tejHttpFreeDigestAuthElementOnCtx(int32_t ctx, TejHttpDigestElement* de);
// The digest-uri of the request: its target in origin form (host:port for CONNECT).
int32_t _tejHttpBuildDigestAuthUri(int32_t ctx, Request* r, char** out) OXA_REQUIRES(r->lock);
int32_t _tejHttpCreateDigestAuthHeader(char* out, size_t* required, size_t size, const char* user, const char* pass,
                                       const char* uri, int32_t method, const void* body, size_t bodyLen,
                                       const TejHttpDigestElement* de);
// Builds the answer and gives it to the request as its Authorization (or, for the proxy,
// Proxy-Authorization) field, which replaces the earlier ones when the request is sent
// again, once the challenge's body is skipped.
int32_t _tejHttpAddBasicAuthHeader(Request* r, const char* user, const char* pass, bool proxy) OXA_REQUIRES(r->lock);
int32_t _tejHttpAddDigestAuthHeader(Request* r, const char* user, const char* pass, const void* body, size_t bodyLen,
                                    const TejHttpDigestElement* de, bool proxy) OXA_REQUIRES(r->lock);
// The Basic or Digest field value for the element's type, in context memory.
int32_t makeAuthValue(Request* r, const TejHttpAuthElement* e, const char* user, const char* pass, const void* body,
                      size_t bodyLen, uint32_t nc, char** out) OXA_REQUIRES(r->lock);
int32_t _tejHttpNeedRetryTransWithAuthInfo(Request* r) OXA_REQUIRES(r->lock);
// The credential callback and the Basic and Digest switches of a template, connection
// or request (a null flag is left as it is, or not read).
int32_t _tejHttpSetAuthInfoCallback(int32_t id, TejHttpAuthInfoCallback cbfunc, void* userArg);
int32_t _tejHttpSetAuthFlag(int32_t id, const int32_t* basic, const int32_t* digest);
int32_t _tejHttpGetAuthFlag(int32_t id, int32_t* basic, int32_t* digest);
int32_t _tejHttpSetProxyAuthInfo(Request* r) OXA_REQUIRES(r->lock);
int32_t _tejHttpSetAuthInfo(Request* r) OXA_REQUIRES(r->lock);
// Gives back the held cache entries and wipes the credential buffers.
void releaseAuth(Request* r) OXA_REQUIRES(r->lock);
// Frees a text of the context after overwriting it (credentials, cookie values).
void wipeFree(int32_t ctx, char* text);

// ---- Redirects and the redirect cache (redirect.cpp) ----
int32_t _tejHttpInitRedirectList(int32_t ctx);
int32_t _tejHttpEndRedirectList(int32_t ctx);
// 1 when the response redirects and the request follows it.
int32_t _tejHttpNeedRetryTransWithRedirectConn(Request* r) OXA_REQUIRES(r->lock);
// Moves the request to the redirect target; 1 or an error.
int32_t _tejHttpPrepareRedirect(Request* r) OXA_REQUIRES(r->lock);
// Follows cached permanent redirects of the request's URL before it is sent.
int32_t _tejHttpReferRedirectCache(Request* r) OXA_REQUIRES(r->lock);
// The cache itself: an entry found is locked until it is unlocked again.
// Extra keys narrow a match when given (the library gives none).
struct RedirectEntry;
// Remembers that source, asked with method, leads to target (16 entries; the least
// recently used one nobody holds makes room, and nothing is kept when all are held):
// 0, 0x80431001 without a cache, 0x80431022.
int32_t _tejHttpAddRedirectUrlInfo(int32_t ctx, const char* source, int32_t method, const uint8_t* key,
                                   const char* target);
// The entry for a URL and method, locked (null when there is none): 0, 0x80431001
// without a cache, 0x80431025 without an out pointer.
int32_t _tejHttpSearchRedirectUrlInfo(int32_t ctx, const char* url, int32_t method, const uint8_t* key,
                                      RedirectEntry** out);
// The same for the request's current URL and method.
int32_t _tejHttpGetRedirectUrlInfo(Request* r, RedirectEntry** out) OXA_REQUIRES(r->lock);
const char* redirectCacheTarget(const RedirectEntry* e);
// Gives up a hold: 0, 0x80431001 without a cache, 0x804311fe for a null entry.
int32_t _tejHttpUnlockRedirectUrlInfo(int32_t ctx, RedirectEntry* e);
// Empties the cache; held entries go at their last unlock: 0 or 0x80431001.
int32_t _tejHttpFlushRedirectList(int32_t ctx);
// Deletes an entry the caller holds and gives up the caller's hold: it leaves the cache
// at once and is freed at its last unlock. 0, 0x80431001 without a cache, 0x804311fe for
// a null entry.
int32_t _tejHttpDeleteRedirectUrlInfo(int32_t ctx, RedirectEntry* e);

int32_t _tejHttpAuthCacheInit(int32_t ctx);
int32_t _tejHttpAuthCacheTerm(int32_t ctx);
int32_t _tejHttpAuthCacheGetPreemptive(int32_t ctx, AuthQuery* q, AuthEntry** out, bool proxy)
    OXA_REQUIRES(q->r->lock);
int32_t _tejHttpAuthCacheGetPrompted(int32_t ctx, AuthQuery* q, int32_t type, const char* realm, AuthEntry** out,
                                     const TejHttpAuthElement* fresh, bool proxy);
int32_t _tejHttpAuthCacheAdd(int32_t ctx, AuthQuery* q, const TejHttpAuthElement* e, const char* user,
                             const char* pass, AuthEntry** out, int32_t save, bool proxy);
void _tejHttpAuthCacheUnlock(int32_t ctx, AuthEntry* e);
void _tejHttpAuthCacheFree(int32_t ctx, AuthEntry* e);
void _tejHttpAuthCacheQualify(int32_t ctx, AuthEntry* e);
void _tejHttpAuthCacheCopyCredentials(int32_t ctx, AuthEntry* e, char* user, char* pass);
// Deletes every entry nobody holds: 0, or 0x80431001 without a cache.
int32_t _tejHttpAuthCacheFlush(int32_t ctx);
// Frees a field value a preemptive search built (overwritten first).
void _tejHttpAuthCacheFreeAuthValue(int32_t ctx, char* value);
// The next nonce count of an entry's challenge (1 for the first answer to it).
uint32_t authCacheNextNonceCount(int32_t ctx, AuthEntry* e);
// Entry operations, each under the cache's mutex. The setters return 0, 0x80431001 when
// the context has no cache and 0x804311fe for a null entry or out pointer; the
// questions answer false in those cases.
int32_t _tejHttpAuthCacheRegister(int32_t ctx, AuthEntry* e);    // state registered (as imported)
int32_t _tejHttpAuthCacheUnregister(int32_t ctx, AuthEntry* e);  // state unregistered (not proven)
bool _tejHttpAuthCacheIsQualified(int32_t ctx, AuthEntry* e);
bool _tejHttpAuthCacheIsUnregistered(int32_t ctx, AuthEntry* e);
bool _tejHttpAuthCacheIsStale(int32_t ctx, AuthEntry* e);  // the stored challenge said stale
int32_t _tejHttpAuthCacheSetSaveStatus(int32_t ctx, AuthEntry* e, int32_t save);
int32_t _tejHttpAuthCacheGetSaveStatus(int32_t ctx, AuthEntry* e, int32_t* save);
// Replaces the user name and password (each cut at 255 characters, zero-filled).
int32_t _tejHttpAuthCacheSetCredentials(int32_t ctx, AuthEntry* e, const char* user, const char* pass);
// Copies the user name and password into new texts of the context's memory; the texts
// *user and *pass held before (or null) are wiped and freed. On failure both stay.
int32_t _tejHttpAuthCacheCopyCredentialsMem(int32_t ctx, AuthEntry* e, char** user, char** pass);

}  // namespace oxa::http
