// The engine's SAX facade.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/kvro_mem.h"
#include "xml/kvro_sax.h"

namespace {

using tej::kVro::AttributeList;
using tej::kVro::SAX::DocumentHandler;
using tej::kVro::SAX::Parser;

// Turns each callback into one line of text, so that a test can compare a whole parse with a
// single string. Names and texts are copied by length during the callback, so nothing in events
// points back into the parser's input.
class Recorder : public DocumentHandler {
 public:
  int startDocument(void* ud) override { return note(ud, "start"); }
  int startElement(void* ud, const char* name, int n, AttributeList& attrs) override {
    std::string e = "<" + std::string(name, size_t(n));
    for (int i = 0; i < attrs.GetLength(); ++i) {
      const tej::kVro::Attr* a = attrs.GetAttribute(i);
      e += " " + std::string(a->GetName(), size_t(a->GetNameLength())) + "=" +
           std::string(a->GetValue(), size_t(a->GetValueLength()));
    }
    // The value is read as a NUL-terminated string here, while the loop above goes by length, so
    // the expected " #1" also depends on the terminator.
    if (const tej::kVro::Attr* id = attrs.GetAttribute("id", 2)) e += " #" + std::string(id->GetValue());
    // "i" is a prefix of "id". A lookup that compared only the given length would find it and add
    // a word that no expected string contains. The next check does the same for the first index
    // past the end.
    if (attrs.GetAttribute("i", 1) != nullptr) e += " prefix-matched";
    if (attrs.GetAttribute(attrs.GetLength()) != nullptr) e += " index-past-end";
    // note() returns 0, so the answer is non-zero only when failOnStart is set and the name has
    // four bytes, as in "<stop/>". The event is recorded first because the left side of || is
    // evaluated first.
    return note(ud, e + ">") || (failOnStart && n == 4);
  }
  int characters(void* ud, const char* t, int n) override { return note(ud, "T:" + std::string(t, size_t(n))); }
  // Taken when the handler is installed with SetHandler2. With SetHandler the overload without a
  // position is called, so the letter P or T in an expected string also shows which route was
  // used.
  int characters(void* ud, const char* t, int n, int pos) override {
    return note(ud, "P" + std::to_string(pos) + ":" + std::string(t, size_t(n)));
  }
  int endElement(void* ud, const char* name, int n) override { return note(ud, "</" + std::string(name, size_t(n)) + ">"); }
  int endDocument(void* ud) override { return note(ud, "end"); }
  int skippedText(void* ud, int kind, const char* t, int n) override {
    return note(ud, "K" + std::to_string(kind) + ":" + std::string(t, size_t(n)));
  }
  int entityData(void* ud, int kind, const char* t, int n) override {
    return note(ud, "E" + std::to_string(kind) + ":" + std::string(t, size_t(n)));
  }
  // Returns failure and leaves a mark, so a call would show both in the parse result and in the
  // flag.
  int dataType(void*, int, void*, int) override {
    dataTypeCalled = true;
    return 1;
  }
  int fatalError(void* ud, int code) override {
    char b[16];
    snprintf(b, sizeof b, "F:%08x", unsigned(code));
    return note(ud, b);
  }
  // The zero result lets the parse go on, and callbacks return it directly. Only the user pointer
  // of the latest event is kept.
  int note(void* ud, const std::string& s) {
    events.push_back(s);
    userData = ud;
    return 0;
  }
  std::string joined() const {
    std::string s;
    for (const auto& e : events) s += e + "\n";
    return s;
  }
  std::vector<std::string> events;
  void* userData = nullptr;
  bool dataTypeCalled = false;
  bool failOnStart = false;
};

int parse(Parser& p, const std::string& s, bool final) { return p.Parse(s.data(), uint32_t(s.size()), final); }

TEST(SaxFacade, NotInitialised) {
  Parser p;
  EXPECT_EQ(parse(p, "<a/>", true), kvro_code::kSaxNotInitialized);
  EXPECT_EQ(p.Reset(), kvro_code::kSaxNotInitialized);
  // SaveContext answers with a slot number, so its failure is -1 rather than an error code.
  // Setting a handler is accepted even before Initialize.
  EXPECT_EQ(p.SaveContext(), -1);
  EXPECT_EQ(p.Resume(0), kvro_code::kSaxNotInitialized);
  EXPECT_EQ(p.Terminate(), kvro_code::kSaxNotInitialized);
  EXPECT_EQ(p.SetHandler2(nullptr), 0);
}

TEST(SaxFacade, UpdateListReaderPattern) {
  Recorder r;
  int ud = 0;
  Parser p;
  ASSERT_EQ(p.Initialize(nullptr), 0);
  p.SetResolveEntity(true);
  p.SkipIgnorableWhiteSpace(true);
  p.SetHandler(&r);
  p.SetUserData(&ud);
  EXPECT_EQ(parse(p, "<list>\n  <item id='1' name=\"a&amp;b\">", false), kvro_code::kSaxMoreInput);
  // The reference splits the text into three events, "x ", "<" and " y". The attribute value still
  // arrives as "a&amp;b", so SetResolveEntity acts on text here and not on attributes. The line
  // breaks between tags are dropped as ignorable.
  EXPECT_EQ(parse(p, "x &lt; y</item>\n</list>\n", true), 0);
  EXPECT_EQ(r.joined(),
            "start\n<list>\n<item id=1 name=a&amp;b #1>\nT:x \nT:<\nT: y\n</item>\n</list>\nend\n");
  EXPECT_EQ(r.userData, &ud);
  EXPECT_FALSE(r.dataTypeCalled);
  EXPECT_EQ(p.Terminate(), 0);
  EXPECT_EQ(tej::kVro::s_initializedInstanceCount, 0);
}

TEST(SaxFacade, ErrorsAreTranslatedAndReported) {
  Recorder r;
  Parser p;
  ASSERT_EQ(p.Initialize(), 0);
  p.SetHandler(&r);
  // The facade reports the engine's code with 0x1000 added: the engine's mismatch is 0x8085000D
  // and becomes 0x8085100D here. The handler receives the same translated value that Parse
  // returns.
  EXPECT_EQ(parse(p, "<a></b>", true), int(0x8085100D));
  EXPECT_EQ(r.events.back(), "F:8085100d");
  r.failOnStart = true;
  // No Reset is needed after the failed parse, because the next Parse call begins a new document.
  EXPECT_EQ(parse(p, "<stop/>", true), kvro_code::kSaxCallbackFailed);
  EXPECT_EQ(r.events.back(), "F:80851101");
}

TEST(SaxFacade, InitializeTwiceKeepsOneUser) {
  Parser p;
  ASSERT_EQ(p.Initialize(), 0);
  tej::kVro::InitParam param{1, 2};
  // A second Initialize on a live parser succeeds but is not counted again, so one Terminate is
  // enough to balance both calls.
  ASSERT_EQ(p.Initialize(&param), 0);
  EXPECT_EQ(tej::kVro::s_initializedInstanceCount, 1);
  Parser q;
  ASSERT_EQ(q.Initialize(), 0);
  EXPECT_EQ(tej::kVro::s_initializedInstanceCount, 2);
  q.Terminate();
  p.Terminate();
  EXPECT_EQ(tej::kVro::s_initializedInstanceCount, 0);
  // The memory manager goes away with the last user, which is why it is checked only after both
  // parsers have terminated.
  EXPECT_EQ(MemMgr, nullptr);
}

TEST(SaxFacade, PositionsThroughSetHandler2) {
  Recorder r;
  Parser p;
  ASSERT_EQ(p.Initialize(), 0);
  p.SetResolveEntity(true);
  p.SkipIgnorableWhiteSpace(false);
  EXPECT_EQ(p.SetHandler2(&r), 0);
  EXPECT_EQ(parse(p, "<a>ab", false), kvro_code::kSaxMoreInput);
  EXPECT_EQ(parse(p, "c&#65;</a>", true), 0);
  // Positions count from the start of the document, not of the chunk: "ab" begins at 3 and "c",
  // first in the second chunk, at 5. The character reference fills bytes 6 to 10 and is reported
  // at 11, the offset just after its semicolon.
  EXPECT_EQ(r.joined(), "start\n<a>\nP3:ab\nP5:c\nP11:A\n</a>\nend\n");
}

// A handler set for another document while one is suspended must not disturb the
// suspended document's handler.
TEST(SaxFacade, SaveAndResumeAcrossHandlers) {
  Recorder first, second;
  Parser p;
  ASSERT_EQ(p.Initialize(), 0);
  p.SetHandler(&first);
  EXPECT_EQ(parse(p, "<one>", false), kvro_code::kSaxMoreInput);
  // The save has to come before SetHandler(&second), since it stores the handler along with the
  // suspended document. Resume then brings back &first without another SetHandler call.
  int slot = p.SaveContext();
  ASSERT_GE(slot, 0);
  p.SetHandler(&second);
  EXPECT_EQ(parse(p, "<two/>", true), 0);
  EXPECT_EQ(p.Resume(uint32_t(slot) | 0x100), 0);  // only the low eight bits count
  EXPECT_EQ(parse(p, "</one>", true), 0);
  EXPECT_EQ(first.joined(), "start\n<one>\n</one>\nend\n");
  EXPECT_EQ(second.joined(), "start\n<two>\n</two>\nend\n");
  // A successful Resume frees the slot, so the same number is refused the second time, just like
  // one that was out of range from the start.
  EXPECT_EQ(p.Resume(uint32_t(slot)), kvro_code::kSaxBadSlot);
  EXPECT_EQ(p.Resume(99), kvro_code::kSaxBadSlot);
  EXPECT_EQ(p.Terminate(), 0);
}

TEST(SaxFacade, OwnAttributeListAndAttributes) {
  // No Parser is involved, so the instance count is raised by hand. The inner block makes the list
  // and the attribute run their destructors before the count drops again.
  ASSERT_EQ(tej::kVro::IncrementInstanceCount(), 0);
  {
    AttributeList list;
    ASSERT_EQ(list.Initialize(), 0);
    EXPECT_EQ(list.AddAttribute("id", "7"), 0);
    // The repeated name is refused and the first value stays: the length is still 1 and "id" still
    // reads "7".
    EXPECT_EQ(list.AddAttribute("id", "8"), int(0x8085102A));
    EXPECT_EQ(list.AddAttribute("", "8"), int(0x80851002));
    EXPECT_EQ(list.GetLength(), 1);
    EXPECT_EQ(std::string(list.GetAttribute("id", 2)->GetValue()), "7");
    EXPECT_EQ(list.GetAttribute("i", 1), nullptr);
    list.Clear();
    EXPECT_EQ(list.GetLength(), 0);

    tej::kVro::Attr a;
    ASSERT_EQ(a.Initialize(), 0);
    EXPECT_EQ(a.setName("name", 4), 0);
    std::string v(300, 'v');
    EXPECT_EQ(a.setValue(v.data(), 300), 0);
    EXPECT_EQ(a.appendValue("w", 1), 0);
    EXPECT_EQ(a.GetValueLength(), 301);
    EXPECT_EQ(std::string(a.GetName()), "name");
    EXPECT_EQ(a.appendName("s", 1), 0);
    EXPECT_EQ(a.GetNameLength(), 5);
  }
  tej::kVro::DecrementInstanceCount();
}

// One start tag with very many attributes reaches the handler whole: every attribute by
// position and by name; a repeated name at the very end is still caught.
TEST(SaxFacade, ManyAttributesReachTheHandler) {
  constexpr int kCount = 300000;
  class Reader : public Recorder {
   public:
    int startElement(void*, const char*, int, AttributeList& attrs) override {
      count = attrs.GetLength();
      for (int i = 0; i < count; ++i) {
        const tej::kVro::Attr* a = attrs.GetAttribute(i);
        std::string n = "a" + std::to_string(i);
        // A lookup that scanned the list from the front would need about 45 billion name
        // comparisons over this loop (300000 squared, halved), so the test is practical only while
        // lookup by name is much faster than that.
        const tej::kVro::Attr* byName = attrs.GetAttribute(n.data(), int(n.size()));
        if (a == nullptr || byName == nullptr || std::string(a->GetName(), size_t(a->GetNameLength())) != n ||
            std::string(byName->GetValue(), size_t(byName->GetValueLength())) != std::to_string(i)) {
          ++wrong;
        }
      }
      return 0;
    }
    int count = 0;
    int wrong = 0;
  };
  std::string text = "<r";
  for (int i = 0; i < kCount; ++i) text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  Parser p;
  ASSERT_EQ(p.Initialize(), 0);
  Reader reader;
  p.SetHandler(&reader);
  EXPECT_EQ(parse(p, text + "/>", true), 0);
  EXPECT_EQ(reader.count, kCount);
  EXPECT_EQ(reader.wrong, 0);
  // -1 cannot come from GetLength, so finding it unchanged afterwards proves that the repeated
  // name was caught before startElement was called.
  reader.count = -1;
  EXPECT_EQ(parse(p, text + " a123456='x'/>", true), int(0x8085102A));
  EXPECT_EQ(reader.count, -1);
  EXPECT_EQ(p.Terminate(), 0);
}

}  // namespace
