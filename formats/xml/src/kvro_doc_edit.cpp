// Editing of the writable document form and the conversions between the forms.
//
// A writable element's attribute block is a 32-bit length, the attribute records (as in
// the compact form: 0x21 count name value, or 0x01 name value, index-encoded) and a NUL.
#include <cstring>
#include <new>

#include "kvro_frames.h"
#include "xml/kvro_doc.h"

namespace {

// Only the low four bits carry the kind, so the flag bits in the upper half do not disturb the
// test. Both the compact and the writable element kinds pass.
bool isElementType(uint8_t type) {
  uint8_t k = type & 0x0F;
  return k == kVroKindElement || k == kVroKindWElement;
}

// A private copy of bytes that may lie inside a table about to move.
class TempCopy {
 public:
  // Null or zero-length input is not a failure: data() then hands back the caller's pointer and
  // nothing is allocated. failed() becomes true only when an allocation was tried and returned
  // null.
  TempCopy(const void* bytes, uint32_t length) {
    if (length == 0 || bytes == nullptr) {
      data_ = static_cast<const uint8_t*>(bytes);
      return;
    }
    owned_ = static_cast<uint8_t*>(kVroMemAlloc(length));
    if (owned_ != nullptr) std::memcpy(owned_, bytes, length);
    data_ = owned_;
    failed_ = owned_ == nullptr;
  }
  ~TempCopy() { kVroMemFree(owned_); }
  // The destructor frees owned_, so a second object holding the same pointer would free it twice.
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const uint8_t* data() const { return data_; }
  bool failed() const { return failed_; }

 private:
  const uint8_t* data_ = nullptr;
  uint8_t* owned_ = nullptr;
  bool failed_ = false;
};

}  // namespace

// Returns null without recording an error, so the caller reports it. What data means depends on
// the type: an element holds the address of its attribute block (0 for none), a built-in entity
// its number, other leaves an offset into chars_.
kVroWNode* kVroDoc::newNode(uint32_t type, uintptr_t data) {
  auto* n = static_cast<kVroWNode*>(kVroMemAlloc(sizeof(kVroWNode)));
  if (n == nullptr) return nullptr;
  n->type = uint8_t(type);
  n->name = 0;
  n->data = data;
  n->child = nullptr;
  n->sibling = nullptr;
  return n;
}

// Frees one node and, for an element, its attribute block. Children are not followed and the
// parent is not updated. A leaf's data is an offset or a number, not an address, which is why the
// type is tested before freeing.
void kVroDoc::deleteNode(kVroNodeId node) {
  auto* n = reinterpret_cast<kVroWNode*>(node);
  if (n == nullptr) return;
  if (isElementType(n->type)) kVroMemFree(reinterpret_cast<void*>(n->data));
  kVroMemFree(n);
}

// Frees a node and everything below it without recursion, so a deep tree costs no call stack. The
// caller must already have unlinked the node from its parent. For P with children A and B the list
// becomes A, B, P and is freed in that order.
void kVroDoc::nonRecurseDelete(kVroNodeId node) {
  auto* list = reinterpret_cast<kVroWNode*>(node);
  if (list == nullptr) return;
  // Cuts off the node's own siblings, which would otherwise be deleted along with it.
  list->sibling = nullptr;
  // Children are moved in front of their parent, which is freed once it has none.
  while (list != nullptr) {
    kVroWNode* n = list;
    if (n->child != nullptr) {
      kVroWNode* c = n->child;
      // Clearing child makes the parent count as empty when the list reaches it again; without
      // this its children would be queued a second time.
      n->child = nullptr;
      kVroWNode* last = c;
      while (last->sibling != nullptr) last = last->sibling;
      last->sibling = n;
      list = c;
      continue;
    }
    // The next entry has to be read before the node is freed.
    list = n->sibling;
    deleteNode(kVroNodeId(n));
  }
}

// ---- attribute blocks ----

int32_t kVroDoc::readPairs(const uint8_t* block, OffPair* pairs, int32_t max) {
  // The walk goes by the record bytes alone and does not use the stored length. It stops at the
  // closing NUL, whose low four bits are not the attribute kind. A null block counts as no
  // attributes, and more than max records gives -1.
  int32_t count = 0;
  if (block == nullptr) return 0;
  const uint8_t* p = block + 4;
  while ((p[0] & 0x0F) == kVroKindAttribute) {
    // Tested before the write, so pairs needs room for exactly max entries.
    if (count == max) return -1;
    // The first record of several has the sibling flag and a count byte behind its type byte,
    // which is stepped over here.
    const uint8_t* q = p + 1 + ((p[0] & kVroFlagSibling) ? 1 : 0);
    pairs[count].name = kVroDoc::GetIndex(q);
    q += kVroDoc::GetIndexSize(q[0]);
    pairs[count].value = kVroDoc::GetIndex(q);
    q += kVroDoc::GetIndexSize(q[0]);
    ++count;
    p = q;
  }
  return count;
}

// Two passes: the first adds up the widths, the second writes. With two pairs whose indexes each
// take one byte, size is 1 + 2 * 3 = 7 and the allocation 4 + 7 + 1 = 12. The stored length covers
// neither itself nor the NUL. Null means out of memory, and the caller reports it.
uint8_t* kVroDoc::encodeBlock(const OffPair* pairs, int32_t count) {
  uint32_t size = count > 1 ? 1 : 0;
  for (int32_t i = 0; i < count; ++i) {
    size += 1 + kvro_index::width(pairs[i].name) + kvro_index::width(pairs[i].value);
  }
  auto* block = static_cast<uint8_t*>(kVroMemAlloc(4 + size + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, 4);
  uint8_t* p = block + 4;
  for (int32_t i = 0; i < count; ++i) {
    if (i == 0 && count > 1) {
      *p++ = 0x21;
      *p++ = uint8_t(count);
    } else {
      *p++ = 0x01;
    }
    p += kvro_index::put(p, pairs[i].name);
    p += kvro_index::put(p, pairs[i].value);
  }
  *p = 0;
  return block;
}

// The new block is complete before the old one is released, so running out of memory leaves the
// node as it was. A count of 0 leaves no block at all. The attribute flag is kept in step with
// data being non-zero, and ids of attributes in the old block become invalid.
kVResult kVroDoc::replaceBlock(kVroWNode* node, const OffPair* pairs, int32_t count) {
  uint8_t* block = nullptr;
  if (count > 0) {
    block = encodeBlock(pairs, count);
    if (block == nullptr) return reportError(kvro_code::kNoMemory);
  }
  kVroMemFree(reinterpret_cast<void*>(node->data));
  node->data = uintptr_t(block);
  if (block != nullptr) {
    node->type |= kVroFlagAttrs;
  } else {
    node->type &= uint8_t(~kVroFlagAttrs);
  }
  return kvro_code::kOk;
}

// Enters the names and values in the tables, collects their offsets and encodes them. Null means
// failure; names and texts entered before the failing pair stay in the tables, where no node
// refers to them. The caller owns the returned block.
uint8_t* kVroDoc::buildBlock(const Pair* pairs, int32_t count, bool cutNames) {
  if (count > kMaxAttributes) {
    reportError(kvro_code::kTooManyAttributes);
    return nullptr;
  }
  OffPair offs[kMaxAttributes];
  for (int32_t i = 0; i < count; ++i) {
    uint32_t n = pairs[i].nameLength;
    if (pairs[i].name == nullptr || std::memchr(pairs[i].name, 0, n) != nullptr) {
      reportError(kvro_code::kInvalidArgument);  // names are kept zero-terminated
      return nullptr;
    }
    // An overlong name does not stop the build. kTooLong is left in lastError_ as a notice, and
    // the name is either cut or, with cutNames false, stored whole. Callers have to tell this
    // notice from a real failure by looking at the returned pointer.
    if (n > kMaxAttributeName) {
      lastError_ = kvro_code::kTooLong;
      if (cutNames) n = kMaxAttributeName;
    }
    int32_t off;
    {
      TempCopy name(pairs[i].name, n);
      if (name.failed()) {
        reportError(kvro_code::kNoMemory);
        return nullptr;
      }
      off = enterName(attrIndex_, attrNames_, attrCap_, attrUsed_, name.data(), n);
    }
    if (off < 0) {
      reportError(kvro_code::kNoMemory);
      return nullptr;
    }
    if (off >= 0xFFFF) {
      reportError(kvro_code::kAttributeTableFull);
      return nullptr;
    }
    offs[i].name = uint32_t(off);
    // The text about to be saved starts at the present end of chars_, so the offset has to be
    // taken before saveText advances charUsed_.
    offs[i].value = charUsed_;
    TempCopy value(pairs[i].value, pairs[i].valueLength);
    if (value.failed()) {
      reportError(kvro_code::kNoMemory);
      return nullptr;
    }
    if (saveText(value.data(), pairs[i].valueLength) != kvro_code::kOk) return nullptr;
  }
  uint8_t* block = encodeBlock(offs, count);
  if (block == nullptr) reportError(kvro_code::kNoMemory);
  return block;
}

// Gathers pointers and lengths from the list and leaves the copying to buildBlock. Both callers
// test for an empty list first, since an empty list would still produce a block, with a length of
// 0.
uint8_t* kVroDoc::blockFromList(const kVroAttrList* attrs, bool cutNames) {
  int32_t count = attrs->Length();
  // This check protects the fixed array below.
  if (count > kMaxAttributes) {
    reportError(kvro_code::kTooManyAttributes);
    return nullptr;
  }
  Pair pairs[kMaxAttributes];
  int32_t i = 0;
  for (const kVroAttr* a = attrs->first(); a != nullptr && i < count; a = a->next(), ++i) {
    pairs[i] = {a->name(), uint32_t(a->nameLength()), a->value(), uint32_t(a->valueLength())};
  }
  return buildBlock(pairs, i, cutNames);
}

// In the writable form an attribute id is the address of its record inside some element's block,
// with no way back to the element. The search therefore compares the address with the bounds of
// each block. Elements not yet linked under docNode_ are not found.
kVroWNode* kVroDoc::elementOfAttr(kVroNodeId attr) const {
  if (docNode_ == nullptr || attr == 0) return nullptr;
  // Walk every element and find the block that holds the record.
  kVroWNode* stack[256];
  uint32_t depth = 0;
  kVroWNode* n = docNode_->child;
  while (n != nullptr || depth > 0) {
    if (n == nullptr) {
      // A branch has ended; go on with the most recently postponed sibling.
      n = stack[--depth];
      continue;
    }
    if (isElementType(n->type) && n->data != 0) {
      uint32_t size;
      std::memcpy(&size, reinterpret_cast<const void*>(n->data), 4);
      uintptr_t start = n->data + 4;
      // The end is exclusive, so the address of the closing NUL does not match.
      if (attr >= start && attr < start + size) return n;
    }
    if (n->child != nullptr) {
      // A stack slot is used only where a node with children also has a next sibling. A chain of
      // only children takes none, however deep it is.
      if (n->sibling != nullptr) {
        // With 256 postponed siblings the search gives up and answers as if the attribute did not
        // exist; appendNodeText then reports kNodeNotFound.
        if (depth == 256) return nullptr;
        stack[depth++] = n->sibling;
      }
      n = n->child;
    } else {
      n = n->sibling;
    }
  }
  return nullptr;
}

// ---- node creation and linking ----

kVroNodeId kVroDoc::CreateLeaf(uint8_t type, const void* text, uint32_t length) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportErrorNull(kvro_code::kReadOnly);
  // The node stores this offset rather than a pointer, so it stays valid when chars_ is moved. It
  // must be read before saveText appends the text.
  uint32_t entry = charUsed_;
  {
    TempCopy copy(text, length);
    if (copy.failed()) return reportErrorNull(kvro_code::kNoMemory);
    if (saveText(copy.data(), length) != kvro_code::kOk) return 0;
  }
  kVroWNode* n = newNode(type, entry);
  if (n == nullptr) return reportErrorNull(kvro_code::kNoMemory);
  return kVroNodeId(n);
}

kVroNodeId kVroDoc::CreateTextNode(const void* text, uint32_t length) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportErrorNull(kvro_code::kReadOnly);
  // Unlike CreateLeaf, which copyOne may call with an empty string, this refuses empty text.
  if (text == nullptr || length == 0) return reportErrorNull(kvro_code::kInvalidArgument);
  return CreateLeaf(kVroKindText, text, length);
}

// Returns a detached element that the caller must link or delete. On success lastError_ may still
// hold kTooLong, as a notice that a name went over its limit and was cut. A failure after the name
// was entered leaves that name in the table.
kVroNodeId kVroDoc::CreateElement(const char* name, uint32_t nameLength, const kVroAttrList* attrs, const void* text,
                                  uint32_t textLength) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportErrorNull(kvro_code::kReadOnly);
  if (name == nullptr || nameLength == 0 || std::memchr(name, 0, nameLength) != nullptr) {
    return reportErrorNull(kvro_code::kInvalidArgument);
  }
  if (nameLength > kMaxElementName) {
    lastError_ = kvro_code::kTooLong;
    nameLength = kMaxElementName;
  }
  int32_t off;
  {
    TempCopy copy(name, nameLength);
    if (copy.failed()) return reportErrorNull(kvro_code::kNoMemory);
    off = enterName(elemIndex_, elems_, elemCap_, elemUsed_, copy.data(), nameLength);
  }
  if (off < 0) return reportErrorNull(kvro_code::kNoMemory);
  // A compact element record has two bytes for the name offset, so larger offsets could not be
  // converted later. 0xFFFF itself is refused as well.
  if (off >= 0xFFFF) return reportErrorNull(kvro_code::kElementTableFull);
  if (attrs != nullptr && attrs->Length() > kMaxAttributes) return reportErrorNull(kvro_code::kTooManyAttributes);
  uint8_t* block = nullptr;
  if (attrs != nullptr && attrs->Length() > 0) {
    // An earlier kTooLong for the element name is set aside so that the attribute step starts from
    // kOk. It is put back below unless that step left a notice of its own.
    kVResult keep = lastError_;
    lastError_ = kvro_code::kOk;
    block = blockFromList(attrs, true);
    if (block == nullptr) return 0;
    if (lastError_ == kvro_code::kOk) lastError_ = keep;
  }
  kVroWNode* n = newNode(kVroKindWElement | (block != nullptr ? kVroFlagAttrs : 0), uintptr_t(block));
  if (n == nullptr) {
    // No node owns the block yet, so it has to be freed by hand.
    kVroMemFree(block);
    return reportErrorNull(kvro_code::kNoMemory);
  }
  n->name = uint32_t(off);
  if (text != nullptr && textLength > 0) {
    // CreateTextNode resets lastError_, which would lose a kTooLong notice from the steps above.
    kVResult keep = lastError_;
    kVroNodeId t = CreateTextNode(text, textLength);
    if (t == 0) {
      kVResult r = lastError_;
      // The node already owns the attribute block, so deleteNode releases both.
      deleteNode(kVroNodeId(n));
      return reportErrorNull(r);
    }
    lastError_ = keep;
    n->child = reinterpret_cast<kVroWNode*>(t);
    n->type |= kVroFlagChild;
  }
  return kVroNodeId(n);
}

// Creates the element and appends it after the parent's last child, which means walking the whole
// child list. The parent's type is not checked. When creation fails, 0 is returned, the tree is
// unchanged and lastError_ holds the reason from CreateElement.
kVroNodeId kVroDoc::AddElementChild(kVroNodeId parent, const char* name, uint32_t nameLength,
                                    const kVroAttrList* attrs, const void* text, uint32_t textLength) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportErrorNull(kvro_code::kReadOnly);
  if (parent == 0) return reportErrorNull(kvro_code::kInvalidArgument);
  kVroNodeId e = CreateElement(name, nameLength, attrs, text, textLength);
  if (e == 0) return 0;
  auto* p = reinterpret_cast<kVroWNode*>(parent);
  auto* n = reinterpret_cast<kVroWNode*>(e);
  if (p->child == nullptr) {
    p->child = n;
    // The flags in type mirror the links: the child flag goes with a non-null child, the sibling
    // flag with a non-null sibling. Code that changes one of these links has to update its flag
    // too.
    p->type |= kVroFlagChild;
  } else {
    kVroWNode* last = p->child;
    while (last->sibling != nullptr) last = last->sibling;
    last->sibling = n;
    last->type |= kVroFlagSibling;
  }
  return e;
}

// Links a detached node behind previous, or in front of all children when previous is 0. The
// node's sibling link is overwritten, so inserting a node still linked elsewhere would damage the
// list it is in. The document node cannot be inserted. Returns the node, or 0 with lastError_ set.
kVroNodeId kVroDoc::InsertNode(kVroNodeId parent, kVroNodeId previous, kVroNodeId node) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportErrorNull(kvro_code::kReadOnly);
  if (parent == 0 || node == 0 || node == parent || node == kVroNodeId(docNode_)) {
    return reportErrorNull(kvro_code::kInvalidArgument);
  }
  auto* p = reinterpret_cast<kVroWNode*>(parent);
  auto* n = reinterpret_cast<kVroWNode*>(node);
  // For a parent without children previous is not looked at, so an unknown previous is no error
  // here.
  if (p->child == nullptr) {
    n->sibling = nullptr;
    n->type &= uint8_t(~kVroFlagSibling);
    p->child = n;
    p->type |= kVroFlagChild;
    return node;
  }
  if (previous != 0) {
    kVroWNode* prev = p->child;
    while (prev != nullptr && kVroNodeId(prev) != previous) prev = prev->sibling;
    // Nothing has been changed at this point, so a failed search leaves the tree as it was.
    if (prev == nullptr) return reportErrorNull(kvro_code::kNodeNotFound);
    n->sibling = prev->sibling;
    prev->sibling = n;
    prev->type |= kVroFlagSibling;
  } else {
    n->sibling = p->child;
    p->child = n;
  }
  // The node may carry a sibling flag from an earlier place, so the flag is set or cleared to
  // match the new link.
  if (n->sibling != nullptr) {
    n->type |= kVroFlagSibling;
  } else {
    n->type &= uint8_t(~kVroFlagSibling);
  }
  return node;
}

// Unlinks a direct child and returns it; nothing is freed, so the caller now has to link it again
// or delete it. A parent with no children gives 0 with lastError_ at kOk, while a node missing
// from a non-empty list gives kNodeNotFound.
kVroNodeId kVroDoc::RemoveChild(kVroNodeId node, kVroNodeId parent) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportErrorNull(kvro_code::kReadOnly);
  if (node == 0 || parent == 0) return reportErrorNull(kvro_code::kInvalidArgument);
  auto* p = reinterpret_cast<kVroWNode*>(parent);
  if (p->child == nullptr) return 0;
  kVroWNode* prev = nullptr;
  kVroWNode* c = p->child;
  while (c != nullptr && kVroNodeId(c) != node) {
    prev = c;
    c = c->sibling;
  }
  if (c == nullptr) return reportErrorNull(kvro_code::kNodeNotFound);
  if (prev == nullptr) {
    p->child = c->sibling;
  } else {
    prev->sibling = c->sibling;
    // When the last child goes, the one before it becomes the last and must lose its sibling flag.
    // Removing B from A, B leaves A with a null sibling and no flag.
    if (prev->sibling == nullptr) prev->type &= uint8_t(~kVroFlagSibling);
  }
  if (p->child == nullptr) p->type &= uint8_t(~kVroFlagChild);
  // The detached node must not keep pointing into the list it left.
  c->sibling = nullptr;
  c->type &= uint8_t(~kVroFlagSibling);
  return node;
}

// ---- text and attributes ----

kVResult kVroDoc::SetText(kVroNodeId node, const void* text, int32_t length) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportError(kvro_code::kReadOnly);
  // A length of 0 is refused too, so text cannot be emptied through this call.
  if (node == 0 || text == nullptr || length <= 0) return reportError(kvro_code::kInvalidArgument);
  auto* n = reinterpret_cast<kVroWNode*>(node);
  uint8_t kind = n->type & 0x0F;
  // 0x10 is the type that SetWritable gives the document node, which holds no text of its own.
  if (n->type == 0x10 || kind == kVroKindAttribute) return reportError(kvro_code::kWrongNodeKind);
  if (kind == kVroKindEntity && (n->type & (kVroFlagChild | kVroFlagAttrs)) == 0) {
    return reportError(kvro_code::kWrongNodeKind);  // a built-in entity holds no text
  }
  if (isElementType(n->type)) {
    // An element's text is its first child when that is a text node, else a new text
    // node placed first.
    if (n->child != nullptr && (n->child->type & 0x0F) == kVroKindText) return SetText(kVroNodeId(n->child), text, length);
    kVroNodeId t = CreateTextNode(text, uint32_t(length));
    if (t == 0) return lastError_;
    // A previous of 0 puts the new text in front of any existing children, where the next SetText
    // on this element finds it and reuses it.
    return InsertNode(node, 0, t) != 0 ? kvro_code::kOk : lastError_;
  }
  uint32_t entry = uint32_t(n->data);
  uint32_t old = 0;
  // Text that is no longer than the old one is written over it, which keeps the table from
  // growing. With an old length of 10, a new one of 4 and one-byte lengths, 1 + 10 + 1 = 12 bytes
  // are cleared and 1 + 4 written, so the rest stays zero and ends the text.
  if (entryText(entry, &old) != nullptr && old >= uint32_t(length)) {
    uint32_t w = kVroDoc::GetIndexSize(chars_[entry]);
    // The source may lie in the very entry that is cleared next, so it is copied first.
    TempCopy copy(text, uint32_t(length));
    if (copy.failed()) return reportError(kvro_code::kNoMemory);
    std::memset(chars_ + entry, 0, w + old + 1);
    uint32_t w2 = kvro_index::put(chars_ + entry, uint32_t(length));
    std::memcpy(chars_ + entry + w2, copy.data(), uint32_t(length));
    return kvro_code::kOk;
  }
  // Longer text gets a new entry at the end of the table, and the old bytes stay behind unused.
  // The node is switched over only after the save has succeeded, so a failure keeps the old text.
  uint32_t fresh = charUsed_;
  TempCopy copy(text, uint32_t(length));
  if (copy.failed()) return reportError(kvro_code::kNoMemory);
  kVResult r = saveText(copy.data(), uint32_t(length));
  if (r != kvro_code::kOk) return r;
  n->data = fresh;
  return kvro_code::kOk;
}

// Joins the old and the added text in a buffer of its own and hands the result to SetText or
// SetAttrValue. For an attribute, that call may replace the element's block, so the id passed in
// must not be used again afterwards.
kVResult kVroDoc::appendNodeText(kVroNodeId node, const void* text, uint32_t length) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportError(kvro_code::kReadOnly);
  if (node == 0) return reportError(kvro_code::kInvalidArgument);
  // One read serves both cases: an attribute id points at the type byte of its record, and a node
  // id at a kVroWNode. This relies on type being the first byte of that structure.
  const uint8_t type = *reinterpret_cast<const uint8_t*>(node);
  uint32_t oldLength = 0;
  const char* old = nullptr;
  if ((type & 0x0F) == kVroKindAttribute) {
    old = GetAttrValue(node, &oldLength);
  } else if ((type & 0x0F) == kVroKindText) {
    old = GetText(node, &oldLength);
  } else {
    return reportError(kvro_code::kWrongNodeKind);
  }
  // Added in 64 bits so that two large lengths cannot wrap round and pass the limit check.
  uint64_t total = uint64_t(oldLength) + length;
  if (total > kMaxCharTable) return reportError(kvro_code::kTooLong);
  if (total == 0) return kvro_code::kOk;
  auto* joined = static_cast<uint8_t*>(kVroMemAlloc(size_t(total)));
  if (joined == nullptr) return reportError(kvro_code::kNoMemory);
  if (oldLength > 0) std::memcpy(joined, old, oldLength);
  if (length > 0) std::memcpy(joined + oldLength, text, length);
  kVResult r;
  if ((type & 0x0F) == kVroKindText) {
    r = SetText(node, joined, int32_t(total));
  } else {
    // SetAttrValue works on an element and a name, while the id leads only to the record, so the
    // owner is looked up first.
    kVroWNode* owner = elementOfAttr(node);
    const char* name = GetAttrName(node);
    if (owner == nullptr || name == nullptr) {
      r = reportError(kvro_code::kNodeNotFound);
    } else {
      // The name points into the name table, hence the copy. The + 1 takes the terminating zero
      // along, which SetAttrValue needs for its string functions.
      TempCopy nameCopy(name, uint32_t(std::strlen(name)) + 1);
      r = nameCopy.failed() ? reportError(kvro_code::kNoMemory)
                            : SetAttrValue(kVroNodeId(owner), reinterpret_cast<const char*>(nameCopy.data()),
                                           joined, uint32_t(total));
    }
  }
  kVroMemFree(joined);
  return r;
}

// Takes one of three ways: an existing value that is long enough is overwritten in place, a longer
// value is appended and the block rebuilt, and an unknown name is added as the last attribute. A
// null value is accepted only with a length of 0.
kVResult kVroDoc::SetAttrValue(kVroNodeId node, const char* name, const void* value, uint32_t valueLength) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportError(kvro_code::kReadOnly);
  if (node == 0 || name == nullptr || name[0] == 0 || (value == nullptr && valueLength > 0)) {
    return reportError(kvro_code::kInvalidArgument);
  }
  auto* n = reinterpret_cast<kVroWNode*>(node);
  if (!isElementType(n->type)) return reportError(kvro_code::kWrongNodeKind);
  OffPair pairs[kMaxAttributes + 1];
  int32_t count = readPairs(reinterpret_cast<const uint8_t*>(n->data), pairs, kMaxAttributes + 1);
  if (count < 0) return reportError(kvro_code::kTooManyAttributes);
  int32_t found = -1;
  // The first record with the name wins; later ones with the same name are left alone.
  for (int32_t i = 0; i < count && found < 0; ++i) {
    const char* an = nameAt(attrNames_, attrUsed_, pairs[i].name, nullptr);
    if (an != nullptr && std::strcmp(an, name) == 0) found = i;
  }
  // The value may lie in chars_, which is cleared or extended below.
  TempCopy copy(value, valueLength);
  if (copy.failed()) return reportError(kvro_code::kNoMemory);
  if (found >= 0) {
    uint32_t old = 0;
    uint32_t entry = pairs[found].value;
    // A length of 0 also ends here, since every old length is at least that; the entry then holds
    // an empty value. The block is not touched on this way, so attribute ids stay valid.
    if (entryText(entry, &old) != nullptr && old >= valueLength) {
      uint32_t w = kVroDoc::GetIndexSize(chars_[entry]);
      std::memset(chars_ + entry, 0, w + old + 1);
      uint32_t w2 = kvro_index::put(chars_ + entry, valueLength);
      if (valueLength > 0) std::memcpy(chars_ + entry + w2, copy.data(), valueLength);
      return kvro_code::kOk;
    }
    uint32_t fresh = charUsed_;
    kVResult r = saveText(copy.data(), valueLength);
    if (r != kvro_code::kOk) return r;
    // Only the value offset changes; the name and the order of the attributes are kept. If
    // replaceBlock fails, the element still has its old block with the old value.
    pairs[found].value = fresh;
    return replaceBlock(n, pairs, count);
  }
  // Checked before the name and the value are entered, so a full element does not leave unused
  // entries in the tables.
  if (count == kMaxAttributes) return reportError(kvro_code::kTooManyAttributes);
  uint32_t nameLength = uint32_t(std::strlen(name));
  int32_t off;
  {
    TempCopy nameCopy(name, nameLength);
    if (nameCopy.failed()) return reportError(kvro_code::kNoMemory);
    off = enterName(attrIndex_, attrNames_, attrCap_, attrUsed_, nameCopy.data(), nameLength);
  }
  if (off < 0) return reportError(kvro_code::kNoMemory);
  if (off >= 0xFFFF) return reportError(kvro_code::kAttributeTableFull);
  uint32_t fresh = charUsed_;
  kVResult r = saveText(copy.data(), valueLength);
  if (r != kvro_code::kOk) return r;
  pairs[count] = {uint32_t(off), fresh};
  return replaceBlock(n, pairs, count + 1);
}

// Replaces all attributes of an element. An empty list removes them, whereas a null list is an
// error. Names over the limit are stored whole here, unlike in CreateElement, which has them cut.
kVResult kVroDoc::SetAttributeList(kVroNodeId node, const kVroAttrList* attrs) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportError(kvro_code::kReadOnly);
  if (node == 0 || attrs == nullptr) return reportError(kvro_code::kInvalidArgument);
  auto* n = reinterpret_cast<kVroWNode*>(node);
  if (!isElementType(n->type)) return reportError(kvro_code::kWrongNodeKind);
  if (attrs->Length() > kMaxAttributes) return reportError(kvro_code::kTooManyAttributes);
  uint8_t* block = nullptr;
  if (attrs->Length() > 0) {
    block = blockFromList(attrs, false);
    if (block == nullptr) {
      kVResult r = lastError_;
      // Running out of memory leaves the element without attributes. After other errors the old
      // block stays in place.
      if (r == kvro_code::kNoMemory) {
        kVroMemFree(reinterpret_cast<void*>(n->data));
        n->data = 0;
        n->type &= uint8_t(~kVroFlagAttrs);
      }
      return r;
    }
  }
  // The old block is released only now that the new one exists or the list is known to be empty.
  kVroMemFree(reinterpret_cast<void*>(n->data));
  n->data = uintptr_t(block);
  if (block != nullptr) {
    n->type |= kVroFlagAttrs;
  } else {
    n->type &= uint8_t(~kVroFlagAttrs);
  }
  // With a block in hand, kTooLong is just the notice from buildBlock about a long name, and the
  // call counts as successful.
  return lastError_ == kvro_code::kTooLong ? kvro_code::kOk : lastError_;
}

// Removes each attribute with this name and keeps the order of the others. A null argument, a node
// that is not an element and an unknown name count as success, since there is nothing to remove.
// The name and the value stay in the tables.
kVResult kVroDoc::RemoveAttribute(kVroNodeId node, const char* name) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportError(kvro_code::kReadOnly);
  if (node == 0 || name == nullptr) return kvro_code::kOk;
  auto* n = reinterpret_cast<kVroWNode*>(node);
  if (!isElementType(n->type) || n->data == 0) return kvro_code::kOk;
  OffPair pairs[kMaxAttributes + 1];
  int32_t count = readPairs(reinterpret_cast<const uint8_t*>(n->data), pairs, kMaxAttributes + 1);
  if (count < 0) return reportError(kvro_code::kTooManyAttributes);
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    const char* an = nameAt(attrNames_, attrUsed_, pairs[i].name, nullptr);
    if (an != nullptr && std::strcmp(an, name) == 0) continue;
    // kept is at most i, so this overwrites only entries that were already examined.
    pairs[kept++] = pairs[i];
  }
  if (kept == count) return kvro_code::kOk;
  // When nothing is kept, replaceBlock frees the block and clears the attribute flag.
  return replaceBlock(n, pairs, kept);
}

// This overload takes only the element and drops its whole block.
kVResult kVroDoc::RemoveAttribute(kVroNodeId node) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportError(kvro_code::kReadOnly);
  if (node == 0) return kvro_code::kOk;
  auto* n = reinterpret_cast<kVroWNode*>(node);
  if (!isElementType(n->type)) return kvro_code::kOk;
  kVroMemFree(reinterpret_cast<void*>(n->data));
  n->data = 0;
  n->type &= uint8_t(~kVroFlagAttrs);
  return kvro_code::kOk;
}

// ---- copying between documents ----

// One node of another document (either form) as a new writable node without children.
kVroWNode* kVroDoc::copyOne(const kVroDoc& src, kVroNodeId srcNode) {
  // A null result may come with or without an error in lastError_; copySubtree fills in kNoMemory
  // where none was set.
  int32_t type = src.GetNodeType(srcNode);
  if (type == kVroKindElement || type == kVroKindWElement) {
    uint32_t nameLength = 0;
    const char* name = src.GetNodeName(srcNode, &nameLength);
    if (name == nullptr) return nullptr;
    Pair pairs[kMaxAttributes];
    int32_t count = 0;
    for (kVroNodeId a = src.GetFirstAttr(srcNode); a != 0; a = src.GetNextAttr(a)) {
      if (count == kMaxAttributes) {
        reportError(kvro_code::kTooManyAttributes);
        return nullptr;
      }
      uint32_t nl = 0, vl = 0;
      const char* an = src.GetAttrName(a, &nl);
      const char* av = src.GetAttrValue(a, &vl);
      // An attribute whose name or value cannot be read is left out, and the copy goes on.
      if (an == nullptr || av == nullptr) continue;
      pairs[count++] = {reinterpret_cast<const uint8_t*>(an), nl, reinterpret_cast<const uint8_t*>(av), vl};
    }
    // The element is created bare because CreateElement would cut long attribute names. Calling
    // buildBlock with cutNames false carries them over whole.
    kVroNodeId e = CreateElement(name, nameLength, nullptr, nullptr, 0);
    if (e == 0) return nullptr;
    auto* n = reinterpret_cast<kVroWNode*>(e);
    if (count > 0) {
      uint8_t* block = buildBlock(pairs, count, false);
      if (block == nullptr) {
        // The element has no parent yet, so it would be lost if it were not deleted here.
        deleteNode(e);
        return nullptr;
      }
      n->data = uintptr_t(block);
      n->type |= kVroFlagAttrs;
    }
    return n;
  }
  uint32_t length = 0;
  const char* text = nullptr;
  uint8_t leafType = 0;
  if (type == kVroKindText) {
    text = src.GetText(srcNode, &length);
    leafType = kVroKindText;
  } else if (type == kVroKindCdata || type == kVroKindPI || type == kVroKindComment || type == kVroKindDoctype) {
    text = src.GetSkippedText(srcNode, &length);
    leafType = uint8_t(type);
  } else if (type == kVroKindEntity) {
    int32_t et = src.GetEntityType(srcNode);
    // Types 0 to 4 keep their number in data and have neither the child nor the attribute flag.
    // SetText and serializeLeaf recognise built-in entities by the absence of both flags.
    if (et >= 0 && et <= 4) {
      kVroWNode* n = newNode(kVroKindEntity, uintptr_t(et));
      if (n == nullptr) reportError(kvro_code::kNoMemory);
      return n;
    }
    text = src.GetEntity(srcNode, &length);
    // On an entity these flags do not stand for children or attributes. They mark that data is an
    // offset into chars_, with type 5 told apart from the rest.
    leafType = uint8_t(kVroKindEntity | (et == 5 ? kVroFlagChild : kVroFlagAttrs));
  } else {
    return nullptr;
  }
  // A node whose text cannot be read is still copied, with empty text.
  if (text == nullptr) text = "";
  kVroNodeId leaf = CreateLeaf(leafType, text, length);
  return reinterpret_cast<kVroWNode*>(leaf);
}

// Copies a node and all its descendants, but not its siblings, using an explicit stack instead of
// recursion. The result is detached and belongs to the caller. On null, lastError_ is set and the
// partial copy is gone, though its table entries remain.
kVroWNode* kVroDoc::copySubtree(const kVroDoc& src, kVroNodeId srcNode) {
  kVroWNode* top = copyOne(src, srcNode);
  if (top == nullptr) {
    if (lastError_ == kvro_code::kOk) lastError_ = kvro_code::kNoMemory;
    return nullptr;
  }
  // Frames: the next source child to copy on a level and the copy that receives it.
  struct Frame {
    kVroNodeId next;
    kVroWNode* parent;
    kVroWNode* last;
  };
  kVroFrameStack<Frame> frames;
  bool failed = false;
  frames.push({src.GetChild(srcNode), top, nullptr});
  while (!frames.empty()) {
    Frame& f = frames.top();
    if (f.next == 0) {
      frames.pop();
      continue;
    }
    kVroNodeId s = f.next;
    // Moved on before the child's own level is pushed, so that this level continues with the next
    // sibling once the deeper one is finished.
    f.next = src.GetSibling(s);
    kVroWNode* c = copyOne(src, s);
    if (c == nullptr) {
      failed = true;
      break;
    }
    if (f.last == nullptr) {
      f.parent->child = c;
      f.parent->type |= kVroFlagChild;
    } else {
      f.last->sibling = c;
      f.last->type |= kVroFlagSibling;
    }
    // Remembering the last copy lets the next one be linked without walking the list.
    f.last = c;
    kVroNodeId sc = src.GetChild(s);
    if (sc != 0 && !frames.push({sc, c, nullptr})) {
      failed = true;
      break;
    }
  }
  if (failed) {
    // Each copy is linked as soon as it is made, so deleting from the top reaches all of them.
    nonRecurseDelete(kVroNodeId(top));
    if (lastError_ == kvro_code::kOk) lastError_ = kvro_code::kNoMemory;
    return nullptr;
  }
  return top;
}

// Copies a subtree from another document and links it behind previous, or first when previous is
// 0. The source tree is left as it is. Success returns the parent, not the new node.
kVroNodeId kVroDoc::ImportNode(kVroNodeId parent, kVroNodeId previous, kVroDoc* other, kVroNodeId otherNode) {
  lastError_ = kvro_code::kOk;
  if (compact_ != 0) return reportErrorNull(kvro_code::kReadOnly);
  if (parent == 0 || other == nullptr || otherNode == 0) return reportErrorNull(kvro_code::kInvalidArgument);
  auto* p = reinterpret_cast<kVroWNode*>(parent);
  kVroWNode* prev = nullptr;
  // Looked up before copying, so an unknown previous costs no copy and changes nothing.
  if (previous != 0) {
    for (prev = p->child; prev != nullptr && kVroNodeId(prev) != previous;) prev = prev->sibling;
    if (prev == nullptr) return reportErrorNull(kvro_code::kNodeNotFound);
  }
  kVroWNode* copy = copySubtree(*other, otherNode);
  if (copy == nullptr) return 0;
  if (prev == nullptr) {
    copy->sibling = p->child;
    p->child = copy;
    p->type |= kVroFlagChild;
  } else {
    copy->sibling = prev->sibling;
    prev->sibling = copy;
    prev->type |= kVroFlagSibling;
  }
  // The copied top has no sibling flag yet, so it only needs setting, not clearing.
  if (copy->sibling != nullptr) copy->type |= kVroFlagSibling;
  return parent;
}

// Puts a copy of the other document's root on top and moves this document's old content beneath
// it. The other document must be in the writable form whichever form this one has; a compact
// target goes through importParentCompact.
kVResult kVroDoc::ImportParent(kVroDoc* other, kVroNodeId node) {
  lastError_ = kvro_code::kOk;
  if (other == nullptr || node == 0) return reportError(kvro_code::kInvalidArgument);
  if (other->compact_ != 0) return reportError(kvro_code::kReadOnly);
  if (other->GetRoot() == 0) return reportError(kvro_code::kInvalidArgument);
  if (compact_ != 0) return importParentCompact(other);
  kVroWNode* root = docNode_ != nullptr ? docNode_->child : nullptr;
  if (root == nullptr) return reportError(kvro_code::kInvalidArgument);
  kVroWNode* copy = copySubtree(*other, other->GetRoot());
  if (copy == nullptr) return lastError_ != kvro_code::kOk ? lastError_ : reportError(kvro_code::kNoMemory);
  // The receiving node: the copied root's last child, or that child's last child when
  // it has children; the copied root itself when it has none. Only an element can
  // receive the old root, so a leaf there gives way to its parent element.
  kVroWNode* receiver = copy;
  if (copy->child != nullptr) {
    kVroWNode* last = copy->child;
    while (last->sibling != nullptr) last = last->sibling;
    kVroWNode* parentOfReceiver = copy;
    receiver = last;
    if (last->child != nullptr) {
      parentOfReceiver = last;
      receiver = last->child;
      while (receiver->sibling != nullptr) receiver = receiver->sibling;
    }
    // If the copied root A ends in a text node, A itself receives the old root. If A ends in an
    // element B whose last child is text, B does.
    if (!isElementType(receiver->type)) receiver = parentOfReceiver;
  }
  docNode_->child = copy;
  // The copy takes over the old root's place among the top-level nodes. This must come before the
  // next line, which overwrites root->sibling.
  copy->sibling = root->sibling;
  // The old root becomes the receiver's first child, in front of any it already has.
  root->sibling = receiver->child;
  receiver->child = root;
  receiver->type |= kVroFlagChild;
  if (root->sibling != nullptr) {
    root->type |= kVroFlagSibling;
  } else {
    root->type &= uint8_t(~kVroFlagSibling);
  }
  return kvro_code::kOk;
}

// ---- compact form: merging a writable tree in front ----

kVResult kVroDoc::UpdateTables(kVroDoc* doc, const kVroDoc* other) {
  // Appends the other document's three tables to those of doc. Entries of doc keep their offsets,
  // while the other's move up by the size doc's table had: with 100 bytes used, offset 8 becomes
  // 108. Records taken over from the other document must have been shifted by the same amounts.
  if (doc == nullptr || other == nullptr) return kvro_code::kInvalidArgument;
  struct Table {
    uint8_t*& buffer;
    uint32_t& capacity;
    uint32_t& used;
    const uint8_t* add;
    uint32_t addUsed;
  };
  Table tables[3] = {{doc->elems_, doc->elemCap_, doc->elemUsed_, other->elems_, other->elemUsed_},
                     {doc->attrNames_, doc->attrCap_, doc->attrUsed_, other->attrNames_, other->attrUsed_},
                     {doc->chars_, doc->charCap_, doc->charUsed_, other->chars_, other->charUsed_}};
  uint8_t* fresh[3] = {};
  // All three buffers are allocated before any table is touched, so a failure leaves doc
  // unchanged.
  for (int i = 0; i < 3; ++i) {
    uint64_t size = uint64_t(tables[i].used) + tables[i].addUsed + 1;
    fresh[i] = size <= INT32_MAX ? static_cast<uint8_t*>(kVroMemAlloc(uint32_t(size))) : nullptr;
    if (fresh[i] == nullptr) {
      for (uint8_t* f : fresh) kVroMemFree(f);
      return doc->reportError(kvro_code::kNoMemory);
    }
    std::memset(fresh[i], 0, size_t(size));
  }
  for (int i = 0; i < 3; ++i) {
    Table& t = tables[i];
    if (t.buffer != nullptr && t.used > 0) std::memcpy(fresh[i], t.buffer, t.used);
    if (t.add != nullptr && t.addUsed > 0) std::memcpy(fresh[i] + t.used, t.add, t.addUsed);
    // Borrowed tables belong to someone else and are merely let go.
    if (doc->borrowed_ == 0) kVroMemFree(t.buffer);
    t.buffer = fresh[i];
    // buffer, used and capacity are references, so these lines update the document itself. used
    // has to change after the copy above, which appends at the old end.
    t.used += t.addUsed;
    t.capacity = t.used + 1;
  }
  return kvro_code::kOk;
}

int32_t kVroDoc::checkIndex(uint32_t position, uint32_t extra) {
  // Returns 0 when extra bytes fit at position, 1 when growing failed. The comparison is strict,
  // so at least one byte stays spare. Growing may move stream_, so pointers into it must be taken
  // again after each call.
  if (stream_ != nullptr && uint64_t(position) + extra < streamCap_) return 0;
  uint64_t need = uint64_t(position) + extra;
  // Asks for some reserve: with 80 bytes used, position 90 and extra 20, wanted is 80 + 40 = 120,
  // which replaces the bare need of 110.
  uint64_t wanted = uint64_t(streamUsed_) + 2 * uint64_t(extra);
  if (wanted > need) need = wanted;
  if (need > INT32_MAX || !grow(stream_, streamCap_, uint32_t(need))) {
    reportError(kvro_code::kNoMemory);
    return 1;
  }
  return 0;
}

// Writes the type byte without flags, then the index. The caller must have made room with
// checkIndex, and sets a sibling flag afterwards.
void kVroDoc::updateText(uint32_t value, uint8_t* buffer, uint32_t* position) {
  buffer[*position] = kVroKindText;
  ++*position;
  storeIndex(value, buffer, position);
}

namespace {

// High byte first: a distance of 0x125 is stored as 00 00 01 25.
void putDistance(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Width of a first-child distance field that spans itself and `between` more bytes.
uint32_t childFieldWidth(uint32_t between) {
  // The stored value includes the field's own width, which in turn depends on the value, so the
  // width is raised until both agree. If one byte could hold values up to 127, between = 127 would
  // give 128, need two bytes and end at a value of 129.
  uint32_t w = 1;
  while (kvro_index::width(w + between) != w) w = kvro_index::width(w + between);
  return w;
}

}  // namespace

// Writes one element record at position and moves position behind it: type byte, two-byte name,
// four-byte distance to the next sibling, the optional first-child field and the attributes.
// Offsets are shifted to where UpdateTables will place the entries.
kVResult kVroDoc::serializeElement(const kVroWNode* n, uint8_t flags, const Shifts& shift, uint32_t* position) {
  const uint64_t name = uint64_t(n->name) + shift.name;
  if (name >= 0xFFFF) return reportError(kvro_code::kElementTableFull);
  OffPair pairs[kMaxAttributes];
  int32_t count = readPairs(reinterpret_cast<const uint8_t*>(n->data), pairs, kMaxAttributes);
  if (count < 0) return reportError(kvro_code::kTooManyAttributes);
  uint32_t block = count > 1 ? 1 : 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t attrName = uint64_t(pairs[i].name) + shift.attr;
    const uint64_t value = uint64_t(pairs[i].value) + shift.chars;
    if (attrName > kMaxCharTable) return reportError(kvro_code::kAttributeTableFull);
    if (value > kMaxCharTable) return reportError(kvro_code::kTooLong);
    pairs[i].name = uint32_t(attrName);
    pairs[i].value = uint32_t(value);
    // The widths are measured after shifting, because a larger offset may need a wider index than
    // it had in the node's block.
    block += 1 + kvro_index::width(pairs[i].name) + kvro_index::width(pairs[i].value);
  }
  uint32_t field = n->child != nullptr ? childFieldWidth(block) : 0;
  // The 7 covers type, name and sibling distance. The call may move the stream, so p is set after
  // it.
  if (checkIndex(*position, 7 + field + block) != 0) return lastError_;
  uint8_t* p = stream_ + *position;
  // The child and attribute flags are worked out from the actual content rather than copied from
  // the node.
  p[0] = uint8_t((n->type & 0x0F) | flags | (count > 0 ? kVroFlagAttrs : 0) |
                 (n->child != nullptr ? kVroFlagChild : 0));
  p[1] = uint8_t(name >> 8);
  p[2] = uint8_t(name);
  // Stays 0 unless serialize later finds a next sibling and fills in the distance.
  putDistance(p + 3, 0);
  p += 7;
  // Counted from the start of this field to the first child. Two attributes with one-byte indexes
  // make a block of 7, so the value is 1 + 7 = 8 and the child starts at record + 7 + 8 = record +
  // 15.
  if (field != 0) p += kvro_index::put(p, field + block);
  for (int32_t i = 0; i < count; ++i) {
    if (i == 0 && count > 1) {
      *p++ = 0x21;
      *p++ = uint8_t(count);
    } else {
      *p++ = 0x01;
    }
    p += kvro_index::put(p, pairs[i].name);
    p += kvro_index::put(p, pairs[i].value);
  }
  *position = uint32_t(p - stream_);
  return kvro_code::kOk;
}

kVResult kVroDoc::serializeLeaf(const kVroWNode* n, uint8_t flags, const Shifts& shift, uint32_t* position) {
  uint8_t kind = n->type & 0x0F;
  bool builtIn = kind == kVroKindEntity && (n->type & (kVroFlagChild | kVroFlagAttrs)) == 0;
  // A built-in entity's data is a number and not a table offset, so shifting would change its
  // meaning.
  uint64_t value = builtIn ? n->data : uint64_t(n->data) + shift.chars;
  if (value > kMaxCharTable) return reportError(kvro_code::kTooLong);
  if (checkIndex(*position, 6) != 0) return lastError_;
  uint32_t at = *position;
  if (kind == kVroKindText) {
    updateText(uint32_t(value), stream_, position);
  } else {
    // The whole type byte is kept because an entity's flags say how its value is to be read.
    stream_[at] = n->type;
    *position = at + 1;
    storeIndex(uint32_t(value), stream_, position);
  }
  // The sibling flag is decided by the caller, since the top node of a subtree may have a sibling
  // that is not written.
  stream_[at] = uint8_t((stream_[at] & ~kVroFlagSibling) | flags);
  if (flags & kVroFlagSibling) stream_[(*position)++] = 1;  // the filler before the sibling
  return kvro_code::kOk;
}

// Writes a subtree in document order to the target's stream. field receives the offset of the last
// record written, and position ends behind it. The target's tables are not changed here. An error
// can leave a partly written stream, which the caller has to discard.
kVResult kVroDoc::serialize(kVroNodeId node, kVroDoc* target, uint32_t nameShift, uint32_t charShift,
                            uint32_t attrShift, uint32_t* field, uint32_t* position) const {
  if (target == nullptr || field == nullptr || position == nullptr) return kvro_code::kInvalidArgument;
  if (compact_ != 0 || node == 0 || node == kVroNodeId(docNode_)) {
    return target->reportError(kvro_code::kInvalidArgument);
  }
  const Shifts shift{nameShift, charShift, attrShift};
  struct Frame {
    const kVroWNode* element;
    uint32_t record;
  };
  kVroFrameStack<Frame> open;
  const auto* top = reinterpret_cast<const kVroWNode*>(node);
  const kVroWNode* n = top;
  for (;;) {
    // Write n; the top node's own siblings are not part of the subtree.
    uint8_t flags = n != top && n->sibling != nullptr ? kVroFlagSibling : 0;
    // Kept as an offset, since the stream may move while the children are written.
    uint32_t record = *position;
    kVResult r = isElementType(n->type) ? target->serializeElement(n, flags, shift, position)
                                        : target->serializeLeaf(n, flags, shift, position);
    if (r != kvro_code::kOk) return r;
    *field = record;
    if (isElementType(n->type) && n->child != nullptr) {
      if (!open.push({n, record})) return target->reportError(kvro_code::kNoMemory);
      n = n->child;
      continue;
    }
    // Up to the nearest node with a next sibling; an element learns its distance now.
    for (;;) {
      if (n != top && n->sibling != nullptr) {
        // The distance counts from its own field to the next sibling. For an element at 20 whose
        // subtree ends at 50 it is 50 - 20 - 3 = 27, and 23 + 27 = 50 again.
        if (isElementType(n->type)) putDistance(target->stream_ + record + 3, *position - record - 3);
        n = n->sibling;
        break;
      }
      // No open element is left, so the top node is finished.
      if (open.empty()) return kvro_code::kOk;
      n = open.top().element;
      // The parent's record offset comes back with it, so that its distance can be filled in if it
      // has a next sibling.
      record = open.top().record;
      open.pop();
    }
  }
}

// Appends the bytes from..to of the old stream behind the record at last, as its first child or
// next sibling. They are copied unchanged: distances are relative, and the table offsets stay
// right because UpdateTables puts this document's entries first.
kVResult kVroDoc::linkOldRecords(uint32_t last, const uint8_t* old, uint32_t from, uint32_t to) {
  uint32_t moved = to - from;
  if (isElementType(stream_[last])) {
    // The last node written has no children: its attribute block (if any) ends the
    // stream. A first-child distance field goes in front of the block.
    uint32_t block = writeCursor_ - (last + 7);
    uint32_t w = childFieldWidth(block);
    // The room for the moved records is reserved here as well, so the copy at the end needs no
    // check of its own.
    if (checkIndex(writeCursor_, w + moved) != 0) return lastError_;
    // Source and destination overlap, which memcpy does not allow.
    std::memmove(stream_ + last + 7 + w, stream_ + last + 7, block);
    // With last at 30, a block of 3 bytes and the cursor at 40, w is 1 and the value 4. The old
    // root then starts at 30 + 7 + 4 = 41, which is also the new cursor.
    kvro_index::put(stream_ + last + 7, w + block);
    stream_[last] |= kVroFlagChild;
    writeCursor_ += w;
  } else {
    if (checkIndex(writeCursor_, 1 + moved) != 0) return lastError_;
    stream_[last] |= kVroFlagSibling;
    stream_[writeCursor_++] = 1;
  }
  std::memcpy(stream_ + writeCursor_, old + from, moved);
  writeCursor_ += moved;
  return kvro_code::kOk;
}

kVResult kVroDoc::importParentCompact(kVroDoc* other) {
  // The other document's tree comes first; this document's old tree becomes the content
  // of the last node written (or its next sibling when that node is not an element).
  // Its prolog stays at the front, where the readers look for it.
  uint32_t oldRoot = uint32_t(GetRoot());
  if (oldRoot == 0) return reportError(kvro_code::kInvalidArgument);
  // Checked first, before any buffer is replaced.
  if (uint64_t(charUsed_) + other->charUsed_ > kMaxCharTable) return reportError(kvro_code::kTooLong);
  // The old stream is kept until every step has succeeded, so it can be put back on failure.
  uint8_t* old = stream_;
  const uint32_t oldUsed = streamUsed_, oldCap = streamCap_;
  stream_ = static_cast<uint8_t*>(kVroMemAlloc(kStreamSize));
  kVResult r = stream_ != nullptr ? kvro_code::kOk : kvro_code::kNoMemory;
  if (r == kvro_code::kOk) {
    std::memset(stream_, 0, kStreamSize);
    streamCap_ = kStreamSize;
    // The two leading bytes are the start of the stream, with the document type 0x10 in the
    // second; records follow from offset 2.
    stream_[1] = 0x10;
    streamUsed_ = writeCursor_ = 2;
    if (checkIndex(writeCursor_, oldRoot - 2) != 0) r = lastError_;
  }
  uint32_t last = 0;
  if (r == kvro_code::kOk) {
    std::memcpy(stream_ + 2, old + 2, oldRoot - 2);
    writeCursor_ = oldRoot;
    // The present table sizes serve as shifts, so this has to run before UpdateTables, which
    // changes them.
    r = other->serialize(other->GetRoot(), this, elemUsed_, charUsed_, attrUsed_, &last, &writeCursor_);
  }
  if (r == kvro_code::kOk) r = linkOldRecords(last, old, oldRoot, oldUsed);
  // Comes last because it is the one step that alters the tables; a failure up to here can be
  // undone by restoring the stream.
  if (r == kvro_code::kOk) r = UpdateTables(this, other);
  if (r != kvro_code::kOk) {
    kVroMemFree(stream_);
    stream_ = old;
    streamCap_ = oldCap;
    streamUsed_ = oldUsed;
    return reportError(r);
  }
  // The old records moved as one block: the epilog moved with them.
  if (epilog_ != 0) epilog_ += writeCursor_ - oldUsed;
  // borrowed_ still describes the old buffers at this point and UpdateTables has relied on it too,
  // so it is cleared only further down.
  if (borrowed_ == 0) kVroMemFree(old);
  streamUsed_ = writeCursor_;
  // The name indexes were built for the tables just replaced.
  attrIndex_.Destroy();
  elemIndex_.Destroy();
  borrowed_ = 0;
  open_.release();
  openDepth_ = 0;
  pendingCount_ = 0;
  lastError_ = kvro_code::kOk;
  return kvro_code::kOk;
}

// ---- compact to writable ----

kVroWNode* kVroDoc::copyCompact(uint32_t record) {
  uint8_t t = stream_[record];
  uint8_t k = t & 0x0F;
  if (isElementType(t)) {
    // The type byte is taken with its flags, so the child and sibling flags already fit the links
    // that rwtraverse will set.
    kVroWNode* n = newNode(t, 0);
    if (n == nullptr) return nullptr;
    // The name offset is stored high byte first, as serializeElement writes it.
    n->name = uint32_t(stream_[record + 1]) << 8 | stream_[record + 2];
    kVroNodeId a = GetFirstAttr(record);
    if (a != 0) {
      kVroNodeId end = a;
      // The attribute run has no stored length, so its end is found by walking to the last record.
      for (kVroNodeId x = a; x != 0; x = GetNextAttr(x)) end = x;
      // The end of the last record.
      const uint8_t* q = stream_ + end + 1 + ((stream_[end] & kVroFlagSibling) ? 1 : 0);
      q += kVroDoc::GetIndexSize(q[0]);
      q += kVroDoc::GetIndexSize(q[0]);
      uint32_t size = uint32_t(q - (stream_ + a));
      auto* block = static_cast<uint8_t*>(kVroMemAlloc(4 + size + 1));
      if (block == nullptr) {
        kVroMemFree(n);
        return nullptr;
      }
      std::memcpy(block, &size, 4);
      // The records have the same encoding in both forms and can be copied as they are; only the
      // length in front and the NUL behind are added.
      std::memcpy(block + 4, stream_ + a, size);
      block[4 + size] = 0;
      n->data = uintptr_t(block);
    } else {
      n->type &= uint8_t(~kVroFlagAttrs);
    }
    return n;
  }
  uintptr_t data = 0;
  if (k == kVroKindText || k == kVroKindCdata || k == kVroKindDoctype || k == kVroKindEntity) {
    data = kVroDoc::GetIndex(stream_ + record + 1);
  }
  return newNode(t, data);
}

// Rebuilds the tree below parent from the record at root, without recursion. A root of 0 gives an
// empty tree and true. On false the nodes made so far are linked under parent, and the caller has
// to delete them.
bool kVroDoc::rwtraverse(uint32_t root, kVroWNode* parent) {
  struct Frame {
    uint32_t next;
    kVroWNode* parent;
    kVroWNode* last;
  };
  kVroFrameStack<Frame> frames;
  if (root != 0 && !frames.push({root, parent, nullptr})) return false;
  while (!frames.empty()) {
    Frame& f = frames.top();
    if (f.next == 0) {
      frames.pop();
      continue;
    }
    uint32_t s = f.next;
    // The root's own siblings are not followed.
    f.next = s == root ? 0 : uint32_t(GetSibling(s));
    kVroWNode* c = copyCompact(s);
    if (c == nullptr) return false;
    if (f.last == nullptr) {
      f.parent->child = c;
    } else {
      f.last->sibling = c;
    }
    f.last = c;
    uint32_t sc = uint32_t(GetChild(s));
    if (sc != 0 && !frames.push({sc, c, nullptr})) return false;
  }
  return true;
}

// Turns the compact form into a node tree and returns the document node. A document that is
// already writable gives 0 with lastError_ at kOk, so 0 alone does not mean failure.
kVroNodeId kVroDoc::SetWritable() {
  lastError_ = kvro_code::kOk;
  if (compact_ == 0) return 0;
  if (stream_ == nullptr) return reportErrorNull(kvro_code::kInvalidArgument);
  kVroWNode* doc = newNode(0x10, 0);
  if (doc == nullptr) return reportErrorNull(kvro_code::kNoMemory);
  // The reading functions used in here still need the compact stream, so the stream and compact_
  // stay as they are until the tree is complete.
  if (!rwtraverse(uint32_t(GetRoot()), doc)) {
    nonRecurseDelete(kVroNodeId(doc));
    return reportErrorNull(kvro_code::kNoMemory);
  }
  if (borrowed_ == 0) kVroMemFree(stream_);
  if (borrowed_ != 0) {
    // The tables belonged to someone else: take private copies before writing to them.
    auto copy = [](uint8_t*& table, uint32_t& capacity, uint32_t used, uint32_t minimum) -> bool {
      // At least the usual starting size, so that a small borrowed table has some room for new
      // entries.
      uint32_t size = capacity > minimum ? capacity : minimum;
      auto* fresh = static_cast<uint8_t*>(kVroMemAlloc(size));
      if (fresh == nullptr) return false;
      std::memset(fresh, 0, size);
      if (table != nullptr && used > 0) std::memcpy(fresh, table, used);
      // Entries keep their positions in the copy, so the offsets in the new nodes remain valid.
      // The borrowed table is not freed, as it has another owner.
      table = fresh;
      capacity = size;
      return true;
    };
    if (!copy(attrNames_, attrCap_, attrUsed_, kNameTableSize) || !copy(chars_, charCap_, charUsed_, kCharTableSize) ||
        !copy(elems_, elemCap_, elemUsed_, kCharTableSize)) {
      nonRecurseDelete(kVroNodeId(doc));
      return reportErrorNull(kvro_code::kNoMemory);
    }
    // The private tables are to be extended from now on, so the name indexes are set up afresh.
    attrIndex_.Initialize();
    elemIndex_.Initialize();
    borrowed_ = 0;
  }
  stream_ = nullptr;
  streamCap_ = streamUsed_ = 0;
  open_.release();
  openDepth_ = 0;
  epilog_ = 0;
  // The switch to the writable form is made last, after everything that can fail.
  docNode_ = doc;
  compact_ = 0;
  return kVroNodeId(doc);
}
