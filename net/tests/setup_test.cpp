// The library start, the lock, the main area allocator and pools.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libnet.h"
#include "net/net.h"

namespace {

// Checks the library's start, its pools and their block allocator, the recursive lock, the
// statistics and the mapping from result codes to error numbers. The pool tests create a pool by
// id, fetch its record with libnet_pool_get and compare the record's sizes and list heads before
// and after allocations. Ids come from a table of 32 slots starting at 3000 that outlives a single
// test, so each test destroys its pools; the slot test depends on finding the table empty.
class NetSetup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tejNetInit(), 0); }
};

TEST_F(NetSetup, StartTwiceAndTermChangeNothing) {
  EXPECT_EQ(tejNetInit(), 0);
  EXPECT_EQ(tejNetTerm(), 0);
  // A pool can still be created after tejNetTerm, which shows that the call reports success
  // without taking the library down.
  const int32_t id = tejNetPoolCreate("after term", 4096, 0);
  EXPECT_GE(id, 3000);
  EXPECT_EQ(tejNetPoolDestroy(id), 0);
}

TEST_F(NetSetup, PoolArgumentsAndNames) {
  // One byte under the smallest accepted size, 4096.
  EXPECT_EQ(tejNetPoolCreate("small", 4095, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(*tejNetErrnoLoc(), 22);
  EXPECT_EQ(tejNetPoolCreate(nullptr, 8192, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetPoolCreate("flags", 8192, 1), TEJ_NET_ERROR_INVAL);
  // A name may have 31 characters; with its terminator that makes 32 bytes. The 32-character name
  // is refused below, not cut short.
  const std::string name31(31, 'n');
  const std::string name32(32, 'n');
  const int32_t id = tejNetPoolCreate(name31.c_str(), 4096, 0);
  ASSERT_GE(id, 3000);
  libnet_meminfo* info = libnet_pool_get(id);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, name31.c_str());
  EXPECT_LE(info->freeSize, 4096);
  // The pool may lose up to 7 bytes of the requested size, which is the most that rounding to a
  // multiple of 8 can cost.
  EXPECT_GE(info->freeSize, 4096 - 7);
  EXPECT_EQ(tejNetPoolCreate(name32.c_str(), 4096, 0), TEJ_NET_ERROR_NAMETOOLONG);
  EXPECT_EQ(*tejNetErrnoLoc(), 63);
  EXPECT_EQ(tejNetPoolDestroy(id), 0);
}

TEST_F(NetSetup, ThirtyThreePoolsAndSlotReuse) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 32; ++i) {
    const int32_t id = tejNetPoolCreate(("p" + std::to_string(i)).c_str(), 4096, 0);
    // Slots are handed out in order, so the exact id holds only if no earlier pool is still alive.
    ASSERT_EQ(id, 3000 + i);
    ids.push_back(id);
  }
  EXPECT_EQ(tejNetPoolCreate("one too many", 4096, 0), TEJ_NET_ERROR_NFILE);
  EXPECT_EQ(tejNetPoolDestroy(3005), 0);
  // Slot 5 is the only free one, so the new pool gets the old id 3005. The ids list therefore
  // still names each live pool once, and the loop below destroys them all.
  EXPECT_EQ(tejNetPoolCreate("again", 4096, 0), 3005);
  for (int32_t id : ids) EXPECT_EQ(tejNetPoolDestroy(id), 0);
}

TEST_F(NetSetup, DestroyRefusedWhileBlocksAreInUse) {
  const int32_t id = tejNetPoolCreate("busy", 8192, 0);
  ASSERT_GE(id, 3000);
  libnet_meminfo* info = libnet_pool_get(id);
  void* p = libnet_malloc(info, 100, 0);
  ASSERT_NE(p, nullptr);
  // The refusal leaves the pool intact, so the block can still be freed and the next destroy
  // succeeds.
  EXPECT_EQ(tejNetPoolDestroy(id), TEJ_NET_ERROR_BUSY_POOL);
  libnet_free(info, p);
  EXPECT_EQ(tejNetPoolDestroy(id), 0);
  EXPECT_EQ(tejNetPoolDestroy(id), TEJ_NET_ERROR_BADF);
  // 2999 and 3032 lie just outside the ids 3000 to 3031 that the 32 slots can have.
  EXPECT_EQ(tejNetPoolDestroy(2999), TEJ_NET_ERROR_BADF);
  EXPECT_EQ(tejNetPoolDestroy(3032), TEJ_NET_ERROR_BADF);
}

TEST_F(NetSetup, AllocationAccounting) {
  const int32_t id = tejNetPoolCreate("acct", 4096, 0);
  libnet_meminfo* info = libnet_pool_get(id);
  const int32_t initial = info->freeSize;
  EXPECT_EQ(libnet_malloc(info, 0, 0), nullptr);
  void* one = libnet_malloc(info, 1, 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(info->freeSize, initial - 24);  // 8 bytes of data and the 16-byte header
  EXPECT_EQ(libnet_mem_get_size(one), 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 8, 0u);
  auto* cleared = static_cast<uint8_t*>(libnet_malloc(info, 40, TEJ_NET_MEM_CLEAR));
  ASSERT_NE(cleared, nullptr);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(cleared[i], 0);
  libnet_free(info, one);
  libnet_free(info, cleared);
  EXPECT_EQ(info->freeSize, initial);
  EXPECT_EQ(info->blocks, 0);
  EXPECT_EQ(info->freeHead, info->freeTail);  // one free block again
  // The low-water mark keeps the moment when both blocks were out: 8 + 16 = 24 bytes for the first
  // and 40 + 16 = 56 for the second. Freeing them does not raise it again.
  EXPECT_EQ(info->minFree, initial - 24 - 56);
  tejNetPoolDestroy(id);
}

TEST_F(NetSetup, WholeBlockHandedOutWhenTheRestWouldBeTooSmall) {
  const int32_t id = tejNetPoolCreate("whole", 4096, 0);
  libnet_meminfo* info = libnet_pool_get(id);
  const int32_t blockSize = info->freeHead->size;
  // Leaves 16 bytes: not enough for a header and data, so the whole block goes.
  void* p = libnet_malloc(info, blockSize - 16, 0);
  ASSERT_NE(p, nullptr);
  // The reported size is that of the block handed out, 16 bytes more than was asked for; with the
  // free list now empty, even one byte cannot be had.
  EXPECT_EQ(libnet_mem_get_size(p), blockSize);
  EXPECT_EQ(info->freeHead, nullptr);
  EXPECT_EQ(libnet_malloc(info, 1, 0), nullptr);
  libnet_free(info, p);
  EXPECT_EQ(info->freeHead->size, blockSize);
  tejNetPoolDestroy(id);
}

TEST_F(NetSetup, FreeingInAnyOrderMergesBack) {
  const int32_t id = tejNetPoolCreate("merge", 8192, 0);
  libnet_meminfo* info = libnet_pool_get(id);
  const int32_t initial = info->freeSize;
  // The orders make a freed block meet free neighbours on different sides. In the third one, block
  // 2 goes last and has to join the free space before it with the free space after it.
  const int orders[][5] = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {1, 3, 0, 4, 2}, {2, 0, 4, 1, 3}};
  for (const auto& order : orders) {
    void* p[5];
    for (int i = 0; i < 5; ++i) {
      p[i] = libnet_malloc(info, 100 + i * 30, 0);
      ASSERT_NE(p[i], nullptr);
    }
    for (int i : order) libnet_free(info, p[i]);
    EXPECT_EQ(info->freeSize, initial);
    // Equal head and tail mean a single free block, so a missed merge shows here even when the
    // byte count is right.
    EXPECT_EQ(info->freeHead, info->freeTail);
    EXPECT_EQ(info->usedHead, nullptr);
  }
  tejNetPoolDestroy(id);
}

TEST_F(NetSetup, FreedDataIsOverwritten) {
  auto* p = static_cast<uint8_t*>(tejNetMemoryAllocate(32, 0));
  ASSERT_NE(p, nullptr);
  auto* q = static_cast<uint8_t*>(tejNetMemoryAllocate(32, 0));  // keeps p's bytes from merging headers in
  std::memset(p, 0x11, 32);
  tejNetMemoryFree(p);
  // Byte 20 held 0x11 until the free, so 0xDD can only come from the free call writing over the
  // data.
  EXPECT_EQ(p[20], 0xDD);
  tejNetMemoryFree(q);
  tejNetMemoryFree(nullptr);
}

TEST_F(NetSetup, LockIsReentrantForItsOwner) {
  libnet_enter();
  // A locked public call from the owner does not block.
  const int32_t id = tejNetPoolCreate("nested", 4096, 0);
  EXPECT_GE(id, 3000);
  EXPECT_EQ(tejNetPoolDestroy(id), 0);
  // libnet_leave hands its argument back, so a function can release the lock and return its result
  // in one expression.
  EXPECT_EQ(libnet_leave(5), 5);
}

// Threads that take the lock two levels deep, drop and retake the inner level, and change
// a plain counter inside: no two are ever inside at once and no increment is lost (the
// ThreadSanitizer build also checks the counter's accesses are ordered by the lock).
TEST_F(NetSetup, LockExcludesOtherThreadsUntilTheOwnerLeavesFully) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // Deliberately not atomic: the lock alone protects it, and 4 threads of 2000 rounds must give
  // exactly 8000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The depth runs 2, 1, 2 before the counter is touched and 1, 0 after it; only the last
        // leave lets another thread in.
        libnet_enter();
        libnet_enter();
        libnet_unlock();  // one level only: still the owner
        libnet_lock();
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++counter;
        // Has to come before the leaves, or the next owner could still find inside at 1 and count
        // an overlap that never happened.
        inside.fetch_sub(1);
        libnet_leave(0);
        libnet_leave(0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST_F(NetSetup, Statistics) {
  TejNetMemoryStatistics stats;
  EXPECT_EQ(tejNetGetStatisticsInfo(nullptr, 0), TEJ_NET_ERROR_INVAL);
  EXPECT_EQ(tejNetGetStatisticsInfo(&stats, 1), TEJ_NET_ERROR_INVAL);
  EXPECT_GE(tejNetGetStatisticsInfo(&stats, 0), 0);
  EXPECT_GT(stats.libnetFreeSize, 0);
  EXPECT_LE(stats.libnetFreeMin, stats.libnetFreeSize);
  EXPECT_LT(stats.libnetFreeSize, 32768);  // the pool table and the counter baseline live there
}

TEST_F(NetSetup, ErrorNumberFromResult) {
  libnet_set_errno(0);
  // A result that is not negative is no error, so the number set just before stays.
  libnet_make_errno(5);
  EXPECT_EQ(*tejNetErrnoLoc(), 0);
  // Bits 8 to 15 are 0x01 here, so the low byte 0x23 becomes the error number: 35.
  libnet_make_errno(static_cast<int32_t>(0x80410123));
  EXPECT_EQ(*tejNetErrnoLoc(), 35);
  // Bits 8 to 15 are 0x13, not 0x01, so the low byte is ignored and the number is 205. The next
  // code has 0x00 there and gives 205 as well.
  libnet_make_errno(static_cast<int32_t>(0x80411302));
  EXPECT_EQ(*tejNetErrnoLoc(), 205);
  libnet_make_errno(static_cast<int32_t>(0x8002003c));
  EXPECT_EQ(*tejNetErrnoLoc(), 205);
  // Only bits 8 to 15 are looked at, whatever the facility.
  libnet_make_errno(static_cast<int32_t>(0x80020123));
  EXPECT_EQ(*tejNetErrnoLoc(), 35);
}

}  // namespace
