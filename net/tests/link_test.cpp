// Wired and wireless link control: argument checks, request codes, the wired link mode of
// a veth pair, and scans and joins of the simulated radio in namespaces of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/path.h"
#include "net/config.h"
#include "net/net.h"
#include "netns.h"

unsigned long libnet_link_request_code(uint32_t command);

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class NetLink : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tejNetInit(), 0); }
};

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
  std::vector<uint8_t> join(192 + 2048, 0);
  join[8] = 0x3;
  const uint32_t big = 1025;
  const uint32_t full = 1024;
  std::memcpy(join.data() + 184, &big, 4);
  std::memcpy(join.data() + 188, &full, 4);
  std::vector<uint8_t> out(4096, 0);
  EXPECT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 4096, nullptr),
            TEJ_NET_CONFIG_ERROR_CONTROL);
  std::memcpy(join.data() + 184, &full, 4);
  EXPECT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2239, nullptr),
            TEJ_NET_CONFIG_ERROR_CONTROL);
  // 2240 bytes hold both blocks: the request is made (and finds no wireless device here).
  EXPECT_NE(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2240, nullptr),
            TEJ_NET_CONFIG_ERROR_CONTROL);
  std::vector<uint8_t> adhoc(184, 0);
  EXPECT_EQ(tejNetConfigWlanAdhocScanJoin(TEJ_NET_IF_WLAN0, adhoc.data(), out.data(), 183, nullptr),
            TEJ_NET_CONFIG_ERROR_CONTROL);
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
  for (int i = 0; i < 50 && !(mode & 1); ++i) {
    ASSERT_EQ(tejNetConfigEtherGetLinkMode(TEJ_NET_IF_ETH0, &mode), 0);
    if (!(mode & 1)) usleep(20'000);
  }
  EXPECT_TRUE(mode & 1);
  ASSERT_EQ(ns.run("ip link set peer0 down", true), 0);
  for (int i = 0; i < 50 && (mode & 1); ++i) {
    ASSERT_EQ(tejNetConfigEtherGetLinkMode(TEJ_NET_IF_ETH0, &mode), 0);
    if (mode & 1) usleep(20'000);
  }
  EXPECT_FALSE(mode & 1);
  EXPECT_EQ(tejNetConfigEtherSetLinkMode(TEJ_NET_IF_ETH0, 0x3), 0);
  EXPECT_EQ(tejNetConfigEtherPostPlugInOutEvent(TEJ_NET_IF_ETH0), 0);
  EXPECT_EQ(tejNetConfigEtherDiagMdioAttach(TEJ_NET_IF_ETH0), TEJ_NET_ERROR_KERNEL_BASE + 45);
  EXPECT_EQ(tejNetConfigEtherGetLinkMode(TEJ_NET_IF_WLAN1, &mode), TEJ_NET_ERROR_KERNEL_BASE + 6);
}

TEST_F(NetLink, SimulatedRadioScanAndJoin) {
  oxa::test::NetNs ns("radio");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces not available";
  ASSERT_TRUE(ns.addLink("wlan0", "wpeer0"));
  ASSERT_EQ(ns.run("ip link set wpeer0 down", true), 0);
  ASSERT_EQ(ns.run("ip link set wlan0 up"), 0);
  const std::string root = "/tmp/oxa_radio_" + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/etc");
  host::setRoot(root);
  uint8_t devcfg[20];
  EXPECT_EQ(tejNetConfigWlanGetDeviceConfig(TEJ_NET_IF_WLAN0, devcfg), TEJ_NET_ERROR_KERNEL_BASE + 6);  // no radio
  {
    std::ofstream f(root + "/etc/oxa_radio.conf");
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
  auto* e = static_cast<uint8_t*>(entries);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e + 8), 7), "HomeNet");
  EXPECT_EQ(e[46], 6);
  EXPECT_EQ(e[48] & 0x10, 0x10);
  EXPECT_EQ(e[109], 0x8);  // RSN with AES

  std::vector<uint8_t> join(192, 0);
  std::vector<uint8_t> out(2240, 0);
  const uint32_t ssidLen = 7;
  const uint32_t wpa = 2;
  std::memcpy(join.data() + 12, &ssidLen, 4);
  std::memcpy(join.data() + 16, "HomeNet", 7);
  std::memcpy(join.data() + 52, &wpa, 4);
  join[179] = 1;
  std::memcpy(join.data() + 116, "wrongpass", 9);
  EXPECT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2240, nullptr),
            static_cast<int32_t>(0x80411601));
  std::memset(join.data() + 116, 0, 63);
  std::memcpy(join.data() + 116, "secretpass", 10);
  void* joined = nullptr;
  ASSERT_EQ(tejNetConfigWlanInfraScanJoin(TEJ_NET_IF_WLAN0, join.data(), out.data(), 2240, &joined), 0);
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(joined) + 8, "HomeNet", 7), 0);
  bool carrier = false;
  for (int i = 0; i < 50 && !carrier; ++i) {
    carrier = contains(ns.output("ip -j link show wlan0"), "LOWER_UP");
    if (!carrier) usleep(20'000);
  }
  EXPECT_TRUE(carrier);
  uint8_t rssi[24];
  EXPECT_EQ(tejNetConfigWlanInfraGetRssiInfo(TEJ_NET_IF_WLAN0, rssi), 0);
  int32_t signal = 0;
  std::memcpy(&signal, rssi + 8, 4);
  EXPECT_EQ(signal, -40);
  EXPECT_EQ(tejNetConfigWlanInfraLeave(TEJ_NET_IF_WLAN0), 0);
  for (int i = 0; i < 50 && carrier; ++i) {
    carrier = contains(ns.output("ip -j link show wlan0"), "LOWER_UP");
    if (carrier) usleep(20'000);
  }
  EXPECT_FALSE(carrier);
  std::filesystem::remove_all(root);
}

}  // namespace
