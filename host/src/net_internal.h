// Shared pieces of the host network layer: the descriptor table, rtnetlink requests and
// address conversions between the console's BSD records and Linux's.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/net_sys.h"

namespace host::net::detail {

// The kernel's "lower layer up" interface flag (carrier), which net/if.h does not name.
constexpr unsigned kIffLowerUp = 1u << 16;

// NLMSG_OK with the message's unsigned length compared as unsigned: the macro compares it
// with the signed count of bytes left.
inline bool netlinkMessageFits(const nlmsghdr* h, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(len);
}

enum class Kind { Socket, Route, Resolver, Kqueue, Event, Capture };

struct KqState;

// One descriptor handed out by this layer. The Linux descriptor is always non-blocking;
// blocking behaviour is built here with poll so that an abort can wake it.
struct Entry {
  int fd = -1;
  Kind kind = Kind::Socket;
  char name[32] = {};
  int family = 0;
  int type = 0;
  int protocol = 0;
  // Settings that any thread may change while another waits on the descriptor or lists it.
  std::atomic<bool> nonBlocking{false};
  std::atomic<int64_t> sendTimeoutUs{0};  // 0: none
  std::atomic<int64_t> recvTimeoutUs{0};
  std::atomic<uint64_t> deadlineUs{0};  // host monotonic clock; 0: none (ends every wait)
  int abortFd = -1;  // eventfd that wakes waits
  std::atomic<bool> aborted{false};

  // Routing socket: replies queued for recv.
  std::mutex routeMutex;
  std::deque<std::vector<uint8_t>> routeReplies;

  // Resolver descriptor: inner epoll set of the attached query socket and a timer.
  int timerFd = -1;
  int attachedSocket = -1;

  // Event queue.
  std::shared_ptr<KqState> kq;

  // Event socket: pending event bits and error word, registration.
  std::mutex eventMutex;
  uint64_t pendingEvents = 0;
  uint64_t fetchedEvents = 0;
  int32_t eventError = 0;
  int registeredIndex = -2;  // -2 none, -1 all interfaces, else kernel index
  bool linkUp = false;
  bool adminUp = false;

  // Capture device.
  int captureIndex = 0;
  // Bit 0 started, bit 2 abort pending. An abort on another thread sets bit 2 while a
  // read may be testing and clearing it.
  std::atomic<uint32_t> captureState{0};
  uint32_t captureBufferSize = 4096;
  uint64_t droppedBase = 0;

  // DHCP client port (a datagram socket bound to port 68): the descriptor is a packet
  // socket; the companion UDP socket holds the port and carries unicast sends.
  int companionFd = -1;
  bool packetDhcp = false;
  int outIfIndex = 0;  // outgoing interface chosen through IP option 9
  bool recvIf = false;  // IP option 20: receives report the arrival interface

  ~Entry();
};

std::shared_ptr<Entry> lookup(int fd);
// Publishes a new entry; `prepare` fills in what other threads may read once it is in the
// table (they take entries without the entry's own lock).
std::shared_ptr<Entry> addEntry(int fd, Kind kind, const char* name,
                                const std::function<void(Entry&)>& prepare = nullptr);
void removeEntry(int fd);
std::vector<std::shared_ptr<Entry>> allEntries();

// Waits until the descriptor is ready for events, the entry is aborted, or the time-out
// passes (timeoutUs < 0: no limit). 0 ready, -kAborted, -35 on time-out.
int waitReady(Entry& entry, short events, int64_t timeoutUs);

// Negated FreeBSD number of the current errno.
int negErrno();

// rtnetlink: one request socket per call.
class Rtnl {
 public:
  Rtnl();
  ~Rtnl();
  bool ok() const { return fd_ >= 0; }
  // Sends a request that asks for an acknowledgement; 0 or a negated Linux errno.
  int request(nlmsghdr* msg);
  // Dumps a table; fn is called for every message.
  int dump(int type, int family, const std::function<void(const nlmsghdr*)>& fn);

 private:
  int fd_ = -1;
  uint32_t seq_ = 1;
};

// Appends an attribute to a message built in a buffer of the given capacity.
bool addAttr(nlmsghdr* msg, size_t capacity, int type, const void* data, size_t len);

// Parsed view of the kernel's IPv4 tables.
struct LinkInfo {
  int index = 0;
  std::string name;  // Linux name
  unsigned flags = 0;  // Linux IFF_*
  int mtu = 0;
  int maxMtu = 0;
  unsigned char mac[6] = {};
  bool hasMac = false;
  unsigned short type = 0;  // ARPHRD_*
  uint64_t stats[16] = {};  // tx bytes, packets, bcast bytes, bcast packets, mcast bytes, mcast packets, dropped, errors; rx same
  bool carrier = false;
};
struct AddrInfo {
  int index = 0;
  uint32_t local = 0;  // network order
  uint32_t peer = 0;
  uint32_t broadcast = 0;
  int prefix = 0;
  bool pointToPoint = false;
};
struct RouteInfo {
  uint32_t dst = 0;  // network order
  int prefix = 0;
  uint32_t gateway = 0;
  bool hasGateway = false;
  int oif = 0;
  int protocol = 0;
  int scope = 0;
  int mtu = 0;
};
struct NeighInfo {
  int index = 0;
  uint32_t addr = 0;
  unsigned char mac[6] = {};
  bool hasMac = false;
  int state = 0;  // NUD_*
};

int readLinks(std::vector<LinkInfo>& out);
int readAddrs(std::vector<AddrInfo>& out);
int readRoutes(std::vector<RouteInfo>& out);
int readNeighbours(std::vector<NeighInfo>& out);

uint32_t prefixToMask(int prefix);  // network order
int maskToPrefix(uint32_t maskNetworkOrder);

// Routing socket emulation: executes one routing message and queues the kernel's reply.
// Returns the message length or a negated FreeBSD error.
long routeSocketSend(Entry& entry, const void* data, size_t size);
// Builds the IPv4 route dump in routing-message form.
std::vector<uint8_t> routeDump();

// Interface requests and driver control through ioctl.
int interfaceIoctl(Entry* entry, unsigned long request, void* arg);
// Requests of the user-space PPPoE interfaces (net_pppoe.cpp): true when answered.
bool pppoeRequest(unsigned long request, void* arg, int* result);
// Capture device requests and reads.
int captureIoctl(Entry& entry, unsigned long request, void* arg);
long captureRead(Entry& entry, void* buf, size_t size);

// Interface events: registration of event sockets with the listener.
int eventRegister(Entry& entry, int kernelIndex);
int eventUnregister(Entry& entry);
// Reports the interface's present carrier state (gained or lost) to its event sockets:
// what a driver does when asked for a plug event.
int eventPostLinkState(int kernelIndex);
int eventFetch(Entry& entry, void* record);
int eventAcknowledge(Entry& entry, const void* record);
// Posts driver event bits to the event sockets registered for an interface index.
int postDriverEvent(int index, uint64_t bits);

// Drops a closed descriptor from every event queue.
void forgetDescriptorInQueues(int fd);
// Attaches a query socket and a time-out (microseconds, -1 none) to a resolver descriptor.
int resolverAttach(int resolverId, int querySocket, int timeoutUs);

// One receive with the console's blocking rules (net_socket.cpp).
long receive(Entry& entry, msghdr* msg, int bsdFlags);

// DHCP and ARP traffic (net_dhcp.cpp). Binding a datagram socket to the DHCP client port
// turns it into a packet socket; 1 when the bind is not such a bind.
int dhcpPortBind(Entry& entry, const sockaddr_in& addr);
long packetDhcpSend(Entry& entry, const void* data, size_t size, const sockaddr_in* to);
// Whether receives of the entry report the arrival interface as the console's record.
bool reportsArrival(const Entry& entry);
long recvWithArrival(Entry& entry, BsdMsghdr* msg, int bsdFlags);
// IP-level options 9 (outgoing interface as an index in 0.0.0.0/8) and 20, and every IP
// option of a packet-mode socket; 1 when the option is left to the generic path.
int dhcpIpOption(Entry& entry, int option, const void* value, uint32_t len);
// The ARP socket's send request: a 64-byte record (interface name, sender address at byte
// 20, target address at byte 36).
int arpSendRequest(Entry& entry, const void* record);

// Socket information record of one entry.
void fillSockInfo(Entry& entry, uint8_t* record);

}  // namespace host::net::detail
