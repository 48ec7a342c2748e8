// tej::Xml::Dom: build, inspect, edit and serialise an XML document held by the engine's
// document store (kVroDoc, writable form). Nodes are addressed by value handles
// (NodeId); a Document owns or borrows one engine document; NodeList holds engine node
// lists; Node is a node view with DOM-style navigation.
//
// Handles, strings and lists from a document are valid only while the document lives;
// strings until it changes.
#pragma once

#include <cstdint>

#include "xml/kvro_doc.h"
#include "xml/tej_xml.h"

namespace tej::Xml {

// Connects the ownership code of ImplBase to the engine's documents and node lists, then declares
// the value types and wrappers that callers use. A Document reaches its kVroDoc through
// DocumentImpl and hands out NodeIds, which carry raw document and node pointers. Those go back
// into Document calls, into a NodeList, or into a Node, which unpacks them for navigation. A
// NodeId or Node keeps nothing alive: engine objects belong to the Impl objects, which free them
// on release unless they are marked as references.
template <>
struct EngineTraits<kVroDoc> {
  // ImplBase::initialize returns this result translated. After a failure the object stays in
  // impl_, so isAvailable() is still true and release still calls destroy on it.
  static int32_t init(kVroDoc* d) { return d->Initialize(true); }
  // ImplBase::release follows this with the destructor and kVroMemFree, so the document's contents
  // go here and the object's own memory must stay allocated.
  static void destroy(kVroDoc* d) { d->Destroy(); }
  static int32_t copyInit(kVroDoc* d, const kVroDoc& other) { return d->Initialize(other); }
};

template <>
struct EngineTraits<kVroNodeList> {
  static int32_t init(kVroNodeList* l) { return l->Initialize(nullptr); }
  static void destroy(kVroNodeList* l) { l->Destroy(); }
  static int32_t copyInit(kVroNodeList* l, const kVroNodeList& other) { return l->Initialize(other); }
};

// Serialisation options: only bit 0 of the first word is read (write the declaration).
struct SerializeParameter {
  // All zero by default, which leaves the declaration out; words[0] = 1 asks for it.
  uint32_t words[5] = {0, 0, 0, 0, 0};
};

namespace Dom {

// The values have gaps (2 is followed by 4, 8 by 15), so they can't be treated as a running count
// or as indexes into a dense table.
enum NodeType : int32_t {
  kDocument = 0,
  kAttribute = 1,
  kEntityReference = 2,
  kElement = 4,
  kElementW = 5,
  kCdata = 7,
  kText = 8,
  kDoctype = 15,
  kProcessingInstruction = 23,
  kDoctypeDecl = 31,
  kOther = 40,
};

// A plain value that is copied freely. The pointers are not counted or checked, so a stale handle
// looks the same as a live one.
struct NodeId {
  void* document = nullptr;
  void* node = nullptr;
  bool meta = false;

  NodeId() = default;
  NodeId(void* d, void* n, bool m = false) : document(d), node(n), meta(m) {}
  // Compares identity, not content: two elements with the same name and text differ. The flag
  // counts too, so NodeId(d, n) and NodeId(d, n, true) are unequal.
  bool operator==(const NodeId& o) const { return document == o.document && node == o.node && meta == o.meta; }
  bool operator!=(const NodeId& o) const { return !(*this == o); }
  // True only for 0 and a handle equal to the invalid handle.
  bool operator==(int zero) const;
  // Test validity with id != 0. Against any other number the result is true even for the invalid
  // handle.
  bool operator!=(int zero) const { return !(*this == zero); }
  // Needed because the conversion to void* gives null for each handle: without this overload !id
  // would be true for valid nodes too, just as if (id) is never taken.
  bool operator!() const;
  // Always null: not a validity test.
  operator void*() const { return nullptr; }
  // Drops the document and the meta flag, so the caller must use the id with the document it came
  // from. A null node gives id 0.
  kVroNodeId engineNode() const { return kVroNodeId(node); }
};

// Node::wrap returns this for engine id 0, so a failed step is recognised by comparing with it.
extern const NodeId invalidNodeId;

class Document;

class DocumentImpl : public ImplBase<kVroDoc> {
 public:
  explicit DocumentImpl(const Initializer* initializer) : ImplBase<kVroDoc>(initializer) {}
  // Runs before the base destructor releases the engine document. ImplBase::terminate does not
  // free the text, so ending the document that way needs a separate clearText.
  ~DocumentImpl() override { clearText(); }
  void clearText();
  char* text = nullptr;  // the last serialisation (engine memory)
};

class NodeList;

class Document {
 public:
  Document() = default;
  ~Document();
  // Spelled out because a memberwise copy would leave two documents holding the same DocumentImpl.
  Document(const Document& other);
  Document& operator=(const Document& other);

  int initialize(const Initializer* initializer);
  int terminate();
  bool isAvailable() const;

  // Navigation.
  NodeId getDocRoot() const;
  NodeId getRoot() const;
  NodeId getFirstChild(const NodeId& id) const;
  NodeId getLastChild(const NodeId& id) const;
  NodeId getSibling(const NodeId& id) const;
  NodeId getParent(const NodeId& id) const;
  NodeId getFirstAttr(const NodeId& id) const;
  NodeId getNextAttr(const NodeId& id) const;
  NodeId getXmlMeta() const;

  // Text queries.
  String getNodeName(const NodeId& id) const;
  String getText(const NodeId& id) const;
  String getAttrName(const NodeId& id) const;
  String getAttrValue(const NodeId& id) const;
  String getSkippedText(const NodeId& id) const;
  String getEntity(const NodeId& id) const;
  String getAttribute(const NodeId& id, const String* name) const;

  int getNodeType(const NodeId& id) const;
  int getEntityType(const NodeId& id) const;
  bool hasChildNodes(const NodeId& id) const;
  bool hasAttributes(const NodeId& id) const;
  bool isReadOnly() const;
  int getStatus() const;
  void resetStatus();

  // Building and editing.
  NodeId addElementChild(const NodeId& parent, const String* name, const AttributeList* attrs, const String* text);
  NodeId createElement(const String* name, const AttributeList* attrs, const String* text);
  NodeId createTextNode(const String* text);
  NodeId insertNode(const NodeId& parent, const NodeId& previous, const NodeId& node);
  NodeId removeChild(const NodeId& child, const NodeId& parent);
  NodeId importNode(const NodeId& parent, const NodeId& reference, const Document* other, const NodeId& otherNode);
  NodeId setWritable();
  int setText(const NodeId& id, const String* text);
  int setAttrValue(const NodeId& id, const char* name, const String* value);
  int setAttribute(const NodeId& id, const char* name, const String* value);
  int setAttributeList(const NodeId& id, const AttributeList* attrs);
  int removeAttribute(const NodeId& id, const char* name);
  int removeAttributes(const NodeId& id);
  int recurseDelete(const NodeId& id);
  int importParent(const Document* other, const NodeId& id);

  // Lists.
  int getChildNodes(const NodeId& id, NodeList* list) const;
  int getAttributes(const NodeId& id, NodeList* list) const;
  int getElementsByTagName(const NodeId& id, const String* name, NodeList* list) const;

  int serialize(const SerializeParameter* parameter, String* out);

  // Null both without a DocumentImpl and when that object holds no engine document, so one test
  // covers both cases.
  kVroDoc* engine() const { return impl_ != nullptr ? impl_->getImpl() : nullptr; }
  const Initializer* initializer() const { return impl_ != nullptr ? impl_->initializer() : nullptr; }

 private:
  NodeId make(kVroNodeId node) const;
  NodeId wrap(kVroNodeId node) const;
  NodeId buildElement(const NodeId* parent, const String* name, const AttributeList* attrs, const String* text);
  int fillList(NodeList* list, kVroNodeList* engineList) const;
  int prepareList(NodeList* list) const;

  DocumentImpl* impl_ = nullptr;
};

class NodeListImpl : public ImplBaseCopyable<kVroNodeList> {
 public:
  explicit NodeListImpl(const Initializer* initializer) : ImplBaseCopyable<kVroNodeList>(initializer) {}
  // Not freed by this class. ImplBaseCopyable::copy duplicates the engine list but leaves this
  // pointer as it was, so it has to be set separately.
  kVroDoc* document = nullptr;
};

class NodeList {
 public:
  NodeList() = default;
  ~NodeList();
  NodeList(const NodeList& other);
  NodeList& operator=(const NodeList&) = delete;

  int initialize(const Initializer* initializer);
  int terminate();
  uint32_t getLength() const;
  void clear();
  NodeId item(uint32_t index) const;
  // Returns a handle by value, so assigning to list[i] does not change the list.
  NodeId operator[](uint32_t index) const { return item(index); }
  NodeId insertFirst(const NodeId& id);
  NodeId insertLast(const NodeId& id);
  NodeId removeItem(const NodeId& id);
  NodeId findItem(const NodeId& id) const;
  NodeId findItem(const char* name) const;
  bool isAvailable() const { return impl_ != nullptr && impl_->isAvailable(); }

 private:
  // Lets Document reach impl_ when it fills a list for the caller.
  friend class Document;
  kVroDoc* document() const;
  NodeListImpl* impl_ = nullptr;
};

// Whether a node of that kind can have children, and whether it can have one of that kind.
bool canHaveChildNode(int parentKind);
bool canHaveChildNode(int parentKind, int childKind);

class Node {
 public:
  Node() = default;
  // The cast from void* can't be checked, so id.document must really point to a kVroDoc. The meta
  // flag survives in id_ alone.
  explicit Node(const NodeId& id)
      : id_(id), document_(static_cast<kVroDoc*>(id.document)), node_(kVroNodeId(id.node)) {}

  int getNodeType() const;
  NodeId getParentNode() const;
  NodeId getFirstChild() const;
  NodeId getLastChild() const;
  NodeId getNextSibling() const;
  NodeId insertBefore(const NodeId& newId, const NodeId& reference);
  NodeId removeChild(const NodeId& child);
  NodeId appendChild(const NodeId& child);
  String getNodeName() const;
  String getNodeValue() const;
  bool hasChildNodes() const;
  bool hasAttributes() const;
  // Looks at the stored values and does not ask the engine whether the node still exists.
  bool isAvailable() const { return document_ != nullptr && node_ != 0; }
  Document* getOwnerDocument() const;
  const NodeId& id() const { return id_; }

 private:
  // The new handle keeps this node's document and has meta false, even when id_ has it set.
  NodeId wrap(kVroNodeId n) const { return n != 0 ? NodeId(document_, reinterpret_cast<void*>(n)) : invalidNodeId; }

  NodeId id_;
  kVroDoc* document_ = nullptr;
  kVroNodeId node_ = 0;
  [[maybe_unused]] void* reserved_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace Dom
}  // namespace tej::Xml
