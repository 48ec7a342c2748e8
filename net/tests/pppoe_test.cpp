// PPPoE control against access concentrators in a peer namespace: the scapy fixture
// (pppoe_concentrator.py) for whole sessions and rp-pppoe's pppoe-server for discovery.
// Time is driven by hand: the clock stands still while a peer answers and moves only once
// the link has reached the state a test waits in, so timers never race the peers.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "addr_text.h"
#include "host/clock.h"
#include "host/fault.h"
#include "host/net_guard.h"
#include "host/peers.h"
#include "host/threads.h"
#include "net/config.h"
#include "net/dns.h"
#include "net/net.h"
#include "net/pppoe.h"
#include "netns.h"
#include "pppoe_peer.h"

namespace {

using oxa::test::ip;
using oxa::test::text;

constexpr unsigned long kGetPhase = 0xc01469a4UL;
constexpr unsigned long kGetDiscoveryState = 0xc0146974UL;
constexpr unsigned long kGetAuthState = 0xc01469a6UL;
constexpr unsigned long kSetAuth = 0x804069a1UL;
constexpr unsigned long kSetOption = 0x80146980UL;
constexpr unsigned long kAskDns = 0x80146981UL;
constexpr unsigned long kGetDns = 0xc0186983UL;
constexpr unsigned long kGetErrorTag = 0xc1146975UL;
constexpr const char* kPassword = oxa::test::kConcentratorPassword;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

size_t entriesOf(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

struct Events {
  std::mutex mutex;
  std::vector<std::pair<int32_t, int32_t>> list;

  static void callback(void* arg, int32_t event, int32_t error) {
    auto* self = static_cast<Events*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->list.emplace_back(event, error);
  }
  bool has(int32_t event) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& e : list) {
      if (e.first == event) return true;
    }
    return false;
  }
  int32_t errorOf(int32_t event) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& e : list) {
      if (e.first == event) return e.second;
    }
    return -1;
  }
  std::vector<std::pair<int32_t, int32_t>> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
};

class Pppoe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    ns_ = std::make_unique<oxa::test::NetNs>("ppp");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_EQ(ns_->run("ip link set eth0 up"), 0);
    host::clock::setManual(true);
    socket_ = tejNetSocket("PppoeTest", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
    ASSERT_GE(socket_, 0);
  }

  void TearDown() override {
    host::fault::clear();
    if (started_) stop();
    if (socket_ >= 0) tejNetSocketClose(socket_);
    host::clock::setManual(false);
    ns_.reset();
  }

  void concentrator(const std::vector<std::string>& extra) {
    peer_ = oxa::test::startConcentrator(*ns_, extra);
    ASSERT_GT(peer_, 0) << "the concentrator did not start";
  }

  static TejNetPppoeParam param(const char* password = kPassword, int32_t mtu = 0, uint32_t flags = 0) {
    TejNetPppoeParam p{};
    std::strncpy(p.userName, "user", sizeof p.userName - 1);
    std::strncpy(p.password, password, sizeof p.password - 1);
    p.mtu = mtu;
    p.flags = flags;
    return p;
  }

  int32_t start(const TejNetPppoeParam& p, int etherIf = TEJ_NET_IF_ETH0) {
    const int32_t r = tejNetPppoeStart(etherIf, TEJ_NET_IF_PPPOE0, Events::callback, &events_, 4096, 0, &p);
    if (r == 0) started_ = true;
    return r;
  }

  uint32_t state(unsigned long request) {
    struct {
      char name[16];
      uint32_t value;
    } rec{};
    std::strcpy(rec.name, "pppoe0");
    if (tejNetIoctl(socket_, request, &rec) < 0) return 0xFFFFFFFFu;
    return rec.value;
  }

  bool addressSet() {
    TejNetInterfaceAddress entry{};
    return tejNetConfigGetIfaddr(TEJ_NET_IF_PPPOE0, &entry, 1) == 0 && entry.addr != 0;
  }

  // Moves the clock 100 ms at a time from the moment `moving` first holds, until `done`
  // holds. The real time spent is bounded; false when `done` never came.
  bool drive(const std::function<bool()>& moving, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reached = false;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      reached = reached || moving();
      if (reached) host::clock::advanceUs(100'000);
      usleep(2'000);
    }
    return done();
  }

  bool driveUntilEvent(int32_t event, const std::function<bool()>& moving) {
    return drive(moving, [&] { return events_.has(event); });
  }

  bool bringUp() {
    return driveUntilEvent(TEJ_NET_PPPOE_EVENT_UP, [&] { return addressSet(); });
  }

  // Stops the control while the clock is driven (the thread sleeps on it).
  int32_t stop() {
    std::atomic<bool> finished{false};
    int32_t result = 0;
    std::thread t([&] {
      result = tejNetPppoeStop(TEJ_NET_IF_PPPOE0);
      finished = true;
    });
    drive([] { return true; }, [&] { return finished.load(); });
    t.join();
    started_ = false;
    return result;
  }

  std::unique_ptr<oxa::test::NetNs> ns_;
  Events events_;
  int32_t socket_ = -1;
  bool started_ = false;
  pid_t peer_ = -1;
};

TEST_F(Pppoe, LinkUpWithAddressRouteDnsAndPing) {
  concentrator({"--auth", "pap"});
  testing::internal::CaptureStderr();  // the host's log lines
  ASSERT_EQ(start(param()), 0);
  const bool up = bringUp();
  EXPECT_TRUE(up);
  EXPECT_EQ(events_.errorOf(TEJ_NET_PPPOE_EVENT_UP), 0);
  const std::string addrs = ns_->output("ip -j -4 addr show pppoe0");
  EXPECT_TRUE(contains(addrs, "\"local\":\"10.64.0.2\"")) << addrs;
  EXPECT_TRUE(contains(addrs, "\"address\":\"10.64.0.1\"")) << addrs;
  const std::string def = ns_->output("ip -j route show default");
  EXPECT_TRUE(contains(def, "\"gateway\":\"10.64.0.1\"") && contains(def, "\"dev\":\"pppoe0\"")) << def;
  EXPECT_TRUE(contains(ns_->output("ip -j route show 224.0.0.0/4"), "pppoe0"));
  TejNetDnsServers dns{};
  EXPECT_EQ(tejNetGetDnsInfo(&dns, 0), 2);
  EXPECT_EQ(text(dns.primary), "10.64.0.53");
  EXPECT_EQ(text(dns.secondary), "10.64.0.54");
  EXPECT_EQ(state(kGetPhase), 4u);
  EXPECT_EQ(state(kGetDiscoveryState), 3u);
  EXPECT_EQ(ns_->run("ping -c 1 -W 5 10.64.0.1 >/dev/null"), 0);

  EXPECT_EQ(stop(), 0);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(contains(out, kPassword)) << "the password reached a log line";
  const auto all = events_.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], std::make_pair(TEJ_NET_PPPOE_EVENT_ENDED, 0));
  EXPECT_FALSE(contains(ns_->output("ip -j link show"), "pppoe0"));
  EXPECT_TRUE(ns_->output("ip -j route show default").find("gateway") == std::string::npos);
  EXPECT_EQ(tejNetGetDnsInfo(&dns, 0), 0);
  EXPECT_EQ(tejNetPppoeStop(TEJ_NET_IF_PPPOE0), TEJ_NET_PPPOE_ERROR_NO_CONTROL);
}

// CHAP, and DNS servers either from the record (flag 0x1) or none from a peer that has
// none to give.
TEST_F(Pppoe, ChapAndDnsChoices) {
  concentrator({"--auth", "chap", "--no-dns"});
  TejNetPppoeParam p = param(kPassword, 0, TEJ_NET_PPPOE_STATIC_DNS);
  p.primaryDns = ip("10.9.9.1");
  p.secondaryDns = ip("10.9.9.2");
  ASSERT_EQ(start(p), 0);
  ASSERT_TRUE(bringUp());
  TejNetDnsServers dns{};
  EXPECT_EQ(tejNetGetDnsInfo(&dns, 0), 2);
  EXPECT_EQ(text(dns.primary), "10.9.9.1");
  EXPECT_EQ(text(dns.secondary), "10.9.9.2");
  EXPECT_EQ(stop(), 0);

  events_.list.clear();
  ASSERT_EQ(start(param()), 0);  // the peer rejects the DNS options: none are written
  ASSERT_TRUE(bringUp());
  EXPECT_EQ(tejNetGetDnsInfo(&dns, 0), 0);
  EXPECT_TRUE(contains(ns_->output("ip -j -4 addr show pppoe0"), "10.64.0.2"));
}

struct ReasonCase {
  const char* name;
  std::vector<std::string> fixture;  // empty: no concentrator at all
  const char* password;
  bool upFirst;       // the link comes up before it fails
  int signal;         // sent to the concentrator once the link is up
  unsigned long request;  // the state the link fails from, and its value
  uint32_t value;
  int32_t reason;
};

TEST_F(Pppoe, EveryReasonFromAConcentratorBehaviour) {
  const ReasonCase cases[] = {
      {"no concentrator", {}, kPassword, false, 0, kGetDiscoveryState, 1, TEJ_NET_PPPOE_ERROR_DISCOVERY_1},
      {"Service-Name-Error", {"--pads-error", "0x0201"}, kPassword, false, 0, kGetDiscoveryState, 4,
       TEJ_NET_PPPOE_ERROR_SERVICE_NAME},
      {"AC-System-Error", {"--pads-error", "0x0202"}, kPassword, false, 0, kGetDiscoveryState, 4,
       TEJ_NET_PPPOE_ERROR_AC_SYSTEM},
      {"Generic-Error", {"--pads-error", "0x0203"}, kPassword, false, 0, kGetDiscoveryState, 4,
       TEJ_NET_PPPOE_ERROR_GENERIC},
      {"PADR unanswered", {"--no-pads"}, kPassword, false, 0, kGetDiscoveryState, 2, 0},
      {"PAP refused", {"--auth", "pap"}, "wrong", false, 0, kGetAuthState, 2, TEJ_NET_PPPOE_ERROR_AUTH_2},
      {"CHAP refused", {"--auth", "chap"}, "wrong", false, 0, kGetAuthState, 2, TEJ_NET_PPPOE_ERROR_AUTH_2},
      {"EAP demanded", {"--auth", "eap"}, kPassword, false, 0, kGetAuthState, 3, TEJ_NET_PPPOE_ERROR_AUTH_3},
      {"PAP unanswered", {"--auth", "pap", "--silent-auth"}, kPassword, false, 0, kGetPhase, 3,
       TEJ_NET_PPPOE_ERROR_AUTH_4},
      {"CHAP never challenged", {"--auth", "chap", "--silent-auth"}, kPassword, false, 0, kGetPhase, 3,
       TEJ_NET_PPPOE_ERROR_DISCOVERY_3},
      {"PADT from the peer", {"--auth", "pap"}, kPassword, true, SIGUSR1, kGetDiscoveryState, 0,
       TEJ_NET_PPPOE_ERROR_DISCOVERY_0},
      {"echoes unanswered", {"--auth", "none"}, kPassword, true, SIGUSR2, kGetPhase, 4,
       TEJ_NET_PPPOE_ERROR_DISCOVERY_6},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.name);
    events_.list.clear();
    if (!c.fixture.empty()) concentrator(c.fixture);
    ASSERT_EQ(start(param(c.password)), 0);
    if (c.upFirst) {
      ASSERT_TRUE(bringUp());
      ::kill(peer_, c.signal);
    }
    EXPECT_TRUE(driveUntilEvent(TEJ_NET_PPPOE_EVENT_ENDED, [&] { return state(c.request) == c.value || events_.has(3); }));
    EXPECT_EQ(events_.errorOf(TEJ_NET_PPPOE_EVENT_FAILED), c.reason);
    EXPECT_EQ(events_.errorOf(TEJ_NET_PPPOE_EVENT_ENDED), c.reason);
    EXPECT_EQ(start(param()), TEJ_NET_PPPOE_ERROR_ALREADY);  // a failed link keeps its control
    EXPECT_EQ(stop(), 0);
    if (peer_ > 0) {
      host::peers::stop(peer_);
      peer_ = -1;
    }
  }
}

// The codes of requests the platform refuses, reached by failing the request (or the
// socket) once: at the start, or on the thread as the link comes up or fails.
TEST_F(Pppoe, EveryFailedPlatformRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> fixture;  // empty: no concentrator
    const char* op;
    unsigned long request;  // ioctl's command; 0: the socket
    int32_t atStart;        // the start's result, or 0 when it starts
    int32_t reason;         // with a start: event 3's code
    std::function<bool()> moving;
  };
  auto always = [] { return true; };
  const Case cases[] = {
      {"request socket", {}, "socket", 0, TEJ_NET_PPPOE_ERROR_SOCKET, 0, always},
      {"authentication", {}, "ioctl", kSetAuth, TEJ_NET_PPPOE_ERROR_AUTH, 0, always},
      {"option", {}, "ioctl", kSetOption, TEJ_NET_PPPOE_ERROR_AUTH, 0, always},
      {"asking for DNS servers", {}, "ioctl", kAskDns, TEJ_NET_PPPOE_ERROR_ASK_DNS, 0, always},
      {"phase", {}, "ioctl", kGetPhase, 0, TEJ_NET_PPPOE_ERROR_READ_STATE, always},
      {"discovery state", {}, "ioctl", kGetDiscoveryState, 0, TEJ_NET_PPPOE_ERROR_READ_DISCOVERY, always},
      {"authentication state", {}, "ioctl", kGetAuthState, 0, TEJ_NET_PPPOE_ERROR_READ_STATE, always},
      {"discovery error tag", {"--pads-error", "0x0201"}, "ioctl", kGetErrorTag, 0, TEJ_NET_PPPOE_ERROR_READ_TAG,
       [&] { return state(kGetDiscoveryState) == 4; }},
      {"DNS servers of the peer", {"--auth", "pap"}, "ioctl", kGetDns, 0, TEJ_NET_PPPOE_ERROR_READ_DNS,
       [&] { return addressSet(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.list.clear();
    if (!c.fixture.empty()) concentrator(c.fixture);
    const int cmd = c.request ? static_cast<int32_t>(static_cast<uint32_t>(c.request)) : host::fault::kAnyCmd;
    host::fault::arm(c.op, cmd, 1, EIO);
    ASSERT_EQ(start(param()), c.atStart);
    if (c.atStart == 0) {
      EXPECT_TRUE(driveUntilEvent(TEJ_NET_PPPOE_EVENT_ENDED, c.moving));
      EXPECT_EQ(events_.errorOf(TEJ_NET_PPPOE_EVENT_FAILED), c.reason);
      EXPECT_EQ(stop(), 0);
    } else {
      EXPECT_EQ(tejNetPppoeStop(TEJ_NET_IF_PPPOE0), TEJ_NET_PPPOE_ERROR_NO_CONTROL);
      EXPECT_FALSE(contains(ns_->output("ip -j link show"), "pppoe0"));
    }
    EXPECT_EQ(host::fault::fired(), 1u);
    host::fault::clear();
    if (peer_ > 0) {
      host::peers::stop(peer_);
      peer_ = -1;
    }
  }
}

TEST_F(Pppoe, MtuAppliedOnlyUpTo1491) {
  const std::pair<int32_t, int> cases[] = {{1491, 1491}, {1400, 1400}, {1492, 1492}, {1500, 1492}, {0, 1492}, {-5, 1492}};
  for (auto [mtu, seen] : cases) {
    SCOPED_TRACE(mtu);
    ASSERT_EQ(start(param(kPassword, mtu)), 0);
    EXPECT_TRUE(contains(ns_->output("ip -j link show pppoe0"), "\"mtu\":" + std::to_string(seen)));
    EXPECT_EQ(stop(), 0);
  }
}

TEST_F(Pppoe, StopWhileWaitingForTheAddressAndSecondStart) {
  concentrator({"--auth", "chap", "--silent-auth"});
  ASSERT_EQ(start(param()), 0);
  EXPECT_EQ(start(param()), TEJ_NET_PPPOE_ERROR_ALREADY);
  ASSERT_TRUE(drive([] { return false; }, [&] { return state(kGetPhase) == 3; }));
  EXPECT_EQ(stop(), 0);
  const auto all = events_.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], std::make_pair(TEJ_NET_PPPOE_EVENT_ENDED, 0));
}

TEST_F(Pppoe, FailedStartLeavesNothingBehind) {
  // A runtime may start a helper thread of its own at the first thread creation
  // (ThreadSanitizer does): one thread made and joined first keeps it out of the count.
  std::thread([] {}).join();
  const int threads = host::threads::countLive();
  const size_t descriptors = entriesOf("/proc/self/fd");
  // eth1 does not exist: the attach fails after the interface was created.
  EXPECT_EQ(start(param(), TEJ_NET_IF_ETH1), TEJ_NET_PPPOE_ERROR_ATTACH);
  EXPECT_FALSE(contains(ns_->output("ip -j link show"), "pppoe0"));
  EXPECT_EQ(host::threads::countLive(), threads);
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
  EXPECT_EQ(tejNetPppoeStop(TEJ_NET_IF_PPPOE0), TEJ_NET_PPPOE_ERROR_NO_CONTROL);
  EXPECT_EQ(start(param()), 0);  // a new start is accepted
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(host::threads::countLive(), threads);
  EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
}

// Discovery against rp-pppoe's server: it offers and confirms a session. Its PPP side
// needs kernel PPP, which this machine lacks, so a stand-in that only sleeps takes the
// place of pppd and the session goes no further than discovery.
TEST_F(Pppoe, DiscoveryAgainstPppoeServer) {
  if (::access("/usr/sbin/pppoe-server", X_OK) != 0) GTEST_SKIP() << "pppoe-server not installed";
  peer_ = oxa::test::startPppoeServer(*ns_);
  ASSERT_GT(peer_, 0) << "pppoe-server did not start";
  ASSERT_EQ(start(param()), 0);
  EXPECT_TRUE(drive([] { return false; }, [&] { return state(kGetDiscoveryState) == 3; }));
  EXPECT_EQ(state(kGetPhase), 1u);  // LCP waits for a peer that never speaks
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(events_.has(TEJ_NET_PPPOE_EVENT_FAILED));
}

// Outside a namespace of the test's own the platform refuses to create the interface:
// nothing reaches this machine's network.
TEST(PppoeGuard, RefusedInTheMachinesNamespace) {
  ASSERT_EQ(tejNetInit(), 0);
  ASSERT_TRUE(host::net::inInitialNamespace());
  TejNetPppoeParam p{};
  EXPECT_EQ(tejNetPppoeStart(TEJ_NET_IF_ETH0, TEJ_NET_IF_PPPOE0, Events::callback, nullptr, 4096, 0, &p),
            TEJ_NET_PPPOE_ERROR_CREATE);
  EXPECT_EQ(::if_nametoindex("pppoe0"), 0u);
  EXPECT_EQ(tejNetPppoeStop(TEJ_NET_IF_PPPOE0), TEJ_NET_PPPOE_ERROR_NO_CONTROL);
}

}  // namespace
