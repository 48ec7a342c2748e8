// The engine's allocator hook, user count, memory manager, object pool and code
// translation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "xml/kvro_mem.h"
#include "xml/kvro_result.h"

namespace {

using namespace tej::kVro;

// Allocator put behind the hook to count traffic: allocations only rises, while live rises with
// each block handed out and falls with each non-null one returned, so live at 0 means nothing
// leaked.
class CountingAllocator : public MemAllocator {
 public:
  void* Malloc(size_t size, void* userData) override {
    lastUserData = userData;
    // A negative failAfter turns failure off. Otherwise that many calls succeed and later ones
    // return null: 0 fails the very first call, 2 the third.
    if (failAfter >= 0 && allocations >= failAfter) return nullptr;
    ++allocations;
    ++live;
    return std::malloc(size);
  }
  void Free(void* p, void*) override {
    if (p != nullptr) --live;
    std::free(p);
  }
  int allocations = 0;
  int live = 0;
  int failAfter = -1;
  void* lastUserData = nullptr;
};

class MemTest : public ::testing::Test {
 protected:
  // The user count is global, so a count left over from an earlier test would make the next
  // IncrementInstanceCount something other than a first start.
  void SetUp() override { ASSERT_EQ(s_initializedInstanceCount, 0); }
  // The order matters: the users go first, so that a manager they hold is released through the
  // allocator still installed. Only then is the hook reset and the default allocator destroyed.
  void TearDown() override {
    while (s_initializedInstanceCount > 0) DecrementInstanceCount();
    SetAllocator(nullptr, nullptr);
    DestroyDefaultAllocator();
  }
};

TEST_F(MemTest, FirstUserCreatesTheManagerAndTheLastReleasesIt) {
  CountingAllocator a;
  int tag = 0;
  SetAllocator(&a, &tag);
  EXPECT_EQ(s_allocatorReplaced, 1);
  EXPECT_EQ(IncrementInstanceCount(), 0);
  ASSERT_NE(MemMgr, nullptr);
  EXPECT_EQ(a.lastUserData, &tag);
  EXPECT_EQ(IncrementInstanceCount(), 0);
  EXPECT_EQ(s_initializedInstanceCount, 2);
  DecrementInstanceCount();
  EXPECT_NE(MemMgr, nullptr);
  DecrementInstanceCount();
  EXPECT_EQ(MemMgr, nullptr);
  EXPECT_EQ(a.live, 0);
}

// A manager made by kVroMemInitializeCore goes away on a single DecrementInstanceCount, unlike one
// made by kVroMemInitialize in the next test. A second Core call is refused while the first
// manager exists.
TEST_F(MemTest, DecrementAtZeroStillDestroysTheManager) {
  EXPECT_EQ(kVroMemInitializeCore(0, nullptr), 0);
  EXPECT_EQ(kVroMemInitializeCore(0, nullptr), kvro_code::kAlreadyInitialized);
  DecrementInstanceCount();
  EXPECT_EQ(MemMgr, nullptr);
  EXPECT_EQ(iskVroMemInitialized, 0);
}

TEST_F(MemTest, ManagerFromTheCLevelInitialiseStaysUntilItsDestroy) {
  EXPECT_EQ(kVroMemInitialize(0, nullptr), 0);
  EXPECT_EQ(IncrementInstanceCount(), kvro_code::kSaxAlreadyInitialized);
  // The result of the refused start is kept and can be read again later.
  EXPECT_EQ(GetMemInitializeResult(), kvro_code::kSaxAlreadyInitialized);
  DecrementInstanceCount();
  EXPECT_NE(MemMgr, nullptr);
  kVroMemDestroy();
  EXPECT_EQ(MemMgr, nullptr);
}

TEST_F(MemTest, SetAllocatorNullAndInternal) {
  CountingAllocator a;
  SetAllocator(&a, nullptr);
  EXPECT_EQ(s_allocatorReplaced, 1);
  // The internal variant also falls back to the default allocator on null but leaves
  // s_allocatorReplaced set, whereas SetAllocator with null clears it.
  SetAllocatorInternal(nullptr, nullptr);
  EXPECT_EQ(s_allocatorReplaced, 1);
  EXPECT_EQ(GetCurrentAllocator(), GetDefaultAllocator());
  SetAllocator(&a, nullptr);
  SetAllocator(nullptr, nullptr);
  EXPECT_EQ(s_allocatorReplaced, 0);
  EXPECT_EQ(GetCurrentAllocator(), GetDefaultAllocator());
  EXPECT_EQ(Realloc(nullptr, 4), nullptr);
  EXPECT_EQ(MemAlign(16, 4), nullptr);
  EXPECT_EQ(SetMemManagerDebugLevel(3), 0);
  EXPECT_EQ(GetMemManagerDebugLevel(), 3);
}

TEST_F(MemTest, DirectBlocks) {
  IncrementInstanceCount();
  auto* p = static_cast<uint8_t*>(kVroMemAlloc(0));
  ASSERT_NE(p, nullptr);
  // A 16-byte header sits right before the pointer handed out: word 0 holds the tag and word 1 the
  // total block size. Both sizes expected here fit n + 36 rounded down to a multiple of 4: 0 gives
  // 36, and 13 gives 49, so 48.
  auto* words = reinterpret_cast<uint32_t*>(p - 16);
  EXPECT_EQ(words[0], 0x80000000u);
  EXPECT_EQ(words[1], 36u);
  p[0] = 1;
  kVroMemFree(p);
  auto* q = static_cast<uint8_t*>(kVroMemAlloc(13));
  EXPECT_EQ(reinterpret_cast<uint32_t*>(q - 16)[1], 48u);
  kVroMemFree(q);
  // With the header added, the first size would pass INT32_MAX and the second would wrap round to
  // a small number, so both must be refused.
  EXPECT_EQ(kVroMemAlloc(size_t(INT32_MAX)), nullptr);
  EXPECT_EQ(kVroMemAlloc(SIZE_MAX), nullptr);
  // A header with a positive size but no tag is left alone.
  alignas(16) uint32_t fake[8] = {0, 64, 0, 0};
  kVroMemFree(&fake[4]);
  EXPECT_EQ(kVroMemUsed(), -1);
  EXPECT_EQ(kVroMemPeak(), -1);
  EXPECT_EQ(kVroMemRemain(), -1);
}

TEST_F(MemTest, IncreaseBufGrowth) {
  IncrementInstanceCount();
  // The capacity grows well past the need: 5240 for 6000 becomes 3 * 5240 = 15720, and for 20000
  // it becomes 5240 + 2 * 20000 = 45240. Old bytes are kept and the last new byte reads zero.
  struct Row {
    uint32_t capacity, needed, grownCapacity;
  } rows[] = {{5240, 6000, 15720}, {5240, 20000, 45240}};
  for (const Row& r : rows) {
    void* b = kVroMemAlloc(r.capacity);
    std::memset(b, 'x', r.capacity);
    uint32_t cap = r.capacity;
    auto* g = static_cast<uint8_t*>(kVroMemIncreaseBuf(b, r.needed, &cap));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(cap, r.grownCapacity);
    EXPECT_EQ(g[r.capacity - 1], 'x');
    EXPECT_EQ(g[cap - 1], 0);
    kVroMemFree(g);
  }
  uint32_t cap = 10;
  EXPECT_EQ(kVroMemIncreaseBuf(nullptr, 5, &cap), nullptr);
}

TEST_F(MemTest, IncreaseBufFailureFreesTheOldBuffer) {
  CountingAllocator a;
  SetAllocator(&a, nullptr);
  IncrementInstanceCount();
  void* b = kVroMemAlloc(100);
  int live = a.live;
  // Makes the very next Malloc fail, whatever number of calls came before.
  a.failAfter = a.allocations;
  uint32_t cap = 100;
  EXPECT_EQ(kVroMemIncreaseBuf(b, 200, &cap), nullptr);
  // The old buffer is gone even though growth failed, so the caller must not free or use b
  // afterwards.
  EXPECT_EQ(a.live, live - 1);
  DecrementInstanceCount();  // while the allocator still lives
  EXPECT_EQ(a.live, 0);
}

TEST_F(MemTest, PoolAllocationSplitsAndMerges) {
  IncrementInstanceCount();
  // The manager gives its arena back through the hook when it ends.
  auto* arena = static_cast<uint8_t*>(Malloc(1024));
  kVroMemMgr mgr(nullptr);
  ASSERT_EQ(mgr.Initialize(arena, 1024, nullptr), 0);
  auto* firstFree = reinterpret_cast<int32_t*>(arena + 60);
  // The first free block starts at 44 + 16 = 60. Its size is 1024 - 60 = 964, already a multiple
  // of 4, less its own 16-byte header: 948.
  EXPECT_EQ(firstFree[1], int32_t(((1024 - 44 - 16) & ~3u) - 16));
  void* a = mgr.alloc(100);
  void* b = mgr.alloc(50);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // A negative size marks a block in use, and it includes the header: 100 + 16 = 116.
  EXPECT_EQ(reinterpret_cast<int32_t*>(static_cast<uint8_t*>(a) - 16)[1], -116);
  EXPECT_EQ(mgr.alloc(5000), nullptr);
  mgr.MemFree(a);
  mgr.MemFree(b);
  // Everything merged back: the whole pool can be had again.
  void* big = mgr.alloc(size_t(firstFree[1] - 16));
  EXPECT_NE(big, nullptr);
  mgr.MemFree(big);
  EXPECT_EQ(mgr.MakePool(arena, 31), kvro_code::kNoMemory);
  kVroMemMgr tooShort(nullptr);
  EXPECT_EQ(tooShort.Initialize(arena, 59, nullptr), kvro_code::kInvalidArgument);
  // Both managers were given the same arena, so this one must let go of it, leaving mgr to hand it
  // back once.
  tooShort.setArena(nullptr);
}

// Expand callback: adds a second pool to the running manager and reports kPoolExpanded so that the
// search is repeated. The buffer is static because the pool must outlive this call.
kVResult growPool(uint32_t) {
  alignas(16) static uint8_t extra[4096];
  return MemMgr->MakePool(extra, sizeof extra) == 0 ? kvro_code::kPoolExpanded : kvro_code::kNoMemory;
}

TEST_F(MemTest, ExpandCallbackGivesTheSearchASecondChance) {
  ASSERT_EQ(kVroMemInitializeCore(0, growPool), 0);
  void* p = MemMgr->alloc(1000);  // too big for the built-in pool
  EXPECT_NE(p, nullptr);
  MemMgr->MemFree(p);
  // Ends the manager here, since the loop in TearDown runs only while the user count is above
  // zero.
  DecrementInstanceCount();
}

// The pool stores plain addresses, so ints will do as objects. It refuses a seventeenth with 0 and
// hands back the latest one stored first.
TEST(ObjectPool, KeepsSixteen) {
  kVroObjectPool pool;
  pool.Initialize();
  EXPECT_EQ(pool.getObject(), nullptr);
  int objects[17];
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pool.releaseObject(&objects[i]), 1);
  EXPECT_EQ(pool.releaseObject(&objects[16]), 0);
  EXPECT_EQ(pool.getObject(), &objects[15]);
}

// Known engine codes mostly keep their low digits and gain 0x1000, as 0x80850013 becomes
// 0x80851013. Some map to a fixed code instead, and 0x80850100 even turns from negative to
// positive. Of the foreign codes, the positive 0x12345 gives 0x00851000 and the negative
// 0x80020000 gives 0x80851003.
TEST(ResultTranslation, Table) {
  struct Row {
    uint32_t engine, facade;
  } rows[] = {
      {0, 0},
      {0x00850000, 0x00851002},
      {0x80850100, 0x00851001},
      {0x80850013, 0x80851013},
      {0x80850209, 0x80851209},
      {0x80850000, 0x80851000},
      {0x8085002A, 0x8085102A},
      {0x80850101, 0x80851101},
      {0x80850300, 0x80851300},
      {0x80850503, 0x80851503},
      {0x80850602, 0x80851602},
      {0x8085002B, 0x80851003},
      {0x80850211, 0x80851003},
      {0x12345, 0x00851000},
      {0x80020000, 0x80851003},
  };
  for (const Row& r : rows) EXPECT_EQ(uint32_t(kVResultToResult_t(int32_t(r.engine))), r.facade) << std::hex << r.engine;
}

}  // namespace
