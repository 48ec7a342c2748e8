// The JSON parser classes, the document parser and the document builder.
#include "qzext/json_parser.h"

#include <string.h>

// Turns JSON text into events, events into a JsonValue tree, and a tree back into text. Text or
// stream chunks go through tejQzJsonParse2, whose callback is routed to an EventHandler;
// JsonDocParser is such a handler and grows the tree under m_current, the container now open. Init
// must succeed before a JsonParser is fed, and JsonDocParser does this itself on each Parse.
// GetResult then hands the finished tree over. The builder walks a tree recursively and sends its
// output through put, which either writes or, with a null buffer, only counts, so sizing and
// writing share one path.
#define PARSER_ASSERT(expr) TEJ_QZ_ASSERT_IN("json_parser", expr)
#define DOC_ASSERT(expr) TEJ_QZ_ASSERT_IN("json_doc", expr)

namespace tej::qz {

// The defaults return 0, which lets parsing go on, so a handler overrides just the events it
// needs.
int JsonParser::EventHandler::onStartObject(unsigned, unsigned) { return 0; }
int JsonParser::EventHandler::onEndObject(unsigned, unsigned) { return 0; }
int JsonParser::EventHandler::onObjectName(unsigned, unsigned, const char*) { return 0; }
int JsonParser::EventHandler::onStartArray(unsigned, unsigned) { return 0; }
int JsonParser::EventHandler::onEndArray(unsigned, unsigned) { return 0; }
int JsonParser::EventHandler::onArrayValue(unsigned, unsigned, int, ValueType, const char*) { return 0; }

JsonParser::~JsonParser() {
  if (m_readBuffer != nullptr) m_allocator->free(m_readBuffer, m_allocator->user);
}

int JsonParser::Init(const JsonDef* def, EventHandler* eventHandler) {
  PARSER_ASSERT(eventHandler != 0);
  // The parse state keeps this as its user pointer, so the object must stay at the same address
  // from here on.
  int ret = tejQzJsonParse2Init(&m_info, def, JsonParseCallback, this);
  if (ret < 0) return ret;
  m_handler = eventHandler;
  return 0;
}

int JsonParser::Parse(const char* text, unsigned length) {
  int ret = tejQzJsonParse2(&m_info, text, static_cast<int>(length));
  // Folds a non-negative result to 0, so callers see either 0 or a negative error.
  return ret < 0 ? ret : 0;
}

// The read buffer is allocated on first use and kept for later calls. Each chunk is fed to the
// same m_info, so one document may span many reads.
int JsonParser::Parse(Handle* handle, StreamReader* reader) {
  if (m_readBuffer == nullptr) {
    m_readBuffer = static_cast<char*>(m_allocator->malloc(kReadBufferSize, m_allocator->user));
    if (m_readBuffer == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;
    m_readBufferSize = kReadBufferSize;
  }
  for (;;) {
    unsigned read = 0;
    int ret = reader->Read(handle, m_readBuffer, m_readBufferSize, &read);
    if (ret < 0) return ret;
    // End of input gives 0 even in the middle of a document; the caller has to check completeness
    // separately.
    if (read == 0) return 0;
    ret = tejQzJsonParse2(&m_info, m_readBuffer, static_cast<int>(read));
    if (ret < 0) return ret;
  }
}

bool JsonParser::IsComplete() const { return m_info.first == 0 && m_info.depth == 0 && m_info.state == 0; }

int JsonParser::JsonParseCallback(JsonParseInfo* info, int event, unsigned depth, unsigned index, const char* name,
                                  const JsonValueElm* value, int arrayIndex, void* user) {
  return static_cast<JsonParser*>(user)->jsonParseCallback(info, event, depth, index, name, value, arrayIndex);
}

int JsonParser::jsonParseCallback(JsonParseInfo*, int event, unsigned depth, unsigned index, const char* name,
                                  const JsonValueElm* value, int arrayIndex) {
  switch (event) {
    case JSON_EVENT_START_OBJECT:
      return m_handler->onStartObject(depth, index);
    case JSON_EVENT_END_OBJECT:
      return m_handler->onEndObject(depth, index);
    case JSON_EVENT_START_ARRAY:
      return m_handler->onStartArray(depth, index);
    case JSON_EVENT_END_ARRAY:
      return m_handler->onEndArray(depth, index);
    case JSON_EVENT_NAME:
      PARSER_ASSERT(name != 0);
      return m_handler->onObjectName(depth, index, name);
    case JSON_EVENT_VALUE:
      PARSER_ASSERT(value != 0);
      // A non-negative arrayIndex marks an array element, which has no name; otherwise the value
      // belongs to an object member.
      if (arrayIndex >= 0) {
        return m_handler->onArrayValue(depth, index, arrayIndex, static_cast<ValueType>(value->type), value->text);
      }
      return m_handler->onObjectValue(depth, index, name, static_cast<ValueType>(value->type), value->text);
    default:
      return 0;
  }
}

// ---- Document parser ----

JsonDocParser::~JsonDocParser() {
  delete m_root;
  delete m_parser;
  if (m_name != nullptr) m_allocator->free(m_name, m_allocator->user);
}

// The new parser replaces the old one only after Init succeeds, so a failure leaves m_parser as it
// was. The tree is not reset here: take a finished result with GetResult before parsing again, or
// the next root finds m_root set and m_current null and addValue refuses it.
int JsonDocParser::initParser() {
  auto* parser = new (*m_allocator) JsonParser(m_allocator);
  if (parser == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;
  int ret = parser->Init(m_def, this);
  if (ret < 0) {
    delete parser;
    return ret;
  }
  delete m_parser;
  m_parser = parser;
  return 0;
}

// A document whose root opened but did not close is incomplete, never silently cut.
int JsonDocParser::finish(int ret) {
  if (ret < 0) return ret;
  // Closing the root moves m_current to its null parent, so a non-null m_current means a container
  // is still open. Input that opened no root passes here and is reported by GetResult instead.
  if (m_root != nullptr && m_current != nullptr) return TEJ_QZ_UTIL_ERROR_SHORT;
  return 0;
}

int JsonDocParser::Parse(const char* text, unsigned length) {
  int ret = initParser();
  if (ret < 0) return ret;
  return finish(m_parser->Parse(text, length));
}

int JsonDocParser::Parse(Handle* handle, StreamReader* reader) {
  int ret = initParser();
  if (ret < 0) return ret;
  return finish(m_parser->Parse(handle, reader));
}

// Ownership of the tree passes to the caller, and a second call reports no document. Check the
// result of Parse first, as a partly built tree is handed out too.
int JsonDocParser::GetResult(JsonValue** out) {
  if (m_root == nullptr) return TEJ_QZ_LIB_ERROR_NO_DOCUMENT;
  *out = m_root;
  m_root = nullptr;
  // After a parse that stopped early this would still point into the tree the caller now owns.
  m_current = nullptr;
  return 0;
}

int JsonDocParser::createValue(JsonValue* v, JsonParser::ValueType type, const char* text) {
  switch (type) {
    case JsonParser::VALUE_NULL:
      v->Clear();
      return 0;
    case JsonParser::VALUE_TRUE:
    case JsonParser::VALUE_FALSE:
      v->SetType(JsonValue::TYPE_BOOL);
      v->Set(type == JsonParser::VALUE_TRUE);
      return 0;
    case JsonParser::VALUE_NUMBER:
      v->SetType(JsonValue::TYPE_NUMBER);
      return v->Set(text);
    case JsonParser::VALUE_STRING:
      v->SetType(JsonValue::TYPE_STRING);
      return v->Set(text);
    // An unknown type leaves v untouched, which for scalar means a null value.
    default:
      return 0;
  }
}

// Attaches v to the open container. A scalar outside any container is refused, so the root must be
// an object or an array.
int JsonDocParser::addValue(const JsonValue* v, JsonValue** out) {
  if (m_root == nullptr || m_current == nullptr) return TEJ_QZ_LIB_ERROR_NO_DOCUMENT;
  if (m_current->GetType() == JsonValue::TYPE_ARRAY) return m_current->AddItem(v, out);
  if (m_current->GetType() == JsonValue::TYPE_OBJECT && m_name != nullptr) {
    int ret = m_current->SetField(m_name, v, out);
    // The name is used up even when SetField fails, so it cannot attach to a later value.
    m_allocator->free(m_name, m_allocator->user);
    m_name = nullptr;
    return ret;
  }
  return TEJ_QZ_LIB_ERROR_NO_DOCUMENT;
}

// For {"a":[1]} the object becomes root and current, the array is stored under a and becomes
// current, and 1 is added to it. The two end events then step back to the object and to null.
int JsonDocParser::startContainer(JsonValue::ValueType type) {
  if (m_root == nullptr) {
    m_root = new (*m_allocator) JsonValue(m_allocator, type);
    if (m_root == nullptr) return TEJ_QZ_LIB_ERROR_NO_MEMORY;
    m_current = m_root;
    return 0;
  }
  JsonValue empty(m_allocator, type);
  JsonValue* stored = nullptr;
  int ret = addValue(&empty, &stored);
  if (ret < 0) return ret;
  // Must be the element inside the tree, not the local empty, which is destroyed on return.
  m_current = stored;
  return 0;
}

int JsonDocParser::endContainer() {
  if (m_current != nullptr) m_current = m_current->GetParent();
  return 0;
}

int JsonDocParser::scalar(JsonParser::ValueType type, const char* text) {
  JsonValue v(m_allocator, JsonValue::TYPE_NULL);
  int ret = createValue(&v, type, text);
  if (ret < 0) return ret;
  return addValue(&v, nullptr);
}

int JsonDocParser::onStartObject(unsigned, unsigned) { return startContainer(JsonValue::TYPE_OBJECT); }
int JsonDocParser::onStartArray(unsigned, unsigned) { return startContainer(JsonValue::TYPE_ARRAY); }
int JsonDocParser::onEndObject(unsigned, unsigned) { return endContainer(); }
int JsonDocParser::onEndArray(unsigned, unsigned) { return endContainer(); }

int JsonDocParser::onObjectName(unsigned, unsigned, const char* name) {
  if (m_name != nullptr) m_allocator->free(m_name, m_allocator->user);
  // Copied because the value comes in a later event, and the start events of nested containers
  // carry no name.
  m_name = _tejQzAllocatorStrdupImpl(m_allocator, name);
  return m_name != nullptr ? 0 : TEJ_QZ_LIB_ERROR_NO_MEMORY;
}

int JsonDocParser::onObjectValue(unsigned, unsigned, const char*, JsonParser::ValueType type, const char* value) {
  return scalar(type, value);
}

int JsonDocParser::onArrayValue(unsigned, unsigned, int, JsonParser::ValueType type, const char* value) {
  return scalar(type, value);
}

// ---- Builder ----

namespace {

// Keeps length below size once anything is written, so the unsigned subtraction cannot wrap. The
// extra byte is for the terminator: "true" fits a size of 5 (5 < 5 is false) but not 4.
int put(BufInfo* info, const char* piece, unsigned n) {
  if (info->buffer != nullptr) {
    if (info->size - info->length < n + 1) return TEJ_QZ_LIB_ERROR_BUFFER_SHORT;
    memcpy(info->buffer + info->length, piece, n);
    info->buffer[info->length + n] = '\0';
  }
  info->length += n;
  return 0;
}

int putText(BufInfo* info, const char* text) { return put(info, text, static_cast<unsigned>(strlen(text))); }

// Escape text of each byte that is escaped, or null.
const char* escapeOf(uint8_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '/':
      return "\\/";
    case '\\':
      return "\\\\";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    default:
      return nullptr;
  }
}

}  // namespace

// Copies unescaped stretches in one piece and flushes them at an escape or at the end. For a/b it
// puts a, then \/, then b, 4 characters in all.
int JsonDocBuilder::buildEscapedStr(BufInfo* info, const char* str) {
  DOC_ASSERT(str != 0);
  const char* run = str;
  for (const char* p = str;; ++p) {
    const char* esc = *p != '\0' ? escapeOf(static_cast<uint8_t>(*p)) : nullptr;
    if (*p != '\0' && esc == nullptr) continue;
    if (p > run) {
      int ret = put(info, run, static_cast<unsigned>(p - run));
      if (ret < 0) return ret;
    }
    if (*p == '\0') return 0;
    int ret = put(info, esc, 2);
    if (ret < 0) return ret;
    run = p + 1;
  }
}

int JsonDocBuilder::buildValue(BufInfo* info, const JsonValue* value) {
  int ret = 0;
  switch (value->GetType()) {
    case JsonValue::TYPE_BOOL:
      return putText(info, value->Get() ? "true" : "false");
    case JsonValue::TYPE_NUMBER:
      // Numbers are written from their stored text, without quotes or conversion.
      return putText(info, value->GetNumStr());
    case JsonValue::TYPE_STRING:
      if ((ret = put(info, "\"", 1)) < 0 || (ret = buildEscapedStr(info, value->GetStr())) < 0) return ret;
      return put(info, "\"", 1);
    case JsonValue::TYPE_ARRAY: {
      if ((ret = put(info, "[", 1)) < 0) return ret;
      int n = value->GetItemNum();
      for (int i = 0; i < n; ++i) {
        JsonValue::Item item;
        value->GetItem(i, &item);
        if (i > 0 && (ret = put(info, ",", 1)) < 0) return ret;
        if ((ret = buildValue(info, item.value)) < 0) return ret;
      }
      return put(info, "]", 1);
    }
    case JsonValue::TYPE_OBJECT: {
      if ((ret = put(info, "{", 1)) < 0) return ret;
      int n = value->GetFieldNum();
      for (int i = 0; i < n; ++i) {
        const char* name = nullptr;
        const JsonValue* member = value->GetField(i, &name);
        if (i > 0 && (ret = put(info, ",", 1)) < 0) return ret;
        if ((ret = put(info, "\"", 1)) < 0 || (ret = buildEscapedStr(info, name)) < 0 ||
            (ret = put(info, "\":", 2)) < 0 || (ret = buildValue(info, member)) < 0) {
          return ret;
        }
      }
      return put(info, "}", 1);
    }
    default:
      return putText(info, "null");
  }
}

int JsonDocBuilder::Build(char* buf, unsigned size, unsigned* length) {
  // Cleared before the root check, so a failed call leaves no old content behind. A later failure
  // may still leave partial output.
  if (buf != nullptr) memset(buf, 0, size);
  if (m_root == nullptr) return TEJ_QZ_LIB_ERROR_INVALID;
  BufInfo info{buf, size, 0};
  int ret = buildValue(&info, m_root);
  if (ret < 0) return ret;
  // Counts the terminator, so an empty array gives 3. It is set only on success.
  if (length != nullptr) *length = info.length + 1;
  return 0;
}

// Runs the same walk as Build without a buffer, so the size holds as long as the tree is not
// changed in between. A root must be set.
unsigned JsonDocBuilder::BuildBufSize() {
  int ret = m_root != nullptr ? 0 : -1;
  BufInfo info{nullptr, 0, 0};
  if (ret == 0) ret = buildValue(&info, m_root);
  DOC_ASSERT(ret == 0);
  return info.length + 1;
}

int JsonDocBuilder::EscapeJsonString(const char* str, char* buf, unsigned size, unsigned* length) {
  if (buf != nullptr) memset(buf, 0, size);
  if (str == nullptr) return TEJ_QZ_LIB_ERROR_INVALID;
  BufInfo info{buf, size, 0};
  int ret = buildEscapedStr(&info, str);
  if (ret < 0) return ret;
  if (length != nullptr) *length = info.length + 1;
  return 0;
}

// Unlike EscapeJsonString, which returns an error for null, this requires a non-null str. For a/b
// it returns 5, terminator included.
unsigned JsonDocBuilder::EscapeJsonStringBufSize(const char* str) {
  int ret = str != nullptr ? 0 : -1;
  DOC_ASSERT(ret == 0);
  BufInfo info{nullptr, 0, 0};
  buildEscapedStr(&info, str);
  return info.length + 1;
}

}  // namespace tej::qz
