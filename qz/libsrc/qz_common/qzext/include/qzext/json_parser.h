// The class layer over the JSON event parser and the value model: a parser that turns
// events into virtual calls, a document parser that builds a value tree, and a builder
// that writes a tree as compact JSON.
#pragma once
#include <cstdint>

#include "qzext/handle.h"
#include "qzext/json_parse.h"
#include "qzext/json_value.h"

namespace tej::qz {

// A source of bytes a blocking call reads through (an HTTP response body). Read stores
// the count read (0 at the end) and returns 0 or a negative code.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  virtual int Read(Handle* handle, void* buf, unsigned size, unsigned* read) = 0;
};

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual int Write(Handle* handle, const void* buf, unsigned size, unsigned* written) = 0;
};

class JsonParser : public Object {
 public:
  enum ValueType { VALUE_NULL = 0, VALUE_TRUE = 1, VALUE_FALSE = 2, VALUE_NUMBER = 3, VALUE_STRING = 4 };
  static constexpr unsigned kReadBufferSize = 2048;

  class EventHandler {
   public:
    virtual int onStartObject(unsigned depth, unsigned index);
    virtual int onEndObject(unsigned depth, unsigned index);
    virtual int onObjectName(unsigned depth, unsigned index, const char* name);
    virtual int onObjectValue(unsigned depth, unsigned index, const char* name, ValueType type,
                              const char* value) = 0;
    virtual int onStartArray(unsigned depth, unsigned index);
    virtual int onEndArray(unsigned depth, unsigned index);
    virtual int onArrayValue(unsigned depth, unsigned index, int arrayIndex, ValueType type, const char* value);
  };

  explicit JsonParser(TejQzAllocator* allocator) : m_allocator(allocator) {}
  ~JsonParser() override;
  int Init(const JsonDef* def, EventHandler* handler);
  // Feeds one piece of the document.
  int Parse(const char* text, unsigned length);
  // Reads the stream to its end (2048 bytes at a time) and feeds every piece.
  int Parse(Handle* handle, StreamReader* reader);
  // True when the root container has been opened and closed again.
  bool IsComplete() const;

  static int JsonParseCallback(JsonParseInfo* info, int event, unsigned depth, unsigned index, const char* name,
                               const JsonValueElm* value, int arrayIndex, void* user);

 private:
  int jsonParseCallback(JsonParseInfo* info, int event, unsigned depth, unsigned index, const char* name,
                        const JsonValueElm* value, int arrayIndex);

  TejQzAllocator* m_allocator;
  JsonParseInfo m_info{};
  char* m_readBuffer = nullptr;
  unsigned m_readBufferSize = 0;
  EventHandler* m_handler = nullptr;
};

class JsonDocParser : public Object, public JsonParser::EventHandler {
 public:
  JsonDocParser(TejQzAllocator* allocator, const JsonDef* def) : m_allocator(allocator), m_def(def) {}
  ~JsonDocParser() override;
  // Each Parse takes one whole document; one that ends before its root closes fails
  // with 0x80550602 (incomplete input).
  int Parse(const char* text, unsigned length);
  int Parse(Handle* handle, StreamReader* reader);
  int GetResult(JsonValue** out);

  int onStartObject(unsigned depth, unsigned index) override;
  int onEndObject(unsigned depth, unsigned index) override;
  int onObjectName(unsigned depth, unsigned index, const char* name) override;
  int onObjectValue(unsigned depth, unsigned index, const char* name, JsonParser::ValueType type,
                    const char* value) override;
  int onStartArray(unsigned depth, unsigned index) override;
  int onEndArray(unsigned depth, unsigned index) override;
  int onArrayValue(unsigned depth, unsigned index, int arrayIndex, JsonParser::ValueType type,
                   const char* value) override;

 private:
  int initParser();
  int createValue(JsonValue* v, JsonParser::ValueType type, const char* text);
  int addValue(const JsonValue* v, JsonValue** out);
  int startContainer(JsonValue::ValueType type);
  int endContainer();
  int scalar(JsonParser::ValueType type, const char* text);
  int finish(int ret);

  TejQzAllocator* m_allocator;
  const JsonDef* m_def;
  JsonParser* m_parser = nullptr;
  JsonValue* m_root = nullptr;
  JsonValue* m_current = nullptr;
  char* m_name = nullptr;
};

struct BufInfo {
  char* buffer;
  unsigned size;
  unsigned length;
};

class JsonDocBuilder : public Object {
 public:
  explicit JsonDocBuilder(const JsonValue* root) : m_root(root) {}
  ~JsonDocBuilder() override = default;
  // length receives the text's length plus 1.
  int Build(char* buf, unsigned size, unsigned* length);
  unsigned BuildBufSize();
  static int EscapeJsonString(const char* str, char* buf, unsigned size, unsigned* length);
  static unsigned EscapeJsonStringBufSize(const char* str);
  static int buildValue(BufInfo* info, const JsonValue* value);
  static int buildEscapedStr(BufInfo* info, const char* str);

 private:
  const JsonValue* m_root;
};

}  // namespace tej::qz
