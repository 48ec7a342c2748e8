// The document store: life cycle, reading in both forms, the compact append operations
// used by the builder, the name tables and the node lists.
#include "xml/kvro_doc.h"

#include <cstring>
#include <new>

#include "kvro_frames.h"

namespace {

// Assembled byte by byte, so a record may start at any offset without alignment concerns and the
// stream reads the same on any host. 70000 is stored as 00 01 11 70.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint8_t* zeroBlock(uint32_t size) {
  auto* p = static_cast<uint8_t*>(kVroMemAlloc(size));
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

// The upper bits of a type byte are flags that linkChild and addElement set later, so the kind has
// to be masked out before it is compared.
bool isElementKind(uint8_t type) {
  uint8_t k = type & 0x0F;
  return k == kVroKindElement || k == kVroKindWElement;
}

}  // namespace

// ---- index encoding ----

uint32_t kvro_index::put(uint8_t* p, uint32_t v) {
  // The first byte alone tells the width: 239 is stored as EF, 240 as F0 00 F0, 65535 as F0 FF FF
  // and 65536 as F1 01 00 00. The longest form keeps 24 bits, so v must stay below 1 << 24.
  if (v <= 239) {
    p[0] = uint8_t(v);
    return 1;
  }
  if (v <= 0xFFFF) {
    p[0] = 0xF0;
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
    return 3;
  }
  p[0] = 0xF1;
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
  return 4;
}

uint32_t kVroDoc::GetIndex(const uint8_t* p) {
  uint8_t b = p[0];
  if (b <= 239) return b;
  if (b == 0xF0) return uint32_t(p[1]) << 8 | p[2];
  // put writes F1 for the four-byte form; F4 is accepted with the same layout.
  if (b == 0xF1 || b == 0xF4) return uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  if (b == 0xFF) return 0;
  return 1;
}

// ---- name tables ----

void kVroNameTable::Initialize() {
  // Drops the chain heads without freeing the entries, so a table that has been filled must go
  // through Destroy first.
  for (auto& b : buckets_) b = nullptr;
}

void kVroNameTable::Destroy() {
  // b refers to the bucket itself, so the loop leaves each head null. A second Destroy then finds
  // nothing, and the table can be filled again.
  for (auto& b : buckets_) {
    while (b != nullptr) {
      Entry* next = b->next;
      kVroMemFree(b);
      b = next;
    }
  }
}

uint32_t kVroNameTable::hash(const uint8_t* text, uint32_t length) {
  uint32_t h = 0;
  // Treats the name as one base-256 number and reduces it at each step, which keeps h below
  // kBuckets for a name of any length. An empty name lands in bucket 0.
  for (uint32_t i = 0; i < length; ++i) h = (h * 256 + text[i]) % kBuckets;
  return h;
}

// Finds a name or adds it, and returns the offset of its first character. A stored name is a
// length byte, the characters and a zero. In an empty table "item" takes bytes 0 to 5, the result
// is 1 and *used becomes 6. Offset 0 is therefore never a name, which nameAt relies on. The caller
// must have made room already, as enterName does.
int32_t kVroNameTable::lookNins(const uint8_t* text, uint32_t length, uint8_t* table, uint32_t* used) {
  uint32_t h = hash(text, length);
  for (Entry* e = buckets_[h]; e != nullptr; e = e->next) {
    if (e->length == length && std::memcmp(table + e->offset, text, length) == 0) return e->offset;
  }
  // Allocated before the table is touched, so a failure leaves both the table and *used as they
  // were.
  auto* e = static_cast<Entry*>(kVroMemAlloc(sizeof(Entry)));
  if (e == nullptr) return -1;
  uint32_t at = *used;
  table[at] = uint8_t(length);
  if (length > 0) std::memcpy(table + at + 1, text, length);
  table[at + 1 + length] = 0;
  *used = at + length + 2;
  // Entries keep offsets, not pointers, because grow may move the table between two calls.
  e->offset = int32_t(at + 1);
  e->length = length;
  e->next = buckets_[h];
  buckets_[h] = e;
  return e->offset;
}

// ---- node lists ----

kVResult kVroNodeList::Initialize(kVroDoc* doc) {
  clear();
  doc_ = doc;
  return kvro_code::kOk;
}

// A list takes its names from a document, so without one it is only reset and the call reports
// kNotProvided. The copying form below ends here too.
kVResult kVroNodeList::Initialize() {
  clear();
  doc_ = nullptr;
  return kvro_code::kNotProvided;
}

kVResult kVroNodeList::Initialize(const kVroNodeList&) { return Initialize(); }

kVroNodeId kVroNodeList::InsertFirst(kVroNodeId node) {
  auto* item = static_cast<struct Item*>(kVroMemAlloc(sizeof(struct Item)));
  // 0 reports a lack of memory. That is unambiguous because 0 is not a node identifier in either
  // form of the document.
  if (item == nullptr) return 0;
  *item = {node, first_, nullptr};
  if (first_ != nullptr) first_->prev = item;
  first_ = item;
  if (last_ == nullptr) last_ = item;
  ++count_;
  // The items already present all move up by one place, so the remembered index follows its item.
  // Otherwise Item would count from the wrong position.
  ++cursorIndex_;
  return node;
}

kVroNodeId kVroNodeList::InsertLast(kVroNodeId node) {
  auto* item = static_cast<struct Item*>(kVroMemAlloc(sizeof(struct Item)));
  if (item == nullptr) return 0;
  *item = {node, nullptr, last_};
  if (last_ != nullptr) last_->next = item;
  last_ = item;
  if (first_ == nullptr) first_ = item;
  ++count_;
  return node;
}

kVroNodeId kVroNodeList::Item(uint32_t index) const {
  // This also keeps count_ - 1 below from wrapping around on an empty list.
  if (index >= count_) return 0;
  // Start from whichever of the first item, the last item and the cursor is nearest.
  const struct Item* i = first_;
  uint32_t at = 0;
  if (count_ - 1 - index < index) {
    i = last_;
    at = count_ - 1;
  }
  // With 10 items and index 7, the last item (9) is 2 steps away and beats the first, which is 7
  // away; a cursor at 6 is 1 step away and beats both. Reading a list in order thus costs one step
  // per call.
  if (cursor_ != nullptr &&
      (index > cursorIndex_ ? index - cursorIndex_ : cursorIndex_ - index) < (index > at ? index - at : at - index)) {
    i = cursor_;
    at = cursorIndex_;
  }
  for (; at < index; ++at) i = i->next;
  for (; at > index; --at) i = i->prev;
  // Even a const read moves the cursor, so two threads may not call Item on the same list without
  // a lock.
  cursor_ = i;
  cursorIndex_ = index;
  return i->node;
}

kVroNodeId kVroNodeList::RemoveItem(kVroNodeId node) {
  for (struct Item* i = first_; i != nullptr; i = i->next) {
    // Only the first occurrence is removed; a node that was inserted twice stays in the list once.
    // The node itself is not touched.
    if (i->node != node) continue;
    (i->prev != nullptr ? i->prev->next : first_) = i->next;
    (i->next != nullptr ? i->next->prev : last_) = i->prev;
    kVroMemFree(i);
    --count_;
    // The cursor may point at the item just freed, and the indexes behind it have shifted, so it
    // is forgotten rather than adjusted.
    cursor_ = nullptr;
    return node;
  }
  return 0;
}

kVroNodeId kVroNodeList::FindItem(const char* name) const {
  if (name == nullptr || doc_ == nullptr) return 0;
  for (const struct Item* i = first_; i != nullptr; i = i->next) {
    // GetNodeName gives a text node's text as its name, so in a list of mixed children a text
    // equal to the name matches as well.
    const char* n = doc_->GetNodeName(i->node);
    if (n != nullptr && std::strcmp(n, name) == 0) return i->node;
  }
  return 0;
}

kVroNodeId kVroNodeList::FindItem(kVroNodeId node) const {
  for (const struct Item* i = first_; i != nullptr; i = i->next) {
    if (i->node == node) return node;
  }
  return 0;
}

void kVroNodeList::Destroy() {
  while (first_ != nullptr) {
    struct Item* next = first_->next;
    kVroMemFree(first_);
    first_ = next;
  }
  clear();
}

kVroNodeList* kVroNodeList::Create(kVroDoc* doc) {
  void* p = kVroMemAlloc(sizeof(kVroNodeList));
  if (p == nullptr) return nullptr;
  auto* list = new (p) kVroNodeList();
  list->Initialize(doc);
  return list;
}

// Takes only lists made by Create: the object itself sits in engine memory and is handed back to
// it here.
void kVroNodeList::Delete(kVroNodeList* list) {
  if (list == nullptr) return;
  list->Destroy();
  kVroMemFree(list);
}

// ---- life cycle ----

void kVroDoc::kVInit() {
  // Overwrites the buffer pointers without freeing them, so it is meant for a new object or one
  // that has been through Destroy.
  borrowed_ = 0;
  stream_ = chars_ = elems_ = attrNames_ = nullptr;
  lastError_ = kvro_code::kOk;
  compact_ = 1;
  streamCap_ = charCap_ = elemCap_ = attrCap_ = 0;
  streamUsed_ = charUsed_ = elemUsed_ = attrUsed_ = 0;
  pendingCount_ = 0;
  lastBlock_ = 0;
  attrIndex_.Initialize();
  elemIndex_.Initialize();
  writeCursor_ = 0;
  docNode_ = nullptr;
  owner_ = nullptr;
  open_.clear();
  openDepth_ = 0;
  epilog_ = 0;
  pendingOwner_ = 0;
}

// The writable form is a tree of separately allocated nodes, and a node identifier is then the
// address of a node. In the compact form made by init an identifier is an offset into stream_. A
// call with false leaves a compact document without a stream, for which GetDocRoot and GetRoot
// return 0.
kVResult kVroDoc::Initialize(bool writable) {
  kVInit();
  if (!writable) return kvro_code::kOk;
  docNode_ = newNode(0x10, 0);
  if (docNode_ == nullptr) return reportError(kvro_code::kNoMemory);
  compact_ = 0;
  kVResult r = initCommon();
  if (r != kvro_code::kOk) {
    kVroMemFree(docNode_);
    docNode_ = nullptr;
  }
  return r;
}

kVResult kVroDoc::Initialize(const kVroDoc&) { return kvro_code::kNotProvided; }

kVResult kVroDoc::init() {
  kVInit();
  stream_ = zeroBlock(kStreamSize);
  if (stream_ == nullptr) return reportError(kvro_code::kNoMemory);
  streamCap_ = kStreamSize;
  // Byte 0 stays unused so that offset 0 can mean "no node". The document record sits at 1 and the
  // first record after it starts at 2, the offset from which GetRoot and GetXMLMeta read.
  stream_[1] = 0x10;
  streamUsed_ = 2;
  kVResult r = initCommon();
  if (r != kvro_code::kOk) {
    kVroMemFree(stream_);
    stream_ = nullptr;
    streamCap_ = streamUsed_ = 0;
  }
  return r;
}

kVResult kVroDoc::initCommon() {
  elems_ = zeroBlock(kNameTableSize);
  chars_ = zeroBlock(kCharTableSize);
  attrNames_ = zeroBlock(kNameTableSize);
  // The three tables exist together or not at all, and the capacities are set only after this
  // check, so a missing table is never paired with a size.
  if (elems_ == nullptr || chars_ == nullptr || attrNames_ == nullptr) {
    kVroMemFree(elems_);
    kVroMemFree(chars_);
    kVroMemFree(attrNames_);
    elems_ = chars_ = attrNames_ = nullptr;
    return reportError(kvro_code::kNoMemory);
  }
  elemCap_ = attrCap_ = kNameTableSize;
  charCap_ = kCharTableSize;
  elemUsed_ = charUsed_ = attrUsed_ = 0;
  attrIndex_.Initialize();
  elemIndex_.Initialize();
  return kvro_code::kOk;
}

uint32_t kVroDoc::createDocument() {
  if (!ensureStream(2)) return 0;
  // Leaves one byte ahead of the record, as init does. With 50 bytes in use the record lands at 51
  // and the next one starts at 52.
  uint32_t at = streamUsed_ + 1;
  stream_[at] = 0x10;
  streamUsed_ += 2;
  return at;
}

kVResult kVroDoc::Destroy() {
  // Borrowed buffers belong to someone else, so they are only forgotten. The hash entries below
  // are allocated by this object and are released in both cases.
  if (borrowed_ == 0) {
    kVroMemFree(stream_);
    kVroMemFree(chars_);
    kVroMemFree(elems_);
    kVroMemFree(attrNames_);
  }
  stream_ = chars_ = elems_ = attrNames_ = nullptr;
  streamCap_ = charCap_ = elemCap_ = attrCap_ = 0;
  streamUsed_ = charUsed_ = elemUsed_ = attrUsed_ = 0;
  attrIndex_.Destroy();
  elemIndex_.Destroy();
  if (docNode_ != nullptr) {
    nonRecurseDelete(kVroNodeId(docNode_));
    docNode_ = nullptr;
  }
  open_.release();
  openDepth_ = 0;
  return kvro_code::kOk;
}

void kVroDoc::RecurseDelete(kVroNodeId node) {
  // Compact records are parts of one block and cannot be freed singly, so this does nothing for
  // them.
  if (node == 0 || compact_ != 0) return;
  nonRecurseDelete(node);
}

kVroDoc* kVroDoc::Create(bool writable) {
  void* p = kVroMemAlloc(sizeof(kVroDoc));
  if (p == nullptr) return nullptr;
  auto* doc = new (p) kVroDoc();
  // The two forms have separate initializers: Initialize(true) builds the node tree, init the
  // compact stream.
  kVResult r = writable ? doc->Initialize(true) : doc->init();
  if (r != kvro_code::kOk) {
    doc->Destroy();
    kVroMemFree(p);
    return nullptr;
  }
  return doc;
}

void kVroDoc::Delete(kVroDoc* doc) {
  if (doc == nullptr) return;
  doc->Destroy();
  kVroMemFree(doc);
}

// Makes sure that need stays strictly below the capacity; a need equal to it already enlarges the
// buffer. A buffer that was never set up is refused, not created. The block may move, so callers
// keep offsets across this call and form pointers anew.
bool kVroDoc::grow(uint8_t*& buffer, uint32_t& capacity, uint32_t need) {
  if (buffer != nullptr && need < capacity) return true;
  if (buffer == nullptr) return false;
  buffer = static_cast<uint8_t*>(kVroMemIncreaseBuf(buffer, need, &capacity));
  if (buffer == nullptr) {
    capacity = 0;
    lastError_ = kvro_code::kNoMemory;
    return false;
  }
  return true;
}

// ---- reading ----

const char* kVroDoc::entryText(uint32_t offset, uint32_t* length) const {
  if (chars_ == nullptr || offset >= charUsed_) return nullptr;
  const uint8_t* p = chars_ + offset;
  if (length != nullptr) *length = kVroDoc::GetIndex(p);
  return reinterpret_cast<const char*>(p + kVroDoc::GetIndexSize(p[0]));
}

const char* kVroDoc::nameAt(const uint8_t* table, uint32_t used, uint32_t offset, uint32_t* length) const {
  // Offset 0 stands for "no name", since lookNins starts the first name at 1. The strlen below
  // relies on the zero that lookNins writes after the characters.
  if (table == nullptr || offset == 0 || offset >= used) return nullptr;
  const char* name = reinterpret_cast<const char*>(table + offset);
  if (length != nullptr) *length = uint32_t(std::strlen(name));
  return name;
}

static inline const uint8_t* at(const uint8_t* stream, bool compact, kVroNodeId node) {
  return compact ? stream + node : reinterpret_cast<const uint8_t*>(node);
}

kVroNodeId kVroDoc::GetDocRoot() const {
  if (compact_ != 0) return stream_ != nullptr ? 1 : 0;
  return kVroNodeId(docNode_);
}

// The root has no stored position in the compact form. The walk starts at 2 and steps over the
// records ahead of the root, each a type byte and an index: one with a one-byte index at 2 leads
// to 4. The first record of another kind is the root.
kVroNodeId kVroDoc::GetRoot() const {
  if (compact_ == 0) return docNode_ != nullptr ? kVroNodeId(docNode_->child) : 0;
  if (stream_ == nullptr) return 0;
  uint32_t p = 2;
  while (p < streamUsed_) {
    uint8_t k = stream_[p] & 0x0F;
    if (k != kVroKindCdata && k != kVroKindDoctype) return k == 0 ? 0 : p;
    p += 1 + kVroDoc::GetIndexSize(stream_[p + 1]);
  }
  return 0;
}

kVroNodeId kVroDoc::GetXMLMeta() const {
  if (compact_ == 0 || stream_ == nullptr || streamUsed_ <= 2) return 0;
  uint8_t k = stream_[2] & 0x0F;
  return (k == kVroKindCdata || k == kVroKindDoctype) ? 2 : 0;
}

// A document in the node form, or an offset that is not inside the records, leaves stream_ at its
// default, which the other methods test before they read. Offsets 0 and 1 are the unused byte and
// the document record.
kVroMetaNode::kVroMetaNode(const kVroDoc& doc, kVroNodeId record) {
  if (!doc.isCompact() || doc.stream() == nullptr || record < 2 || record >= doc.GetStructSize()) return;
  stream_ = doc.stream();
  used_ = doc.GetStructSize();
  record_ = uint32_t(record);
}

int32_t kVroMetaNode::GetNodeType() const { return stream_ != nullptr ? stream_[record_] : 0; }

kVroNodeId kVroMetaNode::GetNextNode() const {
  if (stream_ == nullptr || record_ + 1 >= used_) return 0;
  uint32_t p = record_ + 1 + kVroDoc::GetIndexSize(stream_[record_ + 1]);
  if (p >= used_) return 0;
  uint8_t k = stream_[p] & 0x0F;
  // Such records lie back to back, so the chain ends at the first record of another kind. Started
  // ahead of the root element, it does not go on to the records behind it.
  return (k == kVroKindCdata || k == kVroKindDoctype) ? p : 0;
}

kVroNodeId kVroDoc::GetNextMeta(kVroNodeId meta) const { return kVroMetaNode(*this, meta).GetNextNode(); }

kVroNodeId kVroDoc::GetChild(kVroNodeId node) const {
  if (node == 0) return 0;
  if (compact_ == 0) return kVroNodeId(reinterpret_cast<const kVroWNode*>(node)->child);
  if (stream_ == nullptr || node >= streamUsed_) return 0;
  uint8_t t = stream_[node];
  if ((t & kVroFlagChild) == 0) return 0;
  // Children of the document record are not linked; they are found by position, which GetRoot
  // does.
  if (t == 0x10) return node == 1 ? GetRoot() : 0;
  // An entity uses the same flag bit to mark its type (see GetEntityType), so the flag alone does
  // not prove that there is a child.
  if (!isElementKind(t)) return 0;
  uint32_t field = uint32_t(node) + 7;
  // The distance counts from its own field and so skips the attribute block lying in between. For
  // an element at 2 without attributes the field is at 9, holds 1, and the child is at 10.
  return field + kVroDoc::GetIndex(stream_ + field);
}

kVroNodeId kVroDoc::GetSibling(kVroNodeId node) const {
  if (node == 0) return 0;
  if (compact_ == 0) return kVroNodeId(reinterpret_cast<const kVroWNode*>(node)->sibling);
  if (stream_ == nullptr || node >= streamUsed_) return 0;
  uint8_t t = stream_[node];
  if ((t & kVroFlagSibling) == 0) return 0;
  switch (t & 0x0F) {
    case kVroKindEntity:
    case kVroKindCdata:
    case kVroKindText:
    case kVroKindDoctype:
      // A leaf with a sibling is followed by one extra byte that linkChild appends. A text at 10
      // with a one-byte index ends at 12, and its sibling starts at 13.
      return node + 1 + kVroDoc::GetIndexSize(stream_[node + 1]) + 1;
    case kVroKindElement:
    case kVroKindWElement:
      // The distance counts from its own field at offset 3: an element at 2 whose sibling is at 40
      // holds 35. It leaps over the whole subtree.
      return node + 3 + be32(stream_ + node + 3);
    default:
      return 0;
  }
}

kVroNodeId kVroDoc::GetLastChild(kVroNodeId node) const {
  kVroNodeId c = GetChild(node);
  if (c == 0) return 0;
  for (kVroNodeId n = GetSibling(c); n != 0; n = GetSibling(n)) c = n;
  return c;
}

// A stack of node identifiers in engine memory for the walks below (no recursion, so a
// deep document cannot exhaust the thread's stack).
using kVroWalkStack = kVroFrameStack<kVroNodeId>;

kVroNodeId kVroDoc::traverse(kVroNodeId at, kVroNodeId wanted) const {
  // Depth first from `at`: the answer is the node whose child list holds the wanted node.
  kVroWalkStack stack;
  if (!stack.push(at)) return 0;
  while (!stack.empty()) {
    kVroNodeId n = stack.top();
    stack.pop();
    for (kVroNodeId c = GetChild(n); c != 0; c = GetSibling(c)) {
      if (c == wanted) return n;
      // Leaves cannot hold the wanted node and are not pushed. Running out of memory returns 0 as
      // well, so the caller cannot tell it from a node that is not there.
      if (GetChild(c) != 0 && !stack.push(c)) return 0;
    }
  }
  return 0;
}

// No record stores its parent, so this searches the tree from the root and may visit the whole
// document. The root element itself yields 0 without an error. A record outside the root's subtree
// is reported as kNodeNotFound.
kVroNodeId kVroDoc::GetParent(kVroNodeId node) {
  lastError_ = kvro_code::kOk;
  if (node == 0) return reportErrorNull(kvro_code::kInvalidArgument);
  kVroNodeId root = GetRoot();
  if (root == 0) return GetDocRoot();
  if (node == root) return 0;
  kVroNodeId p = traverse(root, node);
  if (p == 0 || p == node) return reportErrorNull(kvro_code::kNodeNotFound);
  return p;
}

int32_t kVroDoc::GetNodeType(kVroNodeId node) const {
  if (node == 0) return -1;
  if (compact_ != 0 && (stream_ == nullptr || node >= streamUsed_)) return -1;
  uint8_t t = *at(stream_, compact_ != 0, node);
  // Tested before the mask, because 0x10 & 0x0F is 0 and the document would lose its kind.
  if (t == 0x10) return kVroKindDocument;
  uint8_t k = t & 0x0F;
  // These two kinds keep bit 0x10, which tells two variants of each apart. Callers that want only
  // the kind mask the result with 0x0F again, as GetNodeName does.
  if (k == kVroKindCdata || k == kVroKindDoctype) return t & 0x1F;
  return k;
}

const char* kVroDoc::GetNodeName(kVroNodeId node, uint32_t* length) const {
  int32_t type = GetNodeType(node);
  if (type == kVroKindElement || type == kVroKindWElement) {
    uint32_t off;
    if (compact_ != 0) {
      // An element record is a type byte, a two-byte name offset and a four-byte sibling distance,
      // seven bytes in all.
      off = uint32_t(stream_[node + 1]) << 8 | stream_[node + 2];
    } else {
      off = reinterpret_cast<const kVroWNode*>(node)->name;
    }
    return nameAt(elems_, elemUsed_, off, length);
  }
  if ((type & 0x0F) == kVroKindCdata) return GetSkippedText(node, length);
  if (type == kVroKindText) return GetText(node, length);
  if ((type & 0x0F) == kVroKindDoctype) return GetSkippedText(node, length);
  return nullptr;
}

// Both forms keep the same value here, an offset into chars_, so the text functions above it need
// no second version. The caller must have checked the kind first.
uint32_t kVroDoc::leafEntry(kVroNodeId node) const {
  if (compact_ != 0) return kVroDoc::GetIndex(stream_ + node + 1);
  return uint32_t(reinterpret_cast<const kVroWNode*>(node)->data);
}

const uint8_t* kVroDoc::entryStart(uint32_t offset) const {
  if (chars_ == nullptr || offset >= charUsed_) return nullptr;
  // This points into chars_, which the next saveText or appendText may move; do not keep it across
  // an append.
  return chars_ + offset;
}

const char* kVroDoc::entryTextAt(const uint8_t* entry, uint32_t* length) {
  if (entry == nullptr) return nullptr;
  if (length != nullptr) *length = kVroDoc::GetIndex(entry);
  return reinterpret_cast<const char*>(entry + kVroDoc::GetIndexSize(entry[0]));
}

const uint8_t* kVroDoc::GetTextPtr(kVroNodeId node) const {
  if (GetNodeType(node) != kVroKindText) return nullptr;
  return entryStart(leafEntry(node));
}

const uint8_t* kVroDoc::GetSkippedTextPtr(kVroNodeId node) const {
  int32_t k = GetNodeType(node) & 0x0F;
  if (node == 0 || (k != kVroKindCdata && k != kVroKindDoctype)) return nullptr;
  return entryStart(leafEntry(node));
}

const char* kVroDoc::GetText(kVroNodeId node, uint32_t* length) const {
  return entryTextAt(GetTextPtr(node), length);
}

const char* kVroDoc::GetSkippedText(kVroNodeId node, uint32_t* length) const {
  return entryTextAt(GetSkippedTextPtr(node), length);
}

int32_t kVroDoc::GetEntityType(kVroNodeId node) const {
  if (node == 0 || GetNodeType(node) != kVroKindEntity) return kvro_code::kNoEntityType;
  uint8_t t = *at(stream_, compact_ != 0, node);
  // The flags that mean children and attributes on an element encode types 5 and 6 on an entity,
  // and the index then holds a text offset. Without either flag the index is the type itself.
  if (t & kVroFlagChild) return 5;
  if (t & kVroFlagAttrs) return 6;
  if (compact_ != 0) return int32_t(kVroDoc::GetIndex(stream_ + node + 1));
  return int32_t(reinterpret_cast<const kVroWNode*>(node)->data);
}

const char* kVroDoc::GetEntity(kVroNodeId node, uint32_t* length) const {
  int32_t type = GetEntityType(node);
  if (type != 5 && type != 6) return nullptr;
  if (compact_ != 0) return entryText(kVroDoc::GetIndex(stream_ + node + 1), length);
  return entryText(uint32_t(reinterpret_cast<const kVroWNode*>(node)->data), length);
}

uint32_t kVroDoc::compactAttrBlock(uint32_t element) const {
  uint8_t t = stream_[element];
  if ((t & kVroFlagAttrs) == 0) return 0;
  uint32_t p = element + 7;
  // The distance field exists only once the element has a child, and it comes before the block.
  // For an element at 2 the block starts at 9 without a child and at 10 behind a one-byte field.
  if (t & kVroFlagChild) p += kVroDoc::GetIndexSize(stream_[p]);
  return p;
}

const uint8_t* kVroDoc::attrBlockOf(kVroNodeId node) const {
  int32_t type = GetNodeType(node);
  if (type != kVroKindElement && type != kVroKindWElement) return nullptr;
  if (compact_ != 0) {
    uint32_t p = compactAttrBlock(uint32_t(node));
    // An element added last carries the attribute flag while its attributes are still pending. Its
    // block would then start exactly at streamUsed_, so it reads as having none until
    // updateAttribute has run.
    return p != 0 && p < streamUsed_ ? stream_ + p : nullptr;
  }
  const auto* block = reinterpret_cast<const uint8_t*>(reinterpret_cast<const kVroWNode*>(node)->data);
  return block != nullptr ? block + 4 : nullptr;
}

bool kVroDoc::HasAttributes(kVroNodeId node) const { return attrBlockOf(node) != nullptr; }

kVroNodeId kVroDoc::GetFirstAttr(kVroNodeId node) const {
  const uint8_t* b = attrBlockOf(node);
  if (b == nullptr || (b[0] & 0x0F) != kVroKindAttribute) return 0;
  return compact_ != 0 ? kVroNodeId(b - stream_) : kVroNodeId(b);
}

kVroNodeId kVroDoc::GetNextAttr(kVroNodeId attr) const {
  if (attr == 0) return 0;
  if (compact_ != 0 && (stream_ == nullptr || attr >= streamUsed_)) return 0;
  const uint8_t* p = at(stream_, compact_ != 0, attr);
  if ((p[0] & 0x0F) != kVroKindAttribute) return 0;
  // An attribute is a type byte, a count byte if the flag is set, the name index and the value
  // index. The bytes 21 02 01 00 are thus followed by the next attribute at p + 4. A byte of
  // another kind ends the block.
  const uint8_t* q = p + 1 + ((p[0] & kVroFlagSibling) ? 1 : 0);
  q += kVroDoc::GetIndexSize(q[0]);
  q += kVroDoc::GetIndexSize(q[0]);
  if (compact_ != 0 && uint32_t(q - stream_) >= streamUsed_) return 0;
  if ((q[0] & 0x0F) != kVroKindAttribute) return 0;
  return compact_ != 0 ? kVroNodeId(q - stream_) : kVroNodeId(q);
}

const char* kVroDoc::GetAttrName(kVroNodeId attr, uint32_t* length) const {
  if (attr == 0) return nullptr;
  const uint8_t* p = at(stream_, compact_ != 0, attr);
  if ((p[0] & 0x0F) != kVroKindAttribute) return nullptr;
  const uint8_t* q = p + 1 + ((p[0] & kVroFlagSibling) ? 1 : 0);
  return nameAt(attrNames_, attrUsed_, kVroDoc::GetIndex(q), length);
}

const uint8_t* kVroDoc::GetAttrValuePtr(kVroNodeId attr) const {
  if (attr == 0) return nullptr;
  const uint8_t* p = at(stream_, compact_ != 0, attr);
  if ((p[0] & 0x0F) != kVroKindAttribute) return nullptr;
  const uint8_t* q = p + 1 + ((p[0] & kVroFlagSibling) ? 1 : 0);
  q += kVroDoc::GetIndexSize(q[0]);
  return entryStart(kVroDoc::GetIndex(q));
}

const char* kVroDoc::GetAttrValue(kVroNodeId attr, uint32_t* length) const {
  return entryTextAt(GetAttrValuePtr(attr), length);
}

// Compares the attributes in stored order, so the first of two equal names wins. When nothing
// matches, *length is left unwritten.
const char* kVroDoc::GetAttribute(kVroNodeId node, const char* name, uint32_t* length) const {
  if (name == nullptr) return nullptr;
  for (kVroNodeId a = GetFirstAttr(node); a != 0; a = GetNextAttr(a)) {
    const char* n = GetAttrName(a);
    if (n != nullptr && std::strcmp(n, name) == 0) return GetAttrValue(a, length);
  }
  return nullptr;
}

namespace {

// A list of `first` and the nodes that follow it through `next`; null without memory.
kVroNodeList* chainList(kVroDoc* doc, kVroNodeId first, kVroNodeId (kVroDoc::*next)(kVroNodeId) const) {
  kVroNodeList* list = kVroNodeList::Create(doc);
  if (list == nullptr) return nullptr;
  for (kVroNodeId n = first; n != 0; n = (doc->*next)(n)) {
    // n is not 0 inside the loop, so 0 can only mean a lack of memory. The partial list is dropped
    // then: the caller gets the full chain or null, and an empty chain gives an empty list.
    if (list->InsertLast(n) == 0) {
      kVroNodeList::Delete(list);
      return nullptr;
    }
  }
  return list;
}

}  // namespace

kVroNodeList* kVroDoc::GetAttributes(kVroNodeId node) {
  return chainList(this, GetFirstAttr(node), &kVroDoc::GetNextAttr);
}

kVroNodeList* kVroDoc::GetChildNodes(kVroNodeId node) { return chainList(this, GetChild(node), &kVroDoc::GetSibling); }

kVResult kVroDoc::collectByName(kVroNodeId start, const char* name, uint32_t length, bool all, kVroNodeList* list) {
  // Pre-order walk of the subtree (start first); each stack entry is the next node to
  // visit on one level.
  auto visit = [&](kVroNodeId n) -> bool {
    int32_t type = GetNodeType(n);
    if (type != kVroKindElement && type != kVroKindWElement) return true;
    bool match = all;
    if (!match) {
      const char* nn = GetNodeName(n);
      // The length decides between an exact and a prefix match. "ab" with length 3 includes the
      // zero and rejects "abc"; with length 2 it accepts it. GetElementsByTagName passes strlen +
      // 1 for the exact match.
      match = nn != nullptr && std::strncmp(nn, name, length) == 0;
    }
    return !match || list->InsertLast(n) != 0;
  };
  if (!visit(start)) return kvro_code::kNoMemory;
  kVroWalkStack stack;
  if (!stack.push(GetChild(start))) return kvro_code::kNoMemory;
  while (!stack.empty()) {
    kVroNodeId n = stack.top();
    if (n == 0) {
      stack.pop();
      continue;
    }
    if (!visit(n)) return kvro_code::kNoMemory;
    // The entry of this level moves on to the sibling before the child is pushed, since afterwards
    // top() is the child's level. The siblings of start are never pushed, so the walk stays within
    // its subtree.
    stack.top() = GetSibling(n);
    kVroNodeId c = GetChild(n);
    if (c != 0 && !stack.push(c)) return kvro_code::kNoMemory;
  }
  return kvro_code::kOk;
}

kVroNodeList* kVroDoc::GetElementsByTagName(kVroNodeId node, const char* name) {
  if (node == 0 || name == nullptr) return nullptr;
  kVroNodeList* list = nullptr;
  if (GetElementsByTagName2(node, name, uint32_t(std::strlen(name)) + 1, &list) != kvro_code::kOk) {
    kVroNodeList::Delete(list);
    return nullptr;
  }
  return list;
}

kVResult kVroDoc::GetElementsByTagName2(kVroNodeId node, const char* name, uint32_t length, kVroNodeList** out) {
  if (node == 0 || name == nullptr || length == 0 || out == nullptr) return kvro_code::kInvalidArgument;
  kVroNodeList* list = kVroNodeList::Create(this);
  *out = list;
  if (list == nullptr) return kvro_code::kNoMemory;
  bool all = name[0] == '*' && (length == 1 || name[1] == 0);
  kVResult r = collectByName(node, name, length, all, list);
  // The list is emptied but remains in *out, so the caller has to delete it after a failure too,
  // as GetElementsByTagName does.
  if (r != kvro_code::kOk) list->Destroy();
  return r;
}

// ---- compact append operations ----

int32_t kVroDoc::enterName(kVroNameTable& index, uint8_t*& table, uint32_t& capacity, uint32_t& used,
                           const uint8_t* name, uint32_t length) {
  // A name needs its length plus two bytes, for the length byte and the closing zero; the rest is
  // slack.
  if (!grow(table, capacity, used + length + 5)) return -1;
  return index.lookNins(name, length, table, &used);
}

// Appends one entry: length index, bytes, zero. Its offset is the value of charUsed_ before the
// call, so callers read that first.
kVResult kVroDoc::saveText(const void* text, uint32_t n) {
  uint64_t l = charUsed_;
  // Summed in 64 bits so that a huge n cannot wrap around and slip under the limit. The 5 covers
  // the widest index and the zero.
  if (l + n + 5 > kMaxCharTable) return reportError(kvro_code::kTooLong);
  if (!grow(chars_, charCap_, uint32_t(l + n + 10))) return reportError(kvro_code::kNoMemory);
  uint32_t w = kvro_index::put(chars_ + l, n);
  if (n > 0) std::memcpy(chars_ + l + w, text, n);
  chars_[l + w + n] = 0;
  charUsed_ = uint32_t(l + w + n + 1);
  return kvro_code::kOk;
}

// The entry must be the last one in chars_, because the new bytes go right behind it and charUsed_
// is reset from its end.
kVResult kVroDoc::appendText(uint32_t entry, const void* text, uint32_t n) {
  if (chars_ == nullptr || entry >= charUsed_) return reportError(kvro_code::kInvalidArgument);
  uint32_t c = kVroDoc::GetIndex(chars_ + entry);
  uint32_t w = kVroDoc::GetIndexSize(chars_[entry]);
  uint64_t total = uint64_t(c) + n;
  if (uint64_t(charUsed_) + n + 5 > kMaxCharTable) return reportError(kvro_code::kTooLong);
  if (!grow(chars_, charCap_, charUsed_ + n + 5)) return reportError(kvro_code::kNoMemory);
  uint32_t w2 = kvro_index::width(uint32_t(total));
  // The length index may widen and the text must make way before put writes over its first bytes.
  // Adding 1 byte to a text of 239 takes the index from one byte to three, so the text moves up by
  // two.
  if (w2 > w) std::memmove(chars_ + entry + w2, chars_ + entry + w, c);
  kvro_index::put(chars_ + entry, uint32_t(total));
  if (n > 0) std::memcpy(chars_ + entry + w2 + c, text, n);
  chars_[entry + w2 + total] = 0;
  charUsed_ = uint32_t(entry + w2 + total + 1);
  return kvro_code::kOk;
}

kVResult kVroDoc::truncateText(uint32_t entry, uint32_t length) {
  if (chars_ == nullptr || entry >= charUsed_) return reportError(kvro_code::kInvalidArgument);
  uint32_t c = kVroDoc::GetIndex(chars_ + entry);
  uint32_t w = kVroDoc::GetIndexSize(chars_[entry]);
  if (length >= c) return kvro_code::kOk;
  uint32_t w2 = kvro_index::width(length);
  if (w2 < w) std::memmove(chars_ + entry + w2, chars_ + entry + w, length);
  kvro_index::put(chars_ + entry, length);
  uint32_t end = entry + w2 + length;
  // Clears everything from the new end on, which also supplies the closing zero that charUsed_
  // then counts. As with appendText, this must be the last entry; a later one would be wiped.
  std::memset(chars_ + end, 0, charUsed_ - end);
  charUsed_ = end + 1;
  return kvro_code::kOk;
}

// Has to agree byte for byte with what updateAttribute writes, since linkChild picks the width of
// the distance field from it. Two attributes with one-byte indexes give 3 + 3 + 1 = 7, the last
// being the count byte.
uint32_t kVroDoc::pendingBlockSize() const {
  uint32_t size = 0;
  for (int32_t i = 0; i < pendingCount_; ++i) {
    size += 1 + kvro_index::width(uint32_t(pending_[i].name)) + kvro_index::width(uint32_t(pending_[i].value));
  }
  if (pendingCount_ > 1) ++size;
  return size;
}

kVResult kVroDoc::updateAttribute() {
  if (pendingCount_ == 0) return kvro_code::kOk;
  if (!ensureStream(uint32_t(pendingCount_) * 12 + 2)) return reportError(kvro_code::kNoMemory);
  uint32_t p = streamUsed_;
  lastBlock_ = p;
  for (int32_t i = 0; i < pendingCount_; ++i) {
    // Only the first of several attributes carries the count byte; GetNextAttr and GetAttrName
    // skip it by the flag in the type byte.
    if (i == 0 && pendingCount_ > 1) {
      stream_[p++] = 0x21;
      stream_[p++] = uint8_t(pendingCount_);
    } else {
      stream_[p++] = 0x01;
    }
    storeIndex(uint32_t(pending_[i].name), stream_, &p);
    storeIndex(uint32_t(pending_[i].value), stream_, &p);
  }
  streamUsed_ = p;
  // Makes a second call a no-op, so callers may flush without knowing whether it has been done.
  pendingCount_ = 0;
  return kvro_code::kOk;
}

// The open entries are the path from the root element down to the node appended last:
// a parent is either on that path or the last child of an entry on it (its first child
// is being appended). The entries above the one found are closed and dropped, so every
// entry is passed over once and appending stays linear in the depth.
void kVroDoc::noteChild(uint32_t parent, uint32_t child) {
  // With the entries {2, 20} and {20, 35}, a child at 50 under 2 matches the first entry, drops
  // the second and leaves {2, 50}. A child of 50 then matches that entry's last and is pushed
  // below it.
  for (uint32_t i = openDepth_; i > 0; --i) {
    if (open_[i - 1].parent == parent) {
      openDepth_ = i;
      open_[i - 1].last = child;
      return;
    }
    if (open_[i - 1].last == parent) {
      openDepth_ = i;
      break;
    }
  }
  // Only a hint: without memory the last child is found by walking.
  if (openDepth_ == open_.capacity && !open_.grow()) return;
  open_[openDepth_++] = {parent, child};
}

uint32_t kVroDoc::lastChildOf(uint32_t parent) {
  for (uint32_t i = openDepth_; i > 0; --i) {
    if (open_[i - 1].parent == parent) return open_[i - 1].last;
  }
  return uint32_t(GetLastChild(parent));
}

// Ties the record about to be appended to its parent. The new record must start exactly at
// streamUsed_ after this returns, because the distances written here already point there.
kVResult kVroDoc::linkChild(uint32_t parent) {
  if (parent == 0 || parent >= streamUsed_) return kvro_code::kInvalidArgument;
  // Attributes still pending belong to an element that gets no child here: write them
  // before anything else follows it.
  if (pendingCount_ > 0 && parent != pendingOwner_) {
    kVResult r = updateAttribute();
    if (r != kvro_code::kOk) return r;
  }
  uint8_t t = stream_[parent];
  if (t == 0x10) return kvro_code::kOk;
  if (t & kVroFlagChild) {
    uint32_t last = lastChildOf(parent);
    if (last == 0) return kvro_code::kInvalidArgument;
    stream_[last] |= kVroFlagSibling;
    if (isElementKind(stream_[last])) {
      // The new record starts at streamUsed_: with an element at 2 and 40 bytes in use the field
      // gets 35, the value GetSibling adds back.
      putBe32(stream_ + last + 3, streamUsed_ - last - 3);
    } else {
      if (!ensureStream(1)) return kvro_code::kNoMemory;
      // This is the extra byte that GetSibling steps over behind a leaf with a sibling.
      stream_[streamUsed_++] = 1;
    }
    return kvro_code::kOk;
  }
  // First child: the distance field sits right after the element's seven bytes, then
  // the element's attribute block, then the child.
  if (streamUsed_ != parent + 7) return kvro_code::kInvalidArgument;
  uint32_t block = pendingBlockSize();
  // The distance includes the width of its own field, so the width is settled before the block is
  // written. A block of 238 bytes gives 239 and fits one byte; one of 239 would give 240, so the
  // field takes three and holds 242.
  uint32_t w = block + 1 <= 239 ? 1 : (block + 3 <= 0xFFFF ? 3 : 4);
  if (!ensureStream(w + block + 12)) return kvro_code::kNoMemory;
  stream_[parent] |= kVroFlagChild;
  uint32_t field = streamUsed_;
  // Leaves a gap for the field, which is filled once the block behind it has been written and the
  // distance is known.
  streamUsed_ += w;
  kVResult r = updateAttribute();
  if (r != kvro_code::kOk) return r;
  uint32_t distance = streamUsed_ - field;
  uint8_t tmp[4];
  uint32_t got = kvro_index::put(tmp, distance);
  // A width other than the reserved one would make readers find the child or the block at the
  // wrong place.
  if (got != w) return kvro_code::kInvalidArgument;
  std::memcpy(stream_ + field, tmp, w);
  return kvro_code::kOk;
}

// Appends an element and returns its offset, or 0 on failure. The attributes are only collected
// here. They are written by a later linkChild or updateAttribute, because a first child needs its
// distance field ahead of the block, and it is not yet known whether one will come.
uint32_t kVroDoc::addElement(uint32_t parent, const uint8_t* name, uint32_t nameLength, kVroAttrList* attrs) {
  if (stream_ == nullptr || name == nullptr) {
    reportError(kvro_code::kInvalidArgument);
    return 0;
  }
  if (!ensureStream(12)) return 0;
  // Names are kept zero-terminated: a name holding a zero byte cannot be stored; an
  // element without a name could not be written back.
  if (nameLength == 0 || std::memchr(name, 0, nameLength) != nullptr) {
    reportError(kvro_code::kInvalidArgument);
    return 0;
  }
  if (nameLength > kMaxElementName) {
    // An overlong name is cut and the element still added; the error is only recorded.
    lastError_ = kvro_code::kTooLong;
    nameLength = kMaxElementName;
  }
  int32_t off = enterName(elemIndex_, elems_, elemCap_, elemUsed_, name, nameLength);
  if (off < 0) {
    reportError(kvro_code::kNoMemory);
    return 0;
  }
  // The record has two bytes for the name offset.
  if (off >= 0xFFFF) {
    reportError(kvro_code::kElementTableFull);
    return 0;
  }
  int32_t count = attrs != nullptr ? attrs->Length() : 0;
  if (count > kMaxAttributes) {
    reportError(kvro_code::kTooManyAttributes);
    return 0;
  }
  kVResult r = linkChild(parent);
  if (r != kvro_code::kOk || !ensureStream(12)) {
    reportError(r != kvro_code::kOk ? r : kvro_code::kNoMemory);
    return 0;
  }
  uint32_t record = streamUsed_;
  uint8_t* p = stream_ + record;
  p[0] = kVroKindElement;
  p[1] = uint8_t(off >> 8);
  p[2] = uint8_t(off);
  // Stays 0 until a sibling arrives and linkChild fills in the distance.
  putBe32(p + 3, 0);
  streamUsed_ += 7;
  if (stream_[parent] != 0x10) noteChild(parent, record);
  pendingCount_ = 0;
  pendingOwner_ = record;
  if (count > 0) {
    stream_[record] |= kVroFlagAttrs;
    for (kVroAttr* a = attrs->first(); a != nullptr; a = a->next()) {
      if (std::memchr(a->name(), 0, size_t(a->nameLength())) != nullptr) {
        reportError(kvro_code::kInvalidArgument);
        return 0;
      }
      int32_t n = enterName(attrIndex_, attrNames_, attrCap_, attrUsed_, a->name(), uint32_t(a->nameLength()));
      if (n < 0) {
        reportError(kvro_code::kNoMemory);
        return 0;
      }
      pending_[pendingCount_].name = n;
      // The value's entry begins at the present end of chars_, so the offset is taken before
      // saveText moves it.
      pending_[pendingCount_].value = int32_t(charUsed_);
      if (saveText(a->value(), uint32_t(a->valueLength())) != kvro_code::kOk) return 0;
      ++pendingCount_;
    }
  }
  return record;
}

uint32_t kVroDoc::addTextNode(uint32_t parent, const void* text, uint32_t length) {
  uint32_t entry = charUsed_;
  // Saved before linkChild, so a text that cannot be stored leaves the stream and its links
  // unchanged.
  if (saveText(text, length) != kvro_code::kOk) return 0;
  kVResult r = linkChild(parent);
  if (r != kvro_code::kOk) {
    reportError(r);
    return 0;
  }
  if (!ensureStream(12)) return 0;
  uint32_t record = streamUsed_;
  stream_[streamUsed_++] = kVroKindText;
  storeIndex(entry, stream_, &streamUsed_);
  if (stream_[parent] != 0x10) noteChild(parent, record);
  // Returns the text entry plus one, not a node identifier: the first entry is at offset 0, which
  // would look like a failure.
  return entry + 1;
}

void kVroDoc::updateSkipedText(uint32_t value, uint8_t type) {
  // Does not check for room; callers reserve it with ensureStream first.
  stream_[streamUsed_++] = type;
  storeIndex(value, stream_, &streamUsed_);
}

uint32_t kVroDoc::addSkippedNode(uint32_t parent, const void* text, uint32_t length, int32_t kind,
                                 int32_t entityType) {
  // Types 0 to 4 need no text: the type goes into the index itself, where GetEntityType reads it
  // back.
  bool builtin = kind == kVroKindEntity && entityType >= 0 && entityType <= 4;
  uint32_t entry = charUsed_;
  if (!builtin && saveText(text, length) != kvro_code::kOk) return 0;
  kVResult r = linkChild(parent);
  if (r != kvro_code::kOk) {
    reportError(r);
    return 0;
  }
  if (!ensureStream(12)) return 0;
  uint32_t record = streamUsed_;
  uint8_t type = uint8_t(kind);
  if (kind == kVroKindEntity && entityType == 5) type |= kVroFlagChild;
  if (kind == kVroKindEntity && entityType == 6) type |= kVroFlagAttrs;
  updateSkipedText(builtin ? uint32_t(entityType) : entry, type);
  if (stream_[parent] != 0x10) noteChild(parent, record);
  // There is no text entry for a built-in type, so 1 merely reports success.
  return builtin ? 1 : entry + 1;
}

uint32_t kVroDoc::addSkippedNode(const void* text, uint32_t length, int32_t kind) {
  // Pending attributes belong directly behind their element, so they are written before this
  // record takes the next place.
  if (updateAttribute() != kvro_code::kOk || !ensureStream(12)) return 0;
  uint32_t entry = charUsed_;
  uint32_t record = streamUsed_;
  updateSkipedText(entry, uint8_t(kind));
  if (saveText(text, length) != kvro_code::kOk) {
    // The record was written ahead of its text, so it is taken back when the text cannot be
    // stored.
    streamUsed_ = record;
    return 0;
  }
  // A record after the root element starts the epilog. No element name entered means no
  // root yet: the prolog is not walked again for each of its records.
  if (epilog_ == 0 && elemUsed_ != 0) {
    const kVroNodeId root = GetRoot();
    // Only the first record behind the root is noted; later ones find epilog_ set and skip the
    // search.
    if (root != 0 && root < record) epilog_ = record;
  }
  return entry + 1;
}
