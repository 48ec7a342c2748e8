// Abort of a blocking send from another thread in each step that waits on the network:
// the name lookup (a name server that reads the query and never answers) and the connect
// (a listener whose accept queue is full drops the SYN). Both peers live on the loopback
// of a network namespace of the test's own; the abort comes once the peer has seen the
// step under way, and the send reports the library's abort code whatever the step.
// And deletion from another thread while the request's own send or read runs: the
// running call is ended and the deletion waits for it, so the connection is never torn
// down under it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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
#include "testing/wait.h"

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

// The send and receive queues of the established loopback TCP sockets of the calling
// thread's namespace, by the local port.
struct TcpQueues {
  uint16_t local = 0;
  uint16_t remote = 0;
  unsigned long tx = 0;
  unsigned long rx = 0;
};

std::vector<TcpQueues> establishedSockets() {
  std::vector<TcpQueues> out;
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues;
    fields >> slot >> local >> rem >> state >> queues;
    if (state != "01") continue;
    TcpQueues q;
    q.local = static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    q.remote = static_cast<uint16_t>(std::stoul(rem.substr(rem.find(':') + 1), nullptr, 16));
    q.tx = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    q.rx = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    out.push_back(q);
  }
  return out;
}

// Everything the server on port sent has been taken in by the client's reader: the
// server's socket has nothing unacknowledged and the client's nothing unread.
bool allSentWasRead(uint16_t port) {
  const std::vector<TcpQueues> sockets = establishedSockets();
  const bool server = std::any_of(sockets.begin(), sockets.end(), [&](const TcpQueues& q) {
    return q.local == port && q.tx == 0;
  });
  const bool client = std::any_of(sockets.begin(), sockets.end(), [&](const TcpQueues& q) {
    return q.remote == port && q.rx == 0;
  });
  return server && client;
}

// A loopback HTTP server of the test's own: accepts one connection, reads a request
// header from it, answers with what the test gives.
class Server {
 public:
  Server() {
    if (bindTo(listener_.fd, 0) && ::listen(listener_.fd, 4) == 0) port_ = localPort(listener_.fd);
  }
  uint16_t port() const { return port_; }
  int listener() const { return listener_.fd; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The next connection; -1 when none comes.
  int accept() {
    if (!readable(listener_.fd)) return -1;
    return ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  Fd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port_ = 0;
};

// Reads one request header from fd: false when the client closed first.
bool readRequest(int fd) {
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (!readable(fd)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True once the client has closed the connection (the peer reads to its end).
bool closedByClient(int fd) {
  char buf[4096];
  for (;;) {
    if (!readable(fd)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return n == 0;
  }
}

// A call of the library on a thread of its own, with the thread's kernel id published.
class Running {
 public:
  explicit Running(std::function<int32_t()> call)
      : thread_([this, call = std::move(call)] {
          tid_ = static_cast<long>(::gettid());
          result_ = call();
        }) {}
  ~Running() {
    if (thread_.joinable()) thread_.join();
  }
  // True once the call sleeps in the kernel (nothing else makes the thread wait).
  bool waiting() const { return oxa::test::threadSleeps(tid_); }
  int32_t result() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<long> tid_{0};
  int32_t result_ = 1;
  std::thread thread_;
};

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

  // A kept-alive connection to the test's own server and a GET of its root on it.
  int32_t connection(const Server& server) {
    EXPECT_NE(server.port(), 0);
    const int32_t conn = tejHttpCreateConnectionWithURL(tmpl_, server.url().c_str(), 1);
    EXPECT_GT(conn, 0);
    return conn;
  }
  static int32_t get(int32_t conn, const Server& server) {
    const int32_t req = tejHttpCreateRequestWithURL(conn, TEJ_HTTP_METHOD_GET, server.url().c_str(), 0);
    EXPECT_GT(req, 0);
    return req;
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

// A read of the body, blocked after the first bytes of the body, is ended by a deletion
// from another thread; the deletion returns after it, the read hands out the bytes it had
// and the connection, closed (its body was not read), serves the next request.
TEST_F(HttpAbort, DeletionDuringABodyReadEndsItWithTheBytesItHad) {
  Server server;
  const int32_t conn = connection(server);
  const int32_t req = get(conn, server);
  ASSERT_FALSE(HasFailure());
  std::string part(1000, '\0');
  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>('a' + i % 26);
  std::atomic<bool> sent{false};
  bool closed = false;
  std::thread peer([&] {
    Fd fd(server.accept());
    if (fd.fd < 0 || !readRequest(fd.fd)) return;
    sent = sendAll(fd.fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + part);
    closed = closedByClient(fd.fd);
  });
  ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
  ASSERT_TRUE(oxa::test::eventually([&] { return sent.load(); }));
  std::vector<char> buf(64 * 1024);
  Running reader([&] { return tejHttpReadData(req, buf.data(), buf.size()); });
  // The part is in the reader's hands and the reader waits for the rest.
  EXPECT_TRUE(oxa::test::eventually([&] { return allSentWasRead(server.port()); }));
  EXPECT_TRUE(reader.waiting());
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  const int32_t n = reader.result();
  ASSERT_EQ(n, static_cast<int32_t>(part.size()));
  EXPECT_EQ(std::string(buf.data(), part.size()), part);
  EXPECT_EQ(tejHttpReadData(req, buf.data(), buf.size()), TEJ_HTTP_ERROR_BAD_ID);
  peer.join();
  EXPECT_TRUE(closed);
  // The lease is free: the next request takes the connection.
  std::thread next([&] {
    Fd fd(server.accept());
    if (fd.fd < 0 || !readRequest(fd.fd)) return;
    if (sendAll(fd.fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) closedByClient(fd.fd);
  });
  const int32_t again = get(conn, server);
  EXPECT_EQ(tejHttpSendRequest(again, nullptr, 0), 0);
  char small[8];
  EXPECT_EQ(tejHttpReadData(again, small, sizeof small), 2);
  EXPECT_EQ(std::string(small, 2), "ok");
  EXPECT_EQ(tejHttpDeleteRequest(again), 0);
  EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  next.join();
}

// A connection whose request was aborted keeps its abort mark when it is closed: it is
// opened again for the next request, and the socket kept alive after that one is not
// taken for a later request (a fresh one is).
TEST_F(HttpAbort, AnAbortedConnectionIsOpenedAgainAndKeepsItsMark) {
  Server server;
  const int32_t conn = connection(server);
  const int32_t req = get(conn, server);
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> sent{false};
  bool closed = false;
  std::thread peer([&] {
    Fd fd(server.accept());
    if (fd.fd < 0 || !readRequest(fd.fd)) return;
    sent = sendAll(fd.fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npart");
    closed = closedByClient(fd.fd);
  });
  ASSERT_EQ(tejHttpSendRequest(req, nullptr, 0), 0);
  ASSERT_TRUE(oxa::test::eventually([&] { return sent.load(); }));
  EXPECT_EQ(tejHttpAbortRequest(req), 0);
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  peer.join();
  EXPECT_TRUE(closed);

  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  bool reused = false, fresh = false;
  std::thread next([&] {
    Fd first(server.accept());
    if (first.fd < 0 || !readRequest(first.fd) || !sendAll(first.fd, ok)) return;
    // The following request comes on the same socket or on a new one.
    for (;;) {
      pollfd p[2] = {{first.fd, POLLIN, 0}, {server.listener(), POLLIN, 0}};
      if (::poll(p, 2, kGuardMs) <= 0) return;
      if (p[1].revents & POLLIN) {
        Fd second(server.accept());
        fresh = second.fd >= 0 && readRequest(second.fd) && sendAll(second.fd, ok) && closedByClient(second.fd);
        return;
      }
      char b[1024];
      const ssize_t n = ::recv(first.fd, b, sizeof b, MSG_PEEK);
      if (n > 0) {
        reused = readRequest(first.fd) && sendAll(first.fd, ok) && closedByClient(first.fd);
        return;
      }
      if (n <= 0) first.fd = (::close(first.fd), -1);  // closed by the client: poll waits for the new one
    }
  });
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const int32_t again = get(conn, server);
    EXPECT_EQ(tejHttpSendRequest(again, nullptr, 0), 0);
    char small[8];
    EXPECT_EQ(tejHttpReadData(again, small, sizeof small), 2);
    EXPECT_EQ(std::string(small, 2), "ok");
    EXPECT_EQ(tejHttpDeleteRequest(again), 0);
    TejHttpDbgConnectionStat st{};
    ASSERT_EQ(tejHttpDbgGetConnectionStat(conn, &st), 0);
    EXPECT_EQ(st.isAborted, 1);
    EXPECT_EQ(st.isIdleAndAlive, 0);
  }
  EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
  next.join();
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(reused);
}

// A send waiting for the response header is ended by a deletion from another thread with
// the abort code, before the deletion returns.
TEST_F(HttpAbort, DeletionDuringTheWaitForTheHeaderEndsTheSend) {
  Server server;
  const int32_t conn = connection(server);
  const int32_t req = get(conn, server);
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> asked{false};
  bool closed = false;
  std::thread peer([&] {
    Fd fd(server.accept());
    if (fd.fd < 0) return;
    asked = readRequest(fd.fd);
    closed = closedByClient(fd.fd);
  });
  Running sender([&] { return tejHttpSendRequest(req, nullptr, 0); });
  EXPECT_TRUE(oxa::test::eventually([&] { return asked.load(); }));
  EXPECT_TRUE(sender.waiting());
  EXPECT_EQ(tejHttpDeleteRequest(req), 0);
  EXPECT_EQ(sender.result(), TEJ_HTTP_ERROR_ABORTED);
  peer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(tejHttpDeleteConnection(conn), 0);
}

// A send waiting for the lease of a connection another request holds is ended by its
// deletion with the abort code; the holder goes on undisturbed and the connection then
// serves the next request.
TEST_F(HttpAbort, DeletionDuringTheWaitForTheLeaseEndsTheSend) {
  Server server;
  const int32_t conn = connection(server);
  ASSERT_FALSE(HasFailure());
  int served = 0;
  std::thread peer([&] {
    Fd fd(server.accept());
    while (fd.fd >= 0 && readRequest(fd.fd) &&
           sendAll(fd.fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")) {
      ++served;
    }
  });
  const int32_t holder = get(conn, server);
  ASSERT_EQ(tejHttpSendRequest(holder, nullptr, 0), 0);  // holds the lease: its body is unread
  const int32_t waiter = get(conn, server);
  ASSERT_EQ(tejHttpSetConnectTimeOut(waiter, static_cast<uint32_t>(kGuardMs) * 1000), 0);
  Running sender([&] { return tejHttpSendRequest(waiter, nullptr, 0); });
  EXPECT_TRUE(sender.waiting());
  EXPECT_EQ(tejHttpDeleteRequest(waiter), 0);
  EXPECT_EQ(sender.result(), TEJ_HTTP_ERROR_ABORTED);
  char buf[16];
  EXPECT_EQ(tejHttpReadData(holder, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(tejHttpReadData(holder, buf, sizeof buf), 0);
  EXPECT_EQ(tejHttpDeleteRequest(holder), 0);
  const int32_t next = get(conn, server);
  EXPECT_EQ(tejHttpSendRequest(next, nullptr, 0), 0);  // on the kept-alive connection
  EXPECT_EQ(tejHttpReadData(next, buf, sizeof buf), 5);
  EXPECT_EQ(tejHttpDeleteRequest(next), 0);
  EXPECT_EQ(tejHttpDeleteConnection(conn), 0);  // closes the idle connection: the peer ends
  peer.join();
  EXPECT_EQ(served, 2);
}

}  // namespace
