// The engine's port layer: the instance table, allocation through the context pools,
// clocks and the socket reads and writes under the engine's codes.
#include "tls/ssl_port.h"

#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <new>

#include "host/clock.h"
#include "net/net.h"
#include "platform/kernel.h"
#include "platform/rtc.h"
#include "platform/thread.h"
#include "ssl_internal.h"

namespace {

// Keeps a fixed table of engine instances and hands out integer ids for them, so the engine refers
// to an instance by number and each call resolves that number again through lookup. An instance
// lives in memory from its own allocator callbacks and carries module slots, each a hash table of
// recorded resources with a release callback. MOCANA_initMocana claims a table entry first and
// registers the modules through the new id; MOCANA_freeMocana empties the slots while the id still
// resolves, then retires it. Slot locks may be held while gTableMutex is taken, so the reverse
// order must not be introduced. Mutex, clock and socket wrappers complete the layer, turning
// platform results into engine codes.
constexpr uint32_t kInUse = 1u << 24;
constexpr uint32_t kKeySeed = 0xab341c12u;  // initial value of the resource key hash

// One recorded resource; its key bytes follow the record.
struct Record {
  // Next record in the same bucket, newest first.
  Record* next;
  uint32_t hash;
  uint32_t keyLength;
  // Passed to the slot's release callback at instance end; some modules store a number here, such
  // as a socket, instead of an address.
  void* resource;
  uint8_t* key() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// State of one module within one instance. While registered is false the other fields hold their
// empty defaults; releaseSlot restores that state, so a slot can be registered again.
struct ModuleSlot {
  std::mutex lock;  // "TejNanoSsl_mutex": guards the resource table
  void* data = nullptr;
  TejSslResourceReleaseCallback release = nullptr;
  TejSslResourceAddCallback add = nullptr;
  Record** buckets = nullptr;
  // Bucket count minus one, so hash & mask picks a bucket without a division.
  uint32_t mask = 0;
  bool registered = false;
};

// Lives in memory of the instance's own allocator (constructed in place).
struct Instance {
  TejSslAllocCallback alloc = nullptr;
  TejSslFreeCallback release = nullptr;
  void* userArg = nullptr;
  void* randomContext = nullptr;
  ModuleSlot slots[TEJ_SSL_MODULE_SLOTS];
  // Owned by the instance once setInstanceSslCtx has accepted it; released in releaseInstance.
  SSL_CTX* sslCtx = nullptr;
};

// One table position. The instance pointer is set only while the in-use bit is, and nextFree
// counts only while it is not.
struct Entry {
  Instance* instance;
  // Bits 0-15 hold the index, 16-23 the generation, 24 the in-use bit. The first instance at index
  // 0 gets 0x01000000; after its release the word is 0x00010000, and the next one there gets
  // 0x01010000. The in-use bit means an issued id is never 0.
  uint32_t idWord;  // index, generation, in-use bit
  int32_t nextFree;
};

// Guards the entries, the free list and each instance's randomContext.
std::mutex gTableMutex;  // "TejNanoSslGc_mutex"
Entry gTable[TEJ_SSL_INSTANCE_TABLE_SIZE];
// Head of the free list threaded through nextFree, -1 when empty. The entry released last is
// handed out first.
int32_t gFreeHead = -1;
bool gTableReady = false;

// Resolves an id to its instance and tells apart a bad index, an unused entry and a stale id. The
// lock covers only the table read, so the caller must keep the instance from being released while
// it uses the pointer. A null out makes this a pure check.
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
  // The whole word is compared, so an id from an earlier generation fails although the entry is in
  // use again.
  if (e.idWord != id) return TEJ_SSL_KIT_STALE_ID;
  if (out) *out = e.instance;
  return 0;
}

// The slot of a live instance, for the module calls.
int32_t slotOf(int32_t instanceId, int32_t slot, Instance** instance, ModuleSlot** out) {
  if (slot < 0 || slot >= TEJ_SSL_MODULE_SLOTS) return TEJ_SSL_KIT_MODULE_RANGE;
  // The reason lookup gives is folded into one code; GC_checkInstanceId is the call that keeps it.
  if (lookup(instanceId, instance) != 0) return TEJ_SSL_KIT_UNKNOWN_INSTANCE;
  *out = &(*instance)->slots[slot];
  return 0;
}

// Xor, then multiply, per byte, wrapping at 32 bits. Records store the full hash, so a lookup can
// skip most byte comparisons.
uint32_t hashKey(const void* key, uint32_t length) {
  uint32_t h = kKeySeed;
  const auto* p = static_cast<const uint8_t*>(key);
  for (uint32_t i = 0; i < length; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Releases everything a registered slot holds and clears it.
void releaseSlot(int32_t instanceId, Instance* instance, ModuleSlot& m) {
  // Held while the callbacks run and not recursive: a release callback must not call the record,
  // remove or user context functions for its own slot. GC_customFree is allowed, as it takes only
  // the table lock.
  std::lock_guard<std::mutex> guard(m.lock);
  if (!m.registered) return;
  for (uint32_t b = 0; b <= m.mask; ++b) {
    while (Record* r = m.buckets[b]) {
      // Unlinked before the callback and the free, because r->next is gone once the record is
      // released.
      m.buckets[b] = r->next;
      if (m.release) m.release(instanceId, r->resource);
      instance->release(r, instance->userArg);
    }
  }
  instance->release(m.buckets, instance->userArg);
  // The callback gets the data block too, which is null for modules registered with size 0, so it
  // has to accept null. It must not free the block, since the next line does.
  if (m.release) m.release(instanceId, m.data);
  if (m.data) instance->release(m.data, instance->userArg);
  m.data = nullptr;
  m.buckets = nullptr;
  m.release = nullptr;
  m.add = nullptr;
  m.mask = 0;
  m.registered = false;
}

// Instance end, also for a creation that failed after the instance got its entry.
void releaseInstance(int32_t instanceId, Instance* instance) {
  instance->randomContext = nullptr;  // the engine's own, not ours to free
  TEJ_rtosShutdown();
  TEJ_TCP_shutdown();
  // Must come before the entry is retired: releaseMutex and releaseBlock free through
  // GC_customFree, which does nothing once the id no longer resolves. Slots that were never
  // registered are skipped, which lets a half-finished creation end here too.
  for (ModuleSlot& m : instance->slots) releaseSlot(instanceId, instance, m);
  if (instance->sslCtx) SSL_CTX_free(instance->sslCtx);
  {
    std::lock_guard<std::mutex> guard(gTableMutex);
    Entry& e = gTable[static_cast<uint32_t>(instanceId) & 0xffff];
    // The generation moves on at release, so ids still held elsewhere stop matching. It has eight
    // bits and goes from 255 back to 0.
    const uint32_t generation = ((e.idWord >> 16) + 1) & 0xff;
    e.idWord = (e.idWord & 0xffff) | (generation << 16);
    e.instance = nullptr;
    e.nextFree = gFreeHead;
    gFreeHead = static_cast<int32_t>(e.idWord & 0xffff);
  }
  // Copied out first, because both values live in the memory that is about to be destroyed and
  // freed.
  const TejSslFreeCallback release = instance->release;
  void* userArg = instance->userArg;
  instance->~Instance();
  release(instance, userArg);
}

// Release callbacks of the modules.
void releaseStore(int32_t, void* resource) {
  if (resource) X509_STORE_free(static_cast<X509_STORE*>(resource));
}
void releaseBlock(int32_t instanceId, void* resource) { GC_customFree(instanceId, resource); }
void releaseMutex(int32_t instanceId, void* resource);
// The pointer carries the socket number itself. Null, which arrives for the module's absent data
// block, reads as 0 and is not closed.
void releaseSocket(int32_t, void* resource) {
  const auto socket = reinterpret_cast<intptr_t>(resource);
  if (socket > 0 && socket <= INT32_MAX) tejNetSocketClose(static_cast<int>(socket));
}
void releaseThread(int32_t, void* resource) {
  if (resource) tejPthreadCancel(static_cast<TejPthread>(reinterpret_cast<uintptr_t>(resource)));
}
void releaseTlsLayer(int32_t, void*) {}  // the engine context goes with the instance

// Registers a module with 32 buckets and no data block. The local data only satisfies the non-null
// check of GC_registerModule.
int32_t registerPlain(int32_t instanceId, int32_t slot, TejSslResourceReleaseCallback release) {
  void* data = nullptr;
  return GC_registerModule(instanceId, slot, 0, 31, nullptr, release, &data);
}

}  // namespace

// Chains the entries into the free list once. Later calls return early, since a rebuild would drop
// live instances. Ids carry the index in 16 bits, so the table must not outgrow that.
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
  void* memory = allocCallback(sizeof(Instance), userArg);
  if (memory == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
  // Built in place in the callback's memory, so it ends with an explicit destructor call and the
  // free callback, not with delete.
  auto* instance = new (memory) Instance();
  instance->alloc = allocCallback;
  instance->release = freeCallback;
  instance->userArg = userArg;
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> guard(gTableMutex);
    if (gFreeHead >= 0) {
      Entry& e = gTable[gFreeHead];
      gFreeHead = e.nextFree;
      e.instance = instance;
      // Keeps the generation left by the previous release and only adds the in-use bit.
      e.idWord |= kInUse;
      id = static_cast<int32_t>(e.idWord);
    }
  }
  // Still 0 only if the free list was empty. No entry was taken, so the memory is given back here
  // and not through releaseInstance.
  if (id == 0) {
    instance->~Instance();
    freeCallback(memory, userArg);
    return TEJ_SSL_KIT_NO_INSTANCE;
  }
  // The modules register by id, which is why the table entry is filled before this. The first
  // failure skips the remaining steps, and the caller's instanceId stays unwritten.
  int32_t rc = TEJ_rtosInit(id);
  if (rc == 0) rc = TEJ_TCP_init(id);
  if (rc == 0) rc = CERT_STORE_init(id);
  if (rc == 0) rc = CA_MGMT_init(id);
  if (rc == 0) rc = GC_SSL_init(id);
  if (rc == 0) rc = GC_setRandomContext(id, RAND_get0_primary(nullptr));
  if (rc != 0) {
    releaseInstance(id, instance);
    return rc;
  }
  *instanceId = id;
  return 0;
}

int32_t MOCANA_freeMocana(int32_t* instanceId) {
  if (instanceId == nullptr) return TEJ_SSL_KIT_NULL_POINTER;
  Instance* instance = nullptr;
  const int32_t rc = lookup(*instanceId, &instance);
  if (rc != 0) return rc;
  // Every slot, the engine context and the instance memory go here; clearing the caller's id
  // afterwards leaves 0, which no live instance has.
  releaseInstance(*instanceId, instance);
  *instanceId = 0;
  return 0;
}

// ---- Module slots and resource records ----

int32_t GC_registerModule(int32_t instanceId, int32_t slot, uint32_t dataSize, uint32_t tableMask,
                          TejSslResourceAddCallback addCallback, TejSslResourceReleaseCallback releaseCallback,
                          void** data) {
  Instance* instance = nullptr;
  ModuleSlot* m = nullptr;
  if (int32_t rc = slotOf(instanceId, slot, &instance, &m); rc != 0) return rc;
  // The mask must be a power of two minus one: 31 & 32 is 0 and passes, 20 & 21 is 20 and is
  // refused. A mask of 0 gives a single bucket.
  if (data == nullptr || (tableMask & (tableMask + 1)) != 0 || tableMask > 0xffff) return TEJ_SSL_KIT_BAD_ARGUMENT;
  std::lock_guard<std::mutex> guard(m->lock);
  if (m->registered) return TEJ_SSL_KIT_REGISTERED;
  const size_t tableBytes = (static_cast<size_t>(tableMask) + 1) * sizeof(Record*);
  auto** buckets = static_cast<Record**>(instance->alloc(tableBytes, instance->userArg));
  // Not attempted when the bucket table failed, so the check below has at most the table to give
  // back.
  void* block = dataSize > 0 && buckets ? instance->alloc(dataSize, instance->userArg) : nullptr;
  if (buckets == nullptr || (dataSize > 0 && block == nullptr)) {
    if (buckets) instance->release(buckets, instance->userArg);
    return TEJ_SSL_KIT_NO_MEMORY;
  }
  std::memset(buckets, 0, tableBytes);
  if (block) std::memset(block, 0, dataSize);
  m->buckets = buckets;
  m->mask = tableMask;
  m->data = block;
  m->add = addCallback;
  m->release = releaseCallback;
  m->registered = true;
  *data = block;
  return 0;
}

int32_t GC_recordResource(int32_t instanceId, int32_t slot, const void* key, uint32_t keyLength, void* resource) {
  Instance* instance = nullptr;
  ModuleSlot* m = nullptr;
  if (int32_t rc = slotOf(instanceId, slot, &instance, &m); rc != 0) return rc;
  // A null resource is refused, so a number stored as a pointer cannot be 0. The length limit also
  // keeps the record size from overflowing.
  if (key == nullptr || keyLength == 0 || resource == nullptr || keyLength > 0xffff) return TEJ_SSL_KIT_BAD_ARGUMENT;
  const uint32_t hash = hashKey(key, keyLength);
  std::lock_guard<std::mutex> guard(m->lock);
  if (!m->registered) return TEJ_SSL_KIT_NOT_REGISTERED;
  auto* r = static_cast<Record*>(instance->alloc(sizeof(Record) + keyLength, instance->userArg));
  if (r == nullptr) return TEJ_SSL_KIT_NO_MEMORY;
  // A reference into the bucket array, so assigning head below publishes the record, after its key
  // is in place. Equal keys are not looked for; a second record goes in front of the first.
  Record*& head = m->buckets[hash & m->mask];
  *r = Record{head, hash, keyLength, resource};
  std::memcpy(r->key(), key, keyLength);
  head = r;
  return 0;
}

// Drops only the record, without calling the release callback: the resource stays with the caller,
// who must dispose of it. With equal keys the newest record goes first.
int32_t GC_removeResource(int32_t instanceId, int32_t slot, const void* key, uint32_t keyLength) {
  Instance* instance = nullptr;
  ModuleSlot* m = nullptr;
  if (int32_t rc = slotOf(instanceId, slot, &instance, &m); rc != 0) return rc;
  if (key == nullptr || keyLength == 0) return TEJ_SSL_KIT_BAD_ARGUMENT;
  const uint32_t hash = hashKey(key, keyLength);
  std::lock_guard<std::mutex> guard(m->lock);
  if (!m->registered) return TEJ_SSL_KIT_NOT_REGISTERED;
  for (Record** p = &m->buckets[hash & m->mask]; *p; p = &(*p)->next) {
    Record* r = *p;
    if (r->hash != hash || r->keyLength != keyLength || std::memcmp(r->key(), key, keyLength) != 0) continue;
    *p = r->next;
    instance->release(r, instance->userArg);
    return 0;
  }
  return TEJ_SSL_KIT_NO_RECORD;
}

int32_t GC_conditionalRecordResource(int32_t instanceId, int32_t slot, const void* key, uint32_t keyLength,
                                     void* resource, uint32_t flag) {
  // Only the low byte of the flag counts: 0x100 records nothing and still returns 0.
  return (flag & 0xff) != 0 ? GC_recordResource(instanceId, slot, key, keyLength, resource) : 0;
}

int32_t GC_conditionalRemoveResource(int32_t instanceId, int32_t slot, const void* key, uint32_t keyLength,
                                     uint32_t flag) {
  return (flag & 0xff) != 0 ? GC_removeResource(instanceId, slot, key, keyLength) : 0;
}

// Null can mean an unknown instance, an unregistered slot or a module without a data block.
void* GC_getUserContext(int32_t instanceId, int32_t slot) {
  Instance* instance = nullptr;
  ModuleSlot* m = nullptr;
  if (slotOf(instanceId, slot, &instance, &m) != 0) return nullptr;
  std::lock_guard<std::mutex> guard(m->lock);
  return m->registered ? m->data : nullptr;
}

void* GC_getRandomContext(int32_t instanceId) {
  Instance* instance = nullptr;
  if (lookup(instanceId, &instance) != 0) return nullptr;
  std::lock_guard<std::mutex> guard(gTableMutex);
  return instance->randomContext;
}

int32_t GC_setRandomContext(int32_t instanceId, void* randomContext) {
  Instance* instance = nullptr;
  if (lookup(instanceId, &instance) != 0) return TEJ_SSL_KIT_UNKNOWN_INSTANCE;
  if (randomContext == nullptr) return TEJ_SSL_KIT_NULL_POINTER;
  std::lock_guard<std::mutex> guard(gTableMutex);
  // Can be set once per instance. MOCANA_initMocana already does so, so later calls on a finished
  // instance are refused.
  if (instance->randomContext != nullptr) return TEJ_SSL_KIT_BAD_ARGUMENT;
  instance->randomContext = randomContext;
  return 0;
}

int32_t CA_MGMT_init(int32_t instanceId) { return registerPlain(instanceId, TEJ_SSL_MODULE_CERT_MGMT, releaseBlock); }
int32_t CERT_STORE_init(int32_t instanceId) {
  return registerPlain(instanceId, TEJ_SSL_MODULE_CERT_STORE, releaseStore);
}
int32_t GC_SSL_init(int32_t instanceId) {
  void* data = nullptr;
  // The one module here with a data block, zeroed at registration and freed by releaseSlot, as its
  // callback does nothing.
  return GC_registerModule(instanceId, TEJ_SSL_MODULE_TLS, TEJ_SSL_TLS_MODULE_DATA_SIZE, 1, nullptr, releaseTlsLayer,
                           &data);
}
int32_t TEJ_rtosInit(int32_t instanceId) {
  const int32_t rc = registerPlain(instanceId, TEJ_SSL_MODULE_MUTEX, releaseMutex);
  return rc != 0 ? rc : registerPlain(instanceId, TEJ_SSL_MODULE_THREAD, releaseThread);
}
int32_t TEJ_TCP_init(int32_t instanceId) { return registerPlain(instanceId, TEJ_SSL_MODULE_SOCKET, releaseSocket); }
int32_t TEJ_rtosShutdown() { return 0; }
int32_t TEJ_TCP_shutdown() { return 0; }

// ---- Engine mutexes ----

struct TejSslMutexRecord {
  TejPthreadMutex mutex;
};

namespace {

// Serves both releaseSlot at instance end and TEJ_mutexCreate when recording fails. It leaves the
// slot's records alone, so it can run under the slot lock.
void releaseMutex(int32_t instanceId, void* resource) {
  if (resource == nullptr) return;
  auto* record = static_cast<TejSslMutexRecord*>(resource);
  tejPthreadMutexDestroy(&record->mutex);
  GC_customFree(instanceId, record);
}

}  // namespace

int32_t TEJ_mutexCreate(int32_t instanceId, TejSslMutex* mutex) {
  if (mutex == nullptr) return TEJ_SSL_KIT_MUTEX_CREATE;
  auto* record = static_cast<TejSslMutexRecord*>(GC_customMalloc(instanceId, sizeof(TejSslMutexRecord)));
  if (record == nullptr) return TEJ_SSL_KIT_MUTEX_CREATE;
  record->mutex = nullptr;
  if (tejPthreadMutexInit(&record->mutex, nullptr, "TejNanoSsl_mutex") != 0) {
    GC_customFree(instanceId, record);
    return TEJ_SSL_KIT_MUTEX_CREATE;
  }
  // The key is the record's address, taken as the bytes of the local pointer, and the resource is
  // that same address. TEJ_mutexFree rebuilds the same key from the handle.
  if (GC_recordResource(instanceId, TEJ_SSL_MODULE_MUTEX, &record, sizeof record, record) != 0) {
    releaseMutex(instanceId, record);
    return TEJ_SSL_KIT_MUTEX_CREATE;
  }
  *mutex = record;
  return 0;
}

int32_t TEJ_mutexWait(TejSslMutex mutex) {
  if (mutex == nullptr || tejPthreadMutexLock(&mutex->mutex) != 0) return TEJ_SSL_KIT_MUTEX_WAIT;
  return 0;
}

int32_t TEJ_mutexRelease(TejSslMutex mutex) {
  if (mutex == nullptr || tejPthreadMutexUnlock(&mutex->mutex) != 0) return TEJ_SSL_KIT_MUTEX_RELEASE;
  return 0;
}

int32_t TEJ_mutexFree(int32_t instanceId, TejSslMutex* mutex) {
  if (mutex == nullptr || *mutex == nullptr) return TEJ_SSL_KIT_MUTEX_FREE;
  TejSslMutexRecord* record = *mutex;
  // Removed from the slot first, so instance end does not destroy the mutex a second time. A
  // handle that is not recorded for this instance is refused with nothing freed.
  if (GC_removeResource(instanceId, TEJ_SSL_MODULE_MUTEX, &record, sizeof record) != 0) return TEJ_SSL_KIT_MUTEX_FREE;
  const int32_t destroyed = tejPthreadMutexDestroy(&record->mutex);
  GC_customFree(instanceId, record);
  *mutex = nullptr;
  // A failed destroy is reported, but the block is already freed and the handle cleared, so the
  // call must not be repeated.
  return destroyed == 0 ? 0 : TEJ_SSL_KIT_MUTEX_FREE;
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

// For an id that no longer resolves the block is left alone, as the allocator it came from can no
// longer be found.
void GC_customFree(int32_t instanceId, void* block) {
  Instance* instance = nullptr;
  if (block == nullptr || lookup(instanceId, &instance) != 0) return;
  instance->release(block, instance->userArg);
}

// contextSlot is the userArg given to MOCANA_initMocana, here the Context whose pool serves the
// instance; a full pool therefore shows up as null.
void* libnanosslMalloc(size_t size, void* contextSlot) {
  return contextSlot ? static_cast<tejssl::Context*>(contextSlot)->pool.alloc(size) : nullptr;
}

void libnanosslFree(void* block, void* contextSlot) {
  if (contextSlot) static_cast<tejssl::Context*>(contextSlot)->pool.free(block);
}

namespace tejssl {

// The pointer is borrowed: it lasts only as long as the instance, and callers must not free it.
SSL_CTX* instanceSslCtx(int32_t instanceId) {
  Instance* instance = nullptr;
  return lookup(instanceId, &instance) == 0 ? instance->sslCtx : nullptr;
}

// Takes ownership only on success. On failure the caller keeps ctx and has to free it, as
// tejSslInit does.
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
  // Splits microseconds into seconds and nanoseconds: 1234567 us becomes 1 s and 234567000 ns.
  const TejSslClockReading reading{static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000 * 1000)};
  int32_t elapsed = 0;
  if (start) {
    // The signed arithmetic lets the nanosecond part go negative: from 1 s 900000000 ns to 3 s
    // 100000000 ns is 2000 - 800 = 1200 ms.
    const int64_t ms = (static_cast<int64_t>(reading.seconds) - start->seconds) * 1000 +
                       (static_cast<int64_t>(reading.nanoseconds) - start->nanoseconds) / 1000000;
    // A start later than now counts as 0, and long spans stop at INT32_MAX.
    elapsed = ms < 0 ? 0 : static_cast<int32_t>(ms > INT32_MAX ? INT32_MAX : ms);
  }
  // Written last, so start and now may point to the same reading, which then moves forward with
  // each call.
  if (now) *now = reading;
  return elapsed;
}

void TEJ_sleepMS(uint32_t milliseconds) { tejKernelUsleep(milliseconds * 1000); }

int32_t TEJ_timeGMT(TejSslCalendarTime* out) {
  if (out == nullptr) return TEJ_SSL_KIT_NULL_POINTER;
  // Certificate dates are UTC, so the engine's calendar time is too.
  TejRtcDateTime now{};
  // Offset 0 asks for UTC. The year is stored as one byte counted from 1970, so 2024 becomes 54.
  const int32_t rc = tejRtcGetCurrentClock(&now, 0);
  if (rc < 0) return rc;
  *out = TejSslCalendarTime{static_cast<uint8_t>(now.year - 1970), static_cast<uint8_t>(now.month),
                            static_cast<uint8_t>(now.day),          static_cast<uint8_t>(now.hour),
                            static_cast<uint8_t>(now.minute),       static_cast<uint8_t>(now.second)};
  return 0;
}

int64_t TEJ_timeSeconds() {
  TejRtcTick tick = 0;
  // The second test keeps the unsigned subtraction from wrapping for a clock set before 1970.
  // Callers see 0 for both cases.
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
  // Other network errors pass through unchanged, so callers can see codes outside the engine's own
  // set; count is 0 by then.
  if (n < 0) return n;
  // Size 0 was refused above, so a zero result means the peer has closed and not that nothing was
  // asked for.
  if (n == 0) return TEJ_SSL_KIT_PEER_CLOSED;
  *count = static_cast<uint32_t>(n);
  return 0;
}

int32_t TEJ_TCP_writeSocket(int32_t instanceId, int socket, const uint8_t* data, uint32_t size, uint32_t* count) {
  (void)instanceId;
  if (data == nullptr || count == nullptr) return TEJ_SSL_KIT_NULL_POINTER;
  if (socket < 0 || size == 0) return TEJ_SSL_KIT_BAD_SOCKET;
  const int32_t n = tejNetSend(socket, data, size, 0);
  // A send that returns 0 ends as result 0 with count 0, so a caller must look at count as well as
  // the result.
  if (n <= 0) {
    *count = 0;
    return n == TEJ_NET_ERROR_WOULDBLOCK ? TEJ_SSL_KIT_WOULD_BLOCK : n;
  }
  *count = static_cast<uint32_t>(n);
  // Fewer bytes than size may have gone out; count tells where the caller has to continue.
  return 0;
}
