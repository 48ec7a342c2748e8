// Abort of a blocking send from another thread in each step that waits on the network:
// the name lookup (a name server that reads the query and never answers) and the connect
// (a listener whose accept queue is full drops the SYN). Both peers live on the loopback
// of a network namespace of the test's own; the abort comes once the peer has seen the
// step under way, and the send reports the library's abort code whatever the step.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "host/temp_root.h"
#include "http/http.h"
#include "http/http_errors.h"
#include "net/dns.h"
#include "net/net.h"
#include "netns.h"
#include "peers.h"
#include "test_context.h"

namespace {

// A bound on the waits below, so that a broken step fails the test instead of hanging
// it; every wait ends on an event long before.
constexpr auto kGuard = std::chrono::seconds(60);
constexpr int kGuardMs = 60'000;

// A socket of the test's own, closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool bindTo(int fd, uint16_t port) {
  const sockaddr_in a = oxa::test::loopback(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kGuardMs) == 1;
}

// True when the calling thread's namespace has a TCP socket in SYN-SENT towards the
// loopback port.
bool synSentTo(uint16_t port) {
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "02") return true;
  }
  return false;
}

// The peer that holds one step of a request: prepared before the send, waited on after.
struct Step {
  const char* name;
  // Sets the peer up; the URL the request is to fetch, empty on a failure.
  std::function<std::string()> prepare;
  // Returns once the request is inside the step.
  std::function<bool()> reached;
};

class HttpAbort : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<oxa::test::NetNs>("habort");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    root_ = std::make_unique<host::TempRoot>(false);
    root_->writeFile("/etc/hosts", "# no names here\n");
    ASSERT_EQ(tejNetInit(), 0);
    ASSERT_EQ(tejNetClearDnsCache(nullptr), 0);
    pool_ = tejNetPoolCreate("HttpAbortTestPool", 256 * 1024, 0);
    ASSERT_GE(pool_, 0);
    ASSERT_NO_FATAL_FAILURE(oxa::test::openContext(pool_, 4 << 20, &ctx_, &tmpl_));
  }
  void TearDown() override {
    oxa::test::endContext(ctx_);
    if (pool_ >= 0) {
      tejNetSetDnsInfo(nullptr, 0);
      tejNetPoolDestroy(pool_);
    }
    root_.reset();
    ns_.reset();
  }

  std::unique_ptr<oxa::test::NetNs> ns_;
  std::unique_ptr<host::TempRoot> root_;
  int32_t pool_ = -1;
  int32_t ctx_ = 0;
  int32_t tmpl_ = 0;
};

TEST_F(HttpAbort, AbortInEachNetworkStepEndsTheSendWithTheAbortCode) {
  // The name server: reads the query and never answers.
  Fd dns(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The server: its accept queue (room for one) holds a connection nobody accepts.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  uint16_t port = 0;
  Step steps[] = {
      {"name lookup",
       [&] {
         if (!bindTo(dns.fd, 53)) return std::string();
         TejNetDnsServers servers{};
         servers.primary.s_addr = htonl(INADDR_LOOPBACK);
         if (tejNetSetDnsInfo(&servers, 0) != 0) return std::string();
         return std::string("http://never-answered.test/");
       },
       [&] {
         char query[512];
         return readable(dns.fd) && ::recv(dns.fd, query, sizeof query, 0) > 0;
       }},
      {"connect",
       [&] {
         if (!bindTo(listener.fd, 0) || ::listen(listener.fd, 0) != 0) return std::string();
         port = localPort(listener.fd);
         const sockaddr_in a = oxa::test::loopback(port);
         if (::connect(filler.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::string();
         if (!readable(listener.fd)) return std::string();  // the filler is in the queue
         return "http://127.0.0.1:" + std::to_string(port) + "/";
       },
       [&] {
         const auto end = std::chrono::steady_clock::now() + kGuard;
         while (!synSentTo(port)) {
           if (std::chrono::steady_clock::now() > end) return false;
           std::this_thread::yield();
         }
         return true;
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string url = s.prepare();
    ASSERT_FALSE(url.empty());
    const int32_t conn = tejHttpCreateConnectionWithURL(tmpl_, url.c_str(), 0);
    ASSERT_GT(conn, 0);
    const int32_t req = tejHttpCreateRequestWithURL(conn, TEJ_HTTP_METHOD_GET, url.c_str(), 0);
    ASSERT_GT(req, 0);
    std::atomic<int32_t> result{1};
    std::thread sender([&] { result = tejHttpSendRequest(req, nullptr, 0); });
    const bool reached = s.reached();
    EXPECT_TRUE(reached);
    EXPECT_EQ(tejHttpAbortRequest(req), 0);
    sender.join();
    EXPECT_EQ(result.load(), TEJ_HTTP_ERROR_ABORTED);
    int32_t last = 0;
    EXPECT_EQ(tejHttpGetLastErrno(req, &last), 0);
    EXPECT_EQ(last, TEJ_HTTP_ERROR_ABORTED);
    // The request stays failed with the abort.
    EXPECT_EQ(tejHttpSendRequest(req, nullptr, 0), TEJ_HTTP_ERROR_ABORTED);
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  }
}

// An abort that comes before the send is seen by the send's first step.
TEST_F(HttpAbort, AbortBeforeTheSendEndsItAtOnce) {
  for (const char* url : {"http://never-asked.test/", "http://127.0.0.1:9/"}) {
    SCOPED_TRACE(url);
    const int32_t conn = tejHttpCreateConnectionWithURL(tmpl_, url, 0);
    ASSERT_GT(conn, 0);
    const int32_t req = tejHttpCreateRequestWithURL(conn, TEJ_HTTP_METHOD_GET, url, 0);
    ASSERT_GT(req, 0);
    EXPECT_EQ(tejHttpAbortRequest(req), 0);
    EXPECT_EQ(tejHttpSendRequest(req, nullptr, 0), TEJ_HTTP_ERROR_ABORTED);
    EXPECT_EQ(tejHttpDeleteRequest(req), 0);
    EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  }
}

}  // namespace
