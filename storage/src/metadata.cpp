// The metadata record, its field table and its JSON form.
#include "storage/metadata.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "mrw_log.h"
#include "storage/media_type.h"
#include "storage/result.h"
#include "tls/base64.h"

namespace tejMetadataReaderWriter {
namespace {

// Keeps a media file's fields as pairs of key and typed value, copied into memory from a pair of
// caller-supplied functions, malloc and free by default. Metadata::setField builds a KeyValue
// through allocateValue and puts it in the first free slot of a KeyValueArray, which grows by ten
// slots. Used slots stay packed at the front, and a null slot marks the end, so deletion must be
// followed by shrink. Values read back point into the record. Serialize and Deserialize convert to
// and from JSON, with blobs as Base64, and the whitelists sort keys by media type.
constexpr int32_t kGrowth = 10;
// Largest text field read from JSON (titles and descriptions are far shorter).
constexpr uint64_t kMaxTextSize = 1 << 20;

const char* const kJpegRead[] = {"title",         "comment",          "appli_title",      "appli_title_id",
                                 "appli_content_id", "mime_type",     "created_time",     "last_updated_time",
                                 "size",          "width",            "height",           "orientation_type",
                                 "imported_time", "content_type",     "content_path",     "content_path_ext",
                                 "container_type", "genre_type"};
const char* const kJpegWrite[] = {"title", "appli_title", "appli_title_id", "appli_content_id", "comment"};
const char* const kMp4Read[] = {"title",          "mime_type",        "created_time", "last_updated_time",
                                "size",           "width",            "height",       "orientation_type",
                                "imported_time",  "content_type",     "content_path", "content_path_ext",
                                "container_type", "genre_type",       "mpo_type",     "rep_image_offset",
                                "rep_image_size"};

// The array length is deduced, so a key added to a list needs no other change. Matching is exact
// and case-sensitive, and a null key is in no list.
template <size_t N>
int32_t inList(const char* const (&list)[N], const char* key) {
  if (key == nullptr) return 0;
  for (const char* k : list) {
    if (std::strcmp(k, key) == 0) return 1;
  }
  return 0;
}

// Bytes of a value's payload copy: text with its terminator, blob as is, numbers none.
size_t payloadSize(const Value& v) {
  // A negative size would turn into a huge count in the casts below. Text "abc" needs 4 bytes,
  // empty text 1, an empty blob 0.
  if (v.m_size < 0) return 0;
  if (v.m_type == kText) return static_cast<size_t>(v.m_size) + 1;
  if (v.m_type == kBlob) return static_cast<size_t>(v.m_size);
  return 0;
}

}  // namespace

// ---- Value ----

Value& Value::operator=(const Value& other) {
  m_type = other.m_type;
  m_size = other.m_size;
  // A value of no known type carries no data the target could use: its own data stays.
  if (!isCorrectType(other)) {
    MRW_ERROR("m_type(%d) is wrong.\n", static_cast<int>(other.m_type));
    return *this;
  }
  // For text and blobs only the pointer is copied, so both values refer to the same bytes;
  // allocateValue makes the real copy.
  m_data = other.m_data;
  return *this;
}

Value Value::Number(uint64_t v) {
  Value r;
  r.m_type = kUInt64;
  r.m_size = 8;
  r.m_data.u = v;
  return r;
}

Value Value::Real(double v) {
  Value r;
  r.m_type = kDouble;
  r.m_size = 8;
  r.m_data.d = v;
  return r;
}

// Keeps the pointer, not the characters: text must outlive the value or be copied first, as
// setField does. The size leaves out the terminator, which need not be present.
Value Value::Text(const char* text, int32_t size) {
  Value r;
  r.m_type = kText;
  r.m_size = size;
  r.m_data.p = text;
  return r;
}

Value Value::Blob(const void* bytes, int32_t size) {
  Value r;
  r.m_type = kBlob;
  r.m_size = size;
  r.m_data.p = bytes;
  return r;
}

// Holds only while the type constants stay below 4; another type needs a higher bound here and, if
// it owns memory, its own handling in payloadSize, allocateValue and freeValue.
bool isCorrectType(const Value& value) { return value.m_type < 4; }

// Makes a deep copy: a new Value plus, for text and blobs, a payload of its own. On failure
// nothing stays allocated and *out is not written; on success the caller frees the result with
// freeValue and the matching release function.
int32_t allocateValue(const Value& source, AllocateFunction allocate, FreeFunction release, Value** out) {
  if (!isCorrectType(source)) {
    MRW_ERROR("m_type(%d) is unknown.\n", static_cast<int>(source.m_type));
    return result::kNotFound;
  }
  if ((source.m_type == kText || source.m_type == kBlob) && (source.m_size < 0 || (source.m_size > 0 && source.m_data.p == nullptr))) {
    MRW_ERROR("m_size(%d) is wrong.\n", static_cast<int>(source.m_size));
    return result::kNotFound;
  }
  Value* v = static_cast<Value*>(allocate(sizeof(Value)));
  if (v == nullptr) {
    MRW_ERROR("memory allocation failed(Value).\n");
    return result::kNoMemory;
  }
  // Copies the source's pointer for now; for text and blobs it is replaced below, so that the copy
  // ends up with bytes of its own.
  new (v) Value(source);
  const size_t bytes = payloadSize(source);
  if (source.m_type == kText || source.m_type == kBlob) {
    // An empty blob needs no bytes and keeps a null payload; empty text still gets one byte for
    // its terminator.
    void* payload = bytes == 0 ? nullptr : allocate(bytes);
    if (bytes != 0 && payload == nullptr) {
      MRW_ERROR("memory allocation failed(%lu).\n", static_cast<unsigned long>(bytes));
      release(v);
      return result::kNoMemory;
    }
    if (source.m_size > 0) std::memcpy(payload, source.m_data.p, static_cast<size_t>(source.m_size));
    // Text of size 3 fills bytes 0 to 2 and gets its zero at index 3, whether or not the source
    // was terminated. dumpValue prints it as a C string and needs that zero.
    if (source.m_type == kText) static_cast<char*>(payload)[source.m_size] = '\0';
    v->m_data.p = payload;
  }
  *out = v;
  return 0;
}

void freeValue(Value* value, FreeFunction release) {
  if (value == nullptr) return;
  // Only text and blobs own a payload; for the numeric types the pointer member must not be freed.
  if ((value->m_type == kText || value->m_type == kBlob) && value->m_data.p != nullptr) {
    release(const_cast<void*>(value->m_data.p));
  }
  release(value);
}

// ---- KeyValue ----

int32_t KeyValue::allocate(AllocateFunction allocate, KeyValue** out) {
  KeyValue* kv = static_cast<KeyValue*>(allocate(sizeof(KeyValue)));
  if (kv == nullptr) {
    MRW_ERROR("memory allocation failed(KeyValue).\n");
    return result::kNoMemory;
  }
  new (kv) KeyValue();
  *out = kv;
  return 0;
}

int32_t KeyValue::allocate(const char* key, const Value& value, AllocateFunction allocate, FreeFunction release,
                           KeyValue** out) {
  KeyValue* kv = nullptr;
  int32_t rc = KeyValue::allocate(allocate, &kv);
  if (rc != 0) return rc;
  // A null key is stored as an empty string, so find can call strcmp on each stored key.
  const size_t length = key == nullptr ? 0 : std::strlen(key);
  kv->key = static_cast<char*>(allocate(length + 1));
  if (kv->key == nullptr) {
    MRW_ERROR("memory allocation failed(string%d).\n", static_cast<int>(length + 1));
    release(kv);
    return result::kNoMemory;
  }
  if (length != 0) std::memcpy(kv->key, key, length);
  kv->key[length] = '\0';
  rc = allocateValue(value, allocate, release, &kv->value);
  if (rc != 0) {
    MRW_ERROR("allocateValue() returned %#x.\n", static_cast<unsigned>(rc));
    release(kv->key);
    release(kv);
    return rc;
  }
  *out = kv;
  return 0;
}

void KeyValue::release(FreeFunction release) {
  FreeFunction f = release;
  if (key != nullptr) f(key);
  freeValue(value, f);
  // Last, since it frees the object whose members the lines above still read.
  f(this);
}

// ---- KeyValueArray ----

int32_t KeyValueArray::allocate(AllocateFunction allocate, FreeFunction release, KeyValueArray** out) {
  KeyValueArray* a = static_cast<KeyValueArray*>(allocate(sizeof(KeyValueArray)));
  if (a == nullptr) {
    MRW_ERROR("memory allocation(keyValueArray) failed.\n");
    return result::kNoMemory;
  }
  new (a) KeyValueArray();
  a->slots = static_cast<KeyValue**>(allocate(sizeof(KeyValue*) * kGrowth));
  if (a->slots == nullptr) {
    MRW_ERROR("memory allocation failed.\n");
    release(a);
    return result::kNoMemory;
  }
  // The allocate function returns raw memory, and a null slot means free and marks the end of the
  // fields, so the whole table is cleared.
  for (int32_t i = 0; i < kGrowth; ++i) a->slots[i] = nullptr;
  a->capacity = kGrowth;
  *out = a;
  return 0;
}

void KeyValueArray::release(FreeFunction release) {
  FreeFunction f = release;
  // Stops at the first empty slot, so fields behind a gap would leak; shrink has to close gaps
  // first.
  for (int32_t i = 0; i < capacity && slots[i] != nullptr; ++i) slots[i]->release(f);
  if (slots != nullptr) f(slots);
  f(this);
}

int32_t KeyValueArray::expand(AllocateFunction allocate, FreeFunction release) {
  const int32_t grown = capacity + kGrowth;
  KeyValue** s = static_cast<KeyValue**>(allocate(sizeof(KeyValue*) * static_cast<size_t>(grown)));
  if (s == nullptr) {
    MRW_ERROR("memory allocation failed((KeyValue*)*%d).\n", static_cast<int>(grown));
    return result::kNoMemory;
  }
  // Only the pointers move: 10 slots become 20, the fields keep their addresses, and the new half
  // is null. The old table is freed after the copy, and a failed allocation above leaves the array
  // as it was.
  for (int32_t i = 0; i < grown; ++i) s[i] = i < capacity ? slots[i] : nullptr;
  if (slots != nullptr) release(slots);
  slots = s;
  capacity = grown;
  return 0;
}

// Puts the pair into the first free slot and owns it from then on; after an error the caller still
// owns it. Keys are not compared, so duplicates are possible.
int32_t KeyValueArray::set(KeyValue* pair) {
  if (pair == nullptr || pair->value == nullptr || !isCorrectType(*pair->value)) return result::kNotFound;
  for (int32_t i = 0; i < capacity; ++i) {
    if (slots[i] == nullptr) {
      slots[i] = pair;
      ++count;
      return 0;
    }
  }
  MRW_ERROR("array is full.\n");
  return result::kBusy;
}

// Leaves a gap at index. The caller must run shrink afterwards, because find stops at the first
// null slot.
int32_t KeyValueArray::release(int32_t index, FreeFunction release) {
  if (capacity == 0 || slots == nullptr) {
    MRW_ERROR("not initialized yet.\n");
    return result::kNotReady;
  }
  if (index < 0 || index >= capacity || slots[index] == nullptr) return result::kNotFound;
  slots[index]->release(release);
  slots[index] = nullptr;
  --count;
  return 0;
}

int32_t KeyValueArray::find(const char* key) const {
  if (key == nullptr) return -1;
  // With duplicate keys the earliest wins.
  for (int32_t i = 0; i < capacity && slots[i] != nullptr; ++i) {
    if (std::strcmp(slots[i]->key, key) == 0) return i;
  }
  return -1;
}

int32_t KeyValueArray::release(const char* key, FreeFunction release) {
  if (capacity == 0 || slots == nullptr) {
    MRW_ERROR("not initialized yet.\n");
    return result::kNotReady;
  }
  const int32_t i = find(key);
  if (i < 0) {
    MRW_ERROR("field(key=%s) is not exists in the array.\n", key == nullptr ? "(null)" : key);
    return result::kNotFound;
  }
  // Removes this one match; a later duplicate stays.
  return this->release(i, release);
}

int32_t KeyValueArray::shrink() {
  if (capacity == 0 || slots == nullptr) {
    MRW_ERROR("not initialized yet.\n");
    return result::kNotReady;
  }
  int32_t to = 0;
  for (int32_t from = 0; from < capacity; ++from) {
    if (slots[from] != nullptr) {
      KeyValue* kv = slots[from];
      // Cleared before the store: while no gap has been met, from and to are the same slot, and
      // the other order would erase the field. [a, null, c] becomes [a, c, null], with the order
      // kept.
      slots[from] = nullptr;
      slots[to++] = kv;
    }
  }
  return 0;
}

// ---- Metadata ----

Metadata::Metadata() : m_allocate(std::malloc), m_free(std::free) {}

// The two functions must belong together, as memory from the first is handed to the second.
Metadata::Metadata(AllocateFunction allocate, FreeFunction release) : m_allocate(allocate), m_free(release) {}

// Uses malloc and free whatever functions other has; the constructor below lets the caller choose.
Metadata::Metadata(const Metadata& other) : Metadata() { *this = other; }

Metadata::Metadata(const Metadata& other, AllocateFunction allocate, FreeFunction release)
    : Metadata(allocate, release) {
  *this = other;
}

Metadata& Metadata::operator=(const Metadata& other) {
  // Without this, clear would destroy the fields about to be copied.
  if (this == &other) return *this;
  clear();
  const int32_t n = other.getFieldCount();
  for (int32_t i = 0; i < n; ++i) {
    std::string key;
    Value value;
    int32_t rc = other.getField(i, key, value);
    if (rc != 0) {
      MRW_ERROR("meta.getField() returned %#x.\n", static_cast<unsigned>(rc));
      break;
    }
    // value only borrows the other record's bytes; setField copies them with this record's own
    // allocate function. An error ends the copy early, leaving the fields copied so far.
    rc = setField(key.c_str(), value);
    if (rc != 0) {
      MRW_ERROR("Metadata::setField returned %#x.\n", static_cast<unsigned>(rc));
      break;
    }
  }
  return *this;
}

Metadata::~Metadata() { clear(); }

void Metadata::clear() {
  if (m_fields != nullptr) m_fields->release(m_free);
  // Null makes the next setField start a new array and keeps the destructor from freeing this one
  // again.
  m_fields = nullptr;
}

int32_t Metadata::getValue(const char* key, Value& out) const {
  if (m_fields == nullptr) {
    MRW_ERROR("field has not been set yet.\n");
    return result::kNotReady;
  }
  const int32_t i = m_fields->find(key);
  if (i < 0) return result::kNotFound;
  // Text and blobs point into the record: out is good only until that field is deleted or the
  // record is cleared or destroyed.
  out = *m_fields->slots[i]->value;
  return 0;
}

// Appends a copy of key and value. An existing key is not replaced, and getValue keeps finding the
// older field, so callers such as set_meta delete it first. The array is created with the first
// field.
int32_t Metadata::setField(const char* key, const Value& value) {
  int32_t rc = 0;
  if (m_fields == nullptr) {
    rc = KeyValueArray::allocate(m_allocate, m_free, &m_fields);
    if (rc != 0) {
      MRW_ERROR("KeyValueArray::allocate() returned %#x.\n", static_cast<unsigned>(rc));
      return rc;
    }
  }
  KeyValue* kv = nullptr;
  rc = KeyValue::allocate(key, value, m_allocate, m_free, &kv);
  if (rc != 0) {
    MRW_ERROR("KeyValue::allocate() returned %#x.\n", static_cast<unsigned>(rc));
    return rc;
  }
  rc = m_fields->set(kv);
  if (rc != 0) {
    kv->release(m_free);
    return rc;
  }
  // Keep one trailing null slot: the field that filled the last slot grows the table.
  if (m_fields->slots[m_fields->capacity - 1] != nullptr) {
    // The tenth field lands in slot 9, the last of 10, and grows the table to 20.
    rc = m_fields->expand(m_allocate, m_free);
    if (rc != 0) {
      MRW_ERROR("keyValueArray->expand() returned %#x.\n", static_cast<unsigned>(rc));
      return result::kNoMemory;
    }
  }
  return 0;
}

// Registers a key without a value of interest, stored as the number 0; splitFields uses it to list
// keys for reading.
int32_t Metadata::setField(const char* key) { return setField(key, Value::Number(0)); }

int32_t Metadata::deleteField(const char* key) {
  if (m_fields == nullptr) {
    MRW_ERROR("no filed has been set yet.\n");
    return result::kNotReady;
  }
  const int32_t rc = m_fields->release(key, m_free);
  if (rc != 0) {
    MRW_ERROR("KeyValueArray::release(%s) returned %#x.\n", key == nullptr ? "(null)" : key,
              static_cast<unsigned>(rc));
    return result::kNotFound;
  }
  // Closes the gap that release left; otherwise find and the loops over getField would not reach
  // the fields behind it.
  m_fields->shrink();
  return 0;
}

int32_t Metadata::getField(int32_t index, std::string& key, Value& value, bool& last) const {
  if (m_fields == nullptr) {
    MRW_MSG("Metadata contains no field.\n");
    return result::kNotReady;
  }
  if (index < 0 || index >= m_fields->capacity) return result::kNotFound;
  if (m_fields->slots[index] == nullptr) {
    if (index == 0) MRW_ERROR("no field has been registered.");
    last = true;
    return result::kNotFound;
  }
  key = m_fields->slots[index]->key;
  value = *m_fields->slots[index]->value;
  // Looks one slot ahead, so a caller learns it has the final field without a further call that
  // fails.
  last = index + 1 >= m_fields->capacity || m_fields->slots[index + 1] == nullptr;
  return 0;
}

// Quiet variant: it logs nothing and gives one code for all misses, which suits Serialize, whose
// loop runs until the first miss.
int32_t Metadata::getField(int32_t index, std::string& key, Value& value) const {
  if (m_fields == nullptr || index < 0 || index >= m_fields->capacity || m_fields->slots[index] == nullptr) {
    return result::kNoFieldAtIndex;
  }
  key = m_fields->slots[index]->key;
  value = *m_fields->slots[index]->value;
  return 0;
}

// Sorts the keys of this record by a media type's whitelist: reading names keys only,
// writing copies each field with its value.
int32_t Metadata::splitFields(bool write, uint32_t mime, Metadata& accepted, Metadata& rejected,
                              bool* allAccepted) const {
  // Both targets are emptied first, so neither may be this record.
  accepted.clear();
  rejected.clear();
  if (m_fields == nullptr) {
    MRW_MSG("has no field.\n");
    return 0;
  }
  using Check = int32_t (*)(const char*);
  Check check = nullptr;
  if (mime == tejMediaType::kVideoMp4) {
    check = write ? checkWriteMP4Field : checkReadMP4Field;
  } else if (mime == tejMediaType::kImageJpeg) {
    check = write ? checkWriteJpegField : checkReadJpegField;
  }
  if (allAccepted != nullptr) *allAccepted = true;
  for (int32_t i = 0; i < m_fields->capacity && m_fields->slots[i] != nullptr; ++i) {
    // A media type without whitelists is refused at its first field.
    if (check == nullptr) {
      MRW_ERROR("not implemented yet.\n");
      return result::kNotReady;
    }
    const KeyValue* kv = m_fields->slots[i];
    const bool ok = check(kv->key) != 0;
    Metadata& target = ok ? accepted : rejected;
    if (write) {
      target.setField(kv->key, *kv->value);
    } else {
      target.setField(kv->key);
    }
    if (!ok && allAccepted != nullptr) *allAccepted = false;
  }
  return 0;
}

int32_t Metadata::checkReadField(uint32_t mime, Metadata& accepted, Metadata& rejected, bool* allAccepted) const {
  return splitFields(false, mime, accepted, rejected, allAccepted);
}

int32_t Metadata::checkWriteField(uint32_t mime, Metadata& accepted, Metadata& rejected, bool* allAccepted) const {
  return splitFields(true, mime, accepted, rejected, allAccepted);
}

int32_t Metadata::iterateAllField(FieldCallback callback, void* user) const {
  if (callback == nullptr) {
    MRW_ERROR("callback is NULL.\n");
    return result::kNotFound;
  }
  if (m_fields == nullptr) {
    MRW_ERROR("no value has been set yet.\n");
    return result::kNotReady;
  }
  for (int32_t i = 0;; ++i) {
    std::string key;
    Value value;
    bool last = false;
    const int32_t rc = getField(i, key, value, last);
    if (rc != 0) {
      // An array emptied by deletions is a success with no callback.
      if (i == 0) return 0;
      MRW_ERROR("keyValueArray->get() returned %#x.\n", static_cast<unsigned>(rc));
      return rc;
    }
    const int32_t cb = callback(key, value, last, user);
    // Non-zero is the callback's way to stop early, not an error, so the result is still 0. The
    // value it receives borrows the record's bytes, so it should copy what it wants to keep.
    if (cb != 0) {
      MRW_MSG("callback returned %#x and %s terminates loop.\n", static_cast<unsigned>(cb), "iterateAllField");
      return 0;
    }
    if (last) return 0;
  }
}

int32_t Metadata::_selectSubset(const Metadata& requested) {
  // A request that names no field keeps everything, also on a record that has none.
  if (requested.m_fields == nullptr) return 0;
  if (m_fields == nullptr) {
    MRW_ERROR("field has not been set yet.\n");
    return result::kNotReady;
  }
  for (int32_t i = 0; i < m_fields->capacity; ++i) {
    KeyValue* kv = m_fields->slots[i];
    // Earlier rounds leave gaps, so an empty slot is passed over rather than taken as the end.
    // Keeping only b from [a, b, c] gives [null, b, null]; the one shrink at the end makes it [b].
    if (kv == nullptr) continue;
    if (requested.m_fields->find(kv->key) >= 0) continue;
    const int32_t rc = m_fields->release(i, m_free);
    if (rc != 0) {
      MRW_ERROR("keyValueArray->release(%s) returned %#x.\n", kv->key, static_cast<unsigned>(rc));
      return rc;
    }
  }
  return m_fields->shrink();
}

int32_t Metadata::getFieldCount() const { return m_fields == nullptr ? 0 : m_fields->count; }

void Metadata::dumpValue() const {
  if (m_fields == nullptr) return;
  for (int32_t i = 0; i < m_fields->capacity && m_fields->slots[i] != nullptr; ++i) {
    const KeyValue* kv = m_fields->slots[i];
    std::ostringstream text;
    switch (kv->value->m_type) {
      case kUInt64: text << kv->value->m_data.u; break;
      case kDouble: text << kv->value->m_data.d; break;
      // Prints up to the first zero byte; allocateValue puts one at the end.
      case kText: text << static_cast<const char*>(kv->value->m_data.p); break;
      default: text << "blob"; break;
    }
    // A dump is one plain line a field, without the library's note heading.
    std::printf("key=%s, value=%s \n", kv->key, text.str().c_str());
  }
}

// ---- JSON form ----

namespace {

tej::Json::String jsonText(const char* text, size_t length) { return tej::Json::String(text, length); }

void put(tej::Json::Value& object, const char* name, const tej::Json::Value& value) {
  (*object.referObject())[jsonText(name, std::strlen(name))] = value;
}

const tej::Json::Value* member(const tej::Json::Value& object, const char* name) {
  return object.referValue(jsonText(name, std::strlen(name)));
}

// Missing members and other types read as 0, so a document with gaps still loads.
uint64_t unsignedOf(const tej::Json::Value* v) {
  if (v == nullptr) return 0;
  const tej::Json::ValueType t = v->getType();
  if (t != tej::Json::kValueTypeInteger && t != tej::Json::kValueTypeUInteger) return 0;
  return v->getUInteger();
}

}  // namespace

int32_t Metadata::Serialize(const Metadata& record, tej::Json::Value& out) {
  out = tej::Json::Value(tej::Json::kValueTypeObject);
  if (out.referObject() == nullptr) return 0;  // the JSON library has no memory
  put(out, "parserId", tej::Json::Value(static_cast<unsigned long long>(record.parserId)));
  put(out, "mimeType", tej::Json::Value(static_cast<unsigned long long>(record.mimeType)));
  put(out, "mimeTypeFormatVersion", tej::Json::Value(static_cast<unsigned long long>(record.mimeTypeFormatVersion)));
  put(out, "promoterFormatVersion", tej::Json::Value(static_cast<unsigned long long>(record.promoterFormatVersion)));
  tej::Json::Value list(tej::Json::kValueTypeArray);
  for (int32_t i = 0;; ++i) {
    std::string key;
    Value value;
    if (record.getField(i, key, value) != 0) break;
    tej::Json::Value field(tej::Json::kValueTypeObject);
    put(field, "key", tej::Json::Value(jsonText(key.data(), key.size())));
    put(field, "type", tej::Json::Value(static_cast<long long>(value.m_type)));
    switch (value.m_type) {
      case kUInt64:
        put(field, "size", tej::Json::Value(static_cast<long long>(value.m_size)));
        put(field, "data", tej::Json::Value(static_cast<long long>(value.m_data.u)));
        break;
      case kDouble:
        put(field, "size", tej::Json::Value(static_cast<long long>(value.m_size)));
        put(field, "data", tej::Json::Value(value.m_data.d));
        break;
      case kText:
        put(field, "size", tej::Json::Value(static_cast<long long>(value.m_size)));
        put(field, "data",
            tej::Json::Value(jsonText(static_cast<const char*>(value.m_data.p), static_cast<size_t>(value.m_size))));
        break;
      default: {
        const size_t n = static_cast<size_t>(value.m_size);
        std::string text(tejBase64EncodedSize(n), '\0');
        const int32_t written = tejBase64Encoder(text.data(), value.m_data.p, n);
        text.resize(written < 0 ? 0 : static_cast<size_t>(written));
        // Here size counts characters plus a terminator, not bytes: a 3-byte blob becomes 4
        // characters and size 5. Deserialize relies on this when it rounds down to whole groups.
        put(field, "size", tej::Json::Value(static_cast<long long>(text.size() + 1)));
        put(field, "data", tej::Json::Value(jsonText(text.data(), text.size())));
        break;
      }
    }
    list.referArray()->push_back(field);
  }
  put(out, "field_list", list);
  return 0;
}

// Overwrites the four header numbers, but adds fields to those the record already has; pass an
// empty record to get just the document's. Fields that cannot be read are skipped, and the result
// is 0 in all cases.
int32_t Metadata::Deserialize(const tej::Json::Value& in, Metadata& record) {
  record.parserId = static_cast<uint32_t>(unsignedOf(member(in, "parserId")));
  record.mimeType = static_cast<uint32_t>(unsignedOf(member(in, "mimeType")));
  record.mimeTypeFormatVersion = static_cast<uint32_t>(unsignedOf(member(in, "mimeTypeFormatVersion")));
  record.promoterFormatVersion = static_cast<uint32_t>(unsignedOf(member(in, "promoterFormatVersion")));
  const tej::Json::Value* list = member(in, "field_list");
  if (list == nullptr || list->getType() != tej::Json::kValueTypeArray) return 0;
  for (const tej::Json::Value& element : list->getArray()) {
    if (element.getType() != tej::Json::kValueTypeObject) continue;
    tej::Json::String keyText;
    if (const tej::Json::Value* k = member(element, "key")) k->toString(keyText);
    const std::string key(keyText.data(), keyText.size());
    const uint64_t type = unsignedOf(member(element, "type"));
    const uint64_t size = unsignedOf(member(element, "size"));
    const tej::Json::Value* data = member(element, "data");
    Value value;
    if (type == kUInt64) {
      value = Value::Number(unsignedOf(data));
    } else if (type == kDouble) {
      value = Value::Real(data != nullptr && data->getType() == tej::Json::kValueTypeReal ? data->getReal() : 0.0);
    } else if (type == kText) {
      // The stored text takes "size" characters: cut when the text is longer, filled with
      // zero bytes when it is shorter. A size beyond any text of a record skips the field,
      // so that a document cannot make the reader fill gigabytes.
      if (size > kMaxTextSize) {
        MRW_ERROR("size(%llu) of field(key=%s) is too large.\n", static_cast<unsigned long long>(size), key.c_str());
        continue;
      }
      std::string text;
      if (data != nullptr && data->getType() == tej::Json::kValueTypeString) {
        const tej::Json::String& s = data->getString();
        // Size 2 cuts "abc" to "ab"; size 5 pads it with two zero bytes in the resize below.
        text.assign(s.data(), s.size() < size ? s.size() : static_cast<size_t>(size));
      }
      text.resize(static_cast<size_t>(size), '\0');
      value = Value::Text(text.c_str(), static_cast<int32_t>(size));
      // Stored here rather than at the end of the loop body, because value points into text, which
      // dies with this block.
      record.setField(key.c_str(), value);
      continue;
    } else if (type == kBlob) {
      // Whole 4-character groups while more than 3 of the "size" characters remain (so the
      // terminator that "size" counts is no group of its own), never past the text.
      std::string text;
      if (data != nullptr && data->getType() == tej::Json::kValueTypeString) {
        const tej::Json::String& s = data->getString();
        text.assign(s.data(), s.size());
      }
      // Size 5 gives 4, dropping the terminator's count; size 0 gives 0 and ends as an empty blob.
      const uint64_t grouped = size - size % 4;
      size_t n = grouped < text.size() ? static_cast<size_t>(grouped) : text.size();
      n -= n % 4;
      // Only the groups up to the first one with padding count.
      for (size_t g = 0; g < n; g += 4) {
        // A group with "=" closes the data: in "QUI=QUJD" only the first 4 characters are decoded.
        // When no "=" follows, find returns npos, which is larger than g + 4.
        if (text.find('=', g) < g + 4) {
          n = g + 4;
          break;
        }
      }
      std::string bytes(tejBase64DecodedSize(n) + 8, '\0');
      const int32_t decoded = n == 0 ? 0 : tejBase64Decoder(bytes.data(), text.data(), n);
      if (decoded < 0) {
        MRW_ERROR("field(key=%s) holds no Base64 text.\n", key.c_str());
        continue;
      }
      value = Value::Blob(bytes.data(), decoded);
      record.setField(key.c_str(), value);
      continue;
    } else {
      continue;
    }
    // Only the two numeric types reach this line; the other branches store or skip the field
    // themselves.
    record.setField(key.c_str(), value);
  }
  return 0;
}

// ---- whitelists ----

int32_t checkReadJpegField(const char* key) { return inList(kJpegRead, key); }
int32_t checkWriteJpegField(const char* key) { return inList(kJpegWrite, key); }
int32_t checkReadMP4Field(const char* key) { return inList(kMp4Read, key); }
// Answers 0 for any key, so checkWriteField puts all fields of an MP4 record into rejected.
int32_t checkWriteMP4Field(const char*) { return 0; }

}  // namespace tejMetadataReaderWriter
