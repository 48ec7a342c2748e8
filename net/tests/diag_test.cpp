// Diagnostics printers and packet capture inside namespaces of the test's own; the
// capture stream is read back with tcpdump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libnet.h"
#include "net/config.h"
#include "net/diag.h"
#include "net/net.h"
#include "netns.h"
#include "testing/wait.h"

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

template <typename F>
std::string captured(F&& f, int32_t* result) {
  testing::internal::CaptureStdout();
  *result = f();
  return testing::internal::GetCapturedStdout();
}

// A frame of the test's datagrams: IPv4, UDP from 10.77.0.2 to 10.77.0.1:9999, carrying
// "captured" (the source port is the kernel's choice).
bool isSentDatagram(const uint8_t* f, size_t len) {
  static constexpr uint8_t kAddresses[] = {10, 77, 0, 2, 10, 77, 0, 1};
  auto be16 = [&](size_t i) { return f[i] << 8 | f[i + 1]; };
  return len == 14 + 20 + 8 + 8 && be16(12) == 0x0800 && f[14] == 0x45 && be16(16) == 20 + 8 + 8 && f[23] == 17 &&
         std::memcmp(f + 26, kAddresses, sizeof kAddresses) == 0 && be16(36) == 9999 && be16(38) == 8 + 8 &&
         std::memcmp(f + 42, "captured", 8) == 0;
}

// The test's datagrams in a pcap stream; *wellFormed turns false when the records do not
// end exactly at the end of the stream.
int sentDatagrams(const std::string& pcap, bool* wellFormed) {
  const auto* p = reinterpret_cast<const uint8_t*>(pcap.data());
  int found = 0;
  size_t at = 24;
  while (at + 16 <= pcap.size()) {
    uint32_t caplen = 0;
    std::memcpy(&caplen, p + at + 8, 4);
    at += 16;
    if (caplen > pcap.size() - at) break;
    if (isSentDatagram(p + at, caplen)) ++found;
    at += caplen;
  }
  if (at != pcap.size()) *wellFormed = false;
  return found;
}

class NetDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tejNetInit(), 0);
    ns_ = std::make_unique<oxa::test::NetNs>("diag");
    if (!ns_->ok()) GTEST_SKIP() << "network namespaces not available";
    ASSERT_EQ(ns_->run("ip addr add 10.77.0.2/24 dev eth0 && ip link set eth0 up"), 0);
  }
  void TearDown() override { ns_.reset(); }

  // Enters the peer's address for good, with a link address no interface has: datagrams to
  // it leave at once, with no wait for address resolution, and nothing answers them. A
  // capture sees outgoing frames as they are sent. Then a socket to send them with.
  int captureSender() {
    if (ns_->run("ip neigh replace 10.77.0.1 lladdr 02:00:00:00:00:01 dev eth0 nud permanent") != 0) return -1;
    return tejNetSocket("TestCaptureSender", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  }
  // One of the test's datagrams, 8 bytes of "captured" to 10.77.0.1:9999.
  static int32_t sendDatagram(int s) {
    TejNetSockaddrIn to{};
    to.sin_len = sizeof to;
    to.sin_family = TEJ_NET_AF_INET;
    to.sin_port = tejNetHtons(9999);
    tejNetInetPton(TEJ_NET_AF_INET, "10.77.0.1", &to.sin_addr);
    return tejNetSendto(s, "captured", 8, 0, reinterpret_cast<TejNetSockaddr*>(&to), sizeof to);
  }

  std::unique_ptr<oxa::test::NetNs> ns_;
};

TEST_F(NetDiag, PoolChoice) {
  int32_t r = 0;
  std::string out = captured([] { return tejNetShowRouteWithMemory(0); }, &r);
  EXPECT_EQ(r, TEJ_NET_ERROR_INVAL);
  out = captured([] { return tejNetShowRouteWithMemory(3031); }, &r);
  EXPECT_EQ(r, TEJ_NET_ERROR_BADF);
  EXPECT_EQ(out, "");
  const int s = tejNetSocket("DiagSocket", TEJ_NET_AF_INET, TEJ_NET_SOCK_STREAM, 0);
  const int32_t pool = tejNetPoolCreate("DiagPool", 65536, 0);
  ASSERT_GE(pool, 3000);
  out = captured([&] { return tejNetShowNetstatWithMemory(pool); }, &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(contains(out, "--- ID, type, [self/R/S/RE/SE//NB], ... ---"));
  EXPECT_TRUE(contains(out, "(  tcp,")) << out;
  EXPECT_TRUE(contains(out, " CLOSED DiagSocket\n")) << out;
  EXPECT_EQ(tejNetPoolDestroy(pool), 0);
  tejNetSocketClose(s);
}

TEST_F(NetDiag, RouteTable) {
  ASSERT_EQ(ns_->run("ip route add 10.0.0.0/8 dev eth0 && ip route add 10.88.1.2/32 via 10.77.0.1 && "
                     "ip route add default via 10.77.0.1"),
            0);
  int32_t r = 0;
  const std::string out = captured([] { return tejNetShowRoute(); }, &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(contains(out, "Destination         Gateway             Flags   I/F\n")) << out;
  EXPECT_TRUE(contains(out, "\ndefault             10.77.0.1           UGS     eth0\n")) << out;
  EXPECT_TRUE(contains(out, "\n10/8                link#")) << out;
  EXPECT_TRUE(contains(out, "\n10.77.0/24          link#")) << out;
  EXPECT_TRUE(contains(out, "\n10.88.1.2           10.77.0.1           UGHS    eth0\n")) << out;
}

// The destination column for each kind of netmask, from socket addresses made here.
TEST(NetDiagColumn, DestinationByNetmask) {
  struct Case {
    const char* name;
    std::vector<uint8_t> mask;  // empty: no netmask
    const char* text;
  };
  const Case cases[] = {
      {"no netmask (host route)", {}, "10.88.1.2"},
      {"explicit host mask", {8, 2, 0, 0, 255, 255, 255, 255}, "10.88.1.2/32"},
      {"/24", {7, 2, 0, 0, 255, 255, 255}, "10.88.1/24"},
      {"/8", {5, 2, 0, 0, 255}, "10/8"},
      {"/25", {8, 2, 0, 0, 255, 255, 255, 128}, "10.88.1.2/25"},
      {"empty mask", {0, 0}, "10.88.1.2"},
      {"not contiguous", {8, 2, 0, 0, 255, 0, 255, 0}, ""},
  };
  const uint8_t dst[16] = {16, 2, 0, 0, 10, 88, 1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    libnet_route_address_column(line, dst, c.mask.empty() ? nullptr : c.mask.data(), 20);
    std::string want = c.text;
    if (!want.empty()) want.append(20 - want.size(), ' ');
    EXPECT_EQ(line, want);
  }
}

TEST_F(NetDiag, InterfacesSocketsAndPolicies) {
  const int s = tejNetSocket("DiagUdpSocket", TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  int32_t r = 0;
  std::string out = captured([] { return tejNetShowIfconfig(); }, &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(contains(out, "eth0 (index=")) << out;
  EXPECT_TRUE(contains(out, "   Type:Ethernet HWaddr:")) << out;
  EXPECT_TRUE(contains(out, "   inet:10.77.0.2/255.255.255.0 Bcast:")) << out;
  EXPECT_TRUE(contains(out, "   UP ")) << out;
  EXPECT_TRUE(contains(out, "BROADCAST MULTICAST MTU:1500(max:")) << out;
  EXPECT_TRUE(contains(out, "   Link status: ")) << out;
  EXPECT_TRUE(contains(out, "lo0 (index=")) << out;
  EXPECT_TRUE(contains(out, "dns addresses\n")) << out;
  EXPECT_TRUE(contains(out, "pool\n   [3000] ")) << out;
  EXPECT_TRUE(contains(out, "statistics\n   kernel: free_size=")) << out;
  EXPECT_TRUE(contains(out, "others\n    eth0:tx=0, rx=0\n   wlan0:tx=0, rx=0\n")) << out;

  out = captured([] { return tejNetShowNetstat(); }, &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(contains(out, "(  udp,")) << out;
  EXPECT_TRUE(contains(out, " DiagUdpSocket\n")) << out;
  EXPECT_TRUE(contains(out, "  Local *:*")) << out;

  out = captured([] { return tejNetShowPolicy(); }, &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(contains(out, "---\n[process=")) << out;
  EXPECT_TRUE(contains(out, "policy: 0 (unset)\n")) << out;
  EXPECT_TRUE(contains(out, "policy:19 (unset)\n")) << out;
  tejNetSocketClose(s);
}

TEST_F(NetDiag, CaptureReadsBackWithTcpdump) {
  EXPECT_EQ(tejNetDumpCreate(nullptr, 4096, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetDumpCreate("cap", 2047, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetDumpCreate("cap", 4096, 3), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetDumpCreate(std::string(32, 'c').c_str(), 4096, 0), TEJ_NET_ERROR_NAMETOOLONG);
  const int fd = tejNetDumpCreate("TestCapture", 65536, 0);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buf(65536);
  uint8_t small[16];
  EXPECT_EQ(tejNetDumpRead(fd, small, sizeof small, nullptr), TEJ_NET_ERROR_INVAL);  // no room for the header
  ASSERT_EQ(tejNetDumpRead(fd, buf.data(), static_cast<int>(buf.size()), nullptr), 24);
  std::string file(reinterpret_cast<char*>(buf.data()), 24);

  const int s = captureSender();
  ASSERT_GE(s, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sendDatagram(s), 8);
  // Reads until the three datagrams are in the stream. The interface carries frames of its
  // own as well (multicast listener reports, neighbour solicitations), so the datagrams are
  // found by their content, never by a count of frames or bytes.
  bool wellFormed = true;
  ASSERT_TRUE(oxa::test::eventually([&] {
    uint32_t flags = 0x20;
    const int32_t n = tejNetDumpRead(fd, buf.data(), static_cast<int>(buf.size()), &flags);
    if (n >= 0) file.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    if (n < 0 && n != TEJ_NET_ERROR_WOULDBLOCK) wellFormed = false;
    return !wellFormed || sentDatagrams(file, &wellFormed) >= 3;
  }));
  ASSERT_TRUE(wellFormed);
  EXPECT_EQ(sentDatagrams(file, &wellFormed), 3);
  tejNetSocketClose(s);
  const std::string path = "/tmp/oxa_capture_" + std::to_string(::getpid()) + ".pcap";
  {
    std::ofstream f(path, std::ios::binary);
    f << file;
  }
  FILE* p = ::popen(("tcpdump -n -r " + path + " 2>&1").c_str(), "r");
  std::string text;
  char line[512];
  while (p && std::fgets(line, sizeof line, p)) text += line;
  if (p) ::pclose(p);
  std::remove(path.c_str());
  EXPECT_TRUE(contains(text, "10.77.0.2.")) << text;
  EXPECT_TRUE(contains(text, "> 10.77.0.1.9999: UDP, length 8")) << text;

  // An abort ends the next read once; the one after it works again.
  EXPECT_EQ(tejNetDumpAbort(fd, 1), 0);
  EXPECT_EQ(tejNetDumpRead(fd, buf.data(), static_cast<int>(buf.size()), nullptr), TEJ_NET_ERROR_ABORTED);
  uint32_t flags = 0x20;
  const int32_t again = tejNetDumpRead(fd, buf.data(), static_cast<int>(buf.size()), &flags);
  EXPECT_TRUE(again >= 0 || again == TEJ_NET_ERROR_WOULDBLOCK) << again;
  // A blocked read ends when another thread aborts it; the abort comes once the reader
  // sleeps in the kernel. A frame that reaches the interface before the abort (the
  // interface's own traffic) ends a read with data first, so the reader reads on until the
  // abort lands.
  std::atomic<int32_t> result{1};
  std::atomic<long> readerTid{0};
  std::thread reader([&] {
    readerTid = ::gettid();
    int32_t n;
    do {
      n = tejNetDumpRead(fd, buf.data(), static_cast<int>(buf.size()), nullptr);
    } while (n >= 0);
    result = n;
  });
  EXPECT_TRUE(oxa::test::threadSleeps(readerTid));
  EXPECT_EQ(tejNetDumpAbort(fd, 1), 0);
  reader.join();
  EXPECT_EQ(result.load(), TEJ_NET_ERROR_ABORTED);
  EXPECT_EQ(tejNetDumpDestroy(fd), 0);
}

// A frame that does not fit in what is left of a read stays for the next read, whole.
TEST_F(NetDiag, CaptureKeepsAFrameThatDoesNotFitForTheNextRead) {
  // Only the test's datagrams on the link: both ends come up again without IPv6, so neither
  // sends address configuration or multicast listener traffic (disabled while down, an
  // interface does not even announce leaving its groups).
  auto withoutIpv6 = [](const std::string& name) {
    return "ip link set " + name + " down && { sysctl -qw net.ipv6.conf." + name +
           ".disable_ipv6=1 || [ ! -e /proc/sys/net/ipv6 ]; }";
  };
  ASSERT_EQ(ns_->run(withoutIpv6("eth0")), 0);
  ASSERT_EQ(ns_->run(withoutIpv6("peer0") + " && ip link set peer0 up", true), 0);
  ASSERT_EQ(ns_->run("ip link set eth0 up"), 0);
  const int fd = tejNetDumpCreate("TestCapture", 65536, 0);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buf(65536);
  ASSERT_EQ(tejNetDumpRead(fd, buf.data(), static_cast<int>(buf.size()), nullptr), 24);
  std::string file(reinterpret_cast<char*>(buf.data()), 24);
  const int s = captureSender();
  ASSERT_GE(s, 0);
  ASSERT_EQ(sendDatagram(s), 8);
  ASSERT_EQ(sendDatagram(s), 8);
  tejNetSocketClose(s);
  // Room for the first frame's record (26 + 50 bytes, padded to 76) and the second record's
  // header with 20 bytes of its frame.
  constexpr int kRecord = 16 + 50;
  uint32_t flags = 0x20;
  int32_t n = tejNetDumpRead(fd, buf.data(), 76 + 26 + 20, &flags);
  ASSERT_EQ(n, kRecord);
  file.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
  flags = 0x20;
  n = tejNetDumpRead(fd, buf.data(), static_cast<int>(buf.size()), &flags);
  ASSERT_EQ(n, kRecord);
  file.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
  bool wellFormed = true;
  EXPECT_EQ(sentDatagrams(file, &wellFormed), 2);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(tejNetDumpDestroy(fd), 0);
}

}  // namespace
