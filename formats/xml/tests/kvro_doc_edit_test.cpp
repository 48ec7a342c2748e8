// Compact documents made writable, edited and serialized give what Python's xml.etree
// builds from the same edits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "etree_check.h"
#include "xml/kvro_doc.h"
#include "xml/kvro_xml_to_d.h"

namespace {

// Carries out Edit records on a writable document through the engine's own calls, finding each
// target by a path of child positions. It borrows the edited document but owns the ones parsed for
// imports, and deletes those in its destructor.
class Editor {
 public:
  explicit Editor(kVroDoc* d) : d_(d) {}
  ~Editor() {
    for (kVroDoc* o : others_) kVroDoc::Delete(o);
  }

  // Counts elements and passes over text, as etree's child indexes do: in "text<i/>" index 0 is i.
  // The count goes down on elements alone, because the kind is tested first. Both element kinds
  // are accepted, since the same code walks the writable document and the compact import sources.
  // Returns 0 when there are too few.
  static kVroNodeId elementChild(const kVroDoc* d, kVroNodeId parent, int index) {
    for (kVroNodeId c = d->GetChild(parent); c != 0; c = d->GetSibling(c)) {
      int32_t k = d->GetNodeType(c);
      if ((k == kVroKindElement || k == kVroKindWElement) && index-- == 0) return c;
    }
    return 0;
  }
  // An empty path names the root element.
  static kVroNodeId find(const kVroDoc* d, const std::vector<int>& path) {
    kVroNodeId n = d->GetRoot();
    for (int i : path) n = elementChild(d, n, i);
    return n;
  }

  // True when the edit was carried out; a target that is not found or an unknown operation gives
  // false, which fails the test.
  bool apply(const Edit& e) {
    kVroNodeId n = find(d_, e.path);
    if (n == 0) return false;
    if (e.op == "add") {
      kVroAttrList* l = kVroAttrList::Create();
      for (auto& [k, v] : e.attrs) l->AddAttribute(k.c_str(), v.c_str());
      // A null text means no text was given, which hasText keeps apart from an empty string.
      kVroNodeId c = d_->AddElementChild(n, e.a.data(), uint32_t(e.a.size()), l, e.hasText ? e.b.data() : nullptr,
                                         uint32_t(e.b.size()));
      kVroAttrList::Delete(l);
      return c != 0;
    }
    if (e.op == "insert") {
      kVroNodeId fresh = d_->CreateElement(e.a.data(), uint32_t(e.a.size()), nullptr, nullptr, 0);
      // InsertNode places the new node after prev, and 0 makes it the first child. To land at
      // index 1 it goes behind element 0.
      kVroNodeId prev = e.index > 0 ? elementChild(d_, n, e.index - 1) : 0;
      return d_->InsertNode(n, prev, fresh) == fresh;
    }
    if (e.op == "remove") {
      kVroNodeId parent = d_->GetParent(n);
      // RemoveChild merely unlinks the node; RecurseDelete then disposes of it with its subtree.
      if (d_->RemoveChild(n, parent) != n) return false;
      d_->RecurseDelete(n);
      return true;
    }
    if (e.op == "rename") {
      // A new element with the same attributes takes the old one's children and place.
      kVroAttrList* l = kVroAttrList::Create();
      // The attributes are copied while the old element still exists.
      for (kVroNodeId a = d_->GetFirstAttr(n); a != 0; a = d_->GetNextAttr(a)) {
        l->AddAttribute(d_->GetAttrName(a), d_->GetAttrValue(a));
      }
      kVroNodeId fresh = d_->CreateElement(e.a.data(), uint32_t(e.a.size()), l, nullptr, 0);
      kVroAttrList::Delete(l);
      kVroNodeId last = 0;
      // Takes the first child until none is left and puts each behind the one moved before, so
      // text and elements keep their order.
      while (kVroNodeId c = d_->GetChild(n)) {
        d_->RemoveChild(c, n);
        d_->InsertNode(fresh, last, c);
        last = c;
      }
      // GetParent gives 0 for the root element, so its place is under the document node.
      kVroNodeId parent = n == d_->GetRoot() ? d_->GetDocRoot() : d_->GetParent(n);
      // The old element marks the place for the new one, so it must stay linked until the
      // insertion is done.
      d_->InsertNode(parent, n, fresh);
      d_->RemoveChild(n, parent);
      d_->RecurseDelete(n);
      return true;
    }
    if (e.op == "set") return d_->SetAttrValue(n, e.a.c_str(), e.b.data(), uint32_t(e.b.size())) == 0;
    if (e.op == "unset") return d_->RemoveAttribute(n, e.a.c_str()) == 0;
    if (e.op == "text") return d_->SetText(n, e.a.data(), int32_t(e.a.size())) == 0;
    if (e.op == "import") {
      kVroDoc* other = nullptr;
      if (kVUtils::GetDocumentFromBuffer(e.a.data(), e.a.size(), &other) != 0) return false;
      others_.push_back(other);
      // Appends the chosen subtree after the last child; success is reported by returning the
      // parent.
      return d_->ImportNode(n, d_->GetLastChild(n), other, find(other, e.sub)) == n;
    }
    return false;
  }

 private:
  kVroDoc* d_;
  // Import sources, kept until the editor goes away.
  std::vector<kVroDoc*> others_;
};

// A null text leaves hasText unset, so the new element gets no text child.
Edit add(std::vector<int> path, const char* name, std::vector<std::pair<std::string, std::string>> attrs = {},
         const char* text = nullptr) {
  Edit e;
  e.op = "add";
  e.path = std::move(path);
  e.a = name;
  e.attrs = std::move(attrs);
  if (text != nullptr) {
    e.hasText = true;
    e.b = text;
  }
  return e;
}
// The meaning of a and b depends on the operation: new name, attribute name and value, text, or
// XML to import.
Edit op(const char* o, std::vector<int> path, const char* a = "", const char* b = "") {
  Edit e;
  e.op = o;
  e.path = std::move(path);
  e.a = a;
  e.b = b;
  return e;
}
Edit insert(std::vector<int> path, int index, const char* name) {
  Edit e = op("insert", std::move(path), name);
  e.index = index;
  return e;
}
// The sub path is followed inside the imported XML, from its root.
Edit import(std::vector<int> path, const char* xml, std::vector<int> sub) {
  Edit e = op("import", std::move(path), xml);
  e.sub = std::move(sub);
  return e;
}

// Edits run in order, and each path refers to the tree as the earlier edits left it. In "mixed",
// items 1 and 2 become 1, 2, 3, then 2, 3, then head, 2, 3, so {0, 1} renames item 2 and {0, 2}
// changes the text of item 3.
struct Case {
  const char* name;
  const char* input;
  std::vector<Edit> edits;
};

TEST(DocEdits, MatchEtree) {
  const Case cases[] = {
      {"insert", "<r><a/><b/></r>", {insert({}, 1, "mid"), insert({}, 0, "first"), add({}, "last")}},
      {"remove", "<r><a><x/></a><b>t</b><c/></r>", {op("remove", {1}), op("remove", {0, 0})}},
      {"rename", "<r k='v'><a x='1'>text<i/></a><b/></r>", {op("rename", {0}, "renamed"), op("rename", {}, "top")}},
      {"attributes",
       "<r a='1' b='2' c='3'><e/></r>",
       {op("set", {}, "b", "changed"), op("set", {}, "d", "new & <odd> \"quoted\""), op("unset", {}, "a"),
        op("set", {0}, "only", "one"), op("set", {}, "c", "a much longer value than before")}},
      {"text", "<r><a>old</a><b/></r>", {op("text", {0}, "new"), op("text", {1}, "fresh < & >"), op("text", {0}, "a longer text")}},
      {"import",
       "<r><a/></r>",
       {import({0}, "<o><p q='1'>x<s>y</s></p><z/></o>", {0}), import({}, "<o><p/><z w='2'/></o>", {1})}},
      {"mixed",
       "<doc><list><item n='1'>one</item><item n='2'>two</item></list></doc>",
       {add({0}, "item", {{"n", "3"}}, "three"), op("remove", {0, 0}), op("set", {0, 0}, "n", "20"),
        insert({0}, 0, "head"), op("rename", {0, 1}, "entry"), op("text", {0, 2}, "THREE")}},
      {"characters", "<r>caf&#233; &amp; &lt;tea&gt;</r>", {add({}, "x", {{"a", "\xC3\xA9\t\n"}}, "\xE2\x82\xAC")}},
  };
  tej::kVro::IncrementInstanceCount();
  for (const Case& c : cases) {
    kVroDoc* d = nullptr;
    ASSERT_EQ(kVUtils::GetDocumentFromBuffer(c.input, std::strlen(c.input), &d), kvro_code::kOk) << c.name;
    // Parsing gives the compact form, which refuses edits until SetWritable converts it; a zero
    // return would mean that no conversion took place.
    ASSERT_TRUE(d->isReadOnly());
    ASSERT_NE(d->SetWritable(), 0u) << c.name;
    {
      // This inner scope ends the editor, and with it the import sources, before the edited
      // document is deleted.
      Editor editor(d);
      for (const Edit& e : c.edits) EXPECT_TRUE(editor.apply(e)) << c.name << " " << e.op;
      kVUtils w;
      char* text = nullptr;
      uint32_t size = 0;
      ASSERT_EQ(w.kVToXML(d, &text, &size, true), kvro_code::kOk);
      std::string ours(text, size);
      // The serializer's buffer belongs to the caller and is released once it is copied.
      kVroMemFree(text);
      // The same edits are applied to the same input on the Python side; an empty answer means
      // both results agree.
      EXPECT_EQ(etreeCompare(c.input, c.edits, ours), "") << c.name << ": " << ours;
    }
    kVroDoc::Delete(d);
  }
  tej::kVro::DecrementInstanceCount();
}

}  // namespace
