// HTTPS and proxies against real peers on loopback: nginx with certificates issued in the
// test under a test CA (valid, wrong name, untrusted, expired), tinyproxy for plain
// requests in absolute form and CONNECT tunnels, and silent peers for aborts from another
// thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "certgen.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "internal.h"
#include "net/net.h"
#include "peers.h"

namespace {

using namespace oxa::http;
namespace certgen = oxa::certgen;
using oxa::test::Nginx;
using oxa::test::NginxTls;
using oxa::test::Tinyproxy;

constexpr const char* kName = "https-test.local";
constexpr int64_t kDay = 86400;

// Certificate sites of the HTTPS server, in the order of its ports.
enum Site { kValid, kWrongName, kUntrusted, kExpired, kSiteCount };

std::string body(size_t n) {
  std::string s(n, '\0');
  uint32_t seed = 11;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

certgen::CertSpec spec(const std::string& name, bool ca, int64_t from, int64_t to, uint64_t serial) {
  certgen::CertSpec s;
  s.commonName = name;
  // "localhost" too: a proxy resolves names itself, without the test's host map.
  if (!ca) s.dnsNames = {name, "localhost"};
  s.ca = ca;
  s.notBefore = from;
  s.notAfter = to;
  s.serial = serial;
  return s;
}

struct Fetched {
  int32_t send = 1;
  int32_t status = 0;
  std::string body;
  int32_t read = 1;
  int32_t tlsError = 0;
  uint32_t verifyBits = 0;
};

class HttpsPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new host::TempRoot(false);
    root_->writeFile("/etc/hosts", std::string("127.0.0.1 ") + kName + " other-name.local\n");
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(tejNetInit(), 0);
    tejSslGlobalInit();
    pool_ = tejNetPoolCreate("HttpsTestPool", 256 * 1024, 0);
    dir_ = root_->path() + "/certs";
    certgen::makeDirs(dir_ + "/www");
    certgen::writeFile(dir_ + "/www/small.txt", "hello over tls\n");
    certgen::writeFile(dir_ + "/www/big.bin", body(3 << 20));
    certgen::writeFile(dir_ + "/www/record.bin", body(8000));
    // A test CA, a second CA that nobody trusts, and one leaf per site (RSA throughout:
    // the verifier accepts RSA signatures only).
    const int64_t now = certgen::now();
    EVP_PKEY* key = certgen::newKey(2048);
    EVP_PKEY* caKey = certgen::newKey(2048);
    EVP_PKEY* otherKey = certgen::newKey(2048);
    X509* ca = certgen::makeCert(spec("Oxa Test CA", true, now - kDay, now + 365 * kDay, 1), caKey, nullptr, nullptr);
    X509* other =
        certgen::makeCert(spec("Oxa Other CA", true, now - kDay, now + 365 * kDay, 2), otherKey, nullptr, nullptr);
    caPem_ = certgen::certPem(ca);
    struct Leaf {
      std::string name;
      X509* issuer;
      EVP_PKEY* issuerKey;
      int64_t from, to;
    } leaves[kSiteCount] = {
        {kName, ca, caKey, now - kDay, now + 365 * kDay},
        {"other-name.local", ca, caKey, now - kDay, now + 365 * kDay},
        {kName, other, otherKey, now - kDay, now + 365 * kDay},
        {kName, ca, caKey, now - 400 * kDay, now - 30 * kDay},
    };
    std::vector<NginxTls::Site> sites;
    certgen::writeFile(dir_ + "/key.pem", certgen::keyPem(key));
    for (int i = 0; i < kSiteCount; ++i) {
      X509* leaf = certgen::makeCert(spec(leaves[i].name, false, leaves[i].from, leaves[i].to, 10 + i), key,
                                     leaves[i].issuer, leaves[i].issuerKey);
      const std::string path = dir_ + "/site" + std::to_string(i) + ".pem";
      certgen::writeFile(path, certgen::certPem(leaf) + certgen::certPem(leaves[i].issuer));
      X509_free(leaf);
      sites.push_back({path, dir_ + "/key.pem"});
    }
    X509_free(ca);
    X509_free(other);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(otherKey);
    nginx_ = new NginxTls(sites, dir_ + "/www");
    plain_ = new Nginx();
    if (plain_->ok()) plain_->writeFile("small.txt", "hello in plain text\n");
    proxy_ = new Tinyproxy("", {nginx_->port(kValid)});
    authProxy_ = new Tinyproxy("proxyuser proxypass", {});
  }
  static void TearDownTestSuite() {
    delete authProxy_;
    delete proxy_;
    delete plain_;
    delete nginx_;
    tejNetPoolDestroy(pool_);
    delete root_;
  }
  void SetUp() override {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx not installed";
    ASSERT_TRUE(nginx_->ok() && plain_->ok());
    sslCtx_ = tejSslInit(512 * 1024);
    ASSERT_GT(sslCtx_, 0);
    ctx_ = tejHttpInit(pool_, sslCtx_, 8 << 20);
    ASSERT_GT(ctx_, 0);
    TejSslData ca{reinterpret_cast<uint8_t*>(caPem_.data()), static_cast<uint32_t>(caPem_.size())};
    TejSslData* list[] = {&ca};
    ASSERT_EQ(tejHttpsLoadCert(ctx_, 1, list, nullptr, nullptr), 0);
    tmpl_ = tejHttpCreateTemplate(ctx_, "oxa-test", TEJ_HTTP_VERSION_1_1, 0);
    ASSERT_GT(tmpl_, 0);
  }
  void TearDown() override {
    if (ctx_ > 0) {
      EXPECT_EQ(tejHttpTerm(ctx_), 0);
    }
    if (sslCtx_ > 0) {
      EXPECT_EQ(tejSslTerm(sslCtx_), 0);
    }
  }

  int32_t connection(const char* scheme, const char* host, uint16_t port, bool keepAlive = true) {
    const int32_t c = tejHttpCreateConnection(tmpl_, host, scheme, port, keepAlive ? 1 : 0);
    EXPECT_GT(c, 0);
    return c;
  }

  template <typename Setup>
  static Fetched fetch(int32_t conn, const std::string& path, Setup setup) {
    Fetched f;
    const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, path.c_str(), 0);
    EXPECT_GT(req, 0);
    setup(req);
    f.send = tejHttpSendRequest(req, nullptr, 0);
    if (f.send == 0) {
      tejHttpGetStatusCode(req, &f.status);
      std::string buf(100000, '\0');
      while ((f.read = tejHttpReadData(req, buf.data(), buf.size())) > 0) {
        f.body.append(buf.data(), static_cast<size_t>(f.read));
      }
    }
    EXPECT_EQ(tejHttpsGetSslError(req, &f.tlsError, &f.verifyBits), 0);
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    return f;
  }
  static Fetched fetch(int32_t conn, const std::string& path) {
    return fetch(conn, path, [](int32_t) {});
  }

  static host::TempRoot* root_;
  static std::string dir_;
  static std::string caPem_;
  static int32_t pool_;
  static NginxTls* nginx_;
  static Nginx* plain_;
  static Tinyproxy* proxy_;
  static Tinyproxy* authProxy_;
  int32_t sslCtx_ = 0;
  int32_t ctx_ = 0;
  int32_t tmpl_ = 0;
};

host::TempRoot* HttpsPeers::root_ = nullptr;
std::string HttpsPeers::dir_;
std::string HttpsPeers::caPem_;
int32_t HttpsPeers::pool_ = -1;
NginxTls* HttpsPeers::nginx_ = nullptr;
Nginx* HttpsPeers::plain_ = nullptr;
Tinyproxy* HttpsPeers::proxy_ = nullptr;
Tinyproxy* HttpsPeers::authProxy_ = nullptr;

// Verification is on (the default option bits, the validity dates among them).
TEST_F(HttpsPeers, CertificateCasesThroughNginx) {
  struct Case {
    const char* what;
    Site site;
    uint32_t enable;   // option bits turned on for the request
    uint32_t disable;  // option bits turned off
    int32_t send;
    uint32_t verifyBits;
  } cases[] = {
      {"valid chain", kValid, 0, 0, 0, 0},
      {"valid chain, dates checked", kValid, 0x18, 0, 0, 0},
      {"expired, default options", kExpired, 0, 0, TEJ_SSL_ERROR_VERIFY_EXPIRED, TEJ_SSL_VERIFY_ERR_EXPIRED},
      {"expired, expiry check off", kExpired, 0, TEJ_SSL_VERIFY_NOT_AFTER, 0, 0},
      {"wrong name", kWrongName, 0, 0, TEJ_SSL_ERROR_VERIFY_HOSTNAME, TEJ_SSL_VERIFY_ERR_HOSTNAME},
      {"wrong name, name check off", kWrongName, 0, TEJ_SSL_VERIFY_HOSTNAME, 0, 0},
      {"untrusted issuer", kUntrusted, 0, 0, TEJ_SSL_ERROR_VERIFY_ISSUER, TEJ_SSL_VERIFY_ERR_ISSUER},
      {"expired, dates checked", kExpired, 0x18, 0, TEJ_SSL_ERROR_VERIFY_EXPIRED, TEJ_SSL_VERIFY_ERR_EXPIRED},
      {"every check off", kUntrusted, 0, 0x3f, 0, 0},
      {"option bits 0 (the private ones too)", kExpired, 0, 0xd3f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t conn = connection("https", kName, nginx_->port(c.site));
    const Fetched f = fetch(conn, "/small.txt", [&](int32_t req) {
      if (c.enable) {
        ASSERT_EQ(tejHttpsEnableOption(req, c.enable), 0);
      }
      if (c.disable) {
        ASSERT_EQ(tejHttpsDisableOptionPrivate(req, c.disable), 0);
      }
    });
    EXPECT_EQ(f.send, c.send);
    if (c.send == 0) {
      EXPECT_EQ(f.status, 200);
      EXPECT_EQ(f.body, "hello over tls\n");
      EXPECT_EQ(f.read, 0);
    } else {
      EXPECT_NE(f.tlsError, 0);
      EXPECT_EQ(f.verifyBits & c.verifyBits, c.verifyBits);
    }
    EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  }
}

// A kept-alive TLS connection carries several requests and a large body.
TEST_F(HttpsPeers, KeepAliveAndLargeBodies) {
  const int32_t conn = connection("https", kName, nginx_->port(kValid));
  for (int i = 0; i < 3; ++i) {
    const Fetched f = fetch(conn, i == 1 ? "/big.bin" : "/small.txt");
    ASSERT_EQ(f.send, 0);
    EXPECT_EQ(f.read, 0);
    if (i == 1) {
      EXPECT_TRUE(f.body == body(3 << 20)) << f.body.size();
    } else {
      EXPECT_EQ(f.body, "hello over tls\n");
    }
  }
  TejHttpDbgConnectionStat st{};
  ASSERT_EQ(tejHttpDbgGetConnectionStat(conn, &st), 0);
  EXPECT_EQ(st.isIdleAndAlive, 1);
  EXPECT_GE(st.sock, 0);
  Connection* c = _tejHttpGetConn(conn);
  EXPECT_NE(c->tlsId, 0);
  _tejHttpDecrementConnRefOnCtx(c);
  EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
}

// The verify callback set on the template reaches the handshake; it sees the error bits.
TEST_F(HttpsPeers, VerifyCallbackDecides) {
  struct Seen {
    int calls = 0;
    uint32_t bits = 0;
  } seen;
  auto accept = [](int32_t, uint32_t bits, TejSslData**, int32_t, void* arg) -> int32_t {
    auto* s = static_cast<Seen*>(arg);
    s->calls++;
    s->bits |= bits;
    return 0;  // accepted, whatever the problems
  };
  ASSERT_EQ(tejHttpsSetSslCallback(tmpl_, accept, &seen), 0);
  const int32_t conn = connection("https", kName, nginx_->port(kWrongName));
  const Fetched f = fetch(conn, "/small.txt");
  EXPECT_EQ(f.send, 0);
  EXPECT_EQ(f.body, "hello over tls\n");
  EXPECT_GE(seen.calls, 1);
  EXPECT_NE(seen.bits & TEJ_SSL_VERIFY_ERR_HOSTNAME, 0u);
}

// Non-blocking: the handshake returns would-block and goes on with the next call, on the
// same TLS connection.
TEST_F(HttpsPeers, NonBlockingHandshakeThroughEpoll) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy not installed";
  ASSERT_TRUE(proxy_->ok() && authProxy_->ok());
  ASSERT_EQ(tejHttpAuthCacheFlush(ctx_), 0);
  TejHttpEpollHandle eh = nullptr;
  ASSERT_EQ(tejHttpCreateEpoll(ctx_, &eh), 0);
  auto answer = [](int32_t, TejHttpAuthType, const char*, char* user, char* pass, int32_t, uint8_t**, size_t*,
                   int32_t*, void*) -> int32_t {
    std::snprintf(user, 256, "proxyuser");
    std::snprintf(pass, 256, "proxypass");
    return 0;
  };
  for (const Tinyproxy* proxy : {static_cast<Tinyproxy*>(nullptr), proxy_, authProxy_}) {
    const bool viaProxy = proxy != nullptr;
    SCOPED_TRACE(!viaProxy ? "direct" : proxy == proxy_ ? "through a tunnel" : "through a tunnel after a 407");
    const int32_t conn = connection("https", viaProxy ? "localhost" : kName, nginx_->port(kValid));
    if (viaProxy) {
      ASSERT_EQ(tejHttpSetProxy(conn, 1, 0, "127.0.0.1", proxy->port()), 0);
      ASSERT_EQ(tejHttpSetAuthInfoCallback(conn, answer, nullptr), 0);
    }
    const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/big.bin", 0);
    ASSERT_EQ(tejHttpSetNonblock(req, 1), 0);
    ASSERT_EQ(tejHttpSetEpoll(req, eh, nullptr), 0);
    Connection* c = _tejHttpGetConn(conn);
    Request* r = _tejHttpGetRequest(req);
    int32_t firstTls = 0;
    bool tlsChanged = false;
    bool waitedForTunnel = false;
    int32_t rc = 0;
    TejHttpWaitEvent ev[4];
    int waits = 0;
    while ((rc = tejHttpSendRequest(req, nullptr, 0)) == TEJ_HTTP_ERROR_WOULD_BLOCK) {
      if (c->tlsId != 0 && firstTls == 0) firstTls = c->tlsId;
      if (firstTls != 0 && c->tlsId != firstTls) tlsChanged = true;
      waitedForTunnel = waitedForTunnel || r->state == kReqTunnelWait;
      ASSERT_GE(tejHttpWaitRequest(eh, ev, 4, 5'000'000), 0);
      ASSERT_LT(++waits, 2000);
    }
    ASSERT_EQ(rc, 0);
    // However often the handshake waited (loopback timing decides), it went on with the
    // TLS connection it started with.
    EXPECT_FALSE(tlsChanged);
    EXPECT_NE(c->tlsId, 0);
    if (firstTls != 0) {
      EXPECT_EQ(c->tlsId, firstTls);
    }
    EXPECT_TRUE(viaProxy || !waitedForTunnel);
    _tejHttpDecrementReqRefOnCtx(r);
    _tejHttpDecrementConnRefOnCtx(c);
    std::string got;
    std::string buf(65536, '\0');
    for (;;) {
      const int32_t n = tejHttpReadData(req, buf.data(), buf.size());
      if (n == TEJ_HTTP_ERROR_WOULD_BLOCK) {
        ASSERT_GE(tejHttpWaitRequest(eh, ev, 4, 5'000'000), 0);
        continue;
      }
      ASSERT_GE(n, 0);
      if (n == 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == body(3 << 20)) << got.size();
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  }
  EXPECT_EQ(tejHttpDestroyEpoll(ctx_, eh), 0);
}

// nginx sends the 8000-byte body in one TLS record and then waits on the kept-alive
// connection. Reads smaller than the record leave its rest decrypted inside the TLS
// layer while the socket has nothing more: each wait before the next read must end at
// once rather than at its time-out.
TEST_F(HttpsPeers, WaitSeesBytesHeldInTheTlsLayer) {
  TejHttpEpollHandle eh = nullptr;
  ASSERT_EQ(tejHttpCreateEpoll(ctx_, &eh), 0);
  const int32_t conn = connection("https", kName, nginx_->port(kValid));
  const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/record.bin", 0);
  ASSERT_GT(req, 0);
  ASSERT_EQ(tejHttpSetRecvBlockSize(req, 1024), 0);
  ASSERT_EQ(tejHttpSetNonblock(req, 1), 0);
  ASSERT_EQ(tejHttpSetEpoll(req, eh, nullptr), 0);
  TejHttpWaitEvent ev[4];
  int32_t rc = 0;
  while ((rc = tejHttpSendRequest(req, nullptr, 0)) == TEJ_HTTP_ERROR_WOULD_BLOCK) {
    ASSERT_GE(tejHttpWaitRequest(eh, ev, 4, 20'000'000), 0);
  }
  ASSERT_EQ(rc, 0);
  const std::string want = body(8000);
  std::string got;
  std::string buf(4096, '\0');
  int heldWaits = 0;
  while (got.size() < want.size()) {
    const int32_t n = tejHttpReadData(req, buf.data(), buf.size());
    if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
    if (n != TEJ_HTTP_ERROR_WOULD_BLOCK) {
      ASSERT_GT(n, 0);
    }
    if (got.size() >= want.size()) break;
    // The wait comes before every further read, as an event loop does. Its time-out stays
    // below nginx's 5 s idle close, whose end of stream would wake it too.
    ASSERT_EQ(tejHttpWaitRequest(eh, ev, 4, 2'000'000), 1) << "the wait ran into its time-out";
    EXPECT_EQ(ev[0].id, req);
    EXPECT_NE(ev[0].events & TEJ_HTTP_EV_READ, 0u);
    heldWaits += n == static_cast<int32_t>(buf.size()) ? 1 : 0;
  }
  EXPECT_TRUE(got == want) << got.size();
  EXPECT_GE(heldWaits, 1);
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  EXPECT_EQ(tejHttpDestroyEpoll(ctx_, eh), 0);
}

// Through tinyproxy: plain requests in absolute form, HTTPS through a CONNECT tunnel, a
// refused tunnel (403), a proxy that asks for credentials nobody gives (407), a proxy
// that is not there.
TEST_F(HttpsPeers, ProxyTable) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy not installed";
  ASSERT_TRUE(proxy_->ok() && authProxy_->ok());
  const uint16_t deadPort = oxa::test::freePort();
  struct Case {
    const char* what;
    const char* scheme;
    const char* host;
    uint16_t port;
    uint16_t proxyPort;
    int32_t send;
    int32_t status;
    const char* body;
    int32_t tlsError;
    const char* password = nullptr;  // the credentials callback answers proxyuser and this
  } cases[] = {
      {"plain GET in absolute form", "http", "127.0.0.1", plain_->port(), proxy_->port(), 0, 200, "hello in plain text\n", 0},
      {"HTTPS through a tunnel", "https", "localhost", nginx_->port(kValid), proxy_->port(), 0, 200, "hello over tls\n", 0},
      {"tunnel to a port the proxy refuses (403)", "https", "localhost", nginx_->port(kWrongName), proxy_->port(),
       TEJ_HTTP_ERROR_TUNNEL, 0, "", TEJ_HTTP_SSL_ERROR_TUNNEL},
      {"tunnel without proxy credentials (407)", "https", "localhost", nginx_->port(kValid), authProxy_->port(),
       TEJ_HTTP_ERROR_TUNNEL, 0, "", TEJ_HTTP_SSL_ERROR_TUNNEL},
      {"plain GET without proxy credentials (407)", "http", "127.0.0.1", plain_->port(), authProxy_->port(), 0, 407, nullptr,
       0},
      {"tunnel after a 407 with proxy credentials", "https", "localhost", nginx_->port(kValid), authProxy_->port(), 0,
       200, "hello over tls\n", 0, "proxypass"},
      {"plain GET after a 407 with proxy credentials", "http", "127.0.0.1", plain_->port(), authProxy_->port(), 0,
       200, "hello in plain text\n", 0, "proxypass"},
      {"tunnel with wrong proxy credentials", "https", "localhost", nginx_->port(kValid), authProxy_->port(),
       TEJ_HTTP_ERROR_TUNNEL, 0, "", TEJ_HTTP_SSL_ERROR_TUNNEL, "wrong"},
      {"proxy not listening", "https", kName, nginx_->port(kValid), deadPort, TEJ_HTTP_ERROR_PROXY, 0, "", 0},
      {"proxy not listening, plain", "http", "127.0.0.1", plain_->port(), deadPort, TEJ_HTTP_ERROR_PROXY, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without remembered credentials (they would go out unasked).
    ASSERT_EQ(tejHttpAuthCacheFlush(ctx_), 0);
    const int32_t conn = connection(c.scheme, c.host, c.port);
    ASSERT_EQ(tejHttpSetProxy(conn, 1, 0, "127.0.0.1", c.proxyPort), 0);
    struct Asked {
      const char* password;
      int calls = 0;
      int32_t type = -1;
    } asked{c.password};
    if (c.password) {
      auto cb = [](int32_t, TejHttpAuthType type, const char*, char* user, char* pass, int32_t, uint8_t**, size_t*,
                   int32_t*, void* arg) -> int32_t {
        auto* a = static_cast<Asked*>(arg);
        a->calls++;
        a->type = type;
        std::snprintf(user, 256, "proxyuser");
        std::snprintf(pass, 256, "%s", a->password);
        return 0;
      };
      ASSERT_EQ(tejHttpSetAuthInfoCallback(conn, cb, &asked), 0);
    }
    const Fetched f = fetch(conn, "/small.txt");
    if (c.password) {
      EXPECT_EQ(asked.type, TEJ_HTTP_AUTH_PROXY_BASIC);
      // Asked for once: tinyproxy answers wrong credentials with 401, which ends the tunnel.
      EXPECT_EQ(asked.calls, 1);
    }
    EXPECT_EQ(f.send, c.send);
    EXPECT_EQ(f.status, c.status);
    if (c.body) {
      EXPECT_EQ(f.body, c.body);
    }
    EXPECT_EQ(f.tlsError, c.tlsError);
    if (c.send == TEJ_HTTP_ERROR_TUNNEL) {
      // The refused tunnel never reached a handshake: no TLS connection was made.
      Connection* cp = _tejHttpGetConn(conn);
      EXPECT_EQ(cp->tlsId, 0);
      EXPECT_LT(cp->sock, 0);
      _tejHttpDecrementConnRefOnCtx(cp);
      int32_t err = 0;
      uint32_t bits = 1;
      ASSERT_EQ(tejHttpsGetSslError(conn, &err, &bits), 0);
      EXPECT_EQ(err, TEJ_HTTP_SSL_ERROR_TUNNEL);
      EXPECT_EQ(bits, 0u);
    }
    EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  }
}

// A peer that accepts and reads but never answers, so a blocking request waits in the
// step the case puts it in.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = oxa::test::loopback(0);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Accepts one client and waits until it has sent something: it then waits for us.
  bool acceptAndRead() {
    conn_ = ::accept(fd_, nullptr, nullptr);
    char b[512];
    return conn_ >= 0 && ::recv(conn_, b, sizeof b, 0) > 0;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// An abort from another thread ends a blocked send in each waiting step; the connection's
// socket is then given up under the lock the abort reads it with.
TEST_F(HttpsPeers, AbortFromAnotherThreadInEveryWait) {
  struct Case {
    const char* what;
    const char* scheme;
    bool viaProxy;  // the silent peer plays the proxy
  } cases[] = {
      {"waiting for the response header", "http", false},
      {"waiting in the TLS handshake", "https", false},
      {"waiting for the tunnel answer", "https", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilentPeer peer;
    const int32_t conn =
        connection(c.scheme, c.viaProxy ? kName : "127.0.0.1", c.viaProxy ? nginx_->port(kValid) : peer.port());
    if (c.viaProxy) {
      ASSERT_EQ(tejHttpSetProxy(conn, 1, 0, "127.0.0.1", peer.port()), 0);
    }
    const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/", 0);
    std::atomic<int32_t> result{1};
    std::thread sender([&] { result = tejHttpSendRequest(req, nullptr, 0); });
    ASSERT_TRUE(peer.acceptAndRead());
    EXPECT_EQ(tejHttpAbortRequest(req), 0);
    sender.join();
    EXPECT_LT(result.load(), 0);
    int32_t last = 0;
    EXPECT_EQ(tejHttpGetLastErrno(req, &last), 0);
    EXPECT_EQ(last, TEJ_HTTP_ERROR_ABORTED);
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    Connection* cp = _tejHttpGetConn(conn);
    EXPECT_LT(cp->sock, 0);
    EXPECT_EQ(cp->tlsId, 0);
    _tejHttpDecrementConnRefOnCtx(cp);
    EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  }
}

// Aborts racing a stream of kept-alive HTTPS requests: every request ends, aborted or
// whole, and nothing is left half-closed (the race itself is for the thread checker).
TEST_F(HttpsPeers, AbortsRacingRequests) {
  const int32_t conn = connection("https", kName, nginx_->port(kValid));
  std::atomic<int32_t> current{0};
  std::atomic<bool> stop{false};
  std::thread aborter([&] {
    while (!stop) {
      const int32_t r = current.load();
      if (r != 0) tejHttpAbortRequest(r);
      std::this_thread::yield();
    }
  });
  int whole = 0;
  for (int i = 0; i < 40; ++i) {
    const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/small.txt", 0);
    if (i % 2 == 1) current = req;
    int32_t rc = tejHttpSendRequest(req, nullptr, 0);
    std::string got;
    char buf[256];
    while (rc == 0) {
      const int32_t n = tejHttpReadData(req, buf, sizeof buf);
      if (n <= 0) {
        rc = n == 0 ? 1 : n;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    current = 0;
    if (rc == 1 && got == "hello over tls\n") ++whole;
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  }
  stop = true;
  aborter.join();
  EXPECT_GE(whole, 20);  // the requests nobody aborted
  const Fetched f = fetch(conn, "/small.txt");
  EXPECT_EQ(f.body, "hello over tls\n");
  EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
}

}  // namespace
