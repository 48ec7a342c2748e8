// The JSON value model and its storage objects.
#include "qzext/json_value.h"

#include <string.h>

#include <new>
#include <type_traits>

#define VALUE_ASSERT(expr) TEJ_QZ_ASSERT_IN("json_value", expr)

namespace tej::qz {

namespace {

// Needs a non-null, terminated s. The copy takes n + 1 bytes, so the terminator comes along with
// the text. Returns null when the allocator has no memory, and the callers here rely on that to
// report failure.
char* copyText(TejQzAllocator* a, const char* s) {
  size_t n = strlen(s);
  char* p = static_cast<char*>(a->malloc(n + 1, a->user));
  if (p != nullptr) memcpy(p, s, n + 1);
  return p;
}

// Filters out null before the call, so the cleanup paths can pass fields that were never filled
// without asking anything of the allocator's own free.
void freeBlock(TejQzAllocator* a, void* p) {
  if (p != nullptr) a->free(p, a->user);
}

// The shared null values stand for elements or members that hold no value.
const JsonValue* sharedNull(TejQzAllocator* a, int which) {
  // The index says who is asking: 0 for an array element, 1 for a member found by position, 2 for
  // a member found by name. Each kind of lookup hands out its own object, as a const pointer the
  // caller does not own.
  static JsonNull item(a), byPosition(a), byName(a);
  return which == 0 ? &item : which == 1 ? &byPosition : &byName;
}

// Links a node after the last one of a doubly linked list.
template <typename Node>
void linkLast(Node*& first, Node*& last, Node* node) {
  // The new node's next pointer is not set here. It must already be null, as allocItem and
  // allocField leave it, or a walk of the list would run past the end.
  node->prev = last;
  if (last != nullptr) {
    last->next = node;
  } else {
    first = node;
  }
  last = node;
}

}  // namespace

// ---- Storage objects ----

class JsonNumberImpl : public Object {
 public:
  explicit JsonNumberImpl(TejQzAllocator* a) : m_allocator(a) {}
  ~JsonNumberImpl() override { Clear(); }
  // Resets the pointer after freeing it, so the destructor or a later Adopt does not free the same
  // text again.
  void Clear() {
    freeBlock(m_allocator, m_text);
    m_text = nullptr;
  }
  // Takes ownership of text (allocated on this allocator) or stores none.
  void Adopt(char* text) {
    Clear();
    m_text = text;
  }
  // Null means that no text was ever stored. JsonValue turns that into "0" for numbers and "" for
  // strings, so this layer keeps the two cases apart.
  const char* Text() const { return m_text; }
  JsonNumberImpl* Clone(TejQzAllocator* a) const {
    auto* c = new (*a) JsonNumberImpl(a);
    if (c == nullptr) return nullptr;
    // A storage without text clones to one without text. If only the text copy fails, the
    // half-made clone is deleted and the caller sees a plain null.
    if (m_text != nullptr && (c->m_text = copyText(a, m_text)) == nullptr) {
      delete c;
      return nullptr;
    }
    return c;
  }

 private:
  TejQzAllocator* m_allocator;
  char* m_text = nullptr;
};

// Strings share the number's storage form (an owned text).
using JsonStringImpl = JsonNumberImpl;

class JsonArrayImpl : public Object {
 public:
  struct Item {
    // Owned by the node and not null once the node is linked, because itemArrayAddValue gives up
    // before linking when the clone fails. SetParent below depends on this.
    JsonValue* value;
    Item* next;
    Item* prev;
  };
  explicit JsonArrayImpl(TejQzAllocator* a) : m_allocator(a) { itemArrayInit(); }
  ~JsonArrayImpl() override { itemArrayDestroy(); }
  void Clear() { itemArrayDestroy(); }
  Item* AddItem(const JsonValue* v) { return itemArrayAddValue(v); }
  int GetItemNum() const { return m_count; }
  // Walks from the head, so the cost grows with the position and a loop over all positions is
  // quadratic. The range check comes first because the walk itself does not test for the end of
  // the list.
  const Item* GetItem(int position) const {
    if (position < 0 || position >= m_count) return nullptr;
    const Item* it = m_first;
    while (position-- > 0) it = it->next;
    return it;
  }
  void SetParent(JsonValue* parent) {
    for (Item* it = m_first; it != nullptr; it = it->next) it->value->SetParent(parent);
  }
  // Clones item by item through AddItem, which keeps the order. The new items get no parent here,
  // since the owning JsonValue is not known at this level; JsonValue::SetArray sets it once it
  // holds the finished copy.
  JsonArrayImpl* Clone(TejQzAllocator* a) const {
    auto* c = new (*a) JsonArrayImpl(a);
    if (c == nullptr) return nullptr;
    for (const Item* it = m_first; it != nullptr; it = it->next) {
      if (c->AddItem(it->value) == nullptr) {
        delete c;
        return nullptr;
      }
    }
    return c;
  }

 private:
  // A node with every field null; null without memory.
  Item* allocItem() {
    auto* it = static_cast<Item*>(m_allocator->malloc(sizeof(Item), m_allocator->user));
    if (it != nullptr) *it = Item{nullptr, nullptr, nullptr};
    return it;
  }
  // Releases the node's value and frees the node (already unlinked).
  void freeItem(Item* it) {
    delete it->value;
    freeBlock(m_allocator, it);
  }
  void itemArrayInit() {
    m_first = m_last = nullptr;
    m_count = 0;
  }
  void itemArrayDestroy() {
    // The head moves on before the node is freed, because the next pointer lives inside that node.
    while (Item* it = m_first) {
      m_first = it->next;
      freeItem(it);
    }
    itemArrayInit();
  }
  // Appends a clone of v made with this storage's allocator; null on failure.
  Item* itemArrayAddValue(const JsonValue* v) {
    VALUE_ASSERT(v != 0);
    Item* it = allocItem();
    if (it == nullptr) return nullptr;
    it->value = v->Clone(m_allocator);
    // The node is not linked yet, so freeing it is enough and the list and the count stay as they
    // were. Its value is null here, which delete accepts.
    if (it->value == nullptr) {
      freeItem(it);
      return nullptr;
    }
    linkLast(m_first, m_last, it);
    ++m_count;
    return it;
  }

  TejQzAllocator* m_allocator;
  Item* m_first = nullptr;
  Item* m_last = nullptr;
  int m_count = 0;
};

// Members in the order their names were first set, with a hash index of the names once
// there are more than a few, so that setting or finding a member by name does not walk
// the whole list.
class JsonObjectImpl : public Object {
 public:
  struct Field {
    // An owned copy. Lookups compare against it and JsonValue::GetField hands it out directly, so
    // it has to stay unchanged for as long as the member exists.
    char* name;
    // Owned. Unlike an array item's value it can be null: a replacement whose clone failed leaves
    // the member in place without a value, so readers have to test for it.
    JsonValue* value;
    Field* next;
    Field* prev;
    // Hash of the name, kept so that growing the index need not read the names again and a search
    // can reject most other members without strcmp.
    uint32_t hash;
  };
  explicit JsonObjectImpl(TejQzAllocator* a) : m_allocator(a) { fieldSetInit(); }
  ~JsonObjectImpl() override { fieldSetDestroy(); }
  void Clear() { fieldSetFreeAll(); }
  // The first member of exactly that name, or null.
  Field* fieldSetFindField(const char* name) const {
    uint32_t h = hashOf(name);
    if (m_index != nullptr) {
      // Linear probing. The mask works as a modulo only because the size is a power of two. With
      // 32 slots, a hash ending at slot 31 that finds it taken goes on to slot 0. The first empty
      // slot proves the name absent, which holds because members are never removed one at a time,
      // and the loop needs such a slot to end.
      for (uint32_t i = h & (m_indexSize - 1);; i = (i + 1) & (m_indexSize - 1)) {
        Field* f = m_index[i];
        if (f == nullptr) return nullptr;
        if (f->hash == h && strcmp(f->name, name) == 0) return f;
      }
    }
    // Reached when there is no index: either the set is still small or memory for the table could
    // not be had.
    for (Field* f = m_first; f != nullptr; f = f->next) {
      if (f->hash == h && strcmp(f->name, name) == 0) return f;
    }
    return nullptr;
  }
  // Replaces the value of an existing member or appends a new one; null on failure.
  Field* SetField(const char* name, const JsonValue* v) {
    VALUE_ASSERT(v != 0);
    // An existing member keeps its node, name and position, so neither the list nor the index has
    // to change and names stay unique.
    if (Field* f = fieldSetFindField(name)) {
      delete f->value;
      // If this clone fails, the old value is already gone. The member remains, still counted,
      // with a null value, and later reads show it as a null JSON value.
      f->value = v->Clone(m_allocator);
      return f->value != nullptr ? f : nullptr;
    }
    return fieldSetAddField(name, v);
  }
  int GetFieldNum() const { return m_count; }
  const Field* GetField(int position) const {
    if (position < 0 || position >= m_count) return nullptr;
    const Field* f = m_first;
    while (position-- > 0) f = f->next;
    return f;
  }
  void SetParent(JsonValue* parent) {
    for (Field* f = m_first; f != nullptr; f = f->next) {
      // The test is needed for members left without a value by a failed replacement.
      if (f->value != nullptr) f->value->SetParent(parent);
    }
  }
  JsonObjectImpl* Clone(TejQzAllocator* a) const {
    auto* c = new (*a) JsonObjectImpl(a);
    if (c == nullptr) return nullptr;
    // Stands in for members without a value, since SetField asserts that it is given one. The copy
    // therefore holds a real null value where the source holds none.
    JsonNull none(a);
    for (const Field* f = m_first; f != nullptr; f = f->next) {
      if (c->SetField(f->name, f->value != nullptr ? f->value : &none) == nullptr) {
        delete c;
        return nullptr;
      }
    }
    return c;
  }

 private:
  // A node with every field null; null without memory.
  Field* allocField() {
    auto* f = static_cast<Field*>(m_allocator->malloc(sizeof(Field), m_allocator->user));
    if (f != nullptr) *f = Field{nullptr, nullptr, nullptr, nullptr, 0};
    return f;
  }
  // Frees the member's name, releases its value and frees the node (already unlinked).
  void freeField(Field* f) {
    freeBlock(m_allocator, f->name);
    delete f->value;
    freeBlock(m_allocator, f);
  }
  void fieldSetInit() {
    m_first = m_last = nullptr;
    m_count = 0;
    m_index = nullptr;
    m_indexSize = 0;
  }
  // Releases every member and the name index: the set is empty again.
  void fieldSetFreeAll() {
    // Walks the list rather than the index, because the list owns the members and the table only
    // borrows pointers to them.
    while (Field* f = m_first) {
      m_first = f->next;
      freeField(f);
    }
    freeBlock(m_allocator, m_index);
    // Also drops the index pointer and its size, so that the next additions start again with the
    // plain list.
    fieldSetInit();
  }
  void fieldSetDestroy() { fieldSetFreeAll(); }
  // Appends a member: a copy of the name and a clone of v made with this storage's
  // allocator; null on failure.
  Field* fieldSetAddField(const char* name, const JsonValue* v) {
    VALUE_ASSERT(v != 0);
    Field* f = allocField();
    if (f == nullptr) return nullptr;
    f->name = copyText(m_allocator, name);
    // Skips the clone when the name could not be copied, so the single test below covers both
    // failures. freeField copes with a null name and a null value.
    f->value = f->name != nullptr ? v->Clone(m_allocator) : nullptr;
    if (f->value == nullptr) {
      freeField(f);
      return nullptr;
    }
    // The hash must be in place before index() runs, which picks the slot from it, and the member
    // must be linked and counted by then, as a rebuild walks the list.
    f->hash = hashOf(name);
    linkLast(m_first, m_last, f);
    ++m_count;
    index(f);
    return f;
  }
  static uint32_t hashOf(const char* s) {
    uint32_t h = 2166136261u;
    // This is 32-bit FNV-1a, with the multiplication wrapping as unsigned arithmetic. The cast
    // keeps bytes above 127 from being sign-extended where char is signed, so a name hashes the
    // same on every platform.
    for (; *s != '\0'; ++s) h = (h ^ static_cast<uint8_t>(*s)) * 16777619u;
    return h;
  }
  // Expects a free slot in the table and a name that is not in it yet; it looks for neither
  // duplicates nor a full table.
  void insert(Field** table, uint32_t size, Field* f) {
    uint32_t i = f->hash & (size - 1);
    while (table[i] != nullptr) i = (i + 1) & (size - 1);
    table[i] = f;
  }
  // Keeps the index at most half full; without memory for it, lookups walk the list.
  void index(Field* f) {
    constexpr int kIndexFrom = 8;
    // m_count already includes f. The first seven members are found by walking the list, and the
    // eighth builds the table.
    if (m_count < kIndexFrom) return;
    // With 32 slots the 16th member still fits, as 16 * 2 = 32. The 17th gives 34 and moves on to
    // a table of 64.
    if (m_index != nullptr && static_cast<uint32_t>(m_count) * 2 <= m_indexSize) {
      insert(m_index, m_indexSize, f);
      return;
    }
    uint32_t size = m_indexSize != 0 ? m_indexSize * 2 : 32;
    auto** table = static_cast<Field**>(m_allocator->malloc(size * sizeof(Field*), m_allocator->user));
    freeBlock(m_allocator, m_index);
    m_index = nullptr;
    m_indexSize = 0;
    if (table == nullptr) return;
    memset(table, 0, size * sizeof(Field*));
    // Reinserts every member from the list, f among them, because a slot depends on the table
    // size. That is why f gets no insert of its own on this path.
    for (Field* g = m_first; g != nullptr; g = g->next) insert(table, size, g);
    m_index = table;
    m_indexSize = size;
  }

  TejQzAllocator* m_allocator;
  Field* m_first = nullptr;
  Field* m_last = nullptr;
  int m_count = 0;
  // The table is owned but its entries are borrowed from the list. Null means that lookups walk
  // the list.
  Field** m_index = nullptr;
  // Zero without a table, otherwise a power of two, as the masks in the lookup and in insert
  // require.
  uint32_t m_indexSize = 0;
};

// ---- JsonValue ----

JsonValue::JsonValue(TejQzAllocator* allocator, ValueType type) : m_allocator(allocator), m_type(type) {}

JsonValue::~JsonValue() { releaseStorage(); }

// The storage object is deleted through its base class, whose virtual destructor picks the right
// cleanup. Clearing the pointer matters because a value of any type may have no storage, and
// readers take null as empty.
void JsonValue::releaseStorage() {
  delete m_impl;
  m_impl = nullptr;
}

void JsonValue::Clear() {
  releaseStorage();
  m_type = TYPE_NULL;
}

// Leaves the value empty in its new type: a number reads as 0, a string as "", a container has no
// entries. Storage is created only by the first write. The old contents go even when the type
// stays the same.
void JsonValue::SetType(ValueType type) {
  releaseStorage();
  m_type = type;
  m_bool = false;
}

// Makes this value a deep copy of src, type included, using this value's own allocator. A null
// pointer counts as a null value. The parent link is not touched here.
int JsonValue::Set(const JsonValue* src) {
  if (src == nullptr || src->m_type == TYPE_NULL) {
    Clear();
    return 0;
  }
  switch (src->m_type) {
    case TYPE_BOOL:
      return SetBool(src);
    case TYPE_NUMBER:
      return SetNumber(src);
    case TYPE_STRING:
      return SetString(src);
    case TYPE_ARRAY:
      return SetArray(src);
    case TYPE_OBJECT:
      return SetObject(src);
    default:
      return 0;
  }
}

// Needs no storage and so cannot fail. A null src gives false.
int JsonValue::SetBool(const JsonValue* src) {
  releaseStorage();
  m_type = TYPE_BOOL;
  m_bool = src != nullptr && src->m_bool;
  return 0;
}

namespace {

template <typename Impl>
Object* cloneImpl(const Object* impl, TejQzAllocator* a) {
  return static_cast<const Impl*>(impl)->Clone(a);
}

}  // namespace

// Builds the copy first, so a failure leaves this value as it was.
#define QZ_SET_FROM(kind, Impl)                                  \
  Object* copy = nullptr;                                        \
  if (src != nullptr && src->m_impl != nullptr) {                \
    copy = cloneImpl<Impl>(src->m_impl, m_allocator);            \
    if (copy == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;      \
  }                                                              \
  releaseStorage();                                              \
  m_type = kind;                                                 \
  m_impl = copy;

// Here and in the three setters below, src without storage, or a null src, gives an empty value of
// the type. The type of src is not checked, and its storage is cast to the expected class, so
// callers must pass a matching value. As the copy is complete before the old storage goes, src may
// be this very value or something nested in it.
int JsonValue::SetNumber(const JsonValue* src) {
  QZ_SET_FROM(TYPE_NUMBER, JsonNumberImpl)
  return 0;
}

int JsonValue::SetString(const JsonValue* src) {
  QZ_SET_FROM(TYPE_STRING, JsonStringImpl)
  return 0;
}

// The cloned items do not know their owner yet, so they are pointed at this value after the copy
// is installed. Nested containers did the same for their own children while they were being
// cloned.
int JsonValue::SetArray(const JsonValue* src) {
  QZ_SET_FROM(TYPE_ARRAY, JsonArrayImpl)
  if (m_impl != nullptr) static_cast<JsonArrayImpl*>(m_impl)->SetParent(this);
  return 0;
}

int JsonValue::SetObject(const JsonValue* src) {
  QZ_SET_FROM(TYPE_OBJECT, JsonObjectImpl)
  if (m_impl != nullptr) static_cast<JsonObjectImpl*>(m_impl)->SetParent(this);
  return 0;
}

#undef QZ_SET_FROM

// Starts from a null value on the given allocator and fills it through Set, which recurses by way
// of the storage clones. A null value needs no copying, so only the allocation of the object can
// fail for it.
JsonValue* JsonValue::Clone(TejQzAllocator* allocator) const {
  auto* c = new (*allocator) JsonValue(allocator, TYPE_NULL);
  if (c == nullptr) return nullptr;
  int ret = 0;
  switch (m_type) {
    case TYPE_BOOL:
    case TYPE_NUMBER:
    case TYPE_STRING:
    case TYPE_ARRAY:
    case TYPE_OBJECT:
      ret = c->Set(this);
      break;
    default:
      break;
  }
  if (ret != 0) {
    delete c;
    return nullptr;
  }
  return c;
}

// Changes only the flag. The value must already be of the bool type, through SetType or its
// constructor, as this overload does not convert it.
void JsonValue::Set(bool value) {
  VALUE_ASSERT(m_type == TYPE_BOOL);
  m_bool = value;
}

bool JsonValue::Get() const {
  VALUE_ASSERT(m_type == TYPE_BOOL);
  return m_bool;
}

int JsonValue::setText(ValueType expect, const char* text) {
  (void)expect;
  char* copy = nullptr;
  // Copies before touching the old text, so text may point into this value's own storage, as a
  // result of GetStr does, and a lack of memory leaves the previous text in place. A null text
  // stores none.
  if (text != nullptr && (copy = copyText(m_allocator, text)) == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;
  // Numbers and strings share one storage class, so this creates the right object for both.
  if (m_impl == nullptr) {
    m_impl = new (*m_allocator) JsonNumberImpl(m_allocator);
    if (m_impl == nullptr) {
      freeBlock(m_allocator, copy);
      return TEJ_QZ_LIB_ERROR_NO_MEMORY;
    }
  }
  static_cast<JsonNumberImpl*>(m_impl)->Adopt(copy);
  return 0;
}

// A number is stored as the text given, without checking that it is one. Malformed digits show up
// only when a numeric Get converts them.
int JsonValue::Set(const char* text) {
  VALUE_ASSERT(m_type == TYPE_NUMBER || m_type == TYPE_STRING);
  return setText(m_type, text);
}

template <typename T>
int JsonValue::setNumberValue(T value) {
  VALUE_ASSERT(m_type == TYPE_NUMBER);
  // The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters, so 21
  // bytes with the terminator fit.
  char buf[24];
  int written = 0;
  int ret;
  // Picks the converter by width and sign at compile time. Casting -1 stays negative for a signed
  // type but becomes the largest value of an unsigned one, for example 4294967295 for 32 bits.
  if constexpr (sizeof(T) == 4 && static_cast<T>(-1) < 0) {
    ret = tejQzInt32ToStr(buf, sizeof buf, static_cast<int32_t>(value), 10, 0, &written);
  } else if constexpr (sizeof(T) == 4) {
    ret = tejQzUInt32ToStr(buf, sizeof buf, static_cast<uint32_t>(value), 10, 0, &written);
  } else if constexpr (static_cast<T>(-1) < 0) {
    ret = tejQzInt64ToStr(buf, sizeof buf, static_cast<int64_t>(value), 10, 0, &written);
  } else {
    ret = tejQzUInt64ToStr(buf, sizeof buf, static_cast<uint64_t>(value), 10, 0, &written);
  }
  if (ret != 0) return ret;
  return setText(TYPE_NUMBER, buf);
}

int JsonValue::Set(int value) { return setNumberValue(value); }
int JsonValue::Set(unsigned int value) { return setNumberValue(value); }
int JsonValue::Set(long long value) { return setNumberValue(value); }
int JsonValue::Set(unsigned long long value) { return setNumberValue(value); }

// The pointer belongs to the value's storage and ends with the next change to it, except for the
// literal "0" given for a number without text.
const char* JsonValue::GetNumStr() const {
  VALUE_ASSERT(m_type == TYPE_NUMBER);
  const char* t = m_impl != nullptr ? static_cast<const JsonNumberImpl*>(m_impl)->Text() : nullptr;
  return t != nullptr ? t : "0";
}

namespace {

template <typename T, typename F>
int getNumber(const Object* impl, T* out, F convert) {
  const char* t = impl != nullptr ? static_cast<const JsonNumberImpl*>(impl)->Text() : nullptr;
  // No stored text reads as zero and succeeds, in line with the "0" from GetNumStr. Otherwise the
  // converter's result code goes to the caller.
  if (t == nullptr) {
    *out = 0;
    return 0;
  }
  return convert(t, out, 10, nullptr);
}

}  // namespace

int JsonValue::Get(int* out) const {
  VALUE_ASSERT(m_type == TYPE_NUMBER);
  return getNumber(m_impl, reinterpret_cast<int32_t*>(out), tejQzStrToInt32);
}
int JsonValue::Get(unsigned int* out) const {
  VALUE_ASSERT(m_type == TYPE_NUMBER);
  return getNumber(m_impl, reinterpret_cast<uint32_t*>(out), tejQzStrToUInt32);
}
int JsonValue::Get(long long* out) const {
  VALUE_ASSERT(m_type == TYPE_NUMBER);
  return getNumber(m_impl, reinterpret_cast<int64_t*>(out), tejQzStrToInt64);
}
int JsonValue::Get(unsigned long long* out) const {
  VALUE_ASSERT(m_type == TYPE_NUMBER);
  return getNumber(m_impl, reinterpret_cast<uint64_t*>(out), tejQzStrToUInt64);
}

const char* JsonValue::GetStr() const {
  VALUE_ASSERT(m_type == TYPE_STRING);
  const char* t = m_impl != nullptr ? static_cast<const JsonStringImpl*>(m_impl)->Text() : nullptr;
  return t != nullptr ? t : "";
}

int JsonValue::GetStr(char* buf, unsigned size) const {
  const char* t = GetStr();
  size_t n = strlen(t);
  // The terminator counts: "abc" needs a size of 4. A buffer that is too short is left untouched.
  if (size < n + 1) return TEJ_QZ_LIB_ERROR_BUFFER_SHORT;
  // Zeroing the whole buffer supplies the terminator and leaves no old bytes behind the text, so
  // only n bytes are copied.
  memset(buf, 0, size);
  memcpy(buf, t, n);
  return 0;
}

// Stores a clone, so the caller keeps ownership of value. The pointer in out is the stored clone,
// still owned by the array; later changes to the item have to go through it and not through the
// original.
int JsonValue::AddItem(const JsonValue* value, JsonValue** out) {
  VALUE_ASSERT(m_type == TYPE_ARRAY);
  if (m_impl == nullptr && (m_impl = new (*m_allocator) JsonArrayImpl(m_allocator)) == nullptr) {
    return TEJ_QZ_LIB_ERROR_NO_MEMORY;
  }
  JsonArrayImpl::Item* it = static_cast<JsonArrayImpl*>(m_impl)->AddItem(value);
  if (it == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;
  it->value->SetParent(this);
  if (out != nullptr) *out = it->value;
  return 0;
}

int JsonValue::GetItemNum() const {
  VALUE_ASSERT(m_type == TYPE_ARRAY);
  return m_impl != nullptr ? static_cast<const JsonArrayImpl*>(m_impl)->GetItemNum() : 0;
}

int JsonValue::GetItem(int position, Item* item) const {
  VALUE_ASSERT(m_type == TYPE_ARRAY);
  const JsonArrayImpl::Item* it =
      m_impl != nullptr ? static_cast<const JsonArrayImpl*>(m_impl)->GetItem(position) : nullptr;
  if (it == nullptr) return TEJ_QZ_LIB_ERROR_NO_ELEMENT;
  item->value = it->value != nullptr ? it->value : sharedNull(m_allocator, 0);
  return 0;
}

// Adds or replaces a member with a clone of value. On replacement the earlier value is destroyed,
// so pointers to it from a previous call must no longer be used.
int JsonValue::SetField(const char* name, const JsonValue* value, JsonValue** out) {
  VALUE_ASSERT(m_type == TYPE_OBJECT);
  if (m_impl == nullptr && (m_impl = new (*m_allocator) JsonObjectImpl(m_allocator)) == nullptr) {
    return TEJ_QZ_LIB_ERROR_NO_MEMORY;
  }
  JsonObjectImpl::Field* f = static_cast<JsonObjectImpl*>(m_impl)->SetField(name, value);
  if (f == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;
  f->value->SetParent(this);
  if (out != nullptr) *out = f->value;
  return 0;
}

template <typename T>
int JsonValue::setScalarField(const char* name, ValueType type, T value, JsonValue** out) {
  // A temporary carries the scalar, and SetField then clones it into the object. Its type has to
  // suit the overload of Set chosen below, since those assert on the type.
  JsonValue temp(m_allocator, type);
  int ret;
  // Set(bool) returns nothing, unlike the other overloads, so its branch must be dropped at
  // compile time for the rest to build.
  if constexpr (std::is_same_v<T, bool>) {
    temp.Set(value);
    ret = 0;
  } else {
    ret = temp.Set(value);
  }
  if (ret != 0) return ret;
  return SetField(name, &temp, out);
}

int JsonValue::SetField(const char* name, const char* text, JsonValue** out) {
  return setScalarField(name, TYPE_STRING, text, out);
}
int JsonValue::SetField(const char* name, int value, JsonValue** out) {
  return setScalarField(name, TYPE_NUMBER, value, out);
}
int JsonValue::SetField(const char* name, unsigned int value, JsonValue** out) {
  return setScalarField(name, TYPE_NUMBER, value, out);
}
int JsonValue::SetField(const char* name, long long value, JsonValue** out) {
  return setScalarField(name, TYPE_NUMBER, value, out);
}
int JsonValue::SetField(const char* name, unsigned long long value, JsonValue** out) {
  return setScalarField(name, TYPE_NUMBER, value, out);
}
int JsonValue::SetField(const char* name, bool value, JsonValue** out) {
  return setScalarField(name, TYPE_BOOL, value, out);
}

int JsonValue::GetFieldNum() const {
  VALUE_ASSERT(m_type == TYPE_OBJECT);
  return m_impl != nullptr ? static_cast<const JsonObjectImpl*>(m_impl)->GetFieldNum() : 0;
}

// Null means only that the position is out of range. A member without a value comes back as a
// shared null value, so callers can tell the two apart. The name points into the object's storage
// and lives as long as the member.
const JsonValue* JsonValue::GetField(int position, const char** name) const {
  VALUE_ASSERT(m_type == TYPE_OBJECT);
  const JsonObjectImpl::Field* f =
      m_impl != nullptr ? static_cast<const JsonObjectImpl*>(m_impl)->GetField(position) : nullptr;
  if (f == nullptr) return nullptr;
  if (name != nullptr) *name = f->name;
  return f->value != nullptr ? f->value : sharedNull(m_allocator, 1);
}

// Returns null for an unknown name, while a member that holds no value gives a shared null value.
const JsonValue* JsonValue::GetField(const char* name) const {
  VALUE_ASSERT(m_type == TYPE_OBJECT);
  const JsonObjectImpl::Field* f = m_impl != nullptr ? static_cast<const JsonObjectImpl*>(m_impl)->fieldSetFindField(name) : nullptr;
  if (f == nullptr) return nullptr;
  return f->value != nullptr ? f->value : sharedNull(m_allocator, 2);
}

}  // namespace tej::qz
