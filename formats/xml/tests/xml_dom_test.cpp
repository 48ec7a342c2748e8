// The document interface: handles, navigation, editing, lists, node views and
// serialisation; documents built from scratch read back by Python's xml.etree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "etree_check.h"
#include "xml/tej_xml_dom.h"

namespace {

using namespace tej::Xml;
using Dom::NodeId;

// Counts the blocks handed out and not yet returned, which lets the fixture detect leaks at the
// end of each test.
class MallocAllocator : public MemAllocator {
 public:
  void* allocate(uint32_t size, void*) override {
    ++live;
    // malloc(0) may return null, which a caller could take for lack of memory, so at least one
    // byte is requested.
    return std::malloc(size == 0 ? 1 : size);
  }
  void deallocate(void* p, void*) override {
    --live;
    std::free(p);
  }
  int64_t live = 0;
};

// The document depends on the initializer and the initializer on the allocator, so they are set up
// in that order and taken down in reverse. Objects local to a test body are destroyed before
// TearDown runs, so whatever they fail to return is also seen by the live count.
class DomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.allocator = &a_;
    ASSERT_EQ(init_.initialize(&p_), result::kOk);
    ASSERT_EQ(doc_.initialize(&init_), result::kOk);
  }
  void TearDown() override {
    doc_.terminate();
    EXPECT_EQ(init_.terminate(), result::kOk);
    // Has to come last, since the initializer may hold blocks until it is terminated.
    EXPECT_EQ(a_.live, 0);
  }
  std::string write(Dom::Document& d, bool declaration = false) {
    SerializeParameter sp;
    // The first word switches on the XML declaration in front of the root element.
    sp.words[0] = declaration ? 1 : 0;
    String out;
    EXPECT_EQ(d.serialize(&sp, &out), result::kOk);
    return std::string(out.ptr, out.length);
  }
  // An empty String may carry a null pointer, from which std::string must not be built, so an
  // empty literal stands in for it.
  static std::string str(const String& s) { return std::string(s.ptr != nullptr ? s.ptr : "", s.length); }

  MallocAllocator a_;
  InitParameter p_;
  Initializer init_;
  Dom::Document doc_;
};

TEST_F(DomTest, Handles) {
  EXPECT_TRUE(Dom::invalidNodeId == 0);
  EXPECT_FALSE(Dom::invalidNodeId != 0);
  EXPECT_TRUE(Dom::invalidNodeId != 1);
  EXPECT_TRUE(!Dom::invalidNodeId);
  NodeId some(&doc_, &doc_);
  EXPECT_FALSE(some == 0);
  EXPECT_FALSE(!some);
  // The conversion to void* gives null even for this handle, which is not null itself. Test a
  // handle with ! or by comparing it with 0, not through the pointer.
  EXPECT_EQ(static_cast<void*>(some), nullptr);
  // The third constructor argument takes part in the comparison: the same two pointers with a
  // different flag make a different handle.
  EXPECT_NE(some, NodeId(&doc_, &doc_, true));
}

TEST_F(DomTest, LifeCycle) {
  Dom::Document d;
  EXPECT_EQ(d.terminate(), result::kNotInitialized);
  EXPECT_TRUE(d.isReadOnly());
  EXPECT_TRUE(!d.getRoot());
  EXPECT_EQ(d.getStatus(), result::kNotInitialized);
  Initializer stopped;
  // An initializer that was never started is treated like a null one, and d stays uninitialised
  // for the checks further down.
  EXPECT_EQ(d.initialize(&stopped), result::kNotInitialized);
  EXPECT_EQ(d.initialize(nullptr), result::kNotInitialized);
  EXPECT_EQ(doc_.initialize(&init_), result::kAlreadyInitialized);
  EXPECT_FALSE(doc_.isReadOnly());
  String out;
  EXPECT_EQ(d.serialize(nullptr, &out), result::kNotInitialized);
  EXPECT_EQ(doc_.serialize(nullptr, nullptr), result::kInvalidArgument);
  // A copy borrows the engine document and records itself as its owner.
  String r("root");
  NodeId root = doc_.addElementChild(doc_.getDocRoot(), &r, nullptr, nullptr);
  {
    Dom::Document copy(doc_);
    EXPECT_EQ(copy.engine(), doc_.engine());
    EXPECT_EQ(Dom::Node(root).getOwnerDocument(), &copy);
    EXPECT_EQ(str(copy.getNodeName(copy.getRoot())), "root");
  }
  // The copy has been destroyed by now and the root is still readable, so destroying a borrowing
  // copy leaves the engine document alone.
  EXPECT_EQ(str(doc_.getNodeName(doc_.getRoot())), "root");
}

TEST_F(DomTest, BuildNavigateAndSerialize) {
  AttributeList attrs;
  ASSERT_EQ(attrs.initialize(&init_), result::kOk);
  ASSERT_EQ(attrs.addAttribute(String("id"), String("7")), result::kOk);
  String status("status"), item("item"), value("v & <w>"), empty("");
  NodeId root = doc_.addElementChild(doc_.getDocRoot(), &status, &attrs, nullptr);
  ASSERT_FALSE(!root);
  // An empty or null name creates nothing and gives a null handle. The serialised text further
  // down confirms it, with just the two items under the root.
  EXPECT_TRUE(!doc_.addElementChild(root, &empty, nullptr, nullptr));
  EXPECT_TRUE(!doc_.addElementChild(root, nullptr, nullptr, nullptr));
  NodeId a = doc_.addElementChild(root, &item, nullptr, &value);
  // A created element belongs to the document but has no parent until insertNode links it. The
  // arguments there are the parent, the node to insert after, and the new node, so b follows a.
  NodeId b = doc_.createElement(&item, &attrs, nullptr);
  EXPECT_EQ(doc_.insertNode(root, a, b), b);
  EXPECT_EQ(doc_.setAttribute(b, "n", &value), result::kOk);
  // Changes the "id" that b received from attrs. The root was made from the same list and still
  // prints id="7", so each element has its own copy of the attributes.
  EXPECT_EQ(doc_.setAttrValue(b, "id", &item), result::kOk);
  // b has no attribute called "item"; that is only a value. A missing attribute reads as an empty
  // string.
  EXPECT_EQ(str(doc_.getAttribute(b, &item)), "");
  String idName("id");
  EXPECT_EQ(str(doc_.getAttribute(b, &idName)), "item");
  // Escaping depends on the place: ">" becomes &gt; in text but is left as it is in an attribute
  // value, while "&" and "<" are escaped in both.
  EXPECT_EQ(write(doc_), "<status id=\"7\"><item>v &amp; &lt;w&gt;</item><item id=\"item\" n=\"v &amp; &lt;w>\"/></status>");
  // rfind with start position 0 can match only at the very beginning, so this tests for a prefix.
  EXPECT_EQ(write(doc_, true).rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<status", 0), 0u);

  EXPECT_EQ(doc_.getFirstChild(root), a);
  EXPECT_EQ(doc_.getLastChild(root), b);
  EXPECT_EQ(doc_.getSibling(a), b);
  EXPECT_EQ(doc_.getParent(b), root);
  EXPECT_TRUE(!doc_.getLastChild(b));
  EXPECT_TRUE(!doc_.getFirstChild(b));
  EXPECT_EQ(str(doc_.getText(doc_.getFirstChild(a))), "v & <w>");
  NodeId attr = doc_.getFirstAttr(b);
  EXPECT_EQ(str(doc_.getAttrName(attr)), "id");
  EXPECT_EQ(str(doc_.getAttrName(doc_.getNextAttr(attr))), "n");
  EXPECT_EQ(doc_.getNodeType(a), Dom::kElementW);
  EXPECT_EQ(doc_.getNodeType(Dom::invalidNodeId), -1);
  EXPECT_TRUE(doc_.hasAttributes(b));
  EXPECT_TRUE(doc_.hasChildNodes(root));
  // The two refused names above left no error behind: a null handle can come back while the status
  // is still kOk.
  EXPECT_EQ(doc_.getStatus(), result::kOk);

  EXPECT_EQ(doc_.removeAttribute(b, "id"), result::kOk);
  EXPECT_EQ(doc_.removeAttributes(root), result::kOk);
  // Removing only unlinks the node and returns it, so a stays valid and is deleted in a separate
  // call. The child comes first in the argument list, then the parent.
  EXPECT_EQ(doc_.removeChild(a, root), a);
  EXPECT_EQ(doc_.recurseDelete(a), result::kOk);
  // Deleting a node still in the tree unlinks it first.
  NodeId c = doc_.addElementChild(b, &item, nullptr, &value);
  EXPECT_EQ(doc_.recurseDelete(c), result::kOk);
  EXPECT_EQ(write(doc_), "<status><item n=\"v &amp; &lt;w>\"/></status>");
  String text("changed");
  EXPECT_EQ(doc_.setText(b, &text), result::kOk);
  EXPECT_EQ(write(doc_), "<status><item n=\"v &amp; &lt;w>\">changed</item></status>");
  EXPECT_EQ(doc_.setText(b, nullptr), result::kInvalidArgument);
}

TEST_F(DomTest, FailedCreationKeepsTheDocument) {
  std::string big(1025, 'n');
  String name(big.data(), uint32_t(big.size()));
  // A name that is one byte too long does not stop the creation. The element exists with its name
  // cut to 1024 bytes, and only the status tells of it.
  NodeId root = doc_.addElementChild(doc_.getDocRoot(), &name, nullptr, nullptr);
  EXPECT_EQ(doc_.getStatus(), int32_t(0x80850200));  // cut to 1024 bytes
  EXPECT_EQ(doc_.getNodeName(root).length, 1024u);
  // Clears the code left by the long name, so that the last check can see only what the attribute
  // list causes.
  doc_.resetStatus();
  AttributeList many;
  ASSERT_EQ(many.initialize(&init_), result::kOk);
  // The list itself accepts all 129 attributes; the refusal comes when an element is to be created
  // from them.
  for (int i = 0; i < 129; ++i) {
    std::string n = "a" + std::to_string(i);
    ASSERT_EQ(many.addAttribute(String(n.c_str()), String("v")), result::kOk);
  }
  String e("e");
  NodeId failed = doc_.addElementChild(root, &e, &many, nullptr);
  // The failed handle has a null node but is not equal to invalidNodeId, so comparing with
  // invalidNodeId would miss this failure. Look at the node or at the status.
  EXPECT_NE(failed, Dom::invalidNodeId);
  EXPECT_EQ(failed.node, nullptr);
  EXPECT_EQ(doc_.getStatus(), result::kTooManyAttributes);
}

TEST_F(DomTest, Lists) {
  String r("r"), item("item"), items("items"), star("*"), empty("");
  NodeId root = doc_.addElementChild(doc_.getDocRoot(), &r, nullptr, nullptr);
  doc_.addElementChild(root, &item, nullptr, nullptr);
  NodeId plural = doc_.addElementChild(root, &items, nullptr, nullptr);
  doc_.addElementChild(plural, &item, nullptr, nullptr);
  doc_.setAttribute(root, "k", &item);
  Dom::NodeList list;
  EXPECT_EQ(list.getLength(), 0u);
  EXPECT_TRUE(!list.item(0));
  // A refused search leaves the list unavailable, so it has to be filled by a successful call
  // before it can be used.
  EXPECT_EQ(doc_.getElementsByTagName(root, &empty, &list), result::kInvalidArgument);
  EXPECT_FALSE(list.isAvailable());
  EXPECT_EQ(doc_.getElementsByTagName(root, nullptr, &list), result::kInvalidArgument);
  ASSERT_EQ(doc_.getElementsByTagName(root, &item, &list), result::kOk);
  EXPECT_EQ(list.getLength(), 2u);  // whole names: "items" is not an "item"
  EXPECT_TRUE(!list.item(2));
  ASSERT_EQ(doc_.getElementsByTagName(root, &star, &list), result::kOk);
  // "*" matches the starting element too: r, its child item, items, and the item inside that. The
  // starting element comes first, as the next check shows.
  EXPECT_EQ(list.getLength(), 4u);
  EXPECT_EQ(list[0], root);
  EXPECT_EQ(list.findItem("items"), plural);
  ASSERT_EQ(doc_.getChildNodes(root, &list), result::kOk);
  EXPECT_EQ(list.getLength(), 2u);
  EXPECT_EQ(list.removeItem(plural).node, plural.node);
  EXPECT_EQ(list.getLength(), 1u);
  EXPECT_EQ(list.findItem(plural).node, nullptr);
  EXPECT_EQ(list.insertFirst(plural), plural);
  EXPECT_EQ(list.item(0), plural);
  // The list is reused without being cleared. The result replaces the two entries it held, which
  // leaves the single attribute.
  ASSERT_EQ(doc_.getAttributes(root, &list), result::kOk);
  EXPECT_EQ(list.getLength(), 1u);
  EXPECT_EQ(str(doc_.getAttrName(list.item(0))), "k");
  Dom::NodeList copy(list);  // node lists are not copied
  EXPECT_EQ(copy.getLength(), 0u);
  Dom::NodeList own;
  EXPECT_EQ(own.initialize(&init_), result::kOk);
  EXPECT_EQ(own.initialize(&init_), result::kAlreadyInitialized);
  EXPECT_EQ(own.terminate(), result::kOk);
  EXPECT_EQ(own.terminate(), result::kNotInitialized);
}

TEST_F(DomTest, NodeViews) {
  String r("r"), t("text");
  NodeId root = doc_.addElementChild(doc_.getDocRoot(), &r, nullptr, nullptr);
  doc_.setAttribute(root, "k", &t);
  Dom::Node docNode(doc_.getDocRoot());
  // The document node shows itself as the XML declaration: "xml" is its name and the content of
  // the declaration its value.
  EXPECT_EQ(str(docNode.getNodeName()), "xml");
  EXPECT_EQ(str(docNode.getNodeValue()), "version=\"1.0\"");
  Dom::Node rootNode(root);
  EXPECT_EQ(str(rootNode.getNodeName()), "r");
  // The root was added under getDocRoot(), but its view reports no parent, so a walk upwards ends
  // at the root element.
  EXPECT_EQ(rootNode.getParentNode(), Dom::invalidNodeId);
  Dom::Node attr(doc_.getFirstAttr(root));
  EXPECT_EQ(attr.getNodeType(), Dom::kAttribute);
  EXPECT_EQ(str(attr.getNodeName()), "k");
  EXPECT_EQ(str(attr.getNodeValue()), "text");
  NodeId text = doc_.createTextNode(&t);
  EXPECT_EQ(rootNode.appendChild(text), text);  // copies the text
  // The value was "text" and becomes "texttext". Since appending copies, the text node itself
  // stays unlinked and is deleted separately near the end of the test.
  EXPECT_EQ(attr.appendChild(text), text);      // extends the value
  NodeId other = doc_.createElement(&r, nullptr, nullptr);
  EXPECT_TRUE(!rootNode.appendChild(other));  // elements are not appended
  // Without a reference node the element goes to the front, so <r/> is written before the text
  // that was appended earlier.
  EXPECT_EQ(rootNode.insertBefore(other, Dom::invalidNodeId), other);
  EXPECT_EQ(write(doc_), "<r k=\"texttext\"><r/>text</r>");
  EXPECT_EQ(rootNode.removeChild(other), other);
  EXPECT_EQ(doc_.recurseDelete(other), result::kOk);
  EXPECT_EQ(doc_.recurseDelete(text), result::kOk);
  EXPECT_TRUE(Dom::canHaveChildNode(40));
  EXPECT_FALSE(Dom::canHaveChildNode(8));
  EXPECT_TRUE(Dom::canHaveChildNode(0, 23));
  EXPECT_FALSE(Dom::canHaveChildNode(1, 4));
  EXPECT_TRUE(Dom::canHaveChildNode(40, 2));
}

TEST_F(DomTest, ImportFromAnotherDocument) {
  Dom::Document other;
  ASSERT_EQ(other.initialize(&init_), result::kOk);
  String o("o"), p("p"), x("x"), r("r");
  NodeId oroot = other.addElementChild(other.getDocRoot(), &o, nullptr, nullptr);
  NodeId op = other.addElementChild(oroot, &p, nullptr, &x);
  other.setAttribute(op, "q", &x);
  NodeId root = doc_.addElementChild(doc_.getDocRoot(), &r, nullptr, nullptr);
  // The source document must be given even though the handle of the node came from it; without it
  // nothing is imported.
  EXPECT_TRUE(!doc_.importNode(root, Dom::invalidNodeId, nullptr, op));
  // Returns the receiving node, not the imported one. The copy is deep, with attribute and text,
  // and the original stays in its own document, where importParent finds it below.
  EXPECT_EQ(doc_.importNode(root, Dom::invalidNodeId, &other, op), root);
  EXPECT_EQ(write(doc_), "<r><p q=\"x\">x</p></r>");
  EXPECT_EQ(doc_.importParent(nullptr, root), result::kInvalidArgument);
  // The receiving node would be p's text; text holds no children, so p takes the old
  // root in front of its own children.
  EXPECT_EQ(doc_.importParent(&other, root), result::kOk);
  // Reading from the outside in: o and p come from the other document, then r with the p imported
  // earlier, and finally the "x" that p held already.
  EXPECT_EQ(write(doc_), "<o><p q=\"x\"><r><p q=\"x\">x</p></r>x</p></o>");
  EXPECT_EQ(other.terminate(), result::kOk);
}

// Documents built from scratch, serialised and read back by xml.etree.
TEST_F(DomTest, FromScratchMatchesEtree) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
  };
  auto root = [](const char* n) {
    Edit e;
    e.op = "root";
    e.a = n;
    return e;
  };
  auto add = [](std::vector<int> path, const char* n, std::vector<std::pair<std::string, std::string>> attrs,
                const char* text) {
    Edit e;
    e.op = "add";
    e.path = std::move(path);
    e.a = n;
    e.attrs = std::move(attrs);
    // A null text means no text at all, which differs from an empty one, so the distinction is
    // kept in hasText and not read from the string.
    if (text != nullptr) {
      e.hasText = true;
      e.b = text;
    }
    return e;
  };
  auto set = [](std::vector<int> path, const char* k, const char* v) {
    Edit e;
    e.op = "set";
    e.path = std::move(path);
    e.a = k;
    e.b = v;
    return e;
  };
  // The tab and line break in the "unicode" attribute are there on purpose: an XML reader turns
  // literal ones in attribute values into blanks, so they survive only if they are written as
  // character references.
  const Case cases[] = {
      {"status",
       {root("status"), add({}, "title", {{"id", "CUSA00001"}}, "Game & <Co>"), add({}, "progress", {}, "50"),
        add({}, "chunks", {{"count", "3"}}, nullptr), add({2}, "chunk", {{"n", "0"}, {"state", "done"}}, nullptr),
        add({2}, "chunk", {{"n", "1"}}, "\"quoted\" 'single'"), set({}, "version", "1.0 \"beta\" <x> & y")}},
      {"unicode",
       {root("r"), add({}, "caf\xC3\xA9", {{"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 10\t\n"}}, "\xE6\x97\xA5\xE6\x9C\xAC")}},
      {"deep", {root("a"), add({}, "b", {}, nullptr), add({0}, "c", {}, nullptr), add({0, 0}, "d", {}, "leaf")}},
  };
  for (const Case& c : cases) {
    Dom::Document d;
    ASSERT_EQ(d.initialize(&init_), result::kOk);
    for (const Edit& e : c.edits) {
      NodeId n = d.getRoot();
      for (int i : e.path) {
        NodeId k = d.getFirstChild(n);
        // A path counts element children only. On a text node the index is lowered before the loop
        // raises it again, so the step is not counted. With i = 0 and text as the first child, j
        // goes from 0 to -1 and back to 0, and the loop stops at the first element.
        for (int j = 0; j < i || d.getNodeType(k) == Dom::kText; ++j) {
          if (d.getNodeType(k) == Dom::kText) --j;
          k = d.getSibling(k);
        }
        n = k;
      }
      String name(e.a.data(), uint32_t(e.a.size()));
      if (e.op == "root") {
        ASSERT_FALSE(!d.addElementChild(d.getDocRoot(), &name, nullptr, nullptr));
      } else if (e.op == "add") {
        AttributeList attrs;
        attrs.initialize(&init_);
        // The strings point into the edit's own pairs, which outlive this attribute list.
        for (auto& [k, v] : e.attrs) attrs.addAttribute(String(k.c_str()), String(v.c_str()));
        String text(e.b.data(), uint32_t(e.b.size()));
        ASSERT_FALSE(!d.addElementChild(n, &name, &attrs, e.hasText ? &text : nullptr));
      } else if (e.op == "set") {
        String v(e.b.data(), uint32_t(e.b.size()));
        ASSERT_EQ(d.setAttribute(n, e.a.c_str(), &v), result::kOk);
      }
    }
    std::string ours = write(d, true);
    EXPECT_EQ(etreeCompare(nullptr, c.edits, ours), "") << c.name << ": " << ours;
  }
}

}  // namespace
