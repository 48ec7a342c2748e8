// Engine attributes and attribute lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/kvro_attr.h"
#include "xml/kvro_mem.h"

namespace {

// Hands each request to the C heap and counts the Malloc calls, so a test can tell an object taken
// from the list's pool from a newly allocated one. Frees are not counted.
class CountingAllocator : public tej::kVro::MemAllocator {
 public:
  void* Malloc(size_t size, void*) override {
    ++allocations;
    return std::malloc(size);
  }
  void Free(void* p, void*) override { std::free(p); }
  int allocations = 0;
};

class AttrTest : public ::testing::Test {
 protected:
  // The hook goes in before the instance count rises and comes out after it falls, so whatever the
  // engine allocates and frees in between passes through the same allocator.
  void SetUp() override {
    tej::kVro::SetAllocator(&allocator_, nullptr);
    tej::kVro::IncrementInstanceCount();
  }
  void TearDown() override {
    tej::kVro::DecrementInstanceCount();
    tej::kVro::SetAllocator(nullptr, nullptr);
  }
  CountingAllocator allocator_;
};

// Growth goes by doubling from 128: 300 bytes do not fit 128 or 256, so the capacity becomes 512.
// The two appended bytes make 302 and fit without another step.
TEST_F(AttrTest, ValueBufferDoubles) {
  kVroAttr a;
  ASSERT_EQ(a.Initialize(), 0);
  EXPECT_EQ(a.valueCapacity(), 128);
  std::string v(300, 'v');
  ASSERT_EQ(a.setValue(v.data(), v.size()), 0);
  EXPECT_EQ(a.valueCapacity(), 512);
  EXPECT_EQ(a.valueLength(), 300);
  // The value is kept zero-terminated although setValue got a length and no terminator.
  EXPECT_EQ(a.value()[300], 0);
  ASSERT_EQ(a.appendValue("xy", 2), 0);
  EXPECT_EQ(a.valueLength(), 302);
  kVroAttr copy;
  ASSERT_EQ(copy.Initialize(a), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.value()), size_t(copy.valueLength())), v + "xy");
  copy.Destroy();
  a.Destroy();
}

// Refused names leave the list as it was: an empty name adds nothing, and a repeated one keeps the
// first value, so "ab" still reads '1' afterwards.
TEST_F(AttrTest, AddAttributeRules) {
  kVroAttrList list;
  ASSERT_EQ(list.Initialize(), 0);
  EXPECT_EQ(list.AddAttribute("", "x"), kvro_code::kInvalidArgument);
  EXPECT_EQ(list.Length(), 0);
  EXPECT_EQ(list.AddAttribute("ab", "1"), 0);
  EXPECT_EQ(list.AddAttribute("ab", "2"), kvro_code::kDuplicateAttribute);
  EXPECT_EQ(list.Length(), 1);
  EXPECT_EQ(list.AddAttribute("abc", "3"), 0);
  // Lookup compares the whole name with its length: "ab" is found beside "abc", and the prefix "a"
  // finds nothing.
  EXPECT_EQ(list.GetAttribute("ab", 2)->value()[0], '1');
  EXPECT_EQ(list.GetAttribute("a", 1), nullptr);
  EXPECT_EQ(list.GetAttribute(1)->name()[2], 'c');
  EXPECT_EQ(list.GetAttribute(2), nullptr);
  kVroAttrList copy;
  ASSERT_EQ(copy.Initialize(list), 0);
  EXPECT_EQ(copy.Length(), 2);
  copy.Destroy();
  list.Destroy();
}

// The other way to add: take an object, name it, append it. Here a repeated name gives -1 but the
// object is appended all the same, so the length is 2 and Destroy of the list covers both.
// AddAttribute, in contrast, leaves the duplicate out.
TEST_F(AttrTest, TokenizerPathKeepsTheDuplicate) {
  kVroAttrList list;
  ASSERT_EQ(list.Initialize(), 0);
  kVroAttr* a = list.getAttrObject();
  a->setName("n", 1);
  EXPECT_EQ(list.addAttribute(a), 0);
  kVroAttr* b = list.getAttrObject();
  b->setName("n", 1);
  EXPECT_EQ(list.addAttribute(b), -1);
  EXPECT_EQ(list.Length(), 2);
  list.Destroy();
}

// Clear keeps 16 of the 20 attribute objects for reuse: the next 16 requests allocate nothing, and
// the 17th has to.
TEST_F(AttrTest, ClearPoolsSixteen) {
  kVroAttrList list;
  ASSERT_EQ(list.Initialize(), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(list.AddAttribute(("n" + std::to_string(i)).c_str(), "v"), 0);
  list.Clear();
  EXPECT_EQ(list.Length(), 0);
  int before = allocator_.allocations;
  std::vector<kVroAttr*> taken;
  for (int i = 0; i < 16; ++i) taken.push_back(list.getAttrObject());
  EXPECT_EQ(allocator_.allocations, before);
  taken.push_back(list.getAttrObject());
  EXPECT_GT(allocator_.allocations, before);
  // Objects taken and not appended belong to the caller: give them back.
  for (kVroAttr* a : taken) list.releaseAttrObject(a);
  list.Destroy();
}

// A start tag with very many attributes: every attribute is found again by position and
// by name, and a repeated name is caught at any length of the list, on both add paths.
TEST_F(AttrTest, LongListsByPositionAndName) {
  constexpr int kCount = 200000;
  kVroAttrList list;
  ASSERT_EQ(list.Initialize(), 0);
  kVroAttrList filled;
  ASSERT_EQ(filled.Initialize(), 0);
  for (int i = 0; i < kCount; ++i) {
    std::string n = "a" + std::to_string(i);
    ASSERT_EQ(list.AddAttribute(n.c_str(), std::to_string(i).c_str()), 0) << i;
    kVroAttr* a = filled.getAttrObject();
    ASSERT_NE(a, nullptr);
    a->setName(n.data(), n.size());
    ASSERT_EQ(filled.addAttribute(a), 0) << i;
    // Tries the first name and the newest one when the list holds 2, 24, 25, 1001 and 200000
    // attributes. Both refusals must leave the list alone, or the positions checked below would
    // shift.
    if (i == 1 || i == 23 || i == 24 || i == 1000 || i == kCount - 1) {
      EXPECT_EQ(list.AddAttribute("a0", "again"), kvro_code::kDuplicateAttribute) << i;
      std::string last = "a" + std::to_string(i);
      EXPECT_EQ(list.AddAttribute(last.c_str(), "again"), kvro_code::kDuplicateAttribute) << i;
    }
  }
  EXPECT_EQ(list.Length(), kCount);
  // Mismatches are counted and asserted once, so a broken lookup does not print up to 200000
  // failures.
  int wrong = 0;
  for (int i = 0; i < kCount; ++i) {
    std::string n = "a" + std::to_string(i);
    const kVroAttr* byIndex = list.GetAttribute(i);
    const kVroAttr* byName = list.GetAttribute(n.data(), n.size());
    if (byIndex == nullptr || byIndex != byName || byIndex->position() != i ||
        std::string(reinterpret_cast<const char*>(byIndex->value())) != std::to_string(i) ||
        filled.GetAttribute(i) != filled.GetAttribute(n.data(), n.size())) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(list.GetAttribute(kCount), nullptr);
  EXPECT_EQ(list.GetAttribute("a", 1), nullptr);
  // One character longer than the existing name a12345, so a comparison that stops early would
  // wrongly find it.
  EXPECT_EQ(list.GetAttribute("a12345x", 7), nullptr);
  // The duplicate lands at index 200000, one past the last original, while lookup by name still
  // returns the first a77777.
  kVroAttr* again = filled.getAttrObject();
  again->setName("a77777", 6);
  EXPECT_EQ(filled.addAttribute(again), -1);
  EXPECT_EQ(filled.GetAttribute(kCount), again);
  EXPECT_EQ(filled.GetAttribute("a77777", 6), filled.GetAttribute(77777));

  // Cleared and filled again, the list answers for its new attributes only.
  list.Clear();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(list.AddAttribute(("b" + std::to_string(i)).c_str(), "v"), 0);
  // An index left over from before Clear would still find a5 here.
  EXPECT_EQ(list.GetAttribute("a5", 2), nullptr);
  EXPECT_EQ(list.GetAttribute(99), list.GetAttribute("b99", 3));
  EXPECT_EQ(list.GetAttribute(100), nullptr);
  filled.Destroy();
  list.Destroy();
}

// Without memory for the name index and the position table, long lists are walked and
// still answer right.
TEST_F(AttrTest, LongListsWithoutTables) {
  // Refuses blocks over 256 bytes, so the small objects can be allocated and the tables of a long
  // list cannot.
  class SmallBlocksOnly : public tej::kVro::MemAllocator {
   public:
    void* Malloc(size_t size, void*) override { return size > 256 ? nullptr : std::malloc(size); }
    void Free(void* p, void*) override { std::free(p); }
  } small;
  // Installed before the list is set up and replaced after it is destroyed, so the list's blocks
  // go back through the allocator that gave them.
  tej::kVro::SetAllocator(&small, nullptr);
  kVroAttrList list;
  ASSERT_EQ(list.Initialize(), 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(list.AddAttribute(("n" + std::to_string(i)).c_str(), "v"), 0);
  EXPECT_EQ(list.AddAttribute("n150", "v"), kvro_code::kDuplicateAttribute);
  kVroAttr* a = list.getAttrObject();
  a->setName("n299", 4);
  EXPECT_EQ(list.addAttribute(a), -1);
  // 300 names plus the duplicate n299, which was appended at index 300 despite the -1.
  EXPECT_EQ(list.Length(), 301);
  for (int i = 0; i < 300; ++i) {
    std::string n = "n" + std::to_string(i);
    ASSERT_EQ(list.GetAttribute(i), list.GetAttribute(n.data(), n.size())) << i;
    ASSERT_EQ(list.GetAttribute(i)->position(), i);
  }
  EXPECT_EQ(list.GetAttribute(300), a);
  list.Destroy();
  tej::kVro::SetAllocator(&allocator_, nullptr);
}

}  // namespace
