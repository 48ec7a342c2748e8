// The request engine: the send state machine from lease to response header, the
// finishing of a transaction, the transparent resend on a stale kept-alive connection
// and the skipping of an unwanted body.
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace oxa::http {
namespace {

// Resends one call may make on stale kept-alive connections (each one closes the
// connection that failed, so a second failure means the server itself is failing).
constexpr int kMaxResends = 3;

// Methods that may be repeated without changing the outcome.
bool idempotent(int32_t m) {
  return m == TEJ_HTTP_METHOD_GET || m == TEJ_HTTP_METHOD_HEAD || m == TEJ_HTTP_METHOD_PUT ||
         m == TEJ_HTTP_METHOD_DELETE || m == TEJ_HTTP_METHOD_TRACE;
}

int32_t _tejHttpSendAndCheckReqAbort(Request* r, Connection* c, const void* data, size_t len, bool push)
    OXA_REQUIRES(r->lock) {
  const bool nb = r->s.nonBlocking != 0;
  const int32_t n = _tejHttpSend(c, data, len, 0, nb, push);
  if (!nb && abortFlagged(r) && (n < 0 || static_cast<size_t>(n) < len)) return TEJ_HTTP_ERROR_ABORTED;
  return n;
}

// A step's outcome: go on with the state it set, or end the call with a result.
struct Step {
  bool goOn;
  int32_t rc;
};
constexpr Step kGoOn{true, 0};
Step endCall(int32_t rc) { return {false, rc}; }

// The result of resend (and of a send that led to one): the transaction started again on
// a fresh connection.
constexpr int32_t kRestarted = 1;

// The send engine of one call: one function per request state, run by a small loop until
// a step ends the call (would block, needs more data, has the response header, or fails).
struct Engine {
  Request* r;
  const void* data;
  uint32_t size;
  int resends = 0;
  bool stepWithProxyRule = false;

  bool nb() const OXA_REQUIRES(r->lock) { return r->s.nonBlocking != 0; }

  int32_t fail(int32_t code) OXA_REQUIRES(r->lock) {
    r->state = kReqFailed;
    r->lastError = code;
    int32_t ret = code;
    if (stepWithProxyRule && r->base->s.proxyMode == kProxyOn) ret = TEJ_HTTP_ERROR_PROXY;
    Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
    if (_tejHttpIsConnectionLeased(c, r)) {
      if (nb() && c->sock >= 0 && r->s.epollHandle) _tejHttpEpollUnbindNet(r, kWatchSocket);
      _tejHttpCloseConnection(c);
      _tejHttpReleaseConnection(c);
    }
    if (r->reqHeader) _tejHttpFreeReqHeader(r);
    return ret;
  }
  Step failed(int32_t code) OXA_REQUIRES(r->lock) { return endCall(fail(code)); }
  // The connection is closed first, and an abort from another thread is reported as such.
  Step closeAndFail(Connection* c, int32_t code) OXA_REQUIRES(r->lock) {
    _tejHttpCloseConnection(c);
    return failed(abortFlagged(r) ? TEJ_HTTP_ERROR_ABORTED : code);
  }

  // A stale kept-alive connection failed: start again on a fresh one when that is safe.
  bool canResend(Connection* c) const OXA_REQUIRES(r->lock) {
    return c->reused && resends < kMaxResends && idempotent(r->method) && r->bodySentBeforeCall == 0;
  }

  int32_t resend() OXA_REQUIRES(r->lock) {
    ++resends;
    _tejHttpFreeReqHeader(r);
    if (int32_t e = _tejHttpFinishRequestTransaction(r, true, true); e < 0) return fail(e);
    if (int32_t e = _tejHttpPrepareResend(r, {}); e < 0) return fail(e);
    return kRestarted;
  }

  // Error of a send step: resend on a stale connection, would block, or fail.
  int32_t sendError(Connection* c, int32_t n) OXA_REQUIRES(r->lock) {
    if (n == TEJ_HTTP_ERROR_WOULD_BLOCK) return n;
    if (canResend(c) && n != TEJ_HTTP_ERROR_ABORTED) return resend();
    if (c->reused) std::printf("[LibHttp] kept-alive connection failed; request not repeated (0x%08x)\n",
                               static_cast<unsigned>(n));
    _tejHttpCloseConnection(c);
    return fail(n);
  }

  // Sends the unsent rest of [from, from + len), counting in *sent: 0 when all of it is
  // out, kRestarted when the transaction restarted on a fresh connection, else the call's result.
  int32_t sendRest(Connection* c, const void* from, uint32_t len, uint32_t* sent, bool push) OXA_REQUIRES(r->lock) {
    while (*sent < len) {
      const auto* rest = static_cast<const uint8_t*>(from) + *sent;
      const int32_t n = _tejHttpSendAndCheckReqAbort(r, c, rest, len - *sent, push);
      if (n < 0) return sendError(c, n);
      *sent += static_cast<uint32_t>(n);
    }
    return 0;
  }

  // The step after a send or resend that did not simply finish: go on after a restart on a
  // fresh connection, else end the call with its result.
  static Step goOnIfRestarted(int32_t e) { return e == kRestarted ? kGoOn : endCall(e); }

  // ---- The loop ----

  int32_t run() OXA_REQUIRES(r->lock) {
    Step s = kGoOn;
    do {
      stepWithProxyRule = false;
      if (r->state < kReqBody && deadlinePassed(r)) return fail(TEJ_HTTP_ERROR_TIMEOUT);
      s = doStep(_tejHttpGetCurrentConnectionFromRequest(r));
    } while (s.goOn);
    return s.rc;
  }

  Step doStep(Connection* c) OXA_REQUIRES(r->lock) {
    switch (r->state) {
      case kReqCreated: return doLease(c);
      case kReqPrepare: return doPrepare(c);
      case kReqResolve: return doResolve(c);
      case kReqConnect: return doConnect(c);
      case kReqTunnelSend:
      case kReqTunnelWait: return doTunnel(c);
      case kReqTlsPrepare: return doTlsPrepare(c);
      case kReqTls: return doTls(c);
      case kReqSendHeader: return doSendHeader(c);
      case kReqTakeBody: return doTakeBody();
      case kReqSendBody: return doSendBody(c);
      case kReqChunkHeader: return doChunkHeader(c);
      case kReqChunkCrlfSetup: return doChunkCrlfSetup();
      case kReqChunkCrlf: return doChunkCrlf(c);
      case kReqSent: return doSent();
      case kReqRecvHeader: return doRecvHeader(c);
      case kReqHeaderIn: return doHeaderIn();
      case kReqRedirect: return doRedirect();
      case kReqBody: return endCall(0);
      case kReqDone: return failed(TEJ_HTTP_ERROR_FINISHED);
      case kReqFailed:
      case kReqFailed2: return failed(r->lastError);
      default: return failed(TEJ_HTTP_ERROR_BUSY);
    }
  }

  // ---- The states ----

  Step doLease(Connection* c) OXA_REQUIRES(r->lock) {
    if (int32_t e = _tejHttpLeaseConnection(c, r, nb(), r->s.connectTimeoutUs); e != 0) return failed(e);
    r->state = kReqPrepare;
    return kGoOn;
  }

  // Proxy, credentials and cached redirects settle the target; the header is built and a
  // kept-alive connection is taken again when it is still open.
  Step doPrepare(Connection* c) OXA_REQUIRES(r->lock) {
    if (c->s.autoProxy == 1) {
      if (int32_t e = _tejHttpGetProxyInfoFromSystem(r, &c->s); e != 0) return failed(e);
    }
    if (int32_t e = _tejHttpFinIcmConnectRequest(r); e != 0) return failed(e);
    // Credentials proven before, then permanent redirects known for this URL.
    if (c->s.proxyMode == kProxyOn && c->s.proxyHost && r->s.proxyAuth == 1) {
      if (int32_t e = _tejHttpSetProxyAuthInfo(r); e < 0) return failed(e);
    }
    if (int32_t e = _tejHttpSetAuthInfo(r); e < 0) return failed(e);
    if (int32_t e = _tejHttpReferRedirectCache(r); e < 0) return failed(e);
    c = _tejHttpGetCurrentConnectionFromRequest(r);
    if (!_tejHttpIsConnectionLeased(c, r)) {
      if (int32_t e = _tejHttpLeaseConnection(c, r, nb(), r->s.connectTimeoutUs); e != 0) return failed(e);
    }
    if (r->s.cookies == 1) _tejHttpAddCookieHeader(r);  // a request goes on without its cookies
    if (int32_t e = _tejTryBuildHeader(r); e < 0) return failed(e);
    c->reused = 0;
    if (c->state != kConnIdle) {
      if (c->sock >= 0) _tejHttpCloseConnection(c);  // left over from an attempt that did not finish
      r->state = kReqResolve;
      return kGoOn;
    }
    if (!_tejHttpCheckConnectionAlive(c)) {
      _tejHttpCloseConnection(c);
      r->state = kReqResolve;
      return kGoOn;
    }
    return reuse(c);
  }

  // The kept-alive connection still open serves this request.
  Step reuse(Connection* c) OXA_REQUIRES(r->lock) {
    if (int32_t e = _tejHttpSetSockopt(c->sock, &r->s); e != 0 || (e = applyDeadline(r, c)) != 0) {
      _tejHttpCloseConnection(c);
      return failed(e);
    }
    if (nb()) {
      if (int32_t e = _tejHttpEpollRebindNet(r, nullptr, kWatchSocket, TEJ_NET_EPOLLOUT); e != 0) return failed(e);
    }
    c->reused = 1;
    r->state = kReqSendHeader;
    return kGoOn;
  }

  Step doResolve(Connection* c) OXA_REQUIRES(r->lock) {
    int32_t e = _tejHttpTryResolveHostname(r);
    if (e == TEJ_HTTP_ERROR_WOULD_BLOCK) return endCall(e);
    stepWithProxyRule = true;
    // An abort during the lookup ends it with the resolver's own code (or refuses its
    // start): the caller is told of the abort, as from every other step.
    if (e != 0) return closeAndFail(c, e);
    const bool proxy = c->s.proxyMode == kProxyOn && c->s.proxyHost;
    c->addr.sin_port = tejNetHtons(proxy ? c->s.proxyPort : c->port);
    e = _tejHttpCreateSock(c);
    if (e < 0) return failed(e);
    if (e = _tejHttpSetSockopt(c->sock, &r->s); e != 0 || (e = applyDeadline(r, c)) != 0) return closeAndFail(c, e);
    if (abortFlagged(r)) return failed(TEJ_HTTP_ERROR_ABORTED);
    r->state = kReqConnect;
    return kGoOn;
  }

  Step doConnect(Connection* c) OXA_REQUIRES(r->lock) {
    if (int32_t e = _tejHttpStartIcmConnectRequest(r); e != 0) return failed(e);
    const int32_t e = _tejHttpTryConnect(r);
    if (e == TEJ_HTTP_ERROR_WOULD_BLOCK) return endCall(e);
    if (e != 0) {
      stepWithProxyRule = true;
      return closeAndFail(c, e);
    }
    if (c->scheme == kSchemeHttps && c->s.proxyMode == kProxyOn) {
      _tejHttpFreeReqHeader(r);  // the CONNECT request goes first; the real one is built again after it
      r->state = kReqTunnelSend;
    } else {
      r->state = c->scheme == kSchemeHttps ? kReqTlsPrepare : kReqSendHeader;
    }
    return kGoOn;
  }

  // The CONNECT exchange of an HTTPS request through a proxy: on with the TLS handshake,
  // or from the start with proxy credentials.
  Step doTunnel(Connection* c) OXA_REQUIRES(r->lock) {
    const int32_t e = _tejHttpSslProxyConnect(r);
    if (e == TEJ_HTTP_ERROR_WOULD_BLOCK) return endCall(e);
    if (e == TEJ_HTTP_ERROR_TUNNEL) return tunnelRefused(c);
    if (e != 0) {
      stepWithProxyRule = true;
      return closeAndFail(c, e);
    }
    if (int32_t b = _tejTryBuildHeader(r); b < 0) return failed(b);
    r->state = kReqTlsPrepare;
    return kGoOn;
  }

  // A 407 is answered with proxy credentials when they can be had; any other refusal
  // (and a 407 that draws none) ends the request: no handshake over a refused tunnel.
  // The answer's body is never read: the refused tunnel's connection is not used again,
  // so the retry does not wait for it (nor would block on it).
  Step tunnelRefused(Connection* c) OXA_REQUIRES(r->lock) {
    r->respLengthKnown = 1;
    r->respLength = 0;
    r->chunked = 0;
    r->contentEncoded = 0;
    if (r->status == 407 && _tejHttpNeedRetryTransWithAuthInfo(r) == 1) {
      _tejHttpFreeReqHeader(r);
      r->state = kReqCreated;
      return kGoOn;
    }
    return closeAndFail(c, TEJ_HTTP_ERROR_TUNNEL);
  }

  Step doTlsPrepare(Connection* c) OXA_REQUIRES(r->lock) {
    if (int32_t e = _tejHttpSslConnectPrepare(r, c->sock); e < 0) return failed(e);
    r->state = kReqTls;
    return kGoOn;
  }

  Step doTls(Connection* c) OXA_REQUIRES(r->lock) {
    const int32_t e = _tejHttpSslConnect(r, nb());
    if (e == TEJ_HTTP_ERROR_WOULD_BLOCK) {
      // Wait for the direction the handshake waits for: a writable socket would
      // wake the caller at once, again and again, while the server's flight is
      // still on its way.
      if (r->s.epollHandle) {
        const uint32_t waitFor = tejssl::wouldBlockOnWrite(c->tlsId) ? TEJ_NET_EPOLLOUT : TEJ_NET_EPOLLIN;
        _tejHttpEpollRebindNet(r, nullptr, kWatchSocket, waitFor);
      }
      return endCall(e);
    }
    if (e != 0) return closeAndFail(c, e);
    if (nb() && r->s.epollHandle) {
      if (int32_t b = _tejHttpEpollRebindNet(r, nullptr, kWatchSocket, TEJ_NET_EPOLLOUT); b != 0) return failed(b);
    }
    r->state = kReqSendHeader;
    return kGoOn;
  }

  Step doSendHeader(Connection* c) OXA_REQUIRES(r->lock) {
    setConnState(c, kConnInUse);
    const bool push = r->contentLength == 0 || !carriesBody(r->method);
    const int32_t e = sendRest(c, r->reqHeader, static_cast<uint32_t>(r->reqHeaderSize - 1), &r->reqHeaderSent, push);
    if (e != 0) return goOnIfRestarted(e);
    if (carriesBody(r->method)) {
      r->state = r->s.chunked == 1 ? kReqChunkHeader : r->contentLength != 0 ? kReqTakeBody : kReqSent;
    } else {
      r->state = kReqSent;
    }
    return kGoOn;
  }

  // The call's data becomes the body part to send.
  Step doTakeBody() OXA_REQUIRES(r->lock) {
    if (!carriesBody(r->method)) return failed(TEJ_HTTP_ERROR_BAD_METHOD);
    // A call without data leaves the stage open for the next call that brings some.
    if (!data || size == 0) return endCall(TEJ_HTTP_ERROR_INVALID);
    r->part = static_cast<const uint8_t*>(data);
    r->partLen = size;
    r->partSent = 0;
    r->state = kReqSendBody;
    return kGoOn;
  }

  Step doSendBody(Connection* c) OXA_REQUIRES(r->lock) {
    if (!r->part || r->partLen == 0) return endCall(TEJ_HTTP_ERROR_INVALID);
    const bool chunked = r->s.chunked != 0;
    if (!chunked) {
      const uint64_t left = r->contentLength - static_cast<uint64_t>(r->bodySent);
      if (left <= 0xffffffffu && r->partLen > left) r->partLen = static_cast<uint32_t>(left);
    }
    const bool push = !chunked && static_cast<uint64_t>(r->bodySent) + r->partLen == r->contentLength;
    const int32_t e = sendRest(c, r->part, r->partLen, &r->partSent, push);
    if (e != 0) return goOnIfRestarted(e);
    r->bodySent += r->partLen;
    if (chunked && r->s.chunked == 1) {
      r->state = kReqChunkCrlfSetup;
    } else if (!chunked && static_cast<uint64_t>(r->bodySent) >= r->contentLength) {
      r->state = kReqSent;
    } else {
      r->state = kReqTakeBody;
      return endCall(0);
    }
    return kGoOn;
  }

  Step doChunkHeader(Connection* c) OXA_REQUIRES(r->lock) {
    if (!r->chunkHeader) {
      if (int32_t e = _tejHttpBuildChunkHeader(r, size); e < 0) return failed(e);
      r->contentLength = size;
    }
    const int32_t e = sendRest(c, r->chunkHeader, r->chunkHeaderLen, &r->chunkHeaderSent, false);
    if (e != 0) return goOnIfRestarted(e);
    _tejHttpFreeChunkHeader(r);
    r->state = size == 0 ? kReqChunkCrlfSetup : kReqTakeBody;
    return kGoOn;
  }

  Step doChunkCrlfSetup() OXA_REQUIRES(r->lock) {
    r->part = reinterpret_cast<const uint8_t*>("\r\n");
    r->partLen = 2;
    r->partSent = 0;
    r->state = kReqChunkCrlf;
    return kGoOn;
  }

  Step doChunkCrlf(Connection* c) OXA_REQUIRES(r->lock) {
    const int32_t e = sendRest(c, r->part, r->partLen, &r->partSent, true);
    if (e != 0) return goOnIfRestarted(e);
    if (size != 0) {
      r->state = kReqChunkHeader;
      return endCall(0);
    }
    r->state = kReqSent;
    return kGoOn;
  }

  Step doSent() OXA_REQUIRES(r->lock) {
    if (nb()) {
      if (int32_t e = _tejHttpEpollRebindNet(r, nullptr, kWatchSocket, TEJ_NET_EPOLLIN); e != 0) return failed(e);
    }
    r->state = kReqRecvHeader;
    return kGoOn;
  }

  Step doRecvHeader(Connection* c) OXA_REQUIRES(r->lock) {
    const int32_t n = _tejHttpRecvResponseHeader(r);
    if (n == TEJ_HTTP_ERROR_WOULD_BLOCK) return endCall(n);
    if (n <= 0) {
      // Nothing at all came back: on a stale kept-alive connection, start again.
      const bool nothing = r->recvIndex == 0 && n != TEJ_HTTP_ERROR_HEADER_TOO_LARGE;
      if (nothing && canResend(c) && !abortFlagged(r)) {
        return goOnIfRestarted(resend());
      }
      return closeAndFail(c, n == 0 ? TEJ_HTTP_ERROR_BAD_RESPONSE : n);
    }
    r->chunkState = static_cast<int32_t>(ChunkState::kLineStart);
    r->chunkLeft = 0;
    r->skipState = 0;
    r->state = kReqHeaderIn;
    return kGoOn;
  }

  // Sent again with credentials, on to a redirect target, finished without a body, or
  // the body is for the caller to read.
  Step doHeaderIn() OXA_REQUIRES(r->lock) {
    const int32_t a = _tejHttpNeedRetryTransWithAuthInfo(r);
    if (a == TEJ_HTTP_ERROR_AUTH) {
      r->state = kReqBody;
      return endCall(a);
    }
    if (a == TEJ_HTTP_ERROR_WOULD_BLOCK) return endCall(a);
    if (a < 0) return failed(a);
    if (a == 1) {
      _tejHttpFreeReqHeader(r);
      r->state = kReqCreated;
      return kGoOn;
    }
    const int32_t d = _tejHttpNeedRetryTransWithRedirectConn(r);
    if (d < 0) return failed(d);
    if (d == 1) {
      r->state = kReqRedirect;
      return kGoOn;
    }
    // Responses that carry no body by definition finish here, as do HEAD and a zero length.
    const bool noBody = r->method == TEJ_HTTP_METHOD_HEAD || (r->respLengthKnown && r->respLength == 0) ||
                        r->status == kStatusNoContent || r->status == kStatusNotModified;
    if (noBody) return finishWithoutBody();
    r->state = kReqBody;
    return endCall(0);
  }

  Step finishWithoutBody() OXA_REQUIRES(r->lock) {
    if (r->status == kStatusNoContent || r->status == kStatusNotModified) {
      r->respLengthKnown = 1;
      r->respLength = 0;
      r->chunked = 0;
    }
    const int32_t e = _tejHttpFinishRequestTransaction(r, false, true);
    if (e >= 0 || e == TEJ_HTTP_ERROR_WOULD_BLOCK) return endCall(e);
    return failed(e);
  }

  Step doRedirect() OXA_REQUIRES(r->lock) {
    const int32_t e = _tejHttpPrepareRedirect(r);
    if (e == TEJ_HTTP_ERROR_WOULD_BLOCK) return endCall(e);
    if (e < 0) return failed(e);
    _tejHttpFreeReqHeader(r);
    r->state = kReqCreated;
    return kGoOn;
  }
};

}  // namespace

int32_t _tejHttpSendRequest(int32_t id, const void* data, uint32_t size) {
  Request* r = _tejHttpGetRequest(id);
  if (!r) return TEJ_HTTP_ERROR_BAD_ID;
  r->lock.lock();
  r->callData = static_cast<const uint8_t*>(data);
  r->callSize = size;
  r->bodySentBeforeCall = r->bodySent;
  // The overall time runs from the first send and covers every later call of the request.
  if (r->deadlineUs == 0 && r->s.totalTimeoutUs != 0) r->deadlineUs = _tejHttpGetSystemTimeWide() + r->s.totalTimeoutUs;
  Engine e{r, data, size};
  e.r->lock.assertHeld();  // e.r is r
  const int32_t rc = e.run();
  r->lock.unlock();
  _tejHttpDecrementReqRefOnCtx(r);
  return rc;
}

int32_t _tejHttpRequestHasResponseHeader(const Request* r) {
  if (r->state == kReqFailed) return r->lastError;
  if (r->state < kReqHeaderIn) return TEJ_HTTP_ERROR_BEFORE_RESPONSE;
  return 0;
}

int32_t _tejHttpGetLastErrnoFromReq(int32_t id, int32_t* errNum) {
  Request* r = _tejHttpGetRequest(id);
  if (!r) return TEJ_HTTP_ERROR_BAD_ID;
  r->lock.lock();
  *errNum = r->lastError;
  r->lock.unlock();
  _tejHttpDecrementReqRefOnCtx(r);
  return 0;
}

bool deadlinePassed(Request* r) {
  if (r->deadlineUs == 0 || _tejHttpGetSystemTimeWide() < r->deadlineUs) return false;
  std::printf("[LibHttp] request 0x%08x ran past its overall time-out of %llu us\n", static_cast<unsigned>(r->h.id),
              static_cast<unsigned long long>(r->s.totalTimeoutUs));
  return true;
}

int32_t belowSpeedFloor(Request* r, uint64_t bytes, uint64_t waitedUs) {
  const uint64_t timeUs = r->s.lowSpeedTimeUs;
  const uint64_t rate = r->s.lowSpeedBytes;
  if (timeUs == 0) return 0;
  // The bytes the floor asks for in its time: rate x time, without overflow.
  constexpr uint64_t kUsPerSecond = 1000000;
  const uint64_t seconds = timeUs / kUsPerSecond;
  const uint64_t need = rate != 0 && seconds > UINT64_MAX / rate / 2
                            ? UINT64_MAX
                            : seconds * rate + (timeUs % kUsPerSecond) * rate / kUsPerSecond;
  r->floorWaitedUs += waitedUs;
  r->floorBytes += bytes;
  if (r->floorBytes >= need) {
    r->floorWaitedUs = 0;
    r->floorBytes = 0;
    return 0;
  }
  if (r->floorWaitedUs < timeUs) return 0;
  std::printf("[LibHttp] request 0x%08x below %llu bytes/s: %llu bytes in %llu us of waiting\n",
              static_cast<unsigned>(r->h.id), static_cast<unsigned long long>(rate),
              static_cast<unsigned long long>(r->floorBytes), static_cast<unsigned long long>(r->floorWaitedUs));
  return TEJ_HTTP_ERROR_TIMEOUT;
}

int32_t applyDeadline(Request* r, Connection* c) {
  const uint64_t deadline = r->deadlineUs;
  const int32_t e = tejNetSetsockopt(c->sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_DEADLINE, &deadline, sizeof deadline);
  return e < 0 ? e : 0;
}

int32_t _tejHttpFinishRequestTransactionEx(Request* r, Finish how) {
  const bool complete = (r->respLengthKnown && !r->contentEncoded &&
                         static_cast<uint64_t>(r->bodyReceived) >= r->respLength) ||
                        (r->contentEncoded && r->zFinished);
  if (complete || how.close || how.finished) {
    r->chunked = 0;
    r->state = how.failed ? kReqFailed : kReqDone;
  }
  if (r->state != kReqDone && r->state != kReqFailed) return 0;
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  if (!_tejHttpIsConnectionLeased(c, r)) return 0;
  const bool nb = r->s.nonBlocking != 0 && r->s.epollHandle;
  const bool closeIt = !c->s.keepAlive || r->connClose || how.close || how.failed;
  if (c->state == kConnInUse) {
    setConnState(c, kConnIdle);
    if (nb && c == r->base && !closeIt) {
      c->s.epollHandle = r->s.epollHandle;
      if (int32_t e = _tejHttpEpollRebindNet(r, c, kWatchPooledSocket, TEJ_NET_EPOLLIN); e != 0) {
        _tejHttpCloseConnection(c);
        _tejHttpReleaseConnection(c);
        return e;
      }
    }
  }
  if (closeIt) {
    if (nb && c->sock >= 0) _tejHttpEpollUnbindNet(r, kWatchSocket);
    _tejHttpCloseConnection(c);
  }
  return _tejHttpReleaseConnection(c);
}

int32_t _tejHttpFinishRequestTransaction(Request* r, bool close, bool finished) {
  return _tejHttpFinishRequestTransactionEx(r, {.close = close, .finished = finished});
}

int32_t _tejHttpPrepareResend(Request* r, Resend what) {
  if (what.skipBody) {
    if (int32_t e = _tejHttpSkipResponseBody(r); e < 0) return e;
  }
  r->state = kReqCreated;
  _tejHttpReinitHeaderState(r);
  r->bodySent = 0;
  r->bodyReceived = 0;
  r->partSent = 0;
  r->chunkState = static_cast<int32_t>(ChunkState::kLineStart);
  r->skipState = 0;
  const int32_t ctx = ctxOfId(r->h.id);
  if (what.dropProxyAuth) deleteAllHeaders(ctx, &r->s.headers, "Proxy-Authorization");
  if (what.dropAuth) deleteAllHeaders(ctx, &r->s.headers, "Authorization");
  deleteAllHeaders(ctx, &r->s.headers, "Cookie");
  return 0;
}

int32_t _tejHttpSkipResponseBody(Request* r) {
  if (r->method == TEJ_HTTP_METHOD_HEAD) return _tejHttpFinishRequestTransaction(r, false, true);
  char scratch[128];
  for (;;) {
    int32_t n = 0;
    bool done = false;
    if (r->respLengthKnown) {
      const uint64_t left = r->respLength - static_cast<uint64_t>(r->bodyReceived);
      if (left == 0) return _tejHttpFinishRequestTransaction(r, false, true);
      n = _tejHttpByteArrayRecv(r, scratch, left < sizeof scratch ? left : sizeof scratch, 0);
    } else if (r->chunked) {
      n = _tejHttpChunkDecodeRecv(r, scratch, sizeof scratch, 0, &done, nullptr);
      if (done) return _tejHttpFinishRequestTransaction(r, false, true);
    } else {
      n = _tejHttpByteArrayRecv(r, scratch, sizeof scratch, 0);
    }
    if (n < 0) return n;
    if (n == 0) return _tejHttpFinishRequestTransaction(r, true, false);
    r->bodyReceived += n;
  }
}

}  // namespace oxa::http
