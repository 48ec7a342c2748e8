// Interface, route and ARP configuration through interface requests and the routing
// socket (messages of version 5).
#include <cstring>
#include <initializer_list>

#include "host/net_sys.h"
#include "libnet.h"
#include "net/config.h"
#include "net/route.h"

namespace {

using namespace host::net::ioc;


constexpr int kRtmAdd = 1;
constexpr int kRtmDelete = 2;
constexpr int kRtmGet = 4;
constexpr int kRtfGateway = 0x2;
constexpr int kRtfHost = 0x4;
constexpr int kRtfLlinfo = 0x400;
constexpr int kRtfStatic = 0x800;
// Offset where the socket addresses begin in a routing message, and the shortest reply whose
// header fields are read.
constexpr int kRtHeader = 92;
// Size of every message and reply buffer here. libnet_route_message clears this many bytes, so a
// caller's buffer must be at least this large.
constexpr int kRtBuffer = kLibnetRouteMessageSize;
constexpr int kAfLink = 18;
constexpr int kIftEther = 6;

int gRouteSeq = 0;
int gArpSeq = 0;

// value holds the flags word for the flag requests and the MTU for kSetIfMtu. The fields add up to
// 16 + 4 + 12 = 32 bytes.
struct IfReq {
  char name[16];
  uint32_t value;
  uint8_t pad[12];
};
// The size has to agree with the parameter length of the request codes, so a changed field stops
// the build instead of giving the ioctl a wrong layout.
static_assert(sizeof(IfReq) == 32 && sizeof(IfReq) == paramLength(kGetIfFlags) && sizeof(IfReq) == paramLength(kSetIfMtu));

// The name is followed by three 16-byte socket addresses, 64 bytes in all. An address the caller
// did not give stays zero, its length and family included.
struct AliasReq {
  char name[16];
  TejNetSockaddrIn addr;
  TejNetSockaddrIn broadcast;
  TejNetSockaddrIn mask;
};
static_assert(sizeof(AliasReq) == 64 && sizeof(AliasReq) == paramLength(kAddIfAddr));

// Rounds a socket address length up to the next multiple of 4: 5 gives 8 and 16 stays 16. An empty
// address still takes one 4-byte slot, so 0 gives 4.
int roundup4(int len) { return len > 0 ? (len + 3) & ~3 : 4; }

// Clearing first and copying at most 15 characters keeps the name terminated.
void fillIfReq(IfReq* req, int ifNumber) {
  std::memset(req, 0, sizeof *req);
  std::strncpy(req->name, tejNetGetIfName(ifNumber), sizeof req->name - 1);
}

void fillSin(TejNetSockaddrIn* sin, const TejNetInAddr* addr) {
  std::memset(sin, 0, sizeof *sin);
  sin->sin_len = sizeof *sin;
  sin->sin_family = TEJ_NET_AF_INET;
  sin->sin_addr.s_addr = addr ? addr->s_addr : 0;
}

int32_t openDatagram(const char* name) {
  return tejNetSocket(name, TEJ_NET_AF_INET, TEJ_NET_SOCK_DGRAM, 0);
}

int32_t openRouting(const char* name) { return tejNetSocket(name, 17, TEJ_NET_SOCK_RAW, 0); }

// Reads the flags, changes bit 0x1 and writes them back, so the other flags keep their values. If
// the read fails, nothing is written; either failure returns the caller's failure code.
int32_t setUp(int ifNumber, bool up, const char* name, int32_t failure) {
  const int32_t s = openDatagram(name);
  if (s < 0) return TEJ_NET_CONFIG_ERROR_SOCKET;
  IfReq req;
  fillIfReq(&req, ifNumber);
  int32_t r = tejNetIoctl(s, kGetIfFlags, &req);
  if (r >= 0) {
    if (up) {
      req.value |= 0x1;
    } else {
      req.value &= ~0x1u;
    }
    r = tejNetIoctl(s, kSetIfFlags, &req);
  }
  tejNetSocketClose(s);
  return r < 0 ? failure : 0;
}

int32_t set_route(int type, const TejNetInAddr* dst, const TejNetInAddr* gateway, const TejNetInAddr* mask,
                  int flags) {
  TejNetSockaddrIn d;
  TejNetSockaddrIn g;
  TejNetSockaddrIn m;
  fillSin(&d, dst);
  fillSin(&g, gateway);
  fillSin(&m, mask);
  const int32_t s = openRouting("TejNetConfigSetRoute");
  if (s < 0) return TEJ_NET_CONFIG_ERROR_SOCKET;
  uint8_t buf[kRtBuffer];
  const int len = libnet_route_message(buf, type, flags, ++gRouteSeq, reinterpret_cast<uint8_t*>(&d),
                                       gateway ? reinterpret_cast<uint8_t*>(&g) : nullptr,
                                       mask ? reinterpret_cast<uint8_t*>(&m) : nullptr);
  const int32_t r = tejNetSend(s, buf, static_cast<size_t>(len), 0);
  tejNetSocketClose(s);
  return r < 0 ? TEJ_NET_CONFIG_ERROR_ROUTE_SEND : 0;
}

// The routing delete message with all three addresses.
int32_t del_route(const TejNetInAddr* dst, const TejNetInAddr* gateway, const TejNetInAddr* mask) {
  // 0x802 is kRtfStatic together with kRtfGateway.
  return set_route(kRtmDelete, dst, gateway, mask, 0x802);
}

// The pointers lead into the reply buffer given to viewReply, so they hold only while that buffer
// lives and is not refilled. Null means the reply carried no such address.
struct ReplyView {
  const uint8_t* dst = nullptr;
  const uint8_t* gateway = nullptr;
  int flags = 0;
};

// Addresses follow the header in the order of their bits, so the gateway's place depends on the
// destination's length. With a 16-byte destination at 92, the gateway starts at 108. On false the
// view may be partly filled and must not be used.
bool viewReply(const uint8_t* reply, int n, ReplyView* v) {
  if (n < kRtHeader) return false;
  std::memcpy(&v->flags, reply + 8, 4);
  int addrs = 0;
  std::memcpy(&addrs, reply + 12, 4);
  int pos = kRtHeader;
  if (addrs & 0x1) {
    if (pos + 2 > n) return false;
    v->dst = reply + pos;
    pos += roundup4(reply[pos]);
  }
  if (addrs & 0x2) {
    // Eight bytes cover the family, index and type bytes that isEtherEntry and tejNetConfigAddArp
    // read from the gateway.
    if (pos + 8 > n) return false;
    v->gateway = reply + pos;
    if (pos + roundup4(reply[pos]) > n) return false;
  }
  return true;
}

// The address follows the length, family and port, at offset 4, and is returned in network order.
// A null or too short socket address gives 0, the same as 0.0.0.0.
uint32_t sinAddrOf(const uint8_t* sa) {
  uint32_t a = 0;
  if (sa && sa[0] >= 8) std::memcpy(&a, sa + 4, 4);
  return a;
}

// Sends an ARP get message for the address, reads its reply and views it in *v.
int32_t set_arp_rtmsg(int32_t s, const TejNetInAddr* addr, uint8_t* reply, ReplyView* v) {
  uint8_t buf[kRtBuffer];
  // The number ties the reply to this request; libnet_route_reply passes over messages carrying
  // another one.
  const int seq = ++gArpSeq;
  const int len = libnet_route_get_message(buf, seq, addr);
  if (tejNetSend(s, buf, static_cast<size_t>(len), 0) < 0) return TEJ_NET_CONFIG_ERROR_ARP_SEND;
  const int32_t n = libnet_route_reply(s, seq, reply);
  if (n <= 0 || !viewReply(reply, n, v)) return TEJ_NET_CONFIG_ERROR_ARP_READ;
  return 0;
}

// Whether an ARP reply is an Ethernet entry of the link itself (not through a gateway).
bool isEtherEntry(const ReplyView& v) {
  // Besides a link-level gateway of Ethernet type, the flags must include kRtfLlinfo and lack
  // kRtfGateway: 0x404 passes, 0x402 does not.
  const bool linkGateway = v.gateway && v.gateway[1] == kAfLink;
  return linkGateway && (v.flags & kRtfLlinfo) && !(v.flags & kRtfGateway) && v.gateway[4] == kIftEther;
}

// Whether the interface exists and is administratively up, from its interface-list record.
bool is_if_up(int ifNumber) {
  TejNetInterfaceRecord rec;
  return tejNetGetIfList(ifNumber, &rec, 1) == 1 && (rec.flags & TEJ_NET_IFF_UP) != 0;
}

}  // namespace

// Builds a routing message: header, then each given socket address padded to 4 bytes.
int libnet_route_message(uint8_t* buf, int type, int flags, int seq, const uint8_t* dst, const uint8_t* gateway,
                         const uint8_t* mask) {
  // Header fields not set below, and the padding after each address, must be zero.
  std::memset(buf, 0, kRtBuffer);
  buf[2] = 5;
  buf[3] = static_cast<uint8_t>(type);
  std::memcpy(buf + 8, &flags, 4);
  std::memcpy(buf + 20, &seq, 4);
  int addrs = 0;
  int pos = kRtHeader;
  // The order fixes both position and bit: item i sets bit i. With a destination and mask but no
  // gateway, addrs is 0x5, the mask sits at 108 right after the 16-byte destination, and the
  // length is 124.
  const uint8_t* items[3] = {dst, gateway, mask};
  for (int i = 0; i < 3; ++i) {
    if (!items[i]) continue;
    const int len = items[i][0];
    // Stops before an address that would overrun the buffer. Its bit stays clear, so addrs
    // describes only what was copied.
    if (pos + roundup4(len) > kRtBuffer) break;
    std::memcpy(buf + pos, items[i], static_cast<size_t>(len));
    addrs |= 1 << i;
    pos += roundup4(len);
  }
  // The address bits and total length are known only after the loop, so these header fields are
  // filled last.
  std::memcpy(buf + 12, &addrs, 4);
  const uint16_t total = static_cast<uint16_t>(pos);
  std::memcpy(buf, &total, 2);
  return pos;
}

// Reads routing replies until the one with the sequence number; its length, 0 when a
// read returned nothing, or an error.
int32_t libnet_route_reply(int32_t s, int seq, uint8_t* reply) {
  // A routing socket also delivers messages that answer other requests. Those, and any shorter
  // than the header, are dropped and overwritten by the next read.
  for (;;) {
    const int32_t n = tejNetRecv(s, reply, kRtBuffer, 0);
    if (n <= 0) return n;
    int32_t replySeq = 0;
    if (n >= kRtHeader) std::memcpy(&replySeq, reply + 20, 4);
    if (n >= kRtHeader && replySeq == seq) return n;
  }
}

int libnet_route_get_message(uint8_t* buf, int seq, const TejNetInAddr* addr) {
  TejNetSockaddrIn d;
  fillSin(&d, addr);
  return libnet_route_message(buf, kRtmGet, 0, seq, reinterpret_cast<uint8_t*>(&d), nullptr, nullptr);
}

int32_t tejNetConfigUpInterface(int ifNumber) {
  return setUp(ifNumber, true, "TejNetConfigUpInterface", TEJ_NET_CONFIG_ERROR_UP);
}

int32_t tejNetConfigDownInterface(int ifNumber) {
  // Routes are flushed while the interface is still up. The result is ignored, so a failed flush
  // does not keep the interface from going down.
  tejNetConfigFlushRoute(ifNumber);
  return setUp(ifNumber, false, "TejNetConfigDownInterface", TEJ_NET_CONFIG_ERROR_DOWN);
}

int32_t tejNetConfigCleanUpAllInterfaces() {
  // The records are read and nothing is changed, whatever they say.
  for (int n : {TEJ_NET_IF_ETH0, TEJ_NET_IF_WLAN0, TEJ_NET_IF_PHONE0, TEJ_NET_IF_BT0}) (void)is_if_up(n);
  return 0;
}

int32_t tejNetConfigSetIfmtu(int ifNumber, int mtu) {
  const int32_t s = openDatagram("TejNetConfigSetIfmtu");
  if (s < 0) return TEJ_NET_CONFIG_ERROR_SOCKET;
  IfReq req;
  fillIfReq(&req, ifNumber);
  // The MTU is passed on without a range check here; a refused value comes back as
  // TEJ_NET_CONFIG_ERROR_MTU.
  req.value = static_cast<uint32_t>(mtu);
  const int32_t r = tejNetIoctl(s, kSetIfMtu, &req);
  tejNetSocketClose(s);
  return r < 0 ? TEJ_NET_CONFIG_ERROR_MTU : 0;
}

// Copies one address when count is 1 and two for any larger count, so entries needs room for two
// then. With no record, no buffer or a count of 0 or less it returns 0 and leaves entries
// untouched.
int32_t tejNetConfigGetIfaddr(int ifNumber, TejNetInterfaceAddress* entries, int count) {
  TejNetInterfaceRecord rec;
  const int32_t r = tejNetGetIfList(ifNumber, &rec, 1);
  if (r < 0) return r;
  if (r == 0 || count <= 0 || !entries) return 0;
  std::memcpy(entries, rec.addrs, sizeof(TejNetInterfaceAddress) * (count == 1 ? 1 : 2));
  return 0;
}

static int32_t addIfaddr(int ifNumber, const TejNetInAddr* addr, const TejNetInAddr* broadcast,
                         const TejNetInAddr* netmask) {
  const int32_t s = openDatagram("TejNetConfigSetIfaddr");
  if (s < 0) return TEJ_NET_CONFIG_ERROR_SOCKET;
  AliasReq req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.name, tejNetGetIfName(ifNumber), sizeof req.name - 1);
  if (addr) fillSin(&req.addr, addr);
  if (broadcast) fillSin(&req.broadcast, broadcast);
  if (netmask) fillSin(&req.mask, netmask);
  const int32_t r = tejNetIoctl(s, kAddIfAddr, &req);
  tejNetSocketClose(s);
  return r < 0 ? TEJ_NET_CONFIG_ERROR_SET_ADDR : 0;
}

int32_t tejNetConfigSetIfaddr(int ifNumber, const TejNetInAddr* addr, const TejNetInAddr* broadcast,
                              const TejNetInAddr* netmask) {
  // Existing addresses go first, so the new one replaces them instead of joining them. The add is
  // tried whatever the deletion returned.
  tejNetConfigDelIfaddr(ifNumber);
  return addIfaddr(ifNumber, addr, broadcast, netmask);
}

int32_t tejNetConfigAddIfaddr(int ifNumber, const TejNetInAddr* addr, const TejNetInAddr* broadcast,
                              const TejNetInAddr* netmask) {
  return addIfaddr(ifNumber, addr, broadcast, netmask);
}

int32_t tejNetConfigDelIfaddr(int ifNumber) {
  const int32_t s = openDatagram("TejNetConfigDelIfaddr");
  if (s < 0) return TEJ_NET_CONFIG_ERROR_SOCKET;
  int32_t result = 0;
  // Each request names only the interface and removes one address, up to two. With a single
  // address the second pass gets ADDRNOTAVAIL, which ends the loop as success; so does an
  // interface without addresses.
  for (int i = 0; i < 2; ++i) {
    IfReq req;
    fillIfReq(&req, ifNumber);
    const int32_t r = tejNetIoctl(s, kDelIfAddr, &req);
    if (r == TEJ_NET_ERROR_ADDRNOTAVAIL) break;
    if (r < 0) {
      result = TEJ_NET_CONFIG_ERROR_DEL_ADDR;
      break;
    }
  }
  tejNetSocketClose(s);
  return result;
}

int32_t tejNetConfigAddRoute(const TejNetInAddr* dst, const TejNetInAddr* gateway, const TejNetInAddr* netmask,
                             int host) {
  return set_route(kRtmAdd, dst, gateway, netmask, host ? 0x80b : 0x803);
}

int32_t tejNetConfigDelRoute(const TejNetInAddr* dst, const TejNetInAddr* gateway, const TejNetInAddr* netmask) {
  return del_route(dst, gateway, netmask);
}

// The old default route is removed first, and its result is ignored because there may be none. A
// zero destination with a zero mask matches every address, which makes the new route the default.
int32_t tejNetConfigSetDefaultRoute(const TejNetInAddr* gateway) {
  tejNetConfigDelDefaultRoute();
  const TejNetInAddr zero{0};
  return set_route(kRtmAdd, &zero, gateway, &zero, 0x803);
}

int32_t tejNetConfigDelDefaultRoute() {
  const TejNetInAddr zero{0};
  // The null gateway is left out of the message, so the route is named by destination and mask
  // alone and the caller need not know its gateway.
  return del_route(&zero, nullptr, &zero);
}

// Success is 1 here, not 0. A null gateway is allowed and merely tests whether a default route
// exists.
int32_t tejNetConfigGetDefaultRoute(TejNetInAddr* gateway) {
  TejNetRouteRecord route;
  const int32_t n = tejNetGetRouteInfo(TEJ_NET_AF_INET, &route, 1, TEJ_NET_ROUTE_DEFAULT_ONLY);
  if (n < 0) return n;  // the table's own error
  if (n == 0) return TEJ_NET_CONFIG_ERROR_NO_DEFAULT_ROUTE;
  if (gateway) gateway->s_addr = sinAddrOf(route.gateway);
  return 1;
}

int32_t tejNetConfigAddMRoute(const TejNetInAddr* local) {
  const TejNetInAddr dst{tejNetHtonl(0xE0000000u)};
  const TejNetInAddr mask{tejNetHtonl(0xF0000000u)};
  return set_route(kRtmAdd, &dst, local, &mask, 0x801);
}

int32_t tejNetConfigDelMRoute(const TejNetInAddr* local) {
  const TejNetInAddr dst{tejNetHtonl(0xE0000000u)};
  const TejNetInAddr mask{tejNetHtonl(0xF0000000u)};
  return set_route(kRtmDelete, &dst, local, &mask, 0x800);
}

int32_t tejNetConfigFlushRoute(int ifNumber) {
  int count = 0;
  TejNetRouteRecord* routes = tejNetAllocateAllRouteInfo(ifNumber, &count);
  if (!routes) return TEJ_NET_CONFIG_ERROR_FLUSH;
  const int32_t s = openRouting("TejNetConfigSetRoute");
  if (s >= 0) {
    for (int i = 0; i < count; ++i) {
      const TejNetRouteRecord& r = routes[i];
      // Routes through a gateway are kept; only the interface's direct routes are deleted.
      if (r.flags & kRtfGateway) continue;
      uint8_t buf[kRtBuffer];
      // The record's own flags and addresses identify the route. A first byte of 0 is a zero
      // length, meaning an absent address, so it is passed as null and gets neither a bit nor a
      // slot.
      const int len = libnet_route_message(buf, kRtmDelete, static_cast<int>(r.flags), ++gRouteSeq, r.dst,
                                           r.gateway[0] ? r.gateway : nullptr, r.netmask[0] ? r.netmask : nullptr);
      tejNetSend(s, buf, static_cast<size_t>(len), 0);
    }
    tejNetSocketClose(s);
  }
  tejNetFreeAllRouteInfo(routes);
  return 0;
}

// Works in two steps on one socket: a get finds the link that reaches the address, then an add
// installs the entry with the link details taken from that reply.
int32_t tejNetConfigAddArp(const uint8_t* mac, const TejNetInAddr* addr) {
  if (!mac || !addr) return TEJ_NET_ERROR_INVAL;
  const int32_t s = openRouting("TejNetConfigAddArp");
  if (s < 0) return TEJ_NET_CONFIG_ERROR_SOCKET;
  uint8_t reply[kRtBuffer];
  ReplyView v;
  int32_t r = set_arp_rtmsg(s, addr, reply, &v);
  if (r == 0) {
    const bool linkGateway = v.gateway && v.gateway[1] == kAfLink;
    const bool sameAddress = v.dst && sinAddrOf(v.dst) == addr->s_addr;
    if (!linkGateway || (sameAddress && !isEtherEntry(v))) r = TEJ_NET_CONFIG_ERROR_NOT_ETHER;
  }
  if (r == 0) {
    // Link-level address for the new entry. Index and type come from the reply; the name length in
    // byte 5 stays 0, so the 6 MAC bytes start right at offset 8.
    uint8_t dl[56] = {};
    dl[0] = 56;
    dl[1] = kAfLink;
    dl[2] = v.gateway[2];
    dl[3] = v.gateway[3];
    dl[4] = v.gateway[4];
    dl[6] = 6;
    std::memcpy(dl + 8, mac, 6);
    TejNetSockaddrIn d;
    fillSin(&d, addr);
    uint8_t buf[kRtBuffer];
    const int seq = ++gArpSeq;
    const int len = libnet_route_message(buf, kRtmAdd, kRtfHost | kRtfStatic | kRtfLlinfo, seq,
                                         reinterpret_cast<uint8_t*>(&d), dl, nullptr);
    const uint32_t inits = 0x4;
    const uint32_t expire = 0;
    // These must follow libnet_route_message, which clears the whole buffer.
    std::memcpy(buf + 32, &inits, 4);
    std::memcpy(buf + 48, &expire, 4);
    // Waiting for the answer refills reply, which v points into; everything needed from v is
    // already copied into dl.
    if (tejNetSend(s, buf, static_cast<size_t>(len), 0) < 0) {
      r = TEJ_NET_CONFIG_ERROR_ARP_SEND;
    } else if (libnet_route_reply(s, seq, reply) < 0) {
      r = TEJ_NET_CONFIG_ERROR_ARP_READ;
    }
  }
  tejNetSocketClose(s);
  return r;
}

int32_t tejNetConfigDelArp(const uint8_t* mac, const TejNetInAddr* addr) {
  (void)mac;
  if (!addr) return TEJ_NET_ERROR_INVAL;
  const int32_t s = openRouting("TejNetConfigDelArp");
  if (s < 0) return TEJ_NET_CONFIG_ERROR_SOCKET;
  uint8_t reply[kRtBuffer];
  ReplyView v;
  int32_t r = set_arp_rtmsg(s, addr, reply, &v);
  // A reply for another destination, such as the network's route, means there is no entry for this
  // address. Nothing is deleted and the result is 0.
  if (r == 0 && v.dst && sinAddrOf(v.dst) == addr->s_addr) {
    if (!isEtherEntry(v)) {
      r = TEJ_NET_CONFIG_ERROR_NOT_PERMANENT;
    } else {
      // The get reply becomes the delete request: only type and sequence number change, so flags
      // and addresses match the entry exactly. The length to send is read from the reply's own
      // header.
      reply[3] = kRtmDelete;
      const int seq = ++gArpSeq;
      std::memcpy(reply + 20, &seq, 4);
      uint16_t len = 0;
      std::memcpy(&len, reply, 2);
      if (tejNetSend(s, reply, len, 0) < 0) {
        r = TEJ_NET_CONFIG_ERROR_ARP_SEND;
      } else if (libnet_route_reply(s, seq, reply) < 0) {
        r = TEJ_NET_CONFIG_ERROR_ARP_READ;
      }
    }
  }
  tejNetSocketClose(s);
  return r;
}
