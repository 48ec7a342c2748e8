// Records of the network library. Multi-byte address and port fields are in network
// byte order; the kernel records keep the console's fixed layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/thread.h"

struct TejNetInAddr {
  uint32_t s_addr;
};
static_assert(sizeof(TejNetInAddr) == 4);

struct TejNetSockaddr {
  uint8_t sa_len;
  uint8_t sa_family;
  char sa_data[14];
};
static_assert(sizeof(TejNetSockaddr) == 16);

struct TejNetSockaddrIn {
  uint8_t sin_len;  // 16
  uint8_t sin_family;  // 2
  uint16_t sin_port;
  TejNetInAddr sin_addr;
  uint8_t sin_zero[8];
};
static_assert(sizeof(TejNetSockaddrIn) == 16);

inline constexpr int TEJ_NET_AF_INET = 2;
inline constexpr int TEJ_NET_SOCK_STREAM = 1;
inline constexpr int TEJ_NET_SOCK_DGRAM = 2;
inline constexpr int TEJ_NET_SOCK_RAW = 3;

// IP-level socket option: receives (tejNetRecvmsg) report the interface a datagram came in
// on, as a link-level address record in the control data.
inline constexpr int TEJ_NET_IPPROTO_IP = 0;
inline constexpr int TEJ_NET_IP_RECVIF = 20;

// The kernel index of the arrival interface in such control data; 0 when it holds no
// well-formed record. Records: 32-bit length (header included), level and type, then
// the data 4-byte aligned; the link-level address carries the index at its byte 2.
inline uint32_t tejNetArrivalIfIndex(const void* control, size_t size) {
  constexpr size_t kHeader = 12;
  const auto* c = static_cast<const uint8_t*>(control);
  size_t pos = 0;
  while (c != nullptr && size - pos >= kHeader) {
    uint32_t len = 0;
    int32_t level = 0;
    int32_t type = 0;
    std::memcpy(&len, c + pos, 4);
    std::memcpy(&level, c + pos + 4, 4);
    std::memcpy(&type, c + pos + 8, 4);
    if (len < kHeader || len > size - pos) return 0;
    if (level == TEJ_NET_IPPROTO_IP && type == TEJ_NET_IP_RECVIF && len >= kHeader + 4) {
      uint16_t index = 0;
      std::memcpy(&index, c + pos + kHeader + 2, 2);
      return index;
    }
    const size_t step = (static_cast<size_t>(len) + 3) & ~size_t{3};
    if (step > size - pos) return 0;
    pos += step;
  }
  return 0;
}

// One buffer of a gather or scatter call.
struct TejNetIovec {
  void* iov_base;
  size_t iov_len;
};
static_assert(offsetof(TejNetIovec, iov_base) < offsetof(TejNetIovec, iov_len));

// Message record of sendmsg and recvmsg.
struct TejNetMsghdr {
  void* msg_name;
  uint32_t msg_namelen;
  TejNetIovec* msg_iov;
  int msg_iovlen;
  void* msg_control;
  uint32_t msg_controllen;
  int msg_flags;
};
static_assert(offsetof(TejNetMsghdr, msg_name) < offsetof(TejNetMsghdr, msg_namelen) &&
              offsetof(TejNetMsghdr, msg_namelen) < offsetof(TejNetMsghdr, msg_iov) &&
              offsetof(TejNetMsghdr, msg_iov) < offsetof(TejNetMsghdr, msg_iovlen) &&
              offsetof(TejNetMsghdr, msg_iovlen) < offsetof(TejNetMsghdr, msg_control) &&
              offsetof(TejNetMsghdr, msg_control) < offsetof(TejNetMsghdr, msg_controllen) &&
              offsetof(TejNetMsghdr, msg_controllen) < offsetof(TejNetMsghdr, msg_flags));

// Epoll record: events, reserved, the descriptor and the caller's value (only its low 32
// bits travel through the set).
struct TejNetEpollEvent {
  uint32_t events;
  uint32_t reserved;
  uint64_t ident;
  uint64_t data;
};
static_assert(sizeof(TejNetEpollEvent) == 24 && offsetof(TejNetEpollEvent, ident) == 8);
inline constexpr uint32_t TEJ_NET_EPOLLIN = 0x1;
inline constexpr uint32_t TEJ_NET_EPOLLOUT = 0x2;
inline constexpr uint32_t TEJ_NET_EPOLLERR = 0x8;
inline constexpr uint32_t TEJ_NET_EPOLLHUP = 0x10;
inline constexpr uint32_t TEJ_NET_EPOLLDESCID = 0x10000;
inline constexpr uint32_t TEJ_NET_EPOLLDESCID2 = 0x20000;
inline constexpr int TEJ_NET_EPOLL_CTL_ADD = 1;
inline constexpr int TEJ_NET_EPOLL_CTL_MOD = 2;
inline constexpr int TEJ_NET_EPOLL_CTL_DEL = 3;

// Address entry of an interface record: address, destination (point-to-point peer),
// broadcast address, netmask.
struct TejNetInterfaceAddress {
  uint32_t addr;
  uint32_t dstaddr;
  uint32_t broadaddr;
  uint32_t netmask;
};
static_assert(sizeof(TejNetInterfaceAddress) == 16);

// The kernel's 480-byte interface record.
struct TejNetInterfaceRecord {
  char name[16];
  char name2[16];
  uint32_t index;
  uint32_t pad0;
  TejNetInterfaceAddress addrs[2];
  uint32_t flags;
  uint32_t type;
  uint8_t mac[6];
  uint8_t pad1[2];
  int32_t mtu;
  int32_t maxMtu;
  uint64_t tx[8];  // bytes, packets, bcast bytes, bcast packets, mcast bytes, mcast packets, dropped, errors
  uint64_t rx[8];
  uint8_t pad2[8];
  uint64_t txEmu1;  // offset 232
  uint8_t pad3[32];
  uint64_t txEmu2;  // offset 272
  uint8_t pad4[16];
  uint64_t rxEmu1;  // offset 296
  uint8_t pad5[32];
  uint64_t rxEmu2;  // offset 336
  uint8_t pad6[8];
  uint32_t linkStatus;  // offset 352
  uint32_t pad7;
  uint32_t upTime;  // offset 360
  int32_t txRate1;
  int32_t rxRate1;
  int32_t txRate2;
  int32_t rxRate2;
  uint8_t pad8[100];
};
static_assert(sizeof(TejNetInterfaceRecord) == 480);
static_assert(offsetof(TejNetInterfaceRecord, index) == 32 && offsetof(TejNetInterfaceRecord, addrs) == 40 &&
              offsetof(TejNetInterfaceRecord, flags) == 72 && offsetof(TejNetInterfaceRecord, mac) == 80 &&
              offsetof(TejNetInterfaceRecord, mtu) == 88);
static_assert(offsetof(TejNetInterfaceRecord, tx) == 96);
static_assert(offsetof(TejNetInterfaceRecord, rx) == 160 && offsetof(TejNetInterfaceRecord, txEmu1) == 232 &&
              offsetof(TejNetInterfaceRecord, txEmu2) == 272 && offsetof(TejNetInterfaceRecord, rxEmu1) == 296);
static_assert(offsetof(TejNetInterfaceRecord, rxEmu2) == 336);
static_assert(offsetof(TejNetInterfaceRecord, linkStatus) == 352);
static_assert(offsetof(TejNetInterfaceRecord, rxRate2) == 376);
static_assert(offsetof(TejNetInterfaceRecord, upTime) == 360 && offsetof(TejNetInterfaceRecord, txRate1) == 364);

inline constexpr uint32_t TEJ_NET_IFF_UP = 0x1;
inline constexpr uint32_t TEJ_NET_IFF_BROADCAST = 0x2;
inline constexpr uint32_t TEJ_NET_IFF_LOOPBACK = 0x8;
inline constexpr uint32_t TEJ_NET_IFF_POINTOPOINT = 0x10;
inline constexpr uint32_t TEJ_NET_IFF_RUNNING = 0x40;
inline constexpr uint32_t TEJ_NET_IFF_MULTICAST = 0x8000;
inline constexpr uint32_t TEJ_NET_IFF_COUNTERS_RESET = 0x40000;
inline constexpr uint32_t TEJ_NET_IFF_MAIN = 0x800000;

// Interface counters since the previous read: transmit then receive counters, up time.
struct TejNetInterfaceCounters {
  uint64_t counters[16];
  uint32_t upTime;
};
static_assert(offsetof(TejNetInterfaceCounters, upTime) == 128);

// The kernel's 160-byte socket information record.
struct TejNetSocketStatus {
  char name[32];
  uint8_t pad0[4];
  int32_t id;
  int8_t kind;
  int8_t policy;
  int8_t priority;
  uint8_t pad1;
  int32_t recvQueue;
  int32_t sendQueue;
  TejNetInAddr localAddr;
  TejNetInAddr remoteAddr;
  uint16_t localPort;
  uint16_t remotePort;
  uint16_t localVport;
  uint16_t remoteVport;
  int32_t state;
  uint8_t own;
  uint8_t pad2;
  uint8_t conditions;
  uint8_t pad3;
  int32_t txRate1;
  int32_t rxRate1;
  int32_t txRate2;
  int32_t rxRate2;
  int32_t txVrate;
  int32_t rxVrate;
  int32_t recvBufferSize;
  int32_t sendBufferSize;
  uint8_t pad4[52];
};
static_assert(sizeof(TejNetSocketStatus) == 160);
static_assert(offsetof(TejNetSocketStatus, id) == 36 && offsetof(TejNetSocketStatus, kind) == 40 &&
              offsetof(TejNetSocketStatus, recvQueue) == 44 && offsetof(TejNetSocketStatus, localAddr) == 52 &&
              offsetof(TejNetSocketStatus, localPort) == 60 && offsetof(TejNetSocketStatus, localVport) == 64);
static_assert(offsetof(TejNetSocketStatus, state) == 68);
static_assert(offsetof(TejNetSocketStatus, own) == 72 && offsetof(TejNetSocketStatus, conditions) == 74 &&
              offsetof(TejNetSocketStatus, txRate1) == 76 && offsetof(TejNetSocketStatus, recvBufferSize) == 100);
static_assert(offsetof(TejNetSocketStatus, sendBufferSize) == 104);

struct TejNetMemoryStatistics {
  int32_t kernelFreeSize;
  int32_t kernelFreeMin;
  int32_t reserved[2];
  int32_t libnetFreeSize;
  int32_t libnetFreeMin;
};
static_assert(sizeof(TejNetMemoryStatistics) == 24);

// Lock-and-event object: a mutex, a condition and a word of pending bits.
struct TejNetSync {
  TejPthreadMutex mutex;
  TejPthreadCond cond;
  uint32_t value;
  // Signals that woke a waiter, counted under the mutex: a timed waiter that finds one
  // it could not use (another waiter took the bits) waits its whole time-out again.
  uint32_t wakes;
};

// Thread start record; must stay valid while the thread runs.
struct TejNetThreadParam {
  void (*entry)(void* arg);
  void* arg;
  int32_t priority;
  int32_t stackSize;
  uint32_t flags;  // bit 0: end through the thread-exit call
};

struct TejNetDnsServers {
  TejNetInAddr primary;
  TejNetInAddr secondary;
};
static_assert(sizeof(TejNetDnsServers) == 8);

// One IPv4 route.
struct TejNetRouteRecord {
  char ifname[16];
  uint8_t dst[56];
  uint8_t netmask[56];
  uint8_t gateway[56];
  uint32_t index;
  uint32_t flags;
  uint32_t mtu;
};
static_assert(sizeof(TejNetRouteRecord) == 196 && offsetof(TejNetRouteRecord, index) == 184);

struct TejNetArpQuery {
  TejNetInAddr addr;
  uint8_t mac[6];
};
static_assert(offsetof(TejNetArpQuery, mac) == 4);

// Emulation parameters of one direction of a bandwidth policy (first 32 of 64 bytes).
struct TejNetBandwidthEmulation {
  uint16_t dropPercent;
  uint16_t dropTime1;
  uint16_t dropTime2;
  uint16_t delay;
  uint16_t delayVariation;
  uint16_t reorderPercent;
  uint16_t reorderTime;
  uint16_t duplicatePercent;
  uint32_t upperRate;
  uint32_t lowerRate;
  uint16_t upperPercent;
  uint16_t lowerPercent;
  uint16_t lowerSize;
  uint16_t upperSize;
  uint8_t reserved[32];
};
static_assert(sizeof(TejNetBandwidthEmulation) == 64);
static_assert(offsetof(TejNetBandwidthEmulation, upperRate) == 16 && offsetof(TejNetBandwidthEmulation, upperPercent) == 24 &&
              offsetof(TejNetBandwidthEmulation, upperSize) == 30);

struct TejNetBandwidthPolicy {
  uint16_t optionNumber;
  uint16_t pad0;
  uint32_t flags;  // bit 8: shared bandwidth
  uint32_t policyIndex;
  uint32_t valid;
  TejNetBandwidthEmulation send;
  TejNetBandwidthEmulation recv;
  uint32_t processId;
  uint8_t pad1[12];
};
static_assert(sizeof(TejNetBandwidthPolicy) == 160);
static_assert(offsetof(TejNetBandwidthPolicy, flags) == 4 && offsetof(TejNetBandwidthPolicy, send) == 16 &&
              offsetof(TejNetBandwidthPolicy, recv) == 80);
static_assert(offsetof(TejNetBandwidthPolicy, processId) == 144);

struct TejNetBandwidthIfParam {
  int32_t tx;
  int32_t rx;
  uint8_t reserved[24];
};
static_assert(sizeof(TejNetBandwidthIfParam) == 32);

struct TejNetBandwidthDefaultParam {
  uint8_t data[32];
};
static_assert(sizeof(TejNetBandwidthDefaultParam) == 32);

struct TejNetBandwidthProcessList {
  uint32_t pids[32];
  uint32_t self;
  uint32_t count;
};
static_assert(sizeof(TejNetBandwidthProcessList) == 136 && offsetof(TejNetBandwidthProcessList, self) == 128);
