// Response bodies (by length, chunked or to the close, with gzip and deflate inflated),
// abort from another thread, request deletion and freeing, and the epoll wait.
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace oxa::http {
namespace {

voidpf alloc4Z(voidpf opaque, uInt items, uInt size) {
  const auto ctx = static_cast<int32_t>(reinterpret_cast<intptr_t>(opaque));
  const size_t bytes = static_cast<size_t>(items) * size;
  return _tejHttpCtxMalloc(ctx, bytes);
}

void free4Z(voidpf opaque, voidpf p) { _tejHttpCtxFree(static_cast<int32_t>(reinterpret_cast<intptr_t>(opaque)), p); }

// Reads body bytes into buf. A failure after some bytes arrived is kept in *pending and
// the bytes are handed out first.
int32_t readBlock(Request* r, uint8_t* buf, size_t size, int32_t* closed, int32_t* last, int32_t* pending)
    OXA_REQUIRES(r->lock) {
  *closed = 0;
  *last = 0;
  *pending = 0;
  if (size == 0) return 0;
  size_t total = 0;
  for (;;) {
    size_t want = size - total;
    if (r->respLengthKnown) {
      const uint64_t left = r->respLength - static_cast<uint64_t>(r->bodyReceived);
      if (left == 0) break;
      if (left < want) want = static_cast<size_t>(left);
    }
    int32_t n = 0;
    if (r->chunked) {
      bool done = false;
      n = _tejHttpChunkDecodeRecv(r, buf + total, want, 0, &done, nullptr);
      if (done) *last = 1;
      if (n == 0 && !done) *closed = 1;
    } else {
      n = _tejHttpByteArrayRecv(r, buf + total, want, 0);
      if (n == 0) *closed = 1;
    }
    if (n < 0) {
      if (total == 0) return n;
      if (n != TEJ_HTTP_ERROR_WOULD_BLOCK) *pending = n;
      return static_cast<int32_t>(total);
    }
    r->bodyReceived += n;
    total += static_cast<size_t>(n);
    if (*closed || total == size || *last) break;
  }
  // A body that stops before its announced length is cut short, not complete.
  if (*closed && r->respLengthKnown && static_cast<uint64_t>(r->bodyReceived) < r->respLength) {
    std::printf("[LibHttp] body ended after %lld of %llu bytes\n", static_cast<long long>(r->bodyReceived),
                static_cast<unsigned long long>(r->respLength));
    *pending = TEJ_HTTP_ERROR_BAD_RESPONSE;
  }
  return static_cast<int32_t>(total);
}

int32_t inflateError(int z) {
  if (z == Z_MEM_ERROR) return TEJ_HTTP_ERROR_NO_MEMORY;
  if (z == Z_STREAM_ERROR) return TEJ_HTTP_ERROR_INFLATE;
  return TEJ_HTTP_ERROR_BAD_RESPONSE;
}

int32_t readInflated(Request* r, uint8_t* buf, size_t size) OXA_REQUIRES(r->lock) {
  const int32_t ctx = ctxOfId(r->h.id);
  if (r->zFinished) {
    endInflate(r);
    const bool leftover = r->respLengthKnown && static_cast<uint64_t>(r->bodyReceived) < r->respLength;
    const bool close = r->zClosed || leftover || (r->chunked && !r->zLast);
    const int32_t e = _tejHttpFinishRequestTransaction(r, close, r->zLast != 0);
    return e < 0 ? e : 0;
  }
  if (!r->zs) {
    r->zs = static_cast<z_stream*>(ctxCalloc(ctx, sizeof(z_stream)));
    if (!r->zs) return TEJ_HTTP_ERROR_NO_MEMORY;
    r->zs->zalloc = alloc4Z;
    r->zs->zfree = free4Z;
    r->zs->opaque = reinterpret_cast<voidpf>(static_cast<intptr_t>(ctx));
    r->zOut = 0;
    if (inflateInit2_(r->zs, 47, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
      _tejHttpCtxFree(ctx, r->zs);
      r->zs = nullptr;
      return TEJ_HTTP_ERROR_INFLATE;
    }
  }
  size_t out = 0;
  while (out < size && !r->zFinished) {
    z_stream* zs = r->zs;
    if (zs->avail_in == 0 && !r->zEof) {
      r->zClosed = r->zLast = 0;
      if (!r->zin) {
        r->zinSize = r->s.recvBlockSize;
        r->zin = static_cast<uint8_t*>(_tejHttpCtxMalloc(ctx, static_cast<size_t>(r->zinSize)));
        if (!r->zin) return TEJ_HTTP_ERROR_NO_MEMORY;
      }
      int32_t pending = 0;
      const int32_t n = readBlock(r, r->zin, static_cast<size_t>(r->zinSize), &r->zClosed, &r->zLast, &pending);
      if (n < 0) {
        if (n == TEJ_HTTP_ERROR_WOULD_BLOCK && out > 0) return static_cast<int32_t>(out);
        return n;
      }
      if (pending != 0) r->zError = pending;
      const bool lengthDone = r->respLengthKnown && static_cast<uint64_t>(r->bodyReceived) >= r->respLength;
      if (n == 0 || r->zClosed || r->zLast || lengthDone || pending != 0) r->zEof = 1;
      zs->next_in = r->zin;
      zs->avail_in = static_cast<uInt>(n);
    }
    zs->next_out = buf + out;
    zs->avail_out = static_cast<uInt>(size - out);
    const int z = inflate(zs, Z_SYNC_FLUSH);
    const size_t produced = size - out - zs->avail_out;
    out += produced;
    r->zOut += produced;
    if (z == Z_STREAM_END) {
      r->zFinished = 1;
    } else if (z == Z_OK || z == Z_BUF_ERROR) {
      if (r->zEof && zs->avail_in == 0 && produced == 0) {
        // The compressed stream stopped before its end: the body is cut short.
        const int32_t e = r->zError ? r->zError : TEJ_HTTP_ERROR_BAD_RESPONSE;
        std::printf("[LibHttp] compressed body ended before its stream end\n");
        if (out > 0) {
          r->zError = e;
          return static_cast<int32_t>(out);
        }
        endInflate(r);
        return e;
      }
    } else {
      endInflate(r);
      return inflateError(z);
    }
  }
  if (r->zFinished) {
    endInflate(r);
    const bool leftover = r->respLengthKnown && static_cast<uint64_t>(r->bodyReceived) < r->respLength;
    const bool close = r->zClosed || leftover || (r->chunked && !r->zLast);
    const int32_t e = _tejHttpFinishRequestTransaction(r, close, false);
    if (e < 0) return e;
  }
  return static_cast<int32_t>(out);
}

// The caller's limit on the decoded body: at most one byte beyond it is asked for, so
// going past it is seen without decoding more.
size_t clipToBodyMax(const Request* r, size_t size) OXA_REQUIRES(r->lock) {
  const uint64_t max = r->s.bodyMax;
  if (max == 0) return size;
  const uint64_t room = max - (r->bodyDelivered < max ? r->bodyDelivered : max);
  return room < size ? static_cast<size_t>(room + 1) : size;
}

int32_t bodyTooLarge(const Request* r) OXA_REQUIRES(r->lock) {
  std::printf("[LibHttp] request 0x%08x: response body above the limit of %llu bytes\n",
              static_cast<unsigned>(r->h.id), static_cast<unsigned long long>(r->s.bodyMax));
  return TEJ_HTTP_ERROR_BODY_TOO_LARGE;
}

}  // namespace

void endInflate(Request* r) {
  const int32_t ctx = ctxOfId(r->h.id);
  if (r->zs) {
    inflateEnd(r->zs);
    _tejHttpCtxFree(ctx, r->zs);
    r->zs = nullptr;
  }
  _tejHttpCtxFree(ctx, r->zin);
  r->zin = nullptr;
}

int32_t _tejHttpReadData(int32_t id, void* buf, size_t size) {
  Request* r = _tejHttpGetRequest(id);
  if (!r) return TEJ_HTTP_ERROR_BAD_ID;
  r->lock.lock();
  int32_t rc = 0;
  const bool aborted = abortFlagged(r);
  if (r->state < kReqBody) {
    rc = TEJ_HTTP_ERROR_BEFORE_RESPONSE;
  } else if (r->state == kReqFailed || r->state == kReqFailed2) {
    rc = r->lastError;
  } else if (r->method == TEJ_HTTP_METHOD_HEAD) {
    rc = TEJ_HTTP_ERROR_HEAD_BODY;
  } else if (r->state == kReqDone) {
    rc = 0;
  } else if (aborted) {
    rc = TEJ_HTTP_ERROR_ABORTED;
  } else if (deadlinePassed(r)) {
    rc = TEJ_HTTP_ERROR_TIMEOUT;
  } else if (r->s.bodyMax != 0 && !r->contentEncoded && r->respLengthKnown && r->respLength > r->s.bodyMax) {
    rc = bodyTooLarge(r);
  } else if (!r->contentEncoded) {
    int32_t closed = 0, last = 0, pending = 0;
    size = clipToBodyMax(r, size);
    rc = readBlock(r, static_cast<uint8_t*>(buf), size, &closed, &last, &pending);
    if (rc >= 0 && pending != 0) {
      // Bytes that did arrive are handed out; the failure stays for the next read, an
      // abort's as the abort.
      _tejHttpFinishRequestTransactionEx(r, kFinishFailed);
      r->lastError = abortFlagged(r) ? TEJ_HTTP_ERROR_ABORTED : pending;
      if (rc == 0) rc = r->lastError;
    } else if (rc >= 0) {
      const int32_t e = _tejHttpFinishRequestTransaction(r, closed != 0, last != 0);
      if (e < 0) rc = e;
    }
  } else {
    if (r->zError && !r->zs) {
      rc = r->zError;
    } else {
      rc = readInflated(r, static_cast<uint8_t*>(buf), clipToBodyMax(r, size));
      if (rc > 0 && r->zError) {
        endInflate(r);
        _tejHttpFinishRequestTransactionEx(r, kFinishFailed);
        r->lastError = r->zError;
      }
    }
  }
  if (rc > 0) {
    r->bodyDelivered += static_cast<uint64_t>(rc);
    if (r->s.bodyMax != 0 && r->bodyDelivered > r->s.bodyMax) {
      rc = bodyTooLarge(r);
      // A body whose last byte was the one too many has finished already: it fails all the same.
      if (r->state == kReqDone) {
        r->state = kReqFailed;
        r->lastError = rc;
      }
    }
  }
  const bool readFailed = rc < 0 && rc != TEJ_HTTP_ERROR_WOULD_BLOCK && rc != TEJ_HTTP_ERROR_HEAD_BODY &&
                          rc != TEJ_HTTP_ERROR_BEFORE_RESPONSE;
  if (readFailed) {
    if (abortFlagged(r)) rc = TEJ_HTTP_ERROR_ABORTED;  // the aborted socket's own code says less
    // A failed read ends the transaction: the connection is closed and its lease released.
    if (r->state == kReqBody || _tejHttpIsConnectionLeased(_tejHttpGetCurrentConnectionFromRequest(r), r)) {
      endInflate(r);
      _tejHttpFinishRequestTransactionEx(r, kFinishFailed);
    }
    if (r->state == kReqFailed) r->lastError = rc;
  }
  r->lock.unlock();
  _tejHttpDecrementReqRefOnCtx(r);
  return rc;
}

namespace {

// Sets the request's abort flag and ends what a call of it in flight waits on: the name
// lookup, the connection's socket, or (after the global lock, wakeLeaseWaiters) the wait
// for the lease. With heldOnly nothing of a connection the request does not hold is
// touched. From any thread, without the request's lock (a call in flight holds it): what
// it reads and changes is under the global lock. The ICM socket stays -1 (no ICM connect
// is made), so the request's state is not read.
int32_t abortInFlight(Request* r, bool force, bool heldOnly) OXA_NO_THREAD_SAFETY_ANALYSIS {
  int32_t rc = 0;
  bool already = false;
  {
    // The current connection, its state, its socket and its lease holder are all changed
    // under the global lock, so the abort reads them, and acts, under it.
    GlobalGuard g;
    Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
    already = r->abort == 1;
    r->abort = 1;
    const int32_t connState = c->state;
    // A connection this request no longer holds may serve another request: it is only
    // aborted when forced.
    const bool held = c->leaseHolder == r->h.id;
    if (already || (heldOnly && !held)) {
      // nothing more to do
    } else if (r->icmSock != -1 && r->state <= kReqPrepare) {
      rc = _tejHttpAbortIcmConnectRequest(r);
    } else if (connState == kConnResolving) {
      rc = _tejHttpAbortResolveHostname(r);
      if (rc < 0) _tejHttpAbortConnection(c);
    } else if (force || (connState != kConnNone && held)) {
      _tejHttpAbortConnection(c);
    }
  }
  // A send waiting for the lease waits on its base connection (a redirect connection is the
  // request's own).
  if (!already) wakeLeaseWaiters(r->base);
  return rc;
}

}  // namespace

int32_t _tejHttpAbortWaitRequest(TejHttpEpoll* eh) { return _tejHttpEpollAbort(eh); }

int32_t _tejHttpAbortRequest(int32_t id, bool force) {
  Request* r = _tejHttpGetRequest(id);
  if (!r) return TEJ_HTTP_ERROR_BAD_ID;
  const int32_t rc = abortInFlight(r, force, false);
  _tejHttpDecrementReqRefOnCtx(r);
  return rc < 0 ? rc : 0;
}

// The id is gone from the table first, so no new call finds it. A send or read of the
// request running on another thread holds the request's lock: it is aborted, and the
// teardown waits for it to return, so it never closes a connection under a running call.
int32_t _tejHttpDeleteRequest(int32_t id) {
  if (_tejHttpWhichId(id) != kKindRequest) return TEJ_HTTP_ERROR_BAD_ID;
  ObjHeader* o = _tejHttpDelAndGetObjectOnCtx(id);
  if (!o) return TEJ_HTTP_ERROR_BAD_ID;
  auto* r = reinterpret_cast<Request*>(o);
  abortInFlight(r, false, true);
  r->lock.lock();
  if (r->s.nonBlocking && r->s.epollHandle) {
    _tejHttpUnbindAllIdsFromReq(r);
    _tejHttpEpollDelId(r->s.epollHandle, r->h.id);
  }
  // A failed request that no longer holds its connection has nothing to tear down; it
  // must not wait for a lease another request holds.
  Connection* c = r->base;
  int32_t rc = 0;
  if ((r->state >= 1 && r->state <= kReqBody) || (r->state == kReqFailed && _tejHttpIsConnectionLeased(c, r))) {
    _tejHttpFinIcmConnectRequest(r);
    // No call of the request runs now: a lease it holds is taken over as it is.
    if (!_tejHttpIsConnectionLeased(c, r)) rc = _tejHttpLeaseConnection(c, nullptr, false, r->s.connectTimeoutUs);
    if (rc == 0) {
      _tejHttpAbortResolveHostname(r);
      _tejHttpFinResolveHostname(r);
      _tejHttpCloseConnection(c);
      _tejHttpReleaseConnection(c);
    }
    // Its redirect connections are the request's own: none is held by another request.
    for (Connection* d = r->redirects; rc == 0 && d; d = d->olderRedirect) {
      if (!_tejHttpIsConnectionLeased(d, r)) rc = _tejHttpLeaseConnection(d, nullptr, false, r->s.connectTimeoutUs);
      if (rc == 0) {
        _tejHttpCloseConnection(d);
        _tejHttpReleaseConnection(d);
      }
    }
  }
  r->lock.unlock();
  _tejHttpDecrementReqRefOnCtx(r);
  return rc;
}

// At the last reference: no other thread has the request.
void freeRequestMembers(Request* r) OXA_NO_THREAD_SAFETY_ANALYSIS {
  const int32_t ctx = ctxOfId(r->h.id);
  _tejHttpFreeTmplMember(ctx, &r->s);
  _tejHttpCtxFree(ctx, r->path);
  _tejHttpCtxFree(ctx, r->query);
  _tejHttpCtxFree(ctx, r->fragment);
  _tejHttpCtxFree(ctx, r->respBuf);
  _tejHttpCtxFree(ctx, r->url);
  _tejHttpCtxFree(ctx, r->respHeaderCopy);
  _tejHttpCtxFree(ctx, r->reqHeader);
  endInflate(r);
  _tejHttpCtxFree(ctx, r->methodName);
  _tejHttpCtxFree(ctx, r->chunkHeader);
  releaseAuth(r);
  _tejHttpCtxFree(ctx, r->redirectTarget);
  dropRedirectConnections(r);
  Connection* c = r->base;
  // Only a connection this request still holds is closed: an idle or busy connection
  // serves other requests.
  if (c && r->state != kReqDone && r->state != kReqFailed && _tejHttpIsConnectionLeased(c, r)) {
    _tejHttpCloseConnection(c);
    _tejHttpReleaseConnection(c);
  }
  if (c) _tejHttpDecrementConnRefOnCtx(c);
  r->base = nullptr;
  pthread_mutex_destroy(&r->lock.native);
}

int32_t _tejHttpWaitRequest(TejHttpEpoll* eh, TejHttpWaitEvent* list, int32_t number, int32_t timeoutUs) {
  if (!eh || !list || number < 1) return TEJ_HTTP_ERROR_INVALID;
  const uint64_t start = _tejHttpGetSystemTimeWide();
  int32_t remaining = timeoutUs;
  constexpr int kBatch = 16;
  for (;;) {
    TejNetEpollEvent ev[kBatch];
    const int32_t cnt = _tejHttpEpollWait(eh, ev, number < kBatch ? number : kBatch, remaining);
    if (cnt < 1) return cnt;
    if (timeoutUs > 0) {
      const uint64_t spent = _tejHttpGetSystemTimeWide() - start;
      remaining = spent >= static_cast<uint64_t>(timeoutUs) ? 0 : timeoutUs - static_cast<int32_t>(spent);
    }
    int32_t filled = 0;
    for (int i = 0; i < cnt && filled < number; ++i) {
      if (ev[i].events == 0) continue;
      const auto id = static_cast<int32_t>(static_cast<uint32_t>(ev[i].data));
      void* user = nullptr;
      if (_tejHttpEpollGetEventListnerById(eh, id, &user) != 0) {
        // An idle kept-alive connection: the server closed it or sent something unasked.
        Connection* c = _tejHttpWhichId(id) == kKindConnection ? _tejHttpGetConn(id) : nullptr;
        if (!c) continue;
        if (_tejHttpLeaseConnection(c, nullptr, true, 0) == 0) {
          bool drop = (ev[i].events & TEJ_NET_EPOLLERR) != 0;
          if (!drop && (ev[i].events & TEJ_NET_EPOLLIN) && c->sock >= 0) {
            int32_t err = 0;
            uint32_t len = sizeof err;
            uint8_t b = 0;
            drop = tejNetGetsockopt(c->sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_ERROR, &err, &len) < 0 || err != 0 ||
                   _tejHttpRawPeekRecv(c->sock, &b, 1) <= 0;
          }
          if (drop && c->state == kConnIdle) {
            tejNetEpollControl(eh->netEpoll, TEJ_NET_EPOLL_CTL_DEL, c->sock, nullptr);
            _tejHttpCloseConnection(c);
          }
          _tejHttpReleaseConnection(c);
        }
        _tejHttpDecrementConnRefOnCtx(c);
        continue;
      }
      Request* r = _tejHttpGetRequest(id);
      if (!r) continue;
      r->lock.lock();
      TejHttpWaitEvent& out = list[filled++];
      out.id = id;
      out.userData = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
      out.events = 0;
      uint32_t st = 0;
      const bool bodyAnnounced = r->chunked || (r->respLengthKnown && r->respLength > 0);
      if (r->state < kReqBody) st |= TEJ_HTTP_REQ_STATUS_BUSY;
      if (r->state == kReqBody || r->state == kReqDone) st |= TEJ_HTTP_REQ_STATUS_RESPONSE;
      if (bodyAnnounced && r->state <= kReqBody) st |= TEJ_HTTP_REQ_STATUS_BODY_TO_COME;
      if (r->state == kReqDone && bodyAnnounced) st |= TEJ_HTTP_REQ_STATUS_BODY_DONE;
      if (r->state == kReqFailed) st |= TEJ_HTTP_REQ_STATUS_FAILED;
      out.reqStatus = st;
      Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
      const uint32_t e = ev[i].events;
      if (e & TEJ_NET_EPOLLDESCID) {
        int32_t err = 0;
        if (c->resolverId >= 0 && tejNetResolverGetError(c->resolverId, &err) >= 0 && err == 0) {
          GlobalGuard g;
          c->resolverState = 3;
          out.events |= TEJ_HTTP_EV_RESOLVED;
        } else {
          r->lastError = err;
          GlobalGuard g;
          c->resolverState = 4;
          out.events |= TEJ_HTTP_EV_RESOLVE_ERROR;
        }
      } else {
        if (e & TEJ_NET_EPOLLOUT) {
          out.events |= TEJ_HTTP_EV_WRITE;
          if (c->state == kConnConnecting || c->state == kConnPending) setConnState(c, kConnConnected);
        }
        if (e & TEJ_NET_EPOLLIN) out.events |= TEJ_HTTP_EV_READ;
        // The set was aborted under the descriptor; reported, without claiming the
        // transaction finished.
        if (e & TEJ_NET_EPOLLHUP) out.events |= TEJ_HTTP_EV_FINISHED;
        if (e & TEJ_NET_EPOLLERR) {
          int32_t err = 0;
          uint32_t len = sizeof err;
          // A connect request's own socket answers while the request has not got further.
          const int32_t sock = r->state < kReqPrepare && r->icmSock != -1 ? r->icmSock : c->sock;
          if (sock >= 0 && tejNetGetsockopt(sock, TEJ_NET_SOL_SOCKET, TEJ_NET_SO_ERROR, &err, &len) >= 0 && err != 0) {
            r->lastError = TEJ_NET_ERROR_KERNEL_BASE + err;
          } else {
            r->lastError = TEJ_HTTP_ERROR_BAD_RESPONSE;
          }
          r->state = kReqFailed;
          out.events |= TEJ_HTTP_EV_ERROR;
        }
      }
      r->lock.unlock();
      _tejHttpDecrementReqRefOnCtx(r);
    }
    if (filled == 0 && (remaining > 0 || timeoutUs < 0)) continue;
    return filled;
  }
}

}  // namespace oxa::http
