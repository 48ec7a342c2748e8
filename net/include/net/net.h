// The network library: start, memory pools, the runtime (threads, sync objects, time,
// random numbers), sockets, epoll sets, address text and the interface list.
//
// Calls come in three classes: locked calls take the library lock (re-entrant for its
// owner), guarded calls only check that the library is started, plain calls take no
// lock. Locked and guarded calls leave the calling thread's library error number
// (tejNetErrnoLoc) describing their result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_errors.h"
#include "net/net_types.h"

// Interface numbers.
inline constexpr int TEJ_NET_IF_ALL = -1;
inline constexpr int TEJ_NET_IF_LO0 = 0;
inline constexpr int TEJ_NET_IF_ETH0 = 1;
inline constexpr int TEJ_NET_IF_ETH1 = 2;
inline constexpr int TEJ_NET_IF_DBG0 = 3;
inline constexpr int TEJ_NET_IF_WLAN0 = 4;
inline constexpr int TEJ_NET_IF_WLAN1 = 5;
inline constexpr int TEJ_NET_IF_GBE0 = 6;
inline constexpr int TEJ_NET_IF_BT0 = 7;
inline constexpr int TEJ_NET_IF_PHONE0 = 8;
inline constexpr int TEJ_NET_IF_PPPOE0 = 9;
inline constexpr int TEJ_NET_IF_COUNT = 10;

// Pool ids.
inline constexpr int32_t TEJ_NET_POOL_ID_BASE = 3000;
inline constexpr int TEJ_NET_POOL_MAX = 32;

// Allocation flags of the library's memory.
inline constexpr int TEJ_NET_MEM_CLEAR = 0x2;
inline constexpr int TEJ_NET_MEM_RESERVE = 0x4;

// Set-up, memory and pools.
int32_t tejNetInit();
int32_t tejNetTerm();
int32_t tejNetPoolCreate(const char* name, int size, int flags);
int32_t tejNetPoolDestroy(int32_t poolId);
void* tejNetMemoryAllocate(int size, int flags);
void tejNetMemoryFree(void* ptr);
int32_t tejNetGetStatisticsInfo(TejNetMemoryStatistics* stats, int flags);
int32_t* tejNetErrnoLoc();

// Runtime.
int32_t tejNetThreadCreate(TejPthread* thread, TejNetThreadParam* param, const char* name);
int32_t tejNetThreadJoin(TejPthread thread);
[[noreturn]] void tejNetThreadExit();
int32_t tejNetUsleep(int microseconds);
int32_t tejNetSyncCreate(TejNetSync* sync, uint32_t initialValue, const char* name);
int32_t tejNetSyncDestroy(TejNetSync* sync);
TejNetSync* tejNetSyncGet(int number);
uint32_t tejNetSyncWait(TejNetSync* sync, int32_t* timeoutUs);
int32_t tejNetSyncSignal(TejNetSync* sync, uint32_t bits);
void tejNetGetSystemTime(uint64_t* timeUs);
int32_t tejNetGetRandom(uint32_t* value);

// Sockets.
int32_t tejNetSocket(const char* name, int family, int type, int protocol);
int32_t tejNetBind(int s, const TejNetSockaddr* addr, uint32_t len);
int32_t tejNetListen(int s, int backlog);
int32_t tejNetAccept(int s, TejNetSockaddr* addr, uint32_t* len);
int32_t tejNetConnect(int s, const TejNetSockaddr* addr, uint32_t len);
int32_t tejNetSend(int s, const void* data, size_t size, int flags);
int32_t tejNetSendto(int s, const void* data, size_t size, int flags, const TejNetSockaddr* addr, uint32_t len);
int32_t tejNetSendmsg(int s, const TejNetMsghdr* msg, int flags);
int32_t tejNetRecv(int s, void* buf, size_t size, int flags);
int32_t tejNetRecvfrom(int s, void* buf, size_t size, int flags, TejNetSockaddr* addr, uint32_t* len);
int32_t tejNetRecvmsg(int s, TejNetMsghdr* msg, int flags);
int32_t tejNetShutdown(int s, int how);
int32_t tejNetSetsockopt(int s, int level, int option, const void* value, uint32_t len);
// Socket-level options (level TEJ_NET_SOL_SOCKET); values are int unless stated.
inline constexpr int TEJ_NET_SOL_SOCKET = 0xffff;
// The pending error, read and cleared: an error number, or (ERROR_RESULT) the network
// library's result code of it (0 when there is none).
inline constexpr int TEJ_NET_SO_ERROR = 0x1007;
inline constexpr int TEJ_NET_SO_ERROR_RESULT = 0x1107;
// Send and receive time-outs in microseconds (0 for none).
inline constexpr int TEJ_NET_SO_SNDTIMEO = 0x1105;
inline constexpr int TEJ_NET_SO_RCVTIMEO = 0x1106;
// Non-blocking mode (non-zero on).
inline constexpr int TEJ_NET_SO_NBIO = 0x1200;
// The socket's scheduling policy and priority.
inline constexpr int TEJ_NET_SO_POLICY = 0x1201;
inline constexpr int TEJ_NET_SO_PRIORITY = 0x1203;
// Level 0xffff option of this system's host: an absolute deadline (uint64_t microseconds
// of the host's monotonic clock, 0 for none) that ends every blocking wait of the socket
// like its time-outs do.
inline constexpr int TEJ_NET_SO_DEADLINE = 0x1300;
// TCP-level option: send segments without delay (non-zero on).
inline constexpr int TEJ_NET_IPPROTO_TCP = 6;
inline constexpr int TEJ_NET_TCP_NODELAY = 1;
// Receive flags.
inline constexpr int TEJ_NET_MSG_PEEK = 0x2;
inline constexpr int TEJ_NET_MSG_DONTWAIT = 0x80;
int32_t tejNetGetsockopt(int s, int level, int option, void* value, uint32_t* len);
int32_t tejNetGetsockname(int s, TejNetSockaddr* addr, uint32_t* len);
int32_t tejNetGetpeername(int s, TejNetSockaddr* addr, uint32_t* len);
int32_t tejNetIoctl(int s, unsigned long request, void* arg);
int32_t tejNetSocketClose(int s);
int32_t tejNetSocketAbort(int s, int flags);
int32_t tejNetGetSockInfo(int s, TejNetSocketStatus* records, int count, int flags);

// Epoll sets.
int32_t tejNetEpollCreate(const char* name, int flags);
int32_t tejNetEpollControl(int epollId, int op, int fd, TejNetEpollEvent* event);
int32_t tejNetEpollWait(int epollId, TejNetEpollEvent* events, int maxEvents, int timeoutUs);
int32_t tejNetEpollAbort(int epollId, int flags);
int32_t tejNetEpollDestroy(int epollId);

// Control, sysctl, text conversions, byte order.
int32_t tejNetControl(int ifNumber, int kernelIndex, int code, void* buf, int len);
int32_t tejNetSysctl(const int* name, unsigned nameLength, void* oldBuf, size_t* oldLength, const void* newBuf,
                     size_t newLength);
char* tejNetInetNtop(int family, const TejNetInAddr* addr, char* buf, size_t size);
int32_t tejNetInetPton(int family, const char* text, TejNetInAddr* addr);
int32_t tejNetInetPtonEx(int family, const char* text, TejNetInAddr* addr);
uint16_t tejNetHtons(uint16_t v);
uint16_t tejNetNtohs(uint16_t v);
uint32_t tejNetHtonl(uint32_t v);
uint32_t tejNetNtohl(uint32_t v);
uint64_t tejNetHtonll(uint64_t v);
uint64_t tejNetNtohll(uint64_t v);

// Interface list.
const char* tejNetGetIfName(int ifNumber);
int32_t tejNetGetNameToIndex(int ifNumber);
int32_t tejNetGetIfList(int ifNumber, TejNetInterfaceRecord* records, int count);
int32_t tejNetGetIfListOnce(int ifNumber, TejNetInterfaceCounters* counters, int count);
int32_t tejNetGetIfnameNumList(int* numbers, int capacity, int mode);

// Resolver entries (the resolver itself: net/dns.h).
int32_t tejNetResolverCreate(const char* name, int32_t poolId, int flags);
int32_t tejNetResolverStartNtoa(int resolverId, const char* hostname, TejNetInAddr* addr, int timeoutUs, int retries,
                                int flags);
int32_t tejNetResolverStartAton(int resolverId, const TejNetInAddr* addr, char* hostname, int size, int timeoutUs,
                                int retries, int flags);
int32_t tejNetResolverGetError(int resolverId, int32_t* error);
int32_t tejNetResolverAbort(int resolverId, int flags);
int32_t tejNetResolverDestroy(int resolverId);
int32_t tejNetResolverStartNtoa6(...);
int32_t tejNetResolverStartAton6(...);
