// Hexadecimal digits, for every parser of the system that reads them.
#pragma once

namespace host {

// The value of one hexadecimal digit (0-9, a-f, A-F): 0 to 15, or -1 for any other
// character. Takes a char, an unsigned byte or an int character alike.
constexpr int hexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace host
