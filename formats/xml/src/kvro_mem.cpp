// The engine's allocator hook, user count and memory manager.
#include "xml/kvro_mem.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tej::kVro {

// Hands out the engine's memory through a replaceable allocator and keeps one manager, MemMgr,
// alive while somebody uses it. kVroMemAlloc and kVroMemFree go through MemMgr, whose MemAlloc
// takes single blocks from g_current; a separate path, alloc, carves blocks out of a pool with a
// free list. Both kinds carry a 16-byte header in front of the user's bytes, by which MemFree
// tells them apart. The engine comes up through IncrementInstanceCount or kVroMemInitialize and
// can go down once the instance count is 0 and s_vogapiMemInitialized is clear.
uint8_t s_allocatorReplaced = 0;
int32_t s_memMgrDebugLevel = 0;
int32_t s_initializedInstanceCount = 0;
int32_t s_kVroMemInitializeResult = 0;

namespace {
MemAllocator* g_current = nullptr;
void* g_userData = nullptr;
DefaultAllocator* g_default = nullptr;
}  // namespace

void* DefaultAllocator::Malloc(size_t size, void*) { return std::malloc(size); }
void DefaultAllocator::Free(void* pointer, void*) { std::free(pointer); }

MemAllocator* GetDefaultAllocator() {
  if (g_default == nullptr) g_default = new (std::nothrow) DefaultAllocator();
  return g_default;
}

void SetDefaultAllocator() {
  g_current = GetDefaultAllocator();
  g_userData = nullptr;
}

int32_t SetAllocatorInternal(MemAllocator* allocator, void* userData) {
  if (allocator == nullptr) {
    SetDefaultAllocator();
    return 0;
  }
  g_current = allocator;
  g_userData = userData;
  if (allocator != g_default) s_allocatorReplaced = 1;
  return 0;
}

int32_t SetAllocator(MemAllocator* allocator, void* userData) {
  SetAllocatorInternal(allocator, userData);
  if (allocator == nullptr) s_allocatorReplaced = 0;
  return 0;
}

void DestroyDefaultAllocator() {
  if (g_current != nullptr && g_current == g_default) {
    g_current = nullptr;
    g_userData = nullptr;
  }
  delete g_default;
  g_default = nullptr;
}

MemAllocator* GetCurrentAllocator() { return g_current; }

void* Malloc(size_t size) {
  if (g_current == nullptr) SetDefaultAllocator();
  return g_current != nullptr ? g_current->Malloc(size, g_userData) : nullptr;
}

void Free(void* pointer) {
  if (g_current == nullptr) SetDefaultAllocator();
  if (g_current != nullptr) g_current->Free(pointer, g_userData);
}

void* Realloc(void*, size_t) { return nullptr; }
void* MemAlign(size_t, size_t) { return nullptr; }
int32_t SetupMspace(size_t) { return 0; }
void TearDownMspace() {}

int32_t SetMemManagerDebugLevel(int32_t level) {
  s_memMgrDebugLevel = level;
  return 0;
}
int32_t GetMemManagerDebugLevel() { return s_memMgrDebugLevel; }

// The first user brings up the engine. The count rises even when that fails, so each call needs
// its DecrementInstanceCount.
int32_t IncrementInstanceCount() {
  kVResult engine = kvro_code::kOk;
  if (s_initializedInstanceCount == 0) engine = kVroMemInitializeCore(204800, nullptr);
  ++s_initializedInstanceCount;
  s_kVroMemInitializeResult = kVResultToResult_t(engine);
  return s_kVroMemInitializeResult;
}

void DecrementInstanceCount() {
  if (s_initializedInstanceCount >= 1) --s_initializedInstanceCount;
  // The count has to drop first, as kVroMemDestroyCore refuses while it is above 0. The manager
  // goes before the default allocator, which may still have to take back its memory.
  if (s_initializedInstanceCount == 0) {
    kVroMemDestroyCore();
    DestroyDefaultAllocator();
  }
}

int32_t GetMemInitializeResult() { return s_kVroMemInitializeResult; }

void* Object::operator new(size_t size) {
  void* p = Malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void Object::operator delete(void* pointer) { Free(pointer); }

}  // namespace tej::kVro

kVroMemMgr* MemMgr = nullptr;
uint8_t s_vogapiMemInitialized = 0;
uint8_t iskVroMemInitialized = 0;

namespace {
constexpr size_t kBuiltInPool = 128;  // sentinel + one 96-byte free block + end marker

size_t roundUp4(size_t n) { return (n + 3) & ~size_t(3); }
}  // namespace

kVroMemMgr::kVroMemMgr(tej::kVro::MemAllocator* allocator) : allocator_(allocator) {}

kVroMemMgr::~kVroMemMgr() { Destroy(); }

void* kVroMemMgr::operator new(size_t size) {
  void* p = MemMgr != nullptr ? MemMgr->MemAlloc(size) : tej::kVro::Malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void kVroMemMgr::operator delete(void* pointer) {
  if (MemMgr != nullptr) {
    MemMgr->MemFree(pointer);
  } else {
    tej::kVro::Free(pointer);
  }
}

// Links are signed byte distances from the block that holds them, not pointers. A distance of 0
// means the block itself, so a lone sentinel is an empty ring.
kVroPoolBlock* kVroMemMgr::at(kVroPoolBlock* b, int32_t d) {
  return reinterpret_cast<kVroPoolBlock*>(reinterpret_cast<uint8_t*>(b) + d);
}

int32_t kVroMemMgr::distance(kVroPoolBlock* from, kVroPoolBlock* to) {
  return int32_t(reinterpret_cast<uint8_t*>(to) - reinterpret_cast<uint8_t*>(from));
}

void kVroMemMgr::unlink(kVroPoolBlock* b) {
  kVroPoolBlock* n = at(b, b->next);
  kVroPoolBlock* p = at(b, b->prev);
  p->next = distance(p, n);
  n->prev = distance(n, p);
}

void kVroMemMgr::linkAtTail(kVroPoolBlock* b) {
  kVroPoolBlock* s = freeHead_;
  kVroPoolBlock* last = at(s, s->prev);
  b->next = distance(b, s);
  b->prev = distance(b, last);
  last->next = distance(last, b);
  s->prev = distance(s, b);
}

kVroPoolBlock* kVroMemMgr::layPool(uint8_t* buffer, uint32_t size) {
  auto* sentinel = reinterpret_cast<kVroPoolBlock*>(buffer);
  auto* block = reinterpret_cast<kVroPoolBlock*>(buffer + kHeaderSize);
  // A pool of 128 bytes loses 16 to the sentinel and 16 to the end marker, which leaves one free
  // block of 96 bytes, its header included.
  int32_t blockSize = int32_t(((size - kHeaderSize) & ~3u) - kHeaderSize);
  sentinel->prevSize = 0;
  sentinel->size = 0;
  // prevSize is the size of the block physically in front while that one is free, else 0. MemFree
  // relies on it to merge backwards.
  block->prevSize = 0;
  block->size = blockSize;
  kVroPoolBlock* end = at(block, blockSize);
  end->prevSize = blockSize;
  end->size = kPoolEnd;
  end->next = end->prev = 0;
  freeHead_ = sentinel;
  sentinel->next = sentinel->prev = 0;
  linkAtTail(block);
  initialized_ = 1;
  return sentinel;
}

// On success Destroy later passes the buffer to tej::kVro::Free, so it must come from that
// allocator. Lengths 60 to 75 pass the first test but leave under 32 bytes for the pool and give
// kNoMemory.
kVResult kVroMemMgr::Initialize(void* buffer, uint32_t length, ExpandCallback callback) {
  expand_ = callback;
  arena_ = buffer;
  headerSize_ = kHeaderSize;
  spareSize_ = kSpareSize;
  if (buffer == nullptr || length < 60) return kvro_code::kInvalidArgument;
  uint32_t poolSize = length - 44;
  if (poolSize < 32) return kvro_code::kNoMemory;
  layPool(static_cast<uint8_t*>(buffer) + 44, poolSize);
  return kvro_code::kOk;
}

kVResult kVroMemMgr::MakePool(void* buffer, uint32_t size) {
  if (size == 0) size = 204800;
  if (buffer == nullptr || size < uint32_t(headerSize_ + spareSize_)) return kvro_code::kNoMemory;
  layPool(static_cast<uint8_t*>(buffer), size);
  return kvro_code::kOk;
}

// Bypasses the pool. The tag and a positive size mark the block for MemFree. For n = 10 the block
// is 42 rounded up to 44 bytes, 28 of them behind the header.
void* kVroMemMgr::MemAlloc(size_t n) {
  if (n == 0) n = 1;
  if (n > size_t(INT32_MAX) - 64) return nullptr;  // the block size must stay a positive 32-bit count
  size_t blockSize = roundUp4(n + 32);
  auto* block = static_cast<uint32_t*>(tej::kVro::Malloc(blockSize));
  if (block == nullptr) return nullptr;
  block[0] = kDirectTag;
  block[1] = uint32_t(blockSize);
  block[2] = block[3] = 0;
  return reinterpret_cast<uint8_t*>(block) + kHeaderSize;
}

// First fit over the free list. Sizes count the header and are positive while free, negative in
// use. n = 10 needs 26, rounded up to 28.
void* kVroMemMgr::allocOnce(size_t n) {
  if (freeHead_ == nullptr || n > size_t(INT32_MAX) - 64) return nullptr;
  int32_t need = int32_t(roundUp4(n + kHeaderSize));
  for (kVroPoolBlock* b = at(freeHead_, freeHead_->next); b != freeHead_; b = at(b, b->next)) {
    if (b->size < need) continue;
    // Too little would remain for a header and 4 bytes, so the whole block is given out. The
    // neighbour must be reached before the size turns negative.
    if (b->size - need < headerSize_ + 4) {
      unlink(b);
      at(b, b->size)->prevSize = 0;
      b->size = -b->size;
      return reinterpret_cast<uint8_t*>(b) + kHeaderSize;
    }
    // The rear part is given out, so the free part keeps its header and list links: of 96 bytes,
    // 68 stay free and 28 go out.
    int32_t remainder = b->size - need;
    kVroPoolBlock* following = at(b, b->size);
    b->size = remainder;
    kVroPoolBlock* tail = at(b, remainder);
    tail->prevSize = remainder;
    tail->size = -need;
    following->prevSize = 0;
    return reinterpret_cast<uint8_t*>(tail) + kHeaderSize;
  }
  return nullptr;
}

void* kVroMemMgr::alloc(size_t n) {
  void* p = allocOnce(n);
  if (p == nullptr && expand_ != nullptr && expand_(uint32_t(n)) == kvro_code::kPoolExpanded) {
    p = allocOnce(n);
  }
  return p;
}

void kVroMemMgr::MemFree(void* pointer) {
  if (pointer == nullptr) return;
  auto* b = reinterpret_cast<kVroPoolBlock*>(static_cast<uint8_t*>(pointer) - kHeaderSize);
  // A positive size is either a direct block, known by its tag, or a pool block that is already
  // free and is left alone.
  if (b->size > 0) {
    if (uint32_t(b->prevSize) == kDirectTag) tej::kVro::Free(b);
    return;
  }
  if (b->size == 0 || b->size == kPoolEnd || freeHead_ == nullptr) return;
  b->size = -b->size;
  // A free block in front is already listed and just grows; otherwise this one must be linked. The
  // 28 bytes split from 96 find prevSize 68 and make 96 again.
  if (b->prevSize != 0) {
    kVroPoolBlock* before = at(b, -b->prevSize);
    before->size += b->size;
    b = before;
  } else {
    linkAtTail(b);
  }
  kVroPoolBlock* after = at(b, b->size);
  if (after->size > 0) {
    unlink(after);
    b->size += after->size;
  }
  at(b, b->size)->prevSize = b->size;
}

// extra is the growth, not the new size. The copy covers the whole old user area: a block from
// MemAlloc(10) has 28 bytes, so extra 100 gives 28 copied and 100 zeroed. When null comes back,
// the old block has not been freed.
void* kVroMemMgr::MemRelocate(void* pointer, size_t extra) {
  if (pointer == nullptr) return nullptr;
  auto* words = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(pointer) - kHeaderSize);
  size_t oldUser;
  if (words[1] > 0 && uint32_t(words[0]) == kDirectTag) {
    oldUser = size_t(words[1]) - kHeaderSize;
  } else if (words[1] < 0 && words[1] != kPoolEnd) {
    oldUser = size_t(-int64_t(words[1])) - kHeaderSize;
  } else {
    return nullptr;
  }
  if (extra > size_t(INT32_MAX) - oldUser) return nullptr;
  void* fresh = MemAlloc(oldUser + extra);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, pointer, oldUser);
  std::memset(static_cast<uint8_t*>(fresh) + oldUser, 0, extra);
  MemFree(pointer);
  return fresh;
}

void kVroMemMgr::Destroy() {
  if (arena_ != nullptr && initialized_) {
    // The manager may lie inside its own arena, so its fields are cleared before Free and not
    // touched afterwards.
    void* arena = arena_;
    arena_ = nullptr;
    initialized_ = 0;
    freeHead_ = nullptr;
    tej::kVro::Free(arena);
  }
}

kVResult kVroMemInitializeCore(uint32_t, kVroMemMgr::ExpandCallback callback) {
  if (iskVroMemInitialized) return kvro_code::kAlreadyInitialized;
  size_t recordSize = (sizeof(kVroMemMgr) + 15) & ~size_t(15);
  auto* block = static_cast<uint8_t*>(tej::kVro::Malloc(recordSize + kBuiltInPool));
  if (block == nullptr) {
    tej::kVro::TearDownMspace();
    return kvro_code::kNoMemory;
  }
  // Record and pool share one block, the pool starting at a multiple of 16 from its start. The
  // Malloc above installed the default allocator if there was none, so GetCurrentAllocator has one
  // to return.
  auto* mgr = new (block) kVroMemMgr(tej::kVro::GetCurrentAllocator());
  mgr->MakePool(block + recordSize, kBuiltInPool);
  mgr->setArena(block);
  mgr->setExpandCallback(callback);
  MemMgr = mgr;
  iskVroMemInitialized = 1;
  return kvro_code::kOk;
}

kVResult kVroMemInitialize(uint32_t size, kVroMemMgr::ExpandCallback callback) {
  // Set even if the engine is already up: it keeps the engine alive until kVroMemDestroy, whatever
  // the instance count does.
  s_vogapiMemInitialized = 1;
  return kVroMemInitializeCore(size, callback);
}

void kVroMemDestroyCore() {
  if (MemMgr == nullptr || s_vogapiMemInitialized || tej::kVro::s_initializedInstanceCount > 0 ||
      !iskVroMemInitialized) {
    return;
  }
  kVroMemMgr* mgr = MemMgr;
  MemMgr = nullptr;
  // The record lives inside its own arena: Destroy gives the arena back.
  mgr->Destroy();
  tej::kVro::TearDownMspace();
  iskVroMemInitialized = 0;
}

void kVroMemDestroy() {
  if (!s_vogapiMemInitialized) return;
  // Cleared first, as kVroMemDestroyCore returns early while it is set.
  s_vogapiMemInitialized = 0;
  kVroMemDestroyCore();
}

void* kVroMemAlloc(size_t n) { return MemMgr != nullptr ? MemMgr->MemAlloc(n) : nullptr; }

void kVroMemFree(void* pointer) {
  // Without a manager nothing is freed, so buffers have to be given back before the engine goes
  // down.
  if (MemMgr != nullptr) MemMgr->MemFree(pointer);
}

void* kVroMemIncreaseBuf(void* buffer, uint32_t needed, uint32_t* capacity) {
  if (buffer == nullptr || capacity == nullptr) return nullptr;
  uint64_t cap = *capacity;
  // Capacity 1000 with needed 500 grows by 6240 to 7240; with needed 10000 it grows by 20000 to
  // 21000. The 64-bit sums cannot wrap before the limit test.
  uint64_t growth = uint64_t(needed) < cap + 5240 ? cap + 5240 : 2 * uint64_t(needed);
  if (cap + growth > uint64_t(INT32_MAX) || MemMgr == nullptr) {
    // The buffer is freed on failure, so the caller must drop its pointer.
    kVroMemFree(buffer);
    return nullptr;
  }
  *capacity = uint32_t(cap + growth);
  void* fresh = MemMgr->MemRelocate(buffer, size_t(growth));
  if (fresh == nullptr) {
    kVroMemFree(buffer);
    return nullptr;
  }
  return fresh;
}

kVResult kVroMemExpand(void* buffer, uint32_t size) {
  if (MemMgr == nullptr) return kvro_code::kNoMemory;
  return MemMgr->MakePool(buffer, size);
}

int32_t kVroMemUsed() { return -1; }
int32_t kVroMemPeak() { return -1; }
int32_t kVroMemRemain() { return -1; }
