// Strings where bytes that end a plain run sit at every offset of the eight-byte words the
// parser and the writer scan: the writer's text matches a byte-at-a-time escaper, and the
// parser reads that text back to the same bytes.
#include <cstdio>
#include <random>
#include <string>

#include "json_fixture.h"

using namespace tej::Json;
using jsontest::JsonTest;
using jsontest::lib;
using jsontest::toStd;

namespace {

std::string escapeByByte(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace

TEST_F(JsonTest, WordScansFindEveryRunEnd) {
  // Plain bytes next to the ones a word scan must stop at, and bytes whose borrows could
  // mislead it (0x00, 0x01, 0x1F, 0x20, 0x21, 0x7E, 0x80, 0xFF).
  const unsigned char alphabet[] = {'a', 'a', 'a', 'a', '"',  '\\', '/',  0x00, 0x01, 0x1F,
                                    0x20, 0x21, 0x7E, 0x7F, 0x80, 0xFF, 0x0A, '0',  'z'};
  std::mt19937 rng(4242);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    size_t len = rng() % 40;
    for (size_t k = 0; k < len; ++k) s.push_back(static_cast<char>(alphabet[rng() % sizeof alphabet]));
    std::string expected = escapeByByte(s);
    Value v(lib(s));
    ASSERT_EQ(write(v), expected);
    Value back;
    ASSERT_EQ(parse(back, expected), 0) << expected;
    ASSERT_EQ(toStd(back.getString()), s) << expected;
    // As a member name too.
    std::string object = "{" + expected + ":1}";
    ASSERT_EQ(roundTrip(object), object);
  }
}
