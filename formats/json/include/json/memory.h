// Memory of the JSON library. Every byte the library uses comes from the allocator the
// caller hands to Initializer::initialize; strings, arrays and objects get their storage
// through StlAlloc, one block of the caller's allocator each, through Malloc and Free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "json/result.h"

namespace tej::Json {

// Implemented by the caller: the source of every allocation of the library.
class MemAllocator {
 public:
  virtual ~MemAllocator() = default;
  // Returns `size` bytes aligned for any scalar type, or null when none are left.
  virtual void* allocate(uint32_t size, void* userData) = 0;
  // Releases what allocate returned; may be given a null pointer.
  virtual void deallocate(void* ptr, void* userData) = 0;
};

// The library's start parameter.
struct InitParameter {
  MemAllocator* allocator;  // every allocation of the library
  void* userData;           // passed unchanged to allocate and deallocate
  uint32_t fileBufferSize;  // read buffer of the file parser; 0 makes file parsing fail

  InitParameter() : allocator(nullptr), userData(nullptr), fileBufferSize(0) {}
};

// The library's own copy of the start parameter; null while the library is not started.
extern InitParameter* s_initparam;

// Starts and stops the library. Only the object that started it can stop it.
class Initializer {
 public:
  Initializer() = default;
  ~Initializer();
  Initializer(const Initializer&) = delete;
  Initializer& operator=(const Initializer&) = delete;

  // 0, kErrorAlreadyInitialized, kErrorInvalidParameter (no parameter or no allocator),
  // or kErrorNoMemory when the allocator cannot hold the parameter copy.
  int initialize(const InitParameter* param);
  // 0, or kErrorNotInitialized when this object did not start the library.
  int terminate();

 private:
  bool m_initialized = false;
};

// Allocates from the library's allocator. Returns null (and raises nothing) while the
// library is not started; raises the int kOutOfMemoryException when the allocator
// returns null.
inline void* Malloc(uint32_t size) {
  InitParameter* p = s_initparam;
  if (p == nullptr || p->allocator == nullptr) return nullptr;
  void* mem = p->allocator->allocate(size, p->userData);
  if (mem == nullptr) throw kOutOfMemoryException;
  return mem;
}

// Returns memory to the library's allocator. Raises the int kOutOfMemoryException while
// the library is not started: values must be destroyed before the library stops.
inline void Free(void* ptr) {
  InitParameter* p = s_initparam;
  if (p == nullptr || p->allocator == nullptr) throw kOutOfMemoryException;
  p->allocator->deallocate(ptr, p->userData);
}

// Stateless standard allocator: every block a container asks for is one Malloc of exactly
// its size, given back with Free. A request that cannot be served (library not started,
// more than 4 GiB, allocator exhausted) raises the int kOutOfMemoryException instead of
// handing a null pointer to the container.
template <class T>
class StlAlloc {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;

  StlAlloc() noexcept = default;
  template <class U>
  StlAlloc(const StlAlloc<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > max_size()) throw kOutOfMemoryException;
    void* p = Malloc(static_cast<uint32_t>(n * sizeof(T)));
    if (p == nullptr) throw kOutOfMemoryException;
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { Free(p); }
  std::size_t max_size() const noexcept { return std::numeric_limits<uint32_t>::max() / sizeof(T); }

  template <class U>
  bool operator==(const StlAlloc<U>&) const noexcept {
    return true;
  }
};

// The library's string: bytes (zero bytes allowed), storage from the library's allocator.
using String = std::basic_string<char, std::char_traits<char>, StlAlloc<char>>;

}  // namespace tej::Json
