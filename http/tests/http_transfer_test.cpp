// Transactions against real peers on loopback: nginx for what a web server sends, the
// scripted Python peer for what it never sends.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "internal.h"
#include "net/net.h"
#include "peers.h"
#include "test_context.h"
#include "testing/holder.h"
#include "testing/wait.h"

namespace {

using namespace oxa::http;
using oxa::test::Nginx;
using oxa::test::ScriptedPeer;

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string text(size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size()) + " of compressible text\n";
  s.resize(n);
  return s;
}

std::string gzipped(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Result {
  int32_t send = 0;
  int32_t status = 0;
  std::string body;
  int32_t read = 0;  // the last read's result: 0 at a complete end, else the failure
};

class HttpPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new host::TempRoot(false);
    root_->writeFile("/etc/hosts", "# test names\n127.0.0.1 http-test.local other.local\n");
    ASSERT_EQ(tejNetInit(), 0);
    pool_ = tejNetPoolCreate("HttpTestPool", 256 * 1024, 0);
    nginx_ = new Nginx();
    peer_ = new ScriptedPeer();
    if (nginx_->ok()) {
      nginx_->writeFile("small.txt", "hello from nginx\n");
      nginx_->writeFile("big.bin", pattern(1 << 20, 7));
      nginx_->writeFile("text.txt", text(200000));
      ::mkdir((nginx_->root() + "/gunzip").c_str(), 0755);
      ::mkdir((nginx_->root() + "/slow").c_str(), 0755);
      nginx_->writeFile("gunzip/text.txt.gz", gzipped(text(100000)));
      nginx_->writeFile("slow/big.bin", pattern(1 << 20, 9));
    }
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete nginx_;
    tejNetPoolDestroy(pool_);
    delete root_;
  }
  void SetUp() override {
    if (!nginx_->ok()) GTEST_SKIP() << "nginx not available";
    ASSERT_TRUE(peer_->ok());
    ASSERT_NO_FATAL_FAILURE(oxa::test::openContext(pool_, 8 << 20, &ctx_, &tmpl_));
  }
  void TearDown() override {
    oxa::test::endContext(ctx_);
  }

  int32_t connect(uint16_t port, bool keepAlive = true, const char* host = "127.0.0.1") {
    const std::string url = "http://" + std::string(host) + ":" + std::to_string(port) + "/";
    const int32_t c = tejHttpCreateConnectionWithURL(tmpl_, url.c_str(), keepAlive ? 1 : 0);
    EXPECT_GT(c, 0);
    return c;
  }

  // One read on another thread while the clock is driven, a second at a time once the
  // reader waits on its receive time-out (a read that returns at once is not waited for).
  static int32_t readOnTheDrivenClock(int32_t req, char* buf, size_t size) {
    host::clock::setManual(true);
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{1};
    std::thread reader([&] {
      result = tejHttpReadData(req, buf, size);
      done = true;
    });
    EXPECT_TRUE(oxa::test::driveUntil([&] { return done.load(); }, 1'000'000));
    reader.join();
    host::clock::setManual(false);
    return result.load();
  }

  static Result readAll(int32_t req, size_t bufSize) {
    Result res;
    std::string buf(bufSize, '\0');
    for (;;) {
      const int32_t n = tejHttpReadData(req, buf.data(), bufSize);
      if (n <= 0) {
        res.read = n;
        break;
      }
      res.body.append(buf.data(), static_cast<size_t>(n));
    }
    return res;
  }

  template <typename Setup>
  Result fetch(int32_t conn, int32_t method, const std::string& path, const std::string& body, size_t bufSize,
               Setup setup) {
    const int32_t req = tejHttpCreateRequest(conn, method, path.c_str(), body.size());
    EXPECT_GT(req, 0);
    setup(req);
    Result res;
    res.send = tejHttpSendRequest(req, body.empty() ? nullptr : body.data(), body.size());
    if (res.send == 0) {
      tejHttpGetStatusCode(req, &res.status);
      const Result r = readAll(req, bufSize);
      res.body = r.body;
      res.read = r.read;
    }
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    return res;
  }
  Result fetch(int32_t conn, int32_t method, const std::string& path, const std::string& body = "",
               size_t bufSize = 65536) {
    return fetch(conn, method, path, body, bufSize, [](int32_t) {});
  }

  static host::TempRoot* root_;
  static int32_t pool_;
  static Nginx* nginx_;
  static ScriptedPeer* peer_;
  int32_t ctx_ = 0;
  int32_t tmpl_ = 0;
};

host::TempRoot* HttpPeers::root_ = nullptr;
int32_t HttpPeers::pool_ = -1;
Nginx* HttpPeers::nginx_ = nullptr;
ScriptedPeer* HttpPeers::peer_ = nullptr;

TEST_F(HttpPeers, NginxGetHeadAndContentLength) {
  const int32_t c = connect(nginx_->port());
  Result r = fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt");
  EXPECT_EQ(r.send, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello from nginx\n");
  EXPECT_EQ(r.read, 0);
  r = fetch(c, TEJ_HTTP_METHOD_GET, "/big.bin", "", 10000);
  EXPECT_EQ(r.read, 0);
  EXPECT_TRUE(r.body == pattern(1 << 20, 7)) << r.body.size();
  r = fetch(c, TEJ_HTTP_METHOD_GET, "/missing");
  EXPECT_EQ(r.status, 404);

  const int32_t head = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_HEAD, "/big.bin", 0);
  ASSERT_EQ(tejHttpSendRequest(head, nullptr, 0), 0);
  int32_t kind = -1;
  uint64_t len = 0;
  ASSERT_EQ(tejHttpGetResponseContentLength(head, &kind, &len), 0);
  EXPECT_EQ(kind, TEJ_HTTP_CONTENTLEN_EXIST);
  EXPECT_EQ(len, 1u << 20);
  char b[8];
  EXPECT_EQ(tejHttpReadData(head, b, sizeof b), TEJ_HTTP_ERROR_HEAD_BODY);
  char* all = nullptr;
  size_t allSize = 0;
  ASSERT_EQ(tejHttpGetAllResponseHeaders(head, &all, &allSize), 0);
  EXPECT_EQ(std::string(all).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(allSize, std::strlen(all) + 1);
  EXPECT_EQ(tejHttpSendRequest(head, nullptr, 0), TEJ_HTTP_ERROR_FINISHED);
  EXPECT_EQ(tejHttpDeleteRequest(head), 0);
}

TEST_F(HttpPeers, NginxGzipAndChunkedBodies) {
  const int32_t c = connect(nginx_->port());
  auto gzipOn = [](int32_t req) { ASSERT_EQ(tejHttpSetAcceptEncodingGZIPEnabled(req, 1), 0); };
  Result r = fetch(c, TEJ_HTTP_METHOD_GET, "/text.txt", "", 65536, gzipOn);
  EXPECT_EQ(r.read, 0);
  EXPECT_TRUE(r.body == text(200000)) << r.body.size();
  // One byte per read until the stream ends.
  r = fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt", "", 1, gzipOn);
  EXPECT_EQ(r.read, 0);
  EXPECT_EQ(r.body, "hello from nginx\n");
  // Decompressed by nginx on the way: a chunked plain body.
  const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/gunzip/text.txt", 0);
  ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
  // In use while its body waits to be read.
  Connection* busy = _tejHttpGetConn(c);
  EXPECT_TRUE(_tejHttpIsConnectionActive(busy));
  _tejHttpDecrementConnRefOnCtx(busy);
  int32_t kind = -1;
  uint64_t len = 1;
  ASSERT_EQ(tejHttpGetResponseContentLength(req, &kind, &len), 0);
  EXPECT_EQ(kind, TEJ_HTTP_CONTENTLEN_CHUNKENC);
  r = readAll(req, 777);
  EXPECT_EQ(r.read, 0);
  EXPECT_TRUE(r.body == text(100000)) << r.body.size();
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  // The connection was kept for all of them.
  Connection* conn = _tejHttpGetConn(c);
  EXPECT_EQ(conn->state, kConnIdle);
  EXPECT_FALSE(_tejHttpIsConnectionActive(conn));
  _tejHttpDecrementConnRefOnCtx(conn);
}

TEST_F(HttpPeers, NginxUploads) {
  const int32_t c = connect(nginx_->port());
  // POST in two parts: the first call stops in the body stage.
  const int32_t post = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_POST, "/post", 10);
  EXPECT_EQ(tejHttpSendRequest(post, nullptr, 0), TEJ_HTTP_ERROR_INVALID);  // no data: stage stays open
  EXPECT_EQ(tejHttpSendRequest(post, "abcd", 4), 0);
  int32_t status = 0;
  EXPECT_EQ(tejHttpGetStatusCode(post, &status), TEJ_HTTP_ERROR_BEFORE_RESPONSE);
  EXPECT_EQ(tejHttpSendRequest(post, "efghijklmnop", 12), 0);  // clipped to the 6 bytes left
  ASSERT_EQ(tejHttpGetStatusCode(post, &status), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(readAll(post, 100).body, "posted\n");
  EXPECT_EQ(tejHttpDeleteRequest(post), 0);
  // PUT by content length, then read back.
  const std::string data = pattern(300000, 3);
  Result r = fetch(c, TEJ_HTTP_METHOD_PUT, "/dav/up.bin", data);
  EXPECT_EQ(r.send, 0);
  EXPECT_EQ(r.status, 201);
  r = fetch(c, TEJ_HTTP_METHOD_GET, "/dav/up.bin");
  EXPECT_TRUE(r.body == data);
  // Chunked PUT: one chunk per call, the empty call ends the body.
  const int32_t put = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_PUT, "/dav/chunked.bin", 0);
  ASSERT_EQ(tejHttpSetChunkedTransferEnabled(put, 1), 0);
  EXPECT_EQ(tejHttpSendRequest(put, data.data(), 1000), 0);
  EXPECT_EQ(tejHttpSendRequest(put, data.data() + 1000, 99000), 0);
  EXPECT_EQ(tejHttpSendRequest(put, nullptr, 0), 0);
  ASSERT_EQ(tejHttpGetStatusCode(put, &status), 0);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(tejHttpDeleteRequest(put), 0);
  r = fetch(c, TEJ_HTTP_METHOD_GET, "/dav/chunked.bin");
  EXPECT_TRUE(r.body == data.substr(0, 100000)) << r.body.size();
  // The scripted peer echoes what a POST and a method given by name carried.
  const int32_t e = connect(peer_->port());
  r = fetch(e, TEJ_HTTP_METHOD_POST, "/echo", data);
  EXPECT_TRUE(r.body == data);
  const int32_t patch = tejHttpCreateRequest2(e, "PATCH", "/echo", 5);
  ASSERT_EQ(tejHttpSendRequest(patch, "12345", 5), 0);
  char* all = nullptr;
  size_t n = 0;
  ASSERT_EQ(tejHttpGetAllResponseHeaders(patch, &all, &n), 0);
  EXPECT_NE(std::string(all).find("X-Method: PATCH"), std::string::npos);
  EXPECT_EQ(readAll(patch, 64).body, "12345");
  EXPECT_EQ(tejHttpDeleteRequest(patch), 0);
}

TEST_F(HttpPeers, KeepAliveReuseAndStaleConnections) {
  const int32_t c = connect(nginx_->port());
  Connection* conn = _tejHttpGetConn(c);
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt").read, 0);
  const int32_t sock = conn->sock;
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt").body, "hello from nginx\n");
  EXPECT_EQ(conn->reused, 1);
  EXPECT_EQ(conn->sock, sock);
  // nginx closes idle connections after a second: the next request opens a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt").body, "hello from nginx\n");
  EXPECT_EQ(conn->reused, 0);
  _tejHttpDecrementConnRefOnCtx(conn);
  // One request per connection: the server's "Connection: close" is honoured.
  const int32_t one = connect(nginx_->onePerConnectionPort());
  Connection* oc = _tejHttpGetConn(one);
  EXPECT_EQ(fetch(one, TEJ_HTTP_METHOD_GET, "/small.txt").read, 0);
  EXPECT_EQ(oc->state, kConnNone);
  EXPECT_EQ(fetch(one, TEJ_HTTP_METHOD_GET, "/small.txt").body, "hello from nginx\n");
  _tejHttpDecrementConnRefOnCtx(oc);
}

// The server's Connection field closes the connection when its value is "close", in any
// case, read over the value's own length: a leading piece of it (an empty value too) closes
// it as well; a longer value or another word keeps it.
TEST_F(HttpPeers, ConnectionFieldClosesOverItsOwnLength) {
  const struct Row {
    const char* value;
    bool closes;
  } rows[] = {{"close", true}, {"CLOSE", true}, {"Clo", true}, {"", true},
              {"keep-alive", false}, {"closed", false}, {"close%2C%20x", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const int32_t c = connect(peer_->port());
    Connection* conn = _tejHttpGetConn(c);
    EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, std::string("/conn/") + row.value).body, "ok");
    EXPECT_EQ(conn->closeFlag, row.closes ? 1 : 0);
    _tejHttpDecrementConnRefOnCtx(conn);
    EXPECT_EQ(tejHttpDeleteConnection(c), 0);
  }
}

// A kept-alive connection that the server drops when the next request arrives: an
// idempotent request is sent again on a new connection, a POST is not.
TEST_F(HttpPeers, StaleResendOnlyForIdempotentRequests) {
  const int32_t c = connect(peer_->port());
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/dropka").body, "ka");
  Result r = fetch(c, TEJ_HTTP_METHOD_GET, "/dropka");
  EXPECT_EQ(r.send, 0);
  EXPECT_EQ(r.body, "ka");
  r = fetch(c, TEJ_HTTP_METHOD_POST, "/dropka", "x");
  EXPECT_EQ(r.send, TEJ_HTTP_ERROR_BAD_RESPONSE);
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_POST, "/dropka", "x").body, "ka");  // fresh connection
  // A body sent over several calls is never repeated either.
  const int32_t put = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_PUT, "/dropka", 2);
  EXPECT_EQ(tejHttpSendRequest(put, "a", 1), 0);
  EXPECT_EQ(tejHttpSendRequest(put, "b", 1), TEJ_HTTP_ERROR_BAD_RESPONSE);
  EXPECT_EQ(tejHttpDeleteRequest(put), 0);
}

TEST_F(HttpPeers, ScriptedPeerTable) {
  std::string pat;
  for (int i = 0; i < 40; ++i) {
    for (int b = 0; b < 256; ++b) pat.push_back(static_cast<char>(b));
  }
  const struct Row {
    const char* path;
    bool http09;
    bool gzip;
    int32_t send;
    int32_t read;
    std::string body;
  } rows[] = {
      {"/premature", false, false, 0, TEJ_HTTP_ERROR_BAD_RESPONSE, pat.substr(0, 50)},
      {"/truncgzip", false, true, 0, TEJ_HTTP_ERROR_BAD_RESPONSE, ""},
      {"/truncdeflate-len", false, true, 0, TEJ_HTTP_ERROR_BAD_RESPONSE, ""},
      {"/deflate", false, true, 0, 0, pat},
      {"/chunk-neg", false, false, 0, TEJ_HTTP_ERROR_BAD_RESPONSE, ""},
      {"/chunk-plus", false, false, 0, TEJ_HTTP_ERROR_BAD_RESPONSE, ""},
      {"/chunk-ext", false, false, 0, 0, pat.substr(0, 26)},
      {"/chunk-11", false, false, 0, TEJ_HTTP_ERROR_BAD_RESPONSE, ""},
      {"/chunk-big", false, false, 0, TEJ_HTTP_ERROR_BAD_RESPONSE, ""},
      {"/chunk-nolast", false, false, 0, TEJ_HTTP_ERROR_BAD_RESPONSE, "hello"},
      {"/badlen", false, false, TEJ_HTTP_ERROR_BAD_RESPONSE, 0, ""},
      {"/neglen", false, false, TEJ_HTTP_ERROR_BAD_RESPONSE, 0, ""},
      {"/hugelen", false, false, TEJ_HTTP_ERROR_BAD_RESPONSE, 0, ""},
      {"/http09", true, false, 0, 0, "hello, old world"},
      {"/http09", false, false, TEJ_HTTP_ERROR_BAD_RESPONSE, 0, ""},
      {"/barelf", false, false, 0, 0, "hello"},
      {"/oversize", false, false, TEJ_HTTP_ERROR_HEADER_TOO_LARGE, 0, ""},
      {"/interim", false, false, 0, 0, "ok"},
      {"/toclose", false, false, 0, 0, pat},
      {"/nocontent", false, false, 0, 0, ""},
      // Framing a response could be read two ways with is refused.
      {"/dup-len", false, false, TEJ_HTTP_ERROR_BAD_RESPONSE, 0, ""},
      {"/same-len", false, false, 0, 0, "hello"},
      {"/status-long", false, false, TEJ_HTTP_ERROR_PARSE, 0, ""},
      {"/status-low", false, false, TEJ_HTTP_ERROR_PARSE, 0, ""},
      {"/continue-flood", false, false, TEJ_HTTP_ERROR_BAD_RESPONSE, 0, ""},
      // Chunked as the last transfer coding, gzip under it; other codings refused; a
      // transfer coding outranks Content-Length.
      {"/te-gzip-chunked", false, false, 0, 0, pat},
      {"/te-unknown", false, false, TEJ_HTTP_ERROR_BAD_RESPONSE, 0, ""},
      {"/te-identity", false, false, 0, 0, pat},
  };
  const int32_t c = connect(peer_->port());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Result r = fetch(c, TEJ_HTTP_METHOD_GET, row.path, "", 4096, [&](int32_t req) {
      if (row.http09) tejHttpSetHttp09Enabled(req, 1);
      if (row.gzip) tejHttpSetAcceptEncodingGZIPEnabled(req, 1);
    });
    EXPECT_EQ(r.send, row.send);
    if (r.send != 0) continue;
    EXPECT_EQ(r.read, row.read);
    if (row.read == 0 || !row.body.empty()) {
      EXPECT_TRUE(r.body == row.body) << r.body.size();
    }
  }
}

// The caller's limit on the decoded body: a gzip bomb is decoded no further than one
// byte past it, a body at the limit is whole, a Content-Length above it is refused
// before any byte is read.
TEST_F(HttpPeers, ResponseBodyLimit) {
  const struct Row {
    const char* path;
    uint64_t max;
    int32_t read;
    size_t size;  // bytes handed out
  } rows[] = {
      {"/gzbomb", 1 << 20, TEJ_HTTP_ERROR_BODY_TOO_LARGE, 0},
      {"/gzbomb-chunked", 1 << 20, TEJ_HTTP_ERROR_BODY_TOO_LARGE, 0},
      {"/gzbomb", 16 << 20, 0, 16 << 20},
      {"/deflate", 10240, 0, 10240},
      {"/deflate", 10239, TEJ_HTTP_ERROR_BODY_TOO_LARGE, 0},
      {"/toclose", 10240, 0, 10240},
      {"/toclose", 10239, TEJ_HTTP_ERROR_BODY_TOO_LARGE, 0},
      {"/same-len", 4, TEJ_HTTP_ERROR_BODY_TOO_LARGE, 0},
      {"/same-len", 5, 0, 5},
  };
  const int32_t c = connect(peer_->port());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + std::to_string(row.max));
    const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, row.path, 0);
    ASSERT_GT(req, 0);
    ASSERT_EQ(tejHttpSetResponseBodyMaxSize(req, row.max), 0);
    ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
    const Result r = readAll(req, 65536);
    EXPECT_EQ(r.read, row.read);
    EXPECT_LE(r.body.size(), row.max);
    if (row.read == 0) {
      EXPECT_EQ(r.body.size(), row.size);
    } else {
      char b[4];
      EXPECT_EQ(tejHttpReadData(req, b, sizeof b), row.read);  // the request stays failed
    }
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  }
}

// A server that sends one byte at a time never lets a receive time-out run out; the
// overall time of the request cuts it, in the header and in the body, for blocking
// requests (the socket's waits end at it) and non-blocking ones (each call checks it).
TEST_F(HttpPeers, OverallTimeOutCutsASlowSender) {
  TejHttpEpollHandle eh = nullptr;
  ASSERT_EQ(tejHttpCreateEpoll(ctx_, &eh), 0);
  const int32_t c = connect(peer_->port());
  ASSERT_EQ(tejHttpSetTotalTimeOut(c, 300'000), 0);  // requests of the connection inherit it
  for (const bool nonBlocking : {false, true}) {
    for (const std::string path : {"/drip-head", "/drip-body"}) {
      SCOPED_TRACE(path + (nonBlocking ? " non-blocking" : " blocking"));
      const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, path.c_str(), 0);
      ASSERT_GT(req, 0);
      if (nonBlocking) {
        ASSERT_EQ(tejHttpSetNonblock(req, 1), 0);
        ASSERT_EQ(tejHttpSetEpoll(req, eh, nullptr), 0);
      }
      // Each call that would block waits for the next event: a byte comes every 20 ms.
      auto call = [&](auto step) {
        int32_t rc = 0;
        for (int waits = 0; (rc = step()) == TEJ_HTTP_ERROR_WOULD_BLOCK && waits < 2000; ++waits) {
          TejHttpWaitEvent ev[4];
          EXPECT_GE(tejHttpWaitRequest(eh, ev, 4, 1'000'000), 0);
        }
        return rc;
      };
      const int32_t sent = call([&] { return tejHttpSendRequest(req, nullptr, 0); });
      if (path == "/drip-head") {
        EXPECT_EQ(sent, TEJ_HTTP_ERROR_TIMEOUT);
      } else {
        ASSERT_EQ(sent, 0);
        std::string buf(4096, '\0');
        size_t total = 0;
        int32_t n = 0;
        while ((n = call([&] { return tejHttpReadData(req, buf.data(), buf.size()); })) > 0) total += n;
        EXPECT_EQ(n, TEJ_HTTP_ERROR_TIMEOUT);
        EXPECT_LT(total, 1000000u);
      }
      int32_t last = 0;
      EXPECT_EQ(tejHttpGetLastErrno(req, &last), 0);
      EXPECT_EQ(last, TEJ_HTTP_ERROR_TIMEOUT);
      EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    }
  }
  // The connection serves the next request within its time.
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/same-len").body, "hello");
  EXPECT_EQ(tejHttpDestroyEpoll(ctx_, eh), 0);
}

// The low-speed floor, 1,024 bytes a second over 120 s, against a peer the test paces on
// the driven clock in steps of 20 s. A trickle of 10 bytes a step is cut, as a stall is,
// once its receives have waited the 120 s (the sixth step), not before; a peer that keeps
// to the floor is never cut and its body arrives whole; a caller that holds off between
// its reads for 200 s while the clock runs on is not taken for a slow peer (only the time
// the receives wait counts).
TEST_F(HttpPeers, LowSpeedFloorCutsATrickleOnly) {
  using oxa::test::PacedStep;
  const PacedStep trickle{20'000'000, 10};
  const PacedStep atFloor{20'000'000, 20 * 1024};
  struct Row {
    const char* name;
    std::vector<PacedStep> steps;
    size_t length;      // the body's announced length
    size_t read;        // steps whose bytes arrive
    int32_t failure;    // how the read after them ends (0: not cut)
  };
  const Row rows[] = {
      {"trickle", std::vector<PacedStep>(8, trickle), 1000, 5, TEJ_HTTP_ERROR_TIMEOUT},
      {"at the floor", std::vector<PacedStep>(8, atFloor), 8 * atFloor.bytes, 8, 0},
      {"pause", {trickle, {200'000'000, 10, true}, trickle}, 30, 3, 0},
  };
  oxa::test::HandPeer peer;
  ASSERT_TRUE(peer.ok());
  const oxa::test::ManualClock manual;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int32_t c = connect(peer.port(), false);
    const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/paced", 0);
    ASSERT_GT(req, 0);
    ASSERT_EQ(tejHttpSetLowSpeedLimit(req, 1024, 120'000'000), 0);
    std::atomic<int32_t> sent{1};
    std::thread sender([&] { sent = tejHttpSendRequest(req, nullptr, 0); });
    EXPECT_NE(peer.accept().find("GET /paced HTTP/1.1\r\n"), std::string::npos);
    EXPECT_TRUE(peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(row.length) + "\r\n\r\n"));
    sender.join();
    ASSERT_EQ(sent.load(), 0);
    std::string buf(row.length, '\0');
    const oxa::test::PacedOutcome out = oxa::test::paceTransfer(peer, row.steps, [&](size_t size) {
      return static_cast<int64_t>(tejHttpReadData(req, buf.data(), size));
    });
    EXPECT_EQ(out.stepsRead, row.read);
    EXPECT_EQ(out.failure, row.failure);
    int32_t last = 0;
    EXPECT_EQ(tejHttpGetLastErrno(req, &last), 0);
    if (row.failure != 0) {
      EXPECT_EQ(last, row.failure);
    } else {
      EXPECT_EQ(tejHttpReadData(req, buf.data(), buf.size()), 0);  // the whole body came
    }
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    EXPECT_EQ(tejHttpDeleteConnection(c), 0);
  }
}

TEST_F(HttpPeers, AbortUnblocksAReadOnAnotherThread) {
  const int32_t c = connect(nginx_->port());
  const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/slow/big.bin", 0);
  ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
  std::atomic<int32_t> result{1};
  std::atomic<long> readerTid{0};
  std::thread reader([&] {
    readerTid = static_cast<long>(::gettid());
    std::string buf(1 << 20, '\0');
    int32_t n = 0;
    do {
      n = tejHttpReadData(req, buf.data(), buf.size());
    } while (n > 0);
    result = n;
  });
  // The abort comes once the reader waits for the slow body.
  EXPECT_TRUE(oxa::test::threadSleeps(readerTid));
  EXPECT_EQ(tejHttpAbortRequest(req), 0);
  EXPECT_EQ(tejHttpAbortRequest(req), 0);  // a second abort does nothing
  reader.join();
  EXPECT_EQ(result.load(), TEJ_HTTP_ERROR_ABORTED);
  char b[4];
  EXPECT_EQ(tejHttpReadData(req, b, sizeof b), TEJ_HTTP_ERROR_ABORTED);
  int32_t last = 0;
  EXPECT_EQ(tejHttpGetLastErrno(req, &last), 0);
  EXPECT_EQ(last, TEJ_HTTP_ERROR_ABORTED);
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  // The connection serves the next request.
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt").body, "hello from nginx\n");
}

TEST_F(HttpPeers, ReceiveTimeOutOnTheDrivenClock) {
  const int32_t c = connect(peer_->port());
  const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/hang", 0);
  ASSERT_EQ(tejHttpSetRecvTimeOut(req, 5'000'000), 0);
  ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
  char buf[10];
  // 5 of 10 bytes come, then nothing: the bytes that came before the time-out are handed
  // out; the next read reports it.
  ASSERT_EQ(readOnTheDrivenClock(req, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "12345");
  EXPECT_EQ(tejHttpReadData(req, buf, sizeof buf), TEJ_HTTP_ERROR_TIMEOUT);
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
}

// A blocking read that asks for exactly the bytes of a chunk returns them as soon as they
// are in, though the chunk's line end is not: a server that sends it only with its next
// chunk (or with the last one) does not hold the read until the receive time-out. The
// rest of the body comes with the next read, which ends it.
TEST_F(HttpPeers, AReadOfAWholeChunkReturnsBeforeItsLineEndArrives) {
  oxa::test::HandPeer peer;
  ASSERT_TRUE(peer.ok());
  const int32_t c = connect(peer.port());
  const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/stream", 0);
  ASSERT_GT(req, 0);
  ASSERT_EQ(tejHttpSetRecvTimeOut(req, 5'000'000), 0);
  std::atomic<int32_t> sent{1};
  std::thread sender([&] { sent = tejHttpSendRequest(req, nullptr, 0); });
  EXPECT_NE(peer.accept().find("GET /stream HTTP/1.1\r\n"), std::string::npos);
  EXPECT_TRUE(peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello"));
  sender.join();
  ASSERT_EQ(sent.load(), 0);
  char buf[16];
  // Should the read wait on, the clock runs on to its receive time-out.
  ASSERT_EQ(readOnTheDrivenClock(req, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_TRUE(peer.send("\r\n0\r\n\r\n"));
  EXPECT_EQ(tejHttpReadData(req, buf, sizeof buf), 0);
  int32_t last = 0;
  EXPECT_EQ(tejHttpGetLastErrno(req, &last), 0);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  EXPECT_EQ(tejHttpDeleteConnection(c), 0);
}

// Two requests on one blocking connection: the second waits for the lease at most its
// connect time-out, measured on the driven clock.
TEST_F(HttpPeers, SecondRequestWaitsForTheLeaseUntilItsTimeOut) {
  const int32_t c = connect(nginx_->port());
  const int32_t first = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/big.bin", 0);
  ASSERT_EQ(tejHttpSendRequest(first, nullptr, 0), 0);  // holds the lease: its body is unread
  const int32_t second = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/small.txt", 0);
  ASSERT_EQ(tejHttpSetConnectTimeOut(second, 3'000'000), 0);
  host::clock::setManual(true);
  std::atomic<bool> done{false};
  std::atomic<int32_t> result{1};
  std::thread sender([&] {
    result = tejHttpSendRequest(second, nullptr, 0);
    done = true;
  });
  // Half a second at a time, each once the sender waits for the lease.
  EXPECT_TRUE(oxa::test::driveUntil([&] { return done.load(); }, 500'000));
  sender.join();
  host::clock::setManual(false);
  EXPECT_EQ(result.load(), TEJ_HTTP_ERROR_BUSY);
  EXPECT_EQ(tejHttpDeleteRequest(second), 0);
  // Once the first finishes, the connection serves the next request.
  EXPECT_EQ(readAll(first, 1 << 20).body.size(), 1u << 20);
  EXPECT_EQ(tejHttpDeleteRequest(first), 0);
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt").body, "hello from nginx\n");
}

// Non-blocking requests driven through an epoll handle, with a name from the host map.
TEST_F(HttpPeers, NonBlockingThroughEpoll) {
  TejHttpEpollHandle eh = nullptr;
  ASSERT_EQ(tejHttpCreateEpoll(ctx_, &eh), 0);
  const int32_t c = connect(nginx_->port(), true, "http-test.local");
  for (int round = 0; round < 2; ++round) {
    const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/big.bin", 0);
    ASSERT_EQ(tejHttpSetNonblock(req, 1), 0);
    ASSERT_EQ(tejHttpSetEpoll(req, eh, reinterpret_cast<void*>(static_cast<uintptr_t>(0x55))), 0);
    int32_t rc = 0;
    int waits = 0;
    bool sawWouldBlock = false;
    TejHttpWaitEvent ev[4];
    while ((rc = tejHttpSendRequest(req, nullptr, 0)) == TEJ_HTTP_ERROR_WOULD_BLOCK) {
      sawWouldBlock = true;
      const int32_t n = tejHttpWaitRequest(eh, ev, 4, 5'000'000);
      ASSERT_GE(n, 0);
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(ev[i].id, req);
        EXPECT_EQ(ev[i].userData, 0x55u);
      }
      ASSERT_LT(++waits, 1000);
    }
    ASSERT_EQ(rc, 0);
    if (round == 0) {
      EXPECT_TRUE(sawWouldBlock);  // resolving and connecting wait for their events
    }
    std::string body;
    std::string buf(65536, '\0');
    for (;;) {
      const int32_t n = tejHttpReadData(req, buf.data(), buf.size());
      if (n == TEJ_HTTP_ERROR_WOULD_BLOCK) {
        ASSERT_GE(tejHttpWaitRequest(eh, ev, 4, 5'000'000), 0);
        continue;
      }
      ASSERT_GE(n, 0);
      if (n == 0) break;
      body.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_TRUE(body == pattern(1 << 20, 7)) << body.size();
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  }
  // An aborted handle fails every later wait at once.
  EXPECT_EQ(tejHttpAbortWaitRequest(eh), 0);
  EXPECT_EQ(tejHttpAbortWaitRequest(eh), 0);
  TejHttpWaitEvent ev[1];
  EXPECT_EQ(tejHttpWaitRequest(eh, ev, 1, -1), TEJ_HTTP_ERROR_ABORTED);
  EXPECT_EQ(tejHttpDestroyEpoll(ctx_, eh), 0);
}

// The system proxy comes from the connection controller's items 19 to 21 (a fake here).
uint16_t gProxyPort = 0;
int32_t fakeNetCtl(int32_t code, void* out) {
  switch (code) {
    case 19: *static_cast<int32_t*>(out) = 1; return 0;
    case 20: std::snprintf(static_cast<char*>(out), 256, "http://127.0.0.1:%u/", gProxyPort); return 0;
    case 21: *static_cast<uint16_t*>(out) = gProxyPort; return 0;
    default: return TEJ_HTTP_NETCTL_NOT_INITIALIZED;
  }
}

TEST_F(HttpPeers, SystemProxyFromTheConnectionController) {
  gProxyPort = peer_->port();
  tejHttpSetNetCtlInfoSource(fakeNetCtl);
  const int32_t t = tejHttpCreateTemplate(ctx_, nullptr, 2, 1);
  const int32_t c = tejHttpCreateConnectionWithURL(t, "http://name.never.resolved:8080/", 1);
  const Result r = fetch(c, TEJ_HTTP_METHOD_GET, "/via/proxy?q=1");
  tejHttpSetNetCtlInfoSource(nullptr);
  EXPECT_EQ(r.send, 0);
  EXPECT_EQ(r.body, "http://name.never.resolved:8080/via/proxy?q=1|Keep-Alive");
}

TEST_F(HttpPeers, DeletingARequestWithAnUnreadBodyClosesItsConnection) {
  const int32_t c = connect(nginx_->port());
  const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/big.bin", 0);
  ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
  Connection* conn = _tejHttpGetConn(c);
  EXPECT_GE(conn->sock, 0);
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  EXPECT_EQ(conn->state, kConnNone);
  EXPECT_EQ(conn->sock, -1);
  _tejHttpDecrementConnRefOnCtx(conn);
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt").body, "hello from nginx\n");
  // Names resolve through the host map; an unknown name fails.
  const int32_t bad = tejHttpCreateConnection(tmpl_, "no-such-name.invalid", "http", nginx_->port(), 1);
  tejHttpSetResolveTimeOut(bad, 1'000'000);
  tejHttpSetResolveRetry(bad, 1);
  EXPECT_LT(fetch(bad, TEJ_HTTP_METHOD_GET, "/").send, 0);
}

// The sock info line of a kept-alive connection names its socket and both ports; once
// the socket is gone the network library's refusal is printed.
TEST_F(HttpPeers, ConnectionSockInfoOfALoopbackConnection) {
  const int32_t c = connect(nginx_->port());
  ASSERT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt").read, 0);
  Connection* conn = _tejHttpGetConn(c);
  ASSERT_NE(conn, nullptr);
  const int32_t sock = conn->sock;
  ASSERT_GE(sock, 0);
  testing::internal::CaptureStdout();
  _tejHttpDbgShowConnectionSockInfo(conn);
  const std::string line = testing::internal::GetCapturedStdout();
  unsigned shownSock = 0;
  unsigned short local = 0;
  unsigned short remote = 0;
  char end = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "sock: 0x%x localport: %hu remoteport: %hu%c", &shownSock, &local, &remote, &end),
            4)
      << line;
  EXPECT_EQ(shownSock, static_cast<unsigned>(sock));
  EXPECT_EQ(remote, nginx_->port());
  EXPECT_NE(local, 0);
  EXPECT_NE(local, remote);
  EXPECT_EQ(end, '\n');

  // The same socket number after the connection has closed it.
  _tejHttpCloseConnection(conn);
  TejNetSocketStatus st{};
  const int32_t failure = tejNetGetSockInfo(sock, &st, 1, 0);
  ASSERT_LT(failure, 0);
  char expected[64];
  std::snprintf(expected, sizeof expected, "tejNetGetSockInfo() failed. ret=%x\n", static_cast<unsigned>(failure));
  conn->sock = sock;
  testing::internal::CaptureStdout();
  _tejHttpDbgShowConnectionSockInfo(conn);
  const std::string failed = testing::internal::GetCapturedStdout();
  conn->sock = -1;
  EXPECT_EQ(failed, expected);
  _tejHttpDecrementConnRefOnCtx(conn);
}

// The second socket slot of a request: empty, nothing is done; a socket in it is aborted
// by an abort before the request has got going, and closed by the send and the deletion.
TEST_F(HttpPeers, SecondSocketSlotIsAbortedAndClosedByItsRequest) {
  const int32_t c = connect(nginx_->port());
  const auto slotSocket = [] {
    const int32_t s = tejNetSocket("HttpTestSlot", 2, 1, 0);
    EXPECT_GE(s, 0);
    return s;
  };
  // Socket numbers are handed out again at once (the connection's own socket may take
  // the number next): the slot's socket is known by its name.
  const auto isOpen = [](int32_t s) {
    TejNetSocketStatus st{};
    return tejNetGetSockInfo(s, &st, 1, 0) >= 0 && std::strncmp(st.name, "HttpTestSlot", sizeof st.name) == 0;
  };
  const int32_t req = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/small.txt", 0);
  Request* r = _tejHttpGetRequest(req);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->icmSock, -1);
  EXPECT_EQ(_tejHttpStartIcmConnectRequest(r), 0);
  EXPECT_EQ(_tejHttpFinIcmConnectRequest(r), 0);
  EXPECT_EQ(_tejHttpAbortIcmConnectRequest(r), 0);
  EXPECT_EQ(r->icmSock, -1);

  // Directly: an abort cuts the socket's calls short, Fin closes it and empties the slot.
  int32_t s = slotSocket();
  char byte = 0;
  const int32_t unaborted = tejNetRecv(s, &byte, 1, 0);  // not connected
  r->icmSock = s;
  {
    GlobalGuard g;
    EXPECT_EQ(_tejHttpAbortIcmConnectRequest(r), 0);
  }
  const int32_t aborted = tejNetRecv(s, &byte, 1, 0);
  EXPECT_LT(aborted, 0);
  EXPECT_NE(aborted, unaborted);
  EXPECT_TRUE(isOpen(s));
  EXPECT_EQ(_tejHttpFinIcmConnectRequest(r), 0);
  EXPECT_EQ(r->icmSock, -1);
  EXPECT_FALSE(isOpen(s));

  // Through the interface: the debug record shows the slot; an abort of the request that
  // has not started aborts that socket only, and the send then closes it and fails.
  s = slotSocket();
  r->icmSock = s;
  TejHttpDbgRequestStat stat{};
  ASSERT_EQ(tejHttpDbgGetRequestStat(req, &stat), 0);
  EXPECT_EQ(stat.connectReqSock, s);
  EXPECT_EQ(tejHttpAbortRequest(req), 0);
  EXPECT_LT(tejNetRecv(s, &byte, 1, 0), 0);
  EXPECT_EQ(tejHttpSendRequest(req, nullptr, 0), TEJ_HTTP_ERROR_ABORTED);
  EXPECT_EQ(r->icmSock, -1);
  EXPECT_FALSE(isOpen(s));
  _tejHttpDecrementReqRefOnCtx(r);
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);

  // A request that is sent closes the socket of its slot first and goes on.
  const int32_t sent = tejHttpCreateRequest(c, TEJ_HTTP_METHOD_GET, "/small.txt", 0);
  r = _tejHttpGetRequest(sent);
  ASSERT_NE(r, nullptr);
  s = slotSocket();
  r->icmSock = s;
  ASSERT_EQ(tejHttpSendRequest(sent, nullptr, 0), 0);
  EXPECT_EQ(r->icmSock, -1);
  EXPECT_FALSE(isOpen(s));
  // Deleting a request whose body is still unread closes a socket in its slot too.
  s = slotSocket();
  r->icmSock = s;
  _tejHttpDecrementReqRefOnCtx(r);
  EXPECT_EQ(tejHttpDeleteRequest(sent), 0);
  EXPECT_FALSE(isOpen(s));
  EXPECT_EQ(fetch(c, TEJ_HTTP_METHOD_GET, "/small.txt").body, "hello from nginx\n");
}

// The program's peers, their folders and its host root go with it when it is killed (a
// time-out's SIGTERM, SIGKILL): the holder is this program again.
TEST(HttpPeerHolder, Holds) {
  std::FILE* report = oxa::test::holderReport();
  if (report == nullptr) GTEST_SKIP() << "run by HttpPeerSupport.PeersEndWithTheProgram";
  auto* root = new host::TempRoot(false);
  oxa::test::reportPath(report, root->path());
  auto* nginx = new Nginx();
  if (!nginx->ok()) GTEST_SKIP() << "nginx not available";
  oxa::test::reportPath(report, nginx->dir());
  oxa::test::reportPid(report, nginx->pid());
  auto* scripted = new ScriptedPeer();
  ASSERT_TRUE(scripted->ok());
  oxa::test::reportPid(report, scripted->pid());
  oxa::test::holdUntilKilled(report);
}

TEST(HttpPeerSupport, PeersEndWithTheProgram) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
  EXPECT_TRUE(oxa::test::killedHolderLeavesNothing("HttpPeerHolder.Holds", 4));
}

}  // namespace
