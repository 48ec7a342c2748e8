/*
 * Serves allocations out of one fixed block per heap, either handed in by the caller or taken from
 * malloc, by running a host memory space inside it. Allocation results pass through
 * AccountAllocation under the heap's mutex, which updates the used and peak counters or prints a
 * warning; the _d forms drop their extra arguments and forward. A process-wide list, absent until
 * initializeAllocatorList runs, lets heaps constructed after that register themselves, so that
 * DoCommand can print them and is_register_allocator can look one up.
 */
#include "kiv/memory/heap_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/memspace.h"
#include "scoped_lock.h"

namespace kiv::memory {
namespace {

using Lock = detail::ScopedLock<thread::Mutex>;

// Below this the system's memory spaces cannot hold their own management area; the
// warning names that figure.
constexpr uint32_t kSmallHeapWarning = 1120;

// The list does not own its heaps; a heap takes itself out in its destructor.
struct AllocatorList {
  std::vector<HeapAllocator*> heaps;
  thread::RMutex lock{"TejKivHeapAllocatorList"};
  bool finalising = false;
};

// Null means there is no list: constructors skip registration and is_register_allocator answers
// false.
std::atomic<AllocatorList*> g_list{nullptr};

// Does nothing when the heap is absent, so the destructor can call it for a heap that never
// registered.
void removeFrom(AllocatorList* list, HeapAllocator* heap) {
  list->heaps.erase(std::remove(list->heaps.begin(), list->heaps.end(), heap), list->heaps.end());
}

}  // namespace

HeapAllocator::HeapAllocator(void* block, uint32_t size, const char* name, const Option* option)
    : block_(block), size_(size), lock_("TejKivHeapAllocatorMutex") {
  if (option != nullptr) quiet_ = option->quiet;
  std::memset(name_, 0, sizeof(name_));
  // The copy stops one byte short of the zeroed buffer, so the name stays terminated however long
  // the input is.
  if (name != nullptr) std::strncpy(name_, name, sizeof(name_) - 1);

  if (block_ != nullptr) {
    // Ownership stays with the caller; the destructor frees the block only when this flag is
    // clear.
    blockGiven_ = true;
  } else {
    block_ = std::malloc(size);
    if (block_ == nullptr) {
      // The warning reports whole 4096-byte pages, not the request: 5000 is printed as 8192. The
      // 64-bit sum cannot wrap.
      uint64_t pages = (uint64_t{size} + 4095) / 4096 * 4096;
      std::printf("[TejKiv] warning : couldn't allocate memory block %u bytes (name = %s)\n",
                  static_cast<unsigned>(pages), name_);
    }
  }
  // Rounds down to a multiple of 16, so 1000 becomes 992. The space, GetRange and the percentages
  // in DoCommand all use the rounded figure.
  size_ = size & ~uint32_t{15};
  // Only a warning: creating the space is still attempted below.
  if (size_ <= kSmallHeapWarning) {
    std::printf("heap_size(%d) is too small. mspace takes 1120 bytes for it's management area.\n",
                static_cast<int>(size_));
  }
  if (block_ != nullptr) space_ = host::memspace::create(block_, size_);

  AllocatorList* list = g_list.load();
  // A heap without a space is not registered, nor is one built before the list exists.
  if (space_ != nullptr && list != nullptr) {
    detail::ScopedLock<thread::RMutex> g(list->lock);
    list->heaps.push_back(this);
  }
}

HeapAllocator::~HeapAllocator() {
  // The space lives inside the block, so it has to go before the block is freed.
  if (space_ != nullptr) host::memspace::destroy(space_);
  if (!blockGiven_) std::free(block_);
  AllocatorList* list = g_list.load();
  if (list != nullptr) {
    detail::ScopedLock<thread::RMutex> g(list->lock);
    removeFrom(list, this);
  }
}

uint32_t HeapAllocator::GetType() const { return 0; }
const char* HeapAllocator::GetName() const { return name_; }

void HeapAllocator::GetRange(void** base, uint32_t* size) const {
  if (base != nullptr) *base = block_;
  if (size != nullptr) *size = size_;
}

// The caller must hold lock_.
uint32_t HeapAllocator::FreeSizeLocked() {
  if (space_ == nullptr) return 0;
  host::memspace::Stats st = host::memspace::stats(space_);
  return static_cast<uint32_t>(st.currentSize - st.inUse);
}

uint32_t HeapAllocator::GetFreeSize() {
  Lock g(lock_);
  return FreeSizeLocked();
}

void HeapAllocator::QueryInfo(HeapInfo* info) {
  if (info == nullptr) return;
  info->numFreeAreas = 1;
  // GetFreeSize takes the non-recursive lock_ itself, so it must not be held here.
  info->freeBytes = GetFreeSize();
}

int32_t HeapAllocator::CheckMemoryBounds(void* /*p*/) { return 0; }

uint32_t HeapAllocator::GetUsedSize() {
  Lock g(lock_);
  return used_;
}

uint32_t HeapAllocator::GetPeakSize() {
  Lock g(lock_);
  return peak_;
}

// Counts a new block, or warns when there is none. Called under the lock.
void* HeapAllocator::AccountAllocation(void* p, size_t requested) {
  if (p == nullptr) {
    if (!quiet_) {
      std::printf("[TejKiv] warning : couldn't allocate memory %u bytes (name = %s)\n",
                  static_cast<unsigned>(requested), name_);
    }
    return nullptr;
  }
  // Counts the block's usable size rather than the request, because tej_kiv_free subtracts what
  // the space reports as released.
  used_ += static_cast<uint32_t>(host::memspace::usableSize(space_, p));
  if (used_ > peak_) peak_ = used_;
  return p;
}

void* HeapAllocator::tej_kiv_malloc(size_t size) {
  Lock g(lock_);
  return AccountAllocation(host::memspace::allocate(space_, size), size);
}

void HeapAllocator::tej_kiv_free(void* p) {
  Lock g(lock_);
  if (p == nullptr || space_ == nullptr) return;
  used_ -= static_cast<uint32_t>(host::memspace::release(space_, p));
}

void* HeapAllocator::tej_kiv_realloc(void* p, size_t size) {
  // Handled before locking, since tej_kiv_malloc takes the same non-recursive lock.
  if (p == nullptr) return tej_kiv_malloc(size);
  Lock g(lock_);
  if (space_ == nullptr) return AccountAllocation(nullptr, size);
  // Read before the call, because p may no longer be valid once the block has moved.
  uint32_t oldUsable = static_cast<uint32_t>(host::memspace::usableSize(space_, p));
  void* q = host::memspace::reallocate(space_, p, size);
  if (q == nullptr) return AccountAllocation(nullptr, size);
  // The old size comes off before the new one is added, so the peak never counts both. With 1000
  // used, growing a block from 400 to 600 usable bytes goes through 600 to 1200.
  used_ -= oldUsable;
  return AccountAllocation(q, size);
}

void* HeapAllocator::tej_kiv_calloc(size_t count, size_t size) {
  // The product is formed in 32 bits; a product that does not fit is refused rather than
  // wrapped into a block smaller than the caller will use.
  uint64_t total = uint64_t{count} * uint64_t{size};
  // The division detects a product that wrapped 64 bits; the comparison detects one that fits
  // there but not in 32 bits, such as 0x10000 * 0x10001 = 0x100010000.
  bool overflow = (size != 0 && total / size != count) || total > UINT32_MAX;
  Lock g(lock_);
  if (overflow) return AccountAllocation(nullptr, static_cast<uint32_t>(total));
  void* p = AccountAllocation(host::memspace::allocate(space_, static_cast<size_t>(total)), static_cast<size_t>(total));
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(total));
  return p;
}

void* HeapAllocator::tej_kiv_memalign(size_t alignment, size_t size) {
  Lock g(lock_);
  return AccountAllocation(host::memspace::allocateAligned(space_, alignment, size), size);
}

size_t HeapAllocator::tej_kiv_musable_size(void* p) {
  Lock g(lock_);
  return host::memspace::usableSize(space_, p);
}

void HeapAllocator::tej_kiv_mtrim() {}

void* HeapAllocator::tej_kiv_malloc_d(size_t size, const char*, int32_t, uint32_t) { return tej_kiv_malloc(size); }
void HeapAllocator::tej_kiv_free_d(void* p, const char*, int32_t, uint32_t) { tej_kiv_free(p); }
void* HeapAllocator::tej_kiv_realloc_d(void* p, size_t size, const char*, int32_t, uint32_t) {
  return tej_kiv_realloc(p, size);
}
void* HeapAllocator::tej_kiv_calloc_d(size_t count, size_t size, const char*, int32_t, uint32_t) {
  return tej_kiv_calloc(count, size);
}
void* HeapAllocator::tej_kiv_memalign_d(size_t alignment, size_t size, const char*, int32_t, uint32_t) {
  return tej_kiv_memalign(alignment, size);
}

void HeapAllocator::tej_kiv_dump_heap_info(int32_t /*level*/) { tej_kiv_dump_heap_status(); }

void HeapAllocator::tej_kiv_dump_heap_status() {
  std::printf("total free size = %d bytes / num of free spaces = %d\n", static_cast<int>(GetFreeSize()), 1);
}

int32_t HeapAllocator::tej_kiv_report_memoryblocks(BlockCallback /*callback*/, void* /*user*/) {
  Lock g(lock_);
  return 0;
}

int32_t HeapAllocator::tej_kiv_check_memorybounds() {
  Lock g(lock_);
  return 0;
}

int32_t HeapAllocator::tej_kiv_check_memoryleaks(void* /*from*/, void* /*to*/) { return 0; }

// The heap passed in was built before the list existed and could not register itself, so it is
// added here.
void HeapAllocator::initializeAllocatorList(HeapAllocator* heap) {
  auto* list = new AllocatorList();
  g_list.store(list);
  detail::ScopedLock<thread::RMutex> g(list->lock);
  list->heaps.push_back(heap);
}

// Deletes the list but not the heaps in it; their destructors later find no list and skip the
// removal.
void HeapAllocator::finalizeAllocatorList(HeapAllocator* heap) {
  AllocatorList* list = g_list.load();
  if (list == nullptr) return;
  list->finalising = true;
  removeFrom(list, heap);
  g_list.store(nullptr);
  delete list;
}

void HeapAllocator::DoCommand(const char* /*command*/, const char* /*argument*/) {
  std::printf("Dump All HeapAllocator(s)\n");
  std::printf(" # Addr           Size     Free(%%)         Peak(%%)     Name\n");
  AllocatorList* list = g_list.load();
  if (list == nullptr) {
    std::printf("   - no heap allocator created.\n");
    return;
  }
  detail::ScopedLock<thread::RMutex> g(list->lock);
  int index = 0;
  // Each getter takes the heap's lock while the list lock is held. Code holding a heap's lock must
  // therefore not go on to take the list lock, or the two could deadlock.
  for (HeapAllocator* heap : list->heaps) {
    uint32_t size = heap->size_;
    uint32_t freeBytes = heap->GetFreeSize();
    uint32_t peak = heap->GetPeakSize();
    // initializeAllocatorList adds its heap without checks, so a size of 0 can occur here.
    // Otherwise 2048 free bytes of 8192 give 25.0.
    float freePct = size == 0 ? 0.0f : static_cast<float>(freeBytes) * 100.0f / static_cast<float>(size);
    float peakPct = size == 0 ? 0.0f : static_cast<float>(peak) * 100.0f / static_cast<float>(size);
    std::printf("%2d 0x%08lx %8d %8d(%4.1f%%) %8d(%4.1f%%)", index, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(heap->block_)),
                static_cast<int>(size), static_cast<int>(freeBytes), static_cast<double>(freePct), static_cast<int>(peak),
                static_cast<double>(peakPct));
    std::printf(" %s\n", heap->name_);
    ++index;
  }
}

bool is_register_allocator(HeapAllocator* heap) {
  AllocatorList* list = g_list.load();
  if (list == nullptr) return false;
  if (list->finalising) return true;
  detail::ScopedLock<thread::RMutex> g(list->lock);
  return std::find(list->heaps.begin(), list->heaps.end(), heap) != list->heaps.end();
}

}  // namespace kiv::memory
