// The engine heap: one named 4 MiB heap from which every engine object and container
// element is allocated, and the allocator of the engine's strings, vectors, lists,
// maps and sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace yra {

namespace YraHeap {
inline constexpr uint32_t kDefaultSize = 0x400000;
inline constexpr const char* kName = "TejZoviHeap";

// Creates the heap (a second call replaces it); 0 or 0x80990003.
int32_t init(uint32_t size, const char* name);
int32_t term();
uint32_t getSize();
uint32_t getFreeSize();
// The block the heap manages (null and 0 when there is no heap).
void getRange(void** base, uint32_t* size);
// Null when there is no heap or no room.
void* malloc(size_t size);
void* memalign(size_t alignment, size_t size);
void* realloc(void* block, size_t size);
void* calloc(size_t count, size_t size);
void free(void* block);
}  // namespace YraHeap

// Allocator over the engine heap; its maximum size is the heap's size.
template <class T>
struct yraallocator {
  using value_type = T;
  yraallocator() noexcept = default;
  template <class U>
  yraallocator(const yraallocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > max_size()) throw std::length_error("yraallocator");
    void* p = YraHeap::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { YraHeap::free(p); }
  size_t max_size() const noexcept {
    const size_t size = YraHeap::getSize();
    return size / sizeof(T);
  }
  template <class U>
  bool operator==(const yraallocator<U>&) const noexcept {
    return true;
  }
};

using yrastring = std::basic_string<char, std::char_traits<char>, yraallocator<char>>;
template <class T>
using yravector = std::vector<T, yraallocator<T>>;
template <class T>
using yralist = std::list<T, yraallocator<T>>;
template <class T, class Less = std::less<T>>
using yraset = std::set<T, Less, yraallocator<T>>;
template <class K, class V, class Less = std::less<K>>
using yramap = std::map<K, V, Less, yraallocator<std::pair<const K, V>>>;

// Objects of derived classes live on the engine heap; new gives null when it is full.
struct YraHeapObj {
  static void* operator new(size_t size) noexcept { return YraHeap::malloc(size); }
  static void operator delete(void* p) noexcept { YraHeap::free(p); }
};

// Creates an engine-heap object with placement construction; null when the heap is full.
template <class T, class... Args>
T* heapNew(Args&&... args) {
  void* p = YraHeap::malloc(sizeof(T));
  if (p == nullptr) return nullptr;
  return new (p) T(std::forward<Args>(args)...);
}

template <class T>
void heapDelete(T* p) {
  if (p == nullptr) return;
  p->~T();
  YraHeap::free(p);
}

}  // namespace yra
