// The JSON parser: reads one JSON value from a memory buffer, a file or a caller's data
// provider into a Value. Lenient by design: text after the value is not read, numbers are
// collected loosely ("007", a lone "-", "1.2.3" read as 7, 0 and 1.2), a repeated member
// name continues the member it names. Nesting deeper than kMaxDepth arrays and objects
// fails, so no input can exhaust the stack.
#pragma once

#include <cstdint>

#include "json/value.h"

namespace tej::Json {

// Feeds the parser one byte at a time: stores the next byte in `ch` as a value from 0 to
// 255 and returns 0, stores nothing at the end of the data and returns 0, or returns a
// negative failure code that ends the parse.
using DataProvider = int (*)(int& ch, void* userData);

// One-character-lookahead stream over a data provider.
class InputStream {
 public:
  InputStream(DataProvider provider, void* userData)
      : m_provider(provider), m_userData(userData), m_lastChar(-1), m_result(0), m_putBack(false) {}

  // The next byte (0 to 255) or -1 at the end of the data; the put-back byte first.
  int getChar();
  void unGetChar() { m_putBack = true; }
  int getResult() const { return m_result; }
  void skipWhiteSpace();
  // Skips white space and takes `ch` when it comes next.
  bool expect(int ch);
  // Takes the characters of `text` when they come next.
  bool match(const char* text);

 private:
  DataProvider m_provider;
  void* m_userData;
  int m_lastChar;
  int m_result;
  bool m_putBack;
};

class Parser {
 public:
  // Deepest nesting of arrays and objects a document may have.
  static constexpr int kMaxDepth = 512;

  // Each returns 0, kErrorSyntax, kErrorNoMemory (target cleared), kErrorNotInitialized,
  // or a provider's own negative code; the file form also kErrorFileOpen and
  // kErrorNoFileBuffer. On a syntax error the target keeps what was read before it.
  static int parse(Value& target, DataProvider provider, void* userData);
  static int parse(Value& target, const char* text, uint32_t length);
  // `path` is a system path, mapped below the host root.
  static int parse(Value& target, const char* path);
};

}  // namespace tej::Json
