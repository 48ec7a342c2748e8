// The TLS engine's port layer: independent engine instances addressed by ids (one per
// TLS context), their allocation through the context's pool, and the operating-system
// services the engine uses (mutexes, clocks, calendar time, socket reads and writes
// over the network library with the engine's codes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tls/ssl_errors.h"

// Allocation callbacks of an instance; the user argument is the TLS context slot.
using TejSslAllocCallback = void* (*)(size_t size, void* userArg);
using TejSslFreeCallback = void (*)(void* block, void* userArg);

// Calendar time for the engine: year minus 1970, month, day, hour, minute, second (UTC).
struct TejSslCalendarTime {
  uint8_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};

// A monotonic clock reading.
struct TejSslClockReading {
  uint32_t seconds;
  uint32_t nanoseconds;
};

// Instance ids: bits 0-15 the table entry, bits 16-23 its generation, bit 24 in use.
inline constexpr uint32_t TEJ_SSL_INSTANCE_TABLE_SIZE = 128;

int32_t GC_createInstanceIDs();
int32_t MOCANA_initMocana(TejSslAllocCallback allocCallback, TejSslFreeCallback freeCallback, void* userArg,
                          int32_t* instanceId);
int32_t MOCANA_freeMocana(int32_t* instanceId);
// 0, or 0x80954526 for an unknown or stale id.
int32_t GC_verifyInstanceId(int32_t instanceId);
// 0, or 0x80954206 (index out of range or -1), 0x80954207 (entry not in use),
// 0x80954208 (id of an earlier generation).
int32_t GC_checkInstanceId(int32_t instanceId);
void* GC_customMalloc(int32_t instanceId, size_t size);
void GC_customFree(int32_t instanceId, void* block);

void* libnanosslMalloc(size_t size, void* contextSlot);
void libnanosslFree(void* block, void* contextSlot);

int32_t TEJ_deltaMS(const TejSslClockReading* start, TejSslClockReading* now);
void TEJ_sleepMS(uint32_t milliseconds);
int32_t TEJ_timeGMT(TejSslCalendarTime* out);
// The current UTC time in seconds since 1970, as the engine compares certificate dates.
int64_t TEJ_timeSeconds();

// One receive (at most size bytes) and one send on a socket, with the engine's codes:
// would-block 0x80951725, peer closed 0x8095170d, other network errors unchanged.
int32_t TEJ_TCP_readSocketAvailable(int32_t instanceId, int socket, uint8_t* buffer, uint32_t size,
                                    uint32_t* count);
int32_t TEJ_TCP_writeSocket(int32_t instanceId, int socket, const uint8_t* data, uint32_t size, uint32_t* count);
