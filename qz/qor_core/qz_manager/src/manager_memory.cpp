// The manager's one heap: a memory slot of type 0, created over kernel memory or a
// caller's buffer, with the allocator view handed to the libraries.
#include "qz_manager/manager_memory.h"

#include <cstring>

#include "manager_log.h"
#include "qz_manager/manager_errors.h"

namespace {

// Runs one process-wide heap out of a single global slot. Creation fills the slot from kernel
// memory or a caller's buffer, after which the malloc, realloc and free entry points work on its
// heap until it is destroyed. The allocator stored in the slot carries the slot's own address as
// user data, so library callbacks come back through the same entry points and the same checks.
// Creation has to come first and blocks must not be used after destruction, which gives up the
// memory beneath them.
constexpr const char* kTag = "QzMgr\t";

// A zeroed slot also reads as KIND_KERNEL, so the kind alone cannot tell a kernel heap from a slot
// that was never created. Check initialized first.
enum SlotKind : int32_t { KIND_KERNEL = 0, KIND_POOL = 1, KIND_DESTROYED = 2 };

struct MemorySlot {
  // Stays 0 from the clearing of the slot, and the allocator callbacks read it back as the memory
  // type to use.
  int32_t memType;
  int32_t kind;
  int32_t initialized;
  // Filled in just for KIND_KERNEL. A pool's buffer stays the caller's and is not released here.
  TejQzKernelMemory kernelMemory;
  TejQzHeap heap;
  TejQzAllocator allocator;
};

MemorySlot g_slot;

int32_t createMemory(int32_t kind, size_t size, void* buffer, const char* name) {
  if (g_slot.initialized) {
    // Printed directly because QZMGR_LOG would put this helper's name in the line instead of the
    // public function's.
    std::printf("[%s\t] %s() Already created.\n", kTag, kind == KIND_KERNEL ? "_tejQzManagerCreateMemoryFromKernel"
                                                                             : "_tejQzManagerCreateMemoryFromPool");
    return TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED;
  }
  // Also erases KIND_DESTROYED, so a heap can be created again after a destroy, and a failed
  // attempt then counts as never created.
  std::memset(&g_slot, 0, sizeof(g_slot));
  g_slot.kind = kind;
  void* block = buffer;
  if (kind == KIND_KERNEL) {
    // The block is aligned to 0x4000, which is 16384 bytes.
    int32_t ret = tejQzAllocateKernelMemoryWithAlignment(size, 0x4000, &block, &g_slot.kernelMemory);
    if (ret < 0) {
      std::printf("[%s\t] %s() tejQzAllocateKernelMemory() failed. ret = 0x%x\n", kTag,
                  "_tejQzManagerCreateMemoryFromKernel", (unsigned)ret);
      return ret;
    }
  }
  int32_t ret = tejQzHeapInit(&g_slot.heap, block, size, name);
  if (ret < 0) {
    std::printf("[%s\t] %s() tejQzHeapInit failed. ret = 0x%08x\n", kTag,
                kind == KIND_KERNEL ? "_tejQzManagerCreateMemoryFromKernel" : "_tejQzManagerCreateMemoryFromPool",
                (unsigned)ret);
    // The kernel block must be released before the slot is cleared, since the handle needed for
    // that lives in the slot.
    if (kind == KIND_KERNEL) tejQzFreeKernelMemory(&g_slot.kernelMemory);
    std::memset(&g_slot, 0, sizeof(g_slot));
    return ret;
  }
  g_slot.allocator = {_qzUtilMalloc, _qzUtilRealloc, _qzUtilFree, &g_slot};
  // Set last, so the slot does not count as usable until both heap and allocator are in place.
  g_slot.initialized = 1;
  return 0;
}

// Whether an allocation call of op may use the heap. A slot that was never created (or
// whose creation failed) logs "Not initialized" (the malloc line also names the memory
// type); a destroyed slot is of kind 2 and logs "memtype error" with that kind.
bool heapUsable(const char* op, bool namesType, int32_t memType) {
  if (g_slot.initialized) return true;
  std::printf("[%s\t] %s() ", kTag, op);
  if (g_slot.kind == KIND_DESTROYED) {
    std::printf("memtype error(%d)\n", static_cast<int>(g_slot.kind));
  } else if (namesType) {
    std::printf("Not initialized(memType = %d).\n", static_cast<int>(memType));
  } else {
    std::printf("Not initialized.\n");
  }
  std::fflush(stdout);
  return false;
}

}  // namespace

extern "C" {

int32_t _tejQzManagerCreateMemoryFromKernel(int32_t memType, size_t size, const char* name) {
  if (memType != TEJ_QZ_MANAGER_MEMTYPE_DEFAULT || name == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return createMemory(KIND_KERNEL, size, nullptr, name);
}

int32_t _tejQzManagerCreateMemoryFromPool(int32_t memType, size_t size, void* buffer, const char* name) {
  if (memType != TEJ_QZ_MANAGER_MEMTYPE_DEFAULT || name == nullptr || buffer == nullptr)
    return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  return createMemory(KIND_POOL, size, buffer, name);
}

int32_t _tejQzManagerDestroyMemory(int32_t memType) {
  if (memType != TEJ_QZ_MANAGER_MEMTYPE_DEFAULT) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  if (!g_slot.initialized) {
    // A repeated destroy is refused without a log line and with a different code than a slot that
    // was never created.
    if (g_slot.kind == KIND_DESTROYED) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
    QZMGR_LOG(kTag, "Not initialized.\n");
    return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  }
  // The heap lies inside the backing memory, so it is shut down before that memory is freed.
  tejQzHeapDestroy(&g_slot.heap);
  if (g_slot.kind == KIND_KERNEL) tejQzFreeKernelMemory(&g_slot.kernelMemory);
  std::memset(&g_slot, 0, sizeof(g_slot));
  // Has to follow the memset, which would otherwise reset the kind to 0 and make the slot look as
  // if it had never existed.
  g_slot.kind = KIND_DESTROYED;
  return 0;
}

void* _tejQzManagerMallocImpl(int32_t memType, size_t size) {
  if (memType != TEJ_QZ_MANAGER_MEMTYPE_DEFAULT) return nullptr;
  if (!heapUsable("_tejQzManagerMallocImpl", true, memType)) return nullptr;
  void* p = _tejQzHeapMallocImpl(g_slot.heap, size);
  if (p == nullptr) QZMGR_LOG(kTag, "malloc failed\n");
  return p;
}

void* _tejQzManagerReallocImpl(int32_t memType, void* ptr, size_t size) {
  if (memType != TEJ_QZ_MANAGER_MEMTYPE_DEFAULT) return nullptr;
  if (!heapUsable("_tejQzManagerReallocImpl", false, memType)) return nullptr;
  void* p = _tejQzHeapReallocImpl(g_slot.heap, ptr, size);
  if (p == nullptr) QZMGR_LOG(kTag, "realloc failed\n");
  return p;
}

void _tejQzManagerFreeImpl(int32_t memType, void* ptr) {
  if (memType != TEJ_QZ_MANAGER_MEMTYPE_DEFAULT) {
    QZMGR_LOG(kTag, "Invalid memtype.\n");
    return;
  }
  if (!heapUsable("_tejQzManagerFreeImpl", false, memType)) return;
  if (ptr != nullptr) _tejQzHeapFreeImpl(g_slot.heap, ptr);
}

void* _tejQzManagerDefaultMallocImpl(size_t size) { return _tejQzManagerMallocImpl(0, size); }
void* _tejQzManagerDefaultReallocImpl(void* ptr, size_t size) { return _tejQzManagerReallocImpl(0, ptr, size); }
void _tejQzManagerDefaultFreeImpl(void* ptr) { _tejQzManagerFreeImpl(0, ptr); }

TejQzAllocator* _tejQzManagerGetQzMemAllocator(int32_t memType) {
  if (memType != TEJ_QZ_MANAGER_MEMTYPE_DEFAULT) return nullptr;
  if (!g_slot.initialized) {
    QZMGR_LOG(kTag, "Not initialized.\n");
    return nullptr;
  }
  // Points into the global slot. Destroying the memory zeroes the function pointers in it, so
  // holders must stop using it before then.
  return &g_slot.allocator;
}

int32_t _tejQzManagerGetMemoryStat(int32_t memType, TejQzHeapStat* out) {
  if (memType != TEJ_QZ_MANAGER_MEMTYPE_DEFAULT || out == nullptr) return TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  if (!g_slot.initialized) return TEJ_QZ_MGR_ERROR_NOT_INITIALIZED;
  return tejQzHeapGetStat(&g_slot.heap, out);
}

void* _qzUtilMalloc(size_t size, void* user) {
  if (user == nullptr) return nullptr;
  return _tejQzManagerMallocImpl(static_cast<MemorySlot*>(user)->memType, size);
}

void* _qzUtilRealloc(void* ptr, size_t size, void* user) {
  if (user == nullptr) return nullptr;
  return _tejQzManagerReallocImpl(static_cast<MemorySlot*>(user)->memType, ptr, size);
}

void _qzUtilFree(void* ptr, void* user) {
  if (user == nullptr) return;
  _tejQzManagerFreeImpl(static_cast<MemorySlot*>(user)->memType, ptr);
}

// Writes through a volatile pointer so that the compiler keeps the stores even when the buffer is
// not read again, as with data cleared just before it is freed.
void _tejQzManagerWipe(void* data, size_t size) {
  if (data == nullptr) return;
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // extern "C"
