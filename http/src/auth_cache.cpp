// The authentication cache of an HTTP context: credentials that answered a challenge of
// a server or proxy, most recently used first, found again for the same host and realm
// (prompted) or sent before any challenge once they led to a success (preemptive), and
// the export block of the entries the application asked to keep.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "platform/hash.h"

namespace oxa::http {

// One cached set of credentials with the challenge it answers and the URI it applies to. The texts
// of elem point into elemBlock and those of uri into uriPool, so each block must live as long as
// its view and be replaced together with it. prev and next belong to the cache's list, and the
// cache's mutex guards the fields once the entry is linked.
struct AuthEntry {
  // Number of holders, not a mutex. While it is above 0, eviction, flush and free leave the entry
  // in place; _tejHttpAuthCacheTerm does not look at it.
  int32_t lockCount;
  int32_t state;  // 0 unregistered, 1 registered (imported), 2 qualified
  TejHttpAuthElement elem;
  char* elemBlock;
  TejHttpUriElement uri;
  void* uriPool;
  // Compared in place of the realm text in a prompted search. The export carries it along, so an
  // import takes it over without hashing again.
  uint8_t realmHash[16];
  char user[256];
  char pass[256];
  AuthEntry* prev;
  AuthEntry* next;
  // Nonzero puts the entry into the export block.
  int32_t save;
  uint32_t nonceCount;  // answers given to the current nonce
};

namespace {

constexpr int32_t kStateUnregistered = 0, kStateRegistered = 1, kStateQualified = 2;
constexpr size_t kBlockHeader = 9;
// The fixed fields take 537 bytes, and six text lengths of 4 bytes bring that to 561. The
// assertion below fails the build if kAuthTexts changes, since the offsets in writeRecord and
// readRecord are written out as numbers.
constexpr size_t kRecordFixed = 561;  // up to the texts
// Block header: version (1), entry limit (4), entry count (4). Record: tag, realm hash
// (16), tag, user name (256), tag, password (256), tag, stale flag, element type (4) and
// the lengths of the texts (4 each).
static_assert(kBlockHeader == 1 + 4 + 4);
static_assert(kRecordFixed == 1 + 16 + 1 + 256 + 1 + 256 + 1 + 1 + 4 + 4 * kAuthTexts);

// A doubly linked list in order of use, under one mutex. count must equal the number of linked
// entries, because both eviction and import decide by it.
struct Cache {
  pthread_mutex_t lock;
  int32_t limit;
  int32_t count;
  AuthEntry* head;  // most recently used
  AuthEntry* tail;
  int32_t initialised;
};

Cache* cacheOf(int32_t ctx) { return storeIn<Cache>(ctx, kAuthStore); }

// A null or empty realm gives 16 zero bytes instead of a digest, so entries without a realm still
// match each other in the search.
void realmHash(const char* realm, size_t len, uint8_t out[16]) {
  if (!realm || len == 0) {
    std::memset(out, 0, 16);
    return;
  }
  tejMd5Digest(realm, len, out);
}

// Works at either end of the list: a missing neighbour means that head or tail has to move. The
// entry's own links are cleared so that pushHead can take it again. count is left to the caller,
// as a mere move to the head must not change it.
void unlinkEntry(Cache* c, AuthEntry* e) {
  if (e->prev) e->prev->next = e->next;
  else c->head = e->next;
  if (e->next) e->next->prev = e->prev;
  else c->tail = e->prev;
  e->prev = e->next = nullptr;
}

void pushHead(Cache* c, AuthEntry* e) {
  e->prev = nullptr;
  e->next = c->head;
  if (c->head) c->head->prev = e;
  c->head = e;
  if (!c->tail) c->tail = e;
}

// The entry must already be unlinked, or never have been linked. Its two blocks go first because
// the wipe also clears the pointers to them. explicit_bzero is used since a plain memset just
// before a free may be optimised away, leaving the password in the heap.
void freeEntry(int32_t ctx, AuthEntry* e) {
  _tejHttpCtxFree(ctx, e->uriPool);
  _tejHttpCtxFree(ctx, e->elemBlock);
  explicit_bzero(e, sizeof *e);
  _tejHttpCtxFree(ctx, e);
}

// Unlinks and frees an entry nobody holds.
bool DeleteAuthInfo(int32_t ctx, Cache* c, AuthEntry* e) {
  // Returns false and changes nothing while somebody holds the entry; callers that ignore the
  // result thereby leave held entries cached.
  if (e->lockCount != 0) return false;
  unlinkEntry(c, e);
  freeEntry(ctx, e);
  c->count = std::max(0, c->count - 1);
  return true;
}

// Copies the element and all its texts into one new block.
int32_t copyAuth(int32_t ctx, TejHttpAuthElement* out, char** block, const TejHttpAuthElement* src) {
  size_t total = 0;
  for (int i = 0; i < kAuthTexts; ++i) total += src->text[i] ? src->len[i] : 0;
  // The extra byte keeps the request above zero when there are no texts.
  auto* b = static_cast<char*>(_tejHttpCtxMalloc(ctx, total + 1));
  if (!b) return TEJ_HTTP_ERROR_NO_MEMORY;
  // Built in a local and stored at the end, so a failed allocation leaves the caller's element and
  // block as they were.
  TejHttpAuthElement e{};
  e.type = src->type;
  e.stale = src->stale;
  size_t o = 0;
  for (int i = 0; i < kAuthTexts; ++i) {
    if (!src->text[i]) continue;
    std::memcpy(b + o, src->text[i], src->len[i]);
    // The copies are packed without terminators, so a text may be read only together with its
    // length. Lengths of 3 and 5 put the second text at offset 3 and make a block of 9 bytes.
    e.text[i] = b + o;
    e.len[i] = src->len[i];
    o += src->len[i];
  }
  *out = e;
  *block = b;
  return 0;
}

// Copies a URI's scheme, host, port and path (cut after its last '/') into the entry.
int32_t setEntryUri(int32_t ctx, AuthEntry* e, const TejHttpUriElement* src) {
  size_t need = 0;
  if (int32_t r = tejHttpUriCopy(nullptr, src, nullptr, 0, &need); r != 0) return r;
  void* pool = _tejHttpCtxMalloc(ctx, need);
  if (!pool) return TEJ_HTTP_ERROR_NO_MEMORY;
  TejHttpUriElement u{};
  if (int32_t r = tejHttpUriCopy(&u, src, pool, need, nullptr); r != 0) {
    _tejHttpCtxFree(ctx, pool);
    return r;
  }
  char* path = const_cast<char*>(u.path);
  // The credentials are kept for a whole directory: "/a/b/index.html" becomes "/a/b/", which later
  // matches "/a/b/other.html" as a prefix. A path without a slash becomes empty and matches each
  // path of the host.
  if (char* slash = std::strrchr(path, '/')) slash[1] = '\0';
  else path[0] = '\0';
  e->uri = u;
  e->uriPool = pool;
  return 0;
}

// Null and the empty text count as equal.
bool textEq(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

bool entryMatches(const AuthEntry* e, const AuthQuery* q, bool proxy) {
  // A proxy is identified by host and port alone; scheme and path play no part.
  if (proxy) return textEq(e->uri.hostname, q->proxyHost) && e->uri.port == q->proxyPort;
  return textEq(e->uri.scheme, q->uri->scheme) && e->uri.port == q->uri->port &&
         textEq(e->uri.hostname, q->uri->hostname);
}

// The search of both forms; the winner is moved to the head.
AuthEntry* searchAuthCache(Cache* c, const AuthQuery* q, bool preemptive, int32_t type, const uint8_t* hash,
                           bool proxy) {
  AuthEntry* best = nullptr;
  size_t bestLen = 0;
  for (AuthEntry* e = c->head; e; e = e->next) {
    // Before a challenge there is no type or realm to compare, so an entry must have been
    // qualified by a success. The preemptive caller passes a null hash, which the check of
    // preemptive below keeps from being read.
    if (preemptive && e->state != kStateQualified) continue;
    if (!entryMatches(e, q, proxy)) continue;
    if (!preemptive && (e->elem.type != type || std::memcmp(e->realmHash, hash, 16) != 0)) continue;
    if (proxy) {
      best = e;
      continue;
    }
    const char* path = e->uri.path ? e->uri.path : "";
    const size_t len = std::strlen(path);
    if (len > 0) {
      const char* reqPath = q->uri->path ? q->uri->path : "";
      // The stored path must be a prefix of the request's path. With entries for "" and "/docs/",
      // a request for "/docs/a.html" matches both, and "/docs/" wins with length 6 against 0.
      if (std::strncmp(path, reqPath, len) != 0) continue;
    }
    if (!best || len >= bestLen) {
      best = e;
      bestLen = len;
    }
  }
  // Moved after the loop, since relinking inside it would change the next pointer that the walk
  // follows.
  if (best) {
    unlinkEntry(c, best);
    pushHead(c, best);
  }
  return best;
}

// The field value of an entry for the query's request, in place of the one the query
// held (cache lock held).
int32_t createAuthValue(int32_t ctx, AuthQuery* q, const void* body, size_t bodyLen, AuthEntry* e)
    OXA_REQUIRES(q->r->lock) {
  // Types outside 0 to 3 are refused before the nonce count is touched.
  if (e->elem.type < 0 || e->elem.type > 3) return TEJ_HTTP_ERROR_WRONG_STATE;
  // Counted before the value is built, so the first answer to a nonce carries 1. A failure below
  // does not take the number back, and it is not used again for this nonce.
  const uint32_t nc = ++e->nonceCount;
  char* value = nullptr;
  if (int32_t r = makeAuthValue(q->r, &e->elem, e->user, e->pass, body, bodyLen, nc, &value); r != 0) return r;
  // The old value is released only once the new one exists, so the query keeps its previous value
  // on an error.
  _tejHttpAuthCacheFreeAuthValue(ctx, q->value);
  q->value = value;
  return 0;
}

// A fresh field value of the entry for the query (cache lock held).
int32_t _tejHttpAuthCacheResetAuthValue(int32_t ctx, AuthQuery* q, AuthEntry* e) OXA_REQUIRES(q->r->lock) {
  return createAuthValue(ctx, q, nullptr, 0, e);
}

// Least significant byte first whatever the machine's byte order: 561 (0x231) is stored as 31 02
// 00 00.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLe32(const uint8_t* p) {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Called without a buffer, tejHttpUriBuild reports the size needed. This size has to include the
// NUL, as readRecord expects the end mark directly behind it. The flags must stay the same as in
// writeRecord, or the sizes would disagree.
size_t uriTextSize(const AuthEntry* e) {
  size_t need = 0;
  tejHttpUriBuild(nullptr, &need, 0, &e->uri,
                  TEJ_HTTP_URI_BUILD_WITH_SCHEME | TEJ_HTTP_URI_BUILD_WITH_HOSTNAME | TEJ_HTTP_URI_BUILD_WITH_PORT |
                      TEJ_HTTP_URI_BUILD_WITH_PATH);
  return need;
}

// The two single bytes are tag 6 before the URI text and the end mark 255 behind it. Texts of 30
// bytes and a URI text of 20 with its NUL give 561 + 30 + 1 + 20 + 1 = 613.
size_t recordSize(const AuthEntry* e) {
  size_t n = kRecordFixed;
  for (int i = 0; i < kAuthTexts; ++i) n += e->elem.text[i] ? e->elem.len[i] : 0;
  return n + 1 + uriTextSize(e) + 1;
}

// Writes exactly recordSize(e) bytes and checks no bounds, so the caller must have made sure of
// the room. The entry must not change between the two calls, which the cache lock ensures in the
// export.
void writeRecord(uint8_t* p, const AuthEntry* e) {
  p[0] = 2;
  std::memcpy(p + 1, e->realmHash, 16);
  p[17] = 3;
  std::memcpy(p + 18, e->user, 256);
  p[274] = 4;
  std::memcpy(p + 275, e->pass, 256);
  p[531] = 5;
  p[532] = e->elem.stale == 1 ? 1 : 0;
  putLe32(p + 533, static_cast<uint32_t>(e->elem.type));
  size_t o = kRecordFixed;
  for (int i = 0; i < kAuthTexts; ++i) {
    const size_t len = e->elem.text[i] ? e->elem.len[i] : 0;
    // The six lengths lie at 537 to 560, directly before the texts at 561. An absent text is
    // stored as length 0.
    putLe32(p + 537 + 4 * i, static_cast<uint32_t>(len));
    if (len) std::memcpy(p + o, e->elem.text[i], len);
    o += len;
  }
  p[o++] = 6;
  const size_t u = uriTextSize(e);
  tejHttpUriBuild(reinterpret_cast<char*>(p + o), nullptr, u, &e->uri,
                  TEJ_HTTP_URI_BUILD_WITH_SCHEME | TEJ_HTTP_URI_BUILD_WITH_HOSTNAME | TEJ_HTTP_URI_BUILD_WITH_PORT |
                      TEJ_HTTP_URI_BUILD_WITH_PATH);
  o += u;
  p[o] = 255;
}

// Reads one record at p (left bytes to the block's end) into a new entry.
int32_t readRecord(int32_t ctx, const uint8_t* p, size_t left, AuthEntry** out, size_t* used) {
  if (left < kRecordFixed) return TEJ_HTTP_ERROR_SIZE;
  if (p[0] != 2 || p[17] != 3 || p[274] != 4 || p[531] != 5) return TEJ_HTTP_ERROR_INVALID;
  const uint32_t type = getLe32(p + 533);
  if (type > 3) return TEJ_HTTP_ERROR_INVALID;
  size_t texts = 0;
  size_t len[kAuthTexts];
  for (int i = 0; i < kAuthTexts; ++i) {
    len[i] = getLe32(p + 537 + 4 * i);
    // Bounding each length first keeps the sum from wrapping round before it is compared with the
    // space left.
    if (len[i] > left) return TEJ_HTTP_ERROR_SIZE;
    texts += len[i];
  }
  // Tag 6, at least the NUL of the URI text and the end mark must follow the texts.
  if (texts > left - kRecordFixed || left - kRecordFixed - texts < 3) return TEJ_HTTP_ERROR_SIZE;
  const uint8_t* t = p + kRecordFixed;
  if (t[texts] != 6) return TEJ_HTTP_ERROR_INVALID;
  const uint8_t* uriText = t + texts + 1;
  const size_t uriRoom = left - kRecordFixed - texts - 1;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(uriText, '\0', uriRoom));
  // The NUL must not be the last byte of the block, because the next line reads the end mark
  // behind it.
  if (!nul || static_cast<size_t>(nul - uriText) + 1 >= uriRoom) return TEJ_HTTP_ERROR_SIZE;
  if (nul[1] != 255) return TEJ_HTTP_ERROR_INVALID;
  // The user name and password buffers must hold terminated texts.
  if (!std::memchr(p + 18, '\0', 256) || !std::memchr(p + 275, '\0', 256)) return TEJ_HTTP_ERROR_INVALID;

  auto* e = static_cast<AuthEntry*>(ctxCalloc(ctx, sizeof(AuthEntry)));
  if (!e) return TEJ_HTTP_ERROR_NO_MEMORY;
  std::memcpy(e->realmHash, p + 1, 16);
  std::memcpy(e->user, p + 18, 256);
  std::memcpy(e->pass, p + 275, 256);
  TejHttpAuthElement src{};
  src.type = static_cast<int32_t>(type);
  src.stale = p[532] == 1 ? 1 : 0;
  size_t o = 0;
  for (int i = 0; i < kAuthTexts; ++i) {
    // The record holds lengths but no mark for absence, so a text that was null at export comes
    // back as a non-null text of length 0.
    src.text[i] = reinterpret_cast<const char*>(t + o);
    src.len[i] = len[i];
    o += len[i];
  }
  int32_t rc = copyAuth(ctx, &e->elem, &e->elemBlock, &src);
  if (rc == 0) {
    const char* text = reinterpret_cast<const char*>(uriText);
    size_t need = 0;
    // Parsed twice: once without a pool to learn its size, then into the pool, which the entry
    // owns from the moment it is allocated.
    rc = tejHttpUriParse(nullptr, text, nullptr, &need, 0);
    if (rc == 0) {
      e->uriPool = _tejHttpCtxMalloc(ctx, need);
      rc = e->uriPool ? tejHttpUriParse(&e->uri, text, e->uriPool, nullptr, need) : TEJ_HTTP_ERROR_NO_MEMORY;
    }
  }
  if (rc != 0) {
    // The entry is in no list yet, so it can be freed directly, with whatever it has gathered so
    // far.
    freeEntry(ctx, e);
    return rc;
  }
  *out = e;
  *used = static_cast<size_t>(nul - p) + 2;
  return 0;
}

int32_t publicCache(int32_t ctx, Cache** out) { return publicStore(ctx, kAuthStore, out); }

// Replaces the user name and password, zero-filled to their 256 bytes (at most 255
// characters each, so both stay terminated).
void putCredentials(AuthEntry* e, const char* user, const char* pass) {
  explicit_bzero(e->user, sizeof e->user);
  explicit_bzero(e->pass, sizeof e->pass);
  std::strncpy(e->user, user ? user : "", sizeof e->user - 1);
  std::strncpy(e->pass, pass ? pass : "", sizeof e->pass - 1);
}

// The cache of an entry operation: 0x80431001 without an initialised cache, 0x804311fe
// for a null entry.
int32_t entryCache(int32_t ctx, const AuthEntry* e, Cache** out) {
  Cache* c = cacheOf(ctx);
  if (!c || !c->initialised) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  if (!e) return TEJ_HTTP_ERROR_INVALID;
  *out = c;
  return 0;
}

// Copies the credentials into new texts of the context (cache lock held).
int32_t copyCredentialsMem(int32_t ctx, const AuthEntry* e, char** user, char** pass) {
  if (!user || !pass) return TEJ_HTTP_ERROR_INVALID;
  // Both copies are made before the old texts go, so running out of memory leaves the caller's
  // pair untouched. *user and *pass must be initialised on entry, since their old contents are
  // wiped and freed.
  char* u = ctxStrdup(ctx, e->user, sizeof e->user);
  char* p = ctxStrdup(ctx, e->pass, sizeof e->pass);
  if (!u || !p) {
    wipeFree(ctx, u);
    wipeFree(ctx, p);
    return TEJ_HTTP_ERROR_NO_MEMORY;
  }
  wipeFree(ctx, *user);
  wipeFree(ctx, *pass);
  *user = u;
  *pass = p;
  return 0;
}

// Runs f on an entry under the cache's mutex; the entry checks' code when they fail.
template <typename F>
int32_t withEntry(int32_t ctx, AuthEntry* e, F f) {
  Cache* c = nullptr;
  if (int32_t r = entryCache(ctx, e, &c); r != 0) return r;
  MutexGuard g(&c->lock);
  return f();
}

int32_t setState(int32_t ctx, AuthEntry* e, int32_t state) {
  return withEntry(ctx, e, [&] {
    e->state = state;
    return 0;
  });
}

// A yes-or-no question about an entry; no when the entry checks fail.
template <typename F>
bool entryIs(int32_t ctx, AuthEntry* e, F question) {
  // f yields 1 for yes and 0 for no; comparing with 1 turns the error codes of the entry checks
  // into no.
  return withEntry(ctx, e, [&] { return question() ? 1 : 0; }) == 1;
}

}  // namespace

int32_t _tejHttpAuthCacheInit(int32_t ctx) {
  Cache* c = nullptr;
  if (int32_t r = createStore(ctx, kAuthStore, &c); r != 0) return r;
  c->limit = 4;
  c->initialised = 1;
  return 0;
}

int32_t _tejHttpAuthCacheTerm(int32_t ctx) {
  Cache* c = takeStore<Cache>(ctx, kAuthStore);
  if (!c) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  // Held entries are freed as well, so no entry pointer may be used after this.
  while (AuthEntry* e = c->head) {
    unlinkEntry(c, e);
    freeEntry(ctx, e);
  }
  pthread_mutex_destroy(&c->lock);
  _tejHttpCtxFree(ctx, c);
  return 0;
}

// Building the value needs the request's lock, so the caller must already hold it when the cache
// lock is taken here. A miss is not an error: the result is 0 with *out null.
int32_t _tejHttpAuthCacheGetPreemptive(int32_t ctx, AuthQuery* q, AuthEntry** out, bool proxy) {
  *out = nullptr;
  Cache* c = cacheOf(ctx);
  if (!c) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  MutexGuard g(&c->lock);
  AuthEntry* e = searchAuthCache(c, q, true, 0, nullptr, proxy);
  if (!e) return 0;
  // Done before the hold is counted, so a failure leaves no hold that the caller would not know to
  // release.
  if (int32_t r = _tejHttpAuthCacheResetAuthValue(ctx, q, e); r != 0) return r;
  e->lockCount++;
  *out = e;
  return 0;
}

// Finds an entry for a received challenge and, given a fresh element, replaces the stored one with
// it. Unlike the preemptive form it builds no field value. A miss returns 0 with *out null; a hit
// is held until _tejHttpAuthCacheUnlock or _tejHttpAuthCacheFree.
int32_t _tejHttpAuthCacheGetPrompted(int32_t ctx, AuthQuery* q, int32_t type, const char* realm, AuthEntry** out,
                                     const TejHttpAuthElement* fresh, bool proxy) {
  *out = nullptr;
  Cache* c = cacheOf(ctx);
  if (!c) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  uint8_t hash[16];
  realmHash(realm, realm ? std::strlen(realm) : 0, hash);
  MutexGuard g(&c->lock);
  AuthEntry* e = searchAuthCache(c, q, false, type, hash, proxy);
  if (!e) return 0;
  if (fresh) {
    TejHttpAuthElement copy{};
    char* block = nullptr;
    if (int32_t r = copyAuth(ctx, &copy, &block, fresh); r != 0) return r;
    // Has to be decided before the old block is freed, because the old nonce lies in it. The count
    // starts again only for a different nonce; a repeated one continues its numbering.
    const bool newNonce = e->elem.len[kAuthNonce] != fresh->len[kAuthNonce] ||
                          (fresh->len[kAuthNonce] &&
                           std::memcmp(e->elem.text[kAuthNonce], fresh->text[kAuthNonce], fresh->len[kAuthNonce]) != 0);
    _tejHttpCtxFree(ctx, e->elemBlock);
    e->elem = copy;
    e->elemBlock = block;
    if (newNonce) e->nonceCount = 0;
  }
  e->lockCount++;
  *out = e;
  return 0;
}

// Adds an entry without looking for an existing one of the same host and realm. The caller
// receives it with one hold, unregistered and at the head.
int32_t _tejHttpAuthCacheAdd(int32_t ctx, AuthQuery* q, const TejHttpAuthElement* el, const char* user,
                             const char* pass, AuthEntry** out, int32_t save, bool proxy) {
  *out = nullptr;
  Cache* c = cacheOf(ctx);
  if (!c) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  MutexGuard g(&c->lock);
  // Full: the least recently used entries nobody holds make room.
  while (c->count >= c->limit) {
    // Searched from the tail, where the least recently used entries are. With limit 4 and four
    // entries, one goes and the new one fills its place. With a limit of 0 or less the loop ends
    // once no free entry is left, and nothing is added.
    AuthEntry* victim = c->tail;
    while (victim && victim->lockCount != 0) victim = victim->prev;
    if (!victim) return 0;  // every entry is held: the caller goes on without one
    DeleteAuthInfo(ctx, c, victim);
  }
  auto* e = static_cast<AuthEntry*>(ctxCalloc(ctx, sizeof(AuthEntry)));
  if (!e) return TEJ_HTTP_ERROR_NO_MEMORY;
  int32_t rc = 0;
  if (proxy) {
    // Proxy entries get a URI made up from the proxy's host and port. Its empty path stays empty
    // in setEntryUri.
    TejHttpUriElement u{};
    u.scheme = "http";
    u.hostname = q->proxyHost;
    u.port = q->proxyPort;
    u.path = "";
    rc = setEntryUri(ctx, e, &u);
  } else {
    rc = setEntryUri(ctx, e, q->uri);
  }
  if (rc == 0) rc = copyAuth(ctx, &e->elem, &e->elemBlock, el);
  if (rc != 0) {
    freeEntry(ctx, e);
    return rc;
  }
  putCredentials(e, user, pass);
  realmHash(el->text[kAuthRealm], el->len[kAuthRealm], e->realmHash);
  e->lockCount = 1;
  pushHead(c, e);
  c->count++;
  // This call and the next lock the cache's mutex again while it is held here, so the mutex must
  // allow its owner to lock it repeatedly.
  _tejHttpAuthCacheUnregister(ctx, e);
  _tejHttpAuthCacheSetSaveStatus(ctx, e, save);
  *out = e;
  return 0;
}

void _tejHttpAuthCacheUnlock(int32_t ctx, AuthEntry* e) {
  Cache* c = cacheOf(ctx);
  if (!c || !e) return;
  MutexGuard g(&c->lock);
  // Guarded against going below 0: a negative count would make the entry look held for good. The
  // entry stays cached for later requests.
  if (e->lockCount > 0) e->lockCount--;
}

// Gives back the caller's hold and removes the entry if that was the last one. With other holders
// it stays in the list, but the caller must not use its pointer any more.
void _tejHttpAuthCacheFree(int32_t ctx, AuthEntry* e) {
  Cache* c = cacheOf(ctx);
  if (!c || !e) return;
  MutexGuard g(&c->lock);
  if (e->lockCount > 0) e->lockCount--;
  DeleteAuthInfo(ctx, c, e);
}

// From here on the preemptive search can pick the entry.
void _tejHttpAuthCacheQualify(int32_t ctx, AuthEntry* e) { setState(ctx, e, kStateQualified); }

int32_t _tejHttpAuthCacheRegister(int32_t ctx, AuthEntry* e) { return setState(ctx, e, kStateRegistered); }

int32_t _tejHttpAuthCacheUnregister(int32_t ctx, AuthEntry* e) { return setState(ctx, e, kStateUnregistered); }

bool _tejHttpAuthCacheIsQualified(int32_t ctx, AuthEntry* e) {
  return entryIs(ctx, e, [&] { return e->state == kStateQualified; });
}

// False also stands for a missing cache or a null entry, so it does not prove that the entry is
// registered.
bool _tejHttpAuthCacheIsUnregistered(int32_t ctx, AuthEntry* e) {
  return entryIs(ctx, e, [&] { return e->state == kStateUnregistered; });
}

bool _tejHttpAuthCacheIsStale(int32_t ctx, AuthEntry* e) {
  return entryIs(ctx, e, [&] { return e->elem.stale == 1; });
}

int32_t _tejHttpAuthCacheSetSaveStatus(int32_t ctx, AuthEntry* e, int32_t save) {
  return withEntry(ctx, e, [&] {
    e->save = save;
    return 0;
  });
}

int32_t _tejHttpAuthCacheGetSaveStatus(int32_t ctx, AuthEntry* e, int32_t* save) {
  return withEntry(ctx, e, [&] {
    if (!save) return TEJ_HTTP_ERROR_INVALID;
    *save = e->save;
    return 0;
  });
}

int32_t _tejHttpAuthCacheSetCredentials(int32_t ctx, AuthEntry* e, const char* user, const char* pass) {
  return withEntry(ctx, e, [&] {
    putCredentials(e, user, pass);
    return 0;
  });
}

int32_t _tejHttpAuthCacheCopyCredentialsMem(int32_t ctx, AuthEntry* e, char** user, char** pass) {
  return withEntry(ctx, e, [&] { return copyCredentialsMem(ctx, e, user, pass); });
}

// Copies the full 256 bytes of each text, so both buffers must be at least that large. Without a
// cache or entry they are left unwritten.
void _tejHttpAuthCacheCopyCredentials(int32_t ctx, AuthEntry* e, char* user, char* pass) {
  Cache* c = cacheOf(ctx);
  if (!c || !e) return;
  MutexGuard g(&c->lock);
  std::memcpy(user, e->user, sizeof e->user);
  std::memcpy(pass, e->pass, sizeof e->pass);
}

int32_t _tejHttpAuthCacheFlush(int32_t ctx) {
  Cache* c = cacheOf(ctx);
  if (!c || !c->initialised) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  MutexGuard g(&c->lock);
  for (AuthEntry* e = c->head; e;) {
    // Read beforehand, since the deletion may free e. Held entries survive the flush.
    AuthEntry* next = e->next;
    DeleteAuthInfo(ctx, c, e);
    e = next;
  }
  return 0;
}

void _tejHttpAuthCacheFreeAuthValue(int32_t ctx, char* value) { wipeFree(ctx, value); }

// Shares its counter with createAuthValue, so numbers from both paths never repeat for a nonce.
// Without a cache or entry the answer counts as the first, 1.
uint32_t authCacheNextNonceCount(int32_t ctx, AuthEntry* e) {
  Cache* c = cacheOf(ctx);
  if (!c || !e) return 1;
  MutexGuard g(&c->lock);
  return ++e->nonceCount;
}

}  // namespace oxa::http

using namespace oxa::http;

int32_t tejHttpAuthCacheFlush(int32_t ctxId) {
  Cache* c = nullptr;
  if (int32_t r = publicCache(ctxId, &c); r != 0) return r;
  return _tejHttpAuthCacheFlush(ctxId);
}

int32_t tejHttpAuthCacheSetEntryMax(int32_t ctxId, int32_t entryMax) {
  Cache* c = nullptr;
  if (int32_t r = publicCache(ctxId, &c); r != 0) return r;
  MutexGuard g(&c->lock);
  // Lowering the limit removes nothing at once; the next _tejHttpAuthCacheAdd evicts until there
  // is room. Import evicts nothing and refuses instead.
  c->limit = entryMax;
  return 0;
}

int32_t tejHttpAuthCacheGetEntryMax(int32_t ctxId, int32_t* entryMax) {
  Cache* c = nullptr;
  if (int32_t r = publicCache(ctxId, &c); r != 0) return r;
  if (!entryMax) return TEJ_HTTP_ERROR_INVALID;
  MutexGuard g(&c->lock);
  *entryMax = c->limit;
  return 0;
}

// With a null buffer it reports the size alone, which is 9 when no entry is to be saved. The
// entries may change between that call and the one that writes, so the second can still fail with
// a size error.
int32_t tejHttpAuthCacheExport(int32_t ctxId, void* buffer, size_t size, size_t* required) {
  Cache* c = nullptr;
  if (int32_t r = publicCache(ctxId, &c); r != 0) return r;
  if (!buffer && !required) return TEJ_HTTP_ERROR_INVALID;
  MutexGuard g(&c->lock);
  size_t total = kBlockHeader;
  uint32_t records = 0;
  for (const AuthEntry* e = c->tail; e; e = e->prev) {
    if (!e->save) continue;
    total += recordSize(e);
    ++records;
  }
  if (required) *required = total;
  if (!buffer) return 0;
  // Piece by piece: a buffer too small for all holds the header and the records that fit.
  if (size < kBlockHeader) return TEJ_HTTP_ERROR_SIZE;
  auto* p = static_cast<uint8_t*>(buffer);
  p[0] = 1;
  putLe32(p + 1, static_cast<uint32_t>(c->limit));
  // The count is that of the records that follow, so a block always fits a cache of
  // the same limit again.
  putLe32(p + 5, records);
  size_t o = kBlockHeader;
  // Written from the tail because the import pushes each record to the head: entries A, B, C are
  // stored as C, B, A and end up as A, B, C again.
  for (const AuthEntry* e = c->tail; e; e = e->prev) {
    if (!e->save) continue;
    const size_t n = recordSize(e);
    // o never exceeds size, so the subtraction cannot wrap.
    if (n > size - o) return TEJ_HTTP_ERROR_SIZE;
    writeRecord(p + o, e);
    o += n;
  }
  return 0;
}

// Adds the records to those already cached, without evicting. The limit in the header is not
// applied to this cache.
int32_t tejHttpAuthCacheImport(int32_t ctxId, const void* buffer, size_t size) {
  Cache* c = nullptr;
  if (int32_t r = publicCache(ctxId, &c); r != 0) return r;
  if (!buffer || size == 0) return TEJ_HTTP_ERROR_INVALID;
  if (size < kBlockHeader) return TEJ_HTTP_ERROR_SIZE;
  const auto* p = static_cast<const uint8_t*>(buffer);
  if (p[0] != 1) {
    std::printf("[LibHttp] authentication cache import refused: version %u\n", p[0]);
    return TEJ_HTTP_ERROR_INVALID;
  }
  const uint32_t records = getLe32(p + 5);
  MutexGuard g(&c->lock);
  // Added in 64 bits so that a huge announced count cannot wrap, and a negative limit is excluded
  // first because its cast would be enormous. With 3 entries, limit 4 and 2 records, 5 > 4 refuses
  // the block before anything is read.
  if (c->limit < 0 || static_cast<uint64_t>(c->count) + records > static_cast<uint64_t>(c->limit)) {
    std::printf("[LibHttp] authentication cache import refused: %u entries do not fit\n", records);
    return TEJ_HTTP_ERROR_SIZE;
  }
  size_t o = kBlockHeader;
  uint32_t read = 0;
  while (o < size) {
    // size must be the exact length of the block, since even one byte behind the last announced
    // record ends here. Entries read before an error stay in the cache.
    if (read == records || c->count >= c->limit) {
      std::printf("[LibHttp] authentication cache import: more records than announced\n");
      return TEJ_HTTP_ERROR_SIZE;
    }
    AuthEntry* e = nullptr;
    size_t used = 0;
    if (int32_t r = readRecord(ctxId, p + o, size - o, &e, &used); r != 0) {
      std::printf("[LibHttp] authentication cache import: record %u refused (0x%08x)\n", read,
                  static_cast<unsigned>(r));
      return r;
    }
    pushHead(c, e);
    c->count++;
    // An imported entry is known but has not proven itself here yet; it is exported again.
    _tejHttpAuthCacheRegister(ctxId, e);
    _tejHttpAuthCacheSetSaveStatus(ctxId, e, 1);
    ++read;
    // Moves to the byte behind the record's end mark, where the next tag 2 is expected.
    o += used;
  }
  return 0;
}
