// The resolver against dnsmasq and a small Python DNS fixture in a peer namespace:
// A and PTR lookups, CNAME chains, NXDOMAIN, TTL expiry through the cache, blocking and
// epoll-driven lookups, abort, and the answers dnsmasq cannot show (truncation and TCP
// with EDNS0, wrong ids, server failure, compression loops, pointers outside, oversize).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "addr_text.h"
#include "host/path.h"
#include "host/peers.h"
#include "net/dns.h"
#include "net/net.h"
#include "netns.h"
#include "testing/wait.h"

namespace {

constexpr const char* kDnsmasq = "10.77.0.1";
constexpr const char* kFixture = "10.77.0.3";
constexpr const char* kFixture2 = "10.77.0.4";  // a second fixture, sharing the log
// A reset connection as the library reports it (the platform's ECONNRESET).
constexpr int32_t kConnectionReset = TEJ_NET_ERROR_KERNEL_BASE + 54;

using oxa::test::ip;
using oxa::test::text;

void setServers(const char* primary, const char* secondary) {
  TejNetDnsServers s{ip(primary), secondary ? ip(secondary) : TejNetInAddr{0}};
  ASSERT_EQ(tejNetSetDnsInfo(&s, 0), 0);
}

// A resolver context on a pool of its own, made and ended by a fixture.
struct ResolverOnPool {
  int32_t pool = -1;
  int32_t id = -1;
  void make(const char* poolName, const char* name) {
    pool = tejNetPoolCreate(poolName, 16384, 0);
    ASSERT_GE(pool, 3000);
    id = tejNetResolverCreate(name, pool, 0);
    ASSERT_GE(id, 0);
  }
  void end() {
    if (id >= 0) {
      EXPECT_EQ(tejNetResolverDestroy(id), 0);
    }
    if (pool >= 0) {
      EXPECT_EQ(tejNetPoolDestroy(pool), 0);
    }
  }
};

class NetResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    tejNetClearDnsCache(nullptr);
    ns_ = std::make_unique<oxa::test::NetNs>("dns");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_EQ(ns_->run("ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up"), 0);
    ASSERT_EQ(ns_->run("ip addr add 10.77.0.3/24 dev peer0 && ip addr add 10.77.0.4/24 dev peer0", true), 0);
    log_ = "/tmp/oxa_dns_fixture_" + std::to_string(::getpid()) + ".log";
    std::remove(log_.c_str());
    dnsmasq_ = ns_->spawnPeer({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                               "--bind-interfaces", "--listen-address=10.77.0.1", "--port=53", "--pid-file=",
                               "--local=/test/", "--host-record=alpha.test,10.77.0.50",
                               "--host-record=servfail.fixture.test,10.77.0.51",
                               "--host-record=short.test,10.77.0.60,3", "--cname=alias.test,alpha.test",
                               "--cname=alias2.test,alias.test"});
    // The system's interpreter starts fast; a version manager's shim may take seconds.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    for (const char* address : {kFixture, kFixture2}) {
      ns_->spawnPeer({python, std::string(OXA_SOURCE_DIR) + "/net/tests/dns_fixture.py", address, log_});
    }
    // Every server is listening before a test asks it: dnsmasq on UDP, each fixture on UDP
    // and TCP (a fixture binds them one after the other, and its interpreter may start
    // slowly on a loaded machine).
    ASSERT_TRUE(oxa::test::eventually([&] {
      return ns_->run("ss -lnu | grep -q 10.77.0.1:53 && ss -lnu | grep -q 10.77.0.3:53 && "
                      "ss -lnu | grep -q 10.77.0.4:53 && ss -lnt | grep -q 10.77.0.3:53 && "
                      "ss -lnt | grep -q 10.77.0.4:53",
                      true) == 0;
    })) << "the DNS servers did not start listening";
    resolver_.make("TestResolverPool", "TestResolver");
    pool_ = resolver_.pool;
    id_ = resolver_.id;
  }

  void TearDown() override {
    resolver_.end();
    tejNetSetDnsInfo(nullptr, 0);
    tejNetClearDnsCache(nullptr);  // the answers the servers gave stay with the test
    ns_.reset();
    std::remove(log_.c_str());
  }

  std::string fixtureLog() {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  int32_t lookup(const char* name, TejNetInAddr* out, int flags = 0, int id = -1) {
    return tejNetResolverStartNtoa(id < 0 ? id_ : id, name, out, 1'000'000, 1, flags);
  }

  // The fixtures that were asked for a name, in order ("10.77.0.3 10.77.0.4").
  std::string askedFor(const std::string& name) {
    std::istringstream in(fixtureLog());
    std::string line, asked;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string address, transport, asking;
      fields >> address >> transport >> asking;
      if (asking == name) asked += (asked.empty() ? "" : " ") + address;
    }
    return asked;
  }

  std::unique_ptr<oxa::test::NetNs> ns_;
  std::string log_;
  pid_t dnsmasq_ = -1;
  ResolverOnPool resolver_;
  int32_t pool_ = -1;
  int32_t id_ = -1;
};

TEST_F(NetResolver, LocalNamesNeedNoServer) {
  TejNetInAddr a{};
  for (const char* name : {"localhost", "localhost.", "127.0.0.1"}) {
    a.s_addr = 0;
    EXPECT_EQ(lookup(name, &a), 0) << name;
    EXPECT_EQ(text(a), "127.0.0.1") << name;
  }
  char name[16];
  const TejNetInAddr lo = ip("127.0.0.1");
  EXPECT_EQ(tejNetResolverStartAton(id_, &lo, name, 9, 1'000'000, 1, 0), TEJ_NET_ERROR_SHORT);
  EXPECT_EQ(tejNetResolverStartAton(id_, &lo, name, 10, 1'000'000, 1, 0), 0);
  EXPECT_STREQ(name, "localhost");
  // Without any server, a name that needs a query fails.
  EXPECT_EQ(lookup("alpha.test", &a), TEJ_NET_ERROR_NO_SERVER);
  int32_t err = 0;
  EXPECT_EQ(tejNetResolverGetError(id_, &err), 0);
  EXPECT_EQ(err, TEJ_NET_ERROR_NO_SERVER);
}

TEST_F(NetResolver, UpperCaseForcedAndRootNamesGoToTheServer) {
  setServers(kFixture, nullptr);
  TejNetInAddr a{};
  EXPECT_EQ(lookup("LOCALHOST", &a), 0);
  EXPECT_EQ(text(a), "10.77.0.75");
  EXPECT_EQ(lookup("127.0.0.1", &a, TEJ_NET_RESOLVER_NO_DOTTED_QUAD), 0);
  EXPECT_EQ(text(a), "10.77.0.75");
  // "." loses its trailing dot like any name and asks for the root name.
  EXPECT_EQ(lookup(".", &a), TEJ_NET_ERROR_DNS_NXDOMAIN);
  const std::string log = fixtureLog();
  EXPECT_NE(log.find("udp LOCALHOST 1 0"), std::string::npos) << log;
  EXPECT_NE(log.find("udp 127.0.0.1 1 0"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(kFixture) + " udp  1 0"), std::string::npos) << log;
}

TEST_F(NetResolver, DnsmasqAnswers) {
  setServers(kDnsmasq, nullptr);
  TejNetInAddr a{};
  EXPECT_EQ(lookup("alpha.test", &a), 0);
  EXPECT_EQ(text(a), "10.77.0.50");
  EXPECT_EQ(lookup("alias2.test.", &a), 0);  // a CNAME chain
  EXPECT_EQ(text(a), "10.77.0.50");
  EXPECT_EQ(lookup("nothere.test", &a), TEJ_NET_ERROR_DNS_NXDOMAIN);
  char name[64] = {};
  const TejNetInAddr addr = ip("10.77.0.50");
  EXPECT_EQ(tejNetResolverStartAton(id_, &addr, name, sizeof name, 1'000'000, 1, 0), 0);
  EXPECT_STREQ(name, "alpha.test");
  char tiny[4];
  EXPECT_NE(tejNetResolverStartAton(id_, &addr, tiny, sizeof tiny, 1'000'000, 1, 0), 0);
}

TEST_F(NetResolver, CachedAnswerLivesAsLongAsItsTtl) {
  setServers(kDnsmasq, nullptr);
  TejNetInAddr a{};
  ASSERT_EQ(lookup("short.test", &a), 0);
  EXPECT_EQ(text(a), "10.77.0.60");
  host::peers::stop(dnsmasq_, SIGKILL);
  a.s_addr = 0;
  EXPECT_EQ(lookup("short.test", &a), 0);  // from the cache: the server is gone
  EXPECT_EQ(text(a), "10.77.0.60");
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_LT(lookup("short.test", &a), 0);  // expired, and nobody answers
}

TEST_F(NetResolver, ReverseQueryName) {
  setServers(kFixture, nullptr);
  char name[64];
  const TejNetInAddr addr = ip("192.0.2.7");
  EXPECT_EQ(tejNetResolverStartAton(id_, &addr, name, sizeof name, 1'000'000, 1, 0), TEJ_NET_ERROR_DNS_NXDOMAIN);
  EXPECT_NE(fixtureLog().find("udp 7.2.0.192.in-addr.arpa 12 0"), std::string::npos);
}

TEST_F(NetResolver, FixtureCases) {
  setServers(kFixture, nullptr);
  const struct {
    const char* name;
    int32_t result;
    const char* addr;
  } cases[] = {
      {"trunc.fixture.test", 0, "10.77.0.71"},       // UDP truncated: TCP with EDNS0
      {"truncnotcp.fixture.test", 0, "10.77.0.72"},  // TCP fails: the truncated answer is taken
      {"wrongid.fixture.test", 0, "10.77.0.73"},     // another id is ignored
      {"cname.fixture.test", 0, "10.77.0.74"},       // chain; a record outside it is ignored
      {"loop.fixture.test", TEJ_NET_ERROR_NO_ANSWER, nullptr},
      {"outside.fixture.test", TEJ_NET_ERROR_NO_ANSWER, nullptr},
      {"big.fixture.test", 0, "10.77.1.0"},  // cut to the work buffer: its first record
      {"resettcp.fixture.test", kConnectionReset, nullptr},  // a TCP error other than refused ends it
  };
  for (const auto& c : cases) {
    TejNetInAddr a{};
    EXPECT_EQ(lookup(c.name, &a), c.result) << c.name;
    if (c.addr) {
      EXPECT_EQ(text(a), c.addr) << c.name;
    }
  }
  const std::string log = fixtureLog();
  EXPECT_NE(log.find("tcp trunc.fixture.test 1 1"), std::string::npos) << log;
}

TEST_F(NetResolver, ServerFailureMovesToTheNextServerWhichThenComesFirst) {
  setServers(kFixture, kDnsmasq);
  TejNetInAddr a{};
  EXPECT_EQ(lookup("servfail.fixture.test", &a), 0);
  EXPECT_EQ(text(a), "10.77.0.51");
  EXPECT_EQ(lookup("alpha.test", &a), 0);
  EXPECT_EQ(text(a), "10.77.0.50");
  EXPECT_EQ(fixtureLog().find("alpha.test"), std::string::npos);  // asked dnsmasq first
}

// Two servers: which one a lookup starts with after the previous lookup ended one way or
// another (a probe of an unknown name shows it), and a non-blocking lookup served from
// the cache.
TEST_F(NetResolver, PreferredServerAndCachedAnswersWithTwoServers) {
  setServers(kFixture, kFixture2);
  const int ep = tejNetEpollCreate("TestResolverEpoll", 0);
  TejNetEpollEvent ev{TEJ_NET_EPOLLIN, 0, static_cast<uint64_t>(id_), 42};
  ASSERT_EQ(tejNetEpollControl(ep, TEJ_NET_EPOLL_CTL_ADD, id_, &ev), 0);
  const int32_t other = tejNetResolverCreate("TestResolverOther", pool_, 0);
  ASSERT_GE(other, 0);
  enum Mode {
    kBlocking,
    kDelivered,           // non-blocking, delivered through the epoll wait
    kAbandoned,           // non-blocking, aborted while the second server is awaited
    kResumedAfterOther,   // non-blocking; another context's lookup ends before it resumes
  };
  const struct {
    const char* name;
    Mode mode;
    int32_t result;
    const char* asked;      // the fixtures asked for the name, in order (null: not checked)
    const char* preferred;  // the fixture the next lookup starts with
  } rows[] = {
      {"sf3-ok.fixture.test", kBlocking, 0, nullptr, kFixture2},  // the server that answered
      {"sf4-nx.fixture.test", kBlocking, TEJ_NET_ERROR_DNS_NXDOMAIN, "10.77.0.4 10.77.0.3", kFixture},  // final error
      {"sf3-slow.fixture.test", kAbandoned, TEJ_NET_ERROR_ABORTED, "10.77.0.3 10.77.0.4", kFixture2},  // left pending
      // Left pending at 10.77.0.4, which the other lookup then finds failing: the
      // resumed exchange does not take the preference back.
      {"ok-resumed.fixture.test", kResumedAfterOther, 0, "10.77.0.4", kFixture},
      {"ok-cached.fixture.test", kBlocking, 0, "10.77.0.3", kFixture},
      // The cached answer is delivered from the first event: no server is asked again.
      {"ok-cached.fixture.test", kDelivered, 0, "10.77.0.3", kFixture},
  };
  int probe = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TejNetInAddr a{};
    int32_t result = 1;
    if (row.mode == kBlocking) {
      result = lookup(row.name, &a);
    } else {
      ASSERT_EQ(lookup(row.name, &a, TEJ_NET_RESOLVER_NONBLOCK), 0);
      TejNetEpollEvent out[2];
      if (row.mode == kAbandoned) {
        // The first server's failure is taken inside the epoll wait, which then asks the
        // second server and waits for it.
        for (int i = 0; i < 100 && askedFor(row.name) != row.asked; ++i) {
          EXPECT_EQ(tejNetEpollWait(ep, out, 2, 50'000), 0);
        }
        EXPECT_EQ(tejNetResolverAbort(id_, 0), 0);
      } else {
        if (row.mode == kResumedAfterOther) {
          EXPECT_TRUE(oxa::test::eventually([&] { return !askedFor(row.name).empty(); }));
          TejNetInAddr b{};
          EXPECT_EQ(lookup("sf4-ok.fixture.test", &b, 0, other), 0);
          EXPECT_EQ(askedFor("sf4-ok.fixture.test"), "10.77.0.4 10.77.0.3");
        }
        ASSERT_EQ(tejNetEpollWait(ep, out, 2, 5'000'000), 1);
        EXPECT_EQ(out[0].ident, static_cast<uint64_t>(id_));
      }
      EXPECT_EQ(tejNetResolverGetError(id_, &result), 0);
    }
    EXPECT_EQ(result, row.result);
    if (row.result == 0) {
      EXPECT_EQ(text(a), "10.77.0.76");
    }
    if (row.asked) {
      EXPECT_EQ(askedFor(row.name), row.asked);
    }
    const std::string name = "probe" + std::to_string(++probe) + ".fixture.test";
    EXPECT_EQ(lookup(name.c_str(), &a), TEJ_NET_ERROR_DNS_NXDOMAIN);
    EXPECT_EQ(askedFor(name), row.preferred);
  }
  EXPECT_EQ(tejNetResolverDestroy(other), 0);
  tejNetEpollDestroy(ep);
}

// The second server is preferred, then the list shrinks to one: the next lookup's first
// pass still asks the one server (a truncated answer still gets its TCP turn).
TEST_F(NetResolver, PreferredServerBeyondAShorterListStartsAtTheFirst) {
  setServers(kFixture, kDnsmasq);
  TejNetInAddr a{};
  ASSERT_EQ(lookup("servfail.fixture.test", &a), 0);
  setServers(kFixture, nullptr);
  EXPECT_EQ(lookup("trunc.fixture.test", &a), 0);
  EXPECT_EQ(text(a), "10.77.0.71");
  EXPECT_EQ(askedFor("trunc.fixture.test"), "10.77.0.3 10.77.0.3");  // UDP, then TCP
}

TEST_F(NetResolver, NameErrorEndsWithoutAskingFurther) {
  setServers(kFixture, kDnsmasq);
  TejNetInAddr a{};
  EXPECT_EQ(lookup("missing.fixture.test", &a), TEJ_NET_ERROR_DNS_NXDOMAIN);
}

TEST_F(NetResolver, NonBlockingLookupThroughEpoll) {
  setServers(kDnsmasq, nullptr);
  const int ep = tejNetEpollCreate("TestResolverEpoll", 0);
  TejNetEpollEvent ev{TEJ_NET_EPOLLIN, 0, static_cast<uint64_t>(id_), 42};
  ASSERT_EQ(tejNetEpollControl(ep, TEJ_NET_EPOLL_CTL_ADD, id_, &ev), 0);
  for (const char* name : {"alpha.test", "alpha.test", "localhost"}) {  // network, cache, local
    TejNetInAddr a{};
    ASSERT_EQ(lookup(name, &a, TEJ_NET_RESOLVER_NONBLOCK), 0) << name;
    TejNetEpollEvent out[2];
    const int32_t n = tejNetEpollWait(ep, out, 2, 5'000'000);
    ASSERT_EQ(n, 1) << name;
    EXPECT_EQ(out[0].ident, static_cast<uint64_t>(id_));
    EXPECT_EQ(out[0].data, 42u);
    int32_t err = -1;
    EXPECT_EQ(tejNetResolverGetError(id_, &err), 0);
    EXPECT_EQ(err, 0) << name;
    const std::string expect = std::string(name) == "localhost" ? "127.0.0.1" : "10.77.0.50";
    EXPECT_EQ(text(a), expect) << name;
  }
  tejNetEpollDestroy(ep);
}

TEST_F(NetResolver, AbortFromAnotherThread) {
  setServers(kFixture, nullptr);
  std::atomic<int32_t> result{1};
  std::thread blocked([&] {
    TejNetInAddr a{};
    result = tejNetResolverStartNtoa(id_, "slow.fixture.test", &a, 10'000'000, 1, 0);
  });
  EXPECT_TRUE(oxa::test::eventually([&] { return fixtureLog().find("slow") != std::string::npos; }));
  EXPECT_EQ(tejNetResolverDestroy(id_), TEJ_NET_ERROR_BUSY);
  EXPECT_EQ(tejNetResolverAbort(id_, 0), 0);
  blocked.join();
  EXPECT_EQ(result.load(), TEJ_NET_ERROR_ABORTED);
}

TEST_F(NetResolver, BusyAndAbortMarks) {
  setServers(kFixture, nullptr);
  TejNetInAddr a{};
  ASSERT_EQ(lookup("slow.fixture.test", &a, TEJ_NET_RESOLVER_NONBLOCK), 0);
  EXPECT_EQ(lookup("alpha.test", &a), TEJ_NET_ERROR_BUSY);
  EXPECT_EQ(tejNetResolverDestroy(id_), TEJ_NET_ERROR_BUSY);
  EXPECT_EQ(tejNetResolverAbort(id_, 0), 0);  // a non-blocking lookup ends at once
  int32_t err = 0;
  EXPECT_EQ(tejNetResolverGetError(id_, &err), 0);
  EXPECT_EQ(err, TEJ_NET_ERROR_ABORTED);
  // With nothing running, an abort marks the next start of that kind.
  EXPECT_EQ(tejNetResolverAbort(id_, 1), 0);
  EXPECT_EQ(lookup("localhost", &a), TEJ_NET_ERROR_ABORTED);
  EXPECT_EQ(lookup("localhost", &a), 0);
  EXPECT_EQ(tejNetResolverAbort(id_, 4), TEJ_NET_ERROR_INVAL);
}

TEST_F(NetResolver, ArgumentChecks) {
  TejNetInAddr a{};
  char name[32];
  EXPECT_EQ(tejNetResolverStartNtoa(id_, "x", &a, 500'000, 1, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetResolverStartNtoa(id_, "x", &a, -1, 1, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetResolverStartNtoa(id_, "x", &a, 0, 0, 0x4), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetResolverStartNtoa(id_ + 1000, "x", &a, 0, 0, 0), TEJ_NET_ERROR_BADF);
  EXPECT_EQ(tejNetResolverStartNtoa(id_, nullptr, &a, 0, 0, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetResolverStartNtoa(id_, "", &a, 0, 0, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetResolverStartNtoa(id_, std::string(256, 'a').c_str(), &a, 0, 0, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetResolverStartAton(id_, &a, name, 0, 0, 0, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetResolverStartAton(id_, &a, name, 8, 0, 0, 0x10000), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetResolverCreate("x", pool_, 1), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetResolverCreate(std::string(32, 'n').c_str(), pool_, 0), TEJ_NET_ERROR_NAMETOOLONG);
  EXPECT_EQ(tejNetResolverCreate("x", 3031, 0), TEJ_NET_ERROR_BADF);
  EXPECT_EQ(tejNetResolverStartNtoa6(), TEJ_NET_ERROR_AFNOSUPPORT);
  EXPECT_EQ(*tejNetErrnoLoc(), 47);
  EXPECT_EQ(tejNetResolverAbort(id_, 0), TEJ_NET_ERROR_NOTBLK);
  EXPECT_EQ(tejNetPoolDestroy(pool_), TEJ_NET_ERROR_BUSY_POOL);  // the context lives there
}

// The host map without any server: read again only when its time changes, and read
// before the library lock is taken (a file that blocks holds up no other caller).
class NetHostMap : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = host::peers::makeTempFolder("oxa_hostmap_");
    ASSERT_FALSE(root_.empty());
    std::filesystem::create_directories(root_ + "/etc");
    host::setRoot(root_);
    ASSERT_EQ(tejNetInit(), 0);
    tejNetSetDnsInfo(nullptr, 0);
    resolver_.make("TestHostMapPool", "TestHostMap");
    pool_ = resolver_.pool;
    id_ = resolver_.id;
  }
  void TearDown() override {
    resolver_.end();
    host::peers::removeTempFolder(root_);
  }
  std::string hosts() const { return root_ + "/etc/hosts"; }
  std::string lookup(const char* name, int id = -1) {
    TejNetInAddr a{};
    const int32_t r = tejNetResolverStartNtoa(id < 0 ? id_ : id, name, &a, 1'000'000, 1, 0);
    return r == 0 ? text(a) : "error " + std::to_string(r);
  }
  std::string root_;
  ResolverOnPool resolver_;
  int32_t pool_ = -1;
  int32_t id_ = -1;
};

TEST_F(NetHostMap, ReadAgainOnlyWhenItsTimeChanges) {
  std::ofstream(hosts()) << "10.1.2.3 maphost.test other.test  # a comment\n";
  EXPECT_EQ(lookup("maphost.test"), "10.1.2.3");
  EXPECT_EQ(lookup("OTHER.test"), "10.1.2.3");
  const auto stamp = std::filesystem::last_write_time(hosts());
  // The same size and time: the kept map still answers.
  std::ofstream(hosts()) << "10.1.2.4 maphost.test other.test  # a comment\n";
  std::filesystem::last_write_time(hosts(), stamp);
  EXPECT_EQ(lookup("maphost.test"), "10.1.2.3");
  std::filesystem::last_write_time(hosts(), stamp + std::chrono::seconds(1));
  EXPECT_EQ(lookup("maphost.test"), "10.1.2.4");
  std::filesystem::remove(hosts());
  EXPECT_EQ(lookup("maphost.test"), "error " + std::to_string(TEJ_NET_ERROR_NO_SERVER));
}

TEST_F(NetHostMap, ReadOutsideTheLibraryLock) {
  ASSERT_EQ(::mkfifo(hosts().c_str(), 0600), 0);
  auto blocked = std::async(std::launch::async, [&] { return lookup("fifo.test"); });
  // The lookup holds the pipe open for reading: a writer can open it now.
  int w = -1;
  for (int i = 0; i < 3000 && w < 0; ++i) {
    w = ::open(hosts().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(w, 0) << "the lookup never opened the host map";
  // Meanwhile another caller of the library goes through.
  auto other =
      std::async(std::launch::async, [pool = pool_] { return tejNetResolverCreate("TestHostMapOther", pool, 0); });
  const bool through = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const std::string line = "10.9.9.9 fifo.test\n";
  EXPECT_EQ(::write(w, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(w);
  EXPECT_TRUE(through) << "a blocked host map held the library lock";
  EXPECT_EQ(blocked.get(), "10.9.9.9");
  const int32_t otherId = other.get();
  if (otherId >= 0) {
    EXPECT_EQ(tejNetResolverDestroy(otherId), 0);
  }
}

}  // namespace
