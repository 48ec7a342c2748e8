#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "host/memspace.h"

namespace ms = host::memspace;

namespace {

struct Arena {
  explicit Arena(size_t n) : bytes(n + 16) {}
  void* base() { return bytes.data(); }
  std::vector<unsigned char> bytes;
};

size_t freeBytes(const ms::Space* s) {
  ms::Stats st = ms::stats(s);
  return st.currentSize - st.inUse;
}

// After every block went back, the space is one free block of `whole` usable bytes again.
void expectOneBlockOf(ms::Space* s, size_t whole) {
  void* all = ms::allocate(s, whole);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(ms::usableSize(s, all), whole);
  ms::release(s, all);
}

// A space over a block of its own mapping, so that the block's resident pages can be
// counted; whole is the largest block of the empty space.
struct MappedArena {
  explicit MappedArena(size_t n) : size(n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = p == MAP_FAILED ? nullptr : p;
    space = ms::create(base, n);
    if (space != nullptr) whole = freeBytes(space) - 16;
  }
  ~MappedArena() {
    ms::destroy(space);
    if (base != nullptr) munmap(base, size);
  }
  size_t residentPages() const {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((size + page - 1) / page);
    if (mincore(base, size, in.data()) != 0) return SIZE_MAX;
    return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char v) { return (v & 1) != 0; }));
  }
  void* base;
  size_t size;
  ms::Space* space = nullptr;
  size_t whole = 0;
};

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

TEST(MemSpace, RefusesBlocksTooSmallForItsManagementArea) {
  Arena a(4096);
  EXPECT_EQ(ms::create(nullptr, 4096), nullptr);
  EXPECT_EQ(ms::create(a.base(), 0), nullptr);
  EXPECT_EQ(ms::create(a.base(), ms::managementSize()), nullptr);
  ms::Space* s = ms::create(a.base(), ms::managementSize() + 64);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(ms::allocate(s, 8), nullptr);
  ms::destroy(s);
}

TEST(MemSpace, AccountsBlocksAndReturnsToTheStartAfterRelease) {
  Arena a(64 * 1024);
  ms::Space* s = ms::create(a.base(), 64 * 1024);
  ASSERT_NE(s, nullptr);
  const ms::Stats start = ms::stats(s);
  EXPECT_EQ(start.currentSize, 64u * 1024);
  EXPECT_EQ(start.maxSize, 64u * 1024);
  EXPECT_GT(start.inUse, 0u);

  struct Case {
    size_t request;
  } cases[] = {{0}, {1}, {15}, {16}, {17}, {100}, {1000}, {1024}, {5000}};
  for (const Case& c : cases) {
    void* p = ms::allocate(s, c.request);
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    size_t usable = ms::usableSize(s, p);
    EXPECT_GE(usable, c.request);
    EXPECT_LT(usable, c.request + 32);
    EXPECT_EQ(ms::stats(s).inUse, start.inUse + usable + 16) << c.request;
    EXPECT_TRUE(ms::owns(s, p));
    std::memset(p, 0xa5, usable);
    ms::release(s, p);
    EXPECT_FALSE(ms::owns(s, p));
    EXPECT_EQ(ms::stats(s).inUse, start.inUse);
  }
  ms::release(s, nullptr);
  EXPECT_EQ(ms::usableSize(s, nullptr), 0u);
  ms::destroy(s);
}

TEST(MemSpace, ExhaustionReturnsNullAndMergedSpaceIsWholeAgain) {
  Arena a(16 * 1024);
  ms::Space* s = ms::create(a.base(), 16 * 1024);
  ASSERT_NE(s, nullptr);
  const size_t whole = freeBytes(s) - 16;  // the largest single block
  EXPECT_EQ(ms::allocate(s, whole + 1), nullptr);
  std::vector<void*> blocks;
  for (;;) {
    void* p = ms::allocate(s, 100);
    if (p == nullptr) break;
    blocks.push_back(p);
  }
  EXPECT_GT(blocks.size(), 50u);
  EXPECT_LT(freeBytes(s), 128u);
  // Release every other block first, then the rest: neighbours must merge.
  for (size_t i = 0; i < blocks.size(); i += 2) ms::release(s, blocks[i]);
  EXPECT_EQ(ms::allocate(s, 1000), nullptr);
  for (size_t i = 1; i < blocks.size(); i += 2) ms::release(s, blocks[i]);
  expectOneBlockOf(s, whole);
  ms::destroy(s);
}

TEST(MemSpace, AlignedAllocations) {
  Arena a(256 * 1024);
  ms::Space* s = ms::create(a.base(), 256 * 1024);
  ASSERT_NE(s, nullptr);
  const size_t start = ms::stats(s).inUse;
  std::vector<void*> blocks;
  for (size_t align : {1u, 8u, 16u, 32u, 64u, 100u, 256u, 4096u}) {
    for (size_t size : {1u, 24u, 300u}) {
      void* p = ms::allocateAligned(s, align, size);
      ASSERT_NE(p, nullptr);
      size_t effective = align < 16 ? 16 : (align == 100 ? 128 : align);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % effective, 0u) << align;
      EXPECT_GE(ms::usableSize(s, p), size);
      std::memset(p, 0x5a, size);
      blocks.push_back(p);
    }
  }
  for (void* p : blocks) ms::release(s, p);
  EXPECT_EQ(ms::stats(s).inUse, start);
  ms::destroy(s);
}

TEST(MemSpace, ReallocationKeepsContentAndFailureKeepsTheOldBlock) {
  Arena a(8 * 1024);
  ms::Space* s = ms::create(a.base(), 8 * 1024);
  ASSERT_NE(s, nullptr);
  auto* p = static_cast<unsigned char*>(ms::reallocate(s, nullptr, 40));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 40; ++i) p[i] = static_cast<unsigned char>(i);

  // Grows in place while the following space is free.
  auto* q = static_cast<unsigned char*>(ms::reallocate(s, p, 400));
  EXPECT_EQ(q, p);
  // Blocked by a neighbour: moves, keeping the content.
  void* wall = ms::allocate(s, 16);
  ASSERT_NE(wall, nullptr);
  auto* r = static_cast<unsigned char*>(ms::reallocate(s, q, 2000));
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r, q);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(r[i], i);

  const ms::Stats before = ms::stats(s);
  EXPECT_EQ(ms::reallocate(s, r, 100000), nullptr);
  EXPECT_EQ(ms::stats(s).inUse, before.inUse);
  EXPECT_TRUE(ms::owns(s, r));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(r[i], i);

  // Shrinking stays in place and gives the tail back.
  auto* t = static_cast<unsigned char*>(ms::reallocate(s, r, 20));
  EXPECT_EQ(t, r);
  EXPECT_LT(ms::stats(s).inUse, before.inUse);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(t[i], i);
  ms::release(s, t);
  ms::release(s, wall);
  ms::destroy(s);
}

// A tree is freed roughly in the order it was built: whatever the order, released blocks
// merge with their free neighbours (listed ones and the free end of the space) until the
// space is one block again, and the accounting follows every step.
TEST(MemSpace, ReleaseOrdersAllMergeBackIntoOneBlock) {
  enum Order { kAddress, kReverse, kOddsFirst, kMiddleOut };
  for (Order order : {kAddress, kReverse, kOddsFirst, kMiddleOut}) {
    Arena a(256 * 1024);
    ms::Space* s = ms::create(a.base(), 256 * 1024);
    ASSERT_NE(s, nullptr);
    const size_t start = ms::stats(s).inUse;
    const size_t whole = freeBytes(s) - 16;
    std::vector<void*> blocks;
    for (size_t i = 0; i < 1500; ++i) {
      void* p = ms::allocate(s, 16 + (i * 37) % 120);
      ASSERT_NE(p, nullptr);
      blocks.push_back(p);
    }
    std::vector<size_t> seq;
    for (size_t i = 0; i < blocks.size(); ++i) seq.push_back(i);
    if (order == kReverse) std::reverse(seq.begin(), seq.end());
    if (order == kOddsFirst) std::stable_partition(seq.begin(), seq.end(), [](size_t i) { return i % 2 == 1; });
    if (order == kMiddleOut) {
      std::stable_sort(seq.begin(), seq.end(), [n = blocks.size()](size_t x, size_t y) {
        auto d = [n](size_t i) { return i > n / 2 ? i - n / 2 : n / 2 - i; };
        return d(x) < d(y);
      });
    }
    size_t inUse = ms::stats(s).inUse;
    for (size_t k = 0; k < seq.size(); ++k) {
      void* p = blocks[seq[k]];
      size_t usable = ms::usableSize(s, p);
      EXPECT_EQ(ms::release(s, p), usable);
      inUse -= usable + 16;
      ASSERT_EQ(ms::stats(s).inUse, inUse) << order << " " << k;
      // Space freed in the middle serves new blocks before the free end does.
      if (k == seq.size() / 2) {
        void* again = ms::allocate(s, 40);
        ASSERT_NE(again, nullptr);
        ms::release(s, again);
      }
    }
    EXPECT_EQ(ms::stats(s).inUse, start) << order;
    expectOneBlockOf(s, whole);
    ms::destroy(s);
  }
}

// Growing the last block of the space takes what it needs from the free end in place,
// also when only a sliver too small for a block of its own would be left.
TEST(MemSpace, ReallocationGrowsIntoTheFreeEnd) {
  Arena a(16 * 1024);
  ms::Space* s = ms::create(a.base(), 16 * 1024);
  ASSERT_NE(s, nullptr);
  const size_t whole = freeBytes(s) - 16;
  auto* p = static_cast<unsigned char*>(ms::allocate(s, 64));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5a, 64);
  for (size_t size : {size_t{100}, size_t{1000}, size_t{5000}, whole - 16, whole}) {
    auto* q = static_cast<unsigned char*>(ms::reallocate(s, p, size));
    ASSERT_EQ(q, p) << size;
    EXPECT_GE(ms::usableSize(s, q), size);
    EXPECT_EQ(ms::stats(s).inUse, ms::stats(s).currentSize - freeBytes(s));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(q[i], 0x5a) << size;
  }
  EXPECT_EQ(ms::usableSize(s, p), whole);
  EXPECT_EQ(ms::allocate(s, 1), nullptr);
  EXPECT_EQ(ms::release(s, p), whole);
  expectOneBlockOf(s, whole);
  ms::destroy(s);
}

// Random allocations, reallocations and releases against a model: blocks never overlap,
// keep their content, and the accounting ends where it started.
TEST(MemSpace, RandomWorkloadKeepsBlocksIntact) {
  Arena a(512 * 1024);
  ms::Space* s = ms::create(a.base(), 512 * 1024);
  ASSERT_NE(s, nullptr);
  const size_t start = ms::stats(s).inUse;
  std::mt19937 rng(12345);
  struct Block {
    size_t size;
    unsigned char fill;
  };
  std::map<unsigned char*, Block> live;
  auto check = [&](unsigned char* p, const Block& b) {
    for (size_t i = 0; i < b.size; ++i) {
      if (p[i] != b.fill) return false;
    }
    return true;
  };
  for (int step = 0; step < 20000; ++step) {
    unsigned op = rng() % 10;
    if (op < 5 || live.empty()) {
      size_t size = (rng() % 4 == 0) ? rng() % 8000 : rng() % 200;
      size_t align = (rng() % 8 == 0) ? size_t{1} << (rng() % 10) : 0;
      auto* p = static_cast<unsigned char*>(align ? ms::allocateAligned(s, align, size) : ms::allocate(s, size));
      if (p == nullptr) continue;
      if (align > 16) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      }
      auto next = live.lower_bound(p);
      if (next != live.end()) {
        ASSERT_LE(p + size, next->first);
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second.size, p);
      }
      unsigned char fill = static_cast<unsigned char>(rng());
      std::memset(p, fill, size);
      live[p] = Block{size, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      unsigned char* p = it->first;
      Block b = it->second;
      ASSERT_TRUE(check(p, b));
      if (op < 7) {
        size_t size = rng() % 6000;
        auto* q = static_cast<unsigned char*>(ms::reallocate(s, p, size));
        if (q == nullptr) continue;
        live.erase(it);
        size_t kept = std::min(size, b.size);
        for (size_t i = 0; i < kept; ++i) ASSERT_EQ(q[i], b.fill);
        std::memset(q, b.fill, size);
        live[q] = Block{size, b.fill};
      } else {
        ms::release(s, p);
        live.erase(it);
      }
    }
  }
  for (auto& [p, b] : live) {
    ASSERT_TRUE(check(p, b));
    ms::release(s, p);
  }
  EXPECT_EQ(ms::stats(s).inUse, start);
  ms::destroy(s);
}

// Large free runs give their pages back to the system, whatever order their blocks go
// back in and whether they end at the free end of the space or between live blocks;
// the live blocks around them keep their content.
TEST(MemSpace, LargeFreeRunsGiveTheirPagesBack) {
  const size_t page = pageSize();
  enum Order { kAddress, kReverse, kOddsThenEvens };
  for (Order order : {kAddress, kReverse, kOddsThenEvens}) {
    for (bool wallAtEnd : {false, true}) {
      SCOPED_TRACE(testing::Message() << "order " << order << (wallAtEnd ? ", live block after the run" : ""));
      MappedArena a(4 << 20);
      ms::Space* s = a.space;
      ASSERT_NE(s, nullptr);
      auto* head = static_cast<unsigned char*>(ms::allocate(s, 100));
      ASSERT_NE(head, nullptr);
      std::memset(head, 0x5a, 100);
      const size_t before = a.residentPages();
      std::vector<unsigned char*> blocks;
      for (int i = 0; i < 127; ++i) {
        auto* p = static_cast<unsigned char*>(ms::allocate(s, 8192));
        ASSERT_NE(p, nullptr);
        std::memset(p, i, 8192);
        blocks.push_back(p);
      }
      unsigned char* wall = nullptr;
      if (wallAtEnd) {
        wall = static_cast<unsigned char*>(ms::allocate(s, 40));
        ASSERT_NE(wall, nullptr);
        std::memset(wall, 0xa5, 40);
      }
      EXPECT_GE(a.residentPages(), before + 127 * 8192 / page);
      std::vector<size_t> idx;
      for (size_t i = 0; i < blocks.size(); ++i) idx.push_back(order == kReverse ? blocks.size() - 1 - i : i);
      if (order == kOddsThenEvens) {
        std::stable_partition(idx.begin(), idx.end(), [](size_t i) { return i % 2 == 1; });
      }
      for (size_t i : idx) ms::release(s, blocks[i]);
      // Only the pages of block headers at the run's edges may stay.
      EXPECT_LE(a.residentPages(), before + 2);
      for (int i = 0; i < 100; ++i) ASSERT_EQ(head[i], 0x5a);
      if (wall != nullptr) {
        for (int i = 0; i < 40; ++i) ASSERT_EQ(wall[i], 0xa5);
        ms::release(s, wall);
      }
      // The pages given back serve new blocks.
      auto* again = static_cast<unsigned char*>(ms::allocate(s, 512 * 1024));
      ASSERT_NE(again, nullptr);
      std::memset(again, 0x11, 512 * 1024);
      EXPECT_EQ(again[512 * 1024 - 1], 0x11);
      ms::release(s, again);
      ms::release(s, head);
      expectOneBlockOf(s, a.whole);
    }
  }
}

// A block grown by reallocation to 1 MiB, as a text read in pieces grows, gives its pages
// back when it goes; a small gap between live blocks keeps its pages, so taking and
// releasing blocks there costs no system call.
TEST(MemSpace, GrownBlocksGiveTheirPagesBackAndSmallGapsKeepTheirs) {
  const size_t page = pageSize();
  MappedArena a(4 << 20);
  ms::Space* s = a.space;
  ASSERT_NE(s, nullptr);
  auto* left = static_cast<unsigned char*>(ms::allocate(s, 64));
  auto* gap = static_cast<unsigned char*>(ms::allocate(s, 16 * 1024));
  auto* right = static_cast<unsigned char*>(ms::allocate(s, 64));
  ASSERT_TRUE(left != nullptr && gap != nullptr && right != nullptr);
  std::memset(gap, 1, 16 * 1024);
  const size_t before = a.residentPages();
  ms::release(s, gap);
  EXPECT_EQ(a.residentPages(), before);

  void* name = nullptr;
  for (size_t n = 4096; n <= (1u << 20); n *= 2) {
    void* grown = ms::reallocate(s, name, n);
    ASSERT_NE(grown, nullptr);
    std::memset(grown, 'n', n);
    name = grown;
  }
  EXPECT_GE(a.residentPages(), before + (1u << 20) / page);
  ms::release(s, name);
  EXPECT_LE(a.residentPages(), before + 1);
  ms::release(s, left);
  ms::release(s, right);
  expectOneBlockOf(s, a.whole);
}

// A space keeps resident at most this part of its size for runs it learned to keep.
size_t keepCap(const MappedArena& a) { return a.size / 32; }

// A small live block at the start of a space, whose content must outlast the pages that
// the runs after it give back.
struct Head {
  explicit Head(ms::Space* space) : s(space), p(static_cast<unsigned char*>(ms::allocate(space, 100))) {
    if (p != nullptr) std::memset(p, 0x5a, 100);
  }
  void release() { ms::release(s, p); }
  bool intact() const { return std::all_of(p, p + 100, [](unsigned char v) { return v == 0x5a; }); }
  ms::Space* s;
  unsigned char* p;
};

// A large run taken and released over and over, at the free end of the space or between
// live blocks, faults its pages in only the first two times: its first release gives
// them back, the refault that follows teaches the space to keep them.
TEST(MemSpace, ChurnOfALargeRunRefaultsOnlyTheFirstTimes) {
  const size_t page = pageSize();
  const size_t run = 192 * 1024;
  for (bool betweenLiveBlocks : {false, true}) {
    SCOPED_TRACE(betweenLiveBlocks ? "between live blocks" : "at the free end");
    MappedArena a(8 << 20);
    ms::Space* s = a.space;
    ASSERT_NE(s, nullptr);
    ASSERT_LE(run + page, keepCap(a));
    Head head(s);
    ASSERT_NE(head.p, nullptr);
    void* wall = nullptr;
    std::vector<int> faultedIn;
    std::vector<int> gaveBack;
    for (int round = 0; round < 8; ++round) {
      const size_t idle = a.residentPages();
      auto* p = static_cast<unsigned char*>(ms::allocate(s, run));
      ASSERT_NE(p, nullptr);
      std::memset(p, round, run);
      if (betweenLiveBlocks && wall == nullptr) {
        wall = ms::allocate(s, 40);
        ASSERT_NE(wall, nullptr);
      }
      const size_t busy = a.residentPages();
      if (busy >= idle + run / page / 2) faultedIn.push_back(round);
      ms::release(s, p);
      if (a.residentPages() + run / page / 2 <= busy) gaveBack.push_back(round);
    }
    EXPECT_EQ(faultedIn, (std::vector<int>{0, 1}));
    EXPECT_EQ(gaveBack, (std::vector<int>{0}));
    EXPECT_TRUE(head.intact());
    ms::release(s, wall);
    head.release();
    expectOneBlockOf(s, a.whole);
  }
}

// Churned runs larger than what the space keeps, alone at the free end or several between
// live blocks, leave at most the cap resident once released; a one-off large block
// released in a space that learned to keep memory gives its pages back beyond the cap.
TEST(MemSpace, KeptMemoryStaysWithinTheCap) {
  const size_t page = pageSize();
  struct Case {
    const char* name;
    size_t run;
    int runs;
  } cases[] = {
      {"one run of 2 MiB", size_t{2} << 20, 1},
      {"six runs of 96 KiB between live blocks", 96 * 1024, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappedArena a(8 << 20);
    ms::Space* s = a.space;
    ASSERT_NE(s, nullptr);
    Head head(s);
    ASSERT_NE(head.p, nullptr);
    std::vector<unsigned char*> walls;
    const size_t idle = a.residentPages();
    // Each run's edges may leave a page with a header or a live neighbour.
    const size_t bound = idle + keepCap(a) / page + 2 * static_cast<size_t>(c.runs) + 1;
    for (int round = 0; round < 6; ++round) {
      std::vector<unsigned char*> blocks;
      for (int r = 0; r < c.runs; ++r) {
        auto* p = static_cast<unsigned char*>(ms::allocate(s, c.run));
        ASSERT_NE(p, nullptr);
        std::memset(p, r, c.run);
        blocks.push_back(p);
        if (c.runs > 1 && round == 0) {
          walls.push_back(static_cast<unsigned char*>(ms::allocate(s, 40)));
          ASSERT_NE(walls.back(), nullptr);
          std::memset(walls.back(), 0xa5, 40);
        }
      }
      EXPECT_GE(a.residentPages(), idle + static_cast<size_t>(c.runs) * c.run / page);
      for (unsigned char* p : blocks) ms::release(s, p);
      EXPECT_LE(a.residentPages(), bound) << "round " << round;
    }
    auto* once = static_cast<unsigned char*>(ms::allocate(s, 3 << 20));
    ASSERT_NE(once, nullptr);
    std::memset(once, 0x11, 3 << 20);
    ms::release(s, once);
    EXPECT_LE(a.residentPages(), bound);
    for (unsigned char* w : walls) {
      for (int i = 0; i < 40; ++i) ASSERT_EQ(w[i], 0xa5);
      ms::release(s, w);
    }
    EXPECT_TRUE(head.intact());
    head.release();
    expectOneBlockOf(s, a.whole);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a released block's payload is poisoned.
TEST(MemSpaceDeathTest, UseAfterReleaseIsReported) {
  Arena a(8 * 1024);
  ms::Space* s = ms::create(a.base(), 8 * 1024);
  ASSERT_NE(s, nullptr);
  auto* p = static_cast<volatile unsigned char*>(ms::allocate(s, 256));
  ASSERT_NE(p, nullptr);
  void* keep = ms::allocate(s, 16);  // keeps the block from merging with the free tail
  ms::release(s, const_cast<unsigned char*>(p));
  EXPECT_DEATH(p[100] = 1, "use-after-poison");
  ms::release(s, keep);
  ms::destroy(s);
}

// A released block that joins the free end of the space, or a larger free block before it
// that stays in its size class, is poisoned all the same, its header included.
TEST(MemSpaceDeathTest, UseAfterMergingReleaseIsReported) {
  Arena a(64 * 1024);
  ms::Space* s = ms::create(a.base(), 64 * 1024);
  ASSERT_NE(s, nullptr);
  void* big = ms::allocate(s, 3000);
  auto* p = static_cast<volatile unsigned char*>(ms::allocate(s, 64));
  void* wall = ms::allocate(s, 16);
  auto* last = static_cast<volatile unsigned char*>(ms::allocate(s, 64));
  ASSERT_TRUE(big != nullptr && p != nullptr && wall != nullptr && last != nullptr);
  ms::release(s, big);
  ms::release(s, const_cast<unsigned char*>(p));  // grows the free block of 3000 bytes
  ms::release(s, const_cast<unsigned char*>(last));  // joins the free end
  EXPECT_DEATH(p[10] = 1, "use-after-poison");
  EXPECT_DEATH(p[-8] = 1, "use-after-poison");
  EXPECT_DEATH(last[10] = 1, "use-after-poison");
  ms::release(s, wall);
  ms::destroy(s);
}

// A large run the space learned to keep resident is poisoned once released like any other.
TEST(MemSpaceDeathTest, UseAfterReleaseOfAKeptRunIsReported) {
  for (bool betweenLiveBlocks : {false, true}) {
    MappedArena a(8 << 20);
    ms::Space* s = a.space;
    ASSERT_NE(s, nullptr);
    volatile unsigned char* p = nullptr;
    void* wall = nullptr;
    for (int round = 0; round < 3; ++round) {
      p = static_cast<volatile unsigned char*>(ms::allocate(s, 192 * 1024));
      ASSERT_NE(p, nullptr);
      p[0] = 1;
      if (betweenLiveBlocks && wall == nullptr) wall = ms::allocate(s, 16);
      ms::release(s, const_cast<unsigned char*>(p));
    }
    EXPECT_DEATH(p[100 * 1024] = 1, "use-after-poison");
    EXPECT_DEATH(p[64] = 1, "use-after-poison");
    ms::release(s, wall);
  }
}
#endif
