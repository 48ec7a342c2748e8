// DHCP and ARP traffic of the console kernel on Linux.
//
// Linux drops a unicast DHCP reply to an interface that has no IPv4 address yet, so a
// datagram socket bound to the DHCP client port becomes a packet socket (IPv4 frames,
// filtered to UDP port 68) as real clients do: broadcasts go out as frames from 0.0.0.0,
// unicasts (renewals and releases, made while the interface has its address) through a
// companion UDP socket that also holds the port. The ARP socket is a packet socket for
// ARP frames whose send request builds an ARP request. Receives report the arrival
// interface as the console's IP-level control record 20 (a link-level address whose
// interface index is its 16-bit field at byte 2).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/net_guard.h"
#include "net_internal.h"

namespace host::net::detail {
namespace {

constexpr uint16_t kClientPort = 68;
constexpr int kIpRecvIf = 20;
constexpr int kIpMulticastIf = 9;
constexpr size_t kRecordSize = 32;  // control header (12) and a 20-byte link-level address
constexpr size_t kFrameRoom = 2048 + 60 + 8;
constexpr size_t kMaxPayload = 1500 - 20 - 8;

uint16_t checksum(const uint8_t* data, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

int attachFilter(int fd, sock_filter* code, unsigned short count) {
  sock_fprog prog{count, code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) return negErrno();
  return 0;
}

// IPv4 frames carrying whole UDP datagrams to the client port, not sent by this host.
int attachDhcpFilter(int fd) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 7, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 5),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, 3, 0),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kClientPort, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
  };
  return attachFilter(fd, code, sizeof code / sizeof code[0]);
}

int attachDropAll(int fd) {
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  return attachFilter(fd, code, 1);
}

// Writes the arrival-interface record into the caller's control buffer.
void putArrival(BsdMsghdr* msg, int ifIndex) {
  if (!msg->control || msg->controllen < kRecordSize || ifIndex <= 0) {
    msg->controllen = 0;
    return;
  }
  auto* r = static_cast<uint8_t*>(msg->control);
  std::memset(r, 0, kRecordSize);
  const uint32_t len = kRecordSize;
  const int32_t level = 0;
  const int32_t type = kIpRecvIf;
  std::memcpy(r, &len, 4);
  std::memcpy(r + 4, &level, 4);
  std::memcpy(r + 8, &type, 4);
  uint8_t* dl = r + 12;
  dl[0] = 20;
  dl[1] = kAfLink;
  const uint16_t index = static_cast<uint16_t>(ifIndex);
  std::memcpy(dl + 2, &index, 2);
  dl[4] = 6;  // Ethernet
  msg->controllen = kRecordSize;
}

void putInetName(BsdMsghdr* msg, uint32_t addrNet, uint16_t portNet) {
  if (!msg->name) return;
  uint8_t rec[16] = {16, kAfInet};
  std::memcpy(rec + 2, &portNet, 2);
  std::memcpy(rec + 4, &addrNet, 4);
  std::memcpy(msg->name, rec, std::min<uint32_t>(msg->namelen, 16));
  msg->namelen = 16;
}

// Copies a payload into the caller's buffers; the bytes copied.
long scatter(BsdMsghdr* msg, const uint8_t* data, size_t size) {
  auto* iov = static_cast<iovec*>(msg->iov);
  size_t done = 0;
  for (int i = 0; i < msg->iovlen && done < size; ++i) {
    const size_t n = std::min(iov[i].iov_len, size - done);
    std::memcpy(iov[i].iov_base, data + done, n);
    done += n;
  }
  msg->flags = done < size ? 0x10 : 0;  // truncated
  return static_cast<long>(done);
}

// The UDP payload of an IPv4 frame to the client port; false when the frame is not one.
bool udpPayload(const uint8_t* f, size_t n, size_t* offset, size_t* size) {
  if (n < 20 || (f[0] >> 4) != 4) return false;
  const size_t ihl = static_cast<size_t>(f[0] & 0xF) * 4;
  if (ihl < 20 || ihl + 8 > n) return false;
  size_t total = get16(f + 2);
  if (total < ihl + 8) return false;
  total = std::min(total, n);  // frames may carry link padding after the datagram
  if (f[9] != IPPROTO_UDP || (get16(f + 6) & 0x3FFF) != 0) return false;
  const uint8_t* u = f + ihl;
  if (get16(u + 2) != kClientPort) return false;
  const size_t ulen = get16(u + 4);
  if (ulen < 8 || ulen > total - ihl) return false;
  *offset = ihl + 8;
  *size = ulen - 8;
  return true;
}

int socketIoctl(unsigned long request, ifreq& ifr) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return negErrno();
  const int r = ::ioctl(s, request, &ifr);
  const int err = r < 0 ? negErrno() : 0;
  ::close(s);
  return err;
}

long sendFrame(Entry& e, int ifIndex, uint16_t protocol, const uint8_t* frame, size_t size) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(protocol);
  to.sll_ifindex = ifIndex;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  const ssize_t n = ::sendto(e.fd, frame, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                             sizeof to);
  return n < 0 ? negErrno() : n;
}

}  // namespace

int dhcpPortBind(Entry& e, const sockaddr_in& addr) {
  if (e.kind != Kind::Socket || e.family != kAfInet || e.type != kSockDgram || e.packetDhcp) return 1;
  if (ntohs(addr.sin_port) != kClientPort) return 1;
  if (::bind(e.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return negErrno();
  const int pkt = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (pkt < 0) return negErrno();
  int r = attachDhcpFilter(pkt);
  const int companion = r < 0 ? -1 : ::fcntl(e.fd, F_DUPFD_CLOEXEC, 0);
  if (r == 0 && companion < 0) r = negErrno();
  if (r == 0) r = attachDropAll(companion);
  if (r == 0 && ::dup3(pkt, e.fd, O_CLOEXEC) < 0) r = negErrno();
  ::close(pkt);
  if (r < 0) {
    if (companion >= 0) ::close(companion);
    return r;
  }
  e.companionFd = companion;
  e.packetDhcp = true;
  return 0;
}

long packetDhcpSend(Entry& e, const void* data, size_t size, const sockaddr_in* to) {
  if (!to) return -39;
  if (to->sin_addr.s_addr != htonl(INADDR_BROADCAST)) {
    const ssize_t n = ::sendto(e.companionFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(to), sizeof *to);
    return n < 0 ? negErrno() : n;
  }
  if (const int g = configurationAllowed("DHCP broadcast frame"); g < 0) return g;
  if (e.outIfIndex <= 0) return -22;
  if (size > kMaxPayload) return -40;
  uint8_t frame[1500] = {};
  const size_t total = 28 + size;
  uint8_t* ip = frame;
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint16_t>(total));
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  std::memset(ip + 16, 0xFF, 4);  // from 0.0.0.0 to 255.255.255.255
  put16(ip + 10, checksum(ip, 20));
  uint8_t* udp = frame + 20;
  put16(udp, kClientPort);
  std::memcpy(udp + 2, &to->sin_port, 2);
  put16(udp + 4, static_cast<uint16_t>(8 + size));
  std::memcpy(udp + 8, data, size);
  // Pseudo header: addresses, protocol, UDP length.
  uint32_t sum = 0xFFFF + 0xFFFF + IPPROTO_UDP + static_cast<uint32_t>(8 + size);
  uint16_t c = checksum(udp, 8 + size, sum);
  if (c == 0) c = 0xFFFF;
  put16(udp + 6, c);
  const long n = sendFrame(e, e.outIfIndex, ETH_P_IP, frame, total);
  return n < 0 ? n : static_cast<long>(size);
}

bool reportsArrival(const Entry& e) {
  return e.kind == Kind::Socket && (e.packetDhcp || e.type == kSockArp || (e.recvIf && e.type == kSockDgram));
}

long recvWithArrival(Entry& e, BsdMsghdr* msg, int bsdFlags) {
  if (e.packetDhcp || e.type == kSockArp) {
    uint8_t frame[kFrameRoom];
    sockaddr_ll from{};
    iovec iov{frame, sizeof frame};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    const long n = receive(e, &m, bsdFlags);
    if (n < 0) return n;
    if (from.sll_pkttype == PACKET_OUTGOING) return -35;  // our own frame
    const size_t got = std::min(static_cast<size_t>(n), sizeof frame);
    if (e.type == kSockArp) {
      if (msg->name) msg->namelen = 0;
      putArrival(msg, from.sll_ifindex);
      return scatter(msg, frame, got);
    }
    size_t offset = 0;
    size_t size = 0;
    if (!udpPayload(frame, got, &offset, &size)) return -35;
    uint32_t src = 0;
    std::memcpy(&src, frame + 12, 4);
    uint16_t sport = 0;
    std::memcpy(&sport, frame + offset - 8, 2);
    putInetName(msg, src, sport);
    putArrival(msg, from.sll_ifindex);
    return scatter(msg, frame + offset, size);
  }
  sockaddr_in from{};
  alignas(cmsghdr) uint8_t control[256];
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = static_cast<iovec*>(msg->iov);
  m.msg_iovlen = static_cast<size_t>(msg->iovlen);
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const long n = receive(e, &m, bsdFlags);
  if (n < 0) return n;
  int ifIndex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifIndex = info.ipi_ifindex;
    }
  }
  putInetName(msg, from.sin_addr.s_addr, from.sin_port);
  putArrival(msg, ifIndex);
  msg->flags = (m.msg_flags & MSG_TRUNC) ? 0x10 : 0;
  return n;
}

int dhcpIpOption(Entry& e, int option, const void* value, uint32_t len) {
  int v = 0;
  if (value && len >= sizeof(int)) std::memcpy(&v, value, sizeof v);
  if (option == kIpRecvIf) {
    e.recvIf = v != 0;
    if (e.packetDhcp) return 0;
    return 1;
  }
  const int target = e.packetDhcp ? e.companionFd : e.fd;
  if (option == kIpMulticastIf && value && len >= 4) {
    const auto* b = static_cast<const uint8_t*>(value);
    if (b[0] == 0 && (b[1] | b[2] | b[3]) != 0) {
      // An interface index written as an address in 0.0.0.0/8: multicasts, broadcasts
      // and unicasts of the socket leave through that interface.
      const int index = (b[1] << 16) | (b[2] << 8) | b[3];
      ip_mreqn req{};
      req.imr_ifindex = index;
      if (::setsockopt(target, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return negErrno();
      const int unicastIf = static_cast<int>(htonl(static_cast<uint32_t>(index)));
      if (::setsockopt(target, IPPROTO_IP, IP_UNICAST_IF, &unicastIf, sizeof unicastIf) != 0) return negErrno();
      e.outIfIndex = index;
      return 0;
    }
  }
  if (!e.packetDhcp) return 1;
  int lopt = -1;
  switch (option) {
    case 3: lopt = IP_TOS; break;
    case 4: lopt = IP_TTL; break;
    case 9: lopt = IP_MULTICAST_IF; break;
    case 10: lopt = IP_MULTICAST_TTL; break;
    case 11: lopt = IP_MULTICAST_LOOP; break;
    default: return -42;
  }
  if (::setsockopt(target, IPPROTO_IP, lopt, value, len) != 0) return negErrno();
  return 0;
}

int arpSendRequest(Entry& e, const void* record) {
  if (!record) return -22;
  if (const int g = configurationAllowed("ARP request"); g < 0) return g;
  const auto* rec = static_cast<const uint8_t*>(record);
  char sname[16] = {};
  std::memcpy(sname, rec, 15);
  ifreq ifr{};
  toLinuxIfName(sname, ifr.ifr_name);
  const int index = static_cast<int>(::if_nametoindex(ifr.ifr_name));
  if (index <= 0) return -6;
  if (const int r = socketIoctl(SIOCGIFHWADDR, ifr); r < 0) return r;
  uint8_t arp[28] = {0, 1, 0x08, 0x00, 6, 4, 0, 1};
  std::memcpy(arp + 8, ifr.ifr_hwaddr.sa_data, 6);
  std::memcpy(arp + 14, rec + 20, 4);  // sender protocol address
  std::memcpy(arp + 24, rec + 36, 4);  // target protocol address
  const long n = sendFrame(e, index, ETH_P_ARP, arp, sizeof arp);
  return n < 0 ? static_cast<int>(n) : 0;
}

}  // namespace host::net::detail
