// Library start and stop, Malloc and Free, and the container allocator.
#include <gtest/gtest.h>

#include "json_fixture.h"

using namespace tej::Json;
using jsontest::CountingAllocator;

namespace {

InitParameter paramFor(MemAllocator* a, void* user = nullptr, uint32_t fileBuffer = 512) {
  InitParameter p;
  p.allocator = a;
  p.userData = user;
  p.fileBufferSize = fileBuffer;
  return p;
}

int raised(void (*f)()) {
  try {
    f();
  } catch (int e) {
    return e;
  }
  return 0;
}

}  // namespace

TEST(JsonMemory, StartParameterDefaultsToZero) {
  InitParameter p;
  EXPECT_EQ(p.allocator, nullptr);
  EXPECT_EQ(p.userData, nullptr);
  EXPECT_EQ(p.fileBufferSize, 0u);
}

TEST(JsonMemory, StartAndStop) {
  CountingAllocator a;
  int user = 0;
  InitParameter p = paramFor(&a, &user, 77);
  {
    Initializer init;
    ASSERT_EQ(init.initialize(&p), 0);
    ASSERT_NE(s_initparam, nullptr);
    EXPECT_NE(s_initparam, &p);  // the library keeps its own copy
    EXPECT_EQ(s_initparam->allocator, &a);
    EXPECT_EQ(s_initparam->userData, &user);
    EXPECT_EQ(s_initparam->fileBufferSize, 77u);
    EXPECT_EQ(a.live(), 4u);  // the copy and the three empty containers
    EXPECT_EQ(a.lastUserData(), &user);
    ASSERT_NE(Value::s_nullstring, nullptr);
    ASSERT_NE(Value::s_nullarray, nullptr);
    ASSERT_NE(Value::s_nullobject, nullptr);

    // A second start, on the same or another object, changes nothing.
    Initializer other;
    InitParameter p2 = paramFor(&a);
    EXPECT_EQ(init.initialize(&p2), kErrorAlreadyInitialized);
    EXPECT_EQ(other.initialize(&p2), kErrorAlreadyInitialized);
    EXPECT_EQ(s_initparam->fileBufferSize, 77u);
    // Only the object that started the library stops it.
    EXPECT_EQ(other.terminate(), kErrorNotInitialized);
    EXPECT_NE(s_initparam, nullptr);

    EXPECT_EQ(init.terminate(), 0);
    EXPECT_EQ(s_initparam, nullptr);
    EXPECT_EQ(Value::s_nullstring, nullptr);
    EXPECT_EQ(a.live(), 0u);
    EXPECT_EQ(init.terminate(), kErrorNotInitialized);

    // The destructor stops what the object started.
    ASSERT_EQ(init.initialize(&p), 0);
  }
  EXPECT_EQ(s_initparam, nullptr);
  EXPECT_EQ(a.live(), 0u);
}

TEST(JsonMemory, RestartUsesTheNewAllocator) {
  CountingAllocator first;
  CountingAllocator second;
  Initializer init;
  InitParameter p1 = paramFor(&first);
  ASSERT_EQ(init.initialize(&p1), 0);
  ASSERT_EQ(init.terminate(), 0);
  InitParameter p2 = paramFor(&second);
  ASSERT_EQ(init.initialize(&p2), 0);
  uint64_t before = first.allocations();
  {
    Value v(kValueTypeArray);
    EXPECT_EQ(first.allocations(), before);
    EXPECT_GT(second.live(), 4u);
  }
  ASSERT_EQ(init.terminate(), 0);
  EXPECT_EQ(second.live(), 0u);
}

TEST(JsonMemory, RefusedStarts) {
  Initializer init;
  EXPECT_EQ(init.initialize(nullptr), kErrorInvalidParameter);
  InitParameter none;
  EXPECT_EQ(init.initialize(&none), kErrorInvalidParameter);
  // An allocator that cannot hold the parameter copy leaves the library stopped.
  CountingAllocator a;
  a.failAfter(0);
  InitParameter p = paramFor(&a);
  EXPECT_EQ(init.initialize(&p), kErrorNoMemory);
  EXPECT_EQ(s_initparam, nullptr);
  EXPECT_EQ(init.terminate(), kErrorNotInitialized);
  // Without room for the shared empty containers the library starts; getters still
  // hand out empty containers.
  a.failAfter(1);
  ASSERT_EQ(init.initialize(&p), 0);
  EXPECT_EQ(Value::s_nullstring, nullptr);
  a.failAfter(-1);
  Value v;
  EXPECT_TRUE(v.getString().empty());
  EXPECT_TRUE(v.getArray().empty());
  EXPECT_TRUE(v.getObject().empty());
  EXPECT_EQ(init.terminate(), 0);
  EXPECT_EQ(a.live(), 0u);
}

TEST(JsonMemory, MallocAndFreeWhileStopped) {
  ASSERT_EQ(s_initparam, nullptr);
  EXPECT_EQ(Malloc(16), nullptr);
  EXPECT_EQ(raised([] { Free(nullptr); }), -1);
  // A container cannot get memory while the library is stopped.
  EXPECT_EQ(raised([] { String s(100, 'x'); }), -1);
  // Getters and lookups need no memory.
  Value v;
  EXPECT_TRUE(v.getString().empty());
  EXPECT_EQ(v["name"].getType(), kValueTypeNull);
  // A container type cannot be made without memory: the value stays null.
  Value w(kValueTypeObject);
  EXPECT_EQ(w.getType(), kValueTypeNull);
  w.set(kValueTypeString);
  EXPECT_EQ(w.getType(), kValueTypeNull);
}

TEST(JsonMemory, ExhaustedAllocatorRaises) {
  CountingAllocator a;
  Initializer init;
  InitParameter p = paramFor(&a);
  ASSERT_EQ(init.initialize(&p), 0);
  a.failAfter(0);
  EXPECT_EQ(raised([] { Malloc(8); }), -1);
  // A value whose change ran out of memory stays destructible (null).
  {
    Value v(3.5);
    try {
      v.set(kValueTypeObject);
      FAIL();
    } catch (int e) {
      EXPECT_EQ(e, -1);
    }
    EXPECT_EQ(v.getType(), kValueTypeNull);
  }
  a.failAfter(-1);
  void* mem = Malloc(24);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(a.live(), 5u);
  Free(mem);
  Free(nullptr);
  EXPECT_EQ(init.terminate(), 0);
  EXPECT_EQ(a.live(), 0u);
}

TEST(JsonMemory, ContainersUseTheLibraryAllocator) {
  CountingAllocator a;
  Initializer init;
  InitParameter p = paramFor(&a);
  ASSERT_EQ(init.initialize(&p), 0);
  {
    String s(1000, 'x');
    EXPECT_GE(a.used(), 1000u);
    Array list(3);
    Object map;
    map[String("k")] = Value(1ll);
    EXPECT_GE(a.live(), 4u + 1 + 3 + 1);
    // A request beyond 4 GiB cannot reach the 32-bit allocator.
    StlAlloc<uint64_t> big;
    EXPECT_THROW(big.allocate(size_t(1) << 30), int);
  }
  EXPECT_EQ(a.live(), 4u);
  EXPECT_EQ(init.terminate(), 0);
}
