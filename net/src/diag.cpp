// Diagnostics printers in the manner of ifconfig, route and netstat, the bandwidth
// policy printer, and packet capture into the pcap format.
#include <cstdio>
#include <cstring>
#include <string>

#include "libnet.h"
#include "net/diag.h"
#include "net/dns.h"
#include "net/route.h"

int32_t libnet_bandwidth_control_get_process_list(TejNetBandwidthProcessList* list);

namespace {

constexpr const char* kIndent = "   ";
// Capture output: the pcap file header {magic, major, minor, zone, accuracy, snapshot
// length, link type}; the device's capture record header {seconds (64), microseconds (64),
// captured length, wire length, header length (16)}; the pcap record header {seconds,
// microseconds, captured length, wire length}.
constexpr int kPcapFileHeaderSize = 4 + 2 + 2 + 4 + 4 + 4 + 4;
// The 26 bytes are summed field by field because a struct with these members would normally be
// padded to 32; tejNetDumpRead therefore copies each field from its own offset.
constexpr int kCaptureHeaderSize = 8 + 8 + 4 + 4 + 2;
constexpr int kPcapRecordHeaderSize = 4 * 4;
static_assert(kPcapFileHeaderSize == 24 && kCaptureHeaderSize == 26 && kPcapRecordHeaderSize == 16);

std::string dotted(uint32_t addr) {
  TejNetInAddr a{addr};
  char buf[16];
  return tejNetInetNtop(TEJ_NET_AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string("---");
}

// The area a printer takes its scratch memory from: a pool, or the main area for 0 when
// the caller asked for none. Sets *bad when the pool id is not a pool in use.
libnet_meminfo* areaFor(int32_t poolId, bool withMemory, int32_t* error) {
  *error = 0;
  // Without withMemory the pool id is not looked at, so the plain entry points can pass 0.
  if (!withMemory) return libnet_pool_get_main();
  // Id 0 and an id without a pool stay apart for the caller: the first gives INVAL, the second
  // BADF. printer returns that code before anything is printed.
  if (poolId == 0) {
    *error = TEJ_NET_ERROR_INVAL;
    return nullptr;
  }
  libnet_meminfo* info = libnet_pool_get(poolId);
  if (!info) *error = TEJ_NET_ERROR_BADF;
  return info;
}

// Expects the caller to have printed the lead-in and ends the line itself. Whether a peer or a
// broadcast address follows depends on the interface flags, not on whether those addresses are
// set.
void printAddressEntry(const TejNetInterfaceRecord& r, const TejNetInterfaceAddress& a) {
  std::printf("inet:%s", dotted(a.addr).c_str());
  std::printf("/%s", dotted(a.netmask).c_str());
  if (r.flags & TEJ_NET_IFF_POINTOPOINT) {
    // The extra byte stays zero, so a name that fills all 16 bytes still ends in a terminator.
    // printInterface does the same with its name.
    char name2[17] = {};
    std::memcpy(name2, r.name2, 16);
    std::printf("->%s(%s)", dotted(a.dstaddr).c_str(), name2);
  }
  if (r.flags & TEJ_NET_IFF_BROADCAST) std::printf(" Bcast:%s", dotted(a.broadaddr).c_str());
  std::printf("\n");
}

void printInterface(const TejNetInterfaceRecord& r) {
  char name[17] = {};
  std::memcpy(name, r.name, 16);
  std::printf("%s (index=%d)\n", name, static_cast<int>(r.index));
  static const char* const kTypes[] = {"Type:Ethernet ", "Type:Wlan ", "Type:BT ", "Type:Phone "};
  // Types count from 1 and the table from 0, hence the minus one. For a type outside 1 to 4 the
  // hardware address is left out too.
  if (r.type >= 1 && r.type <= 4) {
    std::printf("%s%s", kIndent, kTypes[r.type - 1]);
    std::printf("HWaddr:%02x:%02x:%02x:%02x:%02x:%02x", r.mac[0], r.mac[1], r.mac[2], r.mac[3], r.mac[4], r.mac[5]);
    std::printf("\n");
  }
  std::printf("%s", kIndent);
  printAddressEntry(r, r.addrs[0]);
  // The first address is printed even when it is zero; the second only when it is set, labelled
  // like an alias, for example [eth0:1].
  if (r.addrs[1].addr != 0) {
    std::printf("%s[%s:%d] ", kIndent, name, 1);
    printAddressEntry(r, r.addrs[1]);
  }
  std::printf("%s", kIndent);
  const struct {
    uint32_t bit;
    const char* text;
  } flags[] = {{TEJ_NET_IFF_UP, "UP "},           {TEJ_NET_IFF_RUNNING, "RUNNING "},
               {TEJ_NET_IFF_BROADCAST, "BROADCAST "}, {TEJ_NET_IFF_MULTICAST, "MULTICAST "},
               {TEJ_NET_IFF_POINTOPOINT, "POINTOPOINT "}, {TEJ_NET_IFF_MAIN, "MAIN "}};
  for (const auto& f : flags) {
    if (r.flags & f.bit) std::printf("%s", f.text);
  }
  if (r.mtu >= 1) std::printf("MTU:%d(max:%d) ", r.mtu, r.maxMtu);
  std::printf("\n");
  if (r.type == 1) {
    std::printf("%sLink status: ", kIndent);
    // Bit 0x1 decides whether there is a link. Bit 0x4 is masked out for the match only, so 0x23
    // and 0x27 both print as 100BaseTX Full Duplex, while the default case shows the raw value
    // with that bit still in it.
    if (r.linkStatus & 0x1) {
      switch (r.linkStatus & ~0x4u) {
        case 0x11: std::printf("10BaseT Half Duplex"); break;
        case 0x13: std::printf("10BaseT Full Duplex"); break;
        case 0x21: std::printf("100BaseTX Half Duplex"); break;
        case 0x23: std::printf("100BaseTX Full Duplex"); break;
        case 0x43: std::printf("1000BaseT Full Duplex"); break;
        default: std::printf("(valid link) %08x", r.linkStatus); break;
      }
    } else {
      std::printf("(no link)");
    }
    std::printf("\n");
  }
  // Loopback and point-to-point interfaces end here, without counters, rates or up time.
  if (r.flags & (TEJ_NET_IFF_LOOPBACK | TEJ_NET_IFF_POINTOPOINT)) return;
  using ull = unsigned long long;
  // The arrays hold bytes before packets: 0 and 1 for the total, 2 and 3 for broadcast, 4 and 5
  // for multicast, then 6 for dropped and 7 for errors. The arguments are therefore not in index
  // order; tx follows the same layout.
  std::printf("%sRX packets:%llu(%llu bytes) errors:%llu dropped:%llu emu:%llu,%llu\n", kIndent, ull(r.rx[1]),
              ull(r.rx[0]), ull(r.rx[7]), ull(r.rx[6]), ull(r.rxEmu2), ull(r.rxEmu1));
  std::printf("%s   bcast:%llu(%llu bytes) mcast:%llu(%llu bytes)\n", kIndent, ull(r.rx[3]), ull(r.rx[2]),
              ull(r.rx[5]), ull(r.rx[4]));
  std::printf("%s   %dbps/%dbps\n", kIndent, r.rxRate1, r.rxRate2);
  std::printf("%sTX packets:%llu(%llu bytes) errors:%llu dropped:%llu emu:%llu,%llu\n", kIndent, ull(r.tx[1]),
              ull(r.tx[0]), ull(r.tx[7]), ull(r.tx[6]), ull(r.txEmu2), ull(r.txEmu1));
  std::printf("%s   bcast:%llu(%llu bytes) mcast:%llu(%llu bytes)\n", kIndent, ull(r.tx[3]), ull(r.tx[2]),
              ull(r.tx[5]), ull(r.tx[4]));
  std::printf("%s   %dbps/%dbps\n", kIndent, r.txRate1, r.txRate2);
  // Up time is in seconds: 3725 prints as 1:02:05. Hours are not folded into days, so 90000 prints
  // as 25:00:00.
  std::printf("%stime: %d:%02d:%02d\n", kIndent, static_cast<int>(r.upTime / 3600),
              static_cast<int>(r.upTime / 60 % 60), static_cast<int>(r.upTime % 60));
}

void printInterfaces(libnet_meminfo* area) {
  // A null buffer asks only for the number of interfaces, which then sizes the block for the
  // second call.
  const int32_t count = libnet_syscall([] { return static_cast<long>(host::net::getIfList(nullptr, 0)); });
  if (count < 0) {
    std::printf("No interfaces found (%x).\n", static_cast<unsigned>(count));
    return;
  }
  auto* recs = count > 0 ? static_cast<TejNetInterfaceRecord*>(libnet_malloc(
                               area, count * static_cast<int>(sizeof(TejNetInterfaceRecord)), TEJ_NET_MEM_CLEAR))
                         : nullptr;
  if (!recs) {
    std::printf("No memory.\n");
    return;
  }
  // The list can change between the two calls, so the loop goes by this result and not by count. A
  // failure here still reaches the libnet_free below.
  const int32_t n = libnet_syscall([&] { return static_cast<long>(host::net::getIfList(recs, count)); });
  if (n < 0) {
    std::printf("No interfaces found (%x).\n", static_cast<unsigned>(n));
  } else {
    for (int i = 0; i < n; ++i) printInterface(recs[i]);
  }
  libnet_free(area, recs);
}

void printDns() {
  TejNetDnsServers s{};
  if (libnet_get_dns_info(&s) < 0) {
    std::printf("No dns addresses found.\n");
    return;
  }
  std::printf("dns addresses\n");
  std::printf("%s", kIndent);
  std::printf("%s, ", dotted(s.primary.s_addr).c_str());
  std::printf("%s", dotted(s.secondary.s_addr).c_str());
  std::printf("\n");
}

void printStatistics() {
  std::printf("pool\n");
  // Each id in the range gets a line, used or not, so a free slot is visible in the listing.
  for (int32_t id = TEJ_NET_POOL_ID_BASE; id < TEJ_NET_POOL_ID_BASE + TEJ_NET_POOL_MAX; ++id) {
    libnet_meminfo* info = libnet_pool_get(id);
    if (info) {
      std::printf("%s[%d] free_size=%7d/free_min=%7d %s\n", kIndent, id, info->freeSize, info->minFree, info->name);
    } else {
      std::printf("%s[%d] not in use\n", kIndent, id);
    }
  }
  TejNetMemoryStatistics stats{};
  // A failure here leaves the function, so the bandwidth lines further down are not printed
  // either.
  if (tejNetGetStatisticsInfo(&stats, 0) < 0) {
    std::printf("No statistics found.\n");
    return;
  }
  std::printf("statistics\n");
  std::printf("%skernel: free_size=%8d/free_min=%8d\n", kIndent, stats.kernelFreeSize, stats.kernelFreeMin);
  std::printf("%slibnet: free_size=%8d/free_min=%8d\n", kIndent, stats.libnetFreeSize, stats.libnetFreeMin);
  std::printf("others\n");
  // The results of the two calls below are not checked; since both structures start zeroed, a call
  // that writes nothing shows as tx=0, rx=0.
  TejNetBandwidthIfParam eth{};
  TejNetBandwidthIfParam wlan{};
  tejNetBandwidthControlGetIfParam(TEJ_NET_IF_ETH0, &eth, 0);
  tejNetBandwidthControlGetIfParam(TEJ_NET_IF_WLAN0, &wlan, 0);
  std::printf("%s eth0:tx=%d, rx=%d\n", kIndent, eth.tx, eth.rx);
  std::printf("%swlan0:tx=%d, rx=%d\n", kIndent, wlan.tx, wlan.rx);
}

// Prefix length of an internet netmask socket address; -1 when not contiguous.
int prefixOf(const uint8_t* mask) {
  // The first byte is the length of the socket address, and four bytes come before the address. A
  // mask may be cut short: length 7 leaves 3 address bytes, and those left out count as zero. With
  // FF FF F0 the result is 8 + 8 + 4 = 20.
  const int bytes = mask[0] > 4 ? mask[0] - 4 : 0;
  int prefix = 0;
  int i = 0;
  for (; i < bytes && i < 4 && mask[4 + i] == 0xFF; ++i) prefix += 8;
  // Here i is at the first byte that is not 0xFF. It must be zero or a run of ones from the top
  // bit: 0xF0 adds 4, while 0xFD is in no table slot and gives -1.
  if (i < bytes && i < 4) {
    static const uint8_t kPartial[] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    const uint8_t b = mask[4 + i];
    if (b != 0) {
      bool found = false;
      for (int k = 0; k < 7; ++k) {
        if (b == kPartial[k]) {
          prefix += k + 1;
          found = true;
        }
      }
      if (!found) return -1;
    }
    for (++i; i < bytes && i < 4; ++i) {
      if (mask[4 + i] != 0) return -1;
    }
  }
  return prefix;
}

}  // namespace

// One address column (padded to width), or nothing at all when it cannot be shown.
void libnet_route_address_column(std::string& line, const uint8_t* sa, const uint8_t* mask, size_t width) {
  // A length below 2 does not cover the family byte. Returning here adds no padding either, so the
  // next column moves left.
  if (sa[0] < 2) return;
  int prefix = 32;
  if (mask) {
    // Three cases are kept apart: no mask leaves the prefix at 32 and later prints no suffix, a
    // mask whose first two bytes are zero means prefix 0, and a mask that is not contiguous drops
    // the column.
    if (mask[0] != 0 || mask[1] != 0) {
      prefix = prefixOf(mask);
      if (prefix < 0) return;
    } else {
      prefix = 0;
    }
  }
  std::string col;
  char buf[64];
  if (sa[1] == TEJ_NET_AF_INET) {
    uint32_t addr = 0;
    std::memcpy(&addr, sa + 4, 4);
    if (addr == 0 && prefix == 0) {
      col = "default";
    } else {
      const int bytes = (prefix >= 1 && prefix <= 8) ? 1 : (prefix >= 9 && prefix <= 16) ? 2 : (prefix >= 17 && prefix <= 24) ? 3 : 4;
      for (int i = 0; i < bytes; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%u" : ".%u", sa[4 + i]);
        col += buf;
      }
      if (mask && prefix > 0) {
        std::snprintf(buf, sizeof buf, "/%d", prefix);
        col += buf;
      }
    }
  } else if (sa[1] == 18) {
    // In a link-level address the interface name starts at byte 8 and the hardware address follows
    // it directly, so the name length is needed to find the address even though the name is not
    // printed.
    const int nlen = sa[5];
    const int alen = sa[6];
    if (alen == 0) {
      // With no hardware address the interface index stands in for it, read from bytes 2 and 3
      // with the low byte first.
      std::snprintf(buf, sizeof buf, "link#%d", sa[2] | sa[3] << 8);
      col = buf;
    } else {
      // The limit of 56 keeps reads within the first 56 bytes of sa, whatever the two length bytes
      // say.
      for (int i = 0; i < alen && 8 + nlen + i < 56; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", sa[8 + nlen + i]);
        col += buf;
      }
    }
  }
  // Padding only fills up short text. A longer column is kept whole and pushes the rest of the
  // line to the right.
  if (col.size() < width) col.append(width - col.size(), ' ');
  line += col;
}

namespace {

// Prints the IPv4 routes and returns 0 in every case, as a missing table or lack of memory is
// reported as text. The table comes from the main area and only the line buffer from the given
// area, so each must go back to where it came from.
int32_t showRoute(libnet_meminfo* area) {
  int count = 0;
  TejNetRouteRecord* routes = nullptr;
  // Called without a buffer this yields the number of routes, and the second call reports how many
  // were really filled in.
  const int32_t n = libnet_get_route_info(-1, TEJ_NET_AF_INET, nullptr, 0, 0);
  if (n > 0) {
    routes = static_cast<TejNetRouteRecord*>(
        libnet_malloc_main(n * static_cast<int>(sizeof(TejNetRouteRecord)), TEJ_NET_MEM_RESERVE));
    if (routes) count = libnet_get_route_info(-1, TEJ_NET_AF_INET, routes, n, 0);
  }
  if (!routes || count <= 0) {
    if (routes) libnet_free_main(routes);
    std::printf("No routing table\n");
    return 0;
  }
  auto* lineBuf = static_cast<char*>(libnet_malloc(area, 128, 0));
  if (!lineBuf) {
    libnet_free_main(routes);
    std::printf("No routing table memory\n");
    return 0;
  }
  std::printf("%-20s%-20s%-8s%s\n", "Destination", "Gateway", "Flags", "I/F");
  static const struct {
    uint32_t bit;
    const char* letter;
  } kFlags[] = {{0x1, "U"},     {0x2, "G"},      {0x4, "H"},      {0x8, "R"},      {0x10, "D"},
                {0x20, "M"},    {0x40, "D"},     {0x200, "X"},    {0x400, "L"},    {0x800, "S"},
                {0x1000, "B"},  {0x4000, "2"},   {0x8000, "1"},   {0x40000, "3"},  {0x100000, "P"},
                {0x200000, "l"}, {0x400000, "b"}, {0x800000, "m"}, {0x10000000, "s"}, {0x40000000, "r"}};
  for (int i = 0; i < count; ++i) {
    const TejNetRouteRecord& r = routes[i];
    std::string line;
    // An empty mask means different things by route. With flag 0x4 it is passed on as null, so the
    // full address prints without a suffix; without that flag it is passed as it is and counts as
    // prefix 0, which turns a zero destination into "default".
    const bool hasMask = r.netmask[0] != 0 || r.netmask[1] != 0 || !(r.flags & 0x4);
    libnet_route_address_column(line, r.dst, hasMask ? r.netmask : nullptr, 20);
    libnet_route_address_column(line, r.gateway, nullptr, 20);
    std::string flags;
    // Letters come out in table order, and a bit that has no row prints nothing.
    for (const auto& f : kFlags) {
      if (r.flags & f.bit) flags += f.letter;
    }
    if (flags.size() < 8) flags.append(8 - flags.size(), ' ');
    line += flags;
    line += r.ifname;
    // The line is cut to 127 characters here if it is longer.
    std::snprintf(lineBuf, 128, "%s", line.c_str());
    std::printf("%s\n", lineBuf);
  }
  libnet_free(area, lineBuf);
  libnet_free_main(routes);
  return 0;
}

void printSocketAddress(uint32_t addr, uint16_t port, bool virtualPort, uint16_t vport) {
  std::string s = " ";
  s += addr == 0 ? std::string("*") : dotted(addr);
  char buf[16];
  if (port == 0) {
    s += ":*";
  } else {
    std::snprintf(buf, sizeof buf, ":%d", port);
    s += buf;
  }
  if (virtualPort) {
    if (vport == 0) {
      s += ":v*";
    } else {
      std::snprintf(buf, sizeof buf, ":v%d", vport);
      s += buf;
    }
  }
  std::printf("%s%*s", s.c_str(), s.size() < 28 ? static_cast<int>(28 - s.size()) : 0, "");
}

int32_t showNetstat(libnet_meminfo* area) {
  // Both getSockInfo calls must pass the same selection value, or the count would not match the
  // records that are fetched.
  const int32_t count = libnet_syscall([] { return static_cast<long>(host::net::getSockInfo(-1, nullptr, 0, 0x10063)); });
  if (count < 0) return count;
  if (count == 0) {
    std::printf("No socket info\n");
    return 0;
  }
  auto* recs = static_cast<TejNetSocketStatus*>(
      libnet_malloc(area, count * static_cast<int>(sizeof(TejNetSocketStatus)), TEJ_NET_MEM_CLEAR));
  if (!recs) {
    std::printf("No libnet memory\n");
    return TEJ_NET_ERROR_NO_MEMORY;
  }
  const int32_t n = libnet_syscall([&] { return static_cast<long>(host::net::getSockInfo(-1, recs, count, 0x10063)); });
  // Sockets may have gone since the count was taken, so an empty result is handled again here. The
  // block is freed before either return.
  if (n <= 0) {
    libnet_free(area, recs);
    if (n < 0) return n;
    std::printf("No socket info\n");
    return 0;
  }
  std::printf("--- ID, type, [self/R/S/RE/SE//NB], ... ---\n");
  static const char* const kStates[] = {" UNKNOWN",    " CLOSED",     " OPENED",      " LISTEN",     " SYN_SENT",
                                        " SYN_RECEIVED", " ESTABLISHED", " FIN_WAIT_1",  " FIN_WAIT_2", " CLOSE_WAIT",
                                        " CLOSING",    " LAST_ACK",   " TIME_WAIT"};
  for (int i = 0; i < n; ++i) {
    const TejNetSocketStatus& s = recs[i];
    std::printf("ID:%4d ", s.id);
    // Stays null for a kind the switch does not know, which later selects the hexadecimal form and
    // still prints the address lines.
    const char* kindName = nullptr;
    switch (s.kind) {
      case 1: kindName = "tcp"; break;
      case 2: kindName = "udp"; break;
      case 3: kindName = "raw"; break;
      case 6: kindName = "udp2p"; break;
      case 7: kindName = "arp"; break;
      case 9: kindName = "eth"; break;
      case 10: kindName = "tcp2p"; break;
      default: break;
    }
    if (s.kind == 11) {
      // Padded to 15 characters, the width of the named forms below, so the marks after it line
      // up.
      std::printf("(epoll)        ");
    } else if (kindName && s.policy == -1) {
      std::printf("(%5s,N/A,%2d) ", kindName, s.priority);
    } else if (kindName) {
      std::printf("(%5s,%3d,%2d) ", kindName, s.policy, s.priority);
    } else {
      std::printf("(0x%02x,%2d,%2d)", static_cast<unsigned>(static_cast<uint8_t>(s.kind)), s.policy, s.priority);
    }
    auto mark = [](bool b) { return b ? '*' : '.'; };
    // The positions follow the heading line: self, R, S, RE, SE, then NB after the dash. With own
    // 1 and conditions 0x21 this prints **...-*.
    std::printf("%c%c%c%c%c-%c", mark(s.own & 1), mark(s.conditions & 1), mark(s.conditions & 2),
                mark(s.conditions & 4), mark(s.conditions & 8), mark(s.conditions & 0x20));
    // The table has 13 names, for states 0 to 12; other values are shown in hexadecimal instead of
    // reading past it.
    if (s.state >= 0 && s.state <= 12) {
      std::printf("%s", kStates[s.state]);
    } else {
      std::printf(" 0x%x", static_cast<unsigned>(s.state));
    }
    char name[33] = {};
    std::memcpy(name, s.name, 32);
    std::printf(" %s\n", name);
    const bool addressed = s.kind == 1 || s.kind == 2 || s.kind == 3 || s.kind == 6 || s.kind == 10 || !kindName;
    // These two kinds have only the first line. Kind 9 passes this point but is not addressed, so
    // it gets the rate line without queues and addresses.
    if (s.kind == 7 || s.kind == 11) continue;
    const bool p2p = s.kind == 6 || s.kind == 10;
    if (addressed) {
      std::printf("  R-Q: %-6d/%-6d", s.recvQueue, s.recvBufferSize);
      std::printf("  S-Q: %-6d/%-6d", s.sendQueue, s.sendBufferSize);
      std::printf("\n");
      std::printf("  Local");
      printSocketAddress(s.localAddr.s_addr, s.localPort, p2p, s.localVport);
      std::printf(" Remote");
      printSocketAddress(s.remoteAddr.s_addr, s.remotePort, p2p, s.remoteVport);
      std::printf("\n");
    }
    if (addressed || s.kind == 9) {
      std::printf("  TX:%dbps/%dbps, %dvbps", s.txRate1, s.txRate2, s.txVrate);
      std::printf("  RX:%dbps/%dbps, %dvbps", s.rxRate1, s.rxRate2, s.rxVrate);
      std::printf("\n");
    }
  }
  libnet_free(area, recs);
  return 0;
}

// Prints one direction of a policy on two lines. An upper rate or size of zero means there is no
// upper end, so a lower rate of 1000 with upper rate 0 prints as "bps:1000- ".
void printEmulation(const TejNetBandwidthEmulation& e) {
  std::printf("drop:%d%%(%dms, %dms) ", e.dropPercent, e.dropTime1, e.dropTime2);
  std::printf("delay:%d+-%dms ", e.delay, e.delayVariation);
  std::printf("order:%d%%(%dms) ", e.reorderPercent, e.reorderTime);
  std::printf("dup:%d%%\n", e.duplicatePercent);
  std::printf("%s      ", kIndent);
  if (e.upperRate) {
    std::printf("bps:%d-%d ", static_cast<int>(e.lowerRate), static_cast<int>(e.upperRate));
  } else {
    std::printf("bps:%d- ", static_cast<int>(e.lowerRate));
  }
  if (e.lowerPercent) {
    std::printf("(%d%%-%d%%) ", e.upperPercent, e.lowerPercent);
  } else {
    std::printf("(%d%%-) ", e.upperPercent);
  }
  if (e.upperSize) {
    std::printf("size:%d-%d ", e.lowerSize, e.upperSize);
  } else {
    std::printf("size:%d- ", e.lowerSize);
  }
  std::printf("\n");
}

// Uses p as scratch: it is cleared for each policy so that nothing of the previous one shows
// through, and the index and process id, which select the policy, are set after the clearing.
int32_t printPolicy(TejNetBandwidthPolicy* p, uint32_t index, uint32_t pid) {
  std::memset(p, 0, sizeof *p);
  p->policyIndex = index;
  p->processId = pid;
  const int32_t r = tejNetBandwidthControlGetPolicy(p, 0);
  if (r < 0) return r;
  // An unset policy is not a failure; the result stays non-negative, so showPolicy goes on to the
  // next index.
  if (!(p->valid & 1)) {
    std::printf("policy:%2d (unset)\n", static_cast<int>(index));
    return r;
  }
  std::printf("policy:%2d option_number:%d\n", static_cast<int>(index), p->optionNumber);
  std::printf("%s flags:%08x ", kIndent, p->flags);
  if (p->flags & 0x100) std::printf("SHARE ");
  std::printf("\n");
  std::printf("%s send ", kIndent);
  printEmulation(p->send);
  std::printf("%s recv ", kIndent);
  printEmulation(p->recv);
  return r;
}

int32_t showPolicy(libnet_meminfo* area) {
  auto* policy = static_cast<TejNetBandwidthPolicy*>(libnet_malloc(area, sizeof(TejNetBandwidthPolicy), 0));
  auto* list = static_cast<TejNetBandwidthProcessList*>(libnet_malloc(area, sizeof(TejNetBandwidthProcessList), 0));
  if (!policy || !list) {
    libnet_free(area, policy);
    libnet_free(area, list);
    std::printf("No memory\n");
    return 0;
  }
  int32_t r = libnet_bandwidth_control_get_process_list(list);
  if (r >= 0) {
    std::printf("---\n");
    // At most 32 process ids are read, whatever count the list reports.
    const uint32_t n = list->count > 32 ? 32 : list->count;
    for (uint32_t i = 0; i < n && r >= 0; ++i) {
      // The star marks the calling process, and only when there is more than one process to tell
      // apart.
      if (n >= 2 && list->pids[i] == list->self) {
        std::printf("[process=%08x*]\n", list->pids[i]);
      } else {
        std::printf("[process=%08x]\n", list->pids[i]);
      }
      for (uint32_t k = 0; k < 16; ++k) {
        // The first failing policy ends this loop, and because r is also in the outer condition,
        // no further process is printed. That r is what the function returns.
        r = printPolicy(policy, k, list->pids[i]);
        if (r < 0) break;
      }
    }
    std::printf("---\n");
    // Indexes 16 to 19 are not tied to a process, so they are printed once with process id 0. They
    // are tried even after a failure above, and their results do not change r.
    for (uint32_t k = 16; k < 20; ++k) printPolicy(policy, k, 0);
  }
  libnet_free(area, policy);
  libnet_free(area, list);
  return r;
}

// Common frame of the public printers: inside libnet_locked it picks the area, returns the error
// without running the body if there is none, and flushes stdout so that the text is out before the
// call returns.
template <typename F>
int32_t printer(int32_t poolId, bool withMemory, F&& body) {
  return libnet_locked([&]() -> int32_t {
    int32_t err = 0;
    libnet_meminfo* area = areaFor(poolId, withMemory, &err);
    if (!area) return err;
    const int32_t r = body(area);
    std::fflush(stdout);
    return r;
  });
}

}  // namespace

// Each section reports its own failure as text and the next one still runs, so the result is 0
// regardless.
static int32_t showIfconfig(libnet_meminfo* area) {
  printInterfaces(area);
  printDns();
  printStatistics();
  return 0;
}

// The plain entry points draw on the main area; the WithMemory ones need a real pool, and there a
// pool id of 0 is an error and not a request for the main area.
int32_t tejNetShowIfconfig() { return printer(0, false, showIfconfig); }
int32_t tejNetShowIfconfigWithMemory(int32_t poolId) { return printer(poolId, true, showIfconfig); }
int32_t tejNetShowRoute() { return printer(0, false, showRoute); }
int32_t tejNetShowRouteWithMemory(int32_t poolId) { return printer(poolId, true, showRoute); }
int32_t tejNetShowNetstat() { return printer(0, false, showNetstat); }
int32_t tejNetShowNetstatWithMemory(int32_t poolId) { return printer(poolId, true, showNetstat); }
int32_t tejNetShowPolicy() { return printer(0, false, showPolicy); }
int32_t tejNetShowPolicyWithMemory(int32_t poolId) { return printer(poolId, true, showPolicy); }

// ---- Packet capture --------------------------------------------------------------------

int32_t tejNetDumpCreate(const char* name, int bufferSize, int flags) {
  return libnet_syscall([&]() -> long {
    // Flags pick exactly one interface: 1 for eth0, 2 for wlan0, 4 for wlan1, with 0 taken as 1.
    // Combinations such as 3 are refused before a descriptor is opened.
    if (!name || bufferSize < 2048 || (flags != 0 && flags != 1 && flags != 2 && flags != 4)) return -22;
    if (std::strlen(name) >= 32) return -63;
    if (flags == 0) flags = 1;
    const int fd = host::net::captureOpen();
    if (fd < 0) return fd;
    uint32_t size = static_cast<uint32_t>(bufferSize);
    int r = host::net::ioctl(fd, host::net::ioc::kCaptureSetBufferSize, &size);
    uint32_t on = 1;
    // Each setup step runs only if the one before it succeeded, so r holds the first error when
    // the check below is reached.
    if (r >= 0) r = host::net::ioctl(fd, host::net::ioc::kCaptureImmediate, &on);
    if (r >= 0) {
      char ifr[32] = {};
      std::strncpy(ifr, flags == 1 ? "eth0" : flags == 2 ? "wlan0" : "wlan1", 15);
      r = host::net::ioctl(fd, host::net::ioc::kCaptureAttach, ifr);
      if (r == -6) r = 0;  // the interface may come later
    }
    if (r < 0) {
      // The descriptor is closed on failure, so the caller gets either an error with nothing left
      // open or a descriptor it owns and must hand to tejNetDumpDestroy.
      host::net::closeDescriptor(fd);
      return r;
    }
    return fd;
  });
}

// The state kept with the descriptor drives this: the first successful read returns only the
// 24-byte file header, and later ones return packet records, so writing the results out one after
// another gives a pcap file.
int32_t tejNetDumpRead(int fd, void* buf, int size, uint32_t* flags) {
  return libnet_syscall([&]() -> long {
    if (!buf || size < 0 || (flags && (*flags & ~0x20u))) return -22;
    uint32_t state = 0;
    int r = host::net::ioctl(fd, host::net::ioc::kCaptureGetState, &state);
    if (r < 0) return r;
    // An abort is looked at before anything else, and its bit is cleared while the others are
    // kept, so one abort fails one read and the capture can go on.
    if (state & 0x4) {
      uint32_t cleared = state & ~0x4u;
      host::net::ioctl(fd, host::net::ioc::kCaptureSetState, &cleared);
      return -host::net::kAborted;
    }
    auto* out = static_cast<uint8_t*>(buf);
    if (!(state & 0x1)) {
      // A buffer too small for the header fails before the state is changed, so the header is
      // still due on the next call.
      if (size < kPcapFileHeaderSize) return -22;
      // The header is written in the byte order of the machine; pcap readers recognise that order
      // from the magic number. Link type 1 stands for Ethernet.
      const uint32_t magic = 0xA1B2C3D4;
      const uint16_t major = 2;
      const uint16_t minor = 4;
      const int32_t zone = 0;
      const uint32_t accuracy = 0;
      const uint32_t snaplen = 65535;
      const uint32_t link = 1;
      std::memcpy(out, &magic, 4);
      std::memcpy(out + 4, &major, 2);
      std::memcpy(out + 6, &minor, 2);
      std::memcpy(out + 8, &zone, 4);
      std::memcpy(out + 12, &accuracy, 4);
      std::memcpy(out + 16, &snaplen, 4);
      std::memcpy(out + 20, &link, 4);
      uint32_t started = 1;
      host::net::ioctl(fd, host::net::ioc::kCaptureSetState, &started);
      return kPcapFileHeaderSize;
    }
    // Set on every read, in both directions, so a call without 0x20 blocks again after one that
    // had it.
    int nonblock = (flags && (*flags & 0x20)) ? 1 : 0;
    host::net::ioctl(fd, host::net::ioc::kSetNonBlocking, &nonblock);
    const long n = host::net::readDescriptor(fd, buf, static_cast<size_t>(size));
    if (n < 0) return n;
    // Capture records to pcap records, in place: the output never overtakes the input.
    long in = 0;
    long outPos = 0;
    while (n - in >= kCaptureHeaderSize) {
      uint64_t sec = 0;
      uint64_t usec = 0;
      uint32_t caplen = 0;
      uint32_t wirelen = 0;
      uint16_t hdrlen = 0;
      std::memcpy(&sec, out + in, 8);
      std::memcpy(&usec, out + in + 8, 8);
      std::memcpy(&caplen, out + in + 16, 4);
      std::memcpy(&wirelen, out + in + 20, 4);
      std::memcpy(&hdrlen, out + in + 24, 2);
      const uint64_t left = static_cast<uint64_t>(n - in);
      // A record that is cut off or has too short a header ends the conversion, and what was
      // converted so far is returned. The sums are done in 64 bits because a captured length near
      // the 32-bit limit would wrap around.
      if (left < kCaptureHeaderSize + static_cast<uint64_t>(caplen) || hdrlen < kCaptureHeaderSize ||
          left < static_cast<uint64_t>(hdrlen) + caplen) {
        break;
      }
      // pcap records hold 32-bit times, so the device's 64-bit values are narrowed.
      const uint32_t s32 = static_cast<uint32_t>(sec);
      const uint32_t u32 = static_cast<uint32_t>(usec);
      uint8_t head[kPcapRecordHeaderSize];
      std::memcpy(head, &s32, 4);
      std::memcpy(head + 4, &u32, 4);
      std::memcpy(head + 8, &caplen, 4);
      std::memcpy(head + 12, &wirelen, 4);
      // Source and target lie in the same buffer and can overlap, hence memmove. For a first
      // record with a 26-byte header and 100 captured bytes, the data moves from offset 26 to 16
      // and the record takes 116 bytes.
      std::memmove(out + outPos + kPcapRecordHeaderSize, out + in + hdrlen, caplen);
      std::memcpy(out + outPos, head, sizeof head);
      in += (kCaptureHeaderSize + static_cast<long>(caplen) + 3) & ~3L;
      outPos += kPcapRecordHeaderSize + static_cast<long>(caplen);
    }
    uint32_t stats[2] = {};
    // The packets are already converted at this point, so a failing statistics call does not turn
    // the read into an error.
    if (host::net::ioctl(fd, host::net::ioc::kCaptureGetStats, stats) < 0) return outPos;
    if (stats[1] > 0 && flags) {
      *flags = 0x40;
      host::net::ioctl(fd, host::net::ioc::kCaptureResetStats, stats);
    }
    return outPos;
  });
}

int32_t tejNetDumpAbort(int fd, uint32_t value) {
  return libnet_syscall([&] { return static_cast<long>(host::net::ioctl(fd, host::net::ioc::kCaptureAbort, &value)); });
}

int32_t tejNetDumpDestroy(int fd) {
  return libnet_syscall([&] { return static_cast<long>(host::net::closeDescriptor(fd)); });
}
