// HTTPS: the TLS connection laid over an HTTP connection's socket (creation with the
// request's option bits, handshake, byte transfer, close), the CONNECT exchange with a
// proxy before the handshake, and the public HTTPS entries.
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace oxa::http {
namespace {

// Serves twice: it clears each internal option bit of a new TLS connection, and it masks the
// request's bits so that none outside it reaches the TLS library.
constexpr uint32_t kOptionsAll = TEJ_SSL_OPTION_INTERNAL_MASK;

// Both fields change under one hold of the global lock, so _tejHttpsGetSslError never pairs an
// error with the verification bits of another handshake.
void setTlsError(Connection* c, int32_t error, uint32_t verifyErr) {
  GlobalGuard g;
  c->tlsError = error;
  c->tlsVerifyErr = verifyErr;
}

// Caps a length at what an int32_t holds: 0x80000000 becomes 0x7fffffff. A larger transfer is
// therefore cut short, and the caller has to go by the returned count.
int32_t sizeArg(size_t size) { return static_cast<int32_t>(size > 0x7fffffff ? 0x7fffffff : size); }

}  // namespace

// Must run before _tejHttpSslConnect, which works on the c->tlsId stored here. If a later step
// fails, the id stays in the connection, where _tejHttpSslClose finds it.
int32_t _tejHttpSslConnectPrepare(Request* r, int32_t sock) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  // The context number sits in bits 16 to 27 of the request id: 0x20030005 gives context 3.
  const int32_t sslCtx = _tejHttpCtxGetLibsslCtx(ctxOfId(r->h.id));
  if (sslCtx < 0) return sslCtx;
  const int32_t id = tejSslCreateSslConnection(sslCtx, sock, c->host);
  if (id < 0) return id;
  {
    GlobalGuard g;  // a wait on another thread reads it
    c->tlsId = id;
  }
  // The connection starts with the TLS library's defaults; the request's own bits replace them.
  if (int32_t e = tejSslDisableOptionInternalInsecure(id, kOptionsAll); e < 0) return e;
  // Has to follow the disabling call, which would otherwise clear these bits again.
  if (int32_t e = tejSslEnableOptionInternal(id, r->s.httpsOptions & kOptionsAll); e < 0) return e;
  if (c->s.verifyCb) {
    const auto cb = reinterpret_cast<TejSslVerifyCallback>(c->s.verifyCb);
    if (int32_t e = tejSslSetVerifyCallback(id, cb, c->s.verifyUser); e < 0) return e;
  }
  if (c->s.tlsVersion != 0) {
    if (int32_t e = tejSslSetSslVersion(id, static_cast<int32_t>(c->s.tlsVersion)); e < 0) return e;
  }
  return 0;
}

// Clears the previous TLS error first, so a handshake that succeeds or would block leaves zeros
// behind. nonBlocking only selects the code returned for would-block; it does not change the
// socket's mode.
int32_t _tejHttpSslConnect(Request* r, bool nonBlocking) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  setTlsError(c, 0, 0);
  const int32_t e = tejSslConnect(c->tlsId);
  if (e >= 0) return 0;
  if (e == TEJ_SSL_ERROR_WOULD_BLOCK) return nonBlocking ? TEJ_HTTP_ERROR_WOULD_BLOCK : TEJ_HTTP_ERROR_TIMEOUT;
  int32_t last = 0;
  uint32_t bits = 0;
  // Both values start at 0 and are read while the TLS connection still exists; the copy in c
  // outlives it.
  tejSslGetSslError(c->tlsId, &last, &bits);
  setTlsError(c, last, bits);
  std::printf("[LibHttp] TLS handshake with %s failed: 0x%08x (verify 0x%x)\n", c->host, static_cast<unsigned>(e),
              bits);
  return e;
}

// Resumable in two steps: kReqTunnelSend sends the CONNECT header, kReqTunnelWait reads the
// proxy's answer. A non-blocking caller calls again after would-block and continues from r->state.
// On success it returns 0 with the state still kReqTunnelWait, so moving on is left to the caller.
int32_t _tejHttpSslProxyConnect(Request* r) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  const bool nb = r->s.nonBlocking != 0;
  if (r->state == kReqTunnelSend) {
    if (!r->reqHeader) {
      const int32_t method = r->method;
      // The header builder reads the method from the request, so CONNECT is put there for the one
      // call. The real method is restored before the result is tested, so a failed build keeps it
      // too.
      r->method = TEJ_HTTP_METHOD_CONNECT;
      const int32_t built = _tejTryBuildHeader(r);
      r->method = method;
      if (built < 0) return built;
    }
    // The size counts the terminating NUL, which must not go out: size 120 sends 119 bytes. If 50
    // of them went out before a would-block, the next call finds reqHeader set, skips the build
    // and sends the remaining 69.
    const auto len = static_cast<uint32_t>(r->reqHeaderSize - 1);
    while (r->reqHeaderSent < len) {
      const int32_t n = _tejHttpSend(c, r->reqHeader + r->reqHeaderSent, len - r->reqHeaderSent, 0, nb, true);
      if (n < 0) {
        bool aborted = false;
        {
          GlobalGuard g;
          aborted = r->abort != 0;
        }
        // A blocking request reports an abort in place of the send's own failure; a non-blocking
        // one gets the send's code unchanged.
        return aborted && !nb ? TEJ_HTTP_ERROR_ABORTED : n;
      }
      r->reqHeaderSent += static_cast<uint32_t>(n);
    }
    // The real request is built again once the tunnel stands.
    _tejHttpFreeReqHeader(r);
    setConnState(c, kConnTunnel);
    r->state = kReqTunnelWait;
    _tejHttpReinitHeaderState(r);
    // The next event of interest is the proxy's answer, so the registration now watches for input.
    if (nb && r->s.epollHandle) {
      if (int32_t e = _tejHttpEpollRebindNet(r, nullptr, kWatchSocket, TEJ_NET_EPOLLIN); e != 0) return e;
    }
  }
  if (r->state != kReqTunnelWait) return TEJ_HTTP_ERROR_WRONG_STATE;
  const int32_t n = _tejHttpRecvParseResponseHeader(r, c);
  // The state stays kReqTunnelWait, so the next call skips the sending and goes on receiving.
  if (n == TEJ_HTTP_ERROR_WOULD_BLOCK) return n;
  if (n < 1) return TEJ_HTTP_ERROR_BAD_RESPONSE;
  if (r->status == 200) {
    // Drops the proxy's header state, so that the server's own response is read from a fresh
    // start.
    _tejHttpReinitHeaderState(r);
    return 0;
  }
  std::printf("[LibHttp] proxy refused the tunnel to %s:%u with status %d\n", c->host, c->port, r->status);
  // Recorded as the connection's TLS error although no handshake ran, so tejHttpsGetSslError can
  // report the refused tunnel.
  setTlsError(c, TEJ_HTTP_SSL_ERROR_TUNNEL, 0);
  return TEJ_HTTP_ERROR_TUNNEL;
}

// Only would-block is translated; other results, byte counts and TLS failures alike, pass through
// unchanged.
int32_t _tejHttpSslRecv(Connection* c, void* buf, size_t size) {
  const int32_t n = tejSslRecv(c->tlsId, buf, static_cast<uint32_t>(sizeArg(size)));
  return n == TEJ_SSL_ERROR_WOULD_BLOCK ? TEJ_HTTP_ERROR_WOULD_BLOCK : n;
}

int32_t _tejHttpSslSend(Connection* c, const void* data, size_t size) {
  const int32_t n = tejSslSend(c->tlsId, data, static_cast<uint32_t>(sizeArg(size)));
  return n == TEJ_SSL_ERROR_WOULD_BLOCK ? TEJ_HTTP_ERROR_WOULD_BLOCK : n;
}

// The id is needed by both calls, so it is zeroed last; the global lock covers only that write.
void _tejHttpSslClose(Connection* c) {
  tejSslClose(c->tlsId);
  tejSslDeleteSslConnection(c->tlsId);
  GlobalGuard g;
  c->tlsId = 0;
}

namespace {

// Runs fn on the settings of a template or connection id (a request id is refused).
template <typename Fn>
int32_t onTemplateOrConnection(int32_t id, bool requestToo, Fn fn) {
  // With requestToo a request id is accepted as well.
  const int kind = _tejHttpWhichId(id);
  if (kind != kKindTemplate && kind != kKindConnection && !(requestToo && kind == kKindRequest)) {
    return TEJ_HTTP_ERROR_BAD_ID;
  }
  Held h;
  if (int32_t r = holdById(id, &h); r != 0) return r;
  fn(h.settings);
  // Held has no destructor, so a return added between holdById and this call would leave the
  // object held.
  unhold(&h);
  return 0;
}

// Runs fn under the global lock on the connection an id names: the connection itself, or
// a request's current connection (read under the request's lock, which keeps it alive).
template <typename Fn>
int32_t onConnectionOf(int32_t id, Fn fn) {
  if (_tejHttpWhichId(id) == kKindConnection) {
    Connection* c = _tejHttpGetConn(id);
    if (!c) return TEJ_HTTP_ERROR_BAD_ID;
    {
      GlobalGuard g;
      fn(c);
    }
    // Dropped outside the guard's scope, so the global lock is not held while the reference count
    // changes.
    _tejHttpDecrementConnRefOnCtx(c);
    return 0;
  }
  if (_tejHttpWhichId(id) != kKindRequest) return TEJ_HTTP_ERROR_BAD_ID;
  Request* r = _tejHttpGetRequest(id);
  if (!r) return TEJ_HTTP_ERROR_BAD_ID;
  // Lock order is the request's lock first, then the global lock.
  r->lock.lock();
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  if (c) {
    GlobalGuard g;
    fn(c);
  }
  r->lock.unlock();
  // The lock lives inside the request, so it is released before the reference that keeps the
  // request alive is given up.
  _tejHttpDecrementReqRefOnCtx(r);
  return c ? 0 : TEJ_HTTP_ERROR_BAD_ID;
}

// The TLS context of an HTTP context.
int32_t sslCtxOf(int32_t ctxId, int32_t* sslCtx) {
  *sslCtx = _tejHttpCtxGetLibsslCtx(ctxId);
  // Folds a valid context id into 0, because callers treat any nonzero result as failure: id 5
  // gives 0 with *sslCtx set to 5.
  return *sslCtx < 0 ? *sslCtx : 0;
}

}  // namespace

int32_t _tejHttpsLoadCert(int32_t ctxId, int32_t caCertNum, TejSslData* const* caList, const TejSslData* cert,
                          const TejSslData* privKey) {
  int32_t sslCtx = 0;
  if (int32_t r = sslCtxOf(ctxId, &sslCtx); r != 0) return r;
  return tejSslLoadCert(sslCtx, caCertNum, caList, cert, privKey);
}

int32_t _tejHttpsUnloadCert(int32_t ctxId) {
  int32_t sslCtx = 0;
  if (int32_t r = sslCtxOf(ctxId, &sslCtx); r != 0) return r;
  return tejSslUnloadCert(sslCtx);
}

int32_t _tejHttpsGetCaList(int32_t ctxId, TejSslCaList* caList) {
  int32_t sslCtx = 0;
  if (int32_t r = sslCtxOf(ctxId, &sslCtx); r != 0) return r;
  return tejSslGetCaList(sslCtx, caList);
}

int32_t _tejHttpsFreeCaList(int32_t ctxId, TejSslCaList* caList) {
  int32_t sslCtx = 0;
  if (int32_t r = sslCtxOf(ctxId, &sslCtx); r != 0) return r;
  return tejSslFreeCaList(sslCtx, caList);
}

// Only stores the pair; _tejHttpSslConnectPrepare applies it from the connection's settings at the
// next TLS set-up. A change to a template reaches only connections created from it later, since
// creation copies the settings.
int32_t _tejHttpsSetSslCallback(int32_t id, TejSslVerifyCallback cbfunc, void* userArg) {
  return onTemplateOrConnection(id, false, [&](Settings* s) {
    s->verifyCb = reinterpret_cast<void*>(cbfunc);
    s->verifyUser = userArg;
  });
}

int32_t _tejHttpsSetSslVersion(int32_t id, int32_t version) {
  return onTemplateOrConnection(id, true, [&](Settings* s) { s->tlsVersion = static_cast<uint32_t>(version); });
}

// Writes both outputs without a null check, which the public entry makes. For a bad id they stay
// untouched.
int32_t _tejHttpsGetSslError(int32_t id, int32_t* errNum, uint32_t* detail) {
  return onConnectionOf(id, [&](Connection* c) {
    *errNum = c->tlsError;
    *detail = c->tlsVerifyErr;
  });
}

int32_t _tejHttpSslIsCtxCreated(int32_t id, int32_t* isCreated) {
  // The status word of a connection is never set by the library: the answer is 0.
  return onConnectionOf(id, [&](Connection* c) { *isCreated = static_cast<int32_t>(c->status); });
}

}  // namespace oxa::http

using namespace oxa::http;

int32_t tejHttpsLoadCert(int32_t ctxId, int32_t caCertNum, TejSslData* const* caList, const TejSslData* cert,
                         const TejSslData* privKey) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (int32_t r = _tejHttpCtxIdCheck(ctxId); r != 0) return r;
  return _tejHttpsLoadCert(ctxId, caCertNum, caList, cert, privKey);
}

int32_t tejHttpsUnloadCert(int32_t ctxId) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (int32_t r = _tejHttpCtxIdCheck(ctxId); r != 0) return r;
  return _tejHttpsUnloadCert(ctxId);
}

int32_t tejHttpsGetCaList(int32_t ctxId, TejSslCaList* caList) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // Tested before the context id, so a null list gives TEJ_HTTP_ERROR_INVALID even with a bad
  // context.
  if (!caList) return TEJ_HTTP_ERROR_INVALID;
  if (int32_t r = _tejHttpCtxIdCheck(ctxId); r != 0) return r;
  return _tejHttpsGetCaList(ctxId, caList);
}

int32_t tejHttpsFreeCaList(int32_t ctxId, TejSslCaList* caList) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!caList) return TEJ_HTTP_ERROR_INVALID;
  if (int32_t r = _tejHttpCtxIdCheck(ctxId); r != 0) return r;
  return _tejHttpsFreeCaList(ctxId, caList);
}

// A null cbfunc is accepted and makes later TLS set-ups skip installing a callback.
int32_t tejHttpsSetSslCallback(int32_t id, TejSslVerifyCallback cbfunc, void* userArg) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpsSetSslCallback(id, cbfunc, userArg);
}

int32_t tejHttpsSetSslVersion(int32_t id, int32_t version) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpsSetSslVersion(id, version);
}

int32_t tejHttpsGetSslError(int32_t id, int32_t* errNum, uint32_t* detail) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!errNum || !detail) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpsGetSslError(id, errNum, detail);
}

int32_t tejHttpSslIsCtxCreated(int32_t id, int32_t* isCreated) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!isCreated) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpSslIsCtxCreated(id, isCreated);
}
