// The manager's memory slot through its life (never created, created, destroyed, created
// again) and the small services beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "qz_manager/manager_errors.h"
#include "qz_manager/manager_int.h"
#include "qz_manager/manager_memory.h"

namespace {

constexpr int32_t kType = TEJ_QZ_MANAGER_MEMTYPE_DEFAULT;

// "[QzMgr\t\t] op() " and the message: the prefix of every line of the memory group.
std::string line(const char* op, const char* message) { return std::string("[QzMgr\t\t] ") + op + "() " + message; }

// Runs fn with standard output captured and returns what it printed.
template <typename Fn>
std::string printed(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// A heap that cannot be made over a 16-byte buffer leaves the slot as if it had never
// been created.
void resetToNeverCreated() {
  alignas(16) static unsigned char tiny[16];
  printed([] { EXPECT_LT(_tejQzManagerCreateMemoryFromPool(kType, sizeof tiny, tiny, "TestMgrTiny"), 0); });
}

class ManagerMemory : public ::testing::Test {
 protected:
  // The slot is either never created or destroyed when a test starts: which one is put
  // back at the end.
  void SetUp() override {
    int32_t ret = 0;
    printed([&] { ret = _tejQzManagerDestroyMemory(kType); });
    ASSERT_NE(ret, 0) << "a test left the manager memory created";
    startedDestroyed_ = ret == TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT;
  }
  void TearDown() override {
    printed([] { _tejQzManagerDestroyMemory(kType); });
    if (startedDestroyed_) {
      ASSERT_EQ(_tejQzManagerCreateMemoryFromKernel(kType, 1 << 16, "TestMgr"), 0);
      ASSERT_EQ(_tejQzManagerDestroyMemory(kType), 0);
    } else {
      resetToNeverCreated();
    }
  }
  bool startedDestroyed_ = false;
};

// The allocation calls and destroy on a slot that is not there: one never created logs
// "Not initialized", a destroyed one (kind 2) "memtype error" with its kind; destroy
// tells the two apart by its result. The allocator view says "Not initialized" for both.
TEST_F(ManagerMemory, CallsOnASlotThatIsNotThereTellNeverCreatedFromDestroyed) {
  struct Case {
    const char* state;
    std::string malloc, realloc, free, destroy;
    int32_t destroyResult;
  };
  const Case cases[] = {
      {"never created", line("_tejQzManagerMallocImpl", "Not initialized(memType = 0).\n"),
       line("_tejQzManagerReallocImpl", "Not initialized.\n"), line("_tejQzManagerFreeImpl", "Not initialized.\n"),
       line("_tejQzManagerDestroyMemory", "Not initialized.\n"), TEJ_QZ_MGR_ERROR_NOT_INITIALIZED},
      {"destroyed", line("_tejQzManagerMallocImpl", "memtype error(2)\n"),
       line("_tejQzManagerReallocImpl", "memtype error(2)\n"), line("_tejQzManagerFreeImpl", "memtype error(2)\n"), "",
       TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    if (std::strcmp(c.state, "never created") == 0) {
      resetToNeverCreated();
    } else {
      ASSERT_EQ(_tejQzManagerCreateMemoryFromKernel(kType, 1 << 16, "TestMgr"), 0);
      ASSERT_EQ(_tejQzManagerDestroyMemory(kType), 0);
    }
    void* p = &p;
    EXPECT_EQ(printed([&] { p = _tejQzManagerDefaultMallocImpl(32); }), c.malloc);
    EXPECT_EQ(p, nullptr);
    char block[8];
    EXPECT_EQ(printed([&] { p = _tejQzManagerDefaultReallocImpl(block, 64); }), c.realloc);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(printed([&] { _tejQzManagerDefaultFreeImpl(block); }), c.free);
    int32_t ret = 0;
    EXPECT_EQ(printed([&] { ret = _tejQzManagerDestroyMemory(kType); }), c.destroy);
    EXPECT_EQ(ret, c.destroyResult);
    TejQzAllocator sentinel{};
    TejQzAllocator* a = &sentinel;
    EXPECT_EQ(printed([&] { a = _tejQzManagerGetQzMemAllocator(kType); }),
              line("_tejQzManagerGetQzMemAllocator", "Not initialized.\n"));
    EXPECT_EQ(a, nullptr);
  }
}

// Created twice without a destroy: "Already created."; after a destroy it works again.
// Any memory type other than 0 is refused, the free of it with a line of its own.
TEST_F(ManagerMemory, CreateDestroyAndCreateAgain) {
  ASSERT_EQ(_tejQzManagerCreateMemoryFromKernel(kType, 1 << 16, "TestMgr"), 0);
  int32_t ret = 0;
  EXPECT_EQ(printed([&] { ret = _tejQzManagerCreateMemoryFromKernel(kType, 1 << 16, "TestMgr"); }),
            line("_tejQzManagerCreateMemoryFromKernel", "Already created.\n"));
  EXPECT_EQ(ret, TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED);
  alignas(16) static unsigned char pool[1 << 14];
  EXPECT_EQ(printed([&] { ret = _tejQzManagerCreateMemoryFromPool(kType, sizeof pool, pool, "TestMgrPool"); }),
            line("_tejQzManagerCreateMemoryFromPool", "Already created.\n"));
  EXPECT_EQ(ret, TEJ_QZ_MGR_ERROR_ALREADY_INITIALIZED);

  TejQzAllocator* a = _tejQzManagerGetQzMemAllocator(kType);
  ASSERT_NE(a, nullptr);
  void* p = a->malloc(100, a->user);
  ASSERT_NE(p, nullptr);
  p = a->realloc(p, 200, a->user);
  ASSERT_NE(p, nullptr);
  a->free(p, a->user);
  EXPECT_EQ(_qzUtilMalloc(8, nullptr), nullptr);

  EXPECT_EQ(printed([&] { a = _tejQzManagerGetQzMemAllocator(1); }), "");
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(printed([&] { p = _tejQzManagerMallocImpl(1, 8); }), "");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(printed([] { _tejQzManagerFreeImpl(1, nullptr); }), line("_tejQzManagerFreeImpl", "Invalid memtype.\n"));
  EXPECT_EQ(_tejQzManagerDestroyMemory(1), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(_tejQzManagerCreateMemoryFromKernel(1, 1 << 16, "TestMgr"), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(_tejQzManagerCreateMemoryFromKernel(kType, 1 << 16, nullptr), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(_tejQzManagerCreateMemoryFromPool(kType, 1 << 16, nullptr, "TestMgr"), TEJ_QZ_MGR_ERROR_INVALID_ARGUMENT);

  EXPECT_EQ(_tejQzManagerDestroyMemory(kType), 0);
  ASSERT_EQ(_tejQzManagerCreateMemoryFromPool(kType, sizeof pool, pool, "TestMgrPool"), 0);
  p = _tejQzManagerDefaultMallocImpl(64);
  EXPECT_NE(p, nullptr);
  _tejQzManagerDefaultFreeImpl(p);
  EXPECT_EQ(_tejQzManagerDestroyMemory(kType), 0);
}

TEST(ManagerUtil, ScopeListsAreCutToTheBufferAndTheCallerIsTheSystem) {
  char buf[4];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(tejQzManagerUtilGetDakOxaScopeList(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("qor\0", 4));
  char full[1024];
  EXPECT_EQ(tejQzManagerUtilGetDakScopeList(full, sizeof full), 0);
  const std::string list(full);
  EXPECT_EQ(std::count(list.begin(), list.end(), ','), 18);
  EXPECT_NE(list.find(",openid,"), std::string::npos);
  char cut[10];
  EXPECT_EQ(tejQzManagerUtilGetDakScopeList(cut, sizeof cut), 0);
  EXPECT_EQ(std::string(cut), list.substr(0, 9));
  EXPECT_EQ(tejQzManagerIntIsSystem(), 1);
  EXPECT_EQ(tejQzManagerIntStartSystemMode(), 0);
}

}  // namespace
