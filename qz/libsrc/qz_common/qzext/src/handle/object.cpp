// Object allocation on allocator records, and reference counting.
#include "qzext/object.h"

namespace tej::qz {
namespace {

// The allocator record's address in the first word; the rest keeps objects 16-byte aligned.
constexpr size_t kHeader = 16;
static_assert(sizeof(TejQzAllocator*) <= kHeader);

// Stores the record's address in front of the object so that release can find the allocator from
// the pointer alone. For a 24-byte object it requests 40 bytes; a block at 0x1000 yields the
// object at 0x1010.
void* allocateOn(TejQzAllocator* a, size_t size) {
  void* block = a->malloc(size + kHeader, a->user);
  if (block == nullptr) return nullptr;
  *static_cast<TejQzAllocator**>(block) = a;
  return static_cast<char*>(block) + kHeader;
}

void release(void* p) {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  TejQzAllocator* a = *static_cast<TejQzAllocator**>(block);
  a->free(block, a->user);
}

}  // namespace

// Because these operators are noexcept, a null return makes the new expression skip the
// constructor and yield null, which the caller must check.
void* Object::operator new(size_t size, TejQzAllocator& a) noexcept { return allocateOn(&a, size); }
void* Object::operator new[](size_t size, TejQzAllocator& a) noexcept { return allocateOn(&a, size); }
void* Object::operator new(size_t size, TejQzAllocatorEx& a) noexcept {
  return allocateOn(_tejQzAllocatorExConvertAllocator(&a), size);
}
void* Object::operator new[](size_t size, TejQzAllocatorEx& a) noexcept {
  return allocateOn(_tejQzAllocatorExConvertAllocator(&a), size);
}
void Object::operator delete(void* p) noexcept { release(p); }
void Object::operator delete[](void* p) noexcept { release(p); }
// The forms with an allocator argument match the placement news; the language calls them when a
// constructor throws.
void Object::operator delete(void* p, TejQzAllocator&) noexcept { release(p); }
void Object::operator delete[](void* p, TejQzAllocator&) noexcept { release(p); }
void Object::operator delete(void* p, TejQzAllocatorEx&) noexcept { release(p); }
void Object::operator delete[](void* p, TejQzAllocatorEx&) noexcept { release(p); }

int RefObject::AddRef() { return tejQzAtomicInc32(&m_refCount) + 1; }

int RefObject::Release() {
  // The atomic returns the old value, so 1 gives 0 here and that caller alone deletes. The local
  // count is returned because the member may be gone by then.
  int count = tejQzAtomicDec32(&m_refCount) - 1;
  if (count == 0) delete this;
  return count;
}

}  // namespace tej::qz
