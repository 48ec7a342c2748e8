// HTTP authentication for servers and proxies: reading a Basic or Digest challenge,
// building the Authorization or Proxy-Authorization value, deciding after each response
// whether the request is sent again with credentials (from the URL, the cache or the
// application's callback), and sending proven credentials before any challenge.
//
// Credentials never reach a log line; buffers that held them are wiped before release.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/system.h"
#include "internal.h"
#include "platform/hash.h"
#include "tls/base64.h"

namespace oxa::http {
namespace {

// Longest user name or password in bytes. It caps the lengths read with strnlen, sizes the plain
// text buffer for Basic, and gives the place of the forced terminator in the request's credential
// buffers.
constexpr size_t kCredMax = 256;
// Indexed by the method number, so the order must match the method constants. Code that uses it
// has to check for 0 to 7 first, as _tejHttpCreateDigestAuthHeader does.
const char* const kMethodNames[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "DELETE", "TRACE", "CONNECT"};

// Tests a prefix, not the whole word, and works on text without a terminator: the length is
// compared first, so strncasecmp does not run past len.
bool startsNoCase(const char* s, size_t len, const char* word) {
  const size_t n = std::strlen(word);
  return len >= n && strncasecmp(s, word, n) == 0;
}

// One "name=value" pair at text: returns the characters consumed; *value is null when
// the pair has no value.
size_t getAuthValue(const char* text, size_t len, const char** value, size_t* valueLen) {
  *value = nullptr;
  *valueLen = 0;
  const char* eq = static_cast<const char*>(std::memchr(text, '=', len));
  // Without '=' there is no value, and the rest of the text counts as consumed, which ends the
  // caller's loop.
  if (!eq) return len;
  size_t i = static_cast<size_t>(eq - text) + 1;
  if (i >= len) return len;
  auto stopAt = [&](size_t from) {
    while (from < len && text[from] != ',' && text[from] != '\n') ++from;
    return from;
  };
  // Inside quotes a comma is part of the value. For realm="a,b", nonce="x" the value is a,b with
  // length 3, and 11 is returned, the index of the comma after the closing quote. Without a
  // closing quote the value runs to the end of the text.
  if (text[i] == '"') {
    const size_t start = i + 1;
    const char* close = static_cast<const char*>(std::memchr(text + start, '"', len - start));
    const size_t end = close ? static_cast<size_t>(close - text) : len;
    *value = text + start;
    *valueLen = end - start;
    return close ? stopAt(end + 1) : len;
  }
  // An unquoted value ends at a comma or line feed: stale=true, gives true and returns 10, the
  // index of the comma. The separator is left for the caller to step over.
  const size_t end = stopAt(i);
  *value = text + i;
  *valueLen = end - i;
  return end;
}

// The qop to answer with: "auth" whenever the challenge offers it, else "auth-int" when
// offered, else the challenge's own text.
void chooseQop(const char** qop, size_t* len) {
  // The whole list is scanned before choosing, so the order of the offer does not matter:
  // auth-int,auth still gives auth. An empty list stays empty, which later selects the digest form
  // without qop.
  bool auth = false, authInt = false;
  size_t i = 0;
  while (i < *len) {
    while (i < *len && ((*qop)[i] == ' ' || (*qop)[i] == '\t' || (*qop)[i] == ',')) ++i;
    size_t e = i;
    while (e < *len && (*qop)[e] != ',' && (*qop)[e] != ' ' && (*qop)[e] != '\t') ++e;
    // The exact length is compared as well, since the first four letters of auth-int would
    // otherwise count as an offer of auth.
    if (e - i == 4 && strncasecmp(*qop + i, "auth", 4) == 0) auth = true;
    if (e - i == 8 && strncasecmp(*qop + i, "auth-int", 8) == 0) authInt = true;
    i = e;
  }
  if (auth) {
    *qop = "auth";
    *len = 4;
  } else if (authInt) {
    *qop = "auth-int";
    *len = 8;
  }
}

// Each byte gives its high half first, so 0xa7 becomes a7. The output needs 33 bytes: 32 digits
// and the terminator.
void toHex(const uint8_t d[16], char out[33]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  out[32] = '\0';
}

// MD5 of the pieces joined by ':', in hex.
struct Md5Hex {
  TejMd5Context c{};
  bool first = true;
  Md5Hex() { tejMd5BlockInit(&c); }
  Md5Hex& add(const void* p, size_t n) {
    // The separator is written before each piece but the first, even when the piece is empty. User
    // u, realm "" and password p are hashed as u::p, as the digest rules demand.
    if (!first) tejMd5BlockUpdate(&c, ":", 1);
    first = false;
    if (n) tejMd5BlockUpdate(&c, p, n);
    return *this;
  }
  Md5Hex& add(const char* s) { return add(s, std::strlen(s)); }
  // Adding pieces and reading the result are separate steps, so the output may be the same buffer
  // as an earlier input; the md5-sess step relies on this.
  void hex(char out[33]) {
    uint8_t d[16];
    tejMd5BlockResult(&c, d);
    toHex(d, out);
  }
};

// Text that is echoed inside a quoted value of our own field: no quote, backslash or
// line break may ride along.
bool quotable(const char* s, size_t n) {
  // A quote in the text would close the value early and turn the rest into parameters of their
  // own; a line break would end the header line. Such text is refused, not escaped.
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '"' || s[i] == '\\' || s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return false;
  }
  return true;
}

// For values written without quotes, so a comma, space or quote is refused. Empty text passes, and
// a null pointer is fine with n 0, which is how a missing algorithm arrives.
bool tokenText(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (!(std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.')) return false;
  }
  return true;
}

// Composes a field value into a caller's buffer of cap bytes, or only counts it (no
// buffer): len is the value's length either way.
struct Writer {
  char* buf;
  size_t cap;
  size_t len = 0;
  void put(const char* s, size_t n) {
    // A piece is copied whole or not at all, with one byte kept for the terminator. len grows
    // regardless, so a value that did not fit shows as len at or above cap.
    if (buf && n && len + n < cap) std::memcpy(buf + len, s, n);
    len += n;
    if (buf && len < cap) buf[len] = '\0';
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void param(const char* name, const char* v, size_t n, bool quoted) {
    // The scheme word and its space take 7 characters, so the first parameter follows it directly
    // and each later one gets a comma first.
    if (len > 7) put(", ");
    put(name);
    put(quoted ? "=\"" : "=");
    put(v, n);
    if (quoted) put("\"");
  }
};

}  // namespace

int32_t _tejHttpCreateBasicAuthHeaderOnCtx(int32_t /*ctx*/, char* out, size_t* required, size_t size,
                                           const char* user, const char* pass) {
  // Called twice by allocValue: with no buffer it reports the size needed, then it writes. A name
  // or password longer than kCredMax is cut to that length.
  if (!user || !pass) return TEJ_HTTP_ERROR_INVALID;
  const size_t ul = strnlen(user, kCredMax), pl = strnlen(pass, kCredMax);
  // "Basic ", the Base64 of user ":" password and the terminating 0.
  const size_t need = 4 * ((ul + pl + 3) / 3) + 7;
  if (required) *required = need;
  if (!out) return 0;
  if (size < need) return TEJ_HTTP_ERROR_NO_MEMORY;
  // Room for two parts of kCredMax bytes and the colon. No terminator is stored, as the encoder is
  // given the length.
  char plain[2 * kCredMax + 1];
  std::memcpy(plain, user, ul);
  plain[ul] = ':';
  std::memcpy(plain + ul + 1, pass, pl);
  std::memcpy(out, "Basic ", 6);
  const int32_t n = tejBase64Encoder(out + 6, plain, ul + 1 + pl);
  explicit_bzero(plain, sizeof plain);
  if (n < 0) {
    // Base64 is readable by anyone, so a half-written value is wiped like the plain text.
    explicit_bzero(out, size);
    return TEJ_HTTP_ERROR_INVALID;
  }
  return 0;
}

// Builds the target the digest is computed over. It has to match the target in the request line,
// or the server computes another hash and refuses. On success the caller owns the text and frees
// it in the same context.
int32_t _tejHttpBuildDigestAuthUri(int32_t ctx, Request* r, char** out) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  TejHttpUriElement e{};
  e.opaque = 1;
  e.hostname = c->host;
  e.port = c->port;
  uint32_t mask = 0;
  // A CONNECT request names host and port as its target, not a path.
  if (r->method == TEJ_HTTP_METHOD_CONNECT) {
    mask = TEJ_HTTP_URI_BUILD_WITH_HOSTNAME | TEJ_HTTP_URI_BUILD_WITH_PORT;
  } else {
    // An absent, empty or single-space path is sent as /, so the digest must use / too.
    const bool emptyPath = !r->path || r->path[0] == '\0' || std::strcmp(r->path, " ") == 0;
    e.path = emptyPath ? "/" : r->path;
    e.query = r->query;
    e.fragment = r->fragment;
    mask = TEJ_HTTP_URI_BUILD_WITH_PATH | TEJ_HTTP_URI_BUILD_WITH_QUERY | TEJ_HTTP_URI_BUILD_WITH_FRAGMENT;
  }
  size_t need = 0;
  // The first call measures, the second writes into a block of exactly that size, with the same
  // elements and mask so that both agree.
  if (int32_t rc = tejHttpUriBuild(nullptr, &need, 0, &e, mask); rc != 0) return rc;
  auto* text = static_cast<char*>(_tejHttpCtxMalloc(ctx, need));
  if (!text) return TEJ_HTTP_ERROR_NO_MEMORY;
  if (int32_t rc = tejHttpUriBuild(text, nullptr, need, &e, mask); rc != 0) {
    _tejHttpCtxFree(ctx, text);
    return rc;
  }
  *out = text;
  return 0;
}

int32_t _tejHttpAuthElementToDigestAuthElementOnCtx(int32_t ctx, TejHttpDigestElement* out,
                                                    const TejHttpAuthElement* e, uint32_t nc) {
  *out = TejHttpDigestElement{};
  // The parsed texts are pieces of a longer header without terminators. They are gathered here
  // with their lengths, then copied into one block, each with its own terminator, so that a single
  // free releases them all.
  const char* text[kAuthTexts];
  size_t len[kAuthTexts];
  size_t total = 0;
  for (int i = 0; i < kAuthTexts; ++i) {
    text[i] = e->text[i];
    len[i] = e->text[i] ? e->len[i] : 0;
  }
  // The qop answered, "" without one.
  if (!text[kAuthQop]) text[kAuthQop] = "";
  // Chosen before the sizes are added up, because the answer can be shorter than the offer:
  // auth,auth-int shrinks from 13 characters to 4.
  chooseQop(&text[kAuthQop], &len[kAuthQop]);
  // Each present text takes its length plus a terminator. A realm abc, a nonce xy and an empty qop
  // need 4 + 3 + 1 = 8 bytes. Absent texts take nothing and stay null in the result.
  for (int i = 0; i < kAuthTexts; ++i) total += text[i] ? len[i] + 1 : 0;
  auto* block = static_cast<char*>(_tejHttpCtxMalloc(ctx, total + 1));
  if (!block) return TEJ_HTTP_ERROR_NO_MEMORY;
  size_t o = 0;
  for (int i = 0; i < kAuthTexts; ++i) {
    if (!text[i]) continue;
    if (len[i]) std::memcpy(block + o, text[i], len[i]);
    block[o + len[i]] = '\0';
    out->text[i] = block + o;
    out->len[i] = len[i];
    o += len[i] + 1;
  }
  out->nc = nc;
  out->block = block;
  return 0;
}

void _tejHttpFreeDigestAuthElementOnCtx(int32_t ctx, TejHttpDigestElement* de) {
  // The texts point into this block, so the whole element is reset after the free and no dangling
  // pointer is left in it.
  _tejHttpCtxFree(ctx, de->block);
  *de = TejHttpDigestElement{};
}

int32_t _tejHttpCreateDigestAuthHeader(char* out, size_t* required, size_t size, const char* user, const char* pass,
                                       const char* uri, int32_t method, const void* body, size_t bodyLen,
                                       const TejHttpDigestElement* de) {
  // Guards the index into kMethodNames further down.
  if (method < 0 || method > 7) return TEJ_HTTP_ERROR_BAD_METHOD;
  if (!user || !pass || !uri || !de) return TEJ_HTTP_ERROR_INVALID;
  const char* realm = de->text[kAuthRealm];
  const char* nonce = de->text[kAuthNonce];
  const char* qop = de->text[kAuthQop];
  // qop may be empty but not null: the element builder stores an empty text when the challenge has
  // none, while an absent realm or nonce stays null and ends here.
  if (!realm || !nonce || !qop) return TEJ_HTTP_ERROR_INVALID;
  const size_t realmLen = de->len[kAuthRealm], nonceLen = de->len[kAuthNonce], qopLen = de->len[kAuthQop];
  const char* algo = de->text[kAuthAlgorithm];
  const size_t algoLen = algo ? de->len[kAuthAlgorithm] : 0;
  const char* opaque = de->text[kAuthOpaque];
  const size_t userLen = strnlen(user, kCredMax), passLen = strnlen(pass, kCredMax);
  if (!quotable(user, userLen) || !quotable(realm, realmLen) || !quotable(nonce, nonceLen) ||
      (opaque && !quotable(opaque, de->len[kAuthOpaque])) || !tokenText(qop, qopLen) || !tokenText(algo, algoLen)) {
    std::printf("[LibHttp] Digest challenge or user name holds characters that cannot be echoed; not answered\n");
    return TEJ_HTTP_ERROR_INVALID;
  }
  const size_t uriLen = std::strlen(uri);
  char cnonce[33] = {}, resp[33] = {}, ncText[9];
  // The count is sent as eight hex digits: 1 is 00000001 and 10 is 0000000a. The same text goes
  // into the hash, so both must come from this buffer.
  std::snprintf(ncText, sizeof ncText, "%08x", de->nc);
  // Used for measuring and for writing, so the two passes cannot disagree on the fields or their
  // order. The client nonce and response are captured by reference and are still zero bytes in the
  // measuring pass, where just their fixed length of 32 counts.
  auto compose = [&](Writer& w) {
    w.put("Digest ");
    w.param("username", user, userLen, true);
    w.param("realm", realm, realmLen, true);
    w.param("nonce", nonce, nonceLen, true);
    w.param("uri", uri, uriLen, true);
    if (algoLen) w.param("algorithm", algo, algoLen, false);
    if (qopLen) {
      w.param("qop", qop, qopLen, false);
      w.param("nc", ncText, 8, false);
      w.param("cnonce", cnonce, 32, true);
    }
    w.param("response", resp, 32, true);
    if (opaque) w.param("opaque", opaque, de->len[kAuthOpaque], true);
  };
  // The digests are of fixed length: the value is measured before they are made.
  Writer count{nullptr, 0};
  compose(count);
  const size_t need = count.len + 1;
  if (required) *required = need;
  if (!out) return 0;
  if (size < need) return TEJ_HTTP_ERROR_SIZE;
  // The client nonce comes from the kernel's random generator.
  uint8_t rnd[16];
  // Without random bytes the call fails instead of answering with a predictable client nonce.
  if (host::randomBytes(rnd, sizeof rnd) != 0) return TEJ_HTTP_ERROR_INVALID;
  toHex(rnd, cnonce);
  char ha1[33], ha2[33];
  // First hash: user, realm and password. The session variant below hashes it again with both
  // nonces, which ties it to this challenge.
  Md5Hex().add(user, userLen).add(realm, realmLen).add(pass, passLen).hex(ha1);
  if (algoLen == 8 && strncasecmp(algo, "md5-sess", 8) == 0) {
    Md5Hex().add(ha1, 32).add(nonce, nonceLen).add(cnonce, 32).hex(ha1);
  }
  // Second hash: method and target, and for auth-int also the hash of the body. Without a body the
  // hash of empty text is used.
  Md5Hex h2;
  h2.add(kMethodNames[method]).add(uri, uriLen);
  if (qopLen == 8 && strncasecmp(qop, "auth-int", 8) == 0) {
    char bodyHash[33];
    Md5Hex().add(body, body ? bodyLen : 0).hex(bodyHash);
    h2.add(bodyHash, 32);
  }
  h2.hex(ha2);
  // With a qop the count, the client nonce and the qop itself enter the response hash; without one
  // the older form of three pieces is used. This must follow the same test as compose, which sends
  // those fields under the same condition.
  if (qopLen > 0) {
    Md5Hex().add(ha1, 32).add(nonce, nonceLen).add(ncText, 8).add(cnonce, 32).add(qop, qopLen).add(ha2, 32).hex(resp);
  } else {
    Md5Hex().add(ha1, 32).add(nonce, nonceLen).add(ha2, 32).hex(resp);
  }
  // This hash can stand in for the password in this realm, so it is wiped as the password would
  // be.
  explicit_bzero(ha1, sizeof ha1);
  Writer w{out, size};
  compose(w);
  return 0;
}

namespace {

// Measures a field value, allocates it in context memory and writes it; build(out,
// required, size) is one of the builders above.
template <typename Build>
int32_t allocValue(int32_t ctx, char** out, Build build) {
  *out = nullptr;
  // Nothing is handed out until the second pass succeeds; on failure *out stays null, and the
  // block is wiped before the free because part of the credentials may already be in it.
  size_t need = 0;
  if (int32_t rc = build(nullptr, &need, 0); rc != 0) return rc;
  auto* value = static_cast<char*>(_tejHttpCtxMalloc(ctx, need));
  if (!value) return TEJ_HTTP_ERROR_NO_MEMORY;
  if (int32_t rc = build(value, nullptr, need); rc != 0) {
    explicit_bzero(value, need);
    _tejHttpCtxFree(ctx, value);
    return rc;
  }
  *out = value;
  return 0;
}

// The value lies in context memory and is owned by the caller, who should release it with wipeFree
// since it holds the password in readable form.
int32_t basicValueOf(int32_t ctx, const char* user, const char* pass, char** out) {
  return allocValue(ctx, out, [&](char* o, size_t* req, size_t size) {
    return _tejHttpCreateBasicAuthHeaderOnCtx(ctx, o, req, size, user, pass);
  });
}

// The Digest value of the request for the digest element.
int32_t digestValueOf(Request* r, const char* user, const char* pass, const void* body, size_t bodyLen,
                      const TejHttpDigestElement* de, char** out) OXA_REQUIRES(r->lock) {
  const int32_t ctx = ctxOfId(r->h.id);
  char* uri = nullptr;
  // The target is built once and used by both passes of allocValue, so it is freed after them,
  // whether or not they succeeded.
  if (int32_t rc = _tejHttpBuildDigestAuthUri(ctx, r, &uri); rc != 0) return rc;
  const int32_t method = r->method;
  const int32_t rc = allocValue(ctx, out, [&](char* o, size_t* req, size_t size) {
    return _tejHttpCreateDigestAuthHeader(o, req, size, user, pass, uri, method, body, bodyLen, de);
  });
  _tejHttpCtxFree(ctx, uri);
  return rc;
}

// The answer the request sends once the challenge's body is skipped.
void setPendingAnswer(Request* r, char* value, bool proxy) OXA_REQUIRES(r->lock) {
  // The request takes ownership of the value. sendAnswer uses and frees it, or releaseAuth does if
  // the request ends first. No older value is overwritten by the retry path, which goes straight
  // to sendAnswer while one is pending.
  r->authPending = value;
  r->authPendingProxy = proxy ? 1 : 0;
}

// With qualify the credentials were accepted, so the entry is marked and just unlocked; otherwise
// they failed and the entry is freed. The caller's pointer is cleared in both cases, so a second
// call does nothing.
void dropEntry(int32_t ctx, AuthEntry** held, bool qualify) {
  if (!*held) return;
  if (qualify) {
    _tejHttpAuthCacheQualify(ctx, *held);
    _tejHttpAuthCacheUnlock(ctx, *held);
  } else {
    _tejHttpAuthCacheFree(ctx, *held);
  }
  *held = nullptr;
}

// Whether the request's current server is the scheme, host and port it was made for.
// Credentials given for a request (in its URL or by the application's callback) answer
// that origin only, as curl does without --location-trusted: after a redirect to another
// server (https to http included) its challenges are handed to the application.
bool atOwnOrigin(Request* r) {
  const Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  const Connection* b = r->base;
  // The same connection object settles it at once. Otherwise scheme, port and host must agree, the
  // host without regard to case: a move from https on port 443 to http on port 80 of the same host
  // is another origin.
  return c == b || (c->scheme == b->scheme && c->port == b->port && strcasecmp(c->host, b->host) == 0);
}

// The body to hash for qop auth-int when the application gave none: the request's body
// when this call carries all of it.
void requestBody(Request* r, const void** body, size_t* len) OXA_REQUIRES(r->lock) {
  // A body given by the application's callback wins. The request's own data is taken when its size
  // equals the declared content length; if a body is sent in several calls, one part would give a
  // wrong hash, so it is not used.
  if (*body) return;
  if (r->callData && r->callSize == r->contentLength) {
    *body = r->callData;
    *len = r->callSize;
  }
}

// Adds a preemptive value from the cache as the named field. A field already on the
// request (the caller's own, or the answer to the challenge just received) stays.
int32_t preemptive(Request* r, AuthQuery* q, bool proxy) OXA_REQUIRES(r->lock) {
  const int32_t ctx = ctxOfId(r->h.id);
  // Tested before the cache is asked, so a value set by sendAnswer is not replaced when the
  // request goes out again.
  if (hasHeader(r->s.headers, proxy ? "Proxy-Authorization" : "Authorization")) return 0;
  AuthEntry* e = nullptr;
  q->r->lock.assertHeld();  // q->r is r
  int32_t rc = _tejHttpAuthCacheGetPreemptive(ctx, q, &e, proxy);
  // No entry with rc 0 means that nothing suitable is cached; the request then goes out without
  // credentials and that is no error.
  if (rc == 0 && e) {
    rc = addHeaderToList(ctx, &r->s.headers, proxy ? "Proxy-Authorization" : "Authorization", q->value,
                         TEJ_HTTP_HEADER_OVERWRITE);
    _tejHttpAuthCacheUnlock(ctx, e);
  }
  // Released on the failing path too. The entry was unlocked above, so neither the lock nor the
  // value outlives this call.
  _tejHttpAuthCacheFreeAuthValue(ctx, q->value);
  q->value = nullptr;
  return rc;
}

}  // namespace

// Finds the challenge that fits the status and splits it into e. The texts are not copied: they
// point into the header, which must stay in place as long as e is used. The caller tells two
// failures apart: NOT_FOUND for no challenge field, AUTH for one that is empty or of another
// scheme.
int32_t _tejHttpParseAuth(TejHttpAuthElement* e, const char* header, size_t len, int32_t status) {
  if (!e) return TEJ_HTTP_ERROR_INVALID;
  *e = TejHttpAuthElement{};
  if (status != 401 && status != 407) return TEJ_HTTP_ERROR_NOT_FOUND;
  const bool proxy = status == 407;
  const char* v = nullptr;
  size_t vlen = 0;
  if (tejHttpParseResponseHeader(header, len, proxy ? "Proxy-Authenticate" : "WWW-Authenticate", &v, &vlen) < 0) {
    return TEJ_HTTP_ERROR_NOT_FOUND;
  }
  if (!v || vlen == 0) return TEJ_HTTP_ERROR_AUTH;
  size_t pos = 0;
  if (startsNoCase(v, vlen, "Basic")) {
    // Types are 0 for Basic and 1 for Digest from a server, and 2 and 3 for the same schemes from
    // a proxy. The code that builds answers tests these numbers.
    e->type = proxy ? 2 : 0;
    pos = 5;
  } else if (startsNoCase(v, vlen, "Digest")) {
    e->type = proxy ? 3 : 1;
    pos = 6;
  } else {
    return TEJ_HTTP_ERROR_AUTH;
  }
  static const struct {
    const char* name;
    int index;  // -1: stale
  } kParams[] = {{"realm", kAuthRealm},   {"nonce", kAuthNonce}, {"opaque", kAuthOpaque}, {"stale", -1},
                 {"algorithm", kAuthAlgorithm}, {"qop", kAuthQop}, {"domain", kAuthDomain}};
  // A known name consumes its whole pair, anything else one character, which steps over commas and
  // spaces. In Digest realm="r", nonce="n" the scan starts at 6, finds realm at 7, consumes 9
  // characters, and steps from the comma at 16 to nonce at 18.
  while (pos < vlen) {
    bool matched = false;
    for (const auto& p : kParams) {
      if (!startsNoCase(v + pos, vlen - pos, p.name)) continue;
      const char* val = nullptr;
      size_t valLen = 0;
      const size_t used = getAuthValue(v + pos, vlen - pos, &val, &valLen);
      if (p.index < 0) {
        if (val && startsNoCase(val, valLen, "true")) e->stale = 1;
        else if (val && startsNoCase(val, valLen, "false")) e->stale = 0;
      } else if (val) {
        e->text[p.index] = val;
        e->len[p.index] = valLen;
      }
      // At least one character is consumed, so the loop ends on any input.
      pos += used > 0 ? used : 1;
      matched = true;
      break;
    }
    if (!matched) ++pos;
  }
  return 0;
}

int32_t makeAuthValue(Request* r, const TejHttpAuthElement* e, const char* user, const char* pass, const void* body,
                      size_t bodyLen, uint32_t nc, char** out) {
  *out = nullptr;
  // Takes the same path by type as answerChallenge, but hands the finished value to the caller and
  // leaves the request's pending answer alone.
  if (!user || !pass) return TEJ_HTTP_ERROR_INVALID;
  const int32_t ctx = ctxOfId(r->h.id);
  if (e->type == 0 || e->type == 2) return basicValueOf(ctx, user, pass, out);
  if (e->type != 1 && e->type != 3) return TEJ_HTTP_ERROR_WRONG_STATE;
  if (r->method < 0 || r->method > 7) return TEJ_HTTP_ERROR_BAD_METHOD;
  TejHttpDigestElement de{};
  // The element is a private copy for this one value and is freed after it is built, on failure
  // too.
  if (int32_t rc = _tejHttpAuthElementToDigestAuthElementOnCtx(ctx, &de, e, nc); rc != 0) return rc;
  const int32_t rc = digestValueOf(r, user, pass, body, bodyLen, &de, out);
  _tejHttpFreeDigestAuthElementOnCtx(ctx, &de);
  return rc;
}

int32_t _tejHttpAddBasicAuthHeader(Request* r, const char* user, const char* pass, bool proxy) {
  char* value = nullptr;
  if (int32_t rc = basicValueOf(ctxOfId(r->h.id), user, pass, &value); rc != 0) return rc;
  setPendingAnswer(r, value, proxy);
  return 0;
}

int32_t _tejHttpAddDigestAuthHeader(Request* r, const char* user, const char* pass, const void* body, size_t bodyLen,
                                    const TejHttpDigestElement* de, bool proxy) {
  char* value = nullptr;
  if (int32_t rc = digestValueOf(r, user, pass, body, bodyLen, de, &value); rc != 0) return rc;
  setPendingAnswer(r, value, proxy);
  return 0;
}

namespace {

// Builds the answer to the challenge and gives it to the request (Basic or Digest, for
// the server or the proxy).
int32_t answerChallenge(Request* r, const TejHttpAuthElement* e, const char* user, const char* pass,
                        const void* body, size_t bodyLen, uint32_t nc, bool proxy) OXA_REQUIRES(r->lock) {
  if (!user || !pass) return TEJ_HTTP_ERROR_INVALID;
  if (e->type == 0 || e->type == 2) return _tejHttpAddBasicAuthHeader(r, user, pass, proxy);
  // A type outside 0 to 3 cannot come from _tejHttpParseAuth and is reported as a wrong state.
  if (e->type != 1 && e->type != 3) return TEJ_HTTP_ERROR_WRONG_STATE;
  if (r->method < 0 || r->method > 7) return TEJ_HTTP_ERROR_BAD_METHOD;
  const int32_t ctx = ctxOfId(r->h.id);
  TejHttpDigestElement de{};
  if (int32_t rc = _tejHttpAuthElementToDigestAuthElementOnCtx(ctx, &de, e, nc); rc != 0) return rc;
  const int32_t rc = _tejHttpAddDigestAuthHeader(r, user, pass, body, bodyLen, &de, proxy);
  _tejHttpFreeDigestAuthElementOnCtx(ctx, &de);
  return rc;
}

}  // namespace

// Sends the chosen answer once the challenge's body is skipped; a non-blocking skip that
// would block keeps the answer for the next call instead of deciding again.
int32_t sendAnswer(Request* r) OXA_REQUIRES(r->lock) {
  const int32_t ctx = ctxOfId(r->h.id);
  const bool proxy = r->authPendingProxy != 0;
  // Clears the old field of the same kind, server or proxy, so the new value replaces it. The
  // result of this function is 1 to send again, 0 to leave the response to the application, or a
  // negative error.
  const int32_t e = _tejHttpPrepareResend(r, {.skipBody = true, .dropProxyAuth = proxy, .dropAuth = !proxy});
  if (e == TEJ_HTTP_ERROR_WOULD_BLOCK) return e;
  char* value = r->authPending;
  // Taken off the request before the other results are handled, so the value is used once and
  // releaseAuth cannot free it a second time.
  r->authPending = nullptr;
  if (e < 0) {
    wipeFree(ctx, value);
    return e;
  }
  const int32_t rc = addHeaderToList(ctx, &r->s.headers, proxy ? "Proxy-Authorization" : "Authorization", value,
                                     TEJ_HTTP_HEADER_OVERWRITE);
  wipeFree(ctx, value);
  // Running out of memory is the one failure reported here; any other leaves the response as the
  // final answer.
  if (rc != 0) return rc == TEJ_HTTP_ERROR_NO_MEMORY ? rc : 0;
  r->authRetry++;
  std::printf("[LibHttp] %d: sending again with credentials (attempt %d)\n", r->status, r->authRetry);
  return 1;
}

namespace {

// A challenge's realm as a text of its own, in context memory.
struct RealmText {
  int32_t ctx;
  char* text;
  RealmText(int32_t c, size_t len) : ctx(c), text(static_cast<char*>(_tejHttpCtxMalloc(c, len + 1))) {}
  ~RealmText() { _tejHttpCtxFree(ctx, text); }
  // A copy would free the same text twice. The allocation in the constructor can fail, so the user
  // has to test text before writing to it.
  RealmText(const RealmText&) = delete;
  RealmText& operator=(const RealmText&) = delete;
};

}  // namespace

int32_t _tejHttpNeedRetryTransWithAuthInfo(Request* r) {
  // The status and header are not complete yet in these states, so there is nothing to judge.
  // Waiting for a tunnel is let through because the proxy may have answered with a challenge by
  // then.
  if (r->state <= kReqRecvHeader && r->state != kReqTunnelWait) return 0;
  if (r->authPending) return sendAnswer(r);
  const int32_t ctx = ctxOfId(r->h.id);
  const int32_t status = r->status;
  // Any status but 407 shows that the proxy let the request pass, so its credentials are proven.
  // The count restarts, so attempts spent on the proxy do not reduce those for the server.
  if (status != 407 && r->authProxy) {
    dropEntry(ctx, &r->authProxy, true);
    r->authRetry = 0;
  }
  if (status != 401 && status != 407) {
    dropEntry(ctx, &r->authServer, true);
    return 0;
  }
  const bool proxy = status == 407;
  TejHttpAuthElement el{};
  int32_t rc = _tejHttpParseAuth(&el, r->respBuf, static_cast<size_t>(r->respHeaderLen), status);
  if (rc == TEJ_HTTP_ERROR_AUTH) {
    std::printf("[LibHttp] %d without a Basic or Digest challenge; handed to the application\n", status);
    return 0;
  }
  if (rc == TEJ_HTTP_ERROR_NOT_FOUND) {
    dropEntry(ctx, &r->authServer, false);
    dropEntry(ctx, &r->authProxy, false);
    return 0;
  }
  if (rc != 0) return rc;
  AuthEntry** held = proxy ? &r->authProxy : &r->authServer;
  // A stale challenge means that the credentials were right and just the nonce has aged. The entry
  // is kept as proven, which also clears held, so the line after this block does not discard it.
  if (el.stale == 1 && *held) {
    dropEntry(ctx, held, true);
    if (proxy) r->authRetry = 0;
  }
  dropEntry(ctx, held, false);  // credentials that drew this challenge failed
  const bool digest = el.type == 1 || el.type == 3;
  // Each kind has its own switch: any proxy challenge looks at proxyAuth, a server's at digestAuth
  // or basicAuth. When switched off, the 401 or 407 goes to the application as it is.
  if (proxy ? !r->s.proxyAuth : digest ? !r->s.digestAuth : !r->s.basicAuth) return 0;
  // The count is raised by sendAnswer. With a limit of 3, attempts start at counts 0, 1 and 2, and
  // the next challenge is handed over.
  if (r->authRetry >= r->s.authLimit) {
    std::printf("[LibHttp] %d: %d authentication attempts made; handed to the application\n", status, r->authRetry);
    return 0;
  }

  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  ParsedUrl url;
  AuthQuery q{};
  q.r = r;
  // A proxy is looked up in the cache by its host and port, a server by the parsed URL. The parsed
  // URL is declared outside this block because the query points into it until the end of the
  // function.
  if (proxy) {
    q.proxyHost = c->s.proxyHost ? c->s.proxyHost : "";
    q.proxyPort = c->s.proxyPort;
  } else {
    if (int32_t e = url.parse(ctx, r->url); e != 0) return e;
    q.uri = &url.e;
  }
  const char* user = r->authUser;
  const char* pass = r->authPass;
  const void* body = nullptr;
  size_t bodyLen = 0;
  if (!proxy && _tejHttpHasValidLength(r->s.user) && _tejHttpHasValidLength(r->s.password)) {
    // Credentials from the URL answer the first challenge only.
    if (r->authRetry != 0) return 0;
    user = r->s.user;
    pass = r->s.password;
    if (int32_t e = _tejHttpAuthCacheAdd(ctx, &q, &el, user, pass, held, 0, false); e != 0) return e;
  } else {
    if (!r->s.authCb.fn) return 0;
    // The whole realm, as the callback shows it and the cache knows it.
    const size_t rl = el.text[kAuthRealm] ? el.len[kAuthRealm] : 0;
    RealmText realm(ctx, rl);
    if (!realm.text) return TEJ_HTTP_ERROR_NO_MEMORY;
    if (rl) std::memcpy(realm.text, el.text[kAuthRealm], rl);
    realm.text[rl] = '\0';
    // An entry found for this realm fills held, and its credentials are then used without asking
    // the application again.
    if (int32_t e = _tejHttpAuthCacheGetPrompted(ctx, &q, el.type, realm.text, held, &el, proxy); e != 0) return e;
    if (*held) {
      _tejHttpAuthCacheCopyCredentials(ctx, *held, r->authUser, r->authPass);
    } else if (!proxy && !atOwnOrigin(r)) {
      std::printf("[LibHttp] %d from a server the request was redirected to: no credentials asked for\n", status);
      return 0;
    } else {
      auto cb = reinterpret_cast<TejHttpAuthInfoCallback>(r->s.authCb.fn);
      uint8_t* entity = nullptr;
      size_t entitySize = 0;
      int32_t save = 0;
      // Cleared before the callback, so it does not see credentials from an earlier challenge and
      // leftovers cannot be mistaken for its answer.
      explicit_bzero(r->authUser, sizeof r->authUser);
      explicit_bzero(r->authPass, sizeof r->authPass);
      const int32_t answer = cb(r->h.id, static_cast<TejHttpAuthType>(el.type), realm.text, r->authUser, r->authPass, 0,
                                &entity, &entitySize, &save, r->s.authCb.user);
      // The callback may fill the buffers to the last byte; forcing a zero at index 255 keeps
      // later string reads inside them and limits each text to 255 characters.
      r->authUser[kCredMax - 1] = '\0';
      r->authPass[kCredMax - 1] = '\0';
      if (answer < 0) {
        std::printf("[LibHttp] %d: the application gave no credentials\n", status);
        return 0;
      }
      body = entity;
      bodyLen = entity ? entitySize : 0;
      if (int32_t e = _tejHttpAuthCacheAdd(ctx, &q, &el, r->authUser, r->authPass, held, save, proxy); e != 0) return e;
    }
  }
  requestBody(r, &body, &bodyLen);
  // A server can refuse a repeated count for the same nonce, so the cache entry hands out the next
  // one. Without an entry this is the first use and the count is 1.
  const uint32_t nc = *held ? authCacheNextNonceCount(ctx, *held) : 1;
  rc = answerChallenge(r, &el, user, pass, body, bodyLen, nc, proxy);
  // The value is built by now, so the proxy's credentials are no longer needed and the shared
  // buffers are free for a challenge from the server.
  if (proxy) {
    explicit_bzero(r->authUser, sizeof r->authUser);
    explicit_bzero(r->authPass, sizeof r->authPass);
  }
  if (rc == TEJ_HTTP_ERROR_NO_MEMORY) return rc;
  // When no answer can be built, for example because the challenge holds characters that may not
  // be echoed, the response goes to the application instead of an error.
  if (rc != 0) return 0;
  return sendAnswer(r);
}

int32_t _tejHttpSetProxyAuthInfo(Request* r) {
  Connection* c = _tejHttpGetCurrentConnectionFromRequest(r);
  // Without a proxy on the current connection there is nothing to add. Otherwise the proxy's
  // cached credentials go along at once, which saves the round trip of a 407.
  if (!c->s.proxyHost) return 0;
  AuthQuery q{};
  q.r = r;
  q.proxyHost = c->s.proxyHost;
  q.proxyPort = c->s.proxyPort;
  return preemptive(r, &q, true);
}

int32_t _tejHttpSetAuthInfo(Request* r) {
  const int32_t ctx = ctxOfId(r->h.id);
  ParsedUrl url;
  if (int32_t e = url.parse(ctx, r->url); e != 0) return e;
  AuthQuery q{};
  q.r = r;
  // The query borrows the parsed URL, which therefore has to live until preemptive returns.
  q.uri = &url.e;
  return preemptive(r, &q, false);
}

void wipeFree(int32_t ctx, char* text) {
  if (!text) return;
  // The length is taken up to the first zero byte, so this is for terminated texts. Wiping with
  // explicit_bzero is not dropped by the compiler, as a plain memset before a free may be.
  explicit_bzero(text, std::strlen(text));
  _tejHttpCtxFree(ctx, text);
}

void releaseAuth(Request* r) {
  const int32_t ctx = ctxOfId(r->h.id);
  wipeFree(ctx, r->authPending);
  r->authPending = nullptr;
  // The entries are unlocked without being qualified or freed: the request ends without a verdict
  // on them, so the cache keeps them as they are.
  if (r->authServer) _tejHttpAuthCacheUnlock(ctx, r->authServer);
  if (r->authProxy) _tejHttpAuthCacheUnlock(ctx, r->authProxy);
  r->authServer = r->authProxy = nullptr;
  explicit_bzero(r->authUser, sizeof r->authUser);
  explicit_bzero(r->authPass, sizeof r->authPass);
}

}  // namespace oxa::http

namespace oxa::http {
namespace {

// Bundles the arguments of the three functions below for the single untyped pointer of
// withSettings. A null pointer marks a flag that is not to be read or written.
struct AuthSetting {
  const int32_t* basic;
  const int32_t* digest;
  Callback cb;
  int32_t* outBasic;
  int32_t* outDigest;
};

}  // namespace

int32_t _tejHttpSetAuthInfoCallback(int32_t id, TejHttpAuthInfoCallback cbfunc, void* userArg) {
  AuthSetting a{nullptr, nullptr, {reinterpret_cast<void*>(cbfunc), userArg}, nullptr, nullptr};
  return withSettings(id, [](Settings* s, void* arg) {
    s->authCb = static_cast<AuthSetting*>(arg)->cb;
    return 0;
  }, &a);
}

int32_t _tejHttpSetAuthFlag(int32_t id, const int32_t* basic, const int32_t* digest) {
  AuthSetting a{basic, digest, {}, nullptr, nullptr};
  return withSettings(id, [](Settings* s, void* arg) {
    auto* x = static_cast<AuthSetting*>(arg);
    // A null pointer leaves that flag as it is, so one scheme can be switched without touching the
    // other.
    if (x->basic) s->basicAuth = *x->basic;
    if (x->digest) s->digestAuth = *x->digest;
    return 0;
  }, &a);
}

int32_t _tejHttpGetAuthFlag(int32_t id, int32_t* basic, int32_t* digest) {
  AuthSetting a{nullptr, nullptr, {}, basic, digest};
  return withSettings(id, [](Settings* s, void* arg) {
    auto* x = static_cast<AuthSetting*>(arg);
    if (x->outBasic) *x->outBasic = s->basicAuth;
    if (x->outDigest) *x->outDigest = s->digestAuth;
    return 0;
  }, &a);
}

}  // namespace oxa::http

using namespace oxa::http;

int32_t tejHttpSetAuthInfoCallback(int32_t id, TejHttpAuthInfoCallback cbfunc, void* userArg) {
  if (int32_t r = entryCheck(); r != 0) return r;
  return _tejHttpSetAuthInfoCallback(id, cbfunc, userArg);
}

int32_t tejHttpSetAuthEnabled(int32_t id, int32_t enable) {
  if (int32_t r = entryCheck(); r != 0) return r;
  // One public switch drives both schemes for servers. The separate proxyAuth setting is not
  // changed by it.
  return _tejHttpSetAuthFlag(id, &enable, &enable);
}

int32_t tejHttpGetAuthEnabled(int32_t id, int32_t* enable) {
  if (int32_t r = entryCheck(); r != 0) return r;
  if (!enable) return TEJ_HTTP_ERROR_INVALID;
  int32_t basic = 0;
  int32_t digest = 0;
  const int32_t rc = _tejHttpGetAuthFlag(id, &basic, &digest);
  // Reports 1 when at least one scheme is on: Basic 0 and Digest 1 give 1. On an error the
  // caller's variable is left untouched.
  if (rc == 0) *enable = (basic || digest) ? 1 : 0;
  return rc;
}
