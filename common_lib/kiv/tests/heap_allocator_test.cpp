/*
 * Checks HeapAllocator's accounting, warnings, block ownership and the process-wide list. Most
 * tests build their own heap, compare its counters with the usable sizes the heap reports, and
 * capture standard output where a message is expected. The list is shared by the whole process, so
 * the test that creates it also takes it down again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/memspace.h"
#include "kiv/memory/heap_allocator.h"

using kiv::memory::HeapAllocator;
using kiv::memory::HeapInfo;

namespace {

// Flushes first, so that text still in the stdio buffer lands in the capture. Each call ends one
// CaptureStdout, and a new capture may not start before the previous one has ended.
std::string captured() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(KivHeapAllocator, NameRangeTypeAndInfo) {
  HeapAllocator heap(nullptr, 64 * 1024, "TejOxaCore");
  EXPECT_EQ(heap.GetType(), 0u);
  EXPECT_STREQ(heap.GetName(), "TejOxaCore");
  void* base = nullptr;
  uint32_t size = 0;
  heap.GetRange(&base, &size);
  EXPECT_NE(base, nullptr);
  EXPECT_EQ(size, 64u * 1024);
  uint32_t freeBytes = heap.GetFreeSize();
  // The space keeps its own bookkeeping inside the block, so a fresh heap has a little less than
  // 64 KiB free.
  EXPECT_GT(freeBytes, 60u * 1024);
  EXPECT_LT(freeBytes, 64u * 1024);
  HeapInfo info{};
  heap.QueryInfo(&info);
  EXPECT_EQ(info.numFreeAreas, 1);
  EXPECT_EQ(info.freeBytes, freeBytes);
  EXPECT_EQ(heap.CheckMemoryBounds(base), 0);
  EXPECT_EQ(heap.tej_kiv_check_memorybounds(), 0);
  EXPECT_EQ(heap.tej_kiv_check_memoryleaks(nullptr, nullptr), 0);
  EXPECT_EQ(heap.tej_kiv_report_memoryblocks(nullptr, nullptr), 0);

  // A name longer than 31 characters is cut.
  HeapAllocator longName(nullptr, 4096, "0123456789abcdef0123456789abcdefXYZ");
  // 35 characters go in and 31 come out: the last f and XYZ are lost.
  EXPECT_STREQ(longName.GetName(), "0123456789abcdef0123456789abcde");
}

TEST(KivHeapAllocator, UsedAndPeakFollowUsableSizes) {
  HeapAllocator heap(nullptr, 64 * 1024, "TejZoviHeap");
  EXPECT_EQ(heap.GetUsedSize(), 0u);
  // Taken before any allocation; the free size has to return to exactly this value once both
  // blocks are released.
  const uint32_t freeAtStart = heap.GetFreeSize();

  void* one = heap.tej_kiv_malloc(1);
  ASSERT_NE(one, nullptr);
  size_t usable = heap.tej_kiv_musable_size(one);
  EXPECT_GE(usable, 1u);
  EXPECT_EQ(heap.GetUsedSize(), usable);  // the block's usable size, not 1
  EXPECT_EQ(heap.GetPeakSize(), usable);

  void* big = heap.tej_kiv_malloc(1000);
  ASSERT_NE(big, nullptr);
  const uint32_t both = heap.GetUsedSize();
  // Two live blocks count as the sum of their usable sizes, which is also the peak expected
  // further down.
  EXPECT_EQ(both, usable + heap.tej_kiv_musable_size(big));
  heap.tej_kiv_free(big);
  EXPECT_EQ(heap.GetUsedSize(), usable);
  EXPECT_EQ(heap.GetPeakSize(), both);  // the peak does not fall
  heap.tej_kiv_free(one);
  EXPECT_EQ(heap.GetUsedSize(), 0u);
  EXPECT_EQ(heap.GetFreeSize(), freeAtStart);

  heap.tej_kiv_free(nullptr);
  EXPECT_EQ(heap.GetUsedSize(), 0u);
  EXPECT_EQ(heap.GetPeakSize(), both);

  // calloc zero-fills; memalign aligns; the _d forms behave the same.
  auto* zeros = static_cast<unsigned char*>(heap.tej_kiv_calloc(10, 30));
  ASSERT_NE(zeros, nullptr);
  // 10 elements of 30 bytes make the 300 bytes checked.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zeros[i], 0);
  void* aligned = heap.tej_kiv_memalign_d(256, 40, __FILE__, __LINE__, 0);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
  EXPECT_EQ(heap.GetUsedSize(), heap.tej_kiv_musable_size(zeros) + heap.tej_kiv_musable_size(aligned));
  heap.tej_kiv_free_d(zeros, __FILE__, __LINE__, 0);
  heap.tej_kiv_free(aligned);
  void* viaD = heap.tej_kiv_malloc_d(10, __FILE__, __LINE__, 0);
  void* viaCd = heap.tej_kiv_calloc_d(2, 5, __FILE__, __LINE__, 0);
  ASSERT_NE(viaD, nullptr);
  ASSERT_NE(viaCd, nullptr);
  // The block may move, so the old pointer is replaced by the result before it is freed.
  viaD = heap.tej_kiv_realloc_d(viaD, 20, __FILE__, __LINE__, 0);
  heap.tej_kiv_free(viaD);
  heap.tej_kiv_free(viaCd);
  heap.tej_kiv_mtrim();
  EXPECT_EQ(heap.GetUsedSize(), 0u);
}

TEST(KivHeapAllocator, ReallocationAccounting) {
  HeapAllocator heap(nullptr, 16 * 1024, "TejOxaCoreAbsStorage");
  auto* p = static_cast<char*>(heap.tej_kiv_realloc(nullptr, 100));  // as malloc
  ASSERT_NE(p, nullptr);
  // Written before growing from 100 to 3000 bytes, to show that the content survives even if the
  // block moves.
  std::snprintf(p, 100, "kept");
  EXPECT_EQ(heap.GetUsedSize(), heap.tej_kiv_musable_size(p));
  p = static_cast<char*>(heap.tej_kiv_realloc(p, 3000));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "kept");
  // Equal to the new block alone: the old size must have been subtracted.
  EXPECT_EQ(heap.GetUsedSize(), heap.tej_kiv_musable_size(p));

  // A failed reallocation leaves the old block valid and the counters unchanged.
  const uint32_t used = heap.GetUsedSize();
  const uint32_t peak = heap.GetPeakSize();
  testing::internal::CaptureStdout();
  // 1 << 20 is 1048576 bytes, far beyond the 16 KiB heap, so the request has to fail.
  EXPECT_EQ(heap.tej_kiv_realloc(p, 1u << 20), nullptr);
  EXPECT_EQ(captured(), "[TejKiv] warning : couldn't allocate memory 1048576 bytes (name = TejOxaCoreAbsStorage)\n");
  EXPECT_EQ(heap.GetUsedSize(), used);
  EXPECT_EQ(heap.GetPeakSize(), peak);
  EXPECT_STREQ(p, "kept");
  heap.tej_kiv_free(p);
  EXPECT_EQ(heap.GetUsedSize(), 0u);
}

TEST(KivHeapAllocator, ExhaustionWarnsUnlessQuiet) {
  struct Case {
    bool quiet;
    const char* expected;
  } cases[] = {
      {false, "[TejKiv] warning : couldn't allocate memory 2000 bytes (name = Small)\n"},
      {true, ""},
  };
  // Each row fills a new 8 KiB heap until a request fails. At most four blocks of 2000 fit into
  // 8192 bytes, and the space's own overhead may lower that, so only two are required.
  for (const Case& c : cases) {
    HeapAllocator::Option option;
    option.quiet = c.quiet;
    HeapAllocator heap(nullptr, 8 * 1024, "Small", &option);
    std::vector<void*> blocks;
    for (;;) {
      // The capture restarts for each attempt, so the comparison sees only what that one call
      // printed.
      testing::internal::CaptureStdout();
      void* p = heap.tej_kiv_malloc(2000);
      std::string out = captured();
      if (p == nullptr) {
        EXPECT_EQ(out, c.expected);
        break;
      }
      EXPECT_EQ(out, "");
      blocks.push_back(p);
    }
    EXPECT_GE(blocks.size(), 2u);
    const uint32_t used = heap.GetUsedSize();
    // Nothing has been freed yet, so the peak and the current use are the same.
    EXPECT_EQ(heap.GetPeakSize(), used);
    // calloc whose product does not fit in 32 bits is refused, not wrapped.
    testing::internal::CaptureStdout();
    // The product is 0x100010000, which needs 33 bits.
    EXPECT_EQ(heap.tej_kiv_calloc(0x10000, 0x10001), nullptr);
    // Ends the capture and drops the text; only the result and the counter matter here.
    captured();
    EXPECT_EQ(heap.GetUsedSize(), used);
    for (void* p : blocks) heap.tej_kiv_free(p);
    EXPECT_EQ(heap.GetUsedSize(), 0u);
    EXPECT_EQ(heap.GetPeakSize(), used);
  }
}

TEST(KivHeapAllocator, CallerBlockStaysAllocatedAndOwnBlockIsFreed) {
  // The caller's block outlives the heap and can still be written.
  std::vector<unsigned char> block(8192, 0);
  {
    HeapAllocator heap(block.data(), static_cast<uint32_t>(block.size()), "Given");
    void* base = nullptr;
    // GetRange skips a null output pointer, so either half can be asked for alone.
    heap.GetRange(&base, nullptr);
    EXPECT_EQ(base, block.data());
    // Left allocated on purpose: the block goes away with the heap's space, not through
    // tej_kiv_free.
    EXPECT_NE(heap.tej_kiv_malloc(100), nullptr);
  }
  // Had the destructor freed the vector's storage, this write would touch released memory.
  block[100] = 1;
  // A heap that took its block frees it (AddressSanitizer's leak check would report it).
  { HeapAllocator heap(nullptr, 8192, "Own"); }
}

// The rows surround the limit after rounding down to 16. 1120 itself still warns, 1135 rounds to
// 1120 and warns, and 1136 = 71 * 16 is the first size to pass silently. The warning prints the
// rounded size, so 1000 appears as 992.
TEST(KivHeapAllocator, SmallSizesAreRoundedAndWarned) {
  struct Case {
    uint32_t size;
    uint32_t stored;
    const char* output;
  } cases[] = {
      {1000, 992, "heap_size(992) is too small. mspace takes 1120 bytes for it's management area.\n"},
      {1120, 1120, "heap_size(1120) is too small. mspace takes 1120 bytes for it's management area.\n"},
      {1135, 1120, "heap_size(1120) is too small. mspace takes 1120 bytes for it's management area.\n"},
      {1136, 1136, ""},
      {0, 0, "heap_size(0) is too small. mspace takes 1120 bytes for it's management area.\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    HeapAllocator heap(nullptr, c.size, "Tiny");
    EXPECT_EQ(captured(), c.output) << c.size;
    // Starts at 1 so that the row storing 0 shows GetRange really wrote a value.
    uint32_t size = 1;
    heap.GetRange(nullptr, &size);
    EXPECT_EQ(size, c.stored);
  }
  // A heap without a memory space answers every allocation with null.
  testing::internal::CaptureStdout();
  // 32 bytes cannot hold a space, yet the object must still answer calls.
  HeapAllocator empty(nullptr, 32, "Empty");
  EXPECT_EQ(empty.tej_kiv_malloc(1), nullptr);
  EXPECT_EQ(empty.tej_kiv_realloc(nullptr, 1), nullptr);
  EXPECT_EQ(empty.tej_kiv_memalign(64, 1), nullptr);
  EXPECT_EQ(empty.GetFreeSize(), 0u);
  std::string out = captured();
  // The output also holds the constructor's size warning, hence a search and not an exact match.
  EXPECT_NE(out.find("[TejKiv] warning : couldn't allocate memory 1 bytes (name = Empty)\n"), std::string::npos);
}

// Needs a process without a list at the start, and finalizeAllocatorList restores that state
// before the end.
TEST(KivHeapAllocator, DumpWithoutAndWithTheList) {
  testing::internal::CaptureStdout();
  HeapAllocator::DoCommand("anything", "at all");
  EXPECT_EQ(captured(),
            "Dump All HeapAllocator(s)\n"
            " # Addr           Size     Free(%)         Peak(%)     Name\n"
            "   - no heap allocator created.\n");

  // Built before the list exists, so it is unknown until initializeAllocatorList adds it.
  HeapAllocator first(nullptr, 4096, "First");
  EXPECT_FALSE(kiv::memory::is_register_allocator(&first));
  HeapAllocator::initializeAllocatorList(&first);
  EXPECT_TRUE(kiv::memory::is_register_allocator(&first));
  {
    HeapAllocator second(nullptr, 8192, "Second");  // registers itself
    EXPECT_TRUE(kiv::memory::is_register_allocator(&second));
    void* p = second.tej_kiv_malloc(100);
    testing::internal::CaptureStdout();
    HeapAllocator::DoCommand(nullptr, nullptr);
    std::string out = captured();
    // With position 0, rfind matches only at the very start of the text.
    EXPECT_EQ(out.rfind("Dump All HeapAllocator(s)\n # Addr", 0), 0u);
    // Entries appear in the order they were added and are numbered from 0 in two columns, so First
    // is " 0" and Second " 1".
    EXPECT_NE(out.find("\n 0 0x"), std::string::npos);
    EXPECT_NE(out.find(" First\n"), std::string::npos);
    EXPECT_NE(out.find("\n 1 0x"), std::string::npos);
    // One separator plus 8192 padded to eight columns gives five spaces before the digits.
    EXPECT_NE(out.find("     8192 "), std::string::npos);
    EXPECT_NE(out.find(" Second\n"), std::string::npos);
    second.tej_kiv_free(p);
  }
  testing::internal::CaptureStdout();
  HeapAllocator::DoCommand(nullptr, nullptr);
  std::string out = captured();
  EXPECT_EQ(out.find("Second"), std::string::npos);  // left the list when destroyed
  // Removes the list while First is still alive; its destructor then finds none.
  HeapAllocator::finalizeAllocatorList(&first);
  EXPECT_FALSE(kiv::memory::is_register_allocator(&first));

  testing::internal::CaptureStdout();
  first.tej_kiv_dump_heap_status();
  first.tej_kiv_dump_heap_info(3);
  std::string status = captured();
  char expected[128];
  std::snprintf(expected, sizeof(expected), "total free size = %d bytes / num of free spaces = 1\n",
                static_cast<int>(first.GetFreeSize()));
  // The info dump ignores its level and forwards to the status dump, so the same line is printed
  // twice.
  EXPECT_EQ(status, std::string(expected) + expected);
}
