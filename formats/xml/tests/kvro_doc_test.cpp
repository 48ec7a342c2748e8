// The document store (both forms), the builder, editing and conversion, and the
// serializer: layouts, edge cases, and round trips through the SAX driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "event_recorder.h"
#include "xml/kvro_doc.h"
#include "xml/kvro_xml_to_d.h"

namespace {

// Keeps the engine's instance count raised during a test and owns the documents handed out by
// build() and writable(). They are deleted in TearDown before the count drops, so a test must not
// delete them itself.
class DocTest : public ::testing::Test {
 protected:
  void SetUp() override { tej::kVro::IncrementInstanceCount(); }
  void TearDown() override {
    for (kVroDoc* d : docs_) kVroDoc::Delete(d);
    tej::kVro::DecrementInstanceCount();
  }

  // Builds a text (references resolved, white space kept, as in the round trips).
  kVroDoc* build(const std::string& text, size_t chunk = 0, kVResult* result = nullptr) {
    // Returns null unless the parse ends with kOk; the last code is passed out through result when
    // asked for. The document then belongs to the fixture.
    kVroXMLToD b;
    b.Initialize();
    b.SkipIgnorableWhiteSpace(false);
    b.SetResolveEntity(true);
    b.SetResolveAttributeEntity(true);
    kVResult r = kvro_code::kOk;
    // A chunk of 0 means the whole text. For an empty text the step becomes 1, since a step of 0
    // would never leave the loop.
    if (chunk == 0) chunk = text.size() > 0 ? text.size() : 1;
    // The test for 0 lets an empty text through once, as a final piece of length 0, so the builder
    // can report what it makes of no input.
    for (size_t at = 0; at < text.size() || at == 0; at += chunk) {
      size_t n = std::min(chunk, text.size() - at);
      r = b.Parse(text.data() + at, n, at + n >= text.size());
      // kMoreInput asks for the next piece; any other code is the end, good or bad.
      if (r != kvro_code::kMoreInput) break;
    }
    if (result != nullptr) *result = r;
    // The document must be taken out before the builder is destroyed.
    kVroDoc* d = r == kvro_code::kOk ? b.takeDocument() : nullptr;
    b.Destroy();
    if (d != nullptr) docs_.push_back(d);
    return d;
  }

  // An empty document in the editable form, also deleted by the fixture.
  kVroDoc* writable() {
    kVroDoc* d = kVroDoc::Create(true);
    docs_.push_back(d);
    return d;
  }

  // Writes without the XML declaration, copies the text and releases the serializer's buffer.
  static std::string serialize(const kVroDoc* d) {
    kVUtils w;
    char* text = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(w.kVToXML(d, &text, &size, false), kvro_code::kOk);
    std::string out(text != nullptr ? text : "", size);
    kVroMemFree(text);
    return out;
  }

  // Turns a missing name into an empty string, so it can be compared like the others.
  static std::string name(const kVroDoc* d, kVroNodeId n) {
    const char* t = d->GetNodeName(n);
    return t != nullptr ? t : "";
  }

  std::vector<kVroDoc*> docs_;
};

// Two upper-case digits for each byte, to compare raw records with literals.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// Numbers below 240 take one byte. Up to 65535 they take F0 and two bytes, above that F1 and
// three, high byte first: 240 is F0 00 F0 and 65536 is F1 01 00 00.
TEST_F(DocTest, IndexEncodingWidths) {
  struct Case {
    uint32_t value;
    const char* bytes;
  } cases[] = {{0, "00"}, {239, "EF"}, {240, "F000F0"}, {65535, "F0FFFF"}, {65536, "F1010000"}, {0xFFFFFF, "F1FFFFFF"}};
  for (const Case& c : cases) {
    uint8_t buf[4];
    uint32_t w = kvro_index::put(buf, c.value);
    EXPECT_EQ(hex(buf, w), c.bytes) << c.value;
    EXPECT_EQ(kVroDoc::GetIndex(buf), c.value);
    EXPECT_EQ(kVroDoc::GetIndexSize(buf[0]), w);
  }
  // Lead bytes that put does not write in the cases above. FF reads as 0 and F7 as 1 from the lead
  // byte alone, which is why single bytes are enough here; F4 takes the next three bytes, 00 01
  // 02, as 0x102.
  const uint8_t ff = 0xFF, f7 = 0xF7, f4[4] = {0xF4, 0, 1, 2};
  EXPECT_EQ(kVroDoc::GetIndex(&ff), 0u);
  EXPECT_EQ(kVroDoc::GetIndex(&f7), 1u);
  EXPECT_EQ(kVroDoc::GetIndex(f4), 0x102u);
}

TEST_F(DocTest, NewCompactDocument) {
  kVroDoc* d = kVroDoc::Create(false);
  docs_.push_back(d);
  // Two bytes are in use from the start and the document node sits at 1, so 0 is free to mean "no
  // node", as GetRoot shows.
  EXPECT_EQ(d->GetStructSize(), 2u);
  EXPECT_EQ(d->GetCharTableSize(), 0u);
  EXPECT_EQ(d->GetRoot(), 0u);
  EXPECT_EQ(d->GetDocRoot(), 1u);
  EXPECT_EQ(d->GetNodeType(1), kVroKindDocument);
}

// The add calls return the entry's offset plus one, so 0 can mean failure; the tests subtract one
// to reach the length prefix.
TEST_F(DocTest, TextPrefixesAndAppendMovesText) {
  kVroDoc* d = kVroDoc::Create(false);
  docs_.push_back(d);
  uint32_t root = d->addElement(1, reinterpret_cast<const uint8_t*>("r"), 1, nullptr);
  ASSERT_NE(root, 0u);
  std::string t240(240, 'x');
  uint32_t e = d->addTextNode(root, t240.data(), 240);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(hex(d->charTable() + e - 1, 3), "F000F0");
  std::string big(65536, 'y');
  uint32_t e2 = d->addTextNode(root, big.data(), uint32_t(big.size()));
  // 65536 bytes no longer fit a two-byte length, so the prefix grows to four bytes.
  EXPECT_EQ(hex(d->charTable() + e2 - 1, 4), "F1010000");
  std::string t230(230, 'a');
  uint32_t e3 = d->addTextNode(root, t230.data(), 230);
  // 230 fits a one-byte prefix, 250 needs three, so the text already stored has to move up by two
  // bytes before the new part is joined on. Note that appendText takes the offset itself, not
  // offset plus one.
  ASSERT_EQ(d->appendText(e3 - 1, std::string(20, 'b').data(), 20), kvro_code::kOk);
  EXPECT_EQ(hex(d->charTable() + e3 - 1, 3), "F000FA");
  uint32_t n = 0;
  const char* text = d->entryText(e3 - 1, &n);
  EXPECT_EQ(std::string(text, n), t230 + std::string(20, 'b'));
  // The terminator has to follow the text to its new end.
  EXPECT_EQ(text[n], 0);
}

TEST_F(DocTest, AttributeBlockLayout) {
  kVroDoc* d = build("<r><a x='1'/><b x='1' y='2'/></r>");
  ASSERT_NE(d, nullptr);
  kVroNodeId a = d->GetChild(d->GetRoot());
  kVroNodeId b = d->GetSibling(a);
  const uint8_t* s = d->stream();
  kVroNodeId aa = d->GetFirstAttr(a);
  // A single attribute is one record starting with 01. With two, the first starts with 21 and a
  // count byte follows it; the second starts with 01 again. GetNextAttr must step over that count
  // byte and give 0 after the last attribute.
  EXPECT_EQ(s[aa], 0x01);
  kVroNodeId ba = d->GetFirstAttr(b);
  EXPECT_EQ(s[ba], 0x21);
  EXPECT_EQ(s[ba + 1], 2);
  kVroNodeId by = d->GetNextAttr(ba);
  EXPECT_EQ(s[by], 0x01);
  EXPECT_STREQ(d->GetAttrName(by), "y");
  EXPECT_STREQ(d->GetAttrValue(by), "2");
  EXPECT_EQ(d->GetNextAttr(by), 0u);
  EXPECT_STREQ(d->GetAttribute(b, "x"), "1");
  EXPECT_EQ(d->GetAttribute(b, "z"), nullptr);
}

TEST_F(DocTest, LongNamesAndNameTables) {
  // An element name over 1024 bytes is cut and leaves "too long".
  std::string n1025(1025, 'n');
  kVroDoc* d = kVroDoc::Create(false);
  docs_.push_back(d);
  // Cutting is not a failure: the element is made and its id returned, and lastError alone tells
  // that the name lost a byte.
  uint32_t e = d->addElement(1, reinterpret_cast<const uint8_t*>(n1025.data()), 1025, nullptr);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(d->lastError(), kvro_code::kTooLong);
  EXPECT_EQ(name(d, e), std::string(1024, 'n'));
  // Names of 256 bytes or more keep their whole length: a 256-byte name and the empty
  // name, whose length bytes agree, are different names.
  kVroNameTable t;
  t.Initialize();
  std::vector<uint8_t> table(4096);
  uint32_t used = 0;
  std::string n256(256, 'a');
  // lookNins returns the place of a name in the table and adds it when it is new, so asking again
  // for the 256-byte name must give the first answer, o3. Mixing it up with the empty name would
  // make o3 equal to o4.
  int32_t o1 = t.lookNins(reinterpret_cast<const uint8_t*>("ab"), 2, table.data(), &used);
  int32_t o2 = t.lookNins(reinterpret_cast<const uint8_t*>("abc"), 3, table.data(), &used);
  int32_t o3 = t.lookNins(reinterpret_cast<const uint8_t*>(n256.data()), 256, table.data(), &used);
  int32_t o4 = t.lookNins(reinterpret_cast<const uint8_t*>(""), 0, table.data(), &used);
  int32_t o5 = t.lookNins(reinterpret_cast<const uint8_t*>(n256.data()), 256, table.data(), &used);
  EXPECT_EQ(o1, 1);
  EXPECT_NE(o1, o2);
  EXPECT_NE(o3, o4);
  EXPECT_EQ(o3, o5);
  t.Destroy();
}

TEST_F(DocTest, ReadingAndParents) {
  kVroDoc* d = build("<?pi a?><!DOCTYPE r><r><a><b/></a>t<c/></r>");
  ASSERT_NE(d, nullptr);
  // Top-level nodes before the root form a chain of their own, read with GetXMLMeta and
  // GetNextMeta.
  kVroNodeId meta = d->GetXMLMeta();
  ASSERT_NE(meta, 0u);
  EXPECT_EQ(d->GetNodeType(meta), kVroKindPI);
  kVroNodeId meta2 = d->GetNextMeta(meta);
  EXPECT_EQ(d->GetNodeType(meta2), kVroKindDoctype);
  kVroNodeId r = d->GetRoot();
  EXPECT_EQ(name(d, r), "r");
  // The root element has no parent element, so the answer is 0 without an error. An id that is no
  // node of this document also gives 0, but with kNodeNotFound; lastError tells the two apart.
  EXPECT_EQ(d->GetParent(r), 0u);
  EXPECT_EQ(d->lastError(), kvro_code::kOk);
  kVroNodeId a = d->GetChild(r);
  kVroNodeId b = d->GetChild(a);
  EXPECT_EQ(d->GetParent(b), a);
  // The children of r are a, the text t and c, so the last one is two siblings after a.
  EXPECT_EQ(d->GetLastChild(r), d->GetSibling(d->GetSibling(a)));
  EXPECT_EQ(d->GetLastChild(b), 0u);
  kVroDoc* other = build("<x><y/><z/><w/></x>");
  kVroNodeId foreign = other->GetLastChild(other->GetRoot());
  EXPECT_EQ(d->GetParent(foreign), 0u);
  EXPECT_EQ(d->lastError(), kvro_code::kNodeNotFound);
  // "*" matches elements only, starting with the given node, in document order: r, a, b, c. The
  // text is not listed.
  kVroNodeList* all = d->GetElementsByTagName(r, "*");
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->Length(), 4u);
  EXPECT_EQ(all->Item(0), r);
  EXPECT_EQ(name(d, all->Item(2)), "b");
  kVroNodeList::Delete(all);
}

// The expected strings show where the builder starts a new node. A resolved &amp; joins the text
// before it, but the text after it becomes a node of its own. A comment leaves no node yet splits
// the text around it. Character references and unknown entities become entity nodes of kind 2. A
// processing instruction keeps its closing "?>", while CDATA loses its "]]>".
TEST_F(DocTest, BuilderNodes) {
  struct Case {
    const char* text;
    const char* children;  // kinds and texts of the root's children
  } cases[] = {
      {"<r>a&amp;b</r>", "8:a& 8:b"},
      {"<r>a<!-- c -->b</r>", "8:a 8:b"},
      {"<r>x&other;&#65;y</r>", "8:x 2:other 2:A 8:y"},
      {"<r><?p d?><![CDATA[<c>]]></r>", "23:p d?> 7:<c>"},
      {"<r><a/>t</r>", "5:a 8:t"},
  };
  for (const Case& c : cases) {
    kVroDoc* d = build(c.text);
    ASSERT_NE(d, nullptr) << c.text;
    std::string got;
    for (kVroNodeId n = d->GetChild(d->GetRoot()); n != 0; n = d->GetSibling(n)) {
      int32_t k = d->GetNodeType(n);
      if (!got.empty()) got += ' ';
      uint32_t len = 0;
      // An entity node's content is read through GetEntity, the other kinds through GetNodeName.
      const char* t = k == kVroKindEntity ? d->GetEntity(n, &len) : d->GetNodeName(n, &len);
      // Elements are printed as 5 whatever their constant is, so the table above stays readable.
      got += std::to_string(k == kVroKindElement ? 5 : k) + ":" + std::string(t != nullptr ? t : "", len);
    }
    EXPECT_EQ(got, c.children) << c.text;
  }
}

// A failed parse yields no document, and the code names the first thing that went wrong.
TEST_F(DocTest, BuilderFailures) {
  struct Case {
    const char* text;
    kVResult code;
  } cases[] = {
      {"<r/><s/>", kvro_code::kIllegalToken},
      {"<r>", kvro_code::kUnexpectedEnd},
      {"  ", kvro_code::kNoRoot},
      {"<r></s>", kvro_code::kTagMismatch},
      {"<r a='1' a='2'/>", kvro_code::kDuplicateAttribute},
      {"<r>&#0;</r>", kvro_code::kBadReference},
  };
  for (const Case& c : cases) {
    kVResult r = 0;
    EXPECT_EQ(build(c.text, 0, &r), nullptr) << c.text;
    EXPECT_EQ(r, c.code) << c.text;
  }
  // Names are kept zero-terminated: one holding a zero byte is refused.
  kVResult r = 0;
  // The length is passed because the text holds a zero byte, where a plain literal would end. It
  // counts that byte too: 13 here, 12 in the attribute case.
  EXPECT_EQ(build(std::string("<r><a\0b/></r>", 13), 0, &r), nullptr);
  EXPECT_EQ(r, kvro_code::kInvalidArgument);
  EXPECT_EQ(build(std::string("<r a\0b='1'/>", 12), 0, &r), nullptr);
  EXPECT_EQ(r, kvro_code::kInvalidArgument);
  // An element with an empty name is refused by the builder with the same code.
  EXPECT_EQ(build("<r>< /></r>", 0, &r), nullptr);
  EXPECT_EQ(r, kvro_code::kInvalidArgument);
  kVroDoc* d = nullptr;
  // A path that does not exist is answered with kNoMemory, a null buffer with kInvalidArgument.
  EXPECT_EQ(kVUtils::GetDocument("/nonexistent/file.xml", &d), kvro_code::kNoMemory);
  EXPECT_EQ(kVUtils::GetDocumentFromBuffer(nullptr, 0, &d), kvro_code::kInvalidArgument);
}

// A start tag with more attributes than an element takes is refused at the 129th, as it
// is read: the builder takes a few allocations for it, not one per attribute.
TEST_F(DocTest, BuilderRefusesTheAttributePastTheLimitAsItIsRead) {
  auto tag = [](int count) {
    std::string t = "<r";
    for (int i = 0; i < count; ++i) t += " a" + std::to_string(i) + "='v'";
    return t + "/>";
  };
  // Exactly 128 attributes are still accepted, and all of them can be walked.
  kVroDoc* d = build(tag(128));
  ASSERT_NE(d, nullptr);
  int count = 0;
  for (kVroNodeId a = d->GetFirstAttr(d->GetRoot()); a != 0; a = d->GetNextAttr(a)) ++count;
  EXPECT_EQ(count, 128);
  const std::string many = tag(20000);
  // Once as a single piece and once in pieces of 1000 bytes, where the tag runs across many Parse
  // calls.
  for (size_t chunk : {size_t(0), size_t(1000)}) {
    SCOPED_TRACE(chunk);
    xml_test::CountingAllocator counting;
    kVResult r = 0;
    EXPECT_EQ(build(many, chunk, &r), nullptr);
    EXPECT_EQ(r, kvro_code::kTooManyAttributes);
    // Reading all 20000 attributes before refusing them would take far more than 1000 allocations.
    EXPECT_LT(counting.allocations, 1000u);
  }
}

// Top-level processing instructions cost the same each, however many come before: a
// million of them before the root. (Walking the earlier ones for each new one took over
// ten minutes here; now it takes a second.)
TEST_F(DocTest, ManyTopLevelProcessingInstructionsBuildInLinearTime) {
  constexpr int kProlog = 1000000;
  std::string text;
  // Each instruction, such as "<?p 3?>", is 7 bytes; the spare 32 hold the root and the two
  // instructions behind it.
  text.reserve(size_t(kProlog) * 7 + 32);
  for (int i = 0; i < kProlog; ++i) text += "<?p " + std::to_string(i % 10) + "?>";
  text += "<r/><?q 1?><?q 2?>";
  kVroDoc* d = build(text, 65536);
  ASSERT_NE(d, nullptr);
  const kVroNodeId root = d->GetRoot();
  ASSERT_NE(root, 0u);
  EXPECT_EQ(name(d, root), "r");
  int prolog = 0;
  for (kVroNodeId m = d->GetXMLMeta(); m != 0; m = d->GetNextMeta(m)) ++prolog;
  // The walk stops at the root: the two instructions after it belong to the epilog and are not
  // counted.
  EXPECT_EQ(prolog, kProlog);
  // Ids in the compact form are stream offsets, so what comes after the root has a greater id.
  EXPECT_GT(d->GetEpilog(), root);
}

TEST_F(DocTest, CdataTerminatorDroppedWhereverTheChunkCuts) {
  const std::string text = "<r><![CDATA[abcd]]></r>";
  const std::string want = "<r><![CDATA[abcd]]></r>";
  // Runs through every chunk size up to the whole text. The content ends at byte 16, so a chunk of
  // 17 leaves the first "]" in one piece and "]>" in the next; that bracket must not stay in the
  // stored text.
  for (size_t chunk = 1; chunk <= text.size(); ++chunk) {
    kVroDoc* d = build(text, chunk);
    ASSERT_NE(d, nullptr) << chunk;
    kVroNodeId c = d->GetChild(d->GetRoot());
    uint32_t n = 0;
    const char* t = d->GetSkippedText(c, &n);
    EXPECT_EQ(std::string(t, n), "abcd") << chunk;
    EXPECT_EQ(serialize(d), want) << chunk;
  }
}

// Output has one fixed style: double quotes, with <, & and > escaped in text. Character references
// come out as UTF-8 and unknown entities as references again. Nodes outside the root and comments
// are not written. Tab and newline in attribute values stay references, since a parser would
// otherwise normalize them to spaces.
TEST_F(DocTest, SerializerForms) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"<r/>", "<r/>"},
      {"<r><a/>t</r>", "<r><a/>t</r>"},
      {"<r a=\"1\" b='x&quot;y&lt;'>&lt;&amp;&gt;</r>", "<r a=\"1\" b=\"x&quot;y&lt;\">&lt;&amp;&gt;</r>"},
      {"<r>&#233;&foo;</r>", "<r>\xC3\xA9&foo;</r>"},
      {"<?pi x?><r><?q y?><!-- c --></r>", "<r><?q y?></r>"},
      {"<r a='t&#9;n&#10;'/>", "<r a=\"t&#9;n&#10;\"/>"},
  };
  for (const Case& c : cases) {
    kVroDoc* d = build(c.text);
    ASSERT_NE(d, nullptr) << c.text;
    EXPECT_EQ(serialize(d), c.written) << c.text;
  }
  // The declaration, and the size is the text's length.
  kVroDoc* d = build("<r/>");
  kVUtils w;
  char* text = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(w.kVToXML(d, &text, &size, true), kvro_code::kOk);
  EXPECT_EQ(std::string(text), std::string(kVUtils::xmlDeclStr) + "<r/>");
  EXPECT_EQ(size, std::strlen(text));
  kVroMemFree(text);
  // Without a document there is nothing to write, and the call is refused.
  EXPECT_EQ(w.kVToXML(nullptr, &text, &size, false), kvro_code::kInvalidArgument);
}

// The input already uses the serializer's own style, so the output must match it byte for byte
// while the output buffer grows.
TEST_F(DocTest, SerializerGrowsLargeDocuments) {
  std::string text = "<r>";
  for (int i = 0; i < 3000; ++i) text += "<item n=\"" + std::to_string(i) + "\">v&amp;" + std::to_string(i) + "</item>";
  text += "</r>";
  kVroDoc* d = build(text);
  ASSERT_NE(d, nullptr);
  std::string want = text;
  EXPECT_EQ(serialize(d), want);
}

// Elements nested two million deep build into a document and serialize back; the
// builder finds each parent's last child without walking the open elements.
TEST_F(DocTest, BuilderTakesDeepNesting) {
  constexpr int kDepth = 2000000;
  std::string text;
  text.reserve(size_t(kDepth) * 9 + 8);
  // Even levels open a, odd levels open b with a text, so a parent's last child is sometimes text
  // and sometimes an element.
  for (int i = 0; i < kDepth; ++i) text += i % 2 == 0 ? "<a>" : "<b>t";
  text += "<c/>";
  // Level 0 is closed separately, without the trailing x, because text after the root element
  // would be an error.
  for (int i = kDepth - 1; i > 0; --i) text += i % 2 == 0 ? "</a>x" : "</b>";
  text += "</a>";
  kVroDoc* d = build(text);
  ASSERT_NE(d, nullptr);
  int depth = 0;
  kVroNodeId n = d->GetRoot();
  // Goes down in a loop, since two million nested calls could exhaust the stack. Each level holds
  // one element at most; the innermost, c, makes the count one more than kDepth.
  for (kVroNodeId e = n; e != 0; ++depth) {
    n = e;
    e = 0;
    for (kVroNodeId c = d->GetChild(n); c != 0; c = d->GetSibling(c)) {
      if (d->GetNodeType(c) == kVroKindElement) e = c;
    }
  }
  EXPECT_EQ(depth, kDepth + 1);
  EXPECT_EQ(name(d, n), "c");
  EXPECT_EQ(serialize(d), text);
}

// The node list of a million children read by index, forwards and backwards, and with
// items added in front and taken out on the way.
TEST_F(DocTest, NodeListsReadByIndex) {
  constexpr uint32_t kChildren = 1000000;
  std::string text = "<r>";
  for (uint32_t i = 0; i < kChildren; ++i) text += i % 2 == 0 ? "<a/>" : "t";
  text += "</r>";
  kVroDoc* d = build(text);
  ASSERT_NE(d, nullptr);
  kVroNodeList* list = d->GetChildNodes(d->GetRoot());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Length(), kChildren);
  std::vector<kVroNodeId> children;
  for (kVroNodeId c = d->GetChild(d->GetRoot()); c != 0; c = d->GetSibling(c)) children.push_back(c);
  ASSERT_EQ(children.size(), kChildren);
  uint32_t wrong = 0;
  // Adds one for each mismatch, so a single assertion covers a million reads.
  for (uint32_t i = 0; i < kChildren; ++i) wrong += list->Item(i) != children[i];
  // Tests before it decrements, since an unsigned index cannot go below 0.
  for (uint32_t i = kChildren; i-- > 0;) wrong += list->Item(i) != children[i];
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(list->Item(kChildren), 0u);
  // Reads the middle just before the list changes, so any position remembered from this read has
  // to be put right by the insertion and the removal that follow.
  EXPECT_EQ(list->Item(kChildren / 2), children[kChildren / 2]);
  list->InsertFirst(children[7]);
  // With one more item in front, the middle child is now one index further on.
  EXPECT_EQ(list->Item(kChildren / 2 + 1), children[kChildren / 2]);
  // Taking out the item just before the middle one moves it back to its old index. The call
  // returns the id it removed.
  EXPECT_EQ(list->RemoveItem(children[kChildren / 2 - 1]), children[kChildren / 2 - 1]);
  EXPECT_EQ(list->Item(kChildren / 2), children[kChildren / 2]);
  EXPECT_EQ(list->Item(0), children[7]);
  // One item was added and one removed, so the length is unchanged and the last child is again at
  // the last index.
  EXPECT_EQ(list->Item(kChildren - 1), children[kChildren - 1]);
  kVroNodeList::Delete(list);
}

// Text -> document -> serializer -> text gives the same events through the SAX driver
// as the original, for several chunkings of the build.
TEST_F(DocTest, RoundTripsThroughTheSaxDriver) {
  const char* texts[] = {
      "<r/>",
      "<r a='1' b=\"2\"><c d='&lt;&amp;&quot;&apos;'>x &amp; y &lt; z</c><e/>tail</r>",
      "<doc><![CDATA[ <not> a ]] tag ]]><?pi data?>&#x41;&#233;&ent;</doc>",
      "<a><b><c><d><e>deep</e></d></c></b>text<f g='h'/></a>",
      "<r>\n  <x>1</x>\n  <y>2</y>\n</r>",
      "<r>]]&gt; and &gt; and \"q\" 'a'</r>",
  };
  ParseOptions opts;
  for (const char* t : texts) {
    // Events are compared instead of bytes, because the serializer may change quotes and the form
    // of references without changing the meaning.
    std::string want = parseEvents(t, 0, false, opts);
    for (size_t chunk : {size_t(0), size_t(1), size_t(3), size_t(7)}) {
      kVroDoc* d = build(t, chunk);
      ASSERT_NE(d, nullptr) << t;
      std::string written = serialize(d);
      EXPECT_EQ(parseEvents(written, 0, false, opts), want) << t << "\nwritten: " << written;
    }
  }
}

// ---- writable form ----

kVroAttrList* attrs(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  // The caller deletes the list.
  kVroAttrList* l = kVroAttrList::Create();
  for (auto& p : pairs) l->AddAttribute(p.first, p.second);
  return l;
}

TEST_F(DocTest, WritableInsertRemoveAndText) {
  kVroDoc* d = writable();
  kVroNodeId doc = d->GetDocRoot();
  // AddElementChild appends behind the last child, so c follows a until b is put between them.
  kVroNodeId r = d->AddElementChild(doc, "r", 1, nullptr, nullptr, 0);
  kVroNodeId a = d->AddElementChild(r, "a", 1, nullptr, nullptr, 0);
  kVroNodeId c = d->AddElementChild(r, "c", 1, nullptr, nullptr, 0);
  kVroNodeId b = d->CreateElement("b", 1, nullptr, "tx", 2);
  EXPECT_EQ(d->InsertNode(r, a, b), b);  // after a, not before
  kVroNodeId z = d->CreateElement("z", 1, nullptr, nullptr, 0);
  EXPECT_EQ(d->InsertNode(r, 0, z), z);  // first
  EXPECT_EQ(serialize(d), "<r><z/><a/><b>tx</b><c/></r>");
  // This node is never linked in, so it is no child of r and cannot serve as the place to insert
  // after.
  kVroNodeId stray = d->CreateElement("s", 1, nullptr, nullptr, 0);
  kVroNodeId q = d->CreateElement("q", 1, nullptr, nullptr, 0);
  EXPECT_EQ(d->InsertNode(r, stray, q), 0u);
  EXPECT_EQ(d->lastError(), kvro_code::kNodeNotFound);
  // A refused insertion leaves q unlinked, and the test has to dispose of it.
  d->RecurseDelete(q);
  EXPECT_EQ(d->RemoveChild(c, r), c);
  // The first call already unlinked c, so the second finds no such child.
  EXPECT_EQ(d->RemoveChild(c, r), 0u);
  EXPECT_EQ(d->lastError(), kvro_code::kNodeNotFound);
  d->RecurseDelete(c);
  EXPECT_EQ(serialize(d), "<r><z/><a/><b>tx</b></r>");

  // A shorter text is rewritten in place, a longer one goes to a new entry.
  kVroNodeId t = d->GetChild(b);
  uint32_t before = d->GetCharTableSize();
  ASSERT_EQ(d->SetText(t, "y", 1), kvro_code::kOk);
  EXPECT_EQ(d->GetCharTableSize(), before);
  ASSERT_EQ(d->SetText(t, "longer text", 11), kvro_code::kOk);
  EXPECT_GT(d->GetCharTableSize(), before);
  EXPECT_STREQ(d->GetText(t), "longer text");
  // An element's text is its text child.
  ASSERT_EQ(d->SetText(a, "in a", 4), kvro_code::kOk);
  EXPECT_EQ(serialize(d), "<r><z/><a>in a</a><b>longer text</b></r>");
  // A null text with a length above 0 is refused, and so is text on the document node.
  EXPECT_EQ(d->SetText(t, nullptr, 3), kvro_code::kInvalidArgument);
  EXPECT_EQ(d->SetText(doc, "x", 1), kvro_code::kWrongNodeKind);
  d->RecurseDelete(stray);
}

TEST_F(DocTest, WritableAttributes) {
  kVroDoc* d = writable();
  kVroAttrList* l = attrs({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  kVroNodeId r = d->AddElementChild(d->GetDocRoot(), "r", 1, l, nullptr, 0);
  kVroAttrList::Delete(l);
  ASSERT_EQ(d->SetAttrValue(r, "d", "4", 1), kvro_code::kOk);  // added at the end
  ASSERT_EQ(d->SetAttrValue(r, "a", "x", 1), kvro_code::kOk);  // in place
  // The longer value must not change the attribute's place in the order.
  ASSERT_EQ(d->SetAttrValue(r, "b", "a longer value", 14), kvro_code::kOk);
  EXPECT_EQ(serialize(d), "<r a=\"x\" b=\"a longer value\" c=\"3\" d=\"4\"/>");
  // Takes one out of the middle; the neighbours have to close up in order.
  ASSERT_EQ(d->RemoveAttribute(r, "b"), kvro_code::kOk);
  EXPECT_EQ(serialize(d), "<r a=\"x\" c=\"3\" d=\"4\"/>");
  // Called without a name, RemoveAttribute clears the whole set.
  ASSERT_EQ(d->RemoveAttribute(r), kvro_code::kOk);
  EXPECT_FALSE(d->HasAttributes(r));
  EXPECT_EQ(serialize(d), "<r/>");
  kVroNodeId t = d->CreateTextNode("t", 1);
  EXPECT_EQ(d->SetAttrValue(t, "a", "1", 1), kvro_code::kWrongNodeKind);
  d->RecurseDelete(t);
  // Attribute blocks hold up to 128 attributes, whatever their size.
  for (int i = 0; i < 128; ++i) {
    std::string n = "attribute" + std::to_string(i);
    ASSERT_EQ(d->SetAttrValue(r, n.c_str(), "value", 5), kvro_code::kOk) << i;
  }
  EXPECT_EQ(d->SetAttrValue(r, "one-more", "v", 1), kvro_code::kTooManyAttributes);
  kVroNodeList* list = d->GetAttributes(r);
  EXPECT_EQ(list->Length(), 128u);
  kVroNodeList::Delete(list);
  // An attribute list with a name over 128 bytes.
  kVroAttrList* longName = attrs({{std::string(130, 'n').c_str(), "v"}});
  kVroNodeId e = d->CreateElement("e", 1, longName, nullptr, 0);
  EXPECT_EQ(d->lastError(), kvro_code::kTooLong);
  // CreateElement cuts the name to 128 bytes and reports it through lastError, yet still returns
  // the element. SetAttributeList with the same list keeps all 130 bytes.
  EXPECT_EQ(std::strlen(d->GetAttrName(d->GetFirstAttr(e))), 128u);
  ASSERT_EQ(d->SetAttributeList(e, longName), kvro_code::kOk);
  EXPECT_EQ(std::strlen(d->GetAttrName(d->GetFirstAttr(e))), 130u);
  kVroAttrList::Delete(longName);
  d->RecurseDelete(e);
}

TEST_F(DocTest, SetWritableKeepsEverything) {
  const char* text = "<r a='1'><b c='2' d='3'>x<i/>&#65;&e;</b><![CDATA[cd]]><?p q?>y</r>";
  kVroDoc* d = build(text);
  ASSERT_NE(d, nullptr);
  std::string before = serialize(d);
  EXPECT_TRUE(d->isReadOnly());
  // A compact document refuses to create nodes and returns 0.
  EXPECT_EQ(d->CreateTextNode("x", 1), 0u);
  EXPECT_EQ(d->lastError(), kvro_code::kReadOnly);
  ASSERT_NE(d->SetWritable(), 0u);
  EXPECT_FALSE(d->isReadOnly());
  // A second call has nothing to convert and answers 0; it does not mean that the document is
  // unusable.
  EXPECT_EQ(d->SetWritable(), 0u);
  EXPECT_EQ(serialize(d), before);
  // Node ids are looked up after the conversion and not carried over from the compact form, where
  // they are stream offsets.
  kVroNodeId b = d->GetChild(d->GetRoot());
  EXPECT_STREQ(d->GetAttribute(b, "d"), "3");
  ASSERT_EQ(d->SetAttrValue(b, "c", "changed", 7), kvro_code::kOk);
  EXPECT_EQ(serialize(d), "<r a=\"1\"><b c=\"changed\" d=\"3\">x<i/>A&e;</b><![CDATA[cd]]><?p q?>y</r>");
}

TEST_F(DocTest, ImportNodeAndImportParent) {
  kVroDoc* src = build("<s><t k='v'>text<u/></t><w/></s>");
  kVroDoc* d = writable();
  kVroNodeId r = d->AddElementChild(d->GetDocRoot(), "r", 1, nullptr, nullptr, 0);
  kVroNodeId a = d->AddElementChild(r, "a", 1, nullptr, nullptr, 0);
  // Copies the subtree of t behind a and returns the parent, not the new node.
  EXPECT_EQ(d->ImportNode(r, a, src, src->GetChild(src->GetRoot())), r);
  EXPECT_EQ(serialize(d), "<r><a/><t k=\"v\">text<u/></t></r>");
  EXPECT_EQ(d->ImportNode(r, 0, d, a), r);  // from itself, as first child
  EXPECT_EQ(serialize(d), "<r><a/><a/><t k=\"v\">text<u/></t></r>");
  // The tree to import from must be writable; src is compact, which gives kReadOnly even though d
  // itself could be edited.
  EXPECT_EQ(d->ImportParent(src, 1), kvro_code::kReadOnly);

  // A root holding one child element without children: r ends up inside that child.
  kVroDoc* outer = writable();
  kVroNodeId o = outer->AddElementChild(outer->GetDocRoot(), "o", 1, nullptr, nullptr, 0);
  outer->AddElementChild(o, "p", 1, nullptr, nullptr, 0);
  kVroDoc* inner = writable();
  kVroNodeId ir = inner->AddElementChild(inner->GetDocRoot(), "r", 1, nullptr, "x", 1);
  // The receiver keeps its own content and gets the other tree wrapped around it: r moves into p,
  // the childless element inside o.
  ASSERT_EQ(inner->ImportParent(outer, ir), kvro_code::kOk);
  EXPECT_EQ(serialize(inner), "<o><p><r>x</r></p></o>");

  // Into a compact document: the other tree around the old one, still read-only.
  kVroDoc* compact = build("<?pi?><old a='1'>t</old>");
  // The same outer document is used a second time, so the first import must have left it whole.
  // The id given here is that of the document node.
  ASSERT_EQ(compact->ImportParent(outer, 1), kvro_code::kOk);
  EXPECT_TRUE(compact->isReadOnly());
  EXPECT_EQ(serialize(compact), "<o><p><old a=\"1\">t</old></p></o>");
  // The instruction before the old root is kept even though the serializer does not write it.
  EXPECT_NE(compact->GetXMLMeta(), 0u);
}

TEST_F(DocTest, PointersToTheCharacterEntries) {
  const std::string long240(240, 'x');
  kVroDoc* d = build("<r a='v'>" + long240 + "<![CDATA[cd]]></r>");
  ASSERT_NE(d, nullptr);
  // The same checks run on the compact form and, after SetWritable at the end of the first pass,
  // on the writable one: both must give the same entry layout.
  for (int pass = 0; pass < 2; ++pass) {
    kVroNodeId r = d->GetRoot();
    kVroNodeId text = d->GetChild(r);
    kVroNodeId cdata = d->GetSibling(text);
    kVroNodeId attr = d->GetFirstAttr(r);
    // Points at the length prefix; the text starts right after it. 240 bytes need a prefix of
    // three, so GetText is at t + 3, while the two-byte CDATA text begins at c + 1.
    const uint8_t* t = d->GetTextPtr(text);
    ASSERT_NE(t, nullptr) << pass;
    EXPECT_EQ(hex(t, 3), "F000F0") << pass;
    EXPECT_EQ(reinterpret_cast<const char*>(t + 3), d->GetText(text)) << pass;
    const uint8_t* c = d->GetSkippedTextPtr(cdata);
    ASSERT_NE(c, nullptr) << pass;
    EXPECT_EQ(c[0], 2u) << pass;
    EXPECT_EQ(reinterpret_cast<const char*>(c + 1), d->GetSkippedText(cdata)) << pass;
    const uint8_t* v = d->GetAttrValuePtr(attr);
    ASSERT_NE(v, nullptr) << pass;
    // Length 1, the letter v, and the closing zero.
    EXPECT_EQ(hex(v, 3), "017600") << pass;
    // Not the kind asked for.
    EXPECT_EQ(d->GetTextPtr(cdata), nullptr) << pass;
    EXPECT_EQ(d->GetSkippedTextPtr(text), nullptr) << pass;
    EXPECT_EQ(d->GetTextPtr(r), nullptr) << pass;
    EXPECT_EQ(d->GetAttrValuePtr(r), nullptr) << pass;
    EXPECT_EQ(d->GetTextPtr(0), nullptr) << pass;
    if (pass == 0) {
      ASSERT_NE(d->SetWritable(), 0u);
    }
  }
}

TEST_F(DocTest, MetaNodeView) {
  kVroDoc* d = build("<?pi a?><!DOCTYPE r><r/><?after?>");
  ASSERT_NE(d, nullptr);
  kVroMetaNode pi(*d, d->GetXMLMeta());
  // The kind is checked as a raw number: 0x17 is the 23 that BuilderNodes prints for a processing
  // instruction.
  EXPECT_EQ(pi.GetNodeType(), 0x17);
  kVroMetaNode doctype(*d, pi.GetNextNode());
  EXPECT_EQ(doctype.GetNodeType(), 0x0F);
  EXPECT_EQ(doctype.GetNextNode(), 0u);  // the root element follows
  EXPECT_EQ(d->GetNextMeta(pi.id()), doctype.id());
  kVroMetaNode after(*d, d->GetEpilog());
  EXPECT_EQ(after.GetNodeType(), 0x17);
  EXPECT_EQ(after.GetNextNode(), 0u);  // the end of the stream
  // Id 0 and an id at the end of the used stream both read as kind 0, so a view can be made
  // without checking the id first.
  kVroMetaNode none(*d, 0);
  EXPECT_EQ(none.GetNodeType(), 0);
  EXPECT_EQ(none.GetNextNode(), 0u);
  kVroMetaNode outside(*d, d->GetStructSize());
  EXPECT_EQ(outside.GetNodeType(), 0);
}

TEST_F(DocTest, UpdateTablesAppendsTheOtherTables) {
  kVroDoc* d = build("<r a='1'>t</r>");
  kVroDoc* w = writable();
  kVroAttrList* list = kVroAttrList::Create();
  ASSERT_EQ(list->AddAttribute("k", "value"), 0);
  w->AddElementChild(w->GetDocRoot(), "other", 5, list, "text", 4);
  kVroAttrList::Delete(list);
  // The sizes before the call are also the offsets at which the other document's tables will
  // begin.
  const uint32_t chars = d->GetCharTableSize(), names = d->GetElementTableSize(), attrs = d->GetAttrTableSize();
  ASSERT_EQ(kVroDoc::UpdateTables(d, w), kvro_code::kOk);
  EXPECT_EQ(d->GetCharTableSize(), chars + w->GetCharTableSize());
  EXPECT_EQ(d->GetElementTableSize(), names + w->GetElementTableSize());
  EXPECT_EQ(d->GetAttrTableSize(), attrs + w->GetAttrTableSize());
  // The old texts where they were, the other's behind them.
  EXPECT_EQ(serialize(d), "<r a=\"1\">t</r>");
  uint32_t length = 0;
  // Finds the entry in the other table and shifts it: the text pointer, less the one-byte length
  // prefix, less the start of that table gives the old offset, and chars moves it to its place in
  // d.
  const char* text = d->entryText(chars + uint32_t(w->GetText(w->GetChild(w->GetRoot())) - 1 -
                                                   reinterpret_cast<const char*>(w->charTable())),
                                  &length);
  EXPECT_EQ(std::string(text, length), "text");
  EXPECT_EQ(kVroDoc::UpdateTables(nullptr, w), kvro_code::kInvalidArgument);
}

TEST_F(DocTest, TextRecordsAndStreamGrowth) {
  // Each call writes 08 and the encoded number and moves the position on: 2 bytes for 5, 4 for 240
  // and 5 for 0x10000, so it goes from 2 to 13.
  uint8_t buffer[16] = {};
  uint32_t position = 2;
  kVroDoc::updateText(5, buffer, &position);
  kVroDoc::updateText(240, buffer, &position);
  kVroDoc::updateText(0x10000, buffer, &position);
  EXPECT_EQ(position, 2u + 2 + 4 + 5);
  EXPECT_EQ(hex(buffer + 2, 11), "080508F000F008F1010000");
  kVroDoc* d = build("<r/>");
  // Asks for room beyond the used end, first a little and then far more than this small document
  // uses; 0 means that the space is there.
  EXPECT_EQ(d->checkIndex(d->GetStructSize(), 10), 0);
  EXPECT_EQ(d->checkIndex(d->GetStructSize(), 100000), 0);
  EXPECT_EQ(d->lastError(), kvro_code::kOk);
}

// Compact import: the other tree's records first, the old records right after the last
// one written, their bytes unchanged.
TEST_F(DocTest, ImportParentIntoACompactDocumentKeepsTheOldRecords) {
  struct Case {
    const char* name;
    const char* outerLast;  // what the other root holds
    std::string expected;
    std::string lastRecord;  // hex of the last record written and the link bytes, ?? any byte
  };
  const std::string old = "<old a=\"1\">t<i/></old>";
  // The last record written must link to the old root, and where the link sits depends on its
  // kind. An element uses its child field: 01 without attributes, 04 when the three-byte attribute
  // block lies between. A text changes from 08 to 28 and gets the distance 01 behind it.
  const Case cases[] = {
      {"element without attributes: distance 1", "p", "<o><p>" + old + "</p></o>", "15????0000000001"},
      {"element with attributes: the field before the block", "pk", "<o><p k=\"v\">" + old + "</p></o>",
       "55????00000000040104??"},
      {"text: the next sibling", "x", "<o>x" + old + "</o>", "28??01"},
  };
  for (const Case& c : cases) {
    kVroDoc* d = build("<?pi?>" + old + "<?end?>");
    ASSERT_NE(d, nullptr);
    const uint32_t oldRoot = uint32_t(d->GetRoot());
    // Everything from the old root to the end, epilog included, which must reappear unchanged.
    const std::string before(reinterpret_cast<const char*>(d->stream()) + oldRoot, d->GetStructSize() - oldRoot);
    // Kept relative to the old root, so it still applies once the records have moved.
    const uint32_t epilogAt = uint32_t(d->GetEpilog()) - oldRoot;
    kVroDoc* outer = writable();
    kVroNodeId o = outer->AddElementChild(outer->GetDocRoot(), "o", 1, nullptr, nullptr, 0);
    if (std::string(c.outerLast) == "x") {
      ASSERT_NE(outer->InsertNode(o, 0, outer->CreateTextNode("x", 1)), 0u);
    } else {
      kVroAttrList* list = kVroAttrList::Create();
      // For "p" the list stays empty, and the element must then have no attribute block.
      if (std::string(c.outerLast) == "pk") list->AddAttribute("k", "v");
      outer->AddElementChild(o, "p", 1, list, nullptr, 0);
      kVroAttrList::Delete(list);
    }
    ASSERT_EQ(d->ImportParent(outer, 1), kvro_code::kOk) << c.name;
    EXPECT_TRUE(d->isReadOnly());
    EXPECT_EQ(serialize(d), c.expected) << c.name;
    const uint8_t* st = d->stream();
    const uint32_t used = d->GetStructSize();
    // The old records are the last thing in the stream, so their new start follows from the two
    // sizes.
    const uint32_t moved = used - uint32_t(before.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(st) + moved, before.size()), before) << c.name;
    // The expected record is given in hex, two digits for a byte, hence the halves.
    std::string tail = hex(st + moved - c.lastRecord.size() / 2, c.lastRecord.size() / 2);
    for (size_t i = 0; i < tail.size(); ++i) {
      if (c.lastRecord[i] == '?') tail[i] = '?';
    }
    EXPECT_EQ(tail, c.lastRecord) << c.name;
    EXPECT_EQ(d->GetNodeType(d->GetXMLMeta()), kVroKindPI) << c.name;
    EXPECT_EQ(d->GetEpilog(), moved + epilogAt) << c.name;
    EXPECT_EQ(std::string(d->GetSkippedText(d->GetEpilog())), "end?>") << c.name;
    kVroNodeList* found = d->GetElementsByTagName(d->GetRoot(), "old");
    kVroNodeId oldCopy = found->Item(0);
    kVroNodeList::Delete(found);
    // An id is an offset in the compact form, so the element found by name must sit exactly where
    // the old bytes begin.
    EXPECT_EQ(oldCopy, moved) << c.name;
    EXPECT_EQ(std::string(d->GetAttribute(oldCopy, "a")), "1") << c.name;
  }
}

TEST_F(DocTest, ImportParentIntoACompactDocumentFailsWhole) {
  class FailingAllocator : public tej::kVro::MemAllocator {
   public:
    // Fails one request, the nth, and serves those before and after it, since the counter goes on
    // below zero.
    void* Malloc(size_t size, void*) override { return --left == 0 ? nullptr : std::malloc(size); }
    void Free(void* p, void*) override { std::free(p); }
    int left = 0;
  } failing;
  bool done = false;
  // Moves the failure one allocation further each round until the import needs fewer than nth and
  // succeeds. The documents are built afresh each time, before the hook goes in, so only the
  // import's own requests are counted.
  for (int nth = 1; !done && nth < 50; ++nth) {
    kVroDoc* d = build("<old a='1'>t</old>");
    kVroDoc* outer = writable();
    kVroNodeId o = outer->AddElementChild(outer->GetDocRoot(), "o", 1, nullptr, "x", 1);
    outer->AddElementChild(o, "p", 1, nullptr, nullptr, 0);
    failing.left = nth;
    tej::kVro::SetAllocator(&failing, nullptr);
    kVResult r = d->ImportParent(outer, 1);
    // The hook is removed before the checks, because serializing allocates too.
    tej::kVro::SetAllocator(nullptr, nullptr);
    if (r == kvro_code::kOk) {
      EXPECT_EQ(serialize(d), "<o>x<p><old a=\"1\">t</old></p></o>");
      done = true;
      continue;
    }
    EXPECT_EQ(r, kvro_code::kNoMemory) << nth;
    EXPECT_EQ(d->lastError(), kvro_code::kNoMemory) << nth;
    // After a failure at any step the document must still read as before, with nothing of the
    // other tree in it.
    EXPECT_EQ(serialize(d), "<old a=\"1\">t</old>") << nth;
  }
  // Makes sure that the loop ended with a successful import and not at its limit of 49 rounds.
  EXPECT_TRUE(done);
}

TEST_F(DocTest, SerializeShiftsEveryOffset) {
  kVroDoc* w = writable();
  kVroAttrList* list = kVroAttrList::Create();
  list->AddAttribute("k", "v");
  kVroNodeId e = w->AddElementChild(w->GetDocRoot(), "e", 1, list, "t", 1);
  kVroAttrList::Delete(list);
  kVroDoc* target = build("<r/>");
  // Writing starts at the used end. The call moves position forward but leaves the target's own
  // size alone, which is why start can be read from it afterwards.
  uint32_t position = target->GetStructSize();
  uint32_t last = 0;
  ASSERT_EQ(w->serialize(e, target, 0x100, 0x200, 0x300, &last, &position), kvro_code::kOk);
  // Element kind 5 with children and attributes, name 1 + 0x100, no sibling, field 7
  // (itself and a block of 6 bytes), attribute 0x01 name 1 + 0x300 value 2 + 0x200, text
  // 0x08 at 0 + 0x200.
  const uint32_t start = target->GetStructSize();
  // Read in order: 55, the name 0101, four zero bytes, then 08 covering itself and the seven-byte
  // attribute block. In the block, 01 is followed by F00301 for the name and F00200 for the value.
  // The text record is 08 F00203, since its entry follows the three bytes stored for "v".
  EXPECT_EQ(hex(target->stream() + start, position - start), "550101000000000801F00301F0020008F00203");
  // last marks the start of the final record, the four-byte text.
  EXPECT_EQ(last, position - 4);
  // Offsets the compact records cannot hold.
  EXPECT_EQ(w->serialize(e, target, 0xFFFF, 0, 0, &last, &position), kvro_code::kElementTableFull);
  EXPECT_EQ(target->lastError(), kvro_code::kElementTableFull);
  EXPECT_EQ(w->serialize(e, target, 0, 0xFFFFFF, 0, &last, &position), kvro_code::kTooLong);
  EXPECT_EQ(w->serialize(e, target, 0, 0, 0xFFFFFF, &last, &position), kvro_code::kAttributeTableFull);
  // Added in 32 bits this offset would wrap round to 0 and look valid, so the sum has to be
  // checked without overflow.
  EXPECT_EQ(w->serialize(e, target, 0xFFFFFFFFu, 0, 0, &last, &position), kvro_code::kElementTableFull);
  // The source must be a writable document; a compact one is refused.
  EXPECT_EQ(target->serialize(target->GetRoot(), w, 0, 0, 0, &last, &position), kvro_code::kInvalidArgument);
}

}  // namespace
