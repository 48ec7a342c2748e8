// Wired and wireless link control: argument checks, request codes, the wired link mode of
// a veth pair, and scans and joins of the simulated radio in namespaces of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/path.h"
#include "host/peers.h"
#include "net/config.h"
#include "net/net_errors.h"
#include "net/net.h"
#include "netns.h"
#include "testing/wait.h"

// Drives the link control calls against a veth pair and a simulated radio, and checks return
// codes, the bytes written into caller buffers and the carrier that results. The radio is
// described by etc/oxa_radio.conf under a root folder set with host::setRoot, and it notes
// requests and ad-hoc actions in logs under run/radio that the tests read back. Wireless tests
// therefore need a namespace with wlan0, the root and the configuration in place before they
// expect a call to succeed. Blocks are plain byte arrays filled and read at fixed offsets, by
// small helpers in the later tests.
unsigned long libnet_link_request_code(uint32_t command);

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Waits until the namespace's wlan0 has a carrier (want) or has none.
bool wlanCarrier(const oxa::test::NetNs& ns, bool want) {
  // LOWER_UP is the flag that ip prints for a carrier. Comparing with want lets one poll serve
  // both directions, since the state follows a request with some delay.
  return oxa::test::eventually([&] { return contains(ns.output("ip -j link show wlan0"), "LOWER_UP") == want; });
}

class NetLink : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tejNetInit(), 0); }
};

// The commands that begin with 0x6 share one code and those that begin with 0x4 or 0x5 share the
// other; the two codes differ only in bit 30.
TEST_F(NetLink, RequestCodes) {
  EXPECT_EQ(libnet_link_request_code(0x60200001), 0x801c697bUL);
  EXPECT_EQ(libnet_link_request_code(0x60120003), 0x801c697bUL);
  EXPECT_EQ(libnet_link_request_code(0x40200001), 0xc01c697bUL);
  EXPECT_EQ(libnet_link_request_code(0x50110001), 0xc01c697bUL);
}

TEST_F(NetLink, ArgumentChecksNeedNoRequest) {
  std::vector<uint8_t> params(64, 0);
  std::vector<uint8_t> buf(4096, 0);
  EXPECT_EQ(tejNetConfigWlanScan(TEJ_NET_IF_WLAN0, params.data(), 64, buf.data(), 63, nullptr, nullptr),
            TEJ_NET_CONFIG_ERROR_CONTROL);
  // 192 bytes of join parameters followed by room for two blocks of 1024 bytes, whose lengths are
  // stored at offsets 184 and 188.
  std::vector<uint8_t> join(192 + 2048, 0);
  join[8] = 0x3;
  const uint32_t big = 1025;
  const uint32_t full = 1024;
  std::memcpy(join.data() + 184, &big, 4);
  std::memcpy(join.data() + 188, &full, 4);
  std::vector<uint8_t> out(4096, 0);
  // The first length is 1025, one over the limit, so the call is refused although the 4096-byte
  // output buffer is large enough.
  EXPECT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 4096, nullptr),
            TEJ_NET_CONFIG_ERROR_CONTROL);
  std::memcpy(join.data() + 184, &full, 4);
  // Both lengths are now 1024, so 192 + 1024 + 1024 = 2240 bytes are needed and 2239 is one too
  // few.
  EXPECT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2239, nullptr),
            TEJ_NET_CONFIG_ERROR_CONTROL);
  // 2240 bytes hold both blocks: the request is made (and finds no wireless device here).
  EXPECT_NE(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2240, nullptr),
            TEJ_NET_CONFIG_ERROR_CONTROL);
  std::vector<uint8_t> adhoc(184, 0);
  // The output must hold at least the 184 bytes of the ad-hoc parameters; 183 is refused.
  EXPECT_EQ(tejNetConfigWlanAdhocScanJoin(TEJ_NET_IF_WLAN0, adhoc.data(), out.data(), 183, nullptr),
            TEJ_NET_CONFIG_ERROR_CONTROL);
  // Data and length are checked separately: first a null pointer with a good length, then a good
  // pointer with length 0.
  EXPECT_EQ(tejNetConfigWlanAdhocSetWakeOnWlan(TEJ_NET_IF_WLAN0, nullptr, 16), TEJ_NET_CONFIG_ERROR_CONTROL);
  EXPECT_EQ(tejNetConfigWlanAdhocSetWakeOnWlan(TEJ_NET_IF_WLAN0, out.data(), 0), TEJ_NET_CONFIG_ERROR_CONTROL);
  EXPECT_EQ(tejNetConfigWlanAdhocGetWakeOnWlanInfo(TEJ_NET_IF_WLAN0, nullptr), TEJ_NET_CONFIG_ERROR_CONTROL);
  EXPECT_EQ(tejNetConfigWlanAdhocWuqEmuSetWakeOnWlan(TEJ_NET_IF_WLAN0, nullptr), TEJ_NET_CONFIG_ERROR_CONTROL);
  EXPECT_EQ(tejNetConfigWlanAdhocWuqEmuGetWakeOnWlanInfo(TEJ_NET_IF_WLAN0, nullptr), TEJ_NET_CONFIG_ERROR_CONTROL);
}

TEST_F(NetLink, WiredLinkModeFollowsThePeer) {
  oxa::test::NetNs ns("link");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces not available";
  ASSERT_EQ(ns.run("ip link set eth0 up"), 0);
  uint32_t mode = 0;
  // Bit 0 of the mode is the link state. A failing read counts as not there yet in both
  // directions, so an error can't pass for a link that is down.
  auto linkUp = [&](bool want) {
    return oxa::test::eventually([&] {
      return tejNetConfigEtherGetLinkMode(TEJ_NET_IF_ETH0, &mode) == 0 && ((mode & 1) != 0) == want;
    });
  };
  EXPECT_TRUE(linkUp(true));
  ASSERT_EQ(ns.run("ip link set peer0 down", true), 0);
  EXPECT_TRUE(linkUp(false));
  // Setting the mode is accepted while the peer is down; the call does not depend on a carrier.
  EXPECT_EQ(tejNetConfigEtherSetLinkMode(TEJ_NET_IF_ETH0, 0x3), 0);
  EXPECT_EQ(tejNetConfigEtherPostPlugInOutEvent(TEJ_NET_IF_ETH0), 0);
  EXPECT_EQ(tejNetConfigEtherDiagMdioAttach(TEJ_NET_IF_ETH0), TEJ_NET_ERROR_KERNEL_BASE + 45);
  // The test adds no wlan1, and the result is the same code that a wireless call gives below when
  // no radio is configured.
  EXPECT_EQ(tejNetConfigEtherGetLinkMode(TEJ_NET_IF_WLAN1, &mode), TEJ_NET_ERROR_KERNEL_BASE + 6);
}

// The last request the simulated radio noted: "command=... length=... in=... out=...".
std::string lastRequest(const std::string& root) {
  // Reads the log from the start and keeps the last line. A log that can't be opened gives an
  // empty string, which matches no expected request.
  std::ifstream f(root + "/run/radio/requests.log");
  std::string line;
  std::string last;
  while (std::getline(f, line)) last = line;
  return last;
}

// Must give the log's format character for character, because the lines are compared as text. The
// longest result has 65 characters, so 96 bytes are enough.
std::string request(uint32_t command, uint32_t length, uint32_t in, uint32_t out) {
  char text[96];
  std::snprintf(text, sizeof text, "command=0x%08x length=%u in=%u out=%u", command, length, in, out);
  return text;
}

// Every wireless operation: the control record's length and the header it writes, with a
// buffer of exactly the size the operation names (AddressSanitizer sees any byte past it).
TEST_F(NetLink, EveryWirelessOperationSizesItsBuffer) {
  oxa::test::NetNs ns("wlen");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces not available";
  ASSERT_TRUE(ns.addLink("wlan0", "wpeer0"));
  const std::string root = "/tmp/oxa_radio_len_" + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/etc");
  // The unnamed stream closes at the end of this statement, so the line is complete before the
  // first request reads it.
  std::ofstream(root + "/etc/oxa_radio.conf") << "ap Cafe 02:00:00:00:00:02 11 none -70 - " << ns.peer() << " wpeer0\n";
  host::setRoot(root);
  constexpr int W = TEJ_NET_IF_WLAN0;
  using Op = std::function<int32_t(uint8_t*)>;
  // One wireless call with the size of its buffer and the log line it must leave. The call gets
  // its buffer as an argument, so the loop below can give each row memory of its own.
  struct Case {
    const char* name;
    uint32_t size;  // the caller's buffer; 0: none
    Op op;
    std::string expected;
  };
  // Inputs for the operations that read one block and write another; the rest use the row's buffer
  // alone.
  std::vector<uint8_t> params(444, 0);
  std::vector<uint8_t> join(192, 0);
  std::vector<uint8_t> adhoc(184, 0);
  // A read shows in=0 and out=size, a write in=size and out=0. With separate blocks both appear:
  // the scan has in=444 and out=4288, and its length is the larger, 4288. Access-point start uses
  // one 276-byte buffer both ways. Neighbouring rows expect different lines, so an operation that
  // made no request would leave the old line and fail.
  const Case cases[] = {
      {"device configuration read", 12, [](uint8_t* b) { return tejNetConfigWlanGetDeviceConfig(W, b); },
       request(0x40100001, 12, 0, 12)},
      {"device configuration write", 12, [](uint8_t* b) { return tejNetConfigWlanSetDeviceConfig(W, b); },
       request(0x60100001, 12, 12, 0)},
      {"scan", 4288,
       [&](uint8_t* b) { return tejNetConfigWlanScan(W, params.data(), 444, b, 4288, nullptr, nullptr); },
       request(0x50100001, 4288, 444, 4288)},
      {"background scan start", 444, [](uint8_t* b) { return tejNetConfigWlanBackgroundScanStart(W, b, 444); },
       request(0x50100002, 444, 444, 0)},
      {"background scan query", 1000,
       [](uint8_t* b) { return tejNetConfigWlanBackgroundScanQuery(W, b, 1000, nullptr, nullptr); },
       request(0x50100004, 1000, 0, 1000)},
      {"background scan stop", 0, [](uint8_t*) { return tejNetConfigWlanBackgroundScanStop(W); },
       request(0x50100003, 0, 0, 0)},
      {"infrastructure join", 2240,
       [&](uint8_t* b) { return tejNetConfigWlanInfraScanJoin(W, join.data(), b, 2240, nullptr); },
       request(0x50110001, 2240, 192, 2240)},
      {"infrastructure leave", 0, [](uint8_t*) { return tejNetConfigWlanInfraLeave(W); }, request(0x50110002, 0, 0, 0)},
      {"signal", 16, [](uint8_t* b) { return tejNetConfigWlanInfraGetRssiInfo(W, b); }, request(0x40110001, 16, 0, 16)},
      {"ad-hoc create", 276, [](uint8_t* b) { return tejNetConfigWlanAdhocCreate(W, b); },
       request(0x50120003, 276, 276, 0)},
      {"ad-hoc join", 276, [](uint8_t* b) { return tejNetConfigWlanAdhocJoin(W, b); }, request(0x50120001, 276, 276, 0)},
      {"ad-hoc leave", 0, [](uint8_t*) { return tejNetConfigWlanAdhocLeave(W); }, request(0x50120002, 0, 0, 0)},
      {"ad-hoc scan join", 600,
       [&](uint8_t* b) { return tejNetConfigWlanAdhocScanJoin(W, adhoc.data(), b, 600, nullptr); },
       request(0x50120004, 600, 184, 600)},
      {"extra information element", 40, [](uint8_t* b) { return tejNetConfigWlanAdhocSetExtInfoElement(W, b, 40); },
       request(0x60120002, 40, 40, 0)},
      {"wake-on-WLAN set", 64, [](uint8_t* b) { return tejNetConfigWlanAdhocSetWakeOnWlan(W, b, 64); },
       request(0x60120003, 64, 64, 0)},
      {"wake-on-WLAN clear", 0, [](uint8_t*) { return tejNetConfigWlanAdhocClearWakeOnWlan(W); },
       request(0x60120003, 0, 0, 0)},
      {"wake-on-WLAN information", 4236, [](uint8_t* b) { return tejNetConfigWlanAdhocGetWakeOnWlanInfo(W, b); },
       request(0x40120003, 4236, 0, 4236)},
      {"emulated wake-on-WLAN set", 92, [](uint8_t* b) { return tejNetConfigWlanAdhocWuqEmuSetWakeOnWlan(W, b); },
       request(0x60120004, 92, 92, 0)},
      {"emulated wake-on-WLAN clear", 0, [](uint8_t*) { return tejNetConfigWlanAdhocWuqEmuClearWakeOnWlan(W); },
       request(0x60120004, 0, 0, 0)},
      {"emulated wake-on-WLAN information", 372,
       [](uint8_t* b) { return tejNetConfigWlanAdhocWuqEmuGetWakeOnWlanInfo(W, b); },
       request(0x40120004, 372, 0, 372)},
      {"access-point start", 276, [](uint8_t* b) { return tejNetConfigWlanApStart(W, b); },
       request(0x50140001, 276, 276, 276)},
      {"access-point stop", 0, [](uint8_t*) { return tejNetConfigWlanApStop(W); }, request(0x50140002, 0, 0, 0)},
      {"device information", 56, [](uint8_t* b) { return tejNetConfigWlanDiagGetDeviceInfo(W, b); },
       request(0x40180001, 56, 0, 56)},
      {"antenna", 12, [](uint8_t* b) { return tejNetConfigWlanDiagSetAntenna(W, b); }, request(0x60180002, 12, 12, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new heap block of exactly this size for each row, so a write past the end leaves the
    // allocation instead of landing in spare room. Size 0 passes null.
    std::vector<uint8_t> buf(c.size, 0);
    // The result is not checked, since zeroed blocks need not describe a valid request; the row is
    // about the line in the log.
    c.op(c.size ? buf.data() : nullptr);
    EXPECT_EQ(lastRequest(root), c.expected);
  }
  std::filesystem::remove_all(root);
}

TEST_F(NetLink, SimulatedRadioScanAndJoin) {
  oxa::test::NetNs ns("radio");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces not available";
  ASSERT_TRUE(ns.addLink("wlan0", "wpeer0"));
  // With the peer down wlan0 starts without a carrier, so the carrier seen after the join must
  // come from the join.
  ASSERT_EQ(ns.run("ip link set wpeer0 down", true), 0);
  ASSERT_EQ(ns.run("ip link set wlan0 up"), 0);
  const std::string root = "/tmp/oxa_radio_" + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/etc");
  host::setRoot(root);
  uint8_t devcfg[12];
  // The root has no configuration yet. The same call succeeds once the file is there, with no new
  // initialisation in between.
  EXPECT_EQ(tejNetConfigWlanGetDeviceConfig(TEJ_NET_IF_WLAN0, devcfg), TEJ_NET_ERROR_KERNEL_BASE + 6);  // no radio
  {
    std::ofstream f(root + "/etc/oxa_radio.conf");
    // The fields include the SSID, hardware address, channel, security, signal and passphrase,
    // then the peer side and its interface. Channel 6 and signal -40 are read back below.
    f << "ap HomeNet 02:00:00:00:00:01 6 wpa2 -40 secretpass " << ns.peer() << " wpeer0\n";
    f << "ap Cafe 02:00:00:00:00:02 11 none -70 - " << ns.peer() << " wpeer0\n";
  }
  EXPECT_EQ(tejNetConfigWlanGetDeviceConfig(TEJ_NET_IF_WLAN0, devcfg), 0);

  std::vector<uint8_t> params(444, 0);
  std::vector<uint8_t> result(4288, 0);
  void* entries = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(tejNetConfigWlanScan(TEJ_NET_IF_WLAN0, params.data(), 444, result.data(), 4288, &entries, &count), 0);
  ASSERT_EQ(count, 2u);
  // Offsets are from the start of an entry: the SSID at 8, the channel at 46. HomeNet comes first
  // both in the file and by signal strength.
  auto* e = static_cast<uint8_t*>(entries);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e + 8), 7), "HomeNet");
  EXPECT_EQ(e[46], 6);
  EXPECT_EQ(e[48] & 0x10, 0x10);
  EXPECT_EQ(e[109], 0x8);  // RSN with AES

  std::vector<uint8_t> join(192, 0);
  std::vector<uint8_t> out(2240, 0);
  const uint32_t ssidLen = 7;
  const uint32_t wpa = 2;
  // Join parameters hold the SSID length at 12, the SSID at 16, the security at 52, the key at 116
  // and the key's form at 179, where 1 means a passphrase.
  std::memcpy(join.data() + 12, &ssidLen, 4);
  std::memcpy(join.data() + 16, "HomeNet", 7);
  std::memcpy(join.data() + 52, &wpa, 4);
  join[179] = 1;
  std::memcpy(join.data() + 116, "wrongpass", 9);
  // The code has its top bit set, so it is a negative result; the cast gives the literal the
  // call's signed type.
  EXPECT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2240, nullptr),
            static_cast<int32_t>(0x80411601));
  // Clears the 63 key bytes from 116 to 178 and stops just before the form byte at 179, which must
  // stay 1 for the second try.
  std::memset(join.data() + 116, 0, 63);
  std::memcpy(join.data() + 116, "secretpass", 10);
  void* joined = nullptr;
  ASSERT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2240, &joined), 0);
  // The returned pointer leads to an entry laid out like those of the scan, with the SSID at
  // offset 8.
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(joined) + 8, "HomeNet", 7), 0);
  EXPECT_TRUE(wlanCarrier(ns, true));
  uint8_t rssi[16];
  EXPECT_EQ(tejNetConfigWlanInfraGetRssiInfo(TEJ_NET_IF_WLAN0, rssi), 0);
  int32_t signal = 0;
  // Copied out because a byte array gives no alignment for a 32-bit read. The value is the -40
  // from the configuration.
  std::memcpy(&signal, rssi + 8, 4);
  EXPECT_EQ(signal, -40);
  EXPECT_EQ(tejNetConfigWlanInfraLeave(TEJ_NET_IF_WLAN0), 0);
  // Leaving must take the carrier away again; the poll allows for the delay.
  EXPECT_TRUE(wlanCarrier(ns, false));
  std::filesystem::remove_all(root);
}

// The raw keys of IEEE 802.11i's test vectors (PBKDF2 of passphrase and SSID).
const char* const kIeeeKey = "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91";      // "password", "IEEE"
// Goes with the SSID ThisIsASSID. The SSID is part of the derivation, so the same passphrase under
// another name gives another key.
const char* const kSsidKey = "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6";  // "ThisIsAPassword"

// Writes exactly 32 bytes and needs 64 hex digits at hex. The width in the format takes two digits
// at a time, so "f42c" gives 0xf4 and then 0x2c.
void putHex(uint8_t* out, const char* hex) {
  for (size_t i = 0; i < 32; ++i) {
    unsigned b = 0;
    std::sscanf(hex + 2 * i, "%2x", &b);
    out[i] = static_cast<uint8_t>(b);
  }
}

// Stores in the host's byte order; the copy works at an offset of any alignment.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A 276-byte ad-hoc block: WPA with a raw key (or a passphrase), the SSID and channel.
std::vector<uint8_t> adhocBlock(const std::string& ssid, uint8_t channel, const char* rawHex, const char* phrase) {
  std::vector<uint8_t> b(276, 0);
  put32(b.data() + 16, 4);
  // The key field starts at 80 and its form byte is at 143, which leaves 63 bytes for a
  // passphrase. Form 2 is a raw key and form 1 a passphrase; a raw key wins if both are given, and
  // with neither the form stays 0.
  if (rawHex) {
    putHex(b.data() + 80, rawHex);
    b[143] = 2;
  } else if (phrase) {
    std::memcpy(b.data() + 80, phrase, std::strlen(phrase));
    b[143] = 1;
  }
  // From 144 on the block has the layout of a scan entry: SSID length at +4, SSID at +8, channel
  // at +46, which is 190. Join and create write the network they used back into this part.
  put32(b.data() + 148, static_cast<uint32_t>(ssid.size()));
  std::memcpy(b.data() + 152, ssid.data(), ssid.size());
  b[190] = channel;
  return b;
}

// Join parameters of the infrastructure layout (the ad-hoc scan join takes its first 184
// bytes): SSID, WPA and a key of the given form.
std::vector<uint8_t> joinParams(const std::string& ssid, uint8_t form, const uint8_t* key, size_t keyLength) {
  std::vector<uint8_t> j(192, 0);
  put32(j.data() + 12, static_cast<uint32_t>(ssid.size()));
  std::memcpy(j.data() + 16, ssid.data(), ssid.size());
  put32(j.data() + 52, 2);
  // The key must fit in the 63 bytes before the form byte: a raw key takes 32, the passphrase
  // below 15.
  std::memcpy(j.data() + 116, key, keyLength);
  j[179] = form;
  return j;
}

// Gives each test a namespace with wlan0, a carrier that starts down, and a radio that knows one
// access point and one ad-hoc network. Their names and passphrases are the ones the two raw keys
// were derived from, so either form of key can be tried.
class NetRadio : public NetLink {
 protected:
  void SetUp() override {
    // The override replaces the base version, so library initialisation has to be called by name.
    NetLink::SetUp();
    ns_ = std::make_unique<oxa::test::NetNs>("adhoc");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_TRUE(ns_->addLink("wlan0", "wpeer0"));
    ASSERT_EQ(ns_->run("ip link set wpeer0 down", true), 0);
    ASSERT_EQ(ns_->run("ip link set wlan0 up"), 0);
    root_ = host::peers::makeTempFolder("oxa_radio_adhoc_");
    ASSERT_FALSE(root_.empty());
    std::filesystem::create_directories(root_ + "/etc");
    host::setRoot(root_);
    // The stream closes when SetUp returns, so the configuration is complete before a test body
    // runs.
    std::ofstream f(root_ + "/etc/oxa_radio.conf");
    f << "ap IEEE 02:00:00:00:00:01 6 wpa2 -40 password " << ns_->peer() << " wpeer0\n";
    f << "adhoc ThisIsASSID 02:00:00:00:00:07 3 wpa2 -55 ThisIsAPassword " << ns_->peer() << " wpeer0\n";
  }
  void TearDown() override {
    ns_.reset();
    host::peers::removeTempFolder(root_);
  }
  bool carrier(bool want) { return wlanCarrier(*ns_, want); }
  // Returns the whole log, so a test can compare the full order of actions; it is empty if there
  // is no log.
  std::string adhocLog() {
    std::ifstream f(root_ + "/run/radio/adhoc.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::unique_ptr<oxa::test::NetNs> ns_;
  std::string root_;
};

TEST_F(NetRadio, RawWpaKeyDerivedFromThePassphrase) {
  uint8_t raw[32];
  putHex(raw, kIeeeKey);
  std::vector<uint8_t> out(2240, 0);
  // The configuration holds the passphrase "password", so this join succeeds only if the derived
  // key equals the raw one.
  std::vector<uint8_t> join = joinParams("IEEE", 2, raw, sizeof raw);
  ASSERT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2240, nullptr), 0);
  EXPECT_TRUE(carrier(true));
  EXPECT_EQ(tejNetConfigWlanInfraLeave(TEJ_NET_IF_WLAN0), 0);
  EXPECT_TRUE(carrier(false));
  // Changes the last byte from 0x2e to 0x2f; a single wrong bit must be enough to refuse the join.
  raw[31] ^= 1;
  join = joinParams("IEEE", 2, raw, sizeof raw);
  EXPECT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2240, nullptr),
            TEJ_NET_WLAN_ERROR_JOIN_FAILED);
}

TEST_F(NetRadio, AdhocJoinScanJoinCreateAndLeave) {
  // Channel 0 leaves the channel open, so the 3 found in the block after the join was written by
  // the call.
  std::vector<uint8_t> block = adhocBlock("ThisIsASSID", 0, kSsidKey, nullptr);
  ASSERT_EQ(tejNetConfigWlanAdhocJoin(TEJ_NET_IF_WLAN0, block.data()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data() + 152), 11), "ThisIsASSID");
  EXPECT_EQ(block[144 + 46], 3);           // the network's channel
  EXPECT_EQ(block[144 + 48] & 0x02, 0x02);  // an ad-hoc network
  EXPECT_TRUE(carrier(true));
  EXPECT_EQ(tejNetConfigWlanAdhocLeave(TEJ_NET_IF_WLAN0), 0);
  EXPECT_TRUE(carrier(false));

  // The block is built anew for each attempt because the successful join wrote its result into the
  // old one.
  block = adhocBlock("ThisIsASSID", 0, nullptr, "NotThePassword");
  EXPECT_EQ(tejNetConfigWlanAdhocJoin(TEJ_NET_IF_WLAN0, block.data()), TEJ_NET_WLAN_ERROR_JOIN_FAILED);
  // The key is right for this SSID, so the refusal comes from the kind of network and not from the
  // key.
  block = adhocBlock("IEEE", 0, kIeeeKey, nullptr);  // an access point, not an ad-hoc network
  EXPECT_EQ(tejNetConfigWlanAdhocJoin(TEJ_NET_IF_WLAN0, block.data()), TEJ_NET_WLAN_ERROR_JOIN_FAILED);

  const char* phrase = "ThisIsAPassword";
  const std::vector<uint8_t> params = joinParams("ThisIsASSID", 1, reinterpret_cast<const uint8_t*>(phrase), 15);
  std::vector<uint8_t> out(600, 0);
  void* result = nullptr;
  ASSERT_EQ(tejNetConfigWlanAdhocScanJoin(TEJ_NET_IF_WLAN0, params.data(), out.data(), 600, &result), 0);
  // The entry starts 8 bytes into the output buffer and points into the caller's memory, so it is
  // usable only as long as out is. Its SSID is at 8 + 8 = 16.
  ASSERT_EQ(result, out.data() + 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data() + 16), 11), "ThisIsASSID");
  EXPECT_TRUE(carrier(true));
  EXPECT_EQ(tejNetConfigWlanAdhocLeave(TEJ_NET_IF_WLAN0), 0);
  EXPECT_TRUE(carrier(false));

  // OwnNet is not in the configuration: create starts a network of its own, and the raw key needs
  // no match with a known one.
  block = adhocBlock("OwnNet", 0, kSsidKey, nullptr);
  ASSERT_EQ(tejNetConfigWlanAdhocCreate(TEJ_NET_IF_WLAN0, block.data()), 0);
  EXPECT_EQ(block[144 + 46], 11);  // the driver's channel for channel 0
  const std::vector<uint8_t> none(6, 0);
  // The six address bytes at offset 40 of the entry were zero in the request, so any other value
  // was filled in by the call.
  EXPECT_NE(std::vector<uint8_t>(block.begin() + 144 + 40, block.begin() + 144 + 46), none) << "its own BSSID";
  EXPECT_EQ(tejNetConfigWlanAdhocLeave(TEJ_NET_IF_WLAN0), 0);
  // The log fixes the order of all steps above. Each refused join leaves one line and no leave,
  // and both ways of joining are logged alike.
  EXPECT_EQ(adhocLog(),
            "join ThisIsASSID\nleave ThisIsASSID\nrefused ThisIsASSID\nrefused IEEE\njoin ThisIsASSID\n"
            "leave ThisIsASSID\ncreate OwnNet\nleave OwnNet\n");
}

TEST_F(NetRadio, WakeOnWlanIsKeptAndReadBack) {
  // Puts both wake-on-WLAN variants behind one set of calls so the loop can treat them alike. The
  // emulated setter takes no length, so its wrapper ignores the one passed and setSize must be the
  // 92 bytes it reads.
  struct Form {
    const char* name;
    std::function<int32_t(uint8_t*, uint32_t)> set;
    std::function<int32_t()> clear;
    std::function<int32_t(uint8_t*)> get;
    uint32_t setSize;
    uint32_t infoSize;
  } forms[] = {
      {"wake-on-WLAN", [](uint8_t* b, uint32_t n) { return tejNetConfigWlanAdhocSetWakeOnWlan(TEJ_NET_IF_WLAN0, b, n); },
       [] { return tejNetConfigWlanAdhocClearWakeOnWlan(TEJ_NET_IF_WLAN0); },
       [](uint8_t* b) { return tejNetConfigWlanAdhocGetWakeOnWlanInfo(TEJ_NET_IF_WLAN0, b); }, 40, 4236},
      {"emulated", [](uint8_t* b, uint32_t) { return tejNetConfigWlanAdhocWuqEmuSetWakeOnWlan(TEJ_NET_IF_WLAN0, b); },
       [] { return tejNetConfigWlanAdhocWuqEmuClearWakeOnWlan(TEJ_NET_IF_WLAN0); },
       [](uint8_t* b) { return tejNetConfigWlanAdhocWuqEmuGetWakeOnWlanInfo(TEJ_NET_IF_WLAN0, b); }, 92, 372},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    // Filled with 0xAA so that the cleared flag read below must have been written by the call.
    std::vector<uint8_t> info(f.infoSize, 0xAA);
    ASSERT_EQ(f.get(info.data()), 0);
    uint32_t set = 7;
    std::memcpy(&set, info.data() + 8, 4);
    EXPECT_EQ(set, 0u);
    std::vector<uint8_t> data(f.setSize, 0);
    // A changing pattern shows shifted or missing bytes: byte 8 is 56, and byte 37 is 259 cut to
    // 3. The first 8 bytes stay zero, as they are not part of the data read back.
    for (uint32_t i = 8; i < f.setSize; ++i) data[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> sent(data.begin() + 8, data.end());
    ASSERT_EQ(f.set(data.data(), f.setSize), 0);
    ASSERT_EQ(f.get(info.data()), 0);
    uint32_t length = 0;
    // The information block has the set flag at 8, the data length at 12 and the data from 16.
    std::memcpy(&set, info.data() + 8, 4);
    std::memcpy(&length, info.data() + 12, 4);
    EXPECT_EQ(set, 1u);
    // Stops the test on a wrong length, because the next line uses it to build a range inside
    // info. For the two forms it is 40 - 8 = 32 and 92 - 8 = 84.
    ASSERT_EQ(length, f.setSize - 8);
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 16, info.begin() + 16 + length), sent);
    ASSERT_EQ(f.clear(), 0);
    // Reads into the same block, which still holds a flag of 1, so the 0 below shows that the
    // clear took effect.
    ASSERT_EQ(f.get(info.data()), 0);
    std::memcpy(&set, info.data() + 8, 4);
    EXPECT_EQ(set, 0u);
  }
}

}  // namespace
