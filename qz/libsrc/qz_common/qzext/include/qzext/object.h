// The root classes of the network-platform library. Objects are allocated on a caller's
// allocator record whose address is kept in a 16-byte header before the object, so
// that delete needs no allocator. RefObject adds an atomic reference count.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qzext/qz_platform.h"

namespace tej::qz {

class Object {
 public:
  Object() = default;
  virtual ~Object() = default;

  static void* operator new(size_t size, TejQzAllocator& allocator) noexcept;
  static void* operator new[](size_t size, TejQzAllocator& allocator) noexcept;
  static void* operator new(size_t size, TejQzAllocatorEx& allocator) noexcept;
  static void* operator new[](size_t size, TejQzAllocatorEx& allocator) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete[](void* p) noexcept;
  static void operator delete(void* p, TejQzAllocator& allocator) noexcept;
  static void operator delete[](void* p, TejQzAllocator& allocator) noexcept;
  static void operator delete(void* p, TejQzAllocatorEx& allocator) noexcept;
  static void operator delete[](void* p, TejQzAllocatorEx& allocator) noexcept;
};

class RefObject : public Object {
 public:
  RefObject() = default;
  ~RefObject() override = default;
  // Both return the new count; Release deletes the object when it reaches 0.
  int AddRef();
  int Release();
  int GetRefCount() const { return m_refCount; }

 private:
  int32_t m_refCount = 0;
};

}  // namespace tej::qz
