// The memory of parsed documents: every block of a tree is one allocation of the caller's
// allocator, given back as soon as its value goes, wherever the value went meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "json_fixture.h"

using namespace tej::Json;
using jsontest::CountingAllocator;
using jsontest::JsonTest;
using jsontest::lib;
using jsontest::toStd;

namespace {

// A document of many small values, each of a few bytes (kept inside their strings).
std::string manyMembers(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    if (i != 0) text += ",";
    text += "\"member" + std::to_string(i) + "\":[" + std::to_string(i) + ",\"s" + std::to_string(i) + "\",{\"k\":true}]";
  }
  return text + "}";
}
// A list of objects that each name a member twice, first, last and in the middle.
std::string repeatedNames(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    if (i != 0) text += ",";
    text += "{\"x\":" + std::to_string(i) + ",\"y\":2,\"x\":3,\"y\":4,\"x\":5}";
  }
  return text + "]";
}
// The blocks of one member of manyMembers: its map node, the array and its three list
// nodes, the string, the object and its map node.
constexpr uint64_t kBlocksPerMember = 8;
// The blocks of a parsed root besides its payload: its root block and that block's null value.
constexpr uint64_t kRootBlocks = 2;

const std::string kLong = "a string longer than a short buffer";

Object& object(Value& v) { return *v.referObject(); }
Array& array(Value& v) { return *v.referArray(); }

}  // namespace

// A parse asks the allocator for each block of the tree on its own, none bigger than the
// block, and every allocation is matched by a deallocation once the tree is freed.
TEST_F(JsonTest, ParseTakesOneAllocationPerBlock) {
  struct Case {
    std::string text;
    uint64_t blocks;
  } cases[] = {
      {"1", kRootBlocks},
      {"\"" + kLong + "\"", 2 + kRootBlocks},  // the string and its text
      // The array, two list nodes, the object, its map node, the string and its text.
      {"[1,{\"k\":\"" + kLong + "\"}]", 7 + kRootBlocks},
      {"{}", 1 + kRootBlocks},
      {manyMembers(1), 1 + kBlocksPerMember + kRootBlocks},
      {manyMembers(2000), 1 + 2000 * kBlocksPerMember + kRootBlocks},
      // A repeated name reads into its member, with and without the places of long texts:
      // per element its list node, the object and two map nodes.
      {"{\"a\":1,\"b\":[2],\"a\":3,\"b\":[4]}", 1 + 2 + 1 + 2 + kRootBlocks},
      {repeatedNames(400), 1 + 400 * 4 + kRootBlocks},
  };
  for (const Case& c : cases) {
    const uint64_t allocations = m_alloc.allocations();
    const uint64_t deallocations = m_alloc.deallocations();
    {
      Value v;
      m_alloc.record(true);
      ASSERT_EQ(parse(v, c.text), 0) << c.text.substr(0, 40);
      const std::vector<uint32_t> sizes = m_alloc.sizes();
      m_alloc.record(false);
      EXPECT_EQ(m_alloc.allocations() - allocations, c.blocks) << c.text.substr(0, 40);
      EXPECT_EQ(m_alloc.deallocations(), deallocations) << c.text.substr(0, 40);
      EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 256u) << c.text.substr(0, 40);
    }
    EXPECT_EQ(m_alloc.deallocations() - deallocations, c.blocks) << c.text.substr(0, 40);
  }
}

// Every allocation of a parse runs out in turn, in a text whose parse also frees blocks (a
// repeated name that changes type, long names, a long number out of range): each gives
// the out-of-memory code, a null target and no memory left behind.
TEST_F(JsonTest, OutOfMemoryAtEachAllocation) {
  const std::string text = "{\"" + kLong + "\":[1,[2,\"" + kLong + "\"]],\"" + kLong + "\":{\"" + kLong +
                           "\":\"x\"},\"big\":1" + std::string(70, '0') + "e999,\"rest\":" + manyMembers(20) + "}";
  Value probe;
  uint64_t before = m_alloc.allocations();
  ASSERT_EQ(parse(probe, text), 0);
  const long needed = static_cast<long>(m_alloc.allocations() - before);
  ASSERT_GT(needed, 20 * static_cast<long>(kBlocksPerMember));
  const std::string expected = write(probe);
  probe.clear();
  const uint64_t baseline = m_alloc.live();
  for (long n = 0; n < needed; ++n) {
    {
      Value v;
      m_alloc.failAfter(n);
      int r = parse(v, text);
      m_alloc.failAfter(-1);
      ASSERT_EQ(r, kErrorNoMemory) << n;
      EXPECT_EQ(v.getType(), kValueTypeNull) << n;
    }
    EXPECT_EQ(m_alloc.live(), baseline) << n;
  }
  Value v;
  m_alloc.failAfter(needed);
  EXPECT_EQ(parse(v, text), 0);
  m_alloc.failAfter(-1);
  EXPECT_EQ(write(v), expected);
}

// A heap that holds exactly what a parse needs at its peak serves it; one byte less gives
// the out-of-memory code and takes nothing.
TEST_F(JsonTest, HeapOneByteShortOfTheParse) {
  const std::string text = "[\"" + kLong + "\"," + manyMembers(400) + "]";
  uint64_t need;
  {
    Value probe;
    m_alloc.resetPeak();
    uint64_t start = m_alloc.used();
    ASSERT_EQ(parse(probe, text), 0);
    need = m_alloc.peak() - start;
  }
  const uint64_t baseline = m_alloc.live();
  {
    Value v;
    m_alloc.limitBytes(m_alloc.used() + need - 1);
    EXPECT_EQ(parse(v, text), kErrorNoMemory);
    m_alloc.limitBytes(0);
    EXPECT_EQ(v.getType(), kValueTypeNull);
  }
  EXPECT_EQ(m_alloc.live(), baseline);
  Value v;
  m_alloc.limitBytes(m_alloc.used() + need);
  EXPECT_EQ(parse(v, text), 0);
  m_alloc.limitBytes(0);
  EXPECT_EQ(v.getValue(1u).count(), 400u);
}

// Erasing a value from a parsed tree, or changing its type, gives its blocks back at once:
// the tree then holds what a parse of the smaller text holds.
TEST_F(JsonTest, ErasedValuesGoBackAtOnce) {
  const std::string sub = "[1,\"" + kLong + "\",{\"" + kLong + "\":[true]}]";
  Value small;
  uint64_t start = m_alloc.used();
  uint64_t live = m_alloc.live();
  ASSERT_EQ(parse(small, "{\"b\":[2]}"), 0);
  const uint64_t smallBytes = m_alloc.used() - start;
  const uint64_t smallBlocks = m_alloc.live() - live;

  Value v;
  start = m_alloc.used();
  live = m_alloc.live();
  ASSERT_EQ(parse(v, "{\"a\":" + sub + ",\"b\":[2," + sub + "]}"), 0);
  ASSERT_GT(m_alloc.live() - live, 2 * smallBlocks);
  object(v).erase(lib("a"));
  Array& b = array(*v.referValue(lib("b")));
  b.back().set(kValueTypeNull);
  EXPECT_EQ(m_alloc.live() - live, smallBlocks + 1);  // the list node of the null
  b.pop_back();
  EXPECT_EQ(m_alloc.used() - start, smallBytes);
  EXPECT_EQ(m_alloc.live() - live, smallBlocks);
  EXPECT_EQ(write(v), "{\"b\":[2]}");
}

// Values copied, swapped, spliced and moved as nodes between documents stay whole after
// the document they came from is released, and nothing is left once both are gone.
TEST_F(JsonTest, ValuesMovedBetweenDocuments) {
  const uint64_t baseline = m_alloc.live();
  Value b;
  ASSERT_EQ(parse(b, "{\"list\":[0],\"obj\":{\"x\":1},\"swap\":[\"b\"]}"), 0);
  {
    Value a;
    ASSERT_EQ(parse(a, "{\"arr\":[1,\"a string longer than a short buffer\",[2,3]],\"k\":{\"n\":\"v\"},"
                       "\"swap\":{\"from\":\"a\"},\"copy\":[4,5]}"),
              0);
    // A deep copy into the other document.
    object(b)[lib("copy")] = *a.referValue(lib("copy"));
    // Containers exchanged between the two documents.
    b.referValue(lib("swap"))->swap(*a.referValue(lib("swap")));
    // List nodes of one document spliced into a list of the other.
    Array& from = array(*a.referValue(lib("arr")));
    array(*b.referValue(lib("list"))).splice(array(*b.referValue(lib("list"))).end(), from);
    // A member node handed over whole.
    auto node = object(a).extract(lib("k"));
    object(*b.referValue(lib("obj"))).insert(std::move(node));
    EXPECT_EQ(write(a), "{\"arr\":[],\"copy\":[4,5],\"swap\":[\"b\"]}");
  }
  // The first document is gone; what came from it still reads.
  EXPECT_EQ(write(b),
            "{\"copy\":[4,5],\"list\":[0,1,\"a string longer than a short buffer\",[2,3]],"
            "\"obj\":{\"k\":{\"n\":\"v\"},\"x\":1},\"swap\":{\"from\":\"a\"}}");
  // The nodes taken over are b's now, and go with it.
  EXPECT_GT(m_alloc.live(), baseline + 2);
  object(b).erase(lib("list"));
  object(b).erase(lib("obj"));
  object(b).erase(lib("swap"));
  EXPECT_EQ(write(b), "{\"copy\":[4,5]}");
  b.clear();
  EXPECT_EQ(m_alloc.live(), baseline + 2);  // the root block of b and its null value
}

// A copy made from a document owns its memory: releasing the source takes nothing from it.
TEST_F(JsonTest, CopyOutlivesItsSource) {
  Value copy;
  {
    Value source;
    ASSERT_EQ(parse(source, manyMembers(50)), 0);
    copy = source;
  }
  EXPECT_EQ(copy.count(), 50u);
  EXPECT_EQ(toStd(copy["member49"][1].getString()), "s49");
  Value again;
  ASSERT_EQ(parse(again, manyMembers(50)), 0);
  EXPECT_EQ(write(copy), write(again));
}

// Inserting and erasing on a parsed document over and over uses the same memory each
// round; so do parses into one target that drop what the last one read.
TEST_F(JsonTest, SetAndEraseLoopsStayBounded) {
  Value v;
  ASSERT_EQ(parse(v, manyMembers(100)), 0);
  uint64_t after = 0;
  for (int round = 0; round < 300; ++round) {
    Object& members = object(v);
    members[lib("added member with a long name")] = Value(lib("a string longer than a short buffer"));
    members.erase(lib("member" + std::to_string(round % 100)));
    members[lib("member" + std::to_string(round % 100))].set(kValueTypeArray);
    array(*v.referValue(lib("member" + std::to_string(round % 100)))).emplace_back(static_cast<long long>(round));
    members.erase(lib("added member with a long name"));
    if (round == 99) after = m_alloc.used();
  }
  EXPECT_EQ(m_alloc.used(), after);

  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(parse(v, manyMembers(20)), 0);
    v.clear();
    if (round == 0) after = m_alloc.used();
  }
  EXPECT_EQ(m_alloc.used(), after);
}

// Values a parse drops (a repeated name that changes type) go back at once, during the parse.
TEST_F(JsonTest, ParseFreesWhatItDrops) {
  std::string many = "{";
  for (int i = 0; i < 2000; ++i) many += "\"a\":[1,2,3,{\"b\":[4,5]}],\"a\":\"x\",";
  many += "\"a\":\"x\"}";
  Value w;
  m_alloc.resetPeak();
  uint64_t start = m_alloc.used();
  ASSERT_EQ(parse(w, many), 0);
  EXPECT_EQ(toStd(w["a"].getString()), "xx");  // the last two strings run on
  // The 2000 arrays the text holds need about a megabyte; one of them is alive at a time.
  EXPECT_LT(m_alloc.peak() - start, 2u * 1024);
}

// A data provider that parses a document of its own while the outer parse runs; the inner
// parse running out of memory (at its first allocation, inside, or not at all) leaves the
// outer one whole.
TEST_F(JsonTest, ParseInsideAProvider) {
  struct Feed {
    std::string text;
    size_t at = 0;
    Value inner;
    int innerResult = 1;
    CountingAllocator* alloc;
    long innerFailAfter;
  };
  for (long failAfter : {-1L, 0L, 5L, 100L}) {
    Feed feed;
    feed.text = "[1,[2,\"two\",\"" + kLong + "\"],3]";
    feed.alloc = &m_alloc;
    feed.innerFailAfter = failAfter;
    auto provide = [](int& ch, void* user) -> int {
      auto* f = static_cast<Feed*>(user);
      if (f->at == 3) {
        const std::string inner = manyMembers(30);
        f->alloc->failAfter(f->innerFailAfter);
        f->innerResult = Parser::parse(f->inner, inner.data(), static_cast<uint32_t>(inner.size()));
        f->alloc->failAfter(-1);
      }
      if (f->at < f->text.size()) ch = static_cast<unsigned char>(f->text[f->at++]);
      return 0;
    };
    Value outer;
    ASSERT_EQ(Parser::parse(outer, provide, &feed), 0) << failAfter;
    EXPECT_EQ(write(outer), "[1,[2,\"two\",\"" + kLong + "\"],3]") << failAfter;
    if (failAfter < 0) {
      EXPECT_EQ(feed.innerResult, 0);
      EXPECT_EQ(feed.inner.count(), 30u);
    } else {
      EXPECT_EQ(feed.innerResult, kErrorNoMemory) << failAfter;
      EXPECT_EQ(feed.inner.getType(), kValueTypeNull) << failAfter;
    }
  }
}

namespace {

// A counting allocator that several threads may call.
class SharedAllocator : public MemAllocator {
 public:
  void* allocate(uint32_t size, void* user) override {
    std::lock_guard<std::mutex> g(m_lock);
    return m_inner.allocate(size, user);
  }
  void deallocate(void* ptr, void* user) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_inner.deallocate(ptr, user);
  }
  uint64_t live() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_inner.live();
  }

 private:
  std::mutex m_lock;
  CountingAllocator m_inner;
};

}  // namespace

// Two documents that share blocks (after a swap) are released at once on two threads;
// documents parsed on one thread are released on another.
TEST(JsonDocuments, DocumentsReleasedOnOtherThreads) {
  SharedAllocator alloc;
  InitParameter param;
  param.allocator = &alloc;
  Initializer init;
  ASSERT_EQ(init.initialize(&param), 0);
  const uint64_t baseline = alloc.live();
  const std::string text = manyMembers(300);
  for (int round = 0; round < 20; ++round) {
    Value a;
    Value b;
    std::thread parser([&] {
      EXPECT_EQ(Parser::parse(a, text.data(), static_cast<uint32_t>(text.size())), 0);
      EXPECT_EQ(Parser::parse(b, text.data(), static_cast<uint32_t>(text.size())), 0);
    });
    parser.join();
    ASSERT_EQ(a.count(), 300u);
    ASSERT_EQ(b.count(), 300u);
    for (int i = 0; i < 300; i += 2) {
      String name = lib("member" + std::to_string(i));
      a.referValue(name)->swap(*b.referValue(name));
    }
    std::thread first([&] { a.clear(); });
    std::thread second([&] { b.clear(); });
    first.join();
    second.join();
  }
  EXPECT_EQ(alloc.live(), baseline);
}
