// Engine attributes and attribute lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/kvro_attr.h"
#include "xml/kvro_mem.h"

namespace {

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

TEST_F(AttrTest, ValueBufferDoubles) {
  kVroAttr a;
  ASSERT_EQ(a.Initialize(), 0);
  EXPECT_EQ(a.valueCapacity(), 128);
  std::string v(300, 'v');
  ASSERT_EQ(a.setValue(v.data(), v.size()), 0);
  EXPECT_EQ(a.valueCapacity(), 512);
  EXPECT_EQ(a.valueLength(), 300);
  EXPECT_EQ(a.value()[300], 0);
  ASSERT_EQ(a.appendValue("xy", 2), 0);
  EXPECT_EQ(a.valueLength(), 302);
  kVroAttr copy;
  ASSERT_EQ(copy.Initialize(a), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.value()), size_t(copy.valueLength())), v + "xy");
  copy.Destroy();
  a.Destroy();
}

TEST_F(AttrTest, AddAttributeRules) {
  kVroAttrList list;
  ASSERT_EQ(list.Initialize(), 0);
  EXPECT_EQ(list.AddAttribute("", "x"), kvro_code::kInvalidArgument);
  EXPECT_EQ(list.Length(), 0);
  EXPECT_EQ(list.AddAttribute("ab", "1"), 0);
  EXPECT_EQ(list.AddAttribute("ab", "2"), kvro_code::kDuplicateAttribute);
  EXPECT_EQ(list.Length(), 1);
  EXPECT_EQ(list.AddAttribute("abc", "3"), 0);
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

}  // namespace
