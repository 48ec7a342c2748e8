// Templates, connections and requests: creation, the inheritance copy of settings, the
// numbered parameters, the connection lease, the connect step, the User-Agent text and
// the request's URL text.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "host/clock.h"
#include "host/fault.h"
#include "host/threads.h"
#include "internal.h"
#include "platform/kernel.h"

namespace oxa::http {

namespace {

// The library-wide default of accepting gzip (global parameter 16), under the global lock.
int32_t gDefaultAcceptGzip = 0;

// Longest path, query or fragment text taken into a request. With the terminator a path buffer is
// at most 16384 bytes.
constexpr size_t kPathMax = 16383;

// Reads the version as packed decimal digits, one per four bits, from the top 16 bits of the word:
// 0x09000000 gives "9.00" and 0x10500000 gives "10.50". If the kernel call fails, out stays an
// empty string.
void _tejHttpGetSystemSwVersion(char out[8]) {
  std::memset(out, 0, 8);
  TejKernelVersionRecord rec{};
  rec.size = sizeof rec;
  if (tejKernelGetSystemSwVersion(&rec) != 0) return;
  const uint32_t v = rec.version;
  const unsigned major = ((v >> 28) & 0xf) * 10 + ((v >> 24) & 0xf);
  const unsigned minor = ((v >> 20) & 0xf) * 10 + ((v >> 16) & 0xf);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%02u", major, minor);
  // Seven bytes hold the longest text the format can give, "165.165" when every digit is 15. The
  // eighth byte keeps the zero from the memset, so out is terminated even then.
  std::memcpy(out, text, 7);
}

// Expects a zeroed block: fields not named here, such as nonBlocking and proxyMode, keep zero as
// their default. The fields ending in Us are microseconds, so the waits are 1 second for
// resolving, 30 for connecting and 120 each for sending and receiving.
void setDefaults(Settings* s) {
  s->autoRedirect = 1;
  s->cookies = 1;
  s->basicAuth = 1;
  s->digestAuth = 1;
  s->proxyAuth = 1;
  s->resolveRetries = 5;
  s->resolveTimeoutUs = 1'000'000;
  s->connectTimeoutUs = 30'000'000;
  s->recvTimeoutUs = 120'000'000;
  s->sendTimeoutUs = 120'000'000;
  s->redirectLimit = 6;
  s->authLimit = 6;
  s->headerMax = 5000;
  s->recvBlockSize = 1500;
  // The TLS library's own defaults: chain, name, trusted issuer and both validity dates.
  s->httpsOptions = TEJ_SSL_OPTIONS_DEFAULT;
  // Zero would look like a real value in these three fields, so "not set" is -1.
  s->epollId = -1;
  s->priority = -1;
  s->policy = -1;
}

// Builds the lease as a counter guarded by a mutex and a condition variable. Each failure undoes
// just the steps already done, and out is written only on success, so a connection whose lease
// failed still has a null lease pointer.
int32_t leaseInit(int32_t ctx, Lease** out) {
  auto* l = static_cast<Lease*>(ctxCalloc(ctx, sizeof(Lease)));
  if (!l) return TEJ_HTTP_ERROR_NO_MEMORY;
  if (int e = pthread_mutex_init(&l->m, nullptr); e != 0) {
    _tejHttpCtxFree(ctx, l);
    return lockErr(e);
  }
  if (int e = host::clock::condInit(&l->c); e != 0) {
    pthread_mutex_destroy(&l->m);
    _tejHttpCtxFree(ctx, l);
    return lockErr(e);
  }
  // One unit means one holder at a time; _tejHttpLeaseConnection takes it and
  // _tejHttpReleaseConnection puts it back.
  l->count = 1;
  *out = l;
  return 0;
}

// Accepts null because createConnection can fail before the lease exists and still cleans up
// through _tejHttpFreeConnMember. No thread may still hold the mutex or wait on the condition,
// since POSIX leaves destroying them in use undefined.
void leaseDestroy(int32_t ctx, Lease* l) {
  if (!l) return;
  pthread_cond_destroy(&l->c);
  pthread_mutex_destroy(&l->m);
  _tejHttpCtxFree(ctx, l);
}

}  // namespace

// Which lock it takes depends on the id's kind: the analysis cannot follow it, and a
// caller that reads a held request's fields asserts its lock.
int32_t holdById(int32_t id, Held* h) OXA_NO_THREAD_SAFETY_ANALYSIS {
  // On success the caller owns both a reference and the lock that fits the kind: the global lock
  // for a template, the lease for a connection, the request's own lock for a request. It must pass
  // the same Held to unhold. The pointers in Held have to be null beforehand, as unhold picks its
  // branch by the first one that is set.
  h->kind = _tejHttpWhichId(id);
  switch (h->kind) {
    case kKindTemplate:
      h->tmpl = _tejHttpGetTemplate(id);
      if (!h->tmpl) return TEJ_HTTP_ERROR_BAD_ID;
      _tejHttpLock();
      h->settings = h->tmpl;
      return 0;
    case kKindConnection: {
      h->conn = _tejHttpGetConn(id);
      if (!h->conn) return TEJ_HTTP_ERROR_BAD_ID;
      // No request is named, so the lease is taken without recording a holder. The wait lasts up
      // to the connection's own connect timeout and then gives a busy error.
      const int32_t r = _tejHttpLeaseConnection(h->conn, nullptr, false, h->conn->s.connectTimeoutUs);
      if (r != 0) {
        // The reference is dropped here but h->conn stays set, so a caller must not call unhold
        // after a failed hold.
        _tejHttpDecrementConnRefOnCtx(h->conn);
        return r;
      }
      h->settings = &h->conn->s;
      return 0;
    }
    case kKindRequest:
      h->req = _tejHttpGetRequest(id);
      if (!h->req) return TEJ_HTTP_ERROR_BAD_ID;
      h->req->lock.lock();
      h->settings = &h->req->s;
      return 0;
    default:
      return TEJ_HTTP_ERROR_BAD_ID;
  }
}

// Reverses holdById: the lock goes first and the reference second. The lease and the request lock
// belong to the object itself, and the reference is what keeps that object alive while they are
// released.
void unhold(Held* h) OXA_NO_THREAD_SAFETY_ANALYSIS {
  if (h->tmpl) {
    _tejHttpUnlock();
    _tejHttpDecrementTemplateRefOnCtx(h->tmpl);
  } else if (h->conn) {
    _tejHttpReleaseConnection(h->conn);
    _tejHttpDecrementConnRefOnCtx(h->conn);
  } else if (h->req) {
    h->req->lock.unlock();
    _tejHttpDecrementReqRefOnCtx(h->req);
  }
}

namespace {

// Takes len bytes of host, which need no terminator. An unchanged name returns early and keeps the
// current buffer. Otherwise the old name is freed before the new buffer is requested, so running
// out of memory leaves proxyHost null.
int32_t _tejHttpSetProxyHost(int32_t ctx, Settings* s, const char* host, size_t len) {
  if (s->proxyHost && std::strlen(s->proxyHost) == len && std::memcmp(s->proxyHost, host, len) == 0) return 0;
  _tejHttpCtxFree(ctx, s->proxyHost);
  s->proxyHost = static_cast<char*>(_tejHttpCtxMalloc(ctx, len + 1));
  if (!s->proxyHost) return TEJ_HTTP_ERROR_NO_MEMORY;
  std::memcpy(s->proxyHost, host, len);
  s->proxyHost[len] = '\0';
  return 0;
}

// The ids have gaps: 3 and 7 are refused, and createRequest answers them with a bad-method error.
// Id 8 stands for a method given as free text.
bool methodAllowed(int32_t m) { return m == 0 || m == 1 || m == 2 || m == 4 || m == 5 || m == 6 || m == 8; }

// Matching is case-sensitive, so "get" falls through to 8. That result tells createWithText to
// store the caller's text as the method name.
int32_t methodFromText(const char* text) {
  static const struct {
    const char* name;
    int32_t id;
  } kNames[] = {{"GET", 0}, {"HEAD", 2}, {"POST", 1}, {"PUT", 4}, {"TRACE", 6}, {"DELETE", 5}};
  for (const auto& n : kNames) {
    if (std::strncmp(text, n.name, std::strlen(n.name)) == 0) return n.id;
  }
  return 8;
}

// With privateOut the connection is handed to the caller alone: it gets no id and is not
// linked into the context (a request's redirect connection).
int32_t createConnection(int32_t srcId, const Settings* src, const char* host, const char* schemeText,
                         uint16_t port, const char* user, const char* password, int32_t keepAlive,
                         Connection** privateOut = nullptr) {
  // Returns a positive id on success, 0 when the connection goes out through privateOut, and a
  // negative error otherwise. The steps after the first allocation are chained on r, so the first
  // failure skips the rest and falls down to the shared cleanup.
  if (!host || !schemeText) return TEJ_HTTP_ERROR_INVALID;
  int32_t scheme = -1;
  if (int32_t r = _tejHttpParseScheme(schemeText, &scheme); r != 0) return r;
  const int32_t ctx = ctxOfId(srcId);
  auto* c = static_cast<Connection*>(ctxCalloc(ctx, sizeof(Connection)));
  if (!c) return TEJ_HTTP_ERROR_NO_MEMORY;
  // _tejHttpFreeConnMember works out the context from this id, so it must be set before anything
  // can fail. Context 3 gives 0x30000.
  c->h.id = ctx << 16;  // owning context until the real id is given
  // The zeroed block would read as socket 0, and this code takes any number from 0 up as an open
  // socket.
  c->sock = -1;
  c->resolverId = -1;
  int32_t r = 0;
  char* u = nullptr;
  char* p = nullptr;
  char* hostHeader = nullptr;
  c->host = ctxStrdup(ctx, host, 255);
  if (!c->host) r = TEJ_HTTP_ERROR_NO_MEMORY;
  // Credentials count only as a pair; with one of them missing, neither is copied. They stay in
  // locals for now because the settings copy below overwrites the user and password fields.
  if (r == 0 && user && password) {
    u = ctxStrdup(ctx, user, 256);
    p = ctxStrdup(ctx, password, 256);
    if (!u || !p) r = TEJ_HTTP_ERROR_NO_MEMORY;
  }
  if (r == 0) {
    // Template settings are changed under the global lock (see holdById), so holding it keeps the
    // copy from mixing old and new values.
    _tejHttpLock();
    r = _tejHttpCopyTmpl(ctx, src, &c->s);
    _tejHttpUnlock();
  }
  if (r == 0) r = leaseInit(ctx, &c->lease);
  if (r == 0) {
    // The buffer gets the block size inherited from the source, 1500 unless changed. Later changes
    // to the parameter do not resize this buffer here.
    c->rsize = c->s.recvBlockSize;
    c->rbuf = static_cast<uint8_t*>(ctxCalloc(ctx, static_cast<size_t>(c->rsize)));
    if (!c->rbuf) r = TEJ_HTTP_ERROR_NO_MEMORY;
  }
  if (r == 0) {
    c->scheme = scheme;
    c->port = port;
    c->state = kConnNone;
    c->s.keepAlive = keepAlive;
    // Credentials inherited from the source are dropped even when u and p are null, so a
    // connection created without credentials has none.
    _tejHttpCtxFree(ctx, c->s.user);
    _tejHttpCtxFree(ctx, c->s.password);
    c->s.user = u;
    c->s.password = p;
    // The settings own the strings now. Clearing the locals turns the frees below, which run on
    // success and failure alike, into no-ops for them.
    u = p = nullptr;
    c->resolverId = -1;
    c->sock = -1;
    c->tlsId = 0;
    r = _tejHttpCreateHostHeaderOnCtx(ctx, &hostHeader, scheme == kSchemeHttps, c->host, port);
  }
  if (r == 0) {
    // The copied settings may carry a Host header meant for another server. All of them go, and
    // one made from this connection's scheme, host and port is put at the head of the list.
    deleteAllHeaders(ctx, &c->s.headers, "Host");
    HeaderNode* node = nullptr;
    r = _tejHttpCreateExtraHeaderOnCtx(ctx, &node, "Host", hostHeader);
    if (r == 0) {
      node->next = c->s.headers;
      c->s.headers = node;
    }
  }
  _tejHttpCtxFree(ctx, hostHeader);
  _tejHttpCtxFree(ctx, u);
  _tejHttpCtxFree(ctx, p);
  // The private connection keeps the provisional id, so its context can still be found when it is
  // freed. From here the caller owns it.
  if (r == 0 && privateOut) {
    *privateOut = c;
    return 0;
  }
  if (r == 0) {
    // A positive result is the new id, and from then on other threads can reach the connection
    // through it. Every field therefore has to be filled in before this call.
    r = _tejHttpInsertObjectOnCtx(ctx, &c->h, kKindConnection);
    if (r > 0) return r;
  }
  // Also used for a half-built connection: parts not reached are still null or -1 from the start
  // of the function. The block itself is freed separately.
  _tejHttpFreeConnMember(c);
  _tejHttpCtxFree(ctx, c);
  return r;
}

// The new request is no other thread's until its id is given out: its fields are set
// without its lock.
int32_t createRequest(Connection* conn, int32_t method, const char* path, const char* query,
                      const char* fragment, const char* user, const char* password,
                      uint64_t contentLength) OXA_NO_THREAD_SAFETY_ANALYSIS {
  if (!path) return TEJ_HTTP_ERROR_INVALID;
  if (method < 0 || method > 8 || !methodAllowed(method)) return TEJ_HTTP_ERROR_BAD_METHOD;
  // A line break in one of these texts could end a line of the request early and let the remainder
  // pass as another header.
  if (_tejHttpHasCRLF(path) || _tejHttpHasCRLF(query) || _tejHttpHasCRLF(fragment) || _tejHttpHasCRLF(user) ||
      _tejHttpHasCRLF(password)) {
    return TEJ_HTTP_ERROR_INVALID;
  }
  const int32_t ctx = ctxOfId(conn->h.id);
  auto* r = static_cast<Request*>(ctxCalloc(ctx, sizeof(Request)));
  if (!r) return TEJ_HTTP_ERROR_NO_MEMORY;
  // The lock is set up before the other members. If that fails there is nothing else to undo, so
  // only the block is freed; later failures go through freeRequestMembers.
  int32_t rc = initRecursive(&r->lock.native);
  if (rc != 0) {
    _tejHttpCtxFree(ctx, r);
    return rc;
  }
  r->h.id = ctxOfId(conn->h.id) << 16;  // owning context until the real id is given
  r->icmSock = -1;
  // A longer path is cut without an error: of 20000 characters the first 16383 are kept.
  const size_t plen = strnlen(path, kPathMax);
  r->path = static_cast<char*>(_tejHttpCtxMalloc(ctx, plen + 1));
  if (!r->path) rc = TEJ_HTTP_ERROR_NO_MEMORY;
  if (rc == 0) _sweep_path(r->path, path, plen);
  if (rc == 0 && query) {
    r->query = ctxStrdup(ctx, query, kPathMax);
    if (!r->query) rc = TEJ_HTTP_ERROR_NO_MEMORY;
  }
  if (rc == 0 && fragment) {
    r->fragment = ctxStrdup(ctx, fragment, kPathMax);
    if (!r->fragment) rc = TEJ_HTTP_ERROR_NO_MEMORY;
  }
  char* u = nullptr;
  char* p = nullptr;
  if (rc == 0 && user && password) {
    u = ctxStrdup(ctx, user, 256);
    p = ctxStrdup(ctx, password, 256);
    if (!u || !p) rc = TEJ_HTTP_ERROR_NO_MEMORY;
  }
  if (rc == 0) {
    // A connection's settings change only under its lease; hold it for the copy.
    _tejHttpLock();
    rc = _tejHttpCopyTmpl(ctx, &conn->s, &r->s);
    _tejHttpUnlock();
  }
  if (rc == 0) {
    r->state = kReqCreated;
    r->method = method;
    // Credentials given here replace the pair inherited from the connection. If only one of the
    // two was passed, u and p are both null, so the request ends up with no credentials and not
    // with the connection's.
    if (_tejHttpHasValidLength(user) || _tejHttpHasValidLength(password)) {
      _tejHttpCtxFree(ctx, r->s.user);
      _tejHttpCtxFree(ctx, r->s.password);
      r->s.user = u;
      r->s.password = p;
      u = p = nullptr;
    }
    // The request takes over the reference its caller holds on the connection; createRequestById
    // does not drop it on success.
    r->base = conn;
    r->contentLength = contentLength;
    // Must match the size allocated on the next line.
    r->respBufSize = 1500;
    r->respBuf = static_cast<char*>(ctxCalloc(ctx, 1500));
    if (!r->respBuf) rc = TEJ_HTTP_ERROR_NO_MEMORY;
  }
  _tejHttpCtxFree(ctx, u);
  _tejHttpCtxFree(ctx, p);
  // Needs the connection, path, query and fragment in place, so it comes after they are set and
  // before the request becomes reachable by id.
  if (rc == 0) rc = _tejGetUrlFromRequest(r);
  if (rc == 0) {
    rc = _tejHttpInsertObjectOnCtx(ctx, &r->h, kKindRequest);
    if (rc > 0) return rc;
  }
  r->base = nullptr;  // the caller drops the connection reference on failure
  freeRequestMembers(r);
  _tejHttpCtxFree(ctx, r);
  return rc;
}

// The reference from _tejHttpGetConn passes to the new request when creation succeeds. It is
// dropped here only for a negative result, so a connection stays alive as long as its requests
// need it.
int32_t createRequestById(int32_t connId, int32_t method, const char* path, const char* query, const char* fragment,
                          const char* user, const char* password, uint64_t contentLength) {
  Connection* c = _tejHttpGetConn(connId);
  if (!c) return TEJ_HTTP_ERROR_BAD_ID;
  const int32_t r = createRequest(c, method, path, query, fragment, user, password, contentLength);
  if (r < 0) _tejHttpDecrementConnRefOnCtx(c);
  return r;
}

// Replaces the request's method text. The new text is copied and checked first, and the old name
// is freed only once the copy is accepted, so a failed call leaves the earlier name in place.
int32_t _tejHttpSetMethodStr(int32_t reqId, const char* name) {
  if (!name || !*name) return TEJ_HTTP_ERROR_INVALID;
  Request* r = _tejHttpGetRequest(reqId);
  if (!r) return TEJ_HTTP_ERROR_BAD_ID;
  const int32_t ctx = ctxOfId(reqId);
  r->lock.lock();
  char* copy = ctxStrdup(ctx, name, 4095);
  // Stands when the copy is null, since neither branch below runs then.
  int32_t rc = TEJ_HTTP_ERROR_NO_MEMORY;
  // Blanks separate the parts of an HTTP request line, so a method with a space or tab in it would
  // shift the parts after it.
  if (copy && !_tejHttpHasCRLF(copy) && !std::strpbrk(copy, " \t")) {
    _tejHttpCtxFree(ctx, r->methodName);
    r->methodName = copy;
    rc = 0;
  } else if (copy) {
    _tejHttpCtxFree(ctx, copy);
    rc = TEJ_HTTP_ERROR_INVALID;
  }
  r->lock.unlock();
  _tejHttpDecrementReqRefOnCtx(r);
  return rc;
}

}  // namespace

// Works in two calls: with a null buf it reports the bytes needed, and with a buffer it writes the
// text, refusing one smaller than that.
int32_t _tejHttpCreateUserAgentStr(char* buf, const char* agent, size_t* size) {
  if (!size) return TEJ_HTTP_ERROR_INVALID;
  // With a four-character version such as "9.00", the 30 is made up of the space after the agent
  // (1), "libhttp/" (8), the version (4), the suffix in brackets with its leading space (16) and
  // the terminator (1).
  const size_t need = 30 + (agent ? std::strlen(agent) : 0);
  if (!buf) {
    *size = need;
    return 0;
  }
  if (*size < need) return TEJ_HTTP_ERROR_SIZE;
  char version[8];
  _tejHttpGetSystemSwVersion(version);
  std::memset(buf, 0, *size);
  char lib[20];
  std::snprintf(lib, sizeof lib, "libhttp/%s", version);
  std::snprintf(buf, *size, "%s%s%s (Brightvault 4)", agent ? agent : "", agent ? " " : "", lib);
  return 0;
}

// Makes dst an independent copy: plain fields are copied as bytes, strings and headers are
// duplicated. dst must own nothing beforehand, as its pointers are overwritten without being
// freed. Templates pass settings to connections this way, and connections to requests, so a later
// change to the source does not reach copies already made.
int32_t _tejHttpCopyTmpl(int32_t ctx, const Settings* src, Settings* dst) {
  // Everything after the object header: the source's count and links change under its
  // context's own lock while this runs under the global one, so they are not read.
  static_assert(std::is_trivially_copyable_v<Settings> && std::is_standard_layout_v<Settings>);
  constexpr size_t kBody = offsetof(Settings, version);
  static_assert(kBody >= sizeof(ObjHeader));
  std::memcpy(reinterpret_cast<char*>(dst) + kBody, reinterpret_cast<const char*>(src) + kBody, sizeof(Settings) - kBody);
  dst->h = ObjHeader{};
  // The byte copy left the source's pointers in dst. They must be cleared before anything can
  // fail, or the cleanup below would free strings the source still uses.
  dst->proxyHost = dst->user = dst->password = nullptr;
  dst->headers = nullptr;
  int32_t r = 0;
  if (src->proxyHost && !(dst->proxyHost = ctxStrdup(ctx, src->proxyHost, 255))) r = TEJ_HTTP_ERROR_NO_MEMORY;
  if (r == 0 && src->user && !(dst->user = ctxStrdup(ctx, src->user, 256))) r = TEJ_HTTP_ERROR_NO_MEMORY;
  if (r == 0 && src->password && !(dst->password = ctxStrdup(ctx, src->password, 256))) r = TEJ_HTTP_ERROR_NO_MEMORY;
  if (r == 0) r = _tejHttpCopyHeaderListOnCtx(ctx, &dst->headers, src->headers);
  // Whatever was duplicated so far is released, and any failure is reported as lack of memory.
  if (r != 0) {
    _tejHttpFreeTmplMember(ctx, dst);
    return TEJ_HTTP_ERROR_NO_MEMORY;
  }
  return 0;
}

// Frees what the settings own but not the block, which may be embedded in a connection or request.
// The pointers are cleared so that a second call does not free the same memory twice.
void _tejHttpFreeTmplMember(int32_t ctx, Settings* s) {
  _tejHttpFreeHeaderListOnCtx(ctx, s->headers);
  _tejHttpCtxFree(ctx, s->proxyHost);
  _tejHttpCtxFree(ctx, s->user);
  _tejHttpCtxFree(ctx, s->password);
  s->headers = nullptr;
  s->proxyHost = s->user = s->password = nullptr;
}

// Frees what the connection owns and leaves the block to the caller. The context is read from the
// id first. The lease goes last, and by then no thread may be using it.
void _tejHttpFreeConnMember(Connection* c) {
  const int32_t ctx = ctxOfId(c->h.id);
  _tejHttpFreeTmplMember(ctx, &c->s);
  _tejHttpAbortDestroyResolver(c);
  _tejHttpCloseConnection(c);
  _tejHttpCtxFree(ctx, c->rbuf);
  _tejHttpCtxFree(ctx, c->host);
  leaseDestroy(ctx, c->lease);
  c->rbuf = nullptr;
  c->host = nullptr;
  c->lease = nullptr;
}

// Runs inside the lease wait, so the global lock is taken while the lease mutex is held. Code that
// already holds the global lock must not go on to take a lease mutex, or the two threads could
// wait for each other.
bool abortFlagged(const Request* r) {
  GlobalGuard g;  // an abort sets it under this lock
  return r->abort != 0;
}

// Gives one user at a time the right to work with the connection. A request that already holds the
// lease gets 0 at once and takes no second unit, so one release is enough. Without a request the
// lease has no recorded holder and cannot be taken twice this way. The outcomes are 0, busy, or
// aborted for a waiting request.
int32_t _tejHttpLeaseConnection(Connection* c, Request* r, bool nonBlocking, int32_t timeoutUs) {
  if (r && c->leaseHolder == r->h.id) return 0;
  Lease* l = c->lease;
  pthread_mutex_lock(&l->m);
  if (nonBlocking) {
    if (l->count <= 0) {
      pthread_mutex_unlock(&l->m);
      return TEJ_HTTP_ERROR_BUSY;
    }
  } else {
    // The end time is fixed once, so repeated wake-ups do not lengthen the wait. A timeout of
    // 30'000'000 allows 30 seconds; zero or a negative value makes the deadline the present
    // moment.
    const uint64_t deadline = host::clock::monotonicUs() + static_cast<uint64_t>(timeoutUs > 0 ? timeoutUs : 0);
    while (l->count <= 0) {
      // An abort of the waiting request ends the wait (wakeLeaseWaiters).
      if (r && abortFlagged(r)) {
        pthread_mutex_unlock(&l->m);
        return TEJ_HTTP_ERROR_ABORTED;
      }
      const int e = host::clock::condWaitUntil(&l->c, &l->m, deadline);
      // The lease may come free just as the time runs out. The count is therefore checked again,
      // and if it is positive the loop ends and the lease is taken despite the timeout.
      if (e == ETIMEDOUT && l->count <= 0) {
        pthread_mutex_unlock(&l->m);
        return TEJ_HTTP_ERROR_BUSY;
      }
    }
  }
  // Both branches get here only with a positive count and the mutex still held, so the count
  // cannot drop below zero.
  l->count--;
  pthread_mutex_unlock(&l->m);
  if (r) {
    GlobalGuard g;  // an aborting thread reads the holder under this lock
    c->leaseHolder = r->h.id;
  }
  return 0;
}

// The holder is cleared before the unit is put back. The other way round, the next request could
// record itself and then have its id wiped. The global lock is also let go before the lease mutex
// is taken, which keeps to the order used by the lease wait.
int32_t _tejHttpReleaseConnection(Connection* c) {
  Lease* l = c->lease;
  {
    GlobalGuard g;
    c->leaseHolder = 0;
  }
  pthread_mutex_lock(&l->m);
  // Capped at one, so a surplus release cannot let two users in together.
  if (l->count < 1) l->count++;
  // One unit came free, so waking one waiter is enough.
  pthread_cond_signal(&l->c);
  pthread_mutex_unlock(&l->m);
  return 0;
}

// Lets waiting requests notice an abort. Everyone is woken because a single signal might reach the
// wrong waiter; those not aborted find the count still zero and wait again. The abort flag must be
// set before the call. Taking the mutex closes the gap between a waiter's check of the flag and
// its sleep. The caller must not hold the global lock.
void wakeLeaseWaiters(Connection* c) {
  Lease* l = c->lease;
  pthread_mutex_lock(&l->m);
  pthread_cond_broadcast(&l->c);
  pthread_mutex_unlock(&l->m);
}

bool _tejHttpIsConnectionLeased(const Connection* c, const Request* r) { return c && r && c->leaseHolder == r->h.id; }

// Moves the current connection one step towards connected and can be called again after a
// would-block result. State goes from kConnSocket through kConnConnecting, and for non-blocking
// requests kConnPending, to kConnConnected. A connection that is already connected skips to the
// final check, and one in any other state gives a busy error.
int32_t _tejHttpTryConnect(Request* r) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  const bool nb = r->s.nonBlocking != 0;
  int32_t rc = 0;
  if (c->state == kConnSocket) {
    if (!nb) {
      // Blocking requests bracket the connect with this call and _tejHttpConnectWithTimeoutFinish;
      // non-blocking ones skip both.
      rc = _tejHttpConnectWithTimeoutPrepare(c, r->s.connectTimeoutUs);
      if (rc != 0) goto fail;
    }
    setConnState(c, kConnConnecting);
  } else if (c->state != kConnConnecting && c->state != kConnPending && c->state != kConnConnected) {
    return TEJ_HTTP_ERROR_BUSY;
  }
  if (c->state != kConnConnected) {
    rc = _tejHttpConnectWithTimeout(c);
    if (rc == 0) {
      setConnState(c, kConnConnected);
    } else if (rc == TEJ_HTTP_ERROR_WOULD_BLOCK) {
      // A socket whose connect is under way turns writable when the attempt ends, so that is the
      // event to watch. Moving to kConnPending afterwards keeps repeated calls from binding it
      // again.
      if (nb && c->state == kConnConnecting) {
        if (int32_t b = _tejHttpEpollBindNet(r, kWatchSocket, TEJ_NET_EPOLLOUT); b != 0) {
          rc = b;
          goto fail;
        }
        setConnState(c, kConnPending);
      }
      return TEJ_HTTP_ERROR_WOULD_BLOCK;
    } else {
      goto fail;
    }
  }
  if (!nb) return _tejHttpConnectWithTimeoutFinish(c);
  {
    int32_t err = 0;
    uint32_t len = sizeof err;
    // A non-blocking connect leaves its real outcome in the socket's error option, so reaching
    // this point is not yet success.
    rc = tejNetGetsockopt(c->sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_ERROR, &err, &len);
    if (rc < 0) goto fail;
    if (err != 0) {
      // Kernel error numbers are shifted into the network library's range: an err of 61 becomes
      // the base plus 61.
      rc = TEJ_NET_ERROR_KERNEL_BASE + err;
      goto fail;
    }
    return 0;
  }
fail:
  if (c->sock >= 0 && c->state != kConnConnecting) {
    int32_t sock = -1;
    {
      // The socket number is taken out of the connection under the lock and closed afterwards.
      // Another thread that looks under the same lock then finds -1, not a number the system may
      // already have given to a different socket.
      GlobalGuard g;
      sock = c->sock;
      c->sock = -1;
      c->state = kConnNone;
    }
    tejNetSocketClose(sock);
  }
  return rc;
}

// Joins the scheme, host and port of the request's current connection with the request's own path,
// query and fragment. The builder runs twice, first for the size and then for the text. The old
// URL is freed only after the new one is complete, so a failure leaves it untouched.
int32_t _tejGetUrlFromRequest(Request* r) {
  const int32_t ctx = ctxOfId(r->h.id);
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  TejHttpUriElement e{};
  e.scheme = c->scheme == kSchemeHttps ? "https" : "http";
  e.hostname = c->host;
  e.port = c->port;
  e.path = r->path;
  e.query = r->query;
  e.fragment = r->fragment;
  size_t need = 0;
  if (tejHttpUriBuild(nullptr, &need, 0, &e, TEJ_HTTP_URI_BUILD_WITH_ALL) != 0) return TEJ_HTTP_ERROR_NO_MEMORY;
  char* url = static_cast<char*>(_tejHttpCtxMalloc(ctx, need));
  if (!url || tejHttpUriBuild(url, nullptr, need, &e, TEJ_HTTP_URI_BUILD_WITH_ALL) != 0) {
    _tejHttpCtxFree(ctx, url);
    return TEJ_HTTP_ERROR_NO_MEMORY;
  }
  _tejHttpCtxFree(ctx, r->url);
  r->url = url;
  return 0;
}

// Does nothing and returns 0 for a request that has not reached the connect state or has no open
// socket; the stored setting is all there is to change then.
int32_t _tejHttpResetSockPriorityToReq(Request* r) {
  if (r->state < kReqConnect) return 0;
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  return c->sock >= 0 ? _tejHttpResetSockPriority(c->sock, &r->s) : 0;
}

// Accepts the gzip default alone, as a four-byte value. New templates read it when they are
// created, so a change does not touch existing templates or anything made from them.
int32_t _tejHttpSetGlobalParam(int32_t num, const void* v, size_t len) {
  if (num != static_cast<int32_t>(Param::kAcceptGzip) || !v || len != 4) return TEJ_HTTP_ERROR_INVALID;
  GlobalGuard g;
  std::memcpy(&gDefaultAcceptGzip, v, 4);
  return 0;
}

int32_t _tejHttpGetGlobalParam(int32_t num, void* out, size_t len) {
  if (num != static_cast<int32_t>(Param::kAcceptGzip) || !out || len != 4) return TEJ_HTTP_ERROR_INVALID;
  GlobalGuard g;
  std::memcpy(out, &gDefaultAcceptGzip, 4);
  return 0;
}

// Changes one setting on a template, connection or request. The object stays held from the lookup
// to unhold at the end, so the cases leave through break and must not return. Since settings are
// copied at creation, a change to a template reaches connections created later, not existing ones.
int32_t _tejHttpSetParam(int32_t id, Param num, const void* v, size_t len, const void* v2, size_t len2) {
  if (static_cast<int32_t>(num) < 0 || static_cast<int32_t>(num) >= kParamCount) return TEJ_HTTP_ERROR_INVALID;
  Held h;
  if (int32_t r = holdById(id, &h); r != 0) return r;
  Settings* s = h.settings;
  const int32_t ctx = ctxOfId(id);
  int32_t rc = 0;
  // Reads four bytes through the pointer. The memcpy means v need not be aligned, and a refused
  // call leaves the field as it was.
  auto word = [&](int32_t* dst) {
    if (!v || len != 4) return TEJ_HTTP_ERROR_INVALID;
    std::memcpy(dst, v, 4);
    return 0;
  };
  auto positiveWord = [&](int32_t* dst) {  // a value of 0 or below is refused and the old one kept
    int32_t x = 0;
    if (int32_t e = word(&x); e != 0) return e;
    if (x <= 0) return TEJ_HTTP_ERROR_INVALID;
    *dst = x;
    return 0;
  };
  // For a connect timeout of five seconds the caller passes the number 5'000'000 itself as v, and
  // nothing is read through the pointer. Zero and negative numbers are refused, which also covers
  // null.
  auto value = [&](int32_t* dst) {  // the value itself travels in the pointer argument
    if (len != 4) return TEJ_HTTP_ERROR_INVALID;
    const auto x = static_cast<int32_t>(reinterpret_cast<intptr_t>(v));
    if (x <= 0) return TEJ_HTTP_ERROR_INVALID;
    *dst = x;
    return 0;
  };
  // The function and its user argument are also passed as the pointers themselves. Both lengths
  // must be 4, though the pointers are stored whole; a null function is stored like any other.
  auto callback = [&](Callback* dst) {
    if (len != 4 || len2 != 4) return TEJ_HTTP_ERROR_INVALID;
    dst->fn = const_cast<void*>(v);
    dst->user = const_cast<void*>(v2);
    return 0;
  };
  switch (num) {
    case Param::kAutoRedirect: rc = word(&s->autoRedirect); break;
    case Param::kRedirectCallback: rc = callback(&s->redirectCb); break;
    case Param::kResolveRetries: rc = value(&s->resolveRetries); break;
    case Param::kResolveTimeout: rc = value(&s->resolveTimeoutUs); break;
    case Param::kConnectTimeout: rc = value(&s->connectTimeoutUs); break;
    case Param::kSendTimeout: rc = value(&s->sendTimeoutUs); break;
    case Param::kRecvTimeout: rc = value(&s->recvTimeoutUs); break;
    case Param::kNonBlocking: rc = word(&s->nonBlocking); break;
    case Param::kEpollId: rc = word(&s->epollId); break;
    case Param::kEpollHandle:
      if (len != 4) {
        rc = TEJ_HTTP_ERROR_INVALID;
      } else {
        s->epollHandle = static_cast<TejHttpEpoll*>(const_cast<void*>(v));
        s->epollUser = const_cast<void*>(v2);
      }
      break;
    case Param::kCookies: rc = word(&s->cookies); break;
    case Param::kCookieSendCallback: rc = callback(&s->cookieSendCb); break;
    case Param::kCookieRecvCallback: rc = callback(&s->cookieRecvCb); break;
    case Param::kHttpsOptions: {
      int32_t x = 0;
      rc = word(&x);
      if (rc == 0) s->httpsOptions = static_cast<uint32_t>(x);
      break;
    }
    case Param::kIfMode:
      if (!v || len != 1) rc = TEJ_HTTP_ERROR_INVALID;
      else s->ifMode = *static_cast<const uint8_t*>(v);
      break;
    case Param::kIcmOption:
      // Templates and connections do not have this option, so their ids are refused.
      if (!h.req) {
        rc = TEJ_HTTP_ERROR_INVALID;
      } else {
        h.req->lock.assertHeld();  // holdById locked it
        rc = word(&h.req->icmOption);
      }
      break;
    case Param::kAcceptGzip: rc = word(&s->acceptGzip); break;
    case Param::kProxyMode:
      if (!v2 || len2 != 4) {
        rc = TEJ_HTTP_ERROR_INVALID;
      } else {
        rc = word(&s->proxyMode);
        // Choosing a mode by hand switches the automatic proxy setting off.
        if (rc == 0) s->autoProxy = 0;
      }
      break;
    case Param::kProxyHost:
      if (!v || !v2 || len2 != 2) {
        rc = TEJ_HTTP_ERROR_INVALID;
      } else {
        // The name may lack a terminator, so the search for its end stops at len. The port is
        // stored only after the name was accepted; if the name fails, the old port stays.
        rc = _tejHttpSetProxyHost(ctx, s, static_cast<const char*>(v), strnlen(static_cast<const char*>(v), len));
        if (rc == 0) std::memcpy(&s->proxyPort, v2, 2);
      }
      break;
    case Param::kPriority:
    case Param::kPolicy:
      rc = word(num == Param::kPriority ? &s->priority : &s->policy);
      // A request may already have an open socket, so the new value is applied to it at once. For
      // a template or connection it is just stored for later copies.
      if (rc == 0 && h.req) {
        h.req->lock.assertHeld();  // holdById locked it
        _tejHttpResetSockPriorityToReq(h.req);
      }
      break;
    case Param::kChunked: rc = word(&s->chunked); break;
    case Param::kRecvBlockSize: rc = positiveWord(&s->recvBlockSize); break;
    case Param::kHeaderMax: rc = positiveWord(&s->headerMax); break;
    case Param::kSocketCreationCallback: rc = TEJ_HTTP_ERROR_INVALID; break;
    case Param::kHttp09: {
      int32_t x = 0;
      rc = word(&x);
      // Only the value 1 switches this on; 2, for example, is stored as 0.
      if (rc == 0) s->http09 = x == 1 ? 1 : 0;
      break;
    }
    default: rc = TEJ_HTTP_ERROR_INVALID; break;
  }
  unhold(&h);
  return rc;
}

// Reads one setting while the object is held, as in _tejHttpSetParam. Fewer parameters can be read
// than set: the connect timeout, for one, falls to the default case and is refused.
int32_t _tejHttpGetParam(int32_t id, Param num, void* out, size_t len, void* out2, size_t len2) {
  if (static_cast<int32_t>(num) < 0 || static_cast<int32_t>(num) >= kParamCount) return TEJ_HTTP_ERROR_INVALID;
  Held h;
  if (int32_t r = holdById(id, &h); r != 0) return r;
  const Settings* s = h.settings;
  int32_t rc = 0;
  auto word = [&](int32_t src) {
    if (!out || len != 4) return TEJ_HTTP_ERROR_INVALID;
    std::memcpy(out, &src, 4);
    return 0;
  };
  switch (num) {
    case Param::kAutoRedirect: rc = word(s->autoRedirect); break;
    case Param::kRedirectCallback:
      // Here the caller supplies memory for two whole pointers, so both lengths must be the
      // pointer size and not the 4 that the setter expects.
      if (!out || !out2 || len != sizeof(void*) || len2 != sizeof(void*)) {
        rc = TEJ_HTTP_ERROR_INVALID;
      } else {
        std::memcpy(out, &s->redirectCb.fn, sizeof(void*));
        std::memcpy(out2, &s->redirectCb.user, sizeof(void*));
      }
      break;
    case Param::kNonBlocking: rc = word(s->nonBlocking); break;
    case Param::kEpollId: rc = word(s->epollId); break;
    case Param::kCookies: rc = word(s->cookies); break;
    case Param::kHttpsOptions: rc = word(static_cast<int32_t>(s->httpsOptions)); break;
    case Param::kIfMode:
      if (!out || len != 1) rc = TEJ_HTTP_ERROR_INVALID;
      else std::memcpy(out, &s->ifMode, 1);
      break;
    case Param::kAcceptGzip: rc = word(s->acceptGzip); break;
    default: rc = TEJ_HTTP_ERROR_INVALID; break;
  }
  unhold(&h);
  return rc;
}

// Returns the new template's positive id or a negative error. Once enterCreate has succeeded,
// every path must reach leaveCreate, which is why later failures are carried in rc and do not
// return early.
int32_t _tejHttpCreateTemplate(int32_t ctxId, const char* userAgent, int32_t httpVersion, int32_t autoProxyConf) {
  if (httpVersion != 1 && httpVersion != 2) return TEJ_HTTP_ERROR_BAD_VERSION;
  if (_tejHttpHasCRLF(userAgent)) return TEJ_HTTP_ERROR_INVALID;
  if (int32_t r = enterCreate(ctxId); r != 0) return r;
  // Tests run out of the context's memory here through the host's fault injection
  // (operation "tejHttpCreateTemplate").
  Settings* t = nullptr;
  if (host::fault::check("tejHttpCreateTemplate") == 0) t = static_cast<Settings*>(ctxCalloc(ctxId, sizeof(Settings)));
  int32_t rc = t ? 0 : TEJ_HTTP_ERROR_NO_MEMORY;
  if (rc == 0) {
    size_t need = 0;
    // The first call measures the text and the second writes it. The buffer is freed on every
    // path, as it serves only to build the header.
    _tejHttpCreateUserAgentStr(nullptr, userAgent, &need);
    char* ua = static_cast<char*>(_tejHttpCtxMalloc(ctxId, need));
    rc = ua ? _tejHttpCreateUserAgentStr(ua, userAgent, &need) : TEJ_HTTP_ERROR_NO_MEMORY;
    if (rc == 0) rc = _tejHttpCreateExtraHeaderOnCtx(ctxId, &t->headers, "User-Agent", ua);
    _tejHttpCtxFree(ctxId, ua);
  }
  if (rc == 0) {
    t->version = httpVersion;
    t->autoProxy = autoProxyConf;
    setDefaults(t);
    // Takes the library-wide gzip default as it is now; the template keeps this value if the
    // default changes later.
    _tejHttpGetGlobalParam(static_cast<int32_t>(Param::kAcceptGzip), &t->acceptGzip, 4);
    rc = _tejHttpInsertObjectOnCtx(ctxId, &t->h, kKindTemplate);
  }
  // t is null when its own allocation failed, and then there is nothing to free.
  if (rc < 0 && t) {
    _tejHttpFreeTmplMember(ctxId, t);
    _tejHttpCtxFree(ctxId, t);
  }
  leaveCreate(ctxId);
  return rc;
}

// Takes the object out of the id table first, so no new lookup finds it, and then drops a
// reference. A thread still working with the template has its own reference from
// _tejHttpGetTemplate. The cast relies on the header being the first member of Settings.
int32_t _tejHttpDeleteTemplate(int32_t tmplId) {
  if (_tejHttpWhichId(tmplId) != kKindTemplate) return TEJ_HTTP_ERROR_BAD_ID;
  ObjHeader* o = _tejHttpDelAndGetObjectOnCtx(tmplId);
  if (!o) return TEJ_HTTP_ERROR_BAD_ID;
  _tejHttpDecrementTemplateRefOnCtx(reinterpret_cast<Settings*>(o));
  return 0;
}

// The template is referenced only while its settings are copied. The connection keeps no link to
// it, so deleting the template afterwards does not affect the connection.
int32_t _tejHttpCreateConnection(int32_t tmplId, const char* host, const char* scheme, uint16_t port,
                                 int32_t keepAlive) {
  if (!host || !scheme) return TEJ_HTTP_ERROR_INVALID;
  if (_tejHttpHasCRLF(host)) return TEJ_HTTP_ERROR_INVALID;
  Settings* t = _tejHttpGetTemplate(tmplId);
  if (!t) return TEJ_HTTP_ERROR_BAD_ID;
  const int32_t r = createConnection(tmplId, t, host, scheme, port, nullptr, nullptr, keepAlive);
  _tejHttpDecrementTemplateRefOnCtx(t);
  return r;
}

// srcId supplies only the context, while the settings come from tmpl. The parsed pieces are needed
// just until createConnection returns, since it makes its own copies.
int32_t _tejHttpCreateConnectionWithURL(const Settings* tmpl, int32_t srcId, const char* url, int32_t keepAlive,
                                        Connection** privateOut) {
  ParsedUrl pu;
  if (int32_t r = pu.parse(ctxOfId(srcId), url); r != 0) return r;
  if (*pu.e.hostname == '\0') return TEJ_HTTP_ERROR_INVALID;
  // A request's own connection to the server it is redirected to gets no credentials.
  const char* user = privateOut ? nullptr : pu.e.username;
  const char* password = privateOut ? nullptr : pu.e.password;
  return createConnection(srcId, tmpl, pu.e.hostname, pu.e.scheme, pu.e.port, user, password, keepAlive, privateOut);
}

// Works like _tejHttpDeleteTemplate. Requests made on the connection hold references of their own,
// so it can outlive its id until they are gone.
int32_t _tejHttpDeleteConnection(int32_t connId) {
  if (_tejHttpWhichId(connId) != kKindConnection) return TEJ_HTTP_ERROR_BAD_ID;
  ObjHeader* o = _tejHttpDelAndGetObjectOnCtx(connId);
  if (!o) return TEJ_HTTP_ERROR_BAD_ID;
  _tejHttpDecrementConnRefOnCtx(reinterpret_cast<Connection*>(o));
  return 0;
}

// Compares by position, so the states from kConnConnecting to kConnInUse must stay next to each
// other in the enum.
bool _tejHttpIsConnectionActive(const Connection* c) {
  return c->state >= kConnConnecting && c->state <= kConnInUse;
}

int32_t _tejHttpCreateRequest(int32_t connId, int32_t method, const char* path, uint64_t contentLength) {
  return createRequestById(connId, method, path, nullptr, nullptr, nullptr, nullptr, contentLength);
}

// Only the path, query, fragment and credentials of the URL are used. Its scheme, host and port
// are ignored; the request goes to the server of connId.
int32_t _tejHttpCreateRequestWithURL(int32_t connId, int32_t method, const char* url, uint64_t contentLength) {
  if (!url) return TEJ_HTTP_ERROR_INVALID;
  if (_tejHttpWhichId(connId) != kKindConnection) return TEJ_HTTP_ERROR_BAD_ID;
  ParsedUrl pu;
  if (int32_t r = pu.parse(ctxOfId(connId), url); r != 0) return r;
  return createRequestById(connId, method, pu.e.path, pu.e.query, pu.e.fragment, pu.e.username, pu.e.password,
                           contentLength);
}

// Detaches the whole chain under the global lock and then frees it outside, so an aborting thread
// cannot pick up a connection that is being freed. The lock must also be let go because releasing
// a lease takes it again.
void dropRedirectConnections(Request* r) {
  Connection* c = nullptr;
  {
    GlobalGuard g;  // an aborting thread finds the current connection under this lock
    c = r->redirects;
    r->redirects = nullptr;
  }
  while (c) {
    // Read before the connection is freed, as the link is part of it.
    Connection* older = c->olderRedirect;
    _tejHttpCloseConnection(c);
    if (_tejHttpIsConnectionLeased(c, r)) _tejHttpReleaseConnection(c);
    freePrivateConn(c);
    c = older;
  }
}

// Runs fn on the settings while the object is held, and returns its result. fn must not keep the
// pointer, and must not set or read parameters through the same connection id: the lease is
// already taken without a holder, so the inner call would wait out its timeout and come back busy.
int32_t withSettings(int32_t id, int32_t (*fn)(Settings*, void*), void* arg) {
  Held h;
  if (int32_t r = holdById(id, &h); r != 0) return r;
  const int32_t rc = fn(h.settings, arg);
  unhold(&h);
  return rc;
}

}  // namespace oxa::http

using namespace oxa::http;

// The public functions from here on run entryCheck before anything else and pass its error
// straight back, then leave the work to the internal functions above.
int32_t tejHttpCreateTemplate(int32_t ctxId, const char* userAgent, int32_t httpVersion, int32_t autoProxyConf) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (int32_t r = _tejHttpCtxIdCheck(ctxId); r != 0) return r;
  return _tejHttpCreateTemplate(ctxId, userAgent, httpVersion, autoProxyConf);
}

int32_t tejHttpDeleteTemplate(int32_t tmplId) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpDeleteTemplate(tmplId);
}

int32_t tejHttpCreateConnection(int32_t tmplId, const char* host, const char* scheme, uint16_t port,
                                int32_t enableKeepalive) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpCreateConnection(tmplId, host, scheme, port, enableKeepalive);
}

// Holds the template while its settings are copied. The null last argument asks for an ordinary
// connection, which gets an id and any credentials found in the URL.
int32_t tejHttpCreateConnectionWithURL(int32_t tmplId, const char* url, int32_t enableKeepalive) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!url) return TEJ_HTTP_ERROR_INVALID;
  Settings* t = _tejHttpGetTemplate(tmplId);
  if (!t) return TEJ_HTTP_ERROR_BAD_ID;
  const int32_t r = _tejHttpCreateConnectionWithURL(t, tmplId, url, enableKeepalive, nullptr);
  _tejHttpDecrementTemplateRefOnCtx(t);
  return r;
}

int32_t tejHttpDeleteConnection(int32_t connId) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpDeleteConnection(connId);
}

int32_t tejHttpCreateRequest(int32_t connId, int32_t method, const char* path, uint64_t contentLength) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpCreateRequest(connId, method, path, contentLength);
}

int32_t tejHttpCreateRequestWithURL(int32_t connId, int32_t method, const char* url, uint64_t contentLength) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpCreateRequestWithURL(connId, method, url, contentLength);
}

namespace {
// Creates a request from a method name. "GET" maps to 0 and is finished after creation; "PATCH"
// maps to 8, so its text is stored on the request as a second step.
int32_t createWithText(int32_t connId, const char* method, const char* target, uint64_t contentLength, bool url) {
  if (!method) return TEJ_HTTP_ERROR_INVALID;
  const int32_t id = methodFromText(method);
  const int32_t req = url ? _tejHttpCreateRequestWithURL(connId, id, target, contentLength)
                          : _tejHttpCreateRequest(connId, id, target, contentLength);
  if (req < 0 || id != 8) return req;
  if (int32_t r = _tejHttpSetMethodStr(req, method); r != 0) {
    // The caller has not been told the id yet, so a request that could not take its method name
    // has to be removed here.
    _tejHttpDeleteRequest(req);
    return r;
  }
  return req;
}
}  // namespace

int32_t tejHttpCreateRequest2(int32_t connId, const char* method, const char* path, uint64_t contentLength) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return createWithText(connId, method, path, contentLength, false);
}

int32_t tejHttpCreateRequestWithURL2(int32_t connId, const char* method, const char* url, uint64_t contentLength) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return createWithText(connId, method, url, contentLength, true);
}
