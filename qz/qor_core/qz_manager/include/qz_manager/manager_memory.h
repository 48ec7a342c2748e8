// The account manager's memory: one heap from which every manager object and buffer is
// allocated, with a TejQzAllocator view for the libraries that take an allocator.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qzext/qz_platform.h"

extern "C" {

// The only memory type; its heap size and name at manager start-up.
inline constexpr int32_t TEJ_QZ_MANAGER_MEMTYPE_DEFAULT = 0;
inline constexpr size_t TEJ_QZ_MANAGER_HEAP_SIZE = 0x2c000;
inline constexpr const char* TEJ_QZ_MANAGER_HEAP_NAME = "TejQzManagerDak";

int32_t _tejQzManagerCreateMemoryFromKernel(int32_t memType, size_t size, const char* name);
int32_t _tejQzManagerCreateMemoryFromPool(int32_t memType, size_t size, void* buffer, const char* name);
int32_t _tejQzManagerDestroyMemory(int32_t memType);

void* _tejQzManagerMallocImpl(int32_t memType, size_t size);
void* _tejQzManagerReallocImpl(int32_t memType, void* ptr, size_t size);
void _tejQzManagerFreeImpl(int32_t memType, void* ptr);
void* _tejQzManagerDefaultMallocImpl(size_t size);
void* _tejQzManagerDefaultReallocImpl(void* ptr, size_t size);
void _tejQzManagerDefaultFreeImpl(void* ptr);

// The slot's allocator (user = the slot), or null.
TejQzAllocator* _tejQzManagerGetQzMemAllocator(int32_t memType);
// Heap statistics of the slot (peak footprint, bytes in use); an error when not created.
int32_t _tejQzManagerGetMemoryStat(int32_t memType, TejQzHeapStat* out);

// Clears memory that held a secret (token, password, key) so that nothing of it stays
// behind once the memory is reused; unlike memset, never dropped as a dead store.
void _tejQzManagerWipe(void* data, size_t size);

void* _qzUtilMalloc(size_t size, void* user);
void* _qzUtilRealloc(void* ptr, size_t size, void* user);
void _qzUtilFree(void* ptr, void* user);

}  // extern "C"

// Wipes a whole record that held a secret (see _tejQzManagerWipe).
template <typename T>
inline void _tejQzManagerWipeRecord(T& record) {
  _tejQzManagerWipe(&record, sizeof(T));
}
