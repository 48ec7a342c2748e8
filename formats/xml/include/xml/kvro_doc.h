// The XML engine's document store kVroDoc.
//
// A document lives in one of two forms:
//  - compact: a read-only byte stream of node records (built front to back by the
//    XML-to-document builder) with three side tables: character data, element names and
//    attribute names;
//  - writable: a tree of small heap records sharing the same side tables, edited through
//    the operations of the second half of this class.
// Node identifiers are stream offsets in the compact form and record addresses in the
// writable form; 0 is "no node".
//
// Index encoding (offsets and lengths in the stream, attribute blocks and the length
// prefix of character entries): 0..239 one byte; up to 65535 0xF0 and two bytes
// big-endian; up to 0xFFFFFF 0xF1 and three bytes big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/kvro_attr.h"
#include "xml/kvro_mem.h"
#include "xml/kvro_result.h"
#include "xml/kvro_segments.h"

using kVroNodeId = uintptr_t;

// Node kinds as GetNodeType reports them.
enum kVroNodeKind : int32_t {
  kVroKindDocument = 0,
  kVroKindAttribute = 1,
  kVroKindEntity = 2,
  kVroKindElement = 4,
  kVroKindWElement = 5,  // elements created in the writable form
  kVroKindCdata = 7,
  kVroKindText = 8,
  kVroKindDoctype = 15,
  kVroKindPI = 0x17,
  kVroKindComment = 0x1F,
};

// Type-byte flags.
inline constexpr uint8_t kVroFlagChild = 0x10;    // element has children; document node; other entity
inline constexpr uint8_t kVroFlagSibling = 0x20;  // has a next sibling; attribute count follows
inline constexpr uint8_t kVroFlagAttrs = 0x40;    // element has attributes; character reference

namespace kvro_index {
// Width of the index encoding of a value (1, 3 or 4 bytes).
inline uint32_t width(uint32_t v) { return v <= 239 ? 1 : (v <= 0xFFFF ? 3 : 4); }
// Writes a value (at most 0xFFFFFF); returns the width.
uint32_t put(uint8_t* p, uint32_t v);
}  // namespace kvro_index

// A name index: 211 buckets of chains {offset, full length, next}. The table keeps one
// length byte before each name for its own layout; the index keeps the whole length so
// that names of 256 bytes or more never match shorter ones.
class kVroNameTable {
 public:
  static constexpr uint32_t kBuckets = 211;
  struct Entry {
    int32_t offset;
    uint32_t length;
    Entry* next;
  };
  void Initialize();
  void Destroy();
  static uint32_t hash(const uint8_t* text, uint32_t length);
  // Offset of the name in the table buffer, inserting it when absent (the buffer must
  // have room for length + 2 bytes at *used); -1 when no index entry can be had.
  int32_t lookNins(const uint8_t* text, uint32_t length, uint8_t* table, uint32_t* used);

 private:
  Entry* buckets_[kBuckets] = {};
};

// A list of node identifiers. Reading by index starts from the item read last (or from
// the nearer end), so that walking the list by index in either direction is linear.
class kVroNodeList {
 public:
  struct Item {
    kVroNodeId node;
    Item* next;
    Item* prev;
  };
  kVResult Initialize(class kVroDoc* doc);
  kVResult Initialize();                         // kNotProvided, list cleared
  kVResult Initialize(const kVroNodeList& other);  // kNotProvided, list cleared
  void clear() {
    first_ = last_ = nullptr;
    count_ = 0;
    cursor_ = nullptr;
  }
  kVroNodeId InsertFirst(kVroNodeId node);
  kVroNodeId InsertLast(kVroNodeId node);
  kVroNodeId Item(uint32_t index) const;
  kVroNodeId RemoveItem(kVroNodeId node);
  kVroNodeId FindItem(const char* name) const;
  kVroNodeId FindItem(kVroNodeId node) const;
  void Destroy();
  uint32_t Length() const { return count_; }
  class kVroDoc* document() const { return doc_; }

  static kVroNodeList* Create(class kVroDoc* doc);  // engine memory; null when none
  static void Delete(kVroNodeList* list);

 private:
  class kVroDoc* doc_ = nullptr;
  struct Item* first_ = nullptr;
  struct Item* last_ = nullptr;
  uint32_t count_ = 0;
  mutable const struct Item* cursor_ = nullptr;  // the item read last, at cursorIndex_
  mutable uint32_t cursorIndex_ = 0;
};

// A node of the writable form.
// Its first byte is the type byte, as for an attribute record, so that an identifier of
// either can be classified by that byte.
struct kVroWNode {
  uint8_t type;        // kind and flags
  uint32_t name;       // element-name offset
  uintptr_t data;      // element: attribute block; leaf: character-table offset or entity type
  kVroWNode* child;    // first child
  kVroWNode* sibling;  // next sibling
};
// Holds addresses: only the field order is fixed.
static_assert(offsetof(kVroWNode, type) == 0 && offsetof(kVroWNode, name) < offsetof(kVroWNode, data) &&
              offsetof(kVroWNode, data) < offsetof(kVroWNode, child) &&
              offsetof(kVroWNode, child) < offsetof(kVroWNode, sibling));

class kVroDoc {
 public:
  // The index encoding: the value at p (a single 0xFF reads as 0, other first bytes 0xF2
  // to 0xFE as 1); its width from its first byte; a value (at most 0xFFFFFF) written at
  // buffer + *position, the position moved past it.
  static uint32_t GetIndex(const uint8_t* p);
  static uint32_t GetIndexSize(uint8_t first) { return first == 0xF0 ? 3 : ((first == 0xF1 || first == 0xF4) ? 4 : 1); }
  static void storeIndex(uint32_t value, uint8_t* buffer, uint32_t* position) {
    *position += kvro_index::put(buffer + *position, value);
  }
  static constexpr uint32_t kStreamSize = 5240;
  static constexpr uint32_t kCharTableSize = 5240;
  static constexpr uint32_t kNameTableSize = 2024;
  static constexpr uint32_t kMaxElementName = 1024;
  static constexpr uint32_t kMaxAttributeName = 128;
  static constexpr int32_t kMaxAttributes = 128;
  static constexpr uint32_t kMaxCharTable = 0xFFFFFF;

  kVroDoc() { kVInit(); }
  ~kVroDoc() = default;
  kVroDoc(const kVroDoc&) = delete;
  kVroDoc& operator=(const kVroDoc&) = delete;

  // ---- life cycle ----
  void kVInit();
  // Writable: a document node and the side tables; compact: an empty record.
  kVResult Initialize(bool writable);
  kVResult Initialize(const kVroDoc& other);  // kNotProvided
  // A new compact document: stream with the document node at byte 1, and side tables.
  kVResult init();
  kVResult initCommon();
  uint32_t createDocument();
  kVResult Destroy();
  void RecurseDelete(kVroNodeId node);
  // A document in engine memory, initialised (writable or compact via init); null when
  // memory fails.
  static kVroDoc* Create(bool writable);
  static void Delete(kVroDoc* doc);

  // ---- reading (both forms) ----
  kVroNodeId GetDocRoot() const;
  kVroNodeId GetRoot() const;
  kVroNodeId GetChild(kVroNodeId node) const;
  kVroNodeId GetSibling(kVroNodeId node) const;
  kVroNodeId GetParent(kVroNodeId node);
  kVroNodeId GetLastChild(kVroNodeId node) const;
  bool HasChildNodes(kVroNodeId node) const { return GetChild(node) != 0; }
  int32_t GetNodeType(kVroNodeId node) const;
  const char* GetNodeName(kVroNodeId node, uint32_t* length = nullptr) const;
  const char* GetText(kVroNodeId node, uint32_t* length = nullptr) const;
  const char* GetSkippedText(kVroNodeId node, uint32_t* length = nullptr) const;
  int32_t GetEntityType(kVroNodeId node) const;
  const char* GetEntity(kVroNodeId node, uint32_t* length = nullptr) const;
  kVroNodeId GetXMLMeta() const;
  // The first top-level record after the root element (compact form), or 0.
  kVroNodeId GetEpilog() const { return epilog_; }
  // The top-level meta record after a meta record (compact form), or 0: the view
  // kVroMetaNode's GetNextNode.
  kVroNodeId GetNextMeta(kVroNodeId meta) const;
  bool HasAttributes(kVroNodeId node) const;
  kVroNodeId GetFirstAttr(kVroNodeId node) const;
  kVroNodeId GetNextAttr(kVroNodeId attr) const;
  const char* GetAttrName(kVroNodeId attr, uint32_t* length = nullptr) const;
  const char* GetAttrValue(kVroNodeId attr, uint32_t* length = nullptr) const;
  // The start of the character entry (its length prefix) instead of the text.
  const uint8_t* GetTextPtr(kVroNodeId node) const;
  const uint8_t* GetSkippedTextPtr(kVroNodeId node) const;
  const uint8_t* GetAttrValuePtr(kVroNodeId attr) const;
  const char* GetAttribute(kVroNodeId node, const char* name, uint32_t* length = nullptr) const;
  kVroNodeList* GetAttributes(kVroNodeId node);
  kVroNodeList* GetChildNodes(kVroNodeId node);
  kVroNodeList* GetElementsByTagName(kVroNodeId node, const char* name);
  kVResult GetElementsByTagName2(kVroNodeId node, const char* name, uint32_t length, kVroNodeList** out);
  uint32_t GetStructSize() const { return streamUsed_; }
  uint32_t GetCharTableSize() const { return charUsed_; }
  uint32_t GetElementTableSize() const { return elemUsed_; }
  uint32_t GetAttrTableSize() const { return attrUsed_; }
  bool isCompact() const { return compact_ != 0; }
  bool isReadOnly() const { return compact_ != 0; }
  kVResult lastError() const { return lastError_; }
  void setLastError(kVResult code) { lastError_ = code; }
  const uint8_t* stream() const { return stream_; }
  const uint8_t* charTable() const { return chars_; }
  // Text of a character entry at an offset, with its length.
  const char* entryText(uint32_t offset, uint32_t* length) const;
  // The owner recorded by the XML library's document copies (opaque here).
  void* owner() const { return owner_; }
  void setOwner(void* owner) { owner_ = owner; }

  // ---- compact append operations (the builder) ----
  kVResult saveText(const void* text, uint32_t length);
  uint32_t addElement(uint32_t parent, const uint8_t* name, uint32_t nameLength, kVroAttrList* attrs);
  kVResult updateAttribute();
  // Returns the character-table offset of the new text entry + 1 (0 on failure), so
  // that an entry at offset 0 can be told from a failure.
  uint32_t addTextNode(uint32_t parent, const void* text, uint32_t length);
  kVResult appendText(uint32_t entry, const void* text, uint32_t length);
  // Shortens the entry at that offset (the last entry of the table) to a new length.
  kVResult truncateText(uint32_t entry, uint32_t length);
  uint32_t addSkippedNode(uint32_t parent, const void* text, uint32_t length, int32_t kind, int32_t entityType);
  uint32_t addSkippedNode(const void* text, uint32_t length, int32_t kind);

  // ---- editing of the writable form ----
  kVroNodeId CreateTextNode(const void* text, uint32_t length);
  kVroNodeId CreateElement(const char* name, uint32_t nameLength, const kVroAttrList* attrs, const void* text,
                           uint32_t textLength);
  kVroNodeId AddElementChild(kVroNodeId parent, const char* name, uint32_t nameLength, const kVroAttrList* attrs,
                             const void* text, uint32_t textLength);
  kVroNodeId InsertNode(kVroNodeId parent, kVroNodeId previous, kVroNodeId node);
  kVroNodeId RemoveChild(kVroNodeId node, kVroNodeId parent);
  kVResult SetText(kVroNodeId node, const void* text, int32_t length);
  kVResult SetAttrValue(kVroNodeId node, const char* name, const void* value, uint32_t valueLength);
  kVResult AddAttr(kVroNodeId node, const char* name, const void* value, uint32_t valueLength) {
    return SetAttrValue(node, name, value, valueLength);
  }
  kVResult SetAttributeList(kVroNodeId node, const kVroAttrList* attrs);
  kVResult RemoveAttribute(kVroNodeId node, const char* name);
  kVResult RemoveAttribute(kVroNodeId node);
  kVroNodeId ImportNode(kVroNodeId parent, kVroNodeId previous, kVroDoc* other, kVroNodeId otherNode);
  kVResult ImportParent(kVroDoc* other, kVroNodeId node);
  kVroNodeId SetWritable();
  // Appends the other document's element-name, attribute-name and character tables to
  // the document's (new buffers of the summed lengths). 0 or kNoMemory.
  static kVResult UpdateTables(kVroDoc* doc, const kVroDoc* other);
  // Writes a writable subtree (node and its descendants, not its siblings) as compact
  // records into the target's stream at *position, moving *position past them. Element
  // name, character and attribute-name offsets are increased by the shifts. *field
  // receives the position of the last record written. 0 or the failure code (also the
  // target's last error).
  kVResult serialize(kVroNodeId node, kVroDoc* target, uint32_t nameShift, uint32_t charShift, uint32_t attrShift,
                     uint32_t* field, uint32_t* position) const;
  // Grows the stream when position + extra reaches its capacity; 0, or 1 with kNoMemory.
  int32_t checkIndex(uint32_t position, uint32_t extra);
  // Writes a text record (type 0x08 and the value in index encoding) at *position and
  // moves the position past it.
  static void updateText(uint32_t value, uint8_t* buffer, uint32_t* position);
  // Appends a record of a type byte and one index (a skipped text's, an entity's) to the
  // stream, which has room for it.
  void updateSkipedText(uint32_t value, uint8_t type);
  // Appends a text to a writable text node's text; 0 or the failure code.
  kVResult appendNodeText(kVroNodeId node, const void* text, uint32_t length);
  // A writable leaf (text, CDATA, processing instruction, comment or entity) with a
  // copy of the text, not linked; 0 on failure.
  kVroNodeId CreateLeaf(uint8_t type, const void* text, uint32_t length);
  void deleteNode(kVroNodeId node);
  void nonRecurseDelete(kVroNodeId node);

 private:
  friend class kVroXMLToD;
  struct Pending {
    int32_t name;
    int32_t value;
  };
  struct Open {
    uint32_t parent;
    uint32_t last;
  };

  kVroNodeId reportErrorNull(kVResult code) {
    lastError_ = code;
    return 0;
  }
  kVResult reportError(kVResult code) {
    lastError_ = code;
    return code;
  }
  bool grow(uint8_t*& buffer, uint32_t& capacity, uint32_t need);
  bool ensureStream(uint32_t extra) { return grow(stream_, streamCap_, streamUsed_ + extra); }
  int32_t enterName(kVroNameTable& index, uint8_t*& table, uint32_t& capacity, uint32_t& used, const uint8_t* name,
                    uint32_t length);
  const char* nameAt(const uint8_t* table, uint32_t used, uint32_t offset, uint32_t* length) const;
  uint32_t compactAttrBlock(uint32_t element) const;
  const uint8_t* attrBlockOf(kVroNodeId node) const;
  uint32_t lastChildOf(uint32_t parent);
  kVResult linkChild(uint32_t parent);
  void noteChild(uint32_t parent, uint32_t child);
  uint32_t pendingBlockSize() const;
  kVroNodeId traverse(kVroNodeId at, kVroNodeId wanted) const;
  uint32_t leafEntry(kVroNodeId node) const;
  const uint8_t* entryStart(uint32_t offset) const;
  static const char* entryTextAt(const uint8_t* entry, uint32_t* length);
  kVResult collectByName(kVroNodeId node, const char* name, uint32_t length, bool all, kVroNodeList* list);
  // Builds a writable attribute block from a list of (name, value) pairs; null on
  // failure with the last error set.
  struct Pair {
    const uint8_t* name;
    uint32_t nameLength;
    const uint8_t* value;
    uint32_t valueLength;
  };
  uint8_t* buildBlock(const Pair* pairs, int32_t count, bool cutNames);
  uint8_t* blockFromList(const kVroAttrList* attrs, bool cutNames);
  kVroWNode* newNode(uint32_t type, uintptr_t data);
  kVroNodeId rwimport(kVroDoc* other, kVroNodeId node, kVroWNode* previous, kVroWNode* parent, bool siblings);
  // Copies the compact tree from the record root (its subtree) as writable records, each
  // appended as the last child of its parent's copy, the root's copy as the first child of
  // parent (a node without children); false when memory ran out (the records made so far
  // hang below parent).
  bool rwtraverse(uint32_t root, kVroWNode* parent);
  kVroWNode* copyCompact(uint32_t record);
  kVResult importParentCompact(kVroDoc* other);
  struct Shifts {
    uint32_t name;
    uint32_t chars;
    uint32_t attr;
  };
  kVResult serializeElement(const kVroWNode* n, uint8_t flags, const Shifts& shift, uint32_t* position);
  kVResult serializeLeaf(const kVroWNode* n, uint8_t flags, const Shifts& shift, uint32_t* position);
  kVResult linkOldRecords(uint32_t last, const uint8_t* old, uint32_t from, uint32_t to);
  struct OffPair {
    uint32_t name;
    uint32_t value;
  };
  // The (name offset, value offset) pairs of a writable block; the count, or -1.
  static int32_t readPairs(const uint8_t* block, OffPair* pairs, int32_t max);
  static uint8_t* encodeBlock(const OffPair* pairs, int32_t count);
  kVResult replaceBlock(kVroWNode* node, const OffPair* pairs, int32_t count);
  kVroWNode* copySubtree(const kVroDoc& src, kVroNodeId srcNode);
  kVroWNode* copyOne(const kVroDoc& src, kVroNodeId srcNode);
  kVroWNode* elementOfAttr(kVroNodeId attr) const;

  int32_t borrowed_;
  uint8_t* stream_;
  uint8_t* chars_;
  uint8_t* elems_;
  uint8_t* attrNames_;
  kVResult lastError_;
  uint8_t compact_;
  uint32_t streamCap_, charCap_, elemCap_, attrCap_;
  uint32_t streamUsed_, charUsed_, elemUsed_, attrUsed_;
  Pending pending_[kMaxAttributes];
  int32_t pendingCount_;
  uint32_t lastBlock_;
  kVroNameTable attrIndex_;
  kVroNameTable elemIndex_;
  uint32_t writeCursor_;
  kVroWNode* docNode_;
  void* owner_;
  // Open parents of the compact form with their last child, so that appending in
  // document order finds the last child without walking the siblings.
  kVroSegments<Open> open_;
  uint32_t openDepth_;
  uint32_t epilog_;
  uint32_t pendingOwner_;  // the element whose attributes are pending
};

// A view on a top-level meta record (document type declaration or processing
// instruction) of a compact document. A view on anything else is empty.
class kVroMetaNode {
 public:
  kVroMetaNode(const kVroDoc& doc, kVroNodeId record);
  // The record's type byte; 0 for an empty view.
  int32_t GetNodeType() const;
  // The meta record right after this one (past its type byte and index) when it is of
  // kind 7 or 15, else 0.
  kVroNodeId GetNextNode() const;
  kVroNodeId id() const { return record_; }

 private:
  const uint8_t* stream_ = nullptr;
  uint32_t used_ = 0;
  uint32_t record_ = 0;
};
