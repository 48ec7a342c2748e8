#include "host/memspace.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define OXA_MEMSPACE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXA_MEMSPACE_ASAN 1
#endif
#endif
#if defined(OXA_MEMSPACE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace host::memspace {
namespace {

// Every block starts with this header; the payload follows it. prevSize is kept for every
// block so that a released block finds its left neighbour.
struct Chunk {
  size_t head;      // block size (a multiple of 16) | kInUse
  size_t prevSize;  // size of the block just before this one; 0 for the first block
};

// A free block keeps its list links at the start of its payload.
struct Links {
  Chunk* next;
  Chunk* prev;
};

constexpr size_t kAlign = 16;
// The header takes 16 bytes on every target (half of it unused where size_t has 32 bits),
// so that payloads keep the 16-byte alignment; the smallest block holds a header and the
// free-list links.
constexpr size_t kHeader = 16;
constexpr size_t kMinChunk = 32;
constexpr size_t kInUse = 1;
// On a listed free block: every whole page of its payload past the list links has gone
// back to the system (see settleListed). The top keeps its state in Space::topDirty.
constexpr size_t kReturned = 2;
constexpr size_t kSizeMask = ~static_cast<size_t>(kAlign - 1);
constexpr uint64_t kMagic = 0x6f78614d53706163ull;

// Size classes: exact 16-byte classes below 1 KiB, then one class per power of two.
constexpr size_t kSmallLimit = 1024;
constexpr size_t kSmallBins = kSmallLimit / kAlign;  // 64
constexpr size_t kBins = kSmallBins + 54;

// Free blocks of at least this size give the whole pages of their payload back to the
// system unless the space's resident allowance covers them; smaller runs keep theirs, so
// blocks taken and released over and over in a small gap cost no system call.
constexpr size_t kReturnRun = 64 * 1024;
// The resident allowance grows by what is taken again after its pages went back, up to
// this fraction of the space (as a shift: a 32nd).
constexpr unsigned kKeepCapShift = 5;

static_assert(sizeof(Chunk) <= kHeader && kHeader + sizeof(Links) <= kMinChunk, "block layout");
// Larger alignments are refused: at most 2^40, and at most half the address space.
constexpr size_t kMaxAlign = sizeof(size_t) >= 8 ? static_cast<size_t>(uint64_t{1} << 40) : (SIZE_MAX >> 1) + 1;

}  // namespace

struct Space {
  uint64_t magic;
  char* base;      // the caller's block
  size_t size;     // its size
  char* first;     // first block
  char* end;       // the end marker: a header with size 0, always in use
  size_t inUse;    // management area + allocated blocks
  // The free block that ends at the end marker, kept out of the lists: requests that no
  // listed block serves are cut from its front, and blocks released next to it merge
  // into it. Null while the block before the end marker is allocated.
  Chunk* top;
  // Bytes from the start of the top whose pages may be resident; past them the top's
  // pages went back (or were never touched since create).
  size_t topDirty;
  // The end of what the space ever handed out: memory past it is the caller's block as
  // it came, and its first use is no refault.
  char* fresh;
  // Free memory in runs of kReturnRun or more that the space keeps resident: listed
  // blocks that kept their pages count with their whole size, the top with topDirty.
  // It stays within keep, which refaults raise up to keepCap.
  size_t keptListed;
  size_t keep;
  size_t keepCap;
  uint64_t nonEmpty[2];
  Chunk* bins[kBins];
};

namespace {

// Poisons free payloads under AddressSanitizer so that a use after release inside a
// heap is reported like one on the process heap.
void poison(const void* p, size_t n) {
#if defined(OXA_MEMSPACE_ASAN)
  __asan_poison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void unpoison(const void* p, size_t n) {
#if defined(OXA_MEMSPACE_ASAN)
  __asan_unpoison_memory_region(p, n);
#else
  (void)p;
  (void)n;
#endif
}

size_t alignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

size_t chunkSize(const Chunk* c) { return c->head & kSizeMask; }
bool inUse(const Chunk* c) { return (c->head & kInUse) != 0; }
char* payload(Chunk* c) { return reinterpret_cast<char*>(c) + kHeader; }
Chunk* chunkOf(const void* p) { return reinterpret_cast<Chunk*>(static_cast<char*>(const_cast<void*>(p)) - kHeader); }
Chunk* nextChunk(Chunk* c) { return reinterpret_cast<Chunk*>(reinterpret_cast<char*>(c) + chunkSize(c)); }
Chunk* prevChunk(Chunk* c) { return reinterpret_cast<Chunk*>(reinterpret_cast<char*>(c) - c->prevSize); }
Links* links(Chunk* c) { return reinterpret_cast<Links*>(payload(c)); }
bool returned(const Chunk* c) { return (c->head & kReturned) != 0; }

size_t pageSize() {
  static const size_t page = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return page;
}

uintptr_t pageDown(uintptr_t v) { return v & ~(pageSize() - 1); }
uintptr_t pageUp(uintptr_t v) { return pageDown(v + pageSize() - 1); }
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A listed free block that keeps its pages and counts against the allowance.
bool keptBlock(const Chunk* c) { return chunkSize(c) >= kReturnRun && !returned(c); }

// What the allowance still leaves for free memory to stay resident, the top left out.
size_t roomBesideTop(const Space* s) { return s->keptListed < s->keep ? s->keep - s->keptListed : 0; }

size_t keptInTop(const Space* s) {
  if (s->top == nullptr || chunkSize(s->top) < kReturnRun) return 0;
  const char* t = reinterpret_cast<const char*>(s->top);
  return s->fresh > t ? std::min(s->topDirty, static_cast<size_t>(s->fresh - t)) : 0;
}

// Memory whose pages had gone back is handed out again and faults in anew: the space
// keeps that much more of its free memory resident from now on, up to its cap.
void refaulted(Space* s, size_t bytes) {
  s->keep = std::min(s->keepCap, s->keep + alignUp(bytes, pageSize()));
}

// Settles a free block c of the given size that goes into the lists, whose bytes
// [dirtyFrom, dirtyTo) may hold pages the process touched (the rest of its payload past
// the list links went back already). A small block keeps its pages; a large one keeps
// them while the allowance has room for its whole size, and otherwise the whole pages of
// that range past the links go back and the block is marked so.
void settleListed(Space* s, Chunk* c, size_t size, const char* dirtyFrom, const char* dirtyTo) {
  c->head &= ~kReturned;
  if (size < kReturnRun) return;
  const uintptr_t from = std::max(pageDown(addr(dirtyFrom)), pageUp(addr(c) + kMinChunk));
  const uintptr_t to = std::min(pageUp(addr(dirtyTo)), pageDown(addr(c) + size));
  if (from < to) {
    if (size + keptInTop(s) <= roomBesideTop(s)) {
      s->keptListed += size;
      return;
    }
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  c->head |= kReturned;
}

// Settles the top after a release made or grew it: its pages may be resident up to
// dirtyEnd. What the allowance leaves room for stays resident from its front, where new
// blocks are cut; the whole pages past that go back. A top smaller than kReturnRun keeps
// its pages like a small gap.
void settleTop(Space* s, const char* dirtyEnd) {
  const uintptr_t t = addr(s->top);
  const size_t size = chunkSize(s->top);
  size_t dirty = std::min(static_cast<size_t>(addr(dirtyEnd) - t), size);
  const size_t room = roomBesideTop(s);
  if (size >= kReturnRun && dirty > room) {
    // Only whole pages within the allowance stay.
    const uintptr_t from = std::max(pageUp(t + kMinChunk), pageDown(t + room));
    const uintptr_t to = std::min(pageUp(t + dirty), pageDown(t + size));
    if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    dirty = std::min(dirty, static_cast<size_t>(from - t));
  }
  s->topDirty = dirty;
}

size_t binIndex(size_t size) {
  if (size < kSmallLimit) return size / kAlign;
  size_t log = 63 - static_cast<size_t>(__builtin_clzll(size));  // >= 10
  size_t idx = kSmallBins + (log - 10);
  return idx < kBins ? idx : kBins - 1;
}

void setBit(Space* s, size_t i) { s->nonEmpty[i / 64] |= (uint64_t{1} << (i % 64)); }
void clearBit(Space* s, size_t i) { s->nonEmpty[i / 64] &= ~(uint64_t{1} << (i % 64)); }

// Next non-empty bin at or after i, or kBins.
size_t nextBin(const Space* s, size_t i) {
  while (i < kBins) {
    uint64_t word = s->nonEmpty[i / 64] >> (i % 64);
    if (word != 0) return i + static_cast<size_t>(__builtin_ctzll(word));
    i = (i / 64 + 1) * 64;
  }
  return kBins;
}

// Puts a free block (header already written, not in use) into its list.
void insertFree(Space* s, Chunk* c) {
  size_t size = chunkSize(c);
  size_t i = binIndex(size);
  Links* l = links(c);
  l->prev = nullptr;
  l->next = s->bins[i];
  if (s->bins[i] != nullptr) links(s->bins[i])->prev = c;
  s->bins[i] = c;
  setBit(s, i);
  poison(payload(c) + sizeof(Links), size - kMinChunk);
}

// Takes a free block out of its list; its whole extent becomes addressable again.
void unlinkFree(Space* s, Chunk* c) {
  size_t size = chunkSize(c);
  if (keptBlock(c)) s->keptListed -= size;
  unpoison(payload(c), size - kHeader);
  size_t i = binIndex(size);
  Links* l = links(c);
  if (l->prev != nullptr) {
    links(l->prev)->next = l->next;
  } else {
    s->bins[i] = l->next;
    if (l->next == nullptr) clearBit(s, i);
  }
  if (l->next != nullptr) links(l->next)->prev = l->prev;
}

void setSize(Chunk* c, size_t size, bool used) {
  c->head = size | (used ? kInUse : 0);
  nextChunk(c)->prevSize = size;
}

// Releases an allocated block: merges it with free neighbours and lists the result, or
// makes it the top block when it reaches the end marker, and settles which of its pages
// stay resident. The pages the block and the merged neighbours' headers held count as
// touched, and so does the whole of a neighbour that had not given its pages back;
// untouched marks a block whose payload was never handed out since its pages went back.
void releaseChunk(Space* s, Chunk* c, bool untouched = false) {
  size_t size = chunkSize(c);
  s->inUse -= size;
  char* dirtyFrom = reinterpret_cast<char*>(c);
  char* dirtyTo = dirtyFrom + (untouched ? kMinChunk : size);
  Chunk* next = nextChunk(c);
  Chunk* oldTop = nullptr;
  if (next == s->top || !inUse(next)) {
    char* n = reinterpret_cast<char*>(next);
    if (next == s->top) {
      oldTop = next;
      dirtyTo = n + std::max(s->topDirty, kMinChunk);
    } else {
      dirtyTo = n + (returned(next) ? kMinChunk : chunkSize(next));
      unlinkFree(s, next);
    }
    size += chunkSize(next);
  }
  if (c->prevSize != 0) {
    Chunk* prev = prevChunk(c);
    if (!inUse(prev)) {
      size_t prevSize = chunkSize(prev);
      if (!returned(prev)) dirtyFrom = reinterpret_cast<char*>(prev);
      if (oldTop == nullptr && inUse(next) && binIndex(prevSize + size) == binIndex(prevSize)) {
        // Blocks released in address order (a tree freed in the order it was built) grow
        // the listed block before them; while it stays in its class it stays listed.
        poison(c, size);
        if (keptBlock(prev)) s->keptListed -= prevSize;
        setSize(prev, prevSize + size, false);
        settleListed(s, prev, prevSize + size, dirtyFrom, dirtyTo);
        return;
      }
      unlinkFree(s, prev);
      size += prevSize;
      c = prev;
    }
  }
  setSize(c, size, false);
  if (oldTop != nullptr) {
    // The top is poisoned past its header (it has no list links). The old top keeps its
    // poisoned tail; only what joins it in front is poisoned here, up to the old top's
    // header, so that releasing next to a large top stays cheap.
    s->top = c;
    poison(payload(c), static_cast<size_t>(reinterpret_cast<char*>(oldTop) - reinterpret_cast<char*>(c)));
    settleTop(s, dirtyTo);
  } else if (reinterpret_cast<char*>(nextChunk(c)) == s->end) {
    s->top = c;
    poison(payload(c), size - kHeader);
    settleTop(s, dirtyTo);
  } else {
    settleListed(s, c, size, dirtyFrom, dirtyTo);
    insertFree(s, c);
  }
}

// Takes n bytes (a multiple of 16, at most the top's size) off the front of the top block
// as an allocated block; a rest too small for a block of its own goes with it.
Chunk* carveTop(Space* s, size_t n) {
  Chunk* c = s->top;
  size_t size = chunkSize(c);
  const size_t taken = size - n < kMinChunk ? size : n;
  // What the block takes past the resident front and below the fresh end had its pages
  // given back: it faults in again.
  char* const residentTo = reinterpret_cast<char*>(c) + s->topDirty;
  char* const takenTo = reinterpret_cast<char*>(c) + taken;
  char* const refaultTo = std::min(takenTo, s->fresh);
  if (refaultTo > residentTo) refaulted(s, static_cast<size_t>(refaultTo - residentTo));
  s->fresh = std::max(s->fresh, takenTo);
  s->topDirty = taken < s->topDirty ? s->topDirty - taken : 0;
  if (taken == size) {
    unpoison(payload(c), size - kHeader);
    s->top = nullptr;
    c->head = size | kInUse;
    s->inUse += size;
    return c;
  }
  // The block's payload and the new top's header become addressable.
  unpoison(payload(c), n);
  Chunk* rest = reinterpret_cast<Chunk*>(reinterpret_cast<char*>(c) + n);
  setSize(c, n, true);
  setSize(rest, size - n, false);
  s->top = rest;
  s->inUse += n;
  return c;
}

// Cuts an allocated block down to need bytes when the rest makes a block of its own;
// the rest is released (untouched: it lies in a free block whose pages went back).
void trimChunk(Space* s, Chunk* c, size_t need, bool untouched = false) {
  size_t size = chunkSize(c);
  if (size - need < kMinChunk) return;
  Chunk* rest = reinterpret_cast<Chunk*>(reinterpret_cast<char*>(c) + need);
  setSize(c, need, true);
  rest->prevSize = need;
  setSize(rest, size - need, true);
  // The rest is still counted as allocated; releaseChunk takes it back.
  releaseChunk(s, rest, untouched);
}

// Block size for a request, or 0 when the request cannot be represented.
size_t chunkNeed(size_t size) {
  if (size > SIZE_MAX / 4 + 1) return 0;
  size_t need = alignUp(size + kHeader, kAlign);
  return need < kMinChunk ? kMinChunk : need;
}

Chunk* takeChunk(Space* s, size_t need) {
  size_t i = binIndex(need);
  Chunk* found = nullptr;
  if (i >= kSmallBins) {
    // A power-of-two class holds blocks of different sizes: first fit within it.
    for (Chunk* c = s->bins[i]; c != nullptr; c = links(c)->next) {
      if (chunkSize(c) >= need) {
        found = c;
        break;
      }
    }
    ++i;
  }
  if (found == nullptr) {
    size_t j = nextBin(s, i);
    if (j == kBins) {
      if (s->top == nullptr || chunkSize(s->top) < need) return nullptr;
      return carveTop(s, need);
    }
    found = s->bins[j];
  }
  unlinkFree(s, found);
  const bool wasReturned = returned(found);
  if (wasReturned) refaulted(s, need);
  found->head = chunkSize(found) | kInUse;
  s->inUse += chunkSize(found);
  trimChunk(s, found, need, wasReturned);
  return found;
}

[[noreturn]] void badBlock(const char* what, const void* p) {
  std::fprintf(stderr, "[memspace] %s: %p is not an allocated block of this space\n", what, p);
  std::abort();
}

void checkBlock(const Space* s, const void* p, const char* what) {
  const char* cp = static_cast<const char*>(p);
  if (cp < s->first + kHeader || cp >= s->end || (reinterpret_cast<uintptr_t>(cp) % kAlign) != 0) badBlock(what, p);
  Chunk* c = chunkOf(p);
  size_t size = chunkSize(c);
  if (!inUse(c) || size < kMinChunk || reinterpret_cast<char*>(c) + size > s->end ||
      nextChunk(c)->prevSize != size) {
    badBlock(what, p);
  }
}

}  // namespace

size_t managementSize() { return alignUp(sizeof(Space), kAlign) + kAlign + kHeader; }

Space* create(void* base, size_t size) {
  if (base == nullptr) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(base);
  uintptr_t limit = start + size;
  if (limit < start) return nullptr;
  uintptr_t spaceAt = alignUp(start, alignof(Space));
  uintptr_t first = alignUp(spaceAt + sizeof(Space), kAlign);
  uintptr_t endMark = (limit & ~(uintptr_t{kAlign} - 1));
  if (endMark < kHeader || endMark - kHeader < first || endMark - kHeader - first < kMinChunk) return nullptr;
  endMark -= kHeader;

  Space* s = new (reinterpret_cast<void*>(spaceAt)) Space{};
  s->magic = kMagic;
  s->base = static_cast<char*>(base);
  s->size = size;
  s->first = reinterpret_cast<char*>(first);
  s->end = reinterpret_cast<char*>(endMark);
  Chunk* endChunk = reinterpret_cast<Chunk*>(s->end);
  endChunk->head = kInUse;
  Chunk* c = reinterpret_cast<Chunk*>(s->first);
  c->prevSize = 0;
  setSize(c, endMark - first, false);
  // Everything but the free block counts as taken: the management area and the end marker.
  s->inUse = size - chunkSize(c);
  s->top = c;
  // The caller's block may be resident: its first release into the top settles that.
  s->topDirty = chunkSize(c);
  s->fresh = s->first;
  s->keepCap = size >> kKeepCapShift;
  poison(payload(c), chunkSize(c) - kHeader);
  return s;
}

void destroy(Space* space) {
  if (space == nullptr || space->magic != kMagic) return;
  space->magic = 0;
  unpoison(space->base, space->size);
}

void* allocate(Space* space, size_t size) {
  if (space == nullptr) return nullptr;
  size_t need = chunkNeed(size);
  if (need == 0) return nullptr;
  Chunk* c = takeChunk(space, need);
  return c == nullptr ? nullptr : payload(c);
}

void* allocateAligned(Space* space, size_t alignment, size_t size) {
  if (space == nullptr) return nullptr;
  if (alignment <= kAlign) return allocate(space, size);
  if (alignment > kMaxAlign) return nullptr;
  alignment = std::bit_ceil(alignment);
  size_t need = chunkNeed(size);
  if (need == 0) return nullptr;
  // Room for the block, a shift up to the alignment and a leading remainder of its own.
  Chunk* c = takeChunk(space, need + alignment + kMinChunk);
  if (c == nullptr) return nullptr;
  uintptr_t p = reinterpret_cast<uintptr_t>(payload(c));
  uintptr_t aligned = alignUp(p, alignment);
  if (aligned != p && aligned - p < kMinChunk) aligned = alignUp(p + kMinChunk, alignment);
  if (aligned != p) {
    // Split off the leading part and release it.
    size_t lead = aligned - p;
    size_t total = chunkSize(c);
    Chunk* a = chunkOf(reinterpret_cast<void*>(aligned));
    setSize(c, lead, true);
    a->prevSize = lead;
    setSize(a, total - lead, true);
    releaseChunk(space, c);
    c = a;
  }
  trimChunk(space, c, need);
  return payload(c);
}

void* reallocate(Space* space, void* p, size_t size) {
  if (space == nullptr) return nullptr;
  if (p == nullptr) return allocate(space, size);
  checkBlock(space, p, "reallocate");
  size_t need = chunkNeed(size);
  if (need == 0) return nullptr;
  Chunk* c = chunkOf(p);
  size_t have = chunkSize(c);
  if (have >= need) {
    trimChunk(space, c, need);
    return p;
  }
  Chunk* next = nextChunk(c);
  if (next == space->top && have + chunkSize(next) >= need) {
    // Grows into the top block: cut what is missing off its front.
    Chunk* t = carveTop(space, need - have);
    setSize(c, have + chunkSize(t), true);
    return p;
  }
  if (next != space->top && !inUse(next) && have + chunkSize(next) >= need) {
    size_t grown = have + chunkSize(next);
    const bool wasReturned = returned(next);
    if (wasReturned) refaulted(space, need - have);
    unlinkFree(space, next);
    setSize(c, grown, true);
    space->inUse += grown - have;
    trimChunk(space, c, need, wasReturned);
    return p;
  }
  void* q = allocate(space, size);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, have - kHeader);
  releaseChunk(space, c);
  return q;
}

size_t release(Space* space, void* p) {
  if (space == nullptr || p == nullptr) return 0;
  checkBlock(space, p, "release");
  Chunk* c = chunkOf(p);
  size_t usable = chunkSize(c) - kHeader;
  releaseChunk(space, c);
  return usable;
}

size_t usableSize(const Space* space, const void* p) {
  if (space == nullptr || p == nullptr) return 0;
  checkBlock(space, p, "usableSize");
  return chunkSize(chunkOf(p)) - kHeader;
}

bool owns(const Space* space, const void* p) {
  if (space == nullptr || p == nullptr) return false;
  for (Chunk* c = reinterpret_cast<Chunk*>(space->first); reinterpret_cast<char*>(c) < space->end; c = nextChunk(c)) {
    if (payload(c) == p) return inUse(c);
    if (payload(c) > static_cast<const char*>(p)) return false;
  }
  return false;
}

Stats stats(const Space* space) {
  if (space == nullptr) return Stats{0, 0, 0};
  return Stats{space->size, space->size, space->inUse};
}

}  // namespace host::memspace
