// Result-code tables. Each library writes its codes once, as one X-macro list per error
// header:
//
//   #define TEJ_NET_RESULTS(X) <backslash>
//     X(TEJ_NET_ERROR_NOENT, 0x80410102, NOENT) /* nothing found */ <backslash>
//     ...
//   TEJ_NET_RESULTS(OXA_RESULT_CONSTANT)
//
// A row names the constant, its value (hexadecimal, without suffix) and the short name
// the tools print beside the number ("0x80410102 (NOENT)"). A library that hands up a
// code of a library below it with the same meaning gives that library's constant as the
// value, so the number has one owner. The same list gives the library's name lookup:
//
//   constexpr host::results::Row kRows[] = {TEJ_NET_RESULTS(OXA_RESULT_ROW)};
//   const char* net(int32_t code) { return host::results::find(kRows, code); }
//
// The numbers are written nowhere else: code outside the error headers uses the names.
#pragma once

#include <cstddef>
#include <cstdint>

// A row as a constant of the enclosing namespace.
#define OXA_RESULT_CONSTANT(constant, value, name) \
  inline constexpr int32_t constant = static_cast<int32_t>(static_cast<uint32_t>(value));
// A row as an entry of a name table.
#define OXA_RESULT_ROW(constant, value, name) {static_cast<int32_t>(static_cast<uint32_t>(value)), #name},

namespace host::results {

struct Row {
  int32_t code;
  const char* name;
};

// The name the tools print for code: its row's name; where rows of one table give the
// code different names (a value with two meanings in one library), those names joined by
// "_OR_" in the table's order ("INFLATE_OR_WRONG_STATE"), leaving out rows that give the
// number no meaning (a range's "..._BASE", a "RESERVED..." number) where another row gives
// it one; nullptr when no row has it. The
// tables are a few hundred rows at most and are read by tools and failure paths only.
const char* nameIn(const Row* rows, size_t count, int32_t code);
template <size_t N>
const char* find(const Row (&rows)[N], int32_t code) {
  return nameIn(rows, N, code);
}

// True when no two rows give one code different names: a library whose list names each
// value once says so at compile time.
constexpr bool sameName(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}
template <size_t N>
constexpr bool oneNamePerCode(const Row (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = i + 1; j < N; ++j) {
      if (rows[i].code == rows[j].code && !sameName(rows[i].name, rows[j].name)) return false;
    }
  }
  return true;
}

}  // namespace host::results
