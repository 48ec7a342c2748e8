// Interface, address, route and neighbour configuration inside namespaces of the test's
// own, checked with `ip -j`; routes, own MAC address and ARP lookup with ping against the
// peer namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "addr_text.h"
#include "host/net_guard.h"
#include "net/config.h"
#include "net/net.h"
#include "net/route.h"
#include "netns.h"

namespace {

using oxa::test::ip;

// Plain text search, not JSON parsing, so a needle must copy ip's own spelling, quotes included:
// "UP" in quotes does not match the flag LOWER_UP.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Gives each test a fresh pair of namespaces, with eth0 on the test's side and peer0 on the
// peer's. The library is initialised first. Where namespaces can't be made, the skip in SetUp
// keeps the test body from running, while TearDown still runs.
class NetConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    ns_ = std::make_unique<oxa::test::NetNs>("cfg");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
  }
  void TearDown() override { ns_.reset(); }

  // Brings eth0 up with 10.77.0.2/24.
  void bringUp() {
    ASSERT_EQ(tejNetConfigUpInterface(TEJ_NET_IF_ETH0), 0);
    const TejNetInAddr addr = ip("10.77.0.2");
    const TejNetInAddr mask = ip("255.255.255.0");
    const TejNetInAddr bcast = ip("10.77.0.255");
    // The broadcast address goes before the netmask. All three have the same type, so the compiler
    // would not notice a swap.
    ASSERT_EQ(tejNetConfigSetIfaddr(TEJ_NET_IF_ETH0, &addr, &bcast, &mask), 0);
  }

  std::unique_ptr<oxa::test::NetNs> ns_;
};

TEST_F(NetConfig, UpDownAndMtu) {
  EXPECT_FALSE(contains(ns_->output("ip -j link show eth0"), "\"UP\""));
  EXPECT_EQ(tejNetConfigUpInterface(TEJ_NET_IF_ETH0), 0);
  EXPECT_TRUE(contains(ns_->output("ip -j link show eth0"), "\"UP\""));
  EXPECT_EQ(tejNetConfigSetIfmtu(TEJ_NET_IF_ETH0, 1400), 0);
  EXPECT_TRUE(contains(ns_->output("ip -j link show eth0"), "\"mtu\":1400"));
  TejNetInterfaceRecord rec{};
  // The result is the number of records filled in, hence 1 and not 0 for success.
  ASSERT_EQ(tejNetGetIfList(TEJ_NET_IF_ETH0, &rec, 1), 1);
  EXPECT_EQ(rec.mtu, 1400);
  EXPECT_EQ(rec.type, 1u);
  EXPECT_EQ(tejNetConfigDownInterface(TEJ_NET_IF_ETH0), 0);
  EXPECT_FALSE(contains(ns_->output("ip -j link show eth0"), "\"UP\""));
  EXPECT_EQ(tejNetConfigUpInterface(TEJ_NET_IF_WLAN0), TEJ_NET_CONFIG_ERROR_UP);  // no such interface
  // eth0 still exists here, so this refusal concerns the value 10, unlike the missing interface
  // above.
  EXPECT_EQ(tejNetConfigSetIfmtu(TEJ_NET_IF_ETH0, 10), TEJ_NET_CONFIG_ERROR_MTU);
  EXPECT_EQ(tejNetConfigCleanUpAllInterfaces(), 0);
}

TEST_F(NetConfig, SetReplacesAddressesAndAddKeepsThem) {
  bringUp();
  const TejNetInAddr second = ip("10.78.0.2");
  const TejNetInAddr mask = ip("255.255.255.0");
  EXPECT_EQ(tejNetConfigAddIfaddr(TEJ_NET_IF_ETH0, &second, nullptr, &mask), 0);
  std::string addrs = ns_->output("ip -j -4 addr show eth0");
  EXPECT_TRUE(contains(addrs, "10.77.0.2"));
  EXPECT_TRUE(contains(addrs, "10.78.0.2"));
  TejNetInterfaceAddress entries[2] = {};
  // The result is 0 for success and not a count, so what was found has to be read from the
  // records. They come in the order the addresses were added.
  EXPECT_EQ(tejNetConfigGetIfaddr(TEJ_NET_IF_ETH0, entries, 5), 0);
  EXPECT_EQ(entries[0].addr, ip("10.77.0.2").s_addr);
  EXPECT_EQ(entries[0].netmask, mask.s_addr);
  EXPECT_EQ(entries[0].broadaddr, ip("10.77.0.255").s_addr);
  EXPECT_EQ(entries[1].addr, second.s_addr);
  // The count limits what is written. The arrays start zeroed, so an untouched record shows up as
  // address 0: with count 0 the first stays empty, with count 1 the second does, although eth0
  // holds two addresses.
  TejNetInterfaceAddress none[2] = {};
  EXPECT_EQ(tejNetConfigGetIfaddr(TEJ_NET_IF_ETH0, none, 0), 0);
  EXPECT_EQ(none[0].addr, 0u);
  TejNetInterfaceAddress one[2] = {};
  EXPECT_EQ(tejNetConfigGetIfaddr(TEJ_NET_IF_ETH0, one, 1), 0);
  EXPECT_EQ(one[1].addr, 0u);

  const TejNetInAddr fresh = ip("10.79.0.2");
  // Setting, unlike adding, clears the interface first: both earlier addresses must be gone, not
  // just the first.
  EXPECT_EQ(tejNetConfigSetIfaddr(TEJ_NET_IF_ETH0, &fresh, nullptr, &mask), 0);
  addrs = ns_->output("ip -j -4 addr show eth0");
  EXPECT_TRUE(contains(addrs, "10.79.0.2"));
  EXPECT_FALSE(contains(addrs, "10.77.0.2"));
  EXPECT_FALSE(contains(addrs, "10.78.0.2"));

  EXPECT_EQ(tejNetConfigDelIfaddr(TEJ_NET_IF_ETH0), 0);
  EXPECT_FALSE(contains(ns_->output("ip -j -4 addr show eth0"), "10.79.0.2"));
  EXPECT_EQ(tejNetConfigDelIfaddr(TEJ_NET_IF_ETH0), 0);  // nothing left: still success
}

TEST_F(NetConfig, DefaultRouteFlushAndMulticastRoute) {
  bringUp();
  const TejNetInAddr gw = ip("10.77.0.1");
  // Must run before the route is set below, as it needs a table without a default route.
  EXPECT_EQ(tejNetConfigGetDefaultRoute(nullptr), TEJ_NET_CONFIG_ERROR_NO_DEFAULT_ROUTE);
  EXPECT_EQ(tejNetConfigSetDefaultRoute(&gw), 0);  // no default route existed
  EXPECT_TRUE(contains(ns_->output("ip -j route show default"), "\"gateway\":\"10.77.0.1\""));
  TejNetInAddr got{};
  // A route that was found is reported as 1, not as 0.
  EXPECT_EQ(tejNetConfigGetDefaultRoute(&got), 1);
  EXPECT_EQ(got.s_addr, gw.s_addr);

  const TejNetInAddr local = ip("10.77.0.2");
  EXPECT_EQ(tejNetConfigAddMRoute(&local), 0);
  EXPECT_TRUE(contains(ns_->output("ip -j route"), "224.0.0.0"));

  TejNetRouteRecord records[8];
  EXPECT_EQ(tejNetGetRouteInfo(28, records, 8, 0), TEJ_NET_ERROR_INVAL);
  // Asking for the default route alone is refused with room for two records and accepted with room
  // for one.
  EXPECT_EQ(tejNetGetRouteInfo(TEJ_NET_AF_INET, records, 2, TEJ_NET_ROUTE_DEFAULT_ONLY), TEJ_NET_ERROR_INVAL);
  ASSERT_EQ(tejNetGetRouteInfo(TEJ_NET_AF_INET, records, 1, TEJ_NET_ROUTE_DEFAULT_ONLY), 1);
  EXPECT_TRUE(records[0].flags & 0x2);
  EXPECT_STREQ(records[0].ifname, "eth0");
  // The four address bytes start at offset 4 of the record's gateway field, in the same byte order
  // as s_addr.
  EXPECT_EQ(std::memcmp(records[0].gateway + 4, &gw.s_addr, 4), 0);
  EXPECT_GE(tejNetGetRouteInfo(TEJ_NET_AF_INET, nullptr, 0, 0), 3);

  // Flushing takes the connected and the multicast route but spares the default route, which needs
  // its own delete call below.
  EXPECT_EQ(tejNetConfigFlushRoute(TEJ_NET_IF_ETH0), 0);
  const std::string routes = ns_->output("ip -j route");
  EXPECT_FALSE(contains(routes, "224.0.0.0"));
  EXPECT_FALSE(contains(routes, "10.77.0.0"));
  EXPECT_TRUE(contains(routes, "\"dst\":\"default\""));

  EXPECT_EQ(tejNetConfigDelDefaultRoute(), 0);
  EXPECT_FALSE(contains(ns_->output("ip -j route"), "default"));
}

TEST_F(NetConfig, HostRouteAddAndDelete) {
  bringUp();
  const TejNetInAddr dst = ip("10.90.0.7");
  const TejNetInAddr gw = ip("10.77.0.1");
  const TejNetInAddr mask = ip("255.255.255.255");
  EXPECT_EQ(tejNetConfigAddRoute(&dst, &gw, &mask, 1), 0);
  EXPECT_TRUE(contains(ns_->output("ip -j route"), "\"dst\":\"10.90.0.7\""));
  EXPECT_EQ(tejNetConfigDelRoute(&dst, &gw, &mask), 0);
  EXPECT_FALSE(contains(ns_->output("ip -j route"), "10.90.0.7"));
  // A refused change still counts as sent.
  EXPECT_EQ(tejNetConfigDelRoute(&dst, &gw, &mask), 0);
}

TEST_F(NetConfig, PermanentNeighbourEntries) {
  bringUp();
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const TejNetInAddr addr = ip("10.77.0.9");
  EXPECT_EQ(tejNetConfigAddArp(mac, &addr), 0);
  const std::string neigh = ns_->output("ip -j neigh show 10.77.0.9");
  EXPECT_TRUE(contains(neigh, "02:11:22:33:44:55"));
  EXPECT_TRUE(contains(neigh, "PERMANENT"));
  TejNetArpQuery q{addr, {}};
  // Success is a positive value here, not 0. The permanent entry is already in the kernel's table,
  // so looking it up is enough and no peer has to answer.
  EXPECT_GT(tejNetGetArpInfo(&q, TEJ_NET_ARP_LOOKUP_ONLY), 0);
  EXPECT_EQ(std::memcmp(q.mac, mac, 6), 0);
  EXPECT_EQ(tejNetConfigDelArp(mac, &addr), 0);
  EXPECT_FALSE(contains(ns_->output("ip -j neigh show 10.77.0.9"), "02:11:22:33:44:55"));
  EXPECT_EQ(tejNetConfigDelArp(mac, &addr), 0);  // no host entry: nothing to do

  // An address whose route goes through a router is not on an Ethernet link.
  const TejNetInAddr far = ip("10.91.0.5");
  const TejNetInAddr gw = ip("10.77.0.1");
  const TejNetInAddr hostMask = ip("255.255.255.255");
  ASSERT_EQ(tejNetConfigAddRoute(&far, &gw, &hostMask, 1), 0);
  EXPECT_EQ(tejNetConfigAddArp(mac, &far), TEJ_NET_CONFIG_ERROR_NOT_ETHER);
  EXPECT_EQ(tejNetConfigDelArp(mac, &far), TEJ_NET_CONFIG_ERROR_NOT_PERMANENT);
}

TEST_F(NetConfig, OwnMacAndArpLookupWithPing) {
  bringUp();
  uint8_t mac[6] = {};
  EXPECT_EQ(tejNetGetMacAddress(mac, 0), 0);
  char text[18];
  ASSERT_EQ(tejNetEtherNtostr(mac, text, sizeof text), 0);
  EXPECT_TRUE(contains(ns_->output("ip -j link show eth0"), text));
  EXPECT_EQ(tejNetGetMacAddress(nullptr, 0), TEJ_NET_ERROR_INVAL);

  const TejNetInAddr peer = ip("10.77.0.1");
  TejNetArpQuery q{peer, {}};
  // These look-ups need a peer the kernel has not resolved yet, so they have to stay ahead of the
  // call with flags 0, which makes it known.
  EXPECT_EQ(tejNetGetArpInfo(&q, TEJ_NET_ARP_LOOKUP_ONLY), TEJ_NET_ERROR_NOENT);
  EXPECT_EQ(tejNetGetArpInfo(&q, TEJ_NET_ARP_NO_WAIT), TEJ_NET_ERROR_NOENT);
  EXPECT_EQ(tejNetGetArpInfo(&q, 4), TEJ_NET_ERROR_INVAL);
  // Once the ping has made the kernel resolve the neighbour, the second look-up finds it.
  ASSERT_GT(tejNetGetArpInfo(&q, 0), 0);
  ASSERT_EQ(tejNetEtherNtostr(q.mac, text, sizeof text), 0);
  // The argument true runs the command in the peer namespace, where peer0 lives.
  EXPECT_TRUE(contains(ns_->output("ip -j link show peer0", true), text));
  // Known now: found without a ping.
  TejNetArpQuery again{peer, {}};
  EXPECT_GT(tejNetGetArpInfo(&again, TEJ_NET_ARP_LOOKUP_ONLY), 0);
}

// A busy link: hundreds of resolved neighbours, a kernel route table larger than the
// library's whole main area. Each look-up still finds its neighbour's MAC address, leaves
// the main area as it found it, and reports no memory only when the main area has none.
TEST_F(NetConfig, ArpLookupOnABusyLink) {
  bringUp();
  ASSERT_EQ(ns_->run("ip addr add 10.80.0.2/16 dev eth0"), 0);
  constexpr int kNeighbours = 400;
  const auto address = [](int i) { return "10.80." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200); };
  // The index fills the last two bytes, so every neighbour has its own MAC address: 399 is 0x018f
  // and gives 02:5a:00:00:01:8f.
  const auto mac = [](int i, uint8_t out[6]) {
    const uint8_t m[6] = {0x02, 0x5a, 0x00, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    std::memcpy(out, m, 6);
  };
  std::string batch;
  for (int i = 0; i < kNeighbours; ++i) {
    uint8_t m[6];
    mac(i, m);
    char text[18];
    ASSERT_EQ(tejNetEtherNtostr(m, text, sizeof text), 0);
    batch += "neigh add " + address(i) + " lladdr " + text + " dev eth0 nud permanent\n";
  }
  // One ip process reads all the entries from standard input. Being permanent, they need no peer
  // to answer for them.
  ASSERT_EQ(ns_->run("printf '%s' '" + batch + "' | ip -batch -"), 0);
  const int dumpName[] = {4, 17, 0, 2, 5, 0};
  size_t dumpSize = 0;
  // With a null buffer the call only reports the size the dump would need.
  ASSERT_EQ(tejNetSysctl(dumpName, 6, nullptr, &dumpSize, nullptr, 0), 0);
  // Checks the premise of the test: with too few neighbours the table would fit and the look-ups
  // would prove nothing.
  EXPECT_GT(dumpSize, 32768u);
  TejNetMemoryStatistics before{};
  ASSERT_GE(tejNetGetStatisticsInfo(&before, 0), 0);

  // The first neighbour, the first of the second block (200) and the last (399).
  for (int i : {0, kNeighbours / 2, kNeighbours - 1}) {
    TejNetArpQuery q{ip(address(i).c_str()), {}};
    EXPECT_GT(tejNetGetArpInfo(&q, TEJ_NET_ARP_LOOKUP_ONLY), 0) << address(i);
    uint8_t want[6];
    mac(i, want);
    EXPECT_EQ(std::memcmp(q.mac, want, 6), 0) << address(i);
  }
  // On the link but never resolved (the ping finds nobody), and off every route.
  for (const char* absent : {"10.80.9.9", "192.0.2.1"}) {
    TejNetArpQuery q{ip(absent), {}};
    EXPECT_EQ(tejNetGetArpInfo(&q, TEJ_NET_ARP_NO_WAIT), TEJ_NET_ERROR_NOENT) << absent;
    EXPECT_EQ(tejNetGetArpInfo(&q, TEJ_NET_ARP_LOOKUP_ONLY), TEJ_NET_ERROR_NOENT) << absent;
  }
  TejNetMemoryStatistics after{};
  ASSERT_GE(tejNetGetStatisticsInfo(&after, 0), 0);
  // Found and failed look-ups alike must have given back what they took from the main area.
  EXPECT_EQ(after.libnetFreeSize, before.libnetFreeSize);

  // The main area used up: no memory, and the error number says so.
  std::vector<void*> held;
  // Each size is taken until it is refused, then halved, so that at the end not even 8 bytes can
  // be had.
  for (int size = 32768; size >= 8; size /= 2) {
    while (void* p = tejNetMemoryAllocate(size, 0)) held.push_back(p);
  }
  // Neighbour 7 has a permanent entry, so only the lack of memory can make this look-up fail. The
  // same query succeeds once the blocks are freed.
  TejNetArpQuery q{ip(address(7).c_str()), {}};
  EXPECT_EQ(tejNetGetArpInfo(&q, TEJ_NET_ARP_LOOKUP_ONLY), TEJ_NET_ERROR_NO_MEMORY);
  EXPECT_EQ(*tejNetErrnoLoc(), 201);
  for (void* p : held) tejNetMemoryFree(p);
  EXPECT_GT(tejNetGetArpInfo(&q, TEJ_NET_ARP_LOOKUP_ONLY), 0);
}

// Uses no fixture, since the guard is about the initial namespace and NetNs would lead away from
// it.
TEST(NetGuard, RefusesConfigurationInTheInitialNamespace) {
  ASSERT_EQ(tejNetInit(), 0);
  ASSERT_TRUE(host::net::inInitialNamespace());
  // The loopback's own MTU: even a broken guard would change nothing.
  TejNetInterfaceRecord rec{};
  ASSERT_EQ(tejNetGetIfList(TEJ_NET_IF_LO0, &rec, 1), 1);
  // The guard's refusal reaches the caller as the call's ordinary error code. The MTU passed is
  // the current one, so the value itself is no reason to refuse.
  EXPECT_EQ(tejNetConfigSetIfmtu(TEJ_NET_IF_LO0, rec.mtu), TEJ_NET_CONFIG_ERROR_MTU);
  EXPECT_EQ(tejNetConfigUpInterface(TEJ_NET_IF_LO0), TEJ_NET_CONFIG_ERROR_UP);
  EXPECT_EQ(host::net::configurationAllowed("test"), -1);
}

TEST(NetEtherText, Conversions) {
  ASSERT_EQ(tejNetInit(), 0);
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  char text[18];
  // Six pairs and five colons make 17 characters, and the terminator needs the 18th byte.
  EXPECT_EQ(tejNetEtherNtostr(mac, text, 17), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetEtherNtostr(mac, text, 18), 0);
  EXPECT_STREQ(text, "00:1a:2b:3c:4d:5e");
  // Parsing takes dashes or colons and either letter case, while the text written above is lower
  // case with colons.
  for (const char* in : {"00-1A-2b-3C-4d-5E", "00:1a:2b:3c:4d:5e"}) {
    uint8_t out[6] = {};
    EXPECT_EQ(tejNetEtherStrton(in, out), 0);
    EXPECT_EQ(std::memcmp(out, mac, 6), 0) << in;
  }
  uint8_t out[6];
  EXPECT_EQ(tejNetEtherStrton(nullptr, out), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetEtherStrton("00:1a", out), TEJ_NET_ERROR_INVAL);
}

}  // namespace
