// Memory of the JSON library. Every byte the library uses comes from the allocator the
// caller hands to Initializer::initialize; strings, arrays and objects get their storage
// through StlAlloc, from the arena of a running parse or straight through Malloc and Free.
#pragma once

#include <atomic>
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

namespace detail {

// Blocks of the library's containers (their nodes, string buffers and the containers a
// value holds) carry one word in front of them: the arena they were carved from, or null
// for a block that came straight from the caller's allocator. Alignment stays 8 bytes.
inline constexpr size_t kTagSize = 8;
// Tagged blocks up to this size (tag included) come from an arena while one is open; the
// larger ones always come straight from the allocator.
inline constexpr size_t kArenaMaxSlot = 256;

// The memory of one parsed document: its nodes laid out in address order in chunks drawn
// from the caller's allocator. A parse opens an arena on its thread; every small block the
// library allocates on that thread meanwhile is carved from it, and blocks freed during
// the parse are reused by size. After the parse (close) the arena only counts its blocks
// still alive, wherever they went (a node spliced or swapped into another tree keeps its
// arena alive), and returns all its chunks at once when the last of them is freed.
class Arena {
 public:
  // Opens an arena whose first chunk suits about `hint` bytes of text. Raises the int
  // kOutOfMemoryException when the allocator cannot give the first chunk.
  static Arena* open(size_t hint);
  // Ends the parse that opened it; releases the arena when nothing of it is left.
  void close();

  void* take(size_t slot) {
    size_t cls = slot / 8;
    char* s;
    if (FreeSlot* f = m_free[cls]) {
      m_free[cls] = f->next;
      s = reinterpret_cast<char*>(f);
    } else if (static_cast<size_t>(m_end - m_top) >= slot) {
      s = m_top;
      m_top += slot;
    } else {
      s = grow(slot);
    }
    *reinterpret_cast<Arena**>(s) = this;
    ++m_openLive;
    return s + kTagSize;
  }
  // Takes back a block of take; `slot` is the size it was taken with.
  inline void give(char* s, size_t slot);
  // Counts `n` blocks of a closed arena freed; the last one releases it.
  void dropLive(int64_t n) {
    if (m_live.fetch_sub(n, std::memory_order_acq_rel) == n) release();
  }

 private:
  struct FreeSlot {
    FreeSlot* next;
  };
  struct Chunk {
    Chunk* next;
    size_t size;
  };
  Arena(MemAllocator* allocator, void* userData, Chunk* first, size_t size);
  char* grow(size_t slot);
  void release();

  MemAllocator* m_allocator;
  void* m_userData;
  Chunk* m_chunks;      // newest first; the oldest holds this object
  char* m_top;
  char* m_end;
  size_t m_nextChunk;   // size of the next chunk
  bool m_open = true;
  int64_t m_openLive = 0;               // blocks alive, counted by the parsing thread
  std::atomic<int64_t> m_live{0};       // blocks alive once the parse is over
  FreeSlot* m_free[kArenaMaxSlot / 8 + 1] = {};
};

// The arena open on this thread, or null.
extern constinit thread_local Arena* t_arena;

// While a value releases its payload, the blocks freed on its thread are counted here and
// dropped from their arena's count in one step when the release ends (or when a block of
// another arena comes): a tree is freed block by block, most of them of one arena.
struct ReleaseBatch {
  Arena* arena = nullptr;
  int64_t count = 0;
  int depth = 0;  // releases running on this thread, one inside the other

  void flush() {
    if (arena == nullptr) return;
    Arena* a = arena;
    int64_t n = count;
    arena = nullptr;
    count = 0;
    a->dropLive(n);
  }
};
extern constinit thread_local ReleaseBatch t_release;

inline void Arena::give(char* s, size_t slot) {
  if (m_open) {
    // Only the parsing thread holds blocks of an open arena.
    auto* f = reinterpret_cast<FreeSlot*>(s);
    f->next = m_free[slot / 8];
    m_free[slot / 8] = f;
    --m_openLive;
    return;
  }
  ReleaseBatch& batch = t_release;
  if (batch.depth == 0) {
    dropLive(1);
  } else if (batch.arena == this) {
    ++batch.count;
  } else {
    batch.flush();
    batch.arena = this;
    batch.count = 1;
  }
}

inline size_t slotSize(size_t bytes) { return (bytes + kTagSize + 7) & ~size_t(7); }

// A tagged block straight from the allocator: null while the library is not started;
// raises kOutOfMemoryException when the allocator returns null or the size is too big.
void* takeLoose(size_t bytes);

// A tagged block of `bytes`: from the open arena when it is small, else from the allocator.
inline void* takeBlock(size_t bytes) {
  Arena* a = t_arena;
  if (a != nullptr && bytes <= kArenaMaxSlot - kTagSize) return a->take(slotSize(bytes));
  return takeLoose(bytes);
}

// Frees a block of takeBlock; `bytes` is the size it was taken with.
inline void giveBlock(void* p, size_t bytes) {
  if (p == nullptr) return;
  char* s = static_cast<char*>(p) - kTagSize;
  Arena* a = *reinterpret_cast<Arena**>(s);
  if (a == nullptr) {
    Free(s);
    return;
  }
  a->give(s, slotSize(bytes));
}

}  // namespace detail

// Stateless standard allocator over the library's blocks: from the arena of the parse
// running on this thread, else from the caller's allocator through Malloc and Free. Any
// object of it frees what any other allocated (the block knows where it came from). A
// request that cannot be served (library not started, more than 4 GiB, allocator
// exhausted) raises the int kOutOfMemoryException instead of handing a null pointer to the
// container.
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
    void* p;
    if constexpr (alignof(T) > detail::kTagSize) {
      p = Malloc(static_cast<uint32_t>(n * sizeof(T)));
    } else {
      p = detail::takeBlock(n * sizeof(T));
    }
    if (p == nullptr) throw kOutOfMemoryException;
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if constexpr (alignof(T) > detail::kTagSize) {
      Free(p);
    } else {
      detail::giveBlock(p, n * sizeof(T));
    }
  }
  std::size_t max_size() const noexcept {
    return (std::numeric_limits<uint32_t>::max() - detail::kTagSize) / sizeof(T);
  }

  template <class U>
  bool operator==(const StlAlloc<U>&) const noexcept {
    return true;
  }
};

// The library's string: bytes (zero bytes allowed), storage from the library's allocator.
using String = std::basic_string<char, std::char_traits<char>, StlAlloc<char>>;

}  // namespace tej::Json
