// Reals read exactly as strtod reads them: plain decimal texts with many digits, values
// that lie on or next to the midpoint between two doubles, exponents at the edges of the
// short path, and texts printed from random doubles, over the memory form and over a
// byte-at-a-time provider.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "json_fixture.h"

using namespace tej::Json;
using jsontest::JsonTest;

namespace {

struct TextCursor {
  const std::string* text;
  size_t pos;
};

int provideText(int& ch, void* user) {
  auto* c = static_cast<TextCursor*>(user);
  if (c->pos < c->text->size()) ch = static_cast<unsigned char>((*c->text)[c->pos]);
  ++c->pos;
  return 0;
}

// Parses `text` from memory, or through a provider that hands it over byte by byte.
int parseText(Value& v, const std::string& text, bool viaMemory) {
  if (viaMemory) return Parser::parse(v, text.data(), static_cast<uint32_t>(text.size()));
  TextCursor cursor{&text, 0};
  return Parser::parse(v, &provideText, &cursor);
}

// Parses `text` both ways and checks that each gives a real with strtod's exact bits.
void expectStrtodReal(const std::string& text) {
  double expected = std::strtod(text.c_str(), nullptr);
  for (bool viaMemory : {true, false}) {
    Value v;
    ASSERT_EQ(parseText(v, text, viaMemory), 0) << text;
    ASSERT_EQ(v.getType(), kValueTypeReal) << text;
    double got = v.getReal();
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof(double)), 0)
        << text << (viaMemory ? " (memory)" : " (provider)") << ": " << got << " vs " << expected;
  }
}

}  // namespace

TEST_F(JsonTest, RealsOnAndNearMidpoints) {
  const char* texts[] = {
      "0.0", "-0.0", "0.1", "0.3", "-2.5", "3.0e0", "1e27", "1e28", "1e-27", "1e-28", "1E+22", "1e-0",
      "43.420273000000009", "-65.613616999999977",
      // 2^53 + 1 and 2^53 + 3: exact midpoints, rounded to the even neighbour.
      "9007199254740993.0", "9007199254740995.0", "9007199254740993e0", "-9007199254740993.0",
      // Next to those midpoints.
      "9007199254740993.1", "9007199254740992.9",
      // 2^60 + 128: a 19-digit midpoint; and one decimal digit beyond it.
      "1152921504606847104.0", "1152921504606847104.1", "115292150460684710.4e1",
      // Largest 64-bit significands.
      "18446744073709551615.0", "18446744073709551615e-5", "18446744073709551616.0", "9999999999999999999.5",
      // More digits than the short path takes, and exponents outside it.
      "1.00000000000000011102230246251565404236316680908203125", "0.1000000000000000055511151231257827",
      "123456789012345678901234567890.5", "2.2250738585072014e-308", "4.9e-324", "1.7976931348623157e308",
      "8.988465674311579e307", "1e-400", "-1e400", "5e-30", "5e29",
      // Exponent texts with signs and leading zeros.
      "12.5e+003", "12.5e-003", "7e0000000000000000000001", "7e-0000000000000000000001",
  };
  for (const char* t : texts) expectStrtodReal(t);
}

TEST_F(JsonTest, GeneratedDecimalRealsMatchStrtod) {
  std::mt19937_64 rng(20240607);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    if (rng() % 2 == 0) s += '-';
    int digits = 1 + static_cast<int>(rng() % 21);
    int point = static_cast<int>(rng() % digits);  // digits before the point
    std::string d;
    for (int k = 0; k < digits; ++k) d += static_cast<char>('0' + rng() % 10);
    if (d[0] == '0' && point > 0) d[0] = '1';
    s += point == 0 ? "0" : d.substr(0, point);
    if (point < digits || rng() % 3 == 0) s += "." + (point < digits ? d.substr(point) : std::string("0"));
    if (rng() % 2 == 0) {
      s += (rng() % 2 == 0) ? 'e' : 'E';
      int sign = static_cast<int>(rng() % 3);
      if (sign == 1) s += '+';
      if (sign == 2) s += '-';
      s += std::to_string(rng() % 36);
    }
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    expectStrtodReal(s);
    if (HasFailure()) return;
  }
}

TEST_F(JsonTest, PrintedDoublesReadBackExactly) {
  std::mt19937_64 rng(77);
  char buf[64];
  for (int i = 0; i < 20000; ++i) {
    double x;
    if (i % 2 == 0) {
      // Magnitudes where the short path applies.
      x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 100);
    } else {
      uint64_t bits = rng();
      std::memcpy(&x, &bits, sizeof x);
      if (!std::isfinite(x)) continue;
    }
    std::snprintf(buf, sizeof buf, "%.*e", 14 + static_cast<int>(rng() % 5), x);
    expectStrtodReal(buf);
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 20), std::fmod(x, 1e12));
    expectStrtodReal(std::strchr(buf, '.') != nullptr ? std::string(buf) : std::string(buf) + ".0");
    if (HasFailure()) return;
  }
}

// Integer texts of every length up to past 64 bits: the exact value of their type while
// the magnitude fits (an unsigned, or a signed below 2^63 with a minus), else the real.
TEST_F(JsonTest, GeneratedIntegersKeepTheirExactValue) {
  std::mt19937_64 rng(4242);
  for (int i = 0; i < 20000; ++i) {
    bool negative = rng() % 2 == 0;
    int digits = 1 + static_cast<int>(rng() % 22);
    std::string d;
    for (int k = 0; k < digits; ++k) d += static_cast<char>('0' + rng() % 10);
    // Magnitudes next to 2^64 and 2^63 as well.
    if (i % 7 == 0) d = (i % 2 == 0 ? "1844674407370955161" : "922337203685477580") + std::to_string(rng() % 10);
    const std::string text = (negative ? "-" : "") + d;
    errno = 0;
    unsigned long long magnitude = std::strtoull(d.c_str(), nullptr, 10);
    bool fits = errno == 0 && !(negative && magnitude >= (1ull << 63));
    for (bool viaMemory : {true, false}) {
      Value v;
      ASSERT_EQ(parseText(v, text, viaMemory), 0) << text;
      if (!fits) {
        ASSERT_EQ(v.getType(), kValueTypeReal) << text;
        EXPECT_EQ(v.getReal(), std::strtod(text.c_str(), nullptr)) << text;
      } else if (negative) {
        ASSERT_EQ(v.getType(), kValueTypeInteger) << text;
        EXPECT_EQ(v.getInteger(), -static_cast<long long>(magnitude)) << text;
      } else {
        ASSERT_EQ(v.getType(), kValueTypeUInteger) << text;
        EXPECT_EQ(v.getUInteger(), magnitude) << text;
      }
    }
    if (HasFailure()) return;
  }
}
