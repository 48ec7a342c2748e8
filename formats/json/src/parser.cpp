// The JSON parser. One recursive-descent engine runs over two sources: a memory buffer,
// scanned directly (the common case: whole documents held in memory), and the
// one-character-lookahead stream over a data provider (files and caller providers). Both
// accept and refuse exactly the same texts and build the same values.
#include "json/parser.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/hex.h"
#include "host/path.h"
#include "value_access.h"

namespace tej::Json {

// ---------------------------------------------------------------------------------------
// InputStream

int InputStream::getChar() {
  if (m_putBack) {
    m_putBack = false;
    return m_lastChar;
  }
  int ch = -1;
  m_result = m_provider(ch, m_userData);
  m_lastChar = ch < 0 ? -1 : (ch & 0xFF);
  return m_lastChar;
}

void InputStream::skipWhiteSpace() {
  for (;;) {
    int c = getChar();
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') break;
  }
  unGetChar();
}

bool InputStream::expect(int ch) {
  skipWhiteSpace();
  if (m_result < 0) return false;
  int c = getChar();
  if (m_result < 0) return false;
  if (c == ch) return true;
  unGetChar();
  return false;
}

bool InputStream::match(const char* text) {
  for (; *text != '\0'; ++text) {
    int c = getChar();
    if (m_result < 0) return false;
    if (c != static_cast<unsigned char>(*text)) {
      unGetChar();
      return false;
    }
  }
  return true;
}

namespace {

using detail::ValueAccess;

constexpr int kEnd = -1;

// ---------------------------------------------------------------------------------------
// Sources. peek() gives the next byte (0 to 255) without taking it, or kEnd at the end of
// the data or after a provider failure; advance() takes the byte peek() gave.

// The memory provider: a read cursor and an end pointer over the caller's buffer. A parse
// of the buffer scans it through the cursor; onProvide hands out the same bytes one at a
// time, and cbProvide is its data provider form.
struct StringDataProvider {
  static constexpr bool kContiguous = true;
  const unsigned char* p;
  const unsigned char* end;

  int peek() const { return p < end ? *p : kEnd; }
  void advance() { ++p; }
  bool failed() const { return false; }

  // The byte under the cursor, which moves on; nothing at the end.
  void onProvide(int& ch) {
    if (p < end) ch = *p++;
  }
  static int cbProvide(int& ch, void* self) {
    static_cast<StringDataProvider*>(self)->onProvide(ch);
    return 0;
  }
};

struct StreamSource {
  static constexpr bool kContiguous = false;
  InputStream& in;
  bool fail = false;

  int peek() {
    if (fail) return kEnd;
    int c = in.getChar();
    if (in.getResult() < 0) {
      // A failing provider ends the parse; it is not asked again.
      fail = true;
      return kEnd;
    }
    in.unGetChar();
    return c;
  }
  void advance() { in.getChar(); }
  bool failed() const { return fail; }
};

// ---------------------------------------------------------------------------------------
// Character classes.

constexpr uint8_t kWhite = 1;
constexpr uint8_t kDigit = 2;
constexpr uint8_t kNumber = 4;  // bytes a number collects: digits, '+', '-', '.', 'e', 'E'

struct CharClassTable {
  uint8_t v[256];
  constexpr CharClassTable() : v() {
    for (int c : {' ', '\n', '\r', '\t'}) v[c] = kWhite;
    for (int c = '0'; c <= '9'; ++c) v[c] = kDigit | kNumber;
    for (int c : {'+', '-', '.', 'e', 'E'}) v[c] = kNumber;
  }
};
inline constexpr CharClassTable kClass;

inline bool isWhite(int c) { return c >= 0 && (kClass.v[c & 0xFF] & kWhite) != 0; }
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }
inline bool isNumberChar(int c) { return c >= 0 && (kClass.v[c & 0xFF] & kNumber) != 0; }

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// Eight bytes from p, the first in the lowest bits whatever the machine's byte order.
inline uint64_t load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Index of the first (lowest) non-zero byte of a non-zero word from load8.
inline unsigned firstSetByte(uint64_t x) { return static_cast<unsigned>(std::countr_zero(x)) / 8; }

// First byte at or after p that is not white space, or end. Indented texts hold long runs
// of spaces, which are passed sixteen (or eight) at a time: an indent of up to sixteen
// spaces is passed in one step, whatever its length.
inline const unsigned char* skipWhiteRun(const unsigned char* p, const unsigned char* end) {
  while (p < end && (kClass.v[*p] & kWhite) != 0) {
    ++p;
#if defined(__SSE2__)
    bool stopped = false;
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      auto spaces = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
      if (spaces != 0xFFFF) {
        p += std::countr_zero(~spaces);
        stopped = true;
        break;
      }
      p += 16;
    }
    if (stopped) continue;
#endif
    while (end - p >= 8) {
      uint64_t x = load8(p) ^ (kOnes * ' ');
      if (x != 0) {
        p += firstSetByte(x);
        break;
      }
      p += 8;
    }
  }
  return p;
}

// Whether all eight bytes of a word from load8 are decimal digits.
inline bool eightDigits(uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0ull) | (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
         0x3333333333333333ull;
}

// The value of eight decimal digits (a word from load8 that passed eightDigits), the
// first digit the most significant: pairs, then fours, then all eight, by multiplication.
inline uint32_t eightDigitValue(uint64_t w) {
  w -= 0x3030303030303030ull;
  w = (w * 10) + (w >> 8);
  w = (((w & 0x000000FF000000FFull) * 0x000F424000000064ull) +
       (((w >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
      32;
  return static_cast<uint32_t>(w);
}

// Largest w for which w * 10^8 + 99999999 still fits 64 bits.
constexpr unsigned long long kEightDigitLimit = (~0ull - 99999999ull) / 100000000ull;

// Accumulates the digits at p into w, eight at a time while they cannot overflow; stops
// at the first run of fewer than eight digits (or one that could overflow), which the
// caller reads digit by digit.
inline const unsigned char* eightDigitRuns(const unsigned char* p, const unsigned char* end, unsigned long long& w) {
  while (end - p >= 8 && w <= kEightDigitLimit) {
    uint64_t x = load8(p);
    if (!eightDigits(x)) break;
    w = w * 100000000ull + eightDigitValue(x);
    p += 8;
  }
  return p;
}

// Marks (high bit of the byte) the bytes of a word from load8 that end a run of plain
// string text: '"', '\\' or below 0x20. A borrow can mark a byte above a marked one, so
// only the lowest mark is exact, which is the one used.
inline uint64_t runEnds(uint64_t w) {
  uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  uint64_t q = w ^ (kOnes * '"');
  uint64_t b = w ^ (kOnes * '\\');
  return below20 | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh);
}

inline bool endsRun(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// First byte at or after p that ends a run of plain string text, or end.
inline const unsigned char* scanRun(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    uint64_t m = runEnds(load8(p));
    if (m != 0) return p + firstSetByte(m);
    p += 8;
  }
  while (p < end && !endsRun(*p)) ++p;
  return p;
}

void appendUtf8(String& out, uint32_t cp) {
  char b[4];
  size_t n;
  if (cp <= 0x7F) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp <= 0x7FF) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp <= 0xFFFF) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// The double of a collected number text, as atof reads it: the longest prefix that forms
// a number ("1.2.3" gives 1.2, "1e" gives 1, "-" or "-." give 0).
double readReal(const char* text, size_t n) {
  double v = 0.0;
  auto r = std::from_chars(text, text + n, v);
  if (r.ec == std::errc()) return v;
  // No number at all, or out of range: strtod gives what atof gives (0, a rounded
  // subnormal or zero, or an infinity).
  char small[64];
  String big;  // a long text, from the library's allocator like every other byte
  const char* z;
  if (n < sizeof(small)) {
    std::memcpy(small, text, n);
    small[n] = '\0';
    z = small;
  } else {
    big.assign(text, n);
    z = big.c_str();
  }
  return std::strtod(z, nullptr);
}

// Stores the number a collected text stands for: a real when the text holds '+', '.',
// 'e', 'E' or a '-' after its first byte, or when its magnitude does not fit; otherwise
// a signed integer with a leading '-', else an unsigned one.
void storeNumber(Value& target, const char* text, size_t n) {
  size_t i = 0;
  bool negative = n > 0 && text[0] == '-';
  if (negative) i = 1;
  unsigned long long magnitude = 0;
  bool fits = true;
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!isDigit(c)) break;
    fits &= !__builtin_mul_overflow(magnitude, 10ull, &magnitude);
    fits &= !__builtin_add_overflow(magnitude, static_cast<unsigned long long>(c - '0'), &magnitude);
  }
  if (i != n || !fits || (negative && magnitude >= (1ull << 63))) {
    ValueAccess::setReal(target, readReal(text, n));
  } else if (negative) {
    ValueAccess::setInteger(target, -static_cast<long long>(magnitude));
  } else {
    ValueAccess::setUInteger(target, magnitude);
  }
}

// Powers of ten that an 80-bit long double holds exactly (5^27 still fits 64 bits).
constexpr int kExactPow10 = 27;
constexpr long double kPow10L[kExactPow10 + 1] = {
    1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
    1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};

// Where long double is the x87 format (64-bit significand), a real of the plain form
// digits[.digits][(e|E)[+|-]digits] whose digits fit 64 bits and whose exponent is small
// is read with one long double operation on exact operands. Rounding that result to a
// double gives the correctly rounded value unless it lies next to a midpoint between two
// doubles; those, and every other form, are left to readReal. `w` holds the integer
// digits already read, `pos` the byte after them; on success `pos` moves past the text.
#if defined(__x86_64__) || defined(__i386__)
// Whether long double arithmetic really carries 64 significand bits at run time (an
// emulator may compute it with the 53 bits of a double).
bool probeLongDouble() {
  volatile long double one = 1.0L;
  volatile long double tiny = 0x1p-62L;
  return one + tiny != one;
}
const bool kLongDoubleExact = std::numeric_limits<long double>::digits == 64 && probeLongDouble();
#endif

bool readPlainReal(bool negative, unsigned long long w, const unsigned char*& pos, const unsigned char* end,
                   double& out) {
#if defined(__x86_64__) || defined(__i386__)
  if (kLongDoubleExact) {
    const unsigned char* p = pos;
    int exp10 = 0;
    if (p < end && *p == '.') {
      const unsigned char* first = ++p;
      p = eightDigitRuns(p, end, w);
      exp10 -= static_cast<int>(p - first);
      for (; p < end && isDigit(*p); ++p) {
        if (__builtin_mul_overflow(w, 10ull, &w) ||
            __builtin_add_overflow(w, static_cast<unsigned long long>(*p - '0'), &w)) {
          return false;
        }
        --exp10;
      }
      if (p == first) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool down = false;
      if (p < end && (*p == '+' || *p == '-')) down = *p++ == '-';
      const unsigned char* first = p;
      int e = 0;
      for (; p < end && isDigit(*p); ++p) {
        if (e < 10000) e = e * 10 + (*p - '0');
      }
      if (p == first) return false;
      exp10 += down ? -e : e;
    }
    // More number bytes make one of the lenient forms ("1.2.3", "1e5e5").
    if (p < end && isNumberChar(*p)) return false;
    if (exp10 < -kExactPow10 || exp10 > kExactPow10) return false;
    long double r = static_cast<long double>(w);
    if (exp10 >= 0) {
      r *= kPow10L[exp10];
    } else {
      r /= kPow10L[-exp10];
    }
    // The 11 significand bits below a double's: 0x400 is a midpoint between two doubles.
    uint64_t significand;
    std::memcpy(&significand, &r, sizeof significand);
    unsigned low = static_cast<unsigned>(significand & 0x7FF);
    if (low >= 0x3FF && low <= 0x401) return false;
    double d = static_cast<double>(r);
    out = negative ? -d : d;
    pos = p;
    return true;
  }
#endif
  (void)negative;
  (void)w;
  (void)pos;
  (void)end;
  (void)out;
  return false;
}

// The number at p in a memory buffer, stored as storeNumber stores its collected text,
// in one pass: integers are accumulated while their digits are collected, and plain reals
// are read on from there. Returns the end of the collected text.
const unsigned char* readNumber(Value& target, const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
  bool negative = *p == '-';
  if (negative) ++p;
  const unsigned char* digits = p;
  unsigned long long magnitude = 0;
  bool fits = true;
  p = eightDigitRuns(p, end, magnitude);
  for (; p < end && isDigit(*p); ++p) {
    fits &= !__builtin_mul_overflow(magnitude, 10ull, &magnitude);
    fits &= !__builtin_add_overflow(magnitude, static_cast<unsigned long long>(*p - '0'), &magnitude);
  }
  if (p < end && isNumberChar(*p)) {
    double d;
    if (p != digits && fits && readPlainReal(negative, magnitude, p, end, d)) {
      ValueAccess::setReal(target, d);
      return p;
    }
    while (p < end && isNumberChar(*p)) ++p;
    ValueAccess::setReal(target, readReal(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start)));
  } else if (!fits || (negative && magnitude >= (1ull << 63))) {
    ValueAccess::setReal(target, readReal(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start)));
  } else if (negative) {
    ValueAccess::setInteger(target, -static_cast<long long>(magnitude));
  } else {
    ValueAccess::setUInteger(target, magnitude);
  }
  return p;
}

// ---------------------------------------------------------------------------------------
// Member places. The objects of one document often hold the same names in the same order
// (the records of a list), which is rarely name order. For the last object that began
// with a given name at a given depth, each member's place is kept as the member inserted
// before it that came right after it in name order; the next object of that kind inserts
// its members with those as hints. A right hint costs the map two comparisons instead of
// a descent from the root; a wrong one (a name that differs, a member more or less, two
// kinds of object that share a slot) costs those two comparisons more and is corrected
// from the place the member took. Hints never decide where a member goes: the map checks
// each one.

class MemberPlaces {
 public:
  // Members of one object that take part; the others are inserted without hints.
  static constexpr size_t kMembers = 64;

  // The record of the kind of object that begins with `first` at `depth`, cleared when a
  // parse first uses it: a small document clears only the few it uses.
  uint8_t* kind(std::string_view first, int depth) {
    uint64_t w = 0;
    std::memcpy(&w, first.data(), first.size() < 8 ? first.size() : 8);
    uint64_t h = (w ^ (static_cast<uint64_t>(first.size()) << 56) ^ static_cast<uint64_t>(depth)) * 0x9E3779B97F4A7C15ull;
    size_t i = h >> (64 - kKindBits);
    if (!m_used[i]) {
      std::memset(m_kinds[i], kNone, kMembers);
      m_used[i] = true;
    }
    return m_kinds[i];
  }
  // Members of the objects being parsed, innermost last; an object takes the free slots
  // from `top()` on and gives them back when it ends.
  size_t top() const { return m_top; }
  size_t room(size_t base) const { return kOpen - base < kMembers ? kOpen - base : kMembers; }
  Object::iterator& member(size_t slot) { return m_open[slot].it; }
  void setTop(size_t top) { m_top = top; }

  // The hint for member k of an object whose members sit from `base`: the member of the
  // same object it went before last time, the end, or none (false).
  bool hint(const uint8_t* kind, size_t k, size_t base, Object& members, Object::iterator& at) {
    uint8_t s = kind[k];
    if (s == kAtEnd) {
      at = members.end();
      return true;
    }
    if (s >= k) return false;
    at = m_open[base + s].it;
    return true;
  }
  // Records where member k went: before the member `next` of the same object, or at the end.
  void learn(uint8_t* kind, size_t k, size_t base, Object& members, Object::iterator next) {
    uint8_t s = kNone;
    if (next == members.end()) {
      s = kAtEnd;
    } else {
      for (size_t j = 0; j < k; ++j) {
        if (m_open[base + j].it == next) {
          s = static_cast<uint8_t>(j);
          break;
        }
      }
    }
    kind[k] = s;
  }

 private:
  static constexpr int kKindBits = 5;
  static constexpr size_t kOpen = 256;
  static constexpr uint8_t kNone = 0xFE;
  static constexpr uint8_t kAtEnd = 0xFF;

  // A slot is written before it is read: left uninitialised, it costs a parse nothing.
  union Slot {
    Slot() {}
    Object::iterator it;
  };

  bool m_used[size_t(1) << kKindBits] = {};
  uint8_t m_kinds[size_t(1) << kKindBits][kMembers];
  Slot m_open[kOpen];
  size_t m_top = 0;
};

// ---------------------------------------------------------------------------------------
// The engine.

template <class Source>
class Engine {
 public:
  // `hinted`: members are placed with MemberPlaces (texts long enough to repeat objects).
  Engine(Source& src, bool hinted) : m_src(src), m_hinted(hinted) {}

  bool parseValue(Value& target, const Value* parent);

 private:
  void skipWhite() {
    if constexpr (Source::kContiguous) {
      m_src.p = skipWhiteRun(m_src.p, m_src.end);
    } else {
      while (isWhite(m_src.peek())) m_src.advance();
    }
  }
  bool expect(int ch) {
    skipWhite();
    if (m_src.peek() != ch) return false;
    m_src.advance();
    return true;
  }
  bool match(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (m_src.peek() != static_cast<unsigned char>(*rest)) return false;
      m_src.advance();
    }
    return true;
  }
  bool parseLiteral(Value& target, const Value* parent, const char* rest, ValueType type, bool b);
  bool parseString(Value& target, const Value* parent);
  bool parseString(String& out);
  bool readEscape(String& out);
  bool parseCodePoint(String& out);
  bool parseQuadHex(uint32_t& v);
  bool parseArray(Value& target, const Value* parent);
  bool parseObject(Value& target, const Value* parent);
  bool readName(std::string_view& name);
  bool parseNumber(Value& target, const Value* parent);

  Source& m_src;
  int m_depth = 0;
  String m_name;     // member names that hold escapes, or come from a stream
  String m_number;   // number text collected from a stream
  bool m_hinted;
  MemberPlaces m_places;
};

template <class Source>
bool Engine<Source>::parseValue(Value& target, const Value* parent) {
  skipWhite();
  switch (m_src.peek()) {
    case '"': m_src.advance(); return parseString(target, parent);
    case '[': m_src.advance(); return parseArray(target, parent);
    case '{': m_src.advance(); return parseObject(target, parent);
    case 't': m_src.advance(); return parseLiteral(target, parent, "rue", kValueTypeBoolean, true);
    case 'f': m_src.advance(); return parseLiteral(target, parent, "alse", kValueTypeBoolean, false);
    case 'n': m_src.advance(); return parseLiteral(target, parent, "ull", kValueTypeNull, false);
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return parseNumber(target, parent);
    default: return false;
  }
}

template <class Source>
bool Engine<Source>::parseLiteral(Value& target, const Value* parent, const char* rest, ValueType type, bool b) {
  if (!match(rest)) return false;
  if (type == kValueTypeBoolean) {
    ValueAccess::setBoolean(target, b);
  } else {
    ValueAccess::setNull(target);
  }
  ValueAccess::recordParent(target, parent);
  return true;
}

template <class Source>
bool Engine<Source>::parseString(Value& target, const Value* parent) {
  // An existing string keeps its text and the new text is appended.
  target.set(kValueTypeString);
  ValueAccess::recordParent(target, parent);
  return parseString(ValueAccess::string(target));
}

// String text after the opening quote, appended to `out`, up to and with the closing
// quote. Raw control bytes are refused; bytes 0x80 to 0xFF pass unchanged.
template <class Source>
bool Engine<Source>::parseString(String& out) {
  if constexpr (Source::kContiguous) {
    for (;;) {
      const unsigned char* run = m_src.p;
      const unsigned char* p = scanRun(run, m_src.end);
      if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      m_src.p = p;
      if (p == m_src.end || *p < 0x20) return false;
      ++m_src.p;
      if (*p == '"') return true;
      if (!readEscape(out)) return false;
    }
  } else {
    for (;;) {
      int c = m_src.peek();
      if (c == kEnd || c < 0x20) return false;
      m_src.advance();
      if (c == '"') return true;
      if (c == '\\') {
        if (!readEscape(out)) return false;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
}

// The escape after a backslash.
template <class Source>
bool Engine<Source>::readEscape(String& out) {
  int c = m_src.peek();
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '/': plain = '/'; break;
    case '\\': plain = '\\'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': m_src.advance(); return parseCodePoint(out);
    default: return false;
  }
  m_src.advance();
  out.push_back(plain);
  return true;
}

// The code point after the u of an escape (a surrogate pair read as one), appended as
// UTF-8.
template <class Source>
bool Engine<Source>::parseCodePoint(String& out) {
  uint32_t cp;
  if (!parseQuadHex(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate on its own
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (m_src.peek() != '\\') return false;
    m_src.advance();
    if (m_src.peek() != 'u') return false;
    m_src.advance();
    uint32_t low;
    if (!parseQuadHex(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  appendUtf8(out, cp);
  return true;
}

// Exactly four hexadecimal digits.
template <class Source>
bool Engine<Source>::parseQuadHex(uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = host::hexDigit(m_src.peek());
    if (h < 0) return false;
    m_src.advance();
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  return true;
}

template <class Source>
bool Engine<Source>::parseArray(Value& target, const Value* parent) {
  if (m_depth >= Parser::kMaxDepth) return false;
  ++m_depth;
  // An existing array keeps its elements and the new ones are appended.
  target.set(kValueTypeArray);
  ValueAccess::recordParent(target, parent);
  Array& elements = ValueAccess::array(target);
  if (!expect(']')) {
    do {
      elements.emplace_back();
      if (!parseValue(elements.back(), &target)) return false;
    } while (expect(','));
    if (!expect(']')) return false;
  }
  --m_depth;
  return true;
}

// A member name after its opening quote. Names without escapes are taken from the
// buffer as they are; others are decoded into m_name.
template <class Source>
bool Engine<Source>::readName(std::string_view& name) {
  m_name.clear();
  if constexpr (Source::kContiguous) {
    const unsigned char* run = m_src.p;
    const unsigned char* p = scanRun(run, m_src.end);
    if (p != m_src.end && *p == '"') {
      name = std::string_view(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
      m_src.p = p + 1;
      return true;
    }
  }
  if (!parseString(m_name)) return false;
  name = std::string_view(m_name);
  return true;
}

// Whether a member of `name` goes at `place` (before it) or is the member at `place`.
inline bool placeHolds(const Object& members, Object::const_iterator place, std::string_view name) {
  if (place != members.end() && NameLess()(place->first, name)) return false;
  return place == members.begin() || NameLess()(std::prev(place)->first, name);
}

template <class Source>
bool Engine<Source>::parseObject(Value& target, const Value* parent) {
  if (m_depth >= Parser::kMaxDepth) return false;
  ++m_depth;
  // An existing object keeps its members; a member named again continues.
  target.set(kValueTypeObject);
  ValueAccess::recordParent(target, parent);
  Object& members = ValueAccess::object(target);
  const size_t base = m_places.top();
  const size_t room = m_hinted ? m_places.room(base) : 0;
  uint8_t* kind = nullptr;
  if (!expect('}')) {
    size_t k = 0;
    do {
      if (!expect('"')) return false;
      std::string_view name;
      if (!readName(name)) return false;
      if (!expect(':')) return false;
      if (k == 0 && room > 0) kind = m_places.kind(name, m_depth);
      Object::iterator it;
      Object::iterator at;
      if (members.empty() || NameLess()(members.rbegin()->first, name)) {
        // Members in name order, as in texts this library wrote, go straight to the end.
        it = members.emplace_hint(members.end(), std::piecewise_construct,
                                  std::forward_as_tuple(name.data(), name.size()), std::forward_as_tuple());
        if (k < room) m_places.learn(kind, k, base, members, members.end());
      } else {
        // The member's place: the hint when it holds, else the one a descent finds. A
        // repeated name reads into the member it finds there; no node is made for it.
        const bool hinted = k < room && m_places.hint(kind, k, base, members, at);
        Object::iterator place = at;
        if (!hinted || !placeHolds(members, place, name)) place = members.lower_bound(name);
        if (place != members.end() && !NameLess()(name, place->first)) {
          it = place;
        } else {
          it = members.emplace_hint(place, std::piecewise_construct,
                                    std::forward_as_tuple(name.data(), name.size()), std::forward_as_tuple());
        }
        Object::iterator next = std::next(it);
        if (k < room && (!hinted || next != at)) m_places.learn(kind, k, base, members, next);
      }
      if (k < room) {
        m_places.member(base + k) = it;
        m_places.setTop(base + k + 1);
      }
      ++k;
      if (!parseValue(it->second, &target)) return false;
    } while (expect(','));
    if (!expect('}')) return false;
  }
  m_places.setTop(base);
  --m_depth;
  return true;
}

template <class Source>
bool Engine<Source>::parseNumber(Value& target, const Value* parent) {
  if constexpr (Source::kContiguous) {
    m_src.p = readNumber(target, m_src.p, m_src.end);
  } else {
    m_number.clear();
    while (isNumberChar(m_src.peek())) {
      m_number.push_back(static_cast<char>(m_src.peek()));
      m_src.advance();
    }
    if (m_src.failed()) return false;
    storeNumber(target, m_number.data(), m_number.size());
  }
  ValueAccess::recordParent(target, parent);
  return true;
}

// Texts from this length on have their members placed with hints; in shorter ones few
// objects repeat, and keeping the places would cost more than it saves. A stream's length
// is not known (0): it is taken as long.
constexpr size_t kHintedText = 4096;

template <class Source>
int run(Source& src, Value& target, size_t hint) {
  Engine<Source> engine(src, hint == 0 || hint >= kHintedText);
  return engine.parseValue(target, nullptr) ? 0 : kErrorSyntax;
}

// Runs a parse; memory exhaustion anywhere inside clears the target.
template <class F>
int guarded(Value& target, F&& body) {
  try {
    return body();
  } catch (int) {
  } catch (const std::exception&) {
    // A container's own length limit: a size the allocator can never serve.
  }
  target.clear();
  return kErrorNoMemory;
}

// The file provider: reads through a buffer of the start parameter's file buffer size;
// the end of the file (or a read error) reads as an endless run of zero bytes.
class FileDataProvider {
 public:
  explicit FileDataProvider(const char* path) : m_capacity(s_initparam->fileBufferSize) {
    m_buffer = static_cast<char*>(Malloc(m_capacity));
    if (m_buffer != nullptr && path != nullptr) m_file = std::fopen(host::map(path).c_str(), "rb");
  }
  ~FileDataProvider() {
    if (m_file != nullptr) std::fclose(m_file);
    if (m_buffer != nullptr) Free(m_buffer);
  }
  FileDataProvider(const FileDataProvider&) = delete;
  FileDataProvider& operator=(const FileDataProvider&) = delete;

  static int cbProvide(int& ch, void* self) { return static_cast<FileDataProvider*>(self)->onProvide(ch); }

 private:
  int onProvide(int& ch) {
    if (m_file == nullptr) return kErrorFileOpen;
    if (m_count == 0) {
      m_count = std::fread(m_buffer, 1, m_capacity, m_file);
      m_read = m_buffer;
      if (m_count == 0) {
        ch = 0;
        return 0;
      }
      m_position += m_count;
    }
    ch = static_cast<unsigned char>(*m_read++);
    --m_count;
    return 0;
  }

  std::FILE* m_file = nullptr;
  char* m_buffer = nullptr;
  uint32_t m_capacity;
  char* m_read = nullptr;
  size_t m_count = 0;
  uint64_t m_position = 0;
};

}  // namespace

int Parser::parse(Value& target, DataProvider provider, void* userData) {
  if (s_initparam == nullptr) return kErrorNotInitialized;
  if (provider == nullptr) return kErrorInvalidParameter;
  InputStream in(provider, userData);
  StreamSource src{in};
  return guarded(target, [&] {
    int r = run(src, target, 0);
    if (r != 0 && in.getResult() < 0) return in.getResult();
    return r;
  });
}

int Parser::parse(Value& target, const char* text, uint32_t length) {
  if (s_initparam == nullptr) return kErrorNotInitialized;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  StringDataProvider src{p, p == nullptr ? p : p + length};
  return guarded(target, [&] { return run(src, target, length); });
}

int Parser::parse(Value& target, const char* path) {
  if (s_initparam == nullptr) return kErrorNotInitialized;
  if (s_initparam->fileBufferSize == 0) return kErrorNoFileBuffer;
  try {
    FileDataProvider file(path);
    return parse(target, &FileDataProvider::cbProvide, &file);
  } catch (int) {
    return kErrorNoMemory;
  }
}

}  // namespace tej::Json
