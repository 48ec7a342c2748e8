// DNS server settings, the resolv.conf reader on a table of files, and bandwidth control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "addr_text.h"
#include "dns_cache.h"
#include "host/path.h"
#include "libnet.h"
#include "net/dns.h"
#include "net/net.h"

namespace {

using oxa::test::ip;
using oxa::test::text;

// Checks how the library stores and reports DNS servers, reads them from resolv.conf, empties its
// answer cache when they change, and keeps bandwidth policies. The fixture's setKernel writes the
// kernel's pair of servers, and each DNS test reads the result back through tejNetGetDnsInfo,
// which returns a count. Servers, override and cache can outlive a single test, so SetUp puts them
// back to empty first.
class NetDnsSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    tejNetSetDnsInfo(nullptr, 0);
    tejNetClearDnsCache(nullptr);  // the cache counts below start from nothing
    setKernel("0.0.0.0", "0.0.0.0");
  }
  void TearDown() override {
    setKernel("0.0.0.0", "0.0.0.0");
    tejNetClearDnsCache(nullptr);
  }

  void setKernel(const char* a, const char* b) {
    TejNetDnsServers s{ip(a), ip(b)};
    ASSERT_EQ(tejNetSetDnsInfoToKernel(&s, 0), 0);
  }
};

TEST_F(NetDnsSettings, CountFromTheFirst) {
  TejNetDnsServers out{};
  setKernel("10.0.0.1", "0.0.0.0");
  EXPECT_EQ(tejNetGetDnsInfo(&out, 0), 1);
  // Counting stops at an empty primary, so a lone secondary gives 0 and not 1.
  setKernel("0.0.0.0", "10.0.0.2");
  EXPECT_EQ(tejNetGetDnsInfo(&out, 0), 0);
  setKernel("10.0.0.1", "10.0.0.2");
  EXPECT_EQ(tejNetGetDnsInfo(&out, 0), 2);
  EXPECT_EQ(text(out.secondary), "10.0.0.2");
  EXPECT_EQ(tejNetGetDnsInfo(nullptr, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetGetDnsInfo(&out, 1), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetSetDnsInfoToKernel(nullptr, 0), TEJ_NET_ERROR_INVAL);
}

TEST_F(NetDnsSettings, OverrideIsReportedInsteadOfTheKernel) {
  setKernel("10.0.0.1", "10.0.0.2");
  // One override server against two in the kernel makes the count tell which pair was reported.
  TejNetDnsServers o{ip("8.8.4.4"), ip("0.0.0.0")};
  EXPECT_EQ(tejNetSetDnsInfo(&o, 0), 0);
  TejNetDnsServers out{};
  EXPECT_EQ(tejNetGetDnsInfo(&out, 0), 1);
  EXPECT_EQ(text(out.primary), "8.8.4.4");
  // Null drops the override, and the kernel pair set at the start shows again.
  EXPECT_EQ(tejNetSetDnsInfo(nullptr, 0), 0);
  EXPECT_EQ(tejNetGetDnsInfo(&out, 0), 2);
  EXPECT_EQ(text(out.primary), "10.0.0.1");
  // An override needs a primary: this pair is refused, though the kernel setter takes the same
  // shape.
  TejNetDnsServers bad{ip("0.0.0.0"), ip("1.1.1.1")};
  EXPECT_EQ(tejNetSetDnsInfo(&bad, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetSetDnsInfo(&o, 1), TEJ_NET_ERROR_INVAL);
}

TEST_F(NetDnsSettings, ChangedServersClearTheCache) {
  DnsCacheScratch s{};
  // A 19-byte query: 12 header bytes with one question, the name "a" in 3 bytes, then type 1 and
  // class 1 in 4.
  uint8_t q[40] = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  uint8_t out[64];
  int len = sizeof out;
  libnet_dns_cache_send_qhook(&s, 1, q, 19, out, &len);
  uint8_t a[19];
  std::memcpy(a, q, 19);
  // 0x01 becomes 0x81, which sets the response bit and turns the copied query into its answer.
  a[2] = 0x81;
  libnet_dns_cache_send_rhook(&s, 1, a, 19);
  ASSERT_EQ(libnet_dns_cache_entries(), 1);
  TejNetDnsServers servers{};
  setKernel("10.9.9.8", "0.0.0.0");
  tejNetGetDnsInfo(&servers, 0);  // reads (and clears) the changed mark
  ASSERT_EQ(libnet_dns_cache_entries(), 0);
  // Stored again after the mark was read, so the next read must find no change. The query hook
  // need not run again for s.
  libnet_dns_cache_send_rhook(&s, 1, a, 19);
  tejNetGetDnsInfo(&servers, 0);
  EXPECT_EQ(libnet_dns_cache_entries(), 1);  // unchanged servers keep it
  setKernel("10.9.9.9", "0.0.0.0");
  tejNetGetDnsInfo(&servers, 0);
  EXPECT_EQ(libnet_dns_cache_entries(), 0);
  libnet_dns_cache_send_rhook(&s, 1, a, 19);
  EXPECT_EQ(tejNetClearDnsCache(&servers), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetClearDnsCache(nullptr), 0);
  EXPECT_EQ(libnet_dns_cache_entries(), 0);
}

TEST_F(NetDnsSettings, ResolvConfTable) {
  const std::string root = "/tmp/oxa_resolv_" + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/etc");
  host::setRoot(root);
  // The keyword starts at offset 61 of a comment line, where a reader that took long lines in
  // pieces could mistake it for a new line.
  const std::string longComment = "#" + std::string(60, 'x') + "nameserver 6.6.6.6\n";
  const std::string longServer = "nameserver 8.8.8.8" + std::string(70, ' ') + "nameserver 1.1.1.1\n";
  const struct {
    std::string file;
    const char* expect;  // nullptr: no file
  } cases[] = {
      {"nameserver\t192.168.1.1 # comment\n", "192.168.1.1"},
      {"nameserver192.168.1.2\nnameserver 10.0.0.3\n", "10.0.0.3"},
      {"# nameserver 1.1.1.1\n; nameserver 2.2.2.2\nnameserver 3.3.3.3;x\n", "3.3.3.3"},
      {longComment + "nameserver 7.7.7.7\n", "7.7.7.7"},
      {longServer, "8.8.8.8"},
      {"nameserver bogus\nnameserver 9.9.9.9\n", "0.0.0.0"},
      {"nameserver \n nameserver 4.4.4.4\nnameserver  \t5.5.5.5", "5.5.5.5"},
      {"search example.test\noptions ndots:1\n", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    // Removes the previous row's address, so a result can only come from this row's file.
    setKernel("0.0.0.0", "0.0.0.0");
    {
      std::ofstream f(root + "/etc/resolv.conf", std::ios::trunc);
      f << c.file;
    }
    ___tej_net_ctl_set_dns();
    TejNetDnsServers out{};
    tejNetGetDnsInfo(&out, 0);
    EXPECT_EQ(text(out.primary), c.expect) << c.file;
    EXPECT_EQ(out.secondary.s_addr, 0u);
  }
  std::filesystem::remove(root + "/etc/resolv.conf");
  setKernel("1.2.3.4", "0.0.0.0");
  ___tej_net_ctl_set_dns();  // a missing file changes nothing
  TejNetDnsServers out{};
  tejNetGetDnsInfo(&out, 0);
  EXPECT_EQ(text(out.primary), "1.2.3.4");
  std::filesystem::remove_all(root);
}

TEST_F(NetDnsSettings, BandwidthControl) {
  TejNetBandwidthIfParam p{};
  EXPECT_EQ(tejNetBandwidthControlGetIfParam(TEJ_NET_IF_PHONE0, &p, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetBandwidthControlGetIfParam(TEJ_NET_IF_LO0, nullptr, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetBandwidthControlGetIfParam(TEJ_NET_IF_LO0, &p, 0), 0);
  TejNetBandwidthPolicy policy{};
  policy.policyIndex = 3;
  policy.processId = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(tejNetBandwidthControlGetPolicy(&policy, 0), 0);
  EXPECT_EQ(policy.valid & 1u, 0u);  // unset
  policy.valid = 1;
  policy.send.delay = 20;
  EXPECT_EQ(tejNetBandwidthControlSetPolicy(&policy, 0), 0);
  // Only the index and the process are filled in, so the valid bit and the delay of 20 must come
  // from the stored policy.
  TejNetBandwidthPolicy back{};
  back.policyIndex = 3;
  back.processId = policy.processId;
  EXPECT_EQ(tejNetBandwidthControlGetPolicy(&back, 0), 0);
  EXPECT_EQ(back.valid & 1u, 1u);
  EXPECT_EQ(back.send.delay, 20);
  EXPECT_EQ(tejNetBandwidthControlSetPolicy(nullptr, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetBandwidthControlSetPolicy(&policy, 1), TEJ_NET_ERROR_INVAL);
  TejNetBandwidthDefaultParam d{};
  EXPECT_EQ(tejNetBandwidthControlGetDefaultParam(&d, 0), 0);
  EXPECT_EQ(tejNetBandwidthControlSetDefaultParam(&d, 0), 0);
}

}  // namespace
