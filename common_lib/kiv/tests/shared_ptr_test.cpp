/*
 * Checks SharedPtr's counting through objects that report their own end: each object gets the
 * address of a counter that its destructor increments. The tests compare that counter and
 * UseCount() around copies, moves, assignments and scope ends. The counters are declared outside
 * the scopes that hold the pointers, so they can still be read once the last pointer is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kiv/common/shared_ptr.h"

using kiv::common::SharedPtr;

namespace {

struct Base {
  explicit Base(int* deaths) : deaths(deaths) {}
  virtual ~Base() { ++*deaths; }
  int* deaths;
};

struct Derived : Base {
  using Base::Base;
  int value = 7;
};

int g_customDeletions = 0;
// Gets an untyped pointer, so it must cast back to Derived for the destructor to run and count the
// death.
void customDelete(void* p) {
  ++g_customDeletions;
  delete static_cast<Derived*>(p);
}

}  // namespace

TEST(KivSharedPtr, CountsCopiesAndDeletesOnTheLastRelease) {
  int deaths = 0;
  {
    SharedPtr<Derived> a(new Derived(&deaths));
    EXPECT_EQ(a.UseCount(), 1);
    EXPECT_EQ(a.Block()->blockCount.load(), 1);
    EXPECT_EQ(a->value, 7);
    {
      SharedPtr<Derived> b(a);
      SharedPtr<Base> c(b);  // to the base type, same block
      EXPECT_EQ(a.UseCount(), 3);
      EXPECT_TRUE(c == a);
      EXPECT_EQ(c.Get(), static_cast<Base*>(a.Get()));
      EXPECT_EQ(a.Block()->blockCount.load(), 1);
    }
    EXPECT_EQ(a.UseCount(), 1);
    EXPECT_EQ(deaths, 0);

    SharedPtr<Derived> moved(std::move(a));
    EXPECT_TRUE(a.IsEmpty());
    // The move hands over a's reference rather than adding one, so the count stays 1.
    EXPECT_EQ(moved.UseCount(), 1);
    SharedPtr<Derived> assigned;
    assigned = moved;
    EXPECT_EQ(moved.UseCount(), 2);
    const SharedPtr<Derived>& same = assigned;
    assigned = same;  // self-assignment keeps the count
    EXPECT_EQ(moved.UseCount(), 2);
    assigned.Reset();
    EXPECT_FALSE(assigned);
    EXPECT_EQ(moved.UseCount(), 1);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(KivSharedPtr, EmptyPointersAndCustomDeleter) {
  SharedPtr<Derived> empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.UseCount(), 0);
  SharedPtr<Derived> copy(empty);
  EXPECT_EQ(copy.UseCount(), 0);
  SharedPtr<Derived> fromNull(nullptr);
  EXPECT_EQ(fromNull.Block(), nullptr);

  int deaths = 0;
  {
    SharedPtr<Derived> p(new Derived(&deaths), &customDelete);
    SharedPtr<Derived> q;
    q = p;
    SharedPtr<Derived> r(new Derived(&deaths));
    r = q;  // drops r's own object
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(p.UseCount(), 3);
  }
  EXPECT_EQ(deaths, 2);
  // Two objects died, but only the one created with customDelete went through it; r's first object
  // did not.
  EXPECT_EQ(g_customDeletions, 1);
}

TEST(KivSharedPtr, CopiesReleasedOnManyThreadsDeleteOnce) {
  // Threads copy and drop copies of one pointer at once; the object goes exactly once,
  // after the last copy (a plain counter loses updates here and ThreadSanitizer says so).
  std::atomic<int> deaths{0};
  struct Counted {
    explicit Counted(std::atomic<int>* d) : deaths(d) {}
    ~Counted() { ++*deaths; }
    std::atomic<int>* deaths;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    {
      SharedPtr<Counted> shared(new Counted(&deaths));
      for (int t = 0; t < 8; ++t) {
        SharedPtr<Counted> mine(shared);
        // The copy is captured while shared still holds a reference, so the count cannot reach 0
        // before the thread owns its own. The lambda is mutable because Reset() changes the
        // captured copy.
        threads.emplace_back([mine]() mutable {
          for (int i = 0; i < 2000; ++i) {
            SharedPtr<Counted> copy(mine);
            SharedPtr<Counted> other = copy;
            other.Reset();
          }
          mine.Reset();
        });
      }
    }
    for (auto& th : threads) th.join();
    // The counter runs on across rounds: one death per round gives 1 after the first and 20 after
    // the last.
    EXPECT_EQ(deaths.load(), round + 1);
  }
}
