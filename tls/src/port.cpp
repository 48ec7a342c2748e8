// The engine's port layer: the instance table, allocation through the context pools,
// clocks and the socket reads and writes under the engine's codes.
#include "tls/ssl_port.h"

#include <cstring>
#include <mutex>

#include "host/clock.h"
#include "net/net.h"
#include "platform/kernel.h"
#include "platform/rtc.h"
#include "ssl_internal.h"

namespace {

constexpr uint32_t kInUse = 1u << 24;

struct Instance {
  TejSslAllocCallback alloc;
  TejSslFreeCallback release;
  void* userArg;
  SSL_CTX* sslCtx;
};

struct Entry {
  Instance* instance;
  uint32_t idWord;  // index, generation, in-use bit
  int32_t nextFree;
};

std::mutex gTableMutex;  // "TejNanoSslGc_mutex"
Entry gTable[TEJ_SSL_INSTANCE_TABLE_SIZE];
int32_t gFreeHead = -1;
bool gTableReady = false;

int32_t lookup(int32_t instanceId, Instance** out) {
  const uint32_t id = static_cast<uint32_t>(instanceId);
  const uint32_t index = id & 0xffff;
  if (instanceId == -1 || index >= TEJ_SSL_INSTANCE_TABLE_SIZE || !gTableReady) return TEJ_SSL_KIT_BAD_INDEX;
  std::lock_guard<std::mutex> guard(gTableMutex);
  const Entry& e = gTable[index];
  if ((e.idWord & kInUse) == 0) {
    // A free entry whose generation moved on refuses the old id as stale.
    return ((e.idWord ^ id) & 0xff0000) != 0 ? TEJ_SSL_KIT_STALE_ID : TEJ_SSL_KIT_NOT_IN_USE;
  }
  if (e.idWord != id) return TEJ_SSL_KIT_STALE_ID;
  if (out) *out = e.instance;
  return 0;
}

}  // namespace

int32_t GC_createInstanceIDs() {
  std::lock_guard<std::mutex> guard(gTableMutex);
  if (gTableReady) return 0;
  for (uint32_t i = 0; i < TEJ_SSL_INSTANCE_TABLE_SIZE; ++i) {
    gTable[i] = Entry{nullptr, i, i + 1 < TEJ_SSL_INSTANCE_TABLE_SIZE ? static_cast<int32_t>(i + 1) : -1};
  }
  gFreeHead = 0;
  gTableReady = true;
  return 0;
}

int32_t MOCANA_initMocana(TejSslAllocCallback allocCallback, TejSslFreeCallback freeCallback, void* userArg,
                          int32_t* instanceId) {
  if (allocCallback == nullptr || freeCallback == nullptr || instanceId == nullptr) return TEJ_SSL_KIT_NULL_POINTER;
  GC_createInstanceIDs();
  auto* instance = static_cast<Instance*>(allocCallback(sizeof(Instance), userArg));
  if (instance == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
  *instance = Instance{allocCallback, freeCallback, userArg, nullptr};
  std::lock_guard<std::mutex> guard(gTableMutex);
  if (gFreeHead < 0) {
    freeCallback(instance, userArg);
    return TEJ_SSL_KIT_NO_INSTANCE;
  }
  Entry& e = gTable[gFreeHead];
  gFreeHead = e.nextFree;
  e.instance = instance;
  e.idWord |= kInUse;
  *instanceId = static_cast<int32_t>(e.idWord);
  return 0;
}

int32_t MOCANA_freeMocana(int32_t* instanceId) {
  if (instanceId == nullptr) return TEJ_SSL_KIT_NULL_POINTER;
  Instance* instance = nullptr;
  const int32_t rc = lookup(*instanceId, &instance);
  if (rc != 0) return rc;
  if (instance->sslCtx) SSL_CTX_free(instance->sslCtx);
  {
    std::lock_guard<std::mutex> guard(gTableMutex);
    Entry& e = gTable[static_cast<uint32_t>(*instanceId) & 0xffff];
    const uint32_t generation = ((e.idWord >> 16) + 1) & 0xff;
    e.idWord = (e.idWord & 0xffff) | (generation << 16);
    e.instance = nullptr;
    e.nextFree = gFreeHead;
    gFreeHead = static_cast<int32_t>(e.idWord & 0xffff);
  }
  instance->release(instance, instance->userArg);
  *instanceId = 0;
  return 0;
}

int32_t GC_verifyInstanceId(int32_t instanceId) {
  return lookup(instanceId, nullptr) == 0 ? 0 : TEJ_SSL_KIT_UNKNOWN_INSTANCE;
}

int32_t GC_checkInstanceId(int32_t instanceId) { return lookup(instanceId, nullptr); }

void* GC_customMalloc(int32_t instanceId, size_t size) {
  Instance* instance = nullptr;
  if (lookup(instanceId, &instance) != 0) return nullptr;
  return instance->alloc(size, instance->userArg);
}

void GC_customFree(int32_t instanceId, void* block) {
  Instance* instance = nullptr;
  if (block == nullptr || lookup(instanceId, &instance) != 0) return;
  instance->release(block, instance->userArg);
}

void* libnanosslMalloc(size_t size, void* contextSlot) {
  return contextSlot ? static_cast<tejssl::Context*>(contextSlot)->pool.alloc(size) : nullptr;
}

void libnanosslFree(void* block, void* contextSlot) {
  if (contextSlot) static_cast<tejssl::Context*>(contextSlot)->pool.free(block);
}

namespace tejssl {

SSL_CTX* instanceSslCtx(int32_t instanceId) {
  Instance* instance = nullptr;
  return lookup(instanceId, &instance) == 0 ? instance->sslCtx : nullptr;
}

int32_t setInstanceSslCtx(int32_t instanceId, SSL_CTX* ctx) {
  Instance* instance = nullptr;
  const int32_t rc = lookup(instanceId, &instance);
  if (rc != 0) return TEJ_SSL_KIT_UNKNOWN_INSTANCE;
  if (instance->sslCtx != nullptr) return TEJ_SSL_KIT_BAD_ARGUMENT;
  instance->sslCtx = ctx;
  return 0;
}

}  // namespace tejssl

int32_t TEJ_deltaMS(const TejSslClockReading* start, TejSslClockReading* now) {
  const uint64_t us = host::clock::monotonicUs();
  const TejSslClockReading reading{static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000 * 1000)};
  int32_t elapsed = 0;
  if (start) {
    const int64_t ms = (static_cast<int64_t>(reading.seconds) - start->seconds) * 1000 +
                       (static_cast<int64_t>(reading.nanoseconds) - start->nanoseconds) / 1000000;
    elapsed = ms < 0 ? 0 : static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms);
  }
  if (now) *now = reading;
  return elapsed;
}

void TEJ_sleepMS(uint32_t milliseconds) { tejKernelUsleep(milliseconds * 1000); }

int32_t TEJ_timeGMT(TejSslCalendarTime* out) {
  if (out == nullptr) return TEJ_SSL_KIT_NULL_POINTER;
  // Certificate dates are UTC, so the engine's calendar time is too.
  TejRtcDateTime now{};
  const int32_t rc = tejRtcGetCurrentClock(&now, 0);
  if (rc < 0) return rc;
  *out = TejSslCalendarTime{static_cast<uint8_t>(now.year - 1970), static_cast<uint8_t>(now.month),
                            static_cast<uint8_t>(now.day),          static_cast<uint8_t>(now.hour),
                            static_cast<uint8_t>(now.minute),       static_cast<uint8_t>(now.second)};
  return 0;
}

int64_t TEJ_timeSeconds() {
  TejRtcTick tick = 0;
  if (tejRtcGetCurrentTick(&tick) != 0 || tick < TEJ_RTC_TICK_1970) return 0;
  return static_cast<int64_t>((tick - TEJ_RTC_TICK_1970) / 1000000);
}

int32_t TEJ_TCP_readSocketAvailable(int32_t instanceId, int socket, uint8_t* buffer, uint32_t size,
                                    uint32_t* count) {
  (void)instanceId;
  if (buffer == nullptr || count == nullptr) return TEJ_SSL_KIT_NULL_POINTER;
  if (socket < 0 || size == 0) return TEJ_SSL_KIT_BAD_SOCKET;
  *count = 0;
  const int32_t n = tejNetRecv(socket, buffer, size, 0);
  if (n == TEJ_NET_ERROR_WOULDBLOCK) return TEJ_SSL_KIT_WOULD_BLOCK;
  if (n < 0) return n;
  if (n == 0) return TEJ_SSL_KIT_PEER_CLOSED;
  *count = static_cast<uint32_t>(n);
  return 0;
}

int32_t TEJ_TCP_writeSocket(int32_t instanceId, int socket, const uint8_t* data, uint32_t size, uint32_t* count) {
  (void)instanceId;
  if (data == nullptr || count == nullptr) return TEJ_SSL_KIT_NULL_POINTER;
  if (socket < 0 || size == 0) return TEJ_SSL_KIT_BAD_SOCKET;
  const int32_t n = tejNetSend(socket, data, size, 0);
  if (n <= 0) {
    *count = 0;
    return n == TEJ_NET_ERROR_WOULDBLOCK ? TEJ_SSL_KIT_WOULD_BLOCK : n;
  }
  *count = static_cast<uint32_t>(n);
  return 0;
}
