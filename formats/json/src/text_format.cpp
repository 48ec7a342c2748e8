// Number texts and the escape table.
#include "text_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tej::Json::detail {

char* formatInteger(long long v, char* out) { return std::to_chars(out, out + kNumberTextMax, v).ptr; }

char* formatUInteger(unsigned long long v, char* out) { return std::to_chars(out, out + kNumberTextMax, v).ptr; }

namespace {

char* copyText(const char* text, char* out) {
  size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

}  // namespace

char* formatReal(double v, char* out) {
  if (std::isnan(v)) return copyText(std::signbit(v) ? "-nan" : "nan", out);
  if (std::isinf(v)) return copyText(v < 0 ? "-inf" : "inf", out);
  // The shortest of the fixed and the exponent form that reads back exactly.
  return std::to_chars(out, out + kNumberTextMax, v).ptr;
}

char* formatRealJson(double v, char* out) {
  if (std::isnan(v)) return copyText("null", out);
  if (std::isinf(v)) return copyText(v < 0 ? "-1e999" : "1e999", out);
  char* end = std::to_chars(out, out + kNumberTextMax, v).ptr;
  // Digits alone would read back as an integer.
  for (const char* p = out; p < end; ++p) {
    if (*p == '.' || *p == 'e') return end;
  }
  end[0] = '.';
  end[1] = '0';
  return end + 2;
}

}  // namespace tej::Json::detail
