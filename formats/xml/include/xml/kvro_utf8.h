// Character utilities of the XML engine: the byte class table the tokenizer consults,
// UTF-8 encoding and decoding, XML character and name checks, number parsing for
// character references, the byte-order-mark test and a bounded string copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml/kvro_result.h"

// Byte classes of kVroUTF8Table.
enum kVroByteClass : uint8_t {
  kVroClassDisallowed = 0,
  kVroClassLt = 2,
  kVroClassAmp = 3,
  kVroClassRsqb = 4,
  kVroClassLead2 = 5,
  kVroClassLead3 = 6,
  kVroClassLead4 = 7,
  kVroClassTrail = 8,
  kVroClassGt = 11,
  kVroClassQuot = 12,
  kVroClassApos = 13,
  kVroClassEquals = 14,
  kVroClassQuest = 15,
  kVroClassExcl = 16,
  kVroClassSol = 17,
  kVroClassSemi = 18,
  kVroClassNum = 19,
  kVroClassLsqb = 20,
  kVroClassSpace = 21,
  kVroClassUnderscore = 22,
  kVroClassColon = 23,
  kVroClassDigit = 25,
  kVroClassMinus = 27,
  kVroClassOther = 28,
  kVroClassPercnt = 30,
  kVroClassLpar = 31,
  kVroClassRpar = 32,
  kVroClassAst = 33,
  kVroClassPlus = 34,
  kVroClassComma = 35,
  kVroClassVerbar = 36,
  kVroClassLetter = 37,
  kVroClassPeriod = 38,
  kVroClassLead5 = 39,
  kVroClassLead6 = 40,
};

extern const uint8_t kVroUTF8Table[256];

inline bool kVroIsSpace(uint8_t byte) { return kVroUTF8Table[byte] == kVroClassSpace; }

class kVroUTF8Utils {
 public:
  static const uint32_t mask[6];      // largest value for 1 to 6 bytes
  static const uint8_t mask_top[6];   // lead-byte marks for 1 to 6 bytes
  static constexpr uint8_t mask_6bit = 0x3F;
  static constexpr uint8_t mask_8bit = 0x80;
  // The largest code point a character reference may name (the top of the XML range).
  static constexpr uint32_t kMaxCodePoint = 0x10FFFF;

  static bool IsValidUnicodeXMLCharacter(int64_t codePoint);
  static bool IsValidXMLName(const uint8_t* bytes, size_t length);
  // Writes the UTF-8 form (1 to 6 bytes, no NUL); 0 for a null buffer.
  static int32_t UnicodeToUTF8Char(uint8_t* buffer, uint32_t codePoint);
  // A code point XML allows becomes its UTF-8 text with a NUL (the buffer holds at
  // least 5 bytes); any other gives kBadCharacter, an empty text and length 0.
  static kVResult ResolveCharRef(int64_t codePoint, uint8_t* buffer, int32_t* length);
  // Digits to a value; a value beyond kMaxCodePoint stops with kBadCharacter, so the
  // number cannot wrap around into an allowed character.
  static kVResult GetDecimalInteger(uint32_t* value, const uint8_t* digits, size_t length);
  static kVResult GetHexInteger(uint32_t* value, const uint8_t* digits, size_t length);
  static kVResult UTF8ToUnicode(const uint8_t* bytes, int32_t width, uint32_t* value);
};

namespace tej::kVro {
namespace util {
bool isUTF8Bom(const uint8_t* bytes);
}  // namespace util
namespace PF {
inline constexpr uint32_t kUntilNul = 0xFFFFFFFEu;
int32_t strncpy_s(char* destination, uint32_t size, const char* source, uint32_t count);
}  // namespace PF
}  // namespace tej::kVro
