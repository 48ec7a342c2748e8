// Interface, address, route and neighbour configuration and the kernel's tables in the
// console's formats: interface requests, the routing socket (message version 5), the
// route dump, the interface list, socket information and sysctl.
#include <net/if_arp.h>
#include <linux/neighbour.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "host/clock.h"
#include "host/errno_map.h"
#include "host/net_guard.h"
#include "net_internal.h"

namespace host::net::detail {
namespace {

// Every routing message starts with a header of this size: beginMsg zero-fills it, and parseMsg
// looks for the first address record right behind it.
constexpr size_t kRtHeader = 92;
// Fixed size of a link-layer record. The longest content putDl writes ends at byte 29 (8 fixed, 15
// of name, 6 of MAC), and 56 is a multiple of 4, so no padding is needed.
constexpr size_t kDlLen = 56;

// Space a record takes in a message: 5 to 8 give 8, 16 stays 16. A zero length still takes 4
// bytes, so parseMsg moves forward even over an empty record.
int roundup4(int len) { return len > 0 ? (len + 3) & ~3 : 4; }

// Runs an interface ioctl on a scratch Linux socket.
int linuxIfIoctl(unsigned long req, ifreq& ifr) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return negErrno();
  const int r = ::ioctl(s, req, &ifr);
  // errno is taken before close, which could overwrite it.
  const int err = r < 0 ? negErrno() : 0;
  ::close(s);
  return err;
}

// Most of these bits have the same value on both systems, but multicast is 0x1000 on Linux and
// 0x8000 here. A Linux flag without a line below is dropped, because its bit could mean something
// else to the console.
unsigned toBsdIfFlags(unsigned l) {
  unsigned b = 0;
  if (l & IFF_UP) b |= 0x1;
  if (l & IFF_BROADCAST) b |= 0x2;
  if (l & IFF_LOOPBACK) b |= 0x8;
  if (l & IFF_POINTOPOINT) b |= 0x10;
  if (l & IFF_RUNNING) b |= 0x40;
  if (l & IFF_PROMISC) b |= 0x100;
  if (l & IFF_MULTICAST) b |= 0x8000;
  return b;
}

// Gives an empty string when the index no longer has an interface; putDl then writes a record with
// name length 0.
std::string systemNameOf(int index) {
  char lname[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(index), lname)) return {};
  char sname[16];
  toSystemIfName(lname, sname);
  return sname;
}

// Reads the whole link table on each call, which is fine for a single lookup; routeDump has its
// own typeOf over one snapshot instead. 24 stands for loopback and 6 for Ethernet, which is also
// the answer for an index that is not found.
uint8_t ifTypeOf(int index) {
  std::vector<LinkInfo> links;
  readLinks(links);
  for (auto& l : links) {
    if (l.index == index) return l.type == ARPHRD_LOOPBACK ? 24 : 6;
  }
  return 6;
}

// Appends a 16-byte IPv4 socket address. The address is copied in network byte order as it is
// held, and the port and trailing bytes stay zero.
void putSin(std::vector<uint8_t>& m, uint32_t addr) {
  uint8_t s[16] = {16, kAfInet};
  std::memcpy(s + 4, &addr, 4);
  m.insert(m.end(), s, s + 16);
}

// A netmask as the BSD kernel gives it: cut after its last non-zero byte.
void putMask(std::vector<uint8_t>& m, uint32_t mask) {
  const auto* b = reinterpret_cast<const uint8_t*>(&mask);
  int used = 0;
  for (int i = 0; i < 4; ++i) {
    if (b[i]) used = i + 1;
  }
  uint8_t s[8] = {static_cast<uint8_t>(used ? 4 + used : 0), kAfInet};
  std::memcpy(s + 4, b, 4);
  const int len = roundup4(s[0]);
  m.insert(m.end(), s, s + len);
}

// Name and MAC are both optional and sit back to back from byte 8, so the MAC's place depends on
// the name length in byte 5. A gateway record is built without a name, the interface record with a
// name and no MAC.
void putDl(std::vector<uint8_t>& m, int index, uint8_t type, const char* name, const uint8_t* mac) {
  uint8_t s[kDlLen] = {};
  s[0] = kDlLen;
  s[1] = kAfLink;
  s[2] = static_cast<uint8_t>(index & 0xFF);
  s[3] = static_cast<uint8_t>((index >> 8) & 0xFF);
  s[4] = type;
  size_t nlen = name ? std::min<size_t>(std::strlen(name), 15) : 0;
  s[5] = static_cast<uint8_t>(nlen);
  if (nlen) std::memcpy(s + 8, name, nlen);
  if (mac) {
    s[6] = 6;
    std::memcpy(s + 8 + nlen, mac, 6);
  }
  m.insert(m.end(), s, s + kDlLen);
}

// Starts a message over, discarding what the vector held, so one vector can serve for many
// messages. The bits in addrs announce the records that follow: the put calls after this must
// append exactly those, in ascending bit order, or a reader will take one record for another.
void beginMsg(std::vector<uint8_t>& m, uint8_t type, int index, int flags, int addrs, int pid, int seq, int err,
              int mtu) {
  m.assign(kRtHeader, 0);
  m[2] = 5;
  m[3] = type;
  m[4] = static_cast<uint8_t>(index & 0xFF);
  m[5] = static_cast<uint8_t>((index >> 8) & 0xFF);
  std::memcpy(&m[8], &flags, 4);
  std::memcpy(&m[12], &addrs, 4);
  std::memcpy(&m[16], &pid, 4);
  std::memcpy(&m[20], &seq, 4);
  std::memcpy(&m[24], &err, 4);
  std::memcpy(&m[40], &mtu, 4);
}

// Must come after the last record, because the length in the first two bytes covers the whole
// message. The largest one built here is 228 bytes (92 + 16 + 56 + 8 + 56), well inside 16 bits.
void endMsg(std::vector<uint8_t>& m) {
  const uint16_t len = static_cast<uint16_t>(m.size());
  std::memcpy(&m[0], &len, 2);
}

// A routing message taken apart. The sa pointers lead into the caller's buffer and are valid only
// as long as it is; a null one means the message did not carry that record. Index 0 is the
// destination, 1 the gateway, 2 the netmask.
struct ParsedMsg {
  uint8_t type = 0;
  int flags = 0;
  int addrs = 0;
  int seq = 0;
  int index = 0;
  const uint8_t* sa[8] = {};
};

// Checks the header and locates the address records without copying them. The message's own length
// field sets the limit, so bytes after it in the buffer are ignored.
bool parseMsg(const uint8_t* d, size_t size, ParsedMsg& p) {
  if (size < kRtHeader) return false;
  uint16_t len = 0;
  std::memcpy(&len, d, 2);
  if (len < kRtHeader || len > size || d[2] != 5) return false;
  p.type = d[3];
  p.index = d[4] | (d[5] << 8);
  std::memcpy(&p.flags, d + 8, 4);
  std::memcpy(&p.addrs, d + 12, 4);
  std::memcpy(&p.seq, d + 20, 4);
  size_t off = kRtHeader;
  for (int i = 0; i < 8; ++i) {
    // Records lie in ascending bit order with no gap for an absent one. With addrs 0x5 and a
    // 16-byte destination, sa[0] is at byte 92, sa[2] at byte 108, and sa[1] stays null.
    if (!(p.addrs & (1 << i))) continue;
    // Padding after the previous record can carry off beyond len when the message ends unpadded;
    // this stops a further announced record from being read there.
    if (off + 1 > len) return false;
    const int l = d[off];
    // At least two bytes are demanded even of a record with length 0, so the family byte can be
    // read from each record found.
    if (off + static_cast<size_t>(std::max(l, 2)) > len) return false;
    p.sa[i] = d + off;
    off += static_cast<size_t>(roundup4(l));
  }
  return true;
}

// Reads only the bytes the record's length covers and takes the rest as zero, which undoes the
// shortening done by putMask: a mask of length 7 holding 255, 255, 255 gives 255.255.255.0. An
// absent record gives 0.
uint32_t sinAddr(const uint8_t* sa) {
  uint32_t a = 0;
  if (!sa) return 0;
  const int len = sa[0];
  uint8_t b[4] = {};
  for (int i = 0; i < 4 && 4 + i < len; ++i) b[i] = sa[4 + i];
  std::memcpy(&a, b, 4);
  return a;
}

// Adds or deletes one IPv4 route in the main table. Addresses are in network byte order, and the
// result is 0 or a negative BSD error number.
int netlinkRoute(int type, uint32_t dst, int prefix, uint32_t gateway, bool hasGateway, int oif, bool isStatic) {
  alignas(nlmsghdr) char buf[512] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  h->nlmsg_type = static_cast<uint16_t>(type);
  // With NLM_F_EXCL an add fails if the route is already there, instead of replacing it.
  h->nlmsg_flags = type == RTM_NEWROUTE ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
  auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = static_cast<unsigned char>(prefix);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = isStatic ? RTPROT_STATIC : RTPROT_BOOT;
  // A destination reached without a gateway is directly on the link, which Linux expresses through
  // the narrower scope.
  rt->rtm_scope = hasGateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  // For a delete, these two values tell the kernel not to compare scope and protocol, so the route
  // is found whoever added it.
  if (type == RTM_DELROUTE) {
    rt->rtm_scope = RT_SCOPE_NOWHERE;
    rt->rtm_protocol = 0;
  }
  addAttr(h, sizeof buf, RTA_DST, &dst, 4);
  if (hasGateway) addAttr(h, sizeof buf, RTA_GATEWAY, &gateway, 4);
  // With no interface given the attribute is left out, and the kernel has to find the interface
  // through the gateway.
  if (oif > 0) addAttr(h, sizeof buf, RTA_OIF, &oif, 4);
  Rtnl nl;
  const int r = nl.request(h);
  // The request fails with a negative Linux error number: the sign is removed for the conversion
  // and put back afterwards.
  return r < 0 ? -host::toBsdErrno(-r) : 0;
}

// Adds or deletes a neighbour entry. An added one is permanent, so the kernel neither ages it out
// nor resolves it again.
int netlinkNeigh(int type, int index, uint32_t addr, const uint8_t* mac) {
  alignas(nlmsghdr) char buf[256] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  h->nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  h->nlmsg_type = static_cast<uint16_t>(type);
  // Unlike a route, an existing neighbour entry is overwritten by an add.
  h->nlmsg_flags = type == RTM_NEWNEIGH ? (NLM_F_CREATE | NLM_F_REPLACE) : 0;
  auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
  nd->ndm_family = AF_INET;
  nd->ndm_ifindex = index;
  nd->ndm_state = NUD_PERMANENT;
  addAttr(h, sizeof buf, NDA_DST, &addr, 4);
  if (mac) addAttr(h, sizeof buf, NDA_LLADDR, mac, 6);
  Rtnl nl;
  const int r = nl.request(h);
  return r < 0 ? -host::toBsdErrno(-r) : 0;
}

// Adds or deletes an IPv4 address. Local and peer attribute get the same value, as usual for an
// interface that is not point-to-point; a broadcast of 0 leaves that attribute out.
int netlinkAddr(int type, int index, uint32_t local, int prefix, uint32_t broadcast) {
  alignas(nlmsghdr) char buf[256] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  h->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  h->nlmsg_type = static_cast<uint16_t>(type);
  h->nlmsg_flags = type == RTM_NEWADDR ? (NLM_F_CREATE | NLM_F_REPLACE) : 0;
  auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(prefix);
  ifa->ifa_index = static_cast<unsigned>(index);
  addAttr(h, sizeof buf, IFA_LOCAL, &local, 4);
  addAttr(h, sizeof buf, IFA_ADDRESS, &local, 4);
  if (broadcast) addAttr(h, sizeof buf, IFA_BROADCAST, &broadcast, 4);
  Rtnl nl;
  const int r = nl.request(h);
  return r < 0 ? -host::toBsdErrno(-r) : 0;
}

// The interface that owns a local address (0 when none).
int indexOfLocalAddress(uint32_t addr) {
  std::vector<AddrInfo> addrs;
  readAddrs(addrs);
  for (auto& a : addrs) {
    if (a.local == addr) return a.index;
  }
  return 0;
}

// The reply is queued before the descriptor is written, so whoever that write wakes finds it
// there. The lock covers only the queue and is released before the write.
void queueReply(Entry& e, std::vector<uint8_t> m) {
  {
    std::lock_guard<std::mutex> lock(e.routeMutex);
    e.routeReplies.push_back(std::move(m));
  }
  const uint64_t one = 1;
  (void)!::write(e.fd, &one, sizeof one);
}

// Kernel lookup of a routing get message: the neighbour entry of the address, or the
// longest-prefix route that covers it.
bool routeGet(uint32_t addr, std::vector<uint8_t>& m, int pid, int seq) {
  std::vector<NeighInfo> neighbours;
  readNeighbours(neighbours);
  for (auto& n : neighbours) {
    // Entries that are unresolved, failed or need no resolution have no usable hardware address;
    // for them the search goes on to the routes.
    if (n.addr != addr || !n.hasMac || (n.state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP))) continue;
    // BSD route flags: up (0x1), host (0x4), link-layer entry (0x400) and, for a permanent entry,
    // static (0x800).
    const int flags = 0x1 | 0x4 | 0x400 | ((n.state & NUD_PERMANENT) ? 0x800 : 0);
    // The bits announce destination, gateway and interface name, in the order of the three put
    // calls below. A neighbour covers a single host, so there is no mask record.
    beginMsg(m, 4, n.index, flags, 0x1 | 0x2 | 0x10, pid, seq, 0, 0);
    putSin(m, n.addr);
    putDl(m, n.index, ifTypeOf(n.index), nullptr, n.mac);
    putDl(m, n.index, ifTypeOf(n.index), systemNameOf(n.index).c_str(), nullptr);
    endMsg(m);
    return true;
  }
  std::vector<RouteInfo> routes;
  readRoutes(routes);
  const RouteInfo* best = nullptr;
  for (auto& r : routes) {
    const uint32_t mask = prefixToMask(r.prefix);
    // Both sides are masked, so host bits in the stored destination do not matter. A default route
    // has prefix 0 and matches every address.
    if ((addr & mask) != (r.dst & mask)) continue;
    if (!best || r.prefix > best->prefix) best = &r;
  }
  if (!best) return false;
  int flags = 0x1 | (best->hasGateway ? 0x2 : 0) | (best->prefix == 32 ? 0x4 : 0);
  if (best->protocol == RTPROT_STATIC || best->protocol == RTPROT_BOOT) flags |= 0x800;
  // A host route carries no mask record. This test and the one before putMask must agree, or the
  // records no longer fit the announced bits.
  const int addrsBits = 0x1 | 0x2 | (best->prefix == 32 ? 0 : 0x4) | 0x10;
  beginMsg(m, 4, best->oif, flags, addrsBits, pid, seq, 0, best->mtu);
  putSin(m, best->dst);
  if (best->hasGateway) {
    putSin(m, best->gateway);
  } else {
    // Without a gateway, the record in its place names only the interface by its index.
    putDl(m, best->oif, ifTypeOf(best->oif), nullptr, nullptr);
  }
  if (best->prefix != 32) putMask(m, prefixToMask(best->prefix));
  putDl(m, best->oif, ifTypeOf(best->oif), systemNameOf(best->oif).c_str(), nullptr);
  endMsg(m);
  return true;
}

}  // namespace

// Handles one message written to the routing socket. A get is answered with a newly built message;
// an add or delete is carried out and answered with a copy of the request that holds the outcome.
// Success returns the message's own length, which may be less than size.
long routeSocketSend(Entry& e, const void* data, size_t size) {
  ParsedMsg p;
  const auto* d = static_cast<const uint8_t*>(data);
  if (!data || !parseMsg(d, size, p)) return -22;
  const int pid = static_cast<int>(::getpid());
  uint16_t msgLen = 0;
  std::memcpy(&msgLen, d, 2);
  // The copy keeps the caller's sequence number, by which it can match the reply. parseMsg has
  // ensured at least 92 bytes, so the fixed offsets written here and below exist.
  std::vector<uint8_t> reply(d, d + msgLen);
  std::memcpy(&reply[16], &pid, 4);
  const uint8_t* dst = p.sa[0];
  const uint8_t* gw = p.sa[1];
  const uint8_t* mask = p.sa[2];
  if (!dst || dst[1] != kAfInet) return -22;
  const uint32_t dstAddr = sinAddr(dst);

  if (p.type == 4) {  // get
    std::vector<uint8_t> m;
    // Neither a neighbour nor a route covers the address: the send itself fails with BSD's ESRCH
    // and nothing is queued.
    if (!routeGet(dstAddr, m, pid, p.seq)) return -3;
    queueReply(e, std::move(m));
    return msgLen;
  }
  if (p.type != 1 && p.type != 2) return -45;
  // Asked before anything is changed. A refusal here is returned at once, without a queued reply,
  // unlike a refusal by the kernel.
  if (const int g = configurationAllowed(p.type == 1 ? "route or neighbour add" : "route or neighbour delete"); g < 0) {
    return g;
  }
  int err = 0;
  const bool linkGateway = gw && gw[1] == kAfLink;
  // The link-layer flag together with a link-layer gateway marks a neighbour entry; every other
  // add or delete is treated as a route.
  if ((p.flags & 0x400) && linkGateway) {
    const int index = gw[2] | (gw[3] << 8);
    const uint8_t* mac = (gw[6] == 6) ? gw + 8 + gw[5] : nullptr;
    err = netlinkNeigh(p.type == 1 ? RTM_NEWNEIGH : RTM_DELNEIGH, index, dstAddr, mac);
  } else {
    int prefix = 32;
    // A missing mask or the host flag means a single address, so prefix 32 stays.
    if (mask && !(p.flags & 0x4)) prefix = maskToPrefix(sinAddr(mask));
    uint32_t gateway = 0;
    bool hasGateway = false;
    int oif = 0;
    if (gw && gw[1] == kAfInet) {
      // An IPv4 gateway is a next hop only when the gateway flag (0x2) is set.
      if (p.flags & 0x2) {
        gateway = sinAddr(gw);
        hasGateway = true;
      } else {
        oif = indexOfLocalAddress(sinAddr(gw));  // interface route named by a local address
      }
    } else if (linkGateway) {
      oif = gw[2] | (gw[3] << 8);
    }
    err = netlinkRoute(p.type == 1 ? RTM_NEWROUTE : RTM_DELROUTE, dstAddr & prefixToMask(prefix), prefix, gateway,
                       hasGateway, oif, (p.flags & 0x800) != 0);
  }
  // The kernel's refusal travels in the reply; the message itself was taken.
  const int bsdErr = -err;
  std::memcpy(&reply[24], &bsdErr, 4);
  queueReply(e, std::move(reply));
  return msgLen;
}

// Builds the whole table as messages laid end to end, routes first and then neighbours; a reader
// steps from one to the next by the length at the start of each. Process and sequence numbers are
// 0, since no message asked for them.
std::vector<uint8_t> routeDump() {
  std::vector<uint8_t> all;
  std::vector<RouteInfo> routes;
  readRoutes(routes);
  std::vector<LinkInfo> links;
  readLinks(links);
  // The returned pointer leads into links, which must not change while the dump is being built.
  auto linkOf = [&](int index) -> const LinkInfo* {
    for (auto& l : links) {
      if (l.index == index) return &l;
    }
    return nullptr;
  };
  auto typeOf = [&](int index) -> uint8_t {
    const LinkInfo* l = linkOf(index);
    return l && l->type == ARPHRD_LOOPBACK ? 24 : 6;
  };
  std::vector<uint8_t> m;
  for (auto& r : routes) {
    int flags = 0x1 | (r.hasGateway ? 0x2 : 0) | (r.prefix == 32 ? 0x4 : 0);
    if (r.protocol == RTPROT_STATIC || r.protocol == RTPROT_BOOT) flags |= 0x800;
    const LinkInfo* l = linkOf(r.oif);
    // A route without an MTU of its own reports that of its interface, or 0 if the interface is
    // not in the snapshot.
    const int mtu = r.mtu ? r.mtu : (l ? l->mtu : 0);
    const int bits = 0x1 | 0x2 | (r.prefix == 32 ? 0 : 0x4) | 0x10;
    beginMsg(m, 4, r.oif, flags, bits, 0, 0, 0, mtu);
    putSin(m, r.dst);
    if (r.hasGateway) {
      putSin(m, r.gateway);
    } else {
      putDl(m, r.oif, typeOf(r.oif), nullptr, nullptr);
    }
    if (r.prefix != 32) putMask(m, prefixToMask(r.prefix));
    putDl(m, r.oif, typeOf(r.oif), systemNameOf(r.oif).c_str(), nullptr);
    endMsg(m);
    all.insert(all.end(), m.begin(), m.end());
  }
  std::vector<NeighInfo> neighbours;
  readNeighbours(neighbours);
  for (auto& n : neighbours) {
    // The same filter as in routeGet, so both show the same neighbours.
    if (!n.hasMac || (n.state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP))) continue;
    const int flags = 0x1 | 0x4 | 0x400 | ((n.state & NUD_PERMANENT) ? 0x800 : 0);
    const LinkInfo* l = linkOf(n.index);
    beginMsg(m, 4, n.index, flags, 0x1 | 0x2 | 0x10, 0, 0, 0, l ? l->mtu : 0);
    putSin(m, n.addr);
    putDl(m, n.index, typeOf(n.index), nullptr, n.mac);
    putDl(m, n.index, typeOf(n.index), systemNameOf(n.index).c_str(), nullptr);
    endMsg(m);
    all.insert(all.end(), m.begin(), m.end());
  }
  return all;
}

// Defined in net_control.cpp; a change to its signature has to be made in both places.
int linkControl(void* arg);

// Each request's record starts with a 16-byte interface name, and its value or address records
// follow from byte 16. Requests that change something ask configurationAllowed before they do.
int interfaceIoctl(Entry* entry, unsigned long request, void* arg) {
  (void)entry;
  if (!arg) return -22;
  // Runs before the name is read, so a request claimed here never reaches the switch.
  if (int answered = 0; pppoeRequest(request, arg, &answered)) return answered;
  auto* rec = static_cast<uint8_t*>(arg);
  char sname[16] = {};
  std::memcpy(sname, rec, 15);
  ifreq ifr{};
  toLinuxIfName(sname, ifr.ifr_name);
  switch (request) {
    case ioc::kGetIfFlags: {  // get interface flags
      if (const int r = linuxIfIoctl(SIOCGIFFLAGS, ifr); r < 0) return r;
      const uint32_t flags = toBsdIfFlags(static_cast<unsigned short>(ifr.ifr_flags));
      std::memcpy(rec + 16, &flags, 4);
      return 0;
    }
    case ioc::kSetIfFlags: {  // set interface flags (only the up bit is the caller's to change)
      if (const int g = configurationAllowed("interface flags"); g < 0) return g;
      uint32_t flags = 0;
      std::memcpy(&flags, rec + 16, 4);
      // SIOCSIFFLAGS sets the whole flag word, so the current one is read first and only the up
      // bit altered.
      if (const int r = linuxIfIoctl(SIOCGIFFLAGS, ifr); r < 0) return r;
      if (flags & 0x1) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
      }
      return linuxIfIoctl(SIOCSIFFLAGS, ifr);
    }
    case ioc::kSetIfMtu: {  // set MTU
      if (const int g = configurationAllowed("interface MTU"); g < 0) return g;
      int mtu = 0;
      std::memcpy(&mtu, rec + 16, 4);
      ifr.ifr_mtu = mtu;
      return linuxIfIoctl(SIOCSIFMTU, ifr);
    }
    case ioc::kAddIfAddr: {  // add an address (alias record)
      if (const int g = configurationAllowed("interface address add"); g < 0) return g;
      const int index = static_cast<int>(::if_nametoindex(ifr.ifr_name));
      if (index <= 0) return -6;
      // Each of the three records holds its IPv4 address at its byte 4; an item left out
      // is all zero.
      uint32_t addr = 0;
      uint32_t bcast = 0;
      uint32_t mask = 0;
      std::memcpy(&addr, rec + 16 + 4, 4);
      std::memcpy(&bcast, rec + 32 + 4, 4);
      std::memcpy(&mask, rec + 48 + 4, 4);
      // The placeholder 0.0.0.0 that lets the console send and receive broadcasts before
      // it has an address: Linux needs none (DHCP runs on a packet socket).
      if (addr == 0) return 0;
      int prefix;
      if (mask) {
        prefix = maskToPrefix(mask);
      } else {
        // The address is in network byte order, so its first byte in memory is the first octet:
        // 10.x.x.x gets prefix 8, 172.16.x.x gets 16, 192.168.x.x gets 24.
        const uint8_t first = reinterpret_cast<const uint8_t*>(&addr)[0];
        prefix = first < 128 ? 8 : first < 192 ? 16 : 24;  // classful default
      }
      return netlinkAddr(RTM_NEWADDR, index, addr, prefix, bcast);
    }
    case ioc::kDelIfAddr: {  // delete the first address
      if (const int g = configurationAllowed("interface address delete"); g < 0) return g;
      const int index = static_cast<int>(::if_nametoindex(ifr.ifr_name));
      if (index <= 0) return -6;
      std::vector<AddrInfo> addrs;
      if (const int r = readAddrs(addrs); r < 0) return r;
      // The record names no address: the first one readAddrs lists for the interface goes, with
      // the prefix it was listed with. An interface without one gives -49, BSD's EADDRNOTAVAIL.
      for (auto& a : addrs) {
        if (a.index != index) continue;
        return netlinkAddr(RTM_DELADDR, index, a.local, a.prefix, 0);
      }
      return -49;
    }
    // Both requests share a handler, because the command inside the record decides what is done.
    case ioc::kLinkControlGet:
    case ioc::kLinkControlSet:
      return linkControl(arg);
    default:
      return -25;  // not a request of this descriptor
  }
}

// A null buffer asks only for the size. The table is read anew on each call, so it can have grown
// since that question, and a buffer of the earlier size may then be too small.
int sysctlRouteDump(void* oldBuf, size_t* oldLength) {
  if (!oldLength) return -22;
  const std::vector<uint8_t> dump = routeDump();
  if (!oldBuf) {
    *oldLength = dump.size();
    return 0;
  }
  if (*oldLength < dump.size()) {
    // Fills the buffer as far as it goes, which can cut the last message short, and leaves the
    // length as given.
    std::memcpy(oldBuf, dump.data(), *oldLength);
    return -12;
  }
  std::memcpy(oldBuf, dump.data(), dump.size());
  *oldLength = dump.size();
  return 0;
}

// Fills a 160-byte record. Fields that cannot be obtained stay zero from the memset, as failures
// of the queries below are not reported.
void fillSockInfo(Entry& e, uint8_t* r) {
  std::memset(r, 0, 160);
  std::memcpy(r, e.name, 31);
  const int32_t id = e.fd;
  std::memcpy(r + 36, &id, 4);
  int8_t kind = 0;
  if (e.kind == Kind::Kqueue) {
    kind = 11;
  } else if (e.kind == Kind::Socket) {
    kind = e.type == kSockStream ? 1 : e.type == kSockDgram ? 2 : e.type == kSockRaw ? 3 : e.type == kSockArp ? 7 : 0;
  }
  r[40] = static_cast<uint8_t>(kind);
  r[41] = 0xFF;  // no policy
  r[42] = 0;
  r[72] = 1;  // our own process
  if (e.nonBlocking) r[74] |= 0x20;
  // The rest applies to IPv4 sockets only; other descriptors keep the general fields above.
  if (e.kind != Kind::Socket || e.family != kAfInet) return;
  int inq = 0;
  int outq = 0;
  ::ioctl(e.fd, SIOCINQ, &inq);
  ::ioctl(e.fd, SIOCOUTQ, &outq);
  std::memcpy(r + 44, &inq, 4);
  std::memcpy(r + 48, &outq, 4);
  sockaddr_in a{};
  socklen_t al = sizeof a;
  if (::getsockname(e.fd, reinterpret_cast<sockaddr*>(&a), &al) == 0) {
    std::memcpy(r + 52, &a.sin_addr, 4);
    // Ports are stored in host byte order, while the addresses stay in network order.
    const uint16_t port = ntohs(a.sin_port);
    std::memcpy(r + 60, &port, 2);
  }
  // getsockname has written to both, so they are reset; for an unconnected socket getpeername
  // fails and the peer fields stay zero.
  al = sizeof a;
  a = {};
  if (::getpeername(e.fd, reinterpret_cast<sockaddr*>(&a), &al) == 0) {
    std::memcpy(r + 56, &a.sin_addr, 4);
    const uint16_t port = ntohs(a.sin_port);
    std::memcpy(r + 62, &port, 2);
  }
  int32_t state = 2;  // opened
  if (e.type == kSockStream) {
    tcp_info ti{};
    socklen_t tl = sizeof ti;
    if (::getsockopt(e.fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0) {
      // Indexed by Linux's TCP state: established (1) becomes 6, listen (10) becomes 3, closed (7)
      // becomes 1. The bound of 12 is the table's size and has to change with it.
      static const int kMap[] = {0, 6, 4, 5, 7, 8, 12, 1, 9, 11, 3, 10};
      state = ti.tcpi_state < 12 ? kMap[ti.tcpi_state] : 0;
    }
  }
  std::memcpy(r + 68, &state, 4);
  if (inq > 0) r[74] |= 0x1;
  int rcv = 0;
  int snd = 0;
  socklen_t ol = sizeof rcv;
  ::getsockopt(e.fd, SOL_SOCKET, SO_RCVBUF, &rcv, &ol);
  ol = sizeof snd;
  ::getsockopt(e.fd, SOL_SOCKET, SO_SNDBUF, &snd, &ol);
  std::memcpy(r + 100, &rcv, 4);
  std::memcpy(r + 104, &snd, 4);
}

}  // namespace host::net::detail

namespace host::net {

using namespace detail;

namespace {

// Guards the map behind upSince; hold it for as long as the returned reference or an iterator is
// in use.
std::mutex gUpMutex;
// Interface index to the time it was first seen up. The map is never destroyed, so it can still be
// used while the process exits.
std::map<int, uint64_t>& upSince() {
  static auto* m = new std::map<int, uint64_t>();
  return *m;
}

void putU32(uint8_t* r, size_t off, uint32_t v) { std::memcpy(r + off, &v, 4); }

}  // namespace

// With null records, returns the number of interfaces whatever count says; otherwise writes up to
// count records of 480 bytes and returns how many were written.
int getIfList(void* records, int count) {
  std::vector<LinkInfo> links;
  if (const int r = readLinks(links); r < 0) return r;
  if (!records) return static_cast<int>(links.size());
  if (count < 0) return -22;
  std::vector<AddrInfo> addrs;
  readAddrs(addrs);
  const uint64_t now = host::clock::monotonicUs();
  int n = 0;
  for (auto& l : links) {
    if (n >= count) break;
    auto* r = static_cast<uint8_t*>(records) + static_cast<size_t>(n) * 480;
    std::memset(r, 0, 480);
    char sname[16];
    toSystemIfName(l.name.c_str(), sname);
    std::memcpy(r, sname, 15);
    putU32(r, 32, static_cast<uint32_t>(l.index));
    int entry = 0;
    for (auto& a : addrs) {
      // There is room for two 16-byte entries, at bytes 40 and 56; a third would run over the
      // flags at byte 72.
      if (a.index != l.index || entry >= 2) continue;
      const size_t off = 40 + static_cast<size_t>(entry) * 16;
      std::memcpy(r + off, &a.local, 4);
      std::memcpy(r + off + 4, &a.peer, 4);
      std::memcpy(r + off + 8, &a.broadcast, 4);
      const uint32_t mask = prefixToMask(a.prefix);
      std::memcpy(r + off + 12, &mask, 4);
      ++entry;
    }
    putU32(r, 72, toBsdIfFlags(l.flags));
    uint32_t type = 0;
    // The Linux name decides, not the converted one, and only its beginning counts. Names that
    // match none of these stay type 0.
    if (l.name.rfind("eth", 0) == 0 || l.name.rfind("gbe", 0) == 0) type = 1;
    if (l.name.rfind("wlan", 0) == 0) type = 2;
    if (l.name.rfind("bt", 0) == 0) type = 3;
    if (l.name.rfind("phone", 0) == 0) type = 4;
    putU32(r, 76, type);
    if (l.hasMac) std::memcpy(r + 80, l.mac, 6);
    putU32(r, 88, static_cast<uint32_t>(l.mtu));
    putU32(r, 92, static_cast<uint32_t>(l.maxMtu ? l.maxMtu : l.mtu));
    // The counters have to end before the link status at byte 352.
    std::memcpy(r + 96, l.stats, sizeof l.stats);
    // Link status: valid link, full duplex; the speed of a virtual link is not one of the
    // console's Ethernet modes.
    putU32(r, 352, l.carrier ? 0x3u : 0u);
    uint32_t upSeconds = 0;
    {
      std::lock_guard<std::mutex> lock(gUpMutex);
      auto& since = upSince();
      // Uptime counts from the first call that saw the interface up, not from when it came up:
      // first seen at 5,000,000 us and asked at 12,500,000 us, it gives 7. A call that sees it
      // down forgets the start.
      if (l.flags & IFF_UP) {
        auto it = since.find(l.index);
        if (it == since.end()) it = since.emplace(l.index, now).first;
        upSeconds = static_cast<uint32_t>((now - it->second) / 1'000'000);
      } else {
        since.erase(l.index);
      }
    }
    putU32(r, 360, upSeconds);
    ++n;
  }
  return n;
}

int sysctl(const int* name, unsigned nameLength, void* oldBuf, size_t* oldLength, const void* newBuf,
           size_t newLength) {
  (void)newLength;
  if (!name) return -22;
  static const int kRouteDump[] = {4, 17, 0, 2, 5, 0};
  // The length is tested first, so memcmp does not read beyond a shorter name. The route dump is
  // the one name answered; others give -2, BSD's ENOENT.
  if (nameLength == 6 && std::memcmp(name, kRouteDump, sizeof kRouteDump) == 0) {
    // The table can only be read this way; an attempt to set it is refused with BSD's EPERM.
    if (newBuf) return -1;
    return sysctlRouteDump(oldBuf, oldLength);
  }
  return -2;
}

}  // namespace host::net
