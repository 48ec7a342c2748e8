// Attributes of the XML engine: kVroAttr holds one name and value as growable byte
// buffers, kVroAttrList an ordered list that owns its attributes and recycles up to 16
// of them through its object pool for the next start tag. Long lists keep a name index
// and a position table, so that a start tag with very many attributes costs linear time
// to collect, check for repeated names and read back by position or by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/kvro_mem.h"
#include "xml/kvro_result.h"

class kVroAttr {
 public:
  static constexpr int32_t kInitialCapacity = 128;

  kVResult Initialize();
  kVResult Initialize(const kVroAttr& other);
  // A new initialised attribute whose first two buffers share its own allocation (one
  // allocation per attribute instead of three); null when no memory. Freed with
  // Destroy and kVroMemFree like one made by Initialize.
  static kVroAttr* Create();
  void clear();
  void Destroy();
  kVResult setName(const void* bytes, size_t n);
  kVResult setValue(const void* bytes, size_t n);
  kVResult appendName(const void* bytes, size_t n);
  kVResult appendValue(const void* bytes, size_t n);
  // Writes a NUL after the name and the value (after appending), growing when needed.
  kVResult terminate();

  const uint8_t* name() const { return name_; }
  const uint8_t* value() const { return value_; }
  int32_t nameLength() const { return nameLength_; }
  int32_t valueLength() const { return valueLength_; }
  int32_t nameCapacity() const { return nameCapacity_; }
  int32_t valueCapacity() const { return valueCapacity_; }
  kVroAttr* next() const { return next_; }
  // Position in the list that holds the attribute (0 for the first).
  int32_t position() const { return position_; }

 private:
  friend class kVroAttrList;
  kVResult put(uint8_t*& buffer, int32_t& capacity, int32_t& length, const void* bytes, size_t n, bool replace);
  // Frees a buffer unless it lies in the attribute's own allocation.
  void release(uint8_t* buffer);

  int32_t nameCapacity_ = 0;
  int32_t valueCapacity_ = 0;
  int32_t nameLength_ = 0;
  int32_t valueLength_ = 0;
  uint8_t* name_ = nullptr;
  uint8_t* value_ = nullptr;
  kVroAttr* next_ = nullptr;
  uint32_t hash_ = 0;  // name hash, kept while the attribute is in a large list
  int32_t position_ = 0;
  bool inlineBuffers_ = false;  // made by Create: the first buffers follow the object
};

class kVroAttrList {
 public:
  kVResult Initialize();
  kVResult Initialize(const kVroAttrList& other);
  int32_t Length() const { return length_; }
  kVroAttr* GetAttribute(int32_t index) const;
  kVroAttr* GetAttribute(const void* name, size_t length) const;
  // Adds a copy of a NUL-terminated name and value; kDuplicateAttribute leaves the list
  // as it was.
  kVResult AddAttribute(const char* name, const char* value);
  // Appends an attribute the caller filled (taken from getAttrObject); 0, or -1 when its
  // name repeats an earlier one (it stays appended either way).
  int32_t addAttribute(kVroAttr* attr);
  kVroAttr* getAttrObject();
  // Gives an attribute taken with getAttrObject back without appending it.
  void releaseAttrObject(kVroAttr* attr);
  void Clear();
  void Destroy();
  kVroAttr* first() const { return first_; }

  static kVroAttrList* Create();          // engine memory, initialised; null when none
  static void Delete(kVroAttrList* list);  // Destroy and free

 private:
  bool isDuplicate(kVroAttr* attr);
  bool indexInsert(kVroAttr* attr);
  kVroAttr* indexFind(const uint8_t* name, int32_t length) const;
  void notePosition(kVroAttr* attr);
  void dropTables();

  kVroObjectPool* pool_ = nullptr;
  kVroAttr* first_ = nullptr;
  kVroAttr* last_ = nullptr;
  int32_t length_ = 0;
  // Name index of long lists (from kIndexFrom attributes on), so that a start tag with
  // very many attributes does not cost quadratic time in the duplicate test.
  kVroAttr** index_ = nullptr;
  uint32_t indexSize_ = 0;
  // Attributes by position, for lists longer than kIndexFrom; null when it could not be
  // had (positions are then found by walking the list).
  kVroAttr** order_ = nullptr;
  int32_t orderCapacity_ = 0;
};
