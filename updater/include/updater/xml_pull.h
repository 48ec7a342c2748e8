// Small incremental XML reader for documents whose shape is known in advance, plus the
// character and entity conversions it uses.
//
// The caller describes the expected elements level by level, then feeds the document in
// chunks of any size. Described elements and their attributes are reported through a
// callback; everything else is skipped. Memory is fixed: one context, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/result.h"

// Element kinds of a document definition.
inline constexpr int32_t kTejQzXmlKindElement = 0;  // no text wanted
inline constexpr int32_t kTejQzXmlKindText = 1;     // text content collected

// Events passed to the callback.
inline constexpr int32_t kTejQzXmlEventStart = 1;      // described element starts (text1 = name)
inline constexpr int32_t kTejQzXmlEventEnd = 2;        // kind-0 element ends
inline constexpr int32_t kTejQzXmlEventTextEnd = 3;    // kind-1 element ends (text1 = text2 = text)
inline constexpr int32_t kTejQzXmlEventAttribute = 4;  // attribute of the element being opened

inline constexpr uint32_t kTejQzXmlMaxLevels = 6;
inline constexpr size_t kTejQzXmlBufferSize = 256;  // names, values and texts keep 255 bytes

// One element of a level; each level's array ends with an entry whose name is "".
struct TejQzXmlElement {
  const char* name;
  int32_t kind;
};

struct TejQzXmlDefinition {
  const TejQzXmlElement* const* levels;  // one array per nesting level, root first
  uint32_t levelCount;                   // at most kTejQzXmlMaxLevels
};

struct TejQzXmlParseContext;

// Returns 0 to go on; a negative result stops the parse and is returned by tejQzXmlParse.
using TejQzXmlCallback = int32_t (*)(TejQzXmlParseContext* ctx, int32_t event, uint32_t level, uint32_t index,
                                     const char* text1, const char* text2, void* user);

struct TejQzXmlParseContext {
  const TejQzXmlDefinition* definition;
  char name[kTejQzXmlBufferSize];   // current element or attribute name
  char value[kTejQzXmlBufferSize];  // current attribute value or element text
  uint8_t partial[6];               // start of a character or entity cut by a chunk end
  uint32_t partialLength;
  uint32_t depth;                   // described elements now open
  uint32_t index[kTejQzXmlMaxLevels];
  int32_t state;
  uint32_t valueFlags;
  uint32_t nameLength;
  uint32_t valueLength;
  uint32_t selfClosing;
  uint8_t previousByte;             // the byte read before the current one inside a tag
  int32_t stopResult;               // a callback's negative result once the parse stopped
  TejQzXmlCallback callback;
  void* user;
};

int32_t tejQzXmlParseInit(TejQzXmlParseContext* ctx, const TejQzXmlDefinition* definition,
                          TejQzXmlCallback callback, void* user);
// Consumes one chunk; returns 0 or the first negative callback result.
int32_t tejQzXmlParse(TejQzXmlParseContext* ctx, const char* data, int64_t length);

// Decodes the first character or predefined entity of the input. With tej::Updater::result::kXmlIncomplete
// the consumed count reports how many input bytes the character needs.
int32_t tejQzUtilXmlGetOneChar(char* out, size_t outSize, const char* in, size_t inLength, size_t* outLength,
                               size_t* consumed);
// For both: out may be null to measure; outLength counts the terminating NUL.
int32_t tejQzUtilXmlEscape(char* out, size_t outSize, const char* in, size_t inLength, size_t* outLength);
int32_t tejQzUtilXmlUnescape(char* out, size_t outSize, const char* in, size_t inLength, size_t* outLength);
