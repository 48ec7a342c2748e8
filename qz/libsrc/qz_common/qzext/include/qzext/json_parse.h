// The JSON event parser: a state machine that takes JSON text in pieces of any size,
// keeps its state in a caller-owned context and reports what a filter table lists as
// events (object and array start and end, member names, scalar values). It builds no
// tree and allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qzext/qz_errors.h"

extern "C" {

enum {
  JSON_DEF_KIND_END = 0,
  JSON_DEF_KIND_MEMBER = 1,
  JSON_DEF_KIND_ELEMENT = 2,
};

// One filter entry; a level's entries end at the first whose kind is neither 1 nor 2.
struct JsonDefElm {
  int32_t kind;      // 1 object member (or the root), 2 array element, 0 end
  const char* name;  // member name; null: the root, or (second entry pair) any name
  int32_t child;     // 1: descend into the container; else report it and step over it
};

struct JsonDef {
  const JsonDefElm* const* levels;  // entry list per nesting level
  uint32_t levelCount;
};

enum {
  JSON_VALUE_NULL = 0,
  JSON_VALUE_TRUE = 1,
  JSON_VALUE_FALSE = 2,
  JSON_VALUE_NUMBER = 3,
  JSON_VALUE_STRING = 4,
};

inline constexpr unsigned JSON_VALUE_TEXT_SIZE = 1536;
inline constexpr unsigned JSON_NAME_SIZE = 128;
inline constexpr unsigned JSON_MAX_DEPTH = 16;

struct JsonValueElm {
  int32_t type;
  char text[JSON_VALUE_TEXT_SIZE];  // number as written (<= 1535) or decoded string (<= 1534)
};

enum {
  JSON_EVENT_START_OBJECT = 1,
  JSON_EVENT_END_OBJECT = 2,
  JSON_EVENT_START_ARRAY = 3,
  JSON_EVENT_END_ARRAY = 4,
  JSON_EVENT_NAME = 5,
  JSON_EVENT_VALUE = 6,
};

struct JsonParseInfo;
typedef int (*JsonParseCallback)(JsonParseInfo* info, int event, unsigned depth, unsigned index, const char* name,
                                 const JsonValueElm* value, int arrayIndex, void* user);

struct JsonParseInfo {
  const JsonDef* def;
  char name[JSON_NAME_SIZE];
  JsonValueElm value;
  uint32_t depth;
  int32_t index[JSON_MAX_DEPTH + 1];
  int32_t kind[JSON_MAX_DEPTH + 1];
  int32_t state;
  uint32_t length;
  int32_t match;
  int32_t child;
  int32_t first;
  uint32_t skipBase;
  uint8_t pending[12];
  int32_t pendingLength;
  int32_t neededLength;
  JsonParseCallback callback;
  void* user;
  // Machine state beyond the fields above: which entry pair started the context, whether
  // a stepped-over container reported its start, and the string being stepped over.
  int32_t anyName;
  int32_t skipReported;
  int32_t skipString;  // 0 outside, 1 inside a string, 2 after its backslash
};

int32_t tejQzJsonParseInit(JsonParseInfo* info, const JsonDef* def, JsonParseCallback callback, void* user);
int32_t tejQzJsonParse2Init(JsonParseInfo* info, const JsonDef* def, JsonParseCallback callback, void* user);
// Feeds length bytes; 0, the first negative callback result, 0x80550603 (nesting above
// 16) or 0x80550606 (a name or collected value longer than its buffer).
int32_t tejQzJsonParse(JsonParseInfo* info, const char* text, int length);
int32_t tejQzJsonParse2(JsonParseInfo* info, const char* text, int length);

// One character of JSON string content: 0 with its output and source lengths,
// 0x80550602 when src ends before it does (sourceLength then tells how many bytes it
// needs) or out is too small, 0x80550601 for missing arguments.
int32_t tejQzUtilJsonGetOneChar(char* out, size_t outSize, const char* src, size_t srcLength, size_t* outLength,
                                size_t* sourceLength);
// Decodes a run of string content (escapes included); out null only measures.
int32_t tejQzUtilJsonUnescape(char* out, size_t outSize, const char* src, int srcLength, size_t* neededSize);
int32_t hexToDigit(const char* p, uint16_t* out);
int32_t utf32ToUtf8(uint32_t codePoint, char* out);

}  // extern "C"
