// The IPv4 route table from the kernel's route dump, ARP lookup with ping, the console's
// MAC address and Ethernet address text.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/hex.h"
#include "libnet.h"
#include "net/route.h"

namespace {

constexpr int kRouteDumpName[] = {4, 17, 0, 2, 5, 0};
constexpr int kRtHeader = 92;
constexpr int kSaMax = 56;
constexpr int kAfLink = 18;
constexpr int kAfRoute = 17;
constexpr int kNoRoute = 3;  // the kernel's error number for an address without a route

int gLookupSeq = 0;  // sequence numbers of the look-ups' get messages (library lock)

int roundup4(int len) { return len > 0 ? (len + 3) & ~3 : 4; }

// Walks one route message: the socket addresses by their bits; false when the message
// does not hold them.
bool addressesOf(const uint8_t* m, int len, const uint8_t* sa[8]) {
  int addrs = 0;
  std::memcpy(&addrs, m + 12, 4);
  int pos = kRtHeader;
  for (int i = 0; i < 8; ++i) {
    sa[i] = nullptr;
    if (!(addrs & (1 << i))) continue;
    if (pos >= len) return false;
    const int l = m[pos];
    if (pos + roundup4(l) > len || (l > 0 && pos + l > len)) return false;
    sa[i] = m + pos;
    pos += roundup4(l);
  }
  return true;
}

void copySa(uint8_t* out, const uint8_t* sa) {
  std::memset(out, 0, kSaMax);
  if (!sa) return;
  const int l = sa[0] > kSaMax ? kSaMax : sa[0];
  std::memcpy(out, sa, static_cast<size_t>(l));
  if (sa[0] > kSaMax) out[0] = kSaMax;
}

uint32_t sinAddr(const uint8_t* sa) {
  uint32_t a = 0;
  if (!sa) return 0;
  uint8_t b[4] = {};
  for (int i = 0; i < 4 && 4 + i < sa[0]; ++i) b[i] = sa[4 + i];
  std::memcpy(&a, b, 4);
  return a;
}

uint16_t checksum(const uint8_t* data, int len) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One ICMP echo request to the address; with noWait it does not wait for the reply.
int32_t ping(const TejNetInAddr* addr, bool noWait) {
  const int32_t s = tejNetSocket("TejNetPing", TEJ_NET_AF_INET, TEJ_NET_SOCK_RAW, 1);
  if (s < 0) return s;
  auto* pkt = static_cast<uint8_t*>(libnet_malloc_main(9, TEJ_NET_MEM_CLEAR));
  if (!pkt) {
    tejNetSocketClose(s);
    return TEJ_NET_ERROR_NO_MEMORY;
  }
  const uint16_t ident = static_cast<uint16_t>(libnet_get_random());
  const uint16_t seq = static_cast<uint16_t>(libnet_get_random());
  pkt[0] = 8;
  pkt[4] = static_cast<uint8_t>(ident >> 8);
  pkt[5] = static_cast<uint8_t>(ident);
  pkt[6] = static_cast<uint8_t>(seq >> 8);
  pkt[7] = static_cast<uint8_t>(seq);
  const uint16_t sum = checksum(pkt, 9);
  pkt[2] = static_cast<uint8_t>(sum >> 8);
  pkt[3] = static_cast<uint8_t>(sum);
  TejNetSockaddrIn to{};
  to.sin_family = TEJ_NET_AF_INET;
  to.sin_addr = *addr;
  int32_t r = tejNetSendto(s, pkt, 9, 0, reinterpret_cast<TejNetSockaddr*>(&to), sizeof to);
  if (r >= 0) {
    if (noWait) {
      r = 0;
    } else {
      const int timeout = 3'000'000;
      tejNetSetsockopt(s, 0xFFFF, 0x1006, &timeout, sizeof timeout);
      uint8_t reply[9];
      r = tejNetRecv(s, reply, sizeof reply, 0);
      if (r >= 0) r = 0;
    }
  }
  libnet_free_main(pkt);
  tejNetSocketClose(s);
  return r;
}

// The MAC address in a routing reply about the queried address: only the address's own
// neighbour entry names it, in a link-level gateway with an address; a route that merely
// covers the address has a gateway without one.
bool macOfReply(const uint8_t* reply, int n, TejNetArpQuery* query) {
  if (n < kRtHeader) return false;
  uint16_t msgLen = 0;
  std::memcpy(&msgLen, reply, 2);
  const uint8_t* sa[8];
  if (!addressesOf(reply, std::min<int>(msgLen, n), sa)) return false;
  const uint8_t* dst = sa[0];
  const uint8_t* gw = sa[1];
  if (!dst || dst[1] != TEJ_NET_AF_INET || sinAddr(dst) != query->addr.s_addr) return false;
  if (!gw || gw[1] != kAfLink || gw[0] < 8 || 8 + gw[5] + 6 > std::min<int>(gw[0], kSaMax) || gw[6] == 0) {
    return false;
  }
  std::memcpy(query->mac, gw + 8 + gw[5], 6);
  return true;
}

// Asks the kernel for its entry of the queried address with a routing get message, so
// that the look-up takes one message's worth of the main area however many neighbours the
// link has (the whole route table outgrows the main area on a busy network). 1 when the
// entry names the MAC address; 0x80410102 when the kernel has none or no route at all.
int32_t lookupArp(TejNetArpQuery* query) {
  auto* msg = static_cast<uint8_t*>(libnet_malloc_main(kLibnetRouteMessageSize, TEJ_NET_MEM_RESERVE));
  if (!msg) return TEJ_NET_ERROR_NO_MEMORY;
  int32_t result = TEJ_NET_ERROR_NOENT;
  const int32_t s = tejNetSocket("TejNetGetArpInfo", kAfRoute, TEJ_NET_SOCK_RAW, 0);
  if (s < 0) {
    result = s;
  } else {
    const int seq = ++gLookupSeq;
    const int len = libnet_route_get_message(msg, seq, &query->addr);
    int32_t n = tejNetSend(s, msg, static_cast<size_t>(len), 0);
    if (n == TEJ_NET_ERROR_KERNEL_BASE + kNoRoute) n = 0;  // not even a covering route
    if (n > 0) n = libnet_route_reply(s, seq, msg);
    if (n < 0) {
      result = n;
    } else if (macOfReply(msg, n, query)) {
      result = 1;
    }
    tejNetSocketClose(s);
  }
  libnet_free_main(msg);
  return result;
}

}  // namespace

int32_t libnet_get_route_info(int ifNumber, int family, TejNetRouteRecord* records, int capacity, int flags) {
  if (family != TEJ_NET_AF_INET) return TEJ_NET_ERROR_INVAL;
  const bool defaultOnly = flags & 0x1;
  if (defaultOnly && (!records || capacity != 1)) return TEJ_NET_ERROR_INVAL;
  int32_t ifIndex = -1;
  if (ifNumber != -1) {
    TejNetInterfaceRecord rec;
    const int32_t found = libnet_get_if_record(ifNumber, &rec);
    if (found < 0) return found;
    if (found == 0) return TEJ_NET_ERROR_NO_INTERFACE;
    ifIndex = static_cast<int32_t>(rec.index);
  }
  size_t size = 0;
  int32_t r = tejNetSysctl(kRouteDumpName, 6, nullptr, &size, nullptr, 0);
  if (r < 0) return r;
  if (size == 0) return 0;
  size = (size + 3) & ~size_t{3};
  auto* dump = static_cast<uint8_t*>(libnet_malloc_main(static_cast<int>(size), TEJ_NET_MEM_CLEAR));
  if (!dump) return TEJ_NET_ERROR_NO_MEMORY;
  r = tejNetSysctl(kRouteDumpName, 6, dump, &size, nullptr, 0);
  if (r < 0) {
    libnet_free_main(dump);
    return r;
  }
  int count = 0;
  size_t pos = 0;
  while (pos + kRtHeader <= size) {
    uint16_t msgLen = 0;
    std::memcpy(&msgLen, dump + pos, 2);
    const size_t step = msgLen & ~3u;
    if (step < kRtHeader || pos + step > size) break;
    const uint8_t* m = dump + pos;
    pos += step;
    const uint8_t* sa[8];
    if (!addressesOf(m, msgLen, sa)) continue;
    if (sa[0] && sa[0][1] != family) continue;
    if (!records) {
      ++count;
      continue;
    }
    if (count >= capacity) break;
    int rtFlags = 0;
    std::memcpy(&rtFlags, m + 8, 4);
    const uint16_t index = static_cast<uint16_t>(m[4] | m[5] << 8);
    if (defaultOnly && (!(rtFlags & 0x2) || !sa[0] || sinAddr(sa[0]) != 0)) continue;
    if (ifIndex >= 0 && index != ifIndex) continue;
    TejNetRouteRecord& out = records[count];
    std::memset(&out, 0, sizeof out);
    const uint8_t* ifp = sa[4];
    if (ifp && ifp[0] >= kSaMax && ifp[1] == kAfLink) {
      const int nlen = ifp[5] > 15 ? 15 : ifp[5];
      std::memcpy(out.ifname, ifp + 8, static_cast<size_t>(nlen));
    }
    copySa(out.dst, sa[0]);
    copySa(out.netmask, sa[2]);
    copySa(out.gateway, sa[1]);
    out.index = index;
    out.flags = static_cast<uint32_t>(rtFlags);
    std::memcpy(&out.mtu, m + 40, 4);
    ++count;
  }
  libnet_free_main(dump);
  return count;
}

int32_t tejNetGetRouteInfo(int family, TejNetRouteRecord* records, int capacity, int flags) {
  return libnet_locked([&] { return libnet_get_route_info(-1, family, records, capacity, flags); });
}

TejNetRouteRecord* tejNetAllocateAllRouteInfo(int ifNumber, int* count) {
  if (!libnet_is_initialized()) return nullptr;
  libnet_enter();
  const int32_t n = libnet_get_route_info(-1, TEJ_NET_AF_INET, nullptr, 0, 0);
  if (n < 1) return static_cast<TejNetRouteRecord*>(libnet_leave_with_ptr(nullptr));
  auto* records = static_cast<TejNetRouteRecord*>(
      libnet_malloc_main(static_cast<int>(sizeof(TejNetRouteRecord)) * n, TEJ_NET_MEM_RESERVE));
  if (!records) return static_cast<TejNetRouteRecord*>(libnet_leave_with_ptr(nullptr));
  const int32_t filled = libnet_get_route_info(ifNumber, TEJ_NET_AF_INET, records, n, 0);
  if (count) *count = filled > 0 ? filled : 0;
  if (filled <= 0) {
    libnet_free_main(records);
    records = nullptr;
  }
  return static_cast<TejNetRouteRecord*>(libnet_leave_with_ptr(records));
}

int32_t tejNetFreeAllRouteInfo(TejNetRouteRecord* records) {
  return libnet_locked([&] {
    libnet_free_main(records);
    return 0;
  });
}

int32_t tejNetGetArpInfo(TejNetArpQuery* query, int flags) {
  return libnet_locked([&]() -> int32_t {
    if (flags < 0 || flags > 3 || !query) return TEJ_NET_ERROR_INVAL;
    int32_t r = lookupArp(query);
    if (r != TEJ_NET_ERROR_NOENT || (flags & 0x1)) return r;
    libnet_unlock();
    const int32_t p = ping(&query->addr, (flags & 0x2) != 0);
    libnet_lock();
    if (p == 0 && !(flags & 0x2)) r = lookupArp(query);
    return r;
  });
}

int32_t tejNetGetMacAddress(uint8_t* mac, int flags) {
  return libnet_locked([&]() -> int32_t {
    if (!mac || flags != 0) return TEJ_NET_ERROR_INVAL;
    TejNetInterfaceRecord rec;
    const int32_t found = libnet_get_if_record(TEJ_NET_IF_ETH0, &rec);
    if (found < 0) return found;
    if (found == 0) return TEJ_NET_ERROR_NO_INTERFACE;
    std::memcpy(mac, rec.mac, 6);
    return 0;
  });
}

int32_t tejNetEtherNtostr(const uint8_t* mac, char* text, size_t size) {
  return libnet_guarded([&]() -> int32_t {
    if (!mac || !text || size < 18) return TEJ_NET_ERROR_INVAL;
    std::snprintf(text, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
  });
}

int32_t tejNetEtherStrton(const char* text, uint8_t* mac) {
  return libnet_guarded([&]() -> int32_t {
    if (!text || !mac) return TEJ_NET_ERROR_INVAL;
    if (strnlen(text, 17) < 17) return TEJ_NET_ERROR_INVAL;  // six groups need 17 characters
    // A character that is no hexadecimal digit counts as 0.
    auto digit = [](char ch) { return std::max(host::hexDigit(ch), 0); };
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(digit(text[i * 3]) * 16 + digit(text[i * 3 + 1]));
    return 0;
  });
}
