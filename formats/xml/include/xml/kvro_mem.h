// Memory of the XML engine: the process-wide allocator hook, the count of engine users,
// the memory manager kVroMemMgr (direct blocks from the hook, optional first-fit pools)
// and the small object pool that recycles attribute and context records.
//
// Every engine object, table and buffer is taken through kVroMemAlloc and returned
// through kVroMemFree. No locks: engine users serialise their calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/kvro_result.h"

namespace tej::kVro {

// The allocator interface the engine's users install.
class MemAllocator {
 public:
  virtual ~MemAllocator() = default;
  virtual void* Malloc(size_t size, void* userData) = 0;
  virtual void Free(void* pointer, void* userData) = 0;
};

// The fallback allocator: the system library's malloc and free.
class DefaultAllocator : public MemAllocator {
 public:
  void* Malloc(size_t size, void* userData) override;
  void Free(void* pointer, void* userData) override;
};

extern uint8_t s_allocatorReplaced;          // 1 after a caller's allocator was installed
extern int32_t s_memMgrDebugLevel;
extern int32_t s_initializedInstanceCount;   // live engine users
extern int32_t s_kVroMemInitializeResult;    // facade code of the last first-user set-up

int32_t SetAllocator(MemAllocator* allocator, void* userData);
int32_t SetAllocatorInternal(MemAllocator* allocator, void* userData);
void SetDefaultAllocator();
MemAllocator* GetDefaultAllocator();
void DestroyDefaultAllocator();
MemAllocator* GetCurrentAllocator();
void* Malloc(size_t size);
void Free(void* pointer);
void* Realloc(void* pointer, size_t size);     // not provided: always null
void* MemAlign(size_t alignment, size_t size);  // not provided: always null
int32_t SetupMspace(size_t size);
void TearDownMspace();
int32_t SetMemManagerDebugLevel(int32_t level);
int32_t GetMemManagerDebugLevel();
int32_t IncrementInstanceCount();
void DecrementInstanceCount();
int32_t GetMemInitializeResult();

// Base of the engine's interface objects: allocated through the allocator hook.
class Object {
 public:
  static void* operator new(size_t size);
  static void operator delete(void* pointer);
  static void* operator new(size_t, void* place) { return place; }
  static void operator delete(void*, void*) {}
  virtual ~Object() = default;
};

}  // namespace tej::kVro

// Pool block header: four 32-bit words before the user area. Free-list links are
// stored as byte distances from the block itself.
struct kVroPoolBlock {
  int32_t prevSize;  // size of the free block just before this one, 0 when that one is in use
  int32_t size;      // positive free, negated in use, kVroPoolEnd at the end of a pool
  int32_t next;      // distance to the next free block
  int32_t prev;      // distance to the previous free block
};
static_assert(sizeof(kVroPoolBlock) == 16);

class kVroMemMgr {
 public:
  using ExpandCallback = kVResult (*)(uint32_t bytes);
  static constexpr int32_t kHeaderSize = 16;
  static constexpr int32_t kSpareSize = 16;
  static_assert(sizeof(kVroPoolBlock) == kHeaderSize);
  static constexpr uint32_t kDirectTag = 0x80000000u;  // block-size flag bit
  static constexpr int32_t kPoolEnd = INT32_MIN;

  explicit kVroMemMgr(tej::kVro::MemAllocator* allocator);
  ~kVroMemMgr();

  // Lays a pool into a caller's buffer: the first 44 bytes stay free for a manager
  // record, the sentinel sits at byte 44 and the free block at byte 60.
  kVResult Initialize(void* buffer, uint32_t length, ExpandCallback callback);
  // A new pool over the buffer (size 0 means 204800); it replaces the current pool.
  kVResult MakePool(void* buffer, uint32_t size);
  // A direct block from the allocator hook; the pool is never tried.
  void* MemAlloc(size_t n);
  // A block from the current pool (first fit); null when nothing fits.
  void* alloc(size_t n);
  void MemFree(void* pointer);
  // A larger copy of a block (zero-filled beyond the old contents); the old block is freed.
  void* MemRelocate(void* pointer, size_t extra);
  void Destroy();
  void DumpLeak() {}
  void MemReset() {}
  int32_t MemUsed() const { return -1; }
  int32_t MemRemain() const { return -1; }
  int32_t MemPeak() const { return -1; }
  bool isInitialized() const { return initialized_ != 0; }
  tej::kVro::MemAllocator* allocator() const { return allocator_; }
  void setArena(void* arena) { arena_ = arena; }
  void setExpandCallback(ExpandCallback callback) { expand_ = callback; }

  static void* operator new(size_t size);
  static void operator delete(void* pointer);
  static void* operator new(size_t, void* place) { return place; }
  static void operator delete(void*, void*) {}

 private:
  kVroPoolBlock* layPool(uint8_t* buffer, uint32_t size);
  static kVroPoolBlock* at(kVroPoolBlock* b, int32_t distance);
  static int32_t distance(kVroPoolBlock* from, kVroPoolBlock* to);
  void unlink(kVroPoolBlock* b);
  void linkAtTail(kVroPoolBlock* b);
  void* allocOnce(size_t n);

  ExpandCallback expand_ = nullptr;
  kVroPoolBlock* freeHead_ = nullptr;  // sentinel of the current pool
  void* arena_ = nullptr;
  int32_t headerSize_ = kHeaderSize;
  int32_t spareSize_ = kSpareSize;
  uint8_t initialized_ = 0;
  tej::kVro::MemAllocator* allocator_;
};

extern kVroMemMgr* MemMgr;
extern uint8_t s_vogapiMemInitialized;
extern uint8_t iskVroMemInitialized;

kVResult kVroMemInitializeCore(uint32_t size, kVroMemMgr::ExpandCallback callback);
kVResult kVroMemInitialize(uint32_t size, kVroMemMgr::ExpandCallback callback);
void kVroMemDestroyCore();
void kVroMemDestroy();
void* kVroMemAlloc(size_t n);
void kVroMemFree(void* pointer);
// Grows a table: by capacity + 5240 when that covers the need, else by twice the need.
// The capacity is updated; on failure the old buffer is freed and null returned.
void* kVroMemIncreaseBuf(void* buffer, uint32_t needed, uint32_t* capacity);
kVResult kVroMemExpand(void* buffer, uint32_t size);
int32_t kVroMemUsed();
int32_t kVroMemPeak();
int32_t kVroMemRemain();

// A recycling stack of up to 16 objects.
class kVroObjectPool {
 public:
  static constexpr int32_t kSlots = 16;
  kVResult Initialize() {
    count_ = 0;
    return kvro_code::kOk;
  }
  void* getObject() { return count_ < 1 ? nullptr : slots_[--count_]; }
  // 1 when kept, 0 when the pool is full (the caller frees the object).
  int32_t releaseObject(void* object) {
    if (count_ > kSlots - 1) return 0;
    slots_[count_++] = object;
    return 1;
  }
  int32_t count() const { return count_; }

 private:
  void* slots_[kSlots] = {};
  int32_t count_ = 0;
};
