// The JSON value model: one value class for every kind (null, boolean, number, string,
// array, object). Numbers keep their decimal text; containers own deep copies of what is
// put into them, and members know their container. All storage comes from the value's
// allocator record.
//
// The kind views (JsonNull, JsonBool, JsonNumber, JsonString, JsonArray, JsonObject)
// construct a value of their kind; the kind's operations are members of JsonValue and
// assert that the value holds that kind. GetBool(), GetObject(), ... return the value
// itself when it holds that kind, else null.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qzext/object.h"

namespace tej::qz {

class JsonNumberImpl;
class JsonArrayImpl;
class JsonObjectImpl;

class JsonValue : public Object {
 public:
  enum ValueType { TYPE_NULL = 0, TYPE_BOOL = 1, TYPE_NUMBER = 2, TYPE_STRING = 3, TYPE_ARRAY = 4, TYPE_OBJECT = 5 };

  JsonValue(TejQzAllocator* allocator, ValueType type);
  explicit JsonValue(TejQzAllocator* allocator) : JsonValue(allocator, TYPE_NULL) {}
  ~JsonValue() override;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;

  ValueType GetType() const { return m_type; }
  TejQzAllocator* GetAllocator() const { return m_allocator; }
  void Clear();
  void SetType(ValueType type);
  JsonValue* GetNull() { return viewOf(TYPE_NULL); }
  JsonValue* GetBool() { return viewOf(TYPE_BOOL); }
  JsonValue* GetNumber() { return viewOf(TYPE_NUMBER); }
  JsonValue* GetString() { return viewOf(TYPE_STRING); }
  JsonValue* GetArray() { return viewOf(TYPE_ARRAY); }
  JsonValue* GetObject() { return viewOf(TYPE_OBJECT); }
  const JsonValue* GetNull() const { return viewOf(TYPE_NULL); }
  const JsonValue* GetBool() const { return viewOf(TYPE_BOOL); }
  const JsonValue* GetNumber() const { return viewOf(TYPE_NUMBER); }
  const JsonValue* GetString() const { return viewOf(TYPE_STRING); }
  const JsonValue* GetArray() const { return viewOf(TYPE_ARRAY); }
  const JsonValue* GetObject() const { return viewOf(TYPE_OBJECT); }
  JsonValue* GetParent() const { return m_parent; }
  void SetParent(JsonValue* parent) { m_parent = parent; }

  // Deep copies of src's content (src of the named kind, or null).
  int Set(const JsonValue* src);
  int SetBool(const JsonValue* src);
  int SetNumber(const JsonValue* src);
  int SetString(const JsonValue* src);
  int SetArray(const JsonValue* src);
  int SetObject(const JsonValue* src);
  JsonValue* Clone(TejQzAllocator* allocator) const;

  // Boolean.
  void Set(bool value);
  bool Get() const;

  // Number or string text (null: no text). Numbers from integers are formatted in decimal.
  int Set(const char* text);
  int Set(int value);
  int Set(unsigned int value);
  int Set(long long value);
  int Set(unsigned long long value);
  const char* GetNumStr() const;
  int Get(int* out) const;
  int Get(unsigned int* out) const;
  int Get(long long* out) const;
  int Get(unsigned long long* out) const;
  const char* GetStr() const;
  int GetStr(char* buf, unsigned size) const;

  // Array.
  struct Item {
    const JsonValue* value;
  };
  int AddItem(const JsonValue* value, JsonValue** out);
  int GetItemNum() const;
  int GetItem(int position, Item* item) const;

  // Object. Setting a name that exists replaces its value in place.
  int SetField(const char* name, const JsonValue* value, JsonValue** out);
  int SetField(const char* name, const char* text, JsonValue** out);
  int SetField(const char* name, int value, JsonValue** out);
  int SetField(const char* name, unsigned int value, JsonValue** out);
  int SetField(const char* name, long long value, JsonValue** out);
  int SetField(const char* name, unsigned long long value, JsonValue** out);
  int SetField(const char* name, bool value, JsonValue** out);
  int GetFieldNum() const;
  const JsonValue* GetField(int position, const char** name) const;
  const JsonValue* GetField(const char* name) const;

 private:
  JsonValue* viewOf(ValueType t) { return m_type == t ? this : nullptr; }
  const JsonValue* viewOf(ValueType t) const { return m_type == t ? this : nullptr; }
  void releaseStorage();
  template <typename T>
  int setNumberValue(T value);
  template <typename T>
  int setScalarField(const char* name, ValueType type, T value, JsonValue** out);
  int setText(ValueType expect, const char* text);

  TejQzAllocator* m_allocator;
  ValueType m_type;
  bool m_bool = false;
  Object* m_impl = nullptr;
  JsonValue* m_parent = nullptr;

  friend class JsonArrayImpl;
  friend class JsonObjectImpl;
};

struct JsonNull : JsonValue {
  explicit JsonNull(TejQzAllocator* a) : JsonValue(a, TYPE_NULL) {}
};
struct JsonBool : JsonValue {
  explicit JsonBool(TejQzAllocator* a) : JsonValue(a, TYPE_BOOL) {}
};
struct JsonNumber : JsonValue {
  explicit JsonNumber(TejQzAllocator* a) : JsonValue(a, TYPE_NUMBER) {}
};
struct JsonString : JsonValue {
  explicit JsonString(TejQzAllocator* a) : JsonValue(a, TYPE_STRING) {}
};
struct JsonArray : JsonValue {
  explicit JsonArray(TejQzAllocator* a) : JsonValue(a, TYPE_ARRAY) {}
};
struct JsonObject : JsonValue {
  explicit JsonObject(TejQzAllocator* a) : JsonValue(a, TYPE_OBJECT) {}
};

}  // namespace tej::qz
