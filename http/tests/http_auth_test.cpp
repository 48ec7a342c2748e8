// Authentication, redirects and cookies against real peers on loopback: nginx with
// auth_basic and return rules on two addresses (127.0.0.1 and 127.0.0.2), and a scripted
// Python peer for Digest, the challenges nginx never sends and cookie edge cases. The
// Digest peer is cross-checked with curl --digest.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certgen.h"
#include "host/peers.h"
#include "host/temp_root.h"
#include "http/http.h"
#include "internal.h"
#include "net/net.h"
#include "tls/ssl.h"
#include "peers.h"
#include "test_context.h"

namespace {

using oxa::test::Child;
using oxa::test::freePort;

bool listening(const char* addr, uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The number of this process's sockets connected to addr:port.
int socketsTo(const char* addr, uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if (ntohs(peer.sin_port) == port && std::strcmp(text, addr) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// nginx with server A on 127.0.0.1 (basic authentication, redirect rules) and server B on
// 127.0.0.2; both log "status method uri" lines.
class RedirectNginx {
 public:
  RedirectNginx() {
    dir_ = host::peers::makeTempFolder("oxa_http_auth_nginx_");
    if (dir_.empty()) return;
    const std::string www = dir_ + "/www";
    std::system(("mkdir -p '" + www + "/private/sub' '" + www + "/other'").c_str());
    std::ofstream(www + "/private/a.txt") << "secret a\n";
    std::ofstream(www + "/private/sub/b.txt") << "secret b\n";
    std::ofstream(dir_ + "/htpasswd") << "alice:{PLAIN}secret\n";
    a_ = freePort();
    b_ = freePort();
    const std::string echo =
        "return 200 \"method=$request_method auth=$http_authorization cookie=$http_cookie "
        "custom=$http_x_custom host=$http_host range=$http_range ifrange=$http_if_range accept=$http_accept "
        "pauth=$http_proxy_authorization\\n\";";
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << dir_ << "/error.log;\npid " << dir_ << "/nginx.pid;\n"
         << "events { worker_connections 256; }\nhttp {\n"
         << "  log_format st '$status $request_method $request_uri';\n"
         << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n  default_type text/plain;\n"
         << "  server {\n    listen 127.0.0.1:" << a_ << ";\n    root " << www << ";\n"
         << "    absolute_redirect off;\n    access_log " << dir_ << "/a.log st;\n"
         << "    location /private/ { auth_basic \"oxa\"; auth_basic_user_file " << dir_ << "/htpasswd; }\n"
         << "    location = /target { " << echo << " }\n"
         << "    location = /r301 { return 301 /target; }\n    location = /r302 { return 302 /target; }\n"
         << "    location = /r303 { return 303 /target; }\n    location = /r307 { return 307 /target; }\n"
         << "    location = /r308 { return 308 /target; }\n"
         << "    location = /abs { return 302 http://127.0.0.1:" << a_ << "/target; }\n"
         << "    location = /cross { return 302 http://127.0.0.2:" << b_ << "/target; }\n"
         << "    location = /cross401 { return 302 http://127.0.0.2:" << b_ << "/private/a.txt; }\n"
         << "    location = /viaB { return 302 http://127.0.0.2:" << b_ << "/back; }\n"
         << "    location = /a/x { return 302 c; }\n    location = /a/y { return 302 ../c; }\n"
         << "    location = /a/z { return 302 /b; }\n    location = /a/q { return 302 c?k=v#f; }\n"
         << "    location = /a/c { return 200 \"a-c $args\\n\"; }\n    location = /c { return 200 \"c\\n\"; }\n"
         << "    location = /b { return 200 \"b\\n\"; }\n"
         << "    location = /loop { return 302 /loop2; }\n    location = /loop2 { return 302 /loop; }\n"
         << "    location = /perm { return 301 /target; }\n    location = /perm2 { return 301 /perm; }\n"
         << "    location = /moved { return 301 /target; }\n"
         << "    location = /permsame { return 301 http://127.0.0.1:" << a_ << "/target; }\n"
         << "    location = /permcross { return 301 http://127.0.0.2:" << b_ << "/target; }\n"
         << "    location = /todata { return 302 \"data:application/octet-stream;base64,QUFB\"; }\n"
         << "    location = /tofile { return 302 file:/etc/passwd; }\n"
         << "    location = /tofile3 { return 302 file:///etc/passwd; }\n"
         << "    location = /toftp { return 302 ftp://127.0.0.1:" << a_ << "/target; }\n"
         << "    location = /tomail { return 302 mailto:alice@127.0.0.1; }\n"
         << "  }\n"
         << "  server {\n    listen 127.0.0.2:" << b_ << ";\n    root " << www << ";\n"
         << "    access_log " << dir_ << "/b.log st;\n"
         << "    location /private/ { auth_basic \"oxa\"; auth_basic_user_file " << dir_ << "/htpasswd; }\n"
         << "    location = /back { return 302 http://127.0.0.1:" << a_ << "/private/a.txt; }\n"
         << "    location = /target { " << echo << " }\n  }\n}\n";
    conf.close();
    const std::string confPath = dir_ + "/nginx.conf";
    const char* argv[] = {"/usr/sbin/nginx", "-p", dir_.c_str(), "-c", confPath.c_str(), nullptr};
    if (::access(argv[0], X_OK) != 0) return;
    child_.start(argv);
    ok_ = listening("127.0.0.1", a_) && listening("127.0.0.2", b_);
  }
  ~RedirectNginx() {
    child_.stop();
    host::peers::removeTempFolder(dir_);
  }
  bool ok() const { return ok_; }
  uint16_t a() const { return a_; }
  uint16_t b() const { return b_; }
  // Lines of server A's (or B's) access log.
  std::vector<std::string> log(bool serverB = false) const {
    std::ifstream f(dir_ + (serverB ? "/b.log" : "/a.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  // Server A's access-log lines equal to line, of the requests since the last
  // countFromHere() (the server lives as long as the test suite).
  size_t count(const std::string& line) const {
    const std::vector<std::string> lines = syncedLog();
    return static_cast<size_t>(
        std::count(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from_, lines.size())), lines.end(), line));
  }
  void countFromHere() { from_ = syncedLog().size(); }
  // Server A's access-log lines of the requests since the last countFromHere().
  std::vector<std::string> since() const {
    const std::vector<std::string> lines = syncedLog();
    std::vector<std::string> out;
    for (size_t i = std::min(from_, lines.size()); i < lines.size(); ++i) {
      if (lines[i].rfind("404 GET /log-sync/", 0) != 0) out.push_back(lines[i]);
    }
    return out;
  }

 private:
  // Server A's access log once every request answered so far is in it. nginx writes a
  // request's line after it has sent the response, so the client may read the log first:
  // a request of its own is answered first, and once that request's line is there, every
  // line of the requests answered before it is too (one worker, which logs each request
  // before it takes the next event).
  std::vector<std::string> syncedLog() const {
    const std::string marker = "404 GET /log-sync/" + std::to_string(++syncs_);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = oxa::test::loopback(a_);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      const std::string request = "GET " + marker.substr(8) + " HTTP/1.0\r\n\r\n";
      (void)!::write(fd, request.data(), request.size());
      char buf[512];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    if (fd >= 0) ::close(fd);
    for (;;) {
      std::vector<std::string> lines = log();
      if (std::find(lines.begin(), lines.end(), marker) != lines.end()) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string dir_;
  uint16_t a_ = 0, b_ = 0;
  bool ok_ = false;
  Child child_;
  mutable int syncs_ = 0;
  size_t from_ = 0;
};

class AuthPeer {
 public:
  AuthPeer() {
    script_ = std::string(OXA_SOURCE_DIR) + "/http/tests/auth_peer.py";
    const char* argv[] = {"/usr/bin/python3", script_.c_str(), nullptr};
    std::string line;
    if (!child_.start(argv, &line)) return;
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    if (port_ != 0 && !listening("127.0.0.1", port_)) port_ = 0;
  }
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  std::string script_;
  uint16_t port_ = 0;
  Child child_;
};

struct Result {
  int32_t send = 0;
  int32_t status = 0;
  std::string body;
};

// Credentials callback: answers from a list (the last one repeats), or refuses.
struct Answers {
  std::vector<std::pair<std::string, std::string>> creds;
  bool refuse = false;
  int calls = 0;
  std::vector<int32_t> types;
  std::vector<std::string> realms;
};

int32_t answerAuth(int32_t, TejHttpAuthType type, const char* realm, char* user, char* pass, int32_t, uint8_t**,
                   size_t*, int32_t* save, void* arg) {
  auto* a = static_cast<Answers*>(arg);
  const size_t i = static_cast<size_t>(a->calls);
  a->calls++;
  a->types.push_back(type);
  a->realms.push_back(realm);
  if (a->refuse || a->creds.empty()) return -1;
  const auto& c = a->creds[i < a->creds.size() ? i : a->creds.size() - 1];
  std::snprintf(user, 256, "%s", c.first.c_str());
  std::snprintf(pass, 256, "%s", c.second.c_str());
  *save = 1;
  return 0;
}

class AuthPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new host::TempRoot(false);
    ASSERT_EQ(tejNetInit(), 0);
    pool_ = tejNetPoolCreate("HttpAuthTestPool", 256 * 1024, 0);
    nginx_ = new RedirectNginx();
    peer_ = new AuthPeer();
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
    nginx_->countFromHere();
    ASSERT_NO_FATAL_FAILURE(oxa::test::openContext(pool_, 4 << 20, &ctx_, &tmpl_));
  }
  void TearDown() override {
    oxa::test::endContext(ctx_);
  }

  int32_t connect(const std::string& hostPort) {
    const std::string url = "http://" + hostPort + "/";
    const int32_t c = tejHttpCreateConnectionWithURL(tmpl_, url.c_str(), 1);
    EXPECT_GT(c, 0);
    return c;
  }
  std::string a() const { return "127.0.0.1:" + std::to_string(nginx_->a()); }
  std::string p() const { return "127.0.0.1:" + std::to_string(peer_->port()); }
  // The number of challenges the scripted peer has sent so far.
  int challenges() {
    const int32_t c = connect(p());
    const Result r = fetch(c, TEJ_HTTP_METHOD_GET, "/count");
    tejHttpDeleteConnection(c);
    return std::atoi(r.body.c_str());
  }

  template <typename Setup>
  Result fetchWith(int32_t conn, int32_t method, const std::string& target, const std::string& body, Setup setup) {
    const bool url = target.rfind("http", 0) == 0;
    const int32_t req = url ? tejHttpCreateRequestWithURL(conn, method, target.c_str(), body.size())
                            : tejHttpCreateRequest(conn, method, target.c_str(), body.size());
    EXPECT_GT(req, 0);
    setup(req);
    Result res;
    res.send = tejHttpSendRequest(req, body.empty() ? nullptr : body.data(), body.size());
    if (res.send == 0) {
      tejHttpGetStatusCode(req, &res.status);
      char buf[4096];
      for (;;) {
        const int32_t n = tejHttpReadData(req, buf, sizeof buf);
        if (n <= 0) break;
        res.body.append(buf, static_cast<size_t>(n));
      }
    }
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    return res;
  }
  Result fetch(int32_t conn, int32_t method, const std::string& target, const std::string& body = "") {
    return fetchWith(conn, method, target, body, [](int32_t) {});
  }

  static host::TempRoot* root_;
  static int32_t pool_;
  static RedirectNginx* nginx_;
  static AuthPeer* peer_;
  int32_t ctx_ = 0;
  int32_t tmpl_ = 0;
};

host::TempRoot* AuthPeers::root_ = nullptr;
int32_t AuthPeers::pool_ = 0;
RedirectNginx* AuthPeers::nginx_ = nullptr;
AuthPeer* AuthPeers::peer_ = nullptr;

TEST_F(AuthPeers, BasicAgainstNginxWithCacheAndPreemptiveUse) {
  Answers ans;
  ans.creds = {{"alice", "secret"}};
  ASSERT_EQ(tejHttpSetAuthInfoCallback(tmpl_, answerAuth, &ans), 0);
  const int32_t conn = connect(a());
  // Other tests ask for the same files: the counts are of this test's requests.
  const size_t a401 = nginx_->count("401 GET /private/a.txt");
  const size_t b401 = nginx_->count("401 GET /private/sub/b.txt");
  Result r = fetch(conn, TEJ_HTTP_METHOD_GET, "/private/a.txt");
  EXPECT_EQ(r.send, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret a\n");
  EXPECT_EQ(ans.calls, 1);
  ASSERT_EQ(ans.types.size(), 1u);
  EXPECT_EQ(ans.types[0], TEJ_HTTP_AUTH_BASIC);
  EXPECT_EQ(ans.realms[0], "oxa");
  EXPECT_EQ(nginx_->count("401 GET /private/a.txt") - a401, 1u);
  // Below the same directory the proven credentials go at once; elsewhere they do not.
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "/private/sub/b.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret b\n");
  EXPECT_EQ(nginx_->count("401 GET /private/sub/b.txt") - b401, 0u);
  EXPECT_EQ(ans.calls, 1);
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "/target");
  EXPECT_NE(r.body.find("auth= "), std::string::npos) << r.body;
  // The cache outlives the connection: a new one to the same server uses it too.
  const int32_t conn2 = connect(a());
  r = fetch(conn2, TEJ_HTTP_METHOD_GET, "/private/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nginx_->count("401 GET /private/a.txt") - a401, 1u);
  // After a flush the server is asked again, and the callback with it.
  ASSERT_EQ(tejHttpAuthCacheFlush(ctx_), 0);
  r = fetch(conn2, TEJ_HTTP_METHOD_GET, "/private/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nginx_->count("401 GET /private/a.txt") - a401, 2u);
  EXPECT_EQ(ans.calls, 2);
}

TEST_F(AuthPeers, BasicCredentialsFromTheUrlAndWrongOnes) {
  const int32_t conn = connect(a());
  // Credentials in the URL answer the first challenge without any callback.
  Result r = fetch(conn, TEJ_HTTP_METHOD_GET, "http://alice:secret@" + a() + "/private/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret a\n");
  // Wrong URL credentials are tried once only (without the proven ones in the cache).
  ASSERT_EQ(tejHttpAuthCacheFlush(ctx_), 0);
  const size_t before = nginx_->count("401 GET /private/sub/b.txt");
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "http://alice:wrong@" + a() + "/private/sub/b.txt");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(nginx_->count("401 GET /private/sub/b.txt"), before + 2);

  // Wrong credentials twice, then the right ones.
  ASSERT_EQ(tejHttpAuthCacheFlush(ctx_), 0);
  Answers ans;
  ans.creds = {{"alice", "bad1"}, {"alice", "bad2"}, {"alice", "secret"}};
  const int32_t conn2 = connect(a());
  r = fetchWith(conn2, TEJ_HTTP_METHOD_GET, "/private/a.txt", "",
                [&](int32_t req) { tejHttpSetAuthInfoCallback(req, answerAuth, &ans); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ans.calls, 3);
}

// The decision after a 401 or 407 of the scripted peer: one row per situation.
TEST_F(AuthPeers, RetryDecisionTable) {
  struct Row {
    const char* path;
    enum { kAnswer, kRefuse, kNoCallback, kDisabled } mode;
    int32_t status;
    int calls;
    int challenges;  // 401 answers the peer counts for the request
  } rows[] = {
      {"/bare401", Row::kAnswer, 401, 0, 0},
      {"/bare407", Row::kAnswer, 407, 0, 0},
      {"/negotiate", Row::kAnswer, 401, 0, 0},
      {"/bearer", Row::kAnswer, 401, 0, 0},
      {"/always401", Row::kAnswer, 401, 6, 7},
      {"/always401", Row::kRefuse, 401, 1, 1},
      {"/always401", Row::kNoCallback, 401, 0, 1},
      {"/always401", Row::kDisabled, 401, 0, 1},
  };
  const int32_t conn = connect(p());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " mode " + std::to_string(row.mode));
    ASSERT_EQ(tejHttpAuthCacheFlush(ctx_), 0);
    Answers ans;
    ans.creds = {{"alice", "any"}};
    ans.refuse = row.mode == Row::kRefuse;
    const int before = challenges();
    const Result r = fetchWith(conn, TEJ_HTTP_METHOD_GET, row.path, "", [&](int32_t req) {
      if (row.mode != Row::kNoCallback) {
        ASSERT_EQ(tejHttpSetAuthInfoCallback(req, answerAuth, &ans), 0);
      }
      if (row.mode == Row::kDisabled) {
        ASSERT_EQ(tejHttpSetAuthEnabled(req, 0), 0);
      }
    });
    EXPECT_EQ(r.send, 0);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(ans.calls, row.calls);
    EXPECT_EQ(challenges() - before, row.challenges);
  }
  int32_t enabled = -1;
  const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/", 0);
  ASSERT_EQ(tejHttpGetAuthEnabled(req, &enabled), 0);
  EXPECT_EQ(enabled, 1);
  ASSERT_EQ(tejHttpSetAuthEnabled(req, 0), 0);
  ASSERT_EQ(tejHttpGetAuthEnabled(req, &enabled), 0);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(tejHttpGetAuthEnabled(req, nullptr), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(tejHttpSetAuthEnabled(0x40000001, 1), TEJ_HTTP_ERROR_BAD_ID);
  tejHttpDeleteRequest(req);
}

// Digest against the scripted peer, which checks every answer (and the nonce count and
// the client nonce); curl --digest passes the same checks.
TEST_F(AuthPeers, DigestKindsWithCacheAndPreemptiveUse) {
  struct Row {
    const char* kind;
    const char* first;   // the peer's answer to the first request
    const char* second;  // and to a later one below the same directory
    int calls;           // callback calls for both
  } rows[] = {
      {"auth", "ok nc=00000001 qop=auth", "ok nc=00000002 qop=auth", 1},
      {"authint", "ok nc=00000001 qop=auth-int", "ok nc=00000002 qop=auth-int", 1},
      {"both", "ok nc=00000001 qop=auth", "ok nc=00000002 qop=auth", 1},
      {"sess", "ok nc=00000001 qop=auth", "ok nc=00000002 qop=auth", 1},
      {"noqop", "ok nc=- qop=-", "ok nc=- qop=-", 1},
      // The nonce serves once; the stale challenge is answered from the cache.
      {"stale", "ok nc=00000001 qop=auth", "ok nc=00000001 qop=auth", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    ASSERT_EQ(tejHttpAuthCacheFlush(ctx_), 0);
    Answers ans;
    ans.creds = {{"alice", "wonder land"}};
    ASSERT_EQ(tejHttpSetAuthInfoCallback(tmpl_, answerAuth, &ans), 0);
    const int32_t conn = connect(p());
    const std::string dir = std::string("/digest/") + row.kind + "/";
    const int before = challenges();
    Result r = fetch(conn, TEJ_HTTP_METHOD_GET, dir + "one");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, row.first);
    ASSERT_FALSE(ans.types.empty());
    EXPECT_EQ(ans.types[0], TEJ_HTTP_AUTH_DIGEST);
    EXPECT_EQ(ans.realms[0], "oxa");
    EXPECT_EQ(challenges() - before, 1);
    r = fetch(conn, TEJ_HTTP_METHOD_GET, dir + "two");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, row.second);
    EXPECT_EQ(ans.calls, row.calls);
    // A body is part of an auth-int answer.
    if (std::string(row.kind) == "authint") {
      r = fetch(conn, TEJ_HTTP_METHOD_POST, dir + "post", "payload");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body.rfind("ok nc=", 0), 0u) << r.body;
    }
    // curl answers the same challenge the same way.
    const std::string cmd = "curl -s --digest -u 'alice:wonder land' http://" + p() + dir + "curl";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char out[256] = {};
    const size_t n = std::fread(out, 1, sizeof out - 1, f);
    ::pclose(f);
    EXPECT_EQ(std::string(out, n).rfind("ok nc=", 0), 0u) << out;
    tejHttpDeleteConnection(conn);
  }
  ASSERT_EQ(tejHttpSetAuthInfoCallback(tmpl_, nullptr, nullptr), 0);
}

TEST_F(AuthPeers, DigestNotAnsweredForWrongPasswordOrOwnMethod) {
  Answers ans;
  ans.creds = {{"alice", "wrong"}};
  ASSERT_EQ(tejHttpSetAuthInfoCallback(tmpl_, answerAuth, &ans), 0);
  const int32_t conn = connect(p());
  Result r = fetch(conn, TEJ_HTTP_METHOD_GET, "/digest/auth/x");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ans.calls, 6);
  // A method given by its own name cannot be answered.
  Answers good;
  good.creds = {{"alice", "wonder land"}};
  const int32_t req = tejHttpCreateRequest2(conn, "PROPFIND", "/digest/auth/y", 0);
  ASSERT_GT(req, 0);
  ASSERT_EQ(tejHttpSetAuthInfoCallback(req, answerAuth, &good), 0);
  ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
  int32_t status = 0;
  ASSERT_EQ(tejHttpGetStatusCode(req, &status), 0);
  EXPECT_EQ(status, 401);
  tejHttpDeleteRequest(req);
}

std::string field(const std::string& echo, const std::string& name) {
  const size_t at = echo.find(name + "=");
  if (at == std::string::npos) return "<missing>";
  const size_t from = at + name.size() + 1;
  const size_t end = echo.find_first_of(" \n", from);
  return echo.substr(from, end - from);
}

// Redirects by status and method: 303 turns into GET, 301 and 302 keep POST, 307 keeps the
// method and its body; a 308 is the application's answer.
TEST_F(AuthPeers, RedirectsByStatusAndMethod) {
  struct Row {
    int32_t method;
    const char* path;
    int32_t status;
    const char* expect;  // the method the target saw, or the body
  } rows[] = {
      {TEJ_HTTP_METHOD_POST, "/r301", 200, "POST"}, {TEJ_HTTP_METHOD_POST, "/r302", 200, "POST"},
      {TEJ_HTTP_METHOD_POST, "/r303", 200, "GET"},  {TEJ_HTTP_METHOD_POST, "/r307", 200, "POST"},
      {TEJ_HTTP_METHOD_POST, "/r308", 308, "<missing>"}, {TEJ_HTTP_METHOD_GET, "/r303", 200, "GET"},
      {TEJ_HTTP_METHOD_PUT, "/r303", 200, "GET"},   {TEJ_HTTP_METHOD_GET, "/abs", 200, "GET"},
  };
  const int32_t conn = connect(a());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const Result r = fetch(conn, row.method, row.path, row.method == TEJ_HTTP_METHOD_GET ? "" : "hello");
    EXPECT_EQ(r.send, 0);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(field(r.body, "method"), row.expect);
  }
  // Relative targets resolve against the request's directory.
  struct Rel {
    const char* path;
    const char* body;
  } rels[] = {{"/a/x", "a-c \n"}, {"/a/y", "c\n"}, {"/a/z", "b\n"}, {"/a/q", "a-c k=v\n"}};
  for (const Rel& rel : rels) {
    SCOPED_TRACE(rel.path);
    const Result r = fetch(conn, TEJ_HTTP_METHOD_GET, rel.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, rel.body);
  }
  // Statuses that never redirect, and 300 that does.
  const int32_t pc = connect(p());
  for (int code : {300, 304, 305, 306}) {
    SCOPED_TRACE(code);
    const Result r = fetch(pc, TEJ_HTTP_METHOD_GET, "/redir/" + std::to_string(code));
    EXPECT_EQ(r.send, 0);
    EXPECT_EQ(r.status, code == 300 ? 200 : code);
  }
  // Turned off, or refused by the callback: the 302 is the answer.
  Result r = fetchWith(conn, TEJ_HTTP_METHOD_GET, "/r302", "", [](int32_t req) { tejHttpSetAutoRedirect(req, 0); });
  EXPECT_EQ(r.status, 302);
  struct Seen {
    int calls = 0;
    int32_t status = 0;
    std::string target;
  } seen;
  auto refuse = [](int32_t, int32_t status, int32_t*, const char* target, void* arg) -> int32_t {
    auto* s = static_cast<Seen*>(arg);
    s->calls++;
    s->status = status;
    s->target = target;
    return -1;
  };
  r = fetchWith(conn, TEJ_HTTP_METHOD_GET, "/r307", "",
                [&](int32_t req) { tejHttpSetRedirectCallback(req, refuse, &seen); });
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 307);
  EXPECT_EQ(seen.target, "/target");
  // The callback may change the method.
  auto toPut = [](int32_t, int32_t, int32_t* method, const char*, void*) -> int32_t {
    *method = TEJ_HTTP_METHOD_PUT;
    return 0;
  };
  r = fetchWith(conn, TEJ_HTTP_METHOD_POST, "/r302", "x",
                [&](int32_t req) { tejHttpSetRedirectCallback(req, toPut, nullptr); });
  EXPECT_EQ(field(r.body, "method"), "PUT");
}

// A Location of a scheme other than http and https is never followed, with "//" or
// without (then it is no relative reference either): the request fails as for an unknown
// scheme and nothing more goes out.
TEST_F(AuthPeers, RedirectToAnotherSchemeIsRefused) {
  const int32_t conn = connect(a());
  for (const char* path : {"/todata", "/tofile", "/tofile3", "/toftp", "/tomail"}) {
    SCOPED_TRACE(path);
    nginx_->countFromHere();
    const Result r = fetch(conn, TEJ_HTTP_METHOD_GET, path);
    EXPECT_EQ(r.send, TEJ_HTTP_ERROR_UNKNOWN_SCHEME);
    EXPECT_EQ(nginx_->since(), std::vector<std::string>{"302 GET " + std::string(path)});
  }
  // The connection serves the next request as before.
  EXPECT_EQ(fetch(conn, TEJ_HTTP_METHOD_GET, "/r302").status, 200);
  tejHttpDeleteConnection(conn);
}

// A callback that sets a method id outside the known ones fails the request before anything
// goes out, for a redirect from a response and for one from the permanent cache.
TEST_F(AuthPeers, RedirectCallbackWithAnUnknownMethod) {
  const int32_t conn = connect(a());
  ASSERT_EQ(fetch(conn, TEJ_HTTP_METHOD_GET, "/moved").status, 200);  // /moved -> /target cached
  auto setMethod = [](int32_t, int32_t, int32_t* method, const char*, void* arg) -> int32_t {
    *method = *static_cast<int32_t*>(arg);
    return 0;
  };
  for (int32_t bad : {-1, 9, INT32_MAX, INT32_MIN}) {
    for (const char* path : {"/r302", "/moved"}) {
      SCOPED_TRACE(std::string(path) + " " + std::to_string(bad));
      const size_t targets = nginx_->count("200 GET /target");
      const size_t moved = nginx_->count("301 GET /moved");
      Result r = fetchWith(conn, TEJ_HTTP_METHOD_GET, path, "",
                           [&](int32_t req) { ASSERT_EQ(tejHttpSetRedirectCallback(req, setMethod, &bad), 0); });
      EXPECT_EQ(r.send, TEJ_HTTP_ERROR_BAD_METHOD);
      EXPECT_EQ(nginx_->count("200 GET /target"), targets);
      EXPECT_EQ(nginx_->count("301 GET /moved"), moved);
    }
  }
  // The connection serves the next request as before.
  EXPECT_EQ(fetch(conn, TEJ_HTTP_METHOD_GET, "/r302").status, 200);
  tejHttpDeleteConnection(conn);
}

TEST_F(AuthPeers, RedirectLimitAndPermanentCache) {
  const int32_t conn = connect(a());
  // Seven 302 answers in a row: six are followed, the seventh is the answer.
  const size_t loop = nginx_->count("302 GET /loop");
  const size_t loop2 = nginx_->count("302 GET /loop2");
  Result r = fetch(conn, TEJ_HTTP_METHOD_GET, "/loop");
  EXPECT_EQ(r.status, 302);
  // /loop, /loop2, ... /loop: the last line written is the fourth of /loop.
  EXPECT_EQ(nginx_->count("302 GET /loop") - loop, 4u);
  EXPECT_EQ(nginx_->count("302 GET /loop2") - loop2, 3u);

  // A 301 is remembered for the URL and method.
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "/perm");
  EXPECT_EQ(field(r.body, "method"), "GET");
  EXPECT_EQ(nginx_->count("301 GET /perm"), 1u);
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "/perm");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nginx_->count("301 GET /perm"), 1u);
  r = fetch(conn, TEJ_HTTP_METHOD_POST, "/perm", "x");
  EXPECT_EQ(field(r.body, "method"), "POST");
  EXPECT_EQ(nginx_->count("301 POST /perm"), 1u);
  // A chain of two is followed from the cache in one go.
  fetch(conn, TEJ_HTTP_METHOD_GET, "/perm2");
  EXPECT_EQ(nginx_->count("301 GET /perm2"), 1u);
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "/perm2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nginx_->count("301 GET /perm2"), 1u);
  EXPECT_EQ(nginx_->count("301 GET /perm"), 1u);
  // After a flush the server is asked again, and the cache keeps working.
  ASSERT_EQ(tejHttpRedirectCacheFlush(ctx_), 0);
  fetch(conn, TEJ_HTTP_METHOD_GET, "/perm");
  EXPECT_EQ(nginx_->count("301 GET /perm"), 2u);
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "/perm");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nginx_->count("301 GET /perm"), 2u);
  EXPECT_EQ(tejHttpRedirectCacheFlush(200), TEJ_HTTP_ERROR_BAD_ID);
}

// What identifies the caller stays with the server it was meant for; what describes the
// request (its range and condition, what it accepts, the caller's own fields) goes along,
// for a redirect from a response and for one from the permanent cache, to the same
// server and to another.
TEST_F(AuthPeers, CrossHostRedirectLeavesCallerDataBehindAndKeepsTheRequest) {
  ASSERT_EQ(tejHttpAddCookie(ctx_, "http://127.0.0.1/", "sid=abc; Path=/", 0), 0);
  const int32_t conn = connect(a());
  auto setup = [](int32_t req) {
    ASSERT_EQ(tejHttpAddRequestHeader(req, "X-Custom", "mine", 0), 0);
    ASSERT_EQ(tejHttpAddRequestHeader(req, "Authorization", "Basic Zm9vOmJhcg==", 0), 0);
    ASSERT_EQ(tejHttpAddRequestHeader(req, "Proxy-Authorization", "Basic cHJveHk6cHc=", 0), 0);
    ASSERT_EQ(tejHttpAddRequestHeader(req, "Range", "bytes=10-", 0), 0);
    ASSERT_EQ(tejHttpAddRequestHeader(req, "If-Range", "\"v1\"", 0), 0);
    ASSERT_EQ(tejHttpAddRequestHeader(req, "Accept", "application/x-oxa", 0), 0);
  };
  const std::string hostA = a();
  const std::string hostB = "127.0.0.2:" + std::to_string(nginx_->b());
  struct Row {
    const char* what;
    std::string target;
    bool cached;       // asked once before, so the permanent cache answers
    std::string host;  // where the request ended
    const char* auth;  // what is left of the caller's identity there
    const char* pauth;
    const char* cookie;
  } rows[] = {
      // A redirect from a response always drops the credential fields (the cache gives
      // Authorization again where it knows the server).
      {"302 same server", "/abs", false, hostA, "", "", "sid=abc"},
      {"301 same server", "/permsame", false, hostA, "", "", "sid=abc"},
      // From the cache nothing was sent yet: the same server gets the request as made.
      {"cached 301 same server", "/permsame", true, hostA, "Basic", "Basic", "sid=abc"},
      {"302 another server", "/cross", false, hostB, "", "", ""},
      {"301 another server", "/permcross", false, hostB, "", "", ""},
      {"cached 301 another server", "/permcross", true, hostB, "", "", ""},
      // Credentials in the URL do not go along either.
      {"302 another server, user in the URL", "http://bob:pw@" + hostA + "/cross", false, hostB, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string from = row.target.front() == '/' ? row.target.substr(1) : "cross";
    const size_t asked = nginx_->count("301 GET /" + from);
    const Result r = fetchWith(conn, TEJ_HTTP_METHOD_GET, row.target, "", setup);
    EXPECT_EQ(r.send, 0);
    EXPECT_EQ(r.status, 200);
    if (row.cached) {
      EXPECT_EQ(nginx_->count("301 GET /" + from), asked);  // the origin was not asked
    }
    EXPECT_EQ(field(r.body, "host"), row.host);
    EXPECT_EQ(field(r.body, "auth"), row.auth);
    EXPECT_EQ(field(r.body, "pauth"), row.pauth);
    EXPECT_EQ(field(r.body, "cookie"), row.cookie);
    EXPECT_EQ(field(r.body, "custom"), "mine");
    EXPECT_EQ(field(r.body, "range"), "bytes=10-");
    EXPECT_EQ(field(r.body, "ifrange"), "\"v1\"");
    EXPECT_EQ(field(r.body, "accept"), "application/x-oxa");
  }
  // A POST that stays a POST on 307 goes along with its body; the server gets the same
  // method.
  const Result r = fetch(conn, TEJ_HTTP_METHOD_POST, "/cross", "data");
  EXPECT_EQ(field(r.body, "method"), "POST");
}

// The connection a request opens for another server is its own: with that request still
// alive (its body read or not), one thread terminates the context.
TEST_F(AuthPeers, TermWhileARequestHoldsItsRedirectConnection) {
  for (bool readBody : {false, true}) {
    SCOPED_TRACE(readBody);
    if (ctx_ <= 0) {
      ctx_ = tejHttpInit(pool_, 0, 4 << 20);
      ASSERT_GT(ctx_, 0);
      tmpl_ = tejHttpCreateTemplate(ctx_, "oxa-test", 2, 0);
    }
    const int32_t conn = connect(a());
    const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/cross", 0);
    ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
    int32_t status = 0;
    ASSERT_EQ(tejHttpGetStatusCode(req, &status), 0);
    EXPECT_EQ(status, 200);
    char buf[256];
    while (readBody && tejHttpReadData(req, buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(tejHttpTerm(ctx_), 0);
    ctx_ = 0;
  }
}

// A request keeps every connection its redirects opened (A to B, B back to A) until it is
// deleted: the one to B stays open, idle, after the request moved on; deletion closes them
// all, with the body read or not.
TEST_F(AuthPeers, RedirectConnectionsStayWithTheRequestUntilItIsDeleted) {
  const int32_t conn = connect(a());
  for (bool readBody : {true, false}) {
    SCOPED_TRACE(readBody);
    const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/viaB", 0);
    ASSERT_GT(req, 0);
    ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
    int32_t status = 0;
    ASSERT_EQ(tejHttpGetStatusCode(req, &status), 0);
    EXPECT_EQ(status, 401);  // A's answer, after B sent the request back
    char buf[256];
    while (readBody && tejHttpReadData(req, buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(socketsTo("127.0.0.2", nginx_->b()), 1);
    EXPECT_EQ(socketsTo("127.0.0.1", nginx_->a()), 2);  // the base connection and the request's own
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    EXPECT_EQ(socketsTo("127.0.0.2", nginx_->b()), 0);
    EXPECT_EQ(socketsTo("127.0.0.1", nginx_->a()), readBody ? 1 : 0);  // an unread body closes the base too
  }
  EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
}

// Credentials given for a request answer its own scheme, host and port only: server B,
// reached by a redirect from A, gets no answer to its challenge, neither from the URL
// nor from the callback; a redirect back to A answers A's challenge again.
TEST_F(AuthPeers, CredentialsAnswerOnlyTheRequestsOwnOrigin) {
  const int32_t conn = connect(a());
  Answers ans;
  ans.creds = {{"alice", "secret"}};
  auto withCallback = [&](int32_t req) { ASSERT_EQ(tejHttpSetAuthInfoCallback(req, answerAuth, &ans), 0); };
  Result r = fetchWith(conn, TEJ_HTTP_METHOD_GET, "/cross401", "", withCallback);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ans.calls, 0);
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "http://alice:secret@" + a() + "/cross401");
  EXPECT_EQ(r.status, 401);  // B takes alice's password: none was sent
  // A to B to A: the challenge of the request's own server is answered.
  r = fetchWith(conn, TEJ_HTTP_METHOD_GET, "/viaB", "", withCallback);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret a\n");
  EXPECT_EQ(ans.calls, 1);
  // A request made for B itself is answered there.
  const int32_t connB = connect("127.0.0.2:" + std::to_string(nginx_->b()));
  r = fetchWith(connB, TEJ_HTTP_METHOD_GET, "/private/a.txt", "", withCallback);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ans.calls, 2);
  tejHttpDeleteConnection(connB);
  tejHttpDeleteConnection(conn);
}

TEST_F(AuthPeers, CookiesFromResponsesAndBackToTheServer) {
  auto refuseOne = [](int32_t, const char*, const char* value, size_t, void*) -> int32_t {
    return std::strncmp(value, "refused=", 8) == 0 ? 1 : 0;
  };
  ASSERT_EQ(tejHttpSetCookieRecvCallback(tmpl_, refuseOne, nullptr), 0);
  const int32_t conn = connect(p());
  Result r = fetch(conn, TEJ_HTTP_METHOD_GET, "/cookies/set");
  EXPECT_EQ(r.status, 200);
  // The foreign domain and the refused one are not stored; the secure one is not sent
  // over http; the longer path comes first.
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "/cookies/echo");
  EXPECT_EQ(r.body, "kept=2; plain=1");
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "/cookiesx");
  EXPECT_EQ(r.body, "plain=1");
  // A send callback that refuses leaves the field out; cookies can be turned off.
  auto veto = [](int32_t, const char*, const char*, void*) -> int32_t { return -1; };
  r = fetchWith(conn, TEJ_HTTP_METHOD_GET, "/cookies/echo", "",
                [&](int32_t req) { tejHttpSetCookieSendCallback(req, veto, nullptr); });
  EXPECT_EQ(r.body, "<none>");
  r = fetchWith(conn, TEJ_HTTP_METHOD_GET, "/cookies/echo", "", [](int32_t req) { tejHttpSetCookieEnabled(req, 0); });
  EXPECT_EQ(r.body, "<none>");
  TejHttpCookieStats st{};
  ASSERT_EQ(tejHttpGetCookieStats(ctx_, &st), 0);
  EXPECT_EQ(st.cookieNum, 3u);
}

// An https server that redirects to plain http: a request that carries credentials,
// cookies or a body kept across the redirect does not follow it.
TEST_F(AuthPeers, HttpsToHttpRedirectRefusedForCredentialsCookiesAndBodies) {
  namespace certgen = oxa::certgen;
  const std::string dir = root_->path() + "/tls";
  certgen::makeDirs(dir + "/www");
  root_->writeFile("/etc/hosts", "127.0.0.1 tls-test.local\n");
  const int64_t now = certgen::now();
  auto spec = [&](const std::string& name, bool ca, uint64_t serial) {
    certgen::CertSpec s;
    s.commonName = name;
    if (!ca) s.dnsNames = {name};
    s.ca = ca;
    s.notBefore = now - 86400;
    s.notAfter = now + 86400 * 30;
    s.serial = serial;
    return s;
  };
  EVP_PKEY* caKey = certgen::newKey(2048);
  EVP_PKEY* key = certgen::newKey(2048);
  X509* ca = certgen::makeCert(spec("Oxa Redirect CA", true, 1), caKey, nullptr, nullptr);
  X509* leaf = certgen::makeCert(spec("tls-test.local", false, 2), key, ca, caKey);
  std::string caPem = certgen::certPem(ca);
  certgen::writeFile(dir + "/site.pem", certgen::certPem(leaf) + caPem);
  certgen::writeFile(dir + "/key.pem", certgen::keyPem(key));
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  const std::string down = "http://127.0.0.1:" + std::to_string(nginx_->a()) + "/target";
  oxa::test::NginxTls tls({{dir + "/site.pem", dir + "/key.pem"}}, dir + "/www",
                          "    location = /down302 { return 302 " + down + "; }\n" +
                              "    location = /down307 { return 307 " + down + "; }\n" +
                              "    location = /down401 { return 302 http://127.0.0.1:" + std::to_string(nginx_->a()) +
                              "/private/a.txt; }\n");
  ASSERT_TRUE(tls.ok());

  tejSslGlobalInit();
  const int32_t ssl = tejSslInit(512 * 1024);
  ASSERT_GT(ssl, 0);
  const int32_t ctx = tejHttpInit(pool_, ssl, 4 << 20);
  ASSERT_GT(ctx, 0);
  TejSslData caData{reinterpret_cast<uint8_t*>(caPem.data()), static_cast<uint32_t>(caPem.size())};
  TejSslData* list[] = {&caData};
  ASSERT_EQ(tejHttpsLoadCert(ctx, 1, list, nullptr, nullptr), 0);
  const int32_t tmpl = tejHttpCreateTemplate(ctx, "oxa-test", 2, 0);
  const std::string origin = "tls-test.local:" + std::to_string(tls.port(0));
  const int32_t conn = tejHttpCreateConnectionWithURL(tmpl, ("https://" + origin + "/").c_str(), 1);
  ASSERT_GT(conn, 0);

  struct Row {
    const char* what;
    int32_t method;
    std::string target;
    bool cookie;
    bool header;
    int32_t status;
    const char* method_seen;
    bool callback = false;
  } rows[] = {
      {"plain GET", TEJ_HTTP_METHOD_GET, "/down302", false, false, 200, "GET"},
      {"POST becomes GET", TEJ_HTTP_METHOD_POST, "/down302", false, false, 200, "GET"},
      {"POST kept by 307", TEJ_HTTP_METHOD_POST, "/down307", false, false, 307, ""},
      {"URL credentials", TEJ_HTTP_METHOD_GET, "https://u:p@" + origin + "/down302", false, false, 302, ""},
      {"Authorization field", TEJ_HTTP_METHOD_GET, "/down302", false, true, 302, ""},
      {"cookie", TEJ_HTTP_METHOD_GET, "/down302", true, false, 302, ""},
      // Followed, but the plain server's challenge is not answered with what the
      // application would give for the https one.
      {"credentials callback", TEJ_HTTP_METHOD_GET, "/down401", false, false, 401, "", true},
  };
  Answers ans;
  ans.creds = {{"alice", "secret"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(tejHttpCookieFlush(ctx), 0);
    if (row.cookie) {
      ASSERT_EQ(tejHttpAddCookie(ctx, "https://tls-test.local/", "sid=1; Path=/", 0), 0);
    }
    const std::string body = row.method == TEJ_HTTP_METHOD_POST ? "data" : "";
    const bool url = row.target.rfind("https", 0) == 0;
    const int32_t req = url ? tejHttpCreateRequestWithURL(conn, row.method, row.target.c_str(), body.size())
                            : tejHttpCreateRequest(conn, row.method, row.target.c_str(), body.size());
    ASSERT_GT(req, 0);
    if (row.header) {
      ASSERT_EQ(tejHttpAddRequestHeader(req, "Authorization", "Bearer t0ken", 0), 0);
    }
    if (row.callback) {
      ASSERT_EQ(tejHttpSetAuthInfoCallback(req, answerAuth, &ans), 0);
    }
    ASSERT_EQ(tejHttpSendRequest(req, body.empty() ? nullptr : body.data(), body.size()), 0);
    int32_t status = 0;
    ASSERT_EQ(tejHttpGetStatusCode(req, &status), 0);
    EXPECT_EQ(status, row.status);
    std::string got;
    char buf[1024];
    for (int32_t n; (n = tejHttpReadData(req, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    if (status == 200) {
      EXPECT_EQ(field(got, "method"), row.method_seen);
      EXPECT_EQ(field(got, "cookie"), "");
    }
    tejHttpDeleteRequest(req);
  }
  EXPECT_EQ(ans.calls, 0);
  EXPECT_EQ(tejHttpTerm(ctx), 0);
  EXPECT_EQ(tejSslTerm(ssl), 0);
}

// A realm longer than a user-name buffer reaches the callback whole, and the credentials
// given for it answer the next challenge of that realm from the cache.
TEST_F(AuthPeers, ALongRealmIsShownWholeAndFoundAgain) {
  ASSERT_EQ(tejHttpAuthCacheFlush(ctx_), 0);
  Answers ans;
  ans.creds = {{"alice", "wonder land"}};
  ASSERT_EQ(tejHttpSetAuthInfoCallback(tmpl_, answerAuth, &ans), 0);
  const int32_t conn = connect(p());
  const int before = challenges();
  Result r = fetch(conn, TEJ_HTTP_METHOD_GET, "/longrealm/a/one");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(ans.realms.size(), 1u);
  EXPECT_EQ(ans.realms[0], std::string(300, 'r'));
  // Read back from an export the entry is known but not proven: it is not sent at once,
  // but the challenge finds it.
  size_t need = 0;
  ASSERT_EQ(tejHttpAuthCacheExport(ctx_, nullptr, 0, &need), 0);
  std::vector<uint8_t> block(need);
  ASSERT_EQ(tejHttpAuthCacheExport(ctx_, block.data(), block.size(), &need), 0);
  ASSERT_EQ(tejHttpAuthCacheFlush(ctx_), 0);
  ASSERT_EQ(tejHttpAuthCacheImport(ctx_, block.data(), block.size()), 0);
  r = fetch(conn, TEJ_HTTP_METHOD_GET, "/longrealm/a/two");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "welcome");
  EXPECT_EQ(ans.calls, 1);
  EXPECT_EQ(challenges() - before, 2);
  tejHttpDeleteConnection(conn);
  ASSERT_EQ(tejHttpSetAuthInfoCallback(tmpl_, nullptr, nullptr), 0);
}

// Non-blocking: the 401's body arrives after its header; the answer chosen first is sent
// once the body is skipped, without asking the application again.
TEST_F(AuthPeers, NonBlockingRetryWaitsForTheChallengeBody) {
  Answers ans;
  ans.creds = {{"alice", "wonder land"}};
  TejHttpEpollHandle eh = nullptr;
  ASSERT_EQ(tejHttpCreateEpoll(ctx_, &eh), 0);
  const int32_t conn = connect(p());
  const int32_t req = tejHttpCreateRequest(conn, TEJ_HTTP_METHOD_GET, "/slow401", 0);
  ASSERT_GT(req, 0);
  ASSERT_EQ(tejHttpSetAuthInfoCallback(req, answerAuth, &ans), 0);
  ASSERT_EQ(tejHttpSetNonblock(req, 1), 0);
  ASSERT_EQ(tejHttpSetEpoll(req, eh, nullptr), 0);
  int32_t rc = 0;
  int waits = 0;
  TejHttpWaitEvent ev[4];
  while ((rc = tejHttpSendRequest(req, nullptr, 0)) == TEJ_HTTP_ERROR_WOULD_BLOCK) {
    ASSERT_GE(tejHttpWaitRequest(eh, ev, 4, 5'000'000), 0);
    ASSERT_LT(++waits, 1000);
  }
  ASSERT_EQ(rc, 0);
  int32_t status = 0;
  ASSERT_EQ(tejHttpGetStatusCode(req, &status), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ans.calls, 1);
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  EXPECT_EQ(tejHttpDestroyEpoll(ctx_, eh), 0);
}

// No credential, cookie or token value reaches a log line, whatever the library reports.
TEST_F(AuthPeers, LogLinesCarryNoSecrets) {
  Answers ans;
  ans.creds = {{"alice", "secret"}};
  ASSERT_EQ(tejHttpSetAuthInfoCallback(tmpl_, answerAuth, &ans), 0);
  ASSERT_EQ(tejHttpAddCookie(ctx_, "http://127.0.0.1/", "sid=cookievalue42; Path=/", 0), 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int32_t a = connect(this->a());
  fetch(a, TEJ_HTTP_METHOD_GET, "/private/a.txt");
  fetch(a, TEJ_HTTP_METHOD_GET, "http://alice:urlpass77@" + this->a() + "/cross");
  fetchWith(a, TEJ_HTTP_METHOD_GET, "/cross", "",
            [](int32_t req) { tejHttpAddRequestHeader(req, "Authorization", "Bearer tokenvalue99", 0); });
  Answers wrong;
  wrong.creds = {{"alice", "wrongpass55"}};
  const int32_t pc = connect(p());
  fetchWith(pc, TEJ_HTTP_METHOD_GET, "/digest/auth/log", "",
            [&](int32_t req) { tejHttpSetAuthInfoCallback(req, answerAuth, &wrong); });
  fetch(pc, TEJ_HTTP_METHOD_GET, "/cookies/set");
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[LibHttp]"), std::string::npos);  // the library did report
  for (const char* secret : {"secret", "YWxpY2U6c2VjcmV0", "cookievalue42", "urlpass77", "tokenvalue99",
                             "wrongpass55", "kept=2", "plain=1"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
  }
  ASSERT_EQ(tejHttpSetAuthInfoCallback(tmpl_, nullptr, nullptr), 0);
}

// Both field builders measure first (no out), then write into a buffer of the caller's
// size; a short buffer is refused, never cut.
TEST(AuthValues, MeasuredThenWrittenIntoTheCallersSize) {
  using namespace oxa::http;
  size_t need = 0;
  EXPECT_EQ(_tejHttpCreateBasicAuthHeaderOnCtx(0, nullptr, &need, 0, "alice", "secret"), 0);
  EXPECT_EQ(need, 23u);  // 4 x ((5 + 6 + 3) / 3) + 7
  std::string out(need, 'x');
  EXPECT_EQ(_tejHttpCreateBasicAuthHeaderOnCtx(0, out.data(), nullptr, need - 1, "alice", "secret"),
            TEJ_HTTP_ERROR_NO_MEMORY);
  ASSERT_EQ(_tejHttpCreateBasicAuthHeaderOnCtx(0, out.data(), nullptr, need, "alice", "secret"), 0);
  EXPECT_STREQ(out.c_str(), "Basic YWxpY2U6c2VjcmV0");
  EXPECT_EQ(_tejHttpCreateBasicAuthHeaderOnCtx(0, nullptr, &need, 0, nullptr, "secret"), TEJ_HTTP_ERROR_INVALID);
  EXPECT_EQ(_tejHttpCreateBasicAuthHeaderOnCtx(0, nullptr, &need, 0, "alice", nullptr), TEJ_HTTP_ERROR_INVALID);
  // Credentials count up to 256 characters each.
  const std::string longUser(300, 'u');
  EXPECT_EQ(_tejHttpCreateBasicAuthHeaderOnCtx(0, nullptr, &need, 0, longUser.c_str(), "secret"), 0);
  EXPECT_EQ(need, 4u * ((256 + 6 + 3) / 3) + 7);

  TejHttpDigestElement de{};
  const char* texts[kAuthTexts] = {"oxa", "auth", "n0nce", "op", nullptr, nullptr};
  for (int i = 0; i < kAuthTexts; ++i) {
    de.text[i] = texts[i];
    de.len[i] = texts[i] ? std::strlen(texts[i]) : 0;
  }
  de.nc = 1;
  need = 0;
  ASSERT_EQ(_tejHttpCreateDigestAuthHeader(nullptr, &need, 0, "alice", "pw", "/x", TEJ_HTTP_METHOD_GET, nullptr, 0,
                                           &de), 0);
  ASSERT_GT(need, 1u);
  std::string d(need, 'x');
  EXPECT_EQ(_tejHttpCreateDigestAuthHeader(d.data(), nullptr, need - 1, "alice", "pw", "/x", TEJ_HTTP_METHOD_GET,
                                           nullptr, 0, &de), TEJ_HTTP_ERROR_SIZE);
  ASSERT_EQ(_tejHttpCreateDigestAuthHeader(d.data(), nullptr, need, "alice", "pw", "/x", TEJ_HTTP_METHOD_GET, nullptr,
                                           0, &de), 0);
  EXPECT_EQ(std::strlen(d.c_str()), need - 1);
  EXPECT_EQ(d.rfind("Digest username=\"alice\", realm=\"oxa\", nonce=\"n0nce\", uri=\"/x\", qop=auth, nc=00000001", 0),
            0u) << d;
  EXPECT_NE(d.find("opaque=\"op\""), std::string::npos) << d;
  EXPECT_EQ(_tejHttpCreateDigestAuthHeader(nullptr, &need, 0, "alice", "pw", "/x", 8, nullptr, 0, &de),
            TEJ_HTTP_ERROR_BAD_METHOD);
  EXPECT_EQ(_tejHttpCreateDigestAuthHeader(nullptr, &need, 0, nullptr, "pw", "/x", TEJ_HTTP_METHOD_GET, nullptr, 0,
                                           &de), TEJ_HTTP_ERROR_INVALID);
  for (const int missing : {static_cast<int>(kAuthRealm), static_cast<int>(kAuthQop), static_cast<int>(kAuthNonce)}) {
    TejHttpDigestElement partial = de;
    partial.text[missing] = nullptr;
    EXPECT_EQ(_tejHttpCreateDigestAuthHeader(nullptr, &need, 0, "alice", "pw", "/x", TEJ_HTTP_METHOD_GET, nullptr, 0,
                                             &partial), TEJ_HTTP_ERROR_INVALID) << missing;
  }
}

}  // namespace
