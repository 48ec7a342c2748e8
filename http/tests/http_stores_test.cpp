// The per-context stores without a network peer: the cookie store (parsing, matching,
// limits, expiry on the driven clock, export and import), the authentication cache and
// the redirect cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/clock.h"
#include "http/http.h"
#include "internal.h"
#include "platform/hash.h"
#include "tls/base64.h"

namespace {

struct Ctx {
  int32_t id;
  explicit Ctx(size_t size = 1024 * 1024) : id(tejHttpInit(0, 0, size)) {}
  ~Ctx() {
    if (id > 0) tejHttpTerm(id);
  }
};

// The Cookie value the store gives for url, or "<none>" / "<error x>".
std::string cookieFor(int32_t ctx, const char* url) {
  size_t need = 0;
  int32_t r = tejHttpGetCookie(ctx, url, nullptr, &need, 0);
  if (r == TEJ_HTTP_ERROR_NOT_FOUND) return "<none>";
  if (r != 0) return "<error " + std::to_string(r) + ">";
  std::string out(need, '\0');
  r = tejHttpGetCookie(ctx, url, out.data(), &need, out.size());
  if (r != 0) return "<error " + std::to_string(r) + ">";
  out.resize(need - 1);
  return out;
}

struct ManualClock {
  ManualClock() { host::clock::setManual(true); }
  ~ManualClock() { host::clock::setManual(false); }
};

TEST(HttpCookies, ParsingDomainsAndPaths) {
  struct Case {
    const char* from;
    const char* setCookie;
    int32_t addResult;
    const char* to;
    const char* expected;
  } cases[] = {
      // A public suffix as domain yields no cookie; a parent domain is kept with its dot.
      {"http://a.bcd.com/", "a=1; Domain=com", TEJ_HTTP_ERROR_INVALID, "http://a.bcd.com/", "<none>"},
      {"http://a.bcd.co.jp/", "a=1; Domain=co.jp", TEJ_HTTP_ERROR_INVALID, "http://a.bcd.co.jp/", "<none>"},
      {"http://a.bcd.com/", "a=1; Domain=bcd.com", 0, "http://x.bcd.com/", "a=1"},
      {"http://a.bcd.com/", "a=1; Domain=.bcd.com", 0, "http://bcd.com/", "a=1"},
      {"http://a.bcd.com/", "a=1; Domain=bcd.com", 0, "http://xbcd.com/", "<none>"},
      // A domain the host does not belong to is refused.
      {"http://a.bcd.com/", "a=1; Domain=other.com", TEJ_HTTP_ERROR_PARSE_INVALID, "http://other.com/", "<none>"},
      // Without attributes: the host itself and the request's directory.
      {"http://a.bcd.com/x/y/z", "a=1", 0, "http://a.bcd.com/x/y/q", "a=1"},
      {"http://a.bcd.com/x/y/z", "a=1", 0, "http://a.bcd.com/x/q", "<none>"},
      {"http://a.bcd.com/x/y/z", "a=1", 0, "http://b.a.bcd.com/x/y/", "a=1"},
      {"http://a.bcd.com/x/y/z", "a=1", 0, "http://x.bcd.com/x/y/", "<none>"},
      // Path matching stops at a '/' boundary.
      {"http://h.example.com/", "a=1; Path=/docs", 0, "http://h.example.com/docs", "a=1"},
      {"http://h.example.com/", "a=1; Path=/docs", 0, "http://h.example.com/docs/a", "a=1"},
      {"http://h.example.com/", "a=1; Path=/docs", 0, "http://h.example.com/docsx", "<none>"},
      {"http://h.example.com/", "a=1; Path=/docs/", 0, "http://h.example.com/docs", "<none>"},
      // Secure cookies go to https only; "secure=yes" is no secure flag.
      {"https://h.example.com/", "a=1; secure", 0, "http://h.example.com/", "<none>"},
      {"https://h.example.com/", "a=1; Secure", 0, "https://h.example.com/", "a=1"},
      {"https://h.example.com/", "a=1; secure=yes", 0, "http://h.example.com/", "a=1"},
      // Addresses match only themselves.
      {"http://127.0.0.1/", "a=1", 0, "http://127.0.0.1/", "a=1"},
      {"http://127.0.0.1/", "a=1", 0, "http://127.0.0.11/", "<none>"},
      // Names and values: white space trimmed, a bare word is a name, "=v" a value.
      {"http://h.example.com/", "  a =  1 x  ; Path=/", 0, "http://h.example.com/", "a=1 x"},
      {"http://h.example.com/", "flag", 0, "http://h.example.com/", "flag"},
      {"http://h.example.com/", "=only", 0, "http://h.example.com/", "only"},
      {"http://h.example.com/", "a=", 0, "http://h.example.com/", "a="},
      {"http://h.example.com/", "", TEJ_HTTP_ERROR_INVALID, "http://h.example.com/", "<none>"},
      {"http://h.example.com/", "; Path=/", TEJ_HTTP_ERROR_INVALID, "http://h.example.com/", "<none>"},
      // Public suffixes from the Public Suffix List, which the label rule alone lets
      // through: refused as domains.
      {"http://shop.com.au/", "a=1; Domain=com.au", TEJ_HTTP_ERROR_INVALID, "http://other.com.au/", "<none>"},
      {"http://shop.org.uk/", "a=1; Domain=.org.uk", TEJ_HTTP_ERROR_INVALID, "http://other.org.uk/", "<none>"},
      {"http://me.github.io/", "a=1; Domain=github.io", TEJ_HTTP_ERROR_INVALID, "http://you.github.io/", "<none>"},
      {"http://a.b.co.uk/", "a=1; Domain=CO.UK.", TEJ_HTTP_ERROR_INVALID, "http://c.co.uk/", "<none>"},
      // The site's own registered domain is no public suffix.
      {"http://www.shop.com.au/", "a=1; Domain=shop.com.au", 0, "http://img.shop.com.au/", "a=1"},
      {"http://me.github.io/", "a=1; Domain=me.github.io", 0, "http://x.me.github.io/", "a=1"},
      {"http://me.github.io/", "a=1; Domain=me.github.io", 0, "http://you.github.io/", "<none>"},
      {"http://a.b.co.uk/", "a=1; Domain=b.co.uk", 0, "http://c.b.co.uk/", "a=1"},
      // Without a domain, a host that is a public suffix keeps the cookie to itself.
      {"http://github.io/", "a=1", 0, "http://github.io/", "a=1"},
      {"http://github.io/", "a=1", 0, "http://you.github.io/", "<none>"},
      {"http://me.github.io/", "a=1", 0, "http://sub.me.github.io/", "a=1"},
      // Names the list does not know are not suffixes.
      {"http://localhost/", "a=1", 0, "http://localhost/", "a=1"},
      {"http://a.intranet.lan/", "a=1; Domain=intranet.lan", 0, "http://b.intranet.lan/", "a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " | " + c.setCookie + " -> " + c.to);
    Ctx ctx;
    ASSERT_GT(ctx.id, 0);
    EXPECT_EQ(tejHttpAddCookie(ctx.id, c.from, c.setCookie, 0), c.addResult);
    EXPECT_EQ(cookieFor(ctx.id, c.to), c.expected);
  }
}

TEST(HttpCookies, ReplacementOrderAndArguments) {
  Ctx ctx;
  const char* url = "http://h.example.com/docs/a";
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "a=1; Path=/", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "a=2; Path=/", 0), 0);
  EXPECT_EQ(cookieFor(ctx.id, url), "a=2");
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "a=3; Path=/docs/", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(ctx.id, "http://x.example.com/", "d=4; Domain=example.com; Path=/docs/", 0), 0);
  // Longest path first, then the longest domain.
  EXPECT_EQ(cookieFor(ctx.id, url), "a=3; d=4; a=2");
  TejHttpCookieStats st{};
  ASSERT_EQ(tejHttpGetCookieStats(ctx.id, &st), 0);
  EXPECT_EQ(st.cookieNum, 3u);
  EXPECT_EQ(st.maxCookieNum, 3u);  // a replaced cookie goes before the new one comes
  // Length limits the text; a too small buffer gives the size needed.
  ASSERT_EQ(tejHttpAddCookie(ctx.id, "http://o.example.com/", "b=5; Path=/x; junk", 4), 0);
  EXPECT_EQ(cookieFor(ctx.id, "http://o.example.com/"), "b=5");
  char small[3];
  size_t need = 0;
  EXPECT_EQ(tejHttpGetCookie(ctx.id, "http://o.example.com/", small, &need, sizeof small), TEJ_HTTP_ERROR_SIZE);
  EXPECT_EQ(need, 4u);
  // Argument checks.
  EXPECT_EQ(tejHttpAddCookie(ctx.id, nullptr, "a=1", 0), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpAddCookie(ctx.id, url, nullptr, 0), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpAddCookie(200, url, "a=1", 0), TEJ_HTTP_ERROR_BAD_ID);
  EXPECT_EQ(tejHttpGetCookieStats(ctx.id, nullptr), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpCookieExport(ctx.id, nullptr, 0, nullptr), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpCookieImport(ctx.id, nullptr, 10), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpCookieImport(ctx.id, small, 0), TEJ_HTTP_ERROR_INVALID);
  // A limit change empties the store, even with the same value.
  ASSERT_EQ(tejHttpSetCookieMaxNum(ctx.id, 3000), 0);
  EXPECT_EQ(cookieFor(ctx.id, url), "<none>");
}

TEST(HttpCookies, SizeAndCountLimits) {
  Ctx ctx;
  const char* url = "http://h.example.com/";
  // Name and value together above the cookie size limit.
  std::string big = "n=" + std::string(4096, 'v');
  EXPECT_EQ(tejHttpAddCookie(ctx.id, url, big.c_str(), 0), TEJ_HTTP_ERROR_SIZE);
  big = "n=" + std::string(4095, 'v');
  EXPECT_EQ(tejHttpAddCookie(ctx.id, url, big.c_str(), 0), 0);
  ASSERT_EQ(tejHttpCookieFlush(ctx.id), 0);

  // The 51st cookie of a domain drops a session cookie first, else the oldest.
  for (int i = 0; i < 50; ++i) {
    const std::string c = "c" + std::to_string(i) + "=1" + (i == 7 ? "" : "; Max-Age=3600");
    ASSERT_EQ(tejHttpAddCookie(ctx.id, url, c.c_str(), 0), 0);
  }
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "new1=1; Max-Age=3600", 0), 0);
  std::string v = cookieFor(ctx.id, url);
  EXPECT_EQ(v.find("c7="), std::string::npos);
  EXPECT_NE(v.find("c0="), std::string::npos);
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "new2=1; Max-Age=3600", 0), 0);
  v = cookieFor(ctx.id, url);
  EXPECT_EQ(v.find("c0="), std::string::npos);
  EXPECT_NE(v.find("c1="), std::string::npos);
  TejHttpCookieStats st{};
  ASSERT_EQ(tejHttpGetCookieStats(ctx.id, &st), 0);
  EXPECT_EQ(st.cookieNum, 50u);
  EXPECT_EQ(st.removeCookieNum, 2u);

  // Count limit: whole domains go, oldest first.
  ASSERT_EQ(tejHttpSetCookieMaxNum(ctx.id, 3), 0);
  for (const char* host : {"http://a.example.com/", "http://b.example.com/", "http://c.example.com/"}) {
    ASSERT_EQ(tejHttpAddCookie(ctx.id, host, "k=1", 0), 0);
  }
  cookieFor(ctx.id, "http://a.example.com/");  // a becomes the newest domain
  ASSERT_EQ(tejHttpAddCookie(ctx.id, "http://d.example.com/", "k=1", 0), 0);
  EXPECT_EQ(cookieFor(ctx.id, "http://b.example.com/"), "<none>");
  EXPECT_EQ(cookieFor(ctx.id, "http://d.example.com/"), "k=1");

  // Total size limit: a cookie that can never fit is dropped without an error.
  ASSERT_EQ(tejHttpSetCookieTotalMaxSize(ctx.id, 40), 0);
  EXPECT_EQ(tejHttpAddCookie(ctx.id, url, ("n=" + std::string(100, 'v')).c_str(), 0), 0);
  EXPECT_EQ(cookieFor(ctx.id, url), "<none>");
}

TEST(HttpCookies, ExpiryFollowsTheDrivenClock) {
  ManualClock clock;
  Ctx ctx;
  const char* url = "http://h.example.com/";
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "a=1; Max-Age=60; Expires=Wed, 01 Jan 2031 00:00:00 GMT", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "b=1; Expires=Wed, 01 Jan 2031 00:00:00 GMT; Max-Age=120", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "gone=1; Max-Age=-5", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "zero=1; Max-Age=0", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(ctx.id, url, "old=1; Expires=Thu, 01 Jan 1998 00:00:00 GMT", 0), 0);
  EXPECT_EQ(cookieFor(ctx.id, url), "a=1; b=1");
  host::clock::advanceUs(61'000'000);
  EXPECT_EQ(cookieFor(ctx.id, url), "b=1");
  host::clock::advanceUs(60'000'000);
  EXPECT_EQ(cookieFor(ctx.id, url), "<none>");
}

std::vector<uint8_t> exportAll(int32_t ctx) {
  size_t need = 0;
  EXPECT_EQ(tejHttpCookieExport(ctx, nullptr, 0, &need), 0);
  std::vector<uint8_t> block(need);
  size_t got = 0;
  EXPECT_EQ(tejHttpCookieExport(ctx, block.data(), block.size(), &got), 0);
  EXPECT_EQ(got, need);
  return block;
}

void reseal(std::vector<uint8_t>& block) {
  const uint32_t n = static_cast<uint32_t>(block.size() - 20);
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(n >> (8 * i));
  tejMd5Digest(block.data() + 20, n, block.data() + 4);
}

TEST(HttpCookies, ExportAndImport) {
  Ctx a;
  // An empty export: body length 0 and the digest of nothing.
  std::vector<uint8_t> empty = exportAll(a.id);
  ASSERT_EQ(empty.size(), 20u);
  uint8_t d[16];
  tejMd5Digest("", 0, d);
  EXPECT_EQ(std::memcmp(empty.data() + 4, d, 16), 0);

  ASSERT_EQ(tejHttpAddCookie(a.id, "https://h.example.com/p/", "s=1; Secure; Max-Age=600; Path=/", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(a.id, "http://h.example.com/p/", "p=2; Max-Age=600", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(a.id, "http://h.example.com/p/", "session=3", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(a.id, "http://x.example.org/", "o=4; Max-Age=600", 0), 0);
  std::vector<uint8_t> block = exportAll(a.id);

  Ctx b;
  ASSERT_EQ(tejHttpAddCookie(b.id, "http://z.example.com/", "keep=1", 0), 0);
  ASSERT_EQ(tejHttpCookieImport(b.id, block.data(), block.size()), 0);
  EXPECT_EQ(cookieFor(b.id, "http://z.example.com/"), "<none>");  // emptied first
  // Session cookies are not exported; the secure flag survives.
  EXPECT_EQ(cookieFor(b.id, "http://h.example.com/p/x"), "p=2");
  EXPECT_EQ(cookieFor(b.id, "https://h.example.com/p/x"), "p=2; s=1");
  EXPECT_EQ(cookieFor(b.id, "http://x.example.org/"), "o=4");
  // A second export of the imported store is the same block.
  EXPECT_EQ(exportAll(b.id), block);

  // A buffer too small for the header, and one that holds only part of the cookies.
  uint8_t tiny[19];
  size_t got = 0;
  EXPECT_EQ(tejHttpCookieExport(a.id, tiny, sizeof tiny, &got), TEJ_HTTP_ERROR_SIZE);
  std::vector<uint8_t> part(block.size() - 1);
  ASSERT_EQ(tejHttpCookieExport(a.id, part.data(), part.size(), &got), 0);
  EXPECT_LT(got, block.size());
}

// A block whose cookie names a public suffix as its domain (written elsewhere, or before
// the list was consulted): that cookie is dropped, the others are imported.
TEST(HttpCookies, ImportDropsCookiesForPublicSuffixes) {
  Ctx a;
  ASSERT_EQ(tejHttpAddCookie(a.id, "http://x.ab.org/", "wide=1; Domain=ab.org; Max-Age=600", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(a.id, "http://h.example.com/", "own=2; Max-Age=600", 0), 0);
  std::vector<uint8_t> block = exportAll(a.id);
  // ".ab.org" becomes ".org.uk" (same length), and the digest is made again.
  const std::string from = ".ab.org", to = ".org.uk";
  auto at = std::search(block.begin() + 20, block.end(), from.begin(), from.end());
  ASSERT_NE(at, block.end());
  std::copy(to.begin(), to.end(), at);
  tejMd5Digest(block.data() + 20, block.size() - 20, block.data() + 4);
  Ctx b;
  ASSERT_EQ(tejHttpCookieImport(b.id, block.data(), block.size()), 0);
  EXPECT_EQ(cookieFor(b.id, "http://shop.org.uk/"), "<none>");
  EXPECT_EQ(cookieFor(b.id, "http://h.example.com/"), "own=2");
}

TEST(HttpCookies, DamagedBlocksAreRefusedAndLeaveTheStoreAlone) {
  Ctx a;
  ASSERT_EQ(tejHttpAddCookie(a.id, "http://h.example.com/", "p=2; Max-Age=600", 0), 0);
  ASSERT_EQ(tejHttpAddCookie(a.id, "http://h.example.com/", "q=3; Max-Age=600", 0), 0);
  const std::vector<uint8_t> good = exportAll(a.id);
  ASSERT_GT(good.size(), 40u);

  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    int32_t result;
    const char* left;  // what the store holds afterwards
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> b = good;
    b[30] ^= 0x40;  // altered body, old digest
    cases.push_back({"altered body", b, TEJ_HTTP_ERROR_INVALID, "keep=1"});
  }
  {
    std::vector<uint8_t> b = good;
    b[6] ^= 1;  // altered digest
    cases.push_back({"altered digest", b, TEJ_HTTP_ERROR_INVALID, "keep=1"});
  }
  cases.push_back({"cut short", std::vector<uint8_t>(good.begin(), good.end() - 3), TEJ_HTTP_ERROR_SIZE, "keep=1"});
  cases.push_back(
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), TEJ_HTTP_ERROR_SIZE, "keep=1"});
  {
    // Resealed, but an item's length runs past the body: the cookies before it stay.
    std::vector<uint8_t> b = good;
    for (int x : {4, 0x10, 0, int{'x'}}) b.push_back(static_cast<uint8_t>(x));
    reseal(b);
    cases.push_back({"item past the end", b, TEJ_HTTP_ERROR_INVALID, "p=2; q=3"});
  }
  {
    // Resealed with an expiry item of the wrong length.
    std::vector<uint8_t> b(good.begin(), good.begin() + 20);
    for (uint8_t x : {1, 2, 0, 0, 0}) b.push_back(x);
    reseal(b);
    cases.push_back({"short expiry", b, TEJ_HTTP_ERROR_INVALID, "<none>"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ctx b;
    ASSERT_EQ(tejHttpAddCookie(b.id, "http://h.example.com/", "keep=1", 0), 0);
    EXPECT_EQ(tejHttpCookieImport(b.id, c.block.data(), c.block.size()), c.result);
    EXPECT_EQ(cookieFor(b.id, "http://h.example.com/"), c.left);
  }
}

// A look-up that finds a domain of the host makes it the newest even when none of its
// cookies suits the request's path, so the count limit drops other domains first.
TEST(HttpCookies, ALookUpKeepsTheHostsDomainsRecent) {
  Ctx ctx;
  ASSERT_EQ(tejHttpSetCookieMaxNum(ctx.id, 11), 0);
  for (int i = 0; i < 11; ++i) {
    const std::string url = "http://h" + std::to_string(i) + ".example.com/";
    ASSERT_EQ(tejHttpAddCookie(ctx.id, url.c_str(), "k=1; Path=/kept", 0), 0);
  }
  EXPECT_EQ(cookieFor(ctx.id, "http://h0.example.com/elsewhere"), "<none>");
  // The twelfth cookie drops the ten oldest domains: h1 to h10.
  ASSERT_EQ(tejHttpAddCookie(ctx.id, "http://new.example.com/", "k=1", 0), 0);
  EXPECT_EQ(cookieFor(ctx.id, "http://h0.example.com/kept"), "k=1");
  EXPECT_EQ(cookieFor(ctx.id, "http://h1.example.com/kept"), "<none>");
  EXPECT_EQ(cookieFor(ctx.id, "http://h10.example.com/kept"), "<none>");
  EXPECT_EQ(cookieFor(ctx.id, "http://new.example.com/"), "k=1");
}

// A block holds persistent cookies; an item sequence with expiry tick 0 is an expired
// cookie and is not loaded.
TEST(HttpCookies, ImportLoadsNoCookieOfTickZero) {
  for (const uint64_t tick : {uint64_t{0}, ~uint64_t{0}}) {
    SCOPED_TRACE(tick);
    std::vector<uint8_t> block(20);
    auto item = [&](uint8_t type, const std::string& data) {
      block.push_back(type);
      block.push_back(static_cast<uint8_t>(data.size()));
      block.push_back(static_cast<uint8_t>(data.size() >> 8));
      block.insert(block.end(), data.begin(), data.end());
    };
    std::string t(8, '\0');
    for (int i = 0; i < 8; ++i) t[i] = static_cast<char>(tick >> (8 * i));
    item(1, t);
    item(2, ".h.example.com");
    item(3, "a");
    item(4, "1");
    item(5, "/");
    item(0xff, "");
    reseal(block);
    Ctx ctx;
    ASSERT_EQ(tejHttpCookieImport(ctx.id, block.data(), block.size()), 0);
    EXPECT_EQ(cookieFor(ctx.id, "http://h.example.com/"), tick == 0 ? "<none>" : "a=1");
  }
}

// ---- Authentication cache ----

struct Uri {
  std::vector<char> pool;
  TejHttpUriElement e{};
  explicit Uri(const char* text) {
    size_t need = 0;
    EXPECT_EQ(tejHttpUriParse(nullptr, text, nullptr, &need, 0), 0);
    pool.resize(need);
    EXPECT_EQ(tejHttpUriParse(&e, text, pool.data(), nullptr, need), 0);
  }
};

oxa::http::TejHttpAuthElement basicChallenge(const char* realm, int32_t type = 0) {
  oxa::http::TejHttpAuthElement el{};
  el.type = type;
  el.text[oxa::http::kAuthRealm] = realm;
  el.len[oxa::http::kAuthRealm] = std::strlen(realm);
  return el;
}

// A context with one request to build field values for, and helpers over the cache.
struct CacheBench {
  CacheBench() {
    EXPECT_GT(ctx_.id, 0);
    const int32_t t = tejHttpCreateTemplate(ctx_.id, "t", 2, 0);
    const int32_t c = tejHttpCreateConnectionWithURL(t, "http://h1.example.com/", 1);
    reqId_ = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/", 0);
    EXPECT_GT(reqId_, 0);
    req_ = oxa::http::_tejHttpGetRequest(reqId_);
    EXPECT_NE(req_, nullptr);
  }
  ~CacheBench() { oxa::http::_tejHttpDecrementReqRefOnCtx(req_); }

  oxa::http::AuthEntry* add(const char* url, const char* realm, const char* user, int32_t save = 1) {
    Uri u(url);
    oxa::http::AuthQuery q{};
    q.r = req_;
    q.uri = &u.e;
    const oxa::http::TejHttpAuthElement el = basicChallenge(realm);
    oxa::http::AuthEntry* e = nullptr;
    EXPECT_EQ(oxa::http::_tejHttpAuthCacheAdd(ctx_.id, &q, &el, user, "pw", &e, save, false), 0);
    return e;
  }
  // The user whose credentials a prompted search finds, or "".
  std::string prompted(const char* url, const char* realm) {
    Uri u(url);
    oxa::http::AuthQuery q{};
    q.r = req_;
    q.uri = &u.e;
    oxa::http::AuthEntry* e = nullptr;
    EXPECT_EQ(oxa::http::_tejHttpAuthCacheGetPrompted(ctx_.id, &q, 0, realm, &e, nullptr, false), 0);
    if (!e) return "";
    char user[256], pass[256];
    oxa::http::_tejHttpAuthCacheCopyCredentials(ctx_.id, e, user, pass);
    oxa::http::_tejHttpAuthCacheUnlock(ctx_.id, e);
    return user;
  }
  // The preemptive field value for url, or "".
  std::string preemptive(const char* url) {
    Uri u(url);
    oxa::http::AuthQuery q{};
    q.r = req_;
    q.uri = &u.e;
    oxa::http::AuthEntry* e = nullptr;
    EXPECT_EQ(oxa::http::_tejHttpAuthCacheGetPreemptive(ctx_.id, &q, &e, false), 0);
    std::string v = q.value ? q.value : "";
    oxa::http::_tejHttpCtxFree(ctx_.id, q.value);
    if (e) oxa::http::_tejHttpAuthCacheUnlock(ctx_.id, e);
    return v;
  }
  std::vector<uint8_t> exportAll() {
    size_t need = 0;
    EXPECT_EQ(tejHttpAuthCacheExport(ctx_.id, nullptr, 0, &need), 0);
    std::vector<uint8_t> b(need);
    EXPECT_EQ(tejHttpAuthCacheExport(ctx_.id, b.data(), b.size(), nullptr), 0);
    return b;
  }

  Ctx ctx_;
  int32_t reqId_ = 0;
  oxa::http::Request* req_ = nullptr;
};

TEST(AuthCache, FullCacheEvictsTheLeastRecentlyUsedAndAdds) {
  CacheBench bench;
  const char* urls[] = {"http://h1.example.com/", "http://h2.example.com/", "http://h3.example.com/",
                        "http://h4.example.com/"};
  for (const char* u : urls) oxa::http::_tejHttpAuthCacheUnlock(bench.ctx_.id, bench.add(u, "r", u + 7));
  EXPECT_EQ(bench.prompted(urls[0], "r"), "h1.example.com/");  // h1 becomes the most recent
  oxa::http::AuthEntry* e = bench.add("http://h5.example.com/", "r", "h5");
  ASSERT_NE(e, nullptr);
  oxa::http::_tejHttpAuthCacheUnlock(bench.ctx_.id, e);
  EXPECT_EQ(bench.prompted(urls[1], "r"), "");  // the least recently used went
  EXPECT_EQ(bench.prompted(urls[0], "r"), "h1.example.com/");
  EXPECT_EQ(bench.prompted("http://h5.example.com/", "r"), "h5");
  // Same host, other realm, port or scheme: not this entry.
  EXPECT_EQ(bench.prompted(urls[0], "other"), "");
  EXPECT_EQ(bench.prompted("http://h1.example.com:8080/", "r"), "");
  EXPECT_EQ(bench.prompted("https://h1.example.com/", "r"), "");

  // Every entry held: nothing is deleted and nothing added.
  ASSERT_EQ(tejHttpAuthCacheFlush(bench.ctx_.id), 0);
  std::vector<oxa::http::AuthEntry*> held;
  for (const char* u : urls) held.push_back(bench.add(u, "r", "x"));
  oxa::http::AuthEntry* none = bench.add("http://h5.example.com/", "r", "h5");
  EXPECT_EQ(none, nullptr);
  // A flush leaves held entries in place.
  ASSERT_EQ(tejHttpAuthCacheFlush(bench.ctx_.id), 0);
  EXPECT_EQ(bench.prompted(urls[3], "r"), "x");
  for (auto* h : held) oxa::http::_tejHttpAuthCacheUnlock(bench.ctx_.id, h);
  ASSERT_EQ(tejHttpAuthCacheFlush(bench.ctx_.id), 0);
  EXPECT_EQ(bench.prompted(urls[3], "r"), "");
}

TEST(AuthCache, PreemptiveUseByDirectory) {
  CacheBench bench;
  ASSERT_EQ(tejHttpAuthCacheSetEntryMax(bench.ctx_.id, 8), 0);
  oxa::http::AuthEntry* deep = bench.add("http://h1.example.com/a/b/c.html", "r", "deep");
  oxa::http::AuthEntry* top = bench.add("http://h1.example.com/a/", "r", "top");
  oxa::http::AuthEntry* unproven = bench.add("http://h1.example.com/u/", "r", "unproven");
  // Only qualified entries are sent before a challenge.
  for (auto* e : {deep, top}) {
    oxa::http::_tejHttpAuthCacheQualify(bench.ctx_.id, e);
    oxa::http::_tejHttpAuthCacheUnlock(bench.ctx_.id, e);
  }
  oxa::http::_tejHttpAuthCacheUnlock(bench.ctx_.id, unproven);
  auto basic = [](const char* user) {
    char b64[64];
    const std::string plain = std::string(user) + ":pw";
    tejBase64Encoder(b64, plain.data(), plain.size());
    return std::string("Basic ") + b64;
  };
  EXPECT_EQ(bench.preemptive("http://h1.example.com/a/b/d"), basic("deep"));
  EXPECT_EQ(bench.preemptive("http://h1.example.com/a/b/x/y"), basic("deep"));
  EXPECT_EQ(bench.preemptive("http://h1.example.com/a/other"), basic("top"));
  EXPECT_EQ(bench.preemptive("http://h1.example.com/u/x"), "");
  EXPECT_EQ(bench.preemptive("http://h1.example.com/z"), "");
  EXPECT_EQ(bench.preemptive("http://h2.example.com/a/b/d"), "");
  int32_t max = 0;
  ASSERT_EQ(tejHttpAuthCacheGetEntryMax(bench.ctx_.id, &max), 0);
  EXPECT_EQ(max, 8);
  EXPECT_EQ(tejHttpAuthCacheGetEntryMax(bench.ctx_.id, nullptr), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpAuthCacheGetEntryMax(200, &max), TEJ_HTTP_ERROR_BAD_ID);
}

TEST(AuthCache, ExportAndImport) {
  CacheBench bench;
  // Without saved entries the block is the 9-byte header; it imports as nothing.
  oxa::http::_tejHttpAuthCacheUnlock(bench.ctx_.id, bench.add("http://h9.example.com/", "r", "unsaved", 0));
  std::vector<uint8_t> empty = bench.exportAll();
  ASSERT_EQ(empty.size(), 9u);
  Ctx other;
  ASSERT_EQ(tejHttpAuthCacheImport(other.id, empty.data(), empty.size()), 0);
  ASSERT_EQ(tejHttpAuthCacheFlush(bench.ctx_.id), 0);

  // A full cache exports and imports again.
  const char* urls[] = {"http://h1.example.com/d/", "http://h2.example.com:8080/", "https://h3.example.com/",
                        "http://h4.example.com/x/y"};
  for (const char* u : urls) oxa::http::_tejHttpAuthCacheUnlock(bench.ctx_.id, bench.add(u, "realm", u));
  const std::vector<uint8_t> block = bench.exportAll();
  ASSERT_GT(block.size(), 9u + 4 * 561);
  {
    CacheBench copy;
    ASSERT_EQ(tejHttpAuthCacheImport(copy.ctx_.id, block.data(), block.size()), 0);
    for (const char* u : urls) EXPECT_EQ(copy.prompted(u, "realm"), u);
    // Imported entries are not sent before they have proven themselves.
    EXPECT_EQ(copy.preemptive(urls[0]), "");
    // Their export is the same block.
    EXPECT_EQ(copy.exportAll(), block);
    // No room for more: refused before any record is read.
    EXPECT_EQ(tejHttpAuthCacheImport(copy.ctx_.id, block.data(), block.size()), TEJ_HTTP_ERROR_SIZE);
  }

  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    int32_t result;
    size_t imported;
  };
  std::vector<Case> cases;
  // Records go least recently used first: the first one is urls[0]'s.
  const size_t first = 9 + 561 + std::strlen("realm") + 1 + std::strlen(urls[0]) + 1 + 1;
  {
    std::vector<uint8_t> b = block;
    b[first + 17] = 9;  // the second record's tag 3
    cases.push_back({"wrong tag", b, TEJ_HTTP_ERROR_INVALID, 1});
  }
  {
    std::vector<uint8_t> b = block;
    b[0] = 2;
    cases.push_back({"version", b, TEJ_HTTP_ERROR_INVALID, 0});
  }
  {
    std::vector<uint8_t> b = block;
    b[9 + 537] = 0xff;  // realm length far past the end
    b[9 + 538] = 0xff;
    cases.push_back({"length past the end", b, TEJ_HTTP_ERROR_SIZE, 0});
  }
  {
    std::vector<uint8_t> b = block;
    b[first - 1] = 7;  // end mark of the first record
    cases.push_back({"end mark", b, TEJ_HTTP_ERROR_INVALID, 0});
  }
  // Blocks cut anywhere: the records before the cut stay, the cut one is refused.
  const std::pair<size_t, size_t> cuts[] = {{5, 0}, {100, 0}, {first - 1, 0}, {first + 300, 1}, {block.size() - 1, 3}};
  for (const auto& [cut, imported] : cuts) {
    cases.push_back({"cut", std::vector<uint8_t>(block.begin(), block.begin() + static_cast<long>(cut)),
                     TEJ_HTTP_ERROR_SIZE, imported});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.block.size()));
    CacheBench target;
    EXPECT_EQ(tejHttpAuthCacheImport(target.ctx_.id, c.block.data(), c.block.size()), c.result);
    size_t found = 0;
    for (const char* u : urls) found += !target.prompted(u, "realm").empty();
    EXPECT_EQ(found, c.imported);
  }
  EXPECT_EQ(tejHttpAuthCacheImport(bench.ctx_.id, nullptr, 10), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpAuthCacheImport(bench.ctx_.id, block.data(), 0), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpAuthCacheExport(bench.ctx_.id, nullptr, 0, nullptr), TEJ_HTTP_ERROR_INVALID);
  std::vector<uint8_t> small(block.size() - 1);
  size_t need = 0;
  EXPECT_EQ(tejHttpAuthCacheExport(bench.ctx_.id, small.data(), small.size(), &need), TEJ_HTTP_ERROR_SIZE);
  EXPECT_EQ(need, block.size());
  // The buffer then holds the header and the records that fitted; an import keeps those
  // and refuses the rest of the buffer, which holds no record.
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + static_cast<long>(first), small.begin()));
  {
    CacheBench target;
    EXPECT_EQ(tejHttpAuthCacheImport(target.ctx_.id, small.data(), small.size()), TEJ_HTTP_ERROR_INVALID);
    size_t found = 0;
    for (const char* u : urls) found += !target.prompted(u, "realm").empty();
    EXPECT_EQ(found, 3u);
  }
  uint8_t header[8];
  EXPECT_EQ(tejHttpAuthCacheExport(bench.ctx_.id, header, sizeof header, nullptr), TEJ_HTTP_ERROR_SIZE);
}

TEST(AuthCache, EntryOperationsReadAndChangeOneEntry) {
  CacheBench bench;
  const int32_t ctx = bench.ctx_.id;
  using namespace oxa::http;
  AuthEntry* e = bench.add("http://h1.example.com/a/", "r", "first");
  ASSERT_NE(e, nullptr);
  // A new entry has not proven itself and is kept for export as asked.
  EXPECT_TRUE(_tejHttpAuthCacheIsUnregistered(ctx, e));
  EXPECT_FALSE(_tejHttpAuthCacheIsQualified(ctx, e));
  EXPECT_FALSE(_tejHttpAuthCacheIsStale(ctx, e));
  int32_t save = -1;
  ASSERT_EQ(_tejHttpAuthCacheGetSaveStatus(ctx, e, &save), 0);
  EXPECT_EQ(save, 1);

  // The states: registered is neither unproven nor qualified; only a qualified entry is
  // sent before a challenge, and unregistering takes that back.
  ASSERT_EQ(_tejHttpAuthCacheRegister(ctx, e), 0);
  EXPECT_FALSE(_tejHttpAuthCacheIsUnregistered(ctx, e));
  EXPECT_FALSE(_tejHttpAuthCacheIsQualified(ctx, e));
  EXPECT_EQ(bench.preemptive("http://h1.example.com/a/x"), "");
  _tejHttpAuthCacheQualify(ctx, e);
  EXPECT_TRUE(_tejHttpAuthCacheIsQualified(ctx, e));
  EXPECT_NE(bench.preemptive("http://h1.example.com/a/x"), "");
  ASSERT_EQ(_tejHttpAuthCacheUnregister(ctx, e), 0);
  EXPECT_TRUE(_tejHttpAuthCacheIsUnregistered(ctx, e));
  EXPECT_EQ(bench.preemptive("http://h1.example.com/a/x"), "");

  // The save status decides what an export carries.
  ASSERT_EQ(_tejHttpAuthCacheSetSaveStatus(ctx, e, 0), 0);
  ASSERT_EQ(_tejHttpAuthCacheGetSaveStatus(ctx, e, &save), 0);
  EXPECT_EQ(save, 0);
  EXPECT_EQ(bench.exportAll().size(), 9u);
  ASSERT_EQ(_tejHttpAuthCacheSetSaveStatus(ctx, e, 1), 0);
  const std::vector<uint8_t> block = bench.exportAll();
  EXPECT_GT(block.size(), 9u);

  // New credentials replace the old ones whole; a long user name is cut at 255.
  ASSERT_EQ(_tejHttpAuthCacheSetCredentials(ctx, e, "second", "pw2"), 0);
  _tejHttpAuthCacheUnlock(ctx, e);
  EXPECT_EQ(bench.prompted("http://h1.example.com/a/", "r"), "second");
  const std::string longName(300, 'u');
  ASSERT_EQ(_tejHttpAuthCacheSetCredentials(ctx, e, longName.c_str(), nullptr), 0);
  EXPECT_EQ(bench.prompted("http://h1.example.com/a/", "r"), longName.substr(0, 255));
  ASSERT_EQ(_tejHttpAuthCacheSetCredentials(ctx, e, "third", "pw3"), 0);
  char* user = ctxStrdup(ctx, "old user", 64);
  char* pass = nullptr;
  ASSERT_EQ(_tejHttpAuthCacheCopyCredentialsMem(ctx, e, &user, &pass), 0);
  EXPECT_STREQ(user, "third");
  EXPECT_STREQ(pass, "pw3");
  wipeFree(ctx, user);
  wipeFree(ctx, pass);

  // An imported entry is registered and kept for the next export.
  {
    CacheBench copy;
    ASSERT_EQ(tejHttpAuthCacheImport(copy.ctx_.id, block.data(), block.size()), 0);
    Uri u("http://h1.example.com/a/");
    AuthQuery q{};
    q.r = copy.req_;
    q.uri = &u.e;
    AuthEntry* imported = nullptr;
    ASSERT_EQ(_tejHttpAuthCacheGetPrompted(copy.ctx_.id, &q, 0, "r", &imported, nullptr, false), 0);
    ASSERT_NE(imported, nullptr);
    EXPECT_FALSE(_tejHttpAuthCacheIsUnregistered(copy.ctx_.id, imported));
    EXPECT_FALSE(_tejHttpAuthCacheIsQualified(copy.ctx_.id, imported));
    ASSERT_EQ(_tejHttpAuthCacheGetSaveStatus(copy.ctx_.id, imported, &save), 0);
    EXPECT_EQ(save, 1);
    _tejHttpAuthCacheUnlock(copy.ctx_.id, imported);
  }

  // The stale flag is the stored challenge's.
  Uri u("http://h2.example.com/");
  AuthQuery q{};
  q.r = bench.req_;
  q.uri = &u.e;
  TejHttpAuthElement el = basicChallenge("r", 1);
  el.stale = 1;
  AuthEntry* stale = nullptr;
  ASSERT_EQ(_tejHttpAuthCacheAdd(ctx, &q, &el, "s", "pw", &stale, 0, false), 0);
  ASSERT_NE(stale, nullptr);
  EXPECT_TRUE(_tejHttpAuthCacheIsStale(ctx, stale));
  _tejHttpAuthCacheUnlock(ctx, stale);

  // Without an entry or a cache: a result code, and no for every question.
  const int32_t noCache = 0x7fff;
  for (int32_t c : {ctx, noCache}) {
    AuthEntry* x = c == ctx ? nullptr : e;
    const int32_t want = c == ctx ? TEJ_HTTP_ERROR_INVALID : TEJ_HTTP_ERROR_NOT_INITIALIZED;
    SCOPED_TRACE(c);
    EXPECT_EQ(_tejHttpAuthCacheRegister(c, x), want);
    EXPECT_EQ(_tejHttpAuthCacheUnregister(c, x), want);
    EXPECT_EQ(_tejHttpAuthCacheSetSaveStatus(c, x, 1), want);
    EXPECT_EQ(_tejHttpAuthCacheGetSaveStatus(c, x, &save), want);
    EXPECT_EQ(_tejHttpAuthCacheSetCredentials(c, x, "u", "p"), want);
    EXPECT_EQ(_tejHttpAuthCacheCopyCredentialsMem(c, x, &user, &pass), want);
    EXPECT_FALSE(_tejHttpAuthCacheIsQualified(c, x));
    EXPECT_FALSE(_tejHttpAuthCacheIsUnregistered(c, x));
    EXPECT_FALSE(_tejHttpAuthCacheIsStale(c, x));
  }
  EXPECT_EQ(_tejHttpAuthCacheGetSaveStatus(ctx, e, nullptr), TEJ_HTTP_ERROR_INVALID);
  char* keep = nullptr;
  EXPECT_EQ(_tejHttpAuthCacheCopyCredentialsMem(ctx, e, &keep, nullptr), TEJ_HTTP_ERROR_INVALID);
}

// ---- Redirect cache ----

// The cached entry for a URL and method, held (null when there is none).
oxa::http::RedirectEntry* cachedRedirect(int32_t ctx, const char* url, int32_t method) {
  oxa::http::RedirectEntry* e = nullptr;
  EXPECT_EQ(oxa::http::_tejHttpSearchRedirectUrlInfo(ctx, url, method, nullptr, &e), 0);
  return e;
}

TEST(RedirectCache, HeldEntriesAreNeverReusedAndFlushKeepsItWorking) {
  Ctx ctx;
  using oxa::http::_tejHttpAddRedirectUrlInfo;
  using oxa::http::_tejHttpUnlockRedirectUrlInfo;
  auto src = [](int i) { return "http://h.example.com/from/" + std::to_string(i); };
  auto dst = [](int i) { return "http://h.example.com/to/" + std::to_string(i); };
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(_tejHttpAddRedirectUrlInfo(ctx.id, src(i).c_str(), 0, nullptr, dst(i).c_str()), 0);
  }
  // Same URL, other method: not found; same source and target again: unchanged.
  EXPECT_EQ(cachedRedirect(ctx.id, src(0).c_str(), 1), nullptr);
  ASSERT_EQ(_tejHttpAddRedirectUrlInfo(ctx.id, src(0).c_str(), 0, nullptr, dst(0).c_str()), 0);
  // Hold all 16: a 17th is not cached.
  std::vector<oxa::http::RedirectEntry*> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(cachedRedirect(ctx.id, src(i).c_str(), 0));
    ASSERT_NE(held.back(), nullptr) << i;
    EXPECT_EQ(oxa::http::redirectCacheTarget(held.back()), dst(i));
  }
  ASSERT_EQ(_tejHttpAddRedirectUrlInfo(ctx.id, src(16).c_str(), 0, nullptr, dst(16).c_str()), 0);
  EXPECT_EQ(cachedRedirect(ctx.id, src(16).c_str(), 0), nullptr);
  // Release one: the least recently used free entry makes room.
  _tejHttpUnlockRedirectUrlInfo(ctx.id, held[5]);
  ASSERT_EQ(_tejHttpAddRedirectUrlInfo(ctx.id, src(16).c_str(), 0, nullptr, dst(16).c_str()), 0);
  oxa::http::RedirectEntry* e = cachedRedirect(ctx.id, src(16).c_str(), 0);
  ASSERT_NE(e, nullptr);
  _tejHttpUnlockRedirectUrlInfo(ctx.id, e);
  EXPECT_EQ(cachedRedirect(ctx.id, src(5).c_str(), 0), nullptr);
  // A changed target replaces the entry.
  _tejHttpUnlockRedirectUrlInfo(ctx.id, held[6]);
  ASSERT_EQ(_tejHttpAddRedirectUrlInfo(ctx.id, src(6).c_str(), 0, nullptr, "http://h.example.com/elsewhere"), 0);
  e = cachedRedirect(ctx.id, src(6).c_str(), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(oxa::http::redirectCacheTarget(e), "http://h.example.com/elsewhere");
  _tejHttpUnlockRedirectUrlInfo(ctx.id, e);
  // A flush while entries are held: they stay readable by their holders and come back
  // to the cache at their last unlock, which then keeps working.
  ASSERT_EQ(tejHttpRedirectCacheFlush(ctx.id), 0);
  EXPECT_EQ(cachedRedirect(ctx.id, src(0).c_str(), 0), nullptr);
  EXPECT_EQ(oxa::http::redirectCacheTarget(held[0]), dst(0));
  for (int i = 0; i < 16; ++i) {
    if (i != 5 && i != 6) _tejHttpUnlockRedirectUrlInfo(ctx.id, held[static_cast<size_t>(i)]);
  }
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(_tejHttpAddRedirectUrlInfo(ctx.id, src(i).c_str(), 2, nullptr, dst(i).c_str()), 0);
  }
  for (int i = 0; i < 16; ++i) {
    e = cachedRedirect(ctx.id, src(i).c_str(), 2);
    ASSERT_NE(e, nullptr) << i;
    _tejHttpUnlockRedirectUrlInfo(ctx.id, e);
  }
}

TEST(RedirectCache, DeletingAHeldEntry) {
  Ctx ctx;
  using namespace oxa::http;
  ASSERT_EQ(_tejHttpAddRedirectUrlInfo(ctx.id, "http://h.example.com/a", 0, nullptr, "http://h.example.com/b"), 0);
  RedirectEntry* first = cachedRedirect(ctx.id, "http://h.example.com/a", 0);
  RedirectEntry* second = cachedRedirect(ctx.id, "http://h.example.com/a", 0);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first, second);
  // Deleted while another holder remains: gone from searches, readable by that holder.
  ASSERT_EQ(_tejHttpDeleteRedirectUrlInfo(ctx.id, first), 0);
  EXPECT_EQ(cachedRedirect(ctx.id, "http://h.example.com/a", 0), nullptr);
  EXPECT_STREQ(redirectCacheTarget(second), "http://h.example.com/b");
  // The last unlock returns it to the free list: all 16 places serve new redirects.
  _tejHttpUnlockRedirectUrlInfo(ctx.id, second);
  for (int i = 0; i < 16; ++i) {
    const std::string s = "http://h.example.com/s" + std::to_string(i);
    ASSERT_EQ(_tejHttpAddRedirectUrlInfo(ctx.id, s.c_str(), 0, nullptr, "http://h.example.com/t"), 0);
    RedirectEntry* e = cachedRedirect(ctx.id, s.c_str(), 0);
    ASSERT_NE(e, nullptr) << i;
    if (i == 0) {
      // Deleting the only hold frees it at once.
      ASSERT_EQ(_tejHttpDeleteRedirectUrlInfo(ctx.id, e), 0);
      EXPECT_EQ(cachedRedirect(ctx.id, s.c_str(), 0), nullptr);
      ASSERT_EQ(_tejHttpAddRedirectUrlInfo(ctx.id, s.c_str(), 0, nullptr, "http://h.example.com/t"), 0);
      e = cachedRedirect(ctx.id, s.c_str(), 0);
      ASSERT_NE(e, nullptr);
    }
  }  // all 16 stay held, so none was evicted to make room
  EXPECT_EQ(_tejHttpDeleteRedirectUrlInfo(ctx.id, nullptr), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(_tejHttpDeleteRedirectUrlInfo(0x7fff, first), TEJ_HTTP_ERROR_NOT_INITIALIZED);
}

}  // namespace
