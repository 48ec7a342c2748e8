// The access-point controller in network namespaces: the console's side has "eth0" (its
// client network) and "wlan1" (the access point, through the simulated radio), the peer
// namespace holds the station "sta0" where busybox udhcpc leases from our DHCP server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/keystore.h"
#include "host/net_sys.h"
#include "host/path.h"
#include "host/peers.h"
#include "net/apctl.h"
#include "net/config.h"
#include "net/net.h"
#include "netns.h"
#include "platform/registry.h"
#include "settings_writer/settings_writer.h"
#include "testing/wait.h"

namespace {

using oxa::settings::Entry;
using Transition = std::tuple<int32_t, int32_t, int32_t, int32_t>;  // old, new, event, error

// Every transition the controller reports, in order.
struct Transitions {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Transition> list;

  static void callback(int32_t oldState, int32_t newState, int32_t event, int32_t error, int32_t, int32_t) {
    std::lock_guard<std::mutex> lock(instance().mutex);
    instance().list.emplace_back(oldState, newState, event, error);
    instance().cond.notify_all();
  }
  static Transitions& instance() {
    static Transitions t;
    return t;
  }
  // Waits (patiently; only a broken controller runs into the limit) for a transition.
  bool waitFor(const Transition& t, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return oxa::test::eventually(lock, cond, [&] { return count(t) >= times; });
  }
  size_t count(const Transition& t) const {
    size_t n = 0;
    for (const Transition& x : list) n += x == t ? 1 : 0;
    return n;
  }
  std::vector<Transition> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    list.clear();
  }
};

TejNetInAddr ip(const char* text) {
  TejNetInAddr a{};
  tejNetInetPton(TEJ_NET_AF_INET, text, &a);
  return a;
}

using oxa::test::eventually;

constexpr Transition kAccepted{0, 1, TEJ_NET_APCTL_EVENT_START_REQUEST, 0};
constexpr Transition kRetried{0, 1, TEJ_NET_APCTL_EVENT_RETRY, 0};
constexpr Transition kRadio{1, 2, TEJ_NET_APCTL_EVENT_RADIO_STARTED, 0};
constexpr Transition kReady{2, 3, TEJ_NET_APCTL_EVENT_READY, 0};
constexpr Transition kStopped{3, 0, TEJ_NET_APCTL_EVENT_STOPPED, 0};
constexpr Transition kRestarted{3, 0, TEJ_NET_APCTL_EVENT_RESTART, 0};

class Apctl : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = host::peers::makeTempFolder("oxa-apctl-test-");
    ASSERT_FALSE(root_.empty());
    host::setRoot(root_);
    ASSERT_TRUE(oxa::settings::writeKeystore(host::keystore::path(), oxa::settings::defaultKeys()));
    std::filesystem::create_directories(host::map("/etc"));
    radio("");
    ASSERT_EQ(tejNetInit(), 0);
    ns_ = std::make_unique<oxa::test::NetNs>("ap");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_TRUE(ns_->addLink("wlan1", "sta0"));
    ASSERT_EQ(ns_->run("ip link set wlan1 address 02:00:00:00:52:01 && ip link set eth0 up"), 0);
    Transitions::instance().clear();
  }
  void TearDown() override {
    if (started_) tejNetApctlTermDak();
    ns_.reset();  // with what is left running in the namespaces
    host::peers::removeTempFolder(root_);
  }

  void radio(const std::string& text) { std::ofstream(host::map("/etc/oxa_radio.conf")) << text; }

  // The registry: the access point switched on (unless told otherwise) with SSID, key and
  // channel.
  // With flagStored false the access-point flag is missing (its read fails).
  void load(const std::string& key = "secret-key", int32_t channel = 11, bool on = true,
            const std::vector<Entry>& extra = {}, bool flagStored = true) {
    std::vector<Entry> e = {Entry::string(TEJ_NET_APCTL_REG_SSID, "OXA-AP", 33),
                            Entry::string(TEJ_NET_APCTL_REG_KEY, key, 65),
                            Entry::integer(TEJ_NET_APCTL_REG_CHANNEL, channel)};
    if (flagStored) {
      e.push_back(Entry::integer(TEJ_NET_APCTL_REG_FLAG_1, on ? 1 : 0));
      e.push_back(Entry::integer(TEJ_NET_APCTL_REG_FLAG_2, 1));
    }
    e.insert(e.end(), extra.begin(), extra.end());
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(oxa::settings::build(e, {}, oxa::settings::defaultKeys(), bytes, &error)) << error;
    ASSERT_TRUE(oxa::settings::writeFile(host::map(TEJ_REGMGR_DB_PATH), bytes));
    ASSERT_EQ(tejRegMgrModuleStart(), 0);
  }

  void start() {
    ASSERT_EQ(tejNetApctlInitDak(32768, 20), 0);
    started_ = true;
    int32_t id = -1;
    ASSERT_EQ(tejNetApctlRegisterCallbackDak(Transitions::callback, 7, &id), 0);
    EXPECT_EQ(id, 0);
  }

  // After a first run (accepted, radio, ready), end closes it and retry mode starts the
  // next one, up to ready again.
  void expectRerun(const Transition& end) {
    ASSERT_TRUE(t_.waitFor(end));
    ASSERT_TRUE(t_.waitFor(kReady, 2));
    const std::vector<Transition> seen = t_.snapshot();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen[3], end);
    EXPECT_EQ(seen[4], kRetried);
  }

  TejNetApctlInfo info() {
    TejNetApctlInfo i{};
    EXPECT_EQ(tejNetApctlGetInfoDak(&i), 0);
    return i;
  }
  std::string wlan1() { return ns_->output("ip -4 -o addr show dev wlan1"); }
  // One udhcpc run on the station that exits once it holds a lease; the address it got.
  std::string lease() {
    const std::string out = ns_->output(
        "busybox udhcpc -f -q -n -t 5 -T 1 -i sta0 -s /bin/true 2>&1 | sed -n 's/.*lease of \\([0-9.]*\\) obtained.*/\\1/p'",
        true);
    return out.substr(0, out.find('\n'));
  }

  Transitions& t_ = Transitions::instance();
  std::string root_;
  std::unique_ptr<oxa::test::NetNs> ns_;
  bool started_ = false;
};

TEST_F(Apctl, StartsServesAStationAndStops) {
  load();
  start();
  ASSERT_EQ(tejNetApctlStartDak(), 0);
  ASSERT_TRUE(t_.waitFor(kReady));
  EXPECT_EQ(t_.snapshot(), std::vector<Transition>({kAccepted, kRadio, kReady}));
  int32_t state = -1;
  EXPECT_EQ(tejNetApctlGetStateDak(&state), 0);
  EXPECT_EQ(state, TEJ_NET_APCTL_STATE_STARTED);
  const TejNetApctlInfo i = info();
  EXPECT_STREQ(i.ssid, "OXA-AP");
  EXPECT_EQ(i.channel, 11);
  EXPECT_EQ(i.security, 6u) << "registry settings are always WPA2";
  EXPECT_EQ(i.dhcpServer, 1);
  EXPECT_STREQ(i.address, "192.168.52.1");
  EXPECT_STREQ(i.netmask, "255.255.255.0");
  const uint8_t bssid[6] = {0x02, 0, 0, 0, 0x52, 0x01};
  EXPECT_EQ(std::memcmp(i.bssid, bssid, 6), 0);
  EXPECT_NE(wlan1().find("192.168.52.1/24"), std::string::npos) << wlan1();

  // A real station leases from the access point's DHCP server.
  const std::string leased = lease();
  EXPECT_EQ(leased.rfind("192.168.52.", 0), 0u) << "lease: " << leased;
  EXPECT_NE(leased, "192.168.52.1");

  EXPECT_EQ(tejNetApctlStartDak(), TEJ_NET_APCTL_ERROR_BUSY);
  EXPECT_EQ(tejNetApctlStopDak(), 0);
  ASSERT_TRUE(t_.waitFor(kStopped));
  EXPECT_TRUE(eventually([&] { return wlan1().find("192.168.52.1") == std::string::npos; })) << wlan1();
  TejNetApctlInfo none{};
  EXPECT_TRUE(eventually([&] { return tejNetApctlGetInfoDak(&none) == TEJ_NET_APCTL_ERROR_INFO_UNAVAILABLE; }));
  // Idle again: a new start is taken.
  EXPECT_EQ(tejNetApctlStartDak(), 0);
  EXPECT_TRUE(t_.waitFor(kReady, 2));
}

// The access point's address follows the client network held by the wired interface.
TEST_F(Apctl, AddressAvoidsTheClientNetwork) {
  struct Case {
    const char* wired;
    const char* expected;
  };
  const Case cases[] = {{"192.168.52.20/24", "192.168.53.1"}, {"10.0.0.5/8", "192.168.52.1"},
                        {nullptr, "192.168.52.1"}, {"192.168.53.7/24", "192.168.52.1"}};
  load();
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wired ? c.wired : "no wired address");
    ns_->run("ip addr flush dev eth0");
    if (c.wired) {
      ASSERT_EQ(ns_->run(std::string("ip addr add ") + c.wired + " dev eth0"), 0);
    }
    t_.clear();
    ASSERT_EQ(tejNetApctlStartDak(), 0);
    ASSERT_TRUE(t_.waitFor(kReady));
    EXPECT_STREQ(info().address, c.expected);
    EXPECT_NE(wlan1().find(std::string(c.expected) + "/24"), std::string::npos) << wlan1();
    ASSERT_EQ(tejNetApctlStopDak(), 0);
    ASSERT_TRUE(t_.waitFor(kStopped));
  }
}

// The connection controller's hook: an address in the access point's network is a
// conflict and frees that network; the restart in retry mode moves the access point.
TEST_F(Apctl, ConflictCheckAndRestartMoveTheAccessPoint) {
  uint8_t conflict = 9;
  const TejNetInAddr mask = ip("255.255.255.0");
  EXPECT_EQ(tejNetApctlCheckIpAddrConflictDak(&mask, &mask, &conflict), TEJ_NET_APCTL_ERROR_NOT_INITIALIZED);
  load();
  start();
  EXPECT_EQ(tejNetApctlCheckIpAddrConflictDak(nullptr, &mask, &conflict), TEJ_NET_APCTL_ERROR_NULL);
  EXPECT_EQ(tejNetApctlCheckIpAddrConflictDak(&mask, nullptr, &conflict), TEJ_NET_APCTL_ERROR_NULL);
  const TejNetInAddr near = ip("192.168.52.77");
  EXPECT_EQ(tejNetApctlCheckIpAddrConflictDak(&near, &mask, &conflict), 0);
  EXPECT_EQ(conflict, 0) << "no access-point address yet";

  ASSERT_EQ(tejNetApctlStartWithRetryDak(), 0);
  ASSERT_TRUE(t_.waitFor(kReady));
  EXPECT_EQ(tejNetApctlStartDak(), TEJ_NET_APCTL_ERROR_BUSY) << "retry mode";
  const TejNetInAddr far = ip("192.168.1.10");
  EXPECT_EQ(tejNetApctlCheckIpAddrConflictDak(&far, &mask, &conflict), 0);
  EXPECT_EQ(conflict, 0);
  EXPECT_NE(wlan1().find("192.168.52.1/24"), std::string::npos);
  EXPECT_EQ(tejNetApctlCheckIpAddrConflictDak(&near, &mask, &conflict), 0);
  EXPECT_EQ(conflict, 1);
  EXPECT_EQ(wlan1().find("192.168.52.1"), std::string::npos) << "the conflicting network is freed";

  // The client side takes the address; the restart brings the access point up again on
  // the other network.
  ASSERT_EQ(ns_->run("ip addr add 192.168.52.77/24 dev eth0"), 0);
  ASSERT_EQ(tejNetApctlRestartDak(), 0);
  expectRerun(kRestarted);
  EXPECT_STREQ(info().address, "192.168.53.1");
  EXPECT_EQ(lease().rfind("192.168.53.", 0), 0u);
}

TEST_F(Apctl, RequestsAndSettingsChecks) {
  int32_t state = 0;
  TejNetApctlInfo i{};
  int32_t id = 0;
  EXPECT_EQ(tejNetApctlGetStateDak(&state), TEJ_NET_APCTL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejNetApctlGetInfoDak(&i), TEJ_NET_APCTL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejNetApctlStartDak(), TEJ_NET_APCTL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejNetApctlStopDak(), TEJ_NET_APCTL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejNetApctlRestartDak(), TEJ_NET_APCTL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejNetApctlRegisterCallbackDak(Transitions::callback, 0, &id), TEJ_NET_APCTL_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tejNetApctlTermDak(), 0);
  load("seven77");
  start();
  EXPECT_EQ(tejNetApctlInitDak(32768, 20), TEJ_NET_APCTL_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(tejNetApctlGetStateDak(nullptr), TEJ_NET_APCTL_ERROR_NULL);
  EXPECT_EQ(tejNetApctlGetInfoDak(nullptr), TEJ_NET_APCTL_ERROR_NULL);
  EXPECT_EQ(tejNetApctlStartConfDak(nullptr), TEJ_NET_APCTL_ERROR_NULL);
  EXPECT_EQ(tejNetApctlRegisterCallbackDak(Transitions::callback, 0, nullptr), TEJ_NET_APCTL_ERROR_NULL);
  EXPECT_EQ(tejNetApctlGetInfoDak(&i), TEJ_NET_APCTL_ERROR_INFO_UNAVAILABLE);

  // Callback table: slot 0 is the fixture's; 15 more fill it.
  for (int32_t n = 1; n < TEJ_NET_APCTL_CALLBACK_SLOTS; ++n) {
    ASSERT_EQ(tejNetApctlRegisterCallbackDak(Transitions::callback, n, &id), 0);
    EXPECT_EQ(id, n);
  }
  EXPECT_EQ(tejNetApctlRegisterCallbackDak(Transitions::callback, 0, &id), TEJ_NET_APCTL_ERROR_CALLBACK_FULL);
  EXPECT_EQ(tejNetApctlUnregisterCallbackDak(16), TEJ_NET_APCTL_ERROR_CALLBACK_ID);
  EXPECT_EQ(tejNetApctlUnregisterCallbackDak(3), 0);
  ASSERT_EQ(tejNetApctlRegisterCallbackDak(Transitions::callback, 3, &id), 0);
  EXPECT_EQ(id, 3);
  for (int32_t n = 1; n < TEJ_NET_APCTL_CALLBACK_SLOTS; ++n) EXPECT_EQ(tejNetApctlUnregisterCallbackDak(n), 0);

  // The registry's 7-character key is refused for WPA2, and the controller stays idle.
  EXPECT_EQ(tejNetApctlStartDak(), TEJ_NET_APCTL_ERROR_KEY_LENGTH);
  EXPECT_EQ(tejNetApctlStartWithRetryDak(), TEJ_NET_APCTL_ERROR_KEY_LENGTH);

  struct Case {
    const char* ssid;
    uint32_t security;
    const char* key;
    int32_t expected;
  };
  const std::string x64(64, 'x');
  const std::string a64(64, 'a');
  const std::string a65(65, 'a');
  const Case cases[] = {
      {"", 0, "", TEJ_NET_APCTL_ERROR_EMPTY_SSID},
      {"ap", 2, "passphrase", TEJ_NET_APCTL_ERROR_SECURITY},
      {"ap", 7, "passphrase", TEJ_NET_APCTL_ERROR_SECURITY},
      {"ap", 8, "passphrase", TEJ_NET_APCTL_ERROR_SECURITY},
      {"ap", 1, "abcd", TEJ_NET_APCTL_ERROR_KEY_LENGTH},
      {"ap", 1, "0123456789abcdef0123456789a", TEJ_NET_APCTL_ERROR_KEY_LENGTH},
      {"ap", 1, "012345678g", TEJ_NET_CTL_ERROR_KEY_CHAR},
      {"ap", 3, "seven77", TEJ_NET_APCTL_ERROR_KEY_LENGTH},
      {"ap", 4, x64.c_str(), TEJ_NET_CTL_ERROR_KEY_CHAR},
      {"ap", 5, "tab\there", TEJ_NET_CTL_ERROR_KEY_CHAR},
      {"ap", 6, a65.c_str(), TEJ_NET_APCTL_ERROR_KEY_LENGTH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ssid) + " security " + std::to_string(c.security) + " key " + c.key);
    TejNetApctlSettings s{};
    std::snprintf(s.ssid, sizeof s.ssid, "%s", c.ssid);
    s.security = c.security;
    std::memcpy(s.key, c.key, std::min(std::strlen(c.key), sizeof s.key));
    s.dhcpServer = 1;
    EXPECT_EQ(tejNetApctlStartConfDak(&s), c.expected);
  }

  // Accepted settings of each kind bring the access point up.
  const Case good[] = {{"open", 0, "", 0},        {"wep40", 1, "abcde", 0},
                       {"wep104", 1, "0123456789abcdef0123456789", 0}, {"wpa", 3, "eight888", 0},
                       {"wpa2raw", 6, a64.c_str(), 0}};
  for (const Case& c : good) {
    SCOPED_TRACE(c.ssid);
    TejNetApctlSettings s{};
    std::snprintf(s.ssid, sizeof s.ssid, "%s", c.ssid);
    s.security = c.security;
    std::snprintf(s.key, sizeof s.key, "%s", c.key);
    t_.clear();
    ASSERT_EQ(tejNetApctlStartConfDak(&s), 0);
    ASSERT_TRUE(t_.waitFor(kReady));
    const TejNetApctlInfo got = info();
    EXPECT_STREQ(got.ssid, c.ssid);
    EXPECT_EQ(got.security, c.security);
    EXPECT_EQ(got.dhcpServer, 0) << "the caller's record has no DHCP server";
    ASSERT_EQ(tejNetApctlStopDak(), 0);
    ASSERT_TRUE(t_.waitFor(kStopped));
  }
}

TEST_F(Apctl, RestartWhileStoppedAndSwitchedOff) {
  load("secret-key", 11, false);
  start();
  ASSERT_EQ(tejNetApctlRestartDak(), 0);
  ASSERT_TRUE(t_.waitFor({0, 0, TEJ_NET_APCTL_EVENT_RESTART, 0}));
  // Switched off in the registry: the request is taken, the start fails.
  ASSERT_EQ(tejNetApctlStartDak(), 0);
  ASSERT_TRUE(t_.waitFor({1, 0, TEJ_NET_APCTL_EVENT_FAILURE, TEJ_NET_APCTL_ERROR_AP_OFF}));
  EXPECT_EQ(tejNetApctlStartDak(), 0) << "idle again after the failure";
  ASSERT_TRUE(t_.waitFor({1, 0, TEJ_NET_APCTL_EVENT_FAILURE, TEJ_NET_APCTL_ERROR_AP_OFF}, 2));
}

// A driver that refuses the channel is asked once more with channel 0; when it refuses
// that too the attempt ends with its code, and retry mode paces the next attempts.
TEST_F(Apctl, DriverRefusalIsBounded) {
  load();
  start();
  radio("ap_refuse 11\n");
  ASSERT_EQ(tejNetApctlStartDak(), 0);
  ASSERT_TRUE(t_.waitFor(kReady));
  EXPECT_EQ(info().channel, 6) << "the driver's own choice after channel 0";
  ASSERT_EQ(tejNetApctlStopDak(), 0);
  ASSERT_TRUE(t_.waitFor(kStopped));

  radio("ap_refuse all\n");
  t_.clear();
  const Transition refused{1, 0, TEJ_NET_APCTL_EVENT_FAILURE, TEJ_NET_WLAN_ERROR_AP_REFUSED};
  ASSERT_EQ(tejNetApctlStartDak(), 0);
  ASSERT_TRUE(t_.waitFor(refused));
  EXPECT_EQ(t_.snapshot(), std::vector<Transition>({kAccepted, refused}));
  EXPECT_TRUE(eventually([] {
    int32_t s = -1;
    return tejNetApctlGetStateDak(&s) == 0 && s == TEJ_NET_APCTL_STATE_STOPPED;
  }));

  // In retry mode every attempt fails the same way and the next one follows.
  ASSERT_EQ(tejNetApctlStartWithRetryDak(), 0);
  ASSERT_TRUE(t_.waitFor(refused, 3));
  EXPECT_GE(t_.count(kRetried), 1u);
  ASSERT_EQ(tejNetApctlStopDak(), 0);
  radio("");
  ASSERT_TRUE(t_.waitFor({0, 0, TEJ_NET_APCTL_EVENT_STOPPED, 0}));
}

// The driver's failure report while the access point runs ends the run with event 4 and
// the access point's failure code; in retry mode it comes back.
TEST_F(Apctl, DriverFailureEndsTheRunAndRetryBringsItBack) {
  load();
  start();
  ASSERT_EQ(tejNetApctlStartWithRetryDak(), 0);
  ASSERT_TRUE(t_.waitFor(kReady));
  ASSERT_EQ(host::net::radioReportAccessPointFailure("wlan1"), 0);
  const Transition failed{3, 0, TEJ_NET_APCTL_EVENT_FAILURE, TEJ_NET_APCTL_ERROR_AP_FAILURE};
  expectRerun(failed);
  EXPECT_STREQ(info().address, "192.168.52.1");
  EXPECT_EQ(host::net::radioReportAccessPointFailure("nosuch0"), -6);
}

// An access-point flag that cannot be read counts as on, in the retry path as at the
// start: the failed run comes back.
TEST_F(Apctl, UnreadableFlagCountsAsOnForRetries) {
  load("secret-key", 11, true, {}, false);
  int32_t v = 0;
  ASSERT_NE(tejRegMgrGetInt(TEJ_NET_APCTL_REG_FLAG_1, &v), 0) << "the flag must be unreadable";
  start();
  ASSERT_EQ(tejNetApctlStartWithRetryDak(), 0);
  ASSERT_TRUE(t_.waitFor(kReady));
  ASSERT_EQ(host::net::radioReportAccessPointFailure("wlan1"), 0);
  expectRerun({3, 0, TEJ_NET_APCTL_EVENT_FAILURE, TEJ_NET_APCTL_ERROR_AP_FAILURE});
}

}  // namespace
