// The flat platform layer of the network-platform library: monotonic clock, panic and
// assertion print, library start and stop with its global heap, allocator records,
// heaps over memory spaces, atomics, conditions, mutexes, threads and number and
// hexadecimal text conversions. Every function is a thin synchronous wrapper over the
// platform's thread and kernel layers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/thread.h"
#include "qzext/qz_errors.h"

extern "C" {

// An allocator record: the caller owns it; objects allocated through it keep its address.
struct TejQzAllocator {
  void* (*malloc)(size_t size, void* user);
  void* (*realloc)(void* ptr, size_t size, void* user);
  void (*free)(void* ptr, void* user);
  void* user;
};
// An allocator record followed by the code its owner reports when it is exhausted.
struct TejQzAllocatorEx {
  TejQzAllocator allocator;
  int32_t exhaustedCode;
};

typedef uintptr_t TejQzHeap;  // a memory space handle; 0 means no heap

struct TejQzKernelMemory {
  uint32_t size;
  uint32_t reserved;
  uint32_t zero[2];
  void* block;
};
struct TejQzMemoryHeap {
  TejQzKernelMemory memory;
  TejQzHeap heap;
};
struct TejQzHeapStat {
  uint32_t peakFootprint;
  uint32_t zero;
  uint32_t inUse;
};

typedef TejPthreadCond TejQzCond;
typedef TejPthreadMutex TejQzMutex;
typedef TejPthreadMutex TejQzLwMutex;
typedef TejPthread TejQzThread;
typedef void* (*TejQzThreadEntry)(void*);

inline constexpr size_t TEJ_QZ_GLOBAL_HEAP_SIZE = 0x80000;

// Clock, panic, start and stop.
int32_t tejQzGetSystemClockUsec(uint64_t* out);
[[noreturn]] void tejQzPanic();
// Prints the assertion line and panics; used by TEJ_QZ_ASSERT.
[[noreturn]] void tejQzAssertFailed(const char* function, const char* file, int line, const char* expr);
int32_t tejQzArchInit();
void tejQzArchTerm();

// Allocator string copies.
TejQzAllocator* _tejQzAllocatorExConvertAllocator(TejQzAllocatorEx* a);
char* _tejQzAllocatorStrdupImpl(TejQzAllocator* a, const char* s);
char* _tejQzAllocatorExStrdupImpl(TejQzAllocatorEx* a, const char* s);
char* _tejQzAllocatorStrndupImpl(TejQzAllocator* a, const char* s, size_t n);
char* _tejQzAllocatorExStrndupImpl(TejQzAllocatorEx* a, const char* s, size_t n);

// Heaps over memory spaces.
int32_t tejQzHeapInit(TejQzHeap* heap, void* block, size_t size, const char* name);
void tejQzHeapDestroy(TejQzHeap* heap);
void tejQzHeapGetAllocator(TejQzHeap* heap, TejQzAllocator* out);
void* heapMalloc(size_t size, void* user);
void* heapRealloc(void* ptr, size_t size, void* user);
void heapFree(void* ptr, void* user);
int32_t tejQzHeapGetStat(TejQzHeap* heap, TejQzHeapStat* out);
void* _tejQzHeapMallocImpl(TejQzHeap heap, size_t size);
void* _tejQzHeapReallocImpl(TejQzHeap heap, void* ptr, size_t size);
void _tejQzHeapFreeImpl(TejQzHeap heap, void* ptr);
char* _tejQzHeapStrdupImpl(TejQzHeap heap, const char* s);
char* _tejQzHeapStrndupImpl(TejQzHeap heap, const char* s, size_t n);
int32_t tejQzAllocateKernelMemoryWithAlignment(size_t size, uint32_t alignment, void** out, TejQzKernelMemory* km);
int32_t tejQzAllocateKernelMemoryNoAlignment(size_t size, uint32_t alignment, void** out, TejQzKernelMemory* km);
int32_t tejQzFreeKernelMemory(TejQzKernelMemory* km);
int32_t tejQzMemoryHeapInit(TejQzMemoryHeap* mh, size_t size, const char* name);
void tejQzMemoryHeapDestroy(TejQzMemoryHeap* mh);
void tejQzMemoryHeapGetAllocator(TejQzMemoryHeap* mh, TejQzAllocator* out);
void tejQzMemoryHeapGetAllocatorEx(TejQzMemoryHeap* mh, int32_t exhaustedCode, TejQzAllocatorEx* out);
void* memoryHeapMalloc(size_t size, void* user);
void* memoryHeapRealloc(void* ptr, size_t size, void* user);
void memoryHeapFree(void* ptr, void* user);
int32_t tejQzGlobalHeapInit(size_t size);
void tejQzGlobalHeapTerm();
TejQzAllocator* tejQzGlobalHeapGetAllocator();
TejQzAllocatorEx* tejQzGlobalHeapGetAllocatorEx();
void* _tejQzMallocImpl(size_t size);
void* _tejQzReallocImpl(void* ptr, size_t size);
void _tejQzFreeImpl(void* ptr);
char* _tejQzStrdupImpl(const char* s);
char* _tejQzStrndupImpl(const char* s, size_t n);

// Atomics: each returns the value it replaced (Cas: the value found).
int32_t tejQzAtomicInc32(int32_t* p);
int32_t tejQzAtomicDec32(int32_t* p);
int32_t tejQzAtomicCas32(int32_t* p, int32_t expected, int32_t desired);

// Conditions, mutexes, threads.
int32_t tejQzCondInit(TejQzCond* cond, const char* name);
int32_t tejQzCondDestroy(TejQzCond* cond);
int32_t tejQzCondWait(TejQzCond* cond, TejQzMutex* mutex);
int32_t tejQzCondTimedwait(TejQzCond* cond, TejQzMutex* mutex, uint32_t usec);
int32_t tejQzCondSignal(TejQzCond* cond);
int32_t tejQzCondSignalAll(TejQzCond* cond);
int32_t tejQzMutexInit(TejQzMutex* mutex, const char* name, uint32_t flags);
int32_t tejQzMutexDestroy(TejQzMutex* mutex);
int32_t tejQzMutexLock(TejQzMutex* mutex);
int32_t tejQzMutexTryLock(TejQzMutex* mutex);
int32_t tejQzMutexUnlock(TejQzMutex* mutex);
int32_t tejQzLwMutexInit(TejQzLwMutex* mutex, const char* name, uint32_t flags);
int32_t tejQzLwMutexDestroy(TejQzLwMutex* mutex);
int32_t tejQzLwMutexLock(TejQzLwMutex* mutex);
int32_t tejQzLwMutexTryLock(TejQzLwMutex* mutex);
int32_t tejQzLwMutexUnlock(TejQzLwMutex* mutex);
int32_t tejQzCreateThread(TejQzThread* out, TejQzThreadEntry entry, void* arg, int32_t priority, size_t stackSize,
                          uint64_t affinityMask, const char* name);
int32_t tejQzJoinThread(TejQzThread thread, void** result);
int32_t tejQzThreadGetId(TejQzThread* out);

// Number and hexadecimal text.
int32_t tejQzStrToInt32(const char* s, int32_t* out, int base, int* consumed);
int32_t tejQzStrToUInt32(const char* s, uint32_t* out, int base, int* consumed);
int32_t tejQzStrToInt64(const char* s, int64_t* out, int base, int* consumed);
int32_t tejQzStrToUInt64(const char* s, uint64_t* out, int base, int* consumed);
int32_t tejQzInt32ToStr(char* buf, size_t bufLen, int32_t v, uint32_t base, uint32_t flags, int* written);
int32_t tejQzUInt32ToStr(char* buf, size_t bufLen, uint32_t v, uint32_t base, uint32_t flags, int* written);
int32_t tejQzInt64ToStr(char* buf, size_t bufLen, int64_t v, uint32_t base, uint32_t flags, int* written);
int32_t tejQzUInt64ToStr(char* buf, size_t bufLen, uint64_t v, uint32_t base, uint32_t flags, int* written);
int tejQzHexToInt(int c);
int tejQzIntToHex(int v, int upper);
int32_t tejQzStrBuildHex(char* buf, size_t bufLen, const uint8_t* data, size_t count, int upper);
int32_t tejQzStrnParseHex(const char* s, size_t len, uint8_t* out, size_t outLen);
int32_t tejQzStrParseHex(const char* s, uint8_t* out, size_t outLen);

}  // extern "C"

// Assertions are never compiled out. file names the source as the library reports it.
#define TEJ_QZ_ASSERT_IN(file, expr) \
  ((expr) ? (void)0 : tejQzAssertFailed(__func__, file, __LINE__, #expr))
