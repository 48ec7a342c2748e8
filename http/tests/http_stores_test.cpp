// The per-context stores without a network peer: the cookie store (parsing, matching,
// limits, expiry on the driven clock, export and import), the authentication cache and
// the redirect cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/clock.h"
#include "http/http.h"
#include "internal.h"
#include "platform/hash.h"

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
  cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), TEJ_HTTP_ERROR_SIZE, "keep=1"});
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

}  // namespace
