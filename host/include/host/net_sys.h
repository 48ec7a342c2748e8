// The console kernel's network interface, built on Linux.
//
// The network library speaks to the kernel in the console's terms: BSD socket address
// records (length byte, family byte), FreeBSD flag, option and ioctl numbers, FreeBSD
// error numbers, named sockets that another thread can abort, kqueue event queues, the
// routing socket, the interface list and socket information records, network control
// requests and the packet-capture device. This layer translates all of it to Linux.
//
// Every function returns a non-negative result on success or the negated FreeBSD error
// number on failure (-22 for an invalid argument, -kAborted for an aborted call).
//
// Safety: every request that would change interfaces, addresses, routes or neighbours is
// refused with -1 (EPERM) when the calling thread lives in the machine's initial network
// namespace (see net_guard.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::net {

// The platform's "aborted" error number: a blocking call ended by abort().
constexpr int kAborted = 167;
// Error events of resolver descriptors in an event queue (fflags of an EV_ERROR event).
constexpr int kResolverProgress = 165;
constexpr int kResolverTimeout = 166;

// Socket types beyond the BSD ones.
constexpr int kSockStream = 1;
constexpr int kSockDgram = 2;
constexpr int kSockRaw = 3;
constexpr int kSockArp = 7;
constexpr int kSockEvent = 12;

// Socket option (level 0xffff) of this host, not the console's: an absolute deadline on
// the host's monotonic clock (uint64_t microseconds, 0 for none) that ends every blocking
// wait of the socket, as its send and receive time-outs do, whatever they are.
constexpr int kSocketDeadlineOption = 0x1300;

constexpr int kAfUnix = 1;
constexpr int kAfInet = 2;
constexpr int kAfRoute = 17;
constexpr int kAfLink = 18;

// BSD message header (sendmsg/recvmsg), 32-bit lengths as on the console.
struct BsdMsghdr {
  void* name;
  uint32_t namelen;
  void* iov;  // array of {void* base; size_t len}
  int iovlen;
  void* control;
  uint32_t controllen;
  int flags;
};

// kqueue event record (FreeBSD layout of struct kevent).
struct KEvent {
  uintptr_t ident;
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;
  void* udata;
};
constexpr int16_t kFilterRead = -1;
constexpr int16_t kFilterWrite = -2;
constexpr uint16_t kEvAdd = 0x1;
constexpr uint16_t kEvDelete = 0x2;
constexpr uint16_t kEvEnable = 0x4;
constexpr uint16_t kEvError = 0x4000;
constexpr uint16_t kEvEof = 0x8000;

// Interface requests (ioctl numbers) of the platform that the network library issues and
// the host layer answers: interface flags, MTU and addresses, and the PPPoE interface.
namespace ioc {
constexpr unsigned long kGetIfFlags = 0xc0206911UL;
constexpr unsigned long kSetIfFlags = 0x80206910UL;
constexpr unsigned long kSetIfMtu = 0x80206934UL;
constexpr unsigned long kAddIfAddr = 0x8040691aUL;
constexpr unsigned long kDelIfAddr = 0x80206919UL;
constexpr unsigned long kIfCreate = 0xc020697cUL;
constexpr unsigned long kIfDestroy = 0x80206979UL;
constexpr unsigned long kPppoeAttach = 0x8030696eUL;
constexpr unsigned long kPppoeSetAuth = 0x804069a1UL;
constexpr unsigned long kPppoeSetOption = 0x80146980UL;
constexpr unsigned long kPppoeAskDns = 0x80146981UL;
constexpr unsigned long kPppoeGetPhase = 0xc01469a4UL;
constexpr unsigned long kPppoeGetDns = 0xc0186983UL;
constexpr unsigned long kPppoeGetDiscoveryState = 0xc0146974UL;
constexpr unsigned long kPppoeGetErrorTag = 0xc1146975UL;
constexpr unsigned long kPppoeGetAuthState = 0xc01469a6UL;
// On an ARP socket the alias request sends one ARP request (the record names the target).
constexpr unsigned long kArpSendRequest = kAddIfAddr;
// Driver control of an interface: one code reads, the other writes (bit 29 of the command).
constexpr unsigned long kLinkControlGet = 0xc01c697bUL;
constexpr unsigned long kLinkControlSet = 0x801c697bUL;

// Descriptor requests: non-blocking switch and bytes waiting.
constexpr unsigned long kSetNonBlocking = 0x8004667eUL;
constexpr unsigned long kBytesReadable = 0x4004667fUL;

// Packet capture descriptor requests.
constexpr unsigned long kCaptureSetBufferSize = 0xc0044266UL;
constexpr unsigned long kCaptureImmediate = 0x80044270UL;
constexpr unsigned long kCaptureAttach = 0x8020426cUL;
constexpr unsigned long kCaptureGetState = 0x4004428cUL;
constexpr unsigned long kCaptureSetState = 0xc004428dUL;
constexpr unsigned long kCaptureAbort = 0xc004428eUL;
constexpr unsigned long kCaptureGetStats = 0x4008426fUL;
constexpr unsigned long kCaptureResetStats = 0xc008428fUL;

// Bytes of the record a request carries, as its code tells (bits 16 to 28).
constexpr size_t paramLength(unsigned long code) { return (code >> 16) & 0x1fff; }
}  // namespace ioc

// Sockets. The name is kept for the socket table (debug only). Fault injection
// (host/fault.h) is consulted first by socketex ("socket", with the type as command) and
// by ioctl ("ioctl", with the request code as a signed 32-bit command), so the error
// paths behind them can be reached.
int socketex(const char* name, int family, int type, int protocol);
int closeDescriptor(int fd);
int bind(int fd, const void* addr, uint32_t len);
int connect(int fd, const void* addr, uint32_t len);
int listen(int fd, int backlog);
int accept(int fd, void* addr, uint32_t* len);
long sendTo(int fd, const void* data, size_t size, int flags, const void* addr, uint32_t len);
long recvFrom(int fd, void* buf, size_t size, int flags, void* addr, uint32_t* len);
long sendMsg(int fd, const BsdMsghdr* msg, int flags);
long recvMsg(int fd, BsdMsghdr* msg, int flags);
long readDescriptor(int fd, void* buf, size_t size);
int shutdown(int fd, int how);
int setsockopt(int fd, int level, int option, const void* value, uint32_t len);
int getsockopt(int fd, int level, int option, void* value, uint32_t* len);
int getsockname(int fd, void* addr, uint32_t* len);
int getpeername(int fd, void* addr, uint32_t* len);
int ioctl(int fd, unsigned long request, void* arg);

// Ends the blocking calls of a socket (now and later) with -kAborted. With flag 0x1000000
// the descriptor is an event queue: its current or next wait ends with -kAborted once.
int abort(int fd, int flags);

// Socket information records (160 bytes each) of this process's sockets; id -1 all.
// A null array returns the number available.
int getSockInfo(int id, void* records, int count, int flags);

// The interface list: up to count 480-byte interface records in kernel order; a null
// array with count 0 returns the number of interfaces.
int getIfList(void* records, int count);

// Network control requests (kernel DNS record, event registrations, resolver descriptor
// attachment, bandwidth records, seed, memory figures).
int netControl(int kernelIndex, int code, void* buf, int len);

// sysctl by MIB name; {4, 17, 0, 2, 5, 0} is the IPv4 route dump in routing-message form.
int sysctl(const int* name, unsigned nameLength, void* oldBuf, size_t* oldLength, const void* newBuf,
           size_t newLength);

// kqueue.
int kqueueCreate(const char* name);
int kevent(int kq, const KEvent* changes, int changeCount, KEvent* events, int eventCount, int64_t timeoutUs);
// Filters registered for a descriptor in a queue: bit 0 read, bit 1 write.
int kqueueRegistered(int kq, uintptr_t ident);

// A resolver descriptor: can sit in an event queue; reports progress (data on the attached
// query socket) and time-out (the attached time-out passed) as error events.
int resolverCreate(const char* name);

// The packet-capture device "/dev/bpf0".
int captureOpen();

// Interface names: the system's ("lo0", "eth0") and this machine's ("lo", "eth0").
void toLinuxIfName(const char* systemName, char out[16]);
void toSystemIfName(const char* linuxName, char out[16]);

// The simulated wireless driver reports a failure of the access point running on the
// interface (its interface event 0x100), as a real driver does when the radio stops.
// 0, or -6 when no such interface exists in the calling thread's namespace.
int radioReportAccessPointFailure(const char* linuxName);

}  // namespace host::net
