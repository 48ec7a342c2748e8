// Character utilities of the engine.
#include <gtest/gtest.h>

#include <string>

#include "xml/kvro_utf8.h"

namespace {

std::string resolved(int64_t cp, kVResult* r) {
  uint8_t buf[8];
  // Starts at -1 so that a call which leaves the length unset is noticed: size_t(-1) is no
  // possible string length. ResolveCharRef therefore has to store 0 on failure too, as the rows
  // with an empty text require.
  int32_t n = -1;
  *r = kVroUTF8Utils::ResolveCharRef(cp, buf, &n);
  return std::string(reinterpret_cast<char*>(buf), size_t(n));
}

// The rows sit on the edges of the allowed range: 0x10FFFF is the last code point and 0x110000 is
// refused, as are a surrogate, 0xFFFE and 0. The parameter is signed, so a negative number must be
// refused as well instead of turning into a large one.
TEST(Utf8, ResolveCharRef) {
  struct Row {
    int64_t cp;
    kVResult result;
    std::string text;
  } rows[] = {
      {0x41, 0, "A"},
      {0xE9, 0, "\xC3\xA9"},
      {0x10000, 0, "\xF0\x90\x80\x80"},
      {0x10FFFF, 0, "\xF4\x8F\xBF\xBF"},
      {0x9, 0, "\t"},
      {0xFFFE, kvro_code::kBadCharacter, ""},
      {0xD800, kvro_code::kBadCharacter, ""},
      {0x110000, kvro_code::kBadCharacter, ""},
      {0, kvro_code::kBadCharacter, ""},
      {-5, kvro_code::kBadCharacter, ""},
  };
  for (const Row& row : rows) {
    kVResult r;
    EXPECT_EQ(resolved(row.cp, &r), row.text) << row.cp;
    EXPECT_EQ(r, row.result) << row.cp;
  }
}

TEST(Utf8, UnicodeToUtf8UsesTheLongForms) {
  uint8_t buf[8];
  // Unlike ResolveCharRef, this conversion does not check whether XML allows the character.
  // 0x7FFFFFFF has 31 bits and takes six bytes, and 0x200000 is the first value that no longer
  // fits the 21 bits of a four-byte form.
  EXPECT_EQ(kVroUTF8Utils::UnicodeToUTF8Char(buf, 0x7FFFFFFF), 6);
  EXPECT_EQ(buf[0], 0xFD);
  EXPECT_EQ(kVroUTF8Utils::UnicodeToUTF8Char(buf, 0x200000), 5);
  EXPECT_EQ(kVroUTF8Utils::UnicodeToUTF8Char(nullptr, 0x41), 0);
  uint32_t v = 0;
  // buf still holds the five bytes written for 0x200000, since the call with a null buffer wrote
  // nothing, so this is a round trip.
  EXPECT_EQ(kVroUTF8Utils::UTF8ToUnicode(buf, 5, &v), 0);
  EXPECT_EQ(v, 0x200000u);
  EXPECT_EQ(kVroUTF8Utils::UTF8ToUnicode(reinterpret_cast<const uint8_t*>("\xC3\xA9"), 2, &v), 0);
  EXPECT_EQ(v, 0xE9u);
  // An impossible width is refused and the output is set to 0, not left at the earlier 0xE9.
  EXPECT_EQ(kVroUTF8Utils::UTF8ToUnicode(buf, 7, &v), kvro_code::kBadUtf8Width);
  EXPECT_EQ(v, 0u);
}

// Two rows guard against 32-bit wrap-around: hex 100000041 would wrap to 0x41 and decimal
// 4294967361, which is 2^32 + 65, to 65. Leading zeros do not count towards a limit, so thirteen
// digits can still mean 65.
TEST(Utf8, Numbers) {
  struct Row {
    bool hex;
    const char* digits;
    kVResult result;
    uint32_t value;
  } rows[] = {
      {true, "1F", 0, 31},
      {true, "1f", 0, 31},
      {true, "1G", kvro_code::kBadHex, 0},
      {true, "", kvro_code::kUnexpectedEnd, 0},
      {true, "110000", kvro_code::kBadCharacter, 0},
      {true, "100000041", kvro_code::kBadCharacter, 0},
      {false, "65", 0, 65},
      {false, "", kvro_code::kUnexpectedEnd, 0},
      {false, "6a", kvro_code::kBadDecimal, 0},
      {false, "4294967361", kvro_code::kBadCharacter, 0},
      {false, "0000000000065", 0, 65},
  };
  for (const Row& row : rows) {
    uint32_t v = 0;
    const auto* d = reinterpret_cast<const uint8_t*>(row.digits);
    kVResult r = row.hex ? kVroUTF8Utils::GetHexInteger(&v, d, strlen(row.digits))
                         : kVroUTF8Utils::GetDecimalInteger(&v, d, strlen(row.digits));
    EXPECT_EQ(r, row.result) << row.digits;
    // The value is compared on success only, so the 0 in the failing rows is a filler and promises
    // nothing.
    if (r == 0) {
      EXPECT_EQ(v, row.value) << row.digits;
    }
  }
}

TEST(Utf8, Characters) {
  EXPECT_TRUE(kVroUTF8Utils::IsValidUnicodeXMLCharacter(0x20));
  EXPECT_FALSE(kVroUTF8Utils::IsValidUnicodeXMLCharacter(0x1F));
  EXPECT_FALSE(kVroUTF8Utils::IsValidUnicodeXMLCharacter(0xFFFF));
  EXPECT_TRUE(kVroUTF8Utils::IsValidUnicodeXMLCharacter(0xE000));
}

TEST(Utf8, Names) {
  struct Row {
    const char* name;
    bool valid;
  } rows[] = {{"_a.-1", true}, {"\xC3\xA9", true}, {"a:b", true}, {"1a", false}, {"-a", false},
              {".a", false},   {"", false},        {"a b", false}, {"\xC3", false}, {"\xC3\x41", false}};
  // The last two rows of the table hold a lead byte with nothing after it and one followed by a
  // byte that cannot continue it. Both make the name invalid, so the check decodes characters and
  // does not merely look at single bytes.
  for (const Row& row : rows) {
    EXPECT_EQ(kVroUTF8Utils::IsValidXMLName(reinterpret_cast<const uint8_t*>(row.name), strlen(row.name)), row.valid)
        << row.name;
  }
}

TEST(Utf8, ClassTable) {
  struct Row {
    uint8_t byte, cls;
  } rows[] = {{0x00, 0},  {0x0B, 0},  {'<', 2},   {'&', 3},   {']', 4},   {0xC0, 5},  {0xE5, 6},
              {0xF7, 7},  {0x80, 8},  {'>', 11},  {'"', 12},  {'\'', 13}, {'=', 14},  {'?', 15},
              {'!', 16},  {'/', 17},  {';', 18},  {'#', 19},  {'[', 20},  {'\t', 21}, {'\r', 21},
              {' ', 21},  {'_', 22},  {':', 23},  {'7', 25},  {'-', 27},  {'$', 28},  {'@', 28},
              {0x7F, 28}, {'%', 30},  {'(', 31},  {')', 32},  {'*', 33},  {'+', 34},  {',', 35},
              {'|', 36},  {'q', 37},  {'Q', 37},  {'.', 38},  {0xF8, 39}, {0xFF, 40}};
  // The cast makes a failure print the byte as a number; a uint8_t would be streamed as a
  // character.
  for (const Row& row : rows) EXPECT_EQ(kVroUTF8Table[row.byte], row.cls) << int(row.byte);
}

TEST(Utf8, BomAndStrncpy) {
  EXPECT_TRUE(tej::kVro::util::isUTF8Bom(reinterpret_cast<const uint8_t*>("\xEF\xBB\xBFx")));
  EXPECT_FALSE(tej::kVro::util::isUTF8Bom(reinterpret_cast<const uint8_t*>("\xEF\xBB\xBE")));
  EXPECT_FALSE(tej::kVro::util::isUTF8Bom(nullptr));
  char dst[4];
  // Four bytes hold three characters and the terminator, so "abcdef" is cut to "abc" and the call
  // still returns 0. Truncation is thus not reported; only a null or zero-sized destination gives
  // -1.
  EXPECT_EQ(tej::kVro::PF::strncpy_s(dst, 4, "abcdef", tej::kVro::PF::kUntilNul), 0);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(tej::kVro::PF::strncpy_s(dst, 4, "abcdef", 2), 0);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(tej::kVro::PF::strncpy_s(nullptr, 4, "a", 1), -1);
  EXPECT_EQ(tej::kVro::PF::strncpy_s(dst, 0, "a", 1), -1);
}

}  // namespace
