// Platform layer: clock, panic, start and stop, heaps over memory spaces, allocator
// records and string copies, atomics.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

#include "host/memspace.h"
#include "platform/kernel.h"
#include "qzext/qz_platform.h"

namespace {

// A heap handle points at this record, kept at the start of the caller's block; the
// memory space takes the rest. The space has no lock of its own, so the heap adds one.
struct HeapSpace {
  std::mutex lock;
  host::memspace::Space* space = nullptr;
  // Highest use seen right after a successful allocation or reallocation. It is never lowered, as
  // a release cannot raise the use.
  size_t peak = 0;
  char name[32] = {};
};
// Rounds the record's size up to a multiple of 16, so the space behind it starts on a 16-byte
// boundary when the record does. A record of 88 bytes would take 96.
constexpr size_t kHeapHeader = (sizeof(HeapSpace) + 15) & ~size_t{15};

HeapSpace* heapOf(TejQzHeap h) { return reinterpret_cast<HeapSpace*>(h); }

// Reads and writes the record without locking, so the caller must hold the lock. tejQzHeapInit is
// the exception, as no one else has the handle yet.
void notePeak(HeapSpace* hs) {
  size_t used = host::memspace::stats(hs->space).inUse;
  if (used > hs->peak) hs->peak = used;
}

// Number of starts not yet matched by a stop. The global heap is created by the first start and
// destroyed by the last stop.
int32_t g_startCount = 0;
TejQzMemoryHeap g_globalHeap;
TejQzAllocator g_globalAllocator;
TejQzAllocatorEx g_globalAllocatorEx;

char* copyText(TejQzAllocator* a, const char* s, size_t n) {
  char* p = static_cast<char*>(a->malloc(n + 1, a->user));
  if (p == nullptr) return nullptr;
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

}  // namespace

extern "C" {

// Combines both parts into microseconds, dropping the remainder: 2 s and 3500 ns give 2000003. The
// clock is monotonic, so results suit measuring intervals, not telling the date. On failure out is
// not written.
int32_t tejQzGetSystemClockUsec(uint64_t* out) {
  struct timespec ts;
  int32_t ret = tejKernelClockGettime(CLOCK_MONOTONIC, &ts);
  if (ret != 0) return ret;
  *out = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  return 0;
}

void tejQzPanic() {
  // abort does not promise to flush the streams, so without this an assertion message could be
  // lost.
  fflush(stdout);
  fflush(stderr);
  abort();
}

void tejQzAssertFailed(const char* function, const char* file, int line, const char* expr) {
  printf("Assertion in %s(%s:%d): %s(%s)\n", function, file, line, "ASSERT", expr);
  tejQzPanic();
}

int32_t tejQzArchInit() {
  if (g_startCount == 0) {
    int32_t ret = tejQzGlobalHeapInit(TEJ_QZ_GLOBAL_HEAP_SIZE);
    if (ret != 0) return ret;
    // Counted only after success, so a failed start leaves the count at 0 and the next call tries
    // again.
    g_startCount = 1;
    return 0;
  }
  ++g_startCount;
  return 0;
}

void tejQzArchTerm() {
  --g_startCount;
  if (g_startCount <= 0) {
    // A stop without a start ends here too. The count returns to 0 instead of going negative, and
    // the heap teardown finds a zero handle and a null block, so it has nothing left to do.
    g_startCount = 0;
    tejQzGlobalHeapTerm();
  }
}

TejQzAllocator* _tejQzAllocatorExConvertAllocator(TejQzAllocatorEx* a) { return &a->allocator; }

char* _tejQzAllocatorStrdupImpl(TejQzAllocator* a, const char* s) { return copyText(a, s, strlen(s)); }
char* _tejQzAllocatorExStrdupImpl(TejQzAllocatorEx* a, const char* s) {
  return _tejQzAllocatorStrdupImpl(&a->allocator, s);
}
// strnlen reads at most n bytes, so s need not be terminated within them.
char* _tejQzAllocatorStrndupImpl(TejQzAllocator* a, const char* s, size_t n) { return copyText(a, s, strnlen(s, n)); }
char* _tejQzAllocatorExStrndupImpl(TejQzAllocatorEx* a, const char* s, size_t n) {
  return _tejQzAllocatorStrndupImpl(&a->allocator, s, n);
}

// Lays the heap out inside the caller's block: padding up to a 16-byte boundary, the record, then
// the memory space. A block at 0x1008 puts the record at 0x1010 and loses 8 bytes. The block stays
// the caller's and must outlive the heap.
int32_t tejQzHeapInit(TejQzHeap* heap, void* block, size_t size, const char* name) {
  uintptr_t base = reinterpret_cast<uintptr_t>(block);
  uintptr_t aligned = (base + 15) & ~uintptr_t{15};
  // Has to come before the subtraction below, which would wrap to a huge size for a block that is
  // too small.
  if (block == nullptr || size < (aligned - base) + kHeapHeader + host::memspace::managementSize() + 64) {
    return TEJ_QZ_ARCH_ERROR_HEAP_CREATE;
  }
  size_t rest = size - (aligned - base) - kHeapHeader;
  host::memspace::Space* space = host::memspace::create(reinterpret_cast<void*>(aligned + kHeapHeader), rest);
  if (space == nullptr) return TEJ_QZ_ARCH_ERROR_HEAP_CREATE;
  // Built only once the space exists, so the failure returns above have no record to destroy.
  HeapSpace* hs = new (reinterpret_cast<void*>(aligned)) HeapSpace;
  hs->space = space;
  // Names longer than 31 characters are cut, and the result is always terminated.
  if (name != nullptr) snprintf(hs->name, sizeof hs->name, "%s", name);
  notePeak(hs);
  *heap = reinterpret_cast<TejQzHeap>(hs);
  return 0;
}

void tejQzHeapDestroy(TejQzHeap* heap) {
  if (*heap != 0) {
    HeapSpace* hs = heapOf(*heap);
    host::memspace::destroy(hs->space);
    // The record was made by placement new in the caller's block, so only its destructor runs and
    // no memory is freed. The lock dies with it, so no other thread may still be using the heap.
    hs->~HeapSpace();
  }
  *heap = 0;
}

void tejQzHeapGetAllocator(TejQzHeap* heap, TejQzAllocator* out) {
  out->malloc = heapMalloc;
  out->realloc = heapRealloc;
  out->free = heapFree;
  // Stores the address of the handle, not its value, so the handle variable must stay in place
  // while the allocator is in use. After tejQzHeapDestroy the callbacks read 0 there, and
  // allocations return null.
  out->user = heap;
}

void* heapMalloc(size_t size, void* user) { return _tejQzHeapMallocImpl(*static_cast<TejQzHeap*>(user), size); }
void* heapRealloc(void* ptr, size_t size, void* user) {
  return _tejQzHeapReallocImpl(*static_cast<TejQzHeap*>(user), ptr, size);
}
void heapFree(void* ptr, void* user) { _tejQzHeapFreeImpl(*static_cast<TejQzHeap*>(user), ptr); }

int32_t tejQzHeapGetStat(TejQzHeap* heap, TejQzHeapStat* out) {
  if (heap == nullptr || *heap == 0 || out == nullptr) return TEJ_QZ_ARCH_ERROR_INVALID;
  HeapSpace* hs = heapOf(*heap);
  // Both figures are read under one lock, so they belong to the same moment.
  std::lock_guard<std::mutex> g(hs->lock);
  out->peakFootprint = static_cast<uint32_t>(hs->peak);
  out->zero = 0;
  out->inUse = static_cast<uint32_t>(host::memspace::stats(hs->space).inUse);
  return 0;
}

void* _tejQzHeapMallocImpl(TejQzHeap heap, size_t size) {
  // A zero handle means no heap, which also covers use after the heap was destroyed through its
  // handle.
  if (heap == 0) return nullptr;
  HeapSpace* hs = heapOf(heap);
  std::lock_guard<std::mutex> g(hs->lock);
  void* p = host::memspace::allocate(hs->space, size);
  if (p != nullptr) notePeak(hs);
  return p;
}

void* _tejQzHeapReallocImpl(TejQzHeap heap, void* ptr, size_t size) {
  if (heap == 0) return nullptr;
  HeapSpace* hs = heapOf(heap);
  std::lock_guard<std::mutex> g(hs->lock);
  void* p = host::memspace::reallocate(hs->space, ptr, size);
  // A failed reallocation changes no figure.
  if (p != nullptr) notePeak(hs);
  return p;
}

void _tejQzHeapFreeImpl(TejQzHeap heap, void* ptr) {
  // Releasing null does nothing and does not take the lock.
  if (heap == 0 || ptr == nullptr) return;
  HeapSpace* hs = heapOf(heap);
  std::lock_guard<std::mutex> g(hs->lock);
  host::memspace::release(hs->space, ptr);
}

char* _tejQzHeapStrdupImpl(TejQzHeap heap, const char* s) { return _tejQzHeapStrndupImpl(heap, s, strlen(s)); }

char* _tejQzHeapStrndupImpl(TejQzHeap heap, const char* s, size_t n) {
  // Measures first, so the allocation covers the actual text and not n: "ab" with n of 100 takes 3
  // bytes.
  size_t len = strnlen(s, n);
  char* p = static_cast<char*>(_tejQzHeapMallocImpl(heap, len + 1));
  if (p == nullptr) return nullptr;
  memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

int32_t tejQzAllocateKernelMemoryWithAlignment(size_t size, uint32_t /*alignment*/, void** out,
                                               TejQzKernelMemory* km) {
  if (km == nullptr) return TEJ_QZ_ARCH_ERROR_NULL;
  km->size = static_cast<uint32_t>(size);
  km->zero[0] = km->zero[1] = 0;
  km->block = malloc(size);
  // On this path km->block is null, so passing the record to tejQzFreeKernelMemory afterwards
  // frees nothing.
  if (km->block == nullptr) return -1;
  if (out != nullptr) *out = km->block;
  return 0;
}

int32_t tejQzAllocateKernelMemoryNoAlignment(size_t size, uint32_t alignment, void** out, TejQzKernelMemory* km) {
  return tejQzAllocateKernelMemoryWithAlignment(size, alignment, out, km);
}

int32_t tejQzFreeKernelMemory(TejQzKernelMemory* km) {
  if (km == nullptr) return TEJ_QZ_ARCH_ERROR_NULL;
  free(km->block);
  // Makes a second call on the same record free null, which does nothing.
  km->block = nullptr;
  return 0;
}

int32_t tejQzMemoryHeapInit(TejQzMemoryHeap* mh, size_t size, const char* name) {
  if (mh == nullptr) return TEJ_QZ_ARCH_ERROR_NULL;
  int32_t ret = tejQzAllocateKernelMemoryNoAlignment(size, 0, nullptr, &mh->memory);
  if (ret != 0) return ret;
  ret = tejQzHeapInit(&mh->heap, mh->memory.block, size, name);
  if (ret != 0) {
    // Gives back the block that the heap could not use, then zeroes the record so that neither its
    // handle nor its block pointer looks valid.
    free(mh->memory.block);
    memset(mh, 0, sizeof *mh);
    return ret;
  }
  return 0;
}

void tejQzMemoryHeapDestroy(TejQzMemoryHeap* mh) {
  // The heap's record and lock lie inside the memory block, so the heap must be taken down before
  // the block is freed.
  tejQzHeapDestroy(&mh->heap);
  tejQzFreeKernelMemory(&mh->memory);
}

void tejQzMemoryHeapGetAllocator(TejQzMemoryHeap* mh, TejQzAllocator* out) {
  out->malloc = memoryHeapMalloc;
  out->realloc = memoryHeapRealloc;
  out->free = memoryHeapFree;
  // Here user is the whole TejQzMemoryHeap, whereas tejQzHeapGetAllocator passes a handle's
  // address. Each set of callbacks casts user to its own type, so the two sets must not be mixed.
  out->user = mh;
}

void tejQzMemoryHeapGetAllocatorEx(TejQzMemoryHeap* mh, int32_t exhaustedCode, TejQzAllocatorEx* out) {
  tejQzMemoryHeapGetAllocator(mh, &out->allocator);
  // The code is only carried along in the record; the allocation callbacks do not use it and still
  // report failure as null.
  out->exhaustedCode = exhaustedCode;
}

void* memoryHeapMalloc(size_t size, void* user) {
  return _tejQzHeapMallocImpl(static_cast<TejQzMemoryHeap*>(user)->heap, size);
}
void* memoryHeapRealloc(void* ptr, size_t size, void* user) {
  return _tejQzHeapReallocImpl(static_cast<TejQzMemoryHeap*>(user)->heap, ptr, size);
}
void memoryHeapFree(void* ptr, void* user) { _tejQzHeapFreeImpl(static_cast<TejQzMemoryHeap*>(user)->heap, ptr); }

int32_t tejQzGlobalHeapInit(size_t size) { return tejQzMemoryHeapInit(&g_globalHeap, size, "TejQzGlobalHeap"); }
void tejQzGlobalHeapTerm() { tejQzMemoryHeapDestroy(&g_globalHeap); }

// Fills in and returns one shared record, the same on each call. It refers to the global heap by
// address, so it can be fetched before the heap is started, but allocations succeed only
// afterwards.
TejQzAllocator* tejQzGlobalHeapGetAllocator() {
  tejQzMemoryHeapGetAllocator(&g_globalHeap, &g_globalAllocator);
  return &g_globalAllocator;
}

TejQzAllocatorEx* tejQzGlobalHeapGetAllocatorEx() {
  tejQzMemoryHeapGetAllocatorEx(&g_globalHeap, TEJ_QZ_ERROR_OUT_OF_MEMORY, &g_globalAllocatorEx);
  return &g_globalAllocatorEx;
}

void* _tejQzMallocImpl(size_t size) { return _tejQzHeapMallocImpl(g_globalHeap.heap, size); }
void* _tejQzReallocImpl(void* ptr, size_t size) { return _tejQzHeapReallocImpl(g_globalHeap.heap, ptr, size); }
void _tejQzFreeImpl(void* ptr) { _tejQzHeapFreeImpl(g_globalHeap.heap, ptr); }
char* _tejQzStrdupImpl(const char* s) { return _tejQzHeapStrdupImpl(g_globalHeap.heap, s); }
char* _tejQzStrndupImpl(const char* s, size_t n) { return _tejQzHeapStrndupImpl(g_globalHeap.heap, s, n); }

// Returns the value from before the change, as tejQzAtomicDec32 does: incrementing 5 stores 6 and
// returns 5. A count that has dropped to zero therefore shows as 1 from the decrement.
int32_t tejQzAtomicInc32(int32_t* p) {
  return std::atomic_ref<int32_t>(*p).fetch_add(1, std::memory_order_seq_cst);
}
int32_t tejQzAtomicDec32(int32_t* p) {
  return std::atomic_ref<int32_t>(*p).fetch_sub(1, std::memory_order_seq_cst);
}
int32_t tejQzAtomicCas32(int32_t* p, int32_t expected, int32_t desired) {
  // On a mismatch this writes the value found into expected, so the function returns what was
  // there before in both cases. The swap took place exactly when the result equals the expected
  // argument: with 4 stored and 3 expected, it returns 4 and stores nothing.
  std::atomic_ref<int32_t>(*p).compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
  return expected;
}

}  // extern "C"
