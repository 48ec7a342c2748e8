// The token client: grants against the fake authorization server (request bytes, every
// reply form, expiry on the network clock, abort from another thread), the reply reader
// fed directly, id token claims, host names, native errors and the small utilities.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <sys/wait.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "auth_token_internal.h"
#include "host/clock.h"
#include "host/fault.h"
#include "http/http.h"
#include "qz_http_env.h"
#include "qzext/http/auth_token.h"

namespace {

using qzhttp::PlatformEnv;

// Checks the token client from the outside through a fake authorization server, and from the
// inside by feeding its readers directly. In the fixture tests a grant helper creates a request
// object, runs one grant and destroys the object, and the test then compares the outputs and the
// raw request the server saw. The authorization code or refresh token sent also picks the reply,
// so strings such as "ok" or "no-id" are scenario names. The later tests need no server: they hand
// JSON, tokens and numbers straight to the parsing and encoding functions.
const std::string kAccess = "AAAAAAAA-access-token-0123456789-ZZZZZZZZ";
// Its first and last four characters are what TokenTool expects in the masked output,
// "refr...7f3a".
const std::string kRotated = "refresh-rotated-7f3a";

// A zeroed C record whose text field holds s.
template <typename Record, size_t N>
Record textRecord(char (Record::*field)[N], const std::string& s) {
  Record r;
  memset(&r, 0, sizeof r);
  // Copies at most N - 1 characters, so the zeroed last byte ends the text; a longer string is cut
  // without notice.
  memcpy(r.*field, s.data(), std::min(s.size(), N - 1));
  return r;
}
TejQzClientId clientId(const std::string& s) { return textRecord(&TejQzClientId::id, s); }
TejQzClientSecret clientSecret(const std::string& s) { return textRecord(&TejQzClientSecret::secret, s); }
TejQzAuthorizationCode authCode(const std::string& s) { return textRecord(&TejQzAuthorizationCode::code, s); }
TejQzAccessToken accessToken(const std::string& s) { return textRecord(&TejQzAccessToken::token, s); }

// The outputs of one grant.
struct Outcome {
  int32_t result = 0;
  // Outputs start zeroed, so a field the client never writes compares as empty text, false or 0 in
  // the tables below.
  TejQzAccessToken access{};
  TejQzIdToken id{};
  bool refreshSet = false;
  TejQzAccessToken refresh{};
  TejQzAuthTokenServerError error{};
};

class TokenGrants : public qzhttp::PlatformEnvTest {
 protected:
  void SetUp() override {
    PlatformEnvTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it uses env_.
    if (IsSkipped()) return;
    ASSERT_TRUE(env_->setEnvironment("np"));
  }

  // The lambdas capture nothing and so convert to plain C function pointers; the user argument is
  // ignored. Tests take this as a valid starting point and break one member at a time.
  TejQzAuthTokenConfig config() const {
    TejQzAuthTokenConfig c{};
    c.allocator.malloc = [](size_t n, void*) { return ::malloc(n); };
    c.allocator.realloc = [](void* p, size_t n, void*) { return ::realloc(p, n); };
    c.allocator.free = [](void* p, void*) { ::free(p); };
    c.httpCtxId = env_->httpContext();
    c.httpTmplId = env_->httpTemplate();
    return c;
  }

  TejQzAuthTokenRequest* newRequest() const {
    TejQzAuthTokenRequest* r = nullptr;
    const TejQzAuthTokenConfig c = config();
    // EXPECT instead of ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(tejQzAuthTokenCreateRequest(&c, &r), 0);
    return r;
  }

  // Uses a fresh request object each time, since an object serves a single grant. The code
  // argument selects the server's reply, and a null redirect leaves redirect_uri out of the form.
  Outcome codeGrant(const std::string& code, const char* redirect = nullptr) const {
    Outcome o;
    TejQzAuthTokenRequest* r = newRequest();
    const TejQzClientId id = clientId("client-1");
    const TejQzClientSecret secret = clientSecret("secret-1");
    const TejQzAuthorizationCode c = authCode(code);
    o.result = tejQzAuthTokenGetAuthToken(r, &id, &secret, &c, redirect, &o.access, &o.id, &o.refreshSet, &o.refresh,
                                          &o.error);
    EXPECT_EQ(tejQzAuthTokenDestroyRequest(r), 0);
    return o;
  }

  Outcome refreshGrant(const std::string& refresh, const char* scope = nullptr) const {
    Outcome o;
    TejQzAuthTokenRequest* r = newRequest();
    const TejQzClientId id = clientId("client-1");
    const TejQzClientSecret secret = clientSecret("secret-1");
    const TejQzAccessToken token = accessToken(refresh);
    // The argument order differs from the code grant: here the error record comes before the
    // refresh outputs.
    o.result = tejQzAuthTokenGetAuthTokenByRefreshToken(r, &id, &secret, &token, scope, &o.access, &o.id, &o.error,
                                                        &o.refreshSet, &o.refresh);
    EXPECT_EQ(tejQzAuthTokenDestroyRequest(r), 0);
    return o;
  }

};

// The body of a request and a header value of it ("" when absent).
std::string bodyOf(const std::string& raw) {
  const size_t p = raw.find("\r\n\r\n");
  // The 4 skips the blank line itself, "\r\n\r\n".
  return p == std::string::npos ? "" : raw.substr(p + 4);
}
// Starts at the first line break, so the request line is never taken for a header. Names are
// compared without regard to case, and the first match wins.
std::string headerOf(const std::string& raw, const std::string& name) {
  const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    // The last header has no line break after it, because head was cut at the blank line; then the
    // rest of head is the line.
    const size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "";
}

// Compares the form byte for byte, so the order of the fields counts. An optional field is left
// out entirely when its argument is null. Spaces are sent as %20 and a literal plus as %2B, as
// "openid id:read+write" shows.
TEST_F(TokenGrants, RequestBytesOfBothGrants) {
  struct Case {
    const char* name;
    bool refresh;
    std::string value;
    const char* extra;  // redirect URI or scope
    std::string body;
  } cases[] = {
      {"code grant with redirect", false, "ok", "tavel://local/dak",
       "code=ok&grant_type=authorization_code&redirect_uri=tavel%3A%2F%2Flocal%2Fdak&client_id=client-1"
       "&client_secret=secret-1"},
      {"code grant without redirect", false, "ok", nullptr,
       "code=ok&grant_type=authorization_code&client_id=client-1&client_secret=secret-1"},
      {"refresh grant with scope", true, "ok", "openid id:read+write",
       "scope=openid%20id%3Aread%2Bwrite&grant_type=refresh_token&refresh_token=ok&client_id=client-1"
       "&client_secret=secret-1"},
      {"refresh grant without scope", true, "ok", nullptr,
       "grant_type=refresh_token&refresh_token=ok&client_id=client-1&client_secret=secret-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the request of the previous case, so that a grant which sends nothing cannot pass on
    // old bytes.
    env_->clearLastRequest();
    const Outcome o = c.refresh ? refreshGrant(c.value, c.extra) : codeGrant(c.value, c.extra);
    EXPECT_EQ(o.result, 0);
    const std::string raw = env_->lastRequest();
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "POST /2.0/oauth/token HTTP/1.1");
    EXPECT_EQ(bodyOf(raw), c.body);
    EXPECT_EQ(headerOf(raw, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(headerOf(raw, "Content-Length"), std::to_string(c.body.size()));
    // The template's user agent (the HTTP library appends its own product token).
    EXPECT_EQ(headerOf(raw, "User-Agent").rfind(qzhttp::kUserAgent, 0), 0u);
    EXPECT_EQ(headerOf(raw, "Host"), qzhttp::kAuthHost);
    EXPECT_EQ(headerOf(raw, "Cookie"), "");
  }
}

TEST_F(TokenGrants, EscapesWithUpperCaseHexAndRefusesTextsThatDoNotFit) {
  env_->clearLastRequest();
  TejQzAuthTokenRequest* r = newRequest();
  // The last two bytes are one UTF-8 character; each byte is escaped on its own, giving %C3%A9.
  const TejQzClientId id = clientId("c/1 \xc3\xa9");
  const TejQzClientSecret secret = clientSecret("s&=?");
  const TejQzAuthorizationCode code = authCode("ok");
  TejQzAccessToken access{};
  // All outputs after the access token are null here, which shows that they are optional.
  EXPECT_EQ(tejQzAuthTokenGetAuthToken(r, &id, &secret, &code, nullptr, &access, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(bodyOf(env_->lastRequest()),
            "code=ok&grant_type=authorization_code&client_id=c%2F1%20%C3%A9&client_secret=s%26%3D%3F");
  EXPECT_EQ(tejQzAuthTokenDestroyRequest(r), 0);

  // A redirect URI that cannot be escaped into the form buffer fails the grant before
  // anything is sent; it is never cut.
  env_->clearLastRequest();
  // The letter u needs no escaping, so length alone makes this text fail.
  const std::string longUri(600, 'u');
  const Outcome o = codeGrant("ok", longUri.c_str());
  EXPECT_EQ(o.result, TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG);
  EXPECT_EQ(env_->lastRequest(), "");
}

// Runs each reply through both grants, which must agree. In the expected results a usable server
// code sits in the low 16 bits, as 4097 = 0x1001 gives 0x82E01001, while a reply without a code
// carries its status, as 400 = 0x190 gives 0x82E10190. Status 503 and 410 win over the code 5 sent
// with them, and 70000 does not fit in 16 bits and gives 0x82FFFFFF.
TEST_F(TokenGrants, EveryReplyFormToItsResult) {
  struct Case {
    const char* reply;
    int32_t result;
    // Can be true although the grant fails: tokens are copied as they are read, so a reply that
    // lacks token_type or breaks off later has already delivered them.
    bool access;      // the access token was copied
    // Matters on failure too, because a rotated refresh token that was not handed back would be
    // lost to the caller.
    bool refresh;     // a refresh token was handed back
    int32_t status;   // in the server error record
    int32_t hasError;
    int32_t hasCode;
    int32_t code;
    const char* description;
  } cases[] = {
      {"ok", 0, true, true, 200, 0, 0, 0, ""},
      {"ok-chunked", 0, true, true, 200, 0, 0, 0, ""},
      {"no-id", 0, true, false, 200, 0, 0, 0, ""},
      {"no-type", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, true, true, 200, 0, 0, 0, ""},
      {"no-expiry", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, true, true, 200, 0, 0, 0, ""},
      {"error-code", (int32_t)0x82E01001, false, false, 400, 1, 1, 4097, "The code has expired"},
      // "error" alone counts as an error code, whose value stays 0.
      {"error-only", (int32_t)0x82E00000, false, false, 400, 1, 1, 0, ""},
      {"error-description", (int32_t)0x82E10190, false, false, 400, 1, 0, 0, "plain description"},
      {"error-503", (int32_t)0x82E101F7, false, false, 503, 1, 1, 5, ""},
      {"error-410", (int32_t)0x82E1019A, false, false, 410, 1, 1, 5, ""},
      {"error-big-code", (int32_t)0x82FFFFFF, false, false, 400, 1, 1, 70000, ""},
      {"error-in-200", (int32_t)0x82E0000C, false, false, 200, 1, 1, 12, ""},
      {"status-only", (int32_t)0x82E101F4, false, false, 500, 1, 0, 0, ""},
      {"unauthorized", (int32_t)0x82E01004, false, false, 401, 1, 1, 4100, ""},
      {"redirect", (int32_t)0x82E1012E, false, false, 302, 1, 0, 0, ""},
      {"cut-json", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, true, true, 200, 0, 0, 0, ""},
      {"truncated", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, true, true, 200, 0, 0, 0, ""},
      {"long-token", TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG, false, true, 200, 0, 0, 0, ""},
      // A reply is read to 64 KiB after decoding, no further: the rest is not a reply.
      {"gzip-bomb", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, false, false, 200, 0, 0, 0, ""},
  };
  // Everything the grants log is captured: no token or secret may appear in it.
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    for (bool refreshGrantKind : {false, true}) {
      SCOPED_TRACE(std::string(c.reply) + (refreshGrantKind ? " (refresh grant)" : " (code grant)"));
      const Outcome o = refreshGrantKind ? refreshGrant(c.reply) : codeGrant(c.reply);
      // Printed in hexadecimal, the form used in the table.
      EXPECT_EQ(o.result, c.result) << std::hex << o.result;
      EXPECT_EQ(std::string(o.access.token), c.access ? kAccess : "");
      EXPECT_EQ(o.refreshSet, c.refresh);
      EXPECT_EQ(std::string(o.refresh.token), c.refresh ? kRotated : "");
      EXPECT_EQ(o.error.httpStatus, c.status);
      EXPECT_EQ(o.error.hasError, c.hasError);
      EXPECT_EQ(o.error.hasErrorCode, c.hasCode);
      EXPECT_EQ(o.error.errorCode, c.code);
      EXPECT_STREQ(o.error.description, c.description);
      EXPECT_STREQ(o.error.errorText, "");
    }
  }
  // Ends the capture, so the checks below print normally again.
  const std::string logged = ::testing::internal::GetCapturedStdout();
  for (const std::string& secret : {kAccess, kRotated, std::string("secret-1"), std::string("client-1")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TokenGrants, IdTokenAndExpiryOnTheNetworkClock) {
  // The expiry is compared exactly, so the tick read here must still be the current one when the
  // client handles expires_in.
  host::clock::setManual(true);
  TejRtcTick now = 0, expected = 0;
  ASSERT_EQ(tejRtcGetCurrentNetworkTick(&now), 0);
  // The "ok" reply is expected to grant 3600 seconds.
  ASSERT_EQ(tejRtcTickAddSeconds(&expected, &now, 3600), 0);
  const Outcome ok = codeGrant("ok");
  // Switched back before the ASSERT below, which leaves the test on failure and would otherwise
  // carry the manual clock into later tests.
  host::clock::setManual(false);
  ASSERT_EQ(ok.result, 0);
  EXPECT_EQ(ok.access.expiration, expected);
  EXPECT_EQ(ok.id.expiration, expected);
  // The refresh token gets no expiry; expires_in applies to the access and id tokens.
  EXPECT_EQ(ok.refresh.expiration, 0u);
  TejQzIdTokenInfo info{};
  EXPECT_EQ(tejQzAuthTokenParseIdToken(ok.id.token, &info), 0);
  EXPECT_EQ(info.envIssId, 5u);

  // Without an id token in the reply the id output keeps its text; only the expiry is set.
  Outcome o;
  TejQzAuthTokenRequest* r = newRequest();
  const TejQzClientId id = clientId("client-1");
  const TejQzClientSecret secret = clientSecret("secret-1");
  const TejQzAuthorizationCode code = authCode("no-id");
  // A marker text: if the client cleared or rewrote the field, the comparison below would fail.
  strcpy(o.id.token, "kept");
  EXPECT_EQ(tejQzAuthTokenGetAuthToken(r, &id, &secret, &code, nullptr, &o.access, &o.id, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(o.id.token, "kept");
  EXPECT_NE(o.id.expiration, 0u);
  EXPECT_EQ(tejQzAuthTokenDestroyRequest(r), 0);
}

TEST_F(TokenGrants, AClockFailureKeepsTheRotatedRefreshToken) {
  // The reply carries expires_in before the new refresh token; the clock fails while
  // expires_in is read. The grant fails with the clock's code but hands the new refresh
  // token back: the old one is no longer valid at the server.
  host::fault::arm("oxa_rtc_get_time", 0, 1, EIO);
  const Outcome o = refreshGrant("rotate-late");
  // Disarmed before the checks so that the fault cannot reach code that runs after the grant.
  host::fault::clear();
  EXPECT_LT(o.result, 0);
  // The clock's own error must come through, not the general code for a malformed reply.
  EXPECT_NE(o.result, TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY);
  EXPECT_TRUE(o.refreshSet);
  EXPECT_EQ(std::string(o.refresh.token), kRotated);
  EXPECT_EQ(std::string(o.access.token), kAccess);
}

// Runs once with abort and once with destroy, both called from this thread while the other one
// waits inside the grant. Either way the grant must return as aborted.
TEST_F(TokenGrants, AbortFromAnotherThreadEndsAGrantThatWaits) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "abort");
    env_->clearLastRequest();
    TejQzAuthTokenRequest* r = newRequest();
    // Starts at a value that is neither success nor the expected error, so a grant that stored
    // nothing would be noticed.
    std::atomic<int32_t> result{1};
    std::thread grant([&] {
      const TejQzClientId id = clientId("client-1");
      const TejQzClientSecret secret = clientSecret("secret-1");
      const TejQzAuthorizationCode code = authCode("slow");
      TejQzAccessToken access{};
      result = tejQzAuthTokenGetAuthToken(r, &id, &secret, &code, nullptr, &access, nullptr, nullptr, nullptr, nullptr);
    });
    // The server has the request (it holds the reply body back until the client gives up).
    for (int i = 0; i < 20000 && env_->lastRequest().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool arrived = !env_->lastRequest().empty();
    // Not an ASSERT: returning here would destroy a thread that is still joinable, and that ends
    // the process. The abort below has to run in any case so that join can return.
    EXPECT_TRUE(arrived);
    if (destroy) {
      EXPECT_EQ(tejQzAuthTokenDestroyRequest(r), 0);  // the grant still holds its reference
    } else {
      EXPECT_EQ(tejQzAuthTokenAbortRequest(r), 0);
    }
    // The thread uses r, result and the loop's locals by reference, so it must end before any of
    // them is read or goes away.
    grant.join();
    EXPECT_EQ(result.load(), TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED);
    // Only after an abort does this thread still own r; after a destroy it must not touch the
    // pointer again.
    if (!destroy) {
      // One grant per object: another one is refused as aborted.
      const TejQzClientId id = clientId("client-1");
      const TejQzClientSecret secret = clientSecret("secret-1");
      const TejQzAuthorizationCode code = authCode("ok");
      EXPECT_EQ(tejQzAuthTokenGetAuthToken(r, &id, &secret, &code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED);
      EXPECT_EQ(tejQzAuthTokenDestroyRequest(r), 0);
    }
  }
}

// Covers the argument checks of create, destroy, abort and both grants, then the rule that one
// object runs one grant.
TEST_F(TokenGrants, RequestObjectArgumentsAndOneGrantPerObject) {
  const TejQzClientId id = clientId("client-1");
  const TejQzClientSecret secret = clientSecret("secret-1");
  const TejQzAuthorizationCode code = authCode("ok");
  const TejQzAccessToken refresh = accessToken("ok");
  // A pointer that is not null, so the check below proves that a failed create clears the output.
  TejQzAuthTokenRequest* out = reinterpret_cast<TejQzAuthTokenRequest*>(1);
  TejQzAuthTokenConfig c = config();
  c.allocator.free = nullptr;
  EXPECT_EQ(tejQzAuthTokenCreateRequest(&c, &out), TEJ_QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tejQzAuthTokenCreateRequest(nullptr, &out), TEJ_QZ_ERROR_INVALID_ARGUMENT);
  c = config();
  // The allocator passes the argument check but yields no memory, which must give the
  // out-of-memory code instead of the invalid-argument one.
  c.allocator.malloc = [](size_t, void*) -> void* { return nullptr; };
  EXPECT_EQ(tejQzAuthTokenCreateRequest(&c, &out), TEJ_QZ_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(tejQzAuthTokenDestroyRequest(nullptr), TEJ_QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzAuthTokenAbortRequest(nullptr), TEJ_QZ_ERROR_INVALID_ARGUMENT);

  TejQzAuthTokenRequest* r = newRequest();
  EXPECT_EQ(tejQzAuthTokenGetAuthToken(nullptr, &id, &secret, &code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            TEJ_QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzAuthTokenGetAuthToken(r, &id, nullptr, &code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            TEJ_QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzAuthTokenGetAuthTokenByRefreshToken(r, &id, &secret, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr),
            TEJ_QZ_ERROR_INVALID_ARGUMENT);
  // Argument failures do not use the object up; the first grant runs, a second is refused.
  EXPECT_EQ(tejQzAuthTokenGetAuthTokenByRefreshToken(r, &id, &secret, &refresh, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr),
            0);
  // A second grant after a finished one is an invalid argument, whereas after an abort it is
  // reported as aborted.
  EXPECT_EQ(tejQzAuthTokenGetAuthToken(r, &id, &secret, &code, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            TEJ_QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzAuthTokenDestroyRequest(r), 0);
}

TEST_F(TokenGrants, HostNamesFromTheKeyStoreAndEnvironment) {
  char buf[128];
  // Returns the length of the name without its terminator, 21 for this one.
  EXPECT_EQ(tejQzAuthTokenGetFqdn(buf, sizeof buf), (int32_t)strlen("auth.np.platform.test"));
  EXPECT_STREQ(buf, "auth.np.platform.test");
  EXPECT_EQ(tejQzAuthTokenGetTicketFqdn(buf, sizeof buf), (int32_t)strlen("ticket.np.platform.test"));
  EXPECT_STREQ(buf, "ticket.np.platform.test");
  // 21 characters need 23 bytes (limit size - 1 with its terminator): never cut.
  EXPECT_EQ(tejQzAuthTokenGetFqdn(buf, 23), 21);
  EXPECT_EQ(tejQzAuthTokenGetFqdn(buf, 22), TEJ_QZ_AUTH_TOKEN_ERROR_HOST_NAME);
  // A failed call leaves an empty string behind, not the name from the previous call.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(tejQzAuthTokenGetFqdn(nullptr, 10), TEJ_QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzAuthTokenGetFqdn(buf, 0), TEJ_QZ_ERROR_INVALID_ARGUMENT);
  // In the "np" environment this call is refused; it works only after the switch to "rc" below.
  EXPECT_EQ(tejQzAuthTokenGetRcDakUserInfoFqdn(buf, sizeof buf), TEJ_QZ_AUTH_TOKEN_ERROR_NOT_RC);
  EXPECT_EQ(tejQzAuthTokenIsRcDakUserInfo(), 0);

  ASSERT_TRUE(env_->setEnvironment("rc"));
  EXPECT_EQ(tejQzAuthTokenIsRcDakUserInfo(), 1);
  // Returns 0 on success, not the length as the two calls above do.
  EXPECT_EQ(tejQzAuthTokenGetRcDakUserInfoFqdn(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "auth.rc.platform.test");
  // Here 21 characters need just 22 bytes, one less than tejQzAuthTokenGetFqdn asks for a name of
  // the same length.
  EXPECT_EQ(tejQzAuthTokenGetRcDakUserInfoFqdn(buf, 21), TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG);
  EXPECT_EQ(tejQzAuthTokenGetRcDakUserInfoFqdn(buf, 22), 0);
}

TEST_F(TokenGrants, CertificateChecksStayOnInDevelopmentEnvironments) {
  // "np" and "rc" reach servers whose certificates are under the CA list; in "sp-int"
  // the "np" server answers under a name its certificate lacks, in "e1-qz" a server
  // whose certificate no root signed. Development environments keep every check:
  // nothing is sent to either of the last two.
  struct Case {
    const char* env;
    bool ok;
  } cases[] = {{"np", true}, {"rc", true}, {"sp-int", false}, {"e1-qz", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    ASSERT_TRUE(env_->setEnvironment(c.env));
    env_->clearLastRequest();
    const Outcome o = codeGrant("ok");
    if (c.ok) {
      EXPECT_EQ(o.result, 0);
      EXPECT_FALSE(env_->lastRequest().empty());
    } else {
      EXPECT_LT(o.result, 0);
      // A failure of the HTTP or TLS library, not an answer of a server.
      const uint32_t facility = static_cast<uint32_t>(o.result) & 0xFFFF0000u;
      // Only the upper 16 bits are compared, so any error of the two libraries is accepted, but a
      // code built from a server reply, which starts with 0x82, is not.
      EXPECT_TRUE(facility == 0x80430000u || facility == 0x80950000u) << std::hex << o.result;
      EXPECT_EQ(env_->lastRequest(), "");
      // No HTTP status was ever received, so the record keeps its initial 0.
      EXPECT_EQ(o.error.httpStatus, 0);
    }
  }
}

// The tool runs one grant in a process of its own (in this test's namespace, on its host
// root) and prints only a masked token.
TEST_F(TokenGrants, TokenTool) {
  const std::string tool = std::string(OXA_BINARY_DIR) + "/tools/oxa-token";
  // Runs the tool through the shell, with the host root set for that command alone and its error
  // output dropped, and returns what it printed on standard output.
  auto run = [&](const std::string& args, int* status) {
    const std::string cmd = "OXA_HOST_ROOT=" + env_->rootPath() + " " + tool + " " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives a wait status, not an exit code, so it is decoded below; status becomes -1 if
    // the tool could not be started or did not exit normally.
    const int rc = p != nullptr ? ::pclose(p) : -1;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
  };
  int status = 0;
  env_->clearLastRequest();
  std::string out = run("--code ok", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("access_token: AAAA...ZZZZ\n"), std::string::npos) << out;
  EXPECT_NE(out.find("refresh_token: refr...7f3a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("expires: "), std::string::npos) << out;
  // The masked form alone is not enough: the full token must not appear anywhere in the output.
  EXPECT_EQ(out.find(kAccess), std::string::npos);
  // No redirect was given on the command line, so this redirect_uri and the client id and secret
  // come from the tool itself.
  EXPECT_EQ(bodyOf(env_->lastRequest()),
            "code=ok&grant_type=authorization_code&redirect_uri=tavel%3A%2F%2Flocal%2Fdak&client_id=tool-client"
            "&client_secret=tool-secret");
  out = run("--refresh error-code --scope openid", &status);
  EXPECT_EQ(status, 1);
  // Takes the last line. The search starts before the final line break: for "log\n0x82e01001\n",
  // 15 characters, it starts at 13, finds the break at 3 and keeps the text from 4 on.
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "0x82e01001\n");  // after the library's log lines
  EXPECT_EQ(bodyOf(env_->lastRequest()),
            "scope=openid&grant_type=refresh_token&refresh_token=error-code&client_id=tool-client"
            "&client_secret=tool-secret");
  // Naming both grants at once is a usage error with exit code 2, apart from the 1 of a grant that
  // failed.
  run("--code a --refresh b", &status);
  EXPECT_EQ(status, 2);
}

// ---- the reply reader fed directly ----

struct Feed {
  std::string data;
  size_t pos = 0;
  // The most bytes one read returns, used to split keys and values across reads.
  size_t step = 512;
  int32_t failAtEnd = 0;  // a read error in place of the end
};

// Returns the smallest of what is left, what was asked for and step: 10 bytes with step 7 and a
// large buffer come as 7, then 3. After that it returns failAtEnd, where 0 is a normal end and a
// negative value a read error.
int32_t readFeed(void* arg, void* buf, size_t size) {
  auto* f = static_cast<Feed*>(arg);
  size_t n = std::min({f->data.size() - f->pos, size, f->step});
  if (n == 0) return f->failAtEnd;
  memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return static_cast<int32_t>(n);
}

// Each case is a body, the way it is cut into reads, and how it ends. An announced length has to
// be reached, a read error is passed on as it is, and a body that ends early is a bad reply. An
// access token of 255 characters fits and one of 256 does not.
TEST(TokenReply, PiecesLengthsAndLimits) {
  qzhttp::RegistryRoot root("np");  // the network clock for expires_in
  ASSERT_TRUE(root.ok());
  // expires_in is a quoted number here, and the cases that expect 0 show that this form is
  // accepted.
  const std::string ok = R"({"access_token":"tok","token_type":"bearer","expires_in":"60","refresh_token":"r"})";
  struct Case {
    const char* name;
    std::string body;
    bool lengthUnknown;
    uint64_t length;  // announced (known length only)
    size_t step;
    int32_t failAtEnd;
    int32_t result;
  } cases[] = {
      {"whole, known length", ok, false, ok.size(), 512, 0, 0},
      {"one byte a read, read to the end", ok, true, 0, 1, 0, 0},
      {"announced longer than sent", ok, false, ok.size() + 5, 512, 0, TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY},
      {"object never closed", ok.substr(0, ok.size() - 1), true, 0, 7, 0, TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY},
      {"read failure after every key", ok.substr(0, ok.size() - 1), true, 0, 512, TEJ_HTTP_ERROR_BAD_RESPONSE,
       TEJ_HTTP_ERROR_BAD_RESPONSE},
      {"not JSON", "<html>502</html>", true, 0, 512, 0, TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY},
      {"expires_in not a number", R"({"access_token":"t","token_type":"b","expires_in":"soon"})", true, 0, 512, 0,
       TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY},
      {"access token of 255 characters", R"({"access_token":")" + std::string(255, 'a') +
                                              R"(","token_type":"b","expires_in":1})",
       true, 0, 512, 0, 0},
      {"access token of 256 characters", R"({"access_token":")" + std::string(256, 'a') +
                                              R"(","token_type":"b","expires_in":1})",
       true, 0, 512, 0, TEJ_QZ_AUTH_TOKEN_ERROR_TOO_LONG},
      {"id token of 1537 characters", R"({"id_token":")" + std::string(1537, 'i') +
                                           R"(","access_token":"t","token_type":"b","expires_in":1})",
       true, 0, 512, 0, TEJ_QZ_JSON_ERROR_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in declaration order: data, pos, step, failAtEnd.
    Feed feed{c.body, 0, c.step, c.failAtEnd};
    TejQzAccessToken access{}, refresh{};
    TejQzIdToken id{};
    bool refreshSet = false;
    // The response holds pointers to the outputs, so the records above must stay alive during the
    // parse.
    TejQzAuthTokenGetTokenResponse r{};
    r.accessToken = &access;
    r.idToken = &id;
    r.refreshSet = &refreshSet;
    r.refreshToken = &refresh;
    const int32_t ret = tejQzAuthTokenGetTokenParse(nullptr, 200, c.lengthUnknown, c.length, &r, readFeed, &feed);
    EXPECT_EQ(ret, c.result) << std::hex << ret;
  }
}

// The middle column tells whether the reply had an error. With one, a code from 0 to 0xFFFF is
// used as it is, except that 503 and 410 keep their status; -1 falls back to the status, so 200 =
// 0xC8 gives 0x82E100C8. Without one the code is ignored, as the 12 in {400, 0, 12} shows. Code
// -2, code 70000 and the statuses 99 and 600 end in 0x82FFFFFF.
TEST(TokenClientUtil, NativeErrors) {
  struct Case {
    int32_t status, present, code;
    uint32_t result;
  } cases[] = {
      {400, 1, 4097, 0x82E01001}, {503, 1, 5, 0x82E101F7}, {410, 1, 5, 0x82E1019A}, {400, 1, 70000, 0x82FFFFFF},
      {200, 1, -1, 0x82E100C8},   {400, 0, 12, 0x82E10190}, {99, 0, 0, 0x82FFFFFF},   {600, 1, -1, 0x82FFFFFF},
      {400, 1, 0xFFFF, 0x82E0FFFF}, {400, 1, -2, 0x82FFFFFF},
  };
  for (const Case& c : cases) {
    // Cast to unsigned because these codes are negative as int32_t, while the table holds them as
    // plain hexadecimal.
    EXPECT_EQ(static_cast<uint32_t>(tejQzAuthTokenGetNativeError(c.status, c.present, c.code)), c.result)
        << c.status << " " << c.present << " " << c.code;
  }
}

// The encoder returns the length without the terminator, which is exactly what the string
// constructor needs. The buffer is far larger than the short claims used here.
std::string b64url(const std::string& s) {
  char out[4096];
  const size_t n = tejQzAuthTokenBase64UrlEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out, sizeof out);
  return std::string(out, n);
}

// Only the part between the first two dots is decoded, so header and signature can be any text,
// and the signature may be missing. The claim keeps its low 32 bits: 4294967302 is 2^32 + 6 and
// gives 6. A middle part of 1535 characters is still decoded and then fails as JSON, while 1536 is
// already too long.
TEST(TokenClientUtil, IdTokenClaims) {
  struct Case {
    const char* name;
    std::string token;
    int32_t result;
    uint32_t envIssId;
  } cases[] = {
      {"claim 5", "h." + b64url(R"({"iss":"x","env_iss_id":5})") + ".s", 0, 5},
      {"claim name in any case, low 32 bits", "h." + b64url(R"({"ENV_ISS_ID":4294967302})") + ".s", 0, 6},
      {"no signature part", "h." + b64url(R"({"env_iss_id":7})"), 0, 7},
      {"claim missing", "h." + b64url(R"({"iss":"x"})") + ".s", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, 0},
      {"no dot", "abc", TEJ_QZ_ERROR_INVALID_ARGUMENT, 0},
      {"run of dots", "h...s", TEJ_QZ_ERROR_INVALID_ARGUMENT, 0},
      {"middle too long", "h." + std::string(1536, 'A'), TEJ_QZ_ERROR_OUT_OF_MEMORY, 0},
      {"middle of 1535 characters is read", "h." + std::string(1535, 'A') + ".s", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, 0},
      {"size query fails: too large", "h.e30*.s", TEJ_QZ_ERROR_INVALID_ARGUMENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TejQzIdTokenInfo info{};
    const int32_t ret = tejQzAuthTokenParseIdToken(c.token.c_str(), &info);
    EXPECT_EQ(ret, c.result) << std::hex << ret;
    // The rows that fail expect 0, so a failed parse must leave the zeroed record alone.
    EXPECT_EQ(info.envIssId, c.envIssId);
  }
  EXPECT_EQ(tejQzAuthTokenParseIdToken(nullptr, nullptr), TEJ_QZ_ERROR_INVALID_ARGUMENT);
}

// The claims of a decoded id token: only "env_iss_id" of the top-level object is taken.
TEST(TokenClientUtil, IdTokenParseOfTheDecodedClaims) {
  const struct {
    const char* name;
    std::string json;
    int32_t result;
    uint32_t envIssId;
  } rows[] = {
      {"number", R"({"env_iss_id":12})", 0, 12},
      {"text", R"({"iss":"x","env_iss_id":"34","exp":1})", 0, 34},
      {"among other claims, containers stepped over", R"({"aud":{"env_iss_id":1},"acr":[2,3],"env_iss_id":9})", 0, 9},
      {"claim only inside another object", R"({"aud":{"env_iss_id":3}})", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, 0xffffffff},
      {"claim missing", R"({"iss":"x","iat":5})", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, 0xffffffff},
      {"no claims", "", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, 0xffffffff},
      {"not JSON", "env_iss_id=5", TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY, 0xffffffff},
      {"a claim that is no number reads as 0", R"({"env_iss_id":"abc"})", 0, 0},
      {"nesting too deep", R"({"aud":)" + std::string(17, '[') + std::string(17, ']') + "}",
       TEJ_QZ_JSON_ERROR_TOO_DEEP, 0xffffffff},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A start value that no row delivers as a claim, which separates "not written" from a claim
    // that reads as 0.
    uint32_t envIssId = 0xffffffff;
    TejQzAuthTokenIdTokenResponse response{0, &envIssId};
    // Data and size are passed separately, so the empty row is a valid pointer with size 0, unlike
    // the null pointer refused at the end of this test.
    const int32_t ret = tejQzAuthTokenIdTokenParse(row.json.data(), static_cast<int32_t>(row.json.size()), &response);
    EXPECT_EQ(ret, row.result) << std::hex << ret;
    EXPECT_EQ(envIssId, row.envIssId);
    // The lowest bit of seen records that the claim was found, and must be set in just those rows
    // where the value was written.
    EXPECT_EQ(response.seen & 1u, row.envIssId != 0xffffffff ? 1u : 0u);
  }
  // Without a destination the claim is still seen.
  const std::string claims = R"({"env_iss_id":7})";
  TejQzAuthTokenIdTokenResponse bare{0, nullptr};
  EXPECT_EQ(tejQzAuthTokenIdTokenParse(claims.data(), static_cast<int32_t>(claims.size()), &bare), 0);
  EXPECT_EQ(bare.seen, 1u);
  EXPECT_EQ(tejQzAuthTokenIdTokenParse(nullptr, 0, &bare), TEJ_QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzAuthTokenIdTokenParse(claims.data(), 1, nullptr), TEJ_QZ_ERROR_INVALID_ARGUMENT);
}

// Token texts of 36 and 40 characters pass the check; an empty one and one of 300 are bad replies,
// and a null pointer is an invalid argument.
TEST(TokenClientUtil, AccessTokenCheckAndBase64) {
  EXPECT_EQ(tejQzAuthTokenCheckAccessToken(std::string(36, 'a').c_str()), 0);
  EXPECT_EQ(tejQzAuthTokenCheckAccessToken(std::string(40, 'a').c_str()), 0);
  EXPECT_EQ(tejQzAuthTokenCheckAccessToken(""), TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY);
  EXPECT_EQ(tejQzAuthTokenCheckAccessToken(std::string(300, 'a').c_str()), TEJ_QZ_AUTH_TOKEN_ERROR_BAD_REPLY);
  EXPECT_EQ(tejQzAuthTokenCheckAccessToken(nullptr), TEJ_QZ_ERROR_INVALID_ARGUMENT);

  // These bytes reach the two characters in which the alphabets differ: the first 12 bits, 111110
  // 111111, are 62 and 63, written "+/" in plain Base64 and "-_" in the URL form.
  const uint8_t in[] = {0xfb, 0xff, 0x01, 0x02};
  // 4 bytes make two groups of 4 characters, and the terminator brings the size to 9.
  EXPECT_EQ(tejQzAuthTokenBase64EncodedSize(4), 9u);
  char out[9];
  EXPECT_EQ(tejQzAuthTokenBase64Encode(in, 4, out, 8), 0u);  // no room for the terminator
  EXPECT_EQ(tejQzAuthTokenBase64Encode(in, 4, out, 9), 8u);
  EXPECT_STREQ(out, "+/8BAg==");
  // The URL form has no padding, so the two "=" are gone and 6 characters remain.
  EXPECT_EQ(tejQzAuthTokenBase64UrlEncode(in, 4, out, 9), 6u);
  EXPECT_STREQ(out, "-_8BAg");
  uint8_t back[4];
  size_t n = 0;
  EXPECT_EQ(tejQzAuthTokenBase64UrlDecodedSize("-_8BAg", 6), 4);
  // The text holds 4 bytes, so a buffer of 3 is refused instead of receiving a shortened result.
  EXPECT_EQ(tejQzAuthTokenBase64UrlDecode("-_8BAg", 6, back, 3, &n), TEJ_QZ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(tejQzAuthTokenBase64UrlDecode("-_8BAg", 6, back, 4, &n), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(memcmp(back, in, 4), 0);
}

}  // namespace
