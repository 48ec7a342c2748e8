// Library state, the context table, each context's memory space, object ids, reference
// counting with deferred deletion, and the check every public entry makes.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/clock.h"
#include "host/threads.h"
#include "internal.h"
#include "kiv/memory/heap_allocator.h"
#include "platform/platform_errors.h"

namespace oxa::http {
namespace {

constexpr size_t kStackReserve = 16336;

struct ListHead {
  ObjHeader* head;
  int32_t counter;
  int32_t live;
};

struct Slot {
  int32_t id;
  int32_t netPool;
  int32_t sslCtx;
  kiv::memory::HeapAllocator* heap;
  uint32_t memSize;
  bool inUse;
  // Initialised once with the table and never destroyed, so a thread that raced a
  // termination can still take it and find the slot no longer in use.
  pthread_mutex_t lock;
  ListHead lists[3];
  int32_t creating;  // creations running outside the context lock
  CtxStores stores;
};

pthread_mutex_t gLock;
bool gInitialised = false;
bool gTableReady = false;
int gLastTaken = kMaxContexts - 1;
Slot gSlots[kMaxContexts];

void resetLists(Slot& s) {
  for (int k = 0; k < 3; ++k) {
    s.lists[k].head = nullptr;
    s.lists[k].counter = (k + 1) << 28;
    s.lists[k].live = 0;
  }
}

Slot* slotOf(int32_t ctx) {
  if (ctx < 1 || ctx > kMaxContexts) return nullptr;
  Slot* s = &gSlots[ctx - 1];
  return s->id == ctx ? s : nullptr;
}

// Lowest address of the calling thread's stack, read once per thread.
uintptr_t stackLow() {
  thread_local uintptr_t low = 0;
  if (low == 0) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    if (host::threads::getAttr(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<uintptr_t>(addr);
    }
    pthread_attr_destroy(&attr);
  }
  return low;
}

void unlink(ListHead& l, ObjHeader* o) {
  if (o->prev) o->prev->next = o->next;
  else l.head = o->next;
  if (o->next) o->next->prev = o->prev;
  o->next = o->prev = nullptr;
}

ObjHeader* findLocked(const ListHead& l, int32_t id) {
  for (ObjHeader* o = l.head; o; o = o->next) {
    if (o->id == id) return o;
  }
  return nullptr;
}

// Checks the context, takes its lock and hands out the list (head and counters) of a
// kind; the caller lets go of the lock with _tejHttpCtxUnlock.
int32_t _tejHttpCtxGetListTopAndLock(int32_t ctx, int kind, ListHead** out) {
  if (int32_t r = ctxLock(ctx); r != 0) return r;
  *out = &slotOf(ctx)->lists[kind];
  return 0;
}

// Frees an object whose last reference is gone (context lock held).
void freeObject(Slot& s, int kind, ObjHeader* o) {
  const int32_t ctx = s.id;
  switch (kind) {
    case kKindTemplate:
      _tejHttpFreeTmplMember(ctx, reinterpret_cast<Settings*>(o));
      break;
    case kKindConnection:
      _tejHttpFreeConnMember(reinterpret_cast<Connection*>(o));
      break;
    default:
      freeRequestMembers(reinterpret_cast<Request*>(o));
      break;
  }
  _tejHttpCtxFree(ctx, o);
  s.lists[kind].live--;
}

void decrement(int kind, ObjHeader* o) {
  if (!o) return;
  Slot* s = slotOf(ctxOfId(o->id));
  if (!s) return;
  // Freeing a connection closes it under the global lock, so that lock comes first.
  GlobalGuard g;
  pthread_mutex_lock(&s->lock);
  const int32_t old = o->refs;
  o->refs = old - 1;
  if (o->deleted == 1 && old == 1) freeObject(*s, kind, o);
  pthread_mutex_unlock(&s->lock);
}

ObjHeader* lookup(int kind, int32_t id) {
  if (_tejHttpWhichId(id) != kind) return nullptr;
  const int32_t ctx = ctxOfId(id);
  ListHead* l = nullptr;
  if (_tejHttpCtxGetListTopAndLock(ctx, kind, &l) != 0) return nullptr;
  ObjHeader* o = findLocked(*l, id);
  if (o) o->refs++;
  _tejHttpCtxUnlock(ctx);
  return o;
}

// True while some object of the context is used by a call in progress, or a deleted
// object is still held: termination must not free memory under it.
bool busyLocked(const Slot& s) {
  if (s.creating > 0) return true;
  int listed[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    for (ObjHeader* o = s.lists[k].head; o; o = o->next) listed[k]++;
    if (listed[k] != s.lists[k].live) return true;
  }
  for (ObjHeader* o = s.lists[kKindRequest].head; o; o = o->next) {
    if (o->refs > 0) return true;
  }
  for (ObjHeader* o = s.lists[kKindTemplate].head; o; o = o->next) {
    if (o->refs > 0) return true;
  }
  for (ObjHeader* o = s.lists[kKindConnection].head; o; o = o->next) {
    int users = 0;
    for (ObjHeader* q = s.lists[kKindRequest].head; q; q = q->next) {
      if (reinterpret_cast<Request*>(q)->base == reinterpret_cast<Connection*>(o)) users++;
    }
    if (o->refs > users) return true;
  }
  return false;
}

}  // namespace

int32_t lockErr(int e) { return e == 0 ? 0 : TEJ_KERNEL_ERROR_BASE + e; }

int32_t initRecursive(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  int e = pthread_mutexattr_init(&a);
  if (e != 0) return lockErr(e);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  e = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  return lockErr(e);
}

int32_t _tejHttpLock() { return lockErr(pthread_mutex_lock(&gLock)); }
void _tejHttpUnlock() { pthread_mutex_unlock(&gLock); }

bool libraryStarted() { return gInitialised; }

int32_t startedCheck() { return gInitialised ? 0 : TEJ_HTTP_ERROR_NOT_INITIALIZED; }

int32_t entryCheck() {
  if (!gInitialised) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  if (_tejHttpGetSdkVersion32() < kSdkVersion) return 0;
  volatile char here = 0;
  const uintptr_t low = stackLow();
  const auto at = reinterpret_cast<uintptr_t>(&here);
  if (low != 0 && (at < low || at - low < kStackReserve)) return TEJ_HTTP_ERROR_STACK;
  return 0;
}

uint32_t _tejHttpGetSdkVersion32() { return kSdkVersion; }

int32_t _tejHttpHasValidLength(const char* text) { return text != nullptr && *text != '\0' ? 1 : 0; }

uint64_t _tejHttpGetSystemTimeWide() { return host::clock::monotonicUs(); }

uint32_t _tejHttpGetSystemTimeLow() { return static_cast<uint32_t>(_tejHttpGetSystemTimeWide()); }

void* _tejHttpMalloc(TejHttpMallocFunc fn, size_t size) { return fn ? fn(size) : nullptr; }

void* _tejHttpRealloc(TejHttpReallocFunc fn, void* p, size_t size) { return fn ? fn(p, size) : nullptr; }

void _tejHttpFree(TejHttpFreeFunc fn, void* p) {
  if (fn) fn(p);
}

int32_t _tejHttpMstat(TejHttpMstatFunc fn, TejHttpMemoryPoolStats* stats) {
  return fn ? fn(stats) : TEJ_HTTP_ERROR_INVALID;
}

void* resolverAlloc(size_t size) {
  return _tejHttpMalloc([](size_t n) { return std::malloc(n); }, size);
}

void resolverFree(void* p) {
  _tejHttpFree([](void* q) { std::free(q); }, p);
}

CtxStores* ctxStores(int32_t ctx) {
  Slot* s = slotOf(ctx);
  return s ? &s->stores : nullptr;
}

namespace {

int32_t getStore(int32_t ctx, void* CtxStores::*member, void** out) {
  if (!out) return TEJ_HTTP_ERROR_INVALID;
  if (int32_t r = ctxLock(ctx); r != 0) return r;
  *out = slotOf(ctx)->stores.*member;
  _tejHttpCtxUnlock(ctx);
  return 0;
}

int32_t setStore(int32_t ctx, void* CtxStores::*member, void* store) {
  if (int32_t r = ctxLock(ctx); r != 0) return r;
  slotOf(ctx)->stores.*member = store;
  _tejHttpCtxUnlock(ctx);
  return 0;
}

}  // namespace

int32_t _tejHttpCtxGetCookieCommonInfo(int32_t ctx, void** info) { return getStore(ctx, &CtxStores::cookies, info); }
int32_t _tejHttpCtxSetCookieCommonInfo(int32_t ctx, void* info) { return setStore(ctx, &CtxStores::cookies, info); }
int32_t _tejHttpCtxGetRedirectConf(int32_t ctx, void** conf) { return getStore(ctx, &CtxStores::redirects, conf); }
int32_t _tejHttpCtxSetRedirectConf(int32_t ctx, void* conf) { return setStore(ctx, &CtxStores::redirects, conf); }
int32_t _tejHttpCtxGetAuthConf(int32_t ctx, void** conf) { return getStore(ctx, &CtxStores::auth, conf); }
int32_t _tejHttpCtxSetAuthConf(int32_t ctx, void* conf) { return setStore(ctx, &CtxStores::auth, conf); }

int32_t _tejHttpCtxIdCheck(int32_t ctx) {
  Slot* s = slotOf(ctx);
  if (!s) return TEJ_HTTP_ERROR_BAD_ID;
  GlobalGuard g;
  return s->inUse ? 0 : TEJ_HTTP_ERROR_NOT_INITIALIZED;
}

int32_t ctxLock(int32_t ctx) {
  if (int32_t r = _tejHttpCtxIdCheck(ctx); r != 0) return r;
  Slot* s = slotOf(ctx);
  if (int e = pthread_mutex_lock(&s->lock); e != 0) return lockErr(e);
  if (!s->inUse) {
    pthread_mutex_unlock(&s->lock);
    return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  }
  return 0;
}

int32_t _tejHttpCtxUnlock(int32_t ctx) {
  Slot* s = slotOf(ctx);
  if (!s) return TEJ_HTTP_ERROR_BAD_ID;
  pthread_mutex_unlock(&s->lock);
  return 0;
}

void* _tejHttpCtxMalloc(int32_t ctx, size_t size) {
  Slot* s = slotOf(ctx);
  if (!s || !s->heap) return nullptr;
  return s->heap->tej_kiv_malloc(size == 0 ? 1 : size);
}

void* ctxCalloc(int32_t ctx, size_t size) {
  void* p = _tejHttpCtxMalloc(ctx, size);
  if (p) std::memset(p, 0, size);
  return p;
}

void* _tejHttpCtxRealloc(int32_t ctx, void* p, size_t size) {
  Slot* s = slotOf(ctx);
  if (!s || !s->heap) return nullptr;
  return s->heap->tej_kiv_realloc(p, size);
}

void _tejHttpCtxFree(int32_t ctx, void* p) {
  Slot* s = slotOf(ctx);
  if (!s || !s->heap || !p) return;
  s->heap->tej_kiv_free(p);
}

char* ctxStrdup(int32_t ctx, const char* text, size_t maxLen) {
  if (!text) return nullptr;
  const size_t n = strnlen(text, maxLen);
  auto* p = static_cast<char*>(_tejHttpCtxMalloc(ctx, n + 1));
  if (!p) return nullptr;
  std::memcpy(p, text, n);
  p[n] = '\0';
  return p;
}

int32_t _tejHttpCtxGetLibnetMemId(int32_t ctx) {
  if (int32_t r = ctxLock(ctx); r != 0) return r;
  const int32_t pool = slotOf(ctx)->netPool;
  _tejHttpCtxUnlock(ctx);
  return pool;
}

int32_t _tejHttpCtxGetLibsslCtx(int32_t ctx) {
  if (int32_t r = ctxLock(ctx); r != 0) return r;
  const int32_t id = slotOf(ctx)->sslCtx;
  _tejHttpCtxUnlock(ctx);
  return id;
}

int32_t enterCreate(int32_t ctx) {
  if (int32_t r = ctxLock(ctx); r != 0) return r;
  slotOf(ctx)->creating++;
  _tejHttpCtxUnlock(ctx);
  return 0;
}

void leaveCreate(int32_t ctx) {
  Slot* s = slotOf(ctx);
  pthread_mutex_lock(&s->lock);
  s->creating--;
  pthread_mutex_unlock(&s->lock);
}

// Links the object and gives it an id. A counter value still carried by a live object of
// the same kind is skipped, so an id never names two objects at once.
int32_t _tejHttpInsertObjectOnCtx(int32_t ctx, ObjHeader* obj, int kind) {
  ListHead* list = nullptr;
  if (int32_t r = _tejHttpCtxGetListTopAndLock(ctx, kind, &list); r != 0) return r;
  ListHead& l = *list;
  const int32_t kindBits = (kind + 1) << 28;
  const int32_t ctxBits = (ctx << 16) & 0x0fff0000;
  int32_t id = 0;
  for (int tries = 0; tries < 0xffff; ++tries) {
    l.counter++;
    if (l.counter > (kindBits | 0xffff)) l.counter = kindBits | 1;
    const int32_t candidate = l.counter | ctxBits;
    if (!findLocked(l, candidate)) {
      id = candidate;
      break;
    }
  }
  if (id == 0) {
    _tejHttpCtxUnlock(ctx);
    return TEJ_HTTP_ERROR_NO_MEMORY;
  }
  obj->id = id;
  obj->prev = nullptr;
  obj->next = l.head;
  if (l.head) l.head->prev = obj;
  l.head = obj;
  l.live++;
  _tejHttpCtxUnlock(ctx);
  return id;
}

Settings* _tejHttpGetTemplate(int32_t id) { return reinterpret_cast<Settings*>(lookup(kKindTemplate, id)); }
Connection* _tejHttpGetConn(int32_t id) { return reinterpret_cast<Connection*>(lookup(kKindConnection, id)); }
Request* _tejHttpGetRequest(int32_t id) { return reinterpret_cast<Request*>(lookup(kKindRequest, id)); }

ObjHeader* _tejHttpDelAndGetObjectOnCtx(int32_t id) {
  const int kind = _tejHttpWhichId(id);
  if (kind < 0) return nullptr;
  const int32_t ctx = ctxOfId(id);
  ListHead* l = nullptr;
  if (_tejHttpCtxGetListTopAndLock(ctx, kind, &l) != 0) return nullptr;
  ObjHeader* o = findLocked(*l, id);
  if (o) {
    o->deleted = 1;
    unlink(*l, o);
    o->refs++;
  }
  _tejHttpCtxUnlock(ctx);
  return o;
}

void _tejHttpDecrementTemplateRefOnCtx(Settings* t) { decrement(kKindTemplate, t ? &t->h : nullptr); }
void _tejHttpDecrementConnRefOnCtx(Connection* c) { decrement(kKindConnection, c ? &c->h : nullptr); }
void _tejHttpDecrementReqRefOnCtx(Request* r) { decrement(kKindRequest, r ? &r->h : nullptr); }

void freePrivateConn(Connection* c) {
  const int32_t ctx = ctxOfId(c->h.id);
  Slot* s = slotOf(ctx);
  if (!s) return;
  GlobalGuard g;  // as for any connection: closed under the global lock
  pthread_mutex_lock(&s->lock);
  _tejHttpFreeConnMember(c);
  _tejHttpCtxFree(ctx, c);
  pthread_mutex_unlock(&s->lock);
}

}  // namespace oxa::http

using namespace oxa::http;

int32_t tejHttpGlobalInit() {
  if (gInitialised) return 1;
  if (int32_t r = initRecursive(&gLock); r != 0) return r;
  {
    GlobalGuard g;
    for (int i = 0; i < kMaxContexts; ++i) {
      Slot& s = gSlots[i];
      s.id = i + 1;
      s.netPool = s.sslCtx = 0;
      s.heap = nullptr;
      s.memSize = 0;
      s.inUse = false;
      s.creating = 0;
      initRecursive(&s.lock);
      resetLists(s);
    }
    gLastTaken = kMaxContexts - 1;
    gTableReady = true;
  }
  gInitialised = true;
  return 1;
}

void tejHttpGlobalTerm() {}

namespace {
// Starts the library before the process entry runs.
[[maybe_unused]] const int32_t gStarted = tejHttpGlobalInit();
}  // namespace

namespace oxa::http {
namespace {

// The context's memory space: a block of size bytes from the process heap under a heap
// named "TejLibHttp", recorded in the slot.
int32_t _tejHttpInitMemCtx(int32_t ctx, size_t size) {
  Slot* s = slotOf(ctx);
  if (!s) return TEJ_HTTP_ERROR_BAD_ID;
  kiv::memory::HeapAllocator::Option quiet{true};
  auto* heap = new (std::nothrow) kiv::memory::HeapAllocator(nullptr, static_cast<uint32_t>(size), "TejLibHttp",
                                                             &quiet);
  void* base = nullptr;
  uint32_t got = 0;
  if (heap) heap->GetRange(&base, &got);
  if (!heap || !base || heap->GetFreeSize() == 0) {
    delete heap;
    return TEJ_HTTP_ERROR_NO_MEMORY;
  }
  pthread_mutex_lock(&s->lock);
  s->heap = heap;
  s->memSize = static_cast<uint32_t>(size);
  pthread_mutex_unlock(&s->lock);
  return 0;
}

// Empty object lists: no object, the counters at the start of their kinds.
int32_t _tejHttpInitObjectListOnCtx(int32_t ctx) {
  Slot* s = slotOf(ctx);
  if (!s) return TEJ_HTTP_ERROR_BAD_ID;
  pthread_mutex_lock(&s->lock);
  resetLists(*s);
  s->creating = 0;
  pthread_mutex_unlock(&s->lock);
  return 0;
}

// Takes a free slot for a new context, with its memory space and empty object lists:
// the context id, or the failure (the slot is free again).
int32_t _tejHttpCreateCtx(int32_t netPoolId, int32_t sslCtxId, size_t poolSize) {
  if (!gTableReady) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  if (poolSize > 0xffffffffu) return TEJ_HTTP_ERROR_NO_MEMORY;
  _tejHttpLock();
  int taken = -1;
  // Every slot is examined, the last taken one included (it comes last).
  for (int step = 1; step <= kMaxContexts; ++step) {
    const int i = (gLastTaken + step) % kMaxContexts;
    if (!gSlots[i].inUse) {
      taken = i;
      break;
    }
  }
  if (taken < 0) {
    _tejHttpUnlock();
    return TEJ_HTTP_ERROR_NO_CONTEXT;
  }
  Slot& s = gSlots[taken];
  s.inUse = true;
  gLastTaken = taken;
  s.netPool = netPoolId;
  s.sslCtx = sslCtxId;
  if (int32_t r = _tejHttpInitMemCtx(s.id, poolSize); r != 0) {
    s.inUse = false;
    _tejHttpUnlock();
    return r;
  }
  _tejHttpInitObjectListOnCtx(s.id);
  _tejHttpUnlock();
  return s.id;
}

// Frees every object of the context, requests first, whatever the references (the caller
// made sure that none is held).
void _tejHttpEndObjectListOnCtx(int32_t ctx) {
  Slot* s = slotOf(ctx);
  if (!s) return;
  for (int kind : {kKindRequest, kKindConnection, kKindTemplate}) {
    for (;;) {
      pthread_mutex_lock(&s->lock);
      ObjHeader* o = s->lists[kind].head;
      if (!o) {
        pthread_mutex_unlock(&s->lock);
        break;
      }
      o->deleted = 1;
      unlink(s->lists[kind], o);
      o->refs = 1;
      const int32_t old = o->refs;
      o->refs = old - 1;
      freeObject(*s, kind, o);
      pthread_mutex_unlock(&s->lock);
    }
  }
}

// Ends a context whose objects and stores are gone: the slot is free and its memory
// space destroyed.
int32_t _tejHttpDestroyCtx(int32_t ctx) {
  Slot* s = slotOf(ctx);
  if (!s) return TEJ_HTTP_ERROR_BAD_ID;
  {
    GlobalGuard g;
    if (!s->inUse) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  }
  pthread_mutex_lock(&s->lock);
  kiv::memory::HeapAllocator* heap = s->heap;
  {
    GlobalGuard g;
    s->inUse = false;
  }
  s->heap = nullptr;
  pthread_mutex_unlock(&s->lock);
  delete heap;
  return 0;
}

// The pool size, the peak and the current use of a context's memory space.
int32_t _tejHttpMspaceMstat(kiv::memory::HeapAllocator* heap, uint32_t poolSize, TejHttpMemoryPoolStats* stats) {
  stats->poolSize = poolSize;
  stats->maxInuseSize = heap->GetPeakSize();
  stats->currentInuseSize = heap->GetUsedSize();
  return 0;
}

int32_t _tejHttpCtxMstat(int32_t ctx, TejHttpMemoryPoolStats* stats) {
  if (int32_t r = ctxLock(ctx); r != 0) return r;
  Slot* s = slotOf(ctx);
  const int32_t rc = _tejHttpMspaceMstat(s->heap, s->memSize, stats);
  _tejHttpCtxUnlock(ctx);
  return rc;
}

}  // namespace
}  // namespace oxa::http

int32_t tejHttpInit(int32_t netPoolId, int32_t sslCtxId, size_t poolSize) {
  if (int32_t r = entryCheck(); r != 0) return r;
  const int32_t ctx = _tejHttpCreateCtx(netPoolId, sslCtxId, poolSize);
  if (ctx < 0) return ctx;
  // A failure here leaves the context in place; tejHttpTerm drops what was set up.
  if (int32_t r = _tejHttpInitCookieOnCtx(ctx); r != 0) return r;
  if (int32_t r = _tejHttpInitRedirectList(ctx); r != 0) return r;
  if (int32_t r = _tejHttpAuthCacheInit(ctx); r != 0) return r;
  return ctx;
}

int32_t tejHttpTerm(int32_t ctxId) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // The slot's in-use flag changes under both locks. They are always taken global lock
  // first, as tejHttpInit does, so the global lock is held for the whole termination.
  GlobalGuard g;
  if (int32_t r = ctxLock(ctxId); r != 0) return r;
  Slot* s = slotOf(ctxId);
  if (busyLocked(*s)) {
    _tejHttpCtxUnlock(ctxId);
    std::printf("[LibHttp] context %d still in use by another thread; not terminated\n", ctxId);
    return TEJ_HTTP_ERROR_BUSY;
  }
  // Nothing holds a reference: every object goes, then the stores (requests give back
  // what they hold of them when they are freed).
  _tejHttpEndObjectListOnCtx(ctxId);
  _tejHttpEndCookieOnCtx(ctxId);
  _tejHttpEndRedirectList(ctxId);
  _tejHttpAuthCacheTerm(ctxId);
  const int32_t rc = _tejHttpDestroyCtx(ctxId);
  _tejHttpCtxUnlock(ctxId);
  return rc;
}

int32_t tejHttpGetMemoryPoolStats(int32_t ctxId, TejHttpMemoryPoolStats* stats) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!stats) return TEJ_HTTP_ERROR_INVALID;
  return _tejHttpCtxMstat(ctxId, stats);
}
