// Number texts and string escaping shared by the writer and the short text form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tej::Json::detail {

// Longest text any formatter below writes.
inline constexpr size_t kNumberTextMax = 40;

// "%lld" and "%llu" texts; return the end of the text written at `out`.
char* formatInteger(long long v, char* out);
char* formatUInteger(unsigned long long v, char* out);

// Shortest text that reads back as the same double ("0.1", "3", "1e-07", "1e+22");
// infinities and NaN as "inf", "-inf", "nan", "-nan".
char* formatReal(double v, char* out);

// The writer's form of a real: as formatReal, but always readable as a real again ("3"
// becomes "3.0", "-0" becomes "-0.0"). Infinities are written as 1e999 and -1e999, which
// read back as the same infinities; NaN, which no JSON text can express, as null.
char* formatRealJson(double v, char* out);

constexpr unsigned char escapeOf(unsigned c) {
  switch (c) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    default: return (c < 0x20 || c == 0x7F) ? 'u' : 0;
  }
}

// Per byte: 0 when a string byte is written as it is, else the letter of its short escape
// ('b', 't', 'n', 'f', 'r', '"', '/', '\\') or 'u' for the \u00XX form.
struct EscapeTable {
  unsigned char v[256];
  constexpr EscapeTable() : v() {
    for (unsigned c = 0; c < 256; ++c) v[c] = escapeOf(c);
  }
};
inline constexpr EscapeTable kEscape;

}  // namespace tej::Json::detail
