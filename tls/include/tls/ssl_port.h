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

// Module slots of an instance: each holds a data block, a table of the resources the
// module created (released with the instance) and a mutex guarding that table.
inline constexpr int32_t TEJ_SSL_MODULE_SLOTS = 7;
inline constexpr int32_t TEJ_SSL_MODULE_TLS = 0;         // data: the TLS layer's state (152 bytes)
inline constexpr int32_t TEJ_SSL_MODULE_CERT_STORE = 1;  // certificate stores (X509_STORE)
inline constexpr int32_t TEJ_SSL_MODULE_CERT_MGMT = 2;   // blocks of the instance's allocator
inline constexpr int32_t TEJ_SSL_MODULE_MUTEX = 3;       // TejSslMutex
inline constexpr int32_t TEJ_SSL_MODULE_SOCKET = 4;      // socket numbers
inline constexpr int32_t TEJ_SSL_MODULE_THREAD = 6;      // threads (TejPthread)
inline constexpr uint32_t TEJ_SSL_TLS_MODULE_DATA_SIZE = 152;

// Called for every resource still recorded when the instance ends, then once with the
// module's data block (null when it has none).
using TejSslResourceReleaseCallback = void (*)(int32_t instanceId, void* resource);
// Kept with the slot for the engine's own use.
using TejSslResourceAddCallback = int32_t (*)(int32_t instanceId, void* resource);

int32_t GC_createInstanceIDs();
int32_t MOCANA_initMocana(TejSslAllocCallback allocCallback, TejSslFreeCallback freeCallback, void* userArg,
                          int32_t* instanceId);
int32_t MOCANA_freeMocana(int32_t* instanceId);
// 0, or 0x80954526 for an unknown or stale id.
int32_t GC_verifyInstanceId(int32_t instanceId);
// 0, or 0x80954206 (index out of range or -1), 0x80954207 (entry not in use),
// 0x80954208 (id of an earlier generation).
int32_t GC_checkInstanceId(int32_t instanceId);
// Registers a module once: its resource table (tableMask one less than a power of two),
// its mutex and, for a data size above 0, a zeroed data block given back in data.
// 0x80954525 slot above 6, 0x80954526 unknown instance, 0x80954528 bad mask,
// 0x8095452a registered twice, 0x809517d5 out of memory.
int32_t GC_registerModule(int32_t instanceId, int32_t slot, uint32_t dataSize, uint32_t tableMask,
                          TejSslResourceAddCallback addCallback, TejSslResourceReleaseCallback releaseCallback,
                          void** data);
// Resource records under a key (the bytes of the resource's handle): 0x80954525 slot
// above 6, 0x80954526 unknown instance, 0x80954527 slot not registered, 0x80954528 null
// key, null resource or key length 0, 0x80954529 (removal) key not recorded.
int32_t GC_recordResource(int32_t instanceId, int32_t slot, const void* key, uint32_t keyLength, void* resource);
int32_t GC_removeResource(int32_t instanceId, int32_t slot, const void* key, uint32_t keyLength);
// The same, acting only when the flag's low byte is non-zero (0 otherwise).
int32_t GC_conditionalRecordResource(int32_t instanceId, int32_t slot, const void* key, uint32_t keyLength,
                                     void* resource, uint32_t flag);
int32_t GC_conditionalRemoveResource(int32_t instanceId, int32_t slot, const void* key, uint32_t keyLength,
                                     uint32_t flag);
// The module's data block, or null for an unregistered slot or an unknown id.
void* GC_getUserContext(int32_t instanceId, int32_t slot);
// The engine's random-number context, set once per instance (at its creation): a second
// setting gives 0x80954528, a null context 0x80951771, an unknown id 0x80954526.
void* GC_getRandomContext(int32_t instanceId);
int32_t GC_setRandomContext(int32_t instanceId, void* randomContext);

// Registrars of the module slots (certificate management 2, certificate stores 1, TLS
// layer 0, mutexes 3 and threads 6, sockets 4), and the shutdown functions, which have
// nothing to do.
int32_t CA_MGMT_init(int32_t instanceId);
int32_t CERT_STORE_init(int32_t instanceId);
int32_t GC_SSL_init(int32_t instanceId);
int32_t TEJ_rtosInit(int32_t instanceId);
int32_t TEJ_TCP_init(int32_t instanceId);
int32_t TEJ_rtosShutdown();
int32_t TEJ_TCP_shutdown();

// Engine mutexes: taken from the instance's pool and recorded in its mutex slot.
struct TejSslMutexRecord;
using TejSslMutex = TejSslMutexRecord*;
// 0 or 0x809516aa.
int32_t TEJ_mutexCreate(int32_t instanceId, TejSslMutex* mutex);
// 0, or 0x809516ab / 0x809516ac for a null mutex or a failure.
int32_t TEJ_mutexWait(TejSslMutex mutex);
int32_t TEJ_mutexRelease(TejSslMutex mutex);
// Destroys the mutex, removes its record, frees it and clears *mutex; 0 or 0x809516ad.
int32_t TEJ_mutexFree(int32_t instanceId, TejSslMutex* mutex);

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
