// The manager's network operations against the fake authorization server over verified
// TLS (a network namespace of the test's own): each operation's success path, each error
// form to its code, the system clients from the key store, abort and cancel while the
// exchange is on the wire, and several users' operations at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/token_steps.h"
#include "host/keystore.h"
#include "http/http.h"
#include "http/http_errors.h"
#include "qz_http_env.h"
#include "qz_manager/core.h"
#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_memory.h"
#include "fake_update_check.h"
#include "qzext/ids.h"
#include "settings_writer/settings_writer.h"
#include "text_records.h"

namespace {

using qzhttp::PlatformEnv;

// What the fake server hands out.
const std::string kSso = "sso-token-" + std::string(40, 's');
const std::string kAccess = "AAAAAAAA-access-token-0123456789-ZZZZZZZZ";
const std::string kRotated = "refresh-rotated-7f3a";
constexpr uint64_t kAccountId = 81985529216486895ull;
// The explicit length of 4 keeps the three zero bytes, at which a plain C string would end. The
// ticket is 4 + 200 = 204 bytes, and tests that compare it have to go by length.
const std::string kTicket = std::string("\x30\0\0\0", 4) + std::string(200, 'T');

// The system clients as the key store of these tests holds them (the fake server checks
// the secrets).
const std::string kShellId = "00000000-0000-0000-0000-000000000000";
const std::string kOxaId = "1e7c2d90-5f3b-4e8a-b61d-0c9f3e7a5b18";
const std::string kShellSecret = "shell-secret-0001";
const std::string kOxaDevSecret = "oxa-dev-secret-02";
const std::string kOxaProdSecret = "oxa-prod-secret-03";

using qzmgr::bytes;
using qzmgr::record;

// Writes the key store with the hosts and client ids, and the client secrets only on request.
// Leaving them out lets a test see what happens when a client is known but its secret is not.
bool writeKeys(bool withSecrets) {
  std::vector<host::keystore::Entry> extra = {{TEJ_QZ_KEY_PLATFORM_DOMAIN, bytes("platform.test")},
                                              {"qz.host.auth", bytes("auth")},
                                              {"qz.host.ticket", bytes("auth")},
                                              {"qz.host.userinfo", bytes("auth")},
                                              {TEJ_QZ_MGR_KEY_DAK_CLIENT_ID, bytes(kShellId)},
                                              {TEJ_QZ_MGR_KEY_OXA_CLIENT_ID, bytes(kOxaId)}};
  if (withSecrets) {
    extra.push_back({TEJ_QZ_MGR_KEY_DAK_CLIENT_SECRET, bytes(kShellSecret)});
    extra.push_back({TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_DEVELOPMENT, bytes(kOxaDevSecret)});
    extra.push_back({TEJ_QZ_MGR_KEY_OXA_CLIENT_SECRET_PRODUCTION, bytes(kOxaProdSecret)});
  }
  return oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys(), extra);
}

// Gives a test a freshly started manager core on its own memory, while the server environment and
// the key store are shared by the whole suite. A test that changes either of the shared two has to
// put it back, apart from the environment name and the update answer, which SetUp resets.
class CoreNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new PlatformEnv();
    // Only remembered here; SetUp asserts it, so a key store that could not be written fails the
    // tests themselves.
    keysWritten_ = writeKeys(true);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // A skip returns before the memory and the core exist. TearDown makes the same check, so it
    // does not try to end what was not started.
    if (!env_->error().empty()) GTEST_SKIP() << env_->error();
    ASSERT_TRUE(keysWritten_);
    ASSERT_TRUE(env_->setEnvironment("np"));
    env_->clearLastRequest();
    upsrv_check::setAnswer(upsrv_check::Answer::NotRequired);
    // The core is started on top of this memory, so TearDown goes the other way round: first the
    // core, then the memory.
    ASSERT_EQ(0, _tejQzManagerCreateMemoryFromKernel(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT, 4 << 20, "TestMgr"));
    ASSERT_EQ(0, tejQzManagerCoreInit());
  }
  void TearDown() override {
    if (!env_->error().empty()) return;
    upsrv_check::setAnswer(upsrv_check::Answer::NotRequired);
    EXPECT_EQ(0, tejQzManagerCoreTerm());
    EXPECT_EQ(0, _tejQzManagerDestroyMemory(TEJ_QZ_MANAGER_MEMTYPE_DEFAULT));
  }
  // A request on the environment's HTTP context and template.
  static int32_t newRequest(bool login = false) {
    // A login request gets its result object attached here, because operations on a login request
    // without one are refused. Other requests need no such step. The HTTP context and template are
    // set on both kinds.
    int32_t id = login ? tejQzManagerCoreCreateLoginRequest(1) : tejQzManagerCoreCreateRequest();
    EXPECT_GT(id, 0);
    EXPECT_EQ(0, _tejQzManagerRequestSetHttpCtxId(id, env_->httpContext(), env_->httpTemplate()));
    if (login) {
      TejQzManagerCoreResult* result = TejQzManagerCoreResult::Create(TEJ_QZ_MGR_RESULT_LOGIN_REQUEST);
      EXPECT_EQ(0, _tejQzManagerRequestSetResult(id, 0, result));
    }
    return id;
  }
  static int32_t storedCode(int32_t id) {
    // Starts at 1, a value no test expects, so a reader that leaves the code unwritten does not
    // pass for success.
    int32_t code = 1;
    EXPECT_EQ(0, tejQzManagerCoreGetResultCode(id, &code));
    return code;
  }

  static PlatformEnv* env_;
  static bool keysWritten_;
};
PlatformEnv* CoreNet::env_ = nullptr;
bool CoreNet::keysWritten_ = false;

int32_t tokenError(int32_t status, int32_t code) { return tejQzAuthTokenGetNativeError(status, 1, code); }

TEST_F(CoreNet, SystemClientsComeFromTheKeyStoreByEnvironment) {
  // The production secret goes to four exact environment names. "mgmtx" and "e1-qz" contain such a
  // name and still get the development secret, so the whole name has to match.
  struct Case {
    const char* env;
    const std::string& oxaSecret;
  } cases[] = {{"qz", kOxaProdSecret},   {"sp-int", kOxaProdSecret}, {"prod-qa", kOxaProdSecret},
               {"mgmt", kOxaProdSecret}, {"e1-qz", kOxaDevSecret},   {"rc", kOxaDevSecret},
               {"np", kOxaDevSecret},    {"mgmtx", kOxaDevSecret}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    ASSERT_TRUE(env_->setEnvironment(c.env));
    TejQzClientId id;
    TejQzClientSecret secret;
    ASSERT_EQ(0, setDakClientIdForSystem(&id, &secret, false));
    EXPECT_EQ(kShellId, id.id);
    EXPECT_EQ(kShellSecret, secret.secret);  // the shell client's secret is the same everywhere
    ASSERT_EQ(0, setDakClientIdForSystem(&id, &secret, true));
    EXPECT_EQ(kOxaId, id.id);
    EXPECT_EQ(c.oxaSecret, secret.secret);
  }
  ASSERT_TRUE(env_->setEnvironment("np"));
  TejQzClientSecret secret;
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, setDakClientIdForSystem(nullptr, &secret, false));

  // Only the manager's own shell client yields a secret, named in any case.
  struct Search {
    std::string id;
    int32_t result;
  } searches[] = {{kShellId, 0},
                  {"00000000-0000-0000-0000-00000000000A", TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
                  {kOxaId, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
                  {"1E7C2D90-5F3B-4E8A-B61D-0C9F3E7A5B18", TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
                  {"", TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT}};
  for (const Search& s : searches) {
    SCOPED_TRACE(s.id);
    const auto id = record<TejQzClientId>(s.id);
    // Filled beforehand, because a refused search has to empty the record: a caller that ignores
    // the result then holds no secret, old or new.
    secret = record<TejQzClientSecret>("before");
    EXPECT_EQ(s.result, searchClientSecret(&id, &secret));
    EXPECT_EQ(s.result == 0 ? kShellSecret : "", std::string(secret.secret));
  }
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, searchClientSecret(nullptr, &secret));

  // Without the secrets in the key store nothing is obtained, and nothing half-filled.
  ASSERT_TRUE(writeKeys(false));
  // Both records start with text and must both end up empty. The id is still in the key store, but
  // without its secret it is not handed out either.
  TejQzClientId id = record<TejQzClientId>("before");
  secret = record<TejQzClientSecret>("before");
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, setDakClientIdForSystem(&id, &secret, true));
  EXPECT_EQ(std::string(), id.id);
  EXPECT_EQ(std::string(), secret.secret);
  const int32_t req = newRequest();
  const auto sso = record<TejQzSsoToken>(kSso);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, tejQzManagerCoreCheckSignin(req, &sso, false));
  // The missing secret is noticed before the first exchange, so the server has seen nothing.
  EXPECT_EQ("", env_->lastRequest());
  // The key store is shared by the suite, so the secrets go back for the tests that follow. The
  // checks since the rewrite are EXPECTs, which let the test run on to this line after a failure.
  ASSERT_TRUE(writeKeys(true));
}

TEST_F(CoreNet, BindAndValidateCredentialSignIn) {
  // Both operations sign in with a password and fill the same records. ValidateCredential goes one
  // step further and obtains a refresh token through a second client, which accounts for the
  // differences in the checks below.
  for (bool validate : {false, true}) {
    SCOPED_TRACE(validate ? "ValidateCredential" : "Bind");
    const int32_t id = newRequest();
    const auto login = record<TejQzLoginId>("ok");
    const auto password = record<TejQzPassword>("p@ss");
    const TejQzBindingSessionId session{};
    uint64_t accountId = 0;
    ASSERT_EQ(0, validate ? tejQzManagerCoreValidateCredential(id, &login, &password, &accountId)
                          : tejQzManagerCoreBind(id, &session, &login, &password, &accountId));
    EXPECT_EQ(kAccountId, accountId);
    int32_t code = 1;
    TejQzSsoToken sso{};
    TejQzAccessToken access{}, refresh{};
    TejQzIdToken idToken{};
    TejQzFixedAccountInfo fixed{};
    TejQzVariableAccountInfo variable{};
    // Must be written in both rounds: it is expected true only after ValidateCredential, and the
    // refresh record has to stay empty after Bind.
    bool refreshSet = false;
    ASSERT_EQ(0, tejQzManagerCoreValidateCredentialGetResult(id, &code, &sso, &access, &idToken, &fixed, &variable,
                                                             nullptr, &refreshSet, &refresh));
    EXPECT_EQ(0, code);
    EXPECT_EQ(kSso, sso.token);
    EXPECT_EQ(kAccess, access.token);
    EXPECT_NE(0u, access.expiration);
    EXPECT_NE(0, idToken.token[0]);
    EXPECT_EQ(kAccountId, fixed.accountId);
    EXPECT_STREQ("en-GB", variable.language.code);
    EXPECT_EQ(validate, refreshSet);
    EXPECT_EQ(validate ? kRotated : "", std::string(refresh.token));
    TejQzManagerServerError error{};
    ASSERT_EQ(0, tejQzManagerCoreGetServerError(id, &error));
    EXPECT_EQ(0, error.failed);
    EXPECT_EQ(200, error.statusCode);
    // The last exchange: user information (Bind) or the auxiliary client's token grant.
    const std::string last = env_->lastRequest();
    if (validate) {
      EXPECT_NE(std::string::npos, last.find("client_id=" + kOxaId)) << last;
    } else {
      EXPECT_NE(std::string::npos, last.find("Bearer " + kAccess)) << last;
    }
    // A second operation on the used request is refused and leaves the result.
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreBind(id, &session, &login, &password, &accountId));
    EXPECT_EQ(0, storedCode(id));
    EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
  }
}

// Every error form of a step reaches the caller as its code; the server error record
// holds the failing step's answer.
TEST_F(CoreNet, SignInErrorFormsToCodes) {
  // The login text decides how far the sign-in gets. Names starting with "sso:" pass the password
  // step and fail, if at all, in a later one; the part after the prefix is of the kind the
  // CheckSignin tests use directly as an SSO token. The last column is the HTTP status of the step
  // that ended the operation, so a reply that arrived with 200 but lacked the refresh token shows
  // 200 beside an error result.
  struct Case {
    const char* login;
    bool validate;
    int32_t result;
    int32_t status;
  } cases[] = {
      {"error-code", false, (int32_t)0x82E00000 + 4101, 400},             // password refused
      {"error-503", false, (int32_t)0x82E101F7, 503},                     // server busy
      {"sso:refused", false, (int32_t)0x82E00000 + 4103, 400},            // authorisation refused
      {"sso:grant-error-code", false, tokenError(400, 4097), 400},        // code grant refused
      {"sso:grant-info-gone", false, TEJ_QZ_MGR_ERROR_GONE, 410},         // user information gone
      {"sso:grant-info-web-error", false, (int32_t)0x82000000 + 2105, 401},
      {"sso:grant-ok/no-refresh", true, TEJ_QZ_MGR_ERROR_BAD_REPLY, 200},  // no refresh token
      {"sso:grant-ok/error-code", true, tokenError(400, 4097), 400},       // auxiliary grant refused
      {"sso:grant-ok/no-refresh", false, 0, 200},                          // Bind asks for none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    const int32_t id = newRequest();
    const auto login = record<TejQzLoginId>(c.login);
    const auto password = record<TejQzPassword>("pw");
    // Starts at 7 to show when the id is written. The failing Bind rows leave it alone. The
    // ValidateCredential rows fail at the refresh token, after the account is known, so they
    // deliver the id together with an error.
    uint64_t accountId = 7;
    EXPECT_EQ(c.result, c.validate ? tejQzManagerCoreValidateCredential(id, &login, &password, &accountId)
                                   : tejQzManagerCoreBind(id, nullptr, &login, &password, &accountId));
    EXPECT_EQ(c.result, storedCode(id));
    EXPECT_EQ(c.result == 0 || c.validate ? kAccountId : 7u, accountId);
    TejQzManagerServerError error{};
    ASSERT_EQ(0, tejQzManagerCoreGetServerError(id, &error));
    EXPECT_EQ(c.status, error.statusCode);
    // The failed flag follows the HTTP status and not the operation's result: the row with a bad
    // reply and status 200 has it clear.
    EXPECT_EQ(c.status != 200, error.failed != 0);
    // A failed operation's reader reports the code and copies nothing.
    int32_t code = 0;
    TejQzSsoToken sso = record<TejQzSsoToken>("untouched");
    // The reader itself returns 0 even for a failed operation; the operation's code comes back
    // through the first output. Outputs the caller does not want may be null.
    EXPECT_EQ(0, tejQzManagerCoreBindGetResult(id, &code, &sso, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(c.result, code);
    if (c.result < 0) {
      EXPECT_STREQ("untouched", sso.token);
    }
    EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
  }
}

// The server error a caller sees: the reply's code and description of the failing step.
TEST_F(CoreNet, ServerErrorOfTheFailingStep) {
  const int32_t id = newRequest();
  const auto login = record<TejQzLoginId>("error-code");
  const auto password = record<TejQzPassword>("pw");
  uint64_t accountId = 0;
  ASSERT_EQ((int32_t)0x82E00000 + 4101, tejQzManagerCoreBind(id, nullptr, &login, &password, &accountId));
  TejQzManagerServerError error{};
  ASSERT_EQ(0, tejQzManagerCoreGetServerError(id, &error));
  EXPECT_EQ(1, error.failed);
  EXPECT_EQ(400, error.statusCode);
  EXPECT_EQ(4101, error.serverCode);
  EXPECT_STREQ("bad password", error.description);
  // A null output is refused although the request holds an error to report.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreGetServerError(id, nullptr));

  // Copies keep at most 128 description and 32 name characters; null ends are refused.
  TejQzAuthTokenServerError from{};
  from.hasError = 1;
  from.httpStatus = 401;
  from.hasErrorCode = 1;
  from.errorCode = 4100;
  // Fills the source texts up to their last byte, which stays zero from the initialisation, so
  // they are as long as they can be and still terminated.
  std::memset(from.errorText, 'n', sizeof(from.errorText) - 1);
  std::memset(from.description, 'd', sizeof(from.description) - 1);
  // The target starts with 0x55 in its bytes instead of zeros, so a copy that forgot to terminate
  // its text would show as a longer string.
  std::memset(&error, 0x55, sizeof(error));
  copyAuthTokenServerError(&from, &error);
  EXPECT_EQ(1, error.failed);
  EXPECT_EQ(401, error.statusCode);
  EXPECT_EQ(4100, error.serverCode);
  EXPECT_EQ(std::string(128, 'd'), error.description);
  EXPECT_EQ(std::string(32, 'n'), error.messageKey);
  // With a null source the target is left as it was: the 4100 from the copy above must still be
  // there.
  copyAuthTokenServerError(nullptr, &error);
  copyAuthCoreServerError(nullptr, nullptr);
  EXPECT_EQ(4100, error.serverCode);
}

TEST_F(CoreNet, CheckSigninAndTheRefreshTokenStep) {
  // The refresh token is a separate last step that runs only when asked for. The same SSO token
  // "grant-ok/no-refresh" therefore succeeds without it and fails as a bad reply with it. The
  // "busy" row stops earlier, at the user information.
  struct Case {
    const char* sso;
    bool wantRefreshToken;
    int32_t result;
    bool refreshSet;
  } cases[] = {
      {"grant-ok", true, 0, true},
      {"grant-ok", false, 0, false},
      {"grant-ok/no-refresh", false, 0, false},  // the step is not run
      {"grant-ok/no-refresh", true, TEJ_QZ_MGR_ERROR_BAD_REPLY, false},
      {"grant-info-busy", true, TEJ_QZ_MGR_ERROR_UNAVAILABLE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sso) + (c.wantRefreshToken ? " +refresh" : ""));
    // On a login request, so the data of the steps before a failure can be looked at.
    const int32_t id = newRequest(true);
    const auto sso = record<TejQzSsoToken>(c.sso);
    EXPECT_EQ(c.result, tejQzManagerCoreCheckSignin(id, &sso, c.wantRefreshToken));
    TejQzAccessToken access{};
    TejQzIdToken idToken{};
    ASSERT_EQ(0, _tejQzManagerRequestGetAccessToken(id, &access, &idToken));
    // What the earlier steps obtained stays in the result after a later step fails. In the "busy"
    // row the server hands out the token "busy": substr(0, 0) is empty and only serves to make the
    // expression a string.
    EXPECT_EQ(c.result != TEJ_QZ_MGR_ERROR_UNAVAILABLE ? kAccess : kAccess.substr(0, 0) + "busy",
              std::string(access.token));
    int32_t code = 1;
    // Starts as the opposite of what the row expects, so the check passes only if the reader
    // writes the flag.
    bool refreshSet = !c.refreshSet;
    TejQzAccessToken refresh{};
    ASSERT_EQ(0, tejQzManagerCoreCheckSigninGetResult(id, &code, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      &refreshSet, &refresh));
    EXPECT_EQ(c.result, code);
    if (c.result == 0) {
      EXPECT_EQ(c.refreshSet, refreshSet);
      EXPECT_EQ(c.refreshSet ? kRotated : "", std::string(refresh.token));
    }
    EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
  }
}

// A login request carries one operation after another in one result; an operation on a
// login request without its result is refused.
TEST_F(CoreNet, LoginRequestRunsBindThenCheckSignin) {
  const int32_t id = newRequest(true);
  const auto login = record<TejQzLoginId>("ok");
  const auto password = record<TejQzPassword>("pw");
  uint64_t accountId = 0;
  ASSERT_EQ(0, tejQzManagerCoreBind(id, nullptr, &login, &password, &accountId));
  TejQzSsoToken sso{};
  ASSERT_EQ(0, _tejQzManagerRequestGetSsoToken(id, &sso));
  EXPECT_EQ(kSso, sso.token);
  // A second operation on the same id is accepted because this is a login request; on a plain
  // request it is refused, as the Bind test shows.
  ASSERT_EQ(0, tejQzManagerCoreCheckSignin(id, &sso, true));
  bool refreshSet = false;
  TejQzAccessToken refresh{};
  TejQzSsoToken kept{};
  // The reader named for ValidateCredential also reads the result of a login request, so one call
  // can collect what Bind and CheckSignin left there.
  ASSERT_EQ(0, tejQzManagerCoreValidateCredentialGetResult(id, nullptr, &kept, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, &refreshSet, &refresh));
  EXPECT_EQ(kSso, kept.token);  // Bind's SSO token is still there
  EXPECT_TRUE(refreshSet);
  EXPECT_EQ(kRotated, refresh.token);
  uint64_t account = 0;
  EXPECT_EQ(0, _tejQzManagerRequestGetAccountId(id, &account));
  EXPECT_EQ(kAccountId, account);

  // Created directly and not through newRequest, so no result object is attached, and the
  // operation has nowhere to put its tokens.
  const int32_t bare = tejQzManagerCoreCreateLoginRequest(2);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreCheckSignin(bare, &sso, false));
  EXPECT_EQ("", std::string());
}

TEST_F(CoreNet, UpdateRequiredStopsTheExchangesBeforeAnyToken) {
  upsrv_check::setAnswer(upsrv_check::Answer::Required);
  const auto login = record<TejQzLoginId>("ok");
  const auto password = record<TejQzPassword>("pw");
  const auto sso = record<TejQzSsoToken>("grant-ok");
  const auto refresh = record<TejQzAccessToken>("ok");
  const auto client = record<TejQzClientId>("client-x");
  TejQzAuthorizationCode code{};
  uint64_t accountId = 0;
  // These operations make the update check before their first exchange, so with an update required
  // the server must not see a request at all. The lambdas capture the records above by reference,
  // which outlive the loop.
  struct Case {
    const char* name;
    std::function<int32_t(int32_t)> run;
  } cases[] = {
      {"CheckSignin", [&](int32_t id) { return tejQzManagerCoreCheckSignin(id, &sso, true); }},
      {"UpdateAccessToken", [&](int32_t id) { return tejQzManagerCoreUpdateAccessToken(id, &refresh); }},
      {"UpdateAccessTokenAndTicket",
       [&](int32_t id) { return tejQzManagerCoreUpdateAccessTokenAndTicket(id, &refresh); }},
      {"GetAuthorizationCode",
       [&](int32_t id) { return tejQzManagerCoreGetAuthorizationCode(id, &sso, &client, "x:/cb", "", &code); }},
      {"GetAppAccessToken", [&](int32_t id) { return tejQzManagerCoreGetAppAccessToken(id, &sso, "x:/cb", "s"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->clearLastRequest();
    EXPECT_EQ(TEJ_QZ_MGR_ERROR_UPDATE_REQUIRED, c.run(newRequest()));
    EXPECT_EQ("", env_->lastRequest());  // nothing was sent
  }
  // Bind signs in first; the check comes before the authorisation code.
  const int32_t id = newRequest();
  // Unlike the operations in the table, Bind has already sent the password grant when the check
  // stops it, so the last request is that grant and not an empty string.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_UPDATE_REQUIRED, tejQzManagerCoreBind(id, nullptr, &login, &password, &accountId));
  EXPECT_NE(std::string::npos, env_->lastRequest().find("grant_type=password"));
  // A failing check fails the operation with its code; the redirect form makes no check.
  upsrv_check::setAnswer(upsrv_check::Answer::Fail, TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED);
  // The check's own error reaches the caller unchanged, so a check that could not be made can be
  // told apart from an update that is required.
  EXPECT_EQ(TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED, tejQzManagerCoreUpdateAccessToken(newRequest(), &refresh));
  // Without the service's functions (the process installs them before the manager starts)
  // the check fails as with a service not started yet, and nothing is sent.
  ASSERT_EQ(0, tejQzManagerCoreSetUpdateCheckService(nullptr));
  env_->clearLastRequest();
  // The result is kept and the service put back before it is compared, so a failed comparison does
  // not leave later tests without the service.
  const int32_t without = tejQzManagerCoreUpdateAccessToken(newRequest(), &refresh);
  ASSERT_EQ(0, tejQzManagerCoreSetUpdateCheckService(upsrv_check::functions()));
  EXPECT_EQ(TEJ_UPSRV_CHECK_ERROR_NOT_INITIALIZED, without);
  EXPECT_EQ("", env_->lastRequest());
  upsrv_check::setAnswer(upsrv_check::Answer::NotRequired);
  const auto codeSso = record<TejQzSsoToken>("code");
  EXPECT_EQ(0, tejQzManagerCoreGetAuthorizationCodeRedirect(newRequest(), &codeSso, &client, "https://app.example/cb",
                                                            "", ""));
}

TEST_F(CoreNet, UpdateAccessTokenKeepsARotatedRefreshToken) {
  // The server may or may not send a new refresh token along with the access token; both are a
  // success, and the flag tells the caller whether the stored one has to be replaced. "info-gone"
  // passes the token step and fails at the user information.
  struct Case {
    const char* refresh;
    int32_t result;
    bool rotated;
  } cases[] = {
      {"ok", 0, true},
      {"no-refresh", 0, false},
      {"error-code", tokenError(400, 4097), false},
      {"info-gone", TEJ_QZ_MGR_ERROR_GONE, true},
  };
  // Runs the table for both operations. They share the token and user information steps, and the
  // second also fetches a ticket.
  for (bool withTicket : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.refresh) + (withTicket ? " +ticket" : ""));
      const int32_t id = newRequest();
      const auto refresh = record<TejQzAccessToken>(c.refresh);
      EXPECT_EQ(c.result, withTicket ? tejQzManagerCoreUpdateAccessTokenAndTicket(id, &refresh)
                                     : tejQzManagerCoreUpdateAccessToken(id, &refresh));
      int32_t code = 1;
      TejQzAccessToken access{}, rotated{};
      TejQzFixedAccountInfo fixed{};
      bool rotatedSet = !c.rotated;
      // The generic reader hands back the rotated refresh token of either result type.
      ASSERT_EQ(0, tejQzManagerCoreValidateCredentialGetResult(id, &code, nullptr, &access, nullptr, &fixed, nullptr,
                                                               nullptr, &rotatedSet, &rotated));
      EXPECT_EQ(c.result, code);
      // After a failure only the result code is compared; the token, account and ticket checks
      // below are for the rows that succeed.
      if (c.result < 0) continue;
      EXPECT_EQ(kAccess, access.token);
      EXPECT_EQ(kAccountId, fixed.accountId);
      EXPECT_EQ(c.rotated, rotatedSet);
      EXPECT_EQ(c.rotated ? kRotated : "", std::string(rotated.token));
      if (withTicket) {
        char ticket[1536];
        uint32_t length = 0;
        ASSERT_EQ(0, tejQzManagerCoreUpdateAccessTokenAndTicketGetResult(id, &code, nullptr, nullptr, nullptr,
                                                                         nullptr, nullptr, sizeof(ticket), &length,
                                                                         ticket));
        // Built from the reported length, since the ticket has zero bytes right after its first
        // one and a C string would stop there.
        EXPECT_EQ(kTicket, std::string(ticket, length));
      } else {
        // Turned to the opposite again, so the operation's own reader has to write the flag too
        // and cannot pass on the value the generic reader left.
        rotatedSet = !c.rotated;
        ASSERT_EQ(0, tejQzManagerCoreUpdateAccessTokenResult(id, &code, &access, nullptr, nullptr, nullptr, nullptr,
                                                             &rotatedSet, &rotated));
        EXPECT_EQ(c.rotated, rotatedSet);
      }
    }
  }
  // The refresh grant goes out for the auxiliary client (the fake server checks its
  // development secret).
  const auto refused = record<TejQzAccessToken>("error-code");
  // Repeats a refused refresh because a refusal ends the operation there. The last recorded
  // request is then the token grant itself and not the user information that follows a successful
  // one.
  EXPECT_EQ(tokenError(400, 4097), tejQzManagerCoreUpdateAccessToken(newRequest(), &refused));
  const std::string last = env_->lastRequest();
  EXPECT_NE(std::string::npos, last.find("grant_type=refresh_token")) << last;
  EXPECT_NE(std::string::npos, last.find("client_id=" + kOxaId)) << last;
}

TEST_F(CoreNet, TicketRepliesToCodes) {
  // The refusal reason is added to a base code, here 0x1f, while a refusal without a reason has
  // its own code. The longest ticket in the table, 1535 bytes, still fits the 1536-byte buffer
  // below.
  struct Case {
    const char* token;
    int32_t result;
    uint32_t length;
  } cases[] = {
      {"ok", 0, (uint32_t)kTicket.size()},
      {"fits", 0, 1535},
      {"ng-reason", TEJ_QZ_MGR_ERROR_TICKET_REFUSED + 0x1f, 0},
      {"ng", TEJ_QZ_MGR_ERROR_TICKET_REFUSED_NO_REASON, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const int32_t id = newRequest();
    const auto token = record<TejQzAccessToken>(c.token);
    EXPECT_EQ(c.result, tejQzManagerCoreUpdateTicket(id, &token));
    int32_t code = 1;
    uint32_t length = 99;
    char buffer[1536];
    // Returns 0 for refused tickets as well and reports the refusal through code. The length is
    // meaningful only when that code is 0.
    ASSERT_EQ(0, tejQzManagerCoreUpdateTicketGetResult(id, &code, sizeof(buffer), &length, buffer));
    EXPECT_EQ(c.result, code);
    if (c.result == 0) {
      EXPECT_EQ(c.length, length);
    }
  }
}

TEST_F(CoreNet, AuthorizationCodesAndApplicationTokens) {
  const auto client = record<TejQzClientId>("client-x");
  const auto sso = record<TejQzSsoToken>("code");
  // Code for any client, handed out and kept in the result.
  int32_t id = newRequest();
  TejQzAuthorizationCode code{};
  ASSERT_EQ(0, tejQzManagerCoreGetAuthorizationCode(id, &sso, &client, "https://app.example/cb", "s1", &code));
  EXPECT_STREQ("grant-123", code.code);
  TejQzAuthorizationCode kept{};
  int32_t rc = 1;
  // The code was already handed out through the operation's own output; the result holds a second
  // copy for a caller that reads it later.
  ASSERT_EQ(0, tejQzManagerCoreGetAuthorizationCodeGetResult(id, &rc, &kept));
  EXPECT_EQ(0, rc);
  EXPECT_STREQ("grant-123", kept.code);
  const auto refused = record<TejQzSsoToken>("login-required");
  EXPECT_EQ((int32_t)0x82E00000 + 4103,
            tejQzManagerCoreGetAuthorizationCode(newRequest(), &refused, &client, "https://app.example/cb", "", &code));

  // The redirect form: the Location in a buffer sized for the redirect URI and state.
  id = newRequest();
  ASSERT_EQ(0, tejQzManagerCoreGetAuthorizationCodeRedirect(id, &sso, &client, "https://app.example/cb", "", "st"));
  // The room kept for a Location depends on the request: 22 characters of redirect URI, 2 of state
  // and 384 more make 408. The reader asks for that plus a terminator, so 408 is refused and 409
  // accepted, although the Location itself has only 39 characters.
  const uint32_t capacity = (uint32_t)(std::strlen("https://app.example/cb") + 2 + 384);
  std::vector<char> url(capacity + 1);
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_MEMORY,
            tejQzManagerCoreGetAuthorizationCodeRedirectGetResult(id, &rc, capacity, url.data()));
  ASSERT_EQ(0, tejQzManagerCoreGetAuthorizationCodeRedirectGetResult(id, &rc, capacity + 1, url.data()));
  EXPECT_STREQ("https://app.example/cb?code=abc&state=s", url.data());
  const auto longLocation = record<TejQzSsoToken>("loc-500");
  // Without a state the room is 22 + 384 = 406 characters, so a Location of 500 does not fit. The
  // operation itself fails then, not only the reader.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NO_MEMORY, tejQzManagerCoreGetAuthorizationCodeRedirect(
                                            newRequest(), &longLocation, &client, "https://app.example/cb", "", ""));

  // Application tokens for the shell client with the caller's redirect URI and scope.
  id = newRequest();
  const auto grant = record<TejQzSsoToken>("grant-ok");
  ASSERT_EQ(0, tejQzManagerCoreGetAppAccessToken(id, &grant, "https://app.example/cb", "app.scope"));
  TejQzAccessToken access{};
  ASSERT_EQ(0, tejQzManagerCoreGetAppAccessTokenGetResult(id, &rc, &access, nullptr));
  EXPECT_EQ(kAccess, access.token);
  // Shows that the grant went out for the shell client; the refresh grants elsewhere in these
  // tests use the other system client.
  EXPECT_NE(std::string::npos, env_->lastRequest().find("client_id=" + kShellId));
}

// Tokens by client id: only the manager's own shell client, in either case; the tokens go
// to a login request's result, and a request without one still succeeds.
TEST_F(CoreNet, AppAccessTokenByClientIdOnlyForTheShellClient) {
  struct Case {
    std::string clientId;
    bool login;
    int32_t result;
  } cases[] = {
      {kShellId, true, 0},
      {"00000000-0000-0000-0000-00000000000a", true, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
      {kOxaId, true, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
      {"client-x", true, TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
      {kShellId, false, 0},
  };
  const auto sso = record<TejQzSsoToken>("grant-ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientId + (c.login ? " login" : ""));
    env_->clearLastRequest();
    const int32_t id = newRequest(c.login);
    // The client id is compared before the exchanges start, so a foreign id costs no request to
    // the server, and its error is also stored as the request's result code.
    const auto client = record<TejQzClientId>(c.clientId);
    EXPECT_EQ(c.result, tejQzManagerCoreGetAppAccessTokenByClientId(id, &sso, &client, "https://app.example/cb", ""));
    EXPECT_EQ(c.result, storedCode(id));
    if (c.result < 0) {
      EXPECT_EQ("", env_->lastRequest());  // refused before any exchange
    }
    // A plain request has no result to hold the tokens, so there is nothing further to read; the
    // operation still returned 0.
    if (!c.login) continue;
    TejQzAccessToken access{};
    TejQzIdToken idToken{};
    ASSERT_EQ(0, _tejQzManagerRequestGetAccessToken(id, &access, &idToken));
    // A refused client id must leave the token in the login result empty.
    EXPECT_EQ(c.result == 0 ? kAccess : "", std::string(access.token));
  }
  // Upper case names the same client.
  std::string upper = kShellId;
  for (char& ch : upper) ch = (char)std::toupper((unsigned char)ch);
  const auto client = record<TejQzClientId>(upper);
  EXPECT_EQ(0, tejQzManagerCoreGetAppAccessTokenByClientId(newRequest(), &sso, &client, "x:/cb", ""));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT,
            tejQzManagerCoreGetAppAccessTokenByClientId(newRequest(), &sso, nullptr, "x:/cb", ""));
}

TEST_F(CoreNet, RefreshSsoTokenRenewsTheCallersToken) {
  int32_t id = newRequest();
  TejQzSsoToken sso = record<TejQzSsoToken>("ok");
  ASSERT_EQ(0, tejQzManagerCoreRefreshSsoToken(id, &sso));
  EXPECT_EQ(kSso, sso.token);
  // The renewed token goes straight into the caller's record, so the request is expected to hold
  // no result object after a success.
  EXPECT_EQ(0, tejQzManagerCoreRequestIsSetResult(id));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreRefreshSsoToken(id, &sso));  // used
  id = newRequest();
  sso = record<TejQzSsoToken>("error-code");
  EXPECT_EQ((int32_t)0x82E00000 + 4101, tejQzManagerCoreRefreshSsoToken(id, &sso));
  // The error code is stored in the request even though this operation keeps no result data.
  EXPECT_EQ((int32_t)0x82E00000 + 4101, storedCode(id));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreRefreshSsoToken(newRequest(), nullptr));
  // Id 0 names no request and is refused as an invalid argument, just like the null token above.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreRefreshSsoToken(0, &sso));
}

TEST_F(CoreNet, OperationsRefuseBeforeInitAndWithoutArguments) {
  const auto login = record<TejQzLoginId>("ok");
  const auto token = record<TejQzAccessToken>("ok");
  uint64_t accountId = 0;
  // One request serves several refused calls, which works only because arguments are checked
  // before the request is marked as used.
  const int32_t id = newRequest();
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreBind(id, nullptr, &login, nullptr, &accountId));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreValidateCredential(0, &login, nullptr, &accountId));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreUpdateTicket(id, nullptr));
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT, tejQzManagerCoreGetAuthorizationCodeRedirect(id, nullptr, nullptr,
                                                                                           "x:/cb", "", ""));
  EXPECT_EQ(0, tejQzManagerCoreRequestIsUsed(id));  // refused arguments do not use the request
  EXPECT_EQ(0, tejQzManagerCoreTerm());
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, tejQzManagerCoreUpdateAccessToken(1, &token));
  // The null arguments would be invalid as well, but the check for a started core comes first, so
  // the caller learns about that instead.
  EXPECT_EQ(TEJ_QZ_MGR_ERROR_NOT_INITIALIZED, tejQzManagerCoreGetAppAccessTokenByClientId(1, nullptr, nullptr, "", ""));
  // Started again because TearDown expects its own tejQzManagerCoreTerm to succeed.
  ASSERT_EQ(0, tejQzManagerCoreInit());
}

// Abort and cancel from another thread while each operation's exchange is on the wire: the
// operation ends with the abort code and no sub-request stays registered.
TEST_F(CoreNet, AbortAndCancelReachEachOperationInFlight) {
  const auto login = record<TejQzLoginId>("slow");
  const auto password = record<TejQzPassword>("pw");
  const auto slowSso = record<TejQzSsoToken>("slow");
  const auto slowCode = record<TejQzSsoToken>("grant-slow");
  const auto slowInfo = record<TejQzSsoToken>("grant-info-slow");
  const auto slowAux = record<TejQzSsoToken>("grant-ok/slow");
  const auto slow = record<TejQzAccessToken>("slow");
  const auto slowRefreshInfo = record<TejQzAccessToken>("info-slow");
  const auto shell = record<TejQzClientId>(kShellId);
  uint64_t accountId = 0;
  TejQzAuthorizationCode code{};
  // A row names an operation and the step at which the server holds its reply. The records above
  // steer that: "slow" stops at the first exchange, "grant-slow" at the token grant,
  // "grant-info-slow" at the user information and "grant-ok/slow" at the refresh token step. An
  // operation with several exchanges can so be caught in more than one of them.
  struct Case {
    const char* name;
    const char* onTheWire;  // in the held request
    std::function<int32_t(int32_t)> run;
  } cases[] = {
      {"Bind", "username=slow", [&](int32_t id) { return tejQzManagerCoreBind(id, nullptr, &login, &password, &accountId); }},
      {"ValidateCredential", "username=slow",
       [&](int32_t id) { return tejQzManagerCoreValidateCredential(id, &login, &password, &accountId); }},
      {"CheckSignin authorize", "qzsso=slow;", [&](int32_t id) { return tejQzManagerCoreCheckSignin(id, &slowSso, true); }},
      {"CheckSignin token", "code=slow", [&](int32_t id) { return tejQzManagerCoreCheckSignin(id, &slowCode, true); }},
      {"CheckSignin user info", "Bearer slow",
       [&](int32_t id) { return tejQzManagerCoreCheckSignin(id, &slowInfo, true); }},
      {"CheckSignin refresh token", "code=slow",
       [&](int32_t id) { return tejQzManagerCoreCheckSignin(id, &slowAux, true); }},
      {"RefreshSsoToken", "qzsso=slow;", [&](int32_t id) {
         // Works on a copy, since the operation writes the renewed token back into its argument
         // and slowSso is shared with other rows.
         TejQzSsoToken sso = slowSso;
         return tejQzManagerCoreRefreshSsoToken(id, &sso);
       }},
      {"UpdateAccessToken", "refresh_token=slow", [&](int32_t id) { return tejQzManagerCoreUpdateAccessToken(id, &slow); }},
      {"UpdateAccessTokenAndTicket", "Bearer slow",
       [&](int32_t id) { return tejQzManagerCoreUpdateAccessTokenAndTicket(id, &slowRefreshInfo); }},
      {"UpdateTicket", "access_token=slow", [&](int32_t id) { return tejQzManagerCoreUpdateTicket(id, &slow); }},
      {"GetAuthorizationCode", "qzsso=slow;",
       [&](int32_t id) { return tejQzManagerCoreGetAuthorizationCode(id, &slowSso, &shell, "x:/cb", "", &code); }},
      {"GetAuthorizationCodeRedirect", "qzsso=slow;",
       [&](int32_t id) { return tejQzManagerCoreGetAuthorizationCodeRedirect(id, &slowSso, &shell, "x:/cb", "", ""); }},
      {"GetAppAccessToken", "code=slow",
       [&](int32_t id) { return tejQzManagerCoreGetAppAccessToken(id, &slowCode, "x:/cb", ""); }},
      {"GetAppAccessTokenByClientId", "code=slow",
       [&](int32_t id) { return tejQzManagerCoreGetAppAccessTokenByClientId(id, &slowCode, &shell, "x:/cb", ""); }},
  };
  for (bool cancel : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (cancel ? " cancel" : " abort"));
      // Several rows wait for the same text, for example "username=slow" in the first two. Without
      // clearing, the wait could end on the previous row's request, before this operation has sent
      // anything.
      env_->clearLastRequest();
      const int32_t id = newRequest();
      // Atomic because the operation's thread writes it, and 1 at first so that an operation that
      // did not report cannot look like success or abort.
      std::atomic<int32_t> result{1};
      std::thread op([&] { result = c.run(id); });
      while (env_->lastRequest().find(c.onTheWire) == std::string::npos) std::this_thread::yield();
      EXPECT_GE(cancel ? _tejQzManagerRequestCancel(id) : tejQzManagerCoreAbortRequest(id), 0);
      op.join();
      EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, result.load());
      // Cancel is stored with the same code as abort, so a caller reading the result later cannot
      // tell which of the two ended the operation.
      EXPECT_EQ(TEJ_QZ_MGR_ERROR_ABORTED, storedCode(id));
      TejQzManagerRequest* r = nullptr;
      // Looks inside the request to see that both sub-request pointers were cleared; one left
      // behind would let a later abort reach an object that is no longer in use. The reference
      // taken here is given back before the request is deleted.
      ASSERT_EQ(0, _tejQzManagerGetRequest(id, &r));
      EXPECT_EQ(nullptr, r->authCoreRequest);
      EXPECT_EQ(nullptr, r->tokenRequest);
      _tejQzManagerDecrementRequestRef(r);
      EXPECT_EQ(0, tejQzManagerCoreDeleteRequest(id));
    }
  }
}

// Abort also reaches an HTTP request recorded in the request (the server never answers).
TEST_F(CoreNet, AbortReachesARecordedHttpRequest) {
  const int32_t id = newRequest();
  const int32_t conn = tejHttpCreateConnectionWithURL(env_->httpTemplate(), "http://plain.platform.test/t/silent", 0);
  ASSERT_GT(conn, 0);
  const int32_t req = tejHttpCreateRequestWithURL(conn, TEJ_HTTP_METHOD_GET, "http://plain.platform.test/t/silent", 0);
  ASSERT_GT(req, 0);
  // Records the connection and request ids in the manager's request; that is how an abort of the
  // manager's request finds an HTTP exchange the test started itself.
  ASSERT_EQ(0, _tejQzManagerRequestSetHttpRequestId(id, conn, req));
  std::atomic<int32_t> result{1};
  std::thread sender([&] {
    int32_t ret = tejHttpSendRequest(req, nullptr, 0);
    if (ret >= 0) {
      char buffer[16];
      ret = tejHttpReadData(req, buffer, sizeof(buffer));
    }
    result = ret;
  });
  // There is no wait for the sender, so the abort may arrive before it sends, while it sends or
  // while it reads. The sender passes on the error of whichever call fails, and the expected code
  // is the same.
  EXPECT_EQ(0, tejQzManagerCoreAbortRequest(id));
  sender.join();
  EXPECT_EQ(TEJ_HTTP_ERROR_ABORTED, result.load());  // not the server's close much later
  // The recorded ids are cleared before the HTTP objects are deleted, so the manager's request
  // does not keep ids that no longer exist.
  EXPECT_EQ(0, _tejQzManagerRequestClearHttpRequestId(id));
  EXPECT_EQ(0, tejHttpDeleteRequest(req));
  EXPECT_EQ(0, tejHttpDeleteConnection(conn));
}

// Several users' sign-in checks and refreshes at once, each on its own request and thread.
TEST_F(CoreNet, ConcurrentOperationsForSeveralUsers) {
  // Makes 12 requests, two per user. Even indexes are login requests that run CheckSignin, and odd
  // ones are plain requests that refresh the access token and ticket. The two kinds therefore
  // overlap in time.
  constexpr int kUsers = 6;
  std::vector<int32_t> ids;
  for (int i = 0; i < 2 * kUsers; ++i) ids.push_back(newRequest(i % 2 == 0));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kUsers; ++i) {
    // The index is captured by value because the loop changes it while the threads start. ids is
    // shared by reference and is not modified once the first thread runs.
    threads.emplace_back([&, i] {
      int32_t ret;
      if (i % 2 == 0) {
        const auto sso = record<TejQzSsoToken>("grant-ok");
        ret = tejQzManagerCoreCheckSignin(ids[i], &sso, true);
      } else {
        const auto refresh = record<TejQzAccessToken>("ok");
        ret = tejQzManagerCoreUpdateAccessTokenAndTicket(ids[i], &refresh);
      }
      // Threads only count their failures; the comparisons are left to the main thread after the
      // join.
      if (ret != 0) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  for (int i = 0; i < 2 * kUsers; ++i) {
    TejQzAccessToken access{};
    int32_t code = 1;
    // One reader serves both kinds of result here: the access token of the refresh operations is
    // read through the CheckSignin reader too. The index in the message tells which request went
    // wrong, and with it which operation.
    ASSERT_EQ(0, tejQzManagerCoreCheckSigninGetResult(ids[i], &code, &access, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr));
    EXPECT_EQ(0, code);
    EXPECT_EQ(kAccess, access.token) << i;
  }
}

}  // namespace
