// Byte classes, UTF-8 and character-reference helpers of the XML engine.
#include "xml/kvro_utf8.h"

#include <cstring>

#include "host/hex.h"

namespace {

// Sorts the 256 byte values into lexical classes and converts between UTF-8, code points and the
// digits of character references. The table is filled at compile time from general to particular:
// all bytes start as disallowed, printable ASCII becomes other, and later lines overwrite letters,
// digits, marks and the UTF-8 ranges, so their order matters. Name checks read these classes
// through kVroUTF8Table. The two digit readers yield a number within the code point limit, and
// ResolveCharRef tests whether XML allows a code point before encoding it with UnicodeToUTF8Char.
constexpr auto buildTable() {
  struct Table {
    uint8_t v[256];
  } t{};
  for (int i = 0; i < 256; ++i) t.v[i] = kVroClassDisallowed;
  for (int i = 0x20; i < 0x7F; ++i) t.v[i] = kVroClassOther;
  for (int c = 'A'; c <= 'Z'; ++c) t.v[c] = kVroClassLetter;
  for (int c = 'a'; c <= 'z'; ++c) t.v[c] = kVroClassLetter;
  for (int c = '0'; c <= '9'; ++c) t.v[c] = kVroClassDigit;
  t.v[int('\t')] = t.v[int('\n')] = t.v[int('\r')] = t.v[int(' ')] = kVroClassSpace;
  t.v[int('<')] = kVroClassLt;
  t.v[int('&')] = kVroClassAmp;
  t.v[int(']')] = kVroClassRsqb;
  t.v[int('>')] = kVroClassGt;
  t.v[int('"')] = kVroClassQuot;
  t.v[int('\'')] = kVroClassApos;
  t.v[int('=')] = kVroClassEquals;
  t.v[int('?')] = kVroClassQuest;
  t.v[int('!')] = kVroClassExcl;
  t.v[int('/')] = kVroClassSol;
  t.v[int(';')] = kVroClassSemi;
  t.v[int('#')] = kVroClassNum;
  t.v[int('[')] = kVroClassLsqb;
  t.v[int('_')] = kVroClassUnderscore;
  t.v[int(':')] = kVroClassColon;
  t.v[int('-')] = kVroClassMinus;
  t.v[int('%')] = kVroClassPercnt;
  t.v[int('(')] = kVroClassLpar;
  t.v[int(')')] = kVroClassRpar;
  t.v[int('*')] = kVroClassAst;
  t.v[int('+')] = kVroClassPlus;
  t.v[int(',')] = kVroClassComma;
  t.v[int('|')] = kVroClassVerbar;
  t.v[int('.')] = kVroClassPeriod;
  t.v[0x7F] = kVroClassOther;
  for (int i = 0x80; i <= 0xBF; ++i) t.v[i] = kVroClassTrail;
  for (int i = 0xC0; i <= 0xDF; ++i) t.v[i] = kVroClassLead2;
  for (int i = 0xE0; i <= 0xEF; ++i) t.v[i] = kVroClassLead3;
  for (int i = 0xF0; i <= 0xF7; ++i) t.v[i] = kVroClassLead4;
  for (int i = 0xF8; i <= 0xFB; ++i) t.v[i] = kVroClassLead5;
  for (int i = 0xFC; i <= 0xFF; ++i) t.v[i] = kVroClassLead6;
  return t;
}

constexpr auto kTable = buildTable();

// Width of the UTF-8 sequence that starts with a name character, 0 when it is none.
size_t nameCharWidth(const uint8_t* p, size_t left, bool first) {
  uint8_t cls = kVroUTF8Table[p[0]];
  if (cls == kVroClassLetter || cls == kVroClassUnderscore || cls == kVroClassColon) return 1;
  // Digits, minus and period may continue a name but not start it, so a-1 passes and 1-a fails.
  if (!first && (cls == kVroClassDigit || cls == kVroClassMinus || cls == kVroClassPeriod)) return 1;
  // Lead bytes of five- and six-byte sequences get width 0 and end the name, as do the remaining
  // ASCII marks.
  size_t width = cls == kVroClassLead2 ? 2 : cls == kVroClassLead3 ? 3 : cls == kVroClassLead4 ? 4 : 0;
  // A sequence that the end of the name cuts off is refused before its missing bytes would be
  // read.
  if (width == 0 || width > left) return 0;
  for (size_t i = 1; i < width; ++i) {
    // Trail bytes are tested by class alone; the character is not decoded, so any well-shaped
    // sequence of two to four bytes counts as a name character.
    if (kVroUTF8Table[p[i]] != kVroClassTrail) return 0;
  }
  return width;
}

}  // namespace

// Spelled out from constant values, so the table is ready before any start-up code runs.
const uint8_t kVroUTF8Table[256] = {
#define KVRO_ROW(i) kTable.v[i], kTable.v[i + 1], kTable.v[i + 2], kTable.v[i + 3], kTable.v[i + 4], \
    kTable.v[i + 5], kTable.v[i + 6], kTable.v[i + 7]
    KVRO_ROW(0),   KVRO_ROW(8),   KVRO_ROW(16),  KVRO_ROW(24),  KVRO_ROW(32),  KVRO_ROW(40),
    KVRO_ROW(48),  KVRO_ROW(56),  KVRO_ROW(64),  KVRO_ROW(72),  KVRO_ROW(80),  KVRO_ROW(88),
    KVRO_ROW(96),  KVRO_ROW(104), KVRO_ROW(112), KVRO_ROW(120), KVRO_ROW(128), KVRO_ROW(136),
    KVRO_ROW(144), KVRO_ROW(152), KVRO_ROW(160), KVRO_ROW(168), KVRO_ROW(176), KVRO_ROW(184),
    KVRO_ROW(192), KVRO_ROW(200), KVRO_ROW(208), KVRO_ROW(216), KVRO_ROW(224), KVRO_ROW(232),
    KVRO_ROW(240), KVRO_ROW(248),
#undef KVRO_ROW
};

// Both arrays are indexed by width minus one: the largest code point that fits the width, and the
// marker bits of its lead byte.
const uint32_t kVroUTF8Utils::mask[6] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
const uint8_t kVroUTF8Utils::mask_top[6] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

bool kVroUTF8Utils::IsValidUnicodeXMLCharacter(int64_t c) {
  // The gaps leave out the surrogates, 0xFFFE, 0xFFFF and the control characters other than tab,
  // line feed and carriage return. Negative values fail every range.
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool kVroUTF8Utils::IsValidXMLName(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return false;
  size_t i = 0;
  while (i < length) {
    size_t w = nameCharWidth(bytes + i, length - i, i == 0);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

// Writes one to six bytes without a final zero, so the buffer needs room for six. 0x20AC is above
// 0x7FF but not above 0xFFFF, so it takes three bytes: E2 82 AC.
int32_t kVroUTF8Utils::UnicodeToUTF8Char(uint8_t* buffer, uint32_t codePoint) {
  if (buffer == nullptr) return 0;
  int32_t n = 1;
  while (n < 6 && codePoint > mask[n - 1]) ++n;
  if (n == 1) {
    buffer[0] = uint8_t(codePoint);
    return 1;
  }
  // Filled from the back, since each step takes the lowest six bits; what remains at the end
  // belongs in the lead byte.
  for (int32_t i = n - 1; i > 0; --i) {
    buffer[i] = uint8_t(mask_8bit | (codePoint & mask_6bit));
    codePoint >>= 6;
  }
  buffer[0] = uint8_t(mask_top[n - 1] | codePoint);
  return n;
}

// Checks and encodes one code point as a string. An allowed one takes at most four bytes, so five
// are enough with the zero. A refused one leaves an empty string and length 0. With a null buffer
// the result is kOk but the length is 0.
kVResult kVroUTF8Utils::ResolveCharRef(int64_t codePoint, uint8_t* buffer, int32_t* length) {
  if (!IsValidUnicodeXMLCharacter(codePoint)) {
    if (buffer != nullptr) buffer[0] = 0;
    if (length != nullptr) *length = 0;
    return kvro_code::kBadCharacter;
  }
  int32_t n = UnicodeToUTF8Char(buffer, uint32_t(codePoint));
  if (buffer != nullptr) buffer[n] = 0;
  if (length != nullptr) *length = n;
  return kvro_code::kOk;
}

// Leaves value untouched on failure. Leading zeros are accepted: 0065 gives 65, while 12a stops at
// the letter with kBadDecimal.
kVResult kVroUTF8Utils::GetDecimalInteger(uint32_t* value, const uint8_t* digits, size_t length) {
  if (length == 0) return kvro_code::kUnexpectedEnd;
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return kvro_code::kBadDecimal;
    v = v * 10 + uint32_t(digits[i] - '0');
    // Tested after each digit, so a long run of digits stops at the limit instead of wrapping
    // round.
    if (v > kMaxCodePoint) return kvro_code::kBadCharacter;
  }
  *value = v;
  return kvro_code::kOk;
}

// Works like the decimal reader with base 16: 20AC runs through 0x2, 0x20 and 0x20A to 0x20AC.
kVResult kVroUTF8Utils::GetHexInteger(uint32_t* value, const uint8_t* digits, size_t length) {
  if (length == 0) return kvro_code::kUnexpectedEnd;
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) {
    int d = host::hexDigit(digits[i]);
    if (d < 0) return kvro_code::kBadHex;
    v = v * 16 + uint32_t(d);
    if (v > kMaxCodePoint) return kvro_code::kBadCharacter;
  }
  *value = v;
  return kvro_code::kOk;
}

// The caller must supply a width that matches the lead byte and that many readable bytes, as trail
// bytes are not checked here.
kVResult kVroUTF8Utils::UTF8ToUnicode(const uint8_t* bytes, int32_t width, uint32_t* value) {
  if (width < 1 || width > 6) {
    if (value != nullptr) *value = 0;
    return kvro_code::kBadUtf8Width;
  }
  // The shift strips the width marker from the lead byte: width 3 gives the mask 0x0F. For E2 82
  // AC the value goes from 0x2 over 0x82 to 0x20AC.
  uint32_t v = width == 1 ? bytes[0] : uint32_t(bytes[0] & (0x7F >> width));
  for (int32_t i = 1; i < width; ++i) v = (v << 6) | (bytes[i] & mask_6bit);
  if (value != nullptr) *value = v;
  return kvro_code::kOk;
}

namespace tej::kVro {

bool util::isUTF8Bom(const uint8_t* bytes) {
  // The comparison stops at the first byte that differs, so later bytes are read only after a
  // match.
  return bytes != nullptr && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
}

int32_t PF::strncpy_s(char* destination, uint32_t size, const char* source, uint32_t count) {
  if (destination == nullptr || source == nullptr || size == 0) return -1;
  if (count == kUntilNul) count = uint32_t(std::strlen(source));
  // Text that does not fit is shortened and still reported as success: with size 4, abcdef becomes
  // abc and a zero. An explicit count is copied without looking for a zero in the source.
  uint32_t n = count < size ? count : size - 1;
  std::memcpy(destination, source, n);
  destination[n] = 0;
  return 0;
}

}  // namespace tej::kVro
