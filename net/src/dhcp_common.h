// Pieces shared by the DHCP client and server: the one-shot timer list their service
// threads drive, message buffers over the library's memory, the interface look-up, the
// message parser and writer, and the service thread loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libnet.h"
#include "net/dhcp.h"

// ---- Doubly linked lists (entries with next and prev members) ---------------------------

template <typename T>
void dhcp_list_append(T*& head, T*& tail, T* e) {
  e->next = nullptr;
  e->prev = tail;
  if (tail) {
    tail->next = e;
  } else {
    head = e;
  }
  tail = e;
}

template <typename T>
void dhcp_list_unlink(T*& head, T*& tail, T* e) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    head = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    tail = e->prev;
  }
  e->next = e->prev = nullptr;
}

// ---- Timer list ------------------------------------------------------------------------

struct dhcp_timer {
  dhcp_timer* next;
  dhcp_timer* prev;
  uint64_t deadline;  // microseconds of the library's system time
  void (*routine)(void* arg);
  void* arg;
};

struct dhcp_timer_list {
  dhcp_timer* head;
  dhcp_timer* tail;
  dhcp_timer* freeHead;
  dhcp_timer* freeTail;
};

// Arms a timer; null when no entry can be had (the timer is then not armed). The wake-up
// routine runs when the new entry became the earliest one.
dhcp_timer* dhcp_timeout(dhcp_timer_list* list, void (*routine)(void*), void* arg, uint64_t delayMs,
                         void (*wake)());
// Disarms the entry when it is pending; always returns null.
dhcp_timer* dhcp_timecan(dhcp_timer_list* list, dhcp_timer* entry);
// Runs the due timers; milliseconds until the next one, or -1 when none is pending.
int32_t dhcp_timeprocess(dhcp_timer_list* list);
void dhcp_timefree(dhcp_timer_list* list);

// ---- Message buffers -------------------------------------------------------------------

struct dhcp_mbuf {
  uint8_t* begin;
  uint8_t* end;
  int32_t capacity;
};

inline uint8_t* dhcp_mb_data(dhcp_mbuf* mb) { return reinterpret_cast<uint8_t*>(mb + 1); }
dhcp_mbuf* dhcp_mb_alloc(const void* source, int32_t length);
void dhcp_mb_free(dhcp_mbuf* mb);

// MAC address and kernel index of an interface; TEJ_NET_ERROR_NO_INTERFACE when the list
// does not hold it.
int32_t dhcp_get_ifinfo(int ifNumber, uint8_t* mac, uint32_t* kernelIndex);

// ---- Messages --------------------------------------------------------------------------

inline constexpr int kDhcpHeaderSize = 236;
inline constexpr int kDhcpMinMessage = 244;  // header, cookie and at least a few option bytes
// BOOTP header: op, htype, hlen, hops; xid; secs, flags; ciaddr, yiaddr, siaddr, giaddr;
// chaddr (16); sname (64); file (128). The cookie follows it within the shortest message.
static_assert(kDhcpHeaderSize == 4 + 4 + 2 * 2 + 4 * 4 + 16 + 64 + 128);
static_assert(kDhcpHeaderSize + 4 <= kDhcpMinMessage);
inline constexpr uint32_t kDhcpCookie = 0x63825363;
inline constexpr int kDhcpRecvBuffer = 2048;
inline constexpr uint16_t kDhcpServerPort = 67;
inline constexpr uint16_t kDhcpClientPort = 68;

inline constexpr uint8_t kDhcpDiscover = 1;
inline constexpr uint8_t kDhcpOffer = 2;
inline constexpr uint8_t kDhcpRequest = 3;
inline constexpr uint8_t kDhcpDecline = 4;
inline constexpr uint8_t kDhcpAck = 5;
inline constexpr uint8_t kDhcpNak = 6;
inline constexpr uint8_t kDhcpRelease = 7;

// Requested-parameter bits of the server.
inline constexpr uint32_t kDhcpWantMask = 0x1;
inline constexpr uint32_t kDhcpWantRouter = 0x2;
inline constexpr uint32_t kDhcpWantDomain = 0x4;
inline constexpr uint32_t kDhcpWantDns = 0x8;
inline constexpr uint32_t kDhcpWantAll = 0xF;

// A parsed message: the BOOTP header in host order and the options both sides use.
struct dhcp_message {
  uint8_t op, htype, hlen, hops;
  uint32_t xid;
  uint16_t secs, flags;
  uint32_t ciaddr, yiaddr, siaddr, giaddr;
  uint8_t chaddr[16];
  // Options (host order); has* tells which were present with a usable length.
  uint8_t type;  // 0 when absent
  bool hasMask, hasRouter, hasDns1, hasDns2, hasLease, hasServerId, hasT1, hasT2, hasRequested, hasParams,
      hasClientId;
  uint32_t mask, router, dns1, dns2, lease, serverId, t1, t2, requested;
  uint32_t params;  // kDhcpWant* bits of option 55 (only with at most 4 entries)
  uint8_t clientId[6];
};

// Checks the length, the hardware type and length (and op when op != 0) and the cookie, and
// parses the options. False when the message is to be dropped.
bool dhcp_parse(const uint8_t* data, size_t size, uint8_t op, dhcp_message* out);

// Writer of a message into a buffer of at least kDhcpMaxMessage bytes.
inline constexpr int kDhcpMaxMessage = 576;
struct dhcp_writer {
  uint8_t* buf;
  int pos;  // next option byte
  bool overflow;
};
// Header fields are given in host order; chaddr is 6 bytes.
void dhcp_write_header(dhcp_writer* w, uint8_t* buf, uint8_t op, uint32_t xid, uint16_t flags, uint32_t ciaddr,
                       uint32_t yiaddr, uint32_t siaddr, const uint8_t* chaddr);
void dhcp_put_option(dhcp_writer* w, uint8_t code, const void* data, int len);
void dhcp_put_u8(dhcp_writer* w, uint8_t code, uint8_t value);
void dhcp_put_u32(dhcp_writer* w, uint8_t code, uint32_t hostValue);
// Writes the end option and pads: to `minimum` bytes, or when longer to the next multiple
// of four. Returns the message length.
int dhcp_finish(dhcp_writer* w, int minimum);

// ---- Service thread --------------------------------------------------------------------

inline constexpr uint32_t kDhcpModInitialized = 0x1;
inline constexpr uint32_t kDhcpModInCallback = 0x2;
inline constexpr uint32_t kDhcpModFinishing = 0x4;
inline constexpr uint32_t kDhcpModWaiting = 0x10000;

struct dhcp_service {
  TejNetSync* lock;
  // kDhcpMod* bits; read without the lock by the API calls' early checks and by the
  // wake-up, so every change is one atomic read-modify-write.
  std::atomic<uint32_t> flags;
  dhcp_timer_list timers;
  int32_t epoll;
  dhcp_mbuf* rbuf;
  // Handles one datagram of a ready descriptor with its arrival interface.
  void (*handle)(void* ctx, int fd, const uint8_t* data, size_t size, uint32_t arrivalIndex);
  void* ctx;
};

// Clears everything but the lock; only while no service thread runs.
void dhcp_service_reset(dhcp_service* s);
void dhcp_lock(dhcp_service* s);
void dhcp_unlock(dhcp_service* s);
// Aborts the thread's wait when it waits, so that it looks at its timers again.
void dhcp_wake(dhcp_service* s);
// The loop of a service thread; returns once the finishing flag is seen.
void dhcp_service_loop(dhcp_service* s);
// Sets the outgoing interface of a socket to a kernel index (as an address in 0.0.0.0/8).
int32_t dhcp_set_out_interface(int32_t socket, uint32_t kernelIndex);
// Sends a message to port `port` of `addr` (host order).
int32_t dhcp_send_to(int32_t socket, const uint8_t* data, int size, uint32_t addr, uint16_t port);

// Whether the calling thread runs a callback of either module (info calls then skip the lock).
bool dhcp_in_callback_here();
// Calls a module's callback with its in-callback flag set (the module lock is held).
void dhcp_callback(dhcp_service* s, TejNetDhcpCallback callback, void* arg, int event, int32_t error);
// Socket option with an int value, and a bind to 0.0.0.0 at a port.
int32_t dhcp_set_int(int32_t socket, int level, int option, int value);
int32_t dhcp_bind_any(int32_t socket, uint16_t port);

// The client's and the server's message checks, for the fuzz targets.
bool libnet_dhcp_client_parse(const uint8_t* data, size_t size);
bool libnet_dhcp_server_parse(const uint8_t* data, size_t size);
