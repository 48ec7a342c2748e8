// Library-internal interface of the network library: the lock, memory areas, runtime
// bodies, the system-call wrapper and the hooks between the units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/net_sys.h"
#include "net/net.h"

// ---- Memory areas -----------------------------------------------------------------

// Descriptor of one managed area (the main area or a pool). Block headers inside the
// area are 16 bytes: offsets of the next and previous block, the data size and a spare
// word that keeps the data on an 8-byte boundary.
struct libnet_block {
  uint32_t next;  // offset from the area start, kLibnetNone for none
  uint32_t prev;
  int32_t size;
  uint32_t spare;
};
static_assert(sizeof(libnet_block) == 16);
inline constexpr uint32_t kLibnetNone = 0xFFFFFFFFu;

struct libnet_meminfo {
  libnet_block* usedHead;
  libnet_block* usedTail;
  libnet_block* freeHead;
  libnet_block* freeTail;
  uint8_t* start;
  uint8_t* end;
  char name[32];
  void* raw;
  TejNetSync lock;
  int32_t freeSize;
  int32_t minFree;
  int32_t reserve;
  int32_t blocks;
};
// Holds pointers: only the field order is fixed.
static_assert(offsetof(libnet_meminfo, usedHead) < offsetof(libnet_meminfo, freeHead) &&
              offsetof(libnet_meminfo, freeTail) < offsetof(libnet_meminfo, start) &&
              offsetof(libnet_meminfo, end) < offsetof(libnet_meminfo, name) &&
              offsetof(libnet_meminfo, name) < offsetof(libnet_meminfo, raw) &&
              offsetof(libnet_meminfo, raw) < offsetof(libnet_meminfo, lock) &&
              offsetof(libnet_meminfo, lock) < offsetof(libnet_meminfo, freeSize) &&
              offsetof(libnet_meminfo, freeSize) < offsetof(libnet_meminfo, minFree) &&
              offsetof(libnet_meminfo, minFree) < offsetof(libnet_meminfo, reserve) &&
              offsetof(libnet_meminfo, reserve) < offsetof(libnet_meminfo, blocks));

int32_t libnet_mem_initialize(libnet_meminfo* info, void* memory, size_t size, int32_t reserve);
void libnet_mem_finalize(libnet_meminfo* info);
void* libnet_malloc(libnet_meminfo* info, int size, int flags);
void libnet_free(libnet_meminfo* info, void* ptr);
void* libnet_malloc_main(int size, int flags);
void libnet_free_main(void* ptr);
int32_t libnet_mem_get_size(const void* ptr);
libnet_meminfo* libnet_pool_get(int32_t poolId);
libnet_meminfo* libnet_pool_get_main();

// ---- Library lock, start state and error number ------------------------------------

bool libnet_is_initialized();
void libnet_enter();
int32_t libnet_leave(int32_t result);
void* libnet_leave_with_ptr(void* ptr);
void libnet_lock();
void libnet_unlock();
void libnet_make_errno(int32_t result);
void libnet_set_errno(int32_t value);

// Locked call: checks the start, takes the lock, runs body, sets the error number.
template <typename F>
int32_t libnet_locked(F&& body) {
  if (!libnet_is_initialized()) {
    libnet_set_errno(TEJ_NET_ERRNO_NOT_INITIALIZED);
    return TEJ_NET_ERROR_NOT_INITIALIZED;
  }
  libnet_enter();
  const int32_t r = body();
  libnet_make_errno(r);
  return libnet_leave(r);
}

// Guarded call: checks the start and sets the error number, without the lock.
template <typename F>
int32_t libnet_guarded(F&& body) {
  if (!libnet_is_initialized()) {
    libnet_set_errno(TEJ_NET_ERRNO_NOT_INITIALIZED);
    return TEJ_NET_ERROR_NOT_INITIALIZED;
  }
  const int32_t r = body();
  libnet_make_errno(r);
  return r;
}

// ---- Runtime ------------------------------------------------------------------------

int32_t libnet_thread_create(TejPthread* thread, TejNetThreadParam* param, const char* name);
TejPthread libnet_thread_get_id();
int32_t libnet_thread_join(TejPthread thread);
[[noreturn]] void libnet_thread_exit();
int32_t libnet_usleep(int microseconds);
int32_t libnet_sync_create(TejNetSync* sync, uint32_t initialValue, const char* name);
int32_t libnet_sync_destroy(TejNetSync* sync);
uint32_t libnet_sync_wait(TejNetSync* sync, int32_t* timeoutUs);
int32_t libnet_sync_signal(TejNetSync* sync, uint32_t bits);
uint64_t libnet_get_system_time();
int32_t libnet_random_initialize(uint32_t seed);
uint32_t libnet_get_random();
void libnet_make_unique_name(uint32_t value, char* text, int lastIndex);
// The module sync objects 0 and 1, created by the start.
TejNetSync* libnet_module_sync(int number);

// ---- System-call layer ------------------------------------------------------------

// Runs one kernel step with the layer's rules: start check, retry on interruption, the
// 0x80410100 + error number convention mirrored into the error number.
template <typename F>
int32_t libnet_syscall(F&& call) {
  if (!libnet_is_initialized()) return TEJ_NET_ERROR_NOT_INITIALIZED;
  for (;;) {
    const long r = call();
    if (r >= 0) return static_cast<int32_t>(r);
    const int64_t neg = -static_cast<int64_t>(r);
    if (static_cast<uint64_t>(neg) & 0x0FFF0000u) {
      libnet_set_errno(TEJ_NET_ERRNO_OTHER);
      return static_cast<int32_t>(r);
    }
    int e = static_cast<int>(neg);
    if (e == 4) continue;
    if (e == 38) e = 9;
    if (e == host::net::kAborted) e = 4;
    libnet_set_errno(e);
    return TEJ_NET_ERROR_KERNEL_BASE + (e & 0xFF);
  }
}

int32_t libnet_netcontrol(int kernelIndex, int code, void* buf, int len);
// Kernel record of one interface number: 1 found (copied when rec is given), 0 absent,
// or an error.
int32_t libnet_get_if_record(int ifNumber, TejNetInterfaceRecord* rec);
// Strict IPv4 text parser shared with the resolver and resolv.conf reader.
int32_t libnet_inet_pton(const char* text, TejNetInAddr* addr, bool lenient);
int32_t libnet_epoll_wait_raw(int epollId, TejNetEpollEvent* events, int maxEvents, int* timeoutUs);

// ---- Resolver, cache and DNS settings ----------------------------------------------

int32_t libnet_resolver_initialize();
int32_t libnet_resolver_finalize();
int32_t libnet_resolver_descriptor_cb(TejNetEpollEvent* event);
int32_t libnet_resolver_clear_dns_cache();
int32_t libnet_resolver_create(const char* name, int32_t poolId, int flags);
int32_t libnet_resolver_start_ntoa(int id, const char* hostname, TejNetInAddr* addr, int timeoutUs, int retries,
                                   int flags);
int32_t libnet_resolver_start_aton(int id, const TejNetInAddr* addr, char* hostname, int size, int timeoutUs,
                                   int retries, int flags);
int32_t libnet_resolver_get_error(int id, int32_t* error);
int32_t libnet_resolver_abort(int id, int flags);
int32_t libnet_resolver_destroy(int id);

int32_t libnet_get_dns_info(TejNetDnsServers* servers);
void ___tej_net_ctl_set_dns();

// ---- Routes ----------------------------------------------------------------------

int32_t libnet_get_route_info(int ifNumber, int family, TejNetRouteRecord* records, int capacity, int flags);
// Routing-socket messages (version 5) in buffers of kLibnetRouteMessageSize bytes:
// libnet_route_message builds one with the socket addresses given (each may be null) and
// returns its length; libnet_route_reply reads the replies on routing socket s until the
// one with sequence number seq: its length, 0 when a read returned nothing, or an error.
inline constexpr int kLibnetRouteMessageSize = 604;
int libnet_route_message(uint8_t* buf, int type, int flags, int seq, const uint8_t* dst, const uint8_t* gateway,
                         const uint8_t* mask);
int32_t libnet_route_reply(int32_t s, int seq, uint8_t* reply);
// The get message (in a buffer of kLibnetRouteMessageSize bytes) that asks the kernel for
// its entry of an IPv4 address; its length.
int libnet_route_get_message(uint8_t* buf, int seq, const TejNetInAddr* addr);
// The route printer's address column: sa and mask are socket addresses (mask may be
// null); appends the text padded to width, or nothing when it cannot be shown.
void libnet_route_address_column(std::string& line, const uint8_t* sa, const uint8_t* mask, size_t width);

// ---- Interface counter baseline (allocated by the start) ----------------------------

TejNetInterfaceCounters* libnet_if_baseline();
