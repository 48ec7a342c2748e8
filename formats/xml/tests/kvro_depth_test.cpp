// The cost of deep nesting and of long start tags: what the engine allocates grows in
// proportion to the input (counted through the allocator hook, not timed), and the
// stack of open element names gives every name back right at any depth.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "xml/kvro_mem.h"
#include "xml/kvro_parser.h"
#include "xml/kvro_sax.h"
#include "xml/kvro_xml_to_d.h"

namespace {

class CountingAllocator : public tej::kVro::MemAllocator {
 public:
  void* Malloc(size_t size, void*) override {
    ++allocations;
    bytes += size;
    return std::malloc(size);
  }
  void Free(void* p, void*) override { std::free(p); }
  size_t allocations = 0;
  size_t bytes = 0;
};

class QuietHandler : public tej::kVro::SAX::DocumentHandler {
 public:
  int startDocument(void*) override { return 0; }
  int startElement(void*, const char*, int, tej::kVro::AttributeList& attrs) override {
    ++elements;
    attributes += size_t(attrs.GetLength());
    return 0;
  }
  int characters(void*, const char*, int) override { return 0; }
  int endElement(void*, const char*, int) override { return 0; }
  int endDocument(void*) override { return 0; }
  int skippedText(void*, int, const char*, int) override { return 0; }
  int entityData(void*, int, const char*, int) override { return 0; }
  int fatalError(void*, int) override { return 0; }
  size_t elements = 0;
  size_t attributes = 0;
};

std::string chain(size_t depth, const std::string& name) {
  std::string s;
  for (size_t d = 0; d < depth; ++d) s += "<" + name + ">";
  s += "x";
  for (size_t d = 0; d < depth; ++d) s += "</" + name + ">";
  return s;
}

std::string oneTag(size_t attributes) {
  std::string s = "<r";
  for (size_t n = 0; n < attributes; ++n) s += " a" + std::to_string(n) + "=\"" + std::to_string(n) + "\"";
  return s + "/>";
}

// Parses through the SAX facade in chunks of `chunk` bytes (0: one chunk); the parse
// must succeed and report `elements` start tags.
void saxParse(const std::string& doc, size_t chunk, size_t elements) {
  QuietHandler handler;
  tej::kVro::SAX::Parser parser;
  ASSERT_EQ(parser.Initialize(nullptr), 0);
  parser.SetHandler(&handler);
  if (chunk == 0) chunk = doc.size();
  int32_t r = 0;
  for (size_t at = 0; at < doc.size(); at += chunk) {
    size_t n = doc.size() - at < chunk ? doc.size() - at : chunk;
    r = parser.Parse(doc.data() + at, uint32_t(n), at + n == doc.size());
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(handler.elements, elements);
  parser.Terminate();
}

void buildDocument(const std::string& doc) {
  tej::kVro::IncrementInstanceCount();
  kVroDoc* built = nullptr;
  EXPECT_EQ(kVUtils::GetDocumentFromBuffer(doc.data(), doc.size(), &built), 0);
  if (built != nullptr) kVroDoc::Delete(built);
  tej::kVro::DecrementInstanceCount();
}

struct Cost {
  size_t allocations;
  size_t bytes;
};

Cost measure(const std::function<void()>& run) {
  CountingAllocator counting;
  tej::kVro::SetAllocator(&counting, nullptr);
  run();
  tej::kVro::SetAllocator(nullptr, nullptr);
  return {counting.allocations, counting.bytes};
}

// Eight times the input must not cost more than about eight times the memory: a stack
// that allocates per level shows in the count of allocations (for the nesting shapes,
// which may only add a few allocations per doubling), one that grows without doubling
// or copies per level shows in the bytes.
TEST(DepthCost, AllocationsGrowWithTheInputOnly) {
  constexpr size_t kSmall = 1000;
  constexpr size_t kLarge = 8 * kSmall;
  struct Case {
    const char* what;
    std::function<void(size_t)> run;
    bool nesting;  // allocations may grow only by a few per doubling
  };
  const std::string longName(100, 'n');
  const Case cases[] = {
      {"SAX chain", [](size_t n) { saxParse(chain(n, "a"), 0, n); }, true},
      {"SAX chain of long names in small chunks", [&](size_t n) { saxParse(chain(n, longName), 7, n); }, true},
      {"document chain", [](size_t n) { buildDocument(chain(n, "a")); }, true},
      {"SAX tag with many attributes", [](size_t n) { saxParse(oneTag(n), 0, 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cost small = measure([&] { c.run(kSmall); });
    Cost large = measure([&] { c.run(kLarge); });
    if (c.nesting) {
      EXPECT_LE(large.allocations, small.allocations + 24);
    } else {
      EXPECT_LE(large.allocations, 9 * small.allocations);
    }
    EXPECT_LE(large.bytes, 16 * small.bytes);
  }
}

// Names of every length from empty to several hundred bytes, appended in pieces, pushed
// and popped in bursts deep enough to span many segments: the top is always the name
// pushed last and not yet popped.
TEST(ContextStack, NamesComeBackAtAnyDepth) {
  tej::kVro::IncrementInstanceCount();
  kVroContextStack stack;
  ASSERT_EQ(stack.Initialize(), 0);
  std::vector<std::string> expected;
  auto nameFor = [](size_t i) {
    size_t length = (i * 37) % 11 == 0 ? (i * 131) % 700 : i % 9;
    std::string s(length, char('a' + i % 26));
    for (size_t k = 0; k < length; k += 5) s[k] = char('0' + (i + k) % 10);
    return s;
  };
  int wrong = 0;
  auto checkTop = [&] {
    int32_t length = -1;
    const uint8_t* top = stack.top(&length);
    if (expected.empty()) {
      if (top != nullptr || length != 0 || !stack.empty()) ++wrong;
      return;
    }
    const std::string& want = expected.back();
    if (top == nullptr || length != int32_t(want.size()) ||
        std::string(reinterpret_cast<const char*>(top), size_t(length)) != want || top[length] != 0 ||
        stack.depth() != int32_t(expected.size())) {
      ++wrong;
    }
  };
  size_t serial = 0;
  // Rounds: go deeper by `push` names, then come back by `pop`.
  const std::pair<size_t, size_t> rounds[] = {{3000, 1000}, {500, 2400}, {4000, 100}, {50, 5000}, {2000, 1450}};
  for (auto [push, pop] : rounds) {
    for (size_t i = 0; i < push; ++i, ++serial) {
      std::string name = nameFor(serial);
      stack.startName();
      // In pieces of 1, 2, 3... bytes, as a name arrives across chunks.
      for (size_t at = 0, piece = 1; at < name.size(); at += piece, ++piece) {
        size_t n = name.size() - at < piece ? name.size() - at : piece;
        ASSERT_EQ(stack.appendName(reinterpret_cast<const uint8_t*>(name.data()) + at, n), 0);
      }
      if (name.empty()) {
        ASSERT_EQ(stack.appendName(nullptr, 0), 0);
      }
      ASSERT_EQ(stack.nameLength(), int32_t(name.size()));
      if (std::string(reinterpret_cast<const char*>(stack.name()), name.size()) != name) ++wrong;
      ASSERT_EQ(stack.push(), 0);
      expected.push_back(name);
      checkTop();
    }
    for (size_t i = 0; i < pop && !expected.empty(); ++i) {
      stack.pop();
      expected.pop_back();
      checkTop();
    }
  }
  EXPECT_EQ(wrong, 0);
  // A pushed copy and a pop on an empty stack.
  while (!stack.empty()) stack.pop();
  stack.pop();
  ASSERT_EQ(stack.push(reinterpret_cast<const uint8_t*>("root"), 4), 0);
  int32_t length = 0;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stack.top(&length))), "root");
  EXPECT_EQ(length, 4);
  stack.Destroy();
  tej::kVro::DecrementInstanceCount();
}

}  // namespace
