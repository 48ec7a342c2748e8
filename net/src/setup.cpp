// Network library set-up: the one-time start, the library lock, the per-thread error
// number, the 32 KB main area and the named pools.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libnet.h"

namespace {

// Starts the library once and keeps the state that other calls stand on: a recursive lock, a
// per-thread error number, two module sync objects and a fixed main heap that also holds the pool
// table. Each heap area, main or pool, is a run of blocks with headers, linked in address order
// into a free list and a used list under the area's own lock. The start makes the sync objects and
// the main area first, then the generator, the resolver and the tables; a failed step undoes the
// earlier ones. The library lock is a sync object holding 1 while free, with an owner and a depth
// so that its holder can enter again.
constexpr int kMainAreaSize = 32768;
constexpr int kHeader = static_cast<int>(sizeof(libnet_block));

constexpr TejPthread kNoOwner = static_cast<TejPthread>(-1);

// Set by the start once the lock and the main area exist (its later steps already go
// through the library's own calls); the start check of every call reads it on any thread.
std::atomic<bool> gInitialized{false};
std::mutex gInitMutex;  // one start at a time
TejNetSync gLibnetSync;
// The library lock's holder (kNoOwner when free) and its nesting depth. Only the holder
// writes either word. Another thread may read the owner word at any time, so it is atomic;
// a thread can only ever find its own id there after writing it itself, which makes a
// relaxed read enough for the owner check. The depth is touched by the holder alone; the
// wait and signal of the sync object order it between successive holders.
std::atomic<TejPthread> gOwner{kNoOwner};
int gDepth = 0;
TejNetSync gModuleSync[2];

alignas(16) uint8_t gMainArea[kMainAreaSize];
libnet_meminfo gMainInfo;
libnet_meminfo* gPools = nullptr;
uint32_t gPoolMask = 0;
TejNetInterfaceCounters* gBaseline = nullptr;

thread_local int32_t tErrno = 0;

// Offset 0 is the first block of the area, so an empty link needs a value of its own and cannot be
// 0.
inline libnet_block* blockAt(libnet_meminfo* info, uint32_t off) {
  return off == kLibnetNone ? nullptr : reinterpret_cast<libnet_block*>(info->start + off);
}
inline uint32_t offsetOf(libnet_meminfo* info, const libnet_block* b) {
  return b ? static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(b) - info->start) : kLibnetNone;
}
inline uint8_t* blockEnd(libnet_block* b) { return reinterpret_cast<uint8_t*>(b) + kHeader + b->size; }

// The lock word is 1 while the area is free; the wait takes it and unlockArea puts it back. This
// lock is not recursive, so code that holds it must not allocate or free in the same area.
void lockArea(libnet_meminfo* info) { libnet_sync_wait(&info->lock, nullptr); }
void unlockArea(libnet_meminfo* info) { libnet_sync_signal(&info->lock, 1); }

// List helpers; each list is doubly linked through the headers' offsets.
void unlinkBlock(libnet_meminfo* info, libnet_block*& head, libnet_block*& tail, libnet_block* b) {
  libnet_block* prev = blockAt(info, b->prev);
  libnet_block* next = blockAt(info, b->next);
  if (prev) {
    prev->next = b->next;
  } else {
    head = next;
  }
  if (next) {
    next->prev = b->prev;
  } else {
    tail = prev;
  }
  b->next = b->prev = kLibnetNone;
}

// Inserts b before `before` (or at the tail when null).
void insertBefore(libnet_meminfo* info, libnet_block*& head, libnet_block*& tail, libnet_block* b,
                  libnet_block* before) {
  if (!before) {
    b->prev = offsetOf(info, tail);
    b->next = kLibnetNone;
    if (tail) {
      tail->next = offsetOf(info, b);
    } else {
      head = b;
    }
    tail = b;
    return;
  }
  libnet_block* prev = blockAt(info, before->prev);
  b->next = offsetOf(info, before);
  b->prev = before->prev;
  before->prev = offsetOf(info, b);
  if (prev) {
    prev->next = offsetOf(info, b);
  } else {
    head = b;
  }
}

void replaceInList(libnet_meminfo* info, libnet_block*& head, libnet_block*& tail, libnet_block* old,
                   libnet_block* repl) {
  // Takes over the old block's place in the list: the rest of a split block lies between the same
  // neighbours, so the address order holds.
  repl->next = old->next;
  repl->prev = old->prev;
  libnet_block* prev = blockAt(info, old->prev);
  libnet_block* next = blockAt(info, old->next);
  if (prev) {
    prev->next = offsetOf(info, repl);
  } else {
    head = repl;
  }
  if (next) {
    next->prev = offsetOf(info, repl);
  } else {
    tail = repl;
  }
}

int32_t libnet_pool_create(const char* name, int size, int flags) {
  if (flags != 0 || size < 4096 || !name) return TEJ_NET_ERROR_INVAL;
  void* raw = std::malloc(static_cast<size_t>(size));
  if (!raw) return TEJ_NET_ERROR_NO_HEAP;
  int slot = -1;
  for (int i = 0; i < TEJ_NET_POOL_MAX; ++i) {
    // Each slot has one bit, and the lowest clear one wins: with slots 0 and 1 in use the mask is
    // 3, and the next pool gets slot 2 and the id TEJ_NET_POOL_ID_BASE + 2.
    if (!(gPoolMask & (1u << i))) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    std::free(raw);
    return TEJ_NET_ERROR_NFILE;
  }
  libnet_meminfo* info = &gPools[slot];
  const int32_t r = libnet_mem_initialize(info, raw, static_cast<size_t>(size), 0);
  if (r != 0) {
    std::free(raw);
    return r;
  }
  if (std::strlen(name) >= sizeof info->name) {
    libnet_mem_finalize(info);
    std::free(raw);
    std::memset(info, 0, sizeof *info);
    return TEJ_NET_ERROR_NAMETOOLONG;
  }
  // The name is written after libnet_mem_initialize, which clears the whole record. The mask bit
  // comes last, so libnet_pool_get never finds a pool whose creation failed.
  std::snprintf(info->name, sizeof info->name, "%s", name);
  gPoolMask |= 1u << slot;
  return TEJ_NET_POOL_ID_BASE + slot;
}

int32_t libnet_pool_destroy(int32_t poolId) {
  libnet_meminfo* info = libnet_pool_get(poolId);
  if (!info) return TEJ_NET_ERROR_BADF;
  if (info->blocks > 0) return TEJ_NET_ERROR_BUSY_POOL;
  // This is the pointer that malloc gave. The area's start may have been moved up for alignment,
  // so it cannot be used for the free.
  void* raw = info->raw;
  libnet_mem_finalize(info);
  std::free(raw);
  gPoolMask &= ~(1u << (poolId - TEJ_NET_POOL_ID_BASE));
  std::memset(info, 0, sizeof *info);
  return 0;
}

int32_t libnet_init() {
  // Threads that race to start queue here; once one has succeeded, the others find gInitialized
  // set and return 0.
  std::lock_guard<std::mutex> once(gInitMutex);
  if (gInitialized.load(std::memory_order_acquire)) return 0;
  int32_t r = libnet_sync_create(&gLibnetSync, 1, "TejNetLibnetSync");
  if (r != 0) return r;
  r = libnet_sync_create(&gModuleSync[0], 1, "TejNetDhcpSync");
  if (r != 0) {
    libnet_sync_destroy(&gLibnetSync);
    return r;
  }
  r = libnet_sync_create(&gModuleSync[1], 1, "TejNetDhcpdSync");
  if (r != 0) {
    libnet_sync_destroy(&gModuleSync[0]);
    libnet_sync_destroy(&gLibnetSync);
    return r;
  }
  r = libnet_mem_initialize(&gMainInfo, gMainArea, sizeof gMainArea, 0);
  if (r != 0) {
    libnet_sync_destroy(&gModuleSync[1]);
    libnet_sync_destroy(&gModuleSync[0]);
    libnet_sync_destroy(&gLibnetSync);
    return r;
  }
  gInitialized.store(true, std::memory_order_release);

  // Seed of the generator from the kernel (0 when it has none to give).
  uint32_t seed = 0;
  if (libnet_netcontrol(-1, 20, &seed, sizeof seed) < 0) seed = 0;
  // The stage says how far the start got: from 1 the resolver is undone, from 2 the pool table as
  // well. Tables are freed before the area's lock is destroyed, because libnet_free takes that
  // lock. The generator's mutex is kept, and the next start uses it again.
  auto undo = [&](int stage, int32_t code) {
    if (stage >= 3 && gBaseline) {
      libnet_free_main(gBaseline);
      gBaseline = nullptr;
    }
    if (stage >= 2 && gPools) {
      libnet_free_main(gPools);
      gPools = nullptr;
    }
    if (stage >= 1) libnet_resolver_finalize();
    gInitialized.store(false, std::memory_order_release);
    libnet_mem_finalize(&gMainInfo);
    libnet_sync_destroy(&gModuleSync[1]);
    libnet_sync_destroy(&gModuleSync[0]);
    libnet_sync_destroy(&gLibnetSync);
    return code;
  };
  r = libnet_random_initialize(seed);
  if (r != 0) return undo(0, r);
  r = libnet_resolver_initialize();
  if (r != 0) return undo(0, r);
  gPools = static_cast<libnet_meminfo*>(
      libnet_malloc_main(static_cast<int>(sizeof(libnet_meminfo) * TEJ_NET_POOL_MAX), TEJ_NET_MEM_CLEAR | TEJ_NET_MEM_RESERVE));
  if (!gPools) return undo(1, TEJ_NET_ERROR_NO_MEMORY);
  gPoolMask = 0;
  gBaseline = static_cast<TejNetInterfaceCounters*>(libnet_malloc_main(
      static_cast<int>(sizeof(TejNetInterfaceCounters) * TEJ_NET_IF_COUNT), TEJ_NET_MEM_CLEAR | TEJ_NET_MEM_RESERVE));
  if (!gBaseline) return undo(2, TEJ_NET_ERROR_NO_MEMORY);
  // The kernel's random record of the console (socket type 6, request 0x802450c9) has no
  // counterpart on this kernel and is left out.
  gOwner.store(kNoOwner, std::memory_order_relaxed);
  gDepth = 0;
  ___tej_net_ctl_set_dns();
  return 0;
}

}  // namespace

// ---- Areas ----------------------------------------------------------------------------

int32_t libnet_mem_initialize(libnet_meminfo* info, void* memory, size_t size, int32_t reserve) {
  std::memset(info, 0, sizeof *info);
  info->raw = memory;
  uintptr_t start = reinterpret_cast<uintptr_t>(memory);
  // The start is rounded up to 8 and the length down to 8: 4096 bytes at 0x1003 give a start of
  // 0x1008 and a length of 4088, first header included.
  const uintptr_t aligned = (start + 7) & ~uintptr_t{7};
  size -= aligned - start;
  size &= ~size_t{7};
  info->start = reinterpret_cast<uint8_t*>(aligned);
  info->end = info->start + size;
  auto* b = reinterpret_cast<libnet_block*>(info->start);
  b->next = b->prev = kLibnetNone;
  b->size = static_cast<int32_t>(size) - kHeader;
  b->spare = 0;
  info->freeHead = info->freeTail = b;
  info->usedHead = info->usedTail = nullptr;
  info->freeSize = info->minFree = static_cast<int32_t>(size);
  info->reserve = reserve;
  info->blocks = 0;
  return libnet_sync_create(&info->lock, 1, "TejNetMemSync");
}

void libnet_mem_finalize(libnet_meminfo* info) { libnet_sync_destroy(&info->lock); }

// First fit: walks the free list from the lowest address, cuts the wanted part off the front of
// the first block that is large enough and leaves the rest free. Gives null when no single block
// is large enough, however much is free in total.
void* libnet_malloc(libnet_meminfo* info, int size, int flags) {
  if (!info || size < 1) return nullptr;
  lockArea(info);
  if (!(flags & TEJ_NET_MEM_RESERVE) && info->freeSize < info->reserve) {
    unlockArea(info);
    return nullptr;
  }
  const int32_t needed = (size + 7) & ~7;
  libnet_block* b = info->freeHead;
  while (b && b->size < needed) b = blockAt(info, b->next);
  if (!b) {
    unlockArea(info);
    return nullptr;
  }
  libnet_block* after;  // the block that follows what stays of b in memory
  // A rest without room for data behind its header cannot be a block, so the whole block is handed
  // out and may be larger than needed.
  if (b->size - needed - kHeader < 1) {
    unlinkBlock(info, info->freeHead, info->freeTail, b);
    after = reinterpret_cast<libnet_block*>(blockEnd(b));
  } else {
    auto* rest = reinterpret_cast<libnet_block*>(reinterpret_cast<uint8_t*>(b) + kHeader + needed);
    rest->size = b->size - needed - kHeader;
    rest->spare = 0;
    replaceInList(info, info->freeHead, info->freeTail, b, rest);
    b->size = needed;
    after = reinterpret_cast<libnet_block*>(blockEnd(rest));
  }
  // Free neighbours are merged on release, so what follows b's old range is a used block or the
  // end of the area. Inserting before it keeps the used list in address order.
  libnet_block* before = reinterpret_cast<uint8_t*>(after) >= info->end ? nullptr : after;
  insertBefore(info, info->usedHead, info->usedTail, b, before);
  // Headers count as used space: splitting a block of 1000 for 200 bytes leaves a rest of 800 -
  // kHeader, and freeSize falls by 200 + kHeader.
  info->freeSize -= b->size + kHeader;
  if (info->freeSize < info->minFree) info->minFree = info->freeSize;
  ++info->blocks;
  const int32_t dataSize = b->size;
  unlockArea(info);
  void* data = reinterpret_cast<uint8_t*>(b) + kHeader;
  if (flags & TEJ_NET_MEM_CLEAR) std::memset(data, 0, static_cast<size_t>(dataSize));
  return data;
}

void libnet_free(libnet_meminfo* info, void* ptr) {
  if (!info || !ptr) return;
  auto* b = reinterpret_cast<libnet_block*>(static_cast<uint8_t*>(ptr) - kHeader);
  // The data is overwritten while the block still belongs to the caller; once it is in the free
  // list, another thread may be given it.
  std::memset(ptr, 0xDD, static_cast<size_t>(b->size));
  lockArea(info);
  // Must be read before unlinkBlock, which resets b's links.
  libnet_block* usedNext = blockAt(info, b->next);
  unlinkBlock(info, info->usedHead, info->usedTail, b);
  info->freeSize += b->size + kHeader;
  // The next free block in memory: walk the used blocks that follow without a gap.
  libnet_block* cur = b;
  libnet_block* curNext = usedNext;
  libnet_block* nextFree = nullptr;
  for (;;) {
    // Compares the end of a block with the next used header. With A and B used and C free behind
    // them, freeing A steps over B, and the gap at B's end is C.
    uint8_t* addr = blockEnd(cur);
    if (addr >= info->end) break;
    if (curNext && reinterpret_cast<uint8_t*>(curNext) == addr) {
      cur = curNext;
      curNext = blockAt(info, cur->next);
      continue;
    }
    nextFree = reinterpret_cast<libnet_block*>(addr);
    break;
  }
  insertBefore(info, info->freeHead, info->freeTail, b, nextFree);
  // Merges b with a free block that ends where b begins, then with one that begins where b ends.
  // No two free blocks touch afterwards, which libnet_malloc relies on to place used blocks.
  // freeSize needs no change, as it counted the vanished header already.
  libnet_block* prev = blockAt(info, b->prev);
  if (prev && blockEnd(prev) == reinterpret_cast<uint8_t*>(b)) {
    unlinkBlock(info, info->freeHead, info->freeTail, b);
    prev->size += kHeader + b->size;
    b = prev;
  }
  libnet_block* next = blockAt(info, b->next);
  if (next && blockEnd(b) == reinterpret_cast<uint8_t*>(next)) {
    unlinkBlock(info, info->freeHead, info->freeTail, next);
    b->size += kHeader + next->size;
  }
  --info->blocks;
  unlockArea(info);
}

void* libnet_malloc_main(int size, int flags) { return libnet_malloc(&gMainInfo, size, flags); }
void libnet_free_main(void* ptr) { libnet_free(&gMainInfo, ptr); }

int32_t libnet_mem_get_size(const void* ptr) {
  if (!ptr) return 0;
  return reinterpret_cast<const libnet_block*>(static_cast<const uint8_t*>(ptr) - kHeader)->size;
}

libnet_meminfo* libnet_pool_get(int32_t poolId) {
  if (poolId < TEJ_NET_POOL_ID_BASE || poolId >= TEJ_NET_POOL_ID_BASE + TEJ_NET_POOL_MAX || !gPools) return nullptr;
  const int slot = poolId - TEJ_NET_POOL_ID_BASE;
  if (!(gPoolMask & (1u << slot))) return nullptr;
  return &gPools[slot];
}

libnet_meminfo* libnet_pool_get_main() { return &gMainInfo; }

TejNetInterfaceCounters* libnet_if_baseline() { return gBaseline; }

// ---- Lock, start state and error number ----------------------------------------------

bool libnet_is_initialized() { return gInitialized.load(std::memory_order_acquire); }

// A holder that enters again only raises the depth; waiting would block it on the word it took
// itself. Each enter needs its own leave on the same thread.
void libnet_enter() {
  const TejPthread self = libnet_thread_get_id();
  if (!tejPthreadEqual(gOwner.load(std::memory_order_relaxed), self)) {
    libnet_sync_wait(&gLibnetSync, nullptr);
    gOwner.store(self, std::memory_order_relaxed);
  }
  ++gDepth;
}

int32_t libnet_leave(int32_t result) {
  if (--gDepth == 0) {
    // The owner is cleared before the signal. The other way round, the next holder might already
    // have stored its id, and this store would wipe it out.
    gOwner.store(kNoOwner, std::memory_order_relaxed);
    libnet_sync_signal(&gLibnetSync, 1);
  }
  return result;
}

void* libnet_leave_with_ptr(void* ptr) {
  libnet_leave(0);
  return ptr;
}

void libnet_lock() { libnet_enter(); }
void libnet_unlock() { libnet_leave(0); }

void libnet_set_errno(int32_t value) { tErrno = value; }

void libnet_make_errno(int32_t result) {
  if (result >= 0) return;
  const uint32_t u = static_cast<uint32_t>(result);
  // Only codes with 0x01 in the second lowest byte carry an error number in the lowest: one ending
  // in 0x0123 gives 0x23, one ending in 0x0223 gives TEJ_NET_ERRNO_OTHER.
  if (((u >> 8) & 0xFF) == 0x01) {
    tErrno = static_cast<int32_t>(u & 0xFF);
  } else {
    tErrno = TEJ_NET_ERRNO_OTHER;
  }
}

TejNetSync* libnet_module_sync(int number) {
  if (number < 0 || number > 1) return nullptr;
  return &gModuleSync[number];
}

// ---- Public functions ----------------------------------------------------------------

int32_t tejNetInit() { return libnet_init(); }

// Tears nothing down: the lock, the main area and the pools remain, and a later tejNetInit on a
// started library returns 0 at once.
int32_t tejNetTerm() { return 0; }

int32_t tejNetPoolCreate(const char* name, int size, int flags) {
  return libnet_locked([&] { return libnet_pool_create(name, size, flags); });
}

int32_t tejNetPoolDestroy(int32_t poolId) {
  return libnet_locked([&] { return libnet_pool_destroy(poolId); });
}

void* tejNetMemoryAllocate(int size, int flags) { return libnet_malloc_main(size, flags); }

void tejNetMemoryFree(void* ptr) { libnet_free_main(ptr); }

int32_t tejNetGetStatisticsInfo(TejNetMemoryStatistics* stats, int flags) {
  return libnet_locked([&]() -> int32_t {
    if (!stats || flags != 0) return TEJ_NET_ERROR_INVAL;
    int32_t kernel[4] = {};
    const int32_t r = libnet_netcontrol(-1, 1, kernel, sizeof kernel);
    if (r < 0) return r;
    std::memset(stats, 0, sizeof *stats);
    stats->kernelFreeSize = kernel[1];
    stats->kernelFreeMin = kernel[0];
    stats->libnetFreeSize = gMainInfo.freeSize;
    stats->libnetFreeMin = gMainInfo.minFree;
    return r;
  });
}

// The variable is thread-local, so the address is the calling thread's own and must not be used
// after that thread ends.
int32_t* tejNetErrnoLoc() { return &tErrno; }
