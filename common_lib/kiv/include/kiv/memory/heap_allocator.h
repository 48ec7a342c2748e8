// Named heaps of the framework: a fixed block managed as one memory space, with a lock,
// byte accounting (bytes in use and the peak) and a one-line warning when an allocation
// fails. An optional process-wide list of heaps offers a dump of all of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/thread/mutex.h"

namespace host::memspace {
struct Space;
}

namespace kiv::memory {

class MemoryAllocator {
 public:
  virtual uint32_t GetType() const = 0;
  virtual const char* GetName() const = 0;
  virtual void GetRange(void** base, uint32_t* size) const = 0;
  virtual uint32_t GetFreeSize() = 0;
  virtual ~MemoryAllocator() = default;
};

struct HeapInfo {
  int32_t numFreeAreas;  // always 1
  uint32_t freeBytes;    // as GetFreeSize
};

class HeapAllocator : public MemoryAllocator {
 public:
  struct Option {
    bool quiet = false;  // true suppresses the allocation-failure warning
  };

  // Manages block (not freed by the heap) or, when block is null, a block of size bytes
  // taken from the process heap. The size is rounded down to a multiple of 16.
  HeapAllocator(void* block, uint32_t size, const char* name, const Option* option = nullptr);
  ~HeapAllocator() override;
  HeapAllocator(const HeapAllocator&) = delete;
  HeapAllocator& operator=(const HeapAllocator&) = delete;

  uint32_t GetType() const override;
  const char* GetName() const override;
  void GetRange(void** base, uint32_t* size) const override;
  uint32_t GetFreeSize() override;
  void QueryInfo(HeapInfo* info);
  int32_t CheckMemoryBounds(void* p);

  // Bytes in use (sum of the usable sizes of the allocated blocks) and their peak.
  uint32_t GetUsedSize();
  uint32_t GetPeakSize();

  void* tej_kiv_malloc(size_t size);
  void tej_kiv_free(void* p);
  void* tej_kiv_realloc(void* p, size_t size);
  void* tej_kiv_calloc(size_t count, size_t size);
  void* tej_kiv_memalign(size_t alignment, size_t size);
  size_t tej_kiv_musable_size(void* p);
  void tej_kiv_mtrim();

  // The same with the caller's source position, which is ignored.
  void* tej_kiv_malloc_d(size_t size, const char* file, int32_t line, uint32_t flags);
  void tej_kiv_free_d(void* p, const char* file, int32_t line, uint32_t flags);
  void* tej_kiv_realloc_d(void* p, size_t size, const char* file, int32_t line, uint32_t flags);
  void* tej_kiv_calloc_d(size_t count, size_t size, const char* file, int32_t line, uint32_t flags);
  void* tej_kiv_memalign_d(size_t alignment, size_t size, const char* file, int32_t line, uint32_t flags);

  void tej_kiv_dump_heap_info(int32_t level);
  void tej_kiv_dump_heap_status();
  using BlockCallback = void (*)(void* p, size_t size, int32_t value, void* user);
  int32_t tej_kiv_report_memoryblocks(BlockCallback callback, void* user);
  int32_t tej_kiv_check_memorybounds();
  int32_t tej_kiv_check_memoryleaks(void* from, void* to);

  // The process-wide list of heaps.
  static void initializeAllocatorList(HeapAllocator* heap);
  static void finalizeAllocatorList(HeapAllocator* heap);
  // Prints the dump of all heaps; both arguments are ignored.
  static void DoCommand(const char* command, const char* argument);

 private:
  void* AccountAllocation(void* p, size_t requested);
  uint32_t FreeSizeLocked();

  host::memspace::Space* space_ = nullptr;
  void* block_;
  uint32_t size_;
  char name_[32];
  bool blockGiven_ = false;
  bool quiet_ = false;
  thread::Mutex lock_;
  uint32_t used_ = 0;
  uint32_t peak_ = 0;
};

// Whether heap is in the process-wide list (true while the list is being finalised).
bool is_register_allocator(HeapAllocator* heap);

}  // namespace kiv::memory
