// The connection controller in-process: its entry points and callback table, and the
// state machine against real peers in network namespaces of the test's own (dnsmasq
// for wired DHCP, static addresses, the PPPoE concentrator fixture, the simulated radio
// for wireless), with time on the host's manual clock driven by a pump thread while the
// peers talk, and stepped by the retry tests once the controller waits on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock_pump.h"
#include "host/clock.h"
#include "host/fault.h"
#include "host/keystore.h"
#include "host/path.h"
#include "host/peers.h"
#include "net/config.h"
#include "net/dns.h"
#include "net/netctl.h"
#include "netctl_internal.h"
#include "netctl_settings.h"
#include "netns.h"
#include "text_checks.h"
#include "platform/registry.h"
#include "pppoe_peer.h"
#include "settings_writer/settings_writer.h"
#include "testing/wait.h"

namespace {

using oxa::settings::Entry;

using oxa::test::contains;
using oxa::test::readFile;

template <size_t N>
void put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

struct Transition {
  int32_t from, to, event, error;
  bool operator==(const Transition& o) const {
    return from == o.from && to == o.to && event == o.event && error == o.error;
  }
};

std::ostream& operator<<(std::ostream& os, const Transition& t) {
  return os << "{" << t.from << "->" << t.to << " ev" << t.event << " 0x" << std::hex << static_cast<uint32_t>(t.error)
            << std::dec << "}";
}

// Every callback call, in order, with the host-clock time it came at.
struct Recorder {
  std::mutex mutex;
  std::vector<Transition> list;
  std::vector<uint64_t> times;

  static void callback(int32_t from, int32_t to, int32_t event, int32_t error, int32_t reserved, int32_t arg) {
    Recorder* self = instance();
    std::lock_guard<std::mutex> lock(self->mutex);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(arg, 0x5a);
    self->list.push_back({from, to, event, error});
    self->times.push_back(host::clock::monotonicUs());
  }
  static Recorder*& instance() {
    static Recorder* r = nullptr;
    return r;
  }
  std::vector<Transition> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
  // Transitions other than finished scans (event 0).
  std::vector<Transition> changes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Transition> out;
    for (const Transition& t : list) {
      if (t.event != TEJ_NET_CTL_EVENT_SCAN_DONE) out.push_back(t);
    }
    return out;
  }
  bool has(const Transition& t) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(list.begin(), list.end(), t) != list.end();
  }
  size_t count(int32_t event) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(
        std::count_if(list.begin(), list.end(), [&](const Transition& t) { return t.event == event; }));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    list.clear();
    times.clear();
  }
};

const Transition kConnect{0, 1, TEJ_NET_CTL_EVENT_CONNECT, 0};
const Transition kLinkUp{1, 2, TEJ_NET_CTL_EVENT_LINK_UP, 0};
const Transition kObtained{2, 3, TEJ_NET_CTL_EVENT_IP_OBTAINED, 0};
const Transition kDisconnected{3, 0, TEJ_NET_CTL_EVENT_DISCONNECTED, 0};

TejNetCtlSettings wiredRecord(uint32_t ipConfig) {
  TejNetCtlSettings s{};
  s.device = TEJ_NET_CTL_DEVICE_WIRED;
  s.ipConfig = ipConfig;
  put(s.dhcpHostName, "oxa-console");
  return s;
}

TejNetCtlSettings staticRecord(const std::string& addr, const std::string& gateway, const std::string& dns) {
  TejNetCtlSettings s = wiredRecord(TEJ_NET_CTL_IP_STATIC);
  put(s.ipAddress, addr);
  put(s.netmask, "255.255.255.0");
  put(s.defaultRoute, gateway);
  put(s.primaryDns, dns);
  return s;
}

TejNetCtlSettings wirelessRecord(const std::string& ssid, uint32_t security, const std::string& key) {
  TejNetCtlSettings s{};
  s.device = TEJ_NET_CTL_DEVICE_WIRELESS;
  s.ipConfig = TEJ_NET_CTL_IP_STATIC;
  put(s.ssid, ssid);
  s.security = security;
  put(s.key, key);
  put(s.ipAddress, "10.78.0.2");
  put(s.netmask, "255.255.255.0");
  put(s.defaultRoute, "10.78.0.1");
  return s;
}

std::string info(int32_t code) {
  char buf[256] = {};
  const int32_t rc = tejNetCtlGetInfoDak(code, buf);
  if (rc != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "err:%08x", static_cast<uint32_t>(rc));
    return text;
  }
  return buf;
}

uint32_t infoU32(int32_t code) {
  uint32_t v = 0xFFFFFFFF;
  EXPECT_EQ(tejNetCtlGetInfoDak(code, &v), 0) << code;
  return v;
}

int32_t state() {
  int32_t s = -1;
  tejNetCtlGetStateDak(&s);
  return s;
}

// A host root (registry, radio description), the namespaces, the manual clock with its
// pump, and a started controller with the recorder registered.
class NetCtlController : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = host::peers::makeTempFolder("oxa-netctl-ctl-");
    ASSERT_FALSE(root_.empty());
    host::setRoot(root_);
    ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys()));
    ASSERT_EQ(tejNetInit(), 0);
    ns_ = std::make_unique<oxa::test::NetNs>("nctl");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    host::clock::setManual(true);
    // dnsmasq, the PPPoE concentrator and the radio's peers answer in real time while the
    // controller and its clients wait on the manual clock; the retry tests, which have no
    // peer and compare the controller's times, pause the pump and step the clock.
    pump_ = std::make_unique<oxa::test::ClockPump>();
    Recorder::instance() = &rec_;
    // The registry is loaded before the controller starts, as in the process.
    loadRegistry(registry());
    ASSERT_EQ(tejNetCtlInitDak(32768, 20, 32768, 20, hooks()), 0);
    int32_t id = -1;
    ASSERT_EQ(tejNetCtlRegisterCallbackDak(Recorder::callback, 0x5a, &id), 0);
    EXPECT_EQ(id, 0);
  }
  void TearDown() override {
    EXPECT_EQ(tejNetCtlTermDak(), 0);
    host::fault::clear();
    pump_.reset();
    host::clock::setManual(false);
    ns_.reset();
    const TejNetDnsServers none{};
    tejNetSetDnsInfoToKernel(&none, 0);
    Recorder::instance() = nullptr;
    host::peers::removeTempFolder(root_);
  }
  virtual const TejNetCtlHooks* hooks() { return nullptr; }
  // Network use on; no connection settings (caller's settings are used).
  virtual std::vector<Entry> registry() {
    return {Entry::integer(TEJ_NET_CTL_REG_NET_FLAG_1, 1), Entry::integer(TEJ_NET_CTL_REG_NET_FLAG_2, 1)};
  }

  void loadRegistry(const std::vector<Entry>& entries) {
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(oxa::settings::build(entries, {}, oxa::settings::defaultKeys(), bytes, &error)) << error;
    ASSERT_TRUE(oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), bytes));
    ASSERT_EQ(tejRegMgrModuleStart(), 0);
  }

  bool reach(const Transition& t, std::chrono::milliseconds guard = oxa::test::kGuard) {
    return oxa::test::eventually([&] { return rec_.has(t); }, guard);
  }
  bool settled(size_t changes, std::chrono::milliseconds guard = oxa::test::kGuard) {
    return oxa::test::eventually([&] { return rec_.changes().size() >= changes; }, guard);
  }

  void startDnsmasq(const std::string& iface = "peer0", const std::string& net = "10.77.0") {
    leases_ = root_ + "/leases";
    ns_->spawnPeer({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--port=0",
                    "--bind-interfaces", "--interface=" + iface, "--except-interface=lo", "--user=root",
                    "--dhcp-range=" + net + ".100," + net + ".150,255.255.255.0,2m", "--dhcp-option=3," + net + ".1",
                    "--dhcp-option=6," + net + ".1," + net + ".2", "--dhcp-leasefile=" + leases_, "--no-ping",
                    "--pid-file=", "--dhcp-authoritative"});
    oxa::test::eventually([&] { return ns_->run("ss -lnu | grep -q ':67 '", true) == 0; });
  }

  // The radio's access points; wpeer0 in the peer namespace carries their side.
  void radio(const std::vector<std::string>& lines) {
    if (!radioLink_) {
      ASSERT_TRUE(ns_->addLink("wlan0", "wpeer0"));
      ASSERT_EQ(ns_->run("ip addr add 10.78.0.1/24 dev wpeer0 && ip link set wpeer0 down", true), 0);
      radioLink_ = true;
    }
    std::filesystem::create_directories(root_ + "/etc");
    std::ofstream f(root_ + "/etc/oxa_radio.conf");
    for (std::string l : lines) {
      // A trailing " aoss" goes after the far end's names.
      const bool aoss = l.size() > 5 && l.compare(l.size() - 5, 5, " aoss") == 0;
      if (aoss) l.resize(l.size() - 5);
      f << l << " " << ns_->peer() << " wpeer0" << (aoss ? " aoss" : "") << "\n";
    }
  }
  std::string joins() { return readFile(root_ + "/run/radio/joins.log"); }

  // Disconnects and waits until the controller is back at state 0 and idle.
  void disconnect() {
    ASSERT_EQ(tejNetCtlDisconnectDak(), 0);
    ASSERT_TRUE(oxa::test::eventually([&] {
      const auto c = rec_.changes();
      return !c.empty() && c.back().to == 0 && (c.back().event == TEJ_NET_CTL_EVENT_DISCONNECTED ||
                                                c.back().event == TEJ_NET_CTL_EVENT_ERROR);
    }));
  }

  std::string root_;
  std::string leases_;
  std::unique_ptr<oxa::test::NetNs> ns_;
  std::unique_ptr<oxa::test::ClockPump> pump_;
  Recorder rec_;
  bool radioLink_ = false;
};

// ---- Entry points and callbacks ---------------------------------------------------------

TEST(NetCtlInterface, EveryEntryPointWaitsForTheStart) {
  uint8_t buf[256];
  int32_t id = 0;
  TejNetCtlSettings s{};
  TejNetCtlIfStat stat{};
  TejNetCtlScanInfo si{};
  uint8_t bssids[4][6];
  uint32_t flag = 0;
  const int32_t results[] = {
      tejNetCtlRegisterCallbackDak(Recorder::callback, 0, &id), tejNetCtlUnregisterCallbackDak(0),
      tejNetCtlGetStateDak(&id), tejNetCtlGetState(&id), tejNetCtlGetInfoDak(1, buf), tejNetCtlGetIfStatDak(&stat),
      tejNetCtlGetNetFlagIntDak(&flag), tejNetCtlConnectDak(), tejNetCtlConnectWithRetryDak(),
      tejNetCtlConnectConfDak(&s), tejNetCtlDisconnectDak(), tejNetCtlScanDak(nullptr, 0, nullptr),
      tejNetCtlGetScanInfoBssidDak(bssids, 4), tejNetCtlGetScanInfoByBssidDak(bssids[0], &si, nullptr, nullptr),
      tejNetCtlGetScanInfoForSsidScanDak(&si, nullptr, nullptr), tejNetCtlGetScanInfoBssidForSsidListScanDak(bssids, 4),
      tejNetCtlGetScanInfoForSsidListScanDak(bssids[0], &si, nullptr, nullptr), tejNetCtlFreezeLibnetctlDak(1),
      tejNetCtlUnfreezeLibnetctlDak(), tejNetCtlNotifyProcessExitDak(-1)};
  for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
    EXPECT_EQ(results[i], TEJ_NET_CTL_ERROR_NOT_INITIALIZED) << "entry " << i;
  }
  EXPECT_EQ(tejNetCtlTermDak(), 0) << "termination before the start does nothing";
}

TEST_F(NetCtlController, CallbackTableAndArgumentChecks) {
  EXPECT_EQ(tejNetCtlInitDak(32768, 20, 32768, 20, nullptr), TEJ_NET_CTL_ERROR_ALREADY_INITIALIZED);
  auto noop = [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {};
  int32_t id = -1;
  for (int i = 1; i < TEJ_NET_CTL_CALLBACK_SLOTS; ++i) {
    ASSERT_EQ(tejNetCtlRegisterCallbackDak(noop, i, &id), 0);
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(tejNetCtlRegisterCallbackDak(noop, 0, &id), TEJ_NET_CTL_ERROR_CALLBACK_FULL);
  EXPECT_EQ(tejNetCtlUnregisterCallbackDak(3), 0);
  EXPECT_EQ(tejNetCtlUnregisterCallbackDak(3), 0) << "a free slot";
  ASSERT_EQ(tejNetCtlRegisterCallbackDak(noop, 0, &id), 0);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(tejNetCtlUnregisterCallbackDak(16), TEJ_NET_CTL_ERROR_CALLBACK_ID);
  EXPECT_EQ(tejNetCtlUnregisterCallbackDak(-1), TEJ_NET_CTL_ERROR_CALLBACK_ID);
  EXPECT_EQ(tejNetCtlRegisterCallbackDak(noop, 0, nullptr), TEJ_NET_CTL_ERROR_NULL);

  uint8_t buf[256];
  struct {
    int32_t code;
    int32_t expected;
  } const infoCases[] = {{0, TEJ_NET_CTL_ERROR_INFO_UNSUPPORTED},  {22, TEJ_NET_CTL_ERROR_INFO_UNSUPPORTED},
                         {24, TEJ_NET_CTL_ERROR_INFO_UNSUPPORTED}, {-1, TEJ_NET_CTL_ERROR_INFO_UNSUPPORTED},
                         {14, TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE}, {1, TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE}};
  for (const auto& c : infoCases) EXPECT_EQ(tejNetCtlGetInfoDak(c.code, buf), c.expected) << c.code;
  EXPECT_EQ(tejNetCtlGetInfoDak(1, nullptr), TEJ_NET_CTL_ERROR_NULL);
  EXPECT_EQ(tejNetCtlGetStateDak(nullptr), TEJ_NET_CTL_ERROR_NULL);
  EXPECT_EQ(tejNetCtlConnectConfDak(nullptr), TEJ_NET_CTL_ERROR_NULL);
  TejNetCtlIfStat stat{};
  EXPECT_EQ(tejNetCtlGetIfStatDak(&stat), TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE);
  EXPECT_EQ(state(), 0);

  // Scan requests.
  char ssids[11][TEJ_NET_CTL_SSID_SIZE] = {};
  for (auto& s : ssids) put(s, "net");
  EXPECT_EQ(tejNetCtlScanDak(ssids, 11, nullptr), TEJ_NET_CTL_ERROR_SCAN_SSIDS);
  put(ssids[1], "");
  EXPECT_EQ(tejNetCtlScanDak(ssids, 2, nullptr), TEJ_NET_CTL_ERROR_EMPTY_SSID);
  TejNetCtlScanOption option{};
  option.size = 56;
  EXPECT_EQ(tejNetCtlScanDak(nullptr, 0, &option), TEJ_NET_CTL_ERROR_SCAN_OPTION);
  uint8_t bssids[2][6];
  EXPECT_EQ(tejNetCtlGetScanInfoBssidDak(nullptr, 2), TEJ_NET_CTL_ERROR_NULL);
  EXPECT_EQ(tejNetCtlGetScanInfoBssidDak(bssids, 0), TEJ_NET_CTL_ERROR_NULL);
  TejNetCtlScanInfo si{};
  EXPECT_EQ(tejNetCtlGetScanInfoForSsidScanDak(&si, nullptr, nullptr), TEJ_NET_CTL_ERROR_NO_SCAN_RESULT);
  EXPECT_EQ(tejNetCtlGetScanInfoByBssidDak(bssids[0], nullptr, nullptr, nullptr), TEJ_NET_CTL_ERROR_NULL);

  // Refused settings leave the controller idle: a corrected request follows at once.
  TejNetCtlSettings bad = wiredRecord(TEJ_NET_CTL_IP_STATIC);
  put(bad.ipAddress, "10.77.0.300");
  put(bad.netmask, "255.255.255.0");
  EXPECT_EQ(tejNetCtlConnectConfDak(&bad), TEJ_NET_CTL_ERROR_ADDRESS);
  bad.ipConfig = 7;
  EXPECT_EQ(tejNetCtlConnectConfDak(&bad), TEJ_NET_CTL_ERROR_IP_CONFIG);
  EXPECT_EQ(tejNetCtlNotifyProcessExitDak(-1), 0);
  EXPECT_EQ(tejNetCtlNotifyProcessExitDak(1234), 0);
  EXPECT_EQ(tejNetCtlFreezeLibnetctlDak(77), 0);
  EXPECT_EQ(tejNetCtlNotifyProcessExitDak(77), 0) << "the freeze owner's exit unfreezes";
  EXPECT_EQ(tejNetCtlUnfreezeLibnetctlDak(), 0);
  EXPECT_TRUE(reach({0, 0, TEJ_NET_CTL_EVENT_DISCONNECTED, 0}));
}

// Listeners are called in slot order; a callback may unregister itself (and register
// another) from inside the dispatch.
TEST_F(NetCtlController, CallbackDispatchOrder) {
  static std::mutex orderMutex;
  static std::vector<int32_t> order;
  order.clear();
  auto record = [](int32_t, int32_t, int32_t event, int32_t, int32_t, int32_t arg) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(arg * 10 + event);
  };
  auto selfRemoving = [](int32_t, int32_t, int32_t event, int32_t, int32_t, int32_t arg) {
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(arg * 10 + event);
    }
    EXPECT_EQ(tejNetCtlUnregisterCallbackDak(2), 0);
  };
  int32_t id = -1;
  ASSERT_EQ(tejNetCtlRegisterCallbackDak(record, 1, &id), 0);
  ASSERT_EQ(tejNetCtlRegisterCallbackDak(selfRemoving, 2, &id), 0);
  ASSERT_EQ(tejNetCtlRegisterCallbackDak(record, 3, &id), 0);
  ASSERT_EQ(tejNetCtlUnregisterCallbackDak(1), 0);
  ASSERT_EQ(tejNetCtlRegisterCallbackDak(record, 4, &id), 0);
  EXPECT_EQ(id, 1);
  // Two disconnect requests while disconnected: two announcements 0 -> 0, event 1.
  ASSERT_EQ(tejNetCtlDisconnectDak(), 0);
  ASSERT_TRUE(oxa::test::eventually([&] { return rec_.count(TEJ_NET_CTL_EVENT_DISCONNECTED) == 1; }));
  ASSERT_EQ(tejNetCtlDisconnectDak(), 0);
  ASSERT_TRUE(oxa::test::eventually([&] { return rec_.count(TEJ_NET_CTL_EVENT_DISCONNECTED) == 2; }));
  std::lock_guard<std::mutex> lock(orderMutex);
  EXPECT_EQ(order, std::vector<int32_t>({41, 21, 31, 41, 31})) << "slot 1 (arg 4), slot 2 (arg 2), slot 3 (arg 3)";
}

// ---- Wired ---------------------------------------------------------------------------

TEST_F(NetCtlController, WiredDhcpAgainstDnsmasqThenLinkLoss) {
  startDnsmasq();
  TejNetCtlSettings s = wiredRecord(TEJ_NET_CTL_IP_DHCP);
  s.httpProxy = 1;
  put(s.proxyServer, "proxy.lan");
  s.proxyPort = 0x10bb8;  // only the low 16 bits are reported
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  EXPECT_EQ(tejNetCtlConnectConfDak(&s), TEJ_NET_CTL_ERROR_BUSY);
  ASSERT_TRUE(reach(kObtained)) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, kLinkUp, kObtained}));
  EXPECT_EQ(state(), TEJ_NET_CTL_STATE_IPOBTAINED);
  const std::string addr = info(TEJ_NET_CTL_INFO_IP_ADDRESS);
  EXPECT_TRUE(addr.rfind("10.77.0.1", 0) == 0 && addr.size() == 11) << addr;  // 10.77.0.100 to .150
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_NETMASK), "255.255.255.0");
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_DEFAULT_ROUTE), "10.77.0.1");
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_PRIMARY_DNS), "10.77.0.1");
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_SECONDARY_DNS), "10.77.0.2");
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_DHCP_HOSTNAME), "oxa-console");
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_PROXY_SERVER), "proxy.lan");
  EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_DEVICE), 0u);
  EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_MTU), 1500u);
  EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_LINK), 1u);
  EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_HTTP_PROXY), 1u);
  uint8_t port[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_PROXY_PORT, port), 0);
  EXPECT_EQ(port[0] | (port[1] << 8), 0x0bb8);
  EXPECT_EQ(port[2], 0xEE) << "code 21 writes exactly two bytes";
  uint8_t mac[6] = {};
  ASSERT_EQ(tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_ETHER_ADDR, mac), 0);
  const std::string link = ns_->output("cat /sys/class/net/eth0/address");
  char macText[18];
  std::snprintf(macText, sizeof macText, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  EXPECT_TRUE(contains(link, macText)) << link << " vs " << macText;
  uint8_t buf[64];
  for (int32_t code : {TEJ_NET_CTL_INFO_BSSID, TEJ_NET_CTL_INFO_SSID, TEJ_NET_CTL_INFO_WIFI_SECURITY,
                       TEJ_NET_CTL_INFO_RSSI, TEJ_NET_CTL_INFO_CHANNEL}) {
    EXPECT_EQ(tejNetCtlGetInfoDak(code, buf), TEJ_NET_CTL_ERROR_NOT_APPLICABLE) << "wired, code " << code;
  }
  TejNetCtlIfStat stat{};
  ASSERT_EQ(tejNetCtlGetIfStatDak(&stat), 0);
  EXPECT_EQ(stat.device, 0u);
  EXPECT_GT(stat.txBytes, 0u);
  EXPECT_TRUE(contains(ns_->output("ip -4 addr show dev eth0"), addr));
  EXPECT_EQ(ns_->run("ping -c 1 -W 5 10.77.0.1 >/dev/null"), 0);

  // The cable is pulled: 3 -> 0 with event 5 and the wired-down code; everything the
  // connection set up is gone again.
  ASSERT_EQ(ns_->run("ip link set peer0 down", true), 0);
  const Transition lost{3, 0, TEJ_NET_CTL_EVENT_ERROR, TEJ_NET_CTL_ERROR_WIRED_DOWN};
  EXPECT_TRUE(reach(lost)) << ::testing::PrintToString(rec_.all());
  EXPECT_FALSE(contains(ns_->output("ip -4 addr show dev eth0"), addr));
  EXPECT_FALSE(contains(ns_->output("ip route show"), "default"));
  EXPECT_EQ(tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_IP_ADDRESS, buf), TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE);
  TejNetDnsServers dns{};
  tejNetGetDnsInfo(&dns, 0);
  EXPECT_EQ(dns.primary.s_addr, 0u);
}

TEST_F(NetCtlController, WiredStaticAddressAndDisconnect) {
  struct Case {
    const char* what;
    std::string gateway, dns;
    bool alreadyUp;   // eth0 is up before the connect: no up report follows the request
    bool staleRoute;  // a default route exists before the connect
  } const cases[] = {{"with route and DNS", "10.77.0.1", "10.77.0.53", false, false},
                     {"no route, no DNS", "", "", false, false},
                     {"no route replaces a stale one", "", "", false, true},
                     {"interface already up", "10.77.0.1", "", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.clear();
    if (c.alreadyUp) {
      ASSERT_EQ(ns_->run("ip link set eth0 up"), 0);
    }
    if (c.staleRoute) {
      ASSERT_EQ(ns_->run("ip link set lo up && ip route add default dev lo"), 0);
      ASSERT_TRUE(contains(ns_->output("ip route show"), "default dev lo"));
    }
    TejNetCtlSettings s = staticRecord("10.77.0.9", c.gateway, c.dns);
    s.mtu = 1400;
    ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
    ASSERT_TRUE(reach(kObtained)) << ::testing::PrintToString(rec_.all());
    EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, kLinkUp, kObtained}));
    EXPECT_EQ(info(TEJ_NET_CTL_INFO_IP_ADDRESS), "10.77.0.9");
    EXPECT_EQ(info(TEJ_NET_CTL_INFO_DEFAULT_ROUTE), c.gateway.empty() ? "0.0.0.0" : c.gateway);
    EXPECT_EQ(info(TEJ_NET_CTL_INFO_PRIMARY_DNS), c.dns.empty() ? "0.0.0.0" : c.dns);
    EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_MTU), 1400u);
    EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_IP_CONFIG), 1u);
    EXPECT_TRUE(contains(ns_->output("ip -4 addr show dev eth0"), "10.77.0.9/24"));
    EXPECT_EQ(contains(ns_->output("ip route show"), "default via 10.77.0.1"), !c.gateway.empty());
    EXPECT_EQ(contains(ns_->output("ip route show"), "default"), !c.gateway.empty());
    EXPECT_TRUE(contains(ns_->output("ip route show"), "224.0.0.0/4"));
    disconnect();
    EXPECT_EQ(rec_.changes().back(), kDisconnected);
    EXPECT_FALSE(contains(ns_->output("ip -4 addr show dev eth0"), "10.77.0.9"));
    EXPECT_FALSE(contains(ns_->output("ip route show"), "224.0.0.0/4"));
    EXPECT_TRUE(contains(ns_->output("ip link show eth0"), "state DOWN")) << "the last user takes eth0 down";
  }
}

// Without a cable the wired link wait goes on until a disconnect request, which ends
// the attempt with event 1 (not 5).
TEST_F(NetCtlController, DisconnectDuringTheWiredLinkWait) {
  ASSERT_EQ(ns_->run("ip link set peer0 down", true), 0);
  TejNetCtlSettings s = staticRecord("10.77.0.9", "", "");
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  ASSERT_TRUE(reach(kConnect));
  ASSERT_TRUE(oxa::test::eventually([&] { return ns_->run("ip link show eth0 | grep -q ',UP'") == 0; }));
  uint32_t link = 9;
  ASSERT_EQ(tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_LINK, &link), 0);
  EXPECT_EQ(link, 0u);
  uint8_t mac[6];
  EXPECT_EQ(tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_ETHER_ADDR, mac), TEJ_NET_CTL_ERROR_INFO_UNAVAILABLE);
  ASSERT_EQ(tejNetCtlDisconnectDak(), 0);
  ASSERT_TRUE(reach({1, 0, TEJ_NET_CTL_EVENT_DISCONNECTED, 0})) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(rec_.count(TEJ_NET_CTL_EVENT_ERROR), 0u);
  // The cable comes: the next attempt goes through.
  ASSERT_EQ(ns_->run("ip link set peer0 up", true), 0);
  rec_.clear();
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  ASSERT_TRUE(reach(kObtained)) << ::testing::PrintToString(rec_.all());
}

TEST_F(NetCtlController, PppoeAgainstTheConcentrator) {
  ASSERT_GT(oxa::test::startConcentrator(*ns_, {"--auth", "pap"}), 0);
  TejNetCtlSettings s = wiredRecord(TEJ_NET_CTL_IP_PPPOE);
  put(s.pppoeAuthName, "user");
  put(s.pppoePassword, oxa::test::kConcentratorPassword);
  put(s.ipAddress, "bad text is not looked at for PPPoE");
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  ASSERT_TRUE(reach(kObtained, std::chrono::seconds(90))) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, kLinkUp, kObtained}));
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_IP_ADDRESS), "10.64.0.2");
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_DEFAULT_ROUTE), "10.64.0.1");
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_PRIMARY_DNS), "10.64.0.53");
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_PPPOE_AUTH_NAME), "user");
  EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_IP_CONFIG), 2u);
  disconnect();
  EXPECT_EQ(rec_.changes().back(), kDisconnected);
  EXPECT_FALSE(contains(ns_->output("ip -j link show"), "pppoe0"));
}

// A concentrator that offers but never confirms the session: the PPPoE link fails with
// no reason (0). The attempt ends with event 5 and the context idle; it is no link loss
// and starts no reconnect.
TEST_F(NetCtlController, PppoeFailureWithoutAReasonEndsTheAttempt) {
  ASSERT_GT(oxa::test::startConcentrator(*ns_, {"--no-pads"}), 0);
  TejNetCtlSettings s = wiredRecord(TEJ_NET_CTL_IP_PPPOE);
  put(s.pppoeAuthName, "user");
  put(s.pppoePassword, oxa::test::kConcentratorPassword);
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  const Transition failed{2, 0, TEJ_NET_CTL_EVENT_ERROR, 0};
  ASSERT_TRUE(reach(failed, std::chrono::seconds(90))) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, kLinkUp, failed}));
  EXPECT_EQ(state(), TEJ_NET_CTL_STATE_DISCONNECTED);
  EXPECT_FALSE(contains(ns_->output("ip -j link show"), "pppoe0"));
  // Idle again: a new connect is accepted, not refused as busy.
  rec_.clear();
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  ASSERT_TRUE(reach(failed, std::chrono::seconds(90))) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(rec_.count(TEJ_NET_CTL_EVENT_RECONNECT), 0u);
}

// The kernel's reports of an interface going up or down are lost: the waits for them
// end at their limit (5 s of controller time) and the connection still comes up and
// goes down again.
TEST_F(NetCtlController, LostInterfaceReportsEndTheWaitsAtTheirLimit) {
  host::fault::arm("interface event", host::fault::kAnyCmd, 1, EIO, true);
  TejNetCtlSettings s = staticRecord("10.77.0.9", "", "");
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  ASSERT_TRUE(reach(kObtained)) << ::testing::PrintToString(rec_.all());
  uint64_t connectAt = 0;
  uint64_t linkAt = 0;
  {
    std::lock_guard<std::mutex> lock(rec_.mutex);
    ASSERT_GE(rec_.list.size(), 2u);
    connectAt = rec_.times[0];
    linkAt = rec_.times[1];
  }
  EXPECT_GE(linkAt - connectAt, NETCTL_IF_WAIT_LIMIT_US) << "the bring-up waited for its report until the limit";
  const uint64_t requested = host::clock::monotonicUs();
  disconnect();
  uint64_t downAt = 0;
  {
    std::lock_guard<std::mutex> lock(rec_.mutex);
    downAt = rec_.times.back();
  }
  EXPECT_GE(downAt - requested, NETCTL_IF_WAIT_LIMIT_US) << "the bring-down waited until the limit";
  EXPECT_TRUE(contains(ns_->output("ip link show eth0"), "state DOWN"));
  host::fault::clear();
}

// A DHCP attempt whose cable is pulled while it waits for its address goes back to
// connecting (event 6) with eth0 kept up, and goes on once the cable and a server are
// there.
TEST_F(NetCtlController, LinkLossDuringDhcpReconnects) {
  TejNetCtlSettings s = wiredRecord(TEJ_NET_CTL_IP_DHCP);
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  ASSERT_TRUE(reach(kLinkUp));
  ASSERT_EQ(ns_->run("ip link set peer0 down", true), 0);
  const Transition lost{2, 1, TEJ_NET_CTL_EVENT_RECONNECT, 0};
  ASSERT_TRUE(reach(lost)) << ::testing::PrintToString(rec_.all());
  EXPECT_TRUE(contains(ns_->output("ip link show eth0"), ",UP")) << "the interface stays up";
  EXPECT_EQ(state(), TEJ_NET_CTL_STATE_CONNECTING);
  startDnsmasq();
  ASSERT_EQ(ns_->run("ip link set peer0 up", true), 0);
  ASSERT_TRUE(reach(kObtained)) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, kLinkUp, lost, kLinkUp, kObtained}));
}

// The hooks given at the start: the conflict check sees every address before it is
// set, and a conflict restarts the other network once the address is in place.
struct HookLog {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
  }
  static std::atomic<bool>& conflict() {
    static std::atomic<bool> c{false};
    return c;
  }
  static void check(const TejNetInAddr* addr, const TejNetInAddr* mask, uint8_t* conflicts) {
    char a[16] = {};
    char m[16] = {};
    tejNetInetNtop(TEJ_NET_AF_INET, addr, a, sizeof a);
    tejNetInetNtop(TEJ_NET_AF_INET, mask, m, sizeof m);
    std::lock_guard<std::mutex> lock(mutex());
    calls().push_back(std::string("check ") + a + "/" + m);
    if (conflict()) *conflicts = 1;
  }
  static void restart() {
    std::lock_guard<std::mutex> lock(mutex());
    calls().push_back("restart");
  }
  static std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    out.swap(calls());
    return out;
  }
};

class NetCtlHooks : public NetCtlController {
 protected:
  const TejNetCtlHooks* hooks() override {
    static const TejNetCtlHooks h{HookLog::check, HookLog::restart};
    return &h;
  }
};

TEST_F(NetCtlHooks, ConflictCheckAndRestart) {
  startDnsmasq();
  for (bool conflict : {false, true}) {
    SCOPED_TRACE(conflict);
    HookLog::conflict() = conflict;
    HookLog::take();
    rec_.clear();
    TejNetCtlSettings st = staticRecord("10.77.0.9", "", "");
    ASSERT_EQ(tejNetCtlConnectConfDak(&st), 0);
    ASSERT_TRUE(reach(kObtained));
    std::vector<std::string> want = {"check 10.77.0.9/255.255.255.0"};
    if (conflict) want.push_back("restart");
    EXPECT_EQ(HookLog::take(), want) << "static";
    disconnect();

    rec_.clear();
    TejNetCtlSettings dh = wiredRecord(TEJ_NET_CTL_IP_DHCP);
    ASSERT_EQ(tejNetCtlConnectConfDak(&dh), 0);
    ASSERT_TRUE(reach(kObtained));
    const std::string leased = info(TEJ_NET_CTL_INFO_IP_ADDRESS);
    want = {"check " + leased + "/255.255.255.0"};
    if (conflict) want.push_back("restart");
    EXPECT_EQ(HookLog::take(), want) << "DHCP";
    disconnect();
  }
}

// The interface-event callback's rules: which library bits stay pending for each kind
// of request, and which wait bits a wait collects.
TEST_F(NetCtlController, InterfaceEventRules) {
  constexpr uint64_t up = 0x20000000, down = 0x40000000, err = 0x04000000;
  NetCtlContext ctx;
  ctx.family = NETCTL_FAMILY_INET;
  ctx.ifNumber = -1;
  struct Case {
    const char* what;
    WaitKind kind;
    int ifNumber;     // of the event
    int target;       // the request's interface (kinds 2 and 3)
    uint64_t mask;    // the wait's mask
    bool scan;
    uint64_t events;
    uint64_t keep;    // bits that stay pending
    uint64_t result;  // wait bits collected
  } const cases[] = {
      {"clear all, wired", kClearAll, 1, -1, 0, false, up | down | err | 0x3 | 0x100, 0x100, 0},
      {"clear all, other interface keeps link bits", kClearAll, 5, -1, 0, false, up | err | 0x3, 0x3, 0},
      {"clear up of eth0", kClearUp, 1, 1, 0, false, up | down | err | 0x1, down | 0x1, 0},
      {"clear up of eth0 leaves wlan0", kClearUp, 4, 1, 0, false, up | err, up | err, 0},
      {"clear down of wlan0", kClearDown, 4, 4, 0, false, up | down | err, up, 0},
      {"up waited for", kWait, 1, -1, NETCTL_EV_WIRED_UP | NETCTL_EV_WIRED_ERROR, false, up, 0, NETCTL_EV_WIRED_UP},
      {"down waited for", kWait, 4, -1, NETCTL_EV_WLAN_DOWN, false, down, 0, NETCTL_EV_WLAN_DOWN},
      {"error wins over up", kWait, 4, -1, NETCTL_EV_WLAN_UP, false, up | err, 0, NETCTL_EV_WLAN_ERROR},
      {"up of an interface nobody brought up is dropped", kWait, 1, -1, NETCTL_EV_CONNECT, false, up, 0, 0},
      {"a scan's wait keeps what it does not take", kWait, 1, -1, NETCTL_EV_WLAN_UP, true, up | 0x2, 0x2, 0},
      {"a scan's wait without up/down keeps nothing", kWait, 1, -1, NETCTL_EV_WLAN_UP, true, 0x2, 0, 0},
      {"wireless link bits need the link mask", kWait, 4, -1, NETCTL_EV_CONNECT, false, 0x2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t result = 0;
    WaitRecord w{c.kind, &ctx, c.mask, &result, c.target, c.scan};
    EXPECT_EQ(_tej_net_ctl_if_event_callback(c.ifNumber, c.events, nullptr, &w), c.keep);
    EXPECT_EQ(result, c.result);
  }
  // Wireless link events while the context uses wlan0.
  ctx.ifNumber = TEJ_NET_IF_WLAN0;
  ctx.set(NETCTL_FLAG_LINK_UP);
  struct Link {
    uint64_t events;
    int32_t error;
  } const links[] = {{0x2, TEJ_NET_CTL_ERROR_WIRELESS_LOST},
                     {0x8, TEJ_NET_CTL_ERROR_WIRELESS_LOST},
                     {0x1, TEJ_NET_CTL_ERROR_WIRELESS_LOST_1}};
  for (const Link& l : links) {
    uint64_t result = 0;
    ctx.error = 0;
    ctx.set(NETCTL_FLAG_LINK_UP);
    WaitRecord w{kWait, &ctx, NETCTL_EV_LINK, &result, -1, false};
    EXPECT_EQ(_tej_net_ctl_if_event_callback(TEJ_NET_IF_WLAN0, l.events, nullptr, &w), 0u);
    EXPECT_EQ(result, NETCTL_EV_LINK);
    EXPECT_EQ(ctx.error.load(), l.error);
    EXPECT_FALSE(ctx.has(NETCTL_FLAG_LINK_UP));
  }
}

// ---- Wireless ------------------------------------------------------------------------

TEST_F(NetCtlController, WirelessJoinsByKeyType) {
  const std::string rawKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  radio({"ap Open 02:00:00:00:00:01 1 none -40 -", "ap Wep40 02:00:00:00:00:02 6 wep -50 abcde",
         "ap Wep104 02:00:00:00:00:03 6 wep -50 abcdefghijklm", "ap Tkip 02:00:00:00:00:04 11 wpa -60 passphrase1",
         "ap Aes 02:00:00:00:00:05 13 wpa2 -70 passphrase2", "ap Raw 02:00:00:00:00:06 3 wpa2 -45 " + rawKey});
  struct Case {
    const char* ssid;
    uint32_t security;
    std::string key;
    uint32_t detected;
    uint8_t channel;
    uint8_t lastBssid;
  } const cases[] = {
      {"Open", TEJ_NET_CTL_SECURITY_NONE, "", TEJ_NET_CTL_SECURITY_NONE, 1, 1},
      {"Wep40", TEJ_NET_CTL_SECURITY_WEP, "abcde", TEJ_NET_CTL_SECURITY_WEP, 6, 2},
      {"Wep40", TEJ_NET_CTL_SECURITY_WEP, "6162636465", TEJ_NET_CTL_SECURITY_WEP, 6, 2},  // the same key as hex
      {"Wep104", TEJ_NET_CTL_SECURITY_WEP, "abcdefghijklm", TEJ_NET_CTL_SECURITY_WEP, 6, 3},
      {"Tkip", TEJ_NET_CTL_SECURITY_WPA_PSK, "passphrase1", TEJ_NET_CTL_SECURITY_WPA_PSK_TKIP, 11, 4},
      {"Aes", TEJ_NET_CTL_SECURITY_WPA2_PSK_AES, "passphrase2", TEJ_NET_CTL_SECURITY_WPA2_PSK_AES, 13, 5},
      {"Raw", TEJ_NET_CTL_SECURITY_WPA_PSK, rawKey, TEJ_NET_CTL_SECURITY_WPA2_PSK_AES, 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ssid) + " " + c.key);
    rec_.clear();
    TejNetCtlSettings s = wirelessRecord(c.ssid, c.security, c.key);
    ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
    ASSERT_TRUE(reach(kObtained)) << ::testing::PrintToString(rec_.all());
    EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, kLinkUp, kObtained}));
    EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_WIFI_SECURITY), c.detected);
    EXPECT_EQ(info(TEJ_NET_CTL_INFO_SSID), c.ssid);
    uint8_t bssid[6] = {};
    ASSERT_EQ(tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_BSSID, bssid), 0);
    EXPECT_EQ(bssid[5], c.lastBssid);
    uint8_t channel = 0;
    ASSERT_EQ(tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_CHANNEL, &channel), 0);
    EXPECT_EQ(channel, c.channel);
    int32_t rssi = 0;
    ASSERT_EQ(tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_RSSI, &rssi), 0);
    EXPECT_LT(rssi, 0);
    EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_DEVICE), 1u);
    EXPECT_EQ(ns_->run("ping -c 1 -W 5 10.78.0.1 >/dev/null"), 0);
    disconnect();
    EXPECT_TRUE(contains(ns_->output("ip link show wpeer0", true), "state DOWN")) << "the leave takes the far end down";
  }
  const std::string log = joins();
  EXPECT_TRUE(contains(log, "join Wep40 kind=1 auth=0")) << log;
  EXPECT_TRUE(contains(log, "join Aes kind=2")) << log;
}

TEST_F(NetCtlController, WirelessRefusedJoins) {
  radio({"ap Wep 02:00:00:00:00:02 6 wep -50 abcde", "ap Wpa 02:00:00:00:00:04 11 wpa2 -60 passphrase1"});
  struct Case {
    const char* ssid;
    uint32_t security;
    const char* key;
    int32_t error;
    const char* log;  // the driver's join requests
  } const cases[] = {
      // A refused WEP authentication is repeated once with shared-key authentication.
      {"Wep", TEJ_NET_CTL_SECURITY_WEP, "zzzzz", TEJ_NET_WLAN_ERROR_WEP_AUTH,
       "refused Wep kind=1 auth=0 data=0 len1=0 len2=0 option=0\n"
       "refused Wep kind=1 auth=1 data=0 len1=0 len2=0 option=0\n"},
      // A WPA join that gets the WEP authentication answer is not repeated.
      {"Wep", TEJ_NET_CTL_SECURITY_WPA_PSK, "passphrase1", TEJ_NET_WLAN_ERROR_WEP_AUTH,
       "refused Wep kind=2 auth=0 data=0 len1=0 len2=0 option=0\n"},
      // A join that fails is tried four times.
      {"Wpa", TEJ_NET_CTL_SECURITY_WPA2_PSK_AES, "wrongpass", TEJ_NET_WLAN_ERROR_JOIN_FAILED,
       "refused Wpa kind=2 auth=0 data=0 len1=0 len2=0 option=0\n"
       "refused Wpa kind=2 auth=0 data=0 len1=0 len2=0 option=0\n"
       "refused Wpa kind=2 auth=0 data=0 len1=0 len2=0 option=0\n"
       "refused Wpa kind=2 auth=0 data=0 len1=0 len2=0 option=0\n"},
      {"Nowhere", TEJ_NET_CTL_SECURITY_NONE, "", TEJ_NET_WLAN_ERROR_JOIN_FAILED,
       "refused Nowhere kind=0 auth=0 data=0 len1=0 len2=0 option=0\n"
       "refused Nowhere kind=0 auth=0 data=0 len1=0 len2=0 option=0\n"
       "refused Nowhere kind=0 auth=0 data=0 len1=0 len2=0 option=0\n"
       "refused Nowhere kind=0 auth=0 data=0 len1=0 len2=0 option=0\n"},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ssid) + " " + c.key);
    rec_.clear();
    std::filesystem::remove(root_ + "/run/radio/joins.log");
    TejNetCtlSettings s = wirelessRecord(c.ssid, c.security, c.key);
    ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
    const Transition failed{1, 0, TEJ_NET_CTL_EVENT_ERROR, c.error};
    ASSERT_TRUE(reach(failed)) << ::testing::PrintToString(rec_.all());
    EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, failed}));
    EXPECT_EQ(joins(), c.log);
  }
  // The first error of the process is announced on standard output, later ones not
  // (an earlier test of the same run may have had the first).
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (size_t pos = out.find("*** network error happened: 0x"); pos != std::string::npos;
       pos = out.find("*** network error happened: 0x", pos + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 1u) << out;
}

// A wireless station leases its address from dnsmasq behind the access point.
TEST_F(NetCtlController, WirelessDhcp) {
  radio({"ap Lan 02:00:00:00:00:08 4 wpa2 -50 passphrase8"});
  startDnsmasq("wpeer0", "10.78.0");
  TejNetCtlSettings s = wirelessRecord("Lan", TEJ_NET_CTL_SECURITY_WPA_PSK, "passphrase8");
  s.ipConfig = TEJ_NET_CTL_IP_DHCP;
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  ASSERT_TRUE(reach(kObtained)) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, kLinkUp, kObtained}));
  EXPECT_TRUE(info(TEJ_NET_CTL_INFO_IP_ADDRESS).rfind("10.78.0.1", 0) == 0) << info(TEJ_NET_CTL_INFO_IP_ADDRESS);
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_DEFAULT_ROUTE), "10.78.0.1");
  EXPECT_TRUE(contains(ns_->output("ip -4 addr show dev wlan0"), "10.78.0.1"));
}

// The station loses its access point while connected: 3 -> 1 (event 6) with the
// interface kept, then the join succeeds again and the held address gives 1 -> 3.
TEST_F(NetCtlController, WirelessLinkLossReconnects) {
  radio({"ap Home 02:00:00:00:00:07 9 wpa2 -40 passphrase9"});
  TejNetCtlSettings s = wirelessRecord("Home", TEJ_NET_CTL_SECURITY_WPA_PSK, "passphrase9");
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  ASSERT_TRUE(reach(kObtained));
  ASSERT_EQ(ns_->run("ip link set wpeer0 down", true), 0);
  const Transition lost{3, 1, TEJ_NET_CTL_EVENT_RECONNECT, 0};
  const Transition back{1, 3, TEJ_NET_CTL_EVENT_LINK_UP, 0};
  ASSERT_TRUE(reach(back)) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, kLinkUp, kObtained, lost, back}));
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_IP_ADDRESS), "10.78.0.2");
  EXPECT_EQ(ns_->run("ping -c 1 -W 5 10.78.0.1 >/dev/null"), 0);
}

TEST_F(NetCtlController, ScansAndTheirResults) {
  radio({"ap Alpha 02:00:00:00:00:0a 1 none -40 -", "ap Beta 02:00:00:00:00:0b 6 wpa -55 passphrase1",
         "ap Gamma 02:00:00:00:00:0c 11 wep -80 abcde"});
  ASSERT_EQ(tejNetCtlScanDak(nullptr, 0, nullptr), 0);
  ASSERT_TRUE(reach({0, 0, TEJ_NET_CTL_EVENT_SCAN_DONE, 0}));
  uint8_t bssids[8][6] = {};
  ASSERT_EQ(tejNetCtlGetScanInfoBssidDak(bssids, 8), 3);
  EXPECT_EQ(bssids[2][5], 0x0c);
  ASSERT_EQ(tejNetCtlGetScanInfoBssidDak(bssids, 2), 2) << "capped by the capacity";
  struct Expect {
    uint8_t last;
    const char* ssid;
    uint32_t security;
    int32_t signal;
    uint32_t channel;
  } const expected[] = {{0x0a, "Alpha", TEJ_NET_CTL_SECURITY_NONE, -40, 1},
                        {0x0b, "Beta", TEJ_NET_CTL_SECURITY_WPA_PSK_TKIP, -55, 6},
                        {0x0c, "Gamma", TEJ_NET_CTL_SECURITY_WEP, -80, 11}};
  for (const Expect& e : expected) {
    uint8_t bssid[6] = {2, 0, 0, 0, 0, e.last};
    TejNetCtlScanInfo si{};
    ASSERT_EQ(tejNetCtlGetScanInfoByBssidDak(bssid, &si, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(si.ssid, si.ssidLength), e.ssid);
    EXPECT_EQ(si.security, e.security);
    EXPECT_EQ(si.signal, e.signal);
    EXPECT_EQ(si.channel, e.channel);
    EXPECT_NE(si.scanTime, 0u);
  }
  uint8_t unknown[6] = {2, 0, 0, 0, 0, 0x99};
  TejNetCtlScanInfo si{};
  EXPECT_EQ(tejNetCtlGetScanInfoByBssidDak(unknown, &si, nullptr, nullptr), TEJ_NET_CTL_ERROR_NO_BSSID);
  // The readers' entry by index, in scan order, with its elements; past the last entry
  // the set has none.
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t elements[8] = {};
    uint32_t length = sizeof elements;
    ASSERT_EQ(_tej_net_ctl_get_scan_info_80211(NETCTL_SET_FULL, i, &si, elements, &length), 0) << i;
    EXPECT_EQ(si.bssid[5], expected[i].last);
    EXPECT_EQ(std::string(si.ssid, si.ssidLength), expected[i].ssid);
    EXPECT_LE(length, sizeof elements);
  }
  EXPECT_EQ(_tej_net_ctl_get_scan_info_80211(NETCTL_SET_FULL, 3, &si, nullptr, nullptr),
            TEJ_NET_CTL_ERROR_NO_SCAN_RESULT);
  EXPECT_FALSE(contains(ns_->output("ip link show wlan0"), ",UP")) << "the scan's own bring-up is undone";

  // One SSID: its own result set; a list of two: the third set.
  char one[1][TEJ_NET_CTL_SSID_SIZE] = {};
  put(one[0], "Beta");
  rec_.clear();
  ASSERT_EQ(tejNetCtlScanDak(one, 1, nullptr), 0);
  ASSERT_TRUE(reach({0, 0, TEJ_NET_CTL_EVENT_SCAN_DONE, 0}));
  ASSERT_EQ(tejNetCtlGetScanInfoForSsidScanDak(&si, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(si.ssid, si.ssidLength), "Beta");
  char two[2][TEJ_NET_CTL_SSID_SIZE] = {};
  put(two[0], "Alpha");
  put(two[1], "Gamma");
  rec_.clear();
  TejNetCtlScanOption option{};
  option.size = TEJ_NET_CTL_SCAN_OPTION_SIZE;
  ASSERT_EQ(tejNetCtlScanDak(two, 2, &option), 0);
  ASSERT_TRUE(reach({0, 0, TEJ_NET_CTL_EVENT_SCAN_DONE, 0}));
  ASSERT_EQ(tejNetCtlGetScanInfoBssidForSsidListScanDak(bssids, 8), 2);
  uint8_t gamma[6] = {2, 0, 0, 0, 0, 0x0c};
  ASSERT_EQ(tejNetCtlGetScanInfoForSsidListScanDak(gamma, &si, nullptr, nullptr), 0);
  EXPECT_EQ(si.channel, 11u);
  EXPECT_EQ(tejNetCtlGetScanInfoBssidDak(bssids, 8), 3) << "the full-scan results stay";
}

// AOSS key sets: access points marked for AOSS are tried in scan order, each against
// pairs 4, 3, 2, 1; an access point that pairs 4 and 1 both name is joined with pair 4.
TEST_F(NetCtlController, AossSelection) {
  radio({"ap Plain 02:00:00:00:00:01 1 wpa -40 aoss-key-3", "ap Both 02:00:00:00:00:03 6 wpa -50 aoss-key-4 aoss"});
  TejNetCtlSettings s = wirelessRecord("", 0, "");
  s.wifiMode = TEJ_NET_CTL_WIFI_MODE_AOSS;
  put(s.aoss[0].ssid, "Both");
  put(s.aoss[0].key, "wepk1");
  put(s.aoss[3].ssid, "Both");
  put(s.aoss[3].key, "aoss-key-4");
  put(s.aoss[2].ssid, "Plain");  // not an AOSS access point: never chosen
  put(s.aoss[2].key, "aoss-key-3");
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  ASSERT_TRUE(reach(kObtained)) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(info(TEJ_NET_CTL_INFO_SSID), "Both");
  EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_WIFI_MODE), 1u);
  EXPECT_EQ(infoU32(TEJ_NET_CTL_INFO_WIFI_SECURITY), TEJ_NET_CTL_SECURITY_WPA_PSK_TKIP) << "found on the access point";
  EXPECT_EQ(joins(), "join Both kind=2 auth=0 data=0 len1=0 len2=0 option=0\n");
  EXPECT_EQ(rec_.count(TEJ_NET_CTL_EVENT_SCAN_DONE), 0u) << "the selection's scans are not announced";
  disconnect();

  // No pair matches: three full scans, then event 5 with the AOSS code.
  put(s.aoss[3].ssid, "");
  put(s.aoss[0].ssid, "Elsewhere");
  rec_.clear();
  ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
  const Transition failed{1, 0, TEJ_NET_CTL_EVENT_ERROR, TEJ_NET_CTL_ERROR_NO_AOSS_AP};
  ASSERT_TRUE(reach(failed)) << ::testing::PrintToString(rec_.all());
  EXPECT_EQ(rec_.changes(), std::vector<Transition>({kConnect, failed}));
  EXPECT_EQ(readFile(root_ + "/run/radio/scans.log"), "scan found=2\nscan found=2\nscan found=2\nscan found=2\n")
      << "one scan for the first connect, three for the second";
}

// Join data blocks of a caller's settings: 1 to 1024 bytes reach the driver; a block
// of exactly 1024 bytes is sent (never silently dropped), longer ones are left out.
TEST_F(NetCtlController, JoinDataBlocks) {
  radio({"ap Data 02:00:00:00:00:01 1 none -40 -"});
  std::vector<uint8_t> block(1025, 0x42);
  struct Case {
    uint32_t len1, len2;
    const char* logged;
  } const cases[] = {{1024, 1024, "data=3 len1=1024 len2=1024"},
                     {1, 0, "data=1 len1=1 len2=0"},
                     {1025, 7, "data=2 len1=0 len2=7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    rec_.clear();
    std::filesystem::remove(root_ + "/run/radio/joins.log");
    TejNetCtlSettings s = wirelessRecord("Data", 0, "");
    s.joinOption = 5;
    s.joinData1 = {c.len1 ? block.data() : nullptr, c.len1};
    s.joinData2 = {c.len2 ? block.data() : nullptr, c.len2};
    ASSERT_EQ(tejNetCtlConnectConfDak(&s), 0);
    ASSERT_TRUE(reach(kObtained)) << ::testing::PrintToString(rec_.all());
    EXPECT_TRUE(contains(joins(), c.logged)) << joins();
    EXPECT_TRUE(contains(joins(), "option=5")) << joins();
    disconnect();
  }
}

// ---- Retry mode and the network-use flag ----------------------------------------------

class NetCtlRetry : public NetCtlController {
 protected:
  static constexpr uint64_t kSliceUs = 100'000;  // the controller's wait slice
  // The waiters on the clock: the threads of the IPv4 and the IPv6 context, each waiting
  // in slices (the IPv4 one also between paced retries).
  static constexpr size_t kWaiters = 2;

  std::vector<Entry> registry() override { return failingRegistry(1); }

  // With the pump paused: moves the clock on by us, a slice at a time, each step once the
  // controller's threads wait on the clock having seen the one before; true once they
  // wait at the end.
  bool controllerRunsFor(uint64_t us) {
    const uint64_t end = host::clock::monotonicUs() + us;
    oxa::test::driveUntil([] { return false; }, kSliceUs, kWaiters, end);
    return host::clock::monotonicUs() == end && host::clock::waitForSleepers(kWaiters);
  }

  // Wireless settings in the registry while the namespace has no wireless interface:
  // every attempt fails at once.
  std::vector<Entry> failingRegistry(int32_t netFlag) {
    return {Entry::integer(TEJ_NET_CTL_REG_NET_FLAG_1, 1),
            Entry::integer(TEJ_NET_CTL_REG_NET_FLAG_2, netFlag),
            Entry::integer(TEJ_NET_CTL_REG_WIFI_MODE, 0),
            Entry::integer(TEJ_NET_CTL_REG_DEVICE, 1),
            Entry::string(TEJ_NET_CTL_REG_SSID, "Nowhere", 33),
            Entry::integer(TEJ_NET_CTL_REG_SECURITY, 0),
            Entry::integer(TEJ_NET_CTL_REG_WIRELESS.mtu, 0),
            Entry::integer(TEJ_NET_CTL_REG_WIRELESS.ipConfig, 0),
            Entry::string(TEJ_NET_CTL_REG_WIRELESS.dhcpHostName, "h", 256),
            Entry::string(TEJ_NET_CTL_REG_WIRELESS.pppoeAuthName, "", 128),
            Entry::string(TEJ_NET_CTL_REG_WIRELESS.pppoePassword, "", 128),
            Entry::string(TEJ_NET_CTL_REG_WIRELESS.ipAddress, "", 16),
            Entry::string(TEJ_NET_CTL_REG_WIRELESS.netmask, "", 16),
            Entry::string(TEJ_NET_CTL_REG_WIRELESS.defaultRoute, "", 16),
            Entry::integer(TEJ_NET_CTL_REG_WIRELESS.dnsMode, 0),
            Entry::string(TEJ_NET_CTL_REG_WIRELESS.primaryDns, "", 16),
            Entry::string(TEJ_NET_CTL_REG_WIRELESS.secondaryDns, "", 16),
            Entry::integer(TEJ_NET_CTL_REG_WIRELESS.httpProxy, 0),
            Entry::string(TEJ_NET_CTL_REG_WIRELESS.proxyServer, "", 256),
            Entry::integer(TEJ_NET_CTL_REG_WIRELESS.proxyPort, 0)};
  }
};

TEST_F(NetCtlRetry, RapidRetriesArePacedFromTheSixth) {
  // The times compared below are the controller's: the clock moves only while its threads
  // wait on it.
  pump_->pause(true);
  ASSERT_EQ(tejNetCtlConnectWithRetryDak(), 0);
  EXPECT_EQ(tejNetCtlConnectWithRetryDak(), TEJ_NET_CTL_ERROR_BUSY);
  ASSERT_TRUE(oxa::test::driveUntil([&] { return rec_.count(TEJ_NET_CTL_EVENT_RETRY) >= 10; }, kSliceUs, kWaiters));
  pump_->pause(false);
  EXPECT_EQ(tejNetCtlConnectWithRetryDak(), TEJ_NET_CTL_ERROR_BUSY) << "also while the state is 0";
  uint8_t buf[16];
  EXPECT_EQ(tejNetCtlGetInfoDak(TEJ_NET_CTL_INFO_IP_ADDRESS, buf), TEJ_NET_CTL_ERROR_NOT_APPLICABLE)
      << "in retry mode while disconnected: no address";
  ASSERT_EQ(tejNetCtlDisconnectDak(), 0);
  ASSERT_TRUE(oxa::test::eventually([&] {
    const auto c = rec_.changes();
    return !c.empty() && c.back().to == 0 && c.back().event == TEJ_NET_CTL_EVENT_DISCONNECTED;
  }));
  std::vector<uint64_t> retries;
  std::vector<Transition> all;
  {
    std::lock_guard<std::mutex> lock(rec_.mutex);
    all = rec_.list;
    for (size_t i = 0; i < rec_.list.size(); ++i) {
      if (rec_.list[i].event == TEJ_NET_CTL_EVENT_RETRY) retries.push_back(rec_.times[i]);
    }
  }
  // Every attempt fails at once with the interface's up error.
  EXPECT_TRUE(std::find(all.begin(), all.end(),
                        Transition{1, 0, TEJ_NET_CTL_EVENT_ERROR, TEJ_NET_CONFIG_ERROR_UP}) != all.end());
  ASSERT_GE(retries.size(), 10u);
  // Retries 1 to 5 follow each other within a second; from the sixth on each is a
  // second or more after the one before.
  for (size_t i = 1; i < 5; ++i) EXPECT_LT(retries[i] - retries[i - 1], 1'000'000u) << i;
  for (size_t i = 6; i < retries.size(); ++i) EXPECT_GE(retries[i] - retries[i - 1], 1'000'000u) << i;
}

#if !defined(OXA_THREAD_SANITIZER)
// Switching the network-use flag off while retrying: the retries stop and no pass
// repeats the previous announcement; switching it on again resumes them. (The registry
// is reloaded under the running controller, which only a test does; not under the
// thread sanitizer.)
TEST_F(NetCtlRetry, NetworkUseFlagOffStopsRetriesWithoutRepeats) {
  ASSERT_EQ(tejNetCtlConnectWithRetryDak(), 0);
  ASSERT_TRUE(oxa::test::eventually([&] { return rec_.count(TEJ_NET_CTL_EVENT_RETRY) >= 2; }));
  // From here the clock moves only while the controller's threads wait on it; each reads
  // the flag at the end of each slice.
  pump_->pause(true);
  loadRegistry(failingRegistry(0));
  uint32_t flag = 9;
  ASSERT_EQ(tejNetCtlGetNetFlagIntDak(&flag), 0);
  EXPECT_EQ(flag, 0u);
  // Three seconds of controller time let it settle; then five more are watched.
  ASSERT_TRUE(controllerRunsFor(3'000'000));
  const auto settledList = rec_.all();
  const auto last = settledList.back();
  ASSERT_TRUE(controllerRunsFor(5'000'000));
  EXPECT_EQ(rec_.all().size(), settledList.size()) << "no repeated announcement while off: last " << last;
  for (const Transition& t : rec_.all()) {
    EXPECT_FALSE(t.from == 0 && t.to == 0 && t.event != TEJ_NET_CTL_EVENT_DISCONNECTED)
        << "a pass without a choice repeated an announcement: " << t;
  }
  EXPECT_EQ(state(), 0);
  loadRegistry(failingRegistry(1));
  const size_t retries = rec_.count(TEJ_NET_CTL_EVENT_RETRY);
  EXPECT_TRUE(oxa::test::driveUntil([&] { return rec_.count(TEJ_NET_CTL_EVENT_RETRY) > retries; }, kSliceUs, kWaiters));
  pump_->pause(false);
  disconnect();
}
#endif

}  // namespace
