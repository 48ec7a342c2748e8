// The DHCP client and server: timer lists and the message parser on their own; the
// client against dnsmasq and a small fixture, the server against busybox udhcpc, ISC
// dhclient, dhcpcd and the fixture, all inside network namespaces of the test's own.
// Time runs on the host's manual clock: a pump thread drives it while dnsmasq and the
// fixture answer in real time, and a test steps it itself once the client's service
// thread waits on it where the peer's part is done or no peer takes part.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "addr_text.h"
#include "clock_pump.h"
#include "dhcp_common.h"
#include "host/clock.h"
#include "host/peers.h"
#include "host/threads.h"
#include "net/config.h"
#include "net/dhcp.h"
#include "net/dns.h"
#include "netns.h"
#include "text_checks.h"
#include "testing/wait.h"

namespace {

using oxa::test::ip;

using oxa::test::contains;
using oxa::test::readFile;

int countOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

const char* python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

std::string fixturePath() { return std::string(OXA_SOURCE_DIR) + "/net/tests/dhcp_fixture.py"; }

// The kernel id of this process's running thread called name; 0 when there is none. A
// thread of the same name that was just joined may still be listed: it is not taken.
long threadNamed(const std::string& name) {
  for (const host::threads::Task& t : host::threads::liveTasks()) {
    if (t.name == name) return t.id;
  }
  return 0;
}

using oxa::test::ClockPump;

// ---- Timer list ------------------------------------------------------------------------

class DhcpTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    host::clock::setManual(true);
  }
  void TearDown() override {
    dhcp_timefree(&list_);
    host::clock::setManual(false);
  }
  static void record(void* arg) { order().push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg))); }
  static std::vector<int>& order() {
    static std::vector<int> v;
    return v;
  }
  dhcp_timer_list list_{};
};

TEST_F(DhcpTimers, OrderDueWindowCancelAndLongDelays) {
  order().clear();
  EXPECT_EQ(dhcp_timeprocess(&list_), -1);
  int wakes = 0;
  static int* wakeCount = nullptr;
  wakeCount = &wakes;
  auto wake = [] { ++*wakeCount; };
  dhcp_timer* a = dhcp_timeout(&list_, record, reinterpret_cast<void*>(1), 5, wake);
  dhcp_timeout(&list_, record, reinterpret_cast<void*>(2), 5, wake);   // same deadline: after the first
  dhcp_timeout(&list_, record, reinterpret_cast<void*>(3), 1, wake);   // due within a millisecond: new head
  dhcp_timer* far = dhcp_timeout(&list_, record, reinterpret_cast<void*>(4), 30ull * 24 * 3600 * 1000, wake);
  EXPECT_EQ(wakes, 2);  // the first entry and the one that became the head
  EXPECT_EQ(dhcp_timeprocess(&list_), 5);  // entry 3 ran in this pass (due within 1 ms)
  EXPECT_EQ(order(), std::vector<int>({3}));
  host::clock::advanceUs(5000);
  EXPECT_EQ(dhcp_timeprocess(&list_), 2147483);  // the far head does not fit in 31 bits of microseconds
  EXPECT_EQ(order(), std::vector<int>({3, 1, 2}));
  // Disarming a fired entry, twice, or a null one changes nothing.
  EXPECT_EQ(dhcp_timecan(&list_, a), nullptr);
  EXPECT_EQ(dhcp_timecan(&list_, a), nullptr);
  EXPECT_EQ(dhcp_timecan(&list_, nullptr), nullptr);
  EXPECT_NE(list_.head, nullptr);
  // Fired entries are recycled before new ones are allocated.
  dhcp_timer* reused = dhcp_timeout(&list_, record, reinterpret_cast<void*>(5), 1, nullptr);
  EXPECT_TRUE(reused == a || list_.freeHead != nullptr);
  dhcp_timecan(&list_, far);
  dhcp_timecan(&list_, far);
  EXPECT_EQ(dhcp_timeprocess(&list_), -1);
  EXPECT_EQ(order().back(), 5);
}

// ---- Message parser --------------------------------------------------------------------

std::vector<uint8_t> message(std::initializer_list<uint8_t> options, uint8_t op = 2, size_t size = 300) {
  std::vector<uint8_t> m(size, 0);
  m[0] = op;
  m[1] = 1;
  m[2] = 6;
  const uint8_t cookie[] = {99, 130, 83, 99};
  std::memcpy(m.data() + 236, cookie, 4);
  size_t pos = 240;
  for (uint8_t b : options) {
    if (pos < m.size()) m[pos++] = b;
  }
  return m;
}

TEST(DhcpParse, HeaderCookieAndOptionBounds) {
  dhcp_message m;
  auto ok = message({53, 1, 5, 1, 4, 255, 255, 255, 0, 3, 8, 10, 0, 0, 1, 10, 0, 0, 2, 6, 4, 10, 0, 0, 9, 255});
  ASSERT_TRUE(dhcp_parse(ok.data(), ok.size(), 2, &m));
  EXPECT_EQ(m.type, 5);
  EXPECT_TRUE(m.hasMask);
  EXPECT_EQ(m.mask, 0xFFFFFF00u);
  EXPECT_EQ(m.router, 0x0A000001u);  // first router of two
  EXPECT_TRUE(m.hasDns1);
  EXPECT_FALSE(m.hasDns2);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint8_t op;
    bool accepted;
  };
  auto shortMsg = ok;
  shortMsg.resize(243);
  auto badCookie = ok;
  badCookie[239] = 0;
  auto badHlen = ok;
  badHlen[2] = 7;
  // An option running past the end ends parsing; what came before it counts.
  auto overrun = message({53, 1, 2, 51, 4, 0, 0}, 2, 247);
  auto cutType = message({51, 4, 0, 0, 1, 0, 53, 9, 1}, 2, 249);
  Case cases[] = {
      {"short", shortMsg, 2, false},
      {"cookie", badCookie, 2, false},
      {"hlen", badHlen, 2, false},
      {"op", ok, 1, false},
      {"any op for the server", ok, 0, true},
      {"overrun keeps the type", overrun, 2, true},
      {"type cut off", cutType, 2, false},
      {"no options", message({255}), 2, false},
      {"wrong-length type", message({53, 2, 1, 1, 255}), 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dhcp_parse(c.data.data(), c.data.size(), c.op, &m), c.accepted) << c.what;
  }
  // Option 55 counts only with at most four entries; 61 only as type 1 with six bytes.
  auto params = message({53, 1, 1, 55, 2, 1, 6, 61, 7, 1, 1, 2, 3, 4, 5, 6, 255}, 1);
  ASSERT_TRUE(dhcp_parse(params.data(), params.size(), 0, &m));
  EXPECT_EQ(m.params, kDhcpWantMask | kDhcpWantDns);
  EXPECT_TRUE(m.hasClientId);
  auto many = message({53, 1, 1, 55, 5, 1, 3, 6, 15, 28, 255}, 1);
  ASSERT_TRUE(dhcp_parse(many.data(), many.size(), 0, &m));
  EXPECT_FALSE(m.hasParams);
}

// ---- Client ----------------------------------------------------------------------------

struct Events {
  std::mutex mutex;
  std::vector<std::pair<int, int32_t>> list;
  // Interface address and DNS server seen when the lease was reported lost.
  uint32_t addrAtFailure = 0xFFFFFFFF;
  uint32_t dnsAtFailure = 0xFFFFFFFF;
  TejNetDhcpInfo infoAtBound{};

  static void callback(void* arg, int event, int32_t error) {
    auto* self = static_cast<Events*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->list.emplace_back(event, error);
    if (event == TEJ_NET_DHCP_EVENT_FAILURE) {
      TejNetInterfaceAddress a[2] = {};
      tejNetConfigGetIfaddr(TEJ_NET_IF_ETH0, a, 2);
      self->addrAtFailure = a[0].addr;
      TejNetDnsServers d{};
      tejNetGetDnsInfo(&d, 0);
      self->dnsAtFailure = d.primary.s_addr;
    }
    if (event == TEJ_NET_DHCP_EVENT_BOUND) tejNetDhcpGetInfo(TEJ_NET_IF_ETH0, &self->infoAtBound);  // no lock again
  }
  std::vector<int> events() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> out;
    for (auto& e : list) out.push_back(e.first);
    return out;
  }
  int count(int event) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (auto& e : list) n += e.first == event ? 1 : 0;
    return n;
  }
  int32_t errorOf(int event) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& e : list) {
      if (e.first == event) return e.second;
    }
    return 0;
  }
};

class DhcpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    ns_ = std::make_unique<oxa::test::NetNs>("dhc");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_EQ(ns_->run("ip link set eth0 address 00:11:22:33:44:55 && ip link set eth0 up"), 0);
    log_ = "/tmp/oxa_dhcp_fixture_" + std::to_string(::getpid()) + ".log";
    leases_ = "/tmp/oxa_dhcp_leases_" + std::to_string(::getpid());
    dnsmasqLog_ = "/tmp/oxa_dhcp_dnsmasq_" + std::to_string(::getpid()) + ".log";
    std::remove(log_.c_str());
    std::remove(leases_.c_str());
    std::remove(dnsmasqLog_.c_str());
    host::clock::setManual(true);
    // The exchanges with dnsmasq and the fixture run in real time on the peers' side while
    // the client retransmits on the manual clock; no check below reads the clock while the
    // pump runs, and the ones that count a stretch of time pause it first.
    pump_ = std::make_unique<ClockPump>();
  }
  void TearDown() override {
    // A failed check inside a paused stretch must not leave the stop waiting on a clock
    // that no longer moves.
    if (pump_) pump_->pause(false);
    if (ns_ && ns_->ok()) {
      TejNetDhcpInfo info;
      if (tejNetDhcpGetInfo(TEJ_NET_IF_ETH0, &info) == 0) tejNetDhcpStop(TEJ_NET_IF_ETH0);
    }
    pump_.reset();
    host::clock::setManual(false);
    ns_.reset();
    tejNetSetDnsInfoToKernel(&kZeroDns, 0);
    std::remove(log_.c_str());
    std::remove(leases_.c_str());
    std::remove(dnsmasqLog_.c_str());
  }

  // A fresh pair of namespaces for the next case of a table.
  void restart() {
    TearDown();
    events_.list.clear();
    SetUp();
  }

  void startDnsmasq() {
    ns_->spawnPeer({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--port=0",
                    "--bind-interfaces", "--interface=peer0", "--except-interface=lo", "--user=root",
                    "--dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,2m", "--dhcp-option=3,10.77.0.1",
                    "--dhcp-option=6,10.77.0.1,10.77.0.2", "--dhcp-leasefile=" + leases_, "--no-ping",
                    "--pid-file=", "--dhcp-authoritative", "--log-facility=" + dnsmasqLog_});
    oxa::test::eventually([&] { return ns_->run("ss -lnu | grep -q ':67 '", true) == 0; });
  }
  void startFixture(const std::string& mode) {
    ns_->spawnPeer({python(), fixturePath(), "server", "peer0", mode, log_});
    oxa::test::eventually([&] { return contains(readFile(log_), "ready"); });
  }

  int32_t start(uint32_t flags, const char* hostName = "", const char* vendor = "", uint32_t previous = 0) {
    std::memset(&param_, 0, sizeof param_);
    std::snprintf(param_.hostName, sizeof param_.hostName, "%s", hostName);
    std::snprintf(param_.vendorClass, sizeof param_.vendorClass, "%s", vendor);
    param_.flags = flags;
    param_.previousAddr = previous;
    param_.primaryDns = ip("10.9.9.9").s_addr;
    return tejNetDhcpStart(TEJ_NET_IF_ETH0, Events::callback, &events_, 0, 0, &param_);
  }
  bool waitEvent(int event, int times = 1) {
    return oxa::test::eventually([&] { return events_.count(event) >= times; });
  }
  TejNetDhcpInfo info() {
    TejNetDhcpInfo i{};
    EXPECT_EQ(tejNetDhcpGetInfo(TEJ_NET_IF_ETH0, &i), 0);
    return i;
  }
  TejNetDhcpAutoipInfo autoInfo() {
    TejNetDhcpAutoipInfo i{};
    EXPECT_EQ(tejNetDhcpGetAutoipInfo(TEJ_NET_IF_ETH0, &i), 0);
    return i;
  }
  std::string addrs() { return ns_->output("ip -j -4 addr show dev eth0"); }
  std::string routes() { return ns_->output("ip -j -4 route show"); }

  static constexpr TejNetDnsServers kZeroDns{};
  std::unique_ptr<oxa::test::NetNs> ns_;
  std::unique_ptr<ClockPump> pump_;
  std::string log_;
  std::string leases_;
  std::string dnsmasqLog_;  // what dnsmasq logs of each message it takes
  TejNetDhcpStartParam param_{};
  Events events_;
};

TEST_F(DhcpClient, ArgumentChecks) {
  EXPECT_EQ(tejNetDhcpStop(TEJ_NET_IF_ETH0), TEJ_NET_DHCP_ERROR_NOT_STARTED);
  TejNetDhcpInfo i;
  EXPECT_EQ(tejNetDhcpGetInfo(TEJ_NET_IF_ETH0, &i), TEJ_NET_DHCP_ERROR_NOT_STARTED);
  EXPECT_EQ(tejNetDhcpStart(TEJ_NET_IF_ETH0, Events::callback, &events_, 0, 0, nullptr), TEJ_NET_DHCP_ERROR_INVAL);
  EXPECT_EQ(start(TEJ_NET_DHCP_FLAG_AUTOIP_ONLY | TEJ_NET_DHCP_FLAG_AUTOIP_PARALLEL), TEJ_NET_DHCP_ERROR_INVAL);
  const std::string name255(255, 'h');
  EXPECT_EQ(start(0, name255.c_str()), TEJ_NET_DHCP_ERROR_HOSTNAME_TOO_LONG);
  EXPECT_EQ(start(0, "", "VVVVVVVVVVVVVVV"), TEJ_NET_DHCP_ERROR_VENDOR_TOO_LONG);
  std::memset(&param_, 0, sizeof param_);
  EXPECT_EQ(tejNetDhcpStart(TEJ_NET_IF_WLAN0, Events::callback, &events_, 0, 0, &param_), TEJ_NET_CONFIG_ERROR_DEL_ADDR);
  startFixture("plain");
  const std::string name254(254, 'h');
  ASSERT_EQ(start(0, name254.c_str()), 0);
  EXPECT_STREQ(param_.vendorClass, "ZUK");  // the default written into the caller's record
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
  // A second start is refused and leaves the bound unit and its address alone.
  TejNetDhcpStartParam again{};
  EXPECT_EQ(tejNetDhcpStart(TEJ_NET_IF_ETH0, Events::callback, &events_, 0, 0, &again), TEJ_NET_DHCP_ERROR_RUNNING);
  EXPECT_TRUE(contains(addrs(), "10.77.0.50"));
  EXPECT_EQ(tejNetDhcpGetInfo(TEJ_NET_IF_ALL, &i), TEJ_NET_DHCP_ERROR_INVAL);
  EXPECT_EQ(tejNetDhcpGetInfo(TEJ_NET_IF_WLAN0, &i), TEJ_NET_DHCP_ERROR_NO_UNIT);
  EXPECT_EQ(tejNetDhcpStop(TEJ_NET_IF_WLAN0), TEJ_NET_DHCP_ERROR_NO_UNIT);
  const std::string log = readFile(log_);
  EXPECT_TRUE(contains(log, "host=255:")) << log;
  EXPECT_TRUE(contains(log, "vendor=4:b'ZUK\\x00'")) << log;
  EXPECT_EQ(tejNetDhcpStop(TEJ_NET_IF_ETH0), 0);
}

TEST_F(DhcpClient, StartAndStopFromACallbackAreRefused) {
  static std::atomic<int32_t> stopResult{0};
  static std::atomic<int32_t> startResult{0};
  auto callback = [](void*, int event, int32_t) {
    if (event != TEJ_NET_DHCP_EVENT_BOUND) return;
    stopResult = tejNetDhcpStop(TEJ_NET_IF_ETH0);
    TejNetDhcpStartParam p{};
    startResult = tejNetDhcpStart(TEJ_NET_IF_WLAN0, nullptr, nullptr, 0, 0, &p);
  };
  TejNetDhcpStartParam p{};
  p.flags = TEJ_NET_DHCP_FLAG_AUTOIP_ONLY;
  ASSERT_EQ(tejNetDhcpStart(TEJ_NET_IF_ETH0, callback, nullptr, 0, 0, &p), 0);
  ASSERT_TRUE(oxa::test::eventually([] { return stopResult != 0 && startResult != 0; }));
  EXPECT_EQ(stopResult, TEJ_NET_DHCP_ERROR_INVAL);
  EXPECT_EQ(startResult, TEJ_NET_DHCP_ERROR_INVAL);
  EXPECT_EQ(tejNetDhcpStop(TEJ_NET_IF_ETH0), 0);
}

TEST_F(DhcpClient, FullExchangeWithDnsmasqAndStopFlags) {
  struct Case {
    uint32_t flags;
    bool routeAndDns;
    bool released;
  };
  const Case cases[] = {{0, true, true}, {TEJ_NET_DHCP_FLAG_NO_RELEASE, true, false},
                        {TEJ_NET_DHCP_FLAG_KEEP_ROUTE_DNS, false, true}};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    if (!first) restart();
    first = false;
    startDnsmasq();
    ASSERT_EQ(start(c.flags, "oxa-test"), 0);
    ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
    EXPECT_EQ(events_.events(), std::vector<int>({7, 0}));
    const TejNetDhcpInfo i = info();
    EXPECT_EQ(i.state, TEJ_NET_DHCP_STATE_BOUND);
    EXPECT_EQ(i.leaseTime, 120u);
    EXPECT_EQ(i.serverId, 0x0A4D0001u);
    EXPECT_EQ(i.mask, 0xFFFFFF00u);
    EXPECT_EQ(events_.infoAtBound.addr, i.addr);  // read from inside the callback
    const std::string leased = oxa::test::text(TejNetInAddr{tejNetHtonl(i.addr)});
    EXPECT_TRUE(contains(addrs(), "\"local\":\"" + leased + "\",\"prefixlen\":24")) << addrs();
    const std::string r = routes();
    EXPECT_EQ(contains(r, "\"dst\":\"default\",\"gateway\":\"10.77.0.1\""), c.routeAndDns) << r;
    EXPECT_EQ(contains(r, "224.0.0.0/4"), c.routeAndDns) << r;
    TejNetDnsServers d{};
    tejNetGetDnsInfo(&d, 0);
    EXPECT_EQ(d.primary.s_addr, c.routeAndDns ? ip("10.77.0.1").s_addr : 0u);
    EXPECT_EQ(d.secondary.s_addr, c.routeAndDns ? ip("10.77.0.2").s_addr : 0u);
    EXPECT_TRUE(oxa::test::eventually([&] { return contains(readFile(leases_), "00:11:22:33:44:55"); }));
    EXPECT_EQ(tejNetDhcpStop(TEJ_NET_IF_ETH0), 0);
    EXPECT_EQ(events_.events(), std::vector<int>({7, 0, 1}));
    EXPECT_FALSE(contains(addrs(), leased));
    EXPECT_FALSE(contains(routes(), "default"));
    // dnsmasq forgets a released lease in its lease file.
    if (c.released) {
      EXPECT_TRUE(oxa::test::eventually([&] { return !contains(readFile(leases_), "00:11:22:33:44:55"); }));
    } else {
      // Started again, the client's next DISCOVER reaches dnsmasq after anything the stop
      // sent: once dnsmasq has taken it, a RELEASE would have been seen. (dnsmasq rewrites
      // its lease file as it answers, so the file is read once it is whole again.)
      const auto discovers = [&] { return countOf(readFile(dnsmasqLog_), "DHCPDISCOVER(peer0)"); };
      const int before = discovers();
      ASSERT_EQ(start(c.flags, "oxa-test"), 0);
      EXPECT_TRUE(oxa::test::eventually([&] { return discovers() > before; })) << readFile(dnsmasqLog_);
      EXPECT_FALSE(contains(readFile(dnsmasqLog_), "DHCPRELEASE")) << readFile(dnsmasqLog_);
      EXPECT_TRUE(oxa::test::eventually([&] { return contains(readFile(leases_), "00:11:22:33:44:55"); }));
    }
  }
}

TEST_F(DhcpClient, FixtureAnswers) {
  struct Case {
    const char* mode;
    const char* logged;     // what the fixture must have seen or done
    uint32_t autoState;     // automatic-address state once bound
    uint32_t leaseTime;
  };
  const Case cases[] = {
      {"badreplies", "sent ACK 10.77.0.50", TEJ_NET_AUTOIP_STATE_IDLE, 3600},
      {"nak", "sent NAK", TEJ_NET_AUTOIP_STATE_HANDED_OVER, 3600},  // after a NAK automatic addressing starts
      {"noserverid", "sent ACK without server id", TEJ_NET_AUTOIP_STATE_IDLE, 3600},
      {"lease0", "sent ACK with lease 0", TEJ_NET_AUTOIP_STATE_IDLE, 3600},
      {"infinite", "sent ACK 10.77.0.50", TEJ_NET_AUTOIP_STATE_IDLE, 0xFFFFFFFFu},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    if (!first) restart();
    first = false;
    startFixture(c.mode);
    ASSERT_EQ(start(0), 0);
    ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
    EXPECT_EQ(info().addr, 0x0A4D0032u);  // 10.77.0.50
    EXPECT_EQ(info().leaseTime, c.leaseTime);
    EXPECT_EQ(autoInfo().state, c.autoState);
    EXPECT_TRUE(contains(readFile(log_), c.logged)) << readFile(log_);
    EXPECT_EQ(events_.count(TEJ_NET_DHCP_EVENT_FAILURE), 0);
    if (c.leaseTime == 0xFFFFFFFFu) {
      // No renewal for an infinite lease, however long it runs: no timer is armed, so the
      // service thread waits on its sockets alone, asleep in the kernel and not on the
      // clock, and no move of the clock can end that wait.
      pump_->pause(true);
      const std::atomic<long> service{threadNamed("TejNetDhcp")};
      ASSERT_TRUE(oxa::test::threadSleeps(service));
      EXPECT_EQ(host::clock::sleepers(), 0u);
      host::clock::advanceUs(10ull * 24 * 3600 * 1'000'000);
      EXPECT_TRUE(oxa::test::threadSleeps(service));
      EXPECT_EQ(host::clock::sleepers(), 0u);
      EXPECT_EQ(events_.count(TEJ_NET_DHCP_EVENT_RENEWING), 0);
      EXPECT_EQ(info().state, TEJ_NET_DHCP_STATE_BOUND);
      pump_->pause(false);
    }
  }
}

TEST_F(DhcpClient, DefaultRenewalTimes) {
  startFixture("plain");  // lease 3600 without options 58 and 59: T1 1800, T2 3150
  ASSERT_EQ(start(0), 0);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
  pump_->pause(true);
  // The service thread waits for its next timer on the clock; once it is parked having
  // seen the last move, the timers the handler armed run from the instant they were
  // meant to start at, and a timer not yet due has not fired.
  auto parked = [] { ASSERT_TRUE(host::clock::waitForSleepers(1)); };
  parked();
  host::clock::advanceUs(1798ull * 1'000'000);
  parked();
  EXPECT_EQ(events_.count(TEJ_NET_DHCP_EVENT_RENEWING), 0);
  host::clock::advanceUs(3'000'000);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_RENEWING));
  parked();
  // Unanswered: a second REQUEST half-way to T2 (2475 s), rebinding at 3150 s.
  host::clock::advanceUs(1346ull * 1'000'000);
  EXPECT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_RENEWING, 2));
  parked();
  EXPECT_EQ(events_.count(TEJ_NET_DHCP_EVENT_REBINDING), 0);
  host::clock::advanceUs(3'000'000);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_REBINDING));
  EXPECT_EQ(info().state, TEJ_NET_DHCP_STATE_REBINDING);
  pump_->pause(false);
}

TEST_F(DhcpClient, UnansweredRequestsRestartWithAutomaticAddressing) {
  startFixture("offeronly");
  ASSERT_EQ(start(0), 0);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_AUTOIP));
  // One DISCOVER, four REQUESTs, then DISCOVER again with automatic addressing started.
  std::string types;
  std::istringstream lines(readFile(log_));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("type=", 0) == 0) types += line.substr(5, 1);
  }
  EXPECT_EQ(types.substr(0, 6), "133331") << types;
  EXPECT_EQ(events_.events(), std::vector<int>({7, 6}));
}

TEST_F(DhcpClient, RenewRebindAndLostLease) {
  startFixture("renew");
  ASSERT_EQ(start(0), 0);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_FAILURE));
  // Bound; T1: renewed; T1 twice unanswered, T2: rebound; T1 twice, T2 twice: lost.
  const std::vector<int> expected = {7, 0, 3, 2, 3, 3, 4, 2, 3, 3, 4, 4, 5};
  std::vector<int> seen = events_.events();
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(events_.errorOf(TEJ_NET_DHCP_EVENT_FAILURE), TEJ_NET_DHCP_ERROR_LEASE_LOST);
  // The lost lease's address and DNS servers were gone before the event was raised.
  EXPECT_EQ(events_.addrAtFailure, 0u);
  EXPECT_EQ(events_.dnsAtFailure, 0u);
  const std::string log = readFile(log_);
  EXPECT_TRUE(contains(log, "sent renewal ACK 4")) << log;
}

TEST_F(DhcpClient, OfferedAddressInUseIsDeclined) {
  ASSERT_EQ(ns_->run("ip addr add 10.77.0.50/24 dev peer0", true), 0);  // another host holds it
  startFixture("conflict");
  ASSERT_EQ(start(0), 0);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
  EXPECT_EQ(events_.events(), std::vector<int>({5, 7, 0}));
  EXPECT_EQ(events_.errorOf(TEJ_NET_DHCP_EVENT_FAILURE), TEJ_NET_DHCP_ERROR_ADDRESS_IN_USE);
  EXPECT_EQ(info().addr, 0x0A4D0033u);  // 10.77.0.51
  EXPECT_TRUE(contains(readFile(log_), "DECLINE 10.77.0.50"));
}

TEST_F(DhcpClient, FailedConfigurationIsReportedWithoutSuccess) {
  startFixture("plain");
  pump_->pause(true);  // the ARP probe of the offered address waits for the clock
  ASSERT_EQ(start(0), 0);
  // The client sends its probe once it has taken the ACK; its timer runs from then.
  ASSERT_TRUE(oxa::test::eventually(
      [&] { return contains(readFile(log_), "arp who-has 10.77.0.50 tell 0.0.0.0"); }));
  ASSERT_EQ(ns_->run("ip link del eth0"), 0);  // the interface goes away before binding
  // The service thread is the one waiter on the clock: the probe ends, binding fails.
  ASSERT_TRUE(oxa::test::driveUntil([&] { return events_.count(TEJ_NET_DHCP_EVENT_FAILURE) > 0; }, 100'000));
  // Nothing else is reported in the five seconds after.
  EXPECT_FALSE(oxa::test::driveUntil([&] { return events_.events().size() > 2; }, 100'000, 1,
                                     host::clock::monotonicUs() + 5'000'000));
  pump_->pause(false);
  EXPECT_EQ(events_.events(), std::vector<int>({7, 5}));
  EXPECT_EQ(events_.errorOf(TEJ_NET_DHCP_EVENT_FAILURE), TEJ_NET_CONFIG_ERROR_SET_ADDR);
  EXPECT_NE(info().state, TEJ_NET_DHCP_STATE_BOUND);
}

TEST_F(DhcpClient, PreviousAddressAskedUntilAnotherIsOffered) {
  startFixture("plain");
  ASSERT_EQ(start(0, "", "", ip("10.77.0.99").s_addr), 0);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
  const std::string log = readFile(log_);
  // The first DISCOVER asks for the old address; its OFFER of another one is dropped and the
  // next DISCOVER asks for none.
  EXPECT_TRUE(contains(log, "type=1 xid=")) << log;
  EXPECT_TRUE(contains(log, "opt50=10.77.0.99")) << log;
  EXPECT_GE(countOf(log, "type=1 "), 2) << log;
  EXPECT_EQ(info().addr, 0x0A4D0032u);
}

TEST_F(DhcpClient, AutomaticAddressingAloneAndWithConflict) {
  // No peer answers: the clock moves only while the service thread waits on it.
  pump_->pause(true);
  ASSERT_EQ(start(TEJ_NET_DHCP_FLAG_AUTOIP_ONLY), 0);
  EXPECT_EQ(autoInfo().state, TEJ_NET_AUTOIP_STATE_PROBING);
  EXPECT_EQ(autoInfo().addr, 0xA9FE99FFu);  // 169.254.153.255 from the MAC address
  ASSERT_TRUE(oxa::test::driveUntil([&] { return events_.count(TEJ_NET_DHCP_EVENT_BOUND) > 0; }, 100'000));
  pump_->pause(false);
  EXPECT_EQ(events_.events(), std::vector<int>({7, 0}));
  EXPECT_EQ(autoInfo().state, TEJ_NET_AUTOIP_STATE_CLAIMED);
  EXPECT_EQ(autoInfo().mask, 0xFFFF0000u);
  EXPECT_TRUE(contains(addrs(), "\"local\":\"169.254.153.255\",\"prefixlen\":16")) << addrs();
  EXPECT_TRUE(contains(routes(), "224.0.0.0/4"));
  EXPECT_EQ(info().state, TEJ_NET_DHCP_STATE_INIT);
  EXPECT_EQ(tejNetDhcpStop(TEJ_NET_IF_ETH0), 0);
  EXPECT_FALSE(contains(addrs(), "169.254."));

  // The peer claims the first candidate: probing moves to another one.
  events_.list.clear();
  ns_->spawnPeer({python(), fixturePath(), "garp", "peer0", "169.254.153.255", "30", log_});
  ASSERT_TRUE(oxa::test::eventually([&] { return contains(readFile(log_), "claiming 169.254.153.255"); }));
  pump_->pause(true);
  ASSERT_EQ(start(TEJ_NET_DHCP_FLAG_AUTOIP_ONLY), 0);
  ASSERT_TRUE(oxa::test::eventually([&] { return autoInfo().addr != 0xA9FE99FFu; }));
  pump_->pause(false);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
  const uint32_t claimed = autoInfo().addr;
  EXPECT_NE(claimed, 0xA9FE99FFu);
  EXPECT_EQ(claimed & 0xFFFF0000u, 0xA9FE0000u);
  EXPECT_NE(claimed & 0xFFFF, 0u);
  EXPECT_NE(claimed & 0xFFFF, 0xFFFFu);
  EXPECT_FALSE(contains(addrs(), "169.254.153.255"));
}

TEST_F(DhcpClient, TwoUnitsShareTheModule) {
  ASSERT_TRUE(ns_->addLink("wlan0", "peer1"));
  ASSERT_EQ(ns_->run("ip link set wlan0 address 00:11:22:33:44:66 && ip link set wlan0 up"), 0);
  ASSERT_EQ(start(TEJ_NET_DHCP_FLAG_AUTOIP_ONLY), 0);
  Events second;
  TejNetDhcpStartParam p{};
  p.flags = TEJ_NET_DHCP_FLAG_AUTOIP_ONLY;
  ASSERT_EQ(tejNetDhcpStart(TEJ_NET_IF_WLAN0, Events::callback, &second, 0, 0, &p), 0);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
  ASSERT_TRUE(oxa::test::eventually([&] { return second.count(TEJ_NET_DHCP_EVENT_BOUND) == 1; }));
  TejNetDhcpAutoipInfo other{};
  ASSERT_EQ(tejNetDhcpGetAutoipInfo(TEJ_NET_IF_WLAN0, &other), 0);
  EXPECT_NE(other.addr, autoInfo().addr);
  EXPECT_EQ(tejNetDhcpStop(TEJ_NET_IF_ETH0), 1);
  EXPECT_EQ(tejNetDhcpStop(TEJ_NET_IF_WLAN0), 0);
  EXPECT_EQ(second.events(), std::vector<int>({7, 0, 1}));
  EXPECT_EQ(tejNetDhcpGetInfo(TEJ_NET_IF_ETH0, nullptr), TEJ_NET_DHCP_ERROR_NOT_STARTED);
}

TEST_F(DhcpClient, AutomaticAddressingInParallelAndAsFallback) {
  startDnsmasq();
  ASSERT_EQ(start(TEJ_NET_DHCP_FLAG_AUTOIP_PARALLEL), 0);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_AUTOIP));
  // The lease comes first (500 ms probe), the automatic address three seconds after start.
  EXPECT_EQ(events_.events(), std::vector<int>({7, 0, 7, 6}));
  EXPECT_EQ(autoInfo().state, TEJ_NET_AUTOIP_STATE_CLAIMED);
  const std::string a = addrs();
  EXPECT_TRUE(contains(a, "169.254.153.255")) << a;
  EXPECT_TRUE(contains(a, "10.77.0.1")) << a;
  EXPECT_EQ(tejNetDhcpStop(TEJ_NET_IF_ETH0), 0);

  // No answer: automatic addressing starts with the sixteenth DISCOVER, once the budget of
  // fifteen is spent.
  restart();
  startFixture("silent");
  ASSERT_EQ(start(0), 0);
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_AUTOIP));
  pump_->pause(true);
  oxa::test::eventually([&] { return countOf(readFile(log_), "type=1 ") >= 16; });
  EXPECT_EQ(countOf(readFile(log_), "type=1 "), 16);
  pump_->pause(false);
  EXPECT_EQ(events_.events(), std::vector<int>({7, 6}));
  EXPECT_EQ(info().state, TEJ_NET_DHCP_STATE_SELECTING);
  EXPECT_TRUE(contains(addrs(), "169.254.153.255"));
  // A server that appears later: the lease replaces the automatic address.
  startDnsmasq();
  ASSERT_TRUE(waitEvent(TEJ_NET_DHCP_EVENT_BOUND));
  EXPECT_EQ(events_.events(), std::vector<int>({7, 6, 7, 0}));
  EXPECT_EQ(autoInfo().state, TEJ_NET_AUTOIP_STATE_HANDED_OVER);
  EXPECT_FALSE(contains(addrs(), "169.254."));
}

// ---- Server ----------------------------------------------------------------------------

class DhcpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    ns_ = std::make_unique<oxa::test::NetNs>("dhs");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_EQ(ns_->run("ip addr add 192.168.52.1/24 dev eth0 && ip link set eth0 up"), 0);
    ASSERT_EQ(ns_->run("ip addr flush dev peer0", true), 0);
    dir_ = host::peers::makeTempFolder("oxa_dhcpd_");
    ASSERT_FALSE(dir_.empty());
    log_ = dir_ + "/log";
    script_ = dir_ + "/script";
    // Logs each event; udhcpc's "bound" also configures the address, which its RELEASE
    // (sent from that address) needs.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "if [ \"$1\" = bound ]; then ip addr flush dev $interface; "
                              "ip addr add $ip/$subnet dev $interface; fi\n"
                              "if [ \"$reason\" = BOUND ]; then ip addr flush dev $interface; "
                              "ip addr add $new_ip_address/$new_subnet_mask dev $interface; fi\n"
                              "echo \"$1 ip=$ip subnet=$subnet router=$router dns=$dns lease=$lease "
                              "serverid=$serverid reason=$reason new_ip_address=$new_ip_address "
                              "new_dhcp_lease_time=$new_dhcp_lease_time\" >> "
                           << log_ << "\nexit 0\n";
    ::chmod(script_.c_str(), 0755);
    host::clock::setManual(true);
  }
  void TearDown() override {
    if (started_) tejNetDhcpdStop(TEJ_NET_IF_ETH0);
    host::clock::setManual(false);
    ns_.reset();  // with the clients left running in the peer namespace (udhcpc, dhcpcd's helpers)
    host::peers::removeTempFolder(dir_);
  }
  int32_t startServer(int32_t limit = 16) {
    const TejNetDhcpdParam p{ip("192.168.52.1").s_addr, ip("255.255.255.0").s_addr, ip("192.168.52.1").s_addr,
                             ip("192.168.52.1").s_addr, 0, limit};
    const int32_t r = tejNetDhcpdStart(TEJ_NET_IF_ETH0, nullptr, nullptr, 0, 0, &p);
    started_ = r == 0;
    return r;
  }
  void setPeerMac(int n) {
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "ip link set peer0 down && ip link set peer0 address 02:aa:00:00:00:%02x && "
                  "ip link set peer0 up", n);
    ASSERT_EQ(ns_->run(cmd, true), 0);
  }
  // One udhcpc run on peer0 that exits once it holds a lease.
  int udhcpc() {
    return ns_->run("busybox udhcpc -f -q -n -t 5 -T 1 -i peer0 -s " + script_ + " >/dev/null 2>&1", true);
  }
  // A udhcpc that holds its lease until it is ended, then releases it (-R).
  bool udhcpcReleasing(const std::string& address) {
    const std::string pid = dir_ + "/udhcpc.pid";
    ns_->run("busybox udhcpc -f -R -t 5 -T 1 -i peer0 -s " + script_ + " -p " + pid + " >/dev/null 2>&1 &", true);
    if (!oxa::test::eventually([&] { return contains(readFile(log_), "bound ip=" + address + " "); })) return false;
    return ns_->run("kill $(cat " + pid + ")", true) == 0;
  }
  std::string neighbours() { return ns_->output("ip -j neigh show dev eth0"); }
  bool permanent(const std::string& addr, const std::string& mac) {
    const std::string n = neighbours();
    const size_t at = n.find("\"dst\":\"" + addr + "\"");
    if (at == std::string::npos) return false;
    const std::string entry = n.substr(at, n.find('}', at) - at);
    return contains(entry, mac) && contains(entry, "PERMANENT");
  }
  std::string fixture(const std::vector<std::string>& args) {
    std::string cmd = std::string(python()) + " " + fixturePath();
    for (const auto& a : args) cmd += " " + a;
    ns_->run(cmd + " >/dev/null 2>&1", true);
    return readFile(log_);
  }

  std::unique_ptr<oxa::test::NetNs> ns_;
  std::string dir_;
  std::string log_;
  std::string script_;
  bool started_ = false;
};

TEST_F(DhcpServer, StartAndStopChecks) {
  const TejNetDhcpdParam p{};
  EXPECT_EQ(tejNetDhcpdStart(TEJ_NET_IF_ETH0, nullptr, nullptr, 0, 0, nullptr), TEJ_NET_DHCP_ERROR_INVAL);
  EXPECT_EQ(tejNetDhcpdStart(TEJ_NET_IF_LO0, nullptr, nullptr, 0, 0, &p), TEJ_NET_DHCP_ERROR_INVAL);
  EXPECT_EQ(tejNetDhcpdStart(TEJ_NET_IF_WLAN0, nullptr, nullptr, 0, 0, &p), TEJ_NET_DHCPD_ERROR_SETUP);  // absent
  EXPECT_EQ(tejNetDhcpdStop(TEJ_NET_IF_ETH0), TEJ_NET_DHCP_ERROR_NOT_STARTED);
  ASSERT_EQ(startServer(), 0);
  EXPECT_EQ(startServer(), TEJ_NET_DHCP_ERROR_RUNNING);
  started_ = true;
  EXPECT_EQ(tejNetDhcpdStop(TEJ_NET_IF_WLAN0), TEJ_NET_DHCP_ERROR_NO_UNIT);
  EXPECT_EQ(tejNetDhcpdStop(TEJ_NET_IF_ETH0), 0);
  started_ = false;
  ASSERT_EQ(startServer(), 0);  // and again after a stop
}

TEST_F(DhcpServer, UdhcpcLeasesInOrderReleaseAndExpiry) {
  ASSERT_EQ(startServer(), 0);
  setPeerMac(1);
  ASSERT_EQ(udhcpc(), 0);
  std::string log = readFile(log_);
  EXPECT_TRUE(contains(log, "bound ip=192.168.52.2 subnet=255.255.255.0 router=192.168.52.1 dns=192.168.52.1 "
                            "lease=60 serverid=192.168.52.1"))
      << log;
  EXPECT_TRUE(permanent("192.168.52.2", "02:aa:00:00:00:01")) << neighbours();
  setPeerMac(2);
  ASSERT_TRUE(udhcpcReleasing("192.168.52.3"));
  EXPECT_TRUE(oxa::test::eventually([&] { return !contains(neighbours(), "192.168.52.3"); })) << neighbours();
  setPeerMac(3);
  ASSERT_EQ(udhcpc(), 0);
  EXPECT_EQ(countOf(readFile(log_), "bound ip=192.168.52.3"), 2);  // the released address again
  setPeerMac(1);
  ASSERT_EQ(udhcpc(), 0);
  EXPECT_EQ(countOf(readFile(log_), "bound ip=192.168.52.2"), 2);  // same chaddr, same address
  EXPECT_TRUE(permanent("192.168.52.3", "02:aa:00:00:00:03"));
  // Clients that stay silent after their ACK are forgotten when the lease runs out. The
  // service thread has armed every record's timer once it waits on the clock.
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  host::clock::advanceUs(61'000'000);
  EXPECT_TRUE(oxa::test::eventually([&] { return !contains(neighbours(), "PERMANENT"); })) << neighbours();
}

TEST_F(DhcpServer, OfferFieldsAndClientLimit) {
  struct Case {
    int32_t limit;
    int offered;
  };
  for (const Case c : {Case{16, 16}, Case{2, 2}, Case{0, 16}}) {
    SCOPED_TRACE(c.limit);
    std::remove(log_.c_str());
    ASSERT_EQ(startServer(c.limit), 0);
    const std::string log = fixture({"clients", "peer0", "17", log_});
    EXPECT_EQ(countOf(log, "offer "), c.offered) << log;
    for (int n = 1; n <= c.offered; ++n) {
      const std::string line = "offer " + std::to_string(n) + " 192.168.52." + std::to_string(n + 1) + " 30 52 60\n";
      EXPECT_TRUE(contains(log, line)) << line << log;
    }
    EXPECT_TRUE(contains(log, "none 17"));
    EXPECT_EQ(tejNetDhcpdStop(TEJ_NET_IF_ETH0), 0);
    started_ = false;
  }
  // An offered record lives ten seconds: afterwards the seventeenth client is served.
  std::remove(log_.c_str());
  ASSERT_EQ(startServer(1), 0);
  EXPECT_TRUE(contains(fixture({"clients", "peer0", "2", log_}), "none 2"));
  EXPECT_TRUE(permanent("192.168.52.2", "02:00:00:00:00:01")) << neighbours();
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  host::clock::advanceUs(10'500'000);
  // The record's end takes the entry its OFFER installed.
  EXPECT_TRUE(oxa::test::eventually([&] { return !contains(neighbours(), "PERMANENT"); })) << neighbours();
  std::remove(log_.c_str());
  EXPECT_TRUE(contains(fixture({"clients", "peer0", "2", log_}), "offer 1 192.168.52.2"));
}

// Each OFFER installs the client's entry, also a repeated OFFER to a record that is still
// alive: an entry removed in between is back.
TEST_F(DhcpServer, EveryOfferInstallsTheClientsEntry) {
  ASSERT_EQ(startServer(1), 0);
  EXPECT_TRUE(contains(fixture({"clients", "peer0", "1", log_}), "offer 1 192.168.52.2"));
  ASSERT_TRUE(permanent("192.168.52.2", "02:00:00:00:00:01")) << neighbours();
  ASSERT_EQ(ns_->run("ip neigh del 192.168.52.2 dev eth0"), 0);
  ASSERT_FALSE(permanent("192.168.52.2", "02:00:00:00:00:01")) << neighbours();
  std::remove(log_.c_str());
  EXPECT_TRUE(contains(fixture({"clients", "peer0", "1", log_}), "offer 1 192.168.52.2"));
  EXPECT_TRUE(permanent("192.168.52.2", "02:00:00:00:00:01")) << neighbours();
}

TEST_F(DhcpServer, NeverHandsOutItsOwnNetworkOrBroadcastAddress) {
  const TejNetDhcpdParam p{ip("192.168.52.253").s_addr, ip("255.255.255.0").s_addr, 0, 0, 0, 5};
  ASSERT_EQ(tejNetDhcpdStart(TEJ_NET_IF_ETH0, nullptr, nullptr, 0, 0, &p), 0);
  started_ = true;
  const std::string log = fixture({"clients", "peer0", "5", log_});
  // From the server address + 1 upwards, then around inside the subnet.
  EXPECT_TRUE(contains(log, "offer 1 192.168.52.254 ")) << log;
  EXPECT_TRUE(contains(log, "offer 2 192.168.52.1 ")) << log;
  EXPECT_TRUE(contains(log, "offer 3 192.168.52.2 ")) << log;
  EXPECT_FALSE(contains(log, "192.168.52.255")) << log;
  EXPECT_FALSE(contains(log, "192.168.52.0 ")) << log;
  EXPECT_FALSE(contains(log, "192.168.52.253")) << log;
}

TEST_F(DhcpServer, RequestsFromUnknownClientsDeclineAndRelease) {
  ASSERT_EQ(startServer(), 0);
  struct Case {
    const char* what;
    const char* ciaddr;
    const char* requested;
    const char* serverId;
    const char* answer;
  };
  const Case cases[] = {
      {"foreign address", "0", "10.99.0.5", "0", "answer 6 "},
      {"address of the served subnet", "0", "192.168.52.77", "0", "answer none"},
      {"ciaddr set", "192.168.52.77", "0", "0", "answer 6 "},
      {"with a server identifier", "0", "192.168.52.77", "192.168.52.1", "answer 6 "},
      {"nothing requested", "0", "0", "0", "answer 6 "},
  };
  int n = 0x40;
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:00:00:%02x", n++);
    const std::string log = fixture({"request", "peer0", "3", mac, c.ciaddr, c.requested, c.serverId, log_});
    EXPECT_TRUE(contains(log, c.answer)) << c.what << ": " << log;
  }
  // DISCOVER, REQUEST (ACK), then DECLINE with the address in option 50: forgotten. The
  // records the requests above created expire first.
  ASSERT_TRUE(host::clock::waitForSleepers(1));
  host::clock::advanceUs(10'500'000);
  EXPECT_TRUE(oxa::test::eventually([&] { return !contains(neighbours(), "PERMANENT"); })) << neighbours();
  std::remove(log_.c_str());
  fixture({"clients", "peer0", "1", log_});
  EXPECT_TRUE(permanent("192.168.52.2", "02:00:00:00:00:01")) << neighbours();
  std::string log = fixture({"request", "peer0", "3", "02:00:00:00:00:01", "0", "192.168.52.2", "192.168.52.1", log_});
  EXPECT_TRUE(contains(log, "answer 5 192.168.52.2")) << log;
  fixture({"request", "peer0", "4", "02:00:00:00:00:01", "0", "192.168.52.2", "192.168.52.1", log_});
  EXPECT_TRUE(oxa::test::eventually([&] { return !contains(neighbours(), "192.168.52.2"); })) << neighbours();
  // A message carrying the server's own MAC address is ignored.
  const std::string own = ns_->output("cat /sys/class/net/eth0/address");
  std::remove(log_.c_str());
  log = fixture({"request", "peer0", "1", own.substr(0, 17), "0", "0", "0", log_});
  EXPECT_TRUE(contains(log, "answer none")) << log;
}

TEST_F(DhcpServer, DhclientAndDhcpcd) {
  ASSERT_EQ(startServer(), 0);
  setPeerMac(7);
  const std::string lease = dir_ + "/dhclient.leases";
  const std::string pid = dir_ + "/dhclient.pid";
  const std::string common = " -sf " + script_ + " -lf " + lease + " -pf " + pid + " peer0 >/dev/null 2>&1";
  ASSERT_EQ(ns_->run("timeout 30 dhclient -1 -4" + common, true), 0);
  std::string log = readFile(log_);
  EXPECT_TRUE(contains(log, "reason=BOUND new_ip_address=192.168.52.2 new_dhcp_lease_time=60")) << log;
  EXPECT_TRUE(contains(readFile(lease), "option dhcp-server-identifier 192.168.52.1;"));
  EXPECT_TRUE(permanent("192.168.52.2", "02:aa:00:00:00:07"));
  ASSERT_EQ(ns_->run("timeout 30 dhclient -r" + common, true), 0);
  EXPECT_TRUE(oxa::test::eventually([&] { return !contains(neighbours(), "192.168.52.2"); })) << neighbours();

  // dhcpcd's test mode prints the OFFER it got.
  setPeerMac(8);
  const std::string outFile = dir_ + "/dhcpcd.out";
  ns_->run("timeout -k 1 30 dhcpcd -T -4 -t 10 -f /dev/null peer0 >" + outFile + " 2>&1 </dev/null", true);
  const std::string out = readFile(outFile);
  EXPECT_TRUE(contains(out, "new_ip_address='192.168.52.2'")) << out;
  EXPECT_TRUE(contains(out, "new_dhcp_lease_time='60'")) << out;
  EXPECT_TRUE(contains(out, "new_dhcp_renewal_time='30'")) << out;
  EXPECT_TRUE(contains(out, "new_dhcp_rebinding_time='52'")) << out;
  EXPECT_TRUE(contains(out, "new_routers='192.168.52.1'")) << out;
}

}  // namespace
