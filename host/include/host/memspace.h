// Memory spaces: an arena allocator over a caller's block of memory. The framework heaps
// sit on top of these, the way they sit on the system library's memory spaces on the
// console.
//
// A space keeps its management area at the start of the block; the rest is handed out in
// 16-byte aligned blocks with a 16-byte header each (no other per-block overhead).
// Free blocks are kept in size-class lists and merged with their free neighbours; the free
// block at the end of the space (the top) stays out of the lists and new blocks are cut
// from it when no listed block fits.
//
// Free runs of 64 KiB or more give the whole pages of their payload back to the system
// (madvise MADV_DONTNEED) as they form, except what the space has learned to keep: smaller
// gaps always keep their pages, and a run that was given back is not given back again.
// Each time the space hands out memory whose pages had gone back (they fault in anew),
// it raises by that amount an allowance of free memory it keeps resident, up to a 32nd of
// its size. Within the allowance, a large listed free block keeps its pages when the whole
// block fits, and the free end keeps the pages at its front, where new blocks are cut;
// the rest goes back. So a workload that takes and releases the same few large runs over
// and over faults them in only the first times, while a one-off large release (nothing
// learned yet) gives its pages back at once and a space never keeps more than its cap.
// The allowance only grows and every step is O(1) bookkeeping. Released memory keeps no
// content.
//
// A space takes no lock: its owner serialises every call on one space.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::memspace {

struct Space;

struct Stats {
  size_t maxSize;      // the largest the space can ever be: the size given to create()
  size_t currentSize;  // the size of the space now (a space never grows or shrinks)
  size_t inUse;        // bytes taken: management area, allocated blocks and their headers
};

// Bytes a space needs for itself; a block must be larger than this (plus one smallest
// block) for create() to succeed.
size_t managementSize();

// Creates a space over [base, base + size). Returns null when base is null or the block
// is too small to hold the management area and one block.
Space* create(void* base, size_t size);
// Forgets the space; the block stays the caller's. Blocks still allocated are gone with it.
void destroy(Space* space);

// Allocates size bytes (16-byte aligned); null when the space has no free block large
// enough.
void* allocate(Space* space, size_t size);
// Allocates size bytes at an address that is a multiple of alignment (a power of two;
// other values are rounded up to one). Null when it does not fit.
void* allocateAligned(Space* space, size_t alignment, size_t size);
// Resizes a block, in place when it can. A null p allocates. On failure returns null and
// leaves the old block allocated and unchanged.
void* reallocate(Space* space, void* p, size_t size);
// Returns a block to the space and gives its usable bytes (as usableSize gave them);
// null is ignored and gives 0.
size_t release(Space* space, void* p);
// Usable bytes of an allocated block (at least the size asked for); 0 for null.
size_t usableSize(const Space* space, const void* p);
// True when p is a block currently allocated from this space (walks every block: for
// checks and tests, not for hot paths).
bool owns(const Space* space, const void* p);

Stats stats(const Space* space);

}  // namespace host::memspace
