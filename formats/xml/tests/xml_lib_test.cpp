// The XML library's set-up, result codes, buffer, attribute objects and SAX parser, and
// allocator exhaustion at every allocation of a whole session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/kvro_result.h"
#include "xml/tej_xml.h"
#include "xml/tej_xml_dom.h"

namespace {

using namespace tej::Xml;

// The caller's allocator: counts live blocks and fails every allocation from the Nth on.
class CountingAllocator : public MemAllocator {
 public:
  // Indexes are zero-based and failed requests are counted too, so once calls reaches failFrom
  // each later request fails as well. With failFrom 2, requests 0 and 1 succeed and request 2
  // onward returns null; the default of -1 never fails.
  void* allocate(uint32_t size, void* userData) override {
    EXPECT_EQ(userData, &tag);
    if (failFrom >= 0 && calls >= failFrom) {
      ++calls;
      ++failures;
      return nullptr;
    }
    ++calls;
    ++live;
    // malloc(0) may return null, which a caller would take for exhaustion, so an empty request
    // still gets one byte.
    return std::malloc(size == 0 ? 1 : size);
  }
  // The count drops without a look at the pointer, so a release without a matching allocation
  // leaves live below zero and the tests' live == 0 checks catch it just as they catch a leak.
  void deallocate(void* pointer, void* userData) override {
    EXPECT_EQ(userData, &tag);
    --live;
    std::free(pointer);
  }
  // The result points at this object and its tag, so the allocator must outlive whatever is
  // started with it. Only the address of tag matters: the two hooks compare it to prove that
  // userData comes back unchanged.
  InitParameter parameter() {
    InitParameter p;
    p.allocator = this;
    p.userData = &tag;
    return p;
  }
  int tag = 0;
  int64_t live = 0;
  int64_t calls = 0;
  int64_t failures = 0;
  int64_t failFrom = -1;
};

TEST(XmlLib, StartAndStop) {
  CountingAllocator a;
  InitParameter p = a.parameter();
  Initializer first, second;
  EXPECT_EQ(first.terminate(), result::kNotInitialized);
  // A refused null parameter leaves the object unstarted, so the same object can start on the next
  // line.
  EXPECT_EQ(first.initialize(nullptr), result::kInvalidArgument);
  ASSERT_EQ(first.initialize(&p), result::kOk);
  EXPECT_EQ(Initializer::startedCount(), 1);
  EXPECT_EQ(first.initialize(&p), result::kAlreadyInitialized);
  // The started state is shared across objects: while first runs, a different Initializer is
  // refused too.
  EXPECT_EQ(second.initialize(&p), result::kAlreadyInitialized);
  EXPECT_NE(first.getParameter(), nullptr);
  EXPECT_EQ(first.getParameter()->userData, &a.tag);
  // The pointer is kept only to be compared after terminate(), when what it pointed at has been
  // released; it must not be dereferenced then.
  tej::kVro::MemAllocator* hook = tej::kVro::GetCurrentAllocator();
  EXPECT_NE(hook, nullptr);
  EXPECT_EQ(first.terminate(), result::kOk);
  EXPECT_EQ(Initializer::startedCount(), 0);
  // No hook is left pointing at the released adapter.
  EXPECT_NE(tej::kVro::GetCurrentAllocator(), hook);
  EXPECT_EQ(first.terminate(), result::kNotInitialized);
  EXPECT_EQ(a.live, 0);
  // Start again after a stop; the destructor stops too.
  {
    Initializer again;
    ASSERT_EQ(again.initialize(&p), result::kOk);
  }
  EXPECT_EQ(a.live, 0);
  EXPECT_EQ(Initializer::startedCount(), 0);
}

TEST(XmlLib, ResultTranslation) {
  // Several engine codes share one library code (0x80850011 and 0x80850500 both give 0x8085000B),
  // and the last rows, even the positive 7, fall back to 0x80850000. The two ranges overlap, so a
  // code must be translated only once: 0x80850002 gives 0x80850003, which translated again would
  // give 0x80850000.
  struct Case {
    uint32_t engine;
    uint32_t library;
  } cases[] = {
      {0, 0},
      {0x00850000, 0x00850003},
      {0x80850100, 0x00850001},
      {0x80850101, 0x00850002},
      {0x80850000, 0x80850001},
      {0x80850002, 0x80850003},
      {0x80850004, 0x80850004},
      {0x80850008, 0x80850007},
      {0x8085000D, 0x8085000A},
      {0x80850011, 0x8085000B},
      {0x80850500, 0x8085000B},
      {0x80850503, 0x8085000D},
      {0x80850019, 0x80850011},
      {0x80850029, 0x80850014},
      {0x80850027, 0x80850019},
      {0x8085002A, 0x8085001A},
      {0x80850210, 0x80850200},
      {0x80850205, 0x80850201},
      {0x80850209, 0x80850202},
      {0x8085020B, 0x80850205},
      {0x8085020F, 0x8085020A},
      {0x80850003, 0x80850000},
      {0x80850005, 0x80850000},
      {0x80850012, 0x80850000},
      {0x00000007, 0x80850000},
      {0xFFFFFFFF, 0x80850000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uint32_t(kVResultToResultType(int32_t(c.engine))), c.library) << std::hex << c.engine;
  }
}

TEST(XmlLib, StringsAndBuffer) {
  EXPECT_EQ(String(static_cast<const char*>(nullptr)).length, 0u);
  EXPECT_EQ(String("abc").length, 3u);
  EXPECT_EQ(SimpleData("ab").length, 2u);
  CountingAllocator a;
  InitParameter p = a.parameter();
  VarAllocBuffer unbound(nullptr);
  EXPECT_EQ(unbound.reserve(4), result::kNotInitialized);
  {
    // The inner scope destroys the buffer first and then the Initializer, so both have returned
    // their memory before live is checked.
    Initializer init;
    ASSERT_EQ(init.initialize(&p), result::kOk);
    VarAllocBuffer b(&init);
    // A started Initializer is not enough: until reserve() has given the buffer storage, copy()
    // reports it as not initialized.
    EXPECT_EQ(b.copy("x", 1, false), result::kNotInitialized);
    ASSERT_EQ(b.reserve(10), result::kOk);
    // copyStr needs room for the terminating zero: ten characters do not fit a capacity of 10 but
    // fit 11, and size() then reports 10, without the terminator.
    EXPECT_EQ(b.copyStr("0123456789", 10), result::kInvalidArgument);
    ASSERT_EQ(b.reserve(11), result::kOk);
    EXPECT_EQ(b.copyStr(String("0123456789")), result::kOk);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_STREQ(b.data(), "0123456789");
    EXPECT_EQ(b.copy(nullptr, 1, false), result::kInvalidArgument);
    // clear() gives up the storage itself, so capacity falls to 0 and not just the size.
    EXPECT_EQ(b.clear(), result::kOk);
    EXPECT_EQ(b.capacity(), 0u);
  }
  EXPECT_EQ(a.live, 0);
}

// Writes each event it handles into one string, so a whole parse can be checked with a single
// comparison. An exclamation mark stands for an attribute that could not be obtained or a list
// copy of the wrong length; session() searches for it to detect memory failures that no return
// code reports.
class Recorder : public Sax::DocumentHandler {
 public:
  int startDocument(void*) override {
    out += "[";
    return 0;
  }
  int startElement(void*, const String* name, const AttributeList* attrs) override {
    out += "<" + std::string(name->ptr, name->length);
    for (uint32_t i = 0; i < attrs->getLength(); ++i) {
      Attr a = attrs->getAttribute(i);
      if (!a.isAvailable()) out += "!";
      out += " " + std::string(a.getName().ptr, a.getName().length) + "=" +
             std::string(a.getValue().ptr, a.getValue().length);
    }
    if (attrs->getLength() > 0) {
      // Looks the first attribute up again by its own name, which covers the lookup by name. The
      // temporary Attr that owns the name lives until the end of the full expression, so the name
      // stays valid during the call.
      Attr first = attrs->getAttribute(attrs->getAttribute(0u).getName());
      if (!first.isAvailable()) out += "!";
      AttributeList copy(*attrs);  // borrows the same engine list
      if (copy.getLength() != attrs->getLength()) out += "!";
    }
    out += ">";
    // A nonzero return from a handler ends the parse, and parse() then returns kCallbackStopped.
    return stopAtStart ? 1 : 0;
  }
  int characters(void*, const String* text) override {
    out += std::string(text->ptr, text->length);
    return 0;
  }
  int endElement(void*, const String* name) override {
    out += "</" + std::string(name->ptr, name->length) + ">";
    return 0;
  }
  int endDocument(void*) override {
    out += "]";
    return 0;
  }
  int skippedText(void*, int kind, const String* text) override {
    out += "{" + std::to_string(kind) + ":" + std::string(text->ptr, text->length) + "}";
    return 0;
  }
  int entityData(void*, int kind, const String* text) override {
    out += "(" + std::to_string(kind) + ":" + std::string(text->ptr, text->length) + ")";
    return 0;
  }
  int fatalError(void*, int code) override {
    char b[16];
    std::snprintf(b, sizeof b, "#%08x", uint32_t(code));
    out += b;
    return 0;
  }
  std::string out;
  bool stopAtStart = false;
};

class XmlSession : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = a_.parameter();
    ASSERT_EQ(init_.initialize(&p_), result::kOk);
  }
  // The test body's locals are already destroyed here, so once the library stops, any block still
  // live is a leak.
  void TearDown() override {
    EXPECT_EQ(init_.terminate(), result::kOk);
    EXPECT_EQ(a_.live, 0);
  }
  CountingAllocator a_;
  InitParameter p_;
  Initializer init_;
};

TEST_F(XmlSession, SaxParserChunks) {
  Sax::Parser parser;
  String chunk("<a/>");
  EXPECT_EQ(parser.parse(&chunk, true), result::kNotInitialized);
  // An Initializer that was never started is refused, and the parser stays uninitialized, so the
  // next initialize() can succeed.
  Initializer stopped;
  EXPECT_EQ(parser.initialize(&stopped), result::kNotInitialized);
  ASSERT_EQ(parser.initialize(&init_), result::kOk);
  EXPECT_EQ(parser.initialize(&init_), result::kAlreadyInitialized);
  Recorder r;
  parser.setDocumentHandler(&r);
  parser.setResolveEntity(true);
  parser.setSkipIgnorableWhiteSpace(true);
  String empty("", 0);
  // Empty and null chunks are refused without disturbing the parser: the document that follows
  // still parses from its beginning.
  EXPECT_EQ(parser.parse(&empty, false), result::kInvalidArgument);
  EXPECT_EQ(parser.parse(nullptr, false), result::kInvalidArgument);
  // The first cut falls inside the word "text" and the second just before the end tag, so the
  // parser must carry its state between calls. Only the last piece is passed as final; the earlier
  // ones return kMoreInput.
  const char* pieces[] = {"<doc a='1&amp;2' b=\"x\">te", "xt &lt; <e/>&ent;<?pi d?>", "</doc>"};
  for (int i = 0; i < 3; ++i) {
    String c(pieces[i]);
    EXPECT_EQ(parser.parse(&c, i == 2), i < 2 ? result::kMoreInput : result::kOk) << i;
  }
  // The predefined entities arrive decoded, the empty element yields both a start and an end, the
  // unknown entity reaches entityData with kind 5, and the processing instruction reaches
  // skippedText with kind 7, its closing mark included.
  EXPECT_EQ(r.out, "[<doc a=1&2 b=x>text < <e></e>(5:ent){7:pi d?>}</doc>]");
  // A handler that stops, then a new document after reset.
  r.out.clear();
  r.stopAtStart = true;
  String doc("<x k='v'/>");
  EXPECT_EQ(parser.parse(&doc, true), result::kCallbackStopped);
  EXPECT_EQ(parser.reset(), result::kOk);
  r.stopAtStart = false;
  r.out.clear();
  String bad("<x></y>");
  EXPECT_EQ(parser.parse(&bad, true), result::kTagMismatch);
  // The mismatch is reported through fatalError as well as by the return value, and neither
  // endElement nor endDocument follows it.
  EXPECT_EQ(r.out, "[<x>#8085000a");
  EXPECT_EQ(parser.terminate(), result::kOk);
  EXPECT_EQ(parser.terminate(), result::kNotInitialized);
}

TEST_F(XmlSession, Attributes) {
  Attr a;
  EXPECT_EQ(a.setName(String("n")), result::kNotInitialized);
  EXPECT_EQ(a.initialize(nullptr), result::kNotInitialized);
  ASSERT_EQ(a.initialize(&init_), result::kOk);
  EXPECT_EQ(a.initialize(&init_), result::kAlreadyInitialized);
  EXPECT_EQ(a.setName(String("")), result::kInvalidArgument);
  ASSERT_EQ(a.setName(String("name")), result::kOk);
  ASSERT_EQ(a.setValue(String("value")), result::kOk);
  Attr b(a);
  ASSERT_TRUE(b.isAvailable());
  ASSERT_EQ(a.setValue(String("changed")), result::kOk);
  EXPECT_EQ(std::string(b.getValue().ptr, b.getValue().length), "value");
  Attr none;
  // Assigning an unavailable Attr makes the target unavailable too, so its former name and value
  // are gone.
  b = none;
  EXPECT_FALSE(b.isAvailable());

  AttributeList list;
  EXPECT_EQ(list.addAttribute(String("a"), String("1")), result::kNotInitialized);
  ASSERT_EQ(list.initialize(&init_), result::kOk);
  EXPECT_EQ(list.initialize(&init_), result::kAlreadyInitialized);
  EXPECT_EQ(list.addAttribute(String(""), String("1")), result::kInvalidArgument);
  EXPECT_EQ(list.addAttribute(String("a"), String("1")), result::kOk);
  // The duplicate is refused and the first value stays, which the lookup in the copy below
  // confirms by finding "1".
  EXPECT_EQ(list.addAttribute(String("a"), String("2")), result::kDuplicateAttribute);
  std::string longName(200, 'n');
  EXPECT_EQ(list.addAttribute(String(longName.data(), 200), String("v")), result::kOk);
  EXPECT_EQ(list.getLength(), 2u);
  // A name of 200 characters is accepted with kOk but kept only to its first 128, so callers
  // cannot rely on the result code to notice the cut.
  EXPECT_EQ(list.getAttribute(1u).getName().length, 128u);
  Attr absent = list.getAttribute(String("zz"));
  EXPECT_FALSE(absent.isAvailable());
  EXPECT_EQ(absent.getName().length, 0u);
  // Valid indexes here are 0 and 1; one past the end gives an unavailable Attr, as an unknown or
  // empty name does.
  EXPECT_FALSE(list.getAttribute(2u).isAvailable());
  EXPECT_FALSE(list.getAttribute(String("")).isAvailable());
  // A copy of an owned list is a deep copy.
  AttributeList copy(list);
  list.clear();
  EXPECT_EQ(list.getLength(), 0u);
  EXPECT_EQ(copy.getLength(), 2u);
  // The value is read as a C string, so this also relies on its being zero-terminated.
  EXPECT_EQ(std::string(copy.getAttribute(String("a")).getValue().ptr), "1");
  EXPECT_EQ(copy.terminate(), result::kOk);
}

// One whole session: documents built and serialised, a SAX parse, attributes. Returns
// the first failure code met (0 when every step succeeded); every object ends.
int32_t session(const InitParameter& p, std::string* text) {
  Initializer init;
  int32_t r = init.initialize(&p);
  if (r != result::kOk) return r;
  int32_t first = 0;
  // Only the first nonzero code is kept, so a later error that merely follows from it cannot hide
  // the cause.
  auto note = [&first](int32_t code) {
    if (first == 0 && code != 0) first = code;
  };
  {
    Dom::Document doc;
    note(doc.initialize(&init));
    AttributeList attrs;
    note(attrs.initialize(&init));
    if (attrs.isAvailable()) note(attrs.addAttribute(String("k"), String("v")));
    String rootName("status"), itemName("item"), value("some text");
    Dom::NodeId root = doc.addElementChild(doc.getDocRoot(), &rootName, &attrs, nullptr);
    // addElementChild reports failure only as a null node, so the code has to be fetched from the
    // document. A document that never became available has already had its initialize() code
    // noted.
    if (doc.isAvailable() && root.node == nullptr) note(doc.getStatus());
    for (int i = 0; i < 40 && first == 0; ++i) {
      Dom::NodeId item = doc.addElementChild(root, &itemName, &attrs, &value);
      if (item.node == nullptr) note(doc.getStatus());
      if (item.node != nullptr) note(doc.setAttribute(item, "n", &value));
    }
    Dom::NodeList list;
    if (first == 0) note(doc.getElementsByTagName(root, &itemName, &list));
    String out;
    if (first == 0) note(doc.serialize(nullptr, &out));
    // The text is copied while the document is still alive, and only after success, so a failed
    // session leaves the caller's string untouched.
    if (first == 0) text->assign(out.ptr, out.length);

    Sax::Parser parser;
    note(parser.initialize(&init));
    Recorder rec;
    parser.setDocumentHandler(&rec);
    String chunk("<a b='c'><d>e</d></a>");
    if (first == 0) {
      int32_t r = parser.parse(&chunk, true);
      // Without memory for its adapter the parser has no handler and no processor.
      note(r == int32_t(0x80850016) ? result::kNoMemory : r);
    }
    // The handler finds attributes it could not copy unavailable.
    if (first == 0 && rec.out.find('!') != std::string::npos) note(result::kNoMemory);
  }
  // Stopping comes after the block has closed, so the document, lists and parser have released
  // their memory while the library was still running.
  init.terminate();
  return first;
}

// The probe run counts the allocations of a successful session; the loop then repeats the session
// once for each index, failing from there on. This covers every allocation only because the
// session makes the same requests in the same order each time.
TEST(XmlLib, AllocatorExhaustionAtEveryStep) {
  CountingAllocator probe;
  std::string whole;
  ASSERT_EQ(session(probe.parameter(), &whole), result::kOk);
  ASSERT_EQ(probe.live, 0);
  ASSERT_GT(probe.calls, 10);
  std::string want = "<status k=\"v\">";
  for (int i = 0; i < 40; ++i) want += "<item k=\"v\" n=\"some text\">some text</item>";
  EXPECT_EQ(whole, want + "</status>");
  // Every failure is the library's memory code, except the engine's own start, whose
  // result reaches the caller as the engine gives it.
  int engineStarts = 0;
  for (int64_t n = 0; n < probe.calls; ++n) {
    CountingAllocator a;
    a.failFrom = n;
    std::string text;
    int32_t r = session(a.parameter(), &text);
    if (r == kvro_code::kSaxNoMemory) {
      ++engineStarts;
    } else {
      EXPECT_EQ(r, result::kNoMemory) << "failing from allocation " << n;
    }
    EXPECT_EQ(a.live, 0) << "failing from allocation " << n;
    // A failed run must not leave the library started, or the next pass would be refused with
    // kAlreadyInitialized.
    EXPECT_EQ(Initializer::startedCount(), 0);
  }
  // Exactly one index fails in the engine's own start; the test below reaches the same code with
  // failFrom 2.
  EXPECT_EQ(engineStarts, 1);
}

TEST(XmlLib, EngineStartFailureIsReturnedAsTheEngineGivesIt) {
  // The parameter copy and the adapter come first; the third allocation is the engine's
  // memory manager.
  CountingAllocator a;
  a.failFrom = 2;
  InitParameter p = a.parameter();
  {
    Initializer init;
    EXPECT_EQ(init.initialize(&p), kvro_code::kSaxNoMemory);
    EXPECT_EQ(Initializer::startedCount(), 0);
    // After the engine's failure the object still counts as started although startedCount() is 0.
    // It therefore refuses another initialize() until terminate() has released the two blocks it
    // obtained.
    EXPECT_TRUE(init.isStarted());
    EXPECT_EQ(init.initialize(&p), result::kAlreadyInitialized);
    EXPECT_EQ(init.terminate(), result::kOk);
    EXPECT_EQ(a.live, 0);
  }
  // Nothing is left behind: a start with memory succeeds.
  a.failFrom = -1;
  Initializer again;
  EXPECT_EQ(again.initialize(&p), result::kOk);
  EXPECT_EQ(Initializer::startedCount(), 1);
  EXPECT_EQ(again.terminate(), result::kOk);
  EXPECT_EQ(a.live, 0);
}

}  // namespace
