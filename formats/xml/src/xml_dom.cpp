// The XML library's document interface over the engine's document store.
#include <cstring>

#include "object_impl.h"
#include "xml/kvro_xml_to_d.h"
#include "xml/tej_xml_dom.h"

namespace tej::Xml::Dom {

// The common "no node" answer of this interface, returned for a missing document and for a step
// that leads nowhere.
const NodeId invalidNodeId{};

// Serves comparisons with a literal 0: id == 0 is true for the invalid id, while id == 5 is false
// for every id.
bool NodeId::operator==(int zero) const { return zero == 0 && *this == invalidNodeId; }
bool NodeId::operator!() const { return *this == invalidNodeId; }

namespace {

// The length is read after the call that filled it (argument order is unspecified).
String text(const char* p, const uint32_t* n) { return p != nullptr ? String(p, *n) : String(); }

// Elements come in two kinds, so code that asks for an element must test through here and not
// against kElement alone.
bool isElement(int32_t kind) { return kind == kElement || kind == kElementW; }

// One step through the engine from a node (child, sibling, parent, attribute);
// invalid without a document or where there is no such node.
template <class Step>
NodeId follow(kVroDoc* d, Step step, const NodeId& id) {
  if (d == nullptr) return invalidNodeId;
  // step is a pointer to one of the engine's navigation methods, which lets one function carry the
  // null checks for all of them. The engine answers 0 when there is no such node.
  kVroNodeId n = (d->*step)(id.engineNode());
  return n != 0 ? NodeId(d, reinterpret_cast<void*>(n)) : invalidNodeId;
}

// One of a node's texts (name, value, ...); empty without a document.
template <class Query>
String textOf(const kVroDoc* d, Query query, const NodeId& id) {
  if (d == nullptr) return String();
  uint32_t n = 0;
  const char* p = (d->*query)(id.engineNode(), &n);
  return text(p, &n);
}

}  // namespace

// ---- document life cycle ----

void DocumentImpl::clearText() {
  // The pointer is cleared with the release, so a second call does not free the same buffer again.
  kVroMemFree(text);
  text = nullptr;
}

Document::~Document() { terminate(); }

// Runs through the assignment, which reads impl_ to decide whether to create one; impl_ must
// therefore start out null.
Document::Document(const Document& other) { *this = other; }

Document& Document::operator=(const Document& other) {
  // A source without a document changes nothing: the target keeps the document it had instead of
  // becoming empty.
  if (this == &other || other.engine() == nullptr) return *this;
  if (impl_ == nullptr) {
    impl_ = Object::create<DocumentImpl>(other.impl_->initializer());
    if (impl_ == nullptr) return *this;
  }
  // The serialized text belongs to the document held until now, so it is dropped before the
  // reference changes.
  impl_->clearText();
  // Both objects now work on the same engine document. No nodes are copied, so an edit through one
  // is visible through the other.
  impl_->setReference(other.engine());
  impl_->setLastError(0);
  // The engine document records one owner, so the latest copy takes that place from the source.
  other.engine()->setOwner(this);
  return *this;
}

int Document::initialize(const Initializer* initializer) {
  // An object in use is refused because initializeImpl() overwrites impl_ without releasing it;
  // call terminate() first.
  if (impl_ != nullptr) return result::kAlreadyInitialized;
  if (initializer == nullptr || !initializer->isStarted()) return result::kNotInitialized;
  return initializeImpl(initializer, impl_);
}

int Document::terminate() {
  kVroDoc* d = impl_ != nullptr ? impl_->getImpl() : nullptr;
  // The owner is cleared only if it is still this object, since a later copy may have taken over.
  // It happens before terminateImpl(), while the engine document can still be reached through
  // impl_.
  if (d != nullptr && d->owner() == this) d->setOwner(nullptr);
  return terminateImpl(impl_);
}

bool Document::isAvailable() const { return engine() != nullptr; }

// Does not test the node: a 0 from the engine gives an id that names the document but has a null
// node. wrap() returns invalidNodeId in that case.
NodeId Document::make(kVroNodeId node) const { return NodeId(engine(), reinterpret_cast<void*>(node)); }

NodeId Document::wrap(kVroNodeId node) const { return node != 0 && engine() != nullptr ? make(node) : invalidNodeId; }

// ---- navigation and queries ----

NodeId Document::getDocRoot() const { return engine() != nullptr ? wrap(engine()->GetDocRoot()) : invalidNodeId; }
NodeId Document::getRoot() const { return engine() != nullptr ? wrap(engine()->GetRoot()) : invalidNodeId; }
NodeId Document::getFirstChild(const NodeId& id) const { return follow(engine(), &kVroDoc::GetChild, id); }
NodeId Document::getLastChild(const NodeId& id) const { return follow(engine(), &kVroDoc::GetLastChild, id); }
NodeId Document::getSibling(const NodeId& id) const { return follow(engine(), &kVroDoc::GetSibling, id); }
NodeId Document::getParent(const NodeId& id) const { return follow(engine(), &kVroDoc::GetParent, id); }
NodeId Document::getFirstAttr(const NodeId& id) const { return follow(engine(), &kVroDoc::GetFirstAttr, id); }
NodeId Document::getNextAttr(const NodeId& id) const { return follow(engine(), &kVroDoc::GetNextAttr, id); }
NodeId Document::getXmlMeta() const {
  if (engine() == nullptr) return invalidNodeId;
  kVroNodeId m = engine()->GetXMLMeta();
  // Built directly because of the third constructor argument, which follow() and make() do not
  // set.
  return m != 0 ? NodeId(engine(), reinterpret_cast<void*>(m), true) : invalidNodeId;
}

String Document::getNodeName(const NodeId& id) const { return textOf(engine(), &kVroDoc::GetNodeName, id); }
String Document::getText(const NodeId& id) const { return textOf(engine(), &kVroDoc::GetText, id); }
String Document::getAttrName(const NodeId& id) const { return textOf(engine(), &kVroDoc::GetAttrName, id); }
String Document::getAttrValue(const NodeId& id) const { return textOf(engine(), &kVroDoc::GetAttrValue, id); }
String Document::getSkippedText(const NodeId& id) const { return textOf(engine(), &kVroDoc::GetSkippedText, id); }
String Document::getEntity(const NodeId& id) const { return textOf(engine(), &kVroDoc::GetEntity, id); }
// Walks the attributes in order and returns the value of the first match. A missing attribute, an
// empty name and a missing document all give an empty String.
String Document::getAttribute(const NodeId& id, const String* name) const {
  if (engine() == nullptr || name == nullptr || name->empty()) return String();
  // Compare the whole name, which need not be zero-terminated.
  for (kVroNodeId a = engine()->GetFirstAttr(id.engineNode()); a != 0; a = engine()->GetNextAttr(a)) {
    uint32_t nl = 0;
    const char* an = engine()->GetAttrName(a, &nl);
    // The lengths are compared first, so "id" does not match "idx" and memcmp() never reads past
    // the shorter name.
    if (an != nullptr && nl == name->length && std::memcmp(an, name->ptr, nl) == 0) {
      uint32_t vl = 0;
      return text(engine()->GetAttrValue(a, &vl), &vl);
    }
  }
  return String();
}

int Document::getNodeType(const NodeId& id) const {
  // -1 stands for "no node", so it cannot be confused with a kind; getEntityType() answers 0
  // without a document instead.
  if (engine() == nullptr || id.node == nullptr) return -1;
  return engine()->GetNodeType(id.engineNode());
}
int Document::getEntityType(const NodeId& id) const {
  return engine() != nullptr ? engine()->GetEntityType(id.engineNode()) : 0;
}
bool Document::hasChildNodes(const NodeId& id) const {
  return engine() != nullptr && engine()->HasChildNodes(id.engineNode());
}
bool Document::hasAttributes(const NodeId& id) const {
  return engine() != nullptr && engine()->HasAttributes(id.engineNode());
}
// An object that was never initialized counts as read-only, while an initialized one that has no
// document yet does not.
bool Document::isReadOnly() const {
  if (impl_ == nullptr) return true;
  if (engine() == nullptr) return false;
  return engine()->isReadOnly();
}
int Document::getStatus() const {
  return engine() != nullptr ? kVResultToResultType(engine()->lastError()) : result::kNotInitialized;
}
// Clears the stored error of the engine document, which other copies of this object share, so
// their getStatus() changes too.
void Document::resetStatus() {
  if (engine() != nullptr) engine()->setLastError(0);
}

// ---- building and editing ----

NodeId Document::buildElement(const NodeId* parent, const String* name, const AttributeList* attrs,
                              const String* text) {
  if (engine() == nullptr || name == nullptr || name->empty()) return invalidNodeId;
  const kVroAttrList* list = attrs != nullptr ? attrs->engine() : nullptr;
  // Null and empty text are passed on in one form, a null pointer with length 0, so the engine
  // sees a single case for "no text".
  const char* t = text != nullptr && !text->empty() ? text->ptr : nullptr;
  uint32_t tl = t != nullptr ? text->length : 0;
  // Without a parent the element is created on its own, and insertNode() can place it later.
  kVroNodeId n = parent != nullptr
                     ? engine()->AddElementChild(parent->engineNode(), name->ptr, name->length, list, t, tl)
                     : engine()->CreateElement(name->ptr, name->length, list, t, tl);
  return make(n);
}

NodeId Document::addElementChild(const NodeId& parent, const String* name, const AttributeList* attrs,
                                 const String* text) {
  return buildElement(&parent, name, attrs, text);
}

NodeId Document::createElement(const String* name, const AttributeList* attrs, const String* text) {
  return buildElement(nullptr, name, attrs, text);
}

NodeId Document::createTextNode(const String* text) {
  // Empty text is refused here, although appendChild() on a node view does create an empty text
  // node.
  if (engine() == nullptr || text == nullptr || text->empty()) return invalidNodeId;
  return make(engine()->CreateTextNode(text->ptr, text->length));
}

// The new node goes after previous: Node::appendChild() passes the last child in this position to
// add at the end.
NodeId Document::insertNode(const NodeId& parent, const NodeId& previous, const NodeId& node) {
  if (engine() == nullptr) return invalidNodeId;
  return make(engine()->InsertNode(parent.engineNode(), previous.engineNode(), node.engineNode()));
}

NodeId Document::removeChild(const NodeId& child, const NodeId& parent) {
  if (engine() == nullptr) return invalidNodeId;
  return make(engine()->RemoveChild(child.engineNode(), parent.engineNode()));
}

NodeId Document::importNode(const NodeId& parent, const NodeId& reference, const Document* other,
                            const NodeId& otherNode) {
  // Both documents must be present, because the engine reads from one while it writes to the
  // other.
  if (engine() == nullptr || other == nullptr || other->engine() == nullptr) return invalidNodeId;
  return make(engine()->ImportNode(parent.engineNode(), reference.engineNode(), other->engine(),
                                   otherNode.engineNode()));
}

NodeId Document::setWritable() {
  if (engine() == nullptr) return invalidNodeId;
  return make(engine()->SetWritable());
}

int Document::setText(const NodeId& id, const String* text) {
  if (engine() == nullptr) return result::kNotInitialized;
  // Only a null pointer is refused. An empty String goes through to the engine, unlike in
  // createTextNode().
  if (text == nullptr) return result::kInvalidArgument;
  return kVResultToResultType(engine()->SetText(id.engineNode(), text->ptr, int32_t(text->length)));
}

int Document::setAttrValue(const NodeId& id, const char* name, const String* value) {
  if (engine() == nullptr) return result::kNotInitialized;
  if (value == nullptr) return result::kInvalidArgument;
  return kVResultToResultType(engine()->SetAttrValue(id.engineNode(), name, value->ptr, value->length));
}

int Document::setAttribute(const NodeId& id, const char* name, const String* value) {
  if (engine() == nullptr) return result::kNotInitialized;
  if (value == nullptr) return result::kInvalidArgument;
  return kVResultToResultType(engine()->AddAttr(id.engineNode(), name, value->ptr, value->length));
}

int Document::setAttributeList(const NodeId& id, const AttributeList* attrs) {
  if (engine() == nullptr) return result::kNotInitialized;
  // A list object without an engine list behind it is treated like a null argument.
  if (attrs == nullptr || attrs->engine() == nullptr) return result::kInvalidArgument;
  return kVResultToResultType(engine()->SetAttributeList(id.engineNode(), attrs->engine()));
}

int Document::removeAttribute(const NodeId& id, const char* name) {
  if (engine() == nullptr) return result::kNotInitialized;
  return kVResultToResultType(engine()->RemoveAttribute(id.engineNode(), name));
}

int Document::removeAttributes(const NodeId& id) {
  if (engine() == nullptr) return result::kNotInitialized;
  return kVResultToResultType(engine()->RemoveAttribute(id.engineNode()));
}

int Document::recurseDelete(const NodeId& id) {
  kVroDoc* d = engine();
  if (d == nullptr) return result::kNotInitialized;
  kVroNodeId n = id.engineNode();
  // A null node, a read-only document and the document node itself are left alone, and the call
  // still reports success.
  if (n == 0 || d->isReadOnly() || n == d->GetDocRoot()) return result::kOk;
  // A node still linked into the tree is unlinked first, so that no parent keeps a
  // pointer to freed memory.
  kVResult saved = d->lastError();
  // The root element's parent is taken as the document node directly; GetParent() is asked only
  // for other nodes.
  kVroNodeId parent = n == d->GetRoot() ? d->GetDocRoot() : d->GetParent(n);
  // A parent of 0 means the node is already detached, so there is nothing to unlink.
  if (parent != 0) d->RemoveChild(n, parent);
  // Puts back the error that stood before the unlinking, so that getStatus() does not show a side
  // effect of this internal step.
  d->setLastError(saved);
  d->RecurseDelete(n);
  return result::kOk;
}

int Document::importParent(const Document* other, const NodeId& id) {
  if (engine() == nullptr) return result::kNotInitialized;
  if (other == nullptr) return result::kInvalidArgument;
  // A null pointer is a wrong argument, but an object without a document is reported as not
  // initialized, as it would be for this document.
  if (other->engine() == nullptr) return result::kNotInitialized;
  return kVResultToResultType(engine()->ImportParent(other->engine(), id.engineNode()));
}

// ---- lists ----

int Document::prepareList(NodeList* list) const {
  // Readies the caller's list for a new result. An existing object is emptied and reused;
  // otherwise one is created, so the caller need not initialize the list first. Callers check
  // engine() beforehand, which makes impl_ usable below.
  if (list->impl_ != nullptr) {
    list->impl_->terminate();
    return result::kOk;
  }
  list->impl_ = Object::create<NodeListImpl>(impl_->initializer());
  return list->impl_ != nullptr ? result::kOk : result::kNoMemory;
}

// Hands the engine's list to the list object, together with the document that item() needs to
// build ids. prepareList() must have succeeded, since impl_ is used unchecked.
int Document::fillList(NodeList* list, kVroNodeList* engineList) const {
  list->impl_->set(engineList);
  list->impl_->document = engine();
  return result::kOk;
}

int Document::getChildNodes(const NodeId& id, NodeList* list) const {
  if (engine() == nullptr) return result::kNotInitialized;
  if (list == nullptr) return result::kInvalidArgument;
  int r = prepareList(list);
  if (r != result::kOk) return r;
  kVroNodeList* l = engine()->GetChildNodes(id.engineNode());
  // The list was emptied before the engine was asked, so after kNoList it no longer holds its
  // earlier content.
  if (l == nullptr) return result::kNoList;
  return fillList(list, l);
}

int Document::getAttributes(const NodeId& id, NodeList* list) const {
  if (engine() == nullptr) return result::kNotInitialized;
  if (list == nullptr) return result::kInvalidArgument;
  int r = prepareList(list);
  if (r != result::kOk) return r;
  kVroNodeList* l = engine()->GetAttributes(id.engineNode());
  if (l == nullptr) return result::kNoList;
  return fillList(list, l);
}

int Document::getElementsByTagName(const NodeId& id, const String* name, NodeList* list) const {
  if (engine() == nullptr) return result::kNotInitialized;
  if (list == nullptr || name == nullptr || name->empty()) return result::kInvalidArgument;
  int r = prepareList(list);
  if (r != result::kOk) return r;
  // Whole names match, not prefixes: the name is compared with its terminating zero.
  auto* z = static_cast<char*>(impl_->allocate(name->length + 1));
  if (z == nullptr) return result::kNoMemory;
  std::memcpy(z, name->ptr, name->length);
  z[name->length] = 0;
  // Only a name that is exactly one asterisk selects all elements; an asterisk inside a longer
  // name is an ordinary character here.
  bool all = name->length == 1 && name->ptr[0] == '*';
  kVroNodeList* l = nullptr;
  // "item" is passed with length 5, so its closing zero is compared with the "s" of "items" and
  // the two differ. The asterisk is passed with length 1, without the zero.
  kVResult e = engine()->GetElementsByTagName2(id.engineNode(), z, all ? 1 : name->length + 1, &l);
  impl_->deallocate(z);
  if (e != kvro_code::kOk) {
    // On an error the list has not been handed to fillList(), so it is still this method's to
    // delete.
    kVroNodeList::Delete(l);
    return kVResultToResultType(e);
  }
  return fillList(list, l);
}

// ---- serialisation ----

int Document::serialize(const SerializeParameter* parameter, String* out) {
  if (engine() == nullptr) return result::kNotInitialized;
  if (out == nullptr) return result::kInvalidArgument;
  // The earlier text is released before the new one is made, so after a failure neither is
  // available and *out is empty.
  impl_->clearText();
  *out = String();
  // The lowest bit of the first word asks for the XML declaration; without a parameter none is
  // written.
  bool declaration = parameter != nullptr && (parameter->words[0] & 1) != 0;
  kVUtils writer;
  char* t = nullptr;
  uint32_t size = 0;
  kVResult r = writer.kVToXML(engine(), &t, &size, declaration);
  if (r != kvro_code::kOk) return kVResultToResultType(r);
  // The buffer belongs to impl_ from here on. The next serialize() or an assignment to this
  // document frees it through clearText(), so the caller must not.
  impl_->text = t;
  *out = String(t, size);
  return result::kOk;
}

// ---- node lists ----

NodeList::~NodeList() { terminate(); }

NodeList::NodeList(const NodeList& other) {
  // Copying a list without an object, or running out of memory, leaves the new list empty; a
  // constructor has no result code to report it.
  if (other.impl_ == nullptr) return;
  impl_ = Object::create<NodeListImpl>(other.impl_->initializer());
  if (impl_ == nullptr) return;
  impl_->copy(*other.impl_);
  impl_->document = other.impl_->document;
}

int NodeList::initialize(const Initializer* initializer) {
  if (impl_ != nullptr) return result::kAlreadyInitialized;
  return initializeImpl(initializer, impl_);
}

int NodeList::terminate() { return terminateImpl(impl_); }

kVroDoc* NodeList::document() const {
  if (impl_ == nullptr) return nullptr;
  // Looked up from the engine list on first use and then remembered, which covers lists whose
  // document was not set by fillList().
  if (impl_->document == nullptr && impl_->getImpl() != nullptr) impl_->document = impl_->getImpl()->document();
  return impl_->document;
}

uint32_t NodeList::getLength() const { return isAvailable() ? impl_->getImpl()->Length() : 0; }

// Empties the list but keeps its object, so it can be filled again; NodeList::terminate() releases
// the object as well.
void NodeList::clear() {
  if (impl_ != nullptr) impl_->terminate();
}

NodeId NodeList::item(uint32_t index) const {
  // Valid indexes end one below the length: with 3 entries, 2 is the last and 3 gives the invalid
  // id.
  if (!isAvailable() || index >= getLength()) return invalidNodeId;
  return NodeId(document(), reinterpret_cast<void*>(impl_->getImpl()->Item(index)));
}

// The result pairs the engine's answer with the document named by id, not with the list's own.
// insertLast(), removeItem() and findItem() by id do the same.
NodeId NodeList::insertFirst(const NodeId& id) {
  if (!isAvailable()) return invalidNodeId;
  return NodeId(id.document, reinterpret_cast<void*>(impl_->getImpl()->InsertFirst(id.engineNode())));
}

NodeId NodeList::insertLast(const NodeId& id) {
  if (!isAvailable()) return invalidNodeId;
  return NodeId(id.document, reinterpret_cast<void*>(impl_->getImpl()->InsertLast(id.engineNode())));
}

NodeId NodeList::removeItem(const NodeId& id) {
  if (!isAvailable()) return invalidNodeId;
  return NodeId(id.document, reinterpret_cast<void*>(impl_->getImpl()->RemoveItem(id.engineNode())));
}

NodeId NodeList::findItem(const NodeId& id) const {
  if (!isAvailable()) return invalidNodeId;
  return NodeId(id.document, reinterpret_cast<void*>(impl_->getImpl()->FindItem(id.engineNode())));
}

// Searches in list order and returns the first entry with that name, so later entries of the same
// name are not reached.
NodeId NodeList::findItem(const char* name) const {
  if (!isAvailable() || name == nullptr) return invalidNodeId;
  kVroDoc* d = document();
  if (d == nullptr) return invalidNodeId;
  for (uint32_t i = 0; i < getLength(); ++i) {
    kVroNodeId n = impl_->getImpl()->Item(i);
    const char* nn = d->GetNodeName(n);
    // An entry without a node name is tried as an attribute, so the search works on lists from
    // getChildNodes() and from getAttributes().
    if (nn == nullptr) nn = d->GetAttrName(n);
    if (nn != nullptr && std::strcmp(nn, name) == 0) return NodeId(d, reinterpret_cast<void*>(n));
  }
  return invalidNodeId;
}

// ---- node views ----

bool canHaveChildNode(int parentKind) {
  // A quick test of the parent alone. Passing it is not enough: kind 2 is accepted here, but the
  // two-argument form allows it no child.
  return parentKind == 0 || parentKind == 1 || parentKind == 2 || parentKind == 4 || parentKind == 5 ||
         parentKind == 40;
}

bool canHaveChildNode(int parentKind, int childKind) {
  // The allowed pairs of parent and child kinds. Parents 4 and 5 share one set; parent 0 takes the
  // same set without 7 and 8. For example, 4 may hold 8, but 0 may not.
  switch (parentKind) {
    case 0:
      return childKind == 4 || childKind == 5 || childKind == 23 || childKind == 31;
    case 1:
      return childKind == 8;
    case 4:
    case 5:
      return childKind == 4 || childKind == 5 || childKind == 7 || childKind == 8 || childKind == 23 ||
             childKind == 31;
    case 40:
      return childKind == 2 || childKind == 8;
    default:
      return false;
  }
}

// Without a document the kind is -1. getNodeName() and getNodeValue() build on this and have no
// null check of their own.
int Node::getNodeType() const { return document_ != nullptr ? document_->GetNodeType(node_) : -1; }
NodeId Node::getParentNode() const { return document_ != nullptr ? wrap(document_->GetParent(node_)) : invalidNodeId; }
NodeId Node::getFirstChild() const { return document_ != nullptr ? wrap(document_->GetChild(node_)) : invalidNodeId; }
NodeId Node::getLastChild() const {
  return document_ != nullptr ? wrap(document_->GetLastChild(node_)) : invalidNodeId;
}
NodeId Node::getNextSibling() const {
  return document_ != nullptr ? wrap(document_->GetSibling(node_)) : invalidNodeId;
}

NodeId Node::insertBefore(const NodeId& newId, const NodeId& reference) {
  if (document_ == nullptr) return invalidNodeId;
  return wrap(document_->InsertNode(node_, reference.engineNode(), newId.engineNode()));
}

NodeId Node::removeChild(const NodeId& child) {
  if (document_ == nullptr) return invalidNodeId;
  return wrap(document_->RemoveChild(child.engineNode(), node_));
}

String Node::getNodeName() const {
  int32_t kind = getNodeType();
  uint32_t n = 0;
  // The document node has a fixed name that is not read from the engine.
  if (kind == kDocument) return String("xml", 3);
  if (isElement(kind)) return text(document_->GetNodeName(node_, &n), &n);
  if (kind == kAttribute) return text(document_->GetAttrName(node_, &n), &n);
  return String();
}

String Node::getNodeValue() const {
  int32_t kind = getNodeType();
  uint32_t n = 0;
  // Must come first: the last line of this method uses document_ for every kind not handled before
  // it.
  if (kind < 0) return String();
  // Fixed text as well; the length counts 8 characters for the name with its equals sign and 5 for
  // the quoted number, 13 in all.
  if (kind == kDocument) return String("version=\"1.0\"", 13);
  if (kind == kAttribute) return text(document_->GetAttrValue(node_, &n), &n);
  if (kind == kText) return text(document_->GetText(node_, &n), &n);
  if (kind == kEntityReference) return text(document_->GetEntity(node_, &n), &n);
  if (isElement(kind)) return String();
  // The remaining kinds, such as kCdata, keep their content as skipped text.
  return text(document_->GetSkippedText(node_, &n), &n);
}

bool Node::hasChildNodes() const { return document_ != nullptr && document_->HasChildNodes(node_); }
bool Node::hasAttributes() const { return document_ != nullptr && document_->HasAttributes(node_); }

// Gives the Document that last registered itself with setOwner(), or null once that one has
// terminated. The cast requires that only Document objects are registered.
Document* Node::getOwnerDocument() const {
  return document_ != nullptr ? static_cast<Document*>(document_->owner()) : nullptr;
}

// Adds the content of child to this node, depending on both kinds. The child node itself is not
// moved, and on success the id returned is the child's own, not that of a node created here.
NodeId Node::appendChild(const NodeId& child) {
  if (document_ == nullptr || node_ == 0 || child.document == nullptr || child.node == nullptr) return invalidNodeId;
  Node c(child);
  int32_t parentKind = getNodeType();
  int32_t childKind = c.getNodeType();
  // The second test alone decides which pairs are allowed; an id whose kind is -1 also fails here,
  // before any content is read.
  if (!canHaveChildNode(parentKind) || !canHaveChildNode(parentKind, childKind)) return invalidNodeId;
  String value;
  if (childKind == kEntityReference || childKind == kText) value = c.getNodeValue();
  // Replaces a null pointer, so the calls below get a valid one even when the length is 0.
  const char* v = value.ptr != nullptr ? value.ptr : "";
  // These parents hold their text directly, so the value is appended to them and no new node is
  // made.
  if ((parentKind == kOther && (childKind == kEntityReference || childKind == kText)) ||
      (parentKind == kAttribute && childKind == kText)) {
    return document_->appendNodeText(node_, v, value.length) == kvro_code::kOk ? child : invalidNodeId;
  }
  if (isElement(parentKind)) {
    // Checked before a node is created, so nothing has to be undone for a read-only document.
    if (document_->isReadOnly()) return invalidNodeId;
    kVroNodeId fresh = 0;
    if (childKind == kText) {
      // Empty text still gets a node of its own, made by CreateLeaf() with length 0.
      fresh = value.length > 0 ? document_->CreateTextNode(v, value.length) : document_->CreateLeaf(kText, "", 0);
    } else if (childKind == kCdata || childKind == kProcessingInstruction || childKind == kDoctypeDecl) {
      fresh = document_->CreateLeaf(uint8_t(childKind), "", 0);
    }
    if (fresh == 0) return invalidNodeId;
    // Inserting after the current last child puts the new node at the end.
    kVroNodeId last = document_->GetLastChild(node_);
    if (document_->InsertNode(node_, last, fresh) == 0) {
      // The node was not linked in, so no tree would ever release it; it is deleted here.
      document_->nonRecurseDelete(fresh);
      return invalidNodeId;
    }
    return child;
  }
  return invalidNodeId;
}

}  // namespace tej::Xml::Dom
