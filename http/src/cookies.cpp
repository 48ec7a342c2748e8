// The cookie store of an HTTP context: Set-Cookie parsing, domain buckets and the domain
// recency list, the limits (total size, count, per domain, one cookie's size), the Cookie
// value for a request, and the checksummed export block.
//
// All store work runs under the store's recursive lock, the Cookie value is composed
// under it too, so a cookie is freed as soon as it is dropped.
#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "platform/hash.h"
#include "platform/rtc.h"

namespace oxa::http {
namespace {

// bucketOf derives an index from four bits of a digest, 0 to 15, so this count and the shift there
// must change together.
constexpr int kBuckets = 16;
// The most domains that insertCookie evicts in one go when the store is full.
constexpr int kDropDomains = 10;
constexpr size_t kHeaderBytes = 20;  // body length and digest in front of an export body
static_assert(kHeaderBytes == 4 + TEJ_MD5_DIGEST_SIZE);
// These numbers are part of the stored block format, so a changed value would make existing blocks
// unreadable. Domain to ext2 must stay consecutive in this order, because importLocked turns the
// type into an array index by subtracting kItemDomain.
constexpr uint8_t kItemExpiry = 1, kItemDomain = 2, kItemName = 3, kItemValue = 4, kItemPath = 5, kItemExt1 = 6,
                  kItemExt2 = 7, kItemPorts = 8, kItemPortCount = 9, kItemSecure = 10, kItemEnd = 0xff;

// One cookie with its own heap copies of all texts. Every builder starts from zeroed memory, so
// freeCookie can release a half-built one. Once insertCookie has taken it, the store owns it.
struct Cookie {
  char* name;
  char* value;
  // Lower case, which lets insertCookie find the domain with a plain strcmp. A leading '.' means
  // that subdomains match too; without it domainMatch asks for the exact host.
  char* domain;
  char* path;
  char* ext1;
  char* ext2;
  uint16_t* ports;
  Cookie* next;
  uint64_t expiry;  // 0: session cookie
  // Result of cookieSize, taken once before the insert. The same number is added to and later
  // subtracted from the store total, so it must not change while the cookie is stored.
  uint32_t size;
  uint32_t portCount;
  uint32_t origin;  // 4 from a response or an add, 0 from an import
  uint32_t secure;
};

// All cookies that share one domain text. Each entry sits in two lists at once: its bucket's chain
// for lookup, and the store-wide recency list that decides what is evicted first.
struct Domain {
  Domain* bucketNext;
  Domain* bucketPrev;
  Domain* older;
  Domain* newer;
  Cookie* cookies;  // oldest first
  // Must stay alive until unlinkDomain has run, since the bucket index is computed from it again.
  char* text;
  uint32_t count;
};

// Limits, counters and the two ways into the domains. The sums total and number must match the
// cookies reachable through the lists, so every change to them goes through insertCookie and
// dropCookie.
struct Store {
  uint32_t totalLimit;
  uint32_t total;
  uint32_t cookieLimit;
  // Highest total seen. A flush lowers total but leaves the peaks as they are.
  uint32_t peakTotal;
  // Extra room for domain, path and the ext texts on top of cookieLimit, used by checkCookieSize.
  uint32_t allowance;
  Domain* newest;
  Domain* oldest;
  Domain* buckets[kBuckets];
  // Has to be recursive: setLimit holds it while setConf locks it again.
  pthread_mutex_t lock;
  uint32_t perDomainLimit;
  uint32_t numberLimit;
  uint32_t peakNumber;
  uint32_t number;
  // Counts cookies evicted to make room; replaced and flushed ones are left out.
  uint32_t removed;
  uint32_t initialised;
};

// Can yield null, so callers test the result before they use it.
Store* storeOf(int32_t ctx) { return storeIn<Store>(ctx, kCookieStore); }

uint64_t nowTick() {
  TejRtcTick t = 0;
  tejRtcGetCurrentTick(&t);
  return t;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// a need not be terminated, b must be. The length test comes first, so a prefix such as "sec" does
// not pass for "secure".
bool equalsNoCase(const char* a, size_t alen, const char* b) {
  return alen == std::strlen(b) && strncasecmp(a, b, alen) == 0;
}

// Dotted IPv4 address: four decimal numbers 0..255.
bool isIpv4(const char* s, size_t len) {
  int parts = 0;
  size_t i = 0;
  while (i < len) {
    size_t digits = 0;
    unsigned v = 0;
    // Up to four digits are read so that a run that is too long is noticed below, while v stays
    // far from overflow.
    while (i < len && s[i] >= '0' && s[i] <= '9' && digits < 4) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || v > 255) return false;
    ++parts;
    if (i == len) break;
    // A fifth part or a trailing dot fails here: "1.2.3.4." is no address, so callers strip the
    // final dot before they ask.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
    if (i == len) return false;
  }
  return parts == 4;
}

// The suffix of name that forms its minimum domain; false when it has none.
bool minimumDomain(const char* name, size_t len, size_t* start) {
  size_t end = len;
  if (end > 0 && name[end - 1] == '.') --end;
  // Last label.
  size_t dot1 = end;
  while (dot1 > 0 && name[dot1 - 1] != '.') --dot1;
  // A name without a dot, or with an empty last label, has no minimum domain.
  if (dot1 == 0 || dot1 == end) return false;
  const char* last = name + dot1;
  const size_t lastLen = end - dot1;
  // Label before it.
  const size_t prevEnd = dot1 - 1;
  size_t dot2 = prevEnd;
  while (dot2 > 0 && name[dot2 - 1] != '.') --dot2;
  const size_t prevLen = prevEnd - dot2;
  if (prevLen == 0) return false;
  static const char* const kGeneric[] = {"com", "edu", "net", "org", "gov", "mil", "int"};
  // A second-level label of three or more characters is taken for a registered name, and so is a
  // shorter one under a generic ending: "ab.com" stays at two labels. This also lets "com.au"
  // through, which is why parseSetCookie asks publicSuffix too.
  bool two = prevLen > 2;
  for (const char* g : kGeneric) two = two || equalsNoCase(last, lastLen, g);
  if (two) {
    *start = dot2;
    return true;
  }
  // For example "co.uk": a third label is needed and there is none.
  if (dot2 == 0) return false;  // fewer than three labels
  size_t dot3 = dot2 - 1;
  while (dot3 > 0 && name[dot3 - 1] != '.') --dot3;
  // For example ".co.uk": the third label is the empty text in front of the leading dot.
  if (dot2 - 1 == dot3) return false;  // empty third label
  *start = dot3;
  return true;
}

// Whether a domain (a leading and a trailing dot ignored) is a public suffix, a name under
// which unrelated sites register (com.au, org.uk, github.io): libpsl's built-in copy of
// the Public Suffix List, its private section included. A name the list does not know is
// none (no implicit "*" rule), so single-label and local names keep their cookies.
bool publicSuffix(const char* name, size_t len) {
  if (len > 0 && name[0] == '.') {
    ++name;
    --len;
  }
  if (len > 0 && name[len - 1] == '.') --len;
  char lower[256];
  // A name that is empty or does not fit the buffer counts as no public suffix.
  if (len == 0 || len >= sizeof lower) return false;
  // The list lookup expects lower-case names.
  for (size_t i = 0; i < len; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  lower[len] = '\0';
  const psl_ctx_t* list = psl_builtin();
  if (!list) return false;  // no list built in: the label rule of minimumDomain stands alone
  return psl_is_public_suffix2(list, lower, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) == 1;
}

int bucketOf(const char* domain) {
  const size_t len = std::strlen(domain);
  size_t start = 0;
  // Single labels and the like have no minimum domain; the whole text is hashed then.
  if (!minimumDomain(domain, len, &start)) start = 0;
  size_t b = start, e = len;
  if (e > b && domain[e - 1] == '.') --e;
  // Without this, the stored ".localhost" and the host "localhost" would land in different
  // buckets.
  if (e > b && domain[b] == '.') ++b;
  char lower[256];
  const size_t n = std::min(e - b, sizeof lower);
  for (size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(domain[b + i])));
  uint8_t digest[16];
  tejMd5Digest(lower, n, digest);
  // The upper four bits of the first digest byte, for example 0xa7 gives bucket 10.
  return digest[0] >> 4;
}

// Domain match of cookie domain d against host h (case-insensitive, one trailing '.' of
// either ignored).
bool domainMatch(const char* d, const char* h) {
  size_t dl = std::strlen(d), hl = std::strlen(h);
  if (dl > 0 && d[dl - 1] == '.') --dl;
  if (hl > 0 && h[hl - 1] == '.') --hl;
  // An address has no subdomains, and a cookie domain without a leading dot belongs to one host,
  // so both need full equality.
  if (isIpv4(h, hl) || d[0] != '.') return dl == hl && strncasecmp(d, h, dl) == 0;
  // ".example.com" also covers the bare host "example.com", which is one character shorter.
  if (dl == hl + 1 && strncasecmp(d + 1, h, hl) == 0) return true;
  return dl <= hl && strncasecmp(h + hl - dl, d, dl) == 0;
}

// The cookie path must be the request path or one of its ancestors, ending at a '/'.
bool pathMatch(const char* cookiePath, const char* reqPath) {
  if (!_tejHttpHasValidLength(reqPath)) reqPath = "/";
  const size_t cl = std::strlen(cookiePath);
  if (strncasecmp(cookiePath, reqPath, cl) != 0) return false;
  // Equal so far means reqPath has at least cl characters, so reading reqPath[cl] stays inside the
  // text. Cookie path "/docs" accepts "/docs" and "/docs/a" but not "/docsearch"; "/docs/" passes
  // through the last test.
  return reqPath[cl] == '\0' || reqPath[cl] == '/' || (cl > 0 && cookiePath[cl - 1] == '/');
}

// A missing text counts 0, an empty one 1 for its terminator.
size_t textSize(const char* s) { return s ? std::strlen(s) + 1 : 0; }

// Accepts null and partly filled cookies. It touches no list and no counter, so a stored cookie
// must go through dropCookie instead.
void freeCookie(int32_t ctx, Cookie* c) {
  if (!c) return;
  for (char* t : {c->name, c->value, c->domain, c->path, c->ext1, c->ext2}) {
    // Cookie values can be session credentials, so the texts are wiped before release;
    // explicit_bzero is not optimised away as a plain memset before a free may be.
    if (t) explicit_bzero(t, std::strlen(t));
    _tejHttpCtxFree(ctx, t);
  }
  _tejHttpCtxFree(ctx, c->ports);
  _tejHttpCtxFree(ctx, c);
}

// Takes the domain out of both lists and frees nothing. A missing neighbour means the domain was
// at that end, so the head of the bucket, oldest or newest moves instead.
void unlinkDomain(Store* s, Domain* d) {
  const int b = bucketOf(d->text);
  if (d->bucketPrev) d->bucketPrev->bucketNext = d->bucketNext;
  else s->buckets[b] = d->bucketNext;
  if (d->bucketNext) d->bucketNext->bucketPrev = d->bucketPrev;
  if (d->older) d->older->newer = d->newer;
  else s->oldest = d->newer;
  if (d->newer) d->newer->older = d->older;
  else s->newest = d->older;
}

// Moves a domain to the newest end, or puts a fresh one there: with both of its links null the
// unlinking steps do nothing. The bucket chain is left alone, so composeLocked may call this while
// it walks that chain.
void makeNewest(Store* s, Domain* d) {
  // The steps below would link a domain that is already newest to itself.
  if (s->newest == d) return;
  if (d->older) d->older->newer = d->newer;
  else if (s->oldest == d) s->oldest = d->newer;
  if (d->newer) d->newer->older = d->older;
  d->newer = nullptr;
  d->older = s->newest;
  if (s->newest) s->newest->newer = d;
  s->newest = d;
  if (!s->oldest) s->oldest = d;
}

// Drops one cookie of a domain from the counts and frees it.
void dropCookie(int32_t ctx, Store* s, Domain* d, Cookie** link, bool countRemoved) {
  // link is the pointer that leads to the cookie, the list head or a predecessor's next.
  // Afterwards it holds the following cookie, so a loop that drops must not advance.
  Cookie* c = *link;
  *link = c->next;
  d->count--;
  s->number--;
  // Clamped, so that the unsigned total cannot wrap below zero.
  s->total -= std::min(s->total, c->size);
  if (countRemoved) s->removed++;
  freeCookie(ctx, c);
}

// Frees the domain together with its cookies. The caller must read d->newer before this call if it
// wants to go on along the recency list.
void dropDomain(int32_t ctx, Store* s, Domain* d, bool countRemoved) {
  while (d->cookies) dropCookie(ctx, s, d, &d->cookies, countRemoved);
  // Must come before text is freed, as the bucket index is computed from it.
  unlinkDomain(s, d);
  _tejHttpCtxFree(ctx, d->text);
  _tejHttpCtxFree(ctx, d);
}

// Empties the store but keeps limits, peaks and the removed count. Callers hold the lock, apart
// from the teardown of the store.
void flushLocked(int32_t ctx, Store* s) {
  while (s->oldest) dropDomain(ctx, s, s->oldest, false);
}

// Inserts one new cookie (ownership passes to the store).
int32_t insertCookie(int32_t ctx, Store* s, Cookie* c) {
  constexpr uint32_t n = 1;
  const uint32_t size = c->size;
  // The clamp matters when setConf has lowered totalLimit below the current total: the free room
  // is then 0 instead of a wrapped huge number. With limit 81920 and total 81000, 920 bytes are
  // left and a cookie of 1000 does not fit.
  auto noRoom = [&] { return s->totalLimit - std::min(s->totalLimit, s->total) < size; };
  if (noRoom() || s->number >= s->numberLimit || s->number + n > s->numberLimit) {
    int dropped = 0;
    // Whole domains go, least recently used first, and room is not tested again in between, so up
    // to kDropDomains disappear even if the first one freed enough. The new cookie's own domain
    // can be among them, which is why it is looked up only afterwards.
    for (Domain* d = s->oldest; d && dropped < kDropDomains;) {
      Domain* next = d->newer;
      if (d->count > 0) {
        dropDomain(ctx, s, d, true);
        ++dropped;
      }
      d = next;
    }
  }
  // Still too large or too many: the cookie is freed and the result is 0, so success does not
  // prove that it was stored. In every outcome the caller must not touch c again.
  if (noRoom() || s->number + n > s->numberLimit) {
    freeCookie(ctx, c);
    return 0;
  }
  const int b = bucketOf(c->domain);
  Domain* d = s->buckets[b];
  while (d && std::strcmp(d->text, c->domain) != 0) d = d->bucketNext;
  const uint64_t now = nowTick();
  if (d) {
    if (d->count + n > s->perDomainLimit) {
      // At a limit of 50 with 50 stored, excess is 1. It is larger when the limit was lowered
      // while the domain held more.
      uint32_t excess = d->count + n - s->perDomainLimit;
      for (Cookie** l = &d->cookies; *l && excess > 0;) {
        // The first pass takes cookies whose expiry lies before now, in list order. Session
        // cookies have expiry 0 and therefore belong to this group.
        if ((*l)->expiry < now) {
          dropCookie(ctx, s, d, l, true);
          --excess;
        } else {
          l = &(*l)->next;
        }
      }
      // If that was not enough, the oldest cookies go from the front of the list, whatever their
      // expiry.
      while (excess > 0 && d->cookies) {
        dropCookie(ctx, s, d, &d->cookies, true);
        --excess;
      }
    }
    for (Cookie** l = &d->cookies; *l;) {
      Cookie* o = *l;
      // Names and paths are compared with case here, unlike the path test for a request.
      const bool sameName = o->name && c->name && std::strcmp(o->name, c->name) == 0;
      const bool samePath = std::strcmp(o->path, c->path) == 0;
      if ((sameName && samePath) || (!o->name && !c->name) || (!o->value && !c->value)) {
        // A replacement, not an eviction, so it does not raise the removed count.
        dropCookie(ctx, s, d, l, false);
      } else {
        l = &o->next;
      }
    }
    // Appending keeps the list oldest first, the order that the eviction above and the ties in
    // composeLocked depend on.
    Cookie** tail = &d->cookies;
    while (*tail) tail = &(*tail)->next;
    *tail = c;
    d->count += n;
    makeNewest(s, d);
  } else {
    d = static_cast<Domain*>(ctxCalloc(ctx, sizeof(Domain)));
    char* text = ctxStrdup(ctx, c->domain, 1024);
    // Nothing has been linked or counted yet, so a failure only has to release the three blocks.
    if (!d || !text) {
      _tejHttpCtxFree(ctx, d);
      _tejHttpCtxFree(ctx, text);
      freeCookie(ctx, c);
      return TEJ_HTTP_ERROR_NO_MEMORY;
    }
    d->text = text;
    d->cookies = c;
    d->count = n;
    d->bucketNext = s->buckets[b];
    if (d->bucketNext) d->bucketNext->bucketPrev = d;
    s->buckets[b] = d;
    makeNewest(s, d);
  }
  // Reached by both branches after the cookie is linked, so the counters change only for a cookie
  // that is really in the store.
  s->total += size;
  s->number += n;
  s->peakTotal = std::max(s->peakTotal, s->total);
  s->peakNumber = std::max(s->peakNumber, s->number);
  return 0;
}

// Copies n bytes and adds a terminator; n may be 0 and gives an empty text. Null means out of
// memory, and the caller owns the result.
char* dupRange(int32_t ctx, const char* p, size_t n) {
  auto* t = static_cast<char*>(_tejHttpCtxMalloc(ctx, n + 1));
  if (!t) return nullptr;
  if (n) std::memcpy(t, p, n);
  t[n] = '\0';
  return t;
}

// Parsed pieces of one Set-Cookie value (pointers into the value).
struct Piece {
  const char* name = nullptr;
  size_t nameLen = 0;
  const char* value = nullptr;
  size_t valueLen = 0;
  // Kept apart from the length so that a missing part differs from an empty one: "a=" has a value
  // of length 0, "a" has none.
  bool hasName = false;
  bool hasValue = false;
};

// Splits at the first '=' and trims white space around both halves; later '=' signs stay in the
// value. " a = b=c " gives name "a" and value "b=c".
Piece readToken(const char* t, size_t len) {
  Piece p;
  size_t i = 0;
  while (i < len && isSpace(t[i])) ++i;
  size_t eq = i;
  while (eq < len && t[eq] != '=') ++eq;
  size_t ne = eq;
  while (ne > i && isSpace(t[ne - 1])) --ne;
  // Text that starts with '=' has a value but no name, and blank text has neither.
  if (ne > i) {
    p.name = t + i;
    p.nameLen = ne - i;
    p.hasName = true;
  }
  if (eq < len) {
    size_t v = eq + 1;
    while (v < len && isSpace(t[v])) ++v;
    size_t ve = len;
    while (ve > v && isSpace(t[ve - 1])) --ve;
    p.value = t + v;
    p.valueLen = ve - v;
    p.hasValue = true;
  }
  return p;
}

// Cookie size: every text with its terminator, 2 bytes per port.
uint32_t cookieSize(const Cookie* c) {
  size_t n = 0;
  for (const char* t : {c->name, c->value, c->domain, c->path, c->ext1, c->ext2}) n += textSize(t);
  return static_cast<uint32_t>(n + 2u * c->portCount);
}

// Terminators and ports are not counted here, unlike in cookieSize. With the default limits, name
// and value together may reach 4096 characters, and all texts together 4096 + 512 = 4608.
int32_t checkCookieSize(const Store* s, const Cookie* c) {
  const size_t name = c->name ? std::strlen(c->name) : 0;
  const size_t value = c->value ? std::strlen(c->value) : 0;
  if (name > s->cookieLimit || name + value > s->cookieLimit) return TEJ_HTTP_ERROR_SIZE;
  size_t all = name + value;
  for (const char* t : {c->domain, c->path, c->ext1, c->ext2}) all += t ? std::strlen(t) : 0;
  if (all > static_cast<size_t>(s->cookieLimit) + s->allowance) return TEJ_HTTP_ERROR_SIZE;
  return 0;
}

void lowerText(char* t) {
  for (; t && *t; ++t) *t = static_cast<char>(std::tolower(static_cast<unsigned char>(*t)));
}

// Parses one Set-Cookie value received from host with the request path. *out is null
// when the value yields no cookie without an error.
int32_t parseSetCookie(int32_t ctx, const Store* s, const char* text, size_t len, const char* host,
                       const char* reqPath, Cookie** out) {
  *out = nullptr;
  // The lock must be held, because the limits in s are read further down. Nothing is inserted: on
  // success the caller owns *out and either passes it to insertCookie or frees it.
  if (!text || !host) return TEJ_HTTP_ERROR_INVALID;
  // First token: the name and value.
  size_t end0 = 0;
  while (end0 < len && text[end0] != ';') ++end0;
  const Piece first = readToken(text, end0);
  if (!first.hasName && !first.hasValue) return 0;
  uint64_t expiry = 0;
  bool maxAge = false;
  bool secure = false;
  const char* domain = nullptr;
  size_t domainLen = 0;
  const char* path = nullptr;
  size_t pathLen = 0;
  // Attributes, applied from the last to the first.
  size_t e = len;
  // Here e is the end of the attribute to read. For "a=b; Path=/; Secure" end0 is 3 and e starts
  // at 19; the first round reads " Secure" from 12 and sets e to 11, the second reads " Path=/"
  // from 4 and sets e to 3, which ends the loop.
  while (e > end0) {
    size_t b = e;
    while (b > end0 + 1 && text[b - 1] != ';') --b;
    const Piece p = readToken(text + b, e - b);
    e = b - 1;
    if (!p.hasName) continue;
    if (equalsNoCase(p.name, p.nameLen, "secure")) {
      if (!p.hasValue || p.valueLen == 0) secure = true;
    } else if (!p.hasValue) {
      continue;
    } else if (equalsNoCase(p.name, p.nameLen, "max-age")) {
      size_t i = 0;
      const bool neg = p.valueLen > 0 && p.value[0] == '-';
      if (neg) ++i;
      uint64_t secs = 0;
      size_t digits = 0;
      while (i < p.valueLen && i < 21 && p.value[i] >= '0' && p.value[i] <= '9') {
        // Growth stops above 10^12, so secs stays near 10^13 at most and the product with
        // 1'000'000 below still fits into 64 bits.
        secs = secs > 1'000'000'000'000ull ? secs : secs * 10 + static_cast<uint64_t>(p.value[i] - '0');
        ++i;
        ++digits;
      }
      // Without a digit the attribute is ignored. Text after the digits is not looked at, so "60x"
      // counts as 60.
      if (digits == 0) continue;
      // A number that is not positive expires the cookie at once.
      expiry = (neg || secs == 0) ? 1 : nowTick() + secs * 1'000'000ull;
      // Max-Age wins over Expires in either order: an Expires read later is skipped, and one read
      // earlier has just been overwritten.
      maxAge = true;
    } else if (equalsNoCase(p.name, p.nameLen, "expires")) {
      // As attributes are read backwards, the rightmost Expires with a usable date is the one that
      // counts.
      if (maxAge || expiry != 0) continue;
      char date[64];
      // A longer date is cut to 63 characters so that it fits with its terminator.
      const size_t n = std::min(p.valueLen, sizeof date - 1);
      std::memcpy(date, p.value, n);
      date[n] = '\0';
      TejRtcTick t = 0;
      // Tick 0 would read as a session cookie, so 1 stands for it. A date that cannot be parsed
      // leaves expiry as it was.
      if (tejRtcParseDateTime(&t, date) == 0) expiry = t == 0 ? 1 : t;
    } else if (equalsNoCase(p.name, p.nameLen, "domain") && p.valueLen > 0) {
      size_t start = 0;
      // A single bad Domain attribute rejects the whole cookie, even if another Domain attribute
      // would be acceptable. The result is 0 with *out null, not an error.
      if (!minimumDomain(p.value, p.valueLen, &start) || publicSuffix(p.value, p.valueLen)) {
        std::printf("[LibHttp] cookie from %s dropped: domain attribute is a public suffix\n", host);
        return 0;
      }
      // Overwritten by each earlier attribute in the text, so the leftmost Domain wins; Path works
      // the same way.
      domain = p.value;
      domainLen = p.valueLen;
    } else if (equalsNoCase(p.name, p.nameLen, "path") && p.valueLen > 0) {
      path = p.value;
      pathLen = p.valueLen;
    }
  }
  auto* c = static_cast<Cookie*>(ctxCalloc(ctx, sizeof(Cookie)));
  if (!c) return TEJ_HTTP_ERROR_NO_MEMORY;
  int32_t rc = 0;
  // From here on errors are collected in rc, so the single exit below can free whatever has been
  // built.
  if (first.hasName && !(c->name = dupRange(ctx, first.name, first.nameLen))) rc = TEJ_HTTP_ERROR_NO_MEMORY;
  if (rc == 0 && first.hasValue && !(c->value = dupRange(ctx, first.value, first.valueLen))) {
    rc = TEJ_HTTP_ERROR_NO_MEMORY;
  }
  // Domain: the attribute or the host, with a '.' in front unless it is an address or a
  // host that is itself a public suffix (its cookie then goes back to it alone).
  if (rc == 0) {
    const char* d = domain ? domain : host;
    size_t dl = domain ? domainLen : std::strlen(host);
    const bool dot = d[0] != '.' && !isIpv4(d, dl > 0 && d[dl - 1] == '.' ? dl - 1 : dl) &&
                     (domain || !publicSuffix(d, dl));
    // Two extra bytes: one for the leading dot, one for the terminator.
    c->domain = static_cast<char*>(_tejHttpCtxMalloc(ctx, dl + 2));
    if (!c->domain) {
      rc = TEJ_HTTP_ERROR_NO_MEMORY;
    } else {
      size_t o = 0;
      if (dot) c->domain[o++] = '.';
      std::memcpy(c->domain + o, d, dl);
      c->domain[o + dl] = '\0';
      lowerText(c->domain);
      // A host may set cookies just for a domain that covers it: "a.example.com" may name
      // ".example.com" but not "b.example.com".
      if (!domainMatch(c->domain, host)) rc = TEJ_HTTP_ERROR_PARSE_INVALID;
    }
  }
  // Path: the attribute, else the request path up to its last '/'.
  if (rc == 0) {
    const char* p = path;
    size_t pl = pathLen;
    if (!p) {
      p = reqPath ? reqPath : "";
      const char* slash = std::strrchr(p, '/');
      // The '/' itself is kept: "/docs/page" becomes "/docs/" with length 6. A path without any
      // '/' falls back to "/".
      pl = slash ? static_cast<size_t>(slash - p) + 1 : 0;
      if (pl == 0) {
        p = "/";
        pl = 1;
      }
    }
    c->path = static_cast<char*>(_tejHttpCtxMalloc(ctx, pl + 1));
    if (!c->path) rc = TEJ_HTTP_ERROR_NO_MEMORY;
    else _sweep_path(c->path, p, pl);
  }
  if (rc == 0) {
    c->expiry = expiry;
    c->secure = secure ? 1 : 0;
    c->origin = 4;
    // Taken after all texts are set, since the store's accounting relies on it.
    c->size = cookieSize(c);
    rc = checkCookieSize(s, c);
  }
  if (rc != 0) {
    freeCookie(ctx, c);
    return rc;
  }
  *out = c;
  return 0;
}

// Sort entry that points into the store, so it is valid only while the lock is held. The lengths
// are cached for the comparisons.
struct Found {
  const Cookie* c;
  size_t pathLen;
  size_t domainLen;
};

// Composes the Cookie value for host, path and scheme into a new text of the context
// (under the store lock). TEJ_HTTP_ERROR_NOT_FOUND when no cookie applies.
int32_t composeLocked(int32_t ctx, Store* s, const char* host, const char* path, const char* scheme, char** out) {
  *out = nullptr;
  const bool https = scheme && strcasecmp(scheme, "https") == 0;
  const uint64_t now = nowTick();
  const int b = bucketOf(host);
  size_t count = 0;
  for (Domain* d = s->buckets[b]; d; d = d->bucketNext) {
    // An upper bound that includes cookies the filters below leave out; it sizes the array.
    if (domainMatch(d->text, host)) count += d->count;
  }
  if (count == 0) return TEJ_HTTP_ERROR_NOT_FOUND;
  auto* found = static_cast<Found*>(_tejHttpCtxMalloc(ctx, count * sizeof(Found)));
  if (!found) return TEJ_HTTP_ERROR_NO_MEMORY;
  size_t n = 0;
  // Every domain of the host that holds cookies becomes the newest, whether or not one of
  // them goes along with this request.
  for (Domain* d = s->buckets[b]; d; d = d->bucketNext) {
    if (d->count == 0 || !domainMatch(d->text, host)) continue;
    for (const Cookie* c = d->cookies; c && n < count; c = c->next) {
      if (!pathMatch(c->path, path) || (c->secure && !https)) continue;
      // Expired cookies are passed over but stay in the store until an insert replaces or evicts
      // them.
      if (c->expiry != 0 && c->expiry < now) continue;
      found[n++] = Found{c, std::strlen(c->path), std::strlen(c->domain)};
    }
    makeNewest(s, d);
  }
  // Longer paths come first, so "/docs/" precedes "/"; then longer domains. The stable sort leaves
  // remaining ties in list order, which is oldest first within a domain.
  std::stable_sort(found, found + n, [](const Found& a, const Found& b2) {
    return a.pathLen != b2.pathLen ? a.pathLen > b2.pathLen : a.domainLen > b2.domainLen;
  });
  size_t need = 1;
  for (size_t i = 0; i < n; ++i) {
    const Cookie* c = found[i].c;
    // Two bytes are reserved per cookie for "; " although the first needs none. "a=1; b=2" takes 9
    // bytes with its terminator, and need is 1 + 5 + 5 = 11.
    need += (c->name ? std::strlen(c->name) : 0) + (c->name && c->value ? 1 : 0) +
            (c->value ? std::strlen(c->value) : 0) + 2;
  }
  int32_t rc = n == 0 ? TEJ_HTTP_ERROR_NOT_FOUND : 0;
  char* text = rc == 0 ? static_cast<char*>(_tejHttpCtxMalloc(ctx, need)) : nullptr;
  if (rc == 0 && !text) rc = TEJ_HTTP_ERROR_NO_MEMORY;
  if (rc == 0) {
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
      const Cookie* c = found[i].c;
      if (i > 0) {
        std::memcpy(text + o, "; ", 2);
        o += 2;
      }
      if (c->name) {
        std::memcpy(text + o, c->name, std::strlen(c->name));
        o += std::strlen(c->name);
      }
      // The '=' is written only between a name and a value, so a cookie that has just one of them
      // goes out as that bare text.
      if (c->name && c->value) text[o++] = '=';
      if (c->value) {
        std::memcpy(text + o, c->value, std::strlen(c->value));
        o += std::strlen(c->value);
      }
    }
    text[o] = '\0';
    *out = text;
  }
  _tejHttpCtxFree(ctx, found);
  return rc;
}

// ---- Export block ----

struct Writer {
  uint8_t* buf;
  size_t cap;
  size_t n;
  bool fits(size_t more) const { return !buf || n + more <= cap; }
  void put(const void* p, size_t len) {
    if (buf) std::memcpy(buf + n, p, len);
    n += len;
  }
  void item(uint8_t type, const void* data, size_t len) {
    // Type, then the length with the low byte first: 300 is written as 2c 01. Lengths above 0xffff
    // cannot be expressed, which exportable rules out beforehand.
    const uint8_t head[3] = {type, static_cast<uint8_t>(len & 0xff), static_cast<uint8_t>(len >> 8)};
    put(head, 3);
    if (len) put(data, len);
  }
};

// Must give exactly what writeCookie emits, as the capacity check rests on it. Domain
// ".example.com", name "a", value "1" and path "/" make 14 + 15 + 4 + 4 + 4 = 41 bytes, or 45 with
// the secure item.
size_t itemsSize(const Cookie* c) {
  size_t n = 3 + 8 + 3;  // expiry item and end item
  for (const char* t : {c->domain, c->name, c->value, c->path, c->ext1, c->ext2}) {
    if (t) n += 3 + std::strlen(t);
  }
  if (c->ports) n += 3 + 2u * c->portCount + 3 + 4;
  if (c->secure) n += 3 + 1;
  return n;
}

// Each item length has 16 bits. A cookie with a longer text or port list is left out of the export
// as a whole.
bool exportable(const Cookie* c) {
  if (c->ports && 2u * c->portCount > 0xffff) return false;
  for (const char* t : {c->domain, c->name, c->value, c->path, c->ext1, c->ext2}) {
    if (t && std::strlen(t) > 0xffff) return false;
  }
  return true;
}

// Any item added here also needs its bytes in itemsSize. The end item has to come last, because
// the importer builds the cookie when it meets it.
void writeCookie(Writer& w, const Cookie* c) {
  uint8_t exp[8];
  for (int i = 0; i < 8; ++i) exp[i] = static_cast<uint8_t>(c->expiry >> (8 * i));
  w.item(kItemExpiry, exp, 8);
  w.item(kItemDomain, c->domain, std::strlen(c->domain));
  if (c->name) w.item(kItemName, c->name, std::strlen(c->name));
  if (c->value) w.item(kItemValue, c->value, std::strlen(c->value));
  w.item(kItemPath, c->path, std::strlen(c->path));
  if (c->ext1) w.item(kItemExt1, c->ext1, std::strlen(c->ext1));
  if (c->ext2) w.item(kItemExt2, c->ext2, std::strlen(c->ext2));
  if (c->ports) {
    uint8_t tmp[2];
    // The port head is written by hand since the ports follow one at a time, low byte first,
    // independent of the machine's byte order.
    const uint8_t head[3] = {kItemPorts, static_cast<uint8_t>((2 * c->portCount) & 0xff),
                             static_cast<uint8_t>((2 * c->portCount) >> 8)};
    w.put(head, 3);
    for (uint32_t i = 0; i < c->portCount; ++i) {
      tmp[0] = static_cast<uint8_t>(c->ports[i]);
      tmp[1] = static_cast<uint8_t>(c->ports[i] >> 8);
      w.put(tmp, 2);
    }
    uint8_t cnt[4];
    for (int i = 0; i < 4; ++i) cnt[i] = static_cast<uint8_t>(c->portCount >> (8 * i));
    w.item(kItemPortCount, cnt, 4);
  }
  // The secure flag travels in an item of its own, which older readers skip.
  if (c->secure) {
    const uint8_t one = 1;
    w.item(kItemSecure, &one, 1);
  }
  w.item(kItemEnd, nullptr, 0);
}

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Collected items of one imported cookie (pointers into the block).
struct ImportItems {
  uint64_t expiry = 0;
  bool expired = false;
  const uint8_t* text[6] = {};  // domain, name, value, path, ext1, ext2
  size_t len[6] = {};
  const uint8_t* ports = nullptr;
  size_t portBytes = 0;
  uint32_t portCount = 0;
  bool secure = false;
};

// Turns one set of items into a cookie and stores it. A result of 0 also covers cookies that were
// skipped; an error ends the whole import.
int32_t importCookie(int32_t ctx, Store* s, const ImportItems& it) {
  // A cookie needs a domain and at least a name or a value; expired ones are passed over.
  if (it.expired || !it.text[0] || it.len[0] == 0 || (!it.text[1] && !it.text[2])) return 0;
  auto* c = static_cast<Cookie*>(ctxCalloc(ctx, sizeof(Cookie)));
  if (!c) return TEJ_HTTP_ERROR_NO_MEMORY;
  // Same order as the text array in ImportItems, which follows the item numbers from kItemDomain
  // on.
  char** dst[6] = {&c->domain, &c->name, &c->value, &c->path, &c->ext1, &c->ext2};
  int32_t rc = 0;
  for (int i = 0; i < 6 && rc == 0; ++i) {
    if (!it.text[i]) continue;
    // The texts are handled as C strings later, so an embedded NUL would silently shorten them.
    if (std::memchr(it.text[i], '\0', it.len[i])) {
      std::printf("[LibHttp] cookie import: a text of a cookie holds a NUL\n");
      rc = TEJ_HTTP_ERROR_INVALID;
    } else if (!(*dst[i] = dupRange(ctx, reinterpret_cast<const char*>(it.text[i]), it.len[i]))) {
      rc = TEJ_HTTP_ERROR_NO_MEMORY;
    }
  }
  if (rc == 0 && !c->path && !(c->path = dupRange(ctx, "/", 1))) rc = TEJ_HTTP_ERROR_NO_MEMORY;
  if (rc == 0 && it.ports && it.portBytes >= 2) {
    // The stated count is capped by the bytes present: count 5 with 6 bytes yields 3 ports, so the
    // loop stays inside the item.
    const uint32_t count = std::min<uint32_t>(it.portCount, static_cast<uint32_t>(it.portBytes / 2));
    c->ports = static_cast<uint16_t*>(_tejHttpCtxMalloc(ctx, std::max<size_t>(count, 1) * 2));
    if (!c->ports) {
      rc = TEJ_HTTP_ERROR_NO_MEMORY;
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        c->ports[i] = static_cast<uint16_t>(it.ports[2 * i] | it.ports[2 * i + 1] << 8);
      }
      c->portCount = count;
    }
  }
  // Without a leading dot the cookie goes to that exact host alone, so a public suffix is
  // acceptable there, as in parseSetCookie.
  if (rc == 0 && c->domain && c->domain[0] == '.' && publicSuffix(c->domain, std::strlen(c->domain))) {
    std::printf("[LibHttp] cookie import: a cookie for a public suffix dropped\n");
    freeCookie(ctx, c);
    return 0;
  }
  if (rc == 0) {
    // insertCookie compares domains with case, so text from a block is lowered just like parsed
    // text.
    lowerText(c->domain);
    c->expiry = it.expiry;
    c->secure = it.secure ? 1 : 0;
    c->size = cookieSize(c);
  }
  if (rc != 0) {
    freeCookie(ctx, c);
    return rc;
  }
  // An insert failure drops this cookie only.
  insertCookie(ctx, s, c);
  return 0;
}

// Reads items until fewer than three bytes remain, collecting them in it until an end item
// completes a cookie. Cookies stored before an error stay in the store, and items without a
// closing end item are dropped.
int32_t importLocked(int32_t ctx, Store* s, const uint8_t* body, size_t n) {
  const uint64_t now = nowTick();
  ImportItems it;
  size_t i = 0;
  // i never exceeds n, so the subtraction cannot wrap; more than two bytes are needed for an item
  // head.
  while (n - i > 2) {
    const uint8_t type = body[i];
    const size_t len = static_cast<size_t>(body[i + 1]) | static_cast<size_t>(body[i + 2]) << 8;
    i += 3;
    if (len > n - i) {
      std::printf("[LibHttp] cookie import: item runs past the end of the block\n");
      return TEJ_HTTP_ERROR_INVALID;
    }
    const uint8_t* d = body + i;
    i += len;
    switch (type) {
      case kItemExpiry:
        if (len != 8) {
          std::printf("[LibHttp] cookie import: malformed expiry item\n");
          return TEJ_HTTP_ERROR_INVALID;
        }
        it.expiry = static_cast<uint64_t>(readLe32(d)) | static_cast<uint64_t>(readLe32(d + 4)) << 32;
        // A block carries persistent cookies only: a tick of 0 is as old as any.
        it.expired = it.expiry < now;
        break;
      case kItemDomain:
      case kItemName:
      case kItemValue:
      case kItemPath:
      case kItemExt1:
      case kItemExt2:
        // kItemDomain to kItemExt2, 2 to 7, become index 0 to 5. If an item occurs twice, the
        // later one counts.
        it.text[type - kItemDomain] = d;
        it.len[type - kItemDomain] = len;
        break;
      case kItemPorts:
        it.ports = d;
        it.portBytes = len;
        break;
      case kItemPortCount:
        if (len != 4) {
          std::printf("[LibHttp] cookie import: malformed port count item\n");
          return TEJ_HTTP_ERROR_INVALID;
        }
        it.portCount = readLe32(d);
        break;
      case kItemSecure:
        it.secure = len >= 1 && d[0] != 0;
        break;
      case kItemEnd:
        if (int32_t r = importCookie(ctx, s, it); r != 0) return r;
        // Clears everything, so that a cookie without, say, a path does not inherit the previous
        // one's.
        it = ImportItems{};
        break;
      // Unknown types are skipped by their length, which lets the format gain new items.
      default:
        break;
    }
  }
  if (i != n) {
    std::printf("[LibHttp] cookie import: %zu stray bytes at the end of the block\n", n - i);
    return TEJ_HTTP_ERROR_INVALID;
  }
  return 0;
}

int32_t storeFor(int32_t ctx, Store** out) { return publicStore(ctx, kCookieStore, out); }

}  // namespace

int32_t _tejHttpInitCookieOnCtx(int32_t ctx) {
  Store* s = nullptr;
  if (int32_t r = createStore(ctx, kCookieStore, &s); r != 0) return r;
  // Defaults: 81920 bytes in all, 4096 for a name and value plus 512 for the other texts, 50
  // cookies per domain and 3000 altogether.
  s->totalLimit = 81920;
  s->cookieLimit = 4096;
  s->allowance = 512;
  s->perDomainLimit = 50;
  s->numberLimit = 3000;
  s->initialised = 1;
  return 0;
}

// No other thread may still use the store here: the cookies go first, then the lock, then the
// memory that contains it.
int32_t _tejHttpEndCookieOnCtx(int32_t ctx) {
  Store* s = takeStore<Store>(ctx, kCookieStore);
  if (!s) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  flushLocked(ctx, s);
  pthread_mutex_destroy(&s->lock);
  _tejHttpCtxFree(ctx, s);
  return 0;
}

// Takes each matching header line through parsing, the optional receive callback and the insert.
// Running out of memory ends it with an error; other parse failures skip just that line.
int32_t receiveCookies(Request* r, Connection* c) {
  const int32_t ctx = ctxOfId(r->h.id);
  Store* s = storeOf(ctx);
  if (!s || !r->s.cookies) return 0;
  {
    MutexGuard g(&s->lock);
    // A per-domain limit of 0 turns the reception of cookies off.
    if (s->perDomainLimit == 0) return 0;
  }
  // Every "Set-Cookie" line of the header, in order.
  const char* block = r->respBuf;
  const size_t total = static_cast<size_t>(r->respHeaderLen);
  static const char kField[] = "Set-Cookie:";
  constexpr size_t kFieldLen = sizeof kField - 1;
  for (size_t at = 0; at < total;) {
    const char* lf = static_cast<const char*>(std::memchr(block + at, '\n', total - at));
    const size_t lineEnd = lf ? static_cast<size_t>(lf - block) + 1 : total;
    const char* v = nullptr;
    size_t len = 0;
    if (total - at > kFieldLen && strncasecmp(block + at, kField, kFieldLen) == 0 &&
        tejHttpParseResponseHeader(block + at, total - at, "Set-Cookie", &v, &len) > 0 && v && len > 0) {
      Cookie* ck = nullptr;
      int32_t rc = 0;
      {
        // The lock covers the parsing and is released before the callback, so application code
        // does not run under it. Until the insert, ck belongs to this function alone.
        MutexGuard g(&s->lock);
        rc = parseSetCookie(ctx, s, v, len, c->host, r->path, &ck);
      }
      if (rc == TEJ_HTTP_ERROR_NO_MEMORY) return rc;
      if (rc == TEJ_HTTP_ERROR_PARSE_INVALID) {
        std::printf("[LibHttp] cookie refused: its domain does not match the host %s\n", c->host);
      }
      if (ck && r->s.cookieRecvCb.fn) {
        auto cb = reinterpret_cast<TejHttpCookieRecvCallback>(r->s.cookieRecvCb.fn);
        // The header value has no terminator of its own, so the callback gets a terminated copy.
        char* value = dupRange(ctx, v, len);
        const int32_t refuse = value ? cb(r->h.id, r->url, value, len, r->s.cookieRecvCb.user) : 0;
        wipeFree(ctx, value);
        // A nonzero answer from the callback refuses the cookie; without the copy it could not be
        // asked, so the cookie is freed in that case too.
        if (!value || refuse != 0) {
          freeCookie(ctx, ck);
          ck = nullptr;
          if (!value) return TEJ_HTTP_ERROR_NO_MEMORY;
        }
      }
      if (ck) {
        MutexGuard g(&s->lock);
        if (int32_t e = insertCookie(ctx, s, ck); e < 0) return e;
      }
    }
    at = lineEnd;
  }
  return 0;
}

// Composes the value under the lock, lets the send callback see it and adds the header. When no
// cookie applies, TEJ_HTTP_ERROR_NOT_FOUND comes back, so callers have to tell it from a real
// failure.
int32_t _tejHttpAddCookieHeader(Request* r) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  if (c->scheme != kSchemeHttp && c->scheme != kSchemeHttps) return TEJ_HTTP_ERROR_UNKNOWN_SCHEME;
  const int32_t ctx = ctxOfId(r->h.id);
  Store* s = storeOf(ctx);
  if (!s) return TEJ_HTTP_ERROR_NOT_INITIALIZED;
  char* value = nullptr;
  {
    MutexGuard g(&s->lock);
    const char* scheme = c->scheme == kSchemeHttps ? "https" : "http";
    if (int32_t e = composeLocked(ctx, s, c->host, r->path, scheme, &value); e != 0) {
      return e;
    }
  }
  int32_t rc = 0;
  if (r->s.cookieSendCb.fn) {
    auto cb = reinterpret_cast<TejHttpCookieSendCallback>(r->s.cookieSendCb.fn);
    // The value is a separate copy, so the callback runs without the lock. A negative result keeps
    // the header out and is returned; any other becomes 0.
    rc = cb(r->h.id, r->url, value, r->s.cookieSendCb.user);
  }
  if (rc >= 0) {
    addHeaderToList(ctx, &r->s.headers, "Cookie", value, TEJ_HTTP_HEADER_OVERWRITE);
    rc = 0;
  }
  wipeFree(ctx, value);
  return rc;
}

namespace {

// Changes one field under the lock and leaves stored cookies alone. The store may therefore exceed
// a lowered limit until later inserts evict.
template <typename F>
int32_t setConf(int32_t ctx, F apply) {
  Store* s = nullptr;
  if (int32_t r = initialisedStore(ctx, kCookieStore, &s); r != 0) return r;
  MutexGuard g(&s->lock);
  apply(s);
  return 0;
}

// Empties the store and sets one of its limits, under one hold of its lock.
template <typename F>
int32_t setLimit(int32_t ctx, F set) {
  Store* s = nullptr;
  if (int32_t r = storeFor(ctx, &s); r != 0) return r;
  MutexGuard g(&s->lock);
  // Emptying first means that no stored cookie can exceed the new limit. set() ends in setConf,
  // which locks again, and holding the lock across both keeps other threads from inserting in
  // between.
  flushLocked(ctx, s);
  return set();
}

}  // namespace

// Runs the text through the same parser as a response header, with the URL as its origin, so a
// Domain attribute must cover the URL's host.
int32_t _tejHttpAddCookie(int32_t ctx, const char* url, const char* cookie, size_t cookieLength) {
  Store* s = nullptr;
  if (int32_t r = initialisedStore(ctx, kCookieStore, &s); r != 0) return r;
  if (!url || !cookie) return TEJ_HTTP_ERROR_INVALID;
  ParsedUrl u;
  if (int32_t r = u.parse(ctx, url); r != 0) return r;
  if (!*u.e.hostname) return TEJ_HTTP_ERROR_INVALID;
  // A length of 0 means that the text is terminated; otherwise it ends at the length or an earlier
  // NUL.
  const size_t len = cookieLength ? strnlen(cookie, cookieLength) : std::strlen(cookie);
  MutexGuard g(&s->lock);
  Cookie* c = nullptr;
  if (int32_t r = parseSetCookie(ctx, s, cookie, len, u.e.hostname, u.e.path, &c); r != 0) return r;
  // The parser yields no cookie without an error for blank text or a refused domain; a direct
  // caller gets that reported.
  if (!c) return TEJ_HTTP_ERROR_INVALID;
  return insertCookie(ctx, s, c);
}

// With cookie null this only reports the needed size. The store can change between that call and
// the next, so the second may still return TEJ_HTTP_ERROR_SIZE.
int32_t _tejHttpGetCookieWithURL(int32_t ctx, const char* url, char* cookie, size_t prepare, size_t* required) {
  Store* s = nullptr;
  if (int32_t r = initialisedStore(ctx, kCookieStore, &s); r != 0) return r;
  if (!url || (!cookie && !required)) return TEJ_HTTP_ERROR_INVALID;
  ParsedUrl u;
  if (int32_t r = u.parse(ctx, url); r != 0) return r;
  char* value = nullptr;
  {
    MutexGuard g(&s->lock);
    if (int32_t r = composeLocked(ctx, s, u.e.hostname, u.e.path, u.e.scheme, &value); r != 0) return r;
  }
  const size_t need = std::strlen(value) + 1;
  // Set before the size check, so a caller whose buffer was too small learns the size to use.
  if (required) *required = need;
  int32_t rc = 0;
  if (cookie) {
    if (prepare < need) rc = TEJ_HTTP_ERROR_SIZE;
    else std::memcpy(cookie, value, need);
  }
  wipeFree(ctx, value);
  return rc;
}

// Without a buffer it measures, with one it writes what fits and still returns 0. *exportSize is
// the number of bytes used in either case, header included.
int32_t _tejHttpCookieExport(int32_t ctx, void* buffer, size_t bufferSize, size_t* exportSize) {
  Store* s = nullptr;
  if (int32_t r = initialisedStore(ctx, kCookieStore, &s); r != 0) return r;
  if (!buffer && !exportSize) return TEJ_HTTP_ERROR_INVALID;
  if (buffer && bufferSize < kHeaderBytes) return TEJ_HTTP_ERROR_SIZE;
  auto* out = static_cast<uint8_t*>(buffer);
  Writer w{out ? out + kHeaderBytes : nullptr, out ? bufferSize - kHeaderBytes : 0, 0};
  const uint64_t now = nowTick();
  {
    MutexGuard g(&s->lock);
    // Going from oldest to newest lets an import rebuild the same recency order, since each insert
    // makes its domain the newest.
    for (const Domain* d = s->oldest; d; d = d->newer) {
      for (const Cookie* c = d->cookies; c; c = c->next) {
        if (c->expiry == 0 || c->expiry < now || !exportable(c)) continue;
        // Leaves the inner loop only, so cookies of later domains may still find room.
        if (!w.fits(itemsSize(c))) break;  // the rest of this domain does not fit
        writeCookie(w, c);
      }
    }
  }
  if (out) {
    // The header is filled in last, as body length and digest are known only now.
    const auto n = static_cast<uint32_t>(w.n);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
    tejMd5Digest(out + kHeaderBytes, w.n, out + 4);
  }
  if (exportSize) *exportSize = w.n + kHeaderBytes;
  return 0;
}

int32_t _tejHttpCookieImport(int32_t ctx, const void* buffer, size_t bufferSize) {
  Store* s = nullptr;
  if (int32_t r = initialisedStore(ctx, kCookieStore, &s); r != 0) return r;
  if (!buffer || bufferSize == 0) return TEJ_HTTP_ERROR_INVALID;
  const auto* in = static_cast<const uint8_t*>(buffer);
  // The block is checked whole before the store is touched.
  if (bufferSize < kHeaderBytes) {
    std::printf("[LibHttp] cookie import refused: block of %zu bytes is shorter than its header\n", bufferSize);
    return TEJ_HTTP_ERROR_SIZE;
  }
  // This is the body length from the header; bytes after the body are ignored. The check above
  // keeps the subtraction in the next test from wrapping.
  const size_t n = readLe32(in);
  if (n > bufferSize - kHeaderBytes) {
    std::printf("[LibHttp] cookie import refused: body of %zu bytes runs past the block\n", n);
    return TEJ_HTTP_ERROR_SIZE;
  }
  uint8_t digest[16];
  tejMd5Digest(in + kHeaderBytes, n, digest);
  if (std::memcmp(digest, in + 4, 16) != 0) {
    std::printf("[LibHttp] cookie import refused: block digest does not match\n");
    return TEJ_HTTP_ERROR_INVALID;
  }
  MutexGuard g(&s->lock);
  // An import replaces the contents instead of merging. The digest has matched by now, but a
  // malformed item can still stop the import and leave the store partly filled.
  flushLocked(ctx, s);
  return importLocked(ctx, s, in + kHeaderBytes, n);
}

int32_t _tejHttpCookieFlush(int32_t ctx) {
  Store* s = nullptr;
  if (int32_t r = initialisedStore(ctx, kCookieStore, &s); r != 0) return r;
  MutexGuard g(&s->lock);
  flushLocked(ctx, s);
  return 0;
}

int32_t _tejHttpSetConfCookieTotalMaxSize(int32_t ctx, uint32_t size) {
  return setConf(ctx, [&](Store* s) { s->totalLimit = size; });
}

int32_t _tejHttpSetConfCookieMaxSize(int32_t ctx, uint32_t size) {
  return setConf(ctx, [&](Store* s) { s->cookieLimit = size; });
}

int32_t _tejHttpSetConfCookieMaxNum(int32_t ctx, uint32_t num) {
  return setConf(ctx, [&](Store* s) { s->numberLimit = num; });
}

int32_t _tejHttpSetConfCookieMaxNumEveryDomain(int32_t ctx, uint32_t num) {
  return setConf(ctx, [&](Store* s) { s->perDomainLimit = num; });
}

int32_t _tejHttpGetCookieStats(int32_t ctx, TejHttpCookieStats* stats) {
  Store* s = nullptr;
  if (int32_t r = initialisedStore(ctx, kCookieStore, &s); r != 0) return r;
  if (!stats) return TEJ_HTTP_ERROR_INVALID;
  MutexGuard g(&s->lock);
  stats->totalSize = s->total;
  stats->cookieNum = s->number;
  stats->maxTotalSize = s->peakTotal;
  stats->maxCookieNum = s->peakNumber;
  stats->removeCookieNum = s->removed;
  return 0;
}

}  // namespace oxa::http

using namespace oxa::http;

namespace {

// The public entries' checks: the entry check, the context and an initialised store.
int32_t publicCheck(int32_t ctx) {
  Store* s = nullptr;
  return storeFor(ctx, &s);
}

}  // namespace

int32_t tejHttpAddCookie(int32_t ctxId, const char* url, const char* cookie, size_t cookieLength) {
  if (int32_t r = publicCheck(ctxId); r != 0) return r;
  return _tejHttpAddCookie(ctxId, url, cookie, cookieLength);
}

// Here required comes before prepare, while the inner function takes them the other way round.
int32_t tejHttpGetCookie(int32_t ctxId, const char* url, char* cookie, size_t* required, size_t prepare) {
  if (int32_t r = publicCheck(ctxId); r != 0) return r;
  return _tejHttpGetCookieWithURL(ctxId, url, cookie, prepare, required);
}

int32_t tejHttpCookieExport(int32_t ctxId, void* buffer, size_t bufferSize, size_t* exportSize) {
  if (int32_t r = publicCheck(ctxId); r != 0) return r;
  return _tejHttpCookieExport(ctxId, buffer, bufferSize, exportSize);
}

int32_t tejHttpCookieImport(int32_t ctxId, const void* buffer, size_t bufferSize) {
  if (int32_t r = publicCheck(ctxId); r != 0) return r;
  return _tejHttpCookieImport(ctxId, buffer, bufferSize);
}

// Like the other three limit setters below, this discards all stored cookies, even when the limit
// is raised.
int32_t tejHttpSetCookieTotalMaxSize(int32_t ctxId, uint32_t size) {
  return setLimit(ctxId, [&] { return _tejHttpSetConfCookieTotalMaxSize(ctxId, size); });
}

int32_t tejHttpSetCookieMaxSize(int32_t ctxId, uint32_t size) {
  return setLimit(ctxId, [&] { return _tejHttpSetConfCookieMaxSize(ctxId, size); });
}

int32_t tejHttpSetCookieMaxNum(int32_t ctxId, uint32_t num) {
  return setLimit(ctxId, [&] { return _tejHttpSetConfCookieMaxNum(ctxId, num); });
}

int32_t tejHttpSetCookieMaxNumPerDomain(int32_t ctxId, uint32_t num) {
  return setLimit(ctxId, [&] { return _tejHttpSetConfCookieMaxNumEveryDomain(ctxId, num); });
}

int32_t tejHttpGetCookieStats(int32_t ctxId, TejHttpCookieStats* stats) {
  if (int32_t r = publicCheck(ctxId); r != 0) return r;
  return _tejHttpGetCookieStats(ctxId, stats);
}

int32_t tejHttpCookieFlush(int32_t ctxId) {
  if (int32_t r = publicCheck(ctxId); r != 0) return r;
  return _tejHttpCookieFlush(ctxId);
}
