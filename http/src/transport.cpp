// Byte transport of connections: sockets and their options, sending, the receive buffer
// with its peek mode, connect with time-out, the resumable name resolution, the system
// proxy settings, the library's epoll handles and the chunked-body decoder.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "host/hex.h"
#include "internal.h"
#include "net/dns.h"
#include "net/netctl.h"
#include "tls/ssl.h"

namespace oxa::http {
namespace {

// The TCP state of an established connection in a socket information record.
constexpr int32_t kTcpEstablished = 6;

// Installed by the process while request threads may already run.
std::atomic<TejHttpNetCtlInfoSource> gNetCtl{nullptr};

// Both spellings are needed because the value may come straight from a socket call or from the TLS
// layer, and the send and receive paths test either with the same code.
bool wouldBlock(int32_t e) { return e == TEJ_NET_ERROR_WOULDBLOCK || e == TEJ_HTTP_ERROR_WOULD_BLOCK; }

// Codes without an entry pass through unchanged. That includes 0, so resolverError answers 0 when
// the resolver recorded no error, and _tejHttpTryResolveHostname then falls back to the code of
// the call that failed.
int32_t mapResolverError(int32_t e) {
  switch (e) {
    case TEJ_NET_ERROR_BAD_ANSWER: return TEJ_HTTP_ERROR_RESOLVE_BAD_ANSWER;
    case TEJ_NET_ERROR_NO_SERVER: return TEJ_HTTP_ERROR_RESOLVE_NO_SERVER;
    case TEJ_NET_ERROR_NO_ANSWER: return TEJ_HTTP_ERROR_RESOLVE_NO_ANSWER;
    case TEJ_NET_ERROR_RESOLVER_E3: return TEJ_HTTP_ERROR_RESOLVE_E3;
    case TEJ_NET_ERROR_DNS_FORMERR: return TEJ_HTTP_ERROR_RESOLVE_FORMERR;
    case TEJ_NET_ERROR_DNS_SERVFAIL: return TEJ_HTTP_ERROR_RESOLVE_SERVFAIL;
    case TEJ_NET_ERROR_DNS_NXDOMAIN: return TEJ_HTTP_ERROR_RESOLVE_NXDOMAIN;
    case TEJ_NET_ERROR_DNS_NOTIMP: return TEJ_HTTP_ERROR_RESOLVE_NOTIMP;
    case TEJ_NET_ERROR_DNS_REFUSED: return TEJ_HTTP_ERROR_RESOLVE_REFUSED;
    case TEJ_NET_ERROR_DNS_NODATA: return TEJ_HTTP_ERROR_RESOLVE_NODATA;
    default: return e;
  }
}

// The error is stored in the resolver, so this has to run before tejNetResolverDestroy has
// succeeded on it.
int32_t resolverError(int32_t resolver) {
  int32_t err = 0;
  if (int32_t r = tejNetResolverGetError(resolver, &err); r < 0) return r;
  return mapResolverError(err);
}

// A positive result is folded to 0, so callers can treat any non-zero value as the error to
// return.
int32_t setInt(int32_t sock, int level, int option, int32_t v) {
  const int32_t r = tejNetSetsockopt(sock, level, option, &v, sizeof v);
  return r < 0 ? r : 0;
}

// epollControl calls this with handleLock held. The lock order is therefore handleLock, then
// listLock, and code holding listLock must not go on to take handleLock.
int32_t nodeIdListed(TejHttpEpoll* eh, int32_t id) {
  pthread_mutex_lock(&eh->listLock);
  bool found = false;
  for (EpollNode* n = eh->ids; n; n = n->next) found = found || n->id == id;
  pthread_mutex_unlock(&eh->listLock);
  return found ? 0 : TEJ_HTTP_ERROR_INVALID;
}

// Adds, changes or removes one watch. For kWatchPooledSocket the handle, descriptor and id come
// from conn; for the other kinds they come from the request and its current connection.
// _tejHttpEpollBindNet and _tejHttpEpollUnbindNet pass a null conn, so a pooled socket may only be
// given through _tejHttpEpollRebindNet.
int32_t epollControl(Request* r, Connection* conn, int kind, int op, uint32_t mask) OXA_REQUIRES(r->lock) {
  TejHttpEpoll* eh = kind == kWatchPooledSocket ? conn->s.epollHandle : r->s.epollHandle;
  if (!eh) return TEJ_HTTP_ERROR_INVALID;
  pthread_mutex_lock(&eh->handleLock);
  int32_t rc = 0;
  int32_t fd = -1;
  int32_t ident = 0;
  if (kind == kWatchPooledSocket) {
    fd = conn->sock;
    ident = conn->h.id;
  } else {
    // A request's watch is refused unless its id was put on the handle's list first, so
    // _tejHttpEpollAddId has to come before any bind.
    rc = nodeIdListed(eh, r->h.id);
    Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
    fd = kind == kWatchSocket     ? c->sock
         : kind == kWatchResolver ? c->resolverId
         : kind == kWatchIcmSocket ? r->icmSock
                                   : -1;
    ident = r->h.id;
    // An unknown kind has left fd at -1; this stops it from reaching the epoll call.
    if (kind < kWatchSocket || kind > kWatchIcmSocket) rc = TEJ_HTTP_ERROR_INVALID;
  }
  if (rc == 0) {
    TejNetEpollEvent ev{};
    ev.events = mask;
    ev.ident = static_cast<uint64_t>(static_cast<int64_t>(fd));
    // The waiter finds the owner of an event through this id. heldReads fills the same field in
    // the events it makes up, so both sorts of event can be read alike.
    ev.data = static_cast<uint32_t>(ident);
    rc = tejNetEpollControl(eh->netEpoll, op, fd, op == TEJ_NET_EPOLL_CTL_DEL ? nullptr : &ev);
    if (rc > 0) rc = 0;
  }
  pthread_mutex_unlock(&eh->handleLock);
  return rc;
}

// Rewrites a proxy given as a URI to its host name, in place, when that fits.
void _tejHttpConvertUriToHostnameOnCtx(int32_t ctx, char* text, size_t cap) {
  // The first parse only measures the pool, the second fills it. Any failure on the way leaves the
  // text as it was, so a name that cannot be parsed is used unchanged.
  size_t need = 0;
  if (tejHttpUriParse(nullptr, text, nullptr, &need, 0) != 0) return;
  void* pool = _tejHttpCtxMalloc(ctx, need);
  if (!pool) return;
  TejHttpUriElement e{};
  if (tejHttpUriParse(&e, text, pool, nullptr, need) == 0) {
    // The opaque mark keeps the builder from writing "//" before the host name.
    e.opaque = 1;
    size_t out = 0;
    if (tejHttpUriBuild(nullptr, &out, 0, &e, TEJ_HTTP_URI_BUILD_WITH_HOSTNAME) == 0 && out <= cap && out > 1) {
      char tmp[257];
      if (tejHttpUriBuild(tmp, nullptr, sizeof tmp, &e, TEJ_HTTP_URI_BUILD_WITH_HOSTNAME) == 0) {
        std::memcpy(text, tmp, out);
      }
    }
  }
  _tejHttpCtxFree(ctx, pool);
}

}  // namespace

void setConnState(Connection* c, int32_t state) {
  GlobalGuard g;
  c->state = state;
}

int32_t connState(Connection* c) {
  GlobalGuard g;
  return c->state;
}

// The socket number and the state change in one locked step, so an aborting thread sees either no
// socket or one that is open. On failure the connection is closed, which brings its state back to
// kConnNone.
int32_t _tejHttpCreateSock(Connection* c) {
  const int32_t s = tejNetSocket("TejLibHttp", TEJ_NET_AF_INET, TEJ_NET_SOCK_STREAM, 0);
  if (s < 0) {
    _tejHttpCloseConnection(c);
    return s;
  }
  GlobalGuard g;
  c->sock = s;
  c->state = kConnSocket;
  return s;
}

// Stops at the first option that fails; those set before it stay set. Priority and policy sit in a
// function of their own so that they can be applied again to an open socket without touching the
// time-outs.
int32_t _tejHttpSetSockopt(int32_t sock, const Settings* s) {
  if (int32_t r = setInt(sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_RCVTIMEO, s->recvTimeoutUs); r) return r;
  if (int32_t r = setInt(sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_SNDTIMEO, s->sendTimeoutUs); r) return r;
  if (int32_t r = setInt(sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_NBIO, s->nonBlocking); r) return r;
  if (int32_t r = setInt(sock, TEJ_NET_IPPROTO_TCP, TEJ_NET_TCP_NODELAY, s->tcpNoDelay); r) return r;
  return _tejHttpResetSockPriority(sock, s);
}

// A negative priority or policy leaves the socket's present value alone, while 0 is set like any
// other value.
int32_t _tejHttpResetSockPriority(int32_t sock, const Settings* s) {
  if (s->priority >= 0) {
    if (int32_t r = setInt(sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_PRIORITY, s->priority); r) return r;
  }
  if (s->policy >= 0) {
    if (int32_t r = setInt(sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_POLICY, s->policy); r) return r;
  }
  return 0;
}

// Decides whether a kept connection can carry another request. It has to be unaborted, have a
// socket, be established according to the network stack, and accept its blocking mode again;
// failing any of these counts as not alive.
bool _tejHttpCheckConnectionAlive(Connection* c) {
  {
    GlobalGuard g;
    if (c->aborted || c->sock < 0) return false;
  }
  TejNetSocketStatus st{};
  if (tejNetGetSockInfo(c->sock, &st, 1, 0) < 0 || st.state != kTcpEstablished) return false;
  return setInt(c->sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_NBIO, c->s.nonBlocking) == 0;
}

void _tejHttpAbortConnection(Connection* c) {
  // The socket number is read and aborted under the lock that closing takes to give it
  // up, so an abort never reaches a number that another connection has opened since.
  GlobalGuard g;
  // The mark is set even when no socket is open, so a connection aborted early is still turned
  // down by _tejHttpCheckConnectionAlive.
  c->aborted = 1;
  // The socket is only interrupted here. Its number stays in c->sock until _tejHttpCloseConnection
  // gives it up.
  if (c->sock >= 0) tejNetSocketAbort(c->sock, 3);
}

// Runs in three locked steps with the TLS and socket calls between them, outside the lock. Calling
// it on a closed connection does nothing, so error paths can call it without checking the state.
void _tejHttpCloseConnection(Connection* c) {
  {
    GlobalGuard g;
    // Nothing open, or another caller is closing it. An abort's mark stays: the socket
    // opened next is never reused as a kept-alive one.
    if (c->state == kConnNone || c->state == kConnClosing) return;
    // This state is the claim on the teardown: a second caller returns at the test above, so the
    // TLS session and the socket are released once.
    c->state = kConnClosing;
  }
  // The TLS session goes first: its close alert still uses the socket.
  if (c->tlsId != 0) _tejHttpSslClose(c);
  int32_t sock = -1;
  {
    GlobalGuard g;
    sock = c->sock;
    c->sock = -1;
  }
  if (sock >= 0) tejNetSocketClose(sock);
  // The old response is wiped, and equal positions mark the buffer as empty, so nothing of it can
  // be read as the start of the next response.
  if (c->rbuf) std::memset(c->rbuf, 0, static_cast<size_t>(c->rsize));
  c->rpos = c->rend = 0;
  // If this stayed set, byteArrayRecv would report the end of the stream at once on the next
  // socket.
  c->peerClosed = 0;
  // An abort from another thread reads the state under the global lock.
  GlobalGuard g;
  c->state = kConnNone;
}

// Sends once and returns what the layer below took, which may be less than len; going on with the
// rest is up to the caller. The flags apply to a plain socket only, as the TLS path does not
// receive them.
int32_t _tejHttpSend(Connection* c, const void* data, size_t len, int flags, bool nonBlocking, bool push) {
  int32_t saved = 0;
  // For a push, TCP_NODELAY is switched on around the send so that the data is not held back to be
  // joined with later data. The earlier value is read first and put back afterwards, also when the
  // send failed.
  if (push) {
    uint32_t l = sizeof saved;
    if (int32_t r = tejNetGetsockopt(c->sock, TEJ_NET_IPPROTO_TCP, TEJ_NET_TCP_NODELAY, &saved, &l); r < 0) return r;
    if (int32_t r = setInt(c->sock, TEJ_NET_IPPROTO_TCP, TEJ_NET_TCP_NODELAY, 1); r) return r;
  }
  int32_t n = c->tlsId != 0 ? _tejHttpSslSend(c, data, len) : tejNetSend(c->sock, data, len, flags);
  if (push) {
    if (int32_t r = setInt(c->sock, TEJ_NET_IPPROTO_TCP, TEJ_NET_TCP_NODELAY, saved); r) n = r;
  }
  // The same code has two meanings. On a non-blocking request it asks the caller to try again; on
  // a blocking one it means that the socket's send time-out ran out.
  if (n < 0 && wouldBlock(n)) n = nonBlocking ? TEJ_HTTP_ERROR_WOULD_BLOCK : TEJ_HTTP_ERROR_TIMEOUT;
  return n;
}

// Shared core of reading and peeking. Unread bytes lie in c->rbuf from rpos up to rend, and the
// socket is asked only when that range is empty. The loop goes on until count bytes are delivered,
// the peer closes, or a read fails or would block, so a short count does not by itself mean an
// error.
int32_t byteArrayRecv(Request* r, void* dst, size_t count, int flags, bool peek) {
  if (!r) return TEJ_HTTP_ERROR_INVALID;
  // A failure sticks to the request: once a read has failed, later calls give the same error
  // without touching the socket.
  if (r->state == kReqFailed) return r->lastError;
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  if (!c) return TEJ_HTTP_ERROR_INVALID;
  // Peeked bytes must all stay in the connection buffer for the next read, so more than its size
  // cannot be peeked.
  if (peek && count > static_cast<size_t>(c->rsize)) return TEJ_HTTP_ERROR_SIZE;
  if (count == 0) return 0;
  auto* out = static_cast<uint8_t*>(dst);
  size_t got = 0;
  int32_t result = 0;
  while (got < count) {
    if (c->peerClosed) break;
    if (c->rpos == c->rend) {
      // On a closed connection there is nothing to wait for. The error is reported only if this
      // call has delivered nothing; otherwise the bytes so far are returned.
      if (c->state == kConnNone || c->state == kConnClosing) {
        result = TEJ_HTTP_ERROR_NO_DATA;
        break;
      }
      int32_t n = 0;
      const size_t want = count - got;
      // With an rsize of 4096 and an empty buffer, a read of 10000 bytes goes straight to the
      // caller. If 7000 arrive, the remaining 3000 are below rsize and go through the buffer.
      const bool direct = !peek && want >= static_cast<size_t>(c->rsize);
      const bool floored = r->s.lowSpeedTimeUs != 0;
      // The clock is read only when the request has a speed limit, which spares ordinary reads the
      // call.
      const uint64_t waitFrom = floored ? _tejHttpGetSystemTimeWide() : 0;
      if (direct) {
        // Large reads skip the connection buffer: the bytes go straight to the caller.
        n = c->tlsId != 0 ? _tejHttpSslRecv(c, out + got, want) : tejNetRecv(c->sock, out + got, want, flags);
      } else if (peek) {
        // A peek needs its bytes in one run from the start of the buffer, so those already taken
        // are put back at the front and new ones are read in behind them. Peeking 10 with 4
        // buffered copies 4 back and reads 8 more, say: rpos is 4 and rend 12, the copy moves rpos
        // to 10, and the rewind at the end brings it to 0.
        std::memcpy(c->rbuf, out, got);
        const size_t room = static_cast<size_t>(c->rsize) - got;
        n = c->tlsId != 0 ? _tejHttpSslRecv(c, c->rbuf + got, room) : tejNetRecv(c->sock, c->rbuf + got, room, flags);
      } else {
        const auto room = static_cast<size_t>(c->rsize);
        n = c->tlsId != 0 ? _tejHttpSslRecv(c, c->rbuf, room) : tejNetRecv(c->sock, c->rbuf, room, flags);
      }
      if (n == 0) {
        c->peerClosed = 1;
        if (peek) c->rpos = c->rend = static_cast<int32_t>(got);
        break;
      }
      if (n < 0) {
        if (peek) c->rpos = c->rend = static_cast<int32_t>(got);  // the delivered bytes stay buffered
        if (wouldBlock(n) && r->s.nonBlocking) {
          // This return skips the rewind after the loop, so it is done here. With rend at got, the
          // peeked bytes are there to be read again.
          if (peek) c->rpos = 0;
          return got ? static_cast<int32_t>(got) : TEJ_HTTP_ERROR_WOULD_BLOCK;
        }
        if (wouldBlock(n)) {
          n = TEJ_HTTP_ERROR_TIMEOUT;
          deadlinePassed(r);  // says so when the request's overall time ended the wait
        }
        r->state = kReqFailed;
        r->lastError = n;
        // Bytes already placed in the caller's buffer are handed out; the next call
        // reports the failure.
        return got && !peek ? static_cast<int32_t>(got) : n;
      }
      if (floored) {
        // The time passed in covers this one receive only, not what the caller does between reads.
        // A non-zero answer fails the request at once, and the error takes precedence over bytes
        // already collected.
        if (const int32_t e = belowSpeedFloor(r, static_cast<uint64_t>(n), _tejHttpGetSystemTimeWide() - waitFrom)) {
          if (peek) c->rpos = c->rend = static_cast<int32_t>(got);
          r->state = kReqFailed;
          r->lastError = e;
          return e;
        }
      }
      if (direct) {
        // Direct bytes never enter the buffer, so rpos and rend stay equal and the next pass asks
        // the socket again.
        got += static_cast<size_t>(n);
        continue;
      }
      // For a peek the new bytes start behind the ones put back at the front; for a plain read
      // they start at 0.
      c->rpos = peek ? static_cast<int32_t>(got) : 0;
      c->rend = c->rpos + n;
    }
    const size_t take = std::min(count - got, static_cast<size_t>(c->rend - c->rpos));
    std::memcpy(out + got, c->rbuf + c->rpos, take);
    c->rpos += static_cast<int32_t>(take);
    got += take;
  }
  // The copy moved rpos forward as for a plain read. Taking the count back off makes the bytes
  // unread again.
  if (peek) c->rpos -= static_cast<int32_t>(got);
  if (result != 0 && got == 0) return result;
  return static_cast<int32_t>(got);
}

int32_t _tejHttpByteArrayRecv(Request* r, void* dst, size_t count, int flags) {
  return byteArrayRecv(r, dst, count, flags, false);
}

int32_t _tejHttpByteArrayPeekRecv(Request* r, void* dst, size_t count, int flags) {
  return byteArrayRecv(r, dst, count, flags, true);
}

// Looks at the bare socket without waiting. Bytes already in the connection buffer do not show
// here, on a TLS connection the data is still encrypted, and the result is the socket library's
// own code.
int32_t _tejHttpRawPeekRecv(int32_t sock, void* buf, size_t len) {
  return tejNetRecv(sock, buf, len, TEJ_NET_MSG_PEEK | TEJ_NET_MSG_DONTWAIT);
}

// The socket's send time-out also limits a blocking connect, so it is borrowed for that. The order
// is this call, _tejHttpConnectWithTimeout, then _tejHttpConnectWithTimeoutFinish, all on the same
// socket.
int32_t _tejHttpConnectWithTimeoutPrepare(Connection* c, int32_t timeoutUs) {
  uint32_t len = sizeof c->savedSendTimeout;
  const int32_t r = tejNetGetsockopt(c->sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_SNDTIMEO, &c->savedSendTimeout, &len);
  if (r < 0) return r;
  return setInt(c->sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_SNDTIMEO, timeoutUs);
}

int32_t _tejHttpConnectWithTimeout(Connection* c) {
  // 16 is the length of the IPv4 address record, the same value that name resolution puts in
  // sin_len.
  const int32_t r = tejNetConnect(c->sock, reinterpret_cast<const TejNetSockaddr*>(&c->addr), 16);
  if (r >= 0) return 0;
  switch (r) {
    case TEJ_NET_ERROR_WOULDBLOCK:
    case TEJ_NET_ERROR_TIMEDOUT: return TEJ_HTTP_ERROR_TIMEOUT;
    // A non-blocking connect is finished by calling again: these two codes mean it is still under
    // way, and TEJ_NET_ERROR_ISCONN from a later call means it is up, which counts as success.
    case TEJ_NET_ERROR_INPROGRESS:
    case TEJ_NET_ERROR_ALREADY: return TEJ_HTTP_ERROR_WOULD_BLOCK;
    case TEJ_NET_ERROR_ISCONN: return 0;
    default: return r;
  }
}

// Without this the connect time-out would go on limiting later sends. It is needed after a failed
// connect too if the socket is used again.
int32_t _tejHttpConnectWithTimeoutFinish(Connection* c) {
  return setInt(c->sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_SNDTIMEO, c->savedSendTimeout);
}

// Resumable through c->resolverState: 0 nothing started, 1 resolver created, 2 lookup started, 3
// answer in c->addr, 4 failed with the error in r->lastError. A blocking call runs through to the
// end; a non-blocking one returns TEJ_HTTP_ERROR_WOULD_BLOCK in state 2 and is called again. The
// caller must hold the request lock, which is released during the lookup.
int32_t _tejHttpTryResolveHostname(Request* r) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  // With a proxy the connection goes to the proxy, so its name is looked up instead of the
  // server's.
  const char* name = (c->s.proxyMode == kProxyOn && c->s.proxyHost) ? c->s.proxyHost : c->host;
  const bool nb = r->s.nonBlocking != 0;
  int32_t state = 0;
  {
    GlobalGuard g;
    state = c->resolverState;
  }
  int32_t last = 0;
  if (state == 0) {
    std::memset(&c->addr, 0, sizeof c->addr);
    // A numeric address is complete at once: no resolver is created and the state stays 0.
    if (tejNetInetPtonEx(TEJ_NET_AF_INET, name, &c->addr.sin_addr) == 1) {
      c->addr.sin_len = 16;
      c->addr.sin_family = TEJ_NET_AF_INET;
      return 0;
    }
    // A resolver left from an earlier attempt is destroyed first, since its id would be
    // overwritten below and could no longer be released.
    if (c->resolverId >= 0) {
      if (int32_t e = _tejHttpFinResolveHostname(r); e != 0) return e;
    }
    const int32_t pool = _tejHttpCtxGetLibnetMemId(ctxOfId(r->h.id));
    // Only values from -0xFFFF to -1 are treated as errors here; an id further below zero is
    // passed on as a pool.
    if (pool < 0 && pool > -0x10000) return pool;
    const int32_t id = tejNetResolverCreate("TejLibHttp", pool, 0);
    if (id < 0) return id;
    {
      GlobalGuard g;  // an aborting thread reads the resolver under this lock
      c->resolverId = id;
    }
    std::memset(&c->addr, 0, sizeof c->addr);
    // The watch is added before the lookup starts, so an answer that comes quickly is not missed.
    if (nb) {
      if (int32_t e = _tejHttpEpollBindNet(r, kWatchResolver, TEJ_NET_EPOLLIN); e != 0) {
        _tejHttpFinResolveHostname(r);
        return e;
      }
    }
    bool aborted = false;
    {
      // The abort flag is tested and the resolving state published in one locked step. An abort is
      // therefore either noticed here or finds the connection already resolving.
      GlobalGuard g;
      aborted = r->abort != 0;
      if (!aborted) {
        c->state = kConnResolving;
        c->resolverState = state = 1;
      }
    }
    if (aborted) {
      r->state = kReqFailed;
      _tejHttpFinResolveHostname(r);
      return TEJ_HTTP_ERROR_ABORTED;
    }
  }
  if (state == 1) {
    {
      // The state moves to 2 before the request lock is released, so a thread that enters
      // meanwhile does not start a second lookup.
      GlobalGuard g;
      c->resolverState = state = 2;
    }
    // The request lock is let go for the blocking lookup so another thread can abort it.
    r->lock.unlock();
    const int32_t rc = tejNetResolverStartNtoa(c->resolverId, name, &c->addr.sin_addr, c->s.resolveTimeoutUs,
                                               c->s.resolveRetries, nb ? TEJ_NET_RESOLVER_NONBLOCK : 0);
    r->lock.lock();
    if (rc < 0) {
      // The error is fetched before the resolver that holds it is destroyed. If none was recorded,
      // the call's own code is used.
      int32_t e = resolverError(c->resolverId);
      if (e == 0) e = rc;
      {
        GlobalGuard g;
        c->resolverState = 0;
      }
      _tejHttpFinResolveHostname(r);
      return e;
    }
  }
  if (state == 2) {
    // A blocking lookup has its answer by now and goes straight on to state 3. A non-blocking one
    // has only been started.
    if (nb) return TEJ_HTTP_ERROR_WOULD_BLOCK;
    state = 3;
  }
  if (state == 3) {
    // The start of the lookup cleared the record and the resolver wrote only the address, so
    // length and family are filled in here. The port is not set by this function.
    c->addr.sin_len = 16;
    c->addr.sin_family = TEJ_NET_AF_INET;
    return _tejHttpFinResolveHostname(r);
  }
  if (state == 4) {
    _tejHttpFinResolveHostname(r);
    return r->lastError;
  }
  _tejHttpFinResolveHostname(r);
  return last;
}

// Calling it without a resolver does nothing and gives 0, so the error paths can use it freely. A
// busy resolver keeps its id and the caller gets TEJ_HTTP_ERROR_WOULD_BLOCK, so the call can be
// repeated.
int32_t _tejHttpFinResolveHostname(Request* r) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  if (c->resolverId < 0) return 0;
  // The watch is removed while the id is still valid, because epollControl takes the descriptor
  // from c->resolverId.
  if (r->s.nonBlocking) _tejHttpEpollUnbindNet(r, kWatchResolver);
  // Destroyed and forgotten in one step under the lock an aborting thread reads it with.
  GlobalGuard g;
  const int32_t rc = tejNetResolverDestroy(c->resolverId);
  if (rc == TEJ_NET_ERROR_BUSY) return TEJ_HTTP_ERROR_WOULD_BLOCK;
  if (rc < 0) return resolverError(c->resolverId);
  c->resolverId = -1;
  c->resolverState = 0;
  return 0;
}

// Only interrupts the lookup; destroying the resolver is left to _tejHttpFinResolveHostname. No
// lock is taken here, so the caller must hold the global lock, under which the id changes.
int32_t _tejHttpAbortResolveHostname(Request* r) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  return c->resolverId >= 0 ? tejNetResolverAbort(c->resolverId, 1) : 0;
}

int32_t _tejHttpAbortDestroyResolver(Connection* c) {
  if (c->resolverId < 0) return 0;
  // TEJ_NET_ERROR_NOTBLK is accepted because it means no lookup was waiting, which is no obstacle
  // to destroying the resolver.
  if (int32_t r = tejNetResolverAbort(c->resolverId, 1); r < 0 && r != TEJ_NET_ERROR_NOTBLK) return r;
  const int32_t rc = tejNetResolverDestroy(c->resolverId);
  if (rc == TEJ_NET_ERROR_BUSY) return TEJ_HTTP_ERROR_WOULD_BLOCK;
  if (rc < 0) return resolverError(c->resolverId);
  c->resolverId = -1;
  c->resolverState = 0;
  return 0;
}

// Fills in the proxy settings from the installed source. Without a source, or with the system's
// proxy switched off, the mode becomes kProxyOff and an earlier host name is left in place.
int32_t _tejHttpGetProxyInfoFromSystem(Request* r, Settings* cs) {
  uint32_t use = TEJ_NET_CTL_PROXY_OFF;
  const TejHttpNetCtlInfoSource netCtl = gNetCtl.load();
  if (!netCtl) {
    cs->proxyMode = kProxyOff;
    return 0;
  }
  if (int32_t e = netCtl(TEJ_NET_CTL_INFO_HTTP_PROXY, &use); e < 0) return e;
  if (use != TEJ_NET_CTL_PROXY_ON) {
    cs->proxyMode = kProxyOff;
    return 0;
  }
  cs->proxyMode = kProxyOn;
  uint16_t port = 0;
  if (int32_t e = netCtl(TEJ_NET_CTL_INFO_PROXY_PORT, &port); e < 0) return e;
  cs->proxyPort = port;
  char text[257];
  // The source writes into a plain buffer, so it is cleared first and its last byte forced to
  // zero; the text is terminated even if all 256 characters are used.
  std::memset(text, 0, sizeof text);
  if (int32_t e = netCtl(TEJ_NET_CTL_INFO_PROXY_SERVER, text); e < 0) return e;
  text[256] = '\0';
  const int32_t ctx = ctxOfId(r->h.id);
  _tejHttpConvertUriToHostnameOnCtx(ctx, text, 256);
  GlobalGuard g;
  const size_t n = strnlen(text, 256);
  // An unchanged name keeps its string, so a pointer already taken from proxyHost stays valid.
  if (cs->proxyHost && std::strcmp(cs->proxyHost, text) == 0) return 0;
  // The copy is made before the old string is freed, so running out of memory leaves the previous
  // name usable.
  char* copy = ctxStrdup(ctx, text, n);
  if (!copy) return TEJ_HTTP_ERROR_NO_MEMORY;
  _tejHttpCtxFree(ctx, cs->proxyHost);
  cs->proxyHost = copy;
  return 0;
}

// Skips through the next '\n' and returns the line's length with its end: 2 for an empty "\r\n"
// line, 6 for "X: y\r\n". The count is kept in the request, so a call cut short by a read that
// would block goes on where it stopped. A skipState of 0 marks the start of a new line.
int32_t _tejHttpSkipLineWithCRLF(Request* r, int flags) {
  if (r->skipState == 0) {
    r->skipState = 1;
    r->skipCount = 0;
  }
  for (;;) {
    char b = 0;
    const int32_t n = _tejHttpByteArrayRecv(r, &b, 1, flags);
    // The stream ended inside a line. Its framing can no longer be followed, so the connection is
    // closed.
    if (n == 0) {
      _tejHttpCloseConnection(_tejHttpGetCurrentConnectionFromRequest(r));
      return TEJ_HTTP_ERROR_BAD_RESPONSE;
    }
    if (n < 0) return n;
    r->skipCount++;
    if (b == '\n') {
      r->skipState = 0;
      return r->skipCount;
    }
    r->skipState = b == '\r' ? 2 : 1;
  }
}

namespace {

// Chunk sizes stop below 2^31.
constexpr uint64_t kChunkSizeLimit = uint64_t{1} << 31;
// Digits a chunk-size line may carry (the line buffer holds them).
constexpr int32_t kChunkSizeDigitsMax = 10;

// One call of the chunked-body decoder: what it was asked for and what it delivered.
// Each state's step either moves the request's state on (and gives nothing) or ends the
// call with its result.
struct ChunkCall {
  // What must survive between calls, such as the decoder state, the bytes left in the chunk and
  // the digits of the size line, is kept in the request. This struct lives for one call.
  Request* r;
  Connection* c;
  uint8_t* out;
  size_t count;
  int flags;
  bool* done;
  uint32_t* chunkSize;  // with no destination: the size of the chunk at hand is asked for
  // Counts body bytes only; size lines, line ends and trailers are never included.
  size_t got = 0;

  ChunkState state() const OXA_REQUIRES(r->lock) { return static_cast<ChunkState>(r->chunkState); }
  void enter(ChunkState s) OXA_REQUIRES(r->lock) { r->chunkState = static_cast<int32_t>(s); }

  // Example: with 50 bytes delivered when the stream breaks, this call returns 50 and the next one
  // returns the error. Only then is the request's chunked mark cleared.
  int32_t fail(int32_t e) OXA_REQUIRES(r->lock) {
    if (got > 0) {
      // The bytes delivered in this call go out first; the next call reports the failure.
      r->chunkError = e;
      enter(ChunkState::kFailurePending);
      return static_cast<int32_t>(got);
    }
    r->chunked = 0;
    r->chunkLeft = 0;
    return e;
  }
  // A malformed body or an early end: the connection cannot be read on.
  int32_t refuse() OXA_REQUIRES(r->lock) {
    _tejHttpCloseConnection(c);
    return fail(TEJ_HTTP_ERROR_BAD_RESPONSE);
  }
  // A failed read: a read that would block gives the bytes so far, if any.
  int32_t stop(int32_t err) OXA_REQUIRES(r->lock) {
    if (err == TEJ_HTTP_ERROR_WOULD_BLOCK) return got ? static_cast<int32_t>(got) : err;
    return fail(err);
  }
};

using ChunkStep = std::optional<int32_t>;

// The digit count has to be reset, or the digits of the previous chunk's size would stand in front
// of the new ones.
ChunkStep chunkLineStart(ChunkCall& k) OXA_REQUIRES(k.r->lock) {
  k.r->chunkLineLen = 0;
  k.enter(ChunkState::kSizeDigits);
  return std::nullopt;
}

// The size line is complete: hexadecimal digits only; a sign, no digit or a value of
// 2^31 or more is refused.
ChunkStep chunkSizeLineDone(ChunkCall& k) OXA_REQUIRES(k.r->lock) {
  Request* r = k.r;
  r->lock.assertHeld();  // r is k.r
  // At most ten digits are collected, which is 40 bits, so the sum cannot overflow and the limit
  // can be tested once at the end. "1a" gives 1 * 16 + 10 = 26; "7fffffff" is the largest size
  // accepted.
  uint64_t v = 0;
  for (int32_t i = 0; i < r->chunkLineLen; ++i) {
    const int d = host::hexDigit(r->chunkLine[i]);
    if (d < 0) return k.refuse();
    v = v * 16 + static_cast<uint64_t>(d);
  }
  if (r->chunkLineLen == 0 || v >= kChunkSizeLimit) return k.refuse();
  r->chunkLeft = static_cast<uint32_t>(v);
  // A chunk of size 0 carries no data and leads to the trailer, whose empty line ends the body.
  k.enter(v == 0 ? ChunkState::kTrailer : ChunkState::kData);
  return std::nullopt;
}

// Takes one byte per step and stores it in the request, so a size line split over several calls is
// put together again. A character that is no hexadecimal digit is stored too and refused once the
// line is complete.
ChunkStep chunkSizeDigits(ChunkCall& k) OXA_REQUIRES(k.r->lock) {
  Request* r = k.r;
  r->lock.assertHeld();  // r is k.r
  char b = 0;
  const int32_t n = _tejHttpByteArrayRecv(r, &b, 1, k.flags);
  if (n == 0) return k.refuse();
  if (n < 0) return k.stop(n);
  if (b == '\r') {
    k.enter(ChunkState::kSizeLineFeed);
  } else if (b == '\n') {
    return chunkSizeLineDone(k);  // a bare line end
  } else if (b == ' ' || b == '\t' || b == ';') {
    k.enter(ChunkState::kSizeRest);
  } else {
    // Keeps writes inside chunkLine. Leading zeros count as digits, so a size padded to more than
    // ten characters is refused.
    if (r->chunkLineLen >= kChunkSizeDigitsMax) return k.refuse();
    r->chunkLine[r->chunkLineLen++] = b;
  }
  return std::nullopt;
}

// Drops whatever follows the size, such as a chunk extension. If the read would block, the state
// stays and the next call goes on skipping the same line.
ChunkStep chunkSizeRest(ChunkCall& k) OXA_REQUIRES(k.r->lock) {
  const int32_t n = _tejHttpSkipLineWithCRLF(k.r, k.flags);
  if (n < 0) return k.stop(n);
  return chunkSizeLineDone(k);
}

ChunkStep chunkSizeLineFeed(ChunkCall& k) OXA_REQUIRES(k.r->lock) {
  char b = 0;
  const int32_t n = _tejHttpByteArrayRecv(k.r, &b, 1, k.flags);
  if (n < 0) return k.stop(n);
  if (n == 0 || b != '\n') return k.refuse();
  return chunkSizeLineDone(k);
}

ChunkStep chunkData(ChunkCall& k) OXA_REQUIRES(k.r->lock) {
  Request* r = k.r;
  r->lock.assertHeld();  // r is k.r
  // Asking for the size changes no state: it can be repeated, and the data is still there for the
  // next call with a destination. After a partial read the answer is what remains of the chunk.
  if (!k.out && k.chunkSize) {
    *k.chunkSize = r->chunkLeft;
    return 0;
  }
  // Never reads past the chunk, so framing cannot end up in the caller's data. With 100 bytes
  // wanted and 30 left in the chunk, 30 are read and the loop goes on to the next chunk.
  const size_t want = std::min(k.count - k.got, static_cast<size_t>(r->chunkLeft));
  const int32_t n = _tejHttpByteArrayRecv(r, k.out + k.got, want, k.flags);
  // The peer closed although the chunk still owes bytes, so the body is incomplete.
  if (n == 0) return k.refuse();
  if (n < 0) return k.stop(n);
  k.got += static_cast<size_t>(n);
  r->chunkLeft -= static_cast<uint32_t>(n);
  if (r->chunkLeft == 0) k.enter(ChunkState::kDataLineEnd);
  return std::nullopt;
}

ChunkStep chunkDataLineEnd(ChunkCall& k) OXA_REQUIRES(k.r->lock) {
  const int32_t n = _tejHttpSkipLineWithCRLF(k.r, k.flags);
  if (n < 0) return k.stop(n);
  k.enter(ChunkState::kLineStart);
  return std::nullopt;
}

// Each call handles one trailer line. A longer one is dropped and the state kept, so the driving
// loop comes back for the next.
ChunkStep chunkTrailer(ChunkCall& k) OXA_REQUIRES(k.r->lock) {
  const int32_t n = _tejHttpSkipLineWithCRLF(k.r, k.flags);
  if (n < 0) return k.stop(n);
  if (n > 2) return std::nullopt;  // a trailer field; the empty line ends the body
  k.enter(ChunkState::kDone);
  if (k.done) *k.done = true;
  // This can be 0; the done flag is what tells the end of the body from other results.
  return static_cast<int32_t>(k.got);
}

// An empty result means that the state moved on and the loop should continue; a value ends the
// call.
ChunkStep chunkStep(ChunkCall& k) OXA_REQUIRES(k.r->lock) {
  switch (k.state()) {
    case ChunkState::kLineStart: return chunkLineStart(k);
    case ChunkState::kSizeDigits: return chunkSizeDigits(k);
    case ChunkState::kSizeRest: return chunkSizeRest(k);
    case ChunkState::kSizeLineFeed: return chunkSizeLineFeed(k);
    case ChunkState::kData: return chunkData(k);
    case ChunkState::kDataLineEnd: return chunkDataLineEnd(k);
    case ChunkState::kTrailer: return chunkTrailer(k);
    case ChunkState::kDone:
    case ChunkState::kFailurePending: break;
  }
  // Reached when the caller reads again after the end of the body. A pending failure is dealt with
  // in _tejHttpChunkDecodeRecv before any step runs.
  return TEJ_HTTP_ERROR_NO_DATA;
}

}  // namespace

int32_t _tejHttpChunkDecodeRecv(Request* r, void* dst, size_t count, int flags, bool* done, uint32_t* chunkSize) {
  if (r->state < kReqHeaderIn) return TEJ_HTTP_ERROR_NO_DATA;
  if (done) *done = false;
  // A count of 0 returns before a pending failure is looked at, so that failure is not used up.
  // Asking for the chunk size therefore needs a non-zero count as well.
  if (count == 0) return 0;
  ChunkCall k{r, _tejHttpGetCurrentConnectionFromRequest(r), static_cast<uint8_t*>(dst), count, flags, done, chunkSize};
  k.r->lock.assertHeld();  // k.r is r
  if (k.state() == ChunkState::kFailurePending) {
    // With got at 0, fail() now returns the stored error instead of putting it off again, and
    // clears the chunked mark.
    k.enter(ChunkState::kLineStart);
    return k.fail(r->chunkError);
  }
  // The call returns once its count is delivered: the line end after a chunk's data
  // (and what follows it) is read by the next call, so a read never waits for framing
  // the server sends only with its next chunk.
  while (k.got < count) {
    if (const ChunkStep result = chunkStep(k)) return *result;
  }
  return static_cast<int32_t>(k.got);
}

int32_t _tejHttpEpollBindNet(Request* r, int kind, uint32_t mask) {
  return epollControl(r, nullptr, kind, TEJ_NET_EPOLL_CTL_ADD, mask);
}

int32_t _tejHttpEpollUnbindNet(Request* r, int kind) {
  return epollControl(r, nullptr, kind, TEJ_NET_EPOLL_CTL_DEL, 0);
}

// c matters only for kWatchPooledSocket; the other kinds use the request's current connection
// whatever is passed.
int32_t _tejHttpEpollRebindNet(Request* r, Connection* c, int kind, uint32_t mask) {
  return epollControl(r, c, kind, TEJ_NET_EPOLL_CTL_MOD, mask);
}

int32_t _tejHttpStartIcmConnectRequest(Request*) { return 0; }

int32_t _tejHttpFinIcmConnectRequest(Request* r) {
  const int32_t sock = r->icmSock;
  if (sock == -1) return 0;
  // The watch goes first, because epollControl reads the descriptor from r->icmSock, which is
  // cleared next. Clearing it before the close keeps an abort from reaching a number already given
  // up.
  if (r->s.nonBlocking) _tejHttpEpollUnbindNet(r, kWatchIcmSocket);
  {
    GlobalGuard g;  // an aborting thread reads the slot under this lock
    r->icmSock = -1;
  }
  const int32_t rc = tejNetSocketClose(sock);
  return rc < 0 ? rc : 0;
}

// Interrupts the socket but leaves it in its slot; _tejHttpFinIcmConnectRequest does the closing.
int32_t _tejHttpAbortIcmConnectRequest(Request* r) {
  if (r->icmSock == -1) return 0;
  const int32_t rc = tejNetSocketAbort(r->icmSock, 3);
  return rc < 0 ? rc : 0;
}

// Blocking requests and those without an epoll handle have no watches, so they succeed at once.
// Only the result for the socket is returned; one for the resolver is not reported.
int32_t _tejHttpUnbindAllIdsFromReq(Request* r) {
  if (!r->s.nonBlocking || !r->s.epollHandle) return 0;
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  int32_t rc = 0;
  if (c->sock >= 0) rc = _tejHttpEpollUnbindNet(r, kWatchSocket);
  if (c->resolverId >= 0) _tejHttpEpollUnbindNet(r, kWatchResolver);
  return rc;
}

int32_t _tejHttpCreateEpoll(int32_t ctx, TejHttpEpoll** out) {
  if (!out) return TEJ_HTTP_ERROR_INVALID;
  auto* eh = static_cast<TejHttpEpoll*>(ctxCalloc(ctx, sizeof(TejHttpEpoll)));
  if (!eh) return TEJ_HTTP_ERROR_NO_MEMORY;
  eh->ctx = ctx;
  int32_t rc = initRecursive(&eh->listLock);
  if (rc == 0) {
    rc = initRecursive(&eh->handleLock);
    // The common failure path below frees only the memory, so each step that fails has to destroy
    // the mutexes made before it.
    if (rc != 0) pthread_mutex_destroy(&eh->listLock);
  }
  if (rc == 0) {
    eh->netEpoll = tejNetEpollCreate("TejLibHttp", 0);
    if (eh->netEpoll < 0) {
      rc = eh->netEpoll;
      pthread_mutex_destroy(&eh->listLock);
      pthread_mutex_destroy(&eh->handleLock);
    }
  }
  if (rc != 0) {
    _tejHttpCtxFree(ctx, eh);
    return rc;
  }
  *out = eh;
  return 0;
}

int32_t _tejHttpDestroyEpoll(int32_t ctx, TejHttpEpoll* eh) {
  if (!eh) return TEJ_HTTP_ERROR_INVALID;
  pthread_mutex_lock(&eh->listLock);
  while (EpollNode* n = eh->ids) {
    eh->ids = n->next;
    // Each node was allocated from the context of its own id, so it goes back there and not to the
    // handle's context.
    _tejHttpCtxFree(ctxOfId(n->id), n);
  }
  pthread_mutex_unlock(&eh->listLock);
  pthread_mutex_destroy(&eh->listLock);
  pthread_mutex_destroy(&eh->handleLock);
  const int32_t rc = tejNetEpollDestroy(eh->netEpoll);
  if (rc < 0) return rc;
  _tejHttpCtxFree(ctx, eh);
  return 0;
}

// Adds an id with its listener, or replaces the listener of an id already listed, so an id appears
// once. The node is allocated before the list is locked and freed again if it turns out not to be
// needed.
int32_t _tejHttpEpollAddId(TejHttpEpoll* eh, int32_t id, void* listener) {
  if (!eh) return TEJ_HTTP_ERROR_INVALID;
  auto* node = static_cast<EpollNode*>(ctxCalloc(ctxOfId(id), sizeof(EpollNode)));
  if (!node) return TEJ_HTTP_ERROR_NO_MEMORY;
  node->id = id;
  node->listener = listener;
  pthread_mutex_lock(&eh->listLock);
  // p points at the link itself rather than at a node, so appending to an empty list needs no
  // special case.
  EpollNode** p = &eh->ids;
  for (; *p; p = &(*p)->next) {
    if ((*p)->id == id) {
      (*p)->listener = listener;
      pthread_mutex_unlock(&eh->listLock);
      _tejHttpCtxFree(ctxOfId(id), node);
      return 0;
    }
  }
  *p = node;
  pthread_mutex_unlock(&eh->listLock);
  return 0;
}

// An id that is not listed is no error, so removal can be repeated.
int32_t _tejHttpEpollDelId(TejHttpEpoll* eh, int32_t id) {
  if (!eh) return TEJ_HTTP_ERROR_INVALID;
  pthread_mutex_lock(&eh->listLock);
  for (EpollNode** p = &eh->ids; *p; p = &(*p)->next) {
    if ((*p)->id == id) {
      EpollNode* n = *p;
      *p = n->next;
      _tejHttpCtxFree(ctxOfId(id), n);
      break;
    }
  }
  pthread_mutex_unlock(&eh->listLock);
  return 0;
}

// When the id is not listed, *listener is left untouched, so callers have to check the result
// first.
int32_t _tejHttpEpollGetEventListnerById(TejHttpEpoll* eh, int32_t id, void** listener) {
  if (!eh) return TEJ_HTTP_ERROR_INVALID;
  pthread_mutex_lock(&eh->listLock);
  int32_t rc = TEJ_HTTP_ERROR_INVALID;
  for (EpollNode* n = eh->ids; n; n = n->next) {
    if (n->id == id) {
      *listener = n->listener;
      rc = 0;
      break;
    }
  }
  pthread_mutex_unlock(&eh->listLock);
  return rc;
}

namespace {

// True when the request's TLS connection holds bytes it already decrypted: the socket
// does not show them, so a wait on it alone would not end.
bool tlsHoldsBytes(int32_t id) {
  if (_tejHttpWhichId(id) != kKindRequest) return false;
  Request* r = _tejHttpGetRequest(id);
  if (!r) return false;
  int32_t tls = 0;
  // The request lock is taken before the global one, the same order as in name resolution. Both
  // are released before the TLS layer is asked; only the copied session id is needed for that.
  r->lock.lock();
  {
    GlobalGuard g;
    Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
    tls = c ? c->tlsId : 0;
  }
  r->lock.unlock();
  // Gives back the reference that looking up the request took. Without it the request would stay
  // referenced after each wait.
  _tejHttpDecrementReqRefOnCtx(r);
  return tls != 0 && tejSslPending(tls) == 1;
}

// Fills ev (max entries) with a read event for each request of the set whose TLS
// connection holds decrypted bytes; returns their count.
int32_t heldReads(TejHttpEpoll* eh, TejNetEpollEvent* ev, int max) {
  constexpr int kMost = 16;
  int32_t held = 0;
  // The ids are taken a few at a time: the requests are looked at outside the list's lock.
  for (int from = 0;; from += kMost) {
    int32_t ids[kMost];
    int n = 0;
    int pos = 0;
    pthread_mutex_lock(&eh->listLock);
    // Each round walks from the head and skips what earlier rounds took. With 20 ids the first
    // round takes 16 and the second 4, and a short round ends the search; with exactly 16 a
    // second, empty round does.
    for (EpollNode* node = eh->ids; node && n < kMost; node = node->next, ++pos) {
      if (pos >= from) ids[n++] = node->id;
    }
    pthread_mutex_unlock(&eh->listLock);
    for (int i = 0; i < n && held < max; ++i) {
      if (!tlsHoldsBytes(ids[i])) continue;
      ev[held] = TejNetEpollEvent{};
      ev[held].events = TEJ_NET_EPOLLIN;
      ev[held].data = static_cast<uint32_t>(ids[i]);
      ++held;
    }
    if (n < kMost || held == max) return held;
  }
}

}  // namespace

// Requests with bytes already decrypted are reported first and without waiting; sockets that are
// ready as well show up in a later wait. handleLock is released before the wait, otherwise
// _tejHttpEpollAbort could not get in to end it.
int32_t _tejHttpEpollWait(TejHttpEpoll* eh, TejNetEpollEvent* ev, int max, int32_t timeoutUs) {
  pthread_mutex_lock(&eh->handleLock);
  const bool aborted = eh->aborted != 0;
  const int32_t id = eh->netEpoll;
  pthread_mutex_unlock(&eh->handleLock);
  if (aborted) return TEJ_HTTP_ERROR_ABORTED;
  if (const int32_t held = heldReads(eh, ev, max); held > 0) return held;
  return tejNetEpollWait(id, ev, max, timeoutUs);
}

// The mark is lasting: later waits on this handle return TEJ_HTTP_ERROR_ABORTED at once, and a
// second abort does nothing and gives 0.
int32_t _tejHttpEpollAbort(TejHttpEpoll* eh) {
  if (!eh) return TEJ_HTTP_ERROR_INVALID;
  pthread_mutex_lock(&eh->handleLock);
  int32_t rc = 0;
  if (!eh->aborted) {
    rc = tejNetEpollAbort(eh->netEpoll, 1);
    eh->aborted = 1;
  }
  pthread_mutex_unlock(&eh->handleLock);
  return rc < 0 ? rc : 0;
}

}  // namespace oxa::http

// Storing null takes the source away again, after which _tejHttpGetProxyInfoFromSystem reports the
// proxy as off.
void tejHttpSetNetCtlInfoSource(TejHttpNetCtlInfoSource source) { oxa::http::gNetCtl.store(source); }
