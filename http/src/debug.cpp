// Debug entries: printed figures for manual diagnosis and the state of one connection or
// request. The library keeps no global object list, so the printed object counts are 0.
#include <cstdio>

#include "internal.h"

using namespace oxa::http;

void tejHttpDbgShowMemoryPoolStat() {
  // Asked for context 0, which never exists: the record stays empty.
  TejHttpMemoryPoolStats stats{};
  tejHttpGetMemoryPoolStats(0, &stats);
  std::printf(" current      max\n");
  std::printf("%8x %8x\n", stats.currentInuseSize, stats.maxInuseSize);
}

namespace oxa::http {

// The library-wide list of the objects of a kind that the debug entries walk: the library
// keeps no such list, so it holds no object.
int32_t _tejHttpGetObjectList(int kind, ObjHeader* const** list) {
  (void)kind;
  *list = nullptr;
  return 0;
}

// The object at an index of such a list: none.
ObjHeader* _tejHttpGetObject(ObjHeader* const* list, int32_t index) {
  (void)list;
  (void)index;
  return nullptr;
}

// Whether an object of the list is a connection that is still alive: never.
bool _tejHttpDbgIsValidConnection(const ObjHeader* o) {
  (void)o;
  return false;
}

}  // namespace oxa::http

void tejHttpDbgShowConnectionStat() {
  ObjHeader* const* list = nullptr;
  const int32_t n = _tejHttpGetObjectList(kKindConnection, &list);
  std::printf("num. of active connection = %d\n", n);
  for (int32_t i = 0; i < n; ++i) {
    ObjHeader* o = _tejHttpGetObject(list, i);
    if (_tejHttpDbgIsValidConnection(o)) _tejHttpDbgShowConnectionSockInfo(reinterpret_cast<Connection*>(o));
  }
}

void tejHttpDbgShowRequestStat() {
  ObjHeader* const* list = nullptr;
  std::printf("num. of current request = %d\n", _tejHttpGetObjectList(kKindRequest, &list));
}

void tejHttpDbgShowStat() {
  std::printf("**** libhttp debug information ****\n");
  std::printf("\nMEMORY POOL\n");
  tejHttpDbgShowMemoryPoolStat();
  std::printf("\nCONNECTION\n");
  tejHttpDbgShowConnectionStat();
  std::printf("\nREQUEST\n");
  tejHttpDbgShowRequestStat();
}

int32_t tejHttpDbgGetConnectionStat(int32_t connId, TejHttpDbgConnectionStat* stat) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!stat) return TEJ_HTTP_ERROR_INVALID;
  Connection* c = _tejHttpGetConn(connId);
  if (!c) return TEJ_HTTP_ERROR_BAD_ID;
  // Only an idle connection is probed, and only while no request can take it meanwhile.
  bool idleAlive = false;
  if (_tejHttpLeaseConnection(c, nullptr, true, 0) == 0) {
    idleAlive = connState(c) == kConnIdle && _tejHttpCheckConnectionAlive(c);
    _tejHttpReleaseConnection(c);
  }
  {
    GlobalGuard g;
    stat->isIdleAndAlive = idleAlive ? 1 : 0;
    stat->isAborted = c->aborted;
    stat->sock = c->sock;
    stat->resolverId = c->resolverId;
  }
  _tejHttpDecrementConnRefOnCtx(c);
  return 0;
}

int32_t tejHttpDbgGetRequestStat(int32_t reqId, TejHttpDbgRequestStat* stat) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!stat) return TEJ_HTTP_ERROR_INVALID;
  Request* r = _tejHttpGetRequest(reqId);
  if (!r) return TEJ_HTTP_ERROR_BAD_ID;
  r->lock.lock();
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  {
    GlobalGuard g;
    stat->sock = c->sock;
    stat->connectReqSock = r->icmSock;
    stat->resolverId = c->resolverId;
  }
  r->lock.unlock();
  _tejHttpDecrementReqRefOnCtx(r);
  return 0;
}

namespace oxa::http {

void _tejHttpDbgShowConnectionSockInfo(Connection* c) {
  int32_t sock = -1;
  if (c) {
    GlobalGuard g;  // the socket is given up under this lock
    sock = c->sock;
  }
  if (sock < 0) {
    std::printf("sock: invalid\n");
    return;
  }
  TejNetSocketStatus st{};
  if (const int32_t r = tejNetGetSockInfo(sock, &st, 1, 0); r < 0) {
    std::printf("tejNetGetSockInfo() failed. ret=%x\n", static_cast<unsigned>(r));
    return;
  }
  // The record carries the ports in host order.
  std::printf("sock: 0x%x localport: %hu remoteport: %hu\n", static_cast<unsigned>(sock), st.localPort, st.remotePort);
}

}  // namespace oxa::http

void tejHttpDbgEnableProfile(int32_t enable) { (void)enable; }

int32_t tejHttpDbgSetPrintf(void* printfFunc) {
  (void)printfFunc;
  return 0;
}
