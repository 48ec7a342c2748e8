// The authorization client against the fake authorization server over verified TLS:
// each request's bytes, each reply form to its code, abort through the request object,
// and the parsers of stored text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "host/keystore.h"
#include "http/http_errors.h"
#include "qz_http_env.h"
#include "qz_manager/auth_core.h"
#include "qz_manager/manager_errors.h"
#include "qzext/ids.h"
#include "settings_writer/settings_writer.h"
#include "text_records.h"

namespace {

using qzhttp::PlatformEnv;

// Drives the authorization client through one request object per operation and compares both the
// bytes the fake server received and the code and records the caller gets back. The login name,
// token or cookie text picks the server's reply, so a table row is mostly an input text and its
// expected result. The server environment is shared by the suite, while SetUp gives a test its own
// request object and an empty record of the last request. An object serves one operation, so table
// loops call renew before the next row. The text parsers at the end need neither server nor
// fixture.
const std::string kSso = "sso-token-" + std::string(40, 's');

using qzmgr::bytes;
using qzmgr::record;

class AuthCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new PlatformEnv();
    // One server answers for the authorization, user-information and ticket names.
    oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(),
                                 {{TEJ_QZ_KEY_PLATFORM_DOMAIN, bytes("platform.test")},
                                  {"qz.host.auth", bytes("auth")},
                                  {"qz.host.ticket", bytes("auth")},
                                  {"qz.host.userinfo", bytes("auth")}});
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_->error().empty()) {
      // Skipping leaves req_ null. TearDown still runs after a skip, which is why it tests the
      // pointer before destroying.
      GTEST_SKIP() << env_->error();
    }
    // renew goes through SetUp as well, so it puts the environment back to "np" and empties the
    // recorded request. A test that wants another environment has to set it again after each
    // renew.
    ASSERT_TRUE(env_->setEnvironment("np"));
    env_->clearLastRequest();
    TejQzAuthCoreConfig c{};
    // The lambdas capture nothing, so they convert to the plain function pointers of the allocator
    // record. Using the C heap lets a memory checker follow the client's own allocations.
    c.allocator.malloc = [](size_t n, void*) { return ::malloc(n); };
    c.allocator.realloc = [](void* p, size_t n, void*) { return ::realloc(p, n); };
    c.allocator.free = [](void* p, void*) { ::free(p); };
    c.templateId = env_->httpTemplate();
    ASSERT_EQ(tejQzAuthCoreCreateRequest(&c, &req_), 0);
  }
  void TearDown() override {
    if (req_ != nullptr) {
      EXPECT_EQ(tejQzAuthCoreDestroyRequest(req_), 0);
    }
  }
  // A fresh request object for the next operation of a table.
  void renew() {
    tejQzAuthCoreDestroyRequest(req_);
    req_ = nullptr;
    SetUp();
  }
  // Only the login varies, as it selects the server's reply. The password and the secret contain
  // '@', a space and '&', which would break the form body if they were sent unescaped.
  int32_t authenticate(const std::string& login, TejQzSsoToken* sso, TejQzAuthCoreServerError* err) {
    const auto cid = record<TejQzClientId>("client-1");
    const auto sec = record<TejQzClientSecret>("secret&1");
    const auto id = record<TejQzLoginId>(login);
    const auto pw = record<TejQzPassword>("p@ss word");
    return tejQzAuthCoreAuthenticate(req_, &cid, &sec, &id, &pw, sso, err);
  }

  static PlatformEnv* env_;
  TejQzAuthCoreRequest* req_ = nullptr;
};
PlatformEnv* AuthCore::env_ = nullptr;

TEST_F(AuthCore, PasswordGrantRequestBytesAndToken) {
  TejQzSsoToken sso = {};
  TejQzAuthCoreServerError err = {};
  ASSERT_EQ(authenticate("ok", &sso, &err), 0);
  EXPECT_EQ(std::string(sso.token), kSso);
  EXPECT_EQ(err.statusCode, 200);
  EXPECT_EQ(err.failed, 0);
  const std::string raw = env_->lastRequest();
  // rfind with position 0 can match only at the very start, so this checks a prefix. The same form
  // is used for the other request lines.
  EXPECT_EQ(raw.rfind("POST /2.0/oauth/token HTTP/1.1\r\n", 0), 0u) << raw;
  // The blank line in front ties the match to the start of the body, so the order of the fields is
  // checked too. '@' becomes %40, the space %20 (not '+') and the '&' in the secret %26.
  EXPECT_NE(raw.find("\r\n\r\nusername=ok&password=p%40ss%20word&grant_type=password&client_id=client-1"
                     "&client_secret=secret%261&scope=openid"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  // These two look for absence: a password sign-in sends no cookie and does not ask to keep the
  // connection open.
  EXPECT_EQ(raw.find("Cookie:"), std::string::npos);
  EXPECT_EQ(raw.find("keep-alive"), std::string::npos);
}

TEST_F(AuthCore, SignInRepliesToCodes) {
  // A server code is added to 0x82E00000, as 4101 is here, while a bare HTTP status is added to
  // 0x82E10000: 503 is 0x1F7 and gives 0x82E101F7, 410 is 0x19A and gives 0x82E1019A. ssoWritten
  // marks the reply without a scope, where the token is already stored when the operation fails.
  struct Case {
    const char* login;
    int32_t result;
    bool ssoWritten;
  } cases[] = {
      {"no-sso", TEJ_QZ_MGR_ERROR_BAD_REPLY, false},
      {"no-semicolon", TEJ_QZ_MGR_ERROR_BAD_REPLY, false},
      {"no-scope", TEJ_QZ_MGR_ERROR_BAD_REPLY, true},
      {"error-code", (int32_t)0x82E00000 + 4101, false},
      {"error-only", (int32_t)0x82E00000, false},
      {"error-503", (int32_t)0x82E101F7, false},
      {"error-410", (int32_t)0x82E1019A, false},
      // A reply is read to 64 KiB after decoding, no further.
      {"gzip-bomb", TEJ_HTTP_ERROR_BODY_TOO_LARGE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    renew();
    // The starting text shows whether a failed sign-in touched the caller's record: it must still
    // read "before" unless the row says the token was written.
    TejQzSsoToken sso = record<TejQzSsoToken>("before");
    TejQzAuthCoreServerError err = {};
    EXPECT_EQ(authenticate(c.login, &sso, &err), c.result);
    EXPECT_EQ(std::string(sso.token), c.ssoWritten ? kSso : "before");
  }
}

TEST_F(AuthCore, SsoRenewalSendsTheWholeCookie) {
  struct Case {
    std::string token;
  } cases[] = {{kSso}, {std::string(1024, 'L')}};
  // The second row uses a token of 1024 characters, the same length at which the cookie parser
  // test below sees a longer value cut.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.size());
    renew();
    TejQzSsoToken sso = record<TejQzSsoToken>(c.token);
    const auto cid = record<TejQzClientId>("client-1");
    const auto sec = record<TejQzClientSecret>("s");
    TejQzAuthCoreServerError err = {};
    ASSERT_EQ(tejQzAuthCoreRefreshSsoToken(req_, &sso, &cid, &sec, &err), 0);
    const std::string raw = env_->lastRequest();
    // Matching the closing ";" and line end along with the token shows that the header was not cut
    // short.
    EXPECT_NE(raw.find("\r\nCookie: qzsso=" + c.token + ";\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\r\n\r\ngrant_type=sso_cookie&client_id=client-1&client_secret=s&scope=openid"),
              std::string::npos);
    // The record is both input and output, so the long token has to come back whole as well.
    EXPECT_EQ(std::string(sso.token), c.token.size() == 1024 ? std::string(1024, 'L') : kSso);
  }
}

TEST_F(AuthCore, AuthorizeRepliesToCodes) {
  // Success does not imply a code: a plain 200 reply gives result 0 and leaves the record as it
  // was, so a caller cannot take the record as filled on the result alone. An error in the
  // redirect and a refusal both turn the server's code into an offset from 0x82E00000.
  struct Case {
    const char* cookie;
    int32_t result;
    const char* code;
  } cases[] = {
      {"code", 0, "grant-123"},
      {"error-redirect", (int32_t)0x82E00000 + 4102, "untouched"},
      {"ok-200", 0, "untouched"},
      {"refused", (int32_t)0x82E00000 + 4103, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie);
    renew();
    const auto sso = record<TejQzSsoToken>(c.cookie);
    const auto cid = record<TejQzClientId>("client 1");
    auto code = record<TejQzAuthorizationCode>("untouched");
    TejQzAuthCoreServerError err = {};
    EXPECT_EQ(tejQzAuthCoreAuthorize(req_, &sso, &cid, "https://app.example/cb", "openid profile", nullptr, 0, &code,
                                     &err),
              c.result);
    EXPECT_STREQ(code.code, c.code);
  }
  // Read after the loop, so this is the last row's request, the one with the "refused" cookie. The
  // redirect URI is escaped whole, including ':' and '/'.
  const std::string raw = env_->lastRequest();
  EXPECT_EQ(raw.rfind("GET /2.0/oauth/authorize?redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code"
                      "&client_id=client%201&scope=openid%20profile&prompt=none HTTP/1.1\r\n",
                      0),
            0u)
      << raw;
  EXPECT_NE(raw.find("\r\nCookie: qzsso=refused;\r\n"), std::string::npos);
}

TEST_F(AuthCore, RedirectLocationMustFitTheBuffer) {
  const auto cid = record<TejQzClientId>("c");
  const size_t n = 60;
  const auto sso = record<TejQzSsoToken>("loc-" + std::to_string(n));
  // One more character than the Location, filled with '#'. If the terminator were not written,
  // strlen below would run on to 61 instead of stopping at 60.
  std::string loc(n + 1, '#');
  // The capacity includes the terminator: a Location of 60 characters is refused with room for 60
  // and accepted with room for 61.
  EXPECT_EQ(tejQzAuthCoreAuthorizeRedirect(req_, &sso, &cid, "https://app.example/cb", nullptr, "st", nullptr, 0, n,
                                           loc.data(), nullptr),
            TEJ_QZ_MGR_ERROR_NO_MEMORY);
  renew();
  ASSERT_EQ(tejQzAuthCoreAuthorizeRedirect(req_, &sso, &cid, "https://app.example/cb", nullptr, "st", nullptr, 0,
                                           n + 1, loc.data(), nullptr),
            0);
  EXPECT_EQ(std::strlen(loc.c_str()), n);
  EXPECT_EQ(loc.rfind("https://app.example/cb?x=yy", 0), 0u);
}

TEST_F(AuthCore, UserInfoRepliesToCodes) {
  // Two error forms keep the server's number, over different bases: 2105 on 0x82000000 and 401 on
  // 0x82F00000. "gone" and "busy" map to fixed manager codes, and a reply lacking a required field
  // counts as a bad reply.
  struct Case {
    const char* token;
    int32_t result;
  } cases[] = {
      {"no-maccount", TEJ_QZ_MGR_ERROR_BAD_REPLY},
      {"no-age", TEJ_QZ_MGR_ERROR_BAD_REPLY},
      {"web-error", (int32_t)0x82000000 + 2105},
      {"top-error", (int32_t)0x82F00000 + 401},
      {"gone", TEJ_QZ_MGR_ERROR_GONE},
      {"busy", TEJ_QZ_MGR_ERROR_UNAVAILABLE},
  };
  TejQzIdToken id = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    renew();
    TejQzFixedAccountInfo f = {};
    TejQzAuthCoreServerError err = {};
    EXPECT_EQ(tejQzAuthCoreUserInfo(req_, c.token, &id, &f, nullptr, nullptr, &err), c.result);
    EXPECT_EQ(uint64_t{f.accountId}, 0u);  // written only on success
  }
  renew();
  TejQzFixedAccountInfo f = {};
  TejQzVariableAccountInfo v = {};
  TejQzParentalControlInfo p = {};
  ASSERT_EQ(tejQzAuthCoreUserInfo(req_, "ok", &id, &f, &v, &p, nullptr), 0);
  EXPECT_EQ(uint64_t{f.accountId}, 81985529216486895ull);
  EXPECT_EQ(std::string(f.qzId.onlineId.data), "info_user");
  // Compared with an explicit length of 2, so the check does not depend on a terminator after the
  // two letters.
  EXPECT_EQ(std::string(f.qzId.code2, 2), "gb");
  EXPECT_STREQ(f.countryCode.data, "gb");
  EXPECT_EQ(uint16_t{f.dateOfBirth.year}, 1990);
  EXPECT_EQ(f.dateOfBirth.day, 17);
  EXPECT_STREQ(f.mAccountId, "m-1");
  EXPECT_STREQ(v.language.code, "en-GB");
  EXPECT_EQ(v.age, 33);
  EXPECT_EQ(p.chatRestriction, 1);  // "YES"
  EXPECT_EQ(p.ugcRestriction, 0);
  EXPECT_EQ(p.contentRestriction, 0);  // the number 1: only true, "true" and "yes" restrict
  const std::string raw = env_->lastRequest();
  EXPECT_EQ(raw.rfind("GET /kd/api/v1/users/me/info HTTP/1.1\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nAuthorization: Bearer ok\r\n"), std::string::npos);
}

// In "rc" the user information comes from the authorization server's own name there,
// with the token percent-encoded in the query and the server's name as the only header;
// the replies map to the same records and codes as elsewhere.
TEST_F(AuthCore, UserInfoInRcAsksTheRcServerWithTheTokenInTheQuery) {
  // The first token holds '+', a space, '&' and '='. Each has to be escaped, or the server would
  // read a different token or a second parameter: "ok+x y&z=1" goes out as "ok%2Bx%20y%26z%3D1".
  struct Case {
    const char* token;
    const char* query;
    int32_t result;
  } cases[] = {
      {"ok+x y&z=1", "accessToken=ok%2Bx%20y%26z%3D1", 0},
      {"gone", "accessToken=gone", TEJ_QZ_MGR_ERROR_GONE},
      {"web-error", "accessToken=web-error", (int32_t)0x82000000 + 2105},
      {"no-age", "accessToken=no-age", TEJ_QZ_MGR_ERROR_BAD_REPLY},
  };
  TejQzIdToken id = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    renew();
    // Must follow renew, whose SetUp has just switched back to "np".
    ASSERT_TRUE(env_->setEnvironment("rc"));
    TejQzFixedAccountInfo f = {};
    TejQzVariableAccountInfo v = {};
    TejQzAuthCoreServerError err = {};
    EXPECT_EQ(tejQzAuthCoreUserInfo(req_, c.token, &id, &f, &v, nullptr, &err), c.result);
    const std::string raw = env_->lastRequest();
    EXPECT_EQ(raw.rfind(std::string("GET /tolvin/api/v1/users/me/info?") + c.query + " HTTP/1.1\r\n", 0), 0u) << raw;
    const size_t host = raw.find("\r\nHost: ");
    EXPECT_NE(raw.find(std::string("\r\nHost: ") + qzhttp::kRcHost + "\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("\r\nHost: ", host + 1), std::string::npos) << raw;  // one Host header only
    EXPECT_EQ(raw.find("Authorization:"), std::string::npos) << raw;
    // On an error the zeroed records must still be zero, so a caller cannot mistake part of a
    // reply for an account.
    EXPECT_EQ(uint64_t{f.accountId}, c.result == 0 ? 81985529216486895ull : 0u);
    EXPECT_EQ(v.age, c.result == 0 ? 33 : 0);
    if (c.result == 0) {
      EXPECT_EQ(std::string(f.qzId.onlineId.data), "info_user");
      EXPECT_STREQ(f.mAccountId, "m-1");
    }
  }
}

TEST_F(AuthCore, TicketRepliesToCodes) {
  // A refusal with a reason adds it to the base: 0x80550400 + 0x1f is 0x8055041F. Without a reason
  // it has a code of its own. HTTP status 500 is 0x1F4 and gives 0x82E101F4. A length is compared
  // only for the rows that succeed.
  struct Case {
    const char* token;
    int32_t result;
    size_t length;
  } cases[] = {
      {"ok", 0, 204},
      {"fits", 0, 1535},
      {"too-big", TEJ_QZ_MGR_ERROR_NO_MEMORY, 0},
      {"ng-reason", (int32_t)0x80550400 + 0x1f, 0},
      {"ng", (int32_t)0x80550480, 0},
      {"no-status", (int32_t)0x80432025, 0},
      {"status-500", (int32_t)0x82E101F4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    renew();
    // The "fits" row returns 1535 bytes into these 1536, and "too-big" shows that a larger ticket
    // is refused rather than cut.
    uint8_t buf[1536];
    size_t len = 0;
    EXPECT_EQ(tejQzAuthCoreGetTicket(req_, c.token, sizeof(buf), &len, buf, nullptr), c.result);
    if (c.result == 0) {
      EXPECT_EQ(len, c.length);
    }
  }
  const std::string raw = env_->lastRequest();
  EXPECT_EQ(raw.rfind("POST /nav/auth_token HTTP/1.1\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nX-QZ-Version: 4.00\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\nX-Platform-Version: ZUK 0.91\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\n\r\naccess_token=status-500"), std::string::npos);
}

TEST_F(AuthCore, OneOperationPerObjectAndAbortBeforeSending) {
  TejQzSsoToken sso = {};
  ASSERT_EQ(authenticate("ok", &sso, nullptr), 0);
  // Emptied so that the empty string below proves the second operation was refused before anything
  // was sent.
  env_->clearLastRequest();
  EXPECT_EQ(authenticate("ok", &sso, nullptr), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(env_->lastRequest(), "");
  renew();
  // The abort comes before the operation starts and is remembered by the object: the later
  // authenticate returns the abort code and sends nothing.
  EXPECT_EQ(tejQzAuthCoreAbortRequest(req_), 0);
  int32_t aborted = 0, cancelled = 0;
  EXPECT_EQ(_tejQzAuthCoreRequestIsAborted(req_, &aborted), 0);
  EXPECT_EQ(_tejQzAuthCoreRequestIsCanceled(req_, &cancelled), 0);
  EXPECT_EQ(aborted, 1);
  // Abort and cancel are recorded separately, so an aborted object does not report itself
  // cancelled. Both end in the same result code, as the last check of this test shows for a
  // cancel.
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(authenticate("ok", &sso, nullptr), TEJ_QZ_MGR_ERROR_ABORTED);
  EXPECT_EQ(env_->lastRequest(), "");
  renew();
  EXPECT_EQ(_tejQzAuthCoreRequestCancel(req_), 0);
  EXPECT_EQ(_tejQzAuthCoreRequestIsCanceled(req_, &cancelled), 0);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(_tejQzAuthCoreRequestReturnAbortOrCancel(0, req_), TEJ_QZ_MGR_ERROR_ABORTED);
}

// Another thread aborts (or destroys) the object while the operation waits for the reply: the
// operation ends with the abort code, and a destroyed object is freed by the operation's
// own last release (the sanitizer sees any use after free).
TEST_F(AuthCore, AbortOrDestroyWhileTheReplyIsAwaited) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "abort");
    // Also empties the recorded request, so the wait below cannot be satisfied by the previous
    // round.
    renew();
    int32_t result = 0;
    TejQzSsoToken sso = {};
    TejQzAuthCoreRequest* req = req_;
    std::thread op([&] { result = authenticate("slow", &sso, nullptr); });
    while (env_->lastRequest().empty()) std::this_thread::yield();
    // The request is on the wire and the server holds back the rest of its reply.
    if (destroy) {
      EXPECT_EQ(tejQzAuthCoreDestroyRequest(req), 0);
      // Cleared so that TearDown does not destroy the object again. The other thread reads req_
      // when it calls authenticate, but by now its request has been sent, so it has already done
      // so.
      req_ = nullptr;
    } else {
      EXPECT_GE(tejQzAuthCoreAbortRequest(req), 0);
    }
    // The join orders the thread's write to result before the read below, so a plain integer is
    // enough.
    op.join();
    EXPECT_EQ(result, TEJ_QZ_MGR_ERROR_ABORTED);
  }
}

// A URL over 2047 characters is refused before anything is sent; a value whose encoding
// does not fit the escape buffer gives the encoder's error.
TEST_F(AuthCore, OverlongUrlIsRefusedBeforeSending) {
  const auto sso = record<TejQzSsoToken>("code");
  const auto cid = record<TejQzClientId>("c");
  // The first redirect is 2020 characters and 2028 once ':' and '/' are escaped; the path and the
  // parameter name alone push the URL past 2047. In the second, 700 '%' signs grow to 2100
  // characters as "%25", and the encoder fails before the URL length is looked at.
  struct Case {
    std::string redirect;
    int32_t result;
  } cases[] = {
      {"https://app.example/" + std::string(2000, 'a'), TEJ_QZ_MGR_ERROR_NO_MEMORY},
      {"https://app.example/" + std::string(700, '%'), TEJ_HTTP_ERROR_NO_MEMORY},
  };
  for (const Case& c : cases) {
    renew();
    TejQzAuthorizationCode code = {};
    EXPECT_EQ(tejQzAuthCoreAuthorize(req_, &sso, &cid, c.redirect.c_str(), nullptr, nullptr, 0, &code, nullptr),
              c.result);
    EXPECT_EQ(env_->lastRequest(), "");
  }
}

TEST(AuthCoreText, SsoCookieAndStoredUserInfo) {
  // A token is accepted only between '=' and ';', so a cookie without the closing ';' is a bad
  // reply even though its value looks whole. Empty text is an invalid argument instead. The record
  // keeps its old text in the failing rows.
  struct Cookie {
    const char* text;
    int32_t result;
    const char* token;
  } cookies[] = {
      {"qzsso=abc; Path=/", 0, "abc"},
      {"qzsso=abc", TEJ_QZ_MGR_ERROR_BAD_REPLY, "keep"},
      {"qzsso", TEJ_QZ_MGR_ERROR_BAD_REPLY, "keep"},
      {"", TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, "keep"},
  };
  for (const Cookie& c : cookies) {
    SCOPED_TRACE(c.text);
    auto out = record<TejQzSsoToken>("keep");
    // The limit of 100 is larger than these texts, so parsing has to end at the text's own
    // terminator.
    EXPECT_EQ(tejQzAuthCoreParseSsoCookie(c.text, 100, &out), c.result);
    EXPECT_STREQ(out.token, c.token);
  }
  // A value longer than the token field is cut to 1024 characters and still reported as success.
  // The cookie's name is "n" here, so the name is not checked.
  const std::string longCookie = "n=" + std::string(2000, 'v') + ";";
  TejQzSsoToken out;
  ASSERT_EQ(tejQzAuthCoreParseSsoCookie(longCookie.c_str(), longCookie.size(), &out), 0);
  EXPECT_EQ(std::strlen(out.token), 1024u);

  TejQzFixedAccountInfo f;
  TejQzVariableAccountInfo v;
  TejQzParentalControlInfo p;
  // The stored form writes the date with slashes and without leading zeros, and calls the chat
  // flag RestrictChat. The table below uses chatRestriction for the same field, so both names are
  // accepted.
  const char* good = R"({"account_id":"42","domain":"ax","country_code":"US","online_id":"stored",)"
                     R"("dateOfBirth":"2001/2/3","parentalControl":{"RestrictChat":true}})";
  ASSERT_EQ(tejQzAuthCoreParseJsonUserInfo(good, 1000, &f, &v, &p), 0);
  EXPECT_EQ(uint64_t{f.accountId}, 42u);
  EXPECT_EQ(uint16_t{f.dateOfBirth.year}, 2001);
  EXPECT_EQ(f.dateOfBirth.month, 2);
  EXPECT_EQ(f.dateOfBirth.day, 3);
  EXPECT_EQ(p.chatRestriction, 1);
  EXPECT_EQ(tejQzAuthCoreParseJsonUserInfo(R"({"account_id":"42"})", 100, &f, &v, &p), TEJ_QZ_MGR_ERROR_BAD_REPLY);
  // A restriction flag is set by the literal true and by the texts "true" and "yes" in any
  // case; numbers and other texts leave it clear.
  struct Flag {
    const char* json;
    uint8_t restricted;
  } flags[] = {
      {"true", 1},  {"false", 0}, {R"("YES")", 1}, {R"("yes")", 1}, {R"("True")", 1}, {R"("no")", 0},
      {"1", 0},     {"2", 0},     {"0", 0},        {R"("1")", 0},   {"null", 0},     {R"("")", 0},
  };
  for (const Flag& c : flags) {
    SCOPED_TRACE(c.json);
    // Pairs a JSON name with the field it sets, so the 12 values are tried on the 3 flags, 36
    // parses in all.
    const std::pair<const char*, uint8_t TejQzParentalControlInfo::*> members[] = {
        {"chatRestriction", &TejQzParentalControlInfo::chatRestriction},
        {"RestrictUGM", &TejQzParentalControlInfo::ugcRestriction},
        {"contentRestriction", &TejQzParentalControlInfo::contentRestriction}};
    for (const auto& [name, member] : members) {
      const std::string text = R"({"account_id":"42","domain":"ax","country_code":"US","online_id":"stored",)"
                               R"("parentalControl":{")" + std::string(name) + "\":" + c.json + "}}";
      // Starts at 9, a value no row expects, so a flag that should be clear must really be written
      // as 0 and not just left alone.
      p = TejQzParentalControlInfo{9, 9, 9};
      ASSERT_EQ(tejQzAuthCoreParseJsonUserInfo(text.c_str(), text.size(), &f, &v, &p), 0) << name;
      EXPECT_EQ(p.*member, c.restricted) << name;
    }
  }
  EXPECT_EQ(tejQzAuthCoreParseJsonUserInfo(R"({"error_code":"5"})", 100, &f, &v, &p), (int32_t)0x82F000C8);
  EXPECT_EQ(tejQzAuthCoreParseJsonUserInfo(nullptr, 100, &f, &v, &p), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
}

}  // namespace
