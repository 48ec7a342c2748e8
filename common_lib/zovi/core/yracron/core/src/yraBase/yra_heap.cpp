/*
 * Passes allocation calls on to one process-wide heap that init creates and term deletes. While no
 * heap exists, allocations return null, sizes read as 0 and free does nothing. The shared pointer
 * is used without a lock, so init and term must not overlap other calls.
 */
#include "yra/yra_heap.h"

#include "kiv/memory/heap_allocator.h"
#include "yra/yra_errors.h"

namespace yra::YraHeap {
namespace {
kiv::memory::HeapAllocator* g_heap = nullptr;
}

int32_t init(uint32_t size, const char* name) {
  auto* heap = new (std::nothrow) kiv::memory::HeapAllocator(nullptr, size, name, nullptr);
  if (heap == nullptr) return result::kNoAllocator;
  // The old heap goes only after the new one exists, so a failed init leaves it in use.
  delete g_heap;
  g_heap = heap;
  return 0;
}

int32_t term() {
  delete g_heap;
  g_heap = nullptr;
  return 0;
}

uint32_t getSize() {
  uint32_t size = 0;
  getRange(nullptr, &size);
  return size;
}

void getRange(void** base, uint32_t* size) {
  // Cleared first, so getSize returns 0 when no heap exists.
  if (base != nullptr) *base = nullptr;
  if (size != nullptr) *size = 0;
  if (g_heap != nullptr) g_heap->GetRange(base, size);
}

uint32_t getFreeSize() { return g_heap == nullptr ? 0 : g_heap->GetFreeSize(); }

void* malloc(size_t size) { return g_heap == nullptr ? nullptr : g_heap->tej_kiv_malloc(size); }

void* memalign(size_t alignment, size_t size) {
  return g_heap == nullptr ? nullptr : g_heap->tej_kiv_memalign(alignment, size);
}

void* realloc(void* block, size_t size) { return g_heap == nullptr ? nullptr : g_heap->tej_kiv_realloc(block, size); }

void* calloc(size_t count, size_t size) { return g_heap == nullptr ? nullptr : g_heap->tej_kiv_calloc(count, size); }

void free(void* block) {
  if (block != nullptr && g_heap != nullptr) g_heap->tej_kiv_free(block);
}

}  // namespace yra::YraHeap
