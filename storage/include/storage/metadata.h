// The media metadata record: an ordered list of fields, each a text key with a typed
// value, plus four header words naming the parser and the media type the record concerns.
// All memory of a record comes from its own allocate and free functions. The field
// whitelists of JPEG and MP4 and the record's JSON form live here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/value.h"

namespace tejMetadataReaderWriter {

using AllocateFunction = void* (*)(size_t size);
using FreeFunction = void (*)(void* pointer);

enum ValueType : uint32_t { kUInt64 = 0, kDouble = 1, kText = 2, kBlob = 3 };

// A typed value. A value a caller builds points at the caller's memory; a stored value
// owns its payload (text: m_size characters and a terminator; blob: m_size bytes).
struct Value {
  union Data {
    uint64_t u;
    double d;
    const void* p;
  };
  uint32_t m_type = kUInt64;
  int32_t m_size = 8;
  Data m_data{.u = 0};

  Value() = default;
  Value(const Value& other) = default;
  // Copies type, size and the 8 data bytes (a pointer is shared); from an invalid type
  // only type and size are copied, with a log line.
  Value& operator=(const Value& other);

  static Value Number(uint64_t v);
  static Value Real(double v);
  static Value Text(const char* text, int32_t size);
  static Value Blob(const void* bytes, int32_t size);
};

bool isCorrectType(const Value& value);
// A stored copy of source (payload copied) in *out: 0, kNoMemory or kNotFound (bad type).
int32_t allocateValue(const Value& source, AllocateFunction allocate, FreeFunction release, Value** out);
void freeValue(Value* value, FreeFunction release);

struct KeyValue {
  char* key = nullptr;
  Value* value = nullptr;

  static int32_t allocate(AllocateFunction allocate, KeyValue** out);
  static int32_t allocate(const char* key, const Value& value, AllocateFunction allocate, FreeFunction release,
                          KeyValue** out);
  void release(FreeFunction release);
};

// The field table: capacity slots (10 at first, grown by 10), the fields in slots 0 to
// count-1 without gaps, at least one trailing null slot after every insertion.
struct KeyValueArray {
  int32_t capacity = 0;
  int32_t count = 0;
  KeyValue** slots = nullptr;

  static int32_t allocate(AllocateFunction allocate, FreeFunction release, KeyValueArray** out);
  void release(FreeFunction release);
  int32_t expand(AllocateFunction allocate, FreeFunction release);
  int32_t set(KeyValue* pair);
  int32_t release(int32_t index, FreeFunction release);
  int32_t release(const char* key, FreeFunction release);
  int32_t shrink();
  // The slot of the first field with key, or -1.
  int32_t find(const char* key) const;
};

class Metadata;
using FieldCallback = int32_t (*)(const std::string& key, const Value& value, bool last, void* user);

class Metadata {
 public:
  Metadata();
  Metadata(AllocateFunction allocate, FreeFunction release);
  Metadata(const Metadata& other);
  Metadata(const Metadata& other, AllocateFunction allocate, FreeFunction release);
  // Copies the fields only; the header words keep their values.
  Metadata& operator=(const Metadata& other);
  virtual ~Metadata();

  // Releases every field (the header words stay).
  void clear();

  virtual int32_t getValue(const char* key, Value& out) const;
  virtual int32_t setField(const char* key, const Value& value);
  virtual int32_t setField(const char* key);
  virtual int32_t deleteField(const char* key);
  virtual int32_t getField(int32_t index, std::string& key, Value& value, bool& last) const;
  virtual int32_t getField(int32_t index, std::string& key, Value& value) const;
  virtual int32_t checkReadField(uint32_t mimeType, Metadata& accepted, Metadata& rejected, bool* allAccepted) const;
  virtual int32_t checkWriteField(uint32_t mimeType, Metadata& accepted, Metadata& rejected,
                                  bool* allAccepted) const;
  virtual int32_t iterateAllField(FieldCallback callback, void* user) const;
  virtual int32_t _selectSubset(const Metadata& requested);
  virtual int32_t getFieldCount() const;

  void dumpValue() const;
  // The table's capacity (0 without a table); for tests of the growth rule.
  int32_t getCapacity() const { return m_fields == nullptr ? 0 : m_fields->capacity; }

  static int32_t Serialize(const Metadata& record, tej::Json::Value& out);
  static int32_t Deserialize(const tej::Json::Value& in, Metadata& record);

  uint32_t parserId = 0xffffffffu;
  uint32_t mimeType = 0xffffffffu;
  uint32_t mimeTypeFormatVersion = 0;
  uint32_t promoterFormatVersion = 0;

 private:
  int32_t splitFields(bool write, uint32_t mime, Metadata& accepted, Metadata& rejected, bool* allAccepted) const;

  AllocateFunction m_allocate;
  FreeFunction m_free;
  KeyValueArray* m_fields = nullptr;
};

// Whitelists: 1 when the key is in the list, else 0.
int32_t checkReadJpegField(const char* key);
int32_t checkWriteJpegField(const char* key);
int32_t checkReadMP4Field(const char* key);
int32_t checkWriteMP4Field(const char* key);

}  // namespace tejMetadataReaderWriter
