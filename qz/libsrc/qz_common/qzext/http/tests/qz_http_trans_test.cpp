// HTTP transactions and the connection pool against the fake server: connection reuse
// and eviction, error bodies to result codes, draining, cancelling a blocking step from
// another thread, time-outs on the driven clock, and the URI helpers.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/clock.h"
#include "qz_http_env.h"
#include "qzext/http/http_connection_pool.h"
#include "qzext/http/http_trans.h"
#include "qzext/manager_calls.h"
#include "testing/wait.h"

namespace {

using namespace tej::qz;
using qzhttp::CountingAllocatorEx;
using qzhttp::PlatformEnv;

constexpr int32_t kExhausted = TEJ_QZ_LIB_ERROR_NO_MEMORY;
constexpr int32_t kCancelCode = TEJ_QZ_AUTH_TOKEN_ERROR_ABORTED;

std::string url(const std::string& path, const char* host = qzhttp::kPlainHost) {
  return std::string("http://") + host + path;
}

class Transactions : public qzhttp::PlatformEnvTest {
 protected:
  void SetUp() override {
    PlatformEnvTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(tmpl_.Init(env_->httpContext(), "oxa-qz-trans", TEJ_HTTP_VERSION_1_1, false), 0);
    ASSERT_EQ(handle_.Init(), 0);
  }
  void TearDown() override {
    handle_.Destroy();
    tmpl_.Destroy();
    EXPECT_EQ(alloc_.live.load(), 0);
  }

  // One GET through trans (initialised by the caller); the body read through Read.
  std::string get(HttpTrans& trans, int* status = nullptr, Handle* handle = nullptr) {
    if (handle == nullptr) handle = &handle_;
    EXPECT_EQ(trans.SendRequest(handle, nullptr, 0), 0);
    int s = 0;
    EXPECT_EQ(trans.GetResponseStatusCode(handle, &s), 0);
    if (status != nullptr) *status = s;
    std::string body;
    char buf[1000];
    for (;;) {
      unsigned n = 0;
      if (trans.Read(handle, buf, sizeof buf, &n) < 0 || n == 0) break;
      body.append(buf, n);
    }
    return body;
  }

  CountingAllocatorEx alloc_{kExhausted};
  HttpTemplate tmpl_;
  Handle handle_;
};

TEST_F(Transactions, PooledConnectionsAreReusedByKeyAndEvictedWhenFull) {
  HttpConnectionPool pool(&alloc_.record);
  ASSERT_EQ(pool.Init(2), 0);
  std::string first;
  int firstConn = 0;
  {
    HttpTrans t(&alloc_.record);
    ASSERT_EQ(t.Init(tmpl_, &pool, TEJ_HTTP_METHOD_GET, "http", qzhttp::kPlainHost, 80, "/t/keep", 0), 0);
    first = get(t);
    firstConn = t.GetConnectionId();
  }  // released to the pool
  {
    // Same key: the same library connection and the same server connection.
    HttpTrans t(&alloc_.record);
    ASSERT_EQ(t.Init(tmpl_, &pool, TEJ_HTTP_METHOD_GET, url("/t/keep").c_str(), 0), 0);
    EXPECT_EQ(t.GetConnectionId(), firstConn);
    EXPECT_EQ(get(t), first);
    // A host that differs in its last character needs a connection of its own.
    HttpTrans other(&alloc_.record);
    ASSERT_EQ(other.Init(tmpl_, &pool, TEJ_HTTP_METHOD_GET, "http", qzhttp::kPlainHost2, 80, "/t/keep", 0), 0);
    EXPECT_NE(other.GetConnectionId(), firstConn);
    EXPECT_NE(get(other), first);
    EXPECT_EQ(pool.GetConnectionCount(), 2);
    // Both connections busy and the pool full: a third transaction cannot start.
    HttpTrans third(&alloc_.record);
    EXPECT_EQ(third.Init(tmpl_, &pool, TEJ_HTTP_METHOD_GET, "http", "localhost", 80, "/t/keep", 0),
              TEJ_QZ_LIB_ERROR_POOL_FULL);
    EXPECT_FALSE(third.IsInit());
    // Used once: a second Init is refused.
    EXPECT_EQ(t.Init(tmpl_, &pool, TEJ_HTTP_METHOD_GET, url("/t/keep").c_str(), 0), TEJ_QZ_LIB_ERROR_ALREADY_INIT);
  }
  {
    // Full but idle: the oldest idle connection makes room for a new key.
    HttpTrans t(&alloc_.record);
    ASSERT_EQ(t.Init(tmpl_, &pool, TEJ_HTTP_METHOD_GET, url("/t/keep", "localhost").c_str(), 0), 0);
    EXPECT_EQ(pool.GetConnectionCount(), 2);
    EXPECT_NE(t.GetConnectionId(), firstConn);
    get(t);
    // Invalidating drops the idle connection at once and the busy one at its release.
    pool.InvalidateAll();
    EXPECT_EQ(pool.GetConnectionCount(), 1);
  }
  EXPECT_EQ(pool.GetConnectionCount(), 0);
  EXPECT_EQ(pool.ReleaseConnection(12345), TEJ_QZ_LIB_ERROR_NO_CONNECTION);
  EXPECT_EQ(pool.SetConnectionError(12345, -1), TEJ_QZ_LIB_ERROR_NO_CONNECTION);
  pool.Destroy();
}

TEST_F(Transactions, AConnectionWhoseStepFailedIsReplaced) {
  HttpConnectionPool pool(&alloc_.record);
  ASSERT_EQ(pool.Init(1), 0);
  int failedConn = 0;
  {
    HttpTrans t(&alloc_.record);
    ASSERT_EQ(t.Init(tmpl_, &pool, TEJ_HTTP_METHOD_GET, url("/t/hang").c_str(), 0), 0);
    failedConn = t.GetConnectionId();
    ASSERT_EQ(t.SendRequest(&handle_, nullptr, 0), 0);
    // 10 of 1000 bytes come, then nothing: the read waits until it is aborted from
    // another thread through the handle.
    std::atomic<int> result{1};
    std::atomic<long> readerTid{0};
    std::thread reader([&] {
      readerTid = static_cast<long>(::gettid());
      char buf[100];
      unsigned n = 0;
      result = t.RecvResponse(&handle_, buf, sizeof buf, &n);
    });
    // The read has no time limit: once blocked it sleeps in the kernel.
    EXPECT_TRUE(oxa::test::threadSleeps(readerTid));
    handle_.Cancel(kCancelCode);
    reader.join();
    EXPECT_EQ(result.load(), kCancelCode);
  }
  Handle fresh;
  ASSERT_EQ(fresh.Init(), 0);
  HttpTrans t(&alloc_.record);
  ASSERT_EQ(t.Init(tmpl_, &pool, TEJ_HTTP_METHOD_GET, url("/t/keep").c_str(), 0), 0);
  EXPECT_NE(t.GetConnectionId(), failedConn);
  int status = 0;
  EXPECT_EQ(get(t, &status, &fresh).rfind("connection-", 0), 0u);
  EXPECT_EQ(status, 200);
  t.Destroy();
  pool.Destroy();
  fresh.Destroy();
}

TEST_F(Transactions, CancellingTheHandleAbortsEachBlockingStep) {
  // Cancelled while the response header is awaited.
  {
    HttpTrans t(&alloc_.record);
    ASSERT_EQ(t.Init(tmpl_, TEJ_HTTP_METHOD_GET, url("/t/silent").c_str(), 0), 0);
    std::atomic<int> result{1};
    std::atomic<long> senderTid{0};
    std::thread sender([&] {
      senderTid = static_cast<long>(::gettid());
      result = t.SendRequest(&handle_, nullptr, 0);
    });
    // The request is sent at once; the wait for the header has no time limit and sleeps
    // in the kernel.
    EXPECT_TRUE(oxa::test::threadSleeps(senderTid));
    handle_.Cancel(kCancelCode);
    sender.join();
    EXPECT_EQ(result.load(), kCancelCode);
  }
  // A handle cancelled before the step: the step is not run.
  {
    HttpTrans t(&alloc_.record);
    ASSERT_EQ(t.Init(tmpl_, TEJ_HTTP_METHOD_GET, url("/t/keep").c_str(), 0), 0);
    EXPECT_EQ(t.SendRequest(&handle_, nullptr, 0), kCancelCode);
    int status = 0;
    EXPECT_EQ(t.GetResponseStatusCode(nullptr, &status), TEJ_HTTP_ERROR_BEFORE_RESPONSE);
  }
}

TEST_F(Transactions, ReceiveTimeOutOnTheDrivenClock) {
  HttpConnectionPool pool(&alloc_.record);
  ASSERT_EQ(pool.Init(1), 0);
  HttpTrans t(&alloc_.record);
  ASSERT_EQ(t.Init(tmpl_, &pool, TEJ_HTTP_METHOD_GET, url("/t/hang").c_str(), 0), 0);
  const HttpTrans::TimeoutParam timeouts{0, 5'000'000, 0};
  ASSERT_EQ(t.SetTimeout(&timeouts), 0);
  ASSERT_EQ(t.SendRequest(&handle_, nullptr, 0), 0);
  host::clock::setManual(true);
  std::atomic<bool> done{false};
  std::atomic<int> result{1};
  std::thread reader([&] {
    result = t.SkipResponse(&handle_);  // 10 of 1000 bytes come, then nothing
    done = true;
  });
  // The reader's receive, with its time limit, is the only wait on the clock.
  const bool ended = oxa::test::driveUntil([&] { return done.load(); }, 1'000'000);
  if (!ended) handle_.Cancel(kCancelCode);  // lets the reader go before the test ends
  EXPECT_TRUE(ended);
  reader.join();
  host::clock::setManual(false);
  EXPECT_EQ(result.load(), TEJ_HTTP_ERROR_TIMEOUT);
  t.Destroy();
  pool.Destroy();
}

TEST_F(Transactions, ErrorBodiesToResultCodes) {
  QzHttpClient client(&alloc_.record);
  ASSERT_EQ(client.Init(env_->httpContext()), 0);
  struct Case {
    const char* path;
    int32_t result;
    uint64_t read;  // body bytes taken
  } cases[] = {
      {"/t/keep", 0, 0},  // a success leaves the body to the caller
      {"/t/no-content", 0, 0},
      {"/t/json-404", (int32_t)0x82000839, 40},  // the body's code 2105
      {"/t/empty-404", (int32_t)0x82F00194, 0},  // the status
      {"/t/error-4000", (int32_t)0x8200000C, 3938},  // a long body that still fits
      // Of a longer body the first 4,095 bytes are read and the rest left: the code ahead
      // of the cut is the server's, one behind it leaves the status.
      {"/t/error-10000", (int32_t)0x8200000C, 4095},
      {"/t/error-10000-code-last", (int32_t)0x82F00190, 4095},
  };
  QzOnlineId user;
  ASSERT_EQ(user.SetQzOnlineIdStr("tester"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    QzHttpTrans t(client, user);
    ASSERT_EQ(t.Init(client.GetTemplate(), TEJ_HTTP_METHOD_GET, url(c.path).c_str(), 0), 0);
    ASSERT_EQ(t.SendRequest(&handle_, nullptr, 0), 0);
    EXPECT_EQ(t.GetResultCode(&handle_), c.result);
    EXPECT_EQ(t.GetReceivedBytes(), c.read);
  }
  // Without memory for the error body nothing is read.
  {
    QzHttpTrans t(client, user);
    ASSERT_EQ(t.Init(client.GetTemplate(), TEJ_HTTP_METHOD_GET, url("/t/json-404").c_str(), 0), 0);
    ASSERT_EQ(t.SendRequest(&handle_, nullptr, 0), 0);
    alloc_.failAfter = 0;
    EXPECT_EQ(t.GetResultCode(&handle_), kExhausted);
    alloc_.failAfter = -1;
    EXPECT_EQ(t.GetReceivedBytes(), 0u);
  }
  EXPECT_EQ(client.Destroy(), 0);
}

TEST_F(Transactions, DrainStreamsAndOverTls) {
  // SkipResponse reads the whole body through its scratch buffer.
  {
    HttpTrans t(&alloc_.record);
    ASSERT_EQ(t.Init(tmpl_, TEJ_HTTP_METHOD_GET, url("/t/big").c_str(), 0), 0);
    ASSERT_EQ(t.SendRequest(&handle_, nullptr, 0), 0);
    bool known = false;
    unsigned long long length = 0;
    ASSERT_EQ(t.GetResponseContentLength(&handle_, &known, &length), 0);
    EXPECT_TRUE(known);
    EXPECT_EQ(length, 100000u);
    EXPECT_EQ(t.SkipResponse(&handle_), 0);
    EXPECT_EQ(t.GetReceivedBytes(), 100000u);
    alloc_.failAfter = 0;
    EXPECT_EQ(t.SkipResponse(&handle_), kExhausted);
    alloc_.failAfter = -1;
  }
  // Write sends the body; the stream reads the echo back; over verified TLS as well.
  for (const std::string& base : {url(""), std::string("https://") + qzhttp::kAuthHost}) {
    SCOPED_TRACE(base);
    const std::string body = "form=1&x=" + std::string(3000, 'y');
    HttpTrans t(&alloc_.record);
    ASSERT_EQ(t.Init(tmpl_, TEJ_HTTP_METHOD_POST, (base + "/t/echo").c_str(), body.size()), 0);
    ASSERT_EQ(t.SetRequestContentType("application/x-www-form-urlencoded"), 0);
    ASSERT_EQ(t.SetRequestHeader("X-Test", "1"), 0);
    ASSERT_EQ(t.AddRequestHeader("X-Test", "2"), 0);
    unsigned written = 0;
    ASSERT_EQ(t.Write(&handle_, body.data(), static_cast<unsigned>(body.size()), &written), 0);
    EXPECT_EQ(written, body.size());
    int status = 0;
    ASSERT_EQ(t.GetResponseStatusCode(&handle_, &status), 0);
    EXPECT_EQ(status, 200);
    std::string back;
    char buf[512];
    unsigned n = 0;
    while (t.Read(&handle_, buf, sizeof buf, &n) == 0 && n != 0) back.append(buf, n);
    EXPECT_EQ(back, body);
    EXPECT_EQ(t.SetRequestContentLength(1), TEJ_HTTP_ERROR_BUSY);  // after sending
  }
}

TEST_F(Transactions, TemplateCredentialsCallback) {
  struct Asked {
    int calls = 0;
    std::string realm;
  } asked;
  auto callback = [](int32_t, TejHttpAuthType, const char* realm, char* user, char* password, int32_t, uint8_t**,
                     size_t*, int32_t*, void* arg) -> int32_t {
    auto* a = static_cast<Asked*>(arg);
    ++a->calls;
    a->realm = realm != nullptr ? realm : "";
    strcpy(user, "qz-user");
    strcpy(password, "qz-pass");
    return 0;
  };
  HttpTemplate tmpl;
  ASSERT_EQ(tmpl.Init(env_->httpContext(), "oxa-qz-auth", TEJ_HTTP_VERSION_1_1, false), 0);
  ASSERT_EQ(tmpl.SetAuthInfoCallback(callback, &asked), 0);
  HttpTrans t(&alloc_.record);
  ASSERT_EQ(t.Init(tmpl, TEJ_HTTP_METHOD_GET, url("/t/auth").c_str(), 0), 0);
  int status = 0;
  EXPECT_EQ(get(t, &status), "Basic cXotdXNlcjpxei1wYXNz");  // qz-user:qz-pass
  EXPECT_EQ(status, 200);
  EXPECT_EQ(asked.calls, 1);
  EXPECT_EQ(asked.realm, "qz");
  t.Destroy();
  EXPECT_EQ(tmpl.Destroy(), 0);
  HttpTemplate none;
  EXPECT_LT(none.SetAuthInfoCallback(callback, &asked), 0);  // no template: the library refuses
}

// A fake account manager behind the library's manager calls. Its tokens: "tok-<id>" for
// most users; 255 characters for "long"; its code for "fail"; "block" waits until the
// request is aborted.
struct FakeManager {
  static constexpr int32_t kFailCode = (int32_t)0x80559b03;
  static constexpr int32_t kAbortedCode = (int32_t)0x80559b05;  // not the cancel code
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline int live = 0;        // requests created and not deleted
  static inline int fetches = 0;
  static inline int aborted = 0;     // the id of the aborted request
  static inline bool blocked = false;  // a "block" fetch is waiting
  static inline int32_t createCode = 0;

  static int32_t onlineId(int32_t, TejQzOnlineId*) { return TEJ_QZ_ERROR_NOT_INITIALIZED; }
  static int32_t create() {
    std::lock_guard<std::mutex> lock(mutex);
    if (createCode < 0) return createCode;
    return 100 + ++live;
  }
  static int32_t remove(int32_t) {
    std::lock_guard<std::mutex> lock(mutex);
    --live;
    return 0;
  }
  static int32_t abort(int32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    aborted = id;
    changed.notify_all();
    return 0;
  }
  static int32_t token(int32_t id, const TejQzOnlineId* user, TejQzAccessToken* out, TejQzIdToken* idToken) {
    std::unique_lock<std::mutex> lock(mutex);
    ++fetches;
    const std::string name(user->data, strnlen(user->data, 16));
    if (idToken == nullptr) return TEJ_QZ_LIB_ERROR_INVALID;
    if (name == "fail") return kFailCode;
    if (name == "block") {
      blocked = true;
      changed.notify_all();
      changed.wait(lock, [&] { return aborted == id; });
      return kAbortedCode;
    }
    const std::string text = name == "long" ? std::string(255, 't') : "tok-" + name;
    memset(out, 0, sizeof *out);
    memcpy(out->token, text.data(), text.size());
    return 0;
  }
  static void install() {
    static const TejQzManagerIntCalls calls = {onlineId, create, remove, abort, token};
    std::lock_guard<std::mutex> lock(mutex);
    live = fetches = aborted = 0;
    blocked = false;
    createCode = 0;
    tejQzSetManagerIntCalls(&calls);
  }
  static int liveRequests() {
    std::lock_guard<std::mutex> lock(mutex);
    return live;
  }
};

QzOnlineId onlineId(const char* name) {
  QzOnlineId id;
  EXPECT_EQ(id.SetQzOnlineIdStr(name), 0);
  return id;
}

TEST_F(Transactions, AccessTokenFromTheAccountManager) {
  QzAccessToken token;
  // Without a manager: its "not started" code.
  tejQzSetManagerIntCalls(nullptr);
  EXPECT_EQ(QzAccessToken::GetAccessToken(&handle_, onlineId("alice"), &token), TEJ_QZ_ERROR_NOT_INITIALIZED);

  FakeManager::install();
  ASSERT_EQ(QzAccessToken::GetAccessToken(&handle_, onlineId("alice"), &token), 0);
  EXPECT_STREQ(token.Get().token, "tok-alice");
  EXPECT_EQ(QzAccessToken::GetAccessToken(&handle_, onlineId("fail"), &token), FakeManager::kFailCode);
  EXPECT_EQ(FakeManager::liveRequests(), 0);  // each request deleted again
  FakeManager::createCode = TEJ_QZ_ERROR_NOT_INITIALIZED;
  EXPECT_EQ(QzAccessToken::GetAccessToken(&handle_, onlineId("alice"), &token), TEJ_QZ_ERROR_NOT_INITIALIZED);
  FakeManager::createCode = 0;

  // A cancel while the manager works aborts its request; the fetch gives the cancel code.
  Handle handle;
  ASSERT_EQ(handle.Init(), 0);
  int result = 1;
  std::thread fetch([&] { result = QzAccessToken::GetAccessToken(&handle, onlineId("block"), &token); });
  {
    std::unique_lock<std::mutex> lock(FakeManager::mutex);
    FakeManager::changed.wait(lock, [] { return FakeManager::blocked; });
  }
  handle.Cancel(kCancelCode);
  fetch.join();
  EXPECT_EQ(result, kCancelCode);
  EXPECT_EQ(FakeManager::aborted, 101);
  // A handle cancelled before the fetch: the manager is not asked, the request is deleted.
  const int fetches = FakeManager::fetches;
  EXPECT_EQ(QzAccessToken::GetAccessToken(&handle, onlineId("alice"), &token), kCancelCode);
  EXPECT_EQ(FakeManager::fetches, fetches);
  EXPECT_EQ(FakeManager::liveRequests(), 0);
  handle.Destroy();
  tejQzSetManagerIntCalls(nullptr);
}

TEST_F(Transactions, RequestAccessTokenSetsTheBearerAuthorization) {
  FakeManager::install();
  QzHttpClient client(&alloc_.record);
  ASSERT_EQ(client.Init(env_->httpContext()), 0);
  struct Case {
    const char* user;
    int32_t result;
    std::string sent;  // the Authorization value the server saw
  } cases[] = {
      {"alice", 0, "Bearer tok-alice"},
      {"long", 0, "Bearer " + std::string(255, 't')},  // 262 characters
      {"fail", FakeManager::kFailCode, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    QzHttpTrans t(client, onlineId(c.user));
    ASSERT_EQ(t.Init(client.GetTemplate(), TEJ_HTTP_METHOD_GET, url("/t/auth").c_str(), 0), 0);
    EXPECT_EQ(t.SetRequestAccessToken(&handle_), c.result);
    if (c.result != 0) continue;
    int status = 0;
    EXPECT_EQ(get(t, &status), c.sent);
    EXPECT_EQ(status, 200);
  }
  EXPECT_EQ(FakeManager::liveRequests(), 0);
  EXPECT_EQ(client.Destroy(), 0);
  tejQzSetManagerIntCalls(nullptr);
}

TEST(HttpUriHelpers, ConcatParseBuild) {
  struct Case {
    const char* base;
    const char* path;
    int32_t result;
    const char* joined;
    unsigned required;
  } cases[] = {
      {"a", "/b", 0, "a/b", 4},
      {"ab///", "/c", 0, "ab/c", 5},
      {"https://h/", "/p?q", 0, "https://h/p?q", 14},
      {"a/", "/b", TEJ_QZ_LIB_ERROR_INVALID, "", 0},
      {"///", "/b", TEJ_QZ_LIB_ERROR_INVALID, "", 0},
      {"ab", "b", TEJ_QZ_LIB_ERROR_INVALID, "", 0},
      {"", "/b", TEJ_QZ_LIB_ERROR_INVALID, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    char out[64] = {};
    unsigned required = 0;
    EXPECT_EQ(HttpUri::Concat(c.base, c.path, out, sizeof out, &required), c.result);
    EXPECT_STREQ(out, c.joined);
    EXPECT_EQ(required, c.required);
    unsigned measured = 0;
    EXPECT_EQ(HttpUri::Concat(c.base, c.path, nullptr, 0, &measured), c.result);
    EXPECT_EQ(measured, c.required);
  }
  unsigned required = 99;
  char small[3];
  EXPECT_EQ(HttpUri::Concat("a", "/b", small, sizeof small, &required), TEJ_QZ_LIB_ERROR_BUFFER_SHORT);
  EXPECT_EQ(required, 99u);

  CountingAllocatorEx alloc(kExhausted);
  {
    HttpUri uri(&alloc.record);
    ASSERT_EQ(HttpUri::Parse(&uri, "https://user:pw@host.test:8443/a/b?q=1#f"), 0);
    EXPECT_STREQ(uri.m_scheme, "https");
    EXPECT_STREQ(uri.m_username, "user");
    EXPECT_STREQ(uri.m_hostname, "host.test");
    EXPECT_STREQ(uri.m_path, "/a/b");
    EXPECT_EQ(uri.m_port, 8443);
    char text[128];
    unsigned need = 0;
    ASSERT_EQ(HttpUri::Build(&uri, text, sizeof text, &need,
                             TEJ_HTTP_URI_BUILD_WITH_SCHEME | TEJ_HTTP_URI_BUILD_WITH_HOSTNAME |
                                 TEJ_HTTP_URI_BUILD_WITH_PORT | TEJ_HTTP_URI_BUILD_WITH_PATH),
              0);
    EXPECT_STREQ(text, "https://host.test:8443/a/b");
    // A text the library refuses leaves no storage behind; a refused allocation gives
    // the allocator's code.
    EXPECT_EQ(HttpUri::Parse(&uri, "http://h:99999/"), TEJ_HTTP_ERROR_URI);
    EXPECT_EQ(alloc.live.load(), 0);
    alloc.failAfter = 0;
    EXPECT_EQ(HttpUri::Parse(&uri, "http://h/"), kExhausted);
    alloc.failAfter = -1;
  }
  EXPECT_EQ(alloc.live.load(), 0);
}

TEST(QzHttpTransAuthorization, BearerValueFitsOrIsRefused) {
  TejQzAccessToken record{};
  memset(record.token, 't', 255);
  const QzAccessToken token(record);
  char value[QzHttpTrans::kAuthorizationSize];
  EXPECT_EQ(QzHttpTrans::BuildAuthorizationHeader(token, value, sizeof value), 0);
  EXPECT_EQ(strlen(value), 262u);
  EXPECT_EQ(std::string(value, 7), "Bearer ");
  char small[262];
  EXPECT_EQ(QzHttpTrans::BuildAuthorizationHeader(token, small, sizeof small), TEJ_QZ_LIB_ERROR_BUFFER_SHORT);
  QzAccessToken empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(token.IsEmpty());
  QzAccessToken copy(token);
  copy.Clear();
  EXPECT_TRUE(copy.IsEmpty());
}

}  // namespace
