// rtnetlink requests and table reads (links, IPv4 addresses, routes, neighbours).
#include <net/if_arp.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/errno_map.h"
#include "net_internal.h"

namespace host::net::detail {

// Opens and binds a route netlink socket. The bind address leaves the port id at 0, so the kernel
// picks a free one. A failure can't be returned from here: it leaves fd_ negative, and request and
// dump then answer -EIO.
Rtnl::Rtnl() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // With this limit, recv in request and dump fails with EAGAIN after five seconds without an
  // answer instead of blocking for good.
  timeval tv{5, 0};
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Rtnl::~Rtnl() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends one prepared message and waits for its acknowledgement; the result is 0 or a negative
// Linux errno. The caller must have set the type and nlmsg_len. The header is changed in place:
// flags are added and the sequence number is overwritten.
int Rtnl::request(nlmsghdr* msg) {
  if (fd_ < 0) return -EIO;
  msg->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  msg->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, msg, msg->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return -errno;
  // The bytes are read through nlmsghdr pointers, so the buffer needs that type's alignment.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); netlinkMessageFits(h, len); h = NLMSG_NEXT(h, len)) {
      // Skips answers that belong to an earlier exchange on the same socket, such as one that
      // arrived after its request had timed out.
      if (h->nlmsg_seq != seq_) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EIO;
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // NLM_F_ACK makes the kernel answer success with an NLMSG_ERROR message too, whose error
        // is then 0.
        return err->error;  // 0 or -errno
      }
    }
  }
}

// Asks for a whole table and hands each matching message to fn until NLMSG_DONE. The pointer fn
// gets lies in the receive buffer, which the next recv overwrites, so fn must copy what it keeps.
// An error may come after fn has already run for some entries.
int Rtnl::dump(int type, int family, const std::function<void(const nlmsghdr*)>& fn) {
  if (fd_ < 0) return -EIO;
  struct {
    nlmsghdr h;
    rtgenmsg g;
    char pad[16];
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.h.nlmsg_type = static_cast<uint16_t>(type);
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = ++seq_;
  req.g.rtgen_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return -errno;
  // recv cuts off the part of a datagram that doesn't fit, so the buffer is far larger than the
  // one used for a single acknowledgement.
  std::vector<char> buf(32768);
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); netlinkMessageFits(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq_) continue;
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return err->error;
      }
      fn(h);
    }
  }
}

// Appends an attribute at the aligned end of the message and moves nlmsg_len past it. The capacity
// counts the whole buffer, header included; if the attribute doesn't fit, the message stays
// unchanged. With nlmsg_len 28 and 4 data bytes, attrLen is 8 and the new length 36.
bool addAttr(nlmsghdr* msg, size_t capacity, int type, const void* data, size_t len) {
  const size_t attrLen = RTA_LENGTH(len);
  if (NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(attrLen) > capacity) return false;
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(msg) + NLMSG_ALIGN(msg->nlmsg_len));
  rta->rta_type = static_cast<unsigned short>(type);
  rta->rta_len = static_cast<unsigned short>(attrLen);
  if (len) std::memcpy(RTA_DATA(rta), data, len);
  msg->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(msg->nlmsg_len) + RTA_ALIGN(attrLen));
  return true;
}

// Gives the mask in network byte order. Prefix 24 yields 1 << 8 = 256, minus 1 is 255, inverted
// 0xFFFFFF00. The ends are handled first because a shift by 32 is undefined.
uint32_t prefixToMask(int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return htonl(~((1u << (32 - prefix)) - 1));
}

int maskToPrefix(uint32_t maskNetworkOrder) {
  uint32_t m = ntohl(maskNetworkOrder);
  int p = 0;
  while (m & (1u << 31)) {
    ++p;
    m <<= 1;
  }
  return p;
}

// Appends to out without clearing it, as the other table readers here do; after a failed dump it
// may hold the entries read so far.
int readLinks(std::vector<LinkInfo>& out) {
  Rtnl nl;
  if (!nl.ok()) return -5;
  const int r = nl.dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    LinkInfo li;
    li.index = ifi->ifi_index;
    li.flags = ifi->ifi_flags;
    li.type = ifi->ifi_type;
    li.carrier = (ifi->ifi_flags & kIffLowerUp) != 0;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case IFLA_IFNAME:
          li.name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
          break;
        case IFLA_MTU:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&li.mtu, RTA_DATA(a), 4);
          break;
        case IFLA_MAX_MTU:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&li.maxMtu, RTA_DATA(a), 4);
          break;
        case IFLA_ADDRESS:
          // Hardware addresses of another length are left out and hasMac isn't set, so callers
          // must test it before using mac.
          if (RTA_PAYLOAD(a) == 6) {
            std::memcpy(li.mac, RTA_DATA(a), 6);
            li.hasMac = true;
          }
          break;
        case IFLA_STATS64:
          // A longer structure from a newer kernel is accepted and its tail ignored. The copy is
          // needed because attributes are only 4-byte aligned, while the counters are 64-bit.
          if (RTA_PAYLOAD(a) >= sizeof(rtnl_link_stats64)) {
            rtnl_link_stats64 s;
            std::memcpy(&s, RTA_DATA(a), sizeof s);
            li.stats[0] = s.tx_bytes;
            li.stats[1] = s.tx_packets;
            li.stats[6] = s.tx_dropped;
            li.stats[7] = s.tx_errors;
            li.stats[8] = s.rx_bytes;
            li.stats[9] = s.rx_packets;
            li.stats[13] = s.multicast;
            li.stats[14] = s.rx_dropped;
            li.stats[15] = s.rx_errors;
          }
          break;
        default:
          break;
      }
    }
    out.push_back(li);
  });
  // dump returns a negative Linux errno; the sign is removed for the conversion and put back after
  // it.
  return r < 0 ? -host::toBsdErrno(-r) : 0;
}

int readAddrs(std::vector<AddrInfo>& out) {
  Rtnl nl;
  if (!nl.ok()) return -5;
  const int r = nl.dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET) return;
    AddrInfo ai;
    ai.index = static_cast<int>(ifa->ifa_index);
    ai.prefix = ifa->ifa_prefixlen;
    uint32_t address = 0;
    bool hasAddress = false;
    bool hasLocal = false;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // One length check covers the copies below, which take 4 bytes each.
      if (RTA_PAYLOAD(a) < 4) continue;
      switch (a->rta_type) {
        case IFA_LOCAL:
          std::memcpy(&ai.local, RTA_DATA(a), 4);
          hasLocal = true;
          break;
        case IFA_ADDRESS:
          std::memcpy(&address, RTA_DATA(a), 4);
          hasAddress = true;
          break;
        case IFA_BROADCAST:
          std::memcpy(&ai.broadcast, RTA_DATA(a), 4);
          break;
        default:
          break;
      }
    }
    if (!hasLocal && hasAddress) ai.local = address;
    if (hasLocal && hasAddress && address != ai.local) {
      ai.peer = address;
      ai.pointToPoint = true;
    }
    out.push_back(ai);
  });
  return r < 0 ? -host::toBsdErrno(-r) : 0;
}

// Collects the unicast IPv4 routes of the main table. A default route has prefix 0 and carries no
// RTA_DST.
int readRoutes(std::vector<RouteInfo>& out) {
  Rtnl nl;
  if (!nl.ok()) return -5;
  const int r = nl.dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET || rt->rtm_type != RTN_UNICAST) return;
    RouteInfo ri;
    ri.prefix = rt->rtm_dst_len;
    ri.protocol = rt->rtm_protocol;
    ri.scope = rt->rtm_scope;
    // The header field has only 8 bits; RTA_TABLE carries the full table number and replaces it,
    // so the table can be tested only after the loop.
    uint32_t table = rt->rtm_table;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case RTA_DST:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&ri.dst, RTA_DATA(a), 4);
          break;
        case RTA_GATEWAY:
          if (RTA_PAYLOAD(a) >= 4) {
            std::memcpy(&ri.gateway, RTA_DATA(a), 4);
            ri.hasGateway = true;
          }
          break;
        case RTA_OIF:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&ri.oif, RTA_DATA(a), 4);
          break;
        case RTA_TABLE:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
          break;
        // The metrics are a nested list of attributes with a length count of their own; just the
        // MTU is taken.
        case RTA_METRICS: {
          int mlen = static_cast<int>(RTA_PAYLOAD(a));
          for (auto* m = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(m, mlen); m = RTA_NEXT(m, mlen)) {
            if (m->rta_type == RTAX_MTU && RTA_PAYLOAD(m) >= 4) std::memcpy(&ri.mtu, RTA_DATA(m), 4);
          }
          break;
        }
        default:
          break;
      }
    }
    if (table != RT_TABLE_MAIN) return;
    out.push_back(ri);
  });
  return r < 0 ? -host::toBsdErrno(-r) : 0;
}

// Entries in every state the dump delivers are passed on, with the state kept for the caller to
// judge.
int readNeighbours(std::vector<NeighInfo>& out) {
  Rtnl nl;
  if (!nl.ok()) return -5;
  const int r = nl.dump(RTM_GETNEIGH, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWNEIGH) return;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
    if (nd->ndm_family != AF_INET) return;
    NeighInfo ni;
    ni.index = nd->ndm_ifindex;
    ni.state = nd->ndm_state;
    int len = static_cast<int>(NLMSG_PAYLOAD(h, sizeof(ndmsg)));
    // The attributes start after the aligned ndmsg header. The const_cast only suits the pointer
    // types; nothing is written through it.
    for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(const_cast<ndmsg*>(nd)) + NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) >= 4) std::memcpy(&ni.addr, RTA_DATA(a), 4);
      // An entry whose hardware address isn't resolved yet is still listed, with hasMac unset.
      if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
        std::memcpy(ni.mac, RTA_DATA(a), 6);
        ni.hasMac = true;
      }
    }
    out.push_back(ni);
  });
  return r < 0 ? -host::toBsdErrno(-r) : 0;
}

}  // namespace host::net::detail
