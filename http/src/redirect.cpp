// Following redirects: the decision after a response header, moving the request to its
// new target (same server, or a private connection to another one), and the cache of
// permanent redirects (16 entries per context) consulted before each send.
//
// Nothing that identifies the caller travels to another server: credentials from the URL
// or the settings, the authentication state and the credential and cookie fields stay
// behind. What describes the request (its range and its condition, what it accepts, the
// caller's own fields) goes along, so a resumed download still gets its range from the
// host it is sent to. A request carrying credentials, cookies or a body does not follow
// a redirect from https down to http.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "internal.h"
#include "platform/hash.h"

namespace oxa::http {
namespace {

constexpr int kEntries = 16;
constexpr size_t kUrlMax = 16383;

}  // namespace

struct RedirectEntry {
  int32_t lockCount;
  uint8_t hash[16];
  char* source;
  int32_t method;
  uint8_t key[16];
  char* target;
  int32_t deleted;
  RedirectEntry* prev;
  RedirectEntry* next;
  RedirectEntry* freeNext;
};

namespace {

using Entry = RedirectEntry;

struct Cache {
  pthread_mutex_t lock;
  Entry entries[kEntries];
  Entry* freeList;
  Entry* head;  // most recently used
  Entry* tail;
  int32_t initialised;
};

Cache* cacheOf(int32_t ctx) { return storeIn<Cache>(ctx, kRedirectStore); }

// Unlinks a used entry, frees its texts and puts it back on the free list.
void recycle(int32_t ctx, Cache* c, Entry* e) {
  if (e->prev) e->prev->next = e->next;
  else c->head = e->next;
  if (e->next) e->next->prev = e->prev;
  else c->tail = e->prev;
  _tejHttpCtxFree(ctx, e->source);
  _tejHttpCtxFree(ctx, e->target);
  *e = Entry{};
  e->freeNext = c->freeList;
  c->freeList = e;
}

void UnlockUrlInfo(int32_t ctx, Cache* c, Entry* e) {
  if (e->lockCount > 0) e->lockCount--;
  if (e->lockCount == 0 && e->deleted) recycle(ctx, c, e);
}

void DeleteUrlInfo(int32_t ctx, Cache* c, Entry* e) {
  e->deleted = 1;
  if (e->lockCount == 0) recycle(ctx, c, e);
}

void moveToHead(Cache* c, Entry* e) {
  if (c->head == e) return;
  if (e->prev) e->prev->next = e->next;
  if (e->next) e->next->prev = e->prev;
  else c->tail = e->prev;
  e->prev = nullptr;
  e->next = c->head;
  if (c->head) c->head->prev = e;
  c->head = e;
  if (!c->tail) c->tail = e;
}

// The live entry for url and method (and the extra key, when one is given), locked once
// more and made the most recent; the caller holds the cache's mutex.
Entry* SearchUrlInfoFromRedirectList(Cache* c, const char* url, int32_t method, const uint8_t* key) {
  uint8_t h[16];
  tejMd5Digest(url, std::strlen(url), h);
  for (Entry* e = c->head; e; e = e->next) {
    if (e->deleted || e->method != method || std::memcmp(e->hash, h, 16) != 0) continue;
    if (std::strcmp(e->source, url) != 0) continue;
    if (key && std::memcmp(e->key, key, sizeof e->key) != 0) continue;
    e->lockCount++;
    moveToHead(c, e);
    return e;
  }
  return nullptr;
}

}  // namespace

int32_t _tejHttpAddRedirectUrlInfo(int32_t ctx, const char* source, int32_t method, const uint8_t* key,
                                   const char* target) {
  Cache* c = cacheOf(ctx);
  if (!c || !c->initialised) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  MutexGuard g(&c->lock);
  if (Entry* old = SearchUrlInfoFromRedirectList(c, source, method, key)) {
    if (std::strcmp(old->target, target) == 0) {
      UnlockUrlInfo(ctx, c, old);
      return 0;
    }
    _tejHttpDeleteRedirectUrlInfo(ctx, old);  // another target: the old entry goes
  }
  while (!c->freeList) {
    Entry* victim = c->tail;
    while (victim && victim->lockCount != 0) victim = victim->prev;
    if (!victim) return 0;  // every entry is held: nothing is cached
    DeleteUrlInfo(ctx, c, victim);
  }
  Entry* e = c->freeList;
  c->freeList = e->freeNext;
  e->freeNext = nullptr;
  e->source = ctxStrdup(ctx, source, kUrlMax);
  e->target = ctxStrdup(ctx, target, kUrlMax);
  if (!e->source || !e->target) {
    _tejHttpCtxFree(ctx, e->source);
    _tejHttpCtxFree(ctx, e->target);
    *e = Entry{};
    e->freeNext = c->freeList;
    c->freeList = e;
    return TEJ_HTTP_ERROR_NO_MEMORY;
  }
  tejMd5Digest(source, std::strlen(source), e->hash);
  e->method = method;
  if (key) std::memcpy(e->key, key, sizeof e->key);
  e->prev = nullptr;
  e->next = c->head;
  if (c->head) c->head->prev = e;
  c->head = e;
  if (!c->tail) c->tail = e;
  return 0;
}

namespace {

bool carriesCredentials(const Request* r) OXA_REQUIRES(r->lock) {
  return _tejHttpHasValidLength(r->s.user) || _tejHttpHasValidLength(r->s.password) ||
         hasHeader(r->s.headers, "Authorization") || hasHeader(r->s.headers, "Proxy-Authorization") || r->authServer;
}

bool keepsBody(int32_t method) { return method == 1 || method == 4 || method == 5 || method == 8; }

// A redirect callback may change the method; only an id the header builder knows goes on.
int32_t checkCallbackMethod(int32_t method) {
  if (method >= TEJ_HTTP_METHOD_GET && method <= TEJ_HTTP_METHOD_OTHER) return 0;
  std::printf("[LibHttp] redirect callback set method %d: redirect refused\n", static_cast<int>(method));
  return TEJ_HTTP_ERROR_BAD_METHOD;
}

// An https request that carries credentials, cookies or a body kept across the redirect
// does not follow it to plain http.
bool downgradeRefused(Request* r, const char* target, int32_t status) OXA_REQUIRES(r->lock) {
  ParsedUrl t;
  if (t.parse(ctxOfId(r->h.id), target) != 0 || t.e.opaque) return false;
  const Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  if (c->scheme != kSchemeHttps || _tejHttpSchemeStrtoi(t.e.scheme) != kSchemeHttp) return false;
  const bool body = keepsBody(r->method) && status == 307;
  const bool refused = carriesCredentials(r) || hasHeader(r->s.headers, "Cookie") || body;
  if (refused) {
    std::printf("[LibHttp] redirect from https to http not followed: the request carries %s\n",
                body ? "a body" : "credentials or cookies");
  }
  return refused;
}

int32_t replaceText(int32_t ctx, char** field, const char* text) {
  char* copy = nullptr;
  if (_tejHttpHasValidLength(text)) {
    copy = ctxStrdup(ctx, text, kUrlMax);
    if (!copy) return TEJ_HTTP_ERROR_NO_MEMORY;
  }
  _tejHttpCtxFree(ctx, *field);
  *field = copy;
  return 0;
}

// The fields that identify the caller to the server it came from.
bool identifiesCaller(const char* name) {
  return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0 ||
         strcasecmp(name, "Cookie") == 0;
}

// Leaves behind everything that identifies the caller to the server it came from; the
// fields that describe the request stay.
void stripForAnotherServer(Request* r) OXA_REQUIRES(r->lock) {
  const int32_t ctx = ctxOfId(r->h.id);
  for (HeaderNode** p = &r->s.headers; *p;) {
    HeaderNode* h = *p;
    if (!identifiesCaller(h->name)) {
      p = &h->next;
      continue;
    }
    *p = h->next;
    h->next = nullptr;
    if (h->value) explicit_bzero(h->value, std::strlen(h->value));
    _tejHttpFreeHeaderListOnCtx(ctx, h);
  }
  for (char** cred : {&r->s.user, &r->s.password}) {
    if (*cred) explicit_bzero(*cred, std::strlen(*cred));
    _tejHttpCtxFree(ctx, *cred);
    *cred = nullptr;
  }
  releaseAuth(r);
}

// Moves the request to target: new path, query and fragment, and for another server a
// new private connection.
int32_t prepareRedirect(Request* r, const char* target, int32_t status) OXA_REQUIRES(r->lock) {
  const int32_t ctx = ctxOfId(r->h.id);
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  char* oldUrl = nullptr;
  const int32_t oldMethod = r->method;
  if (status == 301 && !(oldUrl = ctxStrdup(ctx, r->url, kUrlMax))) return TEJ_HTTP_ERROR_NO_MEMORY;
  ParsedUrl t;
  int32_t rc = t.parse(ctx, target);
  if (rc == 0 && t.e.port == 0) t.e.port = c->port;
  // A target of another scheme is never followed, also one without "//" ("data:",
  // "file:/..."): only a reference without a scheme, or of http or https, is relative.
  if (rc == 0 && *t.e.scheme && _tejHttpSchemeStrtoi(t.e.scheme) < 0) {
    std::printf("[LibHttp] redirect to the scheme \"%s\" not followed\n", t.e.scheme);
    rc = TEJ_HTTP_ERROR_UNKNOWN_SCHEME;
  }
  char* newPath = nullptr;
  if (rc == 0 && t.e.opaque) {
    // The reference's path is the text up to its query or fragment.
    const size_t refLen = std::strcspn(target, "?#");
    size_t baseLen = 0;
    const char* base = _tejHttpHasValidLength(r->path) ? r->path : "/";
    if (target[0] != '/') {
      const char* slash = std::strrchr(base, '/');
      baseLen = slash ? static_cast<size_t>(slash - base) + 1 : 0;
      if (baseLen == 0) {
        base = "/";
        baseLen = 1;
      }
    }
    const size_t len = baseLen + refLen;
    auto* joined = static_cast<char*>(_tejHttpCtxMalloc(ctx, len + 1));
    newPath = static_cast<char*>(_tejHttpCtxMalloc(ctx, len + 1));
    if (!joined || !newPath) {
      rc = TEJ_HTTP_ERROR_NO_MEMORY;
    } else {
      std::memcpy(joined, base, baseLen);
      std::memcpy(joined + baseLen, target, refLen);
      joined[len] = '\0';
      _sweep_path(newPath, joined, len);
    }
    _tejHttpCtxFree(ctx, joined);
  }
  if (rc == 0 && !t.e.opaque) {
    const int32_t scheme = *t.e.scheme ? _tejHttpSchemeStrtoi(t.e.scheme) : c->scheme;
    if (scheme < 0) rc = TEJ_HTTP_ERROR_UNKNOWN_SCHEME;
    const bool sameServer = strncasecmp(t.e.hostname, c->host, 255) == 0 && scheme == c->scheme &&
                            t.e.port == c->port;
    if (rc == 0 && !sameServer) {
      if (r->method == TEJ_HTTP_METHOD_POST && status != 307 && c->scheme == kSchemeHttps &&
          scheme == kSchemeHttp) {
        r->method = TEJ_HTTP_METHOD_GET;
      }
      // The target with a scheme, for the private connection.
      const char* prefix = *t.e.scheme ? "" : (c->scheme == kSchemeHttps ? "https:" : "http:");
      const size_t len = std::strlen(prefix) + std::strlen(target);
      auto* url = static_cast<char*>(_tejHttpCtxMalloc(ctx, len + 1));
      char* host = nullptr;
      Connection* fresh = nullptr;
      if (!url) rc = TEJ_HTTP_ERROR_NO_MEMORY;
      if (rc == 0) {
        std::snprintf(url, len + 1, "%s%s", prefix, target);
        rc = _tejHttpCreateHostHeaderOnCtx(ctx, &host, scheme == kSchemeHttps, t.e.hostname, t.e.port);
      }
      if (rc == 0) {
        // Stripped first, so the private connection copies nothing of it either.
        stripForAnotherServer(r);
        rc = _tejHttpCreateConnectionWithURL(&r->s, r->h.id, url, c->s.keepAlive, &fresh);
      }
      if (rc == 0) {
        rc = addHeaderToList(ctx, &r->s.headers, "Host", host, TEJ_HTTP_HEADER_OVERWRITE);
        // The connection left behind stays the request's until it is freed; an idle one
        // no longer reports to the request's waits.
        if (c != r->base && c->sock >= 0 && r->s.nonBlocking && r->s.epollHandle) {
          _tejHttpEpollUnbindNet(r, kWatchSocket);
        }
        if (_tejHttpIsConnectionLeased(c, r)) _tejHttpReleaseConnection(c);
        {
          GlobalGuard g;  // an aborting thread finds the current connection under this lock
          fresh->olderRedirect = r->redirects;
          r->redirects = fresh;
        }
        std::printf("[LibHttp] redirected to another server; credentials and cookies left behind\n");
      }
      _tejHttpCtxFree(ctx, host);
      _tejHttpCtxFree(ctx, url);
    }
    if (rc == 0) {
      newPath = ctxStrdup(ctx, t.e.path, kUrlMax);
      if (!newPath) rc = TEJ_HTTP_ERROR_NO_MEMORY;
    }
  }
  if (rc == 0) rc = replaceText(ctx, &r->query, t.e.query);
  if (rc == 0) rc = replaceText(ctx, &r->fragment, t.e.fragment);
  if (rc == 0) {
    _tejHttpCtxFree(ctx, r->path);
    r->path = newPath;
    newPath = nullptr;
    rc = _tejGetUrlFromRequest(r);
  }
  _tejHttpCtxFree(ctx, newPath);
  if (rc == 0 && oldUrl) rc = _tejHttpAddRedirectUrlInfo(ctx, oldUrl, oldMethod, nullptr, r->url);
  _tejHttpCtxFree(ctx, oldUrl);
  return rc;
}

int32_t publicCache(int32_t ctx, Cache** out) { return publicStore(ctx, kRedirectStore, out); }

}  // namespace

int32_t _tejHttpInitRedirectList(int32_t ctx) {
  Cache* c = nullptr;
  if (int32_t r = createStore(ctx, kRedirectStore, &c); r != 0) return r;
  for (int i = kEntries - 1; i >= 0; --i) {
    c->entries[i].freeNext = c->freeList;
    c->freeList = &c->entries[i];
  }
  c->initialised = 1;
  return 0;
}

int32_t _tejHttpEndRedirectList(int32_t ctx) {
  Cache* c = takeStore<Cache>(ctx, kRedirectStore);
  if (!c) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  for (Entry& e : c->entries) {
    _tejHttpCtxFree(ctx, e.source);
    _tejHttpCtxFree(ctx, e.target);
  }
  pthread_mutex_destroy(&c->lock);
  _tejHttpCtxFree(ctx, c);
  return 0;
}

int32_t _tejHttpSearchRedirectUrlInfo(int32_t ctx, const char* url, int32_t method, const uint8_t* key,
                                      RedirectEntry** out) {
  if (!out) return TEJ_HTTP_ERROR_NOT_FOUND;
  *out = nullptr;
  Cache* c = cacheOf(ctx);
  if (!c) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  MutexGuard g(&c->lock);
  *out = SearchUrlInfoFromRedirectList(c, url, method, key);
  return 0;
}

int32_t _tejHttpGetRedirectUrlInfo(Request* r, RedirectEntry** out) {
  *out = nullptr;
  if (!r->url) return 0;
  return _tejHttpSearchRedirectUrlInfo(ctxOfId(r->h.id), r->url, r->method, nullptr, out);
}

const char* redirectCacheTarget(const RedirectEntry* e) { return e->target; }

int32_t _tejHttpDeleteRedirectUrlInfo(int32_t ctx, RedirectEntry* e) {
  Cache* c = cacheOf(ctx);
  if (!c || !c->initialised) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  if (!e) return TEJ_HTTP_ERROR_INVALID;
  MutexGuard g(&c->lock);
  DeleteUrlInfo(ctx, c, e);
  UnlockUrlInfo(ctx, c, e);
  return 0;
}

int32_t _tejHttpUnlockRedirectUrlInfo(int32_t ctx, RedirectEntry* e) {
  Cache* c = cacheOf(ctx);
  if (!c) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  if (!e) return TEJ_HTTP_ERROR_INVALID;
  MutexGuard g(&c->lock);
  UnlockUrlInfo(ctx, c, e);
  return 0;
}

int32_t _tejHttpFlushRedirectList(int32_t ctx) {
  Cache* c = cacheOf(ctx);
  if (!c || !c->initialised) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  MutexGuard g(&c->lock);
  // Held entries go back to the free list at their last unlock, so the cache keeps
  // working after a flush.
  for (Entry* e = c->head; e;) {
    Entry* next = e->next;
    DeleteUrlInfo(ctx, c, e);
    e = next;
  }
  return 0;
}

int32_t _tejHttpNeedRetryTransWithRedirectConn(Request* r) {
  if (r->state <= kReqRecvHeader || r->s.autoRedirect != 1) return 0;
  const int32_t st = r->status;
  if (st != 300 && st != 301 && st != 302 && st != 303 && st != 307) return 0;
  if (r->redirectCount >= r->s.redirectLimit) {
    std::printf("[LibHttp] %d: redirect limit of %d reached; handed to the application\n", st, r->s.redirectLimit);
    return 0;
  }
  if (!r->location || r->locationLen == 0) return TEJ_HTTP_ERROR_BAD_RESPONSE;
  const int32_t ctx = ctxOfId(r->h.id);
  if (r->locationLen > kUrlMax) return TEJ_HTTP_ERROR_BAD_RESPONSE;
  char* text = static_cast<char*>(_tejHttpCtxMalloc(ctx, r->locationLen + 1));
  if (!text) return TEJ_HTTP_ERROR_NO_MEMORY;
  std::memcpy(text, r->location, r->locationLen);
  text[r->locationLen] = '\0';
  if (_tejHttpHasCRLF(text) || std::strlen(text) != r->locationLen) {
    _tejHttpCtxFree(ctx, text);
    return TEJ_HTTP_ERROR_BAD_RESPONSE;
  }
  int32_t method = r->method;
  if (st == 303 && method != TEJ_HTTP_METHOD_HEAD) method = TEJ_HTTP_METHOD_GET;
  if (r->s.redirectCb.fn) {
    auto cb = reinterpret_cast<TejHttpRedirectCallback>(r->s.redirectCb.fn);
    const int32_t verdict = cb(r->h.id, st, &method, text, r->s.redirectCb.user);
    const int32_t bad = verdict < 0 ? 0 : checkCallbackMethod(method);
    if (verdict < 0 || bad != 0) {
      _tejHttpCtxFree(ctx, text);
      return bad;
    }
  }
  const int32_t saved = r->method;
  r->method = method;
  if (downgradeRefused(r, text, st)) {
    r->method = saved;
    _tejHttpCtxFree(ctx, text);
    return 0;
  }
  _tejHttpCtxFree(ctx, r->redirectTarget);
  r->redirectTarget = text;
  return 1;
}

int32_t _tejHttpPrepareRedirect(Request* r) {
  const bool dropAuth = r->s.basicAuth || r->s.digestAuth;
  const int32_t e = _tejHttpPrepareResend(r, {.skipBody = true, .dropProxyAuth = true, .dropAuth = dropAuth});
  if (e < 0) return e;
  const int32_t ctx = ctxOfId(r->h.id);
  char* target = r->redirectTarget;
  r->redirectTarget = nullptr;
  const int32_t rc = target ? prepareRedirect(r, target, r->status) : TEJ_HTTP_ERROR_INVALID;
  _tejHttpCtxFree(ctx, target);
  if (rc != 0) return rc;
  r->redirectCount++;
  return 1;
}

int32_t _tejHttpReferRedirectCache(Request* r) {
  const int32_t ctx = ctxOfId(r->h.id);
  Cache* c = cacheOf(ctx);
  if (!c || !r->url) return 0;
  Entry* prev = nullptr;
  Entry* cur = nullptr;
  int32_t rc = 0;
  _tejHttpGetRedirectUrlInfo(r, &cur);
  while (cur) {
    bool stop = r->redirectCount >= r->s.redirectLimit;
    int32_t method = r->method;
    if (!stop && r->s.redirectCb.fn) {
      auto cb = reinterpret_cast<TejHttpRedirectCallback>(r->s.redirectCb.fn);
      stop = cb(r->h.id, 301, &method, cur->target, r->s.redirectCb.user) < 0;
      if (!stop && (rc = checkCallbackMethod(method)) != 0) stop = true;
    }
    if (!stop) {
      const int32_t saved = r->method;
      r->method = method;
      stop = downgradeRefused(r, cur->target, 301);
      if (stop) r->method = saved;
    }
    if (stop) {
      MutexGuard g(&c->lock);
      UnlockUrlInfo(ctx, c, cur);
      break;
    }
    r->redirectCount++;
    MutexGuard g(&c->lock);
    if (prev) UnlockUrlInfo(ctx, c, prev);
    prev = cur;
    cur = SearchUrlInfoFromRedirectList(c, prev->target, r->method, nullptr);
  }
  if (!prev) return rc;
  char* target = rc == 0 ? ctxStrdup(ctx, prev->target, kUrlMax) : nullptr;
  {
    MutexGuard g(&c->lock);
    UnlockUrlInfo(ctx, c, prev);
  }
  if (rc != 0) return rc;
  if (!target) return TEJ_HTTP_ERROR_NO_MEMORY;
  rc = prepareRedirect(r, target, 0);
  _tejHttpCtxFree(ctx, target);
  return rc;
}

}  // namespace oxa::http

using namespace oxa::http;

int32_t tejHttpRedirectCacheFlush(int32_t ctxId) {
  Cache* c = nullptr;
  if (int32_t r = publicCache(ctxId, &c); r != 0) return r;
  return _tejHttpFlushRedirectList(ctxId);
}
