// Engine attributes and attribute lists.
#include "xml/kvro_attr.h"

#include <cstring>

#include "kvro_copy.h"
#include <new>

namespace {

// Keeps attribute names and values in growable byte buffers and links the attributes in insertion
// order. An object comes from getAttrObject, is filled, and goes to addAttribute, which links it,
// records its position and reports a repeated name. From the 24th attribute a list also gets a
// hash index by name, and from the 25th a table by position. Both just speed up lookups: without
// memory for them the list is walked. Clear offers the objects to the pool for reuse, and Destroy
// empties the pool.
constexpr int32_t kIndexFrom = 24;

// FNV-1a in 32 bits, where unsigned wrap-around is part of the method. With n of 0 the pointer is
// not read. Stored and looked-up names must use this same function.
uint32_t nameHash(const uint8_t* p, int32_t n) {
  uint32_t h = 2166136261u;
  for (int32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Compares lengths first, so names may contain zero bytes, and two empty names match without their
// buffers being read.
bool sameName(const kVroAttr* a, const kVroAttr* b) {
  return a->nameLength() == b->nameLength() &&
         (a->nameLength() == 0 ||
          (a->name()[0] == b->name()[0] && std::memcmp(a->name(), b->name(), size_t(a->nameLength())) == 0));
}

}  // namespace

// Overwrites the buffer pointers without releasing them, so it is for an object that holds no
// buffers.
kVResult kVroAttr::Initialize() {
  nameLength_ = valueLength_ = 0;
  next_ = nullptr;
  name_ = static_cast<uint8_t*>(kVroMemAlloc(kInitialCapacity));
  value_ = static_cast<uint8_t*>(kVroMemAlloc(kInitialCapacity));
  if (name_ == nullptr || value_ == nullptr) {
    // One of the two allocations may have succeeded; Destroy gives it back and leaves the object
    // empty.
    Destroy();
    return kvro_code::kNoMemory;
  }
  name_[0] = value_[0] = 0;
  nameCapacity_ = valueCapacity_ = kInitialCapacity;
  return kvro_code::kOk;
}

// Takes a single block laid out as object, name buffer, value buffer, which saves two allocations
// per attribute. The result is freed with Destroy followed by kVroMemFree on the object.
kVroAttr* kVroAttr::Create() {
  void* p = kVroMemAlloc(sizeof(kVroAttr) + 2 * size_t(kInitialCapacity));
  if (p == nullptr) return nullptr;
  auto* a = new (p) kVroAttr();
  // Must be set before a buffer can be replaced: release relies on it to recognise buffers that
  // are part of the block.
  a->inlineBuffers_ = true;
  a->name_ = reinterpret_cast<uint8_t*>(a + 1);
  a->value_ = a->name_ + kInitialCapacity;
  a->name_[0] = a->value_[0] = 0;
  a->nameCapacity_ = a->valueCapacity_ = kInitialCapacity;
  return a;
}

void kVroAttr::release(uint8_t* buffer) {
  auto* own = reinterpret_cast<uint8_t*>(this + 1);
  // These addresses lie inside the object's own block and were not allocated separately, so they
  // must not reach kVroMemFree. They go when the object itself is freed.
  if (inlineBuffers_ && (buffer == own || buffer == own + kInitialCapacity)) return;
  kVroMemFree(buffer);
}

// Copies the text into new buffers. next_ stays null, so the copy belongs to no list.
kVResult kVroAttr::Initialize(const kVroAttr& other) {
  kVResult r = Initialize();
  if (r != kvro_code::kOk) return r;
  if (setName(other.name_, size_t(other.nameLength_)) != kvro_code::kOk ||
      setValue(other.value_, size_t(other.valueLength_)) != kvro_code::kOk) {
    Destroy();
    return kvro_code::kNoMemory;
  }
  return kvro_code::kOk;
}

// Keeps the buffers and their capacity for the next use. The old bytes stay in them, so the text
// must be read by its length.
void kVroAttr::clear() {
  nameLength_ = valueLength_ = 0;
  next_ = nullptr;
}

void kVroAttr::Destroy() {
  release(name_);
  release(value_);
  name_ = value_ = nullptr;
  nameCapacity_ = valueCapacity_ = nameLength_ = valueLength_ = 0;
}

// Replaces or extends a buffer. The buffer doubles until its free space exceeds n; a
// replacement is followed by a NUL.
kVResult kVroAttr::put(uint8_t*& buffer, int32_t& capacity, int32_t& length, const void* bytes, size_t n,
                       bool replace) {
  // A replacement counts the old text as free space and does not carry it over. The bytes passed
  // in must not lie in this buffer, because growing releases it before they are copied.
  int64_t used = replace ? 0 : length;
  // Keeps the total below INT32_MAX / 2, so the doubled capacity still fits in int32_t. Text that
  // is too long is reported as kNoMemory.
  if (n > size_t(INT32_MAX / 2) || used + int64_t(n) >= INT32_MAX / 2) return kvro_code::kNoMemory;
  // Equality also grows the buffer, which leaves a byte for the NUL: with a capacity of 16, 15
  // bytes fit, while 16 bytes double it to 32.
  if (buffer == nullptr || int64_t(capacity) - used <= int64_t(n)) {
    int64_t cap = capacity > 0 ? capacity : kInitialCapacity;
    while (cap - used <= int64_t(n)) cap += cap;
    // Allocated before the old buffer is released, so a failure leaves the old text and length
    // intact.
    auto* fresh = static_cast<uint8_t*>(kVroMemAlloc(size_t(cap)));
    if (fresh == nullptr) return kvro_code::kNoMemory;
    if (buffer != nullptr && used > 0) std::memcpy(fresh, buffer, size_t(used));
    release(buffer);
    buffer = fresh;
    capacity = int32_t(cap);
  }
  if (n > 0) kVroCopy(buffer + used, static_cast<const uint8_t*>(bytes), n);
  length = int32_t(used + int64_t(n));
  if (replace) buffer[length] = 0;
  return kvro_code::kOk;
}

kVResult kVroAttr::setName(const void* bytes, size_t n) { return put(name_, nameCapacity_, nameLength_, bytes, n, true); }
kVResult kVroAttr::setValue(const void* bytes, size_t n) {
  return put(value_, valueCapacity_, valueLength_, bytes, n, true);
}
// Appending writes no NUL; call terminate after the last piece if the text is to be read as a C
// string.
kVResult kVroAttr::appendName(const void* bytes, size_t n) {
  return put(name_, nameCapacity_, nameLength_, bytes, n, false);
}
kVResult kVroAttr::appendValue(const void* bytes, size_t n) {
  return put(value_, valueCapacity_, valueLength_, bytes, n, false);
}

kVResult kVroAttr::terminate() {
  if (nameCapacity_ > nameLength_ && name_ != nullptr) {
    name_[nameLength_] = 0;
  } else {
    // put keeps the capacity above the length, so this branch serves a missing buffer. It appends
    // the literal's zero byte, then takes it off the length again.
    if (appendName("", 1) != kvro_code::kOk) return kvro_code::kNoMemory;
    --nameLength_;
  }
  if (valueCapacity_ > valueLength_ && value_ != nullptr) {
    value_[valueLength_] = 0;
  } else {
    if (appendValue("", 1) != kvro_code::kOk) return kvro_code::kNoMemory;
    --valueLength_;
  }
  return kvro_code::kOk;
}

kVroAttrList* kVroAttrList::Create() {
  void* p = kVroMemAlloc(sizeof(kVroAttrList));
  if (p == nullptr) return nullptr;
  auto* list = new (p) kVroAttrList();
  if (list->Initialize() != kvro_code::kOk) {
    kVroMemFree(p);
    return nullptr;
  }
  return list;
}

void kVroAttrList::Delete(kVroAttrList* list) {
  if (list == nullptr) return;
  list->Destroy();
  kVroMemFree(list);
}

// The pool is the one allocation made here; the name index and position table wait until the list
// is long enough. Existing pointers are overwritten, so the list must hold nothing yet.
kVResult kVroAttrList::Initialize() {
  first_ = last_ = nullptr;
  length_ = 0;
  index_ = nullptr;
  indexSize_ = 0;
  order_ = nullptr;
  orderCapacity_ = 0;
  void* p = kVroMemAlloc(sizeof(kVroObjectPool));
  if (p == nullptr) {
    pool_ = nullptr;
    return kvro_code::kNoMemory;
  }
  pool_ = new (p) kVroObjectPool();
  pool_->Initialize();
  return kvro_code::kOk;
}

// On failure the attributes copied so far stay linked, and the caller has to Destroy the list.
kVResult kVroAttrList::Initialize(const kVroAttrList& other) {
  kVResult r = Initialize();
  if (r != kvro_code::kOk) return r;
  for (kVroAttr* a = other.first_; a != nullptr; a = a->next_) {
    kVroAttr* copy = getAttrObject();
    if (copy == nullptr || copy->setName(a->name_, size_t(a->nameLength_)) != kvro_code::kOk ||
        copy->setValue(a->value_, size_t(a->valueLength_)) != kvro_code::kOk) {
      if (copy != nullptr) releaseAttrObject(copy);
      return kvro_code::kNoMemory;
    }
    // The duplicate result is ignored, so the copy keeps repeated names and the order of the
    // source.
    addAttribute(copy);
  }
  return kvro_code::kOk;
}

kVroAttr* kVroAttrList::GetAttribute(int32_t index) const {
  if (index < 0 || index >= length_) return nullptr;
  // When the table exists it covers positions 0 to length_ - 1, because addAttribute updates it
  // for each attribute.
  if (order_ != nullptr) return order_[index];
  kVroAttr* a = first_;
  while (index-- > 0) a = a->next_;
  return a;
}

// With repeated names both ways of searching give the earliest one, since the index keeps the
// first it was given.
kVroAttr* kVroAttrList::GetAttribute(const void* name, size_t length) const {
  if (name == nullptr && length > 0) return nullptr;
  if (index_ != nullptr) {
    return length > size_t(INT32_MAX) ? nullptr : indexFind(static_cast<const uint8_t*>(name), int32_t(length));
  }
  for (kVroAttr* a = first_; a != nullptr; a = a->next_) {
    if (size_t(a->nameLength_) == length && (length == 0 || std::memcmp(a->name_, name, length) == 0)) return a;
  }
  return nullptr;
}

// Returns an empty, unlinked object, reusing a pooled one and its grown buffers if there is one.
// The caller must pass it to addAttribute or releaseAttrObject.
kVroAttr* kVroAttrList::getAttrObject() {
  if (pool_ != nullptr) {
    if (auto* a = static_cast<kVroAttr*>(pool_->getObject())) {
      a->clear();
      return a;
    }
  }
  if (kVroAttr* a = kVroAttr::Create()) return a;
  // Without one block that large, the object and its buffers are taken one by one.
  void* p = kVroMemAlloc(sizeof(kVroAttr));
  if (p == nullptr) return nullptr;
  auto* a = new (p) kVroAttr();
  if (a->Initialize() != kvro_code::kOk) {
    kVroMemFree(p);
    return nullptr;
  }
  return a;
}

void kVroAttrList::releaseAttrObject(kVroAttr* attr) {
  if (attr == nullptr) return;
  attr->clear();
  // A result of 0 means the pool did not take the object, so it is freed here.
  if (pool_ == nullptr || pool_->releaseObject(attr) == 0) {
    attr->Destroy();
    kVroMemFree(attr);
  }
}

// Needs attr->hash_ set. Returns true and leaves the table unchanged when the name is already
// there. The probing ends because at least half the slots are empty.
bool kVroAttrList::indexInsert(kVroAttr* attr) {
  // Works as a remainder because the size is a power of two: with 64 slots, hash 130 starts at
  // slot 2, and slot 63 is followed by slot 0.
  uint32_t mask = indexSize_ - 1;
  for (uint32_t i = attr->hash_ & mask;; i = (i + 1) & mask) {
    kVroAttr* slot = index_[i];
    if (slot == nullptr) {
      index_[i] = attr;
      return false;
    }
    if (slot->hash_ == attr->hash_ && sameName(slot, attr)) return true;
  }
}

kVroAttr* kVroAttrList::indexFind(const uint8_t* name, int32_t length) const {
  uint32_t hash = nameHash(name, length);
  uint32_t mask = indexSize_ - 1;
  for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
    kVroAttr* slot = index_[i];
    // An empty slot proves the name absent, because entries are not removed one by one; the table
    // is dropped as a whole.
    if (slot == nullptr) return nullptr;
    if (slot->hash_ == hash && slot->nameLength_ == length &&
        (length == 0 || std::memcmp(slot->name_, name, size_t(length)) == 0)) {
      return slot;
    }
  }
}

// Long lists keep every attribute in a table by position, grown by doubling; without
// memory for it the table is dropped and positions are found by walking.
void kVroAttrList::notePosition(kVroAttr* attr) {
  if (length_ <= kIndexFrom) return;
  if (order_ == nullptr || length_ > orderCapacity_) {
    // The 25th attribute allocates 48 entries and the 49th doubles that to 96.
    int32_t capacity = orderCapacity_ == 0 ? 2 * kIndexFrom : orderCapacity_;
    while (capacity < length_) capacity *= 2;
    auto** fresh = static_cast<kVroAttr**>(kVroMemAlloc(size_t(capacity) * sizeof(kVroAttr*)));
    if (fresh == nullptr) {
      // A table that lacks the new attribute can't be kept, since GetAttribute trusts it whenever
      // it exists.
      kVroMemFree(order_);
      order_ = nullptr;
      orderCapacity_ = 0;
      return;
    }
    if (order_ != nullptr) {
      // length_ already counts the new attribute, so one entry fewer is copied; the last line of
      // the method adds it.
      std::memcpy(fresh, order_, size_t(length_ - 1) * sizeof(kVroAttr*));
    } else {
      int32_t i = 0;
      for (kVroAttr* a = first_; a != attr; a = a->next_) fresh[i++] = a;
    }
    kVroMemFree(order_);
    order_ = fresh;
    orderCapacity_ = capacity;
  }
  order_[length_ - 1] = attr;
}

// Expects attr to be linked and counted already, so the walks stop at attr itself, which would
// otherwise match its own name.
bool kVroAttrList::isDuplicate(kVroAttr* attr) {
  if (length_ < kIndexFrom) {
    for (kVroAttr* a = first_; a != nullptr && a != attr; a = a->next_) {
      if (sameName(a, attr)) return true;
    }
    return false;
  }
  // Large lists keep an open-addressed name index at most half full.
  if (index_ == nullptr || uint32_t(length_) * 2 > indexSize_) {
    // The 24th attribute needs 48 slots and gets 64; the 33rd needs 66, so the table grows to 128.
    uint32_t size = indexSize_ == 0 ? 64 : indexSize_ * 2;
    while (uint32_t(length_) * 2 > size) size *= 2;
    auto** fresh = static_cast<kVroAttr**>(kVroMemAlloc(size * sizeof(kVroAttr*)));
    if (fresh == nullptr) {
      // No memory for the index: fall back to the linear test.
      kVroMemFree(index_);
      index_ = nullptr;
      indexSize_ = 0;
      for (kVroAttr* a = first_; a != nullptr && a != attr; a = a->next_) {
        if (sameName(a, attr)) return true;
      }
      return false;
    }
    std::memset(fresh, 0, size * sizeof(kVroAttr*));
    kVroMemFree(index_);
    index_ = fresh;
    indexSize_ = size;
    for (kVroAttr* a = first_; a != nullptr; a = a->next_) {
      // Left for the insertion at the end, whose result is the answer; entered here, attr would be
      // found as its own duplicate.
      if (a == attr) continue;
      // Computed here because attributes added while the list was short have no hash yet.
      a->hash_ = nameHash(a->name_, a->nameLength_);
      indexInsert(a);
    }
  }
  attr->hash_ = nameHash(attr->name_, attr->nameLength_);
  return indexInsert(attr);
}

// Takes over attr, which stays linked even when -1 reports a repeated name, so the caller must not
// release it after that result.
int32_t kVroAttrList::addAttribute(kVroAttr* attr) {
  attr->next_ = nullptr;
  if (last_ == nullptr) {
    first_ = attr;
  } else {
    last_->next_ = attr;
  }
  last_ = attr;
  // Counted before the next two calls, which both expect length_ to include attr.
  attr->position_ = length_++;
  notePosition(attr);
  return isDuplicate(attr) ? -1 : 0;
}

kVResult kVroAttrList::AddAttribute(const char* name, const char* value) {
  if (name == nullptr || name[0] == 0) return kvro_code::kInvalidArgument;
  if (value == nullptr) value = "";
  kVroAttr* a = getAttrObject();
  if (a == nullptr) return kvro_code::kNoMemory;
  if (a->setName(name, std::strlen(name)) != kvro_code::kOk || a->setValue(value, std::strlen(value)) != kvro_code::kOk) {
    releaseAttrObject(a);
    return kvro_code::kNoMemory;
  }
  // Checked before linking, so unlike addAttribute a repeated name leaves the list unchanged.
  if (GetAttribute(a->name_, size_t(a->nameLength_)) != nullptr) {
    releaseAttrObject(a);
    return kvro_code::kDuplicateAttribute;
  }
  addAttribute(a);
  return kvro_code::kOk;
}

void kVroAttrList::Clear() {
  kVroAttr* a = first_;
  while (a != nullptr) {
    // Read first, because releaseAttrObject resets the link and may free the object.
    kVroAttr* next = a->next_;
    releaseAttrObject(a);
    a = next;
  }
  first_ = last_ = nullptr;
  length_ = 0;
  // Both tables point at the attributes just released, so they can't outlive them.
  dropTables();
}

void kVroAttrList::dropTables() {
  kVroMemFree(index_);
  index_ = nullptr;
  indexSize_ = 0;
  kVroMemFree(order_);
  order_ = nullptr;
  orderCapacity_ = 0;
}

void kVroAttrList::Destroy() {
  Clear();
  if (pool_ != nullptr) {
    // Clear has offered the linked attributes to the pool, so draining it until it returns null
    // frees them along with those released earlier.
    while (auto* a = static_cast<kVroAttr*>(pool_->getObject())) {
      a->Destroy();
      kVroMemFree(a);
    }
    kVroMemFree(pool_);
    pool_ = nullptr;
  }
}
